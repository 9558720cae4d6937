// Shared pieces of the colour kernels: argument checks and row addressing.
#ifndef LUMI_COLORCONV_COLOR_COMMON_H
#define LUMI_COLORCONV_COLOR_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "lumi_types.h"

// Row routines are built twice on x86-64, for the baseline and for AVX2, and the loader
// picks one; both come from the same source, so they give the same bytes. On ARM the
// baseline already has NEON.
// Row routines stay out of line: inlined into their plane loop they lose the no-alias
// promise of their restrict pointers, and with it vectorisation.
// (Not under ThreadSanitizer: the loader runs the selector before the sanitizer is up.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LUMI_COLOR_ROW __attribute__((target_clones("default", "avx2"), noinline))
#else
#define LUMI_COLOR_ROW __attribute__((noinline))
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the kernels store whole pixels as little-endian words");

namespace lumi_color {

// Bytes of a row of plane k that a kernel touches in an image w pixels wide: plane 0 at the
// format's bytes per pixel, chroma planes at their sampling (semi-planar chroma rows are as
// long as the luma rows: the packed kernels step by the width).
inline int64_t PlaneRowBytes(uint32_t f, int k, int32_t w) {
  const int64_t n = w;
  if (k == 0) {
    if (f >= PIXFMT_YUYV && f <= PIXFMT_YYUV) return 2 * n;
    if (f == PIXFMT_BGR565 || f == PIXFMT_RGB565) return 2 * n;
    if (f == PIXFMT_BGR888 || f == PIXFMT_RGB888) return 3 * n;
    if (f >= PIXFMT_RGB32_301 && f <= PIXFMT_RGBA8888) return 4 * n;
    return n;
  }
  if (f == PIXFMT_I420 || f == PIXFMT_YV12 || f == PIXFMT_I422H || f == PIXFMT_I422H_VU) return n >> 1;
  return n;
}

// A pitch shorter than the row it must hold (negative included) would overlap rows or step
// outside the plane.
inline bool PitchesHold(const ImageMatrix* m, int planes) {
  for (int k = 0; k < planes; ++k)
    if (m->pitch[k] < PlaneRowBytes(m->format, k, m->width)) return false;
  return true;
}

// Checks of a matrix-form kernel, all before the first write: descriptors (-1), formats,
// minimum sizes, equal sizes and pitches (-2), then the planes the kernel uses (-1).
inline McvStatus CheckPair(const ImageMatrix* s, uint32_t sf, int splanes, const ImageMatrix* d, uint32_t df,
                           int dplanes, int32_t min_w = 2, int32_t min_h = 2) {
  if (!s || !d) return MCV_ERR_NULL;
  if (s->format != sf || d->format != df) return MCV_ERR_UNSUPPORTED;
  if (s->width < min_w || s->height < min_h || d->width < min_w || d->height < min_h) return MCV_ERR_UNSUPPORTED;
  // A kernel walks one image's size and addresses the other alike: a smaller partner
  // would be read or written beyond its planes.
  if (s->width != d->width || s->height != d->height) return MCV_ERR_UNSUPPORTED;
  if (!PitchesHold(s, splanes) || !PitchesHold(d, dplanes)) return MCV_ERR_UNSUPPORTED;
  for (int k = 0; k < splanes; ++k)
    if (!s->plane[k]) return MCV_ERR_NULL;
  for (int k = 0; k < dplanes; ++k)
    if (!d->plane[k]) return MCV_ERR_NULL;
  return MCV_OK;
}

// Checks of a raw-form kernel.
inline McvStatus CheckRaw(const void* s, const void* d, int32_t w, int32_t h, int32_t min_w = 2, int32_t min_h = 2) {
  if (!s || !d) return MCV_ERR_NULL;
  if (w < min_w || h < min_h) return MCV_ERR_UNSUPPORTED;
  return MCV_OK;
}

// Start of row `row` of a plane whose rows are `step` bytes apart.
inline const uint8_t* Row(const uint8_t* plane, ptrdiff_t step, int32_t row) { return plane + step * row; }
inline uint8_t* Row(uint8_t* plane, ptrdiff_t step, int32_t row) { return plane + step * row; }

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Byte-per-channel RGB layouts: bytes per pixel and the byte index of R, G and B.
struct Rgb24 {
  static constexpr int kBpp = 3, kR = 0, kG = 1, kB = 2;
};
struct Bgr24 {
  static constexpr int kBpp = 3, kR = 2, kG = 1, kB = 0;
};
struct Rgba32 {
  static constexpr int kBpp = 4, kR = 0, kG = 1, kB = 2;
};
struct Bgra32 {
  static constexpr int kBpp = 4, kR = 2, kG = 1, kB = 0;
};

}  // namespace lumi_color

#endif
