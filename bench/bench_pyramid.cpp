// Preview-panorama operations: a 3-level 2x2 pyramid of a 640x480 gray image (OpenCV's
// buildPyramid beside it), one pyramid match of two 320x240 overlaps, a horizontal NV21
// blend of a 64x480 overlap. Single-threaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_pattern.h"
#include "bench_compare.h"
#include "lumi_imagematrix.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using lumibench::Pattern;

ImageMatrix Gray(uint8_t* p, int w, int h) {
  ImageMatrix m{};
  m.format = PIXFMT_GRAY;
  m.width = w;
  m.height = h;
  m.pitch[0] = w;
  m.plane[0] = p;
  return m;
}

// Levels 1 to 3 from the 640x480 level 0, blocks allocated once as the engines do.
void BM_Pyramid2x2Gray640(benchmark::State& state) {
  std::vector<uint8_t> img = Pattern(640 * 480, 1);
  ImageMatrix src = Gray(img.data(), 640, 480);
  ImageMatrix* levels[4] = {&src, nullptr, nullptr, nullptr};
  NLS_MPL_AllocPyramid2x2(levels, 640, 480, 640, 1, 3, PIXFMT_GRAY, 4, 2, 4, nullptr);
  for (auto _ : state) {
    NLS_MPL_InitializePyramid2x2(&src, levels, 1, 3, nullptr);
    benchmark::ClobberMemory();
  }
  NLS_MPL_ReleasePyramid(nullptr, levels, 1, 3);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_Pyramid2x2Gray640);

#ifdef LUMI_HAVE_OPENCV
void BM_CvBuildPyramidGray640(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<uint8_t> img = Pattern(640 * 480, 1);
  cv::Mat src(480, 640, CV_8UC1, img.data());
  std::vector<cv::Mat> levels;
  for (auto _ : state) {
    cv::buildPyramid(src, levels, 3);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 480);
}
BENCHMARK(BM_CvBuildPyramidGray640);
LUMI_COMPARE(BM_Pyramid2x2Gray640, BM_CvBuildPyramidGray640);
#endif

// Two 320x240 overlaps of one scene 12 pixels apart, 2x2 pyramids of levels 0 to 3 built
// beforehand; the match runs from level 3 to level 1 as the preview panorama calls it.
void BM_PyramidMatch320x240(benchmark::State& state) {
  const int sw = 400;
  std::vector<uint8_t> scene = Pattern(sw * 260, 4);
  std::vector<uint8_t> ia(320 * 240), ib(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      ia[y * 320 + x] = scene[(y + 10) * sw + x + 30];
      ib[y * 320 + x] = scene[(y + 12) * sw + x + 42];
    }
  ImageMatrix a = Gray(ia.data(), 320, 240), b = Gray(ib.data(), 320, 240);
  ImageMatrix* pa[4] = {nullptr, nullptr, nullptr, nullptr};
  ImageMatrix* pb[4] = {nullptr, nullptr, nullptr, nullptr};
  NLS_MPL_AllocPyramid2x2(pa, 320, 240, 320, 0, 3, PIXFMT_GRAY, 4, 2, 4, nullptr);
  NLS_MPL_AllocPyramid2x2(pb, 320, 240, 320, 0, 3, PIXFMT_GRAY, 4, 2, 4, nullptr);
  NLS_MPL_InitializePyramid2x2(&a, pa, 0, 3, nullptr);
  NLS_MPL_InitializePyramid2x2(&b, pb, 0, 3, nullptr);
  int32_t dx = 0, dy = 0;
  for (auto _ : state) {
    NLS_MPL_PyramidMatch(pa, pb, 1, 3, &dx, &dy, 0, nullptr, 2, nullptr, nullptr);
    benchmark::DoNotOptimize(dx);
  }
  if (dx != 6 || dy != 1) state.SkipWithError("wrong shift");
  NLS_MPL_ReleasePyramid(nullptr, pa, 0, 3);
  NLS_MPL_ReleasePyramid(nullptr, pb, 0, 3);
}
BENCHMARK(BM_PyramidMatch320x240);

// A 64x480 overlap of two 640x480 NV21 frames blended into a view of the second.
void BM_LinearBlendNV21Horz64x480(benchmark::State& state) {
  const int w = 640, h = 480;
  std::vector<uint8_t> fa = Pattern(w * h * 3 / 2, 2), fb = Pattern(w * h * 3 / 2, 3);
  ImageMatrix a{}, b{};
  a.format = b.format = PIXFMT_NV21;
  a.width = b.width = w;
  a.height = b.height = h;
  a.pitch[0] = a.pitch[1] = b.pitch[0] = b.pitch[1] = w;
  a.plane[0] = fa.data();
  a.plane[1] = fa.data() + w * h;
  b.plane[0] = fb.data();
  b.plane[1] = fb.data() + w * h;
  const ImageRect ra{576, 0, 640, 480}, rb{0, 0, 64, 480};
  ImageMatrix view = b;
  NLS_MPL_ResetMatrixByRect(&view, &rb);
  for (auto _ : state) {
    NLS_MPL_LinearBlend(&a, &b, &ra, &rb, &view, 0, 0, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 480 * 3 / 2);
}
BENCHMARK(BM_LinearBlendNV21Horz64x480);

}  // namespace

LUMI_BENCH_MAIN();
