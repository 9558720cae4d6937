// FAST-9 corners: the 9-of-16 segment test on the radius-3 circle, the bisection score and
// the 8-neighbour suppression. Every list comes from the pool g_FastMemHeader names.
#include <cstdint>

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

inline uint16_t Rotr(uint16_t x, int k) { return static_cast<uint16_t>((x >> k) | (x << (16 - k))); }

// Bit i is set when bits i .. i + 8 (around the circle) all are: 16-bit lanes for the loops.
inline uint16_t Arc9(uint16_t m) {
  uint16_t r = static_cast<uint16_t>(m & Rotr(m, 1));
  r = static_cast<uint16_t>(r & Rotr(r, 2));
  r = static_cast<uint16_t>(r & Rotr(r, 4));
  return static_cast<uint16_t>(r & Rotr(m, 8));
}

// Pixels tested per pass of the row loop; the masks live on the stack.
constexpr int32_t kChunk = 256;

// The segment test of one chunk of a row (comparisons strict, in integers). An arc of 9
// always holds one of the circle pixels 0 and 8 and one of 4 and 12, so a vectorised pass
// over those four rejects most pixels; the rest get the two 16-bit masks of the whole circle
// (brighter than c + t, darker than c - t) and pass when either holds an arc of 9.
void TestChunk(const uint8_t* c, int32_t n, const int32_t* circle, int32_t t, uint8_t* hit) {
  const uint8_t *p0 = c + circle[0], *p4 = c + circle[4], *p8 = c + circle[8], *p12 = c + circle[12];
  const int16_t tt = static_cast<int16_t>(t);
  for (int32_t i = 0; i < n; ++i) {
    const int16_t hi = static_cast<int16_t>(c[i] + tt), lo = static_cast<int16_t>(c[i] - tt);
    const int16_t a = p0[i], b = p4[i], e = p8[i], f = p12[i];
    const bool bright = ((a > hi) | (e > hi)) & ((b > hi) | (f > hi));
    const bool dark = ((a < lo) | (e < lo)) & ((b < lo) | (f < lo));
    hit[i] = static_cast<uint8_t>(bright | dark);
  }
  for (int32_t i = 0; i < n; ++i) {
    if (!hit[i]) continue;
    const int32_t hi = c[i] + t, lo = c[i] - t;
    uint16_t b = 0, d = 0;
    for (int k = 0; k < 16; ++k) {
      const int32_t v = c[i + circle[k]];
      b = static_cast<uint16_t>(b | (static_cast<uint16_t>(v > hi) << k));
      d = static_cast<uint16_t>(d | (static_cast<uint16_t>(v < lo) << k));
    }
    hit[i] = static_cast<uint8_t>((Arc9(b) | Arc9(d)) != 0);
  }
}

// The bisection score: the highest threshold b in [t, 254] at which the point still passes
// the test (the test only gets stricter as b grows). Every arc of 9 passes for all b below
// its smallest difference, so the highest passing b follows from the arcs directly.
inline int32_t Score(const uint8_t* p, const int32_t* circle, int32_t t) {
  const int32_t c = p[0];
  // Differences around the circle (twice, so every arc is a plain run), then the smallest
  // of each run of 2, 4, 8 and 9, for the brighter and the darker side at once.
  int16_t up[32], dn[32];
  for (int k = 0; k < 16; ++k) {
    up[k] = up[k + 16] = static_cast<int16_t>(p[circle[k]] - c);
    dn[k] = dn[k + 16] = static_cast<int16_t>(-up[k]);
  }
  int16_t u2[24], d2[24], u4[20], d4[20], u8[16], d8[16];
  for (int k = 0; k < 24; ++k) u2[k] = up[k] < up[k + 1] ? up[k] : up[k + 1], d2[k] = dn[k] < dn[k + 1] ? dn[k] : dn[k + 1];
  for (int k = 0; k < 20; ++k) u4[k] = u2[k] < u2[k + 2] ? u2[k] : u2[k + 2], d4[k] = d2[k] < d2[k + 2] ? d2[k] : d2[k + 2];
  for (int k = 0; k < 16; ++k) u8[k] = u4[k] < u4[k + 4] ? u4[k] : u4[k + 4], d8[k] = d4[k] < d4[k + 4] ? d4[k] : d4[k + 4];
  int32_t best = t;
  for (int k = 0; k < 16; ++k) {
    // All nine > c + b  <=>  b <= min - 1; likewise for the darker side.
    const int32_t u9 = u8[k] < up[k + 8] ? u8[k] : up[k + 8], d9 = d8[k] < dn[k + 8] ? d8[k] : dn[k + 8];
    const int32_t m = (u9 > d9 ? u9 : d9) - 1;
    best = m > best ? m : best;
  }
  return best;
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
  uint8_t hit[kChunk];
  for (int32_t y = kBorder; y <= height - kBorder - 1; ++y) {
    const uint8_t* row = image + static_cast<intptr_t>(y) * stride;
    for (int32_t x0 = kBorder; x0 <= width - kBorder - 1; x0 += kChunk) {
      const int32_t len = width - kBorder - x0 < kChunk ? width - kBorder - x0 : kChunk;
      TestChunk(row + x0, len, circle, threshold, hit);
      for (int32_t i = 0; i < len; ++i) {
        if (!hit[i]) continue;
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
