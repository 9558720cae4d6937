// The zoom unit's further exports: nearest-neighbour resizes and the area resizes over an
// integral image. The detector itself does not use them.
#include <stdint.h>
#include <string.h>

#include "lumi_face.h"

namespace {

// The argument is 64 bits wide so that a large product is clamped before it is narrowed, not
// after.
inline int32_t clamp255(int64_t v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int32_t>(v)); }

// Fills the position table for a ratio g: fractions (7 bits) in words 0..n, integer parts in
// words n + 1..2n + 1.
void fill_table(int32_t* table, int32_t n, double g) {
  // The caller's table needs 2n + 2 words. Box k lies between entries k and k + 1, so entry n is
  // the far edge of the last box. With g = 2.5, entries 1, 2, 3 hold 2 + 64/128, 5 + 0 and 7 +
  // 64/128.
  int32_t* frac = table;
  int32_t* whole = table + n + 1;
  frac[0] = whole[0] = 0;
  for (int32_t k = 1; k <= n; ++k) {
    // Each position is a fresh product rather than a running sum, so rounding does not build up
    // along the row.
    const double p = k * g;
    whole[k] = static_cast<int32_t>(p);
    frac[k] = static_cast<int32_t>((p - whole[k]) * 128);
  }
}

// Area value of the source box between table entries i, i + 1 (columns) and j, j + 1 (rows),
// offset by (ox, oy), from the integral I (row length iw, rows ih). Taps past the integral's
// last row or column repeat it; their weights are zero wherever the box ends on the image edge.
int32_t area_value(const int32_t* I, int32_t iw, int32_t ih, const int32_t* frac, const int32_t* whole, int32_t i,
                   int32_t j, int32_t ox, int32_t oy, int32_t norm) {
  auto at = [&](int32_t y, int32_t x) -> int64_t {
    y = y < 0 ? 0 : (y >= ih ? ih - 1 : y);
    x = x < 0 ? 0 : (x >= iw ? iw - 1 : x);
    return I[static_cast<intptr_t>(y) * iw + x];
  };
  const int32_t x0 = ox + whole[i], x1 = ox + whole[i + 1], fx0 = frac[i], fx1 = frac[i + 1];
  // Difference along one integral row between the two fractional column edges, each interpolated
  // in 1/128 steps. The shift by 3 leaves a scale of 16; the row weights below add another 128,
  // and the final shift by 11 removes both.
  auto A = [&](int32_t y) -> int64_t {
    return (128 * (at(y, x1) - at(y, x0)) + fx1 * (at(y, x1 + 1) - at(y, x1)) - fx0 * (at(y, x0 + 1) - at(y, x0))) >> 3;
  };
  const int32_t y0 = oy + whole[j], y1 = oy + whole[j + 1], fy0 = frac[j], fy1 = frac[j + 1];
  // Bottom edge minus top edge gives the box sum, and norm (65536 over the box area) turns it into
  // a mean. For I(y, x) = 100xy, g = 2.5 and box 0, 0: A(2) = 8000, A(3) = 12000, the sum is 625,
  // norm is 10486 and the result is 100.
  const int64_t sum = ((128 - fy1) * A(y1) + fy1 * A(y1 + 1) - (128 - fy0) * A(y0) - fy0 * A(y0 + 1)) >> 11;
  return clamp255((sum * norm) >> 16);
}

// Only presence and positive sizes are tested. An integral must also hold packed int32_t rows of
// width entries, because area_value steps through it by width and not by step.
bool usable(const fpnfImageHeader* h) { return h && h->data && h->width > 0 && h->height > 0 && h->step > 0; }

}  // namespace

extern "C" {

// The step is in 1/1024 source pixels per destination pixel, and the added 512 rounds to the
// nearest. With step 1536, columns 0 to 3 read source columns 0, 2, 3 and 5. No source size is
// passed, so the source must cover the last computed row and column, including the extra columns
// written to fill a group of four.
LUMI_API void NNResize_fixZoomLevel(uint8_t* dst, int32_t dstStep, int32_t width, int32_t height, const uint8_t* src,
                                    int32_t srcStep, int32_t step) {
  if (!dst || !src || width < 1 || height < 1) return;
  // Groups of four columns, but never past the destination's row step.
  int32_t cols = (width + 3) & ~3;
  // With width 10 and dstStep 11, the rounded 12 columns become 11, so a row does not spill into
  // the next one.
  if (cols > dstStep) cols = dstStep < width ? width : dstStep;
  for (int32_t y = 0; y < height; ++y) {
    const uint32_t sy = (512u + static_cast<uint32_t>(y) * static_cast<uint32_t>(step)) >> 10;
    const uint8_t* s = src + static_cast<intptr_t>(sy) * srcStep;
    uint8_t* d = dst + static_cast<intptr_t>(y) * dstStep;
    for (int32_t x = 0; x < cols; ++x) d[x] = s[(512 + x * step) >> 10];
  }
}

// Splits packed four-byte groups (luma at 0 and 2, U at 1, V at 3) into three planes while
// resizing. Columns beyond the last multiple of four are not written.
LUMI_API void ZoomFDYUV_YUV422(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t srcPitch, int32_t step,
                               int32_t dstStep, const uint8_t* src, int32_t width, int32_t height) {
  if (!dstY || !dstU || !dstV || !src) return;
  const int32_t w = width & ~3;
  if (w < 4 || height < 1) return;
  const int32_t cstep = dstStep >> 1;
  uint8_t* u = dstU;
  uint8_t* v = dstV;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<intptr_t>((512 + y * step) >> 10) * srcPitch;
    uint8_t* d = dstY + static_cast<intptr_t>(y) * dstStep;
    for (int32_t x = 0; x < w; ++x) d[x] = s[2 * ((512 + x * step) >> 10)];
    // Chroma is written on odd destination rows only, giving half the rows at half the luma
    // stride. A height of 5 yields two chroma rows.
    if (y & 1) {
      for (int32_t x = 0; x < w; x += 4) {
        // Halving and then multiplying by four finds the group that holds the source pixel. With
        // step 1536 and x = 4, source pixel 6 gives byte 12, so U comes from 13 and V from 15.
        const int32_t g0 = ((512 + x * step) >> 10) >> 1 << 2;
        const int32_t g1 = ((512 + (x + 2) * step) >> 10) >> 1 << 2;
        u[x >> 1] = s[g0 + 1];
        u[(x >> 1) + 1] = s[g1 + 1];
        v[x >> 1] = s[g0 + 3];
        v[(x >> 1) + 1] = s[g1 + 3];
      }
      u += cstep;
      v += cstep;
    }
  }
}

LUMI_API void nfResize_area(int32_t* table, const fpnfImageHeader* src, fpnfImageHeader* dst,
                            const fpnfImageHeader* integral, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                            int32_t dstHeight) {
  if (!usable(src) || !usable(dst) || dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1) return;
  // The ratio comes from the widths alone and is used for both axes.
  const double g = static_cast<double>(srcWidth) / dstWidth;
  // Ratios below 1 land here too, so a request to enlarge copies rows unscaled.
  if (g - 1 < 0.00001) {
    // A copy, limited to what both images hold.
    const int32_t rows = srcHeight < dst->height ? srcHeight : dst->height;
    const int32_t bytes = src->step < dst->step ? src->step : dst->step;
    for (int32_t r = 0; r < rows; ++r)
      memcpy(dst->data + static_cast<intptr_t>(r) * dst->step, src->data + static_cast<intptr_t>(r) * src->step, bytes);
    return;
  }
  // Checked only now because the copy above needs neither table nor integral.
  if (!table || !usable(integral) || dstWidth > dst->width || dstHeight > dst->height) return;
  // One table serves both axes, so it is sized by the longer one.
  const int32_t n = dstWidth > dstHeight ? dstWidth : dstHeight;
  fill_table(table, n, g);
  const int32_t norm = static_cast<int32_t>(65536 / (g * g) + 0.5);
  const int32_t* I = reinterpret_cast<const int32_t*>(integral->data);
  for (int32_t j = 0; j < dstHeight; ++j) {
    uint8_t* d = dst->data + static_cast<intptr_t>(j) * dst->step;
    for (int32_t i = 0; i < dstWidth; ++i)
      d[i] = static_cast<uint8_t>(
          area_value(I, integral->width, integral->height, table, table + n + 1, i, j, 0, 0, norm));
  }
}

// Draws a window centred on (cx, cy), with scale source pixels per destination pixel. Destination
// pixels outside rows T..B and columns L..R keep their old content.
LUMI_API void nfResize_area_rect(int32_t* table, const fpnfImageHeader* src, fpnfImageHeader* dst,
                                 const fpnfImageHeader* integral, int32_t srcWidth, int32_t srcHeight,
                                 int32_t dstWidth, int32_t dstHeight, float scale, int32_t cx, int32_t cy) {
  if (!usable(src) || !usable(dst) || dstWidth < 1 || dstHeight < 1 || srcWidth < 1 || srcHeight < 1) return;
  // The negated test also refuses NaN. The upper limit keeps step16 within 2^32, so its product
  // with dstWidth fits 64 bits.
  if (!(scale > 0.0f) || scale > 65536.0f || dstWidth > dst->width || dstHeight > dst->height) return;
  const double g = scale;
  const int64_t step16 = static_cast<int64_t>(g * 65536 + 0.5);
  const int64_t inv = static_cast<int64_t>(65536.0 / g);
  // Half the window's source extent, taken from dstWidth and used for the vertical limits as well.
  // With dstWidth 32, scale 2 and cx = 20, half is 32 and the window starts at x0 = -12; L becomes
  // 7, rounded up to 8, whose box starts at source column 4.
  const int64_t half = (dstWidth * step16 + 32768) >> 17;
  int64_t T = cy - half < 0 ? (inv * (half - cy + 1) + 32768) >> 16 : 0;
  int64_t L = cx - half < 0 ? (((inv * (half - cx + 1) + 32768) >> 16) + 3) & ~int64_t{3} : 0;
  int64_t R = half + cx < srcWidth ? dstWidth : dstWidth - ((inv * (half + cx - srcWidth + 1) + 32768) >> 16);
  int64_t B = half + cy < srcHeight ? dstHeight : dstHeight - ((inv * (half + cy - srcHeight + 1) + 32768) >> 16);
  if (T < 0) T = 0;
  if (L < 0) L = 0;
  // A window wholly off the image can leave L beyond R or T beyond B; the loops then draw nothing.
  if (R > dstWidth) R = dstWidth;
  if (B > dstHeight) B = dstHeight;
  const int32_t x0 = cx - static_cast<int32_t>((step16 * (dstWidth >> 1) + 32768) >> 16);
  const int32_t y0 = cy - static_cast<int32_t>((step16 * (dstHeight >> 1) + 32768) >> 16);
  if (g - 1 < 0.00001) {
    // The clipped rectangle copied, kept inside the source.
    for (int64_t r = T; r < B; ++r) {
      const int64_t sy = y0 + r;
      if (sy < 0 || sy >= srcHeight) continue;
      int64_t a = L, b = R;
      if (x0 + a < 0) a = -x0;
      if (x0 + b > srcWidth) b = srcWidth - x0;
      if (b <= a) continue;
      memcpy(dst->data + r * dst->step + a, src->data + sy * src->step + x0 + a, static_cast<size_t>(b - a));
    }
    return;
  }
  if (!table || !usable(integral)) return;
  const int32_t n = dstWidth > dstHeight ? dstWidth : dstHeight;
  fill_table(table, n, g);
  const int32_t norm = static_cast<int32_t>(65536 / (g * g) + 0.5);
  const int32_t* I = reinterpret_cast<const int32_t*>(integral->data);
  for (int64_t j = T; j < B; ++j) {
    uint8_t* d = dst->data + j * dst->step;
    for (int64_t i = L; i < R; ++i)
      d[i] = static_cast<uint8_t>(area_value(I, integral->width, integral->height, table, table + n + 1,
                                             static_cast<int32_t>(i), static_cast<int32_t>(j), x0, y0, norm));
  }
}

}  // extern "C"
