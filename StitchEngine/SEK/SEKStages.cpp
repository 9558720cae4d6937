// The steps around the engine core before matching, projection and rendering exist: the
// per-frame steps and the stitch-time stages succeed without producing anything, and the
// releases accept what they are given (nothing is ever built for them).
#include "SEKStages.h"

#define RSE_UNIT "StitchEngine/SEK/SEKPreviewStitch"
#include "SEKLog.h"

extern "C" {

LUMI_API int32_t RSE_SAMStitchAlignOneRun_GlobalAlign(NprsEngine*) { return 0; }
LUMI_API int32_t RSE_GAT_ProjectOneImg(NprsEngine*, int32_t) { return 0; }

LUMI_API int32_t RSE_SAMSetRelations(NprsEngine*) { return 0; }
LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine*) { return 0; }
LUMI_API void RSE_ReleaseBodyScanRegionForEachImage(NprsEngine*, MosaicLayoutRecord*, MemMgrEx*) {}

}  // extern "C"
