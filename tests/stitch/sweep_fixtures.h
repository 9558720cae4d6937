// Frames of a textured cylinder or sphere around the camera, as a sweep sees them.
#ifndef LUMI_TESTS_STITCH_SWEEP_FIXTURES_H
#define LUMI_TESTS_STITCH_SWEEP_FIXTURES_H

#include <cmath>
#include <cstdint>

#include "feature_fixtures.h"
#include "lumi_stitch.h"
#include "test_image.h"

namespace lumitest {

inline void RotY(double a, double* R) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  for (int k = 0; k < 9; ++k) R[k] = m[k];
}

// Angle of the rotation aᵀ b, degrees.
inline double AngleBetween(const double* a, const double* b) {
  double tr = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) tr += a[3 * k + i] * b[3 * k + i];
  double c = (tr - 1) / 2;
  c = c > 1 ? 1 : (c < -1 ? -1 : c);
  return std::acos(c) * 180.0 / 3.141592653589793;
}

// An NV21 frame of a textured cylinder of radius f around the camera centre, seen by a camera
// whose rays (x - cx, y - cy, -f) are carried into the scene by R; luma times gain.
inline void RenderCylinder(TestImage& img, double f, const double* R, unsigned seed, double gain = 1.0) {
  img.FillConstant(128);
  ImageMatrix& m = *img;
  const double cx = (m.width - 1) / 2.0, cy = (m.height - 1) / 2.0;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) {
      const double px = x - cx, py = y - cy, pz = -f;
      const double wx = R[0] * px + R[1] * py + R[2] * pz, wy = R[3] * px + R[4] * py + R[5] * pz,
                   wz = R[6] * px + R[7] * py + R[8] * pz;
      const double u = f * std::atan2(wx, -wz) + 4000.0, v = f * wy / std::sqrt(wx * wx + wz * wz) + 2000.0;
      double l = gain * Texture(u, v, seed);
      l = l < 0 ? 0 : (l > 255 ? 255 : l);
      SetLumaAt(m, x, y, static_cast<uint8_t>(std::lround(l)));
    }
}

// Grey of the sphere of view directions at d (pixel units of focal f): noise of blobs about
// `coarse` and `fine` pixels wide.
inline uint8_t SphereTexture(const double* d, double f, double coarse, double fine) {
  const double az = std::atan2(d[0], -d[2]) * f;
  const double el = std::atan2(d[1], std::sqrt(d[0] * d[0] + d[2] * d[2])) * f;
  const double v = 0.6 * Noise(az, el, coarse, 5) + 0.4 * Noise(az, el, fine, 6);
  const double g = 128.0 + 110.0 * v;
  return static_cast<uint8_t>(g < 0 ? 0 : (g > 255 ? 255 : g));
}

// A frame of that sphere whose pixel ray q shows the world direction Rᵀ q.
inline void RenderSphere(ImageMatrix& m, const double* R, double f, double coarse, double fine) {
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) {
      const double q[3] = {x - (m.width - 1) / 2.0, y - (m.height - 1) / 2.0, -f};
      const double d[3] = {R[0] * q[0] + R[3] * q[1] + R[6] * q[2], R[1] * q[0] + R[4] * q[1] + R[7] * q[2],
                           R[2] * q[0] + R[5] * q[1] + R[8] * q[2]};
      SetLumaAt(m, x, y, SphereTexture(d, f, coarse, fine));
    }
}

// The sweep of seven views of that cylinder: yaw -75 .. +75 degrees in steps of 25, 60 degrees
// across a frame.
constexpr int kSweepViews = 7;
inline double SweepYaw(int k) { return (-75.0 + 25.0 * k) * 3.141592653589793 / 180.0; }
inline double SweepFocal(int32_t w) { return (w / 2) / std::tan(30.0 * 3.141592653589793 / 180.0); }

// Opens *ctx for w x h NV21 frames and adds the sweep's views (texture seed 11) at offsets
// f yaw, with gyro-like noise when asked.
inline void StartSweep(int32_t w, int32_t h, bool noise, RseContext** ctx) {
  const double f = SweepFocal(w);
  ASSERT_EQ(RSE_Init(ctx, nullptr, 0, 0, 60.0f, 45.0f, w, h, PIXFMT_NV21, 0, kSweepViews), 0);
  TestImage img(PIXFMT_NV21, w, h);
  static const int noiseX[kSweepViews] = {0, 3, -2, 4, -3, 2, -4};
  static const int noiseY[kSweepViews] = {0, -2, 1, 2, -1, -2, 1};
  for (int k = 0; k < kSweepViews; ++k) {
    double R[9];
    RotY(-SweepYaw(k), R);
    RenderCylinder(img, f, R, 11);
    int32_t ox = static_cast<int32_t>(std::lround(f * SweepYaw(k))), oy = 0;
    if (noise) ox += noiseX[k], oy = noiseY[k];
    if (k > 0 && ox == 0 && oy == 0) oy = 1;  // a later frame at (0, 0) is taken for a repeat
    ASSERT_EQ(RSE_AddImage(*ctx, img.get(), ox, oy), 0) << k;
  }
}

}  // namespace lumitest

#endif
