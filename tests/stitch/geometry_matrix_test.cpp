// The 3x3 rotation tools against independent long-double references and the properties a
// rotation must keep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "geometry_test_util.h"
#include "lumi_stitch_geometry.h"

namespace {

using namespace geomtest;

using M = double[9];

// The angle stays within 3 radians either way, and the small shift of the third component makes an
// all-zero axis unlikely. The four draws are function arguments, whose evaluation order C++ leaves
// open, so one seed may give different rotations under different compilers.
void RandomRotation(std::mt19937& rng, double* r) {
  std::uniform_real_distribution<double> u(-1, 1);
  Rodrigues(u(rng), u(rng), u(rng) + 1e-3, 3.0 * u(rng), r);
}

// Expands along the first row. The entries are widened before any multiplication, so the products
// and differences are formed in long double as well.
long double RefDet(const double* m) {
  const long double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Returns the largest entry of |RᵀR - I|, taken over dot products of columns. A column scaled by
// 1.01 shows up as 1.0201 - 1 = 0.0201. A reflection scores zero too, so callers that need a
// proper rotation must also check the determinant.
double MaxOrthoError(const double* r) {
  double worst = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      long double s = 0;
      for (int k = 0; k < 3; ++k) s += static_cast<long double>(r[3 * k + i]) * r[3 * k + j];
      worst = std::fmax(worst, std::fabs(static_cast<double>(s) - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

TEST(GeometryMatrix, ProductsMatchLongDoubleReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int trial = 0; trial < 200; ++trial) {
    M a, b, out, lin, sum;
    double v[3], mv[3];
    for (int k = 0; k < 9; ++k) a[k] = u(rng), b[k] = u(rng);
    for (double& x : v) x = u(rng);
    const double wa = u(rng), wb = u(rng);
    RSE_MTMMatrixMultiple(out, a, b);
    RSE_MTMMatrixMultipleVector(mv, a, v);
    RSE_MTMMatrixLinear(lin, a, wa, b, wb);
    RSE_MTMMatrixAdd(sum, a, b);
    for (int r = 0; r < 3; ++r) {
      long double rv = 0;
      for (int c = 0; c < 3; ++c) {
        long double s = 0;
        for (int k = 0; k < 3; ++k) s += static_cast<long double>(a[3 * r + k]) * b[3 * k + c];
        // With entries up to 10 a sum can reach 300, where neighbouring doubles lie about 5.7e-14
        // apart, so this tolerance allows a few roundings and no more.
        EXPECT_NEAR(out[3 * r + c], static_cast<double>(s), 1e-12);
        rv += static_cast<long double>(a[3 * r + c]) * v[c];
        EXPECT_NEAR(lin[3 * r + c], wa * a[3 * r + c] + wb * b[3 * r + c], 1e-12);
        // One addition is rounded once, so equality can be exact here. The weighted sum above has
        // two products as well, and its rounding depends on how they are combined.
        EXPECT_EQ(sum[3 * r + c], a[3 * r + c] + b[3 * r + c]);
      }
      EXPECT_NEAR(mv[r], static_cast<double>(rv), 1e-12);
    }
    // The product may be written over either operand.
    M alias;
    // The product below overwrites its left operand, so it works on a copy of a. Storing an entry
    // before its whole row had been read would make the result differ from out.
    RSE_MTMMatrixToArray(alias, a);
    RSE_MTMMatrixMultiple(alias, alias, b);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(alias[k], out[k]);
  }
}

TEST(GeometryMatrix, InverseRoundTripsAndRefusesSingular) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int trial = 0; trial < 200; ++trial) {
    M m, inv, p;
    for (double& x : m) x = u(rng);
    // Rounding errors grow as the determinant shrinks, so nearly singular draws are skipped to
    // keep the 1e-9 round trip attainable.
    if (std::fabs(static_cast<double>(RefDet(m))) < 1e-3) continue;
    ASSERT_EQ(RSE_MTMMatrixInverte3x3(inv, m), 0);
    RSE_MTMMatrixMultiple(p, m, inv);
    // Indices 0, 4 and 8 are the diagonal of a row-major 3x3 matrix.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(p[k], k % 4 == 0 ? 1.0 : 0.0, 1e-9);
    // In place gives the same.
    M inplace;
    RSE_MTMMatrixToArray(inplace, m);
    ASSERT_EQ(RSE_MTMMatrixInverte3x3(inplace, inplace), 0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(inplace[k], inv[k]);
  }
  M id, out;
  RSE_MTMMatrixIdentity(id);
  ASSERT_EQ(RSE_MTMMatrixInverte3x3(out, id), 0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero cofactor does not matter.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], id[k]);

  // Determinants inside the refusal band leave the output alone; just outside it they invert.
  struct Case {
    double det;
    // The cases bracket the cutoff on both sides of zero: it must lie between 1e-301 and 1e-299 in
    // magnitude.
    int32_t result;
  } cases[] = {{1e-301, -1}, {-1e-301, -1}, {0.0, -1}, {1e-299, 0}, {-1e-299, 0}};
  for (const Case& c : cases) {
    // With ones in the other two diagonal places the determinant is c.det itself, with no
    // rounding.
    M diag = {c.det, 0, 0, 0, 1, 0, 0, 0, 1};
    M o;
    // The fill value shows whether a refused call wrote anything.
    for (double& x : o) x = 42.0;
    EXPECT_EQ(RSE_MTMMatrixInverte3x3(o, diag), c.result) << c.det;
    if (c.result == -1) {
      for (double x : o) EXPECT_EQ(x, 42.0);
    } else {
      EXPECT_NEAR(o[0] * c.det, 1.0, 1e-12);
    }
  }
}

TEST(GeometryMatrix, TransposesAndElementTools) {
  const M m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const M t = {1, 4, 7, 2, 5, 8, 3, 6, 9};
  M a, b;
  RSE_MTMMatrixToArray(a, m);
  RSE_MTMMatrixTranspose(a, a);  // in place
  RSE_MTMMatrixEvaluateAndTranspose(b, m);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(a[k], t[k]);
    EXPECT_EQ(b[k], t[k]);
  }

  M inv = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // This call transposes and negates the off-diagonal entries; it does not solve for a matrix
  // inverse. Entry 1 becomes -4, the negated entry 3, while the diagonal 1, 5, 9 is kept.
  RSE_MTMMatrixInverse(inv);
  const M expectInv = {1, -4, -7, -2, 5, -8, -3, -6, 9};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(inv[k], expectInv[k]);

  M v = {1.0000001, -3, 0.5, -1, 1, 2, -0.25, 0, -1.5};
  // Entries are clamped to [-1, 1] one by one, with no rescaling of rows: 1.0000001 becomes 1 and
  // 0.5 stays.
  RSE_MTMMatrixVerify(v);
  const M clamped = {1, -1, 0.5, -1, 1, 1, -0.25, 0, -1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(v[k], clamped[k]);

  M z;
  for (double& x : z) x = 5;
  RSE_MTMMatrixInitial(z);
  for (double x : z) EXPECT_EQ(x, 0.0);

  const double c0[3] = {1, 2, 3}, c1[3] = {4, 5, 6}, c2[3] = {7, 8, 9};
  M cols;
  // Each vector fills a column, so c0 lands at indices 0, 3 and 6 and the result equals t.
  RSE_MTMVectorToArray(cols, c0, c1, c2);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(cols[k], t[k]);

  double n[3] = {1, -2, 0};
  RSE_MTMVectorInverse(n);
  EXPECT_EQ(n[0], -1.0);
  EXPECT_EQ(n[1], 2.0);
  EXPECT_EQ(n[2], 0.0);
}

TEST(GeometryMatrix, CrossProductAndNormalize) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-5, 5);
  for (int trial = 0; trial < 100; ++trial) {
    double a[3] = {u(rng), u(rng), u(rng)}, b[3] = {u(rng), u(rng), u(rng)}, c[3];
    RSE_MTMCrossProduct(c, a, b);
    // Perpendicularity alone would also accept a zero, wrongly scaled or flipped vector. The
    // length identity below settles the scale, and the unit-axis case after the loop settles the
    // sign.
    EXPECT_NEAR(c[0] * a[0] + c[1] * a[1] + c[2] * a[2], 0.0, 1e-10);
    EXPECT_NEAR(c[0] * b[0] + c[1] * b[1] + c[2] * b[2], 0.0, 1e-10);
    // |a x b|^2 = |a|^2 |b|^2 - (a.b)^2
    const double aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2], bb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // The tolerance scales with aa * bb because the subtraction cancels heavily when a and b are
    // nearly parallel.
    EXPECT_NEAR(c[0] * c[0] + c[1] * c[1] + c[2] * c[2], aa * bb - ab * ab, 1e-8 * aa * bb);
  }
  const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0};
  double ez[3];
  RSE_MTMCrossProduct(ez, ex, ey);
  EXPECT_EQ(ez[0], 0.0);
  EXPECT_EQ(ez[1], 0.0);
  EXPECT_EQ(ez[2], 1.0);

  struct Case {
    double in[3], out[3];
  } cases[] = {{{3, 0, 4}, {0.6, 0, 0.8}}, {{0, 0, 5e-9}, {0, 0, 5e-9}}, {{0, 0, 0}, {0, 0, 0}}, {{0, -2, 0}, {0, -1, 0}}};
  for (const Case& c : cases) {
    double v[3] = {c.in[0], c.in[1], c.in[2]};
    RSE_MTMArrayNormalize(v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], c.out[k], 1e-15);
  }
}

TEST(GeometryMatrix, NormalizeKeepsRotationsAndRepairsScaledOnes) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 0.01);
  for (int trial = 0; trial < 100; ++trial) {
    M r, m;
    RandomRotation(rng, r);
    RSE_MTMMatrixToArray(m, r);
    RSE_MTMMatrixNormalize(m);
    // A matrix that is already a rotation must be a fixed point up to rounding.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], r[k], 1e-12);

    // Columns scaled by 1.01 and a little noise: back to a proper rotation close to r.
    for (int k = 0; k < 9; ++k) m[k] = r[k] * 1.01 + noise(rng);
    RSE_MTMMatrixNormalize(m);
    // Twenty damped rounds leave a trace of the noise; the last two cross products are not
    // normalised again.
    EXPECT_LT(MaxOrthoError(m), 1e-9);
    // Orthonormal columns still allow a determinant of -1, so this rules out a reflection.
    EXPECT_NEAR(static_cast<double>(RefDet(m)), 1.0, 1e-9);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], r[k], 0.05);
  }
}

// Differs from std::round below zero: -2.7 gives -2 here and -3 there.
double Round(double v) { return std::trunc(v + 0.5); }

TEST(GeometryMatrix, RotatePointMatchesProjectionFormula) {
  M id;
  RSE_MTMMatrixIdentity(id);
  int32_t out[2];
  // The first centre is added to the output and the second is subtracted from the input. Here x
  // gives 37 - 320 = -283, the quotient -283 / -500 times -500 is -283 again, and adding 320
  // returns 37.
  RSE_MTMRotatePoint(out, id, 500.0, 37, 12, 320, 240, 320, 240);
  EXPECT_EQ(out[0], 37);
  EXPECT_EQ(out[1], 12);
  // The half is added before truncation toward zero, so negative results move up by one.
  RSE_MTMRotatePoint(out, id, 500.0, -12, 0, 320, 240, 320, 240);
  EXPECT_EQ(out[0], -11);
  // -2.7 before rounding: + 0.5 gives -2.2, truncated toward zero to -2.
  RSE_MTMRotatePoint(out, id, 500.0, 0, 0, 0.3, 0.3, 3.0, 3.0);
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[1], -2);

  // A yaw about y: the pixel's ray turns; the reference projects it with long doubles.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> px(0, 639), py(0, 479);
  const double f = 554.26;
  for (int trial = 0; trial < 200; ++trial) {
    M r;
    // The angle steps through -0.3, -0.15, 0, 0.15 and 0.3. A corner ray is about 36 degrees off
    // the axis, so even the largest turn keeps each pixel in front of the camera.
    Rodrigues(0.05, 1, 0.02, 0.3 * (trial % 5 - 2) / 2.0, r);
    const int x = px(rng), y = py(rng);
    RSE_MTMRotatePoint(out, r, f, x, y, 330, 250, 319.5, 239.5);
    const long double p[3] = {x - 319.5L, y - 239.5L, -static_cast<long double>(f)};
    long double q[3];
    for (int i = 0; i < 3; ++i) q[i] = r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2];
    // The image plane lies at z = -f, so the quotient is multiplied by -f to restore the sign of
    // the offset.
    const double ex = 330 + static_cast<double>(q[0] / q[2]) * -f, ey = 250 + static_cast<double>(q[1] / q[2]) * -f;
    // Far from a rounding boundary the two must agree exactly.
    if (std::fabs(ex + 0.5 - std::round(ex + 0.5)) > 1e-6 && std::fabs(ey + 0.5 - std::round(ey + 0.5)) > 1e-6) {
      EXPECT_EQ(out[0], static_cast<int32_t>(Round(ex))) << ex;
      EXPECT_EQ(out[1], static_cast<int32_t>(Round(ey))) << ey;
    }
  }
}

TEST(GeometryMatrix, RotatePointSaturatesWhereThereIsNoImage) {
  // A quarter turn about y puts the centre pixel's ray at right angles to the axis: q2 = 0.
  M r;
  Rodrigues(0, 1, 0, std::acos(-1.0) / 2, r);
  // The cosine of the rounded pi / 2 is tiny but not zero, so the entry that multiplies -f is
  // cleared by hand. The sign of the resulting zero is open, which is why either limit is accepted
  // below.
  r[6] = 0.0, r[8] = 0.0;  // exactly 90 degrees
  int32_t out[2] = {7, 7};
  RSE_MTMRotatePoint(out, r, 500.0, 100, 100, 100, 100, 100, 100);
  EXPECT_TRUE(out[0] == INT32_MIN || out[0] == INT32_MAX) << out[0];
  // Nearly there: the quotient is far beyond the i32 range and saturates by sign.
  M s;
  Rodrigues(0, 1, 0, std::acos(-1.0) / 2 - 1e-12, s);
  // The depth is about -500 * 1e-12 = -5e-10 against a sideways part of 500, so x comes to about
  // 5e14, far above the i32 limit of about 2.1e9. The y numerator is zero, so y stays at its
  // centre.
  RSE_MTMRotatePoint(out, s, 500.0, 100, 100, 0, 0, 100, 100);
  EXPECT_TRUE(out[0] == INT32_MIN || out[0] == INT32_MAX) << out[0];
  EXPECT_GE(out[1], -1);
  EXPECT_LE(out[1], 1);
}

}  // namespace
