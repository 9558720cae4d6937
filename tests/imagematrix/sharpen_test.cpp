/*
 * Tests NLS_MPL_Sharppen, which sharpens the luma of packed two-byte pixels in place. LumaByte
 * finds a pixel's luma in its row, and Reference computes the expected area from it by a blur and
 * a push away from the blur. Since the call overwrites its input, the tests fill a second image
 * from the same seed and use it as the untouched original.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Byte of pixel x's luma inside its row, from the sharpening's own table.
int LumaByte(uint32_t f, int x) {
  int even, odd;
  switch (f) {
    case 0x501: case 0x502: even = 0, odd = 2; break;
    case 0x503: case 0x504: even = 1, odd = 3; break;
    case 0x505: case 0x506: even = 2, odd = 0; break;
    case 0x507: case 0x508: even = 3, odd = 1; break;
    default: even = 0, odd = 1; break;
  }
  // Four bytes hold two pixels. For 0x503, pixel 5 is the odd one of the third group: 2 * 4 + 3 =
  // 11. For 0x509 it is byte 9.
  return (x / 2) * 4 + (x % 2 ? odd : even);
}

// The whole-area computation written plainly: 2-D blur, then the push away from it.
std::vector<uint8_t> Reference(const ImageMatrix& m, int l, int t, int w, int h, int s) {
  auto Y = [&](int x, int y) { return static_cast<int>(RowPtr(m, 0, t + y)[LumaByte(m.format, l + x)]); };
  std::vector<int> hb(w * h);
  // The horizontal pass covers all rows, since the vertical pass reads two rows up and down. Each
  // pass truncates on its own, so merging them into one division would change results.
  for (int y = 0; y < h; ++y)
    for (int x = 2; x < w - 2; ++x)
      hb[y * w + x] = (Y(x - 2, y) + 4 * Y(x - 1, y) + 6 * Y(x, y) + 4 * Y(x + 1, y) + Y(x + 2, y)) >> 4;
  std::vector<uint8_t> out(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[y * w + x] = static_cast<uint8_t>(Y(x, y));
  // th is the difference a pixel must exceed to be changed, and it falls as strength grows: 4 at
  // 24, 2 at 50, 0 at 100. At 130 it is -1, so every inner pixel passes, though a difference of 0
  // still adds nothing.
  const long g = 10L * s, th = 4 - (4L * s) / 100;
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) {
      int blur = (hb[(y - 2) * w + x] + hb[(y + 2) * w + x] + 4 * (hb[(y - 1) * w + x] + hb[(y + 1) * w + x]) +
                  6 * hb[y * w + x]) >> 4;
      long d = Y(x, y) - blur;
      if (d > th || -d > th) {
        // The quotient rounds towards minus infinity. With d = -1 and g = 240 the step is -1,
        // where integer division would give 0.
        long v = Y(x, y) + static_cast<long>(std::floor(static_cast<double>(d * g) / 256.0));
        out[y * w + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  return out;
}

TEST(ImageMatrixSharpen, MatchesAPlainComputationAndTouchesOnlyAreaLuma) {
  const uint32_t formats[] = {0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508, 0x509};
  const ImageRect rects[] = {{0, 0, 40, 24}, {6, 3, 37, 20}, {5, 2, 30, 9}};
  for (uint32_t f : formats) {
    for (const ImageRect& r : rects) {
      for (int s : {24, 50, 100, 130}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " strength " << s << " rect "
                                        << r.left << "," << r.top);
        HeapLeakCheck leaks;
        TestImage img(f, 40, 24, 4);
        img.FillRandom(f + s);
        TestImage before(f, 40, 24, 4);
        before.FillRandom(f + s);
        // The width is cut to a multiple of 4: the area from 6 to 37 is 31 wide, and 28 columns
        // are sharpened. The rest must stay as it was.
        const int w = (r.right - r.left) & ~3, h = r.bottom - r.top;
        std::vector<uint8_t> want = Reference(*before, r.left, r.top, w, h, s);
        const bool whole = r.left == 0 && r.top == 0 && r.right == 40 && r.bottom == 24;
        ASSERT_EQ(NLS_MPL_Sharppen(img.get(), whole ? nullptr : &r, s, nullptr), 0);
        // Every byte outside the area's luma keeps its value.
        std::vector<bool> luma(40 * 2 * 24, false);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const int b = LumaByte(f, r.left + x);
            luma[(r.top + y) * 80 + b] = true;
            ASSERT_EQ(RowPtr(*img, 0, r.top + y)[b], want[y * w + x]) << x << "," << y;
          }
        // Each row has 80 bytes of pixels; going on to 88 also compares the padding after them.
        for (int y = 0; y < 24; ++y)
          for (int b = 0; b < 88; ++b)
            if (b >= 80 || !luma[y * 80 + b]) {
              ASSERT_EQ(RowPtr(*img, 0, y)[b], RowPtr(*before, 0, y)[b]) << "byte " << b << " row " << y;
            }
      }
    }
  }
}

TEST(ImageMatrixSharpen, FlatImagesZeroStrengthAndSmallAreasStayUnchanged) {
  TestImage img(0x501, 32, 16);
  img.FillConstant(120);
  for (uint32_t s : {1u, 50u, 100u, 250u})
    ASSERT_EQ(NLS_MPL_Sharppen(img.get(), nullptr, s, nullptr), 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(RowPtr(*img, 0, 8)[i], 120);

  TestImage rnd(0x501, 32, 16);
  rnd.FillRandom(3);
  TestImage copy(0x501, 32, 16);
  copy.FillRandom(3);
  const long before = MMemTestAllocCount(nullptr);
  EXPECT_EQ(NLS_MPL_Sharppen(rnd.get(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(MMemTestAllocCount(nullptr), before) << "strength 0 allocates nothing";
  // The outer two rows and columns of an area are not changed, so a height or width of 4 leaves no
  // inner pixel.
  const ImageRect low{0, 0, 32, 4}, narrow{0, 0, 4, 16};
  EXPECT_EQ(NLS_MPL_Sharppen(rnd.get(), &low, 100, nullptr), 0);
  EXPECT_EQ(NLS_MPL_Sharppen(rnd.get(), &narrow, 100, nullptr), 0);
  for (int y = 0; y < 16; ++y) ASSERT_EQ(std::memcmp(RowPtr(*rnd, 0, y), RowPtr(*copy, 0, y), 64), 0);
}

TEST(ImageMatrixSharpen, ABrightDotGetsBrighterAndItsNeighboursDarker) {
  TestImage img(0x501, 16, 12);
  img.FillConstant(100);
  img.get()->plane[0][6 * img.get()->pitch[0] + LumaByte(0x501, 8)] = 200;
  ASSERT_EQ(NLS_MPL_Sharppen(img.get(), nullptr, 100, nullptr), 0);
  // By the reference formula the blur here is 113, so d is 87 and the push 87000 / 256 = 339,
  // clamped to 255. The left neighbour has blur 109 and falls to 64.
  EXPECT_EQ(LumaAt(*img, 8, 6), 255);
  EXPECT_LT(LumaAt(*img, 7, 6), 100);
  EXPECT_LT(LumaAt(*img, 8, 5), 100);
  EXPECT_LT(LumaAt(*img, 10, 6), 100);
  EXPECT_EQ(LumaAt(*img, 11, 6), 100) << "beyond the blur's reach";
}

TEST(ImageMatrixSharpen, Refusals) {
  TestImage img(0x501, 16, 12);
  img.FillRandom(1);
  EXPECT_EQ(NLS_MPL_Sharppen(nullptr, nullptr, 10, nullptr), 2);
  TestImage nv(0x802, 16, 12);
  EXPECT_EQ(NLS_MPL_Sharppen(nv.get(), nullptr, 10, nullptr), 3);
  const ImageRect outside{4, 4, 17, 12}, negative{-2, 0, 8, 8};
  EXPECT_EQ(NLS_MPL_Sharppen(img.get(), &outside, 10, nullptr), 2);
  EXPECT_EQ(NLS_MPL_Sharppen(img.get(), &negative, 10, nullptr), 2);
  ManagedBlock mem(4096);
  TestImage copy(0x501, 16, 12);
  copy.FillRandom(1);
  ExpectEveryAllocationFailureClean(mem, [&] {
    int res = NLS_MPL_Sharppen(img.get(), nullptr, 60, mem);
    // Code 4 reports a failed allocation. The image must then still hold its original pixels, so
    // memory has to be obtained before the first one is written.
    if (res == 4) {
      for (int y = 0; y < 12; ++y) EXPECT_EQ(std::memcmp(RowPtr(*img, 0, y), RowPtr(*copy, 0, y), 32), 0);
    }
    return res;
  }, [] {});
}

}  // namespace
