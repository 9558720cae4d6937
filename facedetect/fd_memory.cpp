// The detector's allocator: 32-byte aligned blocks on the caller's MemHandle, and the arena
// that holds the engine's work images in one platform allocation.
#include <stddef.h>
#include <stdint.h>

#include "lumi_face.h"

namespace {

constexpr int32_t kMaxAlloc = 0x40000000;

uintptr_t arena_record_bytes() { return (sizeof(fpnfMemManager) + 7) & ~static_cast<uintptr_t>(7); }

// Canary framing of test arenas: an 8-byte size word before and 8 canary bytes directly
// after each allocation, frames 8-byte aligned, and room for 256 such frames.
bool g_canaries = false;
constexpr int32_t kFrame = 16;
constexpr int32_t kCanarySlack = 256 * (kFrame + 8);
constexpr uint8_t kCanary = 0xC5;

}  // namespace

extern "C" {

LUMI_API void* fpnf_nfAlloc(int32_t size, MemHandle mem) {
  if (size < 0 || size > kMaxAlloc) return nullptr;
  const int32_t margin = size < 4096 ? 32 : 64;
  uint8_t* raw = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(size) + 8 + margin));
  if (!raw) return nullptr;
  // The platform's own pointer sits in the word (or on 64-bit hosts the 8 bytes) before the
  // block; raw + 40 rounded down leaves at least 9 bytes in front.
  uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 40) & ~static_cast<uintptr_t>(31);
  uint8_t* block = reinterpret_cast<uint8_t*>(a);
  MMemCpy(block - sizeof(uint8_t*), &raw, sizeof(uint8_t*));
  return block;
}

LUMI_API void fpnf_nfFree(void** block, MemHandle mem) {
  if (!block || !*block) return;
  uint8_t* p = static_cast<uint8_t*>(*block);
  if (reinterpret_cast<uintptr_t>(p) & 31) return;  // not one of ours
  *block = nullptr;
  uint8_t* raw;
  MMemCpy(&raw, p - sizeof(uint8_t*), sizeof(uint8_t*));
  MMemFree(mem, raw);
}

LUMI_API fpnfMemManager* fpnf_nfCreateMemManager(int32_t capacity, MemHandle mem) {
  if (capacity < 1 || capacity > kMaxAlloc) return nullptr;
  const bool canaries = g_canaries && capacity <= kMaxAlloc - kCanarySlack;
  if (canaries) capacity += kCanarySlack;
  uint8_t* raw = static_cast<uint8_t*>(MMemAlloc(mem, arena_record_bytes() + static_cast<size_t>(capacity)));
  if (!raw) return nullptr;
  fpnfMemManager* m = reinterpret_cast<fpnfMemManager*>(raw);
  m->base = raw + arena_record_bytes();
  m->mem = mem;
  m->used = 0;
  m->capacity = capacity;
  m->overflow = nullptr;
  m->canaries = canaries ? 1 : 0;
  return m;
}

LUMI_API void* fpnf_nfAllocMem(int32_t size, fpnfMemManager* arena) {
  if (!arena || size < 0 || size > kMaxAlloc) return nullptr;
  // Word alignment; pointer alignment on 64-bit hosts, whose headers hold 8-byte pointers.
  constexpr int32_t kAlign = alignof(void*) > 4 ? static_cast<int32_t>(alignof(void*)) : 4;
  int32_t r = (size + kAlign - 1) & ~(kAlign - 1);
  if (arena->canaries) r = 8 + ((size + 8 + 7) & ~7);  // size word, payload, canary right behind it
  if (arena->capacity - arena->used < r) {
    // A full arena does not fail: the request goes to the platform, behind a link word that
    // chains the block to the arena, which frees it when it goes.
    const int32_t link = 32;
    uint8_t* b = static_cast<uint8_t*>(fpnf_nfAlloc(size + link, arena->mem));
    if (!b) return nullptr;
    MMemCpy(b, &arena->overflow, sizeof(void*));
    arena->overflow = b;
    return b + link;
  }
  uint8_t* p = arena->base + arena->used;
  arena->used += r;
  if (arena->canaries) {
    MMemCpy(p, &size, sizeof(size));
    MMemSet(p + 8 + size, kCanary, 8);
    return p + 8;
  }
  return p;
}

LUMI_API void fpnf_TestSetArenaCanaries(int32_t on) { g_canaries = on != 0; }

LUMI_API int32_t fpnf_TestCheckArena(const fpnfMemManager* arena) {
  if (!arena || !arena->canaries) return 0;
  int32_t damaged = 0;
  for (int32_t at = 0; at + kFrame <= arena->used;) {
    int32_t payload;
    MMemCpy(&payload, arena->base + at, sizeof(payload));
    const int32_t frame = 8 + ((payload + 8 + 7) & ~7);
    if (payload < 0 || at + frame > arena->used) return damaged + 1;  // the size word itself
    const uint8_t* c = arena->base + at + 8 + payload;
    for (int32_t i = 0; i < 8; ++i)
      if (c[i] != kCanary) {
        ++damaged;
        break;
      }
    at += frame;
  }
  return damaged;
}

LUMI_API void fpnf_nfRewindMemManager(fpnfMemManager* arena) {
  if (arena) arena->used = 0;
}

LUMI_API void fpnf_nfDestroyMemManager(fpnfMemManager** arena) {
  if (!arena || !*arena) return;
  fpnfMemManager* m = *arena;
  void* b = m->overflow;
  while (b) {
    void* next;
    MMemCpy(&next, b, sizeof(void*));
    fpnf_nfFree(&b, m->mem);
    b = next;
  }
  MMemFree(m->mem, m);
  *arena = nullptr;
}

}  // extern "C"
