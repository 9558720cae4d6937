// Hand-off shared by the kept-frame steps of the sweep engine.
#ifndef LUMI_SWEEP_KEPT_FRAMES_H
#define LUMI_SWEEP_KEPT_FRAMES_H

#include "lumi_sweep.h"

// Offers one full frame to the stitch engine (NV21, flip rule, y negated) and returns its
// code, or 2, 3 or 4 when nothing could be offered.
int32_t NLS_LumisweepHandOff(RseContext* stitch, const ImageMatrix* frame, int32_t x, int32_t y, MemHandle mem);

#endif
