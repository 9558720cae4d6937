// Luma of a tracking image as the packed width x height plane the flow tracker reads: the
// check of what can be gathered and the gathering itself, for gray, planar, semi-planar,
// packed 4:2:2 and tiled images. Header-only, shared by both engines' tracking roads.
#ifndef LUMI_TRACKING_LUMA_GATHER_H
#define LUMI_TRACKING_LUMA_GATHER_H

#include <stdint.h>

#include "lumi_imagematrix.h"
#include "mmem.h"

namespace lumagather {

enum class LumaKind { kPlane, kPacked, kTiled, kNone };

inline LumaKind KindOf(uint32_t f) {
  if (f == PIXFMT_GRAY || (f >= 0x601 && f <= 0x608) || (f >= 0x801 && f <= 0x804)) return LumaKind::kPlane;
  if (f >= 0x501 && f <= 0x509) return LumaKind::kPacked;
  if (f == PIXFMT_TILED) return LumaKind::kTiled;
  return LumaKind::kNone;
}

// Width a multiple of 4, even height, the first plane present and long enough per row.
inline int32_t CheckImage(const ImageMatrix* im) {
  if (!im || im->width <= 0 || im->height <= 0 || (im->width & 3) || (im->height & 1) || !im->plane[0])
    return RES_INVALID_ARG;
  const LumaKind kind = KindOf(im->format);
  if (kind == LumaKind::kNone) return RES_UNSUPPORTED;
  const int64_t row = kind == LumaKind::kPacked ? 2 * int64_t{im->width} : im->width;
  if (im->pitch[0] < row) return RES_INVALID_ARG;
  // Only whole tiles can be gathered into the full plane the tracker reads.
  if (kind == LumaKind::kTiled && ((im->width & 15) || (im->height & 15))) return RES_INVALID_ARG;
  return RES_OK;
}

// True when the first plane already is the packed luma plane (no copy needed).
inline bool LumaInPlace(const ImageMatrix* im) {
  return KindOf(im->format) == LumaKind::kPlane && im->pitch[0] == im->width;
}

inline void GatherPackedRow(const uint8_t* s, uint8_t* d, int32_t width, uint32_t f) {
  const int32_t groups = width / 4;
  if (f <= 0x504) {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[0], d[1] = s[2], d[2] = s[4], d[3] = s[6];
  } else if (f <= 0x508) {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[2], d[1] = s[0], d[2] = s[6], d[3] = s[4];
  } else {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[4], d[3] = s[5];
  }
}

// Packed width x height luma of a checked image into dst.
inline void GatherLuma(const ImageMatrix* im, uint8_t* dst) {
  const int32_t w = im->width, h = im->height;
  const uint32_t f = im->format;
  switch (KindOf(f)) {
    case LumaKind::kPlane:
      for (int32_t y = 0; y < h; ++y) MMemCpy(dst + int64_t{y} * w, im->plane[0] + int64_t{y} * im->pitch[0], w);
      break;
    case LumaKind::kPacked: {
      const int32_t skip = (f == 0x503 || f == 0x504 || f == 0x507 || f == 0x508) ? 1 : 0;
      for (int32_t y = 0; y < h; ++y)
        GatherPackedRow(im->plane[0] + int64_t{y} * im->pitch[0] + skip, dst + int64_t{y} * w, w, f);
      break;
    }
    case LumaKind::kTiled:
      for (int32_t k = 0; k < h / 16; ++k) {
        const uint8_t* tileRow = im->plane[0] + 32 * int64_t{k} * im->pitch[0];
        for (int32_t i = 0; i < w / 16; ++i)
          for (int32_t r = 0; r < 16; ++r)
            MMemCpy(dst + (int64_t{16} * k + r) * w + 16 * i, tileRow + 512 * int64_t{i} + 16 * r, 16);
      }
      break;
    case LumaKind::kNone:
      break;
  }
}

}  // namespace lumagather

#endif
