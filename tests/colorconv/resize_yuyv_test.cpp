/*
 * Tests resizing from packed YUYV, where four bytes Y U Y V hold two pixels, into separate or
 * interleaved chroma planes. The bilinear kernels are compared with the 16.16 mapping of
 * resizeref::Fixed: luma is blended, while chroma is copied from one source pair on the upper row.
 * The two down-samplers drop samples without blending and are compared with source bytes directly.
 * Buffers filled with 0xEE show which bytes a call leaves alone, such as the last column of an odd
 * width.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::RowPtr;
using lumitest::TestImage;
using resizeref::Fixed;
using resizeref::FixedBilinear;

namespace {

// Destination planes with guard bytes behind each.
struct Planes {
  // Planes are tight, so W and cw also serve as the pitches. rows_c is H / 2 for I420 and H for
  // I422H.
  int W, H, rows_c, cw;
  std::vector<uint8_t> y, u, v;
  Planes(int W_, int H_, int chroma_rows, int chroma_w)
      : W(W_), H(H_), rows_c(chroma_rows), cw(chroma_w), y(W_ * H_ + 16, 0xEE), u(chroma_w * chroma_rows + 16, 0xEE),
        v(chroma_w * chroma_rows + 16, 0xEE) {}
  bool guards() const {
    for (int i = 0; i < 16; ++i)
      if (y[W * H + i] != 0xEE || u[cw * rows_c + i] != 0xEE || v[cw * rows_c + i] != 0xEE) return false;
    return true;
  }
};

TEST(ResizeYuyv, PlanarOutputsSplitTheUpperRowsCoveringPair) {
  struct Z {
    int w, h, W, H;
  } sizes[] = {{40, 30, 20, 15}, {13, 9, 40, 31}, {16, 16, 8, 8}, {33, 17, 17, 5}, {8, 8, 8, 3}};
  for (const Z& z : sizes)
    for (bool i420 : {false, true}) {
      SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H << (i420 ? " I420" : " I422H"));
      TestImage src(PIXFMT_YUYV, z.w, z.h, 2);
      src.FillRandom(z.w * 3 + z.H);
      const int crows = i420 ? z.H / 2 : z.H, cw = z.W / 2;
      Planes o(z.W, z.H, crows, cw);
      // The work buffer takes 2 * (4 * W + W / 2) bytes, 72 for W = 8; a call with one byte less
      // is refused further down.
      std::vector<uint8_t> buf(2 * (4 * z.W + z.W / 2));
      const ImageMatrix& s = *src;
      // The two kernels share a signature and differ in how many chroma rows they write.
      auto fn = i420 ? mcvResizeYUYVToI420BilinearY : mcvResizeYUYVToI422HBilinearY;
      ASSERT_EQ(fn(buf.data(), buf.size(), s.plane[0], z.w, z.h, s.pitch[0], o.y.data(), o.u.data(), o.v.data(), z.W,
                   z.H, z.W, cw, cw),
                0);
      // In these taps wt is the weight of lo, the reverse of Center. Positions that reach the last
      // sample restart one before it: in 13 onto 40, column 37 passes sample 12 and is set to 11
      // with weight 256, and the columns after it step on from there.
      auto tx = Fixed(z.w, z.W), ty = Fixed(z.h, z.H);
      for (int j = 0; j < z.H; ++j) {
        // Luma is written in pairs, so 17 columns yield 16 and the last one keeps its 0xEE.
        for (int x = 0; x < 2 * (z.W / 2); ++x)
          ASSERT_EQ(o.y[j * z.W + x], FixedBilinear(s.plane[0], s.pitch[0], 2, tx[x], ty[j])) << x << "," << j;
        if (z.W % 2) {
          EXPECT_EQ(o.y[j * z.W + z.W - 1], 0xEE);
        }
        // I420 takes chroma from even rows. With H = 15 there are 7 chroma rows, so row 14 would
        // be chroma row 7 and is skipped too.
        if (i420 && (j % 2 || j / 2 >= crows)) continue;
        const int cr = i420 ? j / 2 : j;
        for (int k = 0; k < cw; ++k) {
          // Halving lo gives the pixel pair, four bytes each. For lo = 5 that is pair 2 at byte 8,
          // with U at byte 9 and V at byte 11.
          const uint8_t* g = RowPtr(s, 0, ty[j].lo) + 4 * (tx[2 * k].lo >> 1);
          ASSERT_EQ(o.u[cr * cw + k], g[1]);
          ASSERT_EQ(o.v[cr * cw + k], g[3]);
        }
      }
      EXPECT_TRUE(o.guards());
    }
  // Halving: pixel (i, j) is source pixel (2 i, 2 j), chroma pair k that of source pixel 4 k.
  TestImage src(PIXFMT_YUYV, 16, 8);
  src.FillRandom(3);
  Planes o(8, 4, 4, 4);
  std::vector<uint8_t> buf(2 * (32 + 4));
  const ImageMatrix& s = *src;
  // The step is exactly 2, so the weights of lo are 256 and nothing is blended.
  ASSERT_EQ(mcvResizeYUYVToI422HBilinearY(buf.data(), buf.size(), s.plane[0], 16, 8, s.pitch[0], o.y.data(),
                                          o.u.data(), o.v.data(), 8, 4, 8, 4, 4),
            0);
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(o.y[j * 8 + i], lumitest::LumaAt(s, 2 * i, 2 * j));
    for (int k = 0; k < 4; ++k) {
      uint8_t u, v;
      lumitest::UVAt(s, 4 * k, 2 * j, &u, &v);
      EXPECT_TRUE(o.u[j * 4 + k] == u && o.v[j * 4 + k] == v);
    }
  }
  // The buffer is long enough here; a destination height of 2 is what gets refused, while 3 passed
  // above.
  EXPECT_EQ(mcvResizeYUYVToI420BilinearY(buf.data(), buf.size(), s.plane[0], 16, 8, s.pitch[0], o.y.data(), o.u.data(),
                                         o.v.data(), 8, 2, 8, 4, 4),
            -2);
  EXPECT_EQ(mcvResizeYUYVToI422HBilinearY(buf.data(), buf.size() - 1, s.plane[0], 16, 8, s.pitch[0], o.y.data(),
                                          o.u.data(), o.v.data(), 8, 4, 8, 4, 4),
            -2);
  EXPECT_EQ(mcvResizeYUYVToI422HBilinearY(buf.data(), buf.size(), s.plane[0], 16, 8, s.pitch[0], o.y.data(),
                                          o.u.data(), nullptr, 8, 4, 8, 4, 4),
            -1);
}

TEST(ResizeYuyv, IntoLpi422hTakesEachRowsPairAndChecksFormats) {
  TestImage src(PIXFMT_YUYV, 30, 20, 4), dst(PIXFMT_LPI422H, 17, 13, 1), nv(PIXFMT_NV21, 16, 12);
  src.FillRandom(9);
  dst.FillConstant(0xEE);
  // This kernel wants 10 bytes per destination column, 170 here, and 169 is refused below.
  std::vector<uint8_t> buf(10 * 17);
  ASSERT_EQ(mcvResizeYUYVToLPI422HBilinear(buf.data(), buf.size(), src.get(), dst.get()), 0);
  auto tx = Fixed(30, 17), ty = Fixed(20, 13);
  const ImageMatrix& s = *src;
  for (int j = 0; j < 13; ++j) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(RowPtr(*dst, 0, j)[x], FixedBilinear(s.plane[0], s.pitch[0], 2, tx[x], ty[j]));
    EXPECT_EQ(RowPtr(*dst, 0, j)[16], 0xEE);
    for (int k = 0; k < 8; ++k) {
      // LPI422H has a chroma row for each luma row, with U and V interleaved in that order.
      const uint8_t* g = RowPtr(s, 0, ty[j].lo) + 4 * (tx[2 * k].lo >> 1);
      ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k], g[1]);
      ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k + 1], g[3]);
    }
  }
  // An NV21 destination is turned down by its format, although the buffer is more than its 16
  // columns would need.
  EXPECT_EQ(mcvResizeYUYVToLPI422HBilinear(buf.data(), buf.size(), src.get(), nv.get()), -2);
  EXPECT_EQ(mcvResizeYUYVToLPI422HBilinear(buf.data(), buf.size() - 1, src.get(), dst.get()), -2);
  EXPECT_EQ(mcvResizeYUYVToLPI422HBilinear(buf.data(), buf.size(), src.get(), nullptr), -1);
}

TEST(ResizeYuyv, DownSamplerDropsEverySecondSampleWithoutGaps) {
  // 24 source bytes (12 pixels) per row, 5 rows: n = 3 gives 2 output rows of 6 Y, 3 U, 3 V.
  std::vector<uint8_t> src(24 * 5);
  // With 120 bytes nothing wraps, so a sample's value is its own offset in the source.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> y(12 + 4, 0xEE), u(6 + 4, 0xEE), v(6 + 4, 0xEE);
  // The count 3 covers 3 * 8 = 24 source bytes, a full row, and the fifth source row has no
  // partner and is dropped. Output rows are packed 6 * j apart even though 0 is passed after the Y
  // plane.
  ASSERT_EQ(mcvResizeYUYVtoI422HDownSampleby2(src.data(), 24, 12, 5, y.data(), 0, u.data(), 3, v.data()), 0);
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 3; ++k) {
      // For j = 1 and k = 2, b is 48 + 16 = 64: Y comes from 64 and 68, U from 65, V from 67.
      const int b = 48 * j + 8 * k;  // source row 2 j
      EXPECT_EQ(y[6 * j + 2 * k], b);
      EXPECT_EQ(y[6 * j + 2 * k + 1], b + 4);
      EXPECT_EQ(u[3 * j + k], b + 1);
      EXPECT_EQ(v[3 * j + k], b + 3);
    }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(y[12 + i] == 0xEE && u[6 + i] == 0xEE && v[6 + i] == 0xEE);
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2(src.data(), 24, 12, -1, y.data(), 0, u.data(), 3, v.data()), -2);
  // A count reading past the source row is refused.
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2(src.data(), 24, 12, 5, y.data(), 0, u.data(), 4, v.data()), -2);
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2(src.data(), 24, 12, 5, y.data(), 0, nullptr, 3, v.data()), -1);
}

TEST(ResizeYuyv, RectangleDownSamplerKeepsOneSamplePerFourPixels) {
  const int w = 640, h = 480;
  std::vector<uint8_t> src(2 * w * h);
  // A row is 1280 bytes, a multiple of 256, so i * 7 alone would make all rows identical. The
  // shifted term makes neighbouring sampled rows, 2560 bytes apart, differ.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  const int cw = 160, ch = 240;
  std::vector<uint8_t> y(cw * ch, 0xEE), u(cw * ch, 0xEE), v(cw * ch, 0xEE);
  ASSERT_EQ(mcvResizeYUYVtoI422HDownSampleby2WithRect(src.data(), 2 * w, w, h, y.data(), cw, u.data(), cw, v.data(),
                                                      cw, nullptr),
            0);
  for (int r = 0; r < ch; ++r) {
    // With a null rectangle 159 of the 160 columns are written; the last one stays as it was.
    for (int c = 0; c < 159; ++c) {
      const uint8_t* g = &src[2 * w * 2 * r + 8 * c];  // source pixel 4 c of row 2 r
      ASSERT_TRUE(y[r * cw + c] == g[0] && u[r * cw + c] == g[1] && v[r * cw + c] == g[3]) << c << "," << r;
    }
    ASSERT_TRUE(y[r * cw + 159] == 0xEE && u[r * cw + 159] == 0xEE && v[r * cw + 159] == 0xEE);
  }
  // Left 1, right 3, one row: L = 0, n = 3.
  std::vector<uint8_t> y1(cw * 2, 0xEE), u1(cw * 2, 0xEE), v1(cw * 2, 0xEE);
  // The rectangle is in output samples. Its bottom row is included, so top 0 and bottom 0 mean one
  // row, but column 3 is not written.
  const int32_t rect[4] = {1, 0, 3, 0};
  ASSERT_EQ(mcvResizeYUYVtoI422HDownSampleby2WithRect(src.data(), 2 * w, w, h, y1.data(), cw, u1.data(), cw,
                                                      v1.data(), cw, rect),
            0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(y1[c], src[8 * c]);
  EXPECT_EQ(y1[3], 0xEE);
  EXPECT_EQ(y1[cw], 0xEE);
  // Valid columns end at 159 and rows at 239, so 160 and 240 are refused. A bottom above the top
  // is an empty job with status 0.
  const int32_t outside[4] = {0, 0, 160, 0}, below[4] = {0, 240, 10, 240}, empty[4] = {0, 5, 10, 4};
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2WithRect(src.data(), 2 * w, w, h, y1.data(), cw, u1.data(), cw,
                                                      v1.data(), cw, outside),
            -2);
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2WithRect(src.data(), 2 * w, w, h, y1.data(), cw, u1.data(), cw,
                                                      v1.data(), cw, below),
            -2);
  EXPECT_EQ(mcvResizeYUYVtoI422HDownSampleby2WithRect(src.data(), 2 * w, w, h, y1.data(), cw, u1.data(), cw,
                                                      v1.data(), cw, empty),
            0);
}

}  // namespace
