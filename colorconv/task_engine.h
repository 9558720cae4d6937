// The task engine record. Private: callers only hold the pointer.
#ifndef LUMI_COLORCONV_TASK_ENGINE_H
#define LUMI_COLORCONV_TASK_ENGINE_H

#include <pthread.h>

#include <cstdint>

#include "lumi_tasks.h"

namespace lumi_tasks {

constexpr uint32_t kRingSize = 32;
constexpr uint32_t kMaxThreads = 16;
constexpr uint32_t kMaxCores = 16;
constexpr uint32_t kMaxTaskId = 0x7FFFFFFE;
constexpr uint32_t kMaxHelpers = 16;  // waiting threads that run their own task at once

struct TaskSlot {
  McvTaskFunc func;
  void* arg;
  uint32_t id;
};

struct WorkerStart {
  uint32_t index;
  TaskEngine* engine;
};

}  // namespace lumi_tasks

// Lock order: the queue lock, then the done lock, never the other way round. A finished task
// clears its running (or helping) mark and posts its id in one hold of the queue lock, so a
// waiter looking at the two in turn never finds the id in neither place; the done lock is
// taken inside for the post. Every other path holds one lock at a time (a waiter drops the
// done lock before it looks at the queue).
// A waiting thread whose own task is next in the ring runs it itself rather than sleep until
// a worker comes round: every caller queues data-parallel bands or batches it then waits for,
// so the result is the same and the waiter's processor is not left idle.
struct TaskEngine {
  pthread_mutex_t queueLock;  // task ring, stop flag, next id, running ids
  pthread_mutex_t doneLock;   // done ring, done generation, waiter count
  pthread_cond_t queueCond;   // a task was queued, or the engine stops
  pthread_cond_t doneCond;    // a task finished (or its id was dropped)
  lumi_tasks::TaskSlot taskRing[lumi_tasks::kRingSize];
  uint32_t taskHead;
  uint32_t taskCount;
  lumi_tasks::TaskSlot doneRing[lumi_tasks::kRingSize];  // only the ids are used
  uint32_t doneHead;
  uint32_t doneCount;
  uint32_t stop;
  pthread_t* threads;
  uint32_t threadCount;
  lumi_tasks::WorkerStart* starts[lumi_tasks::kMaxThreads];
  MemHandle mem;
  int32_t onlineCount;
  uint32_t coreCount;
  uint32_t coresFired;
  uint32_t savedOnline[lumi_tasks::kMaxCores];
  uint32_t nextId;

  // Beyond the bare protocol, so that a wait for an id that can never arrive returns.
  int64_t running[lumi_tasks::kMaxThreads];  // id each worker is running, -1 when idle (queue lock)
  uint32_t doneGeneration;                   // bumped on every post or drop (done lock; read unlocked)
  uint32_t waiters;                          // threads inside mcvWaitTask (done lock)

  // Wake-ups: only as many workers are woken as there are queued tasks nobody is on the way
  // to, and a finished task wakes waiters only when one sleeps.
  uint32_t sleeping;      // workers waiting on the queue condition (queue lock)
  uint32_t wakesPending;  // signals sent that no worker has woken from yet (queue lock)
  uint32_t watching;      // workers awake without a task, looking for one (queue lock)
  uint32_t sleepingWaiters;  // threads waiting on the done condition in mcvWaitTask (done lock)
  uint32_t queueGeneration;  // bumped on every queued task and on stop (queue lock; read unlocked)
  // A waiting thread whose task is next in the ring runs it itself; its id is here meanwhile,
  // -1 for a free entry (queue lock).
  int64_t helping[lumi_tasks::kMaxHelpers];
};

namespace lumi_tasks {

// Configured and online processor counts (the test overrides when set).
void ProcessorCounts(int32_t* configured, int32_t* online);

}  // namespace lumi_tasks

#endif
