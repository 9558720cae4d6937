// Seam blend of a 64x1080 NV21 overlap, and the cylinder tables of a 1920x1080 frame:
// plain tables for both cylinders, the scaled tables alone and on 1 and 4 workers; the
// projection of a 1920x1080 NV21 frame from tables and directly, on the calling thread and
// on 1 and 4 workers, beside OpenCV's cylindrical warper when it is installed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#ifdef LUMI_HAVE_OPENCV_STITCHING
#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/warpers.hpp>
#endif

#include "bench_pattern.h"
#include "bench_compare.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"

namespace {

using lumibench::Pattern;

// Wraps a caller's buffer of w * h * 3 / 2 bytes without copying it, so the buffer must outlive
// the record. One pitch serves both planes because a chroma row holds w / 2 pairs of two bytes.
// The chroma starts straight after the luma, at byte 2073600 for 1920x1080.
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
  // Each frame takes 64 * 1080 * 3 / 2 = 103680 bytes. Different seeds give the two sources
  // different contents, and the destination is reused by every iteration.
  std::vector<uint8_t> a = Pattern(w * h * 3 / 2, 1), b = Pattern(w * h * 3 / 2, 2), d(w * h * 3 / 2);
  ImageMatrix ma = Nv21(a.data(), w, h), mb = Nv21(b.data(), w, h), md = Nv21(d.data(), w, h);
  const ImageRect r{0, 0, w, h};
  for (auto _ : state) {
    benchmark::DoNotOptimize(NLS_MPL_PathBlend(&ma, &mb, &r, &r, &md, 0, nullptr, 0, nullptr));
    // DoNotOptimize keeps only the return value alive; this makes the pixels written through md
    // count as used too.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SeamBlendNv21_64x1080)->Unit(benchmark::kMicrosecond);

void BM_CylinderPlainTables1920x1080(benchmark::State& state) {
  const ImageRect r{0, 0, 1920, 1080};
  MPLTransform t{};
  // Set up once ahead of the loop, so that only the two table builders are timed.
  NLS_MPL_InitialTransform(&t, 1920, 1080, 60.0, 36.0, 1, 0, &r, &r, 0, nullptr);
  for (auto _ : state) {
    // Both builders run in one iteration, so the reported time is the sum of the two tables.
    benchmark::DoNotOptimize(MPL_InitialCyldHorz(&t, 0));
    benchmark::DoNotOptimize(MPL_InitialCyldVert(&t, 0));
  }
  NLS_MPL_ReleaseTransform(&t);
}
BENCHMARK(BM_CylinderPlainTables1920x1080)->Unit(benchmark::kMillisecond);

// Argument: workers (0: the calling thread alone).
void BM_CylinderScaledTables1920x1080(benchmark::State& state) {
  // Argument 0 leaves the engine null, while 1 still creates an engine with one worker, so the gap
  // between those two results shows what handing the work over costs.
  TaskEngine* e = state.range(0) ? mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0))) : nullptr;
  const ImageRect r{0, 0, 1920, 1080};
  MPLTransform t{};
  MPL_InitialTransform_Multi(&t, 1920, 1080, 60.0, 36.0, 3, 0, &r, &r, 0, nullptr, e);
  for (auto _ : state) benchmark::DoNotOptimize(MPL_InitialCyldScaleHorz(&t, 1, e));
  // The transform was set up with the engine, so it is released while the engine still exists.
  NLS_MPL_ReleaseTransform(&t);
  if (e) mcvParallelUninit(e);
}
// Real time is reported because the default CPU time covers the calling thread alone and would
// miss work done on the workers.
BENCHMARK(BM_CylinderScaledTables1920x1080)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();


// Focal length of the 60 degree horizontal field of a 1920 pixel frame.
double Focal1920() { return 960.0 / std::tan(30.0 / 180.0 * 3.141592653589793); }

// Argument 0: workers (0: the calling thread alone); argument 1: 1 from the tables, 0 directly.
void BM_CylinderProjectNv21_1920x1080(benchmark::State& state) {
  const int w = 1920, h = 1080;
  TaskEngine* e = state.range(0) ? mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0))) : nullptr;
  std::vector<uint8_t> frame = Pattern(w * h * 3 / 2, 3);
  const ImageMatrix src = Nv21(frame.data(), w, h);
  const ImageRect r{0, 0, w, h};
  MPLTransform t{};
  // Needed for the direct runs as well, since they also take t.horzRect from it. No engine is
  // passed here; the workers take part in the projection only.
  NLS_MPL_InitialTransform(&t, w, h, 60.0, 36.0, 1, 0, &r, &r, 0, nullptr);
  const bool tables = state.range(1) != 0;
  for (auto _ : state) {
    // Reset on each pass, because the call hands its result back through this pointer and the
    // matrix is released at the end of the iteration. The measured time therefore includes
    // providing and releasing the output.
    ImageMatrix* dst = nullptr;
    ImageRect valid;
    // Null tables select the direct projection. The focal length and the rectangle are the same in
    // both cases, so the runs differ only in where the coordinates and weights come from.
    benchmark::DoNotOptimize(NLS_MPL_CyldHorzNVnn(tables ? t.horzCoordTable : nullptr,
                                                  tables ? t.horzWeightTable : nullptr, &t.horzRect, w, h,
                                                  Focal1920(), &src, nullptr, nullptr, nullptr, 1, nullptr, e, &dst,
                                                  nullptr, &valid));
    benchmark::ClobberMemory();
    NLS_MPL_ReleaseMatrix(&dst, nullptr);
  }
  NLS_MPL_ReleaseTransform(&t);
  if (e) mcvParallelUninit(e);
}
// The argument names become part of the benchmark's name, as in workers:4/tables:1/real_time. The
// comparisons below spell these names out, so a change to the names, the arguments or UseRealTime
// must be repeated there.
BENCHMARK(BM_CylinderProjectNv21_1920x1080)
    ->ArgNames({"workers", "tables"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef LUMI_HAVE_OPENCV_STITCHING
// The luma plane and the interleaved chroma plane (at half the focal length) of the same
// frame through cv::detail::CylindricalWarper, with 1 or 4 threads.
void BM_cv_CylindricalWarperNv21_1920x1080(benchmark::State& state) {
  const int w = 1920, h = 1080, threads = static_cast<int>(state.range(0));
  // OpenCV's thread count is global to the process, so it is saved here and put back after the
  // loop to keep this run from affecting later benchmarks.
  const int before = cv::getNumThreads();
  cv::setNumThreads(threads);
  std::vector<uint8_t> frame = Pattern(w * h * 3 / 2, 3);
  // Both matrices are views into frame. The chroma is a 960x540 image of two-channel pixels, so
  // each pair is interpolated as one sample.
  cv::Mat y(h, w, CV_8UC1, frame.data()), uv(h / 2, w / 2, CV_8UC2, frame.data() + w * h);
  const float f = static_cast<float>(Focal1920());
  // The principal point is the centre of the pixel grid: (1919 / 2, 1079 / 2) = (959.5, 539.5).
  // The matrix must be of floats, as the warper asserts that type.
  cv::Mat K = (cv::Mat_<float>(3, 3) << f, 0, (w - 1) / 2.0f, 0, f, (h - 1) / 2.0f, 0, 0, 1);
  // The chroma grid has half the size, so the focal length halves to about 831.4 and the centre
  // becomes (479.5, 269.5).
  cv::Mat Kc = (cv::Mat_<float>(3, 3) << f / 2, 0, (w / 2 - 1) / 2.0f, 0, f / 2, (h / 2 - 1) / 2.0f, 0, 0, 1);
  cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
  // With the scale equal to the focal length, the middle of the image keeps its size on the
  // cylinder.
  cv::detail::CylindricalWarper luma(f), chroma(f / 2);
  // Kept outside the loop so that later warps, which give the same size, reuse the buffers.
  cv::Mat dy, duv;
  for (auto _ : state) {
    luma.warp(y, K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dy);
    chroma.warp(uv, Kc, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, duv);
    benchmark::DoNotOptimize(dy.data);
    benchmark::DoNotOptimize(duv.data);
  }
  cv::setNumThreads(before);
}
BENCHMARK(BM_cv_CylindricalWarperNv21_1920x1080)->ArgNames({"threads"})->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs on the calling thread or on one worker are set against one OpenCV thread, and runs on four
// workers against four threads.
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:0/tables:1/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:1/real_time);
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:0/tables:0/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:1/real_time);
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:1/tables:1/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:1/real_time);
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:1/tables:0/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:1/real_time);
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:4/tables:1/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:4/real_time);
LUMI_COMPARE(BM_CylinderProjectNv21_1920x1080/workers:4/tables:0/real_time, BM_cv_CylindricalWarperNv21_1920x1080/threads:4/real_time);
#endif

}  // namespace

LUMI_BENCH_MAIN()
