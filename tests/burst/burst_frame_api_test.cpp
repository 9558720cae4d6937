/*
 * Each FrameRecords test puts the records into a chosen state by writing their fields directly,
 * makes one or a few NPSL_ calls and checks the return code, the outputs and the changed fields.
 * Make has to run first, because it creates the four records inside block_; TearDown gives them
 * back. Selection works on the preview and the track record, adding on the full frame and the
 * stitch record, and the two share rw_, where the kept and added counts meet. Outputs start at
 * -77, so a test can tell a value that was written from one left alone.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "burst_internal.h"
#include "lumi_burst.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::TestImage;

namespace {

// Records of a 640 x 360 preview over NV21 frames of the given size, on pools of the test.
class FrameRecords : public testing::Test {
 protected:
  // Direction 0 is decided from the start, -1 leaves it open. The records live in block_, so it
  // must not be reassigned while they are in use. A failed ASSERT here leaves only Make, not the
  // test that called it.
  void Make(int32_t iw = 1280, int32_t ih = 720, int32_t direction = 0) {
    block_.assign(8u << 20, 0);
    BurstV2InitParam p{};
    // Four adjoining regions of 2 MiB at offsets 0, 2, 4 and 6 MiB fill the 8 MiB block exactly,
    // so a larger size for one needs new offsets for those behind it.
    p.pMemRW = &block_[0];
    p.i32MemRWSize = 2 << 20;
    p.pMemR = &block_[2u << 20];
    p.i32MemRSize = 2 << 20;
    p.pMemTrack = &block_[4u << 20];
    p.i32MemTrackSize = 2 << 20;
    p.pMemStitch = &block_[6u << 20];
    p.i32MemStitchSize = 2 << 20;
    p.i32MaxFrames = 100;
    p.i32Direction = direction;
    p.i32PreviewWidth = 640;
    p.i32PreviewHeight = 360;
    p.i32ImageWidth = iw;
    p.i32ImageHeight = ih;
    // The four values differ, so a mix-up of horizontal and vertical, or of overlap and band
    // limit, shows in the first test.
    p.i32MinOverlapH = 90;
    p.i32MinOverlapV = 91;
    p.i32BandLimitH = 20;
    p.i32BandLimitV = 21;
    ASSERT_EQ(0, NPSL_Init_V2(&p, &rw_, &r_, &track_, &stitch_));
  }
  void TearDown() override {
    if (rw_) {
      EXPECT_EQ(0, NPSL_Uninit_V2(&rw_, &r_, &track_, &stitch_));
    }
  }
  // The crop is the whole frame. The track record is not involved in adding.
  int32_t Add(const ImageMatrix* frame, ImageMatrix* result, int32_t* added, int32_t* progress) {
    const ImageRect crop = {0, 0, frame->width, frame->height};
    return NPSL_AddImage(rw_, r_, stitch_, frame, &crop, result, added, progress);
  }

  std::vector<uint8_t> block_;
  BurstCommonRW* rw_ = nullptr;
  BurstCommonR* r_ = nullptr;
  BurstTrackRecord* track_ = nullptr;
  BurstStitchRecord* stitch_ = nullptr;
};

TEST_F(FrameRecords, InitV2TakesTheOverlapsAndBandLimitsAsGiven) {
  Make();
  EXPECT_EQ(90, stitch_->i32MinOverlapH);
  EXPECT_EQ(91, stitch_->i32MinOverlapV);
  EXPECT_EQ(20, stitch_->i32BandLimitH);
  EXPECT_EQ(21, stitch_->i32BandLimitV);
  EXPECT_EQ(2, track_->i32TrackDownscale);
  // Zeros are stored as they are, not replaced by defaults: the 90 and 21 from Make become 0.
  BurstV2InitParam zeros{};
  EXPECT_EQ(0, NPSL2_SetInternalParameter(&zeros, rw_, r_, track_, stitch_));
  EXPECT_EQ(0, stitch_->i32MinOverlapH);
  EXPECT_EQ(0, stitch_->i32BandLimitV);
  EXPECT_EQ(2, NPSL2_SetInternalParameter(&zeros, rw_, r_, nullptr, stitch_));
  EXPECT_EQ(2, NPSL_Init_V2(nullptr, &rw_, &r_, &track_, &stitch_));
}

TEST_F(FrameRecords, SelectionCountsFramesOnlyWhileTheRunTakesThem) {
  Make();
  TestImage preview(PIXFMT_NV21, 640, 360, 4);
  preview.FillConstant(50);
  r_->i32ProgressMode = 0;  // the add progress, not the sweep's far edge
  struct Case {
    const char* name;
    int32_t running;
    int32_t frameCount;
    int32_t counted;  // also kept: the first frame of a decided direction always is
  };
  // The limit case starts at 100, the i32MaxFrames of Make, so the count stays 100; the running
  // case goes from 0 to 1.
  const Case cases[] = {{"running", 1, 0, 1}, {"stopped", 0, 0, 0}, {"frame limit reached", 1, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rw_->i32Running = c.running;
    rw_->i32FrameCount = c.frameCount;
    // Selection hands this value through as its progress, whether or not the frame is taken.
    rw_->i32AddProgress = 42;
    int32_t offset[2] = {-77, -77}, keep = -77, direction = -77, progress = -77;
    ImageRect crop = {-77, -77, -77, -77};
    EXPECT_EQ(0, NPSL_SelectFrames(rw_, r_, track_, preview.get(), nullptr, offset, &keep, &crop, &direction,
                                   &progress));
    EXPECT_EQ(c.frameCount + c.counted, rw_->i32FrameCount);
    EXPECT_EQ(c.counted, keep);
    EXPECT_EQ(0, crop.left);
    // The crop is in image coordinates: 720 is the image height, not the 360 of the preview. A
    // frame that is not taken gives a zeroed crop instead of leaving -77.
    EXPECT_EQ(c.counted ? 720 : 0, crop.bottom);
    EXPECT_EQ(0, offset[0]);
    EXPECT_EQ(42, progress);
    EXPECT_EQ(0, direction);
  }
  int32_t offset[2], keep = -77, progress;
  ImageRect crop;
  rw_->i32Running = 1;
  // The last case left the count at 100, so this call returns 0 with the limit already reached.
  EXPECT_EQ(0, NPSL_SelectFrames_V2(rw_, r_, track_, preview.get(), offset, &keep, &crop, &progress));
  TestImage wrong(PIXFMT_NV21, 640, 362);
  keep = -77;
  EXPECT_EQ(2, NPSL_SelectFrames_V2(rw_, r_, track_, wrong.get(), offset, &keep, &crop, &progress));
  EXPECT_EQ(-77, keep) << "a refused preview leaves the outputs alone";
  EXPECT_EQ(2, NPSL_SelectFrames_V2(rw_, r_, nullptr, preview.get(), offset, &keep, &crop, &progress));
  EXPECT_EQ(2, NPSL_SelectFrames_V2(rw_, r_, track_, preview.get(), offset, nullptr, &crop, &progress));
}

TEST_F(FrameRecords, AFailedStepEndsTheSelectionAndStillFillsTheOutputs) {
  Make();
  TestImage preview(PIXFMT_NV21, 640, 360);
  preview.FillConstant(50);
  r_->i32ProgressMode = 0;  // the add progress, not the sweep's far edge
  rw_->i32AddProgress = 17;
  // The resize into the tracking image needs its work buffer from the track record's manager.
  const long live = MMemTestLiveBlocks(track_->hMemMgr);
  MMemTestFailAt(track_->hMemMgr, 1, 1);
  int32_t offset[2] = {-77, -77}, keep = -77, direction = -77, progress = -77;
  ImageRect crop = {-77, -77, -77, -77};
  const int32_t sensor[2] = {8, -6};
  const int32_t code =
      NPSL_SelectFrames(rw_, r_, track_, preview.get(), sensor, offset, &keep, &crop, &direction, &progress);
  MMemTestFailAt(track_->hMemMgr, 0, 0);
  EXPECT_NE(0, code);
  EXPECT_EQ(live, MMemTestLiveBlocks(track_->hMemMgr));
  EXPECT_EQ(0, rw_->i32FrameCount) << "the frame was not taken";
  // Unlike a refused argument, which leaves -77 in place, a failure during the work still writes
  // every output checked here.
  EXPECT_EQ(0, keep);
  EXPECT_EQ(0, crop.right);
  EXPECT_EQ(0, offset[0]);
  EXPECT_EQ(17, progress);
  EXPECT_EQ(0, direction);
  // With memory again the same preview is taken.
  EXPECT_EQ(0, NPSL_SelectFrames(rw_, r_, track_, preview.get(), sensor, offset, &keep, &crop, &direction, &progress));
  EXPECT_EQ(1, rw_->i32FrameCount);
}

TEST_F(FrameRecords, AddProgressAlongTheSweep) {
  // Frames 500 wide (or high) into a result 1500 long: the covered length less one frame
  // against the result less one frame.
  Make(500, 500);
  TestImage frame(PIXFMT_NV21, 500, 500);
  // The result has a size but no planes: the progress comes from the rectangles, not from pixels.
  ImageMatrix result{};
  result.width = 1500;
  result.height = 1500;
  struct Case {
    int32_t direction;
    ImageRect covered;
    int32_t progress;
    int32_t running;
  };
  // Progress is (covered - 500) * 100 / (1500 - 500), cut to whole percent and held within 0 to
  // 100. A length of 1499 gives 99 and the run goes on; 1600 gives 110, held at 100, and ends it;
  // 400 would be negative and gives 0. Directions 0 and 1 measure the width, 2, 3 and 5 the
  // height. Direction 7 computes nothing.
  const Case cases[] = {
      {0, {0, 0, 500, 500}, 0, 1},       {0, {0, 0, 1000, 500}, 50, 1}, {0, {0, 0, 1600, 500}, 100, 0},
      {1, {-1000, 0, 0, 500}, 50, 1},   {2, {0, 0, 500, 1250}, 75, 1}, {3, {0, -1499, 500, 0}, 99, 1},
      {0, {0, 0, 400, 500}, 0, 1},       {5, {0, 0, 500, 1000}, 50, 1}, {7, {0, 0, 1000, 500}, 33, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << ": " << c.covered.right - c.covered.left);
    rw_->i32Running = 1;
    rw_->i32Direction = c.direction;
    // No computed case expects 33, so finding it after direction 7 shows that the old progress was
    // kept.
    rw_->i32AddProgress = 33;
    stitch_->stCoveredRect = c.covered;
    int32_t added = -77, progress = -77;
    EXPECT_EQ(0, Add(frame.get(), &result, &added, &progress));
    EXPECT_EQ(1, added);
    EXPECT_EQ(c.progress, progress);
    EXPECT_EQ(c.progress, rw_->i32AddProgress);
    EXPECT_EQ(c.running, rw_->i32Running);
    EXPECT_EQ(1, rw_->i32AfterAdd);
    EXPECT_EQ(c.covered.right, rw_->stCoveredRect.right);
  }
  // A closed loop ends the run too.
  rw_->i32Running = 1;
  // The progress still stands at 33 from the last case, so it is the flag and not a full result
  // that stops the run.
  rw_->i32LoopClosed = 1;
  int32_t added, progress;
  EXPECT_EQ(0, Add(frame.get(), &result, &added, &progress));
  EXPECT_EQ(0, rw_->i32Running);
}

TEST_F(FrameRecords, AddPastesEachKeptFrameOnceAndFailedPastesPassTheirOffsetOn) {
  Make();
  TestImage frame(PIXFMT_NV21, 1280, 720);
  TestImage odd(PIXFMT_NV21, 1279, 720);
  TestImage buffer(PIXFMT_NV21, 2560, 720);  // the pastes go into a real panorama buffer
  ImageMatrix result = buffer.matrix();
  int32_t added = 0, progress = 0;

  // Two adds after one keep: the first pastes, the second has nothing new.
  rw_->i32KeptCount = 1;
  rw_->pKeptOffsetX[0] = 40;
  ASSERT_EQ(0, Add(frame.get(), &result, &added, &progress));
  EXPECT_EQ(1, rw_->i32AddedCount);
  EXPECT_EQ(40, stitch_->pOffsetX[0]);
  ASSERT_EQ(0, Add(frame.get(), &result, &added, &progress));
  // The output is 1 even when nothing was pasted; only i32AddedCount tells the two apart.
  EXPECT_EQ(1, added);
  EXPECT_EQ(1, rw_->i32AddedCount) << "nothing was pasted, so nothing is counted";
  // The next kept frame is pasted into its own slot.
  rw_->i32KeptCount = 2;
  rw_->pKeptOffsetX[1] = 38;
  rw_->pKeptOffsetY[1] = 2;
  ASSERT_EQ(0, Add(frame.get(), &result, &added, &progress));
  EXPECT_EQ(2, rw_->i32AddedCount);
  EXPECT_EQ(38, stitch_->pOffsetX[1]);
  EXPECT_EQ(2, stitch_->pOffsetY[1]);

  // A frame that cannot be pasted hands its offset to the slot of the next one.
  rw_->i32KeptCount = 3;
  rw_->pKeptOffsetX[2] = 41;
  rw_->pKeptOffsetY[2] = -3;
  // The odd width of 1279 makes the paste fail. Slot 2 still counts as used, so the added count
  // rises from 2 to 3, and slot 3 receives 41 and -3, which keeps the movement from being lost.
  EXPECT_EQ(2, Add(odd.get(), &result, &added, &progress));
  EXPECT_EQ(1, added);
  EXPECT_EQ(3, rw_->i32AddedCount);
  EXPECT_EQ(41, rw_->pKeptOffsetX[3]);
  EXPECT_EQ(-3, rw_->pKeptOffsetY[3]);
  EXPECT_EQ(1, rw_->i32AfterAdd);
}

TEST_F(FrameRecords, FirstAddNeedsADecidedDirection) {
  Make(1280, 720, -1);
  TestImage frame(PIXFMT_NV21, 1280, 720);
  ImageMatrix result{};
  result.width = 2560;
  result.height = 720;
  rw_->i32KeptCount = 1;
  rw_->pKeptOffsetX[0] = 10;
  int32_t added = 0, progress = -77;
  // The failed first add is treated like any failed paste: slot 0 is used up and its offset of 10
  // moves to slot 1.
  EXPECT_EQ(2, Add(frame.get(), &result, &added, &progress));
  EXPECT_EQ(1, rw_->i32AddedCount);
  EXPECT_EQ(10, rw_->pKeptOffsetX[1]);
  EXPECT_EQ(0, progress) << "direction -1: the progress stays as it was";
}

TEST_F(FrameRecords, AddRefusesMissingArgumentsAndUnreadableFrames) {
  Make();
  TestImage frame(PIXFMT_NV21, 1280, 720);
  TestImage noChroma(PIXFMT_NV21, 1280, 720);
  noChroma.get()->plane[1] = nullptr;
  ImageMatrix result{};
  result.width = 2560;
  result.height = 720;
  // One kept frame is waiting, so an added count of 0 at the end means the calls were refused, not
  // that there was nothing to do.
  rw_->i32KeptCount = 1;
  int32_t added = -77, progress = -77;
  ImageRect covered = {-77, -77, -77, -77};
  EXPECT_EQ(2, NPSL_AddImage(nullptr, r_, stitch_, frame.get(), nullptr, &result, &added, &progress));
  EXPECT_EQ(2, NPSL_AddImage(rw_, r_, stitch_, nullptr, nullptr, &result, &added, &progress));
  EXPECT_EQ(2, NPSL_AddImage(rw_, r_, stitch_, frame.get(), nullptr, nullptr, &added, &progress));
  EXPECT_EQ(2, NPSL_AddImage(rw_, r_, stitch_, frame.get(), nullptr, &result, nullptr, &progress));
  EXPECT_EQ(2, NPSL_AddImage_V2(rw_, r_, stitch_, noChroma.get(), nullptr, &result, &added, &progress));
  EXPECT_EQ(2, NPSL_AddImage2(rw_, r_, stitch_, noChroma.get(), nullptr, &result, &covered, &added, &progress));
  // A refusal comes before any output or state changes, whereas a failed paste sets added and
  // i32AfterAdd to 1.
  EXPECT_EQ(-77, covered.left);
  EXPECT_EQ(-77, added);
  EXPECT_EQ(0, rw_->i32AddedCount);
  EXPECT_EQ(0, rw_->i32AfterAdd);
}

TEST_F(FrameRecords, CoveredRectangleInResultCoordinates) {
  Make();
  TestImage frame(PIXFMT_NV21, 1280, 720);
  ImageMatrix result{};
  result.width = 2560;
  result.height = 1500;
  struct Case {
    int32_t direction;
    ImageRect covered, expected;
  };
  // Directions 1 and 3 keep positions from the far end of the result.
  const Case cases[] = {{0, {0, 0, 1400, 720}, {0, 0, 1400, 720}},
                        {1, {-1400, 0, 0, 720}, {1160, 0, 2560, 720}},
                        {2, {0, 0, 1280, 900}, {0, 0, 1280, 900}},
                        {3, {0, -900, 1280, 0}, {0, 600, 1280, 1500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    rw_->i32Running = 1;
    rw_->i32Direction = c.direction;
    stitch_->stCoveredRect = c.covered;
    ImageRect out = {-77, -77, -77, -77};
    int32_t added, progress;
    EXPECT_EQ(0, NPSL_AddImage2(rw_, r_, stitch_, frame.get(), nullptr, &result, &out, &added, &progress));
    EXPECT_EQ(c.expected.left, out.left);
    EXPECT_EQ(c.expected.top, out.top);
    EXPECT_EQ(c.expected.right, out.right);
    EXPECT_EQ(c.expected.bottom, out.bottom);
  }
}

TEST_F(FrameRecords, QueryAndEmptyCalls) {
  Make();
  track_->i32Kept = 1;
  track_->ai32OutOffset[0] = 40;
  track_->ai32OutOffset[1] = 3;
  int32_t offset[2] = {0, 0}, flag = 0;
  EXPECT_EQ(0, NPSL_GetTrackInfo(track_, offset, &flag));
  // The horizontal offset comes back with its sign turned, the vertical one unchanged.
  EXPECT_EQ(-40, offset[0]);
  EXPECT_EQ(3, offset[1]);
  EXPECT_EQ(1, flag);
  EXPECT_EQ(2, NPSL_GetTrackInfo(nullptr, offset, &flag));

  // The JPEG calls succeed without producing anything: they overwrite the -77 with zeros.
  ImageRect rect = {-77, -77, -77, -77};
  int32_t size = -77;
  EXPECT_EQ(0, NPSL_GetJpgResult(rw_, 0, &rect, &size));
  EXPECT_EQ(0, rect.right);
  EXPECT_EQ(0, size);
  rect.left = -77;
  EXPECT_EQ(0, NPSL_CropJpgResult(rw_, 0, &rect, nullptr));
  EXPECT_EQ(0, rect.left);
  EXPECT_EQ(2, NPSL_GetJpgResult(nullptr, 0, &rect, &size));

  BurstInitParam source;
  // Two different fill patterns separate a copied field from a cleared or untouched one. Only
  // pMemRW is seen to come over from the source; the other fields checked become zero.
  std::memset(&source, 0x11, sizeof source);
  BurstInitParam out;
  std::memset(&out, 0x22, sizeof out);
  EXPECT_EQ(0, NPSL_ResetParam(&out, &source));
  EXPECT_EQ(source.pMemRW, out.pMemRW);
  EXPECT_EQ(0, out.i32MemRWSize);
  EXPECT_EQ(nullptr, out.pMemStitch);
  EXPECT_EQ(0, out.i32StitchOption);
  EXPECT_EQ(2, NPSL_ResetParam(nullptr, &source));

  EXPECT_EQ(0, NPSL_Enhance(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, NPSL_DeLight());
  NPSL_CreateAddImageThread();
  NPSL_WaitFinishAddimageThread();
}

TEST(BurstVersion, SecondGenerationRecordHasAFullVersionField) {
  static_assert(offsetof(VersionRecordV2, version) == 16, "version at byte 16");
  static_assert(offsetof(VersionRecordV2, date) == 36, "date at byte 36");
  static_assert(offsetof(VersionRecordV2, notice) == 56, "notice at byte 56");
  unsigned char raw[sizeof(VersionRecordV2)];
  std::memset(raw, 0xEE, sizeof raw);
  auto* v = reinterpret_cast<VersionRecordV2*>(raw);
  EXPECT_EQ(0, NPSL_GetVersion_V2(v));
  EXPECT_EQ(3u, v->major);
  EXPECT_EQ(247u, v->revision);
  // The text fills all 20 bytes of the field and leaves no room for a terminator, so a string
  // comparison would run on into date.
  EXPECT_EQ(0, std::memcmp(v->version, "Norvell_Panorama_Str", 20));
  EXPECT_STREQ("04/15/2016", v->date);
  EXPECT_EQ(0, v->date[19]);
  EXPECT_EQ(0, v->notice[49]);
  // The notice begins at byte 56 and its 50 bytes end at 105, so anything from 106 on must keep
  // the fill value.
  for (size_t i = 106; i < sizeof raw; ++i) EXPECT_EQ(0xEE, raw[i]) << "byte " << i << " lies past the record";
  EXPECT_EQ(2, NPSL_GetVersion_V2(nullptr));
}

}  // namespace
