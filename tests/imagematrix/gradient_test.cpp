/*
 * Checks four luminance calls: gradient, difference from the local mean, correlation of two such
 * difference maps, and local binarization. Three of them are compared with slow references written
 * from the definition: RefGradient, RefSelf and RefBinarize. For the correlation, MakeMaps
 * prepares inputs with the self-correlation call, and the expected scores come from counting pairs
 * or from a table. Output layouts differ: gradient rows are packed at the image width, while
 * self-correlation rows lie at the source pitch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// Repeats the border: column -1 reads column 0, and column w reads column w - 1.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Sobel with clamp-to-edge, from the kernel weights.
std::vector<uint8_t> RefGradient(const ImageMatrix& m) {
  const int w = m.width, h = m.height;
  const int kx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
  const int ky[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
  std::vector<uint8_t> out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int gx = 0, gy = 0;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          const int v = LumaAt(m, Clamp(x + i, 0, w - 1), Clamp(y + j, 0, h - 1));
          gx += kx[j + 1][i + 1] * v;
          gy += ky[j + 1][i + 1] * v;
        }
      // Half the sum of both magnitudes, capped at 254, so 255 never occurs.
      out[y * w + x] = static_cast<uint8_t>(std::min((std::abs(gx) + std::abs(gy)) / 2, 254));
    }
  return out;
}

// Luma minus the mean of the 3 x 3 window. Positions outside the image are left out, not repeated
// as in RefGradient, so n is 9 inside, 6 on an edge and 4 in a corner. The mean is cut to an
// integer before it is subtracted.
std::vector<int16_t> RefSelf(const ImageMatrix& m) {
  const int w = m.width, h = m.height;
  std::vector<int16_t> out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0, n = 0;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
          if (x + i >= 0 && x + i < w && y + j >= 0 && y + j < h) s += LumaAt(m, x + i, y + j), ++n;
      out[y * w + x] = static_cast<int16_t>(LumaAt(m, x, y) - s / n);
    }
  return out;
}

TEST(ImageMatrixGradient, GradientAndSelfCorrelationMatchReferences) {
  struct Size {
    int w, h;
  };
  for (uint32_t f : {0x701u, 0x601u, 0x802u, 0x604u}) {
    // 2 x 2 is the smallest size accepted, as Refusals shows for a width or height of 1. Sizes 2 x
    // 7 and 40 x 2 have no inner pixel, so border handling decides every result.
    for (Size s : {Size{2, 2}, Size{3, 5}, Size{17, 9}, Size{2, 7}, Size{40, 2}}) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " " << s.w << "x" << s.h);
      TestImage img(f, s.w, s.h, 3);
      img.FillRandom(f + s.w * 31 + s.h);
      // The eight extra bytes reveal a write past w * h.
      std::vector<uint8_t> g(s.w * s.h + 8, 0xEE);
      ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(img.get(), g.data()), 0);
      const std::vector<uint8_t> rg = RefGradient(*img);
      for (int i = 0; i < s.w * s.h; ++i) ASSERT_EQ(g[i], rg[i]) << i;
      for (int i = s.w * s.h; i < s.w * s.h + 8; ++i) ASSERT_EQ(g[i], 0xEE);
      // Self-correlation rows sit at the source pitch, counted in elements.
      const int pitch = img.get()->pitch[0];
      // 0x7777 is 30583, far outside the -255 to 255 that a luma difference can reach, so a
      // skipped cell cannot pass for a result. Cells between width and pitch must keep it.
      std::vector<int16_t> c(pitch * s.h, 0x7777);
      ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(img.get(), c.data()), 0);
      const std::vector<int16_t> rc = RefSelf(*img);
      for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) ASSERT_EQ(c[y * pitch + x], rc[y * s.w + x]) << x << "," << y;
        for (int x = s.w; x < pitch; ++x) ASSERT_EQ(c[y * pitch + x], 0x7777);
      }
    }
  }
}

TEST(ImageMatrixGradient, FlatStepAndCornerCases) {
  TestImage flat(0x701, 12, 6, 2);
  flat.FillConstant(77);
  std::vector<uint8_t> g(72, 1);
  // 14 is the pitch of flat, width 12 plus padding 2. Both buffers start at 1, so the zeros must
  // come from the calls.
  std::vector<int16_t> c(14 * 6, 1);
  ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(flat.get(), g.data()), 0);
  ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(flat.get(), c.data()), 0);
  for (uint8_t v : g) EXPECT_EQ(v, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(c[y * 14 + x], 0);
  // A step from 0 to 255 saturates at 254 along the edge.
  TestImage step(0x701, 12, 6);
  // Only the bright half is written. The dark half relies on a new TestImage holding zeros, and y
  // * 12 on a pitch equal to the width.
  for (int y = 0; y < 6; ++y)
    for (int x = 6; x < 12; ++x) step.get()->plane[0][y * 12 + x] = 255;
  ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(step.get(), g.data()), 0);
  // Columns 5 and 6 each have 0 on one side and 255 on the other: 4 * 255 = 1020, halved to 510
  // and capped at 254.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(g[y * 12 + x], (x == 5 || x == 6) ? 254 : 0) << x << "," << y;
  // Corners divide by 4.
  TestImage tiny(0x701, 2, 2);
  // Each window covers the whole image, so every mean is 100 / 4 = 25: dark pixels give 0 - 25 and
  // the bright one 100 - 25.
  tiny.get()->plane[0][3] = 100;
  int16_t out[4];
  ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(tiny.get(), out), 0);
  EXPECT_EQ(out[0], -25);
  EXPECT_EQ(out[1], -25);
  EXPECT_EQ(out[2], -25);
  EXPECT_EQ(out[3], 75);
}

TEST(ImageMatrixGradient, Refusals) {
  TestImage ok(0x701, 8, 8), packed(0x501, 8, 8), thin(0x701, 1, 8), low(0x701, 8, 1);
  std::vector<uint8_t> g(64);
  std::vector<int16_t> c(64);
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(nullptr, g.data()), 2);
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(ok.get(), nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(packed.get(), g.data()), 3);
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(thin.get(), g.data()), 2);
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(low.get(), g.data()), 2);
  EXPECT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(nullptr, c.data()), 2);
  EXPECT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(ok.get(), nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(packed.get(), c.data()), 3);
  EXPECT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(thin.get(), c.data()), 2);
  // A pitch below the row: the rows would run into each other and past the plane.
  ImageMatrix narrow = *ok.get();
  // The copy shares its planes with ok, but the pitch is its own, so ok stays valid.
  narrow.pitch[0] = 7;
  EXPECT_EQ(NLS_MPL_LuminanceGradientMatrix(&narrow, g.data()), 2);
  EXPECT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(&narrow, c.data()), 2);
}

// Brightness and value arrays of one image for the correlation.
struct Maps {
  int w, h;
  std::vector<uint8_t> bright;
  std::vector<int16_t> values;
};

// Builds both arrays from one random image. Self-correlation writes its rows at the pitch, so the
// w * h array is large enough only while the pitch equals w.
Maps MakeMaps(int w, int h, uint32_t seed) {
  TestImage img(0x701, w, h);
  img.FillRandom(seed);
  // Moves luma into 30 to 229. The table in CorrelationTermsAndLargeOverlaps counts 27 as bright
  // and 26 as dark, so every pixel here is bright. This must come before the self-correlation,
  // which reads the changed pixels.
  for (int i = 0; i < w * h; ++i) img.get()->plane[0][i] = static_cast<uint8_t>(30 + img.get()->plane[0][i] % 200);
  Maps m{w, h, std::vector<uint8_t>(w * h), std::vector<int16_t>(w * h)};
  NLS_MPL_LuminanceSelfCorrelationMatrix(img.get(), m.values.data());
  for (int i = 0; i < w * h; ++i) m.bright[i] = img.get()->plane[0][i];  // all bright
  return m;
}

// A shift of (dx, dy) pairs A(x, y) with B(x - dx, y - dy).
int32_t Score(const Maps& a, const Maps& b, int dx, int dy) {
  return NLS_MPL_CrossCorrelation(a.bright.data(), b.bright.data(), a.values.data(), b.values.data(), a.w, a.h, b.w,
                                  b.h, dx, dy);
}

TEST(ImageMatrixGradient, CorrelationPeaksAtTheShift) {
  const Maps b = MakeMaps(60, 50, 3);
  // A(x, y) = B(x - 3, y + 2): the pairing at (3, -2) lines up equal pixels.
  Maps a{60, 50, std::vector<uint8_t>(60 * 50, 0), std::vector<int16_t>(60 * 50, 0)};
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) {
      const int sx = x - 3, sy = y + 2;
      // x - 3 is at most 56 and y + 2 at least 2, so only these two bounds can be crossed. The
      // cells left dark lie outside the overlap at the right shift; at other shifts they can meet
      // bright pixels and lower the score.
      if (sx < 0 || sy >= 50) continue;  // stays dark: outside B
      a.bright[y * 60 + x] = b.bright[sy * 60 + sx];
      a.values[y * 60 + x] = b.values[sy * 60 + sx];
    }
  int best = -1000000000, bx = 99, by = 99;
  for (int dx = -6; dx <= 6; ++dx)
    for (int dy = -6; dy <= 6; ++dy) {
      const int s = Score(a, b, dx, dy);
      if (s > best) best = s, bx = dx, by = dy;
    }
  EXPECT_EQ(bx, 3);
  EXPECT_EQ(by, -2);
  // Equal pairs score 256 each, pairs of zero values 0.
  long long nonzero = 0, pairs = 0;
  // Both pixels of a pair must lie inside a border of one pixel. x - 3 >= 1 gives x from 4 to 58,
  // and y + 2 <= 48 gives y from 1 to 46, which makes 55 * 46 = 2530 pairs.
  for (int y = 1; y <= 46; ++y)
    for (int x = 4; x <= 58; ++x) ++pairs, nonzero += a.values[y * 60 + x] != 0;
  // The score is 1000 times the average over the pairs; with no zero values it would be 256000.
  EXPECT_EQ(best, static_cast<int32_t>(1000 * 256 * nonzero / pairs));
}

TEST(ImageMatrixGradient, CorrelationTermsAndLargeOverlaps) {
  // Self-correlation of a 200 x 200 image: 39204 pairs, 1000 x sum beyond 32 bits.
  Maps big = MakeMaps(200, 200, 9);
  long long nonzero = 0, pairs = 0;
  for (int y = 1; y < 199; ++y)
    for (int x = 1; x < 199; ++x) ++pairs, nonzero += big.values[y * 200 + x] != 0;
  // 39204 pairs of up to 256, times 1000, come to about 10 billion. The long long counters keep
  // this expected value from overflowing as well.
  EXPECT_EQ(Score(big, big, 0, 0), static_cast<int32_t>(1000 * 256 * nonzero / pairs));
  // 3 x 3 images: only the centre pair counts.
  struct Case {
    uint8_t p, q;
    int16_t a, b;
    int32_t score;
  };
  // The scores of bright pairs fit 512ab / (a * a + b * b), cut towards zero, times 1000: 3 and 1
  // give 1536 / 10 = 153, and equal values give 256. Two zero values score 0. One dark pixel in a
  // pair costs 256 whatever the values are, and two dark pixels score 0.
  const Case cases[] = {{27, 27, 3, 1, 153000},   {200, 90, 0, 0, 0},        {90, 90, 5, 5, 256000},
                        {90, 90, 7, -7, -256000}, {90, 90, -3, 1, -153000},  {26, 90, 5, 5, -256000},
                        {90, 0, 5, 5, -256000},   {26, 26, 5, 5, 0},         {90, 90, 255, -254, -255000},
                        {90, 90, 32767, 1, 0},    {90, 90, 30000, 30001, 255000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.p) << " " << int(c.q) << " " << c.a << " " << c.b);
    Maps a{3, 3, std::vector<uint8_t>(9, 0), std::vector<int16_t>(9, 0)}, b = a;
    // Index 4 is the centre. It is the only pair, so the average is that pair's own score.
    a.bright[4] = c.p, a.values[4] = c.a;
    b.bright[4] = c.q, b.values[4] = c.b;
    EXPECT_EQ(Score(a, b, 0, 0), c.score);
  }
  // No overlap left inside the borders.
  EXPECT_EQ(Score(big, big, 300, 0), 0);
  // The partner row y + 198 may be at most 198 while y is at least 1, so no row is left; -197
  // would leave one.
  EXPECT_EQ(Score(big, big, 0, -198), 0);
  // Shifts and sizes at the ends of 32 bits leave no overlap: a score of 0, nothing read.
  const Maps small = MakeMaps(8, 8, 5);
  // Negating INT32_MIN or adding a width to INT32_MAX overflows int, which is undefined in C++.
  for (auto [dx, dy] : {std::pair{INT32_MAX, 0}, std::pair{INT32_MIN, 0}, std::pair{0, INT32_MAX},
                        std::pair{0, INT32_MIN}}) {
    SCOPED_TRACE(testing::Message() << dx << " " << dy);
    EXPECT_EQ(Score(small, small, dx, dy), 0);
  }
  EXPECT_EQ(NLS_MPL_CrossCorrelation(small.bright.data(), small.bright.data(), small.values.data(),
                                     small.values.data(), INT32_MIN, INT32_MIN, 8, 8, 0, 0),
            0);
}

// A pixel turns 255 when it is strictly above 95 percent of its window's mean. The window reaches
// r pixels each way and is clipped at the borders, so n shrinks there. In an all-zero window 0 > 0
// is false and the result is 0.
std::vector<uint8_t> RefBinarize(const std::vector<uint8_t>& src, int w, int h, int r) {
  std::vector<uint8_t> out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      long long s = 0, n = 0;
      for (int j = std::max(y - r, 0); j <= std::min(y + r, h - 1); ++j)
        for (int i = std::max(x - r, 0); i <= std::min(x + r, w - 1); ++i) s += src[j * w + i], ++n;
      const double mean = static_cast<double>(s) / static_cast<double>(n);
      out[y * w + x] = src[y * w + x] > 0.95 * mean ? 255 : 0;
    }
  return out;
}

TEST(ImageMatrixGradient, BinarizationAgainstWindowMeans) {
  // r is the radius the call is expected to choose by itself for that size; it is not passed in.
  struct Case {
    int w, h, r;
  };
  for (Case c : {Case{100, 500, 12}, Case{100, 439, 10}, Case{31, 17, 10}}) {
    SCOPED_TRACE(c.h);
    TestImage src(0x701, c.w, c.h), dst(0x701, c.w, c.h);
    src.FillRandom(c.h);
    std::vector<uint8_t> pixels(src.get()->plane[0], src.get()->plane[0] + c.w * c.h);
    ASSERT_EQ(NLS_MPL_LuminanceLocalBinarize(src.get(), dst.get(), 0, nullptr), 0);
    const std::vector<uint8_t> want = RefBinarize(pixels, c.w, c.h, c.r);
    EXPECT_EQ(std::vector<uint8_t>(dst.get()->plane[0], dst.get()->plane[0] + c.w * c.h), want);
    // If radius 10 gave the same picture, the comparison above could not tell which radius was
    // used.
    if (c.r != 10) {
      EXPECT_NE(RefBinarize(pixels, c.w, c.h, 10), want);  // the radius matters here
    }
  }
  // A step: bright pixels stay above the local mean, dark ones never are.
  TestImage step(0x802, 40, 30), out(0x701, 40, 30);
  // No mean exceeds 200, so the limit is at most 190 and bright pixels pass it. Dark pixels are 0,
  // and the limit is never negative.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) step.get()->plane[0][y * 40 + x] = x < 17 ? 0 : 200;
  ASSERT_EQ(NLS_MPL_LuminanceLocalBinarize(step.get(), out.get(), 0, nullptr), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(out.get()->plane[0][y * 40 + x], x < 17 ? 0 : 255);
}

TEST(ImageMatrixGradient, BinarizationRefusalsAndMemory) {
  TestImage src(0x701, 20, 10), dst(0x701, 20, 10), packed(0x501, 20, 10), big(0x701, 21, 10);
  src.FillRandom(1);
  // A binarized image holds only 0 and 255, so 0xEE marks bytes that no call has written.
  dst.FillConstant(0xEE);
  EXPECT_EQ(NLS_MPL_LuminanceLocalBinarize(nullptr, dst.get(), 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceLocalBinarize(src.get(), nullptr, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceLocalBinarize(packed.get(), dst.get(), 0, nullptr), 3);
  EXPECT_EQ(NLS_MPL_LuminanceLocalBinarize(src.get(), big.get(), 0, nullptr), 2);
  // Copies the descriptor, not the pixels, so clearing its plane pointer leaves dst usable below.
  ImageMatrix bare = *dst;
  bare.plane[0] = nullptr;
  EXPECT_EQ(NLS_MPL_LuminanceLocalBinarize(src.get(), &bare, 0, nullptr), 2);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(dst.get()->plane[0][i], 0xEE);
  ManagedBlock mem(1 << 13);
  ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        int res = NLS_MPL_LuminanceLocalBinarize(src.get(), dst.get(), 0, mem);
        // A failed run must not have written any output. After a success dst no longer holds 0xEE,
        // so failing runs have to come before the first success.
        if (res != 0) {
          for (int i = 0; i < 200; ++i) EXPECT_EQ(dst.get()->plane[0][i], 0xEE);
        }
        return res;
      },
      [] {});
}

}  // namespace
