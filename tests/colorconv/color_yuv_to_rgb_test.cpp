/*
 * Tests the YUV to RGB kernels against an integer formula, worked triples and a float matrix, and
 * pins down the written area, refusals, alpha and pitch handling. One case table drives both the
 * formula test and the refusal test, so a kernel added to it gets both. Chosen colours instead go
 * through ConvertTriples, which packs them into a one-row image and reads them back through Order,
 * so results are compared as R, G and B whatever the destination's byte order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "color_test_util.h"
#include "lumi_color.h"
#include "test_image.h"

using colortest::AnyKernel;
using colortest::ExpectRefusals;
using colortest::Snapshot;
using colortest::WrittenBytes;
using lumitest::LumaAt;
using lumitest::RowPtr;
using lumitest::TestImage;
using lumitest::UVAt;

namespace {

struct Rgb {
  int r, g, b;
};

// The five-bit factors written the other way round (v + 13v/32 = 45v/32, u + 25u/32 = 57u/32),
// each term floored by itself.
Rgb Expected(int y, int u, int v) {
  u -= 128;
  v -= 128;
  // C++ integer division truncates toward zero, so negative terms need a real floor. For (100,
  // 127, 128) u is -1 and floor(-11/32) is -1, which makes G 101; truncation would give 0 and
  // leave G at 100.
  auto floor32 = [](int n) { return static_cast<int>(std::floor(n / 32.0)); };
  auto clamp = [](int c) { return c < 0 ? 0 : c > 255 ? 255 : c; };
  // Clamping comes last, on the finished sum: (76, 84, 255) gives R 76 + 127 + 51 = 254, G 76 + 16
  // - 91 = 1 and B 76 - 44 - 35 = -3, which becomes 0.
  return {clamp(y + v + floor32(13 * v)), clamp(y - floor32(11 * u) - floor32(23 * v)), clamp(y + u + floor32(25 * u))};
}

struct ToRgbCase {
  const char* name;
  AnyKernel fn;
  uint32_t src, dst;
  bool row_pairs;  // 4:2:0 walk: an odd last row stays unwritten
  bool pitches;    // planes addressed by their pitches (else packed)
  int min_h;
};


// Binds the alpha so that a three-argument kernel fits AnyKernel. Both values are captured by copy
// because the lambda outlives this call inside the case table.
AnyKernel WithAlpha(McvStatus (*k)(const ImageMatrix*, ImageMatrix*, uint8_t), uint8_t a) {
  return [k, a](const ImageMatrix* s, ImageMatrix* d) { return k(s, d, a); };
}

const std::vector<ToRgbCase>& Cases() {
  // Built on first use and kept until exit, so the returned reference stays valid. The alpha bound
  // here has to match the 0xA7 that the formula test expects in byte 3.
  static const std::vector<ToRgbCase> cases = {
      {"NV21toRGB888", mcvColorNV21toRGB888u8, 0x802, 0x204, true, true, 2},
      {"NV21toBGR888", mcvColorNV21toBGR888u8, 0x802, 0x201, true, true, 2},
      {"NV12toRGB888", mcvColorNV12toRGB888u8, 0x801, 0x204, true, true, 2},
      {"NV12toBGR888", mcvColorNV12toBGR888u8, 0x801, 0x201, true, true, 2},
      {"I420toRGB888", mcvColorI420toRGB888u8, 0x601, 0x204, true, true, 2},
      {"I420toBGR888", mcvColorI420toBGR888u8, 0x601, 0x201, true, true, 2},
      {"YV12toRGB888", mcvColorYV12toRGB888u8, 0x605, 0x204, true, false, 2},
      {"YV12toBGR888", mcvColorYV12toBGR888u8, 0x605, 0x201, true, false, 2},
      {"YUYVtoRGB888", mcvColorYUYVtoRGB888u8, 0x501, 0x204, false, false, 1},
      {"YUYVtoBGR888", mcvColorYUYVtoBGR888u8, 0x501, 0x201, false, false, 1},
      {"LPI422HtoRGBA8888", WithAlpha(mcvColorLPI422HtoRGBA8888u8, 0xA7), 0x803, 0x305, false, true, 2},
      {"LPI422HtoBGRA8888", WithAlpha(mcvColorLPI422HtoBGRA8888u8, 0xA7), 0x803, 0x302, false, true, 2},
      {"I420toRGBA8888", WithAlpha(mcvColorI420toRGBA8888u8, 0xA7), 0x601, 0x305, true, true, 2},
      {"I420toBGRA8888", WithAlpha(mcvColorI420toBGRA8888u8, 0xA7), 0x601, 0x302, true, true, 2},
      {"NV12toRGBA8888", WithAlpha(mcvColorNV12toRGBA8888u8, 0xA7), 0x801, 0x305, true, true, 2},
      {"NV12toBGRA8888", WithAlpha(mcvColorNV12toBGRA8888u8, 0xA7), 0x801, 0x302, true, true, 2},
      {"NV21toRGBA8888", WithAlpha(mcvColorNV21toRGBA8888u8, 0xA7), 0x802, 0x305, true, true, 2},
      {"NV21toBGRA8888", WithAlpha(mcvColorNV21toBGRA8888u8, 0xA7), 0x802, 0x302, true, true, 2},
  };
  return cases;
}

// Byte positions of R, G, B in a destination pixel.
void Order(uint32_t f, int* r, int* g, int* b) {
  const bool rgb_first = f == 0x204 || f == 0x305;
  *r = rgb_first ? 0 : 2;
  *g = 1;
  *b = rgb_first ? 2 : 0;
}

TEST(ColorYuvToRgb, EveryKernelMatchesThePixelFormulaOverItsArea) {
  const int sizes[][2] = {{2, 2}, {16, 2}, {17, 3}, {18, 4}, {33, 5}, {40, 1}, {64, 7}};
  for (const ToRgbCase& c : Cases()) {
    for (auto& sz : sizes) {
      if (sz[1] < c.min_h) continue;
      for (int pad : {0, 9}) {
        // Kernels that assume packed rows would read a padded image at the wrong offsets, so they
        // run with pad 0 only.
        if (pad && !c.pitches) continue;
        SCOPED_TRACE(testing::Message() << c.name << " " << sz[0] << "x" << sz[1] << " pad " << pad);
        TestImage src(c.src, sz[0], sz[1], pad);
        src.FillRandom(sz[0] * 3 + sz[1] * 101 + pad);
        TestImage d0(c.dst, sz[0], sz[1], pad), d1(c.dst, sz[0], sz[1], pad);
        McvStatus r0, r1;
        long written = WrittenBytes(d0, d1, [&](ImageMatrix* d) { return c.fn(src.get(), d); }, &r0, &r1);
        ASSERT_EQ(r0, MCV_OK);
        ASSERT_EQ(r1, MCV_OK);
        const int bpp = (c.dst >> 8) == 3 ? 4 : 3;
        // An odd width loses its last column in each layout, an odd height its last row only when
        // rows go in pairs: 17x3 expects 16x2 pixels from NV12 but 16x3 from YUYV.
        const int32_t wc = sz[0] & ~1, hc = c.row_pairs ? sz[1] & ~1 : sz[1];
        int ri, gi, bi, bad = 0;
        Order(c.dst, &ri, &gi, &bi);
        for (int32_t y = 0; y < hc; ++y)
          for (int32_t x = 0; x < wc; ++x) {
            uint8_t u, v;
            UVAt(*src, x, y, &u, &v);
            const Rgb want = Expected(LumaAt(*src, x, y), u, v);
            const uint8_t* p = RowPtr(*d0, 0, y) + bpp * x;
            if (p[ri] != want.r || p[gi] != want.g || p[bi] != want.b || (bpp == 4 && p[3] != 0xA7)) {
              if (++bad <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
            }
          }
        EXPECT_EQ(bad, 0);
        // The pixel loop doesn't look outside the area, so the byte total must match too: 33x5 in
        // row pairs with three-byte pixels gives 32 * 4 * 3 = 384.
        EXPECT_EQ(written, static_cast<long>(wc) * hc * bpp) << "bytes written";
      }
    }
  }
}

TEST(ColorYuvToRgb, RefusalsWriteNothing) {
  for (const ToRgbCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectRefusals(c.fn, c.src, c.dst, 2, c.min_h);
  }
}

// A one-row YUYV image whose groups hold the given (Y, U, V) triples, both pixels alike.
std::vector<Rgb> ConvertTriples(const std::vector<std::array<int, 3>>& yuv, uint32_t dst_format) {
  // Two pixels share one chroma pair, so each triple takes a four-byte source group and six
  // destination bytes. The fixed step of 6 below means dst_format must be a three-byte format. The
  // checks are EXPECT because a fatal ASSERT can't be used in a function that returns a value.
  const int w = 2 * static_cast<int>(yuv.size());
  TestImage src(0x501, w, 1), dst(dst_format, w, 1);
  for (size_t k = 0; k < yuv.size(); ++k) {
    uint8_t* g = src.get()->plane[0] + 4 * k;
    g[0] = g[2] = static_cast<uint8_t>(yuv[k][0]);
    g[1] = static_cast<uint8_t>(yuv[k][1]);
    g[3] = static_cast<uint8_t>(yuv[k][2]);
  }
  // The alpha argument of 0 has no influence here, since the destination has no fourth byte.
  EXPECT_EQ(mcvColorCvt(src.get(), dst.get(), 0), MCV_OK);
  int ri, gi, bi;
  Order(dst_format, &ri, &gi, &bi);
  std::vector<Rgb> out;
  for (size_t k = 0; k < yuv.size(); ++k) {
    const uint8_t* p = dst.get()->plane[0] + 6 * k;
    out.push_back({p[ri], p[gi], p[bi]});
    EXPECT_EQ(std::memcmp(p, p + 3, 3), 0) << "both pixels of a group alike";
  }
  return out;
}

TEST(ColorYuvToRgb, WorkedTriples) {
  const struct {
    int y, u, v, r, g, b;
  } cases[] = {{100, 127, 128, 100, 101, 98}, {100, 129, 129, 101, 100, 101}, {0, 0, 128, 0, 44, 0},
               {76, 84, 255, 254, 1, 0},      {255, 128, 255, 255, 164, 255}, {0, 128, 0, 0, 92, 0},
               {100, 128, 127, 98, 101, 100}, {0, 0, 0, 0, 136, 0},           {255, 255, 255, 255, 121, 255},
               {128, 128, 128, 128, 128, 128}};
  std::vector<std::array<int, 3>> yuv;
  for (auto& c : cases) yuv.push_back({c.y, c.u, c.v});
  for (uint32_t f : {0x204u, 0x201u}) {
    std::vector<Rgb> got = ConvertTriples(yuv, f);
    for (size_t i = 0; i < yuv.size(); ++i) {
      EXPECT_EQ(got[i].r, cases[i].r) << i;
      EXPECT_EQ(got[i].g, cases[i].g) << i;
      EXPECT_EQ(got[i].b, cases[i].b) << i;
    }
  }
}

TEST(ColorYuvToRgb, StaysWithinRoundingOfFloatBt601AndGrayStaysGray) {
  // Every (Y, U, V) on a grid of step 3 (and the extremes) against the float full-range
  // BT.601 matrix: the five-bit factors and the floors keep each channel within 3.
  std::vector<std::array<int, 3>> yuv;
  // Step 3 lands on both 0 and 255, giving 86 values per channel, but it misses 128. Neutral
  // chroma therefore needs the separate gray ramp added after these loops.
  for (int y = 0; y < 256; y += 3)
    for (int u = 0; u < 256; u += 3)
      for (int v = 0; v < 256; v += 3) yuv.push_back({y, u, v});
  for (int y = 0; y < 256; ++y) yuv.push_back({y, 128, 128});
  std::vector<Rgb> got = ConvertTriples(yuv, 0x204);
  int worst = 0;
  for (size_t i = 0; i < yuv.size(); ++i) {
    const double y = yuv[i][0], u = yuv[i][1] - 128.0, v = yuv[i][2] - 128.0;
    auto clamp = [](double c) { return c < 0 ? 0.0 : c > 255 ? 255.0 : c; };
    const double r = clamp(y + 1.402 * v), g = clamp(y - 0.344136 * u - 0.714136 * v), b = clamp(y + 1.772 * u);
    // Differences are rounded up before the maximum is taken, so a worst of 3 means no channel is
    // off by more than 3.0; a difference of 3.01 would count as 4.
    worst = std::max({worst, int(std::ceil(std::fabs(got[i].r - r))), int(std::ceil(std::fabs(got[i].g - g))),
                      int(std::ceil(std::fabs(got[i].b - b)))});
    // With both chroma terms zero nothing is rounded, so gray has to come back exactly, not just
    // within the tolerance.
    if (yuv[i][1] == 128 && yuv[i][2] == 128) {
      ASSERT_EQ(got[i].r, yuv[i][0]);
      ASSERT_EQ(got[i].g, yuv[i][0]);
      ASSERT_EQ(got[i].b, yuv[i][0]);
    }
  }
  EXPECT_LE(worst, 3);
}

TEST(ColorYuvToRgb, SameColoursWhateverTheSourceLayout) {
  // One picture as NV12, NV21 (pairs swapped) and I420 (pairs split) gives one RGBA image.
  TestImage nv12(0x801, 34, 6);
  nv12.FillRandom(21);
  TestImage nv21(0x802, 34, 6), i420(0x601, 34, 6);
  // One copy moves the whole luma plane, which works only while these images have rows of exactly
  // 34 bytes without padding.
  std::memcpy(nv21.get()->plane[0], nv12.get()->plane[0], 34 * 6);
  std::memcpy(i420.get()->plane[0], nv12.get()->plane[0], 34 * 6);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 17; ++k) {
      // NV12 keeps U at even and V at odd bytes. The 34x6 picture has 3 chroma rows of 17 pairs,
      // hence the row steps of 34 for NV21 and 17 for each I420 plane.
      const uint8_t u = RowPtr(*nv12, 1, j)[2 * k], v = RowPtr(*nv12, 1, j)[2 * k + 1];
      nv21.get()->plane[1][j * 34 + 2 * k] = v;
      nv21.get()->plane[1][j * 34 + 2 * k + 1] = u;
      i420.get()->plane[1][j * 17 + k] = u;
      i420.get()->plane[2][j * 17 + k] = v;
    }
  TestImage a(0x305, 34, 6), b(0x305, 34, 6), c(0x305, 34, 6);
  ASSERT_EQ(mcvColorNV12toRGBA8888u8(nv12.get(), a.get(), 0xFF), MCV_OK);
  ASSERT_EQ(mcvColorNV21toRGBA8888u8(nv21.get(), b.get(), 0xFF), MCV_OK);
  ASSERT_EQ(mcvColorI420toRGBA8888u8(i420.get(), c.get(), 0xFF), MCV_OK);
  EXPECT_EQ(Snapshot(a), Snapshot(b));
  EXPECT_EQ(Snapshot(a), Snapshot(c));
}

TEST(ColorYuvToRgb, AlphaComesFromTheEntryOnlyForFourByteDestinations) {
  TestImage src(0x601, 8, 4), rgba(0x305, 8, 4), bgr(0x201, 8, 4), bgr2(0x201, 8, 4);
  src.FillRandom(2);
  ASSERT_EQ(mcvColorCvt(src.get(), rgba.get(), 0x80), MCV_OK);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(RowPtr(*rgba, 0, y)[4 * x + 3], 0x80);
  // Two different alphas into three-byte images must give identical pixels, which shows that the
  // argument is ignored there.
  ASSERT_EQ(mcvColorCvt(src.get(), bgr.get(), 0x80), MCV_OK);
  ASSERT_EQ(mcvColorCvt(src.get(), bgr2.get(), 0x11), MCV_OK);
  EXPECT_EQ(Snapshot(bgr), Snapshot(bgr2));
}

}  // namespace

namespace {

TEST(ColorYuvToRgb, PackedKernelsIgnoreThePitchFields) {
  // YV12 and YUYV address every plane as packed rows: any pitch values give the same bytes.
  const struct {
    colortest::MatrixKernel fn;
    uint32_t src, dst;
  } cases[] = {{mcvColorYV12toRGB888u8, 0x605, 0x204}, {mcvColorYUYVtoBGR888u8, 0x501, 0x201}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.src);
    TestImage src(c.src, 20, 6), a(c.dst, 20, 6), b(c.dst, 20, 6);
    src.FillRandom(5);
    ASSERT_EQ(c.fn(src.get(), a.get()), MCV_OK);
    ImageMatrix s = src.matrix(), d = b.matrix();
    // Only the copied headers are altered; the pixels still land in b, where Snapshot finds them.
    // 7777 is far from the real row length of 20 pixels, so a kernel that used a pitch would give
    // different bytes or leave the buffer.
    for (int k = 0; k < 3; ++k) s.pitch[k] = d.pitch[k] = 7777;
    ASSERT_EQ(c.fn(&s, &d), MCV_OK);
    EXPECT_EQ(Snapshot(a), Snapshot(b));
  }
}

}  // namespace
