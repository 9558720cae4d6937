// Offset of every preview frame: the optical-flow tracker on the luma of the tracking image,
// the gyroscope turn times the focal lengths, and the fusion of the two into an even offset.
#include <cmath>
#include <cstdlib>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "luma_gather.h"

namespace {

using lumagather::CheckImage;
using lumagather::GatherLuma;
using lumagather::KindOf;
using lumagather::LumaKind;

// The value 0x7102 is the one NLS_CalculateSmallImageOffset tests before it falls back on the
// gyroscope, so both places must agree on it. Zero and unlisted codes pass through unchanged.
int32_t MapTrackerCode(int32_t rc) {
  switch (rc) {
    case -110: return 0x7102;
    case -111: return 0x7103;
    case -2: return RES_INVALID_ARG;
    case -3: return RES_NO_MEMORY;
    default: return rc;
  }
}

// Truncated toward zero with the lowest bit cleared; kept far inside the i32 range.
int32_t EvenFloor(float v) {
  // 2^30 is exact as a float and fits an i32, so the cast below stays defined; casting a float
  // outside the i32 range is not. NaN needs its own test first, because both comparisons are false
  // for it.
  const float lim = 1073741824.0f;
  if (!(v == v)) return 0;
  if (v > lim) v = lim;
  if (v < -lim) v = -lim;
  // Clearing the bit moves negative odd numbers away from zero: 3.7 becomes 3 and then 2, but -3.7
  // becomes -3 and then -4.
  return static_cast<int32_t>(v) & ~1;
}

}  // namespace

extern "C" {

void NLS_SetTrackerDirection(NMCMTracker* tracker, const float* offset, int32_t direction);

// The tracker is created on the first call with that image's size and reused until
// NLS_DestroyOpticalflow clears the pointer. A null argument, an unusable image or a failed luma
// buffer returns before offset is written.
LUMI_API int32_t NLS_Opticalflow(NMCMTracker** tracker, const ImageMatrix* image, const float* prediction,
                                 float* offset, int32_t orientation, MemHandle mem, TaskEngine* taskEngine) {
  if (!tracker || !offset) return RES_INVALID_ARG;
  int32_t rc = CheckImage(image);
  if (rc) return rc;
  if (!*tracker) rc = NLS_NMCM_CreateTracker(tracker, image->width, image->height, 4, 0, 0, mem);
  if (rc == 0) {
    const int64_t bytes = int64_t{image->width} * image->height;
    // The matching call takes no pitch, so a luma plane is passed directly only when its rows are
    // packed. A 320 wide plane with a pitch of 384 goes through the gathered copy instead.
    const bool inPlace = KindOf(image->format) == LumaKind::kPlane && image->pitch[0] == image->width;
    uint8_t* gray = nullptr;
    if (!inPlace) {
      gray = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(bytes)));
      if (!gray) return RES_NO_MEMORY;
      GatherLuma(image, gray);
    }
    float prior[2] = {0.0f, 0.0f};
    if (prediction) {
      prior[0] = prediction[0];
      prior[1] = orientation == 3 ? -prediction[1] : prediction[1];
    }
    rc = NLS_NMCM_GlobalMatching(*tracker, inPlace ? image->plane[0] : gray, prediction ? &prior[0] : nullptr,
                                 prediction ? &prior[1] : nullptr, &offset[0], &offset[1], mem, taskEngine);
    MMemFree(mem, gray);
  }
  rc = MapTrackerCode(rc);
  // From here on x has the opposite sign to the tracker's; NLS_SetTrackerDirection and the
  // position sums work with this flipped sign.
  offset[0] = -offset[0];
  return rc;
}

// The sweep direction only picks the axis, and the sign of the measured offset picks the side. The
// tracker can therefore hold 1 while the sweep is 0, which is how NLS_AutoMiddleDetection notices
// a move back. Direction -1 leaves the tracker as it is.
void NLS_SetTrackerDirection(NMCMTracker* tracker, const float* offset, int32_t direction) {
  if (!tracker || !offset) return;
  if (direction == 0 || direction == 1) NLS_NMCM_SetDirection(tracker, offset[0] > 0.0f ? 0 : 1);
  else if (direction == 2 || direction == 3) NLS_NMCM_SetDirection(tracker, offset[1] < 0.0f ? 2 : 3);
}

// Turns the angle change since the previous call into pixels. The call that starts the sensor
// returns RES_OK without writing offset, so the caller must clear it beforehand.
LUMI_API int32_t NLS_CalculateSensorOffset(SweepTrackParameter* track, float* offset, float focalX, float focalY) {
  if (!track || !offset) return RES_INVALID_ARG;
  track->useSensorOffset = 0;
  SensorState& s = track->sensor;
  if (!s.eventQueue) {
    NLS_init_sensor(&s);
    NLS_get_sensor_data();
    return RES_OK;
  }
  NLS_get_sensor_data();
  const float a0 = s.angle[0] - track->lastAngle[0];
  const float b0 = s.angle[1] - track->lastAngle[1];
  s.angle[2] = 0.0f;
  // Storing the angles makes each call measure only the turn since the last one.
  for (int i = 0; i < 3; ++i) track->lastAngle[i] = s.angle[i];
  const double kRad = 3.14159265358979323846 / 180.0;
  // Angles are in degrees. At the default rotation, a change of 1 degree in angle[0] with focalX
  // 1000 gives about 17.45 pixels in x.
  const float a = static_cast<float>(a0 * kRad), b = static_cast<float>(b0 * kRad);
  // A quarter turn of the device swaps the axes, so at 90 and 270 the second angle drives x and
  // the first drives y.
  switch (track->rotation) {
    case 90: offset[0] = -focalX * b, offset[1] = focalY * a; break;
    case 180: offset[0] = -focalX * a, offset[1] = -focalY * b; break;
    case 270: offset[0] = focalX * b, offset[1] = -focalY * a; break;
    default: offset[0] = focalX * a, offset[1] = focalY * b; break;
  }
  return RES_OK;
}

LUMI_API int32_t NLS_AdjustAlgorithmOffsetBySensorOffset(SweepTrackParameter* track, float* offset,
                                                         const float* sensorOffset) {
  if (!track || !offset || !sensorOffset) return RES_INVALID_ARG;
  if (track->useSensorOffset == 1) {
    offset[0] = sensorOffset[0];
    offset[1] = sensorOffset[1];
  }
  return RES_OK;
}

// Rounds to even steps without losing the rest. With 2.5 per frame and a carry of 0.8, the sums
// 3.3, 3.8 and 4.3 give 2, 2 and 4, leaving 0.3. Within the clamp range the carry stays above -1
// and below 2. The unrounded sum also replaces the caller's offset.
LUMI_API void NLS_AdjustPreviewOffset(int32_t* out, float* offset, float* carry) {
  if (!out || !offset || !carry) return;
  for (int i = 0; i < 2; ++i) {
    const float sum = offset[i] + carry[i];
    out[i] = EvenFloor(sum);
    carry[i] = sum - static_cast<float>(out[i]);
    offset[i] = sum;
  }
}

// Only a trackMode of exactly 2 runs the tracker; otherwise the offset stays zero unless
// useSensorOffset lets the gyroscope replace it. An error returns before out and the stored carry
// are touched.
LUMI_API int32_t NLS_CalculateSmallImageOffset(SweepTrackParameter* track, const ImageMatrix* image,
                                               const float* sensorOffset, int32_t* out, int32_t orientation,
                                               int32_t direction, TaskEngine* taskEngine) {
  if (!track || !out) return RES_INVALID_ARG;
  float f[2] = {0.0f, 0.0f};
  if (track->trackMode == 2) {
    int32_t rc = NLS_Opticalflow(&track->tracker, image, nullptr, f, orientation, track->memHandle, taskEngine);
    // A lost tracker leaves the frame to the gyroscope.
    if (rc == 0x7102) {
      track->useSensorOffset = 1;
      rc = RES_OK;
    } else {
      track->useSensorOffset = 0;
    }
    if (rc) return rc;
    NLS_SetTrackerDirection(track->tracker, f, direction);
  }
  if (sensorOffset) {
    // The track image height limits both axes. At height 240, a sensor offset of 80 in either one
    // replaces the whole tracked offset, not just that axis.
    const int32_t limit = track->trackImage.height / 3;
    if (std::fabs(sensorOffset[0]) >= static_cast<float>(limit) ||
        std::fabs(sensorOffset[1]) >= static_cast<float>(limit))
      track->useSensorOffset = 1;
    NLS_AdjustAlgorithmOffsetBySensorOffset(track, f, sensorOffset);
  }
  // With the motion zeroed, the remaining carry alone rounds to 0, so the step is zero and the
  // fraction is kept for later frames.
  if (track->sensor.stillStats && track->sensor.stillStats->stillState == 0) f[0] = f[1] = 0.0f;
  float carry[2] = {track->carryX, track->carryY};
  NLS_AdjustPreviewOffset(out, f, carry);
  track->carryX = carry[0];
  track->carryY = carry[1];
  return RES_OK;
}

// Looks for the sweep's starting view again when the camera comes back past it. The negation and
// rounding at the end run even without a match, so the middle may be used only when found is 1.
LUMI_API int32_t NLS_AutoMiddleDetection(SweepTrackParameter* track, const ImageMatrix* image, int32_t orientation,
                                         float* middle, int32_t direction, int32_t* found, TaskEngine* taskEngine) {
  if (!track) return RES_OK;
  float* mx = middle ? &middle[0] : &track->middleX;
  float* my = middle ? &middle[1] : &track->middleY;
  const bool usable = image && CheckImage(image) == RES_OK && track->tracker;
  ImageMatrix& ref = track->middleImage;
  // The reference is taken once, from the first usable image for which the tracker holds more than
  // 8 points.
  if (usable && (ref.width == 0 || ref.height == 0) && NLS_NMCM_GetTrackPointCount(track->tracker) > 8) {
    // The reference is kept as gathered luma, the plane the tracker compares with.
    if (NLS_MPL_InitializeMatrix(&ref, PIXFMT_GRAY, image->width, image->height, image->width, nullptr, 1, 1,
                                 track->memHandle) == 0 &&
        ref.plane[0] && ref.pitch[0] == image->width) {
      GatherLuma(image, ref.plane[0]);
    } else {
      // Clearing the whole record brings width back to 0, so a later frame can try again.
      if (ref.plane[0]) NLS_MPL_ReleasePixelBuffer(&ref, track->memHandle);
      MMemSet(&ref, 0, sizeof(ref));
    }
  }
  if (usable && found && ref.width == image->width && ref.height == image->height && ref.plane[0] &&
      direction != -1) {
    const int32_t trackerDirection = NLS_NMCM_GetDirection(track->tracker);
    bool check = false;
    // The search runs only close to the start and while the tracker moves against the sweep: at
    // width 320, accumX must lie within 31 pixels either side of zero.
    if (orientation == 2) check = std::abs(track->accumX) < image->width / 10 && trackerDirection != direction;
    else if (orientation == 3) check = std::abs(track->accumY) < image->height / 8 && trackerDirection != direction;
    if (check) NLS_NMCM_360Detection(track->tracker, ref.plane[0], mx, my, found, track->memHandle, taskEngine);
  }
  *mx = -*mx;
  float* pair[2] = {mx, my};
  for (float* v : pair) {
    long r = std::lrint(*v);
    // Odd values step toward zero here, so -5 becomes -4, where EvenFloor would give -6.
    if (r & 1) r += r > 0 ? -1 : 1;
    *v = static_cast<float>(r);
  }
  return RES_OK;
}

LUMI_API void NLS_SetOpticalflowDirection(NMCMTracker* tracker, int32_t direction) {
  if (tracker) NLS_NMCM_SetDirection(tracker, direction);
}

LUMI_API void NLS_GetOpticalflowPoint(NMCMTracker* tracker, float* points, int32_t* count) {
  if (count) *count = 0;
  if (tracker && points && count) NLS_NMCM_GetTrackPoint(tracker, points, count);
}

// The cleared pointer lets the next NLS_Opticalflow call create a tracker for a new image size.
LUMI_API void NLS_DestroyOpticalflow(NMCMTracker** tracker, MemHandle mem) {
  if (tracker && *tracker) NLS_NMCM_DestroyTracker(tracker, mem);
  if (tracker) *tracker = nullptr;
}

}  // extern "C"
