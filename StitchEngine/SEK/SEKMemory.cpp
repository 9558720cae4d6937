// Memory pools of the stitch engine: a platform manager over a caller's block behind a lock,
// because the caller's thread and the worker allocate from the same pools.
#include <cstddef>
#include <cstdint>

#include "lumi_stitch.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKMemory"
#include "SEKLog.h"

namespace {

// The pool record sits at the block's start; the manager's area begins behind it. At least
// 20 bytes, more where pointers and the mutex are wider, kept 8-byte aligned.
constexpr uint32_t kPoolHeader = static_cast<uint32_t>(((sizeof(MemMgrEx) > 20 ? sizeof(MemMgrEx) : 20) + 7) & ~size_t{7});

}  // namespace

extern "C" {

LUMI_API MemMgrEx* MMemMgrCreate_EX(void* block, int32_t size) {
  // A block with no room behind the header, or one the record cannot sit at, is refused.
  if (!block || size < 16 || static_cast<uint32_t>(size) <= kPoolHeader) return nullptr;
  if (reinterpret_cast<uintptr_t>(block) % alignof(MemMgrEx) != 0) return nullptr;
  MMemSet(block, 0, kPoolHeader);
  MemHandle mgr = MMemMgrCreate(static_cast<uint8_t*>(block) + kPoolHeader, static_cast<uint32_t>(size) - kPoolHeader);
  if (!mgr) return nullptr;
  MemMgrEx* pool = static_cast<MemMgrEx*>(block);
  if (InitSynVariable(&pool->lock) != 0) {
    MMemMgrDestroy(mgr);
    return nullptr;
  }
  pool->hMemMgr = mgr;
  return pool;
}

LUMI_API void MMemMgrDestroy_EX(MemMgrEx* pool) {
  if (!pool) return;
  if (pool->hMemMgr) MMemMgrDestroy(pool->hMemMgr);
  UnSynVariable(&pool->lock);
}

LUMI_API void* MMemAlloc_EX(MemMgrEx* pool, uint32_t size) {
  if (!pool) return MMemAlloc(nullptr, size);
  if (!pool->hMemMgr) return nullptr;
  LockSynVariable(&pool->lock);
  void* p = MMemAlloc(pool->hMemMgr, size);
  if (!p) RSE_LOG_FAIL("no memery: %d\n", static_cast<int>(size));
  UnLockSynVariable(&pool->lock);
  return p;
}

LUMI_API void MMemFree_EX(MemMgrEx* pool, void* p) {
  if (!pool) {
    MMemFree(nullptr, p);
    return;
  }
  if (!pool->hMemMgr) return;
  LockSynVariable(&pool->lock);
  MMemFree(pool->hMemMgr, p);
  UnLockSynVariable(&pool->lock);
}

LUMI_API void* MMemAlloc_ORG(MemHandle handle, uint32_t size) { return MMemAlloc(handle, size); }
LUMI_API void MMemFree_ORG(MemHandle handle, void* p) { MMemFree(handle, p); }
LUMI_API MemHandle MMemMgrCreate_ORG(void* area, uint32_t size) { return MMemMgrCreate(area, size); }
LUMI_API void MMemMgrDestroy_ORG(MemHandle handle) { MMemMgrDestroy(handle); }

LUMI_API void PintMemInfo_Ex(void) {}
LUMI_API void AddMemInfor_Ex(void) {}
LUMI_API void SetFreedFlag(void) {}
LUMI_API void FreeMemInfo(void) {}

}  // extern "C"
