// Seam blending: the two images are joined along the path of least luma difference through
// their overlap, luma cross-faded in a band around it and chroma averaged in that band.
#include <mutex>

#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_imagematrix_measure.h"
#include "mmem.h"
#include "pixel_formats.h"

extern "C" {
// Half-width of the band; the driver sets it before the seam search and the band blend
// reads it, so two blends never run at once: the call holds a process-wide lock.
LUMI_API int32_t g_pathBlendHalfWidth = 0;
}

namespace lumi {
namespace {

inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t clamp32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Blend {
  const ImageMatrix* a;
  const ImageMatrix* b;
  ImageRect ra, rb;
  ImageMatrix* d;
  const ImageMatrix* mask;
  uint32_t create;
  MemHandle mem;
  int32_t W, Hh;  // overlap
};

struct Buf {
  MemHandle mem;
  void* p;
  explicit Buf(MemHandle m, size_t bytes) : mem(m), p(MMemAlloc(m, bytes)) {}
  ~Buf() { MMemFree(mem, p); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
};

// Dynamic-programming seam through an n x m cost grid: one column per row in path.
int MPL_SearchSeamPath(const uint8_t* grid, int32_t n, int32_t m, int32_t* path, MemHandle mem) {
  if (!grid || !path) return RES_INVALID_ARG;
  if (n < 2 || m < 2) return RES_INVALID_ARG;
  Buf acc(mem, sizeof(uint32_t) * 2 * static_cast<size_t>(n));
  Buf mv(mem, static_cast<size_t>(n) * static_cast<size_t>(m));
  if (!acc.p || !mv.p) return RES_NO_MEMORY;
  uint32_t* prev = static_cast<uint32_t*>(acc.p);
  uint32_t* cur = prev + n;
  int8_t* moves = static_cast<int8_t*>(mv.p);
  for (int32_t x = 0; x < n; ++x) prev[x] = grid[x];
  for (int32_t x = 0; x < n; ++x) moves[x] = 0;
  for (int32_t y = 1; y < m; ++y) {
    const uint8_t* c = grid + static_cast<size_t>(y) * n;
    int8_t* mrow = moves + static_cast<size_t>(y) * n;
    // First column: x + 1 wins a tie with x.
    if (prev[1] <= prev[0]) {
      cur[0] = prev[1] + c[0];
      mrow[0] = 1;
    } else {
      cur[0] = prev[0] + c[0];
      mrow[0] = 0;
    }
    // Interior: x first, then x + 1 over x - 1.
    for (int32_t x = 1; x + 1 < n; ++x) {
      uint32_t best = prev[x];
      int8_t d = 0;
      if (prev[x + 1] < best) {
        best = prev[x + 1];
        d = 1;
      }
      if (prev[x - 1] < best) {
        best = prev[x - 1];
        d = -1;
      }
      cur[x] = best + c[x];
      mrow[x] = d;
    }
    // Last column: x wins a tie with x - 1.
    const int32_t l = n - 1;
    if (prev[l - 1] < prev[l]) {
      cur[l] = prev[l - 1] + c[l];
      mrow[l] = -1;
    } else {
      cur[l] = prev[l] + c[l];
      mrow[l] = 0;
    }
    uint32_t* t = prev;
    prev = cur;
    cur = t;
  }
  uint32_t best = 100000000u;
  int32_t end = 0;
  for (int32_t x = 0; x < n; ++x)
    if (prev[x] < best) {
      best = prev[x];
      end = x;
    }
  path[m - 1] = end;
  for (int32_t y = m - 1; y > 0; --y) {
    const int32_t col = path[y];
    path[y - 1] = clamp32(col + moves[static_cast<size_t>(y) * n + col], 0, n - 1);
  }
  return RES_OK;
}

// G[i][j] = C[i * ystep][j * xstep] (C of srcWidth columns), width x height cells.
void MPL_SubsampleGrid(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t xstep,
                       int32_t ystep, int32_t srcWidth) {
  for (int32_t i = 0; i < height; ++i) {
    const uint8_t* s = src + static_cast<size_t>(i) * ystep * srcWidth;
    uint8_t* d = dst + static_cast<size_t>(i) * width;
    for (int32_t j = 0; j < width; ++j) d[j] = s[j * xstep];
  }
}

// R[i][j] = C[srcHeight - 1 - j * ystep][i * xstep]: width = columns of R, height = rows of R.
void MPL_SubsampleRotate(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height, int32_t xstep,
                         int32_t ystep, int32_t srcWidth, int32_t srcHeight) {
  for (int32_t i = 0; i < height; ++i) {
    uint8_t* d = dst + static_cast<size_t>(i) * width;
    const uint8_t* s = src + static_cast<size_t>(i) * xstep;
    for (int32_t j = 0; j < width; ++j) d[j] = s[static_cast<size_t>(srcHeight - 1 - j * ystep) * srcWidth];
  }
}

// Cost of the search region (sw x sh cells from (dx, dy) inside both overlaps), the mask
// OR-ed in over the part of it that lies on the grid.
int cost_grid(const Blend& c, int32_t dx, int32_t dy, int32_t sw, int32_t sh, uint8_t* grid) {
  const ImageRect sa{c.ra.left + dx, c.ra.top + dy, c.ra.left + dx + sw, c.ra.top + dy + sh};
  const ImageRect sb{c.rb.left + dx, c.rb.top + dy, c.rb.left + dx + sw, c.rb.top + dy + sh};
  const int r = NLS_MPL_LuminanceDifferenceMatrix(c.a, c.b, &sa, &sb, 0, 0, grid, c.mem);
  if (r != RES_OK) return r;
  if (c.mask && c.mask->plane[0]) {
    const int32_t mw = clamp32(c.mask->width, 0, sw), mh = clamp32(c.mask->height, 0, sh);
    for (int32_t y = 0; y < mh; ++y) {
      const uint8_t* m = c.mask->plane[0] + static_cast<ptrdiff_t>(y) * c.mask->pitch[0];
      uint8_t* g = grid + static_cast<size_t>(y) * sw;
      for (int32_t x = 0; x < mw; ++x) g[x] = static_cast<uint8_t>(g[x] | m[x]);
    }
  }
  return RES_OK;
}

int MPL_FindSeamHorz(const Blend& c, int32_t H, int32_t* path) {
  const int32_t sw = c.W - 2 * H, sh = c.Hh;
  Buf g(c.mem, static_cast<size_t>(sw) * sh);
  if (!g.p) return RES_NO_MEMORY;
  int r = cost_grid(c, H, 0, sw, sh, static_cast<uint8_t*>(g.p));
  if (r == RES_OK) r = MPL_SearchSeamPath(static_cast<uint8_t*>(g.p), sw, sh, path, c.mem);
  if (r != RES_OK) return r;
  for (int32_t y = 0; y < sh; ++y) path[y] += H;
  return RES_OK;
}

// Rebuilds a full-resolution path of `full` entries from n half-resolution positions q.
void upsample_path(const int32_t* q, int32_t n, int32_t* path, int32_t full, int32_t H) {
  for (int32_t i = 0; i + 1 < n; ++i) {
    path[2 * i] = 2 * q[i];
    path[2 * i + 1] = q[i] + q[i + 1];
  }
  for (int32_t k = 2 * (n - 1); k < full; ++k) path[k] = 2 * q[n - 1];
  for (int32_t k = 0; k < full; ++k) path[k] += H;
}

int MPL_FindSeamHorzHalf(const Blend& c, int32_t H, int32_t* path) {
  const int32_t sw = c.W - 2 * H, sh = c.Hh;
  const int32_t gw = sw / 2, gh = sh / 2;
  Buf g(c.mem, static_cast<size_t>(sw) * sh);
  Buf h(c.mem, static_cast<size_t>(gw) * gh);
  Buf p(c.mem, sizeof(int32_t) * static_cast<size_t>(gh));
  if (!g.p || !h.p || !p.p) return RES_NO_MEMORY;
  int r = cost_grid(c, H, 0, sw, sh, static_cast<uint8_t*>(g.p));
  if (r != RES_OK) return r;
  MPL_SubsampleGrid(static_cast<uint8_t*>(g.p), static_cast<uint8_t*>(h.p), gw, gh, 2, 2, sw);
  int32_t* q = static_cast<int32_t*>(p.p);
  r = MPL_SearchSeamPath(static_cast<uint8_t*>(h.p), gw, gh, q, c.mem);
  if (r != RES_OK) return r;
  upsample_path(q, gh, path, c.Hh, H);
  return RES_OK;
}

int MPL_FindSeamVertHalf(const Blend& c, int32_t H, int32_t* path) {
  const int32_t sw = c.W, sh = c.Hh - 2 * H;
  const int32_t rows = sw / 2, cols = sh / 2;
  Buf g(c.mem, static_cast<size_t>(sw) * sh);
  Buf h(c.mem, static_cast<size_t>(rows) * cols);
  Buf p(c.mem, sizeof(int32_t) * static_cast<size_t>(rows));
  if (!g.p || !h.p || !p.p) return RES_NO_MEMORY;
  int r = cost_grid(c, 0, H, sw, sh, static_cast<uint8_t*>(g.p));
  if (r != RES_OK) return r;
  MPL_SubsampleRotate(static_cast<uint8_t*>(g.p), static_cast<uint8_t*>(h.p), cols, rows, 2, 2, sw, sh);
  int32_t* q = static_cast<int32_t*>(p.p);
  r = MPL_SearchSeamPath(static_cast<uint8_t*>(h.p), cols, rows, q, c.mem);
  if (r != RES_OK) return r;
  for (int32_t i = 0; i < rows; ++i) q[i] = cols - 1 - q[i];
  upsample_path(q, rows, path, c.W, H);
  return RES_OK;
}

inline const uint8_t* at(const ImageMatrix* m, int k, int32_t row, int32_t byte) {
  return m->plane[k] + static_cast<ptrdiff_t>(row) * m->pitch[k] + byte;
}
inline uint8_t* at(ImageMatrix* m, int k, int32_t row, int32_t byte) {
  return m->plane[k] + static_cast<ptrdiff_t>(row) * m->pitch[k] + byte;
}

// Copy a before e1, blend or mean up to e2, copy b from there to n.
void luma_row_horz(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n, int32_t p, int32_t band,
                   const uint32_t* T) {
  for (int32_t x = 0; x < p; ++x) d[x] = a[x];
  for (int32_t k = 0; k < band; ++k) {
    const uint32_t v = (a[p + k] * T[band - 1 - k] + b[p + k] * T[k] + (1u << 22)) >> 23;
    d[p + k] = static_cast<uint8_t>(v > 255u ? 255u : v);
  }
  for (int32_t x = p + band; x < n; ++x) d[x] = b[x];
}

void luma_row_vert(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n, int32_t y, const int32_t* path,
                   int32_t H, const uint32_t* T) {
  const int32_t band = 2 * H;
  for (int32_t x = 0; x < n; ++x) {
    const int32_t k = y - (path[x] - H);
    if (k < 0) {
      d[x] = a[x];
    } else if (k >= band) {
      d[x] = b[x];
    } else {
      const uint32_t v = (a[x] * T[band - 1 - k] + b[x] * T[k] + (1u << 21)) >> 22;
      d[x] = static_cast<uint8_t>(v > 255u ? 255u : v);
    }
  }
}

void chroma_row_segments(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n, int32_t e1, int32_t e2) {
  e1 = clamp32(e1, 0, n);
  e2 = clamp32(e2, e1, n);
  for (int32_t j = 0; j < e1; ++j) d[j] = a[j];
  for (int32_t j = e1; j < e2; ++j) d[j] = static_cast<uint8_t>((a[j] + b[j]) >> 1);
  for (int32_t j = e2; j < n; ++j) d[j] = b[j];
}

// Vertical chroma: byte j follows the seam of luma column (j >> shift) << lshift.
template <int kShift, int kLShift>
void chroma_row_vert(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n, int32_t y, const int32_t* path,
                     int32_t H) {
  for (int32_t j = 0; j < n; ++j) {
    const int32_t s = path[(j >> kShift) << kLShift];
    d[j] = y < s - H ? a[j] : (y >= s + H ? b[j] : static_cast<uint8_t>((a[j] + b[j]) >> 1));
  }
}

// Shared layout facts of a format: chroma planes, rows per chroma row, chroma start.
struct Layout {
  int planes;       // chroma planes (1 semi-planar, 2 planar)
  int rowStep;      // luma rows per chroma row
  bool halfWidth;   // planar chroma of half width
  bool semi;
};

Layout layout_of(uint32_t f) {
  const bool semi = is_nv(f);
  return {semi ? 1 : 2, (semi || planar_half_height(f)) ? 2 : 1, planar_half_width(f), semi};
}

int blend_along_path(const Blend& c, const int32_t* path, bool horizontal) {
  const int32_t H = g_pathBlendHalfWidth, band = 2 * H;
  Buf tb(c.mem, sizeof(uint32_t) * static_cast<size_t>(band));
  if (!tb.p) return RES_NO_MEMORY;
  uint32_t* T = static_cast<uint32_t*>(tb.p);
  const uint32_t s = (horizontal ? (1u << 23) : (1u << 22)) / static_cast<uint32_t>(band - 1);
  for (int32_t i = 0; i < band; ++i) T[i] = s * static_cast<uint32_t>(i);

  const ImageMatrix *A = c.a, *B = c.b;
  ImageMatrix* D = c.d;
  const int32_t W = c.W, Hh = c.Hh;
  for (int32_t y = 0; y < Hh; ++y) {
    const uint8_t* a = at(A, 0, c.ra.top + y, c.ra.left);
    const uint8_t* b = at(B, 0, c.rb.top + y, c.rb.left);
    uint8_t* d = at(D, 0, y, 0);
    if (horizontal)
      luma_row_horz(a, b, d, W, path[y] - H, band, T);
    else
      luma_row_vert(a, b, d, W, y, path, H, T);
  }

  const uint32_t f = D->format;
  const Layout L = layout_of(f);
  const int32_t rowsC = min32(min32(chroma_rows(f, A->height) - c.ra.top / L.rowStep,
                                    chroma_rows(f, B->height) - c.rb.top / L.rowStep),
                              chroma_rows(f, D->height));
  const int32_t la = L.semi ? (c.ra.left & ~1) : (L.halfWidth ? c.ra.left / 2 : c.ra.left);
  const int32_t lb = L.semi ? (c.rb.left & ~1) : (L.halfWidth ? c.rb.left / 2 : c.rb.left);
  const int32_t n = L.semi ? (W & ~1) : (L.halfWidth ? W >> 1 : W);
  for (int k = 1; k <= L.planes; ++k) {
    for (int32_t y = 0; y < Hh; y += L.rowStep) {
      const int32_t r = y / L.rowStep;
      if (r >= rowsC) break;
      const uint8_t* a = at(A, k, c.ra.top / L.rowStep + r, la);
      const uint8_t* b = at(B, k, c.rb.top / L.rowStep + r, lb);
      uint8_t* d = at(D, k, r, 0);
      if (horizontal) {
        const int32_t p = path[y] - H;
        if (L.semi)
          chroma_row_segments(a, b, d, n, (p + 1) & ~1, (path[y] + H + 1) & ~1);
        else if (L.halfWidth)
          chroma_row_segments(a, b, d, n, p >> 1, (p >> 1) + band);
        else
          chroma_row_segments(a, b, d, n, p, p + band);
      } else {
        if (L.semi)
          chroma_row_vert<1, 1>(a, b, d, n, y, path, H);
        else if (L.halfWidth)
          chroma_row_vert<0, 1>(a, b, d, n, y, path, H);
        else
          chroma_row_vert<0, 0>(a, b, d, n, y, path, H);
      }
    }
  }
  return RES_OK;
}

bool rect_inside(const ImageRect& r, const ImageMatrix* m) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top && r.right <= m->width &&
         r.bottom <= m->height;
}

// One driver for both families and directions: half-width, path, seam, shaping, band.
int path_blend(Blend& c, bool horizontal, bool halfRes) {
  const int32_t E = horizontal ? c.W : c.Hh, along = horizontal ? c.Hh : c.W;
  const int32_t H = E / 4;
  g_pathBlendHalfWidth = H;
  if (H == 0) return RES_INVALID_ARG;
  const int32_t across = E - 2 * H;
  // The grid searched must be at least 2 x 2 cells.
  if (along < 2 || across < 2) return RES_INVALID_ARG;
  if ((halfRes || !horizontal) && (across < 4 || along < 4)) return RES_INVALID_ARG;
  Buf pb(c.mem, sizeof(int32_t) * static_cast<size_t>(along));
  if (!pb.p) return RES_NO_MEMORY;
  int32_t* path = static_cast<int32_t*>(pb.p);
  for (int32_t i = 0; i < along; ++i) path[i] = 0;
  int r;
  if (!horizontal)
    r = MPL_FindSeamVertHalf(c, H, path);
  else if (halfRes)
    r = MPL_FindSeamHorzHalf(c, H, path);
  else
    r = MPL_FindSeamHorz(c, H, path);
  if (r != RES_OK) return r;
  if (c.create) {
    r = NLS_MPL_InitializeMatrix(c.d, c.d->format, c.W, c.Hh, c.W, nullptr, c.d->plane[0] ? 0u : 1u, 1, c.mem);
    if (r != RES_OK) return r;
  }
  return blend_along_path(c, path, horizontal);
}

}  // namespace
}  // namespace lumi

extern "C" LUMI_API int NLS_MPL_PathBlend(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra,
                                          const ImageRect* rb, ImageMatrix* dst, uint32_t direction,
                                          const ImageMatrix* mask, uint32_t create, MemHandle mem) {
  using namespace lumi;
  // Several engines (each on its own host thread) may blend at once; the half width is shared.
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  if (!a || !b || !ra || !rb || !dst) return RES_INVALID_ARG;
  if (a->format != dst->format || b->format != dst->format) return RES_INVALID_ARG;
  if (direction > 5) return RES_INVALID_ARG;
  bool semi;
  switch (dst->format) {
    case PIXFMT_NV12:
    case PIXFMT_NV21: semi = true; break;
    case PIXFMT_I420:
    case PIXFMT_I422V:
    case PIXFMT_I422H:
    case PIXFMT_YV12:
    case PIXFMT_I422V_VU:
    case PIXFMT_I422H_VU: semi = false; break;
    default: return RES_UNSUPPORTED;
  }
  if (!rect_inside(*ra, a) || !rect_inside(*rb, b)) return RES_INVALID_ARG;
  if (!planes_hold(a) || !planes_hold(b)) return RES_INVALID_ARG;
  if (!create && !planes_hold(dst)) return RES_INVALID_ARG;
  // A mask is read like a gray image of its own size.
  if (mask && mask->plane[0] && mask->width > 0 && mask->pitch[0] < mask->width) return RES_INVALID_ARG;
  Blend c{a, b, *ra, *rb, dst, mask, create, mem, 0, 0};
  c.W = min32(ra->right - ra->left, rb->right - rb->left);
  c.Hh = min32(ra->bottom - ra->top, rb->bottom - rb->top);
  // A destination that is not shaped here must hold the whole overlap.
  if (!create && (!dst->plane[0] || dst->width < c.W || dst->height < c.Hh)) {
    g_pathBlendHalfWidth = (direction == 0 || direction == 1 || direction == 4 ? c.W : c.Hh) / 4;
    return RES_INVALID_ARG;
  }
  const bool horizontal = direction == 0 || direction == 1 || direction == 4;
  return path_blend(c, horizontal, semi);
}
