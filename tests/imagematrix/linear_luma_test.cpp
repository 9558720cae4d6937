/*
 * Checks three luma operations against small reference formulas: adding a linear ramp, scaling
 * blocks of columns or rows by a list of gains, and scaling an area by a single gain. The pixel
 * comparisons fill two images from the same seed, run the call on one and work out the wanted
 * value from the other, so pixels outside the area are checked too. Return codes 0, 2, 3 and 4
 * stand for success, bad arguments, a refused format and failed memory. Forced allocation failures
 * outlive the call they are meant for, so the tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Reads columns 0 to 3 of row 0, so the image must be at least four pixels wide.
std::vector<int> Row4(TestImage& img) {
  std::vector<int> v;
  for (int x = 0; x < 4; ++x) v.push_back(LumaAt(*img, x, 0));
  return v;
}

TEST(ImageMatrixLinearLuma, AddRampWorkedRows) {
  struct Case {
    uint8_t fill;
    int amount, dir;
    std::vector<int> want;
  };
  // Direction 0 gives the first pixel the full amount and direction 1 gives it nothing. For 60
  // with -100 in direction 0 the sums are -40, -15, 10 and 35, and the two negative ones clamp to
  // 0.
  const Case cases[] = {{100, 100, 0, {200, 175, 150, 125}},
                        {100, 100, 1, {100, 125, 150, 175}},
                        {60, -100, 0, {0, 0, 10, 35}},
                        {250, 100, 1, {250, 255, 255, 255}}};
  for (const Case& c : cases) {
    TestImage img(0x701, 4, 1);
    img.FillConstant(c.fill);
    ASSERT_EQ(NLS_MPL_LinearAddY(img.get(), nullptr, c.amount, c.dir, nullptr), 0);
    EXPECT_EQ(Row4(img), c.want) << c.amount << " dir " << c.dir;
  }
}

// Reference: luma (x, y) of the area plus a x (n - k) / n or a x k / n, clamped.
int RampRef(int p, int amount, int dir, int k, int n) {
  // The product comes before the division, which truncates toward zero. It is formed in int, so
  // this reference suits small amounts only.
  const int add = (dir == 0 || dir == 2) ? amount * (n - k) / n : amount * k / n;
  return std::max(0, std::min(255, p + add));
}

TEST(ImageMatrixLinearLuma, AddRampChangesOnlyTheAreaLumaOfEveryFamily) {
  // The area is 11 columns by 7 rows, and -77 divides evenly by both: the ramp moves by exactly 7
  // per column or 11 per row, so rounding has no part in the expected values.
  const ImageRect r{3, 2, 14, 9};
  for (uint32_t fmt : {0x701u, 0x601u, 0x802u, 0x804u, 0x501u, 0x503u, 0x506u, 0x507u})
    for (int dir = 0; dir < 4; ++dir) {
      SCOPED_TRACE(testing::Message() << std::hex << fmt << std::dec << " dir " << dir);
      TestImage img(fmt, 17, 11, 3), orig(fmt, 17, 11, 3);
      img.FillRandom(fmt + dir);
      orig.FillRandom(fmt + dir);
      ASSERT_EQ(NLS_MPL_LinearAddY(img.get(), &r, -77, dir, nullptr), 0);
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 17; ++x) {
          const int p = LumaAt(*orig, x, y);
          // Right and bottom are exclusive, so the last changed pixel is column 13, row 8.
          const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
          const int want = !in ? p
                           : dir < 2 ? RampRef(p, -77, dir, x - r.left, r.right - r.left)
                                     : RampRef(p, -77, dir, y - r.top, r.bottom - r.top);
          ASSERT_EQ(LumaAt(*img, x, y), want) << x << "," << y;
          if (fmt != 0x701) {
            uint8_t a[2], b[2];
            lumitest::ChromaAt(*img, x, y, a);
            lumitest::ChromaAt(*orig, x, y, b);
            ASSERT_TRUE(a[0] == b[0] && a[1] == b[1]) << x << "," << y;
          }
        }
    }
}

TEST(ImageMatrixLinearLuma, AddRampOnYYUVCoversWholeGroups) {
  // Three pixels from left 0 grow to two groups: bytes 0, 1, 4, 5 change; from left 1 the
  // area starts at the group holding column 1.
  struct Case {
    ImageRect r;
    std::vector<int> changed;
  };
  // Two pixels share four bytes, luma first, so group g has its luma at bytes 4g and 4g + 1. The
  // area from 2 to 4 is exactly group 1, hence bytes 4 and 5.
  const Case cases[] = {{{0, 0, 3, 1}, {0, 1, 4, 5}}, {{1, 0, 3, 1}, {0, 1, 4, 5}}, {{2, 0, 4, 1}, {4, 5}}};
  for (const Case& c : cases) {
    TestImage img(0x509, 6, 1);
    img.FillConstant(100);
    // The area is one row high, so k = 0 and n = 1 give 40 x 1 / 1 = 40: no touched byte can keep
    // the value 100 and be missed below.
    ASSERT_EQ(NLS_MPL_LinearAddY(img.get(), &c.r, 40, 2, nullptr), 0);  // +40 on row 0
    std::vector<int> changed;
    for (int b = 0; b < 12; ++b)
      if (RowPtr(*img, 0, 0)[b] != 100) changed.push_back(b);
    EXPECT_EQ(changed, c.changed) << c.r.left << ".." << c.r.right;
  }
  // An odd width: the whole image still fits its rows (the last group's luma bytes).
  TestImage odd(0x509, 5, 2);
  odd.FillConstant(10);
  EXPECT_EQ(NLS_MPL_LinearAddY(odd.get(), nullptr, 20, 3, nullptr), 0);
  // Direction 3 over two rows adds 20 x 0 / 2 = 0 to row 0 and 20 x 1 / 2 = 10 to row 1.
  EXPECT_EQ(LumaAt(*odd, 4, 0), 10);
  EXPECT_EQ(LumaAt(*odd, 4, 1), 20);
}

TEST(ImageMatrixLinearLuma, AddRampRefusals) {
  TestImage img(0x701, 8, 4), rgb(0x201, 8, 4);
  img.FillRandom(3);
  // The snapshot is compared after all the refused calls, so none of them may write before its
  // arguments are checked.
  const std::vector<uint8_t> before = img.Snapshot();
  const ImageRect empty{2, 0, 2, 4}, outside{0, 0, 9, 4};
  EXPECT_EQ(NLS_MPL_LinearAddY(img.get(), nullptr, 50, 4, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearAddY(img.get(), nullptr, 50, -1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearAddY(img.get(), &empty, 50, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearAddY(img.get(), &outside, 50, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearAddY(nullptr, nullptr, 50, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearAddY(rgb.get(), nullptr, 50, 0, nullptr), 3);
  EXPECT_EQ(img.Snapshot(), before);
  ManagedBlock mem(4096);
  ExpectEveryAllocationFailureClean(mem, [&] { return NLS_MPL_LinearAddY(img.get(), nullptr, 5, 1, mem); },
                                    [] {});
  // Huge amounts do not overflow the ramp: everything saturates.
  EXPECT_EQ(NLS_MPL_LinearAddY(img.get(), nullptr, 2000000000, 2, nullptr), 0);
  // Row 0 of four rows takes the whole amount, and 2000000000 x 4 does not fit in 32 bits. A
  // wrapped product could come out negative and give 0 here instead of 255.
  EXPECT_EQ(LumaAt(*img, 7, 0), 255);
}

// Reference of one adjusted pixel: float product, bias in double, truncated, capped.
int Scaled(int p, float g) {
  // For example 101 x 0.5 = 50.5, plus 0.8 is 51.3, stored as 51. The cast to int comes before the
  // cap, so gains passed here must keep the product within int range.
  const double v = static_cast<double>(static_cast<float>(p) * g) + (g > 1.0f ? 0.2 : 0.8);
  return v <= 0 ? 0 : std::min(255, static_cast<int>(v));
}

TEST(ImageMatrixLinearLuma, BlockGainsWorkedRows) {
  TestImage img(0x701, 3, 3);
  const float gains[3] = {1.5f, 0.5f, 1.0002f};
  const uint8_t rows[3] = {100, 101, 77};
  for (int y = 0; y < 3; ++y) std::memset(img.get()->plane[0] + y * img.get()->pitch[0], rows[y], 3);
  // Direction 1 with block size 1 gives each row its own gain. The third one, 1.0002, is within
  // 0.001 of 1, so 77 stays.
  ASSERT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, gains, 0, 1, 1, 0, nullptr), 0);
  EXPECT_EQ(LumaAt(*img, 1, 0), 150);
  EXPECT_EQ(LumaAt(*img, 1, 1), 51);
  EXPECT_EQ(LumaAt(*img, 1, 2), 77);
}

// Small areas scale each pixel; columns of blocks that cover 512 pixels or more go through
// per-block tables (the 210 x 44 image's 13-, 20-, 64- and 250-wide blocks), also when the
// tables' memory fails (then every pixel is scaled): the same bytes as the formula every way.
TEST(ImageMatrixLinearLuma, BlockGainsSpreadOverTheirBlocks) {
  struct Area {
    int w, h;
    ImageRect r;
  };
  // The first area has 15 x 9 = 135 pixels, below the table limit whatever the block size. In the
  // second, 40 rows high, a 7-wide block covers 280 pixels and a 13-wide one 520, which puts sizes
  // on both sides of 512.
  for (const Area& a : {Area{18, 12, {1, 2, 16, 11}}, Area{210, 44, {3, 1, 203, 41}}})
  for (int failTables : {0, 1})
  for (int dir : {0, 1})
    for (int block : {1, 2, 4, 7, 13, 20, 64, 250}) {
      SCOPED_TRACE(testing::Message() << "area " << a.w << " dir " << dir << " block " << block << " fail "
                                      << failTables);
      const ImageRect r = a.r;
      // The count rounds up, so a shorter last block has its own gain: 200 columns in blocks of 13
      // need 16 gains, the last for 5 columns.
      const int extent = dir == 0 ? r.right - r.left : r.bottom - r.top, count = (extent + block - 1) / block;
      // Exactly count gains, with a guard: a read past them would pick up NaN.
      std::vector<float> gains(count + 1, NAN);
      // Every third gain lies within 0.001 of 1 and must leave its block alone; the others run
      // from 0.6 to 2.82, so blocks darken, brighten and saturate.
      for (int i = 0; i < count; ++i) gains[i] = i % 3 == 2 ? 1.0005f : 0.6f + 0.37f * (i % 7);
      TestImage img(0x801, a.w, a.h, 2), orig(0x801, a.w, a.h, 2);
      img.FillRandom(block + dir);
      orig.FillRandom(block + dir);
      ManagedBlock mem(1 << 20);
      if (failTables) {
        // The marks come first; every later allocation fails, from the block and the heap.
        MMemTestFailAt(mem, 2, 1);
        MMemTestFailAt(nullptr, 1, 1);
      }
      const int code = NLS_MPL_LinearBlockAdjustY(img.get(), &r, gains.data(), 0, block, dir, 0, mem);
      // Both failure settings are cleared before the first ASSERT, which would leave the test at
      // once and let later tests run with failing memory.
      MMemTestFailAt(nullptr, 0, 0);
      MMemTestFailAt(mem, 0, 0);
      ASSERT_EQ(code, 0);
      EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
      for (int y = 0; y < a.h; ++y)
        for (int x = 0; x < a.w; ++x) {
          const int p = LumaAt(*orig, x, y);
          int want = p;
          if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
            // Blocks are counted from the area's edge, not the image's: with left 3 and block 13,
            // column 16 is the first to use gains[1].
            const float g = gains[(dir == 0 ? x - r.left : y - r.top) / block];
            if (std::fabs(static_cast<double>(g) - 1.0) >= 0.001) want = Scaled(p, g);
          }
          ASSERT_EQ(LumaAt(*img, x, y), want) << x << "," << y;
        }
      // Whole chroma rows are compared, padding included, since this operation may write to plane
      // 0 alone.
      EXPECT_EQ(std::memcmp(RowPtr(*img, 1, 0), RowPtr(*orig, 1, 0), img.matrix().pitch[1] * (a.h / 2)), 0);
    }
}

TEST(ImageMatrixLinearLuma, BlockGainsRefusalsAndHeapFallback) {
  TestImage img(0x701, 8, 4), packed(0x501, 8, 4);
  img.FillRandom(4);
  const std::vector<uint8_t> before = img.Snapshot();
  const float gains[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(nullptr, nullptr, gains, 0, 1, 0, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(packed.get(), nullptr, gains, 0, 1, 0, 0, nullptr), 3);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, gains, 0, 0, 0, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, gains, 0, -3, 0, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, nullptr, 0, 1, 0, 0, nullptr), 2);
  EXPECT_EQ(img.Snapshot(), before);

  // The handle fails: the flags come from the heap and are given back there.
  ManagedBlock mem(4096);
  HeapLeakCheck leaks;
  MMemTestFailAt(mem, 1, 1);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, gains, 0, 1, 0, 0, mem), 0);
  EXPECT_EQ(LumaAt(*img, 0, 0), Scaled(before[0], 2.0f));
  // Both fail: 4, nothing changed.
  const std::vector<uint8_t> now = img.Snapshot();
  // The block's failure set above is still in force, so failing the heap's next allocation leaves
  // no source of memory.
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(NLS_MPL_LinearBlockAdjustY(img.get(), nullptr, gains, 0, 1, 0, 0, mem), 4);
  MMemTestFailAt(nullptr, 0, 0);
  MMemTestFailAt(mem, 0, 0);
  EXPECT_EQ(img.Snapshot(), now);
}

TEST(ImageMatrixLinearLuma, SingleGainByTable) {
  struct Case {
    float gain;
    uint8_t in, out;
  };
  // The bias decides the small cases: 3 x 0.5 + 0.8 = 2.3 gives 2, while 0 + 0.8 still truncates
  // to 0. A negative product becomes 0 and a huge one 255.
  const Case cases[] = {{2.0f, 100, 200}, {2.0f, 200, 255}, {0.5f, 3, 2}, {0.5f, 0, 0}, {0.0f, 200, 0},
                        {-1.0f, 9, 0},    {1e30f, 1, 255},  {1.01f, 100, 101}};
  for (const Case& c : cases) {
    TestImage img(0x605, 6, 4, 1);
    img.FillConstant(c.in);
    ASSERT_EQ(NLS_MPL_LinearAdjustY(img.get(), nullptr, c.gain, 0, 7, 0), 0);
    EXPECT_EQ(LumaAt(*img, 5, 3), c.out) << c.gain << " " << int(c.in);
    uint8_t ch[2];
    lumitest::ChromaAt(*img, 0, 0, ch);
    EXPECT_EQ(ch[0], c.in);
  }
  // Within 0.001 of 1: nothing happens, even for a refused format.
  TestImage rgb(0x201, 4, 4), gray(0x701, 4, 4);
  gray.FillConstant(100);
  // The same image gives 3 for gain 2.0 further down, so the test for a gain near 1 has to stay
  // ahead of the format check.
  EXPECT_EQ(NLS_MPL_LinearAdjustY(rgb.get(), nullptr, 1.0005f, 0, 0, 0), 0);
  EXPECT_EQ(NLS_MPL_LinearAdjustY(gray.get(), nullptr, 0.9995f, 0, 0, 0), 0);
  EXPECT_EQ(LumaAt(*gray, 0, 0), 100);
  EXPECT_EQ(NLS_MPL_LinearAdjustY(rgb.get(), nullptr, 2.0f, 0, 0, 0), 3);
  EXPECT_EQ(NLS_MPL_LinearAdjustY(nullptr, nullptr, 2.0f, 0, 0, 0), 2);
  const ImageRect r{1, 1, 3, 2}, outside{1, 1, 5, 2};
  EXPECT_EQ(NLS_MPL_LinearAdjustY(gray.get(), &outside, 2.0f, 0, 0, 0), 2);
  ASSERT_EQ(NLS_MPL_LinearAdjustY(gray.get(), &r, 2.0f, 0, 0, 0), 0);
  // The area holds columns 1 and 2 of row 1; its neighbours to the left, to the right and above
  // must keep 100.
  EXPECT_EQ(LumaAt(*gray, 0, 1), 100);
  EXPECT_EQ(LumaAt(*gray, 1, 1), 200);
  EXPECT_EQ(LumaAt(*gray, 2, 1), 200);
  EXPECT_EQ(LumaAt(*gray, 3, 1), 100);
  EXPECT_EQ(LumaAt(*gray, 1, 0), 100);
}

}  // namespace
