/* Memory manager of the platform base library: managers over caller blocks, and the heap. */
#ifndef PLATBASE_MMEM_H
#define PLATBASE_MMEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PLATBASE_BUILDING)
#define PLATBASE_API __attribute__((visibility("default")))
#else
#define PLATBASE_API
#endif

/* A manager over a caller block; a null handle means the platform heap. */
typedef void* MemHandle;

/* Puts a manager over size bytes at block; null when the block is too small. */
PLATBASE_API MemHandle MMemMgrCreate(void* block, size_t size);
/* Ends a manager; what is still allocated from it is reported as leaked. */
PLATBASE_API void MMemMgrDestroy(MemHandle handle);

/* size bytes, 8-byte aligned, from the manager (or the heap); null when exhausted. */
PLATBASE_API void* MMemAlloc(MemHandle handle, size_t size);
/* Returns memory to the manager it came from; a null pointer does nothing. */
PLATBASE_API void MMemFree(MemHandle handle, void* ptr);
/* Fills size bytes with the low byte of value. */
PLATBASE_API void MMemSet(void* dst, int value, size_t size);
/* Copies size bytes; overlapping ranges give the result of a move. */
PLATBASE_API void MMemCpy(void* dst, const void* src, size_t size);

#ifdef __cplusplus
}
#endif

#endif
