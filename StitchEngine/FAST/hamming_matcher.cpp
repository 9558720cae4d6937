// Brute-force Hamming matching of 32-byte descriptors: plain (nearest second-set descriptor
// of every first-set one) or guided (nearest first-set descriptor inside a window around a
// guide position of every second-set one). Work arrays come from g_BruteForceMemHeader.
#include <cstdint>
#include <cstring>

#include "feature_memory.h"
#include "lumi_stitch_features.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

extern "C" {
// Compares binary descriptors exhaustively and keeps, for each query, the candidate with the
// fewest differing bits. A caller sets the pool, prepares a matcher with initialMatcher, calls
// runMatch, reads matches and matchCount, then calls uninitialMatcher. The pool pointer is shared
// by all matchers and read again at each allocation and release, so it must stay the same while a
// matcher holds arrays. Points, descriptors and guide positions are borrowed from the caller.
LUMI_API MemMgrEx* g_BruteForceMemHeader = nullptr;
}

namespace {

// Copying through memcpy allows descriptors at any address, where a cast to a 64-bit pointer would
// require alignment. Byte order has no effect, since the words are only compared and their bits
// counted.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The bit count of the four exclusive-or words is the byte table's sum.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) inline int32_t DistancePopcnt(const uint8_t* a, const uint8_t* b) {
  return __builtin_popcountll(Load64(a) ^ Load64(b)) + __builtin_popcountll(Load64(a + 8) ^ Load64(b + 8)) +
         __builtin_popcountll(Load64(a + 16) ^ Load64(b + 16)) + __builtin_popcountll(Load64(a + 24) ^ Load64(b + 24));
}
#endif

// Counts bits in parallel within pairs, then nibbles, then bytes. A byte 0xFF becomes 0xAA (four
// pairs of 2), then 0x44 (two nibbles of 4), then 8.
inline uint64_t Bits64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  // Masking after the addition is enough here because a byte's count is at most 8 and fits its low
  // nibble.
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return x;  // byte-wise counts
}

inline int32_t DistancePortable(const uint8_t* a, const uint8_t* b) {
  // Each word contributes at most 8 to a byte, so four of them reach 32 and no carry crosses into
  // the next byte.
  const uint64_t s = Bits64(Load64(a) ^ Load64(b)) + Bits64(Load64(a + 8) ^ Load64(b + 8)) +
                     Bits64(Load64(a + 16) ^ Load64(b + 16)) + Bits64(Load64(a + 24) ^ Load64(b + 24));
  // Bytes hold at most 32 each, but their total reaches 256: add them in 16-bit lanes.
  const uint64_t w = (s & 0x00FF00FF00FF00FFull) + ((s >> 8) & 0x00FF00FF00FF00FFull);
  // The multiplication gathers all four 16-bit lanes in the top one. When all 256 bits differ,
  // each byte of s is 32, each lane of w is 64, and the top lane is 4 * 64 = 256.
  return static_cast<int32_t>((w * 0x0001000100010001ull) >> 48);
}

using DistanceFn = int32_t (*)(const uint8_t*, const uint8_t*);

// The processor is asked at run time, since executing the popcount instruction on one that lacks
// it would fault. Both routines give equal distances, so the choice affects speed alone.
DistanceFn PickDistance() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("popcnt")) return DistancePopcnt;
#endif
  return DistancePortable;
}

// The two loops, instantiated once per distance routine (the popcount one is compiled for
// that instruction, so its distance inlines into the loops).
#define LUMI_MATCH_LOOPS(ATTR, SUFFIX, DIST)                                            \
  ATTR void PlainMatch##SUFFIX(HammingMatcher* m) {                                      \
    int32_t n = 0;                                                                       \
    for (int32_t i = 0; i < m->count1; ++i) {                                            \
      const uint8_t* a = m->descriptors1[i];                                             \
      int32_t best = 0, bestDist = 1 << 30;                                              \
      for (int32_t j = 0; j < m->count2; ++j) {                                          \
        const int32_t d = DIST(a, m->descriptors2[j]);                                   \
        m->distances[j] = d;                                                             \
        if (d < bestDist) bestDist = d, best = j;                                        \
      }                                                                                  \
      m->indices[i] = best;                                                              \
      m->matches[n].index1 = i;                                                          \
      m->matches[n].index2 = best;                                                       \
      m->matches[n].distance = bestDist;                                                 \
      ++n;                                                                               \
    }                                                                                    \
    m->matchCount = n;                                                                   \
  }                                                                                      \
  ATTR void GuidedMatch##SUFFIX(HammingMatcher* m) {                                     \
    int32_t n = 0;                                                                       \
    for (int32_t j = 0; j < m->count2; ++j) {                                            \
      const int64_t gx = m->guide[2 * j], gy = m->guide[2 * j + 1];                      \
      const uint8_t* b = m->descriptors2[j];                                             \
      int32_t candidates = 0, best = -1, bestDist = 1 << 30;                             \
      for (int32_t i = 0; i < m->count1; ++i) {                                          \
        /* in 64 bits: guide positions far outside any frame must not wrap */            \
        const int64_t dx = m->points1[2 * i] - gx, dy = m->points1[2 * i + 1] - gy;      \
        if (dx <= -25 || dx >= 25 || dy <= -25 || dy >= 25) continue;                    \
        const int32_t d = DIST(m->descriptors1[i], b);                                   \
        m->indices[candidates] = i;                                                      \
        m->distances[candidates] = d;                                                    \
        ++candidates;                                                                    \
        if (d < bestDist) bestDist = d, best = i;                                        \
      }                                                                                  \
      if (best < 0) continue;                                                            \
      m->matches[n].index1 = best;                                                       \
      m->matches[n].index2 = j;                                                          \
      m->matches[n].distance = bestDist;                                                 \
      ++n;                                                                               \
    }                                                                                    \
    m->matchCount = n;                                                                   \
  }

// The strict comparison keeps the lowest index on a tie: distances 12, 7, 7 select index 1. The
// starting 1 << 30 exceeds the largest distance, 256, so the first candidate is accepted. The
// plain loop yields exactly count1 matches; the guided one accepts offsets of -24 to 24 on both
// axes and skips a position with no candidate, so it may yield fewer than count2. Neither loop
// stops one descriptor from being chosen several times. The guided loop reuses indices and
// distances for each position.
LUMI_MATCH_LOOPS(, Portable, DistancePortable)
#if defined(__x86_64__) || defined(__i386__)
LUMI_MATCH_LOOPS(__attribute__((target("popcnt"))), Popcnt, DistancePopcnt)
#endif

}  // namespace

extern "C" {

LUMI_API void setBruteForceMemHeader(MemMgrEx* pool) { g_BruteForceMemHeader = pool; }
// Only forgets the pool and destroys nothing. Matchers still holding pool arrays have to be
// released before this call, because later releases go to the heap.
LUMI_API void releaseBruteForceMemHeader(void) { g_BruteForceMemHeader = nullptr; }

LUMI_API int32_t HammingDistance32(const uint8_t* a, const uint8_t* b) {
  // A missing descriptor gives 0, the same value as two identical ones, so callers cannot detect
  // it from the result.
  if (!a || !b) return 0;
  // The static initialiser runs the processor check on the first call only; later calls reuse the
  // pointer.
  static const DistanceFn fn = PickDistance();
  return fn(a, b);
}

// Clearing the pointers makes a second call harmless. The three fields must be null or hold live
// arrays on entry, so a new matcher has to be zeroed before its first use.
LUMI_API int32_t uninitialMatcher(HammingMatcher* m) {
  if (!m) return 0;
  MemMgrEx* pool = g_BruteForceMemHeader;
  Free(pool, m->indices);
  Free(pool, m->distances);
  Free(pool, m->matches);
  m->indices = nullptr;
  m->distances = nullptr;
  m->matches = nullptr;
  return 0;
}

// Stores the caller's pointers without copying, so the data must outlive runMatch. A null guide
// selects plain matching. Results are -1 for a missing argument, -4 for an empty set and -2 when
// memory runs out.
LUMI_API int32_t initialMatcher(HammingMatcher* m, const int32_t* points1, const int32_t* points2,
                                uint8_t** descriptors1, uint8_t** descriptors2, int32_t count1, int32_t count2,
                                const int32_t* guide) {
  if (!m) return -1;
  // Arrays of an earlier use are released first, on every path.
  uninitialMatcher(m);
  if (!points1 || !points2 || !descriptors1 || !descriptors2) return -1;
  if (count1 <= 0 || count2 <= 0) return -4;
  m->points1 = points1;
  m->points2 = points2;
  m->descriptors1 = descriptors1;
  m->descriptors2 = descriptors2;
  m->count1 = count1;
  m->count2 = count2;
  m->guide = guide;
  m->matchCount = 0;
  // The larger count fits both modes: plain matching indexes distances by the second set and
  // matches by the first, guided matching the other way round. Counts of 300 and 500 give 500
  // entries in each array.
  const uint64_t n = static_cast<uint64_t>(count1 > count2 ? count1 : count2);
  MemMgrEx* pool = g_BruteForceMemHeader;
  m->indices = static_cast<int32_t*>(ZeroAlloc(pool, n * 4u));
  m->distances = static_cast<int32_t*>(ZeroAlloc(pool, n * 4u));
  m->matches = static_cast<HammingMatch*>(ZeroAlloc(pool, n * sizeof(HammingMatch)));
  // One failed allocation releases the other two, so a matcher holds either all three arrays or
  // none.
  if (!m->indices || !m->distances || !m->matches) {
    uninitialMatcher(m);
    return -2;
  }
  return 0;
}

LUMI_API int32_t runMatch(HammingMatcher* m) {
  if (!m) return -1;
  if (!m->indices || !m->distances || !m->matches) {
    uninitialMatcher(m);
    return -1;
  }
  // Reset before the remaining checks, so that a refused run does not leave the previous run's
  // count behind.
  m->matchCount = 0;
  // points1 is required in guided mode only, where the window test reads it.
  if (!m->descriptors1 || !m->descriptors2 || (m->guide && !m->points1)) return -1;
#if defined(__x86_64__) || defined(__i386__)
  // The whole loop is selected here instead of calling through a function pointer for each pair.
  if (__builtin_cpu_supports("popcnt")) {
    if (m->guide)
      GuidedMatchPopcnt(m);
    else
      PlainMatchPopcnt(m);
    return 0;
  }
#endif
  if (m->guide)
    GuidedMatchPortable(m);
  else
    PlainMatchPortable(m);
  return 0;
}

}  // extern "C"
