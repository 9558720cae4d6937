// The burst engine's live preview: the canvas refreshed by nearest-neighbour sampling from the
// panorama buffer or from the incoming frame, the rectangles it refreshes, what the host's
// live preview image receives, and the live preview of a whole run over a value-noise scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "burst_host.h"
#include "burst_runs.h"
#include "lumi_burst_preview.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"
#include "value_noise.h"

using bursttest::BurstHost;
using bursttest::SmallRun;
using lumitest::TestImage;

namespace {

// Live preview images receive the canvas into their block, as the engine's own does.
constexpr TestImage::Pitches kOneBlock = TestImage::Pitches::kFromLuma;

// Canvas position (c, r) to the source pixel it must show.
using Mapping = std::function<void(int32_t c, int32_t r, int32_t* x, int32_t* y)>;

bool IsPacked(uint32_t f) { return f >= PIXFMT_YUYV && f <= PIXFMT_YYUV; }

// Every pixel of the rectangle shows its source pixel's luma; every pixel at an even column
// and row its chroma (packed: the chroma byte the pixel's column carries, from the source
// pixel's pair).
void ExpectSampled(const ImageMatrix& canvas, const ImageRect& r, const ImageMatrix& src, const Mapping& map) {
  int bad = 0;
  for (int32_t y = r.top; y < r.bottom && bad < 5; ++y)
    for (int32_t x = r.left; x < r.right && bad < 5; ++x) {
      int32_t sx = 0, sy = 0;
      map(x, y, &sx, &sy);
      if (lumitest::LumaAt(canvas, x, y) != lumitest::LumaAt(src, sx, sy)) {
        ADD_FAILURE() << "luma of canvas pixel (" << x << ", " << y << ") is not that of (" << sx << ", " << sy << ")";
        ++bad;
      }
      if ((y & 1) || (!IsPacked(canvas.format) && (x & 1))) continue;
      uint8_t cu, cv, su, sv;
      lumitest::UVAt(canvas, x, y, &cu, &cv);
      lumitest::UVAt(src, sx, sy, &su, &sv);
      bool same = cu == su && cv == sv;
      if (IsPacked(canvas.format)) {
        uint8_t cc[2], sc[2];
        lumitest::ChromaAt(canvas, x, y, cc);
        lumitest::ChromaAt(src, sx, sy, sc);
        same = cc[x & 1] == sc[x & 1];
      }
      if (!same) {
        ADD_FAILURE() << "chroma of canvas pixel (" << x << ", " << y << ") is not that of (" << sx << ", " << sy
                      << ")";
        ++bad;
      }
    }
}

// Outside the rectangle the canvas is still black.
void ExpectBlackOutside(const ImageMatrix& canvas, const ImageRect& r) {
  int bad = 0;
  for (int32_t y = 0; y < canvas.height && bad < 5; y += 2)
    for (int32_t x = 0; x < canvas.width && bad < 5; x += 2) {
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) continue;
      uint8_t u, v;
      lumitest::UVAt(canvas, x, y, &u, &v);
      if (lumitest::LumaAt(canvas, x, y) != 0 || u != 0x80 || v != 0x80) {
        ADD_FAILURE() << "canvas pixel (" << x << ", " << y << ") outside the refreshed rectangle was painted";
        ++bad;
      }
    }
}

Mapping Scaled(int32_t s, int32_t x0 = 0, int32_t y0 = 0) {
  return [=](int32_t c, int32_t r, int32_t* x, int32_t* y) {
    *x = s * c - x0;
    *y = s * r - y0;
  };
}

// The common records of an engine give the canvas its manager; each test sets the fields the
// live preview reads.
struct PreviewFixture {
  BurstHost host{SmallRun(0)};
  BurstCommonRW* rw = nullptr;
  PreviewFixture() {
    EXPECT_EQ(0, host.Create());
    rw = host.engine()->pCommonRW;
  }
};

TEST(BurstLivePreview, FirstAndLaterRefreshRectanglesAndTheirSamples) {
  struct Case {
    const char* name;
    int32_t direction;
    int32_t bufW, bufH, canvasW, canvasH;
    ImageRect first;  // frame rectangle of the first paste (far-end coordinates for 1 and 3)
    ImageRect firstCanvas;
    ImageRect later;
    ImageRect laterCanvas;
  };
  // Scale 4 on both axes: the sample of canvas (c, r) is buffer (4c, 4r).
  const Case cases[] = {
      {"left anchor", 0, 2560, 720, 640, 180, {0, 0, 1280, 720}, {0, 0, 320, 180}, {1242, 6, 2522, 714},
       {312, 2, 628, 178}},
      {"right anchor", 1, 4000, 720, 1000, 180, {-1280, 0, 0, 720}, {680, 0, 1000, 180}, {-2522, 6, -1242, 714},
       {372, 2, 688, 178}},
      {"top anchor", 2, 720, 2560, 180, 640, {0, 0, 720, 1280}, {0, 0, 180, 320}, {6, 1242, 714, 2522},
       {4, 310, 176, 630}},
      {"bottom anchor", 3, 720, 2560, 180, 640, {0, -1280, 720, 0}, {0, 320, 180, 640}, {6, -2522, 714, -1242},
       {4, 10, 176, 328}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewFixture f;
    TestImage buffer(PIXFMT_NV21, c.bufW, c.bufH);
    buffer.FillRandom(11);
    TestImage ui(PIXFMT_NV21, c.canvasW, c.canvasH, 0, true, kOneBlock);
    f.rw->i32Direction = c.direction;
    f.rw->i32UIMode = 0;
    f.rw->stFrameRect = c.first;
    ImageRect got = {-1, -1, -1, -1};
    const float sx = static_cast<float>(c.bufW) / c.canvasW, sy = static_cast<float>(c.bufH) / c.canvasH;
    ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), &got, sx, sy));
    ASSERT_NE(nullptr, f.rw->pUICanvas);
    EXPECT_EQ(f.rw->hMemMgr, f.rw->hUIMem);
    const ImageMatrix& canvas = *f.rw->pUICanvas;
    EXPECT_EQ(c.canvasW, canvas.width);
    EXPECT_EQ(c.canvasH, canvas.height);
    EXPECT_EQ(c.firstCanvas.left, got.left);
    EXPECT_EQ(c.firstCanvas.top, got.top);
    EXPECT_EQ(c.firstCanvas.right, got.right);
    EXPECT_EQ(c.firstCanvas.bottom, got.bottom);
    ExpectSampled(canvas, got, *buffer, Scaled(4));
    ExpectBlackOutside(canvas, got);

    f.rw->stFrameRect = c.later;
    buffer.FillRandom(12);
    ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), &got, sx, sy));
    EXPECT_EQ(c.laterCanvas.left, got.left);
    EXPECT_EQ(c.laterCanvas.top, got.top);
    EXPECT_EQ(c.laterCanvas.right, got.right);
    EXPECT_EQ(c.laterCanvas.bottom, got.bottom);
    ExpectSampled(canvas, got, *buffer, Scaled(4));
    // Mode 0: the live preview image is the whole canvas.
    EXPECT_EQ(c.canvasW, ui.get()->width);
    EXPECT_EQ(c.canvasH, ui.get()->height);
    EXPECT_EQ(0, lumitest::CompareAreas(*ui, 0, 0, canvas, 0, 0, c.canvasW, c.canvasH));
  }
}

TEST(BurstLivePreview, EveryFormatSamplesLumaAndChromaFromTheSampledPixel) {
  for (uint32_t format : {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_LPI422H, PIXFMT_I420, PIXFMT_YV12, PIXFMT_YUYV,
                          PIXFMT_YVYU, PIXFMT_YUYV_B, PIXFMT_YVYU_B}) {
    SCOPED_TRACE(format);
    PreviewFixture f;
    TestImage buffer(format, 2560, 720, 6);
    buffer.FillRandom(format);
    TestImage ui(format, 640, 180, 0, true, kOneBlock);
    f.rw->i32Direction = 0;
    f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
    ImageRect got;
    ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), &got, 4.0f, 4.0f));
    EXPECT_EQ(320, got.right);
    ExpectSampled(*f.rw->pUICanvas, got, *buffer, Scaled(4));
    ExpectBlackOutside(*f.rw->pUICanvas, got);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(BurstLivePreview, FractionalScalesSampleFromTheEvenSourceCorner) {
  PreviewFixture f;
  TestImage buffer(PIXFMT_NV21, 2560, 720);
  buffer.FillRandom(5);
  TestImage ui(PIXFMT_NV21, 600, 170, 0, true, kOneBlock);
  const float sx = 2560.0f / 600.0f, sy = 720.0f / 170.0f;
  f.rw->i32Direction = 0;
  f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
  ImageRect got;
  ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), &got, sx, sy));
  f.rw->stFrameRect = ImageRect{1000, 40, 2280, 720};
  ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), &got, sx, sy));
  // The refreshed rectangle lies inside the frame's own part of the canvas, on multiples of 4
  // along the sweep and of 2 across it.
  EXPECT_GE(got.left * sx, 1000.0f);
  EXPECT_LE(got.right * sx, 2280.0f);
  EXPECT_GE(got.top * sy, 40.0f);
  EXPECT_LE(got.bottom * sy, 720.0f);
  EXPECT_EQ(0, got.left % 4);
  EXPECT_EQ(0, got.right % 4);
  EXPECT_EQ(0, got.top % 2);
  EXPECT_GT(got.right - got.left, 250);
  // Canvas (l + i, t + j) shows buffer (even(l sx) + trunc(i sx), even(t sy) + trunc(j sy)).
  const int32_t l = got.left, t = got.top;
  const int32_t x0 = static_cast<int32_t>(sx * l) / 2 * 2, y0 = static_cast<int32_t>(sy * t) / 2 * 2;
  ExpectSampled(*f.rw->pUICanvas, got, *buffer, [&](int32_t c, int32_t r, int32_t* x, int32_t* y) {
    *x = x0 + static_cast<int32_t>(sx * static_cast<float>(c - l));
    *y = y0 + static_cast<int32_t>(sy * static_cast<float>(r - t));
  });
}

TEST(BurstLivePreview, OutputModesDecideWhatTheLivePreviewImageReceives) {
  struct Case {
    const char* name;
    int32_t mode;
    bool callerRect;
    int32_t w, h;  // live preview image afterwards
  };
  // Second refresh of frame (1242, 6, 2522, 714): canvas rectangle (312, 2, 628, 178).
  const Case cases[] = {{"span", 1, false, 628, 180}, {"rectangle only", 1, true, 316, 176},
                        {"whole canvas", 0, true, 640, 180}, {"left alone", 7, true, 640, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewFixture f;
    TestImage buffer(PIXFMT_NV21, 2560, 720);
    buffer.FillRandom(3);
    TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
    ui.FillConstant(0x33);
    f.rw->i32Direction = 0;
    f.rw->i32UIMode = c.mode;
    f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
    ImageRect rect = {-5, -5, -5, -5};
    ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), c.callerRect ? &rect : nullptr, 4.0f, 4.0f));
    f.rw->stFrameRect = ImageRect{1242, 6, 2522, 714};
    ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), c.callerRect ? &rect : nullptr, 4.0f, 4.0f));
    EXPECT_EQ(c.w, ui.get()->width);
    EXPECT_EQ(c.h, ui.get()->height);
    const ImageMatrix& canvas = *f.rw->pUICanvas;
    if (c.mode == 7) {
      EXPECT_EQ(-5, rect.left) << "the rectangle is not written either";
      EXPECT_EQ(0x33, lumitest::LumaAt(*ui, 100, 100));
    } else if (c.callerRect && c.mode == 1) {
      EXPECT_EQ(312, rect.left);
      EXPECT_EQ(2, rect.top);
      EXPECT_EQ(628, rect.right);
      EXPECT_EQ(178, rect.bottom);
      EXPECT_EQ(0, lumitest::CompareAreas(*ui, 0, 0, canvas, 312, 2, c.w, c.h));
    } else {
      if (c.callerRect) {
        EXPECT_EQ(312, rect.left);
      }
      EXPECT_EQ(0, lumitest::CompareAreas(*ui, 0, 0, canvas, 0, 0, c.w, c.h));
    }
    EXPECT_TRUE(ui.GuardsIntact());
  }
}

TEST(BurstLivePreview, UpdateRunsWhileActiveAndTheOneThatSeesTheEndIsTheLast) {
  PreviewFixture f;
  TestImage buffer(PIXFMT_NV21, 2560, 720);
  buffer.FillRandom(8);
  TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  f.rw->i32Direction = 0;
  f.rw->i32UIMode = 0;
  f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
  f.rw->i32UIActive = 0;
  EXPECT_EQ(0, NPSL_UpdateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 640, 180));
  EXPECT_EQ(nullptr, f.rw->pUICanvas) << "an inactive live preview does nothing";
  f.rw->i32UIActive = 1;
  f.rw->i32AddProgress = 100;
  EXPECT_EQ(0, NPSL_UpdateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 640, 180));
  EXPECT_EQ(0, f.rw->i32UIActive);
  ASSERT_NE(nullptr, f.rw->pUICanvas);
  ExpectSampled(*f.rw->pUICanvas, ImageRect{0, 0, 320, 180}, *buffer, Scaled(4));
  const std::vector<uint8_t> before = std::vector<uint8_t>(f.rw->pUICanvas->plane[0],
                                                           f.rw->pUICanvas->plane[0] + 640 * 180);
  buffer.FillRandom(9);
  f.rw->stFrameRect = ImageRect{1240, 0, 2520, 720};
  EXPECT_EQ(0, NPSL_UpdateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 640, 180));
  EXPECT_EQ(before, std::vector<uint8_t>(f.rw->pUICanvas->plane[0], f.rw->pUICanvas->plane[0] + 640 * 180));
}

TEST(BurstLivePreview, BadArgumentsAndFormats) {
  PreviewFixture f;
  TestImage buffer(PIXFMT_NV21, 2560, 720);
  TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  TestImage nv12(PIXFMT_NV12, 640, 180, 0, true, kOneBlock);
  TestImage empty(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  empty.get()->width = 0;
  TestImage gray(PIXFMT_GRAY, 2560, 720);
  TestImage grayUi(PIXFMT_GRAY, 640, 180, 0, true, kOneBlock);
  f.rw->i32Direction = 0;
  f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
  // The wrapper refuses before any work.
  EXPECT_EQ(2, NPSL_UpdateUIImage2(nullptr, buffer.get(), ui.get(), nullptr, 640, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage2(f.rw, nullptr, ui.get(), nullptr, 640, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage2(f.rw, buffer.get(), nullptr, nullptr, 640, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage2(f.rw, buffer.get(), nv12.get(), nullptr, 640, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage2(f.rw, buffer.get(), empty.get(), nullptr, 640, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 0, 180));
  EXPECT_EQ(2, NPSL_UpdateUIImage(nullptr, buffer.get(), ui.get(), nullptr, 4, 4));
  EXPECT_EQ(nullptr, f.rw->pUICanvas);
  // The refreshes themselves.
  EXPECT_EQ(3, NPSL_CalculateUIImage2(f.rw, gray.get(), grayUi.get(), nullptr, 4.0f, 4.0f));
  EXPECT_EQ(2, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 0.0f, 4.0f));
  EXPECT_EQ(2, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, NAN, 4.0f));
  EXPECT_EQ(2, NPSL_CalculateUIImage(f.rw, buffer.get(), ui.get(), nullptr, 0, 4));
  f.rw->i32Direction = 4;
  EXPECT_EQ(2, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 4.0f, 4.0f)) << "direction open";
  EXPECT_EQ(nullptr, f.rw->pUICanvas);
  // A canvas of odd width reaches the caller as an odd rectangle.
  TestImage oddUi(PIXFMT_NV21, 641, 180, 0, true, kOneBlock);
  f.rw->i32Direction = 1;
  f.rw->stFrameRect = ImageRect{-1280, 0, 0, 720};
  EXPECT_EQ(2, NPSL_CalculateUIImage2(f.rw, buffer.get(), oddUi.get(), nullptr, 4.0f, 4.0f));
}

TEST(BurstLivePreview, CanvasFallsBackToTheHeapAndFailsCleanlyWithout) {
  {
    PreviewFixture f;
    TestImage buffer(PIXFMT_NV21, 2560, 720);
    TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
    f.rw->i32Direction = 0;
    f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
    lumitest::HeapLeakCheck heap;
    MMemTestFailAt(f.rw->hMemMgr, 1, 0);
    MMemTestFailAt(nullptr, 1, 0);
    EXPECT_EQ(4, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 4.0f, 4.0f));
    EXPECT_EQ(nullptr, f.rw->pUICanvas);
    MMemTestFailAt(f.rw->hMemMgr, 0, 0);
    MMemTestFailAt(nullptr, 0, 0);
  }
  PreviewFixture f;
  TestImage buffer(PIXFMT_NV21, 2560, 720);
  buffer.FillRandom(2);
  TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  f.rw->i32Direction = 0;
  f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
  const long heapBefore = MMemTestLiveBlocks(nullptr);
  MMemTestFailAt(f.rw->hMemMgr, 1, 0);
  ASSERT_EQ(0, NPSL_CalculateUIImage2(f.rw, buffer.get(), ui.get(), nullptr, 4.0f, 4.0f));
  MMemTestFailAt(f.rw->hMemMgr, 0, 0);
  EXPECT_EQ(nullptr, f.rw->hUIMem);
  EXPECT_GT(MMemTestLiveBlocks(nullptr), heapBefore);
  ExpectSampled(*f.rw->pUICanvas, ImageRect{0, 0, 320, 180}, *buffer, Scaled(4));
  EXPECT_EQ(0, NPSL_ReleaseEngine(f.host.handle()));
  EXPECT_EQ(heapBefore, MMemTestLiveBlocks(nullptr)) << "the heap canvas goes with the record";
}

TEST(BurstLivePreview, IntegerScalesUseTheirOwnRoundingAndACanvasOfTheImageSize) {
  PreviewFixture f;
  TestImage buffer(PIXFMT_NV21, 2560, 720);
  buffer.FillRandom(21);
  TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  TestImage small(PIXFMT_NV21, 320, 90, 0, true, kOneBlock);
  f.rw->i32Direction = 0;
  f.rw->i32UIMode = 1;
  f.rw->stFrameRect = ImageRect{0, 0, 1280, 720};
  // The canvas is the buffer over the scales; the live preview image must be its size.
  EXPECT_EQ(2, NPSL_CalculateUIImage(f.rw, buffer.get(), small.get(), nullptr, 4, 4));
  EXPECT_EQ(2, NPSL_CalculateUIImage(f.rw, buffer.get(), ui.get(), nullptr, 3, 4));
  EXPECT_EQ(nullptr, f.rw->pUICanvas);
  ImageRect got;
  ASSERT_EQ(0, NPSL_CalculateUIImage(f.rw, buffer.get(), ui.get(), &got, 4, 4));
  EXPECT_EQ(0, got.left);
  EXPECT_EQ(320, got.right);
  EXPECT_EQ(180, got.bottom);
  ExpectSampled(*f.rw->pUICanvas, got, *buffer, Scaled(4));
  // Later: left even(ceil(l/s) + 1), top even(ceil(t/s) + 1), right even(floor(r/s)), bottom even(floor(b/s)).
  f.rw->stFrameRect = ImageRect{1241, 6, 2523, 714};
  ASSERT_EQ(0, NPSL_CalculateUIImage(f.rw, buffer.get(), ui.get(), &got, 4, 4));
  EXPECT_EQ(312, got.left);
  EXPECT_EQ(2, got.top);
  EXPECT_EQ(630, got.right);
  EXPECT_EQ(178, got.bottom);
  ExpectSampled(*f.rw->pUICanvas, got, *buffer, Scaled(4));
  // A live preview image larger than the canvas is refused; the update wrapper does not tell.
  TestImage large(PIXFMT_NV21, 700, 180, 0, true, kOneBlock);
  EXPECT_EQ(2, NPSL_CalculateUIImage(f.rw, buffer.get(), large.get(), &got, 4, 4));
  EXPECT_EQ(0, NPSL_UpdateUIImage(f.rw, buffer.get(), large.get(), &got, 4, 4));
}

TEST(BurstLivePreview, FrameVariantDrawsTheFarHalfAndEndsAtTheCanvasEdge) {
  PreviewFixture f;
  TestImage frame(PIXFMT_NV21, 1280, 720);
  frame.FillRandom(31);
  TestImage ui(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  f.rw->i32Direction = 0;
  f.rw->i32UIMode = 1;
  ImageRect got;
  int32_t percent = -1;
  // Frame at buffer x 1240: its far half spans buffer 1880..2520, canvas columns 472..628.
  ASSERT_EQ(0, NPSL_UpdateUIImage3(f.rw, ui.get(), frame.get(), 1240, 0, 4.0f, &got, &percent));
  EXPECT_EQ(472, got.left);
  EXPECT_EQ(628, got.right);
  EXPECT_EQ(0, got.top);
  EXPECT_EQ(180, got.bottom);
  EXPECT_EQ(628 * 100 / 640, percent);
  EXPECT_EQ(1, f.rw->i32UIActive);
  ExpectSampled(*f.rw->pUICanvas, got, *frame, Scaled(4, 1240, 0));
  ExpectBlackOutside(*f.rw->pUICanvas, got);
  EXPECT_EQ(0, lumitest::CompareAreas(*ui, 0, 0, *f.rw->pUICanvas, 472, 0, 156, 180));
  // Reaching the far edge ends the live preview; the next call does nothing.
  ASSERT_EQ(0, NPSL_UpdateUIImage3(f.rw, ui.get(), frame.get(), 1280, 0, 4.0f, &got, &percent));
  EXPECT_EQ(640, got.right);
  EXPECT_EQ(100, percent);
  EXPECT_EQ(0, f.rw->i32UIActive);
  percent = -1;
  EXPECT_EQ(0, NPSL_UpdateUIImage3(f.rw, ui.get(), frame.get(), 1300, 0, 4.0f, &got, &percent));
  EXPECT_EQ(-1, percent);

  // Direction 1: the far half is the frame's left half, the position counts from the far end.
  PreviewFixture g;
  TestImage ui1(PIXFMT_NV21, 640, 180, 0, true, kOneBlock);
  g.rw->i32Direction = 1;
  g.rw->i32UIMode = 1;
  ASSERT_EQ(0, NPSL_UpdateUIImage3(g.rw, ui1.get(), frame.get(), -2520, 0, 4.0f, &got, &percent));
  // Canvas columns up4(640 - 630) to down4(640 - 470).
  EXPECT_EQ(12, got.left);
  EXPECT_EQ(168, got.right);
  EXPECT_EQ((640 - 12) * 100 / 640, percent);
  ExpectSampled(*g.rw->pUICanvas, got, *frame, Scaled(4, 2560 - 2520, 0));
  EXPECT_EQ(3, NPSL_UpdateUIImage3(g.rw, ui1.get(), TestImage(PIXFMT_GRAY, 64, 64).get(), 0, 0, 4.0f, &got, nullptr));
}

// ---- a whole run ----

// The scene, made once: blobs of 40 pixels with a finer texture (the tracker follows coarse
// texture), slow chroma (V, U pairs at half height).
struct RunScene {
  static constexpr int32_t kW = 3600, kH = 800;
  std::vector<uint8_t> luma, chroma;
  RunScene() : luma(static_cast<size_t>(kW) * kH), chroma(static_cast<size_t>(kW) * kH / 2) {
    auto clamp8 = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    for (int32_t y = 0; y < kH; ++y)
      for (int32_t x = 0; x < kW; ++x)
        luma[static_cast<size_t>(y) * kW + x] =
            clamp8(128.0 + 80.0 * lumitest::Noise(x, y, 40.0, 5u) + 30.0 * lumitest::Noise(x, y, 7.0, 11u));
    for (int32_t r = 0; r < kH / 2; ++r)
      for (int32_t x = 0; x < kW; x += 2)
        for (int k = 0; k < 2; ++k)
          chroma[static_cast<size_t>(r) * kW + x + k] = clamp8(128.0 + 50.0 * lumitest::Noise(x, 2 * r, 90.0, 3u + k));
  }
  uint8_t Y(int32_t x, int32_t y) const { return luma[static_cast<size_t>(y) * kW + x]; }
  const uint8_t* VU(int32_t x, int32_t y) const { return &chroma[static_cast<size_t>(y / 2) * kW + (x & ~1)]; }
};

const RunScene& TheScene() {
  static const RunScene scene;
  return scene;
}

// The frame (NV21 or YUYV) seen from scene position (x0, y0), both even, and its NV21 preview
// by 2 x 2 means of the scene.
void Render(TestImage* frame, TestImage* preview, int32_t x0, int32_t y0) {
  const RunScene& s = TheScene();
  ImageMatrix& f = **frame;
  for (int32_t y = 0; y < f.height; ++y) {
    uint8_t* row = f.plane[0] + static_cast<size_t>(y) * f.pitch[0];
    for (int32_t x = 0; x < f.width; ++x) {
      const uint8_t* vu = s.VU(x0 + x, y0 + y);
      if (f.format == PIXFMT_YUYV) {
        row[2 * x] = s.Y(x0 + x, y0 + y);
        row[2 * x + 1] = (x & 1) ? vu[0] : vu[1];
      } else {
        row[x] = s.Y(x0 + x, y0 + y);
        if ((y & 1) == 0) f.plane[1][static_cast<size_t>(y / 2) * f.pitch[1] + x] = vu[x & 1];
      }
    }
  }
  ImageMatrix& p = **preview;
  for (int32_t y = 0; y < p.height; ++y)
    for (int32_t x = 0; x < p.width; ++x) {
      const int32_t sx = x0 + 2 * x, sy = y0 + 2 * y;
      p.plane[0][y * p.pitch[0] + x] =
          static_cast<uint8_t>((s.Y(sx, sy) + s.Y(sx + 1, sy) + s.Y(sx, sy + 1) + s.Y(sx + 1, sy + 1) + 2) / 4);
      if ((y & 1) == 0) p.plane[1][(y / 2) * p.pitch[1] + x] = s.VU(sx & ~3, sy)[x & 1];
    }
}

TEST(BurstLivePreview, RunOverAValueNoiseSceneShowsADownscaleOfTheCoveredPart) {
  struct Case {
    const char* name;
    uint32_t format;
    int32_t step;  // scene pixels per frame
    bool callerRect;
  };
  const Case cases[] = {{"NV21 to the right", PIXFMT_NV21, 40, true},
                        {"NV21 to the left", PIXFMT_NV21, -40, true},
                        {"YUYV to the right", PIXFMT_YUYV, 40, true},
                        {"without a caller rectangle", PIXFMT_NV21, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstEngineInitParam param = SmallRun(-1);
    param.u32ImageFormat = param.u32UIFormat = c.format;
    BurstHost host(param);
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    TestImage frame(c.format, 1280, 720), preview(PIXFMT_NV21, 640, 360);
    const int32_t start = c.step > 0 ? 0 : RunScene::kW - 1280;
    const long heapAllocs = MMemTestAllocCount(nullptr);
    int32_t progress = 0, firstKept = -1;
    for (int32_t i = 0; i < 60 && progress < 100; ++i) {
      SCOPED_TRACE(i);
      const int32_t x0 = start + c.step * i;
      Render(&frame, &preview, x0, 40);
      BurstHost::Out o;
      if (c.callerRect) {
        o = host.Process(0, preview.get(), frame.get());
      } else {
        o.code = NPSL_ProcessImage(e, preview.get(), frame.get(), nullptr, 0, &o.ui, nullptr, &o.result, o.offset,
                                   &o.direction, &o.progress);
      }
      ASSERT_EQ(0, o.code & 0x7000) << std::hex << o.code;
      progress = o.progress;
      if (firstKept < 0 && e->pTrack->i32Kept) firstKept = x0;
      if (!c.callerRect && e->pTrack->i32Kept && progress < 100) {
        // The live preview grows with the sweep: the canvas up to the last frame's right edge.
        EXPECT_EQ(e->pCommonRW->stFrameRect.right / 4 / 4 * 4, o.ui->width);
        EXPECT_EQ(180, o.ui->height);
        EXPECT_EQ(0, lumitest::CompareAreas(*o.ui, 0, 0, *e->pCommonRW->pUICanvas, 0, 0, o.ui->width, 180));
      } else if (c.callerRect && e->pCommonRW->pUICanvas && o.ui && o.rect.right > o.rect.left) {
        // What the host receives is the canvas's refreshed rectangle (mode 1 with a rectangle).
        EXPECT_EQ(o.rect.right - o.rect.left, o.ui->width);
        EXPECT_EQ(0, lumitest::CompareAreas(*o.ui, 0, 0, *e->pCommonRW->pUICanvas, o.rect.left, o.rect.top,
                                            o.ui->width, o.ui->height));
      }
    }
    ASSERT_EQ(100, progress);
    EXPECT_EQ(c.step > 0 ? 0 : 1, e->i32Direction);
    EXPECT_EQ(1, e->i32Stitched);
    EXPECT_EQ(0, e->pCommonRW->i32UIActive);
    EXPECT_EQ(heapAllocs, MMemTestAllocCount(nullptr)) << "the canvas comes from the record's pool";
    ASSERT_NE(nullptr, e->pCommonRW->pUICanvas);
    const ImageMatrix& canvas = *e->pCommonRW->pUICanvas;
    ASSERT_EQ(640, canvas.width);
    ASSERT_EQ(180, canvas.height);
    // The buffer as pasted: the whole length is covered, so the crop left the planes where
    // they were along the sweep; across it they moved down by the covered top (0 here).
    ASSERT_EQ(0, e->pCommonRW->stCoveredRect.top);
    ASSERT_EQ(2560, e->pCommonRW->stCoveredRect.right - e->pCommonRW->stCoveredRect.left);
    ImageMatrix buffer = e->stResult;
    ASSERT_EQ(2560, buffer.width);
    // Each frame's content meets its neighbours' in every blend band (whole-pixel motion), so
    // the whole canvas is the downscale by 4 of the whole buffer.
    ExpectSampled(canvas, ImageRect{0, 0, 640, 180}, buffer, Scaled(4));
    // And the buffer shows the scene from its first kept frame on (at the far end for a run
    // to the left).
    const int32_t sceneX = c.step > 0 ? firstKept : firstKept + 1280 - 2560;
    int32_t wrong = 0;
    for (int32_t y = 0; y < 720; y += 7)
      for (int32_t x = 0; x < 2560; x += 5) wrong += lumitest::LumaAt(buffer, x, y) != TheScene().Y(sceneX + x, 40 + y);
    EXPECT_LT(wrong, 2560 / 5 * 720 / 7 / 100) << "more than 1 % of the scene samples differ";
  }
}

}  // namespace
