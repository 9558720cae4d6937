// Engine-level API of the burst panorama: memory plan, creation, the per-frame call with its
// command flow, the small query calls and the release.
#include <cmath>
#include <cstdint>

#include "burst_internal.h"
#include "lumi_imagematrix.h"
#include "mmem.h"

extern "C" {
LUMI_API int32_t pJpegBuffer = 0;
LUMI_API int32_t hJpgBufferHandle = 0;
LUMI_API int32_t i32JpgMaxBufferSize = 0;
}

namespace {

using burst::Even;
using burst::IsDecided;
using burst::IsHorizontalMode;
using burst::IsVerticalMode;
using burst::ToInt;

const uint8_t kFillColour[3] = {0x28, 0x80, 0x80};

// The block cut into five pools; every pool is followed by 128 free bytes.
struct Plan {
  // Offsets count from the start of the caller's block, and sizes leave out the free bytes that
  // follow each pool.
  int64_t rwOffset, rwSize;
  int64_t rOffset, rSize;
  int64_t trackOffset, trackSize;
  int64_t stitchOffset, stitchSize;
  int64_t engineOffset, engineSize;
  int64_t total;
};

int64_t RoundUp4(int64_t v) { return (v + 3) / 4 * 4; }

// Result shape for a direction mode and a length; false for a mode that shapes nothing.
bool ResultShape(int32_t d, int32_t iw, int32_t ih, int32_t length, int32_t* w, int32_t* h) {
  // Auto mode takes the shape that keeps the longer image side, so its block is large enough for
  // either direction. A 1080x1920 frame with length 10000 gives 10000x1920, which covers the
  // 1080x10000 a vertical sweep would need.
  if (IsHorizontalMode(d) || (d == BURST_DIR_AUTO && ih > iw)) {
    *w = length;
    *h = ih;
  } else if (IsVerticalMode(d) || d == BURST_DIR_AUTO) {
    *w = iw;
    *h = length;
  } else {
    return false;
  }
  return true;
}

// Computes the layout from the parameters alone and touches no pool. The size query and the
// creation both call it, so they agree as long as they are given the same parameters.
int32_t MakePlan(const BurstEngineInitParam* p, Plan* plan) {
  const int32_t pw = p->i32PreviewWidth, ph = p->i32PreviewHeight;
  const int32_t iw = p->i32ImageWidth, ih = p->i32ImageHeight, L = p->i32ResultLength;
  const int32_t uwH = p->i32UIWidthH, uhH = p->i32UIHeightH, uwV = p->i32UIWidthV, uhV = p->i32UIHeightV;
  // Besides rejecting empty sizes, this keeps the divisors below from being zero.
  if (pw < 1 || ph < 1 || iw < 1 || ih < 1 || L < 1 || uwH < 1 || uhH < 1 || uwV < 1 || uhV < 1)
    return RES_INVALID_ARG;

  // Live preview budget.
  const float a = static_cast<float>(L) / static_cast<float>(uwH) * static_cast<float>(ih) / static_cast<float>(uhH);
  // Each value is the area ratio between result and preview for one orientation; the smaller one
  // gives the larger budget. A 1920x1080 frame, length 8000 and previews of 800x108 and 192x800
  // give 100 for both, so nf = 2073600 / 100 + 4 = 20740.
  const float b = static_cast<float>(L) / static_cast<float>(uhV) * static_cast<float>(iw) / static_cast<float>(uwV);
  const float m = a <= b ? a : b;
  const float nf = static_cast<float>(static_cast<int64_t>(iw) * ih) / m + 4.0f;
  // The negated comparison also turns away NaN, and it has to come before the conversion to an
  // integer.
  if (!(nf < 2147483647.0f)) return RES_INVALID_ARG;
  const int64_t n = static_cast<int64_t>(nf);
  const int64_t areaH = static_cast<int64_t>(uwH) * uhH, areaV = static_cast<int64_t>(uwV) * uhV;
  const int64_t M = areaH > areaV ? areaH : areaV;
  // U covers the larger preview plus one frame at preview scale. With the sizes above, M is 153600
  // and NV21 gives 230400 + RoundUp4(31110) = 261512. It enters both the first pool and the engine
  // pool, so a change here moves every later offset.
  int64_t U;
  const uint32_t uf = p->u32UIFormat;
  if (uf == PIXFMT_GRAY)
    U = RoundUp4(n) + M;
  else if (uf == PIXFMT_I420 || uf == PIXFMT_YV12 || uf == PIXFMT_NV12 || uf == PIXFMT_NV21)
    U = static_cast<int64_t>(1.5 * static_cast<double>(M) + static_cast<double>(RoundUp4(3 * n / 2)));
  else
    U = 2 * M;

  // Overlap and tracking budgets.
  const int64_t oh = ih / 448 * 32 > 80 ? ih / 448 * 32 : 80;
  // Dividing first makes the band grow in steps of 32 with a floor of 80. A width of 1920 gives 3
  // * 32 = 96, while a height of 1080 gives 64 and is raised to 80. The larger band area is then
  // 96 * 1920 = 184320, and S is six times that, 1105920.
  const int64_t ov = iw / 640 * 32 > 80 ? iw / 640 * 32 : 80;
  const int64_t overlap = oh * ih > ov * iw ? oh * ih : ov * iw;
  const int64_t S = 6 * overlap > 614400 ? 6 * overlap : 614400;
  const int64_t previewArea = static_cast<int64_t>(pw) * ph;
  // The cap of 76800 pixels is the same number that creation passes as i32TrackArea; the two must
  // change together.
  const int64_t T = 10 * (previewArea < 76800 ? previewArea : 76800);

  // Result block, from the shape with the length as given.
  int64_t R = 0;
  int32_t rw = 0, rh = 0;
  if (ResultShape(p->i32Direction, iw, ih, L, &rw, &rh)) {
    ImageMatrix shape = {};
    // Called without a memory manager and with allocation off: the matrix serves only to work out
    // the byte size of the result for its format.
    int32_t res = NPSL_MPL_InitializeMatrix(&shape, p->u32ImageFormat, rw, rh, rw, nullptr, 0, 0, nullptr);
    if (res != RES_OK) return res;
    int32_t size = 0;
    res = NPSL_MPL_GetPixelBufferSize(&shape, &size);
    if (res != RES_OK) return res;
    R = size;
  }

  // Each offset is the previous offset plus its size plus 128: U + 199872 + 128 = U + 200000, then
  // 200000 + 4872 + 128 = 205000. When one constant changes, those after it must follow.
  plan->rwOffset = 0;
  plan->rwSize = U + 199872;
  plan->rOffset = U + 200000;
  plan->rSize = 4872;
  plan->trackOffset = U + 205000;
  plan->trackSize = T + 999872;
  plan->stitchOffset = U + T + 1205000;
  plan->stitchSize = S - 128;
  plan->engineOffset = U + T + 1205000 + S;
  // The engine pool has to hold the engine object itself as well as the result and live preview
  // blocks, hence U and R on top of the fixed share.
  plan->engineSize = U + R + 1048320;
  plan->total = plan->engineOffset + plan->engineSize + 128;
  // This bound is what lets the total and each pool size be narrowed to 32 bits later on.
  if (plan->total > INT32_MAX) return RES_INVALID_ARG;
  return RES_OK;
}

// Shapes the result and the live preview for a direction mode. With allocate set the blocks
// are allocated and filled; otherwise the blocks made at creation are kept.
int32_t ShapeMatrices(BurstEngine* e, int32_t d, int32_t iw, int32_t ih, uint32_t allocate) {
  int32_t w = 0, h = 0;
  // A mode without a shape is no error; both matrices are left as they were.
  if (!ResultShape(d, iw, ih, e->i32ResultLength, &w, &h)) return RES_OK;
  int32_t uw, uh;
  if (IsHorizontalMode(d)) {
    uw = e->i32UIWidthH;
    uh = e->i32UIHeightH;
  } else if (IsVerticalMode(d)) {
    uw = e->i32UIWidthV;
    uh = e->i32UIHeightV;
  } else {
    // While the direction is open, the preview block is allocated for the larger of the two
    // layouts, so that the other one fits too. Equal areas take the vertical layout.
    const int64_t areaH = static_cast<int64_t>(e->i32UIWidthH) * e->i32UIHeightH;
    const int64_t areaV = static_cast<int64_t>(e->i32UIWidthV) * e->i32UIHeightV;
    const bool vertical = areaV >= areaH;
    uw = vertical ? e->i32UIWidthV : e->i32UIWidthH;
    uh = vertical ? e->i32UIHeightV : e->i32UIHeightH;
  }
  // A later shaping keeps the blocks and plane pointers made at creation.
  const uint8_t* fill = allocate ? kFillColour : nullptr;
  const uint32_t relayout = allocate;
  int32_t res = NPSL_MPL_InitializeMatrix(&e->stResult, e->u32ImageFormat, w, h, w, fill, allocate, relayout,
                                          e->hMemMgr);
  if (res != RES_OK) return res;
  // If this second step fails, the result block from the first stays allocated; at creation the
  // caller releases it through FreeEngineBlocks.
  res = NPSL_MPL_InitializeMatrix(&e->stUIImage, e->stUIImage.format, uw, uh, uw, fill, allocate, relayout, e->hMemMgr);
  if (res != RES_OK) return res;
  // Zero sizes also serve as the mark by which NPSL_ProcessImage knows that shaping is still due.
  if (d == BURST_DIR_AUTO) {
    // The blocks hold either shape; the sizes wait for the decided direction.
    e->stResult.width = e->stResult.height = 0;
    e->stUIImage.width = e->stUIImage.height = 0;
  }
  return RES_OK;
}

// Result pixels per preview pixel: a result 8000 wide on a preview 800 wide gives 10. The preview
// width and height must be set before this is called.
void SetScales(BurstEngine* e) {
  e->f32ResultToUIScaleX = static_cast<float>(e->stResult.width) / static_cast<float>(e->i32UIWidth);
  e->f32ResultToUIScaleY = static_cast<float>(e->stResult.height) / static_cast<float>(e->i32UIHeight);
}

// pResultBuffer and plane 0 of the result can name the same block, so just one of them is freed.
// The buffer pointer is set at the end of creation; a failure before that leaves plane 0 as the
// only reference. Clearing the pointers makes a second call harmless.
void FreeEngineBlocks(BurstEngine* e) {
  if (e->pResultBuffer) {
    MMemFree(e->hMemMgr, e->pResultBuffer);
  } else if (e->stResult.plane[0]) {
    MMemFree(e->hMemMgr, e->stResult.plane[0]);
  }
  e->pResultBuffer = nullptr;
  e->stResult.plane[0] = e->stResult.plane[1] = e->stResult.plane[2] = nullptr;
  if (e->stUIImage.plane[0]) MMemFree(e->hMemMgr, e->stUIImage.plane[0]);
  e->stUIImage.plane[0] = e->stUIImage.plane[1] = e->stUIImage.plane[2] = nullptr;
}

bool FrameMatches(const BurstEngine* e, const ImageMatrix* frame) {
  return burst::ImageUsable(frame) && frame->format == e->u32ImageFormat &&
         frame->width == e->pCommonR->i32ImageWidth && frame->height == e->pCommonR->i32ImageHeight;
}

}  // namespace

namespace burst {

bool EngineResultShape(int32_t d, int32_t iw, int32_t ih, int32_t length, int32_t* w, int32_t* h) {
  return ResultShape(d, iw, ih, length, w, h);
}

int32_t ShapeEngineMatrices(BurstEngine* e, int32_t d, int32_t iw, int32_t ih, uint32_t allocate) {
  return ShapeMatrices(e, d, iw, ih, allocate);
}

// The engine object lives inside the pool its own manager controls. Zeroing it gives null pointers
// and zero sizes, which the cleanup and the late shaping rely on.
BurstEngine* NewEngine(void* pool, size_t size, uint32_t imageFormat, int32_t initDirection) {
  MemHandle mem = MMemMgrCreate(pool, size);
  if (!mem) return nullptr;
  auto* e = static_cast<BurstEngine*>(MMemAlloc(mem, sizeof(BurstEngine)));
  if (!e) return nullptr;
  MMemSet(e, 0, sizeof(BurstEngine));
  e->hMemMgr = mem;
  e->u32ImageFormat = imageFormat;
  e->i32InitDirection = initDirection;
  return e;
}

// Every output is optional. Values come from the engine's stored state, so a call that added no
// frame reports the last known rectangle, offset and progress.
void ReportOutputs(const BurstEngine* e, ImageMatrix** outUIImage, ImageRect* uiRect, ImageMatrix** outResult,
                   int32_t* outOffset, int32_t* outDirection, int32_t* outProgress) {
  if (outResult) *outResult = e->pOutResult;
  if (outUIImage) *outUIImage = e->pOutUIImage;
  if (uiRect) *uiRect = e->stUIRect;
  if (outOffset) {
    outOffset[0] = e->ai32LastOffset[0];
    outOffset[1] = e->ai32LastOffset[1];
  }
  if (outDirection) *outDirection = e->i32Direction;
  if (outProgress) *outProgress = e->i32Progress;
}

}  // namespace burst

extern "C" {

LUMI_API int32_t NPSL_GetMemorySize(const BurstEngineInitParam* init, int32_t* size) {
  if (!init || !size) return RES_INVALID_ARG;
  Plan plan;
  const int32_t res = MakePlan(init, &plan);
  if (res != RES_OK) return res;
  *size = static_cast<int32_t>(plan.total);
  return RES_OK;
}

// The block at pMem must span the size NPSL_GetMemorySize gives for the same parameters and stay
// in place until release, since all five pools lie in it. The handle is written only on success.
LUMI_API int32_t NPSL_InitialEngine(const BurstEngineInitParam* init, BurstEngineHandle* out) {
  if (!init || !out) return RES_INVALID_ARG;
  if (!init->pMem) return RES_INVALID_ARG;
  Plan plan;
  int32_t res = MakePlan(init, &plan);
  if (res != RES_OK) return res;
  uint8_t* base = static_cast<uint8_t*>(init->pMem);

  // The engine comes first because NPSL_Initial stores its four results in the engine's fields.
  BurstEngine* e = burst::NewEngine(base + plan.engineOffset, static_cast<size_t>(plan.engineSize),
                                    init->u32ImageFormat, init->i32Direction);
  if (!e) return RES_NO_MEMORY;
  MemHandle mem = e->hMemMgr;

  BurstInitParam p;
  p.pMemRW = base + plan.rwOffset;
  p.i32MemRWSize = static_cast<int32_t>(plan.rwSize);
  p.pMemR = base + plan.rOffset;
  p.i32MemRSize = static_cast<int32_t>(plan.rSize);
  p.pMemTrack = base + plan.trackOffset;
  p.i32MemTrackSize = static_cast<int32_t>(plan.trackSize);
  p.pMemStitch = base + plan.stitchOffset;
  p.i32MemStitchSize = static_cast<int32_t>(plan.stitchSize);
  p.i32MaxFrames = 3000;
  p.i32TrackArea = 76800;
  p.i32Direction = init->i32Direction;
  p.i32PreviewWidth = init->i32PreviewWidth;
  p.i32PreviewHeight = init->i32PreviewHeight;
  p.i32ImageWidth = init->i32ImageWidth;
  p.i32ImageHeight = init->i32ImageHeight;
  p.i32TrackOption = init->i32TrackOption;
  p.i32StitchOption = 0;
  res = NPSL_Initial(&p, &e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch);
  if (res != RES_OK) {
    MMemFree(mem, e);
    return res;
  }

  // Both orientations are kept, since auto mode chooses between them only once the direction is
  // known.
  e->i32UIWidthH = Even(init->i32UIWidthH);
  e->i32UIHeightH = Even(init->i32UIHeightH);
  e->i32UIWidthV = Even(init->i32UIWidthV);
  e->i32UIHeightV = Even(init->i32UIHeightV);
  e->i32ResultLength = Even(init->i32ResultLength);
  // The preview format must be set before ShapeMatrices, which reads it from the matrix it is
  // about to initialise.
  e->stUIImage.format = init->u32UIFormat;
  e->stResult.format = init->u32ImageFormat;
  const int32_t d = init->i32Direction;
  res = ShapeMatrices(e, d, init->i32ImageWidth, init->i32ImageHeight, 1);
  // Auto mode skips this: its matrices have no size yet, and the same values are set when the
  // direction is decided.
  if (res == RES_OK && (IsHorizontalMode(d) || IsVerticalMode(d))) {
    e->i32UIWidth = IsHorizontalMode(d) ? e->i32UIWidthH : e->i32UIWidthV;
    e->i32UIHeight = IsHorizontalMode(d) ? e->i32UIHeightH : e->i32UIHeightV;
    SetScales(e);
  }
  // Undoes creation in reverse. The engine goes last because the other two calls reach their
  // pointers through it.
  if (res != RES_OK) {
    NPSL_Release(&e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch);
    FreeEngineBlocks(e);
    MMemFree(mem, e);
    return res;
  }
  // Remembers the allocated address apart from the plane pointers, so the release does not depend
  // on them.
  e->pResultBuffer = e->stResult.plane[0];
  e->pOutResult = &e->stResult;
  e->pOutUIImage = &e->stUIImage;
  *out = e;
  return RES_OK;
}

LUMI_API int32_t NPSL_SetInternalParam(const BurstInternalParam* param, BurstEngineHandle e) {
  if (!param || !e) return RES_INVALID_ARG;
  return NPSL_SetInternalParameter(param, e->pCommonRW, e->pCommonR, e->pTrack, e->pStitch);
}

// One call per frame. Command 0 tracks the preview, adds the frame if it is kept and refreshes the
// live preview; an odd command up to 3 ends the capture. The first call that finds the capture
// stopped also runs the final stitch, and all paths end by reporting the outputs.
LUMI_API int32_t NPSL_ProcessImage(BurstEngineHandle e, const ImageMatrix* preview, const ImageMatrix* frame,
                                   const int32_t* sensorOffset, int32_t command, ImageMatrix** outUIImage,
                                   ImageRect* uiRect, ImageMatrix** outResult, int32_t* outOffset,
                                   int32_t* outDirection, int32_t* outProgress) {
  if (!e || !preview || !frame) return RES_INVALID_ARG;
  if (!e->pCommonRW || !e->pCommonR || !e->pTrack || !e->pStitch) return RES_INVALID_ARG;
  // Host images are checked against the creation sizes before anything reads them.
  if (!burst::PreviewMatches(e->pCommonR, preview) || !FrameMatches(e, frame)) return RES_INVALID_ARG;
  BurstCommonRW* rw = e->pCommonRW;
  BurstCommonR* r = e->pCommonR;

  // The tracking result is held apart from the other codes: keep, not selection, decides whether
  // the frame is added, so a frame that comes with a warning can still be used.
  int32_t code = RES_OK;
  int32_t selection = RES_OK;
  bool stitchStep = true;
  e->pOutResult = &e->stResult;
  e->pOutUIImage = &e->stUIImage;

  if (command != 0) {
    // Clearing i32Running here lets the stitch step below run within the same call. Other nonzero
    // commands change no state at this point but still reach that step.
    if (command % 2 != 0 && command <= 3) {
      NPSL_GetUIRect(rw, r, e->f32ResultToUIScaleX, e->f32ResultToUIScaleY, &e->stUIRect);
      rw->i32Running = 0;
      rw->i32UIActive = 0;
    }
  } else if (rw->i32Running == 1) {
    // At 100 percent, or with the live preview inactive, frames are ignored until a command ends
    // the capture.
    if (rw->i32UIActive != 1 || e->i32Progress > 99) {
      stitchStep = false;
    } else {
      int32_t offset[2] = {0, 0};
      int32_t keep = 0, direction = rw->i32Direction, progress = 0;
      ImageRect crop = {0, 0, 0, 0};
      selection = NPSL_SelectFrames(rw, r, e->pTrack, preview, sensorOffset, offset, &keep, &crop, &direction,
                                    &progress);
      e->ai32LastOffset[0] = offset[0];
      e->ai32LastOffset[1] = offset[1];
      e->i32Direction = direction;
      // Runs once in auto mode, as the sizes are nonzero afterwards. It has to come before
      // NPSL_AddImage, which receives the result matrix, and it passes 0 for allocate so that the
      // blocks made at creation stay.
      if (e->i32InitDirection == BURST_DIR_AUTO && IsDecided(direction) &&
          (e->stResult.width == 0 || e->stResult.height == 0)) {
        code = ShapeMatrices(e, direction, r->i32ImageWidth, r->i32ImageHeight, 0);
        if (code == RES_OK) {
          e->i32UIWidth = e->stUIImage.width;
          e->i32UIHeight = e->stUIImage.height;
          SetScales(e);
        }
      }
      if (keep) {
        int32_t added = 0, addProgress = 0;
        code = NPSL_AddImage(rw, r, e->pStitch, frame, &crop, &e->stResult, &added, &addProgress);
        if (code == RES_OK) {
          e->pOutResult = &e->stResult;
          // Progress moves only when the frame was really added; a failed add leaves the old
          // value.
          e->i32Progress = addProgress;
          // The live preview is refreshed only for a caller that asks for it; without outUIImage
          // the step counts as a success.
          const int32_t ui = outUIImage ? NPSL_UpdateUIImage2(rw, &e->stResult, &e->stUIImage, uiRect,
                                                              e->i32UIWidth, e->i32UIHeight)
                                        : RES_OK;
          if (ui != RES_OK) {
            code = ui;
          } else if (outUIImage) {
            e->pOutUIImage = &e->stUIImage;
            if (uiRect) e->stUIRect = *uiRect;
          }
        }
      }
    }
  }

  // The flag is set even if stitching fails, so later calls do not try again. A stitch error
  // replaces the earlier code, while success leaves that code in place.
  if (stitchStep && e->i32Stitched == 0 && rw->i32Running == 0) {
    const int32_t s = NPSL_Stitch(rw, r, &e->stResult);
    e->pOutResult = &e->stResult;
    e->i32Stitched = 1;
    if (s != RES_OK) code = s;
  }

  burst::ReportOutputs(e, outUIImage, uiRect, outResult, outOffset, outDirection, outProgress);
  return code | selection;
}

// Maps the covered part of the result to preview coordinates. It also changes the stored
// rectangle, pulling left and right inward to even columns: 3 to 7 becomes 4 to 6. The 64-bit sum
// keeps left + 1 from overflowing.
LUMI_API void NPSL_GetUIRect(BurstCommonRW* rw, const BurstCommonR* /*r*/, float sx, float sy, ImageRect* out) {
  if (!rw || !out) return;
  ImageRect& c = rw->stCoveredRect;
  c.left = static_cast<int32_t>((static_cast<int64_t>(c.left) + 1) & ~int64_t{1});
  c.right &= ~1;
  // Scales come from the shaped matrices; before that there is nothing to map.
  if (!(sx > 0.0f) || !(sy > 0.0f) || std::isinf(sx) || std::isinf(sy)) return;
  const int32_t w = c.right - c.left, h = c.bottom - c.top;
  const int32_t d = rw->i32Direction;
  const ImageMatrix* canvas = rw->pUICanvas;
  // Along the sweep the rectangle is pinned to the preview edge where the sweep began, and only
  // its width is scaled. A covered width of 2000 at scale 10 gives 200: columns 0 to 200 for left,
  // 600 to 800 for right on a canvas 800 wide. Without a canvas the right case leaves the output
  // untouched.
  if (d == BURST_DIR_LEFT || d == BURST_DIR_RIGHT) {
    const int32_t wu = Even(ToInt(static_cast<float>(w) / sx));
    const int32_t hu = Even(ToInt(static_cast<float>(h) / sy));
    const int32_t tu = ToInt(static_cast<float>(c.top) / sy);
    if (d == BURST_DIR_LEFT) {
      *out = ImageRect{0, tu, wu, tu + hu};
    } else if (canvas) {
      *out = ImageRect{canvas->width - wu, tu, canvas->width, tu + hu};
    }
  } else if (d == BURST_DIR_TOP || d == BURST_DIR_BOTTOM) {
    // The same mapping with the axes swapped: top starts at row 0, bottom ends at the canvas
    // height.
    const int32_t lu = ToInt(static_cast<float>(c.left) / sx);
    const int32_t wu = Even(ToInt(static_cast<float>(w) / sx));
    const int32_t hu = Even(ToInt(static_cast<float>(h) / sy));
    if (d == BURST_DIR_TOP) {
      *out = ImageRect{lu, 0, lu + wu, hu};
    } else if (canvas) {
      *out = ImageRect{lu, canvas->height - hu, lu + wu, canvas->height};
    }
  }
}

// Returns a copy of the source scaled to the canvas. With no canvas or no decided direction it
// reports success and leaves outMask alone, so callers should set that pointer to null beforehand.
LUMI_API int32_t NPSL_GetUIMaskImage(BurstEngineHandle e, const ImageMatrix* source, ImageMatrix** outMask) {
  if (!e || !source || !outMask || !e->pCommonRW || !e->pTrack) return RES_INVALID_ARG;
  if (source->width < 1 || source->height < 1) return RES_INVALID_ARG;
  BurstCommonRW* rw = e->pCommonRW;
  // A gray source is replaced by the engine's own tracking image, when it has pixels.
  if (source->format == PIXFMT_GRAY && e->pTrack->stTrackImage.plane[0]) source = &e->pTrack->stTrackImage;
  const ImageMatrix* canvas = rw->pUICanvas;
  if (!canvas) return RES_OK;
  const int64_t sw = source->width, sh = source->height;
  int64_t mw, mh;
  // The side across the sweep takes the canvas size and the other keeps the aspect ratio, with
  // half the divisor added for rounding. A 640x480 source on a canvas 108 high gives (240 + 69120)
  // / 480 = 144.
  if (IsHorizontalMode(rw->i32Direction)) {
    mh = canvas->height;
    mw = Even(static_cast<int32_t>((sh / 2 + sw * mh) / sh));
  } else if (IsVerticalMode(rw->i32Direction)) {
    mw = canvas->width;
    mh = Even(static_cast<int32_t>((sw / 2 + sh * mw) / sw));
  } else {
    return RES_OK;
  }
  // The mask is created once and kept in rw, so later calls resize into the first one's size and
  // format. The pointer handed out stays owned by that state.
  if (!rw->pUIMask) {
    if (mw < 1 || mh < 1 || mw > INT32_MAX || mh > INT32_MAX) return RES_INVALID_ARG;
    rw->pUIMask = NPSL_MPL_CreateMatrix(source->format, static_cast<int32_t>(mw), static_cast<int32_t>(mh),
                                        static_cast<int32_t>(mw), 1, rw->hUIMem);
    if (!rw->pUIMask) return RES_NO_MEMORY;
  }
  const int32_t res = NPLS_mcvResize(source, nullptr, rw->pUIMask, nullptr, rw->hUIMem);
  if (res == RES_OK) *outMask = rw->pUIMask;
  return res;
}

LUMI_API int32_t NPSL_GetProcessInfo(BurstEngineHandle e, int32_t* outOffset, int32_t* outFlag) {
  if (!e) return RES_INVALID_ARG;
  return NPSL_GetTrackInfo(e->pTrack, outOffset, outFlag);
}

// Despite its name, the last argument is passed on to NPSL_GetJpgResult.
LUMI_API int32_t NPSL_GetJPGStream(BurstEngineHandle e, ImageRect* outRect, int32_t* outWord, int32_t unused) {
  if (!e) return RES_INVALID_ARG;
  return NPSL_GetJpgResult(e->pCommonRW, unused, outRect, outWord);
}

LUMI_API int32_t NPSL_AddExif(void) { return RES_OK; }

LUMI_API int32_t NPSL_ResetParameter(BurstEngineHandle e, const BurstResetParam* param) {
  if (!e || !param) return RES_INVALID_ARG;
  BurstCommonR* r = e->pCommonR;
  if (!r) return RES_OK;
  r->i32Repack = param->i32Repack;
  // A ratio within 0.01 of zero means keep the current one: 0.005 changes nothing, 0.3 replaces
  // it. i32Repack has no such escape and is always overwritten.
  if (std::fabs(param->f32MinCrossRatioH) > 0.01f) r->f32MinCrossRatioH = param->f32MinCrossRatioH;
  if (std::fabs(param->f32MinCrossRatioV) > 0.01f) r->f32MinCrossRatioV = param->f32MinCrossRatioV;
  return RES_OK;
}

// The engine is freed last because each earlier step reads its pointers or its manager. The blocks
// go back to the pools; the memory behind pMem remains the caller's. Clearing the handle makes a
// repeated call with it do nothing.
LUMI_API int32_t NPSL_ReleaseEngine(BurstEngineHandle* handle) {
  if (!handle) return RES_INVALID_ARG;
  BurstEngine* e = *handle;
  if (!e) return RES_OK;  // released before: nothing to free
  NPSL_Release(&e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch);
  NPSL_ReleaseStitchThread(&e->pStitchThread);
  FreeEngineBlocks(e);
  MMemFree(e->hMemMgr, e);
  *handle = nullptr;
  return RES_OK;
}

}  // extern "C"
