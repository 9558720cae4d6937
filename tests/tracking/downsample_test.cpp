/*
 * Compares the half-size reduction and the x and y gradients, for byte images and for 32-bit ones,
 * with a plain reference. Ref holds a copy of the samples and evaluates one output pixel at a
 * time, while the library fills whole images through a caller-supplied work buffer of three rows.
 * Random images cover the small sizes where border handling dominates; constant, ramp and step
 * images pin values that can be worked out by hand. The remaining checks fix the return codes: 0
 * for success and 2 for refused arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lumi_tracking.h"
#include "mem_checks.h"

using lumitest::HeapLeakCheck;

namespace {

// Reference computations written from the formulas: clamped reads, nothing shared with the
// library's row kernels (dy here keeps the three horizontally smoothed rows).
struct Ref {
  int w, h;
  std::vector<int64_t> s;  // w x h samples
  // Both coordinates are clamped, so the formulas below may step one pixel outside the image and
  // get the nearest border sample.
  int64_t S(int y, int x) const {
    y = std::clamp(y, 0, h - 1);
    x = std::clamp(x, 0, w - 1);
    return s[y * w + x];
  }
  // Weights 1-2-1 in both directions around source pixel (2x, 2y). They add up to 16, hence the
  // shift by 4: a constant 77 gives 1232 >> 4 = 77.
  int64_t Down(int x, int y) const {
    auto T = [&](int c) { c = std::max(c, 0); return S(2 * y - 1, c) + 2 * S(2 * y, c) + S(2 * y + 1, c); };
    return (T(2 * x - 1) + 2 * T(2 * x) + T(2 * x + 1)) >> 4;
  }
  // Difference of the columns on either side, each smoothed 1-2-1 vertically. At the image edge
  // one column is the pixel's own, so the difference spans one step instead of two. The shift
  // rounds towards minus infinity: -1020 >> 3 is -128, while 1020 >> 3 is 127, so the result fits
  // int8_t.
  int64_t Dx(int x, int y) const {
    auto V = [&](int c) { return S(y - 1, c) + 2 * S(y, c) + S(y + 1, c); };
    return (V(std::min(x + 1, w - 1)) - V(std::max(x - 1, 0))) >> 3;
  }
  int64_t Dy(int x, int y) const {
    auto H = [&](int r) { return S(r, x - 1) + 2 * S(r, x) + S(r, x + 1); };
    return (H(std::min(y + 1, h - 1)) - H(std::max(y - 1, 0))) >> 3;
  }
};

// Owns one image, created and freed with a null memory handle. Rows are pitch apart, so pixels
// must be reached through at().
struct U8Image {
  ImageU8* img;
  U8Image(int w, int h) : img(NLS_CreateImageU8(nullptr, w, h)) {}
  ~U8Image() { NLS__FreeImageU8(nullptr, img); }
  uint8_t& at(int x, int y) { return img->data[y * img->pitch + x]; }
};
struct S8Image {
  ImageS8* img;
  S8Image(int w, int h) : img(NLS_CreateImageS8(nullptr, w, h)) {}
  ~S8Image() { NLS__FreeImageS8(nullptr, img); }
  int8_t at(int x, int y) const { return img->data[y * img->pitch + x]; }
};

TEST(DownSample, RandomImagesMatchTheFormulasForEverySmallSize) {
  HeapLeakCheck leaks;
  std::mt19937 rng(7);
  for (int w = 1; w <= 11; ++w)
    for (int h = 1; h <= 7; ++h) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      U8Image src(w, h);
      Ref ref{w, h, std::vector<int64_t>(w * h)};
      // The chained assignment stores the byte read back from src, so the reference and the
      // library see the same value after the cut to 8 bits.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ref.s[y * w + x] = src.at(x, y) = static_cast<uint8_t>(rng());
      S8Image dx(w, h), dy(w, h);
      const int dw = w / 2, dh = h / 2;
      // A width or height of 1 halves to 0. The holder still gets a 1x1 image then, and d is
      // passed as null so that only the gradients are computed.
      U8Image dst(std::max(dw, 1), std::max(dh, 1));
      std::vector<int32_t> work(3 * w);
      ImageU8* d = dw > 0 && dh > 0 ? dst.img : nullptr;
      ASSERT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, dx.img, dy.img, d), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          ASSERT_EQ(dx.at(x, y), ref.Dx(x, y)) << "dx " << x << "," << y;
          ASSERT_EQ(dy.at(x, y), ref.Dy(x, y)) << "dy " << x << "," << y;
        }
      if (d) {
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x) ASSERT_EQ(dst.at(x, y), ref.Down(x, y)) << "down " << x << "," << y;
        U8Image only(dw, dh);
        // The reduction without gradients must agree pixel for pixel with the combined call, whose
        // output was just checked. The work buffer is reused with its old contents.
        ASSERT_EQ(NLS_CalcDownSample(work.data(), src.img, only.img), 0);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x) ASSERT_EQ(only.at(x, y), dst.at(x, y));
      }
    }
}

TEST(DownSample, ConstantAndRampImages) {
  HeapLeakCheck leaks;
  // Three rows of the widest image used in this test, 16 pixels.
  std::vector<int32_t> work(3 * 16);
  {
    U8Image src(4, 4), dst(2, 2);
    S8Image dx(4, 4), dy(4, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) src.at(x, y) = 77;
    ASSERT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, dx.img, dy.img, dst.img), 0);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(dst.at(x, y), 77);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_TRUE(dx.at(x, y) == 0 && dy.at(x, y) == 0);
  }
  for (int w : {5, 6, 7, 8, 16}) {
    // S(x, y) = x: dx 1 inside, 0 in the first and last columns; dy 0.
    U8Image src(w, 6);
    S8Image dx(w, 6), dy(w, 6);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < w; ++x) src.at(x, y) = static_cast<uint8_t>(x);
    ASSERT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, dx.img, dy.img, nullptr), 0);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < w; ++x) {
        // Inside, the smoothed difference is 4 * 2 = 8, and 8 >> 3 = 1. In the end columns it is 4
        // * 1 = 4, and 4 >> 3 = 0.
        EXPECT_EQ(dx.at(x, y), (x == 0 || x == w - 1) ? 0 : 1) << w << " " << x;
        EXPECT_EQ(dy.at(x, y), 0);
      }
  }
  // Steep edges reach the ends of the byte range.
  U8Image src(6, 6);
  S8Image dx(6, 6), dy(6, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) src.at(x, y) = x < 3 ? 255 : 0;
  ASSERT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, dx.img, dy.img, nullptr), 0);
  // Columns 2 and 3 both straddle the step: 0 - 4 * 255 = -1020, and -1020 >> 3 = -128.
  EXPECT_EQ(dx.at(2, 2), -128);
  EXPECT_EQ(dx.at(3, 2), -128);
}

TEST(DownSample, ArgumentChecks) {
  HeapLeakCheck leaks;
  std::vector<int32_t> work(3 * 320);
  U8Image src(320, 240), big(161, 120), tall(160, 121), ok(160, 120);
  S8Image dx(320, 240), dy(320, 240), narrow(300, 240);
  // Half of 320x240 is 160x120; one column or one row more is refused.
  EXPECT_EQ(NLS_CalcDownSample(work.data(), src.img, big.img), 2);
  EXPECT_EQ(NLS_CalcDownSample(work.data(), src.img, tall.img), 2);
  EXPECT_EQ(NLS_CalcDownSample(nullptr, src.img, ok.img), 2);
  EXPECT_EQ(NLS_CalcDownSample(work.data(), nullptr, ok.img), 2);
  EXPECT_EQ(NLS_CalcDownSample(work.data(), src.img, nullptr), 2);
  EXPECT_EQ(NLS_CalcDownSample(work.data(), src.img, ok.img), 0);
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, dx.img, dy.img, big.img), 2);
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, nullptr, dy.img, ok.img), 2);
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), src.img, narrow.img, dy.img, ok.img), 2);  // pitch differs
  // No work buffer: nothing happens and the call succeeds.
  dx.img->data[0] = 99;
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy(nullptr, src.img, dx.img, dy.img, ok.img), 0);
  EXPECT_EQ(dx.img->data[0], 99);
}

// ---- 32-bit twins ----

TEST(DownSample32, MatchesTheFormulasWithByteMaskAndFullGradients) {
  HeapLeakCheck leaks;
  std::mt19937 rng(3);
  for (int w : {1, 2, 5, 8}) {
    const int h = 6;
    ImageS32* src = NLS_CreateImageS32(nullptr, w, h);
    ImageS32* dx = NLS_CreateImageS32(nullptr, w, h);
    ImageS32* dy = NLS_CreateImageS32(nullptr, w, h);
    // A one-pixel-wide source has no half-size image, so dst stays null and that output is
    // skipped; the free call below gets the null as well.
    ImageS32* dst = w >= 2 ? NLS_CreateImageS32(nullptr, w / 2, h / 2) : nullptr;
    Ref ref{w, h, std::vector<int64_t>(w * h)};
    // Samples run from -5000 to 14999, so the gradients go far beyond a byte and negative sums
    // reach the shifts.
    for (int i = 0; i < w * h; ++i) ref.s[i] = src->data[i] = static_cast<int32_t>(rng() % 20000) - 5000;
    std::vector<int32_t> work(3 * w);
    ASSERT_EQ(NLS_CalcDownSampleAndDxDy32(work.data(), src, dx, dy, dst), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        EXPECT_EQ(dx->data[y * w + x], ref.Dx(x, y)) << w << " " << x << "," << y;
        EXPECT_EQ(dy->data[y * w + x], ref.Dy(x, y)) << w << " " << x << "," << y;
      }
    if (dst) {
      // Only the reduced image is masked to its low byte; the gradients above are compared in
      // full.
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) EXPECT_EQ(dst->data[y * (w / 2) + x], ref.Down(x, y) & 255);
    }
    NLS__FreeImageS32(nullptr, src);
    NLS__FreeImageS32(nullptr, dx);
    NLS__FreeImageS32(nullptr, dy);
    NLS__FreeImageS32(nullptr, dst);
  }
}

TEST(DownSample32, ConstantThreeHundredKeepsItsLowByteAndChecksSizes) {
  HeapLeakCheck leaks;
  ImageS32* src = NLS_CreateImageS32(nullptr, 4, 4);
  ImageS32* dst = NLS_CreateImageS32(nullptr, 2, 2);
  ImageS32* big = NLS_CreateImageS32(nullptr, 3, 2);
  for (int i = 0; i < 16; ++i) src->data[i] = 300;
  int32_t work[12];
  ASSERT_EQ(NLS_CalcDownSample32(work, src, dst), 0);
  // The average is 300 = 256 + 44, and the mask keeps 44.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dst->data[i], 44);
  EXPECT_EQ(NLS_CalcDownSample32(work, src, big), 2);
  EXPECT_EQ(NLS_CalcDownSample32(work, nullptr, dst), 2);
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy32(work, src, nullptr, src, nullptr), 2);
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy32(work, src, src, src, big), 2);
  dst->data[0] = 5;
  // The size check comes before the shortcut for a null work buffer, so 2x2 gradients for a 4x4
  // source are still refused.
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy32(nullptr, src, dst, dst, nullptr), 2);  // gradients smaller than src
  ImageS32* g = NLS_CreateImageS32(nullptr, 4, 4);
  g->data[0] = 5;
  EXPECT_EQ(NLS_CalcDownSampleAndDxDy32(nullptr, src, g, g, nullptr), 0);
  EXPECT_EQ(g->data[0], 5);
  NLS__FreeImageS32(nullptr, g);
  NLS__FreeImageS32(nullptr, src);
  NLS__FreeImageS32(nullptr, dst);
  NLS__FreeImageS32(nullptr, big);
}

}  // namespace
