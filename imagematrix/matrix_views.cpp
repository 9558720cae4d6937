// Views: narrowing a record to a rectangle and moving its plane starts.
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {

bool plane_offsets(const ImageMatrix* m, int32_t l, int32_t t, int64_t off[3]) {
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
  move_planes(m, off);
  return RES_OK;
}

}  // extern "C"
