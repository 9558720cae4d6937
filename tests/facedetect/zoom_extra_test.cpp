// Nearest-neighbour resizes and area resizes of the zoom unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "face_images.h"
#include "lumi_face.h"

namespace {

using facetest::HeaderImage;

// The same seed gives the same bytes, so a failing pixel can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(FaceZoomExtra, NearestNeighbourPicksTheNearestSample) {
  const int32_t sw = 100, sh = 80;
  const std::vector<uint8_t> src = random_bytes(sw * sh, 1);
  const double scales[] = {1.0, 1.5, 2.0, 0.75};
  for (double sc : scales) {
    // The step is the scale in units of 1/1024: 1.5 becomes 1536 and 0.75 becomes 768. All four
    // scales are exact in this form.
    const int32_t step = static_cast<int32_t>(sc * 1024);
    const int32_t w = 37, h = 29;
    // The row step of 40 leaves room for columns 37 to 39, which the resize fills as well.
    HeaderImage dst(w, h, FPNF_DEPTH_8U, 40, 0xAB);
    NNResize_fixZoomLevel(dst->data, dst->step, w, h, src.data(), sw, step);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < 40; ++x) {  // up to the width raised to a multiple of four
        // Adding one half before truncating picks the nearest sample: x = 3 at scale 1.5 gives 4.5
        // + 0.5 = 5. The farthest column read is 39 * 2 = 78, still inside the 100-pixel source.
        const int32_t sx = static_cast<int32_t>(x * sc + 0.5), sy = static_cast<int32_t>(y * sc + 0.5);
        ASSERT_EQ(dst.row(y)[x], src[sy * sw + sx]) << sc << " at " << x << "," << y;
      }
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

TEST(FaceZoomExtra, PackedToPlanarKeepsWholeGroupsOfFour) {
  const int32_t sw = 16, sh = 6, pitch = 2 * sw;
  const std::vector<uint8_t> src = random_bytes(pitch * sh, 2);
  // The fill value marks bytes the conversion must leave alone, such as the columns after the last
  // whole group.
  std::vector<uint8_t> Y(16 * 6, 0xEE), U(8 * 3 + 8, 0xEE), V(8 * 3 + 8, 0xEE);
  ZoomFDYUV_YUV422(Y.data(), U.data(), V.data(), pitch, 1024, 16, src.data(), 14, 6);  // 14 -> 12 columns
  // Luma is every second source byte, so pixel x sits at byte 2 * x of its row.
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(Y[y * 16 + x], x < 12 ? src[y * pitch + 2 * x] : 0xEE);
  for (int32_t r = 0; r < 3; ++r)  // chroma from rows 1, 3 and 5
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t x = k < 6 ? 2 * k : -1;  // the pixel whose group supplies the sample
      // Two pixels share a group of four bytes holding luma, U, luma, V. For k = 3 the pixel is 6
      // and its group starts at byte 12, so U is byte 13 and V is byte 15.
      ASSERT_EQ(U[r * 8 + k], x < 0 ? 0xEE : src[(2 * r + 1) * pitch + (x >> 1 << 2) + 1]) << r << "," << k;
      ASSERT_EQ(V[r * 8 + k], x < 0 ? 0xEE : src[(2 * r + 1) * pitch + (x >> 1 << 2) + 3]);
    }
  std::vector<uint8_t> Y2(16, 0xEE);
  // Three columns contain no whole group of four, so no luma byte may be written.
  ZoomFDYUV_YUV422(Y2.data(), U.data(), V.data(), pitch, 1024, 16, src.data(), 3, 1);
  for (uint8_t b : Y2) EXPECT_EQ(b, 0xEE);
}

// A random image together with its integral table. The table is one larger in each direction
// because its first row and column stand for empty sums.
struct AreaSource {
  int32_t w, h;
  HeaderImage img;
  HeaderImage sum;
  AreaSource(int32_t w_, int32_t h_, uint32_t seed)
      : w(w_), h(h_), img(w_, h_, FPNF_DEPTH_8U), sum(w_ + 1, h_ + 1, (uint32_t)FPNF_DEPTH_32S) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) img.row(y)[x] = static_cast<uint8_t>(rng());
    fpnf_nfIntegral_smallrect(img.get(), sum.get(), nullptr);
  }
  // Truncated average of the 2 by 2 box whose top left pixel is (x, y), taken from the pixels and
  // not from the sums, so it checks the resize independently. The box must lie inside the image.
  int32_t mean2(int32_t x, int32_t y) {
    return (img.row(y)[x] + img.row(y)[x + 1] + img.row(y + 1)[x] + img.row(y + 1)[x + 1]) / 4;
  }
};

TEST(FaceZoomExtra, AreaResizeAveragesBoxes) {
  AreaSource s(64, 48, 3);
  std::vector<int32_t> table(2 * 65);
  HeaderImage half(32, 24, FPNF_DEPTH_8U);
  // Both ratios are exactly 2, so each output pixel covers one whole box and the comparison can be
  // exact.
  nfResize_area(table.data(), s.img.get(), half.get(), s.sum.get(), 64, 48, 32, 24);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(half.row(y)[x], s.mean2(2 * x, 2 * y)) << x << "," << y;
  // A non-integer ratio on a constant image keeps the constant (within the truncations).
  HeaderImage flat(48, 36, FPNF_DEPTH_8U), flat_sum(49, 37, (uint32_t)FPNF_DEPTH_32S), out(32, 24, FPNF_DEPTH_8U);
  // Filled row by row, because only the 48 pixels of a row are known to lie together. The ratio to
  // the output is 48 / 32 = 1.5.
  for (int32_t y = 0; y < 36; ++y) std::memset(flat.row(y), 77, 48);
  fpnf_nfIntegral_smallrect(flat.get(), flat_sum.get(), nullptr);
  nfResize_area(table.data(), flat.get(), out.get(), flat_sum.get(), 48, 36, 32, 24);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x) ASSERT_NEAR(out.row(y)[x], 77, 1) << x << "," << y;
  // Ratio 1 copies.
  HeaderImage same(64, 48, FPNF_DEPTH_8U);
  nfResize_area(table.data(), s.img.get(), same.get(), s.sum.get(), 64, 48, 64, 48);
  for (int32_t y = 0; y < 48; ++y) ASSERT_EQ(std::memcmp(same.row(y), s.img.row(y), 64), 0);
  EXPECT_TRUE(half.GuardsIntact() && out.GuardsIntact() && same.GuardsIntact());
}

TEST(FaceZoomExtra, AreaResizeOfACentredRectangle) {
  AreaSource s(80, 60, 4);
  std::vector<int32_t> table(2 * 21);
  HeaderImage dst(20, 20, FPNF_DEPTH_8U);
  const int32_t cx = 40, cy = 30;
  // At scale 2 the 20 output pixels cover 40 source pixels around the centre. The rectangle starts
  // at (40 - 20, 30 - 20) = (20, 10) and lies wholly inside the image.
  nfResize_area_rect(table.data(), s.img.get(), dst.get(), s.sum.get(), 80, 60, 20, 20, 2.0f, cx, cy);
  for (int32_t j = 0; j < 20; ++j)
    for (int32_t i = 0; i < 20; ++i) ASSERT_EQ(dst.row(j)[i], s.mean2(cx - 20 + 2 * i, cy - 20 + 2 * j)) << i << "," << j;
  HeaderImage copy(20, 20, FPNF_DEPTH_8U, -1, 0x5C);
  // Centre column 5 with a half width of 10 puts the left edge at -5, so output columns 0 to 4
  // have no source pixel.
  nfResize_area_rect(table.data(), s.img.get(), copy.get(), s.sum.get(), 80, 60, 20, 20, 1.0f, 5, 30);
  for (int32_t j = 0; j < 20; ++j)
    for (int32_t i = 0; i < 20; ++i) {
      const int32_t sx = 5 - 10 + i;
      // Source column 0 falls on output column 5. Columns 4 to 7, the group of four that contains
      // the image edge, are not checked; from column 8 on, the pixels must be exact copies.
      if (sx >= 0 && i >= 8) {
        ASSERT_EQ(copy.row(j)[i], s.img.row(30 - 10 + j)[sx]) << i << "," << j;
      } else if (i < 4) {
        ASSERT_EQ(copy.row(j)[i], 0x5C);  // clipped columns stay as they were
      }
    }
  EXPECT_TRUE(dst.GuardsIntact() && copy.GuardsIntact());
}

}  // namespace
