// Colour tables between overlapping images: overlap histograms, a least-squares line
// through the rank-paired luma, and its application (whole image or faded by a ramp).
#include <cstdint>

#include "color_table.h"
#include "correct_area.h"
#include "lumi_imagematrix.h"

namespace lumi {
namespace {

template <class L>
void count_rows(const uint8_t* row, int32_t pitch, int32_t w, int32_t h, uint32_t* hist) {
  for (int32_t y = 0; y < h; ++y, row += pitch)
    for (int32_t x = 0; x < w; ++x) ++hist[L::at(row, x)];
}

template <class W>
void apply_rows(uint8_t* row, int32_t pitch, int32_t w, int32_t h, const uint8_t* table) {
  for (int32_t y = 0; y < h; ++y, row += pitch)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t& p = W::at(row, x);
      p = table[p];
    }
}

// Ramp across the columns. rising = 0: table in full at the left, fading to the sample at the
// right (mode 0); rising = 1 the reverse (mode 1). xd = x d, the running weight.
template <class W, int kRising>
void ramp_cols_row(uint8_t* row, int32_t w, int32_t d, const uint8_t* table) {
  const int32_t whole = 4 * (w / 4);
  int32_t xd = 0;
  int32_t x = 0;
  for (; x < whole; ++x, xd += d) {
    uint8_t& s = W::at(row, x);
    const int32_t p = s, t = table[p];
    s = static_cast<uint8_t>(kRising ? p + ((xd * (t - p)) >> 23) : t + ((xd * (p - t)) >> 23));
  }
  for (; x < w; ++x) {
    uint8_t& s = W::at(row, x);
    const int32_t p = s, t = table[p];
    // 64-bit sums: x t alone leaves 32 bits on areas wider than 2^23 / 255 samples.
    const int64_t sum = kRising ? int64_t{w - x} * p + int64_t{x} * t : int64_t{w - x} * t + int64_t{x} * p;
    s = static_cast<uint8_t>((d * sum) >> 23);
  }
}

// Ramp down the rows: ye = y e for the whole row.
template <class W, int kRising>
void ramp_row(uint8_t* row, int32_t w, int32_t ye, const uint8_t* table) {
  for (int32_t x = 0; x < w; ++x) {
    uint8_t& s = W::at(row, x);
    const int32_t p = s, t = table[p];
    s = static_cast<uint8_t>(kRising ? p + ((ye * (t - p)) >> 23) : t + ((ye * (p - t)) >> 23));
  }
}

template <class W>
void apply_ramp(uint8_t* row, int32_t pitch, int32_t w, int32_t h, const uint8_t* table, int32_t ramp) {
  const int32_t d = static_cast<int32_t>((1u << 23) / static_cast<uint32_t>(w));
  const int32_t e = static_cast<int32_t>((1u << 23) / static_cast<uint32_t>(h));
  int32_t ye = 0;
  for (int32_t y = 0; y < h; ++y, row += pitch, ye += e) {
    switch (ramp) {
      case 0: ramp_cols_row<W, 0>(row, w, d, table); break;
      case 1: ramp_cols_row<W, 1>(row, w, d, table); break;
      case 2: ramp_row<W, 0>(row, w, ye, table); break;
      default: ramp_row<W, 1>(row, w, ye, table); break;
    }
  }
}

// The gain and offset of the line a = g b + o through the rank pairs of two cumulative
// histograms of n samples each, in 16.16 and integer.
void fit_line(const uint32_t* ca, const uint32_t* cb, uint64_t n, int64_t* g, int64_t* o) {
  // Ranks come in runs over which both a(k) and b(k) stay constant: sum run by run.
  uint64_t sa = 0, sb = 0, sbb = 0, sab = 0;
  uint64_t k = 0;
  int ia = 0, ib = 0;
  while (k < n) {
    while (ia < 255 && ca[ia] <= k) ++ia;
    while (ib < 255 && cb[ib] <= k) ++ib;
    uint64_t end = ca[ia] < cb[ib] ? ca[ia] : cb[ib];
    if (end > n) end = n;
    if (end <= k) break;  // histograms that do not hold n samples
    const uint64_t run = end - k;
    const uint64_t a = static_cast<uint64_t>(ia), b = static_cast<uint64_t>(ib);
    sa += run * a;
    sb += run * b;
    sbb += run * b * b;
    sab += run * a * b;
    k = end;
  }
  *g = 65536;
  *o = 0;
  if (sbb == 0) return;
  const double num = (static_cast<double>(sbb) / 1e5) * (static_cast<double>(sa) / 1e5) -
                     (static_cast<double>(sab) / 1e5) * (static_cast<double>(sb) / 1e5);
  const double det = (static_cast<double>(n) / 1e5) * (static_cast<double>(sbb) / 1e5) -
                     (static_cast<double>(sb) / 1e5) * (static_cast<double>(sb) / 1e5);
  if (!(det > 1e-7 || det < -1e-7)) return;
  // Out-of-range quotients only come from near-singular fits; they are bounded before the
  // conversion, and every table entry is clamped anyway.
  constexpr double kLimit = 2147483647.0;
  double oq = num / det;
  if (!(oq < kLimit)) oq = kLimit;
  if (!(oq > -kLimit)) oq = -kLimit;
  const int64_t oi = static_cast<int64_t>(oq);
  const double gq = (static_cast<double>(sab) - static_cast<double>(oi) * static_cast<double>(sb)) * 65536.0 /
                    static_cast<double>(sbb);
  double gb = gq;
  if (!(gb < kLimit)) gb = kLimit;
  if (!(gb > -kLimit)) gb = -kLimit;
  *o = oi;
  *g = static_cast<int64_t>(gb);
}

}  // namespace

int count_overlap(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra, const ImageRect* rb,
                  uint32_t* ha, uint32_t* hb) {
  if (!a || !b || !ra || !rb || !ha || !hb) return RES_INVALID_ARG;
  if (a->format != b->format) return RES_INVALID_ARG;
  const LumaFamily fam = table_family(a->format);
  if (fam == LumaFamily::kNone) return RES_UNSUPPORTED;
  int64_t w = static_cast<int64_t>(ra->right) - ra->left, h = static_cast<int64_t>(ra->bottom) - ra->top;
  const int64_t wb = static_cast<int64_t>(rb->right) - rb->left, hb_ = static_cast<int64_t>(rb->bottom) - rb->top;
  if (wb < w) w = wb;
  if (hb_ < h) h = hb_;
  if (!area_inside(a, ra->left, ra->top, w, h) || !area_inside(b, rb->left, rb->top, w, h)) return RES_INVALID_ARG;
  if (w == 0 || h == 0) return RES_OK;
  if (!a->plane[0] || !b->plane[0]) return RES_INVALID_ARG;
  const uint8_t* pa = luma_start(a, fam, ra->left, ra->top);
  const uint8_t* pb = luma_start(b, fam, rb->left, rb->top);
  if (fam == LumaFamily::kBytes) {
    count_rows<LumaBytes>(pa, a->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), ha);
    count_rows<LumaBytes>(pb, b->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), hb);
  } else {
    count_rows<LumaEvery2>(pa, a->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), ha);
    count_rows<LumaEvery2>(pb, b->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), hb);
  }
  return RES_OK;
}

int table_from_overlap(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra, const ImageRect* rb,
                       uint32_t* ha, uint32_t* hb, uint8_t* table) {
  MMemSet(ha, 0, 256 * sizeof(uint32_t));
  MMemSet(hb, 0, 256 * sizeof(uint32_t));
  const int res = count_overlap(a, b, ra, rb, ha, hb);
  if (res != RES_OK) return res;
  for (int i = 1; i < 256; ++i) {
    ha[i] += ha[i - 1];
    hb[i] += hb[i - 1];
  }
  int64_t g, o;
  fit_line(ha, hb, ha[255], &g, &o);
  for (int64_t i = 0; i < 256; ++i) {
    int64_t v = ((g * i) >> 16) + o;
    table[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
  return RES_OK;
}

}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int MPL_CalcOverlapHistogram(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                      const ImageRect* rectB, uint32_t* histA, uint32_t* histB) {
  return count_overlap(a, b, rectA, rectB, histA, histB);
}

LUMI_API int NLS_MPL_CalcColorTable(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                    const ImageRect* rectB, uint8_t* table, MemHandle mem) {
  if (!table) return RES_INVALID_ARG;
  uint32_t* hist = static_cast<uint32_t*>(MMemAlloc(mem, 2 * 256 * sizeof(uint32_t)));
  if (!hist) return RES_NO_MEMORY;
  uint8_t work[256];
  const int res = table_from_overlap(a, b, rectA, rectB, hist, hist + 256, work);
  if (res == RES_OK) MMemCpy(table, work, sizeof(work));
  MMemFree(mem, hist);
  return res;
}

LUMI_API int MPL_ApplyColorTable(ImageMatrix* m, const uint8_t* table) {
  if (!m || !table) return RES_INVALID_ARG;
  const LumaFamily fam = table_family(m->format);
  if (fam == LumaFamily::kNone) return RES_UNSUPPORTED;
  if (m->width <= 0 || m->height <= 0) return RES_OK;
  if (!m->plane[0]) return RES_INVALID_ARG;
  uint8_t* row = luma_start(m, fam, 0, 0);
  if (fam == LumaFamily::kBytes)
    apply_rows<RwBytes>(row, m->pitch[0], m->width, m->height, table);
  else
    apply_rows<RwEvery2>(row, m->pitch[0], m->width, m->height, table);
  return RES_OK;
}

LUMI_API int MPL_ApplyColorTableRamp(ImageMatrix* m, const ImageRect* rect, const uint8_t* table, int32_t ramp) {
  if (!m || !table) return RES_INVALID_ARG;
  const LumaFamily fam = table_family(m->format);
  if (fam == LumaFamily::kNone) return RES_UNSUPPORTED;
  const ImageRect r = area_of(m, rect);
  int64_t w = static_cast<int64_t>(r.right) - r.left, h = static_cast<int64_t>(r.bottom) - r.top;
  if (w > m->width) w = m->width;
  if (h > m->height) h = m->height;
  // The weights divide by the area's size; an empty area has none.
  if (w <= 0 || h <= 0 || !area_inside(m, r.left, r.top, w, h)) return RES_INVALID_ARG;
  if (ramp < 0 || ramp > 3) return RES_OK;
  if (!m->plane[0]) return RES_INVALID_ARG;
  uint8_t* row = luma_start(m, fam, r.left, r.top);
  if (fam == LumaFamily::kBytes)
    apply_ramp<RwBytes>(row, m->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), table, ramp);
  else
    apply_ramp<RwEvery2>(row, m->pitch[0], static_cast<int32_t>(w), static_cast<int32_t>(h), table, ramp);
  return RES_OK;
}

LUMI_API int MPL_ColorAdjustPair(const ImageMatrix* a, ImageMatrix* b, const ImageRect* rectA, const ImageRect* rectB,
                                 int32_t direction, int32_t mode, MemHandle mem) {
  // Histograms and table in one block.
  uint8_t* block = static_cast<uint8_t*>(MMemAlloc(mem, 2 * 256 * sizeof(uint32_t) + 256));
  if (!block) return RES_NO_MEMORY;
  MMemSet(block, 0, 2 * 256 * sizeof(uint32_t) + 256);
  uint32_t* hist = reinterpret_cast<uint32_t*>(block);
  uint8_t* table = block + 2 * 256 * sizeof(uint32_t);
  int res = table_from_overlap(a, b, rectA, rectB, hist, hist + 256, table);
  if (res == RES_OK) {
    if (mode == 1) {
      res = MPL_ApplyColorTable(b, table);
    } else if (mode == 2) {
      int32_t ramp;
      if (direction == 1)
        ramp = rectA->left > rectB->left ? 0 : 1;
      else
        ramp = rectA->top > rectB->top ? 2 : 3;
      res = MPL_ApplyColorTableRamp(b, nullptr, table, ramp);
    }
  }
  MMemFree(mem, block);
  return res;
}

LUMI_API int NLS_MPL_ColorAdjust(ImageMatrix* const* images, const ImageRect* rects, int32_t count, uint32_t /*unused*/,
                                 int32_t direction, int32_t /*firstValue*/, const ImageRect* /*firstRect*/,
                                 int32_t /*lastValue*/, const ImageRect* /*lastRect*/, int32_t mode, MemHandle mem) {
  if (count < 2 || (mode != 1 && mode != 2)) return RES_OK;
  if (!images || !rects) return RES_INVALID_ARG;
  int res = RES_OK;
  for (int32_t i = 0; i + 1 < count; ++i)
    res = MPL_ColorAdjustPair(images[i], images[i + 1], &rects[2 * i], &rects[2 * i + 1], direction, mode, mem);
  return res;
}

}  // extern "C"
