/*
 * Tests how image pyramids are allocated, filled, created in one call and released, by recomputing
 * the expected level sizes and pixels independently. Slots are indexed by absolute level number,
 * so a pyramid that starts at level 1 still has an empty slot 0. The allocation calls fix the
 * geometry, the initialize calls then fill the levels from fine to coarse, and CreatePyramid does
 * both after choosing the level range from pixel limits. Scale 2 is checked against a 2x2 floor
 * mean, other scales against NPLS_mcvResize. Whoever calls CreatePyramid releases the levels first
 * and then frees the slot array. A result of 2 stands for a refused argument, 3 for a refused
 * format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Zeroed pointer array of n slots, levels released at the end.
struct Pyr {
  // The vector must keep its length: get() hands out its raw storage, and the destructor releases
  // indices 0 to size - 1, empty slots included.
  std::vector<ImageMatrix*> slots;
  // Has to be the handle the levels were allocated with, because the destructor releases them
  // through it.
  MemHandle mem;
  explicit Pyr(int n, MemHandle m = nullptr) : slots(n, nullptr), mem(m) {}
  ~Pyr() { NLS_MPL_ReleasePyramid(mem, slots.data(), 0, static_cast<int32_t>(slots.size()) - 1); }
  ImagePyramid get() { return slots.data(); }
  // Dereferences the slot unchecked, so k must be a level that was allocated; slots below the
  // first level stay null.
  ImageMatrix& operator[](int k) { return *slots[k]; }
};

// The cast widens y before the multiplication, so the row offset is computed in pointer width
// rather than in int.
uint8_t At(const ImageMatrix& m, int x, int y) { return m.plane[0][static_cast<ptrdiff_t>(y) * m.pitch[0] + x]; }

// Floor mean of the 2x2 block under (x, y) of the finer level.
void ExpectMeanOf(const ImageMatrix& fine, const ImageMatrix& coarse) {
  // The bounds come from the coarse level, whose size is half the finer one rounded down. For a
  // finer width of 101 the coarse width is 50, the last read is column 99, and column 100
  // contributes to nothing.
  for (int y = 0; y < coarse.height; ++y)
    for (int x = 0; x < coarse.width; ++x) {
      // The four bytes are summed as int, at most 1020, so nothing is lost before the shift.
      // Values 10, 11, 11 and 11 give 43, and 43 >> 2 is 10: the mean is floored, not rounded.
      const int s = At(fine, 2 * x, 2 * y) + At(fine, 2 * x + 1, 2 * y) + At(fine, 2 * x, 2 * y + 1) +
                    At(fine, 2 * x + 1, 2 * y + 1);
      ASSERT_EQ(At(coarse, x, y), s >> 2) << x << "," << y;
    }
}

// Sizes are halved per level and then rounded down to the alignments wa, ha and pa. The expected
// vectors start at level first, hence the k - c.first index below.
TEST(ImageMatrixPyramid, TwoByTwoLevelSizesAndPitches) {
  struct Case {
    int w, h, pitch, first, last, wa, ha, pa;
    std::vector<int> widths, heights, pitches;
  };
  // In the second row, level 1 halves 100x75 to 50x37, which the alignments 4 and 2 trim to 48x36;
  // its pitch goes from 50 to 48. In the last row the alignments are 1, so the pitch is simply
  // 130, 65, 32, 16, independent of the width.
  const Case cases[] = {
      {640, 480, 640, 1, 4, 4, 2, 4, {320, 160, 80, 40}, {240, 120, 60, 30}, {320, 160, 80, 40}},
      {100, 75, 100, 1, 3, 4, 2, 4, {48, 24, 12}, {36, 18, 8}, {48, 24, 12}},
      // Rounded down to 8, the pitch falls below the width and is rounded up instead.
      {10, 6, 10, 0, 0, 1, 1, 4, {10}, {6}, {12}},
      {101, 77, 130, 0, 3, 1, 1, 1, {101, 50, 25, 12}, {77, 38, 19, 9}, {130, 65, 32, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // Declared before p and therefore destroyed after it, when the levels have already been
    // released.
    HeapLeakCheck leaks;
    Pyr p(c.last + 1);
    ASSERT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), c.w, c.h, c.pitch, c.first, c.last, 0x701, c.wa, c.ha, c.pa, nullptr), 0);
    // Levels finer than first are skipped, and their slots must keep the null they started with.
    for (int k = 0; k < c.first; ++k) EXPECT_EQ(p.slots[k], nullptr);
    for (int k = c.first; k <= c.last; ++k) {
      const ImageMatrix& m = p[k];
      EXPECT_EQ(m.format, 0x701u);
      EXPECT_EQ(m.width, c.widths[k - c.first]);
      EXPECT_EQ(m.height, c.heights[k - c.first]);
      EXPECT_EQ(m.pitch[0], c.pitches[k - c.first]);
      ASSERT_NE(m.plane[0], nullptr);
      // Runs over pitch times height, so the row padding has to be zero as well as the pixels.
      for (int i = 0; i < m.pitch[0] * m.height; ++i) ASSERT_EQ(m.plane[0][i], 0);
    }
  }
}

// Each refusal must leave the slots as they were, which the loop after the calls checks for all of
// them at once.
TEST(ImageMatrixPyramid, AllocationRefusalsAndNothingToDo) {
  HeapLeakCheck leaks;
  Pyr p(4);
  EXPECT_EQ(NLS_MPL_AllocPyramid2x2(nullptr, 64, 64, 64, 0, 2, 0x701, 1, 1, 1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), 64, 64, 64, 0, 2, 0x802, 1, 1, 1, nullptr), 3);
  EXPECT_EQ(NLS_MPL_AllocPyramid(p.get(), 64, 64, 64, 0, 2, 0x601, 1, 1, 1, 3.0f, nullptr), 3);
  // An alignment of 0 is refused with 2; sizes are rounded to multiples of it, so it would be a
  // divisor.
  EXPECT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), 64, 64, 64, 0, 2, 0x701, 0, 1, 1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_AllocPyramid(p.get(), 64, 64, 64, 0, 2, 0x701, 1, 1, 1, 0.0f, nullptr), 2);
  // First level 3 above last level 2 is an empty range, which counts as success with nothing
  // allocated.
  EXPECT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), 64, 64, 64, 3, 2, 0x701, 1, 1, 1, nullptr), 0);
  for (ImageMatrix* s : p.slots) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(leaks.Delta(), 0);
  // Never allocated slots release fine.
  EXPECT_EQ(NLS_MPL_ReleasePyramid(nullptr, p.get(), 0, 3), 0);
  EXPECT_EQ(NLS_MPL_ReleasePyramid(nullptr, nullptr, 0, 3), 2);
}

// Each level is scaled from 640x480, not from the level above it. Level 3 shows the difference:
// 480 / 1.5^3 is 142.2, giving 142, whereas going on from level 2's trimmed height of 212 would
// give 141 and then 140.
TEST(ImageMatrixPyramid, ScaledLevelSizesComeFromTheFullSize) {
  Pyr p(4);
  ASSERT_EQ(NLS_MPL_AllocPyramid(p.get(), 640, 480, 640, 0, 3, 0x701, 2, 2, 4, 1.5f, nullptr), 0);
  for (int k = 0; k <= 3; ++k) {
    // The reciprocal is a float, the power is taken in double, and the result is narrowed to float
    // before it multiplies the size.
    const float f = static_cast<float>(std::pow(static_cast<double>(1.0f / 1.5f), k));
    const int w = static_cast<int>(std::floor(640.0f * f)) / 2 * 2;
    const int h = static_cast<int>(std::floor(480.0f * f)) / 2 * 2;
    // At level 1 the scaled width is 426, which is already even. The pitch rounds down to 424,
    // falls below the width and is raised by one step to 428.
    int pt = static_cast<int>(std::floor(640.0f * f)) / 4 * 4;
    if (pt < w) pt += 4;
    EXPECT_EQ(p[k].width, w) << k;
    EXPECT_EQ(p[k].height, h) << k;
    EXPECT_EQ(p[k].pitch[0], pt) << k;
  }
}

// Builds levels 0..3 of a random 101x77 image (odd sizes, padded source) and checks each
// level against the floor mean of the one below.
TEST(ImageMatrixPyramid, EachTwoByTwoLevelIsTheFloorMeanOfTheLevelBelow) {
  // The source formats range from plain gray to planar and interleaved chroma, yet the levels are
  // gray, so only the luma may matter. 0x804 works as a source here although
  // NLS_MPL_InitializeMatrix refuses to lay out that code.
  for (uint32_t fmt : {0x701u, 0x802u, 0x601u, 0x804u}) {
    SCOPED_TRACE(testing::Message() << std::hex << fmt);
    HeapLeakCheck leaks;
    TestImage src(fmt, 101, 77, 7);
    src.FillRandom(fmt);
    Pyr p(4);
    ASSERT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), 101, 77, 101, 0, 3, 0x701, 1, 1, 1, nullptr), 0);
    ASSERT_EQ(NLS_MPL_InitializePyramid2x2(src.get(), p.get(), 0, 3, nullptr), 0);
    // Level 0 has the size of the source, so it must be an exact luma copy. This check comes first
    // because the later levels are judged only against their finer neighbour.
    for (int y = 0; y < 77; ++y)
      for (int x = 0; x < 101; ++x) ASSERT_EQ(At(p[0], x, y), LumaAt(*src, x, y));
    for (int k = 1; k <= 3; ++k) ExpectMeanOf(p[k - 1], p[k]);
  }
}

// Runs the same reduction twice, once with an ordinary buffer and once with source and destination
// shifted by one byte, and expects identical rows.
TEST(ImageMatrixPyramid, WordAlignedAndUnalignedLevelsGiveTheSamePixels) {
  TestImage fine(0x701, 46, 20, 2);
  fine.FillRandom(5);
  // Width 23 and 11: not multiples of 4; the copy sits one byte off a word boundary.
  std::vector<uint8_t> shifted(1 + 48 * 20);
  for (int y = 0; y < 20; ++y) std::memcpy(&shifted[1 + 48 * y], RowPtr(*fine, 0, y), 46);
  // Takes over size and format from fine; only the plane and the pitch are redirected to the
  // shifted copy.
  ImageMatrix moved = *fine;
  moved.plane[0] = shifted.data() + 1;
  moved.pitch[0] = 48;
  std::vector<uint8_t> outA(24 * 10, 0), outB(1 + 24 * 10, 0);
  ImageMatrix la{}, lb{};
  la.format = lb.format = 0x701;
  la.width = lb.width = 23;
  la.height = lb.height = 10;
  la.pitch[0] = lb.pitch[0] = 24;
  la.plane[0] = outA.data();
  lb.plane[0] = outB.data() + 1;
  // Slot 0 is the finer level that level 1 is computed from. Filling the range 1 to 1 reads it but
  // does not write it.
  ImageMatrix* pa[2] = {fine.get(), &la};
  ImageMatrix* pb[2] = {&moved, &lb};
  ASSERT_EQ(NLS_MPL_InitializePyramid2x2(fine.get(), pa, 1, 1, nullptr), 0);
  ASSERT_EQ(NLS_MPL_InitializePyramid2x2(&moved, pb, 1, 1, nullptr), 0);
  // Only la is compared with the reference mean; lb is covered through the byte comparison with la
  // that follows.
  ExpectMeanOf(*fine, la);
  // Compares 23 bytes per row, the level's width, and leaves out the padding byte that completes
  // the pitch of 24.
  for (int y = 0; y < 10; ++y) EXPECT_EQ(std::memcmp(&outA[24 * y], &outB[1 + 24 * y], 23), 0);
  // The pitch padding of the level stays untouched.
  for (int y = 0; y < 10; ++y) EXPECT_EQ(outA[24 * y + 23], 0);
}

// Averaging or interpolating equal values must return that value, so any rounding drift would show
// up as 136 or 138 and carry on into the coarser levels.
TEST(ImageMatrixPyramid, ConstantImageGivesConstantLevelsInBothKinds) {
  TestImage src(0x802, 320, 240);
  src.FillConstant(137);
  for (float scale : {2.0f, 1.5f, 3.0f}) {
    SCOPED_TRACE(scale);
    Pyr p(4);
    // The same scale has to go to both calls, since it selects the kind for the allocation as well
    // as for the fill.
    ASSERT_EQ(NLS_MPL_AllocPyramid(p.get(), 320, 240, 320, 0, 3, 0x701, 4, 2, 4, scale, nullptr), 0);
    ASSERT_EQ(NLS_MPL_InitializePyramid(src.get(), p.get(), 0, 3, scale, nullptr), 0);
    for (int k = 0; k <= 3; ++k)
      for (int y = 0; y < p[k].height; ++y)
        for (int x = 0; x < p[k].width; ++x) ASSERT_EQ(At(p[k], x, y), 137) << k << " " << x << "," << y;
  }
}

TEST(ImageMatrixPyramid, OnlyExactlyTwoSelectsTheTwoByTwoKind) {
  TestImage src(0x701, 128, 96);
  src.FillRandom(9);
  // The float neighbours directly above and below 2, to show that the choice is an exact
  // comparison without a tolerance.
  const float up = std::nextafter(2.0f, 3.0f), down = std::nextafter(2.0f, 1.0f);
  ASSERT_FLOAT_EQ(up, 2.00000024f);
  ASSERT_FLOAT_EQ(down, 1.99999988f);
  for (float scale : {2.0f, up, down}) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << scale);
    Pyr p(3);
    ASSERT_EQ(NLS_MPL_AllocPyramid(p.get(), 128, 96, 128, 0, 2, 0x701, 4, 2, 4, scale, nullptr), 0);
    // The 2x2 kind zeroes its blocks; the scaled kind leaves the allocator's fill (0xCD).
    bool zeroed = true;
    // Has to look at the block before InitializePyramid overwrites it; the leftover fill is what
    // tells the two kinds apart.
    for (int i = 0; i < p[1].pitch[0] * p[1].height; ++i) zeroed = zeroed && p[1].plane[0][i] == 0;
    EXPECT_EQ(zeroed, scale == 2.0f);
    ASSERT_EQ(NLS_MPL_InitializePyramid(src.get(), p.get(), 0, 2, scale, nullptr), 0);
    if (scale == 2.0f)
      for (int k = 1; k <= 2; ++k) ExpectMeanOf(p[k - 1], p[k]);
    if (scale != 2.0f) {
      // The scaled kind is the bilinear resize of the level below.
      for (int k = 1; k <= 2; ++k) {
        std::vector<uint8_t> buf(static_cast<size_t>(p[k].pitch[0]) * p[k].height);
        // Copies the level's geometry but writes to buf, so the reference resize leaves the level
        // under test intact.
        ImageMatrix want = p[k];
        want.plane[0] = buf.data();
        ASSERT_EQ(NPLS_mcvResize(&p[k - 1], nullptr, &want, nullptr, nullptr), 0);
        // Only the pixels are compared, as the padding of buf and of the level holds different
        // leftovers.
        for (int y = 0; y < want.height; ++y) ASSERT_EQ(std::memcmp(RowPtr(want, 0, y), RowPtr(p[k], 0, y), want.width), 0);
      }
    }
  }
}

TEST(ImageMatrixPyramid, LevelZeroSharingTheSourceTakesItsFormatAndIsNotCopied) {
  TestImage src(0x802, 64, 48);
  src.FillRandom(3);
  // The format stays 0 here, and the plane pointer below equals the source's. That shared pointer
  // is what makes level 0 adopt 0x802.
  ImageMatrix l0{};
  l0.width = 64;
  l0.height = 48;
  l0.pitch[0] = src.get()->pitch[0];
  l0.plane[0] = src.get()->plane[0];
  ImageMatrix* p[1] = {&l0};
  ASSERT_EQ(NLS_MPL_InitializePyramid2x2(src.get(), p, 0, 0, nullptr), 0);
  EXPECT_EQ(l0.format, 0x802u);
  // A separate level 0 of format 0 becomes gray.
  std::vector<uint8_t> buf(64 * 48);
  ImageMatrix own{};
  own.width = 64;
  own.height = 48;
  own.pitch[0] = 64;
  own.plane[0] = buf.data();
  p[0] = &own;
  ASSERT_EQ(NLS_MPL_InitializePyramid2x2(src.get(), p, 0, 0, nullptr), 0);
  EXPECT_EQ(own.format, 0x701u);
  // Compares 64 bytes per row: of the source only the luma plane reaches a separate level 0.
  for (int y = 0; y < 48; ++y) ASSERT_EQ(std::memcmp(&buf[64 * y], RowPtr(*src, 0, y), 64), 0);
}

TEST(ImageMatrixPyramid, FillRefusals) {
  TestImage packed(0x501, 32, 32), gray(0x701, 32, 32);
  Pyr p(3);
  // Allocates levels 1 and 2 only, so slot 0 is null until it is filled further down.
  ASSERT_EQ(NLS_MPL_AllocPyramid2x2(p.get(), 32, 32, 32, 1, 2, 0x701, 1, 1, 1, nullptr), 0);
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(nullptr, p.get(), 1, 2, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(gray.get(), nullptr, 1, 2, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(packed.get(), p.get(), 1, 2, nullptr), 3);
  EXPECT_EQ(NLS_MPL_InitializePyramid(packed.get(), p.get(), 1, 2, 3.0f, nullptr), 3);
  // Level 1 would need a finer level 0, and slot 0 is empty.
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(gray.get(), p.get(), 1, 2, nullptr), 2);
  // Level 0 larger than the source.
  TestImage small(0x701, 16, 16);
  // Slot 0 now belongs to p, whose destructor releases it with the same null handle used here.
  p.slots[0] = NLS_MPL_CreateMatrix(0x701, 32, 32, 32, 1, nullptr);
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(small.get(), p.get(), 0, 2, nullptr), 2);
  // The same pyramid succeeds with a source of matching size, so the refusals around it come from
  // the source records alone.
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(gray.get(), p.get(), 0, 2, nullptr), 0);
  // A source pitch below its row would read past the source's plane, in both kinds.
  ImageMatrix narrow = *gray.get();
  // One byte less than the 32-pixel row; the plane is still shared with gray.
  narrow.pitch[0] = 31;
  EXPECT_EQ(NLS_MPL_InitializePyramid2x2(&narrow, p.get(), 0, 2, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitializePyramid(&narrow, p.get(), 0, 2, 3.0f, nullptr), 2);
}

TEST(ImageMatrixPyramid, ResetPyramidSetsHalvedSizes) {
  ImageMatrix l[3]{};
  // The null third slot is inside the range 0 to 2 and must be skipped without failing the call.
  ImageMatrix* p[3] = {&l[0], &l[1], nullptr};
  EXPECT_EQ(NLS_MPL_ResetPyramid(p, 0, 2, 0x701, 101, 60), 0);
  // Sizes come from shifting: 101 >> 1 is 50 and 60 >> 1 is 30, with the pitch equal to the width.
  // The records own no planes, so nothing is released.
  EXPECT_EQ(l[1].width, 50);
  EXPECT_EQ(l[1].height, 30);
  EXPECT_EQ(l[1].pitch[0], 50);
  EXPECT_EQ(l[0].format, 0x701u);
  EXPECT_EQ(NLS_MPL_ResetPyramid(p, 0, 1, 0x802, 64, 64), 3);
  EXPECT_EQ(NLS_MPL_ResetPyramid(nullptr, 0, 1, 0x701, 64, 64), 2);
}

TEST(ImageMatrixPyramid, CreatePyramidPicksLevelsByPixelLimits) {
  HeapLeakCheck leaks;
  TestImage src(0x802, 640, 480, 4);
  src.FillRandom(11);
  ImagePyramid p = nullptr;
  // Starting from -1 makes sure that the level numbers checked below were written by the call.
  int32_t first = -1, last = -1;
  ASSERT_EQ(NLS_MPL_CreatePyramid(src.get(), nullptr, &p, &first, &last, 1000, 80000, 2.0f, nullptr), 0);
  // 640 x 480 / 4^n: 76800 is the first at most 80000, 300 the first at most 1024.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], nullptr);
  // Level 5 would be 20x15; the odd height is trimmed to 14.
  const int widths[] = {0, 320, 160, 80, 40, 20}, heights[] = {0, 240, 120, 60, 30, 14};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(p[k]->width, widths[k]);
    EXPECT_EQ(p[k]->height, heights[k]);
  }
  // Level first straight from the source, the others from the level below.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      // Level 0 was not built, so level 1 is checked against the source's luma directly, including
      // its padded pitch.
      const int s = LumaAt(*src, 2 * x, 2 * y) + LumaAt(*src, 2 * x + 1, 2 * y) + LumaAt(*src, 2 * x, 2 * y + 1) +
                    LumaAt(*src, 2 * x + 1, 2 * y + 1);
      ASSERT_EQ(At(*p[1], x, y), s >> 2);
    }
  for (int k = 2; k <= 5; ++k) ExpectMeanOf(*p[k - 1], *p[k]);
  // The levels go first, because the array freed on the next line holds the only pointers to them.
  EXPECT_EQ(NLS_MPL_ReleasePyramid(nullptr, p, first, last), 0);
  MMemFree(nullptr, p);
}

TEST(ImageMatrixPyramid, ScaledCreationResizesItsFirstLevelFromTheSource) {
  HeapLeakCheck leaks;
  TestImage src(0x701, 640, 480);
  src.FillRandom(13);
  ImagePyramid p = nullptr;
  int32_t first = -1, last = -1;
  // With scale 1.5, level 1 still has about 136533 pixels, above 100000, so the pyramid starts at
  // level 2.
  ASSERT_EQ(NLS_MPL_CreatePyramid(src.get(), nullptr, &p, &first, &last, 1024, 100000, 1.5f, nullptr), 0);
  // 307200 x (1 / 1.5)^2n: 60681 is the first at most 100000.
  ASSERT_EQ(first, 2);
  EXPECT_EQ(p[1], nullptr);
  for (int k = first; k <= last; ++k) {
    std::vector<uint8_t> buf(static_cast<size_t>(p[k]->pitch[0]) * p[k]->height);
    ImageMatrix want = *p[k];
    want.plane[0] = buf.data();
    // The first level is resized from the source in a single step, not through the skipped level
    // 1; the later ones use the level before them.
    ASSERT_EQ(NPLS_mcvResize(k == first ? src.get() : p[k - 1], nullptr, &want, nullptr, nullptr), 0);
    for (int y = 0; y < want.height; ++y) ASSERT_EQ(std::memcmp(RowPtr(want, 0, y), RowPtr(*p[k], 0, y), want.width), 0) << k;
  }
  NLS_MPL_ReleasePyramid(nullptr, p, first, last);
  MMemFree(nullptr, p);
}

TEST(ImageMatrixPyramid, CreatePyramidOfARectangleEqualsThePyramidOfItsCrop) {
  TestImage src(0x701, 200, 150, 3);
  src.FillRandom(12);
  // Right and bottom are exclusive: 173 - 13 is 160 and 127 - 7 is 120, the size of the crop. The
  // odd left and top show that the rectangle need not start on an even pixel.
  const ImageRect r{13, 7, 173, 127};
  TestImage crop(0x701, 160, 120);
  for (int y = 0; y < 120; ++y) std::memcpy(crop.get()->plane[0] + y * crop.get()->pitch[0], RowPtr(*src, 0, y + 7) + 13, 160);
  for (float scale : {2.0f, 1.7f}) {
    ImagePyramid p = nullptr, q = nullptr;
    int32_t f1, l1, f2, l2;
    ASSERT_EQ(NLS_MPL_CreatePyramid(src.get(), &r, &p, &f1, &l1, 1024, 1 << 20, scale, nullptr), 0);
    ASSERT_EQ(NLS_MPL_CreatePyramid(crop.get(), nullptr, &q, &f2, &l2, 1024, 1 << 20, scale, nullptr), 0);
    // 160 x 120 is 19200 pixels, far below the limit of 1 << 20, so level 0 itself is part of the
    // pyramid.
    ASSERT_EQ(f1, 0);
    ASSERT_EQ(f1, f2);
    ASSERT_EQ(l1, l2);
    for (int k = f1; k <= l1; ++k)
      for (int y = 0; y < p[k]->height; ++y)
        ASSERT_EQ(std::memcmp(RowPtr(*p[k], 0, y), RowPtr(*q[k], 0, y), p[k]->width), 0) << scale << " " << k;
    NLS_MPL_ReleasePyramid(nullptr, p, f1, l1);
    NLS_MPL_ReleasePyramid(nullptr, q, f2, l2);
    MMemFree(nullptr, p);
    MMemFree(nullptr, q);
  }
}

TEST(ImageMatrixPyramid, CreatePyramidRefusals) {
  TestImage src(0x701, 64, 64);
  // A non-null pointer and levels of 7 are planted so that the checks can tell cleared outputs
  // from untouched ones. The pointer is never dereferenced.
  ImagePyramid p = reinterpret_cast<ImagePyramid>(&src);
  int32_t first = 7, last = 7;
  EXPECT_EQ(NLS_MPL_CreatePyramid(nullptr, nullptr, &p, &first, &last, 1024, 4096, 2.0f, nullptr), 2);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(NLS_MPL_CreatePyramid(src.get(), nullptr, nullptr, &first, &last, 1024, 4096, 2.0f, nullptr), 2);
  // Scales of 1 or less and a bottom limit of 0 would never end the level search.
  EXPECT_EQ(NLS_MPL_CreatePyramid(src.get(), nullptr, &p, &first, &last, 1024, 4096, 1.0f, nullptr), 2);
  EXPECT_EQ(NLS_MPL_CreatePyramid(src.get(), nullptr, &p, &first, &last, 1024, 0, 2.0f, nullptr), 2);
  // Right is 65 in an image 64 wide, one column too far.
  const ImageRect outside{0, 0, 65, 64};
  EXPECT_EQ(NLS_MPL_CreatePyramid(src.get(), &outside, &p, &first, &last, 1024, 4096, 2.0f, nullptr), 2);
  TestImage packed(0x501, 64, 64);
  HeapLeakCheck leaks;
  EXPECT_EQ(NLS_MPL_CreatePyramid(packed.get(), nullptr, &p, &first, &last, 1024, 4096, 2.0f, nullptr), 3);
  // What a failed call leaves in p is the caller's to free, which the leak check depends on.
  MMemFree(nullptr, p);
  ImageMatrix narrow = *src.get();
  narrow.pitch[0] = 63;
  EXPECT_EQ(NLS_MPL_CreatePyramid(&narrow, nullptr, &p, &first, &last, 1024, 4096, 2.0f, nullptr), 2);
  MMemFree(nullptr, p);
  // A pitch below the width refused also when the rectangle would fit it: its rows run past
  // the 7 x 11 plane.
  std::vector<uint8_t> plane(7 * 11, 50);
  ImageMatrix thin{};
  thin.format = 0x701;
  thin.width = 15;
  thin.height = 11;
  thin.pitch[0] = 7;
  thin.plane[0] = plane.data();
  // The rectangle is 7 wide, just like the pitch, but its last row would begin at 10 * 7 + 8 = 78
  // in a plane of 77 bytes.
  const ImageRect right{8, 0, 15, 11};
  for (float scale : {2.0f, 1.5f}) {
    // Planted again for each scale. The free after the call relies on the call having replaced
    // this value.
    p = reinterpret_cast<ImagePyramid>(&src);
    EXPECT_EQ(NLS_MPL_CreatePyramid(&thin, &right, &p, &first, &last, 0, 4, scale, nullptr), 2);
    MMemFree(nullptr, p);
  }
}

TEST(ImageMatrixPyramid, CreatePyramidFailsCleanlyAtEveryAllocation) {
  TestImage src(0x701, 256, 192);
  src.FillRandom(2);
  // The scaled kind ignores the resize's result, so only the 2x2 kind reports every failure.
  for (float scale : {2.0f}) {
    ManagedBlock block(1 << 20);
    ImagePyramid p = nullptr;
    int32_t first = 0, last = 0;
    // Repeats the creation with failing allocations and returns how many there were. A failed
    // attempt may leave nothing behind in block.
    const int n = ExpectEveryAllocationFailureClean(
        block,
        [&] {
          int r = NLS_MPL_CreatePyramid(src.get(), nullptr, &p, &first, &last, 1024, 20000, scale, block);
          // On failure only the array is freed here; levels already built must have been released
          // by the call itself.
          if (r != 0) MMemFree(block, p);
          return r;
        },
        [&] {
          NLS_MPL_ReleasePyramid(block, p, first, last);
          MMemFree(block, p);
        });
    // 256x192 with these limits gives levels 1 to 3, each needing storage besides the slot array,
    // so more than three allocations are expected.
    EXPECT_GT(n, 3);
  }
}

}  // namespace
