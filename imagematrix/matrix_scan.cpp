// Scan copies between two existing records, and a record built from separate plane buffers.
#include "lumi_imagematrix.h"
#include "packed_groups.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

struct Area {
  int32_t l, t, w, h;
};

Area area_of(const ImageMatrix* m, const ImageRect* r) {
  if (!r) return {0, 0, m->width, m->height};
  return {r->left, r->top, r->right - r->left, r->bottom - r->top};
}

bool scannable(uint32_t f) {
  return is_packed422(f) || is_planar(f) || f == PIXFMT_GRAY || is_semiplanar(f) || f == PIXFMT_TILED;
}

inline int32_t clamp_count(int32_t want, int64_t room) {
  if (room <= 0) return 0;
  return want < room ? want : static_cast<int32_t>(room);
}

// One chroma plane of each side: start, step, and how many rows and bytes its plane holds
// from that start, so an odd-sized image is never written (or read) past its planes.
struct ChromaSide {
  uint8_t* p;
  int32_t step;
  int64_t room_rows;
  int64_t room_bytes;
};

ChromaSide chroma_side(const ImageMatrix* m, int k, int32_t row0, int32_t col0, int32_t step) {
  ChromaSide c;
  c.p = m->plane[k] + static_cast<int64_t>(row0) * step + col0;
  c.step = step;
  c.room_rows = static_cast<int64_t>(chroma_rows(m->format, m->height)) - row0;
  c.room_bytes = static_cast<int64_t>(step) - col0;
  return c;
}

void copy_chroma(const ChromaSide& s, const ChromaSide& d, int32_t bytes, int32_t rows) {
  int32_t b = clamp_count(clamp_count(bytes, s.room_bytes), d.room_bytes);
  int32_t r = clamp_count(clamp_count(rows, s.room_rows), d.room_rows);
  copy_plane(d.p, d.step, s.p, s.step, b, r);
}

// Plane 0's rows hold the bytes a copy puts there from column l on (any destination format
// takes a luma copy, also one whose own pitch check does not apply).
inline bool row_fits(const ImageMatrix* m, int64_t start, int64_t bytes) { return m->pitch[0] >= start + bytes; }

void copy_luma(const ImageMatrix* src, const Area& sa, ImageMatrix* dst, const Area& da, int32_t w, int32_t h) {
  const uint8_t* s = src->plane[0] + static_cast<int64_t>(sa.t) * src->pitch[0] + sa.l;
  uint8_t* d = dst->plane[0] + static_cast<int64_t>(da.t) * dst->pitch[0] + da.l;
  copy_plane(d, dst->pitch[0], s, src->pitch[0], w, h);
}

// Plane index of U (0) or V (1) in a three-plane record.
inline int planar_plane(uint32_t f, int uv) { return planar_v_first(f) ? 2 - uv : 1 + uv; }

bool is_family(uint32_t f, uint32_t a, uint32_t b) { return f == a || f == b; }

inline int64_t tile_addr(int32_t tiles, int32_t x, int32_t y) {
  return ((static_cast<int64_t>(y >> 4) * tiles + (x >> 4)) << 9) + ((y & 15) << 4) + (x & 15);
}

int scan_tiled(const ImageMatrix* src, const ImageRect* srect, ImageMatrix* dst, const ImageRect* drect) {
  const Area sa = area_of(src, srect), da = area_of(dst, drect);
  if (sa.w != da.w || sa.h != da.h) return RES_INVALID_ARG;
  if (!src->plane[0] || !dst->plane[0]) return RES_INVALID_ARG;
  const int32_t st = src->width / 16, dt = dst->width / 16;
  const int32_t w = sa.w & ~1;
  const uint8_t* s = src->plane[0];
  uint8_t* d = dst->plane[0];
  for (int32_t y = 0; y < sa.h; ++y) {
    for (int32_t x = 0; x < w; x += 2) {
      // The second byte is the next pixel's, which may sit in the next tile.
      int64_t a0 = tile_addr(st, sa.l + x, sa.t + y);
      int64_t a1 = tile_addr(st, sa.l + x + 1, sa.t + y);
      int64_t b = tile_addr(dt, da.l + x, da.t + y) & ~int64_t{1};
      d[b] = s[a0];
      d[b + 1] = s[a1];
      d[b + 256] = s[a0 + 256];
      d[b + 257] = s[a1 + 256];
    }
  }
  return RES_OK;
}

// A side of a copy: its rectangle on the image, and each plane it has with a pitch that holds
// the plane's row and the chroma step the copy derives from pitch 0.
bool side_ok(const ImageMatrix* m, const ImageRect* r) {
  if (r && !rect_on_image(*r, *m)) return false;
  const uint32_t f = m->format;
  const int n = plane_count(f);
  for (int k = 0; k < n; ++k) {
    if (!m->plane[k]) continue;
    if (m->pitch[k] < plane_row_bytes(f, k, m->width)) return false;
    if (k > 0 && m->pitch[k] < (is_planar(f) && planar_half_width(f) ? m->pitch[0] / 2 : m->pitch[0])) return false;
  }
  return true;
}

int scan(const ImageMatrix* src, const ImageRect* srect, ImageMatrix* dst, const ImageRect* drect) {
  if (!src || !dst) return RES_INVALID_ARG;
  const uint32_t f = src->format, g = dst->format;
  if (!scannable(f)) return RES_UNSUPPORTED;
  if (f == PIXFMT_TILED) return scan_tiled(src, srect, dst, drect);
  if (!side_ok(src, srect) || !side_ok(dst, drect)) return RES_INVALID_ARG;

  const Area sa = area_of(src, srect), da = area_of(dst, drect);
  const int32_t w = sa.w < da.w ? sa.w : da.w;
  const int32_t h = sa.h < da.h ? sa.h : da.h;
  if (w <= 0 || h <= 0) return RES_OK;
  const int32_t ps = src->pitch[0], pd = dst->pitch[0];
  // Rounded up in 64 bits (a side of INT32_MAX would wrap); the copies clamp to their planes.
  const int32_t half_rows = static_cast<int32_t>((int64_t{h} + 1) / 2);
  const int64_t even = (int64_t{w} + 1) & ~int64_t{1};
  const int32_t even_bytes = static_cast<int32_t>(even > INT32_MAX ? INT32_MAX : even);
  const int32_t half_bytes = static_cast<int32_t>((int64_t{w} + 1) >> 1);

  if (is_packed422(f)) {
    if (w & 1) return RES_INVALID_ARG;
    if (!is_packed422(g)) return RES_UNSUPPORTED;
    if (!src->plane[0] || !dst->plane[0]) return RES_INVALID_ARG;
    auto start = [](const ImageMatrix* m, const Area& a) {
      int64_t x = (m->format == PIXFMT_YYUV) ? static_cast<int64_t>(a.l / 2) * 4 : 2 * static_cast<int64_t>(a.l);
      return m->plane[0] + static_cast<int64_t>(a.t) * m->pitch[0] + x;
    };
    const uint8_t* s = start(src, sa);
    uint8_t* d = start(dst, da);
    if (srect && ((sa.l ^ da.l) & 1))
      regroup_packed_rows(g, d, pd, s, ps, w, h, packed_row_bytes_left(src, sa.l));
    else
      copy_plane(d, pd, s, ps, 2 * w, h);
    return RES_OK;
  }

  if (!row_fits(src, sa.l, w) || !row_fits(dst, da.l, w)) return RES_INVALID_ARG;
  if (f == PIXFMT_GRAY) {
    if (!src->plane[0] || !dst->plane[0]) return RES_INVALID_ARG;
    copy_luma(src, sa, dst, da, w, h);
    return RES_OK;
  }

  if (is_semiplanar(f)) {
    // Chroma goes only into a record that has a chroma plane of pairs.
    if (g != PIXFMT_GRAY && !is_semiplanar(g)) return RES_UNSUPPORTED;
    const bool chroma = is_semiplanar(g);
    if (!src->plane[0] || !dst->plane[0] || (chroma && (!src->plane[1] || !dst->plane[1])))
      return RES_INVALID_ARG;
    copy_luma(src, sa, dst, da, w, h);
    if (chroma) {
      const bool every_row = f == PIXFMT_LPI422H;
      auto side = [every_row](const ImageMatrix* m, const Area& a) {
        return chroma_side(m, 1, every_row ? a.t : a.t / 2, (a.l / 2) * 2, m->pitch[0]);
      };
      copy_chroma(side(src, sa), side(dst, da), even_bytes, every_row ? h : half_rows);
    }
    return RES_OK;
  }

  // Planar: each family copies only into its own kind of record.
  bool ok;
  if (f == PIXFMT_I420 || f == PIXFMT_YV12)
    ok = is_family(g, PIXFMT_I420, PIXFMT_YV12);
  else if (f == PIXFMT_I422H || f == PIXFMT_I422H_VU)
    ok = is_family(g, PIXFMT_I422H, PIXFMT_I422H_VU);
  else if (f == PIXFMT_I422V || f == PIXFMT_I422V_VU)
    ok = is_family(g, PIXFMT_I422V, PIXFMT_I422V_VU);
  else
    ok = is_family(g, PIXFMT_I444, PIXFMT_YV24);
  if (!ok) return RES_OK;
  for (int k = 0; k < 3; ++k)
    if (!src->plane[k] || !dst->plane[k]) return RES_INVALID_ARG;
  copy_luma(src, sa, dst, da, w, h);

  for (int uv = 0; uv < 2; ++uv) {
    const int ks = planar_plane(f, uv), kd = planar_plane(g, uv);
    if (f == PIXFMT_I420 || f == PIXFMT_YV12) {
      copy_chroma(chroma_side(src, ks, sa.t / 2, sa.l / 2, ps / 2), chroma_side(dst, kd, da.t / 2, da.l / 2, pd / 2),
                  half_bytes, half_rows);
    } else if (f == PIXFMT_I422H || f == PIXFMT_I422H_VU) {
      copy_chroma(chroma_side(src, ks, sa.t, sa.l / 2, ps / 2), chroma_side(dst, kd, da.t, da.l / 2, pd / 2),
                  half_bytes, h);
    } else if (f == PIXFMT_I422V || f == PIXFMT_I422V_VU) {
      copy_chroma(chroma_side(src, ks, sa.t / 2, sa.l, ps), chroma_side(dst, kd, da.t / 2, da.l, pd), even_bytes,
                  half_rows);
    } else {
      copy_chroma(chroma_side(src, ks, sa.t, sa.l, ps), chroma_side(dst, kd, da.t, da.l, pd), w, h);
    }
  }
  return RES_OK;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_ScanMatrixToMatrix(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                                        const ImageRect* dstRect, void* /*unused*/) {
  return scan(src, srcRect, dst, dstRect);
}

LUMI_API int MPL_ScanMatrixToMatrix_Optimize(const ImageMatrix* src, const ImageRect* srcRect, void* /*unused1*/,
                                             ImageMatrix* dst, const ImageRect* dstRect, void* /*unused2*/) {
  return scan(src, srcRect, dst, dstRect);
}

LUMI_API int NLS_MPL_MergeRawdata(ImageMatrix* m, const uint8_t* buf0, const uint8_t* buf1, const uint8_t* buf2,
                                  int32_t width, int32_t height, int32_t pitch0, int32_t pitch1, int32_t pitch2,
                                  uint32_t keepPitch, MemHandle mem) {
  if (!m || !buf0) return RES_INVALID_ARG;
  if ((width & 1) || (height & 1)) return RES_INVALID_ARG;
  // Buffer rows shorter than the image rows would be read past their buffers.
  const bool planar_fmt = m->format == PIXFMT_I420 || m->format == PIXFMT_YV12;
  if (pitch0 < width || (is_nv(m->format) && pitch1 < width) ||
      (planar_fmt && (pitch1 < (width >> 1) || pitch2 < (width >> 1))))
    return RES_INVALID_ARG;
  int res = NLS_MPL_InitializeMatrix(m, m->format, width, height, keepPitch == 1 ? pitch0 : width, nullptr,
                                     m->plane[0] ? 0 : 1, 1, mem);
  if (res != RES_OK) return res;
  const uint32_t f = m->format;
  const bool planar = f == PIXFMT_I420 || f == PIXFMT_YV12;
  if (!planar && !is_nv(f)) return RES_UNSUPPORTED;
  if (!m->plane[0] || !m->plane[1] || !buf1 || (planar && (!m->plane[2] || !buf2))) return RES_INVALID_ARG;

  const int32_t crows = height >> 1;
  const int32_t cbytes = planar ? (width >> 1) : width;
  const bool runs = pitch0 == m->pitch[0] && pitch1 == m->pitch[1] && (!planar || pitch2 == m->pitch[2]);
  if (runs) {
    copy_plane(m->plane[0], m->pitch[0], buf0, pitch0, m->pitch[0], height);
    copy_plane(m->plane[1], m->pitch[1], buf1, pitch1, m->pitch[1], crows);
    if (planar) copy_plane(m->plane[2], m->pitch[2], buf2, pitch2, m->pitch[2], crows);
  } else {
    copy_plane(m->plane[0], m->pitch[0], buf0, pitch0, width, height);
    copy_plane(m->plane[1], m->pitch[1], buf1, pitch1, cbytes, crows);
    if (planar) copy_plane(m->plane[2], m->pitch[2], buf2, pitch2, cbytes, crows);
  }
  return RES_OK;
}

}  // extern "C"
