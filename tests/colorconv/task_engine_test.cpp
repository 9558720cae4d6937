#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../colorconv/task_testing.h"
#include "lumi_tasks.h"
#include "mem_checks.h"
#include "thread_count.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::ManagedBlock;

namespace {

using Clock = std::chrono::steady_clock;

// A latch a task blocks on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts tasks that have started, so the test knows when workers have taken them.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return n_ >= n; });
  }
  int Get() {
    std::lock_guard<std::mutex> lock(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

struct GatedTask {
  Gate gate;
  Counter* started = nullptr;
  std::atomic<bool> finished{false};
};

void RunGated(void* p) {
  auto* t = static_cast<GatedTask*>(p);
  if (t->started) t->started->Add();
  t->gate.Pass();
  t->finished = true;
}

struct FlagTask {
  std::atomic<bool> ran{false};
};

void RunFlag(void* p) { static_cast<FlagTask*>(p)->ran = true; }

void Nothing(void*) {}

struct WriteTask {
  uint32_t* slot;
  uint32_t value;
};

void RunWrite(void* p) {
  auto* t = static_cast<WriteTask*>(p);
  *t->slot = t->value;
}

using lumitest::ThreadsOfProcess;
using lumitest::ThreadsSettleAt;

// Gives each of the engine's two workers a task that blocks until its gate opens, and waits
// until both have started.
void BlockWorkers(TaskEngine* e, GatedTask (&blocked)[2], Counter* started) {
  for (auto& t : blocked) {
    t.started = started;
    ASSERT_GE(mcvAddTask(e, RunGated, &t), 0);
  }
  ASSERT_TRUE(started->WaitFor(2));
}

class TaskEngineTest : public testing::Test {
 protected:
  void TearDown() override { mcvTaskTestSetProcessorCounts(-1, -1); }
};

TEST_F(TaskEngineTest, NullEnginesAreRefused) {
  EXPECT_EQ(mcvParallelUninit(nullptr), MCV_ERR_NULL);
  EXPECT_EQ(mcvAddTask(nullptr, Nothing, nullptr), MCV_ERR_NULL);
  EXPECT_EQ(mcvWaitTask(nullptr, 0), MCV_ERR_NULL);
  EXPECT_EQ(mcvParallelEngineCores(nullptr), 0u);
  mcvTryFireCpu(nullptr);
  mcvTryRestoreCpu(nullptr);

  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(mcvAddTask(e, nullptr, nullptr), MCV_ERR_NULL);
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, ThreadCountFollowsTheProcessorCounts) {
  struct Case {
    int32_t configured, online;
    uint32_t requested, expected;
  };
  const Case cases[] = {{8, 8, 0, 8}, {8, 8, 3, 3}, {8, 8, 32, 8}, {8, 6, 0, 6},
                        {20, 20, 32, 16}, {20, 20, 0, 16}, {1, 1, 4, 1}};
  const int before = ThreadsOfProcess();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.configured << "/" << c.online << " asked " << c.requested);
    mcvTaskTestSetProcessorCounts(c.configured, c.online);
    ManagedBlock mem(1 << 14);
    TaskEngine* e = mcvParallelInit(mem, c.requested);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(mcvParallelEngineCores(e), c.expected);
    EXPECT_EQ(ThreadsSettleAt(before + static_cast<int>(c.expected)), before + static_cast<int>(c.expected));

    // Every worker takes a task at the same time: all of them block at once.
    Counter started;
    std::vector<GatedTask> tasks(c.expected);
    std::vector<int32_t> ids;
    for (auto& t : tasks) {
      t.started = &started;
      ids.push_back(mcvAddTask(e, RunGated, &t));
    }
    EXPECT_TRUE(started.WaitFor(static_cast<int>(c.expected)));
    for (auto& t : tasks) t.gate.Open();
    for (int32_t id : ids) EXPECT_EQ(mcvWaitTask(e, id), MCV_OK);
    EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
    EXPECT_EQ(ThreadsSettleAt(before), before);
  }
}

TEST_F(TaskEngineTest, ManyRoundsCollectedInAnyOrder) {
  ManagedBlock mem(1 << 14);
  TaskEngine* e = mcvParallelInit(mem, 4);
  ASSERT_NE(e, nullptr);
  std::mt19937 rng(7);
  uint32_t results[32];
  WriteTask tasks[32];
  uint32_t value = 1;
  int32_t expectedId = 0;
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + static_cast<int>(rng() % 32);
    std::vector<std::pair<int32_t, int>> ids;
    for (int k = 0; k < n; ++k) {
      results[k] = 0;
      tasks[k] = {&results[k], value + k};
      const int32_t id = mcvAddTask(e, RunWrite, &tasks[k]);
      ASSERT_EQ(id, expectedId++);  // ids are handed out in order
      ids.push_back({id, k});
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    for (auto& [id, k] : ids) {
      ASSERT_EQ(mcvWaitTask(e, id), MCV_OK);
      ASSERT_EQ(results[k], value + k);  // the task's writes are visible after its wait
    }
    // Collected ids are gone: a second wait answers at once instead of hanging.
    EXPECT_EQ(mcvWaitTask(e, ids.front().first), MCV_ERR_UNSUPPORTED);
    value += n;
  }
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, SeveralCallerThreadsShareOneEngine) {
  TaskEngine* e = mcvParallelInit(nullptr, 3);
  ASSERT_NE(e, nullptr);
  auto caller = [e](uint32_t seed, int* failures) {
    std::mt19937 rng(seed);
    uint32_t results[16];
    WriteTask tasks[16];
    for (int round = 0; round < 100; ++round) {
      const int n = 1 + static_cast<int>(rng() % 16);
      int32_t ids[16];
      for (int k = 0; k < n; ++k) {
        results[k] = 0;
        tasks[k] = {&results[k], seed * 1000 + round * 16 + k};
        ids[k] = mcvAddTask(e, RunWrite, &tasks[k]);
        if (ids[k] < 0) ++*failures;
      }
      for (int k = n - 1; k >= 0; --k) {
        if (ids[k] >= 0 && mcvWaitTask(e, ids[k]) != MCV_OK) ++*failures;
        if (results[k] != seed * 1000 + round * 16 + k) ++*failures;
      }
    }
  };
  int f1 = 0, f2 = 0;
  std::thread a(caller, 1, &f1), b(caller, 2, &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

// Every path that takes both locks, side by side: tasks finished by workers and by waiters
// that run their own task, waits that watch a running task and waits that sleep, the test
// queries, and a stop that drains a sleeping waiter. Under ThreadSanitizer a second lock
// order anywhere in the run is reported as a potential deadlock.
TEST_F(TaskEngineTest, BothLocksAreTakenInOneOrderOnEveryPath) {
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  ASSERT_NE(e, nullptr);
  std::atomic<bool> stopPolling{false};
  std::thread poller([&] {
    while (!stopPolling.load()) {
      (void)mcvTaskTestWaiters(e);
      (void)mcvTaskTestStopping(e);
      std::this_thread::yield();
    }
  });
  auto caller = [e](uint32_t seed, int* failures) {
    std::mt19937 rng(seed);
    uint32_t results[8];
    WriteTask tasks[8];
    for (int round = 0; round < 200; ++round) {
      const int n = 1 + static_cast<int>(rng() % 8);
      int32_t ids[8];
      for (int k = 0; k < n; ++k) {
        results[k] = 0;
        tasks[k] = {&results[k], seed * 10000 + round * 8 + k};
        ids[k] = mcvAddTask(e, RunWrite, &tasks[k]);
      }
      // In queued order the first wait usually finds its task next and runs it; backwards
      // the waits mostly find their tasks taken by workers.
      const bool forward = (round & 1) == 0;
      for (int j = 0; j < n; ++j) {
        const int k = forward ? j : n - 1 - j;
        if (ids[k] < 0) {
          RunWrite(&tasks[k]);
        } else if (mcvWaitTask(e, ids[k]) != MCV_OK) {
          ++*failures;
        }
        if (results[k] != seed * 10000 + round * 8 + k) ++*failures;
      }
    }
  };
  int failures[3] = {0, 0, 0};
  {
    std::thread a(caller, 1, &failures[0]), b(caller, 2, &failures[1]), c(caller, 3, &failures[2]);
    a.join();
    b.join();
    c.join();
  }
  for (int f : failures) EXPECT_EQ(f, 0);

  // A waiter asleep on a queued task while the engine stops.
  Counter started;
  GatedTask blocked[2];
  ASSERT_NO_FATAL_FAILURE(BlockWorkers(e, blocked, &started));
  FlagTask ahead, behind;
  ASSERT_GE(mcvAddTask(e, RunFlag, &ahead), 0);
  const int32_t late = mcvAddTask(e, RunFlag, &behind);
  ASSERT_GE(late, 0);
  McvStatus waited = MCV_ERR_NULL;
  std::thread waiter([&] { waited = mcvWaitTask(e, late); });
  const auto entered = Clock::now() + std::chrono::seconds(5);
  while (mcvTaskTestWaiters(e) == 0 && Clock::now() < entered) std::this_thread::yield();
  stopPolling = true;
  poller.join();
  McvStatus stopped = MCV_ERR_NULL;
  std::thread stopper([&] { stopped = mcvParallelUninit(e); });
  while (mcvTaskTestStopping(e) == 0) std::this_thread::yield();
  for (auto& t : blocked) t.gate.Open();
  stopper.join();
  waiter.join();
  EXPECT_EQ(stopped, MCV_OK);
  // Either a worker reached it before the stop or it never runs.
  EXPECT_TRUE(waited == MCV_OK || waited == MCV_ERR_STOPPING) << waited;
  EXPECT_EQ(waited == MCV_OK, behind.ran.load());
}

TEST_F(TaskEngineTest, QueueFullWhileEveryWorkerIsBlockedThenRecovers) {
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  ASSERT_NE(e, nullptr);
  Counter started;
  std::vector<GatedTask> tasks(2 + 32 + 1);
  std::vector<int32_t> ids;
  for (int k = 0; k < 2; ++k) {
    tasks[k].started = &started;
    ids.push_back(mcvAddTask(e, RunGated, &tasks[k]));
  }
  ASSERT_TRUE(started.WaitFor(2));  // both workers hold a task; the ring is empty
  for (int k = 2; k < 34; ++k) {
    tasks[k].started = &started;
    ids.push_back(mcvAddTask(e, RunGated, &tasks[k]));
    ASSERT_EQ(ids.back(), k);
  }
  EXPECT_EQ(mcvAddTask(e, RunGated, &tasks[34]), MCV_ERR_QUEUE_FULL);
  EXPECT_EQ(mcvAddTask(e, RunGated, &tasks[34]), MCV_ERR_QUEUE_FULL);

  tasks[0].gate.Open();         // one worker finishes and takes the next queued task
  ASSERT_TRUE(started.WaitFor(3));
  EXPECT_EQ(mcvWaitTask(e, ids[0]), MCV_OK);
  tasks[34].started = &started;
  const int32_t id = mcvAddTask(e, RunGated, &tasks[34]);
  EXPECT_EQ(id, 34);  // the refusals did not use up ids
  ids.push_back(id);
  FlagTask extra;
  EXPECT_EQ(mcvAddTask(e, RunFlag, &extra), MCV_ERR_QUEUE_FULL);  // full again

  // 34 tasks are outstanding, more than the done ring keeps: collect them as they finish.
  for (size_t k = 1; k < ids.size(); ++k) {
    tasks[k].gate.Open();
    EXPECT_EQ(mcvWaitTask(e, ids[k]), MCV_OK) << k;
  }
  for (auto& t : tasks) EXPECT_TRUE(t.finished.load());
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

// A wait for the task next in the ring need not wait for a worker: with every worker blocked
// it still returns, the task having run on the waiting thread. Tasks further back stay queued
// and keep their order.
TEST_F(TaskEngineTest, AWaitForTheNextQueuedTaskRunsItWhileEveryWorkerIsBlocked) {
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  ASSERT_NE(e, nullptr);
  Counter started;
  GatedTask blocked[2];
  ASSERT_NO_FATAL_FAILURE(BlockWorkers(e, blocked, &started));

  struct OrderTask {
    std::thread::id ranOn;
    std::atomic<int>* clock;
    int at = -1;
  };
  std::atomic<int> clock{0};
  OrderTask tasks[3];
  int32_t ids[3];
  for (int k = 0; k < 3; ++k) {
    tasks[k].clock = &clock;
    ids[k] = mcvAddTask(e, [](void* p) {
      auto* t = static_cast<OrderTask*>(p);
      t->ranOn = std::this_thread::get_id();
      t->at = (*t->clock)++;
    }, &tasks[k]);
    ASSERT_GE(ids[k], 0);
  }
  // The third task is not next: a wait for it would have to run the others first.
  McvStatus third = MCV_ERR_SHUTDOWN;
  std::thread waiter([&] { third = mcvWaitTask(e, ids[2]); });
  const auto entered = Clock::now() + std::chrono::seconds(5);
  while (mcvTaskTestWaiters(e) == 0 && Clock::now() < entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tasks[2].at, -1);

  EXPECT_EQ(mcvWaitTask(e, ids[0]), MCV_OK);
  EXPECT_EQ(tasks[0].ranOn, std::this_thread::get_id());
  EXPECT_EQ(tasks[0].at, 0);
  EXPECT_EQ(mcvWaitTask(e, ids[1]), MCV_OK);
  EXPECT_EQ(tasks[1].ranOn, std::this_thread::get_id());
  waiter.join();  // its task is next now, so it returns while the workers are still blocked
  EXPECT_EQ(third, MCV_OK);
  EXPECT_NE(tasks[2].ranOn, std::this_thread::get_id());
  EXPECT_EQ(tasks[1].at + tasks[2].at, 3);  // 1 and 2: each ran once, after the first
  for (auto& t : blocked) EXPECT_FALSE(t.finished.load());

  for (auto& t : blocked) t.gate.Open();
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, IdsStartAgainAtZeroAfterTheLargest) {
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  ASSERT_NE(e, nullptr);
  mcvTaskTestSetNextId(e, 0x7FFFFFFD);
  FlagTask t[3];
  const int32_t a = mcvAddTask(e, RunFlag, &t[0]);
  const int32_t b = mcvAddTask(e, RunFlag, &t[1]);
  const int32_t c = mcvAddTask(e, RunFlag, &t[2]);
  EXPECT_EQ(a, 0x7FFFFFFD);
  EXPECT_EQ(b, 0x7FFFFFFE);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(mcvWaitTask(e, c), MCV_OK);
  EXPECT_EQ(mcvWaitTask(e, b), MCV_OK);
  EXPECT_EQ(mcvWaitTask(e, a), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, LongFinishedIdsReturnAtOnceInAnyOrder) {
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  FlagTask tasks[20];
  std::vector<int32_t> ids;
  for (auto& t : tasks) ids.push_back(mcvAddTask(e, RunFlag, &t));
  // One worker takes tasks in order; the waiting thread may run the last one itself while the
  // worker is still on the one before, so let every task finish before the ids are collected.
  ASSERT_EQ(mcvWaitTask(e, ids.back()), MCV_OK);
  auto all_ran = [&] {
    for (auto& t : tasks)
      if (!t.ran.load()) return false;
    return true;
  };
  for (const auto until = Clock::now() + std::chrono::seconds(5); !all_ran() && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto& t : tasks) EXPECT_TRUE(t.ran.load());
  const int order[] = {7, 0, 18, 3, 12, 1, 2, 17, 9, 4, 5, 16, 6, 8, 15, 10, 11, 14, 13};
  const auto start = Clock::now();
  for (int k : order) EXPECT_EQ(mcvWaitTask(e, ids[k]), MCV_OK) << k;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (int k : order) EXPECT_EQ(mcvWaitTask(e, ids[k]), MCV_ERR_UNSUPPORTED) << k;
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, WaitsForIdsThatCannotArriveReturnAnError) {
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(mcvWaitTask(e, 0), MCV_ERR_UNSUPPORTED);     // never issued
  EXPECT_EQ(mcvWaitTask(e, 12345), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(mcvWaitTask(e, -4), MCV_ERR_UNSUPPORTED);    // an error code, not an id

  // 33 tasks finish with none collected: the last id is dropped.
  std::vector<GatedTask> tasks(33);
  std::vector<int32_t> ids;
  Counter started;
  tasks[0].started = &started;
  ids.push_back(mcvAddTask(e, RunGated, &tasks[0]));
  ASSERT_TRUE(started.WaitFor(1));
  for (int k = 1; k < 33; ++k) ids.push_back(mcvAddTask(e, RunGated, &tasks[k]));
  for (int32_t id : ids) ASSERT_GE(id, 0);
  for (int k = 0; k < 32; ++k) tasks[k].gate.Open();

  testing::internal::CaptureStdout();
  McvStatus lost = MCV_OK;
  std::thread waiter([&] { lost = mcvWaitTask(e, ids[32]); });  // waits while it runs
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  tasks[32].gate.Open();
  waiter.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lost, MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(out, "Task lost\n");
  for (int k = 31; k >= 0; --k) EXPECT_EQ(mcvWaitTask(e, ids[k]), MCV_OK) << k;
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(TaskEngineTest, UninitWithTasksQueuedBehindBlockedWorkers) {
  ManagedBlock mem(1 << 14);
  const int threadsBefore = ThreadsOfProcess();
  TaskEngine* e = mcvParallelInit(mem, 2);
  ASSERT_NE(e, nullptr);
  Counter started;
  GatedTask blocked[2];
  ASSERT_NO_FATAL_FAILURE(BlockWorkers(e, blocked, &started));
  FlagTask queued[5];
  int32_t queuedIds[5];
  for (int k = 0; k < 5; ++k) queuedIds[k] = mcvAddTask(e, RunFlag, &queued[k]);

  // A thread waiting for a queued task learns that it will never run.
  McvStatus waited = MCV_OK;
  std::thread waiter([&] { waited = mcvWaitTask(e, queuedIds[2]); });
  const auto entered = Clock::now() + std::chrono::seconds(5);
  while (mcvTaskTestWaiters(e) == 0 && Clock::now() < entered) std::this_thread::yield();
  EXPECT_EQ(mcvTaskTestWaiters(e), 1u);

  McvStatus first = MCV_ERR_SHUTDOWN;
  std::thread stopper([&] { first = mcvParallelUninit(e); });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!mcvTaskTestStopping(e) && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(mcvTaskTestStopping(e));
  EXPECT_EQ(mcvParallelUninit(e), MCV_ERR_STOPPING);  // the first call is still joining
  FlagTask late;
  EXPECT_EQ(mcvAddTask(e, RunFlag, &late), MCV_ERR_STOPPING);

  for (auto& t : blocked) t.gate.Open();
  stopper.join();
  waiter.join();
  EXPECT_EQ(first, MCV_OK);
  EXPECT_EQ(waited, MCV_ERR_STOPPING);
  for (auto& t : blocked) EXPECT_TRUE(t.finished.load());  // running tasks complete
  for (auto& t : queued) EXPECT_FALSE(t.ran.load());       // queued ones never run
  EXPECT_FALSE(late.ran.load());
  EXPECT_EQ(ThreadsSettleAt(threadsBefore), threadsBefore);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
}

TEST_F(TaskEngineTest, EveryAllocationFailureOfInitLeavesNothingBehind) {
  ManagedBlock mem(1 << 14);
  const int threadsBefore = ThreadsOfProcess();
  TaskEngine* e = nullptr;
  const int allocations = ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        e = mcvParallelInit(mem, 3);
        // Workers started before the failure are stopped and joined again.
        EXPECT_EQ(ThreadsSettleAt(threadsBefore + (e ? 3 : 0)), threadsBefore + (e ? 3 : 0));
        return e ? 0 : 4;
      },
      [&] { EXPECT_EQ(mcvParallelUninit(e), MCV_OK); });
  EXPECT_EQ(allocations, 1 + 1 + 3);  // record, thread table, one start record per worker
  EXPECT_EQ(ThreadsSettleAt(threadsBefore), threadsBefore);
}

TEST_F(TaskEngineTest, MemoryWrappersUseTheHandleOrTheCHeap) {
  ManagedBlock mem(1 << 12);
  void* p = mcvMemAlloc(mem, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(mem.Contains(p, 100));
  EXPECT_EQ(MMemTestLiveBlocks(mem), 1);
  mcvMemFree(mem, p);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);

  const long heapBlocks = MMemTestLiveBlocks(nullptr);
  void* q = mcvMemAlloc(nullptr, 100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), heapBlocks);  // not the platform heap
  mcvMemFree(nullptr, q);
  mcvMemFree(nullptr, nullptr);
}

}  // namespace
