/*
 * Checks the two luma projections: Vert writes one total per row and Hori one per column, as
 * 32-bit sums over a rectangle or, with a null rectangle, the whole image. Expected totals come
 * from LumaAt or from simple patterns. Vert starts at the exact left edge, but Hori first rounds
 * it down, so for an unaligned rectangle the two cover different columns. Status 2 marks refused
 * arguments, and 3 a format without byte luma.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lumi_imagematrix.h"
#include "test_image.h"

using lumitest::LumaAt;
using lumitest::TestImage;

namespace {

const uint32_t kLumaFormats[] = {0x701, 0x601, 0x605, 0x603, 0x604, 0x801, 0x802, 0x803, 0x501,
                                 0x502, 0x503, 0x504, 0x505, 0x507, 0x508, 0x509};

// Selects how far Hori rounds the left edge down.
bool Packed(uint32_t f) { return f >= 0x501 && f <= 0x509; }

TEST(ImageMatrixProfiles, ConstantImageGivesRowAndColumnTotals) {
  TestImage img(0x701, 16, 8);
  img.FillConstant(255);
  std::vector<uint32_t> v(8, 7), h(16, 7);
  ASSERT_EQ(NLS_MPL_ProjectSingle_Vert(img.get(), nullptr, v.data()), 0);
  ASSERT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), nullptr, h.data()), 0);
  for (uint32_t e : v) EXPECT_EQ(e, 4080u);
  for (uint32_t e : h) EXPECT_EQ(e, 2040u);
}

// Direct sums over the independent accessor, for every family, padded pitches and
// rectangles at every alignment of the left edge.
TEST(ImageMatrixProfiles, SumsMatchDirectSumsForEveryFamily) {
  const ImageRect rects[] = {{0, 0, 40, 30}, {1, 3, 9, 11}, {6, 2, 37, 29}, {5, 1, 40, 30}, {2, 0, 13, 30}};
  for (uint32_t f : kLumaFormats) {
    TestImage img(f, 40, 30, 5);
    img.FillRandom(f);
    for (const ImageRect& r : rects) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " left " << r.left);
      const int w = r.right - r.left, h = r.bottom - r.top;
      std::vector<uint32_t> v(h + 1, 0xEEEEEEEE), c(w + 1, 0xEEEEEEEE);
      ASSERT_EQ(NLS_MPL_ProjectSingle_Vert(img.get(), &r, v.data()), 0);
      ASSERT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), &r, c.data()), 0);
      for (int y = 0; y < h; ++y) {
        uint32_t s = 0;
        for (int x = r.left; x < r.right; ++x) s += LumaAt(*img, x, r.top + y);
        ASSERT_EQ(v[y], s) << "row " << y;
      }
      EXPECT_EQ(v[h], 0xEEEEEEEEu);
      // Packed formats round down to a multiple of 2, the others to 4, while the width stays w.
      // Left 6 with width 31 thus covers columns 4 to 34 in a planar format and 6 to 36 in a
      // packed one.
      const int l0 = Packed(f) ? (r.left & ~1) : (r.left & ~3);
      for (int x = 0; x < w; ++x) {
        uint32_t s = 0;
        for (int y = r.top; y < r.bottom; ++y) s += LumaAt(*img, l0 + x, y);
        ASSERT_EQ(c[x], s) << "column " << x;
      }
      EXPECT_EQ(c[w], 0xEEEEEEEEu);
    }
  }
}

TEST(ImageMatrixProfiles, HorizontalProfileStartsAtTheAlignedColumn) {
  TestImage img(0x701, 24, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 24; ++x) img.get()->plane[0][y * 24 + x] = static_cast<uint8_t>(x);
  const ImageRect r{6, 0, 14, 8};
  std::vector<uint32_t> c(8);
  ASSERT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), &r, c.data()), 0);
  // The first entry is 8 * 4 = 32; starting at column 6 would give 48.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(c[x], 8u * (4 + x));  // columns 4 to 11
}

TEST(ImageMatrixProfiles, WidePackedRowsOfBrightLumaSumExactly) {
  for (uint32_t f : {0x501u, 0x503u, 0x509u}) {
    const int w = 900;
    TestImage img(f, w, 8);
    img.FillConstant(200);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < w; ++x) {
        // luma 100 at the family's luma bytes
        uint8_t* row = img.get()->plane[0] + y * img.get()->pitch[0];
        // Pixel 3 has its luma at byte 6 in 0x501, 7 in 0x503 and 5 in 0x509.
        int b = f == 0x509 ? (x / 2) * 4 + x % 2 : 2 * x + (f == 0x503 ? 1 : 0);
        row[b] = 100;
      }
    std::vector<uint32_t> v(8);
    ASSERT_EQ(NLS_MPL_ProjectSingle_Vert(img.get(), nullptr, v.data()), 0);
    // 100 * 900 = 90000 exceeds 65535, so a row total held in 16 bits would wrap to 24464.
    for (uint32_t e : v) EXPECT_EQ(e, 100u * w) << std::hex << f;
  }
}

TEST(ImageMatrixProfiles, AreaAndArgumentChecks) {
  TestImage img(0x701, 16, 16);
  std::vector<uint32_t> p(32, 9);
  struct Case {
    ImageRect r;
    int expected;
  };
  // Areas need at least 8 pixels each way and must lie inside the 16x16 image; touching its far
  // edges is allowed.
  const Case cases[] = {{{0, 0, 7, 8}, 2},   {{0, 0, 8, 7}, 2},    {{0, 0, 8, 8}, 0},   {{-1, 0, 8, 8}, 2},
                        {{0, -2, 8, 8}, 2},  {{9, 0, 17, 8}, 2},   {{0, 9, 8, 17}, 2},  {{8, 8, 16, 16}, 0},
                        {{4, 4, 2, 12}, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(NLS_MPL_ProjectSingle_Vert(img.get(), &c.r, p.data()), c.expected);
    EXPECT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), &c.r, p.data()), c.expected);
  }
  EXPECT_EQ(NLS_MPL_ProjectSingle_Vert(nullptr, nullptr, p.data()), 2);
  EXPECT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), nullptr, nullptr), 2);
  TestImage small(0x701, 7, 16);
  // The minimum size also applies when a null rectangle selects the whole image.
  EXPECT_EQ(NLS_MPL_ProjectSingle_Vert(small.get(), nullptr, p.data()), 2);
}

TEST(ImageMatrixProfiles, FormatsWithoutByteLumaReturn3WithTheProfileZeroed) {
  for (uint32_t f : {0xC01u, 0x201u, 0x101u}) {
    TestImage img(f, 16, 16);
    std::vector<uint32_t> p(16, 9);
    EXPECT_EQ(NLS_MPL_ProjectSingle_Vert(img.get(), nullptr, p.data()), 3);
    for (uint32_t e : p) EXPECT_EQ(e, 0u);
    // Refilled because the first call zeroed it; otherwise the second check would pass even if
    // Hori wrote nothing.
    p.assign(16, 9);
    EXPECT_EQ(NLS_MPL_ProjectSingle_Hori(img.get(), nullptr, p.data()), 3);
    for (uint32_t e : p) EXPECT_EQ(e, 0u);
  }
}

}  // namespace
