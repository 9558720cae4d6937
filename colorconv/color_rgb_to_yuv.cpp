// 24-bit and 32-bit RGB to YUV. Full range: Y = (19R + 38G + 7B) >> 6; chroma of one pixel
// (top-left of its 2 x 2 block, left of its pair, or every pixel for 4:4:4) from its own R,
// B and Y: U = 128 + ((9 (B - Y)) >> 4), V = 128 + ((91 (R - Y)) >> 7), floored and clamped.
// The two LPI422H members of the 32-bit family use scales of their own.
#include "color_common.h"
#include "lumi_color.h"
#include "simd_color.h"

namespace {

using lumi_color::CheckPair;
using lumi_color::Clamp255;
using lumi_color::Row;
using lumi_color::Rgb24;
using lumi_color::Bgr24;
using lumi_color::Rgba32;
using lumi_color::Bgra32;

// Chroma scales: U = 128 + ((kUm (B - Y)) >> kUs), V = 128 + ((kVm (R - Y)) >> kVs).
struct Bt601 {
  static constexpr int kUm = 9, kUs = 4, kVm = 91, kVs = 7;
};
struct RgbaLpi {
  static constexpr int kUm = 18, kUs = 5, kVm = 23, kVs = 5;
};
struct BgraLpi {
  static constexpr int kUm = 1, kUs = 1, kVm = 7, kVs = 3;
};

template <class S>
LUMI_COLOR_ROW void LumaRow(const uint8_t* __restrict in, uint8_t* __restrict y, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int r = in[S::kBpp * i + S::kR], g = in[S::kBpp * i + S::kG], b = in[S::kBpp * i + S::kB];
    y[i] = static_cast<uint8_t>((19 * r + 38 * g + 7 * b) >> 6);
  }
}

// Chroma of each of n pixels (kPx = 1) into two runs.
template <class S, class C>
LUMI_COLOR_ROW void ChromaEveryPixelRow(const uint8_t* __restrict in, uint8_t* __restrict u, uint8_t* __restrict v,
                                        int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int r = in[S::kBpp * i + S::kR], g = in[S::kBpp * i + S::kG], b = in[S::kBpp * i + S::kB];
    const int y = (19 * r + 38 * g + 7 * b) >> 6;
    u[i] = Clamp255(128 + ((C::kUm * (b - y)) >> C::kUs));
    v[i] = Clamp255(128 + ((C::kVm * (r - y)) >> C::kVs));
  }
}

// Even entries of two runs as n interleaved pairs (u at out[2k + kUo]).
template <int kUo, int kVo>
LUMI_COLOR_ROW void EvenPairsRow(const uint8_t* __restrict u, const uint8_t* __restrict v, uint8_t* __restrict out,
                                 int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    out[2 * k + kUo] = u[2 * k];
    out[2 * k + kVo] = v[2 * k];
  }
}

// n interleaved chroma pairs, pair k from pixel 2k. The chroma of every pixel goes
// through short runs on the stack: whole-pixel loads vectorise far better than loads of
// every other pixel, and the odd pixels' values are simply dropped.
template <class S, class C, int kUo, int kVo>
void ChromaPairsRow(const uint8_t* in, uint8_t* out, int32_t n) {
  constexpr int32_t kChunk = 128;  // pairs per run
  uint8_t u[2 * kChunk], v[2 * kChunk];
  for (int32_t k0 = 0; k0 < n; k0 += kChunk) {
    const int32_t m = n - k0 < kChunk ? n - k0 : kChunk;
    // The last pair of an odd width has one pixel only.
    ChromaEveryPixelRow<S, C>(in + 2 * S::kBpp * static_cast<ptrdiff_t>(k0), u, v, 2 * m - 1);
    EvenPairsRow<kUo, kVo>(u, v, out + 2 * static_cast<ptrdiff_t>(k0), m);
  }
}

// Even entries of two runs into two rows of n samples.
LUMI_COLOR_ROW void EvenSamplesRow(const uint8_t* __restrict u, const uint8_t* __restrict v, uint8_t* __restrict ou,
                                   uint8_t* __restrict ov, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    ou[k] = u[2 * k];
    ov[k] = v[2 * k];
  }
}

// n chroma samples into two planes, sample k from pixel 2k, through runs as above.
template <class S, class C>
void ChromaPlanarRow(const uint8_t* in, uint8_t* u, uint8_t* v, int32_t n) {
  constexpr int32_t kChunk = 128;
  uint8_t us[2 * kChunk], vs[2 * kChunk];
  for (int32_t k0 = 0; k0 < n; k0 += kChunk) {
    const int32_t m = n - k0 < kChunk ? n - k0 : kChunk;
    ChromaEveryPixelRow<S, C>(in + 2 * S::kBpp * static_cast<ptrdiff_t>(k0), us, vs, 2 * m - 1);
    EvenSamplesRow(us, vs, u + k0, v + k0, m);
  }
}

// Packed 4:2:2 groups from a luma run and the pairs' chroma runs.
template <int kY0, int kU, int kY1, int kV>
LUMI_COLOR_ROW void PackGroupsRow(const uint8_t* __restrict y, const uint8_t* __restrict u,
                                  const uint8_t* __restrict v, uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    out[4 * k + kY0] = y[2 * k];
    out[4 * k + kU] = u[k];
    out[4 * k + kY1] = y[2 * k + 1];
    out[4 * k + kV] = v[k];
  }
}

// One packed 4:2:2 row: luma and the left pixels' chroma into short runs on the stack,
// then the groups in the member's byte order.
template <class S, int kY0, int kU, int kY1, int kV>
void Packed422Row(const uint8_t* in, uint8_t* out, int32_t pairs) {
  constexpr int32_t kChunk = 128;  // pairs per run
  uint8_t y[2 * kChunk], u[kChunk], v[kChunk];
  for (int32_t k0 = 0; k0 < pairs; k0 += kChunk) {
    const int32_t n = pairs - k0 < kChunk ? pairs - k0 : kChunk;
    const uint8_t* p = in + 2 * S::kBpp * static_cast<ptrdiff_t>(k0);
    LumaRow<S>(p, y, 2 * n);
    ChromaPlanarRow<S, Bt601>(p, u, v, n);
    PackGroupsRow<kY0, kU, kY1, kV>(y, u, v, out + 4 * static_cast<ptrdiff_t>(k0), n);
  }
}

// ---- plane loops ----

// 4:2:0 destination kinds: chroma offsets inside a pair, or planar.
struct ToNv21 {
  static constexpr uint32_t kFormat = PIXFMT_NV21;
  static constexpr bool kPlanar = false;
  static constexpr int kUo = 1, kVo = 0;
};
struct ToNv12 {
  static constexpr uint32_t kFormat = PIXFMT_NV12;
  static constexpr bool kPlanar = false;
  static constexpr int kUo = 0, kVo = 1;
};
struct ToI420 {
  static constexpr uint32_t kFormat = PIXFMT_I420;
  static constexpr bool kPlanar = true;
};

// Packed rows from each plane's start, pitches not read. Odd sizes are complete: the last
// column and the last (even) row get chroma of their own, (w + 1) / 2 samples by
// (h + 1) / 2 rows.
template <class S, class D>
McvStatus RgbTo420(const ImageMatrix* s, ImageMatrix* d, uint32_t sf) {
  McvStatus st = CheckPair(s, sf, 1, d, D::kFormat, D::kPlanar ? 3 : 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, cw = (w + 1) / 2;
  const ptrdiff_t srow = static_cast<ptrdiff_t>(S::kBpp) * w;
  constexpr int kCs = D::kPlanar ? 1 : 2;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(s->plane[0], srow, y);
    // The vector bodies take the lead of each row, the row routines the rest; an even row
    // starts with luma and chroma in one sweep.
    uint8_t* yo = Row(d->plane[0], w, y);
    uint8_t *u = nullptr, *v = nullptr;
    int32_t k = 0;
    if (!(y & 1)) {
      if constexpr (D::kPlanar) {
        u = Row(d->plane[1], cw, y >> 1);
        v = Row(d->plane[2], cw, y >> 1);
      } else {
        u = Row(d->plane[1], 2 * cw, y >> 1) + D::kUo;
        v = Row(d->plane[1], 2 * cw, y >> 1) + D::kVo;
      }
      k = lumi_color::RgbToLumaChromaLead(in, yo, u, v, kCs, cw, w, S::kBpp, S::kR);
    }
    const int32_t lead = 2 * k;
    const int32_t n =
        lead + lumi_color::RgbToLumaLead(in + S::kBpp * static_cast<ptrdiff_t>(lead), yo + lead, w - lead, S::kBpp,
                                         S::kR);
    LumaRow<S>(in + S::kBpp * static_cast<ptrdiff_t>(n), yo + n, w - n);
    if (y & 1) continue;
    const uint8_t* rest = in + 2 * S::kBpp * static_cast<ptrdiff_t>(k);
    k += lumi_color::RgbToChromaLead(rest, u + kCs * k, v + kCs * k, kCs, cw - k, w - lead, S::kBpp, S::kR);
    rest = in + 2 * S::kBpp * static_cast<ptrdiff_t>(k);
    if (k >= cw) continue;
    if constexpr (D::kPlanar)
      ChromaPlanarRow<S, Bt601>(rest, u + k, v + k, cw - k);
    else
      ChromaPairsRow<S, Bt601, D::kUo, D::kVo>(rest, u - D::kUo + 2 * k, cw - k);
  }
  return MCV_OK;
}

// LPI422H, a chroma row per image row with (w + 1) / 2 pairs U, V. With kPitches every row
// is addressed through the pitches, else all rows are packed.
template <class S, class C, bool kPitches>
McvStatus RgbaToLpi422h(const ImageMatrix* s, ImageMatrix* d, uint32_t sf) {
  McvStatus st = CheckPair(s, sf, 1, d, PIXFMT_LPI422H, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, cw = (w + 1) / 2;
  // An odd last column gets a pair of its own.
  if (kPitches && d->pitch[1] < 2 * static_cast<int64_t>(cw)) return MCV_ERR_UNSUPPORTED;
  const ptrdiff_t sstep = kPitches ? s->pitch[0] : static_cast<ptrdiff_t>(S::kBpp) * w;
  const ptrdiff_t ystep = kPitches ? d->pitch[0] : w, cstep = kPitches ? d->pitch[1] : 2 * cw;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(s->plane[0], sstep, y);
    LumaRow<S>(in, Row(d->plane[0], ystep, y), w);
    ChromaPairsRow<S, C, 0, 1>(in, Row(d->plane[1], cstep, y), cw);
  }
  return MCV_OK;
}

// I422H: luma rows of w bytes, U and V rows of w / 2; whole pairs only.
template <class S>
McvStatus RgbToI422h(const ImageMatrix* s, ImageMatrix* d, uint32_t sf) {
  McvStatus st = CheckPair(s, sf, 1, d, PIXFMT_I422H, 3, 2, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1;
  const ptrdiff_t srow = static_cast<ptrdiff_t>(S::kBpp) * w;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(s->plane[0], srow, y);
    LumaRow<S>(in, Row(d->plane[0], w, y), 2 * pairs);
    ChromaPlanarRow<S, Bt601>(in, Row(d->plane[1], pairs, y), Row(d->plane[2], pairs, y), pairs);
  }
  return MCV_OK;
}

// Packed 4:2:2, rows of 2w bytes; whole pairs only (an odd last column stays unwritten).
template <class S, int kY0, int kU, int kY1, int kV>
McvStatus RgbToPacked422(const ImageMatrix* s, ImageMatrix* d, uint32_t sf, uint32_t df) {
  McvStatus st = CheckPair(s, sf, 1, d, df, 1, 2, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height;
  const ptrdiff_t srow = static_cast<ptrdiff_t>(S::kBpp) * w, drow = 2 * static_cast<ptrdiff_t>(w);
  for (int32_t y = 0; y < h; ++y)
    Packed422Row<S, kY0, kU, kY1, kV>(Row(s->plane[0], srow, y), Row(d->plane[0], drow, y), w >> 1);
  return MCV_OK;
}

}  // namespace

extern "C" {

// ---- 24-bit RGB to 4:2:0 ----
LUMI_API McvStatus mcvColorBGR888toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgr24, ToNv21>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorRGB888toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgb24, ToNv21>(s, d, PIXFMT_RGB888);
}
LUMI_API McvStatus mcvColorBGR888toNV12u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgr24, ToNv12>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorRGB888toNV12u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgb24, ToNv12>(s, d, PIXFMT_RGB888);
}
LUMI_API McvStatus mcvColorBGR888toI420u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgr24, ToI420>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorRGB888toI420u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgb24, ToI420>(s, d, PIXFMT_RGB888);
}

// ---- 32-bit RGB (alpha skipped) ----
LUMI_API McvStatus mcvColorRGBA8888toLPI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbaToLpi422h<Rgba32, RgbaLpi, true>(s, d, PIXFMT_RGBA8888);
}
LUMI_API McvStatus mcvColorBGRA8888toLPI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbaToLpi422h<Bgra32, BgraLpi, false>(s, d, PIXFMT_BGRA8888);
}
LUMI_API McvStatus mcvColorRGBA8888toI420u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgba32, ToI420>(s, d, PIXFMT_RGBA8888);
}
LUMI_API McvStatus mcvColorBGRA8888toI420u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgra32, ToI420>(s, d, PIXFMT_BGRA8888);
}
LUMI_API McvStatus mcvColorRGBA8888toNV12u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgba32, ToNv12>(s, d, PIXFMT_RGBA8888);
}
LUMI_API McvStatus mcvColorBGRA8888toNV12u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgra32, ToNv12>(s, d, PIXFMT_BGRA8888);
}
LUMI_API McvStatus mcvColorRGBA8888toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Rgba32, ToNv21>(s, d, PIXFMT_RGBA8888);
}
LUMI_API McvStatus mcvColorBGRA8888toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbTo420<Bgra32, ToNv21>(s, d, PIXFMT_BGRA8888);
}

// ---- 24-bit RGB to 4:2:2 and 4:4:4 ----
LUMI_API McvStatus mcvColorBGR888toI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToI422h<Bgr24>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorRGB888toI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToI422h<Rgb24>(s, d, PIXFMT_RGB888);
}
LUMI_API McvStatus mcvColorRGB888toYV24u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_RGB888, 1, d, PIXFMT_YV24, 3, 1, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height;
  const ptrdiff_t srow = 3 * static_cast<ptrdiff_t>(w);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(s->plane[0], srow, y);
    LumaRow<Rgb24>(in, Row(d->plane[0], w, y), w);
    // YV24 keeps V in plane 1 and U in plane 2.
    ChromaEveryPixelRow<Rgb24, Bt601>(in, Row(d->plane[2], w, y), Row(d->plane[1], w, y), w);
  }
  return MCV_OK;
}
LUMI_API McvStatus mcvColorBGR888toYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Bgr24, 0, 1, 2, 3>(s, d, PIXFMT_BGR888, PIXFMT_YUYV);
}
LUMI_API McvStatus mcvColorRGB888toYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Rgb24, 0, 1, 2, 3>(s, d, PIXFMT_RGB888, PIXFMT_YUYV);
}
LUMI_API McvStatus mcvColorBGR888toYVYUu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Bgr24, 0, 3, 2, 1>(s, d, PIXFMT_BGR888, PIXFMT_YVYU);
}
LUMI_API McvStatus mcvColorRGB888toYVYUu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Rgb24, 0, 3, 2, 1>(s, d, PIXFMT_RGB888, PIXFMT_YVYU);
}
LUMI_API McvStatus mcvColorBGR888toUYVYu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Bgr24, 1, 0, 3, 2>(s, d, PIXFMT_BGR888, PIXFMT_UYVY);
}
LUMI_API McvStatus mcvColorRGB888toUYVYu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Rgb24, 1, 0, 3, 2>(s, d, PIXFMT_RGB888, PIXFMT_UYVY);
}
LUMI_API McvStatus mcvColorBGR888toVYUYu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Bgr24, 1, 2, 3, 0>(s, d, PIXFMT_BGR888, PIXFMT_VYUY);
}
LUMI_API McvStatus mcvColorRGB888toVYUYu8(const ImageMatrix* s, ImageMatrix* d) {
  return RgbToPacked422<Rgb24, 1, 2, 3, 0>(s, d, PIXFMT_RGB888, PIXFMT_VYUY);
}

}  // extern "C"
