/*
 * Checks a flicker detector that measures the mean luma of horizontal bands over a series of
 * frames, and two calls that turn sensor readings into integer offsets. The flicker tests pass
 * frames one at a time with a record whose counter selects the array to fill; the last frame turns
 * the stored means into differences. The angle call also carries state from call to call, in a
 * first-call flag and a previous reading, so its calls must come in order, while the gyroscope
 * call receives all samples at once. Many outputs are preset to values such as -1 or -77 to make
 * an untouched one visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumi_burst.h"
#include "test_image.h"

using lumitest::TestImage;

namespace {

// A flicker series of n frames with b bands, its arrays owned by the test.
struct Series {
  // The record points into ptrs, and ptrs into the inner vectors of store, so neither may be
  // resized afterwards. A copied Series would still point at the arrays of its source.
  Series(int32_t n, int32_t b) : store(static_cast<size_t>(n), std::vector<int32_t>(static_cast<size_t>(b), -1)) {
    for (auto& v : store) ptrs.push_back(v.data());
    rec.i32FrameCount = n;
    rec.i32NextFrame = 0;
    rec.i32BandCount = b;
    rec.i32LargestDiff = -1;
    rec.ppBandMeans = ptrs.data();
  }
  std::vector<std::vector<int32_t>> store;
  std::vector<int32_t*> ptrs;
  FlickerRecord rec{};
};

// Band means from the pixel accessor of the test support, in 64 bits.
std::vector<int32_t> ReferenceMeans(const ImageMatrix& m, int32_t bands) {
  // Integer division drops the remainder rows. The band count must lie between 1 and the image
  // height, or this line or the mean below divides by zero.
  const int32_t h = m.height / bands;
  std::vector<int32_t> means;
  for (int32_t b = 0; b < bands; ++b) {
    int64_t sum = 0;
    for (int32_t y = b * h; y < (b + 1) * h; ++y)
      for (int32_t x = 0; x < m.width; ++x) sum += lumitest::LumaAt(m, x, y);
    means.push_back(static_cast<int32_t>(sum / (static_cast<int64_t>(m.width) * h)));
  }
  return means;
}

// A gray frame whose two bands hold the given values.
void FillBands(TestImage& img, int32_t top, int32_t bottom) {
  ImageMatrix& m = *img;
  // The split at half the height matches the detector's boundary for two bands: 40 rows give bands
  // of 20, each uniform, so the means are exactly the two given values.
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x)
      lumitest::SetLumaAt(m, x, y, static_cast<uint8_t>(y < m.height / 2 ? top : bottom));
}

TEST(BurstFlicker, DifferencesAgainstTheFirstFrameAfterTheLastCall) {
  Series s(3, 2);
  TestImage frame(PIXFMT_GRAY, 64, 40, 3);
  const int32_t means[3][2] = {{100, 50}, {110, 40}, {90, 60}};
  for (int k = 0; k < 3; ++k) {
    FillBands(frame, means[k][0], means[k][1]);
    ASSERT_EQ(0, NPSL_FlikerDetection(&s.rec, frame.get()));
    EXPECT_EQ(k + 1, s.rec.i32NextFrame);
  }
  // The third call completes the series and converts the later rows to absolute differences from
  // frame 0: |110 - 100| = 10, |40 - 50| = 10, and the same for the third frame. In row 0 the
  // first band reads 0 while the second still holds its mean of 50.
  const int32_t expected[3][2] = {{0, 50}, {10, 10}, {10, 10}};
  for (int j = 0; j < 3; ++j)
    for (int b = 0; b < 2; ++b) EXPECT_EQ(expected[j][b], s.store[j][b]) << j << "," << b;
  EXPECT_EQ(10, s.rec.i32LargestDiff);
  // The series is full: further calls do nothing until the caller resets it.
  FillBands(frame, 0, 0);
  EXPECT_EQ(0, NPSL_FlikerDetection(&s.rec, frame.get()));
  EXPECT_EQ(3, s.rec.i32NextFrame);
  EXPECT_EQ(10, s.store[1][0]);
}

TEST(BurstFlicker, BandMeansOfEveryLumaLayout) {
  // Rows below bands x height are not used: 103 rows in 4 bands use 100.
  for (uint32_t format : {PIXFMT_GRAY, PIXFMT_I420, PIXFMT_NV21, PIXFMT_LPI422H_UV, PIXFMT_YUYV, PIXFMT_YVYU_B,
                          PIXFMT_UYVY, PIXFMT_VYUY_B}) {
    SCOPED_TRACE(testing::Message() << std::hex << format);
    TestImage frame(format, 90, 103, 5);
    frame.FillRandom(format);
    // The series has room for two frames but gets one, so row 0 still holds plain means when it is
    // compared.
    Series s(2, 4);
    ASSERT_EQ(0, NPSL_FlikerDetection(&s.rec, frame.get()));
    const std::vector<int32_t> expected = ReferenceMeans(*frame, 4);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(expected[b], s.store[0][b]) << "band " << b;
    EXPECT_TRUE(frame.GuardsIntact());
  }
}

TEST(BurstFlicker, SeriesOfOneAndFramesWithoutAMean) {
  TestImage frame(PIXFMT_GRAY, 16, 16);
  frame.FillConstant(200);
  // With a length of one the first call is also the last, so the conversion runs at once and the
  // largest difference moves from its preset -1 to 0.
  Series one(1, 2);
  EXPECT_EQ(0, NPSL_FlikerDetection(&one.rec, frame.get()));
  EXPECT_EQ(0, one.store[0][0]);
  EXPECT_EQ(200, one.store[0][1]);
  EXPECT_EQ(0, one.rec.i32LargestDiff);

  // A format without a luma layout advances the series and leaves its array alone.
  TestImage rgb(PIXFMT_RGB888, 16, 16);
  Series s(3, 2);
  EXPECT_EQ(0, NPSL_FlikerDetection(&s.rec, rgb.get()));
  EXPECT_EQ(1, s.rec.i32NextFrame);
  EXPECT_EQ(-1, s.store[0][0]);

  // No bands: nothing to do.
  Series none(3, 0);
  int32_t unused = -1;
  // An empty vector may return a null data pointer, and a null band array is a reason for refusal.
  // A real address leaves the band count of zero as the only special input, which returns 0
  // without advancing the series.
  for (int32_t*& p : none.ptrs) p = &unused;
  EXPECT_EQ(0, NPSL_FlikerDetection(&none.rec, frame.get()));
  EXPECT_EQ(0, none.rec.i32NextFrame);
}

TEST(BurstFlicker, RefusesWhatItCannotMeasure) {
  TestImage frame(PIXFMT_GRAY, 16, 3);
  TestImage narrow(PIXFMT_GRAY, 16, 16);
  narrow.get()->width = 0;
  TestImage shortRows(PIXFMT_YUYV, 16, 16);
  // 16 YUYV pixels need 32 bytes, so a pitch of 20 cannot hold a row.
  shortRows.get()->pitch[0] = 20;
  struct Case {
    const char* name;
    const ImageMatrix* frame;
    int32_t bands;
    bool nullArray;
  };
  const Case cases[] = {
      {"fewer rows than bands", frame.get(), 4, false},
      {"no columns", narrow.get(), 2, false},
      {"rows shorter than the packed pixels", shortRows.get(), 2, false},
      {"a band array missing", frame.get(), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Series s(2, c.bands);
    // The missing array belongs to the second frame, yet the first call already refuses: the
    // arrays are checked before their turn comes.
    if (c.nullArray) s.ptrs[1] = nullptr;
    EXPECT_EQ(2, NPSL_FlikerDetection(&s.rec, c.frame));
    EXPECT_EQ(0, s.rec.i32NextFrame);
  }
  Series s(2, 2);
  EXPECT_EQ(2, NPSL_FlikerDetection(nullptr, frame.get()));
  EXPECT_EQ(2, NPSL_FlikerDetection(&s.rec, nullptr));
  s.rec.ppBandMeans = nullptr;
  EXPECT_EQ(2, NPSL_FlikerDetection(&s.rec, frame.get()));
}

TEST(BurstSensorData, OffsetsFromTwoReadingsRoundHalfAwayFromZero) {
  struct Case {
    float first0, first1, second0, second1, roll;
    int32_t x, y, code;
    bool previousTaken;
  };
  // The offset is the second reading minus the first: 12.0 - 10.4 = 1.6 gives 2, and 2.5 - 5.0 =
  // -2.5 gives -3. A roll of -45 still passes, while 46 either way returns 0x7001. The offset is
  // written in that case too, but the previous reading is not replaced.
  const Case cases[] = {
      {10.4f, 0.0f, 12.0f, -1.5f, 0.0f, 2, -2, 0, true},
      {0.0f, 0.0f, 0.49f, -0.49f, 44.9f, 0, 0, 0, true},
      {5.0f, 5.0f, 2.5f, 7.5f, -45.0f, -3, 3, 0, true},
      {0.0f, 0.0f, 3.2f, 0.0f, 46.0f, 3, 0, 0x7001, false},
      {0.0f, 0.0f, -3.7f, 0.0f, -46.0f, -4, 0, 0x7001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.second0 << " roll " << c.roll);
    // A nonzero flag marks the first reading: the call stores it as the previous one, reports
    // offset 0 and clears the flag, so the second call below measures against it.
    uint32_t first = 1;
    SensorAngleRecord rec{};
    rec.ai32LastOffset[0] = rec.ai32LastOffset[1] = 9;
    rec.af32Angle[0] = c.first0;
    rec.af32Angle[1] = c.first1;
    rec.af32Angle[2] = 80.0f;  // the first reading is taken whatever its roll
    float previous[3] = {-1.0f, -1.0f, -1.0f};
    int32_t offset[2] = {-77, -77};
    ASSERT_EQ(0, NPSL_CalculateSensorData(&first, &rec, previous, offset));
    EXPECT_EQ(0u, first);
    EXPECT_EQ(0, offset[0]);
    EXPECT_EQ(0, rec.ai32LastOffset[1]);
    EXPECT_FLOAT_EQ(c.first0, previous[0]);
    EXPECT_FLOAT_EQ(80.0f, previous[2]);

    rec.af32Angle[0] = c.second0;
    rec.af32Angle[1] = c.second1;
    rec.af32Angle[2] = c.roll;
    EXPECT_EQ(c.code, NPSL_CalculateSensorData(&first, &rec, previous, offset));
    EXPECT_EQ(c.x, offset[0]);
    EXPECT_EQ(c.y, offset[1]);
    EXPECT_EQ(c.x, rec.ai32LastOffset[0]);
    EXPECT_EQ(c.y, rec.ai32LastOffset[1]);
    EXPECT_FLOAT_EQ(c.previousTaken ? c.second0 : c.first0, previous[0]);
    EXPECT_FLOAT_EQ(c.previousTaken ? c.roll : 80.0f, previous[2]);
  }
  uint32_t first = 0;
  SensorAngleRecord rec{};
  float previous[3];
  int32_t offset[2];
  EXPECT_EQ(2, NPSL_CalculateSensorData(nullptr, &rec, previous, offset));
  EXPECT_EQ(2, NPSL_CalculateSensorData(&first, nullptr, previous, offset));
  EXPECT_EQ(2, NPSL_CalculateSensorData(&first, &rec, nullptr, offset));
  EXPECT_EQ(2, NPSL_CalculateSensorData(&first, &rec, previous, nullptr));
}

TEST(BurstSensorData, GyroscopeOffsetIntegratesRatesOverIntervals) {
  struct Case {
    int32_t scale;
    std::vector<double> rx, ry;
    std::vector<int32_t> dt;
  };
  // The half is added for negative sums as well, so they are not rounded to nearest: the last case
  // gives 0.5 - 1.8 = -1.3 and truncates to -1. The empty case truncates 0.5 to 0.
  const Case cases[] = {
      {60, {0.01}, {0.01}, {1}},
      {60, {0.01, -0.02, 0.005}, {0.1, 0.0, -0.3}, {16, 17, 16}},
      {30, {0.2, 0.2}, {-0.05, 0.01}, {33, 34}},
      {120, {}, {}, {}},
      {60, {-0.01}, {0.0}, {1}},
  };
  for (const Case& c : cases) {
    const int32_t rec[2] = {0, c.scale};
    const int32_t n = static_cast<int32_t>(c.dt.size());
    // Reference: the integral in double, then 180 k X + 0.5 truncated toward zero.
    double x = 0.0, y = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      x += c.rx[i] * c.dt[i];
      y += c.ry[i] * c.dt[i];
    }
    // The second record entry scales the result relative to 60, so 30 halves the offset and 120
    // would double it.
    const double k = c.scale / 60.0;
    int32_t offset[2] = {-77, -77};
    EXPECT_EQ(0, NPSL_CalcOffsetByGyro(rec, c.rx.data(), c.ry.data(), 0, c.dt.data(), n, offset));
    EXPECT_EQ(static_cast<int32_t>(std::trunc(0.5 + 180.0 * k * x)), offset[0]);
    EXPECT_EQ(static_cast<int32_t>(std::trunc(0.5 + 180.0 * k * y)), offset[1]);
  }
  const int32_t rec[2] = {0, 60};
  const double rate = 0.01;
  const int32_t dt = 1;
  int32_t offset[2];
  ASSERT_EQ(0, NPSL_CalcOffsetByGyro(rec, &rate, &rate, 0, &dt, 1, offset));
  EXPECT_EQ(2, offset[0]) << "trunc(0.5 + 1.8)";
  EXPECT_EQ(2, NPSL_CalcOffsetByGyro(nullptr, &rate, &rate, 0, &dt, 1, offset));
  EXPECT_EQ(2, NPSL_CalcOffsetByGyro(rec, nullptr, &rate, 0, &dt, 1, offset));
  // With a count of zero the null arrays are accepted, whereas the line before is refused because
  // one sample is announced.
  EXPECT_EQ(0, NPSL_CalcOffsetByGyro(rec, nullptr, nullptr, 0, nullptr, 0, offset));
  EXPECT_EQ(0, offset[0]);
}

}  // namespace
