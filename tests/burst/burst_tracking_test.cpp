// The burst engine's tracking road on previews of a value-noise scene moving by known
// amounts: the direction decided, the kept offsets, the error bits of a reversal and of a
// jump; and the flow measurement's handling of padded, packed and tiled tracking images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "burst_host.h"
#include "burst_runs.h"
#include "lumi_burst_steps.h"
#include "test_image.h"
#include "value_noise.h"

using bursttest::BurstHost;
using bursttest::SmallRun;
using lumitest::TestImage;

namespace {

uint8_t SceneLuma(double x, double y) {
  // Blobs of 20 preview pixels (10 on the tracking image) with a finer texture on top.
  const double v = 128.0 + 80.0 * lumitest::Noise(x, y, 20.0, 5u) + 30.0 * lumitest::Noise(x, y, 3.5, 11u);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The preview of the scene seen from (x0, 0); chroma neutral.
void RenderPreview(TestImage* img, int32_t x0) {
  ImageMatrix& m = **img;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) m.plane[0][y * m.pitch[0] + x] = SceneLuma(x + x0, y);
  for (int32_t y = 0; y < m.height / 2; ++y)
    for (int32_t x = 0; x < m.width; ++x) m.plane[1][y * m.pitch[1] + x] = 128;
}

// A run of previews at the given scene positions; the codes of every call.
std::vector<int32_t> RunPreviews(BurstHost* host, const std::vector<int32_t>& positions) {
  TestImage preview(PIXFMT_NV21, 640, 360);
  std::vector<int32_t> codes;
  for (int32_t x0 : positions) {
    RenderPreview(&preview, x0);
    codes.push_back(host->Process(0, preview.get()).code);
  }
  return codes;
}

TEST(BurstTrackingRoad, SteadySweepIsDecidedAndEveryFrameKept) {
  BurstHost host(SmallRun(-1));
  ASSERT_EQ(0, host.Create());
  BurstEngine* e = host.engine();
  TestImage preview(PIXFMT_NV21, 640, 360);
  const int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    RenderPreview(&preview, 20 * i);
    const BurstHost::Out o = host.Process(0, preview.get());
    EXPECT_EQ(0, o.code & 0x7000) << std::hex << o.code;
    if (i == 0) {
      EXPECT_EQ(-1, o.direction) << "the first frame only starts the tracker";
      EXPECT_EQ(0, e->pCommonRW->i32KeptCount);
    } else {
      EXPECT_EQ(0, o.direction);
      EXPECT_EQ(i, e->pCommonRW->i32KeptCount);
    }
    if (i == 1) {
      // The deciding frame restarts the sweep: it is kept whole at offset 0.
      EXPECT_EQ(0, o.offset[0]);
      EXPECT_EQ(0, e->pCommonRW->pKeptOffsetX[0]);
    }
    if (i >= 2) {
      // 20 preview pixels per frame are 40 full-frame pixels (size ratio 2).
      EXPECT_EQ(40, e->pCommonRW->pKeptOffsetX[i - 1]);
      EXPECT_EQ(0, e->pCommonRW->pKeptOffsetY[i - 1]);
      EXPECT_EQ(20, e->pTrack->ai32FrameOffset[0]);
      EXPECT_EQ(0, e->pTrack->ai32FrameOffset[1]);
      // Output mode 3: the host sees the position (re-anchored on the inserted frame).
      EXPECT_EQ(e->pTrack->ai32Position[0], o.offset[0]);
    }
  }
}

TEST(BurstTrackingRoad, ReversalAndJumpSetTheirErrorBits) {
  // The flow tracks the steady part; its reach on the 320 x 180 tracking image is about ten
  // pixels a frame, so the last step comes in as the sensor offset that replaces the
  // measurement (sensor mode 2), and the checks judge it.
  struct Case {
    const char* name;
    int32_t step;  // of the last frame, preview pixels
    int32_t error;
  };
  const Case cases[] = {{"reversal of 50", -50, 0x7001}, {"jump of 70", 70, 0x7004}, {"step of 30", 30, 0},
                        {"step of 64", 64, 0}, {"across by 46", 0, 0x7001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstHost host(SmallRun(-1));
    ASSERT_EQ(0, host.Create());
    std::vector<int32_t> at;
    for (int i = 0; i < 6; ++i) at.push_back(20 * i);
    const std::vector<int32_t> codes = RunPreviews(&host, at);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(0, codes[i] & 0x7000) << i;
    BurstEngine* e = host.engine();
    e->pCommonR->i32SensorMode = 2;
    const int32_t sensor[2] = {c.step, c.step == 0 ? 46 : 0};  // ph/8 = 45 across
    TestImage preview(PIXFMT_NV21, 640, 360);
    RenderPreview(&preview, at.back());
    int32_t offset[2], direction, progress;
    ImageMatrix* result = nullptr;
    const int32_t code = NPSL_ProcessImage(e, preview.get(), host.frame().get(), sensor, 0, nullptr, nullptr,
                                           &result, offset, &direction, &progress);
    EXPECT_EQ(c.error, (code & 0x8000) ? 0 : code) << std::hex << code;
    EXPECT_EQ(sensor[0], e->pTrack->ai32FrameOffset[0]);
    EXPECT_EQ(sensor[1], e->pTrack->ai32FrameOffset[1]);
  }
}

struct TrackRecords {
  TrackRecords() {
    BurstInitParam p{};
    p.i32MaxFrames = 100;
    p.i32TrackArea = 76800;
    p.i32Direction = 0;
    p.i32PreviewWidth = 320;
    p.i32PreviewHeight = 240;
    p.i32ImageWidth = 640;
    p.i32ImageHeight = 480;
    blocks.assign(4, std::vector<uint8_t>(4 << 20));
    p.pMemRW = blocks[0].data(), p.i32MemRWSize = 4 << 20;
    p.pMemR = blocks[1].data(), p.i32MemRSize = 4 << 20;
    p.pMemTrack = blocks[2].data(), p.i32MemTrackSize = 4 << 20;
    p.pMemStitch = blocks[3].data(), p.i32MemStitchSize = 4 << 20;
    EXPECT_EQ(0, NPSL_Initial(&p, &rw, &r, &track, &stitch));
  }
  ~TrackRecords() { EXPECT_EQ(0, NPSL_Release(&rw, &r, &track, &stitch)); }
  std::vector<std::vector<uint8_t>> blocks;
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* track = nullptr;
  BurstStitchRecord* stitch = nullptr;
};

void RenderGray(ImageMatrix* m, int32_t x0) {
  for (int32_t y = 0; y < m->height; ++y)
    for (int32_t x = 0; x < m->width; ++x) m->plane[0][y * m->pitch[0] + x] = SceneLuma(x + x0, y);
}

TEST(BurstTrackingRoad, FlowOnPaddedPackedAndTiledImages) {
  // Reference: a packed gray image. The same luma with padded rows and in YUYV must give the
  // same offsets; a tiled image is gathered from the first 256 bytes of each tile.
  struct Case {
    const char* name;
    uint32_t format;
    int32_t pad;
  };
  const Case cases[] = {{"gray padded", PIXFMT_GRAY, 12}, {"NV21 padded", PIXFMT_NV21, 4}, {"YUYV", PIXFMT_YUYV, 0}};
  std::vector<uint8_t> block(8 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  ASSERT_NE(nullptr, mem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NMCMTracker* ref = nullptr;
    NMCMTracker* other = nullptr;
    TestImage a(PIXFMT_GRAY, 320, 240);
    TestImage b(c.format, 320, 240, c.pad);
    b.FillConstant(128);
    for (int f = 0; f < 3; ++f) {
      RenderGray(a.get(), 6 * f);
      if (c.format == PIXFMT_YUYV) {
        ImageMatrix& m = *b;
        for (int32_t y = 0; y < m.height; ++y)
          for (int32_t x = 0; x < m.width; ++x) m.plane[0][y * m.pitch[0] + 2 * x] = SceneLuma(x + 6 * f, y);
      } else {
        RenderGray(b.get(), 6 * f);
      }
      float oa[2] = {0, 0}, ob[2] = {0, 0};
      const int32_t ca = NPSL_Opticalflow(&ref, a.get(), 0, oa, mem, nullptr);
      const int32_t cb = NPSL_Opticalflow(&other, b.get(), 0, ob, mem, nullptr);
      EXPECT_EQ(ca, cb) << f;
      EXPECT_EQ(oa[0], ob[0]) << f;
      EXPECT_EQ(oa[1], ob[1]) << f;
      if (f == 0) {
        EXPECT_EQ(0x7002, ca) << "a new tracker has no points yet";
      }
      if (f > 0) {
        EXPECT_EQ(0, ca);
        EXPECT_NEAR(6.0, oa[0], 0.3) << "x of the flow negated: the scene moved left";
      }
    }
    NPSL_DestroyOpticalflow(&ref, mem);
    NPSL_DestroyOpticalflow(&other, mem);
  }
  EXPECT_EQ(0, MMemTestLiveBlocks(mem)) << "the luma copies went back";
  // Sizes the tracker cannot take: no tracker is made.
  struct Bad {
    uint32_t format;
    int32_t w, h, code;
  };
  const Bad bad[] = {{PIXFMT_GRAY, 642, 240, 2}, {PIXFMT_GRAY, 320, 241, 2}, {PIXFMT_TILED, 328, 232, 2},
                     {PIXFMT_RGB888, 320, 240, 3}};
  for (const Bad& c : bad) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    TestImage img(c.format, c.w, c.h);
    img.FillConstant(7);
    NMCMTracker* t = nullptr;
    float o[2] = {1.5f, 2.5f};
    EXPECT_EQ(c.code, NPSL_Opticalflow(&t, img.get(), 0, o, mem, nullptr));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(-1.5f, o[0]) << "x negated on every return";
  }
  // A frame of another size than the slot's tracker was made for is refused, the tracker kept.
  {
    NMCMTracker* t = nullptr;
    float o[2];
    TestImage first(PIXFMT_GRAY, 320, 240), smaller(PIXFMT_GRAY, 160, 120), wider(PIXFMT_GRAY, 336, 240);
    RenderGray(first.get(), 0);
    RenderGray(smaller.get(), 0);
    RenderGray(wider.get(), 0);
    const int32_t start = NPSL_Opticalflow(&t, first.get(), 0, o, mem, nullptr);
    EXPECT_TRUE(start == 0 || start == 0x7002 || start == 0x7003) << start;
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, NPSL_Opticalflow(&t, smaller.get(), 0, o, mem, nullptr));
    EXPECT_EQ(2, NPSL_Opticalflow(&t, wider.get(), 0, o, mem, nullptr));
    const int32_t again = NPSL_Opticalflow(&t, first.get(), 0, o, mem, nullptr);
    EXPECT_TRUE(again == 0 || again == 0x7002 || again == 0x7003) << again;
    NPSL_DestroyOpticalflow(&t, mem);
  }
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
  MMemMgrDestroy(mem);
}

TEST(BurstTrackingRoad, TiledLumaComesFromTheFirstHalfOfEachTile) {
  // 320 x 240 in 16 x 16 tiles of 512 bytes: luma rows first, then 256 bytes of chroma.
  const int32_t w = 320, h = 240, pitch = w;  // a row of tiles spans 32 pitches
  std::vector<uint8_t> tiled(static_cast<size_t>(pitch) * h * 2, 200);
  TestImage gray(PIXFMT_GRAY, w, h);
  NMCMTracker* ta = nullptr;
  NMCMTracker* tb = nullptr;
  std::vector<uint8_t> block(8 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  for (int f = 0; f < 2; ++f) {
    RenderGray(gray.get(), 5 * f);
    for (int32_t r = 0; r < h / 16; ++r)
      for (int32_t c = 0; c < w / 16; ++c)
        for (int32_t y = 0; y < 16; ++y)
          for (int32_t x = 0; x < 16; ++x)
            tiled[static_cast<size_t>(r) * 32 * pitch + c * 512 + y * 16 + x] =
                gray.get()->plane[0][(16 * r + y) * gray.get()->pitch[0] + 16 * c + x];
    ImageMatrix m{};
    m.format = PIXFMT_TILED;
    m.width = w;
    m.height = h;
    m.pitch[0] = pitch;
    m.plane[0] = tiled.data();
    float oa[2], ob[2];
    const int32_t ca = NPSL_Opticalflow(&ta, gray.get(), 0, oa, mem, nullptr);
    EXPECT_EQ(ca, NPSL_Opticalflow(&tb, &m, 0, ob, mem, nullptr));
    EXPECT_EQ(f == 0 ? 0x7002 : 0, ca);
    EXPECT_EQ(oa[0], ob[0]);
    EXPECT_EQ(oa[1], ob[1]);
  }
  NPSL_DestroyOpticalflow(&ta, mem);
  NPSL_DestroyOpticalflow(&tb, mem);
  MMemMgrDestroy(mem);
}

TEST(BurstTrackingRoad, ModesSensorSubstituteAndDebugPoints) {
  TrackRecords rec;
  ASSERT_NE(nullptr, rec.track);
  BurstTrackRecord* t = rec.track;
  BurstCommonR* r = rec.r;
  EXPECT_EQ(3, t->i32TrackMode);
  EXPECT_EQ(1, t->i32TrackDownscale) << "320 x 240 is tracked as it is";
  TestImage img(PIXFMT_GRAY, 320, 240);
  RenderGray(img.get(), 0);

  // Before any flow measurement the debug copy has no points.
  TrackPointInfo info;
  info.i32TrackCount = info.i32MatchCount = -1;
  EXPECT_EQ(0, dbgGetNPSLTrackInfo(rec.rw, r, t, &info));
  EXPECT_EQ(0, info.i32TrackCount);
  EXPECT_EQ(0, info.i32MatchCount);

  // The first measurement loses the scene: mode 3 takes the sensor offset instead.
  int32_t out[2] = {-9, -9};
  float sensor[2] = {5.0f, -2.0f};
  t->i32TrackDownscale = 4;  // as for a larger preview; the sensor offset is scaled in place
  EXPECT_EQ(0, NPSL_CalculateSmallImageOffset(r, t, img.get(), sensor, out, 0, nullptr));
  EXPECT_EQ(1, t->i32FlowLost);
  EXPECT_EQ(20, out[0]);
  EXPECT_EQ(-8, out[1]);
  EXPECT_EQ(20.0f, sensor[0]);
  t->i32TrackDownscale = 1;
  t->f32CarryX = t->f32CarryY = 0;

  // Tracked frames: 4 pixels to the left per frame.
  for (int f = 1; f <= 2; ++f) {
    RenderGray(img.get(), 4 * f);
    ASSERT_EQ(0, NPSL_CalculateSmallImageOffset(r, t, img.get(), nullptr, out, 0, nullptr));
    EXPECT_EQ(0, t->i32FlowLost);
    EXPECT_EQ(4, out[0]);
    EXPECT_EQ(0, out[1]);
  }
  EXPECT_EQ(0, t->pOpticalFlow->direction) << "a positive x tells the tracker direction 0";
  r->i32SizeRatio = 2;
  r->i32TrackDownscale = 4;
  ASSERT_EQ(0, dbgGetNPSLTrackInfo(rec.rw, r, t, &info));
  ASSERT_GT(info.i32TrackCount, 0);
  float raw[18][2];
  int32_t n = 0;
  NLS_NMCM_GetTrackPoint(t->pOpticalFlow, &raw[0][0], &n);
  ASSERT_EQ(n, info.i32TrackCount);
  EXPECT_EQ(raw[0][0] * 8.0f, info.af32TrackPoints[0][0]);
  EXPECT_EQ(raw[0][1] * 8.0f, info.af32TrackPoints[0][1]);

  // Block match only; an unknown mode measures nothing.
  t->i32TrackMode = 1;
  RenderGray(img.get(), 12);
  EXPECT_EQ(0, NPSL_CalculateSmallImageOffset(r, t, img.get(), nullptr, out, 0, nullptr));
  t->i32TrackMode = 7;
  EXPECT_EQ(0, NPSL_CalculateSmallImageOffset(r, t, img.get(), nullptr, out, 0, nullptr));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(0, out[1]);
  EXPECT_EQ(2, NPSL_CalculateSmallImageOffset(nullptr, t, img.get(), nullptr, out, 0, nullptr));
}

}  // namespace
