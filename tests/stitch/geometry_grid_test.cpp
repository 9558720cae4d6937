// The capture target grid and frame selection: grid shapes, relative angles landing on their
// cells with the guide's next targets, the seam continuation, the undo of a selection, and
// every allocation of the grid failing cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKStages.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch_geometry.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "test_image.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kStep = 0.39269909f;  // middle-ring spacing of a horizontal grid

TEST(GeometryGrid, ShapesDirectionsAndStartStates) {
  lumitest::HeapLeakCheck leaks;
  struct Case {
    int32_t vertical;
    int32_t rings, mid, count;
  } cases[] = {{0, 7, 3, 16}, {1, 5, 2, 20}};
  for (const Case& c : cases) {
    RseTargetGrid g{};
    const float vfov = 0.8f, hAngle = 1.3f, radius = 600.0f;
    ASSERT_EQ(RSE_PSMCalcTargetPointersCircle(nullptr, c.vertical, vfov, hAngle, radius, &g), 0);
    EXPECT_EQ(g.nRings, c.rings);
    EXPECT_EQ(g.nMidRing, c.mid);
    EXPECT_EQ(g.nMidCount, c.count);
    EXPECT_FLOAT_EQ(g.fRingStep, c.vertical ? hAngle / 2 : vfov / 3);
    for (int32_t r = 0; r < g.nRings; ++r) {
      EXPECT_EQ(g.pCounts[r], r == c.mid ? c.count : 1);
      EXPECT_FLOAT_EQ(g.pSteps[r], r == c.mid ? static_cast<float>(2 * kPi / c.count) : static_cast<float>(2 * kPi));
      for (int32_t j = 0; j < g.pCounts[r]; ++j) {
        const float* d = g.pDirs[r] + 3 * j;
        const float* a = g.pAngles[r] + 3 * j;
        EXPECT_NEAR(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), radius, 1e-3);
        const double e = (r - c.mid) * g.fRingStep, s = j * g.pSteps[r];
        EXPECT_NEAR(a[c.vertical ? 0 : 1], e, 1e-6);
        EXPECT_NEAR(a[c.vertical ? 1 : 0], s, 1e-5);
        // Reference direction written out from the two angles.
        const double A = a[0], B = a[1];
        const double ref[3] = {c.vertical ? radius * std::cos(A) * std::sin(B) : radius * std::sin(B),
                               c.vertical ? radius * std::sin(A) : radius * std::cos(B) * std::sin(A),
                               c.vertical ? -radius * std::cos(A) * std::cos(B) : -radius * std::cos(B) * std::cos(A)};
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], ref[k], 1e-3);
        const uint8_t want = r != c.mid ? 0 : (j == 0 ? 2 : (j == 1 || j == c.count - 1) ? 1 : 0);
        EXPECT_EQ(g.pStates[r][j], want) << r << "," << j;
      }
    }
    EXPECT_EQ(g.next[0][0], 0);
    EXPECT_EQ(g.next[0][1], c.mid);
    EXPECT_EQ(RSE_PSMFreeTargetPointCircle(nullptr, &g), 0);
    EXPECT_EQ(g.pCounts, nullptr);
    EXPECT_EQ(RSE_PSMFreeTargetPointCircle(nullptr, &g), 0);  // twice is harmless
  }
}

TEST(GeometryGrid, EveryAllocationFailingReturnsFourAndLeaksNothing) {
  lumitest::HeapLeakCheck leaks;
  lumitest::LogCapture capture;
  for (int32_t vertical = 0; vertical < 2; ++vertical) {
    RseTargetGrid g{};
    const int made = lumitest::ExpectEveryAllocationFailureClean(
        nullptr, [&] { return RSE_PSMCalcTargetPointersCircle(nullptr, vertical, 0.8f, 1.3f, 600.0f, &g); },
        [&] { RSE_PSMFreeTargetPointCircle(nullptr, &g); });
    EXPECT_EQ(made, 5 + 3 * (vertical ? 5 : 7));
  }
  // In a pool as well.
  std::vector<uint64_t> block(1 << 14);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size() * 8));
  RseTargetGrid g{};
  lumitest::ExpectEveryAllocationFailureClean(
      pool->hMemMgr, [&] { return RSE_PSMCalcTargetPointersCircle(pool, 0, 0.8f, 1.3f, 600.0f, &g); },
      [&] { RSE_PSMFreeTargetPointCircle(pool, &g); });
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

// An engine record around a horizontal or vertical grid, for the target update alone.
struct GridEngine {
  std::unique_ptr<NprsEngine> e{new NprsEngine()};
  std::vector<NprsSelectRecord> selects = std::vector<NprsSelectRecord>(RSE_MAX_FRAMES);
  RseGuideRecord guide{};
  explicit GridEngine(int32_t vertical) {
    e->pSelects = selects.data();
    e->nMaxImageCount = 29;
    e->bVertical = vertical;
    EXPECT_EQ(RSE_PSMCalcTargetPointersCircle(nullptr, vertical, 0.8f, 1.3f, 600.0f, &e->grid), 0);
    guide.nCurrTarget = 0;  // as selection leaves it for a first frame
  }
  ~GridEngine() { RSE_PSMFreeTargetPointCircle(nullptr, &e->grid); }
  // Offers frame n with relative angles rel.
  void Offer(int32_t n, float a0, float a1 = 0.0f) {
    e->nImageCount = n;
    const float rel[3] = {a0, a1, 0.0f};
    ASSERT_EQ(RSE_PSMGetTargetPointers(&guide, &e->grid, 1, rel, e.get()), 0);
  }
};

TEST(GeometryGrid, RelativeAnglesLandOnTheirCellsWithTheRightNeighbourFirst) {
  lumitest::HeapLeakCheck leaks;
  GridEngine fx(0);
  const RseTargetGrid& g = fx.e->grid;
  for (int32_t k = 0; k < 8; ++k) {
    fx.Offer(k, static_cast<float>(k * 22.5 * kPi / 180));
    EXPECT_EQ(fx.selects[k].nCell, k);
    EXPECT_EQ(fx.selects[k].nRing, 3);
    EXPECT_EQ(fx.guide.frameCells[k][0], k);
    EXPECT_EQ(fx.guide.frameCells[k][1], 3);
    EXPECT_EQ(g.pStates[3][k], 2);
    // The right neighbour is offered first; the left one too while it is open (cell 15 after
    // the first frame).
    ASSERT_GE(fx.guide.nNextTargets, 1);
    EXPECT_EQ(g.next[0][0], k + 1);
    EXPECT_EQ(g.next[0][1], 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(fx.guide.dDirs[0][c], static_cast<double>(g.pDirs[3][3 * (k + 1) + c]));
    if (k == 0) {
      ASSERT_EQ(fx.guide.nNextTargets, 2);
      EXPECT_EQ(g.next[1][0], 15);
    } else {
      EXPECT_EQ(fx.guide.nNextTargets, 1);
    }
    EXPECT_EQ(fx.guide.nCurrTarget, -1);  // exactly on its cell: no target chosen
  }
}

TEST(GeometryGrid, WrapsFractionsAndTargets) {
  lumitest::HeapLeakCheck leaks;
  struct Case {
    float angle;
    int32_t cell;
  } cases[] = {{-0.3f, 15}, {-0.1f, 0}, {static_cast<float>(2 * kPi) + 0.4f, 1}, {3.0f * kStep + 0.05f, 3}};
  for (const Case& c : cases) {
    GridEngine fx(0);
    fx.Offer(0, 0.0f);
    fx.Offer(1, c.angle);
    EXPECT_EQ(fx.selects[1].nCell, c.cell) << c.angle;
  }
  // 0.45 of the spacing past cell 3 toward the open cell 4: cell 4 becomes the current target
  // and the next frame is recorded on it, wherever it points.
  GridEngine fx(0);
  for (int32_t k = 0; k < 3; ++k) fx.Offer(k, k * kStep);
  fx.Offer(3, 3.45f * kStep);
  EXPECT_EQ(fx.selects[3].nCell, 3);
  ASSERT_GE(fx.guide.nCurrTarget, 0);
  EXPECT_EQ(fx.e->grid.next[fx.guide.nCurrTarget][0], 4);
  fx.Offer(4, 3.5f * kStep);
  EXPECT_EQ(fx.selects[4].nCell, 4);
  // Rings: a ring angle of one ring step (negated relative angle 1 in a horizontal sweep) lands
  // one ring up; far beyond the grid it is clamped.
  GridEngine up(0);
  up.Offer(0, 0.0f);
  up.Offer(1, 0.0f, -up.e->grid.fRingStep);
  EXPECT_EQ(up.selects[1].nRing, 4);
  up.Offer(2, 0.0f, -3.0f);
  EXPECT_EQ(up.selects[2].nRing, 6);
  up.Offer(3, 0.0f, 1e30f);  // no turn count reaches it: treated as no angle
  EXPECT_EQ(up.selects[3].nRing, 3);
  // A ring step so small that any ring angle divides to infinity still lands on the last ring.
  up.e->grid.fRingStep = 1e-38f;
  up.Offer(4, 0.0f, -1.0f);
  EXPECT_EQ(up.selects[4].nRing, 6);
  up.Offer(5, 0.0f, 1.0f);
  EXPECT_EQ(up.selects[5].nRing, 0);
  // Refusals.
  float rel[3] = {0, 0, 0};
  EXPECT_EQ(RSE_PSMGetTargetPointers(&fx.guide, nullptr, 1, rel, fx.e.get()), 4);
  fx.e->nImageCount = RSE_MAX_FRAMES;
  EXPECT_EQ(RSE_PSMGetTargetPointers(&fx.guide, &fx.e->grid, 1, rel, fx.e.get()), 2);
}

TEST(GeometryGrid, AngleBorderContinuesAcrossTheSeam) {
  struct Case {
    float prev, curr, out;
  } cases[] = {{3.1f, -3.1f, -3.1f + 6.2831855f}, {-3.1f, 3.1f, 3.1f - 6.2831855f}, {0.5f, 0.7f, 0.7f},
               {3.0f, -0.1f, -0.1f}};
  for (const Case& c : cases) {
    const float prev[3] = {c.prev, c.prev, c.prev}, curr[3] = {c.curr, c.curr, c.curr};
    float out[3];
    RSE_SFMModifyAngleBorder(out, prev, curr);
    EXPECT_EQ(out[0], c.out);
    EXPECT_EQ(out[1], c.out);
    EXPECT_EQ(out[2], c.curr);  // the third angle is copied
  }
  EXPECT_NEAR(-3.1f + 6.2831855f, 3.18f, 0.01f);
}

// A rotation about the optical axis by t: the horizontal sweep angle a0 = atan2(-R4, R1)
// turns against t.
void Roll(double t, float* R) {
  const float c = static_cast<float>(std::cos(t)), s = static_cast<float>(std::sin(t));
  const float m[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  std::memcpy(R, m, sizeof m);
}

struct CoreEngine {
  NprsEngine* core = nullptr;
  RseGuideRecord guide{};
  explicit CoreEngine(int32_t vertical) {
    NprsParams p{nullptr, PIXFMT_NV21, 640, 480, 640, 480, 2, 0};
    int32_t len = 0, bytes = 0;
    EXPECT_EQ(NPRS_Initial(&p, vertical, 60, 45, 120, 100, 10, &len, &bytes, &core), 0);
  }
  ~CoreEngine() { NPRS_Uninitial(&core); }
  int32_t Select(const float* R) {
    int32_t selected = 0, count = 0;
    EXPECT_EQ(NPRS_SelectFrames(core, 0, R, &selected, &count, &guide), 0);
    EXPECT_EQ(selected, 1);
    return count;
  }
};

TEST(GeometryGrid, SelectionAndUndoThroughTheEngineCore) {
  lumitest::HeapLeakCheck leaks;
  CoreEngine fx(0);
  float R[9];
  Roll(1.0, R);  // whatever its angles, the first frame lands on cell 0
  EXPECT_EQ(fx.Select(R), 1);
  EXPECT_EQ(fx.core->pSelects[0].nCell, 0);
  EXPECT_EQ(fx.core->pSelects[0].nRing, 3);
  EXPECT_EQ(fx.guide.nNextTargets, 2);
  Roll(1.0 - 22.5 * kPi / 180, R);
  EXPECT_EQ(fx.Select(R), 2);
  EXPECT_EQ(fx.core->pSelects[1].nCell, 1);
  Roll(1.0 - 45 * kPi / 180, R);
  EXPECT_EQ(fx.Select(R), 3);
  EXPECT_EQ(fx.core->pSelects[2].nCell, 2);

  // Keep the guide's lists, select one more, undo it: the lists come back exactly and the
  // dropped frame's cell and the cell it offered are closed again.
  RseGuideRecord saved = fx.guide;
  int32_t next[4][2];
  std::memcpy(next, fx.core->grid.next, sizeof next);
  Roll(1.0 - 67.5 * kPi / 180, R);
  EXPECT_EQ(fx.Select(R), 4);
  EXPECT_EQ(fx.core->pSelects[3].nCell, 3);
  int32_t count = -1;
  ASSERT_EQ(NPRS_SelectUndo(fx.core, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(fx.guide.nNextTargets, saved.nNextTargets);
  EXPECT_EQ(std::memcmp(fx.guide.dDirs, saved.dDirs, sizeof saved.dDirs), 0);
  EXPECT_EQ(std::memcmp(fx.core->grid.next, next, sizeof next), 0);
  EXPECT_EQ(fx.core->grid.pStates[3][3], 0);
  EXPECT_EQ(fx.core->grid.pStates[3][4], 0);
  // Offered again, the frame takes the same cell.
  EXPECT_EQ(fx.Select(R), 4);
  EXPECT_EQ(fx.core->pSelects[3].nCell, 3);
  // The reference is the first frame's rotation, transposed.
  float first[9];
  Roll(1.0, first);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(fx.core->dRefRotInv[k], static_cast<double>(first[3 * (k % 3) + k / 3]));
}

TEST(GeometryGrid, HorizontalSweepRotationsOfTheApiStayOnCellZero) {
  // The API offers R = Rx(a) Ry(b) with the pan a = -offX / f: R1 is 0, so the sweep angle
  // does not move and every frame is recorded on cell 0 of its ring.
  lumitest::HeapLeakCheck leaks;
  CoreEngine fx(0);
  for (int k = 0; k < 5; ++k) {
    const double a = -0.3 * k, b = 0.01 * k;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    // Rx(a) Ry(b)
    const double m[9] = {cb, 0, sb, sa * sb, ca, -sa * cb, -ca * sb, sa, ca * cb};
    float R[9];
    for (int i = 0; i < 9; ++i) R[i] = static_cast<float>(m[i]);
    fx.Select(R);
    EXPECT_EQ(fx.core->pSelects[k].nCell, 0) << k;
  }
}

TEST(GeometryGrid, FramesOfferedThroughTheApiLandOnCellZero) {
  lumitest::HeapLeakCheck leaks;
  lumitest::LogCapture capture;
  struct Case {
    int32_t vertical;
    int32_t stepX, stepY;
  } cases[] = {{0, 120, 3}, {1, 0, 140}};
  for (const Case& c : cases) {
    RseContext* ctx = nullptr;
    ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, c.vertical, 60.0f, 45.0f, 640, 480, PIXFMT_NV21, 0, 10), 0);
    lumitest::TestImage img(PIXFMT_NV21, 640, 480);
    for (int k = 0; k < 6; ++k) RSE_AddImage(ctx, img.get(), c.stepX * k, c.stepY * k);
    ASSERT_GT(ctx->pEngine->nSelectCount, 1);
    for (int32_t k = 0; k < ctx->pEngine->nSelectCount && k < 6; ++k) {
      EXPECT_EQ(ctx->pEngine->pSelects[k].nCell, 0) << c.vertical << " frame " << k;
      EXPECT_EQ(ctx->guide.frameCells[k][0], 0);
    }
    RSE_Unit(&ctx);
  }
}

TEST(GeometryGrid, IntegerSquareRoot) {
  struct Case {
    uint64_t v;
    uint32_t r;
  } cases[] = {{0, 0},          {1, 1},
               {99, 9},         {100, 10},
               {(uint64_t{1} << 48) - 1, 16777215},
               {uint64_t{1} << 48, 16777216},
               {~uint64_t{0}, UINT32_MAX}};
  for (const Case& c : cases) EXPECT_EQ(RSE_SFMSqrt64(c.v), c.r) << c.v;
  std::mt19937_64 rng(1);
  for (int t = 0; t < 20000; ++t) {
    const uint64_t v = rng() >> (16 + t % 40);
    const uint64_t r = RSE_SFMSqrt64(v);
    EXPECT_LE(r * r, v);
    EXPECT_GT((r + 1) * (r + 1), v);
  }
}

TEST(GeometryGrid, CornerPointsAndRefusedLibraryOperations) {
  lumitest::HeapLeakCheck leaks;
  CoreEngine fx(0);
  float R[9];
  Roll(0.0, R);
  fx.Select(R);
  RseGuideRecord guide{};
  ASSERT_EQ(RSE_PSMOutputCartCoords(&guide, 1, 0, fx.core), 0);
  ASSERT_NE(guide.pFramePoints[0], nullptr);
  const double f = fx.core->dFocal;
  EXPECT_NEAR(guide.pFramePoints[0][0], -320.0, 1e-9);
  EXPECT_NEAR(guide.pFramePoints[0][1], -240.0, 1e-9);
  EXPECT_NEAR(guide.pFramePoints[0][2], -f, 1e-9);
  EXPECT_NEAR(guide.pFramePoints[0][9], 320.0, 1e-9);
  EXPECT_EQ(RSE_PSMOutputCartCoords(nullptr, 1, 0, fx.core), 2);
  MMemFree_EX(nullptr, guide.pFramePoints[0]);
  guide.pFramePoints[0] = nullptr;
  {
    lumitest::LogCapture capture;
    MMemTestFailAt(nullptr, 1, 0);
    EXPECT_EQ(RSE_PSMOutputCartCoords(&guide, 1, 0, fx.core), 4);
    MMemTestFailAt(nullptr, 0, 0);
  }
  ImageMatrix a{}, b{};
  const ImageRect r{0, 0, 4, 4};
  int32_t isNew = 7, off[2] = {0, 0};
  const float angles[3] = {0, 0, 0}, diffs[2] = {0, 0};
  EXPECT_EQ(RSE_PSMCopyImagePixels(&a, &b, &r), 2);
  EXPECT_EQ(RSE_PSMZoomOutPow2(&isNew, &a, 4, 4, &b, nullptr), 2);
  EXPECT_EQ(RSE_SFMCalculateOffset_Angle(off, nullptr, 0, angles, diffs, 500.0), 2);
  EXPECT_EQ(SFMRefineOffsets(fx.core), 2);
  EXPECT_EQ(RSE_SFMSelectFrameRun_Angle(fx.core, R, &isNew), 2);
}

}  // namespace
