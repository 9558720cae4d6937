// Fixtures of the feature-block suites: an engine pool over a block of its own (checked for
// leaks and damaged guards at the end), grey test images and a camera rendering of a textured
// plane through a known rotation.
#ifndef LUMI_TESTS_STITCH_FEATURE_FIXTURES_H
#define LUMI_TESTS_STITCH_FEATURE_FIXTURES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "lumi_stitch.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "value_noise.h"

namespace lumitest {

class EnginePool {
 public:
  explicit EnginePool(size_t bytes = 8 << 20) : block_(bytes) {
    pool_ = MMemMgrCreate_EX(block_.data(), static_cast<int32_t>(bytes));
    EXPECT_NE(pool_, nullptr);
  }
  ~EnginePool() {
    if (!pool_) return;
    EXPECT_EQ(MMemTestLiveBlocks(pool_->hMemMgr), 0) << "blocks leaked from the engine pool";
    EXPECT_EQ(MMemTestErrors(pool_->hMemMgr), 0) << "damaged guards or bad frees in the engine pool";
    EXPECT_EQ(MMemTestCheckGuards(pool_->hMemMgr), 0);
    MMemMgrDestroy_EX(pool_);
  }
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;
  MemMgrEx* get() const { return pool_; }
  operator MemMgrEx*() const { return pool_; }
  long Live() const { return MMemTestLiveBlocks(pool_->hMemMgr); }
  long long LiveBytes() const { return MMemTestLiveBytes(pool_->hMemMgr); }
  // Whether p lies in the pool's own block (which pool a block goes back to).
  bool Holds(const void* p) const {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b >= block_.data() && b < block_.data() + block_.size();
  }

  // The shared every-allocation-failing driver on this pool: each failed run must satisfy
  // `failed(code)` and leave the pool's live blocks as they were; `undo` releases what the
  // successful run (code 0) made.
  int EveryAllocationFailing(const std::function<int()>& attempt, const std::function<bool(int)>& failed,
                             const std::function<void()>& undo) {
    constexpr int kFailedAsExpected = -0x7EEE;
    return ExpectEveryAllocationFailureClean(
        pool_->hMemMgr,
        [&] {
          const int code = attempt();
          return code != 0 && failed(code) ? kFailedAsExpected : code;
        },
        undo, kFailedAsExpected);
  }

 private:
  std::vector<uint8_t> block_;
  MemMgrEx* pool_ = nullptr;
};

struct Gray {
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> pixels;
  Gray() = default;
  Gray(int w, int h, int s = 0) : width(w), height(h), stride(s ? s : w), pixels(size_t(stride) * h, 0) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * stride + x]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * stride + x]; }
  const uint8_t* data() const { return pixels.data(); }
  ImageMatrix Matrix(uint32_t format = PIXFMT_GRAY) {
    ImageMatrix m{};
    m.format = format;
    m.width = width;
    m.height = height;
    m.plane[0] = pixels.data();
    m.pitch[0] = stride;
    return m;
  }
};

inline Gray RandomGray(int w, int h, unsigned seed, int stride = 0) {
  Gray g(w, h, stride);
  std::mt19937 rng(seed);
  for (auto& p : g.pixels) p = static_cast<uint8_t>(rng() & 0xFF);
  return g;
}

// Texture of a "photo": value noise over several scales, in 0..255.
inline double Texture(double x, double y, unsigned seed) {
  const double v = 0.5 * Noise(x, y, 24.0, seed) + 0.3 * Noise(x, y, 9.0, seed + 1) + 0.2 * Noise(x, y, 3.5, seed + 2);
  const double g = 128.0 + 150.0 * v;
  return g < 0 ? 0 : (g > 255 ? 255 : g);
}

inline Gray TexturedGray(int w, int h, unsigned seed) {
  Gray g(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g.at(x, y) = static_cast<uint8_t>(std::lround(Texture(x, y, seed)));
  return g;
}

// Row-major rotation about y by yaw, then about x by pitch (degrees): R = Rx(pitch) Ry(yaw).
inline void Rotation(double yawDeg, double pitchDeg, double R[9]) {
  const double a = yawDeg * 3.141592653589793 / 180.0, b = pitchDeg * 3.141592653589793 / 180.0;
  const double Ry[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const double Rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R[3 * i + j] = Rx[3 * i] * Ry[j] + Rx[3 * i + 1] * Ry[3 + j] + Rx[3 * i + 2] * Ry[6 + j];
}

// A camera of focal length f whose rays (x - cx, y - cy, -f) are carried into the scene by R,
// looking at a textured plane at distance `depth` along -z (texture coordinates in pixels of
// the unrotated camera). Each pixel is the mean of 2x2 sub-samples.
inline Gray RenderView(int w, int h, double f, const double R[9], unsigned seed) {
  Gray g(w, h);
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int s = 0; s < 4; ++s) {
        const double px = x - cx - 0.25 + 0.5 * (s & 1), py = y - cy - 0.25 + 0.5 * (s >> 1), pz = -f;
        const double rx = R[0] * px + R[1] * py + R[2] * pz, ry = R[3] * px + R[4] * py + R[5] * pz,
                     rz = R[6] * px + R[7] * py + R[8] * pz;
        sum += Texture(f * rx / -rz + 1000.0, f * ry / -rz + 1000.0, seed);
      }
      g.at(x, y) = static_cast<uint8_t>(std::lround(sum / 4));
    }
  return g;
}

// Where pixel (x, y) of the unrotated camera appears in the camera rotated by R (the inverse
// of RenderView's mapping): ray p, camera ray R^T p, projected back.
inline void ProjectInto(const double R[9], double f, int w, int h, double x, double y, double* u, double* v) {
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  const double px = x - cx, py = y - cy, pz = -f;
  const double qx = R[0] * px + R[3] * py + R[6] * pz, qy = R[1] * px + R[4] * py + R[7] * pz,
               qz = R[2] * px + R[5] * py + R[8] * pz;
  *u = cx + f * qx / -qz;
  *v = cy + f * qy / -qz;
}

// The matching level of a frame pair: two 320x180 views (f = 250) of one textured scene, the
// second turned by yaw 4 and pitch 1 degree.
struct RenderedPair {
  static constexpr int w = 320, h = 180;
  static constexpr double f = 250.0;
  double R[9];
  Gray a, b;
  explicit RenderedPair(unsigned seed) {
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Rotation(4.0, 1.0, R);
    a = RenderView(w, h, f, I, seed);
    b = RenderView(w, h, f, R, seed);
  }
  // Where pixel (x, y) of the first view lies in the second.
  void Partner(double x, double y, double* u, double* v) const { ProjectInto(R, f, w, h, x, y, u, v); }
};

}  // namespace lumitest

#endif
