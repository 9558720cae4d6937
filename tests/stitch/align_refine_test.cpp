// Photometric refinement of the sweep's rotations: with it off the engine gives exactly what it
// gave before the refinement existed; level-2 points stand for the centre of their frame
// pixels; the photometric alignment at the sweep's focal length (the refined sweep against
// the truth: align_accuracy_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "lumi_stitch_library.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::AngleBetween;
using lumitest::RenderCylinder;
using lumitest::RotY;
using lumitest::SweepYaw;
using lumitest::TestImage;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kFrames = lumitest::kSweepViews;

// FNV-1a over bytes.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void Add(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 1099511628211ull;
  }
};

struct SweepRun {
  int32_t code = -1;
  uint64_t rotations = 0;
};

// The cylinder sweep stitched: its code and a hash of every rotation the alignment left.
void RunSweep(int32_t w, int32_t h, bool noise, SweepRun* out) {
  RseContext* ctx = nullptr;
  ASSERT_NO_FATAL_FAILURE(lumitest::StartSweep(w, h, noise, &ctx));
  NprsEngine* e = ctx->pEngine;
  ImageMatrix* result = nullptr;
  out->code = RSE_Stitch(ctx, &result);
  Hash rot;
  for (int k = 0; k < kFrames; ++k) {
    const NprsFrameRecord& fr = e->pFrames[k];
    rot.Add(fr.dRotGlobal, sizeof fr.dRotGlobal);
    rot.Add(fr.dRotFg, sizeof fr.dRotFg);
    rot.Add(fr.dRotRel, sizeof fr.dRotRel);
  }
  out->rotations = rot.h;
  RSE_Unit(&ctx);
}

// The points' estimate of frame i's global rotation from its entry with partner j: the robust
// fit of rays through the centres of the level-2 points' frame pixels, written out here.
void PointEstimate(const NprsEngine* e, const GatMatchedEntry& mine, int32_t j, int32_t W, int32_t H, double f,
                   double R[9]) {
  const int n = mine.pListA->nCount;
  std::vector<double> store(6 * n);
  std::vector<double*> dst(n), src(n);
  for (int q = 0; q < n; ++q) {
    const int32_t* pt = mine.pListA->pairs[q];
    double p[3] = {4.0 * pt[0] + 1.5 - (W - 1) / 2.0, 4.0 * pt[1] + 1.5 - (H - 1) / 2.0, -f};
    RSE_MTMArrayNormalize(p);
    dst[q] = &store[6 * q];
    src[q] = &store[6 * q + 3];
    RSE_MTMMatrixMultipleVector(dst[q], e->pFrames[j].dRotGlobal, p);
    src[q][0] = 4.0 * pt[2] + 1.5 - (W - 1) / 2.0;
    src[q][1] = 4.0 * pt[3] + 1.5 - (H - 1) / 2.0;
    src[q][2] = -f;
    RSE_MTMArrayNormalize(src[q]);
  }
  ASSERT_EQ(RSE_MEMRobustEstimation(R, n, dst.data(), src.data(), nullptr), 1);
}

const GatMatchedEntry* EntryWith(GatImageInfo* info, int32_t partner) {
  for (int k = 0; info && k < info->nMatched; ++k)
    if (info->entries[k].nPartnerIndex == partner) return &info->entries[k];
  return nullptr;
}

// Switched off, the alignment is the plain level-2 point alignment: every rotation the
// alignment leaves (global, foreground, links) is bit for bit what the engine gave before the
// refinement existed (hashes taken from that build on these sweeps). The panorama is left out:
// the render after the alignment may change on its own.
TEST(AlignRefine, SwitchedOffGivesThePlainAlignmentBitForBit) {
  lumitest::HeapLeakCheck leaks;
  struct Case {
    int32_t w, h;
    bool noise;
    uint64_t rotations;
  };
  const Case cases[] = {{640, 480, true, 0xaaf8eda6af581e83ull}, {1280, 720, true, 0x9f3bcf1b3c7d3079ull}};
  RSE_TestSetAlignRefinement(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    SweepRun r;
    RunSweep(c.w, c.h, c.noise, &r);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.rotations, c.rotations);
  }
  RSE_TestSetAlignRefinement(1);
}

// A level-2 point covers frame pixels 4x .. 4x + 3: the global estimate puts its ray through
// their centre, 4x + 1.5 (4x with the refinement switched off). The expected fit is built here
// from the rays written out and fitted by the robust estimation itself.
TEST(AlignRefine, LevelTwoPointsMapToTheCentreOfTheirFramePixels) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 1280, H = 720;
  const double f = 1000.0;
  double Rp[9];
  RotY(-10.0 * kPi / 180.0, Rp);
  GatPairList pairs{};
  const int32_t pts[6][4] = {{100, 50, 20, 52}, {150, 90, 70, 88}, {260, 30, 181, 33},
                             {210, 160, 130, 158}, {300, 120, 222, 121}, {120, 170, 41, 168}};
  pairs.nCount = 6;
  for (int k = 0; k < 6; ++k) std::memcpy(pairs.pairs[k], pts[k], sizeof pts[k]);
  const GatPairList none{};
  for (int32_t on : {1, 0}) {
    SCOPED_TRACE(on);
    RSE_TestSetAlignRefinement(on);
    GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
    ASSERT_NE(gat, nullptr);
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    RSE_GAT_AddImageInfo(gat, nullptr, W, H, f, 0, 2, 0, Rp, id);
    RSE_GAT_AddImageInfo(gat, nullptr, W, H, f, 1, 2, 1, id, id);
    RSE_GAT_AddMatchedFeatureList(gat, 0, 1, 1, id, nullptr, &pairs, &none);
    double R[9];
    ASSERT_EQ(RSE_GAT_CalcGloableRotation(gat, 1, R, 0), 1);
    RSE_GAT_ReleaseGlobalAlignment(&gat);

    const double c = on ? 1.5 : 0.0;
    std::vector<double> store(36);
    std::vector<double*> dst(6), src(6);
    for (int k = 0; k < 6; ++k) {
      double p[3] = {4.0 * pts[k][0] + c - (W - 1) / 2.0, 4.0 * pts[k][1] + c - (H - 1) / 2.0, -f};
      RSE_MTMArrayNormalize(p);
      dst[k] = &store[6 * k];
      src[k] = &store[6 * k + 3];
      RSE_MTMMatrixMultipleVector(dst[k], Rp, p);
      src[k][0] = 4.0 * pts[k][2] + c - (W - 1) / 2.0;
      src[k][1] = 4.0 * pts[k][3] + c - (H - 1) / 2.0;
      src[k][2] = -f;
      RSE_MTMArrayNormalize(src[k]);
    }
    double expect[9];
    ASSERT_EQ(RSE_MEMRobustEstimation(expect, 6, dst.data(), src.data(), nullptr), 1);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], expect[k], 1e-12) << k;
  }
  RSE_TestSetAlignRefinement(1);
}

// At f about 554 (a 640-wide frame over 60 degrees) half a pixel is 0.05 degree: a warp that
// samples half a pixel off would be found out. A pair turned by a known sub-pixel amount about
// every axis, besides the sweep's step, is recovered within 0.02 degree from a start 0.4
// degree off.
TEST(AlignRefine, PhotometricAlignmentRecoversASubPixelRotationAtSweepFocalLength) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 640, H = 480;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  struct Case {
    double yawDeg, ax, ay, az, subDeg;
  };
  const Case cases[] = {{0.0, 1, 0, 0, 0.03}, {25.0, 0, 1, 0, 0.04}, {25.0, 0, 0, 1, 0.05}, {-25.0, 1, 1, 1, 0.045}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yawDeg << " deg, sub-pixel " << c.subDeg);
    double yaw[9], sub[9], truth[9];
    RotY(c.yawDeg * kPi / 180.0, yaw);
    const double n = std::sqrt(c.ax * c.ax + c.ay * c.ay + c.az * c.az);
    const double a = c.subDeg * kPi / 180 / n;
    const double w[3] = {c.ax * a, c.ay * a, c.az * a};
    GAT_Rodrigues(sub, w);
    GAT_Matrix3Multiply(sub, yaw, truth);  // ref rays to src rays
    TestImage ref(0x701, W, H), src(0x701, W, H);
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    lumitest::RenderSphere(*ref, id, f, 9.0, 4.0);
    lumitest::RenderSphere(*src, truth, f, 9.0, 4.0);
    double start[9], R[9];
    const double off[3] = {0.2 * kPi / 180, -0.25 * kPi / 180, 0.2 * kPi / 180};
    GAT_Rodrigues(start, off);
    GAT_Matrix3Multiply(start, truth, R);
    int32_t valid = -1;
    ASSERT_EQ(GAT_ESMAlign_run(ref.get(), nullptr, src.get(), R, f, 10, &valid, nullptr), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_LT(AngleBetween(R, truth), 0.02);
  }
}

// Where the refinement replaced a link, it did so everywhere the link is read: both matched
// entries of the pair (one the transpose of the other), the global rotation (the partner's
// turned by the link) and, at the stitch, the link rotation of the frame. Where it kept the
// points' estimate, the global rotation is the robust fit of the stored pairs, recomputed
// here from rays written out.
TEST(AlignRefine, RefinedLinksReplaceTheMatchEverywhereItIsRead) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 640, H = 480;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  RseContext* ctx = nullptr;
  ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, W, H, PIXFMT_NV21, 0, kFrames), 0);
  TestImage img(PIXFMT_NV21, W, H);
  for (int k = 0; k < kFrames; ++k) {
    double R[9];
    RotY(-SweepYaw(k), R);
    RenderCylinder(img, f, R, 11);
    ASSERT_EQ(RSE_AddImage(ctx, img.get(), static_cast<int32_t>(std::lround(f * SweepYaw(k))), k ? 1 : 0), 0) << k;
  }
  NprsEngine* e = ctx->pEngine;
  ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);
  double rel[kFrames][9] = {};
  bool refined[kFrames] = {};
  int nRefined = 0;
  for (int i = 1; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    GatImageInfo* own = RSE_GAT_GetImageInfoFromId(e->pGat, i);
    GatImageInfo* prev = RSE_GAT_GetImageInfoFromId(e->pGat, i - 1);
    ASSERT_TRUE(own && prev);
    const GatMatchedEntry* mine = EntryWith(own, i - 1);
    const GatMatchedEntry* theirs = EntryWith(prev, i);
    ASSERT_TRUE(mine && theirs && mine->pListA);
    double t[9];
    RSE_MTMMatrixTranspose(t, mine->dRot);
    EXPECT_EQ(std::memcmp(t, theirs->dRot, sizeof t), 0) << "the two entries of the pair disagree";
    std::memcpy(rel[i], t, sizeof t);
    double points[9], chained[9];
    PointEstimate(e, *mine, i - 1, W, H, f, points);
    if (HasFatalFailure()) return;
    RSE_MTMMatrixMultiple(chained, e->pFrames[i - 1].dRotGlobal, t);
    const double* g = e->pFrames[i].dRotGlobal;
    refined[i] = std::memcmp(g, points, sizeof points) != 0;
    if (refined[i]) {
      ++nRefined;
      EXPECT_EQ(std::memcmp(g, chained, sizeof chained), 0) << "global rotation not the partner's turned by the link";
    }
    EXPECT_EQ(std::memcmp(own->dRotGlobal, g, sizeof chained), 0) << "the lists' copy differs";
  }
  EXPECT_GE(nRefined, kFrames - 2);  // the refinement runs on this sweep
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(ctx, &result), 0);
  for (int i = 1; i < kFrames; ++i) {
    ASSERT_EQ(e->pFrames[i].nLink[0], i - 1);
    EXPECT_EQ(std::memcmp(e->pFrames[i].dRotRel[0], rel[i], sizeof rel[i]), 0) << i;
  }
  RSE_Unit(&ctx);
}

// A vertical sweep (pitch -30 .. +30 degrees in steps of 15) is refined the same way: every
// global rotation within 0.15 degree of the truth (the plain alignment: 0.3-0.5 degree).
TEST(AlignRefine, VerticalSweepGlobalsNearTheTruth) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 640, H = 480, n = 5;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  auto rotX = [](double a, double* R) {
    const double c = std::cos(a), s = std::sin(a);
    const double m[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    std::memcpy(R, m, sizeof m);
  };
  auto pitch = [&](int k) { return (-30.0 + 15.0 * k) * kPi / 180.0; };
  RseContext* ctx = nullptr;
  ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 1, 60.0f, 45.0f, W, H, PIXFMT_NV21, 0, n), 0);
  TestImage img(PIXFMT_NV21, W, H);
  for (int k = 0; k < n; ++k) {
    double R[9];
    rotX(pitch(k), R);
    RenderCylinder(img, f, R, 11);
    ASSERT_EQ(RSE_AddImage(ctx, img.get(), k ? 1 : 0, static_cast<int32_t>(std::lround(f * pitch(k)))), 0) << k;
  }
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(ctx, &result), 0);
  NprsEngine* e = ctx->pEngine;
  for (int k = 1; k < n; ++k) {
    double truth[9];
    rotX(pitch(k) - pitch(0), truth);
    EXPECT_LT(AngleBetween(e->pFrames[k].dRotGlobal, truth), 0.15) << k;
  }
  RSE_Unit(&ctx);
}

// An allocation of the second frame's alignment failing, and every one after it until the
// projection: early ones end the frame (and the stitch) with their code; those of the match
// record and of the global fit leave the frame unmatched or on its prediction; those of the
// refinement keep the points' estimate. Never a refined rotation after a failure, never a
// leak.
struct FailFrom {
  long n = 0, made = 0;
  static int32_t Hook(void* user, int32_t step, int32_t index) {
    auto* f = static_cast<FailFrom*>(user);
    if (index != 1) return 0;
    if (step == RSE_TEST_STEP_ALIGN) {
      MMemTestResetAllocCount(nullptr);
      MMemTestFailAt(nullptr, f->n, 1);
    } else if (step == RSE_TEST_STEP_PROJECT) {
      f->made = MMemTestAllocCount(nullptr);
      MMemTestFailAt(nullptr, 0, 0);
    }
    return 0;
  }
};

TEST(AlignRefine, FailedAllocationsInTheRefinementKeepThePointsEstimate) {
  const int32_t W = 640, H = 480;
  const double f = (W / 2) / std::tan(30.0 * kPi / 180.0);
  const double yaw[2] = {0.0, 25.0 * kPi / 180.0};
  TestImage frames[2] = {TestImage(PIXFMT_NV21, W, H), TestImage(PIXFMT_NV21, W, H)};
  for (int k = 0; k < 2; ++k) {
    double R[9];
    RotY(-yaw[k], R);
    RenderCylinder(frames[k], f, R, 11);
  }
  enum Outcome { kStopped, kUnmatched, kPrediction, kPoints, kRefined };
  // n = 0: nothing fails. Returns what became of frame 1; *made: allocations of its alignment.
  auto run = [&](long n, long* made) {
    lumitest::HeapLeakCheck leaks;
    FailFrom fail;
    fail.n = n;
    RseContext* ctx = nullptr;
    EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, W, H, PIXFMT_NV21, 0, 2), 0);
    if (!ctx) return kStopped;
    RSE_TestSetFrameHook(&FailFrom::Hook, &fail);
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(RSE_AddImage(ctx, frames[k].get(), static_cast<int32_t>(std::lround(f * yaw[k])), k), 0);
    NprsEngine* e = ctx->pEngine;
    WaitForDestroyAddImageThread(e);
    RSE_TestSetFrameHook(nullptr, nullptr);
    MMemTestFailAt(nullptr, 0, 0);
    *made = fail.made;
    Outcome out = kStopped;
    if (fail.made > 0) {
      GatImageInfo* own = RSE_GAT_GetImageInfoFromId(e->pGat, 1);
      const GatMatchedEntry* mine = EntryWith(own, 0);
      out = kUnmatched;  // the match could not be recorded: the frame keeps its prediction
      if (mine && mine->pListA) {
        double points[9];
        PointEstimate(e, *mine, 0, W, H, f, points);
        double t[9], step[9], predicted[9];
        RSE_MTMMatrixTranspose(t, e->pFrames[0].dRotPrior);
        RSE_MTMMatrixMultiple(step, t, e->pFrames[1].dRotPrior);
        RSE_MTMMatrixMultiple(predicted, e->pFrames[0].dRotGlobal, step);
        const double* g = e->pFrames[1].dRotGlobal;
        if (std::memcmp(g, points, sizeof points) == 0) out = kPoints;
        else if (std::memcmp(g, predicted, sizeof predicted) == 0) out = kPrediction;  // the fit ran out of memory
        else out = kRefined;
      }
    }
    ImageMatrix* result = nullptr;
    const int32_t code = RSE_Stitch(ctx, &result);
    EXPECT_EQ(code == 0, out != kStopped) << code;
    RSE_Unit(&ctx);
    return out;
  };
  long made = 0;
  ASSERT_EQ(run(0, &made), kRefined);
  ASSERT_GT(made, 8);
  // The refinement's allocations are the last of the step (the fit of the global rotation
  // just before them); an early failure stops the frame.
  for (long n : {1L, made / 2}) {
    long m = 0;
    EXPECT_EQ(run(n, &m), kStopped) << n;
  }
  int points = 0;
  for (long n = made - 10; n <= made + 2; ++n) {
    SCOPED_TRACE(n);
    long m = 0;
    const Outcome o = run(n, &m);
    if (m >= n) {
      EXPECT_NE(o, kRefined) << "a failed allocation left the refinement running";
    }
    points += o == kPoints;
  }
  EXPECT_GT(points, 0) << "no failure fell into the refinement";
}

}  // namespace
