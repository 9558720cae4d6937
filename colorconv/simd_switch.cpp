// The switch between the hand-written vector bodies and the scalar row code, for tests.
#include <atomic>

#include "simd_color.h"
#include "simd_testing.h"

namespace {
// One flag with three states drives both queries below: SimdBodiesOn accepts any nonzero value,
// Avx512On only 1, so 2 turns off just the AVX-512 bodies.
std::atomic<int> g_simd_on{1};
}

#ifdef LUMI_SIMD_AVX2
const bool lumi_color::kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool lumi_color::kHasAvx512Bw = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
}();
// Must stay below kHasAvx512Bw, which it reads: these constants are initialized in order of
// definition, and an earlier read would see false.
const bool lumi_color::kHasAvx512Vbmi = [] {
  __builtin_cpu_init();
  return lumi_color::kHasAvx512Bw && __builtin_cpu_supports("avx512vbmi") != 0;
}();
#endif

bool lumi_color::SimdBodiesOn() { return g_simd_on.load(std::memory_order_relaxed) != 0; }

#ifdef LUMI_SIMD_AVX2
bool lumi_color::Avx512On() { return g_simd_on.load(std::memory_order_relaxed) == 1; }
#endif

// Any nonzero value but 2 is stored as 1, so -1 and 3 both mean 1.
extern "C" LUMI_API void mcvSimdTestEnable(int32_t on) {
  g_simd_on.store(on == 2 ? 2 : (on ? 1 : 0), std::memory_order_relaxed);
}
