/*
 * Tests the two luma reductions into gray images: a box mean by a whole factor, and a halving of
 * packed 4:2:2 with 1-2-1 weights. Both are compared with slow per-pixel references, BoxMean and
 * Gauss, that read the source through LumaAt. The box reduction takes its factor from the source
 * width divided by the destination width, allocates the destination plane if it is null, and has
 * its own rules for tiled sources. The halving works at a fixed factor and needs a plane supplied
 * by the caller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::SetLumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Floor of the mean of the f x f luma box at (l + f x, t + f y).
uint8_t BoxMean(const ImageMatrix& m, int l, int t, int f, int x, int y) {
  // Summed in 64 bits and divided once at the end, so the reference rounds down a single time.
  // With f = 3 a sum of 100 gives 11.
  uint64_t s = 0;
  for (int j = 0; j < f; ++j)
    for (int i = 0; i < f; ++i) s += LumaAt(m, l + f * x + i, t + f * y + j);
  return static_cast<uint8_t>(s / (static_cast<uint64_t>(f) * f));
}

// A gray destination record with a block of its own (pitch >= width).
struct Gray {
  TestImage img;
  // The constant 0xAB marks bytes that were never written, which lets tests check the padding
  // behind each row.
  Gray(int w, int h, int pad = 0) : img(0x701, w, h, pad) { img.FillConstant(0xAB); }
  ImageMatrix* get() { return img.get(); }
};

TEST(ImageMatrixReduce, BoxMeansMatchAFloorMeanForEveryFamilyAndFactor) {
  const uint32_t formats[] = {0x701, 0x601, 0x604, 0x802, 0x803, 0x501, 0x502, 0x503, 0x504, 0x505, 0x508, 0x509};
  struct Case {
    int f, sw, sh;
    ImageRect r;
  };
  // Several areas are not whole multiples of the factor: 100 columns at factor 3 give 33 outputs
  // and leave one column over, and 33 rows at factor 8 give 4 and leave one row over.
  const Case cases[] = {{1, 37, 9, {3, 2, 33, 9}},      {2, 70, 21, {4, 1, 68, 21}},  {3, 100, 40, {0, 0, 100, 40}},
                        {4, 70, 33, {2, 1, 70, 33}},    {8, 90, 35, {6, 2, 86, 35}},  {5, 64, 20, {2, 3, 62, 18}},
                        {16, 70, 40, {2, 4, 66, 36}},   {128, 400, 260, {2, 2, 388, 260}}};
  for (uint32_t fmt : formats) {
    for (Case c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << fmt << std::dec << " factor " << c.f);
      // c is a copy, so the shift stays with this format. Moving both edges turns columns 3 to 33
      // into 2 to 32 and keeps the width, and with it the factor.
      if (fmt == 0x509 && (c.r.left & 1)) --c.r.left, --c.r.right;  // areas start on a group
      TestImage src(fmt, c.sw, c.sh, 3);
      src.FillRandom(fmt * 7 + c.f);
      const int dw = (c.r.right - c.r.left) / c.f, dh = (c.r.bottom - c.r.top) / c.f;
      // The factor is not an argument, so the case must really yield it: 386 columns give dw = 3,
      // and 386 / 3 is 128 again.
      ASSERT_EQ((c.r.right - c.r.left) / dw, c.f);
      Gray dst(dw, dh, 5);
      ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), &c.r, dst.get(), nullptr), 0);
      for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
          ASSERT_EQ(RowPtr(*dst.img, 0, y)[x], BoxMean(*src, c.r.left, c.r.top, c.f, x, y)) << x << "," << y;
      // The padding of each output row is left alone.
      for (int y = 0; y < dh; ++y) ASSERT_EQ(RowPtr(*dst.img, 0, y)[dw], 0xAB);
    }
  }
}

// The gray result serves as the reference, so what is tested is that layout and chroma have no
// influence on the output.
TEST(ImageMatrixReduce, SameLumaInDifferentLayoutsGivesTheSameCopy) {
  const int w = 64, h = 24;
  TestImage gray(0x701, w, h);
  gray.FillRandom(21);
  for (int f : {1, 2, 3, 4, 8}) {
    Gray want(w / f, h / f);
    ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(gray.get(), nullptr, want.get(), nullptr), 0);
    for (uint32_t fmt : {0x501u, 0x503u, 0x802u, 0x509u, 0x506u}) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << fmt << std::dec << " factor " << f);
      TestImage src(fmt, w, h, 2);
      src.FillRandom(fmt);  // chroma random, luma below
      // Overwrites only the luma samples; the random chroma between or behind them stays and must
      // not leak into the means.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) SetLumaAt(*src, x, y, LumaAt(*gray, x, y));
      Gray got(w / f, h / f);
      ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, got.get(), nullptr), 0);
      for (int y = 0; y < h / f; ++y) ASSERT_EQ(std::memcmp(RowPtr(*got.img, 0, y), RowPtr(*want.img, 0, y), w / f), 0);
    }
  }
}

// The largest sum is 128 * 128 * 255 = 4177920. An accumulator too narrow for it would give less
// than 255.
TEST(ImageMatrixReduce, SaturatedBoxesStay255AtEveryFactor) {
  TestImage src(0x802, 512, 256);
  src.FillConstant(255);
  for (int f : {1, 2, 4, 8, 16, 32, 64, 128}) {
    Gray dst(512 / f, 256 / f);
    ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, dst.get(), nullptr), 0);
    for (int y = 0; y < 256 / f; ++y)
      for (int x = 0; x < 512 / f; ++x) ASSERT_EQ(RowPtr(*dst.img, 0, y)[x], 255) << f;
  }
}

// 100 / 30 gives factor 3, so the 30 outputs use columns 0 to 89. Columns 90 to 99 are then
// changed and the result must stay the same.
TEST(ImageMatrixReduce, FactorThreeLeavesTheLastColumnsUnread) {
  TestImage src(0x701, 100, 30);
  src.FillRandom(4);
  Gray a(30, 10), b(30, 10);
  ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, a.get(), nullptr), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 90; x < 100; ++x) SetLumaAt(*src, x, y, static_cast<uint8_t>(x + y));
  ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, b.get(), nullptr), 0);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(std::memcmp(RowPtr(*a.img, 0, y), RowPtr(*b.img, 0, y), 30), 0);
}

TEST(ImageMatrixReduce, RefusalsWriteNothing) {
  TestImage src(0x701, 64, 32);
  src.FillRandom(2);
  struct Case {
    const char* what;
    uint32_t sf, df;
    int dw, dh;
    ImageRect r;
    bool use_rect;
    int expected;
  };
  // For the boxes below the bottom, the width gives factor 2, and 10 rows of boxes starting at row
  // 16 would end at row 36 of 32. The empty rectangles belong to cases that pass null instead.
  const Case cases[] = {
      {"destination wider", 0x701, 0x701, 65, 8, {}, false, 2},
      {"destination width 0", 0x701, 0x701, 0, 8, {}, false, 2},
      {"destination height 0", 0x701, 0x701, 8, 0, {}, false, 2},
      {"negative rectangle", 0x701, 0x701, 8, 8, {10, 0, 2, 16}, true, 2},
      {"rectangle beyond the right edge", 0x701, 0x701, 16, 8, {40, 0, 72, 16}, true, 2},
      {"boxes below the bottom", 0x701, 0x701, 16, 10, {0, 16, 32, 32}, true, 2},
      {"negative left", 0x701, 0x701, 16, 8, {-2, 0, 30, 16}, true, 2},
      {"odd left of 0x509", 0x509, 0x701, 8, 8, {1, 0, 17, 16}, true, 2},
      {"colour destination", 0x701, 0x802, 32, 16, {}, false, 3},
      {"RGB source", 0x201, 0x701, 32, 16, {}, false, 3},
      {"32-bit source", 0x305, 0x701, 32, 16, {}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeapLeakCheck leaks;
    TestImage s(c.sf, 64, 32);
    ImageMatrix d{};
    d.format = c.df;
    d.width = c.dw;
    d.height = c.dh;
    // Keeps the pitch positive for the case of width 0, so that the width is what gets refused.
    d.pitch[0] = c.dw > 0 ? c.dw : 1;
    EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(s.get(), c.use_rect ? &c.r : nullptr, &d, nullptr), c.expected);
    // The destination starts without a plane, so a null here shows that no block was attached
    // before the refusal.
    EXPECT_EQ(d.plane[0], nullptr);
  }
  ImageMatrix d{};
  d.format = 0x701;
  d.width = d.height = d.pitch[0] = 8;
  EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(nullptr, nullptr, &d, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, nullptr, nullptr), 2);
  // A destination whose rows would overlap.
  Gray narrow(16, 8);
  // The rows are 16 pixels wide, one more than this pitch.
  narrow.get()->pitch[0] = 15;
  EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, narrow.get(), nullptr), 2);
}

TEST(ImageMatrixReduce, DestinationBlockComesFromTheHandle) {
  TestImage src(0x802, 64, 32);
  src.FillRandom(8);
  ManagedBlock mem(1 << 14);
  ImageMatrix d{};
  d.format = 0x701;
  d.width = 16;
  d.height = 8;
  d.pitch[0] = 20;
  ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        // The attempt is repeated many times, and only a null plane makes the call allocate; a
        // leftover pointer would be reused.
        d.plane[0] = nullptr;
        int res = NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, &d, mem);
        if (res != 0) {
          EXPECT_EQ(d.plane[0], nullptr);
        }
        return res;
      },
      [&] {
        // The block follows the record's pitch of 20, not its width of 16, and must lie inside the
        // given handle.
        EXPECT_TRUE(mem.Contains(d.plane[0], 20 * 8));
        EXPECT_EQ(d.plane[0][0], BoxMean(*src, 0, 0, 4, 0, 0));
        NLS_MPL_ReleasePixelBuffer(&d, mem);
      });
}

// Tiled test images: tile row k at 32 x pitch x k with pitch = width (multiple of 16 here).
TEST(ImageMatrixReduce, TiledSourceAtFactorsOneTwoAndFour) {
  TestImage src(0xC01, 64, 48);
  src.FillRandom(13);
  for (int f : {1, 2, 4}) {
    SCOPED_TRACE(f);
    Gray dst(64 / f, 48 / f, 3);
    ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, dst.get(), nullptr), 0);
    for (int y = 0; y < 48 / f; ++y)
      for (int x = 0; x < 64 / f; ++x) ASSERT_EQ(RowPtr(*dst.img, 0, y)[x], BoxMean(*src, 0, 0, f, x, y));
  }
  // A rectangle on whole tiles starts at its tile.
  const ImageRect r{16, 16, 48, 48};
  Gray dst(16, 16);
  ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), &r, dst.get(), nullptr), 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(RowPtr(*dst.img, 0, y)[x], BoxMean(*src, 16, 16, 2, x, y));
  // Left is 8, in the middle of a 16-pixel tile, and is refused although the area has a valid
  // size.
  const ImageRect off{8, 16, 40, 48};
  EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), &off, dst.get(), nullptr), 2);
}

TEST(ImageMatrixReduce, TiledDestinationIsTrimmedToWholeTiles) {
  // Width 40: the tiled plane has 40 x 32 bytes per tile row.
  TestImage src(0xC01, 40, 20);
  src.FillRandom(17);
  ImageMatrix d{};
  d.format = 0x701;
  d.width = 40;
  d.height = 20;
  d.pitch[0] = 40;
  HeapLeakCheck leaks;
  // At factor 1 the area is cut to whole 16x16 tiles: 40 becomes 32 and 20 becomes 16. The record
  // is rewritten to match, pitch included, before its block is made.
  ASSERT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, &d, nullptr), 0);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.pitch[0], 32);
  EXPECT_EQ(d.height, 16);
  const uint8_t* p = src.get()->plane[0];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(d.plane[0][y * 32 + x], p[(x / 16) * 512 + y * 16 + x % 16]);
  NLS_MPL_ReleasePixelBuffer(&d, nullptr);
  // Factor 3 is refused after the trim.
  ImageMatrix e{};
  e.format = 0x701;
  // 40 / 13 gives factor 3. The area is trimmed to 32x16, so the record becomes 10x5 before the
  // factor is refused: a failed call can still change the destination's size.
  e.width = 13;
  e.height = 6;
  e.pitch[0] = 16;
  EXPECT_EQ(NLS_MPL_LuminanceScaleMatrix_Pow2(src.get(), nullptr, &e, nullptr), 2);
  EXPECT_EQ(e.width, 10);
  EXPECT_EQ(e.pitch[0], 10);
  EXPECT_EQ(e.height, 5);
  EXPECT_EQ(e.plane[0], nullptr);
}

// Binomial halving of packed 4:2:2, against the weights written out per output pixel.
int Gauss(const ImageMatrix& s, int l, int t, int x, int y, int w, int h) {
  auto a = [&](int r, int c) { return static_cast<int>(LumaAt(s, l + c, t + r)); };
  // The bottom output row has no third source row to use and takes its first one again, so it
  // never reads below 2 * y + 1.
  const int r0 = 2 * y, r1 = 2 * y + 1, r2 = (y == h - 1) ? 2 * y : 2 * y + 2;
  const int c = 2 * x;
  // The last column likewise has no third source column. The two it has share the weight equally,
  // and the weights still sum to 16.
  if (x == w - 1)
    return (4 * a(r1, c) + 4 * a(r1, c + 1) + 2 * a(r0, c) + 2 * a(r0, c + 1) + 2 * a(r2, c) + 2 * a(r2, c + 1) + 8) >>
           4;
  int s16 = 0;
  // The product of 1-2-1 across and down sums to 16, so adding 8 before the shift rounds to
  // nearest, and a constant image keeps its value.
  const int wr[3] = {1, 2, 1};
  const int rows[3] = {r0, r1, r2};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) s16 += wr[j] * wr[i] * a(rows[j], c + i);
  return (s16 + 8) >> 4;
}

TEST(ImageMatrixReduce, GaussHalvingOfPacked422) {
  // The area is 28x18, so 14x9 is the largest destination. Smaller ones use just the top left part
  // of it, because the factor stays 2.
  const ImageRect r{2, 3, 30, 21};
  for (uint32_t f : {0x501u, 0x502u, 0x503u, 0x504u}) {
    // A width of 1 consists of nothing but the last-column rule, as a height of 1 does for the
    // last row.
    for (int dw : {1, 7, 14}) {
      for (int dh : {1, 5, 9}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " " << dw << "x" << dh);
        TestImage src(f, 32, 22, 4);
        src.FillRandom(f + dw * 3 + dh);
        Gray dst(dw, dh, 2);
        ASSERT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), &r, dst.get(), 0), 0);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x)
            ASSERT_EQ(RowPtr(*dst.img, 0, y)[x], Gauss(*src, r.left, r.top, x, y, dw, dh)) << x << "," << y;
        for (int y = 0; y < dh; ++y) ASSERT_EQ(RowPtr(*dst.img, 0, y)[dw], 0xAB);
      }
    }
  }
}

TEST(ImageMatrixReduce, GaussOneRowDestinationReadsTwoRows) {
  TestImage src(0x501, 16, 6);
  src.FillRandom(3);
  Gray a(8, 1), b(8, 1);
  ASSERT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, a.get(), 0), 0);
  // Inverts row 2, the one a third row would come from. Equal results prove that it was not read.
  for (int x = 0; x < 16; ++x) SetLumaAt(*src, x, 2, static_cast<uint8_t>(~LumaAt(*src, x, 2)));
  ASSERT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, b.get(), 0), 0);
  EXPECT_EQ(std::memcmp(a.get()->plane[0], b.get()->plane[0], 8), 0);
}

TEST(ImageMatrixReduce, GaussRefusals) {
  TestImage src(0x501, 16, 8);
  Gray ok(8, 4);
  // Twice 9 is 18 columns of 16, and twice 5 is 10 rows of 8, so both overrun the source by one
  // output.
  Gray wide(9, 4), tall(8, 5);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(nullptr, nullptr, ok.get(), 0), 2);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, nullptr, 0), 2);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, wide.get(), 0), 2);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, tall.get(), 0), 2);
  // Starting at column 2 leaves 14 columns, too few for the 16 that ok needs.
  const ImageRect shifted{2, 0, 16, 8};
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), &shifted, ok.get(), 0), 2);
  TestImage yyuv(0x509, 16, 8), gray(0x701, 16, 8);
  // 0x509 is packed as well, and the box reduction accepts it, but this function does not.
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(yyuv.get(), nullptr, ok.get(), 0), 3);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(gray.get(), nullptr, ok.get(), 0), 3);
  TestImage nv(0x802, 8, 4);
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, nv.get(), 0), 3);
  // A destination without a plane is refused here, whereas the box reduction would allocate one.
  ImageMatrix bare{};
  bare.format = 0x701;
  bare.width = 8;
  bare.height = 4;
  bare.pitch[0] = 8;
  EXPECT_EQ(NLS_MPL_PyrDown_Gauss3x3_422CtoGray(src.get(), nullptr, &bare, 0), 2);
}

}  // namespace
