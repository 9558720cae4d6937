// The whole-layout pass: outlines moved by whole periods onto one side of the panorama's
// seam along the row links, checked on hand-made outlines and on three frames around the seam
// against each frame's own outline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch_projection.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "projection_rotations.h"

namespace {

// An outline of two points spanning [lo, hi] along the axis (0 x, 1 y), 5..9 across it.
struct Box {
  int32_t pts[4];
  MlmFrameOutline o;
  Box(int axis, int32_t lo, int32_t hi) {
    pts[axis] = lo, pts[1 - axis] = 5, pts[2 + axis] = hi, pts[3 - axis] = 9;
    o.pPoints = pts;
    o.nCount = 2;
    Set();
  }
  void Set() {
    o.bounds[0] = std::min(pts[0], pts[2]), o.bounds[1] = std::min(pts[1], pts[3]);
    o.bounds[2] = std::max(pts[0], pts[2]), o.bounds[3] = std::max(pts[1], pts[3]);
  }
};

TEST(MosaicLayoutPass, ShiftByWholePeriods) {
  struct Case {
    int32_t lo, hi, nlo, nhi, move;
  };
  // Period 100: moved when the neighbour lies more than 50 beyond either end.
  // One period per call, however far the neighbour lies.
  const Case cases[] = {{0, 10, 90, 100, 100}, {0, 10, 61, 70, 100}, {0, 10, 60, 70, 0},
                        {90, 100, 0, 10, -100}, {90, 100, 0, 39, -100}, {90, 100, 0, 40, 0},
                        {-200, -190, 0, 10, 100}};
  for (int axis = 0; axis < 2; ++axis)
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << axis << " " << c.lo << " " << c.nlo);
      Box f(axis, c.lo, c.hi), nb(axis, c.nlo, c.nhi);
      (axis ? RSE_MLMShiftImageY : RSE_MLMShiftImageX)(&f.o, &nb.o, 100);
      const int32_t want = c.move;
      EXPECT_EQ(f.pts[axis], c.lo + want);
      EXPECT_EQ(f.pts[2 + axis], c.hi + want);
      EXPECT_EQ(f.o.bounds[axis], c.lo + want);
      EXPECT_EQ(f.o.bounds[2 + axis], c.hi + want);
      EXPECT_EQ(f.pts[1 - axis], 5);  // the other axis untouched
    }
  // No points on either side, no period: nothing moves.
  Box f(0, 0, 10), nb(0, 90, 100);
  nb.o.nCount = 0;
  RSE_MLMShiftImageX(&f.o, &nb.o, 100);
  nb.o.nCount = 2;
  RSE_MLMShiftImageX(&f.o, &nb.o, 0);
  RSE_MLMShiftImageX(nullptr, &nb.o, 100);
  EXPECT_EQ(f.pts[0], 0);
}

// Two rows: the centre row 0 = {0, 1, 2} walked from its start, row 1 = {3, 4} from its anchor
// 4, which first follows its cross link to frame 0.
TEST(MosaicLayoutPass, PropagateAlongRowsAndLinks) {
  NprsEngine e{};
  NprsFrameRecord fr[5]{};
  for (auto& f : fr) f.nLink[0] = f.nLink[1] = -1;
  int32_t row0[3] = {0, 1, 2}, row1[2] = {3, 4};
  int32_t* rows[2] = {row0, row1};
  int32_t counts[2] = {3, 2}, anchors[2] = {0, 1};
  e.pFrames = fr;
  e.nMaxImageCount = 5;
  e.ppRows = rows;
  e.pRowCounts = counts;
  e.pRowAnchors = anchors;
  e.nLastRow = 1;
  e.nCentreRow = 0;
  for (int axis = 0; axis < 2; ++axis) {
    SCOPED_TRACE(axis);
    // X follows links in slot 1 across the rows, Y those in slot 0.
    fr[4].nLink[axis ? 0 : 1] = 0;
    fr[4].nLink[axis ? 1 : 0] = -1;
    const int32_t lo[5] = {0, 970, 940, -990, 1010};
    std::vector<Box> b;
    for (int i = 0; i < 5; ++i) b.emplace_back(axis, lo[i], lo[i] + 20);
    MlmFrameOutline o[5];
    for (int i = 0; i < 5; ++i) o[i] = b[i].o, o[i].pPoints = b[i].pts;
    (axis ? RSE_MLMPropagateOffsetY : RSE_MLMPropagateOffsetX)(&e, o, 1000);
    const int32_t want[5] = {0, -30, -60, 10, 10};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(o[i].bounds[axis], want[i]) << i;
  }
  // Every frame a row of its own: each follows its row link, then its cross link.
  int32_t r0[1] = {0}, r1[1] = {1}, r2[1] = {2};
  int32_t* single[3] = {r0, r1, r2};
  int32_t ones[3] = {1, 1, 1};
  e.ppRows = single;
  e.pRowCounts = ones;
  e.nLastRow = 2;
  for (auto& f : fr) f.nLink[0] = f.nLink[1] = -1;
  fr[1].nLink[0] = 0;
  fr[2].nLink[1] = 1;
  const int32_t lo[3] = {0, 990, 985};
  std::vector<Box> b;
  for (int i = 0; i < 3; ++i) b.emplace_back(0, lo[i], lo[i] + 20);
  MlmFrameOutline o[5]{};
  for (int i = 0; i < 3; ++i) o[i] = b[i].o, o[i].pPoints = b[i].pts;
  RSE_MLMPropagateOffsetX(&e, o, 1000);
  EXPECT_EQ(o[1].bounds[0], -10);
  EXPECT_EQ(o[2].bounds[0], -15);
}

// Three frames 20 degrees apart around the seam, one row in yaw order.
struct SeamEngine {
  NprsEngine e{};
  NprsFrameRecord fr[3]{};
  int32_t row[3] = {0, 1, 2};
  int32_t* rows[1] = {row};
  int32_t counts[1] = {3}, anchors[1] = {0};
  SeamEngine() {
    const double yaw[3] = {-20, 0, 20};
    for (int i = 0; i < 3; ++i) {
      const projtest::Rot r = projtest::Yaw(yaw[i] * 3.141592653589793 / 180.0);
      for (int k = 0; k < 9; ++k) fr[i].dRotGlobal[k] = r.m[k];
      fr[i].nLink[0] = i ? i - 1 : -1;
      fr[i].nLink[1] = -1;
    }
    e.pFrames = fr;
    e.nMaxImageCount = 3;
    e.nImageCount = 3;
    e.nWidth = 64;
    e.nHeight = 48;
    e.dFocal = 100.0;
    e.nProjection = 1;
    e.ppRows = rows;
    e.pRowCounts = counts;
    e.pRowAnchors = anchors;
  }
};

TEST(MosaicLayoutPass, FramesAroundTheSeamStayInOnePiece) {
  lumitest::HeapLeakCheck leaks;
  for (int32_t level : {0, 1}) {
    SCOPED_TRACE(level);
    SeamEngine s;
    const double scale = 1 << level;
    const int32_t period = static_cast<int32_t>(100.0 * 6.283185307179586 / scale + 0.5);
    ScanRegion regions[3];
    ImageRect all;
    ASSERT_EQ(RSE_MLMMosaicLayoutRun(regions, &all, level, &s.e), 0);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // The frame's own outline: the region is it moved by whole periods.
      ImageRect rect;
      int32_t centre[2], *pts = nullptr, n = 0;
      ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(64, 48, 100.0, s.fr[i].dRotGlobal, &rect, centre, &pts, &n, scale,
                                                     0, 1, 0, nullptr),
                0);
      int32_t minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
      for (int k = 0; k < n; ++k) {
        minX = std::min(minX, pts[2 * k]), maxX = std::max(maxX, pts[2 * k]);
        minY = std::min(minY, pts[2 * k + 1]), maxY = std::max(maxY, pts[2 * k + 1]);
      }
      MMemFree_EX(nullptr, pts);
      const ImageRect& b = regions[i].rcBounds;
      EXPECT_EQ(b.right - b.left, maxX - minX + 1);
      EXPECT_EQ(((b.left - minX) % period + period) % period, 0);
      EXPECT_EQ(b.top, minY);
      EXPECT_EQ(b.bottom, maxY + 1);
      // The centre row's span holds the frame's middle columns.
      const int32_t* span = regions[i].pRowSpans + 2 * ((b.bottom - b.top) / 2);
      EXPECT_LE(span[0], b.left + 2);
      EXPECT_GE(span[1], b.right - 3);
      if (i) {  // neighbours overlap: 20 degrees apart, each about 35 wide
        const ImageRect& p = regions[i - 1].rcBounds;
        EXPECT_TRUE(b.left < p.right && p.left < b.right) << p.left << " " << b.left;
      }
    }
    EXPECT_LT(all.right - all.left, period / 2);
    for (auto& r : regions) RSE_SRMReleaseScanRegion(&r, nullptr);
  }
  // Allocations failing at every position: a clean refusal, nothing left behind.
  bool succeeded = false;
  for (int nth = 1; nth < 40 && !succeeded; ++nth) {
    lumitest::HeapLeakCheck inner;
    SeamEngine s;
    ScanRegion regions[3];
    ImageRect all;
    MMemTestFailAt(nullptr, nth, 0);
    const int32_t code = RSE_MLMMosaicLayoutRun(regions, &all, 0, &s.e);
    MMemTestFailAt(nullptr, 0, 0);
    succeeded = code == 0;
    if (succeeded)
      for (auto& r : regions) RSE_SRMReleaseScanRegion(&r, nullptr);
    else
      EXPECT_EQ(code, 4) << nth;
  }
  EXPECT_TRUE(succeeded);
  SeamEngine s;
  ScanRegion regions[3];
  ImageRect all;
  EXPECT_EQ(RSE_MLMMosaicLayoutRun(nullptr, &all, 0, &s.e), 2);
  EXPECT_EQ(RSE_MLMMosaicLayoutRun(regions, &all, -1, &s.e), 2);
  s.e.nImageCount = 0;
  EXPECT_EQ(RSE_MLMMosaicLayoutRun(regions, &all, 0, &s.e), 2);
}

}  // namespace
