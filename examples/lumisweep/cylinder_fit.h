// The fit of a panorama's cylinder to a photo's: the map between two cylindrical panoramas of
// one scene taken from one point (their radii, where their centres lie, the small tilt between
// their axes) fitted to local matches. Header-only, shared by the demo and the photo tests.
#ifndef LUMISWEEP_CLI_CYLINDER_FIT_H
#define LUMISWEEP_CLI_CYLINDER_FIT_H

#include <cmath>
#include <utility>
#include <vector>

namespace cylfit {

// Solves the n x n system m x = r in place (Gaussian elimination, row-major m); false when singular.
inline bool Solve(int n, double* m, double* r) {
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int k = c + 1; k < n; ++k)
      if (std::fabs(m[k * n + c]) > std::fabs(m[p * n + c])) p = k;
    if (std::fabs(m[p * n + c]) < 1e-12) return false;
    for (int j = 0; j < n; ++j) std::swap(m[c * n + j], m[p * n + j]);
    std::swap(r[c], r[p]);
    for (int k = 0; k < n; ++k) {
      if (k == c) continue;
      const double f = m[k * n + c] / m[c * n + c];
      for (int j = 0; j < n; ++j) m[k * n + j] -= f * m[c * n + j];
      r[k] -= f * r[c];
    }
  }
  for (int c = 0; c < n; ++c) r[c] /= m[c * n + c];
  return true;
}

// The panorama is a cylinder of its own radius about the axis of the engine's reference
// frame, which the shake of the hand tilts a little against the photo's: panorama pixel
// (x, y) is the ray at angle (x - x0) / R and height (y - y0) / R on it, turned by a roll and
// a pitch, and that ray meets the photo's cylinder (radius f) at the returned pixel. A turn
// about the vertical axis is a shift of x0.
struct CylinderMap {
  double p[5] = {0, 0, 1, 0, 0};  // x0, y0, R, pitch, roll
  double f = 1, pcx = 0, pcy = 0;
  void Map(double x, double y, double* X, double* Y) const {
    const double phi = (x - p[0]) / p[2], h = (y - p[1]) / p[2];
    const double dx = std::sin(phi), dy = h, dz = std::cos(phi);
    const double cr = std::cos(p[4]), sr = std::sin(p[4]), cp = std::cos(p[3]), sp = std::sin(p[3]);
    const double ax = cr * dx - sr * dy, ay = sr * dx + cr * dy;
    const double by = cp * ay - sp * dz, bz = sp * ay + cp * dz;
    *X = pcx + f * std::atan2(ax, bz) - 0.5;
    *Y = pcy + f * by / std::hypot(ax, bz) - 0.5;
  }
  // The panorama pixel that maps to photo pixel (X, Y), by Newton steps.
  void Unmap(double X, double Y, double* x, double* y) const {
    *x = p[0] + p[2] * (X + 0.5 - pcx) / f;
    *y = p[1] + p[2] * (Y + 0.5 - pcy) / f;
    for (int i = 0; i < 8; ++i) {
      double X0, Y0, Xu, Yu, Xv, Yv;
      Map(*x, *y, &X0, &Y0);
      Map(*x + 1e-3, *y, &Xu, &Yu);
      Map(*x, *y + 1e-3, &Xv, &Yv);
      const double a = (Xu - X0) / 1e-3, b = (Xv - X0) / 1e-3, c = (Yu - Y0) / 1e-3, d = (Yv - Y0) / 1e-3;
      const double det = a * d - b * c;
      if (std::fabs(det) < 1e-12) return;
      const double ex = X - X0, ey = Y - Y0;
      *x += (d * ex - b * ey) / det;
      *y += (a * ey - c * ex) / det;
    }
  }
};

struct Match {
  double u, v, X, Y;  // panorama pixel and the photo pixel it matched
};

// Least squares of the matches' distances to the map (Gauss-Newton, numeric derivatives).
inline bool FitCylinder(const std::vector<Match>& matches, CylinderMap* m) {
  constexpr int kN = 5;
  const double steps[kN] = {1e-3, 1e-3, 1e-3, 1e-6, 1e-6};
  for (int iter = 0; iter < 20; ++iter) {
    double a[kN * kN] = {}, r[kN] = {};
    for (const Match& q : matches) {
      double X, Y;
      m->Map(q.u, q.v, &X, &Y);
      double jx[kN], jy[kN];
      for (int k = 0; k < kN; ++k) {
        CylinderMap t = *m;
        t.p[k] += steps[k];
        double X2, Y2;
        t.Map(q.u, q.v, &X2, &Y2);
        jx[k] = (X2 - X) / steps[k];
        jy[k] = (Y2 - Y) / steps[k];
      }
      for (int i = 0; i < kN; ++i) {
        r[i] += jx[i] * (q.X - X) + jy[i] * (q.Y - Y);
        for (int j = 0; j < kN; ++j) a[i * kN + j] += jx[i] * jx[j] + jy[i] * jy[j];
      }
    }
    if (!Solve(kN, a, r)) return false;
    double change = 0;
    for (int k = 0; k < kN; ++k) {
      m->p[k] += r[k];
      change += std::fabs(r[k] * (k < 3 ? 1.0 : m->f));
    }
    if (!(m->p[2] > 0)) return false;
    if (change < 1e-6) break;
  }
  return true;
}

inline double Distance(const CylinderMap& m, const Match& q) {
  double X, Y;
  m.Map(q.u, q.v, &X, &Y);
  return std::hypot(X - q.X, Y - q.Y);
}

// Fits the map, drops the matches farther than limit from it (repeated texture) and fits
// again; the matches kept stay in matches, their rms distance in rms. False when fewer than
// eight matches remain or a fit fails (the map then holds the last good fit).
inline bool FitRobust(std::vector<Match>* matches, CylinderMap* m, double limit, double* rms) {
  CylinderMap fitted = *m;
  if (matches->size() < 8 || !FitCylinder(*matches, &fitted)) return false;
  std::vector<Match> kept;
  for (const Match& q : *matches)
    if (Distance(fitted, q) < limit) kept.push_back(q);
  *m = fitted;
  if (kept.size() < 8 || !FitCylinder(kept, &fitted)) return false;
  *m = fitted;
  matches->swap(kept);
  double sq = 0;
  for (const Match& q : *matches) sq += Distance(*m, q) * Distance(*m, q);
  *rms = std::sqrt(sq / static_cast<double>(matches->size()));
  return true;
}

}  // namespace cylfit

#endif
