/*
 * Tests the sweep engine at three levels: the context filled by NLS_InitialEngine, the four
 * records made by NPLS_InitialModule, and the full NLS_Init and NLS_Uninit pair. Small helpers
 * build the parameter records, and the expected sizes follow from their numbers. Where a
 * HeapLeakCheck is used it is declared first, so that it is destroyed last, after the engines are
 * released. The full-init tests also depend on process-wide state, namely the working directory
 * and two globals, which their fixture saves and restores.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interface_lumisweep.h"
#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "mem_checks.h"

namespace {

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;

// The mode field receives flag bits here, the form NLS_InitialEngine is tested with. Records meant
// for NLS_Init carry a mode number instead, such as the 0 that Host passes. Fields not set stay
// zero, so there is no memory block unless a test adds one.
SweepInitParam CopyRecord(int32_t flags, int32_t rotation, int32_t tw, int32_t th, int32_t fw, int32_t fh,
                          int32_t resultLength, int32_t display) {
  SweepInitParam p{};
  p.mode = flags;
  p.viewAngleH = 60.0f;
  p.viewAngleV = 45.0f;
  p.frameFormat = PIXFMT_NV21;
  p.previewFormat = PIXFMT_NV21;
  p.frameWidth = fw;
  p.frameHeight = fh;
  p.trackWidth = tw;
  p.trackHeight = th;
  p.resultLength = resultLength;
  p.displaySize = display;
  p.rotation = rotation;
  return p;
}

// A context on the heap, filled and released again.
struct EngineOnHeap {
  SweepEngine* e = nullptr;
  int32_t rc = 0;
  explicit EngineOnHeap(const SweepInitParam& p) {
    e = static_cast<SweepEngine*>(MMemAlloc(nullptr, sizeof(SweepEngine)));
    MMemSet(e, 0, sizeof(*e));
    rc = NLS_InitialEngine(e, &p, nullptr);
  }
  // Release also runs after a refused initialization, so the tests of bad sizes check that a
  // partly filled context can be released too.
  ~EngineOnHeap() { EXPECT_EQ(NLS_ReleaseEngine(&e), 0); }
};

TEST(SweepEngineContext, ScalesLimitsAndCropGeometry) {
  HeapLeakCheck leaks;
  // 1920 x 1080 over 320 x 240: the smaller ratio 4.5; result 4500 is 1000 tracking pixels.
  EngineOnHeap h(CopyRecord(0x40, 180, 320, 240, 1920, 1080, 4500, 480));
  ASSERT_EQ(h.rc, 0);
  SweepEngine& e = *h.e;
  EXPECT_EQ(e.orientation, 2);
  // The two ratios are 1920 / 320 = 6 and 1080 / 240 = 4.5. The smaller one also converts the
  // result length, 4500 / 4.5 = 1000.
  EXPECT_FLOAT_EQ(e.fullScale, 4.5f);
  EXPECT_EQ(e.speedLimitX, 32);
  EXPECT_EQ(e.speedLimitY, 24);
  // The display size 480 over the tracking height 240 gives 2, so the 1000 x 240 panorama becomes
  // a 2000 x 480 preview and the 320 x 240 frame a 640 x 480 display frame.
  EXPECT_FLOAT_EQ(e.displayScale, 2.0f);
  EXPECT_EQ(e.previewImage.width, 2000);
  EXPECT_EQ(e.previewImage.height, 480);
  EXPECT_EQ(e.previewCanvas.width, 2000);
  EXPECT_EQ(e.previewCanvasCopy.height, 480);
  EXPECT_EQ(e.displayFrame.width, 640);
  EXPECT_EQ(e.displayFrame.height, 480);
  EXPECT_EQ(e.panoramaSize.width, 1000);
  EXPECT_EQ(e.panoramaSize.height, 240);
  // The panorama record carries only a size; it has no pixels of its own.
  EXPECT_EQ(e.panoramaSize.plane[0], nullptr);
  EXPECT_EQ(e.previewImage.plane[0][0], 0x00);  // filled black
  EXPECT_EQ(e.previewImage.plane[1][0], 0x80);
  EXPECT_EQ(e.switchDistance, 20);
  EXPECT_EQ(e.running, 1);
  EXPECT_EQ(e.direction, -1);
  // Half of the 60 degree view spans half of the 320 pixels, which gives about 277.1.
  EXPECT_NEAR(e.focalX, 320.0 / (2.0 * std::tan(30.0 * M_PI / 180.0)), 1e-3);
  // A stale format word on the result image must not keep the other images from being freed.
  e.resultImage.format = 0x804;
}

// Same numbers as the horizontal case with width and height exchanged: the ratio is still 4.5 and
// the display scale 480 / 240 = 2, so the 1000-pixel length and the 320-pixel frame side now show
// up as heights of 2000 and 640.
TEST(SweepEngineContext, VerticalSweepExchangesTheAxes) {
  HeapLeakCheck leaks;
  EngineOnHeap h(CopyRecord(0x40, 90, 240, 320, 1080, 1920, 4500, 480));
  ASSERT_EQ(h.rc, 0);
  EXPECT_EQ(h.e->orientation, 3);
  EXPECT_EQ(h.e->previewImage.width, 480);
  EXPECT_EQ(h.e->previewImage.height, 2000);
  EXPECT_EQ(h.e->displayFrame.height, 640);
  EXPECT_EQ(h.e->panoramaSize.width, 240);
  EXPECT_EQ(h.e->panoramaSize.height, 1000);
}

TEST(SweepEngineContext, RefusesSizesThatWouldDivideByZero) {
  HeapLeakCheck leaks;
  struct Case {
    // Besides the zero sizes, the list has a rotation that is not a quarter turn and a tracking
    // height of 4, which is refused although it is not zero.
    int32_t rotation, tw, th, fw;
  } cases[] = {{45, 320, 240, 1920}, {0, 0, 240, 1920}, {0, 320, 0, 1920}, {0, 320, 4, 1920}, {0, 320, 240, 0}};
  for (const Case& c : cases) {
    EngineOnHeap h(CopyRecord(0x40, c.rotation, c.tw, c.th, c.fw, 1080, 4500, 480));
    EXPECT_EQ(h.rc, 2) << c.rotation << " " << c.tw << "x" << c.th;
  }
}

TEST(SweepEngineContext, OneSidedStartOffsetsAndLateSideChoice) {
  HeapLeakCheck leaks;
  struct Case {
    int32_t flags, rotation;
    float x, y;
    // Flags 0x20 and 0x10 start at opposite ends with directions 0 and 1. At rotation 90 the
    // offset moves to y and its sign flips. With 0x40, or with both side bits set, there is no
    // offset and the direction stays open at -1.
    int32_t direction;
  } cases[] = {{0x20, 0, -680.0f, 0.0f, 0}, {0x10, 0, 680.0f, 0.0f, 1},   {0x40, 0, 0.0f, 0.0f, -1},
               {0x30, 0, 0.0f, 0.0f, -1},   {0x20, 90, 0.0f, 680.0f, 0}, {0x10, 90, 0.0f, -680.0f, 1}};
  for (const Case& c : cases) {
    const bool v = c.rotation == 90;
    // Both the tracking and the full frame are turned for rotation 90, which keeps the scale at
    // 4.5 and the size of the expected offset at 680.
    EngineOnHeap h(CopyRecord(c.flags, c.rotation, v ? 240 : 320, v ? 320 : 240, v ? 1080 : 1920,
                              v ? 1920 : 1080, 4500, 480));
    ASSERT_EQ(h.rc, 0);
    EXPECT_FLOAT_EQ(h.e->startOffsetX, c.x) << c.flags << " " << c.rotation;
    EXPECT_FLOAT_EQ(h.e->startOffsetY, c.y) << c.flags << " " << c.rotation;
    EXPECT_EQ(h.e->direction, c.direction);
  }
  EngineOnHeap h(CopyRecord(0x30, 0, 320, 240, 1920, 1080, 4500, 480));
  ASSERT_EQ(h.rc, 0);
  // With 0x30 the side is still open. Choosing side 1 must leave the same flags, direction and
  // offset as starting with 0x10, the second case above.
  EXPECT_EQ(NLS_ReInitialEngine(h.e, 1), 0);
  EXPECT_EQ(h.e->flags, 0x10u);
  EXPECT_EQ(h.e->direction, 1);
  EXPECT_FLOAT_EQ(h.e->startOffsetX, 680.0f);
}

// Describes a 320 x 240 NV21 plan. Fields not assigned stay zero, and the tests vary only the
// flags, the orientation and the track slice size.
SweepModulePlan HeapPlan(uint32_t flags, int32_t orientation, int32_t trackBlock) {
  SweepModulePlan plan{};
  plan.orientation = orientation;
  plan.flags = flags;
  plan.trackSliceSize = trackBlock;
  plan.trackPixelLimit = 82944;
  plan.trackerDirection = -1;
  plan.frameFormat = PIXFMT_NV21;
  plan.trackWidth = 320;
  plan.trackHeight = 240;
  plan.displayScale = 1.0f;
  return plan;
}

// Holds the four output pointers of one NPLS_InitialModule call. There is no destructor, so a test
// has to call Release after each successful Create, before it creates again and before its leak
// check ends.
struct Records {
  LumisweepParameter* s = nullptr;
  SweepTrackParameter* t = nullptr;
  SweepStitchParameter* p = nullptr;
  FaceCheckParameter* f = nullptr;
  int32_t Create(const SweepModulePlan& plan, int32_t count, int32_t sx, int32_t sy) {
    return NPLS_InitialModule(&plan, count, sx, sy, &s, &t, &p, &f);
  }
  void Release() { EXPECT_EQ(NPLS_Release(&s, &t, &p, &f), 0); }
};

// slotTable stores x, y pairs and slotLimit counts pairs, so the x values sit at even indices.
std::vector<int32_t> Xs(const CaptureUnit& u) {
  std::vector<int32_t> xs;
  for (int32_t k = 0; k < u.slotLimit; ++k) xs.push_back(u.slotTable[2 * k]);
  return xs;
}

TEST(SweepRecords, SlotTablesOfBothSweepKinds) {
  HeapLeakCheck leaks;
  Records r;
  // Nine frames are the first one at the origin plus (9 - 1) / 2 = 4 slots on each side, spaced by
  // 100. The origin is in neither table.
  ASSERT_EQ(r.Create(HeapPlan(0x40, 2, 1 << 20), 9, 100, 0), 0);
  EXPECT_EQ(Xs(r.s->units[0]), (std::vector<int32_t>{100, 200, 300, 400}));
  EXPECT_EQ(Xs(r.s->units[1]), (std::vector<int32_t>{-100, -200, -300, -400}));
  EXPECT_EQ(r.s->units[0].direction, -1);
  EXPECT_EQ(r.s->slotSpacingX, 100);
  // The track record has its own manager even without a block, for the tracker.
  EXPECT_NE(r.t->memHandle, nullptr);
  EXPECT_EQ(r.t->trackImage.width, 320);
  EXPECT_EQ(r.t->sensor.stillStats->stillState, -1);
  // The expression gives 16 * 8 = 128 for the tracking width of 320.
  EXPECT_EQ(r.p->minOverlapWidth, 16 * (4 * 320 / 160));
  EXPECT_EQ(r.p->maxOverlapWidth, 32);
  EXPECT_EQ(r.f->firstMarker, -1);
  r.Release();

  // An even count keeps the first frame plus both halves within it.
  ASSERT_EQ(r.Create(HeapPlan(0x40, 2, 0), 10, 100, 0), 0);
  // Ten frames still give 4 slots a side, since 1 + 4 + 4 = 9 fits and five a side would need 11.
  EXPECT_EQ(r.s->units[0].slotLimit, 4);
  r.Release();

  ASSERT_EQ(r.Create(HeapPlan(0x20, 2, 0), 9, 100, 0), 0);
  // A one-sided sweep puts all 9 - 1 = 8 slots in one table. They run from three steps behind the
  // origin to four ahead and include the origin itself.
  EXPECT_EQ(Xs(r.s->units[0]), (std::vector<int32_t>{-300, -200, -100, 0, 100, 200, 300, 400}));
  // The side that is not swept gets no table, so its pointer must not be read.
  EXPECT_EQ(r.s->units[1].slotTable, nullptr);
  r.Release();

  ASSERT_EQ(r.Create(HeapPlan(0x10, 3, 0), 5, 0, 50), 0);
  // This has to be fatal, because the loop below reads four pairs from the table. For orientation
  // 3 the positions are in y: -50, 0, 50 and 100.
  ASSERT_EQ(r.s->units[1].slotLimit, 4);
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(r.s->units[1].slotTable[2 * k + 1], (k - 1) * 50);
  r.Release();
}

TEST(SweepRecords, BadPlansAndEveryFailedAllocation) {
  HeapLeakCheck leaks;
  Records r;
  SweepModulePlan plan = HeapPlan(0x40, 2, 1 << 20);
  EXPECT_EQ(NPLS_InitialModule(&plan, 9, 100, 0, &r.s, &r.t, &r.p, nullptr), 2);
  EXPECT_EQ(NPLS_InitialModule(nullptr, 9, 100, 0, &r.s, &r.t, &r.p, &r.f), 2);
  // An odd tracking height is refused, and so is orientation 4 below.
  plan.trackHeight = 241;
  EXPECT_EQ(r.Create(plan, 9, 100, 0), 2);
  plan = HeapPlan(0x40, 4, 0);
  EXPECT_EQ(r.Create(plan, 9, 100, 0), 2);
  // Refused calls must leave the pointers null, as there is nothing to release.
  EXPECT_EQ(r.s, nullptr);
  EXPECT_EQ(NPLS_Release(nullptr, nullptr, nullptr, nullptr), 2);

  plan = HeapPlan(0x40, 2, 1 << 20);
  // A failed allocation has to return 4, the driver's default, which keeps it apart from the 2 of
  // a bad argument.
  const int n = ExpectEveryAllocationFailureClean(
      nullptr, [&] { return r.Create(plan, 9, 100, 0); }, [&] { r.Release(); });
  // Guards against a driver run that hardly allocates and so proves little.
  EXPECT_GT(n, 5);
}

// A working directory of its own, so the threshold file is the test's.
class SweepInitTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sweep_init_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // NLS_Init can change both globals, so the old values are kept for TearDown; otherwise the
    // result of other tests would depend on their order.
    limit_ = i32LimitMaxCount;
    threshold_ = g_nparallaxThreshold;
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory. The full path is used, so
    // this works from any working directory.
    std::remove((dir_ + "/lumisweep_threshold.txt").c_str());
    EXPECT_EQ(chdir(old_.c_str()), 0);
    rmdir(dir_.c_str());
    i32LimitMaxCount = limit_;
    g_nparallaxThreshold = threshold_;
  }
  void WriteThresholds(const char* text) {
    FILE* f = std::fopen("lumisweep_threshold.txt", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  static SweepInitParam Host() {
    SweepInitParam p = CopyRecord(0, 0, 320, 240, 320, 240, 1200, 240);
    return p;
  }
  // Block for a frame count, with `extra` bytes beyond what just fits.
  static int64_t BlockFor(SweepInitParam p, int32_t count, int64_t extra) {
    SweepInitParam copy = p;
    EXPECT_EQ(NLS_ModeToFlags(&copy, &p), 0);
    NLS_CalcTrackingSize(&copy);
    int32_t s, a, b, c, d;
    EXPECT_EQ(NLS_PlanMemoryParts(&copy, count, &s, &a, &b, &c, &d), 0);
    // Widening the first term makes the whole sum 64-bit, so large parts cannot overflow. On top
    // of the five parts come 6 * 256 = 1536 bytes and 2 MiB.
    return int64_t{s} + a + b + c + d + 6 * 256 + 2 * 1024 * 1024 + extra;
  }
  std::string dir_, old_;
  int32_t limit_ = 0, threshold_ = 0;
};

TEST_F(SweepInitTest, NullArgumentsAndBadRecords) {
  HeapLeakCheck leaks;
  SweepInitParam p = Host();
  NLSHandle h = nullptr;
  EXPECT_EQ(NLS_Init(nullptr, &h), 2);
  EXPECT_EQ(NLS_Init(&p, nullptr), 2);
  EXPECT_EQ(NLS_Uninit(nullptr), 2);
  EXPECT_EQ(NLS_Uninit(&h), 2);
  struct Case {
    // The field number selects which member of a valid record is spoiled, so each case has a
    // single fault. Mode 0x30 is refused here, though the same value is accepted as flags by
    // NLS_InitialEngine.
    int32_t field, value;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 45}, {4, 0x30}, {4, 7}};
  for (const Case& c : cases) {
    SweepInitParam q = Host();
    if (c.field == 0) q.frameWidth = c.value;
    if (c.field == 1) q.frameHeight = c.value;
    if (c.field == 2) q.displaySize = c.value;
    if (c.field == 3) q.rotation = c.value;
    if (c.field == 4) q.mode = c.value;
    EXPECT_EQ(NLS_Init(&q, &h), 2) << c.field << " " << c.value;
    EXPECT_EQ(h, nullptr);
  }
  // The lock is still usable after the refused calls.
  testing::internal::CaptureStdout();
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(NLS_Uninit(&h), 0);
  EXPECT_EQ(h, nullptr);
}

TEST_F(SweepInitTest, DefaultViewAnglesReachTheStitchEngine) {
  HeapLeakCheck leaks;
  SweepInitParam p = Host();
  // One zero angle is enough to replace both: the given 40 degrees is dropped as well, and the
  // pair 54.8 and 30.6 is used.
  p.viewAngleH = 0.0f;
  p.viewAngleV = 40.0f;
  NLSHandle h = nullptr;
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  EXPECT_FLOAT_EQ(h->stitchHandle->fViewAngleHorz, 54.8f);
  EXPECT_FLOAT_EQ(h->stitchHandle->fViewAngleVert, 30.6f);
  EXPECT_EQ(h->stitchHandle->params.bOneSided, 0);
  // A view angle of 0 would make the tangent in the focal length zero, so finite values show that
  // the defaults were applied before the division.
  EXPECT_TRUE(std::isfinite(h->focalX));
  EXPECT_TRUE(std::isfinite(h->focalY));
  EXPECT_EQ(NLS_Uninit(&h), 0);
}

TEST_F(SweepInitTest, ThresholdFileLines) {
  // The last number on a line with the key counts, so 12,30 gives 30, and a later key line without
  // a number resets the value to 0. Numbers on other lines are ignored, and one that is too large
  // ends at INT_MAX. Each line is echoed with an extra newline.
  struct Case {
    const char* text;
    int32_t value;
    const char* echo;
  } cases[] = {
      {"first line\r\nparallax_threshold=12,30\n", 30, "first line\n\nparallax_threshold=12,30\n\n"},
      {"first line\nparallax_threshold=12,30\nparallax_threshold\n", 0,
       "first line\n\nparallax_threshold=12,30\n\nparallax_threshold\n\n"},
      {"x 5 parallax_threshold 7\n\nno key 9\n", 7, "x 5 parallax_threshold 7\n\n\n\nno key 9\n\n"},
      {"parallax_threshold 99999999999999999999\n", INT_MAX, nullptr},
  };
  for (const Case& c : cases) {
    WriteThresholds(c.text);
    // None of the cases expects 80, so a value left unread cannot pass by chance.
    g_nparallaxThreshold = 80;
    SweepInitParam p = Host();
    NLSHandle h = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(NLS_Init(&p, &h), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nparallaxThreshold, c.value) << c.text;
    // The overflow case has no expected echo, and its output is not compared.
    if (c.echo) {
      EXPECT_EQ(out, c.echo);
    }
    EXPECT_EQ(NLS_Uninit(&h), 0);
  }
  // A file without the key leaves the value; no file gives 10000.
  WriteThresholds("nothing here\n");
  g_nparallaxThreshold = 55;
  SweepInitParam p = Host();
  NLSHandle h = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_nparallaxThreshold, 55);
  EXPECT_EQ(NLS_Uninit(&h), 0);
  std::remove("lumisweep_threshold.txt");
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  EXPECT_EQ(g_nparallaxThreshold, 10000);
  EXPECT_EQ(NLS_Uninit(&h), 0);
}

TEST_F(SweepInitTest, BlockTooSmallForTheLimitLowersIt) {
  SweepInitParam p = Host();
  const int64_t size = BlockFor(p, 8, 1);
  // Makes sure the block is really too small for 10 frames; otherwise a limit of 8 would not be
  // the right expectation.
  ASSERT_LE(size, BlockFor(p, 10, 0));
  std::vector<uint8_t> block(static_cast<size_t>(size));
  p.memoryBlock = block.data();
  p.memorySize = static_cast<int32_t>(size);
  i32LimitMaxCount = 10;
  // Read after the block exists, so only allocations made by the engine could change the counts.
  const long heapBefore = MMemTestAllocCount(nullptr);
  const long liveBefore = MMemTestLiveBlocks(nullptr);
  NLSHandle h = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(NLS_Init(&p, &h), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(i32LimitMaxCount, 8);
  EXPECT_EQ(h->stitchHandle->nMaxImageCount, 8);
  EXPECT_EQ(h->sweepParam->frameCount, 8);
  const uint8_t* lo = block.data();
  const uint8_t* hi = lo + block.size();
  // The context, its records, the preview pixels and the global buffer must all lie inside the
  // caller's block, which therefore has to outlive NLS_Uninit.
  for (const void* q : {static_cast<const void*>(h), static_cast<const void*>(h->sweepParam),
                        static_cast<const void*>(h->trackParam), static_cast<const void*>(h->faceParam),
                        static_cast<const void*>(h->previewImage.plane[0]),
                        static_cast<const void*>(pu8RoamshotBuffer)}) {
    EXPECT_TRUE(q >= lo && q < hi);
  }
  EXPECT_EQ(NLS_Uninit(&h), 0);
  // With a block nothing comes from the heap.
  EXPECT_EQ(MMemTestAllocCount(nullptr), heapBefore);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), liveBefore);
  EXPECT_EQ(pu8RoamshotBuffer, nullptr);

  // A block that fits nothing is refused.
  i32LimitMaxCount = 0;
  p.memorySize = 4 * 1024 * 1024;
  EXPECT_EQ(NLS_Init(&p, &h), 2);
  EXPECT_EQ(h, nullptr);
}

TEST_F(SweepInitTest, EveryFailedAllocationUnwindsWithoutABlock) {
  SweepInitParam p = Host();
  i32LimitMaxCount = 5;
  NLSHandle h = nullptr;
  testing::internal::CaptureStdout();
  const int n = ExpectEveryAllocationFailureClean(
      nullptr, [&] { return NLS_Init(&p, &h); }, [&] { EXPECT_EQ(NLS_Uninit(&h), 0); });
  testing::internal::GetCapturedStdout();
  EXPECT_GT(n, 8);
  // The buffer pointer is global, so it must be null again after the last release, or it would
  // point at freed memory.
  EXPECT_EQ(pu8RoamshotBuffer, nullptr);
}

}  // namespace
