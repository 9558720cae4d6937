// Threaded projection: tasks that share one work list of frame indices and project each frame
// into its buffer of the engine's projected-frame table with the entry point of the engine's
// surface and sweep direction.
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_variants.h"
#include "lumi_tracking.h"

namespace {

// The next index of the list, -1 when it has ended.
int32_t TakeIndex(RenderProjectTask* t) {
  NprsEngine* e = t->pEngine;
  LockSynVariable(&e->lock);
  int32_t index = -1;
  if (t->pIndices && t->pNext && *t->pNext >= 0 && *t->pNext < t->nCount) index = t->pIndices[(*t->pNext)++];
  UnLockSynVariable(&e->lock);
  return index;
}

int32_t ProjectOne(NprsEngine* e, int32_t i, void* buffer) {
  MMMask* mask = nullptr;
  const ImageMatrix* src = e->pSrcImages[i];
  const NprsFrameRecord* fr = e->pFrames ? &e->pFrames[i] : nullptr;
  const MosaicLayoutRecord* layout = e->pLayout;
  const bool vertical = e->nDirection != 0;
  int32_t code;
  if (e->nProjection == 1)
    code = vertical ? RSE_PMMProject2CylinderVertForMT(buffer, &mask, src, fr, layout, i, 10, 20)
                    : RSE_PMMProject2CylinderHorzForMT(buffer, &mask, src, fr, layout, i, 10, 20);
  else
    code = vertical ? RSE_PMMProject2SphereVertForMT(buffer, &mask, src, fr, layout, i, 10, 20)
                    : RSE_PMMProject2SphereHorzForMT(buffer, &mask, src, fr, layout, i, 10, 20);
  // Each task writes only the table entry of its own frame.
  if (code == 0) e->pProjected[i].pMask = mask;
  return code;
}

}  // namespace

extern "C" {

LUMI_API void* RenderProjectThread(void* arg) {
  RenderProjectTask* t = static_cast<RenderProjectTask*>(arg);
  if (!t) return nullptr;
  NprsEngine* e = t->pEngine;
  if (e && e->pProjected) {
    for (;;) {
      const int32_t i = TakeIndex(t);
      if (i < 0 || i >= RSE_MAX_FRAMES) break;
      void* buffer = e->pProjected[i].pBuffer;
      if (!buffer) break;
      const int32_t code = ProjectOne(e, i, buffer);
      if (code != 0 && t->nResult == 0) t->nResult = code;
    }
  }
  if (t->pDone) RSE_MEventSignal(t->pDone);
  return nullptr;
}

}  // extern "C"
