// Luminance reduction: small gray copies by box averaging, and the 3x3 binomial halving of
// packed 4:2:2 images.
#include <cstring>

#include "lumi_imagematrix.h"
#include "luma_layout.h"

namespace lumi {
namespace {

// Column sums kept on the stack for the general factors.
constexpr int32_t kChunk = 1024;

template <class L>
void copy_row(uint8_t* d, const uint8_t* s, int32_t n) {
  for (int32_t x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(L::at(s, x));
}
template <>
void copy_row<LumaBytes>(uint8_t* d, const uint8_t* s, int32_t n) {
  MMemCpy(d, s, static_cast<size_t>(n));
}

template <class L>
void box2_row(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    const int32_t i = 2 * x;
    d[x] = static_cast<uint8_t>((L::at(r0, i) + L::at(r0, i + 1) + L::at(r1, i) + L::at(r1, i + 1)) >> 2);
  }
}

// Adjacent luma bytes read as 16-bit words: both samples of a pair come from one load, which
// vectorises without byte shuffles. The sums are the same as sample by sample.
template <>
void box2_row<LumaBytes>(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    uint16_t a, b;
    std::memcpy(&a, r0 + 2 * x, 2);
    std::memcpy(&b, r1 + 2 * x, 2);
    d[x] = static_cast<uint8_t>(((a & 0xFFu) + (a >> 8) + (b & 0xFFu) + (b >> 8)) >> 2);
  }
}

template <class L>
void box4_row(uint8_t* d, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    const int32_t i = 4 * x;
    uint32_t s = 0;
    for (int32_t k = 0; k < 4; ++k) s += L::at(r0, i + k) + L::at(r1, i + k) + L::at(r2, i + k) + L::at(r3, i + k);
    d[x] = static_cast<uint8_t>(s >> 4);
  }
}

// Adds samples [from, from + n) of a row to acc[0 .. n).
template <class L, class Acc>
void add_samples(Acc* acc, const uint8_t* row, int32_t from, int32_t n) {
  for (int32_t i = 0; i < n; ++i) acc[i] = static_cast<Acc>(acc[i] + L::at(row, from + i));
}

// Box means of one output row for any factor up to kChunk: column sums of the f source
// rows over a chunk of columns, then the f-wide sums of those. Acc must hold f x 255.
template <class L, class Acc>
void box_row_chunked(uint8_t* d, const uint8_t* src, int32_t pitch, int32_t f, int32_t n, int shift,
                     uint32_t div) {
  Acc acc[kChunk];
  const int32_t per_chunk = kChunk / f;
  for (int32_t x0 = 0; x0 < n; x0 += per_chunk) {
    const int32_t outs = (n - x0 < per_chunk) ? n - x0 : per_chunk;
    const int32_t samples = outs * f;
    for (int32_t i = 0; i < samples; ++i) acc[i] = 0;
    const uint8_t* row = src;
    for (int32_t j = 0; j < f; ++j, row += pitch) add_samples<L, Acc>(acc, row, x0 * f, samples);
    const Acc* a = acc;
    if (shift >= 0) {
      for (int32_t x = 0; x < outs; ++x, a += f) {
        uint32_t s = 0;
        for (int32_t i = 0; i < f; ++i) s += a[i];
        d[x0 + x] = static_cast<uint8_t>(s >> shift);
      }
    } else {
      for (int32_t x = 0; x < outs; ++x, a += f) {
        uint32_t s = 0;
        for (int32_t i = 0; i < f; ++i) s += a[i];
        d[x0 + x] = static_cast<uint8_t>(s / div);
      }
    }
  }
}

// Factors beyond the chunk: a few outputs per row, each summed directly in 64 bits.
template <class L>
void box_row_direct(uint8_t* d, const uint8_t* src, int32_t pitch, int32_t f, int32_t n) {
  const uint64_t div = static_cast<uint64_t>(f) * static_cast<uint64_t>(f);
  for (int32_t x = 0; x < n; ++x) {
    uint64_t s = 0;
    const uint8_t* row = src;
    for (int32_t j = 0; j < f; ++j, row += pitch) {
      uint32_t rs = 0;
      for (int32_t i = 0; i < f; ++i) rs += L::at(row, x * f + i);
      s += rs;
    }
    d[x] = static_cast<uint8_t>(s / div);
  }
}

int log2_exact(int32_t f) {
  for (int k = 0; k < 16; ++k)
    if (f == (1 << k)) return k;
  return -1;
}

template <class L>
void reduce_plane(uint8_t* dst, int32_t dpitch, const uint8_t* src, int32_t spitch, int32_t f, int32_t w,
                  int32_t h) {
  const int64_t step = static_cast<int64_t>(spitch) * f;
  if (f == 1) {
    for (int32_t y = 0; y < h; ++y, dst += dpitch, src += spitch) copy_row<L>(dst, src, w);
  } else if (f == 2) {
    for (int32_t y = 0; y < h; ++y, dst += dpitch, src += step) box2_row<L>(dst, src, src + spitch, w);
  } else if (f == 4) {
    for (int32_t y = 0; y < h; ++y, dst += dpitch, src += step)
      box4_row<L>(dst, src, src + spitch, src + 2 * spitch, src + 3 * spitch, w);
  } else if (f <= kChunk) {
    const int shift = log2_exact(f) >= 0 ? 2 * log2_exact(f) : -1;
    const uint32_t div = static_cast<uint32_t>(f) * static_cast<uint32_t>(f);
    for (int32_t y = 0; y < h; ++y, dst += dpitch, src += step) {
      if (f <= 257)
        box_row_chunked<L, uint16_t>(dst, src, spitch, f, w, shift, div);
      else
        box_row_chunked<L, uint32_t>(dst, src, spitch, f, w, shift, div);
    }
  } else {
    for (int32_t y = 0; y < h; ++y, dst += dpitch, src += step) box_row_direct<L>(dst, src, spitch, f, w);
  }
}

// Tiled luma: tile row k at 32 x pitch x k, tiles 512 bytes apart, 16 rows of 16 luma
// bytes at the start of each tile. f is 1, 2 or 4, so a box never leaves its tile.
void reduce_tiled(uint8_t* dst, int32_t dpitch, const uint8_t* src, int32_t pitch, int32_t f, int32_t w,
                  int32_t h) {
  const int64_t tile_row = 32 * static_cast<int64_t>(pitch);
  const int32_t per_tile = 16 / f;
  const int shift = 2 * log2_exact(f);
  for (int32_t y = 0; y < h; ++y, dst += dpitch) {
    const int32_t sy = y * f;
    const uint8_t* band = src + (sy >> 4) * tile_row + (sy & 15) * 16;
    for (int32_t x0 = 0, t = 0; x0 < w; x0 += per_tile, ++t) {
      const uint8_t* tile = band + 512 * static_cast<int64_t>(t);
      const int32_t outs = (w - x0 < per_tile) ? w - x0 : per_tile;
      for (int32_t x = 0; x < outs; ++x) {
        uint32_t s = 0;
        for (int32_t j = 0; j < f; ++j)
          for (int32_t i = 0; i < f; ++i) s += tile[16 * j + f * x + i];
        dst[x0 + x] = static_cast<uint8_t>(s >> shift);
      }
    }
  }
}

// One output row of the binomial halving: rows a, b, c are source rows 2y, 2y + 1, 2y + 2
// (c is a again on the last output row), moved to their first luma byte.
void gauss_row(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t n) {
  for (int32_t x = 0; x + 1 < n; ++x) {
    const int32_t i = 4 * x;  // luma sample 2x at byte 4x
    const uint32_t s = a[i] + 2u * a[i + 2] + a[i + 4] + 2u * b[i] + 4u * b[i + 2] + 2u * b[i + 4] + c[i] +
                       2u * c[i + 2] + c[i + 4];
    d[x] = static_cast<uint8_t>((s + 8) >> 4);
  }
  // The last output has no sample 2x + 2.
  const int32_t i = 4 * (n - 1);
  const uint32_t s = 4u * b[i] + 4u * b[i + 2] + 2u * a[i] + 2u * a[i + 2] + 2u * c[i] + 2u * c[i + 2];
  d[n - 1] = static_cast<uint8_t>((s + 8) >> 4);
}

bool fits(int64_t from, int64_t count, int64_t limit) { return from >= 0 && from + count <= limit; }

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LuminanceScaleMatrix_Pow2(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst,
                                               MemHandle mem) {
  if (!src || !dst) return RES_INVALID_ARG;
  const uint32_t sf = src->format;
  const LumaFamily fam = luma_family(sf);
  if (dst->format != PIXFMT_GRAY || fam == LumaFamily::kNone) return RES_UNSUPPORTED;
  if (!luma_rows_held(src)) return RES_INVALID_ARG;
  int32_t dw = dst->width, dh = dst->height;
  // An empty destination has no factor.
  if (dw <= 0 || dh <= 0) return RES_INVALID_ARG;
  int32_t l = 0, t = 0, aw = src->width, ah = src->height;
  if (rect && !rect_on_image(*rect, *src)) return RES_INVALID_ARG;
  if (rect) {
    l = rect->left;
    t = rect->top;
    aw = rect->right - rect->left;
    ah = rect->bottom - rect->top;
  }
  const int32_t f = aw / dw;
  if (f <= 0) return RES_INVALID_ARG;

  int64_t start = static_cast<int64_t>(t) * src->pitch[0];
  if (fam == LumaFamily::kTiled) {
    // A rectangle must sit on whole tiles; its start is then a whole tile.
    if ((l & 15) != 0 || (t & 15) != 0) return RES_INVALID_ARG;
    start = static_cast<int64_t>(t) * 2 * src->pitch[0] + static_cast<int64_t>(l) * 32;
    const int32_t rw = aw & ~15, rh = ah & ~15;
    if (static_cast<int64_t>(dw) * f > rw) {
      dw = rw / f;
      dst->width = dw;
      dst->pitch[0] = dw;
    }
    if (static_cast<int64_t>(dh) * f > rh) {
      dh = rh / f;
      dst->height = dh;
    }
    if (f != 1 && f != 2 && f != 4) return RES_INVALID_ARG;
    if (dw <= 0 || dh <= 0) return RES_INVALID_ARG;
  } else if (fam == LumaFamily::kYYUV) {
    // The area must start on a 4-byte group.
    if (l & 1) return RES_INVALID_ARG;
    start += 2 * static_cast<int64_t>(l);
  } else if (fam == LumaFamily::kEvery2) {
    start += 2 * static_cast<int64_t>(l) + packed_luma_offset(sf);
  } else {
    start += l;
  }
  // Every box must lie inside the source image.
  if (!fits(l, static_cast<int64_t>(f) * dw, src->width) || !fits(t, static_cast<int64_t>(f) * dh, src->height))
    return RES_INVALID_ARG;
  if (dst->pitch[0] < dw) return RES_INVALID_ARG;

  // Every refusal comes before this point, so a block allocated here is never left behind
  // by a failure.
  if (!dst->plane[0]) {
    dst->plane[0] = static_cast<uint8_t*>(
        MMemAlloc(mem, static_cast<size_t>(dst->pitch[0]) * static_cast<size_t>(dst->height)));
    if (!dst->plane[0]) return RES_NO_MEMORY;
  }

  const uint8_t* s = src->plane[0] + start;
  uint8_t* d = dst->plane[0];
  const int32_t sp = src->pitch[0], dp = dst->pitch[0];
  switch (fam) {
    case LumaFamily::kBytes:
      reduce_plane<LumaBytes>(d, dp, s, sp, f, dw, dh);
      break;
    case LumaFamily::kEvery2:
      reduce_plane<LumaEvery2>(d, dp, s, sp, f, dw, dh);
      break;
    case LumaFamily::kYYUV:
      reduce_plane<LumaYYUV>(d, dp, s, sp, f, dw, dh);
      break;
    default:
      reduce_tiled(d, dp, s, sp, f, dw, dh);
      break;
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_PyrDown_Gauss3x3_422CtoGray(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst,
                                                 uint32_t unused) {
  (void)unused;
  if (!src || !dst) return RES_INVALID_ARG;
  if (dst->format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  const int32_t dw = dst->width, dh = dst->height;
  if (2 * static_cast<int64_t>(dw) > src->width || 2 * static_cast<int64_t>(dh) > src->height)
    return RES_INVALID_ARG;
  const uint32_t sf = src->format;
  if (sf < PIXFMT_YUYV || sf > PIXFMT_VYUY) return RES_UNSUPPORTED;
  if (dw <= 0 || dh <= 0 || !luma_rows_held(src) || !dst->plane[0] || dst->pitch[0] < dw) return RES_INVALID_ARG;
  const int32_t l = rect ? rect->left : 0, t = rect ? rect->top : 0;
  // The rows and columns read must lie inside the source.
  if (!fits(l, 2 * static_cast<int64_t>(dw), src->width) || !fits(t, 2 * static_cast<int64_t>(dh), src->height))
    return RES_INVALID_ARG;
  const int32_t sp = src->pitch[0];
  const uint8_t* s = src->plane[0] + static_cast<int64_t>(t) * sp + 2 * static_cast<int64_t>(l) + packed_luma_offset(sf);
  uint8_t* d = dst->plane[0];
  for (int32_t y = 0; y < dh; ++y, d += dst->pitch[0], s += 2 * static_cast<int64_t>(sp)) {
    const uint8_t* c = (y + 1 < dh) ? s + 2 * static_cast<int64_t>(sp) : s;
    gauss_row(d, s, s + sp, c, dw);
  }
  return RES_OK;
}

}  // extern "C"
