// The coordinate transform: projection rotations and Q12 copies in both sweep directions, the
// one-sided re-expression, and the closure of a full vertical ring with its focal search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "geometry_test_util.h"
#include "lumi_stitch_geometry.h"
#include "mem_checks.h"

namespace {

using namespace geomtest;

constexpr int kW = 640, kH = 480;

// An engine with n frames in one row, frame order, and a grid whose middle ring has `ringCount`
// targets.
struct Engine {
  std::unique_ptr<NprsEngine> e{new NprsEngine()};
  std::vector<NprsFrameRecord> frames = std::vector<NprsFrameRecord>(RSE_MAX_FRAMES);
  std::vector<NprsSelectRecord> selects = std::vector<NprsSelectRecord>(RSE_MAX_FRAMES);
  std::vector<int32_t> row = std::vector<int32_t>(RSE_MAX_FRAMES);
  int32_t* rows[RSE_MAX_FRAMES] = {};
  int32_t rowCounts[RSE_MAX_FRAMES] = {};
  int32_t ringCounts[7] = {1, 1, 1, 1, 1, 1, 1};
  // The engine gets raw pointers into this object's own vectors and arrays, so an Engine must stay
  // where it was built and outlive every call on `e`; a copied pointer set would still refer to
  // the old storage.
  Engine(int n, bool vertical, int ringCount) {
    e->pFrames = frames.data();
    e->pSelects = selects.data();
    e->nMaxImageCount = 29;
    e->nImageCount = n;
    e->nDirection = vertical ? 1 : 0;
    e->bVertical = vertical;
    e->dFocal = 554.26;
    e->nWidth = kW, e->nHeight = kH;
    // One row lists frames 0 to n - 1 in order, and its count equals nImageCount.
    // RefusalsAndMemory breaks these two conditions one at a time.
    for (int j = 0; j < n; ++j) row[j] = j;
    rows[0] = row.data();
    rowCounts[0] = n;
    e->ppRows = rows;
    e->pRowCounts = rowCounts;
    e->nLastRow = 0;
    e->grid.nRings = vertical ? 5 : 7;
    e->grid.nMidRing = vertical ? 2 : 3;
    // A ring counts as a full circle when the frames fill the middle ring's targets: 16 frames
    // with ringCount 16 set bFullCircle, 5 frames with 16 leave it 0. Ring 3 is the middle one in
    // horizontal sweeps and ring 2 in vertical ones.
    ringCounts[e->grid.nMidRing] = ringCount;
    e->grid.pCounts = ringCounts;
    // Ring 2 is the middle ring only for a vertical engine. The two full-ring tests depend on
    // this: the vertical one can be closed, the horizontal one finds no anchor.
    for (auto& s : selects) s.nRing = 2;
    for (auto& f : frames) RSE_MTMMatrixIdentity(f.dRotGlobal), RSE_MTMMatrixIdentity(f.dRotFg);
  }
};

TEST(GeometryTransform, FixedPointTruncatesTowardZero) {
  // The values sit where truncation and rounding part: -0.99999 x 4096 is -4095.96 and must give
  // -4095, and 0.00024 x 4096 is 0.98 and must give 0. The two 1e30 entries are far outside
  // int32_t and must saturate instead of wrapping.
  const double in[9] = {-0.99999, 0.5, 1.0, -1.0, 0.00024, -0.00024, 0.99999, 1e30, -1e30};
  int32_t q[9];
  RSE_CTMMatrixFixedPoint(q, in);
  const int32_t expect[9] = {-4095, 2048, 4096, -4096, 0, 0, 4095, INT32_MAX, INT32_MIN};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(q[k], expect[k]) << k;
}

TEST(GeometryTransform, HorizontalTwoSidedAndOneSided) {
  // Declared before the fixture, so it is destroyed after it and the fixture's own storage is
  // already freed when the check ends.
  lumitest::HeapLeakCheck leaks;
  for (int oneSided = 0; oneSided < 2; ++oneSided) {
    Engine fx(5, false, 16);
    fx.e->bOneSided = oneSided;
    for (int k = 0; k < 5; ++k) Rodrigues(0.1, 1, 0.05, -0.4 * k, fx.frames[k].dRotGlobal);
    // In the two-sided pass this element reaches the projection unchanged, so it shows the clamp
    // at work. The Q12 value alone would not, since 1.00001 x 4096 truncates to 4096 either way.
    fx.frames[1].dRotGlobal[4] = 1.00001;  // a little off a rotation
    std::vector<std::vector<double>> before(5);
    for (int k = 0; k < 5; ++k) before[k].assign(fx.frames[k].dRotGlobal, fx.frames[k].dRotGlobal + 9);
    ASSERT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 0);
    EXPECT_EQ(fx.e->pSavedRot, nullptr);
    EXPECT_EQ(fx.e->bFullCircle, 0);
    double inv2[9];
    // The one-sided form is relative to the middle frame, 5 / 2 = 2. That frame is a true
    // rotation, so its transpose serves as the inverse.
    Tr(before[2].data(), inv2);
    for (int k = 0; k < 5; ++k) {
      const NprsFrameRecord& f = fx.frames[k];
      double expect[9];
      if (oneSided) {
        Mul(inv2, before[k].data(), expect);
      } else {
        for (int i = 0; i < 9; ++i) expect[i] = before[k][i];
      }
      for (int i = 0; i < 9; ++i) {
        const double clamped = std::min(1.0, std::max(-1.0, expect[i]));
        EXPECT_NEAR(f.dRotProject[i], clamped, 1e-9) << k << "," << i;
        EXPECT_GE(f.dRotProject[i], -1.0);
        EXPECT_LE(f.dRotProject[i], 1.0);
        // The fixed-point copy has to come from the clamped projection rotation, not from
        // dRotGlobal; in the one-sided pass the two differ for the whole sweep.
        EXPECT_EQ(f.nRotGlobalQ12[i], static_cast<int32_t>(f.dRotProject[i] * 4096)) << k << "," << i;
        EXPECT_EQ(f.dRotGlobal[i], before[k][i]);  // global rotations stay
      }
    }
    if (!oneSided) {
      EXPECT_EQ(fx.frames[1].dRotProject[4], 1.0);
      EXPECT_EQ(fx.frames[1].nRotGlobalQ12[4], 4096);
    } else {
      // Frame 2 becomes the identity up to rounding.
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(fx.frames[2].dRotProject[i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST(GeometryTransform, VerticalKeepsTheFirstFrameUnclampedAndCopiesForeground) {
  lumitest::HeapLeakCheck leaks;
  Engine fx(4, true, 20);
  for (int k = 0; k < 4; ++k) {
    Rodrigues(1, 0.1, 0, 0.3 * k, fx.frames[k].dRotGlobal);
    Rodrigues(1, 0.2, 0, 0.31 * k, fx.frames[k].dRotFg);
  }
  // Frames 0 and 2 get the same excess over 1, so the differing results below come from the
  // frame's position alone: the first keeps 1.000001, the later one is clamped to 1.
  fx.frames[0].dRotGlobal[0] = 1.000001;
  fx.frames[2].dRotGlobal[0] = 1.000001;
  ASSERT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 0);
  EXPECT_EQ(fx.frames[0].dRotProject[0], 1.000001);
  EXPECT_EQ(fx.frames[2].dRotProject[0], 1.0);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 9; ++i) {
      // The foreground copy is taken straight from dRotFg, while the global copy goes through
      // dRotProject.
      EXPECT_EQ(fx.frames[k].nRotFgQ12[i], static_cast<int32_t>(fx.frames[k].dRotFg[i] * 4096));
      EXPECT_EQ(fx.frames[k].nRotGlobalQ12[i], static_cast<int32_t>(fx.frames[k].dRotProject[i] * 4096));
    }
}

TEST(GeometryTransform, RefusalsAndMemory) {
  lumitest::HeapLeakCheck leaks;
  {
    Engine fx(5, false, 16);
    fx.e->nLastRow = 1;
    EXPECT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 2);
    // Put back to 0 so that the next refusal can only come from the row count, 4 against 5 images.
    fx.e->nLastRow = 0;
    fx.rowCounts[0] = 4;
    EXPECT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 2);
    EXPECT_EQ(RSE_CTMCoordinateTransformRun(nullptr), 2);
  }
  for (int vertical = 0; vertical < 2; ++vertical) {
    Engine fx(5, vertical, 16);
    // The one-sided path is the one that inverts the middle frame, so the singular matrix is
    // certain to matter. A failed run must also leave pSavedRot null.
    fx.e->bOneSided = 1;
    RSE_MTMMatrixInitial(fx.frames[2].dRotGlobal);  // the middle frame has no inverse
    EXPECT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 2);
    EXPECT_EQ(fx.e->pSavedRot, nullptr);
  }
  Engine fx(5, false, 16);
  lumitest::ExpectEveryAllocationFailureClean(
      nullptr, [&] { return RSE_CTMCoordinateTransformRun(fx.e.get()); }, [] {});
}

TEST(GeometryTransform, HorizontalFullRingFindsNoAnchor) {
  lumitest::HeapLeakCheck leaks;
  Engine fx(16, false, 16);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  fx.e->pGat = gat;
  for (int k = 0; k < 16; ++k) {
    // Sixteen steps of 22.5 degrees make 360, so the step from frame 15 back to frame 0 is as long
    // as the others.
    Rodrigues(0, 1, 0, -22.5 * kDeg * k, fx.frames[k].dRotGlobal);
    RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, 554.26, k, 2, k, fx.frames[k].dRotGlobal, fx.frames[k].dRotGlobal);
  }
  const GatPairList one = {1, {{10, 10, 12, 12}}};
  for (int k = 1; k < 16; ++k) RSE_GAT_AddMatchedFeatureList(gat, k - 1, k, 1, fx.frames[0].dRotGlobal, nullptr, &one, nullptr);
  std::vector<double> before(fx.frames[5].dRotGlobal, fx.frames[5].dRotGlobal + 9);
  ASSERT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 0);
  EXPECT_EQ(fx.e->bFullCircle, 1);
  // The run above returns 0 although the closure gives up, so the closure is called directly to
  // see its own code. The rotations and the focal length must be unchanged after both calls.
  EXPECT_EQ(CTMCloseFullCircle(fx.e.get()), 2);  // every frame on ring 2, the middle ring is 3
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fx.frames[5].dRotGlobal[i], before[i]);
  EXPECT_EQ(fx.e->dFocal, 554.26);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

// Level-2 pairs between neighbours of a ring made with focal length f: partner point first.
GatPairList RingPairs(const double* p, const double* c, double f, std::mt19937& rng) {
  GatPairList l{};
  std::uniform_int_distribution<int> ux(4, kW / 4 - 5), uy(4, kH / 4 - 5);
  // Stops at 12 pairs, or after 20000 draws if too few points land inside the partner, so a list
  // can come back shorter or empty.
  for (int t = 0; t < 20000 && l.nCount < 12; ++t) {
    const int x2 = ux(rng), y2 = uy(rng);
    const double q[3] = {4.0 * x2 - (kW - 1) / 2.0, 4.0 * y2 - (kH - 1) / 2.0, -f};
    double w[3], pt[9], r[3];
    RSE_MTMMatrixMultipleVector(w, c, q);
    Tr(p, pt);
    RSE_MTMMatrixMultipleVector(r, pt, w);
    // Cameras look along negative z. A ray with z at or above zero lies behind the partner, and
    // dividing by it would mirror the point or divide by zero.
    if (r[2] >= 0) continue;
    const double u = ((kW - 1) / 2.0 + r[0] / r[2] * -f) / 4, v = ((kH - 1) / 2.0 + r[1] / r[2] * -f) / 4;
    if (u < 4 || v < 4 || u > kW / 4 - 5 || v > kH / 4 - 5) continue;
    int32_t* e = l.pairs[l.nCount++];
    // Only the partner point is rounded, by up to half a level-2 unit or two full-frame pixels on
    // each axis, so the pairs fit the truth only approximately.
    e[0] = static_cast<int32_t>(std::lround(u)), e[1] = static_cast<int32_t>(std::lround(v)), e[2] = x2, e[3] = y2;
  }
  return l;
}

TEST(GeometryTransform, VerticalRingClosureSpreadsTheDriftAndSearchesTheFocalLength) {
  lumitest::HeapLeakCheck leaks;
  const int n = 20;
  // The pairs are made with a focal length 7 above the one the engine starts from, which gives the
  // search something to find.
  const double f0 = 554.26, fTrue = f0 + 7;
  Engine fx(n, true, n);
  fx.e->dFocal = f0;
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  fx.e->pGat = gat;
  std::mt19937 rng(77);
  // The truth: a full turn in 18-degree steps. The estimates drift by 0.5 degrees over the ring.
  std::vector<std::vector<double>> truth(n, std::vector<double>(9));
  for (int k = 0; k < n; ++k) {
    Rodrigues(0, 1, 0, -18.0 * kDeg * k, truth[k].data());
    double drift[9];
    // The drift grows linearly from nothing at frame 0 to 0.5 degrees at frame 19, so the closing
    // step from 19 to 0 carries all of it.
    Rodrigues(1, 0, 0.3, 0.5 * kDeg * k / (n - 1), drift);
    Mul(truth[k].data(), drift, fx.frames[k].dRotGlobal);
    RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, f0, k, 2, k, fx.frames[k].dRotGlobal, fx.frames[k].dRotGlobal);
  }
  auto rel = [&](int a, int b, double* r) {  // rays of b onto rays of a
    double t[9];
    Tr(truth[a].data(), t);
    Mul(t, truth[b].data(), r);
  };
  for (int k = 1; k < n; ++k) {
    double r[9];
    rel(k - 1, k, r);
    const GatPairList l = RingPairs(truth[k - 1].data(), truth[k].data(), fTrue, rng);
    RSE_GAT_AddMatchedFeatureList(gat, k - 1, k, 1, r, nullptr, &l, nullptr);
  }
  {
    double r[9];
    rel(0, n - 1, r);
    // The closing pair is entered with frame 0 as the partner, so frame 0's point comes first. In
    // the other lists the lower-numbered neighbour is also first, but here it is the end of the
    // step, not its start.
    const GatPairList l = RingPairs(truth[0].data(), truth[n - 1].data(), fTrue, rng);
    RSE_GAT_AddMatchedFeatureList(gat, 0, n - 1, 1, r, nullptr, &l, nullptr);
  }
  auto worstResidual = [&] {
    double worst = 0;
    for (int k = 0; k < n; ++k) {
      // The modulo brings in the closing step (19, 0) beside the 19 neighbour steps.
      const int a = k, b = (k + 1) % n;
      double gt[9], got[9], want[9];
      Tr(fx.frames[a].dRotGlobal, gt);
      Mul(gt, fx.frames[b].dRotGlobal, got);
      rel(a, b, want);
      worst = std::max(worst, AngleBetween(got, want));
    }
    return worst;
  };
  EXPECT_GT(worstResidual(), 0.45 * kDeg);  // the gap between the last frame and the first

  ASSERT_EQ(RSE_CTMCoordinateTransformRun(fx.e.get()), 0);
  EXPECT_EQ(fx.e->bFullCircle, 1);
  // Shared evenly over 20 steps, 0.5 degrees would come to about 0.025 each, half of this bound.
  EXPECT_LT(worstResidual(), 0.05 * kDeg);
  for (int k = 0; k < n; ++k) {
    const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(gat, k);
    // The alignment handle keeps its own copy of each rotation, and it must match the frame
    // records bit for bit after the closure.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(info->dRotGlobal[i], fx.frames[k].dRotGlobal[i]);
  }
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(fx.frames[0].dRotGlobal[i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);

  // The focal search: the stated error (squared distance of the unnormalised rays, points on
  // level 2 scaled to the full frame) minimised over f0 - 20 .. f0 + 19, computed here.
  const double cx = (kW - 1) / 2, cy = (kH - 1) / 2;
  double bestErr = 1e300, bestF = f0;
  for (int c = 0; c < 40; ++c) {
    // The result is compared exactly below, so the candidate has to be formed with the same
    // rounding as the engine's. Step 20 is f0 itself and step 27 is fTrue.
    const double f = f0 - 20 + c;
    long double err = 0;
    int count = 0;
    for (int k = 0; k < n; ++k) {
      const int a = k, b = (k + 1) % n;
      // The pair list of (a, b): partner first unless the ring's closing pair.
      const bool closing = b == 0;
      // The list is looked up from the frame that was passed first when it was added: frame a for
      // a neighbour step, frame 0 for the closing one.
      const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(gat, closing ? 0 : a);
      const GatPairList* l = nullptr;
      for (int m = 0; m < info->nMatched; ++m)
        if (info->entries[m].nPartnerIndex == (closing ? n - 1 : b) && info->entries[m].nSide == 1)
          l = info->entries[m].pListA;
      ASSERT_NE(l, nullptr);
      for (int m = 0; m < l->nCount; ++m) {
        const int32_t* q = l->pairs[m];
        // Point of frame a and of frame b.
        const double pa[3] = {4.0 * (closing ? q[2] : q[0]) - cx, 4.0 * (closing ? q[3] : q[1]) - cy, -f};
        const double pb[3] = {4.0 * (closing ? q[0] : q[2]) - cx, 4.0 * (closing ? q[1] : q[3]) - cy, -f};
        long double d2 = 0;
        for (int r = 0; r < 3; ++r) {
          long double va = 0, vb = 0;
          for (int s = 0; s < 3; ++s) {
            va += static_cast<long double>(fx.frames[a].dRotGlobal[3 * r + s]) * pa[s];
            vb += static_cast<long double>(fx.frames[b].dRotGlobal[3 * r + s]) * pb[s];
          }
          d2 += (va - vb) * (va - vb);
        }
        err += d2;
        ++count;
      }
    }
    const double mean = static_cast<double>(err / count);
    // The strict comparison keeps the lowest focal length when two candidates tie.
    if (mean < bestErr) bestErr = mean, bestF = f;
  }
  EXPECT_EQ(fx.e->dFocal, bestF);
  // Made at f0 + 7: the stated error is not minimal at the true focal length, but the search
  // on scaled points moves up from f0.
  EXPECT_GT(fx.e->dFocal, f0);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

}  // namespace
