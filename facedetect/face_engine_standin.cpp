// Stand-in outline tracker until the tracker is built: it keeps the calls' contract
// (arguments, codes, memory from the given manager) and tracks no face. Replaced by the real
// tracker, not wrapped.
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

LUMI_API void* fot_create(MemHandle hMemMgr) {
  auto* t = static_cast<StandinEngine*>(MMemAlloc(hMemMgr, sizeof(StandinEngine)));
  if (t) t->nMaxFaces = 0;
  return t;
}

LUMI_API int32_t fot_search(void* h1, void*, ImageMatrix* image, FaceResult* result, int32_t,
                            FaceOutlinePoints* pOut, int32_t) {
  if (!h1 || !image || !result || !pOut) return RES_INVALID_ARG;
  // No face is tracked: every face's outline is all zero.
  for (int32_t i = 0; i < result->nCount; ++i) MMemSet(&pOut[i], 0, sizeof(FaceOutlinePoints));
  return RES_OK;
}

LUMI_API void fot_release(MemHandle hMemMgr, void** pHandle) {
  if (!pHandle) return;
  MMemFree(hMemMgr, *pHandle);
  *pHandle = nullptr;
}

}  // extern "C"
