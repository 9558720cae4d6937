// Vector bodies of the input zoom's horizontal passes. Each does a leading part of a row and
// returns how many destination columns it did; the scalar pass does the rest, so the bytes
// are those of the scalar code.
#ifndef FD_ZOOM_SIMD_H
#define FD_ZOOM_SIMD_H

#include <stdint.h>

#include "lumi_types.h"

// Byte shuffles of the column taps, made once per block of destination columns: group g
// reads 16 bytes from pos[g] and picks its taps from them. Groups stop at the first whose
// taps spread too far or whose 16 bytes would leave the row.
constexpr int32_t kFdPlanGroups = 128;
struct FdZoomPlan {
  int32_t groups;
  int32_t width;  // destination columns per group: 8 for a plane, 4 for a pair row
  int32_t pos[kFdPlanGroups];
  uint8_t mask[kFdPlanGroups][16];
};
void fd_PlanRow(FdZoomPlan* plan, const int32_t* c0, int32_t n, int32_t srcBytes);
void fd_PlanPair(FdZoomPlan* plan, const int32_t* c0, int32_t n, int32_t srcBytes);

// One plane row: out[k] = a + (fx[k] (b - a)) >> 16 with a, b the bytes at r[c0[k]] and the
// next. Only columns whose four bytes from r + c0[k] lie inside the srcBytes of the row are done.
int32_t fd_RowPassFast(int32_t* out, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n,
                       int32_t srcBytes, const FdZoomPlan* plan);
// Interleaved pair row: the same for bytes q[0], q[2] into out0 and q[1], q[3] into out1.
int32_t fd_PairPassFast(int32_t* out0, int32_t* out1, const uint8_t* r, const int32_t* c0, const int32_t* fx,
                        int32_t n, int32_t srcBytes, const FdZoomPlan* plan);

#ifdef __cplusplus
extern "C" {
#endif
/* Test only: 0 makes the zoom run its scalar passes alone, 1 (the default) lets the vector
   bodies run where the processor has them. */
LUMI_API void NFD_TestZoomSimd(int32_t on);
#ifdef __cplusplus
}
#endif

#endif
