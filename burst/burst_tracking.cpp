// Offset of a preview frame on the tracking image: the tracker chosen by the track mode, its
// codes mapped to the engine's, the offset scaled to preview pixels, the sensor substitute,
// the sub-pixel carry, the clamp and the sweep hint for the flow tracker.
#include <stdint.h>

#include "burst_internal.h"
#include "lumi_burst_steps.h"
#include "luma_gather.h"

namespace {

// Translates the flow tracker's codes to the engine's. NPSL_CalculateSmallImageOffset branches on
// the two flow codes, so they must stay distinct; codes not listed pass through unchanged.
int32_t MapFlowCode(int32_t rc) {
  switch (rc) {
    case 0: return RES_OK;
    case -110: return BURST_ERR_FLOW_LOST;
    case -111: return BURST_ERR_FEW_POINTS;
    case -2: return RES_INVALID_ARG;
    case -3: return RES_NO_MEMORY;
    default: return rc;
  }
}

// Largest accepted offset per frame, about 36 percent of the size, with each division rounding
// down: 640 gives 307, then 921 / 4 = 230. The product is 64-bit so that large sizes do not
// overflow.
int32_t Limit(int32_t size) { return static_cast<int32_t>((static_cast<int64_t>(size) * 48 / 100 * 3) / 4); }

int32_t Clamp(int32_t v, int32_t lim) { return v > lim ? lim : (v < -lim ? -lim : v); }

// Passes the address of the tracker pointer, because the first measurement creates the tracker in
// that place.
int32_t FlowMeasure(BurstTrackRecord* track, const ImageMatrix* image, float* measured, TaskEngine* engine) {
  return NPSL_Opticalflow(&track->pOpticalFlow, image, 0, measured, track->hMemMgr, engine);
}

}  // namespace

extern "C" {

// Measures one frame with the flow tracker, creating it on first use with that frame's size. The
// pair in outOffset should be initialised by the caller, since its x is negated at the end on
// failures too.
LUMI_API int32_t NPSL_Opticalflow(NMCMTracker** slot, const ImageMatrix* image, int32_t /*reserved*/,
                                  float* outOffset, MemHandle mem, TaskEngine* engine) {
  if (!outOffset) return RES_INVALID_ARG;
  int32_t rc = lumagather::CheckImage(image);
  if (rc == RES_OK && !slot) rc = RES_INVALID_ARG;
  if (rc == RES_OK && !*slot) rc = MapFlowCode(NLS_NMCM_CreateTracker(slot, image->width, image->height, 4, 0, 0, mem));
  // The tracker reads frames of the size it was made for: another size is refused.
  if (rc == RES_OK && (!(*slot)->curPyr[0] || (*slot)->curPyr[0]->width != image->width ||
                       (*slot)->curPyr[0]->height != image->height))
    rc = RES_INVALID_ARG;
  if (rc == RES_OK) {
    // The tracker reads width x height contiguous bytes: padded rows, packed and tiled luma
    // are gathered first.
    const bool inPlace = lumagather::LumaInPlace(image);
    uint8_t* gray = nullptr;
    if (!inPlace) gray = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(image->width) * image->height));
    if (!inPlace && !gray) {
      rc = RES_NO_MEMORY;
    } else {
      // The copy lives just for this call and is freed right after the matching, whatever code
      // that returned.
      if (gray) lumagather::GatherLuma(image, gray);
      rc = MapFlowCode(NLS_NMCM_GlobalMatching(*slot, inPlace ? image->plane[0] : gray, nullptr, nullptr,
                                               &outOffset[0], &outOffset[1], mem, engine));
      MMemFree(mem, gray);
    }
  }
  // The tracker's x has the opposite sign to the engine's; y already agrees.
  outOffset[0] = -outOffset[0];
  return rc;
}

// Mode 2 always takes the sensor's offset, mode 3 only for a frame on which the flow was lost. In
// other cases the measured offset stays, so i32FlowLost must be up to date before this call.
LUMI_API int32_t NPSL_AdjustAlgorithmOffsetBySensorOffset(const BurstCommonR* r, const BurstTrackRecord* track,
                                                          float* measured, const float* sensor,
                                                          int32_t /*direction*/) {
  if (!r || !track || !measured || !sensor) return RES_INVALID_ARG;
  if (r->i32SensorMode == 2 || (r->i32SensorMode == 3 && track->i32FlowLost == 1)) {
    measured[0] = sensor[0];
    measured[1] = sensor[1];
  }
  return RES_OK;
}

LUMI_API void NPSL_AdjustPreviewOffset(int32_t* outOffset, float* measured, float* carry) {
  if (!outOffset || !measured || !carry) return;
  for (int i = 0; i < 2; ++i) {
    // The fraction left over from earlier frames is added before conversion, so slow movement is
    // not lost. A sum of 2.75 reported as 2 leaves 0.75 for the next frame.
    const float s = measured[i] + carry[i];
    measured[i] = s;
    outOffset[i] = burst::ToInt(s);
    carry[i] = s - static_cast<float>(outOffset[i]);
  }
}

// Holds each axis separately to its own limit: a 640x480 preview allows 230 in x and 172 in y,
// either way.
LUMI_API void NPSL_LimitOffset(int32_t* offset, int32_t width, int32_t height) {
  if (!offset) return;
  offset[0] = Clamp(offset[0], Limit(width));
  offset[1] = Clamp(offset[1], Limit(height));
}

LUMI_API int32_t NPSL_CheckAlgorithmOffsetError(const float*, int32_t, int32_t, int32_t) { return RES_OK; }

LUMI_API int32_t NPSL_CalculateSensorOffset(void) { return RES_OK; }

LUMI_API void NPSL_SetOpticalflowDirection(NMCMTracker* tracker, int32_t direction) {
  if (tracker) NLS_NMCM_SetDirection(tracker, direction);
}

LUMI_API void NPSL_DestroyOpticalflow(NMCMTracker** slot, MemHandle mem) { NLS_NMCM_DestroyTracker(slot, mem); }

// The order of the steps matters. Scaling comes before the sensor substitute so both are in
// preview pixels, and the carry is stored before the clamp, so movement cut off by the clamp is
// not made up later. Early returns leave the outputs and the carry untouched.
LUMI_API int32_t NPSL_CalculateSmallImageOffset(BurstCommonR* r, BurstTrackRecord* track,
                                                const ImageMatrix* trackImage, float* sensorOffset,
                                                int32_t* outOffset, int32_t direction, TaskEngine* engine) {
  // The clamp reads the tracking image's size, so it must be there too.
  if (!r || !track || !trackImage || !outOffset) return RES_INVALID_ARG;
  float measured[2] = {0.0f, 0.0f};
  int32_t code = RES_OK;
  // Mode 1 uses the block tracker, 2 the flow tracker, and 3 the flow tracker with the block
  // tracker as its fallback. In any other mode the measurement stays zero.
  switch (track->i32TrackMode) {
    case 1: {
      const int32_t rc = NLS_BMTrack_Run(track->pBMTracker, trackImage, measured, 1);
      if (rc != RES_OK) return rc;
      if (track->i32BMCheckEnable == 1) {
        const int32_t check = NLS_BMTrack_Check(track->pBMTracker);
        if (check != RES_OK) return check;
      }
      break;
    }
    case 2: {
      const int32_t rc = FlowMeasure(track, trackImage, measured, engine);
      // A lost flow is not an error here: the flag is set and the frame goes on, so that the
      // sensor can replace the offset. Too few points does end the call in this mode.
      track->i32FlowLost = rc == BURST_ERR_FLOW_LOST ? 1 : 0;
      if (rc != RES_OK && rc != BURST_ERR_FLOW_LOST) return rc;
      break;
    }
    case 3: {
      const int32_t rc = FlowMeasure(track, trackImage, measured, engine);
      if (rc == BURST_ERR_FLOW_LOST) {
        track->i32FlowLost = 1;
      } else if (rc == BURST_ERR_FEW_POINTS) {
        // Too few points is the one case that falls back to the block tracker; a lost flow does
        // not. Once the fallback succeeds the frame no longer counts as lost.
        const int32_t bm = NLS_BMTrack_Run(track->pBMTracker, trackImage, measured, 1);
        if (bm != RES_OK) return bm;
        track->i32FlowLost = 0;
      } else {
        track->i32FlowLost = 0;
        // Other codes are held back: the offset is still scaled, carried and clamped, and the code
        // is returned at the end.
        code = rc;
      }
      if (NPSL_CheckAlgorithmOffsetError(measured, trackImage->width, trackImage->height, direction) ==
          BURST_ERR_DIRECTION)
        track->i32FlowLost = 1;
      break;
    }
    default:
      break;
  }

  const float k = static_cast<float>(track->i32TrackDownscale);
  measured[0] *= k;
  measured[1] *= k;
  if (sensorOffset) {
    // The caller's sensor values are scaled in place, so they must be fresh for each call or the
    // factor would be applied twice.
    sensorOffset[0] *= k;
    sensorOffset[1] *= k;
    // Mode 1 skips the substitute step; the values have still been scaled for the caller.
    if (r->i32SensorMode != 1) {
      const int32_t rc = NPSL_AdjustAlgorithmOffsetBySensorOffset(r, track, measured, sensorOffset, direction);
      if (rc != RES_OK) return rc;
    }
  }
  float carry[2] = {track->f32CarryX, track->f32CarryY};
  NPSL_AdjustPreviewOffset(outOffset, measured, carry);
  track->f32CarryX = carry[0];
  track->f32CarryY = carry[1];
  const int64_t d = track->i32TrackDownscale;
  // Tracking size times the downscale gives the preview size the limit is based on: 320 and a
  // downscale of 2 give 640, hence a limit of 230.
  const auto scaled = [d](int32_t v) {
    const int64_t s = v * d;
    return static_cast<int32_t>(s > INT32_MAX ? INT32_MAX : s);
  };
  NPSL_LimitOffset(outOffset, scaled(trackImage->width), scaled(trackImage->height));

  if (track->pOpticalFlow) {
    // The hint follows the clamped offset of this frame and serves the next measurement. An offset
    // of exactly zero counts as direction 1 or 3.
    if (burst::IsHorizontalMode(direction))
      NPSL_SetOpticalflowDirection(track->pOpticalFlow, outOffset[0] > 0 ? 0 : 1);
    else if (burst::IsVerticalMode(direction))
      NPSL_SetOpticalflowDirection(track->pOpticalFlow, outOffset[1] < 0 ? 2 : 3);
  }
  return code;
}

LUMI_API int32_t dbgGetNPSLTrackInfo(const BurstCommonRW* rw, const BurstCommonR* r, const BurstTrackRecord* track,
                                     TrackPointInfo* out) {
  if (!rw || !r || !track || !out) return RES_INVALID_ARG;
  // In other debug modes the call succeeds without writing to out, so the caller must not read
  // counts it has not set itself.
  if (r->i32DebugFlowMode != 2 && r->i32DebugFlowMode != 3) return RES_OK;
  if (!track->pOpticalFlow) {
    // No flow measured yet: no points.
    out->i32TrackCount = out->i32MatchCount = 0;
    return RES_OK;
  }
  NLS_NMCM_GetTrackPoint(track->pOpticalFlow, &out->af32TrackPoints[0][0], &out->i32TrackCount);
  NLS_NMCM_GetMatchPoint(track->pOpticalFlow, &out->af32MatchPoints[0][0], &out->i32MatchCount);
  // Points are in tracking pixels; the two factors take them through preview pixels to image
  // pixels.
  const float k = static_cast<float>(r->i32SizeRatio) * static_cast<float>(r->i32TrackDownscale);
  // No more than 18 points are scaled, even if the tracker reports a larger count.
  for (int32_t i = 0; i < out->i32TrackCount && i < 18; ++i) {
    out->af32TrackPoints[i][0] *= k;
    out->af32TrackPoints[i][1] *= k;
  }
  for (int32_t i = 0; i < out->i32MatchCount && i < 18; ++i) {
    out->af32MatchPoints[i][0] *= k;
    out->af32MatchPoints[i][1] *= k;
  }
  return RES_OK;
}

}  // extern "C"
