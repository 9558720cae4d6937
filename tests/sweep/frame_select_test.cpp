#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_sensor_testing.h"

namespace {

constexpr int32_t kW = 320, kH = 240;
constexpr double kDeg = 180.0 / 3.14159265358979323846;

// An engine without a block over uniform frames: the tracker finds nothing, so the injected
// gyroscope turn decides every offset.
class SelectHarness : public testing::Test {
 protected:
  void Start(int32_t mode) {
    PlatSensorTestReset();
    SweepInitParam p{};
    p.mode = mode;
    p.viewAngleH = 60.0f;
    p.viewAngleV = 45.0f;
    p.frameFormat = p.previewFormat = PIXFMT_NV21;
    p.frameWidth = kW;
    p.frameHeight = kH;
    p.trackWidth = kW;
    p.trackHeight = kH;
    p.resultLength = 1200;
    p.displaySize = kH;
    testing::internal::CaptureStdout();
    ASSERT_EQ(NLS_Init(&p, &e_), 0);
    testing::internal::GetCapturedStdout();
    frame_.assign(size_t{kW} * kH * 3 / 2, 90);
    image_.format = PIXFMT_NV21;
    image_.width = kW;
    image_.height = kH;
    image_.plane[0] = frame_.data();
    image_.plane[1] = frame_.data() + kW * kH;
    image_.pitch[0] = image_.pitch[1] = kW;
  }
  void TearDown() override {
    if (e_) {
      EXPECT_EQ(NLS_Uninit(&e_), 0);
    }
    EXPECT_EQ(PlatSensorTestLiveQueues(), 0);
    PlatSensorTestReset();
  }
  // One frame that moves the position by (dx, dy) tracking pixels (even values).
  int32_t Frame(int32_t dx, int32_t dy) {
    SweepTrackParameter* t = e_->trackParam;
    t->carryX = t->carryY = 0.0f;
    const double fx = dx + (dx > 0 ? 0.25 : dx < 0 ? -0.25 : 0.0);
    const double fy = dy + (dy > 0 ? 0.25 : dy < 0 ? -0.25 : 0.0);
    // The gyroscope's y runs against the sweep's y.
    t->sensor.angle[0] = t->lastAngle[0] + static_cast<float>(fx / e_->focalX * kDeg);
    t->sensor.angle[1] = t->lastAngle[1] + static_cast<float>(-fy / e_->focalY * kDeg);
    const int32_t rc = NPLS_SelectFrames(e_, &image_, e_->frameIndex, 0, offset_, &keep_, &rect_, &dir_);
    ++e_->frameIndex;
    return rc;
  }
  // What the hand-off does after a kept frame, without placing it.
  void Kept() {
    e_->trackParam->stepX = e_->trackParam->stepY = 0;
    e_->sweepParam->startUnit = 0;
  }
  bool FullRect() const { return rect_.left == 0 && rect_.top == 0 && rect_.right == kW && rect_.bottom == kH; }

  NLSHandle e_ = nullptr;
  std::vector<uint8_t> frame_;
  ImageMatrix image_{};
  int32_t offset_[2] = {0, 0};
  int32_t keep_ = 0, dir_ = 0;
  ImageRect rect_{};
};

TEST_F(SelectHarness, TwoSidedSweepFindsSwitchesAndReportsCodes) {
  Start(0);
  LumisweepParameter* sw = e_->sweepParam;
  SweepTrackParameter* t = e_->trackParam;
  // The first frame starts the sensors, reports no motion and is kept whole.
  ASSERT_EQ(Frame(50, 0), 0);
  EXPECT_EQ(t->accumX, 0);
  EXPECT_EQ(keep_, 1);
  EXPECT_TRUE(FullRect());
  EXPECT_EQ(dir_, -1);
  Kept();

  ASSERT_EQ(Frame(10, 0), 0);
  EXPECT_EQ(sw->direction, -1);
  EXPECT_EQ(keep_, 0);
  EXPECT_EQ(rect_.right, 0);
  EXPECT_EQ(offset_[0], -10);  // the host sees the negated position

  ASSERT_EQ(Frame(8, 0), 0);  // 18 > 320 / 18
  EXPECT_EQ(sw->direction, 0);
  EXPECT_EQ(sw->firstDirection, 0);
  EXPECT_EQ(dir_, 1);  // side code of direction 0
  EXPECT_EQ(keep_, 1);
  EXPECT_TRUE(FullRect());
  Kept();

  // Faster than a tenth of the width along the sweep.
  EXPECT_EQ(Frame(34, 0), 0x7004);
  EXPECT_EQ(keep_, 1);
  Kept();
  EXPECT_EQ(Frame(32, 0), 0);
  Kept();

  // Back past the start by more than w/80: the one switch, the finished half is closed.
  EXPECT_EQ(Frame(-30, 0), 0);
  EXPECT_EQ(Frame(-30, 0), 0);
  EXPECT_EQ(Frame(-26, 0), 0);
  ASSERT_EQ(t->accumX, -2);
  EXPECT_EQ(sw->direction, 0);
  EXPECT_EQ(Frame(-4, 0), 0);
  EXPECT_EQ(t->accumX, -6);
  EXPECT_EQ(sw->direction, 1);
  EXPECT_EQ(sw->units[1].full, 1);
  EXPECT_EQ(sw->units[0].full, 0);
  EXPECT_EQ(sw->secondHalf, 1);
  EXPECT_EQ(sw->startUnit, 1);
  EXPECT_EQ(t->stepX, -6);
  EXPECT_EQ(sw->framesSent, 0);  // not a host-capture sweep
  EXPECT_EQ(dir_, 0);
  EXPECT_EQ(keep_, 1);
  Kept();

  // Past the start again the other way: no second switch, a wrong-way code.
  EXPECT_EQ(Frame(12, 0), 0x7001);
  EXPECT_EQ(sw->direction, 1);
  EXPECT_EQ(keep_, 0);
}

TEST_F(SelectHarness, CrossAxisDriftJumpAndRangeCodes) {
  Start(0);
  SweepTrackParameter* t = e_->trackParam;
  ASSERT_EQ(Frame(0, 0), 0);
  // Up 26: the position's y rises, the host sees it negated, below -10 % of the height.
  EXPECT_EQ(Frame(0, 26), 0x8001);
  EXPECT_EQ(t->accumY, 26);
  EXPECT_EQ(offset_[1], -26);
  EXPECT_EQ(Frame(0, -52), 0x8002);
  EXPECT_EQ(Frame(0, 26), 0);
  EXPECT_EQ(Frame(0, 24), 0);  // 10 % exactly is no drift
  // A single frame of a third of the height is a jump, whatever drift fired before it.
  EXPECT_EQ(Frame(0, 80), 0x7007);
  EXPECT_EQ(Frame(0, -52), 0x8001);
  EXPECT_EQ(Frame(0, -52), 0);
  // The range band: 1 - 0.75 of the height.
  e_->rangeRatio = 0.75f;
  EXPECT_EQ(Frame(0, 58), 0x8001);  // 58 < 60: only drift
  EXPECT_EQ(Frame(0, 2), 0x7003);   // 60
  // Still frames are counted.
  e_->rangeRatio = 0.0f;
  EXPECT_EQ(Frame(0, -60), 0);
  const int32_t still = e_->sweepParam->stillFrames;
  Frame(2, 0);
  EXPECT_EQ(e_->sweepParam->stillFrames, still + 1);
  Frame(4, 0);
  EXPECT_EQ(e_->sweepParam->stillFrames, 0);
}

TEST_F(SelectHarness, OneSidedKeepsByStep) {
  Start(2);  // one side, x falling
  LumisweepParameter* sw = e_->sweepParam;
  ASSERT_EQ(sw->direction, 1);
  ASSERT_EQ(Frame(0, 0), 0);
  EXPECT_EQ(keep_, 1);
  Kept();
  Frame(-2, 0);
  EXPECT_EQ(keep_, 0);
  Frame(-2, 0);  // w / 80 = 4
  EXPECT_EQ(keep_, 1);
  EXPECT_TRUE(FullRect());
  EXPECT_EQ(dir_, 0);
  Kept();
  // A step of a third of the width is refused (and is a jump).
  EXPECT_EQ(Frame(-106, 0), 0x7007);
  EXPECT_EQ(keep_, 0);
  EXPECT_EQ(NPLS_SelectFrames(nullptr, &image_, 0, 0, offset_, &keep_, &rect_, &dir_), 2);
  EXPECT_EQ(NPLS_SelectFrames(e_, &image_, 0, 0, offset_, nullptr, &rect_, &dir_), 2);
  // A stopped sweep keeps nothing and reports where it is.
  e_->running = 0;
  keep_ = 1;
  Frame(-20, 0);
  EXPECT_EQ(keep_, 0);
  EXPECT_EQ(offset_[0], 4 + 106);
}

TEST(SweepSelect, KeepRulesAndThresholds) {
  // Direction at the start and the one switch.
  struct Dir {
    int32_t x, y, orientation, before, after;
  } dirs[] = {{17, 0, 2, -1, -1}, {18, 0, 2, -1, 0}, {-18, 0, 2, -1, 1}, {0, -24, 3, -1, -1},
              {0, -25, 3, -1, 2}, {0, 25, 3, -1, 3}};
  for (const Dir& d : dirs) {
    int32_t dir = d.before;
    NLS_DetermineDirection(&dir, d.x, d.y, kW, kH, d.orientation);
    EXPECT_EQ(dir, d.after) << d.x << "," << d.y;
  }
  struct Sw {
    int32_t dir, x, y, after, switched;
  } sws[] = {{0, -4, 0, 0, 0}, {0, -5, 0, 1, 1}, {1, 5, 0, 0, 1}, {3, 0, -5, 2, 1}, {2, 0, 4, 2, 0}, {2, 0, 5, 3, 1}};
  for (const Sw& s : sws) {
    int32_t dir = s.dir;
    EXPECT_EQ(NLS_DetermineDirectionLumisweep(&dir, s.x, s.y, kW, kH), s.switched);
    EXPECT_EQ(dir, s.after);
  }
  // Speed limits of 320 x 240.
  EXPECT_EQ(NLS_CheckSpeedError(32, 0, 32, 24, 0), 0);
  EXPECT_EQ(NLS_CheckSpeedError(34, 0, 32, 24, 0), 0x7104);
  EXPECT_EQ(NLS_CheckSpeedError(-34, 0, 32, 24, 1), 0x7104);
  EXPECT_EQ(NLS_CheckSpeedError(0, -26, 32, 24, 2), 0x7104);
  EXPECT_EQ(NLS_CheckSpeedError(0, 26, 32, 24, 3), 0x7104);
  EXPECT_EQ(NLS_CheckSpeedError(0, 26, 32, 24, -1), 0);

  // Horizontal and vertical keep windows on a bare engine.
  LumisweepParameter sw{};
  SweepEngine e{};
  e.sweepParam = &sw;
  ImageMatrix img{};
  img.width = kW;
  img.height = kH;
  struct Keep {
    int32_t dir, stepX, stepY, posX, posY, keep;
  } keeps[] = {{0, 4, 0, 0, 47, 1}, {0, 4, 0, 0, 48, 0}, {0, 3, 0, 0, 0, 0},   {0, 105, 0, 0, 0, 1},
               {0, 106, 0, 0, 0, 0}, {1, -4, 0, 0, -47, 1}, {3, 0, 3, 0, 0, 0}, {3, 0, 4, 0, 0, 1},
               {2, 0, -4, 63, 0, 1}, {2, 0, -4, 64, 0, 0}};
  for (const Keep& k : keeps) {
    sw.direction = k.dir;
    const int32_t step[2] = {k.stepX, k.stepY}, pos[2] = {k.posX, k.posY};
    int32_t keep = -1, dir = -5;
    ImageRect rect{9, 9, 9, 9};
    ASSERT_EQ(NLS_UpdateCommonParameter(&e, &img, step, pos, 0, &keep, &rect, &dir), 0);
    EXPECT_EQ(keep, k.keep) << k.dir << " " << k.stepX << "," << k.stepY << " " << k.posX << "," << k.posY;
    EXPECT_EQ(rect.right, k.keep ? kW : 0);
    EXPECT_EQ(dir, k.dir);
  }
  // A closed half keeps nothing more; host capture keeps only inside the next slot's window.
  sw.direction = 0;
  sw.units[1].full = 1;
  const int32_t step[2] = {10, 0};
  int32_t pos[2] = {50, 0};
  int32_t keep = -1;
  ImageRect rect{};
  NLS_UpdateCommonParameter(&e, &img, step, pos, 0, &keep, &rect, nullptr);
  EXPECT_EQ(keep, 0);
  sw.units[1].full = 0;
  sw.flags = NLS_FLAG_TWO_SIDED | NLS_FLAG_HOST_CAPTURE;
  sw.slotSpacingX = 40;
  sw.units[1].slotsSent = 1;
  for (const int32_t x : {39, 40, 80, 81}) {
    pos[0] = x;
    NLS_UpdateCommonParameter(&e, &img, step, pos, 0, &keep, &rect, nullptr);
    EXPECT_EQ(keep, (x >= 40 && x <= 80) ? 1 : 0) << x;
  }
  EXPECT_EQ(NLS_UpdateCommonParameter(nullptr, &img, step, pos, 0, &keep, &rect, nullptr), 2);
}

}  // namespace
