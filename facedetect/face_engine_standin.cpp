// Stand-in detection engine until the detector is built: it keeps the calls' contract
// (arguments, codes, memory from the given manager) and never finds a face. Replaced by the
// real engine, not wrapped.
#include <cstdint>

#include "lumi_face.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

namespace {

struct StandinEngine {
  int32_t nMaxFaces;
};

}  // namespace

extern "C" {

LUMI_API int32_t NFD_InitialFaceEngine(MemHandle hMemMgr, void** pHandle, int32_t, int32_t, int32_t nMaxFaces) {
  if (!pHandle) return RES_INVALID_ARG;
  *pHandle = nullptr;
  if (nMaxFaces < 1) return RES_INVALID_ARG;
  auto* e = static_cast<StandinEngine*>(MMemAlloc(hMemMgr, sizeof(StandinEngine)));
  if (!e) return RES_NO_MEMORY;
  e->nMaxFaces = nMaxFaces;
  *pHandle = e;
  return RES_OK;
}

LUMI_API int32_t NFD_StillImageFaceDetection(MemHandle, void* hEngine, ImageMatrix* image, FaceResult* result,
                                             int32_t, int32_t, int32_t, int32_t) {
  if (!hEngine || !image || !result) return RES_INVALID_ARG;
  image->width &= ~1;
  image->height &= ~1;
  const int64_t w = image->width, h = image->height;
  if (w > 7 * h || h > 7 * w) return RES_OK;
  result->nCount = 0;
  return RES_OK;
}

LUMI_API int32_t NFD_UninitialFaceEngine(MemHandle hMemMgr, void* hEngine) {
  MMemFree(hMemMgr, hEngine);
  return RES_OK;
}

}  // extern "C"
