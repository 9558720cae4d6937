// Fixed-point helpers shared by the cylinder tables and the cylinder projection, so that
// both derive positions with the same bits.
#ifndef LUMI_IMAGEMATRIX_CYLINDER_MATH_H
#define LUMI_IMAGEMATRIX_CYLINDER_MATH_H

#include <cmath>
#include <cstdint>

namespace lumi {
namespace cyl {

constexpr double kPi = 3.141592653589793;

// Focal length in pixels of a half-extent seen under the field of view.
inline double focal_of(int32_t half, double fovDeg) { return half / std::tan((fovDeg / 2.0) / 180.0 * kPi); }

// Double to 64-bit by truncation; values beyond +-2^62 (a tangent near its pole) are held
// there rather than overflowing the conversion.
inline int64_t trunc64(double v) {
  const double lim = 4611686018427387904.0;
  if (!(v == v)) return 0;
  if (v > lim) return static_cast<int64_t>(lim);
  if (v < -lim) return -static_cast<int64_t>(lim);
  return static_cast<int64_t>(v);
}
inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// fq^2 + u^2 as a double: formed exactly in 64 bits while that cannot overflow.
inline double sum_sq(int64_t fq, int64_t u) {
  const int64_t lim = int64_t{1} << 31;
  if (fq < lim && fq > -lim && u < lim && u > -lim) return static_cast<double>(fq * fq + u * u);
  return static_cast<double>(fq) * static_cast<double>(fq) + static_cast<double>(u) * static_cast<double>(u);
}

// Q12 offset from the centre, fq * tan(x / fq), of column (or row) x on a cylinder of Q12
// focal fq; the angle is itself quantised to Q12 first.
inline int64_t tan_q12(int64_t fq, int64_t x) {
  const int64_t a = x * (int64_t{1} << 24) / fq;
  return trunc64(static_cast<double>(fq) * std::tan(a / 4096.0));
}

// Four 7-bit bilinear weights of the fractions fx, fy (0..127): bytes 3..0 weigh
// (c, r), (c, r + 1), (c + 1, r), (c + 1, r + 1).
inline uint32_t weight_word(int32_t fx, int32_t fy) {
  const int32_t w3 = ((128 - fx) * (128 - fy)) >> 7, w2 = ((128 - fx) * fy) >> 7, w1 = (fx * (128 - fy)) >> 7;
  const int32_t w0 = 128 - w3 - w2 - w1;
  return (static_cast<uint32_t>(w3) << 24) | (static_cast<uint32_t>(w2) << 16) | (static_cast<uint32_t>(w1) << 8) |
         static_cast<uint32_t>(w0);
}

}  // namespace cyl
}  // namespace lumi

#endif
