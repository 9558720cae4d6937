// Fixed-point bilinear resize: 16.16 positions aligned at the top-left corner, packed and
// semi-planar YUV and the byte-per-channel RGB layouts.
#include "resize_fixed.h"

namespace lumi_resize {
namespace {

// Column table of one member: u16 left-sample offset (index times bytes per pixel) and u16
// left weight, plus the U offset of the YUYV pair when uoff is given.
void fixed_columns(int32_t w, int32_t W, int32_t bpp, uint16_t* off, uint16_t* wt, uint16_t* uoff) {
  // The running position lives in c and each next call moves it one column on, so the loop has to
  // visit the columns in order from 0, with none skipped.
  FixedStep c(w, W);
  for (int32_t i = 0; i < W; ++i) {
    int32_t x, t;
    c.next(&x, &t);
    // The offset is in bytes and is narrowed to 16 bits, so the width caps the callers pass to
    // fixed_size_ok have to keep x * bpp below 65536. At 4 bytes per pixel, column 16383 gives
    // 65532 and still fits, while column 16384 would wrap to 0.
    off[i] = static_cast<uint16_t>(x * bpp);
    wt[i] = static_cast<uint16_t>(t);
    // Two YUYV pixels share 4 bytes, with U at byte 1 and V at byte 3. Column 5 lies in pair 2,
    // which starts at byte 8, so its U offset is 9, while its luma offset at bpp 2 is 10.
    if (uoff) uoff[i] = static_cast<uint16_t>(4 * (x >> 1) + 1);
  }
}

// Chroma index of the pairs: the left pixel's column rounded down to even.
void pair_index(const uint16_t* off, uint16_t* ci, int32_t pairs) {
  // This needs offsets built with bpp 1, where an offset equals a column. Destination pair k takes
  // its chroma from the left one of its two columns: for k = 3 and off[6] = 7 the result is 6, the
  // first byte of the source pair at 6 and 7.
  for (int32_t k = 0; k < pairs; ++k) ci[k] = static_cast<uint16_t>(off[2 * k] & ~1u);
}

// Horizontal pass of one multi-channel row (RGB888: 3, RGBA8888: 4).
template <int C>
void horz_channels(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t n, const uint16_t* __restrict off,
                   const uint16_t* __restrict wt) {
  for (int32_t i = 0; i < n; ++i) {
    // The right-hand sample is the pixel directly after this one and is read even when its weight
    // is 0, so a pixel has to follow each left column in the table.
    const uint8_t* p = s + off[i];
    const uint32_t a = wt[i], b = 256u - a;
    // The weights add up to 256, so a result is the channel value times 256, at most 255 * 256 =
    // 65280, which fits 16 bits. With samples 100 and 200 and a = 192 it is 19200 + 12800 = 32000,
    // that is 125 * 256.
    for (int c = 0; c < C; ++c) out[C * i + c] = static_cast<uint16_t>(p[c] * a + p[C + c] * b);
  }
}

// Luma of a YUYV or interleaved destination: out[2 i] = blend, upper weight wt.
void blend_even(const uint16_t* __restrict a, const uint16_t* __restrict b, uint8_t* __restrict out, int32_t n,
                int32_t wt) {
  // Both passes already carry a factor of 256 and these weights add another, so the shift by 16
  // returns to bytes, dropping the fraction. Passes 32000 and 25600 at wt = 64 give 6963200, which
  // becomes 106. The odd bytes are not touched; the caller fills them with chroma.
  const uint32_t wa = static_cast<uint32_t>(wt), wb = 256u - wa;
  for (int32_t i = 0; i < n; ++i) out[2 * i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb) >> 16);
}

// Interpolation takes two neighbouring samples in each direction, hence the minimum of 2. The
// width cap is a parameter because column offsets grow with the bytes per pixel; the height has
// one cap for every layout.
bool fixed_size_ok(int32_t w, int32_t h, int32_t max_w) { return w >= 2 && h >= 2 && w <= max_w && h <= kFixedMaxSide; }

// Pointers into the caller's scratch buffer, which keeps ownership. ci stays null unless
// carve_semi sets it.
struct Tables {
  uint16_t *off, *wt, *a, *b, *ci;
};

// Column offsets and weights of W entries, then passes A and B of c entries per column.
Tables carve_rows(void* buf, int32_t W, int c) {
  // The pointers advance in 16-bit entries, so the layout takes 2 * (2 + 2 c) bytes per column: 8
  // for one channel, 16 for three and 20 for four. A caller's buffer_ok figure must not fall below
  // that.
  uint16_t* p = static_cast<uint16_t*>(buf);
  const size_t n = cols(W);
  return {p, p + n, p + 2 * n, p + (2 + c) * n, nullptr};
}

// off 0, wt 2 W, A 4 W, B 6 W, chroma index 8 W: 2 x (4 W + W / 2) bytes.
Tables carve_semi(void* buf, int32_t W) {
  Tables t = carve_rows(buf, W, 1);
  // The index follows pass B and needs one entry for every two columns. For W = 640 it starts at
  // byte 5120 and holds 320 entries, so the whole layout ends at byte 5760.
  t.ci = t.b + cols(W);
  return t;
}

}  // namespace

// Luma is interpolated in both directions, while chroma pairs are copied whole from the nearest
// position at or before the mapped one. The two bytes of a pair keep their order, so nothing here
// depends on which of them is U.
McvStatus nv12_bilinear(void* buf, uint32_t size, const uint8_t* sy, const uint8_t* suv, int32_t w, int32_t h,
                        int32_t sp, int32_t scp, uint8_t* dy, uint8_t* duv, int32_t W, int32_t H, int32_t dp,
                        int32_t dcp) {
  if (!buf || !sy || !dy || !suv || !duv) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 2 * (4 * cols(W) + cols(W) / 2), 2)) return MCV_ERR_UNSUPPORTED;
  if (!fixed_size_ok(w, h, kFixedMaxSide)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(sp, w, 1) || !pitch_holds(scp, w, 1) || !pitch_holds(dp, W, 1) || !pitch_holds(dcp, W, 1))
    return MCV_ERR_UNSUPPORTED;
  // An empty destination counts as success, but only after the checks above, so bad pointers,
  // buffers or pitches are still reported for it.
  if (W < 1 || H < 1) return MCV_OK;
  Tables t = carve_semi(buf, W);
  fixed_columns(w, W, 1, t.off, t.wt, nullptr);
  const int32_t pairs = W / 2, dst_rows = H >> 1;
  pair_index(t.off, t.ci, pairs);
  fixed_rows(h, H, sy, sp, t.a, t.b, [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, W, t.off, t.wt, 1); },
             [&](int32_t j, int32_t y, int32_t wt, const uint16_t* a, const uint16_t* b) {
               // wt is the share of the upper row, as in blend_even, whereas this call takes the
               // share of the second pass. An upper weight of 192 is therefore passed on as 64.
               mcvResizeBlendRows(a, b, row_at(dy, dp, j), W, 256 - wt);
               // Odd heights: the plane holds no chroma row for the last single row.
               if ((j & 1) == 0 && (j >> 1) < dst_rows) {
                 // Chroma follows the upper of the two luma rows, without vertical blending: y = 7
                 // reads chroma row 3. As only even j get here, each destination chroma row is
                 // written once.
                 const uint8_t* __restrict s = row_at(suv, scp, y >> 1);
                 uint8_t* __restrict d = row_at(duv, dcp, j >> 1);
                 for (int32_t k = 0; k < pairs; ++k) {
                   d[2 * k] = s[t.ci[k]];
                   d[2 * k + 1] = s[t.ci[k] + 1];
                 }
               }
             });
  return MCV_OK;
}

}  // namespace lumi_resize

using namespace lumi_resize;

extern "C" {

LUMI_API McvStatus mcvResizeYUYVToYBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                            int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 12 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (!fixed_size_ok(sw, sh, kFixedMaxSide)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(spitch, sw, 2) || !pitch_holds(dpitch, dw, 1)) return MCV_ERR_UNSUPPORTED;
  if (dw < 1 || dh < 1) return MCV_OK;
  const Tables t = carve_rows(buf, dw, 1);
  // With 2 bytes per pixel every offset lands on a luma byte, and the same step given to
  // fixed_horz keeps the chroma bytes out of the blend.
  fixed_columns(sw, dw, 2, t.off, t.wt, nullptr);
  fixed_rows(sh, dh, src, spitch, t.a, t.b,
             [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, dw, t.off, t.wt, 2); },
             [&](int32_t j, int32_t, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               mcvResizeBlendRows(ra, rb, row_at(dst, dpitch, j), dw, 256 - w8);
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeNV12Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                         int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  // The chroma planes follow the luma planes at the same pitch.
  return nv12_bilinear(buf, size, src, row_at(src, spitch, sh > 0 ? sh : 0), sw, sh, spitch, spitch, dst,
                       row_at(dst, dpitch, dh > 0 ? dh : 0), dw, dh, dpitch, dpitch);
}

LUMI_API McvStatus mcvResizeYUYVToYUYVBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                               int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 16 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (!fixed_size_ok(sw, sh, kFixedMaxSide)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(spitch, sw, 2) || !pitch_holds(dpitch, dw, 2)) return MCV_ERR_UNSUPPORTED;
  if (dw < 1 || dh < 1) return MCV_OK;
  uint16_t* p = static_cast<uint16_t*>(buf);
  const size_t n = cols(dw);
  // Carved by hand rather than with carve_rows, because the U offsets sit between the weights and
  // the passes.
  uint16_t *off = p, *wt = p + n, *uoff = p + 2 * n, *a = p + 3 * n, *b = p + 4 * n;
  fixed_columns(sw, dw, 2, off, wt, uoff);
  const int32_t pairs = dw / 2;
  fixed_rows(sh, dh, src, spitch, a, b, [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, dw, off, wt, 2); },
             [&](int32_t j, int32_t y, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               uint8_t* __restrict d = row_at(dst, dpitch, j);
               const uint8_t* __restrict s = row_at(src, spitch, y);
               // Odd widths: the last column has no pair and is left alone.
               blend_even(ra, rb, d, 2 * pairs, w8);
               for (int32_t k = 0; k < pairs; ++k) {
                 // Each YUYV row has its own chroma, so it is read from row y itself, not y >> 1.
                 // The pair uses the offset of its left column: if that column maps to source
                 // column 5, U comes from byte 9 and V from byte 11.
                 d[4 * k + 1] = s[uoff[2 * k]];
                 d[4 * k + 3] = s[uoff[2 * k] + 2];
               }
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeRGB888Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                           int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 16 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (!fixed_size_ok(sw, sh, kRgb888MaxWidth)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(spitch, sw, 3) || !pitch_holds(dpitch, dw, 3)) return MCV_ERR_UNSUPPORTED;
  if (dw < 1 || dh < 1) return MCV_OK;
  const Tables t = carve_rows(buf, dw, 3);
  fixed_columns(sw, dw, 3, t.off, t.wt, nullptr);
  fixed_rows(sh, dh, src, spitch, t.a, t.b,
             [&](const uint8_t* row, uint16_t* out) { horz_channels<3>(row, out, dw, t.off, t.wt); },
             [&](int32_t j, int32_t, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               // After the horizontal pass the channels are just 3 * dw independent samples, so
               // the single-channel blend serves here too.
               mcvResizeBlendRows(ra, rb, row_at(dst, dpitch, j), 3 * dw, 256 - w8);
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeRGBA8888BilinearFromRegion(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                       int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                       int32_t dh, int32_t dpitch, int32_t x, int32_t y,
                                                       int32_t rw, int32_t rh) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 20 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  // A region that starts left of or above the image is outside it as well.
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + rw > sw || static_cast<int64_t>(y) + rh > sh)
    return MCV_ERR_UNSUPPORTED;
  // Unlike most entry points here, an empty destination is an error and not a success, as are
  // sides of 1 or 2 pixels.
  if (sw <= 2 || sh <= 2 || dw <= 2 || dh <= 2 || rw <= 2 || rh <= 2) return MCV_ERR_UNSUPPORTED;
  // The cap applies to the region, not the image: column offsets count from the region's left
  // edge, so a wider image is accepted as long as the region fits.
  if (!fixed_size_ok(rw, rh, kRgbaMaxWidth)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(spitch, sw, 4) || !pitch_holds(dpitch, dw, 4)) return MCV_ERR_UNSUPPORTED;
  const uint8_t* origin = row_at(src, spitch, y) + static_cast<ptrdiff_t>(4) * x;
  const Tables t = carve_rows(buf, dw, 4);
  fixed_columns(rw, dw, 4, t.off, t.wt, nullptr);
  fixed_rows(rh, dh, origin, spitch, t.a, t.b,
             [&](const uint8_t* row, uint16_t* out) { horz_channels<4>(row, out, dw, t.off, t.wt); },
             [&](int32_t j, int32_t, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               mcvResizeBlendRows(ra, rb, row_at(dst, dpitch, j), 4 * dw, 256 - w8);
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeRGBA8888Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                             int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!buffer_ok(buf, size, 20 * cols(dw), 2)) return MCV_ERR_UNSUPPORTED;
  if (sw <= 2 || sh <= 2 || dw <= 2 || dh <= 2) return MCV_ERR_UNSUPPORTED;
  // The whole image is passed as a region at 0, 0; the pitch and width cap checks are left to that
  // call.
  return mcvResizeRGBA8888BilinearFromRegion(buf, size, src, sw, sh, spitch, dst, dw, dh, dpitch, 0, 0, sw, sh);
}

LUMI_API McvStatus mcvResizeNV21toYUYVBilinear(const ImageMatrix* src, ImageMatrix* dst, void* buf, uint32_t size) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  const int32_t w = src->width, h = src->height, W = dst->width, H = dst->height;
  if (!buffer_ok(buf, size, 2 * (4 * cols(W) + cols(W) / 2), 2)) return MCV_ERR_UNSUPPORTED;
  // Source sides must be even here, so every luma column and row belongs to a complete chroma
  // pair.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return MCV_ERR_UNSUPPORTED;
  // The planes are read and written, so null ones are refused as well.
  if (!src->plane[0] || !src->plane[1] || !dst->plane[0]) return MCV_ERR_NULL;
  if (!fixed_size_ok(w, h, kFixedMaxSide)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(src->pitch[0], w, 1) || !pitch_holds(src->pitch[1], w, 1) || !pitch_holds(dst->pitch[0], W, 2))
    return MCV_ERR_UNSUPPORTED;
  if (W < 1 || H < 1) return MCV_OK;
  Tables t = carve_semi(buf, W);
  fixed_columns(w, W, 1, t.off, t.wt, nullptr);
  const int32_t pairs = W / 2;
  pair_index(t.off, t.ci, pairs);
  const uint8_t* suv = src->plane[1];
  const int32_t scp = src->pitch[1];
  fixed_rows(h, H, src->plane[0], src->pitch[0], t.a, t.b,
             [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, W, t.off, t.wt, 1); },
             [&](int32_t j, int32_t y, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               uint8_t* __restrict d = row_at(dst->plane[0], dst->pitch[0], j);
               const uint8_t* __restrict s = row_at(suv, scp, y >> 1);
               // Luma covers all W columns, also an odd last one, whose chroma byte the loop below
               // leaves as it was. For W = 5, luma goes to bytes 0 to 8 and chroma ends at byte 7.
               blend_even(ra, rb, d, W, w8);
               for (int32_t k = 0; k < pairs; ++k) {
                 // Source pairs hold V first and YUYV wants U first, so the two reads are crossed:
                 // index 6 takes U from byte 7 and V from byte 6.
                 d[4 * k + 1] = s[t.ci[k] + 1];
                 d[4 * k + 3] = s[t.ci[k]];
               }
             });
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeNV21ToLPI422HBilinear(void* buf, uint32_t size, const ImageMatrix* src,
                                                  ImageMatrix* dst) {
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  if (!src->plane[0] || !src->plane[1] || !dst->plane[0] || !dst->plane[1]) return MCV_ERR_NULL;
  const int32_t w = src->width, h = src->height, W = dst->width, H = dst->height;
  if (!buffer_ok(buf, size, 2 * (4 * cols(W) + cols(W) / 2), 2)) return MCV_ERR_UNSUPPORTED;
  if (!fixed_size_ok(w, h, kFixedMaxSide)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(src->pitch[0], w, 1) || !pitch_holds(src->pitch[1], w, 1) || !pitch_holds(dst->pitch[0], W, 1) ||
      !pitch_holds(dst->pitch[1], W, 1))
    return MCV_ERR_UNSUPPORTED;
  if (W < 1 || H < 1) return MCV_OK;
  Tables t = carve_semi(buf, W);
  fixed_columns(w, W, 1, t.off, t.wt, nullptr);
  const int32_t pairs = W / 2;
  pair_index(t.off, t.ci, pairs);
  fixed_rows(h, H, src->plane[0], src->pitch[0], t.a, t.b,
             [&](const uint8_t* row, uint16_t* out) { fixed_horz(row, out, W, t.off, t.wt, 1); },
             [&](int32_t j, int32_t y, int32_t w8, const uint16_t* ra, const uint16_t* rb) {
               mcvResizeBlendRows(ra, rb, row_at(dst->plane[0], dst->pitch[0], j), W, 256 - w8);
               const uint8_t* __restrict s = row_at(src->plane[1], src->pitch[1], y >> 1);
               // The destination has a chroma row for every luma row, so it is addressed by j, not
               // j >> 1, and plane 1 must hold H rows. Source chroma has half the rows, so upper
               // rows 2 and 3 both read chroma row 1.
               uint8_t* __restrict d = row_at(dst->plane[1], dst->pitch[1], j);
               for (int32_t k = 0; k < pairs; ++k) {
                 // The pair is swapped from V first to U first on the way.
                 d[2 * k] = s[t.ci[k] + 1];
                 d[2 * k + 1] = s[t.ci[k]];
               }
             });
  return MCV_OK;
}

}  // extern "C"
