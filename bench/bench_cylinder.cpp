// Seam blend of a 64x1080 NV21 overlap, and the cylinder tables of a 1920x1080 frame:
// plain tables for both cylinders, the scaled tables alone and on 1 and 4 workers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "bench_compare.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"

namespace {

using lumibench::Pattern;

ImageMatrix Nv21(uint8_t* p, int w, int h) {
  ImageMatrix m{};
  m.format = PIXFMT_NV21;
  m.width = w;
  m.height = h;
  m.pitch[0] = m.pitch[1] = w;
  m.plane[0] = p;
  m.plane[1] = p + static_cast<size_t>(w) * h;
  return m;
}

void BM_SeamBlendNv21_64x1080(benchmark::State& state) {
  const int w = 64, h = 1080;
  std::vector<uint8_t> a = Pattern(w * h * 3 / 2, 1), b = Pattern(w * h * 3 / 2, 2), d(w * h * 3 / 2);
  ImageMatrix ma = Nv21(a.data(), w, h), mb = Nv21(b.data(), w, h), md = Nv21(d.data(), w, h);
  const ImageRect r{0, 0, w, h};
  for (auto _ : state) {
    benchmark::DoNotOptimize(NLS_MPL_PathBlend(&ma, &mb, &r, &r, &md, 0, nullptr, 0, nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SeamBlendNv21_64x1080)->Unit(benchmark::kMicrosecond);

void BM_CylinderPlainTables1920x1080(benchmark::State& state) {
  const ImageRect r{0, 0, 1920, 1080};
  MPLTransform t{};
  NLS_MPL_InitialTransform(&t, 1920, 1080, 60.0, 36.0, 1, 0, &r, &r, 0, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MPL_InitialCyldHorz(&t, 0));
    benchmark::DoNotOptimize(MPL_InitialCyldVert(&t, 0));
  }
  NLS_MPL_ReleaseTransform(&t);
}
BENCHMARK(BM_CylinderPlainTables1920x1080)->Unit(benchmark::kMillisecond);

// Argument: workers (0: the calling thread alone).
void BM_CylinderScaledTables1920x1080(benchmark::State& state) {
  TaskEngine* e = state.range(0) ? mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0))) : nullptr;
  const ImageRect r{0, 0, 1920, 1080};
  MPLTransform t{};
  MPL_InitialTransform_Multi(&t, 1920, 1080, 60.0, 36.0, 3, 0, &r, &r, 0, nullptr, e);
  for (auto _ : state) benchmark::DoNotOptimize(MPL_InitialCyldScaleHorz(&t, 1, e));
  NLS_MPL_ReleaseTransform(&t);
  if (e) mcvParallelUninit(e);
}
BENCHMARK(BM_CylinderScaledTables1920x1080)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

LUMI_BENCH_MAIN()
