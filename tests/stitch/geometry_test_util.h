// Plain rotation helpers for the geometry tests, written independently of the engine's tools.
#ifndef LUMI_TESTS_STITCH_GEOMETRY_TEST_UTIL_H
#define LUMI_TESTS_STITCH_GEOMETRY_TEST_UTIL_H

#include <cmath>

namespace geomtest {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// Rotation by `angle` about the axis (ax, ay, az).
inline void Rodrigues(double ax, double ay, double az, double angle, double* r) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  ax /= n, ay /= n, az /= n;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double m[9] = {c + ax * ax * t,      ax * ay * t - az * s, ax * az * t + ay * s,
                       ay * ax * t + az * s, c + ay * ay * t,      ay * az * t - ax * s,
                       az * ax * t - ay * s, az * ay * t + ax * s, c + az * az * t};
  for (int k = 0; k < 9; ++k) r[k] = m[k];
}

inline void Mul(const double* a, const double* b, double* c) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

inline void Tr(const double* a, double* t) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[3 * i + j] = a[3 * j + i];
}

// Angle between two rotations: for rotations |A - B|_F = 2 sqrt(2) sin(angle / 2), accurate for
// tiny angles too.
inline double AngleBetween(const double* a, const double* b) {
  double ss = 0;
  for (int k = 0; k < 9; ++k) ss += (a[k] - b[k]) * (a[k] - b[k]);
  return 2 * std::asin(std::fmin(1.0, std::sqrt(ss) / (2 * std::sqrt(2.0))));
}

inline double Det(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace geomtest

#endif
