/*
 * Checks how the four records of the burst engine are created, tuned and released, each record
 * living in its own caller-supplied memory pool. Typically a test takes an init record from Pools,
 * changes a field or two, creates the records through Records::Make and compares their fields with
 * expected numbers. The destructor of Records releases whatever was made, so Pools must be
 * declared first and thus be destroyed last. The codes expected throughout are 0 for success, 2
 * for a refused argument and 4 for lack of memory. The failure tests also compare the count of
 * live managed blocks before and after, so that a half-finished creation cannot go unnoticed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "burst_internal.h"
#include "lumi_burst.h"
#include "lumi_imagematrix.h"
#include "mmem_testing.h"

namespace {

// Four pools in one block of the test, with room to spare.
class Pools {
 public:
  // The default gives each pool 2 MiB, 8 MiB in all. The size is widened before multiplying so
  // that a larger pool size cannot overflow 32 bits.
  explicit Pools(int32_t each = 2 << 20) : each_(each), block_(4 * static_cast<size_t>(each)) {}
  // Pool k starts k * each_ bytes into the block, in the order read-write, read-only, track,
  // stitch. The init record only points into block_, so it is usable no longer than this object.
  // Fields not set here are zero.
  BurstInitParam Param(int32_t pw, int32_t ph, int32_t iw, int32_t ih, int32_t direction = 0) {
    BurstInitParam p{};
    p.pMemRW = &block_[0];
    p.i32MemRWSize = each_;
    p.pMemR = &block_[each_];
    p.i32MemRSize = each_;
    p.pMemTrack = &block_[2 * static_cast<size_t>(each_)];
    p.i32MemTrackSize = each_;
    p.pMemStitch = &block_[3 * static_cast<size_t>(each_)];
    p.i32MemStitchSize = each_;
    p.i32MaxFrames = 3000;
    p.i32TrackArea = 76800;
    p.i32Direction = direction;
    p.i32PreviewWidth = pw;
    p.i32PreviewHeight = ph;
    p.i32ImageWidth = iw;
    p.i32ImageHeight = ih;
    return p;
  }

 private:
  int32_t each_;
  std::vector<uint8_t> block_;
};

// Handles start null, and the destructor expects 0 from the release even then. A test may
// therefore let creation fail, or release the records itself, and still leave the scope normally.
struct Records {
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* track = nullptr;
  BurstStitchRecord* stitch = nullptr;
  int32_t Make(const BurstInitParam& p) { return NPSL_Initial(&p, &rw, &r, &track, &stitch); }
  ~Records() { EXPECT_EQ(0, NPSL_Release(&rw, &r, &track, &stitch)); }
};

// Worked example for the rule: 800 x 600 is 480,000 pixels, more than 76,801 * 4 but less than
// 76,801 * 9, so k is 3. As 480,000 / 16 = 30,000 is above 19,200, k becomes 4. The height 600 / 4
// = 150 then goes down to 148, a multiple of 4. By the same rule 640 x 480 would get 2, so its 4
// shows the table at work.
TEST(BurstRecords, TrackingFactorAndImageFromThePreviewSize) {
  struct Case {
    int32_t pw, ph, area;
    int32_t factor, tw, th;
    bool ownPixels;
  };
  // Listed areas take their factor from the table; the others the smallest k with
  // A < 76,801 k^2, odd k moving to k + 1 when A / (k + 1)^2 is above 19,200.
  const Case cases[] = {
      {640, 480, 76800, 4, 160, 120, true},     {1280, 720, 76800, 4, 320, 180, true},
      {1920, 1080, 76800, 6, 320, 180, true},   {800, 600, 76800, 4, 200, 148, true},
      {640, 360, 76800, 2, 320, 180, true},     {320, 240, 76800, 1, 320, 240, false},
      {2000, 1500, 76800, 8, 248, 184, true},   {4000, 3000, 76800, 10, 400, 300, true},
      {1600, 1200, 76800, 6, 264, 200, true},   {320, 240, 50000, 1, 320, 240, false},
      {240, 240, 20000, 1, 240, 240, true},     {640, 480, 5000, 4, 160, 120, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pw << " x " << c.ph << " budget " << c.area);
    Pools pools;
    BurstInitParam p = pools.Param(c.pw, c.ph, 1280, 720);
    // The budget varies without moving the factor: 640 x 480 gets 4 with 76,800 and with 5,000.
    p.i32TrackArea = c.area;
    Records rec;
    ASSERT_EQ(0, rec.Make(p));
    EXPECT_EQ(c.factor, rec.track->i32TrackDownscale);
    EXPECT_EQ(c.factor, rec.r->i32TrackDownscale);
    EXPECT_EQ(PIXFMT_GRAY, rec.track->stTrackImage.format);
    EXPECT_EQ(c.tw, rec.track->stTrackImage.width);
    EXPECT_EQ(c.th, rec.track->stTrackImage.height);
    // Factor 1 alone does not decide this: the 320 x 240 rows have a sized image with a null
    // plane, while 240 x 240, also at factor 1, has pixels of its own.
    EXPECT_EQ(c.ownPixels, rec.track->stTrackImage.plane[0] != nullptr);
    ASSERT_NE(nullptr, rec.track->pBMTracker);
    EXPECT_EQ(c.tw, rec.track->pBMTracker->width);
    EXPECT_EQ(c.th, rec.track->pBMTracker->height);
  }
}

// The minimum crossings are 0.4 of the image side they belong to: for 1280 x 720, H is 0.4 * 720 =
// 288 and V is 0.4 * 1280 = 512. The size ratio follows the larger of the two side ratios, cut to
// a whole number: 2000 x 3000 over 640 x 480 gives 3.125 and 6.25, hence 6.
TEST(BurstRecords, DefaultsFollowTheSizes) {
  struct Case {
    int32_t pw, ph, iw, ih;
    int32_t minCrossH, minCrossV, overlapH, overlapV, sizeRatio;
  };
  const Case cases[] = {
      {640, 360, 1280, 720, 288, 512, 80, 80, 2},
      {640, 480, 4000, 3000, 1200, 1600, 192, 192, 6},
      {1280, 720, 1280, 720, 288, 512, 80, 80, 1},
      {640, 480, 2000, 3000, 1200, 800, 192, 96, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iw << " x " << c.ih);
    Pools pools;
    Records rec;
    // Direction 4 is passed instead of the default 0, so the three direction checks below cannot
    // pass on zeroed memory.
    ASSERT_EQ(0, rec.Make(pools.Param(c.pw, c.ph, c.iw, c.ih, 4)));
    EXPECT_EQ(c.minCrossH, rec.rw->i32MinCrossH);
    EXPECT_EQ(c.minCrossV, rec.rw->i32MinCrossV);
    EXPECT_EQ(c.minCrossH, rec.stitch->i32MinCrossH);
    EXPECT_EQ(c.minCrossV, rec.stitch->i32MinCrossV);
    EXPECT_EQ(c.overlapH, rec.stitch->i32MinOverlapH);
    EXPECT_EQ(c.overlapV, rec.stitch->i32MinOverlapV);
    EXPECT_EQ(c.sizeRatio, rec.r->i32SizeRatio);
    EXPECT_EQ(c.pw / 10, rec.r->i32SpeedLimitX);
    EXPECT_EQ(c.ph / 10, rec.r->i32SpeedLimitY);
    // Entries 0 and 2 come from the preview height, 1 and 3 from its width; a 640 x 360 preview
    // gives 36, 64, 36, 64.
    const int32_t limits[4] = {c.ph / 10, c.pw / 10, c.ph / 10, c.pw / 10};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(limits[i], rec.track->ai32CrossLimit[i]);
    EXPECT_EQ(4, rec.rw->i32Direction);
    EXPECT_EQ(4, rec.track->i32Direction);
    EXPECT_EQ(4, rec.stitch->i32Direction);
    EXPECT_EQ(1, rec.rw->i32Running);
    EXPECT_EQ(1, rec.rw->i32UIActive);
    EXPECT_NE(nullptr, rec.rw->pTaskEngine);
    EXPECT_EQ(3, rec.track->i32TrackMode);
    EXPECT_EQ(15, rec.track->i32WarnHistoryLen);
    EXPECT_EQ(3, rec.stitch->i32BlendMode);
    EXPECT_EQ(1, rec.stitch->i32MatchMode);
    EXPECT_FLOAT_EQ(0.4f, rec.r->f32MinCrossRatioH);
    EXPECT_EQ(0x28, rec.r->au8FillColour[0]);
    EXPECT_EQ(0x80, rec.r->au8FillColour[1]);
    EXPECT_EQ(3, rec.r->i32SensorMode);
    EXPECT_EQ(40, rec.r->i32SharpenLevel);
    EXPECT_EQ(0, rec.r->i32Sharpen);
  }
}

TEST(BurstRecords, PerFrameArraysHoldAtLeastThreeThousandEntries) {
  // The records' bytes grow with the frame limit only above 3000 entries.
  auto bytes = [](int32_t maxFrames, long long* rwBytes, long long* stitchBytes) {
    Pools pools;
    BurstInitParam p = pools.Param(640, 360, 1280, 720);
    p.i32MaxFrames = maxFrames;
    Records rec;
    ASSERT_EQ(0, rec.Make(p));
    // The record keeps the limit as asked, 100 for instance, even though its arrays are sized for
    // 3000.
    EXPECT_EQ(maxFrames, rec.r->i32MaxFrames);
    *rwBytes = MMemTestLiveBytes(rec.rw->hMemMgr);
    *stitchBytes = MMemTestLiveBytes(rec.stitch->hMemMgr);
    // With a limit of 100 these two writes stay in bounds only because of the 3000-entry minimum.
    rec.rw->pKeptFlag[2999] = 1;  // the last entry every run has
    rec.stitch->pFrameRects[2999].right = 1;
  };
  long long rw100, st100, rw3000, st3000, rw5000, st5000;
  bytes(100, &rw100, &st100);
  bytes(3000, &rw3000, &st3000);
  bytes(5000, &rw5000, &st5000);
  EXPECT_EQ(rw100, rw3000);
  EXPECT_EQ(st100, st3000);
  // Going from 3000 to 5000 frames adds 2000 entries. The read-write record grows by three 4-byte
  // values per entry, 24,000 bytes; the stitch record grows by the same plus a 16-byte rectangle
  // per entry, 56,000 bytes.
  EXPECT_EQ(rw3000 + 3 * 2000 * 4, rw5000);
  EXPECT_EQ(st3000 + 3 * 2000 * 4 + 2000 * 16, st5000);
}

// Each case spoils one field of an otherwise good init record, so code 2 can only come from that
// field. The unchanged block count shows that no manager or block stays behind.
TEST(BurstRecords, CreationRefusesBadInitRecordsBeforeAllocating) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(BurstInitParam*);
  };
  const Case cases[] = {
      {"odd image width", [](BurstInitParam* p) { p->i32ImageWidth = 1281; }},
      {"odd image height", [](BurstInitParam* p) { p->i32ImageHeight = 721; }},
      {"null read-write pool", [](BurstInitParam* p) { p->pMemRW = nullptr; }},
      {"null stitch pool", [](BurstInitParam* p) { p->pMemStitch = nullptr; }},
      {"empty read-only pool", [](BurstInitParam* p) { p->i32MemRSize = 0; }},
      {"negative track pool", [](BurstInitParam* p) { p->i32MemTrackSize = -1; }},
      {"empty preview", [](BurstInitParam* p) { p->i32PreviewWidth = 0; }},
      {"empty image", [](BurstInitParam* p) { p->i32ImageHeight = 0; }},
  };
  const long managed = MMemTestManagedLiveBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pools pools;
    BurstInitParam p = pools.Param(640, 360, 1280, 720);
    c.change(&p);
    Records rec;
    EXPECT_EQ(2, rec.Make(p));
    EXPECT_EQ(nullptr, rec.rw);
    EXPECT_EQ(managed, MMemTestManagedLiveBlocks());
  }
  Pools pools;
  BurstInitParam p = pools.Param(640, 360, 1280, 720);
  Records rec;
  EXPECT_EQ(2, NPSL_Initial(nullptr, &rec.rw, &rec.r, &rec.track, &rec.stitch));
  EXPECT_EQ(2, NPSL_Initial(&p, nullptr, &rec.r, &rec.track, &rec.stitch));
  EXPECT_EQ(2, NPSL_Initial(&p, &rec.rw, &rec.r, &rec.track, nullptr));
  EXPECT_EQ(2, NPSL_InitialCommonParameterRW(nullptr, &p));
  EXPECT_EQ(2, NPSL_InitialCommonParameterR(rec.r, nullptr));
  EXPECT_EQ(2, NPSL_InitialTrackParameter(nullptr, &p));
  EXPECT_EQ(2, NPSL_InitialStitchParameter(nullptr, &p));
}

// Fails the n-th managed allocation for n = 1, 2, 3 and so on, until creation succeeds with its
// task engine, which means the failure no longer did harm. Every pass reuses the same pools, so
// the records of one pass must be gone before the next begins; declaring them inside the loop
// ensures that.
TEST(BurstRecords, EveryFailingAllocationGivesFourAndLeavesNothing) {
  const long managed = MMemTestManagedLiveBlocks();
  Pools pools;
  const BurstInitParam p = pools.Param(640, 360, 1280, 720, -1);
  int clean = 0;
  for (long n = 1; n < 1000 && !clean; ++n) {
    Records rec;
    MMemTestFailManagedAt(n);
    const int32_t code = rec.Make(p);
    // Disarmed at once, so that a failure not yet used up cannot strike the checks or the release.
    MMemTestFailManagedAt(0);
    if (code == 0) {
      // A task engine that fails to start leaves the records working without it.
      if (rec.rw->pTaskEngine) clean = static_cast<int>(n);
    } else {
      EXPECT_EQ(4, code) << "allocation " << n;
      EXPECT_EQ(nullptr, rec.rw);
      EXPECT_EQ(nullptr, rec.r);
      EXPECT_EQ(nullptr, rec.track);
      EXPECT_EQ(nullptr, rec.stitch);
      // Counted while rec is still in scope, so the cleaning up is done by the failed creation
      // itself and not by the destructor.
      EXPECT_EQ(managed, MMemTestManagedLiveBlocks()) << "allocation " << n;
    }
  }
  // Guards against a loop that proves nothing: more than ten values of n must have been tried
  // before creation came through whole.
  EXPECT_GT(clean, 10);
  EXPECT_EQ(managed, MMemTestManagedLiveBlocks());
}

// Only the stated size of the stitch pool shrinks; the other three keep theirs. Anything already
// set up in those must be undone when the stitch record does not fit. A small positive size gives
// 4, whereas an empty pool is refused with 2.
TEST(BurstRecords, PoolsTooSmallGiveFour) {
  for (int32_t size : {16, 256, 4096, 50000}) {
    SCOPED_TRACE(size);
    const long managed = MMemTestManagedLiveBlocks();
    Pools pools;
    BurstInitParam p = pools.Param(640, 360, 1280, 720);
    p.i32MemStitchSize = size;
    Records rec;
    EXPECT_EQ(4, rec.Make(p));
    EXPECT_EQ(managed, MMemTestManagedLiveBlocks());
  }
}

// Applies three sets of words to the same records in turn, so each step starts from what the one
// before left behind.
TEST(BurstRecords, TuningWordsAreTakenAsTheirRulesSay) {
  Pools pools;
  Records rec;
  ASSERT_EQ(0, rec.Make(pools.Param(640, 360, 1280, 720)));
  int32_t* ring = rec.track->pWarnHistory;
  const int32_t limits[4] = {36, 64, 36, 64};

  // Word 4 = 0 switches the warnings off and leaves the ring and the limits alone.
  BurstInternalParam t{};
  t.ai32Word[4] = 0;
  t.ai32Word[5] = 30;
  // These values would show up in the limits if word 4 did not hold them back, just as 30 in word
  // 5 would show in the ring length.
  t.ai32Word[7] = t.ai32Word[8] = t.ai32Word[9] = 99;
  ASSERT_EQ(0, NPSL_SetInternalParameter(&t, rec.rw, rec.r, rec.track, rec.stitch));
  EXPECT_EQ(0, rec.track->i32DirWarnEnable);
  EXPECT_EQ(ring, rec.track->pWarnHistory);
  EXPECT_EQ(15, rec.track->i32WarnHistoryLen);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limits[i], rec.track->ai32CrossLimit[i]);
  // Words taken only when positive stay; words taken always take the zeros.
  EXPECT_EQ(3, rec.r->i32OutputMode);
  EXPECT_EQ(64, rec.r->i32SpeedLimitX);
  EXPECT_EQ(288, rec.rw->i32MinCrossH);
  EXPECT_EQ(1, rec.stitch->i32MatchMode);
  EXPECT_EQ(0, rec.r->i32SpeedErrorEnable);
  EXPECT_EQ(0, rec.rw->i32CrossRatioEnable);
  EXPECT_EQ(0, rec.r->i32ProgressMode);
  EXPECT_EQ(0, rec.stitch->i32MatchOption);
  EXPECT_EQ(0, rec.rw->i32UIMode);
  EXPECT_EQ(0, rec.r->au8FillColour[0]);

  BurstInternalParam u{};
  u.ai32Word[4] = 1;
  u.ai32Word[5] = 20;
  u.ai32Word[7] = 11;
  u.ai32Word[8] = 12;
  u.ai32Word[9] = 13;
  u.ai32Word[10] = 2;
  u.ai32Word[11] = 1;
  u.ai32Word[12] = 50;
  u.ai32Word[13] = 40;
  u.ai32Word[15] = 3;
  u.ai32Word[16] = 100;
  u.ai32Word[17] = 200;
  u.ai32Word[19] = 2;
  u.ai32Word[22] = 1;
  const uint8_t colour[4] = {0x10, 0x20, 0x30, 0x40};
  // Copied as bytes, so the colour keeps its order in memory whatever the byte order of the
  // machine.
  std::memcpy(&u.ai32Word[21], colour, 4);
  // A non-zero index makes the reset that comes with a new ring visible.
  rec.track->i32WarnHistoryIndex = 7;
  ASSERT_EQ(0, NPSL_SetInternalParameter(&u, rec.rw, rec.r, rec.track, rec.stitch));
  EXPECT_EQ(20, rec.track->i32WarnHistoryLen);
  EXPECT_EQ(0, rec.track->i32WarnHistoryIndex);
  // The ring holds two values per step of its length, hence 40 zeros for a length of 20.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(0, rec.track->pWarnHistory[i]);
  // Word 8 serves entries 0 and 2, word 7 entry 1 and word 9 entry 3.
  const int32_t tuned[4] = {12, 11, 12, 13};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tuned[i], rec.track->ai32CrossLimit[i]);
  EXPECT_EQ(2, rec.r->i32OutputMode);
  EXPECT_EQ(50, rec.r->i32SpeedLimitX);
  EXPECT_EQ(40, rec.r->i32SpeedLimitY);
  EXPECT_EQ(3, rec.stitch->i32MatchMode);
  EXPECT_EQ(100, rec.rw->i32MinCrossH);
  EXPECT_EQ(100, rec.stitch->i32MinCrossH);
  EXPECT_EQ(200, rec.stitch->i32MinCrossV);
  EXPECT_EQ(2, rec.r->i32ProgressMode);
  EXPECT_EQ(2, rec.stitch->i32MatchOption);
  EXPECT_EQ(1, rec.r->i32Repack);
  EXPECT_EQ(0, std::memcmp(colour, rec.r->au8FillColour, 4));

  // No memory for a new ring: the old ring stays, word 4 is applied, later words are not.
  int32_t* kept = rec.track->pWarnHistory;
  BurstInternalParam w = u;
  // Length 25 differs from the present 20 and so calls for a new ring. The 77 and the 9 belong to
  // later words and must not arrive: limit 1 stays 11 and the output mode stays 2.
  w.ai32Word[5] = 25;
  w.ai32Word[7] = 77;
  w.ai32Word[10] = 9;
  MMemTestFailAt(rec.track->hMemMgr, 1, 0);
  EXPECT_EQ(4, NPSL_SetInternalParameter(&w, rec.rw, rec.r, rec.track, rec.stitch));
  MMemTestFailAt(rec.track->hMemMgr, 0, 0);
  EXPECT_EQ(kept, rec.track->pWarnHistory);
  EXPECT_EQ(20, rec.track->i32WarnHistoryLen);
  EXPECT_EQ(11, rec.track->ai32CrossLimit[1]);
  EXPECT_EQ(2, rec.r->i32OutputMode);

  EXPECT_EQ(2, NPSL_SetInternalParameter(&u, nullptr, rec.r, rec.track, rec.stitch));
  EXPECT_EQ(2, NPSL_SetInternalParameter(&u, rec.rw, rec.r, rec.track, nullptr));
  EXPECT_EQ(2, NPSL_SetInternalParameter(nullptr, rec.rw, rec.r, rec.track, rec.stitch));
}

// The first pass frees the filled records and the second meets null handles, which must also give
// 0. A null pointer to a handle is a different matter and gives 2.
TEST(BurstRecords, ReleasesFreeEverythingAndMayBeRepeated) {
  const long managed = MMemTestManagedLiveBlocks();
  const long heap = MMemTestLiveBlocks(nullptr);
  {
    Pools pools;
    Records rec;
    ASSERT_EQ(0, rec.Make(pools.Param(640, 360, 1280, 720)));
    // What later stages hang on the records: canvas and mask on the record's manager, a seed
    // on the heap, a flow tracker on the track manager.
    rec.rw->hUIMem = rec.rw->hMemMgr;
    rec.rw->pUICanvas = NPSL_MPL_CreateMatrix(PIXFMT_NV21, 64, 16, 64, 1, rec.rw->hUIMem);
    rec.rw->pUIMask = NPSL_MPL_CreateMatrix(PIXFMT_GRAY, 32, 16, 32, 1, rec.rw->hUIMem);
    // A null manager puts the seed on the heap, where no pool check sees it; the heap count at the
    // end covers it.
    rec.rw->pSeedImage = NPSL_MPL_CreateMatrix(PIXFMT_GRAY, 8, 8, 8, 1, nullptr);
    ASSERT_EQ(0, NPSL_NMCM_CreateTracker(&rec.track->pOpticalFlow, 320, 180, 4, 0, 0, rec.track->hMemMgr));
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(0, NPSL_ReleaseCommonParameterRW(&rec.rw));
      EXPECT_EQ(0, MMemTestLastDestroyLeaks());
      EXPECT_EQ(0, NPSL_ReleaseCommonParameterR(&rec.r));
      EXPECT_EQ(0, NPSL_ReleaseTrackParameter(&rec.track));
      EXPECT_EQ(0, MMemTestLastDestroyLeaks());
      EXPECT_EQ(0, NPSL_ReleaseStitchParameter(&rec.stitch));
      EXPECT_EQ(0, MMemTestLastDestroyLeaks());
    }
    EXPECT_EQ(nullptr, rec.rw);
    EXPECT_EQ(nullptr, rec.track);
  }
  EXPECT_EQ(managed, MMemTestManagedLiveBlocks());
  EXPECT_EQ(heap, MMemTestLiveBlocks(nullptr));
  EXPECT_EQ(2, NPSL_ReleaseCommonParameterRW(nullptr));
  EXPECT_EQ(2, NPSL_ReleaseCommonParameterR(nullptr));
  EXPECT_EQ(2, NPSL_ReleaseTrackParameter(nullptr));
  EXPECT_EQ(2, NPSL_ReleaseStitchParameter(nullptr));
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* t = nullptr;
  // One missing handle pointer is enough for a refusal, even though the other handles are valid
  // and null.
  EXPECT_EQ(2, NPSL_Release(&rw, &r, &t, nullptr));
  EXPECT_EQ(2, NPSL_Uninit_V2(nullptr, &r, &t, nullptr));
}

// The record is allocated from the very manager it names, so the release has to fetch that manager
// before freeing the record and destroy it last. The pool block must outlive both.
TEST(BurstRecords, StitchThreadRecordIsReleasedWhenPresent) {
  std::vector<uint8_t> block(1 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  ASSERT_NE(nullptr, mem);
  auto* t = static_cast<StitchThreadRecord*>(MMemAlloc(mem, sizeof(StitchThreadRecord)));
  ASSERT_NE(nullptr, t);
  // Zeroing leaves the unused slots null, which is how the release can tell them from the filled
  // ones.
  std::memset(t, 0, sizeof *t);
  t->hMemMgr = mem;
  ASSERT_EQ(0, pthread_mutex_init(&t->stLock.mutex, nullptr));
  t->pTaskEngine = mcvParallelInit(mem, 2);
  // The filled slots have gaps between them, so a release that stopped at the first null slot
  // would leave blocks behind and fail the leak check.
  for (int i : {0, 5, 100}) t->apImages[i] = NPSL_MPL_CreateMatrix(PIXFMT_GRAY, 16, 16, 16, 1, mem);
  for (int i : {0, 99}) t->apBuffers[i] = MMemAlloc(mem, 100);
  StitchThreadRecord* handle = t;
  EXPECT_EQ(0, NPSL_ReleaseStitchThread(&handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(0, MMemTestLastDestroyLeaks());
  EXPECT_EQ(0, NPSL_ReleaseStitchThread(&handle));
  EXPECT_EQ(2, NPSL_ReleaseStitchThread(nullptr));
}

}  // namespace
