// Zero-filled allocations of the feature blocks from an engine pool (null: the heap). Byte
// counts are computed in 64 bits, so a size beyond the pool's 32-bit range fails like any
// other allocation instead of wrapping.
#ifndef FAST_FEATURE_MEMORY_H
#define FAST_FEATURE_MEMORY_H

#include <cstdint>

#include "lumi_stitch.h"
#include "mmem.h"

namespace lumifeat {

inline void* ZeroAlloc(MemMgrEx* pool, uint64_t bytes) {
  if (bytes > 0x7FFFFFFFu) return nullptr;
  const uint32_t n = bytes ? static_cast<uint32_t>(bytes) : 4u;  // an empty array still gets a block
  void* p = MMemAlloc_EX(pool, n);
  if (p) MMemSet(p, 0, n);
  return p;
}

inline void Free(MemMgrEx* pool, void* p) {
  if (p) MMemFree_EX(pool, p);
}

}  // namespace lumifeat

#endif
