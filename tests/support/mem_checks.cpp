/*
 * Turns the memory manager's test counters into test failures for leaks, damaged guards and bad
 * frees. The heap check compares counts with those taken at its start, so earlier errors are not
 * charged to its scope, while a managed block must end at zero. The allocation driver arms one
 * failure per round and stops at the first round that never reaches it.
 */
#include "mem_checks.h"

#include <gtest/gtest.h>

namespace lumitest {

HeapLeakCheck::HeapLeakCheck() : blocks_(MMemTestLiveBlocks(nullptr)), errors_(MMemTestErrors(nullptr)) {}

HeapLeakCheck::~HeapLeakCheck() {
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), blocks_) << "heap blocks leaked (or freed twice)";
  EXPECT_EQ(MMemTestErrors(nullptr), errors_) << "damaged guard bytes or bad frees on the heap";
}

long HeapLeakCheck::Delta() const { return MMemTestLiveBlocks(nullptr) - blocks_; }

// buffer_ is declared before handle_, so the storage already exists when the manager is created
// over it.
ManagedBlock::ManagedBlock(size_t size) : buffer_(size), handle_(MMemMgrCreate(buffer_.data(), size)) {
  EXPECT_NE(handle_, nullptr);
}

ManagedBlock::~ManagedBlock() {
  if (!handle_) return;
  EXPECT_EQ(MMemTestLiveBlocks(handle_), 0) << "blocks leaked from a managed block";
  EXPECT_EQ(MMemTestErrors(handle_), 0) << "damaged guard bytes or bad frees in a managed block";
  EXPECT_EQ(MMemTestCheckGuards(handle_), 0);
  MMemMgrDestroy(handle_);
}

bool ManagedBlock::Contains(const void* p, size_t bytes) const {
  auto* b = static_cast<const uint8_t*>(p);
  return b >= begin() && b + bytes <= end();
}

int ExpectEveryAllocationFailureClean(MemHandle mem, const std::function<int()>& attempt,
                                      const std::function<void()>& undo, int expected_code) {
  for (long n = 1; n < 100000; ++n) {
    const long live = MMemTestLiveBlocks(mem);
    MMemTestResetAllocCount(mem);
    MMemTestFailAt(mem, n, 0);
    const int code = attempt();
    // An attempt with three allocations fails at n = 1, 2 and 3; at n = 4 made is 3, so 3 is
    // returned.
    const long made = MMemTestAllocCount(mem);
    MMemTestFailAt(mem, 0, 0);
    if (made < n) {  // the injected failure was never reached: this run is the clean one
      EXPECT_EQ(code, 0) << "attempt without an injected failure did not succeed";
      undo();
      EXPECT_EQ(MMemTestLiveBlocks(mem), live) << "successful attempt leaked after undo";
      return static_cast<int>(made);
    }
    EXPECT_EQ(code, expected_code) << "allocation " << n << " failed";
    EXPECT_EQ(MMemTestLiveBlocks(mem), live) << "allocation " << n << " failed and blocks leaked";
    if (code == 0) undo();
  }
  ADD_FAILURE() << "attempt never succeeded";
  return -1;
}

}  // namespace lumitest
