// Perspective estimator: closed-form least squares on mean-centred sums, a plausibility test
// that keeps the model near a sweeping camera's motion, and the sampling loop.
#include <cmath>

#include "ransac_internal.h"

namespace lumi {
namespace ransac {
namespace {

// Means of the sums the perspective system needs (r = u^2 + v^2).
struct PerspectiveMoments {
  // moments() scales these as one run of doubles starting at x, so new members must be doubles too
  // and x must stay first.
  double x, y, u, v, xx, xy, yy, xu, yu, xv, yv;
  double xxu, xyu, yyu, xxv, xyv, yyv, xxr, xyr, yyr, xr, yr;
};

PerspectiveMoments moments(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n) {
  PerspectiveMoments m{};
  for (int32_t i = 0; i < n; ++i) {
    const double x = x1[i], y = y1[i], u = x2[i], v = y2[i];
    const double r = u * u + v * v;
    m.x += x, m.y += y, m.u += u, m.v += v;
    m.xx += x * x, m.xy += x * y, m.yy += y * y;
    m.xu += x * u, m.yu += y * u, m.xv += x * v, m.yv += y * v;
    m.xxu += x * x * u, m.xyu += x * y * u, m.yyu += y * y * u;
    m.xxv += x * x * v, m.xyv += x * y * v, m.yyv += y * y * v;
    m.xxr += x * x * r, m.xyr += x * y * r, m.yyr += y * y * r;
    m.xr += x * r, m.yr += y * r;
  }
  const double k = 1.0 / n;
  double* f = &m.x;
  for (int i = 0; i < static_cast<int>(sizeof(m) / sizeof(double)); ++i) f[i] *= k;
  return m;
}

}  // namespace
}  // namespace ransac
}  // namespace lumi

using namespace lumi::ransac;

extern "C" {

// Fits u = (a x + b y + c) / (1 - g x - h y), and v likewise with d, e, f. Multiplied out, u = a x
// + b y + c + g x u + h y u is linear in the unknowns. Subtracting means removes c and f, the 2 x
// 2 matrix S removes a, b, d and e, and a 2 x 2 system remains for g and h; the rest follows by
// substitution. The error minimised is the one before division, not the distance
// Ransac_PerspectiveError measures.
LUMI_API int32_t Ransac_FitPerspectiveLS(const float* x1, const float* y1, const float* x2, const float* y2,
                                         int32_t n, double* A, double* t, double* P) {
  // Eight unknowns need four pairs at two equations each. The outputs are left untouched on this
  // return.
  if (n < 4) return -2;
  const PerspectiveMoments E = moments(x1, y1, x2, y2, n);
  const double Sxx = E.xx - E.x * E.x, Sxy = E.xy - E.x * E.y, Syy = E.yy - E.y * E.y;
  const double det1 = Sxx * Syy - Sxy * Sxy;
  // S is singular when the first-frame points coincide or lie on one line. The outputs then hold
  // the mean shift as a pure translation, and -3 marks it as no full fit.
  if (std::fabs(det1) <= kTiny) {
    set_identity(A, t);
    P[0] = P[1] = 0.0;
    t[0] = E.u - E.x;
    t[1] = E.v - E.y;
    return -3;
  }
  // K and L are covariances of x and y with the products: Kag pairs x with x u, Leg pairs y with x
  // v.
  const double Kag = E.xxu - E.x * E.xu, Kbg = E.xyu - E.y * E.xu;
  const double Kah = E.xyu - E.x * E.yu, Kbh = E.yyu - E.y * E.yu;
  const double Ldg = E.xxv - E.x * E.xv, Leg = E.xyv - E.y * E.xv;
  const double Ldh = E.xyv - E.x * E.yv, Leh = E.yyv - E.y * E.yv;
  const double ba = E.xu - E.x * E.u, bb = E.yu - E.y * E.u;
  const double bd = E.xv - E.x * E.v, be = E.yv - E.y * E.v;
  const double Ggg = E.xxr - E.xu * E.xu - E.xv * E.xv;
  const double Ggh = E.xyr - E.xu * E.yu - E.xv * E.yv;
  const double Ghh = E.yyr - E.yu * E.yu - E.yv * E.yv;
  const double rg = E.xr - E.u * E.xu - E.v * E.xv;
  const double rh = E.yr - E.u * E.yu - E.v * E.yv;

  // Solves S (o0, o1) = (p, q) by Cramer's rule; the test on det1 above keeps the divisor away
  // from zero.
  auto inv = [&](double p, double q, double* o0, double* o1) {
    *o0 = (Syy * p - Sxy * q) / det1;
    *o1 = (Sxx * q - Sxy * p) / det1;
  };
  double ag, ag2, ah, ah2, dg, dg2, dh, dh2;
  inv(Kag, Kbg, &ag, &ag2);
  inv(Kah, Kbh, &ah, &ah2);
  inv(Ldg, Leg, &dg, &dg2);
  inv(Ldh, Leh, &dh, &dh2);

  // Schur complement: what is left of the g and h equations once a, b, d and e are expressed
  // through g and h.
  const double M11 = Ggg - (ag * Kag + ag2 * Kbg) - (dg * Ldg + dg2 * Leg);
  const double M12 = Ggh - (ag * Kah + ag2 * Kbh) - (dg * Ldh + dg2 * Leh);
  const double M21 = Ggh - (ah * Kag + ah2 * Kbg) - (dh * Ldg + dh2 * Leg);
  const double M22 = Ghh - (ah * Kah + ah2 * Kbh) - (dh * Ldh + dh2 * Leh);
  const double mu1 = rg - (ag * ba + ag2 * bb) - (dg * bd + dg2 * be);
  const double mu2 = rh - (ah * ba + ah2 * bb) - (dh * bd + dh2 * be);
  const double det2 = M11 * M22 - M12 * M21;
  double g = 0.0, h = 0.0;
  // With a vanishing determinant g and h stay 0, and the steps below give the affine fit, still
  // returned as 0.
  if (std::fabs(det2) >= kTiny) {
    g = (M22 * mu1 - M12 * mu2) / det2;
    h = (M11 * mu2 - M21 * mu1) / det2;
  }
  double a, b, d, e;
  inv(ba - Kag * g - Kah * h, bb - Kbg * g - Kbh * h, &a, &b);
  inv(bd - Ldg * g - Ldh * h, be - Leg * g - Leh * h, &d, &e);
  A[0] = a, A[1] = b, A[2] = d, A[3] = e;
  t[0] = E.u - g * E.xu - h * E.yu - a * E.x - b * E.y;
  t[1] = E.v - g * E.xv - h * E.yv - d * E.x - e * E.y;
  P[0] = g, P[1] = h;
  return 0;
}

// The distance is squared, so a threshold of 1.0 means within one unit of length. kFarError lies
// far above that and rules out a point whose denominator vanishes.
LUMI_API double Ransac_PerspectiveError(double x, double y, double u, double v, const double* A, const double* t,
                                        const double* P) {
  const double D = 1.0 - P[0] * x - P[1] * y;
  if (std::fabs(D) < kTiny) return kFarError;
  const double X = (A[0] * x + A[1] * y + t[0]) / D;
  const double Y = (A[2] * x + A[3] * y + t[1]) / D;
  return (X - u) * (X - u) + (Y - v) * (Y - v);
}

LUMI_API int32_t Ransac_CountPerspectiveInliers(const float* x1, const float* y1, const float* x2, const float* y2,
                                                int32_t n, double threshold, const double* A, const double* t,
                                                const double* P) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i)
    if (Ransac_PerspectiveError(x1[i], y1[i], x2[i], y2[i], A, t, P) <= threshold) ++count;
  return count;
}

// Judges the model by what it does to the four edges of the frame. The J values are partial
// derivatives before division by the squared denominator: suffix 0 is for the top or left edge, W
// for the right, H for the bottom. Shift is not limited: the identity with any finite t passes.
// NaN fails, since the tests are negated comparisons.
LUMI_API int32_t Ransac_CheckPerspective(int32_t width, int32_t height, const double* A, const double* t,
                                         const double* P) {
  const double W = width, H = height;
  const double a = A[0], b = A[1], d = A[2], e = A[3], c = t[0], f = t[1], g = P[0], h = P[1];
  const double D1 = 1.0 - g * W, D2 = 1.0 - h * H, D3 = D1 + D2 - 1.0;
  // These are the denominators at corners (W, 0), (0, H) and (W, H); at the origin it is 1. Being
  // linear in x and y, it is positive over the whole frame when it is positive at the corners.
  if (!(D1 > 0.05 && D2 > 0.05 && D1 * D3 > 0.05 && D2 * D3 > 0.05)) return 0;
  const double Jxx0 = a + c * g, Jyx0 = d + f * g;
  const double Jyy0 = e + f * h, Jxy0 = b + c * h;
  const double JyyW = h * (d * W + f) + e * D1, JxyW = h * (a * W + c) + b * D1;
  const double JxxH = g * (b * H + c) + a * D2, JyxH = g * (e * H + f) + d * D2;
  if (!(Jxx0 > 0 && Jyy0 > 0 && JyyW > 0 && JxxH > 0)) return 0;
  const double k = 0.06977777777777779;
  // Each ratio is the tilt of one mapped edge: a top edge that comes out 640 wide may drift
  // vertically by about 44.7.
  if (!(std::fabs(Jxy0) <= k * Jyy0 && std::fabs(Jyx0) <= k * Jxx0 && std::fabs(JyxH) <= k * JxxH &&
        std::fabs(JxyW) <= k * JyyW))
    return 0;
  const double lo = 0.95, hi = 1.0526315789473684;
  auto within = [&](double v, double ref) { return lo * ref < v && v < hi * ref; };
  // Jxx0 / D1 is the horizontal stretch of the top edge; the others measure the left, right and
  // bottom edges. With W = 640 the top must come out between 608 and about 673.7 wide.
  if (!(within(Jxx0, D1) && within(Jyy0, D2) && within(JyyW, D1 * D3) && within(JxxH, D2 * D3))) return 0;
  return 1;
}

LUMI_API int32_t NLS_RansacPerspective(void* work, int32_t width, int32_t height, const float* x1, const float* y1,
                                       const float* x2, const float* y2, int32_t n, double* A, double* t, double* P) {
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
  // Too few pairs for a sample of five: the mean shift is written out but reported as -2. This
  // path does not use the work memory, so work is checked after it.
  if (n < 5) {
    Ransac_FitTranslation(x1, y1, x2, y2, n, A, t);
    return -2;
  }
  if (!work) return -2;
  for (int32_t i = 0; i < n; ++i) w.perm[i] = i;

  for (int32_t iter = 0; iter < limit; ++iter) {
    // A sample that cannot be drawn or solved ends the search; a model found so far stands.
    if (Ransac_SelectSample(w.perm, x1, y1, x2, y2, n, w.x1, w.y1, w.x2, w.y2, 5, &state, spacing) < 5) {
      if (best == 0) return -2;
      break;
    }
    int32_t fit = Ransac_FitPerspectiveLS(w.x1, w.y1, w.x2, w.y2, 5, A, t, P);
    if (fit != 0) {
      if (best == 0) return fit;
      break;
    }
    const int32_t count = Ransac_CountPerspectiveInliers(x1, y1, x2, y2, n, kInlierThreshold, A, t, P);
    // An implausible model does not raise best, so a later plausible one with fewer inliers can
    // still win.
    if (count > best && Ransac_CheckPerspective(width, height, A, t, P)) {
      best = count;
      copy_model(A, t, P, bestA, bestT, bestP);
      if (count == n) break;
      limit = Ransac_IterationLimit5(static_cast<double>(count) / n, kIterationCap);
    }
  }
  // A, t and P hold the last trial, not the best one, so the saved model is put back; if none was
  // accepted that is the identity, returned with -1.
  copy_model(bestA, bestT, bestP, A, t, P);
  if (best == 0) return -1;

  // Refit on the saved model's own inliers; with too few of them the saved model stands.
  const int32_t m = w.collect(x1, y1, x2, y2, n, [&](float x, float y, float u, float v) {
    return Ransac_PerspectiveError(x, y, u, v, bestA, bestT, bestP) <= kInlierThreshold;
  });
  if (m < 4) return 0;
  const int32_t result = Ransac_FitPerspectiveLS(w.x1, w.y1, w.x2, w.y2, m, A, t, P);
  // The refit must pass the same plausibility test. The code returned is the refit's own,
  // whichever model stands.
  if (!Ransac_CheckPerspective(width, height, A, t, P)) copy_model(bestA, bestT, bestP, A, t, P);
  return result;
}

LUMI_API int32_t NLS_RansacPerspectiveH(MemHandle mem, int32_t width, int32_t height, const float* x1,
                                        const float* y1, const float* x2, const float* y2, int32_t n, double* A,
                                        double* t, double* P) {
  // Work lays out one int32_t and four floats per pair, 20 bytes: 100 pairs take 2000.
  const size_t bytes = static_cast<size_t>(n > 0 ? n : 0) * 20;
  void* work = MMemAlloc(mem, bytes);
  if (!work) return RES_NO_MEMORY;
  const int32_t result = NLS_RansacPerspective(work, width, height, x1, y1, x2, y2, n, A, t, P);
  MMemFree(mem, work);
  return result;
}

}  // extern "C"
