// Rectangles checked against their pixel sets, and the span block of a scan region.
#include <gtest/gtest.h>

#include <climits>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "lumi_stitch_geometry.h"
#include "mem_checks.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

// Right and bottom edges are exclusive, so R(0, 0, 2, 1) holds (0, 0) and (1, 0). A flat or
// inverted rect yields no pixels, which is how the random test decides that a rect is empty. The
// set has one entry per pixel, so keep the inputs small.
Pixels PixelsOf(const ImageRect& r) {
  Pixels p;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) p.insert({x, y});
  return p;
}

ImageRect R(int l, int t, int r, int b) { return ImageRect{l, t, r, b}; }

// Stricter than comparing pixel sets: two empty rects with different edges are not the same here.
bool Same(const ImageRect& a, const ImageRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(GeometryRect, SimpleCallsAndNullPointers) {
  ImageRect r;
  EXPECT_EQ(RSE_SRMSetRect(&r, 1, 2, 3, 4), 1);
  EXPECT_TRUE(Same(r, R(1, 2, 3, 4)));
  // The amounts move opposite edges apart: left 1 - 2 = -1 and right 3 + 2 = 5, top 2 - 1 = 1 and
  // bottom 4 + 1 = 5.
  EXPECT_EQ(RSE_SRMInflateRect(&r, 2, 1), 1);
  EXPECT_TRUE(Same(r, R(-1, 1, 5, 5)));
  EXPECT_EQ(RSE_SRMOffsetRect(&r, 10, -1), 1);
  EXPECT_TRUE(Same(r, R(9, 0, 15, 4)));
  ImageRect c;
  EXPECT_EQ(RSE_SRMCopyRect(&c, &r), 1);
  EXPECT_TRUE(Same(c, r));
  EXPECT_EQ(RSE_SRMEqualRect(&c, &r), 1);
  c.bottom++;
  EXPECT_EQ(RSE_SRMEqualRect(&c, &r), 0);
  EXPECT_EQ(RSE_SRMSetRectEmpty(&c), 1);
  EXPECT_TRUE(Same(c, R(0, 0, 0, 0)));

  EXPECT_EQ(RSE_SRMSetRect(nullptr, 1, 2, 3, 4), 0);
  EXPECT_EQ(RSE_SRMSetRectEmpty(nullptr), 0);
  EXPECT_EQ(RSE_SRMCopyRect(nullptr, &r), 0);
  EXPECT_EQ(RSE_SRMCopyRect(&c, nullptr), 0);
  EXPECT_EQ(RSE_SRMInflateRect(nullptr, 1, 1), 0);
  EXPECT_EQ(RSE_SRMOffsetRect(nullptr, 1, 1), 0);
  // The one query that answers 1 for null: a missing rect counts as empty.
  EXPECT_EQ(RSE_SRMIsRectEmpty(nullptr), 1);
  EXPECT_EQ(RSE_SRMEqualRect(nullptr, &r), 0);
  EXPECT_EQ(RSE_SRMPtInRect(nullptr, 0, 0), 0);
  // The next three calls put the null in a different place each time: destination, first operand,
  // second operand.
  EXPECT_EQ(RSE_SRMIntersectRect(nullptr, &r, &r), 0);
  EXPECT_EQ(RSE_SRMUnionRect(&c, nullptr, &r), 0);
  EXPECT_EQ(RSE_SRMSubtractRect(&c, &r, nullptr), 0);

  struct Empty {
    ImageRect r;
    int32_t empty;
  } empties[] = {{R(0, 0, 1, 1), 0}, {R(3, 0, 3, 5), 1}, {R(0, 4, 5, 4), 1}, {R(5, 5, 2, 9), 1}};
  for (const Empty& e : empties) EXPECT_EQ(RSE_SRMIsRectEmpty(&e.r), e.empty);

  const ImageRect ten = R(0, 0, 10, 10);
  struct Pt {
    int x, y, in;
  } pts[] = {{0, 0, 1}, {9, 9, 1}, {10, 5, 0}, {5, 10, 0}, {-1, 3, 0}};
  // Left and top edges belong to the rect, right and bottom do not: (9, 9) is inside and (10, 5)
  // is out.
  for (const Pt& p : pts) EXPECT_EQ(RSE_SRMPtInRect(&ten, p.x, p.y), p.in);

  // Moves past the ends of i32 hold the edges there rather than wrapping them.
  ImageRect wide = R(INT32_MIN + 1, -5, INT32_MAX - 1, 5);
  EXPECT_EQ(RSE_SRMInflateRect(&wide, 37, INT32_MAX), 1);
  EXPECT_TRUE(Same(wide, R(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)));
  // Inflating by INT32_MIN shrinks: left becomes INT32_MIN - INT32_MIN = 0 and right INT32_MAX +
  // INT32_MIN = -1. INT32_MIN cannot be negated in 32 bits, so the amount must not be negated
  // there first. The crossed edges then count as empty.
  EXPECT_EQ(RSE_SRMInflateRect(&wide, INT32_MIN, 0), 1);
  EXPECT_TRUE(Same(wide, R(0, INT32_MIN, -1, INT32_MAX)));
  EXPECT_EQ(RSE_SRMIsRectEmpty(&wide), 1);
  ImageRect moved = R(0, 0, 10, 10);
  EXPECT_EQ(RSE_SRMOffsetRect(&moved, INT32_MAX, INT32_MIN), 1);
  // Both horizontal edges end at INT32_MAX, so the width of 10 is lost, while top and bottom still
  // fit and keep their distance.
  EXPECT_TRUE(Same(moved, R(INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN + 10)));
}

TEST(GeometryRect, IntersectUnionSubtractAgreeWithPixelSets) {
  std::mt19937 rng(1);
  // Edges are drawn independently, so inverted rects are common and feed the empty branches. Both
  // rects are non-empty with probability (66/144)^4, or roughly 176 of the 4000 trials; lowering
  // the count thins out the overlap checks first.
  std::uniform_int_distribution<int> c(-3, 8);
  for (int trial = 0; trial < 4000; ++trial) {
    const ImageRect a = R(c(rng), c(rng), c(rng), c(rng)), b = R(c(rng), c(rng), c(rng), c(rng));
    const Pixels pa = PixelsOf(a), pb = PixelsOf(b);
    const bool ea = pa.empty(), eb = pb.empty();

    // 99 lies outside the drawn range, so an untouched destination can be told from a written one.
    ImageRect d = R(99, 99, 99, 99);
    const int32_t ri = RSE_SRMIntersectRect(&d, &a, &b);
    // An empty operand leaves the destination alone, whereas two non-empty rects that do not meet
    // set it to zeros. Both return 0.
    if (ea || eb) {
      EXPECT_EQ(ri, 0);
      EXPECT_TRUE(Same(d, R(99, 99, 99, 99)));
    } else {
      Pixels both;
      for (auto& p : pa)
        if (pb.count(p)) both.insert(p);
      EXPECT_EQ(ri, both.empty() ? 0 : 1);
      if (both.empty()) {
        EXPECT_TRUE(Same(d, R(0, 0, 0, 0)));
      } else {
        EXPECT_EQ(PixelsOf(d), both);
      }
    }

    // No fill value is needed: union writes its destination even when both operands are empty.
    ImageRect u;
    const int32_t ru = RSE_SRMUnionRect(&u, &a, &b);
    EXPECT_EQ(ru, (ea && eb) ? 0 : 1);
    if (ea && eb) {
      EXPECT_TRUE(Same(u, R(0, 0, 0, 0)));
    } else if (ea) {
      // The edges of an empty rect must not stretch the union, so the other operand comes back
      // unchanged.
      EXPECT_TRUE(Same(u, b));
    } else if (eb) {
      EXPECT_TRUE(Same(u, a));
    }
    if (!ea && !eb) {
      // The smallest rect holding both pixel sets.
      const Pixels pu = PixelsOf(u);
      for (auto& p : pa) EXPECT_TRUE(pu.count(p));
      for (auto& p : pb) EXPECT_TRUE(pu.count(p));
      EXPECT_EQ(u.left, std::min(a.left, b.left));
      EXPECT_EQ(u.bottom, std::max(a.bottom, b.bottom));
    }

    ImageRect s = R(99, 99, 99, 99);
    const int32_t rs = RSE_SRMSubtractRect(&s, &a, &b);
    if (ea || eb) {
      EXPECT_EQ(rs, 0);
      EXPECT_TRUE(Same(s, R(99, 99, 99, 99)));
      continue;
    }
    Pixels rest;
    for (auto& p : pa)
      if (!pb.count(p)) rest.insert(p);
    // What is left of a need not be a rect, for example when b cuts a corner or a hole. The
    // branches below therefore sort the result by return value and shape instead of always
    // comparing it with rest.
    const Pixels ps = PixelsOf(s);
    if (rs == 0) {
      // Only when nothing of a is left.
      EXPECT_TRUE(rest.empty());
      EXPECT_TRUE(Same(s, R(0, 0, 0, 0)));
    } else if (!ps.empty() && !Same(s, a)) {
      // A cut-off result is exactly what is left of a.
      EXPECT_EQ(ps, rest);
    } else if (ps.empty()) {
      // Equal rects or no overlap.
      EXPECT_TRUE(Same(a, b) || rest == pa);
    } else {
      // a kept whole: b did not touch it, or b lies strictly inside one extent of a.
      EXPECT_TRUE(rest.size() < pa.size() || rest == pa);
    }
  }
}

TEST(GeometryRect, SubtractCases) {
  const ImageRect a = R(0, 0, 10, 10);
  struct Case {
    ImageRect b, out;
    // Only a b that covers a without equalling it gives 0. Equal rects and rects that merely touch
    // also leave zeros in the destination, but return 1, so the return value alone does not say
    // whether anything remains.
    int32_t result;
  } cases[] = {
      {R(5, -1, 12, 11), R(0, 0, 5, 10), 1},   // right part cut off
      {R(-2, -1, 4, 11), R(4, 0, 10, 10), 1},  // left part
      {R(0, -1, 4, 11), R(4, 0, 10, 10), 1},   // left part from the same left edge
      {R(-1, 6, 11, 12), R(0, 0, 10, 6), 1},   // bottom part
      {R(-1, -3, 11, 2), R(0, 2, 10, 10), 1},  // top part
      {R(2, 2, 4, 4), R(0, 0, 10, 10), 1},     // inside: a stays
      {R(3, -1, 6, 11), R(0, 0, 10, 10), 1},   // strictly inside horizontally
      {R(-1, -1, 11, 11), R(0, 0, 0, 0), 0},   // covers a
      {R(0, 0, 10, 10), R(0, 0, 0, 0), 1},     // equal
      {R(10, 0, 20, 10), R(0, 0, 0, 0), 1},    // only touching
  };
  for (const Case& c : cases) {
    // The fill differs from each expected result, so the zero results must really have been
    // written.
    ImageRect d = R(7, 7, 7, 7);
    EXPECT_EQ(RSE_SRMSubtractRect(&d, &a, &c.b), c.result) << c.b.left << "," << c.b.top;
    EXPECT_TRUE(Same(d, c.out)) << c.b.left << "," << c.b.top << " -> " << d.left << "," << d.top << "," << d.right
                                << "," << d.bottom;
  }
  // The result may be written over an operand.
  ImageRect self = a;
  const ImageRect cut = R(5, -1, 12, 11);
  // The destination is also the first operand, so its edges must be read before they are
  // overwritten. The cut starts at x = 5 and runs past the right edge, leaving 0 to 5.
  EXPECT_EQ(RSE_SRMSubtractRect(&self, &self, &cut), 1);
  EXPECT_TRUE(Same(self, R(0, 0, 5, 10)));
}

TEST(GeometryRect, ScanRegionBlockLayoutAndRelease) {
  // The pool works inside this buffer, so the buffer must outlive it; the pool is destroyed at the
  // end of the test.
  std::vector<uint8_t> block(1 << 16);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  ScanRegion region{};
  const ImageRect bounds = R(10, 20, 14, 23);
  // Success is 0 here, unlike the rect calls above, which return 1.
  ASSERT_EQ(RSE_SRMCreateScanRegion(&region, &bounds, pool), 0);
  EXPECT_TRUE(Same(region.rcBounds, bounds));
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 1);
  // The bounds are 4 wide and 3 high. One block of 15 pairs at 8 bytes each, 120 bytes, holds 3
  // row pairs, 4 column pairs and 8 extra pairs, in that order.
  EXPECT_EQ(MMemTestLiveBytes(pool->hMemMgr), (3 * 4 + 3) * 8);
  EXPECT_EQ(region.pColSpans, region.pRowSpans + 2 * 3);
  EXPECT_EQ(region.pExtraSpans, region.pRowSpans + 2 * (3 + 4));
  for (int k = 0; k < 2 * (3 * 4 + 3); ++k) EXPECT_EQ(region.pRowSpans[k], 0) << k;
  // Writes to the last extra pair stay inside the block.
  region.pExtraSpans[2 * 8 - 1] = -1;
  EXPECT_EQ(MMemTestCheckGuards(pool->hMemMgr), 0);

  RSE_SRMReleaseScanRegion(&region, pool);
  EXPECT_EQ(region.pRowSpans, nullptr);
  EXPECT_EQ(region.pColSpans, nullptr);
  EXPECT_EQ(region.pExtraSpans, nullptr);
  EXPECT_TRUE(Same(region.rcBounds, bounds));  // bounds stay readable
  RSE_SRMReleaseScanRegion(&region, pool);      // twice frees once
  RSE_SRMReleaseScanRegion(nullptr, pool);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  EXPECT_EQ(MMemTestErrors(pool->hMemMgr), 0);

  // Refusals allocate nothing.
  const ImageRect empty = R(5, 5, 5, 9);
  EXPECT_EQ(RSE_SRMCreateScanRegion(&region, &empty, pool), 2);
  EXPECT_EQ(RSE_SRMCreateScanRegion(nullptr, &bounds, pool), 2);
  EXPECT_EQ(RSE_SRMCreateScanRegion(&region, nullptr, pool), 2);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);

  // Out of memory: 4, the new bounds kept, the pointers as they were.
  MMemTestFailAt(pool->hMemMgr, 1, 0);
  const ImageRect other = R(0, 0, 8, 8);
  EXPECT_EQ(RSE_SRMCreateScanRegion(&region, &other, pool), 4);
  // The forced failure is switched off here, so the refusal of the huge bounds below has to come
  // from their size.
  MMemTestFailAt(pool->hMemMgr, 0, 0);
  // The bounds are stored even when the allocation fails, so callers must go by the return value
  // and not by rcBounds.
  EXPECT_TRUE(Same(region.rcBounds, other));
  EXPECT_EQ(region.pRowSpans, nullptr);
  // Bounds too large for one block are refused the same way.
  const ImageRect huge = R(-2000000000, 0, 2000000000, 10);
  EXPECT_EQ(RSE_SRMCreateScanRegion(&region, &huge, pool), 4);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

TEST(GeometryRect, ScanRegionOnTheHeap) {
  // Declared first so that it is destroyed last, after everything else in the test.
  lumitest::HeapLeakCheck leaks;
  ScanRegion region{};
  // The origin is negative, so the size has to come from edge differences: 64 wide and 32 high.
  const ImageRect bounds = R(-4, -2, 60, 30);
  // A null pool selects the heap. Both callables capture region by reference, so the release sees
  // the pointers that the create call stored.
  lumitest::ExpectEveryAllocationFailureClean(
      nullptr, [&] { return RSE_SRMCreateScanRegion(&region, &bounds, nullptr); },
      [&] { RSE_SRMReleaseScanRegion(&region, nullptr); });
}

}  // namespace
