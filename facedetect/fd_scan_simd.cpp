// Vector body of the scans' first stages. The eight windows sit within 16 bytes of one
// another, so each granule's eight bytes come from one 16-byte load and a byte shuffle; the
// table entries are picked as the aligned pair that holds them, and the products and sums
// wrap as the runner's do.
#include "fd_scan_simd.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FD_SCAN_AVX2 1
#endif

namespace {

std::atomic<int> g_on{1};

#ifdef FD_SCAN_AVX2
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Sum of the granule bytes at offsets s[0..words) of the eight windows.
__attribute__((target("avx2"))) inline __m256i granules(const uint8_t* at, __m128i lanes, const uint32_t* s,
                                                        int32_t words) {
  __m256i sum = _mm256_setzero_si256();
  for (int32_t g = 0; g < words; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + static_cast<int32_t>(s[g])));
    sum = _mm256_add_epi32(sum, _mm256_cvtepu8_epi32(_mm_shuffle_epi8(v, lanes)));
  }
  return sum;
}

// The aligned pairs pair[0..24) of a weak's 48 entries: three in-register permutes, which
// cost less than a gather here.
__attribute__((target("avx2"))) inline __m256i entry_pairs(const int16_t* lut, __m256i pair) {
  const __m256i* t = reinterpret_cast<const __m256i*>(lut);
  const __m256i p0 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(t), pair);
  const __m256i p1 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(t + 1), pair);
  const __m256i p2 = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(t + 2), pair);
  const __m256i r = _mm256_blendv_epi8(p0, p1, _mm256_cmpgt_epi32(pair, _mm256_set1_epi32(7)));
  return _mm256_blendv_epi8(r, p2, _mm256_cmpgt_epi32(pair, _mm256_set1_epi32(15)));
}

__attribute__((target("avx2"))) void first_stages_avx2(const LUTSparseClassifierCascade* c, const uint8_t* at,
                                                       const uint8_t* laneBytes, const int32_t* iv, int32_t r,
                                                       int32_t stages, int32_t first, int32_t* res, int32_t* deep) {
  const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(laneBytes));
  const __m256i ivs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(iv));
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(47);
  const __m256i round = _mm256_set1_epi32(1 << 20);
  __m256i result = one;
  __m256i alive = _mm256_set1_epi32(-1);
  bool split = false;
  for (int32_t k = 0; k < stages; ++k) {
    if (k == first) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(res), result);
      result = one;
      split = true;
    }
    const LUTSparseStage* st = &c->stages[k];
    const uint32_t* slot = st->slots[r - 1];
    const int16_t* lut = st->lut;
    const int32_t* bins = st->bins;
    __m256i total = zero;
    for (int32_t q = 0; q < 4; ++q) {
      const int32_t words = q + 1;
      for (int32_t m = st->kindCount[q]; m > 0; --m, slot += 2 * words, lut += 48, bins += 2) {
        const __m256i f = _mm256_sub_epi32(granules(at, lanes, slot, words), granules(at, lanes, slot + words, words));
        const __m256i a =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(bins[0]), _mm256_mullo_epi32(ivs, f)), 14);
        __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(bins[1]), a), round), 21);
        b = _mm256_min_epi32(_mm256_max_epi32(b, zero), top);
        const __m256i pair = entry_pairs(lut, _mm256_srli_epi32(b, 1));
        const __m256i half = _mm256_srlv_epi32(pair, _mm256_slli_epi32(_mm256_and_si256(b, one), 4));
        total = _mm256_add_epi32(total, _mm256_srai_epi32(_mm256_slli_epi32(half, 16), 16));
      }
    }
    const __m256i margin = _mm256_sub_epi32(total, _mm256_set1_epi32(st->threshold));
    const __m256i failed = _mm256_andnot_si256(_mm256_cmpgt_epi32(margin, zero), alive);
    result = _mm256_blendv_epi8(result, _mm256_set1_epi32(-k), failed);
    alive = _mm256_andnot_si256(failed, alive);
    if (_mm256_testz_si256(alive, alive)) break;
  }
  // Lanes that failed the first stages keep 1 in deep; nobody reads it.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(split ? deep : res), result);
  if (!split) _mm256_storeu_si256(reinterpret_cast<__m256i*>(deep), one);
}
#endif

}  // namespace

bool fd_PlanFirstStages(FdScanPlan* plan, const LUTSparseClassifierCascade* c, int32_t rotation, int32_t stages) {
  if (!plan || !g_on.load(std::memory_order_relaxed)) return false;
#ifdef FD_SCAN_AVX2
  if (!kAvx2) return false;
#else
  return false;
#endif
  if (!c || !c->stages || c->count < 1 || rotation < 1 || rotation > 4 || stages < 1) return false;
  if (stages > c->count) stages = c->count;
  for (int32_t k = 0; k < 4; ++k)
    if (!c->levels[k] || !c->levels[k]->data) return false;
  const uint8_t* base = c->levels[0]->data;
  int64_t limit = 0;
  for (int32_t k = 0; k < 4; ++k) {
    const fpnfImageHeader* lv = c->levels[k];
    const int64_t end = (lv->data - base) + static_cast<int64_t>(lv->step) * lv->height;
    if (end > limit) limit = end;
  }
  int64_t readEnd = 0;
  for (int32_t k = 0; k < stages; ++k) {
    const LUTSparseStage* st = &c->stages[k];
    if (!st->slots[rotation - 1] || !st->lut || !st->bins) return false;
    int64_t words = 0;
    for (int32_t q = 0; q < 4; ++q) {
      if (st->kindCount[q] < 0) return false;
      words += 2 * static_cast<int64_t>(q + 1) * st->kindCount[q];
    }
    for (int64_t w = 0; w < words; ++w) {
      const int64_t s = static_cast<int32_t>(st->slots[rotation - 1][w]);
      if (s < 0) return false;
      if (s + 16 > readEnd) readEnd = s + 16;
    }
  }
  if (limit > INT32_MAX || readEnd > INT32_MAX) return false;
  plan->rotation = rotation;
  plan->stages = stages;
  plan->readEnd = static_cast<int32_t>(readEnd);
  plan->limit = static_cast<int32_t>(limit);
  return true;
}

bool fd_FirstStages8(const FdScanPlan* plan, const LUTSparseClassifierCascade* c, const FDPosition* list,
                     int32_t first, int32_t* res, int32_t* deep) {
#ifdef FD_SCAN_AVX2
  const int32_t step = c->levels[0]->step;
  alignas(16) uint8_t lanes[16] = {};
  alignas(32) int32_t iv[8];
  const int32_t start = (list[0].pos >> 9) * step + (list[0].pos & 511);
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t pos = list[k].pos;
    if (pos < 0) return false;
    const int32_t d = (pos >> 9) * step + (pos & 511) - start;
    if (d < 0 || d > 15) return false;
    lanes[k] = static_cast<uint8_t>(d);
    iv[k] = list[k].iv;
  }
  if (start < 0 || static_cast<int64_t>(start) + plan->readEnd > plan->limit || first < 1 || first > plan->stages)
    return false;
  first_stages_avx2(c, c->levels[0]->data + start, lanes, iv, plan->rotation, plan->stages, first, res, deep);
  return true;
#else
  (void)plan;
  (void)c;
  (void)list;
  (void)first;
  (void)res;
  (void)deep;
  return false;
#endif
}

extern "C" LUMI_API void NFD_TestScanSimd(int32_t on) { g_on.store(on ? 1 : 0, std::memory_order_relaxed); }

extern "C" LUMI_API int32_t NFD_TestFirstStages8(const LUTSparseClassifierCascade* c, const FDPosition* list,
                                                 int32_t rotation, int32_t first, int32_t stages, int32_t* res,
                                                 int32_t* deep) {
  FdScanPlan plan;
  return list && res && deep && fd_PlanFirstStages(&plan, c, rotation, stages) &&
                 fd_FirstStages8(&plan, c, list, first, res, deep)
             ? 1
             : 0;
}
