// Generic image warp: the caller's map is evaluated on nodes every 32 pixels; between them the
// source position is interpolated in fixed point (1/16 pixel at the nodes, 2^-14 per pixel)
// and the source is sampled bilinearly. Positions are kept in 64 bits, so maps that send
// nodes far outside the source cannot overflow them.
#include <cmath>
#include <cstdint>

#include "lumi_stitch_match.h"
#include "mmem.h"

namespace {

enum class Kind { kGray, kSemi, kYuyv, kI420 };

// trunc(16 v), saturated; a NaN lands far outside every source.
int32_t NodeValue(float v) {
  const double s = 16.0 * static_cast<double>(v);
  if (!(s > -2147483648.0)) return INT32_MIN;
  if (s >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(s);
}

struct Source {
  const uint8_t* y;
  int32_t pitch;
  const uint8_t* c1;  // chroma: interleaved pairs (semi-planar) or U (I420)
  const uint8_t* c2;  // V (I420)
  int32_t cpitch1, cpitch2;
  int32_t width, height;
};

struct Dest {
  uint8_t* y;
  int32_t pitch;
  uint8_t* c1;
  uint8_t* c2;
  int32_t cpitch1, cpitch2;
};

inline uint8_t Bilinear(const uint8_t* p, int32_t step, int32_t pitch, int32_t fx, int32_t fy) {
  const int32_t s00 = p[0], s01 = p[step], s10 = p[pitch], s11 = p[pitch + step];
  const int32_t u = s00 + ((fx * (s01 - s00)) >> 14);
  const int32_t w = s10 + ((fx * (s11 - s10)) >> 14);
  return static_cast<uint8_t>(u + ((fy * (w - u)) >> 14));
}

// One run of a destination row: pixels x0..x1-1, the source position of x0 at (px, py) in
// 2^-14 pixel and a step of (dx, dy) per pixel. fast: every pixel is known to be inside.
template <Kind K>
void Run(const Source& s, const Dest& d, int32_t y, int32_t x0, int32_t x1, int64_t px, int64_t py, int64_t dx,
         int64_t dy, bool fast) {
  // Luma bounds per pixel: the bilinear samples of the last allowed column stay inside.
  const int64_t limX = (K == Kind::kYuyv || K == Kind::kI420) ? s.width - 1 : s.width - 2;
  const int64_t limY = (K == Kind::kYuyv || K == Kind::kI420) ? s.height - 1 : s.height - 2;
  const bool chromaRow = (y & 1) == 0;
  uint8_t* drow = d.y + static_cast<int64_t>(y) * d.pitch;
  for (int32_t x = x0; x < x1; ++x, px += dx, py += dy) {
    const int64_t ix = px >> 14, iy = py >> 14;
    if (!fast && !(ix >= 0 && ix < limX && iy >= 0 && iy < limY)) continue;
    const int32_t fx = static_cast<int32_t>(px & 0x3FFF), fy = static_cast<int32_t>(py & 0x3FFF);
    if (K == Kind::kYuyv) {
      const uint8_t* p = s.y + iy * s.pitch + 2 * ix;
      drow[2 * x] = Bilinear(p, 2, s.pitch, fx, fy);
      if ((x & 1) == 0) {
        const uint8_t* m = s.y + iy * s.pitch + ((2 * ix) & ~int64_t{3});
        drow[2 * x + 1] = m[1];
        drow[2 * x + 3] = m[3];
      }
      continue;
    }
    const uint8_t* p = s.y + iy * s.pitch + ix;
    drow[x] = Bilinear(p, 1, s.pitch, fx, fy);
    if (K == Kind::kSemi && chromaRow && (x & 1) == 0) {
      const uint8_t* c = s.c1 + (py >> 15) * s.cpitch1 + (ix & ~int64_t{1});
      uint8_t* o = d.c1 + static_cast<int64_t>(y >> 1) * d.cpitch1 + x;
      o[0] = c[0];
      o[1] = c[1];
    } else if (K == Kind::kI420 && chromaRow && (x & 1) == 0) {
      const int64_t cx = ix >> 1, cy = iy >> 1;
      d.c1[static_cast<int64_t>(y >> 1) * d.cpitch1 + (x >> 1)] = s.c1[cy * s.cpitch1 + cx];
      d.c2[static_cast<int64_t>(y >> 1) * d.cpitch2 + (x >> 1)] = s.c2[cy * s.cpitch2 + cx];
    }
  }
}

template <Kind K>
void Warp(RseWarpMap map, void* data, const Source& s, const Dest& d, const ImageRect& r, int32_t* ux, int32_t* uy,
          int32_t* lx, int32_t* ly, int32_t n) {
  const int32_t X0 = r.left & ~31, Y0 = r.top & ~31;
  // Fast runs test their two ends against the same bound as the grey per-pixel test of the
  // other side: 0 <= i < size - 1.
  const int64_t fastX = s.width - 1, fastY = s.height - 1;
  auto nodeRow = [&](int32_t yy, int32_t* ox, int32_t* oy) {
    for (int32_t k = 0; k < n; ++k) {
      float sx = 0.0f, sy = 0.0f;
      map(&sx, &sy, static_cast<float>(X0 + 32 * k), static_cast<float>(yy), data);
      ox[k] = NodeValue(sx);
      oy[k] = NodeValue(sy);
    }
  };
  nodeRow(Y0, ux, uy);
  for (int32_t band = Y0; band < r.bottom; band += 32) {
    nodeRow(band + 32, lx, ly);
    const int32_t yStart = band < r.top ? r.top : band;
    const int32_t yEnd = band + 32 < r.bottom ? band + 32 : r.bottom;
    for (int32_t y = yStart; y < yEnd; ++y) {
      const int64_t t = y - band;
      for (int32_t k = 0; k + 1 < n; ++k) {
        const int32_t c0 = X0 + 32 * k;
        const int32_t x0 = c0 < r.left ? r.left : c0;
        const int32_t x1 = c0 + 32 < r.right ? c0 + 32 : r.right;
        if (x0 >= x1) {
          if (c0 >= r.right) break;
          continue;
        }
        // Run ends at row y in 1/512 pixel.
        const int64_t Lx = 32 * int64_t{ux[k]} + t * (int64_t{lx[k]} - ux[k]);
        const int64_t Ly = 32 * int64_t{uy[k]} + t * (int64_t{ly[k]} - uy[k]);
        const int64_t Rx = 32 * int64_t{ux[k + 1]} + t * (int64_t{lx[k + 1]} - ux[k + 1]);
        const int64_t Ry = 32 * int64_t{uy[k + 1]} + t * (int64_t{ly[k + 1]} - uy[k + 1]);
        const int64_t dx = Rx - Lx, dy = Ry - Ly;
        const int64_t p = x0 - c0;
        const int64_t px = 32 * Lx + p * dx, py = 32 * Ly + p * dy;
        const int64_t ix = px >> 14, iy = py >> 14, ex = Rx >> 9, ey = Ry >> 9;
        const bool fast = ix >= 0 && ix < fastX && iy >= 0 && iy < fastY && ex >= 0 && ex < fastX && ey >= 0 &&
                          ey < fastY;
        Run<K>(s, d, y, x0, x1, px, py, dx, dy, fast);
      }
    }
    for (int32_t k = 0; k < n; ++k) {
      ux[k] = lx[k];
      uy[k] = ly[k];
    }
  }
}

}  // namespace

extern "C" {

LUMI_API int32_t TransformImage_MultiColors(RseWarpMap map, void* data, const ImageMatrix* src, ImageMatrix* dst,
                                            const ImageRect* rect, MemMgrEx* pool) {
  if (!src || !dst) return RES_INVALID_ARG;
  const uint32_t f = src->format;
  if (f != dst->format) return RES_UNSUPPORTED;
  Kind kind;
  switch (f) {
    case PIXFMT_GRAY: kind = Kind::kGray; break;
    case PIXFMT_NV12:
    case PIXFMT_NV21: kind = Kind::kSemi; break;
    case PIXFMT_YUYV: kind = Kind::kYuyv; break;
    case PIXFMT_I420: kind = Kind::kI420; break;
    default: return RES_UNSUPPORTED;
  }
  const ImageRect r = rect ? *rect : ImageRect{0, 0, dst->width, dst->height};
  if (kind != Kind::kGray && ((r.left | r.top | r.right | r.bottom) & 1)) return RES_UNSUPPORTED;
  if (kind == Kind::kI420 && (dst->pitch[0] & 1)) return RES_UNSUPPORTED;
  if (!map) return RES_INVALID_ARG;
  if (r.top >= r.bottom || r.left >= r.right) return RES_OK;
  // Only pixels of the destination are written, only planes that exist are read.
  if (r.left < 0 || r.top < 0 || r.right > dst->width || r.bottom > dst->height) return RES_INVALID_ARG;
  if (!src->plane[0] || !dst->plane[0] || src->width < 0 || src->height < 0) return RES_INVALID_ARG;
  const bool twoChroma = kind == Kind::kI420, oneChroma = kind == Kind::kSemi || twoChroma;
  if (oneChroma && (!src->plane[1] || !dst->plane[1])) return RES_INVALID_ARG;
  if (twoChroma && (!src->plane[2] || !dst->plane[2])) return RES_INVALID_ARG;
  // Every plane is addressed row by row at its pitch: each pitch must hold its row.
  auto rowsHold = [kind, oneChroma, twoChroma](const ImageMatrix* m) {
    const int64_t w = m->width > 0 ? m->width : 0;
    const int64_t luma = kind == Kind::kYuyv ? 2 * w : w, chroma = twoChroma ? (w + 1) / 2 : w;
    return m->pitch[0] >= luma && (!oneChroma || m->pitch[1] >= chroma) && (!twoChroma || m->pitch[2] >= chroma);
  };
  if (!rowsHold(src) || !rowsHold(dst)) return RES_INVALID_ARG;

  const int32_t n = (r.right - r.left) / 32 + 3;
  const uint32_t bytes = static_cast<uint32_t>(n) * sizeof(int32_t);
  int32_t* nodes[4];
  for (int k = 0; k < 4; ++k) {
    nodes[k] = static_cast<int32_t*>(MMemAlloc_EX(pool, bytes));
    if (!nodes[k]) {
      for (int j = 0; j < k; ++j) MMemFree_EX(pool, nodes[j]);
      return RES_NO_MEMORY;
    }
  }
  const Source s = {src->plane[0], src->pitch[0], src->plane[1], src->plane[2], src->pitch[1], src->pitch[2],
                    src->width, src->height};
  const Dest d = {dst->plane[0], dst->pitch[0], dst->plane[1], dst->plane[2], dst->pitch[1], dst->pitch[2]};
  switch (kind) {
    case Kind::kGray: Warp<Kind::kGray>(map, data, s, d, r, nodes[0], nodes[1], nodes[2], nodes[3], n); break;
    case Kind::kSemi: Warp<Kind::kSemi>(map, data, s, d, r, nodes[0], nodes[1], nodes[2], nodes[3], n); break;
    case Kind::kYuyv: Warp<Kind::kYuyv>(map, data, s, d, r, nodes[0], nodes[1], nodes[2], nodes[3], n); break;
    case Kind::kI420: Warp<Kind::kI420>(map, data, s, d, r, nodes[0], nodes[1], nodes[2], nodes[3], n); break;
  }
  for (int k = 0; k < 4; ++k) MMemFree_EX(pool, nodes[k]);
  return RES_OK;
}

}  // extern "C"
