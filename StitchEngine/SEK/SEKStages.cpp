// The steps around the engine core before matching, projection and rendering exist: frame
// selection only counts frames and keeps the reference rotation, the grid stays empty, the
// per-frame steps and the stitch-time stages succeed without producing anything, and the
// releases accept what they are given (nothing is ever built for them).
#include "SEKStages.h"

#define RSE_UNIT "StitchEngine/SEK/SEKPreviewStitch"
#include "SEKLog.h"

extern "C" {

LUMI_API int32_t RSE_PSMCalcTargetPointersCircle(MemMgrEx*, int32_t, float, float, float, RseTargetGrid*) {
  return 0;
}
LUMI_API int32_t RSE_PSMFreeTargetPointCircle(MemMgrEx*, RseTargetGrid*) { return 0; }
LUMI_API int32_t RSE_PSMGetTargetPointers(RseGuideRecord*, RseTargetGrid* grid, int32_t, const float*, NprsEngine*) {
  return grid ? 0 : 4;
}

LUMI_API int32_t NPRS_SelectFrames(NprsEngine* engine, int32_t nSelectMode, const float R[9], int32_t* pSelected,
                                   int32_t* pnImageCount, RseGuideRecord* guide) {
  if (!engine || !R || !pSelected || !pnImageCount || !guide) {
    RSE_LOG_FAIL("Null pointer");
    return 2;
  }
  if (engine->nErrorCode != 0) {
    *pSelected = 0;
    return 0;
  }
  engine->pGuide = guide;
  engine->nSelectMode = nSelectMode;
  for (int k = 0; k < 9; ++k) engine->fCurrRot[k] = R[k];
  *pSelected = 1;
  double r[9];
  for (int k = 0; k < 9; ++k) r[k] = R[k];
  if (engine->nSelectCount == 0) {
    LockSynVariable(&engine->lock);
    engine->nImageCount = 0;
    UnLockSynVariable(&engine->lock);
    *pnImageCount = 0;
    guide->nCurrTarget = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) engine->dRefRotInv[3 * i + j] = r[3 * j + i];
    for (int k = 0; k < 3; ++k) engine->fRelAngles[k] = engine->fPrevRelAngles[k] = 0.0f;
  }
  ++engine->nSelectCount;
  RSE_MTMMatrixMultiple(engine->dCurrRot, engine->dRefRotInv, r);
  const float rel[3] = {0.0f, 0.0f, 0.0f};
  RSE_PSMGetTargetPointers(guide, &engine->grid, *pSelected, rel, engine);
  LockSynVariable(&engine->lock);
  const int32_t n = engine->nImageCount + 1;
  engine->nImageCount = n;
  UnLockSynVariable(&engine->lock);
  *pnImageCount = n;
  return 0;
}

LUMI_API int32_t RSE_SAMStitchAlignOneRun_GlobalAlign(NprsEngine*) { return 0; }
LUMI_API int32_t RSE_GAT_ProjectOneImg(NprsEngine*, int32_t) { return 0; }

LUMI_API int32_t RSE_SAMSetRelations(NprsEngine*) { return 0; }
LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine*) { return 0; }
LUMI_API void RSE_ReleaseBodyScanRegionForEachImage(NprsEngine*, MosaicLayoutRecord*, MemMgrEx*) {}

LUMI_API void ISG_ReleaseImgStorage(ImgStorage** ppStore, MemMgrEx*) {
  if (ppStore) *ppStore = nullptr;
}

}  // extern "C"
