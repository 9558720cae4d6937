// The night-shot interface: its engine over the caller's block, the run its empty records
// end at once, the record calls and hooks, and the release.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "burst_internal.h"
#include "lumi_nightshot.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::TestImage;

namespace {

// Base init record for these tests: a 640 x 480 NV21 frame, a 320 x 240 preview and a ring of 2.
// PoolsEnd has those two sizes written in as constants, so changing them here means changing its
// numbers too.
NightShotEngineInitParam NightRun(int32_t direction) {
  NightShotEngineInitParam p{};
  p.i32Direction = direction;
  p.i32PreviewWidth = 320;
  p.i32PreviewHeight = 240;
  p.u32ImageFormat = PIXFMT_NV21;
  p.i32ImageWidth = 640;
  p.i32ImageHeight = 480;
  p.i32ResultLength = 1281;  // kept as given (no rounding to even)
  p.u32UIFormat = PIXFMT_NV21;
  p.i32UIWidthH = 320;
  p.i32UIHeightH = 120;
  p.i32UIWidthV = 120;
  p.i32UIHeightV = 320;
  p.i32RingSize = 2;
  return p;
}

// Where the record pools of that run end: tracking 10 x 76,800, overlap 6 x 80 x 640, frames
// 1.5 x 640 x 480 for the ring and six more.
int64_t PoolsEnd(const NightShotEngineInitParam& p) {
  // With the ring of 2 the sum is 768,000 + 1,205,000 + 307,200 + 8 x 460,800 + 10,485,760 =
  // 16,452,360 bytes. The ring size is the one field read from the record.
  const int64_t T = 10 * 76800, S = 6 * 80 * 640, F = 640 * 480 * 3 / 2;
  return T + 1205000 + S + F * (p.i32RingSize + 6) + 10485760;
}

// The caller's block: the pools, the engine pool and guard bytes behind it.
struct NightHost {
  // The guard lies behind the size reported in i32MemSize, so the engine is never told about it
  // and any change there is an overrun.
  static constexpr size_t kGuard = 64;
  NightShotEngineInitParam param;
  std::vector<uint8_t> block;
  BurstEngineHandle engine = nullptr;
  // Sizes the block from the record as passed in. A test that alters param afterwards leaves the
  // block as it was, which lets a case report a size that no longer fits the plan.
  explicit NightHost(NightShotEngineInitParam p, int64_t enginePool = 3 << 20) : param(p) {
    const int64_t size = PoolsEnd(p) + 128 + enginePool;
    // The whole block gets the guard byte, not just the tail, so records that read as zero after
    // creation were cleared by the engine and not by the vector.
    block.assign(static_cast<size_t>(size) + kGuard, 0xA7);
    param.pMem = block.data();
    param.i32MemSize = static_cast<int32_t>(size);
  }
  // Releases an engine the test left open and then looks at the guard, so writes made during the
  // release are caught as well. A handle that is not a real engine must be set to null before this
  // runs.
  ~NightHost() {
    if (engine) {
      EXPECT_EQ(0, NLN_ReleaseEngine(&engine));
    }
    for (size_t i = block.size() - kGuard; i < block.size(); ++i)
      if (block[i] != 0xA7) {
        ADD_FAILURE() << "the engine wrote past its block";
        // One report is enough; without the break an overrun could add up to 64 failures.
        break;
      }
  }
  int32_t Create() { return NLN_InitialEngine(&param, &engine); }
};

// Starts with values a finished call is not expected to give: -1 where 0 is expected and null
// where a pointer is. An output the engine forgot to write therefore fails its check.
struct Outputs {
  ImageMatrix* ui = nullptr;
  ImageRect rect = {-1, -1, -1, -1};
  ImageMatrix* result = nullptr;
  int32_t offset[2] = {-1, -1};
  int32_t direction = -1;
  int32_t progress = -1;
};

TEST(NightShot, FirstCallEndsAndStitchesAnEmptyRunAndLaterCallsReportIt) {
  // Each command gets an engine of its own, because the first call already ends the run and a
  // second command could not show its own effect.
  for (int32_t command : {0, 3, 1, 2}) {
    SCOPED_TRACE(command);
    NightHost host(NightRun(0));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine;
    // Every record is zeroed: the run is not running, no direction, nothing covered.
    EXPECT_EQ(0, e->pCommonRW->i32Running);
    EXPECT_EQ(0, e->pCommonRW->i32Direction);
    EXPECT_EQ(nullptr, e->pCommonRW->pTaskEngine);
    EXPECT_EQ(0, e->pCommonR->i32TrackDownscale);
    EXPECT_EQ(0, e->pCommonR->i32Sharpen);
    ASSERT_NE(nullptr, e->pNightShot);
    EXPECT_EQ(1281, e->stResult.width) << "the result length is not rounded";
    EXPECT_EQ(480, e->stResult.height);
    EXPECT_EQ(0.0f, e->f32ResultToUIScaleX);
    // The block held 0xA7 everywhere, so finding 0x28 in the first byte shows that creation filled
    // the result plane.
    EXPECT_EQ(0x28, e->stResult.plane[0][0]);
    TestImage preview(PIXFMT_NV21, 320, 240), frame(PIXFMT_NV21, 640, 480);
    // The first call passes the command under test and the second passes 0, yet both must give the
    // same outputs: once stitched, the run is reported again rather than redone.
    for (int call = 0; call < 2; ++call) {
      Outputs o;
      EXPECT_EQ(0, NLN_ProcessImage(e, preview.get(), frame.get(), nullptr, call == 0 ? command : 0, &o.ui, &o.rect,
                                    &o.result, o.offset, &o.direction, &o.progress));
      EXPECT_EQ(&e->stResult, o.result);
      EXPECT_EQ(&e->stUIImage, o.ui);
      // The height was 480 after creation, so the 0 comes from the stitching step in the first
      // call.
      EXPECT_EQ(0, o.result->height) << "nothing was pasted";
      EXPECT_EQ(0, o.progress);
      EXPECT_EQ(0, o.direction);
      EXPECT_EQ(0, o.offset[0]);
      EXPECT_EQ(0, o.offset[1]);
      EXPECT_EQ(0, o.rect.left);
      EXPECT_EQ(0, o.rect.right);
      EXPECT_EQ(1, e->i32Stitched);
    }
    // Null outputs are skipped; missing inputs are refused.
    EXPECT_EQ(0, NLN_ProcessImage(e, preview.get(), frame.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    EXPECT_EQ(2, NLN_ProcessImage(nullptr, preview.get(), frame.get(), nullptr, 0, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
    EXPECT_EQ(2, NLN_ProcessImage(e, nullptr, frame.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
    EXPECT_EQ(2, NLN_ProcessImage(e, preview.get(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr));
  }
}

TEST(NightShot, ReleaseFreesTheEngineBlocksAndClearsTheHandle) {
  NightHost host(NightRun(-1));
  ASSERT_EQ(0, host.Create());
  BurstEngine* e = host.engine;
  // Both manager handles are needed after the release. This one is copied out because the engine
  // record that holds it is among the freed blocks; rw can still be read later because its record
  // stays in the host's block.
  const MemHandle engineMem = e->hMemMgr;
  EXPECT_EQ(3, MMemTestLiveBlocks(engineMem)) << "engine record, result and live preview";
  // Mode -1: both matrices wait for a direction that never comes.
  EXPECT_EQ(0, e->stResult.width);
  EXPECT_EQ(0, e->stUIImage.height);
  BurstCommonRW* rw = e->pCommonRW;
  EXPECT_EQ(0, NLN_ReleaseEngine(&host.engine));
  EXPECT_EQ(nullptr, host.engine);
  EXPECT_EQ(0, MMemTestLiveBlocks(engineMem));
  EXPECT_EQ(0, MMemTestErrors(engineMem));
  EXPECT_EQ(1, MMemTestLiveBlocks(rw->hMemMgr)) << "the record hooks free nothing; the record stays in the block";
  // The first release set the handle to null, so this passes a valid pointer to a null handle; the
  // next line passes no pointer at all.
  EXPECT_EQ(2, NLN_ReleaseEngine(&host.engine));
  EXPECT_EQ(2, NLN_ReleaseEngine(nullptr));
}

TEST(NightShot, VersionIsTheBurstEnginesVersion) {
  VersionRecord night, burst;
  // Both records start with the same filler, so bytes the calls leave alone, padding included,
  // compare equal in the memcmp below. The filler also keeps the number checks from passing on
  // untouched memory.
  std::memset(&night, 0x55, sizeof night);
  std::memset(&burst, 0x55, sizeof burst);
  ASSERT_EQ(0, NLN_GetVersionInfo(&night));
  ASSERT_EQ(0, NPSL_GetVersionInfo(&burst));
  EXPECT_EQ(3u, night.major);
  EXPECT_EQ(5u, night.minor);
  EXPECT_EQ(12021u, night.build);
  EXPECT_EQ(247u, night.revision);
  EXPECT_EQ(0, std::memcmp(&night, &burst, sizeof night));
  EXPECT_EQ(2, NLN_GetVersionInfo(nullptr));
}

TEST(NightShot, CreationRefusesBadInitRecordsAndBlocksBelowThePlan) {
  // One refused creation: change edits the record after the host has sized its block, and may be
  // null when the small engine pool alone causes the refusal. The expected code is 2 for a bad
  // argument and 4 for a block that cannot hold the plan.
  struct Case {
    const char* name;
    void (*change)(NightShotEngineInitParam*);
    int64_t enginePool;
    int32_t code;
  };
  // The 4 MB cut leaves 16,452,488 - 4,194,304 = 12,258,184 bytes, short of the pools' end at
  // 16,452,360. The 512 KB engine pool has 524,288 bytes, while the result's luma alone takes 1281
  // x 480 = 614,880.
  const Case cases[] = {
      {"odd frame width", [](NightShotEngineInitParam* p) { p->i32ImageWidth = 641; }, 3 << 20, 2},
      {"odd frame height", [](NightShotEngineInitParam* p) { p->i32ImageHeight = 479; }, 3 << 20, 2},
      {"no preview", [](NightShotEngineInitParam* p) { p->i32PreviewWidth = 0; }, 3 << 20, 2},
      {"negative ring", [](NightShotEngineInitParam* p) { p->i32RingSize = -7; }, 3 << 20, 2},
      {"huge ring", [](NightShotEngineInitParam* p) { p->i32RingSize = 5000; }, 3 << 20, 2},
      {"no block", [](NightShotEngineInitParam* p) { p->pMem = nullptr; }, 3 << 20, 2},
      {"block ends inside the pools", [](NightShotEngineInitParam* p) { p->i32MemSize -= 4 << 20; }, 0, 4},
      {"engine pool below the result", nullptr, 512 << 10, 4},
      {"negative block size", [](NightShotEngineInitParam* p) { p->i32MemSize = -1; }, 3 << 20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NightHost host(NightRun(0), c.enginePool);
    if (c.change) c.change(&host.param);
    const long managed = MMemTestManagedLiveBlocks();
    // A made-up handle shows whether a failed creation touches the output. It must be cleared
    // before the host goes out of scope, or the destructor would try to release it.
    host.engine = reinterpret_cast<BurstEngineHandle>(0x1234);
    EXPECT_EQ(c.code, NLN_InitialEngine(&host.param, &host.engine));
    EXPECT_EQ(reinterpret_cast<BurstEngineHandle>(0x1234), host.engine) << "the handle is written only on success";
    host.engine = nullptr;
    EXPECT_EQ(managed, MMemTestManagedLiveBlocks()) << "nothing is made before the checks";
  }
  NightHost host(NightRun(0));
  EXPECT_EQ(2, NLN_InitialEngine(nullptr, &host.engine));
  EXPECT_EQ(2, NLN_InitialEngine(&host.param, nullptr));
}

TEST(NightShot, RecordCreationChecksItsPoolsAndUndoesAFailure) {
  // Five pools of 64 KB in one vector. The vector owns the memory, so the records may be left in
  // place when the test ends.
  std::vector<uint8_t> pools(5 << 16);
  NightShotInitParam p{};
  // Both arrays point at the fields of p and must list the pools in the same order, so that index
  // k spoils the base or the size of one pool.
  void** bases[5] = {&p.pMemRW, &p.pMemR, &p.pMemTrack, &p.pMemStitch, &p.pMemNightShot};
  int32_t* sizes[5] = {&p.i32MemRWSize, &p.i32MemRSize, &p.i32MemTrackSize, &p.i32MemStitchSize,
                       &p.i32MemNightShotSize};
  // Restores every field the test spoils, so each refusal has a single cause.
  auto reset = [&] {
    for (int k = 0; k < 5; ++k) {
      *bases[k] = pools.data() + (k << 16);
      *sizes[k] = 1 << 16;
    }
    p.i32ImageWidth = 640;
    p.i32ImageHeight = 480;
  };
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* t = nullptr;
  BurstStitchRecord* s = nullptr;
  NightShotRecord* n = nullptr;
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    reset();
    *bases[k] = nullptr;
    EXPECT_EQ(2, NLN_Initial(&p, &rw, &r, &t, &s, &n));
    reset();
    *sizes[k] = 0;
    EXPECT_EQ(2, NLN_Initial(&p, &rw, &r, &t, &s, &n));
    // A pool too small for its record: 4, and the records made before it are gone.
    reset();
    *sizes[k] = 16;
    const long managed = MMemTestManagedLiveBlocks();
    EXPECT_EQ(4, NLN_Initial(&p, &rw, &r, &t, &s, &n));
    EXPECT_EQ(managed, MMemTestManagedLiveBlocks());
    // Holds for every k: even when the fifth pool fails after the other four were good, the
    // caller's pointer is still null.
    EXPECT_EQ(nullptr, rw);
  }
  reset();
  p.i32ImageHeight = 481;
  EXPECT_EQ(2, NLN_Initial(&p, &rw, &r, &t, &s, &n));
  reset();
  EXPECT_EQ(2, NLN_Initial(&p, &rw, &r, &t, &s, nullptr));
  ASSERT_EQ(0, NLN_Initial(&p, &rw, &r, &t, &s, &n));
  EXPECT_NE(nullptr, n->hMemMgr);
  EXPECT_EQ(0, rw->i32Running);
  EXPECT_EQ(0, s->i32BlendMode);
  EXPECT_EQ(nullptr, t->pBMTracker);
  // The release hooks free nothing and leave the handles set.
  EXPECT_EQ(0, NLN_Release(&rw, &r, &t, &s, &n));
  EXPECT_NE(nullptr, rw);
  EXPECT_NE(nullptr, n);
  EXPECT_EQ(2, NLN_Release(&rw, &r, &t, nullptr, &n));
  // The parameter hooks work on a record that NLN_Release has already been called on, which is
  // possible because that call left it in place.
  EXPECT_EQ(0, NLN_InitialNightShotParameter(n, &p));
  EXPECT_EQ(0, NLN_ReleaseNightShotParameter(&n));
  EXPECT_NE(nullptr, n);
}

}  // namespace
