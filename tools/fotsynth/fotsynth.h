// Procedural faces with known outline points, for training and testing the face outline
// tracker. A face is drawn from a template of the 37 points: head with shaded skin, hair cap,
// brows, eyes (sclera, iris, lid), nose shading and nostrils, lips, neck and collar, over a
// noise background; turned by yaw (features shift toward the turned side), rolled, blurred and
// noised. Header-only: the trainer, the generator program and the tests share it.
#ifndef LUMI_TOOLS_FOTSYNTH_H
#define LUMI_TOOLS_FOTSYNTH_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "value_noise.h"

namespace fotsynth {

// Point template in units of the detector square (side 1, centre (0.5, 0.5)); depth of each
// point in front of the head's centre plane, for the yaw shift.
struct TemplatePoint {
  double u, v, depth;
};

inline std::vector<TemplatePoint> Template() {
  const double ey = 0.27, my = 0.73, iod = 1 / 2.2;
  const double lx = 0.5 - iod / 2, rx = 0.5 + iod / 2, ew = 0.11, eh = 0.035;
  std::vector<TemplatePoint> t(37);
  t[0] = {0.10, 0.70, 0.02};
  t[1] = {0.5, 1.02, 0.18};
  t[2] = {0.90, 0.70, 0.02};
  for (int k = 0; k < 8; ++k) {
    const double a = M_PI + k * 2 * M_PI / 8;  // from the left corner over the top (y down)
    t[3 + k] = {lx + ew * std::cos(a), ey + eh * std::sin(a), 0.14};
    t[11 + k] = {rx + ew * std::cos(a), ey + eh * std::sin(a), 0.14};
  }
  t[19] = {0.05, ey + 0.02, 0.0};
  t[20] = {0.95, ey + 0.02, 0.0};
  const double nose[8][3] = {{0.5, 0.33, 0.26}, {0.5, 0.42, 0.32}, {0.42, 0.52, 0.24}, {0.45, 0.56, 0.28},
                             {0.5, 0.57, 0.32}, {0.55, 0.56, 0.28}, {0.58, 0.52, 0.24}, {0.5, 0.52, 0.38}};
  for (int k = 0; k < 8; ++k) t[21 + k] = {nose[k][0], nose[k][1], nose[k][2]};
  const double mw = 0.17;
  t[29] = {0.5 - mw, my, 0.16};
  t[33] = {0.5 + mw, my, 0.16};
  t[30] = {0.5 - mw / 2, my - 0.03, 0.2};
  t[31] = {0.5, my - 0.025, 0.22};
  t[32] = {0.5 + mw / 2, my - 0.03, 0.2};
  t[34] = {0.5 + mw / 2, my + 0.035, 0.2};
  t[35] = {0.5, my + 0.045, 0.22};
  t[36] = {0.5 - mw / 2, my + 0.035, 0.2};
  return t;
}

struct Params {
  double cx = 160, cy = 120;  // image position of the square's centre
  double side = 140;          // detector square side (2.2 x the inter-ocular distance)
  double roll = 0;            // radians, positive turns the face clockwise on screen (y down)
  double yaw = 0;             // degrees, positive turns the nose toward the image's left
  double pitch = 0;           // degrees, positive tilts the nose down
  double eyeScale = 1, mouthScale = 1, noseScale = 1, mouthOpen = 0.1;
  double skin = 150, hair = 45, background = 110;
  double blur = 1.0, noise = 3;
  unsigned seed = 1;
};

struct Face {
  std::vector<uint8_t> grey;  // width x height, packed
  int width = 0, height = 0;
  double pts[37][2];
  double square[4];  // detector square: x, y, side, side
  double yaw = 0;
};

// Random faces for training and tests: face width from the side range, yaw, pitch, roll and
// feature sizes as drawn.
inline Params RandomParams(std::mt19937& rng, int width, int height, double minSide, double maxSide,
                           double maxYaw = 35, double maxRoll = 25 * M_PI / 180) {
  std::uniform_real_distribution<double> u(0, 1);
  Params p;
  p.side = minSide + (maxSide - minSide) * u(rng);
  p.cx = width / 2.0 + (u(rng) - 0.5) * std::max(0.0, width - 1.6 * p.side);
  p.cy = height / 2.0 + (u(rng) - 0.5) * std::max(0.0, height - 1.9 * p.side);
  p.yaw = (u(rng) * 2 - 1) * maxYaw;
  p.pitch = (u(rng) * 2 - 1) * 10;
  p.roll = (u(rng) * 2 - 1) * maxRoll;
  p.eyeScale = 0.85 + 0.3 * u(rng);
  p.mouthScale = 0.85 + 0.3 * u(rng);
  p.noseScale = 0.85 + 0.3 * u(rng);
  p.mouthOpen = 0.3 * u(rng);
  p.skin = 90 + 110 * u(rng);
  p.hair = 20 + 60 * u(rng);
  p.background = 60 + 140 * u(rng);
  p.blur = 0.5 + u(rng);
  p.noise = 2 + 4 * u(rng);
  p.seed = static_cast<unsigned>(rng());
  return p;
}

namespace detail {

inline double noise(double x, double y, double cell, unsigned seed) { return lumitest::Noise(x, y, cell, seed); }

inline double smooth_step(double e0, double e1, double x) {
  const double t = std::min(1.0, std::max(0.0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
}

// Ellipse membership with a soft edge of about one pixel (d in units of the axes).
inline double inside(double x, double y, double cx, double cy, double ax, double ay, double soft) {
  const double dx = (x - cx) / ax, dy = (y - cy) / ay;
  const double r = std::sqrt(dx * dx + dy * dy);
  return 1.0 - smooth_step(1.0 - soft, 1.0 + soft, r);
}

}  // namespace detail

// Draws the face into a width x height grey image.
inline Face Render(const Params& p, int width, int height) {
  using namespace detail;
  Face f;
  f.width = width;
  f.height = height;
  f.yaw = p.yaw;
  const auto tpl = Template();
  const double S = p.side;
  const double sy = std::sin(p.yaw * M_PI / 180), cyw = std::cos(p.yaw * M_PI / 180);
  const double sp = std::sin(p.pitch * M_PI / 180);
  // Face-local points (before roll), relative to the square's centre, in pixels.
  double lp[37][2];
  for (int k = 0; k < 37; ++k) {
    double u = tpl[k].u - 0.5, v = tpl[k].v - 0.5;
    // Feature sizes about their own centres.
    if (k >= 3 && k <= 18) {
      const double ec = k <= 10 ? -1 / 4.4 : 1 / 4.4;
      u = ec + (u - ec) * p.eyeScale;
      v = -0.23 + (v + 0.23) * p.eyeScale;
    } else if (k >= 29) {
      u *= p.mouthScale;
      const double dv = v - 0.23;
      v = 0.23 + dv * (k >= 34 ? 1 + 3 * p.mouthOpen : 1);
    } else if (k >= 21 && k <= 28) {
      u *= p.noseScale;
      v = -0.17 + (v + 0.17) * p.noseScale;
    }
    double d = tpl[k].depth;
    // Yaw: points in front of the centre plane move toward the turned side; silhouette points
    // (face edges, jaw) stay on the outline, which narrows on the far side.
    double x = u * cyw - d * sy;
    if (k == 19 || k == 0) x = -0.45 * (cyw + 0.35 * std::max(0.0, sy)) - 0.0;
    if (k == 20 || k == 2) x = 0.45 * (cyw + 0.35 * std::max(0.0, -sy));
    if (k == 0 || k == 2) x *= 0.9;
    const double y = v + d * sp;
    lp[k][0] = x * S;
    lp[k][1] = y * S;
  }
  const double cr = std::cos(p.roll), sr = std::sin(p.roll);
  for (int k = 0; k < 37; ++k) {
    f.pts[k][0] = p.cx + cr * lp[k][0] - sr * lp[k][1];
    f.pts[k][1] = p.cy + sr * lp[k][0] + cr * lp[k][1];
  }
  // Detector square: centre between the eye centre and the mouth centre, 2.2 x the eye distance.
  double el[2] = {0, 0}, er[2] = {0, 0}, mc[2] = {0, 0};
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 2; ++c) {
      el[c] += f.pts[3 + k][c] / 8;
      er[c] += f.pts[11 + k][c] / 8;
    }
  for (int c = 0; c < 2; ++c) mc[c] = (f.pts[29][c] + f.pts[33][c]) / 2;
  const double iod = std::hypot(er[0] - el[0], er[1] - el[1]);
  const double scx = ((el[0] + er[0]) / 2 + mc[0]) / 2, scy = ((el[1] + er[1]) / 2 + mc[1]) / 2;
  f.square[2] = f.square[3] = 2.2 * iod;
  f.square[0] = scx - f.square[2] / 2;
  f.square[1] = scy - f.square[3] / 2;

  // Feature shapes in local coordinates.
  auto centre = [&](int a, int n, double* c) {
    c[0] = c[1] = 0;
    for (int k = 0; k < n; ++k) {
      c[0] += lp[a + k][0] / n;
      c[1] += lp[a + k][1] / n;
    }
  };
  double le[2], re[2];
  centre(3, 8, le);
  centre(11, 8, re);
  const double eax = (lp[7][0] - lp[3][0]) / 2, eay = (lp[9][1] - lp[5][1]) / 2;
  const double rax = (lp[15][0] - lp[11][0]) / 2, ray = (lp[17][1] - lp[13][1]) / 2;
  const double headCx = (lp[19][0] + lp[20][0]) / 2 - 0.04 * sy * S;
  const double headAx = (lp[20][0] - lp[19][0]) / 2 + 0.01 * S, headAy = 0.66 * S;
  const double headCy = (lp[1][1] - headAy) + 0.01 * S;
  const double mcx = (lp[29][0] + lp[33][0]) / 2, mcy = (lp[31][1] + lp[35][1]) / 2;
  const double max_ = std::max(2.0, (lp[33][0] - lp[29][0]) / 2), may = std::max(1.5, (lp[35][1] - lp[31][1]) / 2);
  const double openAy = may * std::min(0.8, p.mouthOpen * 2.5);

  std::vector<double> img(static_cast<size_t>(width) * height);
  const int ss = 2;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double acc = 0;
      for (int j = 0; j < ss; ++j)
        for (int i = 0; i < ss; ++i) {
          const double X = x + (i + 0.5) / ss - 0.5 - p.cx, Y = y + (j + 0.5) / ss - 0.5 - p.cy;
          const double lx = cr * X + sr * Y, ly = -sr * X + cr * Y;  // undo roll
          double v = p.background + 45 * noise(x, y, 11, p.seed) + 20 * noise(x, y, 3.5, p.seed + 7);
          // Neck and collar.
          const double neckHalf = 0.22 * S;
          if (ly > lp[1][1] - 0.1 * S && std::fabs(lx - headCx * 0.8) < neckHalf) {
            v = p.skin * 0.7;
            if (ly > lp[1][1] + 0.35 * S) v = 235 - p.skin * 0.3;
          }
          const double head = inside(lx, ly, headCx, headCy, headAx, headAy, 0.01);
          if (head > 0) {
            // Lambert shading from the head's ellipsoid normal, light from the upper left.
            const double nx = (lx - headCx) / headAx, ny = (ly - headCy) / headAy;
            const double nz = std::sqrt(std::max(0.0, 1 - nx * nx - ny * ny));
            const double lam = std::max(0.0, -0.35 * nx - 0.3 * ny + 0.89 * nz);
            double s = p.skin * (0.55 + 0.45 * lam);
            // Hair cap.
            const double hairLine = headCy - 0.55 * headAy + 0.08 * S * std::cos(3 * nx);
            if (ly < hairLine) s = p.hair + 10 * noise(lx, ly, 2.5, p.seed + 3);
            // Brows.
            for (int e = 0; e < 2; ++e) {
              const double* c = e ? re : le;
              const double ax = e ? rax : eax;
              s = s * (1 - 0.6 * inside(lx, ly, c[0], c[1] - 0.09 * S, ax * 1.15, 0.018 * S, 0.2));
            }
            // Eyes: sclera, iris, upper lid.
            for (int e = 0; e < 2; ++e) {
              const double* c = e ? re : le;
              const double ax = e ? rax : eax, ay = e ? ray : eay;
              const double in = inside(lx, ly, c[0], c[1], ax, ay, 0.08);
              if (in > 0) {
                const double iris = inside(lx, ly, c[0] - 0.02 * sy * S, c[1], ay * 1.05, ay * 1.05, 0.15);
                const double eye = 210 * (1 - iris) + 45 * iris;
                s = s * (1 - in) + eye * in;
              }
              const double lid = inside(lx, ly, c[0], c[1] - ay * 0.9, ax * 1.05, ay * 0.35, 0.3);
              s = s * (1 - 0.5 * lid);
            }
            // Nose: shaded side, nostrils, lit tip.
            const double side = lp[28][0] + (sy > 0 ? 0.05 : -0.05) * S;
            s *= 1 - 0.18 * inside(lx, ly, side, (lp[21][1] + lp[28][1]) / 2, 0.035 * S, (lp[28][1] - lp[21][1]) * 0.6, 0.5);
            s *= 1 - 0.55 * inside(lx, ly, lp[24][0], lp[24][1] - 0.005 * S, 0.018 * S, 0.01 * S, 0.3);
            s *= 1 - 0.55 * inside(lx, ly, lp[26][0], lp[26][1] - 0.005 * S, 0.018 * S, 0.01 * S, 0.3);
            s = s + 25 * inside(lx, ly, lp[25][0], lp[28][1], 0.03 * S, 0.025 * S, 0.6);
            // Lips and the opening.
            const double lips = inside(lx, ly, mcx, mcy, max_, may, 0.12);
            s = s * (1 - lips) + (p.skin * 0.62) * lips;
            if (openAy > 0.3) s = s * (1 - inside(lx, ly, mcx, mcy, max_ * 0.85, openAy, 0.2)) + 0;
            else s *= 1 - 0.5 * inside(lx, ly, mcx, mcy, max_ * 0.9, 0.8, 0.3);
            v = v * (1 - head) + s * head;
          }
          acc += v;
        }
      img[static_cast<size_t>(y) * width + x] = acc / (ss * ss);
    }
  // Gaussian blur (separable, radius 3 sigma), then sensor noise.
  const double sg = p.blur;
  const int rad = std::max(1, static_cast<int>(std::ceil(3 * sg)));
  std::vector<double> k(2 * rad + 1);
  double ks = 0;
  for (int i = -rad; i <= rad; ++i) ks += k[i + rad] = std::exp(-0.5 * i * i / (sg * sg));
  for (double& v : k) v /= ks;
  std::vector<double> tmp(img.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double a = 0;
      for (int i = -rad; i <= rad; ++i) a += k[i + rad] * img[static_cast<size_t>(y) * width + std::min(width - 1, std::max(0, x + i))];
      tmp[static_cast<size_t>(y) * width + x] = a;
    }
  std::mt19937 rng(p.seed ^ 0x9e3779b9u);
  std::normal_distribution<double> nd(0, p.noise);
  f.grey.resize(img.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double a = 0;
      for (int i = -rad; i <= rad; ++i) a += k[i + rad] * tmp[static_cast<size_t>(std::min(height - 1, std::max(0, y + i))) * width + x];
      a += nd(rng);
      f.grey[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, a))));
    }
  return f;
}

// The face turned with its pixels, points and square: code 2 a quarter turn counter-clockwise
// on screen (the face's top to the left), code 3 clockwise, code 4 a half turn.
inline Face Turn(const Face& f, int code) {
  Face t = f;
  const bool quarter = code == 2 || code == 3;
  t.width = quarter ? f.height : f.width;
  t.height = quarter ? f.width : f.height;
  auto map = [&](double x, double y, double* out) {
    if (code == 2) {
      out[0] = y;
      out[1] = f.width - 1 - x;
    } else if (code == 3) {
      out[0] = f.height - 1 - y;
      out[1] = x;
    } else {
      out[0] = f.width - 1 - x;
      out[1] = f.height - 1 - y;
    }
  };
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      double q[2];
      map(x, y, q);
      t.grey[static_cast<size_t>(q[1]) * t.width + static_cast<size_t>(q[0])] = f.grey[static_cast<size_t>(y) * f.width + x];
    }
  for (int k = 0; k < 37; ++k) map(f.pts[k][0], f.pts[k][1], t.pts[k]);
  double a[2], b[2];
  map(f.square[0], f.square[1], a);
  map(f.square[0] + f.square[2] - 1, f.square[1] + f.square[3] - 1, b);
  t.square[0] = std::min(a[0], b[0]);
  t.square[1] = std::min(a[1], b[1]);
  return t;
}

}  // namespace fotsynth

#endif
