// Deterministic pseudo-random bytes for benchmark frames.
#ifndef LUMI_BENCH_PATTERN_H
#define LUMI_BENCH_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumibench {

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed;
  for (auto& b : v) {
    // The state wraps modulo 2^32. The top byte is used because the low bits repeat soonest: bit 0
    // merely alternates.
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return v;
}

}  // namespace lumibench

#endif
