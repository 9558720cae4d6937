// Rotations of the projection suites, as records of nine doubles in row-major order. A rotation carries a
// camera ray into the panorama; the camera looks along -z with x right and y down.
#ifndef LUMI_TESTS_STITCH_PROJECTION_ROTATIONS_H
#define LUMI_TESTS_STITCH_PROJECTION_ROTATIONS_H

#include <cmath>

#include "geometry_test_util.h"

namespace projtest {

struct Rot {
  double m[9];
};

inline Rot Identity() { return Rot{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
// Carries the forward ray (0, 0, -1) to azimuth phi around the vertical axis.
inline Rot Yaw(double phi) {
  return Rot{{std::cos(phi), 0, -std::sin(phi), 0, 1, 0, std::sin(phi), 0, std::cos(phi)}};
}
// Carries it to elevation phi around the horizontal axis.
inline Rot Pitch(double phi) {
  return Rot{{1, 0, 0, 0, std::cos(phi), -std::sin(phi), 0, std::sin(phi), std::cos(phi)}};
}
// Turns the frame about its optical axis.
inline Rot Roll(double phi) {
  return Rot{{std::cos(phi), -std::sin(phi), 0, std::sin(phi), std::cos(phi), 0, 0, 0, 1}};
}
inline Rot Mul(const Rot& a, const Rot& b) {
  Rot c{};
  geomtest::Mul(a.m, b.m, c.m);
  return c;
}

}  // namespace projtest

#endif
