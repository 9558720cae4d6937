// Value noise: smoothly interpolated random lattice values in [-1, 1], defined at any real
// position, so that a frame shifted by any amount (sub-pixel included) is sampled exactly.
// Header-only, so benchmarks can build the same textures as the tests.
#ifndef LUMI_TESTS_SUPPORT_VALUE_NOISE_H
#define LUMI_TESTS_SUPPORT_VALUE_NOISE_H

#include <cmath>

namespace lumitest {

inline double Lattice(long i, long j, unsigned seed) {
  unsigned h = static_cast<unsigned>(i) * 73856093u ^ static_cast<unsigned>(j) * 19349663u ^ seed * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h & 0xFFFF) / 32767.5 - 1.0;
}

// Noise of blobs about `cell` pixels wide.
inline double Noise(double x, double y, double cell, unsigned seed) {
  const double u = x / cell, v = y / cell;
  const double fi = std::floor(u), fj = std::floor(v);
  double a = u - fi, b = v - fj;
  a = a * a * (3 - 2 * a);
  b = b * b * (3 - 2 * b);
  const long i = static_cast<long>(fi), j = static_cast<long>(fj);
  const double p = Lattice(i, j, seed) * (1 - a) + Lattice(i + 1, j, seed) * a;
  const double q = Lattice(i, j + 1, seed) * (1 - a) + Lattice(i + 1, j + 1, seed) * a;
  return p * (1 - b) + q * b;
}

}  // namespace lumitest

#endif
