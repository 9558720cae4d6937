// RGB (three-byte and 5-6-5) and I420 to HSL888 with an integer formula and a reciprocal
// table: eight pixels at a time in lanes, the rest one by one, both giving the same bytes.
#include <cstdint>

#include "lumi_color_extra.h"

namespace {

// 65536 / k rounded down, so that (n * Recip(k)) >> 16 stands in for n / k. Entry 1 would be
// 65536, one more than uint16_t holds, and entry 0 would divide by zero, so both are 65535.
// Quotients can therefore come out slightly low: 255 over 1 gives (255 * 65535) >> 16 = 254.
constexpr uint16_t Recip(int k) { return k < 2 ? 65535 : static_cast<uint16_t>(65536 / k); }

// Built at compile time, one entry for each possible divisor 0 to 255; both pixel paths read it,
// which keeps their rounding identical.
struct RecipTable {
  uint16_t v[256];
  constexpr RecipTable() : v() {
    for (int k = 0; k < 256; ++k) v[k] = Recip(k);
  }
};
constexpr RecipTable kRecip{};

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// The per-pixel formula; the dominant channel's ties: first only when strictly greatest,
// then third when at least first and above second, else second.
inline void HslPixel(int32_t f, int32_t s, int32_t t, uint8_t* o) {
  const uint16_t* T = kRecip.v;
  const int32_t mx = f > s ? (f > t ? f : t) : (s > t ? s : t);
  const int32_t mn = f < s ? (f < t ? f : t) : (s < t ? s : t);
  const int32_t l = (mx + mn + 1) >> 1;
  // Equal channels have no dominant one and a zero delta, so they leave here with the fixed hue
  // 170 and saturation 0. From this point on delta and sum are at least 1.
  if (mx == mn) {
    o[0] = 170, o[1] = 0, o[2] = static_cast<uint8_t>(l);
    return;
  }
  // The base is the hue of the dominant channel: 170 for the first, 85 for the second, 0 for the
  // third. The difference of the other two channels moves it by at most about 42, half the spacing
  // between bases.
  int32_t base, diff;
  if (f > s && f > t)
    base = 170, diff = s - t;
  else if (t >= f && t > s)
    base = 0, diff = f - s;
  else
    base = 85, diff = t - f;
  const int32_t delta = mx - mn;
  // Folding the upper half keeps the table index in range: l >= 128 means mx + mn >= 255, so 510 -
  // (mx + mn) is at most 255, and below that mx + mn is at most 254.
  const int32_t sum = l >= 128 ? 510 - (mx + mn) : mx + mn;
  // For 200, 100, 50: l = 125, delta = 150, diff = 50, and the numerator 42 * 50 + 75 = 2175 times
  // T[150] = 436, shifted by 16, is 14, so h = 170 - 14 = 156. The added delta >> 1 rounds to
  // nearest; a negative numerator relies on the arithmetic right shift.
  const int32_t h = base - (((42 * diff + (delta >> 1)) * static_cast<int32_t>(T[delta])) >> 16);
  // Same example: sum = 250, (255 * 150 + 125) * 262 >> 16 = 153. As delta never exceeds sum, the
  // product stays below 2^24 and fits int32_t.
  const int32_t sat = ((255 * delta + (sum >> 1)) * static_cast<int32_t>(T[sum])) >> 16;
  o[0] = static_cast<uint8_t>(Clamp255(h));
  o[1] = static_cast<uint8_t>(Clamp255(sat));
  o[2] = static_cast<uint8_t>(l);
}

// Eight lanes: masks instead of branches, the table looked up lane by lane, achromatic
// lanes patched at the end.
inline void Hsl8(const uint8_t* f8, const uint8_t* s8, const uint8_t* t8, uint8_t* out) {
  // Each step must match HslPixel exactly, since a row switches between the two at a column that
  // depends only on its width; a change to one formula has to be made in both.
  const uint16_t* T = kRecip.v;
  int32_t h[8], sat[8], l[8], gray[8], delta[8], sum[8], num_h[8], base[8];
  for (int k = 0; k < 8; ++k) {
    const int32_t f = f8[k], s = s8[k], t = t8[k];
    const int32_t mx = f > s ? (f > t ? f : t) : (s > t ? s : t);
    const int32_t mn = f < s ? (f < t ? f : t) : (s < t ? s : t);
    l[k] = (mx + mn + 1) >> 1;
    gray[k] = mx == mn;
    // Bitwise & on 0/1 values evaluates every comparison, so the lane has no short-circuit branch.
    // The !first_dom term keeps the two masks exclusive, in the same order as the if chain in
    // HslPixel.
    const int32_t first_dom = (f > s) & (f > t);
    const int32_t third_dom = !first_dom & (t >= f) & (t > s);
    const int32_t diff = first_dom ? s - t : (third_dom ? f - s : t - f);
    base[k] = first_dom ? 170 : (third_dom ? 0 : 85);
    delta[k] = mx - mn;
    sum[k] = l[k] >= 128 ? 510 - (mx + mn) : mx + mn;
    num_h[k] = 42 * diff + (delta[k] >> 1);
  }
  int32_t td[8], ts[8];
  // Gray lanes take part too: their delta is 0 and black or white also has sum 0, so entry 0 of
  // the table must exist. What they compute is overwritten below.
  for (int k = 0; k < 8; ++k) td[k] = T[delta[k]], ts[k] = T[sum[k]];
  for (int k = 0; k < 8; ++k) {
    h[k] = Clamp255(base[k] - ((num_h[k] * td[k]) >> 16));
    sat[k] = Clamp255(((255 * delta[k] + (sum[k] >> 1)) * ts[k]) >> 16);
    if (gray[k]) h[k] = 170, sat[k] = 0;
  }
  for (int k = 0; k < 8; ++k) {
    out[3 * k] = static_cast<uint8_t>(h[k]);
    out[3 * k + 1] = static_cast<uint8_t>(sat[k]);
    out[3 * k + 2] = static_cast<uint8_t>(l[k]);
  }
}

// All 24 source bytes are split into local arrays before anything is written, so out may be the
// same address as src.
inline void Hsl888Block(const uint8_t* src, uint8_t* out) {
  uint8_t f[8], s[8], t[8];
  for (int k = 0; k < 8; ++k) f[k] = src[3 * k], s[k] = src[3 * k + 1], t[k] = src[3 * k + 2];
  Hsl8(f, s, t, out);
}

// 5-6-5 channels widened by a plain shift; kRedHigh: bits 11-15 are the first channel.
template <bool kRedHigh>
inline void Unpack565(const uint8_t* p, int32_t* f, int32_t* s, int32_t* t) {
  // Assembled from single bytes, low byte first, so src needs no alignment and the host's byte
  // order does not matter. The low bits stay zero after widening: 0xFFFF becomes 248, 252, 248,
  // which is not achromatic and takes the second-dominant branch.
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
  const int32_t hi = static_cast<int32_t>((v >> 11) << 3), mid = static_cast<int32_t>(((v >> 5) & 63) << 2),
                lo = static_cast<int32_t>((v & 31) << 3);
  *f = kRedHigh ? hi : lo;
  *s = mid;
  *t = kRedHigh ? lo : hi;
}

// Output pixels are wider than input pixels (3 bytes against 2), so converting a row in place
// would overwrite source pixels not yet read.
template <bool kRedHigh>
void Row565(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  // The strict comparison leaves 1 to 8 pixels to the loop below: width 16 is one block and eight
  // single pixels. The bytes do not depend on where the split falls.
  for (; x + 8 < width; x += 8) {
    uint8_t f8[8], s8[8], t8[8];
    for (int k = 0; k < 8; ++k) {
      int32_t f, s, t;
      Unpack565<kRedHigh>(src + 2 * (x + k), &f, &s, &t);
      f8[k] = static_cast<uint8_t>(f), s8[k] = static_cast<uint8_t>(s), t8[k] = static_cast<uint8_t>(t);
    }
    Hsl8(f8, s8, t8, dst + 3 * x);
  }
  for (; x < width; ++x) {
    int32_t f, s, t;
    Unpack565<kRedHigh>(src + 2 * x, &f, &s, &t);
    HslPixel(f, s, t, dst + 3 * x);
  }
}

// The first byte in memory is the first channel, whatever colour it holds; the channel order
// decides which base hue a colour gets.
void Row888(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
  for (; x + 8 < width; x += 8) Hsl888Block(src + 3 * x, dst + 3 * x);
  for (; x < width; ++x) HslPixel(src[3 * x], src[3 * x + 1], src[3 * x + 2], dst + 3 * x);
}

// Full-range Q14 YUV to B, G, R.
inline void YuvToBgr(int32_t y, int32_t u, int32_t v, int32_t* b, int32_t* g, int32_t* r) {
  // Chroma is centred on 128, so u = v = 128 gives b = g = r = y and an achromatic pixel. The 8192
  // is half of 2^14 and rounds to nearest. Strong chroma overshoots: y = 128, v = 255 gives r =
  // 306, clamped to 255.
  u -= 128;
  v -= 128;
  *b = Clamp255((16384 * y + 29049 * u + 8192) >> 14);
  *g = Clamp255((16384 * y - 5636 * u - 11698 * v + 8192) >> 14);
  *r = Clamp255((16384 * y + 22987 * v + 8192) >> 14);
}

// One or two luma rows sharing a chroma row.
void I420Rows(const uint8_t* const* yr, int rows, const uint8_t* ur, const uint8_t* vr, uint8_t* const* dr,
              uint32_t width) {
  uint32_t x = 0;
  for (; x + 8 < width; x += 8) {
    for (int j = 0; j < rows; ++j) {
      uint8_t bgr[24];
      for (int k = 0; k < 8; ++k) {
        // Two neighbouring columns share one chroma sample. With an odd width the last column
        // reads index (width - 1) / 2, so a chroma row must hold (width + 1) / 2 samples.
        const uint32_t c = (x + k) >> 1;
        int32_t b, g, r;
        YuvToBgr(yr[j][x + k], ur[c], vr[c], &b, &g, &r);
        bgr[3 * k] = static_cast<uint8_t>(b), bgr[3 * k + 1] = static_cast<uint8_t>(g),
        bgr[3 * k + 2] = static_cast<uint8_t>(r);
      }
      // Blue goes in as the first channel, matching the packed BGR layout, and the tail below
      // passes b, g, r in the same order.
      Hsl888Block(bgr, dr[j] + 3 * x);
    }
  }
  for (; x < width; ++x) {
    const uint32_t c = x >> 1;
    for (int j = 0; j < rows; ++j) {
      int32_t b, g, r;
      YuvToBgr(yr[j][x], ur[c], vr[c], &b, &g, &r);
      HslPixel(b, g, r, dr[j] + 3 * x);
    }
  }
}

// Run before any pixel is touched, so a refused call leaves dst as it was. The pitch products are
// 64-bit because a 32-bit 3 * width could wrap to a small number and let a short pitch pass.
McvStatus CheckPacked(const uint8_t* src, const uint8_t* dst, uint32_t rows, uint32_t width, uint32_t sp,
                      uint32_t dp, uint32_t bpp) {
  if (!src || !dst) return MCV_ERR_NULL;
  if (rows < 3 || width < 3) return MCV_ERR_UNSUPPORTED;
  // Rows shorter than a pixel row would overlap and run past the planes' stated size.
  if (sp < static_cast<uint64_t>(bpp) * width || dp < 3ull * width) return MCV_ERR_UNSUPPORTED;
  return MCV_OK;
}

// Only the row function differs between the packed formats. Pitches are unsigned byte counts, so
// rows always advance upward in memory.
template <class RowFn>
void PackedRows(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width, uint32_t sp, uint32_t dp,
                RowFn row) {
  for (uint32_t r = 0; r < rows; ++r, src += sp, dst += dp) row(src, dst, width);
}

}  // namespace

extern "C" {

// Declared with its visibility in the header.
const uint16_t mcvHslReciprocalTable[256] = {
#define R4(k) Recip(k), Recip(k + 1), Recip(k + 2), Recip(k + 3)
#define R16(k) R4(k), R4(k + 4), R4(k + 8), R4(k + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
#undef R16
#undef R4
};

// Writes three bytes in the order hue, saturation, lightness; a null out is ignored.
LUMI_API void mcvColorRGBtoHSLPixel(uint8_t first, uint8_t second, uint8_t third, uint8_t* out) {
  if (out) HslPixel(first, second, third, out);
}

LUMI_API void mcvColor888toHSL8Px(const uint8_t* src, uint8_t* out) {
  if (src && out) Hsl888Block(src, out);
}

LUMI_API McvStatus mcvColorBGR888toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch) {
  const McvStatus st = CheckPacked(src, dst, rows, width, srcPitch, dstPitch, 3);
  if (st != MCV_OK) return st;
  PackedRows(src, dst, rows, width, srcPitch, dstPitch, Row888);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorRGB565toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch) {
  const McvStatus st = CheckPacked(src, dst, rows, width, srcPitch, dstPitch, 2);
  if (st != MCV_OK) return st;
  PackedRows(src, dst, rows, width, srcPitch, dstPitch, Row565<true>);
  return MCV_OK;
}

// Differs from the RGB565 entry only in the template flag: bits 0-4 become the first channel, bits
// 11-15 the third.
LUMI_API McvStatus mcvColorBGR565toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch) {
  const McvStatus st = CheckPacked(src, dst, rows, width, srcPitch, dstPitch, 2);
  if (st != MCV_OK) return st;
  PackedRows(src, dst, rows, width, srcPitch, dstPitch, Row565<false>);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI420toHSL888u8(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                          uint32_t height, uint8_t* dst, uint32_t yPitch, uint32_t chromaPitch,
                                          uint32_t dstPitch) {
  if (!y || !u || !v || !dst) return MCV_ERR_NULL;
  if (width < 3 || height < 3) return MCV_ERR_UNSUPPORTED;
  if (yPitch < width || chromaPitch < (width + 1) / 2 || dstPitch < 3ull * width) return MCV_ERR_UNSUPPORTED;
  uint32_t r = 0;
  // Luma rows go in pairs because two of them share a chroma row. Offsets are computed in 64 bits,
  // since row times pitch can exceed 32 bits.
  for (; r + 1 < height; r += 2) {
    const uint8_t* yr[2] = {y + static_cast<uint64_t>(r) * yPitch, y + static_cast<uint64_t>(r + 1) * yPitch};
    uint8_t* dr[2] = {dst + static_cast<uint64_t>(r) * dstPitch, dst + static_cast<uint64_t>(r + 1) * dstPitch};
    const uint64_t c = static_cast<uint64_t>(r / 2) * chromaPitch;
    I420Rows(yr, 2, u + c, v + c, dr, width);
  }
  // Odd height: the last luma row is alone with its chroma row. For height 5 the pairs cover rows
  // 0 to 3, then row 4 uses chroma row 2, so each chroma plane needs (height + 1) / 2 rows.
  if (r < height) {
    const uint8_t* yr[1] = {y + static_cast<uint64_t>(r) * yPitch};
    uint8_t* dr[1] = {dst + static_cast<uint64_t>(r) * dstPitch};
    const uint64_t c = static_cast<uint64_t>((height - 1) / 2) * chromaPitch;
    I420Rows(yr, 1, u + c, v + c, dr, width);
  }
  return MCV_OK;
}

}  // extern "C"
