// Luminance change along an S-curve, chained brightness levelling of panorama images, and
// dimming of NV12/NV21 areas.
#include <cmath>
#include <cstdint>

#include "correct_area.h"
#include "lumi_imagematrix.h"

namespace lumi {
namespace {

// Keeps p x G[p] inside 32 bits for every byte p.
constexpr double kGainLimit = 2147483647.0 / 255.0;

int32_t gain_entry(double g) {
  if (!(g > -kGainLimit)) return static_cast<int32_t>(-kGainLimit);
  if (!(g < kGainLimit)) return static_cast<int32_t>(kGainLimit);
  return static_cast<int32_t>(g);
}

// The byte each level becomes: the curve's gain table in 1.14 fixed point, applied once per
// level so that the plane loop is a plain lookup.
void curve_table(double c, uint8_t out[256]) {
  int32_t g[256];
  const double a = 1.0 / (1.0 + std::exp(-c));
  const double d = 0.7310585786300049 - a;
  const double k = 1.0 / (1.0 - c);
  for (int i = 6; i < 256; ++i) {
    const double x = i / 255.0;
    const double s = x * d + a;
    const double v = -std::log(1.0 / s - 1.0);
    const double w = (v - c) * k;
    g[i] = gain_entry(w * 16384.0 / x + 0.5);
  }
  // Near 0 the ratio w(x) / x is unstable: interpolate between 1.0 and the gain at 6.
  g[0] = 16384;
  g[3] = (g[0] + g[6] + 1) >> 1;
  g[1] = (2 * g[0] + g[3] + 2) / 3;
  g[2] = (g[0] + 2 * g[3] + 2) / 3;
  g[4] = (2 * g[3] + g[6] + 2) / 3;
  g[5] = (g[3] + 2 * g[6] + 2) / 3;
  for (int p = 0; p < 256; ++p) out[p] = static_cast<uint8_t>((p * g[p]) >> 14);
}

void map_bytes(uint8_t* p, int64_t n, const uint8_t* lut) {
  for (int64_t i = 0; i < n; ++i) p[i] = lut[p[i]];
}

// float(byte) x gain truncated to an unsigned integer, low 8 bits. Products of 2^32 and more
// are multiples of 512 as floats, so their low 8 bits are 0; NaN and negatives give 0.
void dim_table(float gain, uint8_t out[256]) {
  for (int p = 0; p < 256; ++p) {
    const float v = static_cast<float>(p) * gain;
    uint32_t u = 0;
    if (v > 0.0f && v < 4294967296.0f) u = static_cast<uint32_t>(v);
    out[p] = static_cast<uint8_t>(u);
  }
}

// Chroma pairs: first byte through t1, second through t2.
void dim_pairs(uint8_t* p, int32_t bytes, const uint8_t* t1, const uint8_t* t2) {
  int32_t i = 0;
  for (; i + 1 < bytes; i += 2) {
    p[i] = t1[p[i]];
    p[i + 1] = t2[p[i + 1]];
  }
  if (i < bytes) p[i] = t1[p[i]];
}

double level_parameter(int64_t level) {
  if (level < -100) return -1.7;
  if (level < -80) return -1.5;
  if (level < -50) return -1.3;
  if (level < -10) return -1.1;
  return 0.0;
}

// Mean luma difference of one pair, positive when the first area is the brighter.
int64_t pair_step(const ImageMatrix* a, const ImageRect& ra, const ImageMatrix* b, const ImageRect& rb) {
  const int32_t w = ra.right - ra.left, h = ra.bottom - ra.top;
  const uint8_t* pa = a->plane[0] + static_cast<int64_t>(ra.top) * a->pitch[0] + ra.left;
  const uint8_t* pb = b->plane[0] + static_cast<int64_t>(rb.top) * b->pitch[0] + rb.left;
  int64_t sa = 0, sb = 0, sd = 0;
  for (int32_t y = 0; y < h; ++y, pa += a->pitch[0], pb += b->pitch[0]) {
    uint32_t ra_sum = 0, rb_sum = 0, rd_sum = 0;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t va = pa[x], vb = pb[x];
      ra_sum += static_cast<uint32_t>(va);
      rb_sum += static_cast<uint32_t>(vb);
      rd_sum += static_cast<uint32_t>(va > vb ? va - vb : vb - va);
    }
    sa += ra_sum;
    sb += rb_sum;
    sd += rd_sum;
  }
  const int64_t n = static_cast<int64_t>(w) * h;
  const int64_t mean_a = sa / n, mean_b = sb / n, d = sd / n;
  return mean_a < mean_b ? -d : d;
}

bool pair_usable(const ImageMatrix* a, const ImageRect& ra, const ImageMatrix* b, const ImageRect& rb) {
  if (!a || !b || !a->plane[0] || !b->plane[0]) return false;
  const int64_t w = static_cast<int64_t>(ra.right) - ra.left, h = static_cast<int64_t>(ra.bottom) - ra.top;
  // Rows of 32-bit sums hold at most 2^24 samples.
  if (w <= 0 || h <= 0 || w > (1 << 24)) return false;
  return area_inside(a, ra.left, ra.top, w, h) && area_inside(b, rb.left, rb.top, w, h);
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LuminanceChange(ImageMatrix* m, double c, MemHandle /*unused*/) {
  if (!m || !m->plane[0]) return RES_INVALID_ARG;
  // c = 1 has no curve (K infinite); a non-finite c none either.
  if (c == 0.0 || c == 1.0 || !std::isfinite(c)) return RES_OK;
  if (m->pitch[0] <= 0 || m->height <= 0) return RES_OK;
  uint8_t lut[256];
  curve_table(c, lut);
  map_bytes(m->plane[0], static_cast<int64_t>(m->pitch[0]) * m->height, lut);
  return RES_OK;
}

LUMI_API int NLS_MPL_ArrayLuminaceAdjust(ImageMatrix* const* images, const ImageRect* rects, int32_t count,
                                         double* params, int32_t closed, MemHandle mem) {
  if (count < 2) return RES_OK;
  if (!images || !rects || !params) return RES_INVALID_ARG;
  const int32_t pairs = count - 1 + (closed ? 1 : 0);
  // Every pair is checked before anything is allocated or changed.
  for (int32_t j = 0; j < pairs; ++j) {
    const ImageMatrix* a = images[j];
    const ImageMatrix* b = images[(j + 1) % count];
    if (!pair_usable(a, rects[2 * j], b, rects[2 * j + 1])) return RES_INVALID_ARG;
  }
  int64_t* steps = static_cast<int64_t*>(MMemAlloc(mem, sizeof(int64_t) * static_cast<size_t>(pairs)));
  if (!steps) return RES_NO_MEMORY;
  int64_t* levels = static_cast<int64_t*>(MMemAlloc(mem, sizeof(int64_t) * static_cast<size_t>(count)));
  if (!levels) {
    MMemFree(mem, steps);
    return RES_NO_MEMORY;
  }
  MMemSet(steps, 0, sizeof(int64_t) * static_cast<size_t>(pairs));
  MMemSet(levels, 0, sizeof(int64_t) * static_cast<size_t>(count));

  for (int32_t j = 0; j < pairs; ++j)
    steps[j] = pair_step(images[j], rects[2 * j], images[(j + 1) % count], rects[2 * j + 1]);
  // In an open chain image 0 keeps level 0; closed, it carries the step around the loop.
  int64_t acc = 0;
  for (int32_t k = 1; k < count; ++k) {
    acc += steps[k - 1];
    levels[k] = -acc;
  }
  if (closed) levels[0] = -(acc + steps[count - 1]);
  int64_t top = 0;
  for (int32_t k = 0; k < count; ++k)
    if (levels[k] > top) top = levels[k];
  for (int32_t k = 0; k < count; ++k) params[k] = level_parameter(levels[k] - top);
  MMemFree(mem, levels);
  MMemFree(mem, steps);

  for (int32_t k = 0; k < count; ++k) {
    const int res = NLS_MPL_LuminanceChange(images[k], params[k], mem);
    if (res != RES_OK) return res;
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_DimAdjust(ImageMatrix* m, const ImageRect* rect, float g0, float g1, float g2,
                               MemHandle /*unused*/) {
  if (!m) return RES_INVALID_ARG;
  if (!is_nv(m->format)) return RES_OK;
  const ImageRect r = area_of(m, rect);
  const int64_t w = static_cast<int64_t>(r.right) - r.left, h = static_cast<int64_t>(r.bottom) - r.top;
  if (!area_inside(m, r.left, r.top, w, h)) return RES_INVALID_ARG;
  if (w == 0 || h == 0) return RES_OK;
  if (!planes_hold(m)) return RES_INVALID_ARG;
  uint8_t t0[256], t1[256], t2[256];
  dim_table(g0, t0);
  dim_table(g1, t1);
  dim_table(g2, t2);

  uint8_t* y = m->plane[0] + static_cast<int64_t>(r.top) * m->pitch[0] + r.left;
  for (int64_t row = 0; row < h; ++row, y += m->pitch[0]) map_bytes(y, w, t0);

  // Chroma rows top / 2 .. for every second area row, whole pairs from the pair of the left
  // column; never beyond the height / 2 chroma rows or the width bytes of a chroma row.
  const int32_t crow0 = r.top / 2;
  int64_t crows = (h + 1) / 2;
  if (crow0 + crows > (m->height >> 1)) crows = (m->height >> 1) - crow0;
  const int32_t cbyte0 = 2 * (r.left / 2);
  int64_t cbytes = (w + 1) & ~static_cast<int64_t>(1);
  if (cbyte0 + cbytes > m->width) cbytes = m->width - cbyte0;
  uint8_t* c = m->plane[1] + static_cast<int64_t>(crow0) * m->pitch[1] + cbyte0;
  for (int64_t row = 0; row < crows; ++row, c += m->pitch[1]) dim_pairs(c, static_cast<int32_t>(cbytes), t1, t2);
  return RES_OK;
}

}  // extern "C"
