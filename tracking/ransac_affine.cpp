// Affine and similarity-perspective estimators on the shared sampling machinery.
#include <cmath>

#include "ransac_internal.h"

namespace lumi {
namespace ransac {
namespace {

// Estimates a motion model from point pairs that contain outliers. Both estimators draw small
// samples, fit a candidate to each, count the pairs that agree with it and keep the best, then
// refit by least squares to all pairs that agree with that one. The affine and
// similarity-perspective versions differ in fit, error measure and the support they demand. The H
// variants only add the work buffer. The result code matters, because the outputs are written on
// failure as well.
constexpr int32_t kAffineSample = 5;
constexpr int32_t kSimilarSample = 4;

// A fifth of the pairs, but at least 8: 30 pairs need 8 inliers and 64 need 12. With fewer than 8
// pairs the affine estimator can therefore not return RES_OK.
int32_t min_support(int32_t n) {
  int32_t m = static_cast<int32_t>(0.2 * n);
  return m > 8 ? m : 8;
}

}  // namespace
}  // namespace ransac
}  // namespace lumi

using namespace lumi::ransac;

extern "C" {

LUMI_API int32_t Ransac_FitAffineLS(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n,
                                    double* A, double* t) {
  // An affine model has six unknowns and each pair gives two equations, so fewer than three pairs
  // cannot fix it.
  if (n <= 2) {
    set_identity(A, t);
    return RES_UNSUPPORTED;
  }
  double sx = 0, sy = 0, su = 0, sv = 0, sxx = 0, sxy = 0, syy = 0, sux = 0, suy = 0, svx = 0, svy = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float x = x1[i], y = y1[i], u = x2[i], v = y2[i];
    sx += x, sy += y, su += u, sv += v;
    // The products are single precision, as the fit has always formed them.
    sxx += static_cast<double>(x * x), sxy += static_cast<double>(x * y), syy += static_cast<double>(y * y);
    sux += static_cast<double>(u * x), suy += static_cast<double>(u * y);
    svx += static_cast<double>(v * x), svy += static_cast<double>(v * y);
  }
  const double k = 1.0 / n;
  const double Ex = sx * k, Ey = sy * k, Eu = su * k, Ev = sv * k;
  // Means are subtracted from the moments, which removes the translation from the problem. Both
  // output rows then share the same 2 x 2 matrix of Cxx, Cxy and Cyy.
  const double Cxx = sxx * k - Ex * Ex, Cxy = sxy * k - Ex * Ey, Cyy = syy * k - Ey * Ey;
  const double Cux = sux * k - Eu * Ex, Cuy = suy * k - Eu * Ey, Cvx = svx * k - Ev * Ex, Cvy = svy * k - Ev * Ey;
  const double det = Cxx * Cyy - Cxy * Cxy;
  // Source points on one line, such as (0,0), (1,0), (2,0), give Cyy = Cxy = 0 and no unique
  // answer. The model becomes the mean shift, and the result still says that no affine fit exists.
  if (std::fabs(det) < kTiny) {
    set_identity(A, t);
    t[0] = Eu - Ex;
    t[1] = Ev - Ey;
    return RES_UNSUPPORTED;
  }
  // Cramer's rule, one row at a time. Sources (0,0), (2,0), (0,2) with doubled targets give det =
  // 16/27, a = 2 and b = 0.
  const double a = (Cux * Cyy - Cuy * Cxy) / det, b = (Cuy * Cxx - Cux * Cxy) / det;
  const double d = (Cvx * Cyy - Cvy * Cxy) / det, e = (Cvy * Cxx - Cvx * Cxy) / det;
  A[0] = a, A[1] = b, A[2] = d, A[3] = e;
  t[0] = Eu - (a * Ex + b * Ey);
  t[1] = Ev - (d * Ex + e * Ey);
  return RES_OK;
}

LUMI_API int32_t Ransac_CountAffineInliers(const float* x1, const float* y1, const float* x2, const float* y2,
                                           int32_t n, double threshold, const double* A, const double* t) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double x = x1[i], y = y1[i];
    const double X = A[0] * x + A[1] * y + t[0], Y = A[2] * x + A[3] * y + t[1];
    // The error is the sum of both axis distances, not the Euclidean one: a pair off by 1 and 1
    // counts as 2. An error equal to the threshold is still an inlier.
    if (std::fabs(X - x2[i]) + std::fabs(Y - y2[i]) <= threshold) ++count;
  }
  return count;
}

LUMI_API int32_t NLS_RansacAffine(void* work, int32_t width, int32_t height, const float* x1, const float* y1,
                                  const float* x2, const float* y2, int32_t n, double* A, double* t) {
  if (bad_args(x1, y1, x2, y2, n, A, t)) {
    // The outputs are reset only when both are there, since either may be the bad argument.
    if (A && t) set_identity(A, t);
    return RES_INVALID_ARG;
  }
  Work w(work, n);
  const int32_t support = min_support(n);
  // Each call starts from the same constant, so no random state carries over from one call to the
  // next.
  uint64_t state = kSeed;
  const int32_t spacing = min_spacing(width, height);
  set_identity(A, t);
  double bestA[4] = {1, 0, 0, 1}, bestT[2] = {0, 0};
  int32_t best = 0, limit = kIterationCap;
  // Too few pairs for the search still get a translation in A and t, but the result is
  // RES_INVALID_ARG, so it is not reported as an affine fit.
  if (n <= 3) {
    Ransac_FitTranslation(x1, y1, x2, y2, n, A, t);
    return RES_INVALID_ARG;
  }
  if (!work) return RES_INVALID_ARG;
  for (int32_t i = 0; i < n; ++i) w.perm[i] = i;
  for (int32_t iter = 0; iter < limit; ++iter) {
    // A sample that cannot be drawn or solved ends the search; a model found so far stands.
    if (Ransac_SelectSample(w.perm, x1, y1, x2, y2, n, w.x1, w.y1, w.x2, w.y2, kAffineSample, &state, spacing) <
        kAffineSample) {
      if (best == 0) return RES_UNSUPPORTED;
      break;
    }
    if (Ransac_FitAffineLS(w.x1, w.y1, w.x2, w.y2, kAffineSample, A, t) != RES_OK) {
      if (best == 0) return RES_UNSUPPORTED;
      break;
    }
    const int32_t count = Ransac_CountAffineInliers(x1, y1, x2, y2, n, kInlierThreshold, A, t);
    // Only a strictly larger count replaces the model, so among equals the earliest stays.
    if (count > best) {
      best = count;
      copy_model(A, t, nullptr, bestA, bestT, nullptr);
      if (count == n) break;
      // The bound of the running loop is set anew from the share of inliers, for example 0.75 for
      // 30 of 40 pairs.
      limit = Ransac_IterationLimit5(static_cast<double>(count) / n, kIterationCap);
    }
  }
  // A and t hold the last candidate at this point, not the best one. With too little support the
  // best model is still handed out, along with RES_UNSUPPORTED.
  copy_model(bestA, bestT, nullptr, A, t, nullptr);
  if (best < support) return RES_UNSUPPORTED;
  // Gathers the inliers over the sample arrays, using the same count function and threshold as the
  // search, so the refit sees the pairs that made this model win. Its result code becomes that of
  // the whole estimate.
  const int32_t m = w.collect(x1, y1, x2, y2, n, [&](float x, float y, float u, float v) {
    return Ransac_CountAffineInliers(&x, &y, &u, &v, 1, kInlierThreshold, bestA, bestT) == 1;
  });
  return Ransac_FitAffineLS(w.x1, w.y1, w.x2, w.y2, m, A, t);
}

LUMI_API int32_t NLS_RansacAffineH(MemHandle mem, int32_t width, int32_t height, const float* x1, const float* y1,
                                   const float* x2, const float* y2, int32_t n, double* A, double* t) {
  // A negative n is taken as 0 before the conversion, because as size_t it would become a huge
  // size.
  void* work = MMemAlloc(mem, static_cast<size_t>(n > 0 ? n : 0) * 20);
  if (!work) return RES_NO_MEMORY;
  const int32_t result = NLS_RansacAffine(work, width, height, x1, y1, x2, y2, n, A, t);
  MMemFree(mem, work);
  return result;
}

// Fits u * (g x + h y + kk) = x - s y + t[0] and v * (g x + h y + kk) = s x + y + t[1].
// Multiplying out the denominator makes the equations linear in all six unknowns. Translation is
// removed by subtracting means, then kk and s are eliminated, which leaves a 2 x 2 system for g
// and h; the others follow by substituting back.
LUMI_API int32_t Ransac_FitSimilarPerspectiveLS(const float* x1, const float* y1, const float* x2, const float* y2,
                                                int32_t n, double* A, double* t, double* P) {
  if (n < 4) return -2;
  double x_ = 0, y_ = 0, u_ = 0, v_ = 0, uu = 0, vv = 0, xx = 0, yy = 0, xy = 0, yu = 0, xv = 0, xu = 0, yv = 0;
  double xr = 0, yr = 0, xxu = 0, xyu = 0, yyu = 0, xxv = 0, xyv = 0, yyv = 0, xxr = 0, xyr = 0, yyr = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double x = x1[i], y = y1[i], u = x2[i], v = y2[i];
    // With r the u and v equations can share their sums: xr, for instance, stands for x u u + x v
    // v.
    const double r = u * u + v * v;
    x_ += x, y_ += y, u_ += u, v_ += v;
    uu += u * u, vv += v * v, xx += x * x, yy += y * y, xy += x * y;
    yu += y * u, xv += x * v, xu += x * u, yv += y * v;
    xr += x * r, yr += y * r;
    xxu += x * x * u, xyu += x * y * u, yyu += y * y * u;
    xxv += x * x * v, xyv += x * y * v, yyv += y * y * v;
    xxr += x * x * r, xyr += x * y * r, yyr += y * y * r;
  }
  const double k = 1.0 / n;
  x_ *= k, y_ *= k, u_ *= k, v_ *= k, uu *= k, vv *= k, xx *= k, yy *= k, xy *= k, yu *= k, xv *= k, xu *= k;
  yv *= k, xr *= k, yr *= k, xxu *= k, xyu *= k, yyu *= k, xxv *= k, xyv *= k, yyv *= k, xxr *= k, xyr *= k;
  yyr *= k;

  // Suv, Q and Sxy form the symmetric 2 x 2 block of kk and s. It is singular when all targets
  // fall on one point, as Suv and Q are then 0.
  const double Suv = uu + vv - u_ * u_ - v_ * v_;
  const double Sxy = xx + yy - x_ * x_ - y_ * y_;
  const double Q = yu - xv - u_ * y_ + v_ * x_;
  const double det1 = Suv * Sxy - Q * Q;
  if (std::fabs(det1) <= kTiny) {
    // Callers take no model from a non-zero result; these are the estimators' starting values.
    set_identity(A, t);
    P[0] = P[1] = 0.0;
    t[0] = u_ - x_;
    t[1] = v_ - y_;
    return -3;
  }
  // Kkg to Ksh couple g and h with kk and s, the G terms couple g and h with each other, and bk,
  // rg and rh are the right-hand sides. The right-hand side of s cancels to zero, so it appears
  // nowhere.
  const double Kkg = xr - u_ * xu - v_ * xv, Kkh = yr - u_ * yu - v_ * yv;
  const double Ksg = xyu - xxv - y_ * xu + x_ * xv, Ksh = yyu - xyv - y_ * yu + x_ * yv;
  const double bk = xu + yv - u_ * x_ - v_ * y_;
  const double Ggg = xxr - xu * xu - xv * xv, Ggh = xyr - xu * yu - xv * yv, Ghh = yyr - yu * yu - yv * yv;
  const double rg = xxu + xyv - x_ * xu - y_ * xv, rh = yyv + xyu - x_ * yu - y_ * yv;
  // Solves the kk and s block for the right-hand side (p, q); it divides by det1, which the test
  // above has kept away from zero.
  auto T = [&](double p, double q, double* o0, double* o1) {
    *o0 = (Sxy * p - Q * q) / det1;
    *o1 = (Suv * q - Q * p) / det1;
  };
  double ag, ag2, ah, ah2;
  T(Kkg, Ksg, &ag, &ag2);
  T(Kkh, Ksh, &ah, &ah2);
  // What remains for g and h once the share explained by kk and s is subtracted.
  const double M11 = Ggg - (ag * Kkg + ag2 * Ksg), M12 = Ggh - (ag * Kkh + ag2 * Ksh);
  const double M21 = Ggh - (ah * Kkg + ah2 * Ksg), M22 = Ghh - (ah * Kkh + ah2 * Ksh);
  const double mu1 = rg - ag * bk, mu2 = rh - ah * bk;
  const double det2 = M11 * M22 - M12 * M21;
  double g = 0.0, h = 0.0;
  // When the pairs do not determine g and h, both stay 0 and the model is a plain similarity,
  // which is still a valid result.
  if (std::fabs(det2) >= kTiny) {
    g = (M22 * mu1 - M12 * mu2) / det2;
    h = (M11 * mu2 - M21 * mu1) / det2;
  }
  double kk, s;
  T(bk - Kkg * g - Kkh * h, -(Ksg * g + Ksh * h), &kk, &s);
  t[0] = g * xu + h * yu + kk * u_ + s * y_ - x_;
  t[1] = g * xv + h * yv + kk * v_ - s * x_ - y_;
  // A is not a 2 x 2 matrix here but the list g, h, kk, s. kk is a divisor: a pure enlargement by
  // 2 has g = h = s = 0 and kk = 0.5. P repeats g and h.
  A[0] = g, A[1] = h, A[2] = kk, A[3] = s;
  P[0] = g, P[1] = h;
  return 0;
}

LUMI_API double Ransac_SimilarPerspectiveError(double x, double y, double u, double v, const double* A,
                                               const double* t, const double* /*P*/) {
  // The denominator comes from A alone; P is accepted but not read. Near zero the point has no
  // finite image, so a fixed error is returned instead of dividing.
  const double D = A[0] * x + A[1] * y + A[2];
  if (std::fabs(D) < kTiny) return kFarError;
  const double s = A[3];
  const double X = (x - s * y + t[0]) / D, Y = (s * x + y + t[1]) / D;
  // This is a squared distance: a miss of 3 and 4 pixels gives 25. The inlier count compares it
  // with its threshold as it is, without a root.
  return (X - u) * (X - u) + (Y - v) * (Y - v);
}

LUMI_API int32_t Ransac_CountSimilarPerspectiveInliers(const float* x1, const float* y1, const float* x2,
                                                       const float* y2, int32_t n, double threshold, const double* A,
                                                       const double* t, const double* P) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i)
    if (Ransac_SimilarPerspectiveError(x1[i], y1[i], x2[i], y2[i], A, t, P) <= threshold) ++count;
  return count;
}

LUMI_API int32_t NLS_RansacSimilarPerspective(void* work, int32_t width, int32_t height, const float* x1,
                                              const float* y1, const float* x2, const float* y2, int32_t n,
                                              double* A, double* t, double* P) {
  if (bad_args(x1, y1, x2, y2, n, A, t) || !P) {
    if (A && t) set_identity(A, t);
    if (P) P[0] = P[1] = 0.0;
    return -2;
  }
  Work w(work, n);
  set_identity(A, t);
  P[0] = P[1] = 0.0;
  double bestA[4] = {1, 0, 0, 1}, bestT[2] = {0, 0}, bestP[2] = {0, 0};
  int32_t best = 0, limit = kIterationCap;
  uint64_t state = kSeed;
  const int32_t spacing = min_spacing(width, height);
  // Checked only after the outputs have their starting values, so a call without a work buffer
  // still leaves them defined.
  if (!work && n > 0) return -2;
  for (int32_t i = 0; i < n; ++i) w.perm[i] = i;
  for (int32_t iter = 0; iter < limit; ++iter) {
    if (Ransac_SelectSample(w.perm, x1, y1, x2, y2, n, w.x1, w.y1, w.x2, w.y2, kSimilarSample, &state, spacing) <
        kSimilarSample) {
      if (best == 0) return -2;
      break;
    }
    int32_t fit = Ransac_FitSimilarPerspectiveLS(w.x1, w.y1, w.x2, w.y2, kSimilarSample, A, t, P);
    // A failed fit ends the search. Its code is passed on only if no model was found before;
    // otherwise the best one so far goes on to the refit.
    if (fit != 0) {
      if (best == 0) return fit;
      break;
    }
    const int32_t count = Ransac_CountSimilarPerspectiveInliers(x1, y1, x2, y2, n, kInlierThreshold, A, t, P);
    if (count > best) {
      best = count;
      copy_model(A, t, P, bestA, bestT, bestP);
      if (count == n) break;
      limit = Ransac_IterationLimit4(static_cast<double>(count) / n, kIterationCap);
    }
  }
  copy_model(bestA, bestT, bestP, A, t, P);
  // Reached when no candidate agreed with even one pair. Unlike the affine estimator there is no
  // minimum support, so any inlier count above zero goes on.
  if (best == 0) return -1;
  const int32_t m = w.collect(x1, y1, x2, y2, n, [&](float x, float y, float u, float v) {
    return Ransac_SimilarPerspectiveError(x, y, u, v, bestA, bestT, bestP) <= kInlierThreshold;
  });
  if (m < 4) return 0;  // too few inliers to refit: the saved model stands
  // Overwrites the saved model in A, t and P, and its code is returned, so a refit that fails
  // makes the whole call fail.
  return Ransac_FitSimilarPerspectiveLS(w.x1, w.y1, w.x2, w.y2, m, A, t, P);
}

LUMI_API int32_t NLS_RansacSimilarPerspectiveH(MemHandle mem, int32_t width, int32_t height, const float* x1,
                                               const float* y1, const float* x2, const float* y2, int32_t n,
                                               double* A, double* t, double* P) {
  // Asks for at least 20 bytes, so that with n of 0 or less the block is not empty and the
  // estimator itself judges the arguments.
  void* work = MMemAlloc(mem, static_cast<size_t>(n > 1 ? n : 1) * 20);
  if (!work) return RES_NO_MEMORY;
  const int32_t result = NLS_RansacSimilarPerspective(work, width, height, x1, y1, x2, y2, n, A, t, P);
  MMemFree(mem, work);
  return result;
}

}  // extern "C"
