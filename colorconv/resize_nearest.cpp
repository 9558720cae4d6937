// Whole-image nearest-neighbour resize: one plane and NV21 with the centre-aligned mapping,
// and a region of a four-byte-pixel image on 16.16 top-left positions.
#include <cstring>

#include "resize_rows.h"

using namespace lumi_resize;

extern "C" {

// Runs the shared row core in nearest mode over every destination row; buf must be 2-byte aligned
// and hold 10 bytes per destination column.
LUMI_API McvStatus mcvResizeSingleComponentNearest(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                   int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh,
                                                   int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  // A height below 1 becomes the empty range 0..0, which the core accepts and writes nothing for;
  // a negative end would be refused.
  return single_rows(true, buf, size, src, sw, sh, spitch, dst, dw, dh, dpitch, 0, dh > 0 ? dh : 0);
}

LUMI_API McvStatus mcvResizeNV21Nearest(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst) {
  // Only the records are checked here, as they are read next; the core refuses a null buf or
  // plane.
  if (!src || !dst) return MCV_ERR_NULL;
  if (!nv21_pitches_ok(src) || !nv21_pitches_ok(dst)) return MCV_ERR_UNSUPPORTED;
  const int32_t H = dst->height;
  return nv21_rows(true, buf, size, src->plane[0], src->plane[1], src->width, src->height, src->pitch[0],
                   dst->plane[0], dst->plane[1], dst->width, H, dst->pitch[0], 0, H > 0 ? H : 0);
}

LUMI_API McvStatus mcvResizeRGBA8888NearestFromRegion(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                      int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                      int32_t dh, int32_t dpitch, int32_t x, int32_t y, int32_t rw,
                                                      int32_t rh) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 2 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (static_cast<int64_t>(x) + rw > sw || static_cast<int64_t>(y) + rh > sh) return MCV_ERR_UNSUPPORTED;
  // A region starting outside the image, or too narrow for the set-back rule, or whose byte
  // offsets leave the u16 table, is refused.
  if (x < 0 || y < 0 || rw < 2 || rh < 2 || rw > 16384 || rh > kFixedMaxSide) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(spitch, sw, 4) || !pitch_holds(dpitch, dw, 4)) return MCV_ERR_UNSUPPORTED;
  // Must come before the steppers, which divide by dw and dh.
  if (dw < 1 || dh < 1) return MCV_OK;
  uint16_t* col = static_cast<uint16_t*>(buf);
  FixedStep cx(rw, dw);
  for (int32_t i = 0; i < dw; ++i) {
    int32_t c, wt;
    cx.next(&c, &wt);
    // Region width 4 onto 4 steps by 65536: columns 0, 1, 2, then 3 reaches the limit and is set
    // back to 2, giving offsets 0, 4, 8, 8.
    col[i] = static_cast<uint16_t>(4 * c);
  }
  // The table's offsets count from the region's left edge, so x is added once here.
  const uint8_t* origin = row_at(src, spitch, y) + static_cast<ptrdiff_t>(4) * x;
  FixedStep ry(rh, dh);
  for (int32_t j = 0; j < dh; ++j) {
    int32_t r, wt;
    ry.next(&r, &wt);
    // The position is floored and the weight goes unused; source and destination rows must not
    // overlap.
    const uint8_t* __restrict s = row_at(origin, spitch, r);
    uint8_t* __restrict d = row_at(dst, dpitch, j);
    for (int32_t i = 0; i < dw; ++i) std::memcpy(d + 4 * i, s + col[i], 4);
  }
  return MCV_OK;
}

}  // extern "C"
