// Linear cross-fade of two overlaps: Q23 column ramps from one table per plane, Q22 row ramps
// stepped per row, plain means on semi-planar and packed chroma. Every output byte depends
// only on the input bytes at its own position, so the destination may be a view of either
// input's overlap.
#include <cstdint>
#include <cstring>

#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

constexpr uint32_t kOneQ23 = 1u << 23;
constexpr uint32_t kOneQ22 = 1u << 22;

// One plane of the three images: row starts, pitches, the bytes x rows written, and the
// overlap's own width and height, which set the ramp weights (a plane cut at an image edge
// keeps the weights of its uncut columns and rows).
struct PlaneJob {
  const uint8_t* a;
  const uint8_t* b;
  uint8_t* d;
  int64_t pa, pb, pd;
  int32_t n, m;
  int32_t tn, tm;
};

// ---- row routines ----

// Rows go in chunks read into locals before anything is written: the destination may be
// the very bytes of an input, and the chunk loops vectorise without alias checks.
constexpr int32_t kChunk = 32;

void mean_row(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t n) {
  int32_t x = 0;
  for (; x + kChunk <= n; x += kChunk) {
    uint8_t ca[kChunk], cb[kChunk], co[kChunk];
    std::memcpy(ca, a + x, kChunk);
    std::memcpy(cb, b + x, kChunk);
    for (int32_t i = 0; i < kChunk; ++i) co[i] = static_cast<uint8_t>((static_cast<uint32_t>(ca[i]) + cb[i]) >> 1);
    std::memcpy(d + x, co, kChunk);
  }
  for (; x < n; ++x) d[x] = static_cast<uint8_t>((static_cast<uint32_t>(a[x]) + b[x]) >> 1);
}

// wa[x] = T[n - 1 - x], wb[x] = T[x].
void ramp_row_h(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint32_t* wa, const uint32_t* wb, int32_t n) {
  int32_t x = 0;
  for (; x + kChunk <= n; x += kChunk) {
    uint8_t ca[kChunk], cb[kChunk], co[kChunk];
    std::memcpy(ca, a + x, kChunk);
    std::memcpy(cb, b + x, kChunk);
    for (int32_t i = 0; i < kChunk; ++i)
      co[i] = static_cast<uint8_t>((ca[i] * wa[x + i] + cb[i] * wb[x + i] + (kOneQ23 >> 1)) >> 23);
    std::memcpy(d + x, co, kChunk);
  }
  for (; x < n; ++x) d[x] = static_cast<uint8_t>((a[x] * wa[x] + b[x] * wb[x] + (kOneQ23 >> 1)) >> 23);
}

void ramp_row_v(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t wa, uint32_t wb, int32_t n) {
  int32_t x = 0;
  for (; x + kChunk <= n; x += kChunk) {
    uint8_t ca[kChunk], cb[kChunk], co[kChunk];
    std::memcpy(ca, a + x, kChunk);
    std::memcpy(cb, b + x, kChunk);
    for (int32_t i = 0; i < kChunk; ++i)
      co[i] = static_cast<uint8_t>((ca[i] * wa + cb[i] * wb + (kOneQ22 >> 1)) >> 22);
    std::memcpy(d + x, co, kChunk);
  }
  for (; x < n; ++x) d[x] = static_cast<uint8_t>((a[x] * wa + b[x] * wb + (kOneQ22 >> 1)) >> 22);
}

// ---- plane loops ----

void plane_mean(const PlaneJob& j) {
  const uint8_t *a = j.a, *b = j.b;
  uint8_t* d = j.d;
  for (int32_t y = 0; y < j.m; ++y, a += j.pa, b += j.pb, d += j.pd) mean_row(d, a, b, j.n);
}

// Table of 2n entries: T (second image's weights) then T reversed (the first image's).
uint32_t* ramp_table(int32_t n, bool swapPairs, MemHandle mem) {
  const size_t bytes = sizeof(uint32_t) * 2 * static_cast<size_t>(n);
  auto* t = static_cast<uint32_t*>(MMemAlloc(mem, bytes));
  if (!t) return nullptr;
  MMemSet(t, 0, bytes);
  const uint32_t s = kOneQ23 / static_cast<uint32_t>(n - 1);
  for (int32_t i = 0; i < n; ++i) t[i] = s * static_cast<uint32_t>(i);
  if (swapPairs)
    for (int32_t i = 0; i + 1 < n; i += 2) {
      const uint32_t v = t[i];
      t[i] = t[i + 1];
      t[i + 1] = v;
    }
  for (int32_t i = 0; i < n; ++i) t[n + i] = t[n - 1 - i];
  return t;
}

int plane_horz(const PlaneJob& j, MemHandle mem) {
  if (j.n <= 0 || j.m <= 0) return RES_OK;
  if (j.tn == 1) {
    plane_mean(j);
    return RES_OK;
  }
  uint32_t* t = ramp_table(j.tn, false, mem);
  if (!t) return RES_NO_MEMORY;
  const uint8_t *a = j.a, *b = j.b;
  uint8_t* d = j.d;
  for (int32_t y = 0; y < j.m; ++y, a += j.pa, b += j.pb, d += j.pd) ramp_row_h(d, a, b, t + j.tn, t, j.n);
  MMemFree(mem, t);
  return RES_OK;
}

int plane_vert(const PlaneJob& j) {
  if (j.n <= 0 || j.m <= 0) return RES_OK;
  if (j.tm == 1) {
    plane_mean(j);
    return RES_OK;
  }
  const uint32_t s = kOneQ22 / static_cast<uint32_t>(j.tm - 1);
  uint32_t wa = kOneQ22, wb = 0;
  const uint8_t *a = j.a, *b = j.b;
  uint8_t* d = j.d;
  for (int32_t y = 0; y < j.m; ++y, a += j.pa, b += j.pb, d += j.pd, wa -= s, wb += s) ramp_row_v(d, a, b, wa, wb, j.n);
  return RES_OK;
}

// ---- packed 4:2:2 ----

// Byte roles of a four-byte group: luma L0, L1; chroma C0, C1; the second image's chroma
// bytes are exchanged when its groups are offset by one pixel from the first's.
template <int L0, int L1, int C0, int C1, bool Cross>
struct Group {
  static constexpr int kB0 = Cross ? C1 : C0;
  static constexpr int kB1 = Cross ? C0 : C1;

  static void row_h(uint8_t* d, const uint8_t* a, const uint8_t* b, const uint32_t* wa, const uint32_t* wb,
                    int32_t n) {
    for (int32_t x = 0; x < n; x += 2, a += 4, b += 4, d += 4) {
      const uint32_t a0 = a[L0], a1 = a[L1], ac0 = a[C0], ac1 = a[C1];
      const uint32_t b0 = b[L0], b1 = b[L1], bc0 = b[kB0], bc1 = b[kB1];
      d[L0] = static_cast<uint8_t>((a0 * wa[x] + b0 * wb[x] + (kOneQ23 >> 1)) >> 23);
      d[L1] = static_cast<uint8_t>((a1 * wa[x + 1] + b1 * wb[x + 1] + (kOneQ23 >> 1)) >> 23);
      d[C0] = static_cast<uint8_t>((ac0 + bc0) >> 1);
      d[C1] = static_cast<uint8_t>((ac1 + bc1) >> 1);
    }
  }
  static void row_v(uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t wa, uint32_t wb, int32_t n) {
    for (int32_t x = 0; x < n; x += 2, a += 4, b += 4, d += 4) {
      const uint32_t a0 = a[L0], a1 = a[L1], ac0 = a[C0], ac1 = a[C1];
      const uint32_t b0 = b[L0], b1 = b[L1], bc0 = b[kB0], bc1 = b[kB1];
      d[L0] = static_cast<uint8_t>((a0 * wa + b0 * wb + (kOneQ22 >> 1)) >> 22);
      d[L1] = static_cast<uint8_t>((a1 * wa + b1 * wb + (kOneQ22 >> 1)) >> 22);
      d[C0] = static_cast<uint8_t>((ac0 + bc0) >> 1);
      d[C1] = static_cast<uint8_t>((ac1 + bc1) >> 1);
    }
  }
  static void row_mean(uint8_t* d, const uint8_t* a, const uint8_t* b, int32_t n) {
    for (int32_t x = 0; x < n; x += 2, a += 4, b += 4, d += 4) {
      const uint32_t a0 = a[L0], a1 = a[L1], ac0 = a[C0], ac1 = a[C1];
      const uint32_t b0 = b[L0], b1 = b[L1], bc0 = b[kB0], bc1 = b[kB1];
      d[L0] = static_cast<uint8_t>((a0 + b0) >> 1);
      d[L1] = static_cast<uint8_t>((a1 + b1) >> 1);
      d[C0] = static_cast<uint8_t>((ac0 + bc0) >> 1);
      d[C1] = static_cast<uint8_t>((ac1 + bc1) >> 1);
    }
  }

  // n pixels (even, > 0) by m rows (> 0).
  static int horz(const PlaneJob& j, bool swapPairs, MemHandle mem) {
    uint32_t* t = ramp_table(j.n, swapPairs, mem);
    if (!t) return RES_NO_MEMORY;
    const uint8_t *a = j.a, *b = j.b;
    uint8_t* d = j.d;
    for (int32_t y = 0; y < j.m; ++y, a += j.pa, b += j.pb, d += j.pd) row_h(d, a, b, t + j.n, t, j.n);
    MMemFree(mem, t);
    return RES_OK;
  }
  static int vert(const PlaneJob& j) {
    const uint8_t *a = j.a, *b = j.b;
    uint8_t* d = j.d;
    if (j.m == 1) {
      row_mean(d, a, b, j.n);
      return RES_OK;
    }
    const uint32_t s = kOneQ22 / static_cast<uint32_t>(j.m - 1);
    uint32_t wa = kOneQ22, wb = 0;
    for (int32_t y = 0; y < j.m; ++y, a += j.pa, b += j.pb, d += j.pd, wa -= s, wb += s) row_v(d, a, b, wa, wb, j.n);
    return RES_OK;
  }
};

template <class G>
int packed_run(const PlaneJob& j, bool horizontal, bool swapPairs, MemHandle mem) {
  return horizontal ? G::horz(j, swapPairs, mem) : G::vert(j);
}

// ---- geometry ----

struct Overlap {
  int32_t w, h;
};

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

bool rect_inside(const ImageRect* r, const ImageMatrix* m) {
  return r->left >= 0 && r->top >= 0 && r->right <= m->width && r->bottom <= m->height;
}

// Chroma plane of a planar format: columns and rows covered by a rectangle, and its start.
void planar_chroma(uint32_t f, const ImageRect& r, int32_t* w, int32_t* h, int32_t* col, int32_t* row) {
  const bool hw = planar_half_width(f), hh = planar_half_height(f);
  *w = hw ? (r.right - r.left + 1) >> 1 : r.right - r.left;
  *h = hh ? (r.bottom - r.top + 1) >> 1 : r.bottom - r.top;
  *col = hw ? r.left >> 1 : r.left;
  *row = hh ? r.top >> 1 : r.top;
}

struct Ctx {
  const ImageMatrix* a;
  const ImageMatrix* b;
  const ImageRect* ra;
  const ImageRect* rb;
  ImageMatrix* d;
  bool created;
  MemHandle mem;
};

// A chroma overlap may reach past an image of odd width or height (the half sample at its
// right or bottom edge): only bytes inside every image's rows and only its rows are blended,
// whole pairs for interleaved chroma. A destination that is a view of an input's overlap
// has that input's limits; any other destination is bounded by its own layout.
void clip_chroma(const Ctx& c, int plane, int32_t cola, int32_t rowa, int32_t colb, int32_t rowb, bool pairs,
                 PlaneJob* j) {
  const uint32_t f = c.a->format;
  const int32_t mask = pairs ? ~1 : ~0;
  j->n = min32(j->n, min32((c.a->pitch[plane] & mask) - cola, (c.b->pitch[plane] & mask) - colb));
  j->m = min32(j->m, min32(chroma_rows(f, c.a->height) - rowa, chroma_rows(f, c.b->height) - rowb));
  const bool viewA = c.d->plane[plane] == j->a && c.d->pitch[plane] == j->pa;
  const bool viewB = c.d->plane[plane] == j->b && c.d->pitch[plane] == j->pb;
  if (!viewA && !viewB) {
    j->n = min32(j->n, c.d->pitch[plane] & mask);
    j->m = min32(j->m, chroma_rows(f, c.d->height));
  }
}

PlaneJob luma_job(const Ctx& c, Overlap o, int bpp) {
  PlaneJob j;
  j.a = c.a->plane[0] + static_cast<int64_t>(c.ra->top) * c.a->pitch[0] + static_cast<int64_t>(c.ra->left) * bpp;
  j.b = c.b->plane[0] + static_cast<int64_t>(c.rb->top) * c.b->pitch[0] + static_cast<int64_t>(c.rb->left) * bpp;
  j.d = c.d->plane[0];
  j.pa = c.a->pitch[0];
  j.pb = c.b->pitch[0];
  j.pd = c.d->pitch[0];
  j.n = j.tn = o.w;
  j.m = j.tm = o.h;
  return j;
}

PlaneJob planar_chroma_job(const Ctx& c, int plane) {
  const uint32_t f = c.a->format;
  int32_t wa, ha, ca, rowa, wb, hb, cb, rowb;
  planar_chroma(f, *c.ra, &wa, &ha, &ca, &rowa);
  planar_chroma(f, *c.rb, &wb, &hb, &cb, &rowb);
  PlaneJob j;
  j.a = c.a->plane[plane] + static_cast<int64_t>(rowa) * c.a->pitch[plane] + ca;
  j.b = c.b->plane[plane] + static_cast<int64_t>(rowb) * c.b->pitch[plane] + cb;
  j.d = c.d->plane[plane];
  j.pa = c.a->pitch[plane];
  j.pb = c.b->pitch[plane];
  j.pd = c.d->pitch[plane];
  j.n = j.tn = min32(wa, wb);
  j.m = j.tm = min32(ha, hb);
  clip_chroma(c, plane, ca, rowa, cb, rowb, false, &j);
  return j;
}

PlaneJob semi_chroma_job(const Ctx& c) {
  const bool nv = is_nv(c.a->format);
  auto rows_of = [nv](const ImageRect& r) { return nv ? (r.bottom - r.top + 1) >> 1 : r.bottom - r.top; };
  auto row0 = [nv](const ImageRect& r) { return nv ? r.top >> 1 : r.top; };
  PlaneJob j;
  j.a = c.a->plane[1] + static_cast<int64_t>(row0(*c.ra)) * c.a->pitch[1] + (c.ra->left & ~1);
  j.b = c.b->plane[1] + static_cast<int64_t>(row0(*c.rb)) * c.b->pitch[1] + (c.rb->left & ~1);
  j.d = c.d->plane[1];
  j.pa = c.a->pitch[1];
  j.pb = c.b->pitch[1];
  j.pd = c.d->pitch[1];
  j.n = j.tn = 2 * min32((c.ra->right - c.ra->left + 1) >> 1, (c.rb->right - c.rb->left + 1) >> 1);
  j.m = j.tm = min32(rows_of(*c.ra), rows_of(*c.rb));
  clip_chroma(c, 1, c.ra->left & ~1, row0(*c.ra), c.rb->left & ~1, row0(*c.rb), true, &j);
  return j;
}

// Shapes a created destination: pitch of the overlap width, twice that for the vertical
// planar blends and for both packed blends.
int shape(const Ctx& c, Overlap o, bool wide) {
  const int32_t pitch = wide ? 2 * o.w : o.w;
  const uint32_t alloc = c.d->plane[0] ? 0u : 1u;
  return NLS_MPL_InitializeMatrix(c.d, c.d->format, o.w, o.h, pitch, nullptr, alloc, 1, c.mem);
}

int blend_planes(const Ctx& c0, Overlap o, bool horizontal) {
  Ctx c = c0;
  const uint32_t f = c.a->format;
  if (c.created) {
    int r = shape(c, o, !horizontal);
    if (r != RES_OK) return r;
  }
  if (o.w <= 0 || o.h <= 0) return RES_OK;
  if (!c.d->plane[0]) return RES_INVALID_ARG;
  int r = horizontal ? plane_horz(luma_job(c, o, 1), c.mem) : plane_vert(luma_job(c, o, 1));
  if (r != RES_OK || f == PIXFMT_GRAY) return r;
  if (is_planar(f)) {
    for (int p = 1; p <= 2; ++p) {
      if (!c.a->plane[p] || !c.b->plane[p] || !c.d->plane[p]) return RES_INVALID_ARG;
      PlaneJob j = planar_chroma_job(c, p);
      r = horizontal ? plane_horz(j, c.mem) : plane_vert(j);
      if (r != RES_OK) return r;
    }
    return RES_OK;
  }
  if (!c.a->plane[1] || !c.b->plane[1] || !c.d->plane[1]) return RES_INVALID_ARG;
  PlaneJob j = semi_chroma_job(c);
  if (j.n > 0 && j.m > 0) plane_mean(j);
  return RES_OK;
}

int blend_packed(const Ctx& c, Overlap o, bool horizontal) {
  const uint32_t f = c.a->format;
  const bool cross = ((c.ra->left ^ c.rb->left) & 1) != 0;
  if (cross && f >= PIXFMT_YUYV_B) return RES_UNSUPPORTED;
  if (c.created) {
    int r = shape(c, o, true);
    if (r != RES_OK) return r;
  }
  if (o.w <= 0 || (o.w & 1) || o.h <= 0) return RES_OK;
  if (!c.d->plane[0]) return RES_INVALID_ARG;
  const PlaneJob j = luma_job(c, o, 2);
  const bool swap = f >= PIXFMT_YUYV_B && f <= PIXFMT_VYUY_B;
  switch (f) {
    case PIXFMT_YUYV:
    case PIXFMT_YVYU:
      return cross ? packed_run<Group<0, 2, 1, 3, true>>(j, horizontal, swap, c.mem)
                   : packed_run<Group<0, 2, 1, 3, false>>(j, horizontal, swap, c.mem);
    case PIXFMT_UYVY:
    case PIXFMT_VYUY:
      return cross ? packed_run<Group<1, 3, 0, 2, true>>(j, horizontal, swap, c.mem)
                   : packed_run<Group<1, 3, 0, 2, false>>(j, horizontal, swap, c.mem);
    case PIXFMT_YUYV_B:
    case PIXFMT_YVYU_B: return packed_run<Group<0, 2, 1, 3, false>>(j, horizontal, swap, c.mem);
    case PIXFMT_UYVY_B:
    case PIXFMT_VYUY_B: return packed_run<Group<1, 3, 0, 2, false>>(j, horizontal, swap, c.mem);
    default: return packed_run<Group<0, 1, 2, 3, false>>(j, horizontal, swap, c.mem);
  }
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LinearBlend(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                 const ImageRect* rectB, ImageMatrix* dst, uint32_t direction, uint32_t create,
                                 MemHandle mem) {
  if (!a || !b || !rectA || !rectB || !dst) return RES_INVALID_ARG;
  if (a->format != b->format || dst->format != a->format) return RES_INVALID_ARG;
  if (rectA->right < rectA->left || rectA->bottom < rectA->top || rectB->right < rectB->left ||
      rectB->bottom < rectB->top)
    return RES_INVALID_ARG;
  if (direction > 5) return RES_OK;
  const uint32_t f = a->format;
  const bool planes = f == PIXFMT_GRAY || is_planar(f) || is_semiplanar(f);
  if (f == PIXFMT_TILED) return RES_OK;
  if (!planes && !is_packed422(f)) return RES_UNSUPPORTED;
  // The blend writes in place, so both areas must lie inside their images.
  if (!rect_inside(rectA, a) || !rect_inside(rectB, b) || !planes_hold(a) || !planes_hold(b)) return RES_INVALID_ARG;
  // A destination written as it is needs its planes too (a created one is laid out here).
  if (!create && !planes_hold(dst)) return RES_INVALID_ARG;

  const Overlap o{min32(rectA->right - rectA->left, rectB->right - rectB->left),
                  min32(rectA->bottom - rectA->top, rectB->bottom - rectB->top)};
  // A destination given as it is must hold the overlap.
  if (!create && (dst->width < o.w || dst->height < o.h)) return RES_INVALID_ARG;
  const bool horizontal = direction == 0 || direction == 1 || direction == 4;
  const Ctx c{a, b, rectA, rectB, dst, create != 0, mem};
  return planes ? blend_planes(c, o, horizontal) : blend_packed(c, o, horizontal);
}

LUMI_API int MPL_GetCommonAlignment(const uint8_t* a, const uint8_t* b, const uint8_t* dst, int32_t* offset,
                                    int32_t width, int32_t pitchA, int32_t pitchB) {
  (void)width;
  if (!offset) return 0;
  *offset = 0;
  if ((pitchA & 3) || (pitchB & 3)) return 0;
  const uintptr_t ua = reinterpret_cast<uintptr_t>(a), ub = reinterpret_cast<uintptr_t>(b),
                  ud = reinterpret_cast<uintptr_t>(dst);
  if (((ua | ub | ud) & 3) == 0) return 1;
  const uintptr_t off = (4 - (ua & 3)) & 3;
  if (((ub + off) & 3) || ((ud + off) & 3)) return 0;
  *offset = static_cast<int32_t>(off);
  return 1;
}

}  // extern "C"
