// Rotation fitting: the decomposition reconstructs its input, fits recover known rotations,
// never return a reflection, shrug off gross outliers, and the frame-pair driver applies its
// acceptance rules.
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
#include "log_capture.h"
#include "mem_checks.h"

namespace {

using namespace geomtest;

// n ray pairs with dst = R src; src in a cone of half-angle `spread` around -z.
struct Rays {
  std::vector<double> store;
  std::vector<double*> dst, src;
  Rays(int n, const double* R, std::mt19937& rng, double spread = 0.5) : store(6 * n), dst(n), src(n) {
    std::uniform_real_distribution<double> u(-spread, spread);
    for (int k = 0; k < n; ++k) {
      double* s = &store[6 * k + 3];
      double* d = &store[6 * k];
      s[0] = u(rng), s[1] = u(rng), s[2] = -1;
      const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + 1);
      for (int c = 0; c < 3; ++c) s[c] /= len;
      for (int r = 0; r < 3; ++r) d[r] = R[3 * r] * s[0] + R[3 * r + 1] * s[1] + R[3 * r + 2] * s[2];
      dst[k] = d, src[k] = s;
    }
  }
};

TEST(GeometryMotion, DecompositionReconstructsItsInput) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int trial = 0; trial < 500; ++trial) {
    const int m = 3 + trial % 3, n = 3, s = 4;
    std::vector<double> a((m + 1) * s, 0.0), orig, v((n + 1) * s, 0.0), w(n + 1), rv(n + 1);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= n; ++j) a[i * s + j] = (trial % 7 == 0 && j == 3) ? a[i * s + 1] : u(rng);  // some rank-deficient
    orig = a;
    ASSERT_EQ(RSE_MEMSVDCompute_1D(a.data(), m, n, s, v.data(), w.data(), nullptr, rv.data()), 1);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= n; ++j) {
        double t = 0;
        for (int k = 1; k <= n; ++k) t += a[i * s + k] * w[k] * v[j * s + k];
        EXPECT_NEAR(t, orig[i * s + j], 1e-12);
      }
    for (int p = 1; p <= n; ++p) {
      EXPECT_GE(w[p], -1e-8);
      for (int q = 1; q <= n; ++q) {
        double vv = 0, uu = 0;
        for (int k = 1; k <= n; ++k) vv += v[k * s + p] * v[k * s + q];
        for (int k = 1; k <= m; ++k) uu += a[k * s + p] * a[k * s + q];
        EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, 1e-12);
        if (w[p] > 1e-9 && w[q] > 1e-9) {
          EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, 1e-12);
        }
      }
    }
  }
  // m < n refuses before touching anything; n = 0 succeeds.
  double a[16], v[16], w[4], rv[4];
  for (double& x : a) x = 3.0;
  for (double& x : rv) x = 9.0;
  EXPECT_EQ(RSE_MEMSVDCompute_1D(a, 2, 3, 4, v, w, nullptr, rv), 0);
  for (double x : a) EXPECT_EQ(x, 3.0);
  for (double x : rv) EXPECT_EQ(x, 9.0);
  EXPECT_EQ(RSE_MEMSVDCompute_1D(a, 3, 0, 4, v, w, nullptr, rv), 1);
  EXPECT_EQ(rv[0], 0.0);
  EXPECT_EQ(RSE_MEMSVDCompute(), 1);
}

TEST(GeometryMotion, FitRecoversRotationsAndNeverReflects) {
  lumitest::HeapLeakCheck leaks;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 300; ++trial) {
    double truth[9], R[9];
    Rodrigues(u(rng), u(rng), u(rng), 1.5 * u(rng), truth);
    Rays rays(3 + trial % 20, truth, rng);
    ASSERT_EQ(RSE_MEMFitRotationSVD(R, static_cast<int32_t>(rays.dst.size()), rays.dst.data(), rays.src.data(), nullptr),
              1);
    EXPECT_LT(AngleBetween(R, truth), 1e-9);
  }
  // Nearly collinear sets and mirrored sets: the fit is always a proper rotation.
  std::normal_distribution<double> jitter(0, 0.01);
  int reflectedByData = 0;
  for (int trial = 0; trial < 10000; ++trial) {
    const int n = 3 + trial % 3;
    std::vector<double> store(6 * n);
    std::vector<double*> dst(n), src(n);
    double axis[3] = {u(rng), u(rng), -2};
    for (int k = 0; k < n; ++k) {
      double* s = &store[6 * k + 3];
      double* d = &store[6 * k];
      if (trial % 2 == 0) {  // rays along one line, jittered
        const double t = u(rng);
        s[0] = axis[0] * t + jitter(rng), s[1] = axis[1] * t + jitter(rng), s[2] = -1;
        d[0] = s[0] + jitter(rng), d[1] = s[1] + jitter(rng), d[2] = -1;
      } else {  // a mirror image: dst = diag(-1, 1, 1) src
        s[0] = u(rng), s[1] = u(rng), s[2] = -1;
        d[0] = -s[0], d[1] = s[1], d[2] = s[2];
      }
      RSE_MTMArrayNormalize(s);
      RSE_MTMArrayNormalize(d);
      dst[k] = d, src[k] = s;
    }
    double R[9];
    // The plain Procrustes product of a mirrored set has det -1; the fit must not return it.
    if (trial % 2 == 1) ++reflectedByData;
    if (RSE_MEMFitRotationSVD(R, n, dst.data(), src.data(), nullptr) != 1) continue;
    ASSERT_NEAR(Det(R), 1.0, 1e-9) << "trial " << trial;
  }
  EXPECT_GT(reflectedByData, 0);
}

TEST(GeometryMotion, ProperFitIsTheDecompositionsProductBitForBit) {
  // H = sum dst src^T in order, decomposed, R = U Vt: a fit that needs no reflection fix is
  // exactly that product.
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-1, 1);
  int proper = 0;
  for (int trial = 0; trial < 500; ++trial) {
    double truth[9];
    Rodrigues(u(rng), u(rng), u(rng), u(rng), truth);
    Rays rays(3 + trial % 17, truth, rng);
    for (double*& d : rays.dst) d[0] += 0.01 * u(rng);  // not exact, so U and V carry rounding
    const int n = static_cast<int>(rays.dst.size());
    double a[16] = {0}, v[16] = {0}, w[4], rv[4];
    for (int k = 0; k < n; ++k)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[(r + 1) * 4 + c + 1] += rays.dst[k][r] * rays.src[k][c];
    ASSERT_EQ(RSE_MEMSVDCompute_1D(a, 3, 3, 4, v, w, nullptr, rv), 1);
    double ref[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double t = 0.0;
        for (int j = 1; j <= 3; ++j) t += a[(r + 1) * 4 + j] * v[(c + 1) * 4 + j];
        ref[3 * r + c] = t;
      }
    if (Det(ref) < 0) continue;
    ++proper;
    double R[9];
    ASSERT_EQ(RSE_MEMFitRotationSVD(R, n, rays.dst.data(), rays.src.data(), nullptr), 1);
    for (int k = 0; k < 9; ++k) ASSERT_EQ(R[k], ref[k]) << trial;
  }
  EXPECT_GT(proper, 400);
}

TEST(GeometryMotion, RobustEstimationIgnoresTwoGrossOutliers) {
  lumitest::HeapLeakCheck leaks;
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 20; ++trial) {
    double truth[9], R[9], plain[9];
    Rodrigues(u(rng), u(rng), u(rng), 0.5 * u(rng), truth);
    Rays rays(20, truth, rng, 0.4);
    // Two pairs point somewhere else entirely.
    for (int k : {3, 11}) {
      double* d = rays.dst[k];
      d[0] += 0.3 * (k == 3 ? 1 : -1), d[1] -= 0.2;
      RSE_MTMArrayNormalize(d);
    }
    ASSERT_EQ(RSE_MEMFitRotationSVD(plain, 20, rays.dst.data(), rays.src.data(), nullptr), 1);
    ASSERT_EQ(RSE_MEMRobustEstimation(R, 20, rays.dst.data(), rays.src.data(), nullptr), 1);
    EXPECT_GT(AngleBetween(plain, truth), 1e-3);
    EXPECT_LT(AngleBetween(R, truth), 1e-9);
  }
  // Four or fewer rays: the plain fit, bit for bit.
  double truth[9];
  Rodrigues(0.2, 1, 0.1, 0.3, truth);
  for (int n = 1; n <= 4; ++n) {
    Rays rays(n, truth, rng);
    if (n > 1) rays.dst[0][0] += 0.05;
    double a[9], b[9];
    ASSERT_EQ(RSE_MEMFitRotationSVD(a, n, rays.dst.data(), rays.src.data(), nullptr), 1);
    ASSERT_EQ(RSE_MEMRobustEstimation(b, n, rays.dst.data(), rays.src.data(), nullptr), 1);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(a[k], b[k]);
  }
  double R[9];
  EXPECT_EQ(RSE_MEMRobustEstimation(R, 0, nullptr, nullptr, nullptr), 0);
}

TEST(GeometryMotion, ThirdSmallestResidualAndMean) {
  double id[9];
  RSE_MTMMatrixIdentity(id);
  // Residuals of 0.25, 0, 4, 1, 0.0625 (squared distances along x).
  const double offsets[5] = {0.5, 0.0, 2.0, 1.0, 0.25};
  std::vector<double> store(30);
  std::vector<double*> dst(5), src(5);
  for (int k = 0; k < 5; ++k) {
    src[k] = &store[6 * k];
    dst[k] = &store[6 * k + 3];
    src[k][0] = 0, src[k][1] = 0, src[k][2] = -1;
    dst[k][0] = offsets[k], dst[k][1] = 0, dst[k][2] = -1;
  }
  EXPECT_EQ(RSE_MEMThirdSmallestResidual(id, 5, dst.data(), src.data(), nullptr), 0.25);
  // Random sets with repeated values against a sorted copy.
  std::mt19937 rng(4);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 3 + trial % 30;
    std::vector<double> st(6 * n), e(n);
    std::vector<double*> d(n), sr(n);
    for (int k = 0; k < n; ++k) {
      sr[k] = &st[6 * k], d[k] = &st[6 * k + 3];
      const double x = static_cast<double>(rng() % 6);  // few distinct values: ties
      sr[k][0] = 0, sr[k][1] = 0, sr[k][2] = -1;
      d[k][0] = x, d[k][1] = 0, d[k][2] = -1;
      e[k] = x * x;
    }
    std::sort(e.begin(), e.end());
    EXPECT_EQ(RSE_MEMThirdSmallestResidual(id, n, d.data(), sr.data(), nullptr), e[2]);
  }
  double mean = -1;
  RSE_MEMMeanSquaredResidual(&mean, id, 5, dst.data(), src.data());
  EXPECT_DOUBLE_EQ(mean, (0.25 + 0 + 4 + 1 + 0.0625) / 5);
  // Out of memory: logged, 0.0.
  lumitest::HeapLeakCheck leaks;
  lumitest::LogCapture capture;
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(RSE_MEMThirdSmallestResidual(id, 5, dst.data(), src.data(), nullptr), 0.0);
  MMemTestFailAt(nullptr, 0, 0);
}

TEST(GeometryMotion, EveryAllocationFailingLeaksNothing) {
  lumitest::HeapLeakCheck leaks;
  lumitest::LogCapture capture;
  std::mt19937 rng(31);
  double truth[9];
  Rodrigues(0.3, 1, -0.2, 0.4, truth);
  Rays rays(8, truth, rng);
  for (long n = 1;; ++n) {
    const long live = MMemTestLiveBlocks(nullptr);
    MMemTestResetAllocCount(nullptr);
    MMemTestFailAt(nullptr, n, 0);
    double R[9];
    const int32_t ok = RSE_MEMRobustEstimation(R, 8, rays.dst.data(), rays.src.data(), nullptr);
    const long made = MMemTestAllocCount(nullptr);
    MMemTestFailAt(nullptr, 0, 0);
    EXPECT_EQ(MMemTestLiveBlocks(nullptr), live);
    if (ok) {
      EXPECT_NEAR(Det(R), 1.0, 1e-12);
    }
    if (made < n) {
      EXPECT_EQ(ok, 1);
      EXPECT_LT(AngleBetween(R, truth), 1e-9);
      break;
    }
  }
}

// An engine record with just what the frame-pair driver reads.
struct EngineFixture {
  std::unique_ptr<NprsEngine> engine{new NprsEngine()};
  std::vector<NprsSelectRecord> selects{RSE_MAX_FRAMES};
  std::unique_ptr<NprsFrameRecord> frame{new NprsFrameRecord()};
  EngineFixture() {
    engine->pSelects = selects.data();
    engine->nMaxImageCount = 29;
    engine->dFocal = 554.26;
    engine->nWidth = 640;
    engine->nHeight = 480;
    engine->grid.nRings = 5;
    for (auto& s : selects) {
      RSE_MTMMatrixIdentity(s.dPriorRot);
      s.nRing = 2;
    }
  }
  // Level-2 pairs of a frame pair related by R (frame rays onto partner rays).
  void Pairs(int slot, int n, const double* R) {
    GatPairList& l = frame->pairList[slot];
    l.nCount = n;
    const double f = 554.26 / 4, c0 = 639 / 8.0, c1 = 479 / 8.0;
    for (int k = 0; k < n; ++k) {
      const double x2 = 30 + (k * 37) % 100, y2 = 20 + (k * 53) % 80;
      const double p[3] = {x2 - c0, y2 - c1, -f};
      double q[3];
      RSE_MTMMatrixMultipleVector(q, R, p);
      l.pairs[k][0] = static_cast<int32_t>(std::lround(c0 + q[0] / q[2] * -f));
      l.pairs[k][1] = static_cast<int32_t>(std::lround(c1 + q[1] / q[2] * -f));
      l.pairs[k][2] = static_cast<int32_t>(x2);
      l.pairs[k][3] = static_cast<int32_t>(y2);
    }
  }
};

TEST(GeometryMotion, FramePairDriverRules) {
  lumitest::HeapLeakCheck leaks;
  double yaw[9];
  Rodrigues(0, 1, 0, 0.2, yaw);
  struct Case {
    int pairs;
    const double* rot;
    int ringP, ringI;
    int32_t result;
    bool prior, value;
  } cases[] = {
      {3, yaw, 2, 2, 0, true, false},    // too few pairs: the prior, value 0
      {4, yaw, 2, 2, 1, false, false},   // fit, value 0
      {5, yaw, 2, 2, 1, false, false},
      {12, yaw, 2, 2, 1, false, true},   // fit and its mean squared residual
      {12, yaw, 0, 0, 1, true, true},    // both on the first ring: the prior replaces the fit
      {12, yaw, 4, 4, 1, true, true},    // both on the last ring
      {12, yaw, 0, 4, 1, false, true},
  };
  for (const Case& c : cases) {
    EngineFixture fx;
    fx.selects[1].nRing = c.ringP;
    fx.selects[2].nRing = c.ringI;
    Rodrigues(0, 1, 0, 0.15, fx.selects[2].dPriorRot);  // prior relative rotation: a 0.15 yaw
    fx.Pairs(0, c.pairs, c.rot);
    fx.frame->dMatchValue[0] = 99;
    const int32_t r = RSE_MEMCalcRotation_RealTime(fx.frame.get(), 1, 2, 2, 640, 480, 640, 480, 1, nullptr,
                                                   fx.engine.get());
    EXPECT_EQ(r, c.result) << c.pairs;
    const double* rel = fx.frame->dRotRel[0];
    if (c.prior) {
      for (int k = 0; k < 9; ++k) EXPECT_EQ(rel[k], fx.selects[2].dPriorRot[k]);
    } else {
      EXPECT_LT(AngleBetween(rel, c.rot), 0.01) << c.pairs;
    }
    if (c.value) {
      EXPECT_GE(fx.frame->dMatchValue[0], 0.0);
    } else {
      EXPECT_EQ(fx.frame->dMatchValue[0], 0.0);
    }
    if (c.value && !c.prior) {
      EXPECT_LT(fx.frame->dMatchValue[0], 1e-4);
    }
  }
  // Identical ray sets give the identity; a 120-degree turn is refused and the prior kept.
  {
    EngineFixture fx;
    double id[9];
    RSE_MTMMatrixIdentity(id);
    fx.Pairs(1, 8, id);
    EXPECT_EQ(RSE_MEMCalcRotation_RealTime(fx.frame.get(), 0, 3, 2, 640, 480, 640, 480, 0, nullptr, fx.engine.get()),
              1);
    EXPECT_LT(AngleBetween(fx.frame->dRotRel[1], id), 1e-12);
  }
  {
    // A roll of 120 degrees about the optical axis keeps every point in front of the camera.
    EngineFixture fx;
    double roll[9];
    Rodrigues(0, 0, 1, 2.0 * std::acos(-1.0) / 3, roll);
    fx.Pairs(0, 10, roll);
    Rodrigues(0, 1, 0, 0.15, fx.selects[2].dPriorRot);
    EXPECT_EQ(RSE_MEMCalcRotation_RealTime(fx.frame.get(), 1, 2, 2, 640, 480, 640, 480, 1, nullptr, fx.engine.get()),
              0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(fx.frame->dRotRel[0][k], fx.selects[2].dPriorRot[k]);
  }
}

TEST(GeometryMotion, DefaultRotationLimitsTheTurn) {
  EngineFixture fx;
  double R[9];
  fx.engine->nWidth = 1108;
  fx.engine->dFocal = 554.0;  // half the width equals the focal length: more than pi/6
  RSE_MEMDefaultRotation(R, 1, fx.engine.get());
  EXPECT_EQ(R[0], 0.8660254037844387);
  EXPECT_EQ(R[2], -0.49999999999999994);
  EXPECT_EQ(R[6], 0.49999999999999994);
  EXPECT_EQ(R[4], 1.0);
  fx.engine->nHeight = 480;
  fx.engine->dFocal = 554.26;
  RSE_MEMDefaultRotation(R, 0, fx.engine.get());
  const double t = 240.0 / 554.26;
  EXPECT_EQ(R[4], std::cos(t));
  EXPECT_EQ(R[5], -std::sin(t));
  EXPECT_EQ(R[0], 1.0);

  // With fewer than four pairs the default is stored without a fit.
  fx.frame->pairList[1].nCount = 2;
  EXPECT_EQ(RSE_MEMCalcRotation(fx.frame.get(), 2, 640, 480, 640, 480, 0, nullptr, fx.engine.get()), 1);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(fx.frame->dRotRel[1][k], R[k]);
}

}  // namespace
