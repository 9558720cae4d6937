#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;
using sweeptest::StitchDouble;

namespace {

// An engine made by NLS_Init on the heap (640 x 480 frames, 320 x 240 tracking), whose
// final stitch goes to the double.
class FinalStitch : public testing::Test {
 protected:
  void SetUp() override {
    limit_ = i32LimitMaxCount;
    i32LimitMaxCount = 7;
    SweepInitParam p{};
    p.mode = 0;
    p.viewAngleH = 60.0f;
    p.viewAngleV = 45.0f;
    p.frameFormat = p.previewFormat = PIXFMT_NV21;
    p.frameWidth = 640;
    p.frameHeight = 480;
    p.trackWidth = 320;
    p.trackHeight = 240;
    p.resultLength = 1936;
    p.displaySize = 240;
    ASSERT_EQ(0, NLS_Init(&p, &e_));
    NLS_TestSetStitchHook(&StitchDouble::Hook, &double_);
    double_ = StitchDouble();
    double_.FillRandom(7);
  }
  void TearDown() override {
    NLS_TestSetStitchHook(nullptr, nullptr);
    if (e_) {
      EXPECT_EQ(0, NLS_Uninit(&e_));
    }
    i32LimitMaxCount = limit_;
  }
  // As if frames of that format had been handed over.
  void Sent(uint32_t format) {
    e_->sweepParam->framesSent = 3;
    e_->lastSentFormat = format;
  }
  HeapLeakCheck leaks_;  // outlives the engine
  NLSHandle e_ = nullptr;
  StitchDouble double_;
  int32_t limit_ = 0;
};

// Packed in the double's own block.
void ExpectPackedNv21(const ImageMatrix* r, const StitchDouble& d) {
  ASSERT_EQ(&d.m, r);
  EXPECT_EQ(d.block.data(), r->plane[0]);
  sweeptest::ExpectTrimmedAndPacked(*r, d);
}

TEST_F(FinalStitch, FormatsWithoutConversionGetTheTrimmedPackedPanorama) {
  // 0x803 and 0x804 have no conversion from NV21: their hosts get the NV21 panorama.
  for (uint32_t fmt : {0u, (uint32_t)PIXFMT_NV12, (uint32_t)PIXFMT_NV21, (uint32_t)PIXFMT_LPI422H,
                       (uint32_t)PIXFMT_LPI422H_UV}) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    Sent(fmt);
    const long heapAllocs = MMemTestAllocCount(nullptr);
    EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));
    EXPECT_EQ(1, double_.calls);
    ExpectPackedNv21(e_->result, double_);
    EXPECT_EQ(1, e_->stitched);
    EXPECT_EQ(0, e_->running);
    EXPECT_EQ(0, e_->previewRunning);
    EXPECT_EQ(nullptr, e_->sweepParam);  // the records are released before the stitch
    EXPECT_EQ(nullptr, e_->trackParam);
    EXPECT_EQ(nullptr, e_->stitchParam);
    EXPECT_EQ(nullptr, e_->faceParam);
    // The records' own blocks went back to the heap; nothing new came from it.
    EXPECT_EQ(heapAllocs, MMemTestAllocCount(nullptr));
  }
}

TEST_F(FinalStitch, YuyvI420AndYv12ResultsFromTheNv21Bytes) {
  for (uint32_t fmt : {(uint32_t)PIXFMT_YUYV, (uint32_t)PIXFMT_I420, (uint32_t)PIXFMT_YV12}) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    Sent(fmt);
    const long heapAllocs = MMemTestAllocCount(nullptr);
    EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));
    const ImageMatrix* r = e_->result;
    ASSERT_EQ(&e_->resultImage, r);
    EXPECT_EQ(fmt, r->format);
    EXPECT_EQ(1280, r->width);
    EXPECT_EQ(480, r->height);
    EXPECT_EQ(heapAllocs + 1, MMemTestAllocCount(nullptr));  // one block on the heap, freed by NLS_Uninit
    int bad = 0;
    if (fmt == PIXFMT_YUYV) {
      ASSERT_GE(r->pitch[0], 2560);
      // Row 0 starts with Y0, U, Y1, V where the NV21 pair of chroma row 0 is (V, U).
      EXPECT_EQ(double_.Y(0, 0), r->plane[0][0]);
      EXPECT_EQ(double_.C(1, 0), r->plane[0][1]);
      EXPECT_EQ(double_.Y(1, 0), r->plane[0][2]);
      EXPECT_EQ(double_.C(0, 0), r->plane[0][3]);
      for (int32_t y = 0; y < 480; ++y) {
        const uint8_t* row = r->plane[0] + (size_t)y * r->pitch[0];
        for (int32_t i = 0; i < 640; ++i) {
          bad += row[4 * i] != double_.Y(2 * i, y);
          bad += row[4 * i + 1] != double_.C(2 * i + 1, y / 2);
          bad += row[4 * i + 2] != double_.Y(2 * i + 1, y);
          bad += row[4 * i + 3] != double_.C(2 * i, y / 2);
        }
      }
    } else {
      for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 1280; ++x) bad += r->plane[0][(size_t)y * r->pitch[0] + x] != double_.Y(x, y);
      // Both get the second byte of each pair in plane 1 and the first in plane 2: for YV12
      // frames the pair arrived exchanged, so that is V then U.
      for (int32_t row = 0; row < 240; ++row)
        for (int32_t i = 0; i < 640; ++i) {
          bad += r->plane[1][(size_t)row * r->pitch[1] + i] != double_.C(2 * i + 1, row);
          bad += r->plane[2][(size_t)row * r->pitch[2] + i] != double_.C(2 * i, row);
        }
    }
    EXPECT_EQ(0, bad);
  }
}

TEST_F(FinalStitch, RunsOnceAndARepeatedRequestKeepsTheResult) {
  Sent(PIXFMT_I420);
  double_.status = 0x7002;
  EXPECT_EQ(0x7002, NLS_StitchResult(e_, nullptr));
  ImageMatrix* first = e_->result;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));
  EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));
  EXPECT_EQ(1, double_.calls);
  EXPECT_EQ(first, e_->result);
  EXPECT_EQ(2, NLS_StitchResult(nullptr, nullptr));
}

TEST_F(FinalStitch, FailedConversionIsNotFollowedByASecondStitch) {
  Sent(PIXFMT_YUYV);
  MMemTestFailAt(nullptr, 1, 0);  // the conversion image is the only heap allocation
  EXPECT_EQ(4, NLS_StitchResult(e_, nullptr));
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(nullptr, e_->result);
  EXPECT_EQ(1, e_->stitched);
  EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));
  EXPECT_EQ(1, double_.calls);
  EXPECT_EQ(nullptr, e_->result);
}

TEST_F(FinalStitch, NoResultRecordGivesTheStitchCodeAndNoPanorama) {
  Sent(PIXFMT_YUYV);
  double_.give = false;
  double_.status = 4;
  const long heapAllocs = MMemTestAllocCount(nullptr);
  EXPECT_EQ(4, NLS_StitchResult(e_, nullptr));
  EXPECT_EQ(nullptr, e_->result);
  EXPECT_EQ(heapAllocs, MMemTestAllocCount(nullptr));  // no conversion was attempted
}

TEST_F(FinalStitch, NothingSentCopiesTheCallsFrame) {
  for (uint32_t fmt : {(uint32_t)PIXFMT_NV21, (uint32_t)PIXFMT_YUYV, (uint32_t)PIXFMT_I420,
                       (uint32_t)PIXFMT_YV12, (uint32_t)PIXFMT_LPI422H}) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    TestImage frame(fmt, 640, 480, 24);
    frame.FillRandom(fmt);
    EXPECT_EQ(0, NLS_StitchResult(e_, frame.get()));
    EXPECT_EQ(0, double_.calls);  // the stitch engine is not asked
    ImageMatrix* r = e_->result;
    ASSERT_NE(nullptr, r);
    EXPECT_NE(frame.get(), r);
    EXPECT_EQ(fmt, r->format);
    EXPECT_EQ(640, r->width);
    EXPECT_EQ(480, r->height);
    EXPECT_EQ(0, lumitest::CompareAreas(frame.matrix(), 0, 0, *r, 0, 0, 640, 480));
    EXPECT_TRUE(frame.GuardsIntact());
  }
}

TEST_F(FinalStitch, NothingSentAndNoMemoryForTheCopyGivesFourAndLeaksNothing) {
  TestImage frame(PIXFMT_I420, 640, 480);
  frame.FillRandom(9);
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    TearDown();
    SetUp();
    const long live = MMemTestLiveBlocks(nullptr);
    NPLS_Release(&e_->sweepParam, &e_->trackParam, &e_->stitchParam, &e_->faceParam);  // freed anyway
    const long records = live - MMemTestLiveBlocks(nullptr);
    MMemTestResetAllocCount(nullptr);
    MMemTestFailAt(nullptr, n, 0);
    const int32_t rc = NLS_StitchResult(e_, frame.get());
    const long made = MMemTestAllocCount(nullptr);
    MMemTestFailAt(nullptr, 0, 0);
    if (made < n) {  // no failure reached: the copy was made
      EXPECT_EQ(0, rc);
      EXPECT_NE(nullptr, e_->result);
      EXPECT_GE(n, 2);
      break;
    }
    EXPECT_EQ(4, rc);
    EXPECT_EQ(nullptr, e_->result);
    EXPECT_EQ(1, e_->stitched);
    EXPECT_EQ(live - records, MMemTestLiveBlocks(nullptr));
    ASSERT_LT(n, 10);
  }
}

TEST_F(FinalStitch, NothingSentWithoutAUsableFrameGivesTwo) {
  EXPECT_EQ(2, NLS_StitchResult(e_, nullptr));
  EXPECT_EQ(nullptr, e_->result);
  EXPECT_EQ(1, e_->stitched);
  EXPECT_EQ(0, double_.calls);
  EXPECT_EQ(0, NLS_StitchResult(e_, nullptr));

  struct Case { uint32_t format; int32_t w, h; bool dropPlane; } cases[] = {
      {PIXFMT_NV21, 320, 240, false},  // not the init record's size
      {PIXFMT_NV21, 640, 480, true},   // chroma plane missing
      {PIXFMT_LPI422H_UV, 640, 480, false}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    TestImage frame(c.format, c.w, c.h);
    ImageMatrix m = frame.matrix();
    if (c.dropPlane) m.plane[1] = nullptr;
    EXPECT_NE(0, NLS_StitchResult(e_, &m)) << c.format << " " << c.w;
    EXPECT_EQ(nullptr, e_->result);
    EXPECT_EQ(1, e_->stitched);
  }
}

TEST(Nv21ToYuyv, PairsOfRowsOverTheSmallerSizeWithEachImagesPitches) {
  TestImage src(PIXFMT_NV21, 12, 8, 5);
  src.FillRandom(3);
  TestImage dst(PIXFMT_YUYV, 8, 12, 6);
  dst.FillConstant(0xEE);
  NV21ToYUYV(src.get(), dst.get());
  const ImageMatrix& s = src.matrix();
  const ImageMatrix& d = dst.matrix();
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      const uint8_t* px = d.plane[0] + y * d.pitch[0] + 2 * x;
      if (y >= 8) {  // beyond the source's height
        EXPECT_EQ(0xEE, px[0]);
        EXPECT_EQ(0xEE, px[1]);
        continue;
      }
      EXPECT_EQ(lumitest::LumaAt(s, x, y), px[0]) << x << "," << y;
      uint8_t u = 0, v = 0;
      lumitest::UVAt(s, x, y, &u, &v);
      EXPECT_EQ((x & 1) ? v : u, px[1]) << x << "," << y;
    }
  EXPECT_TRUE(dst.GuardsIntact());
  NV21ToYUYV(nullptr, dst.get());  // nothing to read: nothing written
  NV21ToYUYV(src.get(), nullptr);
}

}  // namespace
