// Measuring operations of the matrix library: gray reductions of a 1920x1080 NV21 frame,
// profiles of a 640x480 gray image, the mean absolute difference of two 320x240 areas;
// OpenCV's nearest calls timed beside them, single-threaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "bench_compare.h"
#include "lumi_imagematrix.h"
#include "mmem_testing.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using lumibench::Pattern;

constexpr int kW = 1920, kH = 1080;

void BM_ScalePow2NV21(benchmark::State& state) {
  // The reduction factor; 1920x1080 divides exactly by 2, 4 and 8, and 8 gives 240x135.
  const int f = static_cast<int>(state.range(0));
  std::vector<uint8_t> frame = Pattern(kW * kH * 3 / 2, 1);
  ImageMatrix src{};
  src.format = PIXFMT_NV21;
  src.width = kW;
  src.height = kH;
  src.plane[0] = frame.data();
  src.plane[1] = frame.data() + kW * kH;
  src.pitch[0] = src.pitch[1] = kW;
  std::vector<uint8_t> out((kW / f) * (kH / f));
  ImageMatrix dst{};
  dst.format = PIXFMT_GRAY;
  dst.width = kW / f;
  dst.height = kH / f;
  dst.pitch[0] = kW / f;
  dst.plane[0] = out.data();
  for (auto _ : state) {
    NLS_MPL_LuminanceScaleMatrix_Pow2(&src, nullptr, &dst, nullptr);
    benchmark::ClobberMemory();
  }
  // Counts the luma bytes only, the same figure as BM_CvResizeArea, so the two throughputs can be
  // compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_ScalePow2NV21)->Arg(2)->Arg(4)->Arg(8);

void BM_ProfilesGray640(benchmark::State& state) {
  std::vector<uint8_t> img = Pattern(640 * 480, 2);
  ImageMatrix m{};
  m.format = PIXFMT_GRAY;
  m.width = 640;
  m.height = 480;
  m.pitch[0] = 640;
  m.plane[0] = img.data();
  // One sum for each of the 480 rows and one for each of the 640 columns. A row can reach 640 *
  // 255 = 163200, which is more than 16 bits hold.
  std::vector<uint32_t> v(480), h(640);
  for (auto _ : state) {
    NLS_MPL_ProjectSingle_Vert(&m, nullptr, v.data());
    NLS_MPL_ProjectSingle_Hori(&m, nullptr, h.data());
    benchmark::ClobberMemory();
  }
  // The factor 2 is there because each iteration goes over the image twice, once per profile.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 640 * 480);
}
BENCHMARK(BM_ProfilesGray640);

// Two 320x240 areas inside 640x480 gray images, as the pyramid match compares them.
void BM_AbsDiffGray320(benchmark::State& state) {
  std::vector<uint8_t> a = Pattern(640 * 480, 3), b = Pattern(640 * 480, 4);
  float r = 0;
  for (auto _ : state) {
    // The areas start at x 7, y 10 in a and at x 3, y 12 in b, and step by the full 640-byte row.
    // BM_CvAbsDiffMean320 must use the same offsets to compare equal work.
    r += NLS_MPL_LuminanceAverageDifferenceABS_Grey(a.data() + 640 * 10 + 7, b.data() + 640 * 12 + 3, 320, 240, 640,
                                                    640, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 320 * 240);
}
BENCHMARK(BM_AbsDiffGray320);

#ifdef LUMI_HAVE_OPENCV
// The constructor of the global object below runs during static initialisation, so OpenCV is
// limited to one thread before the benchmarks start.
struct SingleThreaded {
  SingleThreaded() { cv::setNumThreads(1); }
} single_threaded;

void BM_CvResizeArea(benchmark::State& state) {
  const int f = static_cast<int>(state.range(0));
  std::vector<uint8_t> frame = Pattern(kW * kH * 3 / 2, 1);
  // Views only the first kH rows of the buffer, which are the luma plane.
  cv::Mat y(kH, kW, CV_8UC1, frame.data());
  cv::Mat out(kH / f, kW / f, CV_8UC1);
  for (auto _ : state) {
    // For a whole factor, area interpolation averages each f x f block, so f = 4 takes the mean of
    // 16 pixels.
    cv::resize(y, out, out.size(), 0, 0, cv::INTER_AREA);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH);
}
BENCHMARK(BM_CvResizeArea)->Arg(2)->Arg(4)->Arg(8);
LUMI_COMPARE(BM_ScalePow2NV21/2, BM_CvResizeArea/2);
LUMI_COMPARE(BM_ScalePow2NV21/4, BM_CvResizeArea/4);
LUMI_COMPARE(BM_ScalePow2NV21/8, BM_CvResizeArea/8);

// Row and column sums in 32 bits.
void BM_CvReduceGray640(benchmark::State& state) {
  std::vector<uint8_t> img = Pattern(640 * 480, 2);
  cv::Mat m(480, 640, CV_8UC1, img.data());
  cv::Mat rows, cols;
  for (auto _ : state) {
    // Dimension 1 collapses each row to one sum, giving 480 values; dimension 0 below collapses
    // the columns to 640.
    cv::reduce(m, rows, 1, cv::REDUCE_SUM, CV_32S);
    cv::reduce(m, cols, 0, cv::REDUCE_SUM, CV_32S);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 640 * 480);
}
BENCHMARK(BM_CvReduceGray640);
LUMI_COMPARE(BM_ProfilesGray640, BM_CvReduceGray640);

void BM_CvAbsDiffMean320(benchmark::State& state) {
  std::vector<uint8_t> a = Pattern(640 * 480, 3), b = Pattern(640 * 480, 4);
  cv::Mat ma(480, 640, CV_8UC1, a.data()), mb(480, 640, CV_8UC1, b.data());
  // The two areas are views that keep the 640-byte step of their parents, so no pixels are copied
  // ahead of the timing. The difference image d is reused between iterations.
  cv::Mat ra = ma(cv::Rect(7, 10, 320, 240)), rb = mb(cv::Rect(3, 12, 320, 240)), d;
  double r = 0;
  for (auto _ : state) {
    cv::absdiff(ra, rb, d);
    // The mean has one entry per channel, and a gray image uses only the first.
    r += cv::mean(d)[0];
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 320 * 240);
}
BENCHMARK(BM_CvAbsDiffMean320);
LUMI_COMPARE(BM_AbsDiffGray320, BM_CvAbsDiffMean320);
#endif

}  // namespace

LUMI_BENCH_MAIN()
