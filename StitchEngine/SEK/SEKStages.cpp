// The steps around the engine core before rendering exists: the render succeeds without
// producing anything, and the image store's release accepts what it is given.
#include "SEKStages.h"

#define RSE_UNIT "StitchEngine/SEK/SEKPreviewStitch"
#include "SEKLog.h"

extern "C" {

LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine*) { return 0; }

LUMI_API void ISG_ReleaseImgStorage(ImgStorage** ppStore, MemMgrEx*) {
  if (ppStore) *ppStore = nullptr;
}

}  // extern "C"
