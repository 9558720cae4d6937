/*
 * Checks the bilinear resizes among gray, I420, YV12, NV21 and LPI422H images against a plain
 * per-pixel formula, and their chroma against source samples picked by separately computed
 * indices. A test fills a source with seeded random bytes, passes a scratch buffer sized from the
 * destination width, and compares the output sample by sample. The expected status is 0 for
 * success, -1 for a null pointer and -2 for a refused size or buffer. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::RowPtr;
using lumitest::TestImage;
using resizeref::Center;
using resizeref::MutRow;

namespace {

// The scratch buffer needs 10 bytes per destination column, so 190 is the least for width 19. The
// calls that must write nothing come first, and the snapshot taken before them shows that the
// destination stayed as it was.
TEST(ResizeBilinear, SingleComponentMatchesTheFormulaAndChecksItsBuffer) {
  TestImage src(PIXFMT_GRAY, 45, 29, 3), dst(PIXFMT_GRAY, 19, 37, 2);
  src.FillRandom(2);
  dst.FillConstant(9);
  std::vector<uint8_t> buf(10 * 19);
  const ImageMatrix& s = *src;
  ImageMatrix& d = *dst;
  auto before = resizeref::Snapshot(dst);
  EXPECT_EQ(mcvResizeSingleComponentBilinear(buf.data(), 10 * 19 - 1, s.plane[0], 45, 29, s.pitch[0], d.plane[0], 19,
                                             37, d.pitch[0]),
            -2);
  // A destination of zero rows counts as done and gives 0, unlike a source of zero columns, which
  // gives -2.
  EXPECT_EQ(mcvResizeSingleComponentBilinear(buf.data(), 190, s.plane[0], 45, 29, s.pitch[0], d.plane[0], 19, 0,
                                             d.pitch[0]),
            0);
  EXPECT_EQ(mcvResizeSingleComponentBilinear(nullptr, 190, s.plane[0], 45, 29, s.pitch[0], d.plane[0], 19, 37,
                                             d.pitch[0]),
            -1);
  // A source without columns or rows has nothing to map.
  EXPECT_EQ(mcvResizeSingleComponentBilinear(buf.data(), 190, s.plane[0], 0, 29, s.pitch[0], d.plane[0], 19, 37,
                                             d.pitch[0]),
            -2);
  EXPECT_EQ(resizeref::Snapshot(dst), before);
  ASSERT_EQ(mcvResizeSingleComponentBilinear(buf.data(), 190, s.plane[0], 45, 29, s.pitch[0], d.plane[0], 19, 37,
                                             d.pitch[0]),
            0);
  for (int y = 0; y < 37; ++y)
    for (int x = 0; x < 19; ++x)
      ASSERT_EQ(RowPtr(d, 0, y)[x], resizeref::CenterBilinear(s.plane[0], s.pitch[0], 45, 29, 19, 37, x, y));
  // One-row and one-column sources are resized too (every tap is the same sample).
  TestImage line(PIXFMT_GRAY, 1, 1);
  // With a single sample any pair of weights gives 123 back. The last pixel, column 18 of row 36,
  // is the one that would show a position running off the source.
  MutRow(*line, 0, 0)[0] = 123;
  ASSERT_EQ(mcvResizeSingleComponentBilinear(buf.data(), 190, line.matrix().plane[0], 1, 1, 1, d.plane[0], 19, 37,
                                             d.pitch[0]),
            0);
  EXPECT_EQ(RowPtr(d, 0, 36)[18], 123);
}

// Expected I420 chroma sample k of chroma row j of plane p.
uint8_t ExpectI420Chroma(const ImageMatrix& s, int p, int W, int H, int k, int j) {
  // Chroma is picked, not blended: the lower luma tap of destination column 2k is halved to find
  // the source column. The clamp guards odd widths: 17 columns have 8 chroma samples, so a tap of
  // 16 would halve to 8, one past the last index 7.
  int c = std::min(Center(s.width, W, 2 * k).lo / 2, s.width / 2 - 1);
  int r = std::min(Center(s.height, H, 2 * j).lo / 2, s.height / 2 - 1);
  // The chroma pitch is taken as half the luma pitch, so this holds only for images built with
  // Pitches::kFromLuma.
  return s.plane[p][r * (s.pitch[0] / 2) + c];
}

// Plane p of the output is compared with plane p of the source in both formats, so a resize that
// crossed U and V for one of them would fail. The sizes cover shrinking, enlarging, odd dimensions
// and an unchanged size.
TEST(ResizeBilinear, I420AndYv12KeepEachPlaneInItsPlace) {
  struct Z {
    int w, h, W, H;
  } sizes[] = {{40, 30, 16, 12}, {17, 9, 33, 19}, {64, 48, 64, 48}, {33, 35, 9, 7}};
  for (uint32_t f : {PIXFMT_I420, PIXFMT_YV12})
    for (const Z& z : sizes) {
      SCOPED_TRACE(testing::Message() << f << " " << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
      TestImage src(f, z.w, z.h, 2, false, TestImage::Pitches::kFromLuma);
      TestImage dst(f, z.W, z.H, 4, false, TestImage::Pitches::kFromLuma);
      src.FillRandom(z.w * z.H);
      // Random destination bytes make a sample that was never written very likely to differ from
      // the expected one.
      dst.FillRandom(1);
      std::vector<uint8_t> buf(12 * z.W);
      ASSERT_EQ(mcvResizeI420Bilinear(buf.data(), buf.size(), src.get(), dst.get()), 0);
      const ImageMatrix& s = *src;
      for (int y = 0; y < z.H; ++y)
        for (int x = 0; x < z.W; ++x)
          ASSERT_EQ(RowPtr(*dst, 0, y)[x], resizeref::CenterBilinear(s.plane[0], s.pitch[0], z.w, z.h, z.W, z.H, x, y));
      for (int p = 1; p <= 2; ++p)
        for (int j = 0; j < z.H / 2; ++j)
          for (int k = 0; k < z.W / 2; ++k)
            ASSERT_EQ(dst.matrix().plane[p][j * (dst.matrix().pitch[0] / 2) + k], ExpectI420Chroma(s, p, z.W, z.H, k, j))
                << "plane " << p << " " << k << "," << j;
      // At equal sizes the resize must reduce to an exact copy, chroma included.
      if (z.w == z.W && z.h == z.H) {
        EXPECT_EQ(lumitest::CompareAreas(s, 0, 0, *dst, 0, 0, z.w, z.h), 0);
      }
    }
  TestImage a(PIXFMT_I420, 16, 16), b(PIXFMT_I420, 8, 8);
  std::vector<uint8_t> buf(96);
  // Copying the ImageMatrix copies the plane pointers, so clearing one here leaves b usable for
  // the next call.
  ImageMatrix no_v = *b;
  no_v.plane[2] = nullptr;
  EXPECT_EQ(mcvResizeI420Bilinear(buf.data(), 96, a.get(), &no_v), -1);
  // The least buffer is 12 bytes per destination column, 12 * 8 = 96, so 95 must be refused.
  EXPECT_EQ(mcvResizeI420Bilinear(buf.data(), 95, a.get(), b.get()), -2);
}

TEST(ResizeBilinear, Nv21SameSizeCopiesAndOddHeightsKeepToThePlane) {
  TestImage src(PIXFMT_NV21, 30, 20, 3), same(PIXFMT_NV21, 30, 20);
  src.FillRandom(11);
  // Sized for the wider destination of 30 columns, 360 bytes. The 15-wide one needs 180, which is
  // why 179 is refused at the end.
  std::vector<uint8_t> buf(12 * 30);
  ASSERT_EQ(mcvResizeNV21Bilinear(buf.data(), buf.size(), src.get(), same.get()), 0);
  EXPECT_EQ(lumitest::CompareAreas(*src, 0, 0, *same, 0, 0, 30, 20), 0);
  // Odd destination height: H luma rows, H >> 1 chroma rows, nothing behind the plane.
  TestImage odd(PIXFMT_NV21, 15, 7);
  ASSERT_EQ(mcvResizeNV21Bilinear(buf.data(), buf.size(), src.get(), odd.get()), 0);
  EXPECT_TRUE(odd.GuardsIntact());
  EXPECT_EQ(mcvResizeNV21Bilinear(buf.data(), 12 * 15 - 1, src.get(), odd.get()), -2);
}

// Planes of an into-I420 resize.
struct I420Out {
  std::vector<uint8_t> y, u, v;
  // The planes are tight, with odd sizes rounded down for chroma.
  I420Out(int W, int H) : y(W * H, 0xEE), u((W / 2) * (H / 2), 0xEE), v((W / 2) * (H / 2), 0xEE) {}
};

// Two worked cases pin single samples by hand before the loops check the whole chroma planes.
// Shrinking 640 to 300 maps 320 source pairs to 150 columns with step 139810, so column 149 lands
// at 20831690, which shifted right by 16 is pair 317.
TEST(ResizeBilinear, IntoI420StepsPickTheWorkedPairsAndRows) {
  struct Case {
    int w, h, W, H;
    int k, pair, j, row;  // destination chroma column k reads source pair; row j reads source chroma row
  } nv21[] = {{640, 480, 320, 240, 7, 14, 9, 18}, {640, 480, 300, 200, 149, 317, 99, 237}};
  for (const Case& c : nv21) {
    TestImage src(PIXFMT_NV21, c.w, c.h);
    src.FillRandom(21);
    I420Out o(c.W, c.H);
    // For width 320 this is 2 * (160 + 1600) = 3520 bytes, the least the NV21 path accepts.
    std::vector<uint8_t> buf(2 * (c.W / 2 + 5 * c.W));
    const ImageMatrix& s = *src;
    ASSERT_EQ(mcvResizeNV21ToI420Bilinear(buf.data(), buf.size(), s.plane[0], s.pitch[0], s.plane[1], s.pitch[1],
                                          c.w, c.h, o.y.data(), c.W, o.u.data(), c.W / 2, o.v.data(), c.W / 2, c.W,
                                          c.H),
              0);
    // NV21 stores V first in a pair, so the V plane takes the even byte and the U plane the odd
    // one.
    EXPECT_EQ(o.v[c.j * (c.W / 2) + c.k], RowPtr(s, 1, c.row)[2 * c.pair]);
    EXPECT_EQ(o.u[c.j * (c.W / 2) + c.k], RowPtr(s, 1, c.row)[2 * c.pair + 1]);
    for (int y = 0; y < c.H; y += 37)
      for (int x = 0; x < c.W; x += 13)
        ASSERT_EQ(o.y[y * c.W + x], resizeref::CenterBilinear(s.plane[0], s.pitch[0], c.w, c.h, c.W, c.H, x, y));
    // Every chroma sample by the rounded 16.16 steps, kept inside the source.
    const uint32_t cw = c.W / 2, ch = c.H / 2, sw = c.w / 2, sh = c.h / 2;
    // Adding half the divisor before dividing rounds the step to nearest; W / 4 is half of the
    // chroma width W / 2.
    const uint32_t sx = ((sw << 16) + c.W / 4) / cw, sy = ((sh << 16) + c.H / 4) / ch;
    for (uint32_t j = 0; j < ch; ++j)
      for (uint32_t k = 0; k < cw; ++k) {
        const uint32_t pair = std::min((k * sx) >> 16, sw - 1), row = std::min((j * sy) >> 16, sh - 1);
        ASSERT_EQ(o.v[j * cw + k], RowPtr(s, 1, row)[2 * pair]);
        ASSERT_EQ(o.u[j * cw + k], RowPtr(s, 1, row)[2 * pair + 1]);
      }
  }
  // LPI422H onto its own size: chroma row j reads source chroma row 2 j, column k pair k.
  TestImage src(PIXFMT_LPI422H, 640, 480);
  src.FillRandom(5);
  I420Out o(640, 480);
  std::vector<uint8_t> buf(10 * 640);
  const ImageMatrix& s = *src;
  ASSERT_EQ(mcvResizeLPI422HToI420Bilinear(buf.data(), buf.size(), s.plane[0], s.pitch[0], s.plane[1], s.pitch[1], 640,
                                           480, o.y.data(), 640, o.u.data(), 320, o.v.data(), 320, 640, 480),
            0);
  for (int j = 0; j < 240; j += 7)
    for (int k = 0; k < 320; k += 11) {
      // LPI422H stores U first, the reverse of NV21. It also has a chroma row for each luma row,
      // so halving to 240 rows skips every second one.
      ASSERT_EQ(o.u[j * 320 + k], RowPtr(s, 1, 2 * j)[2 * k]);
      ASSERT_EQ(o.v[j * 320 + k], RowPtr(s, 1, 2 * j)[2 * k + 1]);
    }
  EXPECT_EQ(std::memcmp(o.y.data(), s.plane[0], 640), 0);
}

// The accepted case differs from each refused one in a single argument, so a refusal can be put
// down to that argument alone. At width 16 the least buffer is 2 * (8 + 80) = 176 bytes.
TEST(ResizeBilinear, IntoI420RefusesSmallSizesBuffersAndNullPlanes) {
  std::vector<uint8_t> src(64 * 64, 1), y(16 * 16), u(64), v(64), buf(2 * (8 + 80));
  struct Case {
    const char* what;
    uint32_t size, sw, sh, dw, dh;
    bool null_v;
    McvStatus code;
  } cases[] = {{"source 2 wide", 176, 2, 16, 16, 16, false, -2}, {"destination 2 high", 176, 16, 16, 16, 2, false, -2},
               {"buffer short", 175, 16, 16, 16, 16, false, -2},  {"null V plane", 176, 16, 16, 16, 16, true, -1},
               {"accepted", 176, 16, 16, 16, 16, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mcvResizeNV21ToI420Bilinear(buf.data(), c.size, src.data(), 64, src.data() + 64 * 32, 64, c.sw, c.sh,
                                          y.data(), 16, u.data(), 8, c.null_v ? nullptr : v.data(), 8, c.dw, c.dh),
              c.code);
  }
  // The LPI422H path needs only 10 bytes per destination column, so its limit at width 16 is 160
  // instead of 176.
  EXPECT_EQ(mcvResizeLPI422HToI420Bilinear(buf.data(), 159, src.data(), 64, src.data(), 64, 16, 16, y.data(), 16,
                                           u.data(), 8, v.data(), 8, 16, 16),
            -2);
  EXPECT_EQ(mcvResizeLPI422HToI420Bilinear(buf.data(), 160, src.data(), 64, nullptr, 64, 16, 16, y.data(), 16,
                                           u.data(), 8, v.data(), 8, 16, 16),
            -1);
}

}  // namespace
