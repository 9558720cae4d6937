// Kept frames of a sweep: the capture units of its halves, their one-frame buffers and the
// hand-off of full frames to the stitch engine.
#include <cmath>
#include <cstring>

#include "lumi_color.h"
#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "kept_frames.h"

namespace {

// Builds the blank canvases that a sweep fills and passes full-size frames to the stitch engine
// with signed positions. NLS_LumisweepStartUnit makes the halves, NLS_LumisweepAddFrameToBuffer
// parks one frame with its scaled offset, and NLS_LumisweepStoptUnit sends that frame if the unit
// has moved far enough and then empties the slot. Sends go through NLS_LumisweepHandOff, which
// brings accepted formats to NV21 first. Unit 1 serves directions 0 and 2, unit 0 serves 1 and 3,
// and the functions here rely on that pairing.
NlsTestHandOffHook g_handOffHook = nullptr;
void* g_handOffUser = nullptr;

// A set hook replaces the stitch engine entirely, and its return value becomes the hand-off
// status.
int32_t OfferFrame(RseContext* stitch, ImageMatrix* image, int32_t x, int32_t y) {
  if (g_handOffHook) return g_handOffHook(g_handOffUser, stitch, image, x, y);
  return RSE_AddImage(stitch, image, x, y);
}

// Luma copied row by row so that padded host rows arrive unskewed.
void CopyLuma(const ImageMatrix* src, ImageMatrix* dst) {
  for (int32_t r = 0; r < src->height; ++r)
    std::memcpy(dst->plane[0] + (size_t)r * dst->pitch[0], src->plane[0] + (size_t)r * src->pitch[0],
                (size_t)src->width);
}

// Semi-planar chroma rows into NV21 chroma rows; step 2 thins 4:2:2 by keeping even rows.
void CopyChroma(const ImageMatrix* src, ImageMatrix* dst, int32_t rowStep, bool swap) {
  // Chroma bytes come in pairs, so an odd width is rounded down to keep the swap inside the row.
  const int32_t w = src->width & ~1;
  for (int32_t r = 0, o = 0; r < (rowStep == 2 ? src->height : src->height / 2); r += rowStep, ++o) {
    // With step 2 an odd height yields one source row too many: height 5 visits rows 0, 2 and 4,
    // but the destination has only 2 chroma rows.
    if (o >= src->height / 2) break;
    const uint8_t* s = src->plane[1] + (size_t)r * src->pitch[1];
    uint8_t* d = dst->plane[1] + (size_t)o * dst->pitch[1];
    if (!swap) {
      std::memcpy(d, s, (size_t)w);
    } else {
      for (int32_t x = 0; x < w; x += 2) {
        d[x] = s[x + 1];
        d[x + 1] = s[x];
      }
    }
  }
}

// YUYV with padded rows: luma from every row, chroma (V first) from the upper row of a pair.
void YuyvRowsToNv21(const ImageMatrix* src, ImageMatrix* dst) {
  const int32_t w = src->width & ~1;
  for (int32_t r = 0; r + 1 < src->height; r += 2) {
    for (int32_t k = 0; k < 2; ++k) {
      const uint8_t* s = src->plane[0] + (size_t)(r + k) * src->pitch[0];
      uint8_t* y = dst->plane[0] + (size_t)(r + k) * dst->pitch[0];
      for (int32_t x = 0; x < w; ++x) y[x] = s[2 * x];
    }
    const uint8_t* s = src->plane[0] + (size_t)r * src->pitch[0];
    uint8_t* c = dst->plane[1] + (size_t)(r / 2) * dst->pitch[1];
    for (int32_t x = 0; x < w; x += 2) {
      // Four bytes Y0 U Y1 V cover two pixels: at x = 0 V is byte 3 and U byte 1, at x = 2 they
      // are bytes 7 and 5.
      c[x] = s[2 * x + 3];
      c[x + 1] = s[2 * x + 1];
    }
  }
}

bool PlanesPresent(const ImageMatrix* f, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (!f->plane[i]) return false;
  return true;
}

}  // namespace

// Returns the stitch engine's status, or RES_NO_MEMORY when the temporary cannot be set up, which
// the host capture path answers with a second try on the heap. The temporary lives only for this
// call. The y offset is negated on the way out, so with gFlipType 2 it arrives with its original
// sign.
int32_t NLS_LumisweepHandOff(RseContext* stitch, const ImageMatrix* frame, int32_t x, int32_t y, MemHandle mem) {
  if (!frame || frame->width < 2 || frame->height < 2) return RES_INVALID_ARG;
  if (gFlipType == 1)
    x = -x;
  else if (gFlipType == 2)
    y = -y;
  const uint32_t fmt = frame->format;
  if (fmt == PIXFMT_NV21) {
    // The offer takes a non-const record, so the header is copied; the pixels are still the
    // caller's.
    ImageMatrix view = *frame;
    return OfferFrame(stitch, &view, x, -y);
  }
  int32_t planes = 0;
  switch (fmt) {
    case PIXFMT_YUYV: planes = 1; break;
    case PIXFMT_NV12: case PIXFMT_LPI422H: case PIXFMT_LPI422H_UV: planes = 2; break;
    case PIXFMT_I420: case PIXFMT_YV12: planes = 3; break;
    default: {
      // Unknown layouts get an empty record, which the stitch engine refuses.
      ImageMatrix empty;
      std::memset(&empty, 0, sizeof(empty));
      return OfferFrame(stitch, &empty, x, -y);
    }
  }
  if (!PlanesPresent(frame, planes)) return RES_INVALID_ARG;
  ImageMatrix tmp;
  // Zeroed first so that the plane test after a failed setup tells whether there is a buffer to
  // release.
  std::memset(&tmp, 0, sizeof(tmp));
  if (NLS_MPL_InitializeMatrix(&tmp, PIXFMT_NV21, frame->width, frame->height, frame->width, nullptr, 1, 1, mem) !=
      RES_OK) {
    if (tmp.plane[0]) NLS_MPL_ReleasePixelBuffer(&tmp, mem);
    return RES_NO_MEMORY;
  }
  int32_t rc = RES_OK;
  switch (fmt) {
    case PIXFMT_YUYV:
      // The library conversion gets no pitch, so it only suits packed rows. At width 640 a pitch
      // of 1280 takes it, a larger one goes row by row and a smaller one is refused.
      if (frame->pitch[0] == 2 * frame->width)
        rc = mcvColorYUYVtoNV21u8(frame->plane[0], tmp.plane[0], frame->width, frame->height) == 0
                 ? RES_OK
                 : RES_UNSUPPORTED;
      else if (frame->pitch[0] < 2 * frame->width)
        rc = RES_INVALID_ARG;
      else
        YuyvRowsToNv21(frame, &tmp);
      break;
    case PIXFMT_I420:
    case PIXFMT_YV12: {
      // YV12 goes through relabelled: its chroma arrives exchanged, and the final stitch
      // exchanges it back when it converts the result to YV12.
      ImageMatrix src = *frame;
      src.format = PIXFMT_I420;
      rc = mcvColorI420toNV21u8(&src, &tmp) == 0 ? RES_OK : RES_UNSUPPORTED;
      break;
    }
    case PIXFMT_NV12:
      CopyLuma(frame, &tmp);
      CopyChroma(frame, &tmp, 1, true);
      break;
    // Only the two 4:2:2 semi-planar formats get here, as the first switch has turned the others
    // away.
    default:
      CopyLuma(frame, &tmp);
      CopyChroma(frame, &tmp, 2, fmt == PIXFMT_LPI422H_UV);
      break;
  }
  if (rc == RES_OK) rc = OfferFrame(stitch, &tmp, x, -y);
  NLS_MPL_ReleasePixelBuffer(&tmp, mem);
  return rc;
}

namespace {

// Rounds to nearest, with ties to even in the default rounding mode: 5 at scale 2.5 is 12.5 and
// gives 12, 7 gives 17.5 and 18.
int32_t FullOffset(int32_t accum, float scale) { return (int32_t)std::lrint((float)accum * scale); }

// Zeroing the slot after the release makes a second call harmless.
void ClearSlot(CaptureUnit* unit) {
  if (unit->slot.image.plane[0]) NLS_MPL_ReleasePixelBuffer(&unit->slot.image, unit->memHandle);
  std::memset(&unit->slot, 0, sizeof(unit->slot));
}

// A black half in the tracking image's format, seeded with the whole tracking image.
int32_t MakeHalf(CaptureUnit* unit, const ImageMatrix* image, int32_t pw, int32_t ph, int32_t direction) {
  static const uint8_t kBlack[3] = {0x00, 0x80, 0x80};
  const int32_t w = image->width, h = image->height;
  if (w > pw || h > ph) return RES_INVALID_ARG;
  // The new half is made before the old one is released, so a failed creation leaves the unit's
  // existing half in place.
  ImageMatrix* half = NLS_MPL_CreateMatrix(image->format, pw, ph, pw, 1, unit->memHandle);
  if (!half) return RES_INVALID_ARG;
  if (unit->panorama) NLS_MPL_ReleaseMatrix(&unit->panorama, unit->memHandle);
  unit->panorama = half;
  int32_t rc = NLS_MPL_InitializeColor(half, nullptr, kBlack, unit->memHandle);
  if (rc != RES_OK) return rc;
  ImageRect src = {0, 0, w, h};
  ImageRect cover;
  switch (direction) {
    case 0: cover = {0, 0, w, ph}; break;
    case 1: cover = {pw - w, 0, pw, ph}; break;
    case 2: cover = {0, 0, pw, h}; break;
    default: cover = {0, ph - h, pw, ph}; break;
  }
  rc = NLS_MPL_ScanMatrixToMatrix(image, &src, half, &cover, nullptr);
  if (rc != RES_OK) return rc;
  // Halves growing left or up count their cover back from the far edge.
  if (direction == 1) {
    // With pw 1000 and w 300 the cover 700..1000 is stored as -300..0, so the far edge is the
    // origin.
    cover.left -= pw;
    cover.right -= pw;
  } else if (direction == 3) {
    cover.top -= ph;
    cover.bottom -= ph;
  }
  unit->srcRect = src;
  unit->coverRect = cover;
  unit->direction = direction;
  return RES_OK;
}

}  // namespace

LUMI_API void NLS_TestSetHandOffHook(NlsTestHandOffHook hook, void* user) {
  g_handOffHook = hook;
  g_handOffUser = user;
}

// Drops the hand-off status and reports success whatever happened; code that must know whether the
// frame was taken calls NLS_LumisweepHandOff itself.
LUMI_API int32_t NLS_LumisweepAddRoamshotImage(RseContext* stitch, const ImageMatrix* frame, int32_t offsetX,
                                               int32_t offsetY, void* faceInfo, MemHandle mem) {
  (void)faceInfo;
  NLS_LumisweepHandOff(stitch, frame, offsetX, offsetY, mem);
  return RES_OK;
}

LUMI_API int32_t NLS_LumisweepAddFrameToBuffer(const ImageMatrix* frame, CaptureUnit* unit, float scale) {
  if (!frame || !unit) return RES_INVALID_ARG;
  unit->slotIndex = 0;
  unit->slotCount = 1;
  const int32_t rc = NLS_MPL_CropMatrix(frame, nullptr, &unit->slot.image, unit->memHandle);
  if (rc != RES_OK) return rc;
  // The offset is fixed from the unit's place at this moment, so the place has to be current
  // before the call; later movement does not change it.
  unit->slot.offsetX = FullOffset(unit->placeX, scale);
  unit->slot.offsetY = FullOffset(unit->placeY, scale);
  return RES_OK;
}

// Sends the parked frame only if the unit has passed the next spacing step by more than a
// twentieth, and clears the slot either way. In host-capture mode nothing is sent from here, since
// the captures deliver the full frames.
LUMI_API int32_t NLS_LumisweepStoptUnit(RseContext* stitch, CaptureUnit* unit, int32_t spacingX, int32_t spacingY,
                                        int32_t unused, uint32_t flags) {
  (void)unused;
  if (!unit) return RES_OK;
  const ImageMatrix& img = unit->slot.image;
  if (!(flags & NLS_FLAG_HOST_CAPTURE) && unit->slotsSent < unit->slotLimit && img.width && img.height &&
      img.plane[0]) {
    const int32_t d = unit->direction;
    const int32_t s = (d == 0 || d == 1) ? spacingX : spacingY;
    // With spacing 400 and 3 frames sent the edge is 1200 + 20 = 1220, so a place of 1221 sends
    // and 1220 does not. The product is 64-bit so that it cannot overflow.
    const int64_t edge = (int64_t)unit->slotsSent * s + s / 20;
    bool beyond = false;
    switch (d) {
      case 0: beyond = unit->placeX > edge; break;
      case 1: beyond = unit->placeX < -edge; break;
      case 2: beyond = unit->placeY < -edge; break;
      case 3: beyond = unit->placeY > edge; break;
      default: break;
    }
    if (beyond) {
      // Must come before ClearSlot, which releases these pixels.
      NLS_LumisweepAddRoamshotImage(stitch, &unit->slot.image, unit->slot.offsetX, unit->slot.offsetY, nullptr,
                                    unit->memHandle);
      unit->slotsSent += 1;
    }
  }
  ClearSlot(unit);
  return RES_OK;
}

// A two-sided sweep calls this twice: with direction -1 to make both halves, then with the chosen
// direction to stop the opposite unit and go on with the other. A one-sided flag overrides the
// two-sided one and makes a single half of the full panorama size once the direction is known.
LUMI_API int32_t NLS_LumisweepStartUnit(RseContext* stitch, LumisweepParameter* sweep, const ImageMatrix* image,
                                        const ImageMatrix* panoramaSize, float scale, TaskEngine* taskEngine) {
  (void)scale;
  (void)taskEngine;
  if (!sweep || !image || !panoramaSize) return RES_INVALID_ARG;
  const uint32_t f = sweep->flags;
  const int32_t pw = panoramaSize->width, ph = panoramaSize->height;
  const int32_t w = image->width, h = image->height;
  const bool oneSided = (f & (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B)) != 0;
  if (!oneSided && (f & NLS_FLAG_TWO_SIDED)) {
    if (sweep->direction == -1) {
      int32_t rc;
      if (sweep->orientation == 2) {
        // The halves together exceed the panorama by about one image width, so both can hold the
        // starting image: pw 2000 and w 400 give 1200 each. Dividing by 4 and doubling keeps the
        // size even.
        const int32_t hw = (pw + w) / 4 * 2;
        if ((rc = MakeHalf(&sweep->units[0], image, hw, ph, 1)) != RES_OK) return rc;
        return MakeHalf(&sweep->units[1], image, hw, ph, 0);
      }
      if (sweep->orientation == 3) {
        const int32_t hh = (ph + h) / 4 * 2;
        if ((rc = MakeHalf(&sweep->units[0], image, pw, hh, 3)) != RES_OK) return rc;
        return MakeHalf(&sweep->units[1], image, pw, hh, 2);
      }
      return RES_OK;
    }
    CaptureUnit* stop = nullptr;
    CaptureUnit* next = nullptr;
    switch (sweep->direction) {
      case 0: case 2: stop = &sweep->units[0]; next = &sweep->units[1]; break;
      case 1: case 3: stop = &sweep->units[1]; next = &sweep->units[0]; break;
      default: return RES_OK;
    }
    NLS_LumisweepStoptUnit(stitch, stop, sweep->slotSpacingX, sweep->slotSpacingY, sweep->direction, f);
    // The half made earlier is kept; only its direction is updated.
    next->direction = sweep->direction;
    return RES_OK;
  }
  const int32_t d = sweep->direction;
  if (d < 0 || d > 3) return RES_OK;
  return MakeHalf(&sweep->units[(d == 0 || d == 2) ? 1 : 0], image, pw, ph, d);
}

// Ends the capture phase without composing the result. The running flags drop first, even with no
// sweep, so later frame and capture calls take in no more frames; then the active unit's parked
// frame gets its last chance to be sent.
LUMI_API int32_t NPLS_Stitch(SweepEngine* engine) {
  if (!engine) return RES_INVALID_ARG;
  engine->running = 0;
  engine->previewRunning = 0;
  LumisweepParameter* sweep = engine->sweepParam;
  if (!sweep) return RES_OK;
  const int32_t d = sweep->direction;
  if (d >= 0 && d <= 3)
    NLS_LumisweepStoptUnit(engine->stitchHandle, &sweep->units[(d == 0 || d == 2) ? 1 : 0], sweep->slotSpacingX,
                           sweep->slotSpacingY, d, sweep->flags);
  return RES_OK;
}
