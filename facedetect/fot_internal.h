// Private helpers of the face outline tracker.
#ifndef LUMI_FOT_INTERNAL_H
#define LUMI_FOT_INTERNAL_H

#include <stdint.h>

#include "lumi_face_outline.h"

// Float to integer conversions that stay defined for every input: out-of-range values
// saturate, NaN becomes 0; values in range convert as a plain cast (toward zero).
inline int32_t fot_to_i32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

inline int64_t fot_to_i64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Floor to i32 with the same saturation.
inline int32_t fot_floor_i32(double v) {
  if (!(v == v)) return 0;
  const int32_t t = fot_to_i32(v);
  return (static_cast<double>(t) > v && t != INT32_MIN) ? t - 1 : t;
}

// Bytes per pixel of plane 0 for the formats the tracker reads; 0 for any other format.
inline int32_t fot_bytes_per_pixel(uint32_t format) {
  switch (format) {
    case 0x201: return 3;
    case 0x501: return 2;
    case 0x601: case 0x605: case 0x701: case 0x801: case 0x802: return 1;
    default: return 0;
  }
}

// The model new contexts and the yaw estimate use (the built-in one unless a test swapped it).
const FaceOutlineModel* fot_active_model();

#endif
