// Sphere projections: the identity's centre, frames rendered from an equirectangular texture
// projected back onto it (both paths, both sweeps, tone curves and offset grids), the seam wrap
// of a long span, the pole rows, the offset-grid lines against a float blend, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lens.h"
#include "projection_scene.h"
#include "test_image.h"
#include "value_noise.h"

namespace {

using lumitest::TestImage;
using projtest::Bit;
using projtest::Mul;
using projtest::Owned;
using projtest::Pitch;
using projtest::Rot;
using projtest::Scene;
using projtest::Yaw;

// The frame's inputs of the semi-planar kernels, with their own line buffer and grid.
struct Inputs {
  std::vector<SphereFrameInputs> table = std::vector<SphereFrameInputs>(RSE_LAYOUT_FRAMES);
  std::vector<int16_t> line, grid;
  Inputs(int lineLen, double exponent) {
    line.assign(lineLen + 1, 0);
    SphereFrameInputs& in = table[0];
    in.dToneExponent = exponent;
    in.pLineBuf = line.data();
    in.nLineBufLen = static_cast<int32_t>(line.size());
    in.nRing = 1;
    in.nRingCount = 3;
    in.nCell = 1;
    in.nCellCount = 4;
  }
  void SetGrid(int w, int h, int shift, int16_t value) {
    grid.assign(static_cast<size_t>(w) * h, value);
    table[0].pGrid = grid.data();
    table[0].nGridW = w;
    table[0].nGridH = h;
    table[0].nGridShift = shift;
  }
};

// Panorama angles of a camera ray: longitude along the sweep, latitude across it (the sweep
// runs along x for horizontal, along y for vertical).
void Angles(const Rot& r, const double ray[3], bool vertical, double* ax, double* ay) {
  double q[3];
  for (int i = 0; i < 3; ++i) q[i] = r.m[3 * i] * ray[0] + r.m[3 * i + 1] * ray[1] + r.m[3 * i + 2] * ray[2];
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
  if (!vertical) {
    *ax = std::atan2(q[0], -q[2]);
    *ay = std::asin(q[1] / n);
  } else {
    *ax = std::asin(q[0] / n);
    *ay = std::atan2(q[1], -q[2]);
  }
}

double Texture(double x, double y) { return 128 + 110 * lumitest::Noise(x + 500, y + 500, 9.0, 11); }

struct TexCase {
  uint32_t format;
  bool vertical;
  bool own;
  double exponent;
  int16_t gridOffset;
};

class SphereTexture : public ::testing::TestWithParam<TexCase> {};

// A frame rendered from a texture on the sphere (pixel (x, y) of the panorama at angles
// (x / R, y / R)) and projected back reproduces the texture through the tone curve plus the
// grid offset, within 3 levels on average, over nearly every pixel the frame sees.
TEST_P(SphereTexture, ReproducesTheTexture) {
  const TexCase tc = GetParam();
  const int w = 320, h = 240;
  const double focal = lumitest::Focal(w / 2, 55.0);
  const double radius = focal;
  const Rot r = tc.vertical ? Mul(Pitch(0.25), Yaw(0.05)) : Mul(Yaw(0.3), Pitch(0.12));
  TestImage src(tc.format, w, h, 4);
  double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double ray[3] = {x - (w - 1) / 2.0, y - (h - 1) / 2.0, -focal};
      double ax, ay;
      Angles(r, ray, tc.vertical, &ax, &ay);
      lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>(std::lround(Texture(radius * ax, radius * ay))));
      lo[0] = std::min(lo[0], radius * ax), hi[0] = std::max(hi[0], radius * ax);
      lo[1] = std::min(lo[1], radius * ay), hi[1] = std::max(hi[1], radius * ay);
    }
  ImageRect b;
  b.left = (static_cast<int>(std::floor(lo[0])) - 4) & ~1;
  b.top = (static_cast<int>(std::floor(lo[1])) - 4) & ~1;
  b.right = b.left + ((static_cast<int>(std::ceil(hi[0])) + 4 - b.left + 3) & ~3);
  b.bottom = b.top + ((static_cast<int>(std::ceil(hi[1])) + 4 - b.top + 3) & ~3);
  Scene sc(focal, radius, b);
  sc.SetRotation(r);
  sc.layout.nPanoWidth = static_cast<int32_t>(2 * lumitest::kPi * radius) & ~3;
  const int W = b.right - b.left, H = b.bottom - b.top;
  Inputs in(std::max(W, H), tc.exponent);
  if (tc.gridOffset != 0) in.SetGrid(W / 8 + 2, H / 8 + 2, 3, tc.gridOffset);
  sc.layout.pSphereInputs = in.table.data();
  std::vector<uint8_t> block(sc.BlockBytes() + 64, 0xA5);
  Owned own;
  const ImageMatrix* out = nullptr;
  const MMMask* mask = nullptr;
  int32_t res;
  if (tc.own) {
    res = tc.vertical ? RSE_PMMProject2SphereVert(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100)
                      : RSE_PMMProject2SphereHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100);
    out = own.img;
    mask = own.mask;
  } else {
    MMMask* m = nullptr;
    res = tc.vertical ? RSE_PMMProject2SphereVertForMT(block.data(), &m, src.get(), &sc.record, &sc.layout, 0, 10, 20)
                      : RSE_PMMProject2SphereHorzForMT(block.data(), &m, src.get(), &sc.record, &sc.layout, 0, 10, 20);
    out = reinterpret_cast<const ImageMatrix*>(block.data());
    mask = m;
  }
  ASSERT_EQ(res, 0);
  ASSERT_NE(mask, nullptr);
  const bool semi = tc.format == PIXFMT_NV12 || tc.format == PIXFMT_NV21;
  long written = 0, seen = 0;
  double err = 0;
  for (int row = 0; row < H; ++row)
    for (int col = 0; col < W; ++col) {
      // Where the model puts the pixel in the frame.
      const double ax = (col + b.left) / radius, ay = (row + b.top) / radius;
      double p[3];
      if (!tc.vertical) {
        p[0] = std::cos(ay) * std::sin(ax), p[1] = std::sin(ay), p[2] = -std::cos(ay) * std::cos(ax);
      } else {
        p[0] = std::sin(ax), p[1] = std::sin(ay) * std::cos(ax), p[2] = -std::cos(ay) * std::cos(ax);
      }
      double d[3];
      for (int j = 0; j < 3; ++j) d[j] = r.m[j] * p[0] + r.m[3 + j] * p[1] + r.m[6 + j] * p[2];
      const double xs = (w - 1) / 2.0 - focal * d[0] / d[2], ys = (h - 1) / 2.0 - focal * d[1] / d[2];
      if (d[2] < 0 && xs > 2 && ys > 2 && xs < w - 3 && ys < h - 3) ++seen;
      if (!Bit(mask, col, row)) continue;
      ++written;
      double want = Texture(col + b.left, row + b.top);
      if (semi) want = std::floor(255.0 * std::pow(std::clamp(want, 0.0, 255.0) / 255.0, tc.exponent)) + tc.gridOffset;
      err += std::fabs(lumitest::LumaAt(*out, col, row) - std::clamp(want, 0.0, 255.0));
    }
  ASSERT_GT(written, 0);
  EXPECT_GE(written, seen * 98 / 100);
  EXPECT_LE(err / written, 3.0);
  if (!tc.own) {
    for (size_t k = sc.BlockBytes(); k < block.size(); ++k) ASSERT_EQ(block[k], 0xA5);
  }
  EXPECT_TRUE(src.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Paths, SphereTexture,
                         ::testing::Values(TexCase{PIXFMT_I420, false, false, 1.0, 0},
                                           TexCase{PIXFMT_I420, true, true, 1.0, 0},
                                           TexCase{PIXFMT_YUYV, false, true, 1.0, 0},
                                           TexCase{PIXFMT_NV21, false, false, 1.0, 0},
                                           TexCase{PIXFMT_NV21, true, false, 1.0, 0},
                                           TexCase{PIXFMT_NV12, false, true, 1.0, 0},
                                           TexCase{PIXFMT_NV21, true, true, 2.0, 0},
                                           TexCase{PIXFMT_NV21, false, false, 0.7, 12},
                                           TexCase{PIXFMT_NV21, true, true, 1.0, -9}));

// With the identity and R = F, panorama pixel (0, 0) takes the frame's centre pixel, on
// both paths and in both sweep directions.
TEST(SphereProjection, IdentityMapsTheOriginToTheFrameCentre) {
  const int w = 65, h = 49;  // odd sizes: the centre is a pixel
  for (uint32_t format : {PIXFMT_I420, PIXFMT_NV21}) {
    TestImage src(format, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>((x * 7 + y * 13) & 255));
    for (bool vertical : {false, true}) {
      const ImageRect b{0, 0, 16, 16};
      Scene sc(100.0, 100.0, b);
      sc.SetRotation(projtest::Identity());
      sc.layout.nPanoWidth = 628;
      Inputs in(16, 1.0);
      sc.layout.pSphereInputs = in.table.data();
      Owned own;
      ASSERT_EQ(vertical ? RSE_PMMProject2SphereVert(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100)
                         : RSE_PMMProject2SphereHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100),
                0);
      EXPECT_TRUE(Bit(own.mask, 0, 0));
      EXPECT_EQ(lumitest::LumaAt(*own.img, 0, 0), lumitest::LumaAt(*src, w / 2, h / 2)) << format << vertical;
    }
  }
}

// Refusals: other formats, kernels given a non-semi-planar frame, missing inputs or line
// buffer (4, before the buffer is laid out), and a line buffer too short.
TEST(SphereProjection, RefusedInputs) {
  TestImage nv(PIXFMT_NV21, 64, 48), grey(PIXFMT_GRAY, 64, 48), pl(PIXFMT_I420, 64, 48);
  const ImageRect b{0, 0, 32, 16};
  Scene sc(100.0, 100.0, b);
  sc.SetRotation(projtest::Identity());
  std::vector<uint8_t> block(sc.BlockBytes(), 0x33);
  MMMask* m = reinterpret_cast<MMMask*>(8);
  EXPECT_EQ(RSE_PMMProject2SphereHorzForMT(block.data(), &m, grey.get(), &sc.record, &sc.layout, 0, 0, 0), 0);
  EXPECT_EQ(PMMProjectSphereVertSemiPlanarForMT(block.data(), &m, pl.get(), &sc.record, &sc.layout, 0), 3);
  EXPECT_EQ(RSE_PMMProject2SphereHorzForMT(block.data(), &m, nv.get(), &sc.record, &sc.layout, 0, 0, 0), 4);
  Inputs in(32, 1.0);
  in.table[0].pLineBuf = nullptr;
  sc.layout.pSphereInputs = in.table.data();
  EXPECT_EQ(RSE_PMMProject2SphereVertForMT(block.data(), &m, nv.get(), &sc.record, &sc.layout, 0, 0, 0), 4);
  EXPECT_EQ(m, reinterpret_cast<MMMask*>(8));
  EXPECT_EQ(std::count(block.begin(), block.end(), 0x33), static_cast<long>(block.size()));
  in.table[0].pLineBuf = in.line.data();
  in.table[0].nLineBufLen = 32;  // a row of 32 needs 33
  EXPECT_EQ(PMMProjectSphereHorzSemiPlanarForMT(block.data(), &m, nv.get(), &sc.record, &sc.layout, 0), 4);
  in.table[0].nLineBufLen = 33;
  EXPECT_EQ(PMMProjectSphereHorzSemiPlanarForMT(block.data(), &m, nv.get(), &sc.record, &sc.layout, 0), 0);
  EXPECT_NE(m, reinterpret_cast<MMMask*>(8));
}

// A row span longer than half the panorama is taken as wrapping around the seam: the span
// itself stays empty and the rect's outer pieces on both sides are projected. A short span is
// projected as it is.
TEST(SphereProjection, LongSpanProjectsItsOuterPieces) {
  TestImage src(PIXFMT_NV21, 640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>(x + y));
  const ImageRect b{-40, -20, 40, 20};
  struct Case {
    int32_t pano;
    bool wraps;
  };
  for (const Case cs : {Case{100, true}, Case{1000, false}}) {
    Scene sc(600.0, 600.0, b);
    sc.SetRotation(projtest::Identity());
    sc.layout.nPanoWidth = cs.pano;
    for (int y = 0; y < 40; ++y) sc.outlines[0].pRowSpans[2 * y] = -30, sc.outlines[0].pRowSpans[2 * y + 1] = 30;
    Inputs in(80, 1.0);
    sc.layout.pSphereInputs = in.table.data();
    Owned own;
    ASSERT_EQ(PMMProjectSphereHorzSemiPlanar(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100), 0);
    long bad = 0;
    for (int row = 0; row < 40; ++row)
      for (int col = 0; col < 80; ++col) {
        const int x = col + b.left;
        const bool want = cs.wraps ? (x <= -30 || x >= 30) : (x >= -30 && x <= 30);
        bad += Bit(own.mask, col, row) != want;
      }
    EXPECT_EQ(bad, 0) << cs.pano;
  }
}

// Frames of the first (last) ring get every second row from the top (bottom) projected up to
// the pole extent, clamped to the rect, and the rows between filled with their neighbours'
// average; rows beyond the extent are left to the spans (all empty here).
TEST(SphereProjection, PoleRowsAreThinnedAndFilled) {
  TestImage src(PIXFMT_NV21, 640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) lumitest::SetLumaAt(*src, x, y, static_cast<uint8_t>((x * 5 + y * 11) & 255));
  const ImageRect b{-16, -8, 16, 8};
  struct Case {
    int32_t ring;
    double extent;
    int rowsFrom, rowsTo;  // rows written, inclusive (rect rows)
  };
  for (const Case cs : {Case{0, 5.0, 0, 4}, Case{2, 5.0, 11, 15}, Case{0, 1000.0, 0, 14}, Case{2, 0.005, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << "ring " << cs.ring << " extent " << cs.extent);
    Scene sc(600.0, 600.0, b);
    sc.SetRotation(projtest::Identity());
    sc.layout.nPanoWidth = 1000;
    for (int y = 0; y < 16; ++y) sc.outlines[0].pRowSpans[2 * y] = 1, sc.outlines[0].pRowSpans[2 * y + 1] = 0;
    Inputs in(32, 1.0);
    in.table[0].nRing = cs.ring;
    in.table[0].dPoleExtent = cs.extent;
    sc.layout.pSphereInputs = in.table.data();
    Owned own;
    ASSERT_EQ(PMMProjectSphereHorzSemiPlanar(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100), 0);
    const bool fromTop = cs.ring == 0;
    for (int row = 0; row < 16; ++row) {
      const bool inside = row >= cs.rowsFrom && row <= cs.rowsTo;
      for (int col = 0; col < 32; ++col) ASSERT_EQ(Bit(own.mask, col, row), inside) << row << " " << col;
      if (!inside) continue;
      const bool filled = ((row - (fromTop ? 0 : 15)) & 1) != 0;
      if (!filled) continue;
      for (int col = 0; col < 32; ++col)
        EXPECT_EQ(lumitest::LumaAt(*own.img, col, row),
                  (lumitest::LumaAt(*own.img, col, row - 1) + lumitest::LumaAt(*own.img, col, row + 1)) >> 1);
    }
  }
}

// Grid lines against a float blend of a linear grid (the floor of the exact value inside the
// grid), a copy of one grid line with shift 0, and the last entry repeated past the last node.
TEST(SphereOffsetGrid, LinesFollowTheBilinearBlend) {
  const int gw = 6, gh = 5;
  std::vector<int16_t> grid(gw * gh);
  for (int k = 0; k < gh; ++k)
    for (int c = 0; c < gw; ++c) grid[k * gw + c] = static_cast<int16_t>(7 * c - 5 * k + 3);
  for (bool columns : {false, true}) {
    const int nodes = columns ? gh : gw;
    for (int shift : {0, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << (columns ? "columns " : "rows ") << shift);
      const int cell = 1 << shift, len = nodes * cell + 4;
      std::vector<int16_t> out(len + 1, 0x7777);
      const int k = 1, fr = cell / 2;
      if (columns)
        PMMInterpolateGridColumn(out.data(), grid.data(), gw, gh, shift, k, fr, 0, len - 1);
      else
        PMMInterpolateGridRow(out.data(), grid.data(), gw, gh, shift, k, fr, 0, len - 1);
      auto g = [&](double line, double node) { return columns ? 7 * line - 5 * node + 3 : 7 * node - 5 * line + 3; };
      const int limit = shift == 0 ? nodes : (nodes - 1) * cell;
      for (int t = 0; t < len; ++t) {
        if (t < limit) {
          const double want = shift == 0 ? g(k, t) : g(k + static_cast<double>(fr) / cell, static_cast<double>(t) / cell);
          EXPECT_EQ(out[t], static_cast<int16_t>(std::floor(want + 1e-9))) << t;
        } else if (shift > 0) {
          EXPECT_EQ(out[t], out[limit - 1]) << t;  // no next node: the last entry repeats
        }
      }
      EXPECT_EQ(out[len], 0x7777);  // nothing past the end
    }
  }
}

// Own-buffer sphere kernels report as the cylinder ones: start, one per row (horizontal
// kernel) or column (vertical kernel), end.
TEST(SphereProjection, KernelProgressPerOuterLine) {
  TestImage src(PIXFMT_NV21, 64, 48);
  const ImageRect b{-20, -50, 20, 50};
  for (bool rows : {true, false}) {
    Scene sc(100.0, 100.0, b);
    sc.SetRotation(projtest::Identity());
    sc.layout.nPanoWidth = 628;
    Inputs in(100, 1.0);
    sc.layout.pSphereInputs = in.table.data();
    std::vector<int32_t> seen;
    sc.engine->pfnProgress = [](int32_t p, void* d) {
      static_cast<std::vector<int32_t>*>(d)->push_back(p);
      return 0;
    };
    sc.engine->pProgressData = &seen;
    Owned own;
    ASSERT_EQ(rows ? PMMProjectSphereHorzSemiPlanar(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 10, 20)
                   : PMMProjectSphereVertSemiPlanar(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 10, 20),
              0);
    EXPECT_EQ(seen.size(), rows ? 102u : 42u);
    EXPECT_EQ(seen.front(), 10);
    EXPECT_EQ(seen.back(), 20);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

}  // namespace
