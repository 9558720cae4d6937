/*
 * Checks the memory pool, the event and the thread wrappers the stitch code builds on. The pool
 * tests lay a manager over a byte block the test owns, allocate through it and compare addresses,
 * log lines and the manager's own counts of live blocks and errors. The event tests drive one flag
 * from a single thread and then across threads, where a lost signal would show as a hang rather
 * than a failed check. Threads are joined before their results are read or the events and pools
 * they use are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../StitchEngine/SEK/SEKThread.h"
#include "lumi_stitch.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "plat_log.h"

using lumitest::CountLogLines;
using lumitest::HeapLeakCheck;
using lumitest::LogCapture;

namespace {


TEST(StitchPool, RefusesBlocksWithoutRoomAndMisalignedBlocks) {
  // Aligned to 16 so that the size alone can be the reason for a refusal below.
  alignas(16) static uint8_t small[64];
  EXPECT_EQ(MMemMgrCreate_EX(nullptr, 1 << 20), nullptr);
  // Even 20 bytes are refused: a block must have room beyond the header, not just for it.
  for (int size : {0, 15, 16, 19, 20})
    EXPECT_EQ(MMemMgrCreate_EX(small, size), nullptr) << size;
  std::vector<uint8_t> block((1 << 20) + 8);
  // Steps one byte on only if the vector's data is 8-aligned, and the 8 spare bytes keep the
  // claimed 1 MiB inside the vector.
  uint8_t* odd = block.data() + (reinterpret_cast<uintptr_t>(block.data()) % 8 == 0 ? 1 : 0);
  EXPECT_EQ(MMemMgrCreate_EX(odd, 1 << 20), nullptr);
}

TEST(StitchPool, PoolIsTheBlockAndAllocationsStayInsideBehindTheHeader) {
  std::vector<uint8_t> block(4 << 20);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_EQ(static_cast<void*>(pool), block.data());
  ASSERT_NE(pool->hMemMgr, nullptr);
  // The first address an allocation may have: past the header, taken as the larger of the struct's
  // size and 20 bytes.
  const uint8_t* lo = block.data() + (sizeof(MemMgrEx) > 20 ? sizeof(MemMgrEx) : 20);
  std::vector<void*> got;
  for (uint32_t size : {1u, 8u, 100u, 4096u, 1u << 20}) {
    void* p = MMemAlloc_EX(pool, size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_GE(static_cast<uint8_t*>(p), lo);
    EXPECT_LE(static_cast<uint8_t*>(p) + size, block.data() + block.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    std::memset(p, 0x11, size);
    got.push_back(p);
  }
  // One live block per size, so the pool's own setup does not count as an allocation.
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 5);
  for (void* p : got) MMemFree_EX(pool, p);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  EXPECT_EQ(MMemTestErrors(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
  // Read without a manager argument, since the pool's manager is already gone here.
  EXPECT_EQ(MMemTestLastDestroyLeaks(), 0);
  MMemMgrDestroy_EX(nullptr);
}

TEST(StitchPool, ExhaustedPoolLogsOncePerFailedCallAndHeapFailsSilently) {
  LogCapture log;
  std::vector<uint8_t> block(64 << 10);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(MMemAlloc_EX(pool, 1 << 20), nullptr);
  EXPECT_EQ(MMemAlloc_EX(pool, 1 << 20), nullptr);
  // 1 << 20 is 1048576, more than the whole 64 KiB block, so both requests must fail and each logs
  // its own line.
  EXPECT_EQ(CountLogLines("RSE_: no memery: 1048576"), 2);
  EXPECT_EQ(CountLogLines("RSE_: --- line "), 2);
  MMemMgrDestroy_EX(pool);

  HeapLeakCheck leaks;
  // Drops the lines of the exhausted pool, so the count of 0 below speaks for the heap failure
  // alone.
  PlatLogTestClear();
  // A null manager selects the heap. The failure hits one call: the same request right after it
  // succeeds without disarming.
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(MMemAlloc_EX(nullptr, 64), nullptr);
  EXPECT_EQ(PlatLogTestLineCount(), 0);
  void* p = MMemAlloc_EX(nullptr, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(leaks.Delta(), 1);
  MMemFree_EX(nullptr, p);
}

// Every allocation and release from two threads goes through the pool's lock: blocks never
// overlap, the manager's books balance, and nothing is damaged.
TEST(StitchPool, TwoThreadsAllocateAndFreeThroughOnePool) {
  std::vector<uint8_t> block(8 << 20);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  std::atomic<int> bad{0};
  auto work = [&](uint8_t tag, uint32_t base) {
    std::vector<std::pair<uint8_t*, uint32_t>> held;
    for (int round = 0; round < 3000; ++round) {
      // Sizes run from base to base + 768, so 24 to 792 in one thread and 200 to 968 in the other.
      // With at most 17 blocks held by each, under 30 KB is requested at a time, and a null result
      // cannot mean a full pool.
      const uint32_t size = base + static_cast<uint32_t>(round % 97) * 8;
      auto* p = static_cast<uint8_t*>(MMemAlloc_EX(pool, size));
      if (!p) {
        ++bad;
        continue;
      }
      if (p < block.data() || p + size > block.data() + block.size()) ++bad;
      std::memset(p, tag, size);
      held.push_back({p, size});
      // The oldest block is checked only after 16 newer ones were filled, which leaves time for an
      // overlapping block of either thread to overwrite its tag.
      if (held.size() > 16) {
        for (uint32_t k = 0; k < held.front().second; ++k)
          if (held.front().first[k] != tag) {
            ++bad;
            break;
          }
        MMemFree_EX(pool, held.front().first);
        held.erase(held.begin());
      }
    }
    // Up to 16 blocks are still held after the last round; without this the live count could not
    // return to 0.
    for (auto& h : held) MMemFree_EX(pool, h.first);
  };
  std::thread a(work, 0xA1, 24), b(work, 0xB2, 200);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  EXPECT_EQ(MMemTestErrors(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

TEST(StitchEvent, SignalBeforeWaitReturnsAtOnceAndClears) {
  HeapLeakCheck leaks;
  AutoEvent* e = RSE_MEventCreate(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bSignaled, 0);
  EXPECT_EQ(RSE_MEventSignal(e), 0);
  EXPECT_EQ(e->bSignaled, 1);
  EXPECT_EQ(RSE_MEventWait(e, -1), 0);
  EXPECT_EQ(e->bSignaled, 0);
  // Timeout 0 on a clear event returns at once.
  const auto t0 = std::chrono::steady_clock::now();
  // The result is 0 with or without a signal, so the elapsed time is what shows that the wait did
  // not block.
  EXPECT_EQ(RSE_MEventWait(e, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Timeout 0 also consumes a pending signal.
  RSE_MEventSignal(e);
  EXPECT_EQ(RSE_MEventWait(e, 0), 0);
  EXPECT_EQ(e->bSignaled, 0);
  EXPECT_EQ(RSE_MEventDestroy(e), 0);
}

TEST(StitchEvent, TwoSignalsMergeSoTheSecondWaitBlocks) {
  HeapLeakCheck leaks;
  AutoEvent* e = RSE_MEventCreate(0);
  ASSERT_NE(e, nullptr);
  RSE_MEventSignal(e);
  RSE_MEventSignal(e);
  // The event holds one flag, not a count, so this wait uses up both signals.
  EXPECT_EQ(RSE_MEventWait(e, -1), 0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(RSE_MEventWait(e, -1), 0);
    woke = true;
  });
  // A waiter that starts late cannot fail the next check, because woke stays false until the
  // signal after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke.load());
  RSE_MEventSignal(e);
  waiter.join();
  EXPECT_TRUE(woke.load());
  RSE_MEventDestroy(e);
}

TEST(StitchEvent, NullEventsAndThreadCalls) {
  EXPECT_EQ(RSE_MEventDestroy(nullptr), 2);
  EXPECT_EQ(RSE_MEventWait(nullptr, -1), 2);
  EXPECT_EQ(RSE_MEventSignal(nullptr), 2);
  EXPECT_EQ(RSE_MThreadCreate(nullptr, nullptr), 0u);
  // Thread id 0, which a refused create returns, is accepted here and by the next call.
  EXPECT_EQ(RSE_MThreadExit(0), 0);
  EXPECT_EQ(RSE_MThreadDestory(0), 0);
}

// Ping-pong between two threads: every signal is seen by exactly one wait, none is lost.
TEST(StitchEvent, PingPongLosesNoSignal) {
  HeapLeakCheck leaks;
  AutoEvent* ping = RSE_MEventCreate(0);
  AutoEvent* pong = RSE_MEventCreate(0);
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 20000;
  struct Arg {
    AutoEvent* ping;
    AutoEvent* pong;
    int seen;
  } arg{ping, pong, 0};
  RseThreadId t = RSE_MThreadCreate(
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        for (int i = 0; i < kRounds; ++i) {
          RSE_MEventWait(a->ping, -1);
          // A plain int is enough: only the thread writes it, and the test reads it after the
          // join.
          ++a->seen;
          RSE_MEventSignal(a->pong);
        }
        return nullptr;
      },
      &arg);
  ASSERT_NE(t, 0u);
  for (int i = 0; i < kRounds; ++i) {
    // Each side signals only after the other has answered, so no two signals can merge and the
    // rounds must match exactly.
    RSE_MEventSignal(ping);
    RSE_MEventWait(pong, -1);
  }
  EXPECT_EQ(RSE_MThreadExit(t), 0);
  EXPECT_EQ(arg.seen, kRounds);
  RSE_MEventDestroy(ping);
  RSE_MEventDestroy(pong);
}

// Many rapid signals against one waiter: the waiter always ends, and sees at most as many
// wake-ups as signals.
TEST(StitchEvent, RapidSignalsMergeForOneWaiter) {
  HeapLeakCheck leaks;
  AutoEvent* e = RSE_MEventCreate(0);
  ASSERT_NE(e, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0};
  std::thread waiter([&] {
    do {
      RSE_MEventWait(e, -1);
      ++wakes;
    } while (!stop);
  });
  for (int i = 0; i < 5000; ++i) RSE_MEventSignal(e);
  // Must come before the last signal. Otherwise the waiter could consume that signal, still read
  // stop as false and wait for ever.
  stop = true;
  RSE_MEventSignal(e);
  waiter.join();
  EXPECT_GE(wakes.load(), 1);
  // 5000 signals in the loop and the final one; merging can only lower the number of wake-ups.
  EXPECT_LE(wakes.load(), 5001);
  RSE_MEventDestroy(e);
}

TEST(StitchThread, CreateRunsTheRoutineAndExitJoinsIt) {
  std::atomic<int> ran{0};
  RseThreadId t = RSE_MThreadCreate(
      [](void* p) -> void* {
        static_cast<std::atomic<int>*>(p)->store(7);
        return nullptr;
      },
      &ran);
  ASSERT_NE(t, 0u);
  // Called by the creating thread, this waits for the routine to end; without the join the load
  // below could still read 0.
  EXPECT_EQ(RSE_MThreadExit(t), 0);
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
