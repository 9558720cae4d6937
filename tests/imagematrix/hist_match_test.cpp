#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lumi_imagematrix.h"
#include "test_image.h"

using lumitest::LumaAt;
using lumitest::TestImage;

namespace {

void SetLuma(ImageMatrix& m, int x, int y, uint8_t v) {
  uint8_t* row = m.plane[0] + static_cast<ptrdiff_t>(y) * m.pitch[0];
  if (m.format == 0x503 || m.format == 0x504)
    row[2 * x + 1] = v;
  else if (m.format >= 0x501 && m.format <= 0x508)
    row[2 * x] = v;
  else
    row[x] = v;
}

// Random luma in [lo, hi] over the whole image.
void FillLuma(TestImage& img, uint32_t seed, int lo, int hi) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  for (int y = 0; y < img.matrix().height; ++y)
    for (int x = 0; x < img.matrix().width; ++x) SetLuma(*img, x, y, static_cast<uint8_t>(d(rng)));
}

// Cumulative histogram with `per` samples at each level of [lo, hi].
std::vector<uint32_t> Cum(int lo, int hi, uint32_t per) {
  std::vector<uint32_t> c(256, 0);
  uint32_t s = 0;
  for (int i = 0; i < 256; ++i) {
    if (i >= lo && i <= hi) s += per;
    c[i] = s;
  }
  return c;
}

TEST(ImageMatrixHistMatch, AnAreaMatchedWithItselfIsTheIdentity) {
  for (uint32_t fmt : {0x701u, 0x802u, 0x503u}) {
    TestImage img(fmt, 120, 90, 2);
    img.FillRandom(fmt);
    FillLuma(img, fmt, 0, 255);
    std::vector<uint8_t> t(256);
    ASSERT_EQ(MPL_HistMatching(img.get(), nullptr, img.get(), nullptr, t.data()), 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i) << std::hex << fmt << std::dec << " level " << i;
  }
}

TEST(ImageMatrixHistMatch, EmptyLevelsMapToTheEndOfTheirRun) {
  // Only levels 50, 100 and 150: smoothing spreads each a few levels (mostly upwards), and
  // a level in the empty stretch between maps to that stretch's last level.
  TestImage img(0x701, 60, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) SetLuma(*img, x, y, static_cast<uint8_t>(50 * (1 + (x + y) % 3)));
  std::vector<uint8_t> t(256);
  ASSERT_EQ(MPL_HistMatching(img.get(), nullptr, img.get(), nullptr, t.data()), 0);
  for (int v : {50, 100, 150}) EXPECT_EQ(t[v], v);
  for (int i = 1; i < 256; ++i) ASSERT_GE(t[i], t[i - 1]) << i;
  for (int i = 0; i < 256; ++i) ASSERT_GE(t[i], i) << i;
  for (int i = 60; i < 95; ++i) ASSERT_EQ(t[i], t[60]) << i;
  EXPECT_GT(t[60], 95);
  EXPECT_LT(t[60], 100);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(t[i], i);
  for (int i = 160; i < 256; ++i) EXPECT_EQ(t[i], i);
}

TEST(ImageMatrixHistMatch, MatchingABrightenedCopyUndoesTheShift) {
  TestImage a(0x701, 200, 100, 3), b(0x701, 230, 110);
  FillLuma(a, 7, 30, 210);
  b.FillRandom(8);
  const ImageRect rb{20, 5, 220, 105};
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) SetLuma(*b, 20 + x, 5 + y, static_cast<uint8_t>(LumaAt(*a, x, y) + 25));
  std::vector<uint8_t> t(256);
  ASSERT_EQ(MPL_HistMatching(a.get(), nullptr, b.get(), &rb, t.data()), 0);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(t[LumaAt(*b, 20 + x, 5 + y)], LumaAt(*a, x, y)) << x << "," << y;
}

TEST(ImageMatrixHistMatch, RefusalsLeaveTheTableAlone) {
  TestImage a(0x701, 100, 50), b(0x701, 100, 51), c(0x802, 100, 50), rgb(0x201, 100, 50);
  std::vector<uint8_t> t(256, 0xEE);
  EXPECT_EQ(MPL_HistMatching(a.get(), nullptr, b.get(), nullptr, t.data()), 2);
  EXPECT_EQ(MPL_HistMatching(a.get(), nullptr, c.get(), nullptr, t.data()), 2);
  EXPECT_EQ(MPL_HistMatching(rgb.get(), nullptr, rgb.get(), nullptr, t.data()), 3);
  const ImageRect inside{0, 0, 100, 50}, outside{1, 0, 101, 50};
  EXPECT_EQ(MPL_HistMatching(a.get(), &inside, a.get(), &outside, t.data()), 2);
  EXPECT_EQ(MPL_HistMatching(nullptr, nullptr, a.get(), nullptr, t.data()), 2);
  for (uint8_t v : t) ASSERT_EQ(v, 0xEE);
}

TEST(ImageMatrixHistMatch, TableRulesOnHandBuiltHistograms) {
  // A at 100..109, B at 20..29, ten samples per level: B's levels map rank by rank onto
  // A's; below B's range levels keep min(firstA, i), above it max(i, lastA - 1).
  std::vector<uint32_t> ca = Cum(100, 109, 10), cb = Cum(20, 29, 10);
  std::vector<uint8_t> t(256);
  MPL_HistMatchTable(ca.data(), cb.data(), t.data());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t[i], i);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(t[20 + k], 100 + k);
  for (int i = 30; i < 110; ++i) EXPECT_EQ(t[i], 109);
  for (int i = 110; i < 256; ++i) EXPECT_EQ(t[i], i);

  // A dark, B bright: levels below B's range map to A's first level once above it.
  ca = Cum(10, 19, 10);
  cb = Cum(200, 209, 10);
  MPL_HistMatchTable(ca.data(), cb.data(), t.data());
  EXPECT_EQ(t[5], 5);
  EXPECT_EQ(t[150], 10);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(t[200 + k], 10 + k);
  EXPECT_EQ(t[230], 230);

  // B's first level equal to A's last: the cursor starts there and pins every level.
  ca = Cum(10, 19, 10);
  cb = Cum(19, 40, 10);
  MPL_HistMatchTable(ca.data(), cb.data(), t.data());
  for (int i = 19; i <= 40; ++i) EXPECT_EQ(t[i], 19) << i;
}

TEST(ImageMatrixHistMatch, RangeSmoothAndAccumulate) {
  std::vector<uint32_t> h(256, 0);
  int32_t first = -5, last = -5;
  MPL_HistRange(h.data(), &first, &last, 256);
  EXPECT_EQ(first, 256);
  EXPECT_EQ(last, 1);
  std::vector<uint32_t> c = Cum(7, 7, 3);
  MPL_HistRange(c.data(), &first, &last, 256);
  EXPECT_EQ(first, 7);
  EXPECT_EQ(last, 8);
  c = Cum(255, 255, 1);
  MPL_HistRange(c.data(), &first, &last, 256);
  EXPECT_EQ(first, 255);
  EXPECT_EQ(last, 256);

  // One level of 160 samples, smoothed in visiting order (earlier bins already smoothed).
  h[100] = 160;
  MPL_HistSmooth(h.data(), 256);
  const uint32_t want[] = {0, 10, 32, 87, 18, 9, 3, 1, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(h[97 + k], want[k]) << 97 + k;
  // The ends use their own taps.
  std::vector<uint32_t> e(256, 0);
  e[0] = 16;
  e[255] = 16;
  MPL_HistSmooth(e.data(), 256);
  EXPECT_EQ(e[0], (8u * 16 + 8) >> 4);
  EXPECT_EQ(e[1], (3u * e[0] + 8) >> 4);
  EXPECT_EQ(e[255], (8u * 16 + 6 * e[254] + 2 * e[253] + 8) >> 4);

  std::vector<uint32_t> a = {1, 2, 3, 4};
  MPL_HistAccumulate(a.data(), 4);
  EXPECT_EQ(a, (std::vector<uint32_t>{1, 3, 6, 10}));
}

}  // namespace
