// Gray pyramids: level records and blocks, 2x2 mean and bilinear filling, creation from an
// image by pixel limits, resizing and release.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

// Only 2.0 itself among single-precision values selects the 2x2 kind.
bool is_2x2(float scale) { return std::fabs(static_cast<double>(scale) - 2.0) < 1.1920928955078125e-07; }

bool accepted_source(uint32_t f) { return f == PIXFMT_GRAY || is_planar(f) || (f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H_UV); }

int32_t round_down(int32_t v, int32_t a) { return (v / a) * a; }
int32_t round_up(int32_t v, int32_t a) { return static_cast<int32_t>((static_cast<int64_t>(v) + a - 1) / a * a); }

// Pitch rounded down to the alignment, or up when that falls below the width.
int32_t aligned_pitch(int32_t p, int32_t w, int32_t a) {
  int32_t r = round_down(p, a);
  return r < w ? round_up(p, a) : r;
}

// Makes (or reuses) the record of one level and gives it a gray block of P x H bytes.
int make_level(ImageMatrix** slot, int32_t w, int32_t h, int32_t p, bool zero, MemHandle mem) {
  if (!*slot) {
    *slot = static_cast<ImageMatrix*>(MMemAlloc(mem, sizeof(ImageMatrix)));
    if (!*slot) return RES_NO_MEMORY;
  }
  ImageMatrix* m = *slot;
  MMemSet(m, 0, sizeof(ImageMatrix));
  int r = NLS_MPL_InitializeMatrix(m, PIXFMT_GRAY, w, h, p, nullptr, 1, 1, mem);
  if (r != RES_OK) return r;
  if (zero && m->plane[0])
    MMemSet(m->plane[0], 0, static_cast<size_t>(m->pitch[0]) * static_cast<size_t>(m->height));
  return RES_OK;
}

bool args_ok(ImagePyramid pyr, int32_t first, int32_t wa, int32_t ha, int32_t pa) {
  return pyr && first >= 0 && wa >= 1 && ha >= 1 && pa >= 1;
}

int alloc_2x2(ImagePyramid pyr, int32_t width, int32_t height, int32_t pitch, int32_t first, int32_t last,
              int32_t wa, int32_t ha, int32_t pa, MemHandle mem) {
  if (first > last) return RES_OK;
  const int sh = first > 31 ? 31 : first;
  int32_t W = round_down(width >> sh, wa), H = round_down(height >> sh, ha);
  int32_t P = aligned_pitch(pitch >> sh, W, pa);
  for (int32_t k = first; k <= last; ++k) {
    if (k > first) {
      W = round_down(W >> 1, wa);
      H = round_down(H >> 1, ha);
      P = aligned_pitch(P >> 1, W, pa);
    }
    int r = make_level(&pyr[k], W, H, P, true, mem);
    if (r != RES_OK) return r;
  }
  return RES_OK;
}

// floor(v x f) in single precision, or -1 when it does not fit a level size.
int32_t scaled_size(int32_t v, float f) {
  const float p = static_cast<float>(v) * f;
  if (!(p >= 0.0f) || p >= 2147483520.0f) return -1;
  return static_cast<int32_t>(std::floor(p));
}

int alloc_scaled(ImagePyramid pyr, int32_t width, int32_t height, int32_t pitch, int32_t first, int32_t last,
                 int32_t wa, int32_t ha, int32_t pa, float scale, MemHandle mem) {
  if (first > last) return RES_OK;
  if (!(scale > 0.0f)) return RES_INVALID_ARG;
  const float inv = 1.0f / scale;
  for (int32_t k = first; k <= last; ++k) {
    const float f = static_cast<float>(std::pow(static_cast<double>(inv), static_cast<double>(k)));
    const int32_t w = scaled_size(width, f), h = scaled_size(height, f), p = scaled_size(pitch, f);
    if (w < 0 || h < 0 || p < 0) return RES_INVALID_ARG;
    const int32_t W = round_down(w, wa), H = round_down(h, ha);
    int r = make_level(&pyr[k], W, H, aligned_pitch(p, W, pa), false, mem);
    if (r != RES_OK) return r;
  }
  return RES_OK;
}

int ensure_block(ImageMatrix* m, MemHandle mem) {
  if (m->plane[0]) return RES_OK;
  const int64_t size = static_cast<int64_t>(m->pitch[0]) * m->height;
  if (size <= 0) return RES_OK;  // an empty level keeps no pixels
  m->plane[0] = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(size)));
  return m->plane[0] ? RES_OK : RES_NO_MEMORY;
}

// Level 0 takes the source's luma plane, unless it already is that plane.
int fill_level0(const ImageMatrix* src, ImageMatrix* l0) {
  if (!l0) return RES_INVALID_ARG;
  if (l0->format == 0) l0->format = (l0->plane[0] == src->plane[0]) ? src->format : static_cast<uint32_t>(PIXFMT_GRAY);
  if (!l0->plane[0] || !src->plane[0] || l0->plane[0] == src->plane[0]) return RES_OK;
  if (l0->width > src->width || l0->height > src->height || l0->width < 0 || l0->height < 0)
    return RES_INVALID_ARG;
  if (l0->width == src->width && l0->height == src->height && l0->pitch[0] == src->pitch[0]) {
    MMemCpy(l0->plane[0], src->plane[0], static_cast<size_t>(l0->height) * static_cast<size_t>(l0->pitch[0]));
    return RES_OK;
  }
  copy_plane(l0->plane[0], l0->pitch[0], src->plane[0], src->pitch[0], l0->width, l0->height);
  return RES_OK;
}

// One output row of truncated 2x2 means; adjacent bytes read as 16-bit words so the loop
// vectorises without shuffles (same sums as byte by byte).
void mean2x2_row(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    uint16_t a, b;
    std::memcpy(&a, r0 + 2 * x, 2);
    std::memcpy(&b, r1 + 2 * x, 2);
    d[x] = static_cast<uint8_t>(((a & 0xFFu) + (a >> 8) + (b & 0xFFu) + (b >> 8)) >> 2);
  }
}

int fill_2x2(const ImageMatrix* src, ImagePyramid pyr, int32_t first, int32_t last, MemHandle mem) {
  if (!src || !pyr) return RES_INVALID_ARG;
  if (!accepted_source(src->format)) return RES_UNSUPPORTED;
  // A luma pitch below the row would read past the source's plane.
  if (first < 0 || (src->plane[0] && src->pitch[0] < src->width)) return RES_INVALID_ARG;
  if (first > last) return RES_OK;
  if (first == 0) {
    int r = fill_level0(src, pyr[0]);
    if (r != RES_OK) return r;
  }
  for (int32_t k = first > 1 ? first : 1; k <= last; ++k) {
    ImageMatrix* m = pyr[k];
    const ImageMatrix* f = pyr[k - 1];
    if (!m || !f || m->width < 0 || m->height < 0) return RES_INVALID_ARG;
    int r = ensure_block(m, mem);
    if (r != RES_OK) return r;
    if (m->width == 0 || m->height == 0) continue;
    // The finer level must cover every 2x2 block the level reads.
    if (!f->plane[0] || f->width < 2 * m->width || f->height < 2 * m->height || m->pitch[0] < m->width)
      return RES_INVALID_ARG;
    const uint8_t* s = f->plane[0];
    uint8_t* d = m->plane[0];
    const int64_t sp = f->pitch[0];
    for (int32_t y = 0; y < m->height; ++y, d += m->pitch[0], s += 2 * sp) mean2x2_row(d, s, s + sp, m->width);
  }
  return RES_OK;
}

int fill_scaled(const ImageMatrix* src, ImagePyramid pyr, int32_t first, int32_t last, MemHandle mem) {
  if (!src || !pyr) return RES_INVALID_ARG;
  if (!accepted_source(src->format)) return RES_UNSUPPORTED;
  // A luma pitch below the row would read past the source's plane.
  if (first < 0 || (src->plane[0] && src->pitch[0] < src->width)) return RES_INVALID_ARG;
  if (first > last) return RES_OK;
  if (first == 0) {
    int r = fill_level0(src, pyr[0]);
    if (r != RES_OK) return r;
  }
  for (int32_t k = first > 1 ? first : 1; k <= last; ++k) {
    ImageMatrix* m = pyr[k];
    if (!m) return RES_INVALID_ARG;
    int r = ensure_block(m, mem);
    if (r != RES_OK) return r;
    const ImageMatrix* from = pyr[k - 1] ? pyr[k - 1] : src;
    (void)NPLS_mcvResize(from, nullptr, m, nullptr, mem);  // a level too small to resize stays as it is
  }
  return RES_OK;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_AllocPyramid2x2(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch,
                                     int32_t first, int32_t last, uint32_t format, int32_t widthAlign,
                                     int32_t heightAlign, int32_t pitchAlign, MemHandle mem) {
  if (!args_ok(pyramid, first, widthAlign, heightAlign, pitchAlign)) return RES_INVALID_ARG;
  if (format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  return alloc_2x2(pyramid, width, height, pitch, first, last, widthAlign, heightAlign, pitchAlign, mem);
}

LUMI_API int NLS_MPL_AllocPyramid(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch, int32_t first,
                                  int32_t last, uint32_t format, int32_t widthAlign, int32_t heightAlign,
                                  int32_t pitchAlign, float scale, MemHandle mem) {
  if (!args_ok(pyramid, first, widthAlign, heightAlign, pitchAlign)) return RES_INVALID_ARG;
  if (format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  if (is_2x2(scale))
    return alloc_2x2(pyramid, width, height, pitch, first, last, widthAlign, heightAlign, pitchAlign, mem);
  return alloc_scaled(pyramid, width, height, pitch, first, last, widthAlign, heightAlign, pitchAlign, scale, mem);
}

LUMI_API int NLS_MPL_InitializePyramid2x2(const ImageMatrix* src, ImagePyramid pyramid, int32_t first,
                                          int32_t last, MemHandle mem) {
  return fill_2x2(src, pyramid, first, last, mem);
}

LUMI_API int NLS_MPL_InitializePyramid(const ImageMatrix* src, ImagePyramid pyramid, int32_t first, int32_t last,
                                       float scale, MemHandle mem) {
  return is_2x2(scale) ? fill_2x2(src, pyramid, first, last, mem) : fill_scaled(src, pyramid, first, last, mem);
}

LUMI_API int NLS_MPL_CreatePyramid(const ImageMatrix* src, const ImageRect* rect, ImagePyramid* outPyramid,
                                   int32_t* outFirst, int32_t* outLast, int32_t topLimit, int32_t bottomLimit,
                                   float scale, MemHandle mem) {
  if (!src || !outPyramid || !outFirst || !outLast) {
    if (!src) {
      if (outPyramid) *outPyramid = nullptr;
      if (outFirst) *outFirst = 0;
      if (outLast) *outLast = 0;
    }
    return RES_INVALID_ARG;
  }
  *outPyramid = nullptr;
  *outFirst = 0;
  *outLast = 0;
  // The level searches end only for a scale above 1 and a positive bottom limit.
  if (!(scale > 1.0f) || bottomLimit <= 0) return RES_INVALID_ARG;

  // A luma pitch below the row puts the last rows past the plane, with or without a
  // rectangle narrow enough to fit the pitch.
  if (src->plane[0] && accepted_source(src->format) && src->pitch[0] < src->width) return RES_INVALID_ARG;
  // Only the luma plane is read, so narrowing plane 0 is the whole view.
  ImageMatrix copy = *src;
  if (rect) {
    if (rect->left < 0 || rect->top < 0 || rect->right > src->width || rect->bottom > src->height ||
        rect->right < rect->left || rect->bottom < rect->top)
      return RES_INVALID_ARG;
    copy.width = rect->right - rect->left;
    copy.height = rect->bottom - rect->top;
    if (copy.plane[0] && accepted_source(copy.format))
      copy.plane[0] += static_cast<int64_t>(rect->top) * copy.pitch[0] + rect->left;
  }
  const double A = static_cast<double>(copy.width) * static_cast<double>(copy.height);
  const float inv = 1.0f / scale;
  const float a = inv * inv;
  if (topLimit < 1024) topLimit = 1024;
  int32_t last = 0, first = 0;
  while (A * std::pow(static_cast<double>(a), static_cast<double>(last)) > topLimit) ++last;
  while (A * std::pow(static_cast<double>(a), static_cast<double>(first)) > bottomLimit) ++first;

  auto* arr = static_cast<ImagePyramid>(MMemAlloc(mem, sizeof(ImageMatrix*) * (static_cast<size_t>(last) + 1)));
  if (!arr) return RES_NO_MEMORY;
  MMemSet(arr, 0, sizeof(ImageMatrix*) * (static_cast<size_t>(last) + 1));

  int r = NLS_MPL_AllocPyramid(arr, copy.width, copy.height, copy.width, first, last, PIXFMT_GRAY, 2, 2, 2, scale,
                               mem);
  if (r == RES_OK) {
    if (is_2x2(scale) && first > 0 && first <= last) {
      // No level below first exists: level first comes straight from the source.
      if (!accepted_source(copy.format)) {
        r = RES_UNSUPPORTED;
      } else {
        r = NLS_MPL_LuminanceScaleMatrix_Pow2(&copy, nullptr, arr[first], mem);
        if (r == RES_OK) r = NLS_MPL_InitializePyramid2x2(&copy, arr, first + 1, last, mem);
      }
    } else {
      r = NLS_MPL_InitializePyramid(&copy, arr, first, last, scale, mem);
    }
  }
  if (r != RES_OK) NLS_MPL_ReleasePyramid(mem, arr, first, last);
  *outPyramid = arr;
  *outFirst = first;
  *outLast = last;
  return r;
}

LUMI_API int NLS_MPL_ResetPyramid(ImagePyramid pyramid, int32_t first, int32_t last, uint32_t format, int32_t width,
                                  int32_t height) {
  if (!pyramid || first < 0) return RES_INVALID_ARG;
  if (format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  for (int32_t k = first; k <= last; ++k) {
    ImageMatrix* m = pyramid[k];
    if (!m) continue;
    const int sh = k > 31 ? 31 : k;
    m->format = format;
    m->width = width >> sh;
    m->height = height >> sh;
    m->pitch[0] = m->width;
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_ReleasePyramid(MemHandle mem, ImagePyramid pyramid, int32_t first, int32_t last) {
  if (!pyramid || first < 0) return RES_INVALID_ARG;
  for (int32_t k = first; k <= last; ++k)
    if (pyramid[k]) NLS_MPL_ReleaseMatrix(&pyramid[k], mem);
  return RES_OK;
}

}  // extern "C"
