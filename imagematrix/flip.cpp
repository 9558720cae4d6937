// Mirror (left to right) and flip (top to bottom) of an image or a rectangle of it, in place.
#include "lumi_imagematrix.h"
#include "luma_layout.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

bool flippable(uint32_t f) {
  return f == PIXFMT_I420 || f == PIXFMT_YV12 || is_nv(f) || (f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B);
}

void mirror_bytes(uint8_t* row, int32_t n) {
  for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
    const uint8_t v = row[i];
    row[i] = row[j];
    row[j] = v;
  }
}

// Reverses the order of the n two-byte pairs of a row; each pair keeps its byte order.
void mirror_pairs(uint8_t* row, int32_t n) {
  for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
    uint8_t* a = row + 2 * i;
    uint8_t* b = row + 2 * j;
    const uint8_t a0 = a[0], a1 = a[1];
    a[0] = b[0], a[1] = b[1];
    b[0] = a0, b[1] = a1;
  }
}

// Reverses the order of the n 4-byte groups of a packed row and exchanges the two luma
// bytes (at lo and lo + 2) inside each group; the chroma bytes keep their places.
void mirror_groups(uint8_t* row, int32_t n, int lo) {
  const int hi = lo + 2;
  int32_t i = 0, j = n - 1;
  for (; i < j; ++i, --j) {
    uint8_t* a = row + 4 * i;
    uint8_t* b = row + 4 * j;
    uint8_t ga[4] = {a[0], a[1], a[2], a[3]};
    a[0] = b[0], a[1] = b[1], a[2] = b[2], a[3] = b[3];
    a[lo] = b[hi], a[hi] = b[lo];
    b[0] = ga[0], b[1] = ga[1], b[2] = ga[2], b[3] = ga[3];
    b[lo] = ga[hi], b[hi] = ga[lo];
  }
  if (i == j) {
    uint8_t* g = row + 4 * i;
    const uint8_t v = g[lo];
    g[lo] = g[hi];
    g[hi] = v;
  }
}

// Exchanges `count` row pairs: top + k with bottom - k, n bytes each, through buf.
void swap_rows(uint8_t* top, uint8_t* bottom, int32_t pitch, int32_t count, int32_t n, uint8_t* buf) {
  for (int32_t k = 0; k < count; ++k, top += pitch, bottom -= pitch) {
    MMemCpy(buf, top, static_cast<size_t>(n));
    MMemCpy(top, bottom, static_cast<size_t>(n));
    MMemCpy(bottom, buf, static_cast<size_t>(n));
  }
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_FilpMatrix(ImageMatrix* m, const ImageRect* rect, int32_t mode, MemHandle mem) {
  if (!m) return RES_INVALID_ARG;
  const uint32_t f = m->format;
  if (!flippable(f)) return RES_UNSUPPORTED;
  if (mode != 1 && mode != 2) return RES_OK;
  const ImageRect a = rect ? *rect : ImageRect{0, 0, m->width, m->height};
  // The work is in place: a rectangle reaching outside the image would have its rows and
  // pairs exchanged in memory beyond the planes. Refused in every build.
  if (a.left < 0 || a.top < 0 || a.right < a.left || a.bottom < a.top || a.right > m->width || a.bottom > m->height)
    return RES_INVALID_ARG;
  const int32_t l = a.left, t = a.top, b = a.bottom, w = a.right - a.left, h = a.bottom - a.top;
  if (w == 0 || h == 0) return RES_OK;
  const bool packed = f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B;
  const bool nv = is_nv(f);
  if (!planes_hold(m)) return RES_INVALID_ARG;

  const int32_t p0 = m->pitch[0];
  uint8_t* luma_top = m->plane[0] + static_cast<int64_t>(t) * p0 + (packed ? 2 * static_cast<int64_t>(l) : l);
  // Chroma rows of the area: from top >> 1, h / 2 of them for the mirror; the flip's bottom
  // row is (bottom - 1) >> 1, kept inside the plane's height >> 1 rows.
  const int32_t ct = t >> 1;
  int32_t cb = (b - 1) >> 1;
  const int32_t plane_rows = m->height >> 1;
  if (cb > plane_rows - 1) cb = plane_rows - 1;

  if (mode == 1) {
    // Pairs and groups cannot be mirrored over an odd number of pixels: the pair at w - 2 - j
    // would start on a V (or U) byte and swap the two chroma planes' samples, and a packed row
    // would lose its half group. Refused in every build rather than corrupt the colours.
    if ((nv || packed) && (w & 1)) return RES_INVALID_ARG;
    if (packed) {
      const int lo = packed_luma_offset(f);
      for (int32_t y = 0; y < h; ++y) mirror_groups(luma_top + static_cast<int64_t>(y) * p0, w / 2, lo);
      return RES_OK;
    }
    for (int32_t y = 0; y < h; ++y) mirror_bytes(luma_top + static_cast<int64_t>(y) * p0, w);
    if (nv) {
      const int32_t p1 = m->pitch[1];
      uint8_t* c = m->plane[1] + static_cast<int64_t>(ct) * p1 + (l & ~1);
      for (int32_t y = 0; y < h / 2; ++y) mirror_pairs(c + static_cast<int64_t>(y) * p1, w / 2);
    } else {
      for (int k = 1; k <= 2; ++k) {
        const int32_t pk = m->pitch[k];
        uint8_t* c = m->plane[k] + static_cast<int64_t>(ct) * pk + (l >> 1);
        for (int32_t y = 0; y < h / 2; ++y) mirror_bytes(c + static_cast<int64_t>(y) * pk, w / 2);
      }
    }
    return RES_OK;
  }

  const int32_t row_bytes = packed ? 2 * w : w;
  uint8_t* buf = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(row_bytes)));
  if (!buf) return RES_NO_MEMORY;
  swap_rows(luma_top, luma_top + static_cast<int64_t>(h - 1) * p0, p0, h / 2, row_bytes, buf);
  if (!packed) {
    int32_t swaps = (h / 2) / 2;
    if (swaps > (cb - ct + 1) / 2) swaps = (cb - ct + 1) / 2;
    if (nv) {
      const int32_t p1 = m->pitch[1];
      uint8_t* c = m->plane[1] + (l & ~1);
      swap_rows(c + static_cast<int64_t>(ct) * p1, c + static_cast<int64_t>(cb) * p1, p1, swaps, w, buf);
    } else {
      for (int k = 1; k <= 2; ++k) {
        const int32_t pk = m->pitch[k];
        uint8_t* c = m->plane[k] + (l >> 1);
        swap_rows(c + static_cast<int64_t>(ct) * pk, c + static_cast<int64_t>(cb) * pk, pk, swaps, w / 2, buf);
      }
    }
  }
  MMemFree(mem, buf);
  return RES_OK;
}

}  // extern "C"
