// Joint refinement of the rotations and focal lengths held by the global alignment lists:
// Gauss-Newton over the distances of matched world rays, a grid search of one common focal
// offset, and the small dense linear algebra both use.
#include <cmath>
#include <cstdint>

#include "lumi_stitch_library.h"
#include "mmem.h"

// Refines camera rotations and focal lengths in place so that matched pixels of two images point
// along the same world direction. RSE_GAT_BundleAdjust_run builds one dense symmetric system with
// four unknowns per image, three for a rotation increment and one for the focal length, constrains
// it, solves it by Cholesky and applies the step, up to three times.
// GAT_EstimateOptimumFocalLength is a separate entry that shifts all focal lengths by the best
// offset of a fixed grid. Both read the pair lists through clamped counts and write their results
// to the image infos. The matrix helpers work on row-major arrays supplied by the caller.
#define RSE_UNIT "StitchEngine/SEK/SEKBundleAdjust"
#include "SEKLog.h"

namespace {

constexpr int32_t kIterations = 3;

// Clamping to the array capacity keeps loops over the points in bounds whatever the stored count
// says; a null list counts as empty.
int32_t PointCount(const GatPairList* list) {
  if (!list) return 0;
  const int32_t n = list->nCount;
  return n < 0 ? 0 : (n > GAT_MAX_POINTS ? GAT_MAX_POINTS : n);
}

// Entry and image info of position k, null when absent.
GatImageInfo* Info(GatHandle* gat, int32_t k) {
  if (k < 0 || k >= gat->pImages->nCount || k >= GAT_MAX_IMAGES) return nullptr;
  return gat->pImages->pInfos[k];
}

int32_t PairCount(const GatHandle* gat) {
  if (!gat->pPairs) return 0;
  const int32_t n = gat->pPairs->nCount;
  return n < 0 ? 0 : (n > GAT_MAX_PAIRS ? GAT_MAX_PAIRS : n);
}

// Unit ray of a pixel, its world direction and the derivative of the world direction by the
// focal length.
void RayAndFocalDerivative(const GatImageInfo* info, double x, double y, double a[3], double g[3]) {
  // Differentiating the normalised ray by f gives dr, and the rotation does not depend on f, so it
  // applies to both vectors unchanged. For ux = 3, uy = 0, f = 4, d is 5, r is (0.6, 0, -0.8) and
  // dr is (-0.096, 0, -0.072), perpendicular to r as for any unit vector.
  const double f = info->dFocal;
  const double ux = x - (info->nWidth - 1.0) / 2.0, uy = y - (info->nHeight - 1.0) / 2.0;
  const double d2 = ux * ux + uy * uy + f * f;
  const double d = std::sqrt(d2), d3 = d2 * d;
  const double r[3] = {ux / d, uy / d, -f / d};
  const double dr[3] = {-ux * f / d3, -uy * f / d3, -(d2 - f * f) / d3};
  GAT_Matrix3MulVector(info->dRotGlobal, r, a);
  GAT_Matrix3MulVector(info->dRotGlobal, dr, g);
}

// 3 x 4 Jacobian of a world ray: -[a]x for the rotation increment, g for the focal.
void Jacobian(const double a[3], const double g[3], double J[12]) {
  // A small rotation w applied on the world side moves the ray by w x a, which equals -[a]x w. The
  // update must therefore multiply the increment from the left.
  J[0] = 0.0, J[1] = a[2], J[2] = -a[1], J[3] = g[0];
  J[4] = -a[2], J[5] = 0.0, J[6] = a[0], J[7] = g[1];
  J[8] = a[1], J[9] = -a[0], J[10] = 0.0, J[11] = g[2];
}

}  // namespace

extern "C" {

LUMI_API void GAT_Matrix3MulVector(const double M[9], const double v[3], double out[3]) {
  // The input is copied first, so out may be the same array as v.
  const double x = v[0], y = v[1], z = v[2];
  for (int r = 0; r < 3; ++r) out[r] = M[3 * r] * x + M[3 * r + 1] * y + M[3 * r + 2] * z;
}

LUMI_API void GAT_Jacobian3x4TransVector(const double J[12], const double v[3], double out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = J[c] * v[0] + J[4 + c] * v[1] + J[8 + c] * v[2];
}

LUMI_API void GAT_Matrix3Multiply(const double A[9], const double B[9], double out[9]) {
  // The product is built in a temporary because the bundle adjustment passes the same matrix as B
  // and out.
  double t[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t[3 * r + c] = A[3 * r] * B[c] + A[3 * r + 1] * B[3 + c] + A[3 * r + 2] * B[6 + c];
  for (int k = 0; k < 9; ++k) out[k] = t[k];
}

LUMI_API void GAT_Matrix3Copy(const double src[9], double dst[9]) {
  for (int k = 0; k < 9; ++k) dst[k] = src[k];
}

LUMI_API void GAT_Block3TransProduct(const double* A, const double* B, int32_t n, double* out) {
  if (!A || !B || !out || n <= 0) return;
  // Computes A transposed times B for two 3 x n blocks. Results are written directly, so out must
  // not overlap either input.
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c < n; ++c) out[r * n + c] = A[r] * B[c] + A[n + r] * B[n + c] + A[2 * n + r] * B[2 * n + c];
}

LUMI_API void GAT_AddBlock4(double* A, int32_t rows, int32_t cols, const double* block, int32_t w, int32_t row0,
                            int32_t col0) {
  if (!A || !block) return;
  // A block that does not fit is logged and dropped whole, leaving A unchanged.
  if (row0 < 0 || col0 < 0 || w < 0 || row0 + 4 > rows || col0 + w > cols) {
    RSE_LOG_FAIL("matrix size error!");
    return;
  }
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < w; ++c) A[static_cast<int64_t>(row0 + r) * cols + col0 + c] += block[r * w + c];
}

LUMI_API void GAT_FixParameter(double* A, double* b, int32_t n, int32_t k) {
  if (!A || !b || k < 0 || k >= n) return;
  // Clearing the column as well as the row keeps A symmetric for the Cholesky solver; the unit
  // diagonal and zero right side then force unknown k to 0.
  for (int32_t t = 0; t < n; ++t) {
    A[static_cast<int64_t>(k) * n + t] = 0.0;
    A[static_cast<int64_t>(t) * n + k] = 0.0;
  }
  A[static_cast<int64_t>(k) * n + k] = 1.0;
  b[k] = 0.0;
}

// Forces x_i = x_j while keeping A symmetric: equation j is merged into equation i, and row j
// becomes x_j - x_i = 0. With A = [4 1; 1 2] and b = (3, 5), the result is [9 -1; -1 1] and (8,
// 0), so both unknowns are 1. A must be symmetric on entry, and scratch must hold n values.
LUMI_API void GAT_TieParameters(double* A, double* b, double* scratch, int32_t n, int32_t i, int32_t j) {
  if (!A || !b || !scratch || i < 0 || j < 0 || i >= n || j >= n || i == j) return;
  double* ri = A + static_cast<int64_t>(i) * n;
  double* rj = A + static_cast<int64_t>(j) * n;
  // Read before row j is cleared; the added 1 becomes the weight of the tie and cancels once the
  // two unknowns are equal.
  const double djj = rj[j] + 1.0;
  // The old row j is needed again for the column step, after the loop below has cleared it in A.
  for (int32_t t = 0; t < n; ++t) scratch[t] = rj[t];
  for (int32_t t = 0; t < n; ++t) {
    ri[t] += scratch[t];
    rj[t] -= scratch[t];
  }
  for (int32_t t = 0; t < n; ++t) {
    A[static_cast<int64_t>(t) * n + i] += scratch[t];
    A[static_cast<int64_t>(t) * n + j] -= scratch[t];
  }
  ri[i] += djj;
  rj[j] += djj;
  ri[j] -= djj;
  rj[i] -= djj;
  const double bj = b[j];
  b[i] += bj;
  b[j] -= bj;
}

LUMI_API void GAT_Rodrigues(double out[9], const double w[3]) {
  const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  double k[3] = {0.0, 0.0, 0.0};
  // A zero vector leaves the axis at zero, and with c = 1 and v = 0 the result is the identity
  // instead of a division by zero.
  if (t > 0.0) k[0] = w[0] / t, k[1] = w[1] / t, k[2] = w[2] / t;
  const double c = std::cos(t), s = std::sin(t), v = 1.0 - c;
  out[0] = c + v * k[0] * k[0];
  out[1] = v * k[0] * k[1] - s * k[2];
  out[2] = v * k[0] * k[2] + s * k[1];
  out[3] = v * k[1] * k[0] + s * k[2];
  out[4] = c + v * k[1] * k[1];
  out[5] = v * k[1] * k[2] - s * k[0];
  out[6] = v * k[2] * k[0] - s * k[1];
  out[7] = v * k[2] * k[1] + s * k[0];
  out[8] = c + v * k[2] * k[2];
}

// Factors the lower triangle in place and, when b is given, replaces b with the solution. A = [4
// 2; 2 5] with b = (8, 12) gives (4, 4) after the forward pass and (1, 2) after the backward one.
// The upper triangle is never read. On a return of 0, A is partly overwritten but b is untouched.
LUMI_API int32_t GAT_CholeskySolve(double* A, int32_t ld, int32_t n, double* b) {
  if (!A || n < 0 || ld < n) return 0;
  auto at = [A, ld](int32_t r, int32_t c) -> double& { return A[static_cast<int64_t>(r) * ld + c]; };
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      double s = at(i, j);
      for (int32_t k = 0; k < j; ++k) s -= at(i, k) * at(j, k);
      at(i, j) = s * at(j, j);  // the diagonal holds the reciprocal pivots
    }
    double p = at(i, i);
    for (int32_t k = 0; k < i; ++k) p -= at(i, k) * at(i, k);
    // The negated comparison rejects NaN along with negative, zero and tiny pivots, before the
    // square root and division.
    if (!(p >= 2.2250738585072014e-308)) return 0;
    at(i, i) = 1.0 / std::sqrt(p);
  }
  if (b) {
    for (int32_t i = 0; i < n; ++i) {
      double s = b[i];
      for (int32_t k = 0; k < i; ++k) s -= at(i, k) * b[k];
      b[i] = s * at(i, i);
    }
    // The second pass solves with the transposed factor, hence the swapped indices at(k, i).
    for (int32_t i = n - 1; i >= 0; --i) {
      double s = b[i];
      for (int32_t k = i + 1; k < n; ++k) s -= at(k, i) * b[k];
      b[i] = s * at(i, i);
    }
  }
  return 1;
}

LUMI_API void GAT_EstimateOptimumFocalLength(GatHandle* gat) {
  if (!gat || !gat->pImages || gat->pImages->nCount <= 0 || !gat->pImages->pInfos[0]) return;
  const double f0 = gat->pImages->pInfos[0]->dFocal;
  // For a first focal length of 1000 the step is 2.5, so offsets run from -100 to 97.5; the upper
  // end of 100 is not tried.
  const double step = f0 * 0.2 / 80.0;
  double best = 4e10, chosen = 0.0;
  bool anyPoints = false;
  const int32_t pairs = PairCount(gat);
  for (int32_t k = -40; k < 40; ++k) {
    const double offset = k * step;
    double err = 0.0;
    int64_t count = 0;
    for (int32_t e = 0; e < pairs; ++e) {
      const GatPairEntry& pe = gat->pPairs->entries[e];
      const GatImageInfo* ii = Info(gat, pe.nIndex1);
      const GatImageInfo* ij = Info(gat, pe.nIndex2);
      const int32_t n = PointCount(pe.pListA);
      if (!ii || !ij || n == 0) continue;
      double Ri[9], Rj[9];
      GAT_Matrix3Copy(ii->dRotGlobal, Ri);
      GAT_Matrix3Copy(ij->dRotGlobal, Rj);
      for (int32_t p = 0; p < n; ++p) {
        const int32_t* q = pe.pListA->pairs[p];
        // The centre here is the integer half size, whereas the bundle adjustment uses (size - 1)
        // / 2.
        const double p1[3] = {static_cast<double>(q[0] - ii->nWidth / 2), static_cast<double>(q[1] - ii->nHeight / 2),
                              -(ii->dFocal + offset)};
        const double p2[3] = {static_cast<double>(q[2] - ij->nWidth / 2), static_cast<double>(q[3] - ij->nHeight / 2),
                              -(ij->dFocal + offset)};
        double q1[3], q2[3];
        GAT_Matrix3MulVector(Ri, p1, q1);
        GAT_Matrix3MulVector(Rj, p2, q2);
        // The rays are not normalised, and only their x and y differences are scored.
        err += (q2[0] - q1[0]) * (q2[0] - q1[0]) + (q2[1] - q1[1]) * (q2[1] - q1[1]);
        ++count;
      }
    }
    if (count > 0) anyPoints = true;
    const double rms = count > 0 ? std::sqrt(err / static_cast<double>(count)) : 0.0;
    // The strict comparison keeps the lowest offset among equal scores.
    if (rms < best) {
      best = rms;
      chosen = offset;
    }
  }
  // Without a single matched point every candidate scores alike: keep the focal lengths.
  if (!anyPoints) return;
  for (int32_t k = 0; k < gat->pImages->nCount && k < GAT_MAX_IMAGES; ++k)
    if (gat->pImages->pInfos[k]) gat->pImages->pInfos[k]->dFocal += chosen;
}

LUMI_API void RSE_GAT_BundleAdjust_run(GatHandle* gat) {
  if (!gat || !gat->pImages) {
    RSE_LOG_FAIL("Empty handle!");
    return;
  }
  int32_t N = gat->pImages->nCount;
  if (N > GAT_MAX_IMAGES) N = GAT_MAX_IMAGES;
  if (N <= 0) return;
  // Every image needs its info, since the loops below use the pointers unchecked; otherwise
  // nothing is changed.
  for (int32_t k = 0; k < N; ++k)
    if (!gat->pImages->pInfos[k]) return;
  const int32_t n = 4 * N;
  const uint32_t matBytes = static_cast<uint32_t>(n) * static_cast<uint32_t>(n) * 8u;
  // Room for 2n doubles, b followed by scratch: three images give n = 12 and 192 bytes.
  const uint32_t vecBytes = static_cast<uint32_t>(N) * 64u;
  double* A = static_cast<double*>(MMemAlloc_EX(gat->pPool, matBytes));
  double* vec = A ? static_cast<double*>(MMemAlloc_EX(gat->pPool, vecBytes)) : nullptr;
  if (!A || !vec) {
    RSE_LOG_FAIL("out of memory [%d, %d]!", static_cast<int32_t>(matBytes), static_cast<int32_t>(vecBytes));
    MMemFree_EX(gat->pPool, A);
    return;
  }
  double* b = vec;
  double* scratch = vec + n;
  const int32_t pairs = PairCount(gat);
  for (int32_t it = 0; it < kIterations; ++it) {
    // The solver overwrites A and b, and the rays change with each update, so the system is
    // rebuilt every time.
    MMemSet(A, 0, matBytes);
    MMemSet(b, 0, static_cast<size_t>(n) * sizeof(double));
    for (int32_t e = 0; e < pairs; ++e) {
      const GatPairEntry& pe = gat->pPairs->entries[e];
      const int32_t i = pe.nIndex1, j = pe.nIndex2;
      const int32_t np = PointCount(pe.pListA);
      if (np == 0 || i < 0 || j < 0 || i >= N || j >= N) continue;
      const GatImageInfo* ii = gat->pImages->pInfos[i];
      const GatImageInfo* ij = gat->pImages->pInfos[j];
      for (int32_t p = 0; p < np; ++p) {
        const int32_t* q = pe.pListA->pairs[p];
        double a[3], g1[3], bb[3], g2[3];
        RayAndFocalDerivative(ii, q[0], q[1], a, g1);
        RayAndFocalDerivative(ij, q[2], q[3], bb, g2);
        // The step should make this difference vanish, so J1 * x_i - J2 * x_j has to approach res.
        // That fixes the signs: the off-diagonal blocks are negated, and b gains J1's term but
        // loses J2's.
        const double res[3] = {bb[0] - a[0], bb[1] - a[1], bb[2] - a[2]};
        double J1[12], J2[12], blk[16], t4[4];
        Jacobian(a, g1, J1);
        Jacobian(bb, g2, J2);
        GAT_Block3TransProduct(J1, J1, 4, blk);
        GAT_AddBlock4(A, n, n, blk, 4, 4 * i, 4 * i);
        GAT_Block3TransProduct(J2, J2, 4, blk);
        GAT_AddBlock4(A, n, n, blk, 4, 4 * j, 4 * j);
        GAT_Block3TransProduct(J1, J2, 4, blk);
        double blkT[16];
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            // The transposed copy must be taken before blk is negated on the next line, or its
            // sign would be wrong.
            blkT[c * 4 + r] = -blk[r * 4 + c];
            blk[r * 4 + c] = -blk[r * 4 + c];
          }
        GAT_AddBlock4(A, n, n, blk, 4, 4 * i, 4 * j);
        GAT_AddBlock4(A, n, n, blkT, 4, 4 * j, 4 * i);
        GAT_Jacobian3x4TransVector(J1, res, t4);
        for (int r = 0; r < 4; ++r) b[4 * i + r] += t4[r];
        GAT_Jacobian3x4TransVector(J2, res, t4);
        for (int r = 0; r < 4; ++r) b[4 * j + r] -= t4[r];
      }
    }
    // Turning all images together leaves every ray distance unchanged, so the rotation of image 0
    // is pinned to make the system solvable.
    for (int32_t k = 0; k < 3; ++k) GAT_FixParameter(A, b, n, k);
    for (int32_t e = 0; e < pairs; ++e) {
      const GatPairEntry& pe = gat->pPairs->entries[e];
      const int32_t i = pe.nIndex1, j = pe.nIndex2;
      // Neighbouring images listed as a pair without points share one rotation increment, as no
      // match could determine it between them. Pairs further apart in index are not tied.
      if (PointCount(pe.pListA) != 0 || i < 0 || j < 0 || i >= N || j >= N) continue;
      if (i - j != 1 && j - i != 1) continue;
      for (int32_t t = 0; t < 3; ++t) GAT_TieParameters(A, b, scratch, n, 4 * i + t, 4 * j + t);
    }
    if (N >= 2)
      for (int32_t k = 1; k < N; ++k) GAT_TieParameters(A, b, scratch, n, 3, 4 * k + 3);
    // A system that is not positive definite leaves b unsolved: keep the estimate reached.
    if (!GAT_CholeskySolve(A, n, n, b)) break;
    for (int32_t k = 0; k < N; ++k) {
      GatImageInfo* info = gat->pImages->pInfos[k];
      double dR[9];
      GAT_Rodrigues(dR, b + 4 * k);
      // The ties gave each image the same focal increment, so differences between focal lengths
      // survive.
      info->dFocal += b[4 * k + 3];
      GAT_Matrix3Multiply(dR, info->dRotGlobal, info->dRotGlobal);
    }
  }
  MMemFree_EX(gat->pPool, vec);
  MMemFree_EX(gat->pPool, A);
}

}  // extern "C"
