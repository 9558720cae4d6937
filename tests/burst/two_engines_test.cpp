// Both libraries in one process: the sweep engine and burst engines on their own threads,
// each library bound to its own copies of the shared code.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "burst_runs.h"
#include "lumi_burst.h"
#include "lumi_sweep.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::TestImage;

namespace {

// One burst run of 20 frames and a stop; the number of calls that failed.
int BurstThread(int32_t direction) {
  BurstEngineInitParam p = bursttest::SmallRun(direction);
  int32_t size = 0;
  if (NPSL_GetMemorySize(&p, &size) != 0) return 100;
  std::vector<uint8_t> block(static_cast<size_t>(size));
  p.pMem = block.data();
  BurstEngineHandle e = nullptr;
  if (NPSL_InitialEngine(&p, &e) != 0) return 100;
  TestImage preview(PIXFMT_NV21, 640, 360);
  preview.FillRandom(static_cast<uint32_t>(direction + 7));
  TestImage frame(PIXFMT_NV21, 1280, 720);
  frame.FillRandom(3);
  int failures = 0;
  for (int i = 0; i <= 20; ++i) {
    ImageMatrix* result = nullptr;
    int32_t offset[2], dir, progress;
    // A still scene never decides an open direction: its stop has nothing to stitch (3).
    const int32_t expected = i == 20 && direction == -1 ? 3 : 0;
    if (NPSL_ProcessImage(e, preview.get(), frame.get(), nullptr, i == 20 ? 3 : 0, nullptr, nullptr, &result, offset,
                          &dir, &progress) != expected)
      ++failures;
  }
  if (NPSL_ReleaseEngine(&e) != 0) ++failures;
  if (NPSL_ReleaseEngine(&e) != 0) ++failures;
  return failures;
}

// A sweep of a few uniform frames on its own thread (the sweep keeps to the thread that
// started it); the number of calls that failed.
int SweepThread() {
  float angle = 0.0f;
  int32_t count = 0, length = 0, memory = 0;
  if (NLS_UserConfig(640, 480, 60.0f, 0, 180.0f, 0, 0, 7, 0, &angle, &count, &length, &memory) != 0) return 100;
  std::vector<uint8_t> block(static_cast<size_t>(memory));
  SweepInitParam p{};
  p.memoryBlock = block.data();
  p.memorySize = memory;
  p.mode = 0;
  p.viewAngleH = 60.0f;
  p.viewAngleV = 45.0f;
  p.frameFormat = p.previewFormat = PIXFMT_NV21;
  p.frameWidth = 640;
  p.frameHeight = 480;
  p.trackWidth = 320;
  p.trackHeight = 240;
  p.resultLength = length;
  p.displaySize = 240;
  p.switchDistance = 20;
  NLSHandle h = nullptr;
  if (NLS_Init(&p, &h) != 0) return 100;
  TestImage full(PIXFMT_NV21, 640, 480);
  full.FillConstant(128);
  TestImage preview(PIXFMT_NV21, 640, 480);
  preview.FillConstant(128);
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    ImageMatrix* previewOut = nullptr;
    ImageMatrix* result = nullptr;
    int32_t offset[2], guide[2], outline[8], capture, direction, progress;
    const int32_t status = NLS_Process(&h, full.get(), preview.get(), 0, &previewOut, nullptr, offset, guide, outline,
                                       &capture, &result, &direction, &progress);
    if (status < 0) ++failures;
  }
  if (NLS_Uninit(&h) != 0) ++failures;
  return failures;
}

TEST(TwoLibraries, SweepAndBurstEnginesRunSideBySide) {
  int sweep = -1, burst = -1;
  std::thread a([&] { sweep = SweepThread(); });
  std::thread b([&] { burst = BurstThread(0); });
  a.join();
  b.join();
  EXPECT_EQ(0, sweep);
  EXPECT_EQ(0, burst);
}

TEST(TwoLibraries, BurstEnginesOnTwoThreads) {
  int first = -1, second = -1;
  std::thread a([&] { first = BurstThread(0); });
  std::thread b([&] { second = BurstThread(-1); });
  a.join();
  b.join();
  EXPECT_EQ(0, first);
  EXPECT_EQ(0, second);
}

TEST(TwoLibraries, EachLibraryReportsItsOwnVersion) {
  VersionRecord sweep{}, burst{};
  ASSERT_EQ(0, NLS_GetVersionInfo(&sweep));
  ASSERT_EQ(0, NPSL_GetVersionInfo(&burst));
  EXPECT_STREQ("Norvell_Lumisweep_1.1.12011.7", sweep.version);
  EXPECT_STREQ("Norvell_Panorama_Streamlap_3.5.12021.247", burst.version);
}

}  // namespace
