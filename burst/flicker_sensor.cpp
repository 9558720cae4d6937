// Host helpers around a run: band brightness over a series of frames (light flicker), and
// integer offsets from angle readings and from gyroscope rates.
#include <cstdint>

#include "burst_internal.h"
#include "pixel_formats.h"

namespace {

using burst::ToInt;

// Luma layout of a frame: first byte and step between luma bytes; false for a format
// without one.
bool LumaLayout(uint32_t f, int32_t* first, int32_t* step) {
  using namespace lumi;
  // The luma plane stands alone in these formats, so every byte counts from the first one.
  if (f == PIXFMT_GRAY || is_planar(f) || is_semiplanar(f) || f == PIXFMT_LPI422H_UV) {
    *first = 0;
    *step = 1;
    return true;
  }
  // Luma and chroma bytes alternate, with luma first; the next group differs only in starting one
  // byte later.
  if (f == PIXFMT_YUYV || f == PIXFMT_YVYU || f == PIXFMT_YUYV_B || f == PIXFMT_YVYU_B) {
    *first = 0;
    *step = 2;
    return true;
  }
  if (f == PIXFMT_UYVY || f == PIXFMT_VYUY || f == PIXFMT_UYVY_B || f == PIXFMT_VYUY_B) {
    *first = 1;
    *step = 2;
    return true;
  }
  return false;
}

int32_t RoundHalfAway(float d) {
  // Half is added in double, since in float a value just under 0.5 could round up to 1. 2.5 passes
  // 3.0 on and -2.5 passes -3.0.
  const double v = static_cast<double>(d);
  return ToInt(v > 0.0 ? v + 0.5 : v - 0.5);
}

}  // namespace

extern "C" {

// Each call stores one row of band means; the call that completes the series turns the rows into
// differences from the first frame. Later calls change nothing and return RES_OK.
LUMI_API int32_t NPSL_FlikerDetection(FlickerRecord* rec, const ImageMatrix* frame) {
  if (!rec || !frame || !rec->ppBandMeans) return RES_INVALID_ARG;
  for (int32_t j = 0; j < rec->i32FrameCount; ++j)
    if (!rec->ppBandMeans[j]) return RES_INVALID_ARG;
  const int32_t n = rec->i32FrameCount, bands = rec->i32BandCount;
  const int32_t k = rec->i32NextFrame;
  if (k >= n || bands < 1) return RES_OK;
  if (k < 0) return RES_INVALID_ARG;

  int32_t first = 0, step = 1;
  // A frame without a luma layout is not measured, yet it still counts towards the series and its
  // row keeps what it held.
  if (LumaLayout(frame->format, &first, &step)) {
    // Rows left over after the division are ignored: 482 rows in 8 bands make 60 rows each, and
    // the last 2 are not read.
    const int32_t w = frame->width, h = frame->height / bands;
    // A band of no rows or no columns has no mean.
    if (w < 1 || frame->height < bands) return RES_INVALID_ARG;
    if (!frame->plane[0] || frame->pitch[0] < static_cast<int64_t>(w) * step) return RES_INVALID_ARG;
    int32_t* means = rec->ppBandMeans[k];
    const int64_t pixels = static_cast<int64_t>(w) * h;
    for (int32_t b = 0; b < bands; ++b) {
      int64_t sum = 0;
      for (int32_t y = b * h; y < (b + 1) * h; ++y) {
        const uint8_t* row = frame->plane[0] + static_cast<int64_t>(y) * frame->pitch[0] + first;
        for (int32_t x = 0; x < w; ++x) sum += row[static_cast<int64_t>(x) * step];
      }
      means[b] = static_cast<int32_t>(sum / pixels);
    }
  }
  rec->i32NextFrame = k + 1;

  // From here on rows 1 and up no longer hold means but absolute differences from row 0, written
  // in place. Band means of 100, 112 and 95 over three frames become differences 12 and 5, and the
  // largest is 12. A series of one frame gives 0.
  if (rec->i32NextFrame == n) {
    int32_t** a = rec->ppBandMeans;
    int32_t largest = 0;
    for (int32_t j = 1; j < n; ++j) {
      for (int32_t b = 0; b < bands; ++b) {
        const int64_t d = static_cast<int64_t>(a[j][b]) - a[0][b];
        const int32_t v = static_cast<int32_t>(d < 0 ? (-d > INT32_MAX ? INT32_MAX : -d) : (d > INT32_MAX ? INT32_MAX : d));
        a[j][b] = v;
        if (v > largest) largest = v;
      }
    }
    a[0][0] = 0;
    rec->i32LargestDiff = largest;
  }
  return RES_OK;
}

// Turns the change of the first two angles since the last accepted reading into an offset. The
// first call only stores the reading as the base and reports no movement.
LUMI_API int32_t NPSL_CalculateSensorData(uint32_t* firstCall, SensorAngleRecord* rec, float* previous,
                                          int32_t* outOffset) {
  if (!firstCall || !rec || !previous || !outOffset) return RES_INVALID_ARG;
  const float* angle = rec->af32Angle;
  if (*firstCall != 0) {
    outOffset[0] = outOffset[1] = 0;
    rec->ai32LastOffset[0] = rec->ai32LastOffset[1] = 0;
    *firstCall = 0;
    for (int i = 0; i < 3; ++i) previous[i] = angle[i];
    return RES_OK;
  }
  const float d0 = angle[0] - previous[0];
  const float d1 = angle[1] - previous[1];
  outOffset[0] = rec->ai32LastOffset[0] = RoundHalfAway(d0);
  outOffset[1] = rec->ai32LastOffset[1] = RoundHalfAway(d1);
  // The offsets are already written when the third angle is refused, but the base is not moved, so
  // the next call measures from the last accepted reading. Exactly 45 degrees passes.
  if (angle[2] > 45.0f || angle[2] < -45.0f) return BURST_ERR_DIRECTION;
  for (int i = 0; i < 3; ++i) previous[i] = angle[i];
  return RES_OK;
}

// Sums rate times interval over the samples and scales both sums by rec[1]; rec must therefore
// have at least two entries. A count of zero or less needs no arrays and leaves both sums at 0.
LUMI_API int32_t NPSL_CalcOffsetByGyro(const int32_t* rec, const double* rateX, const double* rateY,
                                       int32_t /*unused*/, const int32_t* intervals, int32_t count,
                                       int32_t* outOffset) {
  if (!rec || !outOffset) return RES_INVALID_ARG;
  if (count > 0 && (!rateX || !rateY || !intervals)) return RES_INVALID_ARG;
  double x = 0.0, y = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    x += rateX[i] * intervals[i];
    y += intervals[i] * rateY[i];
  }
  // With rec[1] = 60 the factor is 1, so a sum of 0.1 gives 18 and 18.5 is what gets converted.
  const double k = rec[1] / 60.0;
  outOffset[0] = ToInt(0.5 + 180.0 * k * x);
  outOffset[1] = ToInt(0.5 + 180.0 * k * y);
  return RES_OK;
}

}  // extern "C"
