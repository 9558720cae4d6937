// Optical-flow point tracker: its record, creation, release, settings and read-out.
#include <climits>
#include <stdint.h>

#include "lumi_imagematrix_draw.h"
#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Builds and frees the tracker record, stores its settings and copies its results out. Creation
// makes two equal sets of pyramid images, cur and prev, and two point blocks cut into arrays; the
// matching calls then swap the pointers between the sets. The read-outs return snapshots that
// those calls left in the record, with counts limited before copying. A new record has redetect
// set, so its first matching call selects points instead of tracking.
constexpr int kPyrSlots = 8;  // gradient slots of the record; image slots are 10
constexpr int64_t kLevelPixels = 14400;
// One block holds four coordinate arrays of NMCM_MAX_POINTS floats each.
constexpr size_t kPointBlockBytes = 4 * NMCM_MAX_POINTS * sizeof(float);
constexpr int kMarkCapacity = 200;

// Also cleans up after a failed creation, when the slots not yet reached are still null from the
// initial clearing. The point arrays are freed through their blocks, since prevX and curX may have
// been swapped.
void ReleaseParts(NMCMTracker* t, MemHandle mem) {
  for (int l = 0; l < kPyrSlots; ++l) {
    NLS__FreeImageU8(mem, t->curPyr[l]);
    NLS__FreeImageS8(mem, t->curDx[l]);
    NLS__FreeImageS8(mem, t->curDy[l]);
    NLS__FreeImageU8(mem, t->prevPyr[l]);
    NLS__FreeImageS8(mem, t->prevDx[l]);
    NLS__FreeImageS8(mem, t->prevDy[l]);
  }
  MMemFree(mem, t->flowError);
  MMemFree(mem, t->pointBlock1);
  MMemFree(mem, t->pointBlock2);
  MMemFree(mem, t);
}

void CopyPairs(const float (*src)[2], int32_t n, float* dst) {
  for (int32_t i = 0; i < n; ++i) {
    dst[2 * i] = src[i][0];
    dst[2 * i + 1] = src[i][1];
  }
}

// Bounds a count before it drives a copy, so a caller's array needs room for at most 20 points, or
// 40 floats.
inline int32_t Valid(int32_t n) { return n < 0 ? 0 : (n > 20 ? 20 : n); }

}  // namespace

extern "C" {

LUMI_API int32_t NLS_NMCM_CreateTracker(NMCMTracker** handle, int32_t width, int32_t height, int32_t kind,
                                        int32_t /*unused1*/, int32_t /*unused2*/, MemHandle mem) {
  if (!handle || !mem) return -2;
  if (width <= 0 || height <= 0) return -2;
  int32_t levels = 2;
  // Halves the size until it has at most kLevelPixels pixels, then one level more follows. 640 x
  // 480 passes 320 x 240 and 160 x 120 and stops at 80 x 60, which gives 5 levels, the last 40 x
  // 30. The product is 64-bit, so large sizes do not overflow.
  for (int64_t w = width, h = height; w * h > kLevelPixels; w >>= 1, h >>= 1) ++levels;
  // Every level needs a pixel each way, and the record has room for 8 gradient levels.
  if (levels > kPyrSlots || (width >> (levels - 1)) < 1 || (height >> (levels - 1)) < 1) return -2;

  NMCMTracker* t = static_cast<NMCMTracker*>(MMemAlloc(mem, sizeof(NMCMTracker)));
  if (!t) return -3;
  MMemSet(t, 0, sizeof(NMCMTracker));
  t->redetect = 1;
  t->kind = kind;
  t->direction = -1;
  t->levelCount = levels;
  bool ok = true;
  // The chain stops at the first image that cannot be created, and ok then skips all further
  // allocations.
  for (int l = 0; l < levels && ok; ++l) {
    const int32_t wl = width >> l, hl = height >> l;
    ok = (t->curPyr[l] = NLS_CreateImageU8(mem, wl, hl)) && (t->curDx[l] = NLS_CreateImageS8(mem, wl, hl)) &&
         (t->curDy[l] = NLS_CreateImageS8(mem, wl, hl)) && (t->prevPyr[l] = NLS_CreateImageU8(mem, wl, hl)) &&
         (t->prevDx[l] = NLS_CreateImageS8(mem, wl, hl)) && (t->prevDy[l] = NLS_CreateImageS8(mem, wl, hl));
  }
  if (ok) ok = (t->pointBlock1 = static_cast<float*>(MMemAlloc(mem, kPointBlockBytes))) != nullptr;
  if (ok) ok = (t->pointBlock2 = static_cast<float*>(MMemAlloc(mem, kPointBlockBytes))) != nullptr;
  if (ok) ok = (t->flowError = static_cast<int32_t*>(MMemAlloc(mem, NMCM_MAX_POINTS * sizeof(int32_t)))) != nullptr;
  if (!ok) {
    ReleaseParts(t, mem);
    return -3;
  }
  // Cleared so that a read-out before the first tracked frame sees zeros, not old memory.
  MMemSet(t->pointBlock1, 0, kPointBlockBytes);
  MMemSet(t->pointBlock2, 0, kPointBlockBytes);
  MMemSet(t->flowError, 0, NMCM_MAX_POINTS * sizeof(int32_t));
  // prev and cur share the first block, the flow's working copies take the second.
  t->prevX = t->pointBlock1;
  t->prevY = t->prevX + NMCM_MAX_POINTS;
  t->curX = t->prevY + NMCM_MAX_POINTS;
  t->curY = t->curX + NMCM_MAX_POINTS;
  t->backX = t->pointBlock2;
  t->backY = t->backX + NMCM_MAX_POINTS;
  t->fwdX = t->backY + NMCM_MAX_POINTS;
  t->fwdY = t->fwdX + NMCM_MAX_POINTS;
  *handle = t;
  return 0;
}

LUMI_API void NLS_NMCM_DestroyTracker(NMCMTracker** handle, MemHandle mem) {
  if (!handle || !*handle) return;
  ReleaseParts(*handle, mem);
  *handle = nullptr;
}

// The value is stored unchecked: 0 to 3 choose a visiting order and border limits, anything else
// means the centre order and no border filter.
LUMI_API void NLS_NMCM_SetDirection(NMCMTracker* tracker, int32_t direction) {
  if (tracker) tracker->direction = direction;
}

LUMI_API int32_t NLS_NMCM_GetDirection(const NMCMTracker* tracker) { return tracker ? tracker->direction : -1; }

// Edges are left, top, right, bottom, grown by 20 pixels sideways and 30 up and down: {100, 100,
// 200, 150} becomes {80, 70, 220, 180}. Four zeros become {-20, -30, 20, 30}, which does cover the
// top left corner of the frame.
LUMI_API void NLS_NMCM_SetIgnoreRect(NMCMTracker* tracker, const int32_t* rect) {
  if (!tracker || !rect) return;
  // Widened in 64 bits and held at the ends of i32.
  auto widen = [](int32_t v, int64_t by) {
    const int64_t r = int64_t{v} + by;
    return static_cast<int32_t>(r < INT32_MIN ? INT32_MIN : (r > INT32_MAX ? INT32_MAX : r));
  };
  tracker->ignoreRect[0] = widen(rect[0], -20);
  tracker->ignoreRect[1] = widen(rect[1], -30);
  tracker->ignoreRect[2] = widen(rect[2], 20);
  tracker->ignoreRect[3] = widen(rect[3], 30);
}

// Counts the points held for the next frame, after filters and refill; it can differ from the
// snapshot count that NLS_NMCM_GetTrackPoint gives.
LUMI_API int32_t NLS_NMCM_GetTrackPointCount(const NMCMTracker* tracker) { return tracker ? tracker->pointCount : 0; }

LUMI_API int32_t NLS_NMCM_GetMatchPointCount(const NMCMTracker* tracker) { return tracker ? tracker->matchCount : 0; }

// The snapshot with its own count: only pairs that were actually taken.
LUMI_API void NLS_NMCM_GetTrackPoint(const NMCMTracker* tracker, float* points, int32_t* count) {
  if (!tracker) {
    if (count) *count = 0;
    return;
  }
  const int32_t n = Valid(tracker->trackCount);
  if (points) CopyPairs(tracker->trackPoints, n, points);
  if (count) *count = n;
}

LUMI_API void NLS_NMCM_GetMatchPoint(const NMCMTracker* tracker, float* points, int32_t* count) {
  if (!tracker) {
    if (count) *count = 0;
    return;
  }
  const int32_t n = Valid(tracker->matchCount);
  if (points) CopyPairs(tracker->matchPoints, n, points);
  if (count) *count = n;
}

// Entry i of both arrays belongs to one pair after NLS_NMCM_PointTracking, which takes both
// snapshots from the same compacted arrays. Either array may be null.
LUMI_API void NLS_NMCM_GetMatchPointPairs(const NMCMTracker* tracker, float* sources, float* targets,
                                         int32_t* count) {
  if (!tracker) {
    if (count) *count = 0;
    return;
  }
  const int32_t n = Valid(tracker->matchCount);
  if (sources) CopyPairs(tracker->matchSources, n, sources);
  if (targets) CopyPairs(tracker->matchPoints, n, targets);
  if (count) *count = n;
}

LUMI_API int NLS_NMCM_MarkOpticalflowImage(NMCMTracker* tracker, ImageMatrix* image) {
  if (!tracker) return RES_INVALID_ARG;
  static const uint8_t kColour[4] = {0x00, 0x80, 0x80, 0x00};
  // Far larger than needed, as the read-outs deliver at most 20 points; it is used first for the
  // track points, then for the matches.
  float points[2 * kMarkCapacity];
  int32_t n = 0;
  NLS_NMCM_GetTrackPoint(tracker, points, &n);
  int res = NLS_MPL_AddCrossArray(image, nullptr, points, n, 1, 10, kColour);
  if (res != 0) return res;
  NLS_NMCM_GetMatchPoint(tracker, points, &n);
  return NLS_MPL_AddCrossArray(image, nullptr, points, n, 1, 30, kColour);
}

}  // extern "C"
