#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::ChromaAt;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::TestImage;

namespace {

struct Affine {
  double a, b, c, d, e, f;  // src = (a x + b y + c, d x + e y + f)
  int calls = 0;
};
void AffineMap(float* sx, float* sy, float x, float y, void* data) {
  auto* m = static_cast<Affine*>(data);
  ++m->calls;
  *sx = static_cast<float>(m->a * x + m->b * y + m->c);
  *sy = static_cast<float>(m->d * x + m->e * y + m->f);
}

// Fixed-point bilinear sample at a position given exactly in 2^-14 pixel, as the warp's
// arithmetic is stated: flooring shifts on the signed products.
int Sample(const ImageMatrix& m, int64_t px, int64_t py) {
  const int32_t ix = static_cast<int32_t>(px >> 14), iy = static_cast<int32_t>(py >> 14);
  const int32_t fx = static_cast<int32_t>(px & 0x3FFF), fy = static_cast<int32_t>(py & 0x3FFF);
  const int s00 = LumaAt(m, ix, iy), s01 = LumaAt(m, ix + 1, iy), s10 = LumaAt(m, ix, iy + 1),
            s11 = LumaAt(m, ix + 1, iy + 1);
  const int u = s00 + ((fx * (s01 - s00)) >> 14), w = s10 + ((fx * (s11 - s10)) >> 14);
  return u + ((fy * (w - u)) >> 14);
}

void Marker(TestImage& img, uint8_t v) {
  ImageMatrix& m = *img;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) lumitest::SetLumaAt(m, x, y, v);
}

TEST(StitchImageWarp, AffineMapsAgainstPerPixelPositions) {
  // Maps whose node values are whole sixteenths, so the node interpolation is exact and every
  // pixel's source position is known independently of the node grid.
  struct Case {
    Affine map;
    ImageRect rect;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0}, {0, 0, 200, 120}},          // identity
      {{1, 0, 3.25, 0, 1, -1.5, 0}, {0, 0, 200, 120}},  // sub-pixel shift, some sources above row 0
      {{0.5, 0, 10, 0, 0.5, 4, 0}, {5, 3, 171, 97}},   // zoom, a rect starting inside a cell
      {{1, 0.125, -8, -0.0625, 1, 6, 0}, {33, 31, 200, 120}},
  };
  TestImage src(PIXFMT_GRAY, 160, 100, 7);
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 160; ++x)
      lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>(128 + 120 * lumitest::Noise(x, y, 6.0, 3)));
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.map.a << " " << c.map.c << " rect " << c.rect.left);
    HeapLeakCheck leaks;
    TestImage dst(PIXFMT_GRAY, 200, 120, 5);
    Marker(dst, 7);
    // Marker pixels can only stay unwritten where the source position is near or past an edge.
    ASSERT_EQ(TransformImage_MultiColors(AffineMap, &c.map, src.get(), dst.get(), &c.rect, nullptr), 0);
    int wrong = 0, missing = 0, outside = 0;
    for (int32_t y = 0; y < 120; ++y)
      for (int32_t x = 0; x < 200; ++x) {
        const int got = LumaAt(dst.matrix(), x, y);
        const bool in = x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom;
        if (!in) {
          outside += got != 7;
          continue;
        }
        const int64_t px = std::llround(16384.0 * (c.map.a * x + c.map.b * y + c.map.c));
        const int64_t py = std::llround(16384.0 * (c.map.d * x + c.map.e * y + c.map.f));
        const int64_t ix = px >> 14, iy = py >> 14;
        const bool safe = ix >= 0 && ix < 158 && iy >= 0 && iy < 98;   // always sampled
        const bool possible = ix >= 0 && ix < 159 && iy >= 0 && iy < 99;  // sampled by a fast run
        if (possible && (got != 7 || safe)) wrong += got != Sample(src.matrix(), px, py);
        if (!possible) wrong += got != 7;
        if (safe && got == 7 && Sample(src.matrix(), px, py) != 7) ++missing;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(outside, 0);
    // Once per node: n = width / 32 + 3 columns per node row.
    const int n = (c.rect.right - c.rect.left) / 32 + 3;
    const int rows = (c.rect.bottom - 1) / 32 - c.rect.top / 32 + 2;
    EXPECT_EQ(c.map.calls, n * rows);
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

TEST(StitchImageWarp, ChromaOfEveryFormatFollowsItsLumaSample) {
  // A shift by whole even pixels: luma and chroma equal the source's at the shifted place.
  for (uint32_t format : {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV}) {
    SCOPED_TRACE(testing::Message() << std::hex << format);
    TestImage src(format, 96, 64, 2);
    src.FillRandom(format);
    TestImage dst(format, 96, 64, 2);
    dst.FillConstant(9);
    Affine shift = {1, 0, 4, 0, 1, 2, 0};
    ASSERT_EQ(TransformImage_MultiColors(AffineMap, &shift, src.get(), dst.get(), nullptr, nullptr), 0);
    int bad = 0;
    for (int32_t y = 0; y + 2 < 64 - 2; ++y)
      for (int32_t x = 0; x + 4 < 96 - 2; ++x) {
        bad += LumaAt(dst.matrix(), x, y) != LumaAt(src.matrix(), x + 4, y + 2);
        if ((x & 1) == 0 && (y & 1) == 0) {
          uint8_t a[2], b[2];
          ChromaAt(dst.matrix(), x, y, a);
          ChromaAt(src.matrix(), x + 4, y + 2, b);
          bad += a[0] != b[0] || a[1] != b[1];
        }
      }
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

TEST(StitchImageWarp, RefusalsComeBeforeTheMapAndTouchNothing) {
  TestImage g(PIXFMT_GRAY, 64, 64), nv(PIXFMT_NV21, 64, 64), nv2(PIXFMT_NV21, 64, 64), i420(PIXFMT_I420, 64, 64, 1);
  g.FillRandom(1);
  nv.FillRandom(2);
  nv2.FillConstant(3);
  Affine id = {1, 0, 0, 0, 1, 0, 0};
  const auto before = nv2.Snapshot();
  const ImageRect odd[] = {{1, 0, 32, 32}, {0, 1, 32, 32}, {0, 0, 31, 32}, {0, 0, 32, 33}};
  for (const ImageRect& r : odd) EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, nv.get(), nv2.get(), &r, nullptr), 3);
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, g.get(), nv2.get(), nullptr, nullptr), 3);
  ImageMatrix yv = *nv.get();
  yv.format = PIXFMT_YV12;
  ImageMatrix yv2 = *nv2.get();
  yv2.format = PIXFMT_YV12;
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, &yv, &yv2, nullptr, nullptr), 3);
  // I420 with an odd luma pitch.
  TestImage i420b(PIXFMT_I420, 64, 64, 1);
  EXPECT_EQ(i420.get()->pitch[0] & 1, 1);
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, i420.get(), i420b.get(), nullptr, nullptr), 3);
  EXPECT_EQ(TransformImage_MultiColors(nullptr, &id, nv.get(), nv2.get(), nullptr, nullptr), 2);
  const ImageRect empty = {0, 10, 64, 10}, past = {0, 0, 66, 64};
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, nv.get(), nv2.get(), &empty, nullptr), 0);
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, nv.get(), nv2.get(), &past, nullptr), 2);
  EXPECT_EQ(id.calls, 0);
  // Node arrays from an exhausted pool: 4.
  std::vector<uint8_t> block(64 << 10);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  for (int n = 1; n <= 4; ++n) {
    MMemTestFailAt(pool->hMemMgr, n, 0);
    EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, nv.get(), nv2.get(), nullptr, pool), 4) << n;
    EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  }
  MMemTestFailAt(pool->hMemMgr, 0, 0);
  MMemMgrDestroy_EX(pool);
  EXPECT_EQ(nv2.Snapshot(), before);
  // Sources left of column 0 or above row 0 leave the pixels unwritten.
  Affine away = {1, 0, -500, 0, 1, 0, 0};
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &away, nv.get(), nv2.get(), nullptr, nullptr), 0);
  EXPECT_EQ(nv2.Snapshot(), before);
  // Far-away nodes (positions beyond 32-bit fixed point) sample nothing and overflow nothing.
  Affine far = {1e6, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(TransformImage_MultiColors(AffineMap, &far, nv.get(), nv2.get(), nullptr, nullptr), 0);
  // A pitch below its row on either image, luma or chroma: 2, before the map and with nothing written.
  const auto unchanged = nv2.Snapshot();
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    ImageMatrix a = nv.matrix(), b = nv2.matrix();
    ImageMatrix* m = which < 2 ? &a : &b;
    m->pitch[which & 1] = m->width - 2;
    const int32_t calls = id.calls;
    EXPECT_EQ(TransformImage_MultiColors(AffineMap, &id, &a, &b, nullptr, nullptr), 2);
    EXPECT_EQ(id.calls, calls);
  }
  EXPECT_EQ(nv2.Snapshot(), unchanged);
}

// Rotation about the y axis by a degrees, row-major.
void RotY(double a, double* R) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  std::memcpy(R, m, sizeof(m));
}

TEST(StitchPerspectiveWarp, FastWarpFollowsThePinholeModel) {
  HeapLeakCheck leaks;
  TestImage src(PIXFMT_NV21, 320, 180);
  for (int32_t y = 0; y < 180; ++y)
    for (int32_t x = 0; x < 320; ++x)
      lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>(128 + 110 * lumitest::Noise(x, y, 9.0, 11)));
  const double f = 277.0;
  // Identity: the luma itself where the sampling reaches.
  {
    double R[9];
    RotY(0.0, R);
    TestImage dst(PIXFMT_GRAY, 320, 180);
    dst.FillConstant(200);
    ASSERT_EQ(GAT_Warp_Nvnx2Gray_perspect_opt(dst.get(), nullptr, src.get(), R, f, nullptr), 0);
    EXPECT_EQ(src.get()->format, static_cast<uint32_t>(PIXFMT_NV21));
    int bad = 0;
    for (int32_t y = 0; y < 178; ++y)
      for (int32_t x = 0; x < 318; ++x) bad += LumaAt(dst.matrix(), x, y) != LumaAt(src.matrix(), x, y);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(dst.GuardsIntact());
  }
  // A 4-degree pan against a per-pixel float reference of the same model.
  double R[9];
  RotY(4.0 * 3.14159265358979 / 180.0, R);
  TestImage dst(PIXFMT_GRAY, 320, 180);
  ASSERT_EQ(GAT_Warp_Nvnx2Gray_perspect_opt(dst.get(), nullptr, src.get(), R, f, nullptr), 0);
  double sum = 0;
  int n = 0, zeros = 0;
  for (int32_t y = 0; y < 180; ++y)
    for (int32_t x = 0; x < 320; ++x) {
      const double dx = x - 159.5, dy = y - 89.5, dz = -f;
      const double q0 = R[0] * dx + R[1] * dy + R[2] * dz, q1 = R[3] * dx + R[4] * dy + R[5] * dz,
                   q2 = R[6] * dx + R[7] * dy + R[8] * dz;
      const double u = 159.5 - f * q0 / q2, v = 89.5 - f * q1 / q2;
      if (u < 1 || u > 317 || v < 1 || v > 177) {
        if (u < -2 || u > 321) zeros += LumaAt(dst.matrix(), x, y) != 0;
        continue;
      }
      const int iu = static_cast<int>(u), iv = static_cast<int>(v);
      const double a = u - iu, b = v - iv;
      const double ref = (1 - b) * ((1 - a) * LumaAt(src.matrix(), iu, iv) + a * LumaAt(src.matrix(), iu + 1, iv)) +
                         b * ((1 - a) * LumaAt(src.matrix(), iu, iv + 1) + a * LumaAt(src.matrix(), iu + 1, iv + 1));
      sum += std::fabs(ref - LumaAt(dst.matrix(), x, y));
      ++n;
    }
  ASSERT_GT(n, 40000);
  EXPECT_LT(sum / n, 1.5);  // node interpolation and the flooring fixed point only
  EXPECT_EQ(zeros, 0);      // pixels seeing nothing stay cleared

  // Unsupported source: 3, the destination keeps its content.
  TestImage i420(PIXFMT_I420, 320, 180);
  TestImage keep(PIXFMT_GRAY, 320, 180);
  keep.FillConstant(33);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect_opt(keep.get(), nullptr, i420.get(), R, f, nullptr), 3);
  EXPECT_EQ(LumaAt(keep.matrix(), 10, 10), 33);
  // The warp engine's own failure is passed on (a destination that is not grey).
  TestImage nvDst(PIXFMT_NV21, 320, 180);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect_opt(nvDst.get(), nullptr, src.get(), R, f, nullptr), 3);
  std::vector<uint8_t> block(64 << 10);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  MMemTestFailAt(pool->hMemMgr, 1, 0);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect_opt(dst.get(), nullptr, src.get(), R, f, pool), 4);
  MMemTestFailAt(pool->hMemMgr, 0, 0);
  MMemMgrDestroy_EX(pool);
}

TEST(StitchPerspectiveWarp, DirectWarpMasksWhatBothImagesSeeWell) {
  double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Identity samples half a pixel right and down: the floor of each 2x2 block's mean; the last
  // column and row become 0.
  TestImage src(PIXFMT_GRAY, 40, 30);
  src.FillRandom(4);
  TestImage dst(PIXFMT_GRAY, 40, 30), mask(PIXFMT_GRAY, 40, 30), ref(PIXFMT_GRAY, 40, 30);
  dst.FillConstant(1);
  mask.FillConstant(1);
  ref.FillConstant(128);
  const int32_t count = GAT_Warp_Nvnx2Gray_perspect(dst.get(), mask.get(), nullptr, src.get(), I, 50.0, ref.get());
  int bad = 0, marked = 0, expected = 0;
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      int want = 0;
      if (x < 39 && y < 29)
        want = (LumaAt(src.matrix(), x, y) + LumaAt(src.matrix(), x + 1, y) + LumaAt(src.matrix(), x, y + 1) +
                LumaAt(src.matrix(), x + 1, y + 1)) / 4;
      bad += LumaAt(dst.matrix(), x, y) != want;
      const bool shouldMark = x < 39 && y < 29 && want >= 6 && want <= 249;
      expected += shouldMark;
      marked += LumaAt(mask.matrix(), x, y) == 255;
      bad += LumaAt(mask.matrix(), x, y) != (shouldMark ? 255 : 0);
    }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(count, expected);
  EXPECT_EQ(marked, expected);

  // The limits of the mask: warped 249 / reference 254 marks; 250, or a reference of 5 or 255,
  // does not.
  struct Case {
    uint8_t value, reference;
    bool marks;
  } cases[] = {{249, 254, true}, {250, 128, false}, {128, 5, false}, {128, 255, false}, {6, 6, true}, {5, 100, false}};
  for (const Case& c : cases) {
    TestImage s(PIXFMT_NV21, 16, 16), d(PIXFMT_GRAY, 16, 16), m(PIXFMT_GRAY, 16, 16), r(PIXFMT_GRAY, 16, 16);
    s.FillConstant(c.value);
    r.FillConstant(c.reference);
    const int32_t k = GAT_Warp_Nvnx2Gray_perspect(d.get(), m.get(), nullptr, s.get(), I, 20.0, r.get());
    EXPECT_EQ(k, c.marks ? 15 * 15 : 0) << int(c.value) << " " << int(c.reference);
  }
  // Without mask or reference: the destination is written, the count is 0.
  TestImage d2(PIXFMT_GRAY, 40, 30);
  d2.FillConstant(1);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(d2.get(), nullptr, nullptr, src.get(), I, 50.0, ref.get()), 0);
  EXPECT_EQ(LumaAt(d2.matrix(), 39, 0), 0);
  // A rect past the right edge: 0, destination and mask untouched; a 0x601 source: 3.
  d2.FillConstant(1);
  mask.FillConstant(1);
  const ImageRect past = {0, 0, 41, 30};
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(d2.get(), mask.get(), &past, src.get(), I, 50.0, ref.get()), 0);
  EXPECT_EQ(LumaAt(d2.matrix(), 0, 0), 1);
  EXPECT_EQ(LumaAt(mask.matrix(), 0, 0), 1);
  TestImage i420(PIXFMT_I420, 40, 30);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(d2.get(), mask.get(), nullptr, i420.get(), I, 50.0, ref.get()), 3);
  EXPECT_EQ(LumaAt(d2.matrix(), 0, 0), 1);
  // A ray at 90 degrees to the source axis (q2 = 0) gives 0, no undefined conversion.
  double R90[9];
  RotY(3.14159265358979 / 2, R90);
  EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(d2.get(), nullptr, nullptr, src.get(), R90, 19.5, nullptr), 0);
  // A pitch below its width on any of the four images: 0, destination and mask untouched.
  d2.FillConstant(1);
  mask.FillConstant(1);
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    ImageMatrix d = d2.matrix(), m = mask.matrix(), s = src.matrix(), r = ref.matrix();
    ImageMatrix* narrow[4] = {&d, &m, &s, &r};
    narrow[which]->pitch[0] = narrow[which]->width - 1;
    EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(&d, &m, nullptr, &s, I, 50.0, &r), 0);
    EXPECT_EQ(LumaAt(d2.matrix(), 0, 0), 1);
    EXPECT_EQ(LumaAt(mask.matrix(), 0, 0), 1);
  }
  // A source record of any size: nothing of it is sampled, every pixel of the area cleared.
  for (int32_t side : {INT32_MIN, -1, 0, 1}) {
    SCOPED_TRACE(side);
    ImageMatrix s = src.matrix();
    s.width = side;
    d2.FillConstant(1);
    EXPECT_EQ(GAT_Warp_Nvnx2Gray_perspect(d2.get(), nullptr, nullptr, &s, I, 50.0, nullptr), 0);
    EXPECT_EQ(LumaAt(d2.matrix(), 20, 15), 0);
  }
}

}  // namespace
