// Unsharp mask on the luma of packed 4:2:2 images: a 1-4-6-4-1 blur over a rolling window of
// five rows, and each sample pushed away from its blur where the difference passes a threshold.
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

// Byte of the even and of the odd pixel's luma inside a group.
void luma_positions(uint32_t f, int pos[2]) {
  switch (f) {
    case PIXFMT_YUYV: case PIXFMT_YVYU: pos[0] = 0, pos[1] = 2; return;
    case PIXFMT_UYVY: case PIXFMT_VYUY: pos[0] = 1, pos[1] = 3; return;
    case PIXFMT_YUYV_B: case PIXFMT_YVYU_B: pos[0] = 2, pos[1] = 0; return;
    case PIXFMT_UYVY_B: case PIXFMT_VYUY_B: pos[0] = 3, pos[1] = 1; return;
    default: pos[0] = 0, pos[1] = 1; return;  // 0x509
  }
}

// Luma samples of pixels left .. left + w - 1 of one packed row, in pixel order.
void extract_row(const uint8_t* row, int32_t left, int32_t w, const int pos[2], uint8_t* out) {
  for (int32_t x = 0; x < w; ++x) {
    const int32_t px = left + x;
    out[x] = row[static_cast<int64_t>(px >> 1) * 4 + pos[px & 1]];
  }
}

void blur_row(const uint8_t* s, int32_t w, uint8_t* b) {
  for (int32_t x = 2; x < w - 2; ++x)
    b[x] = static_cast<uint8_t>((s[x - 2] + 4 * s[x - 1] + 6 * s[x] + 4 * s[x + 1] + s[x + 2]) >> 4);
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_Sharppen(ImageMatrix* m, const ImageRect* rect, uint32_t strength, MemHandle mem) {
  if (!m) return RES_INVALID_ARG;
  if (!is_packed422(m->format)) return RES_UNSUPPORTED;
  if (strength == 0) return RES_OK;
  int32_t l = 0, t = 0, r = m->width, b = m->height;
  if (rect) l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
  // The image is changed in place: an area outside it would be written outside it.
  if (l < 0 || t < 0 || r > m->width || b > m->height || r < l || b < t || !planes_hold(m)) return RES_INVALID_ARG;
  const int32_t w = (r - l) & ~3, h = b - t;
  if (w < 5 || h < 5) return RES_OK;  // no pixel has the two neighbours on each side

  auto* luma = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(5) * w));
  auto* blur = luma ? static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(5) * w)) : nullptr;
  if (!blur) {
    MMemFree(mem, luma);
    return RES_NO_MEMORY;
  }
  uint8_t* L[5];
  uint8_t* B[5];
  for (int k = 0; k < 5; ++k) L[k] = luma + k * w, B[k] = blur + k * w;
  int pos[2];
  luma_positions(m->format, pos);
  const int64_t gain = 10 * static_cast<int64_t>(strength);
  const int64_t threshold = 4 - (4 * static_cast<int64_t>(strength)) / 100;
  auto row_of = [&](int32_t y) { return m->plane[0] + static_cast<int64_t>(t + y) * m->pitch[0]; };

  for (int32_t y = 0; y < 4; ++y) {
    extract_row(row_of(y), l, w, pos, L[y]);
    blur_row(L[y], w, B[y]);
  }
  for (int32_t y = 2; y < h - 2; ++y) {
    const int s2 = (y + 2) % 5;
    extract_row(row_of(y + 2), l, w, pos, L[s2]);
    blur_row(L[s2], w, B[s2]);
    const uint8_t *bm1 = B[(y - 1) % 5], *b0 = B[y % 5], *bp1 = B[(y + 1) % 5], *bp2 = B[s2];
    uint8_t* out = B[(y - 2) % 5];  // row y - 2 is no longer needed
    for (int32_t x = 2; x < w - 2; ++x)
      out[x] = static_cast<uint8_t>((out[x] + bp2[x] + 4 * (bm1[x] + bp1[x]) + 6 * b0[x]) >> 4);
    const uint8_t* ly = L[y % 5];
    uint8_t* row = row_of(y);
    for (int32_t x = 2; x < w - 2; ++x) {
      const int64_t d = static_cast<int64_t>(ly[x]) - out[x];
      if (d > threshold || -d > threshold) {
        const int32_t px = l + x;
        uint8_t* p = row + static_cast<int64_t>(px >> 1) * 4 + pos[px & 1];
        int64_t v = *p + ((d * gain) >> 8);
        *p = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  MMemFree(mem, blur);
  MMemFree(mem, luma);
  return RES_OK;
}

}  // extern "C"
