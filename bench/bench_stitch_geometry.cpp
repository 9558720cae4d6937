// Robust rotation estimation of the stitch engine: 40 ray pairs (two partners of 20 matched
// pairs, the most a live frame fits) and 200 (ten partners), on the heap and on a pool over a
// caller's block, as the engine's worker runs it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench_compare.h"
#include "lumi_stitch_geometry.h"

namespace {

struct RaySet {
  std::vector<double> store;
  std::vector<double*> dst, src;
};

RaySet Make(int n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-0.5, 0.5), noise(-1e-3, 1e-3);
  const double a = 0.4, c = std::cos(a), s = std::sin(a);
  const double R[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  RaySet r;
  r.store.resize(6 * n);
  r.dst.resize(n);
  r.src.resize(n);
  for (int k = 0; k < n; ++k) {
    double* sr = &r.store[6 * k + 3];
    double* ds = &r.store[6 * k];
    sr[0] = u(rng), sr[1] = u(rng), sr[2] = -1;
    RSE_MTMArrayNormalize(sr);
    for (int i = 0; i < 3; ++i) ds[i] = R[3 * i] * sr[0] + R[3 * i + 1] * sr[1] + R[3 * i + 2] * sr[2] + noise(rng);
    if (k % 10 == 3) ds[0] += 0.2;  // a gross outlier in every ten
    RSE_MTMArrayNormalize(ds);
    r.dst[k] = ds;
    r.src[k] = sr;
  }
  return r;
}

void BM_RobustEstimationHeap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaySet r = Make(n);
  double R[9];
  for (auto _ : state) benchmark::DoNotOptimize(RSE_MEMRobustEstimation(R, n, r.dst.data(), r.src.data(), nullptr));
}
BENCHMARK(BM_RobustEstimationHeap)->Arg(40)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_RobustEstimationPool(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaySet r = Make(n);
  std::vector<uint64_t> block((1 << 20) / 8);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), 1 << 20);
  double R[9];
  for (auto _ : state) benchmark::DoNotOptimize(RSE_MEMRobustEstimation(R, n, r.dst.data(), r.src.data(), pool));
  MMemMgrDestroy_EX(pool);
}
BENCHMARK(BM_RobustEstimationPool)->Arg(40)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_FitRotationSVD(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RaySet r = Make(n);
  double R[9];
  for (auto _ : state) benchmark::DoNotOptimize(RSE_MEMFitRotationSVD(R, n, r.dst.data(), r.src.data(), nullptr));
}
BENCHMARK(BM_FitRotationSVD)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

LUMI_BENCH_MAIN();
