// Vector body of the scans' first stages: eight nearby windows at once with AVX2 where
// the processor has it (and AVX-512's word permute for the table lookup where it has that;
// chosen once at load), with NEON on ARM. The arithmetic is the
// runner's, so the results are the same.
#ifndef FD_SCAN_SIMD_H
#define FD_SCAN_SIMD_H

#include <stdint.h>

#include "lumi_face.h"

// What one cascade and rotation need for it, made once per scan.
struct FdScanPlan {
  int32_t rotation;
  int32_t stages;   // stages run in the lanes
  int32_t readEnd;  // the last granule byte offset of a window at offset 0, plus 16 bytes of load
  int32_t limit;    // the end of the bound level images, from the first one's data
};

// False when there is no vector body or the cascade is not bound for it. The lanes run
// `stages` stages at most (at most the cascade's count).
bool fd_PlanFirstStages(FdScanPlan* plan, const LUTSparseClassifierCascade* c, int32_t rotation, int32_t stages);
// For k < 8: res[k] = what fd_RunSparse(c, list + k, rotation, nullptr, 0) returns with the
// cascade cut to its first `first` stages; for a window that passes them, deep[k] = -j when
// it fails at stage j of the plan's stages (the result of the runner started at stage `first`
// on the whole cascade), and 1 when it passes them all (the runner must then tell). False
// (nothing written) when the eight windows do not lie within 32 bytes from the first on.
bool fd_FirstStages8(const FdScanPlan* plan, const LUTSparseClassifierCascade* c, const FDPosition* list,
                     int32_t first, int32_t* res, int32_t* deep);

#ifdef __cplusplus
extern "C" {
#endif
/* Test only: 0 makes the scans run the plain runner on every window, 1 (the default) lets the
   vector body run where the processor has it, 2 the same without its AVX-512 table lookup. */
LUMI_API void NFD_TestScanSimd(int32_t on);
/* Test only: the vector body on eight windows of a bound cascade, `first` stages and then
   up to `stages`; 1 when it ran (res and deep then hold the results), 0 when the plain runner
   is left to do them. */
LUMI_API int32_t NFD_TestFirstStages8(const LUTSparseClassifierCascade* c, const FDPosition* list, int32_t rotation,
                                      int32_t first, int32_t stages, int32_t* res, int32_t* deep);
#ifdef __cplusplus
}
#endif

#endif
