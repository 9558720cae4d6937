#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "lumi_sweep.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "plat_log.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::LogCapture;
using lumitest::LogHas;
using lumitest::TestImage;

namespace {

constexpr int32_t kW = 256, kH = 200;  // smallest frames worth testing have three pyramid levels
constexpr int kBlockBytes = 32 << 20;  // the stage block (17 MiB at least) and the face engines' blocks


// Records the worker's steps; can hold the worker inside a frame or fail one step.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> steps;  // (step, frame index)
  int holdIndex = -1;
  bool holding = false;
  bool released = false;
  int failStep = 0, failIndex = -1, failCode = 0;
  int delayMs = 0;

  static int32_t Hook(void* user, int32_t step, int32_t index) {
    auto* r = static_cast<Recorder*>(user);
    std::unique_lock<std::mutex> lock(r->m);
    r->steps.push_back({step, index});
    r->cv.notify_all();
    if (step == RSE_TEST_STEP_ALIGN && index == r->holdIndex) {
      r->holding = true;
      r->cv.notify_all();
      r->cv.wait(lock, [r] { return r->released; });
    }
    if (r->delayMs) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(r->delayMs));
      lock.lock();
    }
    return (step == r->failStep && index == r->failIndex) ? r->failCode : 0;
  }
  std::vector<int> Indices(int step) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int> out;
    for (auto& s : steps)
      if (s.first == step) out.push_back(s.second);
    return out;
  }
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

std::vector<int> Range(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// An engine on a caller block (pool mode) or on the heap.
struct Engine {
  explicit Engine(bool pool) : block(pool ? kBlockBytes : 0) {}
  ~Engine() { Unit(); }
  int32_t Init(int32_t maxImages = 29, int32_t vertical = 0, uint32_t format = PIXFMT_NV21, int32_t w = kW,
               int32_t h = kH, float hfov = 60.0f, float vfov = 45.0f) {
    return RSE_Init(&ctx, block.empty() ? nullptr : block.data(), static_cast<int32_t>(block.size()), vertical, hfov,
                    vfov, w, h, format, 0, maxImages);
  }
  void Unit() {
    if (!ctx) return;
    RSE_Unit(&ctx);
    EXPECT_EQ(ctx, nullptr);
    if (!block.empty()) {
      EXPECT_EQ(MMemTestLastDestroyLeaks(), 0) << "pool blocks left at release";
    }
  }
  NprsEngine* core() const { return ctx->pEngine; }
  std::vector<uint8_t> block;
  RseContext* ctx = nullptr;
};

// ---- API ----

TEST(StitchApi, MaximumImageCountOf29WorksAnd30IsRefused) {
  HeapLeakCheck leaks;
  {
    Engine e(false);
    EXPECT_EQ(e.Init(29), 0);
    EXPECT_NE(e.ctx, nullptr);
  }
  LogCapture log;
  RseContext* ctx = reinterpret_cast<RseContext*>(0x1);
  EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, 30), 2);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(LogHas("RSE_: nMaxImageCount should be less than 30!"));
  EXPECT_TRUE(LogHas("RSE_: --- line "));
}

TEST(StitchApi, InitRefusesGeometryItCannotWorkWith) {
  HeapLeakCheck leaks;
  struct Case {
    float hfov, vfov;
    int32_t w, h, maxImages;
    uint32_t format;
    int32_t code;
  } cases[] = {
      {60, 45, kW, kH, 0, PIXFMT_NV21, 2},          {0, 45, kW, kH, 10, PIXFMT_NV21, 2},
      {180, 45, kW, kH, 10, PIXFMT_NV21, 2},        {60, -1, kW, kH, 10, PIXFMT_NV21, 2},
      {NAN, 45, kW, kH, 10, PIXFMT_NV21, 2},        {60, 45, kW + 1, kH, 10, PIXFMT_NV21, 2},
      {60, 45, kW, kH + 1, 10, PIXFMT_NV21, 2},     {60, 45, 256, 192, 10, PIXFMT_NV21, 2},
      {60, 45, 0, kH, 10, PIXFMT_NV21, 2},          {60, 45, kW, kH, 10, PIXFMT_YUYV, 3},
      {60, 45, kW, kH, 10, PIXFMT_GRAY, 3},         {60, 45, 256, 194, 10, PIXFMT_NV21, 0},
      {60, 45, kW, kH, 10, PIXFMT_I420, 0},         {60, 45, kW, kH, 10, PIXFMT_NV12, 0},
      {173.0f, 0.5f, kW, kH, 1, PIXFMT_NV21, 0},    {173.0f, 179.9f, kW, kH, 1, PIXFMT_NV21, 0},
      // So wide that the circle (2 pi f) is too short to hold a frame.
      {179.5f, 0.5f, kW, kH, 1, PIXFMT_NV21, 2},    {175.0f, 45, kW, kH, 10, PIXFMT_NV21, 2},
      // Angles so small that the circle (2 pi f) leaves the fixed-point range.
      {1e-30f, 45, kW, kH, 10, PIXFMT_NV21, 2},     {1e-5f, 45, kW, kH, 10, PIXFMT_NV21, 2},
      {INFINITY, 45, kW, kH, 10, PIXFMT_NV21, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hfov << " " << c.vfov << " " << c.w << "x" << c.h << " max "
                                    << c.maxImages << " fmt 0x" << std::hex << c.format);
    RseContext* ctx = nullptr;
    EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, c.hfov, c.vfov, c.w, c.h, c.format, 0, c.maxImages), c.code);
    if (c.code != 0) {
      EXPECT_EQ(ctx, nullptr);
    }
    RSE_Unit(&ctx);
  }
}

// The horizontal angle that gives focal length f over a frame whose larger side is `side`.
double AngleOf(int32_t side, double f) { return 2.0 * std::atan(side / (2.0 * f)) * 180.0 / M_PI; }
// Positions along the cylinder are Q12 in 32 bits, so the circle, 2 pi f, must stay below
// 2^19 pixels; and it must be long enough (44 pixels) that half of it plus a few pixels stays
// 19 pixels short of all of it, the outline's sign of a frame around the axis.
constexpr double kMaxFocal = 524288.0 / (2.0 * M_PI), kMinFocal = 44.0 / (2.0 * M_PI);

// Just beyond the smallest and the largest angle both the host and the engine core refuse
// with 2 before allocating anything; just inside they accept.
TEST(StitchApi, InitRefusesAnglesWhoseCircleTheFixedPointCannotHold) {
  HeapLeakCheck leaks;
  std::vector<uint8_t> block(48 << 20);
  struct Case {
    int32_t w, h, vertical;
  } cases[] = {{kW, 194, 0}, {kW, 194, 1}, {640, 480, 0}, {1920, 1080, 1}};
  struct Focal {
    double f;
    bool inside;
  } focals[] = {{kMaxFocal * 0.999, true}, {kMaxFocal * 1.001, false}, {kMinFocal * 1.01, true},
                {kMinFocal * 0.99, false}};
  for (const Case& c : cases) {
    for (const Focal& fc : focals) {
      const float hfov = static_cast<float>(AngleOf(std::max(c.w, c.h), fc.f));
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " vertical " << c.vertical << " focal " << fc.f
                                      << " hfov " << hfov);
      MMemTestResetAllocCount(nullptr);
      RseContext* ctx = reinterpret_cast<RseContext*>(0x1);
      const int32_t code = RSE_Init(&ctx, nullptr, 0, c.vertical, hfov, 45.0f, c.w, c.h, PIXFMT_NV21, 0, 2);
      if (fc.inside) {
        EXPECT_EQ(code, 0);
        EXPECT_NE(ctx, nullptr);
        RSE_Unit(&ctx);
      } else {
        EXPECT_EQ(code, 2);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(MMemTestAllocCount(nullptr), 0);
      }
      // The engine core on a pool, with the same angle as a double.
      MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
      ASSERT_NE(pool, nullptr);
      NprsParams p{pool, PIXFMT_NV21, c.w, c.h, c.w, c.h, 2, 0};
      int32_t len = -1, bytes = -1;
      NprsEngine* core = reinterpret_cast<NprsEngine*>(0x1);
      EXPECT_EQ(NPRS_Initial(&p, c.vertical, hfov, 45, 120, 100, 1, &len, &bytes, &core), fc.inside ? 0 : 2);
      if (fc.inside) {
        ASSERT_NE(core, nullptr);
        EXPECT_NEAR(core->dFocal, fc.f, 1e-4 * fc.f);
        EXPECT_EQ(NPRS_Uninitial(&core), 0);
      } else {
        EXPECT_EQ(core, nullptr);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(bytes, 0);
      }
      EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
      MMemMgrDestroy_EX(pool);
      EXPECT_EQ(MMemTestLastDestroyLeaks(), 0);
    }
  }
}

// A frame keeps its size on the cylinder from the smallest angle to the largest: along the
// sweep the projection spans 2 f atan((n - 1) / 2f) pixels for n pixels of frame (about n
// when f is large), to within one step of the Q12 azimuth (f / 4096 pixels) and the rect's
// rounding; across it (m - 1) f / sqrt(f^2 + 1/4) for m pixels (the column next to the
// centre, about m). A constant frame stays constant where the mask is set.
TEST(StitchApi, FrameKeepsItsSizeOnTheCylinderFromTheSmallestAngleToTheLargest) {
  HeapLeakCheck leaks;
  constexpr int32_t w = kW, h = 194;  // the smallest frame the engine takes
  TestImage img(PIXFMT_NV21, w, h);
  img.FillConstant(128);
  for (const double hfov : {60.0, 10.0, AngleOf(w, kMaxFocal * 0.999), AngleOf(w, kMinFocal * 1.01)}) {
    for (int32_t vertical : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "hfov " << hfov << " vertical " << vertical);
      Engine e(false);
      ASSERT_EQ(e.Init(2, vertical, PIXFMT_NV21, w, h, static_cast<float>(hfov)), 0);
      ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
      NprsEngine* core = e.core();
      ASSERT_EQ(WaitForDestroyAddImageThread(core), 0);
      ASSERT_EQ(core->nErrorCode, 0);
      ASSERT_EQ(core->nProjectedCount, 1);
      const auto* proj = static_cast<const ImageMatrix*>(core->pProjected[0].pBuffer);
      const auto* mask = static_cast<const MMMask*>(core->pProjected[0].pMask);
      ASSERT_NE(proj, nullptr);
      ASSERT_NE(mask, nullptr);

      const double f = core->dFocal, step = f / 4096.0;
      const int32_t alongSide = vertical ? h : w, acrossSide = vertical ? w : h;
      const double along = 2.0 * f * std::atan((alongSide - 1) / (2.0 * f));
      const double across = (acrossSide - 1) * f / std::sqrt(f * f + 0.25);
      const int32_t alongSize = vertical ? proj->height : proj->width;
      const int32_t acrossSize = vertical ? proj->width : proj->height;
      EXPECT_GE(alongSize, along - step - 2);
      EXPECT_LE(alongSize, along + step + 8);
      EXPECT_GE(acrossSize, across - 1);
      EXPECT_LE(acrossSize, across + 7);

      // Lines along the sweep that hold a written pixel, and the written pixels' luma.
      int32_t lines = 0;
      bool constant = true;
      for (int32_t a = 0; a < alongSize; ++a) {
        bool any = false;
        for (int32_t t = 0; t < acrossSize; ++t) {
          const int32_t x = vertical ? t : a, y = vertical ? a : t;
          if (!(mask->bits[y * mask->stride + (x >> 3)] >> (x & 7) & 1)) continue;
          any = true;
          constant = constant && proj->plane[0][y * proj->pitch[0] + x] == 128;
        }
        lines += any;
      }
      EXPECT_TRUE(constant);
      EXPECT_GE(lines, along - step - 4);
    }
  }
}

TEST(StitchApi, HeapModeIsLoggedAndReleaseOfNullOnlyLogs) {
  HeapLeakCheck leaks;
  LogCapture log;
  Engine e(false);
  ASSERT_EQ(e.Init(), 0);
  EXPECT_TRUE(LogHas("RSE_: run in dynamic mem mode"));
  EXPECT_TRUE(LogHas("RSE_: Init Ok. buffer size:0"));
  e.Unit();
  PlatLogTestClear();
  RSE_Unit(nullptr);
  RseContext* none = nullptr;
  RSE_Unit(&none);
  EXPECT_EQ(PlatLogTestLineCount(), 2);
  EXPECT_TRUE(LogHas("RSE_: RSE_Unit"));
}

TEST(StitchApi, PoolModeKeepsEveryFrameCopyInsideTheBlock) {
  HeapLeakCheck leaks;
  Engine e(true);
  ASSERT_EQ(e.Init(), 0);
  TestImage img(PIXFMT_NV21, kW, kH, 12);
  img.FillRandom(1);
  ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
  ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 30, 0), 0);
  const uint8_t* lo = e.block.data();
  const uint8_t* hi = lo + e.block.size();
  for (int i = 0; i < 2; ++i) {
    const ImageMatrix* c = e.core()->pSrcImages[i];
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->plane[0] >= lo && c->plane[0] + kW * kH * 3 / 2 <= hi);
    EXPECT_EQ(c->pitch[0], kW);
    EXPECT_EQ(c->plane[1], c->plane[0] + kW * kH);
    EXPECT_EQ(lumitest::CompareAreas(*img, 0, 0, *c, 0, 0, kW, kH), 0);
  }
  EXPECT_TRUE(static_cast<uint8_t*>(e.core()->pStageBlock) >= lo &&
              static_cast<uint8_t*>(e.core()->pStageBlock) < hi);
}

TEST(StitchApi, PoolTooSmallForTheStageBlockGives4AndReleasesCleanly) {
  HeapLeakCheck leaks;
  std::vector<uint8_t> block(1 << 20);
  RseContext* ctx = nullptr;
  EXPECT_EQ(RSE_Init(&ctx, block.data(), static_cast<int32_t>(block.size()), 0, 60, 45, kW, kH, PIXFMT_NV21, 0, 10),
            4);
  RSE_Unit(&ctx);
  EXPECT_EQ(MMemTestLastDestroyLeaks(), 0);
  EXPECT_EQ(RSE_Init(&ctx, block.data(), 15, 0, 60, 45, kW, kH, PIXFMT_NV21, 0, 10), 4);
  EXPECT_EQ(ctx, nullptr);
}

// The acceptance rules of RSE_AddImage, in their order.
TEST(StitchApi, AddImageAcceptanceRulesInOrder) {
  HeapLeakCheck leaks;
  LogCapture log;
  TestImage img(PIXFMT_NV21, kW, kH, 4);
  img.FillRandom(2);
  {
    Engine e(false);
    ASSERT_EQ(e.Init(3), 0);
    EXPECT_EQ(RSE_AddImage(nullptr, img.get(), 5, 5), 2);
    EXPECT_EQ(RSE_AddImage(e.ctx, nullptr, 5, 5), 2);
    // The first frame is taken even without motion; later frames without motion are ignored.
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
    EXPECT_EQ(e.ctx->nImageCount, 1);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
    EXPECT_EQ(e.ctx->nImageCount, 1);
    // kH / 2 across the sweep passes.
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 10, kH / 2), 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 20, -kH / 2), 0);
    EXPECT_EQ(e.ctx->nImageCount, 3);
    // Count reached: the frame is refused, but no motion is tested before the count.
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 30, 0), 2);
    EXPECT_TRUE(LogHas("RSE_: too much images"));
    // The count is tested before the format.
    TestImage yuyv(PIXFMT_YUYV, kW, kH);
    EXPECT_EQ(RSE_AddImage(e.ctx, yuyv.get(), 30, 0), 2);
    // Out of band stops the engine for good, before every other rule.
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 40, kH / 2 + 1), 0);
    EXPECT_EQ(e.ctx->bStopped, 1);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 50, 0), 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, yuyv.get(), 50, 0), 0);
    EXPECT_EQ(e.ctx->nImageCount, 3);
  }
  {
    // Format: I420 and NV12 pass the test (and are refused by the NV21 engine as different),
    // YUYV and gray get 3; nothing is counted.
    Engine e(false);
    ASSERT_EQ(e.Init(5), 0);
    TestImage yuyv(PIXFMT_YUYV, kW, kH), gray(PIXFMT_GRAY, kW, kH), i420(PIXFMT_I420, kW, kH),
        nv12(PIXFMT_NV12, kW, kH);
    EXPECT_EQ(RSE_AddImage(e.ctx, yuyv.get(), 0, 0), 3);
    EXPECT_EQ(RSE_AddImage(e.ctx, gray.get(), 0, 0), 3);
    PlatLogTestClear();
    EXPECT_EQ(RSE_AddImage(e.ctx, i420.get(), 0, 0), 2);
    EXPECT_TRUE(LogHas("RSE_: Wrong format!"));
    EXPECT_EQ(RSE_AddImage(e.ctx, nv12.get(), 0, 0), 2);
    EXPECT_EQ(e.ctx->nImageCount, 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), 0, 0), 0);
    EXPECT_EQ(e.ctx->nImageCount, 1);
  }
  {
    // A vertical sweep tests x against half the width.
    Engine e(false);
    ASSERT_EQ(e.Init(5, 1), 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), kW / 2, 3 * kH), 0);
    EXPECT_EQ(e.ctx->bStopped, 0);
    EXPECT_EQ(RSE_AddImage(e.ctx, img.get(), -(kW / 2 + 1), 0), 0);
    EXPECT_EQ(e.ctx->bStopped, 1);
    EXPECT_EQ(e.ctx->nImageCount, 1);
  }
}

TEST(StitchApi, FramesWithMissingPlanesOrShortPitchesAreRefused) {
  HeapLeakCheck leaks;
  Engine e(false);
  ASSERT_EQ(e.Init(5), 0);
  TestImage good(PIXFMT_NV21, kW, kH);
  good.FillRandom(3);
  const std::function<void(ImageMatrix&)> breaks[] = {
      [](ImageMatrix& m) { m.plane[0] = nullptr; }, [](ImageMatrix& m) { m.plane[1] = nullptr; },
      [](ImageMatrix& m) { m.pitch[0] = kW - 1; },  [](ImageMatrix& m) { m.pitch[1] = kW - 2; },
      [](ImageMatrix& m) { m.width = 0; },          [](ImageMatrix& m) { m.height = -2; },
  };
  for (const auto& brk : breaks) {
    ImageMatrix m = *good;
    brk(m);
    EXPECT_EQ(RSE_AddImage(e.ctx, &m, 0, 0), 2);
  }
  EXPECT_EQ(e.ctx->nImageCount, 0);
  EXPECT_EQ(e.core()->pSrcImages[0], nullptr);
  TestImage i420(PIXFMT_I420, kW, kH);
  ImageMatrix m = *i420;
  m.plane[2] = nullptr;
  EXPECT_EQ(RSE_AddImage(e.ctx, &m, 0, 0), 2);
  EXPECT_EQ(RSE_AddImage(e.ctx, good.get(), 0, 0), 0);
}

// The tracker's offset becomes R = Rx(a) Ry(b) with a = -x / f and b = y / f (horizontal) or
// atan2(y, f) (vertical), f = max(w, h) / (2 tan(hfov / 2)).
TEST(StitchApi, OffsetBecomesTheRotationOfTheReferenceFormula) {
  HeapLeakCheck leaks;
  TestImage img(PIXFMT_NV21, 640, 480);
  struct Case {
    int32_t vertical, x, y;
    float hfov;
  } cases[] = {{0, 120, -30, 60.0f}, {0, -250, 80, 75.5f}, {1, 40, 200, 60.0f}, {1, -70, -120, 48.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vertical " << c.vertical << " offset " << c.x << "," << c.y);
    Engine e(false);
    ASSERT_EQ(e.Init(5, c.vertical, PIXFMT_NV21, 640, 480, c.hfov), 0);
    ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), c.x, c.y), 0);
    const double f = 640.0 / (2.0 * std::tan(c.hfov * M_PI / 360.0));
    const double a = -c.x / f;
    const double b = c.vertical ? std::atan2(c.y, f) : c.y / f;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const double rx[9] = {1, 0, 0, 0, ca, -sa, 0, sa, ca};
    const double ry[9] = {cb, 0, sb, 0, 1, 0, -sb, 0, cb};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += rx[3 * i + k] * ry[3 * k + j];
        EXPECT_NEAR(e.core()->fCurrRot[3 * i + j], v, 2e-6) << i << "," << j;
      }
    // The first frame's prior is the identity.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(e.core()->pFrames[0].dRotPrior[k], k % 4 == 0 ? 1.0 : 0.0);
  }
}

TEST(StitchApi, MatrixMultiplyMatchesADoubleProduct) {
  const float a[9] = {0.5f, -1.25f, 2.0f, 3.0f, 0.125f, -0.75f, 1.5f, 2.5f, -3.5f};
  const float b[9] = {-2.0f, 0.25f, 1.0f, 0.5f, 1.75f, -1.5f, 3.25f, -0.5f, 0.75f};
  float c[9];
  RSE_MatrixMultiply3x3(a, b, c);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += double{a[3 * i + k]} * b[3 * k + j];
      EXPECT_NEAR(c[3 * i + j], v, 1e-6);
    }
  float in[9];
  std::memcpy(in, a, sizeof(in));
  RSE_MatrixMultiply3x3(in, b, in);  // in place
  for (int k = 0; k < 9; ++k) EXPECT_EQ(in[k], c[k]);
}

TEST(StitchApi, StitchWithoutFramesGives2AndANullResult) {
  HeapLeakCheck leaks;
  LogCapture log;
  for (bool pool : {false, true}) {
    Engine e(pool);
    ASSERT_EQ(e.Init(), 0);
    ImageMatrix* result = reinterpret_cast<ImageMatrix*>(0x1);
    EXPECT_EQ(RSE_Stitch(e.ctx, &result), 2);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(LogHas("RSE_: empty result image"));
    EXPECT_TRUE(LogHas("RSE_: no source image"));
  }
  ImageMatrix* result = reinterpret_cast<ImageMatrix*>(0x1);
  EXPECT_EQ(RSE_Stitch(nullptr, &result), 2);
  EXPECT_EQ(result, nullptr);
}

TEST(StitchApi, VersionRecord) {
  RseVersionRecord v;
  std::memset(&v, 0x7F, sizeof(v));
  EXPECT_EQ(RSE_GetVersion(&v), 0);
  EXPECT_EQ(v.nMajor, 1u);
  EXPECT_EQ(v.nMinor, 4u);
  EXPECT_EQ(v.nRevision, 12012u);
  EXPECT_EQ(v.nBuild, 114u);
  EXPECT_STREQ(v.szDate, "05/29/2015");
  EXPECT_STREQ(v.szVersion, "Norvell_Lumisweep_Roamshot_1.4.12012.114");
  EXPECT_LT(std::strlen(v.szNotice), sizeof(v.szNotice));
  EXPECT_EQ(RSE_GetVersion(nullptr), 2);
  EXPECT_EQ(RSE_DefaultProgressCallback(50, nullptr), 0);
}

TEST(StitchApi, InitFailingAtEveryAllocationGives4AndLeaksNothing) {
  for (bool heapOnly : {true}) {
    (void)heapOnly;
    RseContext* ctx = nullptr;
    lumitest::ExpectEveryAllocationFailureClean(
        nullptr,
        [&] {
          const int32_t code = RSE_Init(&ctx, nullptr, 0, 0, 60, 45, kW, kH, PIXFMT_NV21, 0, 29);
          if (code != 0) RSE_Unit(&ctx);  // the caller releases what a failed init left
          return code;
        },
        [&] { RSE_Unit(&ctx); });
  }
}

// Failing each allocation of an offer in turn: the copy gives 4, the events 5, the worker
// record 4; the selection is undone, nothing is queued, and nothing leaks.
TEST(StitchApi, AddImageFailingAtEveryAllocationIsUndoneAndLeaksNothing) {
  HeapLeakCheck leaks;
  // Only the offer's own allocations count: the worker's steps stay out of the heap.
  RSE_TestSetSkipFrameSteps(1);
  struct Restore {
    ~Restore() { RSE_TestSetSkipFrameSteps(0); }
  } restore;
  TestImage img(PIXFMT_NV21, kW, kH, 8);
  img.FillRandom(4);
  for (int frames : {0, 2}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << frames << " frames before, allocation " << n);
      const long live = MMemTestLiveBlocks(nullptr);
      Engine e(false);
      ASSERT_EQ(e.Init(10), 0);
      for (int k = 0; k < frames; ++k) ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 10 * k, 0), 0);
      MMemTestResetAllocCount(nullptr);
      MMemTestFailAt(nullptr, n, 0);
      const int32_t code = RSE_AddImage(e.ctx, img.get(), 10 * frames + 10, 0);
      const long made = MMemTestAllocCount(nullptr);
      MMemTestFailAt(nullptr, 0, 0);
      if (made < n) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(e.ctx->nImageCount, frames + 1);
        break;
      }
      EXPECT_TRUE(code == 4 || code == 5) << code;
      EXPECT_EQ(e.ctx->nImageCount, frames);
      EXPECT_EQ(e.core()->nQueued.load(), frames);
      EXPECT_EQ(e.core()->nUndoCount, 0);
      // The engine goes on as if the frame had not been offered.
      ASSERT_EQ(RSE_AddImage(e.ctx, img.get(), 10 * frames + 20, 0), 0);
      EXPECT_EQ(e.ctx->nImageCount, frames + 1);
      e.Unit();
      EXPECT_EQ(MMemTestLiveBlocks(nullptr), live);
      ASSERT_LT(n, 50);
    }
  }
}

// The planned canvas is (n + 1) / 2 + 1 frames long, the circumference 2 pi f.
TEST(StitchApi, InitPlansTheCanvasAndTheCircumference) {
  HeapLeakCheck leaks;
  struct Case {
    int32_t vertical, w, h, maxImages;
    float hfov;
  } cases[] = {{0, 640, 480, 29, 60.0f}, {1, 640, 480, 29, 60.0f}, {0, 320, 240, 5, 70.0f}, {0, 1280, 720, 9, 65.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.maxImages << " vertical " << c.vertical);
    Engine e(false);
    ASSERT_EQ(e.Init(c.maxImages, c.vertical, PIXFMT_NV21, c.w, c.h, c.hfov), 0);
    const int64_t k = (c.maxImages + 1) / 2 + 1;
    EXPECT_EQ(e.ctx->nResultBytes, static_cast<int32_t>(k * c.w * c.h * 3 / 2));
    const double f = std::max(c.w, c.h) / (2.0 * std::tan(double{c.hfov} * M_PI / 360.0));
    EXPECT_NEAR(e.core()->dFocal, f, 1e-9 * f);
    EXPECT_EQ(e.ctx->nPanoLength, static_cast<int32_t>(0.5 + 2.0 * M_PI * f));
    EXPECT_EQ(e.core()->nResultBufSize, 0);  // heap mode keeps no stage block
  }
  Engine pooled(true);
  ASSERT_EQ(pooled.Init(29, 0, PIXFMT_NV21, 320, 240), 0);
  EXPECT_EQ(pooled.core()->nResultBufSize, 0x700000);  // never below 7 MiB
}

TEST(StitchApi, EngineCoreRefusesBadArgumentsDirectly) {
  HeapLeakCheck leaks;
  NprsParams p{nullptr, PIXFMT_NV21, kW, kH, kW, kH, 2, 0};
  int32_t len = -1, bytes = -1;
  NprsEngine* core = nullptr;
  EXPECT_EQ(NPRS_Initial(nullptr, 0, 60, 45, 120, 100, 10, &len, &bytes, &core), 2);
  EXPECT_EQ(NPRS_Initial(&p, 0, 60, 45, 120, 100, 10, nullptr, &bytes, &core), 2);
  p.nRefWidth = kW * 2;
  EXPECT_EQ(NPRS_Initial(&p, 0, 60, 45, 120, 100, 10, &len, &bytes, &core), 2);
  p.nRefWidth = kW;
  p.nFormat = PIXFMT_YUYV;
  EXPECT_EQ(NPRS_Initial(&p, 0, 60, 45, 120, 100, 10, &len, &bytes, &core), 3);
  EXPECT_EQ(core, nullptr);
  p.nFormat = PIXFMT_I420;
  ASSERT_EQ(NPRS_Initial(&p, 0, 60, 45, 120, 100, 10, &len, &bytes, &core), 0);
  int32_t count = 0;
  EXPECT_EQ(NPRS_SelectUndo(core, &count), 5);  // nothing selected yet
  EXPECT_EQ(NPRS_SelectUndo(core, nullptr), 2);
  TestImage img(PIXFMT_I420, kW, kH);
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(NPRS_AddImage(core, img.get(), id, 0, 0, 0), 2);   // count out of range
  EXPECT_EQ(NPRS_AddImage(core, img.get(), id, 0, 0, 11), 2);
  EXPECT_EQ(NPRS_AddImage(core, nullptr, id, 0, 0, 1), 2);
  EXPECT_EQ(NPRS_AlignImgInSingleThread(core), 0);  // nothing queued
  EXPECT_EQ(NPRS_Stitch(core, nullptr, &len, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(NPRS_Uninitial(&core), 0);
  EXPECT_EQ(core, nullptr);
  EXPECT_EQ(NPRS_Uninitial(&core), 0);
  EXPECT_EQ(NPRS_Uninitial(nullptr), 0);
}

TEST(StitchApi, TimeStampCopyIsBoundedToTheFolderGlobal) {
  std::string longName(400, 'x');
  char* g = SetCurrTimeStamp_db(longName.c_str());
  EXPECT_EQ(g, g_curr_path_db);
  EXPECT_EQ(std::strlen(g_curr_path_db), 255u);
  SetCurrTimeStamp_db("/tmp/some/folder");
  EXPECT_STREQ(g_curr_path_db, "/tmp/some/folder");
  SetCurrTimeStamp_db(nullptr);
  EXPECT_STREQ(g_curr_path_db, "");
}

// ---- Worker protocol, in pool mode and in heap mode ----

class StitchWorker : public testing::TestWithParam<bool> {
 protected:
  // The protocol alone: the frames' own steps are left out.
  void SetUp() override {
    RSE_TestSetFrameHook(&Recorder::Hook, &rec);
    RSE_TestSetSkipFrameSteps(1);
    img.FillRandom(9);
  }
  void TearDown() override {
    engine.Unit();
    RSE_TestSetFrameHook(nullptr, nullptr);
    RSE_TestSetSkipFrameSteps(0);
  }
  int32_t Offer(int k) { return RSE_AddImage(engine.ctx, img.get(), 8 * k + 8 * (k > 0), 0); }
  void Offer(int from, int to) {
    for (int k = from; k < to; ++k) ASSERT_EQ(Offer(k), 0) << k;
  }
  int32_t Stitch() {
    ImageMatrix* result = reinterpret_cast<ImageMatrix*>(0x1);
    const int32_t code = RSE_Stitch(engine.ctx, &result);
    EXPECT_EQ(result, nullptr);  // nothing is projected yet
    if (GetParam()) {
      EXPECT_EQ(MMemTestLastDestroyLeaks(), 0) << "stage pool blocks left at the stitch";
    }
    return code;
  }
  HeapLeakCheck leaks;
  Recorder rec;
  TestImage img{PIXFMT_NV21, kW, kH, 6};
  Engine engine{GetParam()};
};

TEST_P(StitchWorker, FramesOfferedBackToBackAreAllProcessedInOrder) {
  LogCapture log;
  ASSERT_EQ(engine.Init(), 0);
  Offer(0, 16);
  EXPECT_TRUE(LogHas("RSE_: Run in MultiThread mode!"));
  EXPECT_EQ(Stitch(), 2);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(16));
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_PROJECT), Range(16));
  EXPECT_EQ(engine.core()->nProcessed.load(), 16);
  EXPECT_EQ(engine.core()->pWorker, nullptr);
  EXPECT_EQ(engine.core()->hWorkerThread, 0u);
  EXPECT_EQ(engine.core()->pFrameEvent, nullptr);
  EXPECT_TRUE(LogHas("RSE_:  Stitch start, image count: 0"));
}

TEST_P(StitchWorker, StitchRightAfterOffersWaitsForEveryQueuedFrame) {
  ASSERT_EQ(engine.Init(), 0);
  rec.holdIndex = 0;  // all five are queued before the worker gets past the first
  rec.delayMs = 2;
  Offer(0, 5);
  ASSERT_TRUE(rec.WaitUntil([this] { return rec.holding; }));
  rec.Release();
  EXPECT_EQ(Stitch(), 2);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(5));
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_PROJECT), Range(5));
}

TEST_P(StitchWorker, StitchWhileTheWorkerIsIdleWakesAndEndsIt) {
  ASSERT_EQ(engine.Init(), 0);
  Offer(0, 2);
  ASSERT_TRUE(rec.WaitUntil([this] {
    int projected = 0;
    for (auto& s : rec.steps) projected += s.first == RSE_TEST_STEP_PROJECT;
    return projected == 2;
  }));
  for (int spin = 0; spin < 1000 && engine.core()->nProcessed < 2; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach its wait
  EXPECT_EQ(Stitch(), 2);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(2));
}

// A release during the sweep ends the worker after the frame it is in, without the queued
// ones, and frees nothing the worker still uses.
TEST_P(StitchWorker, ReleaseWhileTheWorkerIsBusyEndsItAfterItsFrame) {
  ASSERT_EQ(engine.Init(), 0);
  rec.holdIndex = 1;
  Offer(0, 4);
  ASSERT_TRUE(rec.WaitUntil([this] { return rec.holding; }));
  std::thread releaser([this] { engine.Unit(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rec.Release();
  releaser.join();
  EXPECT_EQ(engine.ctx, nullptr);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(2));
}

TEST_P(StitchWorker, WorkerFailureIsStickyForEveryLaterOfferAndTheStitch) {
  LogCapture log;
  ASSERT_EQ(engine.Init(), 0);
  rec.failStep = RSE_TEST_STEP_PROJECT;
  rec.failIndex = 2;
  rec.failCode = 4;
  Offer(0, 3);
  for (int spin = 0; spin < 5000 && engine.core()->nErrorCode == 0; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(engine.core()->nErrorCode.load(), 4);
  for (int k = 3; k < 8; ++k) EXPECT_EQ(Offer(k), 4) << k;
  EXPECT_EQ(Stitch(), 4);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(3));
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_PROJECT), Range(3));
  EXPECT_TRUE(LogHas("RSE_: value [4], count: 2"));
}

// Offers at full speed while the worker fails: once an offer sees the failure, every later
// one returns it.
TEST_P(StitchWorker, WorkerFailureRacingWithOffers) {
  ASSERT_EQ(engine.Init(), 0);
  rec.failStep = RSE_TEST_STEP_ALIGN;
  rec.failIndex = 2;
  rec.failCode = 3;
  bool failed = false;
  for (int k = 0; k < 20; ++k) {
    const int32_t code = Offer(k);
    if (failed) {
      EXPECT_EQ(code, 3) << k;
    }
    if (code != 0) {
      EXPECT_EQ(code, 3) << k;
      failed = true;
    }
  }
  EXPECT_EQ(Stitch(), 3);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(3));
}

// The worker cannot be started (its record or its done event cannot be made): the offer is
// refused and undone, the undo list stays empty however often it happens, and the frames
// offered afterwards are processed once each.
TEST_P(StitchWorker, FailedWorkerStartIsUndoneAndForgotten) {
  ASSERT_EQ(engine.Init(), 0);
  NprsEngine* core = engine.core();
  MemHandle recordMem = GetParam() ? core->pStagePool->hMemMgr : nullptr;
  // Heap mode takes the copy, the frame event, the worker record and the done event from the
  // heap; pool mode only the two events.
  MMemTestFailAt(nullptr, GetParam() ? 1 : 3, 0);  // the frame event
  EXPECT_EQ(Offer(0), 5);
  MMemTestFailAt(nullptr, 0, 0);
  MMemTestFailAt(recordMem, GetParam() ? 1 : 2, 0);  // the record, behind the frame event
  EXPECT_EQ(Offer(0), 4);
  MMemTestFailAt(recordMem, 0, 0);
  for (int k = 0; k < 35; ++k) {
    MMemTestFailAt(recordMem, 1, 1);
    EXPECT_EQ(Offer(0), 4) << k;
    MMemTestFailAt(recordMem, 0, 0);
    MMemTestFailAt(nullptr, GetParam() ? 1 : 2, 0);  // the done event, behind a record that was made
    EXPECT_EQ(Offer(0), 5) << k;
    MMemTestFailAt(nullptr, 0, 0);
    EXPECT_EQ(engine.ctx->nImageCount, 0);
    EXPECT_EQ(core->nQueued.load(), 0);
    EXPECT_EQ(core->nUndoCount, 0);
    EXPECT_EQ(core->pWorker, nullptr);
  }
  Offer(0, 3);
  EXPECT_EQ(Stitch(), 2);
  EXPECT_EQ(rec.Indices(RSE_TEST_STEP_ALIGN), Range(3));
}

INSTANTIATE_TEST_SUITE_P(Modes, StitchWorker, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Pool" : "Heap"; });

}  // namespace
