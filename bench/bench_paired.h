// Two calls timed one after the other in alternating order inside one benchmark, each call
// on its own: on a shared machine a change of load falls on both alike, where two separate
// benchmarks see different moments of it.
#ifndef LUMI_BENCH_PAIRED_H
#define LUMI_BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace lumibench {

inline double MedianOf(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs first and second once each per iteration; *medianFirst and *medianSecond get the
// median call of each in microseconds.
template <class First, class Second>
void Alternate(benchmark::State& state, First first, Second second, double* medianFirst, double* medianSecond) {
  std::vector<double> a, b;
  bool secondFirst = false;
  const auto timed = [](auto& call, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    benchmark::ClobberMemory();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (secondFirst) {
      timed(second, b);
      timed(first, a);
    } else {
      timed(first, a);
      timed(second, b);
    }
    secondFirst = !secondFirst;
  }
  *medianFirst = MedianOf(a);
  *medianSecond = MedianOf(b);
}

}  // namespace lumibench

#endif
