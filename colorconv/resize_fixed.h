// Row driver of the 16.16 kernels (fixed-point bilinear and the YUYV resizers).
#ifndef LUMI_COLORCONV_RESIZE_FIXED_H
#define LUMI_COLORCONV_RESIZE_FIXED_H

#include "resize_rows.h"

namespace lumi_resize {

// Widths whose byte offsets still fit the u16 column tables.
constexpr int32_t kRgb888MaxWidth = 21845;
constexpr int32_t kRgbaMaxWidth = 16384;

// A and B start as the passes of source rows 0 and 1; each destination row j with source
// row y and upper weight wt moves the pair down (one new pass when y is the next row, two
// when it jumps) and hands (j, y, wt, A, B) to emit. Source height at least 2.
template <typename Pass, typename Emit>
void fixed_rows(int32_t h, int32_t H, const uint8_t* s, int32_t sp, uint16_t* a, uint16_t* b, Pass pass, Emit emit) {
  pass(row_at(s, sp, 0), a);
  pass(row_at(s, sp, 1), b);
  int32_t prev = 0;
  FixedStep r(h, H);
  for (int32_t j = 0; j < H; ++j) {
    int32_t y, wt;
    r.next(&y, &wt);
    if (y == prev + 1) {
      pass(row_at(s, sp, y + 1), a);
      uint16_t* t = a;
      a = b;
      b = t;
    } else if (y >= prev + 2) {
      pass(row_at(s, sp, y), a);
      pass(row_at(s, sp, y + 1), b);
    }
    prev = y;
    emit(j, y, wt, a, b);
  }
}

// NV12 onto NV12 with the chroma planes given apart (the front passes plane 1 of its records).
McvStatus nv12_bilinear(void* buf, uint32_t size, const uint8_t* sy, const uint8_t* suv, int32_t w, int32_t h,
                        int32_t sp, int32_t scp, uint8_t* dy, uint8_t* duv, int32_t W, int32_t H, int32_t dp,
                        int32_t dcp);

}  // namespace lumi_resize

#endif
