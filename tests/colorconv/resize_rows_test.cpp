/*
 * Tests gray and NV21 resizing at three depths: the mcvResize entry point, the ByRows kernels with
 * their own argument checks, and the routines that interpolate, blend or pick samples for a single
 * row. Expected pixels come from the per-pixel formulas in resizeref, through ExpectLuma and
 * ExpectPair, which CheckWhole runs over a finished destination. mcvResize takes a half-open range
 * of destination rows and either a work buffer of 12 bytes per destination column or null with
 * size 0, in which case it gets its own. Snapshots and guard bytes show writes outside the range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::RowPtr;
using lumitest::TestImage;
using resizeref::Center;

namespace {

// Source w x h, destination W x H.
struct Size {
  int w, h, W, H;
};

// Downscales, upscales, odd sizes, mixed directions.
const Size kSizes[] = {{40, 30, 13, 9},  {13, 9, 40, 30}, {33, 17, 16, 31}, {17, 33, 33, 16},
                       {64, 48, 32, 24}, {7, 5, 7, 5},    {31, 15, 47, 7},  {3, 3, 19, 21}};

// Expected luma of a gray or NV21 destination pixel.
uint8_t ExpectLuma(const ImageMatrix& s, int W, int H, int x, int y, bool nearest) {
  // Both references share the taps of Center. Nearest turns a weight into a choice at 128,
  // bilinear keeps it as a blend of lo and hi in 256ths.
  return nearest ? resizeref::CenterNearest(s.plane[0], s.pitch[0], s.width, s.height, W, H, x, y)
                 : resizeref::CenterBilinear(s.plane[0], s.pitch[0], s.width, s.height, W, H, x, y);
}

// Expected VU pair k of destination chroma row j: the source pair covering x0 of the pair's
// left pixel, on the chroma row of y0 of the row pair's upper row (both kept inside the plane).
void ExpectPair(const ImageMatrix& s, int W, int H, int k, int j, uint8_t out[2]) {
  // Clearing the low bit moves to the first byte of the pair. With a source 3 wide there is one
  // whole pair: pair 8 of 19 destination columns gets lo = 2, and the next line brings it back to
  // 0.
  int x = Center(s.width, W, 2 * k).lo & ~1;
  x = std::min(x, (s.width - 2) & ~1);
  // A source 3 high has the single chroma row 0, so row pair 9 of 21, with lo = 2 and half of that
  // 1, is held at 0.
  int r = std::min(Center(s.height, H, 2 * j).lo >> 1, s.height / 2 - 1);
  out[0] = RowPtr(s, 1, r)[x];
  out[1] = RowPtr(s, 1, r)[x + 1];
}

void CheckWhole(const ImageMatrix& s, const ImageMatrix& d, bool nearest) {
  // One count covers luma and chroma: after five mismatches both loops stop, so a broken luma
  // plane can hide chroma errors in the same run. ADD_FAILURE lets the calling test go on to its
  // next size.
  int bad = 0;
  for (int y = 0; y < d.height && bad < 5; ++y)
    for (int x = 0; x < d.width && bad < 5; ++x) {
      uint8_t e = ExpectLuma(s, d.width, d.height, x, y, nearest);
      if (RowPtr(d, 0, y)[x] != e) {
        ++bad;
        ADD_FAILURE() << "luma (" << x << "," << y << ") " << int(RowPtr(d, 0, y)[x]) << " expected " << int(e);
      }
    }
  // Gray has no second plane to look at.
  if (d.format != PIXFMT_NV21) return;
  for (int j = 0; j < d.height / 2 && bad < 5; ++j)
    for (int k = 0; k < d.width / 2 && bad < 5; ++k) {
      uint8_t e[2];
      ExpectPair(s, d.width, d.height, k, j, e);
      const uint8_t* p = RowPtr(d, 1, j) + 2 * k;
      if (p[0] != e[0] || p[1] != e[1]) {
        ++bad;
        ADD_FAILURE() << "chroma pair " << k << " row " << j;
      }
    }
}

TEST(ResizeEntry, MatchesThePerPixelFormulaForEveryModeAndSize) {
  for (uint32_t f : {PIXFMT_GRAY, PIXFMT_NV21}) {
    for (const Size& z : kSizes) {
      // Mode 2 alone is checked against the nearest formula; 0, 1 and the out-of-the-way value 7
      // must give bilinear output.
      for (int mode : {0, 1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " " << z.w << "x" << z.h << " -> " << z.W
                                        << "x" << z.H << " mode " << mode);
        // mcvResize answers these sizes with -2, so a row of this kind added to kSizes would fail
        // the status check below.
        if (z.W <= 2 || z.H <= 2 || z.h <= 2) continue;
        TestImage src(f, z.w, z.h, 3);
        src.FillRandom(z.w * 7 + z.H);
        TestImage dst(f, z.W, z.H, 5);
        // A random start keeps an unwritten pixel from passing as a plausible constant result.
        dst.FillRandom(99);
        std::vector<uint8_t> buf(12 * z.W);
        ASSERT_EQ(mcvResize(buf.data(), buf.size(), src.get(), dst.get(), mode, 0, z.H), 0);
        CheckWhole(*src, *dst, mode == 2);
      }
    }
  }
}

TEST(ResizeEntry, RefusesBadArgumentsBeforeWriting) {
  TestImage src(PIXFMT_GRAY, 16, 16), dst(PIXFMT_GRAY, 8, 8), nv(PIXFMT_NV21, 16, 16), rgb(PIXFMT_RGB888, 8, 8);
  TestImage tiny(PIXFMT_GRAY, 2, 8), flat(PIXFMT_GRAY, 8, 2);
  src.FillRandom(1);
  dst.FillConstant(77);
  std::vector<uint8_t> buf(12 * 8);
  // The altered matrices are copies of the descriptor, so the images themselves keep their true
  // sizes for the other cases.
  ImageMatrix zero_wide = *src;
  zero_wide.width = 0;
  ImageMatrix src_h2 = *src;
  src_h2.height = 2;
  ImageMatrix rgb_src = *rgb;
  struct Case {
    const char* what;
    void* b;
    uint32_t size;
    const ImageMatrix* s;
    ImageMatrix* d;
    // Rows first up to, but not including, end. Both must lie in 0..H, which the cases with -1 and
    // 9 probe for H = 8.
    int first, end;
    McvStatus code;
  } cases[] = {
      {"null source", buf.data(), 96, nullptr, dst.get(), 0, 8, -1},
      {"null destination", buf.data(), 96, src.get(), nullptr, 0, 8, -1},
      {"destination 2 wide", buf.data(), 96, src.get(), tiny.get(), 0, 8, -2},
      {"destination 2 high", buf.data(), 96, src.get(), flat.get(), 0, 2, -2},
      {"source 2 high", buf.data(), 96, &src_h2, dst.get(), 0, 8, -2},
      {"source 0 wide", buf.data(), 96, &zero_wide, dst.get(), 0, 8, -2},
      {"buffer one byte short", buf.data(), 95, src.get(), dst.get(), 0, 8, -2},
      {"first below 0", buf.data(), 96, src.get(), dst.get(), -1, 8, -2},
      {"first above H", buf.data(), 96, src.get(), dst.get(), 9, 9, -2},
      {"end above H", buf.data(), 96, src.get(), dst.get(), 0, 9, -2},
      {"end below 0", buf.data(), 96, src.get(), dst.get(), 0, -1, -2},
      {"formats differ", buf.data(), 96, nv.get(), dst.get(), 0, 8, -2},
      {"format without a kernel", buf.data(), 96, &rgb_src, rgb.get(), 0, 8, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot is taken anew for each case, so a write by one case is reported there and does
    // not spill into the next.
    auto before = resizeref::Snapshot(dst);
    EXPECT_EQ(mcvResize(c.b, c.size, c.s, c.d, 0, c.first, c.end), c.code);
    EXPECT_EQ(resizeref::Snapshot(dst), before);
  }
  // The smallest accepted destination, an empty range and the range H..H.
  TestImage d3(PIXFMT_GRAY, 3, 3);
  // 36 bytes are exactly 12 for each of the 3 columns.
  EXPECT_EQ(mcvResize(buf.data(), 36, src.get(), d3.get(), 0, 0, 3), 0);
  auto before = resizeref::Snapshot(dst);
  EXPECT_EQ(mcvResize(buf.data(), 96, src.get(), dst.get(), 0, 4, 4), 0);
  // first == H is still valid and writes nothing, while first = 9 was refused above.
  EXPECT_EQ(mcvResize(buf.data(), 96, src.get(), dst.get(), 0, 8, 8), 0);
  // Both ends are inside 0..8 but reversed; that counts as an empty range with status 0, not as an
  // error.
  EXPECT_EQ(mcvResize(buf.data(), 96, src.get(), dst.get(), 0, 6, 2), 0);
  EXPECT_EQ(resizeref::Snapshot(dst), before);
}

TEST(ResizeEntry, SameSizeIsAnExactCopy) {
  for (uint32_t f : {PIXFMT_GRAY, PIXFMT_NV21})
    for (int mode : {0, 2}) {
      TestImage src(f, 37, 22, 4), dst(f, 37, 22, 9);
      src.FillRandom(f + mode);
      // At scale 1 the position is f = (i + 0.5) - 0.5 = i, so lo = i with weight 0 on hi.
      // Bilinear therefore has to reproduce the source exactly, just as nearest does.
      ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), mode, 0, 22), 0);
      EXPECT_EQ(lumitest::CompareAreas(*src, 0, 0, *dst, 0, 0, 37, 22), 0);
    }
}

TEST(ResizeEntry, ConstantImagesStayConstantUpAndDown) {
  for (const Size& z : kSizes) {
    if (z.W <= 2 || z.H <= 2 || z.h <= 2) continue;
    for (int mode : {0, 2}) {
      TestImage src(PIXFMT_NV21, z.w, z.h), dst(PIXFMT_NV21, z.W, z.H);
      ImageMatrix& s = *src;
      std::memset(s.plane[0], 201, s.pitch[0] * z.h);
      // The bound x + 1 < w leaves out the half pair of an odd width. V and U get different
      // values, 30 and 222, so swapped bytes would fail.
      for (int r = 0; r < z.h / 2; ++r)
        for (int x = 0; x + 1 < z.w; x += 2) resizeref::MutRow(s, 1, r)[x] = 30, resizeref::MutRow(s, 1, r)[x + 1] = 222;
      ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), mode, 0, z.H), 0);
      // Weights add up to 256 on both axes, so 201 * 256 * 256 >> 16 is 201 again with no rounding
      // loss.
      for (int y = 0; y < z.H; ++y)
        for (int x = 0; x < z.W; ++x) ASSERT_EQ(RowPtr(*dst, 0, y)[x], 201) << x << "," << y;
      for (int j = 0; j < z.H / 2; ++j)
        for (int k = 0; k < z.W / 2; ++k) {
          ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k], 30);
          ASSERT_EQ(RowPtr(*dst, 1, j)[2 * k + 1], 222);
        }
    }
  }
}

TEST(ResizeEntry, HalvingIsTheFloorMeanOfEachBlock) {
  TestImage src(PIXFMT_GRAY, 64, 40, 3), dst(PIXFMT_GRAY, 32, 20);
  src.FillRandom(17);
  // The worked block 10, 13 over 10, 13 truncates to 11.
  ImageMatrix& s = *src;
  s.plane[0][0] = 10, s.plane[0][1] = 13, s.plane[0][s.pitch[0]] = 10, s.plane[0][s.pitch[0] + 1] = 13;
  ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), 0, 0, 20), 0);
  EXPECT_EQ(RowPtr(*dst, 0, 0)[0], 11);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 32; ++x) {
      // At scale 2 the position is f = 2 * i + 0.5, weight 128 on both axes, so the blend is sum *
      // 128 * 128 >> 16, which equals sum / 4 rounded down. The block above has the sum 46, and 46
      // / 4 gives 11.
      int sum = RowPtr(s, 0, 2 * y)[2 * x] + RowPtr(s, 0, 2 * y)[2 * x + 1] + RowPtr(s, 0, 2 * y + 1)[2 * x] +
                RowPtr(s, 0, 2 * y + 1)[2 * x + 1];
      ASSERT_EQ(RowPtr(*dst, 0, y)[x], sum / 4) << x << "," << y;
    }
}

TEST(ResizeEntry, OutputsStayWithinTheirSourceNeighbourhood) {
  for (const Size& z : kSizes) {
    if (z.W <= 2 || z.H <= 2 || z.h <= 2) continue;
    TestImage src(PIXFMT_GRAY, z.w, z.h), dst(PIXFMT_GRAY, z.W, z.H);
    src.FillRandom(z.W * 3 + z.h);
    ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), 0, 0, z.H), 0);
    for (int y = 0; y < z.H; ++y)
      for (int x = 0; x < z.W; ++x) {
        auto tx = Center(z.w, z.W, x), ty = Center(z.h, z.H, y);
        // Start values are reversed so that the first sample replaces both. The check rests on
        // bounds rather than on the exact formula: weights are not negative and sum to 256, so
        // even the truncated blend cannot fall below the smallest tap.
        int lo = 255, hi = 0;
        for (int yy : {ty.lo, ty.hi})
          for (int xx : {tx.lo, tx.hi}) lo = std::min<int>(lo, RowPtr(*src, 0, yy)[xx]), hi = std::max<int>(hi, RowPtr(*src, 0, yy)[xx]);
        int v = RowPtr(*dst, 0, y)[x];
        ASSERT_TRUE(v >= lo && v <= hi) << x << "," << y;
      }
  }
}

TEST(ResizeEntry, EnlargingByTwoAndNearestTies) {
  // Column 0 sits left of the first centre and takes column 0 alone; column 1 has weight 64.
  TestImage src(PIXFMT_GRAY, 4, 4), dst(PIXFMT_GRAY, 8, 8);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) resizeref::MutRow(*src, 0, y)[x] = static_cast<uint8_t>(40 * x + 8 * y);
  ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), 0, 0, 8), 0);
  // Pixel 0 has f = -0.25. lo is held at 0 and hi is 0 as well, so the weight of 64 blends the
  // sample with itself.
  EXPECT_EQ(RowPtr(*dst, 0, 0)[0], 0);
  // The row above gives 40 * 64 = 2560; both row taps are row 0, so the vertical weights add up to
  // 256 and the result is 2560 * 256 >> 16 = 10.
  EXPECT_EQ(RowPtr(*dst, 0, 0)[1], (40 * 64 * 256) >> 16);
  // Nearest takes the nearer sample: 6 onto 4 has f = 0.25, 1.75, 3.25, 4.75.
  TestImage n_src(PIXFMT_GRAY, 6, 6), n_dst(PIXFMT_GRAY, 4, 4);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) resizeref::MutRow(*n_src, 0, y)[x] = static_cast<uint8_t>(10 * y + x);
  // 6 onto 4: f = 0.25, 1.75, 3.25, 4.75 -> 0, 2, 3, 5.
  ASSERT_EQ(mcvResize(nullptr, 0, n_src.get(), n_dst.get(), 2, 0, 4), 0);
  // The weights are 64, 192, 64 and 192, so the picks alternate between lo and hi: 0, 2, 3, 5.
  const int picks[4] = {0, 2, 3, 5};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(RowPtr(*n_dst, 0, y)[x], 10 * picks[y] + picks[x]);
  // Halving puts every centre at a fraction of exactly one half: ties go right and down.
  TestImage h_src(PIXFMT_GRAY, 8, 8), h_dst(PIXFMT_GRAY, 4, 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) resizeref::MutRow(*h_src, 0, y)[x] = static_cast<uint8_t>(10 * y + x);
  ASSERT_EQ(mcvResize(nullptr, 0, h_src.get(), h_dst.get(), 2, 0, 4), 0);
  // A weight of exactly 128 is not below 128, so hi = 2 * i + 1 is taken on both axes.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(RowPtr(*h_dst, 0, y)[x], 10 * (2 * y + 1) + 2 * x + 1);
}

TEST(ResizeEntry, BandsEqualOneWholeCallAndTouchNothingElse) {
  for (uint32_t f : {PIXFMT_GRAY, PIXFMT_NV21})
    for (int mode : {0, 2})
      for (const Size& z : kSizes) {
        if (z.W <= 2 || z.H <= 2 || z.h <= 2) continue;
        SCOPED_TRACE(testing::Message() << f << " mode " << mode << " " << z.W << "x" << z.H);
        TestImage src(f, z.w, z.h, 2);
        src.FillRandom(5);
        TestImage whole(f, z.W, z.H, 6), bands(f, z.W, z.H, 6);
        // The same seed gives both destinations the same starting bytes. Their full snapshots can
        // then be compared, padding included, and bytes that no call writes still match.
        whole.FillRandom(6);
        bands.FillRandom(6);
        auto untouched = resizeref::Snapshot(bands);
        std::vector<uint8_t> buf(12 * z.W);
        ASSERT_EQ(mcvResize(buf.data(), buf.size(), src.get(), whole.get(), mode, 0, z.H), 0);
        // Band starts are even, so no chroma row is split between two bands. For H = 9 the bands
        // are 0..4, 4..8 and 8..9, and the last begins past the four chroma rows.
        for (int y = 0; y < z.H; y += 4)
          ASSERT_EQ(mcvResize(buf.data(), buf.size(), src.get(), bands.get(), mode, y, std::min(y + 4, z.H)), 0);
        EXPECT_EQ(resizeref::Snapshot(bands), resizeref::Snapshot(whole));
        // Bytes past each row's width and past the written chroma are those of before.
        auto after = resizeref::Snapshot(bands);
        for (int k = 0; k < bands.planes(); ++k) {
          const int pitch = bands.matrix().pitch[k];
          // An odd width has no chroma for its last column: 13 columns give 6 pairs, so bytes 0 to
          // 11 of a chroma row are written and byte 12 must keep its old value.
          const int written = k == 0 ? z.W : 2 * (z.W / 2);
          for (int r = 0; r < bands.shape(k).rows; ++r)
            for (int i = written; i < pitch; ++i) ASSERT_EQ(after[k][r * pitch + i], untouched[k][r * pitch + i]);
        }
      }
}

TEST(ResizeEntry, Nv21RangeWritesItsLumaAndChromaRowsOnly) {
  TestImage src(PIXFMT_NV21, 32, 24), dst(PIXFMT_NV21, 16, 12);
  src.FillRandom(8);
  dst.FillConstant(0xEE);
  ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), 0, 2, 5), 0);
  TestImage ref(PIXFMT_NV21, 16, 12);
  ASSERT_EQ(mcvResize(nullptr, 0, src.get(), ref.get(), 0, 0, 12), 0);
  for (int y = 0; y < 12; ++y) {
    bool in = y >= 2 && y < 5;
    EXPECT_EQ(std::memcmp(RowPtr(*dst, 0, y), in ? RowPtr(*ref, 0, y) : std::vector<uint8_t>(16, 0xEE).data(), 16), 0)
        << "luma row " << y;
  }
  for (int j = 0; j < 6; ++j) {
    // Luma rows 2 and 3 bring chroma row 1. Luma row 4 brings chroma row 2, although its partner
    // row 5 is outside the range.
    bool in = j == 1 || j == 2;
    EXPECT_EQ(std::memcmp(RowPtr(*dst, 1, j), in ? RowPtr(*ref, 1, j) : std::vector<uint8_t>(16, 0xEE).data(), 16), 0)
        << "chroma row " << j;
  }
}

TEST(ResizeEntry, OddSizesStayInsideTheChromaPlanes) {
  // Odd destination heights have H >> 1 chroma rows; odd source sizes end in a half pair
  // and a missing chroma row. Tight planes put the guard bytes right behind them.
  const Size odd[] = {{9, 7, 5, 5}, {9, 7, 17, 9}, {5, 5, 9, 3}, {33, 31, 7, 13}};
  for (const Size& z : odd)
    for (int mode : {0, 2}) {
      TestImage src(PIXFMT_NV21, z.w, z.h), dst(PIXFMT_NV21, z.W, z.H);
      src.FillRandom(z.w + z.W);
      ASSERT_EQ(mcvResize(nullptr, 0, src.get(), dst.get(), mode, 0, z.H), 0);
      // The formula check finds samples taken from the wrong pair or row; the guards then show
      // stray writes.
      CheckWhole(*src, *dst, mode == 2);
      EXPECT_TRUE(src.GuardsIntact() && dst.GuardsIntact());
    }
}

TEST(ResizeEntry, OwnBufferMatchesACallersBufferAndIsFreed) {
  TestImage src(PIXFMT_NV21, 50, 40), a(PIXFMT_NV21, 22, 18), b(PIXFMT_NV21, 22, 18);
  src.FillRandom(4);
  std::vector<uint8_t> buf(12 * 22);
  {
    // The block ends the life of leaks right after the call, before the second resize and the
    // comparisons allocate anything.
    HeapLeakCheck leaks;
    ASSERT_EQ(mcvResize(nullptr, 0, src.get(), a.get(), 0, 0, 18), 0);
  }
  ASSERT_EQ(mcvResize(buf.data(), buf.size(), src.get(), b.get(), 0, 0, 18), 0);
  EXPECT_EQ(resizeref::Snapshot(a), resizeref::Snapshot(b));
  // Without memory the kernel sees no buffer: -1 and the destination as it was.
  HeapLeakCheck leaks;
  // c is declared after leaks and so is destroyed before it, which returns its memory first.
  TestImage c(PIXFMT_NV21, 22, 18);
  c.FillConstant(3);
  // The failure is set up once c exists and cleared straight after the call, so it does not reach
  // allocations made by the test itself.
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(mcvResize(nullptr, 0, src.get(), c.get(), 0, 0, 18), -1);
  MMemTestFailAt(nullptr, 0, 0);
  for (int y = 0; y < 18; ++y) EXPECT_EQ(RowPtr(*c, 0, y)[0], 3);
}

TEST(ResizeRowKernels, CheckTheirOwnPlanesBufferAndRows) {
  TestImage src(PIXFMT_NV21, 16, 16), dst(PIXFMT_NV21, 8, 8);
  std::vector<uint8_t> buf(12 * 8 + 2);
  ImageMatrix no_chroma = *dst;
  no_chroma.plane[1] = nullptr;
  EXPECT_EQ(mcvResizeNV21BilinearByRows(buf.data(), 96, src.get(), &no_chroma, 0, 8), -1);
  // Unlike mcvResize, the row kernels do not replace a null buffer with one of their own.
  EXPECT_EQ(mcvResizeNV21NearestByRows(nullptr, 96, src.get(), dst.get(), 0, 8), -1);
  EXPECT_EQ(mcvResizeNV21BilinearByRows(buf.data(), 95, src.get(), dst.get(), 0, 8), -2);
  // Single-component kernels need 10 bytes per column, 80 here. The next call passes with exactly
  // that, and with NV21 images, of which a single component is resized.
  EXPECT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data(), 79, src.get(), dst.get(), 0, 8), -2);
  EXPECT_EQ(mcvResizeSingleComponentNearestByRows(buf.data(), 80, src.get(), dst.get(), 0, 8), 0);
  // A buffer not aligned for its 16-bit tables.
  EXPECT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data() + 1, 80, src.get(), dst.get(), 0, 8), -2);
  EXPECT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data(), 80, src.get(), dst.get(), 0, 9), -2);
}

TEST(ResizeRowRoutines, BodiesAndTailsGiveTheScalarFormula) {
  // Lengths just below, at and just above 16 and 32 reach full blocks, lone tails and both
  // together. The extra element at index n of the outputs is a guard.
  for (int n : {1, 15, 16, 17, 31, 32, 33, 100}) {
    std::vector<uint8_t> src(64), o8(n + 1, 0xAB), pa(n), pb(n);
    std::vector<uint16_t> x0(n), x1(n), wx(n), a(n), b(n), o16(n + 1, 0xABCD);
    for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int i = 0; i < n; ++i) {
      // x0 is at most 62, so x1 stays at or below 63, the last index of src.
      x0[i] = (i * 7) % 63, x1[i] = x0[i] + 1, wx[i] = (i * 29) % 256;
      // 65280 = 255 * 256 is the largest value a horizontal pass can produce, hence the modulus
      // 65281.
      a[i] = static_cast<uint16_t>((i * 977) % 65281), b[i] = static_cast<uint16_t>((i * 4099) % 65281);
      // i and 200 - i would first be equal at i = 100, past the last index 99, so a pick from the
      // wrong row differs in every byte.
      pa[i] = static_cast<uint8_t>(i), pb[i] = static_cast<uint8_t>(200 - i);
    }
    mcvResizeHorzRow(src.data(), o16.data(), n, x0.data(), x1.data(), wx.data());
    for (int i = 0; i < n; ++i) ASSERT_EQ(o16[i], src[x0[i]] * (256 - wx[i]) + src[x1[i]] * wx[i]);
    EXPECT_EQ(o16[n], 0xABCD);
    // 0 and 256 select one row alone; 127 and 128 lie on either side of the nearest decision.
    for (int w : {0, 1, 127, 128, 255, 256}) {
      mcvResizeBlendRows(a.data(), b.data(), o8.data(), n, w);
      // This is a * (256 - w) + b * w rearranged. b - a may be negative, but the sum is not: a =
      // 65280, b = 0, w = 256 gives exactly 0.
      for (int i = 0; i < n; ++i) ASSERT_EQ(o8[i], ((a[i] << 8) + (b[i] - a[i]) * w) >> 16) << n << " " << w;
      EXPECT_EQ(o8[n], 0xAB);
      mcvResizeNearestPickRow(pa.data(), pb.data(), o8.data(), n, w);
      EXPECT_EQ(std::memcmp(o8.data(), w < 128 ? pa.data() : pb.data(), n), 0);
      EXPECT_EQ(o8[n], 0xAB);
    }
    mcvResizeNearestRow(src.data(), o8.data(), n, x0.data(), x1.data(), wx.data());
    for (int i = 0; i < n; ++i) ASSERT_EQ(o8[i], wx[i] < 128 ? src[x0[i]] : src[x1[i]]);
    EXPECT_EQ(o8[n], 0xAB);
  }
}

TEST(ResizeRowRoutines, BlendGivesTheTruncated32BitSumForEveryWeight) {
  // Pass values are sums of two byte products (0..65280); the extremes and the byte edges.
  std::vector<uint16_t> v = {0, 1, 127, 128, 255, 256, 257, 511, 32767, 32768, 65024, 65279, 65280};
  // Unsigned wraparound makes the sequence repeatable on any platform. It fills the list up to 64
  // values, and the modulus keeps them within the range of pass values.
  for (uint32_t x = 7; v.size() < 64; x = x * 1103515245u + 12345u) v.push_back(static_cast<uint16_t>((x >> 8) % 65281));
  std::vector<uint16_t> a, b;
  // Ordered pairs give 64 * 64 = 4096 elements, so both rising and falling blends occur, as do
  // equal rows.
  for (uint16_t p : v)
    for (uint16_t q : v) a.push_back(p), b.push_back(q);
  std::vector<uint8_t> out(a.size());
  for (int w = 0; w <= 256; ++w) {
    mcvResizeBlendRows(a.data(), b.data(), out.data(), static_cast<int32_t>(a.size()), w);
    // The largest sum is 65280 * 256 = 16711680, which fits 32 bits and shifts down to 255.
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_EQ(out[i], (uint32_t(a[i]) * (256 - w) + uint32_t(b[i]) * w) >> 16) << a[i] << " " << b[i] << " " << w;
  }
}

}  // namespace
