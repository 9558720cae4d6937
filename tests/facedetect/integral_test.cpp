// Level integrals, box levels and small-image integrals against brute-force sums.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "face_images.h"
#include "lumi_face.h"

namespace {

using facetest::HeaderImage;

// Rows are packed with no padding, so the row stride equals w and the tests hand p.w to the
// kernels as the source step.
struct Plane {
  int32_t w, h;
  std::vector<uint8_t> px;
  // There is no bounds check. Callers must keep x in [0, w) and y in [0, h), because an x of w
  // reads the first pixel of the next row.
  uint8_t at(int32_t x, int32_t y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// The generator is seeded by the caller, so a failing case repeats on the next run. Both limits
// are included: lo 200 and hi 255 give rng() % 56, which is 0 to 55, and so pixels from 200 to
// 255. The limits must satisfy 0 <= lo <= hi <= 255, or the cast to a byte would wrap them.
Plane random_plane(int32_t w, int32_t h, uint32_t seed, int lo = 0, int hi = 255) {
  Plane p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  std::mt19937 rng(seed);
  for (auto& v : p.px) v = static_cast<uint8_t>(lo + static_cast<int>(rng() % (hi - lo + 1)));
  return p;
}

// True sums over rows [0, y) and columns [0, x), of the value and of its square.
struct Sums {
  // Both tables hold (w + 1) x (h + 1) entries, with row 0 and column 0 left at zero. They are 64
  // bits wide because 511 x 130 bright pixels can take the squared sum past 2^32, and the
  // reference itself must not wrap.
  std::vector<uint64_t> s, q;
  int32_t w;
  uint64_t S(int32_t x, int32_t y) const { return s[static_cast<size_t>(y) * (w + 1) + x]; }
  uint64_t Q(int32_t x, int32_t y) const { return q[static_cast<size_t>(y) * (w + 1) + x]; }
};
// With halve set, each pixel loses its lowest bit before it is summed and before it is squared:
// 255 becomes 127 and adds 16129 to q. Halving the finished sums instead would give other numbers,
// since every odd pixel drops its own remainder.
Sums brute(const Plane& p, bool halve) {
  Sums r{std::vector<uint64_t>(static_cast<size_t>(p.w + 1) * (p.h + 1)),
         std::vector<uint64_t>(static_cast<size_t>(p.w + 1) * (p.h + 1)), p.w};
  for (int32_t y = 1; y <= p.h; ++y)
    for (int32_t x = 1; x <= p.w; ++x) {
      uint64_t v = p.at(x - 1, y - 1);
      if (halve) v >>= 1;
      const size_t i = static_cast<size_t>(y) * (p.w + 1) + x;
      // One row up is w + 1 entries back. The entry to the left and the entry above both contain
      // the block above-left, so that block is subtracted once. The zero row and column let x = 1
      // and y = 1 use the same formula.
      r.s[i] = v + r.s[i - 1] + r.s[i - p.w - 1] - r.s[i - p.w - 2];
      r.q[i] = v * v + r.q[i - 1] + r.q[i - p.w - 1] - r.q[i - p.w - 2];
    }
  return r;
}

using Kernel = void (*)(const uint8_t*, int32_t, uint16_t*, int32_t, int32_t*, int32_t, int32_t, int32_t);

// The kernels store 16-bit sums and 32-bit squared sums that may wrap, so the 64-bit reference is
// cut to the same width before comparing. Equality modulo the width is what window sums taken from
// four corners rely on.
TEST(FaceLevelIntegral, EveryKernelMatchesTheSumsModuloTheirWidth) {
  struct K {
    Kernel f;
    bool halve;
  };
  // The flag states which reference a kernel is held to: the first two sum the pixels as they are,
  // the last two sum pixels shifted right by one.
  const K kernels[] = {{infIntegralImage_8u16u_32s_C1R_Sparse_32shift, false},
                       {infIntegralImage_8u16u_32s_C1R_SPARSE_FT, false},
                       {infIntegralImage_8u16u_32s_C1R_FT, true},
                       {infIntegralImage_8u16u_32s_C1R_FD, true}};
  struct Size {
    int32_t w, h, lo;
  };
  // Odd heights, a full-width level, and bright content that wraps both integrals.
  const Size sizes[] = {{37, 23, 0}, {36, 40, 0}, {511, 41, 200}, {511, 130, 250}, {4, 1, 0}, {5, 2, 0}};
  for (const K& k : kernels) {
    for (const Size& z : sizes) {
      // Each kernel runs with and without a squared image, as the null pointer may select another
      // path and the plain sums must come out the same.
      for (int with_sq = 0; with_sq < 2; ++with_sq) {
        // The seed depends on the size alone, so all kernels see the same pixels for a given size,
        // in both passes.
        const Plane p = random_plane(z.w, z.h, 11 + z.w * 7 + z.h, z.lo, 255);
        const Sums ref = brute(p, k.halve);
        // A 511-pixel row needs 512 entries with its leading zero, which fills this width exactly.
        // The sums need h + 1 rows, so two rows are left over below them.
        HeaderImage s16(512, z.h + 3, (uint32_t)FPNF_DEPTH_16S);
        HeaderImage sq(512, z.h + 3, (uint32_t)FPNF_DEPTH_32S);
        k.f(p.px.data(), p.w, reinterpret_cast<uint16_t*>(s16->data), s16->step,
            with_sq ? reinterpret_cast<int32_t*>(sq->data) : nullptr, sq->step, p.w, p.h);
        // Both loops start at 0 and end on w and h inclusive, so the zero row, the zero column and
        // the last entries are compared as well.
        for (int32_t y = 0; y <= p.h; ++y)
          for (int32_t x = 0; x <= p.w; ++x) {
            ASSERT_EQ(s16.at<uint16_t>(x, y), static_cast<uint16_t>(ref.S(x, y))) << x << "," << y;
            if (with_sq) {
              ASSERT_EQ(sq.at<uint32_t>(x, y), static_cast<uint32_t>(ref.Q(x, y))) << x << "," << y;
            }
          }
        EXPECT_TRUE(s16.GuardsIntact());
        EXPECT_TRUE(sq.GuardsIntact());
      }
    }
  }
}

TEST(FaceLevelIntegral, WrappedEntriesStillGiveExactWindowSums) {
  // 511 x 130 of 255: the squared sums pass 2^32 and the plain sums 2^16 many times over.
  Plane p{511, 130, std::vector<uint8_t>(511 * 130, 255)};
  // The width of 512 gives the byte steps passed below: 1024 for 16-bit entries and 2048 for
  // 32-bit ones.
  HeaderImage s16(512, 133, (uint32_t)FPNF_DEPTH_16S);
  HeaderImage sq(512, 133, (uint32_t)FPNF_DEPTH_32S);
  infIntegralImage_8u16u_32s_C1R_Sparse_32shift(p.px.data(), 511, reinterpret_cast<uint16_t*>(s16->data), 1024,
                                                reinterpret_cast<int32_t*>(sq->data), 2048, 511, 130);
  // 40 x 40 x 255 is 408000, and taking off six times 65536 leaves 14784, so this entry has
  // already wrapped.
  EXPECT_EQ(s16.at<uint16_t>(40, 40), 408000 % 65536);
  // The corners cover the zero row and column, the very last entry (491 + 20 = 511 and 110 + 20 =
  // 130) and a place in the middle.
  const int32_t corners[][2] = {{0, 0}, {491, 110}, {250, 77}};
  for (const auto& c : corners) {
    const int32_t x = c[0], y = c[1];
    // Unsigned subtraction cancels the wraps in the four corners as long as the true window sum is
    // below 2^32. Here it is 400 x 65025 = 26010000.
    const uint32_t q = sq.at<uint32_t>(x + 20, y + 20) - sq.at<uint32_t>(x, y + 20) - sq.at<uint32_t>(x + 20, y) +
                       sq.at<uint32_t>(x, y);
    EXPECT_EQ(q, 400u * 65025u);
    // 16 x 16 = 256 pixels: exact modulo 2^16; 17 x 17 is not.
    const uint16_t s = static_cast<uint16_t>(s16.at<uint16_t>(x + 16, y + 16) - s16.at<uint16_t>(x, y + 16) -
                                             s16.at<uint16_t>(x + 16, y) + s16.at<uint16_t>(x, y));
    // 256 x 255 = 65280 is the largest 16 x 16 sum and still fits in 16 bits. The cast above is
    // needed because uint16_t operands are promoted to int, where the difference could be
    // negative.
    EXPECT_EQ(s, 65280);
    // 289 x 255 = 73695 no longer fits, so the four corners give 8159 and the true sum can't be
    // recovered from them.
    const uint16_t s17 = static_cast<uint16_t>(s16.at<uint16_t>(x + 17, y + 17) - s16.at<uint16_t>(x, y + 17) -
                                               s16.at<uint16_t>(x + 17, y) + s16.at<uint16_t>(x, y));
    EXPECT_EQ(s17, 73695 % 65536);
  }
}

// Sizes smaller than a block are included on purpose. At 5 x 12 with 8 x 8 blocks no column fits,
// so rows 0 to 4 are all zero; at 12 x 3 with 4 x 4 blocks no row fits and the image stays as it
// was.
TEST(FaceBoxLevels, FloorOfTheBlockMeanAndZeroedTail) {
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{37, 29}, {40, 40}, {9, 9}, {5, 12}, {12, 3}, {511, 20}};
  for (const Size& z : sizes) {
    const Plane p = random_plane(z.w, z.h, 5 + z.w + 3 * z.h);
    HeaderImage s16(512, z.h + 3, (uint32_t)FPNF_DEPTH_16S);
    infIntegralImage_8u16u_32s_C1R_Sparse_32shift(p.px.data(), p.w, reinterpret_cast<uint16_t*>(s16->data),
                                                  s16->step, nullptr, 0, p.w, p.h);
    for (int32_t k = 1; k <= 3; ++k) {
      const int32_t n = 1 << k;
      // The 0xEE fill tells a pixel that was set to zero from one that was never written.
      HeaderImage out(z.w, z.h, FPNF_DEPTH_8U, -1, 0xEE);
      fpnf_ComputeimgpyramidbasedonIntegral(out.get(), s16.get(), z.w, z.h, k, 0, 0);
      for (int32_t y = 0; y < z.h; ++y)
        for (int32_t x = 0; x < z.w; ++x) {
          int32_t want = 0xEE;  // rows below h - n are not written
          // A row is written when a whole block fits below it. For 37 x 29 and n = 8 that is rows
          // 0 to 21, with means in columns 0 to 29 and zeros in columns 30 to 36.
          if (y <= z.h - n) {
            want = 0;
            if (x <= z.w - n) {
              int32_t sum = 0;
              for (int32_t j = 0; j < n; ++j)
                for (int32_t i = 0; i < n; ++i) sum += p.at(x + i, y + j);
              // Pixels are not negative, so integer division is the floor. The largest sum, 64 x
              // 255 = 16320, fits in 16 bits, which is why the wrapped integral is enough for
              // these blocks.
              want = sum / (n * n);
            }
          }
          ASSERT_EQ(out.row(y)[x], want) << z.w << "x" << z.h << " k" << k << " at " << x << "," << y;
        }
      EXPECT_TRUE(out.GuardsIntact());
    }
  }
}

TEST(FaceBoxLevels, AreasLargerThanTheImagesAreSkipped) {
  const Plane p = random_plane(40, 40, 21);
  HeaderImage s16(512, 43, (uint32_t)FPNF_DEPTH_16S);
  infIntegralImage_8u16u_32s_C1R_Sparse_32shift(p.px.data(), 40, reinterpret_cast<uint16_t*>(s16->data), s16->step,
                                                nullptr, 0, 40, 40);
  HeaderImage narrow(30, 40, FPNF_DEPTH_8U, -1, 0xEE), low(40, 30, FPNF_DEPTH_8U, -1, 0xEE);
  fpnf_ComputeimgpyramidbasedonIntegral(narrow.get(), s16.get(), 40, 40, 1, 0, 0);
  fpnf_ComputeimgpyramidbasedonIntegral(low.get(), s16.get(), 40, 40, 1, 0, 0);
  HeaderImage ok(40, 40, FPNF_DEPTH_8U, -1, 0xEE);
  // A 40-row area needs 41 integral rows, so with 20 the call must leave a well-sized output
  // alone.
  HeaderImage short16(512, 20, (uint32_t)FPNF_DEPTH_16S);
  fpnf_ComputeimgpyramidbasedonIntegral(ok.get(), short16.get(), 40, 40, 1, 0, 0);
  // The 30 x 30 corner is the part that all three outputs have, as one is 30 wide and another 30
  // high.
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      ASSERT_EQ(narrow.row(y)[x], 0xEE);
      ASSERT_EQ(low.row(y)[x], 0xEE);
      ASSERT_EQ(ok.row(y)[x], 0xEE);
    }
}

TEST(FaceSmallIntegral, SmallRectAndGenericForms) {
  const Plane p = random_plane(50, 50, 9);
  const Sums ref = brute(p, false);
  // The header image may pad its rows, so the packed plane is copied pixel by pixel instead of as
  // one block.
  HeaderImage src(50, 50, FPNF_DEPTH_8U);
  for (int32_t y = 0; y < 50; ++y)
    for (int32_t x = 0; x < 50; ++x) src.row(y)[x] = p.at(x, y);
  {
    HeaderImage sum(51, 51, (uint32_t)FPNF_DEPTH_32S), sq(51, 51, (uint32_t)FPNF_DEPTH_32S);
    fpnf_nfIntegral_smallrect(src.get(), sum.get(), sq.get());
    // The generic form is given a 60 x 60 sum image to show that a larger one is accepted; the
    // sums still start at its top-left corner.
    HeaderImage sum2(60, 60, (uint32_t)FPNF_DEPTH_32S), sq64(51, 51, 0x80000040u);
    fpnf_nfIntegral(src.get(), sum2.get(), sq64.get());
    for (int32_t y = 0; y <= 50; ++y)
      for (int32_t x = 0; x <= 50; ++x) {
        // No cast is needed here: 2500 pixels sum to at most 637500, and their squares to at most
        // 162562500, so 32 bits hold both exactly.
        ASSERT_EQ(sum.at<uint32_t>(x, y), ref.S(x, y));
        ASSERT_EQ(sq.at<uint32_t>(x, y), ref.Q(x, y));
        ASSERT_EQ(sum2.at<uint32_t>(x, y), ref.S(x, y));
        ASSERT_EQ(sq64.at<uint64_t>(x, y), ref.Q(x, y));
      }
    EXPECT_TRUE(sum.GuardsIntact() && sq.GuardsIntact() && sum2.GuardsIntact() && sq64.GuardsIntact());
  }
  // Refusals write nothing: a sum image of the source's own size, a wrong depth, a 64-bit
  // squared image in the small-rectangle form, and a generic sum image too small.
  struct Bad {
    int32_t sw, sh;
    uint32_t sdepth;
    int32_t qw, qh;
    uint32_t qdepth;
    bool generic;
  };
  // Two entries shrink only the squared image, to 40 columns or to 50 rows where 51 are needed.
  // The sum image must stay untouched in those cases too, so the sizes have to be checked before
  // any writing starts.
  const Bad bad[] = {{50, 50, (uint32_t)FPNF_DEPTH_32S, 51, 51, (uint32_t)FPNF_DEPTH_32S, false},
                     {51, 51, (uint32_t)FPNF_DEPTH_16S, 51, 51, (uint32_t)FPNF_DEPTH_32S, false},
                     {51, 51, (uint32_t)FPNF_DEPTH_32S, 51, 51, 0x80000040u, false},
                     {51, 51, (uint32_t)FPNF_DEPTH_32S, 40, 51, (uint32_t)FPNF_DEPTH_32S, false},
                     {50, 51, (uint32_t)FPNF_DEPTH_32S, 51, 51, (uint32_t)FPNF_DEPTH_32S, true},
                     {51, 51, (uint32_t)FPNF_DEPTH_32S, 51, 50, 0x80000040u, true}};
  for (const Bad& b : bad) {
    HeaderImage sum(b.sw, b.sh, b.sdepth, -1, 0x3C), sq(b.qw, b.qh, b.qdepth, -1, 0x3C);
    if (b.generic)
      fpnf_nfIntegral(src.get(), sum.get(), sq.get());
    else
      fpnf_nfIntegral_smallrect(src.get(), sum.get(), sq.get());
    // The loop runs over step bytes, not pixels, so padding and every byte of wide entries are
    // covered.
    for (int32_t y = 0; y < b.sh; ++y)
      for (int32_t x = 0; x < sum->step; ++x) ASSERT_EQ(sum.row(y)[x], 0x3C);
    for (int32_t y = 0; y < b.qh; ++y)
      for (int32_t x = 0; x < sq->step; ++x) ASSERT_EQ(sq.row(y)[x], 0x3C);
  }
}

}  // namespace

namespace {

// The edge response at image point (x, y), straight from the pixels.
int edge_at(const Plane& p, int x, int y) {
  auto box = [&](int x0, int y0, int w, int h) {
    int s = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) s += p.at(x0 + c, y0 + r);
    return s;
  };
  // The window is 8 x 8: its left half minus its right half. Bright on the left gives a positive
  // response, and a flat area gives 0.
  const int outer = box(x, y, 4, 8) - box(x + 4, y, 4, 8);
  const int inner = box(x + 2, y + 2, 2, 4) - box(x + 4, y + 2, 2, 4);
  // The inner 4 x 4 difference counts three times more. A full edge gives 8160 + 3 x 2040 = 14280,
  // and a sixteenth of that is 892, so strong edges reach the clamp below.
  const int v = (outer + 3 * inner) / 16;
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

}  // namespace

TEST(FaceEdgeMap, MatchesADirectComputationInEveryModeWithItsIntegral) {
  struct Case {
    int32_t w, h, mode, sx, sy;
    int lo, hi;
  } cases[] = {
      {37, 29, 0, 2, 3, 0, 255}, {37, 29, 1, 2, 3, 0, 255}, {37, 29, 2, 3, 2, 0, 255},
      {40, 40, 8, 3, 2, 0, 255}, {8, 8, 0, 2, 3, 0, 255},   {64, 48, 0, 2, 3, 120, 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    Plane p = random_plane(c.w, c.h, 9 + c.mode + c.w, c.lo, c.hi);
    // Strong edges both ways in the top rows: saturation and negative responses.
    for (int y = 0; y < 8 && y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) p.px[static_cast<size_t>(y) * c.w + x] = (x / 4) % 2 ? 0 : 255;
    HeaderImage img(c.w, c.h, FPNF_DEPTH_8U);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) img.row(y)[x] = p.at(x, y);
    HeaderImage sum(c.w + 1, c.h + 1, (uint32_t)FPNF_DEPTH_32S);
    fpnf_nfIntegral(img.get(), sum.get(), nullptr);
    // Counts the 8 x 8 windows that fit at the mode's steps. For 37 x 29 at steps 2 and 3 this
    // gives 15 x 8, and an 8 x 8 image gives a single window.
    const int ow = (c.w - 8) / c.sx + 1, oh = (c.h - 8) / c.sy + 1;
    HeaderImage map(ow + 3, oh + 2, FPNF_DEPTH_8U, -1, 0xAB);  // larger than the map
    HeaderImage mapSum(ow + 1, oh + 1, (uint32_t)FPNF_DEPTH_32S);
    // The sizes start at -1 so that the checks below prove the call filled them in.
    FDHaarEdgeMap rec{sum.get(), map.get(), mapSum.get(), -1, -1};
    ASSERT_EQ(0, fpnf_GetHaarEdgeSumMap(&rec, c.mode));
    EXPECT_EQ(ow, rec.mapWidth);
    EXPECT_EQ(oh, rec.mapHeight);
    int saturated = 0, zero = 0;
    std::vector<int64_t> want((ow + 1) * (oh + 1), 0);
    for (int j = 0; j < oh; ++j)
      for (int i = 0; i < ow; ++i) {
        const int v = edge_at(p, i * c.sx, j * c.sy);
        ASSERT_EQ(v, map.row(j)[i]) << i << "," << j;
        saturated += v == 255;
        zero += v == 0;
        want[(j + 1) * (ow + 1) + i + 1] =
            v + want[(j + 1) * (ow + 1) + i] + want[j * (ow + 1) + i + 1] - want[j * (ow + 1) + i];
      }
    // The first window lies wholly in the stripes with white on its left, so at least one response
    // saturates in every case.
    EXPECT_GT(saturated, 0);
    // A one-column map has only that first window, so it can't show the opposite edge.
    if (ow > 2) {
      EXPECT_GT(zero, 0);  // the stripes' other phase
    }
    for (int j = 0; j <= oh; ++j)
      for (int i = 0; i <= ow; ++i) ASSERT_EQ(want[j * (ow + 1) + i], mapSum.at<int32_t>(i, j)) << i << "," << j;
    EXPECT_EQ(0xAB, map.row(0)[ow]);  // nothing written beyond the map
    EXPECT_TRUE(map.GuardsIntact());
    EXPECT_TRUE(mapSum.GuardsIntact());
  }
}

TEST(FaceEdgeMap, UnusableImagesAreRefused) {
  HeaderImage img(20, 20, FPNF_DEPTH_8U), sum(21, 21, (uint32_t)FPNF_DEPTH_32S);
  HeaderImage small(7, 8, FPNF_DEPTH_8U), smallSum(8, 9, (uint32_t)FPNF_DEPTH_32S);
  fpnf_nfIntegral(img.get(), sum.get(), nullptr);
  // For a 20 x 20 image, mode 0 steps by 2 and 3: 12 / 2 + 1 = 7 columns and 12 / 3 + 1 = 5 rows.
  // Mode 2 swaps the steps, so these same images are two rows short for it.
  HeaderImage map(7, 5, FPNF_DEPTH_8U), mapSum(8, 6, (uint32_t)FPNF_DEPTH_32S);  // mode 0: 7 x 5
  HeaderImage shortMap(6, 5, FPNF_DEPTH_8U), shortSum(7, 6, (uint32_t)FPNF_DEPTH_32S);
  struct Case {
    const char* name;
    FDHaarEdgeMap rec;
    int32_t mode, code;
  } cases[] = {
      {"fits", {sum.get(), map.get(), mapSum.get(), 0, 0}, 0, 0},
      {"null integral", {nullptr, map.get(), mapSum.get(), 0, 0}, 0, 2},
      {"null map", {sum.get(), nullptr, mapSum.get(), 0, 0}, 0, 2},
      {"null map integral", {sum.get(), map.get(), nullptr, 0, 0}, 0, 2},
      {"8-bit integral", {img.get(), map.get(), mapSum.get(), 0, 0}, 0, 2},
      {"32-bit map", {sum.get(), mapSum.get(), mapSum.get(), 0, 0}, 0, 2},
      {"image under 8 columns", {smallSum.get(), map.get(), mapSum.get(), 0, 0}, 0, 2},
      {"map a column short", {sum.get(), shortMap.get(), mapSum.get(), 0, 0}, 0, 2},
      {"map integral a column short", {sum.get(), map.get(), shortSum.get(), 0, 0}, 0, 2},
      {"mode 2 needs 5 x 7", {sum.get(), map.get(), mapSum.get(), 0, 0}, 2, 2},
  };
  // The reference is not const because the call writes the map size into the record.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, fpnf_GetHaarEdgeSumMap(&c.rec, c.mode));
    if (c.code) {
      EXPECT_EQ(0, c.rec.mapWidth);
    }
  }
  EXPECT_EQ(2, fpnf_GetHaarEdgeSumMap(nullptr, 0));
}
