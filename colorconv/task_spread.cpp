#include "task_spread.h"

#include "mmem.h"

namespace lumi_tasks {

namespace {

constexpr uint32_t kMaxSpreadTasks = 32;

void Drain(void* arg) {
  auto* w = static_cast<SpreadItems*>(arg);
  void* scratch = nullptr;
  for (;;) {
    const uint32_t i = __atomic_fetch_add(&w->next, 1u, __ATOMIC_RELAXED);
    if (i >= w->count) break;
    w->item(w->context, i, &scratch);
  }
  MMemFree(nullptr, scratch);
}

}  // namespace

void Spread(TaskEngine* engine, SpreadItems* work, uint32_t maxTasks) {
  if (work->count < 1) return;
  uint32_t tasks = engine ? mcvParallelEngineCores(engine) : 0;
  if (tasks > maxTasks) tasks = maxTasks;
  if (tasks > kMaxSpreadTasks) tasks = kMaxSpreadTasks;
  if (tasks > work->count - 1) tasks = work->count - 1;
  int32_t ids[kMaxSpreadTasks];
  // A task the engine refuses leaves its share to the others.
  for (uint32_t i = 0; i < tasks; ++i) ids[i] = mcvAddTask(engine, Drain, work);
  Drain(work);
  // Items are taken only by running tasks: one that never runs (a stopping engine) owes none.
  for (uint32_t i = 0; i < tasks; ++i)
    if (ids[i] >= 0) mcvWaitTask(engine, ids[i]);
}

}  // namespace lumi_tasks
