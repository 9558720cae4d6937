// Projection of gray and NV12 / NV21 frames onto a cylinder: from the look-up tables, with
// the mapping computed once per scan line, or through a caller's rotation. The work is done
// by range kernels that the calls run here or split into strips on a task engine.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "cylinder_math.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"
#include "mmem.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

using cyl::focal_of;
using cyl::low32;
using cyl::sum_sq;
using cyl::tan_q12;
using cyl::trunc64;

const uint8_t kBlack[3] = {0x00, 0x80, 0x80};

// Beyond these the 64-bit products of the kernels could overflow.
constexpr int64_t kMaxFq = int64_t{1} << 40;
constexpr int64_t kMaxRotatedFq = int64_t{1} << 28;
constexpr double kMaxRotation = 4.0;

// The source as the kernels read it: planes, pitches, size and its place in the frame.
struct Src {
  const uint8_t* y;
  const uint8_t* uv;
  int32_t yp, uvp, w, h, l, t;
};

// The outputs as the kernels write them. Chroma pairs are written only where the whole pair
// and its chroma row exist (odd sizes have a last column or row without one).
struct Out {
  uint8_t* y;
  uint8_t* uv;
  uint8_t* m;
  int32_t yp, uvp, mp, w, h, chromaRows;
};

bool src_view(const ImageMatrix* src, const ImageRect* rect, bool nv, Src* s) {
  if (!src || !src->plane[0] || (nv && !src->plane[1])) return false;
  *s = Src{src->plane[0], nv ? src->plane[1] : nullptr, src->pitch[0], nv ? src->pitch[1] : 0,
           src->width,    src->height,                rect ? rect->left : 0, rect ? rect->top : 0};
  // A pitch below the row (or negative) would make every row read run past the plane.
  return s->w >= 2 && s->h >= 2 && s->yp >= s->w && (!nv || s->uvp >= s->w);
}

bool out_view(ImageMatrix* dst, ImageMatrix* mask, bool nv, Out* o) {
  if (!dst || !dst->plane[0] || (nv && !dst->plane[1]) || dst->width <= 0 || dst->height <= 0) return false;
  if (dst->pitch[0] < dst->width || (nv && dst->pitch[1] < dst->width)) return false;
  // A mask of another size than the destination, or whose rows overlap, is not written.
  const bool m = mask && mask->plane[0] && mask->width == dst->width && mask->height == dst->height &&
                 mask->pitch[0] >= mask->width;
  *o = Out{dst->plane[0], nv ? dst->plane[1] : nullptr, m ? mask->plane[0] : nullptr,
           dst->pitch[0], nv ? dst->pitch[1] : 0,       m ? mask->pitch[0] : 0,
           dst->width,    dst->height,                  dst->height >> 1};
  return true;
}

int64_t q12_focal(double f) {
  if (!(f > 0.0) || !std::isfinite(f)) return 0;
  const int64_t fq = trunc64(f * 4096.0);
  return fq > kMaxFq ? 0 : fq;
}

inline int32_t clamp255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

inline void copy_pair(const Src& s, int32_t sx, int32_t sy, const Out& o, int32_t ox, int32_t oy) {
  const uint8_t* from = s.uv + static_cast<ptrdiff_t>(sy >> 1) * s.uvp + (sx & ~1);
  uint8_t* to = o.uv + static_cast<ptrdiff_t>(oy >> 1) * o.uvp + (ox & ~1);
  to[0] = from[0];
  to[1] = from[1];
}

// Scan range [a, b) of lines whose output line off + (line - base) lies in [0, n).
inline void clip_range(int32_t base, int32_t off, int32_t n, int32_t* a, int32_t* b) {
  const int64_t lo = int64_t{base} - off, hi = lo + n;
  if (*a < lo) *a = static_cast<int32_t>(lo);
  if (*b > hi) *b = static_cast<int32_t>(hi);
}

// ---- direct kernels ----

// Horizontal cylinder: one tangent and one square root per column. The columns are scanned in
// order, each chroma pair taking the last pixel of its 2 x 2 block written in column order;
// for the cache the work goes through tiles of columns, each over output row pairs, which
// writes every block's pixels in that same order.
template <bool kNV>
void horz_direct(int32_t W, int32_t H, double f, const ImageRect* sr, int32_t ct, int32_t cb, int32_t first,
                 int32_t end, int32_t offX, int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  Src s;
  Out o;
  const int64_t fq = q12_focal(f);
  if (!src_view(src, sr, kNV, &s) || !out_view(dst, mask, kNV, &o) || fq <= 0 || W < 2 || H < 2) return;
  const int32_t y0 = ct - H / 2;
  int32_t xa = first, xb = end, ya = y0, yb = cb - H / 2;
  clip_range(first, offX, o.w, &xa, &xb);
  clip_range(y0, offY, o.h, &ya, &yb);
  if (ya >= yb) return;
  const int64_t half = int64_t{W - 1} * 2048, yhalf = int64_t{H - 1} * 2048;
  const ptrdiff_t yp = s.yp;
  struct Column {
    int64_t s;
    int32_t ix, fx, oc;
    bool pair;
  };
  constexpr int kTile = 64;
  Column cols[kTile];
  // Pixel of column c at scan row y.
  auto put = [&](const Column& c, int32_t y) {
    const int32_t py = low32(int64_t{low32(int64_t{y} * c.s)} + yhalf);
    if (py < -1) return;
    const int32_t iy = (py >> 12) - s.t;
    if (iy < 0 || iy > s.h - 2) return;
    const int32_t fy = (py >> 5) - (py >> 12) * 128, fx = c.fx;
    const int32_t orow = offY + (y - y0);
    const uint8_t* p = s.y + iy * yp + c.ix;
    const int32_t v = (p[0] * (128 - fx) * (128 - fy) + p[1] * fx * (128 - fy) + p[yp] * (128 - fx) * fy +
                       p[yp + 1] * fx * fy) >> 14;
    o.y[static_cast<ptrdiff_t>(orow) * o.yp + c.oc] = static_cast<uint8_t>(clamp255(v));
    if (kNV && c.pair && (orow >> 1) < o.chromaRows) copy_pair(s, c.ix, iy, o, c.oc, orow);
    if (o.m) o.m[static_cast<ptrdiff_t>(orow) * o.mp + c.oc] = 0xFF;
  };
  for (int32_t x = xa; x < xb;) {
    int n = 0;
    for (; x < xb && n < kTile; ++x) {
      const int64_t u = tan_q12(fq, x);
      if (u < -half || u > half) continue;
      const int32_t px = static_cast<int32_t>(u + half);
      const int32_t ix = (px >> 12) - s.l;
      if (ix < 0 || ix > s.w - 2) continue;
      const int32_t oc = offX + (x - first);
      cols[n++] = Column{trunc64(std::sqrt(sum_sq(fq, u)) * 4096.0 / static_cast<double>(fq)), ix,
                         (px >> 5) - (px >> 12) * 128, oc, kNV && (oc | 1) < o.w};
    }
    int32_t y = ya;
    if ((offY + (y - y0)) & 1) {  // a first row without the upper row of its pair
      for (int k = 0; k < n; ++k) put(cols[k], y);
      ++y;
    }
    for (; y + 1 < yb; y += 2)
      for (int k = 0; k < n; ++k) {
        put(cols[k], y);
        put(cols[k], y + 1);
      }
    if (y < yb)
      for (int k = 0; k < n; ++k) put(cols[k], y);
  }
}

// Vertical cylinder, rows outermost.
void vert_direct(int32_t W, int32_t H, double f, const ImageRect* sr, int32_t cl, int32_t cr, int32_t first,
                 int32_t end, int32_t offX, int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  Src s;
  Out o;
  const int64_t fq = q12_focal(f);
  if (!src_view(src, sr, true, &s) || !out_view(dst, mask, true, &o) || fq <= 0 || W < 2 || H < 2) return;
  const int32_t x0 = cl - W / 2;
  int32_t ya = first, yb = end, xa = x0, xb = cr - W / 2;
  clip_range(first, offY, o.h, &ya, &yb);
  clip_range(x0, offX, o.w, &xa, &xb);
  const int64_t half = int64_t{W - 1} * 2048, yhalf = int64_t{H - 1} * 2048;
  const ptrdiff_t yp = s.yp;
  for (int32_t y = ya; y < yb; ++y) {
    const int32_t orow = offY + (y - first);
    const int64_t v = tan_q12(fq, y);
    // A row position that does not fit 32 bits sees nothing of the frame.
    const int64_t pyl = v + yhalf;
    if (pyl < -1 || pyl > INT32_MAX) continue;
    const int32_t py = static_cast<int32_t>(pyl);
    const int32_t iy = (py >> 12) - s.t;
    if (iy < 0 || iy > s.h - 2) continue;
    const int32_t fy = (py >> 5) - (py >> 12) * 128;
    const int64_t sc = trunc64(std::sqrt(sum_sq(fq, v))) * 4096 / fq;
    const bool rowOk = (orow >> 1) < o.chromaRows;
    const uint8_t* row = s.y + iy * yp;
    uint8_t* out = o.y + static_cast<ptrdiff_t>(orow) * o.yp;
    uint8_t* m = o.m ? o.m + static_cast<ptrdiff_t>(orow) * o.mp : nullptr;
    for (int32_t x = xa; x < xb; ++x) {
      const int32_t px = low32(int64_t{low32(int64_t{x} * sc)} + half);
      if (px < -1) continue;
      const int32_t ix = (px >> 12) - s.l;
      if (ix < 0 || ix > s.w - 2) continue;
      const int32_t fx = (px >> 5) - (px >> 12) * 128;
      const int32_t oc = offX + (x - x0);
      const uint8_t* p = row + ix;
      const int32_t val = (p[0] * (128 - fx) * (128 - fy) + p[1] * fx * (128 - fy) + p[yp] * (128 - fx) * fy +
                           p[yp + 1] * fx * fy) >> 14;
      out[oc] = static_cast<uint8_t>(clamp255(val));
      if (rowOk && (oc | 1) < o.w) copy_pair(s, ix, iy, o, oc, orow);
      if (m) m[oc] = 0xFF;
    }
  }
}

// ---- table kernels ----

// One output pixel from its entry: its luma and how it stands (source column and row in *sx,
// *sy). An entry whose neighbourhood lies outside the source gives luma 0 and nothing else.
// An unmapped entry (weight 0) inside it gives luma 0 too, but still passes for the chroma
// pair: its coordinate is its own cylinder position, and the bytes follow the tables. Only a
// mapped entry counts as projected for the mask.
enum TablePixel { kOutside = 0, kUnmapped = 1, kMapped = 2 };

inline int table_pixel(uint32_t c, uint32_t w, const Src& s, uint8_t* out, int32_t* sx, int32_t* sy) {
  const int32_t x = static_cast<int32_t>(c >> 16) - s.l, y = static_cast<int32_t>(c & 0xFFFF) - s.t;
  *sx = x;
  *sy = y;
  if (x < 0 || x > s.w - 2 || y < 0 || y > s.h - 2) {
    *out = 0;
    return kOutside;
  }
  if (w == 0) {
    *out = 0;
    return kUnmapped;
  }
  const uint8_t* p = s.y + static_cast<ptrdiff_t>(y) * s.yp + x;
  const int32_t v = static_cast<int32_t>(p[0] * (w >> 24) + p[1] * ((w >> 8) & 255) + p[s.yp] * ((w >> 16) & 255) +
                                         p[s.yp + 1] * (w & 255)) >> 7;
  *out = static_cast<uint8_t>(v > 255 ? 255 : v);
  return kMapped;
}

// A run of n output pixels of row orow from column oc on, entries ct / wt. Chroma on even
// rows when withChroma, per destination pair: the pair's second pixel when it passed, else
// its first.
template <bool kNV>
void table_run(const uint32_t* ct, const uint32_t* wt, int32_t n, int32_t oc, int32_t orow, const Src& src,
               const Out& dst, bool withChroma) {
  // Local copies: the byte stores below could otherwise alias the records' fields.
  const Src s = src;
  const Out o = dst;
  uint8_t* out = o.y + static_cast<ptrdiff_t>(orow) * o.yp + oc;
  uint8_t* m = o.m ? o.m + static_cast<ptrdiff_t>(orow) * o.mp + oc : nullptr;
  const bool chroma = kNV && withChroma && (orow & 1) == 0 && (orow >> 1) < o.chromaRows;
  int32_t i = 0, x0, y0, x1, y1;
  if (oc & 1) {  // the run starts on the second pixel of a pair
    const int p1 = table_pixel(ct[0], wt[0], s, out, &x1, &y1);
    if (m && p1 == kMapped) m[0] = 0xFF;
    if (chroma && p1) copy_pair(s, x1, y1, o, oc, orow);
    i = 1;
  }
  for (; i + 1 < n; i += 2) {
    const int p0 = table_pixel(ct[i], wt[i], s, out + i, &x0, &y0);
    const int p1 = table_pixel(ct[i + 1], wt[i + 1], s, out + i + 1, &x1, &y1);
    if (m) {
      if (p0 == kMapped) m[i] = 0xFF;
      if (p1 == kMapped) m[i + 1] = 0xFF;
    }
    if (chroma) {
      if (p1)
        copy_pair(s, x1, y1, o, oc + i, orow);
      else if (p0)
        copy_pair(s, x0, y0, o, oc + i, orow);
    }
  }
  if (i < n) {  // the run ends on the first pixel of a pair
    const int p0 = table_pixel(ct[i], wt[i], s, out + i, &x0, &y0);
    if (m && p0 == kMapped) m[i] = 0xFF;
    if (chroma && p0 && oc + i + 1 < o.w) copy_pair(s, x0, y0, o, oc + i, orow);
  }
}

struct Table {
  const uint32_t* c;
  const uint32_t* w;
  int32_t l, t, stride, rows;
};

bool table_view(const uint32_t* c, const uint32_t* w, const ImageRect* r, Table* tb) {
  if (!c || !w || !r || r->right <= r->left || r->bottom <= r->top) return false;
  *tb = Table{c, w, r->left, r->top, r->right - r->left, r->bottom - r->top};
  return true;
}

// Cylinder rows Y of [ya, yb) shown at output rows offY + (Y - rowBase), columns X of [xa, xb)
// at output columns offX + (X - colBase); clipped to the table and to the output.
template <bool kNV>
void table_area(const Table& tb, const Src& s, const Out& o, int32_t xa, int32_t xb, int32_t colBase, int32_t offX,
                int32_t ya, int32_t yb, int32_t rowBase, int32_t offY, bool withChroma) {
  clip_range(colBase, offX, o.w, &xa, &xb);
  clip_range(rowBase, offY, o.h, &ya, &yb);
  if (xa < tb.l) xa = tb.l;
  if (xb > tb.l + tb.stride) xb = tb.l + tb.stride;
  if (ya < tb.t) ya = tb.t;
  if (yb > tb.t + tb.rows) yb = tb.t + tb.rows;
  if (xa >= xb) return;
  for (int32_t Y = ya; Y < yb; ++Y) {
    const size_t e = static_cast<size_t>(Y - tb.t) * tb.stride + (xa - tb.l);
    table_run<kNV>(tb.c + e, tb.w + e, xb - xa, offX + (xa - colBase), offY + (Y - rowBase), s, o, withChroma);
  }
}

template <bool kNV>
void horz_table(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W, int32_t H,
                const ImageRect* sr, int32_t cl, int32_t ct, int32_t cr, int32_t cb, int32_t first, int32_t end,
                int32_t offX, int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  Src s;
  Out o;
  Table tb;
  if (!table_view(coord, weight, tr, &tb) || !src_view(src, sr, kNV, &s) || !out_view(dst, mask, kNV, &o)) return;
  if (cr - cl != dst->pitch[0] || (kNV && cr - cl != dst->pitch[1])) return;
  const int32_t hw = W / 2;
  (void)H;
  // A call whose first output column is odd writes no chroma at all: its column pairs would
  // straddle the destination's pairs (and the pairs of the strip before it).
  table_area<kNV>(tb, s, o, first + hw, end + hw, first + hw, offX, ct, cb, ct, offY, (offX & 1) == 0);
}

// ---- rotated projection ----

template <bool kNV, bool kVert>
void rotated(const int32_t* m, int64_t fq, int32_t W, int32_t H, const Src& s, const Out& o) {
  const int64_t half = int64_t{W - 1} * 2048, yhalf = int64_t{H - 1} * 2048;
  const ptrdiff_t yp = s.yp;
  // Scan lines: columns of the horizontal cylinder, rows of the vertical one.
  const int32_t lines = kVert ? H : W, across = kVert ? W : H;
  const int32_t start = -(lines / 2), stop = lines / 2;
  const int32_t outLines = kVert ? o.h : o.w, outAcross = kVert ? o.w : o.h;
  for (int32_t i = 0; start + i < stop && i < outLines; ++i) {
    const int64_t a = int64_t{start + i} * (int64_t{1} << 24) / fq;
    const int64_t P = trunc64(static_cast<double>(fq) * std::sin(a / 4096.0));
    const int64_t Pz = trunc64(-static_cast<double>(fq) * std::cos(a / 4096.0));
    const int64_t q0 = int64_t{-(across / 2)} * 4096;
    int64_t S1, S2, S3, dA, dB, dC;
    if (kVert) {
      S1 = m[0] * q0 + m[3] * P + m[6] * Pz;
      S2 = m[1] * q0 + m[4] * P + m[7] * Pz;
      S3 = m[2] * q0 + m[5] * P + m[8] * Pz;
      dA = int64_t{m[0]} * fq;
      dB = int64_t{m[1]} * fq;
      dC = m[2];
    } else {
      S1 = m[0] * P + m[3] * q0 + m[6] * Pz;
      S2 = m[1] * P + m[4] * q0 + m[7] * Pz;
      S3 = m[2] * P + m[5] * q0 + m[8] * Pz;
      dA = int64_t{m[3]} * fq;
      dB = int64_t{m[4]} * fq;
      dC = m[5];
    }
    int64_t A = (S1 >> 12) * fq, B = (S2 >> 12) * fq, C = S3 >> 12;
    for (int32_t j = 0; j < across && j < outAcross; ++j, A += dA, B += dB, C += dC) {
      if (C == 0) continue;
      const int64_t px = half + (-A) / C, py = yhalf + (-B) / C;
      if (px < 0 || py < 0) continue;
      const int64_t ix = px >> 12, iy = py >> 12;
      if (ix > s.w - 2 || iy > s.h - 2) continue;
      const int32_t fx = static_cast<int32_t>((px >> 4) - ix * 256), fy = static_cast<int32_t>((py >> 4) - iy * 256);
      const int32_t oc = kVert ? j : i, orow = kVert ? i : j;
      const uint8_t* p = s.y + iy * yp + ix;
      const int32_t v = (p[0] * (256 - fx) * (256 - fy) + p[1] * fx * (256 - fy) + p[yp] * (256 - fx) * fy +
                         p[yp + 1] * fx * fy) >> 16;
      o.y[static_cast<ptrdiff_t>(orow) * o.yp + oc] = static_cast<uint8_t>(clamp255(v));
      if (kNV && (oc | 1) < o.w && (orow >> 1) < o.chromaRows)
        copy_pair(s, static_cast<int32_t>(ix), static_cast<int32_t>(iy), o, oc, orow);
      if (o.m) o.m[static_cast<ptrdiff_t>(orow) * o.mp + oc] = 0xFF;
    }
  }
}

// ---- projection calls ----

enum Kind { kGrayHorz, kNvHorz, kNvVert };

// A new output filled black; null when it cannot be made.
ImageMatrix* new_output(uint32_t format, int32_t w, int32_t h, MemHandle mem) {
  ImageMatrix* m = NLS_MPL_CreateMatrix(format, w, h, w, 1, mem);
  if (!m) return nullptr;
  if (NLS_MPL_InitializeColor(m, nullptr, kBlack, mem) != RES_OK) {
    NLS_MPL_ReleaseMatrix(&m, mem);
    return nullptr;
  }
  return m;
}

bool rotation_ok(const double* r) {
  for (int k = 0; k < 9; ++k)
    if (!(r[k] >= -kMaxRotation && r[k] <= kMaxRotation)) return false;
  return true;
}

int project_rotated(Kind kind, int32_t W, int32_t H, int64_t fq, const ImageMatrix* src, const double* rotation,
                    MemHandle mem, ImageMatrix** dst, ImageMatrix** mask) {
  const bool nv = kind != kGrayHorz;
  Src s;
  if (!src_view(src, nullptr, nv, &s) || s.w != W || s.h != H || fq > kMaxRotatedFq || !rotation_ok(rotation))
    return RES_INVALID_ARG;
  ImageMatrix* d = new_output(src->format, W, H, mem);
  if (!d) return RES_INVALID_ARG;
  *dst = d;
  ImageMatrix* mk = nullptr;
  if (mask) {
    mk = new_output(PIXFMT_GRAY, W, H, mem);
    if (!mk) return RES_INVALID_ARG;
    *mask = mk;
  }
  Out o;
  if (!out_view(d, mk, nv, &o)) return RES_OK;
  int32_t m[9];
  MPL_RotationToQ12(m, rotation);
  if (kind == kGrayHorz)
    rotated<false, false>(m, fq, W, H, s, o);
  else if (kind == kNvHorz)
    rotated<true, false>(m, fq, W, H, s, o);
  else
    rotated<true, true>(m, fq, W, H, s, o);
  return RES_OK;
}

int project(Kind kind, const uint32_t* coord, const uint32_t* weight, const ImageRect* tableRect, int32_t W,
            int32_t H, double f, const ImageMatrix* src, const ImageRect* srcRect, const ImageRect* region,
            const double* rotation, int32_t crop, MemHandle mem, TaskEngine* engine, ImageMatrix** dst,
            ImageMatrix** mask, ImageRect* valid) {
  const bool nv = kind != kGrayHorz, vert = kind == kNvVert;
  Src s;
  if (!dst || !src_view(src, srcRect, nv, &s) || s.yp < s.w || (nv && s.uvp < s.w)) return RES_INVALID_ARG;
  if (W < 2 || H < 2 || W > 65535 || H > 65535) return RES_INVALID_ARG;
  const int64_t fq = q12_focal(f);
  if (fq <= 0) return RES_INVALID_ARG;
  if (rotation) return project_rotated(kind, W, H, fq, src, rotation, mem, dst, mask);

  // The region is clipped to the source, so that an uncropped output (the source's size)
  // holds every pixel it receives.
  ImageRect rg = region ? *region : ImageRect{0, 0, s.w, s.h};
  if (rg.left < 0) rg.left = 0;
  if (rg.top < 0) rg.top = 0;
  if (rg.right > s.w) rg.right = s.w;
  if (rg.bottom > s.h) rg.bottom = s.h;
  if (rg.right <= rg.left || rg.bottom <= rg.top) return RES_INVALID_ARG;
  const int64_t L0 = int64_t{s.l} + rg.left, T0 = int64_t{s.t} + rg.top;
  const int64_t R0 = L0 + (rg.right - rg.left), B0 = T0 + (rg.bottom - rg.top);
  if (L0 < -65535 || T0 < -65535 || R0 > 2 * 65535 || B0 > 2 * 65535) return RES_INVALID_ARG;

  int32_t cl, ct, cr, cb, offX, offY, outW, outH;
  if (crop) {
    float p0[2], p1[2];
    MPL_CalcCyldCoord(W, H, f, vert ? 0 : 1, static_cast<int32_t>(L0), static_cast<int32_t>(T0), p0);
    MPL_CalcCyldCoord(W, H, f, vert ? 0 : 1, static_cast<int32_t>(R0), static_cast<int32_t>(B0), p1);
    const double c[4] = {std::ceil(double{p0[0]}), std::ceil(double{p0[1]}), std::floor(double{p1[0]}),
                         std::floor(double{p1[1]})};
    for (double v : c)
      if (!(v > -1073741824.0 && v < 1073741824.0)) return RES_INVALID_ARG;
    cl = static_cast<int32_t>(c[0]);
    ct = static_cast<int32_t>(c[1]);
    cr = static_cast<int32_t>(c[2]);
    cb = static_cast<int32_t>(c[3]);
    if (!vert) {
      ct = ct > H - cb ? ct : H - cb;
      cb = H - ct;
    } else {
      cl = cl > W - cr ? cl : W - cr;
      cr = W - cl;
    }
    outW = ((cr - cl) / 2) * 2;
    outH = ((cb - ct) / 2) * 2;
    if (outW <= 0 || outH <= 0) return RES_INVALID_ARG;
    cr = cl + outW;
    cb = ct + outH;
    offX = offY = 0;
  } else {
    outW = s.w;
    outH = s.h;
    cl = static_cast<int32_t>(L0);
    ct = static_cast<int32_t>(T0);
    cr = static_cast<int32_t>(R0);
    cb = static_cast<int32_t>(B0);
    offX = rg.left;
    offY = rg.top;
  }
  const bool tables = coord && weight;
  if (tables && (!tableRect || cl < tableRect->left || cr > tableRect->right || ct < tableRect->top ||
                 cb > tableRect->bottom))
    return RES_INVALID_ARG;

  ImageMatrix* d;
  if (kind == kGrayHorz && crop && *dst) {
    d = *dst;
    if (NLS_MPL_InitializeColor(d, nullptr, kBlack, mem) != RES_OK) return RES_INVALID_ARG;
  } else {
    d = new_output(src->format, outW, outH, mem);
    if (!d) return RES_INVALID_ARG;
    *dst = d;
  }
  ImageMatrix* mk = nullptr;
  if (mask) {
    mk = new_output(PIXFMT_GRAY, outW, outH, mem);
    if (!mk) return RES_INVALID_ARG;
    *mask = mk;
  }
  if (valid) *valid = crop ? ImageRect{cl, ct, cr, cb} : ImageRect{0, 0, s.w, s.h};

  const int32_t first = vert ? ct - H / 2 : cl - W / 2, end = vert ? cb - H / 2 : cr - W / 2;
  if (engine && kind == kNvHorz)
    return CyldHorzNVnnRegion_Multi(coord, weight, tableRect, W, H, f, srcRect, cl, ct, cr, cb, first, end, offX,
                                    offY, mem, engine, 15, src, d, mk);
  if (engine && kind == kNvVert)
    return CyldVertNVnnRegion_Multi(coord, weight, tableRect, W, H, f, srcRect, cl, ct, cr, cb, first, end, offX,
                                    offY, mem, engine, 15, src, d, mk);
  // The gray call projects here also when it is given an engine.
  if (kind == kGrayHorz) {
    if (tables)
      CyldHorzByTableGray_Kernel(coord, weight, tableRect, W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY,
                                 src, d, mk);
    else
      CyldHorzGray_Kernel(W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY, src, d, mk);
  } else if (kind == kNvHorz) {
    if (tables)
      CyldHorzByTableNVnn_Kernel(coord, weight, tableRect, W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY,
                                 src, d, mk);
    else
      CyldHorzNVnn_Kernel(W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY, src, d, mk);
  } else {
    if (tables)
      CyldVertByTableNVnn_Kernel(coord, weight, tableRect, W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY,
                                 src, d, mk);
    else
      CyldVertNVnn_Kernel(W, H, f, srcRect, cl, ct, cr, cb, first, end, offX, offY, src, d, mk);
  }
  return RES_OK;
}

// Strips of a projection on the engine. Strip borders fall on even output lines, so that no
// two strips share a chroma pair; a strip the engine cannot take runs here.
int region_multi(bool vert, const CyldProjectTask& base, MemHandle mem, TaskEngine* engine, int32_t taskCount) {
  if (!base.src || !base.dst) return RES_INVALID_ARG;
  McvTaskFunc run = vert ? taskCyldVertNVnnRegion : taskCyldHorzNVnnRegion;
  const int32_t n = taskCount > 0 ? (taskCount > 64 ? 64 : taskCount) : 0;
  const int32_t extent = vert ? base.dst->height : base.dst->width;
  const int64_t strip = (extent / (n + 3)) & ~1;
  const int64_t total = int64_t{base.end} - base.first;
  const int64_t phase = (vert ? base.offY : base.offX) & 1;
  CyldProjectTask* tasks = nullptr;
  if (n > 0) {
    tasks = static_cast<CyldProjectTask*>(MMemAlloc(mem, sizeof(CyldProjectTask) * n));
    if (!tasks) return RES_NO_MEMORY;
  }
  auto bound = [&](int32_t k) -> int32_t {
    int64_t b = k == 0 ? 0 : k * strip + phase;
    if (b > total) b = total;
    return static_cast<int32_t>(b < 0 ? 0 : b);
  };
  auto part = [&](CyldProjectTask* t, int32_t k, int32_t a, int32_t b) {
    *t = base;
    t->first = base.first + a;
    t->end = base.first + b;
    if (vert)
      t->offY = base.offY + a;
    else
      t->offX = base.offX + a;
    t->taskIndex = k;
    t->taskId = -1;
  };
  for (int32_t k = 0; k < n; ++k) {
    CyldProjectTask* t = &tasks[k];
    part(t, k, bound(k), bound(k + 1));
    if (t->first >= t->end) continue;
    t->taskId = mcvAddTask(engine, run, t);
    if (t->taskId < 0) run(t);
  }
  CyldProjectTask own;
  part(&own, n, bound(n), total > 0 ? static_cast<int32_t>(total) : 0);
  if (own.first < own.end) run(&own);
  for (int32_t k = 0; k < n; ++k)
    if (tasks[k].taskId >= 0 && mcvWaitTask(engine, tasks[k].taskId) == MCV_ERR_STOPPING) run(&tasks[k]);
  MMemFree(mem, tasks);
  return RES_OK;
}

CyldProjectTask task_record(const uint32_t* coord, const uint32_t* weight, const ImageRect* tableRect, int32_t W,
                            int32_t H, double f, const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr,
                            int32_t cb, int32_t first, int32_t end, int32_t offX, int32_t offY,
                            const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  return CyldProjectTask{coord, weight, tableRect, W,   H,   f,    srcRect, cl, ct, cr, cb,
                         first, end,    offX,      offY, src, dst, mask,    0,  -1};
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API void CyldHorzGray_Kernel(int32_t W, int32_t H, double f, const ImageRect* sr, int32_t, int32_t ct, int32_t,
                                  int32_t cb, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                  const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  horz_direct<false>(W, H, f, sr, ct, cb, first, end, offX, offY, src, dst, mask);
}

LUMI_API void CyldHorzNVnn_Kernel(int32_t W, int32_t H, double f, const ImageRect* sr, int32_t, int32_t ct, int32_t,
                                  int32_t cb, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                  const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  horz_direct<true>(W, H, f, sr, ct, cb, first, end, offX, offY, src, dst, mask);
}

LUMI_API void CyldVertNVnn_Kernel(int32_t W, int32_t H, double f, const ImageRect* sr, int32_t cl, int32_t,
                                  int32_t cr, int32_t, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                  const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  vert_direct(W, H, f, sr, cl, cr, first, end, offX, offY, src, dst, mask);
}

LUMI_API void CyldHorzByTableGray_Kernel(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr,
                                         int32_t W, int32_t H, double, const ImageRect* sr, int32_t cl, int32_t ct,
                                         int32_t cr, int32_t cb, int32_t first, int32_t end, int32_t offX,
                                         int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  horz_table<false>(coord, weight, tr, W, H, sr, cl, ct, cr, cb, first, end, offX, offY, src, dst, mask);
}

LUMI_API void CyldHorzByTableNVnn_Kernel(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr,
                                         int32_t W, int32_t H, double, const ImageRect* sr, int32_t cl, int32_t ct,
                                         int32_t cr, int32_t cb, int32_t first, int32_t end, int32_t offX,
                                         int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  horz_table<true>(coord, weight, tr, W, H, sr, cl, ct, cr, cb, first, end, offX, offY, src, dst, mask);
}

LUMI_API void CyldVertByTableNVnn_Kernel(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr,
                                         int32_t, int32_t H, double, const ImageRect* sr, int32_t cl, int32_t,
                                         int32_t cr, int32_t, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                         const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask) {
  Src s;
  Out o;
  Table tb;
  if (!table_view(coord, weight, tr, &tb) || !src_view(src, sr, true, &s) || !out_view(dst, mask, true, &o)) return;
  if (cr - cl != dst->pitch[0] || cr - cl != dst->pitch[1]) return;
  const int32_t hh = H / 2;
  table_area<true>(tb, s, o, cl, cr, cl, offX, first + hh, end + hh, first + hh, offY, true);
}

LUMI_API void CyldHorzByTableNVnn_Kernel_(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr,
                                          int32_t firstRow, int32_t endRow, int32_t, int32_t, double,
                                          const ImageMatrix* src, ImageMatrix* dst) {
  Src s;
  Out o;
  Table tb;
  if (!table_view(coord, weight, tr, &tb) || !src_view(src, nullptr, true, &s) || !out_view(dst, nullptr, true, &o))
    return;
  if (tb.stride != dst->pitch[0] || tb.stride != dst->pitch[1] || (o.w & 1)) return;
  const int32_t n = o.w < tb.stride ? o.w : tb.stride;
  if (firstRow < 0) firstRow = 0;
  if (endRow > o.h) endRow = o.h;
  if (endRow > tb.rows) endRow = tb.rows;
  for (int32_t r = firstRow; r < endRow; ++r) {
    const size_t e = static_cast<size_t>(r) * tb.stride;
    table_run<true>(tb.c + e, tb.w + e, n, 0, r, s, o, true);
  }
}

LUMI_API void taskCyldHorzNVnnRegion(void* arg) {
  const CyldProjectTask* k = static_cast<const CyldProjectTask*>(arg);
  if (!k) return;
  if (k->coordTable && k->weightTable)
    CyldHorzByTableNVnn_Kernel(k->coordTable, k->weightTable, k->tableRect, k->width, k->height, k->focal, k->srcRect,
                               k->cl, k->ct, k->cr, k->cb, k->first, k->end, k->offX, k->offY, k->src, k->dst,
                               k->mask);
  else
    CyldHorzNVnn_Kernel(k->width, k->height, k->focal, k->srcRect, k->cl, k->ct, k->cr, k->cb, k->first, k->end,
                        k->offX, k->offY, k->src, k->dst, k->mask);
}

LUMI_API void taskCyldVertNVnnRegion(void* arg) {
  const CyldProjectTask* k = static_cast<const CyldProjectTask*>(arg);
  if (!k) return;
  if (k->coordTable && k->weightTable)
    CyldVertByTableNVnn_Kernel(k->coordTable, k->weightTable, k->tableRect, k->width, k->height, k->focal, k->srcRect,
                               k->cl, k->ct, k->cr, k->cb, k->first, k->end, k->offX, k->offY, k->src, k->dst,
                               k->mask);
  else
    CyldVertNVnn_Kernel(k->width, k->height, k->focal, k->srcRect, k->cl, k->ct, k->cr, k->cb, k->first, k->end,
                        k->offX, k->offY, k->src, k->dst, k->mask);
}

LUMI_API int CyldHorzNVnnRegion_Multi(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                      int32_t H, double f, const ImageRect* sr, int32_t cl, int32_t ct, int32_t cr,
                                      int32_t cb, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                      MemHandle mem, TaskEngine* engine, int32_t taskCount, const ImageMatrix* src,
                                      ImageMatrix* dst, ImageMatrix* mask) {
  return region_multi(false,
                      task_record(coord, weight, tr, W, H, f, sr, cl, ct, cr, cb, first, end, offX, offY, src, dst,
                                  mask),
                      mem, engine, taskCount);
}

LUMI_API int CyldVertNVnnRegion_Multi(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                      int32_t H, double f, const ImageRect* sr, int32_t cl, int32_t ct, int32_t cr,
                                      int32_t cb, int32_t first, int32_t end, int32_t offX, int32_t offY,
                                      MemHandle mem, TaskEngine* engine, int32_t taskCount, const ImageMatrix* src,
                                      ImageMatrix* dst, ImageMatrix* mask) {
  return region_multi(true,
                      task_record(coord, weight, tr, W, H, f, sr, cl, ct, cr, cb, first, end, offX, offY, src, dst,
                                  mask),
                      mem, engine, taskCount);
}

LUMI_API void taskCyldHorzNVnn_(void* arg) {
  const CyldProjectTask* k = static_cast<const CyldProjectTask*>(arg);
  if (!k || !k->coordTable || !k->weightTable) return;
  CyldHorzByTableNVnn_Kernel_(k->coordTable, k->weightTable, k->tableRect, k->first, k->end, k->width, k->height,
                              k->focal, k->src, k->dst);
}

LUMI_API int CyldHorzNVnn_Multi_(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                 int32_t H, double f, MemHandle mem, TaskEngine* engine, int32_t taskCount,
                                 const ImageMatrix* src, ImageMatrix* dst) {
  if (!src || !dst) return RES_INVALID_ARG;
  const int32_t n = taskCount > 0 ? (taskCount > 64 ? 64 : taskCount) : 0;
  const int32_t strip = (dst->height / (n + 3)) & ~1;
  CyldProjectTask* tasks = nullptr;
  if (n > 0) {
    tasks = static_cast<CyldProjectTask*>(MMemAlloc(mem, sizeof(CyldProjectTask) * n));
    if (!tasks) return RES_NO_MEMORY;
  }
  for (int32_t k = 0; k < n; ++k) {
    CyldProjectTask* t = &tasks[k];
    *t = task_record(coord, weight, tr, W, H, f, nullptr, 0, 0, 0, 0, k * strip, (k + 1) * strip, 0, 0, src, dst,
                     nullptr);
    t->taskIndex = k;
    if (strip == 0) continue;
    t->taskId = mcvAddTask(engine, taskCyldHorzNVnn_, t);
    if (t->taskId < 0) taskCyldHorzNVnn_(t);
  }
  if (coord && weight && n * strip < dst->height)
    CyldHorzByTableNVnn_Kernel_(coord, weight, tr, n * strip, dst->height, W, H, f, src, dst);
  for (int32_t k = 0; k < n; ++k)
    if (tasks[k].taskId >= 0 && mcvWaitTask(engine, tasks[k].taskId) == MCV_ERR_STOPPING) taskCyldHorzNVnn_(&tasks[k]);
  MMemFree(mem, tasks);
  return RES_OK;
}

LUMI_API int MPL_CyldHorzNVnn_All(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                  int32_t H, double f, const ImageMatrix* src, MemHandle mem, TaskEngine* engine,
                                  ImageMatrix** dst) {
  Src s;
  if (!dst || !tr || !src_view(src, nullptr, true, &s)) return RES_INVALID_ARG;
  if (!*dst) {
    const int64_t w = int64_t{tr->right} - tr->left, h = int64_t{tr->bottom} - tr->top;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return RES_INVALID_ARG;
    ImageMatrix* d = new_output(src->format, static_cast<int32_t>(w), static_cast<int32_t>(h), mem);
    if (!d) return RES_INVALID_ARG;
    *dst = d;
  }
  // Without an engine the calling thread projects the whole frame.
  if (!engine) {
    if (coord && weight) CyldHorzByTableNVnn_Kernel_(coord, weight, tr, 0, (*dst)->height, W, H, f, src, *dst);
    return RES_OK;
  }
  return CyldHorzNVnn_Multi_(coord, weight, tr, W, H, f, mem, engine, 8, src, *dst);
}

LUMI_API void MPL_RotationToQ12(int32_t* q, const double* r) {
  if (!q) return;
  for (int k = 0; k < 9; ++k) {
    if (!r) {
      q[k] = (k % 4 == 0) ? 4096 : 0;
      continue;
    }
    const int64_t v = trunc64(r[k] * 4096.0);
    q[k] = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < -INT32_MAX ? -INT32_MAX : v));
  }
}

LUMI_API int MPL_CyldHorzGray(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                              int32_t H, double f, const ImageMatrix* src, const ImageRect* sr, const ImageRect* region,
                              const double* rotation, int32_t crop, MemHandle mem, TaskEngine* engine,
                              ImageMatrix** dst, ImageMatrix** mask, ImageRect* valid) {
  return project(kGrayHorz, coord, weight, tr, W, H, f, src, sr, region, rotation, crop, mem, engine, dst, mask,
                 valid);
}

LUMI_API int NLS_MPL_CyldHorzNVnn(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                  int32_t H, double f, const ImageMatrix* src, const ImageRect* sr,
                                  const ImageRect* region, const double* rotation, int32_t crop, MemHandle mem,
                                  TaskEngine* engine, ImageMatrix** dst, ImageMatrix** mask, ImageRect* valid) {
  return project(kNvHorz, coord, weight, tr, W, H, f, src, sr, region, rotation, crop, mem, engine, dst, mask, valid);
}

LUMI_API int NLS_MPL_CyldVertNVnn(const uint32_t* coord, const uint32_t* weight, const ImageRect* tr, int32_t W,
                                  int32_t H, double f, const ImageMatrix* src, const ImageRect* sr,
                                  const ImageRect* region, const double* rotation, int32_t crop, MemHandle mem,
                                  TaskEngine* engine, ImageMatrix** dst, ImageMatrix** mask, ImageRect* valid) {
  return project(kNvVert, coord, weight, tr, W, H, f, src, sr, region, rotation, crop, mem, engine, dst, mask, valid);
}

LUMI_API int NLS_MPL_Transform(const MPLTransform* t, const ImageMatrix* src, const ImageRect* sr,
                               const ImageRect* region, int32_t direction, const double* rotation, int32_t crop,
                               MemHandle mem, TaskEngine* engine, ImageMatrix** dst, ImageMatrix** mask,
                               ImageRect* valid) {
  if (!t || !src) return RES_INVALID_ARG;
  const bool horz = direction == 1;
  const int32_t W = t->width, H = t->height;
  const uint32_t fmt = src->format;
  if (t->type == 2) return RES_OK;
  if (t->type == 1) {
    if (horz) {
      const double f = focal_of(W / 2, t->horzFovDeg);
      if (is_nv(fmt))
        return NLS_MPL_CyldHorzNVnn(t->horzCoordTable, t->horzWeightTable, &t->horzRect, W, H, f, src, sr, region,
                                    rotation, crop, mem, engine, dst, mask, valid);
      if (fmt == PIXFMT_GRAY)
        return MPL_CyldHorzGray(t->horzCoordTable, t->horzWeightTable, &t->horzRect, W, H, f, src, sr, region,
                                rotation, crop, mem, engine, dst, mask, valid);
      return RES_OK;
    }
    if (!is_nv(fmt)) return RES_OK;
    return NLS_MPL_CyldVertNVnn(t->vertCoordTable, t->vertWeightTable, &t->vertRect, W, H,
                                focal_of(H / 2, t->vertFovDeg), src, sr, region, rotation, crop, mem, engine, dst,
                                mask, valid);
  }
  if (t->type == 3) {
    if (!horz) return RES_UNSUPPORTED;
    if (!is_nv(fmt)) return RES_OK;
    return MPL_CyldHorzNVnn_All(t->horzCoordTable, t->horzWeightTable, &t->horzRect, W, H,
                                focal_of(W / 2, t->horzFovDeg), src, mem, engine, dst);
  }
  return RES_UNSUPPORTED;
}

}  // extern "C"
