/*
 * Draws noise frames with a known sideways shift and checks the motion measured from them, from
 * the raw tracker call up to the per-frame offset that combines image and gyroscope. A frame
 * passes through point tracking, may have its offset replaced by the gyroscope's, and leaves as
 * even whole pixels while the remainder waits in the track record for the next frame. That record
 * also holds the tracker, the sensor angles and the middle reference, so the order of calls
 * matters: the first frame only gives a starting point, and tests clear the carry where they need
 * exact numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_sensor_testing.h"
#include "value_noise.h"

namespace {

using lumitest::HeapLeakCheck;

// Shared by the frames and the track plan, so both agree on the size. Both are multiples of 4,
// which the tracker requires, and a third of the height is 80, the turn limit tested below.
constexpr int32_t kW = 320, kH = 240;

using lumitest::Noise;

// Depends on the coordinates alone, so a shifted frame repeats exactly the same pixels elsewhere.
// The sum is clamped before the cast because a value outside 0 to 255 would wrap and draw a false
// edge.
uint8_t Texture(int32_t x, int32_t y) {
  const long p = std::lround(128 + 70 * Noise(x, y, 7, 1) + 45 * Noise(x, y, 29, 2));
  return static_cast<uint8_t>(p < 0 ? 0 : p > 255 ? 255 : p);
}

// The planes of m point into bytes, so a copy of m shares these pixels and must not outlive the
// frame.
struct Frame {
  std::vector<uint8_t> bytes;
  ImageMatrix m{};
  // NV21 or YUYV frame of the texture moved right by shift pixels.
  Frame(uint32_t format, int32_t shift, bool uniform = false) {
    m.format = format;
    m.width = kW;
    m.height = kH;
    if (format == PIXFMT_YUYV) {
      // Luma takes the even bytes: pixel (5, 1) is at 2 x (320 + 5) = 650. The odd bytes keep
      // 0x80, which is neutral chroma.
      bytes.assign(size_t{2} * kW * kH, 0x80);
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) bytes[size_t{2} * (y * kW + x)] = uniform ? 90 : Texture(x - shift, y);
      m.plane[0] = bytes.data();
      m.pitch[0] = 2 * kW;
    } else {
      // One and a half bytes per pixel, 115200 in all; the chroma plane starts after the 76800
      // luma bytes.
      bytes.assign(size_t{kW} * kH * 3 / 2, 0x80);
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) bytes[static_cast<size_t>(y) * kW + x] = uniform ? 90 : Texture(x - shift, y);
      m.plane[0] = bytes.data();
      m.plane[1] = bytes.data() + kW * kH;
      m.pitch[0] = m.pitch[1] = kW;
    }
  }
};

// A track record as the engine makes it, without a block (its own manager).
struct Track {
  LumisweepParameter* s = nullptr;
  SweepTrackParameter* t = nullptr;
  SweepStitchParameter* p = nullptr;
  FaceCheckParameter* f = nullptr;
  Track() {
    SweepModulePlan plan{};
    plan.orientation = 2;
    plan.flags = NLS_FLAG_TWO_SIDED;
    plan.trackSliceSize = 8 << 20;
    plan.trackerDirection = -1;
    plan.frameFormat = PIXFMT_NV21;
    plan.trackWidth = kW;
    plan.trackHeight = kH;
    plan.displayScale = 1.0f;
    // Fills all four pointers, which the destructor hands back together. EXPECT is used because a
    // constructor cannot contain a fatal ASSERT.
    EXPECT_EQ(NPLS_InitialModule(&plan, 9, 100, 0, &s, &t, &p, &f), 0);
  }
  ~Track() { NPLS_Release(&s, &t, &p, &f); }
};

TEST(SweepFrameOffset, TrackerRecoversAKnownShiftFromEitherFormat) {
  // Declared ahead of the track, here and in the other tests, so that it is destroyed after the
  // track has given its memory back.
  HeapLeakCheck leaks;
  float got[2][2] = {};
  const uint32_t formats[2] = {PIXFMT_NV21, PIXFMT_YUYV};
  for (int k = 0; k < 2; ++k) {
    // Each format gets its own record and tracker, so the second run cannot start from points of
    // the first.
    Track track;
    NMCMTracker* tracker = nullptr;
    float off[2] = {0, 0};
    // Each frame moves 3 pixels from the one before it. The last offset must therefore be about 3,
    // not the 6 pixels between the first and third frames.
    Frame a(formats[k], 0), b(formats[k], 3), c(formats[k], 6);
    int32_t rcs[3];
    rcs[0] = NLS_Opticalflow(&tracker, &a.m, nullptr, off, 2, track.t->memHandle, nullptr);
    ASSERT_NE(tracker, nullptr);
    rcs[1] = NLS_Opticalflow(&tracker, &b.m, nullptr, off, 2, track.t->memHandle, nullptr);
    rcs[2] = NLS_Opticalflow(&tracker, &c.m, nullptr, off, 2, track.t->memHandle, nullptr);
    EXPECT_EQ(rcs[0], 0x7102);  // the first frame only selects points
    EXPECT_EQ(rcs[1], 0);
    ASSERT_EQ(rcs[2], 0);
    // Scene moving right: the camera turned left, x negative; y unchanged.
    EXPECT_NEAR(off[0], -3.0f, 1.0f);
    EXPECT_NEAR(off[1], 0.0f, 1.0f);
    got[k][0] = off[0];
    got[k][1] = off[1];
    // The tracker was made with this track's manager, so it goes before the track is released at
    // the end of the loop body.
    NLS_DestroyOpticalflow(&tracker, track.t->memHandle);
    EXPECT_EQ(tracker, nullptr);
  }
  // The packed frame's gathered luma is the same plane.
  EXPECT_EQ(got[0][0], got[1][0]);
  EXPECT_EQ(got[0][1], got[1][1]);
}

TEST(SweepFrameOffset, RefusesImagesItCannotRead) {
  HeapLeakCheck leaks;
  Track track;
  NMCMTracker* tracker = nullptr;
  float off[2];
  Frame f(PIXFMT_NV21, 0);
  // Every case starts again from the valid record, so a single wrong field explains the refusal.
  ImageMatrix m = f.m;
  m.width = 318;  // not a multiple of 4
  EXPECT_EQ(NLS_Opticalflow(&tracker, &m, nullptr, off, 2, track.t->memHandle, nullptr), 2);
  m = f.m;
  m.height = 239;
  EXPECT_EQ(NLS_Opticalflow(&tracker, &m, nullptr, off, 2, track.t->memHandle, nullptr), 2);
  m = f.m;
  m.pitch[0] = 100;
  EXPECT_EQ(NLS_Opticalflow(&tracker, &m, nullptr, off, 2, track.t->memHandle, nullptr), 2);
  m = f.m;
  m.plane[0] = nullptr;
  EXPECT_EQ(NLS_Opticalflow(&tracker, &m, nullptr, off, 2, track.t->memHandle, nullptr), 2);
  m = f.m;
  m.format = PIXFMT_RGB565;
  // An unsupported format has its own code, 3; unusable sizes, pitches and pointers give 2.
  EXPECT_EQ(NLS_Opticalflow(&tracker, &m, nullptr, off, 2, track.t->memHandle, nullptr), 3);
  EXPECT_EQ(NLS_Opticalflow(&tracker, nullptr, nullptr, off, 2, track.t->memHandle, nullptr), 2);
  EXPECT_EQ(NLS_Opticalflow(&tracker, &f.m, nullptr, nullptr, 2, track.t->memHandle, nullptr), 2);
  // The tracker takes no null manager.
  EXPECT_EQ(NLS_Opticalflow(&tracker, &f.m, nullptr, off, 2, nullptr, nullptr), 2);
  // No refused call may leave a tracker behind, which is also why nothing is destroyed here.
  EXPECT_EQ(tracker, nullptr);
}

// The carry is added first, the sum is truncated and its low bit cleared, and the rest is carried
// on. So 1.6 + 1.6 = 3.2 gives 3, then 2, and carries 1.2; -3.2 gives -3, then -4, and carries
// 0.8.
TEST(SweepFrameOffset, EvenOffsetsCarryTheRemainder) {
  struct Case {
    float in, carry;
    int32_t out;
    float carryOut;
  } cases[] = {{1.6f, 0.0f, 0, 1.6f}, {1.6f, 1.6f, 2, 1.2f}, {-0.4f, 0.0f, 0, -0.4f},
               {-3.2f, 0.0f, -4, 0.8f}, {3.7f, 0.0f, 2, 1.7f}};
  for (const Case& c : cases) {
    float off[2] = {c.in, -c.in}, carry[2] = {c.carry, -c.carry};
    int32_t out[2];
    NLS_AdjustPreviewOffset(out, off, carry);
    EXPECT_EQ(out[0], c.out) << c.in << " + " << c.carry;
    EXPECT_NEAR(carry[0], c.carryOut, 1e-5);
    // The offset array is also an output: it comes back holding the sum with the old carry.
    EXPECT_FLOAT_EQ(off[0], c.in + c.carry);
    // The mirrored value: -x truncates to -trunc(x), then the low bit is cleared downwards.
    EXPECT_EQ(out[1], static_cast<int32_t>(-(c.in + c.carry)) & ~1);
  }
}

TEST(SweepFrameOffset, GyroscopeTakesOverLostAndFastFrames) {
  HeapLeakCheck leaks;
  Track track;
  SweepTrackParameter* t = track.t;
  Frame u(PIXFMT_NV21, 0, true);
  // Uniform frames lose the tracker: the gyroscope offset is used.
  const float gyro[2] = {5.0f, -3.0f};
  int32_t out[2] = {99, 99};
  // Two calls are needed: the first frame has no predecessor to be tracked from, so only the
  // second can lose the points.
  ASSERT_EQ(NLS_CalculateSmallImageOffset(t, &u.m, gyro, out, 2, 0, nullptr), 0);
  ASSERT_EQ(NLS_CalculateSmallImageOffset(t, &u.m, gyro, out, 2, 0, nullptr), 0);
  EXPECT_EQ(t->useSensorOffset, 1);
  // Drops what the two calls above carried, so 5 gives 4 and -3 gives -4, each with exactly 1 left
  // over.
  t->carryX = t->carryY = 0.0f;
  ASSERT_EQ(NLS_CalculateSmallImageOffset(t, &u.m, gyro, out, 2, 0, nullptr), 0);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], -4);
  EXPECT_FLOAT_EQ(t->carryX, 1.0f);
  EXPECT_FLOAT_EQ(t->carryY, 1.0f);

  // Without the tracker: a turn of a third of the tracking height replaces the image offset.
  t->trackMode = 0;
  // The limit is 240 / 3 = 80 and is inclusive. Either axis can reach it, in either direction, but
  // two turns of 79 do not add up.
  struct Case {
    float gx, gy;
    int32_t x, y;
  } cases[] = {{80.0f, 0.0f, 80, 0}, {79.0f, 0.0f, 0, 0}, {0.0f, -80.0f, 0, -80}, {-79.0f, 79.0f, 0, 0}};
  for (const Case& c : cases) {
    t->carryX = t->carryY = 0.0f;
    t->useSensorOffset = 0;  // as the gyroscope call leaves it each frame
    const float s[2] = {c.gx, c.gy};
    ASSERT_EQ(NLS_CalculateSmallImageOffset(t, &u.m, s, out, 2, 0, nullptr), 0);
    EXPECT_EQ(out[0], c.x) << c.gx << "," << c.gy;
    EXPECT_EQ(out[1], c.y) << c.gx << "," << c.gy;
  }
  // A still device reports no motion, but the carried fraction still comes out.
  t->sensor.stillStats->stillState = 0;
  // With no motion, 2.5 gives 2 and keeps 0.5, although the gyroscope's 100 is beyond the limit of
  // 80.
  t->carryX = 2.5f;
  t->carryY = 0.0f;
  const float fast[2] = {100.0f, 0.0f};
  ASSERT_EQ(NLS_CalculateSmallImageOffset(t, &u.m, fast, out, 2, 0, nullptr), 0);
  EXPECT_EQ(out[0], 2);
  EXPECT_FLOAT_EQ(t->carryX, 0.5f);
  EXPECT_EQ(NLS_CalculateSmallImageOffset(nullptr, &u.m, fast, out, 2, 0, nullptr), 2);

  // A tracker error writes nothing.
  t->trackMode = 2;
  ImageMatrix bad = u.m;
  bad.format = PIXFMT_RGB565;
  // Marker values: both the output and the carry must survive the failed call, so the next good
  // frame continues from the same remainder.
  out[0] = out[1] = 77;
  const float carry = t->carryX;
  EXPECT_EQ(NLS_CalculateSmallImageOffset(t, &bad, fast, out, 2, 0, nullptr), 3);
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(t->carryX, carry);
}

TEST(SweepFrameOffset, GyroscopeOffsetByRotation) {
  PlatSensorTestReset();
  HeapLeakCheck leaks;
  {
    // The inner block releases the track, and its event queue with it, before the live queues are
    // counted.
    Track track;
    SweepTrackParameter* t = track.t;
    float off[2] = {-1.0f, -1.0f};
    // The first frame only starts the sensors.
    ASSERT_EQ(NLS_CalculateSensorOffset(t, off, 100.0f, 200.0f), 0);
    EXPECT_NE(t->sensor.eventQueue, nullptr);
    EXPECT_EQ(off[0], -1.0f);
    const float a = 2.0f, b = -1.0f;  // degrees about x and y since the last frame
    const float ra = static_cast<float>(a * M_PI / 180.0), rb = static_cast<float>(b * M_PI / 180.0);
    // An offset is the turn in radians times the scale of its output axis: 2 degrees at 100 is
    // about 3.49. At 90 and 270 the two angles change places but the scales do not, and 45 is
    // treated as 0.
    struct Case {
      int32_t rotation;
      float x, y;
    } cases[] = {{0, 100 * ra, 200 * rb},   {90, -100 * rb, 200 * ra}, {180, -100 * ra, -200 * rb},
                 {270, 100 * rb, -200 * ra}, {45, 100 * ra, 200 * rb}};
    for (const Case& c : cases) {
      t->rotation = c.rotation;
      // Set relative to the last angles, so each case is the same turn whatever the previous one
      // stored.
      t->sensor.angle[0] = t->lastAngle[0] + a;
      t->sensor.angle[1] = t->lastAngle[1] + b;
      t->sensor.angle[2] = 7.0f;
      t->useSensorOffset = 1;
      ASSERT_EQ(NLS_CalculateSensorOffset(t, off, 100.0f, 200.0f), 0);
      EXPECT_NEAR(off[0], c.x, 1e-3) << c.rotation;
      EXPECT_NEAR(off[1], c.y, 1e-3) << c.rotation;
      EXPECT_EQ(t->useSensorOffset, 0);
      // The third angle was set to 7 but is not taken over as a last angle.
      EXPECT_EQ(t->lastAngle[2], 0.0f);
    }
    EXPECT_EQ(NLS_CalculateSensorOffset(nullptr, off, 1.0f, 1.0f), 2);
  }
  EXPECT_EQ(PlatSensorTestLiveQueues(), 0);
  PlatSensorTestReset();
}

TEST(SweepFrameOffset, MiddleReferenceWaitsForEnoughPoints) {
  HeapLeakCheck leaks;
  Track track;
  SweepTrackParameter* t = track.t;
  Frame u(PIXFMT_YUYV, 0, true);
  int32_t out[2];
  int32_t found = 0;
  // Uniform frames keep no points: no reference.
  NLS_CalculateSmallImageOffset(t, &u.m, nullptr, out, 2, 0, nullptr);
  // Too few points is not an error: the call returns 0, and a width of 0 shows that no reference
  // was stored.
  EXPECT_EQ(NLS_AutoMiddleDetection(t, &u.m, 2, nullptr, 0, &found, nullptr), 0);
  EXPECT_EQ(t->middleImage.width, 0);
  Frame a(PIXFMT_YUYV, 0), b(PIXFMT_YUYV, 2);
  // The first textured frame supplies points and the second follows them; the count is asserted
  // because the reference depends on it.
  NLS_CalculateSmallImageOffset(t, &a.m, nullptr, out, 2, 0, nullptr);
  NLS_CalculateSmallImageOffset(t, &b.m, nullptr, out, 2, 0, nullptr);
  ASSERT_GT(NLS_NMCM_GetTrackPointCount(t->tracker), 8);
  t->middleX = 3.4f;
  t->middleY = -2.6f;
  EXPECT_EQ(NLS_AutoMiddleDetection(t, &b.m, 2, nullptr, -1, &found, nullptr), 0);
  // The reference is the gathered luma of the packed frame.
  ASSERT_EQ(t->middleImage.width, kW);
  EXPECT_EQ(t->middleImage.format, static_cast<uint32_t>(PIXFMT_GRAY));
  for (int32_t x = 0; x < kW; x += 37) EXPECT_EQ(t->middleImage.plane[0][x], b.bytes[2 * x]);
  // -3.4 rounds to -3, odd, one step toward zero; -2.6 rounds to -3, then -2.
  EXPECT_EQ(t->middleX, -2.0f);
  // Odd values move toward zero here, -3 to -2, unlike the preview offsets, where -3 becomes -4.
  // The x value also changes sign on the way, while y keeps its own.
  EXPECT_EQ(t->middleY, -2.0f);
}

}  // namespace
