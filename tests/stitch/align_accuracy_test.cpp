// Accuracy of a sweep's rotations against the truth of its rendered views, at two frame sizes,
// with exact and with gyro-like noisy offsets.
//
// The pairs are matched on pyramid level 2 with whole-pixel corners, so a pair is only as good
// as one level-2 pixel (four frame pixels), and the 20 best pairs of a link lie in a band in the
// middle of the overlap; the photometric refinement of each link then aligns the overlap's
// pixels. Every frame is matched to its predecessor only, so the global rotations add up the
// links.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::AngleBetween;
using lumitest::RotY;
using lumitest::SweepYaw;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kFrames = lumitest::kSweepViews;

double Degrees(double r) { return r * 180.0 / kPi; }

// Rotation vector of the small rotation truthᵀ · R, degrees: (about x, about y, about z).
void ErrorVector(const double* truth, const double* R, double out[3]) {
  double t[9], d[9];
  RSE_MTMMatrixTranspose(t, truth);
  RSE_MTMMatrixMultiple(d, t, R);
  out[0] = Degrees((d[7] - d[5]) / 2);
  out[1] = Degrees((d[2] - d[6]) / 2);
  out[2] = Degrees((d[3] - d[1]) / 2);
}

struct Case {
  int32_t w, h;
  bool noise;
  // Bounds in degrees: what the refined links must reach at this size (half the angle at twice
  // the focal length).
  double link, global;
};

struct Measured {
  double f = 0, level2 = 0;  // focal length; one level-2 pixel, degrees
  double link[kFrames] = {}, global[kFrames] = {}, linkYaw[kFrames] = {}, globalYaw[kFrames] = {};
  double worstPair = 0;  // largest distance of a stored pair from the truth, level-2 pixels per axis
  int pairs = 0;
  bool robustIsModel = true;
};

// Level-2 pixel x covers frame pixels 4x .. 4x + 3: its centre is 4x + 1.5.
double FramePixel(int32_t x) { return 4.0 * x + 1.5; }

void Truth(int k, double* R) { RotY(-(SweepYaw(k) - SweepYaw(0)), R); }

// Where the true rotations carry a level-2 point of frame `own` in frame `partner`.
void TrueMatch(const Case& c, double f, int own, int partner, int32_t x, int32_t y, double* u, double* v) {
  double Ro[9], Rp[9];
  RotY(-SweepYaw(own), Ro);
  RotY(-SweepYaw(partner), Rp);
  const double cx = (c.w - 1) / 2.0, cy = (c.h - 1) / 2.0;
  const double r[3] = {FramePixel(x) - cx, FramePixel(y) - cy, -f};
  double w[3], p[3];
  RSE_MTMMatrixMultipleVector(w, Ro, r);
  double t[9];
  RSE_MTMMatrixTranspose(t, Rp);
  RSE_MTMMatrixMultipleVector(p, t, w);
  *u = (p[0] / p[2] * -f + cx - 1.5) / 4.0;
  *v = (p[1] / p[2] * -f + cy - 1.5) / 4.0;
}

// The robust estimation written out on its own: the fit of all rays, then every fit without one
// ray and without two rays, the one whose third-smallest squared residual over all rays is
// strictly smallest winning.
void RobustModel(int n, double* const* dst, double* const* src, double R[9]) {
  auto third = [&](const double* M) {
    std::vector<double> e(n);
    for (int k = 0; k < n; ++k) {
      double q[3];
      RSE_MTMMatrixMultipleVector(q, M, src[k]);
      e[k] = (q[0] - dst[k][0]) * (q[0] - dst[k][0]) + (q[1] - dst[k][1]) * (q[1] - dst[k][1]) +
             (q[2] - dst[k][2]) * (q[2] - dst[k][2]);
    }
    std::sort(e.begin(), e.end());
    return e[2];
  };
  auto fitWithout = [&](int i, int j, double* M) {
    std::vector<double*> d, s;
    for (int k = 0; k < n; ++k)
      if (k != i && k != j) d.push_back(dst[k]), s.push_back(src[k]);
    return RSE_MEMFitRotationSVD(M, static_cast<int32_t>(d.size()), d.data(), s.data(), nullptr) == 1;
  };
  fitWithout(-1, -1, R);
  double best = third(R), M[9];
  for (int i = 0; i < n; ++i)
    if (fitWithout(i, -1, M) && third(M) < best) best = third(M), std::copy(M, M + 9, R);
  for (int i = 0; i + 1 < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (fitWithout(i, j, M) && third(M) < best) best = third(M), std::copy(M, M + 9, R);
}

void RunSweep(const Case& c, Measured* out) {
  const double f = lumitest::SweepFocal(c.w);
  out->f = f;
  out->level2 = Degrees(4.0 / f);
  RseContext* ctx = nullptr;
  ASSERT_NO_FATAL_FAILURE(lumitest::StartSweep(c.w, c.h, c.noise, &ctx));
  NprsEngine* e = ctx->pEngine;
  ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);
  // Every stored pair, seen from the frame that holds it as its second point.
  for (int k = 1; k < kFrames; ++k) {
    GatImageInfo* info = RSE_GAT_GetImageInfoFromId(e->pGat, k);
    ASSERT_NE(info, nullptr);
    for (int m = 0; m < info->nMatched; ++m) {
      const GatMatchedEntry& en = info->entries[m];
      if (en.nSide != 2 || !en.pListA) continue;
      const int p = en.nPartnerIndex, n = en.pListA->nCount;
      std::vector<double> store(6 * n);
      std::vector<double*> dst(n), src(n);
      for (int q = 0; q < n; ++q) {
        const int32_t* pt = en.pListA->pairs[q];
        double u, v;
        TrueMatch(c, f, k, p, pt[2], pt[3], &u, &v);
        out->worstPair = std::max(out->worstPair, std::max(std::fabs(pt[0] - u), std::fabs(pt[1] - v)));
        ++out->pairs;
        dst[q] = &store[6 * q];
        src[q] = &store[6 * q + 3];
        const double d[3] = {pt[0] - (c.w - 1) / 8.0, pt[1] - (c.h - 1) / 8.0, -f / 4};
        const double s[3] = {pt[2] - (c.w - 1) / 8.0, pt[3] - (c.h - 1) / 8.0, -f / 4};
        std::copy(d, d + 3, dst[q]);
        std::copy(s, s + 3, src[q]);
        RSE_MTMArrayNormalize(dst[q]);
        RSE_MTMArrayNormalize(src[q]);
      }
      if (n < 6) continue;
      double model[9], robust[9];
      RobustModel(n, dst.data(), src.data(), model);
      ASSERT_EQ(RSE_MEMRobustEstimation(robust, n, dst.data(), src.data(), nullptr), 1);
      for (int t = 0; t < 9; ++t)
        if (std::fabs(model[t] - robust[t]) > 1e-12) out->robustIsModel = false;
    }
  }
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(ctx, &result), 0);
  for (int k = 0; k < kFrames; ++k) {
    double truth[9], ev[3];
    Truth(k, truth);
    out->global[k] = AngleBetween(e->pFrames[k].dRotGlobal, truth);
    ErrorVector(truth, e->pFrames[k].dRotGlobal, ev);
    out->globalYaw[k] = std::fabs(ev[1]);
    if (k == 0) continue;
    double rel[9];
    RotY(-(SweepYaw(k) - SweepYaw(k - 1)), rel);
    ASSERT_EQ(e->pFrames[k].nLink[0], k - 1);
    out->link[k] = AngleBetween(e->pFrames[k].dRotRel[0], rel);
    ErrorVector(rel, e->pFrames[k].dRotRel[0], ev);
    out->linkYaw[k] = std::fabs(ev[1]);
  }
  RSE_Unit(&ctx);
}

class AlignAccuracy : public testing::TestWithParam<Case> {};

TEST_P(AlignAccuracy, LinksAndGlobalRotationsAgainstTheTruth) {
  lumitest::HeapLeakCheck leaks;
  const Case c = GetParam();
  Measured r;
  RunSweep(c, &r);
  if (HasFatalFailure()) return;
  if (std::getenv("LUMI_PRINT_ACCURACY")) {
    std::printf("[ accuracy ] %dx%d %s, level-2 pixel %.3f deg, worst pair %.2f px of %d\n", c.w, c.h,
                c.noise ? "noisy offsets" : "exact offsets", r.level2, r.worstPair, r.pairs);
    const char* names[4] = {"link", "link yaw", "global", "global yaw"};
    const double* rows[4] = {r.link, r.linkYaw, r.global, r.globalYaw};
    for (int t = 0; t < 4; ++t) {
      std::printf("[ accuracy ]   %-10s", names[t]);
      for (int k = 1; k < kFrames; ++k) std::printf(" %.3f", rows[t][k]);
      std::printf("\n");
    }
  }
  // The matches are true correspondences to the whole level-2 pixel.
  EXPECT_GT(r.pairs, 6 * 10);
  EXPECT_LT(r.worstPair, 1.0);
  // The robust estimation is the leave-one/two-out search by third-smallest residual.
  EXPECT_TRUE(r.robustIsModel);
  for (int k = 1; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(r.link[k], c.link);
    EXPECT_LT(r.global[k], c.global);
    // Along the sweep each link holds to a tenth of a degree; the rest is the turn about the
    // optical axis and the tilt.
    EXPECT_LT(r.linkYaw[k], 0.1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlignAccuracy,
                         testing::Values(Case{640, 480, true, 0.1, 0.15}, Case{640, 480, false, 0.1, 0.15},
                                         Case{1280, 720, true, 0.05, 0.075}, Case{1280, 720, false, 0.05, 0.075}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::to_string(i.param.w) + "x" + std::to_string(i.param.h) +
                                  (i.param.noise ? "NoisyOffsets" : "ExactOffsets");
                         });

}  // namespace
