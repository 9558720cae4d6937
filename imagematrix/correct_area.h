// Areas and luma addressing shared by the luminance and colour correction operations.
#ifndef LUMI_IMAGEMATRIX_CORRECT_AREA_H
#define LUMI_IMAGEMATRIX_CORRECT_AREA_H

#include <cstdint>

#include "lumi_types.h"
#include "luma_layout.h"

namespace lumi {

// The rectangle, or the whole image without one.
inline ImageRect area_of(const ImageMatrix* m, const ImageRect* rect) {
  return rect ? *rect : ImageRect{0, 0, m->width, m->height};
}

// True when a w x h area from (l, t) lies inside the image (64-bit, so that extreme
// rectangles cannot wrap around the test) and the luma plane's pitch holds its rows.
inline bool area_inside(const ImageMatrix* m, int64_t l, int64_t t, int64_t w, int64_t h) {
  return l >= 0 && t >= 0 && w >= 0 && h >= 0 && l + w <= m->width && t + h <= m->height &&
         (m->format == PIXFMT_TILED || m->pitch[0] >= plane_row_bytes(m->format, 0, m->width));
}

// Writable luma accessors: sample i of a row whose pointer is at its first luma byte.
struct RwBytes {
  static inline uint8_t& at(uint8_t* r, int32_t i) { return r[i]; }
};
struct RwEvery2 {
  static inline uint8_t& at(uint8_t* r, int32_t i) { return r[2 * i]; }
};
struct RwYYUV {
  static inline uint8_t& at(uint8_t* r, int32_t i) { return r[4 * (i >> 1) + (i & 1)]; }
};

// The luma families of the colour-table operations: bytes without 0x804, packed without
// 0x509.
inline LumaFamily table_family(uint32_t f) {
  if (f == PIXFMT_GRAY || is_planar(f) || is_semiplanar(f)) return LumaFamily::kBytes;
  if (f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B) return LumaFamily::kEvery2;
  return LumaFamily::kNone;
}

// Start of luma sample (l, t) of a kBytes or kEvery2 record.
inline uint8_t* luma_start(const ImageMatrix* m, LumaFamily fam, int32_t l, int32_t t) {
  return m->plane[0] + static_cast<int64_t>(t) * m->pitch[0] + luma_byte(fam, m->format, l);
}

}  // namespace lumi

#endif
