/*
 * Compares the bicubic resize with a slow reference that derives each weight from the cubic
 * formula in double and clamps each tap to the image. A destination index is mapped to a source
 * sample and a fraction in 1/1024 steps, the fraction gives four integer weights per axis, and the
 * weighted sum is rounded and clamped to a byte. Luma is checked against this path, while chroma
 * is expected to be copied from a nearby source pair without blending. Further tests cover flat
 * images, same-size copies and the return codes for refused arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Cubic convolution kernel with parameter -0.5. It is 1 at distance 0 and 0 at distances 1 and 2,
// so a sample hit exactly is reproduced unchanged.
double Kernel(double t) {
  t = std::fabs(t);
  if (t <= 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
  if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
  return 0;
}
// Scales to 1024 steps. The cast truncates toward zero, so negative weights lose magnitude:
// distance 1.5 gives -64, which becomes -63.
int Weight(double t) { return static_cast<int>(Kernel(t) * 1024 + 0.5); }

// Four tap weights of fraction index k (samples x - 1 .. x + 2), from the double kernel.
void Taps(int k, int out[4]) {
  // The arguments are the distances from the sampling point to the four samples. For k = 0 the
  // taps are 0, 1024, 0, 0; for k = 512 they are -63, 576, 576, -63, which add up to 1026 rather
  // than 1024.
  out[0] = Weight(1 + k / 1024.0);
  out[1] = Weight(k / 1024.0);
  out[2] = Weight((1024 - k) / 1024.0);
  out[3] = Weight(1 + (1024 - k) / 1024.0);
}

// Splits the source position of index i into sample x and fraction k, without a half-pixel shift.
// For 10 to 15 pixels, i = 1 lies at 0.667 and gives x = 0, k = 683; i = 2 gives x = 1, k = 341.
// Rounding can bring k up to 1024, where the full weight falls on sample x + 1.
void Map(int src, int dst, int i, int* x, int* k) {
  // The ratio is formed first and in float; another order or type could round differently and
  // shift x or k.
  float f = static_cast<float>(i) * (static_cast<float>(src) / static_cast<float>(dst));
  *x = static_cast<int>(f);
  *k = static_cast<int>(0.5f + (f - static_cast<float>(*x)) * 1024.0f);
}

// Independent bicubic of one plane: every tap and row clamped to the image.
std::vector<uint8_t> Reference(const uint8_t* s, int pitch, int w, int h, int W, int H) {
  std::vector<uint8_t> out(W * H);
  auto px = [&](int x, int y) {
    // Repeats the border pixels: at x = 0 the tap on the left reads column 0 again.
    x = std::min(std::max(x, 0), w - 1), y = std::min(std::max(y, 0), h - 1);
    return static_cast<int>(s[y * pitch + x]);
  };
  for (int j = 0; j < H; ++j) {
    int y, ky, wy[4];
    Map(h, H, j, &y, &ky);
    Taps(ky, wy);
    for (int i = 0; i < W; ++i) {
      int x, kx, wx[4];
      Map(w, W, i, &x, &kx);
      Taps(kx, wx);
      long long v = 0;
      for (int m = 0; m < 4; ++m) {
        long long row = 0;
        for (int n = 0; n < 4; ++n) row += px(x - 1 + n, y - 1 + m) * wx[n];
        v += row * wy[m];
      }
      // The sum carries 10 fraction bits from each axis. Adding half of 2^20 before the shift
      // rounds to nearest.
      long long r = (v + (1 << 19)) >> 20;
      // The negative taps can push the result below 0 or above 255 at sharp edges, so it is
      // clamped before narrowing.
      out[j * W + i] = static_cast<uint8_t>(std::min<long long>(255, std::max<long long>(0, r)));
    }
  }
  return out;
}

TEST(ResizeBicubic, SingleComponentMatchesTheDoubleTableReference) {
  // The sizes mix enlarging, reducing, exact halving and a factor of 1.5, starting from the
  // smallest source the function accepts, 5 x 5.
  struct Z {
    int w, h, W, H;
  } sizes[] = {{5, 5, 10, 10}, {40, 30, 13, 9}, {13, 9, 40, 31}, {64, 48, 32, 24}, {20, 20, 30, 30}, {9, 33, 5, 7}};
  for (const Z& z : sizes) {
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
    TestImage src(PIXFMT_GRAY, z.w, z.h, 3);
    src.FillRandom(z.w * 11 + z.H);
    // Sixteen extra bytes behind the image reveal writes past its end. The work buffer needs 24
    // bytes per destination column.
    std::vector<uint8_t> dst(z.W * z.H + 16, 0xEE), buf(24 * z.W);
    const ImageMatrix& s = *src;
    ASSERT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), s.plane[0], z.w, z.h, s.pitch[0], dst.data(),
                                                z.W, z.H, z.W),
              0);
    auto ref = Reference(s.plane[0], s.pitch[0], z.w, z.h, z.W, z.H);
    EXPECT_EQ(std::memcmp(dst.data(), ref.data(), ref.size()), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[z.W * z.H + i], 0xEE);
  }
}

TEST(ResizeBicubic, FlatAreasHalvingAndTheWorkedFractions) {
  // Flat 200 enlarged by 2: 200 where k is 0 on both axes, 201 where k is 512 on both.
  std::vector<uint8_t> flat(8 * 8, 200), out(16 * 16), buf(24 * 16);
  ASSERT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), flat.data(), 8, 8, 8, out.data(), 16, 16, 16), 0);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      const int v = out[j * 16 + i];
      if (i % 2 == 0 && j % 2 == 0) {
        EXPECT_EQ(v, 200);
      }
      // With the taps adding up to 1026 on both axes, 200 becomes 200 * 1026 * 1026 / 2^20 =
      // 200.78 and rounds to 201. With one such axis it is 200.39 and stays 200.
      if (i % 2 == 1 && j % 2 == 1) {
        EXPECT_EQ(v, 201);
      }
      EXPECT_TRUE(v == 200 || v == 201);
    }
  std::vector<uint8_t> white(8 * 8, 255);
  ASSERT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), white.data(), 8, 8, 8, out.data(), 16, 16, 16), 0);
  // The same weights turn 255 into 255.997, which rounds to 256 and has to be clamped instead of
  // wrapping to 0.
  for (uint8_t v : out) EXPECT_EQ(v, 255);
  // Halving picks every second pixel of every second row.
  TestImage src(PIXFMT_GRAY, 20, 12);
  src.FillRandom(4);
  std::vector<uint8_t> half(10 * 6), b2(24 * 10);
  const ImageMatrix& s = *src;
  ASSERT_EQ(mcvResizeSingleComponentBicubicu8(b2.data(), b2.size(), s.plane[0], 20, 12, s.pitch[0], half.data(), 10, 6,
                                              10),
            0);
  // The source position is exactly 2 * i and 2 * j, so each fraction is 0 and a single tap carries
  // the full weight.
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(half[j * 10 + i], RowPtr(s, 0, 2 * j)[2 * i]);
  // Enlarging by 1.5 cycles the fractions through 0, 683, 341.
  int x, k;
  const int expect[3] = {0, 683, 341};
  for (int i = 0; i < 9; ++i) {
    Map(10, 15, i, &x, &k);
    EXPECT_EQ(k, expect[i % 3]) << i;
  }
}

TEST(ResizeBicubic, ChromaOfNv21AndI420ByNearestPair) {
  const int w = 24, h = 16, W = 13, H = 11;
  TestImage nv(PIXFMT_NV21, w, h, 2), nvd(PIXFMT_NV21, W, H, 0);
  nv.FillRandom(8);
  std::vector<uint8_t> buf(24 * W);
  const ImageMatrix& s = *nv;
  ASSERT_EQ(mcvResizeNV21Bicubicu8(buf.data(), buf.size(), s.plane[0], s.pitch[0], s.plane[1], s.pitch[1], w, h,
                                   nvd.matrix().plane[0], nvd.matrix().pitch[0], nvd.matrix().plane[1],
                                   nvd.matrix().pitch[1], W, H),
            0);
  // Columns: x + 2 (rounded to even) at the left border, x inside, x - 1 near the right edge.
  int left = W, end = 0;
  // Luma columns decide the chroma source. Here left becomes 1 and end 12, so among the even
  // columns 0 to 10 used below, column 0 takes the border case and the others the inside case.
  std::vector<int> xs(W);
  for (int c = 0; c < W; ++c) {
    int k;
    Map(w, W, c, &xs[c], &k);
    if (xs[c] >= 1 && left == W) left = c;
    if (xs[c] + 2 < w) end = c + 1;
  }
  // Chroma rows scale by 8 / 5 = 1.6 and are truncated, so destination rows 0 to 4 read source
  // rows 0, 1, 3, 4 and 6.
  const float cs = static_cast<float>(h / 2) / static_cast<float>(H / 2);
  for (int j = 0; j < H / 2; ++j) {
    const int r = std::min(static_cast<int>(static_cast<float>(j) * cs), h / 2 - 1);
    for (int k = 0; k < W / 2; ++k) {
      const int c = 2 * k, x = xs[c];
      // Clearing the low bit lands on the first byte of a pair, which keeps the two chroma bytes
      // together. For c = 4, x is 7 and o is 6.
      const int o = (c < left ? x + 2 : (c < end ? x : x - 1)) & ~1;
      EXPECT_EQ(RowPtr(*nvd, 1, j)[c], RowPtr(s, 1, r)[o]) << c << "," << j;
      EXPECT_EQ(RowPtr(*nvd, 1, j)[c + 1], RowPtr(s, 1, r)[o + 1]);
    }
  }
  // Column 0 takes source pair 1.
  EXPECT_EQ(RowPtr(*nvd, 1, 0)[0], RowPtr(s, 1, 0)[2]);
  EXPECT_TRUE(nvd.GuardsIntact());

  TestImage i4(PIXFMT_I420, w, h, 1), i4d(PIXFMT_I420, W, H, 0);
  i4.FillRandom(10);
  const ImageMatrix& p = *i4;
  const ImageMatrix& q = *i4d;
  ASSERT_EQ(mcvResizeI420Bicubicu8(buf.data(), buf.size(), p.plane[0], p.pitch[0], p.plane[1], p.pitch[1], p.plane[2],
                                   p.pitch[2], w, h, q.plane[0], q.pitch[0], q.plane[1], q.pitch[1], q.plane[2],
                                   q.pitch[2], W, H),
            0);
  for (int j = 0; j < H / 2; ++j) {
    const int r = std::min(static_cast<int>(static_cast<float>(j) * cs), h / 2 - 1);
    for (int k = 0; k < W / 2; ++k) {
      const int c = 2 * k, x = xs[c];
      // Picks the same pair as the interleaved case, halved because each chroma plane holds one
      // byte per pair: offset 6 becomes 3.
      const int o = ((c < left ? x + 2 : (c < end ? x : x - 1)) & ~1) / 2;
      EXPECT_EQ(RowPtr(q, 1, j)[k], RowPtr(p, 1, r)[o]);
      EXPECT_EQ(RowPtr(q, 2, j)[k], RowPtr(p, 2, r)[o]);
    }
  }
  auto ref = Reference(p.plane[0], p.pitch[0], w, h, W, H);
  // Compared row by row, since the plane has its own pitch while the reference rows are tight.
  for (int y = 0; y < H; ++y) EXPECT_EQ(std::memcmp(RowPtr(q, 0, y), &ref[y * W], W), 0);
  EXPECT_TRUE(i4d.GuardsIntact());
}

TEST(ResizeBicubic, SameSizeCopiesAndTheChecks) {
  // Same sizes copy every plane, also 4 x 4 and smaller, also without a work buffer; odd
  // heights copy height >> 1 chroma rows.
  for (auto z : {std::pair<int, int>{4, 4}, std::pair<int, int>{3, 5}, std::pair<int, int>{17, 9}}) {
    TestImage a(PIXFMT_NV21, z.first, z.second, 2), b(PIXFMT_NV21, z.first, z.second);
    a.FillRandom(z.first);
    const ImageMatrix& s = *a;
    const ImageMatrix& d = *b;
    // The null buffer of size 0 is accepted because equal sizes need no interpolation.
    ASSERT_EQ(mcvResizeNV21Bicubicu8(nullptr, 0, s.plane[0], s.pitch[0], s.plane[1], s.pitch[1], z.first, z.second,
                                     d.plane[0], d.pitch[0], d.plane[1], d.pitch[1], z.first, z.second),
              0);
    EXPECT_EQ(lumitest::CompareAreas(s, 0, 0, d, 0, 0, z.first, z.second), 0);
    EXPECT_TRUE(b.GuardsIntact());
    TestImage c(PIXFMT_I420, z.first, z.second, 1), e(PIXFMT_I420, z.first, z.second);
    c.FillRandom(z.second);
    const ImageMatrix& p = *c;
    const ImageMatrix& q = *e;
    ASSERT_EQ(mcvResizeI420Bicubicu8(nullptr, 0, p.plane[0], p.pitch[0], p.plane[1], p.pitch[1], p.plane[2],
                                     p.pitch[2], z.first, z.second, q.plane[0], q.pitch[0], q.plane[1], q.pitch[1],
                                     q.plane[2], q.pitch[2], z.first, z.second),
              0);
    EXPECT_EQ(lumitest::CompareAreas(p, 0, 0, q, 0, 0, z.first, z.second), 0);
    EXPECT_TRUE(e.GuardsIntact());
  }
  std::vector<uint8_t> s(16 * 16), d(16 * 16), buf(24 * 10);
  // A real resize refuses a source or destination side of 4, though the same-size copy above takes
  // it.
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), s.data(), 4, 16, 16, d.data(), 10, 10, 10), -2);
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), s.data(), 16, 16, 16, d.data(), 10, 4, 10), -2);
  // One byte less than 24 * 10 is refused.
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size() - 1, s.data(), 16, 16, 16, d.data(), 10, 10, 10),
            -2);
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(nullptr, 0, s.data(), 16, 16, 16, d.data(), 10, 10, 10), -1);
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), s.data(), 5, 5, 16, d.data(), 10, 10, 10), 0);
  // A null source is refused even at equal sizes, where the null work buffer alone would be
  // accepted.
  EXPECT_EQ(mcvResizeSingleComponentBicubicu8(nullptr, 0, nullptr, 16, 16, 16, d.data(), 16, 16, 16), -1);
}

TEST(ResizeBicubic, ConstantImagesComeOutAsTheConstantOrOneAbove) {
  for (auto z : {std::pair<int, int>{7, 5}, std::pair<int, int>{31, 23}, std::pair<int, int>{6, 9}}) {
    std::vector<uint8_t> src(20 * 14, 90), dst(z.first * z.second), buf(24 * z.first);
    ASSERT_EQ(mcvResizeSingleComponentBicubicu8(buf.data(), buf.size(), src.data(), 20, 14, 20, dst.data(), z.first,
                                                z.second, z.first),
              0);
    // Rounded tap weights can add up to slightly more than 1024, so a flat area may rise by one
    // but must not fall.
    for (uint8_t v : dst) EXPECT_TRUE(v == 90 || v == 91) << int(v);
  }
}

}  // namespace
