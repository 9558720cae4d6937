// Offset of every preview frame: the optical-flow tracker on the luma of the tracking image,
// the gyroscope turn times the focal lengths, and the fusion of the two into an even offset.
#include <cmath>
#include <cstdlib>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"

namespace {

enum class LumaKind { kPlane, kPacked, kTiled, kNone };

LumaKind KindOf(uint32_t f) {
  if (f == PIXFMT_GRAY || (f >= 0x601 && f <= 0x608) || (f >= 0x801 && f <= 0x804)) return LumaKind::kPlane;
  if (f >= 0x501 && f <= 0x509) return LumaKind::kPacked;
  if (f == PIXFMT_TILED) return LumaKind::kTiled;
  return LumaKind::kNone;
}

// Width a multiple of 4, even height, the first plane present and long enough per row.
int32_t CheckImage(const ImageMatrix* im) {
  if (!im || im->width <= 0 || im->height <= 0 || (im->width & 3) || (im->height & 1) || !im->plane[0])
    return RES_INVALID_ARG;
  const LumaKind kind = KindOf(im->format);
  if (kind == LumaKind::kNone) return RES_UNSUPPORTED;
  const int64_t row = kind == LumaKind::kPacked ? 2 * int64_t{im->width} : im->width;
  if (im->pitch[0] < row) return RES_INVALID_ARG;
  // Only whole tiles can be gathered into the full plane the tracker reads.
  if (kind == LumaKind::kTiled && ((im->width & 15) || (im->height & 15))) return RES_INVALID_ARG;
  return RES_OK;
}

void GatherPackedRow(const uint8_t* s, uint8_t* d, int32_t width, uint32_t f) {
  const int32_t groups = width / 4;
  if (f <= 0x504) {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[0], d[1] = s[2], d[2] = s[4], d[3] = s[6];
  } else if (f <= 0x508) {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[2], d[1] = s[0], d[2] = s[6], d[3] = s[4];
  } else {
    for (int32_t g = 0; g < groups; ++g, s += 8, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[4], d[3] = s[5];
  }
}

// Packed width x height luma of a checked image into dst.
void GatherLuma(const ImageMatrix* im, uint8_t* dst) {
  const int32_t w = im->width, h = im->height;
  const uint32_t f = im->format;
  switch (KindOf(f)) {
    case LumaKind::kPlane:
      for (int32_t y = 0; y < h; ++y) MMemCpy(dst + int64_t{y} * w, im->plane[0] + int64_t{y} * im->pitch[0], w);
      break;
    case LumaKind::kPacked: {
      const int32_t skip = (f == 0x503 || f == 0x504 || f == 0x507 || f == 0x508) ? 1 : 0;
      for (int32_t y = 0; y < h; ++y)
        GatherPackedRow(im->plane[0] + int64_t{y} * im->pitch[0] + skip, dst + int64_t{y} * w, w, f);
      break;
    }
    case LumaKind::kTiled:
      for (int32_t k = 0; k < h / 16; ++k) {
        const uint8_t* tileRow = im->plane[0] + 32 * int64_t{k} * im->pitch[0];
        for (int32_t i = 0; i < w / 16; ++i)
          for (int32_t r = 0; r < 16; ++r)
            MMemCpy(dst + (int64_t{16} * k + r) * w + 16 * i, tileRow + 512 * int64_t{i} + 16 * r, 16);
      }
      break;
    case LumaKind::kNone:
      break;
  }
}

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
  const float lim = 1073741824.0f;
  if (!(v == v)) return 0;
  if (v > lim) v = lim;
  if (v < -lim) v = -lim;
  return static_cast<int32_t>(v) & ~1;
}

}  // namespace

extern "C" {

void NLS_SetTrackerDirection(NMCMTracker* tracker, const float* offset, int32_t direction);

LUMI_API int32_t NLS_Opticalflow(NMCMTracker** tracker, const ImageMatrix* image, const float* prediction,
                                 float* offset, int32_t orientation, MemHandle mem, TaskEngine* taskEngine) {
  if (!tracker || !offset) return RES_INVALID_ARG;
  int32_t rc = CheckImage(image);
  if (rc) return rc;
  if (!*tracker) rc = NLS_NMCM_CreateTracker(tracker, image->width, image->height, 4, 0, 0, mem);
  if (rc == 0) {
    const int64_t bytes = int64_t{image->width} * image->height;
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
  offset[0] = -offset[0];
  return rc;
}

void NLS_SetTrackerDirection(NMCMTracker* tracker, const float* offset, int32_t direction) {
  if (!tracker || !offset) return;
  if (direction == 0 || direction == 1) NLS_NMCM_SetDirection(tracker, offset[0] > 0.0f ? 0 : 1);
  else if (direction == 2 || direction == 3) NLS_NMCM_SetDirection(tracker, offset[1] < 0.0f ? 2 : 3);
}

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
  for (int i = 0; i < 3; ++i) track->lastAngle[i] = s.angle[i];
  const double kRad = 3.14159265358979323846 / 180.0;
  const float a = static_cast<float>(a0 * kRad), b = static_cast<float>(b0 * kRad);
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

LUMI_API void NLS_AdjustPreviewOffset(int32_t* out, float* offset, float* carry) {
  if (!out || !offset || !carry) return;
  for (int i = 0; i < 2; ++i) {
    const float sum = offset[i] + carry[i];
    out[i] = EvenFloor(sum);
    carry[i] = sum - static_cast<float>(out[i]);
    offset[i] = sum;
  }
}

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
    const int32_t limit = track->trackImage.height / 3;
    if (std::fabs(sensorOffset[0]) >= static_cast<float>(limit) ||
        std::fabs(sensorOffset[1]) >= static_cast<float>(limit))
      track->useSensorOffset = 1;
    NLS_AdjustAlgorithmOffsetBySensorOffset(track, f, sensorOffset);
  }
  if (track->sensor.stillStats && track->sensor.stillStats->stillState == 0) f[0] = f[1] = 0.0f;
  float carry[2] = {track->carryX, track->carryY};
  NLS_AdjustPreviewOffset(out, f, carry);
  track->carryX = carry[0];
  track->carryY = carry[1];
  return RES_OK;
}

LUMI_API int32_t NLS_AutoMiddleDetection(SweepTrackParameter* track, const ImageMatrix* image, int32_t orientation,
                                         float* middle, int32_t direction, int32_t* found, TaskEngine* taskEngine) {
  if (!track) return RES_OK;
  float* mx = middle ? &middle[0] : &track->middleX;
  float* my = middle ? &middle[1] : &track->middleY;
  const bool usable = image && CheckImage(image) == RES_OK && track->tracker;
  ImageMatrix& ref = track->middleImage;
  if (usable && (ref.width == 0 || ref.height == 0) && NLS_NMCM_GetTrackPointCount(track->tracker) > 8) {
    // The reference is kept as gathered luma, the plane the tracker compares with.
    if (NLS_MPL_InitializeMatrix(&ref, PIXFMT_GRAY, image->width, image->height, image->width, nullptr, 1, 1,
                                 track->memHandle) == 0 &&
        ref.plane[0] && ref.pitch[0] == image->width) {
      GatherLuma(image, ref.plane[0]);
    } else {
      if (ref.plane[0]) NLS_MPL_ReleasePixelBuffer(&ref, track->memHandle);
      MMemSet(&ref, 0, sizeof(ref));
    }
  }
  if (usable && found && ref.width == image->width && ref.height == image->height && ref.plane[0] &&
      direction != -1) {
    const int32_t trackerDirection = NLS_NMCM_GetDirection(track->tracker);
    bool check = false;
    if (orientation == 2) check = std::abs(track->accumX) < image->width / 10 && trackerDirection != direction;
    else if (orientation == 3) check = std::abs(track->accumY) < image->height / 8 && trackerDirection != direction;
    if (check) NLS_NMCM_360Detection(track->tracker, ref.plane[0], mx, my, found, track->memHandle, taskEngine);
  }
  *mx = -*mx;
  float* pair[2] = {mx, my};
  for (float* v : pair) {
    long r = std::lrint(*v);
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

LUMI_API void NLS_DestroyOpticalflow(NMCMTracker** tracker, MemHandle mem) {
  if (tracker && *tracker) NLS_NMCM_DestroyTracker(tracker, mem);
  if (tracker) *tracker = nullptr;
}

}  // extern "C"
