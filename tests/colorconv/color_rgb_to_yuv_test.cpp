/*
 * Checks the RGB to YUV kernels byte for byte against exact integer formulas. For each table
 * entry, Layout gives the plane sizes, a Planes object holds the guarded destination, and Expect
 * fills a second one from the same source through Src and Rational; the two must then match in
 * full, fill and guard bytes included. Further tests use hand-worked colours, compare with
 * floating-point BT.601, and pin which pixel supplies chroma, how bands combine and which kernels
 * disregard pitches. Expect depends on Layout having sized its planes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "color_test_util.h"
#include "lumi_color.h"
#include "test_image.h"

using colortest::ExpectRefusals;
using colortest::MatrixKernel;
using lumitest::TestImage;

namespace {

struct Yuv {
  int y, u, v;
};

// Chroma scales as exact fractions: U = 128 + floor(um / ud (B - Y)), V likewise.
struct Scales {
  int um, ud, vm, vd;
};
// The pairs multiply b - y for U and r - y for V. 9/16 equals 18/32, so the first two sets differ
// only in V: 91/128 is about 0.711 and 23/32 about 0.719, which for pure green gives V = 20
// against 19.
constexpr Scales kBt601{9, 16, 91, 128}, kRgbaLpi{18, 32, 23, 32}, kBgraLpi{1, 2, 7, 8};

// Rounds towards minus infinity, while plain integer division rounds towards zero. The two differ
// for negative chroma terms: -675 / 16 is -42.19, which must become -43 and not -42.
int FloorDiv(int n, int d) { return static_cast<int>(std::floor(static_cast<double>(n) / d)); }
int Clamp(int c) { return std::min(255, std::max(0, c)); }

Yuv Rational(int r, int g, int b, const Scales& s = kBt601) {
  // The weights add up to 64, so y stays within 0..255 without a clamp and a gray pixel keeps its
  // value. Red (255, 0, 0) gives 4845 / 64 = 75, then U = 128 - 43 = 85 and V = 128 + 127 = 255.
  // With the 23/32 scale V would reach 257, which is why chroma is clamped.
  const int y = FloorDiv(19 * r + 38 * g + 7 * b, 64);
  return {y, Clamp(128 + FloorDiv(s.um * (b - y), s.ud)), Clamp(128 + FloorDiv(s.vm * (r - y), s.vd))};
}

// A destination of the layout a kernel states, each plane its own buffer followed by guard
// bytes, pre-filled so that unwritten bytes are recognisable.
struct Planes {
  // The descriptor points into buf, so a copied Planes would still refer to the buffers of the one
  // it was copied from. Construct each in place.
  ImageMatrix m{};
  std::vector<std::vector<uint8_t>> buf;
  std::vector<size_t> size;
  static constexpr size_t kGuard = 32;
  Planes(uint32_t f, int32_t w, int32_t h, std::vector<std::pair<int32_t, int32_t>> pitch_rows) {
    m.format = f;
    m.width = w;
    m.height = h;
    for (size_t k = 0; k < pitch_rows.size(); ++k) {
      size.push_back(size_t(pitch_rows[k].first) * pitch_rows[k].second);
      // Growing buf moves the inner vectors but keeps their heap storage, so plane pointers taken
      // in earlier rounds stay valid.
      buf.emplace_back(size.back() + kGuard, 0xEE);
      m.plane[k] = buf.back().data();
      m.pitch[k] = pitch_rows[k].first;
    }
  }
  uint8_t& at(int k, size_t i) { return buf[k][i]; }
};

// Source pixel accessor for the four RGB layouts, rows at `pitch`.
struct Src {
  const uint8_t* p;
  int bpp, ri, gi, bi;
  int32_t pitch;
  void rgb(int x, int y, int* r, int* g, int* b) const {
    const uint8_t* q = p + size_t(y) * pitch + size_t(bpp) * x;
    *r = q[ri];
    *g = q[gi];
    *b = q[bi];
  }
};

Src SrcOf(const TestImage& img) {
  const ImageMatrix& m = img.matrix();
  // Fits the four source codes used in kCases: the two listed here start with red, the other two
  // with blue, and green is at byte 1 in all four. A layout with alpha first, such as 0x304, would
  // be misread.
  const bool rgb_first = m.format == 0x204 || m.format == 0x305;
  return {m.plane[0], (m.format >> 8) == 3 ? 4 : 3, rgb_first ? 0 : 2, 1, rgb_first ? 2 : 0, m.pitch[0]};
}

enum class Kind { k420Pairs, k420Planar, kLpi, kI422h, kPacked, kYv24 };

struct ToYuvCase {
  const char* name;
  MatrixKernel fn;
  uint32_t src, dst;
  Kind kind;
  Scales scales;
  // Expect uses these for k420Pairs and kPacked; for kLpi it writes U then V directly.
  int uo, vo;           // chroma order inside a pair (k420Pairs, kLpi); for kPacked the group offsets
  int y0o, y1o;         // kPacked only
  // When false, the comparison test skips the padded run, because the kernel takes rows as back to
  // back.
  bool pitches;         // rows through the pitches (RGBA8888 to LPI422H)
  int min_w, min_h;
};

// For kPacked the four offsets place one group of two pixels: UYVY has U at 0, V at 2 and luma at
// 1 and 3, so its bytes run U Y0 V Y1.
const ToYuvCase kCases[] = {
    {"BGR888toNV21", mcvColorBGR888toNV21u8, 0x201, 0x802, Kind::k420Pairs, kBt601, 1, 0, 0, 0, false, 2, 2},
    {"RGB888toNV21", mcvColorRGB888toNV21u8, 0x204, 0x802, Kind::k420Pairs, kBt601, 1, 0, 0, 0, false, 2, 2},
    {"BGR888toNV12", mcvColorBGR888toNV12u8, 0x201, 0x801, Kind::k420Pairs, kBt601, 0, 1, 0, 0, false, 2, 2},
    {"RGB888toNV12", mcvColorRGB888toNV12u8, 0x204, 0x801, Kind::k420Pairs, kBt601, 0, 1, 0, 0, false, 2, 2},
    {"BGR888toI420", mcvColorBGR888toI420u8, 0x201, 0x601, Kind::k420Planar, kBt601, 0, 0, 0, 0, false, 2, 2},
    {"RGB888toI420", mcvColorRGB888toI420u8, 0x204, 0x601, Kind::k420Planar, kBt601, 0, 0, 0, 0, false, 2, 2},
    {"RGBA8888toLPI422H", mcvColorRGBA8888toLPI422Hu8, 0x305, 0x803, Kind::kLpi, kRgbaLpi, 0, 1, 0, 0, true, 2, 2},
    {"BGRA8888toLPI422H", mcvColorBGRA8888toLPI422Hu8, 0x302, 0x803, Kind::kLpi, kBgraLpi, 0, 1, 0, 0, false, 2, 2},
    {"RGBA8888toI420", mcvColorRGBA8888toI420u8, 0x305, 0x601, Kind::k420Planar, kBt601, 0, 0, 0, 0, false, 2, 2},
    {"BGRA8888toI420", mcvColorBGRA8888toI420u8, 0x302, 0x601, Kind::k420Planar, kBt601, 0, 0, 0, 0, false, 2, 2},
    {"RGBA8888toNV12", mcvColorRGBA8888toNV12u8, 0x305, 0x801, Kind::k420Pairs, kBt601, 0, 1, 0, 0, false, 2, 2},
    {"BGRA8888toNV12", mcvColorBGRA8888toNV12u8, 0x302, 0x801, Kind::k420Pairs, kBt601, 0, 1, 0, 0, false, 2, 2},
    {"RGBA8888toNV21", mcvColorRGBA8888toNV21u8, 0x305, 0x802, Kind::k420Pairs, kBt601, 1, 0, 0, 0, false, 2, 2},
    {"BGRA8888toNV21", mcvColorBGRA8888toNV21u8, 0x302, 0x802, Kind::k420Pairs, kBt601, 1, 0, 0, 0, false, 2, 2},
    {"BGR888toI422H", mcvColorBGR888toI422Hu8, 0x201, 0x603, Kind::kI422h, kBt601, 0, 0, 0, 0, false, 2, 1},
    {"RGB888toI422H", mcvColorRGB888toI422Hu8, 0x204, 0x603, Kind::kI422h, kBt601, 0, 0, 0, 0, false, 2, 1},
    {"RGB888toYV24", mcvColorRGB888toYV24u8, 0x204, 0x608, Kind::kYv24, kBt601, 0, 0, 0, 0, false, 1, 1},
    {"BGR888toYUYV", mcvColorBGR888toYUYVu8, 0x201, 0x501, Kind::kPacked, kBt601, 1, 3, 0, 2, false, 2, 1},
    {"RGB888toYUYV", mcvColorRGB888toYUYVu8, 0x204, 0x501, Kind::kPacked, kBt601, 1, 3, 0, 2, false, 2, 1},
    {"BGR888toYVYU", mcvColorBGR888toYVYUu8, 0x201, 0x502, Kind::kPacked, kBt601, 3, 1, 0, 2, false, 2, 1},
    {"RGB888toYVYU", mcvColorRGB888toYVYUu8, 0x204, 0x502, Kind::kPacked, kBt601, 3, 1, 0, 2, false, 2, 1},
    {"BGR888toUYVY", mcvColorBGR888toUYVYu8, 0x201, 0x503, Kind::kPacked, kBt601, 0, 2, 1, 3, false, 2, 1},
    {"RGB888toUYVY", mcvColorRGB888toUYVYu8, 0x204, 0x503, Kind::kPacked, kBt601, 0, 2, 1, 3, false, 2, 1},
    {"BGR888toVYUY", mcvColorBGR888toVYUYu8, 0x201, 0x504, Kind::kPacked, kBt601, 2, 0, 1, 3, false, 2, 1},
    {"RGB888toVYUY", mcvColorRGB888toVYUYu8, 0x204, 0x504, Kind::kPacked, kBt601, 2, 0, 1, 3, false, 2, 1},
};

// The destination planes a kernel states for a w x h image (pitch, rows), with `pad` extra
// bytes per row for the one member that reads pitches.
std::vector<std::pair<int32_t, int32_t>> Layout(const ToYuvCase& c, int32_t w, int32_t h, int32_t pad) {
  // The 4:2:0 and LPI kinds round chroma up, so an odd last column or row still gets a sample. A
  // 17 x 3 image has cw = 9 and ch = 2, hence an 18-byte by 2-row pair plane.
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (c.kind) {
    case Kind::k420Pairs: return {{w, h}, {2 * cw, ch}};
    case Kind::k420Planar: return {{w, h}, {cw, ch}, {cw, ch}};
    case Kind::kLpi: return {{w + pad, h}, {2 * cw + pad, h}};
    // Here the chroma width rounds down: 17 pixels give 8 samples, and the last column has none.
    case Kind::kI422h: return {{w, h}, {w / 2, h}, {w / 2, h}};
    case Kind::kPacked: return {{2 * w, h}};
    case Kind::kYv24: return {{w, h}, {w, h}, {w, h}};
  }
  return {};
}

// Builds the expected destination from the source through the rational formulas, into
// planes of the same layout starting from the same fill.
void Expect(const ToYuvCase& c, const Src& s, Planes& want) {
  const int32_t w = want.m.width, h = want.m.height, cw = (w + 1) / 2;
  const int32_t p0 = want.m.pitch[0], p1 = want.m.pitch[1];
  auto px = [&](int x, int y, const Scales& sc) {
    int r, g, b;
    s.rgb(x, y, &r, &g, &b);
    return Rational(r, g, b, sc);
  };
  for (int32_t y = 0; y < h; ++y) {
    switch (c.kind) {
      case Kind::k420Pairs:
      case Kind::k420Planar:
        for (int32_t x = 0; x < w; ++x) want.at(0, size_t(y) * p0 + x) = uint8_t(px(x, y, c.scales).y);
        // Only even rows supply chroma. With h = 3, rows 0 and 2 fill chroma rows 0 and 1; 2 * k
        // never passes the last column, since for w = 17 the largest k is 8.
        if (y % 2 == 0)
          for (int32_t k = 0; k < cw; ++k) {
            const Yuv t = px(2 * k, y, c.scales);
            if (c.kind == Kind::k420Pairs) {
              want.at(1, size_t(y / 2) * p1 + 2 * k + c.uo) = uint8_t(t.u);
              want.at(1, size_t(y / 2) * p1 + 2 * k + c.vo) = uint8_t(t.v);
            } else {
              want.at(1, size_t(y / 2) * cw + k) = uint8_t(t.u);
              want.at(2, size_t(y / 2) * cw + k) = uint8_t(t.v);
            }
          }
        break;
      case Kind::kLpi:
        for (int32_t x = 0; x < w; ++x) want.at(0, size_t(y) * p0 + x) = uint8_t(px(x, y, c.scales).y);
        for (int32_t k = 0; k < cw; ++k) {
          const Yuv t = px(2 * k, y, c.scales);
          want.at(1, size_t(y) * p1 + 2 * k) = uint8_t(t.u);
          want.at(1, size_t(y) * p1 + 2 * k + 1) = uint8_t(t.v);
        }
        break;
      case Kind::kI422h:
        // Works on whole pixel pairs, so with an odd width the last luma byte of each row keeps
        // the fill value, and the kernel has to leave it alone too.
        for (int32_t k = 0; k < w / 2; ++k) {
          want.at(0, size_t(y) * w + 2 * k) = uint8_t(px(2 * k, y, c.scales).y);
          want.at(0, size_t(y) * w + 2 * k + 1) = uint8_t(px(2 * k + 1, y, c.scales).y);
          want.at(1, size_t(y) * (w / 2) + k) = uint8_t(px(2 * k, y, c.scales).u);
          want.at(2, size_t(y) * (w / 2) + k) = uint8_t(px(2 * k, y, c.scales).v);
        }
        break;
      case Kind::kPacked:
        for (int32_t k = 0; k < w / 2; ++k) {
          // Each group of four bytes covers two pixels, with chroma from the left one. Rows are 2
          // * w bytes apart, so at w = 17 eight groups fill 32 of 34 bytes and the last two keep
          // the fill.
          uint8_t* g = &want.at(0, size_t(y) * 2 * w + 4 * k);
          g[c.y0o] = uint8_t(px(2 * k, y, c.scales).y);
          g[c.y1o] = uint8_t(px(2 * k + 1, y, c.scales).y);
          g[c.uo] = uint8_t(px(2 * k, y, c.scales).u);
          g[c.vo] = uint8_t(px(2 * k, y, c.scales).v);
        }
        break;
      case Kind::kYv24:
        for (int32_t x = 0; x < w; ++x) {
          const Yuv t = px(x, y, c.scales);
          want.at(0, size_t(y) * w + x) = uint8_t(t.y);
          // V goes to plane 1 and U to plane 2 in this layout.
          want.at(1, size_t(y) * w + x) = uint8_t(t.v);
          want.at(2, size_t(y) * w + x) = uint8_t(t.u);
        }
        break;
    }
  }
}

TEST(ColorRgbToYuv, EveryKernelGivesTheRationalFormulasInItsStatedLayout) {
  // Odd widths and heights exercise the rounding rules above. 18 x 1 reaches only kernels that
  // accept a single row, and 1 x 1 only the one without chroma subsampling.
  const int sizes[][2] = {{2, 2}, {16, 2}, {17, 3}, {15, 4}, {5, 3}, {18, 1}, {33, 5}, {1, 1}, {9, 2}};
  for (const ToYuvCase& c : kCases) {
    for (auto& sz : sizes) {
      const int32_t w = sz[0], h = sz[1];
      if (w < c.min_w || h < c.min_h) continue;
      for (int pad : {0, 6}) {
        if (pad && !c.pitches) continue;
        SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h << " pad " << pad);
        TestImage src(c.src, w, h, pad);
        src.FillRandom(w * 13 + h + pad);
        Planes got(c.dst, w, h, Layout(c, w, h, pad)), want(c.dst, w, h, Layout(c, w, h, pad));
        ASSERT_EQ(c.fn(src.get(), &got.m), MCV_OK);
        Expect(c, SrcOf(src), want);
        // Whole buffers are compared, so a stray write into row padding, a skipped last column or
        // the guard bytes fails just like a wrong sample.
        for (size_t k = 0; k < got.buf.size(); ++k) EXPECT_EQ(got.buf[k], want.buf[k]) << "plane " << k;
      }
    }
  }
}

TEST(ColorRgbToYuv, RefusalsWriteNothing) {
  for (const ToYuvCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectRefusals(c.fn, c.src, c.dst, c.min_w, c.min_h);
  }
}

TEST(ColorRgbToYuv, WorkedColours) {
  // The u and v columns follow kBt601 and the lpi columns the two other scale sets. A -1 marks a
  // colour with no LPI values, for which the loop stops after the NV21 checks.
  const struct {
    int r, g, b, y, u, v, lpi_rgba_u, lpi_rgba_v, lpi_bgra_u, lpi_bgra_v;
  } cases[] = {{0, 0, 0, 0, 128, 128, 128, 128, 128, 128},       {255, 255, 255, 255, 128, 128, 128, 128, 128, 128},
               {255, 0, 0, 75, 85, 255, 85, 255, 90, 255},        {0, 255, 0, 151, 43, 20, 43, 19, 52, 0},
               {0, 0, 255, 27, 255, 108, 255, 108, 242, 104},     {255, 255, 0, 227, 0, 147, 0, 148, 14, 152},
               {0, 255, 255, 179, 170, 0, -1, -1, -1, -1},        {255, 0, 255, 103, 213, 236, -1, -1, -1, -1},
               {200, 100, 50, 124, 86, 182, -1, -1, -1, -1}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    // A 2 x 2 image of the colour through an RGB888 and an RGBA8888 member of each kind.
    TestImage rgb(0x204, 2, 2), rgba(0x305, 2, 2), bgra(0x302, 2, 2);
    for (int i = 0; i < 4; ++i) {
      uint8_t* p = rgb.get()->plane[0] + 3 * (i % 2) + rgb.matrix().pitch[0] * (i / 2);
      p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b);
      uint8_t* q = rgba.get()->plane[0] + 4 * (i % 2) + rgba.matrix().pitch[0] * (i / 2);
      q[0] = uint8_t(c.r), q[1] = uint8_t(c.g), q[2] = uint8_t(c.b), q[3] = 0;
      uint8_t* z = bgra.get()->plane[0] + 4 * (i % 2) + bgra.matrix().pitch[0] * (i / 2);
      z[0] = uint8_t(c.b), z[1] = uint8_t(c.g), z[2] = uint8_t(c.r), z[3] = 0;
    }
    TestImage nv21(0x802, 2, 2), lpi(0x803, 2, 2), lpi2(0x803, 2, 2);
    ASSERT_EQ(mcvColorRGB888toNV21u8(rgb.get(), nv21.get()), MCV_OK);
    EXPECT_EQ(nv21.get()->plane[0][0], c.y);
    EXPECT_EQ(nv21.get()->plane[1][0], c.v);
    EXPECT_EQ(nv21.get()->plane[1][1], c.u);
    if (c.lpi_rgba_u < 0) continue;
    ASSERT_EQ(mcvColorRGBA8888toLPI422Hu8(rgba.get(), lpi.get()), MCV_OK);
    EXPECT_EQ(lpi.get()->plane[0][0], c.y);
    EXPECT_EQ(lpi.get()->plane[1][0], c.lpi_rgba_u);
    EXPECT_EQ(lpi.get()->plane[1][1], c.lpi_rgba_v);
    ASSERT_EQ(mcvColorBGRA8888toLPI422Hu8(bgra.get(), lpi2.get()), MCV_OK);
    EXPECT_EQ(lpi2.get()->plane[1][0], c.lpi_bgra_u);
    EXPECT_EQ(lpi2.get()->plane[1][1], c.lpi_bgra_v);
  }
}

TEST(ColorRgbToYuv, StaysNearFloatBt601AndGrayHasNeutralChroma) {
  // Every colour on a grid of step 5 against the float full-range BT.601 matrix; the
  // 6-bit luma weights and 4/7-bit chroma scales with their floors keep Y within 3 and
  // U, V within 4.
  const int n = 52;  // 0, 5, ..., 255
  // Each row holds one red level and column g * n + b the other two channels, so a single 2704 x
  // 52 image covers all 140608 colours in one call.
  TestImage src(0x204, n * n, n), dst(0x604, n * n, n);
  for (int r = 0; r < n; ++r)
    for (int g = 0; g < n; ++g)
      for (int b = 0; b < n; ++b) {
        uint8_t* p = src.get()->plane[0] + size_t(r) * src.matrix().pitch[0] + 3 * (g * n + b);
        p[0] = uint8_t(5 * r), p[1] = uint8_t(5 * g), p[2] = uint8_t(5 * b);
      }
  // Only this copy of the descriptor is relabelled and has its planes swapped; it still writes
  // into the storage of dst, whose own plane order is unchanged.
  ImageMatrix yv24 = dst.matrix();
  yv24.format = 0x608;
  std::swap(yv24.plane[1], yv24.plane[2]);  // so that plane[1] of dst holds U below
  ASSERT_EQ(mcvColorRGB888toYV24u8(src.get(), &yv24), MCV_OK);
  int worst_y = 0, worst_c = 0;
  for (int r = 0; r < n; ++r)
    for (int g = 0; g < n; ++g)
      for (int b = 0; b < n; ++b) {
        const size_t i = size_t(r) * dst.matrix().pitch[0] + g * n + b;
        const int y = dst.matrix().plane[0][i], u = dst.matrix().plane[1][i], v = dst.matrix().plane[2][i];
        const double R = 5 * r, G = 5 * g, B = 5 * b;
        const double yf = 0.299 * R + 0.587 * G + 0.114 * B;
        // 1.772 is 2 * (1 - 0.114) and 1.402 is 2 * (1 - 0.299). Their inverses, about 0.564 and
        // 0.713, are what 9/16 and 91/128 approximate. The reference is clamped like the kernel,
        // or saturated colours would count as errors.
        const double uf = std::min(255.0, std::max(0.0, 128 + (B - yf) / 1.772));
        const double vf = std::min(255.0, std::max(0.0, 128 + (R - yf) / 1.402));
        // The difference is rounded up before it is compared, so a limit of 3 means a true error
        // of at most 3.0.
        worst_y = std::max(worst_y, int(std::ceil(std::fabs(y - yf))));
        worst_c = std::max({worst_c, int(std::ceil(std::fabs(u - uf))), int(std::ceil(std::fabs(v - vf)))});
        // Gray has no tolerance: with y equal to r and b, both chroma terms are zero.
        if (r == g && g == b) {
          ASSERT_EQ(y, 5 * r);
          ASSERT_EQ(u, 128);
          ASSERT_EQ(v, 128);
        }
      }
  EXPECT_LE(worst_y, 3);
  EXPECT_LE(worst_c, 4);
}

TEST(ColorRgbToYuv, ChromaComesFromTheTopLeftPixelAndAlphaIsIgnored) {
  // Both images must start out identical, so they are filled with the same argument.
  TestImage a(0x305, 20, 6), b(0x305, 20, 6);
  a.FillRandom(4);
  b.FillRandom(4);
  // In b, change every pixel that is not at an even column of an even row, and every alpha.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) {
      uint8_t* p = b.get()->plane[0] + y * b.matrix().pitch[0] + 4 * x;
      p[3] ^= 0xFF;
      if (x % 2 || y % 2) p[0] ^= 0x55, p[1] ^= 0x33, p[2] ^= 0x0F;
    }
  TestImage da(0x802, 20, 6), db(0x802, 20, 6);
  ASSERT_EQ(mcvColorRGBA8888toNV21u8(a.get(), da.get()), MCV_OK);
  ASSERT_EQ(mcvColorRGBA8888toNV21u8(b.get(), db.get()), MCV_OK);
  // Six rows share three chroma rows of 20 bytes each.
  EXPECT_EQ(std::memcmp(da.get()->plane[1], db.get()->plane[1], 20 * 3), 0) << "chroma";
  EXPECT_NE(std::memcmp(da.get()->plane[0], db.get()->plane[0], 20 * 6), 0) << "luma follows every pixel";
  // Pixel (0, 0) differs only in alpha, so its luma must not move.
  EXPECT_EQ(da.get()->plane[0][0], db.get()->plane[0][0]);
}

TEST(ColorRgbToYuv, BandsGiveTheWholeImage) {
  // Rows 0..5 and 6..13 in two calls with narrowed descriptors, as the band workers run.
  TestImage src(0x201, 24, 14), whole(0x802, 24, 14), banded(0x802, 24, 14);
  src.FillRandom(8);
  ASSERT_EQ(mcvColorBGR888toNV21u8(src.get(), whole.get()), MCV_OK);
  for (int band = 0; band < 2; ++band) {
    // Bands have to start on an even row, because the kernel samples chroma from even rows counted
    // from its own start. Row 6 maps to chroma row 3; a band starting at row 5 would sample rows
    // 5, 7 and so on instead.
    const int first = band ? 6 : 0, rows = band ? 8 : 6;
    ImageMatrix s = src.matrix(), d = banded.matrix();
    s.height = d.height = rows;
    s.plane[0] += first * s.pitch[0];
    d.plane[0] += first * d.pitch[0];
    d.plane[1] += first / 2 * d.pitch[1];
    ASSERT_EQ(mcvColorBGR888toNV21u8(&s, &d), MCV_OK);
  }
  EXPECT_EQ(colortest::Snapshot(whole), colortest::Snapshot(banded));
}

}  // namespace

namespace {

TEST(ColorRgbToYuv, PackedKernelsIgnoreThePitchFields) {
  // Rows are read and written back to back from each plane's start whatever the pitches say.
  const struct {
    MatrixKernel fn;
    uint32_t src, dst;
  } cases[] = {{mcvColorRGB888toNV21u8, 0x204, 0x802},
               {mcvColorBGRA8888toI420u8, 0x302, 0x601},
               {mcvColorBGR888toUYVYu8, 0x201, 0x503},
               {mcvColorRGB888toI422Hu8, 0x204, 0x603}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.src << " to " << c.dst);
    TestImage src(c.src, 18, 6), a(c.dst, 18, 6), b(c.dst, 18, 6);
    src.FillRandom(6);
    ASSERT_EQ(c.fn(src.get(), a.get()), MCV_OK);
    // The false pitches go into copies, since Snapshot still needs the true ones in b. A kernel
    // that used 9999 would put its second row far outside these 18 x 6 images.
    ImageMatrix s = src.matrix(), d = b.matrix();
    for (int k = 0; k < 3; ++k) s.pitch[k] = d.pitch[k] = 9999;
    ASSERT_EQ(c.fn(&s, &d), MCV_OK);
    EXPECT_EQ(colortest::Snapshot(a), colortest::Snapshot(b));
  }
}

}  // namespace
