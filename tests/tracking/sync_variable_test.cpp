/*
 * Tests the lock wrapper in its required order: initialise, lock, unlock, then tear down. One
 * thread checks return codes and allocation counts, then further threads check that the lock
 * really excludes others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lumi_tracking.h"
#include "mem_checks.h"

namespace {

SyncVariable g_global_lock;

TEST(SyncVariable, LifecycleReturnsZeroAndAllocatesNothing) {
  lumitest::HeapLeakCheck leaks;
  const long before = MMemTestAllocCount(nullptr);
  struct Owner {
    int value;
    SyncVariable lock;
  } owner{};
  // One lock sits inside a struct and the other is a global, so both kinds of storage are covered.
  for (SyncVariable* v : {&owner.lock, &g_global_lock}) {
    EXPECT_EQ(InitSynVariable(v), 0);
    EXPECT_EQ(LockSynVariable(v), 0);
    EXPECT_EQ(UnLockSynVariable(v), 0);
    EXPECT_EQ(UnSynVariable(v), 0);
  }
  EXPECT_EQ(MMemTestAllocCount(nullptr), before);
}

TEST(SyncVariable, SecondThreadWaitsForTheHolder) {
  SyncVariable v;
  ASSERT_EQ(InitSynVariable(&v), 0);
  ASSERT_EQ(LockSynVariable(&v), 0);
  // Atomic because this thread reads it while the other may be writing.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    LockSynVariable(&v);
    entered = true;
    UnLockSynVariable(&v);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  UnLockSynVariable(&v);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(UnSynVariable(&v), 0);
}

TEST(SyncVariable, ProtectsACounterUnderContention) {
  SyncVariable v;
  InitSynVariable(&v);
  // A plain long, so only the lock prevents lost increments; 4 threads of 20000 must give exactly
  // 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        LockSynVariable(&v);
        ++counter;
        UnLockSynVariable(&v);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000);
  UnSynVariable(&v);
}

}  // namespace
