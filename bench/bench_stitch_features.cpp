// FAST-9 with ORB descriptors on a 320x180 matching level (up to 800 corners) and 800 x 800
// brute-force Hamming matching, beside cv::ORB (one level, FAST score, same corner count)
// and cv::BFMatcher(NORM_HAMMING) on the same data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_compare.h"
#include "lumi_stitch_features.h"
#include "value_noise.h"

#ifdef LUMI_HAVE_OPENCV_FEATURES2D
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

constexpr int kW = 320, kH = 180, kMaxCorners = 800;

const std::vector<uint8_t>& Level() {
  static std::vector<uint8_t> img = [] {
    std::vector<uint8_t> g(kW * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double v = 0.5 * lumitest::Noise(x, y, 24.0, 7) + 0.3 * lumitest::Noise(x, y, 9.0, 8) +
                         0.2 * lumitest::Noise(x, y, 3.5, 9);
        g[y * kW + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, 128.0 + 150.0 * v))));
      }
    return g;
  }();
  return img;
}

// The lowest FAST threshold that leaves at most 800 corners, as the engine's corner
// selection raises it.
int Threshold() {
  static int t = [] {
    for (int th = 5;; ++th) {
      int32_t n = 0;
      FastCorner* c = fast9_detect_nonmax(Level().data(), kW, kH, kW, th, &n);
      MMemFree_EX(nullptr, c);
      if (n <= kMaxCorners) return th;
    }
  }();
  return t;
}

// Corners and descriptors of our pipeline, in one call (the ORB caches are built beforehand,
// as the engine keeps them from frame to frame).
int OurFastOrb(ORBContext* orb, ORBDescriptor* d) {
  const auto& img = Level();
  int32_t n = 0;
  FastCorner* c = fast9_detect_nonmax(img.data(), kW, kH, kW, Threshold(), &n);
  if (n > kMaxCorners) n = kMaxCorners;
  ImageMatrix m{};
  m.format = PIXFMT_GRAY;
  m.width = kW;
  m.height = kH;
  m.plane[0] = const_cast<uint8_t*>(img.data());
  m.pitch[0] = kW;
  GAT_ORBRun(orb, &m, 0, c, &n, d, 32);
  MMemFree_EX(nullptr, c);
  return n;
}

void BM_FastOrb_320x180(benchmark::State& state) {
  ORBContext* orb = nullptr;
  GAT_CreateORB(&orb, nullptr);
  ORBDescriptor* d = GAT_CreateORBDescriptor(orb, 20000, 32);
  int n = OurFastOrb(orb, d);
  for (auto _ : state) benchmark::DoNotOptimize(n = OurFastOrb(orb, d));
  state.counters["corners"] = n;
  GAT_ReleaseORBDescriptor(orb, d);
  GAT_ReleaseORB(&orb);
}
BENCHMARK(BM_FastOrb_320x180)->Unit(benchmark::kMicrosecond);

struct Descriptors {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t*> rows;
  std::vector<int32_t> points;
  Descriptors(int n, unsigned seed) : bytes(32 * n), rows(n), points(2 * n) {
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < n; ++i) rows[i] = bytes.data() + 32 * i;
  }
};

void BM_HammingMatch_800x800(benchmark::State& state) {
  Descriptors a(800, 1), b(800, 2);
  HammingMatcher m{};
  for (auto _ : state) {
    initialMatcher(&m, a.points.data(), b.points.data(), a.rows.data(), b.rows.data(), 800, 800, nullptr);
    runMatch(&m);
    benchmark::DoNotOptimize(m.matches[0]);
    uninitialMatcher(&m);
  }
}
BENCHMARK(BM_HammingMatch_800x800)->Unit(benchmark::kMicrosecond);

#ifdef LUMI_HAVE_OPENCV_FEATURES2D
void BM_OpenCVOrb_320x180(benchmark::State& state) {
  cv::setNumThreads(1);
  // One level, no pyramid, FAST score at our threshold, as many corners as we keep.
  ORBContext* orb = nullptr;
  GAT_CreateORB(&orb, nullptr);
  ORBDescriptor* d = GAT_CreateORBDescriptor(orb, 20000, 32);
  const int ours = OurFastOrb(orb, d);
  GAT_ReleaseORBDescriptor(orb, d);
  GAT_ReleaseORB(&orb);
  auto detector = cv::ORB::create(ours, 1.2f, 1, 20, 0, 2, cv::ORB::FAST_SCORE, 31, Threshold());
  cv::Mat img(kH, kW, CV_8UC1, const_cast<uint8_t*>(Level().data()));
  std::vector<cv::KeyPoint> kp;
  cv::Mat desc;
  for (auto _ : state) {
    detector->detectAndCompute(img, cv::noArray(), kp, desc);
    benchmark::DoNotOptimize(desc.data);
  }
  state.counters["corners"] = static_cast<double>(kp.size());
}
BENCHMARK(BM_OpenCVOrb_320x180)->Unit(benchmark::kMicrosecond);
LUMI_COMPARE(BM_FastOrb_320x180, BM_OpenCVOrb_320x180);

void BM_OpenCVBFMatcher_800x800(benchmark::State& state) {
  cv::setNumThreads(1);
  Descriptors a(800, 1), b(800, 2);
  cv::Mat da(800, 32, CV_8UC1, a.bytes.data()), db(800, 32, CV_8UC1, b.bytes.data());
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher.match(da, db, matches);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_OpenCVBFMatcher_800x800)->Unit(benchmark::kMicrosecond);
LUMI_COMPARE(BM_HammingMatch_800x800, BM_OpenCVBFMatcher_800x800);
#else
const int kNoPeer = [] {
  std::printf("bench_stitch_features: OpenCV features2d missing at configure time: no cv::ORB / cv::BFMatcher ratios\n");
  return 0;
}();
#endif

}  // namespace

LUMI_BENCH_MAIN()
