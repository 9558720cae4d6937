// The panorama render at the stitch: canvas and crop from the frames' coverage, the frames of
// the first capture row placed one after the other with their brightness offsets, each joined
// to what is placed along a seam, and the cropped result handed out as a view.
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_render.h"
#include "mmem.h"

// Builds the panorama in the engine's result image from the already projected frames of row 0.
// RSE_SBMStitchBlendRun leads to SBMRenderStitch_new, which sizes the canvas and crop, lays out
// the result planes, then brightens, blends and copies frame after frame, and finally cuts the
// result to the covered area. The result mask records what has been written and the rectangle
// placed bounds the frames so far; both feed the next seam. A frame's projected buffer is freed
// once it is copied, so a second render needs a new projection. Several failures before that loop
// fall back to SBMOutputFirstImage, while frame 0's buffer still exists.
#define RSE_UNIT "StitchEngine/SEK/SEKBlend"
#include "SEKLog.h"

namespace {

bool Empty(const ImageRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Disjoint inputs give crossed edges, which become all zeros: 0 to 10 and 20 to 30 would otherwise
// leave left 20 and right 10.
ImageRect Intersect(const ImageRect& a, const ImageRect& b) {
  ImageRect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
              a.bottom < b.bottom ? a.bottom : b.bottom};
  if (Empty(r)) r = ImageRect{0, 0, 0, 0};
  return r;
}

// Bounding box of both. An empty side is ignored, since its 0, 0 corner would otherwise pull the
// box to the origin.
ImageRect Union(const ImageRect& a, const ImageRect& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return ImageRect{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
                   a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}

bool Renderable(uint32_t f) {
  return f == PIXFMT_I420 || f == PIXFMT_NV12 || f == PIXFMT_NV21 || f == PIXFMT_YUYV || f == PIXFMT_YVYU ||
         f == PIXFMT_GRAY;
}

// Returns a cleared mask owned by the caller, to be given back with DropMask. A width or height of
// zero or less counts as a failure, as happens for a row without frames.
MMMask* NewMask(MemMgrEx* pool, int32_t w, int32_t h) {
  MMMask* m = static_cast<MMMask*>(MMemAlloc_EX(pool, sizeof(MMMask)));
  if (!m) {
    RSE_LOG("no memory");
    return nullptr;
  }
  MMemSet(m, 0, sizeof(MMMask));
  if (w <= 0 || h <= 0 || !RSE_MMCreateMask(m, static_cast<uint32_t>(w), static_cast<uint32_t>(h), pool)) {
    MMemFree_EX(pool, m);
    return nullptr;
  }
  RSE_MMClearMask(m);
  return m;
}

void DropMask(MemMgrEx* pool, MMMask*& m) {
  if (!m) return;
  RSE_MMReleaseMask(pool, m);
  MMemFree_EX(pool, m);
  m = nullptr;
}

// Corners held to i32: a caller's record may hold faces at its ends.
int32_t Moved(int32_t v, int32_t d) {
  const int64_t m = int64_t{v} + d;
  return m < INT32_MIN ? INT32_MIN : m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
}

void OffsetFaces(FaceResult* faces, int32_t dx, int32_t dy) {
  if (!faces || !faces->pRects) return;
  for (int32_t k = 0; k < faces->nCount; ++k) {
    int32_t* r = faces->pRects + 4 * k;
    r[0] = Moved(r[0], dx), r[1] = Moved(r[1], dy), r[2] = Moved(r[2], dx), r[3] = Moved(r[3], dy);
  }
}

// Adds the offset to the luma plane in place, where the mask has its bit set; chroma is left
// alone. Mask bits run from the lowest up: x = 10 is bit 2 of byte 1. Sums are clamped, so 250 +
// 20 gives 255.
void Brighten(ImageMatrix* img, const MMMask* mask, int32_t offset) {
  if (!offset || !img->plane[0]) return;
  for (int32_t y = 0; y < img->height && static_cast<uint32_t>(y) < mask->height; ++y) {
    uint8_t* row = img->plane[0] + static_cast<ptrdiff_t>(y) * img->pitch[0];
    const uint8_t* bits = mask->bits + static_cast<size_t>(y) * mask->stride;
    for (int32_t x = 0; x < img->width && static_cast<uint32_t>(x) < mask->width; ++x) {
      if (!((bits[x >> 3] >> (x & 7)) & 1)) continue;
      const int32_t v = row[x] + offset;
      row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // namespace

extern "C" {

LUMI_API void SBMOutputFirstImage(MosaicLayoutRecord* layout) {
  if (!layout || !layout->pEngine) return;
  NprsEngine* e = layout->pEngine;
  ImageMatrix* result = e->pResultImage;
  if (!result || !e->pProjected || !layout->pOutlines) return;
  const ImageMatrix* img = static_cast<const ImageMatrix*>(e->pProjected[0].pBuffer);
  const MMMask* mask = static_cast<const MMMask*>(e->pProjected[0].pMask);
  // The caller always gets a consistent record: empty unless frame 0 fits the result buffer.
  result->width = 0;
  result->height = 0;
  if (!img || !mask || !result->plane[0]) return;
  // The frame is copied as one block of 1.5 bytes a pixel, 460800 for 640 by 480, so its planes
  // have to follow plane[0] without gaps.
  const int64_t bytes = int64_t{img->width} * img->height * 3 / 2;
  if (bytes <= 0 || bytes > e->nResultBufSize) return;
  const ImageRect bounds = layout->pOutlines[0].rcBounds;
  ImageRect rc{};
  SBMSearchCropRect(&rc, mask, &bounds, layout->nPanoWidth, e->bFullCircle);
  result->format = img->format;
  result->width = img->width;
  result->height = img->height;
  result->pitch[0] = img->pitch[0];
  result->pitch[1] = img->pitch[1];
  MMemCpy(result->plane[0], img->plane[0], static_cast<size_t>(bytes));
  result->plane[1] = result->plane[0] + static_cast<ptrdiff_t>(img->height) * img->pitch[0];
  if (img->format == PIXFMT_I420) {
    result->pitch[2] = img->pitch[2];
    result->plane[2] = result->plane[1] + static_cast<ptrdiff_t>(img->height / 2) * img->pitch[1];
  }
  // Source and target are the same record, so on success it describes the crop inside the copied
  // block; on failure it goes back to empty.
  if (SBMGetSubImage(result, result, &rc) != 0) {
    result->width = 0;
    result->height = 0;
  }
}

LUMI_API int32_t SBMRenderStitch_new(MosaicLayoutRecord* layout) {
  if (!layout || !layout->pEngine) return 2;
  NprsEngine* e = layout->pEngine;
  ImageMatrix* result = e->pResultImage;
  MemMgrEx* pool = e->pMemPool;
  if (!result || !e->pProjected || !layout->pOutlines) return 2;
  const int32_t n = (e->pRowCounts && e->ppRows && e->ppRows[0]) ? e->pRowCounts[0] : 0;
  const int32_t* f = n > 0 ? e->ppRows[0] : nullptr;
  for (int32_t k = 0; k < n; ++k)
    if (f[k] < 0 || f[k] >= RSE_MAX_FRAMES) return 2;

  // 1. Canvas over the outlines of row 0.
  ImageRect canvas{0, 0, 0, 0};
  if (n > 0) {
    ImageRect box = layout->pOutlines[f[0]].rcBounds;
    for (int32_t k = 1; k < n; ++k) box = Union(box, layout->pOutlines[f[k]].rcBounds);
    // Corners go down to even values and sizes up to multiples of 16: a box from -3 to 100 starts
    // at -4, its width 104 becomes 112 and the right edge 108.
    canvas.left = box.left & ~1;
    canvas.top = box.top & ~1;
    canvas.right = canvas.left + ((box.right - canvas.left + 15) & ~15);
    canvas.bottom = canvas.top + ((box.bottom - canvas.top + 15) & ~15);
  }
  const int32_t cw = canvas.right - canvas.left, ch = canvas.bottom - canvas.top;

  // 2. Heap mode: the result buffer is made here.
  if (!pool && !result->plane[0]) {
    // Room for 1.5 bytes per canvas pixel, so 1600 by 800 takes 1920000 bytes. An empty canvas or
    // a size past the signed 32-bit range is treated like a failed allocation.
    const int64_t bytes = int64_t{cw} * ch * 3 / 2;
    void* p = bytes > 0 && bytes <= INT32_MAX ? MMemAlloc_EX(e->pStagePool, static_cast<uint32_t>(bytes)) : nullptr;
    if (!p) {
      RSE_LOG_FAIL("alloc ResultImage fails\n");
      return 4;
    }
    result->plane[0] = static_cast<uint8_t*>(p);
    e->pResultBuffer = p;
    e->nResultBufSize = static_cast<int32_t>(bytes);
  }

  // 3.-6. Canvas, union of the coverage, crop.
  layout->rcCanvas = canvas;
  result->width = cw;
  result->height = ch;
  MMMask* unionMask = NewMask(pool, cw, ch);
  if (!unionMask) {
    RSE_LOG_FAIL("alloc mask fails\n");
    SBMOutputFirstImage(layout);
    return 4;
  }
  for (int32_t k = 0; k < n; ++k) {
    const MMMask* m = static_cast<const MMMask*>(e->pProjected[f[k]].pMask);
    const ImageRect b = layout->pOutlines[f[k]].rcBounds;
    const ImageRect r = Intersect(b, canvas);
    if (m && m->bits && !Empty(r)) RSE_MMCopySubMask(unionMask, m, &r, &b, &canvas);
  }
  ImageRect crop{};
  SBMSearchCropRect(&crop, unionMask, &canvas, layout->nPanoWidth, e->bFullCircle);
  // The search counts from the canvas corner; this brings the crop into the coordinates of the
  // outlines, which are intersected with it below.
  RSE_SRMOffsetRect(&crop, canvas.left, canvas.top);
  RSE_MMClearMask(unionMask);
  DropMask(pool, unionMask);
  layout->rcCanvas = crop;
  const int32_t W = crop.right - crop.left, H = crop.bottom - crop.top;
  result->width = W;
  result->height = H;

  // 7.-8. Format and size.
  const uint32_t fmt = e->nFormat;
  if (!Renderable(fmt)) {
    SBMOutputFirstImage(layout);
    return 3;
  }
  // Bytes per pixel: a 1000 by 500 crop needs 1000000 as YUYV, 750000 as NV12 and 500000 as gray.
  const float factor = (fmt == PIXFMT_YUYV || fmt == PIXFMT_YVYU) ? 2.0f : fmt == PIXFMT_GRAY ? 1.0f : 1.5f;
  const int64_t need = static_cast<int64_t>(static_cast<float>(int64_t{W} * H) * factor);
  if (W <= 0 || H <= 0 || need > e->nResultBufSize || !result->plane[0]) {
    SBMOutputFirstImage(layout);
    return 4;
  }

  // 9. Result planes and mask.
  uint8_t* buf = result->plane[0];
  const size_t luma = static_cast<size_t>(W) * H;
  result->format = fmt;
  result->plane[1] = result->plane[2] = result->plane[3] = nullptr;
  result->pitch[1] = result->pitch[2] = result->pitch[3] = 0;
  if (fmt == PIXFMT_YUYV || fmt == PIXFMT_YVYU) {
    result->pitch[0] = 2 * W;
    MMemSet(buf, 0, 2 * luma);
  } else if (fmt == PIXFMT_GRAY) {
    result->pitch[0] = W;
    MMemSet(buf, 0, luma);
  } else {
    result->pitch[0] = W;
    MMemSet(buf, 0, luma);
    // 128 is neutral chroma, so areas no frame reaches stay black without a tint.
    MMemSet(buf + luma, 128, luma / 2);
    result->plane[1] = buf + luma;
    if (fmt == PIXFMT_I420) {
      result->pitch[1] = result->pitch[2] = W / 2;
      result->plane[2] = buf + luma + luma / 4;
    } else {
      result->pitch[1] = W;
    }
  }
  MMMask* resultMask = NewMask(pool, W, H);
  if (!resultMask) {
    SBMOutputFirstImage(layout);
    RSE_LOG_FAIL("alloc mask fails\n");
    return 4;
  }

  // 10. Frames one after the other.
  ImageRect placed{0, 0, 0, 0};
  for (int32_t k = 0; k < n; ++k) {
    const int32_t i = f[k];
    ImageMatrix* img = static_cast<ImageMatrix*>(e->pProjected[i].pBuffer);
    MMMask* mask = static_cast<MMMask*>(e->pProjected[i].pMask);
    if (!img || (img->format != PIXFMT_NV12 && img->format != PIXFMT_NV21)) {
      RSE_LOG_FAIL("umsupported color format!");
      DropMask(pool, resultMask);
      return 2;
    }
    if (!mask || !mask->bits) {
      RSE_LOG_FAIL("null src point: %d", i);
      DropMask(pool, resultMask);
      return 4;
    }
    // Has to come before the seam and the copy, which both work on the changed pixels.
    Brighten(img, mask, e->pFrames ? e->pFrames[i].nBrightOffset : 0);
    const ImageRect r = layout->pOutlines[i].rcBounds;
    if (Empty(r)) {
      DropMask(pool, resultMask);
      return 2;
    }
    FaceResult* faces = layout->pProjectedFaces;
    if (k == 0 || Empty(placed)) {
      placed = k == 0 ? Intersect(r, crop) : Union(placed, r);
    } else {
      // The later unions add r unclipped, so placed can reach past the crop, hence the second
      // intersection.
      const ImageRect O = Intersect(Intersect(placed, r), crop);
      if (!Empty(O)) {
        // Sums of opposite edges compare the centres without halving: a frame from 400 to 900 has
        // 1300 against 600 for a placed area from 0 to 600, so it goes second.
        const bool frameFirst = e->bProjHorizontal ? r.left + r.right < placed.left + placed.right
                                                   : r.top + r.bottom < placed.top + placed.bottom;
        // The previous frame's faces have already been moved to crop coordinates, while this
        // frame's still count from its outline, so each list matches the image it is passed with.
        FaceResult* own = faces ? &faces[i] : nullptr;
        FaceResult* prev = faces ? &faces[f[k - 1]] : nullptr;
        DeghostBlend blend;
        if (frameFirst)
          RSE_DBMCreateDeghostBlend_Face(&blend, e, img, mask, result, resultMask, 1, own, prev, &placed, i, f[k - 1]);
        else
          RSE_DBMCreateDeghostBlend_Face(&blend, e, result, resultMask, img, mask, 0, prev, own, &placed, f[k - 1], i);
        const int32_t code = RSE_DBMDeghostBlendRun(&blend, &O, frameFirst ? &r : &crop, frameFirst ? &crop : &r,
                                                    e->bProjHorizontal, 0, 100);
        RSE_DBMReleaseDeghostBlend(&blend, pool);
        if (code != 0) {
          // What is placed stays: the panorama is finished from it.
          RSE_LOG_FAIL("blend fails\n");
          RSE_LOG_FAIL("blending: %d\n", k);
          // Neither this frame nor the later ones are copied, and the return value then comes from
          // SBMGetSubImage.
          break;
        }
      }
      placed = Union(placed, r);
    }
    const ImageRect copy = Intersect(r, crop);
    SBMCopyImageWithMask(result, resultMask, img, mask, img->format, &copy, &r, &crop);
    // With r.left = 300 and crop.left = 40, a face edge at 12 moves to 272.
    if (faces) OffsetFaces(&faces[i], r.left - crop.left, r.top - crop.top);
    MMemFree_EX(pool, e->pProjected[i].pBuffer);
    // Clearing the entry keeps the freed buffer from being used again; a second render would stop
    // at the image check of this loop.
    e->pProjected[i].pBuffer = nullptr;
    e->pProjected[i].pMask = nullptr;
  }

  // 11. The final rectangle inside what was written.
  ImageRect rc{};
  // rc counts from the corner of the result image, so unlike the first crop it needs no offset
  // before the cut.
  SBMSearchCropRect(&rc, resultMask, &crop, layout->nPanoWidth, e->bFullCircle);
  layout->rcResult = rc;
  e->rcResult = rc;
  const int32_t code = SBMGetSubImage(result, result, &rc);
  DropMask(pool, resultMask);
  RSE_LOG("Blending success! image size[%d, %d]\n", result->width, result->height);
  return code;
}

LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine* engine) {
  if (!engine || !engine->pLayout) return 2;
  return SBMRenderStitch_new(engine->pLayout);
}

}  // extern "C"
