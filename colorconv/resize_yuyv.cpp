// YUYV taken apart while resizing: luma on 16.16 bilinear positions, chroma picked from the
// covering pair; and two down-samplers that halve by dropping samples.
#include "resize_fixed.h"

namespace lumi_resize {
namespace {

// Column table (left luma byte 2 x, left weight) and, per destination column, the U byte of
// the pair holding x.
void yuyv_columns(int32_t w, int32_t W, uint16_t* off, uint16_t* wt, uint16_t* uoff) {
  // Callers keep w within kFixedMaxSide because the byte offsets are stored in 16 bits. Column x =
  // 5 gives luma byte 10 and pair 2, so its U is byte 9 and its V, two bytes on, is byte 11.
  FixedStep c(w, W);
  for (int32_t i = 0; i < W; ++i) {
    int32_t x, t;
    c.next(&x, &t);
    off[i] = static_cast<uint16_t>(2 * x);
    wt[i] = static_cast<uint16_t>(t);
    uoff[i] = static_cast<uint16_t>(4 * (x >> 1) + 1);
  }
}

// Luma of the even-count columns, upper weight wt.
void blend_luma(const uint16_t* __restrict a, const uint16_t* __restrict b, uint8_t* __restrict out, int32_t n,
                int32_t wt) {
  // mcvResizeBlendRows takes the weight of the lower row b, so the upper weight is turned round:
  // wt = 64 passes 192.
  mcvResizeBlendRows(a, b, out, n, 256 - wt);
}

// ct holds the byte of each pair's U; V sits two bytes later in the same YUYV group, so one table
// serves both planes.
void split_chroma(const uint8_t* __restrict s, const uint16_t* __restrict ct, uint8_t* __restrict u,
                  uint8_t* __restrict v, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    u[k] = s[ct[k]];
    v[k] = s[ct[k] + 2];
  }
}

// Views into the caller's work buffer, which they do not own. off, wt, a and b have cols(W)
// entries each and ct half as many.
struct Planar {
  uint16_t *off, *wt, *ct, *a, *b;
};

// Column table 0 (4 W), chroma table 4 W (2 (W / 2)), A and B behind it.
Planar carve_planar(void* buf, int32_t W) {
  uint16_t* p = static_cast<uint16_t*>(buf);
  // With cols(W) = 8 the arrays start at entries 0, 8, 16, 20 and 28 and end at 36, which is the
  // 72 bytes yuyv_planar asks of the buffer.
  const size_t n = cols(W), half = n / 2;
  return {p, p + n, p + 2 * n, p + 2 * n + half, p + 3 * n + half};
}

// Shared body of the two planar entry points. Luma is resized in both directions through the
// 16-bit rows a and b, while chroma bytes are copied unblended from source row y.
McvStatus yuyv_planar(bool i420, void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                      int32_t sp, uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t W, int32_t H, int32_t yp,
                      int32_t up, int32_t vp) {
  if (!buf || !src || !dy || !du || !dv) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 2 * (4 * cols(W) + cols(W) / 2), 2)) return MCV_ERR_UNSUPPORTED;
  // The 4:2:0 form refuses sides of 2 or less, so an empty destination is an error there, while
  // the 4:2:2 form can reach the early MCV_OK below.
  if (i420 && (sw <= 2 || sh <= 2 || W <= 2 || H <= 2)) return MCV_ERR_UNSUPPORTED;
  if (sw < 2 || sh < 2 || sw > kFixedMaxSide || sh > kFixedMaxSide) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(sp, sw, 2) || !pitch_holds(yp, W, 1) || !pitch_holds(up, W / 2, 1) || !pitch_holds(vp, W / 2, 1))
    return MCV_ERR_UNSUPPORTED;
  if (W < 1 || H < 1) return MCV_OK;
  Planar t = carve_planar(buf, W);
  FixedStep c(sw, W);
  for (int32_t i = 0; i < W; ++i) {
    int32_t x, wt;
    c.next(&x, &wt);
    t.off[i] = static_cast<uint16_t>(2 * x);
    t.wt[i] = static_cast<uint16_t>(wt);
    // A chroma pair takes its position from its left, even column. The second test drops the last
    // column of an odd W: with W = 5, column 4 would be pair 2 when the planes hold pairs 0 and 1.
    if ((i & 1) == 0 && i / 2 < W / 2) t.ct[i / 2] = static_cast<uint16_t>(4 * (x >> 1) + 1);
  }
  const int32_t pairs = W / 2, even = 2 * pairs;
  // 4:2:0 planes of an odd height hold H >> 1 chroma rows.
  const int32_t chroma_rows = i420 ? (H >> 1) : H;
  fixed_rows(sh, H, src, sp, t.a, t.b, [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, W, t.off, t.wt, 2); },
             [&](int32_t j, int32_t y, int32_t wt, const uint16_t* a, const uint16_t* b) {
               const int32_t cr = i420 ? (j >> 1) : j;
               // For H = 5 in 4:2:0, rows 0 and 2 fill chroma rows 0 and 1; row 4 is even but
               // would be chroma row 2, past the plane, so it gets luma alone like the odd rows.
               if ((!i420 || (j & 1) == 0) && cr < chroma_rows)
                 mcvResizeYUYVSplitRow(row_at(src, sp, y), t.ct, a, b, row_at(dy, yp, j), row_at(du, up, cr),
                                       row_at(dv, vp, cr), W, wt);
               else
                 blend_luma(a, b, row_at(dy, yp, j), even, wt);
             });
  return MCV_OK;
}

}  // namespace
}  // namespace lumi_resize

using namespace lumi_resize;

extern "C" {

// One destination row with chroma. It checks nothing: the caller supplies a and b already resized
// across, ctab with W / 2 entries, and wt as the weight of a. src is the raw YUYV row that gives
// the chroma.
LUMI_API void mcvResizeYUYVSplitRow(const uint8_t* src, const uint16_t* ctab, const uint16_t* a, const uint16_t* b,
                                    uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t W, int32_t wt) {
  const int32_t pairs = W / 2;
  blend_luma(a, b, dstY, 2 * pairs, wt);
  split_chroma(src, ctab, dstU, dstV, pairs);
}

LUMI_API McvStatus mcvResizeYUYVToI422HBilinearY(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                 int32_t sh, int32_t spitch, uint8_t* dstY, uint8_t* dstU,
                                                 uint8_t* dstV, int32_t dw, int32_t dh, int32_t dstYPitch,
                                                 int32_t dstUPitch, int32_t dstVPitch) {
  return yuyv_planar(false, buf, size, src, sw, sh, spitch, dstY, dstU, dstV, dw, dh, dstYPitch, dstUPitch,
                     dstVPitch);
}

// The chroma planes hold dh / 2 rows here, against dh rows in the 4:2:2 form above; both have dw /
// 2 bytes a row.
LUMI_API McvStatus mcvResizeYUYVToI420BilinearY(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                                int32_t spitch, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                                int32_t dw, int32_t dh, int32_t dstYPitch, int32_t dstUPitch,
                                                int32_t dstVPitch) {
  return yuyv_planar(true, buf, size, src, sw, sh, spitch, dstY, dstU, dstV, dw, dh, dstYPitch, dstUPitch,
                     dstVPitch);
}

LUMI_API McvStatus mcvResizeYUYVToLPI422HBilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  const int32_t W = dst->width, H = dst->height, w = src->width, h = src->height;
  // Five 16-bit arrays of cols(W) entries make 10 bytes a column; unlike the chroma table of the
  // planar form, uoff has an entry for every column.
  if (!buffer_ok(buf, size, 10 * cols(W), 2)) return MCV_ERR_UNSUPPORTED;
  if (src->format != PIXFMT_YUYV || dst->format != PIXFMT_LPI422H) return MCV_ERR_UNSUPPORTED;
  if (!src->plane[0] || !dst->plane[0] || !dst->plane[1]) return MCV_ERR_NULL;
  if (w < 2 || h < 2 || w > kFixedMaxSide || h > kFixedMaxSide) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(src->pitch[0], w, 2) || !pitch_holds(dst->pitch[0], W, 1) || !pitch_holds(dst->pitch[1], W, 1))
    return MCV_ERR_UNSUPPORTED;
  if (W < 1 || H < 1) return MCV_OK;
  uint16_t* p = static_cast<uint16_t*>(buf);
  const size_t n = cols(W);
  uint16_t *off = p, *wt = p + n, *uoff = p + 2 * n, *a = p + 3 * n, *b = p + 4 * n;
  yuyv_columns(w, W, off, wt, uoff);
  const int32_t pairs = W / 2;
  const uint8_t* s0 = src->plane[0];
  const int32_t sp = src->pitch[0];
  fixed_rows(h, H, s0, sp, a, b, [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, W, off, wt, 2); },
             [&](int32_t j, int32_t y, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               blend_luma(ra, rb, row_at(dst->plane[0], dst->pitch[0], j), 2 * pairs, w8);
               const uint8_t* __restrict s = row_at(s0, sp, y);
               uint8_t* __restrict d = row_at(dst->plane[1], dst->pitch[1], j);
               for (int32_t k = 0; k < pairs; ++k) {
                 // U and V both come from the entry of the pair's left column: uoff[2] = 5 puts
                 // bytes 5 and 7 into d[2] and d[3]. The odd entries of uoff stay unread.
                 d[2 * k] = s[uoff[2 * k]];
                 d[2 * k + 1] = s[uoff[2 * k] + 2];
               }
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeYUYVtoI422HDownSampleby2(const uint8_t* src, int32_t spitch, int32_t sw, int32_t sh,
                                                     uint8_t* dstY, int32_t unused, uint8_t* dstU, int32_t n,
                                                     uint8_t* dstV) {
  (void)unused;
  if (!src || !dstY || !dstU || !dstV) return MCV_ERR_NULL;
  if (sw < 0 || sh < 0) return MCV_ERR_UNSUPPORTED;
  // Each step reads two groups (four pixels): the count must stay inside a source row.
  if (n < 0 || 4 * static_cast<int64_t>(n) > sw) return MCV_ERR_UNSUPPORTED;
  // An odd last source row is dropped: sh = 5 gives two rows, from source rows 0 and 2.
  const int32_t rows = sh >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* __restrict s = row_at(src, spitch, 2 * j);
    uint8_t* __restrict y = dstY + static_cast<ptrdiff_t>(j) * 2 * n;
    uint8_t* __restrict u = dstU + static_cast<ptrdiff_t>(j) * n;
    uint8_t* __restrict v = dstV + static_cast<ptrdiff_t>(j) * n;
    for (int32_t k = 0; k < n; ++k) {
      // For k = 1 this takes luma bytes 8 and 12, columns 4 and 6, and chroma bytes 9 and 11; the
      // second group's own chroma is skipped.
      y[2 * k] = s[8 * k];
      y[2 * k + 1] = s[8 * k + 4];
      u[k] = s[8 * k + 1];
      v[k] = s[8 * k + 3];
    }
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeYUYVtoI422HDownSampleby2WithRect(const uint8_t* src, int32_t spitch, int32_t sw,
                                                             int32_t sh, uint8_t* dstY, int32_t dstYPitch,
                                                             uint8_t* dstU, int32_t dstUPitch, uint8_t* dstV,
                                                             int32_t dstVPitch, const int32_t* rect) {
  if (!src || !dstY || !dstU || !dstV) return MCV_ERR_NULL;
  // The rectangle is in destination samples with inclusive edges; a null rect starts from the
  // source size, at four columns and two rows a sample.
  int32_t left = 0, top = 0, right = (sw >> 2) - 1, bottom = (sh >> 1) - 1;
  if (rect) left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
  const int32_t L = left & ~1;
  // Both edges round down to even: left 3 and right 7 give L = 2 and n = 5, columns 2 to 6.
  const int32_t n = (right & ~1) - L + 1;
  // An empty rectangle succeeds before the bounds check, so its coordinates are not judged.
  if (top > bottom || n < 1) return MCV_OK;
  // The rectangle must lie on the source: rows 2 top .. 2 bottom, bytes 8 L .. 8 (L + n - 1) + 3.
  if (L < 0 || top < 0 || 2 * static_cast<int64_t>(bottom) >= sh ||
      8 * (static_cast<int64_t>(L) + n - 1) + 3 >= 2 * static_cast<int64_t>(sw))
    return MCV_ERR_UNSUPPORTED;
  for (int32_t j = top; j <= bottom; ++j) {
    const uint8_t* __restrict s = row_at(src, spitch, 2 * j) + static_cast<ptrdiff_t>(8) * L;
    uint8_t* __restrict y = row_at(dstY, dstYPitch, j) + L;
    uint8_t* __restrict u = row_at(dstU, dstUPitch, j) + L;
    uint8_t* __restrict v = row_at(dstV, dstVPitch, j) + L;
    for (int32_t k = 0; k < n; ++k) {
      y[k] = s[8 * k];
      u[k] = s[8 * k + 1];
      v[k] = s[8 * k + 3];
    }
  }
  return MCV_OK;
}

}  // extern "C"
