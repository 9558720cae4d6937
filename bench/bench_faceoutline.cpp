// Face outline tracker: one face fitted and refined as the stitch engine calls it, and creation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_compare.h"
#include "lumi_face_outline.h"
#include "value_noise.h"

namespace {

constexpr int W = 640, H = 480;

std::vector<uint8_t> Scene() {
  std::vector<uint8_t> p(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) p[y * W + x] = static_cast<uint8_t>(128 + 90 * lumitest::Noise(x, y, 6.0, 3));
  return p;
}

// Mode 0 then mode 2 on one 140-pixel face (the per-face work does not depend on the tables'
// values: zero stages multiply just as many weights).
void BM_FitAndRefineOneFace(benchmark::State& state) {
  std::vector<uint8_t> plane = Scene();
  FaceOutlineImage image = {0x801, plane.data(), W, H, W};
  FaceOutlineTracker* t = fot_create(nullptr);
  int32_t rect[4] = {250, 170, 140, 140};
  int32_t code = 1;
  FaceOutlineList faces = {rect, 1, &code};
  FaceOutlinePoints out;
  for (auto _ : state) {
    fot_search(t, t, &image, &faces, 0, &out, nullptr);
    fot_search(t, t, &image, &faces, 2, &out, nullptr);
    benchmark::DoNotOptimize(out.pts[0]);
  }
  fot_release(nullptr, &t);
}
BENCHMARK(BM_FitAndRefineOneFace)->Unit(benchmark::kMillisecond);

void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    FaceOutlineTracker* t = fot_create(nullptr);
    benchmark::DoNotOptimize(t);
    fot_release(nullptr, &t);
  }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond);

// The regression product of one stage alone (68 rows of 4353 weights).
void BM_StageProduct(benchmark::State& state) {
  std::vector<int16_t> a(FOT_STAGE_ROWS * FOT_STAGE_COLS, 3);
  std::vector<int32_t> f(FOT_STAGE_COLS, 1 << 18);
  std::vector<int64_t> sums(FOT_STAGE_ROWS);
  for (auto _ : state) {
    cal_offsets(a.data(), f.data(), sums.data(), FOT_REGRESSED);
    benchmark::DoNotOptimize(sums[0]);
  }
}
BENCHMARK(BM_StageProduct)->Unit(benchmark::kMicrosecond);

}  // namespace

LUMI_BENCH_MAIN()
