// Bundle adjustment and the focal search over the global alignment lists, and the small
// linear algebra under them: exact small systems, recovery of a perturbed synthetic sweep,
// and the no-data and failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "lumi_stitch_library.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "mmem_testing.h"

namespace {

using lumitest::LogCapture;
using lumitest::LogHas;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kDeg = 3.14159265358979323846 / 180.0;

void Mul(const double* a, const double* b, double* out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
}
void Transpose(const double* a, double* out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * c + r] = a[3 * r + c];
}
// Angle of the rotation a^T b, degrees.
double AngleBetween(const double* a, const double* b) {
  double at[9], d[9];
  Transpose(a, at);
  Mul(at, b, d);
  const double c = (d[0] + d[4] + d[8] - 1.0) / 2.0;
  return std::acos(c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c)) / kDeg;
}
void AxisAngle(double ax, double ay, double az, double angle, double* R) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double w[3] = {ax / n * angle, ay / n * angle, az / n * angle};
  GAT_Rodrigues(R, w);
}

TEST(BundleAdjustAlgebra, SmallSystemsSolveExactly) {
  // Cholesky of ((4, 2), (2, 3)) with b = (2, 1): x = (0.5, 0), reciprocal pivots on the diagonal.
  double A[4] = {4, 2, 2, 3}, b[2] = {2, 1};
  ASSERT_EQ(GAT_CholeskySolve(A, 2, 2, b), 1);
  EXPECT_NEAR(b[0], 0.5, 1e-15);
  EXPECT_NEAR(b[1], 0.0, 1e-15);
  EXPECT_NEAR(A[0], 0.5, 1e-15);
  EXPECT_NEAR(A[3], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_EQ(A[1], 2.0);  // the upper triangle is left alone

  // A 3x3 system with a padded row stride against its known solution.
  double M[3 * 5] = {6, 2, 1, -9, -9, 2, 5, 2, -9, -9, 1, 2, 4, -9, -9};
  const double x[3] = {1.5, -2.0, 0.25};
  double rhs[3];
  for (int r = 0; r < 3; ++r) rhs[r] = M[5 * r] * x[0] + M[5 * r + 1] * x[1] + M[5 * r + 2] * x[2];
  ASSERT_EQ(GAT_CholeskySolve(M, 5, 3, rhs), 1);
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(rhs[r], x[r], 1e-12);
  EXPECT_EQ(M[3], -9.0);

  // Not positive definite: 0 and b untouched.
  double N[4] = {1, 2, 2, 1}, nb[2] = {7, 8};
  EXPECT_EQ(GAT_CholeskySolve(N, 2, 2, nb), 0);
  EXPECT_EQ(nb[0], 7.0);
  EXPECT_EQ(nb[1], 8.0);

  // Tying x1 to x0 in the identity system with b = (1, 3): ((3, -1), (-1, 1)), (4, 0), x = (2, 2).
  double T[4] = {1, 0, 0, 1}, tb[2] = {1, 3}, scratch[2];
  GAT_TieParameters(T, tb, scratch, 2, 0, 1);
  EXPECT_DOUBLE_EQ(T[0], 3.0);
  EXPECT_DOUBLE_EQ(T[1], -1.0);
  EXPECT_DOUBLE_EQ(T[2], -1.0);
  EXPECT_DOUBLE_EQ(T[3], 1.0);
  EXPECT_DOUBLE_EQ(tb[0], 4.0);
  EXPECT_DOUBLE_EQ(tb[1], 0.0);
  ASSERT_EQ(GAT_CholeskySolve(T, 2, 2, tb), 1);
  EXPECT_NEAR(tb[0], 2.0, 1e-12);
  EXPECT_NEAR(tb[1], 2.0, 1e-12);

  // Fixing a parameter: its unknown comes out 0, the others solve the reduced system.
  double F[9] = {4, 1, 1, 1, 3, 1, 1, 1, 2}, fb[3] = {5, 6, 7};
  GAT_FixParameter(F, fb, 3, 1);
  ASSERT_EQ(GAT_CholeskySolve(F, 3, 3, fb), 1);
  EXPECT_NEAR(fb[1], 0.0, 1e-15);
  EXPECT_NEAR(4 * fb[0] + fb[2], 5.0, 1e-12);
  EXPECT_NEAR(fb[0] + 2 * fb[2], 7.0, 1e-12);
}

TEST(BundleAdjustAlgebra, RodriguesAndProducts) {
  const double w[3] = {0, 0, 3.14159265358979323846 / 2};
  double R[9], v[3];
  GAT_Rodrigues(R, w);
  const double e0[3] = {1, 0, 0};
  GAT_Matrix3MulVector(R, e0, v);
  EXPECT_NEAR(v[0], 0.0, 1e-15);
  EXPECT_NEAR(v[1], 1.0, 1e-15);
  EXPECT_NEAR(v[2], 0.0, 1e-15);
  const double zero[3] = {0, 0, 0};
  GAT_Rodrigues(R, zero);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(R[k], kIdentity[k]);

  // A rotation composed with its transpose, in place into one operand.
  double A[9], At[9];
  AxisAngle(1, 2, 3, 0.7, A);
  Transpose(A, At);
  GAT_Matrix3Multiply(A, At, At);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(At[k], kIdentity[k], 1e-15);

  // transpose(J) v and transpose(A) B against direct sums.
  const double J[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const double u[3] = {1, -1, 2};
  double out4[4];
  GAT_Jacobian3x4TransVector(J, u, out4);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out4[c], J[c] - J[4 + c] + 2 * J[8 + c]);
  double P[16];
  GAT_Block3TransProduct(J, J, 4, P);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(P[4 * r + c], J[r] * J[c] + J[4 + r] * J[4 + c] + J[8 + r] * J[8 + c]);

  // A block that does not fit is refused and logged; one that fits lands at its place.
  double big[8 * 8] = {};
  const double ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  LogCapture cap;
  GAT_AddBlock4(big, 8, 8, ones, 4, 5, 0);
  EXPECT_TRUE(LogHas("matrix size error!"));
  for (double d : big) EXPECT_EQ(d, 0.0);
  GAT_AddBlock4(big, 8, 8, ones, 4, 4, 4);
  EXPECT_EQ(big[4 * 8 + 4], 1.0);
  EXPECT_EQ(big[7 * 8 + 7], 1.0);
  EXPECT_EQ(big[3 * 8 + 7], 0.0);
}

// A synthetic full-circle sweep: five 1920x1080 frames yawed 72 degrees apart with a little
// pitch, f = 1000, twenty matched points per neighbour pair (the last with the first) from
// random world rays, rounded to whole pixels.
struct Sweep {
  static constexpr int kFrames = 5;
  static constexpr int kW = 1920, kH = 1080;
  static constexpr double kF = 1000.0;
  double truth[kFrames][9];

  // Pixel of world ray X in frame k (false outside the frame).
  bool Project(int k, const double* X, double* px) const {
    double Rt[9], r[3];
    Transpose(truth[k], Rt);
    for (int i = 0; i < 3; ++i) r[i] = Rt[3 * i] * X[0] + Rt[3 * i + 1] * X[1] + Rt[3 * i + 2] * X[2];
    if (r[2] >= -1e-6) return false;
    px[0] = (kW - 1) / 2.0 - kF * r[0] / r[2];
    px[1] = (kH - 1) / 2.0 - kF * r[1] / r[2];
    return px[0] >= 0 && px[0] <= kW - 1 && px[1] >= 0 && px[1] <= kH - 1;
  }

  GatHandle* Build(double focalScale, double perturbDeg, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < kFrames; ++k) {
      double yaw[9], pitch[9];
      AxisAngle(0, 1, 0, -72.0 * k * kDeg, yaw);
      AxisAngle(1, 0, 0, (k % 2 ? 1.0 : -0.5) * kDeg, pitch);
      Mul(yaw, pitch, truth[k]);
    }
    GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
    for (int k = 0; k < kFrames; ++k) {
      double noise[9], start[9];
      AxisAngle(u(rng), u(rng), u(rng), perturbDeg * kDeg, noise);
      Mul(noise, truth[k], start);
      RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF * focalScale, 0, 2, k, start, kIdentity);
    }
    for (int k = 0; k < kFrames; ++k) {
      const int next = (k + 1) % kFrames;
      GatPairList list{};
      while (list.nCount < GAT_MAX_POINTS) {
        // A ray between the two optical axes, spread over the overlap.
        double Rm[9];
        AxisAngle(0, 1, 0, -(72.0 * k + 36.0 + 6.0 * u(rng)) * kDeg, Rm);
        const double d[3] = {0.0, 0.3 * u(rng), -1.0};
        double X[3];
        for (int i = 0; i < 3; ++i) X[i] = Rm[3 * i] * d[0] + Rm[3 * i + 1] * d[1] + Rm[3 * i + 2] * d[2];
        double p1[2], p2[2];
        if (!Project(k, X, p1) || !Project(next, X, p2)) continue;
        int32_t* q = list.pairs[list.nCount++];
        q[0] = static_cast<int32_t>(std::lround(p1[0]));
        q[1] = static_cast<int32_t>(std::lround(p1[1]));
        q[2] = static_cast<int32_t>(std::lround(p2[0]));
        q[3] = static_cast<int32_t>(std::lround(p2[1]));
      }
      RSE_GAT_AddMatchedFeatureList(gat, k, next, 0, kIdentity, nullptr, &list, &list);
    }
    return gat;
  }
};

TEST(BundleAdjust, RecoversPerturbedSweep) {
  lumitest::HeapLeakCheck leaks;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Sweep s;
    GatHandle* gat = s.Build(1.03, 1.0, seed);
    RSE_GAT_BundleAdjust_run(gat);
    const GatImageInfo* i0 = RSE_GAT_GetImageInfoFromIndex(gat, 0);
    for (int k = 1; k < Sweep::kFrames; ++k) {
      const GatImageInfo* ik = RSE_GAT_GetImageInfoFromIndex(gat, k);
      double relEst[9], relTrue[9], t0[9];
      Transpose(i0->dRotGlobal, t0);
      Mul(t0, ik->dRotGlobal, relEst);
      Transpose(s.truth[0], t0);
      Mul(t0, s.truth[k], relTrue);
      EXPECT_LT(AngleBetween(relEst, relTrue), 0.05) << "frame " << k;
      EXPECT_NEAR(ik->dFocal, Sweep::kF, 0.005 * Sweep::kF);
      EXPECT_DOUBLE_EQ(ik->dFocal, i0->dFocal);  // one common focal increment
    }
    RSE_GAT_ReleaseGlobalAlignment(&gat);
  }
}

// An entry without points between neighbouring positions makes the two frames turn together;
// between positions further apart it is ignored, and a frame without any data leaves the
// system singular, so nothing changes.
TEST(BundleAdjust, EmptyNeighbourEntriesTieRotations) {
  for (int32_t partner : {4, 3}) {
    SCOPED_TRACE(partner);
    Sweep s;
    GatHandle* gat = s.Build(1.03, 1.0, 5);
    double R5[9];
    AxisAngle(0, 1, 0, 0.3, R5);
    RSE_GAT_AddImageInfo(gat, nullptr, Sweep::kW, Sweep::kH, Sweep::kF * 1.03, 0, 2, 5, R5, kIdentity);
    RSE_GAT_AddMatchedFeatureList(gat, partner, 5, 0, kIdentity, nullptr, nullptr, nullptr);
    double before[6][9];
    for (int k = 0; k < 6; ++k) std::memcpy(before[k], RSE_GAT_GetImageInfoFromIndex(gat, k)->dRotGlobal, sizeof before[k]);
    RSE_GAT_BundleAdjust_run(gat);
    auto change = [&](int k, double* d) {
      double bt[9];
      Transpose(before[k], bt);
      Mul(RSE_GAT_GetImageInfoFromIndex(gat, k)->dRotGlobal, bt, d);
    };
    double d4[9], d5[9], d1[9];
    change(4, d4);
    change(5, d5);
    change(1, d1);
    if (partner == 4) {
      EXPECT_GT(AngleBetween(d1, kIdentity), 0.1);  // the sweep was refined
      EXPECT_LT(AngleBetween(d4, d5), 1e-4);        // frame 5 turned with frame 4
    } else {
      for (int k = 0; k < 6; ++k)
        EXPECT_EQ(std::memcmp(before[k], RSE_GAT_GetImageInfoFromIndex(gat, k)->dRotGlobal, sizeof before[k]), 0) << k;
    }
    RSE_GAT_ReleaseGlobalAlignment(&gat);
  }
}

TEST(BundleAdjust, ChangesNothingWithoutData) {
  lumitest::HeapLeakCheck leaks;
  double R[9];
  AxisAngle(1, 1, 0, 0.2, R);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  RSE_GAT_AddImageInfo(gat, nullptr, 640, 480, 554.0, 0, 2, 0, R, kIdentity);
  RSE_GAT_BundleAdjust_run(gat);
  GAT_EstimateOptimumFocalLength(gat);
  const GatImageInfo* info = RSE_GAT_GetImageInfoFromIndex(gat, 0);
  EXPECT_EQ(std::memcmp(info->dRotGlobal, R, sizeof R), 0);
  EXPECT_EQ(info->dFocal, 554.0);
  // Two frames whose only entry holds no points: the focal lengths stay as well.
  RSE_GAT_AddImageInfo(gat, nullptr, 640, 480, 560.0, 0, 2, 1, R, kIdentity);
  RSE_GAT_AddMatchedFeatureList(gat, 0, 1, 0, kIdentity, nullptr, nullptr, nullptr);
  GAT_EstimateOptimumFocalLength(gat);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 0)->dFocal, 554.0);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 1)->dFocal, 560.0);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  {
    LogCapture cap;
    RSE_GAT_BundleAdjust_run(nullptr);
    EXPECT_TRUE(LogHas("Empty handle!"));
  }
  GAT_EstimateOptimumFocalLength(nullptr);
}

TEST(BundleAdjust, FailedAllocationChangesNothing) {
  Sweep s;
  GatHandle* gat = s.Build(1.03, 1.0, 7);
  double before[Sweep::kFrames][10];
  for (int k = 0; k < Sweep::kFrames; ++k) {
    std::memcpy(before[k], RSE_GAT_GetImageInfoFromIndex(gat, k)->dRotGlobal, 9 * sizeof(double));
    before[k][9] = RSE_GAT_GetImageInfoFromIndex(gat, k)->dFocal;
  }
  for (int nth = 1; nth <= 2; ++nth) {
    lumitest::HeapLeakCheck leaks;
    LogCapture cap;
    MMemTestFailAt(nullptr, nth, 0);
    RSE_GAT_BundleAdjust_run(gat);
    MMemTestFailAt(nullptr, 0, 0);
    EXPECT_TRUE(LogHas("out of memory [3200, 320]!"));
    for (int k = 0; k < Sweep::kFrames; ++k) {
      EXPECT_EQ(std::memcmp(before[k], RSE_GAT_GetImageInfoFromIndex(gat, k)->dRotGlobal, 9 * sizeof(double)), 0);
      EXPECT_EQ(before[k][9], RSE_GAT_GetImageInfoFromIndex(gat, k)->dFocal);
    }
  }
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

// The focal search picks the grid offset of least error; the reference scans the same 80
// offsets with its own sums (integer centres, unnormalised rays, x and y compared).
TEST(FocalSearch, PicksTheGridOffsetOfLeastError) {
  for (double scale : {0.96, 1.0, 1.05}) {
    SCOPED_TRACE(scale);
    Sweep s;
    GatHandle* gat = s.Build(scale, 0.3, 11);
    const double f0 = RSE_GAT_GetImageInfoFromIndex(gat, 0)->dFocal, step = f0 * 0.2 / 80.0;
    double bestErr = 1e300, bestOff = 0.0;
    for (int k = -40; k < 40; ++k) {
      double err = 0.0;
      int count = 0;
      for (int e = 0; e < RSE_GAT_GetNumOfMatchedPairs(gat); ++e) {
        const GatPairEntry* pe = RSE_GAT_GetMatchedPair(gat, e);
        const GatImageInfo* a = RSE_GAT_GetImageInfoFromIndex(gat, pe->nIndex1);
        const GatImageInfo* b = RSE_GAT_GetImageInfoFromIndex(gat, pe->nIndex2);
        for (int p = 0; p < pe->pListA->nCount; ++p) {
          const int32_t* q = pe->pListA->pairs[p];
          const double r1[3] = {double(q[0] - a->nWidth / 2), double(q[1] - a->nHeight / 2), -(a->dFocal + k * step)};
          const double r2[3] = {double(q[2] - b->nWidth / 2), double(q[3] - b->nHeight / 2), -(b->dFocal + k * step)};
          for (int c = 0; c < 2; ++c) {
            const double d = (b->dRotGlobal[3 * c] * r2[0] + b->dRotGlobal[3 * c + 1] * r2[1] +
                              b->dRotGlobal[3 * c + 2] * r2[2]) -
                             (a->dRotGlobal[3 * c] * r1[0] + a->dRotGlobal[3 * c + 1] * r1[1] +
                              a->dRotGlobal[3 * c + 2] * r1[2]);
            err += d * d;
          }
          ++count;
        }
      }
      const double rms = std::sqrt(err / count);
      if (rms < bestErr) bestErr = rms, bestOff = k * step;
    }
    double before[Sweep::kFrames];
    for (int k = 0; k < Sweep::kFrames; ++k) before[k] = RSE_GAT_GetImageInfoFromIndex(gat, k)->dFocal;
    GAT_EstimateOptimumFocalLength(gat);
    for (int k = 0; k < Sweep::kFrames; ++k)
      EXPECT_NEAR(RSE_GAT_GetImageInfoFromIndex(gat, k)->dFocal, before[k] + bestOff, 1e-9);
    RSE_GAT_ReleaseGlobalAlignment(&gat);
  }
}

}  // namespace
