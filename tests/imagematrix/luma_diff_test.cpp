/*
 * Checks the luma difference functions against plain loops over LumaAt and against hand-worked
 * numbers. The first three tests take the map function, which writes one absolute difference per
 * pixel pair into the caller's buffer; the others take the averages, which return a float for gray
 * planes or packed rows. Expected averages come from exact integer sums, so floats are compared
 * for plain equality. Buffers filled with 0xEE show where a map ends and that a refused call
 * writes nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "lumi_imagematrix.h"
#include "test_image.h"

using lumitest::LumaAt;
using lumitest::SetLumaAt;
using lumitest::TestImage;

namespace {

TEST(ImageMatrixLumaDiff, MapHoldsTheAbsoluteDifferenceOfEveryPair) {
  const uint32_t formats[] = {0x701, 0x601, 0x802, 0x803, 0x501, 0x503, 0x506, 0x508, 0x509};
  struct Case {
    ImageRect ra, rb;
  };
  // The map takes the smaller width and the smaller height separately. The second case pairs 17x17
  // with 24x12 and gives 17x12; the third pairs 33x8 with 31x22 and gives 31x8.
  const Case cases[] = {{{0, 0, 30, 20}, {0, 0, 30, 20}}, {{3, 2, 20, 19}, {1, 5, 25, 17}},
                        {{0, 1, 33, 9}, {5, 0, 36, 22}}};
  for (uint32_t f : formats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " A at " << c.ra.left);
      TestImage a(f, 36, 22, 3), b(f, 36, 22, 7);
      a.FillRandom(f);
      b.FillRandom(f + 100);
      const int w = std::min(c.ra.right - c.ra.left, c.rb.right - c.rb.left);
      const int h = std::min(c.ra.bottom - c.ra.top, c.rb.bottom - c.rb.top);
      std::vector<uint8_t> out(36 * 22 + 16, 0xEE);
      ASSERT_EQ(NLS_MPL_LuminanceDifferenceMatrix(a.get(), b.get(), &c.ra, &c.rb, 0, 0, out.data(), nullptr), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(out[y * w + x], std::abs(LumaAt(*a, c.ra.left + x, c.ra.top + y) -
                                             LumaAt(*b, c.rb.left + x, c.rb.top + y)))
              << x << "," << y;
      // Rows are packed w bytes apart, so the 16 bytes from w * h on must keep the fill. This
      // check has to precede the next call: A against itself covers all of A, 289 bytes in the
      // second case, and overwrites the guard at 204 to 219.
      for (int i = w * h; i < w * h + 16; ++i) ASSERT_EQ(out[i], 0xEE);
      // An area against itself is all zero.
      ASSERT_EQ(NLS_MPL_LuminanceDifferenceMatrix(a.get(), a.get(), &c.ra, &c.ra, 0, 0, out.data(), nullptr), 0);
      for (int i = 0; i < (c.ra.right - c.ra.left) * (c.ra.bottom - c.ra.top); ++i) ASSERT_EQ(out[i], 0);
    }
  }
}

TEST(ImageMatrixLumaDiff, MapCoversTheSmallerSizeOfTwoWholeImages) {
  TestImage a(0x701, 100, 50), b(0x701, 80, 60);
  a.FillConstant(9);
  b.FillConstant(4);
  std::vector<uint8_t> out(80 * 50 + 100, 0xEE);
  // Each image supplies one side of the 80x50 map, and |9 - 4| = 5. Rows placed 100 bytes apart
  // would leave 0xEE gaps inside the first 4000 bytes.
  ASSERT_EQ(NLS_MPL_LuminanceDifferenceMatrix(a.get(), b.get(), nullptr, nullptr, 100, 80, out.data(), nullptr), 0);
  for (int i = 0; i < 80 * 50; ++i) ASSERT_EQ(out[i], 5);
  for (int i = 80 * 50; i < 80 * 50 + 100; ++i) ASSERT_EQ(out[i], 0xEE);
}

TEST(ImageMatrixLumaDiff, MapRefusalsAndFormatMismatch) {
  TestImage nv21(0x802, 16, 8), nv12(0x801, 16, 8), rgb(0x201, 16, 8);
  std::vector<uint8_t> out(16 * 8, 0xEE);
  // Differing formats, or one the map does not handle (0x201), still return 0 but leave the buffer
  // as it was, so a result of 0 does not prove that a map was written.
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nv21.get(), nv12.get(), nullptr, nullptr, 0, 0, out.data(), nullptr), 0);
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(rgb.get(), rgb.get(), nullptr, nullptr, 0, 0, out.data(), nullptr), 0);
  for (uint8_t v : out) ASSERT_EQ(v, 0xEE);
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nullptr, nv12.get(), nullptr, nullptr, 0, 0, out.data(), nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nv21.get(), nullptr, nullptr, nullptr, 0, 0, out.data(), nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nv21.get(), nv21.get(), nullptr, nullptr, 0, 0, nullptr, nullptr), 2);
  const ImageRect outside{8, 0, 17, 8}, negative{0, 0, -1, 8}, fine{0, 0, 4, 4};
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nv21.get(), nv21.get(), &outside, &fine, 0, 0, out.data(), nullptr), 2);
  EXPECT_EQ(NLS_MPL_LuminanceDifferenceMatrix(nv21.get(), nv21.get(), &fine, &negative, 0, 0, out.data(), nullptr), 2);
  for (uint8_t v : out) ASSERT_EQ(v, 0xEE);
}

// The 589 pairs summed below reach at most 150195, under 2^24, so both conversions are exact and
// only the quotient rounds.
float RefMean(long long sum, long long count) { return static_cast<float>(sum) / static_cast<float>(count); }

TEST(ImageMatrixLumaDiff, GrayAveragesOfKnownOffsets) {
  TestImage a(0x701, 37, 19, 5), b(0x701, 37, 19, 2);
  a.FillConstant(10);
  b.FillConstant(30);
  const ImageMatrix& ma = *a;
  const ImageMatrix& mb = *b;
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(ma.plane[0], mb.plane[0], 37, 19, ma.pitch[0], mb.pitch[0],
                                                       nullptr),
            20.0f);
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_Grey(ma.plane[0], mb.plane[0], 37, 19, ma.pitch[0], mb.pitch[0], nullptr),
            -20.0f);
  // A random area against itself shifted up by 7.
  a.FillRandom(5);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 37; ++x) {
      // Keeping A below 200 limits B to 206, so adding 7 never wraps and every pair differs
      // equally.
      const uint8_t v = LumaAt(*a, x, y) % 200;
      SetLumaAt(*a, x, y, v);
      SetLumaAt(*b, x, y, static_cast<uint8_t>(v + 7));
    }
  // Widths around 16 and past 32 catch errors where a row is split into blocks and a remainder: a
  // leftover pixel skipped or counted twice would move the mean off 7.
  for (int w : {1, 15, 16, 17, 33, 37}) {
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(ma.plane[0], mb.plane[0], w, 19, ma.pitch[0], mb.pitch[0],
                                                         nullptr),
              7.0f);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_Grey(mb.plane[0], ma.plane[0], w, 19, mb.pitch[0], ma.pitch[0],
                                                      nullptr),
              7.0f);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(ma.plane[0], ma.plane[0], w, 19, ma.pitch[0], ma.pitch[0],
                                                         nullptr),
              0.0f);
  }
  // Random against random: the single-precision quotient of the exact sums.
  a.FillRandom(6);
  b.FillRandom(7);
  long long abs_sum = 0, signed_sum = 0;
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 31; ++x) {
      const int d = LumaAt(*a, x, y) - LumaAt(*b, x, y);
      abs_sum += std::abs(d);
      signed_sum += d;
    }
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(ma.plane[0], mb.plane[0], 31, 19, ma.pitch[0], mb.pitch[0],
                                                       nullptr),
            RefMean(abs_sum, 31 * 19));
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_Grey(ma.plane[0], mb.plane[0], 31, 19, ma.pitch[0], mb.pitch[0], nullptr),
            RefMean(signed_sum, 31 * 19));
}

TEST(ImageMatrixLumaDiff, GrayAveragesStayExactBeyondThirtyTwoBitSums) {
  // 4096 x 2100 pairs of 0 against 255 (a row repeated through pitch 0): the sum passes 2^31.
  std::vector<uint8_t> zeros(4096, 0), full(4096, 255);
  // The sum is 4096 * 2100 * 255 = 2193408000. Wrapped to signed 32 bits it would be -2101559296,
  // a mean of about -244 instead of 255.
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(zeros.data(), full.data(), 4096, 2100, 0, 0, nullptr), 255.0f);
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_Grey(zeros.data(), full.data(), 4096, 2100, 0, 0, nullptr), -255.0f);
}

TEST(ImageMatrixLumaDiff, EmptyAreasAndUnknownModesGiveZero) {
  std::vector<uint8_t> a(64, 1), b(64, 200);
  // An empty area must give 0, not 0 / 0, whose NaN would compare unequal. Samples of 1 and 200
  // make any pair counted by mistake visible.
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(a.data(), b.data(), 0, 4, 16, 16, nullptr), 0.0f);
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_Grey(a.data(), b.data(), 4, 0, 16, 16, nullptr), 0.0f);
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifferenceABS_Grey(nullptr, b.data(), 4, 4, 16, 16, nullptr), 0.0f);
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_1(a.data(), b.data(), 1, 4, 16, 16, 0), 0.0f);
  for (uint32_t mode : {4u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_2(a.data(), b.data(), 4, 2, 16, 16, mode), 0.0f);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_3(a.data(), b.data(), 4, 2, 16, 16, mode), 0.0f);
  }
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_3(a.data(), b.data(), 1, 2, 16, 16, 3), 0.0f);
}

TEST(ImageMatrixLumaDiff, Packed1CountsWholePairsOnly) {
  // Width 5: four samples a row; the fifth pixel takes no part.
  std::vector<uint8_t> a(3 * 12, 50), b(3 * 12, 50);
  b[2] = 90;        // sample 1 of row 0
  b[8] = 0;         // sample 4 of row 0: not counted
  b[12 + 6] = 10;   // sample 3 of row 1
  // Four samples in each of 3 rows make 12. The counted differences, 50 - 90 and 50 - 10, would
  // cancel if signed, so 80 / 12 shows that absolute values are summed. The final 7 does not force
  // 0 here, unlike an unknown mode in _2 and _3.
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_1(a.data(), b.data(), 5, 3, 12, 12, 7), RefMean(40 + 40, 12));
}

// Sample j of a row of one of the two packed layouts.
int YyuvByte(int j) { return 4 * (j / 2) + j % 2; }
// Samples 0, 1, 2, 3 sit at bytes 2, 0, 6, 4, where YyuvByte gives 0, 1, 4, 5.
int SwappedByte(int j) { return 4 * (j / 2) + 2 * (1 - j % 2); }  // luma at bytes 0 and 2, reversed

TEST(ImageMatrixLumaDiff, PackedModesRecoverAOneSampleShift) {
  const int width = 9, groups = 4, height = 3, pitch = 24;
  for (auto layout : {&YyuvByte, &SwappedByte}) {
    auto fn = layout == &YyuvByte ? NLS_MPL_LuminanceAverageDifference_422C_3 : NLS_MPL_LuminanceAverageDifference_422C_2;
    for (uint32_t mode : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << (layout == &YyuvByte ? "_3" : "_2") << " mode " << mode);
      // The starting-late side holds sample k + 1 where the other holds sample k; chroma noise.
      std::vector<uint8_t> a(height * pitch), b(height * pitch);
      for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 37), b[i] = static_cast<uint8_t>(i * 91);
      for (int y = 0; y < height; ++y)
        for (int k = 0; k <= 2 * groups; ++k) {
          // Values reach at most 100 + 104 + 3 = 207, so the later += 1 cannot wrap. Neighbouring
          // samples differ by 13, which exposes a missed shift.
          const uint8_t v = static_cast<uint8_t>(y * 50 + k * 13 + 3);
          std::vector<uint8_t>& late = mode == 0 ? a : b;
          std::vector<uint8_t>& early = mode == 0 ? b : a;
          late[y * pitch + layout(k + 1)] = v;
          if (k < 2 * groups) early[y * pitch + layout(k)] = v;
        }
      EXPECT_EQ(fn(a.data(), b.data(), width, height, pitch, pitch, mode), 0.0f);
      // Off by one luma level everywhere on the late side: a mean of exactly 1.
      std::vector<uint8_t>& late = mode == 0 ? a : b;
      // Width 9 makes 4 groups, so samples 1 to 8 of the late side are the ones compared; sample 9
      // has no partner and stays unchanged.
      for (int y = 0; y < height; ++y)
        for (int k = 1; k <= 2 * groups; ++k) late[y * pitch + layout(k)] += 1;
      EXPECT_EQ(fn(a.data(), b.data(), width, height, pitch, pitch, mode), 1.0f);
    }
  }
}

TEST(ImageMatrixLumaDiff, PackedAlignedModesReadTheirByteSets) {
  // One group a row; bytes differing at single positions show which bytes each mode reads.
  struct Case {
    int byte;     // position that differs by 60 in B
    float c2m2, c2m3, c3m2, c3m3;
  };
  // _2 mode 2: bytes 2, 4; mode 3: bytes 0, 2. _3 mode 2: bytes 1, 4; mode 3: bytes 0, 1.
  const Case cases[] = {{0, 0, 30, 0, 30}, {1, 0, 0, 30, 30}, {2, 30, 30, 0, 0}, {4, 30, 0, 30, 0}, {3, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    // A group yields two samples, so a differing byte gives 60 / 2 = 30 if read and 0 if not. Rows
    // need 8 bytes although width 2 spans four, because mode 2 reads byte 4.
    std::vector<uint8_t> a(8, 100), b(8, 100);
    b[c.byte] = 160;
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_2(a.data(), b.data(), 2, 1, 8, 8, 2), c.c2m2);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_2(a.data(), b.data(), 2, 1, 8, 8, 3), c.c2m3);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_3(a.data(), b.data(), 2, 1, 8, 8, 2), c.c3m2);
    EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_3(a.data(), b.data(), 2, 1, 8, 8, 3), c.c3m3);
  }
  // _3 mode 0 over width 2 pairs A's bytes 1 and 4 with B's bytes 0 and 1.
  std::vector<uint8_t> a = {0, 10, 0, 0, 20, 0, 0, 0}, b = {14, 26, 0, 0, 0, 0, 0, 0};
  // |10 - 14| + |20 - 26| = 10, over two samples.
  EXPECT_EQ(NLS_MPL_LuminanceAverageDifference_422C_3(a.data(), b.data(), 2, 1, 8, 8, 0), 5.0f);
}

}  // namespace
