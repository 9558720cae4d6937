/*
 * Tests corner detection in its two stages: a map of smaller-eigenvalue responses made from x and
 * y gradients, and the picking of spaced maxima from it. RefResponse recomputes the integer
 * response one pixel at a time, and Square draws a bright rectangle and derives its gradients
 * through the down-sampling code. The picking tests run either on such a square or on hand-made
 * maps. They cover the picker for one rectangle and the grid version, which works from the
 * gradients and allocates its own memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lumi_tracking.h"
#include "mem_checks.h"

using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// Response from the formula with direct clamped 3x3 sums.
int32_t RefResponse(const std::vector<int8_t>& gx, const std::vector<int8_t>& gy, int pitch, int w, int h, int x,
                    int y, int thr) {
  // a, b and c are the entries of the 2x2 gradient matrix. Each reaches at most 9 * 128 * 128 =
  // 147456 in size, and 64 bits leave room for the factors below.
  int64_t a = 0, b = 0, c = 0;
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i) {
      const int yy = std::clamp(y + j, 0, h - 1), xx = std::clamp(x + i, 0, w - 1);
      const int u = gx[yy * pitch + xx], v = gy[yy * pitch + xx];
      a += u * u;
      b += u * v;
      c += v * v;
    }
  // A window with too little energy along either axis gives 0 before any root is taken.
  if (a < thr || c < thr) return 0;
  // The smaller eigenvalue is (a + c - sqrt(d * d + e * e)) / 2. The root depends only on the
  // larger part M and the smaller part m.
  const int64_t d = std::llabs(a - c), e = std::llabs(2 * b), M = std::max(d, e), m = std::min(d, e);
  // Two straight lines stand in for the root, switched where m / M passes 53 / 128. For M = m =
  // 100 the first gives (21700 + 14500 + 255) >> 8 = 142 against a true 141.4; for m = 0 the
  // second gives M exactly.
  int64_t q = 53 * M < 128 * m ? (217 * M + 145 * m + 255) >> 8 : M + ((51 * m + 255) >> 8);
  // The approximation can come out above the true root; the cap at a + c keeps the eigenvalue from
  // going negative.
  q = std::min(q, a + c);
  const int64_t l = ((a + c) - q) >> 1;
  return l >= thr ? static_cast<int32_t>(l) : 0;
}

TEST(HarrisResponse, MatchesTheFormulaOnRandomGradientsAndApproximatesTheEigenvalue) {
  std::mt19937 rng(11);
  for (int w : {1, 2, 3, 9, 33})
    for (int h : {1, 2, 5, 12}) {
      const int pitch = w + 3;
      std::vector<int8_t> gx(pitch * h), gy(pitch * h);
      for (auto& v : gx) v = static_cast<int8_t>(rng());
      for (auto& v : gy) v = static_cast<int8_t>(rng());
      // The response is never negative, so a pixel the first call left unwritten would show as -7.
      // The map is packed at w per row although the gradients have a pitch of w + 3.
      std::vector<int32_t> work(15 * w), map(w * h, -7);
      for (int thr : {0, 109, 3072}) {
        NLS_calcHarrisMinEigenValue3x3(work.data(), gx.data(), gy.data(), pitch, w, h, thr, map.data());
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(map[y * w + x], RefResponse(gx, gy, pitch, w, h, x, y, thr))
                << w << "x" << h << " thr " << thr << " at " << x << "," << y;
      }
    }
  // The integer square root stays within a few percent of the true smaller eigenvalue.
  std::vector<int8_t> gx(9), gy(9);
  // gx runs from 40 to 96 and gy from 90 down to -14, so both fit int8_t.
  for (int i = 0; i < 9; ++i) {
    gx[i] = static_cast<int8_t>(40 + 7 * i);
    gy[i] = static_cast<int8_t>(90 - 13 * i);
  }
  int32_t work[45];
  double a = 0, b = 0, c = 0;
  for (int i = 0; i < 9; ++i) a += gx[i] * gx[i], b += gx[i] * gy[i], c += gy[i] * gy[i];
  std::vector<int32_t> full(9);
  NLS_calcHarrisMinEigenValue3x3(work, gx.data(), gy.data(), 3, 3, 3, 0, full.data());
  // Centre pixel's window is exactly the 3x3 block.
  const double lmin = ((a + c) - std::sqrt((a - c) * (a - c) + 4 * b * b)) / 2;
  EXPECT_NEAR(full[4], lmin, 0.04 * (a + c));
}

// Gradients of a bright square on a dark ground.
struct Square {
  int w = 64, h = 48;
  ImageU8* img;
  ImageS8* gx;
  ImageS8* gy;
  // The square covers x0 to x1 - 1 and y0 to y1 - 1. Equal bounds give an empty square, which the
  // flat-image test uses for a uniform 20.
  Square(int x0, int y0, int x1, int y1) {
    img = NLS_CreateImageU8(nullptr, w, h);
    gx = NLS_CreateImageS8(nullptr, w, h);
    gy = NLS_CreateImageS8(nullptr, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img->data[y * img->pitch + x] = (x >= x0 && x < x1 && y >= y0 && y < y1) ? 200 : 20;
    std::vector<int32_t> work(3 * w);
    NLS_CalcDownSampleAndDxDy(work.data(), img, gx, gy, nullptr);
  }
  ~Square() {
    NLS__FreeImageU8(nullptr, img);
    NLS__FreeImageS8(nullptr, gx);
    NLS__FreeImageS8(nullptr, gy);
  }
};

TEST(HarrisPoints, TheFourCornersOfASquareAreFoundAtTheCorners) {
  HeapLeakCheck leaks;
  Square sq(16, 12, 44, 36);
  std::vector<int32_t> work(15 * sq.w), map(sq.w * sq.h);
  NLS_calcHarrisMinEigenValue3x3(work.data(), sq.gx->data, sq.gy->data, sq.gx->pitch, sq.w, sq.h, 109, map.data());
  int32_t xs[8], ys[8];
  // The first two entries are added to the reported positions, so they are taken off again before
  // the comparison.
  const int32_t rect[4] = {100, 200, 0, 0};
  const int n = NLS_CalcHarrisPointsInRect(map.data(), sq.w, sq.h, 6, 8, xs, ys, rect);
  ASSERT_EQ(n, 4);
  // 44 and 36 are the first dark column and row; the last bright ones are 43 and 35. The tolerance
  // of 1 accepts either side of the edge.
  const int cx[2] = {16, 44}, cy[2] = {12, 36};
  for (int i = 0; i < n; ++i) {
    const int x = xs[i] - 100, y = ys[i] - 200;
    const int nx = std::abs(x - cx[0]) < std::abs(x - cx[1]) ? cx[0] : cx[1];
    const int ny = std::abs(y - cy[0]) < std::abs(y - cy[1]) ? cy[0] : cy[1];
    EXPECT_LE(std::abs(x - nx), 1) << x << "," << y;
    EXPECT_LE(std::abs(y - ny), 1) << x << "," << y;
  }
  // The same through the grid picker, one cell per quadrant.
  ImageU8* levels[2] = {sq.img, sq.img};
  const int32_t m = NLS_CalcHarrisPoints(nullptr, levels, &sq.gx, &sq.gy, nullptr, 6, 2, 2, 2, 10, xs, ys, nullptr);
  EXPECT_EQ(m, 4);
  for (int i = 0; i < m; ++i) {
    EXPECT_TRUE(std::abs(xs[i] - 16) <= 1 || std::abs(xs[i] - 43) <= 1) << xs[i];
    EXPECT_TRUE(std::abs(ys[i] - 12) <= 1 || std::abs(ys[i] - 35) <= 1) << ys[i];
  }
}

TEST(HarrisPoints, FlatImageHasNoCorners) {
  HeapLeakCheck leaks;
  Square sq(0, 0, 0, 0);
  // Filled with 5 so that the zeros checked below must have been written by the call.
  std::vector<int32_t> work(15 * sq.w), map(sq.w * sq.h, 5);
  NLS_calcHarrisMinEigenValue3x3(work.data(), sq.gx->data, sq.gy->data, sq.gx->pitch, sq.w, sq.h, 109, map.data());
  EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](int32_t v) { return v == 0; }));
  int32_t xs[4], ys[4];
  EXPECT_EQ(NLS_CalcHarrisPointsInRect(map.data(), sq.w, sq.h, 4, 4, xs, ys, nullptr), 0);
  ImageU8* levels[2] = {sq.img, sq.img};
  EXPECT_EQ(NLS_CalcHarrisPoints(nullptr, levels, &sq.gx, &sq.gy, nullptr, 4, 4, 4, 2, 10, xs, ys, nullptr), 0);
}

TEST(HarrisPoints, EqualMaximaGoInRowMajorOrderAndSpacingZeroRepeats) {
  std::vector<int32_t> map(10 * 8, 0);
  map[5 * 10 + 2] = 500;  // later in row-major order
  map[2 * 10 + 7] = 500;
  map[7 * 10 + 9] = 100;
  int32_t xs[5], ys[5];
  // The picker clears the surroundings of each point in the map it is given, so each run gets a
  // fresh copy.
  std::vector<int32_t> m = map;
  ASSERT_EQ(NLS_CalcHarrisPointsInRect(m.data(), 10, 8, 2, 5, xs, ys, nullptr), 3);
  EXPECT_EQ(xs[0], 7);
  EXPECT_EQ(ys[0], 2);
  EXPECT_EQ(xs[1], 2);
  EXPECT_EQ(ys[1], 5);
  EXPECT_EQ(xs[2], 9);
  EXPECT_EQ(ys[2], 7);
  m = map;
  // With spacing 0 no squared distance is below 0, so not even the chosen pixel is cleared and the
  // same maximum is returned four times.
  ASSERT_EQ(NLS_CalcHarrisPointsInRect(m.data(), 10, 8, 0, 4, xs, ys, nullptr), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(xs[i] == 7 && ys[i] == 2);
  // Suppression is a disk of squared radius below spacing squared: (3, 4) from the first
  // point at spacing 5 is at distance 5 and survives; at spacing 6 it is cleared.
  for (int s : {5, 6}) {
    std::vector<int32_t> d(20 * 20, 0);
    d[5 * 20 + 5] = 900;
    d[9 * 20 + 8] = 800;
    // The squared distance is 9 + 16 = 25: not below 5 * 5, so two points remain, but below 6 * 6
    // = 36, so only one does.
    const int n = NLS_CalcHarrisPointsInRect(d.data(), 20, 20, s, 4, xs, ys, nullptr);
    EXPECT_EQ(n, s == 5 ? 2 : 1) << s;
  }
}

TEST(HarrisPoints, FullListReplacesTheWeakestAndDropsAWeakerCell) {
  // One small square per cell, of contrasts 100, 140, 200 and 40 in visiting order, and a
  // list of 2: the third cell's corner replaces the first one, the fourth cell is dropped.
  HeapLeakCheck leaks;
  const int w = 64, h = 48;
  ImageU8* img = NLS_CreateImageU8(nullptr, w, h);
  ImageS8* gx = NLS_CreateImageS8(nullptr, w, h);
  ImageS8* gy = NLS_CreateImageS8(nullptr, w, h);
  const int contrast[4] = {100, 140, 200, 40};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Cells are 32x24 pixels, numbered row by row. Each holds a 10x10 square starting at (10, 6)
      // within the cell.
      const int cell = (y / 24) * 2 + x / 32, lx = x % 32, ly = y % 24;
      img->data[y * img->pitch + x] =
          static_cast<uint8_t>(20 + ((lx >= 10 && lx < 20 && ly >= 6 && ly < 16) ? contrast[cell] : 0));
    }
  std::vector<int32_t> work(3 * w);
  NLS_CalcDownSampleAndDxDy(work.data(), img, gx, gy, nullptr);
  ImageU8* levels[2] = {img, nullptr};
  int32_t xs[2], ys[2];
  ASSERT_EQ(NLS_CalcHarrisPoints(nullptr, levels, &gx, &gy, nullptr, 6, 2, 2, 1, 2, xs, ys, nullptr), 2);
  // The cell number is recovered from the position: the contrast-200 corner sits in slot 0, and
  // cell 1 with contrast 140 keeps slot 1.
  EXPECT_EQ((ys[0] / 24) * 2 + xs[0] / 32, 2);  // took the slot of cell 0
  EXPECT_EQ((ys[1] / 24) * 2 + xs[1] / 32, 1);
  NLS__FreeImageU8(nullptr, img);
  NLS__FreeImageS8(nullptr, gx);
  NLS__FreeImageS8(nullptr, gy);
}

TEST(HarrisPoints, RectLimitsTheGridAndNoMemoryGivesZero) {
  Square sq(16, 12, 44, 36);
  ImageU8* levels[2] = {sq.img, sq.img};
  int32_t xs[8], ys[8];
  // The square's other corners lie at x = 44 or y = 36, beyond the 32x24 area, so one point is
  // left although four are allowed.
  const int32_t rect[4] = {0, 0, 32, 24};  // only the top-left corner
  const int n = NLS_CalcHarrisPoints(nullptr, levels, &sq.gx, &sq.gy, nullptr, 6, 1, 1, 4, 8, xs, ys, rect);
  ASSERT_EQ(n, 1);
  EXPECT_LE(std::abs(xs[0] - 16), 1);
  EXPECT_LE(std::abs(ys[0] - 12), 1);
  ManagedBlock mem(1 << 16);
  // Makes the first allocation fail; passing 0 further down switches the failure off, and the same
  // call then finds all four corners.
  MMemTestFailAt(mem, 1, 0);
  EXPECT_EQ(NLS_CalcHarrisPoints(mem, levels, &sq.gx, &sq.gy, nullptr, 6, 2, 2, 2, 8, xs, ys, nullptr), 0);
  MMemTestFailAt(mem, 0, 0);
  EXPECT_EQ(NLS_CalcHarrisPoints(mem, levels, &sq.gx, &sq.gy, nullptr, 6, 2, 2, 2, 8, xs, ys, nullptr), 4);
}

}  // namespace
