// Tracker kernels: down-sampling with gradients, Harris response and pyramidal LK flow,
// beside OpenCV's nearest calls on the same frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_compare.h"
#include "lumi_tracking.h"
#include "mmem_testing.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

// The four amplitudes add up to 125 around 128, so values stay within 3 to 253 and the cast needs
// no clamp. The offset is subtracted from the coordinates, so what the plain frame shows at x
// appears at x + sx in the shifted one.
uint8_t Texture(int x, int y, double sx = 0, double sy = 0) {
  const double u = x - sx, v = y - sy;
  const double t = 128 + 45 * std::sin(0.05 * u + 0.03 * v) + 35 * std::cos(0.04 * u - 0.06 * v) +
                   25 * std::sin(0.19 * u + 0.13 * v + 1.0) + 20 * std::cos(0.29 * u - 0.23 * v);
  return static_cast<uint8_t>(std::lround(t));
}

// Owns the images of one frame: the smoothed levels and both gradients of each. The arrays hold
// eight entries, so levels must not exceed 8; entries past levels stay null. Each instance is used
// in place, because a copy would carry the same raw pointers to a second release.
struct Pyramid {
  int levels, w, h;
  ImageU8* lv[8] = {};
  ImageS8* gx[8] = {};
  ImageS8* gy[8] = {};
  std::vector<int32_t> work;
  Pyramid(int w_, int h_, int levels_, double sx = 0, double sy = 0) : levels(levels_), w(w_), h(h_), work(3 * w_) {
    MMemTestSetPoison(0);
    for (int l = 0; l < levels; ++l) {
      // Sides are halved with truncation: 320x240 with four levels ends at 40x30.
      lv[l] = NLS_CreateImageU8(nullptr, w >> l, h >> l);
      gx[l] = NLS_CreateImageS8(nullptr, w >> l, h >> l);
      gy[l] = NLS_CreateImageS8(nullptr, w >> l, h >> l);
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lv[0]->data[y * lv[0]->pitch + x] = Texture(x, y, sx, sy);
    // Ascending order matters: each pass writes the level that the next one reads. The last level
    // has no successor, so it gets null as the destination and still yields its gradients.
    for (int l = 0; l < levels; ++l)
      NLS_CalcDownSampleAndDxDy(work.data(), lv[l], gx[l], gy[l], l + 1 < levels ? lv[l + 1] : nullptr);
  }
  ~Pyramid() {
    for (int l = 0; l < levels; ++l) {
      NLS__FreeImageU8(nullptr, lv[l]);
      NLS__FreeImageS8(nullptr, gx[l]);
      NLS__FreeImageS8(nullptr, gy[l]);
    }
  }
};

void BM_DownDxDy(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  // Two levels are needed because lv[1] is the destination. Building the pyramid stays outside the
  // timed loop, and lv[0] is not written there, so each iteration repeats the same work.
  Pyramid p(w, h, 2);
  for (auto _ : state) {
    NLS_CalcDownSampleAndDxDy(p.work.data(), p.lv[0], p.gx[0], p.gy[0], p.lv[1]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DownDxDy)->Args({320, 240})->Args({1920, 1080});

void BM_DownSample(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Pyramid p(w, h, 2);
  for (auto _ : state) {
    // Same source and destination as BM_DownDxDy but without the gradient outputs, so the gap
    // between the two shows what the gradients cost.
    NLS_CalcDownSample(p.work.data(), p.lv[0], p.lv[1]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DownSample)->Args({320, 240})->Args({1920, 1080});

void BM_Harris(benchmark::State& state) {
  Pyramid p(320, 240, 1);
  // The scratch buffer is 15 rows of 320 integers; the map takes one integer per pixel.
  std::vector<int32_t> work(15 * 320), map(320 * 240);
  for (auto _ : state) {
    // One pitch serves both gradient images, which holds because the constructor creates them with
    // equal sizes.
    NLS_calcHarrisMinEigenValue3x3(work.data(), p.gx[0]->data, p.gy[0]->data, p.gx[0]->pitch, 320, 240, 109,
                                   map.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Harris);

// The same work as cornerMinEigenVal: gradients from the image, then the response.
void BM_HarrisWithGradients(benchmark::State& state) {
  // The constructor has already filled the gradients once; the loop computes them again so that
  // their cost is counted.
  Pyramid p(320, 240, 1);
  std::vector<int32_t> work(15 * 320), map(320 * 240);
  for (auto _ : state) {
    NLS_CalcDownSampleAndDxDy(p.work.data(), p.lv[0], p.gx[0], p.gy[0], nullptr);
    NLS_calcHarrisMinEigenValue3x3(work.data(), p.gx[0]->data, p.gy[0]->data, p.gx[0]->pitch, 320, 240, 109,
                                   map.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HarrisWithGradients);

struct FlowPair {
  Pyramid a, b;
  float xs[18], ys[18], xo[18], yo[18];
  int32_t err[18];
  uint8_t status[18];
  // Frame b is the same texture moved by (3.5, -1.25), so a point at (88, 110) in a should be
  // found near (91.5, 108.75) in b.
  FlowPair() : a(320, 240, 4), b(320, 240, 4, 3.5, -1.25) {
    for (int i = 0; i < 18; ++i) {
      // A grid of six columns and three rows: i = 7 gives x = 40 + 48 = 88 and y = 40 + 70 = 110.
      xs[i] = static_cast<float>(40 + (i % 6) * 48);
      ys[i] = static_cast<float>(40 + (i / 6) * 70);
    }
  }
};

void BM_LKTrack18(benchmark::State& state) {
  FlowPair f;
  for (auto _ : state) {
    // The 4 must match the levels built in FlowPair and the 18 the length of its arrays. Start
    // points and results are separate arrays, so each iteration starts from the same positions.
    NLS_GrayOpticalFlow(f.a.lv, f.a.gx, f.a.gy, f.b.lv, 4, 5, f.xs, f.ys, 18, f.xo, f.yo, f.err, f.status, nullptr,
                        nullptr);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LKTrack18);

#ifdef LUMI_HAVE_OPENCV
cv::Mat CvFrame(int w, int h, double sx = 0, double sy = 0) {
  cv::Mat m(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = Texture(x, y, sx, sy);
  return m;
}

void BM_CvPyrDown(benchmark::State& state) {
  // Keeps OpenCV to one thread, so its worker pool does not enter the comparison.
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  cv::Mat src = CvFrame(w, h), dst;
  for (auto _ : state) {
    cv::pyrDown(src, dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvPyrDown)->Args({320, 240})->Args({1920, 1080});

// pyrDown plus the two 3x3 Sobel gradients: the work of our one call.
void BM_CvPyrDownSobel(benchmark::State& state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  cv::Mat src = CvFrame(w, h), dst, dx, dy;
  for (auto _ : state) {
    cv::pyrDown(src, dst);
    // A 3x3 Sobel of 8-bit pixels reaches 4 * 255 = 1020 in either sign, hence the 16-bit output.
    cv::Sobel(src, dx, CV_16S, 1, 0, 3);
    cv::Sobel(src, dy, CV_16S, 0, 1, 3);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvPyrDownSobel)->Args({320, 240})->Args({1920, 1080});

void BM_CvCornerMinEigenVal(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat src = CvFrame(320, 240), dst;
  for (auto _ : state) {
    cv::cornerMinEigenVal(src, dst, 3, 3);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvCornerMinEigenVal);

void BM_CvLKTrack18(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat a = CvFrame(320, 240), b = CvFrame(320, 240, 3.5, -1.25);
  const cv::Size win(11, 11);
  std::vector<cv::Mat> pa, pb;
  // The last argument is the highest level index, so 3 means four levels, as in FlowPair. The
  // smallest, 40x30, is still larger than the window, so none is dropped.
  cv::buildOpticalFlowPyramid(a, pa, win, 3);
  cv::buildOpticalFlowPyramid(b, pb, win, 3);
  std::vector<cv::Point2f> in, out;
  for (int i = 0; i < 18; ++i) in.emplace_back(static_cast<float>(40 + (i % 6) * 48), static_cast<float>(40 + (i / 6) * 70));
  std::vector<uint8_t> status;
  std::vector<float> err;
  // Each point's search ends after 10 iterations or once a step falls below 0.04, whichever comes
  // first.
  const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.04);
  for (auto _ : state) {
    cv::calcOpticalFlowPyrLK(pa, pb, in, out, status, err, win, 3, crit);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvLKTrack18);

// Names include the Args values as the benchmark library prints them, so a changed size must be
// changed here too. The down-sampler with gradients is set against pyrDown alone and against
// pyrDown with Sobel.
LUMI_COMPARE(BM_DownDxDy/320/240, BM_CvPyrDown/320/240);
LUMI_COMPARE(BM_DownSample/320/240, BM_CvPyrDown/320/240);
LUMI_COMPARE(BM_DownDxDy/320/240, BM_CvPyrDownSobel/320/240);
LUMI_COMPARE(BM_DownDxDy/1920/1080, BM_CvPyrDown/1920/1080);
LUMI_COMPARE(BM_DownSample/1920/1080, BM_CvPyrDown/1920/1080);
LUMI_COMPARE(BM_DownDxDy/1920/1080, BM_CvPyrDownSobel/1920/1080);
LUMI_COMPARE(BM_Harris, BM_CvCornerMinEigenVal);
LUMI_COMPARE(BM_HarrisWithGradients, BM_CvCornerMinEigenVal);
LUMI_COMPARE(BM_LKTrack18, BM_CvLKTrack18);
#endif

}  // namespace

LUMI_BENCH_MAIN()
