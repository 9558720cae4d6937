// Grey perspective warps: the luma of one frame re-rendered in the geometry of another of
// the same camera through a rotation and the focal length (pinhole rays (x - cx, y - cy, -f)).
#include <cmath>
#include <cstdint>

#include "lumi_stitch_match.h"
#include "mmem.h"

namespace {

bool WarpSource(uint32_t f) { return f == PIXFMT_GRAY || f == PIXFMT_NV12 || f == PIXFMT_NV21; }

// Truncation toward zero, saturated (a ray at 90 degrees to the source axis has q2 = 0).
int32_t TruncSat(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;  // NaN too
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" {

LUMI_API void GAT_PerspectMapPoint(float* outX, float* outY, float x, float y, void* data) {
  const auto* m = static_cast<const GatPerspectMap*>(data);
  const double* R = m->R;
  const double dx = x - m->cxDst, dy = y - m->cyDst, dz = -m->focal;
  const double q0 = R[0] * dx + R[1] * dy + R[2] * dz;
  const double q1 = R[3] * dx + R[4] * dy + R[5] * dz;
  const double q2 = R[6] * dx + R[7] * dy + R[8] * dz;
  *outX = static_cast<float>(-m->focal * q0 / q2 + m->cxSrc);
  *outY = static_cast<float>(-m->focal * q1 / q2 + m->cySrc);
}

LUMI_API int32_t GAT_Warp_Nvnx2Gray_perspect_opt(ImageMatrix* dst, const ImageRect* rect, ImageMatrix* src,
                                                 const double* R, double focal, MemMgrEx* pool) {
  if (!dst || !src || !R) return RES_INVALID_ARG;
  if (!WarpSource(src->format)) return RES_UNSUPPORTED;
  if (!dst->plane[0] || dst->height < 0 || dst->pitch[0] < 0) return RES_INVALID_ARG;
  GatPerspectMap map;
  map.R = R;
  map.cxSrc = (src->width - 1.0) / 2.0;
  map.cySrc = (src->height - 1.0) / 2.0;
  map.cxDst = (dst->width - 1.0) / 2.0;
  map.cyDst = (dst->height - 1.0) / 2.0;
  map.focal = focal;
  // The warp reads the luma plane of a semi-planar frame as a grey image: a grey view of the
  // source, so the caller's record is never changed.
  ImageMatrix grey = *src;
  grey.format = PIXFMT_GRAY;
  MMemSet(dst->plane[0], 0, static_cast<size_t>(dst->height) * static_cast<size_t>(dst->pitch[0]));
  return TransformImage_MultiColors(GAT_PerspectMapPoint, &map, &grey, dst, rect, pool);
}

LUMI_API int32_t GAT_Warp_Nvnx2Gray_perspect(ImageMatrix* dst, ImageMatrix* mask, const ImageRect* rect,
                                             const ImageMatrix* src, const double* R, double focal,
                                             const ImageMatrix* ref) {
  if (!dst || !src || !R) return 0;
  if (!WarpSource(src->format)) return RES_UNSUPPORTED;
  const ImageRect r = rect ? *rect : ImageRect{0, 0, dst->width, dst->height};
  if (r.left < 0 || r.top < 0 || r.right > dst->width || r.bottom > dst->height || r.right <= r.left ||
      r.bottom <= r.top)
    return 0;
  if (!dst->plane[0] || !src->plane[0]) return 0;
  if (mask && !mask->plane[0]) mask = nullptr;
  if (ref && !ref->plane[0]) ref = nullptr;
  // Every plane is addressed row by row at its pitch: a pitch below its width would run the
  // rows into each other and off the plane.
  if (dst->pitch[0] < dst->width || src->pitch[0] < src->width || (mask && mask->pitch[0] < mask->width) ||
      (ref && ref->pitch[0] < ref->width))
    return 0;
  // The mask and the reference are read at destination positions: they must cover the area.
  if (mask && (mask->width < r.right || mask->height < r.bottom)) return 0;
  if (ref && (ref->width < r.right || ref->height < r.bottom)) return 0;
  if (mask) MMemSet(mask->plane[0], 0, static_cast<size_t>(mask->height) * static_cast<size_t>(mask->pitch[0]));
  // Centres and the last sampled column and row in 64 bits: a source record may say anything.
  const double cxd = (dst->width - 1.0) / 2.0, cyd = (dst->height - 1.0) / 2.0;
  const double cxs = (src->width - 1.0) / 2.0, cys = (src->height - 1.0) / 2.0;
  const int64_t lastX = int64_t{src->width} - 2, lastY = int64_t{src->height} - 2;
  const uint8_t* sp = src->plane[0];
  const int32_t spitch = src->pitch[0];
  int32_t count = 0;
  for (int32_t y = r.top; y < r.bottom; ++y) {
    uint8_t* drow = dst->plane[0] + static_cast<int64_t>(y) * dst->pitch[0];
    for (int32_t x = r.left; x < r.right; ++x) {
      const double dx = x - cxd, dy = y - cyd, dz = -focal;
      const double q0 = R[0] * dx + R[1] * dy + R[2] * dz;
      const double q1 = R[3] * dx + R[4] * dy + R[5] * dz;
      const double q2 = R[6] * dx + R[7] * dy + R[8] * dz;
      const double u = cxs + (-focal) * q0 / q2 + 0.5, v = cys + (-focal) * q1 / q2 + 0.5;
      const int32_t xi = TruncSat(u), yi = TruncSat(v);
      if (xi < 0 || xi > lastX || yi < 0 || yi > lastY) {
        drow[x] = 0;
        continue;
      }
      const int32_t wx = static_cast<int32_t>(0.5 + 256.0 * (u - xi));
      const int32_t wy = static_cast<int32_t>(0.5 + 256.0 * (v - yi));
      const uint8_t* p = sp + static_cast<int64_t>(yi) * spitch + xi;
      const int32_t p00 = p[0], p01 = p[1], p10 = p[spitch], p11 = p[spitch + 1];
      int32_t value =
          (p00 * 65536 + 256 * (wx * (p01 - p00) + wy * (p10 - p00)) + wx * wy * (p00 - p01 - p10 + p11)) >> 16;
      value = value < 0 ? 0 : (value > 255 ? 255 : value);
      drow[x] = static_cast<uint8_t>(value);
      if (mask && ref && value >= 6 && value <= 249) {
        const uint8_t rv = ref->plane[0][static_cast<int64_t>(y) * ref->pitch[0] + x];
        if (rv >= 6 && rv <= 254) {
          mask->plane[0][static_cast<int64_t>(y) * mask->pitch[0] + x] = 255;
          ++count;
        }
      }
    }
  }
  return count;
}

}  // extern "C"
