// Where the luma samples of a row sit, per format family, for the measuring operations
// (reductions, profiles, differences). Each family has an accessor that the row routines
// are instantiated with, so the loops carry no format branch.
#ifndef LUMI_IMAGEMATRIX_LUMA_LAYOUT_H
#define LUMI_IMAGEMATRIX_LUMA_LAYOUT_H

#include <cstdint>

#include "lumi_types.h"
#include "pixel_formats.h"

namespace lumi {

enum class LumaFamily {
  kNone,
  kBytes,   // gray, planar, semi-planar: sample i at byte i of plane 0
  kEvery2,  // packed 0x501-0x508: sample i at byte 2i (+1 for the U/V-first classes)
  kYYUV,    // 0x509: sample i at byte 4 (i / 2) + i % 2
  kTiled    // 0xC01
};

inline LumaFamily luma_family(uint32_t f) {
  if (f == PIXFMT_GRAY || is_planar(f) || is_semiplanar(f)) return LumaFamily::kBytes;
  if (f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B) return LumaFamily::kEvery2;
  if (f == PIXFMT_YYUV) return LumaFamily::kYYUV;
  if (f == PIXFMT_TILED) return LumaFamily::kTiled;
  return LumaFamily::kNone;
}

// Byte of the first luma sample in a packed 0x501-0x508 row.
inline int packed_luma_offset(uint32_t f) {
  return (f == PIXFMT_UYVY || f == PIXFMT_VYUY || f == PIXFMT_UYVY_B || f == PIXFMT_VYUY_B) ? 1 : 0;
}

// Accessors: sample i of a row whose pointer is at the start of its first group (kEvery2:
// already moved to the first luma byte).
struct LumaBytes {
  static inline uint32_t at(const uint8_t* r, int32_t i) { return r[i]; }
};
struct LumaEvery2 {
  static inline uint32_t at(const uint8_t* r, int32_t i) { return r[2 * i]; }
};
struct LumaYYUV {
  static inline uint32_t at(const uint8_t* r, int32_t i) { return r[4 * (i >> 1) + (i & 1)]; }
};

// Plane 0 present with a pitch that holds its row (the measuring operations walk its rows by
// pitch; a shorter or negative pitch would read outside it).
inline bool luma_rows_held(const ImageMatrix* m) {
  return m->plane[0] && (m->format == PIXFMT_TILED || m->pitch[0] >= plane_row_bytes(m->format, 0, m->width));
}

// Byte offset of luma sample x in a row of a matrix of the family (x absolute).
inline int64_t luma_byte(LumaFamily fam, uint32_t f, int32_t x) {
  switch (fam) {
    case LumaFamily::kEvery2: return 2 * static_cast<int64_t>(x) + packed_luma_offset(f);
    case LumaFamily::kYYUV: return 4 * static_cast<int64_t>(x >> 1) + (x & 1);
    default: return x;
  }
}

}  // namespace lumi

#endif
