// The exact-step resize bodies (2x up, 2x / 4x / 8x down) against the pixel formula and
// against the table-driven passes, on odd and even sizes, padded pitches and every
// alignment of the row start.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../../colorconv/simd_testing.h"
#include "lumi_colorconv.h"
#include "resize_reference.h"

namespace {

struct Case {
  int w, h, W, H;
};

// Exact steps in both directions, mixed directions, one-off sizes next to them.
const Case kCases[] = {{17, 9, 34, 18},  {64, 33, 128, 66}, {2, 2, 4, 4},    {34, 18, 17, 9},   {64, 48, 32, 24},
                       {130, 66, 65, 33}, {68, 36, 17, 9},  {64, 48, 16, 12}, {136, 72, 17, 9}, {64, 48, 8, 6},
                       {40, 40, 80, 20}, {40, 40, 20, 80},  {35, 18, 17, 9},  {17, 9, 35, 19},  {200, 8, 25, 1},
                       // 2x up both ways with whole vector blocks and a remainder in each row.
                       {100, 7, 200, 14}, {67, 12, 134, 24},
                       // No exact step either way; the vertical weights take many different values.
                       {100, 300, 67, 257}};

// A plane inside a larger run: `align` bytes in, rows `pitch` apart, the run filled with
// random bytes (padding included), so writes outside the rows show up as changed padding.
struct Plane {
  std::vector<uint8_t> run;
  uint8_t* p;
  int pitch;
  Plane(int w, int h, int pad, int align, uint32_t seed) : pitch(w + pad) {
    run.resize(static_cast<size_t>(pitch) * h + align + 64);
    std::mt19937 rng(seed);
    for (auto& b : run) b = static_cast<uint8_t>(rng() >> 24);
    p = run.data() + align;
  }
};

// Destination bytes of gray resize of s (w x h) into a fresh plane, exact bodies on or off.
std::vector<uint8_t> Gray(const Plane& s, const Case& c, int pad, int align, bool exact) {
  Plane d(c.W, c.H, pad, align, 7);
  std::vector<uint8_t> buf(10 * c.W + 16);
  mcvSimdTestEnable(exact ? 1 : 0);
  const McvStatus st = mcvResizeSingleComponentBilinear(buf.data(), static_cast<uint32_t>(buf.size()), s.p, c.w, c.h,
                                                        s.pitch, d.p, c.W, c.H, d.pitch);
  mcvSimdTestEnable(1);
  EXPECT_EQ(st, MCV_OK);
  return d.run;
}

TEST(ResizeExact, GrayMatchesFormulaAndTablePasses) {
  for (const Case& c : kCases)
    for (int pad : {0, 13})
      for (int align = 0; align < 32; align += (pad ? 1 : 7)) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.W << "x" << c.H << " pad " << pad
                                        << " align " << align);
        Plane s(c.w, c.h, pad, align, 100 + c.w * 3 + c.h + align);
        const std::vector<uint8_t> fast = Gray(s, c, pad, (align * 5) & 31, true);
        const std::vector<uint8_t> slow = Gray(s, c, pad, (align * 5) & 31, false);
        ASSERT_EQ(fast, slow);  // padding of the destination included
        const uint8_t* d = fast.data() + ((align * 5) & 31);
        const int dp = c.W + pad;
        int bad = 0;
        for (int y = 0; y < c.H && bad < 3; ++y)
          for (int x = 0; x < c.W && bad < 3; ++x) {
            const uint8_t e = resizeref::CenterBilinear(s.p, s.pitch, c.w, c.h, c.W, c.H, x, y);
            if (d[y * dp + x] != e) {
              ++bad;
              ADD_FAILURE() << "(" << x << "," << y << ") " << int(d[y * dp + x]) << " expected " << int(e);
            }
          }
      }
}

// A 2x upscale to several MiB streams its rows past the cache where a row starts 16-byte
// aligned: in whole 32-byte lines with a head and a tail of 8 to 28 bytes where both rows
// of a pair share their place in a line (pitch 2080), else 16 bytes at a time (other
// pitches give rows of both kinds). The bytes stay those of the table-driven passes, the
// padding included, and of the formula (checked on a sparse grid).
TEST(ResizeExact, LargeUpscaleMatchesTablePasses) {
  const Case c{1030, 1030, 2060, 2060};
  for (int pad : {0, 20, 13})
    for (int align : {0, 16, 8, 3}) {
      SCOPED_TRACE(testing::Message() << "pad " << pad << " align " << align);
      Plane s(c.w, c.h, pad, align, 11 + pad + align);
      // Gray() puts the plane `align` bytes into a vector's run (16-byte aligned).
      const std::vector<uint8_t> fast = Gray(s, c, pad, align, true);
      const std::vector<uint8_t> slow = Gray(s, c, pad, align, false);
      ASSERT_EQ(fast, slow);
      const uint8_t* d = fast.data() + align;
      const int dp = c.W + pad;
      int bad = 0;
      for (int y = 0; y < c.H && bad < 3; y += 7)
        for (int x = y % 97; x < c.W && bad < 3; x += 97) {
          const uint8_t e = resizeref::CenterBilinear(s.p, s.pitch, c.w, c.h, c.W, c.H, x, y);
          if (d[y * dp + x] != e) ++bad, ADD_FAILURE() << "(" << x << "," << y << ")";
        }
    }
}

// An exact 2x downscale is the floored mean of each 2x2 block (an independent form).
TEST(ResizeExact, HalfIsFlooredBlockMean) {
  Plane s(96, 40, 5, 3, 11);
  Plane d(48, 20, 0, 0, 12);
  std::vector<uint8_t> buf(10 * 48);
  ASSERT_EQ(mcvResizeSingleComponentBilinear(buf.data(), static_cast<uint32_t>(buf.size()), s.p, 96, 40, s.pitch,
                                             d.p, 48, 20, d.pitch),
            MCV_OK);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 48; ++x) {
      const uint8_t* q = s.p + 2 * y * s.pitch + 2 * x;
      ASSERT_EQ(d.p[y * d.pitch + x], (q[0] + q[1] + q[s.pitch] + q[s.pitch + 1]) >> 2) << x << "," << y;
    }

  // Row bands of three (and a remainder) write the same plane, padding untouched.
  Plane banded(48, 20, 0, 0, 12);
  ImageMatrix sm{}, dm{};
  sm.format = dm.format = PIXFMT_GRAY;
  sm.width = 96;
  sm.height = 40;
  sm.plane[0] = s.p;
  sm.pitch[0] = s.pitch;
  dm.width = 48;
  dm.height = 20;
  dm.plane[0] = banded.p;
  dm.pitch[0] = banded.pitch;
  for (int first = 0; first < 20; first += 3)
    ASSERT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data(), static_cast<uint32_t>(buf.size()), &sm, &dm, first,
                                                     first + 3 < 20 ? first + 3 : 20),
              MCV_OK);
  EXPECT_EQ(banded.run, d.run);

  // One band alone writes its rows and nothing else.
  Plane alone(48, 20, 0, 0, 12);
  const std::vector<uint8_t> before = alone.run;
  dm.plane[0] = alone.p;
  ASSERT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data(), static_cast<uint32_t>(buf.size()), &sm, &dm, 7, 10),
            MCV_OK);
  for (size_t k = 0; k < alone.run.size(); ++k) {
    const bool inside = k >= 7u * 48 && k < 10u * 48;
    ASSERT_EQ(alone.run[k], inside ? d.run[k] : before[k]) << k;
  }
}

// Gray row bands of every start and length up to 5 rows (odd starts split the row pairs the
// 2x body takes together) give the bytes of the table-driven passes over the whole plane.
TEST(ResizeExact, GrayBandsMatchTablePasses) {
  for (const Case& c : {Case{17, 9, 34, 18}, Case{100, 7, 200, 14}, Case{64, 48, 32, 24}, Case{35, 18, 17, 9}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.W << "x" << c.H);
    Plane s(c.w, c.h, 3, 5, 41);
    const std::vector<uint8_t> want = Gray(s, c, 3, 9, false);
    for (int len = 1; len <= 5; ++len) {
      SCOPED_TRACE(len);
      Plane d(c.W, c.H, 3, 9, 7);
      ImageMatrix sm{}, dm{};
      sm.format = dm.format = PIXFMT_GRAY;
      sm.width = c.w, sm.height = c.h, sm.pitch[0] = s.pitch, sm.plane[0] = s.p;
      dm.width = c.W, dm.height = c.H, dm.pitch[0] = d.pitch, dm.plane[0] = d.p;
      std::vector<uint8_t> buf(10 * c.W + 16);
      for (int first = 0; first < c.H; first += len) {
        const int end = first + len < c.H ? first + len : c.H;
        ASSERT_EQ(mcvResizeSingleComponentBilinearByRows(buf.data(), static_cast<uint32_t>(buf.size()), &sm, &dm,
                                                         first, end),
                  MCV_OK);
      }
      EXPECT_EQ(d.run, want);
    }
  }
}

// NV21 (luma through the exact bodies, chroma pairs picked) and row bands of it.
TEST(ResizeExact, Nv21WholeAndBandsMatchTablePasses) {
  for (const Case& c : kCases) {
    if (c.w < 2 || c.h < 2) continue;
    for (int pad : {0, 6}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.W << "x" << c.H << " pad " << pad);
      const int sp = (c.w | 1) + 1 + pad, dp = (c.W | 1) + 1 + pad;  // even pitches hold whole VU pairs
      Plane sy(c.w, c.h, sp - c.w, 1, 21), suv(c.w, c.h / 2, sp - c.w, 2, 22);
      ImageMatrix s{};
      s.format = PIXFMT_NV21;
      s.width = c.w;
      s.height = c.h;
      s.plane[0] = sy.p;
      s.plane[1] = suv.p;
      s.pitch[0] = s.pitch[1] = sp;
      std::vector<uint8_t> out[3];
      for (int mode = 0; mode < 3; ++mode) {
        Plane dy(c.W, c.H, dp - c.W, 3, 31), duv(c.W, c.H / 2 + 1, dp - c.W, 5, 32);
        ImageMatrix d = s;
        d.width = c.W;
        d.height = c.H;
        d.plane[0] = dy.p;
        d.plane[1] = duv.p;
        d.pitch[0] = d.pitch[1] = dp;
        std::vector<uint8_t> buf(12 * c.W + 16);
        const uint32_t size = static_cast<uint32_t>(buf.size());
        mcvSimdTestEnable(mode == 1 ? 0 : 1);
        if (mode == 2) {
          // Bands of two rows and an odd remainder, as the workers take them.
          for (int first = 0; first < c.H; first += 2) {
            const int end = first + 2 < c.H ? first + 2 : c.H;
            ASSERT_EQ(mcvResizeNV21BilinearByRows(buf.data(), size, &s, &d, first, end), MCV_OK);
          }
        } else {
          ASSERT_EQ(mcvResizeNV21Bilinear(buf.data(), size, &s, &d), MCV_OK);
        }
        mcvSimdTestEnable(1);
        out[mode] = dy.run;
        out[mode].insert(out[mode].end(), duv.run.begin(), duv.run.end());
      }
      EXPECT_EQ(out[0], out[1]);
      EXPECT_EQ(out[2], out[1]);
    }
  }
}

}  // namespace
