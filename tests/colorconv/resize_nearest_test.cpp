/*
 * Checks nearest-sample resizing in two families: whole-image kernels, compared pixel by pixel
 * with the centre-aligned formula in resizeref, and a region kernel for 4-byte pixels, compared
 * with hand-written column and row lists. The two map positions differently, so expectations
 * cannot be shared: 4 onto 4 is an exact copy in the first and takes 0, 1, 2, 2 in the second.
 * Status -1 stands for a null pointer and -2 for a bad region or buffer size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::RowPtr;
using lumitest::TestImage;
using resizeref::Center;
using resizeref::MutRow;

namespace {

TEST(ResizeNearest, WholeImageKernelsPickTheNearestSample) {
  struct Z {
    int w, h, W, H;
  } sizes[] = {{40, 30, 13, 9}, {13, 9, 40, 30}, {2, 2, 4, 4}, {33, 17, 33, 17}, {17, 33, 8, 5}};
  for (const Z& z : sizes) {
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
    TestImage src(PIXFMT_NV21, z.w, z.h, 1), dst(PIXFMT_NV21, z.W, z.H, 3), gray(PIXFMT_GRAY, z.W, z.H, 2);
    src.FillRandom(z.w * 5 + z.H);
    // The NV21 kernel needs 12 bytes per destination column, the single-component one 10.
    std::vector<uint8_t> buf(12 * z.W);
    const ImageMatrix& s = *src;
    ASSERT_EQ(mcvResizeNV21Nearest(buf.data(), buf.size(), src.get(), dst.get()), 0);
    ASSERT_EQ(mcvResizeSingleComponentNearest(buf.data(), 10 * z.W, s.plane[0], z.w, z.h, s.pitch[0],
                                              gray.matrix().plane[0], z.W, z.H, gray.matrix().pitch[0]),
              0);
    for (int y = 0; y < z.H; ++y)
      for (int x = 0; x < z.W; ++x) {
        const uint8_t e = resizeref::CenterNearest(s.plane[0], s.pitch[0], z.w, z.h, z.W, z.H, x, y);
        ASSERT_EQ(RowPtr(*dst, 0, y)[x], e);
        ASSERT_EQ(RowPtr(*gray, 0, y)[x], e);
      }
    // Chroma pairs copied unchanged from the pair covering x0 of the left pixel.
    for (int j = 0; j < z.H / 2; ++j)
      for (int k = 0; k < z.W / 2; ++k) {
        // In 13 onto 40, pair 19 starts at pixel 38 with lo = 12, but the last whole pair of 13
        // columns sits at bytes 10 and 11, so 12 is pulled back to 10.
        const int c = std::min(Center(z.w, z.W, 2 * k).lo & ~1, (z.w - 2) & ~1);
        const int r = std::min(Center(z.h, z.H, 2 * j).lo >> 1, z.h / 2 - 1);
        ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k], RowPtr(s, 1, r)[c]);
        ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k + 1], RowPtr(s, 1, r)[c + 1]);
      }
    if (z.w == z.W && z.h == z.H) {
      EXPECT_EQ(lumitest::CompareAreas(s, 0, 0, *dst, 0, 0, z.w, z.h), 0);
    }
  }
  // Enlarging 2 x 2 to 4 x 4: columns 0, 0, 1, 1; every chroma pair from pair 0.
  TestImage src(PIXFMT_NV21, 2, 2), dst(PIXFMT_NV21, 4, 4);
  MutRow(*src, 0, 0)[0] = 10, MutRow(*src, 0, 0)[1] = 20, MutRow(*src, 0, 1)[0] = 30, MutRow(*src, 0, 1)[1] = 40;
  MutRow(*src, 1, 0)[0] = 99, MutRow(*src, 1, 0)[1] = 77;
  std::vector<uint8_t> buf(48);
  ASSERT_EQ(mcvResizeNV21Nearest(buf.data(), 48, src.get(), dst.get()), 0);
  // Column 1 has f = 0.25, weight 64, and stays on sample 0; column 2 has f = 0.75, weight 192,
  // which is not below 128 and picks sample 1.
  const uint8_t rows[4][4] = {{10, 10, 20, 20}, {10, 10, 20, 20}, {30, 30, 40, 40}, {30, 30, 40, 40}};
  for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(RowPtr(*dst, 0, y), rows[y], 4), 0) << y;
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(RowPtr(*dst, 1, j)[2 * k] == 99 && RowPtr(*dst, 1, j)[2 * k + 1] == 77);
  EXPECT_EQ(mcvResizeNV21Nearest(buf.data(), 47, src.get(), dst.get()), -2);
  EXPECT_EQ(mcvResizeSingleComponentNearest(buf.data(), 39, src.matrix().plane[0], 2, 2, 2, dst.matrix().plane[0], 4,
                                            4, 4),
            -2);
  // 40 bytes are enough, so the -1 comes from the null source alone.
  EXPECT_EQ(mcvResizeSingleComponentNearest(buf.data(), 40, nullptr, 2, 2, 2, dst.matrix().plane[0], 4, 4, 4), -1);
}

// A region of 4-byte pixels whose every byte names its column and row.
struct Rgba {
  int w, h;
  std::vector<uint8_t> bytes;
  Rgba(int w_, int h_) : w(w_), h(h_), bytes(4 * w_ * h_) {
    // Values wrap at 256, yet pixels of the 8 x 8 image stay distinct, since 16 * y + x reaches
    // 119 at most.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) bytes[4 * (y * w + x) + c] = static_cast<uint8_t>(16 * y + x + 64 * c);
  }
};

TEST(ResizeNearest, RegionTakesThePixelAtOrLeftOfEachPosition) {
  Rgba src(8, 8);
  struct Case {
    int x, y, rw, rh, W, H;
    // The lists agree with the 16.16 mapping of resizeref::Fixed. For 7 onto 3 the step is about
    // 2.33, giving 0, 2, 4; for 4 onto 4 position 3 reaches the last column and falls back to 2.
    std::vector<int> cols, rows;  // region columns and rows taken
  } cases[] = {{0, 0, 4, 4, 4, 4, {0, 1, 2, 2}, {0, 1, 2, 2}},
               {2, 3, 4, 4, 2, 2, {0, 2}, {0, 2}},
               {1, 0, 7, 8, 3, 5, {0, 2, 4}, {0, 1, 3, 4, 6}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> dst(4 * c.W * c.H + 8, 0xEE), buf(2 * c.W);
    ASSERT_EQ(mcvResizeRGBA8888NearestFromRegion(buf.data(), buf.size(), src.bytes.data(), 8, 8, 32, dst.data(), c.W,
                                                 c.H, 4 * c.W, c.x, c.y, c.rw, c.rh),
              0);
    for (int j = 0; j < c.H; ++j)
      for (int i = 0; i < c.W; ++i)
        EXPECT_EQ(std::memcmp(&dst[4 * (j * c.W + i)], &src.bytes[4 * ((c.y + c.rows[j]) * 8 + c.x + c.cols[i])], 4), 0)
            << i << "," << j;
    for (int k = 0; k < 8; ++k) EXPECT_EQ(dst[4 * c.W * c.H + k], 0xEE);
  }
  std::vector<uint8_t> dst(4 * 16), buf(8);
  // The buffer limit is 2 bytes per destination column, here 8. A region at x = 4 ends exactly at
  // the edge 8, one at x = 5 ends at 9.
  struct Bad {
    const char* what;
    uint32_t size;
    int x, y, rw, rh;
    McvStatus code;
  } bad[] = {{"to the right edge", 8, 4, 0, 4, 4, 0}, {"one past the edge", 8, 5, 0, 4, 4, -2},
             {"one past the bottom", 8, 0, 5, 4, 4, -2}, {"buffer short", 7, 0, 0, 4, 4, -2},
             {"negative x", 8, -1, 0, 4, 4, -2},         {"region 1 wide", 8, 0, 0, 1, 4, -2}};
  for (const Bad& b : bad)
    EXPECT_EQ(mcvResizeRGBA8888NearestFromRegion(buf.data(), b.size, src.bytes.data(), 8, 8, 32, dst.data(), 4, 4, 16,
                                                 b.x, b.y, b.rw, b.rh),
              b.code)
        << b.what;
}

}  // namespace
