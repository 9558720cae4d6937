// Resize kernels on a 1920x1080 frame, single thread, beside OpenCV's cv::resize (INTER_LINEAR)
// and libyuv's plane scalers on the same sizes: exact 2x up, 2x / 4x / 8x down and arbitrary
// bilinear steps.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_compare.h"
#include "bench_paired.h"
#include "lumi_colorconv.h"
#include "lumi_imagematrix.h"
#include "mmem_testing.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef LUMI_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

// Measures how long one resize of a fixed synthetic frame takes, for our kernels and for each peer
// library found at configure time. Small BM_ functions only choose the target size; a shared body
// per kernel and library allocates the buffers, then repeats the resize alone inside the timed
// loop. The comparison lines pair benchmarks by name, so a renamed or removed benchmark must be
// changed there too. The two paired benchmarks at the end instead run both kernels within one
// benchmark and report their ratio as a counter.
constexpr int kW = 1920, kH = 1080;

// Fills the buffer from a linear congruential generator with a fixed start, so equal sizes give
// equal bytes in every benchmark, and a gray frame equals the luma part of an NV21 one. The top
// byte is taken because the low bits of such a generator repeat after short periods. The first
// state is 87628868, which gives the byte 5.
std::vector<uint8_t> Frame(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Describes memory without owning it, so the caller's vector must outlive the matrix. The VU plane
// starts right after w * h luma bytes, at 2073600 for the 1920x1080 source. Both pitches are w
// because a chroma row holds w / 2 pairs of two bytes.
ImageMatrix Nv21(uint8_t* p, int w, int h) {
  ImageMatrix m{};
  m.format = PIXFMT_NV21;
  m.width = w;
  m.height = h;
  m.plane[0] = p;
  m.plane[1] = p + w * h;
  m.pitch[0] = m.pitch[1] = w;
  return m;
}

void Nv21Ours(benchmark::State& state, int W, int H) {
  auto src = Frame(kW * kH * 3 / 2);
  std::vector<uint8_t> dst(W * H * 3 / 2), buf(12 * W);
  ImageMatrix s = Nv21(src.data(), kW, kH), d = Nv21(dst.data(), W, H);
  for (auto _ : state) {
    mcvResizeNV21Bilinear(buf.data(), buf.size(), &s, &d);
    // Makes the compiler assume the output is read, so it cannot drop or merge the repeated writes
    // to a buffer nobody looks at.
    benchmark::ClobberMemory();
  }
}
void GrayOurs(benchmark::State& state, int W, int H) {
  auto src = Frame(kW * kH);
  // The work buffer depends on the target width alone: 10 bytes per output column, 38400 for a
  // width of 3840. The size is also passed to the kernel, so both follow from this one expression.
  std::vector<uint8_t> dst(static_cast<size_t>(W) * H), buf(10 * W);
  for (auto _ : state) {
    mcvResizeSingleComponentBilinear(buf.data(), buf.size(), src.data(), kW, kH, kW, dst.data(), W, H, W);
    benchmark::ClobberMemory();
  }
}

void BM_Nv21To640x480(benchmark::State& s) { Nv21Ours(s, 640, 480); }
void BM_Nv21To320x240(benchmark::State& s) { Nv21Ours(s, 320, 240); }
void BM_Nv21To960x540(benchmark::State& s) { Nv21Ours(s, 960, 540); }
void BM_Nv21To480x270(benchmark::State& s) { Nv21Ours(s, 480, 270); }
void BM_Nv21To240x135(benchmark::State& s) { Nv21Ours(s, 240, 135); }
void BM_Nv21To3840x2160(benchmark::State& s) { Nv21Ours(s, 3840, 2160); }
void BM_GrayTo960x540(benchmark::State& s) { GrayOurs(s, 960, 540); }
void BM_GrayTo480x270(benchmark::State& s) { GrayOurs(s, 480, 270); }
void BM_GrayTo240x135(benchmark::State& s) { GrayOurs(s, 240, 135); }
void BM_GrayTo640x480(benchmark::State& s) { GrayOurs(s, 640, 480); }
void BM_GrayTo3840x2160(benchmark::State& s) { GrayOurs(s, 3840, 2160); }
BENCHMARK(BM_Nv21To640x480);
BENCHMARK(BM_Nv21To320x240);
BENCHMARK(BM_Nv21To960x540);
BENCHMARK(BM_Nv21To480x270);
BENCHMARK(BM_Nv21To240x135);
BENCHMARK(BM_Nv21To3840x2160);
BENCHMARK(BM_GrayTo960x540);
BENCHMARK(BM_GrayTo480x270);
BENCHMARK(BM_GrayTo240x135);
BENCHMARK(BM_GrayTo640x480);
BENCHMARK(BM_GrayTo3840x2160);

// The front on the preview road: one work buffer per call on a memory manager.
void BM_FrontNv21To640x480(benchmark::State& state) {
  auto src = Frame(kW * kH * 3 / 2);
  std::vector<uint8_t> dst(640 * 480 * 3 / 2), block(1 << 20);
  ImageMatrix s = Nv21(src.data(), kW, kH), d = Nv21(dst.data(), 640, 480);
  // The manager works on the caller's 1 MiB block and is created once, so its setup is not timed.
  // It is destroyed below while the block still exists.
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  for (auto _ : state) {
    NPLS_mcvResize(&s, nullptr, &d, nullptr, mem);
    benchmark::ClobberMemory();
  }
  MMemMgrDestroy(mem);
}
BENCHMARK(BM_FrontNv21To640x480);

#ifdef LUMI_HAVE_OPENCV
// Luma with INTER_LINEAR and the VU plane as a two-channel image at half size.
void Nv21Cv(benchmark::State& state, int W, int H) {
  // Our kernels run on one thread, so OpenCV is held to one as well; otherwise the ratio would
  // compare core counts.
  cv::setNumThreads(1);
  auto src = Frame(kW * kH * 3 / 2);
  std::vector<uint8_t> dst(W * H * 3 / 2);
  // These headers wrap the vectors without copying. The chroma plane is kW / 2 two-byte elements
  // wide, which makes its row 1920 bytes, the same as a luma row.
  cv::Mat sy(kH, kW, CV_8UC1, src.data()), suv(kH / 2, kW / 2, CV_8UC2, src.data() + kW * kH);
  cv::Mat dy(H, W, CV_8UC1, dst.data()), duv(H / 2, W / 2, CV_8UC2, dst.data() + W * H);
  for (auto _ : state) {
    // The destination already has the requested size and type, so OpenCV writes into dst and no
    // allocation enters the timing. The zero scale factors are derived from the size.
    cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(suv, duv, duv.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
}
void GrayCv(benchmark::State& state, int W, int H) {
  cv::setNumThreads(1);
  auto src = Frame(kW * kH);
  std::vector<uint8_t> dst(static_cast<size_t>(W) * H);
  cv::Mat s(kH, kW, CV_8UC1, src.data()), d(H, W, CV_8UC1, dst.data());
  for (auto _ : state) {
    cv::resize(s, d, d.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
}
void BM_CvNv21To640x480(benchmark::State& s) { Nv21Cv(s, 640, 480); }
void BM_CvNv21To320x240(benchmark::State& s) { Nv21Cv(s, 320, 240); }
void BM_CvGrayTo480x270(benchmark::State& s) { GrayCv(s, 480, 270); }
void BM_CvGrayTo3840x2160(benchmark::State& s) { GrayCv(s, 3840, 2160); }
BENCHMARK(BM_CvNv21To640x480);
BENCHMARK(BM_CvNv21To320x240);
BENCHMARK(BM_CvGrayTo480x270);
BENCHMARK(BM_CvGrayTo3840x2160);
// For NV21 the OpenCV side filters the chroma too, unlike the UVScale call in Nv21Yuv, so the
// ratios against the two peers do not measure the same amount of work.
LUMI_COMPARE(BM_Nv21To640x480, BM_CvNv21To640x480);
LUMI_COMPARE(BM_Nv21To320x240, BM_CvNv21To320x240);
LUMI_COMPARE(BM_GrayTo480x270, BM_CvGrayTo480x270);
LUMI_COMPARE(BM_GrayTo3840x2160, BM_CvGrayTo3840x2160);
#endif

#ifdef LUMI_HAVE_LIBYUV
// libyuv::ScalePlane (bilinear) on the plane.
void GrayYuv(benchmark::State& state, int W, int H) {
  auto src = Frame(kW * kH);
  std::vector<uint8_t> dst(static_cast<size_t>(W) * H);
  for (auto _ : state) {
    libyuv::ScalePlane(src.data(), kW, kW, kH, dst.data(), W, W, H, libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}
// Ours filters luma and picks chroma pairs: libyuv::ScalePlane (bilinear) on luma and
// libyuv::UVScale (no filter) on the VU plane is the same work.
void Nv21Yuv(benchmark::State& state, int W, int H) {
  auto src = Frame(kW * kH * 3 / 2);
  // Chroma rows are rounded up for an odd height: 240x135 has 68 of them, so the buffer takes
  // 32400 + 16320 = 48720 bytes.
  std::vector<uint8_t> dst(static_cast<size_t>(W) * H + static_cast<size_t>(W) * ((H + 1) / 2));
  for (auto _ : state) {
    libyuv::ScalePlane(src.data(), kW, kW, kH, dst.data(), W, W, H, libyuv::kFilterBilinear);
    // Strides are in bytes but widths are in chroma pairs, hence kW beside kW / 2 and W beside W /
    // 2.
    libyuv::UVScale(src.data() + kW * kH, kW, kW / 2, kH / 2, dst.data() + static_cast<size_t>(W) * H, W, W / 2,
                    (H + 1) / 2, libyuv::kFilterNone);
    benchmark::ClobberMemory();
  }
}
// libyuv::NV12Scale (bilinear on both planes): the peer the NV21 resize is held to.
void Nv12ScaleYuv(benchmark::State& state, int W, int H) {
  auto src = Frame(kW * kH * 3 / 2);
  std::vector<uint8_t> dst(static_cast<size_t>(W) * H + static_cast<size_t>(W) * ((H + 1) / 2));
  for (auto _ : state) {
    // NV12 and NV21 differ only in the order of the two chroma bytes. Scaling treats both channels
    // alike, so the NV12 call does the same work on VU data.
    libyuv::NV12Scale(src.data(), kW, src.data() + kW * kH, kW, kW, kH, dst.data(), W,
                      dst.data() + static_cast<size_t>(W) * H, W, W, H, libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}
void BM_Nv12ScaleTo3840x2160(benchmark::State& s) { Nv12ScaleYuv(s, 3840, 2160); }
void BM_Nv12ScaleTo960x540(benchmark::State& s) { Nv12ScaleYuv(s, 960, 540); }
void BM_Nv12ScaleTo640x480(benchmark::State& s) { Nv12ScaleYuv(s, 640, 480); }
BENCHMARK(BM_Nv12ScaleTo3840x2160);
BENCHMARK(BM_Nv12ScaleTo960x540);
BENCHMARK(BM_Nv12ScaleTo640x480);
LUMI_COMPARE(BM_Nv21To3840x2160, BM_Nv12ScaleTo3840x2160);
LUMI_COMPARE(BM_Nv21To960x540, BM_Nv12ScaleTo960x540);
LUMI_COMPARE(BM_Nv21To640x480, BM_Nv12ScaleTo640x480);

void BM_YuvGrayTo960x540(benchmark::State& s) { GrayYuv(s, 960, 540); }
void BM_YuvGrayTo480x270(benchmark::State& s) { GrayYuv(s, 480, 270); }
void BM_YuvGrayTo240x135(benchmark::State& s) { GrayYuv(s, 240, 135); }
void BM_YuvGrayTo640x480(benchmark::State& s) { GrayYuv(s, 640, 480); }
void BM_YuvGrayTo3840x2160(benchmark::State& s) { GrayYuv(s, 3840, 2160); }
void BM_YuvNv21To640x480(benchmark::State& s) { Nv21Yuv(s, 640, 480); }
void BM_YuvNv21To960x540(benchmark::State& s) { Nv21Yuv(s, 960, 540); }
void BM_YuvNv21To480x270(benchmark::State& s) { Nv21Yuv(s, 480, 270); }
void BM_YuvNv21To240x135(benchmark::State& s) { Nv21Yuv(s, 240, 135); }
void BM_YuvNv21To3840x2160(benchmark::State& s) { Nv21Yuv(s, 3840, 2160); }
BENCHMARK(BM_YuvGrayTo960x540);
BENCHMARK(BM_YuvGrayTo480x270);
BENCHMARK(BM_YuvGrayTo240x135);
BENCHMARK(BM_YuvGrayTo640x480);
BENCHMARK(BM_YuvGrayTo3840x2160);
BENCHMARK(BM_YuvNv21To640x480);
BENCHMARK(BM_YuvNv21To960x540);
BENCHMARK(BM_YuvNv21To480x270);
BENCHMARK(BM_YuvNv21To240x135);
BENCHMARK(BM_YuvNv21To3840x2160);
LUMI_COMPARE(BM_GrayTo960x540, BM_YuvGrayTo960x540);
LUMI_COMPARE(BM_GrayTo480x270, BM_YuvGrayTo480x270);
LUMI_COMPARE(BM_GrayTo240x135, BM_YuvGrayTo240x135);
LUMI_COMPARE(BM_GrayTo640x480, BM_YuvGrayTo640x480);
LUMI_COMPARE(BM_GrayTo3840x2160, BM_YuvGrayTo3840x2160);
// The sizes 640x480, 960x540 and 3840x2160 now have two libyuv ratios each: this one with
// unfiltered chroma, and the one above against NV12Scale, which filters it.
LUMI_COMPARE(BM_Nv21To640x480, BM_YuvNv21To640x480);
LUMI_COMPARE(BM_Nv21To960x540, BM_YuvNv21To960x540);
LUMI_COMPARE(BM_Nv21To480x270, BM_YuvNv21To480x270);
LUMI_COMPARE(BM_Nv21To240x135, BM_YuvNv21To240x135);
LUMI_COMPARE(BM_Nv21To3840x2160, BM_YuvNv21To3840x2160);

// The exact 2x up, ours and libyuv's timed call after call (bench_paired.h). Counters: the
// median call of each in microseconds and ours_over_theirs.
void BM_Paired_GrayTo3840x2160_ScalePlane(benchmark::State& state) {
  const int W = 3840, H = 2160;
  auto src = Frame(kW * kH);
  // Each side writes its own destination but reads the same source, so neither finds its output
  // already touched by the other.
  std::vector<uint8_t> ours(static_cast<size_t>(W) * H), theirs(ours.size()), buf(10 * W);
  double a = 0, b = 0;
  lumibench::Alternate(
      state,
      [&] { mcvResizeSingleComponentBilinear(buf.data(), buf.size(), src.data(), kW, kH, kW, ours.data(), W, H, W); },
      [&] { libyuv::ScalePlane(src.data(), kW, kW, kH, theirs.data(), W, W, H, libyuv::kFilterBilinear); }, &a, &b);
  state.counters["ours_us"] = a;
  state.counters["theirs_us"] = b;
  // This divides the two medians rather than taking the median of per-call ratios. Below 1 ours is
  // faster: 300 against 400 microseconds gives 0.75. A zero peer time yields 0 instead of a
  // division by zero, so 0 means no measurement.
  state.counters["ours_over_theirs"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_Paired_GrayTo3840x2160_ScalePlane);

void BM_Paired_Nv21To3840x2160_NV12Scale(benchmark::State& state) {
  const int W = 3840, H = 2160;
  auto src = Frame(kW * kH * 3 / 2);
  std::vector<uint8_t> ours(static_cast<size_t>(W) * H * 3 / 2), theirs(ours.size()), buf(12 * W);
  ImageMatrix s = Nv21(src.data(), kW, kH), d = Nv21(ours.data(), W, H);
  double a = 0, b = 0;
  lumibench::Alternate(
      state, [&] { mcvResizeNV21Bilinear(buf.data(), buf.size(), &s, &d); },
      [&] {
        // Here the peer filters both planes, the same call as in Nv12ScaleYuv.
        libyuv::NV12Scale(src.data(), kW, src.data() + kW * kH, kW, kW, kH, theirs.data(), W,
                          theirs.data() + static_cast<size_t>(W) * H, W, W, H, libyuv::kFilterBilinear);
      },
      &a, &b);
  state.counters["ours_us"] = a;
  state.counters["theirs_us"] = b;
  state.counters["ours_over_theirs"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_Paired_Nv21To3840x2160_NV12Scale);
#else
// Printed so that a missing ratio is never silent.
const int kNoLibyuv = (std::printf("libyuv not found at configure time: no libyuv resize ratios\n"), 0);
#endif

}  // namespace

LUMI_BENCH_MAIN();
