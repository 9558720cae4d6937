// Histogram matching: a table that gives one area's luma the distribution of another's.
#include <cstdint>

#include "color_table.h"
#include "correct_area.h"
#include "lumi_imagematrix.h"

using namespace lumi;

extern "C" {

// Builds a 256-entry table, indexed by the second area's luma, that yields the first area's value
// with the nearest cumulative count. MPL_HistMatching fills both histograms, smooths them, then
// turns them into running sums, which the range search and the matcher both need. The counts
// change in place, so smoothing has to come before accumulation.
LUMI_API void MPL_HistRange(const uint32_t* cum, int32_t* first, int32_t* last, int32_t bins) {
  // These defaults stand for an all-zero histogram: first = bins and last = 1, an empty range.
  int32_t f = bins, l = 1;
  if (cum && bins > 0) {
    for (int32_t i = 0; i < bins; ++i)
      if (cum[i] != 0) {
        f = i;
        break;
      }
    // The last bin below the total is i, so the total is reached at i + 1 and the exclusive end is
    // i + 2: sums {0, 0, 3, 5, 5} give first 2, last 4.
    for (int32_t i = bins - 2; i >= 0; --i)
      if (cum[i] != cum[bins - 1]) {
        l = i + 2;
        break;
      }
  }
  if (first) *first = f;
  if (last) *last = l;
}

LUMI_API void MPL_HistSmooth(uint32_t* h, int32_t bins) {
  if (!h || bins < 5) return;
  // Bins before i are already smoothed, bins after it not yet: the order is part of the
  // result. 64-bit sums: 16 x a count may exceed 32 bits.
  const int32_t n = bins;
  auto v = [h](int32_t i) { return static_cast<uint64_t>(h[i]); };
  // Weights sum to 16 in every bin; at the ends, the missing neighbours' shares go to the mirrored
  // bins.
  h[0] = static_cast<uint32_t>((8 * v(0) + 6 * v(1) + 2 * v(2) + 8) >> 4);
  h[1] = static_cast<uint32_t>((8 * v(1) + 3 * (v(0) + v(2)) + 2 * v(3) + 8) >> 4);
  for (int32_t i = 2; i <= n - 3; ++i)
    h[i] = static_cast<uint32_t>((8 * v(i) + 3 * (v(i - 1) + v(i + 1)) + v(i - 2) + v(i + 2) + 8) >> 4);
  h[n - 2] = static_cast<uint32_t>((8 * v(n - 2) + 3 * (v(n - 3) + v(n - 1)) + 2 * v(n - 4) + 8) >> 4);
  h[n - 1] = static_cast<uint32_t>((8 * v(n - 1) + 6 * v(n - 2) + 2 * v(n - 3) + 8) >> 4);
}

LUMI_API void MPL_HistAccumulate(uint32_t* h, int32_t bins) {
  if (!h) return;
  for (int32_t i = 1; i < bins; ++i) h[i] += h[i - 1];
}

LUMI_API void MPL_HistMatchTable(const uint32_t* ca, const uint32_t* cb, uint8_t* table) {
  if (!ca || !cb || !table) return;
  int32_t first_a, last_a, first_b, last_b;
  MPL_HistRange(ca, &first_a, &last_a, 256);
  MPL_HistRange(cb, &first_b, &last_b, 256);
  // Index -1 counts as zero, so j - 1 is valid when the search stops at bin 0.
  auto cum_a = [ca](int32_t j) { return j < 0 ? int64_t{0} : static_cast<int64_t>(ca[j]); };
  // Below b's range values stay put, capped at first_a: with first_a = 10, 5 stays 5 and 12
  // becomes 10.
  for (int32_t i = 0; i < first_b && i < 256; ++i) table[i] = static_cast<uint8_t>(first_a < i ? first_a : i);
  int32_t cursor = first_b;
  for (int32_t i = first_b; i < last_b; ++i) {
    // Sums in cb never fall, so once the top of a's range is reached, all later entries take it
    // too.
    if (cursor == last_a - 1) {
      table[i] = static_cast<uint8_t>(cursor);
      continue;
    }
    const int64_t b = cb[i];
    int32_t j = first_a;
    while (j < last_a && cum_a(j) <= b) ++j;
    if (j < last_a) {
      const int64_t d1 = b - cum_a(j - 1) < 0 ? cum_a(j - 1) - b : b - cum_a(j - 1);
      const int64_t d2 = b - cum_a(j) < 0 ? cum_a(j) - b : b - cum_a(j);
      // A tie goes to the lower bin: between sums 10 and 20, b = 15 picks j - 1 and 16 picks j.
      const int32_t v = d1 > d2 ? j : j - 1;
      table[i] = static_cast<uint8_t>(v < 0 ? 0 : v);
      cursor = j - 2 > 0 ? j - 2 : 0;
    } else {
      table[i] = static_cast<uint8_t>(last_a - 1);
      cursor = last_a - 1;
    }
  }
  for (int32_t i = last_b; i < 256; ++i) table[i] = static_cast<uint8_t>(i > last_a - 1 ? i : last_a - 1);
}

LUMI_API int MPL_HistMatching(const ImageMatrix* a, const ImageRect* rectA, const ImageMatrix* b,
                              const ImageRect* rectB, uint8_t* table) {
  if (!a || !b || !table) return RES_INVALID_ARG;
  const ImageRect ra = area_of(a, rectA), rb = area_of(b, rectB);
  // Raw counts are compared without scaling, so both areas must have equal dimensions.
  if (static_cast<int64_t>(ra.right) - ra.left != static_cast<int64_t>(rb.right) - rb.left ||
      static_cast<int64_t>(ra.bottom) - ra.top != static_cast<int64_t>(rb.bottom) - rb.top)
    return RES_INVALID_ARG;
  uint32_t ha[256], hb[256];
  for (int i = 0; i < 256; ++i) ha[i] = hb[i] = 0;
  const int res = count_overlap(a, b, &ra, &rb, ha, hb);
  if (res != RES_OK) return res;
  MPL_HistSmooth(ha, 256);
  MPL_HistSmooth(hb, 256);
  MPL_HistAccumulate(ha, 256);
  MPL_HistAccumulate(hb, 256);
  MPL_HistMatchTable(ha, hb, table);
  return RES_OK;
}

}  // extern "C"
