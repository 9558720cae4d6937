// Robust perspective fits on 18 and 200 pairs (30 % outliers), beside OpenCV's RANSAC homography.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_compare.h"
#include "lumi_ransac.h"

#ifdef LUMI_HAVE_OPENCV_CALIB3D
#include <opencv2/calib3d.hpp>
#endif

namespace {

// Times NLS_RansacPerspective and, where calib3d is available, cv::findHomography on the same
// synthetic matches. Make projects random points through one known perspective map and disturbs
// them; its generator has a fixed seed, so both benchmarks see identical pairs for a given n.
// Building the pairs stays outside the timed loops.
struct Pairs {
  std::vector<float> x1, y1, x2, y2;
};

Pairs Make(int n) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> ux(10, 630), uy(10, 470), noise(-0.2f, 0.2f), far(-40, 40);
  Pairs p;
  for (int i = 0; i < n; ++i) {
    float x = ux(rng), y = uy(rng);
    // The divisor stays between about 0.994 and 1.002 over the sampled range, so the division
    // never nears zero.
    double D = 1.0 - 1e-5 * x + 5e-6 * y;
    float u = static_cast<float>((1.01 * x + 0.01 * y + 25) / D), v = static_cast<float>((-0.008 * x + 0.995 * y - 12) / D);
    // The first three of each ten pairs are outliers: 6 of 18, 60 of 200. Inliers move at most 0.2
    // per axis.
    bool out = i % 10 < 3;
    p.x1.push_back(x), p.y1.push_back(y);
    p.x2.push_back(u + (out ? far(rng) + 20 : noise(rng)));
    p.y2.push_back(v + (out ? far(rng) - 20 : noise(rng)));
  }
  return p;
}

void BM_RansacPerspective(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pairs p = Make(n);
  std::vector<uint8_t> work(20 * n);
  double A[4], t[2], P[2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(NLS_RansacPerspective(work.data(), 640, 480, p.x1.data(), p.y1.data(), p.x2.data(),
                                                   p.y2.data(), n, A, t, P));
  }
}
BENCHMARK(BM_RansacPerspective)->Arg(18)->Arg(200);

#ifdef LUMI_HAVE_OPENCV_CALIB3D
void BM_OpenCVFindHomography(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Pairs p = Make(n);
  std::vector<cv::Point2f> a(n), b(n);
  for (int i = 0; i < n; ++i) a[i] = {p.x1[i], p.y1[i]}, b[i] = {p.x2[i], p.y2[i]};
  // The threshold of 1.0 pixel leaves room for inlier noise, at most about 0.28 pixels.
  for (auto _ : state) benchmark::DoNotOptimize(cv::findHomography(a, b, cv::RANSAC, 1.0));
}
BENCHMARK(BM_OpenCVFindHomography)->Arg(18)->Arg(200);
LUMI_COMPARE(BM_RansacPerspective/18, BM_OpenCVFindHomography/18);
LUMI_COMPARE(BM_RansacPerspective/200, BM_OpenCVFindHomography/200);
#endif

}  // namespace

LUMI_BENCH_MAIN()
