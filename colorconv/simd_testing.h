// Test controls of the dedicated SIMD and exact-step bodies. Exported for the test suites
// only; nothing in the libraries calls them.
#ifndef LUMI_COLORCONV_SIMD_TESTING_H
#define LUMI_COLORCONV_SIMD_TESTING_H

#include <stdint.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0: every kernel runs its table-driven or scalar row code; 1 (the default): the dedicated
   bodies run where they apply; 2: the same without the AVX-512 bodies, so that the AVX2
   ones are tested on a CPU that has both. Tests compare them. */
LUMI_API void mcvSimdTestEnable(int32_t on);

#ifdef __cplusplus
}
#endif

#endif
