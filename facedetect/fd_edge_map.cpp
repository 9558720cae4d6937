// Haar edge-strength map of an image, from its 32-bit integral, and the map's own integral.
#include <stdint.h>
#include <string.h>

#include "lumi_face.h"

namespace {

constexpr int32_t kCode8U = 0, kCode32S = 3;

bool view(const fpnfImageHeader* h, fpnfMatHeader* m, int32_t code) {
  return h && fpnf_nfGetMat(h, m, nullptr) && (m->type & 31) == code;
}

// Sum of the box of columns [x, x + w) and rows [y, y + h) from the integral's rows.
inline int32_t box_sum(const fpnfMatHeader& s, int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t* a = reinterpret_cast<const int32_t*>(s.data + static_cast<intptr_t>(y) * s.step);
  const int32_t* b = reinterpret_cast<const int32_t*>(s.data + static_cast<intptr_t>(y + h) * s.step);
  return static_cast<int32_t>(static_cast<uint32_t>(b[x + w]) - static_cast<uint32_t>(b[x]) -
                              static_cast<uint32_t>(a[x + w]) + static_cast<uint32_t>(a[x]));
}

}  // namespace

extern "C" LUMI_API int32_t fpnf_GetHaarEdgeSumMap(FDHaarEdgeMap* rec, int32_t mode) {
  if (!rec) return 2;
  rec->mapWidth = rec->mapHeight = 0;
  fpnfMatHeader s, m, q;
  if (!view(rec->integral, &s, kCode32S) || !view(rec->map, &m, kCode8U) || !view(rec->mapIntegral, &q, kCode32S))
    return 2;
  const int32_t sx = mode < 2 ? 2 : 3, sy = mode < 2 ? 3 : 2;
  const int32_t W = s.cols - 1, H = s.rows - 1;  // the integrated image
  const int32_t B = FD_EDGE_OUTER;
  if (W < B || H < B) return 2;
  const int32_t ow = (W - B) / sx + 1, oh = (H - B) / sy + 1;
  if (m.cols < ow || m.rows < oh || q.cols < ow + 1 || q.rows < oh + 1) return 2;
  const int32_t half = B / 2, inner = FD_EDGE_INNER, in0 = (B - inner) / 2;
  for (int32_t j = 0; j < oh; ++j) {
    uint8_t* out = m.data + static_cast<intptr_t>(j) * m.step;
    const int32_t y = j * sy;
    for (int32_t i = 0; i < ow; ++i) {
      const int32_t x = i * sx;
      // Sums of 8-bit pixels over at most 8x8 boxes: no overflow.
      const int32_t outer = box_sum(s, x, y, half, B) - box_sum(s, x + half, y, half, B);
      const int32_t in = box_sum(s, x + in0, y + in0, inner / 2, inner) - box_sum(s, x + half, y + in0, inner / 2, inner);
      const int32_t v = (outer + 3 * in) / 16;
      out[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  // The integral covers the written map only.
  fpnfImageHeader part = *rec->map;
  part.width = ow;
  part.height = oh;
  fpnf_nfIntegral(&part, rec->mapIntegral, nullptr);
  rec->mapWidth = ow;
  rec->mapHeight = oh;
  return 0;
}
