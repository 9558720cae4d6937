// The frame report: what became of every frame offered to RSE_AddImage, checked against the
// rule each frame was made to meet (a repeated offset, a frame without texture, a full engine,
// an offset out of the band, a worker failure).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../StitchEngine/SEK/SEKTesting.h"
#include "lumi_stitch.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::RenderCylinder;
using lumitest::RotY;
using lumitest::TestImage;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480;

double Focal() { return (kW / 2) / std::tan(30.0 * kPi / 180.0); }
double Yaw(int k) { return 25.0 * k * kPi / 180.0; }

// Frame k of a sweep turning 25 degrees a frame (60 degrees wide); flat: no texture at all.
void Render(int k, TestImage& img, bool flat = false) {
  if (flat) {
    img.FillConstant(128);
    return;
  }
  double R[9];
  RotY(-Yaw(k), R);
  RenderCylinder(img, Focal(), R, 11);
}

int32_t OffsetOf(int k) { return static_cast<int32_t>(std::lround(Focal() * Yaw(k))); }

struct Engine {
  ~Engine() { RSE_Unit(&ctx); }
  int32_t Init(int32_t maxImages) {
    return RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 1, maxImages);
  }
  std::vector<RseFrameReport> Report(int32_t* offered, int32_t capacity = RSE_FRAME_REPORT_MAX) {
    std::vector<RseFrameReport> r(static_cast<size_t>(capacity));
    EXPECT_EQ(RSE_GetFrameReport(ctx, r.data(), capacity, offered), 0);
    return r;
  }
  RseContext* ctx = nullptr;
};

struct Expected {
  int32_t state, slot, code;
};

TEST(FrameReport, RefusesBadArgumentsAndHandlesWithoutAReport) {
  HeapLeakCheck leaks;
  Engine e;
  ASSERT_EQ(e.Init(4), 0);
  RseFrameReport r[2];
  int32_t n = -1;
  EXPECT_EQ(RSE_GetFrameReport(nullptr, r, 2, &n), 2);
  EXPECT_EQ(RSE_GetFrameReport(e.ctx, r, 2, nullptr), 2);
  EXPECT_EQ(RSE_GetFrameReport(e.ctx, r, -1, &n), 2);
  EXPECT_EQ(RSE_GetFrameReport(e.ctx, nullptr, 1, &n), 2);
  EXPECT_EQ(n, -1);
  // Only the count: no reports asked for.
  EXPECT_EQ(RSE_GetFrameReport(e.ctx, nullptr, 0, &n), 0);
  EXPECT_EQ(n, 0);
  // A pointer that no RSE_Init handed out has no report.
  int notAHandle = 0;
  EXPECT_EQ(RSE_GetFrameReport(reinterpret_cast<const RseContext*>(&notAHandle), r, 2, &n), 4);
}

// Every way a frame can end up, in one sweep, in the order the interface tests them.
TEST(FrameReport, EveryOfferGetsItsOutcome) {
  HeapLeakCheck leaks;
  Engine e;
  ASSERT_EQ(e.Init(6), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  TestImage yuyv(PIXFMT_YUYV, kW, kH);
  yuyv.FillConstant(100);
  struct Offer {
    int frame;  // -1: the YUYV frame
    bool flat;
    int32_t x, y, code;
    Expected want;
  };
  const Offer offers[] = {
      {0, false, 0, 0, 0, {RSE_FRAME_PROJECTED, 0, 0}},
      {0, false, 0, 0, 0, {RSE_FRAME_NO_MOTION, -1, 0}},                // the same frame again
      {-1, false, 5, 0, 3, {RSE_FRAME_REFUSED, -1, 3}},                 // a format the engine does not take
      {1, false, OffsetOf(1), 2, 0, {RSE_FRAME_PROJECTED, 1, 0}},
      {2, false, OffsetOf(2), -1, 0, {RSE_FRAME_PROJECTED, 2, 0}},
      {3, true, OffsetOf(3), 0, 0, {RSE_FRAME_TOO_FEW_MATCHES, 3, 0}},  // nothing to match
      {4, false, OffsetOf(4), 0, 0, {RSE_FRAME_AFTER_UNMATCHED, 4, 0}},
      {5, false, OffsetOf(5), 0, 0, {RSE_FRAME_AFTER_UNMATCHED, 5, 0}},
      {6, false, OffsetOf(6), 0, 2, {RSE_FRAME_PAST_PLAN, -1, 2}},      // the engine holds its 6
      {6, false, OffsetOf(6), kH / 2 + 1, 0, {RSE_FRAME_OUT_OF_BAND, -1, 0}},
      {6, false, OffsetOf(6), 0, 0, {RSE_FRAME_OUT_OF_BAND, -1, 0}},   // and everything after it
  };
  const int n = static_cast<int>(sizeof offers / sizeof offers[0]);
  for (int i = 0; i < n; ++i) {
    const Offer& o = offers[i];
    if (o.frame >= 0) Render(o.frame, img, o.flat);
    ASSERT_EQ(RSE_AddImage(e.ctx, o.frame < 0 ? yuyv.get() : img.get(), o.x, o.y), o.code) << i;
  }
  // Before the stitch the queued frames wait for the worker.
  int32_t offered = 0;
  std::vector<RseFrameReport> before = e.Report(&offered);
  ASSERT_EQ(offered, n);
  for (int i = 0; i < n; ++i) {
    const bool queued = offers[i].want.slot >= 0;
    EXPECT_EQ(before[i].nState, queued ? RSE_FRAME_PENDING : offers[i].want.state) << i;
  }
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(e.ctx, &result), RSE_TOO_FEW_MATCHES);
  std::vector<RseFrameReport> after = e.Report(&offered);
  ASSERT_EQ(offered, n);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].nState, offers[i].want.state);
    EXPECT_EQ(after[i].nSlot, offers[i].want.slot);
    EXPECT_EQ(after[i].nCode, offers[i].want.code);
    EXPECT_EQ(after[i].nOffsetX, offers[i].x);
    EXPECT_EQ(after[i].nOffsetY, offers[i].y);
  }
  // A short array gets the first entries and nothing past them; the count is the whole count.
  RseFrameReport few[4];
  for (RseFrameReport& f : few) f = RseFrameReport{-7, -7, -7, -7, -7};
  EXPECT_EQ(RSE_GetFrameReport(e.ctx, few, 3, &offered), 0);
  EXPECT_EQ(offered, n);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(few[i].nState, offers[i].want.state) << i;
  EXPECT_EQ(few[3].nState, -7);
}

TEST(FrameReport, AWholeSweepIsProjectedFrameByFrame) {
  HeapLeakCheck leaks;
  Engine e;
  constexpr int kFrames = 5;
  ASSERT_EQ(e.Init(kFrames), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  for (int k = 0; k < kFrames; ++k) {
    Render(k, img);
    ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), OffsetOf(k), 0), 0) << k;
  }
  ImageMatrix* result = nullptr;
  ASSERT_EQ(RSE_Stitch(e.ctx, &result), 0);
  ASSERT_NE(result, nullptr);
  int32_t offered = 0;
  const std::vector<RseFrameReport> r = e.Report(&offered);
  ASSERT_EQ(offered, kFrames);
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_EQ(r[k].nState, RSE_FRAME_PROJECTED) << k;
    EXPECT_EQ(r[k].nSlot, k);
  }
}

int32_t FailProjectionOfFrame2(void*, int32_t step, int32_t index) {
  return step == RSE_TEST_STEP_PROJECT && index == 2 ? 4 : 0;
}

// The worker's failure on a frame: that frame and every one queued after it carry its code.
TEST(FrameReport, WorkerFailureNamesItsFrameAndTheFramesAfter) {
  HeapLeakCheck leaks;
  RSE_TestSetFrameHook(FailProjectionOfFrame2, nullptr);
  {
    Engine e;
    ASSERT_EQ(e.Init(5), 0);
    TestImage img(PIXFMT_NV21, kW, kH);
    for (int k = 0; k < 4; ++k) {
      Render(k, img);
      RSE_AddImage(e.ctx, img.get(), OffsetOf(k), 0);  // a later offer may already see the failure
    }
    ImageMatrix* result = nullptr;
    EXPECT_EQ(RSE_Stitch(e.ctx, &result), 4);
    int32_t offered = 0;
    const std::vector<RseFrameReport> r = e.Report(&offered);
    ASSERT_EQ(offered, 4);
    EXPECT_EQ(r[0].nState, RSE_FRAME_PROJECTED);
    EXPECT_EQ(r[1].nState, RSE_FRAME_PROJECTED);
    for (int k = 2; k < 4; ++k) {
      SCOPED_TRACE(k);
      // Queued before the failure or refused by its sticky code: either way it names code 4.
      EXPECT_TRUE(r[k].nState == RSE_FRAME_ENGINE_FAILED) << r[k].nState;
      EXPECT_EQ(r[k].nCode, 4);
    }
  }
  RSE_TestSetFrameHook(nullptr, nullptr);
}

// Reports go with their handles: one engine after another never runs out of them, and a new
// handle starts from nothing.
TEST(FrameReport, ReleasedHandlesGiveTheirReportBack) {
  HeapLeakCheck leaks;
  TestImage img(PIXFMT_NV21, kW, kH);
  Render(0, img);
  for (int round = 0; round < 20; ++round) {  // more engines in turn than the report table holds at once
    Engine e;
    ASSERT_EQ(e.Init(2), 0) << round;
    int32_t offered = -1;
    ASSERT_EQ(RSE_GetFrameReport(e.ctx, nullptr, 0, &offered), 0) << round;
    EXPECT_EQ(offered, 0) << round;
    ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
    ASSERT_EQ(RSE_GetFrameReport(e.ctx, nullptr, 0, &offered), 0);
    EXPECT_EQ(offered, 1);
  }
}

}  // namespace
