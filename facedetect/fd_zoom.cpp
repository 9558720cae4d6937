// Input zoom of the detector: the caller's image into the grey working image with the skin
// map in one call, the working image into each pyramid level, and the verification patch.
#include <stdint.h>
#include <string.h>

#include <utility>

#include "fd_zoom_simd.h"
#include "lumi_face.h"

namespace {

constexpr int32_t kChunk = 512;  // destination columns per pass of the column tables

// 16.16 step of a factor: the product in single precision, rounded in double.
int32_t zoom_step(float g) {
  const float p = g * 65536.0f;
  return static_cast<int32_t>(static_cast<double>(p) + 0.5);
}
int32_t zoom_start(int32_t step) { return static_cast<int32_t>(static_cast<uint32_t>(step) >> 1) - 32768; }

// Taps of one axis at a 16.16 position on n samples. Positions before the first sample take
// it with weight 0; positions at or past the last pair take the last sample. A one-sample
// axis reads only that sample.
struct Taps {
  int32_t i0, i1, f;
};
inline Taps taps(int32_t pos, int32_t n) {
  const int32_t i = pos >> 16;
  Taps t;
  if (i < 0) {
    t.i0 = 0;
    t.f = 0;
  } else if (i < n - 1) {
    t.i0 = i;
    t.f = pos & 65535;
  } else {
    t.i0 = n >= 2 ? n - 2 : 0;
    t.f = 65536;
  }
  t.i1 = t.i0 + 1 < n ? t.i0 + 1 : n - 1;
  return t;
}

inline int32_t lerp16(int32_t a, int32_t b, int32_t f) { return (f * (b - a) + a * 65536) >> 16; }

inline bool skin_fails(int32_t u, int32_t v) { return 1816 * u - 1437 * v > 48512 || 587 * u + 1437 * v < 259072; }

// Horizontal pass of one source row: the "top" (or "bottom") value of every destination
// column. Both taps are i0 and i0 + 1 except on a one-sample axis. The row holds srcBytes
// readable bytes.
inline void row_pass(int32_t* out, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n, int32_t stride,
                     bool single, int32_t srcBytes, const FdZoomPlan* plan) {
  if (single) {
    for (int32_t k = 0; k < n; ++k) out[k] = r[c0[k]];
    return;
  }
  const int32_t done = stride == 1 ? fd_RowPassFast(out, r, c0, fx, n, srcBytes, plan) : 0;
  // (f (b - a) + a 2^16) >> 16 is a + floor(f (b - a) / 2^16) exactly.
  for (int32_t k = done; k < n; ++k) {
    const uint8_t* q = r + c0[k];
    const int32_t a = q[0];
    out[k] = a + ((fx[k] * (q[stride] - a)) >> 16);
  }
}

// The same for the two interleaved chroma bytes of a pair row.
inline void pair_pass(int32_t* out0, int32_t* out1, const uint8_t* r, const int32_t* c0, const int32_t* fx, int32_t n,
                      bool single, int32_t srcBytes, const FdZoomPlan* plan) {
  if (single) {
    for (int32_t k = 0; k < n; ++k) {
      out0[k] = r[c0[k]];
      out1[k] = r[c0[k] + 1];
    }
    return;
  }
  for (int32_t k = fd_PairPassFast(out0, out1, r, c0, fx, n, srcBytes, plan); k < n; ++k) {
    const uint8_t* q = r + c0[k];
    const int32_t f = fx[k];
    const int32_t a = q[0], b = q[1];
    out0[k] = a + ((f * (q[2] - a)) >> 16);
    out1[k] = b + ((f * (q[3] - b)) >> 16);
  }
}

inline void vertical_pass(uint8_t* o, const int32_t* top, const int32_t* bot, int32_t fy, int32_t n) {
  if (fy == 0) {
    for (int32_t k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(top[k]);
    return;
  }
  for (int32_t k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(top[k] + ((fy * (bot[k] - top[k])) >> 16));
}

// Two horizontally interpolated source rows, reused while consecutive destination rows
// read the same source rows.
struct RowCache {
  int32_t rows[2] = {-1, -1};
  int32_t* buf[2];
  // Returns the buffers of source rows i0 and i1, computing only those not held.
  template <typename F>
  void get(int32_t i0, int32_t i1, F compute, int32_t** t, int32_t** b) {
    if (rows[0] != i0 && rows[1] == i0) {
      int32_t* x = buf[0];
      buf[0] = buf[1];
      buf[1] = x;
      rows[0] = rows[1];
      rows[1] = -1;
    }
    if (rows[0] != i0) {
      if (rows[1] == i0) rows[1] = -1;
      compute(buf[0], i0);
      rows[0] = i0;
    }
    if (i1 == i0) {
      *t = *b = buf[0];
      return;
    }
    if (rows[1] != i1) {
      compute(buf[1], i1);
      rows[1] = i1;
    }
    *t = buf[0];
    *b = buf[1];
  }
};

// Bilinear 16.16 zoom of one 8-bit plane into dst.
void zoom_plane(uint8_t* dst, int32_t dstStep, int32_t W, int32_t H, const uint8_t* src, int32_t pitch,
                int32_t srcW, int32_t srcH, int32_t step, int32_t start) {
  int32_t c0[kChunk], fx[kChunk], b0[kChunk], b1[kChunk];
  const bool single = srcW < 2;
  for (int32_t xb = 0; xb < W; xb += kChunk) {
    const int32_t n = W - xb < kChunk ? W - xb : kChunk;
    for (int32_t k = 0; k < n; ++k) {
      const Taps t = taps(start + (xb + k) * step, srcW);
      c0[k] = t.i0;
      fx[k] = t.f;
    }
    FdZoomPlan plan;
    fd_PlanRow(&plan, c0, n, srcW);
    RowCache cache;
    cache.buf[0] = b0;
    cache.buf[1] = b1;
    auto compute = [&](int32_t* out, int32_t row) {
      row_pass(out, src + static_cast<intptr_t>(row) * pitch, c0, fx, n, 1, single, srcW, &plan);
    };
    for (int32_t y = 0; y < H; ++y) {
      const Taps ty = taps(start + y * step, srcH);
      int32_t *top, *bot;
      cache.get(ty.i0, ty.i1, compute, &top, &bot);
      vertical_pass(dst + static_cast<intptr_t>(y) * dstStep + xb, top, bot, ty.f, n);
    }
  }
}

// Skin test of the cells from chroma on a grid of gw x gh samples; U and V of sample column
// c are bytes c * stride of their planes. Interleaved pairs are interpolated in one pass.
void skin_pass(fpnfImageHeader* map, int32_t cw, int32_t ch, const uint8_t* up, const uint8_t* vp, int32_t pitch,
               int32_t stride, int32_t gw, int32_t gh, int32_t step, int32_t start, int32_t rowMul) {
  int32_t c0[kChunk], fx[kChunk];
  int32_t rows_buf[4][kChunk];
  const bool single = gw < 2;
  const bool paired = stride == 2 && (vp == up + 1 || up == vp + 1);
  const uint8_t* first = up < vp ? up : vp;
  const bool u_first = up < vp;
  for (int32_t xb = 0; xb < cw; xb += kChunk) {
    const int32_t n = cw - xb < kChunk ? cw - xb : kChunk;
    for (int32_t k = 0; k < n; ++k) {
      const Taps t = taps(start + (xb + k) * step, gw);
      c0[k] = t.i0 * stride;
      fx[k] = t.f;
    }
    FdZoomPlan plan;
    if (paired)
      fd_PlanPair(&plan, c0, n, 2 * gw);
    else
      fd_PlanRow(&plan, c0, n, gw);
    // Slot s holds source row rows[s]: its U in rows_buf[2 s] and V in rows_buf[2 s + 1].
    int32_t rows[2] = {-1, -1};
    int32_t* slot[2][2] = {{rows_buf[0], rows_buf[1]}, {rows_buf[2], rows_buf[3]}};
    auto compute = [&](int32_t s, int32_t row) {
      int32_t* u = slot[s][0];
      int32_t* v = slot[s][1];
      if (paired) {
        const uint8_t* r = first + static_cast<intptr_t>(row) * pitch;
        if (u_first)
          pair_pass(u, v, r, c0, fx, n, single, 2 * gw, &plan);
        else
          pair_pass(v, u, r, c0, fx, n, single, 2 * gw, &plan);
      } else {
        row_pass(u, up + static_cast<intptr_t>(row) * pitch, c0, fx, n, stride, single, gw, &plan);
        row_pass(v, vp + static_cast<intptr_t>(row) * pitch, c0, fx, n, stride, single, gw, &plan);
      }
      rows[s] = row;
    };
    for (int32_t my = 0; my < ch; ++my) {
      const Taps ty = taps(start + rowMul * my * step, gh);
      if (rows[0] != ty.i0 && rows[1] == ty.i0) {
        std::swap(slot[0], slot[1]);
        std::swap(rows[0], rows[1]);
      }
      if (rows[0] != ty.i0) {
        if (rows[1] == ty.i0) rows[1] = -1;
        compute(0, ty.i0);
      }
      const int32_t sb = ty.i1 == ty.i0 ? 0 : 1;
      if (sb == 1 && rows[1] != ty.i1) compute(1, ty.i1);
      const int32_t *ut = slot[0][0], *vt = slot[0][1], *ub = slot[sb][0], *vb = slot[sb][1];
      uint8_t* m = map->data + static_cast<intptr_t>(my) * map->step + xb;
      const int32_t fy = ty.f;
      for (int32_t k = 0; k < n; ++k) {
        const int32_t u = ut[k] + ((fy * (ub[k] - ut[k])) >> 16);
        const int32_t v = vt[k] + ((fy * (vb[k] - vt[k])) >> 16);
        m[k] = skin_fails(u, v) ? 0 : m[k];
      }
    }
  }
}

// Packed Y0 U Y1 V input: luma and skin map in one pass. Even working rows clamp one luma
// column earlier so that the chroma groups they read stay inside the row.
void zoom_yuyv(uint8_t* dst, int32_t dstStep, int32_t W, int32_t H, const uint8_t* src, int32_t pitch,
               int32_t srcW, int32_t srcH, fpnfImageHeader* map, int32_t step, int32_t start) {
  const int32_t groups = srcW >> 1;
  for (int32_t y = 0; y < H; ++y) {
    const Taps ty = taps(start + y * step, srcH);
    const uint8_t* r0 = src + static_cast<intptr_t>(ty.i0) * pitch;
    const uint8_t* r1 = src + static_cast<intptr_t>(ty.i1) * pitch;
    uint8_t* o = dst + static_cast<intptr_t>(y) * dstStep;
    const bool even = (y & 1) == 0;
    // Odd working sizes: the last row and column have no cell of their own.
    uint8_t* m = even && (y >> 1) < (H >> 1) ? map->data + static_cast<intptr_t>(y >> 1) * map->step : nullptr;
    for (int32_t x = 0; x < W; ++x) {
      const int32_t pos = start + x * step;
      Taps t;
      if (!even) {
        t = taps(pos, srcW);
      } else {
        const int32_t i = pos >> 16;
        if (i >= srcW - 2) {
          t.i0 = srcW >= 3 ? srcW - 3 : 0;
          t.i1 = srcW >= 2 ? srcW - 2 : 0;
          t.f = 65536;
        } else if (i < 0) {
          t.i0 = 0;
          t.i1 = srcW > 1 ? 1 : 0;
          t.f = 0;
        } else {
          t.i0 = i;
          t.i1 = i + 1;
          t.f = pos & 65535;
        }
      }
      const int32_t top = lerp16(r0[2 * t.i0], r0[2 * t.i1], t.f);
      const int32_t bot = lerp16(r1[2 * t.i0], r1[2 * t.i1], t.f);
      o[x] = static_cast<uint8_t>(lerp16(top, bot, ty.f));
      if (m && (x & 1) == 0 && (x >> 1) < (W >> 1) && groups > 0) {
        int32_t g1 = (t.i0 >> 1) + 1;
        if (g1 > groups - 1) g1 = groups - 1;
        const int32_t g0 = (t.i0 >> 1) < g1 ? (t.i0 >> 1) : g1;
        const int32_t a = 4 * g0, b = 4 * g1;
        const int32_t u = lerp16(lerp16(r0[a + 1], r0[b + 1], t.f), lerp16(r1[a + 1], r1[b + 1], t.f), ty.f);
        const int32_t v = lerp16(lerp16(r0[a + 3], r0[b + 3], t.f), lerp16(r1[a + 3], r1[b + 3], t.f), ty.f);
        if (skin_fails(u, v)) m[x >> 1] = 0;
      }
    }
  }
}

// True when every 16.16 position of n samples stays inside the 32-bit range.
bool step_fits(float g, int32_t n) {
  if (!(g > 0.0f) || g > 16384.0f) return false;
  const int64_t step = zoom_step(g);
  return static_cast<int64_t>(n) * step + step < 0x7FFFFFFFLL;
}

inline int32_t clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

}  // namespace

extern "C" {

LUMI_API void B8G8R8ToYUV420_Bistretch(uint8_t* dst, int32_t dstStep, int32_t W, int32_t H, const uint8_t* src,
                                       int32_t srcPitch, int32_t srcWidth, int32_t srcHeight,
                                       fpnfImageHeader* skinMap, int32_t step) {
  if (!dst || !src || !skinMap || !skinMap->data || srcWidth < 1 || srcHeight < 1 || W < 0 || H < 0) return;
  const int32_t start = zoom_start(step);
  for (int32_t y = 0; y < H; ++y) {
    const Taps ty = taps(start + y * step, srcHeight);
    const uint8_t* r0 = src + static_cast<intptr_t>(ty.i0) * srcPitch;
    const uint8_t* r1 = src + static_cast<intptr_t>(ty.i1) * srcPitch;
    uint8_t* o = dst + static_cast<intptr_t>(y) * dstStep;
    uint8_t* m = (y & 1) == 0 && (y >> 1) < (H >> 1) ? skinMap->data + static_cast<intptr_t>(y >> 1) * skinMap->step
                                                         : nullptr;
    for (int32_t x = 0; x < W; ++x) {
      const Taps t = taps(start + x * step, srcWidth);
      const int32_t a = 3 * t.i0, b = 3 * t.i1;
      int32_t c[3];
      for (int32_t k = 0; k < 3; ++k)
        c[k] = lerp16(lerp16(r0[a + k], r0[b + k], t.f), lerp16(r1[a + k], r1[b + k], t.f), ty.f);
      const int32_t Y = (306 * c[2] + 601 * c[1] + 117 * c[0]) >> 10;
      o[x] = static_cast<uint8_t>(Y);
      if (m && (x & 1) == 0 && (x >> 1) < (W >> 1)) {
        const int32_t u = clamp255(((c[0] - Y) * 578 + 131072) >> 10);
        const int32_t v = clamp255(((c[2] - Y) * 730 + 131072) >> 10);
        if (skin_fails(u, v)) m[x >> 1] = 0;
      }
    }
  }
}

LUMI_API void ZoomFDAndToGray_YUV422(FaceEngineRecord* e, void* faces, int32_t mode) {
  (void)faces;
  if (!e || !e->gray || !e->gray->data) return;
  const fpnfImageHeader* g = e->gray;
  if (mode == 0) {
    fpnfImageHeader* lv = e->levels[0];
    if (!lv || !lv->data || e->levelWidth < 0 || e->levelHeight < 0) return;
    if (e->levelWidth > lv->step || e->levelHeight > lv->height) return;  // would leave the level image
    if (g->width < 1 || g->height < 1) return;
    const int32_t n = e->levelWidth > e->levelHeight ? e->levelWidth : e->levelHeight;
    if (!step_fits(e->levelFactor, n)) return;
    const int32_t step = zoom_step(e->levelFactor);
    zoom_plane(lv->data, lv->step, e->levelWidth, e->levelHeight, g->data, g->step, g->width, g->height, step,
               zoom_start(step));
    return;
  }
  fpnfImageHeader* map = e->skinMap;
  const ImageMatrix* in = e->input;
  const int32_t W = e->W, H = e->H;
  if (!map || !map->data || !in || W < 0 || H < 0 || W > g->width || H > g->height) return;
  const int32_t cw = W / 2, ch = H / 2;
  if (cw > map->width || ch > map->height || map->width > map->step) return;
  if (!step_fits(e->inputFactor, W > H ? W : H)) return;
  const int32_t step = zoom_step(e->inputFactor);
  const int32_t start = zoom_start(step);
  for (int32_t r = 0; r < ch; ++r) memset(map->data + static_cast<intptr_t>(r) * map->step, 1, map->step);

  const int32_t sw = in->width, sh = in->height;
  const uint32_t f = e->inputFormat;
  if (sw < 1 || sh < 1 || !in->plane[0]) return;
  const int32_t p0 = in->pitch[0];
  switch (f) {
    case PIXFMT_YUYV:
      if (p0 < 2 * sw) return;
      zoom_yuyv(g->data, g->step, W, H, in->plane[0], p0, sw, sh, map, step, start);
      return;
    case PIXFMT_BGR888:
      if (p0 < 3 * sw) return;
      B8G8R8ToYUV420_Bistretch(g->data, g->step, W, H, in->plane[0], p0, sw, sh, map, step);
      return;
    case PIXFMT_I420:
    case PIXFMT_I422H:
    case PIXFMT_NV12:
    case PIXFMT_NV21:
    case PIXFMT_LPI422H:
      break;
    default:
      return;  // the working image keeps its content; the map stays all 1
  }
  if (p0 < sw) return;
  const bool planar = f == PIXFMT_I420 || f == PIXFMT_I422H;
  const bool full_rows = f == PIXFMT_I422H || f == PIXFMT_LPI422H;
  const int32_t gw = sw >> 1, gh = full_rows ? sh : sh >> 1;
  const int32_t p1 = in->pitch[1];
  const uint8_t *up, *vp;
  int32_t stride;
  if (planar) {
    if (!in->plane[1] || !in->plane[2]) return;
    up = in->plane[1];
    vp = in->plane[2];
    stride = 1;
  } else {
    if (!in->plane[1]) return;
    up = in->plane[1] + (f == PIXFMT_NV21 ? 1 : 0);
    vp = in->plane[1] + (f == PIXFMT_NV21 ? 0 : 1);
    stride = 2;
  }
  const bool chroma_ok = gw >= 1 && gh >= 1 && p1 >= gw * stride;
  zoom_plane(g->data, g->step, W, H, in->plane[0], p0, sw, sh, step, start);
  if (chroma_ok) skin_pass(map, cw, ch, up, vp, p1, stride, gw, gh, step, start, full_rows ? 2 : 1);
}

LUMI_API void ZoomFDYUV420Y_bilinear_rect(uint8_t* dst, int32_t dstStep, const uint8_t* src, int32_t srcStep,
                                          int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                                          int32_t dstHeight, float scale, int32_t cx, int32_t cy) {
  if (!dst || dstWidth < 1 || dstHeight < 1) return;
  int32_t T = 0, B = 0, L = 0, R = 0, x0 = 0, y0 = 0, step = 0;
  const bool usable = src && srcWidth >= 2 && srcHeight >= 2 && scale > 0.0f && scale < 1.0e6f;
  if (usable) {
    step = static_cast<int32_t>(static_cast<double>(scale) * 1024.0);
    const int32_t inv = static_cast<int32_t>(1024.0 / static_cast<double>(scale));
    const int32_t half = (dstWidth * step + 512) >> 11;
    T = cy - half < 0 ? (inv * (half - cy + 1) + 512) >> 10 : 0;
    L = cx - half < 0 ? (((inv * (half - cx + 1) + 512) >> 10) + 3) & ~3 : 0;
    R = half + cx < srcWidth ? dstWidth : dstWidth - ((inv * (half + cx - srcWidth + 1) + 512) >> 10);
    B = half + cy < srcHeight ? dstHeight : dstHeight - ((inv * (half + cy - srcHeight + 1) + 512) >> 10);
    if (T < 0) T = 0;
    if (L < 0) L = 0;
    if (R > dstWidth) R = dstWidth;
    if (B > dstHeight) B = dstHeight;
    x0 = cx - ((step * (dstWidth >> 1) + 512) >> 10);
    y0 = cy - ((step * (dstHeight >> 1) + 512) >> 10);
    // The clip is computed in rounded Q10; keep only pixels whose four taps lie in the source.
    const int32_t o = (step >> 1) - 512;
    while (T < B && y0 + ((o + T * step) >> 10) < 0) ++T;
    while (B > T && y0 + ((o + (B - 1) * step) >> 10) + 1 > srcHeight - 1) --B;
    while (L < R && x0 + ((o + L * step) >> 10) < 0) ++L;
    while (R > L && x0 + ((o + (R - 1) * step) >> 10) + 1 > srcWidth - 1) --R;
  }
  if (!usable || T >= B || L >= R) {
    // Nothing of the source is visible: a neutral patch instead of the previous candidate's.
    for (int32_t r = 0; r < dstHeight; ++r) memset(dst + static_cast<intptr_t>(r) * dstStep, 128, dstWidth);
    return;
  }
  const int32_t o = (step >> 1) - 512;
  for (int32_t r = T; r < B; ++r) {
    const int32_t py = o + r * step;
    const int32_t fy = py & 1023;
    const uint8_t* s0 = src + static_cast<intptr_t>(y0 + (py >> 10)) * srcStep + x0;
    const uint8_t* s1 = s0 + srcStep;
    uint8_t* d = dst + static_cast<intptr_t>(r) * dstStep;
    for (int32_t c = L; c < R; ++c) {
      const int32_t px = o + c * step;
      const int32_t ix = px >> 10, fx = px & 1023;
      const int32_t top = s0[ix] * 1024 + fx * (s0[ix + 1] - s0[ix]);
      const int32_t bot = s1[ix] * 1024 + fx * (s1[ix + 1] - s1[ix]);
      d[c] = static_cast<uint8_t>((fy * (bot - top) + top * 1024) >> 20);
    }
    // Clipped columns repeat the nearest visible pixel.
    for (int32_t c = 0; c < L; ++c) d[c] = d[L];
    for (int32_t c = R; c < dstWidth; ++c) d[c] = d[R - 1];
  }
  for (int32_t r = 0; r < T; ++r)
    memcpy(dst + static_cast<intptr_t>(r) * dstStep, dst + static_cast<intptr_t>(T) * dstStep, dstWidth);
  for (int32_t r = B; r < dstHeight; ++r)
    memcpy(dst + static_cast<intptr_t>(r) * dstStep, dst + static_cast<intptr_t>(B - 1) * dstStep, dstWidth);
}

}  // extern "C"
