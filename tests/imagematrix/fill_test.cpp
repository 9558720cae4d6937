/*
 * Checks the colour fill of a whole image or a rectangle across YUV and gray layouts. The main
 * sweep fills one of two images made from the same seed and reads both through LumaAt and UVAt, so
 * pixels outside the rectangle are compared with their old values. The other tests look at raw
 * bytes for the order within each layout, at the extent of the writes, at odd edges and at return
 * codes. Colours are given as luma, U, V, whatever order the layout stores.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ChromaBlock;
using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::TestImage;
using lumitest::UVAt;

namespace {

// Formats of the main sweep. 0x803 is not among them; ByteOrderOfEachFamily checks its pair order.
const uint32_t kFillable[] = {0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508, 0x509, 0x601, 0x602,
                              0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x701, 0x801, 0x802};

TEST(ImageMatrixFill, RectangleGetsTheColourAndNothingElseChanges) {
  HeapLeakCheck leaks;
  const uint8_t colour[3] = {16, 90, 200};  // luma, U, V
  // Right and bottom are exclusive. After the full image come even edges, a rectangle touching the
  // right and bottom borders, odd right and bottom edges, and a single column.
  const ImageRect rects[] = {{0, 0, 24, 14}, {2, 2, 12, 8}, {4, 6, 24, 14}, {0, 4, 9, 9}, {6, 0, 7, 14}};
  for (uint32_t f : kFillable) {
    for (int pad : {0, 5}) {
      for (const ImageRect& r : rects) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " pad " << pad << " rect "
                                        << r.left << "," << r.top << "," << r.right << "," << r.bottom);
        TestImage img(f, 24, 14, pad);
        img.FillRandom(f + pad);
        // Must match img in format, size, padding and seed, because it stands for the bytes img
        // held before the fill.
        TestImage ref(f, 24, 14, pad);
        ref.FillRandom(f + pad);
        // The full rectangle is passed as null, so the whole-image default is swept too.
        const ImageRect* rp = (r.left == 0 && r.top == 0 && r.right == 24 && r.bottom == 14) ? nullptr : &r;
        ASSERT_EQ(NLS_MPL_InitializeColor(img.get(), rp, colour, nullptr), 0);
        int bx, by;
        ChromaBlock(f, &bx, &by);
        for (int y = 0; y < 14; ++y) {
          for (int x = 0; x < 24; ++x) {
            const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            // 0x509 keeps both luma bytes of a pair at the front of its group: a cut last group
            // paints its outside neighbour's luma too.
            const bool shares_group = f == 0x509 && y >= r.top && y < r.bottom && (x ^ 1) >= r.left &&
                                      (x ^ 1) < r.right;
            // With {6, 0, 7, 14}, pixel 7 is outside but shares a group with pixel 6, so its luma
            // goes unchecked for 0x509. Other formats must keep it.
            if (in) {
              ASSERT_EQ(LumaAt(*img, x, y), 16) << x << "," << y;
            } else if (!shares_group) {
              ASSERT_EQ(LumaAt(*img, x, y), LumaAt(*ref, x, y)) << x << "," << y;
            }
            if (f == 0x701) continue;
            // Chroma of a block that reaches into the rectangle belongs to it.
            const int x0 = x / bx * bx, y0 = y / by * by;
            // A block fully inside must have the new colour and an untouched one the old; a block
            // cut by an edge is not checked. With 2 x 2 blocks and right edge 9, columns 8 and 9
            // form such a cut block, as 8 + 2 > 9.
            const bool touches = x0 + bx > r.left && x0 < r.right && y0 + by > r.top && y0 < r.bottom;
            const bool inside = x0 >= r.left && x0 + bx <= r.right && y0 >= r.top && y0 + by <= r.bottom;
            uint8_t u, v, ru, rv;
            UVAt(*img, x, y, &u, &v);
            UVAt(*ref, x, y, &ru, &rv);
            if (inside) {
              ASSERT_EQ(u, 90) << x << "," << y;
              ASSERT_EQ(v, 200) << x << "," << y;
            } else if (!touches) {
              ASSERT_EQ(u, ru) << x << "," << y;
              ASSERT_EQ(v, rv) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(ImageMatrixFill, ByteOrderOfEachFamily) {
  struct Case {
    uint32_t f;
    int32_t w;
    uint8_t c[3];
    std::vector<uint8_t> row;  // plane 0 row, or for planar/semi-planar: plane 1 then plane 2 first bytes
  };
  // Luma is 50, U 60 and V 70, so a row spells out its order: 60 50 70 50 for 0x503 is U, luma, V,
  // luma.
  const Case cases[] = {
      {0x503, 4, {50, 60, 70}, {60, 50, 70, 50, 60, 50, 70, 50}},
      {0x509, 2, {50, 60, 70}, {50, 50, 60, 70}},
      {0x502, 2, {50, 60, 70}, {50, 70, 50, 60}},
      {0x508, 2, {50, 60, 70}, {70, 50, 60, 50}},
  };
  for (const Case& c : cases) {
    TestImage img(c.f, c.w, 2);
    ASSERT_EQ(NLS_MPL_InitializeColor(img.get(), nullptr, c.c, nullptr), 0);
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(std::vector<uint8_t>(lumitest::RowPtr(*img, 0, y), lumitest::RowPtr(*img, 0, y) + 2 * c.w), c.row)
          << std::hex << c.f;
  }
  // U and V differ, so the first byte of a pair tells the layouts apart: V for 0x802, U for 0x801.
  const uint8_t nv[3] = {16, 128, 200};
  TestImage nv21(0x802, 4, 2), nv12(0x801, 4, 2);
  NLS_MPL_InitializeColor(nv21.get(), nullptr, nv, nullptr);
  NLS_MPL_InitializeColor(nv12.get(), nullptr, nv, nullptr);
  EXPECT_EQ(nv21.get()->plane[1][0], 200);
  EXPECT_EQ(nv21.get()->plane[1][1], 128);
  EXPECT_EQ(nv12.get()->plane[1][0], 128);
  EXPECT_EQ(nv12.get()->plane[1][1], 200);

  const uint8_t c3[3] = {0, 10, 20};
  for (uint32_t f : {0x605u, 0x608u, 0x601u}) {
    TestImage img(f, 4, 4);
    NLS_MPL_InitializeColor(img.get(), nullptr, c3, nullptr);
    const bool v_first = f != 0x601;
    EXPECT_EQ(img.get()->plane[1][0], v_first ? 20 : 10) << std::hex << f;
    EXPECT_EQ(img.get()->plane[2][0], v_first ? 10 : 20) << std::hex << f;
  }
  // LPI422H pairs are painted V first, like NV21.
  TestImage lp(0x803, 4, 2);
  NLS_MPL_InitializeColor(lp.get(), nullptr, nv, nullptr);
  EXPECT_EQ(lp.get()->plane[1][0], 200);
  EXPECT_EQ(lp.get()->plane[1][1], 128);
}

TEST(ImageMatrixFill, ChecksAndEmptyRectangles) {
  const uint8_t c[3] = {1, 2, 3};
  TestImage img(0x802, 16, 8);
  img.FillConstant(7);
  // wide and neg leave the image by one column and are refused. empty has left equal to right,
  // which is valid and paints nothing; inverted has right below left and is an error.
  const ImageRect wide{0, 0, 17, 8}, empty{4, 2, 4, 6}, inverted{6, 2, 4, 6}, neg{-1, 0, 4, 4};
  EXPECT_EQ(NLS_MPL_InitializeColor(img.get(), &wide, c, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializeColor(img.get(), &neg, c, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializeColor(img.get(), &empty, c, nullptr), 0);
  EXPECT_EQ(NLS_MPL_InitializeColor(img.get(), &inverted, c, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializeColor(nullptr, nullptr, c, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializeColor(img.get(), nullptr, nullptr, nullptr), 2);
  // Runs after all the calls, so one pass covers them. The fill luma is 1, so a 7 means untouched.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(LumaAt(*img, x, y), 7);
  for (uint32_t f : {0x201u, 0x204u, 0x101u, 0x105u, 0xC01u}) {
    TestImage other(f, 16, 16);
    other.FillConstant(7);
    EXPECT_EQ(NLS_MPL_InitializeColor(other.get(), nullptr, c, nullptr), 3) << std::hex << f;
    EXPECT_EQ(other.get()->plane[0][0], 7);
  }
}

TEST(ImageMatrixFill, WholeRunPathWritesExactlyThePlanes) {
  // Tight I420 in one block: the run covers luma plus two chroma planes and stops there.
  TestImage img(0x601, 16, 6, 0, true);
  img.FillConstant(0);
  const uint8_t c[3] = {9, 8, 7};
  ASSERT_EQ(NLS_MPL_InitializeColor(img.get(), nullptr, c, nullptr), 0);
  const uint8_t* p = img.get()->plane[0];
  // Luma takes 16 * 6 = 96 bytes and each chroma plane 8 * 3 = 24. Indexing them all from plane 0
  // works only because the planes lie back to back.
  for (int i = 0; i < 96; ++i) ASSERT_EQ(p[i], 9);
  for (int i = 96; i < 96 + 24; ++i) ASSERT_EQ(p[i], 8);
  for (int i = 120; i < 144; ++i) ASSERT_EQ(p[i], 7);
  EXPECT_TRUE(img.GuardsIntact());
}

TEST(ImageMatrixFill, OddHeightsStayInsideTheChromaPlane) {
  const uint8_t c[3] = {1, 2, 3};
  // An odd-height rectangle from an even row inside a taller image: its last row has a
  // chroma row of its own.
  TestImage tall(0x802, 8, 8, 3);
  tall.FillConstant(0);
  // Paints rows 2, 3 and 4. Row 4 reaches chroma row 2, so chroma rows 1 and 2 change, although
  // halving the height of 3 would give one row. The 3 expected below is V, the first byte of a
  // 0x802 pair.
  const ImageRect r{0, 2, 8, 5};
  ASSERT_EQ(NLS_MPL_InitializeColor(tall.get(), &r, c, nullptr), 0);
  for (int row = 0; row < 4; ++row) {
    const uint8_t expect = (row == 1 || row == 2) ? 3 : 0;
    EXPECT_EQ(lumitest::RowPtr(*tall, 1, row)[0], expect) << "chroma row " << row;
  }
  for (int y = 0; y < 8; ++y) EXPECT_EQ(LumaAt(*tall, 0, y), (y >= 2 && y < 5) ? 1 : 0) << y;
  // A whole odd-height image has height >> 1 chroma rows: the guards would catch more.
  for (uint32_t f : {0x801u, 0x802u, 0x601u, 0x605u, 0x602u, 0x606u}) {
    for (int pad : {0, 3}) {
      // With height 5, 0x801 has two chroma rows. Rounding up to three for luma row 4 would write
      // behind the plane.
      TestImage odd(f, 7, 5, pad);
      ASSERT_EQ(NLS_MPL_InitializeColor(odd.get(), nullptr, c, nullptr), 0);
      EXPECT_TRUE(odd.GuardsIntact()) << std::hex << f;
    }
  }
}

TEST(ImageMatrixFill, PackedOddLeftStartsAtItsGroup) {
  TestImage img(0x501, 8, 1);
  img.FillConstant(0);
  const uint8_t c[3] = {50, 60, 70};
  // Four pixels make two groups. The start moves from 3 down to 2 and the number of groups stays,
  // so pixel 6 keeps its 0.
  const ImageRect r{3, 0, 7, 1};
  ASSERT_EQ(NLS_MPL_InitializeColor(img.get(), &r, c, nullptr), 0);
  // Pixels 2 to 5 are painted: the group of pixel 3, then one more group.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(LumaAt(*img, x, 0), (x >= 2 && x <= 5) ? 50 : 0) << x;
}

TEST(ImageMatrixFill, PatternAllocationFailureReturns4) {
  const uint8_t c[3] = {1, 2, 3};
  for (uint32_t f : {0x802u, 0x803u, 0x501u, 0x509u}) {
    TestImage img(f, 16, 4);
    // The same handle goes to the helper and to the call, so that failures set on it reach the
    // fill's own allocations.
    lumitest::ManagedBlock mem(4096);
    ExpectEveryAllocationFailureClean(
        mem, [&] { return NLS_MPL_InitializeColor(img.get(), nullptr, c, mem); }, [] {});
  }
}

}  // namespace
