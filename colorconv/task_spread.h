// Items of one call handed out in order to whichever thread asks next: one engine task per
// worker and the calling thread. The caller never sits waiting for work that is still
// queued: when the workers are late (asleep, or their processors taken by other processes)
// it does the items itself, so the call costs at most the serial work, the queueing and the
// item a worker is still finishing.
#ifndef LUMI_COLORCONV_TASK_SPREAD_H
#define LUMI_COLORCONV_TASK_SPREAD_H

#include <cstdint>

#include "lumi_tasks.h"

namespace lumi_tasks {

struct SpreadItems {
  // Runs item `index`. `scratch` starts null on each thread; an item may set it to a block of
  // MMemAlloc(nullptr, ...) to keep for the thread's later items, freed after its last one.
  void (*item)(void* context, uint32_t index, void** scratch);
  void* context;
  uint32_t count;
  uint32_t next;  // taken with an atomic add
};

// Runs every item of `work` once, on at most `maxTasks` engine tasks (no more than the
// engine's cores, nor than count - 1) and the calling thread; without an engine, or with
// tasks it refuses, the caller takes their share.
void Spread(TaskEngine* engine, SpreadItems* work, uint32_t maxTasks);

}  // namespace lumi_tasks

#endif
