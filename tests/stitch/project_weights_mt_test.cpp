// The weights calls that work from given regions or over the whole first capture row: the
// body weights of a frame against given regions, and the third-frame rule for both third
// frames at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_face_types.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_weights.h"
#include "log_capture.h"
#include "feature_fixtures.h"
#include "mem_checks.h"
#include "mmem_testing.h"

using lumitest::HeapLeakCheck;
using lumitest::LogCapture;
using lumitest::LogHas;

namespace {

using Pool = lumitest::EnginePool;

// A region over bounds whose every row spans cols [lo, hi] (lo > hi: no pixel).
void MakeRegion(ScanRegion* r, const ImageRect& bounds, int32_t lo, int32_t hi) {
  ASSERT_EQ(RSE_SRMCreateScanRegion(r, &bounds, nullptr), 0);
  for (int y = 0; y < bounds.bottom - bounds.top; ++y) r->pRowSpans[2 * y] = lo, r->pRowSpans[2 * y + 1] = hi;
}

// An engine of two frames at focal 2000 over a pool of its own, and the regions the weights of
// frame 1 are taken against: the four leftmost columns of a w x h rect, the whole rect with no
// pixel in it, and a third left empty for the test.
struct TwoFrames {
  Pool outer{4 << 20};
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  ScanRegion regions[3]{};
  TwoFrames(int32_t w, int32_t h) {
    e.pFrames = frames;
    e.nMaxImageCount = 2;
    e.dFocal = 2000.0;
    e.pMemPool = outer.get();
    MakeRegion(&regions[0], ImageRect{0, 0, 4, h}, 0, 3);
    MakeRegion(&regions[1], ImageRect{0, 0, w, h}, 0x7fffffff, static_cast<int32_t>(0x80000001));
  }
  ~TwoFrames() {
    for (auto& r : regions) RSE_SRMReleaseScanRegion(&r, nullptr);
  }
};

// Frame 1 spans (0, 0, 2400, 400) in the panorama and shows no pixel of its own region; the
// other region covers the four leftmost columns. Half-resolution cells at x = 1 are marked (a
// cell must lie strictly inside both rects), so every cell's weight is its column distance
// to x = 1, capped at three quarters of the largest (1198 -> 898), and at 300 while the
// foreground moved little.
TEST(ProjectWeightsMT, CappedDistancesToTheGivenRegions) {
  HeapLeakCheck leaks;
  TwoFrames rig(2400, 400);
  struct Case {
    int32_t fgDiff, cap;
  };
  for (const Case& c : {Case{50, 300}, Case{101, 898}, Case{1000, 898}}) {
    SCOPED_TRACE(c.fgDiff);
    rig.frames[1].nFgShiftDiff = c.fgDiff;
    uint16_t* map = nullptr;
    int32_t w = 0, h = 0, cap = 0;
    ASSERT_EQ(RSE_CalculateProjectWeights_MT(&rig.e, rig.regions, 2, 1, &map, &w, &h, &cap), 0);
    EXPECT_TRUE(rig.outer.Holds(map));
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 200);
    EXPECT_EQ(cap, c.cap);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(map[size_t(y) * w + x], std::min(std::abs(x - 1), c.cap)) << x << "," << y;
    MMemFree_EX(rig.outer.get(), map);
  }
  // The same as the weights of the layout's frame against the same regions as its bodies.
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_MAX_FRAMES]{};
  ScanRegion* bodies[RSE_MAX_FRAMES]{};
  int32_t counts[RSE_MAX_FRAMES]{};
  outlines[1].rcBounds = rig.regions[1].rcBounds;
  bodies[0] = rig.regions;
  counts[0] = 2;
  layout.pOutlines = outlines;
  layout.ppBodyRegions = bodies;
  layout.pBodyCounts = counts;
  layout.pEngine = &rig.e;
  rig.frames[1].nFgShiftDiff = 60;
  uint16_t *a = nullptr, *b = nullptr;
  int32_t wa, ha, ca, wb, hb, cb;
  ASSERT_EQ(RSE_CalculateProjectWeights_MT(&rig.e, rig.regions, 2, 1, &a, &wa, &ha, &ca), 0);
  ASSERT_EQ(RSE_CalculateProjectWeights(&layout, 1, 0, &b, &wb, &hb, &cb, nullptr), 0);
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(std::memcmp(a, b, size_t(wa) * ha * 2), 0);
  MMemFree_EX(rig.outer.get(), a);
  MMemFree_EX(nullptr, b);
  // A region that marks nothing: no cell is near a body, so every cell holds the cap (the
  // global rotation everywhere).
  uint16_t* map = nullptr;
  int32_t w = 0, h = 0, cap = 0;
  ASSERT_EQ(RSE_CalculateProjectWeights_MT(&rig.e, rig.regions + 1, 1, 0, &map, &w, &h, &cap), 0);
  EXPECT_EQ(cap, 300);
  EXPECT_TRUE(std::all_of(map, map + size_t(w) * h, [&](uint16_t v) { return v == cap; }));
  MMemFree_EX(rig.outer.get(), map);
}

TEST(ProjectWeightsMT, RefusalsAndMemoryFailure) {
  HeapLeakCheck leaks;
  TwoFrames rig(240, 40);
  rig.regions[2].rcBounds = ImageRect{0, 0, 8, 8};  // bounds without spans
  uint16_t* map = nullptr;
  int32_t w, h, cap;
  struct Case {
    const char* what;
    NprsEngine* e;
    const ScanRegion* r;
    int32_t count, i;
  };
  const ScanRegion empty[1]{};
  const Case cases[] = {
      {"null engine", nullptr, rig.regions, 2, 1},
      {"null regions", &rig.e, nullptr, 2, 1},
      {"no regions", &rig.e, rig.regions, 0, 0},
      {"i beyond count", &rig.e, rig.regions, 2, 2},
      {"negative i", &rig.e, rig.regions, 2, -1},
      {"region without spans", &rig.e, rig.regions, 3, 1},
      {"empty frame rectangle", &rig.e, empty, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    map = nullptr;
    EXPECT_EQ(RSE_CalculateProjectWeights_MT(c.e, c.r, c.count, c.i, &map, &w, &h, &cap), 2);
    EXPECT_EQ(map, nullptr);
  }
  EXPECT_EQ(RSE_CalculateProjectWeights_MT(&rig.e, rig.regions, 2, 1, nullptr, &w, &h, &cap), 2);
  // The map comes from the outer pool: its failure is "no memory" and 4.
  LogCapture log;
  MMemTestFailAt(rig.outer.get()->hMemMgr, 1, 0);
  EXPECT_EQ(RSE_CalculateProjectWeights_MT(&rig.e, rig.regions, 2, 1, &map, &w, &h, &cap), 4);
  MMemTestFailAt(rig.outer.get()->hMemMgr, 0, 0);
  EXPECT_TRUE(LogHas("no memory"));
  EXPECT_TRUE(LogHas("StitchEngine/SEK/SEKProjectWeights"));
}

// ---- Third frames of the first capture row ----

constexpr int kW = 320, kH = 240;
constexpr double kFocal = 300.0;

void Yaw(double a, double R[9]) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  std::memcpy(R, m, sizeof(m));
}

void Mul(const double a[9], const double b[9], double out[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[3 * r + k] * b[3 * k + c];
      out[3 * r + c] = s;
    }
}

// Five frames of one row at yaws 0, -0.3, -0.6, +0.3, +0.6 (frame 0 in the middle), the two
// beside frame 0 in the foreground list with a foreground rotation a little off their global
// one, and a face on frame 0 of the given orientation.
struct RowRig {
  Pool stage{8 << 20};
  NprsEngine e{};
  NprsFrameRecord frames[5]{};
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_MAX_FRAMES]{};
  int32_t row[5] = {0, 1, 2, 3, 4};
  int32_t* rows[1] = {row};
  int32_t rowCounts[1] = {5};
  int32_t fgIndices[RSE_MAX_FRAMES]{};
  void* fgMaps[RSE_MAX_FRAMES]{};
  int32_t fgCaps[RSE_MAX_FRAMES]{}, fgW[RSE_MAX_FRAMES]{}, fgH[RSE_MAX_FRAMES]{};
  FaceResult face{};
  int32_t faceRect[4] = {140, 90, 190, 150};
  int32_t faceCode[1];

  explicit RowRig(int32_t code) {
    faceCode[0] = code;
    e.pFrames = frames;
    e.nMaxImageCount = 5;
    e.nImageCount = 5;
    e.nWidth = kW;
    e.nHeight = kH;
    e.dFocal = kFocal;
    e.pStagePool = stage.get();
    e.ppRows = rows;
    e.pRowCounts = rowCounts;
    e.pLayout = &layout;
    e.pFgIndices = fgIndices;
    e.pFgWeightMaps = fgMaps;
    e.pFgWeightCaps = fgCaps;
    e.pFgWeightWidths = fgW;
    e.pFgWeightHeights = fgH;
    layout.pEngine = &e;
    layout.pOutlines = outlines;
    const double yaw[5] = {0.0, -0.3, -0.6, 0.3, 0.6};
    for (int i = 0; i < 5; ++i) {
      Yaw(yaw[i], frames[i].dRotGlobal);
      RSE_CTMMatrixFixedPoint(frames[i].nRotGlobalQ12, frames[i].dRotGlobal);
      int32_t centre[2];
      EXPECT_EQ(MLMCalculateProjectedRectInDst_oneImg(kW, kH, kFocal, frames[i].dRotGlobal, &outlines[i].rcBounds,
                                                      centre, 1.0, nullptr, &outlines[i], 0, 1, 0, nullptr),
                0);
    }
    for (int i : {1, 3}) {
      Yaw(yaw[i] + 0.02, frames[i].dRotFg);
      fgIndices[e.nFgCount++] = i;
    }
    face = FaceResult{faceRect, 1, faceCode};
    frames[0].pFaces = &face;
  }
  ~RowRig() {
    for (int k = 0; k < RSE_MAX_FRAMES; ++k) MMemFree_EX(stage.get(), fgMaps[k]);
    for (auto& o : outlines) RSE_SRMReleaseScanRegion(&o, nullptr);
  }
  // Foreground entry of frame i, -1 without one.
  int Entry(int i) const {
    for (int k = 0; k < e.nFgCount; ++k)
      if (fgIndices[k] == i) return k;
    return -1;
  }
};

// Both third frames of the row at once give what the per-frame rule gives for each of them;
// a third frame's foreground rotation is its neighbour's foreground rotation carried over by
// the two global rotations.
TEST(ThirdFramesOfTheRow, BothThirdFramesAsTheRuleForEachFrame) {
  for (int32_t code : {3, 6, 1}) {
    SCOPED_TRACE(code);
    RowRig all(code), each(code);
    ASSERT_EQ(RSE_GetThirdImgForeRotation(&all.layout), 0);
    for (int i = 0; i < 5; ++i) {
      int32_t flag = -1;
      uint16_t* map = nullptr;
      ASSERT_EQ(RSE_ThirdImgProWeight(&each.e, i, &flag, &map, each.stage.get()), 0);
    }
    ASSERT_EQ(all.e.nFgCount, each.e.nFgCount);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      for (int k = 0; k < 9; ++k) EXPECT_EQ(all.frames[i].dRotFg[k], each.frames[i].dRotFg[k]);
      const int a = all.Entry(i), b = each.Entry(i);
      ASSERT_EQ(a < 0, b < 0);
      if (a < 0 || !all.fgMaps[a]) continue;
      ASSERT_EQ(all.fgW[a], each.fgW[b]);
      ASSERT_EQ(all.fgH[a], each.fgH[b]);
      EXPECT_EQ(all.fgCaps[a], each.fgCaps[b]);
      EXPECT_EQ(std::memcmp(all.fgMaps[a], each.fgMaps[b], size_t(all.fgW[a]) * all.fgH[a] * 2), 0);
    }
    // Frame 2 lies two places before frame 0, behind frame 1; frame 4 two places after it.
    for (int i : {2, 4}) {
      const int nb = i == 2 ? 1 : 3;
      double t[9], m[9], want[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t[3 * r + c] = all.frames[nb].dRotGlobal[3 * c + r];
      Mul(all.frames[nb].dRotFg, t, m);
      Mul(m, all.frames[i].dRotGlobal, want);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(all.frames[i].dRotFg[k], want[k], 1e-12) << i << " " << k;
      // The carried-over foreground rotation is a yaw 0.02 beyond the global one.
      double expect[9];
      Yaw((i == 2 ? -0.6 : 0.6) + 0.02, expect);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(all.frames[i].dRotFg[k], expect[k], 1e-12);
    }
    // The band of the frame before frame 0: a third of the distance from the frame's left
    // edge to the face's, in half-resolution cells; weights 0 only in its last rows and first
    // columns.
    const int a = all.Entry(2);
    if (code == 1) {
      EXPECT_EQ(a, -1);  // upright faces mark no band
    } else {
      ASSERT_GE(a, 0);
      ImageRect Fc{}, O0{}, Q{};
      const ImageRect face{all.faceRect[0], all.faceRect[1], all.faceRect[2], all.faceRect[3]};
      RSE_PWSRectDownsample(&face, &Fc, 2);
      RSE_PWSRectDownsample(&all.outlines[0].rcBounds, &O0, 2);
      RSE_PWSRectDownsample(&all.outlines[2].rcBounds, &Q, 2);
      const int band = std::max(Fc.left + O0.left - Q.left, 0) / 3;
      ASSERT_GT(band, 0);
      const auto* m = static_cast<const uint16_t*>(all.fgMaps[a]);
      const int w = all.fgW[a], h = all.fgH[a];
      EXPECT_EQ(w, Q.right - Q.left);
      EXPECT_EQ(h, Q.bottom - Q.top);
      int zeros = 0, largest = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint16_t v = m[size_t(y) * w + x];
          largest = std::max<int>(largest, v);
          if (v != 0) continue;
          ++zeros;
          EXPECT_GE(y, h - band) << x << "," << y;
          EXPECT_GT(y, 0);
          if (code == 3) {
            EXPECT_LE(x, band) << x << "," << y;
          }
        }
      EXPECT_GT(zeros, 0);
      EXPECT_EQ(all.fgCaps[a], std::min(largest, h));
    }
  }
}

TEST(ThirdFramesOfTheRow, RefusalsShortRowsAndMemory) {
  RowRig rig(3);
  EXPECT_EQ(RSE_GetThirdImgForeRotation(nullptr), 2);
  MosaicLayoutRecord other = rig.layout;
  EXPECT_EQ(RSE_GetThirdImgForeRotation(&other), 2);  // not the engine's layout
  rig.row[3] = 7;
  EXPECT_EQ(RSE_GetThirdImgForeRotation(&rig.layout), 2);
  rig.row[3] = 3;
  rig.rowCounts[0] = 2;  // no third frame
  EXPECT_EQ(RSE_GetThirdImgForeRotation(&rig.layout), 0);
  EXPECT_EQ(rig.e.nFgCount, 2);
  rig.rowCounts[0] = 5;
  LogCapture log;
  for (long n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    MMemTestFailAt(rig.stage.get()->hMemMgr, n, 0);
    EXPECT_EQ(RSE_GetThirdImgForeRotation(&rig.layout), 4);
    MMemTestFailAt(rig.stage.get()->hMemMgr, 0, 0);
    EXPECT_EQ(MMemTestLiveBlocks(rig.stage.get()->hMemMgr), 0);
    EXPECT_EQ(rig.e.nFgCount, 2);
  }
  EXPECT_TRUE(LogHas("no memory"));
}

}  // namespace
