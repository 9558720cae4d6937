// Low-level frame calls of the burst engine: frame selection, add step, record release, the
// V2 wrappers and the small query calls.
#include <cstdint>

#include "burst_internal.h"
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace {

using burst::IsDecided;

// Plain negation of INT32_MIN overflows, which is undefined in C++, so that one value saturates to
// INT32_MAX.
int32_t Negate(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

// The product is formed in 64 bits and clamped to the int32_t range: 1500000000 times 2 gives
// INT32_MAX instead of wrapping to a negative offset.
int32_t Scale(int32_t v, int32_t factor) {
  const int64_t s = static_cast<int64_t>(v) * factor;
  return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
}

// Bounds the write to entry k + 1 of the kept offsets in NPSL_AddImage. It is at least 3000, even
// when i32MaxFrames is smaller.
int32_t ArrayEntries(const BurstCommonR* r) { return r->i32MaxFrames > 3000 ? r->i32MaxFrames : 3000; }

// Progress of the covered length against the target, both less the frame's length.
int32_t Progress(int32_t covered, int32_t frame, int32_t result) {
  // With 3000 covered, a frame of 1000 and a result of 5000, c is 2000 and t is 4000, which gives
  // 50. The 64-bit type keeps the subtractions and the factor 100 from overflowing.
  const int64_t c = static_cast<int64_t>(covered) - frame, t = static_cast<int64_t>(result) - frame;
  // A single frame's length counts as 0 percent. The test on t also keeps the division below from
  // dividing by zero when the result is no longer than the frame.
  if (c <= 0 || t <= 0) return 0;
  const int64_t p = c * 100 / t;
  // Coverage past the target is held at exactly 100, the value NPSL_AddImage compares with to end
  // the run.
  return p > 100 ? 100 : static_cast<int32_t>(p);
}

}  // namespace

namespace burst {

// Planes present and rows long enough for the format; only formats the engine can track or
// paste are usable.
bool ImageUsable(const ImageMatrix* m) {
  using namespace lumi;
  // Null is rejected here, so callers may pass an unchecked pointer.
  if (!m || m->width < 1 || m->height < 1 || !m->plane[0]) return false;
  const uint32_t f = m->format;
  const int64_t w = m->width;
  if (f == PIXFMT_GRAY || f == PIXFMT_TILED) return m->pitch[0] >= w;
  // Packed 4:2:2 takes two bytes per pixel, so a width of 640 needs a pitch of at least 1280.
  if (is_packed422(f)) return m->pitch[0] >= 2 * w;
  if (is_planar(f)) {
    // Formats with half-width chroma need w >> 1 bytes in each chroma row; the other planar
    // formats need the full width.
    const int64_t cw = planar_half_width(f) ? (w >> 1) : w;
    return m->pitch[0] >= w && m->plane[1] && m->plane[2] && m->pitch[1] >= cw && m->pitch[2] >= cw;
  }
  // Interleaved chroma holds two bytes for every two pixels, so its row is as long as the luma
  // row.
  if (is_semiplanar(f) || f == PIXFMT_LPI422H_UV) return m->pitch[0] >= w && m->plane[1] && m->pitch[1] >= w;
  return false;
}

// The usability test comes first because it also catches a null preview before its size is read.
bool PreviewMatches(const BurstCommonR* r, const ImageMatrix* preview) {
  return ImageUsable(preview) && preview->width == r->i32PreviewWidth && preview->height == r->i32PreviewHeight;
}

}  // namespace burst

namespace {

// A frame without planes or with short rows would be read outside its memory.
bool AddArgumentsValid(const BurstCommonRW* rw, const BurstCommonR* r, const BurstStitchRecord* stitch,
                       const ImageMatrix* frame, const ImageMatrix* result, const int32_t* outAdded,
                       const int32_t* outProgress) {
  // A null frame fails inside ImageUsable. The crop is not tested because null is a valid choice
  // there: it makes NPSL_AddImage insert the whole frame.
  return rw && r && stitch && result && outAdded && outProgress && burst::ImageUsable(frame);
}

}  // namespace

extern "C" {

// Tracks one preview frame, adds its step to the running position, settles the sweep direction if
// it is still open, and lets NPSL_UpdateCommonParameter decide whether the matching full frame is
// kept. NPSL_AddImage later pastes the kept frames by their index.
LUMI_API int32_t NPSL_SelectFrames(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track,
                                   const ImageMatrix* preview, const int32_t* sensorOffset, int32_t* outOffset,
                                   int32_t* outKeep, ImageRect* outCrop, int32_t* outDirection,
                                   int32_t* outProgress) {
  // sensorOffset is left out of this test because it is optional; without it the tracker starts
  // from a zero hint.
  if (!rw || !r || !track || !preview || !outOffset || !outKeep || !outCrop || !outDirection || !outProgress)
    return RES_INVALID_ARG;
  // The trackers are made for the creation size; another preview would be read past its end.
  if (!burst::PreviewMatches(r, preview)) return RES_INVALID_ARG;
  const int32_t pw = preview->width, ph = preview->height;

  // Every output holds a defined value even when a step fails before writing it.
  *outKeep = 0;
  *outCrop = ImageRect{0, 0, 0, 0};
  *outDirection = rw->i32Direction;
  outOffset[0] = outOffset[1] = 0;
  *outProgress = rw->i32AddProgress;

  // Stays zero if the steps below stop before tracking, so the output helpers at the end then
  // receive no movement.
  int32_t offset[2] = {0, 0};
  int32_t code = RES_OK;
  do {
    // A stopped run or a full frame count is not an error: the code stays RES_OK and outKeep stays
    // 0.
    if (rw->i32Running == 0 || rw->i32FrameCount >= r->i32MaxFrames) break;

    float sensor[2] = {0.0f, 0.0f};
    // The first counted frame has no predecessor to be offset from, so its sensor value is
    // ignored.
    if (r->i32SensorMode != 1 && sensorOffset && rw->i32FrameCount != 0) {
      // Brings the sensor offset to the scale of the tracking image: 12 with a downscale of 4
      // becomes 3.0.
      const float k = static_cast<float>(track->i32TrackDownscale);
      sensor[0] = static_cast<float>(sensorOffset[0]) / k;
      sensor[1] = static_cast<float>(sensorOffset[1]) / k;
    }

    const ImageMatrix* trackImage = preview;
    if (track->i32TrackDownscale != 1) {
      code = NPLS_mcvResize(preview, nullptr, &track->stTrackImage, nullptr, track->hMemMgr);
      if (code != RES_OK) break;
      trackImage = &track->stTrackImage;
    }

    code = NPSL_CalculateSmallImageOffset(r, track, trackImage, sensor, offset, rw->i32Direction,
                                          rw->pTaskEngine);
    if (code != RES_OK) break;

    for (int i = 0; i < 2; ++i) {
      track->ai32FrameOffset[i] = offset[i];
      track->ai32OffsetSinceKept[i] += offset[i];
    }
    // Set by NPSL_AddImage and used up here, so the totals are adjusted once after an add. This
    // happens before the new step enters ai32Position; the flag stays set if the adjustment fails,
    // and the next call tries again.
    if (rw->i32AfterAdd == 1) {
      code = NPSL_AdjustTotalOffset(rw, r, track, pw, ph);
      if (code != RES_OK) break;
      rw->i32AfterAdd = 0;
    }
    for (int i = 0; i < 2; ++i) track->ai32Position[i] += offset[i];

    // Loop detection needs a decided direction and bit 1 of i32TrackMode besides its own switch.
    if (track->i32Auto360Enable == 1 && IsDecided(rw->i32Direction) && (track->i32TrackMode & 2)) {
      float shift[2] = {0.0f, 0.0f};
      code = NPSL_Auto360Detection(track, trackImage, shift, rw->i32Direction, &rw->i32LoopClosed,
                                   rw->pTaskEngine);
      if (code != RES_OK) break;
      // The shift is measured on the tracking image, so it is multiplied by both factors: 3.0 with
      // a downscale of 2 and a size ratio of 4 becomes 24.
      const float scale = static_cast<float>(r->i32SizeRatio) * static_cast<float>(track->i32TrackDownscale);
      rw->f32LoopShiftH = shift[0] * scale;
      rw->f32LoopShiftV = shift[1] * scale;
    }

    if (!IsDecided(rw->i32Direction)) {
      code = NPSL_DetermineDirection(&rw->i32Direction, track->ai32Position, pw, ph);
      if (code != RES_OK) break;
      // On the frame that settles the direction, the tracker restarts from this image, so its step
      // is passed on as zero. ai32Position keeps the movement already added.
      if (IsDecided(rw->i32Direction)) {
        offset[0] = offset[1] = 0;
        code = NPSL_RestartTrackerWithDirection(track, rw->i32Direction, trackImage);
        if (code != RES_OK) break;
        track->i32Direction = rw->i32Direction;
      }
    }

    // Reached only after tracking succeeded, so a frame that failed earlier does not use up the
    // i32MaxFrames limit.
    rw->i32FrameCount += 1;
    // Cleared first so that NPSL_GetTrackInfo reports 0 if the update below fails.
    track->i32Kept = 0;
    const int32_t scaled[2] = {Scale(offset[0], r->i32SizeRatio), Scale(offset[1], r->i32SizeRatio)};
    const int32_t advancing =
        NPSL_CheckAdjustUpDown(track->ai32Position, track->ai32Extreme, pw, ph, rw->i32Direction);
    code = NPSL_UpdateCommonParameter(rw, r, scaled, track->ai32Position, rw->i32LoopClosed, advancing, outKeep,
                                      outCrop, outDirection);
    if (code != RES_OK) break;

    track->i32Kept = *outKeep;
    // This status becomes the return code even when the frame was kept, so a caller must read
    // outKeep as well as the code.
    code = NPSL_CheckTrackingStatus(r, track, pw, ph, offset, rw->i32Direction);
  } while (false);

  // Both output helpers also run after a failed step, because every break above lands here.
  NPSL_UpdateOutputOffset(r, track, offset, outOffset, *outKeep, rw->i32Direction);
  NPSL_UpdateOutputProgress(r, track, outProgress, pw, ph, rw->i32Direction, rw->i32AddProgress);
  return code;
}

LUMI_API int32_t NPSL_SelectFrames_V2(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track,
                                      const ImageMatrix* preview, int32_t* outOffset, int32_t* outKeep,
                                      ImageRect* outCrop, int32_t* outProgress) {
  int32_t direction = 0;
  // The V2 call has no sensor input and drops the direction output.
  return NPSL_SelectFrames(rw, r, track, preview, nullptr, outOffset, outKeep, outCrop, &direction, outProgress);
}

// Reports what the last selection stored. Either output may be null, and the horizontal offset is
// returned with its sign reversed.
LUMI_API int32_t NPSL_GetTrackInfo(const BurstTrackRecord* track, int32_t* outOffset, int32_t* outFlag) {
  if (!track) return RES_INVALID_ARG;
  if (outFlag) *outFlag = track->i32Kept;
  if (outOffset) {
    outOffset[0] = Negate(track->ai32OutOffset[0]);
    outOffset[1] = track->ai32OutOffset[1];
  }
  return RES_OK;
}

// Pastes the next kept frame, then updates coverage and progress. Frames must arrive in the order
// they were kept, because the offset is looked up by the number of frames already attempted and
// not by anything in the image.
LUMI_API int32_t NPSL_AddImage(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                               const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                               int32_t* outAdded, int32_t* outProgress) {
  if (!AddArgumentsValid(rw, r, stitch, frame, result, outAdded, outProgress)) return RES_INVALID_ARG;

  int32_t added = 0;
  int32_t code = RES_OK;
  bool attempted = false;
  const int32_t k = rw->i32AddedCount;
  // When this fails nothing is pasted, but the bookkeeping after the block still runs and the
  // outputs are still written.
  if (rw->i32Running == 1 && k < r->i32MaxFrames && k >= 0) {
    if (k >= rw->i32KeptCount) {
      added = 1;  // nothing new was kept: nothing to paste
    } else {
      attempted = true;
      // An odd width or height is refused, yet it counts as an attempt, so the frame's offset is
      // handed on and its index is used up.
      if ((frame->width & 1) || (frame->height & 1)) {
        code = RES_INVALID_ARG;
      } else if (k == 0 && !IsDecided(rw->i32Direction)) {
        code = RES_INVALID_ARG;
      } else {
        // The insertion code reads direction, offset and flag from the stitch record, so entry k
        // must be copied before either call below.
        stitch->i32Direction = rw->i32Direction;
        stitch->pOffsetX[k] = rw->pKeptOffsetX[k];
        stitch->pOffsetY[k] = rw->pKeptOffsetY[k];
        stitch->pFlag[k] = rw->pKeptFlag[k];
        // The seed image is passed only along with a crop. The insertion uses it as the first
        // picture when the buffer is still empty.
        if (crop)
          code = NPSL_AddImageToBuffer(stitch, rw->pSeedImage, frame, crop, k, result, rw->pTaskEngine);
        else
          code = NPSL_AddCropImageToBuffer(stitch, frame, 0, k, result, rw->pTaskEngine);
      }
      // A frame that did not enter the buffer passes its offset on, so the next one is placed
      // against the last frame that did.
      if (code != RES_OK && k + 1 < ArrayEntries(r)) {
        // If this frame moved 30 and failed, and the next moved 28, the next is placed with 58.
        rw->pKeptOffsetX[k + 1] += rw->pKeptOffsetX[k];
        rw->pKeptOffsetY[k + 1] += rw->pKeptOffsetY[k];
      }
    }
  }

  rw->stCoveredRect = stitch->stCoveredRect;
  rw->stFrameRect = stitch->stFrameRect;
  // Tells the next NPSL_SelectFrames to adjust its totals; set on every call that passes the
  // argument check, pasted or not.
  rw->i32AfterAdd = 1;

  // With an undecided direction neither branch below applies and the previous progress is kept.
  int32_t progress = rw->i32AddProgress;
  const ImageRect& c = stitch->stCoveredRect;
  if (burst::IsHorizontalMode(rw->i32Direction))
    progress = Progress(c.right - c.left, frame->width, result->width);
  else if (burst::IsVerticalMode(rw->i32Direction))
    progress = Progress(c.bottom - c.top, frame->height, result->height);
  rw->i32AddProgress = progress;
  *outProgress = progress;

  // Once i32Running is 0, NPSL_SelectFrames stops tracking and NPSL_AddImage stops pasting.
  if (progress == 100 || rw->i32LoopClosed == 1) rw->i32Running = 0;
  added = 1;
  // A failed attempt also moves the index on, so the same entry is not tried again.
  if (attempted) rw->i32AddedCount = k + 1;
  *outAdded = added;
  return code;
}

LUMI_API int32_t NPSL_AddImage2(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                                const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                                ImageRect* outCovered, int32_t* outAdded, int32_t* outProgress) {
  // Checked here as well because stitch is read after the inner call, whatever that call returned.
  if (!AddArgumentsValid(rw, r, stitch, frame, result, outAdded, outProgress)) return RES_INVALID_ARG;
  const int32_t code = NPSL_AddImage(rw, r, stitch, frame, crop, result, outAdded, outProgress);
  if (outCovered) {
    ImageRect c = stitch->stCoveredRect;
    // This direction stores coverage as negative coordinates ending at 0. For a result 8000 wide,
    // -3000 to 0 becomes 5000 to 8000, the position in the image.
    if (rw->i32Direction == BURST_DIR_RIGHT) {
      c.left += result->width;
      c.right += result->width;
    } else if (rw->i32Direction == BURST_DIR_BOTTOM) {
      c.top += result->height;
      c.bottom += result->height;
    }
    *outCovered = c;
  }
  return code;
}

LUMI_API int32_t NPSL_AddImage_V2(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                                  const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                                  int32_t* outAdded, int32_t* outProgress) {
  return NPSL_AddImage(rw, r, stitch, frame, crop, result, outAdded, outProgress);
}

LUMI_API int32_t NPSL_Stitch_V2(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result) {
  return NPSL_Stitch(rw, r, result);
}

// The four outer pointers are checked before anything is released, so a bad argument leaves every
// record untouched.
LUMI_API int32_t NPSL_Release(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                              BurstStitchRecord** stitch) {
  if (!rw || !r || !track || !stitch) return RES_INVALID_ARG;
  NPSL_ReleaseCommonParameterRW(rw);
  NPSL_ReleaseCommonParameterR(r);
  NPSL_ReleaseTrackParameter(track);
  NPSL_ReleaseStitchParameter(stitch);
  return RES_OK;
}

LUMI_API int32_t NPSL_Uninit_V2(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                                BurstStitchRecord** stitch) {
  return NPSL_Release(rw, r, track, stitch);
}

LUMI_API int32_t NPSL_Init_V2(const BurstV2InitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                              BurstTrackRecord** track, BurstStitchRecord** stitch) {
  if (!init) return RES_INVALID_ARG;
  // Filled field by field: a field added to BurstInitParam needs its own line here to carry a
  // value.
  BurstInitParam p;
  p.pMemRW = init->pMemRW;
  p.i32MemRWSize = init->i32MemRWSize;
  p.pMemR = init->pMemR;
  p.i32MemRSize = init->i32MemRSize;
  p.pMemTrack = init->pMemTrack;
  p.i32MemTrackSize = init->i32MemTrackSize;
  p.pMemStitch = init->pMemStitch;
  p.i32MemStitchSize = init->i32MemStitchSize;
  p.i32MaxFrames = init->i32MaxFrames;
  p.i32TrackArea = 76800;
  p.i32Direction = init->i32Direction;
  p.i32PreviewWidth = init->i32PreviewWidth;
  p.i32PreviewHeight = init->i32PreviewHeight;
  p.i32ImageWidth = init->i32ImageWidth;
  p.i32ImageHeight = init->i32ImageHeight;
  p.i32TrackOption = 0;
  p.i32StitchOption = init->i32StitchOption;
  const int32_t code = NPSL_Initial(&p, rw, r, track, stitch);
  // The record pointers are dereferenced only after NPSL_Initial reported success.
  if (code == RES_OK) NPSL2_SetInternalParameter(init, *rw, *r, *track, *stitch);
  return code;
}

LUMI_API int32_t NPSL2_SetInternalParameter(const BurstV2InitParam* init, BurstCommonRW* rw, BurstCommonR* r,
                                            BurstTrackRecord* track, BurstStitchRecord* stitch) {
  if (!init || !rw || !r || !track || !stitch) return RES_INVALID_ARG;
  // In the insertion code this value is an upper bound: the overlap used for alignment is cut to
  // at most this length along a horizontal sweep, and the V value does the same for a vertical
  // one.
  stitch->i32MinOverlapH = init->i32MinOverlapH;
  stitch->i32MinOverlapV = init->i32MinOverlapV;
  // Caps the blend band. A horizontal limit of 30 is rounded down to a multiple of 4, so an
  // overlap of 100 gets a band of 28 starting 36 in, before its start is aligned.
  stitch->i32BandLimitH = init->i32BandLimitH;
  stitch->i32BandLimitV = init->i32BandLimitV;
  return RES_OK;
}

// Copies the stored rectangle and size; either output may be null.
LUMI_API int32_t NPSL_GetJpgResult(const BurstCommonRW* rw, int32_t /*unused*/, ImageRect* outRect,
                                   int32_t* outSize) {
  if (!rw) return RES_INVALID_ARG;
  if (outRect) *outRect = rw->stJpgRect;
  if (outSize) *outSize = rw->i32JpgSize;
  return RES_OK;
}

LUMI_API int32_t NPSL_CropJpgResult(const BurstCommonRW* rw, int32_t unused, ImageRect* outRect,
                                    int32_t* outSize) {
  return NPSL_GetJpgResult(rw, unused, outRect, outSize);
}

LUMI_API int32_t NPSL_ResetParam(BurstInitParam* out, const BurstInitParam* source) {
  if (!out || !source) return RES_INVALID_ARG;
  // Read before the clear so that out and source may be the same structure.
  void* first = source->pMemRW;
  MMemSet(out, 0, sizeof *out);
  // Only this pointer survives; every other field of out is zero afterwards.
  out->pMemRW = first;
  return RES_OK;
}

LUMI_API void NPSL_CreateAddImageThread(void) {}

LUMI_API void NPSL_WaitFinishAddimageThread(void) {}

// Ignores its arguments, changes no image and reports success.
LUMI_API int32_t NPSL_Enhance(void*, void*, void*, void*, void*, void*, void*, void*) { return RES_OK; }

LUMI_API int32_t NPSL_DeLight(void) { return RES_OK; }

}  // extern "C"
