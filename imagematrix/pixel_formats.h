// Format families of the matrix library and the layout facts the operations share.
#ifndef LUMI_IMAGEMATRIX_PIXEL_FORMATS_H
#define LUMI_IMAGEMATRIX_PIXEL_FORMATS_H

#include <cstdint>
#include "lumi_types.h"
#include "mmem.h"

namespace lumi {

inline bool is_packed422(uint32_t f) { return f >= PIXFMT_YUYV && f <= PIXFMT_YYUV; }
inline bool is_rgb16(uint32_t f) { return f == PIXFMT_BGR565 || f == PIXFMT_RGB565; }
inline bool is_rgb24(uint32_t f) { return f == PIXFMT_BGR888 || f == PIXFMT_RGB888; }
inline bool is_rgb32_code(uint32_t f) { return f >= PIXFMT_RGB32_301 && f <= PIXFMT_ARGB8888; }
inline bool is_planar(uint32_t f) { return f >= PIXFMT_I420 && f <= PIXFMT_YV24; }
inline bool is_semiplanar(uint32_t f) { return f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H; }
inline bool is_nv(uint32_t f) { return f == PIXFMT_NV12 || f == PIXFMT_NV21; }

// Codes that the record operations lay out (the 32-bit codes are accepted but not laid out).
inline bool is_layout_format(uint32_t f) {
  return is_rgb16(f) || is_rgb24(f) || is_packed422(f) || is_planar(f) || f == PIXFMT_GRAY ||
         is_semiplanar(f) || f == PIXFMT_TILED;
}
inline bool is_known_format(uint32_t f) { return is_layout_format(f) || is_rgb32_code(f); }

// Planar chroma geometry.
inline bool planar_half_width(uint32_t f) {
  return f == PIXFMT_I420 || f == PIXFMT_YV12 || f == PIXFMT_I422H || f == PIXFMT_I422H_VU;
}
inline bool planar_half_height(uint32_t f) {
  return f == PIXFMT_I420 || f == PIXFMT_YV12 || f == PIXFMT_I422V || f == PIXFMT_I422V_VU;
}
// Planar formats whose plane 1 holds V.
inline bool planar_v_first(uint32_t f) {
  return f == PIXFMT_YV12 || f == PIXFMT_I422V_VU || f == PIXFMT_I422H_VU || f == PIXFMT_YV24;
}

// Bytes per pixel of plane 0 for the single-plane families (1 for the luma plane of the others).
inline int luma_bytes_per_pixel(uint32_t f) {
  if (is_packed422(f) || is_rgb16(f)) return 2;
  if (is_rgb24(f)) return 3;
  if (is_rgb32_code(f)) return 4;
  return 1;
}

// Rows of the chroma planes for an image of height h (semi-planar and planar).
inline int32_t chroma_rows(uint32_t f, int32_t h) {
  if (is_nv(f)) return h >> 1;
  if (f == PIXFMT_LPI422H) return h;
  if (is_planar(f)) return planar_half_height(f) ? (h >> 1) : h;
  return 0;
}

// Planes of the formats the operations lay out (0 for the others).
inline int plane_count(uint32_t f) {
  if (is_planar(f)) return 3;
  if (is_semiplanar(f)) return 2;
  return is_layout_format(f) ? 1 : 0;
}

// Bytes of a row of plane k in an image w pixels wide (semi-planar chroma rows are as long as
// the luma rows, which is what the layout gives them).
inline int64_t plane_row_bytes(uint32_t f, int k, int32_t w) {
  const int64_t n = w < 0 ? 0 : w;
  if (k == 0) return n * luma_bytes_per_pixel(f);
  if (is_planar(f) && planar_half_width(f)) return n >> 1;
  return n;
}

// Every plane of the format present, each pitch holding its row: a null plane or a shorter
// (or negative) pitch would be read or written outside the image.
inline bool planes_hold(const ImageMatrix* m) {
  const int n = plane_count(m->format);
  for (int k = 0; k < n; ++k)
    if (!m->plane[k] || m->pitch[k] < plane_row_bytes(m->format, k, m->width)) return false;
  return true;
}

// A rectangle that lies on the image with its sides in order (it may be empty).
inline bool rect_on_image(const ImageRect& r, const ImageMatrix& m) {
  return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= m.width &&
         r.bottom <= m.height;
}

// Byte offsets of pixel (l, t) in each plane of a view; false for the formats without views
// (4:4:4, the 32-bit codes, 0x804, tiled).
bool plane_offsets(const ImageMatrix* m, int32_t l, int32_t t, int64_t off[3]);

// Copies rows bytes-long rows between two planes; one run when both sides are tight.
inline void copy_plane(uint8_t* dst, int32_t dst_pitch, const uint8_t* src, int32_t src_pitch, int32_t bytes,
                       int32_t rows) {
  if (bytes <= 0 || rows <= 0) return;
  if (dst_pitch == bytes && src_pitch == bytes) {
    MMemCpy(dst, src, static_cast<size_t>(bytes) * static_cast<size_t>(rows));
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    MMemCpy(dst, src, static_cast<size_t>(bytes));
    dst += dst_pitch;
    src += src_pitch;
  }
}

}  // namespace lumi

#endif
