/*
 * Checks NLS_MPL_PathBlend, which joins two overlapping images along a cheapest seam, against a
 * second computation written here. A Case holds the inputs; RefPath turns it into a cost grid, has
 * RefSeam find the path and maps that back to overlap coordinates, and RefLuma derives the
 * expected pixel from the path. ExpectLuma compares the whole overlap with that result. It also
 * reads the global g_pathBlendHalfWidth, so it has to run after the blend it checks and before
 * another one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::SetLumaAt;
using lumitest::TestImage;

namespace {

const uint32_t kFormats[] = {0x801, 0x802, 0x601, 0x602, 0x603, 0x605, 0x606, 0x607};

// Reference seam search written from the rules: candidates in order of preference, the
// first strictly cheaper one replacing the current choice.
std::vector<int> RefSeam(const std::vector<int>& cost, int n, int m) {
  // Row 0 has no predecessor, so its sums are the costs themselves. cost is row-major, n wide and
  // m high; n must be at least 2, because column 0 looks at column 1 first.
  std::vector<long> prev(cost.begin(), cost.begin() + n), cur(n);
  std::vector<int> moves(static_cast<size_t>(n) * m, 0);
  for (int y = 1; y < m; ++y) {
    for (int x = 0; x < n; ++x) {
      // The order decides ties, as the first of equal sums stays. The edge lists omit the step
      // that would leave the grid.
      static const int kFirst[] = {1, 0}, kLast[] = {0, -1}, kInner[] = {0, 1, -1};
      const int* pref = x == 0 ? kFirst : (x == n - 1 ? kLast : kInner);
      const int count = x == 0 || x == n - 1 ? 2 : 3;
      int best = pref[0];
      for (int i = 0; i < count; ++i)
        if (prev[x + pref[i]] < prev[x + best]) best = pref[i];
      cur[x] = prev[x + best] + cost[static_cast<size_t>(y) * n + x];
      moves[static_cast<size_t>(y) * n + x] = best;
    }
    prev = cur;
  }
  int end = 0;
  for (int x = 1; x < n; ++x)
    if (prev[x] < prev[end]) end = x;
  std::vector<int> p(m);
  p[m - 1] = end;
  // Each step uses the move stored at the cell just reached. With all costs equal the end is
  // column 0, its move is 1, and column 1 then moves by 0, which gives 1, 1, ..., 1, 0.
  for (int y = m - 1; y > 0; --y) p[y - 1] = p[y] + moves[static_cast<size_t>(y) * n + p[y]];
  return p;
}

// The rectangles may differ in size; the smaller width and height make the overlap. With a null
// mask, mw and mh are not read.
struct Case {
  const ImageMatrix* a;
  const ImageMatrix* b;
  ImageRect ra, rb;
  bool horizontal;
  const std::vector<uint8_t>* mask;  // mw x mh bytes
  int mw, mh;
};

// Seam of the whole overlap in overlap coordinates.
std::vector<int> RefPath(const Case& c) {
  const int W = std::min(c.ra.right - c.ra.left, c.rb.right - c.rb.left);
  const int Hh = std::min(c.ra.bottom - c.ra.top, c.rb.bottom - c.rb.top);
  // H is a quarter of the extent the blend crosses. Leaving H out at either side of the search
  // keeps the 2H-wide band inside the overlap: with W = 16, H is 4, the seam lies in 4 to 11 and
  // the band ends at 14 at the latest.
  const int H = (c.horizontal ? W : Hh) / 4;
  const int sw = c.horizontal ? W - 2 * H : W, sh = c.horizontal ? Hh : Hh - 2 * H;
  const int dx = c.horizontal ? H : 0, dy = c.horizontal ? 0 : H;
  auto C = [&](int x, int y) {
    int v = std::abs(LumaAt(*c.a, c.ra.left + dx + x, c.ra.top + dy + y) - LumaAt(*c.b, c.rb.left + dx + x, c.rb.top + dy + y));
    // The mask lies on the search region, not on the overlap, and pixels beyond it keep their
    // plain difference. OR with 255 gives 255, the highest cost a pixel can have.
    if (c.mask && x < c.mw && y < c.mh) v |= (*c.mask)[static_cast<size_t>(y) * c.mw + x];
    return v;
  };
  const bool semi = c.a->format == 0x801 || c.a->format == 0x802;
  std::vector<int> path;
  // Expands a half-resolution path to one entry per pixel. Even positions double a node, odd ones
  // add the two nodes around them, and positions past the last node repeat it. With q = {3, 4} and
  // full = 5 this gives 6, 7, 8, 8, 8 before H is added.
  auto rebuild = [&](const std::vector<int>& q, int full) {
    std::vector<int> p(full);
    const int n = static_cast<int>(q.size());
    for (int k = 0; k < full; ++k) {
      if (k >= 2 * (n - 1)) p[k] = 2 * q[n - 1];
      else p[k] = k % 2 ? q[k / 2] + q[k / 2 + 1] : 2 * q[k / 2];
      p[k] += H;
    }
    return p;
  };
  if (c.horizontal && !semi) {
    std::vector<int> g(static_cast<size_t>(sw) * sh);
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) g[static_cast<size_t>(y) * sw + x] = C(x, y);
    path = RefSeam(g, sw, sh);
    for (int& v : path) v += H;
  } else if (c.horizontal) {
    const int gw = sw / 2, gh = sh / 2;
    std::vector<int> g(static_cast<size_t>(gw) * gh);
    for (int i = 0; i < gh; ++i)
      for (int j = 0; j < gw; ++j) g[static_cast<size_t>(i) * gw + j] = C(2 * j, 2 * i);
    path = rebuild(RefSeam(g, gw, gh), Hh);
  } else {
    // The grid is turned on its side so that RefSeam can walk it: its rows are every second image
    // column, and its columns are image rows counted from the bottom. That reversal affects which
    // of several equal seams wins.
    const int rows = W / 2, cols = sh / 2;
    std::vector<int> g(static_cast<size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) g[static_cast<size_t>(i) * cols + j] = C(2 * i, sh - 1 - 2 * j);
    std::vector<int> q = RefSeam(g, cols, rows);
    // Undoes the reversal. With sh = 20, grid column 0 read image row 19 and becomes 9, which
    // rebuild turns into 18 plus H.
    for (int& v : q) v = cols - 1 - v;
    path = rebuild(q, W);
  }
  return path;
}

// Expected luma of overlap pixel (x, y) for a given seam.
uint8_t RefLuma(const Case& c, const std::vector<int>& path, int H, int x, int y) {
  const uint32_t a = LumaAt(*c.a, c.ra.left + x, c.ra.top + y), b = LumaAt(*c.b, c.rb.left + x, c.rb.top + y);
  // k is the position inside the band, which starts H before the seam. Below 0 the first image
  // stands alone, from 2H on the second.
  const int k = c.horizontal ? x - (path[y] - H) : y - (path[x] - H);
  if (k < 0) return static_cast<uint8_t>(a);
  if (k >= 2 * H) return static_cast<uint8_t>(b);
  const int q = c.horizontal ? 23 : 22;
  // Fixed-point weights run from all a at k = 0 to all b at k = 2H - 1. The division drops a
  // remainder, so they add up to slightly less than one; the added half makes up for that and lets
  // equal pixels come back unchanged. With H = 4 across columns, s is 1198372, and a = 100 at k =
  // 0 gives just under 100.5, cut to 100.
  const uint32_t s = (1u << q) / static_cast<uint32_t>(2 * H - 1);
  const uint32_t v = (a * (s * (2 * H - 1 - k)) + b * (s * k) + (1u << (q - 1))) >> q;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

void ExpectLuma(const Case& c, const ImageMatrix& d, const std::vector<int>& path) {
  const int W = std::min(c.ra.right - c.ra.left, c.rb.right - c.rb.left);
  const int Hh = std::min(c.ra.bottom - c.ra.top, c.rb.bottom - c.rb.top);
  const int H = (c.horizontal ? W : Hh) / 4;
  ASSERT_EQ(g_pathBlendHalfWidth, H);
  for (int y = 0; y < Hh; ++y)
    for (int x = 0; x < W; ++x) ASSERT_EQ(LumaAt(d, x, y), RefLuma(c, path, H, x, y)) << x << "," << y;
}

TEST(ImageMatrixPathBlend, IdenticalImagesComeBackUnchanged) {
  for (uint32_t f : kFormats)
    for (uint32_t dir : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << " dir " << dir);
      TestImage a(f, 40, 30, 3), d(f, 40, 30, 0, true, TestImage::Pitches::kFromLuma);
      a.FillRandom(f + dir);
      d.FillConstant(0xEE);
      const ImageRect r{0, 0, 40, 30};
      // Both inputs are one image, so the costs are all 0 and the weighted mean has to return the
      // pixel exactly, inside the band too.
      ASSERT_EQ(NLS_MPL_PathBlend(a.get(), a.get(), &r, &r, d.get(), dir, nullptr, 0, nullptr), 0);
      EXPECT_EQ(lumitest::CompareAreas(*a, 0, 0, *d, 0, 0, 40, 30), 0);
    }
}

TEST(ImageMatrixPathBlend, EqualCostsPutTheSeamOneRightOfTheBandStartButOnTheLastRow) {
  // Constant images: every cost the same, so the ties decide: search column 1 on all rows
  // but the last, column 0 there.
  TestImage a(0x601, 16, 10), b(0x601, 16, 10), d(0x601, 16, 10, 0, true, TestImage::Pitches::kFromLuma);
  a.FillConstant(100);
  b.FillConstant(200);
  const ImageRect r{0, 0, 16, 10};
  ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), 0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(g_pathBlendHalfWidth, 4);
  // H is 4, so search column 1 is overlap column 5.
  std::vector<int> path(10, 4 + 1);
  path[9] = 4;
  Case c{a.get(), b.get(), r, r, true, nullptr, 0, 0};
  EXPECT_EQ(RefPath(c), path);
  ExpectLuma(c, *d, path);
  // Band ends: the first image at k = 0, the second at k = 2H - 1.
  EXPECT_EQ(LumaAt(*d, 1, 0), 100);
  // Row 0 has its seam at 5 and its band over columns 1 to 8; row 9 has them at 4 and 0 to 7.
  EXPECT_EQ(LumaAt(*d, 8, 0), 200);
  EXPECT_EQ(LumaAt(*d, 0, 9), 100);
  EXPECT_EQ(LumaAt(*d, 7, 9), 200);
}

TEST(ImageMatrixPathBlend, RandomImagesFollowTheReferenceSeamInEveryFormatAndDirection) {
  // Across 8 columns H is 2 and the search region 4, so the half-resolution grid has just two
  // columns. The odd sizes cover a last row or column that has no node.
  struct Geo {
    int w, h;
  } geos[] = {{8, 9}, {31, 17}, {64, 40}, {13, 64}};
  for (uint32_t f : kFormats)
    for (const Geo& g : geos)
      for (uint32_t dir : {0u, 1u, 4u, 2u, 3u, 5u}) {
        SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " " << g.w << "x" << g.h << " dir " << dir);
        TestImage a(f, g.w + 6, g.h + 4, 2), b(f, g.w + 3, g.h + 8, 5);
        TestImage d(f, g.w, g.h, 0, true, TestImage::Pitches::kFromLuma);
        a.FillRandom(g.w * 7 + dir);
        b.FillRandom(g.h * 11 + dir);
        d.FillConstant(0xEE);
        // rb is one column wider than ra, so the overlap must take the smaller width. The corners
        // differ, so mixing up the two origins shows.
        const ImageRect ra{4, 2, 4 + g.w, 2 + g.h}, rb{2, 6, 2 + g.w + 1, 6 + g.h};
        const bool horizontal = dir == 0 || dir == 1 || dir == 4;
        ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &ra, &rb, d.get(), dir, nullptr, 0, nullptr), 0);
        Case c{a.get(), b.get(), ra, rb, horizontal, nullptr, 0, 0};
        ExpectLuma(c, *d, RefPath(c));
      }
}

TEST(ImageMatrixPathBlend, SemiPlanarChromaIsCopiedOutsideTheBandAndAveragedInside) {
  for (bool horizontal : {true, false}) {
    TestImage a(0x802, 36, 21), b(0x802, 36, 21), d(0x802, 36, 21, 0, true, TestImage::Pitches::kFromLuma);
    a.FillRandom(5);
    b.FillRandom(6);
    const ImageRect r{0, 0, 36, 21};
    ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), horizontal ? 0 : 2, nullptr, 0, nullptr), 0);
    Case c{a.get(), b.get(), r, r, horizontal, nullptr, 0, 0};
    const std::vector<int> path = RefPath(c);
    const int H = g_pathBlendHalfWidth;
    if (horizontal) {
      EXPECT_EQ(path[20], path[19]);  // odd height: last row as the one before
    }
    for (int y = 0; y < 20; y += 2)
      for (int x = 0; x + 1 < 36; x += 2) {
        // At even positions the path is 2 * q + H, so the band starts and ends on even pixels and
        // does not split a chroma pair or row.
        const int s = horizontal ? path[y] : path[x];
        const int t = horizontal ? x : y;
        for (int k = 0; k < 2; ++k) {
          const uint8_t va = a.get()->plane[1][(y / 2) * a.get()->pitch[1] + x + k];
          const uint8_t vb = b.get()->plane[1][(y / 2) * b.get()->pitch[1] + x + k];
          const uint8_t want = t < s - H ? va : (t >= s + H ? vb : static_cast<uint8_t>((va + vb) >> 1));
          ASSERT_EQ(d.get()->plane[1][(y / 2) * d.get()->pitch[1] + x + k], want) << x << "," << y;
        }
      }
  }
}

TEST(ImageMatrixPathBlend, PlanarChromaBandsFollowTheLumaSeam) {
  // Horizontal I420: chroma band from (p >> 1) over 2H samples; vertical: the band's rows,
  // following luma column 2c.
  for (bool horizontal : {true, false}) {
    TestImage a(0x601, 40, 24), b(0x601, 40, 24), d(0x601, 40, 24, 0, true, TestImage::Pitches::kFromLuma);
    a.FillRandom(8);
    b.FillRandom(9);
    const ImageRect r{0, 0, 40, 24};
    ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), horizontal ? 0 : 2, nullptr, 0, nullptr), 0);
    Case c{a.get(), b.get(), r, r, horizontal, nullptr, 0, 0};
    const std::vector<int> path = RefPath(c);
    const int H = g_pathBlendHalfWidth;
    for (int k = 1; k <= 2; ++k)
      for (int y = 0; y < 24; y += 2)
        for (int cc = 0; cc < 20; ++cc) {
          const uint8_t va = a.get()->plane[k][(y / 2) * a.get()->pitch[k] + cc];
          const uint8_t vb = b.get()->plane[k][(y / 2) * b.get()->pitch[k] + cc];
          bool before, after;
          if (horizontal) {
            // The band starts at half the luma position but keeps 2H samples, so it spans twice
            // the luma band's width in the image. Here H is 10: path 21 gives pc = 5 and a band
            // over chroma columns 5 to 24, cut off by the 20-column row.
            const int pc = (path[y] - H) >> 1;
            before = cc < pc;
            after = cc >= pc + 2 * H;
          } else {
            before = y < path[2 * cc] - H;
            after = y >= path[2 * cc] + H;
          }
          const uint8_t want = before ? va : (after ? vb : static_cast<uint8_t>((va + vb) >> 1));
          ASSERT_EQ(d.get()->plane[k][(y / 2) * d.get()->pitch[k] + cc], want) << k << " " << cc << "," << y;
        }
  }
}

TEST(ImageMatrixPathBlend, SeamRunsAroundAnObjectSeenInOnlyOneImage) {
  // The two images show the same scene; the second also shows a bright square that the
  // equal-cost seam would otherwise cross.
  const int W = 64, Hh = 48;
  TestImage a(0x601, W, Hh), b(0x601, W, Hh), d(0x601, W, Hh, 0, true, TestImage::Pitches::kFromLuma);
  a.FillRandom(3);
  for (int y = 0; y < Hh; ++y)
    for (int x = 0; x < W; ++x) SetLumaAt(*b, x, y, LumaAt(*a, x, y));
  for (int k = 1; k <= 2; ++k)
    std::memcpy(b.get()->plane[k], a.get()->plane[k], static_cast<size_t>(a.get()->pitch[k]) * (Hh / 2));
  for (int y = 10; y < 30; ++y)
    for (int x = 16; x < 30; ++x) SetLumaAt(*b, x, y, static_cast<uint8_t>(LumaAt(*a, x, y) ^ 0x80));
  const ImageRect r{0, 0, W, Hh};
  ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), 0, nullptr, 0, nullptr), 0);
  Case c{a.get(), b.get(), r, r, true, nullptr, 0, 0};
  const std::vector<int> path = RefPath(c);
  // H is 16, so the seam cannot pass left of the square and must be at 30 or beyond. It has room
  // for that: from column 16 on row 47 up to row 29 there are 18 steps, and 14 reach column 30.
  for (int y = 10; y < 30; ++y) EXPECT_TRUE(path[y] < 16 || path[y] >= 30) << y << ": " << path[y];
  ExpectLuma(c, *d, path);
}

TEST(ImageMatrixPathBlend, MaskForcesTheSeamIntoTheOneOpenColumn) {
  const int W = 24, Hh = 12, H = 6, sw = W - 2 * H, open = 7;
  TestImage a(0x603, W, Hh), b(0x603, W, Hh), d(0x603, W, Hh, 0, true, TestImage::Pitches::kFromLuma);
  a.FillConstant(10);
  b.FillConstant(250);  // differ by 240 < 255
  // Mask larger than the search region: only the part over it counts.
  std::vector<uint8_t> mbytes(static_cast<size_t>(sw + 5) * (Hh + 3), 255);
  // The difference 240 stays in the open column and becomes 255 elsewhere, so leaving the column
  // costs 15 more per row and the seam stays straight.
  for (int y = 0; y < Hh + 3; ++y) mbytes[static_cast<size_t>(y) * (sw + 5) + open] = 0;
  TestImage mask(0x701, sw + 5, Hh + 3, 1);
  for (int y = 0; y < Hh + 3; ++y)
    for (int x = 0; x < sw + 5; ++x) SetLumaAt(*mask, x, y, mbytes[static_cast<size_t>(y) * (sw + 5) + x]);
  const ImageRect r{0, 0, W, Hh};
  ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), 0, mask.get(), 0, nullptr), 0);
  // The expected path is given outright, 7 + 6 = 13 on every row. RefPath is not used, so the Case
  // needs no mask.
  ExpectLuma(Case{a.get(), b.get(), r, r, true, nullptr, 0, 0}, *d, std::vector<int>(Hh, open + H));
}

TEST(ImageMatrixPathBlend, CreatedDestinationIsShapedToTheOverlap) {
  HeapLeakCheck leaks;
  TestImage a(0x802, 30, 20), b(0x802, 30, 20);
  a.FillRandom(1);
  b.FillRandom(2);
  const ImageRect ra{2, 2, 28, 18}, rb{0, 0, 30, 20};
  // Just the format is set and the planes are null; the 1 passed before the allocator asks the
  // call to provide the memory.
  ImageMatrix d{};
  d.format = 0x802;
  ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &ra, &rb, &d, 1, nullptr, 1, nullptr), 0);
  EXPECT_EQ(d.width, 26);
  EXPECT_EQ(d.height, 16);
  EXPECT_EQ(d.pitch[0], 26);
  Case c{a.get(), b.get(), ra, rb, true, nullptr, 0, 0};
  ExpectLuma(c, d, RefPath(c));
  // The created memory is the caller's to release, through plane[0] alone.
  MMemFree(nullptr, d.plane[0]);
}

TEST(ImageMatrixPathBlend, BlendsOnTwoThreadsGiveTheirOwnSerialResults) {
  // Two blends of different band widths at once: each must see its own half width.
  struct Job {
    int32_t w, h;
    uint32_t dir;
  };
  const Job jobs[2] = {{48, 40, 0}, {20, 64, 2}};
  std::vector<std::vector<uint8_t>> want(2);
  for (int k = 0; k < 2; ++k) {
    TestImage a(0x802, jobs[k].w, jobs[k].h), b(0x802, jobs[k].w, jobs[k].h);
    TestImage d(0x802, jobs[k].w, jobs[k].h, 0, true, TestImage::Pitches::kFromLuma);
    a.FillRandom(10 + k);
    b.FillRandom(20 + k);
    const ImageRect r{0, 0, jobs[k].w, jobs[k].h};
    ASSERT_EQ(NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), jobs[k].dir, nullptr, 0, nullptr), 0);
    want[k] = d.Snapshot();
  }
  // Each thread writes its own element, and the counts are read after the joins, so no lock is
  // needed.
  int mismatches[2] = {0, 0};
  auto run = [&](int k) {
    TestImage a(0x802, jobs[k].w, jobs[k].h), b(0x802, jobs[k].w, jobs[k].h);
    TestImage d(0x802, jobs[k].w, jobs[k].h, 0, true, TestImage::Pitches::kFromLuma);
    // The seeds of the serial run, in images owned by this thread, make the snapshots comparable
    // with want.
    a.FillRandom(10 + k);
    b.FillRandom(20 + k);
    const ImageRect r{0, 0, jobs[k].w, jobs[k].h};
    for (int i = 0; i < 40; ++i) {
      if (NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), jobs[k].dir, nullptr, 0, nullptr) != 0 ||
          d.Snapshot() != want[k])
        ++mismatches[k];
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(0, mismatches[0]);
  EXPECT_EQ(0, mismatches[1]);
}

TEST(ImageMatrixPathBlend, RefusesWhatItCannotBlend) {
  TestImage a(0x802, 32, 32), g(0x701, 32, 32), s(0x803, 32, 32), i(0x601, 32, 32);
  TestImage d(0x802, 32, 32, 0, true, TestImage::Pitches::kFromLuma);
  // three gives H = 3 / 4 = 0, which leaves no band; neg has its right side before its left; out
  // passes the image by one column.
  const ImageRect full{0, 0, 32, 32}, three{0, 0, 3, 32}, neg{5, 0, 2, 32}, out{0, 0, 33, 32}, short3{0, 0, 32, 3};
  const ImageRect narrowHalf{0, 0, 7, 3};
  struct Row {
    const char* what;
    const ImageMatrix *a, *b;
    const ImageRect *ra, *rb;
    ImageMatrix* d;
    uint32_t dir;
    int code;
  } rows[] = {
      {"null image", nullptr, a.get(), &full, &full, d.get(), 0, 2},
      {"null rect", a.get(), a.get(), nullptr, &full, d.get(), 0, 2},
      {"null dst", a.get(), a.get(), &full, &full, nullptr, 0, 2},
      {"formats differ", i.get(), a.get(), &full, &full, d.get(), 0, 2},
      {"direction 7", a.get(), a.get(), &full, &full, d.get(), 7, 2},
      {"overlap 3 wide", a.get(), a.get(), &three, &full, d.get(), 0, 2},
      {"negative rect", a.get(), a.get(), &neg, &full, d.get(), 0, 2},
      {"rect outside", a.get(), a.get(), &out, &full, d.get(), 0, 2},
      {"3 rows along a half-resolution seam", a.get(), a.get(), &narrowHalf, &full, d.get(), 0, 2},
      {"3 rows across a vertical seam", a.get(), a.get(), &short3, &full, d.get(), 2, 2},
      {"gray", g.get(), g.get(), &full, &full, g.get(), 0, 3},
      {"0x803", s.get(), s.get(), &full, &full, s.get(), 0, 3},
  };
  for (const Row& r : rows)
    EXPECT_EQ(NLS_MPL_PathBlend(r.a, r.b, r.ra, r.rb, r.d, r.dir, nullptr, 0, nullptr), r.code) << r.what;
  // A destination smaller than the overlap.
  TestImage small(0x802, 16, 32);
  EXPECT_EQ(NLS_MPL_PathBlend(a.get(), a.get(), &full, &full, small.get(), 0, nullptr, 0, nullptr), 2);
  // Eight wide: H = 2.
  const ImageRect eight{0, 0, 8, 32};
  EXPECT_EQ(NLS_MPL_PathBlend(i.get(), i.get(), &eight, &eight, i.get(), 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(g_pathBlendHalfWidth, 2);
}

TEST(ImageMatrixPathBlend, EveryAllocationFailureIsClean) {
  // These combinations take all three search routes of RefPath: half resolution across, full
  // resolution across, and vertical.
  for (uint32_t dir : {0u, 2u})
    for (uint32_t f : {0x801u, 0x601u}) {
      ManagedBlock mem(1 << 20);
      TestImage a(f, 48, 40), b(f, 48, 40), d(f, 48, 40, 0, true, TestImage::Pitches::kFromLuma);
      a.FillRandom(1);
      b.FillRandom(2);
      const ImageRect r{0, 0, 48, 40};
      ExpectEveryAllocationFailureClean(
          mem, [&] { return NLS_MPL_PathBlend(a.get(), b.get(), &r, &r, d.get(), dir, nullptr, 1, mem); }, [] {});
    }
}

}  // namespace
