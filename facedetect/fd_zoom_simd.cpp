// Vector bodies of the zoom's gathered horizontal passes: AVX2 where the processor has it
// (chosen once at load), NEON on ARM.
#include "fd_zoom_simd.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FD_ZOOM_AVX2 1
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

std::atomic<int> g_on{1};

#ifdef FD_ZOOM_AVX2
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Columns k < limit have c0[k] + 4 <= srcBytes: c0 never decreases, so it is a prefix.
inline int32_t safe_prefix(const int32_t* c0, int32_t n, int32_t srcBytes) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    const int32_t mid = (lo + hi) >> 1;
    if (c0[mid] + 4 <= srcBytes)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

__attribute__((target("avx2"))) int32_t row_avx2(int32_t* out, const uint8_t* r, const int32_t* c0,
                                                 const int32_t* fx, int32_t n) {
  const __m256i lo8 = _mm256_set1_epi32(255);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + k));
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + k));
    const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(r), idx, 1);
    const __m256i a = _mm256_and_si256(w, lo8);
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(w, 8), lo8);
    const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(f, _mm256_sub_epi32(b, a)), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_add_epi32(a, d));
  }
  return k;
}

__attribute__((target("avx2"))) int32_t pair_avx2(int32_t* out0, int32_t* out1, const uint8_t* r,
                                                  const int32_t* c0, const int32_t* fx, int32_t n) {
  const __m256i lo8 = _mm256_set1_epi32(255);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + k));
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + k));
    const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(r), idx, 1);
    const __m256i a = _mm256_and_si256(w, lo8);
    const __m256i b = _mm256_and_si256(_mm256_srli_epi32(w, 8), lo8);
    const __m256i c = _mm256_and_si256(_mm256_srli_epi32(w, 16), lo8);
    const __m256i d = _mm256_srli_epi32(w, 24);
    const __m256i da = _mm256_srai_epi32(_mm256_mullo_epi32(f, _mm256_sub_epi32(c, a)), 16);
    const __m256i db = _mm256_srai_epi32(_mm256_mullo_epi32(f, _mm256_sub_epi32(d, b)), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + k), _mm256_add_epi32(a, da));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + k), _mm256_add_epi32(b, db));
  }
  return k;
}
#endif

#if defined(__ARM_NEON)
// NEON has no gather: the taps are loaded lane by lane, the arithmetic is done four wide.
inline int32x4_t taps4(const uint8_t* r, const int32_t* c0, int32_t off) {
  int32x4_t v = vdupq_n_s32(0);
  v = vsetq_lane_s32(r[c0[0] + off], v, 0);
  v = vsetq_lane_s32(r[c0[1] + off], v, 1);
  v = vsetq_lane_s32(r[c0[2] + off], v, 2);
  v = vsetq_lane_s32(r[c0[3] + off], v, 3);
  return v;
}

inline int32x4_t lerp4(int32x4_t a, int32x4_t b, int32x4_t f) {
  return vaddq_s32(a, vshrq_n_s32(vmulq_s32(f, vsubq_s32(b, a)), 16));
}

int32_t row_neon(int32_t* out, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n) {
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const int32x4_t f = vld1q_s32(fx + k);
    vst1q_s32(out + k, lerp4(taps4(r, c0 + k, 0), taps4(r, c0 + k, 1), f));
  }
  return k;
}

int32_t pair_neon(int32_t* out0, int32_t* out1, const uint8_t* r, const int32_t* c0, const int32_t* fx,
                  int32_t n) {
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const int32x4_t f = vld1q_s32(fx + k);
    vst1q_s32(out0 + k, lerp4(taps4(r, c0 + k, 0), taps4(r, c0 + k, 2), f));
    vst1q_s32(out1 + k, lerp4(taps4(r, c0 + k, 1), taps4(r, c0 + k, 3), f));
  }
  return k;
}
#endif

}  // namespace

int32_t fd_RowPassFast(int32_t* out, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n,
                       int32_t srcBytes) {
  if (!g_on.load(std::memory_order_relaxed)) return 0;
#ifdef FD_ZOOM_AVX2
  // The gather reads four bytes from each tap.
  if (kAvx2) return row_avx2(out, r, c0, fx, safe_prefix(c0, n, srcBytes));
#endif
#if defined(__ARM_NEON)
  (void)srcBytes;
  return row_neon(out, r, c0, fx, n);
#else
  (void)out, (void)r, (void)c0, (void)fx, (void)n, (void)srcBytes;
  return 0;
#endif
}

int32_t fd_PairPassFast(int32_t* out0, int32_t* out1, const uint8_t* r, const int32_t* c0, const int32_t* fx,
                        int32_t n, int32_t srcBytes) {
  if (!g_on.load(std::memory_order_relaxed)) return 0;
#ifdef FD_ZOOM_AVX2
  if (kAvx2) return pair_avx2(out0, out1, r, c0, fx, safe_prefix(c0, n, srcBytes));
#endif
#if defined(__ARM_NEON)
  (void)srcBytes;
  return pair_neon(out0, out1, r, c0, fx, n);
#else
  (void)out0, (void)out1, (void)r, (void)c0, (void)fx, (void)n, (void)srcBytes;
  return 0;
#endif
}

extern "C" LUMI_API void NFD_TestZoomSimd(int32_t on) { g_on.store(on ? 1 : 0, std::memory_order_relaxed); }
