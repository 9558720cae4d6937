/*
 * Runs the whole burst engine the way a host does: plan the memory, create the engine in one
 * caller-owned block, feed frames and commands, and release it. Most engine tests build a fresh
 * BurstHost, because each command changes state that later calls depend on, and many write into
 * the engine's records directly to reach a state that would otherwise need a real sweep. Refused
 * arguments are expected to give 2 and failed allocations 4. The value -77 marks outputs that a
 * call must leave alone, and the allocation counters of the memory hooks show whether anything was
 * leaked or taken from the heap.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "burst_host.h"
#include "lumi_burst.h"
#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using bursttest::BurstHost;
using bursttest::SmallRun;
using lumitest::TestImage;

namespace {

// ---- memory plan ----

TEST(BurstPlan, BlockSizesOfKnownRuns) {
  // Live previews NV21 unless the case says otherwise. Mode 7 plans no result block: the
  // d = 0 plan less its 2560 x 720 NV21 result. Gray and YUYV live previews: budgets
  // roundUp4(n) + M and 2M with n = 57,604 and M = 115,200 in the d = -1 plan.
  struct Case {
    const char* name;
    int32_t direction;
    uint32_t uiFormat;
    bool large;
    int32_t expected;
  };
  // The auto plan exceeds the left edge plan by 2,150,400 bytes. That is the difference between an
  // NV21 result of 1280 x 2560 (4,915,200) and one of 2560 x 720 (2,764,800), since an undecided
  // run must have room for the larger shape.
  const Case cases[] = {
      {"auto direction", -1, PIXFMT_NV21, false, 9069464},
      {"left edge", 0, PIXFMT_NV21, false, 6919064},
      {"4000 x 3000 frames", 0, PIXFMT_NV21, true, 63069464},
      {"mode outside the range", 7, PIXFMT_NV21, false, 6919064 - 2764800},
      {"gray live preview", -1, PIXFMT_GRAY, false, 9069464 - 2 * 259208 + 2 * 172804},
      {"packed live preview", -1, PIXFMT_YUYV, false, 9069464 - 2 * 259208 + 2 * 230400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstEngineInitParam p = SmallRun(c.direction);
    p.u32UIFormat = c.uiFormat;
    // Only the sizes that differ from the small run are replaced; the direction and the formats
    // stay as the case set them.
    if (c.large) {
      p.i32PreviewWidth = 640;
      p.i32PreviewHeight = 480;
      p.i32ImageWidth = 4000;
      p.i32ImageHeight = 3000;
      p.i32ResultLength = 12000;
      p.i32UIWidthH = 1200;
      p.i32UIHeightH = 300;
      p.i32UIWidthV = 300;
      p.i32UIHeightV = 1200;
    }
    int32_t size = -1;
    EXPECT_EQ(0, NPSL_GetMemorySize(&p, &size));
    EXPECT_EQ(c.expected, size);
  }
}

TEST(BurstPlan, RefusesEmptySizesAndPlansPastThirtyOneBits) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer and each one
    // changes a single aspect of a valid parameter set.
    void (*change)(BurstEngineInitParam*);
  };
  const Case cases[] = {
      {"preview width 0", [](BurstEngineInitParam* p) { p->i32PreviewWidth = 0; }},
      {"preview height -4", [](BurstEngineInitParam* p) { p->i32PreviewHeight = -4; }},
      {"frame width 0", [](BurstEngineInitParam* p) { p->i32ImageWidth = 0; }},
      {"frame height 0", [](BurstEngineInitParam* p) { p->i32ImageHeight = 0; }},
      {"length 0", [](BurstEngineInitParam* p) { p->i32ResultLength = 0; }},
      {"live preview width 0", [](BurstEngineInitParam* p) { p->i32UIWidthH = 0; }},
      {"live preview height 0", [](BurstEngineInitParam* p) { p->i32UIHeightH = 0; }},
      {"vertical live preview width 0", [](BurstEngineInitParam* p) { p->i32UIWidthV = 0; }},
      {"vertical live preview height 0", [](BurstEngineInitParam* p) { p->i32UIHeightV = 0; }},
      {"result past 31 bits", [](BurstEngineInitParam* p) { p->i32ResultLength = 2000000000; }},
      {"live preview past 31 bits", [](BurstEngineInitParam* p) { p->i32UIWidthH = p->i32UIHeightH = 40000; }},
      {"tiny live preview against a long result",
       [](BurstEngineInitParam* p) {
         p->i32ResultLength = 2;
         p->i32UIWidthH = p->i32UIWidthV = 1000000;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run is horizontal, yet a zero vertical live preview size is refused too: all sizes are
    // checked, whichever direction is asked for.
    BurstEngineInitParam p = SmallRun(0);
    c.change(&p);
    int32_t size = -77;
    EXPECT_EQ(2, NPSL_GetMemorySize(&p, &size));
    EXPECT_EQ(-77, size);
    // pMem is given real memory so that the refusal comes from the sizes and not from a missing
    // block. The 64 KiB would be far too small for the valid small run, which needs 6,919,064
    // bytes.
    std::vector<uint8_t> block(1 << 16);
    p.pMem = block.data();
    BurstEngineHandle e = nullptr;
    EXPECT_EQ(2, NPSL_InitialEngine(&p, &e));
    EXPECT_EQ(nullptr, e);
  }
  BurstEngineInitParam p = SmallRun(0);
  int32_t size = 0;
  EXPECT_EQ(2, NPSL_GetMemorySize(nullptr, &size));
  EXPECT_EQ(2, NPSL_GetMemorySize(&p, nullptr));
}

// ---- creation, a run and the release ----

TEST(BurstEngineRun, TwentyFramesAndAStopInThePlannedBlockWithoutHeapOrLeaks) {
  // Taken before the host exists and compared after its scope has closed, so the teardown of the
  // host is part of the balance.
  const long managed = MMemTestManagedLiveBlocks();
  {
    BurstHost host(SmallRun(0));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    // Every record, pool and pixel block lies inside the caller's block.
    const uint8_t* lo = host.begin();
    const uint8_t* hi = lo + host.size();
    // These are start addresses from the engine record, its sub-records and the pixel planes. An
    // allocation that bypassed the planned block would fall outside the range from lo to hi.
    const void* inside[] = {e, e->pCommonRW, e->pCommonR, e->pTrack, e->pStitch, e->stResult.plane[0],
                            e->stUIImage.plane[0], e->pCommonRW->pKeptOffsetX, e->pStitch->pFrameRects,
                            e->pTrack->stTrackImage.plane[0], e->pTrack->pBMTracker};
    for (const void* p : inside) {
      EXPECT_GE(static_cast<const uint8_t*>(p), lo);
      EXPECT_LT(static_cast<const uint8_t*>(p), hi);
    }
    EXPECT_EQ(2560, e->stResult.width);
    EXPECT_EQ(720, e->stResult.height);
    // A new result is not zeroed but filled: luma 0x28 and chroma 0x80, the neutral value in YUV,
    // so unpasted areas appear as dark gray.
    EXPECT_EQ(0x28, e->stResult.plane[0][0]);
    EXPECT_EQ(0x80, e->stResult.plane[1][0]);
    EXPECT_EQ(640, e->stUIImage.width);
    EXPECT_EQ(180, e->stUIImage.height);
    EXPECT_FLOAT_EQ(4.0f, e->f32ResultToUIScaleX);
    EXPECT_FLOAT_EQ(4.0f, e->f32ResultToUIScaleY);

    // Counted after the creation, so the comparison below covers the twenty frames, the stop with
    // its stitch, and both releases.
    const long heap = MMemTestAllocCount(nullptr);
    for (int i = 0; i < 20; ++i) {
      BurstHost::Out o = host.Process(0);
      ASSERT_EQ(0, o.code) << "frame " << i;
      EXPECT_EQ(&e->stResult, o.result);
      EXPECT_EQ(0, o.progress);
      EXPECT_EQ(0, o.direction);
    }
    EXPECT_EQ(20, e->pCommonRW->i32FrameCount);
    EXPECT_EQ(1, e->pCommonRW->i32Running);
    // Command 3 ends the run and stitches within the same call, so no further call is needed
    // before the result can be read.
    BurstHost::Out stop = host.Process(3);
    EXPECT_EQ(0, stop.code);
    EXPECT_EQ(0, e->pCommonRW->i32Running);
    EXPECT_EQ(1, e->i32Stitched);
    EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle()));
    // The release clears the caller's handle, which is what makes the second one harmless. A null
    // pointer to the handle is a different case and gives 2, as checked at the end.
    EXPECT_EQ(nullptr, host.engine());
    EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle())) << "a second release finds nothing to free";
    EXPECT_EQ(heap, MMemTestAllocCount(nullptr)) << "the run took memory from the heap";
  }
  EXPECT_EQ(managed, MMemTestManagedLiveBlocks()) << "blocks left in the engine's managers";
  EXPECT_EQ(0, MMemTestLastDestroyLeaks());
  EXPECT_EQ(2, NPSL_ReleaseEngine(nullptr));
}

// Walks a single failure through the creation: round n lets the nth managed allocation fail, until
// a round completes with no failure at all. In each round the number of live blocks must return to
// its starting value, whether the creation failed or made an engine.
TEST(BurstEngineRun, EveryFailingAllocationOfTheCreationGivesFourAndLeavesNothing) {
  const long managed = MMemTestManagedLiveBlocks();
  BurstHost host(SmallRun(-1));
  int clean = 0;
  for (long n = 1; n < 1000 && !clean; ++n) {
    MMemTestFailManagedAt(n);
    const int32_t code = host.Create();
    // Disarmed directly after the creation, so that the release and the next round do not run into
    // a failure left pending.
    MMemTestFailManagedAt(0);
    if (code == 0) {
      // The task engine is started without testing the result: a failure there still makes
      // an engine, which then runs serially.
      const bool taskFailed = host.engine()->pCommonRW->pTaskEngine == nullptr;
      EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle()));
      // A return of 0 does not yet prove that nothing failed, because a missing task engine is
      // tolerated. The walk ends at the first round that has a task engine too.
      if (!taskFailed) clean = static_cast<int>(n);
    } else {
      EXPECT_EQ(4, code) << "allocation " << n;
      EXPECT_EQ(nullptr, host.engine());
    }
    EXPECT_EQ(managed, MMemTestManagedLiveBlocks()) << "allocation " << n;
  }
  // Guards the test itself: if the hook never fired, round 1 would already look clean, and if no
  // round ever succeeded, clean would still be 0.
  EXPECT_GT(clean, 10) << "the creation makes more allocations than that";
}

// ---- command flow ----

TEST(BurstEngineCommands, StopCommandsEndTheRunReportTheCoveredRectangleAndStitchOnce) {
  // Commands 3, 1, -1 and -5 all stop the run, while -2 in the next test does not, so negative
  // commands are not treated alike.
  for (int32_t command : {3, 1, -1, -5}) {
    SCOPED_TRACE(command);
    BurstHost host(SmallRun(0));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    ASSERT_EQ(0, host.Process(0).code);
    // Covered area of the result (x scale 2560 / 640, y scale 720 / 180); the left edge
    // rounds up to even, the right edge down.
    e->pCommonRW->stCoveredRect = ImageRect{1, 40, 1001, 720};
    // The stop first evens the covered edges, 1 to 2 and 1001 to 1000, then reports the live
    // preview rectangle, then stitches, which trims the length from 998 to 62 * 16 = 992.
    BurstHost::Out o = host.Process(command);
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(0, e->pCommonRW->i32Running);
    EXPECT_EQ(0, e->pCommonRW->i32UIActive);
    EXPECT_EQ(1, e->i32Stitched);
    // The stitch then crops the covered length (998) down to a multiple of 16.
    EXPECT_EQ(2, e->pCommonRW->stCoveredRect.left);
    EXPECT_EQ(2 + 992, e->pCommonRW->stCoveredRect.right);
    // w = 998 -> 249.5 -> 249 -> 248; h = 680 -> 170; top 40 -> 10.
    EXPECT_EQ(0, o.rect.left);
    EXPECT_EQ(10, o.rect.top);
    EXPECT_EQ(248, o.rect.right);
    EXPECT_EQ(180, o.rect.bottom);
    EXPECT_EQ(&e->stResult, o.result);
    EXPECT_EQ(&e->stUIImage, o.ui);

    // A second stop only reports; frames after the stitch track nothing.
    BurstHost::Out again = host.Process(command);
    EXPECT_EQ(0, again.code);
    EXPECT_EQ(1, e->i32Stitched);
    EXPECT_EQ(248, again.rect.right);
    EXPECT_EQ(0, again.progress);
    // A frame command after the stitch returns 0 without raising the frame count, so a host may
    // keep sending frames after the stop.
    BurstHost::Out later = host.Process(0);
    EXPECT_EQ(0, later.code);
    EXPECT_EQ(1, e->pCommonRW->i32FrameCount);
  }
}

TEST(BurstEngineCommands, OtherCommandsChangeNothingAndReportTheLastOutputs) {
  for (int32_t command : {2, 4, 6, -2, 5}) {
    SCOPED_TRACE(command);
    BurstHost host(SmallRun(0));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    ASSERT_EQ(0, host.Process(0).code);
    // Written by hand so that the values reported below can come from nowhere but the stored
    // outputs; an ignored command must not recompute or clear them.
    e->ai32LastOffset[0] = 12;  // as the last frame would have left them
    e->i32Progress = 7;
    BurstHost::Out o = host.Process(command);
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(1, e->pCommonRW->i32Running);
    EXPECT_EQ(0, e->i32Stitched);
    EXPECT_EQ(1, e->pCommonRW->i32FrameCount);
    EXPECT_EQ(12, o.offset[0]);
    EXPECT_EQ(7, o.progress);
    EXPECT_EQ(0, o.rect.left);
  }
}

TEST(BurstEngineCommands, FramesWhileTheLivePreviewIsOffOnlyReport) {
  BurstHost host(SmallRun(0));
  ASSERT_EQ(0, host.Create());
  BurstEngine* e = host.engine();
  // Switching off the live preview also stops the tracking: the call succeeds, but the frame is
  // not counted and nothing is stitched.
  e->pCommonRW->i32UIActive = 0;
  BurstHost::Out o = host.Process(0);
  EXPECT_EQ(0, o.code);
  EXPECT_EQ(0, e->pCommonRW->i32FrameCount);
  EXPECT_EQ(0, e->i32Stitched);
  e->pCommonRW->i32UIActive = 1;
  // With the live preview back on, a stored progress of 100 holds back the frames in the same way,
  // so both conditions have to allow a frame before it is counted.
  e->i32Progress = 100;
  host.Process(0);
  EXPECT_EQ(0, e->pCommonRW->i32FrameCount);
}

TEST(BurstEngineCommands, AutoDirectionShapesTheMatricesWhenTheDirectionIsDecided) {
  struct Case {
    int32_t decided;
    int32_t resultW, resultH, uiW, uiH;
  };
  const Case cases[] = {{0, 2560, 720, 640, 180}, {1, 2560, 720, 640, 180}, {2, 1280, 2560, 180, 640},
                        {3, 1280, 2560, 180, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decided);
    BurstHost host(SmallRun(-1));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    // An undecided engine already owns its pixel blocks, but width and height stay 0 until the
    // direction is known. Code that reads the matrices has to test the sizes, not the pointers.
    EXPECT_EQ(0, e->stResult.width);
    EXPECT_EQ(0, e->stResult.height);
    EXPECT_EQ(0, e->stUIImage.width);
    EXPECT_EQ(0, e->stUIImage.height);
    // Remembered to show that shaping changes only sizes and pitches. The four plane addresses
    // fixed at creation must serve both the horizontal and the vertical shape.
    uint8_t* const planes[4] = {e->stResult.plane[0], e->stResult.plane[1], e->stUIImage.plane[0],
                                e->stUIImage.plane[1]};
    ASSERT_NE(nullptr, planes[0]);
    ASSERT_NE(nullptr, planes[2]);
    // Undecided frames leave the shapes as they are.
    ASSERT_EQ(0, host.Process(0).code);
    EXPECT_EQ(0, e->stResult.width);
    // The frame selection decides: the next call shapes both in the blocks made at creation.
    // No live preview output is asked for, so the refresh of the kept frame leaves the shapes.
    e->pCommonRW->i32Direction = c.decided;
    int32_t direction = -77;
    EXPECT_EQ(0, NPSL_ProcessImage(e, host.preview().get(), host.frame().get(), nullptr, 0, nullptr, nullptr, nullptr,
                                   nullptr, &direction, nullptr));
    EXPECT_EQ(c.decided, direction);
    EXPECT_EQ(c.resultW, e->stResult.width);
    EXPECT_EQ(c.resultH, e->stResult.height);
    EXPECT_EQ(c.uiW, e->stUIImage.width);
    EXPECT_EQ(c.uiH, e->stUIImage.height);
    EXPECT_EQ(c.uiW, e->i32UIWidth);
    EXPECT_EQ(c.uiH, e->i32UIHeight);
    // The two scales can differ: a vertical run has 1280 / 180 = 7.11 in x and 2560 / 640 = 4 in
    // y. Converting a rectangle with one scale for both axes would give a wrong size.
    EXPECT_FLOAT_EQ(static_cast<float>(c.resultW) / c.uiW, e->f32ResultToUIScaleX);
    EXPECT_FLOAT_EQ(static_cast<float>(c.resultH) / c.uiH, e->f32ResultToUIScaleY);
    EXPECT_EQ(planes[0], e->stResult.plane[0]);
    EXPECT_EQ(planes[1], e->stResult.plane[1]);
    EXPECT_EQ(planes[2], e->stUIImage.plane[0]);
    EXPECT_EQ(planes[3], e->stUIImage.plane[1]);
    // The chroma plane of the new shape still ends inside the block made for the old one.
    const int64_t resultBlock = 1280LL * 2560 * 3 / 2;
    EXPECT_LE((e->stResult.plane[1] - e->stResult.plane[0]) + int64_t{e->stResult.pitch[1]} * (e->stResult.height / 2),
              resultBlock);
  }
}

// An unknown mode is accepted at creation but gets no pixel blocks, so the fault shows up as 2 on
// the first frame and again on the stop. The engine must still be released like any other.
TEST(BurstEngineCommands, ModeOutsideTheRangeMakesAnEngineThatIsNeverShaped) {
  for (int32_t mode : {6, 7, -2, 100}) {
    SCOPED_TRACE(mode);
    BurstHost host(SmallRun(mode));
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    EXPECT_EQ(nullptr, e->stResult.plane[0]);
    EXPECT_EQ(nullptr, e->stUIImage.plane[0]);
    EXPECT_EQ(0, e->stResult.width);
    EXPECT_EQ(mode, e->pCommonRW->i32Direction);
    e->pCommonRW->i32Direction = 0;  // even a decided direction shapes nothing
    EXPECT_EQ(2, host.Process(0).code) << "the kept frame has no buffer to go into";
    EXPECT_EQ(0, e->stResult.width);
    EXPECT_EQ(2, host.Process(3).code) << "nothing was pasted: the stitch has no result";
    EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle()));
    EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle()));
  }
}

TEST(BurstEngineCommands, HostImagesAreCheckedBeforeAnythingIsWritten) {
  BurstHost host(SmallRun(0));
  ASSERT_EQ(0, host.Create());
  BurstEngine* e = host.engine();
  TestImage smallPreview(PIXFMT_NV21, 320, 180);
  TestImage grayPreview(PIXFMT_GRAY, 640, 360);
  // NV12 has the same plane sizes as NV21 and differs in the order of its chroma bytes, so only
  // the format field can give this frame away.
  TestImage nv12Frame(PIXFMT_NV12, 1280, 720);
  TestImage tallFrame(PIXFMT_NV21, 1280, 722);
  TestImage noChroma(PIXFMT_NV21, 640, 360);
  noChroma.get()->plane[1] = nullptr;
  TestImage shortRows(PIXFMT_NV21, 1280, 720);
  // A pitch of 1000 is less than the 1280 pixels of a row, so reading the image row by row would
  // run into the following rows.
  shortRows.get()->pitch[0] = 1000;
  struct Case {
    const char* name;
    const ImageMatrix* preview;
    const ImageMatrix* frame;
  };
  const Case cases[] = {
      {"preview of another size", smallPreview.get(), host.frame().get()},
      {"frame of another format", host.preview().get(), nv12Frame.get()},
      {"frame of another size", host.preview().get(), tallFrame.get()},
      {"preview without its chroma plane", noChroma.get(), host.frame().get()},
      {"frame rows shorter than the image", host.preview().get(), shortRows.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstHost::Out o = host.Process(0, c.preview, c.frame);
    EXPECT_EQ(2, o.code);
    // A refused call must leave the outputs as the host had set them, and the frame count shows
    // that the engine's own state has not moved either.
    EXPECT_EQ(reinterpret_cast<ImageMatrix*>(-77), o.result);
    EXPECT_EQ(-77, o.progress);
    EXPECT_EQ(-77, o.rect.left);
    EXPECT_EQ(0, e->pCommonRW->i32FrameCount);
  }
  // A gray preview of the creation size is tracked like the others.
  EXPECT_EQ(0, host.Process(0, grayPreview.get(), host.frame().get()).code);
  BurstHost::Out o;
  EXPECT_EQ(2, NPSL_ProcessImage(nullptr, host.preview().get(), host.frame().get(), nullptr, 0, &o.ui, &o.rect,
                                 &o.result, o.offset, &o.direction, &o.progress));
  EXPECT_EQ(2, NPSL_ProcessImage(e, nullptr, host.frame().get(), nullptr, 0, &o.ui, &o.rect, &o.result, o.offset,
                                 &o.direction, &o.progress));
  EXPECT_EQ(2, NPSL_ProcessImage(e, host.preview().get(), nullptr, nullptr, 0, &o.ui, &o.rect, &o.result, o.offset,
                                 &o.direction, &o.progress));
  EXPECT_EQ(-77, o.progress);
  // The optional outputs are tested with valid images, so the 0 shows that each null output
  // pointer is skipped.
  EXPECT_EQ(0, NPSL_ProcessImage(e, host.preview().get(), host.frame().get(), nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr))
      << "every output may be left out";
}

// ---- small calls ----

TEST(BurstEngineQueries, CoveredRectangleInTheLivePreview) {
  // Covered (100, 40, 1100, 680) of a 2560 x 720 result on a 640 x 180 canvas: scales 4, 4.
  struct Case {
    // The covered size on the live preview is 1000 / 4 = 250 by 640 / 4 = 160. Directions 0 and 2
    // start at the left or top edge. Directions 1 and 3 are laid against the far edge of the
    // canvas, 640 - 250 = 390 and 180 - 160 = 20, and therefore write nothing while there is no
    // canvas.
    int32_t direction;
    bool canvas;
    bool written;
    ImageRect expected;
  };
  const Case cases[] = {
      {0, false, true, {0, 10, 250, 170}},  {1, true, true, {390, 10, 640, 170}},
      {1, false, false, {}},                {2, false, true, {25, 0, 275, 160}},
      {3, true, true, {25, 20, 275, 180}},  {3, false, false, {}},
      {4, true, false, {}},                 {-1, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    BurstHost host(SmallRun(0));
    ASSERT_EQ(0, host.Create());
    BurstCommonRW* rw = host.engine()->pCommonRW;
    rw->i32Direction = c.direction;
    rw->stCoveredRect = ImageRect{100, 40, 1100, 680};
    if (c.canvas) rw->pUICanvas = NPSL_MPL_CreateMatrix(PIXFMT_NV21, 640, 180, 640, 1, rw->hMemMgr);
    // The canvas is made in hMemMgr, so hUIMem is set to the same manager and both fields agree on
    // where the canvas belongs.
    rw->hUIMem = rw->hMemMgr;
    ImageRect out = {-77, -77, -77, -77};
    NPSL_GetUIRect(rw, host.engine()->pCommonR, 4.0f, 4.0f, &out);
    if (c.written) {
      EXPECT_EQ(c.expected.left, out.left);
      EXPECT_EQ(c.expected.top, out.top);
      EXPECT_EQ(c.expected.right, out.right);
      EXPECT_EQ(c.expected.bottom, out.bottom);
    } else {
      EXPECT_EQ(-77, out.left);
      EXPECT_EQ(-77, out.bottom);
    }
  }
  ImageRect out = {-77, -77, -77, -77};
  // With null records the function has no code to return and simply leaves the rectangle alone.
  NPSL_GetUIRect(nullptr, nullptr, 4.0f, 4.0f, &out);
  EXPECT_EQ(-77, out.left);
}

TEST(BurstEngineQueries, MaskImageAtTheCanvasCrossSize) {
  struct Case {
    const char* name;
    int32_t previewW, previewH;
    uint32_t sourceFormat;
    int32_t sourceW, sourceH;
    int32_t direction;
    // The source is scaled until its cross size matches the canvas. 1280 x 720 becomes 320 x 180
    // on a horizontal canvas; on a vertical one 720 * 180 / 1280 = 101.25 is cut to the even 100.
    // The 1000 x 90 source would give a width of 2000, so 320 shows that the tracking image took
    // its place.
    int32_t maskW, maskH;
  };
  // Canvas 640 x 180 (horizontal) or 180 x 640 (vertical). A gray source is replaced by the
  // tracking image (320 x 180 for a 640 x 360 preview) only when that has pixels of its own.
  const Case cases[] = {
      {"frame-sized source", 640, 360, PIXFMT_NV21, 1280, 720, 0, 320, 180},
      {"vertical sweep", 640, 360, PIXFMT_NV21, 1280, 720, 2, 180, 100},
      {"gray source, tracking image used", 640, 360, PIXFMT_GRAY, 1000, 90, 0, 320, 180},
      {"gray source, preview tracked as it is", 320, 240, PIXFMT_GRAY, 640, 480, 0, 240, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstEngineInitParam p = SmallRun(c.direction);
    p.i32PreviewWidth = c.previewW;
    p.i32PreviewHeight = c.previewH;
    BurstHost host(p);
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    BurstCommonRW* rw = e->pCommonRW;
    TestImage source(c.sourceFormat, c.sourceW, c.sourceH);
    source.FillConstant(77);
    ImageMatrix* mask = reinterpret_cast<ImageMatrix*>(-77);
    EXPECT_EQ(0, NPSL_GetUIMaskImage(e, source.get(), &mask));
    // Without a canvas there is no cross size to scale to. The call still returns 0, so a caller
    // has to set its pointer to null beforehand to notice that no mask was made.
    EXPECT_EQ(reinterpret_cast<ImageMatrix*>(-77), mask) << "no canvas yet: nothing written";
    const bool vertical = c.direction == 2;
    rw->hUIMem = rw->hMemMgr;
    rw->pUICanvas = NPSL_MPL_CreateMatrix(PIXFMT_NV21, vertical ? 180 : 640, vertical ? 640 : 180,
                                          vertical ? 180 : 640, 1, rw->hUIMem);
    ASSERT_NE(nullptr, rw->pUICanvas);
    if (e->pTrack->stTrackImage.plane[0]) {
      // The tracking image gets 33 and the source 77, so one luma value in the mask tells which of
      // the two was resized.
      std::memset(e->pTrack->stTrackImage.plane[0], 33, 320 * 180);
    }
    // No memory for the mask matrix: 4, nothing kept, and the next call makes it.
    const long live = MMemTestLiveBlocks(rw->hUIMem);
    // Arms a failure of the next allocation in this manager alone. The live block count afterwards
    // shows that the failed attempt left nothing behind, and the hook is cleared so that the retry
    // can succeed.
    MMemTestFailAt(rw->hUIMem, 1, 0);
    EXPECT_EQ(4, NPSL_GetUIMaskImage(e, source.get(), &mask));
    MMemTestFailAt(rw->hUIMem, 0, 0);
    EXPECT_EQ(nullptr, rw->pUIMask);
    EXPECT_EQ(live, MMemTestLiveBlocks(rw->hUIMem));
    ASSERT_EQ(0, NPSL_GetUIMaskImage(e, source.get(), &mask));
    // The mask returned is the engine's own matrix and not a copy; the caller must not free it,
    // and a later call writes into the same one.
    ASSERT_EQ(rw->pUIMask, mask);
    EXPECT_EQ(c.maskW, mask->width);
    EXPECT_EQ(c.maskH, mask->height);
    const bool fromTrack = c.sourceFormat == PIXFMT_GRAY && e->pTrack->stTrackImage.plane[0];
    // A constant image resizes to the same constant.
    EXPECT_EQ(fromTrack ? 33 : 77, lumitest::LumaAt(*mask, mask->width / 2, mask->height / 2));
    // Later calls keep the first size.
    TestImage other(c.sourceFormat, c.sourceW * 2, c.sourceH * 2);
    ImageMatrix* again = nullptr;
    EXPECT_EQ(0, NPSL_GetUIMaskImage(e, other.get(), &again));
    EXPECT_EQ(c.maskW, again->width);
  }
  BurstHost host(SmallRun(0));
  ASSERT_EQ(0, host.Create());
  TestImage source(PIXFMT_NV21, 64, 64);
  ImageMatrix empty{};
  ImageMatrix* mask = nullptr;
  EXPECT_EQ(2, NPSL_GetUIMaskImage(nullptr, source.get(), &mask));
  EXPECT_EQ(2, NPSL_GetUIMaskImage(host.engine(), nullptr, &mask));
  EXPECT_EQ(2, NPSL_GetUIMaskImage(host.engine(), &empty, &mask));
}

TEST(BurstEngineQueries, ProcessInfoJpegStreamResetAndVersion) {
  BurstHost host(SmallRun(0));
  ASSERT_EQ(0, host.Create());
  BurstEngine* e = host.engine();
  e->pTrack->ai32OutOffset[0] = 5;
  e->pTrack->ai32OutOffset[1] = -3;
  e->pTrack->i32Kept = 1;
  int32_t offset[2] = {-77, -77}, flag = -77;
  EXPECT_EQ(0, NPSL_GetProcessInfo(e, offset, &flag));
  // The x offset comes back with its sign reversed, 5 as -5, while y keeps its sign. The asymmetry
  // is part of what hosts receive, so changing one axis to match the other would alter the
  // interface.
  EXPECT_EQ(-5, offset[0]);
  EXPECT_EQ(-3, offset[1]);
  EXPECT_EQ(1, flag);
  EXPECT_EQ(0, NPSL_GetProcessInfo(e, nullptr, nullptr));
  EXPECT_EQ(2, NPSL_GetProcessInfo(nullptr, offset, &flag));

  ImageRect rect = {-77, -77, -77, -77};
  int32_t word = -77;
  // The call succeeds but delivers no stream: the rectangle and the word are set to 0.
  EXPECT_EQ(0, NPSL_GetJPGStream(e, &rect, &word, 0));
  EXPECT_EQ(0, rect.left);
  EXPECT_EQ(0, rect.bottom);
  EXPECT_EQ(0, word);
  EXPECT_EQ(2, NPSL_GetJPGStream(nullptr, &rect, &word, 0));
  EXPECT_EQ(0, NPSL_AddExif());

  struct Case {
    float ratio;
    float expected;
  };
  const Case cases[] = {{0.005f, 0.4f}, {-0.005f, 0.4f}, {-0.5f, -0.5f}, {0.75f, 0.75f}};
  for (const Case& c : cases) {
    // Restored in each round, because a case that stores its ratio would otherwise change the
    // starting value of the next one.
    e->pCommonR->f32MinCrossRatioH = e->pCommonR->f32MinCrossRatioV = 0.4f;
    const BurstResetParam reset = {1, c.ratio, c.ratio};
    // A ratio close to 0, of either sign, means keep the current one, so 0.005 leaves 0.4 in
    // place. Larger values are stored as given, including the negative -0.5. The repack flag is
    // taken over in both cases.
    EXPECT_EQ(0, NPSL_ResetParameter(e, &reset));
    EXPECT_EQ(1, e->pCommonR->i32Repack);
    EXPECT_FLOAT_EQ(c.expected, e->pCommonR->f32MinCrossRatioH);
    EXPECT_FLOAT_EQ(c.expected, e->pCommonR->f32MinCrossRatioV);
  }
  const BurstResetParam reset = {0, 0.0f, 0.0f};
  EXPECT_EQ(2, NPSL_ResetParameter(nullptr, &reset));
  EXPECT_EQ(2, NPSL_ResetParameter(e, nullptr));

  BurstInternalParam tuning{};
  EXPECT_EQ(0, NPSL_SetInternalParam(&tuning, e));
  EXPECT_EQ(2, NPSL_SetInternalParam(nullptr, e));
  EXPECT_EQ(2, NPSL_SetInternalParam(&tuning, nullptr));

  VersionRecord v;
  // Filled with 0xEE so that any byte the call fails to write stays visible, which the checks of
  // the last byte in each field rely on.
  std::memset(&v, 0xEE, sizeof v);
  EXPECT_EQ(0, NPSL_GetVersionInfo(&v));
  EXPECT_EQ(3u, v.major);
  EXPECT_EQ(5u, v.minor);
  EXPECT_EQ(12021u, v.build);
  EXPECT_EQ(247u, v.revision);
  EXPECT_STREQ("Norvell_Panorama_Streamlap_3.5.12021.247", v.version);
  EXPECT_STREQ("04/15/2016", v.date);
  EXPECT_EQ(0, v.version[49]);
  EXPECT_EQ(0, v.date[49]) << "fields are zeroed before their text";
  EXPECT_LT(std::strlen(v.notice), sizeof v.notice);
  VersionRecord same;
  // Filled with the same pattern as the first record, because memcmp compares whole records and
  // bytes that neither call writes must be equal too.
  std::memset(&same, 0xEE, sizeof same);
  EXPECT_EQ(0, NPSL_GetVersion(&same));
  EXPECT_EQ(0, std::memcmp(&v, &same, sizeof v));
  EXPECT_EQ(2, NPSL_GetVersionInfo(nullptr));
  EXPECT_EQ(2, NPSL_GetVersion(nullptr));
}

// These globals belong to the process and not to an engine, so in a full run the test also
// requires that the tests before it have left them at 0.
TEST(BurstEngineQueries, JpegGlobalsStartAtZero) {
  EXPECT_EQ(0, pJpegBuffer);
  EXPECT_EQ(0, hJpgBufferHandle);
  EXPECT_EQ(0, i32JpgMaxBufferSize);
}

}  // namespace
