// Burst engine per-frame costs: one tracking step on the 320 x 180 tracking image, and the
// offset search serial against its task form, on the 57,600-pixel strips of a 1280 x 720 run
// and on whole 1080p frames. Run it pinned to one core for the single-core figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_compare.h"
#include "lumi_burst_steps.h"
#include "lumi_imagematrix.h"
#include "value_noise.h"

extern "C" {
int NPSL_MPL_PyramidMatch(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                          int32_t mode, int32_t* exposure, int32_t kind, MemHandle mem, void* engine);
}

namespace {

std::vector<uint8_t> Plane(int32_t w, int32_t h, double sx) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double f = 128 + 80 * lumitest::Noise(x + sx, y, 20, 1) + 30 * lumitest::Noise(x + sx, y, 4, 2);
      v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(f < 0 ? 0 : (f > 255 ? 255 : std::lround(f)));
    }
  return v;
}

// The four records of a 640 x 360 preview run (tracking image 320 x 180), with their engine.
struct Run {
  Run() {
    BurstInitParam p{};
    p.i32MaxFrames = 3000;
    p.i32TrackArea = 76800;
    p.i32Direction = 0;
    p.i32PreviewWidth = 640;
    p.i32PreviewHeight = 360;
    p.i32ImageWidth = 1280;
    p.i32ImageHeight = 720;
    for (auto& b : blocks) b.resize(8 << 20);
    p.pMemRW = blocks[0].data(), p.i32MemRWSize = 8 << 20;
    p.pMemR = blocks[1].data(), p.i32MemRSize = 8 << 20;
    p.pMemTrack = blocks[2].data(), p.i32MemTrackSize = 8 << 20;
    p.pMemStitch = blocks[3].data(), p.i32MemStitchSize = 8 << 20;
    NPSL_Initial(&p, &rw, &r, &track, &stitch);
  }
  ~Run() { NPSL_Release(&rw, &r, &track, &stitch); }
  std::vector<uint8_t> blocks[4];
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* track = nullptr;
  BurstStitchRecord* stitch = nullptr;
};

void TrackingStep(benchmark::State& state, bool tasks) {
  Run run;
  const int32_t w = 320, h = 180;
  std::vector<uint8_t> frames[2] = {Plane(w, h, 0), Plane(w, h, 4)};
  ImageMatrix img{};
  NPSL_MPL_InitializeMatrix(&img, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
  int32_t out[2];
  int i = 0;
  img.plane[0] = frames[0].data();
  NPSL_CalculateSmallImageOffset(run.r, run.track, &img, nullptr, out, 0, nullptr);
  for (auto _ : state) {
    // Back and forth between two frames: every step tracks a 4-pixel motion.
    img.plane[0] = frames[++i & 1].data();
    NPSL_CalculateSmallImageOffset(run.r, run.track, &img, nullptr, out, 0, tasks ? run.rw->pTaskEngine : nullptr);
    benchmark::DoNotOptimize(out[0]);
  }
}

void BM_TrackingStep_320x180_ThreadSplit(benchmark::State& s) { TrackingStep(s, false); }
void BM_TrackingStep_320x180_Tasks(benchmark::State& s) { TrackingStep(s, true); }
BENCHMARK(BM_TrackingStep_320x180_ThreadSplit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackingStep_320x180_Tasks)->Unit(benchmark::kMicrosecond);

// The match the insertion runs at 1280 x 720: strips of 80 x 720 (57,600 pixels at level 0).
void StripMatch(benchmark::State& state, bool tasks) {
  Run run;
  const int32_t w = 80, h = 720;
  std::vector<uint8_t> fa = Plane(w, h, 0), fb = Plane(w, h, 3);
  ImageMatrix ma{}, mb{};
  NPSL_MPL_InitializeMatrix(&ma, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
  NPSL_MPL_InitializeMatrix(&mb, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
  ma.plane[0] = fa.data();
  mb.plane[0] = fb.data();
  ImageMatrix* pa[5] = {};
  ImageMatrix* pb[5] = {};
  NPSL_MPL_AllocPyramid2x2(pa, w, h, w, 0, 4, PIXFMT_GRAY, 4, 2, 4, nullptr);
  NPSL_MPL_AllocPyramid2x2(pb, w, h, w, 0, 4, PIXFMT_GRAY, 4, 2, 4, nullptr);
  NPSL_MPL_InitializePyramid2x2(&ma, pa, 0, 4, nullptr);
  NPSL_MPL_InitializePyramid2x2(&mb, pb, 0, 4, nullptr);
  for (auto _ : state) {
    int32_t dx = 0, dy = 0;
    NPSL_MPL_PyramidMatch(pa, pb, 0, 4, &dx, &dy, 0, nullptr, 1, nullptr, tasks ? run.rw->pTaskEngine : nullptr);
    benchmark::DoNotOptimize(dx);
  }
  NPSL_MPL_ReleasePyramid(nullptr, pa, 0, 4);
  NPSL_MPL_ReleasePyramid(nullptr, pb, 0, 4);
}
void BM_StripMatch_80x720_Serial(benchmark::State& s) { StripMatch(s, false); }
void BM_StripMatch_80x720_Tasks(benchmark::State& s) { StripMatch(s, true); }
BENCHMARK(BM_StripMatch_80x720_Serial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripMatch_80x720_Tasks)->Unit(benchmark::kMicrosecond);
LUMI_COMPARE(BM_StripMatch_80x720_Tasks, BM_StripMatch_80x720_Serial);

// A 5 x 3 candidate search on whole planes.
void Search(benchmark::State& state, int32_t w, int32_t h, bool tasks) {
  Run run;
  std::vector<uint8_t> a = Plane(w, h, 0), b = Plane(w, h, 2);
  for (auto _ : state) {
    int32_t dx = 0, dy = 0;
    NPSL_MPL_PyramidSearch(a.data(), b.data(), w, h, w, &dx, &dy, 2, 1, nullptr,
                           tasks ? run.rw->pTaskEngine : nullptr);
    benchmark::DoNotOptimize(dx);
  }
}
void BM_Search_80x720_Serial(benchmark::State& s) { Search(s, 80, 720, false); }
void BM_Search_80x720_Tasks(benchmark::State& s) { Search(s, 80, 720, true); }
void BM_Search_1920x1080_Serial(benchmark::State& s) { Search(s, 1920, 1080, false); }
void BM_Search_1920x1080_Tasks(benchmark::State& s) { Search(s, 1920, 1080, true); }
BENCHMARK(BM_Search_80x720_Serial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_80x720_Tasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_1920x1080_Serial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_1920x1080_Tasks)->Unit(benchmark::kMicrosecond);
LUMI_COMPARE(BM_Search_80x720_Tasks, BM_Search_80x720_Serial);
LUMI_COMPARE(BM_Search_1920x1080_Tasks, BM_Search_1920x1080_Serial);

}  // namespace

LUMI_BENCH_MAIN()
