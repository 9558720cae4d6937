// The stitch engine's cylinder projection of a 640x480 and a 1920x1080 NV21 frame (frame turned
// a little off the axis, spans of its real outline; horizontal sweeps, and vertical sweeps for
// reference), beside OpenCV's cylindrical warper on the same frame and focal length, one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef LUMI_HAVE_OPENCV_STITCHING
#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/warpers.hpp>
#endif

#include "../StitchEngine/SEK/SEKEngine.h"
#include "bench_compare.h"
#include "bench_pattern.h"
#include "lumi_stitch_projection.h"

namespace {

using lumibench::Pattern;

constexpr double kPi = 3.141592653589793;

double Focal(int w) { return (w / 2) / std::tan(30.0 / 180.0 * kPi); }  // 60 degree horizontal field

// An engine, a layout and a frame record for one frame; the outline's spans are those of the
// pixels a first projection over generous bounds wrote.
struct Setup {
  int w, h;
  std::vector<uint8_t> frame;
  ImageMatrix src{};
  std::unique_ptr<NprsEngine> engine{new NprsEngine()};
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_LAYOUT_FRAMES]{};
  NprsFrameRecord record{};
  std::vector<uint8_t> block;

  bool vertical;

  Setup(int w_, int h_, bool vertical_) : w(w_), h(h_), frame(Pattern(w_ * h_ * 3 / 2, 7)), vertical(vertical_) {
    src.format = PIXFMT_NV21;
    src.width = w;
    src.height = h;
    src.pitch[0] = src.pitch[1] = w;
    src.plane[0] = frame.data();
    src.plane[1] = frame.data() + static_cast<size_t>(w) * h;
    const double f = Focal(w);
    const int pano = static_cast<int>(f * 2 * kPi + 0.5) & ~3;
    engine->dFocal = f;
    layout.dRadius = pano / (2 * kPi);
    layout.pEngine = engine.get();
    layout.pOutlines = outlines;
    // Turned 0.2 rad along the sweep and 0.03 rad across it.
    const double along = 0.2, across = 0.03;
    const double yaw = vertical ? across : along, pitch = vertical ? along : across;
    const double r[9] = {std::cos(yaw), std::sin(yaw) * std::sin(pitch), -std::sin(yaw) * std::cos(pitch),
                         0, std::cos(pitch), -std::sin(pitch),
                         std::sin(yaw), -std::cos(yaw) * std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
    for (int k = 0; k < 9; ++k) record.nRotGlobalQ12[k] = static_cast<int32_t>(r[k] * 4096.0);
    // Generous bounds around the frame's place, full spans.
    const int centre = static_cast<int>(along * layout.dRadius);
    const int halfAlong = static_cast<int>(layout.dRadius * std::atan((vertical ? h : w) / 2.0 / f)) + 8;
    const int halfAcross = static_cast<int>((vertical ? w : h) * 0.75) + 8;
    const int a0 = (centre - halfAlong) & ~1, c0 = -halfAcross & ~1;
    const int aLen = (2 * halfAlong + 3) & ~3, cLen = (2 * halfAcross + 3) & ~3;
    ImageRect b = vertical ? ImageRect{c0, a0, c0 + cLen, a0 + aLen} : ImageRect{a0, c0, a0 + aLen, c0 + cLen};
    RSE_SRMCreateScanRegion(&outlines[0], &b, nullptr);
    const int bw = b.right - b.left, bh = b.bottom - b.top;
    for (int x = 0; x < bw; ++x) outlines[0].pColSpans[2 * x] = b.top, outlines[0].pColSpans[2 * x + 1] = b.bottom - 1;
    for (int y = 0; y < bh; ++y) outlines[0].pRowSpans[2 * y] = b.left, outlines[0].pRowSpans[2 * y + 1] = b.right - 1;
    block.resize(sizeof(ImageMatrix) + static_cast<size_t>(bw) * bh * 3 / 2 + 16 + sizeof(MMMask) +
                 static_cast<size_t>((bw + 31) / 32 * 4) * bh);
    MMMask* mask = nullptr;
    Run(&mask);
    // Tighten every line's span to the pixels written.
    auto bit = [&](int x, int y) { return (mask->bits[y * mask->stride + x / 8] >> (x % 8)) & 1; };
    const int lines = vertical ? bh : bw, n = vertical ? bw : bh;
    int32_t* spans = vertical ? outlines[0].pRowSpans : outlines[0].pColSpans;
    const int base = vertical ? b.left : b.top;
    for (int k = 0; k < lines; ++k) {
      int lo = 1 << 30, hi = -(1 << 30);
      for (int i = 0; i < n; ++i)
        if (vertical ? bit(i, k) : bit(k, i)) lo = std::min(lo, i), hi = std::max(hi, i);
      spans[2 * k] = lo <= hi ? lo + base : INT32_MAX;
      spans[2 * k + 1] = lo <= hi ? hi + base : INT32_MIN + 1;
    }
  }
  int32_t Run(MMMask** mask) {
    return vertical ? RSE_PMMProject2CylinderVertForMT(block.data(), mask, &src, &record, &layout, 0, 10, 20)
                    : RSE_PMMProject2CylinderHorzForMT(block.data(), mask, &src, &record, &layout, 0, 10, 20);
  }
  ~Setup() { RSE_SRMReleaseScanRegion(&outlines[0], nullptr); }
};

// Arguments: frame width and height; vertical sweep (1) or horizontal (0).
void BM_StitchCylinderNv21(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) {
    MMMask* mask = nullptr;
    benchmark::DoNotOptimize(s.Run(&mask));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StitchCylinderNv21)->ArgNames({"w", "h", "vert"})->Args({640, 480, 0})->Args({1920, 1080, 0})
    ->Args({640, 480, 1})->Args({1920, 1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef LUMI_HAVE_OPENCV_STITCHING
// Luma and the interleaved chroma plane (at half the focal length) through
// cv::detail::CylindricalWarper with the same rotation, one thread.
void BM_cv_CylindricalWarperNv21(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int before = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<uint8_t> frame = Pattern(w * h * 3 / 2, 7);
  cv::Mat y(h, w, CV_8UC1, frame.data()), uv(h / 2, w / 2, CV_8UC2, frame.data() + w * h);
  const float f = static_cast<float>(Focal(w));
  cv::Mat K = (cv::Mat_<float>(3, 3) << f, 0, (w - 1) / 2.0f, 0, f, (h - 1) / 2.0f, 0, 0, 1);
  cv::Mat Kc = (cv::Mat_<float>(3, 3) << f / 2, 0, (w / 2 - 1) / 2.0f, 0, f / 2, (h / 2 - 1) / 2.0f, 0, 0, 1);
  const float yaw = 0.2f;
  cv::Mat R = (cv::Mat_<float>(3, 3) << std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
  cv::detail::CylindricalWarper luma(f), chroma(f / 2);
  cv::Mat dy, duv;
  for (auto _ : state) {
    luma.warp(y, K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dy);
    chroma.warp(uv, Kc, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, duv);
    benchmark::DoNotOptimize(dy.data);
    benchmark::DoNotOptimize(duv.data);
  }
  cv::setNumThreads(before);
}
BENCHMARK(BM_cv_CylindricalWarperNv21)->ArgNames({"w", "h"})->Args({640, 480})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
LUMI_COMPARE(BM_StitchCylinderNv21/w:640/h:480/vert:0/real_time, BM_cv_CylindricalWarperNv21/w:640/h:480/real_time);
LUMI_COMPARE(BM_StitchCylinderNv21/w:1920/h:1080/vert:0/real_time, BM_cv_CylindricalWarperNv21/w:1920/h:1080/real_time);
#else
const bool kNoOpenCv = [] {
  std::printf("OpenCV's stitching module is not installed: no ratio to cv::detail::CylindricalWarper\n");
  return true;
}();
#endif

}  // namespace

LUMI_BENCH_MAIN()
