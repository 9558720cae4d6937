#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "feature_fixtures.h"
#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;

namespace {

constexpr double kPi = 3.141592653589793;

void RotX(double a, double* R) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  std::memcpy(R, m, sizeof(m));
}
using lumitest::AngleBetween;
using lumitest::RotY;
using lumitest::RenderCylinder;

// A bare engine with two frames, their pyramids (shared luma), priors and offsets, as the
// per-frame alignment leaves them before matching.
struct PairEngine {
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  NprsSelectRecord selects[2]{};
  TestImage* images[2];
  explicit PairEngine(TestImage* a, TestImage* b, double f, int32_t vertical) {
    images[0] = a;
    images[1] = b;
    e.pFrames = frames;
    e.pSelects = selects;
    e.nMaxImageCount = 2;
    e.dFocal = e.dFocal2 = f;
    e.bVertical = vertical;
    e.grid.nRings = 5;
    selects[0].nRing = selects[1].nRing = 2;  // every frame of the engine is on ring 2
    e.nFgShiftLimitAlong = 120;
    e.nFgShiftLimitAcross = 100;
    RSE_SAMCalcPyramidLayer(&e.nPyramidLevels, a->get()->width, a->get()->height);
    RSE_SAMCalcFASTLayer(&e);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(RSE_SAMBuildOnePyramid(&frames[i].pPyramid, images[i]->get(), e.nPyramidLevels, 1, nullptr), 0);
      frames[i].nWidth1 = frames[i].nWidth2 = a->get()->width;
      frames[i].nHeight1 = frames[i].nHeight2 = a->get()->height;
    }
  }
  // Priors of both frames (their true rotations) and the sweep offset of the second.
  void Priors(const double* R0, const double* R1, int32_t offX, int32_t offY) {
    std::memcpy(frames[0].dRotPrior, R0, 9 * sizeof(double));
    std::memcpy(frames[1].dRotPrior, R1, 9 * sizeof(double));
    e.ptOffset[1][0] = offX;
    e.ptOffset[1][1] = offY;
  }
  ~PairEngine() {
    for (auto& fr : frames) {
      RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, fr.pPyramid, 0, e.nPyramidLevels - 1);
      MMemFree_EX(nullptr, fr.pPyramid);
      RSE_NFD_ReleaseFaceResult(&fr.pFaces, nullptr);
    }
    GAT_ReleaseORB(&e.pOrb);
  }
};

TEST(StitchRobustMatch, HorizontalPairOnACylinderGivesTheRelativeRotation) {
  HeapLeakCheck leaks;
  const int32_t W = 1280, H = 720;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);  // hfov 60 degrees
  const double phi = 25.0 * kPi / 180.0;
  // A camera yawed right by phi: its global rotation is Ry(-phi), and so is its prior.
  double R0[9], R1[9];
  RotY(0.0, R0);
  RotY(-phi, R1);
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  RenderCylinder(f0, f, R0, 7);
  RenderCylinder(f1, f, R1, 7);
  PairEngine pe(&f0, &f1, f, 0);
  pe.Priors(R0, R1, static_cast<int32_t>(std::lround(f * phi)), 0);

  // What the frame held before must be there again afterwards.
  GatPairList before{};
  before.nCount = 2;
  before.pairs[1][3] = 77;
  pe.frames[1].pairList[1] = before;
  double relBefore[9];
  RotX(0.01, relBefore);
  std::memcpy(pe.frames[1].dRotRel[1], relBefore, sizeof(relBefore));

  GatPairList pairs{}, fg{};
  double rot[9], value = -1;
  int32_t matched = -1;
  ASSERT_EQ(RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 0, &pairs, &fg, rot, &value, &matched), 0);
  EXPECT_EQ(matched, 1);
  EXPECT_GE(pairs.nCount, 6);
  // The truth: dRotGlobal(0)^T dRotGlobal(1).
  double truth[9];
  RSE_MTMMatrixMultiple(truth, R0, R1);
  // Matched on whole level-2 pixels: one of them is 0.21 degree at this focal length.
  EXPECT_LT(AngleBetween(rot, truth), 0.15);
  EXPECT_EQ(fg.nCount, 0);  // a horizontal sweep has no foreground pass
  EXPECT_EQ(pe.e.bTooFewMatches, 0);
  EXPECT_EQ(std::memcmp(&pe.frames[1].pairList[1], &before, sizeof(before)), 0);
  EXPECT_EQ(std::memcmp(pe.frames[1].dRotRel[1], relBefore, sizeof(relBefore)), 0);
  // Every pair agrees with the truth on the level: the partner point is where the rotation
  // carries the frame point.
  const double fl = f / 4, cx = (W / 4 - 1) / 2.0, cy = (H / 4 - 1) / 2.0;
  for (int32_t i = 0; i < pairs.nCount; ++i) {
    const double d[3] = {pairs.pairs[i][2] - cx, pairs.pairs[i][3] - cy, -fl};
    double q[3];
    RSE_MTMMatrixMultipleVector(q, truth, d);
    EXPECT_NEAR(cx + fl * q[0] / -q[2], pairs.pairs[i][0], 1.5);
    EXPECT_NEAR(cy + fl * q[1] / -q[2], pairs.pairs[i][1], 1.5);
  }
  // The overlap of the side: the frame's left part, the partner's right part.
  const ImageRect& own = pe.frames[1].rcOverlap[1][1];
  EXPECT_EQ(own.left, 0);
  EXPECT_GT(own.right, 600);
  EXPECT_LT(own.right, 900);
}

TEST(StitchRobustMatch, UnrelatedPairFallsBackAndSetsTooFewMatches) {
  HeapLeakCheck leaks;
  const int32_t W = 640, H = 480;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  double R[9];
  RotY(0.0, R);
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  RenderCylinder(f0, f, R, 3);
  RenderCylinder(f1, f, R, 4);  // the same place, other content: corners, but no true match
  PairEngine pe(&f0, &f1, f, 0);
  pe.Priors(R, R, 0, 0);
  int32_t partner = 0;
  EXPECT_EQ(RSE_RMMOrbMatchPair(&partner, 1, 2, 0, nullptr, &pe.e, 0), RSE_TOO_FEW_MATCHES);
  EXPECT_EQ(pe.e.bTooFewMatches, 1);
  // Through the robust match the failure is only the flag and matched 0.
  pe.e.bTooFewMatches = 0;
  GatPairList pairs{};
  double rot[9], value = 0;
  int32_t matched = -1;
  EXPECT_EQ(RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched), 0);
  EXPECT_EQ(matched, 0);
  EXPECT_EQ(pe.e.bTooFewMatches, 1);

  // A flat pair has too few corners: 0x7002 at once, without the fallback's flag.
  TestImage g0(PIXFMT_NV21, W, H), g1(PIXFMT_NV21, W, H);
  g0.FillConstant(90);
  g1.FillConstant(90);
  PairEngine flat(&g0, &g1, f, 0);
  flat.Priors(R, R, 0, 0);
  EXPECT_EQ(RSE_RMMOrbMatchPair(&partner, 1, 2, 0, nullptr, &flat.e, 0), RSE_TOO_FEW_MATCHES);
  EXPECT_EQ(flat.e.bTooFewMatches, 0);
}

// The scripted face engine of this suite: one upright face per frame at a given rectangle.
int32_t g_faceRects[2][4];
int g_faceCall = 0;
int32_t DoubleInitial(MemHandle mem, void** h, int32_t, int32_t, int32_t) {
  *h = MMemAlloc(mem, 8);
  return *h ? 0 : 4;
}
int32_t DoubleDetect(MemHandle, void*, ImageMatrix*, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  const int k = g_faceCall++ & 1;
  r->nCount = 1;
  for (int i = 0; i < 4; ++i) r->pRects[i] = g_faceRects[k][i];
  r->pCodes[0] = 1;
  return 0;
}
int32_t DoubleUninitial(MemHandle mem, void* h) {
  MMemFree(mem, h);
  return 0;
}

TEST(StitchRobustMatch, VerticalPairWithAFaceTakesItsCornersOutAndMatchesTheForeground) {
  HeapLeakCheck leaks;
  const int32_t W = 1280, H = 720;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  const double t = 12.0 * kPi / 180.0;
  // The second camera looks further down by t: content moves up in its frame.
  double R0[9], R1[9];
  RotX(0.0, R0);
  RotX(t, R1);
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  RenderCylinder(f0, f, R0, 21);
  RenderCylinder(f1, f, R1, 21);
  PairEngine pe(&f0, &f1, f, 1);
  pe.Priors(R0, R1, 0, static_cast<int32_t>(std::lround(f * t)));
  const int32_t shift = static_cast<int32_t>(std::lround(f * std::tan(t)));
  // The same face in both frames, a little larger in the frame being aligned, with its body
  // below it inside the overlap (the frame's upper part).
  const int32_t fx = 560, fy = 100 + shift, fs = 120;
  const int32_t partnerFace[4] = {fx, fy, fx + fs - 4, fy + fs - 4};
  const int32_t frameFace[4] = {fx, fy - shift, fx + fs, fy - shift + fs};
  std::memcpy(g_faceRects[0], partnerFace, sizeof(partnerFace));
  std::memcpy(g_faceRects[1], frameFace, sizeof(frameFace));
  static const RseFaceEngineCalls calls = {DoubleInitial, DoubleDetect, DoubleUninitial, nullptr, nullptr, nullptr};
  RSE_TestSetFaceEngine(&calls);
  g_faceCall = 0;
  FaceDetection* fd = RSE_SEK_NFD_CreateFaceDetection(nullptr, 24, 8);
  ASSERT_NE(fd, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RSE_NFD_CreateFaceResult(&pe.frames[i].pFaces, 8, nullptr), 0);
    ASSERT_EQ(RSE_SEK_NFD_StillImageFaceDetection(fd, pe.images[i]->get(), pe.frames[i].pFaces, 0, 0, 0, 0), 0);
  }
  RSE_SEK_NFD_FreeFaceDetection(&fd);
  RSE_TestSetFaceEngine(nullptr);

  GatPairList pairs{}, fg{};
  double rot[9], value = 0;
  int32_t matched = -1;
  ASSERT_EQ(RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 1, &pairs, &fg, rot, &value, &matched), 0);
  EXPECT_EQ(matched, 1);
  EXPECT_GE(pairs.nCount, 6);
  double truth[9];
  RSE_MTMMatrixMultiple(truth, R0, R1);
  EXPECT_LT(AngleBetween(rot, truth), 0.1);
  // No pair of the background match lies on the frame's face (level 2, strictly inside).
  for (int32_t i = 0; i < pairs.nCount; ++i) {
    const int32_t x = pairs.pairs[i][2], y = pairs.pairs[i][3];
    EXPECT_FALSE((frameFace[0] >> 2) < x && x < (frameFace[2] >> 2) && (frameFace[1] >> 2) < y &&
                 y < (frameFace[3] >> 2))
        << x << "," << y;
  }
  // The foreground pass matched the face and body corners against the partner's (frame 0).
  EXPECT_GT(fg.nCount, 4);
  // Its frame points lie beside the face on the body's side (below an upright face) and agree
  // with the true rotation.
  const double fl = f / 4, cx = (W / 4 - 1) / 2.0, cy = (H / 4 - 1) / 2.0;
  for (int32_t i = 0; i < fg.nCount; ++i) {
    EXPECT_GE(fg.pairs[i][3], frameFace[3] >> 2);
    const double d[3] = {fg.pairs[i][2] - cx, fg.pairs[i][3] - cy, -fl};
    double q[3];
    RSE_MTMMatrixMultipleVector(q, truth, d);
    EXPECT_NEAR(cx + fl * q[0] / -q[2], fg.pairs[i][0], 1.5);
    EXPECT_NEAR(cy + fl * q[1] / -q[2], fg.pairs[i][1], 1.5);
  }
  EXPECT_LE(pe.frames[1].nFgShiftDiff, 40);
  EXPECT_EQ(pe.e.bFgParallax, 0);  // a scene without parallax
}

TEST(StitchRobustMatch, ModeZeroWarpsThePartnerAndCarriesItsPointsBack) {
  HeapLeakCheck leaks;
  const int32_t W = 640, H = 480;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  const double phi = 6.0 * kPi / 180.0;
  double R0[9], R1[9];
  RotY(0.0, R0);
  RotY(-phi, R1);
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  RenderCylinder(f0, f, R0, 9);
  RenderCylinder(f1, f, R1, 9);
  PairEngine pe(&f0, &f1, f, 0);
  pe.selects[0].nRing = pe.selects[1].nRing = 1;  // an outer ring: mode 0
  ASSERT_EQ(RSE_RMMSelectMatchMode(&pe.e, 0, 1), 0);
  pe.Priors(R0, R1, static_cast<int32_t>(std::lround(f * phi)), 0);
  GatPairList pairs{};
  double rot[9], value = 0;
  int32_t matched = -1;
  ASSERT_EQ(RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched), 0);
  EXPECT_EQ(matched, 1);
  ASSERT_GE(pairs.nCount, 6);
  double truth[9];
  RSE_MTMMatrixMultiple(truth, R0, R1);
  EXPECT_LT(AngleBetween(rot, truth), 0.1);
  // Level 0: the partner points are in the partner's own geometry, not the warped one.
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  for (int32_t i = 0; i < pairs.nCount; ++i) {
    const double d[3] = {pairs.pairs[i][2] - cx, pairs.pairs[i][3] - cy, -f};
    double q[3];
    RSE_MTMMatrixMultipleVector(q, truth, d);
    EXPECT_NEAR(cx + f * q[0] / -q[2], pairs.pairs[i][0], 2.0);
    EXPECT_NEAR(cy + f * q[1] / -q[2], pairs.pairs[i][1], 2.0);
  }
}

TEST(StitchRobustMatch, MatchModesAndAnEmptyPredictedOverlap) {
  NprsEngine e{};
  NprsSelectRecord sel[2]{};
  e.pSelects = sel;
  e.nMaxImageCount = 2;
  e.grid.nRings = 5;
  struct Case {
    int32_t vertical, rp, ri, mode;
  } cases[] = {{0, 2, 2, 1}, {0, 1, 1, 0}, {0, 3, 3, 0}, {0, 0, 0, 0}, {0, 1, 2, 1}, {0, 4, 4, 0},
               {1, 0, 0, 0}, {1, 4, 4, 0}, {1, 2, 2, 1}, {1, 1, 1, 1}, {1, 0, 4, 1}};
  for (const Case& c : cases) {
    e.bVertical = c.vertical;
    sel[0].nRing = c.rp;
    sel[1].nRing = c.ri;
    EXPECT_EQ(RSE_RMMSelectMatchMode(&e, 0, 1), c.mode) << c.vertical << " " << c.rp << " " << c.ri;
  }

  // Frames predicted not to overlap: the pair match returns 0 without pairs, and the robust
  // match reports matched 1 with the frame's list as it was (empty).
  HeapLeakCheck leaks;
  // The prediction moves the optical axis without dividing by depth, so an overlap comes out
  // empty only where the level's focal length exceeds its width: f = 400 on 80-pixel levels.
  const int32_t W = 320, H = 240;
  const double f = 400.0;
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  double R0[9], R1[9];
  RotY(0.0, R0);
  RotY(-60.0 * kPi / 180.0, R1);
  RenderCylinder(f0, f, R0, 2);
  RenderCylinder(f1, f, R1, 2);
  PairEngine pe(&f0, &f1, f, 0);
  pe.Priors(R0, R1, 0, 0);
  GatPairList pairs{};
  pairs.nCount = 9;
  double rot[9], value = 0;
  int32_t matched = -1;
  ASSERT_EQ(RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched), 0);
  EXPECT_EQ(matched, 1);
  EXPECT_EQ(pairs.nCount, 0);
  EXPECT_EQ(pe.e.bTooFewMatches, 0);
}

TEST(StitchRobustMatch, PairFilterDropsNearDuplicatesAndNeedsThreePairs) {
  HeapLeakCheck leaks;
  // Pairs consistent with a 0.5-degree pan at f = 250 on a 320 x 180 level.
  const double f = 250.0, cx = 159.5, cy = 89.5;
  double R[9];
  RotY(0.5 * kPi / 180.0, R);
  auto pairAt = [&](int32_t x2, int32_t y2) {
    const double d[3] = {x2 - cx, y2 - cy, -f};
    double q[3];
    RSE_MTMMatrixMultipleVector(q, R, d);
    return RansacPointPair{static_cast<int32_t>(std::lround(cx + f * q[0] / -q[2])),
                           static_cast<int32_t>(std::lround(cy + f * q[1] / -q[2])), x2, y2};
  };
  std::vector<RansacPointPair> pairs = {pairAt(20, 20), pairAt(300, 30), pairAt(150, 160), pairAt(60, 120),
                                        pairAt(250, 100), pairAt(100, 50)};
  pairs.push_back(pairs[0]);
  pairs.back().x1 += 2;  // first point within 2 pixels of pair 0's: dropped
  pairs.back().y1 -= 2;
  pairs.push_back(pairAt(103, 50));  // 3 pixels from pair 5 in x: kept
  int32_t n = static_cast<int32_t>(pairs.size());
  EXPECT_EQ(RSE_RMMFilterPointPairs(cx, cy, cx, cy, f, pairs.data(), &n, nullptr), 1);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(pairs[6].x2, 103);
  // Three pairs kept: success.
  std::vector<RansacPointPair> three = {pairAt(20, 20), pairAt(300, 30), pairAt(150, 160)};
  n = 3;
  EXPECT_EQ(RSE_RMMFilterPointPairs(cx, cy, cx, cy, f, three.data(), &n, nullptr), 1);
  EXPECT_EQ(n, 3);
  n = 2;  // fewer than a sample: a failure at once
  EXPECT_EQ(RSE_RMMFilterPointPairs(cx, cy, cx, cy, f, three.data(), &n, nullptr), 0);
  EXPECT_EQ(n, 0);
  n = 0;
  EXPECT_EQ(RSE_RMMFilterPointPairs(cx, cy, cx, cy, f, nullptr, &n, nullptr), 0);
}

TEST(StitchRobustMatch, EveryAllocationFailingInTurnLeavesThePoolAsItWas) {
  const int32_t W = 640, H = 360;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  const double phi = 20.0 * kPi / 180.0;
  double R0[9], R1[9];
  RotY(0.0, R0);
  RotY(-phi, R1);
  TestImage f0(PIXFMT_NV21, W, H), f1(PIXFMT_NV21, W, H);
  RenderCylinder(f0, f, R0, 5);
  RenderCylinder(f1, f, R1, 5);
  lumitest::EnginePool pool(16 << 20);
  PairEngine pe(&f0, &f1, f, 0);
  pe.e.pStagePool = pool;
  pe.Priors(R0, R1, static_cast<int32_t>(std::lround(f * phi)), 0);
  GatPairList pairs{};
  double rot[9], value = 0;
  int32_t matched = -1;
  // A failed allocation inside the pair filter counts as a failed filter, which the second
  // attempt may still get past: each run gives 0 or 4, and never leaves a block behind.
  MemHandle h = pool.get()->hMemMgr;
  int made = 0;
  for (long n = 1; n < 10000; ++n) {
    const long live = MMemTestLiveBlocks(h);
    MMemTestResetAllocCount(h);
    MMemTestFailAt(h, n, 0);
    GAT_ReleaseORB(&pe.e.pOrb);  // the context is made on first use: inside every run
    const int32_t code = RSE_RMMOneRobustMatchRun_GlobalAlign(&pe.e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched);
    GAT_ReleaseORB(&pe.e.pOrb);
    made = static_cast<int>(MMemTestAllocCount(h));
    MMemTestFailAt(h, 0, 0);
    EXPECT_TRUE(code == 0 || code == 4) << "allocation " << n << ": " << code;
    EXPECT_EQ(MMemTestLiveBlocks(h), live) << "allocation " << n << " failed and blocks leaked";
    if (made < n) break;  // no failure was injected: the clean run
  }
  EXPECT_GT(made, 10);
  EXPECT_EQ(matched, 1);
  EXPECT_GE(pairs.nCount, 6);
}

}  // namespace
