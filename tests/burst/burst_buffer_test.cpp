// The panorama buffer steps called directly: insertion of frames cut from a scene at known
// positions in every direction (placement, alignment recovering a wrong offset, blend and
// copy modes, the cross size narrowing), its refusals and failed allocations; and the result
// crop, sharpening and repacking on hand-filled records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "burst_internal.h"
#include "lumi_burst_result.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::TestImage;

namespace {

// Depends only on scene coordinates, negative ones included, so a test can recompute the expected
// luma for any buffer pixel instead of keeping a reference image. The sum is clamped before the
// cast because converting a double outside 0 to 255 to uint8_t is undefined in C++.
uint8_t SceneY(int32_t x, int32_t y) {
  const double v = 128.0 + 80.0 * lumitest::Noise(x, y, 24.0, 3u) + 30.0 * lumitest::Noise(x, y, 5.0, 9u);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
// The seed tells the two chroma channels apart: Cut passes 7 for the first byte of a pair and 8
// for the second.
uint8_t SceneC(int32_t x, int32_t y, unsigned seed) {
  return static_cast<uint8_t>(128.0 + 50.0 * lumitest::Noise(x, y, 60.0, seed));
}

// NV21 frame of the scene seen from (ox, oy); ox and oy even so chroma samples line up.
void Cut(TestImage* img, int32_t ox, int32_t oy) {
  ImageMatrix& m = **img;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) m.plane[0][int64_t(y) * m.pitch[0] + x] = SceneY(ox + x, oy + y);
  // Each chroma pair stands for a 2 x 2 luma block and is sampled at that block's top-left scene
  // position. With ox = 100, the pair at x = 6 takes scene column 106, the same value a frame cut
  // at 0 holds at x = 106. An odd ox or oy would sample between those positions and the overlaps
  // would no longer agree.
  for (int32_t y = 0; y < m.height / 2; ++y)
    for (int32_t x = 0; x < m.width; x += 2) {
      m.plane[1][int64_t(y) * m.pitch[1] + x] = SceneC(ox + x, oy + 2 * y, 7u);
      m.plane[1][int64_t(y) * m.pitch[1] + x + 1] = SceneC(ox + x, oy + 2 * y, 8u);
    }
}

// A stitch record with the defaults of a w x h run in its own managed block.
struct Stitch {
  // The block's handle has to be in the record before the initialiser runs, since the record's
  // arrays come from that block and the destructor gives them back through the same handle.
  explicit Stitch(int32_t w, int32_t h, int32_t direction) : block(1 << 22) {
    BurstInitParam init{};
    init.i32MaxFrames = 3000;
    init.i32Direction = direction;
    init.i32ImageWidth = w;
    init.i32ImageHeight = h;
    rec.hMemMgr = block.handle();
    EXPECT_EQ(0, NPSL_InitialStitchParameter(&rec, &init));
  }
  // The body runs before the members are destroyed, so the four arrays go back while the block
  // still exists.
  ~Stitch() {
    MMemFree(block.handle(), rec.pOffsetX);
    MMemFree(block.handle(), rec.pOffsetY);
    MMemFree(block.handle(), rec.pFlag);
    MMemFree(block.handle(), rec.pFrameRects);
  }
  lumitest::ManagedBlock block;
  BurstStitchRecord rec{};
};

// One two-frame run. Directions 0 and 1 grow the panorama to the right and left, 2 and 3 downwards
// and upwards; the buffer is long on that axis and exactly one frame wide on the other.
struct Placement {
  const char* name;
  int32_t direction;
  int32_t bw, bh;          // buffer
  int32_t ox, oy;          // scene position of the second frame (the first is at 0, 0)
  // keptX has the sign of ox, keptY the opposite sign of oy: a second frame 100 rows further down
  // the scene is handed in as -100. The inexact cases are off by 4 along the sweep, such as 104
  // for a true 100.
  int32_t keptX, keptY;    // offsets handed in
  // Flag 1 makes the insertion use the offset as it stands; with 0 the alignment has to correct it
  // first.
  int32_t flag, blend;     // kept flag, blend mode
  // Directions 1 and 3 start at the far end of the buffer, so the first frame sits at column 1200
  // - 400 = 800 or at row 1200 - 300 = 900.
  int32_t bufX, bufY;      // buffer position of scene pixel (0, 0)
  // For directions 1 and 3 the coordinates count back from the buffer's far end, which is 0, so
  // the covered part is negative along the sweep. Across it only rows common to both frames count:
  // a second frame 2 rows lower leaves rows 2 to 300.
  ImageRect covered;       // afterwards, in the record's coordinates
};

TEST(BurstBuffer, FramesLandWhereTheSceneSaysInEveryDirection) {
  const int32_t W = 400, H = 300;
  // A pixel u of the first frame lies at u - X in the second (and v + Y across).
  const Placement cases[] = {
      {"d0 exact offset, no alignment, no blend", 0, 1200, H, 100, 0, 100, 0, 1, 2, 0, 0, {0, 0, 500, H}},
      {"d0 offset off by 4 and 2 rows, aligned and blended", 0, 1200, H, 100, 2, 104, 0, 0, 3, 0, 0,
       {0, 2, 500, H}},
      {"d1 exact offset, no alignment", 1, 1200, H, -100, 0, -100, 0, 1, 2, 800, 0, {-500, 0, 0, H}},
      {"d1 offset off by 4, aligned and blended", 1, 1200, H, -100, 0, -96, 0, 0, 3, 800, 0, {-500, 0, 0, H}},
      {"d2 exact offset", 2, W, 1200, 0, 100, 0, -100, 1, 2, 0, 0, {0, 0, W, 400}},
      {"d2 offset off by 4, aligned and blended", 2, W, 1200, 0, 100, 0, -96, 0, 3, 0, 0, {0, 0, W, 400}},
      {"d3 exact offset", 3, W, 1200, 0, -100, 0, 100, 1, 2, 0, 900, {0, -400, W, 0}},
      {"d3 offset off by 4, linear blend", 3, W, 1200, 0, -100, 0, 96, 0, 5, 0, 900, {0, -400, W, 0}},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.name);
    Stitch st(W, H, c.direction);
    st.rec.i32Direction = c.direction;
    st.rec.i32BlendMode = c.blend;
    TestImage buffer(PIXFMT_NV21, c.bw, c.bh);
    // Starting from zero makes a covered pixel that was never written differ from the scene
    // wherever the scene is not black.
    buffer.FillConstant(0);
    TestImage first(PIXFMT_NV21, W, H), second(PIXFMT_NV21, W, H);
    Cut(&first, 0, 0);
    Cut(&second, c.ox, c.oy);
    const ImageRect whole = {0, 0, W, H};
    ASSERT_EQ(0, NPSL_AddImageToBuffer(&st.rec, nullptr, first.get(), &whole, 0, buffer.get(), nullptr));
    // Slot k holds the step from frame k - 1 to frame k, so the second frame, passed as index 1,
    // reads slot 1.
    st.rec.pOffsetX[1] = c.keptX;
    st.rec.pOffsetY[1] = c.keptY;
    st.rec.pFlag[1] = c.flag;
    ASSERT_EQ(0, NPSL_AddCropImageToBuffer(&st.rec, second.get(), 0, 1, buffer.get(), nullptr));
    const ImageRect& cv = st.rec.stCoveredRect;
    EXPECT_EQ(c.covered.left, cv.left);
    EXPECT_EQ(c.covered.top, cv.top);
    EXPECT_EQ(c.covered.right, cv.right);
    EXPECT_EQ(c.covered.bottom, cv.bottom);
    // Every covered pixel is the scene's, wherever the two frames met.
    const int32_t ax = cv.left + (c.direction == 1 ? c.bw : 0), ay = cv.top + (c.direction == 3 ? c.bh : 0);
    // Worked for direction 1: left -500 plus the buffer width 1200 gives column 700, and the 500
    // columns run to 1199. Column 700 less bufX 800 is scene column -100, the first column of the
    // second frame.
    const int32_t cw = cv.right - cv.left, ch = cv.bottom - cv.top;
    int wrong = 0;
    // Equality is exact even in the blended cases: where the frames overlap both hold the same
    // scene value, so mixing them changes nothing if the alignment is right. An offset left wrong
    // by one pixel would mix different values and be counted.
    for (int32_t y = ay; y < ay + ch; ++y)
      for (int32_t x = ax; x < ax + cw; ++x)
        wrong += lumitest::LumaAt(*buffer, x, y) != SceneY(x - c.bufX, y - c.bufY);
    EXPECT_EQ(0, wrong) << "of " << cw * ch << " covered pixels";
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(BurstBuffer, ASeedTakesThePlaceOfTheFirstFrame) {
  // With an empty buffer the seed goes in first and the frame is inserted against it.
  const int32_t W = 400, H = 300;
  Stitch st(W, H, 0);
  st.rec.i32Direction = 0;
  TestImage buffer(PIXFMT_NV21, 1200, H);
  buffer.FillConstant(0);
  TestImage seed(PIXFMT_NV21, W, H), frame(PIXFMT_NV21, W, H);
  Cut(&seed, 0, 0);
  Cut(&frame, 100, 0);
  // Here slot 0 is used, because the seed already stands in front of frame 0. The offset is 4 too
  // large and flag 0 asks for alignment, so the covered right edge must come out as 400 + 100 =
  // 500 and not 504.
  st.rec.pOffsetX[0] = 104;
  st.rec.pFlag[0] = 0;
  const ImageRect whole = {0, 0, W, H};
  ASSERT_EQ(0, NPSL_AddImageToBuffer(&st.rec, seed.get(), frame.get(), &whole, 0, buffer.get(), nullptr));
  EXPECT_EQ(500, st.rec.stCoveredRect.right);
  int wrong = 0;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < 500; ++x) wrong += lumitest::LumaAt(*buffer, x, y) != SceneY(x, y);
  EXPECT_EQ(0, wrong);
  // A seed in another format than the buffer is refused before anything is written.
  Stitch other(W, H, 0);
  // A fresh record has nothing covered, so the seed is considered again although the buffer still
  // holds the pixels of the first run.
  other.rec.i32Direction = 0;
  TestImage gray(PIXFMT_GRAY, W, H);
  EXPECT_EQ(2, NPSL_AddImageToBuffer(&other.rec, gray.get(), frame.get(), &whole, 0, buffer.get(), nullptr));
  EXPECT_EQ(0, other.rec.stCoveredRect.right);
}

TEST(BurstBuffer, CrossDriftNarrowsTheCommonRowsAndRefusalsLeaveTheRecord) {
  const int32_t W = 400, H = 300;
  Stitch st(W, H, 0);
  st.rec.i32Direction = 0;
  TestImage buffer(PIXFMT_NV21, 1600, H);
  TestImage frame(PIXFMT_NV21, W, H);
  const ImageRect whole = {0, 0, W, H};
  Cut(&frame, 0, 0);
  ASSERT_EQ(0, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &whole, 0, buffer.get(), nullptr));
  // Every frame 100 further and 30 rows higher in the scene: the rows all frames share end
  // 30 rows earlier each time.
  for (int32_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    Cut(&frame, 100 * k, -30 * k);
    st.rec.pOffsetX[k] = 100;
    st.rec.pOffsetY[k] = 30;
    st.rec.pFlag[k] = 1;
    ASSERT_EQ(0, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &whole, k, buffer.get(), nullptr));
    // Frame k shows scene rows -30k to 300 - 30k, and the buffer starts at scene row 0. The top
    // therefore stays at 0 while the bottom drops to 270, 240 and 210.
    EXPECT_EQ(H - 30 * k, st.rec.stCoveredRect.bottom);
    EXPECT_EQ(0, st.rec.stCoveredRect.top);
    EXPECT_EQ(400 + 100 * k, st.rec.stCoveredRect.right);
    EXPECT_EQ(400 + 100 * k, st.rec.stCoveredEdge.left);
  }

  // Each change spoils one value of an otherwise valid fourth step, so the code returned belongs
  // to that value alone.
  struct Refusal {
    const char* name;
    std::function<void(BurstStitchRecord&)> change;
    int32_t code;
  };
  // The limits come from the 400 x 300 frame: 400 common rows are more than its height, an offset
  // of 500 is longer than its width, and a shift of 400 rows leaves no row in common. The bad
  // offset along the sweep gives 2, the two cross-size cases 0x7007.
  const Refusal refusals[] = {
      {"cross size the frames cannot reach", [](BurstStitchRecord& s) { s.i32MinCrossH = 400; }, 0x7007},
      {"offset past the frame", [](BurstStitchRecord& s) { s.pOffsetX[4] = 500; }, 2},
      {"frame moved across out of the covered rows", [](BurstStitchRecord& s) { s.pOffsetY[4] = 400; }, 0x7007},
  };
  // The frame continues the drift of the loop above and would fit with the offsets 100 and 30.
  Cut(&frame, 400, -120);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // This copies the record but not the arrays behind its pointers. Restoring it brings back the
    // rectangles and the minimum size, while slot 4 keeps what was written, so the loop sets the
    // slot anew each time.
    BurstStitchRecord saved = st.rec;
    st.rec.pOffsetX[4] = 100;
    st.rec.pOffsetY[4] = 30;
    st.rec.pFlag[4] = 1;
    // Must follow the valid slot values, which would otherwise overwrite the change.
    r.change(st.rec);
    EXPECT_EQ(r.code, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &whole, 4, buffer.get(), nullptr));
    EXPECT_EQ(0, std::memcmp(&saved.stCoveredRect, &st.rec.stCoveredRect, sizeof(ImageRect)));
    EXPECT_EQ(0, std::memcmp(&saved.stCoveredInFrame, &st.rec.stCoveredInFrame, sizeof(ImageRect)));
    EXPECT_EQ(0, std::memcmp(&saved.stFrameRect, &st.rec.stFrameRect, sizeof(ImageRect)));
    st.rec = saved;
  }

  // Bad calls change nothing; an undecided direction is not an error.
  const ImageRect outside = {0, 0, W + 2, H};
  EXPECT_EQ(2, NPSL_AddImageToBuffer(nullptr, nullptr, frame.get(), &whole, 4, buffer.get(), nullptr));
  EXPECT_EQ(2, NPSL_AddImageToBuffer(&st.rec, nullptr, nullptr, &whole, 4, buffer.get(), nullptr));
  EXPECT_EQ(2, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), nullptr, 4, buffer.get(), nullptr));
  EXPECT_EQ(2, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &outside, 4, buffer.get(), nullptr));
  EXPECT_EQ(2, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &whole, -1, buffer.get(), nullptr));
  EXPECT_EQ(2, NPSL_AddCropImageToBuffer(&st.rec, frame.get(), 0, 4, nullptr, nullptr));
  TestImage yuyv(PIXFMT_YUYV, W, H);
  // Slot 4 still holds the 400-row shift from the last refusal, which alone gives 0x7007. Getting
  // 2 shows that the format is checked before the placement.
  EXPECT_EQ(2, NPSL_AddCropImageToBuffer(&st.rec, yuyv.get(), 0, 4, buffer.get(), nullptr)) << "format mix";
  const ImageRect before = st.rec.stCoveredRect;
  for (int32_t d : {-1, 4, 5, 9}) {
    st.rec.i32Direction = d;
    EXPECT_EQ(0, NPSL_AddImageToBuffer(&st.rec, nullptr, frame.get(), &whole, 4, buffer.get(), nullptr)) << d;
  }
  EXPECT_EQ(before.right, st.rec.stCoveredRect.right);
  EXPECT_TRUE(buffer.GuardsIntact());
  EXPECT_TRUE(frame.GuardsIntact());
}

TEST(BurstBuffer, AlignmentAllocationsFailCleanly) {
  const int32_t W = 400, H = 300;
  Stitch st(W, H, 0);
  st.rec.i32Direction = 0;
  TestImage buffer(PIXFMT_NV21, 1200, H);
  TestImage first(PIXFMT_NV21, W, H), second(PIXFMT_NV21, W, H);
  Cut(&first, 0, 0);
  const ImageRect whole = {0, 0, W, H};
  ASSERT_EQ(0, NPSL_AddImageToBuffer(&st.rec, nullptr, first.get(), &whole, 0, buffer.get(), nullptr));
  st.rec.pOffsetX[1] = 104;
  // Flag 0 with an offset off by 4 sends the insertion through the alignment, which is where the
  // memory is requested.
  st.rec.pFlag[1] = 0;
  const BurstStitchRecord saved = st.rec;
  const int made = lumitest::ExpectEveryAllocationFailureClean(
      st.block.handle(),
      [&] {
        // Cut again for each attempt, so that all start from the same frame pixels whatever an
        // earlier one did to them.
        Cut(&second, 100, 0);
        const int32_t code = NPSL_AddImageToBuffer(&st.rec, nullptr, second.get(), &whole, 1, buffer.get(), nullptr);
        if (code != 0) {
          EXPECT_EQ(0, std::memcmp(&saved.stCoveredRect, &st.rec.stCoveredRect, sizeof(ImageRect)));
        }
        return code;
      },
      [&] { st.rec = saved; });
  // Guards against an empty pass: if the insertion took a path with few or no allocations, there
  // would be hardly any failure to try.
  EXPECT_GT(made, 4) << "pyramids, match buffers and the blend all allocate";
}

TEST(BurstBuffer, AFrameThatCannotGoInPassesItsOffsetToTheNext) {
  // Records of a 400 x 300 run through the add step; frame 2 is refused by the insertion (a
  // cross size no frame can reach), frame 3 is then placed against frame 1 with both offsets.
  const int32_t W = 400, H = 300;
  // Backs all four memory areas, 2 MiB each and side by side. The records live inside it, so it
  // has to outlast NPSL_Release.
  std::vector<uint8_t> block(8u << 20);
  BurstInitParam p{};
  p.pMemRW = &block[0], p.i32MemRWSize = 2 << 20;
  p.pMemR = &block[2u << 20], p.i32MemRSize = 2 << 20;
  p.pMemTrack = &block[4u << 20], p.i32MemTrackSize = 2 << 20;
  p.pMemStitch = &block[6u << 20], p.i32MemStitchSize = 2 << 20;
  p.i32MaxFrames = 100;
  p.i32TrackArea = 76800;
  p.i32Direction = 0;
  p.i32PreviewWidth = 200;
  p.i32PreviewHeight = 150;
  p.i32ImageWidth = W;
  p.i32ImageHeight = H;
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* track = nullptr;
  BurstStitchRecord* stitch = nullptr;
  ASSERT_EQ(0, NPSL_Initial(&p, &rw, &r, &track, &stitch));
  TestImage buffer(PIXFMT_NV21, 1200, H);
  TestImage frame(PIXFMT_NV21, W, H);
  const ImageRect whole = {0, 0, W, H};
  const int32_t at[] = {0, 100, 200};
  int32_t added = 0, progress = 0;
  for (int32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    rw->i32KeptCount = k + 1;
    // The refused second frame leaves its 100 for the third slot, and adding another 100 there
    // gives 200. A plain assignment would lose the carried part and place the third frame 100
    // columns short.
    rw->pKeptOffsetX[k] += k == 0 ? 0 : 100;  // the keep decision adds into its slot
    rw->pKeptFlag[k] = 1;
    Cut(&frame, at[k], 0);
    // 400 rows cannot be reached by a 300-row frame, so the second step fails. 112 is the usual
    // minimum for this height, 300 / 40 * 16 in integer arithmetic.
    stitch->i32MinCrossH = k == 1 ? 400 : 112;
    EXPECT_EQ(k == 1 ? 0x7007 : 0, NPSL_AddImage(rw, r, stitch, frame.get(), &whole, buffer.get(), &added, &progress));
  }
  // The refused frame counts as dealt with; otherwise the next call would take up its slot again.
  EXPECT_EQ(3, rw->i32AddedCount);
  EXPECT_EQ(200, stitch->pOffsetX[2]) << "frame 2's offset folded into frame 3's";
  // An assertion, because the loop below reads 600 columns: the 400 of the first frame plus the
  // summed offset of 200.
  ASSERT_EQ(600, rw->stCoveredRect.right);
  int wrong = 0;
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < 600; ++x) wrong += lumitest::LumaAt(*buffer, x, y) != SceneY(x, y);
  EXPECT_EQ(0, wrong) << "frame 3 sits where the scene puts it";
  EXPECT_EQ(0, NPSL_Release(&rw, &r, &track, &stitch));
}

// ---- crop, sharpening, repacking ----

struct CropRun {
  CropRun(int32_t direction, int32_t iw, int32_t ih, int32_t rwidth, int32_t rheight)
      : block(1 << 20), buffer(PIXFMT_NV21, rwidth, rheight, 0, true, TestImage::Pitches::kFromLuma) {
    rw.hMemMgr = block.handle();
    rw.i32Direction = direction;
    rw.i32CrossRatioEnable = 1;
    // Dividing first keeps the minimum a multiple of 16 at about 40 % of the side: 1080 / 40 * 16
    // = 432 and 720 / 40 * 16 = 288.
    rw.i32MinCrossH = ih / 40 * 16;
    rw.i32MinCrossV = iw / 40 * 16;
    r.i32ImageWidth = iw;
    r.i32ImageHeight = ih;
    r.f32MinCrossRatioH = r.f32MinCrossRatioV = 0.4f;
    r.au8FillColour[0] = 0x28;
    r.au8FillColour[1] = r.au8FillColour[2] = 0x80;
    r.i32SharpenLevel = 40;
    // Random content makes a moved or repainted pixel show up in the snapshot comparisons.
    buffer.FillRandom(5);
    // Copies the descriptor, not the pixels: result points into the buffer's planes, so a crop can
    // be seen as changed pointers and sizes while buffer keeps the original layout.
    result = buffer.matrix();
  }
  lumitest::ManagedBlock block;
  TestImage buffer;
  BurstCommonRW rw{};
  BurstCommonR r{};
  ImageMatrix result{};
};

TEST(BurstResult, CropRectanglesOfKnownRuns) {
  struct Case {
    const char* name;
    int32_t direction, iw, ih, rwidth, rheight;
    ImageRect covered;
    int32_t code;
    ImageRect expect;    // written back
    int32_t x0, y0;      // buffer pixel of the result's corner
    int32_t w, h;        // result size
  };
  // Result sizes are cut down to multiples of 16 and an odd start moves up to an even column, so
  // that no chroma pair is split. Columns 101 to 1235 start at 102, and the 1133 left become 1120,
  // ending at 1222. The thin case returns 0x7007 and still delivers a usable rectangle of 432
  // rows.
  const Case cases[] = {
      {"thin rows widened to 40 % of 1080", 0, 1920, 1080, 4000, 1080, {0, 300, 2000, 500}, 0x7007,
       {0, 180, 2000, 612}, 0, 180, 2000, 432},
      {"columns 101 to 1235", 0, 1280, 720, 2560, 720, {101, 0, 1235, 720}, 0, {102, 0, 1222, 720}, 0, 0, 1120, 720},
      {"right-anchored sweep keeps its far end", 1, 1280, 720, 2560, 720, {-1000, 20, 0, 700}, 0,
       {-1000, 20, -8, 692}, 2560 - 992, 20, 992, 672},
      {"top-anchored vertical sweep", 2, 800, 600, 800, 2000, {100, 0, 700, 1500}, 0, {100, 0, 692, 1488}, 100, 0, 592,
       1488},
      {"bottom-anchored vertical sweep", 3, 800, 600, 800, 2000, {0, -1000, 800, 0}, 0, {0, -1000, 800, -8}, 0,
       2000 - 992, 800, 992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CropRun run(c.direction, c.iw, c.ih, c.rwidth, c.rheight);
    run.rw.stCoveredRect = c.covered;
    const std::vector<uint8_t> before = run.buffer.Snapshot();
    EXPECT_EQ(c.code, NPSL_Stitch(&run.rw, &run.r, &run.result));
    EXPECT_EQ(0, run.rw.i32Running);
    const ImageRect& g = run.rw.stCoveredRect;
    EXPECT_EQ(c.expect.left, g.left);
    EXPECT_EQ(c.expect.top, g.top);
    EXPECT_EQ(c.expect.right, g.right);
    EXPECT_EQ(c.expect.bottom, g.bottom);
    EXPECT_EQ(c.w, run.result.width);
    EXPECT_EQ(c.h, run.result.height);
    const ImageMatrix& b = run.buffer.matrix();
    EXPECT_EQ(b.plane[0] + int64_t(c.y0) * b.pitch[0] + c.x0, run.result.plane[0]);
    // The chroma plane has half the rows but the same byte offset along a row, because two
    // interleaved bytes serve two columns: a corner at row 20 is chroma row 10 with x0 unchanged.
    EXPECT_EQ(b.plane[1] + int64_t(c.y0 / 2) * b.pitch[1] + c.x0, run.result.plane[1]);
    EXPECT_EQ(before, run.buffer.Snapshot()) << "a crop moves no pixel";
  }
}

TEST(BurstResult, FullLengthPaintRepackSharpenAndRefusals) {
  {
    // Full length: the width stays and the uncovered columns take the fill colour.
    CropRun run(0, 1280, 720, 2560, 720);
    run.r.i32KeepFullLength = 1;
    run.rw.stCoveredRect = ImageRect{0, 0, 1700, 720};
    ASSERT_EQ(0, NPSL_Stitch(&run.rw, &run.r, &run.result));
    EXPECT_EQ(2560, run.result.width);
    // 1700 covered columns are cut to 1696, the next lower multiple of 16, so the last four
    // covered columns are painted over as well.
    const int32_t len = 1696;
    int wrong = 0;
    // A step of 7 saves time and still visits even and odd rows.
    for (int32_t y = 0; y < 720; y += 7)
      for (int32_t x = len; x < 2560; ++x) {
        uint8_t u, v;
        lumitest::UVAt(run.result, x, y, &u, &v);
        wrong += lumitest::LumaAt(run.result, x, y) != 0x28 || u != 0x80 || v != 0x80;
      }
    EXPECT_EQ(0, wrong);
  }
  {
    // Repack: the cropped planes end up back to back from the first plane's start, unchanged.
    CropRun run(0, 1280, 720, 2560, 720);
    run.r.i32Repack = 1;
    run.rw.stCoveredRect = ImageRect{0, 40, 1600, 700};
    // The view and the copy made from it have to come before NPSL_Stitch, since repacking moves
    // the pixels within the same memory. Rows 40 to 700 are 660, cut to 656, which gives 328
    // chroma rows.
    ImageMatrix view = run.result;
    ASSERT_EQ(0, NPSL_MPL_ResetPixelStartPointer(&view, 0, 40));
    view.width = 1600;
    view.height = 656;
    TestImage expect(PIXFMT_NV21, 1600, 656);
    ImageMatrix& e = *expect;
    for (int32_t y = 0; y < 656; ++y) std::memcpy(e.plane[0] + y * e.pitch[0], view.plane[0] + y * view.pitch[0], 1600);
    for (int32_t y = 0; y < 328; ++y) std::memcpy(e.plane[1] + y * e.pitch[1], view.plane[1] + y * view.pitch[1], 1600);
    ASSERT_EQ(0, NPSL_Stitch(&run.rw, &run.r, &run.result));
    ASSERT_EQ(1600, run.result.width);
    ASSERT_EQ(656, run.result.height);
    // Holds only if the new pitch equals the width, with no padding left between rows or planes.
    EXPECT_EQ(run.result.plane[0] + 1600 * 656, run.result.plane[1]);
    EXPECT_EQ(0, lumitest::CompareAreas(e, 0, 0, run.result, 0, 0, 1600, 656));
  }
  {
    // Sharpening asked for on a format it does not take: no error, no change.
    CropRun run(0, 1280, 720, 2560, 720);
    run.r.i32Sharpen = 1;
    // Both sides are already multiples of 16, so the crop has nothing to trim and any difference
    // in the snapshot would come from the sharpening.
    run.rw.stCoveredRect = ImageRect{0, 0, 1280, 720};
    const std::vector<uint8_t> before = run.buffer.Snapshot();
    EXPECT_EQ(0, NPSL_Stitch(&run.rw, &run.r, &run.result));
    EXPECT_EQ(before, run.buffer.Snapshot());
    EXPECT_EQ(0, NPSL_DoSharpness(&run.rw, &run.r, &run.result));
  }
  {
    // Undecided direction: 3, result untouched; nothing covered: 2 and an empty result.
    CropRun run(-1, 1280, 720, 2560, 720);
    run.rw.stCoveredRect = ImageRect{0, 0, 1280, 720};
    const ImageMatrix before = run.result;
    EXPECT_EQ(3, NPSL_Stitch(&run.rw, &run.r, &run.result));
    EXPECT_EQ(0, std::memcmp(&before, &run.result, sizeof before));
    for (int32_t d : {0, 1, 2, 3}) {
      // The covered rectangle is still all zero from the record's initialisation. A 1280 x 1280
      // buffer has room for a frame in all four directions.
      CropRun empty(d, 1280, 720, 1280, 1280);
      EXPECT_EQ(2, NPSL_Stitch(&empty.rw, &empty.r, &empty.result)) << d;
      EXPECT_EQ(0, empty.result.height) << d;
    }
    EXPECT_EQ(2, NPSL_Stitch(nullptr, &run.r, &run.result));
    EXPECT_EQ(2, NPSL_Stitch(&run.rw, nullptr, &run.result));
    EXPECT_EQ(2, NPSL_Stitch(&run.rw, &run.r, nullptr));
    int32_t thin = 0;
    EXPECT_EQ(2, NPSL_CropResultImage(&run.rw, &run.r, &run.result, nullptr));
    // An unknown direction is answered differently by the two entry points: the crop step alone
    // returns 0 and leaves thin as it was, while NPSL_Stitch returned 3 for -1 above.
    run.rw.i32Direction = 7;
    EXPECT_EQ(0, NPSL_CropResultImage(&run.rw, &run.r, &run.result, &thin)) << "nothing to crop for";
    EXPECT_EQ(0, thin);
  }
}

}  // namespace
