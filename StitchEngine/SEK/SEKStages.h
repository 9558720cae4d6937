// The steps the engine core calls around its frames: selection on the capture grid, the
// per-frame alignment and projection, the alignment stage and the render at the stitch, and
// the releases of what they build.
#ifndef SEK_STAGES_H
#define SEK_STAGES_H

#include "SEKEngine.h"
#include "lumi_stitch_match.h"

extern "C" {

// Capture target grid.
LUMI_API int32_t RSE_PSMCalcTargetPointersCircle(MemMgrEx* pool, int32_t bVertical, float fVertAngle,
                                                 float fHorzAngle, float fRadius, RseTargetGrid* grid);
LUMI_API int32_t RSE_PSMFreeTargetPointCircle(MemMgrEx* pool, RseTargetGrid* grid);
LUMI_API int32_t RSE_PSMGetTargetPointers(RseGuideRecord* guide, RseTargetGrid* grid, int32_t bSelected,
                                          const float rel[3], NprsEngine* engine);

// Per-frame alignment and projection (worker thread).
LUMI_API int32_t RSE_SAMStitchAlignOneRun_GlobalAlign(NprsEngine* engine);
LUMI_API int32_t RSE_GAT_ProjectOneImg(NprsEngine* engine, int32_t index);

// Global alignment lists.
LUMI_API void GAT_ReleaseORB(ORBContext** inout);

// Stitch time.
LUMI_API int32_t RSE_SAMSetRelations(NprsEngine* engine);
LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine* engine);
LUMI_API void RSE_ReleaseBodyScanRegionForEachImage(NprsEngine* engine, MosaicLayoutRecord* layout, MemMgrEx* pool);

// Image store.
LUMI_API void ISG_ReleaseImgStorage(ImgStorage** ppStore, MemMgrEx* pool);

}  // extern "C"

#endif
