// Projection of a frame onto the cylinder: every panorama pixel inside the frame's outline is
// mapped back into the frame in Q12 fixed point (surface point, transposed rotation,
// perspective division), its luma sampled bilinearly with the frame's brightness offset, its
// chroma copied from the source pixel, and its mask bit set. Semi-planar frames compute most
// pixels four at a time with single-precision quotients; the last one to four pixels of every
// span, and every pixel of the planar and packed paths, use the exact 64-bit quotients.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SEKEngine.h"
#include "lumi_stitch_projection.h"

#include "SEKProjectCore.h"

namespace {

using namespace sekproj;

// The frame's foreground weights when it is in the engine's foreground list with a cap.
bool FindForeground(const NprsEngine* e, int32_t index, FgWeights* out) {
  if (!e->pFgIndices || !e->pFgWeightMaps || !e->pFgWeightCaps || !e->pFgWeightWidths || !e->pFgWeightHeights)
    return false;
  const int32_t n = e->nFgCount < RSE_MAX_FRAMES ? e->nFgCount : RSE_MAX_FRAMES;
  for (int32_t k = 0; k < n; ++k) {
    if (e->pFgIndices[k] != index) continue;
    // First matching entry; a cap of 0, or a map that is missing, leaves the global rotation.
    if (e->pFgWeightCaps[k] == 0 || !e->pFgWeightMaps[k] || e->pFgWeightWidths[k] <= 0 ||
        e->pFgWeightHeights[k] <= 0)
      return false;
    *out = FgWeights{static_cast<const uint16_t*>(e->pFgWeightMaps[k]), e->pFgWeightWidths[k],
                     e->pFgWeightHeights[k], e->pFgWeightCaps[k]};
    return true;
  }
  return false;
}

int32_t SemiPlanar(void* buffer, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
                   const MosaicLayoutRecord* layout, int32_t index, bool vertical) {
  if (!frame) return 2;
  if (!IsSemiPlanar(frame->format)) return 3;
  Call c{};
  const int32_t res = Begin(buffer, maskOut, frame, fr, layout, index, vertical, &c);
  if (res != 0) return res;
  if (vertical && FindForeground(layout->pEngine, index, &c.fg)) {
    c.rotFg = fr->nRotFgQ12;
    ProjectAll<kSemiPlanar, true, true>(c);
  } else {
    ProjectAll<kSemiPlanar, true, false>(c);
  }
  return 0;
}

int32_t EntryPoint(void* buffer, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
                   const MosaicLayoutRecord* layout, int32_t index, bool vertical) {
  if (!frame) return 2;
  const uint32_t f = frame->format;
  if (IsSemiPlanar(f)) return SemiPlanar(buffer, maskOut, frame, fr, layout, index, vertical);
  const bool packed = f == PIXFMT_YUYV || f == PIXFMT_YVYU;
  if (!packed && f != PIXFMT_I420) return 0;
  Call c{};
  const int32_t res = Begin(buffer, maskOut, frame, fr, layout, index, vertical, &c);
  if (res != 0) return res;
  if (packed)
    ProjectAll<kPacked, false, false>(c);
  else
    ProjectAll<kPlanar, false, false>(c);
  return 0;
}

}  // namespace

extern "C" {

LUMI_API int32_t RSE_PMMProject2CylinderHorzForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index, int32_t, int32_t) {
  return EntryPoint(buffer, maskOut, frame, frameRecord, layout, index, false);
}

LUMI_API int32_t RSE_PMMProject2CylinderVertForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index, int32_t, int32_t) {
  return EntryPoint(buffer, maskOut, frame, frameRecord, layout, index, true);
}

LUMI_API int32_t PMMProjectCylinderHorzSemiPlanar(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index) {
  return SemiPlanar(buffer, maskOut, frame, frameRecord, layout, index, false);
}

LUMI_API int32_t PMMProjectCylinderVertSemiPlanar(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index) {
  return SemiPlanar(buffer, maskOut, frame, frameRecord, layout, index, true);
}

}  // extern "C"
