/*
 * Exercises the NMCM tracker record through its C-style calls: creation, refusals, allocation
 * failures, settings, point getters and drawing. Trackers are created from a ManagedBlock through
 * a handle pointer and go back through the destroy call with the same memory handle, which also
 * nulls the handle; live-block counts show whether anything stayed behind. The getter and marking
 * tests write the record's fields directly instead of running detection or matching, so they
 * depend on the record's layout as much as on the calls.
 */
#include <gtest/gtest.h>

#include <climits>

#include <cstring>

#include "lumi_tracking.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

TEST(NmcmTracker, LevelCountAndLevelSizes) {
  // The block has to hold the largest case: 640 x 480 over five levels is about 409,000 samples
  // per pyramid, and six pyramids at one byte a sample come to roughly 2.5 MB.
  ManagedBlock mem(4 << 20);
  // The counts fit two levels plus one for each halving that brings the longer side down to 120:
  // 120 needs none and gives 2, 121 needs one and gives 3, 640 goes through 320 and 160 to 80 and
  // gives 5.
  const struct {
    int w, h, levels;
  } cases[] = {{320, 240, 4}, {120, 120, 2}, {121, 120, 3}, {161, 121, 3}, {640, 480, 5}, {2, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    NMCMTracker* t = nullptr;
    ASSERT_EQ(NLS_NMCM_CreateTracker(&t, c.w, c.h, 4, 0, 0, mem), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->levelCount, c.levels);
    for (int l = 0; l < 10; ++l) {
      if (l >= c.levels) {
        EXPECT_EQ(t->curPyr[l], nullptr);
        EXPECT_EQ(t->prevPyr[l], nullptr);
        continue;
      }
      for (const ImageU8* p : {t->curPyr[l], t->prevPyr[l]}) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->width, c.w >> l);
        EXPECT_EQ(p->height, c.h >> l);
        // Rows are padded to a multiple of four: the 1-wide second level of the 2 x 2 case gets (1
        // + 3) / 4 * 4 = 4.
        EXPECT_EQ(p->pitch, ((c.w >> l) + 3) / 4 * 4);
      }
      for (const ImageS8* g : {t->curDx[l], t->curDy[l], t->prevDx[l], t->prevDy[l]}) {
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->width, c.w >> l);
        EXPECT_EQ(g->pitch, t->curPyr[l]->pitch);
      }
      EXPECT_TRUE(mem.Contains(t->curPyr[l]->data));
    }
    // Everything comes from the one memory handle.
    EXPECT_TRUE(mem.Contains(t, sizeof(NMCMTracker)));
    // Four coordinate runs lie back to back in one block of 4 * 18 = 72 floats, so each has room
    // for 18 points and index 18 of one run is already index 0 of the next.
    EXPECT_EQ(t->prevY, t->prevX + 18);
    EXPECT_EQ(t->curX, t->prevY + 18);
    EXPECT_EQ(t->curY, t->curX + 18);
    EXPECT_EQ(t->prevX, t->pointBlock1);
    EXPECT_EQ(t->backX, t->pointBlock2);
    // The second block is cut the same way: fwdY is its fourth run, at 3 * 18 = 54.
    EXPECT_EQ(t->fwdY, t->backX + 54);
    for (int i = 0; i < 72; ++i) EXPECT_EQ(t->pointBlock1[i], 0.0f);  // cleared, not heap poison
    NLS_NMCM_DestroyTracker(&t, mem);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
  }
  // 161 x 121: level pitches 164, 80, 40.
  NMCMTracker* t = nullptr;
  ASSERT_EQ(NLS_NMCM_CreateTracker(&t, 161, 121, 4, 0, 0, mem), 0);
  EXPECT_EQ(t->curPyr[0]->pitch, 164);
  EXPECT_EQ(t->curPyr[1]->pitch, 80);
  EXPECT_EQ(t->curPyr[2]->pitch, 40);
  NLS_NMCM_DestroyTracker(&t, mem);
}

TEST(NmcmTracker, RefusalsLeaveTheHandleAlone) {
  // Nothing is called on this object, so its check rests on construction and destruction. Declared
  // before mem, it is destroyed after it.
  HeapLeakCheck leaks;
  ManagedBlock mem(1 << 20);
  // A recognisable non-null value that must not be dereferenced; a refused call that wrote to the
  // handle, even with null, would change it.
  NMCMTracker* t = reinterpret_cast<NMCMTracker*>(0x1234);
  EXPECT_EQ(NLS_NMCM_CreateTracker(&t, 320, 240, 4, 0, 0, nullptr), -2);  // no platform heap here
  EXPECT_EQ(t, reinterpret_cast<NMCMTracker*>(0x1234));
  EXPECT_EQ(NLS_NMCM_CreateTracker(nullptr, 320, 240, 4, 0, 0, mem), -2);
  EXPECT_EQ(NLS_NMCM_CreateTracker(&t, 0, 240, 4, 0, 0, mem), -2);
  EXPECT_EQ(NLS_NMCM_CreateTracker(&t, 1, 240, 4, 0, 0, mem), -2);  // level 1 would be empty
  // Frames needing more than 8 levels do not fit the record.
  EXPECT_EQ(NLS_NMCM_CreateTracker(&t, 7744, 7680, 4, 0, 0, mem), -2);
  EXPECT_EQ(t, reinterpret_cast<NMCMTracker*>(0x1234));
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
  // 7743 x 7680 needs exactly 8 levels: accepted (only sized here, not allocated).
  MMemTestFailAt(mem, 1, 0);
  // 7743 >> 6 is 120 but 7744 >> 6 is 121, which takes one more halving and a ninth level. With
  // the first allocation made to fail, -3 instead of -2 shows that the size check was passed.
  EXPECT_EQ(NLS_NMCM_CreateTracker(&t, 7743, 7680, 4, 0, 0, mem), -3);
  MMemTestFailAt(mem, 0, 0);
  EXPECT_EQ(t, reinterpret_cast<NMCMTracker*>(0x1234));
}

TEST(NmcmTracker, EveryAllocationFailureReturnsMinusThreeAndFreesAll) {
  ManagedBlock mem(1 << 20);
  NMCMTracker* t = nullptr;
  const int n = ExpectEveryAllocationFailureClean(
      mem, [&] { return NLS_NMCM_CreateTracker(&t, 320, 240, 4, 0, 0, mem); },
      [&] { NLS_NMCM_DestroyTracker(&t, mem); }, -3);
  // A 320 x 240 frame has four levels, so the sum is 1 + 48 + 3 = 52. The six images are the
  // current and previous luma, dx and dy; adding an image or block to the record changes this
  // number.
  EXPECT_EQ(n, 1 + 4 * 6 * 2 + 3);  // record, 6 images of 2 blocks per level, 3 point blocks
}

TEST(NmcmTracker, NewTrackerAccessorsAndSettings) {
  ManagedBlock mem(1 << 20);
  NMCMTracker* t = nullptr;
  ASSERT_EQ(NLS_NMCM_CreateTracker(&t, 160, 120, 8, 0, 0, mem), 0);
  EXPECT_EQ(t->kind, 8);
  EXPECT_EQ(t->redetect, 1);
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(t), 0);
  EXPECT_EQ(NLS_NMCM_GetMatchPointCount(t), 0);
  EXPECT_EQ(NLS_NMCM_GetDirection(t), -1);
  // Room for 18 x, y pairs, the same capacity as the record's coordinate runs.
  float pts[36], src[36];
  int32_t count = -1;
  NLS_NMCM_GetTrackPoint(t, pts, &count);
  EXPECT_EQ(count, 0);
  count = -1;
  NLS_NMCM_GetMatchPointPairs(t, src, pts, &count);
  EXPECT_EQ(count, 0);
  NLS_NMCM_SetDirection(t, 2);
  EXPECT_EQ(NLS_NMCM_GetDirection(t), 2);
  // Each side moves outward by 20 in x and 30 in y, so 10, 10, 50, 50 becomes -10, -20, 70, 80.
  // The result is not clipped to the 160 x 120 frame.
  const int32_t r[4] = {10, 10, 50, 50};
  NLS_NMCM_SetIgnoreRect(t, r);
  EXPECT_EQ(t->ignoreRect[0], -10);
  EXPECT_EQ(t->ignoreRect[1], -20);
  EXPECT_EQ(t->ignoreRect[2], 70);
  EXPECT_EQ(t->ignoreRect[3], 80);
  // Widened past the ends of i32: held there.
  const int32_t edge[4] = {INT32_MIN, INT32_MIN + 10, INT32_MAX, INT32_MAX - 10};
  NLS_NMCM_SetIgnoreRect(t, edge);
  EXPECT_EQ(t->ignoreRect[0], INT32_MIN);
  EXPECT_EQ(t->ignoreRect[1], INT32_MIN);
  EXPECT_EQ(t->ignoreRect[2], INT32_MAX);
  EXPECT_EQ(t->ignoreRect[3], INT32_MAX);

  // Snapshots as the matching calls leave them.
  t->pointCount = 3;
  // The match count differs from the track count, so a getter that used the wrong one would return
  // 3 where 2 is expected.
  t->trackCount = 3;
  t->matchCount = 2;
  for (int i = 0; i < 3; ++i) {
    t->trackPoints[i][0] = 10.5f + i;
    t->trackPoints[i][1] = 20.25f + i;
    t->matchSources[i][0] = 1.0f + i;
    t->matchSources[i][1] = 2.0f + i;
    t->matchPoints[i][0] = 30.0f + i;
    t->matchPoints[i][1] = 40.0f + i;
  }
  NLS_NMCM_GetTrackPoint(t, pts, &count);
  ASSERT_EQ(count, 3);
  // Points come out interleaved as x, y: pts[4] is the x of point 2, 10.5 + 2 = 12.5, and pts[5]
  // its y.
  EXPECT_EQ(pts[4], 12.5f);
  EXPECT_EQ(pts[5], 22.25f);
  NLS_NMCM_GetMatchPoint(t, pts, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(pts[2], 31.0f);
  NLS_NMCM_GetMatchPointPairs(t, src, pts, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(src[3], 3.0f);
  EXPECT_EQ(pts[3], 41.0f);
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(t), 3);
  EXPECT_EQ(NLS_NMCM_GetMatchPointCount(t), 2);

  NLS_NMCM_DestroyTracker(&t, mem);
  EXPECT_EQ(t, nullptr);
  NLS_NMCM_DestroyTracker(&t, mem);  // the second call does nothing
  NLS_NMCM_DestroyTracker(nullptr, mem);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
}

TEST(NmcmTracker, MarkingDrawsTrackAndMatchCrosses) {
  ManagedBlock mem(1 << 20);
  NMCMTracker* t = nullptr;
  ASSERT_EQ(NLS_NMCM_CreateTracker(&t, 160, 120, 4, 0, 0, mem), 0);
  // The two points are far enough apart that the crosses do not meet: the track cross ends at x =
  // 44 and the match cross starts at x = 85.
  t->trackCount = t->pointCount = 1;
  t->trackPoints[0][0] = 40;
  t->trackPoints[0][1] = 30;
  t->matchCount = 1;
  t->matchPoints[0][0] = 100;
  t->matchPoints[0][1] = 80;
  TestImage img(0x802, 160, 120, 4);
  img.FillConstant(200);
  EXPECT_EQ(NLS_NMCM_MarkOpticalflowImage(t, img.get()), 0);
  // Size 10 spans -5 .. 4, size 30 spans -15 .. 14; luma gets 0.
  EXPECT_EQ(LumaAt(*img, 35, 30), 0);
  EXPECT_EQ(LumaAt(*img, 44, 30), 0);
  EXPECT_EQ(LumaAt(*img, 45, 30), 200);
  EXPECT_EQ(LumaAt(*img, 40, 25), 0);
  EXPECT_EQ(LumaAt(*img, 85, 80), 0);
  EXPECT_EQ(LumaAt(*img, 114, 80), 0);
  EXPECT_EQ(LumaAt(*img, 115, 80), 200);
  EXPECT_EQ(NLS_NMCM_MarkOpticalflowImage(nullptr, img.get()), 2);
  TestImage rgb(0x204, 160, 120);
  EXPECT_EQ(NLS_NMCM_MarkOpticalflowImage(t, rgb.get()), 3);
  NLS_NMCM_DestroyTracker(&t, mem);
}

}  // namespace
