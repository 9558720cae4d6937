/*
 * Checks the linear cross-fade of two image rectangles by blending randomly filled images and
 * comparing the result with values recomputed through RampH and RampV, or as a plain mean. Luma
 * and planar chroma ramp from the first image to the second, while semi-planar and packed chroma
 * take a truncated mean. Direction codes 0, 1 and 4 ramp across columns, and 2, 3 and 5 ramp down
 * rows. The seventh argument is 0 when the caller supplies the destination buffer and 1 when the
 * call has to create it; a created buffer is then released by the caller with the same block
 * handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blend_ramps.h"
#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

using blendref::RampH;
using blendref::RampV;

// x counts bytes of the plane, not pixels, so an interleaved chroma pair takes two steps. There is
// no range check, which lets callers read the padding between a row's end and its pitch.
uint8_t& Byte(ImageMatrix& m, int plane, int x, int y) {
  return m.plane[plane][static_cast<ptrdiff_t>(y) * m.pitch[plane] + x];
}

// A destination record shaped like the overlap, with a buffer of its own.
struct Dest {
  TestImage img;
  // The 0xEE fill marks bytes the blend has not written, so tests can tell a refused or partial
  // write from a real one.
  Dest(uint32_t f, int w, int h) : img(f, w, h, 0, true, TestImage::Pitches::kFromLuma) { img.FillConstant(0xEE); }
  ImageMatrix* get() { return img.get(); }
};

TEST(ImageMatrixLinearBlend, GrayRampsFollowTheFixedPointWeights) {
  // Widths and heights of the table cases: 1 (mean), 2, 3 (0, 2^22, 2^23), 4 (T[3] two short), more.
  for (int n : {1, 2, 3, 4, 5, 17, 64, 301}) {
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE(testing::Message() << n << (horizontal ? " horizontal" : " vertical"));
      // The ramp runs over n samples, while the other side stays at 9 or 7 so that several rows or
      // columns must agree.
      const int w = horizontal ? n : 9, h = horizontal ? 7 : n;
      TestImage a(0x701, w + 5, h + 3, 2), b(0x701, w + 2, h + 6, 1);
      a.FillRandom(n);
      b.FillRandom(n + 100);
      // Both rectangles end exactly at the right and bottom edges of their images, but start at
      // different offsets, so mixing up the two origins changes the result.
      const ImageRect ra{5, 3, 5 + w, 3 + h}, rb{2, 6, 2 + w, 6 + h};
      Dest d(0x701, w, h);
      ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, d.get(), horizontal ? 0 : 2, 0, nullptr), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t pa = LumaAt(*a, 5 + x, 3 + y), pb = LumaAt(*b, 2 + x, 6 + y);
          const uint8_t want = horizontal ? RampH(pa, pb, x, w) : RampV(pa, pb, y, h);
          ASSERT_EQ(LumaAt(*d.img, x, y), want) << x << "," << y;
          // The ramp is the float cross-fade within one level.
          const int k = horizontal ? x : y, len = horizontal ? w : h;
          // A single sample has no ramp: len - 1 would be a zero divisor, and its value is the
          // mean. For len 5, position 1 gives t = 0.25, so 100 and 200 must come out within one
          // level of 125.
          if (len > 1) {
            const double t = static_cast<double>(k) / (len - 1), f = pa * (1 - t) + pb * t;
            ASSERT_NEAR(want, f, 1.0);
          }
        }
    }
  }
}

TEST(ImageMatrixLinearBlend, EdgeColumnsOfSmallRampsAndSaturatedInputs) {
  TestImage a(0x701, 3, 2), b(0x701, 3, 2);
  a.FillRandom(1);
  b.FillRandom(2);
  const ImageRect r{0, 0, 3, 2};
  Dest d(0x701, 3, 2);
  ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, d.get(), 1, 0, nullptr), 0);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(LumaAt(*d.img, 0, y), LumaAt(*a, 0, y));
    // The middle of three weighs both images equally and rounds up: 10 and 13 give (10 + 13 + 1)
    // >> 1 = 12, where the truncated chroma mean would give 11.
    EXPECT_EQ(LumaAt(*d.img, 1, y), (LumaAt(*a, 1, y) + LumaAt(*b, 1, y) + 1) >> 1);
    EXPECT_EQ(LumaAt(*d.img, 2, y), LumaAt(*b, 2, y));
  }
  // Width 4 falls short of 1.0 at its last weight, and 255 still gives 255.
  TestImage c(0x701, 4, 3), e(0x701, 4, 3);
  c.FillConstant(255);
  e.FillConstant(255);
  const ImageRect r4{0, 0, 4, 3};
  Dest d4(0x701, 4, 3);
  // Direction 0 takes the four-step ramp across the columns; direction 2 runs over the three rows.
  // Neither may lose a level at full white.
  for (uint32_t dir : {0u, 2u}) {
    ASSERT_EQ(NLS_MPL_LinearBlend(c.get(), e.get(), &r4, &r4, d4.get(), dir, 0, nullptr), 0);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(LumaAt(*d4.img, x, y), 255);
  }
}

TEST(ImageMatrixLinearBlend, AnImageBlendedWithItselfComesBack) {
  const uint32_t formats[] = {0x701, 0x601, 0x602, 0x603, 0x604, 0x605, 0x608, 0x801, 0x802, 0x803,
                              0x501, 0x502, 0x503, 0x504, 0x505, 0x507, 0x509};
  for (uint32_t f : formats)
    for (uint32_t dir : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << " dir " << dir);
      TestImage a(f, 40, 24, 4, true, TestImage::Pitches::kFromLuma);
      a.FillRandom(f + dir);
      // Equal inputs must survive both the ramp and the mean, since (v + v) >> 1 is v. The even
      // corners and sizes keep subsampled chroma aligned with the luma, so whole areas can be
      // compared.
      const ImageRect r{6, 4, 38, 20};
      Dest d(f, 32, 16);
      ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), a.get(), &r, &r, d.get(), dir, 0, nullptr), 0);
      EXPECT_EQ(lumitest::CompareAreas(*a, 6, 4, *d.img, 0, 0, 32, 16), 0);
    }
}

TEST(ImageMatrixLinearBlend, PlanarChromaRampsOverItsOwnPlaneGeometry) {
  // A halved axis starts at half the corner rounded down and covers half the extent rounded up:
  // column 3 >> 1 = 1 with (19 + 1) >> 1 = 10 samples, row 5 >> 1 = 2 with (11 + 1) >> 1 = 6. A
  // full axis keeps 3 and 19, or 5 and 11.
  struct Case {
    uint32_t f;
    int cw, ch, col, row;  // chroma plane overlap and start for the rectangle below
  };
  // Rectangle (3, 5) - (22, 16): 19 x 11.
  const Case cases[] = {{0x601, 10, 6, 1, 2}, {0x605, 10, 6, 1, 2}, {0x603, 10, 11, 1, 5},
                        {0x602, 19, 6, 3, 2}, {0x606, 19, 6, 3, 2}, {0x604, 19, 11, 3, 5}};
  for (const Case& c : cases)
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.f << (horizontal ? " h" : " v"));
      TestImage a(c.f, 30, 20, 2, true, TestImage::Pitches::kFromLuma), b(c.f, 30, 20, 6, true, TestImage::Pitches::kFromLuma);
      a.FillRandom(1);
      b.FillRandom(2);
      const ImageRect r{3, 5, 22, 16};
      // The destination is larger than the 19 x 11 overlap, so chroma written too far right or
      // down lands on 0xEE bytes and is caught.
      TestImage d(c.f, 30, 20, 0, true, TestImage::Pitches::kFromLuma);
      d.FillConstant(0xEE);
      ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, d.get(), horizontal ? 4 : 5, 0, nullptr), 0);
      for (int p = 1; p <= 2; ++p)
        for (int y = 0; y < 20; ++y)
          for (int x = 0; x < d.shape(p).bytes; ++x) {
            // The loop bound is the luma height; planes with halved height have fewer rows, and
            // reading further would leave the plane.
            if (y >= d.shape(p).rows) continue;
            uint8_t want = 0xEE;
            if (x < c.cw && y < c.ch) {
              const uint8_t pa = Byte(*a, p, c.col + x, c.row + y), pb = Byte(*b, p, c.col + x, c.row + y);
              // The ramp length is the chroma plane's own overlap. With ten chroma columns the
              // fade completes at column 9, not at luma column 18.
              want = horizontal ? RampH(pa, pb, x, c.cw) : RampV(pa, pb, y, c.ch);
            }
            ASSERT_EQ(Byte(*d, p, x, y), want) << p << " " << x << "," << y;
          }
    }
}

TEST(ImageMatrixLinearBlend, SemiPlanarChromaIsTheTruncatedMean) {
  for (uint32_t f : {0x801u, 0x802u, 0x803u})
    for (uint32_t dir : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << " dir " << dir);
      TestImage a(f, 33, 21, 3), b(f, 33, 21, 1);
      a.FillRandom(f);
      b.FillRandom(f + 1);
      // Odd left and top: pairs start at byte 4, rows at 2 (0x803: row 5).
      const ImageRect ra{5, 5, 26, 18}, rb{5, 5, 26, 18};
      // A given destination holds every chroma row the rectangles cover: 7 from an odd top.
      TestImage d(f, 21, 14, 5, true, TestImage::Pitches::kFromLuma);
      d.FillConstant(0xEE);
      ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, d.get(), dir, 0, nullptr), 0);
      const bool nv = f != 0x803;
      // From the odd corner, 13 luma rows need 7 chroma rows when height is halved, and 21 columns
      // need 11 whole pairs, or 22 bytes.
      const int rows = nv ? (13 + 1) >> 1 : 13, row0 = nv ? 2 : 5, bytes = 2 * ((21 + 1) >> 1);
      // Scanning up to the pitch rather than the row's own bytes also proves that the padding
      // stays untouched.
      for (int y = 0; y < d.shape(1).rows; ++y)
        for (int x = 0; x < d.get()->pitch[1]; ++x) {
          // Source byte 4 is the left edge 5 rounded down to a whole pair. The mean drops the
          // half, so 10 and 13 give 11, and it is the same for both directions.
          const uint8_t want = (y < rows && x < bytes)
                                   ? static_cast<uint8_t>((Byte(*a, 1, 4 + x, row0 + y) + Byte(*b, 1, 4 + x, row0 + y)) >> 1)
                                   : 0xEE;
          ASSERT_EQ(Byte(*d, 1, x, y), want) << x << "," << y;
        }
    }
}

// Luma of packed pixels ramps like gray; chroma bytes are means, crossed when the two left
// edges differ in parity.
TEST(ImageMatrixLinearBlend, PackedLumaRampsAndChromaMeans) {
  // la and lb are the left edges in the first and second image; whether they differ in parity
  // decides which chroma bytes are paired.
  struct Case {
    uint32_t f;
    int la, lb;
  };
  const Case cases[] = {{0x501, 10, 10}, {0x501, 10, 7}, {0x502, 3, 8}, {0x503, 10, 7}, {0x504, 4, 4},
                        {0x505, 2, 6},   {0x506, 1, 3},  {0x507, 0, 0}, {0x508, 6, 2}, {0x509, 4, 2}};
  for (const Case& c : cases)
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.f << std::dec << " " << c.la << "/" << c.lb << (horizontal ? " h" : " v"));
      TestImage a(c.f, 40, 12, 2), b(c.f, 40, 12, 6);
      a.FillRandom(c.la);
      b.FillRandom(c.lb + 50);
      const int w = 16, h = 9;
      const ImageRect ra{c.la, 1, c.la + w, 1 + h}, rb{c.lb, 2, c.lb + w, 2 + h};
      Dest d(c.f, w, h);
      ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, d.get(), horizontal ? 0 : 2, 0, nullptr), 0);
      // Only the lowest bit matters: 10 and 7 differ in parity, 2 and 6 do not. The formats from
      // 0x505 up appear here with equal parity only, because they refuse mixed edges with code 3.
      const bool cross = ((c.la ^ c.lb) & 1) != 0;
      for (int y = 0; y < h; ++y) {
        // Groups are counted from the rectangle's left edge, even an odd one. For 0x501 with edges
        // 10 and 7, the second image's group starts at byte 14, halfway through a chroma pair, so
        // its two chroma bytes come in reverse order. Crossing therefore pairs byte 21 of the
        // first image with byte 17 of the second.
        const uint8_t* pa = RowPtr(*a, 0, 1 + y) + 2 * c.la;
        const uint8_t* pb = RowPtr(*b, 0, 2 + y) + 2 * c.lb;
        const uint8_t* pd = RowPtr(*d.img, 0, y);
        for (int x = 0; x < w; x += 2) {
          // Two pixels share one four-byte group. l0 and l1 are the luma offsets in it, c0 and c1
          // the chroma offsets.
          const int g = 2 * x;
          int l0, l1, c0, c1;
          if (c.f == 0x509) {
            l0 = 0, l1 = 1, c0 = 2, c1 = 3;
          } else if (c.f == 0x503 || c.f == 0x504 || c.f == 0x507 || c.f == 0x508) {
            l0 = 1, l1 = 3, c0 = 0, c1 = 2;
          } else {
            l0 = 0, l1 = 2, c0 = 1, c1 = 3;
          }
          // 0x505-0x508 hold the second pixel's luma first.
          const bool swapped = c.f >= 0x505 && c.f <= 0x508;
          // The ramp position follows the pixel, not the byte order. In a swapped group at x = 4
          // the first luma byte is weighted as column 5 and the second as column 4.
          const int x0 = swapped ? x + 1 : x, x1 = swapped ? x : x + 1;
          auto ramp = [&](uint8_t va, uint8_t vb, int px) { return horizontal ? RampH(va, vb, px, w) : RampV(va, vb, y, h); };
          ASSERT_EQ(pd[g + l0], ramp(pa[g + l0], pb[g + l0], x0)) << x;
          ASSERT_EQ(pd[g + l1], ramp(pa[g + l1], pb[g + l1], x1)) << x;
          ASSERT_EQ(pd[g + c0], (pa[g + c0] + pb[g + (cross ? c1 : c0)]) >> 1) << x;
          ASSERT_EQ(pd[g + c1], (pa[g + c1] + pb[g + (cross ? c0 : c1)]) >> 1) << x;
        }
      }
    }
}

TEST(ImageMatrixLinearBlend, PackedDegenerateOverlaps) {
  TestImage a(0x501, 20, 6), b(0x501, 20, 6);
  a.FillRandom(1);
  b.FillRandom(2);
  // Odd width: nothing written.
  const ImageRect odd{0, 0, 7, 6};
  Dest d(0x501, 10, 6);
  // Packed chroma belongs to pixel pairs, so an odd width is a no-op that still returns 0. The
  // destination therefore remains all 0xEE for the next call.
  ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &odd, &odd, d.get(), 0, 0, nullptr), 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(RowPtr(*d.img, 0, y)[x], 0xEE);
  // One row, vertical: the mean of every byte.
  const ImageRect row{2, 3, 12, 4};
  // The rectangle's left edge 2 is byte 4 of the row. A ramp of length one has no direction, so
  // luma and chroma alike become the truncated mean.
  ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &row, &row, d.get(), 3, 0, nullptr), 0);
  for (int x = 0; x < 20; ++x)
    ASSERT_EQ(RowPtr(*d.img, 0, 0)[x], (RowPtr(*a, 0, 3)[4 + x] + RowPtr(*b, 0, 3)[4 + x]) >> 1);
}

TEST(ImageMatrixLinearBlend, DifferentRectanglesBlendTheCommonTopLeftPart) {
  TestImage a(0x802, 40, 30), b(0x802, 40, 30);
  a.FillRandom(3);
  b.FillRandom(4);
  const ImageRect ra{2, 2, 32, 22}, rb{8, 4, 28, 28};  // 30 x 20 and 20 x 24: overlap 20 x 20
  TestImage d(0x802, 30, 24, 0, true, TestImage::Pitches::kFromLuma);
  d.FillConstant(0xEE);
  ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, d.get(), 0, 0, nullptr), 0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 30; ++x) {
      // The fade spans the common width of 20, so it finishes at column 19 although the first
      // rectangle is 30 wide. Everything beyond 20 x 20 must keep its fill.
      const uint8_t want = (x < 20 && y < 20) ? RampH(LumaAt(*a, 2 + x, 2 + y), LumaAt(*b, 8 + x, 4 + y), x, 20) : 0xEE;
      ASSERT_EQ(LumaAt(*d, x, y), want) << x << "," << y;
    }
}

// The sweep blends into a view of one of the images: the bytes equal a separate destination's.
TEST(ImageMatrixLinearBlend, InPlaceEqualsSeparateDestination) {
  for (uint32_t f : {0x701u, 0x601u, 0x802u, 0x803u, 0x501u, 0x503u})
    for (uint32_t dir : {0u, 1u, 2u, 3u})
      for (bool intoSecond : {true, false}) {
        SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " dir " << dir << " second " << intoSecond);
        TestImage a(f, 64, 40, 0, true, TestImage::Pitches::kFromLuma), b(f, 64, 40, 0, true, TestImage::Pitches::kFromLuma);
        a.FillRandom(f + dir);
        b.FillRandom(f + dir + 7);
        // The overlap is the first image's right edge and the second's left edge, as when two
        // images are joined side by side.
        const ImageRect ra{36, 8, 64, 38}, rb{0, 6, 28, 36};
        Dest sep(f, 28, 30);
        // The separate result has to be made first, because the blend into the view overwrites one
        // of its own sources. For the same reason the images are built anew for each combination.
        ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, sep.get(), dir, 0, nullptr), 0);
        // This copies only the record; its plane pointers still lead to the image's pixels, so
        // narrowing the view leaves the image's own record unchanged while the blend writes into
        // the image.
        ImageMatrix view = intoSecond ? *b : *a;
        ASSERT_EQ(NLS_MPL_ResetMatrixByRect(&view, intoSecond ? &rb : &ra), 0);
        ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &ra, &rb, &view, dir, 0, nullptr), 0);
        EXPECT_EQ(lumitest::CompareAreas(*sep.img, 0, 0, intoSecond ? *b : *a, intoSecond ? 0 : 36, intoSecond ? 6 : 8, 28, 30), 0);
      }
}

TEST(ImageMatrixLinearBlend, CreatedDestinationsTakeTheOverlapLayout) {
  HeapLeakCheck leaks;
  TestImage a(0x601, 120, 50), b(0x601, 120, 50);
  a.FillRandom(1);
  b.FillRandom(2);
  const ImageRect r{10, 4, 110, 44};
  for (uint32_t dir : {2u, 0u}) {
    // Only the format is set. The call fills in size, pitches and planes from the overlap.
    ImageMatrix d{};
    d.format = 0x601;
    ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, &d, dir, 1, nullptr), 0);
    EXPECT_EQ(d.width, 100);
    EXPECT_EQ(d.height, 40);
    // A vertical blend creates rows of twice the overlap width, a horizontal one rows of exactly
    // that width; the chroma pitch is half the luma pitch either way.
    EXPECT_EQ(d.pitch[0], dir == 2 ? 200 : 100);
    EXPECT_EQ(d.pitch[1], d.pitch[0] / 2);
    ASSERT_NE(d.plane[0], nullptr);
    Dest want(0x601, 100, 40);
    ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, want.get(), dir, 0, nullptr), 0);
    EXPECT_EQ(lumitest::CompareAreas(*want.img, 0, 0, d, 0, 0, 100, 40), 0);
    NLS_MPL_ReleasePixelBuffer(&d, nullptr);
  }
  // Packed: twice the overlap width, in both directions.
  TestImage p(0x501, 40, 10), q(0x501, 40, 10);
  // Only the layout is checked here, so the pixels are left unfilled: 20 columns at two bytes each
  // give a pitch of 40.
  const ImageRect pr{4, 0, 24, 10};
  ImageMatrix d{};
  d.format = 0x501;
  ASSERT_EQ(NLS_MPL_LinearBlend(p.get(), q.get(), &pr, &pr, &d, 0, 1, nullptr), 0);
  EXPECT_EQ(d.pitch[0], 40);
  NLS_MPL_ReleasePixelBuffer(&d, nullptr);
}

TEST(ImageMatrixLinearBlend, OddOverlapAtOddEdgesStaysInsideACreatedBlock) {
  for (uint32_t f : {0x601u, 0x802u, 0x603u}) {
    SCOPED_TRACE(testing::Message() << std::hex << f);
    ManagedBlock block(1 << 16);
    TestImage a(f, 20, 20), b(f, 20, 20);
    a.FillRandom(1);
    b.FillRandom(2);
    const ImageRect r{1, 1, 4, 6};  // 3 x 5 from an odd corner
    ImageMatrix d{};
    d.format = f;
    ASSERT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, &d, 0, 1, block), 0);
    // From this corner the rectangle covers (5 + 1) >> 1 = 3 chroma rows in the half-height
    // formats, but a created image of height 5 has only 5 >> 1 = 2. The guards show whether the
    // extra row was written past the allocation.
    EXPECT_EQ(MMemTestCheckGuards(block), 0);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(LumaAt(d, x, y), RampH(LumaAt(*a, 1 + x, 1 + y), LumaAt(*b, 1 + x, 1 + y), x, 3));
    NLS_MPL_ReleasePixelBuffer(&d, block);
  }
}

TEST(ImageMatrixLinearBlend, AllocationFailuresWriteNothingOfThePlane) {
  TestImage a(0x601, 40, 20), b(0x601, 40, 20);
  a.FillRandom(1);
  b.FillRandom(2);
  const ImageRect r{0, 0, 40, 20};
  ManagedBlock block(1 << 16);
  Dest d(0x601, 40, 20);
  // The first allocation is made to fail. The destination already has its buffer, so what fails is
  // working memory, and the call must return 4 before changing any plane.
  MMemTestFailAt(block, 1, 0);
  EXPECT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, d.get(), 0, 0, block), 4);
  // Failure injection is switched off again so that it cannot disturb the later calls on this
  // block.
  MMemTestFailAt(block, 0, 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < d.img.shape(p).rows; ++y)
      for (int x = 0; x < d.img.shape(p).bytes; ++x) ASSERT_EQ(Byte(*d.img, p, x, y), 0xEE);
  // Created destination: every allocation (block, then one table per plane) fails cleanly.
  ImageMatrix c{};
  ExpectEveryAllocationFailureClean(
      block,
      [&] {
        // Each attempt starts from a blank record, so sizes or pointers left by a failed attempt
        // cannot influence the next.
        c = ImageMatrix{};
        c.format = 0x601;
        const int res = NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, &c, 0, 1, block);
        if (res != 0) NLS_MPL_ReleasePixelBuffer(&c, block);  // the block is the caller's
        return res;
      },
      [&] { NLS_MPL_ReleasePixelBuffer(&c, block); });
  NLS_MPL_ReleasePixelBuffer(&c, block);
}

TEST(ImageMatrixLinearBlend, RefusalsAndNoOps) {
  TestImage a(0x802, 32, 16), b(0x802, 32, 16), g(0x701, 32, 16), rgb(0x201, 32, 16), rgb2(0x201, 32, 16);
  TestImage ta(0xC01, 32, 16), tb(0xC01, 32, 16);
  a.FillRandom(1);
  b.FillRandom(2);
  // neg has its right edge left of its left edge, and out reaches column 33 of a 32-column image;
  // both are refused with 2.
  const ImageRect r{0, 0, 16, 8}, neg{4, 0, 3, 8}, out{20, 0, 33, 8};
  Dest d(0x802, 16, 8), dg(0x701, 16, 8);
  // One call and its expected return code. An unknown direction and the 0xC01 format count as
  // success with 0, while 0x201 is refused with 3.
  struct Case {
    const ImageMatrix *x, *y;
    const ImageRect *rx, *ry;
    ImageMatrix* dst;
    uint32_t dir;
    int code;
  };
  Dest dr(0x201, 16, 8), dt(0xC01, 16, 8);
  const Case cases[] = {
      {nullptr, b.get(), &r, &r, d.get(), 0, 2},  {a.get(), nullptr, &r, &r, d.get(), 0, 2},
      {a.get(), b.get(), nullptr, &r, d.get(), 0, 2}, {a.get(), b.get(), &r, &r, nullptr, 0, 2},
      {a.get(), g.get(), &r, &r, d.get(), 0, 2},  {a.get(), b.get(), &r, &r, dg.get(), 0, 2},
      {a.get(), b.get(), &neg, &r, d.get(), 0, 2}, {a.get(), b.get(), &r, &out, d.get(), 0, 2},
      {a.get(), b.get(), &r, &r, d.get(), 6, 0},  {rgb.get(), rgb2.get(), &r, &r, dr.get(), 0, 3},
      {ta.get(), tb.get(), &r, &r, dt.get(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NLS_MPL_LinearBlend(c.x, c.y, c.rx, c.ry, c.dst, c.dir, 0, nullptr), c.code);
  }
  // Most cases share this destination, so one look at its luma after the loop shows that none of
  // them wrote there.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(LumaAt(*d.img, x, y), 0xEE);
  // A destination smaller than the overlap is refused.
  Dest small(0x802, 8, 8);
  EXPECT_EQ(NLS_MPL_LinearBlend(a.get(), b.get(), &r, &r, small.get(), 0, 0, nullptr), 2);
  // Packed formats that swap luma cannot cross their chroma.
  for (uint32_t f : {0x505u, 0x508u, 0x509u}) {
    TestImage p(f, 32, 8), q(f, 32, 8);
    // Both rectangles are 10 wide and differ only in the parity of their left edges, so the
    // refusal comes from the chroma crossing and not from an odd width.
    const ImageRect r10{10, 0, 20, 8}, r7{7, 0, 17, 8};
    Dest pd(f, 10, 8);
    EXPECT_EQ(NLS_MPL_LinearBlend(p.get(), q.get(), &r10, &r7, pd.get(), 0, 0, nullptr), 3) << std::hex << f;
  }
}

TEST(ImageMatrixLinearBlend, CommonAlignment) {
  // The buffer must itself be aligned to 4 for the offsets below to have known remainders.
  alignas(4) uint8_t buf[64] = {};
  // Starting at -1 shows that a result of 0 was really stored.
  int32_t off = -1;
  EXPECT_EQ(MPL_GetCommonAlignment(buf, buf + 8, buf + 16, &off, 10, 32, 64), 1);
  EXPECT_EQ(off, 0);
  // Offsets 1, 9 and 17 all leave remainder 1, so advancing each by 3 bytes aligns them together.
  // With 10 in the next call the remainders differ and no common step exists.
  EXPECT_EQ(MPL_GetCommonAlignment(buf + 1, buf + 9, buf + 17, &off, 10, 32, 64), 1);
  EXPECT_EQ(off, 3);
  EXPECT_EQ(MPL_GetCommonAlignment(buf + 1, buf + 10, buf + 17, &off, 10, 32, 64), 0);
  // Aligned starts are not enough: a stride of 30 is no multiple of 4, so the second row would
  // lose the alignment.
  EXPECT_EQ(MPL_GetCommonAlignment(buf, buf, buf, &off, 10, 30, 64), 0);
}

}  // namespace
