// Task engine: worker threads fed from a ring of 32 queued tasks, finished ids kept in a
// ring of 32 until a wait collects them.
#include "task_engine.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "mmem.h"
#include "task_testing.h"

using lumi_tasks::kMaxTaskId;
using lumi_tasks::kMaxThreads;
using lumi_tasks::kMaxCores;
using lumi_tasks::kRingSize;
using lumi_tasks::TaskSlot;
using lumi_tasks::WorkerStart;

namespace {

enum class Flight { kNone, kRunning, kQueued, kNeverRuns, kTaken };

// The done generation is written under the done lock and watched without it by a waiter
// whose task is running.
inline uint32_t Peek(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void Bump(uint32_t* word) { __atomic_store_n(word, *word + 1, __ATOMIC_RELEASE); }
// The task count and the stop flag are also watched unlocked; their writers hold the lock.
inline void Put(uint32_t* word, uint32_t v) { __atomic_store_n(word, v, __ATOMIC_RELEASE); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A thread that runs out of work watches for more a while before it sleeps: a band task
// ends within tens of microseconds and banded calls come back to back, while a sleeping
// thread takes as long again to wake and costs its waker a system call. After its first
// microseconds the watch yields the processor each round; a yield that gives the processor
// away for a while shows that other threads need it, and the watch ends, so on a busy
// machine the watching thread sleeps instead of taking time from the threads it waits for.
constexpr int64_t kWatchNs = 100000;
constexpr int64_t kPauseNs = 2000;
constexpr int64_t kBusyYieldNs = 8000;

// Watches *word until it no longer holds seen and then until ready() holds; true when
// ready() held, false when the watch ended first.
template <class Ready>
bool Watch(const uint32_t* word, uint32_t seen, Ready ready) {
  const int64_t start = NowNs();
  for (;;) {
    for (int k = 0; k < 16; ++k) {
      if (Peek(word) != seen && ready()) return true;
      CpuRelax();
    }
    const int64_t before = NowNs();
    if (before - start > kWatchNs) return false;
    if (before - start > kPauseNs) {
      sched_yield();
      if (NowNs() - before > kBusyYieldNs) return Peek(word) != seen && ready();
    }
  }
}

// Puts a finished (or helped) task's id into the done ring; clears its running mark in the
// same hold of the queue lock, so a waiter that looks at the two in turn never sees the id
// in neither place, nor in both. Queue lock held; the done lock is taken inside it, never
// the other way round.
void PostDone(TaskEngine* e, int64_t* mark, uint32_t id) {
  *mark = -1;
  pthread_mutex_lock(&e->doneLock);
  if (e->doneCount < kRingSize) {
    e->doneRing[(e->doneHead + e->doneCount) % kRingSize].id = id;
    e->doneCount++;
  } else {
    // Said before the waiter can learn of it. Only a caller with more than 32 ids
    // outstanding gets here.
    std::puts("Task lost");
    std::fflush(stdout);
  }
  Bump(&e->doneGeneration);
  const bool wake = e->sleepingWaiters > 0;
  pthread_mutex_unlock(&e->doneLock);
  if (wake) pthread_cond_broadcast(&e->doneCond);
}

void* mcvTaskWorker(void* p) {
  WorkerStart* start = static_cast<WorkerStart*>(p);
  TaskEngine* e = start->engine;
  const uint32_t self = start->index;
  pthread_mutex_lock(&e->queueLock);
  for (;;) {
    if (e->taskCount == 0 && !e->stop) {
      const uint32_t seen = e->queueGeneration;
      e->watching++;
      pthread_mutex_unlock(&e->queueLock);
      // Once a task waits (or the engine stops) the lock is taken only when it is free:
      // watching workers never line up behind the thread that is queueing the next task,
      // and none tries while there is nothing to take.
      const auto ready = [e] {
        return (Peek(&e->taskCount) > 0 || Peek(&e->stop) != 0) && pthread_mutex_trylock(&e->queueLock) == 0;
      };
      if (!Watch(&e->queueGeneration, seen, ready)) pthread_mutex_lock(&e->queueLock);
      e->watching--;
    }
    while (e->taskCount == 0 && !e->stop) {
      e->sleeping++;
      pthread_cond_wait(&e->queueCond, &e->queueLock);
      e->sleeping--;
      if (e->wakesPending > 0) e->wakesPending--;
    }
    if (e->stop) break;  // queued tasks are not run once the engine is stopping
    const TaskSlot task = e->taskRing[e->taskHead];
    e->taskHead = (e->taskHead + 1) % kRingSize;
    Put(&e->taskCount, e->taskCount - 1);
    e->running[self] = task.id;
    pthread_mutex_unlock(&e->queueLock);

    task.func(task.arg);

    pthread_mutex_lock(&e->queueLock);
    PostDone(e, &e->running[self], task.id);
  }
  pthread_mutex_unlock(&e->queueLock);
  return nullptr;
}

// Takes id out of the done ring when it is there. Entries passed over go to the tail, so a
// full scan leaves the ring in its order. Done lock held.
bool TakeDone(TaskEngine* e, uint32_t id) {
  for (uint32_t n = e->doneCount; n > 0; --n) {
    const uint32_t head = e->doneHead;
    if (e->doneRing[head].id == id) {
      e->doneHead = (head + 1) % kRingSize;
      e->doneCount--;
      return true;
    }
    e->doneRing[(head + e->doneCount) % kRingSize].id = e->doneRing[head].id;
    e->doneHead = (head + 1) % kRingSize;
  }
  return false;
}

// Where id is. When it is the next task of the ring and the engine runs, the calling waiter
// takes it (kTaken: *task and *mark are set, the mark holds the id): it would only sleep
// until a worker got round to it. Tasks are still taken in the order queued, and only the
// waiter's own task, so it never ends up running someone else's work.
Flight FlightOf(TaskEngine* e, uint32_t id, TaskSlot* task, int64_t** mark) {
  Flight f = Flight::kNone;
  pthread_mutex_lock(&e->queueLock);
  for (uint32_t k = 0; k < e->threadCount; ++k)
    if (e->running[k] == static_cast<int64_t>(id)) f = Flight::kRunning;
  for (uint32_t k = 0; k < lumi_tasks::kMaxHelpers; ++k)
    if (e->helping[k] == static_cast<int64_t>(id)) f = Flight::kRunning;
  if (f == Flight::kNone && e->taskCount > 0) {
    if (!e->stop && e->taskRing[e->taskHead].id == id) {
      for (uint32_t k = 0; k < lumi_tasks::kMaxHelpers; ++k) {
        if (e->helping[k] >= 0) continue;
        *task = e->taskRing[e->taskHead];
        e->taskHead = (e->taskHead + 1) % kRingSize;
        Put(&e->taskCount, e->taskCount - 1);
        e->helping[k] = id;
        *mark = &e->helping[k];
        pthread_mutex_unlock(&e->queueLock);
        return Flight::kTaken;
      }
    }
    for (uint32_t k = 0; k < e->taskCount; ++k)
      if (e->taskRing[(e->taskHead + k) % kRingSize].id == id) f = e->stop ? Flight::kNeverRuns : Flight::kQueued;
  }
  pthread_mutex_unlock(&e->queueLock);
  return f;
}

void DestroySync(TaskEngine* e) {
  pthread_cond_destroy(&e->doneCond);
  pthread_cond_destroy(&e->queueCond);
  pthread_mutex_destroy(&e->doneLock);
  pthread_mutex_destroy(&e->queueLock);
}

// Sets the stop flag; false when it was set already.
bool SetStop(TaskEngine* e) {
  pthread_mutex_lock(&e->queueLock);
  const bool first = e->stop == 0;
  Put(&e->stop, 1);
  Bump(&e->queueGeneration);
  pthread_mutex_unlock(&e->queueLock);
  pthread_cond_broadcast(&e->queueCond);
  return first;
}

// Joins the first `started` workers of a stopping engine, lets any thread still inside a
// wait leave, and frees everything the engine holds.
void JoinFree(TaskEngine* e, uint32_t started) {
  for (uint32_t k = 0; k < started; ++k) pthread_join(e->threads[k], nullptr);

  pthread_mutex_lock(&e->doneLock);
  while (e->waiters > 0) {
    Bump(&e->doneGeneration);
    pthread_cond_broadcast(&e->doneCond);
    pthread_cond_wait(&e->doneCond, &e->doneLock);
  }
  pthread_mutex_unlock(&e->doneLock);

  MemHandle mem = e->mem;
  mcvMemFree(mem, e->threads);
  DestroySync(e);
  for (uint32_t k = 0; k < kMaxThreads; ++k) mcvMemFree(mem, e->starts[k]);
  mcvMemFree(mem, e);
}

}  // namespace

extern "C" {

LUMI_API void* mcvMemAlloc(MemHandle mem, uint32_t size) {
  // The one place where the C heap stands in for a null handle.
  if (!mem) return std::malloc(size);
  return MMemAlloc(mem, size);
}

LUMI_API void mcvMemFree(MemHandle mem, void* ptr) {
  if (!mem) {
    std::free(ptr);
    return;
  }
  MMemFree(mem, ptr);
}

LUMI_API TaskEngine* mcvParallelInit(MemHandle mem, uint32_t threads) {
  TaskEngine* e = static_cast<TaskEngine*>(mcvMemAlloc(mem, sizeof(TaskEngine)));
  if (!e) return nullptr;
  MMemSet(e, 0, sizeof(TaskEngine));
  e->mem = mem;
  e->nextId = 0;

  int32_t configured = 0, online = 0;
  lumi_tasks::ProcessorCounts(&configured, &online);
  e->coreCount = configured < 0 ? 0u : (configured > static_cast<int32_t>(kMaxCores) ? kMaxCores : configured);
  e->onlineCount = online;
  e->coresFired = 0;

  uint32_t count;
  if (threads == 0)
    count = online > 0 ? static_cast<uint32_t>(online) : 1u;
  else
    count = threads < e->coreCount ? threads : e->coreCount;
  // No worker at all would leave every wait without an answer.
  if (count < 1) count = 1;
  if (count > kMaxThreads) count = kMaxThreads;

  // Both locks are held for a few instructions at a time: a thread that finds one taken
  // spins briefly instead of sleeping at once (where the system offers it).
  pthread_mutexattr_t attr;
  pthread_mutexattr_t* attrs = nullptr;
  if (pthread_mutexattr_init(&attr) == 0) {
    attrs = &attr;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  }
  const int queueInit = pthread_mutex_init(&e->queueLock, attrs);
  const int doneInit = queueInit == 0 ? pthread_mutex_init(&e->doneLock, attrs) : -1;
  if (attrs) pthread_mutexattr_destroy(attrs);
  if (queueInit != 0) {
    mcvMemFree(mem, e);
    return nullptr;
  }
  if (doneInit != 0) {
    pthread_mutex_destroy(&e->queueLock);
    mcvMemFree(mem, e);
    return nullptr;
  }
  if (pthread_cond_init(&e->queueCond, nullptr) != 0) {
    pthread_mutex_destroy(&e->doneLock);
    pthread_mutex_destroy(&e->queueLock);
    mcvMemFree(mem, e);
    return nullptr;
  }
  if (pthread_cond_init(&e->doneCond, nullptr) != 0) {
    pthread_cond_destroy(&e->queueCond);
    pthread_mutex_destroy(&e->doneLock);
    pthread_mutex_destroy(&e->queueLock);
    mcvMemFree(mem, e);
    return nullptr;
  }
  e->taskHead = e->taskCount = 0;
  e->doneHead = e->doneCount = 0;
  e->stop = 0;
  e->threadCount = count;
  for (uint32_t k = 0; k < kMaxThreads; ++k) e->running[k] = -1;
  for (uint32_t k = 0; k < lumi_tasks::kMaxHelpers; ++k) e->helping[k] = -1;
  e->sleeping = e->wakesPending = e->watching = e->sleepingWaiters = e->queueGeneration = 0;

  e->threads = static_cast<pthread_t*>(mcvMemAlloc(mem, count * sizeof(pthread_t)));
  if (!e->threads) {
    DestroySync(e);
    mcvMemFree(mem, e);
    return nullptr;
  }
  for (uint32_t k = 0; k < count; ++k) {
    WorkerStart* start = static_cast<WorkerStart*>(mcvMemAlloc(mem, sizeof(WorkerStart)));
    if (!start) {
      SetStop(e);
      JoinFree(e, k);
      return nullptr;
    }
    start->index = k;
    start->engine = e;
    e->starts[k] = start;
    if (pthread_create(&e->threads[k], nullptr, mcvTaskWorker, start) != 0) {
      SetStop(e);
      JoinFree(e, k);
      return nullptr;
    }
  }
  return e;
}

LUMI_API McvStatus mcvParallelUninit(TaskEngine* e) {
  if (!e) return MCV_ERR_NULL;
  if (!SetStop(e)) return MCV_ERR_STOPPING;
  JoinFree(e, e->threadCount);
  return MCV_OK;
}

LUMI_API int32_t mcvAddTask(TaskEngine* e, McvTaskFunc func, void* arg) {
  if (!e || !func) return MCV_ERR_NULL;
  pthread_mutex_lock(&e->queueLock);
  if (e->stop) {
    pthread_mutex_unlock(&e->queueLock);
    return MCV_ERR_STOPPING;
  }
  if (e->taskCount >= kRingSize) {
    pthread_mutex_unlock(&e->queueLock);
    return MCV_ERR_QUEUE_FULL;
  }
  if (e->nextId > kMaxTaskId) e->nextId = 0;
  TaskSlot& slot = e->taskRing[(e->taskHead + e->taskCount) % kRingSize];
  slot.func = func;
  slot.arg = arg;
  slot.id = e->nextId;
  const int32_t id = static_cast<int32_t>(e->nextId);
  e->nextId++;
  Put(&e->taskCount, e->taskCount + 1);
  Bump(&e->queueGeneration);
  // One task needs one worker: waking them all makes them fight over the queue lock for
  // every task, and a worker already signalled or still looking for work takes a task
  // without being woken. A worker that finishes looks at the ring again before it sleeps,
  // so no queued task is left waiting while a worker is free.
  const bool wake = e->sleeping > e->wakesPending && e->taskCount > e->wakesPending + e->watching;
  if (wake) e->wakesPending++;
  pthread_mutex_unlock(&e->queueLock);
  if (wake) pthread_cond_signal(&e->queueCond);
  return id;
}

LUMI_API McvStatus mcvWaitTask(TaskEngine* e, int32_t id) {
  if (!e) return MCV_ERR_NULL;
  if (id < 0) return MCV_ERR_UNSUPPORTED;
  const uint32_t want = static_cast<uint32_t>(id);
  McvStatus result = MCV_OK;
  pthread_mutex_lock(&e->doneLock);
  e->waiters++;
  for (;;) {
    if (TakeDone(e, want)) break;
    // Not finished: it must be queued or running, or it will never arrive. The generation
    // read in the same hold of the done lock tells whether anything finished meanwhile.
    const uint32_t seen = e->doneGeneration;
    pthread_mutex_unlock(&e->doneLock);
    TaskSlot task;
    int64_t* mark = nullptr;
    const Flight flight = FlightOf(e, want, &task, &mark);
    if (flight == Flight::kTaken) {
      task.func(task.arg);
      pthread_mutex_lock(&e->queueLock);
      PostDone(e, mark, task.id);
      pthread_mutex_unlock(&e->queueLock);
      pthread_mutex_lock(&e->doneLock);
      continue;
    }
    if (flight == Flight::kRunning) Watch(&e->doneGeneration, seen, [] { return true; });
    pthread_mutex_lock(&e->doneLock);
    if (flight == Flight::kNone) {
      if (!TakeDone(e, want)) result = MCV_ERR_UNSUPPORTED;
      break;
    }
    if (flight == Flight::kNeverRuns) {
      result = MCV_ERR_STOPPING;
      break;
    }
    if (e->doneGeneration == seen) {
      e->sleepingWaiters++;
      pthread_cond_wait(&e->doneCond, &e->doneLock);
      e->sleepingWaiters--;
    }
  }
  e->waiters--;
  // A stopping engine may be draining the waiters; it frees the record once the lock is
  // free again, so nothing of the engine is touched after the unlock.
  if (e->waiters == 0) pthread_cond_broadcast(&e->doneCond);
  pthread_mutex_unlock(&e->doneLock);
  return result;
}

LUMI_API uint32_t mcvParallelEngineCores(TaskEngine* e) { return e ? e->threadCount : 0; }

LUMI_API void mcvTaskTestSetNextId(TaskEngine* e, uint32_t id) {
  pthread_mutex_lock(&e->queueLock);
  e->nextId = id;
  pthread_mutex_unlock(&e->queueLock);
}

LUMI_API uint32_t mcvTaskTestStopping(TaskEngine* e) {
  pthread_mutex_lock(&e->queueLock);
  const uint32_t s = e->stop;
  pthread_mutex_unlock(&e->queueLock);
  return s;
}

LUMI_API uint32_t mcvTaskTestWaiters(TaskEngine* e) {
  pthread_mutex_lock(&e->doneLock);
  const uint32_t w = e->waiters;
  pthread_mutex_unlock(&e->doneLock);
  return w;
}

}  // extern "C"
