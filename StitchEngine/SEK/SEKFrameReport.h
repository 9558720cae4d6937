// What became of each frame offered to RSE_AddImage: recorded by the interface as each offer
// returns, finished from the engine's counters when asked.
#ifndef SEK_FRAME_REPORT_H
#define SEK_FRAME_REPORT_H

#include <cstdint>

#include "lumi_stitch.h"

// A handle starts (RSE_Init, once the handle exists) and ends (RSE_Unit) its report.
void RseReportOpen(const RseContext* ctx);
void RseReportClose(const RseContext* ctx);
// One offer and its outcome; slot is the engine's frame index for a queued frame, else -1.
void RseReportOffer(const RseContext* ctx, int32_t state, int32_t slot, int32_t offsetX, int32_t offsetY,
                    int32_t code);

#endif
