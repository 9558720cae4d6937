// Checks of the image records a host passes to the frame calls.
#ifndef LUMI_SWEEP_HOST_FRAMES_H
#define LUMI_SWEEP_HOST_FRAMES_H

#include "lumi_sweep.h"

// 0 when every plane the format needs is set and each pitch holds a packed row, and, for a
// width above 0, the record has that size; 2 for a record that fails that (or null); 3 for
// a format the engine does not know.
int32_t NLS_CheckHostFrame(const ImageMatrix* frame, int32_t width, int32_t height);

// The one engine of the process that NLS_Init made and NLS_Uninit has not yet released
// (null when none): a handle that is not it (a copy kept after NLS_Uninit, say) points at
// freed memory and is refused. Read and written under the API mutex.
bool NLS_IsLiveEngine(const SweepEngine* engine);

// Bytes of the blocks NLS_InitialEngine lays its images out in for the record (the three
// preview canvases and the display frame); -1 for a geometry it refuses.
int64_t NLS_PlanEngineImageBytes(const SweepInitParam* copy);

#endif
