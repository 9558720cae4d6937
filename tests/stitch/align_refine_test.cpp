// Photometric refinement of the sweep's rotations: with it off the engine gives exactly what it
// gave before the refinement existed; with it on every link and global rotation of a 7-view
// sweep lies close to the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::AngleBetween;
using lumitest::RenderCylinder;
using lumitest::RotY;
using lumitest::TestImage;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kFrames = 7;

double YawOf(int k) { return (-75.0 + 25.0 * k) * kPi / 180.0; }

// FNV-1a over bytes.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void Add(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t k = 0; k < n; ++k) h = (h ^ b[k]) * 1099511628211ull;
  }
};

struct SweepRun {
  int32_t code = -1;
  uint64_t rotations = 0, panorama = 0;
  int32_t width = 0, height = 0;
  double link[kFrames] = {}, global[kFrames] = {};
};

// The 7-view sweep of a textured cylinder (yaw -75 .. +75 degrees in steps of 25, 60 degrees
// across a frame), offsets f phi with gyro-like noise when asked.
void RunSweep(int32_t w, int32_t h, bool noise, SweepRun* out) {
  const double f = (w / 2) / std::tan(30.0 * kPi / 180.0);
  RseContext* ctx = nullptr;
  ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, w, h, PIXFMT_NV21, 0, kFrames), 0);
  TestImage img(PIXFMT_NV21, w, h);
  static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
  static const int noiseY[kFrames] = {0, -2, 1, 2, -1, -2, 1};
  for (int k = 0; k < kFrames; ++k) {
    double R[9];
    RotY(-YawOf(k), R);
    RenderCylinder(img, f, R, 11);
    int32_t ox = static_cast<int32_t>(std::lround(f * YawOf(k))), oy = 0;
    if (noise) ox += noiseX[k], oy = noiseY[k];
    if (k > 0 && ox == 0 && oy == 0) oy = 1;  // a later frame at (0, 0) is taken for a repeat
    ASSERT_EQ(RSE_AddImage(ctx, img.get(), ox, oy), 0) << k;
  }
  NprsEngine* e = ctx->pEngine;
  ImageMatrix* result = nullptr;
  out->code = RSE_Stitch(ctx, &result);
  Hash rot, pano;
  for (int k = 0; k < kFrames; ++k) {
    const NprsFrameRecord& fr = e->pFrames[k];
    rot.Add(fr.dRotGlobal, sizeof fr.dRotGlobal);
    rot.Add(fr.dRotFg, sizeof fr.dRotFg);
    rot.Add(fr.dRotRel, sizeof fr.dRotRel);
    double truth[9];
    RotY(-(YawOf(k) - YawOf(0)), truth);
    out->global[k] = AngleBetween(fr.dRotGlobal, truth);
    if (k > 0 && fr.nLink[0] == k - 1) {
      double rel[9];
      RotY(-(YawOf(k) - YawOf(k - 1)), rel);
      out->link[k] = AngleBetween(fr.dRotRel[0], rel);
    } else if (k > 0) {
      out->link[k] = 180.0;
    }
  }
  if (out->code == 0 && result && result->plane[0]) {
    out->width = result->width;
    out->height = result->height;
    for (int32_t y = 0; y < result->height; ++y)
      pano.Add(result->plane[0] + static_cast<int64_t>(y) * result->pitch[0], static_cast<size_t>(result->width));
    const int32_t ch = (result->height + 1) / 2;
    if (result->plane[1])
      for (int32_t y = 0; y < ch; ++y)
        pano.Add(result->plane[1] + static_cast<int64_t>(y) * result->pitch[1], static_cast<size_t>(result->width));
  }
  out->rotations = rot.h;
  out->panorama = pano.h;
  RSE_Unit(&ctx);
}

// Switched off, the alignment is the plain level-2 point alignment: the rotations and the
// panorama are bit for bit those the engine gave before the refinement existed (hashes taken
// from that build on these sweeps).
TEST(AlignRefine, SwitchedOffGivesThePlainAlignmentBitForBit) {
  lumitest::HeapLeakCheck leaks;
  struct Case {
    int32_t w, h;
    bool noise;
    uint64_t rotations, panorama;
    int32_t width, height;
  };
  const Case cases[] = {{640, 480, true, 0xaaf8eda6af581e83ull, 0xfbbcb6e2576ffefaull, 2016, 400},
                        {1280, 720, true, 0x9f3bcf1b3c7d3079ull, 0x4c0ea627cd546449ull, 4048, 608}};
  RSE_TestSetAlignRefinement(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    SweepRun r;
    RunSweep(c.w, c.h, c.noise, &r);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.rotations, c.rotations);
    EXPECT_EQ(r.panorama, c.panorama);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
  RSE_TestSetAlignRefinement(1);
}

// Refined, every link of the 640x480 sweep lies within 0.1 degree of the truth and every global
// rotation within 0.15 degree (the plain alignment: links 0.2-0.5, globals up to 1 degree).
TEST(AlignRefine, SevenViewSweepLinksAndGlobalsNearTheTruth) {
  lumitest::HeapLeakCheck leaks;
  for (bool noise : {true, false}) {
    SCOPED_TRACE(noise ? "noisy offsets" : "exact offsets");
    SweepRun plain, refined;
    RSE_TestSetAlignRefinement(0);
    RunSweep(640, 480, noise, &plain);
    RSE_TestSetAlignRefinement(1);
    RunSweep(640, 480, noise, &refined);
    ASSERT_EQ(refined.code, 0);
    if (std::getenv("LUMI_PRINT_ACCURACY")) {
      const SweepRun* runs[2] = {&plain, &refined};
      for (int t = 0; t < 2; ++t) {
        std::printf("[ accuracy ] %-8s link", t ? "refined" : "plain");
        for (int k = 1; k < kFrames; ++k) std::printf(" %.3f", runs[t]->link[k]);
        std::printf("  global");
        for (int k = 1; k < kFrames; ++k) std::printf(" %.3f", runs[t]->global[k]);
        std::printf("\n");
      }
    }
    for (int k = 1; k < kFrames; ++k) {
      SCOPED_TRACE(k);
      EXPECT_LT(refined.link[k], 0.1);
      EXPECT_LT(refined.global[k], 0.15);
    }
  }
}

}  // namespace
