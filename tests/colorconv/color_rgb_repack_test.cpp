/*
 * Checks the kernels that reorder or pack RGB bytes without changing colour space. A table pairs
 * each matrix kernel with its format codes and smallest size; one test feeds it random images and
 * compares every pixel with a reference built by Pixel, and another runs the shared refusal checks
 * over the same table. Fixed colours pin the byte order by hand, so a mistake shared by Pixel and
 * a kernel would still show. The raw-pointer channel swap is tested apart, as it takes sizes
 * instead of descriptors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "color_test_util.h"
#include "lumi_color.h"
#include "test_image.h"

using colortest::ExpectRefusals;
using colortest::MatrixKernel;
using colortest::Snapshot;
using lumitest::TestImage;

namespace {

struct RepackCase {
  const char* name;
  MatrixKernel fn;
  uint32_t src, dst;
  // Smallest width and height accepted; ExpectRefusals tries one less in each direction.
  int min;
};

const RepackCase kCases[] = {
    {"RGB888toARGB8888", mcvColorRGB888toARGB8888u8, 0x204, 0x304, 1},
    {"BGR888toARGB8888", mcvColorBGR888toARGB8888u8, 0x201, 0x304, 1},
    {"RGB888toRGB565", mcvColorRGB888toRGB565u8, 0x204, 0x105, 2},
    {"RGB888toBGR565", mcvColorRGB888toBGR565u8, 0x204, 0x101, 2},
    {"BGR888toBGR565", mcvColorBGR888toBGR565u8, 0x201, 0x101, 2},
    {"BGR888toRGB565", mcvColorBGR888toRGB565u8, 0x201, 0x105, 2},
};

// Expected destination bytes of one pixel with channels r, g, b.
std::vector<uint8_t> Pixel(uint32_t dst, int r, int g, int b) {
  if (dst == 0x304) return {0xFF, uint8_t(r), uint8_t(g), uint8_t(b)};
  // The 16-bit word is stored low byte first. For 0x105 and r, g, b = FF, 80, 01 the fields are
  // 31, 32 and 0, giving 0xFC00 and bytes 00 FC; for 0x101 red and blue trade ends, giving 0x041F
  // and bytes 1F 04.
  const int hi = dst == 0x105 ? r : b, lo = dst == 0x105 ? b : r;
  const unsigned word = unsigned(hi >> 3) << 11 | unsigned(g >> 2) << 5 | unsigned(lo >> 3);
  return {uint8_t(word & 0xFF), uint8_t(word >> 8)};
}

TEST(ColorRgbRepack, EveryKernelRepacksEveryPixel) {
  const int sizes[][2] = {{1, 1}, {2, 2}, {40, 3}, {17, 5}, {7, 1}};
  for (const RepackCase& c : kCases)
    for (auto& sz : sizes) {
      const int w = sz[0], h = sz[1];
      if (w < c.min || h < c.min) continue;
      SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
      TestImage src(c.src, w, h), dst(c.dst, w, h);
      src.FillRandom(w + 31 * h);
      dst.FillConstant(0xEE);
      ASSERT_EQ(c.fn(src.get(), dst.get()), MCV_OK);
      const int bpp = c.dst == 0x304 ? 4 : 2;
      int bad = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Rows are indexed by w, not by pitch, so both images have to be built without padding.
          const uint8_t* p = src.matrix().plane[0] + 3 * (y * w + x);
          const int r = c.src == 0x204 ? p[0] : p[2], g = p[1], b = c.src == 0x204 ? p[2] : p[0];
          bad += std::memcmp(Pixel(c.dst, r, g, b).data(), dst.matrix().plane[0] + bpp * (y * w + x), bpp) != 0;
        }
      EXPECT_EQ(bad, 0);
    }
}

TEST(ColorRgbRepack, WorkedValues) {
  TestImage rgb(0x204, 2, 2), bgr(0x201, 2, 2);
  const uint8_t px[2][3] = {{0xFF, 0x80, 0x01}, {0x12, 0x34, 0x56}};
  // Pixels alternate between the two colours, so pixel 1, which starts at byte 4 of an ARGB row,
  // holds 12 34 56.
  for (int i = 0; i < 4; ++i) {
    std::memcpy(rgb.get()->plane[0] + 3 * i, px[i % 2], 3);
    std::memcpy(bgr.get()->plane[0] + 3 * i, px[i % 2], 3);
  }
  TestImage rgb565(0x105, 2, 2), bgr565(0x101, 2, 2), argb(0x304, 2, 2), argb2(0x304, 2, 2);
  ASSERT_EQ(mcvColorRGB888toRGB565u8(rgb.get(), rgb565.get()), MCV_OK);
  ASSERT_EQ(mcvColorRGB888toBGR565u8(rgb.get(), bgr565.get()), MCV_OK);
  EXPECT_EQ(rgb565.get()->plane[0][0], 0x00);
  EXPECT_EQ(rgb565.get()->plane[0][1], 0xFC);
  EXPECT_EQ(bgr565.get()->plane[0][0], 0x1F);
  EXPECT_EQ(bgr565.get()->plane[0][1], 0x04);
  ASSERT_EQ(mcvColorRGB888toARGB8888u8(rgb.get(), argb.get()), MCV_OK);
  ASSERT_EQ(mcvColorBGR888toARGB8888u8(bgr.get(), argb2.get()), MCV_OK);
  const uint8_t want[4] = {0xFF, 0x12, 0x34, 0x56}, want2[4] = {0xFF, 0x56, 0x34, 0x12};
  EXPECT_EQ(std::memcmp(argb.get()->plane[0] + 4, want, 4), 0);
  EXPECT_EQ(std::memcmp(argb2.get()->plane[0] + 4, want2, 4), 0);
}

TEST(ColorRgbRepack, ChannelSwapTwiceGivesTheSourceBack) {
  for (auto sz : {std::pair<int, int>{1, 1}, {9, 1}, {40, 7}}) {
    const int w = sz.first, h = sz.second;
    // The 16 extra bytes keep 0xEE unless the kernel writes past w * h pixels.
    std::vector<uint8_t> src(3 * w * h), once(src.size() + 16, 0xEE), twice(src.size());
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 11);
    ASSERT_EQ(mcvColorRGB888toBGR888u8(src.data(), once.data(), w, h), MCV_OK);
    for (size_t i = src.size(); i < once.size(); ++i) ASSERT_EQ(once[i], 0xEE);
    EXPECT_EQ(once[0], src[2]);
    EXPECT_EQ(once[2], src[0]);
    ASSERT_EQ(mcvColorRGB888toBGR888u8(once.data(), twice.data(), w, h), MCV_OK);
    EXPECT_EQ(twice, src);
  }
  uint8_t a[3] = {1, 2, 3}, b[3] = {9, 9, 9};
  // A 1 x 1 size is valid here, so the null pointer alone causes the refusal.
  EXPECT_EQ(mcvColorRGB888toBGR888u8(nullptr, b, 1, 1), MCV_ERR_NULL);
  EXPECT_EQ(mcvColorRGB888toBGR888u8(a, nullptr, 1, 1), MCV_ERR_NULL);
  EXPECT_EQ(mcvColorRGB888toBGR888u8(a, b, 0, 1), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(mcvColorRGB888toBGR888u8(a, b, 1, -1), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(b[0], 9);
}

TEST(ColorRgbRepack, RefusalsWriteNothing) {
  for (const RepackCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectRefusals(c.fn, c.src, c.dst, c.min, c.min);
  }
}

}  // namespace
