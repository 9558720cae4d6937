// The task-parallel forms of libstreamlap against the serial forms of liblumisweep, built
// from the same sources: the offset search, the block gain and the point flow must give the
// same bytes with 4 workers, with the thread split, with a task engine whose queue is full
// (every task then runs on the caller's thread) and without memory for the task records.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lumi_burst_steps.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_correct.h"
#include "lumi_imagematrix_pyramid.h"
#include "lumi_tracking.h"
#include "mmem_testing.h"
#include "test_image.h"
#include "value_noise.h"

// The streamlap copies of the shared calls this suite compares (the suite does not take the
// rename header, so that both libraries' names are visible).
extern "C" {
int32_t NPSL_NMCM_CreateTracker(NMCMTracker** handle, int32_t width, int32_t height, int32_t kind, int32_t u1,
                                int32_t u2, MemHandle mem);
void NPSL_NMCM_DestroyTracker(NMCMTracker** handle, MemHandle mem);
int32_t NPSL_NMCM_GlobalMatching(NMCMTracker* t, const uint8_t* gray, const float* pdx, const float* pdy,
                                 float* dx, float* dy, MemHandle mem, void* engine);
int32_t NPSL_NMCM_GlobalMatchingH(NMCMTracker* t, const uint8_t* gray, const float* u1, const float* u2, float* u3,
                                  float* u4, double* matrix, MemHandle mem, void* engine);
int32_t NPSL_NMCM_PointTracking(NMCMTracker* t, const uint8_t* gray, MemHandle mem);
int32_t NPSL_NMCM_360Detection(NMCMTracker* t, const uint8_t* ref, float* dx, float* dy, int32_t* found,
                               MemHandle mem, void* engine);
int NPSL_MPL_PyramidMatch(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                          int32_t mode, int32_t* exposure, int32_t kind, MemHandle mem, void* engine);
}

namespace {

uint8_t Scene(double x, double y) {
  const double v = 128.0 + 80.0 * lumitest::Noise(x, y, 16.0, 3u) + 30.0 * lumitest::Noise(x, y, 4.0, 9u);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

std::vector<uint8_t> Frame(int32_t w, int32_t h, double x0, double y0) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) f[static_cast<size_t>(y) * w + x] = Scene(x + x0, y + y0);
  return f;
}

// A task engine with one worker held by a latch and 32 tasks queued behind it: it takes no
// task until released. The first task is collected before the queued ones finish, so that
// their 32 completions fit the engine's ring of finished ids.
class FullEngine {
 public:
  FullEngine() : engine_(mcvParallelInit(nullptr, 1)) {
    if (!engine_) return;
    first_ = mcvAddTask(engine_, HoldFirst, this);
    while (!started_.load()) std::this_thread::yield();
    for (int i = 0; i < 32; ++i) ids_.push_back(mcvAddTask(engine_, HoldRest, this));
  }
  ~FullEngine() {
    if (!engine_) return;
    Open(&openFirst_);
    EXPECT_EQ(0, mcvWaitTask(engine_, first_));
    Open(&openRest_);
    for (int32_t id : ids_) EXPECT_EQ(0, mcvWaitTask(engine_, id));
    EXPECT_EQ(0, mcvParallelUninit(engine_));
  }
  TaskEngine* get() { return engine_; }
  bool full() { return engine_ && mcvAddTask(engine_, HoldRest, this) == -4; }

 private:
  void Open(bool* gate) {
    {
      std::lock_guard<std::mutex> l(m_);
      *gate = true;
    }
    cv_.notify_all();
  }
  void Wait(const bool* gate) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [gate] { return *gate; });
  }
  static void HoldFirst(void* arg) {
    auto* self = static_cast<FullEngine*>(arg);
    self->started_ = true;
    self->Wait(&self->openFirst_);
  }
  static void HoldRest(void* arg) {
    auto* self = static_cast<FullEngine*>(arg);
    self->Wait(&self->openRest_);
  }
  TaskEngine* engine_;
  int32_t first_ = -1;
  std::vector<int32_t> ids_;
  std::atomic<bool> started_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool openFirst_ = false;
  bool openRest_ = false;
};

class ParallelForms : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = mcvParallelInit(nullptr, 4);
    ASSERT_NE(nullptr, engine_);
    ASSERT_TRUE(full_.full()) << "the held engine takes no further task";
  }
  void TearDown() override { EXPECT_EQ(0, mcvParallelUninit(engine_)); }
  TaskEngine* engine_ = nullptr;
  FullEngine full_;
};

TEST_F(ParallelForms, SearchChoosesTheSerialOffset) {
  struct Case {
    int32_t w, h, shiftX, shiftY, rx, ry, cx, cy;
  };
  // 320 x 180 is the 57,600-pixel size; a centre far off leaves some candidates without
  // overlap. The tasks take a level whose candidates overlap by 1 Mi pixels in all: 15
  // candidates of 80 x 720 stay just below (0.81 Mi), of 100 x 720 just above (1.02 Mi);
  // 120 x 1080 is a 1080p strip; 1100 x 1000 with a single candidate (fewer candidates than
  // workers: the caller alone) and 33 x 1 candidates of 1040 x 32 (more than the threads).
  const Case cases[] = {{320, 180, 7, -2, 10, 4, 0, 0}, {320, 180, 0, 3, 16, 0, 0, 3}, {96, 64, -5, 1, 6, 3, 0, 0},
                        {64, 48, 3, 0, 8, 2, 60, 0},    {320, 180, 2, 2, 0, 0, 2, 2},   {80, 720, 1, -1, 2, 1, 0, 0},
                        {100, 720, -2, 1, 2, 1, 0, 0},  {120, 1080, 1, 1, 2, 1, 0, 0}, {1100, 1000, 0, 0, 0, 0, 0, 0},
                        {1040, 32, 5, 0, 16, 0, 0, 0}};
  std::vector<uint8_t> block(1 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " shift " << c.shiftX << ", " << c.shiftY);
    const std::vector<uint8_t> a = Frame(c.w, c.h, 0, 0);
    const std::vector<uint8_t> b = Frame(c.w, c.h, -c.shiftX, -c.shiftY);
    int32_t sx = c.cx, sy = c.cy;
    const int32_t score = NLS_MPL_PyramidSearch(a.data(), b.data(), c.w, c.h, c.w, &sx, &sy, c.rx, c.ry, nullptr,
                                                nullptr);
    if (c.cx == 0 && c.cy == 0) {
      // The second plane shows the scene moved by the shift: it is found with its sign turned.
      EXPECT_EQ(-c.shiftX, sx) << "the known shift is found";
      EXPECT_EQ(-c.shiftY, sy);
    }
    int32_t px = c.cx, py = c.cy;
    EXPECT_EQ(score, NPSL_MPL_PyramidSearch(a.data(), b.data(), c.w, c.h, c.w, &px, &py, c.rx, c.ry, mem, nullptr));
    EXPECT_EQ(sx, px);
    EXPECT_EQ(sy, py);
    struct Form {
      const char* name;
      TaskEngine* engine;
      bool failRecords;
    };
    const Form forms[] = {{"4 workers", engine_, false}, {"full queue", full_.get(), false},
                          {"no memory for the records", engine_, true}};
    for (const Form& f : forms) {
      SCOPED_TRACE(f.name);
      int32_t qx = c.cx, qy = c.cy;
      if (f.failRecords) MMemTestFailAt(mem, 1, 0);
      EXPECT_EQ(0, NPSL_MPL_PyramidSearch(a.data(), b.data(), c.w, c.h, c.w, &qx, &qy, c.rx, c.ry, mem, f.engine));
      MMemTestFailAt(mem, 0, 0);
      EXPECT_EQ(sx, qx);
      EXPECT_EQ(sy, qy);
      EXPECT_EQ(0, MMemTestLiveBlocks(mem));
    }
  }
  MMemMgrDestroy(mem);
}

TEST_F(ParallelForms, PyramidMatchOfLargeLevelsIsTheSerialMatch) {
  // 1280 x 720 frames: level 0 of the matched strip holds 80 x 720 = 57,600 pixels.
  for (int32_t w : {80, 60}) {
    SCOPED_TRACE(w);
    const int32_t h = 720;
    const std::vector<uint8_t> fa = Frame(w, h, 0, 0), fb = Frame(w, h, 3, -2);
    ImageMatrix ma{}, mb{};
    ASSERT_EQ(0, NLS_MPL_InitializeMatrix(&ma, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr));
    ASSERT_EQ(0, NLS_MPL_InitializeMatrix(&mb, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr));
    ma.plane[0] = const_cast<uint8_t*>(fa.data());
    mb.plane[0] = const_cast<uint8_t*>(fb.data());
    ImageMatrix* pa[4] = {};
    ImageMatrix* pb[4] = {};
    ASSERT_EQ(0, NLS_MPL_AllocPyramid2x2(pa, w, h, w, 0, 3, PIXFMT_GRAY, 4, 2, 4, nullptr));
    ASSERT_EQ(0, NLS_MPL_AllocPyramid2x2(pb, w, h, w, 0, 3, PIXFMT_GRAY, 4, 2, 4, nullptr));
    ASSERT_EQ(0, NLS_MPL_InitializePyramid2x2(&ma, pa, 0, 3, nullptr));
    ASSERT_EQ(0, NLS_MPL_InitializePyramid2x2(&mb, pb, 0, 3, nullptr));
    int32_t sx = 0, sy = 0, ex = 0;
    ASSERT_EQ(0, NLS_MPL_PyramidMatch(pa, pb, 0, 3, &sx, &sy, 0, &ex, 1, nullptr, nullptr));
    for (TaskEngine* e : {engine_, full_.get(), static_cast<TaskEngine*>(nullptr)}) {
      int32_t px = 0, py = 0, pe = 0;
      ASSERT_EQ(0, NPSL_MPL_PyramidMatch(pa, pb, 0, 3, &px, &py, 0, &pe, 1, nullptr, e));
      EXPECT_EQ(sx, px);
      EXPECT_EQ(sy, py);
      EXPECT_EQ(ex, pe);
    }
    NLS_MPL_ReleasePyramid(nullptr, pa, 0, 3);
    NLS_MPL_ReleasePyramid(nullptr, pb, 0, 3);
  }
}

TEST_F(ParallelForms, BlockGainIsTheSerialGain) {
  struct Case {
    uint32_t format;
    int32_t w, h, block, axis;
    bool rect;
  };
  // Areas below 1 Mi of work (a per-column gain counts 1 a pixel where its blocks cover 512
  // pixels and have tables, else 8; a per-row gain 1 a pixel and 2048 a row) stay on the
  // caller's thread; the six cases after the first six lie either side of that. Above it the
  // rows go out in 16 chunks (h = 1025: of 64 or 65 rows), or one a row when there are fewer
  // rows (the last two cases: 11 and 2 rows).
  const Case cases[] = {{PIXFMT_GRAY, 64, 25, 1, 1, false},    {PIXFMT_GRAY, 64, 25, 1, 0, false},
                        {PIXFMT_NV21, 96, 60, 3, 1, false},    {PIXFMT_NV21, 96, 60, 4, 0, true},
                        {PIXFMT_I420, 40, 8, 1, 1, false},     {PIXFMT_GRAY, 200, 133, 2, 1, true},
                        {PIXFMT_GRAY, 2047, 256, 7, 1, false}, {PIXFMT_GRAY, 2048, 256, 7, 1, false},
                        {PIXFMT_GRAY, 2184, 60, 3, 0, false},  {PIXFMT_NV21, 2186, 60, 5, 0, false},
                        {PIXFMT_GRAY, 1024, 1023, 3, 0, false}, {PIXFMT_GRAY, 1024, 1024, 3, 0, false},
                        {PIXFMT_GRAY, 96000, 11, 1, 1, false}, {PIXFMT_GRAY, 70000, 2, 3, 0, false},
                        {PIXFMT_GRAY, 1023, 1025, 7, 1, false}};
  std::vector<uint8_t> block(1 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " block " << c.block << " axis " << c.axis);
    const ImageRect r = {3, 2, c.w - 5, c.h - 1};
    const ImageRect* rect = c.rect ? &r : nullptr;
    std::vector<float> gains(static_cast<size_t>(c.w > c.h ? c.w : c.h));
    for (size_t i = 0; i < gains.size(); ++i)
      gains[i] = i % 5 == 0 ? 1.0005f : static_cast<float>(0.5 + 1.2 * lumitest::Lattice(static_cast<long>(i), 1, 4) * 0.5 + 0.5);
    lumitest::TestImage serial(c.format, c.w, c.h, 3);
    serial.FillRandom(17);
    ASSERT_EQ(0, NLS_MPL_LinearBlockAdjustY(serial.get(), rect, gains.data(), 0, c.block, c.axis, 0, nullptr));
    const std::vector<uint8_t> want = serial.Snapshot();
    struct Form {
      const char* name;
      TaskEngine* engine;
      bool failRecords;
    };
    const Form forms[] = {{"4 workers", engine_, false}, {"full queue", full_.get(), false},
                          {"marks from the heap", engine_, true}, {"no engine", nullptr, false}};
    for (const Form& f : forms) {
      SCOPED_TRACE(f.name);
      lumitest::TestImage img(c.format, c.w, c.h, 3);
      img.FillRandom(17);
      if (f.failRecords) MMemTestFailAt(mem, 1, 0);  // the marks: the call takes them from the heap
      EXPECT_EQ(0, NPSL_MPL_LinearBlockAdjustY(img.get(), rect, gains.data(), 0, c.block, c.axis, f.engine, mem));
      MMemTestFailAt(mem, 0, 0);
      EXPECT_TRUE(want == img.Snapshot());
      EXPECT_EQ(0, MMemTestLiveBlocks(mem));
    }
  }
  lumitest::TestImage img(PIXFMT_GRAY, 16, 16);
  const float g[16] = {1.5f};
  EXPECT_EQ(2, NPSL_MPL_LinearBlockAdjustY(img.get(), nullptr, g, 0, 0, 1, engine_, mem));
  EXPECT_EQ(2, NPSL_MPL_LinearBlockAdjustY(nullptr, nullptr, g, 0, 1, 1, engine_, mem));
  lumitest::TestImage rgb(PIXFMT_RGB888, 16, 16);
  EXPECT_EQ(3, NPSL_MPL_LinearBlockAdjustY(rgb.get(), nullptr, g, 0, 1, 1, engine_, mem));
  MMemMgrDestroy(mem);
}

// One tracker of each library, fed the same frames.
struct TrackerPair {
  TrackerPair(int32_t w, int32_t h) : blockA(8 << 20), blockB(8 << 20) {
    memA = MMemMgrCreate(blockA.data(), blockA.size());
    memB = MMemMgrCreate(blockB.data(), blockB.size());
    EXPECT_EQ(0, NLS_NMCM_CreateTracker(&serial, w, h, 4, 0, 0, memA));
    EXPECT_EQ(0, NPSL_NMCM_CreateTracker(&parallel, w, h, 4, 0, 0, memB));
  }
  ~TrackerPair() {
    NLS_NMCM_DestroyTracker(&serial, memA);
    NPSL_NMCM_DestroyTracker(&parallel, memB);
    EXPECT_EQ(0, MMemTestLiveBlocks(memA));
    EXPECT_EQ(0, MMemTestLiveBlocks(memB));
    MMemMgrDestroy(memA);
    MMemMgrDestroy(memB);
  }
  // Same points, same counts, same flag.
  void ExpectSameState() const {
    ASSERT_EQ(serial->pointCount, parallel->pointCount);
    EXPECT_EQ(serial->matchCount, parallel->matchCount);
    EXPECT_EQ(serial->redetect, parallel->redetect);
    for (int32_t i = 0; i < serial->pointCount; ++i) {
      EXPECT_EQ(serial->prevX[i], parallel->prevX[i]) << i;
      EXPECT_EQ(serial->prevY[i], parallel->prevY[i]) << i;
    }
    EXPECT_EQ(0, std::memcmp(serial->matchPoints, parallel->matchPoints, sizeof serial->matchPoints));
  }
  std::vector<uint8_t> blockA, blockB;
  MemHandle memA, memB;
  NMCMTracker* serial = nullptr;
  NMCMTracker* parallel = nullptr;
};

TEST_F(ParallelForms, PointFlowIsTheSerialFlow) {
  const int32_t w = 320, h = 180;
  struct Form {
    const char* name;
    TaskEngine* engine;  // null: the thread split
  };
  const Form forms[] = {{"4 workers", engine_}, {"thread split", nullptr}, {"full queue", full_.get()}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    TrackerPair tp(w, h);
    ASSERT_NE(nullptr, tp.parallel);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> frame = Frame(w, h, 3.25 * i, 0.5 * i);
      float sx = 0, sy = 0, px = 0, py = 0;
      const int32_t cs = NLS_NMCM_GlobalMatching(tp.serial, frame.data(), nullptr, nullptr, &sx, &sy, tp.memA, nullptr);
      const int32_t cp = NPSL_NMCM_GlobalMatching(tp.parallel, frame.data(), nullptr, nullptr, &px, &py, tp.memB, f.engine);
      EXPECT_EQ(cs, cp);
      EXPECT_EQ(sx, px);
      EXPECT_EQ(sy, py);
      if (i > 0) {
        EXPECT_NEAR(-3.25, sx, 0.3) << "the flow follows the scene (it moves left)";
      }
      tp.ExpectSameState();
    }
    // The return check and the perspective variant on the same trackers.
    const std::vector<uint8_t> ref = Frame(w, h, 2, 0);
    float sx = 0, sy = 0, px = 0, py = 0;
    int32_t fs = 0, fp = 0;
    EXPECT_EQ(0, NLS_NMCM_360Detection(tp.serial, ref.data(), &sx, &sy, &fs, tp.memA, nullptr));
    EXPECT_EQ(0, NPSL_NMCM_360Detection(tp.parallel, ref.data(), &px, &py, &fp, tp.memB, f.engine));
    EXPECT_EQ(sx, px);
    EXPECT_EQ(sy, py);
    EXPECT_EQ(fs, fp);
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> frame = Frame(w, h, 30 + 2.0 * i, 0);
      double ms[9], mp[9];
      EXPECT_EQ(NLS_NMCM_GlobalMatchingH(tp.serial, frame.data(), nullptr, nullptr, nullptr, nullptr, ms, tp.memA),
                NPSL_NMCM_GlobalMatchingH(tp.parallel, frame.data(), nullptr, nullptr, nullptr, nullptr, mp, tp.memB,
                                          f.engine));
      EXPECT_EQ(0, std::memcmp(ms, mp, sizeof ms)) << i;
      tp.ExpectSameState();
    }
  }
}

// The tracker holds at most 18 points: too few to pay for a second thread, so the split
// form tracks them on the calling thread; the bytes are the serial ones either way.
TEST_F(ParallelForms, PointTrackingGivesTheSerialFlow) {
  const int32_t w = 160, h = 120;
  TrackerPair tp(w, h);
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint8_t> frame = Frame(w, h, 1.5 * i, -0.75 * i);
    EXPECT_EQ(NLS_NMCM_PointTracking(tp.serial, frame.data(), tp.memA),
              NPSL_NMCM_PointTracking(tp.parallel, frame.data(), tp.memB));
    tp.ExpectSameState();
  }
}

TEST_F(ParallelForms, ExportedTrackingFormsAgreeAndFlagANarrowSpan) {
  const int32_t w = 320, h = 180;
  for (bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "points in a 4-pixel column" : "points across the frame");
    TrackerPair tasks(w, h), thread(w, h);
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> frame = Frame(w, h, 2.0 * i, 0);
      float dx, dy;
      NPSL_NMCM_GlobalMatching(tasks.parallel, frame.data(), nullptr, nullptr, &dx, &dy, tasks.memB, nullptr);
      NPSL_NMCM_GlobalMatching(thread.parallel, frame.data(), nullptr, nullptr, &dx, &dy, thread.memB, nullptr);
    }
    for (NMCMTracker* t : {tasks.parallel, thread.parallel}) {
      ASSERT_GE(t->pointCount, 3);
      t->redetect = 0;
      if (narrow)
        for (int32_t k = 0; k < t->pointCount; ++k) t->prevX[k] = 100.0f + static_cast<float>(k % 4);
    }
    EXPECT_EQ(0, NPSL_NMCM_TrackPointsByTasks(tasks.memB, tasks.parallel, engine_));
    EXPECT_EQ(0, NPSL_NMCM_TrackPointsByThread(thread.memB, thread.parallel));
    const NMCMTracker* a = tasks.parallel;
    const NMCMTracker* b = thread.parallel;
    ASSERT_EQ(a->pointCount, b->pointCount);
    for (int32_t k = 0; k < a->pointCount; ++k) {
      EXPECT_EQ(a->curX[k], b->curX[k]);
      EXPECT_EQ(a->curY[k], b->curY[k]);
    }
    if (a->pointCount > 0) {
      EXPECT_EQ(narrow ? 1 : 0, a->redetect);
    }
    EXPECT_EQ(a->redetect, b->redetect);
  }
}

}  // namespace
