#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "lumi_resize.h"
#include "lumi_tasks.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Every byte of every row of each plane.
int DifferentRows(const TestImage& a, const TestImage& b) {
  int bad = 0;
  for (int k = 0; k < a.planes(); ++k)
    for (int32_t y = 0; y < a.shape(k).rows; ++y)
      if (std::memcmp(RowPtr(a.matrix(), k, y), RowPtr(b.matrix(), k, y), a.shape(k).bytes) != 0) {
        if (bad < 5) ADD_FAILURE() << "plane " << k << " row " << y << " differs";
        ++bad;
      }
  return bad;
}

bool Untouched(const TestImage& img, uint8_t value) {
  for (int k = 0; k < img.planes(); ++k)
    for (int32_t y = 0; y < img.shape(k).rows; ++y)
      for (int32_t x = 0; x < img.shape(k).bytes; ++x)
        if (RowPtr(img.matrix(), k, y)[x] != value) return false;
  return true;
}

struct Case {
  uint32_t format;
  int32_t sw, sh, dw, dh, pad;
};

// Resizes with the context and with one whole-image call; the two must agree byte for byte.
void ExpectSameAsOneCall(McvResizeMTContext* ctx, const Case& c, int32_t mode) {
  SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.format << std::dec << " " << c.sw << "x" << c.sh
                                  << " -> " << c.dw << "x" << c.dh << " pad " << c.pad << " mode " << mode);
  TestImage src(c.format, c.sw, c.sh, c.pad), one(c.format, c.dw, c.dh, c.pad), banded(c.format, c.dw, c.dh, c.pad);
  src.FillRandom(c.sw * 31 + c.sh);
  one.FillRandom(5);
  banded.FillRandom(5);
  std::vector<uint8_t> buf(12 * c.dw);
  ASSERT_EQ(mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), src.get(), one.get(), mode, 0, c.dh), MCV_OK);
  ASSERT_EQ(mcvResizeMultiThreadsProcess(ctx, src.get(), banded.get(), mode), MCV_OK);
  EXPECT_EQ(DifferentRows(one, banded), 0);
}

class MtResizeFrames : public testing::TestWithParam<Case> {};

// Its own engine (one worker per online processor), and a caller's engine of 7 workers,
// whose 28 bands for 1080, 720 and 541 rows hold 19 or 20, 12 or 13 and 9 or 10 row pairs.
TEST_P(MtResizeFrames, GiveTheBytesOfOneWholeImageCall) {
  HeapLeakCheck leaks;
  for (uint32_t threads : {0u, 7u}) {
    SCOPED_TRACE(threads);
    TaskEngine* engine = threads ? mcvParallelInit(nullptr, threads) : nullptr;
    McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
    ASSERT_NE(ctx, nullptr);
    for (int32_t mode : {0, 2}) ExpectSameAsOneCall(ctx, GetParam(), mode);
    EXPECT_EQ(mcvResizeMultiThreadsUninit(0, ctx), MCV_OK);  // stops the engine either way
  }
}

INSTANTIATE_TEST_SUITE_P(FullFrames, MtResizeFrames,
                         testing::Values(Case{0x802, 1920, 1080, 1280, 720, 0}, Case{0x802, 1920, 1081, 1000, 541, 0},
                                         Case{0x802, 640, 480, 1920, 1081, 0}, Case{0x802, 1920, 1081, 1920, 1080, 8},
                                         Case{0x701, 1920, 1080, 1280, 720, 0},
                                         Case{0x701, 1920, 1081, 1919, 1081, 3}));

TEST(MtResize, BandEdgesForThreeAndFourThreads) {
  // 12 and 16 bands. On a destination wide enough to be banded: heights where bands are
  // empty (6, 7, 20) and uneven (100); on a narrow one: even (480) and with an odd last row
  // (481) bands, and frames below 2^16 pixels, which run alone (3 to 100 rows).
  for (uint32_t threads : {3u, 4u}) {
    TaskEngine* engine = mcvParallelInit(nullptr, threads);
    ASSERT_NE(engine, nullptr);
    McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
    ASSERT_NE(ctx, nullptr);
    for (int32_t dh : {3, 6, 7, 100, 480, 481})
      for (uint32_t f : {0x802u, 0x701u}) ExpectSameAsOneCall(ctx, {f, 320, 243, 250, dh, 0}, 0);
    for (int32_t dh : {6, 7, 20, 100})
      for (uint32_t f : {0x802u, 0x701u}) ExpectSameAsOneCall(ctx, {f, 9000, 243, 12000, dh, 0}, 0);
    EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);
    EXPECT_EQ(mcvParallelEngineCores(engine), threads);
    EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);
  }
}

// Destinations below 2^16 pixels are resized by the calling thread alone, larger ones in
// bands: both sides of that size give the bytes of one call.
TEST(MtResize, EitherSideOfTheAloneSizeGivesTheSameBytes) {
  TaskEngine* engine = mcvParallelInit(nullptr, 4);
  ASSERT_NE(engine, nullptr);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  ASSERT_NE(ctx, nullptr);
  for (int32_t dh : {255, 256, 257})
    for (uint32_t f : {0x802u, 0x701u})
      for (int32_t mode : {0, 2}) ExpectSameAsOneCall(ctx, {f, 641, 363, 256, dh, 5}, mode);
  EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);
}

// A task that holds its worker until the test lets it go.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  static void Run(void* p) {
    Hold* h = static_cast<Hold*>(p);
    h->started++;
    std::unique_lock<std::mutex> lock(h->m);
    h->cv.wait(lock, [h] { return h->open; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Every worker of a shared engine is busy with someone else's task: the calling thread
// resizes every band itself, the queued tasks find nothing left, and the call returns before
// the workers are free, with the bytes of one call.
TEST(MtResize, WorkersBusyElsewhereLeaveEveryBandToTheCaller) {
  TaskEngine* engine = mcvParallelInit(nullptr, 2);
  ASSERT_NE(engine, nullptr);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  ASSERT_NE(ctx, nullptr);
  Hold hold;
  const int32_t held[2] = {mcvAddTask(engine, Hold::Run, &hold), mcvAddTask(engine, Hold::Run, &hold)};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  while (hold.started.load() < 2) std::this_thread::yield();
  for (uint32_t f : {0x802u, 0x701u}) ExpectSameAsOneCall(ctx, {f, 1920, 1080, 1280, 720, 0}, 0);
  hold.Release();
  for (int32_t id : held) EXPECT_EQ(mcvWaitTask(engine, id), MCV_OK);
  EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);
}

TEST(MtResize, RefusedCallsWriteNothing) {
  HeapLeakCheck leaks;
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(nullptr);
  ASSERT_NE(ctx, nullptr);
  TestImage src(0x802, 64, 48), dst(0x802, 32, 24);
  src.FillRandom(1);
  dst.FillConstant(0x33);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(nullptr, src.get(), dst.get(), 0), MCV_ERR_NULL);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, nullptr, dst.get(), 0), MCV_ERR_NULL);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, src.get(), nullptr, 0), MCV_ERR_NULL);
  TestImage gray(0x701, 64, 48);
  gray.FillRandom(2);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, gray.get(), dst.get(), 0), MCV_ERR_UNSUPPORTED);
  struct Sizes {
    int32_t sw, sh, dw, dh;
  };
  for (const Sizes& s : {Sizes{64, 48, 2, 24}, Sizes{64, 48, 32, 2}, Sizes{64, 2, 32, 24}}) {
    TestImage a(0x802, s.sw, s.sh), b(0x802, s.dw, s.dh);
    a.FillRandom(3);
    b.FillConstant(0x33);
    EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, a.get(), b.get(), 0), MCV_ERR_UNSUPPORTED);
    EXPECT_TRUE(Untouched(b, 0x33));
  }
  // Formats the bands cannot resize pass the checks; the destination stays as it was.
  TestImage i420a(0x601, 64, 48), i420b(0x601, 32, 24);
  i420a.FillRandom(4);
  i420b.FillConstant(0x33);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, i420a.get(), i420b.get(), 0), MCV_OK);
  EXPECT_TRUE(Untouched(i420b, 0x33));
  EXPECT_TRUE(Untouched(dst, 0x33));
  EXPECT_EQ(mcvResizeMultiThreadsUninit(0, ctx), MCV_OK);
  EXPECT_EQ(mcvResizeMultiThreadsUninit(0, nullptr), MCV_ERR_NULL);
  mcvResizeBandTask(nullptr);
}

TEST(MtResize, BandBuffersThatCannotBeAllocated) {
  HeapLeakCheck leaks;
  TaskEngine* engine = mcvParallelInit(nullptr, 4);
  ASSERT_NE(engine, nullptr);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  ASSERT_NE(ctx, nullptr);
  TestImage src(0x802, 320, 240), one(0x802, 200, 150), banded(0x802, 200, 150);
  src.FillRandom(6);
  one.FillConstant(0);
  banded.FillConstant(0);
  std::vector<uint8_t> buf(12 * 200);
  ASSERT_EQ(mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), src.get(), one.get(), 0, 0, 150), MCV_OK);
  // One band's buffer fails: the resize takes one of its own and the band is still written.
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, src.get(), banded.get(), 0), MCV_OK);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(DifferentRows(one, banded), 0);
  // Nothing can be allocated: no band is written, and nothing breaks or leaks.
  TestImage none(0x802, 200, 150);
  none.FillConstant(0x44);
  MMemTestFailAt(nullptr, 1, 1);
  EXPECT_EQ(mcvResizeMultiThreadsProcess(ctx, src.get(), none.get(), 0), MCV_OK);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_TRUE(Untouched(none, 0x44));
  EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);
}

}  // namespace
