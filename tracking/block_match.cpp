// Block-matching core: the shift between two 1-D luminance profiles (column or row sums),
// by exhaustive or coarse-to-fine window search, and the compare rectangles of a shifted pair.
#include <stdint.h>

#include "lumi_tracking.h"
#include "mmem.h"

namespace {


// |x - y| of the exhaustive search: larger minus smaller.
struct AbsUnsigned {
  static uint32_t Diff(uint32_t x, uint32_t y) { return x > y ? x - y : y - x; }
};
// |x - y| of the coarse-to-fine search: the difference read as a signed number.
struct AbsSigned {
  static uint32_t Diff(uint32_t x, uint32_t y) {
    const uint32_t d = x - y;
    return (d & 0x80000000u) ? 0u - d : d;
  }
};

// Window search: for s = -r .. r the sum over i = 0 .. len - 2r - 2 of |a[r + i] - b[r + s + i]|;
// the first strictly smallest wins and the result is -s. Three candidates share one pass over a.
// A window without samples gives no shift.
template <class Abs>
int32_t WindowSearch(int32_t r, const uint32_t* a, const uint32_t* b, int32_t len) {
  const int32_t n = len - 2 * r - 1;
  if (r < 0 || n < 1) return 0;
  const uint32_t* pa = a + r;
  uint32_t best = 0xFFFFFFFFu;
  int32_t bestS = 0;
  int32_t s = -r;
  for (; s + 2 <= r; s += 3) {
    const uint32_t* p0 = b + r + s;
    uint32_t s0 = 0, s1 = 0, s2 = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t v = pa[i];
      s0 += Abs::Diff(v, p0[i]);
      s1 += Abs::Diff(v, p0[i + 1]);
      s2 += Abs::Diff(v, p0[i + 2]);
    }
    if (s0 < best) best = s0, bestS = s;
    if (s1 < best) best = s1, bestS = s + 1;
    if (s2 < best) best = s2, bestS = s + 2;
  }
  for (; s <= r; ++s) {
    const uint32_t* p0 = b + r + s;
    uint32_t s0 = 0;
    for (int32_t i = 0; i < n; ++i) s0 += Abs::Diff(pa[i], p0[i]);
    if (s0 < best) best = s0, bestS = s;
  }
  return -bestS;
}

// 1-4-6-4-1 smoothing and decimation by two with mirrored ends; out has len / 2 samples.
void Reduce(const uint32_t* x, int32_t len, uint32_t* out) {
  const int32_t m = len / 2;
  if (m < 2) {  // too short for both end rules; the search never builds such a level
    for (int32_t j = 0; j < m; ++j) out[j] = x[2 * j];
    return;
  }
  out[0] = (6u * x[0] + 8u * x[1] + 2u * x[2] + 8u) >> 4;
  for (int32_t j = 1; j < m - 1; ++j)
    out[j] = (x[2 * j - 2] + 4u * x[2 * j - 1] + 6u * x[2 * j] + 4u * x[2 * j + 1] + x[2 * j + 2] + 8u) >> 4;
  const int32_t j = m - 1;
  out[j] = (x[2 * j - 2] + 4u * x[2 * j - 1] + 7u * x[2 * j] + 4u * x[2 * j + 1] + 8u) >> 4;
}

constexpr int32_t kMaxLevels = 5;

int32_t CoarseToFine(const uint32_t* a, const uint32_t* b, int32_t n, int32_t r, int32_t levels, uint32_t* w1,
                     uint32_t* w2) {
  if (levels < 1) levels = 1;
  if (levels > kMaxLevels) levels = kMaxLevels;
  if (levels == 1) return WindowSearch<AbsUnsigned>(r, a, b, n);
  const uint32_t* la[kMaxLevels];
  const uint32_t* lb[kMaxLevels];
  int32_t len[kMaxLevels];
  la[0] = a;
  lb[0] = b;
  len[0] = n;
  uint32_t* pa = w1;
  uint32_t* pb = w2;
  for (int32_t k = 1; k < levels; ++k) {
    len[k] = len[k - 1] / 2;
    Reduce(la[k - 1], len[k - 1], pa);
    Reduce(lb[k - 1], len[k - 1], pb);
    la[k] = pa;
    lb[k] = pb;
    pa += len[k];
    pb += len[k];
  }
  int32_t shift = 0;
  for (int32_t k = levels - 1; k >= 0; --k) {
    const int32_t radius = k == levels - 1 ? (r >> (levels - 1)) : 4;
    shift *= 2;
    const int32_t m = shift <= 0 ? -shift : shift;
    const int32_t l = len[k] - m;
    if (l < 2 * radius + 2) continue;  // no window left at this level: keep the estimate
    shift += shift <= 0 ? WindowSearch<AbsSigned>(radius, la[k], lb[k] + m, l)
                        : WindowSearch<AbsSigned>(radius, la[k] + m, lb[k], l);
  }
  return shift;
}

}  // namespace

extern "C" {

LUMI_API int BMCore_Match1DBufferAllocated(uint32_t* a, const uint32_t* b, int32_t length, int32_t* offset,
                                           int32_t maxShift, uint32_t* work1, uint32_t* work2) {
  if (!a || !b || !offset || length < 0 || maxShift < 0) return RES_INVALID_ARG;
  const int64_t d0 = *offset;
  const int64_t n64 = length - (d0 < 0 ? -d0 : d0);
  if (n64 < 2 * static_cast<int64_t>(maxShift)) return RES_NO_TEXTURE;
  if (n64 < 2) {
    *offset = 0;
    return RES_NO_TEXTURE;
  }
  const int32_t n = static_cast<int32_t>(n64);
  uint32_t* pa = a + (d0 > 0 ? d0 : 0);
  const uint32_t* pb = b + (d0 < 0 ? -d0 : 0);

  uint32_t t = 0;
  for (int32_t i = 0; i + 1 < n; ++i) t += AbsUnsigned::Diff(pa[i + 1], pb[i]);
  *offset = 0;
  if (static_cast<int32_t>(t) / n <= 29) return RES_NO_TEXTURE;

  uint32_t sa = 0, sb = 0;
  for (int32_t i = 0; i + 1 < n; ++i) {
    sa += pa[i];
    sb += pb[i];
  }
  const int32_t mean = static_cast<int32_t>(sa - sb) / (n - 1);

  const bool coarse = maxShift >= 51 || (length >= 501 && maxShift >= 11);
  if (coarse && (!work1 || !work2)) return RES_INVALID_ARG;

  const uint32_t m = static_cast<uint32_t>(mean);
  for (int32_t i = 0; i < n; ++i) pa[i] -= m;
  const int32_t d = coarse ? CoarseToFine(pa, pb, n, maxShift, 3, work1, work2) : WindowSearch<AbsUnsigned>(maxShift, pa, pb, n);
  for (int32_t i = 0; i < n; ++i) pa[i] += m;
  *offset = d;
  return RES_OK;
}

LUMI_API int BMCore_Match1D(uint32_t* a, const uint32_t* b, int32_t length, int32_t* offset, int32_t maxShift,
                            MemHandle mem) {
  if (!a || !b || !offset || length < 0) return RES_INVALID_ARG;
  const size_t bytes = static_cast<size_t>(length > 0 ? length : 1) * sizeof(uint32_t);
  uint32_t* w1 = static_cast<uint32_t*>(MMemAlloc(mem, bytes));
  uint32_t* w2 = w1 ? static_cast<uint32_t*>(MMemAlloc(mem, bytes)) : nullptr;
  if (!w1 || !w2) {
    MMemFree(mem, w1);
    return RES_NO_MEMORY;
  }
  const int res = BMCore_Match1DBufferAllocated(a, b, length, offset, maxShift, w1, w2);
  MMemFree(mem, w2);
  MMemFree(mem, w1);
  return res;
}

LUMI_API int BMCore_CreateCompareRect(int32_t width, int32_t height, const int32_t* offset, int32_t cx, int32_t cy,
                                      int32_t rectWidth, int32_t rectHeight, ImageRect* rectA, ImageRect* rectB,
                                      uint32_t anchor) {
  if (!offset || !rectA || !rectB) return RES_INVALID_ARG;
  const int64_t dx = offset[0], dy = offset[1];
  const int64_t hw = rectWidth >> 1, hh = rectHeight / 2;
  // One axis: the centred side's span, narrowed so that its partner stays inside the image.
  auto axis = [anchor](int64_t c, int64_t half, int64_t size, int64_t d, int64_t* lo, int64_t* hi) {
    *lo = c - half > 0 ? c - half : 0;
    *hi = c + half < size ? c + half : size;
    if (anchor) {
      if (d < 0 && *lo < -d) *lo = -d;
      if (d > 0 && *hi > size - d) *hi = size - d;
    } else {
      if (d > 0 && *lo < d) *lo = d;
      if (d < 0 && *hi > size + d) *hi = size + d;
    }
  };
  int64_t l, r, t, b;
  axis(cx, hw, width, dx, &l, &r);
  axis(cy, hh, height, dy, &t, &b);
  // Anchored: B is centred and A = B + d; otherwise A is centred and B = A - d.
  const int64_t sx = anchor ? dx : -dx, sy = anchor ? dy : -dy;
  int64_t c[2][4] = {{l, t, r, b}, {l + sx, t + sy, r + sx, b + sy}};
  int64_t* ra = anchor ? c[1] : c[0];
  int64_t* rb = anchor ? c[0] : c[1];
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
  };
  *rectA = ImageRect{clamp32(ra[0]), clamp32(ra[1]), clamp32(ra[2]), clamp32(ra[3])};
  *rectB = ImageRect{clamp32(rb[0]), clamp32(rb[1]), clamp32(rb[2]), clamp32(rb[3])};
  auto usable = [width, height](const int64_t* q) {
    return q[0] >= 0 && q[2] <= width && q[1] >= 0 && q[3] <= height && q[0] <= q[2] && q[1] <= q[3];
  };
  return usable(ra) && usable(rb) && (ra[2] - ra[0]) == (rb[2] - rb[0]) && (ra[3] - ra[1]) == (rb[3] - rb[1])
             ? RES_OK
             : RES_NO_TEXTURE;
}

}  // extern "C"
