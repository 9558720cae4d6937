#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_sensor_testing.h"
#include "sweep_doubles.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;
using sweeptest::StitchDouble;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kEventNs = 10000000;  // 100 Hz

// Full frames offered to the stitch engine, with their NV21 bytes (tight rows).
struct Offer {
  uint32_t format;
  int32_t width, height, x, y;
  std::vector<uint8_t> luma, chroma;
};

struct HandOffs {
  std::vector<Offer> offers;
  static int32_t Hook(void* user, RseContext*, ImageMatrix* m, int32_t x, int32_t y) {
    Offer o{m->format, m->width, m->height, x, y, {}, {}};
    for (int32_t r = 0; r < m->height && m->plane[0]; ++r)
      o.luma.insert(o.luma.end(), m->plane[0] + r * m->pitch[0], m->plane[0] + r * m->pitch[0] + m->width);
    for (int32_t r = 0; r < m->height / 2 && m->plane[1]; ++r)
      o.chroma.insert(o.chroma.end(), m->plane[1] + r * m->pitch[1], m->plane[1] + r * m->pitch[1] + m->width);
    static_cast<HandOffs*>(user)->offers.push_back(std::move(o));
    return 0;
  }
};

// The stitch double of these roads: a padded NV21 panorama built at the stitch call, a
// pattern or, with echo, the first frame offered.
StitchDouble HostStitch(const HandOffs* echo = nullptr) {
  StitchDouble d;
  d.pitch = 1300;
  d.gap = 24;
  d.onCall = [echo](StitchDouble& s) {
    if (echo && !echo->offers.empty()) {
      s.width = echo->offers[0].width;
      s.height = echo->offers[0].height;
      s.pitch = s.width + 20;
    }
    const int32_t w = s.width;
    if (echo) {
      s.FillPanorama(
          0x33, [&](int32_t x, int32_t y) { return echo->offers[0].luma[(size_t)y * w + x]; },
          [&](int32_t i, int32_t r) { return echo->offers[0].chroma[(size_t)r * w + i]; });
    } else {
      s.FillPanorama(
          0x33, [](int32_t x, int32_t y) { return (uint8_t)(x * 7 + y * 3); },
          [](int32_t i, int32_t r) { return (uint8_t)(i * 5 + r * 11 + 1); });
    }
  };
  return d;
}

// Everything one NLS_Process call hands out; -77 marks what it did not write.
struct Out {
  int32_t status = -77;
  ImageMatrix* preview = nullptr;
  ImageRect rect{-77, -77, -77, -77};
  int32_t offset[2] = {-77, -77};
  int32_t guide[2] = {-77, -77};
  int32_t outline[8] = {-77, -77, -77, -77, -77, -77, -77, -77};
  int32_t capture = -77;
  ImageMatrix* result = nullptr;
  int32_t direction = -77;
  int32_t progress = -77;
};

// A sweep of 640 x 480 uniform frames on the host's block, planned for 7 frames over 180
// degrees with a 60-degree lens: tracking 320 x 240, live preview 240 high, slot spacing 108
// tracking pixels. The tracker finds nothing on uniform frames, so the injected gyroscope
// turn moves the frame.
class HostRoad : public testing::Test {
 protected:
  void SetUp() override {
    limit_ = i32LimitMaxCount;
    flip_ = gFlipType;
    PlatSensorTestReset();
  }
  void TearDown() override {
    NLS_TestSetHandOffHook(nullptr, nullptr);
    NLS_TestSetStitchHook(nullptr, nullptr);
    if (h_) {
      EXPECT_EQ(0, NLS_Uninit(&h_));
    }
    EXPECT_EQ(0, PlatSensorTestLiveQueues());  // the sensors are released
    PlatSensorTestReset();
    i32LimitMaxCount = limit_;
    gFlipType = flip_;
  }
  // doubles: the hand-off and the stitch go to the recording doubles instead of the stitch
  // engine.
  void Start(int32_t mode, uint32_t format = PIXFMT_NV21, bool doubles = true) {
    float angle = 0.0f;
    int32_t count = 0, length = 0, memory = 0;
    ASSERT_EQ(0, NLS_UserConfig(640, 480, 60.0f, 0, 180.0f, 0, 0, 7, 0, &angle, &count, &length, &memory));
    ASSERT_EQ(7, count);
    ASSERT_EQ(1936, length);
    block_.assign((size_t)memory, 0);
    SweepInitParam p{};
    p.memoryBlock = block_.data();
    p.memorySize = memory;
    p.mode = mode;
    p.viewAngleH = 60.0f;
    p.viewAngleV = 45.0f;
    p.frameFormat = p.previewFormat = format;
    p.frameWidth = 640;
    p.frameHeight = 480;
    p.trackWidth = 320;
    p.trackHeight = 240;
    p.resultLength = length;
    p.displaySize = 240;
    p.switchDistance = 20;
    if (doubles) {
      NLS_TestSetHandOffHook(&HandOffs::Hook, &handOffs_);
      NLS_TestSetStitchHook(&StitchDouble::Hook, &stitch_);
    }
    heapAllocs_ = MMemTestAllocCount(nullptr);
    ASSERT_EQ(0, NLS_Init(&p, &h_));
    full_ = std::make_unique<TestImage>(format, 640, 480, 16);
    full_->FillConstant(128);
    preview_ = std::make_unique<TestImage>(format, 640, 480, 8);
    preview_->FillConstant(128);
    focal_ = 320.0 / (2.0 * std::tan(30.0 * kPi / 180.0));
  }
  Out Process(int32_t mode, const ImageMatrix* full, const ImageMatrix* preview) {
    Out o;
    o.status = NLS_Process(&h_, full, preview, mode, &o.preview, nullptr, o.offset, o.guide, o.outline, &o.capture,
                           &o.result, &o.direction, &o.progress);
    return o;
  }
  Out Frame() { return Process(0, full_->get(), preview_->get()); }
  // Gyroscope events that turn the device so that the frame moves px tracking pixels along x.
  void Turn(double px) {
    const float rate = static_cast<float>(-(px / focal_) / 0.03);
    for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(t_ += kEventNs, rate, 0.0f, 0.0f);
    position_ += px;
  }
  void Hold() {
    for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(t_ += kEventNs, 0.01f, 0.0f, 0.0f);
  }
  // The first frame starts the sensors; the warm-up events they send first move nothing.
  Out FirstFrame() {
    Out o = Frame();
    for (int k = 0; k < 30; ++k) PlatSensorTestPushGyro(t_ += kEventNs, 0.0f, 0.0f, 0.0f);
    return o;
  }
  Out Step(double px) {
    Turn(px);
    return Frame();
  }

  // Host capture over both halves: move onto each guide, hold still, capture when asked.
  // recorded: the hand-offs go to the recording double and are checked.
  void HostCaptureSweep(bool recorded) {
    // The first call asks for a capture at once; the host answers with the frame of that call.
    Out o = FirstFrame();
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(1, o.capture);
    EXPECT_EQ(0, o.guide[0]);
    ASSERT_EQ(0, NLS_Capture(&h_, full_->get()));
    if (recorded) {
      ASSERT_EQ(1u, handOffs_.offers.size());
      EXPECT_EQ(0, handOffs_.offers[0].x);
      EXPECT_EQ(0, handOffs_.offers[0].y);
    }
    const int32_t targets[] = {108, 216, 324, -108, -216, -324};
    int32_t captures = 1;
    for (int32_t target : targets) {
      SCOPED_TRACE(target);
      int guard = 0;
      while (std::fabs(position_ - target) > 6.0 && guard++ < 60) {
        const double d = target - position_;
        o = Step(std::fabs(d) > 20.3 ? (d > 0 ? 20.3 : -20.3) : d);
        EXPECT_EQ(0, o.capture);  // never while moving
        if (recorded) {
          EXPECT_EQ(captures * 100 / 7, o.progress);
        }
      }
      EXPECT_EQ(-target, o.guide[0]) << "guide of the next slot";
      EXPECT_EQ(0, o.guide[1]);
      for (int k = 0; k < 6 && o.capture != 1; ++k) {
        Hold();
        o = Frame();
      }
      ASSERT_EQ(1, o.capture);
      const size_t before = handOffs_.offers.size();
      ASSERT_EQ(0, NLS_Capture(&h_, full_->get()));
      if (recorded) {
        ASSERT_EQ(before + 1, handOffs_.offers.size());
        const int32_t x = -o.offset[0];
        EXPECT_EQ(2 * (x / 2 * 2), handOffs_.offers.back().x);
        EXPECT_EQ(0, handOffs_.offers.back().y);
      }
      ++captures;
      Hold();
      o = Frame();
      if (recorded) {
        EXPECT_EQ(captures * 100 / 7, o.progress);
      }
    }
    if (recorded) {
      EXPECT_EQ(100, o.progress);
    }
  }

  NLSHandle h_ = nullptr;
  std::vector<uint8_t> block_;
  std::unique_ptr<TestImage> full_, preview_;
  HandOffs handOffs_;
  StitchDouble stitch_ = HostStitch();
  double focal_ = 0.0, position_ = 0.0;
  int64_t t_ = 1000000000;
  long heapAllocs_ = 0;
  int32_t limit_ = 0, flip_ = 0;
};

void ExpectPackedPanorama(const ImageMatrix* r, const StitchDouble& d) {
  ASSERT_EQ(&d.m, r);
  EXPECT_EQ((uint32_t)PIXFMT_NV21, r->format);
  sweeptest::ExpectTrimmedAndPacked(*r, d);
}

// Hand-offs of one half, checked frame by frame: a frame goes over when its position passes
// the next slot, at twice the position; a half that filled up before its last slot hands its
// buffered frame over when it ends.
struct SlotWatch {
  int32_t sign = 1, slots = 3, next = 1;
  bool Passed(int32_t x) const { return sign * x > 108 * next; }
  // One frame: before is the count of hand-offs before it.
  void Frame(const HandOffs& h, size_t before, int32_t x, bool full) {
    if (h.offers.size() == before + 1) {
      EXPECT_TRUE(next <= slots && Passed(x)) << "hand-off at " << x;
      EXPECT_EQ(2 * x, h.offers.back().x);
      EXPECT_EQ(0, h.offers.back().y);
      ++next;
    } else {
      EXPECT_EQ(before, h.offers.size());
      if (next <= slots && Passed(x)) {
        EXPECT_TRUE(full) << "slot " << next << " passed at " << x;
      }
    }
  }
  // The buffered frame that ends a half lies beyond the last slot sent by a twentieth.
  void Flush(const HandOffs& h, size_t before) {
    ASSERT_LE(before, h.offers.size());
    for (size_t k = before; k < h.offers.size(); ++k) {
      EXPECT_GT(sign * h.offers[k].x, 2 * (108 * (next - 1) + 108 / 20));
      ++next;
    }
  }
};

TEST_F(HostRoad, TwoSidedSweepThroughTheFrameCalls) {
  HeapLeakCheck leaks;
  Start(0);
  Out o = FirstFrame();
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(-1, o.direction);
  EXPECT_EQ(24, o.progress);  // the seed frame covers 320 of the 644 of the first half
  EXPECT_EQ(-77, o.capture);  // not host capture: no request is produced
  EXPECT_EQ(nullptr, o.result);
  EXPECT_EQ(0, o.offset[0]);
  // The live preview: 968 x 240, the seed frame (gray) in the middle of the black canvas.
  ASSERT_NE(nullptr, o.preview);
  EXPECT_EQ(968, o.preview->width);
  EXPECT_EQ(240, o.preview->height);
  for (int32_t c : {330, 636}) EXPECT_EQ(128, lumitest::LumaAt(*o.preview, c, 120)) << c;
  for (int32_t c : {316, 652}) EXPECT_EQ(0, lumitest::LumaAt(*o.preview, c, 120)) << c;
  ASSERT_EQ(1u, handOffs_.offers.size());
  EXPECT_EQ((uint32_t)PIXFMT_NV21, handOffs_.offers[0].format);
  EXPECT_EQ(640, handOffs_.offers[0].width);
  EXPECT_EQ(480, handOffs_.offers[0].height);
  EXPECT_EQ(0, handOffs_.offers[0].x);
  EXPECT_EQ(0, handOffs_.offers[0].y);
  // Captures belong to host-capture sweeps: here nothing is handed over.
  EXPECT_EQ(0, NLS_Capture(&h_, full_->get()));
  EXPECT_EQ(1u, handOffs_.offers.size());

  // Forward, x growing.
  SlotWatch first;
  int32_t lastProgress = o.progress;
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const size_t before = handOffs_.offers.size();
    o = Step(i == 5 ? 40.3 : 20.3);
    const int32_t x = -o.offset[0];  // the host sees the negated position
    // The position follows the gyroscope until a full half moves it onto its covered edge.
    if (o.progress < 50) {
      EXPECT_NEAR(position_, x, 2.05);
    }
    EXPECT_EQ(0, o.offset[1]);
    EXPECT_EQ(i == 5 ? 0x7004 : 0, o.status);  // faster than a tenth of the width
    EXPECT_GE(o.progress, lastProgress);
    EXPECT_LE(o.progress, 50);
    // Every frame is kept, so the half covers the seed frame plus the way gone: half of
    // its share of the 644 columns.
    EXPECT_EQ(std::min(100 * (320 + x) / 644, 100) / 2, o.progress);
    lastProgress = o.progress;
    // Side 1 while the first half grows; once it is full the host is sent the other way.
    EXPECT_EQ(o.progress < 50 ? 1 : 0, o.direction);
    first.Frame(handOffs_, before, x, o.progress == 50);
    if (i == 8) {
      // The covered stretch grows to the right on the canvas, so to the left in the mirrored
      // preview: gray from 324 - x to 644.
      ASSERT_NE(nullptr, o.preview);
      for (int32_t c : {324 - x + 8, 636}) EXPECT_EQ(128, lumitest::LumaAt(*o.preview, c, 120)) << c;
      for (int32_t c : {324 - x - 8, 652, 644 + x - 8}) EXPECT_EQ(0, lumitest::LumaAt(*o.preview, c, 120)) << c;
    }
  }

  // Back past the start into the second half.
  SlotWatch second;
  second.sign = -1;
  bool inSecond = false;
  for (int i = 1; i <= 42; ++i) {
    SCOPED_TRACE(100 + i);
    const size_t before = handOffs_.offers.size();
    o = Step(-20.3);
    const int32_t x = -o.offset[0];
    if (o.progress < 100) {
      EXPECT_NEAR(position_, x, 2.05);
    }
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(0, o.direction);
    if (!inSecond && x < -4) {
      // The switch: the first half ends, and its buffered frame goes over unless all its
      // slots were sent.
      inSecond = true;
      first.Flush(handOffs_, before);
      EXPECT_EQ(4, first.next);
      EXPECT_EQ(50 + (100 * (320 - x) / 644) / 2, o.progress);
      lastProgress = o.progress;
      continue;
    }
    if (inSecond) {
      EXPECT_GE(o.progress, lastProgress);
      EXPECT_EQ(50 + std::min(100 * (320 - x) / 644, 100) / 2, o.progress);
      lastProgress = o.progress;
      second.Frame(handOffs_, before, x, o.progress == 100);
    } else {
      EXPECT_EQ(before, handOffs_.offers.size());  // nothing kept while going back
    }
  }
  ASSERT_TRUE(inSecond);
  EXPECT_EQ(1, PlatSensorTestLiveQueues());

  // Finish: the sensors go first, then the one stitch.
  const size_t before = handOffs_.offers.size();
  o = Process(3, full_->get(), nullptr);
  second.Flush(handOffs_, before);
  EXPECT_EQ(4, second.next);
  EXPECT_EQ(7u, handOffs_.offers.size());
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(1, stitch_.calls);
  EXPECT_EQ(0, PlatSensorTestLiveQueues());
  EXPECT_EQ(0, PlatSensorTestEnabledCount(ASENSOR_TYPE_GYROSCOPE));
  ExpectPackedPanorama(o.result, stitch_);
  ImageMatrix* result = o.result;
  const int32_t lastOffset = o.offset[0];

  // A second stitch request hands out the same result; mode 0 runs no frame step any more;
  // modes 4 and 5 only fill the outputs.
  for (int32_t mode : {1, 0, 4, 5, 3}) {
    SCOPED_TRACE(mode);
    const int32_t index = h_->frameIndex;
    o = Process(mode, full_->get(), preview_->get());
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(result, o.result);
    EXPECT_EQ(lastOffset, o.offset[0]);
    EXPECT_EQ(index + 1, h_->frameIndex);
  }
  EXPECT_EQ(1, stitch_.calls);
  EXPECT_EQ(7u, handOffs_.offers.size());
  EXPECT_EQ(0, NLS_Capture(&h_, full_->get()));  // after the stitch nothing happens
  EXPECT_EQ(7u, handOffs_.offers.size());

  EXPECT_EQ(0, NLS_Uninit(&h_));
  // An NV21 sweep on a block takes nothing from the heap, and every manager ends empty.
  EXPECT_EQ(heapAllocs_, MMemTestAllocCount(nullptr));
  EXPECT_EQ(0, MMemTestLastDestroyLeaks());
}

TEST_F(HostRoad, OneSidedSweepsHandOverSixSlotsOfOneHalf) {
  struct Case {
    int32_t mode, side;
    double step;
    int32_t startX;
  } cases[] = {{1, 1, 20.3, 324}, {2, 0, -20.3, -324}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    handOffs_.offers.clear();
    stitch_ = HostStitch();
    position_ = 0.0;
    Start(c.mode);
    Out o = FirstFrame();
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(c.side, o.direction);  // fixed from the start
    EXPECT_EQ(c.startX, o.offset[0]);
    EXPECT_EQ(33, o.progress);  // 320 of the one 968-wide half
    ASSERT_EQ(1u, handOffs_.offers.size());
    SlotWatch half;
    half.sign = c.step > 0 ? 1 : -1;
    half.slots = 6;
    int32_t lastProgress = o.progress;
    for (int i = 1; i <= 33; ++i) {
      SCOPED_TRACE(i);
      const size_t before = handOffs_.offers.size();
      o = Step(c.step);
      const int32_t x = c.startX - o.offset[0];
      if (o.progress < 100) {
        EXPECT_NEAR(position_, x, 2.05);
      }
      EXPECT_EQ(0, o.status);
      EXPECT_EQ(c.side, o.direction);
      EXPECT_GE(o.progress, lastProgress);
      EXPECT_EQ(std::min(100 * (320 + half.sign * x) / 968, 100), o.progress);  // not halved
      lastProgress = o.progress;
      half.Frame(handOffs_, before, x, o.progress == 100);
    }
    const size_t before = handOffs_.offers.size();
    o = Process(3, nullptr, nullptr);
    half.Flush(handOffs_, before);
    EXPECT_EQ(7u, handOffs_.offers.size());
    EXPECT_EQ(0, o.status);
    ExpectPackedPanorama(o.result, stitch_);
  }
}

TEST_F(HostRoad, HostCaptureAnswersEachRequestWithACapture) {
  HeapLeakCheck leaks;
  Start(4);
  HostCaptureSweep(true);
  // Nothing is handed over but what the host captured.
  EXPECT_EQ(7u, handOffs_.offers.size());
  Out o = Process(3, nullptr, nullptr);
  EXPECT_EQ(0, o.status);
  ExpectPackedPanorama(o.result, stitch_);
  EXPECT_EQ(0, NLS_Uninit(&h_));
  EXPECT_EQ(heapAllocs_, MMemTestAllocCount(nullptr));
}

// A one-frame sweep in each full-frame format, the stitch double answering with the frame it
// was offered: the result comes back in the host's format with the host's pixels.
TEST_F(HostRoad, ResultInTheFormatOfTheFramesHandedOver) {
  HeapLeakCheck leaks;
  const uint32_t formats[] = {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_YUYV, PIXFMT_I420, PIXFMT_YV12};
  for (uint32_t fmt : formats) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    handOffs_.offers.clear();
    stitch_ = HostStitch(&handOffs_);
    Start(0, fmt);
    full_->FillRandom(fmt);  // only the preview is tracked
    FirstFrame();
    ASSERT_EQ(1u, handOffs_.offers.size());
    Out o = Process(3, full_->get(), nullptr);
    EXPECT_EQ(0, o.status);
    const ImageMatrix* r = o.result;
    ASSERT_NE(nullptr, r);
    const bool converted = fmt == PIXFMT_YUYV || fmt == PIXFMT_I420 || fmt == PIXFMT_YV12;
    EXPECT_EQ(converted ? fmt : (uint32_t)PIXFMT_NV21, r->format);
    EXPECT_EQ(640, r->width);
    EXPECT_EQ(480, r->height);
    const ImageMatrix& f = full_->matrix();
    int bad = 0;
    for (int32_t y = 0; y < 480; ++y)
      for (int32_t x = 0; x < 640; ++x) {
        bad += lumitest::LumaAt(*r, x, y) != lumitest::LumaAt(f, x, y);
        uint8_t u0, v0, u1, v1;
        lumitest::UVAt(*r, x, y, &u0, &v0);
        // 4:2:2 frames keep the chroma of the upper row of each pair.
        lumitest::UVAt(f, x, fmt == PIXFMT_YUYV ? y & ~1 : y, &u1, &v1);
        bad += u0 != u1;
        bad += v0 != v1;
      }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, NLS_Uninit(&h_));
    // The converted result is the one block a sweep on a block takes from the heap.
    EXPECT_EQ(heapAllocs_ + (converted ? 1 : 0), MMemTestAllocCount(nullptr));
  }
}

// Host capture plans no frame room in the host's block, so captures in a format the stitch
// engine does not take must still find room for their conversion.
TEST_F(HostRoad, HostCapturesOfEveryFormatReachTheStitchEngine) {
  HeapLeakCheck leaks;
  for (uint32_t fmt : {PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV}) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    handOffs_.offers.clear();
    stitch_ = HostStitch();
    Start(4, fmt);
    full_->FillRandom(fmt);
    Out o = FirstFrame();
    ASSERT_EQ(1, o.capture);
    EXPECT_EQ(0, NLS_Capture(&h_, full_->get()));
    ASSERT_EQ(1u, handOffs_.offers.size());
    EXPECT_EQ((uint32_t)PIXFMT_NV21, handOffs_.offers[0].format);
    EXPECT_EQ(640, handOffs_.offers[0].width);
    // The luma went over unchanged.
    int bad = 0;
    for (int32_t y = 0; y < 480; y += 7)
      for (int32_t x = 0; x < 640; x += 5)
        bad += handOffs_.offers[0].luma[(size_t)y * 640 + x] != lumitest::LumaAt(full_->matrix(), x, y);
    EXPECT_EQ(0, bad);
    EXPECT_EQ(1, h_->sweepParam->framesSent);
    o = Process(3, nullptr, nullptr);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(1, stitch_.calls);
    ASSERT_NE(nullptr, o.result);
    EXPECT_EQ(fmt == PIXFMT_NV12 ? (uint32_t)PIXFMT_NV21 : fmt, o.result->format);
    EXPECT_EQ(0, NLS_Uninit(&h_));
    EXPECT_EQ(0, MMemTestLastDestroyLeaks());
  }
}

TEST_F(HostRoad, StitchCodesAndModeMinusOne) {
  struct Case {
    int32_t mode, stitchCode;
    bool give;
    int32_t status;
  } cases[] = {{-1, 0x7002, true, 0x7005}, {3, 0x7001, true, 0x7006}, {3, 4, false, 4}, {-1, 2, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stitchCode);
    TearDown();
    SetUp();
    handOffs_.offers.clear();
    stitch_ = HostStitch();
    stitch_.status = c.stitchCode;
    stitch_.give = c.give;
    Start(0);
    FirstFrame();
    Step(20.3);
    EXPECT_EQ(1, PlatSensorTestLiveQueues());
    Out o = Process(c.mode, nullptr, nullptr);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(0, PlatSensorTestLiveQueues());  // -1 releases the sensors like 3
    EXPECT_EQ(1, stitch_.calls);
    EXPECT_EQ(c.give ? &stitch_.m : nullptr, o.result);
    // The stitch code belongs to the stitch call; later calls report 0.
    o = Process(1, nullptr, nullptr);
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(1, stitch_.calls);
  }
}

TEST_F(HostRoad, StitchWithNothingSentReturnsACopyOfThatFrame) {
  Start(0);
  TestImage last(PIXFMT_NV21, 640, 480, 4);
  last.FillRandom(5);
  // Mode 2 releases the sensors alone; the frame step is over after it.
  Out o = Process(2, nullptr, nullptr);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(nullptr, o.result);
  o = Process(1, last.get(), nullptr);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(0, stitch_.calls);
  ASSERT_NE(nullptr, o.result);
  EXPECT_EQ((uint32_t)PIXFMT_NV21, o.result->format);
  EXPECT_EQ(0, lumitest::CompareAreas(last.matrix(), 0, 0, *o.result, 0, 0, 640, 480));
  // The copy lives in the engine's block.
  EXPECT_TRUE(o.result->plane[0] >= block_.data() && o.result->plane[0] < block_.data() + block_.size());
}

TEST_F(HostRoad, BadFramesGiveTwoAndTheCallStillCounts) {
  Start(0);
  FirstFrame();
  const size_t sent = handOffs_.offers.size();
  TestImage small(PIXFMT_NV21, 320, 240);
  TestImage gray(PIXFMT_GRAY, 640, 480);
  ImageMatrix noChroma = full_->matrix();
  noChroma.plane[1] = nullptr;
  ImageMatrix shortPitch = preview_->matrix();
  shortPitch.pitch[0] = 600;
  // Widths whose row bytes (2, 3 or 4 a pixel) leave i32: 4 x 2^30 wrapped to 0 and passed the
  // pitch check.
  ImageMatrix wide[3] = {preview_->matrix(), preview_->matrix(), preview_->matrix()};
  const uint32_t wideFormats[3] = {PIXFMT_YUYV, PIXFMT_RGB888, PIXFMT_RGBA8888};
  for (int k = 0; k < 3; ++k) {
    wide[k].format = wideFormats[k];
    wide[k].width = 1 << 30;
    wide[k].height = 2;
  }
  struct Case {
    const ImageMatrix* full;
    const ImageMatrix* preview;
    int32_t status;
  } cases[] = {{full_->get(), nullptr, 2}, {nullptr, preview_->get(), 2},   {small.get(), preview_->get(), 2},
               {&noChroma, preview_->get(), 2}, {full_->get(), &shortPitch, 2},
               {full_->get(), &wide[0], 2}, {full_->get(), &wide[1], 2}, {full_->get(), &wide[2], 2},
               {full_->get(), gray.get(), 3}};  // a preview the engine cannot resize
  for (const Case& c : cases) {
    const int32_t index = h_->frameIndex;
    Out o = Process(0, c.full, c.preview);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(index + 1, h_->frameIndex);
    EXPECT_NE(-77, o.offset[0]);  // the outputs are still filled
    EXPECT_NE(-77, o.progress);
  }
  EXPECT_EQ(sent, handOffs_.offers.size());
  EXPECT_EQ(0, Step(20.3).status);  // and the sweep goes on
}

// A first call that runs no frame step still counts as a call; the first frame that does
// must start the sweep all the same: seeded halves, the hand-off at the origin, progress.
TEST_F(HostRoad, FirstFrameStepAfterACallWithoutOneStartsTheSweep) {
  TestImage gray(PIXFMT_GRAY, 640, 480);
  struct Case {
    int32_t mode;
    bool grayPreview, nullPreview;
    int32_t status;
  } cases[] = {{0, false, true, 2}, {0, true, false, 3}, {4, false, false, 0}, {5, false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.grayPreview << c.nullPreview);
    TearDown();
    SetUp();
    handOffs_.offers.clear();
    position_ = 0.0;
    Start(0);
    const ImageMatrix* preview = c.nullPreview ? nullptr : c.grayPreview ? gray.get() : preview_->get();
    EXPECT_EQ(c.status, Process(c.mode, full_->get(), preview).status);
    EXPECT_TRUE(handOffs_.offers.empty());
    Out o = FirstFrame();
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(24, o.progress);  // as on a first call: the seed frame covers 320 of 644
    ASSERT_EQ(1u, handOffs_.offers.size());
    EXPECT_EQ(0, handOffs_.offers[0].x);
    EXPECT_NE(nullptr, h_->sweepParam->units[0].panorama);
    EXPECT_NE(nullptr, h_->sweepParam->units[1].panorama);
    for (int i = 0; i < 4; ++i) o = Step(20.3);
    EXPECT_EQ(1, o.direction);
    EXPECT_GT(o.progress, 24);
  }
}

TEST_F(HostRoad, NoMemoryInTheFrameStepReachesTheHost) {
  Start(0);
  FirstFrame();
  // The two resizes of the preview; the live preview's render comes later and its failure
  // is not the frame's.
  for (long n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const long live = MMemTestLiveBlocks(h_->memHandle);
    const int32_t index = h_->frameIndex;
    MMemTestFailAt(h_->memHandle, n, 0);  // the n-th allocation of the call on the engine's block
    const Out o = Step(0.0);
    MMemTestFailAt(h_->memHandle, 0, 0);
    EXPECT_EQ(4, o.status);
    EXPECT_EQ(index + 1, h_->frameIndex);
    EXPECT_EQ(live, MMemTestLiveBlocks(h_->memHandle));
  }
  EXPECT_EQ(0, Step(20.3).status);
}

TEST_F(HostRoad, NullArgumentsLeaveTheLockAlone) {
  Start(4);
  FirstFrame();
  int32_t face = 0;
  NLSHandle none = nullptr;
  LockSynVariable(&synNLSVariable);
  // Each of these must come back without waiting for the lock held here.
  auto calls = std::async(std::launch::async, [&] {
    std::vector<int32_t> r;
    r.push_back(NLS_Prepare(&h_, nullptr, nullptr, nullptr));
    r.push_back(NLS_Prepare(nullptr, &face, nullptr, nullptr));
    r.push_back(NGP_Prepare(&h_, nullptr, nullptr, nullptr));
    r.push_back(NLS_Process(nullptr, full_->get(), preview_->get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr));
    r.push_back(NLS_Capture(nullptr, full_->get()));
    r.push_back(NLS_Capture(&h_, nullptr));
    r.push_back(NLS_CaptureWithFaceInfo(&h_, nullptr, &face));
    r.push_back(NGP_Capture(&h_, nullptr));
    r.push_back(NGP_CaptureWithFaceInfo(nullptr, full_->get(), &face));
    return r;
  });
  const bool returned = calls.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  UnLockSynVariable(&synNLSVariable);
  ASSERT_TRUE(returned);
  for (int32_t rc : calls.get()) EXPECT_EQ(2, rc);
  // With a null handle the lock is taken and given back.
  EXPECT_EQ(2, NLS_Prepare(&none, &face, nullptr, nullptr));
  EXPECT_EQ(2, NLS_Capture(&none, full_->get()));
  Out o;
  EXPECT_EQ(2, NLS_Process(&none, full_->get(), preview_->get(), 0, &o.preview, nullptr, o.offset, nullptr, nullptr,
                           nullptr, nullptr, nullptr, &o.progress));
  EXPECT_EQ(-77, o.offset[0]);  // nothing written
  EXPECT_EQ(2, NLS_Uninit(nullptr));
  // And the engine still works.
  h_->faceParam->firstMarker = 40;
  EXPECT_EQ(0, NLS_Prepare(&h_, &face, nullptr, nullptr));
  EXPECT_EQ(-1, h_->faceParam->firstMarker);
  EXPECT_EQ(0, Frame().status);
}

TEST_F(HostRoad, FrameCallsFromAnotherThreadAreRefused) {
  Start(4);
  FirstFrame();
  const int32_t index = h_->frameIndex;
  int32_t results[3] = {0, 0, 0};
  int32_t face = 0;
  std::thread other([&] {
    results[0] = NLS_Process(&h_, full_->get(), preview_->get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
    results[1] = NLS_Capture(&h_, full_->get());
    results[2] = NLS_Prepare(&h_, &face, nullptr, nullptr);
  });
  other.join();
  for (int32_t rc : results) EXPECT_EQ(2, rc);
  EXPECT_EQ(index, h_->frameIndex);
  EXPECT_TRUE(handOffs_.offers.empty());
  EXPECT_EQ(0, Step(20.3).status);  // the first thread goes on
}

// The same roads with the stitch engine itself: frames are copied into its pool and its
// worker runs beside the host's thread until the stitch.
TEST_F(HostRoad, WholeSweepsWithTheStitchEngine) {
  HeapLeakCheck leaks;
  for (int32_t mode : {0, 4}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    position_ = 0.0;
    Start(mode, PIXFMT_NV21, false);
    if (mode == 4) {
      HostCaptureSweep(false);
    } else {
      Out o = FirstFrame();
      for (int i = 1; i <= 62; ++i) {
        o = Step(i <= 20 ? 20.3 : -20.3);
        EXPECT_TRUE(o.status == 0 || o.status == 0x7004) << i << " " << std::hex << o.status;
      }
    }
    EXPECT_GE(h_->sweepParam->framesSent, 2);
    Out o = Process(3, full_->get(), nullptr);
    std::printf("stitch engine: status 0x%x, result %p\n", o.status, static_cast<void*>(o.result));
    EXPECT_TRUE(o.status == 0 || o.status == 2 || o.status == 4 || o.status == 0x7005 || o.status == 0x7006);
    EXPECT_EQ(0, PlatSensorTestLiveQueues());
    EXPECT_EQ(nullptr, h_->sweepParam);
    o = Process(1, nullptr, nullptr);
    EXPECT_EQ(0, NLS_Uninit(&h_));
    EXPECT_EQ(0, MMemTestLastDestroyLeaks());
  }
}

}  // namespace
