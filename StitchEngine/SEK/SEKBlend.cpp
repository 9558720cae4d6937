// Projected frame buffers (image record, pixels and mask in one block), sub-image views and
// the masked copy of one image into another.
#include <cstddef>
#include <cstdint>

#include "lumi_stitch_projection.h"
#include "mmem.h"

// Builds image buffers with a coverage mask and moves covered pixels between them. Both allocators
// share LayOutPixels for plane positions and starting values, but one works inside a block the
// caller supplies and the other takes separate allocations from the pool. SBMGetSubImage makes a
// view that shares its source's pixels, while SBMCopyImageWithMask really copies and marks what it
// wrote in the destination mask. Rectangles are half-open: right and bottom lie just outside.
#define RSE_UNIT "StitchEngine/SEK/SEKBlend"
#include "SEKLog.h"

namespace {

// Grey is left out on purpose of the callers: RSE_SBMAllocImageAndMask admits it by a test of its
// own, while the in-block allocator gives it a record without planes.
bool HasBufferLayout(uint32_t f) {
  return f == PIXFMT_NV12 || f == PIXFMT_NV21 || f == PIXFMT_I420 || f == PIXFMT_YUYV || f == PIXFMT_YVYU;
}

// Pixel bytes of a W x H image in the buffer layouts (0 for a format without one).
uint64_t PixelBytes(uint32_t f, int64_t w, int64_t h) {
  // A 640 x 480 image takes 460800 bytes here. The sizes must agree with what LayOutPixels fills:
  // for 5 x 3 both come to 22 bytes, 15 of luma and 7 of chroma.
  if (f == PIXFMT_NV12 || f == PIXFMT_NV21 || f == PIXFMT_I420) return static_cast<uint64_t>(w * h * 3 / 2);
  if (f == PIXFMT_YUYV || f == PIXFMT_YVYU) return static_cast<uint64_t>(2 * w * h);
  if (f == PIXFMT_GRAY) return static_cast<uint64_t>(w * h);
  return 0;
}

// Fills the record for pixels at p and gives them their first values.
void LayOutPixels(ImageMatrix* m, uint8_t* p, uint32_t f, int32_t w, int32_t h) {
  m->format = f;
  m->width = w;
  m->height = h;
  const size_t luma = static_cast<size_t>(w) * h;
  m->plane[0] = p;
  if (f == PIXFMT_NV12 || f == PIXFMT_NV21) {
    m->pitch[0] = m->pitch[1] = w;
    m->plane[1] = p + luma;
    MMemSet(p, 0, luma);
    // 128 is the neutral chroma value, so with zero luma the fresh image is black rather than
    // tinted.
    MMemSet(p + luma, 128, luma / 2);
  } else if (f == PIXFMT_I420) {
    m->pitch[0] = w;
    m->pitch[1] = m->pitch[2] = w / 2;
    m->plane[1] = p + luma;
    // The three planes follow one another without gaps: for 640 x 480 they start at 0, 307200 and
    // 384000. That is why one fill below covers both chroma planes.
    m->plane[2] = p + luma + luma / 4;
    MMemSet(p, 0, luma);
    MMemSet(p + luma, 128, luma * 3 / 2 - luma);
  } else if (f == PIXFMT_YUYV || f == PIXFMT_YVYU) {
    m->pitch[0] = 2 * w;
    MMemSet(p, 0, 2 * luma);
  } else {  // grey
    m->pitch[0] = w;
    MMemSet(p, 0, luma);
  }
}

// The rounding further down works with a bit mask and so needs a power of two, which both choices
// are.
constexpr uintptr_t kMaskAlign = alignof(MMMask) > 4 ? alignof(MMMask) : 4;

bool RectSize(const ImageRect* r, int32_t* w, int32_t* h) {
  // The differences are taken in 64 bits because they can exceed 32: -2000000000 to 2000000000 is
  // 4000000000 wide and is refused. The area limit keeps the later byte counts well inside 64
  // bits. On false, w and h are left unset.
  const int64_t ww = static_cast<int64_t>(r->right) - r->left, hh = static_cast<int64_t>(r->bottom) - r->top;
  if (ww <= 0 || hh <= 0 || ww > INT32_MAX || hh > INT32_MAX || ww * hh > (INT64_C(1) << 40)) return false;
  *w = static_cast<int32_t>(ww);
  *h = static_cast<int32_t>(hh);
  return true;
}

// Columns run from the lowest bit up: column 10 is bit 2 of byte 1. Neither this nor SetMaskBit
// checks its range, so callers clip first.
inline bool MaskBit(const MMMask* m, int64_t row, int64_t col) {
  return (m->bits[row * m->stride + (col >> 3)] >> (col & 7)) & 1;
}
inline void SetMaskBit(MMMask* m, int64_t row, int64_t col) {
  uint8_t* b = m->bits + row * m->stride + (col >> 3);
  *b = static_cast<uint8_t>(*b | (1u << (col & 7)));
}

}  // namespace

extern "C" {

// The block must have room for the record, the pixels, the alignment padding and the mask, since
// no size is passed in to check. Returns 2 for a null argument and 4 when the mask cannot be made.
// 3 means a format without a layout here, yet the mask has still been created and handed out.
LUMI_API int32_t SBMAllocImageAndMaskForMT(void* block, MMMask** maskOut, const ImageRect* rect, MemMgrEx*,
                                           uint32_t format) {
  if (!block || !maskOut || !rect) return 2;
  int32_t w = 0, h = 0;
  if (!RectSize(rect, &w, &h)) return 4;  // no mask of that size can be laid out
  ImageMatrix* m = static_cast<ImageMatrix*>(block);
  MMemSet(m, 0, sizeof(ImageMatrix));
  uint8_t* pixels = reinterpret_cast<uint8_t*>(m + 1);
  const bool known = HasBufferLayout(format);
  if (known) {
    LayOutPixels(m, pixels, format, w, h);
  } else {  // the record describes the rect, with no planes
    m->format = format;
    m->width = w;
    m->height = h;
  }
  // The mask starts at the first aligned address after the pixels: with an alignment of 8, an end
  // at 13 moves to (13 + 7) & ~7 = 16. An unknown format has no pixels, so its mask follows the
  // record directly.
  const uintptr_t end = reinterpret_cast<uintptr_t>(pixels) + (known ? PixelBytes(format, w, h) : 0);
  MMMask* mask = reinterpret_cast<MMMask*>((end + kMaskAlign - 1) & ~(kMaskAlign - 1));
  if (!MMCreateMaskForMT(&mask, static_cast<uint32_t>(w), static_cast<uint32_t>(h), nullptr)) return 4;
  *maskOut = mask;
  return known ? 0 : 3;
}

// Both outputs are cleared first and filled only on success, so a failure leaves the caller
// nothing to free. On success the caller owns the record, the pixels and the mask, all taken from
// the pool.
LUMI_API int32_t RSE_SBMAllocImageAndMask(ImageMatrix** imageOut, MMMask** maskOut, const ImageRect* rect,
                                          MemMgrEx* pool, uint32_t format) {
  if (imageOut) *imageOut = nullptr;
  if (maskOut) *maskOut = nullptr;
  if (!imageOut || !maskOut || !rect) return 2;
  if (!HasBufferLayout(format) && format != PIXFMT_GRAY) return 3;
  int32_t w = 0, h = 0;
  if (!RectSize(rect, &w, &h)) return 2;
  const uint64_t bytes = PixelBytes(format, w, h);
  // The pool takes 32-bit sizes. A 70000 x 70000 grey image needs 4900000000 bytes and would be
  // cut short by the cast below.
  if (bytes > UINT32_MAX) return 4;
  ImageMatrix* m = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, sizeof(ImageMatrix)));
  if (!m) return 4;
  MMemSet(m, 0, sizeof(ImageMatrix));
  uint8_t* pixels = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
  // The mask stays null when the pixels could not be allocated, so the single test below catches
  // either failure.
  MMMask* mask = pixels ? static_cast<MMMask*>(MMemAlloc_EX(pool, sizeof(MMMask))) : nullptr;
  if (mask) MMemSet(mask, 0, sizeof(MMMask));
  if (!mask || !RSE_MMCreateMask(mask, static_cast<uint32_t>(w), static_cast<uint32_t>(h), pool)) {
    MMemFree_EX(pool, mask);
    MMemFree_EX(pool, pixels);
    MMemFree_EX(pool, m);
    return 4;
  }
  LayOutPixels(m, pixels, format, w, h);
  *imageOut = m;
  *maskOut = mask;
  return 0;
}

// The view owns no pixels: it is valid only as long as the source's planes are. The caller must
// set dst->format to the source's beforehand. An empty rectangle is accepted and gives a view of
// zero width or height.
LUMI_API int32_t SBMGetSubImage(ImageMatrix* dst, const ImageMatrix* src, const ImageRect* rect) {
  if (!dst || !src || !rect || dst->format != src->format) return 2;
  const uint32_t f = src->format;
  if (!HasBufferLayout(f)) return 3;
  // A view never reaches outside the image it views.
  if (rect->left < 0 || rect->top < 0 || rect->right < rect->left || rect->bottom < rect->top ||
      rect->right > src->width || rect->bottom > src->height)
    return 2;
  // The planes of the format must be there to be offset.
  const bool semi = f == PIXFMT_NV12 || f == PIXFMT_NV21;
  if (!src->plane[0] || ((semi || f == PIXFMT_I420) && !src->plane[1]) || (f == PIXFMT_I420 && !src->plane[2]))
    return 2;
  // The view steps over the rows above it by the pitches: each must hold its plane's row.
  const int64_t w = src->width;
  const bool packed = !semi && f != PIXFMT_I420;
  if (src->pitch[0] < (packed ? 2 * w : w) || (semi && src->pitch[1] < w) ||
      (f == PIXFMT_I420 && (src->pitch[1] < (w >> 1) || src->pitch[2] < (w >> 1))))
    return 2;
  const int32_t l = rect->left, t = rect->top;
  // Built in a local copy, so dst and src may be the same record: the offsets below still read the
  // unchanged planes and pitches.
  ImageMatrix v = *src;
  v.width = rect->right - l;
  v.height = rect->bottom - t;
  if (f == PIXFMT_I420) {
    // For left 10, top 6 and pitches 640 and 320, luma moves by 10 + 6 * 640 = 3850 bytes and each
    // chroma plane by 5 + 3 * 320 = 965.
    v.plane[0] = src->plane[0] + l + static_cast<ptrdiff_t>(t) * src->pitch[0];
    v.plane[1] = src->plane[1] + (l >> 1) + static_cast<ptrdiff_t>(t >> 1) * src->pitch[1];
    v.plane[2] = src->plane[2] + (l >> 1) + static_cast<ptrdiff_t>(t >> 1) * src->pitch[2];
  } else if (f == PIXFMT_NV12 || f == PIXFMT_NV21) {
    v.plane[0] = src->plane[0] + l + static_cast<ptrdiff_t>(t) * src->pitch[0];
    // The column offset is not halved, because a pair of chroma bytes serves two columns. An even
    // left edge keeps the view starting on the first byte of a pair.
    v.plane[1] = src->plane[1] + l + static_cast<ptrdiff_t>(t >> 1) * src->pitch[1];
  } else {
    v.plane[0] = src->plane[0] + 2 * l + static_cast<ptrdiff_t>(t) * src->pitch[0];
  }
  *dst = v;
  return 0;
}

// The rectangle and both origins share one coordinate system, and only left and top of the origins
// are used. Destination mask bits are set, never cleared, so coverage builds up over several
// calls. The layout follows the format argument, not the records' own fields. Unusable input
// returns without touching anything.
LUMI_API void SBMCopyImageWithMask(ImageMatrix* dst, MMMask* dstMask, const ImageMatrix* src, const MMMask* srcMask,
                                   uint32_t format, const ImageRect* rect, const ImageRect* srcOrigin,
                                   const ImageRect* dstOrigin) {
  if (!dst || !dstMask || !src || !srcMask || !rect || !srcOrigin || !dstOrigin || !dstMask->bits || !srcMask->bits)
    return;
  const bool nv = format == PIXFMT_NV12 || format == PIXFMT_NV21;
  const bool packed = format == PIXFMT_YUYV || format == PIXFMT_YVYU;
  if (!nv && !packed && format != PIXFMT_I420) return;
  if (!src->plane[0] || !dst->plane[0]) return;
  if ((nv || format == PIXFMT_I420) && (!src->plane[1] || !dst->plane[1])) return;
  if (format == PIXFMT_I420 && (!src->plane[2] || !dst->plane[2])) return;
  // Only pixels inside both images and both masks take part.
  const int64_t sox = srcOrigin->left, soy = srcOrigin->top, dox = dstOrigin->left, doy = dstOrigin->top;
  const int64_t sw = src->width < static_cast<int64_t>(srcMask->width) ? src->width : srcMask->width;
  const int64_t sh = src->height < static_cast<int64_t>(srcMask->height) ? src->height : srcMask->height;
  const int64_t dw = dst->width < static_cast<int64_t>(dstMask->width) ? dst->width : dstMask->width;
  const int64_t dh = dst->height < static_cast<int64_t>(dstMask->height) ? dst->height : dstMask->height;
  // Clips the rectangle to both images. With rect 0..100, a source at 20 that is 50 wide and a
  // destination at 0 that is 60 wide, the columns left are 20..60.
  int64_t x0 = rect->left, x1 = rect->right, y0 = rect->top, y1 = rect->bottom;
  if (x0 < sox) x0 = sox;
  if (x0 < dox) x0 = dox;
  if (y0 < soy) y0 = soy;
  if (y0 < doy) y0 = doy;
  if (x1 > sox + sw) x1 = sox + sw;
  if (x1 > dox + dw) x1 = dox + dw;
  if (y1 > soy + sh) y1 = soy + sh;
  if (y1 > doy + dh) y1 = doy + dh;
  if (x0 >= x1 || y0 >= y1) return;
  const int64_t sp0 = src->pitch[0], dp0 = dst->pitch[0];
  // Pixels of a chroma pair copied with one pair of bytes when source and destination blocks
  // line up; otherwise pixel by pixel, so the last pixel of a block decides as it always has.
  const bool pairsAlign = ((sox - dox) & 1) == 0;
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t sy = y - soy, dy = y - doy;
    const uint8_t* sRow = src->plane[0] + sy * sp0;
    uint8_t* dRow = dst->plane[0] + dy * dp0;
    const uint8_t* sBits = srcMask->bits + sy * srcMask->stride;
    // A last odd row has no chroma row of its own: with height 5 there are 2 chroma rows, so row 4
    // copies luma only.
    const bool chromaRow = nv && (sy >> 1) < (src->height >> 1) && (dy >> 1) < (dst->height >> 1);
    int64_t x = x0;
    while (x < x1) {
      // Skip to the next covered pixel, a byte of the mask at a time where it is empty.
      int64_t sx = x - sox;
      // The jump of 8 may pass x1, which just ends the loop. It is taken only at a byte boundary,
      // where the whole byte belongs to the columns ahead.
      if ((sx & 7) == 0 && sBits[sx >> 3] == 0) {
        x += 8;
        continue;
      }
      if (!((sBits[sx >> 3] >> (sx & 7)) & 1)) {
        ++x;
        continue;
      }
      // A run of covered pixels [x, e).
      int64_t e = x + 1;
      while (e < x1) {
        const int64_t s = e - sox;
        // A full byte counts only if all 8 columns lie before x1; otherwise the run would extend
        // past the clipped area.
        if ((s & 7) == 0 && e + 8 <= x1 && sBits[s >> 3] == 0xFF) {
          e += 8;
          continue;
        }
        if (!((sBits[s >> 3] >> (s & 7)) & 1)) break;
        ++e;
      }
      const int64_t n = e - x, dx = x - dox;
      for (int64_t k = 0; k < n; ++k) SetMaskBit(dstMask, dy, dx + k);
      if (packed) {
        MMemCpy(dRow + 2 * dx, sRow + 2 * sx, static_cast<size_t>(2 * n));
      } else {
        MMemCpy(dRow + dx, sRow + sx, static_cast<size_t>(n));
        if (chromaRow) {
          const uint8_t* sc = src->plane[1] + (sy >> 1) * src->pitch[1];
          uint8_t* dc = dst->plane[1] + (dy >> 1) * dst->pitch[1];
          if (pairsAlign) {
            // Pairs of the run's blocks that lie inside both images.
            int64_t a = dx & ~int64_t{1}, z = ((dx + n - 1) & ~int64_t{1}) + 2;
            // With dx = 5, sx = 9 and n = 4, a is 4, z is 10 and the shift is 4: the six bytes of
            // source columns 8 to 13 land on 4 to 9. The two limits below drop the incomplete pair
            // of an odd width.
            const int64_t shift = (sx & ~int64_t{1}) - a;
            if (z > (dst->width & ~int64_t{1})) z = dst->width & ~int64_t{1};
            if (z + shift > (src->width & ~int64_t{1})) z = (src->width & ~int64_t{1}) - shift;
            if (z > a) MMemCpy(dc + a, sc + a + shift, static_cast<size_t>(z - a));
          } else {
            // With sx = 5 and dx = 4, the first pixel writes source pair 4 to destination pair 4,
            // and the next one overwrites it with source pair 6.
            for (int64_t k = 0; k < n; ++k) {
              const int64_t c0 = (sx + k) & ~int64_t{1}, c1 = (dx + k) & ~int64_t{1};
              if (c0 + 1 < src->width && c1 + 1 < dst->width) {
                dc[c1] = sc[c0];
                dc[c1 + 1] = sc[c0 + 1];
              }
            }
          }
        }
      }
      x = e;
    }
    if (format == PIXFMT_I420 && (y & 1) == 0) {
      // Chroma once per 2 x 2 block: on even panorama rows, every second column from the
      // rect's left edge.
      int64_t xs = x0;
      // Clipping may have moved x0 off the rectangle's column grid: for a left edge of 3 and x0 =
      // 6, sampling starts at 7.
      if (((xs - rect->left) & 1) != 0) ++xs;
      for (int64_t x = xs; x < x1; x += 2) {
        const int64_t sx = x - sox, dx = x - dox;
        // This one pixel's mask bit decides for the whole chroma block, whatever its neighbours
        // hold.
        if (!MaskBit(srcMask, sy, sx)) continue;
        if ((sx >> 1) >= (src->width >> 1) || (dx >> 1) >= (dst->width >> 1) || (sy >> 1) >= (src->height >> 1) ||
            (dy >> 1) >= (dst->height >> 1))
          continue;
        dst->plane[1][(dy >> 1) * dst->pitch[1] + (dx >> 1)] = src->plane[1][(sy >> 1) * src->pitch[1] + (sx >> 1)];
        dst->plane[2][(dy >> 1) * dst->pitch[2] + (dx >> 1)] = src->plane[2][(sy >> 1) * src->pitch[2] + (sx >> 1)];
      }
    }
  }
}

}  // extern "C"
