// Pieces the robust estimators share: generator seed, sample spacing, model helpers.
#ifndef LUMI_TRACKING_RANSAC_INTERNAL_H
#define LUMI_TRACKING_RANSAC_INTERNAL_H

#include <cstdint>

#include "lumi_ransac.h"

namespace lumi {
namespace ransac {

constexpr uint64_t kSeed = 0xFFFFFFFFFFFFFFFFull;
constexpr int32_t kIterationCap = 1000;
constexpr double kInlierThreshold = 1.0;
constexpr double kTiny = 1e-12;       // determinant limit and vanishing denominator
constexpr double kFarError = 1e12;    // error of a pair whose denominator vanishes

// Minimum L1 distance between the points of one sample.
inline int32_t min_spacing(int32_t width, int32_t height) {
  int32_t m = width < height ? width : height;
  return m > 63 ? m / 16 : 4;
}

// One generator step: the low word is taken as signed, so its sign extends.
inline uint64_t next_state(uint64_t s) {
  uint64_t low = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(s))));
  return low * 4164903690ull + (s >> 32);
}

// A null model output, or null pair arrays under a positive count.
inline bool bad_args(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n,
                     const double* A, const double* t) {
  return !A || !t || (n > 0 && (!x1 || !y1 || !x2 || !y2));
}

inline void set_identity(double* A, double* t) {
  A[0] = 1.0, A[1] = 0.0, A[2] = 0.0, A[3] = 1.0;
  t[0] = 0.0, t[1] = 0.0;
}

inline void copy_model(const double* A, const double* t, const double* P, double* A2, double* t2, double* P2) {
  for (int i = 0; i < 4; ++i) A2[i] = A[i];
  t2[0] = t[0], t2[1] = t[1];
  if (P && P2) P2[0] = P[0], P2[1] = P[1];
}

// The work memory: a permutation and working copies of the four coordinate arrays.
struct Work {
  int32_t* perm;
  float *x1, *y1, *x2, *y2;
  Work(void* mem, int32_t n) {
    perm = static_cast<int32_t*>(mem);
    float* f = reinterpret_cast<float*>(perm + (n > 0 ? n : 0));
    const int32_t m = n > 0 ? n : 0;
    x1 = f, y1 = f + m, x2 = f + 2 * m, y2 = f + 3 * m;
  }

  // Copies the pairs that `inlier` accepts into the working arrays, in index order; returns
  // how many there are.
  template <typename Inlier>
  int32_t collect(const float* sx1, const float* sy1, const float* sx2, const float* sy2, int32_t n,
                  Inlier inlier) {
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (!inlier(sx1[i], sy1[i], sx2[i], sy2[i])) continue;
      x1[m] = sx1[i], y1[m] = sy1[i], x2[m] = sx2[i], y2[m] = sy2[i];
      ++m;
    }
    return m;
  }
};

// Iteration tables of the samples of five and of four.
const int32_t* iter_table5();  // 151 entries, w = 0.25 + i / 200
const int32_t* iter_table4();  // 166 entries, w = 0.175 + i / 200

}  // namespace ransac
}  // namespace lumi

#endif
