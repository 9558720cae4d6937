// Synthetic pulse traces as the sensor's channel sum sees a finger: a fundamental at the
// heart rate, its second harmonic and noise, at 85.54 samples per second.
#ifndef LUMI_TESTS_PRXMOND_PULSE_TRACES_H
#define LUMI_TESTS_PRXMOND_PULSE_TRACES_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace prxtest {

constexpr double kPulseRate = 85.54;  // samples per second

inline std::vector<int32_t> PulseTrace(double bpm, int n, double amplitude = 60.0, double sigma = 10.0,
                                       uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  const double f = bpm / 60.0;
  std::vector<int32_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / kPulseRate;
    const double v = 20000.0 + amplitude * std::sin(2 * M_PI * f * t) +
                     0.3 * amplitude * std::sin(4 * M_PI * f * t + 0.5) + noise(rng);
    x[static_cast<size_t>(i)] = static_cast<int32_t>(std::lround(v));
  }
  return x;
}

}  // namespace prxtest

#endif
