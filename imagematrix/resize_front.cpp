// Resize front: narrows copies of both records to their rectangles, picks the kernel of the
// format pair and lends it a work buffer taken on the caller's memory manager.
#include "lumi_colorconv.h"
#include "lumi_imagematrix.h"
#include "mmem.h"
#include "pixel_formats.h"

// The NV12 path hands the kernel the records' own chroma planes (a narrowed NV12 view's
// chroma does not lie behind its luma rows).
#include "../colorconv/resize_fixed.h"

namespace {

enum class Kernel { kNone, kSingle, kYuyvToY, kI420, kNv12, kNv21, kYuyv };

bool gray_source(uint32_t f) {
  return f == PIXFMT_GRAY || (f >= PIXFMT_I420 && f <= PIXFMT_YV24) || (f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H_UV);
}

// Work buffer bytes of each kernel for a destination W pixels wide.
uint64_t buffer_bytes(Kernel k, uint64_t W) {
  switch (k) {
    case Kernel::kSingle: return 32 * W;
    case Kernel::kYuyvToY: return 68 * W + 10000;
    case Kernel::kI420:
    case Kernel::kNv12:
    case Kernel::kNv21: return 2 * (16 * W + (W >> 1));
    case Kernel::kYuyv: return 68 * W;
    default: return 0;
  }
}

// Each plane the kernel uses holds its rows before the views narrow the records: plane 0,
// and every plane for the colour kernels (a null plane is the kernel's to refuse).
bool rows_held(const ImageMatrix& m, bool all) {
  const int n = all ? lumi::plane_count(m.format) : 1;
  for (int k = 0; k < n; ++k)
    if (m.plane[k] && m.pitch[k] < lumi::plane_row_bytes(m.format, k, m.width)) return false;
  return true;
}

// A rectangle of the image with at least one pixel (null: the whole image).
bool rect_has_pixels(const ImageRect* r, const ImageMatrix& m) {
  if (!r) return true;
  return r->left >= 0 && r->top >= 0 && r->left < r->right && r->top < r->bottom && r->right <= m.width &&
         r->bottom <= m.height;
}

}  // namespace

extern "C" {

LUMI_API int NPLS_mcvResize(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                            const ImageRect* dstRect, MemHandle mem) {
  if (!src || !dst) return RES_INVALID_ARG;
  if (!rect_has_pixels(srcRect, *src) || !rect_has_pixels(dstRect, *dst)) return RES_INVALID_ARG;
  const bool colour = dst->format != PIXFMT_GRAY;
  if (!rows_held(*src, colour) || !rows_held(*dst, colour)) return RES_INVALID_ARG;
  ImageMatrix s = *src, d = *dst;
  int r = NLS_MPL_ResetMatrixByRect(&s, srcRect);
  if (r != RES_OK) return r;
  r = NLS_MPL_ResetMatrixByRect(&d, dstRect);
  if (r != RES_OK) return r;

  Kernel k = Kernel::kNone;
  if (d.format == PIXFMT_GRAY) {
    if (gray_source(s.format))
      k = Kernel::kSingle;
    else if (s.format == PIXFMT_YUYV || s.format == PIXFMT_YVYU)
      k = Kernel::kYuyvToY;
    else
      return RES_UNSUPPORTED;
  } else {
    if (s.format != d.format) return RES_OK;  // two different colour formats: nothing to do
    switch (d.format) {
      case PIXFMT_I420:
      case PIXFMT_YV12: k = Kernel::kI420; break;
      case PIXFMT_NV12: k = Kernel::kNv12; break;
      case PIXFMT_NV21: k = Kernel::kNv21; break;
      case PIXFMT_YUYV:
      case PIXFMT_YVYU: k = Kernel::kYuyv; break;
      default: return RES_UNSUPPORTED;
    }
  }

  const uint64_t bytes = buffer_bytes(k, d.width > 0 ? static_cast<uint64_t>(d.width) : 0);
  // A width whose buffer size leaves 32 bits cannot be resized.
  if (bytes > 0xFFFFFFFFu) return RES_INVALID_ARG;
  void* buf = MMemAlloc(mem, static_cast<size_t>(bytes ? bytes : 1));
  if (!buf) return RES_NO_MEMORY;
  const uint32_t size = static_cast<uint32_t>(bytes);
  McvStatus st = MCV_OK;
  switch (k) {
    case Kernel::kSingle:
      st = mcvResizeSingleComponentBilinear(buf, size, s.plane[0], s.width, s.height, s.pitch[0], d.plane[0], d.width,
                                            d.height, d.pitch[0]);
      break;
    case Kernel::kYuyvToY:
      st = mcvResizeYUYVToYBilinear(buf, size, s.plane[0], s.width, s.height, s.pitch[0], d.plane[0], d.width,
                                    d.height, d.pitch[0]);
      break;
    case Kernel::kI420: st = mcvResizeI420Bilinear(buf, size, &s, &d); break;
    case Kernel::kNv12:
      if (!s.plane[0] || !d.plane[0])
        st = MCV_ERR_NULL;
      else
        st = lumi_resize::nv12_bilinear(buf, size, s.plane[0], s.plane[1], s.width, s.height, s.pitch[0], s.pitch[1],
                                        d.plane[0], d.plane[1], d.width, d.height, d.pitch[0], d.pitch[1]);
      break;
    case Kernel::kNv21: st = mcvResizeNV21Bilinear(buf, size, &s, &d); break;
    case Kernel::kYuyv:
      st = mcvResizeYUYVToYUYVBilinear(buf, size, s.plane[0], s.width, s.height, s.pitch[0], d.plane[0], d.width,
                                       d.height, d.pitch[0]);
      break;
    default: break;
  }
  MMemFree(mem, buf);
  return st;
}

}  // extern "C"
