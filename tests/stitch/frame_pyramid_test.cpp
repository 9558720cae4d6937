/*
 * Checks the luma pyramids that the stitcher builds from camera frames: how many levels a frame
 * size gives, what pixels the levels hold and who owns their memory. Pixel results are compared
 * with references computed here, level by level, so an error in the engine cannot carry into the
 * expected values. The builder's share flag decides the cleanup: a pyramid borrowing the frame's
 * luma goes through the release that spares level 0, a copied one through the full release, and
 * the slot array is freed separately afterwards. The last test runs a real engine through offer,
 * worker and stitch to check the order in which pyramids and frame copies go.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::TestImage;

namespace {

TEST(StitchFramePyramid, LevelCountsFollowThePixelCount) {
  struct Case {
    int32_t w, h, levels;
  } cases[] = {{64, 48, 0},     {64, 49, 1},     {640, 480, 4}, {1280, 720, 5},
               {1920, 1080, 5}, {3264, 2448, 6}, {0, 0, 0},     {-64, 480, 0}};
  for (const Case& c : cases) {
    // Starts at -1 because several cases expect 0: a call that wrote nothing would otherwise pass
    // them.
    int32_t levels = -1;
    RSE_SAMCalcPyramidLayer(&levels, c.w, c.h);
    // Independent count: the largest L with (w h) / 4^(L-1) > 3072.
    int32_t ref = 0;
    // 64 x 49 is 3136 pixels, above 3072, so one level counts; a quarter of that, 784, ends the
    // loop. 64 x 48 is exactly 3072 and gives none, as the comparison is strict.
    if (c.w > 0 && c.h > 0)
      while (static_cast<double>(c.w) * c.h / std::pow(4.0, ref) > 3072.0) ++ref;
    EXPECT_EQ(levels, c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(levels, ref) << c.w << "x" << c.h;
  }
  RSE_SAMCalcPyramidLayer(nullptr, 640, 480);
}

// Three levels need a sixteenth of the pixel count, rounded down, to exceed 3072. 4 x 12290 gives
// 49160 / 16 = 3072 and is refused, 4 x 12292 gives 3073 and passes; 256 x 192 lands exactly on
// 3072 and is refused too.
TEST(StitchFramePyramid, EngineRefusesFramesWithFewerThanThreeLevels) {
  HeapLeakCheck leaks;
  // 4 x 12290 has more than 49152 pixels but only two levels.
  struct Case {
    int32_t w, h, code;
  } cases[] = {{4, 12290, 2}, {4, 12292, 0}, {256, 194, 0}, {256, 192, 2}};
  for (const Case& c : cases) {
    RseContext* ctx = nullptr;
    EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, c.w, c.h, PIXFMT_NV21, 0, 5), c.code) << c.w << "x" << c.h;
    int32_t levels = 0;
    RSE_SAMCalcPyramidLayer(&levels, c.w, c.h);
    EXPECT_EQ(levels >= 3, c.code == 0);
    // Also runs after a refused init, so the release has to cope with whatever the failed call
    // left in the handle.
    RSE_Unit(&ctx);
  }
}

TEST(StitchFramePyramid, FeatureLevelIsTwoAndThePendingPairsAreEmptied) {
  NprsEngine e{};
  // Stale values go in first; on a zeroed engine the checks for an emptied list would pass without
  // the call doing anything.
  e.nPendingCount = 7;
  e.nPendingPairs[3][1] = 9;
  e.nFeatureLevel = 5;
  RSE_SAMCalcFASTLayer(&e);
  EXPECT_EQ(e.nFeatureLevel, 2);
  EXPECT_EQ(e.nPendingCount, 0);
  EXPECT_EQ(e.nPendingPairs[3][1], 0);
  RSE_SAMCalcFASTLayer(nullptr);
}

// Mean of 2x2 blocks of a level, written independently.
std::vector<uint8_t> Halve(const std::vector<uint8_t>& up, int32_t W, int32_t H) {
  // An odd size skips its first column or row, so the blocks end on the last pixel: W = 5 gives w
  // = 2 and ox = 1, pairing columns 1-2 and 3-4.
  const int32_t w = W / 2, h = H / 2, ox = W & 1, oy = H & 1;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = ox + 2 * x, sy = oy + 2 * y;
      // The sum is formed in int, so four bytes cannot overflow it, and the division truncates: 1,
      // 2, 2, 2 give 7 / 4 = 1.
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          (up[sy * W + sx] + up[sy * W + sx + 1] + up[(sy + 1) * W + sx] + up[(sy + 1) * W + sx + 1]) / 4);
    }
  return out;
}

TEST(StitchFramePyramid, SharedLumaOfAnNv21FrameAndItsLevels) {
  HeapLeakCheck leaks;
  TestImage frame(PIXFMT_NV21, 1280, 720);
  frame.FillRandom(77);
  ImagePyramid pyr = nullptr;
  ASSERT_EQ(RSE_SAMBuildOnePyramid(&pyr, frame.get(), 5, 1, nullptr), 0);
  ASSERT_NE(pyr, nullptr);
  EXPECT_EQ(pyr[0]->plane[0], frame.get()->plane[0]);  // the frame's own luma
  EXPECT_EQ(pyr[0]->pitch[0], 1280);
  std::vector<uint8_t> ref(1280 * 720);
  for (int32_t y = 0; y < 720; ++y)
    for (int32_t x = 0; x < 1280; ++x) ref[y * 1280 + x] = LumaAt(frame.matrix(), x, y);
  const int32_t sizes[5][2] = {{1280, 720}, {640, 360}, {320, 180}, {160, 90}, {80, 45}};
  for (int k = 1; k < 5; ++k) {
    // The reference is packed, with a row length equal to its width, while the engine's level is
    // read through its own pitch.
    ref = Halve(ref, sizes[k - 1][0], sizes[k - 1][1]);
    const ImageMatrix* m = pyr[k];
    ASSERT_EQ(m->format, static_cast<uint32_t>(PIXFMT_GRAY));
    ASSERT_EQ(m->width, sizes[k][0]);
    ASSERT_EQ(m->height, sizes[k][1]);
    int bad = 0;
    for (int32_t y = 0; y < m->height; ++y)
      for (int32_t x = 0; x < m->width; ++x) bad += m->plane[0][y * m->pitch[0] + x] != ref[y * m->width + x];
    EXPECT_EQ(bad, 0) << "level " << k;
  }
  // The level range is inclusive, 0 to 4 for five levels. Level 0's plane belongs to the frame,
  // which still needs it for the guard check below.
  EXPECT_EQ(RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, pyr, 0, 4), 0);
  MMemFree_EX(nullptr, pyr);
  EXPECT_TRUE(frame.GuardsIntact());
}

TEST(StitchFramePyramid, CopiedLevelZeroIsBrightened) {
  HeapLeakCheck leaks;
  // trunc(255 (v / 255)^0.7) at the values the table is known by.
  const int pairs[][2] = {{0, 0}, {1, 5}, {16, 36}, {64, 96}, {128, 157}, {200, 215}, {255, 255}};
  TestImage frame(PIXFMT_YUYV, 256, 64);
  frame.FillConstant(0);
  // Values change every two columns and are the same in all rows, so a 2x2 block at an even column
  // holds a single value.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 256; ++x) lumitest::SetLumaAt(*frame, x, y, static_cast<uint8_t>(pairs[(x / 2) % 7][0]));
  ImagePyramid pyr = nullptr;
  ASSERT_EQ(RSE_SAMBuildOnePyramid(&pyr, frame.get(), 3, 0, nullptr), 0);
  ASSERT_NE(pyr[0]->plane[0], frame.get()->plane[0]);
  for (int32_t x = 0; x < 256; ++x) {
    const int want = pairs[(x / 2) % 7][1];
    EXPECT_EQ(pyr[0]->plane[0][5 * pyr[0]->pitch[0] + x], want) << x;
    // Against the formula in double precision.
    const int v = pairs[(x / 2) % 7][0];
    // Guards the table itself: 128 gives 255 x 0.617 = 157.4, truncated to 157.
    EXPECT_EQ(want, static_cast<int>(255.0 * std::pow(v / 255.0, 0.7)));
  }
  // The first block is black in both rows, so its mean stays 0 after brightening.
  EXPECT_EQ(pyr[1]->plane[0][0], (2 * pairs[0][1] + 2 * pairs[0][1]) / 4);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(nullptr, pyr, 0, 2), 0);
  MMemFree_EX(nullptr, pyr);
}

TEST(StitchFramePyramid, BadFramesAreRefusedAndNothingIsLeft) {
  HeapLeakCheck leaks;
  TestImage frame(PIXFMT_NV21, 64, 48, 8);  // padded rows cannot be shared with pitch = width
  frame.FillRandom(5);
  // A non-null start value makes the next check meaningful: the refused call itself has to clear
  // the caller's pointer.
  ImagePyramid pyr = reinterpret_cast<ImagePyramid>(&frame);
  EXPECT_EQ(RSE_SAMBuildOnePyramid(&pyr, frame.get(), 3, 1, nullptr), 2);
  EXPECT_EQ(pyr, nullptr);
  EXPECT_EQ(RSE_SAMBuildOnePyramid(&pyr, nullptr, 3, 1, nullptr), 2);
  EXPECT_EQ(RSE_SAMBuildOnePyramid(&pyr, frame.get(), 0, 0, nullptr), 2);
  EXPECT_EQ(RSE_SAMBuildOnePyramid(nullptr, frame.get(), 3, 0, nullptr), 2);
  // A padded frame is fine when copied.
  ASSERT_EQ(RSE_SAMBuildOnePyramid(&pyr, frame.get(), 3, 0, nullptr), 0);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(nullptr, pyr, 0, 2), 0);
  MMemFree_EX(nullptr, pyr);
}

TEST(StitchFramePyramid, EveryAllocationFailingInTurnReturnsFourAndLeaksNothing) {
  for (int share = 0; share < 2; ++share) {
    SCOPED_TRACE(share ? "shared luma" : "copied luma");
    TestImage frame(PIXFMT_NV21, 320, 240);
    frame.FillRandom(9);
    std::vector<uint8_t> block(2 << 20);
    MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
    ImagePyramid pyr = nullptr;
    const int made = lumitest::ExpectEveryAllocationFailureClean(
        pool->hMemMgr,
        [&] {
          const int32_t code = RSE_SAMBuildOnePyramid(&pyr, frame.get(), 4, share, pool);
          // A failed build must hand back null, since the caller then has nothing to release.
          if (code != 0) {
            EXPECT_EQ(pyr, nullptr);
          }
          return code;
        },
        [&] {
          if (share)
            RSE_MPL_ReleasePyrMem_Y_Save_0(pool, pyr, 0, 3);
          else
            RSE_MPL_ReleasePyrMem(pool, pyr, 0, 3);
          MMemFree_EX(pool, pyr);
          pyr = nullptr;
        });
    // Shared: 1 slot array + 4 records + 3 planes = 8. Copying adds level 0's plane, making 9. A
    // change in how the builder allocates has to be reflected here.
    EXPECT_EQ(made, share ? 8 : 9);  // slots, four records, the planes of levels (0,) 1, 2, 3
    // Counted while the pool still exists; the pool in turn is destroyed before the vector that
    // backs it goes out of scope.
    EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
    MMemMgrDestroy_EX(pool);
  }
}

TEST(StitchFramePyramid, ReleasedFrameCopiesLeaveNoPyramidPointingAtThem) {
  HeapLeakCheck leaks;
  // The test builds the pyramids and projected entries itself.
  RSE_TestSetSkipFrameSteps(1);
  // A failed ASSERT returns early, so a destructor resets the process-wide switch; otherwise later
  // tests would run with the frame steps skipped.
  struct Restore {
    ~Restore() { RSE_TestSetSkipFrameSteps(0); }
  } restore;
  RseContext* ctx = nullptr;
  ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, 256, 200, PIXFMT_NV21, 0, 5), 0);
  TestImage img(PIXFMT_NV21, 256, 200);
  img.FillRandom(4);
  ASSERT_EQ(RSE_AddImage(ctx, img.get(), 0, 0), 0);
  // The offset differs from the first frame's, because a repeated offset counts as no motion and
  // would not fill a second slot.
  ASSERT_EQ(RSE_AddImage(ctx, img.get(), 40, 0), 0);
  NprsEngine* e = ctx->pEngine;
  ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);  // the worker has handled both frames
  ASSERT_EQ(e->nProjectedCount, 2);
  // Pyramids that share the copies' luma, and two projected entries for the stitch to count.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RSE_SAMBuildOnePyramid(&e->pFrames[i].pPyramid, e->pSrcImages[i], e->nPyramidLevels, 1, nullptr), 0);
    // Without real sharing, the pointer checks after the stitch would prove nothing about pyramids
    // outliving the copies.
    ASSERT_EQ(e->pFrames[i].pPyramid[0]->plane[0], e->pSrcImages[i]->plane[0]);
    // An empty image record: the render rejects it without reading pixels.
    e->pProjected[i].pBuffer = MMemAlloc_EX(nullptr, sizeof(ImageMatrix) + sizeof(MMMask));
    MMemSet(e->pProjected[i].pBuffer, 0, sizeof(ImageMatrix) + sizeof(MMMask));
    // Buffer and mask share one allocation, sized for both records, so the mask pointer is not a
    // block of its own.
    e->pProjected[i].pMask = e->pProjected[i].pBuffer;
  }
  ImageMatrix* result = nullptr;
  // The return code is left unchecked: only the state of the copies and pyramids afterwards
  // matters here.
  RSE_Stitch(ctx, &result);
  for (int i = 0; i < 2; ++i) {
    // The stand-in frames cannot be rendered: frame 0's copy stays for the first-frame result.
    if (i > 0) {
      EXPECT_EQ(e->pSrcImages[i], nullptr);
    }
    // The alignment stage of the stitch releases the pyramids before the copies go.
    EXPECT_EQ(e->pFrames[i].pPyramid, nullptr) << i;
  }
  RSE_Unit(&ctx);
}

}  // namespace
