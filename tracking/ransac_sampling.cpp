// Robust-estimator machinery: sample selection, iteration limits, translation fallback.
#include <cmath>

#include "ransac_internal.h"

namespace lumi {
namespace ransac {
namespace {

// Draws needed for confidence 0.99 that one sample of k pairs holds only inliers.
struct IterTable {
  // Sized for the longer table. The table for five fills 151 entries, and the clamp in
  // table_lookup keeps reads inside them.
  int32_t v[166];
  IterTable(int k, double w0, int entries) {
    for (int i = 0; i < entries; ++i) {
      double w = w0 + i / 200.0;
      double wk = 1.0;
      for (int j = 0; j < k; ++j) wk *= w;
      // Solves (1 - w^k)^N = 0.01 for N: w = 0.5 and k = 5 give 145.05, stored as 145. At the last
      // entry w reaches 1 and the logarithm has no finite value, so 0 is set directly.
      v[i] = (i == entries - 1) ? 0 : static_cast<int32_t>(std::floor(std::log(0.01) / std::log(1.0 - wk)));
    }
  }
};

int32_t table_lookup(const int32_t* table, int entries, double ratio, int offset, int32_t cap) {
  // Rounds to the nearest step of 1/200: ratio 0.5 with offset 50 gives entry 50, where w = 0.25 +
  // 0.25. Ratios below the table use its first entry.
  int32_t idx = static_cast<int32_t>(ratio * 200.0 + 0.5) - offset;
  if (idx < 0) idx = 0;
  if (idx > entries - 1) idx = entries - 1;  // ratios above 1 cannot come from a count
  return table[idx] < cap ? table[idx] : cap;
}

}  // namespace

const int32_t* iter_table5() {
  static const IterTable table(5, 0.25, 151);
  return table.v;
}

const int32_t* iter_table4() {
  static const IterTable table(4, 0.175, 166);
  return table.v;
}

}  // namespace ransac
}  // namespace lumi

using namespace lumi::ransac;

extern "C" {

// Uses the L1 distance with the limit included: at minSpacing 4, an offset of (3, 1) counts as
// repeated.
LUMI_API int32_t Ransac_IsRepeatedPoint(float px, float py, const float* xs, const float* ys, int32_t count,
                                        int32_t minSpacing) {
  for (int32_t i = 0; i < count; ++i) {
    float d = std::fabs(px - xs[i]) + std::fabs(py - ys[i]);
    if (static_cast<double>(d) <= static_cast<double>(minSpacing)) return 1;
  }
  return 0;
}

// cross / dot is the tangent of the angle at point i between point j and the candidate; within
// about one degree of 0 or 180 it counts as a line. With (0, 0) and (100, 0) stored, (50, 0.5)
// gives 50 < 87.2 and is refused, while (50, 1) gives 100 and is accepted. Fewer than two stored
// points give 0.
LUMI_API int32_t Ransac_IsNearlyCollinear(float px, float py, const float* xs, const float* ys, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = i + 1; j < count; ++j) {
      float d1x = xs[j] - xs[i], d1y = ys[j] - ys[i];
      float d2x = px - xs[i], d2y = py - ys[i];
      double cross = static_cast<double>(d1x) * d2y - static_cast<double>(d2x) * d1y;
      double dot = static_cast<double>(d1x) * d2x + static_cast<double>(d1y) * d2y;
      if (std::fabs(cross) < 0.017444444444444446 * std::fabs(dot)) return 1;
    }
  }
  return 0;
}

// perm must arrive as a permutation of 0 to n - 1 and stays one, since entries are only swapped. A
// candidate must pass both tests in both frames. Refused ones are not retried in the same call, so
// callers must check for a result below k.
LUMI_API int32_t Ransac_SelectSample(int32_t* perm, const float* x1, const float* y1, const float* x2,
                                     const float* y2, int32_t n, float* sx1, float* sy1, float* sx2, float* sy2,
                                     int32_t k, uint64_t* state, int32_t minSpacing) {
  const int32_t want = k < n ? k : n;
  int32_t placed = 0;
  if (want <= 0) return 0;
  uint64_t s = *state;
  for (int32_t i = 0; i < n; ++i) {
    s = next_state(s);
    // With n = 10 and i = 3 the remainder is 0 to 6, so j falls in 3 to 9, the part not yet drawn.
    int32_t j = static_cast<int32_t>(static_cast<uint32_t>(s) % static_cast<uint32_t>(n - i)) + i;
    int32_t tmp = perm[i];
    perm[i] = perm[j];
    perm[j] = tmp;
    const int32_t c = perm[i];
    if (Ransac_IsRepeatedPoint(x1[c], y1[c], sx1, sy1, placed, minSpacing) ||
        Ransac_IsRepeatedPoint(x2[c], y2[c], sx2, sy2, placed, minSpacing))
      continue;
    if (Ransac_IsNearlyCollinear(x1[c], y1[c], sx1, sy1, placed) ||
        Ransac_IsNearlyCollinear(x2[c], y2[c], sx2, sy2, placed))
      continue;
    sx1[placed] = x1[c], sy1[placed] = y1[c], sx2[placed] = x2[c], sy2[placed] = y2[c];
    if (++placed == want) break;
  }
  *state = s;
  return placed;
}

// The offset is the table's first ratio times 200: 0.25 gives 50 here, 0.175 gives 35 for samples
// of four.
LUMI_API int32_t Ransac_IterationLimit5(double ratio, int32_t cap) {
  return table_lookup(iter_table5(), 151, ratio, 50, cap);
}

LUMI_API int32_t Ransac_IterationLimit4(double ratio, int32_t cap) {
  return table_lookup(iter_table4(), 166, ratio, 35, cap);
}

// The mean displacement is the least-squares shift. Without pairs the identity stays.
LUMI_API void Ransac_FitTranslation(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n,
                                    double* A, double* t) {
  set_identity(A, t);
  if (n <= 0) return;
  double sx = 0.0, sy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    sx += static_cast<double>(x2[i] - x1[i]);
    sy += static_cast<double>(y2[i] - y1[i]);
  }
  t[0] = sx / n;
  t[1] = sy / n;
}

}  // extern "C"
