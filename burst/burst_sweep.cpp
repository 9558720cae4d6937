// Bookkeeping of the sweep: the position re-anchored after each added frame, the automatic
// direction and the tracker restart, the 360 turn, the advance test, the keep decision with
// the frame's crop rectangle, and the offset and progress reported to the host.
#include <stdint.h>

#include "burst_internal.h"
#include "lumi_burst_steps.h"

namespace {

using burst::Even;

// INT32_MIN has no positive counterpart in 32 bits, so it saturates to INT32_MAX instead of
// overflowing on negation.
int32_t Abs(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
// Saturating sum: computed in 64 bits and held to the int32 range, so extreme offsets stick at the
// limit instead of wrapping to the other sign.
int32_t Add(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s));
}

// The rule of the re-anchoring across the sweep: snap to the single non-zero edge value when
// the position is within the band.
void SnapCross(int32_t* v, int32_t a, int32_t b, int32_t band) {
  // Exactly one of the two edge values must be non-zero. With both zero there is no edge to snap
  // to, and with both non-zero neither is preferred, so the position stays.
  if ((a != 0) == (b != 0)) return;
  const int32_t t = a != 0 ? a : b;
  // The band is exclusive. With a = 20, b = 0 and a band of 48, a position of 60 is 40 away and
  // becomes 20, while 68 is 48 away and stays. A band of 0 never snaps.
  if (Abs(Add(*v, -t)) < band) *v = t;
}

// Part of a kept frame the insertion uses: its new part plus a band beyond the overlap's middle.
ImageRect HorizontalCrop(int32_t d, int32_t x, int32_t W, int32_t H) {
  // Half of the blend band, which grows in steps of 32 per 448 rows but is at least 80. H = 1080
  // gives 2 * 32 = 64, raised to 80, so m = 40; H = 1792 gives 128 and m = 64.
  const int32_t m = Max((H / 448) * 32, 80) / 2;
  // x is the signed offset from the previous kept frame. For direction 1 it is normally negative,
  // so ov exceeds W and half is then the overlap's middle as a column of this frame.
  const int32_t ov = Add(W, -x), half = ov / 2;
  // New content lies on the right, so the left part is cut. W = 1920, H = 1080, x = 400: ov =
  // 1520, half = 760, t = 40, and the crop starts at column 720. When t reaches half, nothing is
  // cut.
  if (d == 0) {
    const int32_t t = Min(Add(Even(Min(ov, W)), -half), m);
    const int32_t left = t <= half ? Even(half - t) : 0;
    return ImageRect{left, 0, W, H};
  }
  // New content lies on the left, so the right part is cut. W = 1920, H = 1080, x = -400: half =
  // 1160, the room to the frame's edge is 760, m = 40 wins, and the crop ends at column 1200. The
  // Even(Min(-x, 0)) term matters only for a positive x.
  const int32_t right = Even(Add(half, Min(Min(Add(half, -Even(Min(-x, 0))), Even(W) - half), m)));
  return ImageRect{0, 0, right, H};
}

// The same cut along the rows. y is negative for an upward move, hence H + y where the horizontal
// version has W - x, and the band is taken from the width: W = 1920 gives 96 and m = 48.
ImageRect VerticalCrop(int32_t d, int32_t y, int32_t W, int32_t H) {
  const int32_t m = Max((W / 640) * 32, 80) / 2;
  const int32_t ov = Add(H, y), half = ov / 2;
  // For H = 1080, W = 1920, y = -200 the overlap is 880 rows, its middle 440, and the crop starts
  // at row 392.
  if (d == 2) {
    const int32_t t = Min(Add(Even(Min(ov, H)), -half), m);
    const int32_t top = t <= half ? Even(half - t) : 0;
    return ImageRect{0, top, W, H};
  }
  // The mirrored case for direction 3: H = 1080, W = 1920, y = 200 gives half = 640, so the crop
  // ends at row 688.
  const int32_t bottom = Even(Add(half, Min(Min(Even(H) - half, Add(half, -Even(Min(y, 0)))), m)));
  return ImageRect{0, 0, W, bottom};
}

// Number of slots the kept-offset and flag arrays are taken to have: never below 3000, even when
// the frame limit is smaller. NPSL_UpdateCommonParameter relies on it as its bound.
int32_t KeptEntries(const BurstCommonR* r) { return r->i32MaxFrames > 3000 ? r->i32MaxFrames : 3000; }

}  // namespace

extern "C" {

// Replaces the summed position by one derived from stFrameRect, so small tracking errors do not
// build up over the sweep. The rectangle is in image pixels and the position in preview pixels,
// which is why every term is divided by the size ratio; a ratio below 1 is refused first.
// Directions other than 0 to 3 leave the position alone.
LUMI_API int32_t NPSL_AdjustTotalOffset(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track, int32_t pw,
                                        int32_t ph) {
  if (!rw || !r || !track || r->i32SizeRatio < 1) return RES_INVALID_ARG;
  const int32_t ratio = r->i32SizeRatio, W = r->i32ImageWidth, H = r->i32ImageHeight;
  const ImageRect& fr = rw->stFrameRect;
  int32_t* pos = track->ai32Position;
  switch (rw->i32Direction) {
    case 0:
    case 1:
      // Across the sweep the position is only pulled to an edge, within a tenth of the preview
      // height. With top = 0, bottom = 1040, H = 1080 and ratio 2 the edge values are 0 and 20, so
      // for ph = 480 a y of 5 becomes 20.
      SnapCross(&pos[1], -fr.top / ratio, Add(H, -fr.bottom) / ratio, ph / 10);
      // Along the sweep the position is always overwritten: half an image width back from the
      // leading edge. With right = 3000, W = 1920 and ratio 2 it becomes (3000 - 960) / 2 = 1020.
      pos[0] = rw->i32Direction == 0 ? Add(fr.right, -(W / 2)) / ratio : Add(fr.left, W / 2) / ratio;
      break;
    case 2:
    case 3:
      SnapCross(&pos[0], Add(fr.right, -W) / ratio, fr.left / ratio, pw / 15);
      // Rectangle rows grow downwards while this position takes the opposite sign from them, so
      // the edge is subtracted here where the horizontal case adds it.
      pos[1] = rw->i32Direction == 2 ? Add(H / 2, -fr.bottom) / ratio : Add(-(H / 2), -fr.top) / ratio;
      break;
    default:
      break;
  }
  return RES_OK;
}

// Updates *direction in place from the position. BURST_ERR_DIRECTION leaves the value as it was,
// and a position within the thresholds is not an error: the direction simply stays.
LUMI_API int32_t NPSL_DetermineDirection(int32_t* direction, const int32_t* position, int32_t pw, int32_t ph) {
  if (!direction || !position) return RES_INVALID_ARG;
  const int32_t x = position[0], y = position[1];
  const int32_t ax = Abs(x), ay = Abs(y);
  switch (*direction) {
    case -1:
      // From the undecided state the x axis is tested first, so a diagonal start becomes
      // horizontal. For a 640x480 preview the steps are 17 pixels in x and 20 in y, and they must
      // be exceeded.
      if (x > pw / 36)
        *direction = 0;
      else if (x < -(pw / 36))
        *direction = 1;
      else if (y < -(ph / 24))
        *direction = 2;
      else if (y > ph / 24)
        *direction = 3;
      return RES_OK;
    case 0:
    case 1:
    case 4:
      // The axis is fixed here, but 0 and 1 may still swap. For ph = 480 a drift below 20 allows a
      // choice, 20 to 40 keeps the current value, and more than 40 is an error.
      if (x > pw / 36 && ay < ph / 24)
        *direction = 0;
      else if (x < -(pw / 36) && ay < ph / 24)
        *direction = 1;
      else if (ay > ph / 12)
        return BURST_ERR_DIRECTION;
      return RES_OK;
    case 2:
    case 3:
    case 5:
      // The vertical twin with limits from the width: for pw = 640 an x drift above 35 fails, and
      // one of 17 to 35 keeps the current value.
      if (ax > pw / 18) return BURST_ERR_DIRECTION;
      if (y < -(ph / 24) && ax < pw / 36)
        *direction = 2;
      else if (y > ph / 24 && ax < pw / 36)
        *direction = 3;
      return RES_OK;
    default:
      return RES_OK;
  }
}

// Makes the current frame the new origin of the sweep: sums, position and warning history are
// cleared before the trackers are touched, so they are already zero when a later step fails.
LUMI_API int32_t NPSL_RestartTrackerWithDirection(BurstTrackRecord* track, int32_t direction,
                                                  const ImageMatrix* trackImage) {
  if (!track) return RES_INVALID_ARG;
  track->ai32OffsetSinceKept[0] = track->ai32OffsetSinceKept[1] = 0;
  track->ai32Position[0] = track->ai32Position[1] = 0;
  if (track->i32DirWarnEnable == 1 && track->pWarnHistory) {
    // The history holds two values per entry, hence twice its length.
    for (int32_t i = 0; i < 2 * track->i32WarnHistoryLen; ++i) track->pWarnHistory[i] = 0;
    track->i32WarnHistoryIndex = 0;
  }
  // The track mode is a bit set here: bit 1 selects the block tracker, bit 2 the flow tracker, and
  // mode 3 resets both.
  if (track->i32TrackMode & 1) {
    if (!trackImage) return RES_INVALID_ARG;
    int32_t rc = NLS_BMTrack_ResetTracker(track->pBMTracker, trackImage->width, trackImage->height, direction);
    if (rc != RES_OK) return rc;
    float scratch[2] = {0.0f, 0.0f};
    // The tracker is run once on the current image right after its reset. The offset goes to
    // scratch and is dropped, so this frame adds nothing to the position just zeroed.
    rc = NLS_BMTrack_Run(track->pBMTracker, trackImage, scratch, 1);
    if (rc != RES_OK) return rc;
  }
  // The flow tracker is created at its first measurement, so it may not exist yet at a restart.
  if ((track->i32TrackMode & 2) && track->pOpticalFlow) NPSL_SetOpticalflowDirection(track->pOpticalFlow, direction);
  return RES_OK;
}

LUMI_API int32_t NPSL_Auto360Detection(BurstTrackRecord* track, const ImageMatrix* trackImage, float* loopShift,
                                       int32_t /*direction*/, int32_t* loopClosed, TaskEngine* engine) {
  if (!track || !trackImage || !loopShift || !loopClosed) return RES_INVALID_ARG;
  ImageMatrix& ref = track->stLoopReference;
  if (*loopClosed == 0 && track->pOpticalFlow) {
    const int32_t w = trackImage->width, h = trackImage->height;
    // The reference image is taken once, and only when the flow tracker follows more than 8
    // points, so a frame with little detail is not the one the turn is compared with.
    if ((ref.width == 0 || ref.height == 0 || !ref.plane[0]) &&
        NLS_NMCM_GetTrackPointCount(track->pOpticalFlow) > 8) {
      bool taken = NLS_MPL_InitializeMatrix(&ref, PIXFMT_GRAY, w, h, w, nullptr, 1, 1, track->hMemMgr) == RES_OK;
      taken = taken && NLS_MPL_CropMatrix(trackImage, nullptr, &ref, track->hMemMgr) == RES_OK;
      if (!taken) {
        // Tried again on the next call.
        NLS_MPL_ReleasePixelBuffer(&ref, track->hMemMgr);
        // A zero size marks the reference as missing, which makes the test above true again on the
        // next call.
        ref.width = ref.height = 0;
      }
    }
    // Only the bare plane pointer is passed on below, without a size, so a reference of another
    // size than the current image must be kept out here.
    if (ref.width > 0 && ref.height > 0 && ref.plane[0] && ref.width == w && ref.height == h) {
      // Compares the size in units of 16 by 9, rounded up. 320x180 gives 20 and 20, so it is wide;
      // 320x240 gives 27 against 20, so it is not.
      const bool wide = (h + 8) / 9 == (w + 15) / 16;
      // The search starts only after 5 or 8 tracking-image widths of travel, in preview pixels;
      // otherwise the first frames would match their own start. For w = 320 and a downscale of 2
      // that is 3200 or 5120. The product is 64-bit so it cannot wrap.
      const int64_t reach = static_cast<int64_t>(wide ? 5 : 8) * track->i32TrackDownscale * w;
      if (Abs(track->ai32Position[1]) >= reach || Abs(track->ai32Position[0]) >= reach)
        NLS_NMCM_360Detection(track->pOpticalFlow, ref.plane[0], &loopShift[0], &loopShift[1], loopClosed,
                              track->hMemMgr, engine);
    }
  }
  loopShift[0] = -loopShift[0];
  return RES_OK;
}

// Returns 1 while the sweep goes forward or falls back only slightly from its furthest point, and
// 0 when it has gone back too far. The furthest point moves only forward, and is untouched on 0.
LUMI_API int32_t NPSL_CheckAdjustUpDown(const int32_t* position, int32_t* extreme, int32_t pw, int32_t ph,
                                        int32_t direction) {
  if (!position || !extreme) return 0;
  // Widened so that the differences from the extreme cannot overflow.
  const int64_t x = position[0], y = position[1];
  switch (direction) {
    case 0:
      // For pw = 640 the tolerance is 53: with an extreme of 500, x = 447 still counts as
      // advancing and 446 does not. Each direction has its own fraction.
      if (x - extreme[0] < -(pw / 12)) return 0;
      extreme[0] = Max(extreme[0], position[0]);
      return 1;
    case 1:
      if (x - extreme[0] > pw / 16) return 0;
      extreme[0] = Min(extreme[0], position[0]);
      return 1;
    case 2:
      // Upwards is negative y, so the extreme is a minimum and falling back means a y above it by
      // more than ph / 12.
      if (extreme[1] - y < -(ph / 12)) return 0;
      extreme[1] = Min(extreme[1], position[1]);
      return 1;
    case 3:
      if (extreme[1] - y > ph / 9) return 0;
      extreme[1] = Max(extreme[1], position[1]);
      return 1;
    case -1:
    case 4:
    case 5:
      return 0;
    default:
      return 1;
  }
}

// Adds the frame's offset to the slot of the next kept frame, then decides whether this frame
// closes that slot. A frame that is not kept leaves its movement in the slot, so the next one is
// judged on the sum since the last kept frame.
LUMI_API int32_t NPSL_UpdateCommonParameter(BurstCommonRW* rw, BurstCommonR* r, const int32_t* frameOffset,
                                            const int32_t* position, int32_t loopClosed, int32_t advancing,
                                            int32_t* outKeep, ImageRect* outCrop, int32_t* outDirection) {
  if (!rw || !r || !position || !outKeep || !outCrop || !outDirection) return RES_INVALID_ARG;
  const int32_t d = rw->i32Direction, k = rw->i32KeptCount;
  *outDirection = d;
  const bool horizontal = d == 0 || d == 1, vertical = d == 2 || d == 3;
  const bool open = d == -1 || d == 4 || d == 5;
  // For an unknown direction only *outDirection has been written; the caller's keep flag and crop
  // are left as they were.
  if (!horizontal && !vertical && !open) return RES_OK;
  // A slot past the arrays cannot be filled.
  if (k < 0 || k >= KeptEntries(r) || !rw->pKeptOffsetX || !rw->pKeptOffsetY || !rw->pKeptFlag)
    return RES_INVALID_ARG;
  int32_t& X = rw->pKeptOffsetX[k];
  int32_t& Y = rw->pKeptOffsetY[k];
  // Offsets add into the slot: it may already hold those of frames that were not kept.
  if (frameOffset) {
    X = Add(X, frameOffset[0]);
    Y = Add(Y, frameOffset[1]);
  }
  *outKeep = 0;
  *outCrop = ImageRect{0, 0, 0, 0};
  // While no direction is settled the offsets are still summed, but no frame is kept.
  if (open) {
    rw->pKeptFlag[k] = 0;
    return RES_OK;
  }
  const int32_t W = r->i32ImageWidth, H = r->i32ImageHeight;
  // The first frame and the one that closes the turn are kept whatever their offset.
  bool taken = k == 0 || loopClosed == 1;
  if (!taken && horizontal) {
    // W = 1920 needs a move of at least 4 pixels in the sweep's direction.
    taken = d == 0 ? X >= W / 400 : X <= -(W / 400);
    // A frame may also be kept for its cross movement, when that runs against the current cross
    // position, that is back towards the centre line, by at least H / 18 (60 rows for H = 1080).
    // The slot's flag records this reason.
    if (!taken && advancing == 1 && static_cast<int64_t>(position[1]) * Y < 0 && Abs(Y) >= H / 18) {
      taken = true;
      rw->pKeptFlag[k] = 1;
    }
  } else if (!taken) {
    taken = d == 2 ? Y <= -(H / 300) : Y >= H / 300;
    if (!taken && advancing == 1 && static_cast<int64_t>(position[0]) * X < 0 && Abs(X) >= W / 32) {
      taken = true;
      rw->pKeptFlag[k] = 1;
    }
  }
  if (!taken) return RES_OK;
  // Clearing the low bit rounds down to even, also below zero: 5 becomes 4 and -5 becomes -6. This
  // comes before the crop so that the crop is cut from the stored offset.
  X &= ~1;
  Y &= ~1;
  if (k == 0)
    *outCrop = ImageRect{0, 0, W, H};
  else
    *outCrop = horizontal ? HorizontalCrop(d, X, W, H) : VerticalCrop(d, Y, W, H);
  *outKeep = 1;
  // Raising the count closes the slot; the next call starts adding into the following one.
  rw->i32KeptCount = k + 1;
  return RES_OK;
}

// Hands the host the offset its output mode asks for. The outputs must be copied before the sums
// since the last kept frame are cleared, or a kept frame would report zero.
LUMI_API int32_t NPSL_UpdateOutputOffset(BurstCommonR* r, BurstTrackRecord* track, const int32_t* frameOffset,
                                         int32_t* outOffset, int32_t kept, int32_t direction) {
  if (!r || !track || !frameOffset || !outOffset) return RES_INVALID_ARG;
  int32_t* since = track->ai32OffsetSinceKept;
  const int32_t* pos = track->ai32Position;
  bool checkCross = false;
  int32_t crossValue = 0, crossLimit = 0;
  switch (r->i32OutputMode) {
    case 1:
      outOffset[0] = frameOffset[0], outOffset[1] = frameOffset[1];
      break;
    case 2:
      outOffset[0] = since[0], outOffset[1] = since[1];
      break;
    case 3:
      outOffset[0] = pos[0], outOffset[1] = pos[1];
      break;
    default:
      // The default mode mixes both: movement since the last kept frame along the sweep, total
      // position across it. Only this mode tests the cross position against its limit.
      if (burst::IsHorizontalMode(direction)) {
        outOffset[0] = since[0], outOffset[1] = pos[1];
        checkCross = true, crossValue = outOffset[1], crossLimit = track->ai32CrossLimit[0];
      } else if (burst::IsVerticalMode(direction)) {
        outOffset[0] = pos[0], outOffset[1] = since[1];
        checkCross = true, crossValue = outOffset[0], crossLimit = track->ai32CrossLimit[1];
      } else {
        outOffset[0] = since[0], outOffset[1] = since[1];
        // Without a settled axis the function ends here, so the sums are not cleared even when
        // kept is 1, and no angle warning is given.
        return RES_OK;
      }
      break;
  }
  if (kept == 1) {
    track->ai32OutOffset[0] = since[0];
    track->ai32OutOffset[1] = since[1];
    since[0] = since[1] = 0;
  }
  // A limit of 50 warns from 50 and from -50 on. The warning comes last, so outputs and sums are
  // complete when it is returned; the limit is negated in 64 bits.
  if (checkCross && track->i32DirWarnEnable == 1 &&
      (static_cast<int64_t>(crossValue) >= crossLimit || static_cast<int64_t>(crossValue) <= -static_cast<int64_t>(crossLimit)))
    return BURST_WARN_ANGLE;
  return RES_OK;
}

LUMI_API int32_t NPSL_UpdateOutputProgress(BurstCommonR* r, BurstTrackRecord* track, int32_t* outProgress,
                                           int32_t pw, int32_t ph, int32_t direction, int32_t addProgress) {
  if (!r || !track || !outProgress) return RES_INVALID_ARG;
  // Mode 1 reports the distance covered in image pixels, with half a preview added for the frame's
  // own extent: ratio 3, x = -100 and pw = 640 give 3 * (100 + 320) = 1260. A direction on neither
  // axis gives 0. Other modes pass the caller's value through for directions 0 to 5.
  if (r->i32ProgressMode == 1) {
    int64_t v = 0;
    if (burst::IsHorizontalMode(direction))
      v = static_cast<int64_t>(r->i32SizeRatio) * (Abs(track->ai32Position[0]) + static_cast<int64_t>(pw) - pw / 2);
    else if (burst::IsVerticalMode(direction))
      v = static_cast<int64_t>(r->i32SizeRatio) * (Abs(track->ai32Position[1]) + static_cast<int64_t>(ph) - ph / 2);
    *outProgress = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
  } else {
    *outProgress = direction >= 0 && direction <= 5 ? addProgress : 0;
  }
  return RES_OK;
}

}  // extern "C"
