// Square about a face rectangle's centre.
#include <stdint.h>

#include "lumi_face.h"

namespace {

// Casting a double outside the int32_t range is undefined, so the value saturates first; NaN,
// which fails v == v, becomes 0.
int32_t clamp_i32(double v) {
  if (!(v == v)) return 0;
  if (v > 2147483647.0) return INT32_MAX;
  if (v < -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" {

// Bounds are inclusive and only the width sets the size: columns 10..29 and rows 10..49 at factor
// 1 give half 10 about (20, 30), so 10..30 by 20..40.
LUMI_API FaceRect ResizeRectangle(FaceRect rect, float factor) {
  const int64_t w = (static_cast<int64_t>(rect.right) + 1 - rect.left) >> 1;
  const float scaled = static_cast<float>(w) * factor;
  const int64_t half = clamp_i32(static_cast<double>(scaled) + 0.5);
  const int64_t cx = (static_cast<int64_t>(rect.left) + rect.right + 1) >> 1;
  const int64_t cy = (static_cast<int64_t>(rect.top) + rect.bottom + 1) >> 1;
  FaceRect r;
  r.left = clamp_i32(static_cast<double>(cx - half));
  r.top = clamp_i32(static_cast<double>(cy - half));
  r.right = clamp_i32(static_cast<double>(cx + half));
  r.bottom = clamp_i32(static_cast<double>(cy + half));
  return r;
}

}  // extern "C"
