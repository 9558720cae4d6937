// The 3x3 rotation tools of the engine: written out per element, no loops over a general size,
// no allocation; they run inside rotation estimation and projection set-up.
#include <cmath>
#include <cstdint>

#include "lumi_stitch_geometry.h"

namespace {

inline double Length3(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Saturating conversion toward zero; a NaN (no image of the point) goes to the low end.
inline int32_t SaturateToI32(double v) {
  // The test is negated because a comparison with a NaN is false: written as v <= limit it would
  // let a NaN reach the cast below, whose result is undefined for it.
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Matrices are stored row by row, so column c (0..2) is found at c, 3 + c and 6 + c.
inline void Column(const double m[9], int c, double out[3]) {
  out[0] = m[c];
  out[1] = m[3 + c];
  out[2] = m[6 + c];
}

inline void SetColumn(double m[9], int c, const double v[3]) {
  m[c] = v[0];
  m[3 + c] = v[1];
  m[6 + c] = v[2];
}

}  // namespace

extern "C" {

LUMI_API void RSE_MTMMatrixInitial(double m[9]) {
  for (int k = 0; k < 9; ++k) m[k] = 0.0;
}

LUMI_API void RSE_MTMMatrixIdentity(double m[9]) {
  m[0] = 1.0, m[1] = 0.0, m[2] = 0.0;
  m[3] = 0.0, m[4] = 1.0, m[5] = 0.0;
  m[6] = 0.0, m[7] = 0.0, m[8] = 1.0;
}

// All nine elements are read before the first write, so out may be m.
LUMI_API void RSE_MTMMatrixTranspose(double out[9], const double m[9]) {
  const double t0 = m[0], t1 = m[3], t2 = m[6], t3 = m[1], t4 = m[4], t5 = m[7], t6 = m[2], t7 = m[5], t8 = m[8];
  out[0] = t0, out[1] = t1, out[2] = t2;
  out[3] = t3, out[4] = t4, out[5] = t5;
  out[6] = t6, out[7] = t7, out[8] = t8;
}

// Writes while it still reads, so out must not be m: out[1] = m[3] would replace m[1] before it is
// needed for out[3]. Use RSE_MTMMatrixTranspose for a transpose in place.
LUMI_API void RSE_MTMMatrixEvaluateAndTranspose(double out[9], const double m[9]) {
  out[0] = m[0], out[1] = m[3], out[2] = m[6];
  out[3] = m[1], out[4] = m[4], out[5] = m[7];
  out[6] = m[2], out[7] = m[5], out[8] = m[8];
}

LUMI_API void RSE_MTMMatrixToArray(double out[9], const double m[9]) {
  for (int k = 0; k < 9; ++k) out[k] = m[k];
}

// Adjugate divided by the determinant. The cofactors of the first row serve both the determinant
// and the first column of the result. For a diagonal of 2, 4, 5: c00 = 20, det = 40, so out[0] =
// 0.5.
LUMI_API int32_t RSE_MTMMatrixInverte3x3(double out[9], const double m[9]) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  // A determinant this close to zero returns -1 before anything is written, so out keeps its old
  // content and the caller has to check the result.
  if (det > -4.94065645841247e-300 && det < 4.94065645841247e-300) return -1;
  const double r[9] = {c00 / det,
                       (m[2] * m[7] - m[1] * m[8]) / det,
                       (m[1] * m[5] - m[2] * m[4]) / det,
                       c01 / det,
                       (m[0] * m[8] - m[2] * m[6]) / det,
                       (m[2] * m[3] - m[0] * m[5]) / det,
                       c02 / det,
                       (m[1] * m[6] - m[0] * m[7]) / det,
                       (m[0] * m[4] - m[1] * m[3]) / det};
  // The copy comes after the last read of m, so out may be m.
  for (int k = 0; k < 9; ++k) out[k] = r[k];
  return 0;
}

LUMI_API void RSE_MTMMatrixMultiple(double out[9], const double a[9], const double b[9]) {
  // Through a temporary, so out may be a or b.
  const double r[9] = {a[0] * b[0] + a[1] * b[3] + a[2] * b[6], a[0] * b[1] + a[1] * b[4] + a[2] * b[7],
                       a[0] * b[2] + a[1] * b[5] + a[2] * b[8], a[3] * b[0] + a[4] * b[3] + a[5] * b[6],
                       a[3] * b[1] + a[4] * b[4] + a[5] * b[7], a[3] * b[2] + a[4] * b[5] + a[5] * b[8],
                       a[6] * b[0] + a[7] * b[3] + a[8] * b[6], a[6] * b[1] + a[7] * b[4] + a[8] * b[7],
                       a[6] * b[2] + a[7] * b[5] + a[8] * b[8]};
  for (int k = 0; k < 9; ++k) out[k] = r[k];
}

// v is a column vector, so a product from RSE_MTMMatrixMultiple(out, a, b) applies b first and
// then a. The temporaries let out be v.
LUMI_API void RSE_MTMMatrixMultipleVector(double out[3], const double m[9], const double v[3]) {
  const double r0 = (m[1] * v[1] + m[0] * v[0]) + m[2] * v[2];
  const double r1 = (m[4] * v[1] + m[3] * v[0]) + m[5] * v[2];
  const double r2 = (m[7] * v[1] + m[6] * v[0]) + m[8] * v[2];
  out[0] = r0, out[1] = r1, out[2] = r2;
}

LUMI_API void RSE_MTMMatrixAdd(double out[9], const double a[9], const double b[9]) {
  for (int k = 0; k < 9; ++k) out[k] = a[k] + b[k];
}

LUMI_API void RSE_MTMMatrixLinear(double out[9], const double a[9], double wa, const double b[9], double wb) {
  for (int k = 0; k < 9; ++k) out[k] = wb * b[k] + wa * a[k];
}

// Only cuts elements back into -1..1, for example before an arc cosine; it doesn't make the
// columns orthogonal again, which is the work of RSE_MTMMatrixNormalize.
LUMI_API void RSE_MTMMatrixVerify(double m[9]) {
  for (int k = 0; k < 9; ++k) {
    if (m[k] > 1.0) m[k] = 1.0;
    if (m[k] < -1.0) m[k] = -1.0;
  }
}

// A vector shorter than 1e-8 is left as it is instead of being divided by almost nothing, so the
// result isn't unit length in that case.
LUMI_API void RSE_MTMArrayNormalize(double v[3]) {
  const double len = Length3(v);
  if (len < 1e-8) return;
  v[0] /= len;
  v[1] /= len;
  v[2] /= len;
}

LUMI_API void RSE_MTMCrossProduct(double out[3], const double a[3], const double b[3]) {
  const double r0 = a[1] * b[2] - a[2] * b[1];
  const double r1 = a[2] * b[0] - a[0] * b[2];
  const double r2 = a[0] * b[1] - a[1] * b[0];
  out[0] = r0, out[1] = r1, out[2] = r2;
}

// Turns a nearly orthogonal matrix into a right-handed rotation, in place, by working on its three
// columns.
LUMI_API void RSE_MTMMatrixNormalize(double m[9]) {
  double c0[3], c1[3], c2[3];
  Column(m, 0, c0);
  Column(m, 1, c1);
  Column(m, 2, c2);
  RSE_MTMArrayNormalize(c0);
  RSE_MTMArrayNormalize(c1);
  RSE_MTMArrayNormalize(c2);
  // Damped rounds pull every column toward the cross product of the other two, so no column
  // is trusted more than the others.
  for (int round = 0; round < 20; ++round) {
    // All three products are taken from the columns of the previous round before any column
    // changes, and in cyclic order, so each one points along a right-handed axis.
    double a[3], b[3], c[3];
    RSE_MTMCrossProduct(a, c1, c2);
    RSE_MTMCrossProduct(b, c2, c0);
    RSE_MTMCrossProduct(c, c0, c1);
    RSE_MTMArrayNormalize(a);
    RSE_MTMArrayNormalize(b);
    RSE_MTMArrayNormalize(c);
    for (int k = 0; k < 3; ++k) {
      c0[k] = 0.2 * a[k] + 0.8 * c0[k];
      c1[k] = 0.2 * b[k] + 0.8 * c1[k];
      c2[k] = 0.2 * c[k] + 0.8 * c2[k];
    }
    // Blending shortens a column unless both directions agree: at a right angle the length would
    // be sqrt(0.04 + 0.64), about 0.82.
    RSE_MTMArrayNormalize(c0);
    RSE_MTMArrayNormalize(c1);
    RSE_MTMArrayNormalize(c2);
  }
  // The rounds only approach orthogonality; these two products enforce it up to rounding. Column 0
  // keeps its direction, and column 1 has to come second because it needs the new column 2.
  RSE_MTMCrossProduct(c2, c0, c1);
  RSE_MTMCrossProduct(c1, c2, c0);
  SetColumn(m, 0, c0);
  SetColumn(m, 1, c1);
  SetColumn(m, 2, c2);
}

// Swaps the off-diagonal elements across the diagonal and negates them, leaving the diagonal
// alone. This is a different operation from RSE_MTMMatrixInverte3x3. The six values are read first
// because each slot is also a source.
LUMI_API void RSE_MTMMatrixInverse(double m[9]) {
  const double m1 = m[1], m2 = m[2], m3 = m[3], m5 = m[5], m6 = m[6], m7 = m[7];
  m[1] = -m3, m[3] = -m1;
  m[2] = -m6, m[6] = -m2;
  m[5] = -m7, m[7] = -m5;
}

// The vectors become the columns of the row-ordered result.
LUMI_API void RSE_MTMVectorToArray(double out[9], const double a[3], const double b[3], const double c[3]) {
  const double r[9] = {a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]};
  for (int k = 0; k < 9; ++k) out[k] = r[k];
}

LUMI_API void RSE_MTMVectorInverse(double v[3]) {
  v[0] = -v[0];
  v[1] = -v[1];
  v[2] = -v[2];
}

// Maps a pixel through a rotation: it becomes a ray from the input centre, is rotated, and is
// projected back around the output centre. With the identity, focal 500, x = 100, cxIn = 50 and
// cxOut = 60, the ray is 50, the projection gives 50 again and out[0] is 110.
LUMI_API void RSE_MTMRotatePoint(int32_t out[2], const double rot[9], double focal, int32_t x, int32_t y, double cxOut,
                                 double cyOut, double cxIn, double cyIn) {
  // The image plane lies at -focal; the factor -focal in the projection below cancels that sign.
  const double p0 = x - cxIn, p1 = y - cyIn, p2 = -focal;
  const double q0 = (rot[1] * p1 + rot[0] * p0) + rot[2] * p2;
  const double q1 = (rot[4] * p1 + rot[3] * p0) + rot[5] * p2;
  const double q2 = (rot[7] * p1 + rot[6] * p0) + rot[8] * p2;
  // Adding 0.5 before truncation rounds non-negative positions to the nearest pixel. When q2 is
  // zero the quotient is infinite or NaN, and the saturating conversion still yields a defined
  // integer.
  out[0] = SaturateToI32(cxOut + (q0 / q2) * (-focal) + 0.5);
  out[1] = SaturateToI32(cyOut + (q1 / q2) * (-focal) + 0.5);
}

}  // extern "C"
