// The position a whole sweep reports on textured frames whose content moves a known number of
// tracking pixels per frame, with gyroscope events that turn the device by the same amount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_sensor_testing.h"
#include "sweep_doubles.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::TestImage;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kW = 640, kH = 480;
constexpr int64_t kEventNs = 10000000;  // 100 Hz
constexpr int32_t kMarginX = 800, kMarginY = 16;

// A textured strip; a frame is the window (dx, dy) full px from its middle, a preview every
// other pixel of it.
class Strip {
 public:
  Strip() : width_(kW + 2 * kMarginX), height_(kH + 2 * kMarginY), luma_((size_t)width_ * height_) {
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x) {
        const double v = 0.65 * lumitest::Noise(x, y, 19.0, 7u) + 0.35 * lumitest::Noise(x, y, 5.0, 8u);
        luma_[(size_t)y * width_ + x] = (uint8_t)std::clamp(128.0 + 110.0 * v, 0.0, 255.0);
      }
  }
  void Paint(ImageMatrix& m, int32_t dx) const {
    const int32_t x0 = kMarginX + dx, step = kW / m.width;
    ASSERT_TRUE(x0 >= 0 && x0 + kW <= width_) << "window outside the strip";
    for (int32_t y = 0; y < m.height; ++y) {
      const uint8_t* src = &luma_[(size_t)(kMarginY + step * y) * width_ + x0];
      uint8_t* dst = m.plane[0] + (size_t)y * m.pitch[0];
      for (int32_t x = 0; x < m.width; ++x) dst[x] = src[step * x];
    }
  }

 private:
  int32_t width_, height_;
  std::vector<uint8_t> luma_;
};

class SweepTracking : public testing::Test {
 protected:
  void SetUp() override { PlatSensorTestReset(); }
  void TearDown() override {
    NLS_TestSetStitchHook(nullptr, nullptr);
    if (h_) {
      EXPECT_EQ(0, NLS_Uninit(&h_));
    }
    PlatSensorTestReset();
  }
  void Start() {
    float angle = 0.0f;
    int32_t count = 0, length = 0, memory = 0;
    ASSERT_EQ(0, NLS_UserConfig(kW, kH, 60.0f, 0, 180.0f, 0, 0, 7, 0, &angle, &count, &length, &memory));
    SweepInitParam p{};
    p.mode = 0;
    p.viewAngleH = 60.0f;
    p.viewAngleV = 45.0f;
    p.frameFormat = p.previewFormat = PIXFMT_NV21;
    p.frameWidth = kW;
    p.frameHeight = kH;
    p.trackWidth = kW / 2;
    p.trackHeight = kH / 2;
    p.resultLength = length;
    p.displaySize = 240;
    p.switchDistance = 20;
    stitch_.FillRandom(5);
    NLS_TestSetStitchHook(&sweeptest::StitchDouble::Hook, &stitch_);
    ASSERT_EQ(0, NLS_Init(&p, &h_));
    full_ = std::make_unique<TestImage>(PIXFMT_NV21, kW, kH, 16);
    preview_ = std::make_unique<TestImage>(PIXFMT_NV21, kW / 2, kH / 2, 8);
    full_->FillConstant(128);
    preview_->FillConstant(128);
  }
  // One frame at the content position pos (tracking px); returns the reported x offset.
  int32_t Frame(double pos, int32_t* status) {
    const int32_t dx = static_cast<int32_t>(std::lrint(2.0 * pos));
    strip_.Paint(**preview_, dx);
    strip_.Paint(**full_, dx);
    ImageMatrix* preview = nullptr;
    ImageMatrix* result = nullptr;
    int32_t offset[2] = {-77, -77}, guide[2], outline[8], capture = 0, direction = 0, progress = 0;
    *status = NLS_Process(&h_, full_->get(), preview_->get(), 0, &preview, nullptr, offset, guide, outline,
                          &capture, &result, &direction, &progress);
    return offset[0];
  }

  NLSHandle h_ = nullptr;
  sweeptest::StitchDouble stitch_;
  Strip strip_;
  std::unique_ptr<TestImage> full_, preview_;
};

// Up to 12 tracking px per frame (24 full px) the tracker follows the texture exactly, and the
// accumulated offset is the content's position to within one even step at every frame.
TEST_F(SweepTracking, ReportedOffsetFollowsAKnownShift) {
  const double kSteps[] = {4.0, 8.0, 12.0, -8.0, -12.0};
  const double focal = (kW / 2) / (2.0 * std::tan(30.0 * kPi / 180.0));
  for (double px : kSteps) {
    SCOPED_TRACE(testing::Message() << px << " px per frame");
    Start();
    if (HasFatalFailure()) return;
    int64_t t = 1000000000;
    int32_t status = 0;
    Frame(0.0, &status);
    EXPECT_EQ(0, status);
    // The first frame starts the sensors; the warm-up events they send move nothing.
    for (int k = 0; k < 30; ++k) PlatSensorTestPushGyro(t += kEventNs, 0.0f, 0.0f, 0.0f);
    const int32_t frames = static_cast<int32_t>(240.0 / std::fabs(px));
    double pos = 0.0;
    for (int32_t i = 0; i < frames; ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const float rate = static_cast<float>(-(px / focal) / 0.03);
      for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(t += kEventNs, rate, 0.0f, 0.0f);
      pos += px;
      const int32_t x = Frame(pos, &status);
      if (HasFatalFailure()) return;
      EXPECT_EQ(0, status);
      // The offset points back to the start: the content moved right, the frame sits left.
      EXPECT_LE(std::fabs(x + pos), 2.0) << "reported " << x << " at " << pos;
    }
    EXPECT_EQ(0, NLS_Uninit(&h_));
    EXPECT_EQ(nullptr, h_);
    PlatSensorTestReset();
  }
}

}  // namespace
