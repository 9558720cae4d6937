// Vector bodies of YUV to RGB rows: AVX2 (picked at load time) on x86-64, NEON on ARM.
// The arithmetic is the scalar row's in 16-bit lanes: u, v less 128, products shifted
// arithmetically by 5, sums clamped to 0..255.
#include "simd_color.h"

namespace lumi_color {

namespace {

#ifdef LUMI_SIMD_AVX2
// Chroma terms of 16 pairs (lane k of each vector is pair k).
struct Terms {
  __m256i rt, gt, bt;
};
// Channel bytes of 32 pixels in pixel order.
struct Rgb32Px {
  __m256i r, g, b;
};

__attribute__((target("avx2"))) inline Terms ChromaTerms(__m256i uu, __m256i vv) {
  const __m256i c128 = _mm256_set1_epi16(128);
  uu = _mm256_sub_epi16(uu, c128);
  vv = _mm256_sub_epi16(vv, c128);
  Terms t;
  t.rt = _mm256_srai_epi16(_mm256_mullo_epi16(vv, _mm256_set1_epi16(45)), 5);
  t.gt = _mm256_add_epi16(_mm256_srai_epi16(_mm256_mullo_epi16(uu, _mm256_set1_epi16(11)), 5),
                          _mm256_srai_epi16(_mm256_mullo_epi16(vv, _mm256_set1_epi16(23)), 5));
  t.bt = _mm256_srai_epi16(_mm256_mullo_epi16(uu, _mm256_set1_epi16(57)), 5);
  return t;
}

// Even and odd pixels' sums clamped to 0..255 (the saturating pack) and put back in pixel
// order: the pack leaves even 0-7, odd 0-7 in each 128-bit half, the shuffle zips them.
__attribute__((target("avx2"))) inline __m256i Join(__m256i e, __m256i o) {
  const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11,
                                       4, 12, 5, 13, 6, 14, 7, 15);
  return _mm256_shuffle_epi8(_mm256_packus_epi16(e, o), zip);
}

__attribute__((target("avx2"))) inline Rgb32Px Convert(const uint8_t* y, const Terms& t) {
  const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i ye = _mm256_and_si256(yy, _mm256_set1_epi16(0xFF)), yo = _mm256_srli_epi16(yy, 8);
  Rgb32Px p;
  p.r = Join(_mm256_add_epi16(ye, t.rt), _mm256_add_epi16(yo, t.rt));
  p.g = Join(_mm256_sub_epi16(ye, t.gt), _mm256_sub_epi16(yo, t.gt));
  p.b = Join(_mm256_add_epi16(ye, t.bt), _mm256_add_epi16(yo, t.bt));
  return p;
}

// Four-byte pixels of the 32 in c0..c3 (bytes 0..3 of each pixel) as four vectors in pixel
// order.
__attribute__((target("avx2"))) inline void Interleave4(__m256i c0, __m256i c1, __m256i c2, __m256i c3,
                                                       __m256i q[4]) {
  const __m256i a_lo = _mm256_unpacklo_epi8(c0, c1), a_hi = _mm256_unpackhi_epi8(c0, c1);
  const __m256i b_lo = _mm256_unpacklo_epi8(c2, c3), b_hi = _mm256_unpackhi_epi8(c2, c3);
  const __m256i p0 = _mm256_unpacklo_epi16(a_lo, b_lo);  // pixels 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(a_lo, b_lo);  // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(a_hi, b_hi);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(a_hi, b_hi);  // 12-15 | 28-31
  q[0] = _mm256_permute2x128_si256(p0, p1, 0x20);
  q[1] = _mm256_permute2x128_si256(p2, p3, 0x20);
  q[2] = _mm256_permute2x128_si256(p0, p1, 0x31);
  q[3] = _mm256_permute2x128_si256(p2, p3, 0x31);
}

// With kStream the four-byte pixels go out in streaming stores, o 32-byte aligned.
template <int kBpp, bool kStream = false>
__attribute__((target("avx2"))) inline void Store(const Rgb32Px& p, int r_at, __m256i a, uint8_t* o) {
  // Drops byte 3 of each pixel of a 128-bit half.
  const __m256i to3 = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                       10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i c0 = r_at == 0 ? p.r : p.b, c2 = r_at == 0 ? p.b : p.r;
  __m256i q[4];
  Interleave4(c0, p.g, c2, a, q);
  if (kBpp == 4) {
    for (int i = 0; i < 4; ++i) {
      if (kStream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(o + 32 * i), q[i]);
      else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * i), q[i]);
    }
  } else {
    // Each half holds four pixels; its 12 bytes go out with a 16-byte store whose last four
    // bytes the next store (or the caller's remainder) overwrites.
    for (int i = 0; i < 4; ++i) {
      const __m256i t = _mm256_shuffle_epi8(q[i], to3);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24 * i), _mm256_castsi256_si128(t));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24 * i + 12), _mm256_extracti128_si256(t, 1));
    }
  }
}

// Pairs k .. k + 15 of one or two rows (y1 null: one) over the same chroma, into the
// block's own places o0 and o1.
template <int kBpp, bool kStream = false>
__attribute__((target("avx2"))) inline void BlockAt(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                    const uint8_t* v, int cs, uint8_t* o0, uint8_t* o1, int32_t k,
                                                    int r_at, __m256i a) {
  const uint8_t* c = u < v ? u : v;
  const bool u_first = u < v;
  __m256i uu, vv;
  if (cs == 1) {
    uu = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + k)));
    vv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)));
  } else {
    const __m256i cc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 2 * k));
    const __m256i first = _mm256_and_si256(cc, _mm256_set1_epi16(0xFF)), second = _mm256_srli_epi16(cc, 8);
    uu = u_first ? first : second;
    vv = u_first ? second : first;
  }
  const Terms t = ChromaTerms(uu, vv);
  Store<kBpp, kStream>(Convert(y0 + 2 * k, t), r_at, a, o0);
  if (y1) Store<kBpp, kStream>(Convert(y1 + 2 * k, t), r_at, a, o1);
}

template <int kBpp>
__attribute__((target("avx2"))) inline void BlockAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                      const uint8_t* v, int cs, uint8_t* out0, uint8_t* out1,
                                                      int32_t k, int r_at, __m256i a) {
  const ptrdiff_t at = static_cast<ptrdiff_t>(kBpp) * 2 * k;
  BlockAt<kBpp>(y0, y1, u, v, cs, out0 + at, y1 ? out1 + at : nullptr, k, r_at, a);
}

// n bytes (a multiple of 8) to an 8-byte aligned d in streaming stores, widest first.
__attribute__((target("avx2"))) inline void StreamBytes(uint8_t* d, const uint8_t* s, int32_t n) {
  while (n > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(d);
    int32_t step = 8;
    if ((at & 31) == 0 && n >= 32) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
      step = 32;
    } else if ((at & 15) == 0 && n >= 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
      step = 16;
    } else {
      long long w;
      __builtin_memcpy(&w, s, 8);
      _mm_stream_si64(reinterpret_cast<long long*>(d), w);
    }
    d += step;
    s += step;
    n -= step;
  }
}

// Rows of four-byte pixels in streaming stores only: an ordinary store into a line that
// streamed stores are filling drains them early. Both rows start at the same place of a
// 32-byte line, 8-byte aligned; the pairs before the first whole line and after the last
// come out of blocks built on the stack.
__attribute__((target("avx2"))) void StreamRows(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                               const uint8_t* v, int cs, uint8_t* out0, uint8_t* out1,
                                               int32_t pairs, int r_at, __m256i a) {
  alignas(32) uint8_t t0[128], t1[128];
  const int32_t head = static_cast<int32_t>(((32 - (reinterpret_cast<uintptr_t>(out0) & 31)) & 31) / 8);
  if (head) {
    BlockAt<4>(y0, y1, u, v, cs, t0, t1, 0, r_at, a);
    StreamBytes(out0, t0, 8 * head);
    if (y1) StreamBytes(out1, t1, 8 * head);
  }
  int32_t k = head;
  for (; k + 16 <= pairs; k += 16)
    BlockAt<4, true>(y0, y1, u, v, cs, out0 + 8 * k, y1 ? out1 + 8 * k : nullptr, k, r_at, a);
  if (k < pairs) {
    const int32_t from = pairs - 16;
    BlockAt<4>(y0, y1, u, v, cs, t0, t1, from, r_at, a);
    StreamBytes(out0 + 8 * k, t0 + 8 * (k - from), 8 * (pairs - k));
    if (y1) StreamBytes(out1 + 8 * k, t1 + 8 * (k - from), 8 * (pairs - k));
  }
}

// ---- AVX-512 (BW) bodies of four-byte pixels: the same steps on 64 pixels a row ----
#define LUMI_AVX512 __attribute__((target("avx512f,avx512bw")))

struct Terms512 {
  __m512i rt, gt, bt;
};

LUMI_AVX512 inline Terms512 ChromaTerms512(__m512i uu, __m512i vv) {
  const __m512i c128 = _mm512_set1_epi16(128);
  uu = _mm512_sub_epi16(uu, c128);
  vv = _mm512_sub_epi16(vv, c128);
  Terms512 t;
  t.rt = _mm512_srai_epi16(_mm512_mullo_epi16(vv, _mm512_set1_epi16(45)), 5);
  t.gt = _mm512_add_epi16(_mm512_srai_epi16(_mm512_mullo_epi16(uu, _mm512_set1_epi16(11)), 5),
                          _mm512_srai_epi16(_mm512_mullo_epi16(vv, _mm512_set1_epi16(23)), 5));
  t.bt = _mm512_srai_epi16(_mm512_mullo_epi16(uu, _mm512_set1_epi16(57)), 5);
  return t;
}

LUMI_AVX512 inline __m512i Join512(__m512i e, __m512i o) {
  // 0, 8, 1, 9, ... 7, 15 in every 128-bit lane.
  const long long lo = 0x0B030A0209010800LL, hi = 0x0F070E060D050C04LL;
  const __m512i zip = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
  return _mm512_shuffle_epi8(_mm512_packus_epi16(e, o), zip);
}

// Pairs k .. k + 31 of one or two rows (y1 null: one) into o0 and o1; with kStream in
// streaming stores, o0 and o1 64-byte aligned.
template <bool kStream>
LUMI_AVX512 inline void Block512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                                 uint8_t* o0, uint8_t* o1, int32_t k, int r_at, __m512i a) {
  __m512i uu, vv;
  if (cs == 1) {
    uu = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + k)));
    vv = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)));
  } else {
    const bool u_first = u < v;
    const __m512i cc = _mm512_loadu_si512((u_first ? u : v) + 2 * k);
    const __m512i first = _mm512_and_si512(cc, _mm512_set1_epi16(0xFF)), second = _mm512_srli_epi16(cc, 8);
    uu = u_first ? first : second;
    vv = u_first ? second : first;
  }
  const Terms512 t = ChromaTerms512(uu, vv);
  for (int row = 0; row < 2; ++row) {
    const uint8_t* y = row ? y1 : y0;
    uint8_t* o = row ? o1 : o0;
    if (!y) break;
    const __m512i yy = _mm512_loadu_si512(y + 2 * k);
    const __m512i ye = _mm512_and_si512(yy, _mm512_set1_epi16(0xFF)), yo = _mm512_srli_epi16(yy, 8);
    const __m512i r = Join512(_mm512_add_epi16(ye, t.rt), _mm512_add_epi16(yo, t.rt));
    const __m512i g = Join512(_mm512_sub_epi16(ye, t.gt), _mm512_sub_epi16(yo, t.gt));
    const __m512i b = Join512(_mm512_add_epi16(ye, t.bt), _mm512_add_epi16(yo, t.bt));
    const __m512i c0 = r_at == 0 ? r : b, c2 = r_at == 0 ? b : r;
    // Bytes of four channels into pixels: the unpacks work inside 128-bit lanes (lane L
    // then holds pixels 16 L + 4 m .. 16 L + 4 m + 3 in p[m]), the lane shuffles put the
    // 16 pieces in pixel order.
    const __m512i a_lo = _mm512_unpacklo_epi8(c0, g), a_hi = _mm512_unpackhi_epi8(c0, g);
    const __m512i b_lo = _mm512_unpacklo_epi8(c2, a), b_hi = _mm512_unpackhi_epi8(c2, a);
    const __m512i p0 = _mm512_unpacklo_epi16(a_lo, b_lo), p1 = _mm512_unpackhi_epi16(a_lo, b_lo);
    const __m512i p2 = _mm512_unpacklo_epi16(a_hi, b_hi), p3 = _mm512_unpackhi_epi16(a_hi, b_hi);
    const __m512i lanes01 = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), lanes23 = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    const __m512i even = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13), odd = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
    const __m512i t0 = _mm512_permutex2var_epi64(p0, lanes01, p1), t1 = _mm512_permutex2var_epi64(p2, lanes01, p3);
    const __m512i t2 = _mm512_permutex2var_epi64(p0, lanes23, p1), t3 = _mm512_permutex2var_epi64(p2, lanes23, p3);
    const __m512i q[4] = {_mm512_permutex2var_epi64(t0, even, t1), _mm512_permutex2var_epi64(t0, odd, t1),
                          _mm512_permutex2var_epi64(t2, even, t3), _mm512_permutex2var_epi64(t2, odd, t3)};
    for (int i = 0; i < 4; ++i) {
      if (kStream)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(o + 64 * i), q[i]);
      else
        _mm512_storeu_si512(o + 64 * i, q[i]);
    }
  }
}

// StreamRows on 64-byte lines: 0 to 7 pairs before the first, 0 to 31 after the last.
LUMI_AVX512 void StreamRows512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                               uint8_t* out0, uint8_t* out1, int32_t pairs, int r_at, __m512i a) {
  alignas(64) uint8_t t0[256], t1[256];
  const int32_t head = static_cast<int32_t>(((64 - (reinterpret_cast<uintptr_t>(out0) & 63)) & 63) / 8);
  if (head) {
    Block512<false>(y0, y1, u, v, cs, t0, t1, 0, r_at, a);
    StreamBytes(out0, t0, 8 * head);
    if (y1) StreamBytes(out1, t1, 8 * head);
  }
  int32_t k = head;
  for (; k + 32 <= pairs; k += 32)
    Block512<true>(y0, y1, u, v, cs, out0 + 8 * k, y1 ? out1 + 8 * k : nullptr, k, r_at, a);
  if (k < pairs) {
    const int32_t from = pairs - 32;
    Block512<false>(y0, y1, u, v, cs, t0, t1, from, r_at, a);
    StreamBytes(out0 + 8 * k, t0 + 8 * (k - from), 8 * (pairs - k));
    if (y1) StreamBytes(out1 + 8 * k, t1 + 8 * (k - from), 8 * (pairs - k));
  }
}

// Four-byte rows of at least 32 pairs; the last block steps back as in the AVX2 body.
LUMI_AVX512 void Lead512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                         uint8_t* out0, uint8_t* out1, int32_t pairs, int r_at, uint8_t alpha, bool stream) {
  const __m512i a = _mm512_set1_epi8(static_cast<char>(alpha));
  if (stream && pairs >= 64) {
    const uintptr_t m0 = reinterpret_cast<uintptr_t>(out0) & 63;
    const uintptr_t m1 = y1 ? reinterpret_cast<uintptr_t>(out1) & 63 : m0;
    if ((m0 & 7) == 0 && m1 == m0) return StreamRows512(y0, y1, u, v, cs, out0, out1, pairs, r_at, a);
    // Rows that share only their place in a 32-byte line.
    if ((m0 & 7) == 0 && ((m1 ^ m0) & 31) == 0)
      return StreamRows(y0, y1, u, v, cs, out0, out1, pairs, r_at, _mm256_set1_epi8(static_cast<char>(alpha)));
  }
  for (int32_t k = 0;; k += 32) {
    if (k > pairs - 32) k = pairs - 32;
    Block512<false>(y0, y1, u, v, cs, out0 + 8 * k, y1 ? out1 + 8 * k : nullptr, k, r_at, a);
    if (k == pairs - 32) break;
  }
}

// One or two rows (y1, out1 null: one) over the same chroma.
template <int kBpp>
__attribute__((target("avx2"))) int32_t LeadAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                const uint8_t* v, int cs, uint8_t* out0, uint8_t* out1, int32_t pairs,
                                                int r_at, uint8_t alpha, bool stream) {
  const __m256i a = _mm256_set1_epi8(static_cast<char>(alpha));
  if (kBpp == 3) {
    int32_t k = 0;
    for (; k + 16 < pairs; k += 16) BlockAvx2<3>(y0, y1, u, v, cs, out0, out1, k, r_at, a);
    return k;
  }
  // Four-byte pixels: a block writes exactly its 32 pixels, so the last block may overlap
  // the one before it and end the row (a pixel written twice gets the same bytes); the
  // scalar code would otherwise take an eighth of the time for the last 32 pixels. (Blocks
  // moved onto 32-byte store lines measured slower, not faster.)
  if (pairs < 16) return 0;
  const uintptr_t m0 = reinterpret_cast<uintptr_t>(out0) & 31;
  if (stream && pairs >= 32 && (m0 & 7) == 0 && (!y1 || (reinterpret_cast<uintptr_t>(out1) & 31) == m0)) {
    StreamRows(y0, y1, u, v, cs, out0, out1, pairs, r_at, a);
    return pairs;
  }
  for (int32_t k = 0;; k += 16) {
    if (k > pairs - 16) k = pairs - 16;
    BlockAvx2<4>(y0, y1, u, v, cs, out0, out1, k, r_at, a);
    if (k == pairs - 16) break;
  }
  return pairs;
}
#endif

#ifdef __ARM_NEON
inline uint8x16_t Join(int16x8_t e, int16x8_t o) {
  const uint8x8x2_t z = vzip_u8(vqmovun_s16(e), vqmovun_s16(o));
  return vcombine_u8(z.val[0], z.val[1]);
}

template <int kBpp>
inline void StoreNeon(const uint8_t* y, int16x8_t rt, int16x8_t gt, int16x8_t bt, int r_at, uint8_t alpha,
                      uint8_t* o) {
  const uint8x8x2_t yy = vld2_u8(y);
  const int16x8_t ye = vreinterpretq_s16_u16(vmovl_u8(yy.val[0])), yo = vreinterpretq_s16_u16(vmovl_u8(yy.val[1]));
  const uint8x16_t r = Join(vaddq_s16(ye, rt), vaddq_s16(yo, rt));
  const uint8x16_t g = Join(vsubq_s16(ye, gt), vsubq_s16(yo, gt));
  const uint8x16_t b = Join(vaddq_s16(ye, bt), vaddq_s16(yo, bt));
  if (kBpp == 4) {
    uint8x16x4_t px;
    px.val[0] = r_at == 0 ? r : b;
    px.val[1] = g;
    px.val[2] = r_at == 0 ? b : r;
    px.val[3] = vdupq_n_u8(alpha);
    vst4q_u8(o, px);
  } else {
    uint8x16x3_t px;
    px.val[0] = r_at == 0 ? r : b;
    px.val[1] = g;
    px.val[2] = r_at == 0 ? b : r;
    vst3q_u8(o, px);
  }
}

template <int kBpp>
inline void BlockNeon(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                      uint8_t* out0, uint8_t* out1, int32_t k, int r_at, uint8_t alpha) {
  const uint8_t* c = u < v ? u : v;
  const bool u_first = u < v;
  const uint8x8_t c128 = vdup_n_u8(128);
  uint8x8_t u8, v8;
  if (cs == 1) {
    u8 = vld1_u8(u + k);
    v8 = vld1_u8(v + k);
  } else {
    const uint8x8x2_t cc = vld2_u8(c + 2 * k);
    u8 = u_first ? cc.val[0] : cc.val[1];
    v8 = u_first ? cc.val[1] : cc.val[0];
  }
  const int16x8_t uu = vreinterpretq_s16_u16(vsubl_u8(u8, c128)), vv = vreinterpretq_s16_u16(vsubl_u8(v8, c128));
  const int16x8_t rt = vshrq_n_s16(vmulq_n_s16(vv, 45), 5);
  const int16x8_t gt = vaddq_s16(vshrq_n_s16(vmulq_n_s16(uu, 11), 5), vshrq_n_s16(vmulq_n_s16(vv, 23), 5));
  const int16x8_t bt = vshrq_n_s16(vmulq_n_s16(uu, 57), 5);
  const ptrdiff_t at = static_cast<ptrdiff_t>(kBpp) * 2 * k;
  StoreNeon<kBpp>(y0 + 2 * k, rt, gt, bt, r_at, alpha, out0 + at);
  if (y1) StoreNeon<kBpp>(y1 + 2 * k, rt, gt, bt, r_at, alpha, out1 + at);
}

template <int kBpp>
int32_t LeadNeon(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs, uint8_t* out0,
                 uint8_t* out1, int32_t pairs, int r_at, uint8_t alpha) {
  if (kBpp == 3) {
    int32_t k = 0;
    for (; k + 8 < pairs; k += 8) BlockNeon<3>(y0, y1, u, v, cs, out0, out1, k, r_at, alpha);
    return k;
  }
  // Four-byte pixels: a block writes exactly its 16 pixels, so the last block may overlap
  // the one before it and end the row (a pixel written twice gets the same bytes).
  if (pairs < 8) return 0;
  for (int32_t k = 0;; k += 8) {
    if (k > pairs - 8) k = pairs - 8;
    BlockNeon<4>(y0, y1, u, v, cs, out0, out1, k, r_at, alpha);
    if (k == pairs - 8) break;
  }
  return pairs;
}
#endif

}  // namespace

int32_t YuvToRgbLead2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                      uint8_t* out0, uint8_t* out1, int32_t pairs, int bpp, int r_at, uint8_t alpha, bool stream) {
  if (!SimdBodiesOn()) return 0;
#ifdef LUMI_SIMD_AVX2
  if (bpp == 4 && pairs >= 32 && kHasAvx512Bw && Avx512On()) {
    Lead512(y0, y1, u, v, cs, out0, out1, pairs, r_at, alpha, stream);
    return pairs;
  }
  if (kHasAvx2)
    return bpp == 4 ? LeadAvx2<4>(y0, y1, u, v, cs, out0, out1, pairs, r_at, alpha, stream)
                    : LeadAvx2<3>(y0, y1, u, v, cs, out0, out1, pairs, r_at, alpha, false);
#endif
#ifdef __ARM_NEON
  (void)stream;  // ordinary stores
  return bpp == 4 ? LeadNeon<4>(y0, y1, u, v, cs, out0, out1, pairs, r_at, alpha)
                  : LeadNeon<3>(y0, y1, u, v, cs, out0, out1, pairs, r_at, alpha);
#else
  (void)y0, (void)y1, (void)u, (void)v, (void)cs, (void)out0, (void)out1, (void)pairs, (void)bpp, (void)r_at,
      (void)alpha, (void)stream;
  return 0;
#endif
}

void StreamFence() {
#ifdef LUMI_SIMD_AVX2
  _mm_sfence();
#endif
}

int32_t YuvToRgbLead(const uint8_t* y, const uint8_t* u, const uint8_t* v, int cs, uint8_t* out, int32_t pairs,
                     int bpp, int r_at, uint8_t alpha) {
  return YuvToRgbLead2(y, nullptr, u, v, cs, out, nullptr, pairs, bpp, r_at, alpha, false);
}

}  // namespace lumi_color
