// Colour conversion on a 1920 x 1080 frame, single thread: the kernels the sweep engine runs
// on full-size frames and the common YUV/RGB pairs, each beside the nearest libyuv call and
// OpenCV cvtColor on the same frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_compare.h"
#include "bench_paired.h"
#include "lumi_color.h"

#ifdef LUMI_HAVE_LIBYUV
#include <libyuv.h>
#endif
#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Both sizes are even, which the 4:2:0 layouts below rely on: chroma rows of kW / 2 = 960 samples,
// and kH * 3 / 2 = 1620 rows when a whole YUV frame is wrapped as one single-channel image. With
// an odd size these integer divisions would round down and the buffers would come out short.
constexpr int kW = 1920, kH = 1080;

// One gapless frame of a format, laid out as the matrix library lays records out.
struct Frame {
  // Owns the pixels; the plane pointers in m point into it. A copied Frame would still point at
  // the buffer of the one it was copied from, so frames stay local to a benchmark and are passed
  // by reference.
  std::vector<uint8_t> bytes;
  ImageMatrix m{};
  Frame(uint32_t format, int w, int h) {
    // Widened before multiplying. For 1920 x 1080 this is 2,073,600, so a 4:2:0 frame takes
    // 3,110,400 bytes, an RGB888 one 6,220,800 and a 32-bit one 8,294,400.
    size_t luma = size_t(w) * h;
    m.format = format;
    m.width = w;
    m.height = h;
    switch (format) {
      // The interleaved chroma row holds w / 2 pairs of two bytes, so its pitch equals that of
      // luma.
      case PIXFMT_NV21: case PIXFMT_NV12:
        bytes.resize(luma * 3 / 2);
        m.plane[1] = nullptr;
        m.pitch[0] = m.pitch[1] = w;
        break;
      case PIXFMT_I420:
        bytes.resize(luma * 3 / 2);
        m.pitch[0] = w;
        m.pitch[1] = m.pitch[2] = w / 2;
        break;
      case PIXFMT_YUYV: bytes.resize(luma * 2); m.pitch[0] = 2 * w; break;
      case PIXFMT_RGB888: case PIXFMT_BGR888: bytes.resize(luma * 3); m.pitch[0] = 3 * w; break;
      // A format not listed above is laid out as four bytes per pixel in one plane. Here that
      // serves RGBA8888 and BGRA8888; a new format of another size needs its own case.
      default: bytes.resize(luma * 4); m.pitch[0] = 4 * w; break;
    }
    // Pointers are taken only after the resize, which allocates the buffer they refer to.
    m.plane[0] = bytes.data();
    if (format == PIXFMT_NV21 || format == PIXFMT_NV12) m.plane[1] = bytes.data() + luma;
    // Each chroma plane is a quarter of luma: for the full frame the second plane starts at byte
    // 2,073,600 and the third at 2,592,000, ending exactly at the 3,110,400 allocated.
    if (format == PIXFMT_I420) {
      m.plane[1] = bytes.data() + luma;
      m.plane[2] = m.plane[1] + luma / 4;
    }
    // Seeding with the format makes each frame of the same format and size hold identical bytes,
    // in each run too, so our kernel and its peer read the same input. Destinations are filled as
    // well, so their memory has already been touched when timing starts.
    std::mt19937 rng(format);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng() >> 24);
  }
};

// The timed loop shared by the benchmarks that time one conversion alone. The call captures its
// frames by reference; src and dst are passed only for the optimisation barriers and the byte
// count.
template <class F>
void Run(benchmark::State& state, Frame& src, Frame& dst, F&& call) {
  for (auto _ : state) {
    call();
    // Exposing the buffer's address and then clobbering memory makes the compiler treat the pixels
    // as read, so it cannot drop or merge the writes of successive calls.
    benchmark::DoNotOptimize(dst.bytes.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts bytes read plus bytes written: NV21 to RGB888 is 3,110,400 + 6,220,800 =
  // 9,331,200 per call. Rates are therefore comparable only between conversions with the same
  // frame sizes, whereas the printed ratios use time.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.bytes.size() + dst.bytes.size()));
}

// Defines and registers a benchmark for a kernel that takes just the two matrix records; kernels
// with other parameters are written out by hand. The function name is also the string LUMI_COMPARE
// looks up, so a renamed benchmark must be renamed there too, or its ratio is left out without a
// message.
#define OURS_MATRIX(name, kernel, sf, df)                                                  \
  void name(benchmark::State& state) {                                                     \
    Frame s(sf, kW, kH), d(df, kW, kH);                                                    \
    Run(state, s, d, [&] { benchmark::DoNotOptimize(kernel(&s.m, &d.m)); });               \
  }                                                                                        \
  BENCHMARK(name)

OURS_MATRIX(BM_I420toNV21, mcvColorI420toNV21u8, PIXFMT_I420, PIXFMT_NV21);
OURS_MATRIX(BM_NV21toI420, mcvColorNV21toI420u8, PIXFMT_NV21, PIXFMT_I420);
OURS_MATRIX(BM_NV21toRGB888, mcvColorNV21toRGB888u8, PIXFMT_NV21, PIXFMT_RGB888);
OURS_MATRIX(BM_I420toRGB888, mcvColorI420toRGB888u8, PIXFMT_I420, PIXFMT_RGB888);
OURS_MATRIX(BM_RGB888toNV21, mcvColorRGB888toNV21u8, PIXFMT_RGB888, PIXFMT_NV21);

void BM_YUYVtoNV21(benchmark::State& state) {
  Frame s(PIXFMT_YUYV, kW, kH), d(PIXFMT_NV21, kW, kH);
  // This kernel gets bare pointers and a size, with no pitches and no chroma pointer, so it
  // depends on the gapless layout Frame builds, with chroma directly after luma.
  Run(state, s, d, [&] { benchmark::DoNotOptimize(mcvColorYUYVtoNV21u8(s.m.plane[0], d.m.plane[0], kW, kH)); });
}
BENCHMARK(BM_YUYVtoNV21);

void BM_NV21toRGBA8888(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  Run(state, s, d, [&] { benchmark::DoNotOptimize(mcvColorNV21toRGBA8888u8(&s.m, &d.m, 0xFF)); });
}
BENCHMARK(BM_NV21toRGBA8888);

// The rest of the YUV to RGB family and RGB to I420.
void BM_NV12toRGBA8888(benchmark::State& state) {
  Frame s(PIXFMT_NV12, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  Run(state, s, d, [&] { benchmark::DoNotOptimize(mcvColorNV12toRGBA8888u8(&s.m, &d.m, 0xFF)); });
}
BENCHMARK(BM_NV12toRGBA8888);
void BM_I420toBGRA8888(benchmark::State& state) {
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_BGRA8888, kW, kH);
  Run(state, s, d, [&] { benchmark::DoNotOptimize(mcvColorI420toBGRA8888u8(&s.m, &d.m, 0xFF)); });
}
BENCHMARK(BM_I420toBGRA8888);
OURS_MATRIX(BM_NV12toBGR888, mcvColorNV12toBGR888u8, PIXFMT_NV12, PIXFMT_BGR888);
OURS_MATRIX(BM_RGB888toI420, mcvColorRGB888toI420u8, PIXFMT_RGB888, PIXFMT_I420);

#ifdef LUMI_HAVE_LIBYUV
// libyuv names 32-bit layouts by the word: its ABGR is R, G, B, A in memory, its ARGB is
// B, G, R, A; its RGB24 is B, G, R and its RAW R, G, B.
void BM_libyuv_NV12ToABGR(benchmark::State& state) {
  // The destination record is RGBA8888 because ABGR in libyuv's naming has that byte order.
  // Pitches are in bytes, hence 4 * kW = 7680 for the output.
  Frame s(PIXFMT_NV12, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  Run(state, s, d, [&] { libyuv::NV12ToABGR(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], 4 * kW, kW, kH); });
}
BENCHMARK(BM_libyuv_NV12ToABGR);
// Only the two names are stored, before main starts; the ratio is looked up after the run. One of
// our benchmarks may appear in several pairs, and each gets its own line.
LUMI_COMPARE(BM_NV12toRGBA8888, BM_libyuv_NV12ToABGR);

void BM_libyuv_I420ToARGB(benchmark::State& state) {
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_BGRA8888, kW, kH);
  Run(state, s, d, [&] {
    libyuv::I420ToARGB(s.m.plane[0], kW, s.m.plane[1], kW / 2, s.m.plane[2], kW / 2, d.m.plane[0], 4 * kW, kW, kH);
  });
}
BENCHMARK(BM_libyuv_I420ToARGB);
LUMI_COMPARE(BM_I420toBGRA8888, BM_libyuv_I420ToARGB);

void BM_libyuv_NV12ToRGB24(benchmark::State& state) {
  Frame s(PIXFMT_NV12, kW, kH), d(PIXFMT_BGR888, kW, kH);
  Run(state, s, d, [&] { libyuv::NV12ToRGB24(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], 3 * kW, kW, kH); });
}
BENCHMARK(BM_libyuv_NV12ToRGB24);
LUMI_COMPARE(BM_NV12toBGR888, BM_libyuv_NV12ToRGB24);

// Full-range RGB (R, G, B bytes) to I420.
void BM_libyuv_RAWToJ420(benchmark::State& state) {
  Frame s(PIXFMT_RGB888, kW, kH), d(PIXFMT_I420, kW, kH);
  Run(state, s, d, [&] {
    libyuv::RAWToJ420(s.m.plane[0], 3 * kW, d.m.plane[0], kW, d.m.plane[1], kW / 2, d.m.plane[2], kW / 2, kW, kH);
  });
}
BENCHMARK(BM_libyuv_RAWToJ420);
LUMI_COMPARE(BM_RGB888toI420, BM_libyuv_RAWToJ420);

// Limited-range RGB to I420: a second peer for RGB888 to NV21 (planar chroma).
void BM_libyuv_RAWToI420(benchmark::State& state) {
  // I420 and NV21 are the same size, so both sides of this pair move the same number of bytes and
  // differ in how chroma is stored.
  Frame s(PIXFMT_RGB888, kW, kH), d(PIXFMT_I420, kW, kH);
  Run(state, s, d, [&] {
    libyuv::RAWToI420(s.m.plane[0], 3 * kW, d.m.plane[0], kW, d.m.plane[1], kW / 2, d.m.plane[2], kW / 2, kW, kH);
  });
}
BENCHMARK(BM_libyuv_RAWToI420);
LUMI_COMPARE(BM_RGB888toNV21, BM_libyuv_RAWToI420);

void BM_libyuv_I420ToNV21(benchmark::State& state) {
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_NV21, kW, kH);
  Run(state, s, d, [&] {
    libyuv::I420ToNV21(s.m.plane[0], kW, s.m.plane[1], kW / 2, s.m.plane[2], kW / 2, d.m.plane[0], kW, d.m.plane[1],
                       kW, kW, kH);
  });
}
BENCHMARK(BM_libyuv_I420ToNV21);
LUMI_COMPARE(BM_I420toNV21, BM_libyuv_I420ToNV21);

void BM_libyuv_NV21ToI420(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_I420, kW, kH);
  Run(state, s, d, [&] {
    libyuv::NV21ToI420(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], kW, d.m.plane[1], kW / 2, d.m.plane[2],
                       kW / 2, kW, kH);
  });
}
BENCHMARK(BM_libyuv_NV21ToI420);
LUMI_COMPARE(BM_NV21toI420, BM_libyuv_NV21ToI420);

void BM_libyuv_YUY2ToNV12(benchmark::State& state) {
  // The peer writes NV12, whose chroma pairs are U, V where NV21 has V, U; the amount of data is
  // the same.
  Frame s(PIXFMT_YUYV, kW, kH), d(PIXFMT_NV12, kW, kH);
  Run(state, s, d,
      [&] { libyuv::YUY2ToNV12(s.m.plane[0], 2 * kW, d.m.plane[0], kW, d.m.plane[1], kW, kW, kH); });
}
BENCHMARK(BM_libyuv_YUY2ToNV12);
LUMI_COMPARE(BM_YUYVtoNV21, BM_libyuv_YUY2ToNV12);

void BM_libyuv_NV21ToRGB24(benchmark::State& state) {
  // libyuv stores B, G, R here, so the pixels differ from ours in channel order. The RGB888 record
  // serves for its three bytes per pixel.
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGB888, kW, kH);
  Run(state, s, d,
      [&] { libyuv::NV21ToRGB24(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], 3 * kW, kW, kH); });
}
BENCHMARK(BM_libyuv_NV21ToRGB24);
LUMI_COMPARE(BM_NV21toRGB888, BM_libyuv_NV21ToRGB24);

void BM_libyuv_NV21ToARGB(benchmark::State& state) {
  // The output is B, G, R, A in memory, unlike our R, G, B, A; the next benchmark has the matching
  // order.
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  Run(state, s, d, [&] { libyuv::NV21ToARGB(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], 4 * kW, kW, kH); });
}
BENCHMARK(BM_libyuv_NV21ToARGB);
LUMI_COMPARE(BM_NV21toRGBA8888, BM_libyuv_NV21ToARGB);

// The same byte order as ours (R, G, B, A in memory).
void BM_libyuv_NV21ToABGR(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  Run(state, s, d, [&] { libyuv::NV21ToABGR(s.m.plane[0], kW, s.m.plane[1], kW, d.m.plane[0], 4 * kW, kW, kH); });
}
BENCHMARK(BM_libyuv_NV21ToABGR);
LUMI_COMPARE(BM_NV21toRGBA8888, BM_libyuv_NV21ToABGR);

void BM_libyuv_I420ToRGB24(benchmark::State& state) {
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_RGB888, kW, kH);
  Run(state, s, d, [&] {
    libyuv::I420ToRGB24(s.m.plane[0], kW, s.m.plane[1], kW / 2, s.m.plane[2], kW / 2, d.m.plane[0], 3 * kW, kW, kH);
  });
}
BENCHMARK(BM_libyuv_I420ToRGB24);
LUMI_COMPARE(BM_I420toRGB888, BM_libyuv_I420ToRGB24);

// libyuv's full-range RGB (R, G, B bytes) to NV21.
void BM_libyuv_RAWToJNV21(benchmark::State& state) {
  Frame s(PIXFMT_RGB888, kW, kH), d(PIXFMT_NV21, kW, kH);
  Run(state, s, d, [&] { libyuv::RAWToJNV21(s.m.plane[0], 3 * kW, d.m.plane[0], kW, d.m.plane[1], kW, kW, kH); });
}
BENCHMARK(BM_libyuv_RAWToJNV21);
LUMI_COMPARE(BM_RGB888toNV21, BM_libyuv_RAWToJNV21);

// Ours and libyuv's timed call after call (bench_paired.h). Counters: the median call of
// each in microseconds and ours_over_theirs.
template <class Ours, class Theirs>
void Paired(benchmark::State& state, Ours ours, Theirs theirs) {
  // Alternate fills these with the two medians. A ratio below 1 means ours is faster: 300 us
  // against 400 us gives 0.75. A zero divisor reports 0 instead of dividing.
  double a = 0, b = 0;
  lumibench::Alternate(state, ours, theirs, &a, &b);
  state.counters["ours_us"] = a;
  state.counters["theirs_us"] = b;
  state.counters["ours_over_theirs"] = b > 0 ? a / b : 0;
}

void BM_Paired_RGB888toNV21_RAWToI420(benchmark::State& state) {
  // Both calls read the same source, but each has its own destination, here also because the peer
  // writes planar chroma. The frames outlive the lambdas that refer to them.
  Frame s(PIXFMT_RGB888, kW, kH), d(PIXFMT_NV21, kW, kH), t(PIXFMT_I420, kW, kH);
  Paired(
      state, [&] { benchmark::DoNotOptimize(mcvColorRGB888toNV21u8(&s.m, &d.m)); },
      [&] {
        libyuv::RAWToI420(s.m.plane[0], 3 * kW, t.m.plane[0], kW, t.m.plane[1], kW / 2, t.m.plane[2], kW / 2, kW,
                          kH);
      });
}
BENCHMARK(BM_Paired_RGB888toNV21_RAWToI420);

void BM_Paired_I420toNV21(benchmark::State& state) {
  // The outputs have the same format, yet stay separate so that neither call writes into memory
  // the other has just brought into cache.
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_NV21, kW, kH), t(PIXFMT_NV21, kW, kH);
  Paired(
      state, [&] { benchmark::DoNotOptimize(mcvColorI420toNV21u8(&s.m, &d.m)); },
      [&] {
        libyuv::I420ToNV21(s.m.plane[0], kW, s.m.plane[1], kW / 2, s.m.plane[2], kW / 2, t.m.plane[0], kW,
                           t.m.plane[1], kW, kW, kH);
      });
}
BENCHMARK(BM_Paired_I420toNV21);

void BM_Paired_NV21toI420(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_I420, kW, kH), t(PIXFMT_I420, kW, kH);
  Paired(
      state, [&] { benchmark::DoNotOptimize(mcvColorNV21toI420u8(&s.m, &d.m)); },
      [&] {
        libyuv::NV21ToI420(s.m.plane[0], kW, s.m.plane[1], kW, t.m.plane[0], kW, t.m.plane[1], kW / 2, t.m.plane[2],
                           kW / 2, kW, kH);
      });
}
BENCHMARK(BM_Paired_NV21toI420);

void BM_Paired_NV21toRGBA8888_NV21ToABGR(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGBA8888, kW, kH), t(PIXFMT_RGBA8888, kW, kH);
  Paired(
      state, [&] { benchmark::DoNotOptimize(mcvColorNV21toRGBA8888u8(&s.m, &d.m, 0xFF)); },
      [&] { libyuv::NV21ToABGR(s.m.plane[0], kW, s.m.plane[1], kW, t.m.plane[0], 4 * kW, kW, kH); });
}
BENCHMARK(BM_Paired_NV21toRGBA8888_NV21ToABGR);
#else
// Printed so that a missing ratio is never silent.
const int kNoLibyuv = (std::printf("libyuv not found at configure time: no libyuv colour ratios\n"), 0);
#endif

#ifdef LUMI_HAVE_OPENCV
// cvtColor on one thread, as our kernels run.
struct OneThread {
  // The setting is process-wide and is made while globals are constructed, before main runs a
  // benchmark, so it holds for each cvtColor call below.
  OneThread() { cv::setNumThreads(1); }
} one_thread;

void BM_cv_NV21toRGB(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGB888, kW, kH);
  // Both Mats wrap the frames' own bytes without copying. The YUV input is one channel of 1620
  // rows: 1080 of luma, then 540 of chroma. The output already has the size and type cvtColor
  // produces, so it writes into d; with another shape it would allocate a new buffer and leave d
  // untouched.
  cv::Mat in(kH * 3 / 2, kW, CV_8UC1, s.bytes.data()), out(kH, kW, CV_8UC3, d.bytes.data());
  Run(state, s, d, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2RGB_NV21); });
}
BENCHMARK(BM_cv_NV21toRGB);
LUMI_COMPARE(BM_NV21toRGB888, BM_cv_NV21toRGB);

void BM_cv_NV21toRGBA(benchmark::State& state) {
  Frame s(PIXFMT_NV21, kW, kH), d(PIXFMT_RGBA8888, kW, kH);
  cv::Mat in(kH * 3 / 2, kW, CV_8UC1, s.bytes.data()), out(kH, kW, CV_8UC4, d.bytes.data());
  Run(state, s, d, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2RGBA_NV21); });
}
BENCHMARK(BM_cv_NV21toRGBA);
LUMI_COMPARE(BM_NV21toRGBA8888, BM_cv_NV21toRGBA);

void BM_cv_I420toRGB(benchmark::State& state) {
  Frame s(PIXFMT_I420, kW, kH), d(PIXFMT_RGB888, kW, kH);
  // The planar chroma fits the same 1620-row view: each plane of 518,400 bytes fills 270 rows of
  // 1920, two chroma rows side by side in each.
  cv::Mat in(kH * 3 / 2, kW, CV_8UC1, s.bytes.data()), out(kH, kW, CV_8UC3, d.bytes.data());
  Run(state, s, d, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2RGB_I420); });
}
BENCHMARK(BM_cv_I420toRGB);
LUMI_COMPARE(BM_I420toRGB888, BM_cv_I420toRGB);

// OpenCV has no RGB to NV21; RGB to I420 is the nearest (the same luma, chroma planar).
void BM_cv_RGBtoI420(benchmark::State& state) {
  Frame s(PIXFMT_RGB888, kW, kH), d(PIXFMT_I420, kW, kH);
  // The shapes are swapped for this direction: three channels in, and a single channel of 1620
  // rows out.
  cv::Mat in(kH, kW, CV_8UC3, s.bytes.data()), out(kH * 3 / 2, kW, CV_8UC1, d.bytes.data());
  Run(state, s, d, [&] { cv::cvtColor(in, out, cv::COLOR_RGB2YUV_I420); });
}
BENCHMARK(BM_cv_RGBtoI420);
LUMI_COMPARE(BM_RGB888toNV21, BM_cv_RGBtoI420);
#endif

}  // namespace

// Stands outside the unnamed namespace because main must be the global function. It prints the
// ratios after all selected benchmarks have run; a filter that leaves out one side of a pair drops
// that pair's line.
LUMI_BENCH_MAIN();
