// Resize entry and the row-range kernels: centre-aligned mapping, the row cache and the
// four row routines the whole-image kernels share.
#include <cstring>

#include "mmem.h"
#include "resize_exact.h"
#include "resize_rows.h"
#include "simd_color.h"

namespace lumi_resize {

void build_center_columns(int32_t w, int32_t W, uint16_t* x0, uint16_t* x1, uint16_t* wx) {
  const float s = center_scale(w, W);
  for (int32_t i = 0; i < W; ++i) {
    int32_t a, b, t;
    center_map(s, w, i, &a, &b, &t);
    x0[i] = static_cast<uint16_t>(a);
    x1[i] = static_cast<uint16_t>(b);
    wx[i] = static_cast<uint16_t>(t);
  }
}

bool make_pairs(int32_t w, int32_t W, uint16_t* x0, uint16_t* x1, uint16_t* wx) {
  if (w < 2) return false;
  for (int32_t i = 0; i < W; ++i)
    if (x1[i] != x0[i] && x1[i] != x0[i] + 1) return false;
  for (int32_t i = 0; i < W; ++i) {
    uint16_t a = x0[i], t = wx[i];
    if (x1[i] == a) {
      // One sample at full weight: its pair either starts there or ends there.
      if (a + 1 < w) {
        t = 0;
      } else {
        a = static_cast<uint16_t>(a - 1);
        t = 256;
      }
    }
    x0[i] = a;
    x1[i] = t;
  }
  return true;
}

namespace {

// Column i from the raw pair v (left byte first in memory) and the right byte's weight t.
inline uint16_t weigh_pair(uint16_t v, uint16_t t) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const uint16_t left = v >> 8, right = v & 0xFF;
#else
  const uint16_t left = v & 0xFF, right = v >> 8;
#endif
  return static_cast<uint16_t>(left * (256 - t) + right * t);
}

}  // namespace

// The gathers stay scalar; the weighting after them runs in vector lanes, in place.
LUMI_ROW_CLONES void pair_pass(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t n,
                               const uint16_t* __restrict o, const uint16_t* __restrict t) {
  for (int32_t i = 0; i < n; ++i) std::memcpy(out + i, s + o[i], 2);
  for (int32_t i = 0; i < n; ++i) out[i] = weigh_pair(out[i], t[i]);
}

// Two source rows through the same tables.
LUMI_ROW_CLONES void pair_pass2(const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint16_t* __restrict a,
                                uint16_t* __restrict b, int32_t n, const uint16_t* __restrict o,
                                const uint16_t* __restrict t) {
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(a + i, s0 + o[i], 2);
    std::memcpy(b + i, s1 + o[i], 2);
  }
  for (int32_t i = 0; i < n; ++i) {
    a[i] = weigh_pair(a[i], t[i]);
    b[i] = weigh_pair(b[i], t[i]);
  }
}

namespace {

// Row cache over two pass buffers: A holds the pass of source row y0, B that of y1.
// Bilinear passes are u16 horizontal results, nearest passes the picked bytes.
template <typename T>
struct RowCache {
  T* a;
  T* b;
  uint32_t held0 = 0xFFFF, held1 = 0xFFFF;
};

struct BilinearPass {
  using T = uint16_t;
  const uint16_t *x0, *x1, *wx;
  int32_t n;
  bool pairs;  // x0 / x1 hold pair tables (make_pairs)
  ExactStep step = kStepNone;  // the pair tables repeat at an exact step
  void pass(const uint8_t* row, uint16_t* out) const {
    if (step != kStepNone)
      exact_pass(step, row, out, n, x0, x1);
    else if (pairs)
      pair_pass(row, out, n, x0, x1);
    else
      mcvResizeHorzRow(row, out, n, x0, x1, wx);
  }
  void pass2(const uint8_t* r0, const uint8_t* r1, uint16_t* a, uint16_t* b) const {
    if (step != kStepNone) {
      exact_pass(step, r0, a, n, x0, x1);
      exact_pass(step, r1, b, n, x0, x1);
    } else if (pairs) {
      pair_pass2(r0, r1, a, b, n, x0, x1);
    } else {
      mcvResizeHorzRow(r0, a, n, x0, x1, wx);
      mcvResizeHorzRow(r1, b, n, x0, x1, wx);
    }
  }
  void emit(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t w) const {
    if (step == kStepUp2 && up2_blend(a, b, out, n, w)) return;
    blend_rows(a, b, out, n, w);
  }
  // Downscale rows in one sweep, past the row cache (no row is read twice).
  bool direct(const uint8_t* r0, const uint8_t* r1, int32_t wy, uint8_t* out) const {
    return step > 0 && exact_down_row(step, r0, r1, wy, out, n);
  }
};

struct NearestPass {
  using T = uint8_t;
  const uint16_t *x0, *x1, *wx;
  int32_t n;
  void pass(const uint8_t* row, uint8_t* out) const { mcvResizeNearestRow(row, out, n, x0, x1, wx); }
  void pass2(const uint8_t* r0, const uint8_t* r1, uint8_t* a, uint8_t* b) const {
    mcvResizeNearestRow(r0, a, n, x0, x1, wx);
    mcvResizeNearestRow(r1, b, n, x0, x1, wx);
  }
  void emit(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t w) const {
    mcvResizeNearestPickRow(a, b, out, n, w);
  }
  bool direct(const uint8_t*, const uint8_t*, int32_t, uint8_t*) const { return false; }
};

// Makes the cache hold the passes of source rows y0 (in a) and y1 (in b).
template <typename P>
void hold_rows(const P& p, RowCache<typename P::T>& c, const uint8_t* s, int32_t sp, int32_t y0, int32_t y1) {
  const uint32_t u0 = static_cast<uint32_t>(y0), u1 = static_cast<uint32_t>(y1);
  if (u0 == c.held0 && u1 == c.held1) {
    // both passes held
  } else if (u0 == c.held1) {
    p.pass(row_at(s, sp, y1), c.a);
    typename P::T* t = c.a;
    c.a = c.b;
    c.b = t;
  } else {
    p.pass2(row_at(s, sp, y0), row_at(s, sp, y1), c.a, c.b);
  }
  c.held0 = u0;
  c.held1 = u1;
}

template <typename P>
void cached_row(const P& p, RowCache<typename P::T>& c, const uint8_t* s, int32_t sp, int32_t y0, int32_t y1,
                int32_t wy, uint8_t* out) {
  if (p.direct(row_at(s, sp, y0), row_at(s, sp, y1), wy, out)) return;
  hold_rows(p, c, s, sp, y0, y1);
  p.emit(c.a, c.b, out, wy);
}

struct Carve {
  void* a;
  void* b;
  uint16_t *x0, *x1, *wx, *ci;
};

// Offsets of the tables in the work buffer (bytes, in units of W).
Carve carve(void* buf, int32_t W, bool nearest, bool nv21) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  const size_t w = cols(W);
  Carve c;
  const size_t base = nv21 ? 2 * w : 0;
  c.ci = reinterpret_cast<uint16_t*>(p);
  const size_t rowb = nearest ? w : 2 * w;
  c.a = p + base;
  c.b = p + base + rowb;
  const size_t t = base + 2 * rowb;
  c.wx = reinterpret_cast<uint16_t*>(p + t);
  c.x0 = reinterpret_cast<uint16_t*>(p + t + 2 * w);
  c.x1 = reinterpret_cast<uint16_t*>(p + t + 4 * w);
  return c;
}

template <typename P>
void single_loop(const P& p, const Carve& cv, const uint8_t* s, int32_t h, int32_t sp, uint8_t* d, int32_t H,
                 int32_t dp, int32_t first, int32_t end) {
  RowCache<typename P::T> c{static_cast<typename P::T*>(cv.a), static_cast<typename P::T*>(cv.b)};
  const float sy = center_scale(h, H);
  for (int32_t y = first; y < end; ++y) {
    int32_t y0, y1, wy;
    center_map(sy, h, y, &y0, &y1, &wy);
    cached_row(p, c, s, sp, y0, y1, wy, row_at(d, dp, y));
  }
}

// Rows first..end of a plane that doubles both ways (kStepUp2 columns, H = 2 h). Rows 2 k + 1
// and 2 k + 2 blend the passes of source rows k and k + 1 at 64 and 192, so both come out of
// one sweep over the two passes; the two end rows (one source row each) take the general
// row. The row mapping is checked entry by entry first: false, nothing written, where any
// row differs from that rule.
constexpr int64_t kStreamRowsBytes = 4 << 20;

bool up2_plane(const BilinearPass& p, const Carve& cv, const uint8_t* s, int32_t h, int32_t sp, uint8_t* d,
               int32_t H, int32_t dp, int32_t first, int32_t end) {
  if (p.step != kStepUp2 || H != 2 * h || h < 2) return false;
  const float sy = center_scale(h, H);
  for (int32_t y = first; y < end; ++y) {
    if (y == 0 || y == H - 1) continue;
    int32_t y0, y1, wy;
    center_map(sy, h, y, &y0, &y1, &wy);
    const int32_t k = (y - 1) >> 1;
    if (y0 != k || y1 != k + 1 || wy != ((y & 1) ? 64 : 192)) return false;
  }
  RowCache<uint16_t> c{static_cast<uint16_t*>(cv.a), static_cast<uint16_t*>(cv.b)};
  // Rows of several MiB (four times a core's L2) are streamed past the cache: at 2x up the
  // destination is four times the source, and ordinary stores would read every line of it
  // first. 1080p to 2160p, 8.3 MB, at load averages of 15-28: 0.70-0.92 of libyuv's
  // ScalePlane alone and 0.75-0.87 call after call, against 0.96-1.01 and 1.12-1.22 with
  // ordinary stores.
  const bool stream = static_cast<int64_t>(end - first) * dp >= kStreamRowsBytes;
  for (int32_t y = first; y < end;) {
    if ((y & 1) && y + 1 < end && y + 1 < H - 1) {
      const int32_t k = (y - 1) >> 1;
      hold_rows(p, c, s, sp, k, k + 1);
      up2_blend2(c.a, c.b, row_at(d, dp, y), row_at(d, dp, y + 1), p.n, stream);
      y += 2;
    } else {
      int32_t y0, y1, wy;
      center_map(sy, h, y, &y0, &y1, &wy);
      cached_row(p, c, s, sp, y0, y1, wy, row_at(d, dp, y));
      ++y;
    }
  }
  if (stream) lumi_color::StreamFence();
  return true;
}

// Chroma pair k of a destination row copies the source pair at ci[k], as it stands.
void copy_pairs(const uint8_t* __restrict s, uint8_t* __restrict d, const uint16_t* __restrict ci, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    d[2 * k] = s[ci[k]];
    d[2 * k + 1] = s[ci[k] + 1];
  }
}

template <typename P>
void nv21_loop(const P& p, const Carve& cv, const uint8_t* sy, const uint8_t* suv, int32_t w, int32_t h, int32_t sp,
               uint8_t* dy, uint8_t* duv, int32_t W, int32_t H, int32_t dp, int32_t first, int32_t end) {
  RowCache<typename P::T> c{static_cast<typename P::T*>(cv.a), static_cast<typename P::T*>(cv.b)};
  const float s = center_scale(h, H);
  const int32_t pairs = W / 2;
  const bool dup = exact_pair_dup(cv.ci, pairs);
  int32_t c0 = 0, stride = 0;
  const bool strided = !dup && exact_pair_stride(cv.ci, pairs, &c0, &stride);
  (void)w;
  const int32_t dst_rows = H >> 1, src_last = (h >> 1) - 1;
  for (int32_t y = first; y < end; y += 2) {
    int32_t y0, y1, wy;
    center_map(s, h, y, &y0, &y1, &wy);
    cached_row(p, c, sy, sp, y0, y1, wy, row_at(dy, dp, y));
    // Odd heights: the last single row has no chroma row of its own in the plane.
    const int32_t dr = (first >> 1) + (y - first) / 2;
    if (dr < dst_rows) {
      int32_t sr = y0 >> 1;
      if (sr > src_last) sr = src_last;
      if (dup)
        copy_dup_pairs(row_at(suv, sp, sr), row_at(duv, dp, dr), pairs);
      else if (strided)
        copy_stride_pairs(row_at(suv, sp, sr), row_at(duv, dp, dr), pairs, c0, stride);
      else
        copy_pairs(row_at(suv, sp, sr), row_at(duv, dp, dr), cv.ci, pairs);
    }
    if (y + 1 < end) {
      center_map(s, h, y + 1, &y0, &y1, &wy);
      cached_row(p, c, sy, sp, y0, y1, wy, row_at(dy, dp, y + 1));
    }
  }
}

bool rows_ok(int32_t first, int32_t end, int32_t H) { return first >= 0 && end >= 0 && first <= H && end <= H; }

}  // namespace

McvStatus single_rows(bool nearest, void* buf, uint32_t size, const uint8_t* s, int32_t w, int32_t h, int32_t sp,
                      uint8_t* d, int32_t W, int32_t H, int32_t dp, int32_t first, int32_t end) {
  if (!buf || !s || !d) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 10 * cols(W), 2)) return MCV_ERR_UNSUPPORTED;
  if (w < 1 || h < 1 || w > kCenterMaxSide || h > kCenterMaxSide) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(sp, w, 1) || !pitch_holds(dp, W, 1)) return MCV_ERR_UNSUPPORTED;
  if (W < 1) return MCV_OK;
  if (H < 1) H = 0;
  if (!rows_ok(first, end, H)) return MCV_ERR_UNSUPPORTED;
  const Carve cv = carve(buf, W, nearest, false);
  if (nearest) {
    build_center_columns(w, W, cv.x0, cv.x1, cv.wx);
    single_loop(NearestPass{cv.x0, cv.x1, cv.wx, W}, cv, s, h, sp, d, H, dp, first, end);
  } else {
    // Exact downscales write their pair tables directly (no float mapping per column).
    BilinearPass bp{cv.x0, cv.x1, cv.wx, W, true};
    bp.step = exact_down_tables(w, W, cv.x0, cv.x1);
    if (bp.step == kStepNone) {
      build_center_columns(w, W, cv.x0, cv.x1, cv.wx);
      bp.pairs = make_pairs(w, W, cv.x0, cv.x1, cv.wx);
      if (bp.pairs) bp.step = exact_columns(w, W, cv.x0, cv.x1);
    }
    if (exact_down2_plane(bp.step, h, H, s, sp, d, dp, W, first, end)) return MCV_OK;
    if (up2_plane(bp, cv, s, h, sp, d, H, dp, first, end)) return MCV_OK;
    single_loop(bp, cv, s, h, sp, d, H, dp, first, end);
  }
  return MCV_OK;
}

McvStatus nv21_rows(bool nearest, void* buf, uint32_t size, const uint8_t* sy, const uint8_t* suv, int32_t w,
                    int32_t h, int32_t sp, uint8_t* dy, uint8_t* duv, int32_t W, int32_t H, int32_t dp,
                    int32_t first, int32_t end) {
  if (!buf || !sy || !suv || !dy || !duv) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 12 * cols(W), 2)) return MCV_ERR_UNSUPPORTED;
  // A source needs one whole VU pair and one chroma row.
  if (w < 2 || h < 2 || w > kCenterMaxSide || h > kCenterMaxSide) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(sp, w, 1) || !pitch_holds(dp, W, 1)) return MCV_ERR_UNSUPPORTED;
  if (W < 1) return MCV_OK;
  if (H < 1) H = 0;
  if (!rows_ok(first, end, H)) return MCV_ERR_UNSUPPORTED;
  const Carve cv = carve(buf, W, nearest, true);
  build_center_columns(w, W, cv.x0, cv.x1, cv.wx);
  // Chroma pair k: the pair covering x0 of its left pixel, the last whole pair at most (an
  // odd-width source row ends in half a pair).
  const uint16_t last_pair = static_cast<uint16_t>((w - 2) & ~1);
  for (int32_t k = 0; k < W / 2; ++k) {
    const uint16_t o = static_cast<uint16_t>(cv.x0[2 * k] & ~1);
    cv.ci[k] = o > last_pair ? last_pair : o;
  }
  if (nearest) {
    nv21_loop(NearestPass{cv.x0, cv.x1, cv.wx, W}, cv, sy, suv, w, h, sp, dy, duv, W, H, dp, first, end);
  } else {
    const bool pairs = make_pairs(w, W, cv.x0, cv.x1, cv.wx);
    BilinearPass bp{cv.x0, cv.x1, cv.wx, W, pairs};
    if (pairs) bp.step = exact_columns(w, W, cv.x0, cv.x1);
    nv21_loop(bp, cv, sy, suv, w, h, sp, dy, duv, W, H, dp, first, end);
  }
  return MCV_OK;
}

}  // namespace lumi_resize

using namespace lumi_resize;

extern "C" {

LUMI_API LUMI_ROW_CLONES void mcvResizeHorzRow(const uint8_t* __restrict src, uint16_t* __restrict out, int32_t n,
                               const uint16_t* __restrict x0, const uint16_t* __restrict x1,
                               const uint16_t* __restrict wx) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t t = wx[i];
    out[i] = static_cast<uint16_t>(src[x0[i]] * (256u - t) + src[x1[i]] * t);
  }
}

LUMI_API LUMI_ROW_CLONES void mcvResizeBlendRows(const uint16_t* __restrict a, const uint16_t* __restrict b,
                                 uint8_t* __restrict out, int32_t n, int32_t w) {
  // (a * wa + b * wb) >> 16 split at the byte: with a = 256 ah + al and wa + wb = 256 both
  // partial sums stay below 65281, so the whole blend runs in 16-bit lanes with the same bytes.
  const uint16_t wb = static_cast<uint16_t>(w), wa = static_cast<uint16_t>(256 - w);
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t av = a[i], bv = b[i];
    const uint16_t hi = static_cast<uint16_t>((av >> 8) * wa + (bv >> 8) * wb);
    const uint16_t lo = static_cast<uint16_t>((av & 0xFF) * wa + (bv & 0xFF) * wb);
    out[i] = static_cast<uint8_t>(static_cast<uint16_t>(hi + (lo >> 8)) >> 8);
  }
}

LUMI_API void mcvResizeNearestRow(const uint8_t* __restrict src, uint8_t* __restrict out, int32_t n,
                                  const uint16_t* __restrict x0, const uint16_t* __restrict x1,
                                  const uint16_t* __restrict wx) {
  for (int32_t i = 0; i < n; ++i) out[i] = wx[i] < 128 ? src[x0[i]] : src[x1[i]];
}

LUMI_API void mcvResizeNearestPickRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t n, int32_t w) {
  if (n > 0) std::memcpy(out, w < 128 ? a : b, static_cast<size_t>(n));
}

LUMI_API McvStatus mcvResizeSingleComponentBilinearByRows(void* buf, uint32_t size, const ImageMatrix* src,
                                                          ImageMatrix* dst, int32_t first, int32_t end) {
  if (!src || !dst) return MCV_ERR_NULL;
  return single_rows(false, buf, size, src->plane[0], src->width, src->height, src->pitch[0], dst->plane[0],
                     dst->width, dst->height, dst->pitch[0], first, end);
}

LUMI_API McvStatus mcvResizeSingleComponentNearestByRows(void* buf, uint32_t size, const ImageMatrix* src,
                                                         ImageMatrix* dst, int32_t first, int32_t end) {
  if (!src || !dst) return MCV_ERR_NULL;
  return single_rows(true, buf, size, src->plane[0], src->width, src->height, src->pitch[0], dst->plane[0],
                     dst->width, dst->height, dst->pitch[0], first, end);
}

LUMI_API McvStatus mcvResizeNV21BilinearByRows(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst,
                                               int32_t first, int32_t end) {
  if (!src || !dst) return MCV_ERR_NULL;
  if (!nv21_pitches_ok(src) || !nv21_pitches_ok(dst)) return MCV_ERR_UNSUPPORTED;
  return nv21_rows(false, buf, size, src->plane[0], src->plane[1], src->width, src->height, src->pitch[0],
                   dst->plane[0], dst->plane[1], dst->width, dst->height, dst->pitch[0], first, end);
}

LUMI_API McvStatus mcvResizeNV21NearestByRows(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst,
                                              int32_t first, int32_t end) {
  if (!src || !dst) return MCV_ERR_NULL;
  if (!nv21_pitches_ok(src) || !nv21_pitches_ok(dst)) return MCV_ERR_UNSUPPORTED;
  return nv21_rows(true, buf, size, src->plane[0], src->plane[1], src->width, src->height, src->pitch[0],
                   dst->plane[0], dst->plane[1], dst->width, dst->height, dst->pitch[0], first, end);
}

LUMI_API McvStatus mcvResize(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst, int32_t mode,
                             int32_t first, int32_t end) {
  if (!src || !dst) return MCV_ERR_NULL;
  const int32_t W = dst->width, H = dst->height;
  if (W <= 2 || H <= 2 || src->height <= 2) return MCV_ERR_UNSUPPORTED;
  // A source without a column has nothing to map onto.
  if (src->width < 1) return MCV_ERR_UNSUPPORTED;
  const uint64_t need = 12 * cols(W);
  if (need > 0xFFFFFFFFu) return MCV_ERR_UNSUPPORTED;
  void* own = nullptr;
  if (!buf) {
    own = MMemAlloc(nullptr, static_cast<size_t>(need));
    buf = own;
    size = static_cast<uint32_t>(need);
  } else if (size < need) {
    return MCV_ERR_UNSUPPORTED;
  }
  McvStatus r;
  if (!rows_ok(first, end, H) || src->format != dst->format) {
    r = MCV_ERR_UNSUPPORTED;
  } else if (src->format == PIXFMT_GRAY) {
    r = mode == 2 ? mcvResizeSingleComponentNearestByRows(buf, size, src, dst, first, end)
                  : mcvResizeSingleComponentBilinearByRows(buf, size, src, dst, first, end);
  } else if (src->format == PIXFMT_NV21) {
    r = mode == 2 ? mcvResizeNV21NearestByRows(buf, size, src, dst, first, end)
                  : mcvResizeNV21BilinearByRows(buf, size, src, dst, first, end);
  } else {
    r = MCV_ERR_UNSUPPORTED;
  }
  MMemFree(nullptr, own);
  return r;
}

}  // extern "C"
