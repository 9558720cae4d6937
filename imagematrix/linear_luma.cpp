// Linear luminance correction of an area: an added ramp, per-line gains, one gain by table.
#include <cstdint>

#include "block_adjust.h"
#include "correct_area.h"
#include "lumi_imagematrix.h"

namespace lumi {
namespace {

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Ramp entry per column of a row.
template <class W>
void add_cols_row(uint8_t* row, int32_t w, const int32_t* ramp) {
  for (int32_t x = 0; x < w; ++x) {
    uint8_t& p = W::at(row, x);
    p = clamp_byte(p + ramp[x]);
  }
}

template <class W>
void add_const_row(uint8_t* row, int32_t w, int32_t v) {
  for (int32_t x = 0; x < w; ++x) {
    uint8_t& p = W::at(row, x);
    p = clamp_byte(p + v);
  }
}

template <class W>
void add_ramp(uint8_t* row, int32_t pitch, int32_t w, int32_t h, const int32_t* ramp, bool per_column) {
  for (int32_t y = 0; y < h; ++y, row += pitch) {
    if (per_column)
      add_cols_row<W>(row, w, ramp);
    else
      add_const_row<W>(row, w, ramp[y]);
  }
}

// min(255, trunc(p x g + r)): single-precision product, r added in double, truncated to an
// unsigned value; r = 0.2 above a gain of 1, else 0.8. NaN gives 0.
inline uint8_t scale_px(uint32_t p, float g, double r) {
  const double v = static_cast<double>(static_cast<float>(p) * g) + r;
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}
inline double bias_of(float g) { return g > 1.0f ? 0.2 : 0.8; }

// The skip test of a gain: within 0.001 of 1.
inline bool near_one(float g) {
  const double d = static_cast<double>(g) - 1.0;
  return (d < 0.0 && d > -0.001) || (d >= 0.0 && d < 0.001);
}

bool gray_family(uint32_t f) { return f == PIXFMT_GRAY || is_planar(f) || (f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H_UV); }

// Resolves and checks the area of a gray-family record; false for an empty area or one
// outside the image.
bool gray_area(const ImageMatrix* m, const ImageRect* rect, uint8_t** start, int32_t* w, int32_t* h) {
  const ImageRect r = area_of(m, rect);
  const int64_t aw = static_cast<int64_t>(r.right) - r.left, ah = static_cast<int64_t>(r.bottom) - r.top;
  if (aw <= 0 || ah <= 0 || !area_inside(m, r.left, r.top, aw, ah) || !m->plane[0]) return false;
  *start = m->plane[0] + static_cast<int64_t>(r.top) * m->pitch[0] + r.left;
  *w = static_cast<int32_t>(aw);
  *h = static_cast<int32_t>(ah);
  return true;
}

}  // namespace

void block_adjust_rows(const BlockAdjustJob& j, int32_t y0, int32_t y1) {
  const int32_t w = j.width, block = j.block;
  if (j.perColumn && j.tables) {
    uint8_t* row = j.start + static_cast<int64_t>(y0) * j.pitch;
    for (int32_t y = y0; y < y1; ++y, row += j.pitch)
      for (int64_t x0 = 0, b = 0; x0 < w; x0 += block, ++b) {
        if (!j.marks[b]) continue;
        const uint8_t* t = j.tables + 256 * b;
        const int64_t x1 = w - x0 > block ? x0 + block : w;
        for (int64_t x = x0; x < x1; ++x) row[x] = t[row[x]];
      }
  } else if (j.perColumn) {
    uint8_t* row = j.start + static_cast<int64_t>(y0) * j.pitch;
    for (int32_t y = y0; y < y1; ++y, row += j.pitch)
      for (int32_t x = 0; x < w; ++x) {
        const int32_t b = x / block;
        if (!j.marks[b]) continue;
        const float g = j.gains[b];
        row[x] = scale_px(row[x], g, bias_of(g));
      }
  } else {
    uint8_t* row = j.start + static_cast<int64_t>(y0) * j.pitch;
    for (int32_t y = y0; y < y1; ++y, row += j.pitch) {
      const int32_t b = y / block;
      if (!j.marks[b]) continue;
      // One gain for the whole row: the 256 possible results once, then a lookup.
      const float g = j.gains[b];
      const double r = bias_of(g);
      uint8_t lut[256];
      for (uint32_t p = 0; p < 256; ++p) lut[p] = scale_px(p, g, r);
      for (int32_t x = 0; x < w; ++x) row[x] = lut[row[x]];
    }
  }
}

int block_adjust(ImageMatrix* m, const ImageRect* rect, const float* gains, int32_t block, int32_t direction,
                 MemHandle mem, BlockAdjustSpread spread, void* context) {
  if (!m) return RES_INVALID_ARG;
  if (!gray_family(m->format)) return RES_UNSUPPORTED;
  uint8_t* start;
  int32_t w, h;
  if (!gray_area(m, rect, &start, &w, &h) || block < 1 || !gains) return RES_INVALID_ARG;
  const bool per_column = direction == 0;
  const int32_t extent = per_column ? w : h;
  const int32_t count = static_cast<int32_t>((static_cast<int64_t>(extent) + block - 1) / block);
  MemHandle owner = mem;
  uint32_t* flags = static_cast<uint32_t*>(MMemAlloc(owner, sizeof(uint32_t) * static_cast<size_t>(count)));
  if (!flags && mem) {
    owner = nullptr;
    flags = static_cast<uint32_t*>(MMemAlloc(owner, sizeof(uint32_t) * static_cast<size_t>(count)));
  }
  if (!flags) return RES_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) flags[i] = near_one(gains[i]) ? 0u : 0xFFFFu;

  // Columns: each marked block's 256 results once, when a block covers enough pixels to pay
  // for them (the tables then stay under half the area's size); without the memory every
  // pixel is scaled, the same bytes.
  MemHandle tableOwner = mem;
  uint8_t* tables = nullptr;
  if (per_column && static_cast<int64_t>(block) * h >= 512) {
    const size_t bytes = 256 * static_cast<size_t>(count);
    tables = static_cast<uint8_t*>(MMemAlloc(tableOwner, bytes));
    if (!tables && mem) {
      tableOwner = nullptr;
      tables = static_cast<uint8_t*>(MMemAlloc(tableOwner, bytes));
    }
    for (int32_t b = 0; tables && b < count; ++b) {
      if (!flags[b]) continue;
      const float g = gains[b];
      const double r = bias_of(g);
      for (uint32_t p = 0; p < 256; ++p) tables[256 * static_cast<size_t>(b) + p] = scale_px(p, g, r);
    }
  }

  const BlockAdjustJob job{start, m->pitch[0], w, h, block, per_column, gains, flags, tables};
  if (spread)
    spread(job, context);
  else
    block_adjust_rows(job, 0, h);
  if (tables) MMemFree(tableOwner, tables);
  MMemFree(owner, flags);
  return RES_OK;
}

}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LinearAddY(ImageMatrix* m, const ImageRect* rect, int32_t amount, int32_t direction,
                                MemHandle mem) {
  if (!m) return RES_INVALID_ARG;
  const uint32_t f = m->format;
  const LumaFamily fam = f == PIXFMT_LPI422H_UV ? LumaFamily::kBytes : luma_family(f);
  if (fam == LumaFamily::kNone || fam == LumaFamily::kTiled) return RES_UNSUPPORTED;
  const ImageRect r = area_of(m, rect);
  int64_t l = r.left, w = static_cast<int64_t>(r.right) - r.left;
  const int64_t t = r.top, h = static_cast<int64_t>(r.bottom) - r.top;
  // The ramp divides by the area's extent: an empty area has none.
  if (w <= 0 || h <= 0 || !area_inside(m, l, t, w, h) || !m->plane[0]) return RES_INVALID_ARG;
  if (fam == LumaFamily::kYYUV) {
    // Whole groups: from the group holding the left column, an even number of samples. The
    // last group of an odd-width row still has both luma bytes inside the row's 2 x width.
    if (l & 1) --l, ++w;
    if (w & 1) ++w;
    if (luma_byte(fam, f, static_cast<int32_t>(l + w - 1)) >= 2 * static_cast<int64_t>(m->width))
      return RES_INVALID_ARG;
  }
  if (direction < 0 || direction > 3) return RES_INVALID_ARG;
  const bool per_column = direction < 2;
  const int64_t n = per_column ? w : h;
  int32_t* ramp = static_cast<int32_t*>(MMemAlloc(mem, sizeof(int32_t) * static_cast<size_t>(n)));
  if (!ramp) return RES_NO_MEMORY;
  // |a x k / n| <= |a|: 64-bit products. Entries beyond +-256 saturate every sample alike,
  // so they are held there and the sums stay far inside 32 bits.
  const int64_t a = amount;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t v = (direction == 0 || direction == 2) ? a * (n - k) / n : a * k / n;
    ramp[k] = static_cast<int32_t>(v < -256 ? -256 : (v > 256 ? 256 : v));
  }

  uint8_t* row = m->plane[0] + t * m->pitch[0] + luma_byte(fam, f, static_cast<int32_t>(l));
  const int32_t pitch = m->pitch[0];
  if (fam == LumaFamily::kBytes)
    add_ramp<RwBytes>(row, pitch, static_cast<int32_t>(w), static_cast<int32_t>(h), ramp, per_column);
  else if (fam == LumaFamily::kEvery2)
    add_ramp<RwEvery2>(row, pitch, static_cast<int32_t>(w), static_cast<int32_t>(h), ramp, per_column);
  else
    add_ramp<RwYYUV>(row, pitch, static_cast<int32_t>(w), static_cast<int32_t>(h), ramp, per_column);
  MMemFree(mem, ramp);
  return RES_OK;
}

#if !defined(LUMI_STREAMLAP)
// The streamlap build has its own form of this call, which may use the task engine.
LUMI_API int NLS_MPL_LinearBlockAdjustY(ImageMatrix* m, const ImageRect* rect, const float* gains, uint32_t /*unused1*/,
                                        int32_t block, int32_t direction, uint32_t /*unused2*/, MemHandle mem) {
  return block_adjust(m, rect, gains, block, direction, mem, nullptr, nullptr);
}
#endif

LUMI_API int NLS_MPL_LinearAdjustY(ImageMatrix* m, const ImageRect* rect, float gain, uint32_t /*unused1*/,
                                   int32_t /*mode*/, uint32_t /*unused2*/) {
  if (!m) return RES_INVALID_ARG;
  if (near_one(gain)) return RES_OK;
  if (!gray_family(m->format)) return RES_UNSUPPORTED;
  uint8_t* row;
  int32_t w, h;
  if (!gray_area(m, rect, &row, &w, &h)) return RES_INVALID_ARG;
  uint8_t lut[256];
  for (int i = 0; i < 256; ++i) {
    const double v = static_cast<double>(static_cast<float>(i) * gain) + 0.5;
    // Truncation toward zero, then the clamp; bounded first so that any gain converts.
    lut[i] = !(v > 0.0) ? 0 : (v >= 256.0 ? 255 : clamp_byte(static_cast<int32_t>(v)));
  }
  for (int32_t y = 0; y < h; ++y, row += m->pitch[0])
    for (int32_t x = 0; x < w; ++x) row[x] = lut[row[x]];
  return RES_OK;
}

}  // extern "C"
