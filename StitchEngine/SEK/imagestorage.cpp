// Fixed store for the frames of one sweep: source copies laid out side by side in one frame
// layout, and one scratch buffer handed out for projected frames that fit in it.
#include <cstdint>

#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "lumi_sweep.h"
#include "mmem.h"

// Creates a store with a fixed number of equally sized frame slots, allocated up front from one
// pool together with one scratch buffer. Creation places the slots in a row or a column; inserting
// copies a frame into a slot and marks its id, and lookup and the debug dump go by those marks.
// The scratch buffer is shared, so its content lasts until the next user writes over it. Releasing
// the store ends the life of the image pointers that lookups returned. Two further functions work
// without a store and create or copy plain images by rectangle.
#define RSE_UNIT "StitchEngine/SEK/imagestorage"
#include "SEKLog.h"

namespace {

bool StoreFormat(uint32_t f) { return f == PIXFMT_NV12 || f == PIXFMT_NV21; }

// Size of a 4:2:0 frame: 640 x 480 gives 307200 luma plus 153600 chroma bytes, 460800 in total.
// The product is widened so callers can compare it with 32-bit limits.
int64_t FrameBytes(int32_t w, int32_t h) { return static_cast<int64_t>(w) * h * 3 / 2; }

void FreeProjected(ImgStorage* s, int32_t k) {
  ImgProjectedEntry& e = s->projected[k];
  // The first piece is the slot's own buffer; only the second piece and the masks are the entry's.
  MMemFree_EX(s->pPool, e.pParts[1]);
  MMemFree_EX(s->pPool, e.masks[0].bits);
  MMemFree_EX(s->pPool, e.masks[1].bits);
  MMemSet(&e, 0, sizeof e);
}

bool ValidId(const ImgStorage* s, int32_t id) { return id >= 0 && id < s->nCount; }

// Common checks of the projected-frame calls.
bool ProjectedArgs(const ImgStorage* s, int32_t id, const void* p) {
  if (!s || !p) {
    RSE_LOG_FAIL("NULL pointer");
    return false;
  }
  if (!ValidId(s, id)) {
    RSE_LOG_FAIL("wrong img ID [%d]", id);
    return false;
  }
  return true;
}

// Byte ranges of rows inside a plane: the area must lie inside both images.
bool AreaInside(const ImageMatrix* m, int32_t x, int32_t y, int32_t w, int32_t h) {
  // Widening before the addition keeps x + w from wrapping near the top of the 32-bit range. The
  // sizes themselves are not checked, so callers must pass positive ones.
  return x >= 0 && y >= 0 && static_cast<int64_t>(x) + w <= m->width && static_cast<int64_t>(y) + h <= m->height;
}

// Copies row by row because the two pitches may differ; destination padding beyond the copied
// bytes keeps its old content.
void CopyRows(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t bytes, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r)
    MMemCpy(d + static_cast<int64_t>(r) * dp, s + static_cast<int64_t>(r) * sp, static_cast<size_t>(bytes));
}

}  // namespace

extern "C" {

LUMI_API int32_t ISG_InitImgArr(ImgStorage* s) {
  if (!s) return RES_INVALID_ARG;
  const int64_t bytes = FrameBytes(s->nWidth, s->nHeight);
  for (int32_t k = 0; k < s->nCount; ++k) {
    ImageMatrix& m = s->sources[k];
    // Slots that already have a buffer are skipped, so a repeated call fills just the gaps. After
    // a failure the buffers made so far stay in the store for ISG_ReleaseImgStorage to free.
    if (m.plane[0]) continue;
    uint8_t* p = static_cast<uint8_t*>(MMemAlloc_EX(s->pPool, static_cast<uint32_t>(bytes)));
    if (!p) {
      RSE_LOG_FAIL("no memory");
      return RES_NO_MEMORY;
    }
    m.format = s->nFormat;
    m.width = s->nWidth;
    m.height = s->nHeight;
    m.plane[0] = p;
    // Chroma follows the luma inside the same allocation, so plane[0] is the one pointer to free
    // for a slot.
    m.plane[1] = p + static_cast<int64_t>(s->nWidth) * s->nHeight;
    m.pitch[0] = m.pitch[1] = s->nWidth;
  }
  return RES_OK;
}

LUMI_API void ISG_ReleaseImgStorage(ImgStorage** pStore, MemMgrEx* pool) {
  if (!pStore || !*pStore) return;
  ImgStorage* s = *pStore;
  // The store's own pool takes precedence; the argument matters just when the store has none.
  if (!s->pPool) s->pPool = pool;
  // Covers the whole array rather than nCount slots. This relies on creation having zeroed the
  // record, so that unused entries hold null instead of stray pointers.
  for (int32_t k = 0; k < ISG_MAX_IMAGES; ++k) {
    FreeProjected(s, k);
    MMemFree_EX(s->pPool, s->sources[k].plane[0]);
  }
  MMemFree_EX(s->pPool, s->pScratch);
  MemMgrEx* own = s->pPool;
  MMemFree_EX(own, s);
  *pStore = nullptr;
}

LUMI_API int32_t ISG_CreateImgStorage(ImgStorage** pStore, int32_t nCount, int32_t nWidth, int32_t nHeight,
                                      uint32_t nFormat, int32_t nFlag, int32_t nValue, MemMgrEx* pool) {
  if (!pStore) return RES_INVALID_ARG;
  *pStore = nullptr;
  if (nCount > ISG_MAX_IMAGES) {
    RSE_LOG_FAIL("image count [%d] should less than %d\n", nCount, ISG_MAX_IMAGES);
    return RES_UNSUPPORTED;
  }
  if (!StoreFormat(nFormat)) return RES_UNSUPPORTED;
  // The layout and the scratch size must stay within 31 bits.
  if (nCount < 1 || nWidth < 1 || nHeight < 1 ||
      static_cast<int64_t>(nFlag ? nHeight : nWidth) * nCount > INT32_MAX ||
      FrameBytes(nWidth, nHeight) * 27 / 16 > INT32_MAX)
    return RES_INVALID_ARG;
  auto* s = static_cast<ImgStorage*>(MMemAlloc_EX(pool, sizeof(ImgStorage)));
  if (!s) {
    RSE_LOG_FAIL("no memery!");
    return RES_NO_MEMORY;
  }
  MMemSet(s, 0, sizeof(ImgStorage));
  s->nWidth = nWidth;
  s->nHeight = nHeight;
  s->nFormat = nFormat;
  s->nFlag = nFlag;
  s->nCount = nCount;
  s->nValue = nValue;
  s->pPool = pool;
  for (int32_t k = 0; k < nCount; ++k) {
    // Three 640 x 480 frames without the flag get left edges 0, 640 and 1280 and a 1920 x 480
    // layout; with the flag they get top edges 0, 480 and 960 and a 640 x 1440 layout.
    ImageRect& r = s->slotRects[k];
    if (nFlag) r = ImageRect{0, k * nHeight, nWidth, (k + 1) * nHeight};
    else r = ImageRect{k * nWidth, 0, (k + 1) * nWidth, nHeight};
  }
  s->nLayoutWidth = s->slotRects[nCount - 1].right;
  s->nLayoutHeight = s->slotRects[nCount - 1].bottom;
  // -1 marks an empty slot. Left at zero, the ids would make empty slots answer to id 0.
  for (int32_t k = 0; k < ISG_MAX_IMAGES; ++k) s->ids[k] = -1;
  // The release clears the local pointer, and *pStore is still null, so the caller does not see a
  // half-built store.
  if (ISG_InitImgArr(s) != RES_OK) {
    ISG_ReleaseImgStorage(&s, pool);
    return RES_NO_MEMORY;
  }
  // The scratch holds 27/16 of a frame, 777600 bytes for 640 x 480, which leaves room for the
  // extras that ISG_GetProjImageBuffer adds to the pixels.
  s->nScratchSize = static_cast<uint32_t>(FrameBytes(nWidth, nHeight) * 27 / 16);
  s->pScratch = static_cast<uint8_t*>(MMemAlloc_EX(pool, s->nScratchSize));
  if (!s->pScratch) {
    RSE_LOG_FAIL("no memory!");
    ISG_ReleaseImgStorage(&s, pool);
    return RES_NO_MEMORY;
  }
  *pStore = s;
  return RES_OK;
}

LUMI_API int32_t ISG_InsertSourceImg(ImgStorage* s, const ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY,
                                     int32_t nSlot) {
  if (!s || !image) return RES_INVALID_ARG;
  if (!StoreFormat(image->format)) return RES_UNSUPPORTED;
  if (nSlot < 0 || nSlot >= s->nCount) return RES_INVALID_ARG;
  const int32_t w = s->nWidth, h = s->nHeight;
  // The frame must cover the slot; rows are read at the frame's own pitches.
  if (image->width < w || image->height < h || !image->plane[0] || !image->plane[1] || image->pitch[0] < w ||
      image->pitch[1] < w)
    return RES_INVALID_ARG;
  ImageMatrix& m = s->sources[nSlot];
  if (!m.plane[0]) return RES_INVALID_ARG;
  // A larger frame is cut to its top left nWidth x nHeight part and packed at pitch w. Chroma has
  // half the rows but still w bytes in each, because its two components are interleaved.
  CopyRows(m.plane[0], w, image->plane[0], image->pitch[0], w, h);
  CopyRows(m.plane[1], w, image->plane[1], image->pitch[1], w, h >> 1);
  // NV12 and NV21 share one layout, so the slot takes over the incoming format instead of swapping
  // bytes. A slot's format can therefore differ from the store's nFormat.
  m.format = image->format;
  // Just the offset along the layout direction is kept.
  s->offsets[nSlot] = s->nFlag ? nOffsetY : nOffsetX;
  // Counted on the first fill of a slot; filling it again replaces the pixels and leaves the count
  // alone.
  if (s->ids[nSlot] < 0) ++s->nInserted;
  s->ids[nSlot] = nSlot;
  return RES_OK;
}

LUMI_API ImageMatrix* ISG_GetSourceImg(ImgStorage* s, int32_t nId) {
  // Negative ids must be refused here, since -1 would match the mark of an empty slot.
  if (!s || nId < 0) return nullptr;
  for (int32_t k = 0; k < s->nCount; ++k)
    if (s->ids[k] == nId) return &s->sources[k];
  return nullptr;
}

LUMI_API int32_t ISG_GetProjImageBuffer(ImgStorage* s, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                        uint8_t** pOut) {
  if (!pOut) return RES_INVALID_ARG;
  *pOut = nullptr;
  if (!s) return RES_INVALID_ARG;
  const int64_t w = static_cast<int64_t>(right) - left, h = static_cast<int64_t>(bottom) - top;
  if (w < 0 || h < 0) return RES_INVALID_ARG;
  const int64_t frame = (s->nFormat == PIXFMT_NV12 || s->nFormat == PIXFMT_NV21 || s->nFormat == PIXFMT_I420)
                            ? w * h * 3 / 2
                            : 2 * w * h;
  // Pixels plus fixed, per-row and per-column extras; the second extra is h rows of w bits rounded
  // up to 32-bit words. For 640 x 480 in NV12: 460800 + 40 + 38400 + 10240 + 960 = 510440 bytes,
  // which fits the 777600 of a store with that frame size.
  const int64_t need = frame + 40 + h * ((w + 31) / 32) * 4 + 16 * w + ((h + 1) / 2) * 4;
  if (need > s->nScratchSize) {
    RSE_LOG_FAIL("Proj image is too large!");
    return RES_NO_MEMORY;
  }
  *pOut = s->pScratch;
  return RES_OK;
}

LUMI_API int32_t ISG_StoreProjectedImg(ImgStorage* s, int32_t nId, const ImageMatrix* image, const MMMask* mask,
                                       const ImageRect* rect) {
  if (!ProjectedArgs(s, nId, image) || !mask || !rect) return RES_INVALID_ARG;
  return RES_INVALID_ARG;
}

LUMI_API int32_t ISG_GetProjectedImg(ImgStorage* s, int32_t nId, ImageMatrix* out) {
  (void)ProjectedArgs(s, nId, out);
  return RES_INVALID_ARG;
}

LUMI_API int32_t ISG_GetProjectedImgMask(ImgStorage* s, int32_t nId, MMMask* out) {
  (void)ProjectedArgs(s, nId, out);
  return RES_INVALID_ARG;
}

LUMI_API int32_t ISG_GetProjectedImgRect(ImgStorage* s, int32_t nId, ImageRect* out) {
  (void)ProjectedArgs(s, nId, out);
  return RES_INVALID_ARG;
}

LUMI_API int32_t ISG_OutPutImgStorage(ImgStorage* s, const char* name) {
  if (!s) return RES_INVALID_ARG;
  // With dumping off this reports success without allocating or writing.
  if (g_bDumpImage <= 0) return RES_OK;
  // The height is rounded down to an even number so that H / 2 chroma rows match the luma: 481
  // becomes 480.
  const int32_t W = s->nLayoutWidth, H = s->nLayoutHeight & ~1;
  if (H <= 0) return RES_OK;
  uint8_t* block = static_cast<uint8_t*>(MMemAlloc_EX(s->pPool, static_cast<uint32_t>(FrameBytes(W, H))));
  if (!block) {
    RSE_LOG_FAIL("no memory");
    return RES_NO_MEMORY;
  }
  // Luma 0 with chroma 128 is black, so slots without a frame show as black areas in the dump.
  MMemSet(block, 0, static_cast<size_t>(W) * H);
  MMemSet(block + static_cast<int64_t>(W) * H, 128, static_cast<size_t>(W) * (H / 2));
  ImageMatrix out{};
  out.format = PIXFMT_NV21;
  out.width = W;
  out.height = H;
  out.plane[0] = block;
  out.plane[1] = block + static_cast<int64_t>(W) * H;
  out.pitch[0] = out.pitch[1] = W;
  for (int32_t k = 0; k < s->nCount; ++k) {
    const ImageMatrix& m = s->sources[k];
    if (s->ids[k] < 0 || !m.plane[0]) continue;
    const ImageRect& r = s->slotRects[k];
    // Cuts a slot that reaches below the rounded height: in a 481-row layout a slot from 0 to 481
    // gives 480 rows.
    const int32_t rows = (r.bottom > H ? H : r.bottom) - r.top;
    if (rows <= 0) continue;
    CopyRows(out.plane[0] + static_cast<int64_t>(r.top) * W + r.left, W, m.plane[0], m.pitch[0], s->nWidth, rows);
    CopyRows(out.plane[1] + static_cast<int64_t>(r.top / 2) * W + r.left, W, m.plane[1], m.pitch[1], s->nWidth,
             rows >> 1);
  }
  // The result is held while the block is freed, so the block goes back to the pool whether saving
  // worked or not.
  const int32_t code = SaveRawData(&out, 0, name);
  MMemFree_EX(s->pPool, block);
  return code;
}

LUMI_API int32_t ISG_CreateRectImage(ImageMatrix** pImage, const ImageRect* rect, MemMgrEx* pool, uint32_t nFormat) {
  if (!pImage) return RES_INVALID_ARG;
  *pImage = nullptr;
  if (!rect) return RES_INVALID_ARG;
  // Takes the packed formats as one run of consecutive values; a new format numbered inside that
  // run would be treated as packed here and in ISG_CopyRectPixels.
  const bool packed = nFormat >= PIXFMT_YUYV && nFormat <= PIXFMT_VYUY_B;
  if (nFormat != PIXFMT_I420 && nFormat != PIXFMT_GRAY && !StoreFormat(nFormat) && !packed) return RES_UNSUPPORTED;
  const int64_t w = static_cast<int64_t>(rect->right) - rect->left, h = static_cast<int64_t>(rect->bottom) - rect->top;
  // The limit keeps the largest case, 2 * 32768 * 32768 = 2^31 bytes, inside the 32-bit allocation
  // size. Rounding up to 4 cannot pass it, as 32768 is itself a multiple of 4.
  if (w <= 0 || h <= 0 || w > 32768 || h > 32768) return RES_INVALID_ARG;
  // The buffer is padded to multiples of 4 while the record keeps the true size. A 101 x 50
  // rectangle gets W = 104 and H = 52: 5408 bytes in gray, 8112 in 4:2:0, 10816 packed.
  const int32_t W = static_cast<int32_t>((w + 3) & ~3), H = static_cast<int32_t>((h + 3) & ~3);
  const int64_t bytes = nFormat == PIXFMT_GRAY ? static_cast<int64_t>(W) * H
                                               : (packed ? 2 * static_cast<int64_t>(W) * H : FrameBytes(W, H));
  auto* m = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, sizeof(ImageMatrix)));
  // Record and pixels are two allocations, and a null p covers the failure of either. On success
  // the caller has to free plane[0] as well as the record.
  uint8_t* p = m ? static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes))) : nullptr;
  if (!p) {
    MMemFree_EX(pool, m);
    return RES_NO_MEMORY;
  }
  MMemSet(m, 0, sizeof(ImageMatrix));
  m->format = nFormat;
  m->width = static_cast<int32_t>(w);
  m->height = static_cast<int32_t>(h);
  m->plane[0] = p;
  if (packed) {
    m->pitch[0] = 2 * W;
    // Luma 0, chroma 128: the chroma bytes sit at 1 and 3 (luma first) or 0 and 2.
    const int32_t c0 = (nFormat == PIXFMT_UYVY || nFormat == PIXFMT_VYUY || nFormat == PIXFMT_UYVY_B ||
                        nFormat == PIXFMT_VYUY_B)
                           ? 0
                           : 1;
    for (int64_t k = 0; k < bytes; ++k) p[k] = ((k & 1) == c0) ? 128 : 0;
  } else {
    m->pitch[0] = W;
    MMemSet(p, 0, static_cast<size_t>(W) * H);
    if (nFormat != PIXFMT_GRAY) {
      m->plane[1] = p + static_cast<int64_t>(W) * H;
      // The bytes after the luma are the one interleaved plane or both I420 planes, so a single
      // fill covers either. In the 104 x 52 case that is 2704 bytes, and the third I420 plane
      // starts 52 * 26 = 1352 into them.
      MMemSet(m->plane[1], 128, static_cast<size_t>(bytes - static_cast<int64_t>(W) * H));
      if (nFormat == PIXFMT_I420) {
        m->pitch[1] = m->pitch[2] = W / 2;
        m->plane[2] = m->plane[1] + static_cast<int64_t>(W / 2) * (H / 2);
      } else {
        m->pitch[1] = W;
      }
    }
  }
  *pImage = m;
  return RES_OK;
}

LUMI_API int32_t ISG_CopyRectPixels(ImageMatrix* dst, const ImageMatrix* src, uint32_t nFormat, const ImageRect* rect,
                                    int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY) {
  if (!dst || !src || !rect || !dst->plane[0] || !src->plane[0]) return RES_INVALID_ARG;
  const bool packed = nFormat >= PIXFMT_YUYV && nFormat <= PIXFMT_VYUY_B;
  if (nFormat != PIXFMT_I420 && nFormat != PIXFMT_GRAY && !StoreFormat(nFormat) && !packed) return RES_UNSUPPORTED;
  const int64_t w64 = static_cast<int64_t>(rect->right) - rect->left, h64 = static_cast<int64_t>(rect->bottom) - rect->top;
  // The rectangle supplies just the size; the positions come from the srcX, srcY, dstX and dstY
  // arguments. An empty rectangle counts as done.
  if (w64 <= 0 || h64 <= 0 || w64 > INT32_MAX || h64 > INT32_MAX) return RES_OK;
  const int32_t w = static_cast<int32_t>(w64), h = static_cast<int32_t>(h64);
  if (!AreaInside(src, srcX, srcY, w, h) || !AreaInside(dst, dstX, dstY, w, h)) return RES_INVALID_ARG;
  const int32_t bpp = packed ? 2 : 1;
  // AreaInside works on widths, so the pitch must hold a full row for the byte offsets below to
  // stay within it. The nFormat argument decides the layout; the images' own format fields are not
  // consulted.
  if (src->pitch[0] < bpp * src->width || dst->pitch[0] < bpp * dst->width) return RES_INVALID_ARG;
  CopyRows(dst->plane[0] + static_cast<int64_t>(dstY) * dst->pitch[0] + static_cast<int64_t>(bpp) * dstX,
           dst->pitch[0], src->plane[0] + static_cast<int64_t>(srcY) * src->pitch[0] + static_cast<int64_t>(bpp) * srcX,
           src->pitch[0], bpp * w, h);
  if (nFormat == PIXFMT_GRAY || packed) return RES_OK;
  // Chroma with the rows of even source rows; whole chroma samples (pairs) covering the area,
  // clipped to each image's chroma width.
  const int32_t first = srcX >> 1, last = (srcX + w - 1) >> 1;
  // With srcX = 3 and w = 4 the columns 3 to 6 touch samples 1 to 3, so n is 3. In a destination 4
  // pixels wide, written from column 0, dCw is 2 and n drops to 2.
  int32_t n = last - first + 1;
  const int32_t dFirst = dstX >> 1;
  const int32_t sCw = (src->width + 1) >> 1, dCw = (dst->width + 1) >> 1;
  if (first + n > sCw) n = sCw - first;
  if (dFirst + n > dCw) n = dCw - dFirst;
  const int32_t sRows = src->height >> 1, dRows = dst->height >> 1;
  for (int32_t r = 0; r < h; ++r) {
    // Two luma rows share a chroma row, so copying on even source rows takes each one once. With
    // srcY = 1, dstY = 0 and h = 4, r = 1 and 3 copy chroma rows 1 and 2 to rows 0 and 1.
    if (((srcY + r) & 1) != 0) continue;
    const int32_t sr = (srcY + r) >> 1, dr = (dstY + r) >> 1;
    // The row counts round down, so the last luma row of an image with odd height has no chroma
    // row to copy.
    if (sr >= sRows || dr >= dRows) continue;
    if (nFormat == PIXFMT_I420) {
      // The chroma planes are checked just when a row needs them; the luma has already been copied
      // if this returns an error.
      if (!src->plane[1] || !src->plane[2] || !dst->plane[1] || !dst->plane[2]) return RES_INVALID_ARG;
      for (int q = 1; q <= 2; ++q) {
        // The pitch limits the run as well, because a rounded-up chroma width can exceed it.
        const int32_t sn = src->pitch[q] - first < n ? src->pitch[q] - first : n;
        const int32_t m = dst->pitch[q] - dFirst < sn ? dst->pitch[q] - dFirst : sn;
        if (m > 0)
          MMemCpy(dst->plane[q] + static_cast<int64_t>(dr) * dst->pitch[q] + dFirst,
                  src->plane[q] + static_cast<int64_t>(sr) * src->pitch[q] + first, static_cast<size_t>(m));
      }
    } else {
      if (!src->plane[1] || !dst->plane[1]) return RES_INVALID_ARG;
      int32_t bytes = 2 * n;
      // A pair count rounded up for an odd width may pass the end of the row: width 5 with pitch 5
      // gives 3 pairs or 6 bytes, cut to 5 here.
      if (src->pitch[1] - 2 * first < bytes) bytes = src->pitch[1] - 2 * first;
      if (dst->pitch[1] - 2 * dFirst < bytes) bytes = dst->pitch[1] - 2 * dFirst;
      if (bytes > 0)
        MMemCpy(dst->plane[1] + static_cast<int64_t>(dr) * dst->pitch[1] + 2 * dFirst,
                src->plane[1] + static_cast<int64_t>(sr) * src->pitch[1] + 2 * first, static_cast<size_t>(bytes));
    }
  }
  return RES_OK;
}

}  // extern "C"
