/*
 * Drives the block-matching tracker through its public calls and reads its record directly to
 * check regions, limits and flags. Synthetic frames sample one continuous texture at a chosen
 * shift, so the expected offset of any two frames is the difference of their shifts. A tracker
 * needs one accepted frame as its reference before it can measure; later runs measure against that
 * reference and replace it only when the last argument of the run is 1. The remaining tests cover
 * refusals, resets between modes and the darkness judgement on the stored reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "lumi_imagematrix.h"
#include "lumi_tracking.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

bool Same(const ImageRect& a, const ImageRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(BMTracker, RegionsAndOffsetsByModeAndFrameSize) {
  HeapLeakCheck leaks;
  // Each row gives size and mode, then the two regions and the two shift limits. The limits are
  // fractions of the frame, rounded down: for 640 x 480, mode 0 has 640 / 8 = 80 and 480 / 18 =
  // 26, mode 2 has 640 / 24 = 26 and 480 / 8 = 60, and mode -1 has an eighth of both sides.
  const struct {
    int w, h, mode;
    ImageRect col, row;
    int mx, my;
  } cases[] = {
      {640, 480, 0, {0, 0, 640, 480}, {220, 60, 420, 420}, 80, 26},
      {640, 480, 4, {0, 0, 640, 480}, {220, 60, 420, 420}, 80, 26},
      {1280, 720, 1, {160, 0, 1120, 720}, {480, 90, 800, 630}, 160, 40},
      {640, 480, 2, {80, 165, 560, 315}, {104, 0, 640, 480}, 26, 60},
      {640, 480, 5, {80, 165, 560, 315}, {104, 0, 640, 480}, 26, 60},
      {640, 480, -1, {80, 0, 560, 480}, {80, 0, 560, 480}, 80, 60},
      {320, 240, -1, {0, 0, 320, 240}, {0, 0, 320, 240}, 40, 30},
      // 16:9 vertical and unknown, and a wide frame with the quarter-width row region.
      {1280, 720, 3, {212, 270, 1064, 450}, {424, 0, 1276, 720}, 53, 90},
      {1280, 720, -1, {280, 0, 1000, 720}, {280, 0, 1000, 720}, 160, 90},
      {1024, 600, 0, {0, 0, 1024, 600}, {384, 75, 640, 525}, 128, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " mode " << c.mode);
    BMTrackHandle t = nullptr;
    ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, c.w, c.h, c.mode, nullptr), 0);
    EXPECT_TRUE(Same(t->columnRegion, c.col)) << t->columnRegion.left << "," << t->columnRegion.top << ","
                                              << t->columnRegion.right << "," << t->columnRegion.bottom;
    EXPECT_TRUE(Same(t->rowRegion, c.row)) << t->rowRegion.left << "," << t->rowRegion.top << ","
                                           << t->rowRegion.right << "," << t->rowRegion.bottom;
    EXPECT_EQ(t->maxOffsetX, c.mx);
    EXPECT_EQ(t->maxOffsetY, c.my);
    EXPECT_EQ(t->firstFrame, 1);
    // The memory grows with the sides of the frame, not its area: 640 x 480 takes 5120 + 3840 +
    // 5120 = 14080 bytes beyond the record.
    EXPECT_EQ(t->bytesUsed, sizeof(BMTrackRecord) + 8u * c.w + 8u * c.h + 8u * (c.w > c.h ? c.w : c.h));
    EXPECT_EQ(NLS_BMTrack_DestroyTracker(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
}

TEST(BMTracker, CreateRefusalsAndAllocationFailures) {
  ManagedBlock mem(1 << 16);
  // A non-null start value, so that the null check after the refused call proves that the refusal
  // itself clears the handle.
  BMTrackHandle t = reinterpret_cast<BMTrackHandle>(0x10);
  EXPECT_EQ(NLS_BMTrack_CreateTracker(&t, 320, 240, 6, mem), 2);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(NLS_BMTrack_CreateTracker(&t, 320, 240, -2, mem), 2);
  EXPECT_EQ(NLS_BMTrack_CreateTracker(nullptr, 320, 240, 0, mem), 2);
  EXPECT_EQ(NLS_BMTrack_CreateTracker(&t, 0, 240, 0, mem), 2);
  // The second callback destroys the tracker after a successful creation, which leaves t null for
  // the repeated destroy below.
  EXPECT_EQ(ExpectEveryAllocationFailureClean(
                mem, [&] { return NLS_BMTrack_CreateTracker(&t, 320, 240, 0, mem); },
                [&] { NLS_BMTrack_DestroyTracker(&t); }),
            7);
  EXPECT_EQ(NLS_BMTrack_DestroyTracker(&t), 2);  // already gone
  EXPECT_EQ(NLS_BMTrack_DestroyTracker(nullptr), 2);
  EXPECT_EQ(NLS_BMTrack_SetMaxOffet(nullptr, 1, 1), 2);
  EXPECT_EQ(NLS_BMTrack_Check(nullptr), 2);
}

// Stationary texture along both axes, so that column and row sums carry detail.
uint8_t Texture(double x, double y) {
  // Takes real coordinates and has no borders, so a shifted frame needs no filling at its edges:
  // every pixel is computed afresh.
  const double v = 120 + 40 * std::sin(0.071 * x + 0.4) + 30 * std::sin(0.23 * x) + 35 * std::sin(0.063 * y + 1.1) +
                   25 * std::sin(0.19 * y) + 15 * std::sin(0.05 * x + 0.07 * y);
  return static_cast<uint8_t>(std::lround(v));
}

// A gray frame whose content is the texture moved by (sx, sy): right and down are positive.
struct Frame {
  TestImage img;
  Frame(int w, int h, double sx, double sy, uint32_t f = 0x701) : img(f, w, h, 4) {
    ImageMatrix& m = *img;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Content moved right by sx shows at x what used to be at x - sx: with sx = 7, pixel 10
        // takes the texture at 3.
        const uint8_t v = Texture(x - sx, y - sy);
        if (f == 0x701 || f == 0x802)
          m.plane[0][y * m.pitch[0] + x] = v;
        else
          m.plane[0][y * m.pitch[0] + 2 * x] = v;  // YUYV luma
      }
  }
  ImageMatrix* get() { return img.get(); }
};

TEST(BMTracker, KnownShiftsInEveryModeFamily) {
  HeapLeakCheck leaks;
  // Every shift stays inside the limits of its mode at this size, for instance 20 of 80 across in
  // mode 4 and 15 of 60 down in mode 3; a shift beyond them could not be found.
  const struct {
    int mode;
    int sx, sy;
  } cases[] = {{0, 7, 3}, {1, -12, -2}, {4, 20, 0}, {2, 2, 9}, {3, -3, -15}, {5, 0, 11}, {-1, 9, -6}, {-1, -15, 14}};
  Frame ref(640, 480, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " shift " << c.sx << "," << c.sy);
    BMTrackHandle t = nullptr;
    ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 640, 480, c.mode, nullptr), 0);
    float pair[2] = {9, 9};
    // The first run only stores the reference. The pair starts at 9 to show that the zeros are
    // written.
    ASSERT_EQ(NLS_BMTrack_Run(t, ref.get(), pair, 0), 0);
    EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
    Frame cur(640, 480, c.sx, c.sy);
    ASSERT_EQ(NLS_BMTrack_Run(t, cur.get(), pair, 0), 0);
    // Content moving by +s gives a core shift of -s; the pair is (dx, -dy).
    EXPECT_EQ(pair[0], -c.sx);
    // Only the reported pair flips the vertical sign; the record keeps the core's. A shift of (7,
    // 3) gives the pair (-7, 3) but dx = -7 and dy = -3.
    EXPECT_EQ(pair[1], c.sy);
    EXPECT_EQ(t->dx, -c.sx);
    EXPECT_EQ(t->dy, -c.sy);
    NLS_BMTrack_DestroyTracker(&t);
  }
}

TEST(BMTracker, UpdateMakesTheMeasuredFrameTheReference) {
  HeapLeakCheck leaks;
  for (int mode : {0, 2}) {
    BMTrackHandle t = nullptr;
    ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 640, 480, mode, nullptr), 0);
    Frame f0(640, 480, 0, 0), f1(640, 480, 5, 4), f2(640, 480, 8, 10), f3(640, 480, 9, 10);
    float pair[2];
    ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 1), 0);
    ASSERT_EQ(NLS_BMTrack_Run(t, f1.get(), pair, 1), 0);
    EXPECT_EQ(pair[0], -5);
    EXPECT_EQ(pair[1], 4);
    ASSERT_EQ(NLS_BMTrack_Run(t, f2.get(), pair, 1), 0);  // measured against f1
    EXPECT_EQ(pair[0], -3);
    EXPECT_EQ(pair[1], 6);
    ASSERT_EQ(NLS_BMTrack_Run(t, f3.get(), pair, 0), 0);  // against f2, which stays
    EXPECT_EQ(pair[0], -1);
    EXPECT_EQ(pair[1], 0);
    // The previous run passed 0, so f2 is still the reference and the content moves by (5 - 8, 4 -
    // 10) = (-3, -6). Had f3 become the reference, the first value would be 4.
    ASSERT_EQ(NLS_BMTrack_Run(t, f1.get(), pair, 0), 0);
    EXPECT_EQ(pair[0], 3);
    EXPECT_EQ(pair[1], -6);
    NLS_BMTrack_DestroyTracker(&t);
  }
}

TEST(BMTracker, StepCallsWriteTheIntegerPair) {
  Frame f0(320, 240, 0, 0), f1(320, 240, -6, 5);
  for (int vertical : {0, 1}) {
    BMTrackHandle t = nullptr;
    ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 320, 240, vertical ? 2 : -1, nullptr), 0);
    float pair[2];
    ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
    int32_t d[2] = {99, 99};
    // Called directly, the step gives the core shift without the vertical flip: content moved by
    // (-6, 5) yields (6, -5). It needs the reference stored by the run above.
    ASSERT_EQ((vertical ? RunVerticalTrack : RunUnknowTrack)(t, f1.get(), d, 0), 0);
    EXPECT_EQ(d[0], 6);
    EXPECT_EQ(d[1], -5);
    EXPECT_EQ((vertical ? RunVerticalTrack : RunUnknowTrack)(t, nullptr, d, 0), 2);
    NLS_BMTrack_DestroyTracker(&t);
  }
}

TEST(BMTracker, RefusedRunsWriteAZeroPair) {
  HeapLeakCheck leaks;
  BMTrackHandle t = nullptr;
  ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 320, 240, 0, nullptr), 0);
  Frame other(320, 200, 0, 0), ok(320, 240, 0, 0), moved(320, 240, 4, 0);
  float pair[2] = {5, 5};
  // The frame is 200 rows high and the tracker was made for 240, so the size check refuses it
  // before it can become the reference.
  EXPECT_EQ(NLS_BMTrack_Run(t, other.get(), pair, 0), 2);
  EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
  EXPECT_EQ(t->firstFrame, 1);  // unchanged
  EXPECT_EQ(NLS_BMTrack_Run(t, nullptr, pair, 0), 2);
  EXPECT_EQ(NLS_BMTrack_Run(nullptr, ok.get(), pair, 0), 2);
  EXPECT_EQ(NLS_BMTrack_Run(t, ok.get(), nullptr, 0), 2);
  // A format the projections cannot read: their code, pair (0, 0).
  TestImage rgb(0x204, 320, 240);
  rgb.FillRandom(1);
  EXPECT_EQ(NLS_BMTrack_Run(t, rgb.get(), pair, 0), 3);
  EXPECT_EQ(t->firstFrame, 1);
  ASSERT_EQ(NLS_BMTrack_Run(t, ok.get(), pair, 0), 0);
  pair[0] = 7;
  EXPECT_EQ(NLS_BMTrack_Run(t, rgb.get(), pair, 0), 3);
  EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
  // Packed 4:2:2 luma is read as well.
  Frame yuyv(320, 240, 4, 0, 0x501);
  // The refused RGB run left the gray reference in place, and a reference in one format can be
  // compared with a frame in another, since only luma counts.
  ASSERT_EQ(NLS_BMTrack_Run(t, yuyv.get(), pair, 0), 0);
  EXPECT_EQ(pair[0], -4);
  NLS_BMTrack_DestroyTracker(&t);
}

TEST(BMTracker, ResetStartsOverAndRefusesModesFourAndFive) {
  HeapLeakCheck leaks;
  BMTrackHandle t = nullptr;
  ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 640, 480, 2, nullptr), 0);
  Frame f0(640, 480, 0, 0), f1(640, 480, 6, 3);
  float pair[2];
  ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
  // A reset may change the mode of a tracker but not its frame size: the row region moves from the
  // vertical layout to the horizontal one, while 320 x 240 is refused below.
  EXPECT_EQ(NLS_BMTrack_ResetTracker(t, 640, 480, 0), 0);
  EXPECT_TRUE(Same(t->rowRegion, ImageRect{220, 60, 420, 420}));
  EXPECT_EQ(t->firstFrame, 1);
  EXPECT_EQ(NLS_BMTrack_ResetTracker(t, 320, 240, 0), 2);
  EXPECT_EQ(NLS_BMTrack_ResetTracker(nullptr, 640, 480, 0), 2);

  // Mode 4: refused, yet stored with the first-frame flag; the regions stay horizontal and the
  // run after the first-frame one goes columns first.
  ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
  EXPECT_EQ(NLS_BMTrack_ResetTracker(t, 640, 480, 4), 2);
  EXPECT_EQ(t->mode, 4);
  EXPECT_EQ(t->firstFrame, 1);
  EXPECT_TRUE(Same(t->rowRegion, ImageRect{220, 60, 420, 420}));
  pair[0] = 1;
  // Shows that the refused reset did drop the reference: f1 is stored as the new one. Measured
  // against f0 it would have given (-6, 3).
  ASSERT_EQ(NLS_BMTrack_Run(t, f1.get(), pair, 0), 0);  // first-frame run
  EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
  // Now f0 is measured against f1, so the content moves back by (-6, -3) and both signs are
  // reversed.
  ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
  EXPECT_EQ(pair[0], 6);
  EXPECT_EQ(pair[1], -3);

  // Mode 5 after a refused reset: horizontal regions kept, rows-first step.
  EXPECT_EQ(NLS_BMTrack_ResetTracker(t, 640, 480, 5), 2);
  EXPECT_EQ(t->mode, 5);
  ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
  // The f0 run before it served as the first frame after the reset, so this one measures f1
  // against f0.
  ASSERT_EQ(NLS_BMTrack_Run(t, f1.get(), pair, 0), 0);
  EXPECT_EQ(pair[0], -6);
  EXPECT_EQ(pair[1], 3);

  // Any other refused mode leaves the tracker idle: runs return 0 and (0, 0).
  EXPECT_EQ(NLS_BMTrack_ResetTracker(t, 640, 480, 9), 2);
  ASSERT_EQ(NLS_BMTrack_Run(t, f0.get(), pair, 0), 0);
  pair[0] = 3;
  ASSERT_EQ(NLS_BMTrack_Run(t, f1.get(), pair, 0), 0);
  EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
  EXPECT_EQ(NLS_BMTrack_SetMaxOffet(t, 7, 9), 0);
  EXPECT_EQ(t->maxOffsetX, 7);
  EXPECT_EQ(t->maxOffsetY, 9);
  NLS_BMTrack_DestroyTracker(&t);
}

TEST(BMTracker, DarknessCheckOnTheReferenceFrame) {
  HeapLeakCheck leaks;
  BMTrackHandle t = nullptr;
  ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, 320, 240, 0, nullptr), 0);
  EXPECT_EQ(NLS_BMTrack_Check(t), 1);  // no reference yet: all zero
  // The two levels sit on either side of the threshold: a uniform 34 still counts as dark, 35 does
  // not.
  for (int level : {34, 35}) {
    TestImage f(0x802, 320, 240);
    f.FillConstant(static_cast<uint8_t>(level));
    // Without the reset the second level would be measured against the first, and with update 0
    // the reference would stay at 34.
    ASSERT_EQ(NLS_BMTrack_ResetTracker(t, 320, 240, 0), 0);
    float pair[2];
    ASSERT_EQ(NLS_BMTrack_Run(t, f.get(), pair, 0), 0);
    EXPECT_EQ(NLS_BMTrack_Check(t), level == 34 ? 1 : 0) << level;
  }
  // Bright column region, dark row region: dark.
  TestImage f(0x701, 320, 240);
  ImageMatrix& m = *f;
  // The dark band is 200 pixels wide and centred. A full row averages (200 * 20 + 120 * 200) / 320
  // = 87.5, well above the threshold, so the dark verdict can only come from the narrower row
  // region.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) m.plane[0][y * m.pitch[0] + x] = (x >= 60 && x < 260) ? 20 : 200;
  ASSERT_EQ(NLS_BMTrack_ResetTracker(t, 320, 240, 0), 0);
  float pair[2];
  ASSERT_EQ(NLS_BMTrack_Run(t, f.get(), pair, 0), 0);
  EXPECT_EQ(NLS_BMTrack_Check(t), 1);
  NLS_BMTrack_DestroyTracker(&t);
  // Regions whose area leaves 32 bits: still a judgement, no division by a wrapped area.
  for (int32_t side : {65536, 1 << 20}) {
    SCOPED_TRACE(side);
    ASSERT_EQ(NLS_BMTrack_CreateTracker(&t, side, side, 0, nullptr), 0);
    EXPECT_EQ(NLS_BMTrack_Check(t), 1);
    NLS_BMTrack_DestroyTracker(&t);
  }
}

}  // namespace
