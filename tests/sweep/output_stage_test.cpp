/*
 * Checks the outputs and the status that NLS_CalcOutputParameter hands back, apart from the pixels
 * of the preview. The tests set fields of the engine, its sweep record and its face record
 * directly, make a call with null for the outputs they leave out, then compare what came back and
 * what the call stored. Calls are not independent: a granted capture moves the slot counters, and
 * asking for the side moves the reference offset and may mark a unit full. The order of calls
 * inside a test, and the fields reset between table rows, are therefore part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"

namespace {

// Every output of one call.
struct Outputs {
  ImageMatrix* preview = nullptr;
  // The start values from here on, apart from the zeroed outline and the null result, are ones the
  // tests do not expect as real outputs. A field that still holds its start value after the call
  // was not written.
  ImageRect rect{-1, -1, -1, -1};
  int32_t offset[2] = {-1, -1};
  int32_t guide[2] = {-1, -1};
  int32_t outline[8] = {};
  int32_t capture = -1;
  ImageMatrix* result = nullptr;
  int32_t direction = -9;
  int32_t progress = -1;
};

// A whole engine on the heap: frames 320 x 240, tracking 320 x 240, display height 240
// (display scale 1), seven frames.
class OutputStage : public sweeptest::EngineFixture {
 protected:
  // Passes null for all outputs, so the return value is checked alone. This also leaves the side
  // selection and the capture request untouched, as both depend on their output pointer being
  // given.
  int32_t Status(int32_t frameStatus, int32_t stitchStatus) {
    return NLS_CalcOutputParameter(e_, frameStatus, stitchStatus, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
  }
  int32_t All(Outputs* o, int32_t frameStatus = 0, int32_t stitchStatus = 0) {
    return NLS_CalcOutputParameter(e_, frameStatus, stitchStatus, &o->preview, &o->rect, o->offset, o->guide,
                                   o->outline, &o->capture, &o->result, &o->direction, &o->progress);
  }
  // Not a plain query: when the answer is 1 the call also counts the frame as taken and, once the
  // direction is known, uses up a slot. A result of -1 would mean that no request was written.
  int32_t Capture() {
    int32_t request = -1;
    NLS_CalcOutputParameter(e_, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &request, nullptr, nullptr,
                            nullptr);
    return request;
  }
  // The call also refreshes e_->guidePoint, which AtGuide reads, so host capture tests call this
  // before placing the frame.
  int32_t Guide(int32_t* guide) {
    return NLS_CalcOutputParameter(e_, 0, 0, nullptr, nullptr, nullptr, guide, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
  }
  // Asking for the side runs the selection: it can change e_->direction, move previousOffset and
  // mark a unit full. -9 comes back if the call writes no side.
  int32_t Side() {
    int32_t side = -9;
    NLS_CalcOutputParameter(e_, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &side,
                            nullptr);
    return side;
  }
};

TEST_F(OutputStage, StatusPriority) {
  // The rows fix this order: frame status 0x7007 or 0x7003, the face warning, frame status 0x8001,
  // 0x8002, 0x7004 or 0x7001, then the stitch status, and last the frame values 2, 3 and 4. Stitch
  // 0x7002 is reported as 0x7005 and 0x7001 as 0x7006, while 4 and 2 pass through. For example,
  // frame 3 with stitch 4 gives 4, but frame 3 with stitch 0 gives 3. The remaining rows hold
  // values that are not reported and give 0.
  Init(0);
  struct Case {
    int32_t frame, stitch;
    bool face;
    int32_t expected;
  } cases[] = {
      {0x7007, 0x7002, true, 0x7007}, {0x7003, 0x7002, true, 0x7003}, {0x7003, 0, false, 0x7003},
      {0x8001, 0, true, 0x8020},      {0x7004, 0x7002, true, 0x8020}, {0, 4, true, 0x8020},
      {0x8001, 0x7002, false, 0x8001}, {0x8002, 0x7001, false, 0x8002}, {0x7004, 4, false, 0x7004},
      {0x7001, 2, false, 0x7001},     {0, 0x7002, false, 0x7005},     {0, 0x7001, false, 0x7006},
      {0, 4, false, 4},               {0, 2, false, 2},               {4, 2, false, 2},
      {3, 4, false, 4},               {3, 0, false, 3},               {2, 0, false, 2},
      {4, 0, false, 4},               {0x7103, 0, false, 0},          {0x7102, 0, false, 0},
      {0x7104, 0, false, 0},          {0, 3, false, 0},               {0, 0x7003, false, 0},
      {0, 0, false, 0},               {5, 0, false, 0},
  };
  // Frame 12 is two after the face status frame 10, inside the span in which the warning shows, so
  // faceStatus alone switches it on or off in the loop.
  e_->frameIndex = 12;
  e_->faceParam->faceStatusFrame = 10;
  for (const Case& c : cases) {
    e_->faceParam->faceStatus = c.face ? 0x8020 : 0;
    EXPECT_EQ(c.expected, Status(c.frame, c.stitch)) << std::hex << c.frame << " " << c.stitch << " " << c.face;
  }
  // After the stitch, or without the face record, the face warning is gone.
  e_->faceParam->faceStatus = 0x8020;
  e_->stitched = 1;
  EXPECT_EQ(0x8001, Status(0x8001, 0));
  e_->stitched = 0;
  FaceCheckParameter* face = e_->faceParam;
  // A missing face record must be tolerated and read as no warning. The pointer is kept in face,
  // since the next check needs the record again.
  e_->faceParam = nullptr;
  EXPECT_EQ(0, Status(0, 0));
  e_->faceParam = face;
  face->faceStatus = 0x8040;  // only the marker warning is reported
  EXPECT_EQ(0, Status(0, 0));
  // A null engine is answered with status 2 instead of being read.
  EXPECT_EQ(2, NLS_CalcOutputParameter(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
}

TEST_F(OutputStage, FaceWarningForEightFrames) {
  Init(0);
  e_->faceParam->faceStatus = 0x8020;
  e_->faceParam->faceStatusFrame = 10;
  // The loop starts two frames before the status frame and ends two after the last warning, so
  // both edges are covered: 9 gives nothing, 10 to 17 give the warning, 18 gives nothing.
  for (int32_t frame = 8; frame <= 19; ++frame) {
    e_->frameIndex = frame;
    const bool shown = frame >= 10 && frame <= 17;
    EXPECT_EQ(shown ? 0x8020 : 0, Status(0, 0)) << frame;
    // While the warning shows it replaces 0x7004; outside those frames the same frame status comes
    // through. 0x7003 on the next line outranks the warning at any of these frames.
    EXPECT_EQ(shown ? 0x8020 : 0x7004, Status(0x7004, 0)) << frame;
    EXPECT_EQ(0x7003, Status(0x7003, 0)) << frame;
  }
}

TEST_F(OutputStage, PlainOutputsAndTheFrameOutline) {
  Init(0);
  // The corners come as x, y pairs in the order top left, top right, bottom left, bottom right.
  // With the ratio 0.25 the half height 60 loses 15, so y runs from 20 - 45 = -25 to 20 + 45 = 65,
  // while x keeps its full half width: 10 - 100 = -90 to 10 + 100 = 110.
  e_->trackWidth = 200;  // a = 100, b = 60 at display scale 1
  e_->trackHeight = 120;
  e_->displayScale = 1.0f;
  e_->displayOffset[0] = 10;
  e_->displayOffset[1] = 20;
  e_->rangeRatio = 0.25f;
  e_->progress = 37;
  ImageMatrix fake{};
  e_->result = &fake;
  Outputs o;
  EXPECT_EQ(0, All(&o));
  EXPECT_EQ(10, o.offset[0]);
  EXPECT_EQ(20, o.offset[1]);
  EXPECT_EQ(&fake, o.result);
  EXPECT_EQ(37, o.progress);
  EXPECT_EQ(-1, o.capture);  // no host capture: the request is not an output, the host's value stays
  const std::vector<int32_t> corners(o.outline, o.outline + 8);
  EXPECT_EQ((std::vector<int32_t>{-90, -25, 110, -25, -90, 65, 110, 65}), corners);
  // fake lives on this test's stack, so the engine must not keep pointing at it.
  e_->result = nullptr;

  // Across a vertical sweep the ratio cuts x; a half-pixel corner rounds to even.
  struct Case {
    int32_t orientation, tw, th;
    float scale, ratio;
    int32_t ox, oy;
  } cases[] = {{3, 200, 120, 1.0f, 0.25f, 10, 20}, {3, 100, 80, 1.0f, 0.25f, 0, 0},  // -37.5 to -38
               {2, 100, 100, 1.0f, 0.25f, 0, 0},   {2, 321, 241, 0.75f, 0.1f, -7, 3}};
  for (const Case& c : cases) {
    e_->orientation = c.orientation;
    e_->trackWidth = c.tw;
    e_->trackHeight = c.th;
    e_->displayScale = c.scale;
    e_->rangeRatio = c.ratio;
    e_->displayOffset[0] = c.ox;
    e_->displayOffset[1] = c.oy;
    int32_t outline[8];
    NLS_CalcOutputParameter(e_, 0, 0, nullptr, nullptr, nullptr, nullptr, outline, nullptr, nullptr, nullptr,
                            nullptr);
    // The scaled size is cut to a whole number first and then halved as an integer. In the last
    // row 321 * 0.75 = 240.75 becomes 240 and a = 120; 241 * 0.75 = 180.75 becomes 180 and b = 90.
    // Halving in floating point would move the corners for odd sizes.
    const double a = static_cast<int32_t>(c.tw * static_cast<double>(c.scale)) / 2;
    const double b = static_cast<int32_t>(c.th * static_cast<double>(c.scale)) / 2;
    // The ratio is taken off the half size across the sweep: x for orientation 3, y for
    // orientation 2. In the last row about 9 of 90 goes, so y runs from 3 - 81 = -78 to 3 + 81 =
    // 84.
    const double ca = c.orientation == 3 ? a * c.ratio : 0.0, cb = c.orientation == 2 ? b * c.ratio : 0.0;
    const double want[8] = {c.ox - a + ca, c.oy - b + cb, c.ox + a - ca, c.oy - b + cb,
                            c.ox - a + ca, c.oy + b - cb, c.ox + a - ca, c.oy + b - cb};
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(static_cast<int32_t>(std::nearbyint(want[k])), outline[k]) << c.orientation << " corner " << k;
  }
  // Another orientation hands out the kept corners.
  int32_t kept[8];
  std::memcpy(kept, e_->frameOutline, sizeof(kept));
  e_->orientation = 5;
  // An offset this large would shift a freshly computed outline, so equal bytes below show that
  // the corners were handed out from frameOutline as the previous call left them.
  e_->displayOffset[0] = 1000;
  int32_t outline[8];
  NLS_CalcOutputParameter(e_, 0, 0, nullptr, nullptr, nullptr, nullptr, outline, nullptr, nullptr, nullptr,
                          nullptr);
  EXPECT_EQ(0, std::memcmp(kept, outline, sizeof(kept)));
  e_->orientation = 2;
}

// Host capture: the slot tables are swapped for exact-size copies, so a read outside
// 0 .. slotLimit - 1 is caught by the address sanitizer as well as by the checks here.
class HostCaptureStage : public OutputStage {
 protected:
  void SetUp() override {
    Init(4);
    ASSERT_EQ(NLS_FLAG_HOST_CAPTURE | NLS_FLAG_TWO_SIDED, static_cast<int32_t>(s_->flags));
    for (int k = 0; k < 2; ++k) {
      CaptureUnit& u = s_->units[k];
      ASSERT_GT(u.slotLimit, 1);
      // A slot takes two entries, x at 2 * k and y at 2 * k + 1, hence twice slotLimit.
      tables_[k].assign(u.slotTable, u.slotTable + 2 * u.slotLimit);
      saved_[k] = u.slotTable;
      u.slotTable = tables_[k].data();
    }
  }
  void TearDown() override {
    // The engine's own tables go back before the base teardown runs, so that it does not meet
    // pointers into vectors owned by this fixture.
    for (int k = 0; k < 2; ++k) s_->units[k].slotTable = saved_[k];
    OutputStage::TearDown();
  }
  // Puts the frame at the guide (plus an error) and holds it still.
  void AtGuide(int32_t dx, int32_t dy) {
    // Works from the stored guidePoint, so that must already be the current target; after a
    // granted capture a new Guide call is needed first.
    e_->displayOffset[0] = e_->guidePoint[0] + dx;
    e_->displayOffset[1] = e_->guidePoint[1] + dy;
    // The smallest count that passes the test for more than 2 still frames.
    s_->stillFrames = 3;
  }
  std::vector<int32_t> tables_[2];
  int32_t* saved_[2] = {nullptr, nullptr};
};

TEST_F(HostCaptureStage, FirstCallRequestsAtOnceThenOnlyStillAtTheGuide) {
  Outputs o;
  // A leftover value, to show that the first request resets the capture point to 0.
  e_->capturePoint[0] = 5;
  All(&o);
  EXPECT_EQ(1, o.capture);
  EXPECT_EQ(0, e_->capturePoint[0]);
  EXPECT_EQ(1, s_->framesTaken);
  EXPECT_EQ(0, o.guide[0]);  // direction not known yet
  EXPECT_EQ(0, o.guide[1]);
  EXPECT_EQ(0, Capture());   // nor later while it is unknown
  s_->direction = 0;         // grows units[1]
  int32_t guide[2];
  Guide(guide);
  EXPECT_EQ(tables_[1][0], guide[0]);
  EXPECT_EQ(tables_[1][1], guide[1]);
  EXPECT_EQ(guide[0], e_->guidePoint[0]);

  // The window: width / 20 = 16 and height / 10 = 24 display pixels, more than 2 still frames.
  const int32_t w20 = e_->displayFrame.width / 20, h10 = e_->displayFrame.height / 10;
  ASSERT_EQ(16, w20);
  ASSERT_EQ(24, h10);
  struct Case {
    int32_t dx, dy, still, request;
  } cases[] = {{w20 + 1, 0, 3, 0}, {0, h10 + 1, 3, 0}, {-w20 - 1, 0, 9, 0}, {0, 0, 2, 0}, {-w20, -h10, 3, 1}};
  // The row order matters: the first four are refused and so leave the guide and counters as they
  // were, and the last, exactly on both limits, is granted. A granted row placed earlier would use
  // up the slot that the later rows aim at.
  for (const Case& c : cases) {
    AtGuide(c.dx, c.dy);
    s_->stillFrames = c.still;
    EXPECT_EQ(c.request, Capture()) << c.dx << " " << c.dy << " " << c.still;
  }
  EXPECT_EQ(2, s_->framesTaken);
  EXPECT_EQ(1, s_->units[1].slotsSent);
  EXPECT_EQ(1, s_->units[1].slotsCaptured);
  EXPECT_EQ(0, s_->units[0].slotsSent);
  // The capture point takes the slot's table position, not the place where the frame stood, which
  // was 16 and 24 pixels away from it.
  EXPECT_EQ(tables_[1][0], e_->capturePoint[0]);
  EXPECT_EQ(tables_[1][1], e_->capturePoint[1]);
  Guide(guide);
  EXPECT_EQ(tables_[1][2], guide[0]);  // the next slot
}

TEST_F(HostCaptureStage, SlotsRunOverToTheOtherUnitAndNeverPastTheirTables) {
  // Skips the request made at once on the first call, so that the first capture here already goes
  // to slot 0.
  s_->framesTaken = 1;
  s_->direction = 0;
  const int32_t limit = s_->units[1].slotLimit;
  int32_t guide[2];
  for (int32_t k = 0; k < limit; ++k) {
    Guide(guide);
    EXPECT_EQ(tables_[1][2 * k], guide[0]);
    AtGuide(0, 0);
    EXPECT_EQ(1, Capture());
    // The unit becomes full with its last slot, not before.
    EXPECT_EQ(k + 1 == limit ? 1 : 0, s_->units[1].full) << k;
  }
  // The current unit has sent every slot: the target comes from the other one, and its
  // capture counts there.
  for (int32_t k = 0; k < s_->units[0].slotLimit; ++k) {
    Guide(guide);
    EXPECT_EQ(tables_[0][2 * k], guide[0]);
    EXPECT_EQ(tables_[0][2 * k + 1], guide[1]);
    AtGuide(0, 0);
    EXPECT_EQ(1, Capture());
    EXPECT_EQ(limit, s_->units[1].slotsSent);
    EXPECT_EQ(k + 1, s_->units[0].slotsSent);
  }
  EXPECT_EQ(1, s_->units[0].full);
  // Every slot sent: the guide stays and no further capture is asked for, even with room in
  // the frame count.
  const int32_t last[2] = {e_->guidePoint[0], e_->guidePoint[1]};
  // Makes room in the frame count, so that the used-up slots are the one remaining reason for a
  // refusal.
  s_->frameCount += 4;
  Guide(guide);
  EXPECT_EQ(last[0], guide[0]);
  EXPECT_EQ(last[1], guide[1]);
  AtGuide(0, 0);
  EXPECT_EQ(0, Capture());
  for (const CaptureUnit& u : s_->units) {
    EXPECT_EQ(u.slotLimit, u.slotsSent);
    EXPECT_EQ(u.slotLimit, u.slotsCaptured);
  }
  // The frame count reached: no more guides or requests either.
  s_->frameCount = s_->framesTaken;
  // Frees the slots of the current unit again, so that now the frame count has to be what stops
  // the guide and the request. The 777 set next would be overwritten by a new target.
  s_->units[1].slotsSent = 0;
  e_->guidePoint[0] = 777;
  Guide(guide);
  EXPECT_EQ(777, guide[0]);
  AtGuide(0, 0);
  EXPECT_EQ(0, Capture());
}

TEST_F(HostCaptureStage, SideFollowsTheGuide) {
  struct Case {
    int32_t orientation, gx, gy, before, after;
  } cases[] = {{2, 1, 0, 1, 0},  {2, -1, 0, 0, 1}, {2, 0, 5, 1, 1},  {2, 0, 5, -1, -1},
               {3, 5, -1, 1, 0}, {3, 5, 1, 0, 1},  {3, -5, 0, 0, 0}};
  // Along x a positive guide selects side 0 and a negative one side 1; along y it is the reverse.
  // A guide of 0 on the sweep axis keeps the side, even the unknown -1, and the other coordinate
  // has no say.
  for (const Case& c : cases) {
    e_->orientation = c.orientation;
    e_->guidePoint[0] = c.gx;
    e_->guidePoint[1] = c.gy;
    e_->direction = c.before;
    EXPECT_EQ(c.after, Side()) << c.orientation << " " << c.gx << " " << c.gy;
    EXPECT_EQ(c.after, e_->direction);
  }
  e_->orientation = 2;
}

TEST_F(OutputStage, TwoSidedSideTurnsOnABackwardMoveOfTheSwitchDistance) {
  Init(0);
  ASSERT_EQ(20, e_->switchDistance);
  struct Case {
    int32_t orientation, side, move, after;
    bool held;
  } cases[] = {
      {2, 0, -19, 0, true}, {2, 0, -20, 1, false}, {2, 0, 30, 0, false}, {2, 0, 0, 0, false},
      {2, 1, 19, 1, true},  {2, 1, 20, 0, false},  {2, 1, -50, 1, false},
      {3, 1, -19, 1, true}, {3, 1, -20, 0, false}, {3, 0, 20, 1, false},  {3, 0, -40, 0, false},
  };
  // Backward depends on side and axis: it is a falling offset for side 0 of orientation 2 and side
  // 1 of orientation 3, and a rising one for the other two. A turn needs 20 or more, so -19 holds
  // and -20 turns.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orientation << " side " << c.side << " move " << c.move);
    e_->orientation = c.orientation;
    e_->direction = c.side;
    // Progress below 50 is the stretch in which a backward move can turn the side.
    e_->progress = 10;
    s_->units[0].full = s_->units[1].full = 0;
    const int32_t axis = c.orientation == 3 ? 1 : 0;
    e_->previousOffset[0] = e_->previousOffset[1] = 100;
    e_->displayOffset[0] = e_->displayOffset[1] = 100;
    e_->displayOffset[axis] += c.move;
    e_->displayOffset[1 - axis] += 7;  // motion across the sweep does not count
    const int32_t sweepDirection = s_->direction;
    EXPECT_EQ(c.after, Side());
    const bool turned = c.after != c.side;
    // A turn marks the unit with the index of the side being left as full.
    EXPECT_EQ(turned && c.side == 0 ? 1 : 0, s_->units[0].full);
    EXPECT_EQ(turned && c.side == 1 ? 1 : 0, s_->units[1].full);
    // A backward move that is too short leaves the reference at 100; a forward move or a turn
    // brings it up to the present offset.
    EXPECT_EQ(c.held ? 100 : e_->displayOffset[axis], e_->previousOffset[axis]);
    EXPECT_EQ(sweepDirection, s_->direction);  // the selection's own direction is another field
  }
  // A held reference adds up: 19 back and then 1 more turns.
  e_->orientation = 2;
  e_->direction = 0;
  s_->units[0].full = s_->units[1].full = 0;
  e_->previousOffset[0] = e_->displayOffset[0] = 0;
  e_->displayOffset[0] = -19;
  EXPECT_EQ(0, Side());
  // Measured from the held reference 0 this is 20 back and turns. Had the previous call moved the
  // reference to -19, the step would count as 1.
  e_->displayOffset[0] = -20;
  EXPECT_EQ(1, Side());
  EXPECT_EQ(1, s_->units[0].full);
}

TEST_F(OutputStage, TwoSidedSideAfterTheFirstHalfAndWhenUnknown) {
  Init(0);
  struct Case {
    int32_t progress, full0, full1, side, move, after;
  } cases[] = {
      {49, 1, 0, 0, -100, 0},  // a finished half stops the backward turn
      {50, 1, 0, 0, 0, 1},  {70, 0, 1, 1, 0, 0}, {70, 1, 1, 0, 0, 0}, {70, 0, 0, 1, 0, 1},
      {70, 0, 0, 0, -100, 0},  // no backward turn in the second half
      {10, 0, 0, -1, -100, -1},
  };
  // From progress 50 on the side comes from the full flags: with one unit full it is the index of
  // the other, and with both or neither full it stays. The 49 row still falls under the first-half
  // rule.
  for (const Case& c : cases) {
    e_->orientation = 2;
    e_->progress = c.progress;
    s_->units[0].full = c.full0;
    s_->units[1].full = c.full1;
    e_->direction = c.side;
    e_->previousOffset[0] = 0;
    e_->displayOffset[0] = c.move;
    EXPECT_EQ(c.after, Side()) << c.progress << " " << c.full0 << c.full1 << " " << c.side;
    // The reference follows here even after a move of -100 that was not allowed to turn the side,
    // so such moves do not pile up for a later call.
    EXPECT_EQ(c.move, e_->previousOffset[0]);
  }
  // Without the direction output nothing moves.
  e_->direction = 0;
  e_->progress = 10;
  s_->units[0].full = s_->units[1].full = 0;
  e_->previousOffset[0] = 0;
  e_->displayOffset[0] = -100;
  Status(0, 0);
  EXPECT_EQ(0, e_->direction);
  EXPECT_EQ(0, e_->previousOffset[0]);
}

TEST_F(OutputStage, OneSidedSideAndOutputsAfterTheRecordsAreGone) {
  Init(1);
  e_->direction = 1;
  e_->previousOffset[0] = 0;
  e_->displayOffset[0] = -100;
  EXPECT_EQ(1, Side());
  EXPECT_EQ(0, s_->units[0].full);
  // The final stitch releases the sweep record: guide, request and side are no longer
  // produced and the host's values stay.
  LumisweepParameter* s = s_;
  e_->sweepParam = nullptr;
  // A stored guide that differs from the -1 in Outputs, so that a copy of it reaching the host
  // would be noticed.
  e_->guidePoint[0] = 44;
  Outputs o;
  // The status does not depend on the sweep record: the stitch value is still turned into 0x7005.
  EXPECT_EQ(0x7005, All(&o, 0, 0x7002));
  EXPECT_EQ(-1, o.guide[0]);
  EXPECT_EQ(-1, o.capture);
  EXPECT_EQ(-9, o.direction);
  // Hooked up again so that the fixture's teardown finds the engine with its sweep record in
  // place.
  e_->sweepParam = s;
}

}  // namespace
