/*
 * Tests the RANSAC estimators on synthetic point pairs whose true model is known, along with their
 * sampling, iteration-limit and plausibility helpers. Make and MakeThreeViews turn a model and a
 * seed into float coordinates; these go to an estimator with a caller-owned work buffer of 20
 * bytes per pair, or to a heap variant that takes a memory handle. The fitted model is then
 * compared with the true one within a tolerance. Return codes differ by estimator, and some
 * failures still leave a usable model in the outputs, so the tests check code and outputs
 * separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lumi_ransac.h"
#include "mem_checks.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// Point pairs as four parallel arrays, the form in which the estimators take them. add appends to
// all four, which keeps their lengths equal, so n can read the length from x1 alone.
struct Pairs {
  std::vector<float> x1, y1, x2, y2;
  int n() const { return static_cast<int>(x1.size()); }
  // Narrowing to float puts a small rounding error into data that is otherwise exact, which is why
  // even the noise-free tests compare with a tolerance.
  void add(double a, double b, double c, double d) {
    x1.push_back(static_cast<float>(a)), y1.push_back(static_cast<float>(b));
    x2.push_back(static_cast<float>(c)), y2.push_back(static_cast<float>(d));
  }
};

// A homography given as (a, b, c; d, e, f; -g, -h, 1).
struct Homography {
  // g and h are stored with the sign they have in the denominator 1 - g x - h y, so positive
  // values shrink it.
  double a, b, c, d, e, f, g, h;
  void map(double x, double y, double* u, double* v) const {
    // D is not checked against zero, so the model must keep it away from zero over the frame. With
    // g = 1.5e-5 and h = -1e-5 it stays between about 0.990 and 1.005 for 640 x 480.
    double D = 1.0 - g * x - h * y;
    *u = (a * x + b * y + c) / D;
    *v = (d * x + e * y + f) / D;
  }
};

// n pairs over a 640x480 frame under the model, with noise and a share of gross outliers.
template <typename Map>
Pairs Make(const Map& map, int n, double noise, double outliers, uint32_t seed) {
  // The outliers come first: with n = 200 and a share of 0.3, pairs 0 to 59 are displaced and the
  // rest get jitter. The standard fixes the output of mt19937 but not the algorithm of the
  // distributions, so the same seed may give other pairs with another standard library, and
  // assertions on this data need tolerances.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ux(10, 630), uy(10, 470), jitter(-noise, noise), far(-60, 60);
  Pairs p;
  for (int i = 0; i < n; ++i) {
    double x = ux(rng), y = uy(rng), u, v;
    map(x, y, &u, &v);
    if (i < outliers * n) {
      // The offset of 15 takes its sign from a second, independent draw, so it can add to the
      // first draw or cancel part of it. The total shift stays within 75 per axis.
      u += far(rng) + (far(rng) > 0 ? 15 : -15);
      v += far(rng) + (far(rng) > 0 ? 15 : -15);
    } else {
      u += jitter(rng), v += jitter(rng);
    }
    p.add(x, y, u, v);
  }
  return p;
}

// Returns the largest distance in pixels, over the four frame corners, between the true mapping
// and the fitted model. The corners lie outside the area the pairs are drawn from, so errors in
// the tilt terms show up there most strongly. The square root is taken because the error
// function's result is used as a squared distance.
double MaxCornerError(const Homography& H, const double* A, const double* t, const double* P) {
  double worst = 0;
  for (double x : {0.0, 640.0})
    for (double y : {0.0, 480.0}) {
      double u, v;
      H.map(x, y, &u, &v);
      worst = std::max(worst, std::sqrt(Ransac_PerspectiveError(x, y, u, v, A, t, P)));
    }
  return worst;
}

// Pins the generator state after each of three successive draws, since any change to it would
// alter which samples the estimators pick and so their results. A sample of one point has no
// earlier point that could reject the candidate, so each call advances the state by a single step.
TEST(RansacSampling, GeneratorStatesAndFirstCandidate) {
  Pairs p;
  for (int i = 0; i < 10; ++i) p.add(i * 50, (i * 37) % 300, i * 50, (i * 37) % 300);
  // The identity permutation makes the first drawn index equal to the pair number, which the check
  // on pair 5 relies on.
  std::vector<int32_t> perm(10);
  for (int i = 0; i < 10; ++i) perm[i] = i;
  float sx1[1], sy1[1], sx2[1], sy2[1];
  uint64_t state = 0xFFFFFFFFFFFFFFFFull;
  const uint64_t expected[3] = {0x0000000007C09CF5ull, 0x07848373C283E092ull, 0xC46088385471BF27ull};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(Ransac_SelectSample(perm.data(), p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), 10, sx1, sy1,
                                  sx2, sy2, 1, &state, 4),
              1);
    EXPECT_EQ(state, expected[k]) << "step " << k;
    if (k == 0) {
      EXPECT_EQ(sx1[0], p.x1[5]) << "130063605 mod 10 picks pair 5";
    }
  }
}

// The sample so far is the two points (0, 0) and (100, 0). The spacing test is inclusive: 20 + 10
// = 30 counts as repeated at spacing 30, 21 + 10 = 31 does not.
TEST(RansacSampling, RepeatedAndCollinearCandidates) {
  const float xs[2] = {0, 100}, ys[2] = {0, 0};
  EXPECT_EQ(Ransac_IsRepeatedPoint(20, 10, xs, ys, 2, 30), 1) << "L1 distance equal to the spacing";
  EXPECT_EQ(Ransac_IsRepeatedPoint(21, 10, xs, ys, 2, 30), 0);
  EXPECT_EQ(Ransac_IsRepeatedPoint(20, 10, xs, ys, 0, 30), 0);
  const double deg = M_PI / 180.0;
  // The candidate's direction from the first point is compared with the sample line: 0.99 degrees
  // off counts as collinear, 1.0 degree does not.
  EXPECT_EQ(Ransac_IsNearlyCollinear(static_cast<float>(50 * std::cos(0.99 * deg)),
                                     static_cast<float>(50 * std::sin(0.99 * deg)), xs, ys, 2),
            1);
  EXPECT_EQ(Ransac_IsNearlyCollinear(static_cast<float>(50 * std::cos(1.0 * deg)),
                                     static_cast<float>(50 * std::sin(1.0 * deg)), xs, ys, 2),
            0);
  // The angle to the line is atan(1 / 80), about 0.72 degrees, although the candidate lies on the
  // far side from the second point.
  EXPECT_EQ(Ransac_IsNearlyCollinear(-80, 1, xs, ys, 2), 1) << "either side of the first point";
  EXPECT_EQ(Ransac_IsNearlyCollinear(0, 0, xs, ys, 2), 0) << "a coincident candidate gives 0 < 0";
  EXPECT_EQ(Ransac_IsNearlyCollinear(50, 0, xs, ys, 1), 0) << "one sample point has no line";
}

TEST(RansacSampling, IterationTablesFollowTheConfidenceRule) {
  struct Row {
    double w;
    int32_t five, four;  // -1: no such row
  };
  // Each limit is floor(ln 0.01 / ln(1 - w^m)) for samples of m points: the number of draws after
  // which the chance of having had no sample free of outliers is about 1 percent. For w = 0.5 and
  // m = 5, w^5 = 0.03125 and 4.605 / 0.03175 gives 145; with m = 4 it gives 71.
  const Row rows[] = {{0.175, -1, 4907}, {0.2, -1, 2875}, {0.25, 4713, 1176}, {0.3, 1892, 566}, {0.4, 447, 177},
                      {0.5, 145, 71},    {0.6, 56, 33},   {0.7, 25, 16},      {0.75, 16, -1},  {0.8, 11, 8},
                      {0.9, 5, 4},       {0.95, 3, 2},    {0.99, 1, 1},       {0.995, 1, -1},  {1.0, 0, 0}};
  for (const Row& r : rows) {
    if (r.five >= 0) {
      // The cap of 100000 lies above the largest entry listed, 4907, so the table value itself
      // comes through.
      EXPECT_EQ(Ransac_IterationLimit5(r.w, 100000), r.five) << r.w;
    }
    if (r.four >= 0) {
      EXPECT_EQ(Ransac_IterationLimit4(r.w, 100000), r.four) << r.w;
    }
  }
  EXPECT_EQ(Ransac_IterationLimit5(0.1, 1000), 1000) << "below the table: its first entry, capped";
  EXPECT_EQ(Ransac_IterationLimit4(0.1, 1000), 1000);
  // The entry for 0.2 is 2875, so here the cap of 1000 decides.
  EXPECT_EQ(Ransac_IterationLimit4(0.2, 1000), 1000);
  // Above the last five-point entry, 0.995, no further iterations are asked for.
  EXPECT_EQ(Ransac_IterationLimit5(0.9975, 1000), 0);
  // Every entry against the rule evaluated here.
  for (int i = 0; i < 150; ++i) {
    // 150 entries in steps of 0.005 cover 0.25 to 0.995. Stopping short of 1.0 also keeps the
    // logarithm's argument above zero.
    double w = 0.25 + i / 200.0;
    int32_t want = static_cast<int32_t>(std::floor(std::log(0.01) / std::log(1.0 - std::pow(w, 5))));
    EXPECT_EQ(Ransac_IterationLimit5(w, 1 << 30), want) << i;
  }
}

TEST(RansacPerspective, RecoversAModelThroughOutliers) {
  // A mild scale, shear, shift and tilt, which has to pass the plausibility check as well as be
  // recovered.
  const Homography H{1.01, 0.01, 25.0, -0.008, 0.995, -12.0, 1.5e-5, -1e-5};
  auto map = [&](double x, double y, double* u, double* v) { H.map(x, y, u, v); };
  for (double share : {0.0, 0.3, 0.5}) {
    Pairs p = Make(map, 200, share > 0 ? 0.2 : 0.0, share, 11);
    // The estimator allocates nothing for the caller here: the buffer is sized by pair count, so a
    // test with more pairs needs a larger one.
    std::vector<uint8_t> work(20 * p.n());
    double A[4], t[2], P[2];
    ASSERT_EQ(NLS_RansacPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(),
                                    A, t, P),
              0)
        << share;
    // Without outliers the pairs are exact apart from float rounding, so a thousandth of a pixel
    // is demanded; with 0.2 pixels of jitter the limit is half a pixel.
    EXPECT_LT(MaxCornerError(H, A, t, P), share > 0 ? 0.5 : 1e-3) << share;
    EXPECT_EQ(Ransac_CheckPerspective(640, 480, A, t, P), 1);
    // The same input gives the same model.
    double A2[4], t2[2], P2[2];
    // The work buffer is reused without clearing, so equal results also show that the model does
    // not depend on what the buffer held or on random state kept from the first call.
    NLS_RansacPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A2, t2,
                          P2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(A[i], A2[i]);
  }
}

// Brackets each limit from both sides instead of naming it: a scale of 1.04 passes and 1.06 fails,
// a rotation of 3 degrees passes and 5 degrees fails. A change to a limit within these gaps goes
// unnoticed.
TEST(RansacPerspective, PlausibilityLimits) {
  const double I[4] = {1, 0, 0, 1}, zero[2] = {0, 0};
  auto check = [&](double a, double b, double d, double e) {
    const double A[4] = {a, b, d, e};
    return Ransac_CheckPerspective(640, 480, A, zero, zero);
  };
  EXPECT_EQ(check(1, 0, 0, 1), 1);
  EXPECT_EQ(check(1.06, 0, 0, 1.06), 0);
  EXPECT_EQ(check(1.04, 0, 0, 1.04), 1);
  const double r5 = 5 * M_PI / 180, r3 = 3 * M_PI / 180;
  EXPECT_EQ(check(std::cos(r5), -std::sin(r5), std::sin(r5), std::cos(r5)), 0);
  EXPECT_EQ(check(std::cos(r3), -std::sin(r3), std::sin(r3), std::cos(r3)), 1);
  // A denominator that reaches the floor inside the frame.
  const double P[2] = {1.0 / 640 * 0.96, 0};
  // At x = 640 the tilt term is 0.96, which leaves a denominator of 1 - 0.96 = 0.04 at the right
  // edge.
  EXPECT_EQ(Ransac_CheckPerspective(640, 480, I, zero, P), 0);
}

TEST(RansacPerspective, SmallAndDegenerateInputs) {
  Pairs p;
  // The second points are the first shifted by (3, -5), so the expected fallback is a plain
  // translation.
  for (int i = 0; i < 4; ++i) p.add(100 + 90 * i, 50 + 70 * (i % 2), 103 + 90 * i, 45 + 70 * (i % 2));
  std::vector<uint8_t> work(20 * 64);
  // P starts at 9 so that a zero found later must have been written by the call.
  double A[4], t[2], P[2] = {9, 9};
  // Four pairs are one short of a sample of five. The call reports failure, yet the outputs hold
  // the translation with an identity matrix and no tilt, so a caller may not assume they were left
  // alone.
  EXPECT_EQ(NLS_RansacPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), 4, A,
                                  t, P),
            -2);
  EXPECT_DOUBLE_EQ(t[0], 3.0);
  EXPECT_DOUBLE_EQ(t[1], -5.0);
  EXPECT_EQ(A[0], 1.0);
  EXPECT_EQ(P[0], 0.0);
  // With a count of zero, null arrays are accepted and the outputs become the identity with no
  // shift.
  EXPECT_EQ(NLS_RansacPerspective(work.data(), 640, 480, nullptr, nullptr, nullptr, nullptr, 0, A, t, P), -2);
  EXPECT_EQ(t[0], 0.0);
  // Every pair on one line: no sample of five can be drawn.
  Pairs line;
  // All 30 points lie on a line of slope 1/2, and a candidate in line with the sample is rejected
  // as nearly collinear.
  for (int i = 0; i < 30; ++i) line.add(10 + 20 * i, 30 + 10 * i, 12 + 20 * i, 31 + 10 * i);
  EXPECT_EQ(NLS_RansacPerspective(work.data(), 640, 480, line.x1.data(), line.y1.data(), line.x2.data(),
                                  line.y2.data(), line.n(), A, t, P),
            -2);
}

TEST(RansacPerspective, HeapVariantFailsCleanly) {
  const Homography H{1, 0, 5, 0, 1, -3, 0, 0};
  Pairs p = Make([&](double x, double y, double* u, double* v) { H.map(x, y, u, v); }, 40, 0, 0, 3);
  ManagedBlock mem(1 << 14);
  // The value 7 marks the outputs. A failed allocation returns 4 and leaves them as they were,
  // whereas refused arguments overwrite them with the identity.
  double A[4] = {7, 7, 7, 7}, t[2] = {7, 7}, P[2] = {7, 7};
  MMemTestFailAt(mem, 1, 0);
  EXPECT_EQ(NLS_RansacPerspectiveH(mem, 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A, t,
                                   P),
            4);
  EXPECT_EQ(A[0], 7.0) << "outputs untouched";
  EXPECT_EQ(NLS_RansacPerspectiveH(mem, 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A, t,
                                   P),
            0);
  EXPECT_NEAR(t[0], 5.0, 1e-6);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
  // Placed after the managed-block calls, so it covers just the two calls below, which pass a null
  // memory handle. The heap variants accept null, unlike the tracker's create call.
  HeapLeakCheck leaks;
  EXPECT_EQ(NLS_RansacAffineH(nullptr, 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A, t),
            0);
  EXPECT_EQ(NLS_RansacSimilarPerspectiveH(nullptr, 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                          p.n(), A, t, P),
            0);
}

TEST(RansacAffine, RecoversAModelThroughOutliers) {
  const double a = 0.98, b = 0.05, c = -20, d = -0.04, e = 1.02, f = 7;
  auto map = [&](double x, double y, double* u, double* v) {
    *u = a * x + b * y + c;
    *v = d * x + e * y + f;
  };
  for (double share : {0.0, 0.3, 0.5}) {
    Pairs p = Make(map, 150, share > 0 ? 0.2 : 0.0, share, 5);
    std::vector<uint8_t> work(20 * p.n());
    double A[4], t[2];
    ASSERT_EQ(NLS_RansacAffine(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A,
                               t),
              0)
        << share;
    // The shift gets a tolerance 100 times wider than the matrix entries, because an entry's error
    // is multiplied by coordinates of several hundred pixels and the shift has to absorb it.
    const double tol = share > 0 ? 0.01 : 1e-4;
    // The matrix is stored row by row: A[0] and A[1] give u, A[2] and A[3] give v.
    EXPECT_NEAR(A[0], a, tol);
    EXPECT_NEAR(A[1], b, tol);
    EXPECT_NEAR(A[2], d, tol);
    EXPECT_NEAR(A[3], e, tol);
    EXPECT_NEAR(t[0], c, 100 * tol);
    EXPECT_NEAR(t[1], f, 100 * tol);
  }
}

TEST(RansacAffine, SmallInputsAndTheL1Threshold) {
  Pairs p;
  // Multiplying by 3 modulo 7 visits the rows in the order 0, 3, 6, 2, 5, 1, 4, which spreads the
  // points so that they are not in one line. The true model is a shift of (2, 1).
  for (int i = 0; i < 7; ++i) p.add(50 + 80 * i, 40 + 55 * ((i * 3) % 7), 52 + 80 * i, 41 + 55 * ((i * 3) % 7));
  std::vector<uint8_t> work(20 * 8);
  double A[4], t[2];
  // Three pairs return 2 but still give the shift, while four return 3 with the identity. The code
  // alone therefore does not say whether the outputs carry a model.
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), 3, A, t), 2);
  EXPECT_NEAR(t[0], 2.0, 1e-9);
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), 4, A, t), 3);
  EXPECT_EQ(t[0], 0.0) << "no sample of five: identity";
  // Seven pairs can never reach the minimum support of eight.
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), 7, A, t), 3);
  EXPECT_NEAR(t[0], 2.0, 1e-3) << "the best model found stays in the outputs";

  const double I[4] = {1, 0, 0, 1}, zero[2] = {0, 0};
  const float x = 10, y = 10, u1 = 10.6f, v1 = 10.6f, u2 = 11.0f, v2 = 10.0f;
  // The inlier distance is the sum of the absolute errors: 0.6 + 0.6 = 1.2 exceeds the threshold
  // of 1.0, although the straight-line distance is only about 0.85. A sum equal to the threshold
  // counts as an inlier.
  EXPECT_EQ(Ransac_CountAffineInliers(&x, &y, &u1, &v1, 1, 1.0, I, zero), 0) << "(0.6, 0.6) is out";
  EXPECT_EQ(Ransac_CountAffineInliers(&x, &y, &u2, &v2, 1, 1.0, I, zero), 1) << "(1.0, 0.0) is in";
}

// This model's parameters differ from the other estimators': A[0] and A[1] are the tilt terms,
// A[2] the constant k of the denominator and A[3] the slope s. Dividing a rotation by its cosine
// gives u = (x - y tan th) / (1 / cos th), so for 10 degrees k = 1 / cos 10 = 1.0154266 and s =
// tan 10 = 0.1763270.
TEST(RansacSimilarPerspective, RotationFitsExactly) {
  const double th = 10 * M_PI / 180;
  Pairs p;
  for (int i = 0; i < 12; ++i) {
    // 5 and 12 share no factor, so i * 5 modulo 12 takes each row once and scatters the points.
    double x = 20 + 47 * i, y = 30 + 35 * ((i * 5) % 12);
    p.add(x, y, x * std::cos(th) - y * std::sin(th), x * std::sin(th) + y * std::cos(th));
  }
  double A[4], t[2], P[2];
  ASSERT_EQ(Ransac_FitSimilarPerspectiveLS(p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.n(), A, t, P), 0);
  EXPECT_NEAR(A[0], 0.0, 1e-9);
  EXPECT_NEAR(A[1], 0.0, 1e-9);
  EXPECT_NEAR(A[2], 1.0154266, 1e-6);
  EXPECT_NEAR(A[3], 0.1763270, 1e-6);
  EXPECT_NEAR(t[0], 0.0, 1e-4);
  EXPECT_NEAR(t[1], 0.0, 1e-4);

  std::vector<uint8_t> work(20 * p.n());
  // Three pairs are too few. The outputs then hold the identity matrix, so A[0] is 1 here even
  // though a successful fit puts a tilt term in that slot.
  EXPECT_EQ(NLS_RansacSimilarPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                         3, A, t, P),
            -2);
  EXPECT_EQ(A[0], 1.0) << "initial values";
}

TEST(RansacSimilarPerspective, RecoversThroughOutliers) {
  const double th = 2 * M_PI / 180, k = 1.01;
  // u = (x - s y + t0) / k, v = (s x + y + t1) / k with s = tan(th).
  const double s = std::tan(th), t0 = 12, t1 = -8;
  auto map = [&](double x, double y, double* u, double* v) {
    *u = (x - s * y + t0) / k;
    *v = (s * x + y + t1) / k;
  };
  Pairs p = Make(map, 120, 0.2, 0.3, 9);
  std::vector<uint8_t> work(20 * p.n());
  double A[4], t[2], P[2];
  ASSERT_EQ(NLS_RansacSimilarPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                         p.n(), A, t, P),
            0);
  EXPECT_NEAR(A[2], k, 0.01);
  EXPECT_NEAR(A[3], s, 0.005);
  EXPECT_NEAR(t[0], t0, 1.0);
  EXPECT_NEAR(t[1], t1, 1.0);
  // The tilt terms are reported twice, in P and in the first two entries of A, and must agree
  // exactly.
  EXPECT_EQ(P[0], A[0]);
  EXPECT_EQ(P[1], A[1]);
}

// Points seen by three affine cameras.
struct ThreeViews {
  // Six coordinate arrays, two per view: v[2 * f] holds x and v[2 * f + 1] holds y of view f. The
  // same index means the same point in each.
  std::vector<float> v[6];
  int n() const { return static_cast<int>(v[0].size()); }
};

// Projects random 3D points through three fixed affine cameras. The six image coordinates of a
// point depend linearly on just three numbers plus a constant, and that is the relation which
// exact data satisfies and a moved point breaks.
ThreeViews MakeThreeViews(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-100, 100);
  const double M[3][2][3] = {{{1, 0, 0.2}, {0, 1, -0.1}},
                             {{0.95, 0.1, 0.3}, {-0.05, 1.02, 0.1}},
                             {{1.1, -0.05, 0.0}, {0.08, 0.9, 0.25}}};
  const double T[3][2] = {{320, 240}, {300, 250}, {340, 230}};
  ThreeViews tv;
  for (int i = 0; i < n; ++i) {
    double X[3] = {u(rng), u(rng), u(rng)};
    for (int f = 0; f < 3; ++f)
      for (int r = 0; r < 2; ++r)
        tv.v[2 * f + r].push_back(
            static_cast<float>(M[f][r][0] * X[0] + M[f][r][1] * X[1] + M[f][r][2] * X[2] + T[f][r]));
  }
  return tv;
}

TEST(RansacAffine3D, ExactDataAllInliersAndCorruptedPointsFlagged) {
  ThreeViews tv = MakeThreeViews(40, 21);
  // Filling with 9 shows that each flag is really written, since the valid values are 0 and 1.
  std::vector<uint8_t> flags(40, 9);
  ASSERT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                               tv.v[5].data(), 40, flags.data()),
            0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(flags[i], 1) << i;
  // v[3] is the y coordinate in the second view. Points 0, 5, 10 up to 35 move by 12 pixels, which
  // leaves 32 of the 40 consistent.
  for (int i = 0; i < 8; ++i) tv.v[3][i * 5] += 12.0f;  // move some points in the second frame
  ASSERT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                               tv.v[5].data(), 40, flags.data()),
            0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(flags[i], i % 5 == 0 && i < 40 ? 0 : 1) << i;
}

TEST(RansacAffine3D, CountsAndDegenerateSamples) {
  ThreeViews tv = MakeThreeViews(513, 4);
  std::vector<uint8_t> flags(513, 9);
  // One below and one above the accepted range of 4 to 512 points. The refusal still clears the
  // first n flags, so a caller that ignores the code sees no inliers.
  for (int n : {3, 513}) {
    EXPECT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                                 tv.v[5].data(), n, flags.data()),
              2)
        << n;
    for (int i = 0; i < n; ++i) ASSERT_EQ(flags[i], 0);
  }
  EXPECT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                               tv.v[5].data(), 512, flags.data()),
            0);
  EXPECT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                               tv.v[5].data(), 7, flags.data()),
            3)
      << "fewer than eight points cannot reach the support";
  // Four coincident points give a sample of rank 0.
  const float same[4] = {5, 5, 5, 5};
  uint8_t f4[4];
  // The count of four is within range, so the code 2 comes from the points themselves: with no
  // spread between them there is nothing to fit a model to.
  EXPECT_EQ(NLS_RansacAffine3D(same, same, same, same, same, same, 4, f4), 2);
}

// Null outputs, pair arrays or work memory are refused with each estimator's error code and an
// identity model, never dereferenced.
TEST(RansacEstimators, NullArgumentsAreRefused) {
  Pairs p = Make([](double x, double y, double* u, double* v) { *u = x + 4, *v = y - 2; }, 40, 0, 0, 11);
  std::vector<uint8_t> work(20 * 40);
  // Order of the arrays: x1, y1, x2, y2. The loop copies this table afresh on each pass so that
  // just one argument is missing at a time.
  const float* xs[4] = {p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data()};
  for (int missing = 0; missing < 5; ++missing) {  // each pair array in turn, then the work memory
    const float* a[4] = {xs[0], xs[1], xs[2], xs[3]};
    if (missing < 4) a[missing] = nullptr;
    void* w = missing == 4 ? nullptr : work.data();
    double A[4] = {7, 7, 7, 7}, t[2] = {7, 7}, P[2] = {7, 7};
    EXPECT_EQ(NLS_RansacAffine(w, 640, 480, a[0], a[1], a[2], a[3], p.n(), A, t), 2) << missing;
    EXPECT_EQ(A[0], 1.0);
    EXPECT_EQ(A[1], 0.0);
    EXPECT_EQ(t[0], 0.0);
    // The outputs are spoiled again before each estimator; otherwise the identity left by the
    // previous one would satisfy the checks.
    A[0] = t[0] = P[0] = 7;
    EXPECT_EQ(NLS_RansacPerspective(w, 640, 480, a[0], a[1], a[2], a[3], p.n(), A, t, P), -2) << missing;
    EXPECT_EQ(A[0], 1.0);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(P[0], 0.0);
    A[0] = t[0] = P[0] = 7;
    EXPECT_EQ(NLS_RansacSimilarPerspective(w, 640, 480, a[0], a[1], a[2], a[3], p.n(), A, t, P), -2) << missing;
    EXPECT_EQ(A[0], 1.0);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(P[0], 0.0);
  }
  // A missing model output.
  double A[4], t[2], P[2];
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, xs[0], xs[1], xs[2], xs[3], p.n(), nullptr, t), 2);
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, xs[0], xs[1], xs[2], xs[3], p.n(), A, nullptr), 2);
  EXPECT_EQ(NLS_RansacPerspective(work.data(), 640, 480, xs[0], xs[1], xs[2], xs[3], p.n(), A, t, nullptr), -2);
  EXPECT_EQ(NLS_RansacSimilarPerspective(work.data(), 640, 480, xs[0], xs[1], xs[2], xs[3], p.n(), nullptr, t, P),
            -2);
  // A null memory handle is allowed for this variant, so the code 2 here comes from the missing
  // pair array.
  EXPECT_EQ(NLS_RansacAffineH(nullptr, 640, 480, nullptr, xs[1], xs[2], xs[3], p.n(), A, t), 2);
  // The same arrays still give the model afterwards.
  EXPECT_EQ(NLS_RansacAffine(work.data(), 640, 480, xs[0], xs[1], xs[2], xs[3], p.n(), A, t), 0);
  // The pairs were built with a shift of (4, -2), so a correct fit gives t[0] = 4.
  EXPECT_NEAR(t[0], 4.0, 1e-4);
  // Three views: every array in turn missing, and no flags.
  ThreeViews tv = MakeThreeViews(40, 21);
  std::vector<uint8_t> flags(40, 9);
  for (int missing = 0; missing < 6; ++missing) {
    const float* v[6];
    for (int i = 0; i < 6; ++i) v[i] = i == missing ? nullptr : tv.v[i].data();
    // The flags are cleared even when a coordinate array is missing, just as for a count outside
    // the range.
    EXPECT_EQ(NLS_RansacAffine3D(v[0], v[1], v[2], v[3], v[4], v[5], 40, flags.data()), 2) << missing;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(flags[i], 0);
  }
  EXPECT_EQ(NLS_RansacAffine3D(tv.v[0].data(), tv.v[1].data(), tv.v[2].data(), tv.v[3].data(), tv.v[4].data(),
                               tv.v[5].data(), 40, nullptr),
            2);
}

}  // namespace
