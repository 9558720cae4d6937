// Luma gradients and local statistics for the coarse and pyramid matching: Sobel edge
// strength, pixel minus local mean, the correlation score of one offset, and a local-mean
// binarisation.
#include <algorithm>
#include "lumi_imagematrix.h"
#include "luma_layout.h"

namespace lumi {
namespace {

bool byte_luma(uint32_t f) { return luma_family(f) == LumaFamily::kBytes; }

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

inline uint8_t sobel(int32_t ul, int32_t uc, int32_t ur, int32_t ml, int32_t mr, int32_t dl, int32_t dc,
                     int32_t dr) {
  const int32_t gx = (ur + 2 * mr + dr) - (ul + 2 * ml + dl);
  const int32_t gy = (dl + 2 * dc + dr) - (ul + 2 * uc + ur);
  const int32_t g = (iabs(gx) + iabs(gy)) >> 1;
  return static_cast<uint8_t>(g < 254 ? g : 254);
}

// One output row from the rows above (u), at (m) and below (d), borders clamped to the edge.
void sobel_row(uint8_t* out, const uint8_t* u, const uint8_t* m, const uint8_t* d, int32_t w) {
  out[0] = sobel(u[0], u[0], u[1], m[0], m[1], d[0], d[0], d[1]);
  for (int32_t x = 1; x + 1 < w; ++x)
    out[x] = sobel(u[x - 1], u[x], u[x + 1], m[x - 1], m[x + 1], d[x - 1], d[x], d[x + 1]);
  const int32_t l = w - 1;
  out[l] = sobel(u[l - 1], u[l], u[l], m[l - 1], m[l], d[l - 1], d[l], d[l]);
}

// Pixel minus the truncated mean of its neighbours inside the image; rows is 2 or 3 (r2
// unused for 2). Edge columns have two neighbour columns, inner ones three.
void selfcorr_row(int16_t* out, const uint8_t* px, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                  int32_t rows, int32_t w) {
  const uint32_t n_edge = 2u * static_cast<uint32_t>(rows);
  auto col = [&](int32_t x) -> uint32_t { return r0[x] + r1[x] + (rows == 3 ? r2[x] : 0u); };
  out[0] = static_cast<int16_t>(px[0] - static_cast<int32_t>((col(0) + col(1)) / n_edge));
  if (rows == 3) {
    for (int32_t x = 1; x + 1 < w; ++x) {
      const uint32_t s = r0[x - 1] + r0[x] + r0[x + 1] + r1[x - 1] + r1[x] + r1[x + 1] + r2[x - 1] + r2[x] + r2[x + 1];
      out[x] = static_cast<int16_t>(px[x] - static_cast<int32_t>(s / 9u));
    }
  } else {
    for (int32_t x = 1; x + 1 < w; ++x) {
      const uint32_t s = r0[x - 1] + r0[x] + r0[x + 1] + r1[x - 1] + r1[x] + r1[x + 1];
      out[x] = static_cast<int16_t>(px[x] - static_cast<int32_t>(s / 6u));
    }
  }
  const int32_t l = w - 1;
  out[l] = static_cast<int16_t>(px[l] - static_cast<int32_t>((col(l - 1) + col(l)) / n_edge));
}

// The correlation term of one pixel pair whose two brightnesses are both 27 or more.
inline int32_t corr_term(int32_t a, int32_t b) {
  if (a == 0 && b == 0) return 0;
  if (a == b) return 256;
  if (a == -b) return -256;
  // Values of self-correlation maps lie within +-255; anything wider goes through 64 bits.
  if (a >= -2047 && a <= 2047 && b >= -2047 && b <= 2047) return (512 * a * b) / (a * a + b * b);
  return static_cast<int32_t>((512 * static_cast<int64_t>(a) * b) /
                              (static_cast<int64_t>(a) * a + static_cast<int64_t>(b) * b));
}

constexpr uint8_t kDark = 27;

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LuminanceGradientMatrix(const ImageMatrix* src, uint8_t* out) {
  if (!src || !out) return RES_INVALID_ARG;
  if (!byte_luma(src->format)) return RES_UNSUPPORTED;
  const int32_t w = src->width, h = src->height, p = src->pitch[0];
  // A pitch below the row would read the next row's bytes as this one's and run off the plane.
  if (w < 2 || h < 2 || !src->plane[0] || p < w) return RES_INVALID_ARG;
  const uint8_t* row = src->plane[0];
  for (int32_t y = 0; y < h; ++y, out += w) {
    const uint8_t* m = row + static_cast<int64_t>(y) * p;
    const uint8_t* u = y > 0 ? m - p : m;
    const uint8_t* d = y + 1 < h ? m + p : m;
    sobel_row(out, u, m, d, w);
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_LuminanceSelfCorrelationMatrix(const ImageMatrix* src, int16_t* out) {
  if (!src || !out) return RES_INVALID_ARG;
  if (!byte_luma(src->format)) return RES_UNSUPPORTED;
  const int32_t w = src->width, h = src->height, p = src->pitch[0];
  // A pitch below the row would read the next row's bytes as this one's and run off the plane.
  if (w < 2 || h < 2 || !src->plane[0] || p < w) return RES_INVALID_ARG;
  const uint8_t* plane = src->plane[0];
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* m = plane + static_cast<int64_t>(y) * p;
    int16_t* o = out + static_cast<int64_t>(y) * p;  // the output rows follow the source pitch
    if (y == 0)
      selfcorr_row(o, m, m, m + p, nullptr, 2, w);
    else if (y + 1 == h)
      selfcorr_row(o, m, m - p, m, nullptr, 2, w);
    else
      selfcorr_row(o, m, m - p, m, m + p, 3, w);
  }
  return RES_OK;
}

LUMI_API int32_t NLS_MPL_CrossCorrelation(const uint8_t* brightA, const uint8_t* brightB, const int16_t* valuesA,
                                          const int16_t* valuesB, int32_t widthA, int32_t heightA, int32_t widthB,
                                          int32_t heightB, int32_t dx, int32_t dy) {
  if (!brightA || !brightB || !valuesA || !valuesB) return 0;
  // The overlap less a one-pixel border of each image, in 64 bits against extreme shifts.
  const int64_t x0 = dx > 0 ? static_cast<int64_t>(dx) + 1 : 1;
  const int64_t x1 = std::min(static_cast<int64_t>(widthA) - 2, static_cast<int64_t>(widthB) - 2 + dx);
  const int64_t y0 = dy > 0 ? static_cast<int64_t>(dy) + 1 : 1;
  const int64_t y1 = std::min(static_cast<int64_t>(heightA) - 2, static_cast<int64_t>(heightB) - 2 + dy);
  int64_t sum = 0, count = 0;
  for (int64_t y = y0; y <= y1; ++y) {
    const int64_t ra = y * widthA, rb = (y - dy) * widthB - dx;
    for (int64_t x = x0; x <= x1; ++x) {
      const uint8_t p = brightA[ra + x], q = brightB[rb + x];
      const bool pa = p >= kDark, qb = q >= kDark;
      if (pa && qb) {
        sum += corr_term(valuesA[ra + x], valuesB[rb + x]);
        ++count;
      } else if (pa || qb) {
        sum -= 256;
        ++count;
      }
    }
  }
  if (count == 0) return 0;
  // 1000 x sum leaves 32 bits for overlaps of a few thousand pixels.
  return static_cast<int32_t>((1000 * sum) / count);
}

LUMI_API int NLS_MPL_LuminanceLocalBinarize(const ImageMatrix* src, ImageMatrix* dst, uint32_t unused,
                                            MemHandle mem) {
  (void)unused;
  if (!src || !dst || !dst->plane[0]) return RES_INVALID_ARG;
  if (!byte_luma(src->format)) return RES_UNSUPPORTED;
  const int32_t w = dst->width, h = dst->height;
  // Both images are read as rows of w bytes: the source must hold the destination's size.
  if (w <= 0 || h <= 0 || !src->plane[0] || w > src->width || h > src->height || src->pitch[0] < src->width ||
      dst->pitch[0] < w)
    return RES_INVALID_ARG;
  const uint64_t cells = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (cells > SIZE_MAX / sizeof(double)) return RES_NO_MEMORY;
  double* table = static_cast<double*>(MMemAlloc(mem, static_cast<size_t>(cells) * sizeof(double)));
  if (!table) return RES_NO_MEMORY;
  const uint8_t* s = src->plane[0];
  uint8_t* d = dst->plane[0];
  // Integral sums: S(x, y) = S(x, y - 1) + S(x - 1, y) - S(x - 1, y - 1) + source(x, y).
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = s + static_cast<int64_t>(y) * w;
    double* t = table + static_cast<int64_t>(y) * w;
    const double* up = t - w;
    for (int32_t x = 0; x < w; ++x) {
      double v = row[x];
      if (x > 0) v += t[x - 1];
      if (y > 0) v += up[x];
      if (x > 0 && y > 0) v -= up[x - 1];
      t[x] = v;
    }
  }
  const int32_t r = h < 440 ? 10 : h / 40;
  for (int32_t y = 0; y < h; ++y) {
    const int32_t top = y - r > 0 ? y - r : 0, bottom = y + r < h - 1 ? y + r : h - 1;
    const double* tb = table + static_cast<int64_t>(bottom) * w;
    const double* tt = top > 0 ? table + static_cast<int64_t>(top - 1) * w : nullptr;
    const uint8_t* row = s + static_cast<int64_t>(y) * w;
    uint8_t* out = d + static_cast<int64_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t left = x - r > 0 ? x - r : 0, right = x + r < w - 1 ? x + r : w - 1;
      int64_t sum = static_cast<int64_t>(tb[right]);
      if (left > 0) sum -= static_cast<int64_t>(tb[left - 1]);
      if (tt) {
        sum -= static_cast<int64_t>(tt[right]);
        if (left > 0) sum += static_cast<int64_t>(tt[left - 1]);
      }
      const double count = static_cast<double>(right - left + 1) * static_cast<double>(bottom - top + 1);
      const double mean = static_cast<double>(sum) / count;
      out[x] = static_cast<double>(row[x]) > 0.95 * mean ? 255 : 0;
    }
  }
  MMemFree(mem, table);
  return RES_OK;
}

}  // extern "C"
