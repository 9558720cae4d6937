// FAST-9 corners: the 9-of-16 segment test on the radius-3 circle, the bisection score and
// the 8-neighbour suppression. Every list comes from the pool g_FastMemHeader names.
#include <cstdint>
#include <cstring>

#include "feature_memory.h"
#include "lumi_stitch_features.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

extern "C" {
LUMI_API MemMgrEx* g_FastMemHeader = nullptr;
}

namespace {

constexpr int32_t kBorder = 5;
constexpr int32_t kFirstCapacity = 512;

// Pixels tested per pass of the row loop; the masks live on the stack.
constexpr int32_t kChunk = 256;

// The segment test of one chunk of a row (comparisons strict, in integers): walking the
// circle once and a half, each pixel counts the run of circle pixels brighter than c + t and
// the run darker than c - t that end at the current position; a run of 9 makes a corner.
// Bytes throughout, so the pixel loop vectorises 16 wide.
void TestChunk(const uint8_t* c, int32_t n, const int32_t* circle, int32_t t, uint8_t* hit) {
  const uint8_t *p0 = c + circle[0], *p1 = c + circle[1], *p2 = c + circle[2], *p3 = c + circle[3];
  const uint8_t *p4 = c + circle[4], *p5 = c + circle[5], *p6 = c + circle[6], *p7 = c + circle[7];
  const uint8_t *p8 = c + circle[8], *p9 = c + circle[9], *p10 = c + circle[10], *p11 = c + circle[11];
  const uint8_t *p12 = c + circle[12], *p13 = c + circle[13], *p14 = c + circle[14], *p15 = c + circle[15];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t ci = c[i];
    // Saturated bounds: c + t above 255 admits no brighter pixel, c - t below 0 no darker one.
    const uint8_t hi = static_cast<uint8_t>(ci + t > 255 ? 255 : ci + t);
    const uint8_t lo = static_cast<uint8_t>(ci - t < 0 ? 0 : ci - t);
    uint8_t rb = 0, rd = 0, mb = 0, md = 0;
#define LUMI_FAST_STEP(k)                                      \
  {                                                            \
    const uint8_t v = p##k[i];                                 \
    rb = static_cast<uint8_t>(v > hi ? rb + 1 : 0);            \
    rd = static_cast<uint8_t>(v < lo ? rd + 1 : 0);            \
    mb = rb > mb ? rb : mb;                                    \
    md = rd > md ? rd : md;                                    \
  }
    LUMI_FAST_STEP(0) LUMI_FAST_STEP(1) LUMI_FAST_STEP(2) LUMI_FAST_STEP(3)
    LUMI_FAST_STEP(4) LUMI_FAST_STEP(5) LUMI_FAST_STEP(6) LUMI_FAST_STEP(7)
    LUMI_FAST_STEP(8) LUMI_FAST_STEP(9) LUMI_FAST_STEP(10) LUMI_FAST_STEP(11)
    LUMI_FAST_STEP(12) LUMI_FAST_STEP(13) LUMI_FAST_STEP(14) LUMI_FAST_STEP(15)
    LUMI_FAST_STEP(0) LUMI_FAST_STEP(1) LUMI_FAST_STEP(2) LUMI_FAST_STEP(3)
    LUMI_FAST_STEP(4) LUMI_FAST_STEP(5) LUMI_FAST_STEP(6) LUMI_FAST_STEP(7)
#undef LUMI_FAST_STEP
    hit[i] = static_cast<uint8_t>((mb >= 9) | (md >= 9));
  }
}

// The bisection score: the highest threshold b in [t, 254] at which the point still passes
// the test (the test only gets stricter as b grows). Every arc of 9 passes for all b below
// its smallest difference, so the highest passing b follows from the arcs directly.
// Eight 16-bit lanes (the compiler maps them to the target's vector registers); the circle's
// 16 differences are two of them, and turning the ring by k positions is a two-input shuffle.
typedef int16_t Lanes8 __attribute__((vector_size(16)));

struct Ring {
  Lanes8 lo, hi;  // positions 0..7 and 8..15
};

template <int K>
inline Ring Turn(const Ring& r) {
  static_assert(K >= 1 && K <= 4, "small turns only");
#if defined(__clang__)
  return {__builtin_shufflevector(r.lo, r.hi, K, K + 1, K + 2, K + 3, K + 4, K + 5, K + 6, K + 7),
          __builtin_shufflevector(r.hi, r.lo, K, K + 1, K + 2, K + 3, K + 4, K + 5, K + 6, K + 7)};
#else
  const Lanes8 sel = {K, K + 1, K + 2, K + 3, K + 4, K + 5, K + 6, K + 7};
  return {__builtin_shuffle(r.lo, r.hi, sel), __builtin_shuffle(r.hi, r.lo, sel)};
#endif
}

// Lane-wise choice by a comparison mask (all ones or all zeros per lane).
inline Lanes8 Pick(Lanes8 mask, Lanes8 a, Lanes8 b) { return (a & mask) | (b & ~mask); }
inline Ring Min(const Ring& a, const Ring& b) {
  return {Pick(Lanes8(a.lo < b.lo), a.lo, b.lo), Pick(Lanes8(a.hi < b.hi), a.hi, b.hi)};
}
inline Ring Max(const Ring& a, const Ring& b) {
  return {Pick(Lanes8(a.lo > b.lo), a.lo, b.lo), Pick(Lanes8(a.hi > b.hi), a.hi, b.hi)};
}

inline int32_t Score(const uint8_t* p, const int32_t* circle, int32_t t) {
  const int16_t c = p[0];
  Ring d;
  for (int k = 0; k < 8; ++k) {
    d.lo[k] = static_cast<int16_t>(p[circle[k]] - c);
    d.hi[k] = static_cast<int16_t>(p[circle[k + 8]] - c);
  }
  // Smallest and largest difference over the 9 positions from each start: runs of 2, 4, 8,
  // then the ninth (half a turn away).
  Ring mn = Min(d, Turn<1>(d)), mx = Max(d, Turn<1>(d));
  mn = Min(mn, Turn<2>(mn));
  mx = Max(mx, Turn<2>(mx));
  mn = Min(mn, Turn<4>(mn));
  mx = Max(mx, Turn<4>(mx));
  const Ring half = {d.hi, d.lo};
  mn = Min(mn, half);
  mx = Max(mx, half);
  // All nine > c + b  <=>  b <= min - 1; all nine < c - b  <=>  b <= -max - 1.
  const Lanes8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const Ring arc = Max(mn, Ring{zero - mx.lo, zero - mx.hi});
  const Lanes8 top = Pick(Lanes8(arc.lo > arc.hi), arc.lo, arc.hi);
  int32_t best = top[0];
  for (int k = 1; k < 8; ++k) best = top[k] > best ? top[k] : best;
  return best - 1 > t ? best - 1 : t;
}

bool ArgsOk(const uint8_t* image, int32_t width, int32_t stride, int32_t threshold, const int32_t* count) {
  return image && count && threshold >= 0 && width >= 0 && stride >= width;
}

// Suppression: a corner is dropped when one of its 8 neighbours is a corner with a score at
// least as high. Survivors go into `out` (and their scores into `outScores` when given).
// Returns the survivor count, or -1 when the row table cannot be had.
int32_t Suppress(const FastCorner* c, const int32_t* s, int32_t n, FastCorner* out, int32_t* outScores,
                 MemMgrEx* pool) {
  const int32_t rows = c[n - 1].y + 1;
  auto* row = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(rows) * 4u));
  if (!row) return -1;
  for (int32_t y = 0; y < rows; ++y) row[y] = -1;
  for (int32_t i = n - 1; i >= 0; --i) row[c[i].y] = i;

  int32_t kept = 0, above = -1, below = -1, curRow = -1;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = c[i].x, y = c[i].y, score = s[i];
    if (y != curRow) {
      curRow = y;
      above = y > 0 ? row[y - 1] : -1;
      below = y + 1 < rows ? row[y + 1] : -1;
    }
    bool drop = (i > 0 && c[i - 1].y == y && c[i - 1].x == x - 1 && s[i - 1] >= score) ||
                (i + 1 < n && c[i + 1].y == y && c[i + 1].x == x + 1 && s[i + 1] >= score);
    // The neighbour rows' pointers only move right, as x grows along a row.
    if (!drop && above >= 0) {
      while (above < n && c[above].y == y - 1 && c[above].x < x - 1) ++above;
      for (int32_t j = above; j < n && c[j].y == y - 1 && c[j].x <= x + 1; ++j)
        if (s[j] >= score) drop = true;
    }
    if (!drop && below >= 0) {
      while (below < n && c[below].y == y + 1 && c[below].x < x - 1) ++below;
      for (int32_t j = below; j < n && c[j].y == y + 1 && c[j].x <= x + 1; ++j)
        if (s[j] >= score) drop = true;
    }
    if (drop) continue;
    if (outScores) outScores[kept] = score;
    out[kept++] = c[i];
  }
  Free(pool, row);
  return kept;
}

// Raw corners, scores and survivors; null with *count 0 on any failure or when nothing
// survives (the sorted variant passes `sorted`).
FastCorner* Detect(const uint8_t* image, int32_t width, int32_t height, int32_t stride, int32_t threshold,
                   int32_t* count, bool sorted) {
  if (count) *count = 0;
  if (!ArgsOk(image, width, stride, threshold, count)) return nullptr;
  MemMgrEx* pool = g_FastMemHeader;
  int32_t n = 0;
  FastCorner* raw = fast9_detect_corners(image, width, height, stride, threshold, &n);
  if (!raw || n == 0) {
    Free(pool, raw);
    return nullptr;
  }
  int32_t* scores = fast9_score_corners(image, stride, raw, n, threshold);
  if (!scores) {
    Free(pool, raw);
    return nullptr;
  }
  auto* out = static_cast<FastCorner*>(ZeroAlloc(pool, uint64_t(n) * sizeof(FastCorner)));
  int32_t* keptScores = sorted ? static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(n) * 4u)) : nullptr;
  int32_t kept = -1;
  if (out && (!sorted || keptScores)) kept = Suppress(raw, scores, n, out, keptScores, pool);
  Free(pool, scores);
  if (kept < 0) {
    Free(pool, keptScores);
    Free(pool, out);
    Free(pool, raw);
    return nullptr;
  }
  if (!sorted) {
    Free(pool, raw);
    *count = kept;
    return out;
  }
  if (kept == 0) {
    Free(pool, keptScores);
    Free(pool, raw);
    return out;
  }
  auto** order = static_cast<int32_t**>(ZeroAlloc(pool, uint64_t(kept) * sizeof(int32_t*)));
  if (!order) {
    Free(pool, keptScores);
    Free(pool, out);
    Free(pool, raw);
    return nullptr;
  }
  for (int32_t i = 0; i < kept; ++i) order[i] = keptScores + i;
  icmSortFeatures_fast(order, kept);
  for (int32_t i = 0; i < kept; ++i) raw[i] = out[order[i] - keptScores];
  Free(pool, order);
  Free(pool, keptScores);
  Free(pool, out);
  *count = kept;
  return raw;
}

inline bool Before(const int32_t* a, const int32_t* b) { return *a > *b; }

inline void Swap(int32_t** v, int32_t i, int32_t j) {
  int32_t* t = v[i];
  v[i] = v[j];
  v[j] = t;
}

void InsertionSort(int32_t** v, int32_t lo, int32_t hi) {
  for (int32_t i = lo + 1; i <= hi; ++i)
    for (int32_t j = i; j > lo && Before(v[j], v[j - 1]); --j) Swap(v, j, j - 1);
}

int32_t Median3(int32_t** v, int32_t a, int32_t b, int32_t c) {
  const int32_t x = *v[a], y = *v[b], z = *v[c];
  if (x < y) return y < z ? b : (x < z ? c : a);
  return y > z ? b : (x > z ? c : a);
}

}  // namespace

extern "C" {

LUMI_API void setFastMemHeader(MemMgrEx* pool) { g_FastMemHeader = pool; }
LUMI_API void releaseFastMemHeader(void) { g_FastMemHeader = nullptr; }

LUMI_API void fast9_make_circle(int32_t offsets[16], int32_t stride) {
  static const int8_t kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                        {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
  if (!offsets) return;
  for (int k = 0; k < 16; ++k) offsets[k] = kCircle[k][1] * stride + kCircle[k][0];
}

LUMI_API FastCorner* fast9_detect_corners(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                          int32_t threshold, int32_t* count) {
  if (count) *count = 0;
  if (!ArgsOk(image, width, stride, threshold, count)) return nullptr;
  MemMgrEx* pool = g_FastMemHeader;
  int32_t capacity = kFirstCapacity;
  auto* list = static_cast<FastCorner*>(ZeroAlloc(pool, uint64_t(capacity) * sizeof(FastCorner)));
  if (!list) return nullptr;
  int32_t circle[16];
  fast9_make_circle(circle, stride);
  if (height <= 2 * kBorder || width <= 2 * kBorder) return list;
  if (threshold > 255) threshold = 255;  // nothing passes above 254 either way
  int32_t n = 0;
  uint8_t hit[kChunk + 8];
  for (int32_t y = kBorder; y <= height - kBorder - 1; ++y) {
    const uint8_t* row = image + static_cast<intptr_t>(y) * stride;
    for (int32_t x0 = kBorder; x0 <= width - kBorder - 1; x0 += kChunk) {
      const int32_t len = width - kBorder - x0 < kChunk ? width - kBorder - x0 : kChunk;
      TestChunk(row + x0, len, circle, threshold, hit);
      for (int32_t i = 0; i < len; ++i) {
        if (!hit[i]) {
          // Corners are sparse: skip eight clear flags at a time.
          uint64_t word;
          while (i + 8 <= len && (std::memcpy(&word, hit + i, 8), word == 0)) i += 8;
          if (i >= len || !hit[i]) continue;
        }
        if (n == capacity) {
          auto* grown = capacity <= (1 << 27)
                            ? static_cast<FastCorner*>(ZeroAlloc(pool, uint64_t(capacity) * 2u * sizeof(FastCorner)))
                            : nullptr;
          if (!grown) {
            Free(pool, list);
            return nullptr;
          }
          MMemCpy(grown, list, uint64_t(n) * sizeof(FastCorner));
          Free(pool, list);
          list = grown;
          capacity *= 2;
        }
        list[n].x = x0 + i;
        list[n].y = y;
        ++n;
      }
    }
  }
  *count = n;
  return list;
}

LUMI_API int32_t* fast9_score_corners(const uint8_t* image, int32_t stride, const FastCorner* corners, int32_t n,
                                      int32_t threshold) {
  if (!image || !corners || n < 0 || threshold < 0) return nullptr;
  auto* scores = static_cast<int32_t*>(ZeroAlloc(g_FastMemHeader, uint64_t(n) * 4u));
  if (!scores) return nullptr;
  int32_t circle[16];
  fast9_make_circle(circle, stride);
  for (int32_t i = 0; i < n; ++i)
    scores[i] = Score(image + static_cast<intptr_t>(corners[i].y) * stride + corners[i].x, circle, threshold);
  return scores;
}

LUMI_API FastCorner* fast9_detect_nonmax(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                         int32_t threshold, int32_t* count) {
  return Detect(image, width, height, stride, threshold, count, false);
}

LUMI_API FastCorner* fast9_detect_nonmax_sort(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                              int32_t threshold, int32_t* count) {
  return Detect(image, width, height, stride, threshold, count, true);
}

// Quicksort without recursion: an explicit stack of pending ranges, the median of three (of
// three medians above 40 entries) as pivot, a three-way partition; small ranges, and ranges
// whose partition moved nothing, are finished by insertion sort.
LUMI_API void icmSortFeatures_fast(int32_t** v, int32_t n) {
  if (!v || n < 2) return;
  int32_t stack[64][2];
  int top = 0;
  stack[top][0] = 0;
  stack[top][1] = n - 1;
  ++top;
  while (top > 0) {
    --top;
    int32_t lo = stack[top][0], hi = stack[top][1];
    while (hi - lo + 1 >= 8) {
      const int32_t len = hi - lo + 1, mid = lo + len / 2;
      int32_t m = Median3(v, lo, mid, hi);
      if (len > 40) {
        const int32_t d = len / 8;
        m = Median3(v, Median3(v, lo, lo + d, lo + 2 * d), Median3(v, mid - d, mid, mid + d),
                    Median3(v, hi - 2 * d, hi - d, hi));
      }
      const int32_t pivot = *v[m];
      // v[lo..lt-1] before the pivot, v[lt..i-1] equal, v[gt+1..hi] after.
      int32_t lt = lo, i = lo, gt = hi;
      bool swapped = false;
      while (i <= gt) {
        if (*v[i] > pivot) {
          if (i != lt) Swap(v, lt, i), swapped = true;
          ++lt, ++i;
        } else if (*v[i] < pivot) {
          Swap(v, i, gt), swapped = true;
          --gt;
        } else {
          ++i;
        }
      }
      if (!swapped) break;  // already in order around the pivot: finish by insertion
      // Smaller side first on the stack's top, so the stack stays logarithmic.
      if (lt - lo < hi - gt) {
        if (gt + 1 < hi) stack[top][0] = gt + 1, stack[top][1] = hi, ++top;
        hi = lt - 1;
      } else {
        if (lo < lt - 1) stack[top][0] = lo, stack[top][1] = lt - 1, ++top;
        lo = gt + 1;
      }
    }
    if (lo < hi) InsertionSort(v, lo, hi);
  }
}

}  // extern "C"
