// Skin whitening of NV21-style images under a caller's mask: luma pulled towards a lookup
// table, U raised towards neutral, V raised a little. A per-block version and a version
// that works on groups of eight blocks in lanes; both give the same bytes.
#include <cstdint>

#include "lumi_color_extra.h"

namespace {

inline int32_t Target(const uint32_t* lut, uint32_t y) {
  const uint32_t t = lut[y];
  return static_cast<int32_t>(t > 255 ? 255 : t);  // a byte stays a byte
}

// Chroma gain from the mask sum; 64-bit so that no strength can overflow the products.
inline int64_t Gain(int32_t s, int32_t strength) { return (static_cast<int64_t>(s) * strength) >> 10; }

inline int32_t DeltaU(int32_t u, int64_t k) {
  const int64_t d = ((static_cast<int64_t>(128 - u) + ((102 * (u - 128)) >> 8)) * k) >> 8;
  return static_cast<int32_t>(d < 0 ? 0 : (d > 9 ? 9 : d));
}
inline int32_t DeltaV(int32_t v, int64_t k) {
  const int64_t d = ((static_cast<int64_t>(128 - v) + ((332 * (v - 128)) >> 8)) * k) >> 8;
  return static_cast<int32_t>(d < 0 ? 0 : (d > 4 ? 4 : d));
}

inline uint8_t Luma(uint32_t y, int32_t a, const uint32_t* lut) {
  return static_cast<uint8_t>((static_cast<int32_t>(y) * (256 - a) + Target(lut, y) * a) >> 8);
}

// One 2 x 2 block at column pair i.
inline void Block(uint8_t* y0, uint8_t* y1, const uint8_t* m0, const uint8_t* m1, uint8_t* vu, int32_t i,
                  const uint32_t* lut, int32_t strength) {
  const int32_t x = 2 * i;
  const int32_t s = m0[x] + m0[x + 1] + m1[x] + m1[x + 1];
  const int32_t a = s >> 2;
  y0[x] = Luma(y0[x], a, lut);
  y0[x + 1] = Luma(y0[x + 1], a, lut);
  y1[x] = Luma(y1[x], a, lut);
  y1[x + 1] = Luma(y1[x + 1], a, lut);
  const int64_t k = Gain(s, strength);
  const int32_t v = vu[x], u = vu[x + 1];
  if (u <= 127) vu[x + 1] = static_cast<uint8_t>(u + DeltaU(u, k));
  if (v > 128) {
    const int32_t nv = v + DeltaV(v, k);
    vu[x] = static_cast<uint8_t>(nv > 255 ? 255 : nv);
  }
}

// Eight blocks (16 columns) in lanes; table lookups lane by lane, the chroma conditions as
// lane masks.
inline void Group8(uint8_t* y0, uint8_t* y1, const uint8_t* m0, const uint8_t* m1, uint8_t* vu, const uint32_t* lut,
                   int32_t strength) {
  int32_t s[8], a[16], t0[16], t1[16];
  for (int k = 0; k < 8; ++k) s[k] = m0[2 * k] + m0[2 * k + 1] + m1[2 * k] + m1[2 * k + 1];
  for (int k = 0; k < 16; ++k) a[k] = s[k >> 1] >> 2;
  for (int k = 0; k < 16; ++k) t0[k] = Target(lut, y0[k]), t1[k] = Target(lut, y1[k]);
  for (int k = 0; k < 16; ++k) {
    y0[k] = static_cast<uint8_t>((y0[k] * (256 - a[k]) + t0[k] * a[k]) >> 8);
    y1[k] = static_cast<uint8_t>((y1[k] * (256 - a[k]) + t1[k] * a[k]) >> 8);
  }
  int32_t v[8], u[8];
  for (int k = 0; k < 8; ++k) v[k] = vu[2 * k], u[k] = vu[2 * k + 1];
  for (int k = 0; k < 8; ++k) {
    const int64_t g = Gain(s[k], strength);
    const int32_t du = u[k] <= 127 ? DeltaU(u[k], g) : 0;
    const int32_t dv = v[k] > 128 ? DeltaV(v[k], g) : 0;
    const int32_t nv = v[k] + dv;
    u[k] += du;
    v[k] = nv > 255 ? 255 : nv;
  }
  for (int k = 0; k < 8; ++k) vu[2 * k] = static_cast<uint8_t>(v[k]), vu[2 * k + 1] = static_cast<uint8_t>(u[k]);
}

template <bool kGroups>
int32_t Whiten(const SkinWhitenImage* img, const uint8_t* mask, int32_t mp, const uint32_t* lut, int32_t strength) {
  if (!img || !img->yPlane || !mask || !lut) return MCV_ERR_NULL;
  const int32_t w = img->width, h = img->height;
  if (w < 2 || h < 2) return MCV_OK;
  // The chroma plane follows the luma plane's packed size, whatever the Y pitch.
  uint8_t* chroma = img->yPlane + static_cast<int64_t>(w) * h;
  const int32_t pairs = w / 2;
  for (int32_t j = 0; j < h / 2; ++j) {
    uint8_t* y0 = img->yPlane + static_cast<int64_t>(2 * j) * img->yPitch;
    uint8_t* y1 = y0 + img->yPitch;
    // Row pair j takes mask rows 2j and 2j + 1, like its luma rows.
    const uint8_t* m0 = mask + static_cast<int64_t>(2 * j) * mp;
    const uint8_t* m1 = m0 + mp;
    uint8_t* vu = chroma + static_cast<int64_t>(j) * img->vuPitch;
    int32_t i = 0;
    if (kGroups)
      for (; 2 * i + 16 <= w; i += 8) Group8(y0 + 2 * i, y1 + 2 * i, m0 + 2 * i, m1 + 2 * i, vu + 2 * i, lut, strength);
    for (; i < pairs; ++i) Block(y0, y1, m0, m1, vu, i, lut, strength);
  }
  return MCV_OK;
}

}  // namespace

extern "C" {

LUMI_API int32_t _SkinWhitenByMask_YUV420_VUVU(const SkinWhitenImage* img, const uint8_t* mask, int32_t maskPitch,
                                               const uint32_t* lut, int32_t strength) {
  return Whiten<false>(img, mask, maskPitch, lut, strength);
}

LUMI_API int32_t _SkinWhitenByMask_YUV420_VUVU_neon(const SkinWhitenImage* img, const uint8_t* mask,
                                                    int32_t maskPitch, const uint32_t* lut, int32_t strength) {
  return Whiten<true>(img, mask, maskPitch, lut, strength);
}

}  // extern "C"
