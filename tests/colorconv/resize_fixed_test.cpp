/*
 * Checks the 16.16 fixed-step bilinear resizes for YUYV, RGB, RGBA, NV12 and NV21 against a
 * reference that gives a lower tap and a weight per destination position. Fixed builds those taps
 * once per axis, FixedBilinear blends four samples from them, and chroma is expected as a plain
 * pick from the pair that covers the lower tap. Later tests pin the edge behaviour, flat images
 * and the exact limits at which a call is refused. Positions start at the first sample, so a
 * position at or past the last one is set back to keep a right or lower neighbour.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "resize_reference.h"
#include "test_image.h"

using lumitest::RowPtr;
using lumitest::TestImage;
using resizeref::Fixed;
using resizeref::FixedBilinear;
using resizeref::MutRow;
using resizeref::Tap;

namespace {

// Source size in lower case, destination size in upper case.
struct Size {
  int w, h, W, H;
};
// Shrinking, enlarging, an exact doubling, mixed directions with odd sizes, a source of two rows
// and an unchanged size. Tests of members that refuse dimensions of 2 or less skip the fifth
// entry.
const Size kSizes[] = {{40, 30, 13, 9}, {13, 9, 40, 30}, {4, 4, 8, 8}, {33, 17, 16, 31}, {16, 2, 7, 5}, {9, 9, 9, 9}};

// Raw plane with guard bytes behind it.
struct Plane {
  // The last 32 bytes keep 0x5A as the guard, since the constructor's pattern stops at pitch *
  // rows.
  std::vector<uint8_t> bytes;
  int pitch, rows;
  Plane(int pitch_, int rows_, uint32_t seed) : bytes(pitch_ * rows_ + 32, 0x5A), pitch(pitch_), rows(rows_) {
    // The product is unsigned and wraps, giving a repeatable scattered pattern. Padding at the row
    // ends gets it too.
    for (int i = 0; i < pitch * rows; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* row(int y) const { return bytes.data() + y * pitch; }
  // Detects writes behind the last row only; a write into the padding between rows goes unnoticed
  // here.
  bool guards() const {
    for (int i = 0; i < 32; ++i)
      if (bytes[pitch * rows + i] != 0x5A) return false;
    return true;
  }
};

// The weight belongs to the lower sample, out of 256. The step is one half, so column 6 would sit
// on sample 3, which has no right neighbour. It is set back to sample 2 at full weight, and column
// 7 to sample 2 at half.
TEST(ResizeFixed, EnlargingFourColumnsToEightSetsTheLastPositionsBack) {
  std::vector<Tap> t = Fixed(4, 8);
  const int x[8] = {0, 0, 1, 1, 2, 2, 2, 2}, wt[8] = {256, 128, 256, 128, 256, 128, 256, 128};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(t[i].lo == x[i] && t[i].wt == wt[i]) << i;
  // The gray-from-YUYV member on one row of luma 0, 40, 80, 120 shows the same columns.
  Plane src(8, 2, 0), dst(8, 1, 0);
  // Both source rows get the same luma, so the vertical blend cannot change the result. Column 5
  // gives (80 * 128 + 120 * 128) / 256 = 100, and column 6 falls back to 80.
  for (int i = 0; i < 4; ++i) src.data()[2 * i] = src.data()[8 + 2 * i] = static_cast<uint8_t>(40 * i);
  std::vector<uint8_t> buf(12 * 8);
  ASSERT_EQ(mcvResizeYUYVToYBilinear(buf.data(), buf.size(), src.data(), 4, 2, 8, dst.data(), 8, 1, 8), 0);
  const uint8_t expect[8] = {0, 20, 40, 60, 80, 100, 80, 100};
  EXPECT_EQ(std::memcmp(dst.data(), expect, 8), 0);
}

TEST(ResizeFixed, GrayMembersMatchTheFormula) {
  for (const Size& z : kSizes) {
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
    auto tx = Fixed(z.w, z.W), ty = Fixed(z.h, z.H);
    // YUYV to gray: luma samples two bytes apart.
    Plane yuyv(2 * z.w + 3, z.h, 7), gray(z.W + 1, z.H, 3);
    std::vector<uint8_t> buf(12 * z.W);
    ASSERT_EQ(mcvResizeYUYVToYBilinear(buf.data(), buf.size(), yuyv.data(), z.w, z.h, yuyv.pitch, gray.data(), z.W,
                                       z.H, gray.pitch),
              0);
    // The stride of 2 steps over the chroma bytes, so a member that blended chroma into gray would
    // differ.
    for (int y = 0; y < z.H; ++y)
      for (int x = 0; x < z.W; ++x) ASSERT_EQ(gray.row(y)[x], FixedBilinear(yuyv.data(), yuyv.pitch, 2, tx[x], ty[y]));
    EXPECT_TRUE(gray.guards());
  }
}

TEST(ResizeFixed, RgbMembersInterpolateEveryByteAlike) {
  for (const Size& z : kSizes) {
    // The RGB and RGBA members refuse dimensions of 2 or less, so such sizes cannot be compared
    // here.
    if (z.h <= 2 || z.W <= 2 || z.H <= 2 || z.w <= 2) continue;
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
    auto tx = Fixed(z.w, z.W), ty = Fixed(z.h, z.H);
    for (int c : {3, 4}) {
      Plane src(c * z.w + 1, z.h, c), dst(c * z.W + 2, z.H, 1);
      // The least scratch is 16 bytes per destination column for RGB and 20 for RGBA.
      std::vector<uint8_t> buf((c == 3 ? 16 : 20) * z.W);
      McvStatus r = c == 3 ? mcvResizeRGB888Bilinear(buf.data(), buf.size(), src.data(), z.w, z.h, src.pitch,
                                                     dst.data(), z.W, z.H, dst.pitch)
                           : mcvResizeRGBA8888Bilinear(buf.data(), buf.size(), src.data(), z.w, z.h, src.pitch,
                                                       dst.data(), z.W, z.H, dst.pitch);
      ASSERT_EQ(r, 0);
      // Starting the reference ch bytes in with a stride of c treats each channel as its own gray
      // image, so mixed channels show up.
      for (int y = 0; y < z.H; ++y)
        for (int x = 0; x < z.W; ++x)
          for (int ch = 0; ch < c; ++ch)
            ASSERT_EQ(dst.row(y)[c * x + ch], FixedBilinear(src.data() + ch, src.pitch, c, tx[x], ty[y]));
      EXPECT_TRUE(dst.guards());
    }
    // A region: the same as resizing a copy of the region.
    Plane big(4 * (z.w + 5) + 4, z.h + 3, 9), copy(4 * z.w, z.h, 0), a(4 * z.W, z.H, 0), b(4 * z.W, z.H, 0);
    // The region starts at column 5, row 2, and one more image row lies below it. A tap that
    // strayed outside the region would read bytes that the copy does not have.
    for (int y = 0; y < z.h; ++y) std::memcpy(copy.data() + y * copy.pitch, big.row(y + 2) + 4 * 5, 4 * z.w);
    std::vector<uint8_t> buf(20 * z.W);
    ASSERT_EQ(mcvResizeRGBA8888BilinearFromRegion(buf.data(), buf.size(), big.data(), z.w + 5, z.h + 3, big.pitch,
                                                  a.data(), z.W, z.H, a.pitch, 5, 2, z.w, z.h),
              0);
    ASSERT_EQ(mcvResizeRGBA8888Bilinear(buf.data(), buf.size(), copy.data(), z.w, z.h, copy.pitch, b.data(), z.W, z.H,
                                        b.pitch),
              0);
    // Both planes start with the same pattern and guards, so the whole vectors can be compared.
    EXPECT_EQ(a.bytes, b.bytes);
  }
}

// Luma is blended while chroma is copied from one source pair. The same taps serve both: the lower
// luma tap of an even destination column, rounded down to even, is the byte offset of the pair.
TEST(ResizeFixed, SemiPlanarMembersTakeChromaFromTheCoveringPair) {
  for (const Size& z : kSizes) {
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " -> " << z.W << "x" << z.H);
    auto tx = Fixed(z.w, z.W), ty = Fixed(z.h, z.H);
    std::vector<uint8_t> buf(2 * (4 * z.W + z.W / 2));
    // NV12 raw: chroma behind the luma rows at the same pitch; tight so the guards sit behind.
    const int sp = z.w + 2, dp = z.W;
    // The destination has no padding, so the guard bytes directly follow the last chroma row.
    Plane src(sp, z.h + z.h / 2, 4), dst(dp, z.H + z.H / 2, 0);
    ASSERT_EQ(mcvResizeNV12Bilinear(buf.data(), buf.size(), src.data(), z.w, z.h, sp, dst.data(), z.W, z.H, dp), 0);
    for (int y = 0; y < z.H; ++y)
      for (int x = 0; x < z.W; ++x) ASSERT_EQ(dst.row(y)[x], FixedBilinear(src.data(), sp, 1, tx[x], ty[y]));
    for (int j = 0; j < z.H / 2; ++j)
      for (int k = 0; k < z.W / 2; ++k) {
        // A lower tap of 5 becomes offset 4, the start of its pair. No clamp is needed, as the
        // lower tap stays at least one short of the last row: for 9 rows it reaches 7, which
        // halves to 3, the last of 4 chroma rows.
        const uint8_t* s = src.row(z.h + (ty[2 * j].lo >> 1)) + (tx[2 * k].lo & ~1);
        ASSERT_EQ(dst.row(z.H + j)[2 * k], s[0]);
        ASSERT_EQ(dst.row(z.H + j)[2 * k + 1], s[1]);
      }
    EXPECT_TRUE(dst.guards());

    // NV21 into LPI422H and into YUYV: the same luma, the pair reordered U, V.
    TestImage nv(PIXFMT_NV21, z.w, z.h, 3), lp(PIXFMT_LPI422H, z.W, z.H, 1), yu(PIXFMT_YUYV, z.W, z.H, 2);
    nv.FillRandom(z.w + z.H);
    yu.FillConstant(0xEE);
    ASSERT_EQ(mcvResizeNV21ToLPI422HBilinear(buf.data(), buf.size(), nv.get(), lp.get()), 0);
    // The YUYV member takes only even source sizes, while the LPI422H member accepts odd ones, so
    // only the YUYV checks depend on this.
    const bool even = z.w % 2 == 0 && z.h % 2 == 0;
    EXPECT_EQ(mcvResizeNV21toYUYVBilinear(nv.get(), yu.get(), buf.data(), buf.size()), even ? 0 : -2);
    const ImageMatrix& s = *nv;
    for (int y = 0; y < z.H; ++y) {
      // Both destinations have chroma on every row, so the source chroma row follows from y itself
      // and not from 2 * j as for NV12.
      const uint8_t* vu = RowPtr(s, 1, ty[y].lo >> 1);
      for (int x = 0; x < z.W; ++x) {
        const uint8_t l = FixedBilinear(s.plane[0], s.pitch[0], 1, tx[x], ty[y]);
        ASSERT_EQ(RowPtr(*lp, 0, y)[x], l);
        if (even) {
          ASSERT_EQ(RowPtr(*yu, 0, y)[2 * x], l);
        }
      }
      for (int k = 0; k < z.W / 2; ++k) {
        const int c = tx[2 * k].lo & ~1;
        ASSERT_EQ(RowPtr(*lp, 1, y)[2 * k], vu[c + 1]);
        ASSERT_EQ(RowPtr(*lp, 1, y)[2 * k + 1], vu[c]);
        if (even) {
          // A YUYV group is Y, U, Y, V over four bytes, so U lands at 4k + 1 and V at 4k + 3.
          ASSERT_EQ(RowPtr(*yu, 0, y)[4 * k + 1], vu[c + 1]);
          ASSERT_EQ(RowPtr(*yu, 0, y)[4 * k + 3], vu[c]);
        }
      }
    }
  }
}

TEST(ResizeFixed, YuyvOntoYuyvCopiesChromaFromTheUpperRowAndLeavesAnOddLastColumn) {
  for (const Size& z : {Size{40, 30, 17, 9}, Size{9, 5, 21, 12}, Size{12, 12, 12, 12}}) {
    TestImage src(PIXFMT_YUYV, z.w, z.h, 2), dst(PIXFMT_YUYV, z.W, z.H, 3);
    src.FillRandom(z.W);
    dst.FillConstant(0xEE);
    std::vector<uint8_t> buf(16 * z.W);
    ASSERT_EQ(mcvResizeYUYVToYUYVBilinear(buf.data(), buf.size(), src.matrix().plane[0], z.w, z.h,
                                          src.matrix().pitch[0], dst.matrix().plane[0], z.W, z.H, dst.matrix().pitch[0]),
              0);
    auto tx = Fixed(z.w, z.W), ty = Fixed(z.h, z.H);
    const ImageMatrix& s = *src;
    for (int y = 0; y < z.H; ++y) {
      const uint8_t* d = RowPtr(*dst, 0, y);
      // Luma is written in whole pairs, so a width of 17 gives 16 checked columns.
      for (int x = 0; x < 2 * (z.W / 2); ++x) ASSERT_EQ(d[2 * x], FixedBilinear(s.plane[0], s.pitch[0], 2, tx[x], ty[y]));
      for (int k = 0; k < z.W / 2; ++k) {
        // Two source pixels share a four-byte group, so a lower tap of 7 reads group 3 at byte 12.
        // The row is the upper tap row, with no vertical blend of chroma.
        const uint8_t* g = RowPtr(s, 0, ty[y].lo) + 4 * (tx[2 * k].lo >> 1);
        ASSERT_EQ(d[4 * k + 1], g[1]);
        ASSERT_EQ(d[4 * k + 3], g[3]);
      }
      // With an odd width the last pixel has no partner to form a group, and its two bytes must
      // keep the fill value.
      if (z.W % 2) {
        EXPECT_TRUE(d[2 * z.W - 2] == 0xEE && d[2 * z.W - 1] == 0xEE);
      }
    }
  }
}

// At step 2 the positions 0, 2, 4 and 6 fall exactly on samples with full weight, so halving keeps
// every second sample and averages nothing.
TEST(ResizeFixed, HalvingDecimatesAndEqualSizesRepeatTheNextToLastColumn) {
  Plane src(8, 8, 5), half(4, 4, 0), same(8, 8, 0);
  std::vector<uint8_t> buf(12 * 8 + 64);
  std::vector<uint8_t> nv(8 * 12), nvh(4 * 6);
  // The index wraps at 64 so that the 32 chroma bytes repeat pattern data instead of the guard
  // bytes.
  for (int i = 0; i < 8 * 12; ++i) nv[i] = src.bytes[i % 64];
  ASSERT_EQ(mcvResizeNV12Bilinear(buf.data(), buf.size(), nv.data(), 8, 8, 8, nvh.data(), 4, 4, 4), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(nvh[y * 4 + x], nv[2 * y * 8 + 2 * x]);
  // An equal-size 16.16 resize never reaches the last column or row.
  std::vector<uint8_t> nvs(8 * 12);
  ASSERT_EQ(mcvResizeNV12Bilinear(buf.data(), buf.size(), nv.data(), 8, 8, 8, nvs.data(), 8, 8, 8), 0);
  // Position 7 has no neighbour after it and is set back to 6 at full weight, so the last row and
  // column repeat the ones before. An equal size is therefore not a plain copy here.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(nvs[y * 8 + x], nv[std::min(y, 6) * 8 + std::min(x, 6)]);
  // A source of two rows: every destination row blends rows 0 and 1.
  for (const Tap& t : Fixed(2, 9)) EXPECT_EQ(t.lo, 0);
}

// The channels hold 17, 77, 137 and 197. Weights that do not add up to the full scale, or a
// rounding loss, would shift a value, and a blend across channels would mix them.
TEST(ResizeFixed, ConstantImagesStayConstant) {
  for (const Size& z : kSizes) {
    if (z.w <= 2 || z.h <= 2 || z.W <= 2 || z.H <= 2) continue;
    Plane rgba(4 * z.w, z.h, 0), out(4 * z.W, z.H, 0);
    for (int i = 0; i < 4 * z.w * z.h; ++i) rgba.bytes[i] = static_cast<uint8_t>(17 + 60 * (i % 4));
    std::vector<uint8_t> buf(20 * z.W);
    ASSERT_EQ(mcvResizeRGBA8888Bilinear(buf.data(), buf.size(), rgba.data(), z.w, z.h, rgba.pitch, out.data(), z.W,
                                        z.H, out.pitch),
              0);
    // The rows are tight, so i % 4 is the channel throughout the plane.
    for (int i = 0; i < 4 * z.W * z.H; ++i) ASSERT_EQ(out.bytes[i], 17 + 60 * (i % 4));
  }
}

// The calls run while the table is being built, and the loop afterwards only compares results. The
// wide cases name sources far larger than src holds, so they count on being refused before any
// pixel is read. Their rows would take 2 * 32768 = 65536, 3 * 21846 = 65538 and 4 * 16385 = 65540
// bytes.
TEST(ResizeFixed, RefusesBuffersSizesAndWidthsBeyondTheTables) {
  // The two spare bytes leave room for the case that passes b + 1, which must fail for its
  // alignment although 96 bytes are enough at width 8.
  std::vector<uint8_t> buf(20 * 64 + 2), src(16 * 16 * 4, 0), dst(64 * 64 * 4, 0);
  uint8_t* b = buf.data();
  uint8_t *s = src.data(), *d = dst.data();
  struct Case {
    const char* what;
    McvStatus got, want;
  } cases[] = {
      {"gray buffer short", mcvResizeYUYVToYBilinear(b, 12 * 8 - 1, s, 8, 8, 16, d, 8, 8, 8), -2},
      {"gray null", mcvResizeYUYVToYBilinear(b, 96, nullptr, 8, 8, 16, d, 8, 8, 8), -1},
      {"gray source 1 wide", mcvResizeYUYVToYBilinear(b, 96, s, 1, 8, 16, d, 8, 8, 8), -2},
      {"nv12 buffer short", mcvResizeNV12Bilinear(b, 2 * (32 + 4) - 1, s, 8, 8, 8, d, 8, 8, 8), -2},
      {"nv12 source 1 high", mcvResizeNV12Bilinear(b, 72, s, 8, 1, 8, d, 8, 8, 8), -2},
      {"yuyv buffer short", mcvResizeYUYVToYUYVBilinear(b, 16 * 8 - 1, s, 8, 8, 16, d, 8, 8, 16), -2},
      {"yuyv 32768 wide", mcvResizeYUYVToYUYVBilinear(b, 128, s, 32768, 8, 16, d, 8, 8, 16), -2},
      {"rgb buffer short", mcvResizeRGB888Bilinear(b, 16 * 8 - 1, s, 8, 8, 24, d, 8, 8, 24), -2},
      {"rgb 21846 wide", mcvResizeRGB888Bilinear(b, 128, s, 21846, 8, 24, d, 8, 8, 24), -2},
      {"rgba 16385 wide", mcvResizeRGBA8888Bilinear(b, 160, s, 16385, 8, 32, d, 8, 8, 32), -2},
      {"rgba buffer short", mcvResizeRGBA8888Bilinear(b, 159, s, 8, 8, 32, d, 8, 8, 32), -2},
      {"rgba destination 2 high", mcvResizeRGBA8888Bilinear(b, 160, s, 8, 8, 32, d, 8, 2, 32), -2},
      {"region to the edge", mcvResizeRGBA8888BilinearFromRegion(b, 160, s, 16, 16, 64, d, 8, 8, 32, 4, 4, 12, 12), 0},
      {"region one past", mcvResizeRGBA8888BilinearFromRegion(b, 160, s, 16, 16, 64, d, 8, 8, 32, 5, 4, 12, 12), -2},
      {"region left of image", mcvResizeRGBA8888BilinearFromRegion(b, 160, s, 16, 16, 64, d, 8, 8, 32, -1, 0, 8, 8),
       -2},
      {"region 2 wide", mcvResizeRGBA8888BilinearFromRegion(b, 160, s, 16, 16, 64, d, 8, 8, 32, 0, 0, 2, 8), -2},
      {"misaligned buffer", mcvResizeYUYVToYBilinear(b + 1, 96, s, 8, 8, 16, d, 8, 8, 8), -2},
  };
  // The two edge regions differ by one column: 4 + 12 = 16 just fits the image, while 5 + 12 = 17
  // does not.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // NV21 into YUYV needs even source sizes: 641 wide is refused.
  TestImage nv(PIXFMT_NV21, 641, 4), nv_ok(PIXFMT_NV21, 640, 4), yu(PIXFMT_YUYV, 16, 4);
  EXPECT_EQ(mcvResizeNV21toYUYVBilinear(nv.get(), yu.get(), b, 2 * (64 + 8)), -2);
  // With 16 destination columns the least buffer is 2 * (64 + 8) = 144 bytes, so 143 is refused
  // and 144 accepted.
  EXPECT_EQ(mcvResizeNV21toYUYVBilinear(nv_ok.get(), yu.get(), b, 2 * (64 + 8) - 1), -2);
  EXPECT_EQ(mcvResizeNV21toYUYVBilinear(nv_ok.get(), yu.get(), b, 2 * (64 + 8)), 0);
  // The copied matrix shares the pixels of nv_ok, and only its own chroma pointer is cleared.
  ImageMatrix no_chroma = *nv_ok;
  no_chroma.plane[1] = nullptr;
  EXPECT_EQ(mcvResizeNV21toYUYVBilinear(&no_chroma, yu.get(), b, 2 * (64 + 8)), -1);
  EXPECT_EQ(mcvResizeNV21ToLPI422HBilinear(b, 144, &no_chroma, yu.get()), -1);
}

}  // namespace
