// Debug drawing into image matrices: points, crosses, paths and rectangle outlines, written
// straight into the planes in the image's own format.
#include <stdint.h>

#include "lumi_imagematrix_draw.h"
#include "mmem.h"
#include "pixel_formats.h"

namespace {

// Largest point list the path and rectangle calls build.
constexpr int64_t kMaxListPoints = 1 << 26;

// Shared drawing frame. Clipping uses w and h, the size of the whole image, so a rectangle moves
// the origin but does not bound what is drawn.
struct Canvas {
  int32_t w, h;
  int64_t ox, oy;  // origin: the rectangle's corner or the image's
  float scale;
};

// Absolute position of a point; false when the scaled value does not fit an integer.
inline bool Place(const Canvas& c, float px, float py, int64_t* x, int64_t* y) {
  // Only the point is scaled, not the origin: with ox 10 and scale 2, px 3 lands on column 16. The
  // cast truncates towards zero, so -0.5 lands on the origin itself.
  const float fx = px * c.scale, fy = py * c.scale;
  // The range test must come before the casts, because converting an out-of-range float to int32_t
  // is undefined. It is written as a negated conjunction so that a NaN, which fails every
  // comparison, is rejected too.
  if (!(fx > -2147483648.0f && fx < 2147483648.0f && fy > -2147483648.0f && fy < 2147483648.0f)) return false;
  *x = c.ox + static_cast<int32_t>(fx);
  *y = c.oy + static_cast<int32_t>(fy);
  return true;
}

template <class Put>
void Points(const Canvas& c, const float* pts, int32_t n, Put put) {
  for (int32_t i = 0; i < n; ++i) {
    int64_t x, y;
    if (!Place(c, pts[2 * i], pts[2 * i + 1], &x, &y)) continue;
    // The bounds are tested on 64-bit values, before narrowing; the writers do no luma bounds
    // check of their own and rely on this one.
    if (x >= 0 && x < c.w && y >= 0 && y < c.h) put(static_cast<int32_t>(x), static_cast<int32_t>(y));
  }
}

template <class Put>
void Crosses(const Canvas& c, const float* pts, int32_t n, int32_t size, Put put) {
  // The arms cover offsets lo up to but excluding hi. Size 6 gives -3 to 2, size 5 gives -2 to 1,
  // and size 1 or less draws nothing.
  const int64_t lo = -static_cast<int64_t>(size) / 2, hi = static_cast<int64_t>(size) / 2;
  for (int32_t k = 0; k < n; ++k) {
    int64_t x, y;
    if (!Place(c, pts[2 * k], pts[2 * k + 1], &x, &y)) continue;
    if (y >= 0 && y < c.h) {
      // Each arm is clipped before its loop, so a huge size costs no more than one row or column.
      // With x = 1 and size 6 the start rises from -3 to -1, which is column 0. The centre column
      // may lie outside the image while the arm still reaches in.
      const int64_t a = lo > -x ? lo : -x, b = hi < c.w - x ? hi : c.w - x;
      for (int64_t i = a; i < b; ++i) put(static_cast<int32_t>(x + i), static_cast<int32_t>(y));
    }
    if (x >= 0 && x < c.w) {
      const int64_t a = lo > -y ? lo : -y, b = hi < c.h - y ? hi : c.h - y;
      for (int64_t i = a; i < b; ++i) put(static_cast<int32_t>(x), static_cast<int32_t>(y + i));
    }
  }
}

struct Planes {
  uint8_t* p0;
  uint8_t* p1;
  uint8_t* p2;
  ptrdiff_t s0, s1, s2;
  int32_t cw, ch;  // chroma samples across and rows of 4:2:0 layouts (odd sizes drop the last)
  uint8_t c0, c1, c2;
};

enum Kind { kGray, kPlanar420, kSemi420, kSemi422, kPlanar444, kPackedLuma, kPackedChroma, kNone };

// The last two groups are accepted for crosses only. Paths and rectangle outlines are drawn as
// points, so they get RES_UNSUPPORTED for those formats as well.
Kind KindOf(uint32_t f, bool cross) {
  switch (f) {
    case 0x701: return kGray;
    case 0x601: case 0x605: return kPlanar420;
    case 0x801: case 0x802: return kSemi420;
    case 0x501: case 0x502: case 0x505: case 0x506: return kPackedLuma;
    case 0x503: case 0x504: case 0x507: case 0x508: return kPackedChroma;
    case 0x803: case 0x804: return cross ? kSemi422 : kNone;
    case 0x604: case 0x608: return cross ? kPlanar444 : kNone;
    default: return kNone;
  }
}

// Reads m and color without a null check, so the entry points test both first. The plane pointers
// are merely copied here; nothing may be written through them unless this returns true.
bool PlanesOf(const ImageMatrix* m, Kind k, const uint8_t* color, Planes* p) {
  *p = Planes{m->plane[0], m->plane[1], m->plane[2], m->pitch[0], m->pitch[1], m->pitch[2],
              m->width >> 1, m->height >> 1, color[0], color[1], color[2]};
  (void)k;
  // Every plane of the format, each pitch holding its row: the writers address rows by pitch.
  return lumi::planes_hold(m);
}

// Draws with the writer of the format; point (false) or cross (true) flavour.
template <class Draw>
int Dispatch(const ImageMatrix* m, const uint8_t* color, bool cross, Draw draw) {
  // Format and planes are checked before draw runs, so a failed call leaves the image untouched.
  // Each case passes its own lambda type, which gives every format its own instantiated loop with
  // no switch per pixel.
  const Kind k = KindOf(m->format, cross);
  if (k == kNone) return RES_UNSUPPORTED;
  Planes p;
  if (!PlanesOf(m, k, color, &p)) return RES_INVALID_ARG;
  const int32_t w = m->width;
  switch (k) {
    case kGray:
      draw([&p](int32_t x, int32_t y) { p.p0[y * p.s0 + x] = p.c0; });
      break;
    case kPlanar420:
      draw([&p](int32_t x, int32_t y) {
        p.p0[y * p.s0 + x] = p.c0;
        const int32_t cx = x >> 1, cy = y >> 1;
        // With an odd width of 5, cw is 2; a point at x = 4 gives cx = 2, so its luma is written
        // and its chroma skipped.
        if (cx < p.cw && cy < p.ch) {
          p.p1[cy * p.s1 + cx] = p.c1;
          p.p2[cy * p.s2 + cx] = p.c2;
        }
      });
      break;
    case kSemi420:
      draw([&p](int32_t x, int32_t y) {
        p.p0[y * p.s0 + x] = p.c0;
        const int32_t cx = x >> 1, cy = y >> 1;
        if (cx < p.cw && cy < p.ch) {
          uint8_t* q = p.p1 + cy * p.s1 + 2 * cx;
          q[0] = p.c1;
          q[1] = p.c2;
        }
      });
      break;
    case kSemi422:
      draw([&p](int32_t x, int32_t y) {
        p.p0[y * p.s0 + x] = p.c0;
        const int32_t cx = x >> 1;
        if (cx < p.cw) {
          // Chroma is halved across only, so the row is y itself and needs no check beyond the
          // caller's clipping.
          uint8_t* q = p.p1 + y * p.s1 + 2 * cx;
          q[0] = p.c1;
          q[1] = p.c2;
        }
      });
      break;
    case kPlanar444:
      draw([&p](int32_t x, int32_t y) {
        p.p0[y * p.s0 + x] = p.c0;
        p.p1[y * p.s1 + x] = p.c1;
        p.p2[y * p.s2 + x] = p.c2;
      });
      break;
    case kPackedLuma:
    case kPackedChroma: {
      const bool lumaFirst = k == kPackedLuma;
      if (cross) {
        draw([&p, lumaFirst](int32_t x, int32_t y) {
          uint8_t* q = p.p0 + y * p.s0 + 2 * x;
          // A cross writes just its own pixel's two bytes: even columns carry c1, odd ones c2. A
          // single pixel therefore changes only one of its pair's chroma samples.
          const uint8_t chroma = (x & 1) ? p.c2 : p.c1;
          q[0] = lumaFirst ? p.c0 : chroma;
          q[1] = lumaFirst ? chroma : p.c0;
        });
      } else {
        // A point colours its whole pixel pair; the half pair at an odd width's end stays inside the row.
        const uint8_t g[4] = {lumaFirst ? p.c0 : p.c1, lumaFirst ? p.c1 : p.c0, lumaFirst ? p.c0 : p.c2,
                              lumaFirst ? p.c2 : p.c0};
        draw([&p, &g, w](int32_t x, int32_t y) {
          // Rounds down to the pair's first pixel: x = 5 gives xs = 4 and bytes 8 to 11. At width
          // 5, x = 4 writes bytes 8 and 9 only.
          const int32_t xs = x & ~1;
          uint8_t* q = p.p0 + y * p.s0 + 2 * xs;
          q[0] = g[0];
          q[1] = g[1];
          if (xs + 1 < w) {
            q[2] = g[2];
            q[3] = g[3];
          }
        });
      }
      break;
    }
    case kNone:
      break;
  }
  return RES_OK;
}

Canvas CanvasOf(const ImageMatrix* m, const ImageRect* rect, int32_t scale) {
  return Canvas{m->width, m->height, rect ? rect->left : 0, rect ? rect->top : 0, static_cast<float>(scale)};
}

}  // namespace

extern "C" {

// A count of zero or less draws nothing, yet format and planes are still checked and reported.
LUMI_API int NLS_MPL_AddPointArray(ImageMatrix* m, const ImageRect* rect, const float* points, int32_t count,
                                   int32_t scale, const uint8_t* color) {
  if (!m || !points || !color) return RES_INVALID_ARG;
  const Canvas c = CanvasOf(m, rect, scale);
  return Dispatch(m, color, false, [&](auto put) { Points(c, points, count, put); });
}

LUMI_API int NLS_MPL_AddCrossArray(ImageMatrix* m, const ImageRect* rect, const float* points, int32_t count,
                                   int32_t scale, int32_t size, const uint8_t* color) {
  if (!m || !points || !color) return RES_INVALID_ARG;
  const Canvas c = CanvasOf(m, rect, scale);
  return Dispatch(m, color, true, [&](auto put) { Crosses(c, points, count, size, put); });
}

LUMI_API int NLS_MPL_DrawPath(ImageMatrix* m, const ImageRect* rect, const int32_t* path, int32_t scale,
                              int32_t mode, const uint8_t* color, MemHandle mem) {
  if (!m || !path || mode < 0 || mode > 5 || !color) return RES_INVALID_ARG;
  // In modes 0, 1 and 4 path holds one x per row; in the others, one y per column. It must have as
  // many entries as the area has rows or columns.
  const bool rows = mode == 0 || mode == 1 || mode == 4;
  const int64_t w = rect ? static_cast<int64_t>(rect->right) - rect->left : m->width;
  const int64_t h = rect ? static_cast<int64_t>(rect->bottom) - rect->top : m->height;
  const int64_t n = rows ? h : w;
  if (n <= 0) {
    const float none[2] = {0, 0};
    // An empty area still goes through the point call, so an unsupported format or bad planes give
    // the same error as a real path.
    return NLS_MPL_AddPointArray(m, rect, none, 0, scale, color);
  }
  // The cap also keeps n within int32_t for the count passed below.
  if (n > kMaxListPoints) return RES_NO_MEMORY;
  float* list = static_cast<float*>(MMemAlloc(mem, static_cast<size_t>(n) * 2 * sizeof(float)));
  if (!list) return RES_NO_MEMORY;
  for (int64_t i = 0; i < n; ++i) {
    list[2 * i] = rows ? static_cast<float>(path[i]) : static_cast<float>(i);
    list[2 * i + 1] = rows ? static_cast<float>(i) : static_cast<float>(path[i]);
  }
  // The index is scaled along with the path value, so at scale 2 neighbouring entries land two
  // pixels apart.
  const int res = NLS_MPL_AddPointArray(m, rect, list, static_cast<int32_t>(n), scale, color);
  MMemFree(mem, list);
  return res;
}

LUMI_API int NLS_MPL_DrawRect(ImageMatrix* m, const ImageRect* rect, int32_t scale, const uint8_t* color,
                              MemHandle mem) {
  if (!rect || !m || !color) return RES_INVALID_ARG;
  const int64_t w = static_cast<int64_t>(rect->right) - rect->left, h = static_cast<int64_t>(rect->bottom) - rect->top;
  if (w <= 0 || h <= 0) return RES_INVALID_ARG;
  // Corners are listed twice, which is harmless as the same colour is rewritten. A 4 by 3
  // rectangle gives 14 points, its right side at x = 3.
  const int64_t n = 2 * w + 2 * h;
  if (n > kMaxListPoints) return RES_NO_MEMORY;
  float* list = static_cast<float*>(MMemAlloc(mem, static_cast<size_t>(n) * 2 * sizeof(float)));
  if (!list) return RES_NO_MEMORY;
  float* q = list;
  for (int64_t i = 0; i < w; ++i, q += 2) q[0] = static_cast<float>(i), q[1] = 0;
  for (int64_t i = 0; i < w; ++i, q += 2) q[0] = static_cast<float>(i), q[1] = static_cast<float>(h - 1);
  for (int64_t j = 0; j < h; ++j, q += 2) q[0] = 0, q[1] = static_cast<float>(j);
  for (int64_t j = 0; j < h; ++j, q += 2) q[0] = static_cast<float>(w - 1), q[1] = static_cast<float>(j);
  const int res = NLS_MPL_AddPointArray(m, rect, list, static_cast<int32_t>(n), scale, color);
  // The point call has finished with the list on return, so it is freed whether drawing succeeded
  // or not.
  MMemFree(mem, list);
  return res;
}

}  // extern "C"
