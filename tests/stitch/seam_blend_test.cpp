// The seam blend of one overlap (cost map, seam search, band, pyramid filters, multi-band
// blend) and the crop search, on small fixtures with answers computed independently.
#include <gtest/gtest.h>

#include <climits>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch_render.h"
#include "mem_checks.h"
#include "mmem.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;

namespace {

struct Mask {
  Mask(int32_t w, int32_t h) {
    m.width = w;
    m.height = h;
    m.stride = ((w + 31) >> 5) * 4;
    m.size = m.stride * h;
    bits.assign(m.size, 0);
    m.bits = bits.data();
  }
  void Set(int32_t x, int32_t y) { bits[y * m.stride + (x >> 3)] |= 1 << (x & 7); }
  bool Get(int32_t x, int32_t y) const { return (bits[y * m.stride + (x >> 3)] >> (x & 7)) & 1; }
  void Fill(int32_t l, int32_t t, int32_t r, int32_t b) {
    for (int32_t y = t; y < b; ++y)
      for (int32_t x = l; x < r; ++x) Set(x, y);
  }
  MMMask m{};
  std::vector<uint8_t> bits;
};

// ---- Crop search ----

struct CropCase {
  const char* name;
  int32_t w, h;
  ImageRect set;  // the covered rectangle
  int32_t full, pano;
};

TEST(CropSearch, ResultLiesInsideTheCoverageAndKeepsMostOfIt) {
  const CropCase cases[] = {
      {"whole mask", 1000, 600, {0, 0, 1000, 600}, 0, 0},
      {"whole mask, circle", 1000, 600, {0, 0, 1000, 600}, 1, 800},
      {"inner block", 600, 400, {50, 30, 550, 370}, 0, 0},
      {"block at the corner", 500, 300, {0, 0, 430, 260}, 0, 0},
  };
  for (const CropCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mask mk(c.w, c.h);
    mk.Fill(c.set.left, c.set.top, c.set.right, c.set.bottom);
    const ImageRect rect{0, 0, c.w, c.h};
    ImageRect out{};
    ASSERT_EQ(SBMSearchCropRect(&out, &mk.m, &rect, c.pano, c.full), &out);
    if (c.set.left == 0 && c.set.right == c.w && c.set.top == 0 && c.set.bottom == c.h) {
      // A full mask: all of it, sizes aligned (multiples of 16; on the circle multiples of 4,
      // the width clamped to the circumference).
      const ImageRect want = c.full ? ImageRect{0, 0, 800, 600} : ImageRect{0, 0, 992, 592};
      EXPECT_EQ(out.left, want.left);
      EXPECT_EQ(out.top, want.top);
      EXPECT_EQ(out.right, want.right);
      EXPECT_EQ(out.bottom, want.bottom);
      continue;
    }
    ASSERT_LT(out.left, out.right);
    ASSERT_LT(out.top, out.bottom);
    for (int32_t y = out.top; y < out.bottom; ++y)
      for (int32_t x = out.left; x < out.right; ++x) ASSERT_TRUE(mk.Get(x, y)) << x << "," << y;
    const double kept = double(out.right - out.left) * (out.bottom - out.top) /
                        (double(c.set.right - c.set.left) * (c.set.bottom - c.set.top));
    EXPECT_GT(kept, 0.9);
    EXPECT_EQ(out.left % 4, 0);
    EXPECT_EQ((out.right - out.left) % 16, 0);
  }
  ImageRect out{}, rect{3, 4, 50, 60};
  SBMSearchCropRect(&out, nullptr, &rect, 0, 0);
  EXPECT_EQ(out.left, 3);
  EXPECT_EQ(out.bottom, 60);
  // Rectangles whose sides leave i32 are not searched: the sides count as 0.
  for (const ImageRect& wide : {ImageRect{INT32_MIN, 0, INT32_MAX, 60}, ImageRect{0, INT32_MIN, 50, INT32_MAX}}) {
    Mask small(64, 64);
    small.Fill(0, 0, 64, 64);
    ImageRect r{1, 1, 1, 1};
    SBMSearchCropRect(&r, &small.m, &wide, 0, 0);
    EXPECT_EQ(r.right - r.left, 0);
    for (auto* search : {SBMSearchCropRectByRows, SBMSearchCropRectByColumns}) {
      ImageRect q{};
      ASSERT_EQ(search(&q, &small.m, &wide, 5), &q);
      EXPECT_EQ(int64_t{q.right - q.left} * (q.bottom - q.top), 0);
    }
  }
  // Any line count: the row- and column-first passes stay on the mask.
  Mask mk(120, 80);
  mk.Fill(10, 5, 110, 75);
  const ImageRect whole{0, 0, 120, 80};
  for (int32_t n : {2, 3, 1000, INT32_MAX}) {
    SCOPED_TRACE(n);
    for (auto* search : {SBMSearchCropRectByRows, SBMSearchCropRectByColumns}) {
      ImageRect r{};
      ASSERT_EQ(search(&r, &mk.m, &whole, n), &r);
      EXPECT_GE(r.left, 0);
      EXPECT_GE(r.top, 0);
      EXPECT_LE(r.right, 120);
      EXPECT_LE(r.bottom, 80);
    }
  }
}

// ---- Pyramid filters ----

TEST(BandPyramid, ConstantPlanesStayConstantAndTheirLaplacianIsZero) {
  DeghostBlend b{};
  const int32_t taps3[3] = {8, 5, 1}, taps5[5] = {8, 8, 5, 2, 1};
  for (int32_t v : {0, 37, 255}) {
    const int32_t w = 30, h = 18;
    std::vector<int16_t> fine(w * h, static_cast<int16_t>(v));
    std::vector<uint16_t> coarse((w / 2) * (h / 2), 0xABCD);
    ASSERT_EQ(DBMReducePlane16(coarse.data(), fine.data(), w, h, &b), 0);
    for (uint16_t c : coarse) ASSERT_EQ(c, v);
    std::vector<uint16_t> lap(fine.begin(), fine.end());
    ASSERT_EQ(DBMSubtractExpanded16(lap.data(), coarse.data(), w, h, &b), 0);
    for (uint16_t c : lap) ASSERT_EQ(c, 0);  // every row and column, the borders included
    uint32_t row[8];
    const int16_t in[4] = {int16_t(v), int16_t(v), int16_t(v), int16_t(v)};
    DBMExpandRow16(row, in, 4, 5, taps5);
    for (uint32_t r : row) EXPECT_EQ(r, uint32_t(20 * v));
    uint32_t red[2];
    DBMReduceRow16(red, in, 4, taps3);
    for (uint32_t r : red) EXPECT_EQ(r, uint32_t(20 * v));
  }
  // Negative sums divide toward zero: -399 / 400 is 0, -400 / 400 is -1.
  const uint32_t w1[5] = {0, 0, static_cast<uint32_t>(-399) / 1, 0, 0};
  const int32_t one[5] = {1, 0, 0, 0, 0};
  uint16_t out = 7;
  DBMExpandColumn16(&out, w1, 0, 5, one);
  EXPECT_EQ(out, 0);
  const uint32_t w2[5] = {0, 0, static_cast<uint32_t>(-400), 0, 0};
  DBMExpandColumn16(&out, w2, 0, 5, one);
  EXPECT_EQ(static_cast<int16_t>(out), -1);
  EXPECT_EQ(DBMReducePlane16(nullptr, nullptr, 4, 4, &b), 2);
  EXPECT_EQ(DBMSubtractExpanded16(nullptr, nullptr, 4, 4, &b), 3);
}

// The row filters and the 2-D Laplacian step against the 1 5 8 5 1 kernel written out, with
// mirrored ends, on random rows of many lengths (the ends take the mirror, the middle not).
TEST(BandPyramid, FiltersMatchTheKernelWrittenOut) {
  auto mirror = [](int32_t i, int32_t e) { return i < 0 ? -i : i > e ? 2 * e - i : i; };
  const int32_t reduce[3] = {8, 5, 1}, expand[5] = {8, 8, 5, 2, 1};
  std::srand(11);
  for (int32_t n = 4; n <= 41; ++n) {
    SCOPED_TRACE(n);
    std::vector<int16_t> row(n);
    for (auto& v : row) v = static_cast<int16_t>(std::rand() % 600 - 300);
    std::vector<uint32_t> got(2 * n);
    DBMReduceRow16(got.data(), row.data(), n, reduce);
    const int32_t e = (n & ~1) - 1;
    for (int32_t i = 0; i < n / 2; ++i) {
      const int32_t c = 2 * i;
      const int32_t want = 8 * row[c] + 5 * (row[mirror(c - 1, e)] + row[mirror(c + 1, e)]) +
                           (row[mirror(c - 2, e)] + row[mirror(c + 2, e)]);
      ASSERT_EQ(static_cast<int32_t>(got[i]), want) << i;
    }
    DBMExpandRow16(got.data(), row.data(), n, 5, expand);
    std::vector<uint32_t> wide(row.begin(), row.end());
    std::vector<uint32_t> got32(2 * n);
    DBMExpandRow32(got32.data(), wide.data(), n, 5, expand);
    for (int32_t m = 0; m < n; ++m) {
      auto at = [&](int32_t i) { return int32_t{row[mirror(i, n - 1)]}; };
      const int32_t even = 8 * at(m) + 5 * (at(m - 1) + at(m + 1)) + (at(m - 2) + at(m + 2));
      const int32_t odd = 8 * (at(m) + at(m + 1)) + 2 * (at(m - 1) + at(m + 2));
      ASSERT_EQ(static_cast<int32_t>(got[2 * m]), even) << m;
      ASSERT_EQ(static_cast<int32_t>(got[2 * m + 1]), odd) << m;
      ASSERT_EQ(got32[2 * m], got[2 * m]);
      ASSERT_EQ(got32[2 * m + 1], got[2 * m + 1]);
    }
  }
  // fine - EXPAND(coarse) over the first 2 (w/2) x 2 (h/2) cells, each expanded value divided by
  // 400 toward zero and taken in 16 bits.
  DeghostBlend b{};
  for (const auto& size : {std::pair<int32_t, int32_t>{12, 10}, {17, 9}, {40, 26}}) {
    const int32_t w = size.first, h = size.second, cw = w / 2, ch = h / 2;
    std::vector<uint16_t> fine(size_t(w) * h), coarse(size_t(cw) * ch);
    for (auto& v : fine) v = static_cast<uint16_t>(std::rand() % 256);
    for (auto& v : coarse) v = static_cast<uint16_t>(std::rand() % 512 - 256);
    std::vector<uint16_t> want = fine;
    auto c = [&](int32_t y, int32_t x) { return int32_t{static_cast<int16_t>(coarse[size_t(y) * cw + x])}; };
    auto rowExp = [&](int32_t y, int32_t j) {
      const int32_t m = j / 2;
      auto at = [&](int32_t i) { return c(y, mirror(i, cw - 1)); };
      return j % 2 == 0 ? 8 * at(m) + 5 * (at(m - 1) + at(m + 1)) + (at(m - 2) + at(m + 2))
                        : 8 * (at(m) + at(m + 1)) + 2 * (at(m - 1) + at(m + 2));
    };
    for (int32_t y = 0; y < 2 * ch; ++y)
      for (int32_t x = 0; x < 2 * cw; ++x) {
        const int32_t m = y / 2;
        auto at = [&](int32_t i) { return rowExp(mirror(i, ch - 1), x); };
        const int32_t sum = y % 2 == 0 ? 8 * at(m) + 5 * (at(m - 1) + at(m + 1)) + (at(m - 2) + at(m + 2))
                                       : 8 * (at(m) + at(m + 1)) + 2 * (at(m - 1) + at(m + 2));
        want[size_t(y) * w + x] = static_cast<uint16_t>(want[size_t(y) * w + x] - static_cast<uint16_t>(sum / 400));
      }
    ASSERT_EQ(DBMSubtractExpanded16(fine.data(), coarse.data(), w, h, &b), 0);
    EXPECT_TRUE(fine == want) << w << "x" << h;
  }
}

// ---- Seam search ----

struct SeamMap {
  SeamMap(int32_t c, int32_t r, uint16_t v) : C(c), R(r), cells(size_t(c) * r, v) {}
  uint16_t& at(int32_t x, int32_t y) { return cells[size_t(y) * C + x]; }
  int32_t C, R;
  std::vector<uint16_t> cells;
};

// Column of the seam in row y (0xFFFF where it has none).
int32_t SeamAt(const DeghostBlend& b, int32_t y) { return b.seam[2 + (b.seam[1] - y)]; }

TEST(SeamSearch, FollowsTheCheapPathAndKeepsTheSentinelApartFromRealCosts) {
  HeapLeakCheck leaks;
  {
    // A zero-cost path that wanders one column per row through random costs.
    SeamMap m(48, 120, 0);
    std::srand(5);
    for (auto& v : m.cells) v = static_cast<uint16_t>(60 + std::rand() % 150);
    std::vector<int32_t> path(m.R);
    int32_t x = 20;
    for (int32_t y = 0; y < m.R; ++y) {
      if (y % 7 == 3) x += (y % 14 == 3) ? 1 : -1;
      path[y] = x;
      m.at(x, y) = 0;
    }
    DeghostBlend b{};
    b.overlapWidth = m.C;
    b.overlapHeight = m.R;
    ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
    ASSERT_NE(b.seam, nullptr);
    ASSERT_EQ(b.seam[0], m.R + 2);
    for (int32_t y = 0; y < m.R; ++y) EXPECT_EQ(SeamAt(b, y), path[y]) << y;
    EXPECT_EQ(b.seamBounds[0], *std::min_element(path.begin(), path.end()));
    EXPECT_EQ(b.seamBounds[2], *std::max_element(path.begin(), path.end()));
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
  {
    // Costs near the face mark over many rows: sums pass a million, the cheapest column wins.
    SeamMap m(16, 1000, 1024);
    for (int32_t y = 0; y < m.R; ++y) m.at(9, y) = 1023;
    DeghostBlend b{};
    b.overlapWidth = m.C;
    b.overlapHeight = m.R;
    ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
    ASSERT_EQ(b.seam[0], m.R + 2);
    for (int32_t y = 0; y < m.R; ++y) ASSERT_EQ(SeamAt(b, y), 9) << y;
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
  {
    // Too few covered cells in every row: an empty seam.
    SeamMap m(64, 50, 0xFFFF);
    for (int32_t y = 0; y < m.R; ++y)
      for (int32_t x = 0; x < 7; ++x) m.at(x, y) = 3;
    DeghostBlend b{};
    b.overlapWidth = m.C;
    b.overlapHeight = m.R;
    ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
    ASSERT_NE(b.seam, nullptr);
    EXPECT_EQ(b.seam[0], 0);
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
}

TEST(SeamSearch, RowsTheSearchCannotJoinHaveNoColumnAndNoBand) {
  HeapLeakCheck leaks;
  // Three islands of coverage that no step of one column joins.
  SeamMap m(40, 200, 0xFFFF);
  for (int32_t y = 0; y < 200; ++y) {
    const int32_t lo = y < 100 ? 0 : y < 103 ? 18 : 25, hi = y < 100 ? 16 : y < 103 ? 23 : 40;
    for (int32_t x = lo; x < hi; ++x) m.at(x, y) = 10;
  }
  DeghostBlend b{};
  b.overlapWidth = m.C;
  b.overlapHeight = m.R;
  ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
  ASSERT_EQ(b.seam[0], 202);
  for (int32_t y = 0; y < 200; ++y) {
    const int32_t c = SeamAt(b, y);
    if (y >= 100 && y < 103) {
      EXPECT_EQ(c, 0xFFFF) << y;
    } else {
      ASSERT_NE(c, 0xFFFF) << y;
      EXPECT_NE(m.at(c, y), 0xFFFF) << y;  // on a covered cell
    }
  }
  EXPECT_EQ(b.seamBounds[0], 0);
  EXPECT_LE(b.seamBounds[2], 39);
  b.bandHalfWidth = 19;
  b.bandWidth = 38;
  b.bandRows = 200;
  ASSERT_EQ(DBMCalcBandMask(m.cells.data(), &b), 0);
  for (int32_t y = 100; y < 103; ++y) {
    for (int32_t j = 0; j < 38; ++j) EXPECT_EQ(b.bandMask[y * 38 + j], 0);
    EXPECT_EQ(b.bandExtents[2 * y], 0);
    EXPECT_EQ(b.bandExtents[2 * y + 1], 0);
  }
  EXPECT_EQ(b.bandMask[50 * 38 + 19], 1);
  RSE_DBMReleaseDeghostBlend(&b, nullptr);
  EXPECT_EQ(b.seam, nullptr);
  EXPECT_EQ(b.bandMask, nullptr);
}

// ---- The run ----

struct Pair {
  Pair(int32_t w, int32_t h) : a(PIXFMT_NV21, w, h), b(PIXFMT_NV21, w, h), ma(w, h), mb(w, h) {
    ma.Fill(0, 0, w, h);
    mb.Fill(0, 0, w, h);
  }
  TestImage a, b;
  Mask ma, mb;
};

TEST(DeghostRun, IdenticalImagesComeBackAndSmallOrUnblendableOverlapsAreLeftAlone) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  const int32_t w = 160, h = 120;
  Pair p(w, h);
  p.a.FillRandom(3);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) lumitest::SetLumaAt(*p.a, x, y, static_cast<uint8_t>(40 + (x * 3 + y * 5) % 170));
  MMemCpy(p.b.get()->plane[0], p.a.get()->plane[0], size_t(p.a.get()->pitch[0]) * h);
  MMemCpy(p.b.get()->plane[1], p.a.get()->plane[1], size_t(p.a.get()->pitch[1]) * h / 2);
  const std::vector<uint8_t> before = p.b.Snapshot();
  const ImageRect rect{0, 0, w, h};
  DeghostBlend blend;
  RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
  ASSERT_EQ(RSE_DBMDeghostBlendRun(&blend, &rect, &rect, &rect, 1, 0, 100), 0);
  const std::vector<uint8_t> after = p.b.Snapshot();
  ASSERT_EQ(before.size(), after.size());
  int worst = 0;
  for (size_t k = 0; k < before.size(); ++k) worst = std::max(worst, std::abs(int(before[k]) - int(after[k])));
  EXPECT_LE(worst, 2);
  EXPECT_EQ(blend.seam, nullptr);  // the run leaves nothing behind
  EXPECT_TRUE(p.b.GuardsIntact());

  const ImageRect thin{0, 0, 7, 100}, flat{0, 0, 100, 7};
  RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
  EXPECT_EQ(RSE_DBMDeghostBlendRun(&blend, &thin, &rect, &rect, 1, 0, 100), 0);
  EXPECT_EQ(RSE_DBMDeghostBlendRun(&blend, &flat, &rect, &rect, 1, 0, 100), 0);
  EXPECT_EQ(blend.overlapWidth, 0);  // nothing stored
  engine.nFormat = PIXFMT_RGB888;
  EXPECT_EQ(RSE_DBMDeghostBlendRun(&blend, &rect, &rect, &rect, 1, 0, 100), 3);
}

// An overlap given in panorama coordinates whose rows or columns, counted in one image's own
// coordinates, leave i32 is refused by every run; one that ends exactly at the edge of i32 lies
// outside both images and changes nothing.
TEST(DeghostRun, OverlapsBeyondTheIntegerRangeOfAnImageAreRefused) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  using RunFn = int32_t (*)(DeghostBlend*, const ImageRect*, const ImageRect*, const ImageRect*, int32_t, int32_t,
                            int32_t);
  const RunFn runs[] = {RSE_DBMDeghostBlendRun, DBMDeghostBlendRun_Wider, DBMDeghostBlendRun_Linear,
                        RSE_DBMDeghostBlendRun_MiddlePath};
  const int32_t w = 64, h = 64;
  const ImageRect whole{0, 0, w, h};
  struct Case {
    const char* name;
    ImageRect overlap, rectA, rectB;
    int32_t code;
  } cases[] = {
      {"rows past INT32_MAX in A", {0, INT32_MAX - 60, 40, INT32_MAX}, {0, -100, w, h}, whole, 2},
      {"columns past INT32_MAX in B", {INT32_MAX - 60, 0, INT32_MAX, 40}, whole, {-1, 0, w, h}, 2},
      {"columns below INT32_MIN in B", {INT32_MIN + 50, 0, INT32_MIN + 110, 40}, whole, {100, 0, w, h}, 2},
      {"rows at INT32_MIN in A", {0, INT32_MIN, 40, INT32_MIN + 60}, whole, whole, 2},
      {"ending at INT32_MAX", {INT32_MAX - 60, INT32_MAX - 60, INT32_MAX, INT32_MAX}, whole, whole, 0},
  };
  for (const Case& c : cases) {
    for (RunFn run : runs) {
      for (int horizontal = 0; horizontal < 2; ++horizontal) {
        SCOPED_TRACE(std::string(c.name) + (horizontal ? " horizontal" : " vertical"));
        Pair p(w, h);
        p.a.FillRandom(5);
        p.b.FillRandom(6);
        const std::vector<uint8_t> before = p.b.Snapshot();
        DeghostBlend blend;
        RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
        EXPECT_EQ(run(&blend, &c.overlap, &c.rectA, &c.rectB, horizontal, 0, 100), c.code);
        EXPECT_EQ(blend.seam, nullptr);
        EXPECT_TRUE(p.b.Snapshot() == before);
        EXPECT_TRUE(p.b.GuardsIntact());
      }
    }
  }
}

// A brighter right image: after the blend the receiving image changes across the band in
// steps smaller than the step between the two images.
TEST(DeghostRun, GainStepIsSpreadOverTheBandInBothSweepDirections) {
  HeapLeakCheck leaks;
  for (int horizontal = 0; horizontal < 2; ++horizontal) {
    SCOPED_TRACE(horizontal);
    NprsEngine engine{};
    engine.nFormat = PIXFMT_NV21;
    const int32_t w = 128, h = 128;
    Pair p(w, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        lumitest::SetLumaAt(*p.a, x, y, 100);
        lumitest::SetLumaAt(*p.b, x, y, 130);
      }
    const ImageRect rect{0, 0, w, h};
    DeghostBlend blend;
    RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
    ASSERT_EQ(RSE_DBMDeghostBlendRun(&blend, &rect, &rect, &rect, horizontal, 0, 100), 0);
    int maxStep = 0, lo = 255, hi = 0;
    for (int32_t a = 0; a < h; ++a)
      for (int32_t c = 1; c < w; ++c) {
        const int32_t x0 = horizontal ? c - 1 : a, y0 = horizontal ? a : c - 1;
        const int32_t x1 = horizontal ? c : a, y1 = horizontal ? a : c;
        const int v0 = lumitest::LumaAt(*p.b, x0, y0), v1 = lumitest::LumaAt(*p.b, x1, y1);
        maxStep = std::max(maxStep, std::abs(v1 - v0));
        lo = std::min(lo, v1);
        hi = std::max(hi, v1);
      }
    EXPECT_LT(maxStep, 30);
    EXPECT_LE(maxStep, 6);
    // Equal costs put the seam on the first column: the seam pixel is the half-way mix and the
    // band rises from it to imageB.
    EXPECT_GE(lo, 100);
    EXPECT_LE(lo, 116);
    EXPECT_EQ(hi, 130);
  }
}

// The blend of an overlap and of its transpose (a vertical sweep) give transposed luma and
// coverage: the seam, the band, the levels and the far-side fill do not depend on the
// direction the images are stored in.
TEST(DeghostRun, TransposedOverlapGivesTransposedLuma) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  const int32_t w = 96, h = 72;
  Pair p(w, h), t(h, w);
  std::srand(21);
  RSE_MMClearMask(&p.mb.m);
  RSE_MMClearMask(&t.mb.m);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t a = static_cast<uint8_t>(60 + (x * 7 + y * 3) % 90 + std::rand() % 20);
      const uint8_t b = static_cast<uint8_t>(a + 10 + std::rand() % 30);
      lumitest::SetLumaAt(*p.a, x, y, a);
      lumitest::SetLumaAt(*p.b, x, y, b);
      lumitest::SetLumaAt(*t.a, y, x, a);
      lumitest::SetLumaAt(*t.b, y, x, b);
      // Image B covers all but a ragged left edge and a hole.
      const bool covered = x >= 4 + (y * 5) % 9 && !(x >= 50 && x < 58 && y >= 20 && y < 30);
      if (covered) {
        p.mb.Set(x, y);
        t.mb.Set(y, x);
      }
    }
  const ImageRect ov{2, 1, w - 3, h - 2}, ovT{1, 2, h - 2, w - 3}, whole{0, 0, w, h}, wholeT{0, 0, h, w};
  DeghostBlend blend;
  RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
  ASSERT_EQ(RSE_DBMDeghostBlendRun(&blend, &ov, &whole, &whole, 1, 0, 100), 0);
  RSE_DBMCreateDeghostBlend(&blend, &engine, t.a.get(), &t.ma.m, t.b.get(), &t.mb.m, 0);
  ASSERT_EQ(RSE_DBMDeghostBlendRun(&blend, &ovT, &wholeT, &wholeT, 0, 0, 100), 0);
  int32_t differ = 0, changed = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      differ += lumitest::LumaAt(*p.b, x, y) != lumitest::LumaAt(*t.b, y, x);
      differ += p.mb.Get(x, y) != t.mb.Get(y, x);
      changed += lumitest::LumaAt(*p.b, x, y) == lumitest::LumaAt(*p.a, x, y);
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(changed, 200);  // the far side took image A's pixels
  EXPECT_TRUE(p.b.GuardsIntact());
  EXPECT_TRUE(t.b.GuardsIntact());
}

TEST(DeghostRun, EveryAllocationFailingInTurnReturnsFourAndLeaksNothing) {
  std::vector<uint8_t> block(4 << 20);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  engine.pMemPool = pool;
  const int32_t w = 96, h = 80;
  Pair p(w, h);
  p.a.FillRandom(8);
  p.b.FillRandom(9);
  const ImageRect rect{0, 0, w, h};
  const int made = lumitest::ExpectEveryAllocationFailureClean(
      pool->hMemMgr,
      [&] {
        DeghostBlend blend;
        RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 1);
        const int32_t r = RSE_DBMDeghostBlendRun(&blend, &rect, &rect, &rect, 1, 0, 100);
        RSE_DBMReleaseDeghostBlend(&blend, pool);
        return r;
      },
      [] {});
  EXPECT_GT(made, 5);
  MMemMgrDestroy_EX(pool);
}

// A face-pass context over the whole overlap of a pair, image B receiving.
void FaceContext(DeghostBlend* b, NprsEngine* e, Pair& p, FaceResult* fa, FaceResult* fb, int32_t frameA,
                 int32_t frameB, int32_t horizontal = 1) {
  RSE_DBMCreateDeghostBlend_Face(b, e, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0, fa, fb, nullptr, frameA, frameB);
  const int32_t w = p.a.get()->width, h = p.a.get()->height;
  b->overlapA = b->overlapB = ImageRect{0, 0, w, h};
  b->overlapWidth = w;
  b->overlapHeight = h;
  b->horizontalSweep = horizontal;
}

// A face on the cheapest path turns its cells into face marks: the seam goes around it, and
// without the face it runs straight through.
TEST(SeamSearch, SeamKeepsOutOfAFaceRectangle) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  const int32_t w = 120, h = 120, cheap = 60;
  Pair p(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      lumitest::SetLumaAt(*p.a, x, y, 100);
      lumitest::SetLumaAt(*p.b, x, y, x == cheap ? 100 : 120);
    }
  // The seam step reads a face rectangle's right and bottom as the first column and row past it.
  int32_t rect[4] = {50, 30, 70, 70};
  int32_t code = 0;
  FaceResult none{nullptr, 0, nullptr}, face{rect, 1, &code};
  for (int withFace = 0; withFace < 2; ++withFace) {
    SCOPED_TRACE(withFace);
    DeghostBlend b;
    FaceContext(&b, &engine, p, &none, withFace ? &face : &none, 1, 2);
    ASSERT_EQ(DBMFindSeam(&b, 0, 100), 0);
    ASSERT_NE(b.seam, nullptr);
    for (int32_t y = 30; y < 70; ++y) {
      const int32_t c = SeamAt(b, y);
      if (withFace) {
        // An upright face: its upper half is the whole rectangle, its lower half the ellipse
        // inscribed in it (the chin's corners stay open).
        const int32_t dx = c - 60, dy = y - 50;
        const bool inFace = (c >= 50 && c < 70) && (y <= 50 || dx * dx * 400 + dy * dy * 100 <= 40000);
        EXPECT_FALSE(inFace) << y << ": " << c;
      } else
        EXPECT_EQ(c, cheap) << y;
    }
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
}

// ---- Face marks ----

// Runs of face marks along one line of the cost map (a row, or a column for a vertical sweep).
std::vector<std::pair<int32_t, int32_t>> MarkedRuns(const std::vector<uint16_t>& cost, int32_t W, int32_t H,
                                                    bool row, int32_t line) {
  std::vector<std::pair<int32_t, int32_t>> runs;
  const int32_t n = row ? W : H;
  for (int32_t i = 0; i < n; ++i) {
    const bool marked = cost[row ? size_t(line) * W + i : size_t(i) * W + line] == 1024;
    if (!marked) continue;
    if (!runs.empty() && runs.back().second == i)
      runs.back().second = i + 1;
    else
      runs.push_back({i, i + 1});
  }
  return runs;
}

// Where the face marks land, from the rules on a 120 x 120 overlap of equal images (every
// covered cell costs 0): margin m = 8, so faces closer than 2 (m + 4) = 24 to an uncovered
// border count as near it. Each case lists the expected marked runs on a line through the
// faces' upper halves, where the whole (clipped) rectangle is marked.
TEST(SeamFaceMarks, FacesGrowAndOpenCorridorsAsTheRulesSay) {
  HeapLeakCheck leaks;
  struct Case {
    const char* name;
    std::vector<int32_t> facesA, facesB;  // left, top, right, bottom per face
    int32_t frameA, frameB;
    double angle0, angleOther;
    int32_t horizontal;
    int32_t coverLo, coverHi;  // covered columns of image B
    std::vector<std::pair<int32_t, int32_t>> runs;
  } cases[] = {
      // 40 wide: widened by 40 / 8 on both sides.
      {"single face", {40, 20, 80, 60}, {}, 1, 2, 0, 0, 1, 0, 120, {{35, 85}}},
      // The first frame's face, the next frame further along: whole to the left border, then
      // widened by 80 / 8 (the right side only).
      {"main face of A, pushed left", {40, 20, 80, 60}, {}, 0, 1, -0.5, 0.0, 1, 0, 120, {{0, 90}}},
      // The next frame before the first one: to the right border; widened by 80 / 8, the right
      // side held below the last column.
      {"main face of A, pushed right", {40, 20, 80, 60}, {}, 0, 1, 0.5, 0.0, 1, 0, 120, {{30, 119}}},
      {"main face of B, pushed left", {}, {40, 20, 80, 60}, 2, 0, -0.5, 0.3, 1, 0, 120, {{0, 90}}},
      // Two faces 40 apart: each grows toward the other by a tenth of its width (3).
      {"two faces apart", {10, 20, 40, 60}, {80, 20, 110, 60}, 1, 2, 0, 0, 1, 0, 120, {{10, 43}, {77, 110}}},
      // Two faces 6 apart grow until they touch at 57: a corridor of 57 +- 8 is left unmarked.
      {"two faces close", {20, 20, 54, 60}, {60, 20, 94, 60}, 1, 2, 0, 0, 1, 0, 120, {{20, 49}, {65, 94}}},
      // Coverage 30 .. 89: the face (35 .. 85 widened) is near both borders; the band's middle
      // (59) lies left of the face's centre (60), so a way opens on the left, up to 30 + 24.
      {"face between borders, way left", {40, 20, 80, 60}, {}, 1, 2, 0, 0, 1, 30, 90, {{54, 85}}},
      // Centre 59: the middle is not left of it, the way opens on the right from 89 - 24.
      {"face between borders, way right", {39, 20, 79, 60}, {}, 1, 2, 0, 0, 1, 30, 90, {{34, 65}}},
      // A face far wider than the overlap (no overflow in its bounds): clipped to the overlap and
      // held below the last column, it lies near both borders; its centre (0) is left of the
      // band's middle, so the way opens on the right from 119 - 24.
      {"face far larger than the overlap", {-2000000000, 10, 2000000000, 60}, {}, 1, 2, 0, 0, 1, 0, 120, {{0, 95}}},
      // A vertical sweep: across is y; the line is a column in the face's whole half (x >= 40).
      {"single face, vertical sweep", {20, 40, 60, 80}, {}, 1, 2, 0, 0, 0, 0, 120, {{35, 85}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t w = 120, h = 120;
    NprsEngine engine{};
    engine.nFormat = PIXFMT_NV21;
    std::vector<NprsFrameRecord> frames(RSE_MAX_FRAMES);
    for (auto& f : frames) f.dViewAngle = c.angleOther;
    frames[0].dViewAngle = c.angle0;
    engine.pFrames = frames.data();
    Pair p(w, h);
    RSE_MMClearMask(&p.mb.m);
    p.mb.Fill(c.coverLo, 0, c.coverHi, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        lumitest::SetLumaAt(*p.a, x, y, 90);
        lumitest::SetLumaAt(*p.b, x, y, 90);
      }
    std::vector<int32_t> ra = c.facesA, rb = c.facesB;
    std::vector<int32_t> codes(8, 0);
    FaceResult fa{ra.data(), int32_t(ra.size() / 4), codes.data()}, fb{rb.data(), int32_t(rb.size() / 4), codes.data()};
    DeghostBlend b;
    FaceContext(&b, &engine, p, &fa, &fb, c.frameA, c.frameB, c.horizontal);
    b.facePass = 1;
    std::vector<uint16_t> cost(size_t(w) * h, 7);
    DBMCostMapByFormat(cost.data(), &b);
    EXPECT_EQ(MarkedRuns(cost, w, h, c.horizontal != 0, c.horizontal ? 20 : 59), c.runs);
    // Off the faces the map holds the plain costs.
    EXPECT_EQ(cost[size_t(110) * w + 60], c.coverLo <= 60 && 60 < c.coverHi ? 0 : 0xFFFF);
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
}

// Each side's faces are read in the coordinates of that side's image: the same rectangle marks
// the cost map 20 columns further left when it belongs to image A, whose overlap starts at
// column 20, than when it belongs to image B, whose overlap starts at 0.
TEST(SeamFaceMarks, EachSidesFacesAreReadInItsOwnImage) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  Pair p(140, 120);
  int32_t rect[4] = {60, 20, 100, 60}, code = 0;
  FaceResult none{nullptr, 0, nullptr}, face{rect, 1, &code};
  for (int onA = 0; onA < 2; ++onA) {
    SCOPED_TRACE(onA);
    DeghostBlend b;
    FaceContext(&b, &engine, p, onA ? &face : &none, onA ? &none : &face, 1, 2);
    b.overlapA = ImageRect{20, 0, 140, 120};
    b.overlapB = ImageRect{0, 0, 120, 120};
    b.overlapWidth = b.overlapHeight = 120;
    b.facePass = 1;
    std::vector<uint16_t> cost(120 * 120, 7);
    DBMCostMapByFormat(cost.data(), &b);
    // 40 wide, widened by 5 on both sides.
    const std::vector<std::pair<int32_t, int32_t>> want{onA ? std::make_pair(35, 85) : std::make_pair(55, 105)};
    EXPECT_EQ(MarkedRuns(cost, 120, 120, true, 20), want);
  }
}

// The first frame's main face is the one widest across, measured without wrapping: a face
// whose corners lie at the ends of i32 is widest and marks as its held form (corners at
// +-2^24, beyond any image) does, and the smaller face stays where it is.
TEST(SeamFaceMarks, TheMainFaceIsTheWidestEvenWithCornersAtTheEndsOfI32) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  std::vector<NprsFrameRecord> frames(2);
  frames[0].dViewAngle = 0.0;
  frames[1].dViewAngle = 10.0;
  engine.pFrames = frames.data();
  Pair p(120, 120);
  std::vector<uint16_t> maps[2];
  for (int held = 0; held < 2; ++held) {
    const int32_t lo = held ? -(1 << 24) : INT32_MIN, hi = held ? (1 << 24) : INT32_MAX;
    int32_t rects[8] = {40, 20, 70, 60, lo, 100, hi, 104}, codes[2] = {0, 0};
    FaceResult none{nullptr, 0, nullptr}, faces{rects, 2, codes};
    DeghostBlend b;
    FaceContext(&b, &engine, p, &faces, &none, 0, 1);
    b.facePass = 1;
    maps[held].assign(120 * 120, 7);
    DBMCostMapByFormat(maps[held].data(), &b);
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
  EXPECT_EQ(maps[0], maps[1]);
  // The smaller face is not the main one, so it does not reach the left border.
  EXPECT_NE(maps[1][size_t(40) * 120], 1024);
}

// The seam follows a cheap column through the corridor between two faces that nearly touch,
// and with one of the faces alone it has to leave that column.
TEST(SeamFaceMarks, SeamFollowsTheCorridorBetweenTwoFaces) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  const int32_t w = 120, h = 120, cheap = 52;  // inside the left face, inside the corridor 49 .. 64
  Pair p(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      lumitest::SetLumaAt(*p.a, x, y, 100);
      lumitest::SetLumaAt(*p.b, x, y, x == cheap ? 100 : 120);
    }
  int32_t left[4] = {20, 20, 54, 60}, right[4] = {60, 20, 94, 60}, codes[1] = {0};
  for (int both = 0; both < 2; ++both) {
    SCOPED_TRACE(both);
    FaceResult fa{left, 1, codes}, fb{right, both, codes};
    DeghostBlend b;
    FaceContext(&b, &engine, p, &fa, &fb, 1, 2);
    ASSERT_EQ(DBMFindSeam(&b, 0, 100), 0);
    ASSERT_NE(b.seam, nullptr);
    int32_t onCheap = 0;
    for (int32_t y = 20; y <= 40; ++y) onCheap += SeamAt(b, y) == cheap;
    if (both)
      EXPECT_EQ(onCheap, 21);
    else
      EXPECT_EQ(onCheap, 0);
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
}

// ---- End fix ----

// Three bands of coverage that no one-column step joins, each with a free column: the search
// finds the first two bands' columns from above and below and leaves the 20 middle rows without
// a column. That gap is cut: its rows take the column of the last row above it, the rows below
// it become the straight line from there to the seam's last row, and the rows above it the line
// from the first row to the gap.
TEST(SeamSearch, EndFixBridgesALongGapWithStraightLines) {
  HeapLeakCheck leaks;
  struct Case {
    int32_t upperFree, lowerFree;
  } cases[] = {{7, 60}, {2, 65}, {12, 52}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upperFree * 100 + c.lowerFree);
    SeamMap m(80, 200, 0xFFFF);
    for (int32_t y = 0; y < 200; ++y) {
      const int32_t lo = y < 100 ? 0 : y < 120 ? 30 : 50, hi = y < 100 ? 16 : y < 120 ? 40 : 70;
      const int32_t free = y < 100 ? c.upperFree : y < 120 ? 35 : c.lowerFree;
      for (int32_t x = lo; x < hi; ++x) m.at(x, y) = x == free ? 0 : 30;
    }
    DeghostBlend b{};
    b.overlapWidth = m.C;
    b.overlapHeight = m.R;
    ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
    ASSERT_EQ(b.seam[0], 202);
    // The gap's rows: the middle of the window of +-4 around row 99's column (held inside the map).
    const int32_t lo = std::max(c.upperFree - 4, 0), gapCol = (lo + c.upperFree + 4) / 2;
    for (int32_t y = 0; y < 100; ++y) {
      const int32_t want = c.upperFree + y * (gapCol - c.upperFree) / 100;
      ASSERT_EQ(SeamAt(b, y), want) << y;
    }
    for (int32_t y = 100; y < 120; ++y) ASSERT_EQ(SeamAt(b, y), gapCol) << y;
    for (int32_t y = 119; y < 200; ++y) {
      const int32_t want = gapCol + (y - 119) * (c.lowerFree - gapCol) / 80;
      ASSERT_EQ(SeamAt(b, y), want) << y;
    }
    EXPECT_EQ(b.seamBounds[0], std::min(c.upperFree, gapCol));
    EXPECT_EQ(b.seamBounds[2], c.lowerFree);
    RSE_DBMReleaseDeghostBlend(&b, nullptr);
  }
  // A seam down the last column beside uncovered cells is cut at its last row but has nothing to
  // repair: it keeps its column on every row.
  SeamMap m(40, 200, 0xFFFF);
  for (int32_t y = 0; y < 200; ++y) {
    for (int32_t x = 0; x < 10; ++x) m.at(x, y) = 50;
    m.at(39, y) = 0;
  }
  DeghostBlend b{};
  b.overlapWidth = m.C;
  b.overlapHeight = m.R;
  ASSERT_EQ(DBMSearchSeam(m.cells.data(), &b), 0);
  ASSERT_EQ(b.seam[0], 202);
  for (int32_t y = 0; y < 200; ++y) ASSERT_EQ(SeamAt(b, y), 39) << y;
  EXPECT_EQ(b.seamBounds[0], 39);
  EXPECT_EQ(b.seamBounds[2], 39);
  RSE_DBMReleaseDeghostBlend(&b, nullptr);
}

struct ProgressLog {
  std::vector<int32_t> values;
  int32_t answerAt = -1, answer = 0;
  static int32_t Record(int32_t percent, void* user) {
    auto* log = static_cast<ProgressLog*>(user);
    log->values.push_back(percent);
    return percent == log->answerAt ? log->answer : 0;
  }
};

// Progress runs from the start to the end of the range without going back, never reports 0 or
// 100, and a non-zero answer ends the run with that answer.
TEST(DeghostRun, ProgressRisesThroughTheRangeAndAnAnswerStopsTheRun) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  engine.pfnProgress = &ProgressLog::Record;
  const int32_t w = 96, h = 80;
  Pair p(w, h);
  p.a.FillRandom(1);
  p.b.FillRandom(2);
  const ImageRect rect{0, 0, w, h};
  struct Case {
    int32_t start, end, answerAt, answer, result;
  } cases[] = {{20, 80, -1, 0, 0}, {0, 100, -1, 0, 0}, {20, 80, 20, 7, 7}, {0, 100, 10, 9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start * 1000 + c.answerAt);
    ProgressLog log;
    log.answerAt = c.answerAt;
    log.answer = c.answer;
    engine.pProgressData = &log;
    DeghostBlend blend;
    RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
    EXPECT_EQ(RSE_DBMDeghostBlendRun(&blend, &rect, &rect, &rect, 1, c.start, c.end), c.result);
    EXPECT_EQ(blend.seam, nullptr);
    ASSERT_FALSE(log.values.empty());
    for (size_t k = 0; k < log.values.size(); ++k) {
      EXPECT_NE(log.values[k], 0);
      EXPECT_NE(log.values[k], 100);
      EXPECT_GE(log.values[k], c.start);
      EXPECT_LE(log.values[k], c.end);
      if (k) {
        EXPECT_GE(log.values[k], log.values[k - 1]);
      }
    }
    if (c.answer) {
      EXPECT_EQ(log.values.back(), c.answerAt);
      if (c.answerAt == c.start) {
        EXPECT_EQ(blend.overlapWidth, 0);  // stopped before anything was stored
      }
    } else {
      if (c.start == 20) {
        EXPECT_EQ(log.values.front(), 20);
        EXPECT_EQ(log.values.back(), 80);
      }
      EXPECT_GT(log.values.size(), 8u);  // within the seam search and every plane of the blend
    }
  }
}

// The run variants on one pair: the seam-only variant leaves the images alone, the wider band
// and the middle path blend two differing images only inside the overlap, and a map with no
// covered row gives no middle path.
TEST(DeghostRun, VariantsBlendInsideTheOverlapOrNotAtAll) {
  HeapLeakCheck leaks;
  NprsEngine engine{};
  engine.nFormat = PIXFMT_NV21;
  using RunFn = int32_t (*)(DeghostBlend*, const ImageRect*, const ImageRect*, const ImageRect*, int32_t, int32_t,
                            int32_t);
  struct Case {
    const char* name;
    RunFn run;
    int32_t overlapWidth;
    bool blends;
  } cases[] = {{"linear", DBMDeghostBlendRun_Linear, 200, false},
               {"wider", DBMDeghostBlendRun_Wider, 200, true},
               {"middle path, narrow overlap", RSE_DBMDeghostBlendRun_MiddlePath, 40, true},
               {"middle path", RSE_DBMDeghostBlendRun_MiddlePath, 200, true}};
  for (const Case& c : cases) {
    for (int horizontal = 0; horizontal < 2; ++horizontal) {
      SCOPED_TRACE(std::string(c.name) + (horizontal ? " horizontal" : " vertical"));
      const int32_t w = 240, h = 240;
      Pair p(w, h);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          lumitest::SetLumaAt(*p.a, x, y, static_cast<uint8_t>(60 + (x + 2 * y) % 50));
          lumitest::SetLumaAt(*p.b, x, y, static_cast<uint8_t>(150 + (3 * x + y) % 50));
        }
      const std::vector<uint8_t> before = p.b.Snapshot();
      // The overlap across the seam is overlapWidth wide; along it 160 long.
      const ImageRect ov = horizontal ? ImageRect{20, 40, 20 + c.overlapWidth, 200}
                                      : ImageRect{40, 20, 200, 20 + c.overlapWidth};
      const ImageRect whole{0, 0, w, h};
      DeghostBlend blend;
      RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
      ASSERT_EQ(c.run(&blend, &ov, &whole, &whole, horizontal, 0, 100), 0);
      EXPECT_EQ(blend.seam, nullptr);
      EXPECT_EQ(blend.bandExtents, nullptr);
      int changed = 0, outside = 0;
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const bool in = x >= ov.left && x < ov.right && y >= ov.top && y < ov.bottom;
          const bool diff = lumitest::LumaAt(*p.b, x, y) != before[size_t(y) * p.b.get()->pitch[0] + x];
          changed += diff;
          outside += diff && !in;
        }
      EXPECT_EQ(outside, 0);
      if (c.blends)
        EXPECT_GT(changed, 100);
      else
        EXPECT_EQ(changed, 0);
      EXPECT_TRUE(p.b.GuardsIntact());
    }
  }
  // No covered cell at all: the middle path finds no rows and blends nothing.
  Pair p(100, 100);
  RSE_MMClearMask(&p.mb.m);
  const ImageRect whole{0, 0, 100, 100};
  DeghostBlend blend;
  RSE_DBMCreateDeghostBlend(&blend, &engine, p.a.get(), &p.ma.m, p.b.get(), &p.mb.m, 0);
  EXPECT_EQ(RSE_DBMDeghostBlendRun_MiddlePath(&blend, &whole, &whole, &whole, 1, 0, 100), 0);
  EXPECT_EQ(blend.seam, nullptr);
}

// The Laplacian start-up task gives the levels the blend's own Laplacian step gives.
TEST(BandPyramid, StartupTaskMatchesTheLaplacianSteps) {
  HeapLeakCheck leaks;
  DeghostBlend b{};
  b.levelCount = 3;
  b.bandWidth = 64;
  b.bandRows = 40;
  ASSERT_EQ(DBMAllocBandPyramid(&b.pyramidA, &b), 0);
  ASSERT_EQ(DBMAllocBandPyramid(&b.pyramidB, &b), 0);
  std::srand(3);
  for (int32_t c = 0; c < 64 * 40; ++c)
    static_cast<int16_t*>(b.pyramidA[0])[c] = static_cast<int16_t*>(b.pyramidB[0])[c] =
        static_cast<int16_t>(std::rand() % 256);
  for (int32_t k = 1; k < 3; ++k) {
    for (void** side : {b.pyramidA, b.pyramidB})
      ASSERT_EQ(DBMReducePlane16(static_cast<uint16_t*>(side[k]), static_cast<int16_t*>(side[k - 1]), 64 >> (k - 1),
                                 40 >> (k - 1), &b),
                0);
  }
  DBMLaplaceTask task{&b, 1, 7};
  DBMStartupLaplacePyramid_MT_run(&task);
  EXPECT_EQ(task.result, 0);
  for (int32_t k = 0; k < 2; ++k)
    ASSERT_EQ(DBMSubtractExpanded16(static_cast<uint16_t*>(b.pyramidB[k]), static_cast<uint16_t*>(b.pyramidB[k + 1]),
                                    64 >> k, 40 >> k, &b),
              0);
  for (int32_t k = 0; k < 3; ++k)
    for (int32_t c = 0; c < (64 >> k) * (40 >> k); ++c)
      ASSERT_EQ(static_cast<int16_t*>(b.pyramidA[k])[c], static_cast<int16_t*>(b.pyramidB[k])[c]) << k << " " << c;
  void* keep = b.pyramidB[2];
  b.pyramidB[2] = nullptr;
  DBMLaplaceTask missing{&b, 0, 0};
  DBMStartupLaplacePyramid_MT_run(&missing);
  EXPECT_EQ(missing.result, 4);
  b.pyramidB[2] = keep;
  DBMReleasePyramids(&b);
  EXPECT_EQ(b.pyramidA, nullptr);
}

}  // namespace
