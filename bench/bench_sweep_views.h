// NV21 views of a textured cylinder around the camera, 640x480 with a 60-degree lens, yawed by
// 25 degrees from -75 on: the sweep the stitch benchmarks offer.
#ifndef LUMI_BENCH_SWEEP_VIEWS_H
#define LUMI_BENCH_SWEEP_VIEWS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_types.h"
#include "value_noise.h"

namespace lumibench {

constexpr int kSweepW = 640, kSweepH = 480;

inline double SweepTexture(double x, double y, unsigned seed) {
  const double v = 0.5 * lumitest::Noise(x, y, 24.0, seed) + 0.3 * lumitest::Noise(x, y, 9.0, seed + 1) +
                   0.2 * lumitest::Noise(x, y, 3.5, seed + 2);
  const double g = 128.0 + 150.0 * v;
  return g < 0 ? 0 : (g > 255 ? 255 : g);
}

inline double SweepFocal() { return (kSweepW / 2) / std::tan(30.0 * 3.141592653589793 / 180.0); }
inline double SweepYaw(int k) { return (-75.0 + 25.0 * k) * 3.141592653589793 / 180.0; }

// View k into p (resized to the frame) and m (a record over p).
inline void RenderSweepView(std::vector<uint8_t>& p, ImageMatrix& m, int k) {
  const int w = kSweepW, h = kSweepH;
  const double f = SweepFocal(), cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  p.assign(size_t(w) * h * 3 / 2, 128);
  const double a = -SweepYaw(k), c = std::cos(a), s = std::sin(a);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double px = x - cx, py = y - cy, pz = -f;
      const double wx = c * px + s * pz, wy = py, wz = -s * px + c * pz;
      const double u = f * std::atan2(wx, -wz) + 4000.0, v = f * wy / std::sqrt(wx * wx + wz * wz) + 2000.0;
      p[size_t(y) * w + x] = static_cast<uint8_t>(std::lround(SweepTexture(u, v, 11)));
    }
  std::memset(&m, 0, sizeof(m));
  m.format = PIXFMT_NV21;
  m.width = w;
  m.height = h;
  m.plane[0] = p.data();
  m.plane[1] = p.data() + size_t(w) * h;
  m.pitch[0] = m.pitch[1] = w;
}

}  // namespace lumibench

#endif
