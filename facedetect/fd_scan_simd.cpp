// Vector body of the scans' first stages. The eight windows sit within 32 bytes from the
// first on, so each granule's eight bytes come from one or two 16-byte loads and a byte
// shuffle (a table lookup on NEON); the products and sums wrap as the runner's do. Once one
// window is left in the lanes it finishes in plain code, which costs less than eight lanes.
#include "fd_scan_simd.h"

#include <string.h>

#include <atomic>

#include "fd_run.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FD_SCAN_AVX2 1
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define FD_SCAN_NEON 1
#endif

namespace {

std::atomic<int> g_on{1};

// Lanes still alive at or under which the rest runs in plain code.
constexpr int32_t kPlainTail = 1;

// Stages [from, to) of one window in plain code: -j when it fails stage j, else 1.
[[maybe_unused]] int32_t plain_stages(const LUTSparseClassifierCascade* c, const uint8_t* base, int32_t iv,
                                      int32_t r, int32_t from, int32_t to) {
  for (int32_t k = from; k < to; ++k) {
    const LUTSparseStage* st = &c->stages[k];
    const uint32_t* slot = st->slots[r - 1];
    const int16_t* lut = st->lut;
    const int32_t* bins = st->bins;
    uint32_t total = 0;
    fd_weak_sums<1>(st->kindCount[0], base, iv, &slot, &lut, &bins, &total);
    fd_weak_sums<2>(st->kindCount[1], base, iv, &slot, &lut, &bins, &total);
    fd_weak_sums<3>(st->kindCount[2], base, iv, &slot, &lut, &bins, &total);
    fd_weak_sums<4>(st->kindCount[3], base, iv, &slot, &lut, &bins, &total);
    if (fd_wrap(total - static_cast<uint32_t>(st->threshold)) < 1) return -k;
  }
  return 1;
}

// The windows left alive after stage k finish in plain code. result holds the lanes' results
// so far (the first stages' until the split at `first`, the later ones' after it).
[[maybe_unused]] void plain_rest(const LUTSparseClassifierCascade* c, const uint8_t* at, const int32_t* offset,
                                 const int32_t* iv, int32_t r, int32_t k, int32_t stages, int32_t first, bool split,
                                 uint32_t live, int32_t* result, int32_t* res, int32_t* deep) {
  int32_t head[8];
  if (!split) {
    for (int32_t q = 0; q < 8; ++q) {
      head[q] = result[q];
      result[q] = 1;
    }
  }
  for (uint32_t m = live; m != 0; m &= m - 1) {
    const int32_t q = __builtin_ctz(m);
    const uint8_t* base = at + offset[q];
    if (split) {
      result[q] = plain_stages(c, base, iv[q], r, k + 1, stages);
    } else {
      const int32_t end = first < stages ? first : stages;
      head[q] = plain_stages(c, base, iv[q], r, k + 1, end);
      result[q] = head[q] > 0 && end < stages ? plain_stages(c, base, iv[q], r, end, stages) : 1;
    }
  }
  for (int32_t q = 0; q < 8; ++q) {
    if (!split) res[q] = head[q];
    deep[q] = result[q];
  }
}

#ifdef FD_SCAN_AVX2
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
const bool kBw = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}();

// Sum of the granule bytes at offsets s[0..words) of the eight windows, from one load (lo) or
// two (lo picks from the first, hi from the second; 0x80 picks zero).
template <bool kWide>
__attribute__((target("avx2"))) inline __m256i granules(const uint8_t* at, __m128i lo, __m128i hi,
                                                        const uint32_t* s, int32_t words) {
  __m256i sum = _mm256_setzero_si256();
  for (int32_t g = 0; g < words; ++g) {
    const uint8_t* p = at + static_cast<int32_t>(s[g]);
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lo);
    if (kWide) v = _mm_or_si128(v, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), hi));
    sum = _mm256_add_epi32(sum, _mm256_cvtepu8_epi32(v));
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

// 8 entries lut[b] (b in 0-47), sign-extended, by one permute across two registers; the
// second load stops at the 48th entry.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline __m256i entries_bw(const int16_t* lut, __m256i b) {
  const __m512i t0 = _mm512_loadu_si512(lut);
  const __m512i t1 = _mm512_maskz_loadu_epi16(0xFFFF, lut + 32);
  const __m512i v = _mm512_permutex2var_epi16(t0, _mm512_zextsi128_si512(_mm256_cvtepi32_epi16(b)), t1);
  // The low eight entries (a plain copy: the cast intrinsic trips a false uninitialised warning).
  __m128i low;
  memcpy(&low, &v, sizeof low);
  return _mm256_cvtepi16_epi32(low);
}

// The stages for eight windows, with AVX2 alone or with the AVX-512 entry lookup.
#define FD_FIRST_STAGES(NAME, TARGET, BW) \
template <bool kWide> \
__attribute__((target(TARGET))) void NAME(const LUTSparseClassifierCascade* c, const uint8_t* at, \
                                                       __m128i lo, __m128i hi, const int32_t* offset, \
                                                       const int32_t* iv, int32_t r, int32_t stages, int32_t first, \
                                                       int32_t* res, int32_t* deep) { \
  const __m256i ivs = _mm256_load_si256(reinterpret_cast<const __m256i*>(iv)); \
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(47); \
  const __m256i round = _mm256_set1_epi32(1 << 20); \
  __m256i result = one; \
  __m256i alive = _mm256_set1_epi32(-1); \
  bool split = false; \
  for (int32_t k = 0; k < stages; ++k) { \
    if (k == first) { \
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(res), result); \
      result = one; \
      split = true; \
    } \
    const LUTSparseStage* st = &c->stages[k]; \
    const uint32_t* slot = st->slots[r - 1]; \
    const int16_t* lut = st->lut; \
    const int32_t* bins = st->bins; \
    __m256i total = zero; \
    for (int32_t q = 0; q < 4; ++q) { \
      const int32_t words = q + 1; \
      for (int32_t m = st->kindCount[q]; m > 0; --m, slot += 2 * words, lut += 48, bins += 2) { \
        const __m256i f = _mm256_sub_epi32(granules<kWide>(at, lo, hi, slot, words), \
                                           granules<kWide>(at, lo, hi, slot + words, words)); \
        const __m256i a = \
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_set1_epi32(bins[0]), _mm256_mullo_epi32(ivs, f)), 14); \
        __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(bins[1]), a), round), 21); \
        b = _mm256_min_epi32(_mm256_max_epi32(b, zero), top); \
        if (BW) { \
          total = _mm256_add_epi32(total, entries_bw(lut, b)); \
        } else { \
          const __m256i pair = entry_pairs(lut, _mm256_srli_epi32(b, 1)); \
          const __m256i half = _mm256_srlv_epi32(pair, _mm256_slli_epi32(_mm256_and_si256(b, one), 4)); \
          total = _mm256_add_epi32(total, _mm256_srai_epi32(_mm256_slli_epi32(half, 16), 16)); \
        } \
      } \
    } \
    const __m256i margin = _mm256_sub_epi32(total, _mm256_set1_epi32(st->threshold)); \
    const __m256i failed = _mm256_andnot_si256(_mm256_cmpgt_epi32(margin, zero), alive); \
    result = _mm256_blendv_epi8(result, _mm256_set1_epi32(-k), failed); \
    alive = _mm256_andnot_si256(failed, alive); \
    const uint32_t live = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(alive))); \
    if (live == 0) break; \
    if (k + 1 < stages && __builtin_popcount(live) <= kPlainTail) { \
      alignas(32) int32_t out[8]; \
      _mm256_store_si256(reinterpret_cast<__m256i*>(out), result); \
      plain_rest(c, at, offset, iv, r, k, stages, first, split, live, out, res, deep); \
      return; \
    } \
  } \
  /* Lanes that failed the first stages keep 1 in deep; nobody reads it. */ \
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(split ? deep : res), result); \
  if (!split) _mm256_storeu_si256(reinterpret_cast<__m256i*>(deep), one); \
}

FD_FIRST_STAGES(first_stages_avx2, "avx2", false)
FD_FIRST_STAGES(first_stages_bw, "avx2,avx512f,avx512bw,avx512vl", true)
#undef FD_FIRST_STAGES

// The eight windows' byte offsets and shuffle bytes straight from their list entries, then
// the stages; false (nothing run) when they do not lie within 32 bytes from the first on or
// their loads would leave the bound levels.
__attribute__((target("avx2"))) bool run8_avx2(const FdScanPlan* plan, const LUTSparseClassifierCascade* c,
                                               const FDPosition* list, int32_t first, int32_t* res, int32_t* deep) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(list)), order);
  const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(list + 4)), order);
  const __m256i pos = _mm256_permute2x128_si256(a, b, 0x20);
  const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(pos, 9), _mm256_set1_epi32(c->levels[0]->step)),
                                       _mm256_and_si256(pos, _mm256_set1_epi32(511)));
  const int32_t start = _mm256_cvtsi256_si32(off);
  const __m256i d = _mm256_sub_epi32(off, _mm256_set1_epi32(start));
  const __m256i bad = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(zero, pos), _mm256_cmpgt_epi32(zero, d)),
                                      _mm256_cmpgt_epi32(d, _mm256_set1_epi32(31)));
  if (!_mm256_testz_si256(bad, bad)) return false;
  const __m256i far = _mm256_cmpgt_epi32(d, _mm256_set1_epi32(15));
  const bool wide = !_mm256_testz_si256(far, far);
  if (start < 0 || static_cast<int64_t>(start) + plan->readEnd + (wide ? 16 : 0) > plan->limit || first < 1 ||
      first > plan->stages)
    return false;
  alignas(32) int32_t offset[8], iv[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset), d);
  _mm256_store_si256(reinterpret_cast<__m256i*>(iv), _mm256_permute2x128_si256(a, b, 0x31));
  // Each lane's low byte into bytes 0-7: from the first load (0x80 when the byte lies in the
  // second), and from the second. Bytes 8-15 are never read.
  const __m256i x80 = _mm256_set1_epi32(0x80);
  const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  const __m128i lo = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_blendv_epi8(d, x80, far), pick), join));
  const __m128i hi = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
      _mm256_shuffle_epi8(_mm256_blendv_epi8(x80, _mm256_sub_epi32(d, _mm256_set1_epi32(16)), far), pick), join));
  const uint8_t* at = c->levels[0]->data + start;
  const int32_t rot = plan->rotation, n = plan->stages;
  const bool bw = kBw && g_on.load(std::memory_order_relaxed) == 1;
  if (bw && wide)
    first_stages_bw<true>(c, at, lo, hi, offset, iv, rot, n, first, res, deep);
  else if (bw)
    first_stages_bw<false>(c, at, lo, hi, offset, iv, rot, n, first, res, deep);
  else if (wide)
    first_stages_avx2<true>(c, at, lo, hi, offset, iv, rot, n, first, res, deep);
  else
    first_stages_avx2<false>(c, at, lo, hi, offset, iv, rot, n, first, res, deep);
  return true;
}
#endif

#ifdef FD_SCAN_NEON
// Sum of the granule bytes at offsets s[0..words) of the eight windows, by a table lookup in
// 16 or 32 loaded bytes; at most 4 x 255, so sixteen bits hold it.
template <bool kWide>
inline uint16x8_t granules_neon(const uint8_t* at, uint8x8_t lanes, const uint32_t* s, int32_t words) {
  uint16x8_t sum = vdupq_n_u16(0);
  for (int32_t g = 0; g < words; ++g) {
    const uint8_t* p = at + static_cast<int32_t>(s[g]);
    const uint8x16_t a = vld1q_u8(p);
    uint8x8_t v;
    if (kWide) {
      const uint8x16_t b = vld1q_u8(p + 16);
      const uint8x8x4_t t = {{vget_low_u8(a), vget_high_u8(a), vget_low_u8(b), vget_high_u8(b)}};
      v = vtbl4_u8(t, lanes);
    } else {
      const uint8x8x2_t t = {{vget_low_u8(a), vget_high_u8(a)}};
      v = vtbl2_u8(t, lanes);
    }
    sum = vaddw_u8(sum, v);
  }
  return sum;
}

// Bins of four lanes: the runner's formula, every product and sum wrapping in 32 bits.
inline int32x4_t bins_neon(int32x4_t f, int32x4_t iv, const int32_t* pair) {
  const int32x4_t a = vshrq_n_s32(vmlaq_s32(vdupq_n_s32(pair[0]), iv, f), 14);
  const int32x4_t b = vshrq_n_s32(vmlaq_s32(vdupq_n_s32(1 << 20), vdupq_n_s32(pair[1]), a), 21);
  return vminq_s32(vmaxq_s32(b, vdupq_n_s32(0)), vdupq_n_s32(47));
}

template <bool kWide>
void first_stages_neon(const LUTSparseClassifierCascade* c, const uint8_t* at, const uint8_t* bytes,
                       const int32_t* offset, const int32_t* iv, int32_t r, int32_t stages, int32_t first,
                       int32_t* res, int32_t* deep) {
  const uint8x8_t lanes = vld1_u8(bytes);
  const int32x4_t iv0 = vld1q_s32(iv), iv1 = vld1q_s32(iv + 4);
  int32_t result[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  uint32_t live = 0xFF;
  bool split = false;
  for (int32_t k = 0; k < stages; ++k) {
    if (k == first) {
      for (int32_t q = 0; q < 8; ++q) {
        res[q] = result[q];
        result[q] = 1;
      }
      split = true;
    }
    const LUTSparseStage* st = &c->stages[k];
    const uint32_t* slot = st->slots[r - 1];
    const int16_t* lut = st->lut;
    const int32_t* bins = st->bins;
    uint32_t total[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t q = 0; q < 4; ++q) {
      const int32_t words = q + 1;
      for (int32_t m = st->kindCount[q]; m > 0; --m, slot += 2 * words, lut += 48, bins += 2) {
        const int16x8_t f = vreinterpretq_s16_u16(
            vsubq_u16(granules_neon<kWide>(at, lanes, slot, words), granules_neon<kWide>(at, lanes, slot + words, words)));
        int32_t b[8];
        vst1q_s32(b, bins_neon(vmovl_s16(vget_low_s16(f)), iv0, bins));
        vst1q_s32(b + 4, bins_neon(vmovl_s16(vget_high_s16(f)), iv1, bins));
        for (int32_t l = 0; l < 8; ++l) total[l] += static_cast<uint32_t>(lut[b[l]]);
      }
    }
    for (int32_t l = 0; l < 8; ++l)
      if ((live >> l & 1) && fd_wrap(total[l] - static_cast<uint32_t>(st->threshold)) < 1) {
        result[l] = -k;
        live &= ~(1u << l);
      }
    if (live == 0) break;
    if (k + 1 < stages && __builtin_popcount(live) <= kPlainTail) {
      plain_rest(c, at, offset, iv, r, k, stages, first, split, live, result, res, deep);
      return;
    }
  }
  for (int32_t q = 0; q < 8; ++q) {
    if (split) {
      deep[q] = result[q];
    } else {
      res[q] = result[q];
      deep[q] = 1;
    }
  }
}
#endif

}  // namespace

bool fd_PlanFirstStages(FdScanPlan* plan, const LUTSparseClassifierCascade* c, int32_t rotation, int32_t stages) {
  if (!plan || !g_on.load(std::memory_order_relaxed)) return false;
#if defined(FD_SCAN_AVX2)
  if (!kAvx2) return false;
#elif !defined(FD_SCAN_NEON)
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
#if defined(FD_SCAN_AVX2)
  return run8_avx2(plan, c, list, first, res, deep);
#elif defined(FD_SCAN_NEON)
  const int32_t step = c->levels[0]->step;
  alignas(8) uint8_t bytes[8];
  int32_t offset[8], iv[8];
  const int32_t start = (list[0].pos >> 9) * step + (list[0].pos & 511);
  int32_t span = 0;
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t pos = list[k].pos;
    if (pos < 0) return false;
    const int32_t d = (pos >> 9) * step + (pos & 511) - start;
    if (d < 0 || d > 31) return false;
    offset[k] = d;
    bytes[k] = static_cast<uint8_t>(d);
    span = d > span ? d : span;
    iv[k] = list[k].iv;
  }
  const bool wide = span > 15;
  if (start < 0 || static_cast<int64_t>(start) + plan->readEnd + (wide ? 16 : 0) > plan->limit || first < 1 ||
      first > plan->stages)
    return false;
  const uint8_t* at = c->levels[0]->data + start;
  if (wide)
    first_stages_neon<true>(c, at, bytes, offset, iv, plan->rotation, plan->stages, first, res, deep);
  else
    first_stages_neon<false>(c, at, bytes, offset, iv, plan->rotation, plan->stages, first, res, deep);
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

extern "C" LUMI_API void NFD_TestScanSimd(int32_t on) {
  g_on.store(on == 2 ? 2 : (on ? 1 : 0), std::memory_order_relaxed);
}

extern "C" LUMI_API int32_t NFD_TestFirstStages8(const LUTSparseClassifierCascade* c, const FDPosition* list,
                                                 int32_t rotation, int32_t first, int32_t stages, int32_t* res,
                                                 int32_t* deep) {
  FdScanPlan plan;
  return list && res && deep && fd_PlanFirstStages(&plan, c, rotation, stages) &&
                 fd_FirstStages8(&plan, c, list, first, res, deep)
             ? 1
             : 0;
}
