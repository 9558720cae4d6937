// Optical-flow tracker: one global matching call on a 320x240 textured frame pair (the
// sweep's per-frame cost). OpenCV's pyramidal LK, forward and backward over the same points
// on the same frames (pyramids built inside the call), single-threaded, is the comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_compare.h"
#include "lumi_tracking.h"
#include "mmem.h"
#include "value_noise.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

constexpr int kW = 320, kH = 240;

using lumitest::Noise;

std::vector<uint8_t> Frame(double sx, double sy) {
  std::vector<uint8_t> v(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double f = 128 + 70 * Noise(x - sx, y - sy, 7, 1) + 45 * Noise(x - sx, y - sy, 29, 2);
      v[y * kW + x] = static_cast<uint8_t>(f < 0 ? 0 : (f > 255 ? 255 : std::lround(f)));
    }
  return v;
}

struct Setup {
  std::vector<uint8_t> a = Frame(0, 0), b = Frame(2.5, -1.25);
  std::vector<uint8_t> block = std::vector<uint8_t>(4 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  NMCMTracker* t = nullptr;
  Setup() {
    NLS_NMCM_CreateTracker(&t, kW, kH, 4, 0, 0, mem);
    float dx, dy;
    NLS_NMCM_GlobalMatching(t, a.data(), nullptr, nullptr, &dx, &dy, mem, nullptr);  // selection
  }
  ~Setup() {
    NLS_NMCM_DestroyTracker(&t, mem);
    MMemMgrDestroy(mem);
  }
};

// Frames alternate, so that every call tracks a full point set by (+-2.5, -+1.25).
void BM_NmcmGlobalMatching320(benchmark::State& state) {
  Setup s;
  bool odd = true;
  int32_t res = 0;
  for (auto _ : state) {
    float dx, dy;
    res |= NLS_NMCM_GlobalMatching(s.t, odd ? s.b.data() : s.a.data(), nullptr, nullptr, &dx, &dy, s.mem, nullptr);
    odd = !odd;
    benchmark::DoNotOptimize(dx);
  }
  if (res != 0) state.SkipWithError("tracking failed");
  state.counters["points"] = NLS_NMCM_GetMatchPointCount(s.t);
}
BENCHMARK(BM_NmcmGlobalMatching320);

#ifdef LUMI_HAVE_OPENCV
void BM_OpenCVPyrLKFwdBwd320(benchmark::State& state) {
  cv::setNumThreads(1);
  Setup s;
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < NLS_NMCM_GetTrackPointCount(s.t); ++i) pts.emplace_back(s.t->prevX[i], s.t->prevY[i]);
  cv::Mat a(kH, kW, CV_8UC1, s.a.data()), b(kH, kW, CV_8UC1, s.b.data());
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.04);
  std::vector<cv::Point2f> fwd, back;
  std::vector<uchar> st1, st2;
  std::vector<float> err;
  bool odd = true;
  for (auto _ : state) {
    const cv::Mat& p = odd ? a : b;
    const cv::Mat& c = odd ? b : a;
    // Same window (11 x 11) and levels (4) as the tracker.
    cv::calcOpticalFlowPyrLK(p, c, pts, fwd, st1, err, cv::Size(11, 11), 3, crit);
    cv::calcOpticalFlowPyrLK(c, p, fwd, back, st2, err, cv::Size(11, 11), 3, crit);
    odd = !odd;
    benchmark::DoNotOptimize(back.data());
  }
  state.counters["points"] = static_cast<double>(pts.size());
}
BENCHMARK(BM_OpenCVPyrLKFwdBwd320);
LUMI_COMPARE(BM_NmcmGlobalMatching320, BM_OpenCVPyrLKFwdBwd320);
#endif

}  // namespace

LUMI_BENCH_MAIN();
