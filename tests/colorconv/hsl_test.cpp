/*
 * Tests the HSL conversions with Pixel, a wrapper around the single-pixel routine, as the common
 * yardstick. That routine is first checked itself, by worked values and a float reference; the
 * eight-pixel, packed and I420 calls must then match it exactly. For 565 and I420 input the tests
 * first widen or convert the source to three 8-bit channels with their own helpers. Output buffers
 * are prefilled with 0xA5 where stray writes are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "lumi_colorconv.h"

namespace {

struct Hsl {
  int h, s, l;
  bool operator==(const Hsl& o) const { return h == o.h && s == o.s && l == o.l; }
};
std::ostream& operator<<(std::ostream& os, const Hsl& v) { return os << v.h << "," << v.s << "," << v.l; }

Hsl Pixel(int f, int s, int t) {
  uint8_t o[3];
  mcvColorRGBtoHSLPixel(static_cast<uint8_t>(f), static_cast<uint8_t>(s), static_cast<uint8_t>(t), o);
  return {o[0], o[1], o[2]};
}

TEST(ColorHsl, WorkedValues) {
  struct Case {
    int f, s, t;
    Hsl want;
  };
  // Channels are in memory order, first to third. For (248, 252, 248) lightness is (252 + 248 + 1)
  // / 2 = 250 and saturation 255 * 4 / (510 - 500) = 102. Gray has no hue and reports 170 with
  // saturation 0. (1, 0, 0) gives saturation 254, not 255, because of the truncated reciprocal.
  const Case cases[] = {{0, 0, 255, {0, 255, 128}},     {0, 255, 0, {85, 255, 128}},   {255, 0, 0, {170, 255, 128}},
                        {0, 255, 255, {43, 255, 128}},  {255, 255, 0, {127, 255, 128}}, {0, 128, 255, {21, 255, 128}},
                        {128, 0, 255, {0, 255, 128}},   {255, 0, 255, {0, 255, 128}},  {1, 0, 0, {170, 254, 1}},
                        {128, 128, 128, {170, 0, 128}}, {248, 252, 248, {85, 102, 250}}, {0, 0, 0, {170, 0, 0}},
                        {255, 255, 255, {170, 0, 255}}};
  for (const Case& c : cases) {
    EXPECT_EQ(Pixel(c.f, c.s, c.t), c.want) << c.f << "," << c.s << "," << c.t;
    // The same through the three-byte call (a 3 x 3 image of that colour).
    uint8_t src[27], dst[27];
    for (int i = 0; i < 9; ++i) src[3 * i] = c.f, src[3 * i + 1] = c.s, src[3 * i + 2] = c.t;
    ASSERT_EQ(mcvColorBGR888toHSL888u8(src, dst, 3, 3, 9, 9), 0);
    EXPECT_EQ((Hsl{dst[24], dst[25], dst[26]}), c.want);
  }
  EXPECT_EQ(mcvHslReciprocalTable[0], 65535);
  // 65536 / 1 would need a seventeenth bit, so entry 1 is held at 65535, and entry 0 has no
  // quotient at all. The rest are rounded down, for example 65536 / 3 = 21845.
  EXPECT_EQ(mcvHslReciprocalTable[1], 65535);
  for (int k = 2; k < 256; ++k) ASSERT_EQ(mcvHslReciprocalTable[k], 65536 / k);
}

TEST(ColorHsl, FollowsAFloatReferenceWhereItDoesNotClamp) {
  std::mt19937 rng(11);
  for (int n = 0; n < 200000; ++n) {
    const int f = rng() & 255, s = rng() & 255, t = rng() & 255;
    const Hsl got = Pixel(f, s, t);
    const int mx = std::max({f, s, t}), mn = std::min({f, s, t});
    ASSERT_EQ(got.l, (mx + mn + 1) / 2);
    // Gray has a delta of zero, which would divide by zero in the hue below, so only its lightness
    // is compared.
    if (mx == mn) continue;
    const double delta = mx - mn;
    // In the light half the range is measured down from white. As the channels differ here, the
    // sum is at least 1 on either branch.
    const double sum = (mx + mn + 1) / 2 >= 128 ? 510.0 - (mx + mn) : mx + mn;
    const double sref = std::min(255.0, 255.0 * delta / sum);
    // The truncated reciprocals run up to 0.4 % low: up to one level more than rounding.
    ASSERT_NEAR(got.s, sref, 1.5) << f << "," << s << "," << t;
    // Hue on a 0..255 circle at 42 steps per sixth, first channel at 170.
    double href;
    // The order of the tests settles ties: the first channel must be strictly largest, the third
    // wins a tie with the first, and the second takes what is left. So (255, 255, 0) uses the
    // second channel's branch: 85 + 42 = 127.
    if (f > s && f > t)
      href = 170 - 42.0 * (s - t) / delta;
    else if (t >= f && t > s)
      href = 0 - 42.0 * (f - s) / delta;
    else
      href = 85 - 42.0 * (t - f) / delta;
    if (href < 0) {
      ASSERT_LE(got.h, 1) << f << "," << s << "," << t;  // magenta to red clamps to 0
      continue;
    }
    ASSERT_NEAR(got.h, href, 1.0) << f << "," << s << "," << t;
  }
}

TEST(ColorHsl, EightPixelRoutineMatchesThePixelRoutineForEveryColour) {
  // All 2^24 (first, second, third) triples, eight at a time.
  std::vector<uint8_t> src(24), out(24);
  for (uint32_t c = 0; c < (1u << 24); c += 8) {
    for (int k = 0; k < 8; ++k) {
      const uint32_t v = c + k;
      // The first channel sits in the low bits and c is a multiple of 8, so the pixels of one
      // batch differ only in that channel.
      src[3 * k] = v & 255, src[3 * k + 1] = (v >> 8) & 255, src[3 * k + 2] = v >> 16;
    }
    mcvColor888toHSL8Px(src.data(), out.data());
    for (int k = 0; k < 8; ++k) {
      uint8_t want[3];
      mcvColorRGBtoHSLPixel(src[3 * k], src[3 * k + 1], src[3 * k + 2], want);
      if (std::memcmp(want, &out[3 * k], 3) != 0) {
        FAIL() << "colour " << int(src[3 * k]) << "," << int(src[3 * k + 1]) << "," << int(src[3 * k + 2]);
      }
    }
  }
}

// Channels of a 5-6-5 pixel widened by a plain shift (first, second, third).
void Widen565(uint16_t v, bool red_high, int* f, int* s, int* t) {
  // The low bits stay zero instead of repeating the high ones, so white 0xFFFF becomes 248, 252,
  // 248 and never reaches 255.
  const int hi = (v >> 11) << 3, mid = ((v >> 5) & 63) << 2, lo = (v & 31) << 3;
  *f = red_high ? hi : lo;
  *s = mid;
  *t = red_high ? lo : hi;
}

// Every packed call over widths 3 to 40 with padded rows: each pixel as the pixel routine
// gives it, the bytes behind each row's 3 x width untouched.
TEST(ColorHsl, PackedCallsAgreeWithThePixelPathForWidths3To40) {
  std::mt19937 rng(3);
  for (int kind = 0; kind < 3; ++kind)
    for (uint32_t w = 3; w <= 40; ++w) {
      // Source and destination get different padding, so mixing up the two pitches shows. For the
      // two-byte formats sp is odd, which puts every second row at an odd offset.
      const uint32_t rows = 3 + w % 3, bpp = kind == 0 ? 3 : 2, sp = bpp * w + 5, dp = 3 * w + 7;
      std::vector<uint8_t> src(sp * rows), dst(dp * rows, 0xA5);
      for (auto& b : src) b = rng() & 255;
      // Some gray and tied pixels among the random ones.
      if (kind == 0)
        for (uint32_t x = 0; x < w; x += 3) src[3 * x + 1] = src[3 * x], src[3 * x + 2] = x % 2 ? src[3 * x] : 7;
      McvStatus st = kind == 0   ? mcvColorBGR888toHSL888u8(src.data(), dst.data(), rows, w, sp, dp)
                     : kind == 1 ? mcvColorRGB565toHSL888u8(src.data(), dst.data(), rows, w, sp, dp)
                                 : mcvColorBGR565toHSL888u8(src.data(), dst.data(), rows, w, sp, dp);
      ASSERT_EQ(st, 0);
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t x = 0; x < w; ++x) {
          int f, s, t;
          const uint8_t* p = &src[r * sp + bpp * x];
          if (kind == 0)
            f = p[0], s = p[1], t = p[2];
          else
            Widen565(static_cast<uint16_t>(p[0] | (p[1] << 8)), kind == 1, &f, &s, &t);
          const uint8_t* o = &dst[r * dp + 3 * x];
          ASSERT_EQ((Hsl{o[0], o[1], o[2]}), Pixel(f, s, t)) << "kind " << kind << " width " << w << " x " << x;
        }
        for (uint32_t b = 3 * w; b < dp; ++b) ASSERT_EQ(dst[r * dp + b], 0xA5);
      }
    }
}

TEST(ColorHsl, FiveSixFiveWhiteAndRed) {
  // Stored low byte first, high is 0xF800, with only the top five bits set. They become the first
  // channel for RGB565 (hue 170) and the third for BGR565 (hue 0).
  const uint8_t white[2] = {0xFF, 0xFF}, high[2] = {0x00, 0xF8};
  for (int call = 0; call < 2; ++call) {
    std::vector<uint8_t> src(2 * 9), dst(27);
    for (int i = 0; i < 9; ++i) std::memcpy(&src[2 * i], white, 2);
    auto fn = call == 0 ? mcvColorRGB565toHSL888u8 : mcvColorBGR565toHSL888u8;
    ASSERT_EQ(fn(src.data(), dst.data(), 3, 3, 6, 9), 0);
    EXPECT_EQ((Hsl{dst[0], dst[1], dst[2]}), (Hsl{85, 102, 250}));
    for (int i = 0; i < 9; ++i) std::memcpy(&src[2 * i], high, 2);
    ASSERT_EQ(fn(src.data(), dst.data(), 3, 3, 6, 9), 0);
    EXPECT_EQ(dst[0], call == 0 ? 170 : 0);
  }
}

TEST(ColorHsl, RefusalsWriteNothing) {
  std::vector<uint8_t> src(64 * 64, 1), dst(64 * 64, 0xA5), u(1024, 128), v(1024, 128);
  // All the calls share one destination, so a single check at the end covers every refusal.
  auto untouched = [&] { return std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xA5; }); };
  for (auto fn : {mcvColorBGR888toHSL888u8, mcvColorRGB565toHSL888u8, mcvColorBGR565toHSL888u8}) {
    EXPECT_EQ(fn(nullptr, dst.data(), 4, 4, 12, 12), -1);
    EXPECT_EQ(fn(src.data(), nullptr, 4, 4, 12, 12), -1);
    EXPECT_EQ(fn(nullptr, dst.data(), 2, 4, 12, 12), -1);  // the null test comes first
    EXPECT_EQ(fn(src.data(), dst.data(), 2, 4, 12, 12), -2);
    EXPECT_EQ(fn(src.data(), dst.data(), 4, 2, 12, 12), -2);
    EXPECT_EQ(fn(src.data(), dst.data(), 4, 4, 12, 11), -2);  // destination rows overlap
    EXPECT_EQ(fn(src.data(), dst.data(), 4, 4, 7, 12), -2);
  }
  // This call takes width before height, while the packed calls above take rows before width.
  EXPECT_EQ(mcvColorI420toHSL888u8(src.data(), u.data(), nullptr, 4, 4, dst.data(), 4, 2, 12), -1);
  EXPECT_EQ(mcvColorI420toHSL888u8(src.data(), u.data(), v.data(), 2, 4, dst.data(), 4, 2, 12), -2);
  EXPECT_EQ(mcvColorI420toHSL888u8(src.data(), u.data(), v.data(), 4, 2, dst.data(), 4, 2, 12), -2);
  // Width 5 needs (5 + 1) / 2 = 3 chroma bytes per row, so a chroma pitch of 2 is refused although
  // the other pitches fit.
  EXPECT_EQ(mcvColorI420toHSL888u8(src.data(), u.data(), v.data(), 5, 4, dst.data(), 5, 2, 15), -2);
  EXPECT_TRUE(untouched());
}

// Full-range Q14 YUV to B, G, R as the I420 call converts.
void Bgr(int y, int u, int v, int* b, int* g, int* r) {
  auto c = [](int x) { return std::max(0, std::min(255, x)); };
  // 16384 stands for 1.0 and 8192 adds the half that rounds the shift. With u = 129 and y = 100, B
  // is (1638400 + 29049 + 8192) >> 14 = 102. Neutral chroma returns y unchanged.
  u -= 128, v -= 128;
  *b = c((16384 * y + 29049 * u + 8192) >> 14);
  *g = c((16384 * y - 5636 * u - 11698 * v + 8192) >> 14);
  *r = c((16384 * y + 22987 * v + 8192) >> 14);
}

TEST(ColorHsl, I420EveryPixelWithTheChromaOfItsBlock) {
  std::mt19937 rng(5);
  const struct {
    uint32_t w, h;
  } sizes[] = {{9, 5}, {10, 4}, {12, 6}, {16, 4}, {24, 8}, {17, 3}, {3, 3}, {33, 7}, {40, 10}};
  for (auto sz : sizes) {
    // Chroma sizes round up, so the last column or row of an odd image still has its own sample:
    // 9x5 uses 5x3 chroma.
    const uint32_t w = sz.w, h = sz.h, yp = w + 3, cw = (w + 1) / 2, cp = cw + 2, ch = (h + 1) / 2, dp = 3 * w + 4;
    std::vector<uint8_t> y(yp * h), u(cp * ch), v(cp * ch), dst(dp * h + 16, 0xA5);
    for (auto* pl : {&y, &u, &v})
      for (auto& b : *pl) b = rng() & 255;
    ASSERT_EQ(mcvColorI420toHSL888u8(y.data(), u.data(), v.data(), w, h, dst.data(), yp, cp, dp), 0);
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t x = 0; x < w; ++x) {
        int b, g, rr;
        // Halving both coordinates repeats one chroma sample over its 2x2 block, with no blending
        // between neighbours.
        Bgr(y[r * yp + x], u[(r / 2) * cp + x / 2], v[(r / 2) * cp + x / 2], &b, &g, &rr);
        const uint8_t* o = &dst[r * dp + 3 * x];
        ASSERT_EQ((Hsl{o[0], o[1], o[2]}), Pixel(b, g, rr)) << w << "x" << h << " at " << x << "," << r;
      }
      for (uint32_t bb = 3 * w; bb < dp; ++bb) ASSERT_EQ(dst[r * dp + bb], 0xA5);
    }
    // The 16 extra bytes catch a write that runs past the last row.
    for (size_t i = dp * h; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5);
  }
}

}  // namespace
