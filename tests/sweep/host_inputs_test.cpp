// Init records the arithmetic cannot take, and handles that are not the live engine: each is
// refused with 2, leaving no block behind and nothing else changed.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "sweep_doubles.h"
#include "test_image.h"

namespace {

SweepInitParam Record() { return sweeptest::HeapInitRecord(); }

class HostInputs : public testing::Test {
 protected:
  void SetUp() override {
    limit_ = i32LimitMaxCount;
    i32LimitMaxCount = 7;
  }
  void TearDown() override { i32LimitMaxCount = limit_; }
  int32_t limit_ = 0;
};

TEST_F(HostInputs, InitRefusesAnglesAndSizesBeyondItsArithmetic) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float h, v;
    int32_t display;
  } cases[] = {
      {"tiny horizontal angle", 1e-30f, 45.0f, 240}, {"tiny vertical angle", 60.0f, 1e-30f, 240},
      {"denormal angle", 1e-40f, 45.0f, 240},        {"small angle", 1e-5f, 45.0f, 240},
      {"infinite angle", inf, 45.0f, 240},           {"half turn", 180.0f, 45.0f, 240},
      {"beyond a half turn", 60.0f, 1000.0f, 240},   {"huge display", 60.0f, 45.0f, 1000000000},
      {"largest display", 60.0f, 45.0f, INT32_MAX},
      // 320-pixel frames: below 0.2197 degrees the stitch's circle leaves 2^19 pixels, above
      // 174.99 it is too short to hold a frame.
      {"circle beyond the stitch's fixed point", 0.2195f, 45.0f, 240},
      {"circle too short for a frame", 175.1f, 45.0f, 240},
  };
  lumitest::HeapLeakCheck leaks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepInitParam p = Record();
    p.viewAngleH = c.h;
    p.viewAngleV = c.v;
    p.displaySize = c.display;
    NLSHandle h = nullptr;
    EXPECT_EQ(NLS_Init(&p, &h), RES_INVALID_ARG);
    EXPECT_EQ(h, nullptr);
    if (h) NLS_Uninit(&h);
  }
  // The record still works as given, and just inside the stitch's smallest and largest angles.
  for (const float angle : {60.0f, 0.2199f, 174.9f}) {
    SweepInitParam p = Record();
    p.viewAngleH = angle;
    NLSHandle h = nullptr;
    ASSERT_EQ(NLS_Init(&p, &h), 0) << angle;
    EXPECT_EQ(NLS_Uninit(&h), 0);
  }
}

TEST_F(HostInputs, OnlyTheLiveEngineIsServed) {
  lumitest::HeapLeakCheck leaks;
  lumitest::TestImage full(PIXFMT_NV21, 320, 240), preview(PIXFMT_NV21, 320, 240);
  full.FillConstant(128);
  preview.FillConstant(128);
  SweepInitParam p = Record();
  NLSHandle h = nullptr;
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  // A second engine beside the live one is refused.
  NLSHandle second = nullptr;
  EXPECT_EQ(NLS_Init(&p, &second), RES_INVALID_ARG);
  EXPECT_EQ(second, nullptr);
  // A handle that was never an engine is refused, the live one still runs.
  SweepEngine* bogus = reinterpret_cast<SweepEngine*>(&p);
  int32_t face = 0;
  EXPECT_EQ(NLS_Prepare(&bogus, &face, nullptr, nullptr), RES_INVALID_ARG);
  EXPECT_EQ(NLS_Uninit(&bogus), RES_INVALID_ARG);
  NLSHandle copy = h;
  ASSERT_EQ(NLS_Uninit(&h), 0);
  EXPECT_EQ(h, nullptr);
  // Every call through the copy kept after the release is refused without touching it.
  int32_t progress = -5;
  EXPECT_EQ(NLS_Process(&copy, full.get(), preview.get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, &progress),
            RES_INVALID_ARG);
  EXPECT_EQ(progress, -5);
  EXPECT_EQ(NLS_Process(&copy, nullptr, nullptr, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr),
            RES_INVALID_ARG);
  EXPECT_EQ(NLS_Capture(&copy, full.get()), RES_INVALID_ARG);
  EXPECT_EQ(NLS_CaptureWithFaceInfo(&copy, full.get(), &face), RES_INVALID_ARG);
  EXPECT_EQ(NLS_Prepare(&copy, &face, nullptr, nullptr), RES_INVALID_ARG);
  EXPECT_EQ(NGP_Prepare(&copy, &face, nullptr, nullptr), RES_INVALID_ARG);
  EXPECT_EQ(NLS_Uninit(&copy), RES_INVALID_ARG);
  // After the release a new engine starts as usual.
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  EXPECT_EQ(NLS_Prepare(&h, &face, nullptr, nullptr), 0);
  EXPECT_EQ(NLS_Uninit(&h), 0);
}

// Without a block the start plans its preview canvases against a ceiling of 1 GiB and refuses
// a plan above it before it allocates anything; a plan below it goes on to allocate.
TEST_F(HostInputs, HeapPlanCountsThePreviewCanvasesUpToItsCeiling) {
  lumitest::HeapLeakCheck leaks;
  const double GiB = 1024.0 * 1024.0 * 1024.0;
  // Code and allocations attempted with every heap allocation failing.
  auto start = [](SweepInitParam p, long* attempts) {
    NLSHandle h = nullptr;
    MMemTestResetAllocCount(nullptr);
    MMemTestFailAt(nullptr, 1, 1);
    const int32_t rc = NLS_Init(&p, &h);
    MMemTestFailAt(nullptr, 0, 0);
    *attempts = MMemTestAllocCount(nullptr);
    if (h) NLS_Uninit(&h);
    return rc;
  };
  struct Case {
    const char* what;
    int32_t frameW, frameH, trackW, trackH, length, display, limit;
    double approxBytes;  // three NV21 canvases of length x display, the display frame
    int32_t code;
  } cases[] = {
      // 1/417 from full frame to track: three canvases of 9.3 M x 120 pixels.
      {"track far wider than the frame", 1, 240, 417, 12, 2228, 120, 5, 4.5 * 2228.0 * 417 * 10 * 120, 2},
      {"below the ceiling", 320, 240, 320, 240, 4800, 3250, 7, 4.5 * 4800.0 * 3250 / 240 * 3250, 4},
      {"above the ceiling", 320, 240, 320, 240, 4800, 3550, 7, 4.5 * 4800.0 * 3550 / 240 * 3550, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The records sit well clear of the bound on either side.
    if (c.code == 2) EXPECT_GT(c.approxBytes, 1.05 * GiB);
    else EXPECT_LT(c.approxBytes, 0.95 * GiB);
    SweepInitParam p = Record();
    p.frameWidth = c.frameW, p.frameHeight = c.frameH, p.trackWidth = c.trackW, p.trackHeight = c.trackH;
    p.resultLength = c.length, p.displaySize = c.display;
    i32LimitMaxCount = c.limit;
    long attempts = -1;
    EXPECT_EQ(start(p, &attempts), c.code);
    if (c.code == 2) EXPECT_EQ(attempts, 0);
    else EXPECT_GT(attempts, 0);
  }
}

}  // namespace
