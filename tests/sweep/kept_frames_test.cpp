/*
 * Checks how full frames of a sweep reach the stitch engine: converted to NV21, placed at a signed
 * full-size offset, or kept in a half's buffer until a stop flushes or drops them. A hook stands
 * in for the engine in the fixture tests, copying what it is offered and answering with a code the
 * test picks. Lower tests call the add, buffer, start and stop functions on zeroed structs, while
 * the KeptFrameEngine tests drive NPLS_AddImage over a linked engine. The last two tests use no
 * hook: one computes progress from cover rectangles, the other feeds a real stitch context. Most
 * fixture tests end by expecting a heap delta of zero, so buffers and panoramas must be released
 * before that line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// What the stitch engine was offered: the frame as NV21 bytes, its size, format and offset.
struct Offer {
  uint32_t format;
  int32_t width, height, x, y;
  std::vector<uint8_t> luma, chroma;  // tight rows
};

// Stands in for the stitch engine. Setting result to a non-zero value makes the next hand-offs
// look refused, while the offer is still recorded.
struct Recorder {
  std::vector<Offer> offers;
  int32_t result = 0;
  // Static so that it fits a plain callback pointer; the recorder comes back through user. The
  // pixels are copied here because the offered image may be a temporary that is gone once the
  // hand-off returns.
  static int32_t Hook(void* user, RseContext*, ImageMatrix* m, int32_t x, int32_t y) {
    auto* r = static_cast<Recorder*>(user);
    Offer o{m->format, m->width, m->height, x, y, {}, {}};
    // Other formats leave luma and chroma empty and their planes untouched, which matters for the
    // offer with format 0 that an unknown input produces.
    if (m->format == PIXFMT_NV21) {
      // Copies width bytes per row and skips the rest of the pitch, so the result compares equal
      // to ExpectedNv21 whatever padding the image has.
      for (int32_t row = 0; row < m->height; ++row)
        o.luma.insert(o.luma.end(), m->plane[0] + row * m->pitch[0], m->plane[0] + row * m->pitch[0] + m->width);
      // NV21 chroma has half the rows, but each row is still width bytes long: width / 2 pairs of
      // two bytes.
      for (int32_t row = 0; row < m->height / 2; ++row)
        o.chroma.insert(o.chroma.end(), m->plane[1] + row * m->pitch[1],
                        m->plane[1] + row * m->pitch[1] + m->width);
    }
    r->offers.push_back(o);
    return r->result;
  }
};

// Routes hand-offs to rec_ for the length of one test. The hook and gFlipType are global, so both
// are put back in TearDown; otherwise later tests would call into a destroyed recorder or inherit
// a flip.
class KeptFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    NLS_TestSetHandOffHook(&Recorder::Hook, &rec_);
    savedFlip_ = gFlipType;
    gFlipType = 0;
  }
  void TearDown() override {
    NLS_TestSetHandOffHook(nullptr, nullptr);
    gFlipType = savedFlip_;
  }
  Recorder rec_;
  int32_t savedFlip_ = 0;
  HeapLeakCheck leaks_;
};

// The NV21 bytes a frame should arrive as, computed from its planes directly.
void ExpectedNv21(const ImageMatrix& f, std::vector<uint8_t>* luma, std::vector<uint8_t>* chroma) {
  const int32_t w = f.width, h = f.height;
  luma->assign((size_t)w * h, 0);
  chroma->assign((size_t)w * (h / 2), 0);
  // YUYV interleaves luma with chroma in one plane, so pixel x has its luma at byte 2 * x instead
  // of x.
  const bool yuyv = f.format == PIXFMT_YUYV;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      (*luma)[(size_t)y * w + x] = yuyv ? f.plane[0][y * f.pitch[0] + 2 * x] : f.plane[0][y * f.pitch[0] + x];
  // One V, U pair covers a 2x2 pixel block. For the 4:2:2 formats the expected value comes from
  // the even source row 2 * r alone, with no averaging: a 10-row frame uses rows 0, 2, 4, 6 and 8.
  for (int32_t r = 0; r < h / 2; ++r)
    for (int32_t i = 0; i < w / 2; ++i) {
      uint8_t v = 0, u = 0;
      const uint8_t* p1 = f.plane[1] ? f.plane[1] : nullptr;
      switch (f.format) {
        case PIXFMT_NV21: v = p1[r * f.pitch[1] + 2 * i]; u = p1[r * f.pitch[1] + 2 * i + 1]; break;
        case PIXFMT_NV12: u = p1[r * f.pitch[1] + 2 * i]; v = p1[r * f.pitch[1] + 2 * i + 1]; break;
        case PIXFMT_YUYV: {
          // Four bytes hold two pixels as Y0 U Y1 V. For r = 1, i = 2 the group starts 8 bytes
          // into row 2 and covers pixels 4 and 5.
          const uint8_t* s = f.plane[0] + 2 * r * f.pitch[0] + 4 * i;
          u = s[1];
          v = s[3];
          break;
        }
        case PIXFMT_I420: case PIXFMT_YV12:  // YV12 is relabelled, so its planes arrive exchanged
          u = p1[r * f.pitch[1] + i];
          v = f.plane[2][r * f.pitch[2] + i];
          break;
        // The chroma plane has full height here, hence 2 * r; the two LPI422H variants differ just
        // in which of U and V comes first.
        case PIXFMT_LPI422H: v = p1[2 * r * f.pitch[1] + 2 * i]; u = p1[2 * r * f.pitch[1] + 2 * i + 1]; break;
        case PIXFMT_LPI422H_UV: u = p1[2 * r * f.pitch[1] + 2 * i]; v = p1[2 * r * f.pitch[1] + 2 * i + 1]; break;
      }
      (*chroma)[(size_t)r * w + 2 * i] = v;
      (*chroma)[(size_t)r * w + 2 * i + 1] = u;
    }
}

TEST_F(KeptFrames, EveryFullFrameFormatArrivesAsNv21WithItsPixels) {
  const uint32_t formats[] = {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_YUYV, PIXFMT_I420,
                              PIXFMT_YV12, PIXFMT_LPI422H, PIXFMT_LPI422H_UV};
  for (uint32_t fmt : formats)
    for (int32_t pad : {0, 6}) {
      SCOPED_TRACE(testing::Message() << std::hex << fmt << std::dec << " pad " << pad);
      TestImage frame(fmt, 24, 10, pad);
      frame.FillRandom(fmt + pad);
      const std::vector<uint8_t> before = frame.Snapshot();
      // The recorder lives as long as the test, so offers from the previous round must go before
      // the count of one can hold.
      rec_.offers.clear();
      EXPECT_EQ(0, NLS_LumisweepAddRoamshotImage(nullptr, frame.get(), 7, 3, nullptr, nullptr));
      // Must be an ASSERT: the next line indexes offers[0], which would be out of bounds if
      // nothing was handed over.
      ASSERT_EQ(1u, rec_.offers.size());
      const Offer& o = rec_.offers[0];
      EXPECT_EQ((uint32_t)PIXFMT_NV21, o.format);
      EXPECT_EQ(24, o.width);
      EXPECT_EQ(10, o.height);
      std::vector<uint8_t> luma, chroma;
      ExpectedNv21(frame.matrix(), &luma, &chroma);
      EXPECT_EQ(luma, o.luma);
      EXPECT_EQ(chroma, o.chroma);
      EXPECT_EQ(before, frame.Snapshot());  // the host's frame is only read
      EXPECT_TRUE(frame.GuardsIntact());
    }
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, FlipRuleAndStitchEngineSign) {
  // The offset passed in is (5, 3). With flip 0 just y is negated, giving (5, -3); 1 negates both,
  // 2 leaves both as they are, and a value outside that set, 7, acts like 0.
  struct Case { int32_t flip, x, y; } cases[] = {{0, 5, -3}, {1, -5, -3}, {2, 5, 3}, {7, 5, -3}};
  TestImage frame(PIXFMT_NV21, 8, 4);
  for (const Case& c : cases) {
    gFlipType = c.flip;
    rec_.offers.clear();
    NLS_LumisweepAddRoamshotImage(nullptr, frame.get(), 5, 3, nullptr, nullptr);
    ASSERT_EQ(1u, rec_.offers.size());
    EXPECT_EQ(c.x, rec_.offers[0].x) << c.flip;
    EXPECT_EQ(c.y, rec_.offers[0].y) << c.flip;
  }
}

TEST_F(KeptFrames, UnknownFormatOffersAnEmptyRecordAndBadFramesNothing) {
  TestImage gray(PIXFMT_GRAY, 8, 4);
  // An unsupported format is not dropped: the engine still gets one offer, with its format field
  // zero.
  NLS_LumisweepAddRoamshotImage(nullptr, gray.get(), 0, 0, nullptr, nullptr);
  ASSERT_EQ(1u, rec_.offers.size());
  EXPECT_EQ(0u, rec_.offers[0].format);
  rec_.offers.clear();
  EXPECT_EQ(0, NLS_LumisweepAddRoamshotImage(nullptr, nullptr, 0, 0, nullptr, nullptr));
  // Format and size are valid here, so the null planes are the one thing that keeps this frame
  // from being offered. Both rejected calls still return 0, so a caller can't tell them from
  // success by the code.
  ImageMatrix noPlanes;
  std::memset(&noPlanes, 0, sizeof(noPlanes));
  noPlanes.format = PIXFMT_I420;
  noPlanes.width = 8;
  noPlanes.height = 4;
  EXPECT_EQ(0, NLS_LumisweepAddRoamshotImage(nullptr, &noPlanes, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(rec_.offers.empty());
}

TEST_F(KeptFrames, ConversionOutOfMemoryOffersNothing) {
  TestImage frame(PIXFMT_I420, 16, 8);
  frame.FillRandom(3);
  ManagedBlock block(1 << 16);
  const int allocations = lumitest::ExpectEveryAllocationFailureClean(
      block,
      [&]() {
        // The call returns 0 even when the conversion gets no memory. The lambda therefore derives
        // a status for the failure helper from the recorder: 4 when no offer arrived, 0 when one
        // did.
        rec_.offers.clear();
        EXPECT_EQ(0, NLS_LumisweepAddRoamshotImage(nullptr, frame.get(), 0, 0, nullptr, block));
        return rec_.offers.empty() ? 4 : 0;
      },
      [] {});
  EXPECT_EQ(1, allocations);  // one temporary image, released within the call
}

// A unit of direction d holding a buffered frame, slotsSent 3 of 5, spacing 100.
struct StopCase {
  // The place is in tracking pixels, before scaling to full-frame size. Directions 0 and 1 advance
  // along +x and -x, 2 and 3 along -y and +y.
  int32_t direction, placeX, placeY;
  bool flushed;
};

TEST_F(KeptFrames, StopFlushesOnlyBeyondTheLastSlotByATwentieth) {
  // With 3 slots sent at spacing 100, the last slot is at 300 and a twentieth of the spacing adds
  // 5. The comparison is strict: 305 stays, 306 is flushed. For direction 2 a place of +306 lies
  // on the wrong side and is not flushed.
  const StopCase cases[] = {{0, 305, 0, false}, {0, 306, 0, true},  {1, -305, 0, false}, {1, -306, 0, true},
                            {2, 0, -306, true}, {2, 0, 306, false}, {3, 0, 306, true},   {3, 0, 305, false}};
  TestImage frame(PIXFMT_NV21, 16, 8);
  frame.FillRandom(9);
  for (const StopCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " " << c.placeX << " " << c.placeY);
    CaptureUnit unit;
    // The unit has to start zeroed, since AddFrameToBuffer looks at the slot's existing image to
    // decide whether a block can be reused.
    std::memset(&unit, 0, sizeof(unit));
    unit.direction = c.direction;
    unit.slotLimit = 5;
    unit.slotsSent = 3;
    unit.placeX = c.placeX;
    unit.placeY = c.placeY;
    ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(frame.get(), &unit, 2.5f));
    rec_.offers.clear();
    EXPECT_EQ(0, NLS_LumisweepStoptUnit(nullptr, &unit, 100, 100, -1, NLS_FLAG_TWO_SIDED));
    ASSERT_EQ(c.flushed ? 1u : 0u, rec_.offers.size());
    if (c.flushed) {
      // The offset was scaled when the frame was buffered, and y changes sign on the way out:
      // place (306, 0) arrives as x = 765, place (0, -306) as y = 765.
      EXPECT_EQ((int32_t)std::lrint(c.placeX * 2.5f), rec_.offers[0].x);
      EXPECT_EQ(-(int32_t)std::lrint(c.placeY * 2.5f), rec_.offers[0].y);
    }
    EXPECT_EQ(c.flushed ? 4 : 3, unit.slotsSent);
    // Stopping releases the buffered image whether or not it was flushed, so no separate release
    // is needed for the leak check.
    EXPECT_EQ(nullptr, unit.slot.image.plane[0]);
    EXPECT_EQ(0, unit.slot.image.width);
  }
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, StopFlushesNothingAtTheLimitOrInHostCapture) {
  TestImage frame(PIXFMT_NV21, 16, 8);
  for (int variant = 0; variant < 2; ++variant) {
    CaptureUnit unit;
    std::memset(&unit, 0, sizeof(unit));
    unit.direction = 0;
    unit.slotLimit = 3;
    // Place 1000 is far beyond the threshold in both rounds, 305 for the first and 5 for the
    // second. The first is held back by slotsSent having reached slotLimit, the second by the
    // flags passed to the stop.
    unit.slotsSent = variant == 0 ? 3 : 0;
    unit.placeX = 1000;
    ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(frame.get(), &unit, 1.0f));
    NLS_LumisweepStoptUnit(nullptr, &unit, 100, 100, 0, variant == 0 ? (uint32_t)NLS_FLAG_TWO_SIDED : 0x1040u);
    EXPECT_TRUE(rec_.offers.empty()) << variant;
    EXPECT_EQ(nullptr, unit.slot.image.plane[0]);
  }
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, BufferKeepsOneBlockAndRoundsTheOffsetHalfToEven) {
  TestImage a(PIXFMT_NV21, 16, 8), b(PIXFMT_NV21, 16, 8);
  a.FillRandom(1);
  b.FillRandom(2);
  CaptureUnit unit;
  std::memset(&unit, 0, sizeof(unit));
  unit.placeX = -41;
  unit.placeY = 3;
  ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(a.get(), &unit, 2.5f));
  // -41 * 2.5 is -102.5 and goes to the even -102; 3 * 2.5 is 7.5 and goes to the even 8. Rounding
  // halves away from zero would give -103 for the first.
  EXPECT_EQ(-102, unit.slot.offsetX);
  EXPECT_EQ(8, unit.slot.offsetY);
  EXPECT_EQ(1, unit.slotCount);
  uint8_t* block = unit.slot.image.plane[0];
  ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(b.get(), &unit, 2.5f));
  // A second frame of the same size overwrites the first in place, so the block pointer stays the
  // same and one release is enough.
  EXPECT_EQ(block, unit.slot.image.plane[0]);
  // Compares the first luma row, which is 16 bytes wide.
  EXPECT_EQ(0, std::memcmp(b.matrix().plane[0], unit.slot.image.plane[0], 16));
  EXPECT_EQ(2, NLS_LumisweepAddFrameToBuffer(nullptr, &unit, 1.0f));
  NLS_ReleaseCaptureUnit(&unit);
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, TwoSidedStartSeedsBothHalvesAtTheirInnerEnds) {
  LumisweepParameter sweep;
  std::memset(&sweep, 0, sizeof(sweep));
  sweep.flags = NLS_FLAG_TWO_SIDED;
  sweep.orientation = 2;
  // No direction is chosen yet, and in this state a two-sided start creates both halves from the
  // same tracking frame.
  sweep.direction = -1;
  TestImage track(PIXFMT_NV21, 160, 40);
  track.FillRandom(5);
  ImageMatrix size;
  std::memset(&size, 0, sizeof(size));
  size.width = 1000;
  size.height = 40;
  ASSERT_EQ(0, NLS_LumisweepStartUnit(nullptr, &sweep, track.get(), &size, 2.0f, nullptr));
  for (int u = 0; u < 2; ++u) {
    ASSERT_NE(nullptr, sweep.units[u].panorama);
    // 580 is half of the 1000 requested plus half of the 160-pixel tracking width, (1000 + 160) /
    // 2.
    EXPECT_EQ(580, sweep.units[u].panorama->width);
    EXPECT_EQ(40, sweep.units[u].panorama->height);
  }
  const ImageRect c0 = sweep.units[0].coverRect, c1 = sweep.units[1].coverRect;
  // Cover rectangles are relative to the starting edge: units[0] grows to the left, so its seed
  // spans -160 to 0, while units[1] grows to the right from 0 to 160.
  EXPECT_EQ(-160, c0.left);
  EXPECT_EQ(0, c0.right);
  EXPECT_EQ(40, c0.bottom);
  EXPECT_EQ(0, c1.left);
  EXPECT_EQ(160, c1.right);
  EXPECT_EQ(1, sweep.units[0].direction);
  EXPECT_EQ(0, sweep.units[1].direction);
  const ImageMatrix* left = sweep.units[0].panorama;
  const ImageMatrix* right = sweep.units[1].panorama;
  // Steps of 13 visit rows 0, 13, 26 and 39, so both the first and the last row are compared.
  for (int32_t y = 0; y < 40; y += 13) {
    // The left half holds its seed at the right end, at column 580 - 160 = 420; the right half
    // holds it at column 0.
    EXPECT_EQ(0, std::memcmp(track.matrix().plane[0] + y * track.matrix().pitch[0],
                             left->plane[0] + y * left->pitch[0] + 420, 160));
    EXPECT_EQ(0, std::memcmp(track.matrix().plane[0] + y * track.matrix().pitch[0],
                             right->plane[0] + y * right->pitch[0], 160));
    EXPECT_EQ(0, left->plane[0][y * left->pitch[0]]);      // black beyond the seed
    EXPECT_EQ(0, right->plane[0][y * right->pitch[0] + 579]);
  }
  // The switch to the second half: units[1] took direction 0's slots and is stopped.
  sweep.direction = 1;
  ASSERT_EQ(0, NLS_LumisweepStartUnit(nullptr, &sweep, track.get(), &size, 2.0f, nullptr));
  EXPECT_EQ(1, sweep.units[0].direction);
  NLS_ReleaseCaptureUnit(&sweep.units[0]);
  NLS_ReleaseCaptureUnit(&sweep.units[1]);
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, OneSidedStartMakesOneFullSizeHalf) {
  // Flag 0x10 goes with units[1] and a cover starting at 0, 0x20 with units[0] and a cover on the
  // negative side. Orientation 2 sweeps horizontally, 3 vertically.
  struct Case { uint32_t flags; int32_t orientation, direction, unit; ImageRect cover; } cases[] = {
      {0x10, 2, 0, 1, {0, 0, 64, 40}},  {0x20, 2, 1, 0, {-64, 0, 0, 40}},
      {0x10, 3, 2, 1, {0, 0, 200, 16}}, {0x20, 3, 3, 0, {0, -16, 200, 0}}};
  for (const Case& c : cases) {
    LumisweepParameter sweep;
    std::memset(&sweep, 0, sizeof(sweep));
    sweep.flags = c.flags;
    sweep.orientation = c.orientation;
    sweep.direction = c.direction;
    const int32_t w = c.orientation == 2 ? 64 : 200, h = c.orientation == 2 ? 40 : 16;
    TestImage track(PIXFMT_NV21, w, h);
    ImageMatrix size;
    std::memset(&size, 0, sizeof(size));
    // Only the sweep axis is longer than the tracking frame: 300x40 against 64x40, or 200x120
    // against 200x16. Unlike the two-sided start, the single half gets the whole size.
    size.width = c.orientation == 2 ? 300 : 200;
    size.height = c.orientation == 2 ? 40 : 120;
    ASSERT_EQ(0, NLS_LumisweepStartUnit(nullptr, &sweep, track.get(), &size, 1.0f, nullptr));
    const CaptureUnit& u = sweep.units[c.unit];
    ASSERT_NE(nullptr, u.panorama);
    // The opposite half must stay unallocated, because just the tested unit is released below.
    EXPECT_EQ(nullptr, sweep.units[1 - c.unit].panorama);
    EXPECT_EQ(size.width, u.panorama->width);
    EXPECT_EQ(size.height, u.panorama->height);
    EXPECT_EQ(c.cover.left, u.coverRect.left);
    EXPECT_EQ(c.cover.top, u.coverRect.top);
    EXPECT_EQ(c.cover.right, u.coverRect.right);
    EXPECT_EQ(c.cover.bottom, u.coverRect.bottom);
    EXPECT_EQ(c.direction, u.direction);
    NLS_ReleaseCaptureUnit(&sweep.units[c.unit]);
  }
  EXPECT_EQ(0, leaks_.Delta());
}

TEST_F(KeptFrames, StitchStopsTheCurrentHalf) {
  EXPECT_EQ(2, NPLS_Stitch(nullptr));
  SweepEngine engine;
  std::memset(&engine, 0, sizeof(engine));
  LumisweepParameter sweep;
  std::memset(&sweep, 0, sizeof(sweep));
  engine.sweepParam = &sweep;
  engine.running = engine.previewRunning = 1;
  sweep.flags = NLS_FLAG_TWO_SIDED;
  sweep.direction = 1;
  sweep.slotSpacingX = 100;
  // Direction 1 belongs to units[0], so this is the half that NPLS_Stitch has to stop.
  CaptureUnit& u = sweep.units[0];
  u.direction = 1;
  u.slotLimit = 3;
  u.slotsSent = 1;
  // One slot sent at spacing 100 puts the threshold at -105 in this direction. -200 is beyond it,
  // so the buffered frame is flushed and slotsSent goes from 1 to 2.
  u.placeX = -200;
  TestImage frame(PIXFMT_NV21, 16, 8);
  ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(frame.get(), &u, 1.0f));
  EXPECT_EQ(0, NPLS_Stitch(&engine));
  EXPECT_EQ(0, engine.running);
  EXPECT_EQ(0, engine.previewRunning);
  ASSERT_EQ(1u, rec_.offers.size());
  EXPECT_EQ(-200, rec_.offers[0].x);
  EXPECT_EQ(2, u.slotsSent);
  EXPECT_EQ(0, leaks_.Delta());
}

// A hand-built two-sided horizontal engine: tracking 64x16, panorama 200x16, full frames
// 128x32 (fullScale 2), slot spacing 40, three slots per half.
class KeptFrameEngine : public KeptFrames {
 protected:
  void SetUp() override {
    KeptFrames::SetUp();
    sweeptest::LinkTwoSidedEngine(&engine_, &sweep_, &track_, &stitch_, 40);
    std::memset(&size_, 0, sizeof(size_));
    size_.width = 200;
    size_.height = 16;
    track_image_.FillRandom(11);
    full_.FillRandom(12);
  }
  void TearDown() override {
    // The units own the panoramas and buffered frames created through Add, and sweep_ is a plain
    // member that won't free them itself.
    NLS_ReleaseCaptureUnit(&sweep_.units[0]);
    NLS_ReleaseCaptureUnit(&sweep_.units[1]);
    KeptFrames::TearDown();
  }
  // Runs one NPLS_AddImage with the given accumulated tracking offset and checks the bookkeeping
  // expected of each call, including those that hand nothing over.
  int32_t Add(int32_t accumX, int32_t accumY = 0) {
    track_.accumX = accumX;
    track_.accumY = accumY;
    // Non-zero on purpose, so that the check for 0 after the call shows that the step was
    // consumed.
    track_.stepX = 4;
    int32_t progress = -1;
    ImageRect crop = {0, 0, 64, 16};
    const int32_t rc = NPLS_AddImage(&engine_, track_image_.get(), full_.get(), &crop, &size_, &progress);
    EXPECT_EQ(0, track_.stepX);
    EXPECT_EQ(1, engine_.frameAdded);
    // Cleared by hand so that the next Add can see the flag being set again.
    engine_.frameAdded = 0;
    return rc;
  }
  SweepEngine engine_;
  LumisweepParameter sweep_;
  SweepTrackParameter track_;
  SweepStitchParameter stitch_;
  ImageMatrix size_;
  TestImage track_image_{PIXFMT_NV21, 64, 16};
  TestImage full_{PIXFMT_I420, 128, 32};
};

TEST_F(KeptFrameEngine, FirstFrameAtTheOriginThenOneFramePerPassedSlot) {
  ASSERT_EQ(0, Add(17, 5));  // the first kept frame goes at (0, 0) whatever the offset
  ASSERT_EQ(1u, rec_.offers.size());
  EXPECT_EQ(0, rec_.offers[0].x);
  EXPECT_EQ(0, rec_.offers[0].y);
  EXPECT_EQ((uint32_t)PIXFMT_NV21, rec_.offers[0].format);
  EXPECT_EQ(128, rec_.offers[0].width);
  EXPECT_EQ((uint32_t)PIXFMT_I420, engine_.lastSentFormat);
  EXPECT_EQ(0, sweep_.startUnit);
  ASSERT_NE(nullptr, sweep_.units[1].panorama);
  EXPECT_EQ(0, sweep_.units[1].slotsSent);

  // Tests pick the direction themselves; 0 makes units[1] the current half.
  sweep_.direction = 0;
  struct Step { int32_t accumX, accumY; bool sent; } steps[] = {
      {40, 0, false},  // not strictly beyond slot 1
      {41, 1, true},   {60, 0, false}, {130, -2, true},  // 130 passes slots 2 and 3: one frame only
      {131, 0, true},  {400, 0, false}};                 // the half's three slots are used up
  size_t expected = 1;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.accumX);
    // The next slot is at (slotsSent + 1) * 40. 41 passes 40; 60 is short of 80; 130 passes 80 and
    // raises the count to 2; 131 then passes 120 and fills the third slot.
    Add(st.accumX, st.accumY);
    if (st.sent) {
      ++expected;
      ASSERT_EQ(expected, rec_.offers.size());
      // Tracking offsets are doubled by the full scale of 2, and y is negated: (130, -2) arrives
      // as (260, 4).
      EXPECT_EQ(2 * st.accumX, rec_.offers.back().x);
      EXPECT_EQ(-2 * st.accumY, rec_.offers.back().y);
    }
    EXPECT_EQ(expected, rec_.offers.size());
  }
  EXPECT_EQ(3, sweep_.units[1].slotsSent);
  // The frame at the origin counts here but uses no slot of the half, hence 4 frames against 3
  // slots.
  EXPECT_EQ(4, sweep_.framesSent);
  EXPECT_EQ(4, sweep_.framesTaken);
  // The last kept frame sits in the half's buffer, a copy of the host's frame.
  EXPECT_EQ(0, std::memcmp(full_.matrix().plane[0], sweep_.units[1].slot.image.plane[0], 128));
}

TEST_F(KeptFrameEngine, RefusedHandOffsDoNotCount) {
  rec_.result = 3;
  Add(0);
  EXPECT_EQ(0, sweep_.framesSent);
  rec_.result = 0;
  // After a refusal the next call tries the first frame again, since framesSent is still 0.
  Add(0);
  EXPECT_EQ(1, sweep_.framesSent);
  sweep_.direction = 0;
  rec_.result = 2;
  Add(50);
  EXPECT_EQ(0, sweep_.units[1].slotsSent);
  rec_.result = 0;
  // The refused frame at 50 did not use up slot 1, so 55 is still measured against 40 and is sent
  // at 2 * 55 = 110.
  Add(55);
  EXPECT_EQ(1, sweep_.units[1].slotsSent);
  EXPECT_EQ(110, rec_.offers.back().x);
  EXPECT_EQ(2, sweep_.framesSent);
}

TEST_F(KeptFrameEngine, NoHandOffWhenStoppedOddSizedOrInHostCapture) {
  engine_.running = 0;
  Add(0);
  EXPECT_TRUE(rec_.offers.empty());
  // The request to start a unit stays pending while the engine is stopped, so it can be served
  // once running is set again.
  EXPECT_EQ(1, sweep_.startUnit);
  engine_.running = 1;
  TestImage odd(PIXFMT_NV21, 127, 32);
  int32_t progress = 0;
  ImageRect crop = {0, 0, 64, 16};
  // An odd width or a missing full frame is no error: tracking goes on and the call returns 0. A
  // null engine or progress pointer gives 2 instead.
  EXPECT_EQ(0, NPLS_AddImage(&engine_, track_image_.get(), odd.get(), &crop, &size_, &progress));
  EXPECT_EQ(0, NPLS_AddImage(&engine_, track_image_.get(), nullptr, &crop, &size_, &progress));
  EXPECT_TRUE(rec_.offers.empty());
  EXPECT_EQ(2, NPLS_AddImage(nullptr, track_image_.get(), full_.get(), &crop, &size_, &progress));
  EXPECT_EQ(2, NPLS_AddImage(&engine_, track_image_.get(), full_.get(), &crop, &size_, nullptr));
  engine_.flags |= NLS_FLAG_HOST_CAPTURE;
  sweep_.flags |= NLS_FLAG_HOST_CAPTURE;
  Add(0);
  sweep_.direction = 0;
  // 100 is past the first slot at 40, so without the host-capture flag this call would hand a
  // frame over.
  Add(100);
  EXPECT_TRUE(rec_.offers.empty());
  EXPECT_EQ(nullptr, sweep_.units[1].slot.image.plane[0]);  // nothing buffered either
  EXPECT_NE(nullptr, sweep_.units[1].panorama);
}

TEST(SweepProgress, CoverageOfTheCurrentHalf) {
  LumisweepParameter sweep;
  std::memset(&sweep, 0, sizeof(sweep));
  // Lives on the stack with no pixel planes, as progress depends on the sizes and cover
  // rectangles; nothing here needs releasing.
  ImageMatrix half;
  std::memset(&half, 0, sizeof(half));
  half.width = 200;
  half.height = 100;
  sweep.orientation = 2;
  sweep.flags = NLS_FLAG_TWO_SIDED;
  sweep.direction = sweep.firstDirection = 0;
  sweep.units[1].panorama = &half;
  sweep.units[1].coverRect = {0, 0, 60, 100};
  int32_t p = -1;
  EXPECT_EQ(0, NLS_UpdateOutputProgress(&sweep, &p));
  // 60 of 200 columns is 30 %, and each half of a two-sided sweep is worth 50 points, giving 15.
  EXPECT_EQ(15, p);  // 30 % of the first half
  sweep.direction = 1;
  sweep.units[0].panorama = &half;
  sweep.units[0].coverRect = {-60, 0, 0, 100};
  NLS_UpdateOutputProgress(&sweep, &p);
  // The direction now differs from firstDirection, so the finished half adds a full 50 to the 15.
  EXPECT_EQ(65, p);  // 30 % of the second half
  sweep.flags = NLS_FLAG_ONE_SIDED_A;
  sweep.orientation = 3;
  sweep.direction = sweep.firstDirection = 2;
  sweep.units[1].coverRect = {0, 0, 200, 25};
  NLS_UpdateOutputProgress(&sweep, &p);
  // A one-sided sweep has no second half to share with: 25 of 100 rows counts as 25.
  EXPECT_EQ(25, p);
  sweep.units[1].panorama = nullptr;
  NLS_UpdateOutputProgress(&sweep, &p);
  EXPECT_EQ(0, p);
  EXPECT_EQ(2, NLS_UpdateOutputProgress(&sweep, nullptr));
}

// With the real stitch engine: the frames it takes are copies, so the host frame and the
// temporary NV21 image may go away right after the call (ASan sees any later read).
TEST(KeptFramesSpine, HandedOverFramesAreCopiedBeforeTheCallReturns) {
  HeapLeakCheck leaks;
  RseContext* ctx = nullptr;
  ASSERT_EQ(0, RSE_Init(&ctx, nullptr, 0, 0, 62.5f, 47.25f, 256, 200, PIXFMT_NV21, 0, 10));
  const struct { uint32_t format; int32_t x; } frames[] = {{PIXFMT_NV21, 0}, {PIXFMT_YUYV, 12}, {PIXFMT_I420, 24}};
  for (const auto& f : frames) {
    auto frame = std::make_unique<TestImage>(f.format, 256, 200, 8);
    frame->FillRandom(f.x + 1);
    EXPECT_EQ(0, NLS_LumisweepAddRoamshotImage(ctx, frame->get(), f.x, 0, nullptr, nullptr));
    // Overwriting and then freeing the frame before the stitch means an engine that kept a pointer
    // would read blank or freed memory.
    frame->FillConstant(0);
    frame.reset();
  }
  ImageMatrix* result = nullptr;
  // The result is neither inspected nor released here; the zero delta after RSE_Unit requires that
  // closing the context leaves nothing behind.
  RSE_Stitch(ctx, &result);
  RSE_Unit(&ctx);
  EXPECT_EQ(nullptr, ctx);
  EXPECT_EQ(0, leaks.Delta());
}

}  // namespace
