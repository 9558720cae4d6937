// Rotations fitted from viewing rays: a Golub-Reinsch decomposition of the 3x3 correlation of
// the ray pairs, the Procrustes rotation from it, a robust search that leaves out each single
// pair and each two pairs, and the drivers that turn a frame record's matched points into a
// relative rotation.
#include <cmath>
#include <cstdint>

#include "SEKAlignRefine.h"
#include "SEKEngine.h"
#include "SEKRays.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKMotionEstimate"
#include "SEKLog.h"

namespace {

// Cut-off for the sign choices in the decomposition, so zero and tiny positive values count as
// negative there. It also decides which converged singular values are turned positive: one between
// -1e-8 and 0 keeps its minus sign.
constexpr double kEps = 1e-8;

// Length of (a, b), with the larger magnitude factored out so that squaring cannot overflow. For 3
// and 4, r is 0.75 and the result is 4 * sqrt(1.5625) = 5. When both are zero, the test on fb
// returns before the division.
inline double Pythag(double a, double b) {
  const double fa = std::fabs(a), fb = std::fabs(b);
  if (fa > fb) {
    const double r = fb / fa;
    return fa * std::sqrt(1.0 + r * r);
  }
  if (fb == 0.0) return 0.0;
  const double r = fa / fb;
  return fb * std::sqrt(1.0 + r * r);
}

// |g| with the sign that the decomposition gives a value of f: negative when f < 1e-8.
inline double SignBy(double g, double f) { return f < kEps ? -std::fabs(g) : std::fabs(g); }

// Squared distance between the rotated source ray and its destination ray. Rotations are fitted in
// this direction throughout, so R takes src into the frame of dst.
inline double SquaredResidual(const double R[9], const double* src, const double* dst) {
  // R src summed as the matrix tools sum a product with a vector.
  const double t0 = (R[1] * src[1] + R[0] * src[0]) + R[2] * src[2];
  const double t1 = (R[4] * src[1] + R[3] * src[0]) + R[5] * src[2];
  const double t2 = (R[7] * src[1] + R[6] * src[0]) + R[8] * src[2];
  const double dx = t0 - dst[0], dy = t1 - dst[1], dz = t2 - dst[2];
  return dx * dx + dy * dy + dz * dz;
}

// The trace of a rotation by angle t is 1 + 2 cos t, so this gives cos t: 1 for the identity, 0
// for a quarter turn, -1 for a half turn.
inline double AngleCosine(const double R[9]) { return (R[0] + R[4] + R[8] - 1.0) / 2.0; }

// Cofactor expansion along the first row. The rotation fit uses only its sign, to tell a rotation
// from a reflection.
inline double Det3(const double* m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Ray of a point of pyramid level `level` of a full-size w x h frame, through the centre of
// the frame pixels the point covers: (2^L - 1) / 2^(L+1) on from the point in level units.
inline void LevelRay(double* ray, int32_t x, int32_t y, int32_t w, int32_t h, int32_t level, double focal) {
  // Dividing by 2^(L+1) halves the full-size extent and brings it to level units in one step. With
  // w = 641 at level 2 the centre is 640 / 8 = 80, so without the refinement offset a point at x =
  // 80 gets a ray with x = 0.
  const double up = static_cast<double>(int64_t{1} << (level + 1));
  const double centre =
      RSE_AlignRefinementOn() ? RSE_LevelToFrame(0.0, level, 1) / static_cast<double>(int64_t{1} << level) : 0.0;
  ray[0] = centre != 0.0 ? (x + centre) - (w - 1) / up : x - (w - 1) / up;
  ray[1] = centre != 0.0 ? (y + centre) - (h - 1) / up : y - (h - 1) / up;
  // The focal length is in full-size pixels, so it shrinks by 2^L to match x and y. The minus sign
  // makes the camera look down the negative z axis.
  ray[2] = -focal / static_cast<double>(int64_t{1} << level);
  RSE_MTMArrayNormalize(ray);
}

// A nonzero side maps to element 0 of the frame record's per-side arrays and zero to element 1.
// The flag is the reverse of the index, so it must not be used as an index directly.
inline int32_t Slot(int32_t side) { return side != 0 ? 0 : 1; }

// Element (i, j) of a decomposition matrix with row stride s.
#define A(i, j) a[(i) * s + (j)]
// Shares the stride s with A. Both matrices are indexed from 1, so row 0 and column 0 are padding
// and v needs n + 1 rows of s doubles.
#define V(i, j) v[(i) * s + (j)]

// The decomposition itself; inlined into the rotation fit, where the sizes are constants.
__attribute__((always_inline)) inline int32_t SvdImpl(double* a, int32_t m, int32_t n, int32_t s, double* v,
                                                      double* w, double* rv) {
  // rv is written from 0 to n, so the caller must supply n + 1 doubles.
  for (int32_t k = 0; k <= n; ++k) rv[k] = 0.0;
  if (n < 1) return 1;

  int32_t l = 0;
  double g = 0.0, scale = 0.0;
  // Largest |w| + |rv| of any column, kept as a float. It is widened again before the
  // negligibility tests, which add in double, so those still cut off near double precision
  // relative to the norm.
  float anorm = 0.0f;
  // Householder reduction to bidiagonal form.
  for (int32_t i = 1; i <= n; ++i) {
    l = i + 1;
    // Stores the superdiagonal element that the previous pass left in scale and g. On the first
    // pass both are zero, so rv[1] is 0, and the splitting scan below relies on that to stop at l
    // = 1.
    rv[i] = scale * g;
    g = scale = 0.0;
    double sum = 0.0;
    if (i <= m) {
      // Scaling by the sum of magnitudes keeps the squares in range. Column (3, 4, 0) has scale 7
      // and becomes (3/7, 4/7, 0), with sum 25/49 and g = -5/7, so w[i] ends up as 7 * -5/7 = -5.
      // An all-zero column is skipped and gets w[i] = 0.
      for (int32_t k = i; k <= m; ++k) scale += std::fabs(A(k, i));
      if (scale != 0.0) {
        for (int32_t k = i; k <= m; ++k) {
          A(k, i) /= scale;
          sum += A(k, i) * A(k, i);
        }
        const double f = A(i, i);
        // g takes the sign opposite to f, so that f - g adds magnitudes instead of cancelling
        // them.
        g = f < kEps ? std::sqrt(sum) : -std::sqrt(sum);
        // h is minus half the squared length of the reflection vector now held in column i, which
        // is why adding t / h times that vector to the later columns applies the reflection.
        const double h = f * g - sum;
        A(i, i) = f - g;
        for (int32_t j = l; j <= n; ++j) {
          double t = 0.0;
          for (int32_t k = i; k <= m; ++k) t += A(k, i) * A(k, j);
          const double ff = t / h;
          for (int32_t k = i; k <= m; ++k) A(k, j) += ff * A(k, i);
        }
        for (int32_t k = i; k <= m; ++k) A(k, i) *= scale;
      }
    }
    w[i] = scale * g;
    g = scale = 0.0;
    sum = 0.0;
    // The same reflection is now applied to row i, right of the diagonal. The last column has no
    // such part, so g stays 0 and l ends as n + 1 when the loop finishes.
    if (i <= m && i != n) {
      for (int32_t k = l; k <= n; ++k) scale += std::fabs(A(i, k));
      if (scale != 0.0) {
        for (int32_t k = l; k <= n; ++k) {
          A(i, k) /= scale;
          sum += A(i, k) * A(i, k);
        }
        const double f = A(i, l);
        g = f < kEps ? std::sqrt(sum) : -std::sqrt(sum);
        const double h = f * g - sum;
        A(i, l) = f - g;
        // rv[l..n] serves here as a work row holding the reflection vector over h. Each of these
        // slots gets its real superdiagonal value later, when the loop reaches that index.
        for (int32_t k = l; k <= n; ++k) rv[k] = A(i, k) / h;
        for (int32_t j = l; j <= m; ++j) {
          double t = 0.0;
          for (int32_t k = l; k <= n; ++k) t += A(j, k) * A(i, k);
          for (int32_t k = l; k <= n; ++k) A(j, k) += t * rv[k];
        }
        for (int32_t k = l; k <= n; ++k) A(i, k) *= scale;
      }
    }
    const float candidate = static_cast<float>(std::fabs(w[i]) + std::fabs(rv[i]));
    if (candidate > anorm) anorm = candidate;
  }
  const double norm = anorm;

  // Right-hand transformations.
  for (int32_t i = n; i >= 1; --i) {
    // Works from the last column upwards, with l = i + 1 and g = rv[i + 1] carried over from the
    // pass before. For i = n there is no row reflection, so only the 1 on the diagonal is set.
    if (i < n) {
      if (g != 0.0) {
        // Two divisions in turn instead of one by the product A(i, l) * g, which could underflow.
        for (int32_t j = l; j <= n; ++j) V(j, i) = (A(i, j) / A(i, l)) / g;
        for (int32_t j = l; j <= n; ++j) {
          double t = 0.0;
          for (int32_t k = l; k <= n; ++k) t += A(i, k) * V(k, j);
          for (int32_t k = l; k <= n; ++k) V(k, j) += t * V(k, i);
        }
      }
      for (int32_t j = l; j <= n; ++j) V(i, j) = V(j, i) = 0.0;
    }
    V(i, i) = 1.0;
    g = rv[i];
    l = i;
  }

  // Left-hand transformations.
  for (int32_t i = (m < n ? m : n); i >= 1; --i) {
    l = i + 1;
    g = w[i];
    for (int32_t j = l; j <= n; ++j) A(i, j) = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      for (int32_t j = l; j <= n; ++j) {
        double t = 0.0;
        for (int32_t k = l; k <= m; ++k) t += A(k, i) * A(k, j);
        const double f = (t / A(i, i)) * g;
        for (int32_t k = i; k <= m; ++k) A(k, j) += f * A(k, i);
      }
      for (int32_t j = i; j <= m; ++j) A(j, i) *= g;
    } else {
      for (int32_t j = i; j <= m; ++j) A(j, i) = 0.0;
    }
    ++A(i, i);
  }

  // Diagonalisation of the bidiagonal form by implicit-shift QR sweeps.
  for (int32_t k = n; k >= 1; --k) {
    for (int32_t its = 1; its <= 30; ++its) {
      bool flag = true;
      int32_t nm = 0;
      // Looks upwards from k for a place where the matrix splits. A negligible rv[l] isolates the
      // block l..k and needs no more work. A negligible w[l - 1] leaves flag set, and rv[l] must
      // first be rotated away. Since rv[1] is 0, the scan stops before it reads w[0].
      for (l = k; l >= 1; --l) {
        nm = l - 1;
        if (std::fabs(rv[l]) + norm == norm) {
          flag = false;
          break;
        }
        if (std::fabs(w[nm]) + norm == norm) break;
      }
      if (flag) {
        // Removes rv[l] by rotating column nm against columns l to k in turn, applying the same
        // rotations to U. The loop ends early once the element being chased is negligible.
        double c = 0.0, sn = 1.0;
        for (int32_t i = l; i <= k; ++i) {
          const double f = sn * rv[i];
          rv[i] = c * rv[i];
          if (std::fabs(f) + norm == norm) break;
          g = w[i];
          double h = Pythag(f, g);
          w[i] = h;
          // f has just been found not negligible, so h is above zero and can be inverted even when
          // w[i] is 0.
          h = 1.0 / h;
          c = g * h;
          sn = -f * h;
          for (int32_t j = 1; j <= m; ++j) {
            const double y = A(j, nm), z = A(j, i);
            A(j, nm) = y * c + z * sn;
            A(j, i) = z * c - y * sn;
          }
        }
      }
      double z = w[k];
      // The block has shrunk to one element, so w[k] is a finished singular value. A negative one
      // is negated together with its column of V, which leaves the product U W Vt unchanged. The
      // values are left in the order found, not sorted.
      if (l == k) {
        if (z < -kEps) {
          w[k] = -z;
          for (int32_t j = 1; j <= n; ++j) V(j, k) = -V(j, k);
        }
        break;
      }
      // Gives up if the 30th sweep has not isolated w[k]. The matrices are then only partly
      // diagonalised, and the caller learns this from the 0.
      if (its == 30) return 0;
      double x = w[l];
      nm = k - 1;
      double y = w[nm];
      g = rv[nm];
      double h = rv[k];
      // Computes the shift from the bottom 2x2 minor. The scan has just passed rv[k], w[k - 1] and
      // w[l] as not negligible, and these are the divisors h, y and x used here and two lines
      // down.
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      g = Pythag(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + SignBy(g, f))) - h)) / x;
      double c = 1.0, sn = 1.0;
      // One QR sweep: each step rotates two columns of V, then two columns of U, pushing the
      // unwanted element one place further down until it drops off at k.
      for (int32_t j = l; j <= nm; ++j) {
        const int32_t i = j + 1;
        g = rv[i];
        y = w[i];
        h = sn * g;
        g = c * g;
        z = Pythag(f, h);
        rv[j] = z;
        c = f / z;
        sn = h / z;
        f = x * c + g * sn;
        g = g * c - x * sn;
        h = y * sn;
        y *= c;
        for (int32_t jj = 1; jj <= n; ++jj) {
          const double xv = V(jj, j), zv = V(jj, i);
          V(jj, j) = xv * c + zv * sn;
          V(jj, i) = zv * c - xv * sn;
        }
        z = Pythag(f, h);
        w[j] = z;
        // With z at zero any angle will do, so the rotation from the first half of the step is
        // kept and a division by zero is avoided.
        if (z != 0.0) {
          z = 1.0 / z;
          c = f * z;
          sn = h * z;
        }
        f = c * g + sn * y;
        x = c * y - sn * g;
        for (int32_t jj = 1; jj <= m; ++jj) {
          const double ya = A(jj, j), za = A(jj, i);
          A(jj, j) = ya * c + za * sn;
          A(jj, i) = za * c - ya * sn;
        }
      }
      // The first step of the sweep stored its length in rv[l], which is no superdiagonal element
      // of this block. Clearing it restores the split at l.
      rv[l] = 0.0;
      rv[k] = f;
      w[k] = x;
    }
  }
  return 1;
}

// The fit of the pairs other than skipA and skipB (in order), with the caller's 40 doubles of
// scratch: U and V (3 x 3 from index 1, stride 4), the singular values and the work vector.
int32_t FitCore(double R[9], int32_t n, double* const* dst, double* const* src, int32_t skipA, int32_t skipB,
                double* scratch);
// Third smallest squared residual; e holds n doubles of scratch.
double ThirdSmallestCore(const double R[9], int32_t n, double* const* dst, double* const* src, double* e);

}  // namespace

extern "C" {

// Checked entry to the decomposition. a must have m + 1 rows of s doubles and is replaced by U,
// while w and rv hold n + 1 doubles. The stride must be at least n + 1 because column 0 is
// padding. A result of 0 means either rejected arguments or no convergence.
LUMI_API int32_t RSE_MEMSVDCompute_1D(double* a, int32_t m, int32_t n, int32_t s, double* v, double* w, MemMgrEx*,
                                      double* rv) {
  if (m < n) return 0;
  if (!a || !v || !w || !rv || s < n + 1) return 0;
  return SvdImpl(a, m, n, s, v, w, rv);
}

LUMI_API int32_t RSE_MEMSVDCompute(void) { return 1; }

// Fits all n pairs. Zero pairs are accepted, even with null lists: the correlation is then all
// zero, U and V come out as identities, and R is the identity with a result of 1.
LUMI_API int32_t RSE_MEMFitRotationSVD(double R[9], int32_t n, double* const* dst, double* const* src,
                                       MemMgrEx* pool) {
  if (!R || n < 0 || (n > 0 && (!dst || !src))) return 0;
  double* scratch = static_cast<double*>(MMemAlloc_EX(pool, 40 * sizeof(double)));
  if (!scratch) return 0;
  const int32_t ok = FitCore(R, n, dst, src, -1, -1, scratch);
  MMemFree_EX(pool, scratch);
  return ok;
}

LUMI_API double RSE_MEMThirdSmallestResidual(const double R[9], int32_t n, double* const* dst, double* const* src,
                                             MemMgrEx* pool) {
  // At least three residuals are needed for a third smallest. Rejected input and a failed
  // allocation both return 0.0, which a caller cannot tell from a perfect fit.
  if (!R || !dst || !src || n < 3) return 0.0;
  double* e = static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(double)));
  if (!e) {
    RSE_LOG_FAIL("no memory");
    return 0.0;
  }
  const double third = ThirdSmallestCore(R, n, dst, src, e);
  MMemFree_EX(pool, e);
  return third;
}

LUMI_API void RSE_MEMMeanSquaredResidual(double* value, const double R[9], int32_t n, double* const* dst,
                                         double* const* src) {
  // On rejected input *value is left as it was, so callers should set it beforehand.
  if (!value || !R || !dst || !src || n <= 0) return;
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) sum += SquaredResidual(R, src[k], dst[k]);
  *value = (1.0 / n) * sum;
}

// Fits all pairs first, then every subset with one or two pairs left out, and keeps the fit with
// the lowest third smallest residual. R is written only on success. The number of fits grows with
// the square of n: 6 pairs take 1 + 6 + 15 = 22.
LUMI_API int32_t RSE_MEMRobustEstimation(double R[9], int32_t n, double* const* dst, double* const* src,
                                         MemMgrEx* pool) {
  if (!R || !dst || !src || n < 1) return 0;
  // One block for the whole search: the fits' scratch and the residuals. The subsets are
  // summed straight from the caller's rays, skipping the pairs left out, in the same order a
  // copied subset would be summed.
  double* scratch = static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(40 + n) * sizeof(double)));
  if (!scratch) {
    RSE_LOG_FAIL("no memory [%d]", n * 56);
    return 0;
  }
  // The residuals start after the 40 doubles that each fit clears and uses, so the two do not
  // overlap.
  double* residuals = scratch + 40;
  double best[9];
  if (!FitCore(best, n, dst, src, -1, -1, scratch)) {
    MMemFree_EX(pool, scratch);
    return 0;
  }
  // The limits of 5 and 6 leave at least four pairs in every reduced fit.
  if (n >= 5) {
    double eBest = ThirdSmallestCore(best, n, dst, src, residuals);
    double fit[9];
    for (int32_t i = 0; i < n; ++i) {
      if (!FitCore(fit, n - 1, dst, src, i, -1, scratch)) continue;
      // The score covers all n pairs, including the one left out, so that scores of different
      // subsets can be compared.
      const double e = ThirdSmallestCore(fit, n, dst, src, residuals);
      // Strict comparison: on a tie the earlier fit stays, so the fit of all pairs is preferred to
      // a subset. A NaN score cannot replace the best.
      if (e < eBest) {
        eBest = e;
        RSE_MTMMatrixToArray(best, fit);
      }
    }
    if (n >= 6) {
      for (int32_t i = 0; i + 1 < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
          if (!FitCore(fit, n - 2, dst, src, i, j, scratch)) continue;
          const double e = ThirdSmallestCore(fit, n, dst, src, residuals);
          if (e < eBest) {
            eBest = e;
            RSE_MTMMatrixToArray(best, fit);
          }
        }
    }
  }
  RSE_MTMMatrixToArray(R, best);
  MMemFree_EX(pool, scratch);
  return 1;
}

LUMI_API void RSE_MEMDefaultRotation(double R[9], int32_t side, const NprsEngine* engine) {
  if (!R) return;
  RSE_MTMMatrixIdentity(R);
  if (!engine) return;
  // The angle is half the frame extent over the focal length, in radians, capped at 30 degrees. An
  // extent of 1000 with focal 2000 gives 0.25, while focal 800 gives 0.625 and takes the preset
  // cosine and sine.
  const double half = (side != 0 ? engine->nWidth : engine->nHeight) / 2.0;
  const double theta = half / engine->dFocal;
  double c = 0.8660254037844387, s = 0.49999999999999994;
  if (!(theta > 0.5235987755982988)) {
    c = std::cos(theta);
    s = std::sin(theta);
  }
  // A nonzero side turns about the y axis and zero about the x axis. The source's viewing
  // direction (0, 0, -1) is taken to (s, 0, -c) or (0, s, -c), that is, towards positive x or y of
  // the destination.
  if (side != 0) {
    R[0] = c, R[2] = -s;
    R[6] = s, R[8] = c;
  } else {
    R[4] = c, R[5] = -s;
    R[7] = s, R[8] = c;
  }
}

// Fits one pair list of the frame, falling back on the prior rotation between the two select
// records. Rejected arguments and failed ray allocation return 0 with the frame untouched. Too few
// points also return 0, but store the prior and a match value of 0.
LUMI_API int32_t RSE_MEMCalcRotation_RealTime(NprsFrameRecord* frame, int32_t partner, int32_t index, int32_t level,
                                              int32_t w1, int32_t h1, int32_t w2, int32_t h2, int32_t side,
                                              MemMgrEx* pool, NprsEngine* engine) {
  if (!frame || !engine || !engine->pSelects || partner < 0 || index < 0 || partner >= engine->nMaxImageCount ||
      index >= engine->nMaxImageCount || level < 0 || level > 16)
    return 0;
  const int32_t slot = Slot(side);
  const GatPairList& list = frame->pairList[slot];
  double* rel = frame->dRotRel[slot];
  const NprsSelectRecord& sp = engine->pSelects[partner];
  const NprsSelectRecord& si = engine->pSelects[index];
  double priorT[9], prior[9];
  RSE_MTMMatrixTranspose(priorT, sp.dPriorRot);
  RSE_MTMMatrixMultiple(prior, priorT, si.dPriorRot);

  const int32_t n = list.nCount < GAT_MAX_POINTS ? list.nCount : GAT_MAX_POINTS;
  if (n < 4) {
    RSE_MTMMatrixToArray(rel, prior);
    frame->dMatchValue[slot] = 0.0;
    return 0;
  }
  RseRaySets rays;
  if (!rays.Allocate(pool, n)) return 0;
  for (int32_t k = 0; k < n; ++k) {
    LevelRay(rays.dst[k], list.pairs[k][0], list.pairs[k][1], w1, h1, level, engine->dFocal);
    LevelRay(rays.src[k], list.pairs[k][2], list.pairs[k][3], w2, h2, level, engine->dFocal);
  }
  double R[9];
  // After a failed search the prior goes through the angle test in place of a fit, so a result of
  // 1 does not prove that the points were used.
  if (!RSE_MEMRobustEstimation(R, n, rays.dst, rays.src, pool)) RSE_MTMMatrixToArray(R, prior);
  int32_t result = 0;
  // Accepts turns of up to a quarter turn, with a small margin for rounding. A larger one is
  // replaced by the prior.
  if (AngleCosine(R) >= -1e-8) {
    RSE_MTMMatrixToArray(rel, R);
    result = 1;
  } else {
    RSE_MTMMatrixToArray(rel, prior);
  }
  const int32_t last = engine->grid.nRings - 1;
  // When both images lie in the first ring, or both in the last, the prior overrides even an
  // accepted fit. The result is not changed by this.
  if ((sp.nRing == 0 && si.nRing == 0) || (sp.nRing == last && si.nRing == last)) RSE_MTMMatrixToArray(rel, prior);
  double value = 0.0;
  // Measured on the rotation finally stored, prior or fit. With 4 or 5 points the match value
  // stays 0.
  if (n >= 6) RSE_MEMMeanSquaredResidual(&value, rel, n, rays.dst, rays.src);
  frame->dMatchValue[slot] = value;
  rays.Free();
  return result;
}

// Like the real-time driver, but falls back on the default rotation for the side and leaves
// dMatchValue alone. Fewer than four points store that default and return 1, so 0 is left for
// rejected arguments and failed ray allocation.
LUMI_API int32_t RSE_MEMCalcRotation(NprsFrameRecord* frame, int32_t level, int32_t w1, int32_t h1, int32_t w2,
                                     int32_t h2, int32_t side, MemMgrEx* pool, NprsEngine* engine) {
  if (!frame || !engine || level < 0 || level > 16) return 0;
  const int32_t slot = Slot(side);
  const GatPairList& list = frame->pairList[slot];
  double* rel = frame->dRotRel[slot];
  double def[9];
  RSE_MEMDefaultRotation(def, side, engine);
  const int32_t n = list.nCount < GAT_MAX_POINTS ? list.nCount : GAT_MAX_POINTS;
  if (n < 4) {
    RSE_MTMMatrixToArray(rel, def);
    return 1;
  }
  RseRaySets rays;
  if (!rays.Allocate(pool, n)) return 0;
  for (int32_t k = 0; k < n; ++k) {
    LevelRay(rays.dst[k], list.pairs[k][0], list.pairs[k][1], w1, h1, level, engine->dFocal);
    LevelRay(rays.src[k], list.pairs[k][2], list.pairs[k][3], w2, h2, level, engine->dFocal);
  }
  double R[9];
  if (!RSE_MEMRobustEstimation(R, n, rays.dst, rays.src, pool) || AngleCosine(R) < -1e-8)
    RSE_MTMMatrixToArray(rel, def);
  else
    RSE_MTMMatrixToArray(rel, R);
  rays.Free();
  return 1;
}

// Walks the rows and fits each frame's list for the engine's own side, then, from row 1 on, the
// list for the other side. Frames with an empty list keep the rotation they have. Results of the
// single fits are not reported.
LUMI_API void RSE_MEMMotionEstimateRun(int32_t level, NprsEngine* engine) {
  if (!engine || !engine->pFrames || !engine->ppRows || !engine->pRowCounts) return;
  const int32_t side = engine->bProjHorizontal;
  const int32_t cap = engine->nMaxImageCount;
  for (int32_t r = 0; r <= engine->nLastRow && r < cap; ++r) {
    const int32_t* row = engine->ppRows[r];
    const int32_t count = engine->pRowCounts[r];
    if (!row || count <= 0) continue;
    const NprsFrameRecord* lastFrame = nullptr;
    for (int32_t k = 0; k < count && k < cap; ++k) {
      // Entries outside the frame array are skipped, so lastFrame is the last valid entry of the
      // row, whether or not it has any points.
      if (row[k] < 0 || row[k] >= cap) continue;
      NprsFrameRecord& f = engine->pFrames[row[k]];
      lastFrame = &f;
      if (f.pairList[Slot(side)].nCount > 0)
        RSE_MEMCalcRotation(&f, level, f.nWidth1, f.nHeight1, f.nWidth2, f.nHeight2, side, engine->pMemPool, engine);
    }
    if (r == 0 || !lastFrame) continue;
    // The other side uses the size words of the row's last frame.
    const int32_t other = side != 0 ? 0 : 1;
    for (int32_t k = 0; k < count && k < cap; ++k) {
      if (row[k] < 0 || row[k] >= cap) continue;
      NprsFrameRecord& f = engine->pFrames[row[k]];
      if (f.pairList[Slot(other)].nCount > 0)
        RSE_MEMCalcRotation(&f, level, lastFrame->nWidth1, lastFrame->nHeight1, lastFrame->nWidth2, lastFrame->nHeight2,
                            other, engine->pMemPool, engine);
    }
  }
}

LUMI_API int32_t RSE_MEMCalcRotationCoarse(double R[9], const GatPairList* list, int32_t w1, int32_t h1, int32_t w2,
                                           int32_t h2, int32_t scale, double focal, NprsEngine* engine) {
  if (!R) return 0;
  // Set before the other checks, so that every failure after this point leaves the identity in R
  // along with a result of 0.
  RSE_MTMMatrixIdentity(R);
  if (!list || !engine) return 0;
  const int32_t n = list->nCount < GAT_MAX_POINTS ? list->nCount : GAT_MAX_POINTS;
  if (n < 1) return 0;
  MemMgrEx* pool = engine->pMemPool;
  RseRaySets rays;
  if (!rays.Allocate(pool, n)) return 0;
  // Held as a double so that the halving below keeps its fraction. With scale 4 and w1 = 160 the
  // centre is (640 - 1) / 2 = 319.5, and a point at x = 80 lands at 320 - 319.5 = 0.5.
  const double s = scale;
  for (int32_t k = 0; k < n; ++k) {
    double* d = rays.dst[k];
    double* c = rays.src[k];
    d[0] = list->pairs[k][0] * s - (s * w1 - 1) / 2;
    d[1] = list->pairs[k][1] * s - (s * h1 - 1) / 2;
    // Points are scaled up to full size here, so the focal length is used undivided, unlike in
    // LevelRay.
    d[2] = -focal;
    c[0] = list->pairs[k][2] * s - (s * w2 - 1) / 2;
    c[1] = list->pairs[k][3] * s - (s * h2 - 1) / 2;
    c[2] = -focal;
    RSE_MTMArrayNormalize(d);
    RSE_MTMArrayNormalize(c);
  }
  double fit[9];
  const int32_t ok = RSE_MEMRobustEstimation(fit, n, rays.dst, rays.src, pool);
  if (ok) RSE_MTMMatrixToArray(R, fit);
  rays.Free();
  return ok;
}

}  // extern "C"

namespace {

// Sums dst times src transposed over the pairs kept and takes R = U Vt from its decomposition. R
// is written even when the decomposition fails, so callers must check the result before using it.
int32_t FitCore(double R[9], int32_t n, double* const* dst, double* const* src, int32_t skipA, int32_t skipB,
                double* scratch) {
  // The 40 doubles split into 16 for U, 16 for V, 4 for the singular values and 4 for the work
  // vector.
  double* u = scratch;
  double* v = scratch + 16;
  double* w = scratch + 32;
  double* rv = scratch + 36;
  for (int k = 0; k < 40; ++k) scratch[k] = 0.0;
  // n counts the pairs fitted; the loop walks the caller's pairs around the skipped ones.
  const int32_t total = n + (skipA >= 0) + (skipB >= 0);
  double h[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Skipped indices must lie inside the list. With 6 pairs and 1 and 4 left out, n is 4, total is
  // 6, and the loop sums pairs 0, 2, 3 and 5.
  for (int32_t k = 0; k < total; ++k) {
    if (k == skipA || k == skipB) continue;
    const double d0 = dst[k][0], d1 = dst[k][1], d2 = dst[k][2];
    const double s0 = src[k][0], s1 = src[k][1], s2 = src[k][2];
    h[0] += d0 * s0, h[1] += d0 * s1, h[2] += d0 * s2;
    h[3] += d1 * s0, h[4] += d1 * s1, h[5] += d1 * s2;
    h[6] += d2 * s0, h[7] += d2 * s1, h[8] += d2 * s2;
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) u[(r + 1) * 4 + c + 1] = h[3 * r + c];
  const int32_t ok = SvdImpl(u, 3, 3, 4, v, w, rv);
  // R = U Vt
  auto compose = [&] {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double t = 0.0;
        for (int j = 1; j <= 3; ++j) t += u[(r + 1) * 4 + j] * v[(c + 1) * 4 + j];
        R[3 * r + c] = t;
      }
  };
  compose();
  if (Det3(R) < 0.0) {
    // A reflection is no camera motion: flip the direction the data determine least (the
    // smallest singular value, the first on ties; the values are unsorted).
    int jmin = 1;
    for (int j = 2; j <= 3; ++j)
      if (w[j] < w[jmin]) jmin = j;
    for (int r = 1; r <= 3; ++r) u[r * 4 + jmin] = -u[r * 4 + jmin];
    compose();
  }
  return ok;
}

// Needs n of at least 3, since the fallback reads e[2]. Equal residuals count separately.
double ThirdSmallestCore(const double R[9], int32_t n, double* const* dst, double* const* src, double* e) {
  // Three selection steps from 9.99e+99 with strict "<": the values found are the three
  // smallest below the start value. Tracked in one pass; the array walk runs only when fewer
  // than three residuals lie below the start value (NaN or huge values), where the selection
  // leaves other elements in place.
  double m0 = 9.99e+99, m1 = 9.99e+99, m2 = 9.99e+99;
  int32_t below = 0;
  for (int32_t k = 0; k < n; ++k) {
    const double v = SquaredResidual(R, src[k], dst[k]);
    e[k] = v;
    if (v < 9.99e+99) ++below;
    // Keeps m0 <= m1 <= m2. Residuals 5, 1, 4, 2 leave (1, 2, 4), so the result is 4. A NaN fails
    // every test and is passed over.
    if (v < m0) {
      m2 = m1, m1 = m0, m0 = v;
    } else if (v < m1) {
      m2 = m1, m1 = v;
    } else if (v < m2) {
      m2 = v;
    }
  }
  if (below >= 3) return m2;
  // Moves the usable residuals to the front. From (NaN, 1, 2, NaN) it makes (1, 2, NaN, NaN) and
  // returns the NaN in e[2], so too few usable residuals yield a NaN or a value of at least
  // 9.99e+99.
  for (int32_t t = 0; t < 3; ++t) {
    double best = 9.99e+99;
    int32_t at = -1;
    for (int32_t j = t; j < n; ++j)
      if (e[j] < best) {
        best = e[j];
        at = j;
      }
    if (at >= 0) {
      const double tmp = e[t];
      e[t] = e[at];
      e[at] = tmp;
    }
  }
  return e[2];
}

}  // namespace
