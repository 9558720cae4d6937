// Vector bodies of the zoom's gathered horizontal passes: byte shuffles from per-block
// tables with AVX2 where the processor has it (chosen once at load), lane loads with NEON on ARM.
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

// Eight columns per group: the shuffle puts the eight left taps in the low half and the
// eight right taps in the high half.
__attribute__((target("avx2"))) int32_t row_avx2(int32_t* out, const uint8_t* r, const int32_t* fx,
                                                 const FdZoomPlan& plan) {
  for (int32_t g = 0; g < plan.groups; ++g) {
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + plan.pos[g]));
    const __m128i t = _mm_shuffle_epi8(src, _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.mask[g])));
    const __m256i a = _mm256_cvtepu8_epi32(t);
    const __m256i b = _mm256_cvtepu8_epi32(_mm_srli_si128(t, 8));
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fx + 8 * g));
    const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(f, _mm256_sub_epi32(b, a)), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_add_epi32(a, d));
  }
  return 8 * plan.groups;
}

// Four columns per group: q[0], q[1], q[2], q[3] of the four columns in four quarters.
__attribute__((target("avx2"))) int32_t pair_avx2(int32_t* out0, int32_t* out1, const uint8_t* r,
                                                  const int32_t* fx, const FdZoomPlan& plan) {
  for (int32_t g = 0; g < plan.groups; ++g) {
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + plan.pos[g]));
    const __m128i t = _mm_shuffle_epi8(src, _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.mask[g])));
    const __m256i ab = _mm256_cvtepu8_epi32(t);                    // q0 of 4, q1 of 4
    const __m256i cd = _mm256_cvtepu8_epi32(_mm_srli_si128(t, 8));  // q2 of 4, q3 of 4
    const __m128i f4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fx + 4 * g));
    const __m256i f = _mm256_inserti128_si256(_mm256_castsi128_si256(f4), f4, 1);
    const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(f, _mm256_sub_epi32(cd, ab)), 16);
    const __m256i v = _mm256_add_epi32(ab, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out0 + 4 * g), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + 4 * g), _mm256_extracti128_si256(v, 1));
  }
  return 4 * plan.groups;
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

namespace {

// Group g covers columns [w g, w g + w); tap j of column k sits at c0[k] + j (j < taps), and
// mask byte slot(j, i) picks it for the group's column i.
void plan(FdZoomPlan* p, const int32_t* c0, int32_t n, int32_t srcBytes, int32_t w, int32_t taps) {
  p->groups = 0;
  p->width = w;
  for (int32_t g = 0; g < kFdPlanGroups && w * (g + 1) <= n; ++g) {
    const int32_t k = w * g, base = c0[k];
    if (base < 0 || base + 16 > srcBytes || c0[k + w - 1] + taps - 1 - base > 15) return;
    p->pos[g] = base;
    for (int32_t i = 0; i < w; ++i)
      for (int32_t j = 0; j < taps; ++j) p->mask[g][j * w + i] = static_cast<uint8_t>(c0[k + i] + j - base);
    p->groups = g + 1;
  }
}

}  // namespace

void fd_PlanRow(FdZoomPlan* p, const int32_t* c0, int32_t n, int32_t srcBytes) { plan(p, c0, n, srcBytes, 8, 2); }
void fd_PlanPair(FdZoomPlan* p, const int32_t* c0, int32_t n, int32_t srcBytes) { plan(p, c0, n, srcBytes, 4, 4); }

int32_t fd_RowPassFast(int32_t* out, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n,
                       int32_t srcBytes, const FdZoomPlan* plan) {
  if (!g_on.load(std::memory_order_relaxed)) return 0;
#ifdef FD_ZOOM_AVX2
  if (kAvx2 && plan && plan->width == 8) return row_avx2(out, r, fx, *plan);
#endif
#if defined(__ARM_NEON)
  (void)srcBytes, (void)plan;
  return row_neon(out, r, c0, fx, n);
#else
  (void)out, (void)r, (void)c0, (void)fx, (void)n, (void)srcBytes, (void)plan;
  return 0;
#endif
}

int32_t fd_PairPassFast(int32_t* out0, int32_t* out1, const uint8_t* r, const int32_t* c0, const int32_t* fx,
                        int32_t n, int32_t srcBytes, const FdZoomPlan* plan) {
  if (!g_on.load(std::memory_order_relaxed)) return 0;
#ifdef FD_ZOOM_AVX2
  if (kAvx2 && plan && plan->width == 4) return pair_avx2(out0, out1, r, fx, *plan);
#endif
#if defined(__ARM_NEON)
  (void)srcBytes, (void)plan;
  return pair_neon(out0, out1, r, c0, fx, n);
#else
  (void)out0, (void)out1, (void)r, (void)c0, (void)fx, (void)n, (void)srcBytes, (void)plan;
  return 0;
#endif
}

extern "C" LUMI_API void NFD_TestZoomSimd(int32_t on) { g_on.store(on ? 1 : 0, std::memory_order_relaxed); }
