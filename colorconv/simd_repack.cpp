// Vector bodies of the chroma split (interleaved pairs into two planes) and join (two planes
// into pairs): AVX-512 with byte permutes, picked at load time; elsewhere the compiler's
// vectorised row code does it all.
#include "simd_color.h"

namespace lumi_color {

#ifdef LUMI_SIMD_AVX2
namespace {

// Byte indices of the first and the second byte of 64 pairs held in two vectors.
struct SplitIndex {
  uint8_t first[64], second[64];
  constexpr SplitIndex() : first(), second() {
    for (int i = 0; i < 64; ++i) {
      first[i] = static_cast<uint8_t>(2 * i);
      second[i] = static_cast<uint8_t>(2 * i + 1);
    }
  }
};
alignas(64) constexpr SplitIndex kSplit{};

// Byte indices of pairs 0-31 and 32-63 from a (0..63) and b (64..127).
struct JoinIndex {
  uint8_t lo[64], hi[64];
  constexpr JoinIndex() : lo(), hi() {
    for (int i = 0; i < 32; ++i) {
      lo[2 * i] = static_cast<uint8_t>(i);
      lo[2 * i + 1] = static_cast<uint8_t>(64 + i);
      hi[2 * i] = static_cast<uint8_t>(32 + i);
      hi[2 * i + 1] = static_cast<uint8_t>(96 + i);
    }
  }
};
alignas(64) constexpr JoinIndex kJoin{};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int32_t Join512(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                                    int32_t pairs) {
  const __m512i lo = _mm512_load_si512(kJoin.lo), hi = _mm512_load_si512(kJoin.hi);
  int32_t k = 0;
  for (; k + 64 <= pairs; k += 64) {
    const __m512i x = _mm512_loadu_si512(a + k), y = _mm512_loadu_si512(b + k);
    _mm512_storeu_si512(out + 2 * k, _mm512_permutex2var_epi8(x, lo, y));
    _mm512_storeu_si512(out + 2 * k + 64, _mm512_permutex2var_epi8(x, hi, y));
  }
  return k;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int32_t Split512(const uint8_t* in, uint8_t* a, uint8_t* b,
                                                                     int32_t pairs) {
  const __m512i pa = _mm512_load_si512(kSplit.first), pb = _mm512_load_si512(kSplit.second);
  int32_t k = 0;
  for (; k + 64 <= pairs; k += 64) {
    const __m512i x = _mm512_loadu_si512(in + 2 * k), y = _mm512_loadu_si512(in + 2 * k + 64);
    _mm512_storeu_si512(a + k, _mm512_permutex2var_epi8(x, pa, y));
    _mm512_storeu_si512(b + k, _mm512_permutex2var_epi8(x, pb, y));
  }
  return k;
}

}  // namespace
#endif

int32_t SplitPairsLead(const uint8_t* in, uint8_t* a, uint8_t* b, int32_t pairs) {
#ifdef LUMI_SIMD_AVX2
  if (kHasAvx512Vbmi && Avx512On()) return Split512(in, a, b, pairs);
#endif
  (void)in, (void)a, (void)b, (void)pairs;
  return 0;
}

int32_t JoinPairsLead(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t pairs) {
#ifdef LUMI_SIMD_AVX2
  if (kHasAvx512Vbmi && Avx512On()) return Join512(a, b, out, pairs);
#endif
  (void)a, (void)b, (void)out, (void)pairs;
  return 0;
}

}  // namespace lumi_color
