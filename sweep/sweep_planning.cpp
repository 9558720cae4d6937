// Planning before a sweep: result length, frame count and memory size for the host, and the
// frame spacing and block layout that NLS_Init works out from its copy of the init record.
// The float widths of every step are part of the results: each step is computed in the
// precision noted beside it. Sizes are planned in 64 bits and refused beyond 2^31 - 1.
#include <cmath>
#include <cstdint>

#include "lumi_sweep.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxFrames = 29;  // the stitch engine takes no more
constexpr int64_t kInt32Max = INT32_MAX;
constexpr int32_t kTrackPixelLimit = 82944;

bool RotationKnown(int32_t r) { return r == 0 || r == 90 || r == 180 || r == 270; }
bool AlongX(int32_t r) { return r == 0 || r == 180; }

int64_t Round16(int64_t n) { return ((n + 15) / 16) * 16; }
int64_t RoundUp16(int64_t n) { return (n + 15) & ~static_cast<int64_t>(15); }

// Degrees to radians: the quotient in single precision, the product with pi in double.
float Radians(float degrees) { return static_cast<float>(static_cast<double>(degrees / 180.0f) * kPi); }

// True when v converts to an int32 by truncation without leaving the range.
bool FitsInt32(double v) { return std::isfinite(v) && v > -2147483648.0 && v < 2147483647.0; }

double FocalLength(int32_t width, int32_t height, float viewAngle, int32_t axis) {
  double size;
  if (axis == 0) {
    size = width;
  } else if (axis == 1) {
    size = height;
  } else if (axis == 2) {
    // Unsigned: two squares of sides at the ends of i32 reach 2^63.
    const uint64_t sq = static_cast<uint64_t>(static_cast<int64_t>(width) * width) +
                        static_cast<uint64_t>(static_cast<int64_t>(height) * height);
    size = std::sqrt(static_cast<double>(sq));
  } else {
    return 0.0;
  }
  const float a = Radians(viewAngle);
  const float half = a / 2.0f;
  return size / (2.0 * std::tan(static_cast<double>(half)));
}

// The frame side across the sweep for the arc-to-chord formula of mode 2.
int64_t CrossSquared(int32_t width, int32_t height, int32_t rotation) {
  const int64_t c = AlongX(rotation) ? height : width;
  return c * c;
}

bool RotationFactor(int32_t rotation, double* factor) {
  if (AlongX(rotation)) {
    *factor = 1.11;
    return true;
  }
  if (rotation == 90 || rotation == 270) {
    *factor = 1.06;
    return true;
  }
  return false;
}

// Raw sweep length in single precision; 0 when the geometry has none (unknown mode or axis,
// a view angle without a finite focal length, a sweep too short for mode 2).
float SweepLength(int32_t width, int32_t height, float viewAngle, int32_t axis, float sweepAngle, int32_t mode,
                  int32_t rotation) {
  const double f = FocalLength(width, height, viewAngle, axis);
  if (!std::isfinite(f) || f <= 0.0) return 0.0f;
  const float s = Radians(sweepAngle);
  float length;
  if (mode == 0 || mode == 1) {
    length = static_cast<float>(static_cast<double>(s) * f);
  } else if (mode == 2) {
    if (!RotationKnown(rotation)) return 0.0f;
    const float hs = s / 2.0f;
    const double t = 2.0 * f * std::tan(static_cast<double>(hs));
    const double radicand = t * t - static_cast<double>(CrossSquared(width, height, rotation));
    if (!(radicand > 0.0)) return 0.0f;
    length = static_cast<float>(2.0 * f * std::atan(std::sqrt(radicand) / 2.0 / f));
  } else {
    return 0.0f;
  }
  double factor;
  if (RotationFactor(rotation, &factor)) length = static_cast<float>(static_cast<double>(length) * factor);
  return length;
}

// round16(trunc(L)), or -1 when L is not a usable length.
int64_t ResultLength(float length) {
  if (!std::isfinite(length) || length < 0.0f || length >= 2147483000.0f) return -1;
  return Round16(static_cast<int64_t>(length));
}

// Frames per side from the length beyond the first frame and the step between frames.
// No length beyond the first frame means no frame per side (the rounding rule would give
// one with a negative spacing).
int32_t FramesPerSide(int64_t half, int64_t step) {
  if (half <= 0) return 0;
  const float q = static_cast<float>(half) / static_cast<float>(step);
  int32_t n = static_cast<int32_t>(q);
  if (static_cast<double>(std::fabs(q - static_cast<float>(n))) > 0.1) ++n;
  return n;
}

// trunc(v + 0.5) with the lowest bit cleared; false when v is out of range.
bool EvenSpacing(float v, int32_t* out) {
  const double d = static_cast<double>(v) + 0.5;
  if (!FitsInt32(d)) return false;
  *out = static_cast<int32_t>(d) & ~1;
  return true;
}

}  // namespace

extern "C" {

LUMI_API int32_t NLS_CalcResultLength(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                      float sweepAngle, int32_t sweepMode, int32_t rotation) {
  const int64_t r =
      ResultLength(SweepLength(frameWidth, frameHeight, viewAngle, viewAngleAxis, sweepAngle, sweepMode, rotation));
  return r < 0 ? 0 : static_cast<int32_t>(r);
}

LUMI_API int32_t NGP_CalcResultLength(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                      float sweepAngle, int32_t sweepMode, int32_t rotation) {
  return NLS_CalcResultLength(frameWidth, frameHeight, viewAngle, viewAngleAxis, sweepAngle, sweepMode, rotation);
}

LUMI_API int32_t NLS_UserConfig(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                float sweepAngle, int32_t sweepMode, int32_t rotation, int32_t maxFrames,
                                int32_t flipType, float* outSweepAngle, int32_t* outFrameCount,
                                int32_t* outResultLength, int32_t* outMemorySize) {
  gFlipType = flipType;
  const bool alongX = AlongX(rotation);
  if ((alongX && sweepMode == 1) || ((rotation == 90 || rotation == 270) && sweepMode == 0)) return RES_INVALID_ARG;
  if (!RotationKnown(rotation) || frameWidth <= 0 || frameHeight <= 0) return RES_INVALID_ARG;

  const float length = SweepLength(frameWidth, frameHeight, viewAngle, viewAngleAxis, sweepAngle, sweepMode, rotation);
  int64_t r = ResultLength(length);
  if (r <= 0) return RES_INVALID_ARG;  // no sweep to plan (unknown mode or axis, degenerate angles)

  const int32_t side = alongX ? frameWidth : frameHeight;
  const int64_t step = alongX ? (2 * static_cast<int64_t>(frameWidth)) / 5 : frameHeight / 2;
  if (step <= 0) return RES_INVALID_ARG;
  const int32_t n = FramesPerSide((r - side) / 2, step);
  if (n < 0) return RES_INVALID_ARG;  // a sweep shorter than its first frame
  int64_t count = 2 * static_cast<int64_t>(n) + 1;

  // A maximum of 0 or less means no limit; the stitch engine takes at most 29 frames either way.
  const int32_t limit = maxFrames > 0 ? (maxFrames < kMaxFrames ? maxFrames : kMaxFrames) : 0;
  const int32_t cap = limit > 0 ? limit : kMaxFrames;
  float angle = Radians(sweepAngle);
  bool capped = false;
  if (count > cap) {
    capped = true;
    count = cap;
    const float h2 = static_cast<float>(cap / 2);
    const float stride = static_cast<float>((3 * static_cast<int64_t>(side)) / 5);
    const float capLength = 2.0f * (stride * h2) + static_cast<float>(side);
    if (!FitsInt32(capLength)) return RES_INVALID_ARG;
    const int64_t capR = Round16(static_cast<int64_t>(capLength));
    if (capR < r) r = capR;
    double factor = 1.0;
    RotationFactor(rotation, &factor);
    const double f = FocalLength(frameWidth, frameHeight, viewAngle, viewAngleAxis);
    const float lp = static_cast<float>(static_cast<double>(r) / factor);
    double a;
    if (sweepMode == 2) {
      const double x = static_cast<double>(lp) / (2.0 * f);
      a = -1.0;
      if (x < kPi / 2.0) {
        const double t = 2.0 * f * std::tan(x);
        a = 2.0 * std::atan(std::sqrt(t * t + static_cast<double>(CrossSquared(frameWidth, frameHeight, rotation))) /
                            (2.0 * f));
      }
    } else {
      a = static_cast<double>(lp) / f;
    }
    // Keep the asked angle when the shorter length has no angle of its own.
    if (std::isfinite(a) && a >= 0.0) angle = static_cast<float>(a);
  }

  // Memory the host hands to NLS_Init.
  const int64_t pixels = static_cast<int64_t>(frameWidth) * frameHeight;
  int64_t memory;
  if (pixels >= 921600) {
    memory = ((3 * pixels) / 2) * (count > 3 ? 3 * count + 5 : 17) + 22020096;
  } else {
    memory = count > 3 ? 4147200 * count + 30314496 : 46903296;
  }
  if (memory > kInt32Max || r > kInt32Max) return RES_INVALID_ARG;

  i32LimitMaxCount = limit > 0 ? limit : (capped ? kMaxFrames : 0);
  if (outSweepAngle) *outSweepAngle = static_cast<float>(static_cast<double>(angle) / kPi * 180.0);
  if (outFrameCount) *outFrameCount = static_cast<int32_t>(count);
  if (outResultLength) *outResultLength = static_cast<int32_t>(r);
  if (outMemorySize) *outMemorySize = static_cast<int32_t>(memory);
  return RES_OK;
}

LUMI_API int32_t NLS_ModeToFlags(SweepInitParam* copy, const SweepInitParam* source) {
  if (!copy || !source) return RES_INVALID_ARG;
  switch (source->mode) {
    case 0: copy->mode = NLS_FLAG_TWO_SIDED; return RES_OK;
    case 1: copy->mode = NLS_FLAG_ONE_SIDED_A; return RES_OK;
    case 2: copy->mode = NLS_FLAG_ONE_SIDED_B; return RES_OK;
    case 4: copy->mode = NLS_FLAG_TWO_SIDED | NLS_FLAG_HOST_CAPTURE; return RES_OK;
    // A flag word itself is taken only when one of the modes makes it.
    case NLS_FLAG_TWO_SIDED:
    case NLS_FLAG_ONE_SIDED_A:
    case NLS_FLAG_ONE_SIDED_B:
    case NLS_FLAG_TWO_SIDED | NLS_FLAG_HOST_CAPTURE: copy->mode = source->mode; return RES_OK;
    default: return RES_INVALID_ARG;
  }
}

LUMI_API void NLS_CalcTrackingSize(SweepInitParam* copy) {
  if (!copy || copy->trackWidth <= 0 || copy->trackHeight <= 0) return;
  const int64_t area = static_cast<int64_t>(copy->trackWidth) * copy->trackHeight;
  if (area <= kTrackPixelLimit) return;
  int32_t k;
  if (area == 2764800) {
    k = 8;
  } else if (area == 2073600 || area == 1920000) {
    k = 6;
  } else if (area == 921600 || area == 307200) {
    k = 4;
  } else {
    k = 8;
    for (int32_t c = 1; c <= 7; ++c) {
      if (area / (static_cast<int64_t>(c) * c) <= kTrackPixelLimit) {
        k = c;
        break;
      }
    }
    if ((k & 1) && area / (static_cast<int64_t>(k + 1) * (k + 1)) > 19200) ++k;
  }
  copy->trackWidth = (copy->trackWidth / k) & ~3;
  copy->trackHeight = (copy->trackHeight / k) & ~3;
}

LUMI_API int32_t NLS_PlanFrameSpacing(const SweepInitParam* copy, int32_t retry, int32_t* outFrameCount,
                                      int32_t* outSpacing) {
  if (!copy || !outFrameCount || !outSpacing || retry < 0) return RES_INVALID_ARG;
  const int32_t w = copy->frameWidth, h = copy->frameHeight, d = copy->displaySize;
  if (!RotationKnown(copy->rotation) || w <= 0 || h <= 0 || d <= 0) return RES_INVALID_ARG;
  const bool alongX = AlongX(copy->rotation);
  const int32_t side = alongX ? w : h;
  const int32_t across = alongX ? h : w;
  const int64_t step = alongX ? (2 * static_cast<int64_t>(w)) / 5 : h / 2;
  if (step <= 0) return RES_INVALID_ARG;
  const int64_t half = (static_cast<int64_t>(copy->resultLength) - side) / 2;
  int32_t n = FramesPerSide(half, step);
  if (copy->resultLength > side && n < 1) n = 1;
  if (n > kMaxFrames / 2) n = kMaxFrames / 2;
  n -= retry;
  int32_t spacing = 0;
  // No frame per side: no spacing, and a frame count the memory plan refuses below 1.
  if (n > 0) {
    const float v = static_cast<float>(half) / static_cast<float>(n) * static_cast<float>(d) / static_cast<float>(across);
    if (!EvenSpacing(v, &spacing)) return RES_INVALID_ARG;
  }
  *outFrameCount = 2 * n + 1;
  outSpacing[0] = alongX ? spacing : 0;
  outSpacing[1] = alongX ? 0 : spacing;
  return RES_OK;
}

LUMI_API int32_t NLS_SpacingFromFrameLimit(const SweepInitParam* copy, int32_t frameLimit, int32_t* outSpacing) {
  if (!copy || !outSpacing) return RES_INVALID_ARG;
  const int32_t w = copy->frameWidth, h = copy->frameHeight, d = copy->displaySize;
  if (!RotationKnown(copy->rotation) || w <= 0 || h <= 0 || d <= 0) return RES_INVALID_ARG;
  const bool alongX = AlongX(copy->rotation);
  const float k = frameLimit < 4 ? 1.0f : static_cast<float>(frameLimit / 2);
  const int64_t half = (static_cast<int64_t>(copy->resultLength) - (alongX ? w : h)) / 2;
  int32_t spacing = 0;
  // A result shorter than a frame has no slots beyond the first frame.
  if (half > 0) {
    const float v = static_cast<float>(half) / k * static_cast<float>(d) / static_cast<float>(alongX ? h : w);
    if (!EvenSpacing(v, &spacing)) return RES_INVALID_ARG;
  }
  outSpacing[0] = alongX ? spacing : 0;
  outSpacing[1] = alongX ? 0 : spacing;
  return RES_OK;
}

LUMI_API int32_t NLS_PlanMemoryParts(const SweepInitParam* copy, int32_t frameCount, int32_t* outStitchPart,
                                     int32_t* outSweepPart, int32_t* outTrackPart, int32_t* outPanoramaPart,
                                     int32_t* outFaceCheckPart) {
  if (!copy || frameCount < 1 || !outStitchPart || !outSweepPart || !outTrackPart || !outPanoramaPart ||
      !outFaceCheckPart)
    return RES_INVALID_ARG;
  const int64_t W = copy->frameWidth, H = copy->frameHeight, L = copy->resultLength;
  const int64_t w = copy->trackWidth, h = copy->trackHeight;
  if (W <= 0 || H <= 0 || w < 0 || h < 0 || L < 0) return RES_INVALID_ARG;
  const int64_t n = frameCount <= 4 ? 4 : frameCount;
  const int32_t rot = copy->rotation;

  const float t = static_cast<float>(h) / static_cast<float>(H);
  int64_t area = 0;  // in-engine panorama at tracking scale
  if (rot == 90 || rot == 270 || AlongX(rot)) {
    const int64_t prod = (rot == 90 || rot == 270) ? W * (L + H) : H * (L + W);
    const double v = static_cast<double>(static_cast<float>(prod) * t * t) + 0.5;
    if (!std::isfinite(v) || v >= 4.0e18) return RES_INVALID_ARG;
    area = static_cast<int64_t>(v);
  }

  const int64_t frame = W * H;
  int64_t stitch = RotationKnown(rot) ? (3 * n + 1) * ((3 * frame) / 2) + 10485760 : 0;
  if (frame < 921600) stitch = 4147200 * n + 11868160;

  const bool hostCapture = (static_cast<uint32_t>(copy->mode) & NLS_FLAG_HOST_CAPTURE) != 0;
  int64_t panoBytes, frameBytes;
  const uint32_t fmt = copy->frameFormat;
  if (fmt == PIXFMT_GRAY) {
    panoBytes = RoundUp16(area);
    frameBytes = frame;
  } else if (fmt == PIXFMT_I420 || fmt == PIXFMT_YV12 || fmt == PIXFMT_NV12 || fmt == PIXFMT_NV21) {
    panoBytes = RoundUp16((3 * area) / 2);
    frameBytes = (3 * frame) / 2;
  } else if (fmt == 0x602 || fmt == 0x603 || fmt == 0x606 || fmt == 0x607 || fmt == 0x803 || fmt == 0x804 ||
             (fmt >= 0x501 && fmt <= 0x508)) {
    panoBytes = RoundUp16(2 * area);
    frameBytes = (7 * frame) / 2;
  } else {
    panoBytes = RoundUp16(3 * area);
    frameBytes = (9 * frame) / 2;
  }
  if (hostCapture) frameBytes = 0;
  if (fmt != PIXFMT_NV12 && fmt != PIXFMT_NV21) frameBytes += (3 * frame) / 2;  // the NV21 copy for the hand-off
  const int64_t sweep = panoBytes + frameBytes + 400000;

  const int64_t track = (w * h < kTrackPixelLimit ? w * h : kTrackPixelLimit) * 12 + 600000;
  const int64_t across = (32 * (w / 640) > 32 ? 32 * (w / 640) : 32) * w;
  const int64_t along = (32 * (h / 448) > 32 ? 32 * (h / 448) : 32) * h;
  const int64_t panorama = (across > along ? across : along) * 6 + 200000;
  const int64_t face = 13016;

  if (stitch > kInt32Max || sweep > kInt32Max || track > kInt32Max || panorama > kInt32Max ||
      stitch + sweep + track + panorama + face > kInt32Max)
    return RES_INVALID_ARG;
  *outStitchPart = static_cast<int32_t>(stitch);
  *outSweepPart = static_cast<int32_t>(sweep);
  *outTrackPart = static_cast<int32_t>(track);
  *outPanoramaPart = static_cast<int32_t>(panorama);
  *outFaceCheckPart = static_cast<int32_t>(face);
  return RES_OK;
}

}  // extern "C"
