// Memory manager stand-in: an address-ordered first-fit allocator over a caller block,
// with the platform heap behind the null handle. Guard bytes after every block, poison
// fill and counters make misuse visible to the tests.
#include "mmem.h"
#include "mmem_testing.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Serves allocations from a caller's block when given a manager handle, and from malloc when the
// handle is null. A manager lives at the aligned start of its block, followed by an arena that
// chunks tile without gaps; free chunks form a list in address order, which allocation splits and
// freeing merges. Both paths put a header before the payload and guard bytes behind it, and check
// them on free. The heap counters have a mutex, but a manager has none, so calls on one manager
// must not overlap.
constexpr uint32_t kMgrMagic = 0x4D4D4752u;   // "MMGR"
constexpr uint32_t kUsedMagic = 0x55534544u;  // "USED"
constexpr uint32_t kFreeMagic = 0x46524545u;  // "FREE"
constexpr uint32_t kHeapMagic = 0x48454150u;  // "HEAP"
// Ends the free list; 0 cannot, because it is the offset of the first chunk.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint8_t kGuardByte = 0xAB;
constexpr uint8_t kAllocPoison = 0xCD;
constexpr uint8_t kFreePoison = 0xDD;
constexpr uint32_t kGuardBytes = 8;
// Room for the 16-byte header, the 8 guard bytes and 8 more, so a split never leaves a chunk too
// small to use.
constexpr uint32_t kMinChunk = 32;
// Keeps size plus header, guard and rounding within 32 bits, so the narrowing in align8 loses
// nothing.
constexpr size_t kMaxRequest = 0x7FFFFF00u;

std::atomic<int> g_poison{1};
std::atomic<long> g_last_destroy_leaks{0};
// Over every block manager at once: blocks live, and the countdown to a failing allocation.
std::atomic<long> g_managed_live{0};
std::atomic<long> g_managed_fail_at{0};

// True when this allocation on some manager is the one the test asked to fail.
bool managed_should_fail() {
  // The countdown is shared by all managers. Set to 3, it lets two allocations pass (3 to 2, 2 to
  // 1) and fails the third, which leaves it at 0 and switched off. A failed exchange reloads n, so
  // concurrent callers each take their own step.
  long n = g_managed_fail_at.load();
  while (n > 0) {
    if (g_managed_fail_at.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
}

// Offsets instead of pointers keep the layout (and so the capacity of a block) the same
// on 32-bit and 64-bit builds.
struct Chunk {
  uint32_t magic;
  uint32_t cap;        // whole chunk, header included, multiple of 8
  uint32_t req;        // bytes the caller asked for
  uint32_t next_free;  // offset of the next free chunk (free chunks only)
};
static_assert(sizeof(Chunk) == 16, "chunk header must stay 16 bytes");

struct Manager {
  uint32_t magic;
  uint32_t arena_size;
  // Offset of the lowest free chunk, or kNone when the arena is full.
  uint32_t free_head;
  uint32_t pad;
  int64_t live_bytes;
  int32_t live_blocks;
  int32_t alloc_count;
  // Allocations left until the forced failure, counting the failing one; 0 means off.
  int32_t fail_at;
  int32_t fail_persist;
  int32_t errors;
  int32_t pad2;
};
// Rounded up to 16, so the arena starts on a 16-byte boundary like the manager itself.
constexpr uint32_t kMgrHeader = (sizeof(Manager) + 15u) & ~15u;

struct HeapHeader {
  uint32_t magic;
  uint32_t pad;
  uint64_t size;
};
// A 16-byte header leaves the payload with the same 16-byte alignment as malloc's result, where
// malloc gives that.
static_assert(sizeof(HeapHeader) == 16, "heap header must stay 16 bytes");

struct HeapState {
  std::mutex lock;
  long live_blocks = 0;
  long long live_bytes = 0;
  long alloc_count = 0;
  long fail_at = 0;
  int fail_persist = 0;
  long errors = 0;
};

HeapState& heap() {
  static HeapState* state = new HeapState();  // never destroyed: frees may come at exit
  return *state;
}

inline uint32_t align8(uint64_t v) { return static_cast<uint32_t>((v + 7u) & ~uint64_t{7}); }

inline uint8_t* arena_of(Manager* m) { return reinterpret_cast<uint8_t*>(m) + kMgrHeader; }
inline Chunk* chunk_at(Manager* m, uint32_t off) { return reinterpret_cast<Chunk*>(arena_of(m) + off); }

Manager* as_manager(MemHandle h) {
  auto* m = static_cast<Manager*>(h);
  // The magic is cleared on destroy, so a stale handle stops the program here; callers therefore
  // use the result without a null check.
  if (m->magic != kMgrMagic) {
    std::fprintf(stderr, "mmem: %p is not a live memory manager\n", h);
    std::abort();
  }
  return m;
}

// The counter decides whether this allocation is the one the test asked to fail.
template <typename Counters>
bool should_fail(Counters& c) {
  // Refused attempts count as well, since this comes before every other check.
  ++c.alloc_count;
  if (c.fail_at <= 0) return false;
  if (c.fail_at == 1) {
    // With persist set, fail_at stays at 1 and every later allocation fails too; otherwise just
    // this one does.
    if (!c.fail_persist) c.fail_at = 0;
    return true;
  }
  --c.fail_at;
  return false;
}

bool guard_intact(const uint8_t* payload, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i)
    if (payload[i] != kGuardByte) return false;
  return true;
}

// Takes the first free chunk that is large enough. For 10 bytes, 16 + 10 + 8 = 34 rounds up to a
// chunk of 40, whose payload room is 24: 10 bytes for the caller and 14 of guard. Returns null
// when no chunk fits, even if the free chunks together would.
void* mgr_alloc(Manager* m, size_t size) {
  if (should_fail(*m)) return nullptr;
  if (managed_should_fail()) return nullptr;
  if (size > kMaxRequest) return nullptr;
  uint32_t need = align8(uint64_t{sizeof(Chunk)} + size + kGuardBytes);
  if (need < kMinChunk) need = kMinChunk;

  uint32_t prev = kNone;
  for (uint32_t off = m->free_head; off != kNone;) {
    Chunk* c = chunk_at(m, off);
    if (c->cap >= need) {
      uint32_t next = c->next_free;
      // Split only if the rest can stand as a chunk. With need 40, a chunk of 72 leaves a free 32,
      // but a chunk of 64 is handed out whole, because 24 is too small.
      if (c->cap - need >= kMinChunk) {
        uint32_t rest_off = off + need;
        Chunk* rest = chunk_at(m, rest_off);
        rest->magic = kFreeMagic;
        rest->cap = c->cap - need;
        rest->req = 0;
        rest->next_free = next;
        c->cap = need;
        // The rest takes the old chunk's place in the list, which keeps the address order.
        next = rest_off;
      }
      if (prev == kNone)
        m->free_head = next;
      else
        chunk_at(m, prev)->next_free = next;
      c->magic = kUsedMagic;
      c->req = static_cast<uint32_t>(size);
      c->next_free = kNone;
      uint8_t* payload = reinterpret_cast<uint8_t*>(c + 1);
      uint32_t room = c->cap - static_cast<uint32_t>(sizeof(Chunk));
      if (g_poison.load(std::memory_order_relaxed)) std::memset(payload, kAllocPoison, size);
      // Everything behind the requested size is guard, slack included, so an overrun of even one
      // byte shows.
      std::memset(payload + size, kGuardByte, room - size);
      ++m->live_blocks;
      g_managed_live.fetch_add(1);
      m->live_bytes += static_cast<int64_t>(size);
      return payload;
    }
    prev = off;
    off = c->next_free;
  }
  return nullptr;
}

// Checks range and alignment before reading the header, so a foreign pointer is refused without
// touching memory outside the arena. A refused pointer changes nothing but the error count.
void mgr_free(Manager* m, void* ptr) {
  uint8_t* p = static_cast<uint8_t*>(ptr);
  uint8_t* arena = arena_of(m);
  if (p < arena + sizeof(Chunk) || p >= arena + m->arena_size ||
      ((p - arena) & 7) != 0 || reinterpret_cast<Chunk*>(p)[-1].magic != kUsedMagic) {
    ++m->errors;
    std::fprintf(stderr, "mmem: free of %p that manager %p did not hand out (or freed twice)\n", ptr,
                 static_cast<void*>(m));
    return;
  }
  Chunk* c = reinterpret_cast<Chunk*>(p) - 1;
  uint32_t room = c->cap - static_cast<uint32_t>(sizeof(Chunk));
  // Damage is counted and reported, but the block is still freed.
  if (!guard_intact(p, c->req, room)) {
    ++m->errors;
    std::fprintf(stderr, "mmem: guard bytes overwritten behind block %p of %u bytes\n", ptr, c->req);
  }
  --m->live_blocks;
  g_managed_live.fetch_sub(1);
  m->live_bytes -= c->req;
  if (g_poison.load(std::memory_order_relaxed)) std::memset(p, kFreePoison, room);
  c->magic = kFreeMagic;
  c->req = 0;

  // Insert in address order, then merge with the neighbours that touch it.
  uint32_t off = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(c) - arena);
  uint32_t prev = kNone;
  uint32_t next = m->free_head;
  while (next != kNone && next < off) {
    prev = next;
    next = chunk_at(m, next)->next_free;
  }
  c->next_free = next;
  // The following chunk is absorbed first, so that a merge with the previous one below takes in
  // all three. Chunks at 0 (cap 40), 40 (cap 32) and 72 (cap 48) end as one of 120 at offset 0.
  if (next != kNone && off + c->cap == next) {
    Chunk* n = chunk_at(m, next);
    c->cap += n->cap;
    c->next_free = n->next_free;
    // A swallowed header loses its magic, so no later check takes it for a chunk.
    n->magic = 0;
  }
  if (prev == kNone) {
    m->free_head = off;
  } else {
    Chunk* pc = chunk_at(m, prev);
    if (prev + pc->cap == off) {
      pc->cap += c->cap;
      pc->next_free = c->next_free;
      c->magic = 0;
    } else {
      pc->next_free = off;
    }
  }
}

void* heap_alloc(size_t size) {
  HeapState& hs = heap();
  {
    // The lock covers only the counters; malloc and the fills run outside it.
    std::lock_guard<std::mutex> guard(hs.lock);
    if (should_fail(hs)) return nullptr;
  }
  if (size > kMaxRequest) return nullptr;
  auto* h = static_cast<HeapHeader*>(std::malloc(sizeof(HeapHeader) + size + kGuardBytes));
  if (!h) return nullptr;
  h->magic = kHeapMagic;
  h->pad = 0;
  h->size = size;
  uint8_t* payload = reinterpret_cast<uint8_t*>(h + 1);
  if (g_poison.load(std::memory_order_relaxed)) std::memset(payload, kAllocPoison, size);
  std::memset(payload + size, kGuardByte, kGuardBytes);
  std::lock_guard<std::mutex> guard(hs.lock);
  ++hs.live_blocks;
  hs.live_bytes += static_cast<long long>(size);
  return payload;
}

void heap_free(void* ptr) {
  HeapState& hs = heap();
  HeapHeader* h = static_cast<HeapHeader*>(ptr) - 1;
  if (h->magic != kHeapMagic) {
    std::lock_guard<std::mutex> guard(hs.lock);
    ++hs.errors;
    std::fprintf(stderr, "mmem: free of %p that the heap did not hand out (or freed twice)\n", ptr);
    return;
  }
  uint8_t* payload = static_cast<uint8_t*>(ptr);
  size_t size = static_cast<size_t>(h->size);
  bool intact = guard_intact(payload, static_cast<uint32_t>(size), static_cast<uint32_t>(size) + kGuardBytes);
  // Cleared before the memory goes back to malloc, so the old header no longer reads as a live
  // block.
  h->magic = 0;
  if (g_poison.load(std::memory_order_relaxed)) std::memset(payload, kFreePoison, size);
  {
    std::lock_guard<std::mutex> guard(hs.lock);
    if (!intact) {
      ++hs.errors;
      std::fprintf(stderr, "mmem: guard bytes overwritten behind heap block %p of %zu bytes\n", ptr, size);
    }
    --hs.live_blocks;
    hs.live_bytes -= static_cast<long long>(size);
  }
  std::free(h);
}

}  // namespace

extern "C" {

// Builds the manager inside the caller's block, which stays the caller's property. A block 8 bytes
// past a 16-byte boundary with size 200 skips 8, spends 48 on the header and leaves an arena of
// 144. Returns null when not even one minimal chunk would fit.
PLATBASE_API MemHandle MMemMgrCreate(void* block, size_t size) {
  if (!block) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  uintptr_t aligned = (start + 15u) & ~uintptr_t{15};
  size_t skip = aligned - start;
  if (size < skip + kMgrHeader + kMinChunk) return nullptr;
  // Rounded down to 8, because every chunk size must be a multiple of 8 for the chunks to tile the
  // arena.
  size_t arena = (size - skip - kMgrHeader) & ~size_t{7};
  if (arena > kMaxRequest) arena = kMaxRequest;
  auto* m = reinterpret_cast<Manager*>(aligned);
  std::memset(m, 0, sizeof(Manager));
  m->magic = kMgrMagic;
  m->arena_size = static_cast<uint32_t>(arena);
  m->free_head = 0;
  Chunk* first = chunk_at(m, 0);
  first->magic = kFreeMagic;
  first->cap = static_cast<uint32_t>(arena);
  first->req = 0;
  first->next_free = kNone;
  return m;
}

// Releases no memory; it records the leak count, reports leaks and makes the handle invalid.
PLATBASE_API void MMemMgrDestroy(MemHandle handle) {
  if (!handle) return;
  Manager* m = as_manager(handle);
  g_last_destroy_leaks.store(m->live_blocks);
  if (m->live_blocks != 0) {
    std::fprintf(stderr, "mmem: manager %p destroyed with %d live blocks (%lld bytes)\n", handle,
                 m->live_blocks, static_cast<long long>(m->live_bytes));
  }
  m->magic = 0;
}

PLATBASE_API void* MMemAlloc(MemHandle handle, size_t size) {
  if (!handle) return heap_alloc(size);
  return mgr_alloc(as_manager(handle), size);
}

PLATBASE_API void MMemFree(MemHandle handle, void* ptr) {
  if (!ptr) return;
  if (!handle) {
    heap_free(ptr);
    return;
  }
  mgr_free(as_manager(handle), ptr);
}

PLATBASE_API void MMemSet(void* dst, int value, size_t size) {
  if (size) std::memset(dst, value & 0xFF, size);
}

PLATBASE_API void MMemCpy(void* dst, const void* src, size_t size) {
  // memmove, so the ranges may overlap; with size 0 the pointers are not touched.
  if (size) std::memmove(dst, src, size);
}

// ---- test controls ----

PLATBASE_API long MMemTestLiveBlocks(MemHandle handle) {
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    return heap().live_blocks;
  }
  return as_manager(handle)->live_blocks;
}

PLATBASE_API long long MMemTestLiveBytes(MemHandle handle) {
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    return heap().live_bytes;
  }
  return as_manager(handle)->live_bytes;
}

PLATBASE_API long MMemTestAllocCount(MemHandle handle) {
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    return heap().alloc_count;
  }
  return as_manager(handle)->alloc_count;
}

PLATBASE_API void MMemTestResetAllocCount(MemHandle handle) {
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    heap().alloc_count = 0;
    return;
  }
  as_manager(handle)->alloc_count = 0;
}

// n counts from the next allocation: 1 fails the very next one, 0 or less switches the control
// off.
PLATBASE_API void MMemTestFailAt(MemHandle handle, long n, int persist) {
  if (n < 0) n = 0;
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    heap().fail_at = n;
    heap().fail_persist = persist ? 1 : 0;
    return;
  }
  Manager* m = as_manager(handle);
  m->fail_at = static_cast<int32_t>(n);
  m->fail_persist = persist ? 1 : 0;
}

PLATBASE_API long MMemTestErrors(MemHandle handle) {
  if (!handle) {
    std::lock_guard<std::mutex> guard(heap().lock);
    return heap().errors;
  }
  return as_manager(handle)->errors;
}

PLATBASE_API long MMemTestCheckGuards(MemHandle handle) {
  if (!handle) return 0;  // heap blocks are checked when they are freed
  Manager* m = as_manager(handle);
  long damaged = 0;
  // Visits used and free chunks alike by stepping from cap to cap, so one bad cap would lead the
  // walk astray; it then stops with the count so far.
  for (uint32_t off = 0; off < m->arena_size;) {
    Chunk* c = chunk_at(m, off);
    if (c->cap < kMinChunk || c->cap > m->arena_size - off) break;  // arena overwritten
    if (c->magic == kUsedMagic &&
        !guard_intact(reinterpret_cast<uint8_t*>(c + 1), c->req, c->cap - static_cast<uint32_t>(sizeof(Chunk))))
      ++damaged;
    off += c->cap;
  }
  return damaged;
}

PLATBASE_API long MMemTestManagedLiveBlocks(void) { return g_managed_live.load(); }

PLATBASE_API void MMemTestFailManagedAt(long n) { g_managed_fail_at.store(n < 0 ? 0 : n); }

PLATBASE_API void MMemTestSetPoison(int on) { g_poison.store(on ? 1 : 0); }

PLATBASE_API long MMemTestLastDestroyLeaks(void) { return g_last_destroy_leaks.load(); }

// Header plus the worst alignment skip, 48 + 15 = 63.
PLATBASE_API size_t MMemTestManagerOverhead(void) { return kMgrHeader + 15u; }

// Header, guard and worst rounding, 16 + 8 + 7 = 31; a 10-byte request takes 40, within 10 + 31.
PLATBASE_API size_t MMemTestBlockOverhead(void) { return sizeof(Chunk) + kGuardBytes + 7u; }

}  // extern "C"
