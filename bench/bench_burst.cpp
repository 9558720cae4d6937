// Burst engine per-frame costs: one tracking step on the 320 x 180 tracking image, the offset
// search and the block gain serial against their task forms (every level of a 1280 x 720
// run's strip match, the 1080p strips and whole 1080p frames), and whole NPSL_ProcessImage calls of a sweep (tracking, keep decision,
// insertion; the final stitch excluded). Run it pinned to one core for the single-core figures.
// Separate benchmarks of the two forms may run on processors of different speed (on a shared
// virtual machine) and at different loads: the BM_Paired_ benchmarks time both forms call
// after call in one benchmark, and their ratio is the one to read on a busy machine. The
// calling thread is left free to move: pinned, the workers it wakes queue on its processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_compare.h"
#include "bench_paired.h"
#include "lumi_burst_steps.h"
#include "lumi_imagematrix.h"
#include "value_noise.h"

extern "C" {
int NPSL_MPL_PyramidMatch(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                          int32_t mode, int32_t* exposure, int32_t kind, MemHandle mem, void* engine);
}

namespace {

std::vector<uint8_t> Plane(int32_t w, int32_t h, double sx) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double f = 128 + 80 * lumitest::Noise(x + sx, y, 20, 1) + 30 * lumitest::Noise(x + sx, y, 4, 2);
      v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(f < 0 ? 0 : (f > 255 ? 255 : std::lround(f)));
    }
  return v;
}

// The four records of a 640 x 360 preview run (tracking image 320 x 180), with their engine.
struct Run {
  Run() {
    BurstInitParam p{};
    p.i32MaxFrames = 3000;
    p.i32TrackArea = 76800;
    p.i32Direction = 0;
    p.i32PreviewWidth = 640;
    p.i32PreviewHeight = 360;
    p.i32ImageWidth = 1280;
    p.i32ImageHeight = 720;
    for (auto& b : blocks) b.resize(8 << 20);
    p.pMemRW = blocks[0].data(), p.i32MemRWSize = 8 << 20;
    p.pMemR = blocks[1].data(), p.i32MemRSize = 8 << 20;
    p.pMemTrack = blocks[2].data(), p.i32MemTrackSize = 8 << 20;
    p.pMemStitch = blocks[3].data(), p.i32MemStitchSize = 8 << 20;
    NPSL_Initial(&p, &rw, &r, &track, &stitch);
  }
  ~Run() { NPSL_Release(&rw, &r, &track, &stitch); }
  std::vector<uint8_t> blocks[4];
  BurstCommonRW* rw = nullptr;
  BurstCommonR* r = nullptr;
  BurstTrackRecord* track = nullptr;
  BurstStitchRecord* stitch = nullptr;
};

void TrackingStep(benchmark::State& state, bool tasks) {
  Run run;
  const int32_t w = 320, h = 180;
  std::vector<uint8_t> frames[2] = {Plane(w, h, 0), Plane(w, h, 4)};
  ImageMatrix img{};
  NPSL_MPL_InitializeMatrix(&img, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
  int32_t out[2];
  int i = 0;
  img.plane[0] = frames[0].data();
  NPSL_CalculateSmallImageOffset(run.r, run.track, &img, nullptr, out, 0, nullptr);
  for (auto _ : state) {
    // Back and forth between two frames: every step tracks a 4-pixel motion.
    img.plane[0] = frames[++i & 1].data();
    NPSL_CalculateSmallImageOffset(run.r, run.track, &img, nullptr, out, 0, tasks ? run.rw->pTaskEngine : nullptr);
    benchmark::DoNotOptimize(out[0]);
  }
}

void BM_TrackingStep_320x180_ThreadSplit(benchmark::State& s) { TrackingStep(s, false); }
void BM_TrackingStep_320x180_Tasks(benchmark::State& s) { TrackingStep(s, true); }
BENCHMARK(BM_TrackingStep_320x180_ThreadSplit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackingStep_320x180_Tasks)->Unit(benchmark::kMicrosecond);

// The match the insertion runs at 1280 x 720: strips of 80 x 720 (57,600 pixels at level 0).
struct StripMatchStep {
  StripMatchStep(int32_t w, int32_t h) : fa(Plane(w, h, 0)), fb(Plane(w, h, 3)) {
    ImageMatrix ma{}, mb{};
    NPSL_MPL_InitializeMatrix(&ma, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
    NPSL_MPL_InitializeMatrix(&mb, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
    ma.plane[0] = fa.data();
    mb.plane[0] = fb.data();
    NPSL_MPL_AllocPyramid2x2(pa, w, h, w, 0, 4, PIXFMT_GRAY, 4, 2, 4, nullptr);
    NPSL_MPL_AllocPyramid2x2(pb, w, h, w, 0, 4, PIXFMT_GRAY, 4, 2, 4, nullptr);
    NPSL_MPL_InitializePyramid2x2(&ma, pa, 0, 4, nullptr);
    NPSL_MPL_InitializePyramid2x2(&mb, pb, 0, 4, nullptr);
  }
  ~StripMatchStep() {
    NPSL_MPL_ReleasePyramid(nullptr, pa, 0, 4);
    NPSL_MPL_ReleasePyramid(nullptr, pb, 0, 4);
  }
  void operator()(TaskEngine* engine) {
    int32_t dx = 0, dy = 0;
    NPSL_MPL_PyramidMatch(pa, pb, 0, 4, &dx, &dy, 0, nullptr, 1, nullptr, engine);
    benchmark::DoNotOptimize(dx);
  }
  std::vector<uint8_t> fa, fb;
  ImageMatrix* pa[5] = {};
  ImageMatrix* pb[5] = {};
};

// A 5 x 3 candidate search on whole planes.
struct SearchStep {
  SearchStep(int32_t w, int32_t h) : w(w), h(h), a(Plane(w, h, 0)), b(Plane(w, h, 2)) {}
  void operator()(TaskEngine* engine) {
    int32_t dx = 0, dy = 0;
    NPSL_MPL_PyramidSearch(a.data(), b.data(), w, h, w, &dx, &dy, 2, 1, nullptr, engine);
    benchmark::DoNotOptimize(dx);
  }
  int32_t w, h;
  std::vector<uint8_t> a, b;
};

// The block gain over a frame, one gain per block of 16 rows (a table per row) or per block
// of 16 columns (a scaling per pixel); every fourth block keeps its pixels.
struct BlockGainStep {
  BlockGainStep(int32_t w, int32_t h, int32_t axis)
      : axis(axis), plane(Plane(w, h, 0)), gains(static_cast<size_t>(std::max(w, h))) {
    NPSL_MPL_InitializeMatrix(&m, PIXFMT_GRAY, w, h, w, nullptr, 0, 1, nullptr);
    m.plane[0] = plane.data();
    for (size_t i = 0; i < gains.size(); ++i) gains[i] = i % 4 == 0 ? 1.0f : (i % 2 ? 1.02f : 0.98f);
  }
  void operator()(TaskEngine* engine) {
    NPSL_MPL_LinearBlockAdjustY(&m, nullptr, gains.data(), 0, 16, axis, engine, nullptr);
    benchmark::ClobberMemory();
  }
  int32_t axis;
  std::vector<uint8_t> plane;
  std::vector<float> gains;
  ImageMatrix m{};
};

// One form of a step, timed alone.
template <class Step>
void Alone(benchmark::State& state, Step& step, bool tasks) {
  Run run;
  for (auto _ : state) step(tasks ? run.rw->pTaskEngine : nullptr);
}

// Both forms of a step timed call after call in one benchmark (bench_paired.h). Counters: the
// median call of each form in microseconds and tasks_over_serial, their ratio.
template <class Step>
void Paired(benchmark::State& state, Step& step) {
  Run run;
  double serial = 0, tasks = 0;
  lumibench::Alternate(
      state, [&] { step(nullptr); }, [&] { step(run.rw->pTaskEngine); }, &serial, &tasks);
  state.counters["serial_us"] = serial;
  state.counters["tasks_us"] = tasks;
  state.counters["tasks_over_serial"] = serial > 0 ? tasks / serial : 0;
}

void StripMatch(benchmark::State& state, int32_t w, int32_t h, bool tasks) {
  StripMatchStep step(w, h);
  Alone(state, step, tasks);
}

void BM_StripMatch_80x720_Serial(benchmark::State& s) { StripMatch(s, 80, 720, false); }
void BM_StripMatch_80x720_Tasks(benchmark::State& s) { StripMatch(s, 80, 720, true); }
// The same match at 1920 x 1080: strips of 120 x 1080.
void BM_StripMatch_120x1080_Serial(benchmark::State& s) { StripMatch(s, 120, 1080, false); }
void BM_StripMatch_120x1080_Tasks(benchmark::State& s) { StripMatch(s, 120, 1080, true); }
BENCHMARK(BM_StripMatch_80x720_Serial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripMatch_80x720_Tasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripMatch_120x1080_Serial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripMatch_120x1080_Tasks)->Unit(benchmark::kMicrosecond);
LUMI_COMPARE(BM_StripMatch_80x720_Tasks, BM_StripMatch_80x720_Serial);
LUMI_COMPARE(BM_StripMatch_120x1080_Tasks, BM_StripMatch_120x1080_Serial);

void Search(benchmark::State& state, int32_t w, int32_t h, bool tasks) {
  SearchStep step(w, h);
  Alone(state, step, tasks);
}

// Every level of the 1280 x 720 run's strip, a 1080p strip and a whole 1080p plane.
#define LUMI_SEARCH_PAIR(w, h)                                                                  \
  void BM_Search_##w##x##h##_Serial(benchmark::State& s) { Search(s, w, h, false); }           \
  void BM_Search_##w##x##h##_Tasks(benchmark::State& s) { Search(s, w, h, true); }             \
  BENCHMARK(BM_Search_##w##x##h##_Serial)->Unit(benchmark::kMicrosecond);                      \
  BENCHMARK(BM_Search_##w##x##h##_Tasks)->Unit(benchmark::kMicrosecond);                       \
  LUMI_COMPARE(BM_Search_##w##x##h##_Tasks, BM_Search_##w##x##h##_Serial)
LUMI_SEARCH_PAIR(80, 720);
LUMI_SEARCH_PAIR(40, 360);
LUMI_SEARCH_PAIR(20, 180);
LUMI_SEARCH_PAIR(120, 1080);
LUMI_SEARCH_PAIR(1920, 1080);

void BlockGain(benchmark::State& state, int32_t w, int32_t h, int32_t axis, bool tasks) {
  BlockGainStep step(w, h, axis);
  Alone(state, step, tasks);
}

#define LUMI_GAIN_PAIR(w, h, axis, tag)                                                            \
  void BM_BlockGain##tag##_##w##x##h##_Serial(benchmark::State& s) { BlockGain(s, w, h, axis, false); } \
  void BM_BlockGain##tag##_##w##x##h##_Tasks(benchmark::State& s) { BlockGain(s, w, h, axis, true); }   \
  BENCHMARK(BM_BlockGain##tag##_##w##x##h##_Serial)->Unit(benchmark::kMicrosecond);                \
  BENCHMARK(BM_BlockGain##tag##_##w##x##h##_Tasks)->Unit(benchmark::kMicrosecond);                 \
  LUMI_COMPARE(BM_BlockGain##tag##_##w##x##h##_Tasks, BM_BlockGain##tag##_##w##x##h##_Serial)
LUMI_GAIN_PAIR(320, 180, 1, Rows);
LUMI_GAIN_PAIR(1280, 720, 1, Rows);
LUMI_GAIN_PAIR(1920, 1080, 1, Rows);
LUMI_GAIN_PAIR(320, 180, 0, Columns);
LUMI_GAIN_PAIR(1280, 720, 0, Columns);
LUMI_GAIN_PAIR(1920, 1080, 0, Columns);

void PairedSearch(benchmark::State& state, int32_t w, int32_t h) {
  SearchStep step(w, h);
  Paired(state, step);
}

void PairedGain(benchmark::State& state, int32_t w, int32_t h, int32_t axis) {
  BlockGainStep step(w, h, axis);
  Paired(state, step);
}

void PairedStripMatch(benchmark::State& state, int32_t w, int32_t h) {
  StripMatchStep step(w, h);
  Paired(state, step);
}

void BM_Paired_StripMatch_80x720(benchmark::State& s) { PairedStripMatch(s, 80, 720); }
void BM_Paired_StripMatch_120x1080(benchmark::State& s) { PairedStripMatch(s, 120, 1080); }
BENCHMARK(BM_Paired_StripMatch_80x720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Paired_StripMatch_120x1080)->Unit(benchmark::kMicrosecond);
#define LUMI_PAIRED_SEARCH(w, h)                                                       \
  void BM_Paired_Search_##w##x##h(benchmark::State& s) { PairedSearch(s, w, h); } \
  BENCHMARK(BM_Paired_Search_##w##x##h)->Unit(benchmark::kMicrosecond)
LUMI_PAIRED_SEARCH(80, 720);
LUMI_PAIRED_SEARCH(40, 360);
LUMI_PAIRED_SEARCH(20, 180);
LUMI_PAIRED_SEARCH(120, 1080);
LUMI_PAIRED_SEARCH(1920, 1080);
#define LUMI_PAIRED_GAIN(w, h, axis, tag)                                                              \
  void BM_Paired_BlockGain##tag##_##w##x##h(benchmark::State& s) { PairedGain(s, w, h, axis); } \
  BENCHMARK(BM_Paired_BlockGain##tag##_##w##x##h)->Unit(benchmark::kMicrosecond)
LUMI_PAIRED_GAIN(320, 180, 1, Rows);
LUMI_PAIRED_GAIN(1280, 720, 1, Rows);
LUMI_PAIRED_GAIN(1920, 1080, 1, Rows);
LUMI_PAIRED_GAIN(320, 180, 0, Columns);
LUMI_PAIRED_GAIN(1280, 720, 0, Columns);
LUMI_PAIRED_GAIN(1920, 1080, 0, Columns);

// A host's sweep: frames of w x h NV21 moving 40 px a frame over value noise, previews of half
// the size. Each engine takes 16 frames (frame 0 tracked, frame 1 the first kept one, then
// insertions), far from the end of its 2w result, so no call stitches; a new engine is made
// for the next 16 with the clock stopped. The median is that of single calls.
void ProcessImage(benchmark::State& state, int32_t w, int32_t h) {
  const int32_t kFrames = 16, kStep = 40;
  BurstEngineInitParam p{};
  p.i32Direction = -1;
  p.i32PreviewWidth = w / 2;
  p.i32PreviewHeight = h / 2;
  p.u32ImageFormat = PIXFMT_NV21;
  p.i32ImageWidth = w;
  p.i32ImageHeight = h;
  p.i32ResultLength = 2 * w;
  p.u32UIFormat = PIXFMT_NV21;
  p.i32UIWidthH = 640;
  p.i32UIHeightH = 640 * h / (2 * w) / 2 * 2;
  p.i32UIWidthV = p.i32UIHeightH;
  p.i32UIHeightV = 640;
  int32_t size = 0;
  if (NPSL_GetMemorySize(&p, &size) != 0) {
    state.SkipWithError("no plan");
    return;
  }
  std::vector<uint8_t> block(static_cast<size_t>(size));
  p.pMem = block.data();

  // The scene and the frames cut from it, with their 2 x 2 mean previews.
  const int32_t sw = w + kStep * kFrames, pw = w / 2, ph = h / 2;
  std::vector<uint8_t> scene(static_cast<size_t>(sw) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < sw; ++x) {
      const double f = 128 + 80 * lumitest::Noise(x, y, 40, 5) + 30 * lumitest::Noise(x, y, 7, 11);
      scene[static_cast<size_t>(y) * sw + x] = static_cast<uint8_t>(f < 0 ? 0 : (f > 255 ? 255 : std::lround(f)));
    }
  std::vector<std::vector<uint8_t>> frames(kFrames), previews(kFrames);
  std::vector<ImageMatrix> fm(kFrames), pm(kFrames);
  for (int32_t i = 0; i < kFrames; ++i) {
    frames[i].assign(static_cast<size_t>(w) * h * 3 / 2, 128);
    previews[i].assign(static_cast<size_t>(pw) * ph * 3 / 2, 128);
    for (int32_t y = 0; y < h; ++y)
      std::copy_n(&scene[static_cast<size_t>(y) * sw + kStep * i], w, &frames[i][static_cast<size_t>(y) * w]);
    for (int32_t y = 0; y < ph; ++y)
      for (int32_t x = 0; x < pw; ++x) {
        const uint8_t* f = &frames[i][static_cast<size_t>(2 * y) * w + 2 * x];
        previews[i][static_cast<size_t>(y) * pw + x] = static_cast<uint8_t>((f[0] + f[1] + f[w] + f[w + 1]) / 4);
      }
    fm[i] = ImageMatrix{};
    pm[i] = ImageMatrix{};
    NPSL_MPL_InitializeMatrix(&fm[i], PIXFMT_NV21, w, h, w, nullptr, 0, 1, nullptr);
    NPSL_MPL_InitializeMatrix(&pm[i], PIXFMT_NV21, pw, ph, pw, nullptr, 0, 1, nullptr);
    fm[i].plane[0] = frames[i].data();
    fm[i].plane[1] = frames[i].data() + static_cast<size_t>(w) * h;
    pm[i].plane[0] = previews[i].data();
    pm[i].plane[1] = previews[i].data() + static_cast<size_t>(pw) * ph;
  }
  // The insertion blends into the frame's band: every call gets the frame as the host made it.
  std::vector<std::vector<uint8_t>> pristine = frames;

  std::vector<double> times;
  BurstEngineHandle e = nullptr;
  int32_t i = kFrames;
  int32_t failures = 0;
  for (auto _ : state) {
    if (i == kFrames) {
      state.PauseTiming();
      if (e) NPSL_ReleaseEngine(&e);
      if (NPSL_InitialEngine(&p, &e) != 0) {
        state.ResumeTiming();
        state.SkipWithError("no engine");
        break;
      }
      for (int32_t k = 0; k < kFrames; ++k) std::copy(pristine[k].begin(), pristine[k].end(), frames[k].begin());
      i = 0;
      state.ResumeTiming();
    }
    ImageMatrix* result = nullptr;
    ImageMatrix* ui = nullptr;
    ImageRect rect;
    int32_t offset[2], direction, progress;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t code = NPSL_ProcessImage(e, &pm[i], &fm[i], nullptr, 0, &ui, &rect, &result, offset, &direction,
                                           &progress);
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (code & 0x7000) ++failures;
    ++i;
  }
  if (e) NPSL_ReleaseEngine(&e);
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
  }
  state.counters["errors"] = failures;
}
void BM_ProcessImage_1280x720(benchmark::State& s) { ProcessImage(s, 1280, 720); }
void BM_ProcessImage_1920x1080(benchmark::State& s) { ProcessImage(s, 1920, 1080); }
BENCHMARK(BM_ProcessImage_1280x720)->Unit(benchmark::kMillisecond)->Iterations(320);
BENCHMARK(BM_ProcessImage_1920x1080)->Unit(benchmark::kMillisecond)->Iterations(320);

}  // namespace

LUMI_BENCH_MAIN()
