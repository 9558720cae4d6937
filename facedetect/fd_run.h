// The sparse runner and its bin arithmetic, inline so that the scans run it without a call
// per window. Products and sums the format defines as 32-bit wrap-around are formed in uint32_t.
#ifndef FD_RUN_H
#define FD_RUN_H

#include <stdint.h>

#include "lumi_face.h"

inline int32_t fd_wrap(uint32_t v) { return static_cast<int32_t>(v); }

inline int32_t fd_bin_of(int32_t f, int32_t iv, const int32_t* pair) {
  const int32_t a = fd_wrap(static_cast<uint32_t>(pair[0]) + static_cast<uint32_t>(iv) * static_cast<uint32_t>(f)) >> 14;
  int32_t b = fd_wrap(static_cast<uint32_t>(pair[1]) * static_cast<uint32_t>(a) + (1u << 20)) >> 21;
  return b < 0 ? 0 : (b > 47 ? 47 : b);
}

// The weak classifiers of one kind with `words` granules on each side: the first `words`
// in code order count positive, the rest negative. The fixed count lets the granule loops unroll.
template <int32_t words>
inline void fd_weak_sums(int32_t count, const uint8_t* base, int32_t iv, const uint32_t** slot, const int16_t** lut,
                         const int32_t** bins, uint32_t* total) {
  const uint32_t* s = *slot;
  const int16_t* l = *lut;
  const int32_t* b = *bins;
  uint32_t t = *total;
  for (int32_t m = count; m > 0; --m, s += 2 * words, l += 48, b += 2) {
    int32_t f = 0;
    for (int32_t g = 0; g < words; ++g) f += base[static_cast<int32_t>(s[g])];
    for (int32_t g = words; g < 2 * words; ++g) f -= base[static_cast<int32_t>(s[g])];
    t += static_cast<uint32_t>(l[fd_bin_of(f, iv, b)]);
  }
  *slot = s;
  *lut = l;
  *bins = b;
  *total = t;
}

// True when no window can pass the stage: even the largest entry of every weak table leaves
// the sum under the threshold (and no sum in reach wraps around). A reject-all table's scan
// then needs no window at all.
inline bool fd_stage_rejects_all(const LUTSparseStage* st) {
  if (!st || !st->lut) return false;
  int64_t weaks = 0;
  for (int32_t q = 0; q < 4; ++q) {
    if (st->kindCount[q] < 0) return false;
    weaks += st->kindCount[q];
  }
  int64_t lo = 0, hi = 0;
  for (int64_t m = 0; m < weaks; ++m) {
    const int16_t* l = st->lut + 48 * m;
    int32_t mn = l[0], mx = l[0];
    for (int32_t b = 1; b < 48; ++b) {
      mn = l[b] < mn ? l[b] : mn;
      mx = l[b] > mx ? l[b] : mx;
    }
    lo += mn;
    hi += mx;
  }
  lo -= st->threshold;
  hi -= st->threshold;
  return hi < 1 && lo >= INT32_MIN;
}

// The sparse runner behind runSparseClassifier_32shift. Inlined into every scan loop: its
// checks and bases then come out of the window loops, and a confidence nobody reads is not
// divided out (about a tenth of a mode 8 detection's instructions).
__attribute__((always_inline)) inline int32_t fd_RunSparse(LUTSparseClassifierCascade* c, const FDPosition* entry, int32_t rotation, int32_t* confidence,
                            int32_t startStage) {
  int32_t dummy;
  if (!confidence) confidence = &dummy;
  if (__builtin_expect(!c || !entry || !c->levels[0] || rotation < 1 || rotation > 4, 0)) {
    *confidence = 0;
    return 0;
  }
  const int32_t n = c->count;
  if (startStage < 0) startStage = 0;
  if (startStage >= n) {
    *confidence = 0;
    return 1;
  }
  const int32_t x = entry->pos & 511, y = entry->pos >> 9, iv = entry->iv;
  const uint8_t* base = c->levels[0]->data + static_cast<intptr_t>(y) * c->levels[0]->step + x;
  int32_t acc = 0, result = 1;
  const int32_t r = rotation - 1;
  for (int32_t k = startStage; k < n; ++k) {
    const LUTSparseStage* st = &c->stages[k];
    const uint32_t* slot = st->slots[r];
    const int16_t* lut = st->lut;
    const int32_t* bins = st->bins;
    uint32_t total = 0;
    // Kind 0: one granule against one.
    for (int32_t m = st->kindCount[0]; m > 0; --m, slot += 2, lut += 48, bins += 2) {
      const int32_t f = base[static_cast<int32_t>(slot[0])] - base[static_cast<int32_t>(slot[1])];
      total += static_cast<uint32_t>(lut[fd_bin_of(f, iv, bins)]);
    }
    if (st->count != st->kindCount[0]) {
      fd_weak_sums<2>(st->kindCount[1], base, iv, &slot, &lut, &bins, &total);
      fd_weak_sums<3>(st->kindCount[2], base, iv, &slot, &lut, &bins, &total);
      fd_weak_sums<4>(st->kindCount[3], base, iv, &slot, &lut, &bins, &total);
    }
    const int32_t margin = fd_wrap(total - static_cast<uint32_t>(st->threshold));
    if (margin < 1) {
      result = -k;
      break;
    }
    acc += margin >> 10;
  }
  *confidence = acc == 0 ? 0 : acc / (n - startStage);
  return result;
}

#endif
