// Exact-step resize bodies: hand-written AVX2 (picked at load time) and NEON bodies for the
// hot rows, plain loops over the fixed weights (built for the baseline and AVX2 and
// vectorised by the compiler) for the rest.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "resize_exact.h"
#include "resize_rows.h"
#include "simd_color.h"


namespace lumi_resize {

namespace {

// One column of the horizontal pass, scaled by 256: 10 and 20 at t = 64 give 10 * 192 + 20 * 64 =
// 3200, or 12.5 * 256. The sum is at most 65280 and fits 16 bits. s[o + 1] is read even at t = 0,
// so o must stay short of the last sample.
inline uint16_t weigh(const uint8_t* s, uint16_t o, uint16_t t) {
  return static_cast<uint16_t>(s[o] * (256 - t) + s[o + 1] * t);
}

#ifndef __ARM_NEON
// out[1 .. 2w - 2] of a 2x upscale: pixel k feeds columns 2k + 1 (weight 192) and 2k + 2
// (weight 64), its right neighbour the rest.
LUMI_ROW_CLONES void up2_inner(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t w) {
  // Samples 100 and 200 give 32000 and 44800, which are 125 and 175 times 256. The loop needs a
  // right neighbour, so columns 0 and 2w - 1 are left for exact_pass to fill.
  for (int32_t k = 0; k + 1 < w; ++k) {
    const uint16_t a = s[k], b = s[k + 1];
    out[2 * k + 1] = static_cast<uint16_t>(a * 192 + b * 64);
    out[2 * k + 2] = static_cast<uint16_t>(a * 64 + b * 192);
  }
}
#endif

template <int F>
LUMI_ROW_CLONES void down_pass(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t n) {
  // The centre of an F-wide block falls between its two middle samples, so these alone are read: F
  // = 8 gives c = 3, samples 3 and 4.
  constexpr int c = F / 2 - 1;
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint16_t>(s[F * i + c] * 128 + s[F * i + c + 1] * 128);
}

// Both rows through the pass and the blend of mcvResizeBlendRows in 16-bit lanes.
template <int F>
LUMI_ROW_CLONES void down_row(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict out,
                              int32_t n) {
  constexpr int c = F / 2 - 1;
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t av = static_cast<uint16_t>(r0[F * i + c] * 128 + r0[F * i + c + 1] * 128);
    const uint16_t bv = static_cast<uint16_t>(r1[F * i + c] * 128 + r1[F * i + c + 1] * 128);
    // The blend runs on high and low bytes apart to stay in 16 bits. Samples 10, 11 over 12, 14
    // give av = 2688 and bv = 3328, then hi = 2944 and lo = 16384, and (2944 + 64) >> 8 = 11, the
    // floor of 47 / 4.
    const uint16_t hi = static_cast<uint16_t>((av >> 8) * 128 + (bv >> 8) * 128);
    const uint16_t lo = static_cast<uint16_t>((av & 0xFF) * 128 + (bv & 0xFF) * 128);
    out[i] = static_cast<uint8_t>(static_cast<uint16_t>(hi + (lo >> 8)) >> 8);
  }
}

#ifdef LUMI_SIMD_AVX2
// 192a + 64b = (3a + b) << 6 and 64a + 192b = (a + 3b) << 6, exact in 16 bits.
__attribute__((target("avx2"))) void up2_inner_avx2(const uint8_t* s, uint16_t* out, int32_t w) {
  int32_t k = 0;
  // The load of b ends at s[k + 16], so a step needs 17 samples left although it advances by 16.
  for (; k + 17 <= w; k += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 1)));
    const __m256i ab = _mm256_add_epi16(a, b);
    const __m256i o = _mm256_slli_epi16(_mm256_add_epi16(ab, _mm256_add_epi16(a, a)), 6);
    const __m256i e = _mm256_slli_epi16(_mm256_add_epi16(ab, _mm256_add_epi16(b, b)), 6);
    // AVX2 unpacks inside each 128-bit half: lo holds column pairs 0-3 and 8-11, hi 4-7 and 12-15.
    // The permutes 0x20 and 0x31 join the low halves and then the high halves, which restores
    // column order.
    const __m256i lo = _mm256_unpacklo_epi16(o, e), hi = _mm256_unpackhi_epi16(o, e);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 1), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 17), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  for (; k + 1 < w; ++k) {
    const uint16_t a = s[k], b = s[k + 1];
    out[2 * k + 1] = static_cast<uint16_t>(a * 192 + b * 64);
    out[2 * k + 2] = static_cast<uint16_t>(a * 64 + b * 192);
  }
}

// Weights 128 on both samples and both rows: the blend's byte split gives the floored
// mean of the four samples, (a + b + c + d) >> 2.
__attribute__((target("avx2"))) void down2_row_avx2(const uint8_t* r0, const uint8_t* r1, uint8_t* out,
                                                   int32_t n) {
  // Multiplying by ones makes maddubs add neighbouring bytes into 16-bit lanes; the pixels go
  // first because that operand is the unsigned one. A sum of two is at most 510, of four 1020, so
  // nothing saturates.
  const __m256i ones = _mm256_set1_epi8(1);
  int32_t i = 0;
  // 64 columns a step while they last: the loads of both halves go out before the sums.
  for (; i + 64 <= n; i += 64) {
    const __m256i* p0 = reinterpret_cast<const __m256i*>(r0 + 2 * i);
    const __m256i* p1 = reinterpret_cast<const __m256i*>(r1 + 2 * i);
    __m256i s[4];
    for (int q = 0; q < 4; ++q)
      s[q] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(p0 + q), ones),
                                                _mm256_maddubs_epi16(_mm256_loadu_si256(p1 + q), ones)),
                               2);
    // packus also works per 128-bit half and leaves the 8-byte blocks in order 0, 2, 1, 3; 0xD8
    // swaps the middle two back. The shifted sums are at most 255, so the pack does not clip.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(s[0], s[1]), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(s[2], s[3]), 0xD8));
  }
  for (; i + 32 <= n; i += 32) {
    const uint8_t* p0 = r0 + 2 * i;
    const uint8_t* p1 = r1 + 2 * i;
    __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0)), ones),
                                  _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1)), ones));
    __m256i s1 =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 32)), ones),
                         _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + 32)), ones));
    s0 = _mm256_srli_epi16(s0, 2);
    s1 = _mm256_srli_epi16(s1, 2);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]) >> 2);
}

// mcvResizeBlendRows in 16-bit lanes: the same split at the byte, 32 columns a step.
__attribute__((target("avx2"))) inline __m256i blend16_avx2(const uint16_t* pa, const uint16_t* pb, __m256i wa,
                                                           __m256i wb) {
  // wa + wb must be 256: then hi is at most 65280 and lo >> 8 at most 255, so their sum still fits
  // a lane. 32000 and 44800 at weights 192 and 64 give hi = 125 * 192 + 175 * 64 = 35200 and a
  // result of 137.
  const __m256i low = _mm256_set1_epi16(0xFF);
  const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
  const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
  const __m256i hi = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(av, 8), wa),
                                      _mm256_mullo_epi16(_mm256_srli_epi16(bv, 8), wb));
  const __m256i lo = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(av, low), wa),
                                      _mm256_mullo_epi16(_mm256_and_si256(bv, low), wb));
  return _mm256_srli_epi16(_mm256_add_epi16(hi, _mm256_srli_epi16(lo, 8)), 8);
}

__attribute__((target("avx2"))) void blend_rows_avx2(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n,
                                                    int32_t w) {
  const __m256i wb = _mm256_set1_epi16(static_cast<int16_t>(w)), wa = _mm256_set1_epi16(static_cast<int16_t>(256 - w));
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i r0 = blend16_avx2(a + i, b + i, wa, wb), r1 = blend16_avx2(a + i + 16, b + i + 16, wa, wb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8));
  }
  if (i < n) mcvResizeBlendRows(a + i, b + i, out + i, n - i, w);
}
#endif

#ifdef __ARM_NEON
void up2_inner_neon(const uint8_t* s, uint16_t* out, int32_t w) {
  int32_t k = 0;
  for (; k + 9 <= w; k += 8) {
    const uint16x8_t a = vmovl_u8(vld1_u8(s + k)), b = vmovl_u8(vld1_u8(s + k + 1));
    const uint16x8_t ab = vaddq_u16(a, b);
    uint16x8x2_t r;
    r.val[0] = vshlq_n_u16(vaddq_u16(ab, vaddq_u16(a, a)), 6);
    r.val[1] = vshlq_n_u16(vaddq_u16(ab, vaddq_u16(b, b)), 6);
    // vst2q_u16 interleaves the two vectors itself, odd columns from val[0] and even ones from
    // val[1], so no lane reordering is needed.
    vst2q_u16(out + 2 * k + 1, r);
  }
  for (; k + 1 < w; ++k) {
    const uint16_t a = s[k], b = s[k + 1];
    out[2 * k + 1] = static_cast<uint16_t>(a * 192 + b * 64);
    out[2 * k + 2] = static_cast<uint16_t>(a * 64 + b * 192);
  }
}

// mcvResizeBlendRows in 16-bit lanes: the same split at the byte, 16 columns a step.
inline uint16x8_t blend16_neon(const uint16_t* pa, const uint16_t* pb, uint16x8_t wa, uint16x8_t wb) {
  const uint16x8_t low = vdupq_n_u16(0xFF);
  const uint16x8_t av = vld1q_u16(pa), bv = vld1q_u16(pb);
  const uint16x8_t hi = vmlaq_u16(vmulq_u16(vshrq_n_u16(av, 8), wa), vshrq_n_u16(bv, 8), wb);
  const uint16x8_t lo = vmlaq_u16(vmulq_u16(vandq_u16(av, low), wa), vandq_u16(bv, low), wb);
  return vshrq_n_u16(vaddq_u16(hi, vshrq_n_u16(lo, 8)), 8);
}

void blend_rows_neon(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w) {
  const uint16x8_t wb = vdupq_n_u16(static_cast<uint16_t>(w)), wa = vdupq_n_u16(static_cast<uint16_t>(256 - w));
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint16x8_t r0 = blend16_neon(a + i, b + i, wa, wb), r1 = blend16_neon(a + i + 8, b + i + 8, wa, wb);
    vst1q_u8(out + i, vcombine_u8(vmovn_u16(r0), vmovn_u16(r1)));
  }
  if (i < n) mcvResizeBlendRows(a + i, b + i, out + i, n - i, w);
}

void down2_row_neon(const uint8_t* r0, const uint8_t* r1, uint8_t* out, int32_t n) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // vpaddlq_u8 adds neighbouring bytes of the upper row into 16-bit lanes, vpadalq_u8 adds the
    // lower row's pairs on top, and the narrowing shift takes the floored mean. Results match
    // down2_row_avx2 byte for byte.
    const uint16x8_t a = vpaddlq_u8(vld1q_u8(r0 + 2 * i)), b = vpaddlq_u8(vld1q_u8(r0 + 2 * i + 16));
    const uint16x8_t c = vpadalq_u8(a, vld1q_u8(r1 + 2 * i)), d = vpadalq_u8(b, vld1q_u8(r1 + 2 * i + 16));
    vst1q_u8(out + i, vcombine_u8(vshrn_n_u16(c, 2), vshrn_n_u16(d, 2)));
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]) >> 2);
}
#endif

// Picks the body for the inner columns; w is the source width and out needs 2w entries, of which
// the first and last stay unwritten here. On x86-64 the portable loop runs when the CPU lacks
// AVX2.
void up2_body(const uint8_t* s, uint16_t* out, int32_t w) {
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) return up2_inner_avx2(s, out, w);
#endif
#ifdef __ARM_NEON
  return up2_inner_neon(s, out, w);
#else
  up2_inner(s, out, w);
#endif
}

void down2_body(const uint8_t* r0, const uint8_t* r1, uint8_t* out, int32_t n) {
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) return down2_row_avx2(r0, r1, out, n);
#endif
#ifdef __ARM_NEON
  return down2_row_neon(r0, r1, out, n);
#else
  down_row<2>(r0, r1, out, n);
#endif
}

}  // namespace

// Chroma pairs of a 2x upscale: destination pair k >= 1 copies source pair (k - 1) / 2.
static void dup_pairs_tail(const uint8_t* s, uint8_t* d, int32_t from, int32_t pairs) {
  // from must be at least 1: k = 0 would give j = -2 and read before s, which is why pair 0 is
  // copied separately. Pairs 1 and 2 copy source pair 0, pairs 3 and 4 source pair 1.
  for (int32_t k = from; k < pairs; ++k) {
    const int32_t j = 2 * ((k - 1) >> 1);
    d[2 * k] = s[j];
    d[2 * k + 1] = s[j + 1];
  }
}

#ifdef LUMI_SIMD_AVX2
static __attribute__((target("avx2"))) void dup_pairs_avx2(const uint8_t* s, uint8_t* d, int32_t pairs) {
  d[0] = s[0];
  d[1] = s[1];
  int32_t j = 0;
  // A step reads source pairs j to j + 7 and writes destination pairs 2j + 1 to 2j + 16, so 2j +
  // 17 pairs must exist. With 20 pairs one step runs and the tail fills 17 to 19.
  for (; 2 * j + 17 <= pairs; j += 8) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * j)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 + 4 * j), _mm256_or_si256(w, _mm256_slli_epi32(w, 16)));
  }
  dup_pairs_tail(s, d, 2 * j + 1, pairs);
}
#endif

#ifdef __ARM_NEON
static void dup_pairs_neon(const uint8_t* s, uint8_t* d, int32_t pairs) {
  d[0] = s[0];
  d[1] = s[1];
  int32_t j = 0;
  for (; 2 * j + 17 <= pairs; j += 8) {
    const uint8x16_t v = vld1q_u8(s + 2 * j);
    const uint16x8_t w = vreinterpretq_u16_u8(v);
    const uint16x8x2_t z = vzipq_u16(w, w);
    vst1q_u8(d + 2 + 4 * j, vreinterpretq_u8_u16(z.val[0]));
    vst1q_u8(d + 2 + 4 * j + 16, vreinterpretq_u8_u16(z.val[1]));
  }
  dup_pairs_tail(s, d, 2 * j + 1, pairs);
}
#endif

// Chroma pairs of an exact downscale: pair k from byte c + stride k of the source row.
static void stride_pairs_tail(const uint8_t* s, uint8_t* d, int32_t from, int32_t pairs, int32_t c, int32_t stride) {
  for (int32_t k = from; k < pairs; ++k) std::memcpy(d + 2 * k, s + c + stride * k, 2);
}

#ifdef LUMI_SIMD_AVX2
// Every other pair: 16 pairs from 64 bytes a step, the last load ending inside the row.
static __attribute__((target("avx2"))) int32_t every_other_pair_avx2(const uint8_t* s, uint8_t* d, int32_t pairs) {
  // In each 16-byte half this keeps the pairs at bytes 0, 4, 8 and 12 and zeroes the upper eight
  // bytes, which the unpack then leaves out.
  const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12,
                                        13, -1, -1, -1, -1, -1, -1, -1, -1);
  int32_t k = 0;
  // The two loads reach byte 4k + 63, two past the last pair they deliver. Asking for a
  // seventeenth pair, at bytes 4k + 64 and 4k + 65, keeps them inside the row.
  for (; k + 17 <= pairs; k += 16) {
    const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * k)), pick);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * k + 32)), pick);
    // a: pairs 0-1 | 2-3 in the low 8 bytes of each half, b likewise for 4-7.
    const __m256i ab = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * k), ab);
  }
  return k;
}
#endif

// Recognises a chroma table whose byte offsets rise evenly, such as 2, 6, 10 with c = 2 and stride
// 4. A single entry off that line rejects it, and the outputs are set only on true.
bool exact_pair_stride(const uint16_t* ci, int32_t pairs, int32_t* c, int32_t* stride) {
  if (!lumi_color::SimdBodiesOn() || pairs < 2) return false;
  const int32_t c0 = ci[0], st = ci[1] - ci[0];
  if (st != 4 && st != 8 && st != 16) return false;
  for (int32_t k = 0; k < pairs; ++k)
    if (ci[k] != c0 + st * k) return false;
  *c = c0;
  *stride = st;
  return true;
}

void copy_stride_pairs(const uint8_t* s, uint8_t* d, int32_t pairs, int32_t c, int32_t stride) {
  int32_t k = 0;
#ifdef LUMI_SIMD_AVX2
  // The vector body gets s + c as its base, whereas the tail adds c itself; k carries the number
  // of pairs already done, 0 for strides 8 and 16.
  if (lumi_color::kHasAvx2 && stride == 4) k = every_other_pair_avx2(s + c, d, pairs);
#endif
  stride_pairs_tail(s, d, k, pairs, c, stride);
}

// Accepts offsets 0, 0, 0, 2, 2, 4, 4 and so on, the table copy_dup_pairs reproduces without
// reading it. Pair 0 is tested apart since the formula starts at 1.
bool exact_pair_dup(const uint16_t* ci, int32_t pairs) {
  if (!lumi_color::SimdBodiesOn() || pairs < 2 || ci[0] != 0) return false;
  for (int32_t k = 1; k < pairs; ++k)
    if (ci[k] != 2 * ((k - 1) >> 1)) return false;
  return true;
}

void copy_dup_pairs(const uint8_t* s, uint8_t* d, int32_t pairs) {
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) return dup_pairs_avx2(s, d, pairs);
#endif
#ifdef __ARM_NEON
  dup_pairs_neon(s, d, pairs);
#else
  d[0] = s[0];
  d[1] = s[1];
  dup_pairs_tail(s, d, 1, pairs);
#endif
}

// Blend of two 2x-upscale passes (every value a multiple of 64) at a weight that is a
// multiple of 64: (a wa + b wb) >> 16 is then ((a >> 6) (wa >> 6) + (b >> 6) (wb >> 6)) >> 4,
// small enough for 16-bit lanes without the split at the byte.
LUMI_ROW_CLONES static void up2_blend_plain(const uint16_t* __restrict a, const uint16_t* __restrict b,
                                            uint8_t* __restrict out, int32_t n, int32_t w) {
  // The weights become 0 to 4 and the samples at most 1020, so sums stop at 4080. With 32000,
  // 44800 and w = 64 this is (500 * 3 + 700 * 1) >> 4 = 137, as the full blend gives.
  const uint16_t wb = static_cast<uint16_t>(w >> 6), wa = static_cast<uint16_t>(4 - wb);
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(((a[i] >> 6) * wa + (b[i] >> 6) * wb) >> 4);
}

#ifdef LUMI_SIMD_AVX2
static __attribute__((target("avx2"))) void up2_blend_avx2(const uint16_t* a, const uint16_t* b, uint8_t* out,
                                                          int32_t n, int32_t w) {
  const __m256i wb = _mm256_set1_epi16(static_cast<int16_t>(w >> 6)), wa = _mm256_set1_epi16(static_cast<int16_t>(4 - (w >> 6)));
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i r[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i av = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16 * h)), 6);
      const __m256i bv = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16 * h)), 6);
      r[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(av, wa), _mm256_mullo_epi16(bv, wb)), 4);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(r[0], r[1]), 0xD8));
  }
  if (i < n) up2_blend_plain(a + i, b + i, out + i, n - i, w);
}
#endif

// (3 a' + b') >> 4 and (a' + 3 b') >> 4 with a' = a >> 6, b' = b >> 6: up2_blend_plain at 64
// and 192, the shared sum taken once.
LUMI_ROW_CLONES static void up2_blend2_plain(const uint16_t* __restrict a, const uint16_t* __restrict b,
                                             uint8_t* __restrict o1, uint8_t* __restrict o2, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t av = static_cast<uint16_t>(a[i] >> 6), bv = static_cast<uint16_t>(b[i] >> 6);
    const uint16_t sum = static_cast<uint16_t>(av + bv);
    // For 500 and 700 the sum is 1200: adding 1000 gives 2200 >> 4 = 137, and adding 1400 gives
    // 2600 >> 4 = 162.
    o1[i] = static_cast<uint8_t>(static_cast<uint16_t>(sum + 2 * av) >> 4);
    o2[i] = static_cast<uint8_t>(static_cast<uint16_t>(sum + 2 * bv) >> 4);
  }
}

#ifdef LUMI_SIMD_AVX2
// A row of 32-byte steps whose start is 16-byte aligned goes out in streaming stores; other
// rows in ordinary ones (an ordinary store into a line being streamed would drain it early).
template <bool kStream>
__attribute__((target("avx2"))) static inline void put32(uint8_t* p, __m256i v) {
  if (kStream) {
    // Two 16-byte streaming stores are used because the row is promised only 16-byte alignment; a
    // 32-byte one would fault on a half-aligned address.
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i*>(p) + 1, _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

// Columns i .. i + 31 of both rows.
__attribute__((target("avx2"))) static inline void up2_blend2_32(const uint16_t* a, const uint16_t* b, int32_t i,
                                                                __m256i* v1, __m256i* v2) {
  __m256i r1[2], r2[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i av = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16 * h)), 6);
    const __m256i bv = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16 * h)), 6);
    const __m256i sum = _mm256_add_epi16(av, bv);
    r1[h] = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_add_epi16(av, av)), 4);
    r2[h] = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_add_epi16(bv, bv)), 4);
  }
  *v1 = _mm256_permute4x64_epi64(_mm256_packus_epi16(r1[0], r1[1]), 0xD8);
  *v2 = _mm256_permute4x64_epi64(_mm256_packus_epi16(r2[0], r2[1]), 0xD8);
}

template <bool kStream1, bool kStream2>
static __attribute__((target("avx2"))) void up2_blend2_avx2(const uint16_t* a, const uint16_t* b, uint8_t* o1,
                                                           uint8_t* o2, int32_t n) {
  int32_t i = 0;
  // Steps of 32 keep the alignment the caller checked at column 0, so it holds for each streamed
  // store in the row.
  for (; i + 32 <= n; i += 32) {
    __m256i v1, v2;
    up2_blend2_32(a, b, i, &v1, &v2);
    put32<kStream1>(o1 + i, v1);
    put32<kStream2>(o2 + i, v2);
  }
  if (i < n) up2_blend2_plain(a + i, b + i, o1 + i, o2 + i, n - i);
}

// n bytes of s to d, d 32-byte aligned, in streaming stores down to 8 bytes; the last n % 8
// bytes (rows whose width is no multiple of 8) in ordinary ones.
__attribute__((target("avx2"))) static inline void stream_tail(uint8_t* d, const uint8_t* s, int32_t n) {
  // n is below 32 here, so one step of 16 and one of 8 leave at most 7 bytes: 29 splits into 16, 8
  // and 5.
  if (n >= 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    d += 16, s += 16, n -= 16;
  }
  if (n >= 8) {
    long long w;
    memcpy(&w, s, 8);
    _mm_stream_si64(reinterpret_cast<long long*>(d), w);
    d += 8, s += 8, n -= 8;
  }
  memcpy(d, s, static_cast<size_t>(n));
}

// Both rows on 32-byte lines from the same place of a line, 16-byte aligned, at least 64
// columns: whole-line streaming stores (twice the rate of 16-byte ones here), the columns
// before the first line boundary and after the last from vectors on the stack.
static __attribute__((target("avx2"))) void up2_blend2_lines(const uint16_t* a, const uint16_t* b, uint8_t* o1,
                                                            uint8_t* o2, int32_t n) {
  __m256i v1, v2;
  int32_t i = 0;
  // With 16-byte alignment given, a set bit means o1 sits 16 bytes into its line, and o2 does as
  // well. Storing the low half alone brings both to a boundary; the loop recomputes columns 16 to
  // 31.
  if (reinterpret_cast<uintptr_t>(o1) & 31) {
    up2_blend2_32(a, b, 0, &v1, &v2);
    _mm_stream_si128(reinterpret_cast<__m128i*>(o1), _mm256_castsi256_si128(v1));
    _mm_stream_si128(reinterpret_cast<__m128i*>(o2), _mm256_castsi256_si128(v2));
    i = 16;
  }
  for (; i + 32 <= n; i += 32) {
    up2_blend2_32(a, b, i, &v1, &v2);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(o1 + i), v1);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(o2 + i), v2);
  }
  if (i < n) {
    alignas(32) uint8_t t1[32], t2[32];
    // Recomputes the last 32 columns so that no read passes n, then uses their end. With aligned
    // rows and n = 70, i is 64, the block spans 38 to 69 and the six bytes wanted start at t1 +
    // 26.
    up2_blend2_32(a, b, n - 32, &v1, &v2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t1), v1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t2), v2);
    stream_tail(o1 + i, t1 + (32 - (n - i)), n - i);
    stream_tail(o2 + i, t2 + (32 - (n - i)), n - i);
  }
}
#endif

// Makes two destination rows between a and b, with b weighing 64 and 192. stream is a request,
// honoured per row where AVX2 and alignment allow. No fence is issued, so streamed rows need
// StreamFence after the last one.
void up2_blend2(const uint16_t* a, const uint16_t* b, uint8_t* out1, uint8_t* out2, int32_t n, bool stream) {
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) {
    const bool s1 = stream && (reinterpret_cast<uintptr_t>(out1) & 15) == 0;
    const bool s2 = stream && (reinterpret_cast<uintptr_t>(out2) & 15) == 0;
    if (s1 && s2 && n >= 64 && ((reinterpret_cast<uintptr_t>(out1) ^ reinterpret_cast<uintptr_t>(out2)) & 31) == 0)
      return up2_blend2_lines(a, b, out1, out2, n);
    if (s1 && s2) return up2_blend2_avx2<true, true>(a, b, out1, out2, n);
    if (s1) return up2_blend2_avx2<true, false>(a, b, out1, out2, n);
    if (s2) return up2_blend2_avx2<false, true>(a, b, out1, out2, n);
    return up2_blend2_avx2<false, false>(a, b, out1, out2, n);
  }
#endif
  (void)stream;
  up2_blend2_plain(a, b, out1, out2, n);
}

bool up2_blend(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w) {
  // Refusing leaves out untouched, so the caller can take the general blend. Weights 0, 64, 128,
  // 192 and 256 pass. That a and b hold multiples of 64 is not tested; other values would lose
  // their low six bits.
  if ((w & 63) != 0 || w < 0 || w > 256 || !lumi_color::SimdBodiesOn()) return false;
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) {
    up2_blend_avx2(a, b, out, n, w);
    return true;
  }
#endif
  up2_blend_plain(a, b, out, n, w);
  return true;
}

void blend_rows(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w) {
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2 && lumi_color::SimdBodiesOn()) return blend_rows_avx2(a, b, out, n, w);
#endif
#ifdef __ARM_NEON
  if (lumi_color::SimdBodiesOn()) return blend_rows_neon(a, b, out, n, w);
#endif
  mcvResizeBlendRows(a, b, out, n, w);
}

// Fills the column tables for a source that is exactly 2, 4 or 8 times as wide and names the step;
// on kStepNone they are left as they were.
ExactStep exact_down_tables(int32_t w, int32_t W, uint16_t* x0, uint16_t* t) {
  if (!lumi_color::SimdBodiesOn() || W < 1 || w > kCenterMaxSide) return kStepNone;
  for (int32_t f : {2, 4, 8}) {
    if (static_cast<int64_t>(W) * f != w) continue;
    for (int32_t i = 0; i < W; ++i) {
      // w = 16 and W = 4 give f = 4 and left samples 1, 5, 9, 13, each averaged with its right
      // neighbour.
      x0[i] = static_cast<uint16_t>(f * i + f / 2 - 1);
      t[i] = 128;
    }
    // The factor is cast straight to the enum, so the kStepDown enumerators must keep the values
    // 2, 4 and 8.
    return static_cast<ExactStep>(f);
  }
  return kStepNone;
}

// Reads finished tables instead of filling them. Each entry a fast step would ignore is compared
// with the exact pattern, because exact_pass no longer consults it afterwards.
ExactStep exact_columns(int32_t w, int32_t W, const uint16_t* x0, const uint16_t* t) {
  if (!lumi_color::SimdBodiesOn() || w < 2 || W < 1) return kStepNone;
  if (W == 2 * w) {
    // The end columns are left out because exact_pass still reads their table entries. Inside,
    // column 1 must be sample 0 at 64 and column 2 sample 0 at 192, matching up2_inner.
    for (int32_t i = 1; i + 1 < W; ++i) {
      const int32_t k = i >> 1;
      const bool odd = i & 1;
      if (x0[i] != (odd ? k : k - 1) || t[i] != (odd ? 64 : 192)) return kStepNone;
    }
    return kStepUp2;
  }
  for (int32_t f : {2, 4, 8}) {
    if (static_cast<int64_t>(W) * f != w) continue;
    for (int32_t i = 0; i < W; ++i)
      if (x0[i] != f * i + f / 2 - 1 || t[i] != 128) return kStepNone;
    return static_cast<ExactStep>(f);
  }
  return kStepNone;
}

// n counts output columns. The down steps ignore x0 and t, so step must have been found for the
// same widths; kStepNone takes the table-driven pair_pass.
void exact_pass(ExactStep step, const uint8_t* s, uint16_t* out, int32_t n, const uint16_t* x0, const uint16_t* t) {
  switch (step) {
    case kStepUp2:
      // The two end columns keep their table entries (one sample at full weight).
      out[0] = weigh(s, x0[0], t[0]);
      up2_body(s, out, n >> 1);
      out[n - 1] = weigh(s, x0[n - 1], t[n - 1]);
      break;
    case kStepDown2: down_pass<2>(s, out, n); break;
    case kStepDown4: down_pass<4>(s, out, n); break;
    case kStepDown8: down_pass<8>(s, out, n); break;
    default: pair_pass(s, out, n, x0, t); break;
  }
}

// Halves rows first to end - 1 straight from source to destination, with no 16-bit rows between.
// False means nothing was written and the caller must take another path.
bool exact_down2_plane(ExactStep step, int32_t h, int32_t H, const uint8_t* s, int32_t sp, uint8_t* d, int32_t dp,
                       int32_t n, int32_t first, int32_t end) {
  if (step != kStepDown2 || h != 2 * H || !lumi_color::SimdBodiesOn()) return false;
  const ptrdiff_t src = sp, dst = dp;
#ifdef LUMI_SIMD_AVX2
  if (lumi_color::kHasAvx2) {
    for (int32_t y = first; y < end; ++y)
      down2_row_avx2(s + 2 * y * src, s + (2 * y + 1) * src, d + y * dst, n);
    return true;
  }
#endif
  for (int32_t y = first; y < end; ++y) down2_body(s + 2 * y * src, s + (2 * y + 1) * src, d + y * dst, n);
  return true;
}

// Serves a row whose two source rows weigh the same; with another weight or step it returns false
// before writing, and the horizontal passes and blend remain to be done.
bool exact_down_row(ExactStep step, const uint8_t* r0, const uint8_t* r1, int32_t wy, uint8_t* out, int32_t n) {
  if (wy != 128) return false;
  switch (step) {
    case kStepDown2: down2_body(r0, r1, out, n); return true;
    case kStepDown4: down_row<4>(r0, r1, out, n); return true;
    case kStepDown8: down_row<8>(r0, r1, out, n); return true;
    default: return false;
  }
}

}  // namespace lumi_resize

