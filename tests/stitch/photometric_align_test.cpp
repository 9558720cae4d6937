// Photometric rotation alignment: a rendered textured pair whose rotation is perturbed is
// refined back to the truth; fixed points, too little overlap and failures leave R as the
// rules say; the separable filter against a float reference; the luma difference map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_stitch_library.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "sweep_fixtures.h"
#include "test_image.h"

namespace {

using lumitest::TestImage;

constexpr double kDeg = 3.14159265358979323846 / 180.0;
const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void Rot(double ax, double ay, double az, double angle, double* R) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double w[3] = {ax / n * angle, ay / n * angle, az / n * angle};
  GAT_Rodrigues(R, w);
}
double AngleBetween(const double* a, const double* b) {
  double c = 0;  // trace(a^T b)
  for (int k = 0; k < 9; ++k) c += a[k] * b[k];
  c = (c - 1.0) / 2.0;
  return std::acos(c > 1 ? 1 : (c < -1 ? -1 : c)) / kDeg;
}

TEST(PhotometricAlign, RefinesPerturbedRotation) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 320, H = 240;
  const double f = 1400.0;
  double truth[9];
  Rot(0.2, 1.0, 0.1, 1.5 * kDeg, truth);
  TestImage ref(0x701, W, H), src(0x802, W, H, 4);
  lumitest::RenderSphere(*ref, kIdentity, f, 14.0, 5.0);
  lumitest::RenderSphere(*src, truth, f, 14.0, 5.0);
  const double axes[3][3] = {{1, 0, 0}, {0, 1, 0.3}, {0.5, -0.5, 1}};
  for (const auto& ax : axes) {
    double noise[9], R[9];
    Rot(ax[0], ax[1], ax[2], 0.5 * kDeg, noise);
    GAT_Matrix3Multiply(noise, truth, R);
    ASSERT_NEAR(AngleBetween(R, truth), 0.5, 1e-9);
    int32_t valid = -1;
    ASSERT_EQ(GAT_ESMAlign_run(ref.get(), nullptr, src.get(), R, f, 12, &valid, nullptr), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_LT(AngleBetween(R, truth), 0.05);
  }
  EXPECT_EQ(src.matrix().format, 0x802u);
}

TEST(PhotometricAlign, FixedPointsAndFailures) {
  lumitest::HeapLeakCheck leaks;
  const int32_t W = 64, H = 48;
  TestImage flat(0x701, W, H), flat2(0x801, W, H);
  flat.FillConstant(100);
  flat2.FillConstant(100);
  double R[9];
  std::memcpy(R, kIdentity, sizeof R);
  int32_t valid = -1;
  // Identical flat frames: no error anywhere, no step (a singular system keeps the estimate).
  ASSERT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, 5, &valid, nullptr), 0);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(std::memcmp(R, kIdentity, sizeof R), 0);
  // No iterations: 0 at once with the flag 0; negative: the flag 1, R unchanged.
  Rot(0, 1, 0, 0.1, R);
  double before[9];
  std::memcpy(before, R, sizeof R);
  EXPECT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, 0, &valid, nullptr), 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, -3, &valid, nullptr), 0);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(std::memcmp(R, before, sizeof R), 0);
  // Too little overlap (turned 80 degrees away): the flag 0 and the start R.
  Rot(0, 1, 0, 80 * kDeg, R);
  std::memcpy(before, R, sizeof R);
  EXPECT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, 4, &valid, nullptr), 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(std::memcmp(R, before, sizeof R), 0);
  // No working block: 4, R untouched.
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, 4, &valid, nullptr), 4);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(std::memcmp(R, before, sizeof R), 0);
  // A source whose pitch is below its row (or negative) is refused with 2 before any read.
  const int32_t srcPitch = flat2.get()->pitch[0];
  for (int32_t bad : {W - 1, 0, -W, INT32_MIN}) {
    SCOPED_TRACE(bad);
    flat2.get()->pitch[0] = bad;
    EXPECT_EQ(GAT_ESMAlign_run(flat.get(), nullptr, flat2.get(), R, 60.0, 4, &valid, nullptr), 2);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(std::memcmp(R, before, sizeof R), 0);
  }
  flat2.get()->pitch[0] = srcPitch;
}

TEST(PhotometricAlign, SeparableFilterMatchesFloatReference) {
  const int32_t W = 23, H = 17, P = 29;
  std::vector<uint8_t> img(P * H);
  for (int32_t k = 0; k < P * H; ++k) img[k] = static_cast<uint8_t>((k * 37 + (k / P) * 11) & 0xFF);
  struct Case {
    bool hasRect;
    ImageRect rect;
    int32_t l, t, r, b;  // expected filtered area
  };
  const Case cases[] = {{false, {}, 1, 1, W - 1, H - 1}, {true, {0, 0, W, H}, 1, 1, W - 1, H - 1},
                        {true, {4, 3, 10, 9}, 4, 3, 10, 9}};
  for (const Case& c : cases) {
    for (int kernel = 0; kernel < 2; ++kernel) {
      const float* kh = kernel ? kerY : kerX;
      const float* kv = kernel ? kerX : kerY;
      std::vector<float> out(W * H, -7.0f);
      GAT_SeparableFilter3x3(img.data(), P, out.data(), W, W, H, kh, kv, c.hasRect ? &c.rect : nullptr);
      for (int32_t y = 1; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          const bool inside = x >= c.l && x < c.r && y >= c.t && y < c.b;
          if (!inside) {
            ASSERT_EQ(out[y * W + x], -7.0f) << x << "," << y;
            continue;
          }
          double ref = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              ref += static_cast<double>(kh[dx + 1]) * kv[dy + 1] * img[(y + dy) * P + x + dx];
          ASSERT_NEAR(out[y * W + x], ref, 1e-3) << x << "," << y;
        }
    }
  }
  // A 3 x 3 image filters exactly one pixel.
  const uint8_t tiny[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  float o[9] = {0, 0, 0, -1, -1, -1, -1, -1, -1};
  GAT_SeparableFilter3x3(tiny, 3, o, 3, 3, 3, kerX, kerY, nullptr);
  EXPECT_FLOAT_EQ(o[4], 2.0f * 0.5f);  // x slope 1 a pixel, central difference x smoothing 1/2
  for (int k : {3, 5, 6, 7, 8}) EXPECT_EQ(o[k], -1.0f);
}

TEST(PhotometricAlign, DifferenceMapLayouts) {
  struct Case {
    uint32_t format;
    int stride, first;  // luma byte of pixel x: stride * x + first; stride 0: nothing written
  };
  const Case cases[] = {{0x701, 1, 0}, {0x601, 1, 0}, {0x802, 1, 0}, {0x501, 2, 0},
                        {0x502, 2, 0}, {0x503, 2, 1}, {0x504, 2, 1}, {0x505, 0, 0}, {0x901, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const int32_t W = 12, H = 6, P = 30;
    std::vector<uint8_t> a(P * H), b(P * H);
    for (int32_t k = 0; k < P * H; ++k) a[k] = static_cast<uint8_t>(k * 7), b[k] = static_cast<uint8_t>(k * 13 + 5);
    ImageMatrix ma{}, mb{};
    ma.format = mb.format = c.format;
    ma.width = mb.width = W;
    ma.height = mb.height = H;
    ma.plane[0] = a.data(), mb.plane[0] = b.data();
    ma.pitch[0] = mb.pitch[0] = P;
    const ImageRect rect{2, 1, 7, 4};
    std::vector<uint8_t> out(8 * 3, 0xEE);
    CalDiffMapBW_AAP(&ma, &mb, out.data(), 8, &rect, 4, 2);
    for (int32_t r = 0; r < 3; ++r)
      for (int32_t x = 0; x < 8; ++x) {
        if (c.stride == 0 || x >= 5) {
          ASSERT_EQ(out[r * 8 + x], 0xEE);
          continue;
        }
        const int va = a[(1 + r) * P + c.stride * (2 + x) + c.first];
        const int vb = b[(2 + r) * P + c.stride * (4 + x) + c.first];
        ASSERT_EQ(out[r * 8 + x], std::abs(va - vb)) << r << "," << x;
      }
    // An area of b outside b: nothing written.
    std::vector<uint8_t> none(8 * 3, 0xEE);
    CalDiffMapBW_AAP(&ma, &mb, none.data(), 8, &rect, 9, 0);
    for (uint8_t v : none) ASSERT_EQ(v, 0xEE);
  }
}

}  // namespace
