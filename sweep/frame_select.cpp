// Per-frame decision of the sweep: position, direction, keep and crop, speed, drift and
// range. The checks run in a fixed order and the last one to fire gives the status.
#include <cmath>
#include <cstdlib>

#include "lumi_sweep.h"

namespace {

bool TwoSided(uint32_t flags) { return (flags & NLS_FLAG_TWO_SIDED) != 0; }
bool OneSided(uint32_t flags) { return (flags & (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B)) != 0; }
bool HostCapture(uint32_t flags) { return (flags & NLS_FLAG_HOST_CAPTURE) != 0; }

// Steps odd values toward zero: 7 becomes 6 and -7 becomes -6.
int32_t TowardZeroEven(int32_t v) { return (v & 1) ? (v > 0 ? v - 1 : v + 1) : v; }

void NoKeep(int32_t* keep, ImageRect* rect) {
  *keep = 0;
  *rect = ImageRect{0, 0, 0, 0};
}

}  // namespace

extern "C" {

// The crop is the whole frame. A step against the direction leaves rect untouched, but
// UpdateCommonParameter_Horizon has already ruled that out before it calls.
LUMI_API int32_t SetCropRect_Horizon(ImageRect* rect, int32_t w, int32_t h, int32_t stepX, int32_t stepY,
                                     int32_t direction) {
  (void)stepY;
  if (rect && ((direction == 0 && stepX >= 0) || (direction == 1 && stepX <= 0))) *rect = ImageRect{0, 0, w, h};
  return RES_OK;
}

LUMI_API int32_t SetCropRect_Vert(ImageRect* rect, int32_t w, int32_t h, int32_t stepX, int32_t stepY,
                                  int32_t direction) {
  (void)stepX;
  (void)stepY;
  if (rect && (direction == 2 || direction == 3)) *rect = ImageRect{0, 0, w, h};
  return RES_OK;
}

LUMI_API int32_t UpdateCommonParameter_FirstHead(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                                 int32_t* keep, ImageRect* rect) {
  (void)engine;
  (void)step;
  *keep = 1;
  *rect = ImageRect{0, 0, image->width, image->height};
  return RES_OK;
}

LUMI_API int32_t UpdateCommonParameter_Unknown(SweepEngine* engine, const int32_t* step, int32_t* keep,
                                               ImageRect* rect) {
  (void)engine;
  (void)step;
  NoKeep(keep, rect);
  return RES_OK;
}

// Direction 0 fills units[1] and direction 1 fills units[0]. A frame is kept when its unit is not
// full, it has moved far enough but not too far, and it has not drifted sideways. For a 320 by 240
// image, that means a step of 4 to 105 pixels and a vertical position within 47.
LUMI_API int32_t UpdateCommonParameter_Horizon(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                               const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect) {
  (void)start;
  const LumisweepParameter* sw = engine->sweepParam;
  const int32_t w = image->width, h = image->height, dir = sw->direction;
  const int32_t sx = step[0];
  bool ok = (dir == 0 && sw->units[1].full == 0 && sx >= w / 80) || (dir == 1 && sw->units[0].full == 0 && sx <= -(w / 80));
  ok = ok && std::abs(pos[1]) < (2 * h) / 10 && std::abs(sx) < w / 3;
  if (ok && HostCapture(sw->flags)) {
    // With host capture the position must also lie in the next slot. With 2 slots sent and a
    // spacing of 100, direction 0 accepts x from 200 to 300 and direction 1 accepts -300 to -200.
    const float space = static_cast<float>(sw->slotSpacingX), x = static_cast<float>(pos[0]);
    if (dir == 0) {
      const float v = x - static_cast<float>(sw->units[1].slotsSent) * space;
      ok = v >= 0.0f && v <= space;
    } else {
      const float v = x + static_cast<float>(sw->units[0].slotsSent) * space;
      ok = v >= -space && v <= 0.0f;
    }
  }
  if (!ok) {
    NoKeep(keep, rect);
    return RES_OK;
  }
  *keep = 1;
  SetCropRect_Horizon(rect, w, h, step[0], step[1], dir);
  return RES_OK;
}

// The vertical counterpart has its signs mirrored: direction 2 runs toward negative y and fills
// units[1], direction 3 runs toward positive y and fills units[0]. The smallest step is h / 60,
// which is 4 at height 240.
LUMI_API int32_t UpdateCommonParameter_Vert(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                            const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect) {
  (void)start;
  const LumisweepParameter* sw = engine->sweepParam;
  const int32_t w = image->width, h = image->height, dir = sw->direction;
  const int32_t sy = step[1];
  bool ok = (dir == 2 && sw->units[1].full == 0 && sy <= -(h / 60)) || (dir == 3 && sw->units[0].full == 0 && sy >= h / 60);
  ok = ok && std::abs(pos[0]) < (2 * w) / 10 && std::abs(sy) < h / 3;
  if (ok && HostCapture(sw->flags)) {
    const float space = static_cast<float>(sw->slotSpacingY), y = static_cast<float>(pos[1]);
    if (dir == 2) {
      const float v = y + static_cast<float>(sw->units[1].slotsSent) * space;
      ok = v >= -space && v <= 0.0f;
    } else {
      const float v = y - static_cast<float>(sw->units[0].slotsSent) * space;
      ok = v >= 0.0f && v <= space;
    }
  }
  if (!ok) {
    NoKeep(keep, rect);
    return RES_OK;
  }
  *keep = 1;
  SetCropRect_Vert(rect, w, h, step[0], step[1], dir);
  return RES_OK;
}

// Picks the rule set by direction. A start frame skips the step and drift checks if the direction
// is unknown or the sweep is one-sided; without a one-sided flag, a known direction goes through
// the regular checks even at the start.
LUMI_API int32_t NLS_UpdateCommonParameter(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                           const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect,
                                           int32_t* direction) {
  if (!engine || !engine->sweepParam || !image || !step || !pos || !keep || !rect) return RES_INVALID_ARG;
  const LumisweepParameter* sw = engine->sweepParam;
  const int32_t dir = sw->direction;
  // A first frame is kept whatever the side; an unknown direction keeps nothing else.
  if (start == 1 && ((OneSided(sw->flags) && dir != -1) || dir == -1))
    UpdateCommonParameter_FirstHead(engine, image, step, keep, rect);
  else if (dir == -1)
    UpdateCommonParameter_Unknown(engine, step, keep, rect);
  else if (dir == 0 || dir == 1)
    UpdateCommonParameter_Horizon(engine, image, step, pos, start, keep, rect);
  else if (dir == 2 || dir == 3)
    UpdateCommonParameter_Vert(engine, image, step, pos, start, keep, rect);
  else
    NoKeep(keep, rect);
  if (direction) *direction = dir;
  return RES_OK;
}

// Fixes the first direction once the position leaves a dead band around the start. At width 320
// the band is 17 pixels, so x of 18 gives 0 and -18 gives 1; inside it the value is left alone.
LUMI_API void NLS_DetermineDirection(int32_t* direction, int32_t x, int32_t y, int32_t w, int32_t h,
                                     int32_t orientation) {
  if (!direction) return;
  if (orientation == 2) {
    if (x > w / 18) *direction = 0;
    else if (x < -(w / 18)) *direction = 1;
  } else if (orientation == 3) {
    if (y < -(h / 10)) *direction = 2;
    else if (y > h / 10) *direction = 3;
  }
}

// Reverses the direction once the position has passed the start to the other side, and returns 1
// when it did. At width 320, direction 0 flips only below x = -4, so merely moving back toward the
// start changes nothing.
LUMI_API int32_t NLS_DetermineDirectionLumisweep(int32_t* direction, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (!direction) return 0;
  switch (*direction) {
    case 1: if (x > w / 80) { *direction = 0; return 1; } break;
    case 0: if (x < -(w / 80)) { *direction = 1; return 1; } break;
    case 3: if (y < -(h / 60)) { *direction = 2; return 1; } break;
    case 2: if (y > h / 60) { *direction = 3; return 1; } break;
    default: break;
  }
  return 0;
}

// Only motion along the sweep direction counts, so a fast move backwards does not raise 0x7104.
LUMI_API int32_t NLS_CheckSpeedError(int32_t frameX, int32_t frameY, int32_t speedLimitX, int32_t speedLimitY,
                                     int32_t direction) {
  const bool fast = (direction == 0 && frameX > speedLimitX) || (direction == 1 && frameX < -speedLimitX) ||
                    (direction == 2 && frameY < -speedLimitY) || (direction == 3 && frameY > speedLimitY);
  return fast ? 0x7104 : 0;
}

// Movement is measured first, then added to the position; the direction is settled from that
// position, and only then is the keep decision made. The closing checks also run when the engine
// is stopped or tracking failed, using the last stored position.
LUMI_API int32_t NPLS_SelectFrames(SweepEngine* engine, ImageMatrix* image, int32_t frameIndex, int32_t unused,
                                   int32_t* offset, int32_t* keep, ImageRect* rect, int32_t* direction) {
  (void)unused;
  if (!engine || !image || !offset || !keep || !rect) return RES_INVALID_ARG;
  LumisweepParameter* sw = engine->sweepParam;
  SweepTrackParameter* t = engine->trackParam;
  // After the stitch the records are gone.
  if (!sw || !t) return RES_INVALID_ARG;
  int32_t dirOut = direction ? *direction : -1;
  const int32_t w = image->width, h = image->height;
  int32_t status = RES_OK;

  if (!engine->running) {
    *keep = 0;
  } else {
    float s[2] = {0.0f, 0.0f};
    if (sw->orientation == 2 || sw->orientation == 3) {
      NLS_CalculateSensorOffset(t, s, engine->focalX, engine->focalY);
      s[1] = -s[1];
    }
    // The first frame has no predecessor to turn from. The sensor call above must still run,
    // because it starts the sensor or stores the angles the next frame is compared with.
    if (engine->frameIndex == 0) s[0] = s[1] = 0.0f;
    int32_t d[2] = {0, 0};
    status = NLS_CalculateSmallImageOffset(t, image, s, d, sw->orientation, sw->direction, engine->taskEngine);
    if (status == RES_OK) {
      // frameX and frameY hold this frame's move alone, for the speed and jump checks, while stepX
      // and stepY add up across frames for the keep decision.
      t->frameX = d[0];
      t->frameY = d[1];
      t->stepX += d[0];
      t->stepY += d[1];
      if (engine->frameAdded == 1) {
        // Re-base on where the last kept frame was placed.
        const CaptureUnit& u0 = sw->units[0];
        const CaptureUnit& u1 = sw->units[1];
        // The position is derived from the edge of the covered area, so tracking error does not
        // build up past a kept frame. For direction 0, a right edge of 1000 and a width of 320
        // give 680. This must precede the addition of d, which is the move made since then.
        switch (sw->direction) {
          case 0: t->accumX = u1.coverRect.right - w, t->accumY = u1.placeY; break;
          case 1: t->accumX = u0.coverRect.left + w, t->accumY = u0.placeY; break;
          case 2: t->accumX = u1.placeX, t->accumY = h - u1.coverRect.bottom; break;
          case 3: t->accumX = u0.placeX, t->accumY = -(u0.coverRect.top + h); break;
          default: break;
        }
        engine->frameAdded = 0;
      }
      t->accumX += d[0];
      t->accumY += d[1];

      if (sw->secondHalf == 0 && (t->trackMode & 2)) {
        int32_t found = 0;
        // A match with the starting view replaces the summed position by a measured one before the
        // reversal test uses it.
        NLS_AutoMiddleDetection(t, image, sw->orientation, nullptr, sw->direction, &found, engine->taskEngine);
        if (found == 1) {
          t->accumX = static_cast<int32_t>(-t->middleX);
          t->accumY = static_cast<int32_t>(-t->middleY);
        }
      }
      if (frameIndex == 0) sw->startUnit = 1;

      if (sw->direction == -1) {
        NLS_DetermineDirection(&sw->direction, t->accumX, t->accumY, w, h, sw->orientation);
        // The side swept first is remembered, so that a later flip can be recognised as the start
        // of the second half.
        if (sw->direction != -1) sw->firstDirection = sw->direction;
      } else if (TwoSided(sw->flags) && sw->secondHalf != 1) {
        if (NLS_DetermineDirectionLumisweep(&sw->direction, t->accumX, t->accumY, w, h)) {
          // The step restarts from the position relative to the start, dropping what was gathered
          // while panning back.
          t->stepX = TowardZeroEven(t->accumX);
          t->stepY = TowardZeroEven(t->accumY);
          if (sw->direction != sw->firstDirection) {
            // The direction has already flipped here, so a new direction of 0 or 2 means units[0]
            // is the finished side. Marking it full makes the keep rules refuse further frames for
            // it.
            CaptureUnit& done = (sw->direction == 0 || sw->direction == 2) ? sw->units[0] : sw->units[1];
            done.full = 1;
            if (HostCapture(sw->flags)) {
              // Slots the first side never filled are counted as done: with a slotLimit of 5, both
              // frame counters become 6.
              done.slotsCaptured = done.slotLimit;
              sw->framesTaken = sw->framesSent = done.slotLimit + 1;
            }
            // From now on the reversal test and the search for the starting view are both skipped,
            // so the sweep turns around only once.
            sw->secondHalf = 1;
            sw->startUnit = 1;
          }
        }
      }
      // Read only after the reversal code, which may have reset the step.
      const int32_t step[2] = {t->stepX, t->stepY};
      const int32_t pos[2] = {t->accumX, t->accumY};
      NLS_UpdateCommonParameter(engine, image, step, pos, sw->startUnit, keep, rect, &dirOut);
      status = NLS_CheckSpeedError(t->frameX, t->frameY, engine->speedLimitX, engine->speedLimitY, sw->direction);
    }
  }

  // Final checks, on every path.
  dirOut = sw->direction;
  offset[0] = t->accumX;
  offset[1] = t->accumY;
  if (sw->orientation == 2 || sw->orientation == 3) {
    // The returned direction becomes the index of the unit being filled: 1 for directions 0 and 2,
    // 0 for 1 and 3. That assignment is not part of the if before it. Status 0x7001 reports a
    // position behind the start, beyond -4 for direction 0 at width 320.
    switch (dirOut) {
      case 0: if (offset[0] < -(w / 80)) status = 0x7001; dirOut = 1; break;
      case 1: if (offset[0] > w / 80) status = 0x7001; dirOut = 0; break;
      case 2: if (offset[1] > h / 60) status = 0x7001; dirOut = 1; break;
      case 3: if (offset[1] < -(h / 60)) status = 0x7001; dirOut = 0; break;
      default: break;
    }
    // Only the reported offset changes sign; the stored position keeps its own for the next frame.
    offset[0] = -offset[0];
    offset[1] = -offset[1];
  }
  // Drift across the sweep is tested on the reported sign. At height 240, below -24 gives 0x8001
  // and above 24 gives 0x8002, and either one hides a speed error.
  const int32_t cross = sw->orientation == 3 ? offset[0] : offset[1];
  if (cross < (-10 * h) / 100) status = 0x8001;
  else if (cross > (10 * h) / 100) status = 0x8002;
  else if (status == 0x7104) status = 0x7004;
  // Counts consecutive frames that moved at most 2 pixels on both axes; a larger move starts the
  // count again.
  if (std::abs(t->frameX) <= 2 && std::abs(t->frameY) <= 2) ++sw->stillFrames;
  else sw->stillFrames = 0;
  // A jump of a third of the image height on either axis replaces any status set so far.
  if (std::abs(t->frameX) >= h / 3 || std::abs(t->frameY) >= h / 3) status = 0x7007;
  // The allowed drift shrinks as rangeRatio grows: 0.25 at width 320 leaves 240 pixels in a
  // vertical sweep.
  const float keepShare = 1.0f - engine->rangeRatio;
  if (sw->orientation == 3) {
    // A two-sided sweep starts in the middle of the panorama and has half of it on each side. With
    // a band of 2000 and height 240 the limit is 1120, against 2120 for a one-sided sweep; with
    // neither flag there is no length limit.
    const int32_t band = engine->panoramaSize.height;
    if (static_cast<float>(std::abs(t->accumX)) >= static_cast<float>(w) * keepShare) status = 0x7003;
    else if (TwoSided(sw->flags) ? std::abs(t->accumY) > (band + h) / 2
                                 : OneSided(sw->flags) && std::abs(t->accumY) > band + h / 2)
      status = 0x7003;
  } else if (sw->orientation == 2) {
    // The same limits apply along x: a band of 3000 and width 320 give 1660 two-sided and 3160
    // one-sided.
    const int32_t band = engine->panoramaSize.width;
    if (static_cast<float>(std::abs(t->accumY)) >= static_cast<float>(h) * keepShare) status = 0x7003;
    else if (TwoSided(sw->flags) ? std::abs(t->accumX) > (band + w) / 2
                                 : OneSided(sw->flags) && std::abs(t->accumX) > band + w / 2)
      status = 0x7003;
  }
  if (direction) *direction = dirOut;
  return status;
}

}  // extern "C"
