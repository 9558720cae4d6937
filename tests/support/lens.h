// Lens geometry for tests that check projections against a formula of their own.
// Header-only, like value_noise.h.
#ifndef LUMI_TESTS_SUPPORT_LENS_H
#define LUMI_TESTS_SUPPORT_LENS_H

#include <cmath>

namespace lumitest {

constexpr double kPi = 3.141592653589793;

// Focal length in pixels of a lens whose field of view of `fov` degrees spans `half` pixels
// on each side of the centre.
inline double Focal(int half, double fov) { return half / std::tan(fov / 2.0 / 180.0 * kPi); }

}  // namespace lumitest

#endif
