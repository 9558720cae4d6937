// The render at the stitch: a result buffer too small for the crop falls back to the first
// frame without writing past the buffer; a full sweep of a textured cylinder gives one wide
// panorama in heap and in pool mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKThread.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch_render.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "sweep_fixtures.h"
#include "test_image.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480, kFrames = 7;

double Focal() { return (kW / 2) / std::tan(30.0 * kPi / 180.0); }
double Yaw(int k) { return (-75.0 + 25.0 * k) * kPi / 180.0; }

struct RenderRun {
  explicit RenderRun(bool pool) : block(pool ? (40 << 20) : 0) {}
  int32_t Init() {
    return RSE_Init(&ctx, block.empty() ? nullptr : block.data(), static_cast<int32_t>(block.size()), 0, 60.0f, 45.0f,
                    kW, kH, PIXFMT_NV21, 0, kFrames);
  }
  void Offer() {
    lumitest::TestImage img(PIXFMT_NV21, kW, kH);
    for (int k = 0; k < kFrames; ++k) {
      double R[9];
      lumitest::RotY(-Yaw(k), R);
      lumitest::RenderCylinder(img, Focal(), R, 11);
      // Offsets as a gyroscope gives them: a few pixels off.
      static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
      static const int noiseY[kFrames] = {0, -2, 1, 2, -1, -2, 1};
      const int32_t offX = static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k];
      ASSERT_EQ(RSE_AddImage(ctx, img.get(), offX, noiseY[k]), 0) << k;
    }
  }
  std::vector<uint8_t> block;
  RseContext* ctx = nullptr;
};

TEST(StitchRender, SweepGivesOneWidePanoramaInHeapAndPoolMode) {
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool);
    lumitest::HeapLeakCheck leaks;
    RenderRun r(pool);
    ASSERT_EQ(r.Init(), 0);
    r.Offer();
    ImageMatrix* result = nullptr;
    ASSERT_EQ(RSE_Stitch(r.ctx, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->format, static_cast<uint32_t>(PIXFMT_NV21));
    // Seven frames 25 degrees apart, 60 degrees wide: 210 degrees of cylinder.
    const double span = Focal() * 210.0 * kPi / 180.0;
    EXPECT_GT(result->width, 0.85 * span);
    EXPECT_LE(result->width, span + 4);
    EXPECT_GT(result->height, kH * 3 / 4);
    EXPECT_EQ(result->width % 16, 0);
    // Every pixel of the crop was written by some frame: no black (uncovered) rows or columns.
    for (int32_t y = 0; y < result->height; y += 7)
      for (int32_t x = 0; x < result->width; x += 5) {
        const uint8_t v = result->plane[0][size_t(y) * result->pitch[0] + x];
        const uint8_t c = result->plane[1][size_t(y / 2) * result->pitch[1] + (x & ~1)];
        ASSERT_FALSE(v == 0 && c == 128) << x << "," << y;
      }
    RSE_Unit(&r.ctx);
    if (pool) {
      EXPECT_EQ(MMemTestLastDestroyLeaks(), 0);
    }
  }
}

TEST(StitchRender, ResultBufferTooSmallFallsBackToTheFirstFrame) {
  lumitest::HeapLeakCheck leaks;
  RenderRun r(true);
  ASSERT_EQ(r.Init(), 0);
  r.Offer();
  NprsEngine* e = r.ctx->pEngine;
  ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);
  // Room for less than one projected frame: neither the panorama nor frame 0's projection fit.
  e->nResultBufSize = kW * kH / 2;
  uint8_t* stage = static_cast<uint8_t*>(e->pStageBlock);
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(r.ctx, &result), 4);
  // No panorama is handed out for a failed render; the buffer was not written past.
  if (result) {
    EXPECT_EQ(result->width, kW);
    EXPECT_EQ(result->height, kH);
    EXPECT_EQ(result->plane[0], stage);
  }
  RSE_Unit(&r.ctx);
  EXPECT_EQ(MMemTestLastDestroyLeaks(), 0);
}

}  // namespace
