// Views: narrowing a record to a rectangle and moving its plane starts.
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {

bool plane_offsets(const ImageMatrix* m, int32_t left, int32_t top, int64_t off[3]) {
  // Every product and sum in 64 bits: 2 x left or top x pitch can leave 32 bits.
  const int64_t l = left, t = top;
  const uint32_t f = m->format;
  const int64_t p0 = m->pitch[0], p1 = m->pitch[1], p2 = m->pitch[2];
  off[0] = off[1] = off[2] = 0;
  switch (f) {
    case PIXFMT_GRAY:
      off[0] = t * p0 + l;
      return true;
    case PIXFMT_I420:
    case PIXFMT_YV12:
      off[0] = t * p0 + l;
      off[1] = (t / 2) * p1 + l / 2;
      off[2] = (t / 2) * p2 + l / 2;
      return true;
    case PIXFMT_I422V:
    case PIXFMT_I422V_VU:
      off[0] = t * p0 + l;
      off[1] = (t / 2) * p1 + l;
      off[2] = (t / 2) * p2 + l;
      return true;
    case PIXFMT_I422H:
    case PIXFMT_I422H_VU:
      off[0] = t * p0 + l;
      off[1] = t * p1 + l / 2;
      off[2] = t * p2 + l / 2;
      return true;
    case PIXFMT_NV12:
    case PIXFMT_NV21:
      off[0] = t * p0 + l;
      off[1] = (t / 2) * p1 + (l / 2) * 2;
      return true;
    case PIXFMT_LPI422H:
      off[0] = t * p0 + l;
      off[1] = t * p1 + (l / 2) * 2;
      return true;
    case PIXFMT_YYUV:
      // An odd column lands on the second luma byte of its group.
      off[0] = (l % 2 == 0) ? t * p0 + 2 * l : t * p0 + 2 * (l - 1) + 1;
      return true;
    case PIXFMT_BGR565:
    case PIXFMT_RGB565:
      off[0] = t * p0 + 2 * l;
      return true;
    case PIXFMT_BGR888:
    case PIXFMT_RGB888:
      off[0] = t * p0 + 3 * l;
      return true;
    default:
      if (f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B) {
        off[0] = t * p0 + 2 * l;
        return true;
      }
      return false;
  }
}

namespace {

// A corner the planes can be moved to: within the record's own extent either way (views
// worked on from their far edge start at -width or -height). Farther moves, and their
// offsets, would leave any block the record can describe.
bool corner_ok(const ImageMatrix* m, int64_t x, int64_t y) {
  const int64_t w = m->width < 0 ? 0 : m->width, h = m->height < 0 ? 0 : m->height;
  return x >= -w && x <= w && y >= -h && y <= h;
}

void move_planes(ImageMatrix* m, const int64_t off[3]) {
  for (int k = 0; k < 3; ++k)
    if (off[k] && m->plane[k]) m->plane[k] += off[k];
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_ResetMatrixByRect(ImageMatrix* m, const ImageRect* rect) {
  if (!m) return RES_INVALID_ARG;
  if (!rect) return RES_OK;
  // The rectangle must lie on the image, sides in order: anything else would move the planes
  // outside it (or wrap them).
  if (!rect_on_image(*rect, *m)) return RES_INVALID_ARG;
  // A view keeps the parent's pitches: each must hold the parent's rows, or the view's rows
  // would run into the next ones or past the plane.
  for (int k = 0; k < plane_count(m->format); ++k)
    if (m->plane[k] && m->pitch[k] < plane_row_bytes(m->format, k, m->width)) return RES_INVALID_ARG;
  // Callers rely on the size being set even when the format then turns out to be refused.
  m->width = rect->right - rect->left;
  m->height = rect->bottom - rect->top;
  int64_t off[3];
  if (!plane_offsets(m, rect->left, rect->top, off)) return RES_UNSUPPORTED;
  move_planes(m, off);
  return RES_OK;
}

LUMI_API int NLS_MPL_ResetPixelStartPointer(ImageMatrix* m, int32_t x, int32_t y) {
  if (!m) return RES_INVALID_ARG;
  int64_t off[3];
  if (!plane_offsets(m, x, y, off)) return RES_UNSUPPORTED;
  if (!corner_ok(m, x, y)) return RES_INVALID_ARG;
  move_planes(m, off);
  return RES_OK;
}

}  // extern "C"
