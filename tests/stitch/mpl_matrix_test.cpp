// The engine's own matrix records and luminance measures: layouts per format, colour fill,
// release and queries, and the measures against the matrix library's kernels and against
// small hand-built scenes.
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_imagematrix_measure.h"
#include "lumi_stitch_library.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

namespace {

using lumitest::TestImage;

TEST(MplRecords, LayoutPerFormat) {
  lumitest::HeapLeakCheck leaks;
  struct Case {
    uint32_t format;
    int32_t w, h, p;
    int32_t pitch0, pitch1, pitch2;
    int64_t block, plane1, plane2;  // plane offsets from plane 0; -1: not set
  };
  const Case cases[] = {
      {0x802, 640, 480, 640, 640, 640, 0, 460800, 307200, -1},
      {0x701, 33, 7, 40, 40, 0, 0, 280, -1, -1},
      {0x601, 64, 5, 64, 64, 32, 32, 480, 320, 320 + 64},
      {0x605, 64, 6, 64, 64, 32, 32, 576, 384, 384 + 96},
      {0x602, 16, 6, 16, 16, 16, 16, 192, 96, 96 + 48},
      {0x603, 16, 6, 16, 16, 8, 8, 192, 96, 96 + 48},
      {0x604, 16, 6, 20, 20, 20, 20, 360, 120, 240},
      {0x803, 16, 6, 16, 16, 16, 0, 192, 96, -1},
      {0x501, 320, 4, 100, 640, 0, 0, 2560, -1, -1},
      {0x201, 10, 4, 0, 30, 0, 0, 120, -1, -1},
      {0xC01, 32, 16, 8, 32, 0, 0, 1024, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ImageMatrix m{};
    ASSERT_EQ(RSE_MPL_InitMat(&m, c.format, c.w, c.h, c.p, 1, nullptr), 0);
    ASSERT_NE(m.plane[0], nullptr);
    EXPECT_EQ(m.format, c.format);
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
    EXPECT_EQ(m.pitch[0], c.pitch0);
    EXPECT_EQ(m.pitch[1], c.pitch1);
    EXPECT_EQ(m.pitch[2], c.pitch2);
    if (c.plane1 >= 0) EXPECT_EQ(m.plane[1] - m.plane[0], c.plane1);
    else EXPECT_EQ(m.plane[1], nullptr);
    if (c.plane2 >= 0) EXPECT_EQ(m.plane[2] - m.plane[0], c.plane2);
    else EXPECT_EQ(m.plane[2], nullptr);
    if (c.format != 0xC01) {
      int32_t size = -1;
      ASSERT_EQ(RSE_MPL_GetPixSize(&m, &size), 0);
      EXPECT_EQ(size, c.block);
      // The whole block is writable (the heap's guard after the block checks it at free).
      std::memset(m.plane[0], 0xAB, static_cast<size_t>(size));
      EXPECT_EQ(RSE_MPL_ReleasePix(&m, nullptr), 0);
      EXPECT_EQ(m.plane[0], nullptr);
      EXPECT_EQ(m.plane[1], nullptr);
      EXPECT_EQ(m.plane[2], nullptr);
    } else {
      EXPECT_EQ(RSE_MPL_ReleasePix(&m, nullptr), 3);  // tiled records are not released here
      MMemFree(nullptr, m.plane[0]);
    }
  }
}

TEST(MplRecords, KeepsStoredValuesAndRefuses) {
  lumitest::HeapLeakCheck leaks;
  ImageMatrix m{};
  ASSERT_EQ(RSE_MPL_InitMat(&m, 0x701, 20, 10, 24, 0, nullptr), 0);
  // Negative width keeps the stored width and allocates nothing; pitch -1 keeps the pitches.
  EXPECT_EQ(RSE_MPL_InitMat(&m, 0x801, -1, 12, -1, 1, nullptr), 0);
  EXPECT_EQ(m.width, 20);
  EXPECT_EQ(m.height, 12);
  EXPECT_EQ(m.pitch[0], 24);
  EXPECT_EQ(m.plane[0], nullptr);
  EXPECT_EQ(m.format, 0x801u);
  // Planes derive from a plane 0 set by the caller.
  std::vector<uint8_t> buf(24 * 18);
  m.plane[0] = buf.data();
  ASSERT_EQ(RSE_MPL_InitMat(&m, 0x801, 20, 12, 24, 1, nullptr), 0);
  EXPECT_EQ(m.plane[0], buf.data());
  EXPECT_EQ(m.plane[1], buf.data() + 24 * 12);

  ImageMatrix before{};
  before.width = 5;
  ImageMatrix r = before;
  EXPECT_EQ(RSE_MPL_InitMat(&r, 0x302, 8, 8, 32, 1, nullptr), 3);  // no 32-bit layout
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  EXPECT_EQ(RSE_MPL_InitMat(&r, 0x305, 8, 8, 32, 1, nullptr), 3);
  EXPECT_EQ(RSE_MPL_InitMat(&r, 0x804, 8, 8, 8, 1, nullptr), 3);
  EXPECT_EQ(RSE_MPL_InitMat(nullptr, 0x701, 8, 8, 8, 1, nullptr), 2);
  // A pitch below the row would let the rows run past the block.
  ImageMatrix s{};
  EXPECT_EQ(RSE_MPL_InitMat(&s, 0x701, 16, 4, 8, 1, nullptr), 2);
  EXPECT_EQ(s.plane[0], nullptr);
  // Out of memory.
  ImageMatrix t{};
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(RSE_MPL_InitMat(&t, 0x802, 16, 4, 16, 1, nullptr), 4);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(t.plane[0], nullptr);

  // Queries.
  ImageMatrix tiled{};
  tiled.format = 0xC01;
  uint32_t fmt = 0;
  int32_t w = -7, size = -7;
  EXPECT_EQ(RSE_MPL_GetMatPara(&tiled, &fmt, &w, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(fmt, 0xC01u);
  EXPECT_EQ(w, -7);
  EXPECT_EQ(RSE_MPL_GetPixSize(&tiled, &size), 3);
  EXPECT_EQ(size, -7);
  ImageMatrix yv12{};
  yv12.format = 0x605;
  yv12.pitch[0] = 101;
  yv12.height = 3;
  EXPECT_EQ(RSE_MPL_GetPixSize(&yv12, &size), 0);
  EXPECT_EQ(size, 454);
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int32_t h = 0, p = 0;
  EXPECT_EQ(RSE_MPL_GetMatPara(&m, &fmt, &w, &h, &p, planes), 0);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 12);
  EXPECT_EQ(p, 24);
  EXPECT_EQ(planes[1], m.plane[1]);
  EXPECT_EQ(RSE_MPL_ReleasePix(nullptr, nullptr), 2);
  // Widths at the ends of i32 for the packed and 3-byte layouts: the pitch is the caller's
  // (negative width) or the row held at INT32_MAX, and nothing is allocated.
  for (uint32_t f : {0x501u, 0x201u}) {
    ImageMatrix e{};
    EXPECT_EQ(RSE_MPL_InitMat(&e, f, INT32_MIN, 4, 16, 0, nullptr), 0);
    EXPECT_EQ(e.pitch[0], 16);
    EXPECT_EQ(RSE_MPL_InitMat(&e, f, INT32_MAX, 4, 16, 0, nullptr), 0);
    EXPECT_EQ(e.pitch[0], INT32_MAX);
    EXPECT_EQ(e.plane[0], nullptr);
  }
}

TEST(MplRecords, ColourFill) {
  lumitest::HeapLeakCheck leaks;
  const uint8_t yuv[3] = {16, 100, 200};
  struct Case {
    uint32_t format;
    int32_t w, h;
  };
  for (const Case c : {Case{0x601, 10, 7}, Case{0x603, 10, 6}, Case{0x605, 9, 5}, Case{0x608, 6, 3},
                       Case{0x801, 10, 5}, Case{0x802, 11, 4}, Case{0x803, 6, 3}, Case{0x501, 5, 3},
                       Case{0x504, 6, 2}, Case{0x506, 3, 2}}) {
    SCOPED_TRACE(c.format);
    TestImage img(c.format, c.w, c.h, 3, true, TestImage::Pitches::kFromLuma);
    img.FillConstant(0);
    ASSERT_EQ(RSE_MPL_InitColor(img.get(), yuv, nullptr), 0);
    const ImageMatrix& m = img.matrix();
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) {
        ASSERT_EQ(lumitest::LumaAt(m, x, y), 16) << x << "," << y;
        // An odd height has no chroma row for its last image row.
        const bool halfHeight = c.format == 0x601 || c.format == 0x605 || c.format == 0x801 || c.format == 0x802;
        if (halfHeight && y / 2 >= (c.h >> 1)) continue;
        uint8_t u = 0, v = 0;
        lumitest::UVAt(m, x, y, &u, &v);
        ASSERT_EQ(u, 100) << x << "," << y;
        ASSERT_EQ(v, 200) << x << "," << y;
      }
    EXPECT_TRUE(img.GuardsIntact());
  }
  TestImage grey(0x701, 4, 4);
  EXPECT_EQ(RSE_MPL_InitColor(grey.get(), yuv, nullptr), 3);
  EXPECT_EQ(RSE_MPL_InitColor(nullptr, yuv, nullptr), 2);
  EXPECT_EQ(RSE_MPL_InitColor(grey.get(), nullptr, nullptr), 2);
  TestImage nv(0x801, 8, 4);
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(RSE_MPL_InitColor(nv.get(), yuv, nullptr), 4);
  MMemTestFailAt(nullptr, 0, 0);
}

// Where the arithmetic is the matrix library's, the bytes are too; format lists are the
// engine's own.
TEST(MplMeasures, MatchLibraryKernels) {
  for (uint32_t f : {0x701u, 0x601u, 0x608u, 0x801u, 0x803u}) {
    SCOPED_TRACE(f);
    TestImage a(f, 37, 23, 5), b(f, 37, 23, 2);
    a.FillRandom(3);
    b.FillRandom(4);
    std::vector<uint8_t> g1(37 * 23), g2(37 * 23);
    ASSERT_EQ(RSE_MPL_GradMatY(a.get(), g1.data()), 0);
    ASSERT_EQ(NLS_MPL_LuminanceGradientMatrix(a.get(), g2.data()), 0);
    EXPECT_EQ(g1, g2);
    std::vector<int16_t> s1(a.matrix().pitch[0] * 23), s2(s1.size()), sb(b.matrix().pitch[0] * 23);
    ASSERT_EQ(RSE_MPL_SelfCorrelMatY(a.get(), s1.data()), 0);
    ASSERT_EQ(NLS_MPL_LuminanceSelfCorrelationMatrix(a.get(), s2.data()), 0);
    EXPECT_EQ(s1, s2);
    const ImageRect ra{3, 2, 30, 20}, rb{0, 1, 25, 23};
    std::vector<uint8_t> d1(27 * 18, 0xEE), d2(27 * 18, 0xEE);
    EXPECT_EQ(RSE_MPL_DiffMatY(a.get(), b.get(), &ra, &rb, d1.data()), 0);
    NLS_MPL_LuminanceDifferenceMatrix(a.get(), b.get(), &ra, &rb, 0, 0, d2.data(), nullptr);
    EXPECT_EQ(d1, d2);
    // Independent check of the difference: 25 x 18 common area.
    for (int32_t y = 0; y < 18; ++y)
      for (int32_t x = 0; x < 25; ++x)
        ASSERT_EQ(d1[y * 25 + x], std::abs(lumitest::LumaAt(a.matrix(), 3 + x, 2 + y) -
                                           lumitest::LumaAt(b.matrix(), x, 1 + y)));
  }
  // The formats the engine leaves out: 0x804 and packed for the gradient.
  TestImage lp(0x804, 8, 8), yuyv(0x501, 8, 8);
  std::vector<uint8_t> out(64);
  std::vector<int16_t> sout(64 * 4);
  EXPECT_EQ(RSE_MPL_GradMatY(lp.get(), out.data()), 3);
  EXPECT_EQ(RSE_MPL_SelfCorrelMatY(yuyv.get(), sout.data()), 3);
  EXPECT_EQ(RSE_MPL_GradMatY(nullptr, out.data()), 2);
}

TEST(MplMeasures, HandBuiltScenes) {
  // Difference of two grey images 100 x 50 and 80 x 60: 80 x 50 rows of 80 bytes.
  TestImage a(0x701, 100, 50), b(0x701, 80, 60);
  a.FillConstant(200);
  b.FillConstant(50);
  std::vector<uint8_t> d(80 * 50 + 16, 7);
  EXPECT_EQ(RSE_MPL_DiffMatY(a.get(), b.get(), nullptr, nullptr, d.data()), 0);
  for (int k = 0; k < 80 * 50; ++k) ASSERT_EQ(d[k], 150);
  for (int k = 80 * 50; k < 80 * 50 + 16; ++k) ASSERT_EQ(d[k], 7);
  // Packed: YUYV luma at even bytes; YUYV against UYVY writes nothing.
  TestImage p(0x501, 6, 2), q(0x501, 6, 2), r(0x503, 6, 2);
  p.FillConstant(10);
  q.FillConstant(10);
  lumitest::SetLumaAt(*p, 2, 1, 90);
  std::vector<uint8_t> pd(12, 99);
  EXPECT_EQ(RSE_MPL_DiffMatY(p.get(), q.get(), nullptr, nullptr, pd.data()), 0);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(pd[k], k == 8 ? 80 : 0);
  std::fill(pd.begin(), pd.end(), 99);
  EXPECT_EQ(RSE_MPL_DiffMatY(p.get(), r.get(), nullptr, nullptr, pd.data()), 0);
  for (uint8_t v : pd) EXPECT_EQ(v, 99);

  // Mean difference and its empty area.
  const uint8_t la[6] = {1, 2, 3, 9, 9, 9}, lb[6] = {4, 2, 0, 9, 9, 9};
  EXPECT_FLOAT_EQ(RSE_MPL_AvgMatDiffY_Pln_Float(la, lb, 3, 1, 3, 3), 2.0f);
  EXPECT_TRUE(std::isnan(RSE_MPL_AvgMatDiffY_Pln_Float(la, lb, 0, 1, 3, 3)));

  // Gradient of a vertical step 0 | 255: 254 on the two columns beside the step.
  TestImage s(0x701, 8, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) lumitest::SetLumaAt(*s, x, y, x < 4 ? 0 : 255);
  std::vector<uint8_t> g(40);
  ASSERT_EQ(RSE_MPL_GradMatY(s.get(), g.data()), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(g[y * 8 + x], (x == 3 || x == 4) ? 254 : 0) << x << "," << y;

  // Self-correlation: 90 in a black interior gives 80 there and -10 around it.
  TestImage c(0x701, 7, 7, 3);
  c.FillConstant(0);
  lumitest::SetLumaAt(*c, 3, 3, 90);
  const int32_t pitch = c.matrix().pitch[0];
  std::vector<int16_t> sc(pitch * 7);
  ASSERT_EQ(RSE_MPL_SelfCorrelMatY(c.get(), sc.data()), 0);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const int expected = (x == 3 && y == 3) ? 80 : (std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1 ? -10 : 0);
      ASSERT_EQ(sc[y * pitch + x], expected) << x << "," << y;
    }
}

TEST(MplMeasures, CrossCorrelationScores) {
  // A bright checker has non-zero self-correlation everywhere: against itself 256000.
  const int W = 24, H = 20;
  std::vector<uint8_t> luma(W * H), dark(W * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) luma[y * W + x] = ((x + y) & 1) ? 200 : 60;
  ImageMatrix m{};
  m.format = 0x701, m.width = W, m.height = H, m.plane[0] = luma.data(), m.pitch[0] = W;
  std::vector<int16_t> self(W * H), selfDark(W * H, 0);
  ASSERT_EQ(RSE_MPL_SelfCorrelMatY(&m, self.data()), 0);
  EXPECT_EQ(RSE_MPL_CrossCorrel(luma.data(), luma.data(), self.data(), self.data(), W, H, W, H, 0, 0), 256000);
  EXPECT_EQ(RSE_MPL_CrossCorrel(luma.data(), dark.data(), self.data(), selfDark.data(), W, H, W, H, 0, 0), -256000);
  // Shifted by one column the checker meets its opposite: 200 over 60 (+63) against 60 over
  // 200 (-62), so every term is 512 x 63 x -62 / (63^2 + 62^2) = -255 (truncated).
  EXPECT_EQ(self[5 * W + 5], -62);
  EXPECT_EQ(self[5 * W + 6], 63);
  EXPECT_EQ(RSE_MPL_CrossCorrel(luma.data(), luma.data(), self.data(), self.data(), W, H, W, H, 1, 0), -255000);
  // Images of 8 rows and shifts beyond them stay inside (checked under the sanitizers).
  std::vector<uint8_t> small(10 * 8, 100);
  std::vector<int16_t> smallSelf(10 * 8, 3);
  EXPECT_EQ(RSE_MPL_CrossCorrel(small.data(), small.data(), smallSelf.data(), smallSelf.data(), 10, 8, 10, 8, 0, 0),
            256000);
  EXPECT_EQ(RSE_MPL_CrossCorrel(small.data(), small.data(), smallSelf.data(), smallSelf.data(), 10, 8, 10, 8, 0, 30),
            0);
}

}  // namespace
