// Whole-image bilinear resize with the centre-aligned mapping: one plane, NV21, I420/YV12,
// and the two resizers into I420 with nearest chroma.
#include "resize_rows.h"

namespace lumi_resize {
namespace {

// Planar chroma column k copies source column cc[k].
void pick_bytes(const uint8_t* __restrict s, uint8_t* __restrict d, const uint16_t* __restrict cc, int32_t n) {
  for (int32_t k = 0; k < n; ++k) d[k] = s[cc[k]];
}

// Chroma of the two resizers into I420: pair c(k) of source chroma row r(j), first byte to
// plane a, second to plane b, on unsigned 16.16 steps rounded to nearest.
void split_pairs(const uint16_t* cc, const uint8_t* suv, uint32_t suvp, uint32_t src_rows, uint32_t src_cols,
                 uint8_t* da, uint32_t dap, uint8_t* db, uint32_t dbp, uint32_t W, uint32_t H) {
  const uint32_t cw = W >> 1, ch = H >> 1;
  const uint32_t step_y = ((src_rows << 16) + (H >> 2)) / ch;
  (void)src_cols;
  for (uint32_t j = 0; j < ch; ++j) {
    uint32_t r = (j * step_y) >> 16;
    if (r >= src_rows) r = src_rows - 1;
    const uint8_t* __restrict s = suv + static_cast<size_t>(r) * suvp;
    uint8_t* __restrict a = da + static_cast<size_t>(j) * dap;
    uint8_t* __restrict b = db + static_cast<size_t>(j) * dbp;
    for (uint32_t k = 0; k < cw; ++k) {
      a[k] = s[2u * cc[k]];
      b[k] = s[2u * cc[k] + 1];
    }
  }
}

// Column table of the pairs: c(k) = (k * stepX) >> 16, at most sw - 1.
void pair_columns(uint16_t* cc, uint32_t sw, uint32_t W) {
  const uint32_t cw = W >> 1;
  const uint32_t step_x = ((sw << 16) + (W >> 2)) / cw;
  for (uint32_t k = 0; k < cw; ++k) {
    uint32_t c = (k * step_x) >> 16;
    cc[k] = static_cast<uint16_t>(c >= sw ? sw - 1 : c);
  }
}

// Checks shared by the two resizers into I420 (after their null checks).
bool into_i420_sizes_ok(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  if (sw <= 2 || sh <= 2 || dw <= 2 || dh <= 2) return false;
  // Destination sizes must stay within the i32 luma interface; sources within the tables.
  return sw <= static_cast<uint32_t>(kCenterMaxSide) && sh <= static_cast<uint32_t>(kCenterMaxSide) &&
         dw <= 0x7FFFFFFFu && dh <= 0x7FFFFFFFu;
}

}  // namespace
}  // namespace lumi_resize

using namespace lumi_resize;

extern "C" {

LUMI_API McvStatus mcvResizeSingleComponentBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                    int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                    int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  return single_rows(false, buf, size, src, sw, sh, spitch, dst, dw, dh, dpitch, 0, dh > 0 ? dh : 0);
}

LUMI_API McvStatus mcvResizeNV21Bilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst) {
  if (!src || !dst) return MCV_ERR_NULL;
  if (!nv21_pitches_ok(src) || !nv21_pitches_ok(dst)) return MCV_ERR_UNSUPPORTED;
  const int32_t H = dst->height;
  return nv21_rows(false, buf, size, src->plane[0], src->plane[1], src->width, src->height, src->pitch[0],
                   dst->plane[0], dst->plane[1], dst->width, H, dst->pitch[0], 0, H > 0 ? H : 0);
}

LUMI_API McvStatus mcvResizeI420Bilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst) {
  if (!src || !dst || !buf) return MCV_ERR_NULL;
  // The chroma planes are refused when null as well: they are written through.
  if (!src->plane[0] || !dst->plane[0] || !src->plane[1] || !src->plane[2] || !dst->plane[1] || !dst->plane[2])
    return MCV_ERR_NULL;
  const int32_t W = dst->width, H = dst->height, w = src->width, h = src->height;
  if (!buffer_ok(buf, size, 12 * cols(W), 2)) return MCV_ERR_UNSUPPORTED;
  // One chroma column and row at least.
  if (w < 2 || h < 2 || w > kCenterMaxSide || h > kCenterMaxSide) return MCV_ERR_UNSUPPORTED;
  // Chroma rows are addressed at half the luma pitch: the chroma pitches must hold that step.
  for (int k = 1; k <= 2; ++k)
    if (src->pitch[k] < src->pitch[0] / 2 || dst->pitch[k] < dst->pitch[0] / 2) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(src->pitch[0], w, 1) || !pitch_holds(dst->pitch[0], W, 1)) return MCV_ERR_UNSUPPORTED;
  if (W < 1) return MCV_OK;
  uint8_t* p = static_cast<uint8_t*>(buf);
  const size_t n = cols(W);
  uint16_t* cc = reinterpret_cast<uint16_t*>(p);
  uint16_t* a = reinterpret_cast<uint16_t*>(p + 2 * n);
  uint16_t* b = reinterpret_cast<uint16_t*>(p + 4 * n);
  uint16_t* wx = reinterpret_cast<uint16_t*>(p + 6 * n);
  uint16_t* x0 = reinterpret_cast<uint16_t*>(p + 8 * n);
  uint16_t* x1 = reinterpret_cast<uint16_t*>(p + 10 * n);
  build_center_columns(w, W, x0, x1, wx);
  const int32_t cw = W / 2, src_cw = w >> 1;
  for (int32_t k = 0; k < cw; ++k) {
    int32_t c = x0[2 * k] / 2;
    // Odd source widths: column x0 = w - 1 has no chroma column of its own.
    cc[k] = static_cast<uint16_t>(c >= src_cw ? src_cw - 1 : c);
  }
  const int32_t sp = src->pitch[0], dp = dst->pitch[0];
  const int32_t scp = sp / 2, dcp = dp / 2;
  const int32_t dst_rows = H >> 1, src_last = (h >> 1) - 1;
  const float sy = center_scale(h, H);
  uint32_t held0 = 0xFFFF, held1 = 0xFFFF;
  auto luma_row = [&](int32_t y, int32_t* y0out) {
    int32_t y0, y1, wy;
    center_map(sy, h, y, &y0, &y1, &wy);
    if (y0out) *y0out = y0;
    const uint32_t u0 = static_cast<uint32_t>(y0), u1 = static_cast<uint32_t>(y1);
    if (u0 == held0 && u1 == held1) {
    } else if (u0 == held1) {
      mcvResizeHorzRow(row_at(src->plane[0], sp, y1), a, W, x0, x1, wx);
      uint16_t* t = a;
      a = b;
      b = t;
    } else {
      mcvResizeHorzRow(row_at(src->plane[0], sp, y0), a, W, x0, x1, wx);
      mcvResizeHorzRow(row_at(src->plane[0], sp, y1), b, W, x0, x1, wx);
    }
    held0 = u0;
    held1 = u1;
    mcvResizeBlendRows(a, b, row_at(dst->plane[0], dp, y), W, wy);
  };
  for (int32_t y = 0; y < H; y += 2) {
    int32_t y0;
    luma_row(y, &y0);
    if (y / 2 < dst_rows) {
      int32_t sr = y0 / 2;
      if (sr > src_last) sr = src_last;
      for (int plane = 1; plane <= 2; ++plane)
        pick_bytes(row_at(src->plane[plane], scp, sr), row_at(dst->plane[plane], dcp, y / 2), cc, cw);
    }
    if (y + 1 < H) luma_row(y + 1, nullptr);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeLPI422HToI420Bilinear(void* buf, uint32_t size, const uint8_t* srcY, uint32_t srcYPitch,
                                                  const uint8_t* srcUV, uint32_t srcUVPitch, uint32_t sw,
                                                  uint32_t sh, uint8_t* dstY, uint32_t dstYPitch, uint8_t* dstU,
                                                  uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch, uint32_t dw,
                                                  uint32_t dh) {
  if (!buf || !srcY || !srcUV || !dstY || !dstU || !dstV) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 10 * static_cast<uint64_t>(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (!into_i420_sizes_ok(sw, sh, dw, dh)) return MCV_ERR_UNSUPPORTED;
  mcvResizeSingleComponentBilinear(buf, size, srcY, static_cast<int32_t>(sw), static_cast<int32_t>(sh),
                                   static_cast<int32_t>(srcYPitch), dstY, static_cast<int32_t>(dw),
                                   static_cast<int32_t>(dh), static_cast<int32_t>(dstYPitch));
  uint16_t* cc = static_cast<uint16_t*>(buf);
  pair_columns(cc, sw >> 1, dw);
  split_pairs(cc, srcUV, srcUVPitch, sh, sw >> 1, dstU, dstUPitch, dstV, dstVPitch, dw, dh);
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeNV21ToI420Bilinear(void* buf, uint32_t size, const uint8_t* srcY, uint32_t srcYPitch,
                                               const uint8_t* srcVU, uint32_t srcVUPitch, uint32_t sw, uint32_t sh,
                                               uint8_t* dstY, uint32_t dstYPitch, uint8_t* dstU, uint32_t dstUPitch,
                                               uint8_t* dstV, uint32_t dstVPitch, uint32_t dw, uint32_t dh) {
  // The source chroma plane is read, so it is refused when null too.
  if (!buf || !srcY || !srcVU || !dstY || !dstU || !dstV) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 2 * (static_cast<uint64_t>(dw / 2) + 5 * static_cast<uint64_t>(dw)), 2))
    return MCV_ERR_UNSUPPORTED;
  if (!into_i420_sizes_ok(sw, sh, dw, dh)) return MCV_ERR_UNSUPPORTED;
  mcvResizeSingleComponentBilinear(buf, size, srcY, static_cast<int32_t>(sw), static_cast<int32_t>(sh),
                                   static_cast<int32_t>(srcYPitch), dstY, static_cast<int32_t>(dw),
                                   static_cast<int32_t>(dh), static_cast<int32_t>(dstYPitch));
  uint16_t* cc = static_cast<uint16_t*>(buf);
  pair_columns(cc, sw >> 1, dw);
  // V first in the source pairs.
  split_pairs(cc, srcVU, srcVUPitch, sh >> 1, sw >> 1, dstV, dstVPitch, dstU, dstUPitch, dw, dh);
  return MCV_OK;
}

}  // extern "C"
