// The image store's release before the store exists: it accepts what it is given.
#include "SEKStages.h"

#define RSE_UNIT "StitchEngine/SEK/SEKPreviewStitch"
#include "SEKLog.h"

extern "C" {

LUMI_API void ISG_ReleaseImgStorage(ImgStorage** ppStore, MemMgrEx*) {
  if (ppStore) *ppStore = nullptr;
}

}  // extern "C"
