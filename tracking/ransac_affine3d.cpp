// Three-frame estimator: the largest set of points whose stacked coordinates lie near one
// 3-dimensional affine subspace, found from samples of four with small dense algebra.
#include <cmath>

#include "ransac_internal.h"

namespace lumi {
namespace ransac {
namespace {

// Takes points matched across three frames and flags the largest group that fits one 3-dimensional
// affine subspace of the six stacked coordinates. Each round of NLS_RansacAffine3D draws four
// points with select_sample_3view, centres them and has column_space_projector build a 6 x 6
// projector, which rests on pivot_columns and invert_small. Points are then scored by their
// distance from that subspace, and a strictly larger count replaces the flags. The permutation and
// generator state carry over between rounds, so equal input gives equal results. kMaxPoints bounds
// the stack arrays.
constexpr int32_t kMaxPoints = 512;
constexpr int32_t kSample = 4;
constexpr double kResidualLimit = 1.5;

void mat_mul(const double* A, int m, int k, const double* B, int p, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int q = 0; q < k; ++q) s += A[i * k + q] * B[q * p + j];
      C[i * p + j] = s;
    }
}

// C (m x p) = A (m x k) * B^T, B being p x k.
void mat_mul_trans_b(const double* A, int m, int k, const double* B, int p, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int q = 0; q < k; ++q) s += A[i * k + q] * B[j * k + q];
      C[i * p + j] = s;
    }
}

// C (k x p) = A^T * B, A being m x k and B m x p.
void mat_mul_trans_a(const double* A, int m, int k, const double* B, int p, double* C) {
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int q = 0; q < m; ++q) s += A[q * k + i] * B[q * p + j];
      C[i * p + j] = s;
    }
}

void mat_vec(const double* A, int m, int n, const double* x, double* y) {
  for (int i = 0; i < m; ++i) {
    double s = 0.0;
    for (int q = 0; q < n; ++q) s += A[i * n + q] * x[q];
    y[i] = s;
  }
}

// Gauss-Jordan on a copy of M (m x n, m, n <= 6): rank, pivot columns of M (m x r), reduced rows.
int pivot_columns(const double* M, int m, int n, double* W, double* C, double* R) {
  for (int i = 0; i < m * n; ++i) W[i] = M[i];
  double tol = 1e-14;
  int p = 0;
  const int cols = m < n ? m : n;
  for (int c = 0; c < cols; ++c) {
    int best = p;
    double bestAbs = -1.0;
    for (int i = p; i < m; ++i) {
      if (std::fabs(W[i * n + c]) < tol) W[i * n + c] = 0.0;
      double a = std::fabs(W[i * n + c]);
      if (a > bestAbs) {
        bestAbs = a;
        best = i;
      }
    }
    // A column with nothing above tol gives no pivot: p stays, and the next column is tried for
    // the same row.
    if (p >= m || bestAbs <= tol) continue;
    tol = bestAbs * 1e-14;
    for (int j = c; j < n; ++j) {
      double tmp = W[best * n + j];
      W[best * n + j] = W[p * n + j];
      W[p * n + j] = tmp;
    }
    const double pivot = W[p * n + c];
    for (int j = c + 1; j < n; ++j) W[p * n + j] /= pivot;
    W[p * n + c] = 1.0;
    for (int i = 0; i < m; ++i) {
      if (i == p) continue;
      const double f = W[i * n + c];
      W[i * n + c] = 0.0;
      for (int j = c + 1; j < n; ++j) W[i * n + j] -= W[p * n + j] * f;
    }
    ++p;
  }
  const int r = p;
  int col = 0;
  for (int t = 0; t < r; ++t) {
    for (int j = 0; j < n; ++j) R[t * n + j] = W[t * n + j];
    while (col < n && !(W[t * n + col] >= tol)) ++col;
    const int pc = col < n ? col : n - 1;
    // Columns are copied from M, not from W, because row operations change the column space. C is
    // packed with stride r, so the rank must be final before this copy.
    for (int i = 0; i < m; ++i) C[i * r + t] = M[i * n + pc];
    ++col;
  }
  return r;
}

// Inverts an r x r matrix through its cofactors and returns 1/det. A return of 0.0 means failure,
// with Ginv left all zero; the negated comparisons send NaN there too.
double invert_small(const double* G, int r, double* Ginv) {
  for (int i = 0; i < r * r; ++i) Ginv[i] = 0.0;
  if (r == 1) {
    if (!(std::fabs(G[0]) > 1e-15)) return 0.0;
    Ginv[0] = 1.0 / G[0];
    return 1.0 / G[0];
  }
  if (r == 2) {
    const double det = G[0] * G[3] - G[1] * G[2];
    if (!(std::fabs(det) > 1e-15)) return 0.0;
    Ginv[0] = G[3] / det, Ginv[1] = -G[1] / det, Ginv[2] = -G[2] / det, Ginv[3] = G[0] / det;
    return 1.0 / det;
  }
  if (r != 3) return 0.0;
  const double a00 = G[0], a01 = G[1], a02 = G[2], a10 = G[3], a11 = G[4], a12 = G[5];
  const double a20 = G[6], a21 = G[7], a22 = G[8];
  const double C00 = a11 * a22 - a12 * a21, C01 = a12 * a20 - a10 * a22, C02 = a10 * a21 - a11 * a20;
  const double det = a00 * C00 + a01 * C01 + a02 * C02;
  // The limit is relative here: det is compared with the summed magnitudes of its three terms, so
  // scaling G does not change the verdict, unlike the fixed 1e-15 above.
  if (!(std::fabs(det) > 1e-15 * (std::fabs(a00 * C00) + std::fabs(a01 * C01) + std::fabs(a02 * C02)))) return 0.0;
  const double C10 = a02 * a21 - a01 * a22, C11 = a00 * a22 - a02 * a20, C12 = a01 * a20 - a00 * a21;
  const double C20 = a01 * a12 - a02 * a11, C21 = a02 * a10 - a00 * a12, C22 = a00 * a11 - a01 * a10;
  // Entry (i, j) is the cofactor of a[j][i] over the determinant.
  Ginv[0] = C00 / det, Ginv[1] = C10 / det, Ginv[2] = C20 / det;
  Ginv[3] = C01 / det, Ginv[4] = C11 / det, Ginv[5] = C21 / det;
  Ginv[6] = C02 / det, Ginv[7] = C12 / det, Ginv[8] = C22 / det;
  return 1.0 / det;
}

// Orthogonal projector (m x m) onto the column space of M (m x n); false with zeros.
bool column_space_projector(const double* M, int m, int n, double* Pi) {
  double W[48], C[48], R[48], G[9], Ginv[9], CG[48];
  for (int i = 0; i < m * m; ++i) Pi[i] = 0.0;
  const int r = pivot_columns(M, m, n, W, C, R);
  if (r == 0 || r > 3) return false;
  // Pi = C (C^T C)^-1 C^T. Taking the pivot columns instead of all of M keeps C^T C invertible
  // when columns of M depend on each other.
  mat_mul_trans_a(C, m, r, C, r, G);
  if (invert_small(G, r, Ginv) == 0.0) return false;
  mat_mul(C, m, r, Ginv, r, CG);
  mat_mul_trans_b(CG, m, r, C, m, Pi);
  return true;
}

// Runs a partial Fisher-Yates shuffle on perm and copies each accepted point into the next column
// of s. A point nearly collinear with two placed ones in any frame is refused. It still uses up
// position i, so no point comes up twice in one call, and the result is below k when the points
// run out.
int32_t select_sample_3view(int32_t* perm, const float* const* xy, int32_t n, float s[6][kSample], int32_t k,
                            uint64_t* state) {
  const int32_t want = k < n ? k : n;
  int32_t placed = 0;
  uint64_t st = *state;
  for (int32_t i = 0; i < n && placed < want; ++i) {
    st = next_state(st);
    int32_t j = static_cast<int32_t>(static_cast<uint32_t>(st) % static_cast<uint32_t>(n - i)) + i;
    int32_t tmp = perm[i];
    perm[i] = perm[j];
    perm[j] = tmp;
    const int32_t c = perm[i];
    bool collinear = false;
    for (int f = 0; f < 3 && !collinear; ++f)
      collinear = Ransac_IsNearlyCollinear(xy[2 * f][c], xy[2 * f + 1][c], s[2 * f], s[2 * f + 1], placed) != 0;
    if (collinear) continue;
    for (int r = 0; r < 6; ++r) s[r][placed] = xy[r][c];
    ++placed;
  }
  *state = st;
  return placed;
}

}  // namespace
}  // namespace ransac
}  // namespace lumi

using namespace lumi::ransac;

extern "C" {

LUMI_API int32_t NLS_RansacAffine3D(const float* x1, const float* y1, const float* x2, const float* y2,
                                    const float* x3, const float* y3, int32_t n, uint8_t* flags) {
  if (!flags) return RES_INVALID_ARG;
  // Cleared before the other checks, so flags must hold n entries even when n exceeds kMaxPoints,
  // and a rejected call reports no inliers.
  for (int32_t i = 0; i < n; ++i) flags[i] = 0;
  if (!x1 || !y1 || !x2 || !y2 || !x3 || !y3) return RES_INVALID_ARG;
  if (n < 4 || n > kMaxPoints) return RES_INVALID_ARG;
  int32_t perm[kMaxPoints];
  uint8_t local[kMaxPoints];
  for (int32_t i = 0; i < n; ++i) perm[i] = i, local[i] = 0;
  const float* xy[6] = {x1, y1, x2, y2, x3, y3};
  uint64_t state = kSeed;
  int32_t best = 0, limit = 200;
  // A fifth of the points, but at least 8: n = 100 needs 20, n = 30 needs 8. Below 8 points RES_OK
  // is out of reach.
  int32_t support = static_cast<int32_t>(0.2 * n);
  if (support < 8) support = 8;

  for (int32_t iter = 0; iter < limit; ++iter) {
    float s[6][kSample];
    // A sample that cannot be drawn or projected ends the search; the best set so far stands.
    if (select_sample_3view(perm, xy, n, s, kSample, &state) < kSample) {
      if (best == 0) return RES_UNSUPPORTED;
      break;
    }
    double mean[6], M[18], Pi[36];
    for (int r = 0; r < 6; ++r) {
      mean[r] = (((static_cast<double>(s[r][0]) + s[r][1]) + s[r][2]) + s[r][3]) / 4.0;
      // Three of the four centred columns are enough: the four sum to zero, so the last adds no
      // direction.
      for (int j = 0; j < 3; ++j) M[r * 3 + j] = s[r][j] - mean[r];
    }
    if (!column_space_projector(M, 6, 3, Pi)) {
      if (best == 0) return RES_INVALID_ARG;
      break;
    }
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
      double d[6], y[6];
      for (int r = 0; r < 6; ++r) d[r] = static_cast<double>(xy[r][i]) - mean[r];
      mat_vec(Pi, 6, 6, d, y);
      double residual = 0.0;
      for (int r = 0; r < 6; ++r) {
        double e = std::fabs(y[r] - d[r]);
        if (e > residual) residual = e;
      }
      // The residual is the largest gap in a single coordinate, not a Euclidean length: gaps of
      // 1.4 in all six still pass.
      local[i] = residual < kResidualLimit ? 1 : 0;
      count += local[i];
    }
    if (count > best) {
      best = count;
      for (int32_t i = 0; i < n; ++i) flags[i] = local[i];
      if (count == n) break;
      // The limit can rise as well as fall: half the points as inliers gives 71 rounds, a fifth
      // gives the cap of 1000.
      limit = Ransac_IterationLimit4(static_cast<double>(count) / n, kIterationCap);
    }
  }
  // flags keep the best set even when it is too small for RES_OK.
  return best < support ? RES_UNSUPPORTED : RES_OK;
}

}  // extern "C"
