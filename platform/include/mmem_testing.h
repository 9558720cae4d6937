/* Test controls of the memory manager stand-in. Every call takes the handle it inspects;
   a null handle means the platform heap. */
#ifndef PLATBASE_MMEM_TESTING_H
#define PLATBASE_MMEM_TESTING_H

#include "mmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks and payload bytes currently allocated. */
PLATBASE_API long MMemTestLiveBlocks(MemHandle handle);
PLATBASE_API long long MMemTestLiveBytes(MemHandle handle);
/* Allocations attempted since the manager was made (or the heap counter was reset). */
PLATBASE_API long MMemTestAllocCount(MemHandle handle);
PLATBASE_API void MMemTestResetAllocCount(MemHandle handle);

/* Makes the n-th allocation from now fail (1: the next one); 0 switches it off.
   With persist set, that allocation and every later one fail. */
PLATBASE_API void MMemTestFailAt(MemHandle handle, long n, int persist);

/* Over every block manager, including those made inside the call under test: blocks live
   now (a destroyed manager's leaked blocks stay counted), and the n-th allocation from now
   on any manager failing once (0 switches it off). */
PLATBASE_API long MMemTestManagedLiveBlocks(void);
PLATBASE_API void MMemTestFailManagedAt(long n);

/* Problems found so far: guard bytes overwritten behind a block, a pointer freed that was
   not allocated there (or freed twice). Each is also printed to standard error. */
PLATBASE_API long MMemTestErrors(MemHandle handle);
/* Checks the guard bytes of every live block now; returns how many are damaged. */
PLATBASE_API long MMemTestCheckGuards(MemHandle handle);

/* Poison fill: new blocks get 0xCD, freed blocks 0xDD (on by default). */
PLATBASE_API void MMemTestSetPoison(int on);

/* Live blocks that the last MMemMgrDestroy found (and reported on standard error). */
PLATBASE_API long MMemTestLastDestroyLeaks(void);

/* Bytes a manager needs beyond the payloads: fixed part, and per allocation. */
PLATBASE_API size_t MMemTestManagerOverhead(void);
PLATBASE_API size_t MMemTestBlockOverhead(void);

#ifdef __cplusplus
}
#endif

#endif
