#include <gtest/gtest.h>

#include <climits>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// A large gray scene of flat tiles with random levels, smoothed lightly so that every level
// of a pyramid keeps structure; crops of it give images at exact offsets.
struct Scene {
  int w, h;
  std::vector<uint8_t> px;
  Scene(int width, int height, int tile, uint32_t seed) : w(width), h(height), px(static_cast<size_t>(width) * height) {
    std::mt19937 rng(seed);
    const int tx = (w + tile - 1) / tile, ty = (h + tile - 1) / tile;
    std::vector<uint8_t> levels(static_cast<size_t>(tx) * ty);
    for (auto& l : levels) l = static_cast<uint8_t>(40 + rng() % 160);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int jitter = static_cast<int>(rng() % 5) - 2;  // fine texture for the finest levels
        px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(levels[(y / tile) * tx + x / tile] + jitter);
      }
  }
  uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// Gray image of the scene's area at (x0, y0), plus a brightness offset.
struct Crop {
  lumitest::TestImage img;
  Crop(const Scene& s, int x0, int y0, int w, int h, int add = 0) : img(0x701, w, h, 0) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = s.at(x0 + x, y0 + y) + add;
        img.get()->plane[0][y * img.get()->pitch[0] + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  }
  ImageMatrix* get() { return img.get(); }
};

// Levels 0..last as the engines lay them out (alignments 4, 2, 4, pitch = width).
struct Pyr {
  std::vector<ImageMatrix*> slots;
  MemHandle mem;
  Pyr(ImageMatrix* src, int last, MemHandle m = nullptr) : slots(last + 1, nullptr), mem(m) {
    EXPECT_EQ(NLS_MPL_AllocPyramid2x2(slots.data(), src->width, src->height, src->width, 0, last, 0x701, 4, 2, 4, mem), 0);
    EXPECT_EQ(NLS_MPL_InitializePyramid2x2(src, slots.data(), 0, last, mem), 0);
  }
  ~Pyr() { NLS_MPL_ReleasePyramid(mem, slots.data(), 0, static_cast<int32_t>(slots.size()) - 1); }
  ImagePyramid get() { return slots.data(); }
};

// B is the scene at (ox, oy); A is the scene at (ox - dx, oy - dy), so A(x + dx, y + dy) = B(x, y).
struct Pair {
  Crop a, b;
  Pair(const Scene& s, int w, int h, int dx, int dy, int add = 0)
      : a(s, 64 - dx, 64 - dy, w, h), b(s, 64, 64, w, h, add) {}
};

TEST(ImageMatrixPyramidMatch, KnownOffsetsAreRecovered) {
  const Scene scene(900, 700, 12, 1);
  struct Case {
    int w, h, dx, dy, mode, lo, hi, kind;
    int wantX, wantY;  // in pixels of level lo
  };
  const Case cases[] = {
      {320, 240, 12, 0, 0, 1, 3, 2, 6, 0},     // the (6, 0) example at level 1
      {320, 240, -24, 4, 1, 1, 3, 2, -12, 2},  // leftwards, a little down
      {320, 240, 40, -6, 4, 1, 3, 3, 20, -3},
      {240, 320, 2, 30, 2, 1, 3, 2, 1, 15},    // vertical sweeps
      {240, 320, -4, -44, 3, 1, 3, 7, -2, -22},
      {160, 120, 14, 3, 0, 0, 2, 2, 14, 3},    // level 0: only dy is refined across the sweep
      {120, 160, 3, 18, 5, 0, 2, 2, 3, 18},
      {200, 200, 10, 6, -1, 1, 2, 2, 5, 3},    // no sweep direction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " shift " << c.dx << "," << c.dy << " mode " << c.mode);
    HeapLeakCheck leaks;
    Pair p(scene, c.w, c.h, c.dx, c.dy);
    Pyr pa(p.a.get(), c.hi), pb(p.b.get(), c.hi);
    int32_t dx = 99, dy = 99;
    ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), c.lo, c.hi, &dx, &dy, c.mode, nullptr, c.kind, nullptr, nullptr), 0);
    EXPECT_EQ(dx, c.wantX);
    EXPECT_EQ(dy, c.wantY);
  }
}

TEST(ImageMatrixPyramidMatch, IdenticalPyramidsGiveZeroShiftAndExposure) {
  const Scene scene(400, 300, 16, 2);
  Crop a(scene, 10, 10, 256, 192);
  Pyr pa(a.get(), 3), pb(a.get(), 3);
  for (int mode : {0, 2, -1}) {
    int32_t dx = 5, dy = 5, e = 9;
    ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 0, 3, &dx, &dy, mode, &e, 2, nullptr, nullptr), 0);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    EXPECT_EQ(e, 0);
  }
}

TEST(ImageMatrixPyramidMatch, ExposureOffsetOfFlatPixels) {
  const Scene scene(500, 400, 40, 3);
  for (int add : {7, -5}) {
    SCOPED_TRACE(add);
    Pair p(scene, 256, 192, 16, 0, add);
    Pyr pa(p.a.get(), 2), pb(p.b.get(), 2);
    int32_t dx = 0, dy = 0, e = 0;
    ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 1, 2, &dx, &dy, 0, &e, 2, nullptr, nullptr), 0);
    EXPECT_EQ(dx, 8);
    EXPECT_EQ(dy, 0);
    EXPECT_EQ(e, add);
  }
}

TEST(ImageMatrixPyramidMatch, ExposureDetectRounding) {
  // Two pixels each side; the gradients pick which pairs count.
  uint8_t pa[4] = {150, 150, 9, 9}, pb[4] = {151, 152, 0, 0};
  uint8_t flat[4] = {0, 20, 21, 0}, steep[4] = {21, 21, 21, 21};
  ImageMatrix a{}, b{};
  a.format = b.format = 0x701;
  a.width = b.width = 4;
  a.height = b.height = 1;
  a.pitch[0] = b.pitch[0] = 4;
  a.plane[0] = pa;
  b.plane[0] = pb;
  int32_t e = 9;
  // Pairs 0 and 1 count (pair 2 has 21, pair 3 is not flat in B): 300 against 303 gives 2.
  uint8_t flatB[4] = {0, 0, 0, 30};
  MPL_ExposureDetect(&a, &b, flat, flatB, 4, 4, 1, 1, 0, 0, &e);
  EXPECT_EQ(e, 2);
  MPL_ExposureDetect(&b, &a, flatB, flat, 4, 4, 1, 1, 0, 0, &e);
  EXPECT_EQ(e, -2);
  MPL_ExposureDetect(&a, &b, steep, steep, 4, 4, 1, 1, 0, 0, &e);
  EXPECT_EQ(e, 0);
  MPL_ExposureDetect(&a, &b, flat, flatB, 4, 4, 1, 1, 0, 0, nullptr);  // nothing to write
}

TEST(ImageMatrixPyramidMatch, SearchTieRulePrefersTheSmallerShift) {
  // Constant images: every shift costs 0; (0, 0) comes late in the scan and still wins.
  std::vector<uint8_t> flat(32 * 16, 77);
  int32_t dx = 2, dy = 1;
  EXPECT_EQ(NLS_MPL_PyramidSearch(flat.data(), flat.data(), 32, 16, 32, &dx, &dy, 2, 2, nullptr, nullptr), 0);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
  // Columns of period 8, B shifted by 4: -4 and +4 are exact; the earlier of equal sizes stays.
  std::mt19937 rng(4);
  uint8_t period[8];
  for (auto& v : period) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> a(40 * 10), b(40 * 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) {
      a[y * 40 + x] = period[x % 8];
      b[y * 40 + x] = period[(x + 4) % 8];
    }
  dx = 0, dy = 0;
  EXPECT_EQ(NLS_MPL_PyramidSearch(a.data(), b.data(), 40, 10, 40, &dx, &dy, 5, 0, nullptr, nullptr), 0);
  EXPECT_EQ(dx, -4);
  // Started beyond +4, the nearer exact match wins over the later larger one.
  dx = 7, dy = 0;
  NLS_MPL_PyramidSearch(a.data(), b.data(), 40, 10, 40, &dx, &dy, 3, 0, nullptr, nullptr);
  EXPECT_EQ(dx, 4);
  // Radii reaching beyond the image: empty overlaps are not taken as perfect matches.
  std::vector<uint8_t> c(8 * 4), d(8 * 4);
  for (auto& v : c) v = static_cast<uint8_t>(rng());
  for (auto& v : d) v = static_cast<uint8_t>(rng());
  dx = 0, dy = 0;
  EXPECT_GT(NLS_MPL_PyramidSearch(c.data(), d.data(), 8, 4, 8, &dx, &dy, 9, 5, nullptr, nullptr), 0);
  EXPECT_LT(std::abs(dx), 8);
  EXPECT_LT(std::abs(dy), 4);
  // Starts and radii at the ends of 32 bits search only the shifts that overlap.
  struct Start {
    int32_t dx, dy, rx, ry;
  } starts[] = {{INT32_MIN, 0, 2, 2}, {0, INT32_MIN, 2, 2}, {INT32_MAX, 0, 2, 2}, {0, 0, INT32_MAX, INT32_MAX},
                {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MAX, 1}};
  for (const Start& s : starts) {
    SCOPED_TRACE(testing::Message() << s.dx << " " << s.dy << " " << s.rx << " " << s.ry);
    dx = s.dx, dy = s.dy;
    const int32_t cost = NLS_MPL_PyramidSearch(c.data(), d.data(), 8, 4, 8, &dx, &dy, s.rx, s.ry, nullptr, nullptr);
    const bool reaches = int64_t{s.dx} - s.rx < 8 && int64_t{s.dx} + s.rx > -8 && int64_t{s.dy} - s.ry < 4 &&
                         int64_t{s.dy} + s.ry > -4;
    if (reaches) {
      EXPECT_LT(std::abs(dx), 8);
      EXPECT_LT(std::abs(dy), 4);
    } else {
      EXPECT_EQ(cost, 256);  // nothing scored: the start stays
      EXPECT_EQ(dx, s.dx);
      EXPECT_EQ(dy, s.dy);
    }
  }
}

TEST(ImageMatrixPyramidMatch, LevelZeroWithoutDirectionIsTheDoubledLevelOneResult) {
  const Scene scene(600, 500, 10, 5);
  Pair p(scene, 200, 160, 13, 5);  // odd: level 1 cannot hold it exactly
  Pyr pa(p.a.get(), 3), pb(p.b.get(), 3);
  int32_t x1, y1, x0, y0;
  ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 1, 3, &x1, &y1, -1, nullptr, 2, nullptr, nullptr), 0);
  ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 0, 3, &x0, &y0, -1, nullptr, 2, nullptr, nullptr), 0);
  EXPECT_EQ(x0, 2 * x1);
  EXPECT_EQ(y0, 2 * y1);
  // A horizontal sweep refines dy at level 0 and keeps the doubled dx.
  ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 1, 3, &x1, &y1, 0, nullptr, 2, nullptr, nullptr), 0);
  ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 0, 3, &x0, &y0, 0, nullptr, 2, nullptr, nullptr), 0);
  EXPECT_EQ(x0, 2 * x1);
  EXPECT_EQ(y0, 5);
}

// Levels that do not halve (here forty of one size): the estimate doubled at every level runs
// off the frame; it is kept to the shifts with overlap, never past them (nor past i32).
TEST(ImageMatrixPyramidMatch, LevelsOfOneSizeKeepTheShiftInsideTheFrame) {
  HeapLeakCheck leaks;
  const Scene scene(400, 300, 8, 9);
  constexpr int kLast = 39;
  struct Case {
    int dx, dy, mode;
  };
  for (const Case& c : {Case{6, 3, 0}, Case{-5, -4, 2}, Case{7, -2, -1}}) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " mode " << c.mode);
    Pair p(scene, 64, 48, c.dx, c.dy);
    std::vector<ImageMatrix*> la(kLast + 1, nullptr), lb(kLast + 1, nullptr);
    ASSERT_EQ(NLS_MPL_AllocPyramid(la.data(), 64, 48, 64, 0, kLast, 0x701, 1, 1, 1, 1.0f, nullptr), 0);
    ASSERT_EQ(NLS_MPL_AllocPyramid(lb.data(), 64, 48, 64, 0, kLast, 0x701, 1, 1, 1, 1.0f, nullptr), 0);
    ASSERT_EQ(NLS_MPL_InitializePyramid(p.a.get(), la.data(), 0, kLast, 1.0f, nullptr), 0);
    ASSERT_EQ(NLS_MPL_InitializePyramid(p.b.get(), lb.data(), 0, kLast, 1.0f, nullptr), 0);
    for (int lo : {0, 1}) {
      int32_t dx = INT32_MAX, dy = INT32_MAX;
      ASSERT_EQ(NLS_MPL_PyramidMatch(la.data(), lb.data(), lo, kLast, &dx, &dy, c.mode, nullptr, 2, nullptr, nullptr), 0);
      EXPECT_LE(std::abs(dx), 63);
      EXPECT_LE(std::abs(dy), 47);
      ASSERT_EQ(NLS_MPL_PyramidMatch2(la.data(), lb.data(), lo, kLast, &dx, &dy, 4, 8, c.mode, 0, 0, nullptr, nullptr), 0);
      EXPECT_LE(std::abs(dx), 63);
      EXPECT_LE(std::abs(dy), 47);
    }
    NLS_MPL_ReleasePyramid(nullptr, la.data(), 0, kLast);
    NLS_MPL_ReleasePyramid(nullptr, lb.data(), 0, kLast);
  }
}

TEST(ImageMatrixPyramidMatch, SingleLevelMatchIsTheCoarseResult) {
  const Scene scene(400, 300, 8, 6);
  Pair p(scene, 96, 64, 6, 2);
  Pyr pa(p.a.get(), 0), pb(p.b.get(), 0);
  int32_t dx = 0, dy = 0;
  ASSERT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 0, 0, &dx, &dy, 0, nullptr, 2, nullptr, nullptr), 0);
  EXPECT_EQ(dx, 6);
  EXPECT_EQ(dy, 2);
  ASSERT_EQ(NLS_MPL_PyramidMatch2(pa.get(), pb.get(), 0, 0, &dx, &dy, 4, 8, 0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(dx, 6);
  EXPECT_EQ(dy, 2);
}

TEST(ImageMatrixPyramidMatch, RefusalsWriteNoShift) {
  const Scene scene(300, 300, 8, 7);
  Crop a(scene, 0, 0, 128, 96), b(scene, 0, 0, 64, 48);
  Pyr pa(a.get(), 2), pb(b.get(), 2);
  int32_t dx = 42, dy = 43;
  EXPECT_EQ(NLS_MPL_PyramidMatch(nullptr, pb.get(), 0, 2, &dx, &dy, 0, nullptr, 2, nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_PyramidMatch(pa.get(), pa.get(), 0, 2, nullptr, &dy, 0, nullptr, 2, nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_PyramidMatch(pa.get(), pb.get(), 0, 2, &dx, &dy, 0, nullptr, 2, nullptr, nullptr), 2);  // sizes differ
  EXPECT_EQ(NLS_MPL_PyramidMatch(pa.get(), pa.get(), 2, 1, &dx, &dy, 0, nullptr, 2, nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_PyramidMatch2(pa.get(), pa.get(), 0, 2, &dx, &dy, 0, 4, 0, 0, 0, nullptr, nullptr), 2);
  EXPECT_EQ(dx, 42);
  EXPECT_EQ(dy, 43);
  // Work buffers: each failing allocation gives 4 and nothing stays allocated.
  ManagedBlock block(1 << 18);
  const int n = ExpectEveryAllocationFailureClean(
      block, [&] { return NLS_MPL_PyramidMatch(pa.get(), pa.get(), 0, 2, &dx, &dy, 0, nullptr, 2, block, nullptr); },
      [] {});
  EXPECT_EQ(n, 2);
}

TEST(ImageMatrixPyramidMatch, ImageAlignStoresTheTranslation) {
  const Scene scene(700, 500, 12, 8);
  lumitest::TestImage a(0x802, 300, 220, 3), b(0x802, 260, 200, 1);
  a.FillRandom(1);
  b.FillRandom(2);
  // Luma: a(x, y) = scene(x + 100, y + 100), b(x, y) = scene(x + 90, y + 100).
  for (int y = 0; y < 220; ++y)
    for (int x = 0; x < 300; ++x) a.get()->plane[0][y * a.get()->pitch[0] + x] = scene.at(x + 100, y + 100);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 260; ++x) b.get()->plane[0][y * b.get()->pitch[0] + x] = scene.at(x + 90, y + 100);
  // Area A starts at scene (110, 100), area B at (92, 102): A(x + dx, y + dy) = B(x, y) for (-18, 2).
  const ImageRect ra{10, 0, 250, 180}, rb{2, 2, 242, 182};
  HeapLeakCheck leaks;
  double t[9];
  for (double& v : t) v = 9.0;
  ASSERT_EQ(NLS_MPL_ImageAlign(a.get(), &ra, b.get(), &rb, 4, 8, 0, 3, t, 0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(t[2], -18.0);
  EXPECT_EQ(t[5], 2.0);
  for (int k : {0, 1, 3, 4, 6, 7, 8}) EXPECT_EQ(t[k], 9.0);
  // A level count below 1 counts as 1: the single-level search is final.
  t[2] = t[5] = 9.0;
  ASSERT_EQ(NLS_MPL_ImageAlign(a.get(), &ra, b.get(), &rb, 12, 12, 0, 0, t, 0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(t[2], -18.0);
  EXPECT_EQ(t[5], 2.0);
  // Without the flag nothing is matched.
  for (double& v : t) v = 9.0;
  ASSERT_EQ(NLS_MPL_ImageAlign(a.get(), &ra, b.get(), &rb, 4, 8, 0, 3, t, 0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(t[2], 9.0);
  const ImageRect outside{0, 0, 301, 10};
  EXPECT_EQ(NLS_MPL_ImageAlign(a.get(), &outside, b.get(), &rb, 4, 8, 0, 3, t, 0, 1, 0, nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ImageAlign(a.get(), &ra, b.get(), &rb, 0, 8, 0, 3, t, 0, 1, 0, nullptr, nullptr), 2);
  ManagedBlock block(1 << 20);
  ExpectEveryAllocationFailureClean(
      block, [&] { return NLS_MPL_ImageAlign(a.get(), &ra, b.get(), &rb, 4, 8, 0, 3, t, 0, 1, 0, block, nullptr); },
      [] {});
}

TEST(ImageMatrixPyramidMatch, MaskMatchFindsTheTemplate) {
  const Scene scene(200, 200, 6, 9);
  // Template: the scene at (50 + 3, 60 - 2); a positive y moves up, so the match is (3, 2).
  std::vector<uint8_t> templ(40 * 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) templ[y * 40 + x] = scene.at(53 + x, 58 + y);
  const uint8_t* nominal = scene.px.data() + 60 * 200 + 50;
  int32_t dx = 7, dy = 7;
  EXPECT_EQ(MPL_MaskMatch(nominal, templ.data(), 50, 40, 200, 40, 30, 40, &dx, &dy, 5, 5, 0), 0);
  EXPECT_EQ(dx, 3);
  EXPECT_EQ(dy, 2);
  // One pixel too narrow for the search: 256 and the outputs stay.
  dx = dy = 7;
  EXPECT_EQ(MPL_MaskMatch(nominal, templ.data(), 49, 40, 200, 40, 30, 40, &dx, &dy, 5, 5, 0), 256);
  EXPECT_EQ(dx, 7);
  EXPECT_EQ(dy, 7);
}

TEST(ImageMatrixPyramidMatch, CoarseMatchFindsAShiftByCorrelation) {
  const Scene scene(300, 300, 5, 10);
  const int w = 80, h = 60, sx = 9, sy = 4;
  // A(x, y) = B(x - sx, y - sy): the correlation peaks at (sx, sy).
  Crop a(scene, 100, 100, w, h), b(scene, 100 + sx, 100 + sy, w, h);
  std::vector<uint8_t> ga(w * h), gb(w * h);
  std::vector<int16_t> va(w * h), vb(w * h);
  ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(a.get(), ga.data()), 0);
  ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(b.get(), gb.data()), 0);
  ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(a.get(), va.data()), 0);
  ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(b.get(), vb.data()), 0);
  int32_t dx = 0, dy = 0;
  MPL_CoarseMatch(ga.data(), gb.data(), va.data(), vb.data(), w, h, w, h, &dx, &dy, 0, 1, 0, 0);
  EXPECT_EQ(dx, sx);
  EXPECT_EQ(dy, -sy);           // upward positive
  // Identical images with the centre flag: the centre is kept.
  dx = dy = 0;
  MPL_CoarseMatch(ga.data(), ga.data(), va.data(), va.data(), w, h, w, h, &dx, &dy, 1, 1, 0, 0);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
}

TEST(ImageMatrixPyramidMatch, LimitOverlapRect) {
  ImageRect pairs[4] = {{0, 0, 120, 50}, {30, 0, 150, 50}, {10, 0, 90, 50}, {5, 0, 85, 50}};
  ImageRect single[2] = {{0, 0, 200, 50}, {0, 0, 80, 50}};
  EXPECT_EQ(MPL_LimitOverlapRect(pairs, single, 2, 100), 0);
  EXPECT_EQ(pairs[0].left, 20);
  EXPECT_EQ(pairs[1].left, 50);
  EXPECT_EQ(single[0].right, 220);
  EXPECT_EQ(pairs[2].left, 10);  // 80 wide: unchanged
  EXPECT_EQ(single[1].right, 80);
  EXPECT_EQ(MPL_LimitOverlapRect(pairs, single, 0, 100), 2);
  EXPECT_EQ(MPL_LimitOverlapRect(pairs, nullptr, 2, 100), 2);
  EXPECT_EQ(MPL_LimitOverlapRect(pairs, single, 2, 0), 2);
  // A pair as wide as i32 allows: its edges are held at INT32_MAX rather than wrapped.
  ImageRect wide[2] = {{INT32_MIN, 0, INT32_MAX, 10}, {INT32_MAX - 5, 0, INT32_MAX, 10}}, r[1] = {{0, 0, INT32_MAX, 10}};
  EXPECT_EQ(MPL_LimitOverlapRect(wide, r, 1, 100), 0);
  EXPECT_EQ(wide[0].left, INT32_MAX - 100);
  EXPECT_EQ(wide[1].left, INT32_MAX);
  EXPECT_EQ(r[0].right, INT32_MAX);
}

}  // namespace
