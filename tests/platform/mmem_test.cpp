/*
 * Drives MMemAlloc and MMemFree over blocks the caller supplies and, with a null handle, over the
 * heap. The block comes either wrapped in ManagedBlock or as raw storage passed to MMemMgrCreate,
 * which then has to outlive the handle. Results are judged by the returned addresses, by the bytes
 * found in the memory and by the MMemTest counters. Those counters are asked per handle, so they
 * are read before MMemMgrDestroy, except for the leak count, which takes no handle and is read
 * after it. The copy and set test needs no manager at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mem_checks.h"
#include "mmem.h"
#include "mmem_testing.h"

using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

TEST(MemoryManager, AllocationsAreAlignedDistinctAndInsideTheBlock) {
  ManagedBlock block(1 << 16);
  std::vector<uint8_t*> ptrs;
  // Odd sizes are mixed in so that alignment cannot come from round requests: the block after the
  // 13-byte one must still start at a multiple of 8.
  for (size_t size : {1u, 7u, 8u, 13u, 100u, 1000u, 3u}) {
    auto* p = static_cast<uint8_t*>(MMemAlloc(block, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(block.Contains(p, size));
    std::memset(p, 0x11, size);  // the whole request is writable without touching the guards
    ptrs.push_back(p);
  }
  // Seven pointers give 7 * 6 / 2 = 21 pairs, and an address handed out twice fails at least one
  // of them.
  for (size_t i = 0; i < ptrs.size(); ++i)
    for (size_t j = i + 1; j < ptrs.size(); ++j) EXPECT_NE(ptrs[i], ptrs[j]);
  EXPECT_EQ(MMemTestLiveBlocks(block), static_cast<long>(ptrs.size()));
  for (auto* p : ptrs) MMemFree(block, p);
}

TEST(MemoryManager, ExhaustionReturnsNullAndFreedSpaceIsReused) {
  ManagedBlock block(4096);
  std::vector<void*> ptrs;
  while (void* p = MMemAlloc(block, 100)) ptrs.push_back(p);
  // Must stop the test on failure, because ptrs[3] is indexed below.
  ASSERT_GT(ptrs.size(), 10u);
  EXPECT_EQ(MMemAlloc(block, 100), nullptr);
  EXPECT_EQ(MMemAlloc(block, 1u << 20), nullptr);
  MMemFree(block, ptrs[3]);
  void* again = MMemAlloc(block, 100);
  // The block was full, so the hole left by ptrs[3] is the one place that fits. As both names hold
  // the same address, the loop below frees it once.
  EXPECT_EQ(again, ptrs[3]);
  for (auto* p : ptrs) MMemFree(block, p);
}

TEST(MemoryManager, FreedNeighboursCoalesceIntoOneLargeBlock) {
  // After freeing everything in a scrambled order the whole arena must be one block again.
  ManagedBlock block(1 << 15);
  // 32768 - 1024 = 31744 bytes fit only while the free space is nearly one piece; the 1024 leave
  // room for what the manager keeps in the block.
  void* whole = MMemAlloc(block, (1 << 15) - 1024);
  ASSERT_NE(whole, nullptr);
  MMemFree(block, whole);

  std::vector<void*> ptrs;
  // Sizes 200 to 263 add up to 14816 bytes, less than half the block.
  for (int i = 0; i < 64; ++i) ptrs.push_back(MMemAlloc(block, 200 + i));
  std::mt19937 rng(7);
  std::shuffle(ptrs.begin(), ptrs.end(), rng);
  for (auto* p : ptrs) MMemFree(block, p);
  void* again = MMemAlloc(block, (1 << 15) - 1024);
  // A fragment left unmerged would make this request fail or move it to another address.
  EXPECT_EQ(again, whole);
  MMemFree(block, again);
}

TEST(MemoryManager, RandomWorkloadKeepsContentsIntact) {
  ManagedBlock block(1 << 18);
  // One block in use: each of the n bytes at p must still hold tag when the block is freed.
  struct Live {
    uint8_t* p;
    size_t n;
    uint8_t tag;
  };
  std::vector<Live> live;
  std::mt19937 rng(42);
  for (int step = 0; step < 4000; ++step) {
    // The empty test comes first because the other branch takes a remainder by live.size(), which
    // must not be zero. About two steps in three allocate, so the block fills up over the run.
    if (live.empty() || rng() % 3 != 0) {
      size_t n = 1 + rng() % 700;
      auto* p = static_cast<uint8_t*>(MMemAlloc(block, n));
      // Null is expected here: some 1300 more allocations than frees, at about 350 bytes each,
      // would need far more than the block's 262144 bytes.
      if (!p) continue;
      uint8_t tag = static_cast<uint8_t>(rng());
      std::memset(p, tag, n);
      live.push_back({p, n, tag});
    } else {
      size_t i = rng() % live.size();
      // Checked before the free, which overwrites the contents with its own pattern.
      for (size_t b = 0; b < live[i].n; ++b) ASSERT_EQ(live[i].p[b], live[i].tag) << "block contents changed";
      MMemFree(block, live[i].p);
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  EXPECT_EQ(MMemTestCheckGuards(block), 0);
  for (auto& l : live) MMemFree(block, l.p);
}

TEST(MemoryManager, TooSmallOrNullBlockGivesNoManager) {
  uint8_t tiny[16];
  EXPECT_EQ(MMemMgrCreate(tiny, sizeof tiny), nullptr);
  EXPECT_EQ(MMemMgrCreate(nullptr, 1 << 20), nullptr);
}

TEST(MemoryManager, UnalignedBlockStillGivesAlignedMemory) {
  // Three spare bytes keep the full 8192 available behind the shifted start. The vector's storage
  // is suitably aligned, so adding 3 makes the address odd.
  std::vector<uint8_t> raw(8192 + 3);
  MemHandle h = MMemMgrCreate(raw.data() + 3, 8192);
  ASSERT_NE(h, nullptr);
  void* p = MMemAlloc(h, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_GE(static_cast<uint8_t*>(p), raw.data() + 3);
  MMemFree(h, p);
  MMemMgrDestroy(h);
}

TEST(MemoryManager, DestroyReportsLeakedBlocks) {
  std::vector<uint8_t> raw(4096);
  MemHandle h = MMemMgrCreate(raw.data(), raw.size());
  // The results are dropped on purpose, leaving two blocks live when the manager is destroyed.
  MMemAlloc(h, 10);
  MMemAlloc(h, 20);
  MMemMgrDestroy(h);
  EXPECT_EQ(MMemTestLastDestroyLeaks(), 2);
}

TEST(MemoryManager, OverrunAndBadFreesAreCounted) {
  std::vector<uint8_t> raw(4096);
  MemHandle h = MMemMgrCreate(raw.data(), raw.size());
  auto* p = static_cast<uint8_t*>(MMemAlloc(h, 10));
  p[10] = 0;  // one byte past the request
  // Looking at the guards does not itself count as an error: the counter below stands at 1 after
  // both this check and the free.
  EXPECT_EQ(MMemTestCheckGuards(h), 1);
  MMemFree(h, p);
  EXPECT_EQ(MMemTestErrors(h), 1);
  // No allocation happens in between, so p still names a freed block and not a new one.
  MMemFree(h, p);  // twice
  EXPECT_EQ(MMemTestErrors(h), 2);
  int local;
  MMemFree(h, &local);  // not from this manager
  EXPECT_EQ(MMemTestErrors(h), 3);
  MMemMgrDestroy(h);
}

TEST(MemoryManager, PoisonMarksFreshAndFreedMemory) {
  ManagedBlock block(4096);
  auto* p = static_cast<uint8_t*>(MMemAlloc(block, 32));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0xCD);
  MMemFree(block, p);
  EXPECT_EQ(p[0], 0xDD);  // still inside the caller's block, so readable
}

TEST(MemoryManager, FailAtHitsExactlyTheNthAllocation) {
  // The value 1 is just a flag for the second pass and is never used as a handle; the first pass
  // runs the same steps on the heap.
  for (MemHandle which : {MemHandle{nullptr}, MemHandle{reinterpret_cast<void*>(1)}}) {
    std::vector<uint8_t> raw(8192);
    MemHandle h = which ? MMemMgrCreate(raw.data(), raw.size()) : nullptr;
    HeapLeakCheck leaks;
    // The last argument selects the kind of failure: 0 fails the third allocation alone, 1 fails
    // the given one and those after it.
    MMemTestFailAt(h, 3, 0);
    void* a = MMemAlloc(h, 8);
    void* b = MMemAlloc(h, 8);
    void* c = MMemAlloc(h, 8);
    void* d = MMemAlloc(h, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr) << "a one-shot failure must not persist";
    // Counting restarts here, so e is allocation one and passes although four came before it.
    MMemTestFailAt(h, 2, 1);
    void* e = MMemAlloc(h, 8);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(MMemAlloc(h, 8), nullptr);
    EXPECT_EQ(MMemAlloc(h, 8), nullptr);
    // Ends the lasting failure by hand, since the heap pass has no manager whose destruction could
    // end it.
    MMemTestFailAt(h, 0, 0);
    for (void* p : {a, b, d, e}) MMemFree(h, p);
    if (h) MMemMgrDestroy(h);
  }
}

TEST(MemoryManager, NullFreeAndZeroSizeAreHarmless) {
  HeapLeakCheck leaks;
  MMemFree(nullptr, nullptr);
  ManagedBlock block(1024);
  MMemFree(block, nullptr);
  // A zero-size request still yields a real pointer that has to be freed.
  void* z = MMemAlloc(block, 0);
  EXPECT_NE(z, nullptr);
  MMemFree(block, z);
  void* hz = MMemAlloc(nullptr, 0);
  EXPECT_NE(hz, nullptr);
  MMemFree(nullptr, hz);
}

TEST(MemoryManager, HeapCountsBlocksAndBytes) {
  // Heap counters may already be above zero, so the test compares against a baseline. The byte
  // count grows by exactly the 123 requested, without rounding or overhead.
  long blocks = MMemTestLiveBlocks(nullptr);
  long long bytes = MMemTestLiveBytes(nullptr);
  void* p = MMemAlloc(nullptr, 123);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), blocks + 1);
  EXPECT_EQ(MMemTestLiveBytes(nullptr), bytes + 123);
  MMemFree(nullptr, p);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), blocks);
}

TEST(MemoryManager, HeapIsSafeFromManyThreads) {
  HeapLeakCheck leaks;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread has its
    // own generator and list, which leaves the heap as the shared part.
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      std::vector<uint8_t*> mine;
      for (int i = 0; i < 2000; ++i) {
        if (mine.size() < 16 && rng() % 2) {
          size_t n = 1 + rng() % 500;
          auto* p = static_cast<uint8_t*>(MMemAlloc(nullptr, n));
          if (p) {
            std::memset(p, t, n);
            mine.push_back(p);
          }
        } else if (!mine.empty()) {
          MMemFree(nullptr, mine.back());
          mine.pop_back();
        }
      }
      for (auto* p : mine) MMemFree(nullptr, p);
    });
  }
  // Joining comes before leaks goes out of scope, so no thread is still allocating then.
  for (auto& th : threads) th.join();
}

TEST(MemoryManager, CopyIsAMoveAndSetUsesTheLowByte) {
  uint8_t buf[32];
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(i);
  MMemCpy(buf, buf + 4, 20);  // overlapping, destination below the source
  for (int i = 0; i < 20; ++i) EXPECT_EQ(buf[i], i + 4);
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(i);
  // A plain front-to-back copy would fail here: buf[4] becomes 0 first and is then read again for
  // buf[8], giving 0 where 4 is expected.
  MMemCpy(buf + 4, buf, 20);  // and above it
  for (int i = 0; i < 20; ++i) EXPECT_EQ(buf[i + 4], i);
  MMemSet(buf, 0x1FF, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0xFF);
  // Index 8 lies just past the 8 bytes set and still holds the 4 from the copy above.
  EXPECT_EQ(buf[8], 4);
}

TEST(MemoryManager, ManagersOverSlicesOfOneBlockAreIndependent) {
  std::vector<uint8_t> raw(1 << 14);
  MemHandle a = MMemMgrCreate(raw.data(), raw.size() / 2);
  MemHandle b = MMemMgrCreate(raw.data() + raw.size() / 2, raw.size() / 2);
  std::vector<uint8_t*> pa, pb;
  while (auto* p = static_cast<uint8_t*>(MMemAlloc(a, 64))) pa.push_back(p);
  while (auto* p = static_cast<uint8_t*>(MMemAlloc(b, 64))) pb.push_back(p);
  // Written with + 1, this means p + 64 may equal the middle of raw but not pass it.
  for (auto* p : pa) EXPECT_LT(p + 64, raw.data() + raw.size() / 2 + 1);
  for (auto* p : pb) EXPECT_GE(p, raw.data() + raw.size() / 2);
  for (auto* p : pa) MMemFree(a, p);
  // With a emptied and b still full, b's unchanged count shows that frees in one slice leave the
  // other alone.
  EXPECT_EQ(MMemTestLiveBlocks(a), 0);
  EXPECT_EQ(MMemTestLiveBlocks(b), static_cast<long>(pb.size()));
  for (auto* p : pb) MMemFree(b, p);
  MMemMgrDestroy(a);
  MMemMgrDestroy(b);
}

}  // namespace
