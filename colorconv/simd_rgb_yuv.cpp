// Vector bodies of RGB to 4:2:0 rows: AVX2 (picked at load time) on x86-64, NEON on ARM.
// Luma (19R + 38G + 7B) >> 6 and the chroma of even pixels from their own R, B and Y,
// each in the scalar row's integer steps.
#include "simd_color.h"

namespace lumi_color {

namespace {

#ifdef LUMI_SIMD_AVX2
// Eight pixels as 4-byte pixels, four per 128-bit half (byte 3 of a 3-byte source is a
// neighbour's byte, weighted 0).
template <int kBpp>
__attribute__((target("avx2"))) inline __m256i Load8(const uint8_t* p) {
  if (kBpp == 4) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                          -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  return _mm256_shuffle_epi8(v, spread);
}

// Weighted byte sums of 32 pixels as 16-bit lanes in the order [0-3 8-11 | 4-7 12-15] and
// [16-19 24-27 | 20-23 28-31].
struct Sums {
  __m256i lo, hi;
};
__attribute__((target("avx2"))) inline Sums Weigh(const __m256i px[4], __m256i w) {
  Sums s;
  s.lo = _mm256_hadd_epi16(_mm256_maddubs_epi16(px[0], w), _mm256_maddubs_epi16(px[1], w));
  s.hi = _mm256_hadd_epi16(_mm256_maddubs_epi16(px[2], w), _mm256_maddubs_epi16(px[3], w));
  return s;
}

// Byte `at` of each of 32 pixels as 16-bit lanes in the order of Weigh (a weight of 1 there):
// the 32-bit pack interleaves the pixel vectors' halves just as the horizontal add does, at
// a fraction of the multiply-adds and horizontal adds.
__attribute__((target("avx2"))) inline Sums Pick(const __m256i px[4], int at) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  __m256i q[4];
  for (int i = 0; i < 4; ++i) q[i] = _mm256_and_si256(at == 0 ? px[i] : _mm256_srli_epi32(px[i], 16), low);
  return Sums{_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3])};
}

// Two vectors of 16-bit lanes in the order above into 32 bytes in pixel order (clamped).
__attribute__((target("avx2"))) inline __m256i Bytes(__m256i lo, __m256i hi) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) inline __m256i Weights(int r_at, int r, int g, int b) {
  const int b_at = 2 - r_at;
  int8_t w[4] = {0, 0, 0, 0};
  w[r_at] = static_cast<int8_t>(r);
  w[1] = static_cast<int8_t>(g);
  w[b_at] = static_cast<int8_t>(b);
  int32_t word = static_cast<uint8_t>(w[0]) | static_cast<uint8_t>(w[1]) << 8 | static_cast<uint8_t>(w[2]) << 16;
  return _mm256_set1_epi32(word);
}

template <int kBpp>
__attribute__((target("avx2"))) inline void Load32(const uint8_t* in, __m256i px[4]) {
  for (int q = 0; q < 4; ++q) px[q] = Load8<kBpp>(in + kBpp * 8 * q);
}

// The pixels a 3-byte step reads past its 32: the last half-load ends 4 bytes beyond.
template <int kBpp>
constexpr int32_t kSpare = kBpp == 3 ? 2 : 0;

template <int kBpp>
__attribute__((target("avx2"))) int32_t LumaAvx2(const uint8_t* in, uint8_t* y, int32_t n, int r_at) {
  const __m256i wy = Weights(r_at, 19, 38, 7);
  // The last block steps back to end where the reads must (a pixel done twice gets the same
  // byte): the scalar row code would take a tenth of the row's time for the last 32 pixels.
  const int32_t last = n - 32 - kSpare<kBpp>;
  if (last < 0) return 0;
  for (int32_t i = 0;; i += 32) {
    if (i > last) i = last;
    __m256i px[4];
    Load32<kBpp>(in + kBpp * static_cast<ptrdiff_t>(i), px);
    const Sums s = Weigh(px, wy);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i),
                        Bytes(_mm256_srli_epi16(s.lo, 6), _mm256_srli_epi16(s.hi, 6)));
    if (i == last) return i + 32;
  }
}

// Chroma pairs from the even pixels: U to u[cs * k], V to v[cs * k], cs 2 (u, v one byte
// apart) or 1. With kLuma the luma of all the pixels read goes to y as well: the row that
// gives a pair of rows its chroma is read once for both.
template <int kBpp, bool kLuma>
__attribute__((target("avx2"))) int32_t ChromaAvx2(const uint8_t* in, uint8_t* y, uint8_t* u, uint8_t* v, int cs,
                                                  int32_t pairs, int32_t w, int r_at) {
  const __m256i wy = Weights(r_at, 19, 38, 7);
  const __m256i c128 = _mm256_set1_epi16(128), even = _mm256_set1_epi16(0xFF);
  uint8_t* pair = u < v ? u : v;
  const bool u_first = u < v;
  // The last block steps back as in the luma body: the first pair it may start at. A row too
  // short for one block is left to the row code (the halving below rounds toward zero).
  if (pairs < 16 || w < 32 + kSpare<kBpp>) return 0;
  int32_t last = pairs - 16;
  if (2 * last + 32 + kSpare<kBpp> > w) last = (w - 32 - kSpare<kBpp>) / 2;
  if (last < 0) return 0;
  for (int32_t k = 0;; k += 16) {
    if (k > last) k = last;
    __m256i px[4];
    Load32<kBpp>(in + kBpp * 2 * static_cast<ptrdiff_t>(k), px);
    const Sums sy = Weigh(px, wy), sr = Pick(px, r_at), sb = Pick(px, 2 - r_at);
    const __m256i ylo = _mm256_srli_epi16(sy.lo, 6), yhi = _mm256_srli_epi16(sy.hi, 6);
    if (kLuma) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 2 * k), Bytes(ylo, yhi));
    const __m256i ulo = _mm256_add_epi16(
        c128, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sb.lo, ylo), _mm256_set1_epi16(9)), 4));
    const __m256i uhi = _mm256_add_epi16(
        c128, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sb.hi, yhi), _mm256_set1_epi16(9)), 4));
    const __m256i vlo = _mm256_add_epi16(
        c128, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sr.lo, ylo), _mm256_set1_epi16(91)), 7));
    const __m256i vhi = _mm256_add_epi16(
        c128, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sr.hi, yhi), _mm256_set1_epi16(91)), 7));
    // Bytes in pixel order; the even pixels' bytes are the low bytes of the 16-bit lanes.
    const __m256i ue = _mm256_and_si256(Bytes(ulo, uhi), even), ve = _mm256_and_si256(Bytes(vlo, vhi), even);
    if (cs == 2) {
      const __m256i first = u_first ? ue : ve, second = u_first ? ve : ue;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + 2 * k), _mm256_or_si256(first, _mm256_slli_epi16(second, 8)));
    } else {
      const __m256i pu = _mm256_permute4x64_epi64(_mm256_packus_epi16(ue, ue), 0xD8);
      const __m256i pv = _mm256_permute4x64_epi64(_mm256_packus_epi16(ve, ve), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k), _mm256_castsi256_si128(pu));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), _mm256_castsi256_si128(pv));
    }
    if (k == last) return k + 16;
  }
}
#endif

#ifdef __ARM_NEON
// Channel bytes of 16 pixels.
template <int kBpp>
inline void LoadNeon(const uint8_t* p, int r_at, uint8x16_t* r, uint8x16_t* g, uint8x16_t* b) {
  if (kBpp == 4) {
    const uint8x16x4_t px = vld4q_u8(p);
    *r = r_at == 0 ? px.val[0] : px.val[2];
    *g = px.val[1];
    *b = r_at == 0 ? px.val[2] : px.val[0];
  } else {
    const uint8x16x3_t px = vld3q_u8(p);
    *r = r_at == 0 ? px.val[0] : px.val[2];
    *g = px.val[1];
    *b = r_at == 0 ? px.val[2] : px.val[0];
  }
}

inline uint16x8_t Luma8(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
  uint16x8_t s = vmull_u8(r, vdup_n_u8(19));
  s = vmlal_u8(s, g, vdup_n_u8(38));
  s = vmlal_u8(s, b, vdup_n_u8(7));
  return vshrq_n_u16(s, 6);
}

template <int kBpp>
int32_t LumaNeon(const uint8_t* in, uint8_t* y, int32_t n, int r_at) {
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint8x16_t r, g, b;
    LoadNeon<kBpp>(in + kBpp * static_cast<ptrdiff_t>(i), r_at, &r, &g, &b);
    const uint16x8_t lo = Luma8(vget_low_u8(r), vget_low_u8(g), vget_low_u8(b));
    const uint16x8_t hi = Luma8(vget_high_u8(r), vget_high_u8(g), vget_high_u8(b));
    vst1q_u8(y + i, vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
  }
  return i;
}

template <int kBpp>
int32_t ChromaNeon(const uint8_t* in, uint8_t* u, uint8_t* v, int cs, int32_t pairs, int32_t w, int r_at) {
  int32_t k = 0;
  for (; k + 8 <= pairs && 2 * k + 16 <= w; k += 8) {
    uint8x16_t r, g, b;
    LoadNeon<kBpp>(in + kBpp * 2 * static_cast<ptrdiff_t>(k), r_at, &r, &g, &b);
    // Even pixels only.
    const uint8x8_t re = vmovn_u16(vreinterpretq_u16_u8(r)), ge = vmovn_u16(vreinterpretq_u16_u8(g)),
                    be = vmovn_u16(vreinterpretq_u16_u8(b));
    const int16x8_t yy = vreinterpretq_s16_u16(Luma8(re, ge, be));
    const int16x8_t db = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(be)), yy);
    const int16x8_t dr = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(re)), yy);
    const int16x8_t c128 = vdupq_n_s16(128);
    const uint8x8_t uu = vqmovun_s16(vaddq_s16(c128, vshrq_n_s16(vmulq_n_s16(db, 9), 4)));
    const uint8x8_t vv = vqmovun_s16(vaddq_s16(c128, vshrq_n_s16(vmulq_n_s16(dr, 91), 7)));
    if (cs == 2) {
      uint8x8x2_t p;
      const bool u_first = u < v;
      p.val[0] = u_first ? uu : vv;
      p.val[1] = u_first ? vv : uu;
      vst2_u8((u_first ? u : v) + 2 * k, p);
    } else {
      vst1_u8(u + k, uu);
      vst1_u8(v + k, vv);
    }
  }
  return k;
}
#endif

}  // namespace

int32_t RgbToLumaLead(const uint8_t* in, uint8_t* y, int32_t n, int bpp, int r_at) {
  if (!SimdBodiesOn()) return 0;
#ifdef LUMI_SIMD_AVX2
  if (kHasAvx2) return bpp == 4 ? LumaAvx2<4>(in, y, n, r_at) : LumaAvx2<3>(in, y, n, r_at);
#endif
#ifdef __ARM_NEON
  return bpp == 4 ? LumaNeon<4>(in, y, n, r_at) : LumaNeon<3>(in, y, n, r_at);
#else
  (void)in, (void)y, (void)n, (void)bpp, (void)r_at;
  return 0;
#endif
}

int32_t RgbToChromaLead(const uint8_t* in, uint8_t* u, uint8_t* v, int cs, int32_t pairs, int32_t w, int bpp,
                        int r_at) {
  if (!SimdBodiesOn()) return 0;
#ifdef LUMI_SIMD_AVX2
  if (kHasAvx2)
    return bpp == 4 ? ChromaAvx2<4, false>(in, nullptr, u, v, cs, pairs, w, r_at)
                    : ChromaAvx2<3, false>(in, nullptr, u, v, cs, pairs, w, r_at);
#endif
#ifdef __ARM_NEON
  return bpp == 4 ? ChromaNeon<4>(in, u, v, cs, pairs, w, r_at) : ChromaNeon<3>(in, u, v, cs, pairs, w, r_at);
#else
  (void)in, (void)u, (void)v, (void)cs, (void)pairs, (void)w, (void)bpp, (void)r_at;
  return 0;
#endif
}

int32_t RgbToLumaChromaLead(const uint8_t* in, uint8_t* y, uint8_t* u, uint8_t* v, int cs, int32_t pairs, int32_t w,
                            int bpp, int r_at) {
  if (!SimdBodiesOn()) return 0;
#ifdef LUMI_SIMD_AVX2
  if (kHasAvx2)
    return bpp == 4 ? ChromaAvx2<4, true>(in, y, u, v, cs, pairs, w, r_at)
                    : ChromaAvx2<3, true>(in, y, u, v, cs, pairs, w, r_at);
#endif
  (void)in, (void)y, (void)u, (void)v, (void)cs, (void)pairs, (void)w, (void)bpp, (void)r_at;
  return 0;
}

}  // namespace lumi_color
