// Reference weights of the linear cross-fade, written from the fixed-point definition:
// Q23 ramps along columns, Q22 along rows; a one-sample overlap is the plain mean.
#pragma once

#include <cstdint>

namespace blendref {

inline uint8_t RampH(uint32_t a, uint32_t b, int x, int n) {
  if (n == 1) return static_cast<uint8_t>((a + b) >> 1);
  const uint32_t s = (1u << 23) / static_cast<uint32_t>(n - 1);
  return static_cast<uint8_t>((a * (s * (n - 1 - x)) + b * (s * x) + (1u << 22)) >> 23);
}

inline uint8_t RampV(uint32_t a, uint32_t b, int y, int m) {
  if (m == 1) return static_cast<uint8_t>((a + b) >> 1);
  const uint32_t s = (1u << 22) / static_cast<uint32_t>(m - 1);
  return static_cast<uint8_t>((a * ((1u << 22) - s * y) + b * (s * y) + (1u << 21)) >> 22);
}

}  // namespace blendref
