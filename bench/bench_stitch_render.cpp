// The stitch at the end of a sweep: RSE_Stitch of seven 640x480 NV21 views with the worker
// already idle (alignment stage, render, seams, crop), and the whole RSE_Init .. RSE_Unit with
// the views offered back to back beside cv::Stitcher on the same views, one thread each.
// Targets: the stitch <= 40 ms; the whole run <= 0.1 x cv::Stitcher.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef LUMI_HAVE_OPENCV_STITCHING
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>
#include <opencv2/stitching/warpers.hpp>
#endif
#include "../StitchEngine/SEK/interface_lumisweep.h"
#include "bench_compare.h"
#include "lumi_stitch.h"
#include "bench_sweep_views.h"

namespace {

constexpr int kW = 640, kH = 480, kFrames = 7;

double Focal() { return lumibench::SweepFocal(); }
double Yaw(int k) { return lumibench::SweepYaw(k); }

struct Frames {
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<ImageMatrix> images;
  Frames() : pixels(kFrames), images(kFrames) {
    for (int k = 0; k < kFrames; ++k) lumibench::RenderSweepView(pixels[k], images[k], k);
  }
};

const Frames& TheFrames() {
  static const Frames frames;
  return frames;
}

// Offsets of a gyroscope a few pixels off (an offset of exactly 0 drops the frame).
int32_t OffsetX(int k) {
  static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
  return static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k];
}

// One line per distinct panorama, so a faster build shows it still gives the same bytes.
void PrintChecksum(const ImageMatrix& m) {
  static uint32_t last = 0;
  uint32_t h = 2166136261u;
  auto add = [&](const uint8_t* row, int32_t n) {
    for (int32_t x = 0; x < n; ++x) h = (h ^ row[x]) * 16777619u;
  };
  for (int32_t y = 0; y < m.height; ++y) add(m.plane[0] + size_t(y) * m.pitch[0], m.width);
  if (m.plane[1])
    for (int32_t y = 0; y < m.height / 2; ++y) add(m.plane[1] + size_t(y) * m.pitch[1], m.width);
  if (h != last) std::printf("panorama %dx%d, bytes hash %08x\n", m.width, m.height, h);
  last = h;
}

void BM_StitchWorkerIdle(benchmark::State& state) {
  const Frames& frames = TheFrames();
  for (auto _ : state) {
    state.PauseTiming();
    RseContext* ctx = nullptr;
    if (RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kFrames) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    for (int k = 0; k < kFrames; ++k) RSE_AddImage(ctx, const_cast<ImageMatrix*>(&frames.images[k]), OffsetX(k), 0);
    WaitForDestroyAddImageThread(ctx->pEngine);
    ImageMatrix* result = nullptr;
    state.ResumeTiming();
    const int32_t code = RSE_Stitch(ctx, &result);
    state.PauseTiming();
    if (code != 0 || !result) state.SkipWithError("stitch failed");
    if (code == 0 && result) PrintChecksum(*result);
    RSE_Unit(&ctx);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StitchWorkerIdle)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InitToUnit(benchmark::State& state) {
  const Frames& frames = TheFrames();
  for (auto _ : state) {
    RseContext* ctx = nullptr;
    if (RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kFrames) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    for (int k = 0; k < kFrames; ++k) RSE_AddImage(ctx, const_cast<ImageMatrix*>(&frames.images[k]), OffsetX(k), 0);
    ImageMatrix* result = nullptr;
    RSE_Stitch(ctx, &result);
    RSE_Unit(&ctx);
  }
}
BENCHMARK(BM_InitToUnit)->Unit(benchmark::kMillisecond)->Iterations(10);

#ifdef LUMI_HAVE_OPENCV_STITCHING
void BM_CvStitcher(benchmark::State& state) {
  const Frames& frames = TheFrames();
  std::vector<cv::Mat> views;
  for (const ImageMatrix& m : frames.images) {
    cv::Mat g(kH, kW, CV_8UC1, m.plane[0]), c;
    cv::cvtColor(g, c, cv::COLOR_GRAY2BGR);
    views.push_back(c);
  }
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::Ptr<cv::Stitcher> st = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    st->setWarper(cv::makePtr<cv::CylindricalWarper>());
    cv::Mat pano;
    if (st->stitch(views, pano) != cv::Stitcher::OK) state.SkipWithError("cv::Stitcher failed");
  }
}
BENCHMARK(BM_CvStitcher)->Unit(benchmark::kMillisecond)->Iterations(3);
LUMI_COMPARE(BM_InitToUnit, BM_CvStitcher);
#endif

}  // namespace

LUMI_BENCH_MAIN();
