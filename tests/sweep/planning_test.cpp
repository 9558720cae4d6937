/*
 * Checks the arithmetic that plans a sweep before any image is handled: result length, frame count
 * and spacing, tracking size, mode flags and memory sizes. The expected numbers come from
 * hand-worked tables and, for lengths, from ReferenceLength, a separate double-precision
 * calculation that Round16Up brings to the planner's granularity. Record builds the parameter
 * block that the spacing and memory tests then adjust. NLS_UserConfig stores its frame limit and
 * flip rule in process-wide variables, so the tests that call it run on the PlanningGlobals
 * fixture, which puts both back. Refusal tests fill the outputs with marker values first, to show
 * that a refused call leaves them alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "lumi_sweep.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Double-precision reference of the result length: focal length from the view angle,
// arc (modes 0, 1) or chord-corrected arc (mode 2), times the rotation factor.
double ReferenceLength(int w, int h, double view, int axis, double sweep, int mode, int rot) {
  // Any axis other than 0 or 1 falls to the diagonal here, while the planner refuses unknown axes,
  // so call this with 0 to 2 only. Casting before multiplying keeps the squares out of int
  // arithmetic.
  const double size = axis == 0 ? w : axis == 1 ? h : std::sqrt(double(w) * w + double(h) * h);
  // Dividing by 360 halves the angle and converts it to radians in one go. A width of 1920 at 60
  // degrees gives 960 / tan(30 degrees) = 1662.8.
  const double f = size / (2.0 * std::tan(view * kPi / 360.0));
  const double s = sweep * kPi / 180.0;
  double len = s * f;
  if (mode == 2) {
    const double c = (rot == 0 || rot == 180) ? h : w;
    const double t = 2.0 * f * std::tan(s / 2.0);
    // When the chord t is shorter than the frame side c, the root is NaN and so is the length. For
    // 640x480 at 60 degrees, a 10 degree sweep gives t = 97 against c = 480. Past 180 degrees the
    // tangent turns negative, but squaring drops the sign, so 250 degrees yields the same length
    // as 110.
    len = 2.0 * f * std::atan(std::sqrt(t * t - c * c) / (2.0 * f));
  }
  // Rotations other than the four right angles keep the plain length.
  if (rot == 0 || rot == 180) len *= 1.11;
  if (rot == 90 || rot == 270) len *= 1.06;
  return len;
}

int Round16Up(double len) { return ((int(len) + 15) / 16) * 16; }

// Saves and restores the two process-wide planning values.
class PlanningGlobals : public testing::Test {
 protected:
  void SetUp() override {
    limit_ = i32LimitMaxCount;
    flip_ = gFlipType;
  }
  // GoogleTest runs this even when an ASSERT ends the test body early, so a failed test does not
  // pass its limit or flip rule on to the next one.
  void TearDown() override {
    i32LimitMaxCount = limit_;
    gFlipType = flip_;
  }
  int32_t limit_ = 0, flip_ = 0;
};

// Fields not set here are zero, including the tracking size, so the memory tests must fill in
// trackWidth and trackHeight themselves.
SweepInitParam Record(int32_t w, int32_t h, int32_t length, int32_t display, int32_t rotation) {
  SweepInitParam p{};
  p.frameWidth = w;
  p.frameHeight = h;
  p.resultLength = length;
  p.displaySize = display;
  p.rotation = rotation;
  p.frameFormat = PIXFMT_NV21;
  p.mode = NLS_FLAG_TWO_SIDED;
  return p;
}

TEST(SweepPlanning, ResultLengthWorkedValues) {
  struct Case {
    int w, h;
    float view;
    int axis;
    float sweep;
    int mode, rot, expected;
  };
  // First row: f = 1662.8, times pi is 5223.7, times 1.11 is 5798.3, rounded up to 5808. At
  // rotation 90 the factor 1.06 gives 5537.1 and so 5552. The 640 wide frame gives 1932.8 and so
  // 1936.
  const Case cases[] = {
      {1920, 1080, 60.0f, 0, 180.0f, 0, 0, 5808},
      {1920, 1080, 60.0f, 0, 180.0f, 0, 90, 5552},
      {1920, 1080, 60.0f, 0, 180.0f, 0, 45, 5232},  // no rotation factor
      {640, 480, 60.0f, 0, 180.0f, 0, 0, 1936},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " rot " << c.rot);
    EXPECT_EQ(NLS_CalcResultLength(c.w, c.h, c.view, c.axis, c.sweep, c.mode, c.rot), c.expected);
    // Both entry points must return the same length for the same arguments.
    EXPECT_EQ(NGP_CalcResultLength(c.w, c.h, c.view, c.axis, c.sweep, c.mode, c.rot), c.expected);
  }
}

TEST(SweepPlanning, ResultLengthFollowsTheGeometryOnEveryAxisAndMode) {
  const int sizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}, {4000, 3000}, {720, 1280}};
  int checked = 0;
  for (const auto& sz : sizes)
    for (int axis : {0, 1, 2})
      for (int mode : {0, 1, 2})
        for (int rot : {0, 90, 180, 270})
          for (float view : {45.0f, 60.0f, 66.5f})
            for (float sweep : {120.0f, 180.0f, 250.0f}) {
              const double ref = ReferenceLength(sz[0], sz[1], view, axis, sweep, mode, rot);
              // The negated comparison also skips NaN, which a plain ref <= 0.0 would let through.
              // Lengths within 0.01 of a whole number are skipped because a tiny difference in
              // precision could truncate to the neighbouring integer, and rounding up could turn
              // that into a difference of 16.
              if (!(ref > 0.0) || std::fabs(ref - std::round(ref)) < 0.01) continue;  // truncation edge
              SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " axis " << axis << " mode " << mode
                                              << " rot " << rot << " view " << view << " sweep " << sweep);
              const int32_t got = NLS_CalcResultLength(sz[0], sz[1], view, axis, sweep, mode, rot);
              EXPECT_EQ(got % 16, 0);
              EXPECT_EQ(got, Round16Up(ref));
              ++checked;
            }
  // The loops form 1620 combinations. This lower bound keeps the test from passing with nearly
  // everything skipped.
  EXPECT_GT(checked, 400);
}

TEST(SweepPlanning, ResultLengthIsZeroWithoutAUsableGeometry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int w, h;
    float view;
    int axis;
    float sweep;
    int mode, rot;
  };
  // Each row breaks one step of the calculation. In the mode 2 row with a 10 degree sweep the
  // chord is 97, shorter than the 480 high frame. The last two rows have a finite length that does
  // not fit in an int: sides of INT32_MIN have a diagonal near 3.04e9, and their squares would
  // already overflow in int arithmetic.
  const Case cases[] = {
      {"unknown mode", 640, 480, 60.0f, 0, 180.0f, 3, 0},
      {"unknown axis", 640, 480, 60.0f, 5, 180.0f, 0, 0},
      {"mode 2, sweep shorter than the frame", 640, 480, 60.0f, 0, 10.0f, 2, 0},
      {"mode 2, unknown rotation", 640, 480, 60.0f, 0, 180.0f, 2, 45},
      {"zero view angle", 640, 480, 0.0f, 0, 180.0f, 0, 0},
      {"NaN sweep angle", 640, 480, 60.0f, 0, nan, 0, 0},
      {"NaN view angle", 640, 480, nan, 0, 180.0f, 1, 90},
      {"negative sweep", 640, 480, 60.0f, 0, -90.0f, 0, 0},
      {"length beyond int range", 2000000000, 480, 0.001f, 0, 180.0f, 0, 0},
      {"diagonal of sides at the ends of int", INT32_MIN, INT32_MIN, 60.0f, 2, 180.0f, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NLS_CalcResultLength(c.w, c.h, c.view, c.axis, c.sweep, c.mode, c.rot), 0) << c.what;
}

TEST_F(PlanningGlobals, UserConfigWorkedPlan) {
  float angle = -1.0f;
  int32_t count = -1, length = -1, memory = -1;
  // After the rotation come the frame limit (7) and the flip rule (1), then the outputs in the
  // order angle, count, length, memory. The half sweep is (1936 - 640) / 2 = 648, and with a step
  // of 256 that gives 3 frames per side plus the middle one, 7 in total.
  ASSERT_EQ(NLS_UserConfig(640, 480, 60.0f, 0, 180.0f, 0, 0, 7, 1, &angle, &count, &length, &memory), 0);
  EXPECT_EQ(length, 1936);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(memory, 59344896);
  EXPECT_NEAR(angle, 180.0f, 1e-4);
  EXPECT_EQ(i32LimitMaxCount, 7);
  EXPECT_EQ(gFlipType, 1);
  // Every output is optional.
  EXPECT_EQ(NLS_UserConfig(640, 480, 60.0f, 0, 180.0f, 0, 0, 7, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(PlanningGlobals, UserConfigMemoryFollowsFrameSizeAndCount) {
  struct Case {
    int w, h;
    float sweep;
    int maxFrames;
    int count;
    int64_t memory;
  };
  // 1280x720: f = 1108.5, 180 degrees give R = 3872 and 7 frames.
  const int64_t p720 = 1280 * 720;
  // Memory is a fixed part plus a part per frame, with fewer than 4 frames charged as 4. So 3
  // frames of 640x480 need 4147200 x 4 + 30314496 = 46903296, and 3 frames of 1280x720 use the
  // factor 3 x 4 + 5 = 17. The per-frame amount differs by size: 4147200 is nine NV21 frames of
  // 640x480, while 1280x720 takes three of its own.
  const Case cases[] = {
      {640, 480, 180.0f, 3, 3, 46903296},
      {640, 480, 180.0f, 5, 5, 4147200LL * 5 + 30314496},
      {1280, 720, 180.0f, 7, 7, (3 * p720 / 2) * (3 * 7 + 5) + 22020096},
      {1280, 720, 180.0f, 3, 3, (3 * p720 / 2) * 17 + 22020096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.maxFrames);
    int32_t count = 0, memory = 0;
    ASSERT_EQ(NLS_UserConfig(c.w, c.h, 60.0f, 0, c.sweep, 0, 0, c.maxFrames, 0, nullptr, &count, nullptr, &memory), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(memory, c.memory);
  }
}

TEST_F(PlanningGlobals, UserConfigCapsLengthAndAngleToTheFrameLimit) {
  // 1000x750, 270 degrees: R = 4544 and 11 frames. A limit of 5 caps the length at
  // round16(2 x 600 x 2 + 1000) = 3408 and recomputes the angle from it.
  const double f = 1000.0 / (2.0 * std::tan(kPi / 6.0));
  int32_t count = 0, length = 0, memory = 0;
  float angle = 0.0f;
  // A limit of 0 leaves the plan uncapped and gives the baseline for the capped call below.
  ASSERT_EQ(NLS_UserConfig(1000, 750, 60.0f, 0, 270.0f, 0, 0, 0, 0, nullptr, &count, &length, nullptr), 0);
  EXPECT_EQ(count, 11);
  EXPECT_EQ(length, Round16Up(ReferenceLength(1000, 750, 60.0, 0, 270.0, 0, 0)));
  ASSERT_EQ(NLS_UserConfig(1000, 750, 60.0f, 0, 270.0f, 0, 0, 5, 0, &angle, &count, &length, &memory), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(length, 3408);
  // The angle is the length formula run backwards: 3408 / 1.11 removes the rotation factor,
  // dividing by f = 866.0 gives 3.545 radians, about 203.1 degrees.
  EXPECT_NEAR(angle, 3408.0 / 1.11 / f * 180.0 / kPi, 1e-3);
  EXPECT_EQ(i32LimitMaxCount, 5);
  // Mode 2 inverts its chord formula: the angle whose mode-2 length is the capped one
  // (170 degrees plan 2864 and 7 frames; 3 frames cap at round16(2 x 600 x 1 + 1000)).
  ASSERT_EQ(NLS_UserConfig(1000, 750, 60.0f, 0, 170.0f, 2, 0, 3, 0, &angle, &count, &length, nullptr), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(length, 2208);
  EXPECT_LT(angle, 170.0f);
  // Feeding the returned angle back through the forward formula checks the inversion without
  // repeating it here.
  EXPECT_NEAR(ReferenceLength(1000, 750, 60.0, 0, angle, 2, 0), 2208.0, 0.1);
  // A limit above the count changes nothing.
  ASSERT_EQ(NLS_UserConfig(1000, 750, 60.0f, 0, 270.0f, 0, 0, 13, 0, &angle, &count, &length, nullptr), 0);
  EXPECT_EQ(count, 11);
  EXPECT_NEAR(angle, 270.0f, 1e-3);
}

TEST_F(PlanningGlobals, UserConfigWithoutALimitStillStopsAt29Frames) {
  // 640x480 at 30 degrees over 360 degrees plans 31 frames; the stitch engine takes 29.
  for (int32_t maxFrames : {0, -3, 40}) {
    SCOPED_TRACE(maxFrames);
    int32_t count = 0, length = 0;
    ASSERT_EQ(NLS_UserConfig(640, 480, 30.0f, 0, 360.0f, 0, 0, maxFrames, 0, nullptr, &count, &length, nullptr), 0);
    EXPECT_EQ(count, 29);
    // 29 frames are 14 per side, so the cap is 2 x 384 x 14 + 640 = 11392. The planned 8336 is
    // below it, so the count is reduced while the length stays.
    EXPECT_EQ(length, 8336);  // the cap for 29 frames (11392) is longer
    EXPECT_EQ(i32LimitMaxCount, 29);
  }
  // No limit and a count within 29: no limit is stored.
  int32_t count = 0;
  ASSERT_EQ(NLS_UserConfig(640, 480, 60.0f, 0, 180.0f, 0, 0, 0, 0, nullptr, &count, nullptr, nullptr), 0);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(i32LimitMaxCount, 0);
}

TEST_F(PlanningGlobals, UserConfigRefusalsSetOnlyTheFlipRule) {
  struct Case {
    const char* what;
    int w, h;
    float view, sweep;
    int mode, rot;
  };
  // Mode 0 goes with rotations 0 and 180, mode 1 with 90 and 270. A width of 2 has a step of 2 x 2
  // / 5, which is 0 in integers and could not be divided by. In the last row one NV21 frame is
  // 120000000 bytes, and 7 frames use the factor 26, which gives 3.12e9.
  const Case cases[] = {
      {"rotation 0 with mode 1", 640, 480, 60.0f, 180.0f, 1, 0},
      {"rotation 180 with mode 1", 640, 480, 60.0f, 180.0f, 1, 180},
      {"rotation 90 with mode 0", 640, 480, 60.0f, 180.0f, 0, 90},
      {"rotation 270 with mode 0", 640, 480, 60.0f, 180.0f, 0, 270},
      {"rotation 45", 640, 480, 60.0f, 180.0f, 2, 45},
      {"unknown mode", 640, 480, 60.0f, 180.0f, 7, 0},
      {"zero width", 0, 480, 60.0f, 180.0f, 0, 0},
      {"negative height", 640, -480, 60.0f, 180.0f, 0, 0},
      {"frame step of 0", 2, 480, 60.0f, 180.0f, 0, 0},
      {"zero view angle", 640, 480, 0.0f, 180.0f, 0, 0},
      {"mode 2 sweep too short", 640, 480, 60.0f, 10.0f, 2, 0},
      {"memory beyond 2^31", 10000, 8000, 60.0f, 180.0f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This differs from the limit of 7 passed below, so a refused call that stored its limit would
    // show up.
    i32LimitMaxCount = 123;
    float angle = -1.0f;
    int32_t count = -1, length = -1, memory = -1;
    EXPECT_EQ(NLS_UserConfig(c.w, c.h, c.view, 0, c.sweep, c.mode, c.rot, 7, 9, &angle, &count, &length, &memory), 2);
    // The flip rule is stored even though the call is refused, so a caller cannot take a return of
    // 2 to mean that no global state changed.
    EXPECT_EQ(gFlipType, 9);
    EXPECT_EQ(i32LimitMaxCount, 123);
    EXPECT_EQ(angle, -1.0f);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(memory, -1);
  }
  // A vertical sweep in mode 1 is accepted.
  int32_t count = 0;
  EXPECT_EQ(NLS_UserConfig(480, 640, 60.0f, 1, 180.0f, 1, 90, 7, 0, nullptr, &count, nullptr, nullptr), 0);
  EXPECT_GE(count, 1);
}

TEST(SweepPlanning, ModeToFlags) {
  struct Case {
    int32_t mode;
    int32_t result;
    int32_t flags;  // in the copy; -99 when it must stay untouched
  };
  // The small numbers 0, 1, 2 and 4 are translated to flags, and values that already are one of
  // those four flag sets pass through, so converting twice is harmless. Two direction flags
  // together (0x30) and 0x1000 without 0x40 are refused.
  const Case cases[] = {{0, 0, 0x40},      {1, 0, 0x10},     {2, 0, 0x20},     {4, 0, 0x1040},
                        {0x40, 0, 0x40},   {0x10, 0, 0x10},  {0x20, 0, 0x20},  {0x1040, 0, 0x1040},
                        {3, 2, -99},       {5, 2, -99},      {0x30, 2, -99},   {0x1010, 2, -99},
                        {0x1000, 2, -99},  {-1, 2, -99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SweepInitParam source{}, copy{};
    source.mode = c.mode;
    copy.mode = -99;
    EXPECT_EQ(NLS_ModeToFlags(&copy, &source), c.result);
    EXPECT_EQ(copy.mode, c.flags);
  }
  SweepInitParam p{};
  EXPECT_EQ(NLS_ModeToFlags(nullptr, &p), 2);
  EXPECT_EQ(NLS_ModeToFlags(&p, nullptr), 2);
}

TEST(SweepPlanning, TrackingSizeShrinksToTheLimitInMultiplesOf4) {
  struct Case {
    int32_t w, h, ew, eh;
  };
  // 288x288 is exactly the limit of 82944 pixels and is kept. 800x600 comes down to a quarter,
  // 200x150, and the height then drops to 148, a multiple of 4. The result need not be the largest
  // that fits: 640x480 becomes 160x120 although 320x240 is within the limit. Zero or negative
  // sides are left as they are.
  const Case cases[] = {
      {1280, 720, 320, 180}, {1920, 1080, 320, 180}, {800, 600, 200, 148}, {320, 240, 320, 240},
      {640, 480, 160, 120},  {1600, 1200, 264, 200}, {2560, 1080, 320, 132}, {288, 288, 288, 288},
      {0, 480, 0, 480},      {-640, -480, -640, -480},
  };
  for (const Case& c : cases) {
    SweepInitParam p{};
    p.trackWidth = c.w;
    p.trackHeight = c.h;
    NLS_CalcTrackingSize(&p);
    EXPECT_EQ(p.trackWidth, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(p.trackHeight, c.eh) << c.w << "x" << c.h;
  }
  // Whatever the size up to 4 million pixels: within the limit, each side a multiple of 4.
  for (int32_t w = 100; w <= 2000; w += 37)
    for (int32_t h = 100; h <= 2000; h += 53) {
      SweepInitParam p{};
      p.trackWidth = w;
      p.trackHeight = h;
      NLS_CalcTrackingSize(&p);
      if (int64_t(w) * h <= 82944) {
        EXPECT_EQ(p.trackWidth, w);
        // Sizes within the limit are not aligned: 137x100 passes through with a width that is no
        // multiple of 4, so the checks below do not apply to them.
        continue;
      }
      ASSERT_LE(int64_t(p.trackWidth) * p.trackHeight, 82944) << w << "x" << h;
      ASSERT_EQ(p.trackWidth % 4, 0);
      ASSERT_EQ(p.trackHeight % 4, 0);
    }
  NLS_CalcTrackingSize(nullptr);
}

TEST(SweepPlanning, FrameSpacingCountsFramesPerSide) {
  struct Case {
    int32_t w, h, length, display, rot, retry;
    int32_t count, sx, sy;
  };
  // With n frames per side the count is 2n + 1, and the spacing is half / n scaled by the display
  // size over the side across the sweep. The step is 2/5 of the width for a horizontal sweep but
  // half the height for a vertical one. For 640x480: 648 / 3 x 240 / 480 = 108. The capped last
  // row has n = 14: 9680 / 14 x 0.5 = 345.7, rounded to 346.
  const Case cases[] = {
      // half 1000, step 400: q = 2.5 gives 3 per side; spacing trunc(333.3 x 240 / 750 + 0.5) = 107 -> 106
      {1000, 750, 3000, 240, 0, 0, 7, 106, 0},
      {1000, 750, 3000, 240, 180, 0, 7, 106, 0},
      // half 820: q = 2.05 stays 2
      {1000, 750, 2640, 240, 0, 0, 5, 130, 0},
      // a retry takes one frame per side away
      {1000, 750, 3000, 240, 0, 1, 5, 160, 0},
      // the sweep record's plan: 640x480, length 1936, display 240
      {640, 480, 1936, 240, 0, 0, 7, 108, 0},
      // vertical: half (3000 - 1000) / 2 over step 500; spacing along y
      {750, 1000, 3000, 240, 90, 0, 5, 0, 160},
      {750, 1000, 3000, 240, 270, 0, 5, 0, 160},
      // a result barely longer than the frame still gets a frame per side
      {1000, 750, 1010, 240, 0, 0, 3, 2, 0},
      // no length beyond the frame: one frame, no spacing (never a negative one)
      {1000, 750, 1000, 240, 0, 0, 1, 0, 0},
      {1000, 750, 600, 240, 0, 0, 1, 0, 0},
      {750, 1000, 700, 240, 90, 0, 1, 0, 0},
      // retries down to no frame per side give spacing 0 and a count below 1, never a division by 0
      {1000, 750, 3000, 240, 0, 3, 1, 0, 0},
      {1000, 750, 3000, 240, 0, 5, -3, 0, 0},
      // a long sweep stops at 29 frames
      {640, 480, 20000, 240, 0, 0, 29, 346, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " L " << c.length << " rot " << c.rot << " retry "
                                    << c.retry);
    const SweepInitParam p = Record(c.w, c.h, c.length, c.display, c.rot);
    int32_t count = -100, spacing[2] = {-100, -100};
    ASSERT_EQ(NLS_PlanFrameSpacing(&p, c.retry, &count, spacing), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(spacing[0], c.sx);
    EXPECT_EQ(spacing[1], c.sy);
  }
  // The spacing is the reference (half / n) x D / H rounded down to even, for many lengths.
  for (int32_t length = 1400; length < 12000; length += 173) {
    const SweepInitParam p = Record(1280, 720, length, 360, 0);
    int32_t count = 0, spacing[2] = {0, 0};
    ASSERT_EQ(NLS_PlanFrameSpacing(&p, 0, &count, spacing), 0);
    const int n = (count - 1) / 2;
    // The shortest length, 1400, still leaves 60 pixels per side, so n is at least 1 and the
    // division below is defined.
    ASSERT_GE(n, 1);
    const double ref = (length - 1280) / 2 / double(n) * 360.0 / 720.0;
    // Rounding to the nearest integer and then down to even moves the value by at most 1.5, hence
    // the tolerance of 2.
    EXPECT_NEAR(spacing[0], ref, 2.0) << length;
    EXPECT_EQ(spacing[0] % 2, 0);
  }
}

TEST(SweepPlanning, FrameSpacingRefusals) {
  struct Case {
    const char* what;
    SweepInitParam p;
    int32_t retry;
  };
  // The two zero steps come from integer division: 2 x 2 / 5 for the width and 1 / 2 for the
  // height. The last row has a width of 4, whose step is 1, so it gets past that check and is
  // refused for the size of its spacing.
  const Case cases[] = {
      {"rotation 45", Record(1000, 750, 3000, 240, 45), 0},
      {"zero width", Record(0, 750, 3000, 240, 0), 0},
      {"zero height", Record(1000, 0, 3000, 240, 0), 0},
      {"zero display", Record(1000, 750, 3000, 0, 0), 0},
      {"frame step of 0", Record(2, 750, 3000, 240, 0), 0},
      {"vertical frame step of 0", Record(750, 1, 3000, 240, 90), 0},
      {"negative retry", Record(1000, 750, 3000, 240, 0), -1},
      {"spacing beyond int range", Record(4, 1, 2000000000, 2000000000, 0), 0},
  };
  for (const Case& c : cases) {
    int32_t count = -100, spacing[2] = {-100, -100};
    EXPECT_EQ(NLS_PlanFrameSpacing(&c.p, c.retry, &count, spacing), 2) << c.what;
    EXPECT_EQ(count, -100) << c.what;
  }
  const SweepInitParam p = Record(1000, 750, 3000, 240, 0);
  int32_t count = 0, spacing[2];
  EXPECT_EQ(NLS_PlanFrameSpacing(nullptr, 0, &count, spacing), 2);
  EXPECT_EQ(NLS_PlanFrameSpacing(&p, 0, nullptr, spacing), 2);
  EXPECT_EQ(NLS_PlanFrameSpacing(&p, 0, &count, nullptr), 2);
}

TEST(SweepPlanning, SpacingFromFrameLimit) {
  struct Case {
    int32_t w, h, length, display, rot, limit;
    int32_t result, sx, sy;
  };
  // Here the frames per side come from the caller's limit, k = (limit - 1) / 2 and at least 1, not
  // from the length. A length shorter than the frame is accepted with spacing 0, while the rows
  // with result 2 must leave the -1 markers in place.
  const Case cases[] = {
      {640, 480, 1936, 240, 0, 7, 0, 108, 0},   // k = 3: 648 / 3 x 0.5
      {640, 480, 1936, 240, 0, 3, 0, 324, 0},   // below 4: k = 1
      {640, 480, 1936, 240, 0, 0, 0, 324, 0},
      {640, 480, 1936, 240, 0, 9, 0, 80, 0},    // k = 4: 162 x 0.5 = 81 -> 80
      {480, 640, 1936, 240, 270, 7, 0, 0, 108}, // vertical: across is the width
      {1000, 750, 900, 240, 0, 7, 0, 0, 0},     // shorter than a frame: no slots beyond it
      {1000, 750, 3000, 240, 30, 7, 2, -1, -1},
      {0, 750, 3000, 240, 0, 7, 2, -1, -1},
      {1000, 750, 3000, -5, 0, 7, 2, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " limit " << c.limit << " rot " << c.rot);
    const SweepInitParam p = Record(c.w, c.h, c.length, c.display, c.rot);
    int32_t spacing[2] = {-1, -1};
    EXPECT_EQ(NLS_SpacingFromFrameLimit(&p, c.limit, spacing), c.result);
    EXPECT_EQ(spacing[0], c.sx);
    EXPECT_EQ(spacing[1], c.sy);
  }
}

struct Parts {
  // The -1 defaults reveal outputs that a refused plan never wrote. An object used for several
  // plans keeps its earlier values, so check the return code before reading it again.
  int32_t stitch = -1, sweep = -1, track = -1, panorama = -1, face = -1;
  int32_t Plan(const SweepInitParam& p, int32_t count) {
    return NLS_PlanMemoryParts(&p, count, &stitch, &sweep, &track, &panorama, &face);
  }
};

TEST(SweepPlanning, MemoryPartsOfTheSweepRecordPlan) {
  SweepInitParam p = Record(640, 480, 1936, 240, 0);
  p.trackWidth = 320;
  p.trackHeight = 240;
  Parts m;
  ASSERT_EQ(m.Plan(p, 7), 0);
  EXPECT_EQ(m.stitch, 4147200 * 7 + 11868160);
  // Panorama at tracking scale: 480 x (1936 + 640) x 0.5 x 0.5 = 309120 pixels of NV21, plus one frame.
  EXPECT_EQ(m.sweep, 463680 + 460800 + 400000);
  EXPECT_EQ(m.track, 76800 * 12 + 600000);
  EXPECT_EQ(m.panorama, 32 * 320 * 6 + 200000);
  EXPECT_EQ(m.face, 13016);
  // The plan leaves room in the block that the planning call asks the host for.
  EXPECT_LT(int64_t(m.stitch) + m.sweep + m.track + m.panorama + m.face + 6 * 256 + (2 << 20), 59344896);

  // Up to 4 frames plan as 4.
  Parts two, four;
  ASSERT_EQ(two.Plan(p, 2), 0);
  ASSERT_EQ(four.Plan(p, 4), 0);
  EXPECT_EQ(two.stitch, four.stitch);
  EXPECT_EQ(two.stitch, 4147200 * 4 + 11868160);
}

TEST(SweepPlanning, MemoryPartsByFrameFormatAndMode) {
  // 640x480 frames, tracking 320x240, length 1936: panorama area 309120 tracking pixels.
  const int64_t P = 480 * (1936 + 640) / 4, WH = 640 * 480;
  auto up16 = [](int64_t v) { return (v + 15) & ~int64_t(15); };
  struct Case {
    uint32_t format;
    int32_t flags;
    int64_t sweep;
  };
  // The first term is one panorama at 1, 1.5, 2 or 3 bytes per pixel depending on the format. The
  // terms in WH are whole frames at full size, which is why the last two rows, with 0x1000 set,
  // lose some of them but keep their panorama.
  const Case cases[] = {
      {0x701, 0x40, up16(P) + WH + WH * 3 / 2 + 400000},
      {0x601, 0x40, up16(3 * P / 2) + WH * 3 / 2 + WH * 3 / 2 + 400000},
      {0x802, 0x40, up16(3 * P / 2) + WH * 3 / 2 + 400000},
      {0x801, 0x40, up16(3 * P / 2) + WH * 3 / 2 + 400000},
      {0x501, 0x40, up16(2 * P) + WH * 7 / 2 + WH * 3 / 2 + 400000},
      {0x804, 0x40, up16(2 * P) + WH * 7 / 2 + WH * 3 / 2 + 400000},
      {0x509, 0x40, up16(3 * P) + WH * 9 / 2 + WH * 3 / 2 + 400000},
      {0x201, 0x40, up16(3 * P) + WH * 9 / 2 + WH * 3 / 2 + 400000},
      // host capture keeps no frame, but the NV21 copy for the hand-off stays
      {0x802, 0x1040, up16(3 * P / 2) + 400000},
      {0x601, 0x1040, up16(3 * P / 2) + WH * 3 / 2 + 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << " flags " << c.flags);
    SweepInitParam p = Record(640, 480, 1936, 240, 0);
    p.trackWidth = 320;
    p.trackHeight = 240;
    p.frameFormat = c.format;
    p.mode = c.flags;
    Parts m;
    ASSERT_EQ(m.Plan(p, 7), 0);
    EXPECT_EQ(m.sweep, c.sweep);
  }
}

TEST(SweepPlanning, MemoryPartsOfLargeFramesAndOtherRotations) {
  SweepInitParam p = Record(1920, 1080, 5808, 360, 0);
  p.trackWidth = 320;
  p.trackHeight = 180;
  const int64_t frame = 1920 * 1080;
  Parts m;
  ASSERT_EQ(m.Plan(p, 9), 0);
  EXPECT_EQ(m.stitch, (3 * 9 + 1) * (3 * frame / 2) + 10485760);
  // Vertical sweep: the area runs along the height.
  p.rotation = 90;
  ASSERT_EQ(m.Plan(p, 9), 0);
  const double t = 180.0 / 1080.0;
  // The scale is 180 / 1080 = 1/6, so the area is 1920 x 6888 / 36 = 367360 pixels.
  const int64_t area = int64_t(1920.0 * (5808 + 1080) * t * t + 0.5);
  // The tolerance of one alignment unit allows for an area that differs by a pixel and so rounds
  // to the neighbouring multiple of 16.
  EXPECT_NEAR(m.sweep, ((3 * area / 2 + 15) & ~15) + 3 * frame / 2 + 400000, 16);
  // Another rotation plans no panorama and no stitch part for large frames.
  p.rotation = 45;
  // Unlike the spacing functions, this one accepts a rotation of 45 and returns success.
  ASSERT_EQ(m.Plan(p, 9), 0);
  EXPECT_EQ(m.stitch, 0);
  EXPECT_EQ(m.sweep, 3 * frame / 2 + 400000);
  // Tracking sizes above the limit are counted at the limit; the panorama part grows with them.
  p.rotation = 0;
  p.trackWidth = 1280;
  p.trackHeight = 960;
  ASSERT_EQ(m.Plan(p, 9), 0);
  // 1280x960 is over the limit, so the track part uses 82944 pixels in place of 1228800, while the
  // panorama part still uses the full width of 1280.
  EXPECT_EQ(m.track, 82944 * 12 + 600000);
  EXPECT_EQ(m.panorama, 64 * 1280 * 6 + 200000);
}

TEST(SweepPlanning, MemoryPartsRefusals) {
  SweepInitParam ok = Record(640, 480, 1936, 240, 0);
  ok.trackWidth = 320;
  ok.trackHeight = 240;
  struct Case {
    const char* what;
    SweepInitParam p;
    int32_t count;
  };
  Case cases[] = {
      {"frame count 0", ok, 0},
      {"negative frame count", ok, -3},
      {"zero height", ok, 7},
      {"negative width", ok, 7},
      {"negative length", ok, 7},
      {"stitch part beyond 2^31", ok, 29},
      {"sum beyond 2^31", ok, 29},
  };
  // The rows are changed by index, so adding or moving a row above means renumbering these lines.
  cases[2].p.frameHeight = 0;
  cases[3].p.frameWidth = -640;
  cases[4].p.resultLength = -1;
  // One NV21 frame of 5000x4000 is 30000000 bytes, and 29 frames use the factor 3 x 29 + 1 = 88,
  // which gives 2.64e9.
  cases[5].p.frameWidth = 5000;
  cases[5].p.frameHeight = 4000;
  // The stitch part is 88 x 23700000 + 10485760 = 2096085760, which still fits. The long result
  // then adds a sweep part of about 67.9 million, and the sum passes 2147483648.
  cases[6].p.frameWidth = 4000;  // stitch part just below 2^31, the sweep part pushes the sum over
  cases[6].p.frameHeight = 3950;
  cases[6].p.resultLength = 2000000;
  for (const Case& c : cases) {
    Parts m;
    EXPECT_EQ(m.Plan(c.p, c.count), 2) << c.what;
    EXPECT_EQ(m.stitch, -1) << c.what;
    EXPECT_EQ(m.face, -1) << c.what;
  }
  int32_t a, b, c, d;
  EXPECT_EQ(NLS_PlanMemoryParts(nullptr, 7, &a, &b, &c, &d, &a), 2);
  EXPECT_EQ(NLS_PlanMemoryParts(&ok, 7, &a, &b, &c, &d, nullptr), 2);
}

}  // namespace
