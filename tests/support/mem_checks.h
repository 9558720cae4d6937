// Memory-manager controls for tests: leak checks on the heap and on managed blocks, and
// the "fail every allocation in turn" driver.
#ifndef LUMI_TESTS_SUPPORT_MEM_CHECKS_H
#define LUMI_TESTS_SUPPORT_MEM_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "mmem.h"
#include "mmem_testing.h"

namespace lumitest {

// Fails the test when the heap has more (or fewer) live blocks at the end of the scope than
// at its start, or when the heap saw a damaged guard or a bad free meanwhile.
class HeapLeakCheck {
 public:
  HeapLeakCheck();
  ~HeapLeakCheck();
  long Delta() const;

 private:
  long blocks_;
  long errors_;
};

// A memory manager over a block of its own; at the end every block must be freed and every
// guard intact.
class ManagedBlock {
 public:
  explicit ManagedBlock(size_t size);
  ~ManagedBlock();
  ManagedBlock(const ManagedBlock&) = delete;
  ManagedBlock& operator=(const ManagedBlock&) = delete;

  MemHandle handle() const { return handle_; }
  operator MemHandle() const { return handle_; }
  const uint8_t* begin() const { return buffer_.data(); }
  const uint8_t* end() const { return buffer_.data() + buffer_.size(); }
  bool Contains(const void* p, size_t bytes = 1) const;

 private:
  std::vector<uint8_t> buffer_;
  MemHandle handle_;
};

// Runs `attempt` with the n-th allocation on `mem` failing, for n = 1, 2, ... until an
// attempt succeeds with no injected failure. Each failed attempt must return
// `expected_code` and leave the live blocks as before; `undo` releases what a successful
// attempt made. Returns the number of allocations the successful attempt made.
int ExpectEveryAllocationFailureClean(MemHandle mem, const std::function<int()>& attempt,
                                      const std::function<void()>& undo, int expected_code = 4);

}  // namespace lumitest

#endif
