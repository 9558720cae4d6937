// Own-buffer cylinder projections against the in-block ones (exact path identical, float groups
// within their rounding), their progress reports and early ends, and the two semi-planar line
// resamplers against a plain bilinear reference, guard bytes and mask bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lens.h"
#include "lumi_stitch_variants.h"
#include "projection_rotations.h"
#include "projection_scene.h"
#include "test_image.h"
#include "value_noise.h"

namespace {

using lumitest::TestImage;
using projtest::Mul;
using projtest::Pitch;
using projtest::Rot;
using projtest::Yaw;
using projtest::Owned;
using projtest::Scene;
using projtest::Bit;

size_t PixelBytes(const ImageMatrix& m) {
  const size_t w = m.width, h = m.height;
  if (m.format == PIXFMT_YUYV || m.format == PIXFMT_YVYU) return 2 * w * h;
  return w * h * 3 / 2;
}

void FillNoise(TestImage& img) {
  ImageMatrix& m = *img;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x)
      lumitest::SetLumaAt(m, x, y, static_cast<uint8_t>(128 + 120 * lumitest::Noise(x, y, 7.0, 4)));
  // Chroma: a different noise, written plane by plane through the test image's own layout.
  int cw = 1, ch = 1;
  lumitest::ChromaBlock(m.format, &cw, &ch);
  for (int y = 0; y < m.height; y += ch)
    for (int x = 0; x < m.width; x += cw) {
      const uint8_t u = static_cast<uint8_t>(128 + 100 * lumitest::Noise(x + 1000, y, 9.0, 5));
      const uint8_t v = static_cast<uint8_t>(128 + 100 * lumitest::Noise(x, y + 1000, 9.0, 6));
      if (m.format == PIXFMT_I420) {
        m.plane[1][(y / 2) * m.pitch[1] + x / 2] = u;
        m.plane[2][(y / 2) * m.pitch[2] + x / 2] = v;
      } else if (m.format == PIXFMT_NV12 || m.format == PIXFMT_NV21) {
        m.plane[1][(y / 2) * m.pitch[1] + x] = u;
        m.plane[1][(y / 2) * m.pitch[1] + x + 1] = v;
      } else {
        m.plane[0][y * m.pitch[0] + 2 * x + 1] = u;
        m.plane[0][y * m.pitch[0] + 2 * x + 3] = v;
      }
    }
}

struct OwnCase {
  uint32_t format;
  bool vertical;
  double turn;
};

class OwnCylinder : public ::testing::TestWithParam<OwnCase> {};

// The own-buffer result against the in-block one over the same outline: I420 and packed
// frames byte for byte; semi-planar frames (one pixel at a time here, float groups in the
// block) equal wherever the block took its exact path, and within one level and a few mask
// edge pixels elsewhere. The own-buffer semi-planar luma is also the planar exact path's.
TEST_P(OwnCylinder, EqualsTheInBlockProjection) {
  const OwnCase pc = GetParam();
  const int w = 320, h = 240;
  const double focal = lumitest::Focal(w / 2, 60.0);
  const double radius = focal * 1.02;
  const Rot r = pc.vertical ? Mul(Pitch(pc.turn), Yaw(0.03)) : Mul(Yaw(pc.turn), Pitch(0.04));
  TestImage src(pc.format, w, h, 6);
  FillNoise(src);
  const ImageRect b{-200 & ~1, -160 & ~1, 200, 160};
  Scene sc(focal, radius, b);
  sc.SetRotation(r);
  sc.record.nBrightOffset = 7;
  std::vector<uint8_t> block(sc.BlockBytes() + 64, 0xA5);
  MMMask* inMask = nullptr;
  const int32_t rb = pc.vertical
                         ? RSE_PMMProject2CylinderVertForMT(block.data(), &inMask, src.get(), &sc.record, &sc.layout, 0, 10, 20)
                         : RSE_PMMProject2CylinderHorzForMT(block.data(), &inMask, src.get(), &sc.record, &sc.layout, 0, 10, 20);
  ASSERT_EQ(rb, 0);
  Owned own;
  const int32_t ro = pc.vertical
                         ? RSE_PMMProject2CylinderVert(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100)
                         : RSE_PMMProject2CylinderHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 0, 100);
  ASSERT_EQ(ro, 0);
  const ImageMatrix& in = *reinterpret_cast<const ImageMatrix*>(block.data());
  ASSERT_EQ(own.img->width, in.width);
  ASSERT_EQ(own.img->height, in.height);
  ASSERT_EQ(own.img->format, pc.format);
  const bool semi = pc.format == PIXFMT_NV12 || pc.format == PIXFMT_NV21;
  long written = 0, maskDiffer = 0, lumaDiffer = 0, big = 0;
  for (int row = 0; row < in.height; ++row)
    for (int col = 0; col < in.width; ++col) {
      const bool a = Bit(own.mask, col, row), c = Bit(inMask, col, row);
      if (a != c) {
        ++maskDiffer;
        continue;
      }
      if (!a) continue;
      ++written;
      const int d = std::abs(lumitest::LumaAt(*own.img, col, row) - lumitest::LumaAt(in, col, row));
      lumaDiffer += d != 0;
      big += d > 1;
    }
  EXPECT_GT(written, w * h / 2);
  if (!semi) {
    EXPECT_EQ(std::memcmp(own.img->plane[0], in.plane[0], PixelBytes(in)), 0);
    EXPECT_EQ(std::memcmp(own.mask->bits, inMask->bits, inMask->size), 0);
  } else {
    EXPECT_EQ(big, 0);
    EXPECT_LT(lumaDiffer, written / 100);
    EXPECT_LT(maskDiffer, 100);
    // The same luma plane as I420 goes through the planar path: one exact mapping.
    TestImage pl(PIXFMT_I420, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lumitest::SetLumaAt(*pl, x, y, lumitest::LumaAt(*src, x, y));
    Owned ref;
    ASSERT_EQ(pc.vertical ? RSE_PMMProject2CylinderVert(&ref.img, &ref.mask, pl.get(), &sc.record, &sc.layout, 0, 0, 100)
                          : RSE_PMMProject2CylinderHorz(&ref.img, &ref.mask, pl.get(), &sc.record, &sc.layout, 0, 0, 100),
              0);
    EXPECT_EQ(std::memcmp(own.img->plane[0], ref.img->plane[0], static_cast<size_t>(in.width) * in.height), 0);
    EXPECT_EQ(std::memcmp(own.mask->bits, ref.mask->bits, ref.mask->size), 0);
  }
  for (size_t k = sc.BlockBytes(); k < block.size(); ++k) ASSERT_EQ(block[k], 0xA5);
  EXPECT_TRUE(src.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Formats, OwnCylinder,
                         ::testing::Values(OwnCase{PIXFMT_NV21, false, 0.2}, OwnCase{PIXFMT_NV21, true, -0.25},
                                           OwnCase{PIXFMT_NV12, false, -0.1}, OwnCase{PIXFMT_I420, false, 0.3},
                                           OwnCase{PIXFMT_I420, true, 0.1}, OwnCase{PIXFMT_YUYV, false, -0.2},
                                           OwnCase{PIXFMT_YVYU, true, 0.15}));

// Progress: reports and results of the callback.
struct Reports {
  std::vector<int32_t> seen;
  int32_t failAt = -1;  // 1-based report that answers failValue
  int32_t failValue = 0;
};

int32_t Record(int32_t percent, void* data) {
  Reports* r = static_cast<Reports*>(data);
  r->seen.push_back(percent);
  return static_cast<int32_t>(r->seen.size()) == r->failAt ? r->failValue : 0;
}

// 100 columns (horizontal) or 100 rows (vertical) of outline.
struct ProgressScene : Scene {
  explicit ProgressScene(bool vertical)
      : Scene(200.0, 200.0, vertical ? ImageRect{-20, -50, 20, 50} : ImageRect{-50, -20, 50, 20}) {
    SetRotation(projtest::Identity());
  }
};

TEST(OwnCylinderProgress, TenToTwentyOverAHundredLines) {
  TestImage src(PIXFMT_NV21, 64, 48);
  FillNoise(src);
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "rows" : "columns");
    ProgressScene sc(vertical);
    Reports rep;
    sc.engine->pfnProgress = Record;
    sc.engine->pProgressData = &rep;
    Owned own;
    auto run = [&](int32_t s, int32_t e) {
      own.Release();
      rep.seen.clear();
      return vertical ? RSE_PMMProject2CylinderVert(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, s, e)
                      : RSE_PMMProject2CylinderHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, s, e);
    };
    ASSERT_EQ(run(10, 20), 0);
    ASSERT_EQ(rep.seen.size(), 102u);
    EXPECT_EQ(rep.seen.front(), 10);  // before anything is allocated
    EXPECT_EQ(rep.seen.back(), 20);
    // Before line k: 10 for the first eleven, 11 for the next ten, ..., 19 for the last nine.
    const std::vector<int32_t> lines(rep.seen.begin() + 1, rep.seen.end() - 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 10), 11);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 11), 10);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 19), 9);
    EXPECT_EQ(lines[10], 10);
    EXPECT_EQ(lines[11], 11);
    EXPECT_EQ(lines[90], 18);
    EXPECT_EQ(lines[91], 19);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    // Start 0 and end 100 are never reported; the call then ends with 0.
    ASSERT_EQ(run(0, 100), 0);
    ASSERT_FALSE(rep.seen.empty());
    EXPECT_EQ(rep.seen.front(), 1);  // line 0 reports 0 and is skipped; line 1 is the first at 1
    EXPECT_EQ(std::count(rep.seen.begin(), rep.seen.end(), 0), 0);
    EXPECT_EQ(std::count(rep.seen.begin(), rep.seen.end(), 100), 0);
    // A non-zero answer ends the call with it; what was allocated stays for the caller.
    rep.failAt = 3;
    rep.failValue = 7;
    EXPECT_EQ(run(10, 20), 7);
    EXPECT_EQ(rep.seen.size(), 3u);
    EXPECT_NE(own.img, nullptr);
    EXPECT_NE(own.mask, nullptr);
    // The first report answers before any allocation.
    rep.failAt = 1;
    EXPECT_EQ(run(10, 20), 7);
    EXPECT_EQ(own.img, nullptr);
    EXPECT_EQ(own.mask, nullptr);
    rep.failAt = -1;
  }
}

TEST(OwnCylinderProgress, RefusedInputsAndNoCallback) {
  TestImage src(PIXFMT_NV21, 64, 48);
  ProgressScene sc(false);
  Owned own;
  // Without a callback nothing is reported and the result is 0.
  EXPECT_EQ(RSE_PMMProject2CylinderHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 0, 10, 20), 0);
  own.Release();
  // Other formats: 0 and nothing made.
  TestImage grey(PIXFMT_GRAY, 64, 48);
  Reports rep;
  sc.engine->pfnProgress = Record;
  sc.engine->pProgressData = &rep;
  EXPECT_EQ(RSE_PMMProject2CylinderVert(&own.img, &own.mask, grey.get(), &sc.record, &sc.layout, 0, 10, 20), 0);
  EXPECT_EQ(own.img, nullptr);
  EXPECT_TRUE(rep.seen.empty());
  // A rect without lines: no step is divided out; the allocation refuses the empty rect.
  ImageRect empty{4, 4, 4, 8};
  RSE_SRMReleaseScanRegion(&sc.outlines[1], nullptr);
  sc.outlines[1].rcBounds = empty;
  sc.outlines[1].pRowSpans = sc.outlines[0].pRowSpans;
  sc.outlines[1].pColSpans = sc.outlines[0].pColSpans;
  const int32_t r = RSE_PMMProject2CylinderHorz(&own.img, &own.mask, src.get(), &sc.record, &sc.layout, 1, 10, 20);
  sc.outlines[1].pRowSpans = nullptr;
  sc.outlines[1].pColSpans = nullptr;
  EXPECT_NE(r, 0);
  EXPECT_EQ(own.img, nullptr);
  EXPECT_EQ(RSE_PMMProject2CylinderHorz(nullptr, &own.mask, src.get(), &sc.record, &sc.layout, 0, 10, 20), 2);
}

// ---- Line resamplers ----

struct LineCase {
  int32_t x, y, dx, dy, count, shift, offset;
  bool chroma;
};

class LineResampler : public ::testing::TestWithParam<LineCase> {};

// Both forms against a float bilinear reference (at most two levels below it), the mask bit
// of every pixel inside, guard bytes behind the run, and the chroma pair of the source pixel at
// every even destination chroma address.
TEST_P(LineResampler, FollowsTheBilinearReference) {
  const LineCase lc = GetParam();
  const int w = 96, h = 64;
  TestImage src(PIXFMT_NV12, w, h);
  FillNoise(src);
  const ImageMatrix& s = *src;
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "checked");
    constexpr int kRoom = 80;
    std::vector<uint8_t> y(kRoom, 0xEE), c(kRoom + 2, 0xEE), bits(32, 0);
    const int maskCol = 5, maskRow = 2, stride = 8;
    // Chroma starts at an even address inside the vector.
    uint8_t* c0 = c.data() + ((reinterpret_cast<uintptr_t>(c.data()) & 1) ? 1 : 0);
    if (fast)
      s_TransformImageROI_line_in_fast_NV12_Mask(y.data(), c0, lc.x, lc.y, s.plane[0], s.plane[1], s.pitch[0], lc.dx,
                                                 lc.dy, lc.count, lc.shift, lc.chroma, bits.data(), maskRow, stride,
                                                 maskCol, lc.offset);
    else
      s_TransformImageROI_line_in_NV12_Mask(y.data(), c0, lc.x, lc.y, s.plane[0], s.plane[1], w, h, s.pitch[0], lc.dx,
                                            lc.dy, lc.count, lc.shift, lc.chroma, bits.data(), maskRow, stride, maskCol,
                                            lc.offset);
    const double one = std::ldexp(1.0, lc.shift);
    for (int i = 0; i < kRoom; ++i) {
      const double xs = (lc.x + static_cast<double>(i) * lc.dx) / one, ys = (lc.y + static_cast<double>(i) * lc.dy) / one;
      const bool inside = i < lc.count && xs >= 0 && ys >= 0 && std::floor(xs) <= w - 3 && std::floor(ys) <= h - 3;
      const int col = maskCol + i;
      const bool bit = (bits[maskRow * stride + col / 8] >> (col % 8)) & 1;
      EXPECT_EQ(bit, inside) << i;
      if (!inside) {
        EXPECT_EQ(y[i], 0xEE) << i;
        continue;
      }
      const int xi = static_cast<int>(std::floor(xs)), yi = static_cast<int>(std::floor(ys));
      const double a = xs - xi, b = ys - yi;
      auto at = [&](int px, int py) { return static_cast<double>(lumitest::LumaAt(s, px, py)); };
      const double ref = at(xi, yi) * (1 - a) * (1 - b) + at(xi + 1, yi) * a * (1 - b) + at(xi, yi + 1) * (1 - a) * b +
                         at(xi + 1, yi + 1) * a * b + lc.offset;
      // Three floored blends: at most two levels below the exact value, never above it.
      const double want = std::clamp(ref, 0.0, 255.0);
      EXPECT_LE(y[i], want + 1e-9) << i;
      EXPECT_GT(y[i], want - 2.0) << i;
      if (lc.chroma && (i & 1) == 0) {
        const uint8_t* sp = s.plane[1] + (yi / 2) * s.pitch[1] + (xi & ~1);
        EXPECT_EQ(c0[i], sp[0]) << i;
        EXPECT_EQ(c0[i + 1], sp[1]) << i;
      }
    }
    if (!lc.chroma) {
      EXPECT_EQ(std::count(c.begin(), c.end(), 0xEE), static_cast<long>(c.size()));
    }
    // Nothing written past the run: bytes after count, mask bits after its last column.
    for (int i = lc.count; i < kRoom; ++i) EXPECT_EQ(y[i], 0xEE) << i;
    if (lc.chroma) {
      for (int i = (lc.count + 1) & ~1; i < kRoom; ++i) EXPECT_EQ(c0[i], 0xEE) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineResampler,
    ::testing::Values(LineCase{3 << 16, 5 << 16, 1 << 16, 0, 40, 16, 0, true},     // a row copied one to one
                      LineCase{3 << 16, 5 << 16, 1 << 16, 0, 40, 16, 20, false},   // plus an offset
                      LineCase{(2 << 12) + 1000, (7 << 12) + 3000, 5321, 1234, 31, 12, -15, true},  // odd count
                      LineCase{(10 << 10) + 77, (40 << 10) + 300, 2900, -1800, 5, 10, 0, true},
                      LineCase{(20 << 16) + 5000, (9 << 16), 3 << 15, 1 << 14, 21, 16, 250, true}));

// The checked form drops positions at column w - 2 or beyond, and negative ones.
TEST(LineResamplerEdges, CheckedFormSkipsOutsidePositions) {
  const int w = 40, h = 20;
  TestImage src(PIXFMT_NV21, w, h);
  FillNoise(src);
  const ImageMatrix& s = *src;
  std::vector<uint8_t> y(16, 0xEE), c(16, 0xEE), bits(8, 0);
  // Columns w - 5 .. w + 2 (the last three at w - 2 and beyond are skipped), then a row run
  // starting at x = -3.
  s_TransformImageROI_line_in_NV12_Mask(y.data(), c.data(), (w - 5) << 16, 3 << 16, s.plane[0], s.plane[1], w, h,
                                        s.pitch[0], 1 << 16, 0, 8, 16, 0, bits.data(), 0, 4, 0, 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(y[i] != 0xEE, i < 3) << i;
    EXPECT_EQ((bits[0] >> i) & 1, i < 3 ? 1 : 0) << i;
  }
  std::fill(y.begin(), y.end(), 0xEE);
  std::fill(bits.begin(), bits.end(), 0);
  s_TransformImageROI_line_in_NV12_Mask(y.data(), c.data(), -3 * 65536, 3 << 16, s.plane[0], s.plane[1], w, h,
                                        s.pitch[0], 1 << 16, 0, 8, 16, 0, bits.data(), 1, 4, 0, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(y[i] != 0xEE, i >= 3) << i;
  EXPECT_EQ(bits[4], 0xF8);
  // A row above the frame: nothing.
  std::fill(bits.begin(), bits.end(), 0);
  s_TransformImageROI_line_in_NV12_Mask(y.data(), c.data(), 2 << 16, -1, s.plane[0], s.plane[1], w, h, s.pitch[0],
                                        1 << 16, 0, 8, 16, 0, bits.data(), 0, 4, 0, 0);
  EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), 8);
}

}  // namespace
