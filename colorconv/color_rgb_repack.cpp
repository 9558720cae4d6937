// 24-bit RGB repacking: channel swap, expansion to ARGB8888 with an opaque alpha, and
// truncation to 16-bit 565 words. Every image is taken as packed rows from plane 0.
#include "color_common.h"
#include "lumi_color.h"

namespace {

using lumi_color::CheckPair;
using lumi_color::CheckRaw;

// The restrict promise rules out converting in place: in and out must not overlap.
LUMI_COLOR_ROW void SwapRbRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    out[3 * i] = in[3 * i + 2];
    out[3 * i + 1] = in[3 * i + 1];
    out[3 * i + 2] = in[3 * i];
  }
}

// A, then the channels at source bytes kC0, kC1, kC2.
template <int kC0, int kC1, int kC2>
LUMI_COLOR_ROW void ToArgbRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    out[4 * i] = 0xFF;
    out[4 * i + 1] = in[3 * i + kC0];
    out[4 * i + 2] = in[3 * i + kC1];
    out[4 * i + 3] = in[3 * i + kC2];
  }
}

// 565 words, low byte first: kF's top 5 bits in bits 15..11, G's top 6, kL's top 5.
template <int kF, int kL>
LUMI_COLOR_ROW void To565Row(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t f = in[3 * i + kF], g = in[3 * i + 1], l = in[3 * i + kL];
    // G straddles the two bytes, its low three kept bits here and its top three in the next. With
    // f = 200, g = 100, l = 50 this byte is 0x20 | 6 = 0x26 and the next 0xC8 | 3 = 0xCB, the word
    // 0xCB26.
    out[2 * i] = static_cast<uint8_t>(((g << 3) & 0xE0) | (l >> 3));
    out[2 * i + 1] = static_cast<uint8_t>((f & 0xF8) | (g >> 5));
  }
}

template <int kC0, int kC1, int kC2>
McvStatus ToArgb(const ImageMatrix* s, ImageMatrix* d, uint32_t sf) {
  // Equal sizes are proven here, so the width of one image and the height of the other serve both.
  // With no chroma to pair, 1 x 1 is enough.
  McvStatus st = CheckPair(s, sf, 1, d, PIXFMT_ARGB8888, 1, 1, 1);
  if (st != MCV_OK) return st;
  const int32_t w = s->width, h = d->height;
  // The cast widens the offset before it is multiplied: at 40000 x 20000 the last source row
  // starts at byte 2399880000, beyond int32_t.
  for (int32_t y = 0; y < h; ++y)
    ToArgbRow<kC0, kC1, kC2>(s->plane[0] + 3 * static_cast<ptrdiff_t>(w) * y,
                             d->plane[0] + 4 * static_cast<ptrdiff_t>(w) * y, w);
  return MCV_OK;
}

template <int kF, int kL>
McvStatus To565(const ImageMatrix* s, ImageMatrix* d, uint32_t sf, uint32_t df) {
  // The default minimum of 2 x 2 applies, so a one-pixel-wide image that ToArgb accepts is refused
  // here.
  McvStatus st = CheckPair(s, sf, 1, d, df, 1);
  if (st != MCV_OK) return st;
  const int32_t w = s->width, h = d->height;
  for (int32_t y = 0; y < h; ++y)
    To565Row<kF, kL>(s->plane[0] + 3 * static_cast<ptrdiff_t>(w) * y, d->plane[0] + 2 * static_cast<ptrdiff_t>(w) * y,
                     w);
  return MCV_OK;
}

}  // namespace

extern "C" {

// With no descriptors to check, the caller must provide 3 * w * h bytes in each block.
LUMI_API McvStatus mcvColorRGB888toBGR888u8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  McvStatus st = CheckRaw(src, dst, w, h, 1, 1);
  if (st != MCV_OK) return st;
  for (int32_t y = 0; y < h; ++y)
    SwapRbRow(src + 3 * static_cast<ptrdiff_t>(w) * y, dst + 3 * static_cast<ptrdiff_t>(w) * y, w);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorRGB888toARGB8888u8(const ImageMatrix* s, ImageMatrix* d) {
  return ToArgb<0, 1, 2>(s, d, PIXFMT_RGB888);
}
// R is byte 2 of a BGR pixel, so the reversed indexes still give A, R, G, B.
LUMI_API McvStatus mcvColorBGR888toARGB8888u8(const ImageMatrix* s, ImageMatrix* d) {
  return ToArgb<2, 1, 0>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorRGB888toRGB565u8(const ImageMatrix* s, ImageMatrix* d) {
  return To565<0, 2>(s, d, PIXFMT_RGB888, PIXFMT_RGB565);
}
LUMI_API McvStatus mcvColorRGB888toBGR565u8(const ImageMatrix* s, ImageMatrix* d) {
  return To565<2, 0>(s, d, PIXFMT_RGB888, PIXFMT_BGR565);
}
// Byte 0 of the source is B, so the indexes of RGB888 to RGB565 put B in the top bits here.
LUMI_API McvStatus mcvColorBGR888toBGR565u8(const ImageMatrix* s, ImageMatrix* d) {
  return To565<0, 2>(s, d, PIXFMT_BGR888, PIXFMT_BGR565);
}
LUMI_API McvStatus mcvColorBGR888toRGB565u8(const ImageMatrix* s, ImageMatrix* d) {
  return To565<2, 0>(s, d, PIXFMT_BGR888, PIXFMT_RGB565);
}

}  // extern "C"
