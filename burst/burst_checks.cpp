// Checks of a kept frame's motion: too fast, backwards or across (errors), drifting at an
// angle, across or fast (warnings, OR-ed). The warning ring holds the last frame offsets.
#include <stdint.h>

#include "burst_internal.h"
#include "lumi_burst_steps.h"

namespace {

// Works in 64 bits so that the negation of INT32_MIN still fits.
int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// Largest accepted motion in preview pixels. A value equal to its limit still passes.
struct DirectionLimits {
  int32_t frameBack;  // along the sweep, backwards
  int32_t frameCross;
  int32_t keptBack;
  int32_t positionCross;
};

// Limits are truncated fractions of the preview. For 320x240 and a horizontal sweep they are 5,
// 30, 10 and 60; back mode widens them to 20, 30, 40 and 120, leaving the cross limit per frame as
// it was.
DirectionLimits LimitsFor(int32_t d, int32_t pw, int32_t ph, bool back) {
  if (d == 0 || d == 1) return {back ? pw / 16 : pw / 64, ph / 8, back ? pw / 8 : pw / 32, back ? ph / 2 : ph / 4};
  return {back ? ph / 16 : ph / 64, pw / 16, back ? ph / 8 : ph / 16, back ? pw / 2 : pw / 6};
}

// Tests the frame offset f, then the offset since the last kept frame s, then the position p, and
// returns the first failure. Null input or a direction outside 0 to 3 counts as no error.
int32_t DirectionError(const int32_t* f, const int32_t* s, const int32_t* p, int32_t pw, int32_t ph, int32_t d,
                       bool back) {
  if (!f || !s || !p || d < 0 || d > 3) return RES_OK;
  const DirectionLimits l = LimitsFor(d, pw, ph, back);
  // Along-axis values with the sign that makes "backwards" negative.
  const bool horizontal = d < 2;
  // Directions 0 and 3 move forward with positive offsets, 1 and 2 with negative ones. With d = 1
  // and a width of 320, f[0] = 8 becomes -8, which is below -5 and fails.
  const int64_t sign = (d == 0 || d == 3) ? 1 : -1;
  const int64_t along = sign * (horizontal ? f[0] : f[1]);
  const int64_t cross = horizontal ? f[1] : f[0];
  const int64_t kept = sign * (horizontal ? s[0] : s[1]);
  const int64_t pos = horizontal ? p[1] : p[0];
  if (along < -static_cast<int64_t>(l.frameBack)) return BURST_ERR_DIRECTION;
  if (Abs(cross) > l.frameCross) return BURST_ERR_DIRECTION;
  if (kept < -static_cast<int64_t>(l.keptBack)) return BURST_ERR_BACK_TOO_FAR;
  if (Abs(pos) > l.positionCross) return BURST_ERR_DIRECTION;
  return RES_OK;
}

// Along-axis value with the sweep's forward sense positive, and its limit.
bool Along(const int32_t* f, int32_t lx, int32_t ly, int32_t d, int64_t* v, int64_t* lim) {
  // For an unknown direction neither output is written, so callers must test the result before
  // reading them.
  switch (d) {
    case 0: *v = f[0], *lim = lx; return true;
    case 1: *v = -static_cast<int64_t>(f[0]), *lim = lx; return true;
    case 2: *v = -static_cast<int64_t>(f[1]), *lim = ly; return true;
    case 3: *v = f[1], *lim = ly; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

// Motion against the sweep comes out negative and so stays under a limit of zero or more; the
// direction check deals with it.
LUMI_API int32_t NPSL_CheckSpeedError(const int32_t* f, int32_t lx, int32_t ly, int32_t d) {
  int64_t v, lim;
  if (!f || !Along(f, lx, ly, d, &v, &lim)) return RES_OK;
  return v > lim ? static_cast<int32_t>(BURST_ERR_TOO_FAST) : static_cast<int32_t>(RES_OK);
}

// Doubling in 64 bits avoids both overflow and division: with a limit of 25, a step of 13 warns
// and 12 does not. Steps above the full limit warn as well.
LUMI_API int32_t NPSL_CheckSpeedWarning(const int32_t* f, int32_t lx, int32_t ly, int32_t d) {
  int64_t v, lim;
  if (!f || !Along(f, lx, ly, d, &v, &lim)) return RES_OK;
  return 2 * v > lim ? static_cast<int32_t>(BURST_WARN_HALF_SPEED) : static_cast<int32_t>(RES_OK);  // the exact half of the limit
}

LUMI_API int32_t NPSL_CheckDirectionError(const int32_t* f, const int32_t* s, const int32_t* p, int32_t pw,
                                          int32_t ph, int32_t d) {
  return DirectionError(f, s, p, pw, ph, d, false);
}

LUMI_API int32_t NPSL_CheckDirectionError_BackMode(const int32_t* f, const int32_t* s, const int32_t* p, int32_t pw,
                                                   int32_t ph, int32_t d) {
  return DirectionError(f, s, p, pw, ph, d, true);
}

// Stores the offset first and then judges the whole ring, so each call moves the history on by one
// frame, even when the direction is unknown.
LUMI_API int32_t NPSL_CheckDirectionWarning(BurstTrackRecord* track, const int32_t* f, int32_t pw, int32_t ph,
                                            int32_t d) {
  if (!track || !f) return RES_INVALID_ARG;
  const int32_t len = track->pWarnHistory ? track->i32WarnHistoryLen : 0;
  if (len < 1) return RES_OK;
  int32_t* ring = track->pWarnHistory;
  // The length counts x, y pairs, so the buffer holds twice as many integers. An index out of
  // range restarts at slot 0.
  int32_t at = track->i32WarnHistoryIndex;
  if (at < 0 || at >= len) at = 0;
  ring[2 * at] = f[0];
  ring[2 * at + 1] = f[1];
  track->i32WarnHistoryIndex = at + 1 >= len ? 0 : at + 1;

  // Signed sums let jitter cancel, absolute sums do not: cross offsets of 4, -4, 4, -4 give 0 and
  // 16, so they can raise drift but no angle. All slots count, including starting contents not yet
  // overwritten.
  int64_t sx = 0, sy = 0, ax = 0, ay = 0;
  for (int32_t i = 0; i < len; ++i) {
    sx += ring[2 * i];
    sy += ring[2 * i + 1];
    ax += Abs(ring[2 * i]);
    ay += Abs(ring[2 * i + 1]);
  }
  int64_t along, cross, crossAbs, bandLimit, driftLimit, alongMin, crossMin;
  if (d == 0 || d == 1) {
    along = Abs(sx), cross = Abs(sy), crossAbs = ay;
    bandLimit = track->ai32CrossLimit[0], driftLimit = track->ai32CrossLimit[2];
    alongMin = pw / 15, crossMin = ph / 20;
  } else if (d == 2 || d == 3) {
    along = Abs(sy), cross = Abs(sx), crossAbs = ax;
    bandLimit = track->ai32CrossLimit[1], driftLimit = track->ai32CrossLimit[3];
    alongMin = ph / 15, crossMin = pw / 20;
  } else {
    return RES_OK;
  }
  int32_t angle = 0;
  // The test for zero also guards the division. For 320x240 and a horizontal sweep the minimums
  // are 21 and 12: sums of 150 along and 13 across give 11 and warn, while 200 along gives 15 and
  // does not.
  if (cross != 0) {
    if (cross >= bandLimit)
      angle = BURST_WARN_ANGLE;
    else if (along > alongMin && cross > crossMin && along / cross < 15)
      angle = BURST_WARN_ANGLE;
  }
  // Only one drift level is reported. With a limit of 41, a sum of 42 is full drift, 21 to 41 is
  // half, and 20 is none.
  int32_t drift = 0;
  if (crossAbs > driftLimit)
    drift = BURST_WARN_DRIFT;
  else if (2 * crossAbs > driftLimit)
    drift = BURST_WARN_HALF_DRIFT;
  return angle | drift;
}

// Errors come before warnings and the first one ends the call, so a rejected frame never enters
// the warning ring.
LUMI_API int32_t NPSL_CheckTrackingStatus(BurstCommonR* r, BurstTrackRecord* track, int32_t pw, int32_t ph,
                                          const int32_t* f, int32_t d) {
  if (!r || !track || !f) return RES_INVALID_ARG;
  if (r->i32SpeedErrorEnable == 1) {
    const int32_t rc = NPSL_CheckSpeedError(f, r->i32SpeedLimitX, r->i32SpeedLimitY, d);
    if (rc != RES_OK) return rc;
  }
  if (r->i32DirectionErrorEnable == 1) {
    const int32_t rc =
        r->i32BackMode != 0
            ? NPSL_CheckDirectionError_BackMode(f, track->ai32OffsetSinceKept, track->ai32Position, pw, ph, d)
            : NPSL_CheckDirectionError(f, track->ai32OffsetSinceKept, track->ai32Position, pw, ph, d);
    if (rc != RES_OK) return rc;
  }
  // The bitwise OR runs both checks, so the ring is updated whatever the speed check finds.
  if (track->i32DirWarnEnable == 1)
    return NPSL_CheckDirectionWarning(track, f, pw, ph, d) | NPSL_CheckSpeedWarning(f, r->i32SpeedLimitX,
                                                                                    r->i32SpeedLimitY, d);
  return RES_OK;
}

}  // extern "C"
