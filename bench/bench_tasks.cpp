// Task engine: cost of queueing and collecting an empty task.
#include <benchmark/benchmark.h>

#include "bench_compare.h"
#include "lumi_tasks.h"

namespace {

void Empty(void*) {}

// One task at a time: queue, then wait for it (a worker has to wake up for each).
void BM_EmptyTaskRoundTrip(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    const int32_t id = mcvAddTask(e, Empty, nullptr);
    benchmark::DoNotOptimize(mcvWaitTask(e, id));
  }
  state.SetItemsProcessed(state.iterations());
  mcvParallelUninit(e);
}
BENCHMARK(BM_EmptyTaskRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

// Batches of 16 empty tasks, waited for in the order queued: the per-task overhead of a
// banded call.
void BM_EmptyTaskBatch16(benchmark::State& state) {
  TaskEngine* e = mcvParallelInit(nullptr, static_cast<uint32_t>(state.range(0)));
  int32_t ids[16];
  for (auto _ : state) {
    for (int32_t& id : ids) id = mcvAddTask(e, Empty, nullptr);
    for (int32_t id : ids) benchmark::DoNotOptimize(mcvWaitTask(e, id));
  }
  state.SetItemsProcessed(state.iterations() * 16);
  mcvParallelUninit(e);
}
BENCHMARK(BM_EmptyTaskBatch16)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

LUMI_BENCH_MAIN();
