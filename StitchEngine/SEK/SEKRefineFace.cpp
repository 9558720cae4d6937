// Faces of a projected frame: each face rectangle is mapped into the projected image, detected
// again on a small crop there and fitted with the outline tracker, so that seams can keep out
// of the bent and shifted faces.
#include "SEKEngine.h"
#include "lumi_face.h"
#include "lumi_face_outline.h"
#include "lumi_face_types.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_weights.h"
#include "lumi_tracking.h"
#include "mmem.h"

// Turns the faces found on a source frame into rectangles measured from the corner of that frame's
// projected outline. RSE_RefinFaceRect takes one frame's faces and buffers from the engine and
// passes them to SBMRefineFaceRects, which works with the engine's own detector and tracker and no
// lock. SBMSmallRectFD_MT serves several frames: it creates a detector and tracker for the call,
// lists the faces as tasks and holds the engine's lock around pool work. Both ways end in
// RefineOneFace, which raises the output count as it finishes a face, so a frame's faces have to
// be taken in ascending order.
#define RSE_UNIT "StitchEngine/SEK/SEKBlend"
#include "SEKLog.h"

namespace {

constexpr int32_t kFaceCapacity = 8;

inline int32_t Even(int32_t v) { return v & ~1; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Groups the detector's codes into four classes: 6 and 7 count as 2, 10 and 11 as 3, 8 and 9 as 4,
// and other values, 0 included, as 1. OutlineBox then tells 2 apart in vertical sweeps and 4 in
// horizontal ones.
int32_t FoldCode(int32_t c) {
  if (c == 2 || c == 6 || c == 7) return 2;
  if (c == 3 || c == 10 || c == 11) return 3;
  if (c == 4 || c == 8 || c == 9) return 4;
  return 1;
}

// Holds the refinement's lock (when it has one) for one allocation or release.
class PoolGuard {
 public:
  explicit PoolGuard(SyncVariable* v) : v_(v) {
    if (v_) LockSynVariable(v_);
  }
  ~PoolGuard() {
    if (v_) UnLockSynVariable(v_);
  }
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;

 private:
  SyncVariable* v_;
};

// What one face's refinement works with: the pool of its scratch, the face engines, and the
// lock its allocations and releases are made under (null: none).
struct RefineCtx {
  MosaicLayoutRecord* layout;
  MemMgrEx* pool;
  FaceDetection* detector;
  FotTracker* tracker;
  SyncVariable* lock;
};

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
  const int32_t x1 = o.pts[2 * 1], y1 = o.pts[2 * 1 + 1], x3 = o.pts[2 * 3], y3 = o.pts[2 * 3 + 1];
  const int32_t x15 = o.pts[2 * 15], y15 = o.pts[2 * 15 + 1];
  if (vertical) {
    // Points 3 and 15 give the middle m, and point 1 is mirrored across it for the opposite side.
    // With x1 = 20, x3 = 58, x15 = 62, y3 = 40 and y15 = 80, m is 60, d is 10 and e is 20, so the
    // box is 10, 20, 110, 100.
    const int32_t m = (x15 + x3) / 2;
    if (c != 2) {
      const int32_t d = (2 * (m - x1)) / 8, e = (y15 - y3) / 2;
      return ImageRect{x1 - d, y3 - e, 2 * m - x1 + d, y15 + e};
    }
    // For code 2 point 1 lies on the right and point 15 above point 3, so the differences are
    // turned round to keep the margins positive.
    const int32_t d = (x1 - (2 * m - x1)) / 8, e = (y3 - y15) / 2;
    return ImageRect{2 * m - x1 - d, y15 - e, x1 + d, y3 + e};
  }
  // The same construction with the axes swapped: q is the middle height, and point 1 gives the
  // lower edge, or the upper one for code 4.
  const int32_t q = (y3 + y15) / 2;
  if (c != 4) {
    const int32_t g = (x15 - x3) / 2, h = (y1 - (2 * q - y1)) / 8;
    return ImageRect{x3 - g, 2 * q - y1 - h, x15 + g, y1 + h};
  }
  const int32_t g = (x3 - x15) / 2, h = (2 * (q - y1)) / 8;
  return ImageRect{x15 - g, y1 - h, x3 + g, 2 * q - y1 + h};
}

// Refines face k of frame i into output rectangle k. A non-zero result is a failure that ends
// the refinement; *frameDone tells that the frame's refinement ended here without one (its
// output count is then final).
int32_t RefineOneFace(const RefineCtx& c, FaceResult* outFaces, const ImageMatrix* image, const MMMask* mask,
                      const FaceResult* faces, int32_t i, int32_t k, bool* frameDone) {
  *frameDone = false;
  MosaicLayoutRecord* layout = c.layout;
  const NprsEngine* e = layout->pEngine;
  MemMgrEx* pool = c.pool;
  const ImageRect O = layout->pOutlines[i].rcBounds;
  const int32_t OW = O.right - O.left, OH = O.bottom - O.top;
  const bool vertical = e->bProjVertical != 0;
  FaceResult* found = nullptr;
  int32_t code;
  {
    PoolGuard g(c.lock);
    code = RSE_NFD_CreateFaceResult(&found, kFaceCapacity, pool);
  }
  if (code != 0) return code;
  // Takes the lock itself, so it has to be called outside a block that already holds a PoolGuard.
  auto releaseFound = [&] {
    PoolGuard g(c.lock);
    RSE_NFD_ReleaseFaceResult(&found, pool);
  };
  ImageRect P;
  RSE_PWSProjectFaceRect(&P, layout, faces->pRects + 4 * k, i);
  const int32_t pl = P.left, pt = P.top, pr = P.right, pb = P.bottom, pw = pr - pl, ph = pb - pt;
  ImageRect C;
  // Margins are fractions of the projected face, and the crop is held inside the outline. For pl =
  // 100 and pr = 190 in a vertical sweep, pw is 90, so the crop runs from 70 to 234 (235 made
  // even).
  if (vertical)
    C = ImageRect{Max(Even(pl - pw / 3), 0), Max(Even(pt - ph / 3), 0), Min(Even(pr + pw / 2), OW),
                  Min(Even(pb + ph / 3), OH)};
  else
    C = ImageRect{Max(Even(pl - pw / 3), 0), Max(Even(pt - ph / 2), 0), Min(Even(pr + pw / 3), OW),
                  Min(Even(pb + ph / 3), OH)};
  // A crop over 85 percent of the outline in either direction is replaced by the bare projected
  // rectangle; for OW = 1000 the limit is 850.
  if (C.right - C.left > OW * 85 / 100 || C.bottom - C.top > OH * 85 / 100) C = P;
  int32_t* outRect = outFaces->pRects + 4 * k;
  // Written before the detection so that the projected rectangle remains as the result when the
  // tracker's first search fails.
  outRect[0] = pl, outRect[1] = pt, outRect[2] = pr, outRect[3] = pb;
  RSE_SRMOffsetRect(&C, O.left, O.top);
  if (RSE_SRMIsRectEmpty(&C)) {
    releaseFound();
    // Faces already finished for this frame are dropped along with this one, and the zero return
    // lets the caller carry on.
    outFaces->nCount = 0;
    *frameDone = true;
    return 0;
  }
  ImageMatrix* crop = nullptr;
  MMMask* cropMask = nullptr;
  {
    PoolGuard g(c.lock);
    code = RSE_SBMAllocImageAndMask(&crop, &cropMask, &C, pool, image->format);
  }
  if (code != 0) {
    releaseFound();
    return code;
  }
  auto releaseCrop = [&] {
    PoolGuard g(c.lock);
    FreeCrop(crop, cropMask, pool);
  };
  SBMCopyImageWithMask(crop, cropMask, image, mask, image->format, &C, &O, &C);
  code = RSE_SEK_NFD_StillImageFaceDetection(c.detector, crop, found, 0, 0, 0, 0);
  if (code != 0) {
    releaseCrop();
    releaseFound();
    return code;
  }
  const int32_t CW = C.right - C.left, CH = C.bottom - C.top;
  // Nothing was detected on the crop, so the projected rectangle is widened instead. In a vertical
  // sweep a face 90 wide and 120 high gains 45 on the left and right and 20 at top and bottom,
  // before evening and clamping.
  if (found->nCount <= 0) {
    if (vertical) {
      outRect[0] = Max(Even(pl - pw / 2), 0), outRect[1] = Max(Even(pt - ph / 6), 0);
      outRect[2] = Min(Even(pr + pw / 2), OW), outRect[3] = Min(Even(pb + ph / 6), OH);
    } else {
      outRect[0] = Max(Even(pl - pw / 6), 0), outRect[1] = Max(Even(pt - ph / 2), 0);
      outRect[2] = Min(Even(pr + pw / 6), OW), outRect[3] = Min(Even(pb + ph / 5), OH);
    }
  } else {
    int32_t pick = 0;
    const int32_t nFound = found->nCount < kFaceCapacity ? found->nCount : kFaceCapacity;
    if (nFound >= 2) {
      int64_t best = INT64_MAX;
      for (int32_t f = 0; f < nFound; ++f) {
        const int32_t* r = found->pRects + 4 * f;
        // Distance of the face centre from the crop centre, as the sum of both axes. In a 200 by
        // 200 crop the rectangle 80, 90, 140, 130 has its centre at 110, 110 and scores 20; the
        // strict comparison below keeps the earlier face on a tie.
        const int64_t dy = (int64_t{r[1]} + r[3]) / 2 - CH / 2, dx = (int64_t{r[0]} + r[2]) / 2 - CW / 2;
        const int64_t d = (dy < 0 ? -dy : dy) + (dx < 0 ? -dx : dx);
        if (d < best) {
          best = d;
          pick = f;
        }
      }
    }
    const int32_t* r = found->pRects + 4 * pick;
    // One face for the tracker with its folded code. The tracker wrapper takes the detector's
    // inclusive rectangle and turns it into left, top, width and height itself.
    FaceResult* list = nullptr;
    FaceOutlinePoints* pts = nullptr;
    {
      PoolGuard g(c.lock);
      if (RSE_NFD_CreateFaceResult(&list, 1, pool) == 0)
        pts = static_cast<FaceOutlinePoints*>(MMemAlloc_EX(pool, sizeof(FaceOutlinePoints)));
      if (!list || !pts) {
        RSE_NFD_ReleaseFaceResult(&list, pool);
        MMemFree_EX(pool, pts);
      }
    }
    if (!list || !pts) {
      releaseCrop();
      releaseFound();
      outFaces->nCount = faces->nCount < kFaceCapacity ? faces->nCount : kFaceCapacity;
      *frameDone = true;
      return 0;
    }
    MMemSet(pts, 0, sizeof(FaceOutlinePoints));
    list->nCount = 1;
    list->pRects[0] = r[0], list->pRects[1] = r[1], list->pRects[2] = r[2], list->pRects[3] = r[3];
    const int32_t fc = FoldCode(found->pCodes[pick]);
    list->pCodes[0] = fc;
    // The tracker reads the crop as it is: its own pitch, not a zero one.
    if (RSE_SEK_fot_search(c.tracker, crop, list, 0, pts, 0) == 0) {
      RSE_SEK_fot_search(c.tracker, crop, list, 2, pts, 0);
      ImageRect box = OutlineBox(*pts, fc, vertical);
      // The box counts from the crop's corner; with C.left = 570 and O.left = 500 it moves right
      // by 70 to count from the outline's.
      RSE_SRMOffsetRect(&box, C.left - O.left, C.top - O.top);
      outRect[0] = box.left, outRect[1] = box.top, outRect[2] = box.right, outRect[3] = box.bottom;
    }
    PoolGuard g(c.lock);
    RSE_NFD_ReleaseFaceResult(&list, pool);
    MMemFree_EX(pool, pts);
  }
  // The frame's own code is kept, neither folded nor taken from the detection on the crop.
  outFaces->pCodes[k] = faces->pCodes[k];
  outFaces->nCount = k + 1;  // a later failure keeps the faces finished so far
  releaseCrop();
  releaseFound();
  return 0;
}

// Output rectangles inside the projected image of outline O.
void ClipToOutline(FaceResult* out, const ImageRect& O) {
  const int32_t W = O.right - O.left, H = O.bottom - O.top;
  for (int32_t k = 0; k < out->nCount; ++k) {
    int32_t* r = out->pRects + 4 * k;
    if (r[0] < 0) r[0] = 0;
    if (r[1] < 0) r[1] = 0;
    if (r[2] > W) r[2] = W;
    if (r[3] > H) r[3] = H;
  }
}

struct FaceTask {
  int32_t frame;
  int32_t face;
};

}  // namespace

extern "C" {

LUMI_API int32_t SBMRefineFaceRects(FaceResult* outFaces, MosaicLayoutRecord* layout, const ImageMatrix* image,
                                    const MMMask* mask, const FaceResult* faces, int32_t i) {
  if (!outFaces || !layout || !layout->pEngine || !layout->pOutlines || !faces || !image || !mask || i < 0 ||
      i >= RSE_MAX_FRAMES)
    return 2;
  NprsEngine* e = layout->pEngine;
  // A null lock makes PoolGuard do nothing, so the caller has to keep other users off the stage
  // pool meanwhile.
  const RefineCtx c{layout, e->pStagePool, e->pFaceDetect, e->pFotTracker, nullptr};
  const int32_t n = faces->nCount < kFaceCapacity ? faces->nCount : kFaceCapacity;
  outFaces->nCount = 0;
  for (int32_t k = 0; k < n; ++k) {
    bool done = false;
    const int32_t code = RefineOneFace(c, outFaces, image, mask, faces, i, k, &done);
    if (code != 0 || done) return code;
  }
  outFaces->nCount = n < 0 ? 0 : n;
  return 0;
}

LUMI_API int32_t RSE_RefinFaceRect(MosaicLayoutRecord* layout, int32_t i) {
  if (!layout || !layout->pEngine || !layout->pProjectedFaces || !layout->pOutlines || i < 0 || i >= RSE_MAX_FRAMES)
    return 2;
  NprsEngine* e = layout->pEngine;
  FaceResult* out = &layout->pProjectedFaces[i];
  // Cleared before the early returns below, so a frame without faces ends with an empty list
  // instead of an earlier result.
  out->nCount = 0;
  if (!e->pFrames || !e->pProjected || !e->pFrames[i].pFaces || e->pFrames[i].pFaces->nCount <= 0) return 0;
  const ImageMatrix* image = static_cast<const ImageMatrix*>(e->pProjected[i].pBuffer);
  const MMMask* mask = static_cast<const MMMask*>(e->pProjected[i].pMask);
  if (!image || !mask) return 2;
  const int32_t code = SBMRefineFaceRects(out, layout, image, mask, e->pFrames[i].pFaces, i);
  ClipToOutline(out, layout->pOutlines[i].rcBounds);
  return code;
}

LUMI_API int32_t SBMSmallRectFD_MT(MosaicLayoutRecord* layout, const int32_t* frames, int32_t count) {
  if (!layout || !layout->pEngine || !layout->pOutlines || !layout->pProjectedFaces || count < 0 ||
      count > RSE_MAX_FRAMES || (count > 0 && !frames))
    return 2;
  NprsEngine* e = layout->pEngine;
  if (count == 0) return 0;
  if (!e->pFrames) return 2;
  // Everything is checked before anything is changed.
  int32_t taskCount = 0;
  for (int32_t j = 0; j < count; ++j) {
    const int32_t i = frames[j];
    if (i < 0 || i >= RSE_MAX_FRAMES || i >= e->nMaxImageCount) return 2;
    const FaceResult* f = e->pFrames[i].pFacesRender;
    if (!f || f->nCount <= 0) continue;
    if (!e->pProjected || !e->pProjected[i].pBuffer || !e->pProjected[i].pMask || !f->pRects || !f->pCodes) return 2;
    // Frames with 3, 0 and 11 faces add up to 3 + 8 = 11 tasks; the list below is filled under the
    // same cap, so it fits exactly.
    taskCount += f->nCount < kFaceCapacity ? f->nCount : kFaceCapacity;
  }
  for (int32_t j = 0; j < count; ++j) layout->pProjectedFaces[frames[j]].nCount = 0;
  if (taskCount == 0) return 0;

  SyncVariable* lock = &e->lock;
  FaceDetection* detector = nullptr;
  FotTracker* tracker = nullptr;
  FaceTask* tasks = nullptr;
  {
    PoolGuard g(lock);
    detector = RSE_SEK_NFD_CreateFaceDetection(e->pMemPool, 8, kFaceCapacity);
    tracker = detector ? RSE_SEK_fot_Create(e->pMemPool) : nullptr;
    tasks = tracker ? static_cast<FaceTask*>(MMemAlloc_EX(e->pStagePool, static_cast<uint32_t>(taskCount) *
                                                                              sizeof(FaceTask)))
                    : nullptr;
    // Each creation is tried only after the one before succeeded, so a null tasks stands for a
    // failure of any of the three. The guard unlocks on this return as well.
    if (!tasks) {
      RSE_LOG_FAIL("no memory");
      RSE_SEK_fot_release(&tracker);
      RSE_SEK_NFD_FreeFaceDetection(&detector);
      return 4;
    }
  }
  int32_t t = 0;
  for (int32_t j = 0; j < count; ++j) {
    const FaceResult* f = e->pFrames[frames[j]].pFacesRender;
    const int32_t n = f && f->nCount > 0 ? (f->nCount < kFaceCapacity ? f->nCount : kFaceCapacity) : 0;
    // Keeps a frame's faces together and ascending, as the running count in RefineOneFace
    // requires.
    for (int32_t k = 0; k < n; ++k) tasks[t++] = FaceTask{frames[j], k};
  }
  const RefineCtx c{layout, e->pStagePool, detector, tracker, lock};
  bool ended[RSE_MAX_FRAMES] = {};
  int32_t code = 0;
  // The first failure stops the tasks of all frames, but the clipping and the releases below still
  // run.
  for (t = 0; t < taskCount && code == 0; ++t) {
    const int32_t i = tasks[t].frame;
    if (ended[i]) continue;  // an empty crop or a tracker list that could not be had ended it
    const FaceResult* f = e->pFrames[i].pFacesRender;
    bool done = false;
    code = RefineOneFace(c, &layout->pProjectedFaces[i], static_cast<const ImageMatrix*>(e->pProjected[i].pBuffer),
                         static_cast<const MMMask*>(e->pProjected[i].pMask), f, i, tasks[t].face, &done);
    ended[i] = done;
  }
  for (int32_t j = 0; j < count; ++j)
    ClipToOutline(&layout->pProjectedFaces[frames[j]], layout->pOutlines[frames[j]].rcBounds);
  PoolGuard g(lock);
  MMemFree_EX(e->pStagePool, tasks);
  RSE_SEK_fot_release(&tracker);
  RSE_SEK_NFD_FreeFaceDetection(&detector);
  return code;
}

}  // extern "C"
