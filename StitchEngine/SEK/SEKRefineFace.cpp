// Faces of a projected frame: each face rectangle is mapped into the projected image, detected
// again on a small crop there and fitted with the outline tracker, so that seams can keep out
// of the bent and shifted faces.
#include "SEKEngine.h"
#include "lumi_face.h"
#include "lumi_face_types.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_weights.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKBlend"
#include "SEKLog.h"

namespace {

inline int32_t Even(int32_t v) { return v & ~1; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

int32_t FoldCode(int32_t c) {
  if (c == 2 || c == 6 || c == 7) return 2;
  if (c == 3 || c == 10 || c == 11) return 3;
  if (c == 4 || c == 8 || c == 9) return 4;
  return 1;
}

void FreeCrop(ImageMatrix* img, MMMask* mask, MemMgrEx* pool) {
  if (mask) {
    RSE_MMReleaseMask(pool, mask);
    MMemFree_EX(pool, mask);
  }
  if (img) {
    MMemFree_EX(pool, img->plane[0]);
    MMemFree_EX(pool, img);
  }
}

// The box the outline points 1, 3 and 15 of the first face describe, in crop pixels.
ImageRect OutlineBox(const FaceOutlinePoints& o, int32_t c, bool vertical) {
  const int32_t x1 = o.pts[1][0], y1 = o.pts[1][1], x3 = o.pts[3][0], y3 = o.pts[3][1];
  const int32_t x15 = o.pts[15][0], y15 = o.pts[15][1];
  if (vertical) {
    const int32_t m = (x15 + x3) / 2;
    if (c != 2) {
      const int32_t d = (2 * (m - x1)) / 8, e = (y15 - y3) / 2;
      return ImageRect{x1 - d, y3 - e, 2 * m - x1 + d, y15 + e};
    }
    const int32_t d = (x1 - (2 * m - x1)) / 8, e = (y3 - y15) / 2;
    return ImageRect{2 * m - x1 - d, y15 - e, x1 + d, y3 + e};
  }
  const int32_t q = (y3 + y15) / 2;
  if (c != 4) {
    const int32_t g = (x15 - x3) / 2, h = (y1 - (2 * q - y1)) / 8;
    return ImageRect{x3 - g, 2 * q - y1 - h, x15 + g, y1 + h};
  }
  const int32_t g = (x3 - x15) / 2, h = (2 * (q - y1)) / 8;
  return ImageRect{x15 - g, y1 - h, x3 + g, 2 * q - y1 + h};
}

}  // namespace

extern "C" {

LUMI_API int32_t SBMRefineFaceRects(FaceResult* outFaces, MosaicLayoutRecord* layout, const ImageMatrix* image,
                                    const MMMask* mask, const FaceResult* faces, int32_t i) {
  if (!outFaces || !layout || !layout->pEngine || !layout->pOutlines || !faces || i < 0 || i >= RSE_MAX_FRAMES)
    return 2;
  NprsEngine* e = layout->pEngine;
  MemMgrEx* pool = e->pStagePool;
  const ImageRect O = layout->pOutlines[i].rcBounds;
  const int32_t OW = O.right - O.left, OH = O.bottom - O.top;
  const bool vertical = e->bProjVertical != 0;
  const int32_t n = faces->nCount < 8 ? faces->nCount : 8;
  outFaces->nCount = 0;
  for (int32_t k = 0; k < n; ++k) {
    FaceResult* found = nullptr;
    int32_t code = RSE_NFD_CreateFaceResult(&found, 8, pool);
    if (code != 0) return code;
    ImageRect P;
    RSE_PWSProjectFaceRect(&P, layout, faces->pRects + 4 * k, i);
    const int32_t pl = P.left, pt = P.top, pr = P.right, pb = P.bottom, pw = pr - pl, ph = pb - pt;
    ImageRect C;
    if (vertical)
      C = ImageRect{Max(Even(pl - pw / 3), 0), Max(Even(pt - ph / 3), 0), Min(Even(pr + pw / 2), OW),
                    Min(Even(pb + ph / 3), OH)};
    else
      C = ImageRect{Max(Even(pl - pw / 3), 0), Max(Even(pt - ph / 2), 0), Min(Even(pr + pw / 3), OW),
                    Min(Even(pb + ph / 3), OH)};
    if (C.right - C.left > OW * 85 / 100 || C.bottom - C.top > OH * 85 / 100) C = P;
    int32_t* outRect = outFaces->pRects + 4 * k;
    outRect[0] = pl, outRect[1] = pt, outRect[2] = pr, outRect[3] = pb;
    RSE_SRMOffsetRect(&C, O.left, O.top);
    if (RSE_SRMIsRectEmpty(&C)) {
      RSE_NFD_ReleaseFaceResult(&found, pool);
      outFaces->nCount = 0;
      return 0;
    }
    ImageMatrix* crop = nullptr;
    MMMask* cropMask = nullptr;
    code = RSE_SBMAllocImageAndMask(&crop, &cropMask, &C, pool, image->format);
    if (code != 0) {
      RSE_NFD_ReleaseFaceResult(&found, pool);
      return code;
    }
    SBMCopyImageWithMask(crop, cropMask, image, mask, image->format, &C, &O, &C);
    code = RSE_SEK_NFD_StillImageFaceDetection(e->pFaceDetect, crop, found, 0, 0, 0, 0);
    if (code != 0) {
      FreeCrop(crop, cropMask, pool);
      RSE_NFD_ReleaseFaceResult(&found, pool);
      return code;
    }
    const int32_t CW = C.right - C.left, CH = C.bottom - C.top;
    if (found->nCount == 0) {
      if (vertical) {
        outRect[0] = Max(Even(pl - pw / 2), 0), outRect[1] = Max(Even(pt - ph / 6), 0);
        outRect[2] = Min(Even(pr + pw / 2), OW), outRect[3] = Min(Even(pb + ph / 6), OH);
      } else {
        outRect[0] = Max(Even(pl - pw / 6), 0), outRect[1] = Max(Even(pt - ph / 2), 0);
        outRect[2] = Min(Even(pr + pw / 6), OW), outRect[3] = Min(Even(pb + ph / 5), OH);
      }
    } else {
      int32_t pick = 0;
      if (found->nCount >= 2) {
        int32_t best = INT32_MAX;
        for (int32_t f = 0; f < found->nCount; ++f) {
          const int32_t* r = found->pRects + 4 * f;
          int32_t dy = (r[1] + r[3]) / 2 - CH / 2, dx = (r[0] + r[2]) / 2 - CW / 2;
          const int32_t d = (dy < 0 ? -dy : dy) + (dx < 0 ? -dx : dx);
          if (d < best) {
            best = d;
            pick = f;
          }
        }
      }
      const int32_t* r = found->pRects + 4 * pick;
      // One face for the tracker: (x, y, width, height) and the folded code.
      FaceResult* list = nullptr;
      FaceOutlinePoints* pts = nullptr;
      if (RSE_NFD_CreateFaceResult(&list, 1, pool) == 0)
        pts = static_cast<FaceOutlinePoints*>(MMemAlloc_EX(pool, sizeof(FaceOutlinePoints)));
      if (!list || !pts) {
        RSE_NFD_ReleaseFaceResult(&list, pool);
        MMemFree_EX(pool, pts);
        FreeCrop(crop, cropMask, pool);
        RSE_NFD_ReleaseFaceResult(&found, pool);
        outFaces->nCount = faces->nCount;
        return 0;
      }
      MMemSet(pts, 0, sizeof(FaceOutlinePoints));
      list->nCount = 1;
      list->pRects[0] = r[0], list->pRects[1] = r[1], list->pRects[2] = r[2] - r[0], list->pRects[3] = r[3] - r[1];
      const int32_t c = FoldCode(found->pCodes[pick]);
      list->pCodes[0] = c;
      ImageMatrix view = *crop;
      view.pitch[0] = 0;
      if (RSE_SEK_fot_search(e->pFotTracker, &view, list, 0, pts, 0) == 0) {
        RSE_SEK_fot_search(e->pFotTracker, &view, list, 2, pts, 0);
        ImageRect box = OutlineBox(*pts, c, vertical);
        RSE_SRMOffsetRect(&box, C.left - O.left, C.top - O.top);
        outRect[0] = box.left, outRect[1] = box.top, outRect[2] = box.right, outRect[3] = box.bottom;
      }
      RSE_NFD_ReleaseFaceResult(&list, pool);
      MMemFree_EX(pool, pts);
    }
    outFaces->pCodes[k] = faces->pCodes[k];
    outFaces->nCount = k + 1;  // a later failure keeps the faces finished so far
    FreeCrop(crop, cropMask, pool);
    RSE_NFD_ReleaseFaceResult(&found, pool);
  }
  outFaces->nCount = n;
  return 0;
}

LUMI_API int32_t RSE_RefinFaceRect(MosaicLayoutRecord* layout, int32_t i) {
  if (!layout || !layout->pEngine || !layout->pProjectedFaces || i < 0 || i >= RSE_MAX_FRAMES) return 2;
  NprsEngine* e = layout->pEngine;
  FaceResult* out = &layout->pProjectedFaces[i];
  out->nCount = 0;
  if (!e->pFrames || !e->pProjected || !e->pFrames[i].pFaces || e->pFrames[i].pFaces->nCount <= 0) return 0;
  const ImageMatrix* image = static_cast<const ImageMatrix*>(e->pProjected[i].pBuffer);
  const MMMask* mask = static_cast<const MMMask*>(e->pProjected[i].pMask);
  if (!image || !mask) return 2;
  const int32_t code = SBMRefineFaceRects(out, layout, image, mask, e->pFrames[i].pFaces, i);
  const ImageRect O = layout->pOutlines[i].rcBounds;
  const int32_t W = O.right - O.left, H = O.bottom - O.top;
  for (int32_t k = 0; k < out->nCount; ++k) {
    int32_t* r = out->pRects + 4 * k;
    if (r[0] < 0) r[0] = 0;
    if (r[1] < 0) r[1] = 0;
    if (r[2] > W) r[2] = W;
    if (r[3] > H) r[3] = H;
  }
  return code;
}

}  // extern "C"
