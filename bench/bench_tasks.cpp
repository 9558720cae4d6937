// Task engine: cost of an empty task, and the banded NV21 conversion and resize of a
// 1920 x 1080 frame with 1, 2, 4 and 8 workers against the single-threaded kernel, with
// where the banded resize's time goes.
// The printed ratios single / banded are the speed-ups.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_compare.h"
#include "bench_paired.h"
#include "bench_pin.h"
#include "lumi_color.h"
#include "lumi_resize.h"
#include "lumi_tasks.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080;
constexpr int32_t kRW = 1280, kRH = 720;

// An empty task that notes whether the calling thread ran it (a wait for the task next in
// the ring runs it there instead of waiting for a worker).
struct Where {
  pthread_t caller;
  std::atomic<int64_t> onCaller{0};
};

void Empty(void* p) {
  Where* w = static_cast<Where*>(p);
  if (pthread_equal(pthread_self(), w->caller)) w->onCaller.fetch_add(1, std::memory_order_relaxed);
}

// Items and the calling thread's share of them, perIteration tasks a round.
void Report(benchmark::State& state, const Where& where, int perIteration) {
  const double tasks = static_cast<double>(perIteration) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.counters["on_caller"] = static_cast<double>(where.onCaller.load()) / tasks;
}

// One task at a time: queue, then wait for it. The counter on_caller is the share of the
// tasks the calling thread ran itself.
void BM_EmptyTaskRoundTrip(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  Where where;
  where.caller = pthread_self();
  for (auto _ : state) {
    const int32_t id = mcvAddTask(e, Empty, &where);
    benchmark::DoNotOptimize(mcvWaitTask(e, id));
  }
  Report(state, where, 1);
  mcvParallelUninit(e);
}
BENCHMARK(BM_EmptyTaskRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// Batches of 16 empty tasks, waited for in the order queued: the per-task overhead of a
// banded call.
void BM_EmptyTaskBatch16(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  Where where;
  where.caller = pthread_self();
  int32_t ids[16];
  for (auto _ : state) {
    for (int32_t& id : ids) id = mcvAddTask(e, Empty, &where);
    for (int32_t id : ids) benchmark::DoNotOptimize(mcvWaitTask(e, id));
  }
  Report(state, where, 16);
  mcvParallelUninit(e);
}
BENCHMARK(BM_EmptyTaskBatch16)->Arg(1)->Arg(4)->UseRealTime();

// A round trip through a worker: the task is queued behind a first one, so the wait has to
// find it taken, running or finished (the first task is collected afterwards).
void BM_EmptyTaskRoundTripOnWorker(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  Where where;
  where.caller = pthread_self();
  for (auto _ : state) {
    const int32_t first = mcvAddTask(e, Empty, &where);
    const int32_t id = mcvAddTask(e, Empty, &where);
    benchmark::DoNotOptimize(mcvWaitTask(e, id));
    benchmark::DoNotOptimize(mcvWaitTask(e, first));
  }
  Report(state, where, 2);
  mcvParallelUninit(e);
}
BENCHMARK(BM_EmptyTaskRoundTripOnWorker)->Arg(1)->Arg(4)->UseRealTime();

struct Image {
  ImageMatrix m{};
  std::vector<uint8_t> y, c;
  Image(uint32_t format, int32_t w, int32_t h) {
    m.format = format;
    m.width = w;
    m.height = h;
    if (format == 0x802) {
      y.assign(static_cast<size_t>(w) * h, 0);
      c.assign(static_cast<size_t>(w) * (h / 2), 0);
      for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
      for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
      m.plane[0] = y.data();
      m.plane[1] = c.data();
      m.pitch[0] = m.pitch[1] = w;
    } else {  // RGB888
      y.assign(static_cast<size_t>(3) * w * h, 0);
      m.plane[0] = y.data();
      m.pitch[0] = 3 * w;
    }
  }
};

void BM_NV21toRGB888_Single(benchmark::State& state) {
  Image src(0x802, kW, kH), dst(0x204, kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(mcvColorNV21toRGB888u8(&src.m, &dst.m));
}
BENCHMARK(BM_NV21toRGB888_Single)->UseRealTime();

// The conversion's own banding (four bands per worker, whole row pairs) on an engine of the
// given size; the context itself always runs four workers.
void BM_NV21toRGB888_Banded(benchmark::State& state) {
  const int32_t workers = static_cast<int32_t>(state.range(0));
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(workers));
  Image src(0x802, kW, kH), dst(0x204, kW, kH);
  const int32_t n = 4 * static_cast<int32_t>(mcvParallelEngineCores(e));
  std::vector<McvColorBand> bands(n);
  const int32_t pairs = kH / 2;
  int32_t row = 0, left = pairs;
  for (int32_t i = 0; i < n; ++i) {
    int32_t end;
    if (i == n - 1) {
      end = kH;
    } else if (i == 0) {
      end = 2 * (pairs / n);
      left = pairs - pairs / n;
    } else {
      const int32_t take = left / (n - i);
      end = row + 2 * take;
      left -= take;
    }
    bands[i] = {&src.m, &dst.m, row, end, nullptr};
    row = end;
  }
  std::vector<int32_t> ids(n);
  for (auto _ : state) {
    for (int32_t i = 0; i < n; ++i) ids[i] = mcvAddTask(e, mcvColorCvtBandTask_NV21toRGB888, &bands[i]);
    for (int32_t i = 0; i < n; ++i) mcvWaitTask(e, ids[i]);
  }
  mcvParallelUninit(e);
}
BENCHMARK(BM_NV21toRGB888_Banded)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

void BM_NV21toRGB888_Context(benchmark::State& state) {
  McvColorCvtMTContext* ctx = mcvColorCvtInit_MultiThreads();
  Image src(0x802, kW, kH), dst(0x204, kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(mcvColorCvtProcess_MultiThreads(ctx, &src.m, &dst.m, nullptr));
  mcvColorCvtUnInit_MultiThreads(ctx);
}
BENCHMARK(BM_NV21toRGB888_Context)->UseRealTime();

void BM_ResizeNV21_Single(benchmark::State& state) {
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  std::vector<uint8_t> buf(12 * kRW);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), &src.m, &dst.m, 0, 0, kRH));
}
BENCHMARK(BM_ResizeNV21_Single)->UseRealTime();

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One thread kept on one processor: on this host a thread free to move between processors
// runs the resize a third slower, which would flatter the banded speed-ups.
void BM_ResizeNV21_SinglePinned(benchmark::State& state) {
  lumibench::PinHere pin(lumibench::NthAllowedCpu(0));
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  std::vector<uint8_t> buf(12 * kRW);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), &src.m, &dst.m, 0, 0, kRH));
}
BENCHMARK(BM_ResizeNV21_SinglePinned)->UseRealTime();

// The hardware's ceiling for n threads, without the task engine: n threads, each pinned to
// its own processor, start every round together (spin barrier, no sleeping).
// Independent: each resizes a whole frame of its own; the time given is a round's over n, a
// frame's share, so SinglePinned over it is what the caches and memory give n cores at once
// (n times a banded call's traffic). Quarters: the threads share one frame, thread t
// resizing the t-th of n bands of even row pairs; the time is the round's, the best a banded
// call on n processors could do.
void PinnedRounds(benchmark::State& state, bool shared) {
  const int n = static_cast<int>(state.range(0));
  std::atomic<int64_t> round{0};
  std::atomic<int> done{0};
  std::atomic<bool> quit{false};
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  const auto rows = [n](int t, int32_t* first, int32_t* end) {
    *first = 2 * ((kRH / 2) * t / n);
    *end = t + 1 == n ? kRH : 2 * ((kRH / 2) * (t + 1) / n);
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t)
    threads.emplace_back([&, t] {
      lumibench::PinHere pin(lumibench::NthAllowedCpu(t));
      Image ownSrc(0x802, kW, kH), ownDst(0x802, kRW, kRH);
      const ImageMatrix* from = shared ? &src.m : &ownSrc.m;
      ImageMatrix* to = shared ? &dst.m : &ownDst.m;
      int32_t first = 0, end = kRH;
      if (shared) rows(t, &first, &end);
      std::vector<uint8_t> buf(12 * kRW);
      int64_t seen = 0;
      for (;;) {
        while (round.load(std::memory_order_acquire) == seen && !quit.load(std::memory_order_acquire)) {
        }
        if (quit.load(std::memory_order_acquire)) return;
        seen = round.load(std::memory_order_acquire);
        mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), from, to, 0, first, end);
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  lumibench::PinHere pin(lumibench::NthAllowedCpu(0));
  int32_t first = 0, end = kRH;
  if (shared) rows(0, &first, &end);
  std::vector<uint8_t> buf(12 * kRW);
  for (auto _ : state) {
    const int64_t t0 = NowNs();
    done.store(0, std::memory_order_release);
    round.fetch_add(1, std::memory_order_acq_rel);
    mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), &src.m, &dst.m, 0, first, end);
    while (done.load(std::memory_order_acquire) != n - 1) {
    }
    state.SetIterationTime(1e-9 * static_cast<double>(NowNs() - t0) / (shared ? 1 : n));
  }
  quit.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
}
void BM_ResizeNV21_IndependentPinned(benchmark::State& s) { PinnedRounds(s, false); }
void BM_ResizeNV21_QuartersPinned(benchmark::State& s) { PinnedRounds(s, true); }
BENCHMARK(BM_ResizeNV21_IndependentPinned)->Arg(1)->Arg(4)->Arg(5)->UseManualTime();
BENCHMARK(BM_ResizeNV21_QuartersPinned)->Arg(4)->Arg(5)->UseManualTime();

void BM_ResizeNV21_Banded(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(e);
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  for (auto _ : state) benchmark::DoNotOptimize(mcvResizeMultiThreadsProcess(ctx, &src.m, &dst.m, 0));
  mcvResizeMultiThreadsUninit(1, ctx);
  mcvParallelUninit(e);
}
BENCHMARK(BM_ResizeNV21_Banded)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// One thread and the banded call with n workers, timed call after call in one benchmark
// (bench_paired.h): between two banded calls the workers fall asleep, as between the frames
// of a host. The second argument pins the calling thread to one processor: the workers it
// wakes are then queued on that processor first and the banded call loses most of its gain
// (0.89x against 1.39x unpinned, 4 workers, load 13). Counters: the median single and banded call in microseconds and their ratio, the speed-up.
void BM_ResizeNV21_PairedSpeedup(benchmark::State& state) {
  lumibench::PinHere pin(state.range(1) ? lumibench::NthAllowedCpu(0) : -1);
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(e);
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  std::vector<uint8_t> buf(12 * kRW);
  double ms = 0, mb = 0;
  lumibench::Alternate(
      state, [&] { mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), &src.m, &dst.m, 0, 0, kRH); },
      [&] { mcvResizeMultiThreadsProcess(ctx, &src.m, &dst.m, 0); }, &ms, &mb);
  state.counters["single_us"] = ms;
  state.counters["banded_us"] = mb;
  state.counters["speedup"] = mb > 0 ? ms / mb : 0;
  mcvResizeMultiThreadsUninit(1, ctx);
  mcvParallelUninit(e);
}
BENCHMARK(BM_ResizeNV21_PairedSpeedup)->Args({2, 0})->Args({4, 0})->Args({8, 0})->Args({4, 1})->UseRealTime();

// Where the banded resize's time goes, with the context's banding (bands of whole row
// pairs, the second argument bands per worker; the context takes 4) run by hand: each band
// notes when it started and ended. The third argument is how bands reach the threads: 0, one
// task per band, the caller only waits; 1, as the context does it, one task per worker and
// the calling thread too take the next band in turn. Counters, per call in microseconds:
// start (call to the first band start: queueing and the first wake-up), last_start (call to
// the last band start), band_min / band_max (the shortest and longest band: unequal work, a
// slower processor or a worker that started late), spread (first start to last end) and join
// (last end to the return of the waits); on_caller is the share of bands the calling thread
// ran. The _Fresh form hands every call a destination the process has never written (first
// touch of its pages inside the bands).
struct TimedBand {
  McvResizeBand band;
  int64_t start, end;
  bool onCaller;
};

pthread_t g_caller;

void RunTimedBand(void* p) {
  TimedBand* t = static_cast<TimedBand*>(p);
  t->onCaller = pthread_equal(pthread_self(), g_caller);
  t->start = NowNs();
  mcvResizeBandTask(&t->band);
  t->end = NowNs();
}

struct TimedPlan {
  std::atomic<uint32_t> next{0};
  uint32_t count = 0;
  TimedBand* bands = nullptr;
};

void RunTimedBands(void* p) {
  TimedPlan* plan = static_cast<TimedPlan*>(p);
  for (uint32_t i; (i = plan->next.fetch_add(1, std::memory_order_relaxed)) < plan->count;)
    RunTimedBand(&plan->bands[i]);
}

void ResizeBandsTimed(benchmark::State& state, bool fresh) {
  const int32_t workers = static_cast<int32_t>(state.range(0));
  const bool dispensed = state.range(2) != 0;
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(workers));
  const int32_t threads = static_cast<int32_t>(mcvParallelEngineCores(e));
  const int32_t n = static_cast<int32_t>(threads * state.range(1));
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  std::vector<TimedBand> bands(static_cast<size_t>(n));
  std::vector<int32_t> ids(static_cast<size_t>(n));
  const int32_t pairs = kRH / 2;
  double start = 0, last = 0, bmin = 0, bmax = 0, spread = 0, join = 0, caller = 0;
  std::vector<uint8_t> y, c;
  g_caller = pthread_self();
  TimedPlan plan;
  plan.count = static_cast<uint32_t>(n);
  plan.bands = bands.data();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      y = std::vector<uint8_t>();
      c = std::vector<uint8_t>();
      y.resize(static_cast<size_t>(kRW) * kRH + 4096);  // never written: pages arrive on the first store
      c.resize(static_cast<size_t>(kRW) * (kRH / 2) + 4096);
      dst.m.plane[0] = y.data();
      dst.m.plane[1] = c.data();
      state.ResumeTiming();
    }
    const int64_t t0 = NowNs();
    for (int32_t i = 0; i < n; ++i) {
      const int32_t first = 2 * (pairs * i / n), end = i + 1 == n ? kRH : 2 * (pairs * (i + 1) / n);
      bands[i] = {{&src.m, &dst.m, first, end, 0}, 0, 0, false};
    }
    int32_t queued = 0;
    if (dispensed) {
      plan.next.store(0, std::memory_order_relaxed);
      for (int32_t i = 0; i < threads && i < n - 1; ++i) ids[queued++] = mcvAddTask(e, RunTimedBands, &plan);
      RunTimedBands(&plan);
    } else {
      for (int32_t i = 0; i < n; ++i) {
        ids[queued++] = mcvAddTask(e, RunTimedBand, &bands[i]);
        if (ids[i] < 0) RunTimedBand(&bands[i]);
      }
    }
    for (int32_t i = 0; i < queued; ++i)
      if (ids[i] >= 0) mcvWaitTask(e, ids[i]);
    const int64_t t1 = NowNs();
    int64_t s0 = bands[0].start, s1 = bands[0].start, e1 = bands[0].end, lo = INT64_MAX, hi = 0;
    for (const TimedBand& b : bands) {
      s0 = b.start < s0 ? b.start : s0;
      s1 = b.start > s1 ? b.start : s1;
      e1 = b.end > e1 ? b.end : e1;
      lo = b.end - b.start < lo ? b.end - b.start : lo;
      hi = b.end - b.start > hi ? b.end - b.start : hi;
      caller += b.onCaller ? 1 : 0;
    }
    start += static_cast<double>(s0 - t0);
    last += static_cast<double>(s1 - t0);
    bmin += static_cast<double>(lo);
    bmax += static_cast<double>(hi);
    spread += static_cast<double>(e1 - s0);
    join += static_cast<double>(t1 - e1);
  }
  const double iters = static_cast<double>(state.iterations() ? state.iterations() : 1);
  const double k = 1e-3 / iters;
  state.counters["start_us"] = start * k;
  state.counters["last_start_us"] = last * k;
  state.counters["band_min_us"] = bmin * k;
  state.counters["band_max_us"] = bmax * k;
  state.counters["spread_us"] = spread * k;
  state.counters["join_us"] = join * k;
  state.counters["on_caller"] = caller / (iters * n);
  mcvParallelUninit(e);
}
void BM_ResizeNV21_BandsTimed(benchmark::State& s) { ResizeBandsTimed(s, false); }
void BM_ResizeNV21_BandsTimed_Fresh(benchmark::State& s) { ResizeBandsTimed(s, true); }
BENCHMARK(BM_ResizeNV21_BandsTimed)
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({4, 4, 0})
    ->Args({4, 1, 1})
    ->Args({4, 2, 1})
    ->Args({4, 4, 1})
    ->UseRealTime();
BENCHMARK(BM_ResizeNV21_BandsTimed_Fresh)->Args({1, 1, 0})->Args({4, 4, 0})->Args({4, 4, 1})->UseRealTime();

// The whole frame as n bands on one thread: what the band set-up adds.
void BM_ResizeNV21_BandsOnOneThread(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Image src(0x802, kW, kH), dst(0x802, kRW, kRH);
  std::vector<uint8_t> buf(12 * kRW);
  const int32_t pairs = kRH / 2;
  for (auto _ : state)
    for (int32_t i = 0; i < n; ++i) {
      const int32_t first = 2 * (pairs * i / n), end = i + 1 == n ? kRH : 2 * (pairs * (i + 1) / n);
      benchmark::DoNotOptimize(
          mcvResize(buf.data(), static_cast<uint32_t>(buf.size()), &src.m, &dst.m, 0, first, end));
    }
}
BENCHMARK(BM_ResizeNV21_BandsOnOneThread)->Arg(4)->Arg(16)->UseRealTime();
LUMI_COMPARE(BM_ResizeNV21_BandsOnOneThread/4/real_time, BM_ResizeNV21_Single/real_time);
LUMI_COMPARE(BM_ResizeNV21_BandsOnOneThread/16/real_time, BM_ResizeNV21_Single/real_time);

// Speed-ups: single-threaded time over banded time.
LUMI_COMPARE(BM_NV21toRGB888_Single/real_time, BM_NV21toRGB888_Banded/1/real_time);
LUMI_COMPARE(BM_NV21toRGB888_Single/real_time, BM_NV21toRGB888_Banded/2/real_time);
LUMI_COMPARE(BM_NV21toRGB888_Single/real_time, BM_NV21toRGB888_Banded/4/real_time);
LUMI_COMPARE(BM_NV21toRGB888_Single/real_time, BM_NV21toRGB888_Banded/8/real_time);
LUMI_COMPARE(BM_NV21toRGB888_Single/real_time, BM_NV21toRGB888_Context/real_time);
LUMI_COMPARE(BM_ResizeNV21_Single/real_time, BM_ResizeNV21_Banded/1/real_time);
LUMI_COMPARE(BM_ResizeNV21_Single/real_time, BM_ResizeNV21_Banded/2/real_time);
LUMI_COMPARE(BM_ResizeNV21_Single/real_time, BM_ResizeNV21_Banded/4/real_time);
LUMI_COMPARE(BM_ResizeNV21_Single/real_time, BM_ResizeNV21_Banded/8/real_time);
LUMI_COMPARE(BM_ResizeNV21_SinglePinned/real_time, BM_ResizeNV21_Banded/4/real_time);
LUMI_COMPARE(BM_ResizeNV21_SinglePinned/real_time, BM_ResizeNV21_IndependentPinned/4/manual_time);
LUMI_COMPARE(BM_ResizeNV21_SinglePinned/real_time, BM_ResizeNV21_IndependentPinned/5/manual_time);
LUMI_COMPARE(BM_ResizeNV21_SinglePinned/real_time, BM_ResizeNV21_QuartersPinned/4/manual_time);
LUMI_COMPARE(BM_ResizeNV21_SinglePinned/real_time, BM_ResizeNV21_QuartersPinned/5/manual_time);

}  // namespace

LUMI_BENCH_MAIN();
