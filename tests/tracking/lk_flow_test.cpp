#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "lumi_tracking.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// Smooth texture, sampled exactly at any real position.
double Texture(double x, double y) {
  // Coarse components for the upper pyramid levels, finer ones for level 0.
  return 128 + 45 * std::sin(0.05 * x + 0.03 * y) + 35 * std::cos(0.04 * x - 0.06 * y) +
         25 * std::sin(0.19 * x + 0.13 * y + 1.0) + 20 * std::cos(0.29 * x - 0.23 * y);
}

// A pyramid with gradients, built the way the tracker builds its own.
struct Pyramid {
  int levels;
  ImageU8* lv[8] = {};
  ImageS8* gx[8] = {};
  ImageS8* gy[8] = {};
  Pyramid(int w, int h, int levels_, const std::function<double(int, int)>& f) : levels(levels_) {
    for (int l = 0; l < levels; ++l) {
      lv[l] = NLS_CreateImageU8(nullptr, w >> l, h >> l);
      gx[l] = NLS_CreateImageS8(nullptr, w >> l, h >> l);
      gy[l] = NLS_CreateImageS8(nullptr, w >> l, h >> l);
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lv[0]->data[y * lv[0]->pitch + x] = static_cast<uint8_t>(std::lround(f(x, y)));
    std::vector<int32_t> work(3 * w);
    for (int l = 0; l < levels; ++l)
      EXPECT_EQ(NLS_CalcDownSampleAndDxDy(work.data(), lv[l], gx[l], gy[l], l + 1 < levels ? lv[l + 1] : nullptr), 0);
  }
  ~Pyramid() {
    for (int l = 0; l < levels; ++l) {
      NLS__FreeImageU8(nullptr, lv[l]);
      NLS__FreeImageS8(nullptr, gx[l]);
      NLS__FreeImageS8(nullptr, gy[l]);
    }
  }
};

struct Pair {
  Pyramid a, b;
  Pair(int w, int h, int levels, double sx, double sy)
      : a(w, h, levels, [](int x, int y) { return Texture(x, y); }),
        b(w, h, levels, [sx, sy](int x, int y) { return Texture(x - sx, y - sy); }) {}
  int32_t Track(float x, float y, float* xo, float* yo, int r = 5, int levels = -1, const uint32_t* da = nullptr,
                uint32_t* db = nullptr, int32_t* det = nullptr) {
    return LK_TrackOnePoint(a.lv, a.gx, a.gy, b.lv, levels < 0 ? a.levels : levels, r, x, y, xo, yo, da, db, det);
  }
};

TEST(LucasKanade, IdenticalImagesReturnTheInputPositionExactly) {
  HeapLeakCheck leaks;
  Pair p(160, 120, 3, 0, 0);
  for (float x : {20.0f, 57.3f, 80.5f, 121.49f})
    for (float y : {15.0f, 40.7f, 99.5f}) {
      float xo = -1, yo = -1;
      int32_t det = -1;
      EXPECT_EQ(p.Track(x, y, &xo, &yo, 5, -1, nullptr, nullptr, &det), 0);
      EXPECT_EQ(xo, x);
      EXPECT_EQ(yo, y);
      EXPECT_GT(det, 0);
    }
}

TEST(LucasKanade, KnownSubPixelShiftsAreRecoveredWithinASixteenth) {
  HeapLeakCheck leaks;
  // The level-0 step is rounded as trunc(16 delta + 0.5), so a negative residual below 3/32 px
  // is never taken back: where the coarse levels overshoot, the result may stay up to that
  // far above the true shift, hence 1/8 for the harder cases.
  const struct {
    double sx, sy;
    int levels;
    double tol;
  } cases[] = {{2.5, 0, 3, 1.0 / 16},       {-1.25, 0.75, 3, 1.0 / 16}, {3.0, -2.0, 4, 1.0 / 16},
               {-1.25, 2.5, 4, 1.0 / 16},   {6.3, 4.1, 4, 1.0 / 8},     {-9.5, 5.25, 4, 1.0 / 8},
               {0.75, -0.5, 1, 1.0 / 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sx << "," << c.sy << " levels " << c.levels);
    Pair p(320, 240, c.levels, c.sx, c.sy);
    int tracked = 0;
    for (float x = 40; x < 300; x += 37)
      for (float y = 30; y < 220; y += 29) {
        float xo, yo;
        if (p.Track(x, y, &xo, &yo) != 0) continue;
        ++tracked;
        EXPECT_NEAR(xo - x, c.sx, c.tol) << x << "," << y;
        EXPECT_NEAR(yo - y, c.sy, c.tol) << x << "," << y;
      }
    EXPECT_GE(tracked, 40);
  }
}

TEST(LucasKanade, StartAndEndBorders) {
  const int W = 100, H = 80;
  // Start test: x0 >= 2, x0 < W - 2, y0 >= 2, y0 <= H - 2. The images are shifted so that
  // the end position lies well inside, where the end test passes.
  const struct {
    float x, y;
    double sx, sy;
    bool tracked;
  } cases[] = {
      {2, 40, 3, 0, true},       {1, 40, 3, 0, false},      {1.49f, 40, 3, 0, false}, {1.5f, 40, 3, 0, true},
      {W - 3, 40, -3, 0, true},  {W - 2, 40, -3, 0, false}, {50, 2, 0, 3, true},      {50, 1, 0, 3, false},
      {50, H - 2, 0, -3, true},  {50, H - 1, 0, -3, false},
  };
  for (const auto& c : cases) {
    Pair p(W, H, 1, c.sx, c.sy);
    float xo = -1, yo = -1;
    const int32_t res = p.Track(c.x, c.y, &xo, &yo);
    EXPECT_EQ(res == 0, c.tracked) << c.x << "," << c.y;
    if (c.tracked) {
      EXPECT_NEAR(xo - c.x, c.sx, 0.25);
      EXPECT_NEAR(yo - c.y, c.sy, 0.25);
    } else {
      EXPECT_EQ(res, -1);
      EXPECT_EQ(xo, c.x);
      EXPECT_EQ(yo, c.y);
    }
  }
  // End test: xf > 2 and xf < W - 3, yf >= 3 and yf <= H - 3. Without motion a start at
  // column 2 or W - 3 ends there and is lost; row 3 and H - 3 stay.
  Pair still(W, H, 1, 0, 0);
  float xo, yo;
  EXPECT_EQ(still.Track(2, 40, &xo, &yo), -1);
  EXPECT_EQ(still.Track(3, 40, &xo, &yo), 0);
  EXPECT_EQ(still.Track(W - 3, 40, &xo, &yo), -1);
  EXPECT_EQ(still.Track(W - 4, 40, &xo, &yo), 0);
  EXPECT_EQ(still.Track(50, 2, &xo, &yo), -1);
  EXPECT_EQ(still.Track(50, 3, &xo, &yo), 0);
  EXPECT_EQ(still.Track(50, H - 3, &xo, &yo), 0);
  EXPECT_EQ(still.Track(50, H - 2, &xo, &yo), -1);
}

TEST(LucasKanade, SingularGradientMatrixLosesThePoint) {
  HeapLeakCheck leaks;
  // Flat, and stripes that vary along x only (no y gradient at all).
  const std::function<double(int, int)> flats[] = {[](int, int) { return 90.0; },
                                                   [](int x, int) { return 128 + 60 * std::sin(0.4 * x); }};
  for (const auto& f : flats) {
    Pyramid a(80, 60, 2, f), b(80, 60, 2, f);
    float xo = 0, yo = 0;
    int32_t det = -1;
    EXPECT_EQ(LK_TrackOnePoint(a.lv, a.gx, a.gy, b.lv, 2, 5, 40.25f, 30.5f, &xo, &yo, nullptr, nullptr, &det), -1);
    EXPECT_EQ(xo, 40.25f);
    EXPECT_EQ(yo, 30.5f);
    EXPECT_EQ(det, 0);
  }
}

TEST(LucasKanade, DescriptorsDecideTheStatus) {
  HeapLeakCheck leaks;
  Pair p(160, 120, 3, 0, 0);
  const float xs[3] = {40, 80, 1}, ys[3] = {30, 60, 50};  // the third is lost at once
  uint32_t descA[24], descB[24];
  for (int i = 0; i < 3; ++i)
    NLS_ExtractBriefDescriptor(p.a.lv[0]->data, p.a.lv[0]->pitch, 160, 120, static_cast<int>(xs[i]),
                               static_cast<int>(ys[i]), reinterpret_cast<BriefDescriptor*>(descA + 8 * i));
  descA[8 + 2] ^= 1u << 5;  // one bit off for the second point
  for (int i = 0; i < 24; ++i) descB[i] = 0xDEADBEEF;
  float xo[3], yo[3];
  int32_t err[3];
  uint8_t status[3];
  EXPECT_EQ(NLS_GrayOpticalFlow(p.a.lv, p.a.gx, p.a.gy, p.b.lv, 3, 5, xs, ys, 3, xo, yo, err, status, descA, descB),
            0);
  EXPECT_EQ(err[0], 0);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(err[1], 1);
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(err[2], -1);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(descB[16], 0xDEADBEEFu);  // a lost point's descriptor slot is left alone
  // Without descriptors a converged point counts.
  EXPECT_EQ(NLS_GrayOpticalFlow(p.a.lv, p.a.gx, p.a.gy, p.b.lv, 3, 5, xs, ys, 3, xo, yo, err, status, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(status[0] + status[1] + status[2], 2);
  EXPECT_EQ(err[1], 0);
}

// Two gray matrices of the texture, B shifted by (sx, sy).
struct Frames {
  TestImage a, b;
  Frames(int w, int h, double sx, double sy) : a(0x701, w, h, 5), b(0x701, w, h, 2) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        (*a).plane[0][y * (*a).pitch[0] + x] = static_cast<uint8_t>(std::lround(Texture(x, y)));
        (*b).plane[0][y * (*b).pitch[0] + x] = static_cast<uint8_t>(std::lround(Texture(x - sx, y - sy)));
      }
  }
};

TEST(BlockMatch, TracksAndRatesPointsBetweenTwoImages) {
  HeapLeakCheck leaks;
  Frames f(200, 150, 3.5, -2.25);
  const float xi[4] = {50, 100, 150.6f, 1}, yi[4] = {40, 75, 110.2f, 70};
  float xo[4], yo[4];
  int32_t dist[4], det[4];
  EXPECT_EQ(NLS_BlockMatch(nullptr, f.a.get(), f.b.get(), xi, yi, xo, yo, dist, det, 4), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(xo[i] - xi[i], 3.5, 1.0 / 16);
    EXPECT_NEAR(yo[i] - yi[i], -2.25, 1.0 / 16);
    EXPECT_GE(dist[i], 0);
    EXPECT_LT(dist[i], 40);  // the same content, up to rounding of the positions
    EXPECT_GT(det[i], 0);
  }
  EXPECT_EQ(dist[3], -1);
  EXPECT_EQ(xo[3], 1);
  // Without dist only the flow is written.
  EXPECT_EQ(NLS_BlockMatch(nullptr, f.a.get(), f.b.get(), xi, yi, xo, yo, nullptr, det, 4), 3);
  // Different sizes are refused.
  TestImage small(0x701, 100, 150);
  EXPECT_EQ(NLS_BlockMatch(nullptr, f.a.get(), small.get(), xi, yi, xo, yo, dist, det, 4), 0);
}

TEST(BlockMatch, EveryAllocationFailureTracksNothingAndLeaksNothing) {
  Frames f(64, 48, 1, 1);
  ManagedBlock mem(1 << 16);
  const float xi[1] = {32}, yi[1] = {24};
  float xo[1], yo[1];
  int32_t dist[1], det[1];
  const int allocations = ExpectEveryAllocationFailureClean(
      mem, [&] { return NLS_BlockMatch(mem, f.a.get(), f.b.get(), xi, yi, xo, yo, dist, det, 1) == 1 ? 0 : 4; },
      [] {});
  EXPECT_EQ(allocations, 25);  // work buffer and twelve images of two blocks each
}

}  // namespace
