// Geometry and shape routines of the face outline tracker.
#include <math.h>
#include <stdint.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Turns on the AVX2 code at compile time only; kGemmAvx2 still decides at run time whether the CPU
// can execute it.
#define FOT_GEMM_AVX2 1
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#define FOT_GEMM_NEON 1
#endif

#include "fot_internal.h"
#include "lumi_face_outline.h"

namespace {

// 32-bit products wrap as the fixed-point formats are defined; done unsigned to stay defined.
inline int32_t mul32(int32_t a, int32_t b) {
  // A product of 65536 and 65536 comes out as 0 here. The vector kernels drop the high bits in the
  // same way, so all paths must keep this wrap to agree.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// 64-bit integer sums and products of the similarity fit, wrapping instead of overflowing.
inline int64_t wmul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Four rows of the one-column product at once: 32-bit wrapping products of eight (NEON: four)
// features, widened to 64 bits before they are summed, as the plain loop does. Returns how
// many leading features it took; the caller finishes the rest.
#ifdef FOT_GEMM_AVX2
const bool kGemmAvx2 = [] {
  // Runs once during static initialisation, and fills in the CPU data before the query on the next
  // line reads it.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Sign-extends the low and high four products separately to 64 bits before adding, since eight
// large 32-bit products could overflow a 32-bit lane. The target attribute lets this compile
// without AVX2 being on for the whole build, so it may be reached only after kGemmAvx2 has been
// checked.
__attribute__((target("avx2"))) inline __m256i widen_add(__m256i acc, __m256i p) {
  acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(p)));
  return _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(p, 1)));
}

// Loads eight 16-bit weights with no alignment need, sign-extends them and keeps the low 32 bits
// of each product, which is the same result as mul32.
__attribute__((target("avx2"))) inline __m256i product8(__m256i f, const int16_t* q) {
  return _mm256_mullo_epi32(f, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
}

// Folds the four 64-bit lanes to two, then to one.
__attribute__((target("avx2"))) inline int64_t sum4(__m256i v) {
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1);
}

// Stops at the last full group of eight, so nothing is read past k. With k = 4353 it makes 544
// passes and returns 4352, leaving one feature for the scalar loop in Gemm.
__attribute__((target("avx2"))) int32_t rows4_avx2(const int16_t* const r[4], const int32_t* b, int32_t k,
                                                   int64_t s[4]) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  int32_t j = 0;
  for (; j + 8 <= k; j += 8) {
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    a0 = widen_add(a0, product8(f, r[0] + j));
    a1 = widen_add(a1, product8(f, r[1] + j));
    a2 = widen_add(a2, product8(f, r[2] + j));
    a3 = widen_add(a3, product8(f, r[3] + j));
  }
  s[0] = sum4(a0);
  s[1] = sum4(a1);
  s[2] = sum4(a2);
  s[3] = sum4(a3);
  return j;
}
#endif

#ifdef FOT_GEMM_NEON
// The NEON twin of rows4_avx2, four features per pass. vpadalq_s32 widens neighbouring products to
// 64 bits as it adds them to the accumulator, so no 32-bit sum is ever formed.
int32_t rows4_neon(const int16_t* const r[4], const int32_t* b, int32_t k, int64_t s[4]) {
  int64x2_t a0 = vdupq_n_s64(0), a1 = a0, a2 = a0, a3 = a0;
  int32_t j = 0;
  for (; j + 4 <= k; j += 4) {
    const int32x4_t f = vld1q_s32(b + j);
    a0 = vpadalq_s32(a0, vmulq_s32(f, vmovl_s16(vld1_s16(r[0] + j))));
    a1 = vpadalq_s32(a1, vmulq_s32(f, vmovl_s16(vld1_s16(r[1] + j))));
    a2 = vpadalq_s32(a2, vmulq_s32(f, vmovl_s16(vld1_s16(r[2] + j))));
    a3 = vpadalq_s32(a3, vmulq_s32(f, vmovl_s16(vld1_s16(r[3] + j))));
  }
  s[0] = vgetq_lane_s64(a0, 0) + vgetq_lane_s64(a0, 1);
  s[1] = vgetq_lane_s64(a1, 0) + vgetq_lane_s64(a1, 1);
  s[2] = vgetq_lane_s64(a2, 0) + vgetq_lane_s64(a2, 1);
  s[3] = vgetq_lane_s64(a3, 0) + vgetq_lane_s64(a3, 1);
  return j;
}
#endif

// Picks the kernel. The caller may rely on s being filled on every path, whatever count comes
// back.
int32_t rows4_vector(const int16_t* const r[4], const int32_t* b, int32_t k, int64_t s[4]) {
#if defined(FOT_GEMM_AVX2)
  if (kGemmAvx2) return rows4_avx2(r, b, k, s);
#elif defined(FOT_GEMM_NEON)
  return rows4_neon(r, b, k, s);
#endif
  // Without a usable vector unit the sums start at zero and no feature counts as done, so the
  // scalar loop in Gemm does the whole row.
  s[0] = s[1] = s[2] = s[3] = 0;
  return 0;
}

// Indices of the 24-point subset within the 34 regressed points (model index minus 3).
const int32_t kSubset[24] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29, 31, 32, 33};

}  // namespace

extern "C" {

// Builds a row-major 2x3 rotation by angle, in radians, about the centre of a w by h area. The
// translations are solved so that the centre maps to itself: for a quarter turn of 100 by 50, m[2]
// is 75 and m[5] is -25, and (50, 25) goes to (-25 + 75, 50 - 25), which is (50, 25) again.
LUMI_API int32_t get_rotamat(float angle, int32_t w, int32_t h, float* m) {
  if (!m) return -1;
  const float s = static_cast<float>(sin(static_cast<double>(angle)));
  const float c = static_cast<float>(cos(static_cast<double>(angle)));
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  m[0] = c;
  m[1] = -s;
  m[2] = (fw + (-c) * fw + s * fh) * 0.5f;
  m[3] = s;
  m[4] = c;
  m[5] = (fh + (-c) * fh - s * fw) * 0.5f;
  return 0;
}

// Reads the tilt of a shape as the direction from one group of points to a second group of equal
// size. Which indices form the groups depends on the point count n.
LUMI_API int32_t get_rotagl(const float* shape, int32_t n, float* angle) {
  if (!shape || n < 1) {
    // A bad shape still clears the angle, so a caller that ignores the return code reads 0.
    if (angle) *angle = 0.0f;
    return -1;
  }
  if (!angle) return -2;
  int32_t count = 0, a = 0, b = 0;
  switch (n) {
    case 16: case 24: count = 4; a = 0; b = 4; break;
    case 21: count = 4; a = 5; b = 9; break;
    case 27: count = 4; a = 3; b = 7; break;
    case 37: count = 8; a = 3; b = 11; break;
    case 76: count = 12; a = 20; b = 32; break;
    // An unlisted point count is not an error: the angle is 0 and the call reports success.
    default: *angle = 0.0f; return 0;
  }
  // Plain sums are enough, because both groups have the same count and atan2 does not change when
  // both its arguments are scaled alike.
  double xa = 0, ya = 0, xb = 0, yb = 0;
  for (int32_t i = 0; i < count; ++i) {
    xa += shape[2 * (a + i)];
    ya += shape[2 * (a + i) + 1];
    xb += shape[2 * (b + i)];
    yb += shape[2 * (b + i) + 1];
  }
  *angle = static_cast<float>(atan2(yb - ya, xb - xa));
  return 0;
}

// Applies a row-major 2x3 matrix to n points. Both coordinates are read before either is written,
// so dst and src may be the same array.
LUMI_API int32_t affine_shape(float* dst, const float* src, int32_t n, const float* m) {
  if (!dst || !src || !m || n < 1) return -1;
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[2 * i], y = src[2 * i + 1];
    dst[2 * i] = m[0] * x + m[1] * y + m[2];
    dst[2 * i + 1] = m[3] * x + m[4] * y + m[5];
  }
  return 0;
}

// Fills dst by looking up each of its pixels in src, so m must map destination to source
// coordinates. Only m[0], m[1], m[2] and m[5] are read; m[3] and m[4] are taken to be -m[1] and
// m[0], which holds for a rotation with uniform scale such as get_rotamat builds.
LUMI_API int32_t affine_image(PlainImage* dst, const PlainImage* src, const float* m) {
  if (!dst || !src || !m || !dst->data || !src->data) return -1;
  if (dst->height < 1) return 0;
  // Coordinates are 16.16 fixed point, so the inner loop steps by additions alone.
  const int64_t m0 = fot_to_i64(static_cast<double>(m[0]) * 65536.0);
  const int64_t m1 = fot_to_i64(static_cast<double>(m[1]) * 65536.0);
  const int64_t m2 = fot_to_i64(static_cast<double>(m[2]) * 65536.0);
  const int64_t m5 = fot_to_i64(static_cast<double>(m[5]) * 65536.0);
  const uint8_t* s = static_cast<const uint8_t*>(src->data);
  uint8_t* d = static_cast<uint8_t*>(dst->data);
  const int32_t sw = src->width, sh = src->height;
  for (int32_t y = 0; y < dst->height; ++y) {
    int64_t sx = m2 + m1 * y;
    int64_t sy = m5 + m0 * y;
    // Rows are packed with no padding: the stride equals the width, for the source as well.
    uint8_t* out = d + static_cast<int64_t>(y) * dst->width;
    for (int32_t x = 0; x < dst->width; ++x, sx += m0, sy -= m1) {
      const int64_t xi = sx >> 16, yi = sy >> 16;
      int32_t v = 0;
      // The last column and row are left out because interpolation also reads the pixel to the
      // right and the row below. Whatever falls outside is written as 0.
      if (xi >= 0 && xi < sw - 1 && yi >= 0 && yi < sh - 1) {
        const int64_t fx = sx & 0xffff, fy = sy & 0xffff;
        const uint8_t* p = s + yi * sw + xi;
        const int64_t top = p[0] * (65536 - fx) + p[1] * fx;
        const int64_t bot = p[sw] * (65536 - fx) + p[sw + 1] * fx;
        // Horizontal and vertical weights each add up to 65536, so the blend carries a factor of
        // 2^32 that the shift removes, dropping the fraction. With fx = 32768 and pixels 10 and
        // 20, top is 983040, which is 15 * 65536.
        const int64_t r = (top * (65536 - fy) + bot * fy) >> 32;
        v = r > 255 ? 255 : (r < 0 ? 0 : static_cast<int32_t>(r));
      }
      out[x] = static_cast<uint8_t>(v);
    }
  }
  return 0;
}

// Codes 2 and 3 are quarter turns, clockwise and anticlockwise, and 4 is a half turn. Any other
// code leaves dst untouched. The return value is 0 even when the input is refused. The two buffers
// must not overlap, since pixels are read after others have been written.
LUMI_API int32_t rota_img(PlainImage* dst, const PlainImage* src, int32_t code) {
  if (!dst || !src || !dst->data || !src->data) return 0;
  const int32_t w = src->width;
  // Quarter turns are defined for square images of one size only.
  if (w < 1 || src->height != w || dst->width != w || dst->height != w) return 0;
  const uint8_t* s = static_cast<const uint8_t*>(src->data);
  uint8_t* d = static_cast<uint8_t*>(dst->data);
  const int64_t total = static_cast<int64_t>(w) * w;
  if (code == 4) {
    // A half turn of a packed image is the same bytes in reverse order.
    for (int64_t k = 0; k < total; ++k) d[k] = s[total - 1 - k];
  } else if (code == 2) {
    for (int32_t y = 0; y < w; ++y)
      for (int32_t x = 0; x < w; ++x) d[static_cast<int64_t>(y) * w + x] = s[static_cast<int64_t>(w - 1 - x) * w + y];
  } else if (code == 3) {
    for (int32_t y = 0; y < w; ++y)
      for (int32_t x = 0; x < w; ++x) d[static_cast<int64_t>(y) * w + x] = s[static_cast<int64_t>(x) * w + (w - 1 - y)];
  }
  return 0;
}

// Takes points the opposite way to the turn rota_img makes for the same code: image code 2 turns
// clockwise, while here (x, y) becomes (y, w - x), an anticlockwise turn. That brings points found
// in a turned image back to the upright one. Codes outside 2 to 4 return 0 and leave dst as it
// was.
LUMI_API int32_t rota_shape(float* dst, const float* src, int32_t n, int32_t w, int32_t h, int32_t code) {
  if (!dst || !src || n < 1) return 5;
  if (code < 2 || code > 4) return 0;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  for (int32_t i = 0; i < n; ++i) {
    const float x = src[2 * i], y = src[2 * i + 1];
    if (code == 2) {
      dst[2 * i] = y;
      dst[2 * i + 1] = fw - x;
    } else if (code == 3) {
      dst[2 * i] = fh - y;
      dst[2 * i + 1] = x;
    } else {
      dst[2 * i] = fw - x;
      dst[2 * i + 1] = fh - y;
    }
  }
  return 0;
}

// Weighted least-squares fit of the similarity that carries B onto A: ax = sim[0] * bx - sim[1] *
// by + sim[2] and ay = sim[1] * bx + sim[0] * by + sim[3]. The range includes last. When no fit is
// possible sim stays all zero, and get_rect depends on that to detect failure.
LUMI_API void GetAffine4Param_fot(const float* a, const float* b, const float* weights, const int32_t* mask,
                                  float* sim, int32_t first, int32_t last) {
  if (!sim) return;
  sim[0] = sim[1] = sim[2] = sim[3] = 0.0f;
  if (!a || !b || first > last || first < 0) return;
  // The 0.5 is added when weights and mask are both given or both null; with just one of them the
  // coordinates are converted as they are.
  const bool round = (weights != nullptr) == (mask != nullptr);
  auto conv = [round](float v) { return fot_to_i64(round ? static_cast<double>(v) + 0.5 : static_cast<double>(v)); };
  int64_t W = 0, Sax = 0, Say = 0, Sbx = 0, Sby = 0, S1 = 0, S2 = 0, S3 = 0;
  for (int32_t i = first; i <= last; ++i) {
    if (mask && mask[i] == 0) continue;
    const int64_t w = weights ? fot_to_i64(weights[i]) : 1;
    const int64_t ax = conv(a[2 * i]), ay = conv(a[2 * i + 1]);
    const int64_t bx = conv(b[2 * i]), by = conv(b[2 * i + 1]);
    W = wadd(W, w);
    Sax = wadd(Sax, wmul(w, ax));
    Say = wadd(Say, wmul(w, ay));
    Sbx = wadd(Sbx, wmul(w, bx));
    Sby = wadd(Sby, wmul(w, by));
    // S1 gathers the dot products of A and B, S2 their cross products and S3 the squared lengths
    // of B. Together with the plain sums they are all the closed-form solution needs, so one pass
    // over the points is enough.
    S1 = wadd(S1, wmul(w, wadd(wmul(bx, ax), wmul(by, ay))));
    S2 = wadd(S2, wmul(w, wsub(wmul(ay, bx), wmul(ax, by))));
    S3 = wadd(S3, wmul(w, wadd(wmul(bx, bx), wmul(by, by))));
  }
  // With converted points B (0,0), (2,0) and A (0,0), (4,0) and unit weights, W = 2, S3 = 4 and
  // Sbx = 2, so D = 8 - 4 = 4. Then na = 2 * 8 - 2 * 4 = 8, and the scale is 8 / 4 = 2.
  const int64_t D = wsub(wsub(wmul(W, S3), wmul(Sbx, Sbx)), wmul(Sby, Sby));
  // A degenerate fit (all used points of B coinciding) has D = 0 exactly.
  if (D == 0) return;
  const float fd = static_cast<float>(D);
  const int64_t na = wsub(wsub(wmul(W, S1), wmul(Sbx, Sax)), wmul(Sby, Say));
  const int64_t nb = wsub(wadd(wmul(W, S2), wmul(Sax, Sby)), wmul(Say, Sbx));
  const int64_t ntx = wsub(wadd(wmul(Sax, S3), wmul(Sby, S2)), wmul(S1, Sbx));
  const int64_t nty = wsub(wsub(wmul(S3, Say), wmul(S1, Sby)), wmul(Sbx, S2));
  sim[0] = static_cast<float>(na) / fd;
  sim[1] = static_cast<float>(nb) / fd;
  sim[2] = static_cast<float>(ntx) / fd;
  sim[3] = static_cast<float>(nty) / fd;
}

// Fits b onto a and uses that similarity to place a w by h box around shape a. The result is left,
// top, width, height. On -1 rect is not written.
LUMI_API int32_t get_rect(const float* a, const float* b, int32_t n, int32_t w, int32_t h, int32_t* rect) {
  if (!a || !b || !rect || n < 4 || w < 0 || h < 0) return -1;
  // 37 is the largest count that uses these arrays; other sizes are fitted without weights or
  // mask.
  float weights[37];
  int32_t mask[37];
  float sim[4];
  if (n == 37 || n == 24 || n == 21) {
    for (int32_t i = 0; i < n; ++i) {
      mask[i] = 1;
      weights[i] = 1.0f;
      if (n == 24 && i < 8) weights[i] = 2.0f;
      if (n == 21 && i >= 5) weights[i] = 2.0f;
    }
    // The 37-point shape leaves its first three points out of the fit.
    const int32_t first = n == 37 ? 3 : 0;
    GetAffine4Param_fot(a, b, weights, mask, sim, first, n - 1);
  } else {
    GetAffine4Param_fot(a, b, nullptr, nullptr, sim, 0, n - 1);
  }
  // The length of (sim[0], sim[1]) is the scale of the similarity, whatever its rotation.
  const double s = sqrt(static_cast<double>(sim[0] * sim[0] + sim[1] * sim[1]));
  // Catches the all-zero result of a failed fit, and the negated test also catches NaN. It must
  // come before the division by s below.
  if (!(s >= 1e-5)) return -1;
  const float fw = static_cast<float>(w);
  const float cx[4] = {0.0f, 0.0f, fw, fw};
  const float cy[4] = {0.0f, fw, 0.0f, fw};
  float xs[4], ys[4];
  for (int32_t i = 0; i < 4; ++i) {
    xs[i] = sim[0] * cx[i] - sim[1] * cy[i] + sim[2];
    ys[i] = sim[1] * cx[i] + sim[0] * cy[i] + sim[3];
  }
  float minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int32_t i = 1; i < 4; ++i) {
    minx = xs[i] < minx ? xs[i] : minx;
    maxx = xs[i] > maxx ? xs[i] : maxx;
    miny = ys[i] < miny ? ys[i] : miny;
    maxy = ys[i] > maxy ? ys[i] : maxy;
  }
  float q = static_cast<float>(1.0 / s);
  // A scale within about five percent of 1 is treated as exactly 1, so the box keeps its size
  // under small changes: s = 1.03 gives q of about 0.97 and the width stays w. With s = 2 and w =
  // 112, q is 0.5 and the width is 224.
  if (static_cast<double>(q) > 0.95 && static_cast<double>(q) < 1.05) q = 1.0f;
  const int32_t width = fot_to_i32(static_cast<float>(w) / q);
  const int32_t height = fot_to_i32(static_cast<float>(h) / q);
  rect[2] = width;
  rect[3] = height;
  // Only the centre of the mapped corners is used. Their own extent grows with rotation, while
  // width and height above depend on the scale alone.
  rect[0] = fot_to_i32(((maxx + minx) - static_cast<float>(width)) * 0.5f);
  rect[1] = fot_to_i32(((maxy + miny) - static_cast<float>(height)) * 0.5f);
  return 0;
}

// Writes left, top, width and height of the converted points. Width is maximum minus minimum, so x
// values from 3 to 10 give 7.
LUMI_API int32_t get_shape_bound(const float* shape, int32_t n, int32_t* rect) {
  if (!shape || !rect || n <= 2) return 1;
  int32_t minx = fot_to_i32(shape[0]), maxx = minx, miny = fot_to_i32(shape[1]), maxy = miny;
  for (int32_t i = 1; i < n; ++i) {
    const int32_t x = fot_to_i32(shape[2 * i]), y = fot_to_i32(shape[2 * i + 1]);
    if (x < minx) minx = x;
    if (x > maxx) maxx = x;
    if (y < miny) miny = y;
    if (y > maxy) maxy = y;
  }
  rect[0] = minx;
  rect[1] = miny;
  // The difference is taken in 64 bits and capped, because two far-apart int32 values can differ
  // by more than an int32 holds.
  rect[2] = static_cast<int32_t>(static_cast<int64_t>(maxx) - minx > INT32_MAX ? INT32_MAX : maxx - static_cast<int64_t>(minx));
  rect[3] = static_cast<int32_t>(static_cast<int64_t>(maxy) - miny > INT32_MAX ? INT32_MAX : maxy - static_cast<int64_t>(miny));
  return 0;
}

// The centre is the mean of the points, not the middle of their bounding box; width and height do
// come from the box.
LUMI_API int32_t get_pnts_ratio(const float* shape, int32_t n, float* centre, float* width, float* height) {
  if (!shape || !centre || !width || !height || n <= 3) return -1;
  float sx = 0, sy = 0, minx = shape[0], maxx = shape[0], miny = shape[1], maxy = shape[1];
  for (int32_t i = 0; i < n; ++i) {
    const float x = shape[2 * i], y = shape[2 * i + 1];
    sx += x;
    sy += y;
    if (x < minx) minx = x;
    if (x > maxx) maxx = x;
    if (y < miny) miny = y;
    if (y > maxy) maxy = y;
  }
  centre[0] = sx / static_cast<float>(n);
  centre[1] = sy / static_cast<float>(n);
  *width = maxx - minx;
  *height = maxy - miny;
  return 0;
}

// Here rect holds left, top, right, bottom, unlike the left, top, width, height that get_rect
// writes. The mapped corners come out in the order top, right, bottom, remaining one.
LUMI_API int32_t affine_bound(float* corners, const float* m, const int32_t* rect) {
  if (!corners || !m || !rect) return 1;
  const float px[4] = {static_cast<float>(rect[0]), static_cast<float>(rect[2]), static_cast<float>(rect[2]),
                       static_cast<float>(rect[0])};
  const float py[4] = {static_cast<float>(rect[1]), static_cast<float>(rect[1]), static_cast<float>(rect[3]),
                       static_cast<float>(rect[3])};
  float x[4], y[4];
  for (int32_t i = 0; i < 4; ++i) {
    x[i] = m[0] * px[i] + m[1] * py[i] + m[2];
    y[i] = m[3] * px[i] + m[4] * py[i] + m[5];
  }
  // A corner once picked is skipped afterwards, so the output is a permutation of all four even
  // when coordinates tie. For an unrotated box from (0,0) to (10,10) the picks are corners 1, 2, 0
  // and 3, which gives (0,0), (10,0), (10,10), (0,10). Changing the order of the picks changes how
  // ties fall.
  bool used[4] = {false, false, false, false};
  auto pick = [&](int32_t kind) {
    int32_t best = -1;
    for (int32_t i = 0; i < 4; ++i) {
      if (used[i]) continue;
      if (best < 0 || (kind == 0 && x[i] > x[best]) || (kind == 1 && y[i] > y[best]) ||
          (kind == 2 && y[i] < y[best]))
        best = i;
    }
    used[best] = true;
    return best;
  };
  const int32_t right = pick(0);
  const int32_t bottom = pick(1);
  const int32_t top = pick(2);
  const int32_t last = pick(3);
  const int32_t order[4] = {top, right, bottom, last};
  for (int32_t i = 0; i < 4; ++i) {
    corners[2 * i] = x[order[i]];
    corners[2 * i + 1] = y[order[i]];
  }
  return 0;
}

// Fits a separate scale and offset for x and for y that bring a onto b, and rewrites the masked
// points of a in place. The mask values also act as integer weights.
LUMI_API int32_t affine_pnts_xy(float* a, const float* b, int32_t n, const int32_t* mask) {
  if (!a || !b || !mask || n <= 3) return 1;
  int64_t count = 0;
  for (int32_t i = 0; i < n; ++i) count += mask[i];
  // The count is the sum of the mask values; zero would make the divisions below meaningless.
  if (count == 0) return 1;
  const float N = static_cast<float>(count);
  for (int32_t axis = 0; axis < 2; ++axis) {
    float sab = 0, sa = 0, sb = 0, saa = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (mask[i] == 0) continue;
      const float w = static_cast<float>(mask[i]);
      const float av = a[2 * i + axis], bv = b[2 * i + axis];
      sab += w * av * bv;
      sa += w * av;
      sb += w * bv;
      saa += w * av * av;
    }
    const float den = N * saa - sa * sa;
    if (den == 0.0f) continue;  // all masked points on one line: no scale to fit
    const float sc = (N * sab - sa * sb) / den;
    const float off = (sb - sa * sc) / N;
    // The fit is applied only when the scale is below 1. With a = 0, 0, 10, 10 and b = 0, 0, 5, 5
    // on one axis, den is 400, sc is 200 / 400 = 0.5 and off is 0, so a becomes b. If b were the
    // larger one, a would stay as it is.
    if (sc < 1.0f)
      for (int32_t i = 0; i < n; ++i)
        if (mask[i] != 0) a[2 * i + axis] = sc * a[2 * i + axis] + off;
  }
  return 0;
}

// Copies the points listed in kSubset. Any n other than 34 leaves pts24 untouched, and the return
// value does not tell the two cases apart.
LUMI_API int32_t change_pnts(const float* pts34, float* pts24, int32_t n) {
  if (n != 34 || !pts34 || !pts24) return 0;
  for (int32_t i = 0; i < 24; ++i) {
    pts24[2 * i] = pts34[2 * kSubset[i]];
    pts24[2 * i + 1] = pts34[2 * kSubset[i] + 1];
  }
  return 0;
}

// Each output point is a linear combination of all input coordinates with no constant term. The
// weights hold 4 * n floats per output point, first 2 * n for x and then 2 * n for y, so with n =
// 34 point 1 starts at 136. out must not overlap in, which is read again for every output point.
LUMI_API int32_t predict_cheek(const float* in, float* out, int32_t n, int32_t m, const float* weights) {
  if (!in || !out || !weights || n < 1 || m < 1) return 1;
  for (int32_t j = 0; j < m; ++j) {
    const float* bx = weights + static_cast<int64_t>(j) * 4 * n;
    const float* by = bx + 2 * n;
    float x = 0, y = 0;
    for (int32_t i = 0; i < n; ++i) {
      x += in[2 * i] * bx[2 * i] + in[2 * i + 1] * bx[2 * i + 1];
      y += in[2 * i] * by[2 * i] + in[2 * i + 1] * by[2 * i + 1];
    }
    out[2 * j] = x;
    out[2 * j + 1] = y;
  }
  return 0;
}

// Removes position and size from the shape, then takes its dot product with the yaw weights of the
// active model, which must hold 2 * n floats. The result is 0 for unusable input too.
LUMI_API float predict_yaw(const float* pts, int32_t n) {
  const float* yaw = fot_active_model()->yawWeights;
  if (!pts || n < 1 || n > 37 || !yaw) return 0.0f;
  float mx = 0, my = 0;
  for (int32_t i = 0; i < n; ++i) {
    mx += pts[2 * i];
    my += pts[2 * i + 1];
  }
  mx /= static_cast<float>(n);
  my /= static_cast<float>(n);
  // Room for 37 points of two coordinates, which is why larger n is refused above.
  float c[74];
  float ss = 0;
  for (int32_t i = 0; i < n; ++i) {
    c[2 * i] = pts[2 * i] - mx;
    c[2 * i + 1] = pts[2 * i + 1] - my;
    ss += c[2 * i] * c[2 * i] + c[2 * i + 1] * c[2 * i + 1];
  }
  const float norm = static_cast<float>(sqrt(static_cast<double>(ss)));
  // The negated comparison also sends a NaN norm to this return.
  if (!(norm > 0.0f)) return 0.0f;  // all points in one place: no yaw to read
  float yawv = 0;
  for (int32_t i = 0; i < n; ++i) yawv += (c[2 * i] / norm) * yaw[2 * i] + (c[2 * i + 1] / norm) * yaw[2 * i + 1];
  return yawv;
}

// For each pair in the 37-point shape, if the first point has the larger y, the second is moved
// onto it. The pair then coincides instead of crossing.
LUMI_API int32_t check_mouth_pnt(float* shape, int32_t n) {
  if (n != 37 || !shape) return 0;
  static const int32_t pairs[3][2] = {{30, 36}, {31, 35}, {32, 34}};
  for (int32_t i = 0; i < 3; ++i) {
    float* p = shape + 2 * pairs[i][0];
    float* q = shape + 2 * pairs[i][1];
    if (p[1] > q[1]) {
      q[0] = p[0];
      q[1] = p[1];
    }
  }
  return 0;
}

// Tells whether a shape holds anything: a single non-zero coordinate is enough. Null or empty
// input counts as nothing.
LUMI_API int32_t check_pnts_in(const int32_t* shape, int32_t n) {
  if (!shape || n < 1) return 0;
  for (int32_t i = 0; i < 2 * n; ++i)
    if (shape[i] != 0) return 1;
  return 0;
}

// Clamps in place with both limits included. The upper limit is applied last, so it wins if the
// limits are crossed.
LUMI_API int32_t bound_output(int32_t* shape, int32_t n, int32_t xmin, int32_t ymin, int32_t xmax, int32_t ymax) {
  if (!shape || n < 1) return 1;
  for (int32_t i = 0; i < n; ++i) {
    int32_t x = shape[2 * i], y = shape[2 * i + 1];
    x = x < xmin ? xmin : x;
    x = x > xmax ? xmax : x;
    y = y < ymin ? ymin : y;
    y = y > ymax ? ymax : y;
    shape[2 * i] = x;
    shape[2 * i + 1] = y;
  }
  return 0;
}

// Steadies points between two frames by pulling small moves back towards prev. A point that moved
// too far is not written at all, so out must already hold the wanted value for it.
LUMI_API int32_t avg2pnts(const float* prev, const float* cur, int32_t n, float* out, float threshold,
                          int32_t code) {
  if (!prev || !cur || !out) return 0;
  // Per range: first, last, scale kind of dx and dy: 0 as is, 1 half, 2 doubled, 3 tripled,
  // 4 times 1.25, 5 a third when the whole shape moved little.
  struct Range {
    int32_t first, last, kx, ky;
  };
  Range ranges[3];
  int32_t count = 0;
  if (n == 37) {
    ranges[count++] = {0, 2, 1, 1};
  } else if (n == 76) {
    ranges[count++] = {0, 19, 1, 1};
    ranges[count++] = {20, 43, 0, 2};
    ranges[count++] = {44, 75, 0, 0};
  } else if (n == 21) {
    ranges[count++] = {0, 4, 5, 5};
    ranges[count++] = {5, 12, 0, 2};
    ranges[count++] = {13, 20, 0, 0};
  } else if (n == 16) {
    ranges[count++] = {0, 7, 2, 2};
    ranges[count++] = {8, 15, 0, 0};
  } else if (n == 24) {
    // Codes 2 and 3 are the quarter turns of rota_img, where x and y trade places, so the two
    // scale kinds are swapped for them.
    if (code == 1 || code == 4)
      ranges[count++] = {0, 7, 4, 3};
    else
      ranges[count++] = {0, 7, 3, 4};
    ranges[count++] = {8, 23, 0, 0};
  } else {
    return 0;
  }
  // One third of the threshold is the unit of the blend: up to two units the weight falls
  // gradually, and from there to the threshold it is a plain average.
  const float t = threshold / 3.0f;
  const float t2 = t + t;
  bool smallMotion = false;
  if (n == 21) {
    float mx = 0, my = 0;
    for (int32_t i = 0; i < 21; ++i) {
      mx += prev[2 * i] - cur[2 * i];
      my += prev[2 * i + 1] - cur[2 * i + 1];
    }
    smallMotion = mx / 21.0f < t && my / 21.0f < t;
  }
  // The 16-point shape starts with a lower weight on prev, so even a still point takes a tenth of
  // the current frame.
  const double start = n == 16 ? 0.9 : 1.0;
  auto scale = [smallMotion](int32_t d, int32_t kind) -> float {
    switch (kind) {
      // The distance is never negative here, so the shift halves it and drops the remainder: 3
      // gives 1.
      case 1: return static_cast<float>(d >> 1);
      case 2: return static_cast<float>(2 * static_cast<int64_t>(d));
      case 3: return static_cast<float>(3 * static_cast<int64_t>(d));
      case 4: return static_cast<float>(d) * 1.25f;
      case 5: return smallMotion ? static_cast<float>(d) / 3.0f : static_cast<float>(d);
      default: return static_cast<float>(d);
    }
  };
  for (int32_t r = 0; r < count; ++r) {
    for (int32_t i = ranges[r].first; i <= ranges[r].last; ++i) {
      const float px = prev[2 * i], py = prev[2 * i + 1];
      const float nx = cur[2 * i], ny = cur[2 * i + 1];
      // Held in 64 bits so that negating the lowest int32 value below stays defined.
      const int64_t ix = fot_to_i32(static_cast<double>(px) - static_cast<double>(nx));
      const int64_t iy = fot_to_i32(static_cast<double>(py) - static_cast<double>(ny));
      const int32_t adx = static_cast<int32_t>(ix < 0 ? (-ix > INT32_MAX ? INT32_MAX : -ix) : ix);
      const int32_t ady = static_cast<int32_t>(iy < 0 ? (-iy > INT32_MAX ? INT32_MAX : -iy) : iy);
      const float dx = scale(adx, ranges[r].kx);
      const float dy = scale(ady, ranges[r].ky);
      // Scaling a distance up lets a point go sooner: with a threshold of 6 and a doubled dy, a
      // move of 3 gives 6 and the point is skipped. The negated form also skips NaN.
      if (!(dx < threshold && dy < threshold)) continue;
      if (dx < t2 && dy < t2) {
        // The weight of prev drops by 0.2 per unit: with threshold 6, t is 2 and a distance of 2
        // gives 1.0 - 0.2 = 0.8. t cannot be zero or negative here, since a non-negative distance
        // has just passed as below the threshold.
        const float wx = static_cast<float>(start + static_cast<double>(dx) * -0.2 / static_cast<double>(t));
        const float wy = static_cast<float>(start + static_cast<double>(dy) * -0.2 / static_cast<double>(t));
        out[2 * i] = px * wx + (1.0f - wx) * nx;
        out[2 * i + 1] = py * wy + (1.0f - wy) * ny;
      } else {
        out[2 * i] = (px + nx) * 0.5f;
        out[2 * i + 1] = (py + ny) * 0.5f;
      }
    }
  }
  return 0;
}

LUMI_API void init_points(float* dst, const float* src, int32_t n) {
  if (!dst || !src || n < 1) return;
  for (int32_t i = 0; i < 2 * n; ++i) dst[i] = src[i];
}

// Offsets are subtracted, not added. Success returns 1 and bad input 0, the reverse of most
// routines here.
LUMI_API int32_t update_points(float* shape, const float* offsets, int32_t n) {
  if (!shape || !offsets || n < 1) return 0;
  for (int32_t i = 0; i < 2 * n; ++i) shape[i] -= offsets[i];
  return 1;
}

// Scales down first and then shifts by the origin; scale must not be zero. With scale 2 and ox =
// 30, x = 100 becomes 80.
LUMI_API int32_t norm_points(const float* frame, float* image, int32_t n, int32_t ox, int32_t oy, float scale) {
  if (!frame || !image || n < 1) return 1;
  const float fx = static_cast<float>(ox), fy = static_cast<float>(oy);
  for (int32_t i = 0; i < n; ++i) {
    image[2 * i] = frame[2 * i] / scale + fx;
    image[2 * i + 1] = frame[2 * i + 1] / scale + fy;
  }
  return 0;
}

// The inverse of norm_points, so the steps run in reverse order: (80 - 30) * 2 gives 100 again.
// The argument order is image first, then frame.
LUMI_API int32_t norm_pointsback(const float* image, float* frame, int32_t n, int32_t ox, int32_t oy,
                                 float scale) {
  if (!frame || !image || n < 1) return 1;
  const float fx = static_cast<float>(ox), fy = static_cast<float>(oy);
  for (int32_t i = 0; i < n; ++i) {
    frame[2 * i] = (image[2 * i] - fx) * scale;
    frame[2 * i + 1] = (image[2 * i + 1] - fy) * scale;
  }
  return 0;
}

// Row-major matrix product: c (m by n) = a (m by k) times b (k by n). Each product wraps to 32
// bits and is then summed in 64, in every branch. c must not overlap the inputs.
LUMI_API void Gemm(const int16_t* a, const int32_t* b, int64_t* c, int32_t m, int32_t k, int32_t n) {
  if (!a || !b || !c || m < 1 || n < 1) return;
  if (k <= 0) {
    // With no inner dimension the sums are empty, so c is cleared rather than left unset.
    for (int64_t i = 0; i < static_cast<int64_t>(m) * n; ++i) c[i] = 0;
    return;
  }
  if (n == 1) {
    // The tracker's case: one dot product per row, four rows per pass over the features.
    int32_t i = 0;
    for (; i + 4 <= m; i += 4) {
      const int16_t* r0 = a + static_cast<int64_t>(i) * k;
      const int16_t* r1 = r0 + k;
      const int16_t* r2 = r1 + k;
      const int16_t* r3 = r2 + k;
      const int16_t* const rows[4] = {r0, r1, r2, r3};
      int64_t s[4];
      // The sums are exact in 64 bits in any order, so the vector part changes no result.
      const int32_t done = rows4_vector(rows, b, k, s);
      int64_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
      // Picks up where the vector part stopped; done is 0 when there was none, and this loop then
      // covers the whole row.
      for (int32_t j = done; j < k; ++j) {
        const int32_t f = b[j];
        s0 += mul32(f, r0[j]);
        s1 += mul32(f, r1[j]);
        s2 += mul32(f, r2[j]);
        s3 += mul32(f, r3[j]);
      }
      c[i] = s0;
      c[i + 1] = s1;
      c[i + 2] = s2;
      c[i + 3] = s3;
    }
    // Rows left over when m is not a multiple of four: with m = 6 these are rows 4 and 5.
    for (; i < m; ++i) {
      const int16_t* row = a + static_cast<int64_t>(i) * k;
      int64_t acc = 0;
      for (int32_t j = 0; j < k; ++j) acc += mul32(b[j], row[j]);
      c[i] = acc;
    }
    return;
  }
  for (int32_t i = 0; i < m; ++i) {
    const int16_t* row = a + static_cast<int64_t>(i) * k;
    for (int32_t j = 0; j < n; ++j) {
      int64_t acc = 0;
      // Column j of b is read with a stride of n. The index is widened first so that large
      // matrices do not overflow an int32.
      for (int32_t q = 0; q < k; ++q) acc += mul32(b[static_cast<int64_t>(q) * n + j], row[q]);
      c[static_cast<int64_t>(i) * n + j] = acc;
    }
  }
}

// Produces two sums per point from a feature vector of 128 entries per point plus one more. For n
// = 34 stage must hold 68 rows of 4353 weights, and sums 68 values.
LUMI_API void cal_offsets(const int16_t* stage, const int32_t* features, int64_t* sums, int32_t n) {
  if (!stage || !features || !sums || n < 1) return;
  Gemm(stage, features, sums, 2 * n, 128 * n + 1, 1);
}

// Runs Gemm from a single pointer. The record is six pointer-sized slots in the order of Gemm's
// arguments: three real pointers, then m, k and n stored as integers in the slots themselves, not
// as addresses to follow.
LUMI_API void cal_off_parallel(void* record) {
  if (!record) return;
  void* const* w = static_cast<void* const*>(record);
  Gemm(static_cast<const int16_t*>(w[0]), static_cast<const int32_t*>(w[1]), static_cast<int64_t*>(w[2]),
       static_cast<int32_t>(reinterpret_cast<intptr_t>(w[3])), static_cast<int32_t>(reinterpret_cast<intptr_t>(w[4])),
       static_cast<int32_t>(reinterpret_cast<intptr_t>(w[5])));
}

// Dot product with 32-bit wrapping products and a 64-bit sum, scaled by 2^-33 at the end: a sum of
// 2^32 gives 0.5. On bad input out is left unwritten.
LUMI_API int32_t get_socre(const int32_t* a, const int32_t* b, int32_t n, float* out) {
  if (!a || !b || !out || n < 1) return -1;
  int64_t acc = 0;
  for (int32_t i = 0; i < n; ++i) acc += mul32(a[i], b[i]);
  *out = static_cast<float>(acc) * (1.0f / 8589934592.0f);
  return 0;
}

}  // extern "C"
