#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_face_types.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_weights.h"
#include "mem_checks.h"

using lumitest::HeapLeakCheck;

namespace {

// City-block distances by brute force over every marked cell.
std::vector<int> BruteDistances(const std::vector<uint16_t>& marks, int w, int h, int value) {
  std::vector<int> out(size_t(w) * h, w + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
          if (marks[size_t(v) * w + u] == value)
            out[size_t(y) * w + x] = std::min(out[size_t(y) * w + x], std::abs(x - u) + std::abs(y - v));
  return out;
}

TEST(ProjectWeights, DistanceMapEqualsTheBruteForceDistances) {
  struct Case {
    int w, h;
    std::vector<std::pair<int, int>> marks;
  };
  const Case cases[] = {
      {3, 3, {{1, 1}}},                  // edge centres 1, corners 2
      {17, 9, {{0, 0}, {16, 8}}},        // two opposite corners
      {12, 7, {{5, 3}, {6, 3}, {2, 6}}}, // a few scattered marks
      {6, 4, {}},                        // nothing marked: w + h everywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    std::vector<uint16_t> map(size_t(c.w) * c.h, 7);
    for (auto m : c.marks) map[size_t(m.second) * c.w + m.first] = 1;
    const std::vector<int> want = BruteDistances(map, c.w, c.h, 1);
    const int32_t largest = manhattan_dist(map.data(), c.w, c.w, c.h, 1);
    EXPECT_EQ(largest, *std::max_element(want.begin(), want.end()));
    for (size_t k = 0; k < map.size(); ++k) ASSERT_EQ(map[k], want[k]) << k;
  }
}

TEST(ProjectWeights, RectangleDownsampleRoundsInwardToEvenEdges) {
  struct Case {
    ImageRect in;
    int f;
    ImageRect out;
  };
  const Case cases[] = {
      {{-3, 5, 11, 20}, 2, {-2, 2, 4, 10}},
      {{0, 0, 640, 480}, 2, {0, 0, 320, 240}},
      {{7, 9, 31, 33}, 4, {2, 2, 6, 8}},
      // At the ends of i32 the rounding up stays in range.
      {{INT32_MAX - 1, INT32_MAX, INT32_MAX, INT32_MAX}, 2, {1073741822, 1073741824, 1073741822, 1073741822}},
      {{INT32_MIN, INT32_MIN + 1, INT32_MIN, INT32_MIN}, 3, {-715827882, -715827882, -715827882, -715827882}},
      {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, INT32_MAX, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ImageRect r{};
    RSE_PWSRectDownsample(&c.in, &r, c.f);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
}

// A body region given by its spans over a 40 x 40 frame rect: the marked cells are exactly
// the half-resolution cells inside the region's halved bounds whose column lies in the span of
// full-resolution row 2y (counted from the region's own top) and strictly inside both rects,
// whatever the parity of the region's top.
TEST(ProjectWeights, BodyMarksUseTheRegionsOwnRows) {
  for (int top : {1, 2, 3, 6}) {
    SCOPED_TRACE(top);
    HeapLeakCheck leaks;
    const ImageRect frame{0, 0, 40, 40};
    ScanRegion region{};
    const ImageRect bounds{4, top, 30, top + 20};
    ASSERT_EQ(RSE_SRMCreateScanRegion(&region, &bounds, nullptr), 0);
    // A region whose row spans narrow with the row: row r (from the top) covers 4 + r .. 29.
    for (int r = 0; r < 20; ++r) region.pRowSpans[2 * r] = 4 + r, region.pRowSpans[2 * r + 1] = 29;
    const int mw = 20, mh = 20;
    std::vector<uint16_t> map(size_t(mw) * mh, 0);
    ImageRect marked{};
    PWSMarkBodyRegions(map.data(), mw, mw, mh, &frame, &region, 1, &marked, 0, 1000.0);
    ImageRect R2{};
    RSE_PWSRectDownsample(&bounds, &R2, 2);
    for (int y = 0; y < mh; ++y)
      for (int x = 0; x < mw; ++x) {
        bool want = false;
        // Rows above the region's top (its top rounds up to an even half row) read its first.
        const int row = std::min(std::max(2 * y - top, 0), 19);
        if (y >= R2.top && y < R2.bottom) {
          const int lo = (4 + row) / 2, hi = 29 / 2;
          want = x >= lo && x <= hi && x > R2.left && x < R2.right;
        }
        ASSERT_EQ(map[size_t(y) * mw + x] == 1, want) << x << "," << y;
      }
    EXPECT_EQ(marked.left, 4);
    EXPECT_EQ(marked.top, top);
    EXPECT_EQ(marked.right, 30);
    EXPECT_EQ(marked.bottom, top + 20);
    RSE_SRMReleaseScanRegion(&region, nullptr);
  }
}

// Weights of a frame from the first frame's body regions: the distance map capped at three
// quarters of its largest value, and at 300 while the foreground moved little.
TEST(ProjectWeights, WeightsAreCappedDistancesOrAllOnesWithoutBodies) {
  HeapLeakCheck leaks;
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  e.pFrames = frames;
  e.nMaxImageCount = 2;
  e.dFocal = 2000.0;
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_MAX_FRAMES]{};
  ScanRegion* bodies[RSE_MAX_FRAMES]{};
  int32_t bodyCounts[RSE_MAX_FRAMES]{};
  layout.pOutlines = outlines;
  layout.ppBodyRegions = bodies;
  layout.pBodyCounts = bodyCounts;
  layout.pEngine = &e;
  outlines[1].rcBounds = ImageRect{0, 0, 2400, 400};

  // Without body regions: ones with cap 1.
  uint16_t* map = nullptr;
  int32_t w = 0, h = 0, cap = 0;
  ASSERT_EQ(RSE_CalculateProjectWeights(&layout, 1, 0, &map, &w, &h, &cap, nullptr), 0);
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(h, 200);
  EXPECT_EQ(cap, 1);
  for (int k = 0; k < w * h; ++k) ASSERT_EQ(map[k], 1);
  MMemFree_EX(nullptr, map);

  // One body region at the left end: full column spans over its bounds.
  ScanRegion body{};
  const ImageRect bb{0, 0, 4, 400};
  ASSERT_EQ(RSE_SRMCreateScanRegion(&body, &bb, nullptr), 0);
  for (int r = 0; r < 400; ++r) body.pRowSpans[2 * r] = 0, body.pRowSpans[2 * r + 1] = 3;
  bodies[0] = &body;
  bodyCounts[0] = 1;
  struct Case {
    int32_t fgDiff, cap;
  };
  // Cells at x = 1 are marked (x must lie strictly inside the rects): the farthest cell is
  // 1198 away, three quarters of it 898.
  for (const Case& c : {Case{50, 300}, Case{101, 898}}) {
    SCOPED_TRACE(c.fgDiff);
    frames[1].nFgShiftDiff = c.fgDiff;
    ASSERT_EQ(RSE_CalculateProjectWeights(&layout, 1, 0, &map, &w, &h, &cap, nullptr), 0);
    EXPECT_EQ(cap, c.cap);
    for (int y = 0; y < h; y += 37)
      for (int x = 0; x < w; x += 13) {
        const int d = std::abs(x - 1);
        ASSERT_EQ(map[size_t(y) * w + x], std::min(d, c.cap)) << x << "," << y;
      }
    MMemFree_EX(nullptr, map);
  }
  RSE_SRMReleaseScanRegion(&body, nullptr);
}

TEST(ProjectWeights, BodyRegionsFollowTheLargestFaceAndItsOrientation) {
  HeapLeakCheck leaks;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const int32_t faces[8] = {10, 100, 70, 160, 200, 50, 300, 170};  // the second is wider and taller
  struct Case {
    int32_t vertical, orientation, count;
  };
  for (const Case& c : {Case{0, 1, 2}, Case{0, 4, 2}, Case{1, 2, 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.vertical << " " << c.orientation);
    ScanRegion* regions = nullptr;
    int32_t n = -1;
    ASSERT_EQ(RSE_MLMGetScanRegionOfBodies(&regions, &n, 640, 480, faces, 2, c.orientation, I, 554.0, c.vertical,
                                           1, c.vertical, nullptr),
              0);
    ASSERT_EQ(n, c.count);
    for (int k = 0; k < n; ++k) {
      EXPECT_FALSE(RSE_SRMIsRectEmpty(&regions[k].rcBounds)) << k;
      RSE_SRMReleaseScanRegion(&regions[k], nullptr);
    }
    MMemFree_EX(nullptr, regions);
  }
  // No faces: nothing is written.
  ScanRegion* untouched = reinterpret_cast<ScanRegion*>(0x10);
  int32_t n = 5;
  EXPECT_EQ(RSE_MLMGetScanRegionOfBodies(&untouched, &n, 640, 480, faces, 0, 1, I, 554.0, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(n, 5);
  // A frame without pixels has no last column or row to clamp the regions to: refused, and
  // nothing is left allocated.
  const int32_t kNoPixels[][2] = {{0, 480}, {640, 0}, {-1, -1}, {INT32_MIN, 480}, {640, INT32_MIN}};
  for (const auto& size : kNoPixels) {
    SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
    ScanRegion* regions = reinterpret_cast<ScanRegion*>(0x10);
    int32_t count = 5;
    for (int32_t vertical = 0; vertical <= 1; ++vertical) {
      EXPECT_EQ(RSE_MLMGetScanRegionOfBodies(&regions, &count, size[0], size[1], faces, 2, 1, I, 554.0, 0, 1,
                                             vertical, nullptr),
                2);
      EXPECT_EQ(regions, nullptr);
      EXPECT_EQ(count, 0);
    }
  }
}

// Outlines of frames and sub-rectangles whose fixed-point coordinates cannot be formed are
// refused; a sub-rectangle reaching a little past the frame is taken, and its outline holds the
// outline of the part inside.
TEST(ProjectWeights, ProjectedRectRefusesWhatLeavesTheFixedPointRange) {
  HeapLeakCheck leaks;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* what;
    int32_t w, h;
    double focal, scale;
    ImageRect sub;
    bool hasSub;
  };
  const Case refused[] = {
      {"radius focal / scale past Q12", 64, 48, 300000.0, 0.5, {}, false},
      {"tiny scale", 64, 48, 554.0, 1e-6, {}, false},
      {"frame sides at the end of i32", INT32_MAX, INT32_MAX, 554.0, 1.0, {0, 0, 4, 4}, true},
      {"frame of two million pixels a side", 1 << 21, 1 << 21, 554.0, 1.0, {}, false},
      {"sub-rectangle corner far before the frame", 64, 48, 554.0, 1.0, {-(1 << 30), 0, 8, 8}, true},
      {"sub-rectangle corner far past the frame", 64, 48, 554.0, 1.0, {0, 0, 8, INT32_MAX}, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ImageRect bounds{};
    int32_t centre[2];
    ScanRegion region{};
    EXPECT_EQ(MLMCalculateProjectedRectInDst_oneImg(c.w, c.h, c.focal, I, &bounds, centre, c.scale,
                                                    c.hasSub ? &c.sub : nullptr, &region, 0, 1, 0, nullptr),
              2);
    EXPECT_EQ(region.pRowSpans, nullptr);
  }
  // Negative corners: the wider sub-rectangle's outline holds the narrower one's.
  ImageRect inner{}, outer{};
  int32_t centre[2];
  ScanRegion a{}, b{};
  const ImageRect part{0, 0, 8, 8}, wider{-8, -8, 8, 8};
  ASSERT_EQ(MLMCalculateProjectedRectInDst_oneImg(64, 48, 554.0, I, &inner, centre, 1.0, &part, &a, 0, 1, 0, nullptr), 0);
  ASSERT_EQ(MLMCalculateProjectedRectInDst_oneImg(64, 48, 554.0, I, &outer, centre, 1.0, &wider, &b, 0, 1, 0, nullptr),
            0);
  EXPECT_LT(outer.left, inner.left);
  EXPECT_LT(outer.top, inner.top);
  EXPECT_GE(outer.right, inner.right);
  EXPECT_GE(outer.bottom, inner.bottom);
  RSE_SRMReleaseScanRegion(&a, nullptr);
  RSE_SRMReleaseScanRegion(&b, nullptr);
}

// Faces whose corners lie at the ends of i32 give body regions inside the frame, as a face
// covering the whole frame does.
TEST(ProjectWeights, BodyRegionsOfFacesAtTheEndsOfI32) {
  HeapLeakCheck leaks;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const int32_t faces[][4] = {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
                              {INT32_MAX - 1, INT32_MAX - 1, INT32_MAX, INT32_MAX},
                              {INT32_MIN, INT32_MIN, INT32_MIN + 1, INT32_MIN + 1},
                              {0, INT32_MIN, 639, INT32_MAX}};
  for (const auto& f : faces)
    for (int32_t vertical : {0, 1})
      for (int32_t orientation : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << f[0] << " " << f[1] << " " << vertical << " " << orientation);
        // The face once alone, once beside a small one it must outsize.
        const int32_t two[8] = {10, 10, 20, 20, f[0], f[1], f[2], f[3]};
        for (int count : {1, 2}) {
          ScanRegion* regions = nullptr;
          int32_t n = -1;
          ASSERT_EQ(RSE_MLMGetScanRegionOfBodies(&regions, &n, 640, 480, count == 1 ? f : two, count, orientation, I,
                                                 554.0, vertical, 1, vertical, nullptr),
                    0);
          ASSERT_GE(n, 1);
          for (int k = 0; k < n; ++k) RSE_SRMReleaseScanRegion(&regions[k], nullptr);
          MMemFree_EX(nullptr, regions);
        }
      }
}

// A region near the ends of i32 moves no further than they, far from the frame: nothing is
// marked. Focal lengths without a circle mark nothing either.
TEST(ProjectWeights, BodyMarksOfRegionsAndFocalsOutOfRange) {
  HeapLeakCheck leaks;
  const ImageRect frame{0, 0, 40, 40};
  struct Case {
    const char* what;
    ImageRect bounds;
    double focal;
    int32_t vertical;
  };
  const Case cases[] = {
      {"region at the top of i32", {INT32_MAX - 20, 0, INT32_MAX, 20}, 554.0, 0},
      {"region at the bottom of i32", {INT32_MIN, 0, INT32_MIN + 20, 20}, 554.0, 0},
      {"vertical region at the top of i32", {0, INT32_MAX - 20, 20, INT32_MAX}, 554.0, 1},
      {"focal 0", {4, 4, 30, 24}, 0.0, 0},
      {"focal past the fixed-point range", {4, 4, 30, 24}, 1e300, 0},
      {"focal NaN", {4, 4, 30, 24}, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRegion region{};
    const ImageRect small{0, 0, 20, 20};
    ASSERT_EQ(RSE_SRMCreateScanRegion(&region, &small, nullptr), 0);
    for (int r = 0; r < 20; ++r) region.pRowSpans[2 * r] = 0, region.pRowSpans[2 * r + 1] = 19;
    region.rcBounds = c.bounds;  // the spans of 20 rows stay: the marks read at most those
    std::vector<uint16_t> map(400, 0);
    ImageRect marked{};
    PWSMarkBodyRegions(map.data(), 20, 20, 20, &frame, &region, 1, &marked, c.vertical, c.focal);
    for (size_t k = 0; k < map.size(); ++k) ASSERT_EQ(map[k], 0) << k;
    region.rcBounds = small;
    RSE_SRMReleaseScanRegion(&region, nullptr);
  }
}

// The library variant over all frames: regions for the frames with faces, none for the others,
// and everything released again.
TEST(ProjectWeights, BodyRegionsOfEveryFrameWithFaces) {
  HeapLeakCheck leaks;
  NprsEngine e{};
  NprsFrameRecord frames[3]{};
  e.pFrames = frames;
  e.nMaxImageCount = 3;
  e.nImageCount = 3;
  e.nWidth = 640;
  e.nHeight = 480;
  e.dFocal = 554.0;
  e.nProjection = 1;
  for (auto& f : frames)
    for (int k = 0; k < 9; ++k) f.dRotGlobal[k] = (k % 4 == 0) ? 1.0 : 0.0;
  ASSERT_EQ(RSE_NFD_CreateFaceResult(&frames[0].pFacesRender, 8, nullptr), 0);
  ASSERT_EQ(RSE_NFD_CreateFaceResult(&frames[2].pFacesRender, 8, nullptr), 0);
  const int32_t small[4] = {10, 10, 40, 40}, large[4] = {300, 100, 400, 200};
  frames[0].pFacesRender->nCount = 1;
  std::memcpy(frames[0].pFacesRender->pRects, small, sizeof(small));
  frames[0].pFacesRender->pCodes[0] = 1;
  frames[2].pFacesRender->nCount = 1;
  std::memcpy(frames[2].pFacesRender->pRects, large, sizeof(large));
  frames[2].pFacesRender->pCodes[0] = 4;  // upside down: the body lies above the face
  MosaicLayoutRecord layout{};
  layout.pEngine = &e;
  ASSERT_EQ(RSE_CalCulateBodyScanRegionForEachImage(&e, &layout), 0);
  ASSERT_NE(layout.ppBodyRegions, nullptr);
  EXPECT_EQ(layout.pBodyCounts[0], 2);
  EXPECT_EQ(layout.pBodyCounts[1], 0);
  EXPECT_EQ(layout.ppBodyRegions[1], nullptr);
  EXPECT_EQ(layout.pBodyCounts[2], 2);
  // Every frame takes the largest face's orientation: frame 0's body is above its face too.
  EXPECT_LT(layout.ppBodyRegions[0][1].rcBounds.top, layout.ppBodyRegions[0][0].rcBounds.top);
  EXPECT_LT(layout.ppBodyRegions[2][1].rcBounds.top, layout.ppBodyRegions[2][0].rcBounds.top);
  // A second run replaces the regions.
  ASSERT_EQ(RSE_CalCulateBodyScanRegionForEachImage(&e, &layout), 0);
  RSE_ReleaseBodyScanRegionForEachImage(&e, &layout, nullptr);
  EXPECT_EQ(layout.ppBodyRegions, nullptr);
  RSE_NFD_ReleaseFaceResult(&frames[0].pFacesRender, nullptr);
  RSE_NFD_ReleaseFaceResult(&frames[2].pFacesRender, nullptr);
}

// ---- Brightness correction ----

// Two frames in one row, the second 10 levels brighter over their overlap: the relaxation
// moves the pair toward each other without centring it, as its truncations dictate.
TEST(BrightnessCorrection, TwoFramePairSettlesWhereTheTruncationsStopIt) {
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  int32_t row[2] = {0, 1};
  int32_t* rows[1] = {row};
  int32_t counts[1] = {2}, anchors[1] = {0};
  e.pFrames = frames;
  e.nMaxImageCount = 2;
  e.nImageCount = 2;
  e.ppRows = rows;
  e.pRowCounts = counts;
  e.pRowAnchors = anchors;
  e.bProjHorizontal = 1;
  e.nPyramidLevels = 1;
  e.nWidth = 64;
  e.nHeight = 48;
  e.dFocal = 60.0;
  std::vector<uint8_t> a(64 * 48, 100), b(64 * 48, 110);
  ImageMatrix la{}, lb{};
  la.format = lb.format = PIXFMT_GRAY;
  la.width = lb.width = 64;
  la.height = lb.height = 48;
  la.pitch[0] = lb.pitch[0] = 64;
  la.plane[0] = a.data();
  lb.plane[0] = b.data();
  ImageMatrix* pa[1] = {&la};
  ImageMatrix* pb[1] = {&lb};
  frames[0].pPyramid = pa;
  frames[1].pPyramid = pb;
  for (auto& f : frames) {
    f.nLink[0] = f.nLink[1] = -1;
    for (int k = 0; k < 9; ++k) f.dRotGlobal[k] = f.dRotRel[0][k] = (k % 4 == 0) ? 1.0 : 0.0;
  }
  frames[1].nLink[0] = 0;
  RSE_BCMBrightnessCorrectRun(&e);
  EXPECT_EQ(frames[1].nLumDiff[0], 10);
  EXPECT_EQ(frames[0].nBrightOffset, 8);
  EXPECT_EQ(frames[1].nBrightOffset, -1);
  EXPECT_EQ(frames[1].rcOverlap[0][1].right, 64);

  // Saturated samples: fewer than a tenth usable stores 0.
  std::fill(a.begin(), a.end(), 250);
  std::fill(b.begin(), b.begin() + 64 * 4, 120);
  std::fill(b.begin() + 64 * 4, b.end(), 5);
  std::fill(a.begin(), a.begin() + 64 * 4, 100);
  RSE_BCMBrightnessCorrectRun(&e);
  EXPECT_EQ(frames[1].nLumDiff[0], 0);
  EXPECT_EQ(frames[1].nBrightOffset, 0);
}

TEST(BrightnessCorrection, OverlapRectanglesOfAShiftedPair) {
  // A yaw that moves the partner's axis by dx pixels: rectB starts at dx, rectA ends at W - dx.
  const double f = 500.0, yaw = 0.1;
  const double Ra[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double Rb[9] = {std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
  ImageRect A{}, B{};
  EXPECT_EQ(BCMCalcPairOverlapRects(Ra, Rb, 640, 480, &A, &B, f), 1);
  // transpose(Rb) Ra (0, 0, -f) has x = f sin(yaw) = 49.9, truncated to 49.
  EXPECT_EQ(B.left, 49);
  EXPECT_EQ(B.right, 640);
  EXPECT_EQ(A.left, 0);
  EXPECT_EQ(A.right, 591);
  EXPECT_EQ(B.top, 0);
  EXPECT_EQ(B.bottom, 480);
  // Frames a whole width apart do not overlap.
  const double Rc[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
  EXPECT_EQ(BCMCalcPairOverlapRects(Ra, Rc, 400, 480, &A, &B, f), 0);
}

// ---- Ordering at the stitch ----

TEST(StitchOrdering, EqualAnglesAreNotStableAcrossAThirdEntry) {
  NprsEngine e{};
  NprsFrameRecord frames[3]{};
  NprsSelectRecord selects[3]{};
  int32_t row[3] = {};
  int32_t* rows[1] = {row};
  int32_t counts[1] = {};
  e.pFrames = frames;
  e.pSelects = selects;
  e.ppRows = rows;
  e.pRowCounts = counts;
  e.nMaxImageCount = 3;
  e.nImageCount = 3;
  e.dFocal = 500.0;
  const double angles[3] = {0.2, 0.2, -0.1};
  for (int k = 0; k < 3; ++k) {
    // Ry(-theta) views at angle theta.
    const double t = -angles[k];
    const double R[9] = {std::cos(t), 0, std::sin(t), 0, 1, 0, -std::sin(t), 0, std::cos(t)};
    std::memcpy(frames[k].dRotGlobal, R, sizeof(R));
    EXPECT_NEAR(RSE_CalTheta(R, 500.0, 0), angles[k], 1e-12);
  }
  SortOneColunm(&e);
  EXPECT_EQ(row[0], 2);
  EXPECT_EQ(row[1], 1);
  EXPECT_EQ(row[2], 0);
  EXPECT_EQ(selects[0].nCell, 2);
  EXPECT_EQ(selects[1].nCell, 1);
  EXPECT_EQ(selects[2].nCell, 0);
  EXPECT_EQ(counts[0], 3);
  EXPECT_EQ(e.bProjHorizontal, 1);
  EXPECT_EQ(e.nDirection, 0);
}

}  // namespace
