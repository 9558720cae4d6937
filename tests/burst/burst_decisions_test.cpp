// Per-frame decisions of the burst engine on hand-filled records: the tracking checks, the
// direction decision, the keep decision with its crop rectangles, the advance test, the
// carry and clamp of the offset, and the offset and progress the host sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumi_burst_steps.h"

namespace {

// Each limit is probed on both sides, the last accepted value and the first refused one. A
// backward step in direction 0 passes at 10 and fails at 11, and back mode widens that to 40 and
// 41. Directions 2 and 3 take the same divisors with the axes exchanged: ph/64 = 7 refuses a
// backward 8, and pw/16 = 40 refuses a cross step of 41. Directions 4 and -1 have no sweep axis
// yet, so even offsets of 500 give 0.
TEST(BurstChecks, SpeedAndDirectionLimitsPerDirection) {
  struct Case {
    int32_t d, x, y;      // frame offset
    // A since-kept offset running backward past pw/32 = 20 has its own code, 0x7011. At -20 that
    // limit holds, and the row fails with 0x7001 because py 121 exceeds ph/4 = 120.
    int32_t sx, py, px;  // since-kept along x (or y for vertical), position across
    bool back;
    int32_t error;
  };
  // pw 640, ph 480: pw/64 = 10, pw/16 = 40, ph/8 = 60, pw/32 = 20, ph/4 = 120, pw/6 = 106.
  const Case cases[] = {
      {0, -10, 0, 0, 0, 0, false, 0},         {0, -11, 0, 0, 0, 0, false, 0x7001},
      {0, -40, 0, 0, 0, 0, true, 0},          {0, -41, 0, 0, 0, 0, true, 0x7001},
      {0, 5, 60, 0, 0, 0, false, 0},          {0, 5, 61, 0, 0, 0, false, 0x7001},
      {0, 5, 0, -21, 0, 0, false, 0x7011},    {0, 5, 0, -20, 121, 0, false, 0x7001},
      {1, 11, 0, 0, 0, 0, false, 0x7001},     {1, -11, 0, 21, 0, 0, false, 0x7011},
      {2, 0, -5, 0, 0, 106, false, 0},        {2, 0, -5, 0, 0, 107, false, 0x7001},
      {2, 0, 8, 0, 0, 0, false, 0x7001},      {3, 0, -8, 0, 0, 0, false, 0x7001},
      {3, 41, 0, 0, 0, 0, false, 0x7001},     {2, 0, 31, 0, 0, 0, true, 0x7001},
      {4, -500, 500, -500, 500, 500, false, 0}, {-1, -500, 500, -500, 500, 500, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " frame (" << c.x << ", " << c.y << ")");
    const int32_t f[2] = {c.x, c.y};
    const bool horizontal = c.d < 2;
    // sx goes on the sweep axis and the other axis stays 0, so a row can fail on the since-kept
    // offset just through its backward part.
    const int32_t s[2] = {horizontal ? c.sx : 0, horizontal ? 0 : c.sx};
    const int32_t p[2] = {c.px, c.py};
    const int32_t got = c.back ? NPSL_CheckDirectionError_BackMode(f, s, p, 640, 480, c.d)
                               : NPSL_CheckDirectionError(f, s, p, 640, 480, c.d);
    EXPECT_EQ(c.error, got);
  }
  // Speed: LX 64 errors above 64, warns above 32 (the exact half); LX 11 warns from 6.
  struct Speed {
    // The two speed functions are independent, so a step of 65 against a limit of 64 gives both
    // the error and the warning. Direction 5 has no decided axis and gives neither, even at 900.
    int32_t d, x, y, lx, error, warning;
  };
  const Speed speeds[] = {{0, 65, 0, 64, 0x7004, 0x8080}, {0, 64, 0, 64, 0, 0x8080}, {0, 33, 0, 64, 0, 0x8080},
                          {0, 32, 0, 64, 0, 0},           {0, 6, 0, 11, 0, 0x8080},  {0, 5, 0, 11, 0, 0},
                          {1, -65, 0, 64, 0x7004, 0x8080}, {2, 0, -65, 64, 0x7004, 0x8080},
                          {3, 0, 33, 64, 0, 0x8080},      {5, 900, 900, 64, 0, 0}};
  for (const Speed& c : speeds) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " x " << c.x << " y " << c.y);
    const int32_t f[2] = {c.x, c.y};
    // The same limit is passed for both axes, so the vertical rows can reuse the numbers of the
    // horizontal ones.
    EXPECT_EQ(c.error, NPSL_CheckSpeedError(f, c.lx, c.lx, c.d));
    EXPECT_EQ(c.warning, NPSL_CheckSpeedWarning(f, c.lx, c.lx, c.d));
  }
}

// Thirty ints back a history of length 15, two ints per entry. pWarnHistory points into this
// object's own vector, so a copied TrackRecord would still refer to the ring of the original; make
// a new one for each run instead.
struct TrackRecord {
  TrackRecord() : ring(30, 0) {
    t.pWarnHistory = ring.data();
    t.i32WarnHistoryLen = 15;
    t.i32DirWarnEnable = 1;
    t.ai32CrossLimit[0] = t.ai32CrossLimit[2] = 48;  // ph/10 at 640 x 480
    t.ai32CrossLimit[1] = t.ai32CrossLimit[3] = 64;
  }
  BurstTrackRecord t{};
  std::vector<int32_t> ring;
};

// The warnings are judged on sums over the ring, not on one frame. Fifteen entries of (10, 2) add
// up to (150, 30), and these sums are what the thresholds below are compared with.
TEST(BurstChecks, WarningRingOfRecentOffsets) {
  struct Case {
    int32_t x, y;
    int32_t warning;  // after 15 equal entries
  };
  // (10, 1): sy 15 below ph/20 = 24 and ay 15 below 24; (10, 2): sy 30, 150/30 < 15 -> angle,
  // ay 30 above DH/2 = 24 -> half drift; (1, 4): ay 60 above 48 -> drift, 15/60 < 15 but
  // sx 15 below pw/15 = 42, sy 60 >= CH 48 -> angle anyway.
  const Case cases[] = {{10, 1, 0}, {10, 2, 0x8011}, {1, 4, 0x8021}, {40, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    TrackRecord r;
    const int32_t f[2] = {c.x, c.y};
    int32_t got = -1;
    // Fifteen calls fill the ring exactly, so the last result covers equal entries alone and the
    // write index is back at 0.
    for (int i = 0; i < 15; ++i) got = NPSL_CheckDirectionWarning(&r.t, f, 640, 480, 0);
    EXPECT_EQ(c.warning, got);
    EXPECT_EQ(0, r.t.i32WarnHistoryIndex) << "the ring wrapped";
  }
  // The first frames are judged with the zero entries of a cleared ring.
  TrackRecord r;
  const int32_t f[2] = {10, 2};
  // One entry of (10, 2) among zeros sums to a cross drift of 2, far below ph/20 = 24, so the
  // offset that warns after fifteen frames is silent after one.
  EXPECT_EQ(0, NPSL_CheckDirectionWarning(&r.t, f, 640, 480, 0));
  // Vertical sweeps exchange the axes.
  // (3, -10) upward: sx 45 above pw/20 = 32, 150/45 < 15 -> angle; ax 45 above DV/2 = 32.
  TrackRecord v;
  const int32_t g[2] = {3, -10};
  int32_t got = 0;
  for (int i = 0; i < 15; ++i) got = NPSL_CheckDirectionWarning(&v.t, g, 640, 480, 2);
  EXPECT_EQ(0x8011, got);
  EXPECT_EQ(2, NPSL_CheckDirectionWarning(nullptr, g, 640, 480, 0));
}

// The status runs the speed error, then the direction error, then the warnings, and returns the
// first error it meets. The steps share one record, so each expected ring index depends on the
// calls before it.
TEST(BurstChecks, TrackingStatusStopsAtTheFirstError) {
  BurstCommonR r{};
  r.i32SpeedErrorEnable = 1;
  r.i32SpeedLimitX = 64;
  r.i32SpeedLimitY = 48;
  r.i32DirectionErrorEnable = 1;
  r.i32BackMode = 1;
  TrackRecord t;
  const int32_t fast[2] = {65, 0};
  EXPECT_EQ(0x7004, NPSL_CheckTrackingStatus(&r, &t.t, 640, 480, fast, 0));
  EXPECT_EQ(0, t.t.i32WarnHistoryIndex) << "an error hides the warnings: the ring is not fed";
  // A step of 50 stays within the speed limit of 64 and so reaches the direction check, where it
  // exceeds the back mode limit of pw/16 = 40.
  const int32_t back[2] = {-50, 0};
  EXPECT_EQ(0x7001, NPSL_CheckTrackingStatus(&r, &t.t, 640, 480, back, 0));
  // With the speed error switched off, the same step of 65 falls through to the warnings. It is
  // above 32, half the limit, and the ring now receives its first entry.
  r.i32SpeedErrorEnable = 0;
  EXPECT_EQ(0x8080, NPSL_CheckTrackingStatus(&r, &t.t, 640, 480, fast, 0));
  EXPECT_EQ(1, t.t.i32WarnHistoryIndex);
  // Clearing i32DirWarnEnable silences the speed warning as well: the step of 65 that gave 0x8080
  // above now gives 0.
  t.t.i32DirWarnEnable = 0;
  EXPECT_EQ(0, NPSL_CheckTrackingStatus(&r, &t.t, 640, 480, fast, 0));
  EXPECT_EQ(2, NPSL_CheckTrackingStatus(nullptr, &t.t, 640, 480, fast, 0));
}

TEST(BurstSweep, DirectionDecisions) {
  struct Case {
    // From -1 an axis must pass 25 to decide, and x wins when both do, as (26, -26) shows. From 4
    // the cross drift must also be below 25: at 20 the sweep becomes 0, from 25 to 50 it stays
    // open, and at 51 it fails with 0x7001. Mode 5 does the same with the axes exchanged.
    int32_t from, x, y;
    int32_t to, code;
  };
  // Preview 900 x 600: pw/36 = 25, pw/18 = 50, ph/24 = 25, ph/12 = 50.
  const Case cases[] = {{-1, 25, 0, -1, 0},   {-1, 26, 0, 0, 0},     {-1, -26, 0, 1, 0},  {-1, 0, -26, 2, 0},
                        {-1, 0, 26, 3, 0},    {-1, 26, -26, 0, 0},   {4, 30, -50, 4, 0},  {4, 30, -51, 4, 0x7001},
                        {4, 30, 20, 0, 0},    {4, -30, 24, 1, 0},    {4, 30, 25, 4, 0},   {5, 51, -30, 5, 0x7001},
                        {5, 20, -30, 2, 0},   {5, -20, 30, 3, 0},    {5, 30, 30, 5, 0},   {7, 100, 100, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " at (" << c.x << ", " << c.y << ")");
    int32_t d = c.from;
    const int32_t p[2] = {c.x, c.y};
    // The direction is read and rewritten through d, so d has to be set again for each case.
    EXPECT_EQ(c.code, NPSL_DetermineDirection(&d, p, 900, 600));
    EXPECT_EQ(c.to, d);
  }
}

// Owns the three kept-frame arrays that rw points into. Their length of 3000 must match
// i32MaxFrames, which bounds the slot index, and the object must stay in place while rw is used.
struct Records {
  explicit Records(int32_t d, int32_t W = 4000, int32_t H = 3000) : x(3000, 0), y(3000, 0), f(3000, 0) {
    rw.i32Direction = d;
    rw.pKeptOffsetX = x.data();
    rw.pKeptOffsetY = y.data();
    rw.pKeptFlag = f.data();
    r.i32ImageWidth = W;
    r.i32ImageHeight = H;
    r.i32MaxFrames = 3000;
  }
  int32_t Update(const int32_t* off, int32_t py, int32_t advancing, int32_t loop = 0) {
    const int32_t pos[2] = {0, py};
    // The outputs are set to -1 before each call, so an expected 0 or an all-zero crop shows that
    // the function wrote it.
    keep = -1;
    crop = ImageRect{-1, -1, -1, -1};
    return NPSL_UpdateCommonParameter(&rw, &r, off, pos, loop, advancing, &keep, &crop, &dir);
  }
  BurstCommonRW rw{};
  BurstCommonR r{};
  std::vector<int32_t> x, y, f;
  int32_t keep = -1, dir = -1;
  ImageRect crop{};
};

bool Same(const ImageRect& a, const ImageRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The kept strip starts at (W - offset) / 2 - m, rounded down to even. For an offset of 1000 that
// is 1500 - 96 = 1404, and for 10 it is 1995 - 96 = 1899, so 1898. Direction 1 mirrors it: 4000 -
// 1404 = 2596. Directions 2 and 3 use the height: 1000 - 96 = 904 and 3000 - 904 = 2096.
TEST(BurstSweep, KeepDecisionAndCropRectangles) {
  struct Case {
    int32_t d, ox, oy, py, advancing;
    int32_t keep;
    ImageRect crop;
    int32_t flag;
  };
  // 4000 x 3000: W/400 = 10, H/18 = 166, H/300 = 10, W/32 = 125; m = 96 on both axes.
  const Case cases[] = {
      {0, 9, 0, 0, 1, 0, {0, 0, 0, 0}, 0},
      {0, 10, 0, 0, 1, 1, {1898, 0, 4000, 3000}, 0},
      {0, 1000, 0, 0, 1, 1, {1404, 0, 4000, 3000}, 0},
      {0, 1001, -3, 0, 1, 1, {1404, 0, 4000, 3000}, 0},  // 1001 & ~1 = 1000
      {1, -1000, 0, 0, 1, 1, {0, 0, 2596, 3000}, 0},
      {0, 5, -200, 30, 1, 1, {1902, 0, 4000, 3000}, 1},  // cross keep: the rect of offset 4
      {0, 5, -200, 30, 0, 0, {0, 0, 0, 0}, 0},
      {0, 5, -200, -30, 1, 0, {0, 0, 0, 0}, 0},
      {2, 0, -1000, 0, 1, 1, {0, 904, 4000, 3000}, 0},
      {3, 0, 1000, 0, 1, 1, {0, 0, 4000, 2096}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " offset (" << c.ox << ", " << c.oy << ")");
    Records s(c.d);
    const int32_t first[2] = {0, 0};
    // The first frame fills slot 0 and is kept whatever its offset, so the case under test is
    // always the second frame and lands in slot 1.
    ASSERT_EQ(0, s.Update(first, 0, 1));
    EXPECT_EQ(1, s.keep);
    EXPECT_TRUE(Same(ImageRect{0, 0, 4000, 3000}, s.crop)) << "the first frame is kept whole";
    const int32_t off[2] = {c.ox, c.oy};
    ASSERT_EQ(0, s.Update(off, c.py, c.advancing));
    EXPECT_EQ(c.keep, s.keep);
    EXPECT_TRUE(Same(c.crop, s.crop)) << s.crop.left << " " << s.crop.top << " " << s.crop.right << " "
                                      << s.crop.bottom;
    EXPECT_EQ(1 + c.keep, s.rw.i32KeptCount);
    // The flag marks a frame kept for its cross offset: 5 is below W/400 = 10, but -200 exceeds
    // H/18 = 166. The same offset is not kept when advancing is 0 or when py is -30.
    EXPECT_EQ(c.flag, s.f[1]);
    EXPECT_EQ(c.d, s.dir);
  }
}

TEST(BurstSweep, SlotsCollectOffsetsUntilAFrameIsKept) {
  Records s(0);
  const int32_t first[2] = {3, -3};
  ASSERT_EQ(0, s.Update(first, 0, 1));
  EXPECT_EQ(2, s.x[0]);
  EXPECT_EQ(-4, s.y[0]) << "kept offsets round toward minus infinity";
  // The slot may already hold offsets (those of a frame whose paste failed): they add up.
  s.x[1] = 4;
  // Offsets add up unrounded while the frame is not kept: 4 + 3 = 7 is below 10. The next 3
  // reaches 10, the frame is kept, and only then is the slot rounded to even.
  const int32_t small[2] = {3, 1};
  ASSERT_EQ(0, s.Update(small, 0, 1));
  EXPECT_EQ(0, s.keep);
  EXPECT_EQ(7, s.x[1]);
  ASSERT_EQ(0, s.Update(small, 0, 1));
  EXPECT_EQ(1, s.keep);
  EXPECT_EQ(10, s.x[1]);
  EXPECT_EQ(2, s.y[1]);
  EXPECT_EQ(2, s.rw.i32KeptCount);
  // A closed loop keeps any frame; an open direction only collects.
  ASSERT_EQ(0, s.Update(small, 0, 1, 1));
  EXPECT_EQ(1, s.keep);
  Records open(-1);
  ASSERT_EQ(0, open.Update(small, 0, 1));
  EXPECT_EQ(0, open.keep);
  EXPECT_EQ(3, open.x[0]);
  EXPECT_EQ(0, open.rw.i32KeptCount);
  EXPECT_EQ(-1, open.dir);
  // A kept count beyond i32MaxFrames must be refused with 2, because it is the index of the slot
  // to be written.
  open.rw.i32KeptCount = 5000;  // past the arrays
  EXPECT_EQ(2, open.Update(small, 0, 1));
  EXPECT_EQ(2, NPSL_UpdateCommonParameter(nullptr, &open.r, small, small, 0, 1, &open.keep, &open.crop, &open.dir));
}

TEST(BurstSweep, AdvanceTestAndExtreme) {
  struct Case {
    // How far the position may fall behind the extreme and still count as advancing differs per
    // direction: 100 - 53 = 47, -100 + 40 = -60, -100 + 37 = -63 and 100 - 50 = 50 for directions
    // 0 to 3. A position past the extreme replaces it, as 120 does.
    int32_t d, pos, extreme, advancing, extremeAfter;
  };
  // pw 640 (pw/12 = 53, pw/16 = 40), ph 450 (ph/12 = 37, ph/9 = 50).
  const Case cases[] = {{0, 47, 100, 1, 100}, {0, 46, 100, 0, 100}, {0, 120, 100, 1, 120}, {1, -60, -100, 1, -100},
                        {1, -59, -100, 0, -100}, {2, -63, -100, 1, -100}, {2, -62, -100, 0, -100},
                        {3, 50, 100, 1, 100},   {3, 49, 100, 0, 100},   {3, 130, 100, 1, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " pos " << c.pos);
    const bool horizontal = c.d < 2;
    const int32_t p[2] = {horizontal ? c.pos : 0, horizontal ? 0 : c.pos};
    int32_t e[2] = {horizontal ? c.extreme : 0, horizontal ? 0 : c.extreme};
    EXPECT_EQ(c.advancing, NPSL_CheckAdjustUpDown(p, e, 640, 450, c.d));
    EXPECT_EQ(c.extremeAfter, horizontal ? e[0] : e[1]);
  }
  int32_t e[2] = {0, 0};
  const int32_t p[2] = {5, 5};
  // Undecided directions never advance and return 0, while a number outside the known modes, such
  // as 9, returns 1.
  for (int32_t d : {-1, 4, 5}) EXPECT_EQ(0, NPSL_CheckAdjustUpDown(p, e, 640, 450, d));
  EXPECT_EQ(1, NPSL_CheckAdjustUpDown(p, e, 640, 450, 9));
}

TEST(BurstTracking, CarryAndClamp) {
  int32_t out[2];
  float carry[2] = {0.0f, 0.0f};
  // The x steps add up to 0.4, 0.8 and 1.2, which emits 1 and carries 0.2. In y, 2.7 emits 2 and
  // carries 0.7, the next sum 1.3 emits 1, then -0.2 emits 0, and -4.1 emits -4.
  const float steps[][2] = {{0.4f, 2.7f}, {0.4f, 0.6f}, {0.4f, -0.5f}, {0.4f, -3.9f}};
  const int32_t expectX[] = {0, 0, 1, 0};
  double sum[2] = {0, 0}, emitted[2] = {0, 0};
  for (int i = 0; i < 4; ++i) {
    float m[2] = {steps[i][0], steps[i][1]};
    NPSL_AdjustPreviewOffset(out, m, carry);
    EXPECT_EQ(expectX[i], out[0]) << i;
    for (int a = 0; a < 2; ++a) {
      sum[a] += steps[i][a];
      emitted[a] += out[a];
      // Truncated toward zero, so the carry keeps the sign of the running rest and stays
      // below one pixel; nothing is lost.
      EXPECT_LT(carry[a] < 0 ? -carry[a] : carry[a], 1.0f);
      EXPECT_NEAR(sum[a], emitted[a] + carry[a], 1e-5);
    }
  }
  struct Clamp {
    int32_t v, size, limit;
  };
  // The expected limits are 36 percent of the size, cut to whole pixels: 640 gives 230.4, so 230,
  // and 480 gives 172.8, so 172. The sign is kept, and 229 passes unchanged.
  const Clamp clamps[] = {{-300, 640, -230}, {300, 640, 230}, {229, 640, 229}, {-300, 100, -36}, {200, 480, 172}};
  for (const Clamp& c : clamps) {
    int32_t o[2] = {c.v, c.v};
    NPSL_LimitOffset(o, c.size, c.size);
    EXPECT_EQ(c.limit, o[0]) << c.v << " at " << c.size;
    EXPECT_EQ(c.limit, o[1]);
  }
}

// Mode 0 mixes two sources: since-kept along the sweep and position across it. Direction 0 gives
// (30, 60) and warns because 60 exceeds 48; direction 2 gives (300, 40) and warns because 300
// exceeds 64. The other modes pass one pair through without a warning.
TEST(BurstSweep, OffsetAndProgressForTheHost) {
  struct Case {
    int32_t mode, d, kept;
    int32_t out[2];
    int32_t code;
  };
  // Frame (3, 4), since kept (30, 40), position (300, 60); cross limits 48 / 64.
  const Case cases[] = {{1, 0, 0, {3, 4}, 0},      {2, 0, 0, {30, 40}, 0},   {3, 0, 1, {300, 60}, 0},
                        {0, 0, 1, {30, 60}, 0x8001}, {0, 4, 0, {30, 60}, 0x8001}, {0, 2, 1, {300, 40}, 0x8001},
                        {0, -1, 1, {30, 40}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " d " << c.d);
    BurstCommonR r{};
    r.i32OutputMode = c.mode;
    TrackRecord t;
    t.t.ai32OffsetSinceKept[0] = 30, t.t.ai32OffsetSinceKept[1] = 40;
    t.t.ai32Position[0] = 300, t.t.ai32Position[1] = 60;
    const int32_t f[2] = {3, 4};
    int32_t out[2] = {-1, -1};
    EXPECT_EQ(c.code, NPSL_UpdateOutputOffset(&r, &t.t, f, out, c.kept, c.d));
    EXPECT_EQ(c.out[0], out[0]);
    EXPECT_EQ(c.out[1], out[1]);
    // Once a frame is kept in a decided or half-decided direction, the since-kept offset moves to
    // ai32OutOffset and restarts at 0. The host's output is taken before that, so it still shows
    // 30.
    const bool cleared = c.kept == 1 && c.d != -1;
    EXPECT_EQ(cleared ? 0 : 30, t.t.ai32OffsetSinceKept[0]);
    EXPECT_EQ(cleared ? 30 : 0, t.t.ai32OutOffset[0]);
  }
  BurstCommonR r{};
  r.i32ProgressMode = 1;
  r.i32SizeRatio = 4;
  TrackRecord t;
  t.t.ai32Position[0] = -100;
  int32_t progress = -1;
  // An odd width is halved upward: 641 gives 321, then 100 + 321 = 421, times the size ratio 4 is
  // 1684. The sign of the position does not matter in direction 1.
  EXPECT_EQ(0, NPSL_UpdateOutputProgress(&r, &t.t, &progress, 641, 480, 1, 55));
  EXPECT_EQ(1684, progress);
  EXPECT_EQ(0, NPSL_UpdateOutputProgress(&r, &t.t, &progress, 641, 480, -1, 55));
  EXPECT_EQ(0, progress);
  // In progress mode 0 the value passed in last comes back as it is, whatever the direction.
  r.i32ProgressMode = 0;
  EXPECT_EQ(0, NPSL_UpdateOutputProgress(&r, &t.t, &progress, 641, 480, 5, 55));
  EXPECT_EQ(55, progress);
}

}  // namespace
