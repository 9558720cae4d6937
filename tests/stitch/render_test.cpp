// The render at the stitch: a result buffer too small for the crop falls back to the first
// frame without writing past the buffer; a full sweep of a textured cylinder gives one wide
// panorama in heap and in pool mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
  // Frame k's luma scaled by gain(k).
  void Offer(double (*gain)(int) = nullptr) {
    lumitest::TestImage img(PIXFMT_NV21, kW, kH);
    for (int k = 0; k < kFrames; ++k) {
      double R[9];
      lumitest::RotY(-Yaw(k), R);
      lumitest::RenderCylinder(img, Focal(), R, 11, gain ? gain(k) : 1.0);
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

// Frames whose luma gains step by 0.2 / 6 from 0.9 to 1.1 along the sweep: in the panorama the
// gain, measured column by column against the same sweep at gain 1, changes between any two
// neighbouring columns by less than one input step.
TEST(StitchRender, GainStepsBetweenFramesComeOutSmallerInThePanorama) {
  lumitest::HeapLeakCheck leaks;
  std::vector<double> means[2];
  int32_t width[2] = {0, 0}, height[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    RenderRun r(false);
    ASSERT_EQ(r.Init(), 0);
    r.Offer(run ? +[](int k) { return 0.9 + 0.2 * k / (kFrames - 1); } : nullptr);
    ImageMatrix* result = nullptr;
    ASSERT_EQ(RSE_Stitch(r.ctx, &result), 0);
    ASSERT_NE(result, nullptr);
    width[run] = result->width;
    height[run] = result->height;
    means[run].assign(result->width, 0.0);
    for (int32_t x = 0; x < result->width; ++x) {
      double sum = 0;
      for (int32_t y = 0; y < result->height; ++y) sum += result->plane[0][size_t(y) * result->pitch[0] + x];
      means[run][x] = sum / result->height;
    }
    RSE_Unit(&r.ctx);
  }
  ASSERT_EQ(width[0], width[1]);
  ASSERT_EQ(height[0], height[1]);
  const double inputStep = 0.2 / (kFrames - 1);
  double worst = 0;
  for (int32_t x = 1; x < width[0]; ++x) {
    const double g0 = means[1][x - 1] / means[0][x - 1], g1 = means[1][x] / means[0][x];
    worst = std::max(worst, std::fabs(g1 - g0));
  }
  std::printf("[ gains    ] largest gain change between neighbouring columns %.4f, input step %.4f\n", worst,
              inputStep);
  EXPECT_LT(worst, inputStep);
}

// The first-frame fallback copies frame 0's projected image only when it fits the result
// buffer: one byte short gives an empty result and leaves every byte of the buffer as it was.
TEST(StitchRender, FirstFrameFallbackChecksTheResultBufferSize) {
  const int32_t w = 100, h = 80;
  const int64_t bytes = int64_t{w} * h * 3 / 2;
  for (const int64_t room : {bytes - 1, bytes}) {
    SCOPED_TRACE(room);
    lumitest::TestImage frame(PIXFMT_NV21, w, h, 0, true);
    frame.FillRandom(5);
    MMMask mask{};
    ASSERT_EQ(RSE_MMCreateMask(&mask, w, h, nullptr), 1);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) RSE_MMSetPixel(&mask, y, x, 1);
    NprsEngine engine{};
    std::vector<NprsProjectedEntry> projected(RSE_MAX_FRAMES);
    projected[0].pBuffer = frame.get();
    projected[0].pMask = &mask;
    engine.pProjected = projected.data();
    std::vector<uint8_t> buffer(size_t(bytes) + 64, 0xA5);
    ImageMatrix result{};
    result.plane[0] = buffer.data();
    engine.pResultImage = &result;
    engine.nResultBufSize = static_cast<int32_t>(room);
    std::vector<ScanRegion> outlines(RSE_MAX_FRAMES);
    outlines[0].rcBounds = ImageRect{0, 0, w, h};
    MosaicLayoutRecord layout{};
    layout.pEngine = &engine;
    layout.pOutlines = outlines.data();
    layout.nPanoWidth = 4000;
    SBMOutputFirstImage(&layout);
    if (room < bytes) {
      EXPECT_EQ(result.width, 0);
      EXPECT_EQ(result.height, 0);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v == 0xA5; }));
    } else {
      ImageRect crop{};
      const ImageRect all{0, 0, w, h};
      SBMSearchCropRect(&crop, &mask, &all, layout.nPanoWidth, 0);
      ASSERT_EQ(result.width, crop.right - crop.left);
      ASSERT_EQ(result.height, crop.bottom - crop.top);
      for (int32_t y = 0; y < result.height; ++y)
        for (int32_t x = 0; x < result.width; ++x)
          ASSERT_EQ(result.plane[0][size_t(y) * result.pitch[0] + x], lumitest::LumaAt(*frame, crop.left + x, crop.top + y));
      EXPECT_TRUE(std::all_of(buffer.begin() + bytes, buffer.end(), [](uint8_t v) { return v == 0xA5; }));
    }
    RSE_MMReleaseMask(nullptr, &mask);
  }
}

// The masked copy that places each frame, against the rule pixel by pixel: a covered source
// pixel moves its luma (and, for 4:2:0 semi-planar images, its block's chroma pair, the last
// such pixel of a destination block deciding) and sets its destination bit. Random masks with
// runs and holes, odd sizes, and offsets of both parities.
TEST(StitchRender, MaskedCopyMatchesThePixelRule) {
  struct Case {
    uint32_t format;
    int32_t sw, sh, dw, dh;
    ImageRect so, dor, rect;
  } cases[] = {
      {PIXFMT_NV21, 61, 23, 70, 30, {6, 3, 0, 0}, {0, 0, 0, 0}, {0, 0, 70, 30}},
      {PIXFMT_NV21, 61, 23, 70, 30, {4, 2, 0, 0}, {1, 0, 0, 0}, {3, 1, 69, 29}},
      {PIXFMT_NV12, 64, 24, 63, 25, {-4, 0, 0, 0}, {0, 1, 0, 0}, {-3, 0, 60, 26}},
      {PIXFMT_NV12, 64, 24, 63, 25, {-3, 0, 0, 0}, {0, 1, 0, 0}, {-3, 0, 60, 26}},
      {PIXFMT_YUYV, 33, 9, 40, 12, {2, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 40, 12}},
  };
  unsigned seed = 17;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format * 1000 + c.sw);
    lumitest::TestImage src(c.format, c.sw, c.sh), dst(c.format, c.dw, c.dh);
    src.FillRandom(3);
    dst.FillRandom(4);
    MMMask sm{}, dm{};
    ASSERT_EQ(RSE_MMCreateMask(&sm, c.sw, c.sh, nullptr), 1);
    ASSERT_EQ(RSE_MMCreateMask(&dm, c.dw, c.dh, nullptr), 1);
    RSE_MMClearMask(&dm);
    // Runs of set and clear bits of random lengths, some longer than a mask byte.
    for (int32_t y = 0; y < c.sh; ++y) {
      int32_t x = 0;
      bool on = rnd() & 1;
      while (x < c.sw) {
        const int32_t len = 1 + rnd() % 20;
        for (int32_t k = 0; k < len && x < c.sw; ++k, ++x) RSE_MMSetPixel(&sm, y, x, on);
        on = !on;
      }
    }
    for (int32_t k = 0; k < 20; ++k) RSE_MMSetPixel(&dm, rnd() % c.dh, rnd() % c.dw, 1);
    // The expected bytes and bits, one pixel at a time.
    std::vector<uint8_t> wantBits(dm.bits, dm.bits + dm.size);
    lumitest::TestImage ref(c.format, c.dw, c.dh);
    ref.FillRandom(4);  // the destination's bytes
    ImageMatrix* r = ref.get();
    const ImageMatrix* s = src.get();
    const bool packed = c.format == PIXFMT_YUYV;
    for (int32_t y = std::max({c.rect.top, c.so.top, c.dor.top}); y < c.rect.bottom; ++y)
      for (int32_t x = std::max({c.rect.left, c.so.left, c.dor.left}); x < c.rect.right; ++x) {
        const int32_t sx = x - c.so.left, sy = y - c.so.top, dx = x - c.dor.left, dy = y - c.dor.top;
        if (sx >= c.sw || sy >= c.sh || dx >= c.dw || dy >= c.dh) continue;
        if (!((sm.bits[size_t(sy) * sm.stride + (sx >> 3)] >> (sx & 7)) & 1)) continue;
        wantBits[size_t(dy) * dm.stride + (dx >> 3)] |= uint8_t(1u << (dx & 7));
        uint8_t* dr = r->plane[0] + size_t(dy) * r->pitch[0];
        const uint8_t* sr = s->plane[0] + size_t(sy) * s->pitch[0];
        if (packed) {
          dr[2 * dx] = sr[2 * sx];
          dr[2 * dx + 1] = sr[2 * sx + 1];
          continue;
        }
        dr[dx] = sr[sx];
        const int32_t sc = sx & ~1, dc = dx & ~1;
        if (sc + 1 < c.sw && dc + 1 < c.dw && sy / 2 < c.sh / 2 && dy / 2 < c.dh / 2) {
          uint8_t* dch = r->plane[1] + size_t(dy / 2) * r->pitch[1] + dc;
          const uint8_t* sch = s->plane[1] + size_t(sy / 2) * s->pitch[1] + sc;
          dch[0] = sch[0];
          dch[1] = sch[1];
        }
      }
    SBMCopyImageWithMask(dst.get(), &dm, src.get(), &sm, c.format, &c.rect, &c.so, &c.dor);
    EXPECT_TRUE(dst.Snapshot() == ref.Snapshot());
    EXPECT_TRUE(std::equal(wantBits.begin(), wantBits.end(), dm.bits));
    EXPECT_TRUE(dst.GuardsIntact());
    RSE_MMReleaseMask(nullptr, &sm);
    RSE_MMReleaseMask(nullptr, &dm);
  }
}

}  // namespace
