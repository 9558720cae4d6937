// Kept frames into the in-engine preview panorama, and the progress its coverage gives.
#include <cmath>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "kept_frames.h"

namespace {

CaptureUnit* UnitOf(LumisweepParameter* sweep, int32_t d) { return &sweep->units[(d == 0 || d == 2) ? 1 : 0]; }

// TODO: overlap prediction, pyramid refinement, blend band and copy of the new frame part.
int32_t PasteFrame(SweepStitchParameter*, CaptureUnit*, const ImageMatrix*, const ImageRect*, const int32_t*,
                   int32_t) {
  return RES_UNSUPPORTED;
}

}  // namespace

LUMI_API int32_t NLS_AddMiddleImageToBuffer(SweepStitchParameter* record, LumisweepParameter* sweep,
                                            ImageMatrix* image, const ImageRect* crop, const int32_t* step,
                                            const ImageMatrix* full, float fullScale, TaskEngine* taskEngine) {
  (void)taskEngine;
  if (!record || !sweep || !image || !crop || !step) return RES_INVALID_ARG;
  const int32_t d = record->direction;
  if (d < 0 || d > 3) return RES_OK;
  CaptureUnit* u = UnitOf(sweep, d);
  if (!u->panorama) return RES_INVALID_ARG;
  const int32_t pw = u->panorama->width, ph = u->panorama->height;
  int32_t rc = RES_OK;
  // Halves growing left or up are worked on from their far edge.
  if (d == 1) rc = NLS_MPL_ResetPixelStartPointer(u->panorama, pw, 0);
  if (d == 3) rc = NLS_MPL_ResetPixelStartPointer(u->panorama, 0, ph);
  const bool moved = rc == RES_OK && (d == 1 || d == 3);
  if (rc == RES_OK) {
    u->direction = d;
    record->srcRect = u->srcRect;
    record->coverRect = u->coverRect;
    if (!u->full) {
      if (!(sweep->flags & NLS_FLAG_HOST_CAPTURE)) rc = NLS_LumisweepAddFrameToBuffer(full, u, fullScale);
      if (rc == RES_OK) {
        rc = PasteFrame(record, u, image, crop, step, d);
        if (rc == RES_OK && !(sweep->flags & NLS_FLAG_HOST_CAPTURE)) {
          u->slot.offsetX = (int32_t)std::lrint((float)u->placeX * fullScale);
          u->slot.offsetY = (int32_t)std::lrint((float)u->placeY * fullScale);
        }
      }
    }
  }
  if (moved) NLS_MPL_ResetPixelStartPointer(u->panorama, d == 1 ? -pw : 0, d == 3 ? -ph : 0);
  u->srcRect = record->srcRect;
  u->coverRect = record->coverRect;
  const ImageRect& c = u->coverRect;
  if ((d == 0 && c.right >= pw) || (d == 1 && -c.left >= pw) || (d == 2 && c.bottom >= ph) ||
      (d == 3 && -c.top >= ph))
    u->full = 1;
  return rc;
}

LUMI_API int32_t NLS_UpdateOutputProgress(const LumisweepParameter* sweep, int32_t* progress) {
  if (!progress) return RES_INVALID_ARG;
  if (!sweep) {
    *progress = 0;
    return RES_OK;
  }
  int64_t covered = 0, length = 0;
  const int32_t d = sweep->direction;
  const CaptureUnit* u = nullptr;
  if (sweep->orientation == 2 && (d == 0 || d == -1 || d == 1)) u = &sweep->units[d == 1 ? 0 : 1];
  if (sweep->orientation == 3 && (d == 2 || d == -1 || d == 3)) u = &sweep->units[d == 3 ? 0 : 1];
  if (u && u->panorama) {
    if (sweep->orientation == 2) {
      covered = (int64_t)u->coverRect.right - u->coverRect.left;
      length = u->panorama->width;
    } else {
      covered = (int64_t)u->coverRect.bottom - u->coverRect.top;
      length = u->panorama->height;
    }
  }
  int32_t p = length ? (int32_t)(100 * covered / length) : 0;
  if (sweep->flags & NLS_FLAG_TWO_SIDED) p /= 2;
  if (sweep->direction != sweep->firstDirection) p += 50;
  *progress = p;
  return RES_OK;
}

LUMI_API int32_t NPLS_AddImage(SweepEngine* engine, ImageMatrix* image, const ImageMatrix* full,
                               const ImageRect* crop, const ImageMatrix* panoramaSize, int32_t* progress) {
  if (!engine) return RES_INVALID_ARG;
  LumisweepParameter* sweep = engine->sweepParam;
  SweepTrackParameter* track = engine->trackParam;
  const bool hostCapture = (engine->flags & NLS_FLAG_HOST_CAPTURE) != 0;
  if (image && progress && sweep && track && engine->running &&
      (hostCapture || (full && !(full->width & 1) && !(full->height & 1)))) {
    if (!(sweep->flags & NLS_FLAG_HOST_CAPTURE)) {
      const float scale = engine->fullScale;
      const int32_t ox = (int32_t)std::lrint((float)track->accumX * scale);
      const int32_t oy = (int32_t)std::lrint((float)track->accumY * scale);
      if (sweep->framesSent == 0) {
        if (NLS_LumisweepHandOff(engine->stitchHandle, full, 0, 0, sweep->memHandle) == RES_OK) {
          engine->lastSentFormat = full->format;
          sweep->framesTaken += 1;
          sweep->framesSent += 1;
        }
      } else if (sweep->direction >= 0 && sweep->direction <= 3) {
        const int32_t d = sweep->direction;
        CaptureUnit* u = &sweep->units[(d == 0 || d == 2) ? 1 : 0];
        const int64_t s = (d == 0 || d == 1) ? sweep->slotSpacingX : sweep->slotSpacingY;
        const int64_t slot = (int64_t)(u->slotsSent + 1) * s;
        bool passed = false;
        switch (d) {
          case 0: passed = track->accumX > slot; break;
          case 1: passed = track->accumX < -slot; break;
          case 2: passed = track->accumY < -slot; break;
          default: passed = track->accumY > slot; break;
        }
        // A refused frame does not use up the slot; the next kept frame tries it again.
        if (u->slotsSent < u->slotLimit && passed &&
            NLS_LumisweepHandOff(engine->stitchHandle, full, ox, oy, sweep->memHandle) == RES_OK) {
          engine->lastSentFormat = full->format;
          u->slotsSent += 1;
          sweep->framesTaken += 1;
          sweep->framesSent += 1;
        }
      }
    }
    bool started = true;
    if (sweep->startUnit == 1) {
      if (NLS_LumisweepStartUnit(engine->stitchHandle, sweep, image, panoramaSize, engine->fullScale,
                                 engine->taskEngine) == RES_OK)
        sweep->startUnit = 0;
      else
        started = false;
    }
    if (started && sweep->direction != -1 && engine->stitchParam) {
      engine->stitchParam->direction = sweep->direction;
      int32_t stepXY[2] = {track->stepX, track->stepY};
      NLS_AddMiddleImageToBuffer(engine->stitchParam, sweep, image, crop, stepXY, hostCapture ? nullptr : full,
                                 engine->fullScale, engine->taskEngine);
    }
  }
  engine->frameAdded = 1;
  const int32_t rc = NLS_UpdateOutputProgress(sweep, progress);
  if (track) track->stepX = track->stepY = 0;
  return rc;
}
