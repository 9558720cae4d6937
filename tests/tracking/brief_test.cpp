/*
 * Checks the 256-bit descriptor and the Hamming distances built on it against values the tests
 * work out themselves. Gray supplies a seeded random plane with slow, clamped box sums, Bit
 * unpacks one result bit, and the first test compares the two for the known pairs. The other tests
 * need no pair table: they use a flat plane, flipped bits, refused arguments and a shifted copy of
 * one image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lumi_tracking.h"
#include "test_image.h"

using lumitest::TestImage;

namespace {

struct Gray {
  int w, h, pitch;
  std::vector<uint8_t> px;
  // pitch is declared before px, so it is already set when px is sized from it. The padding gets
  // random bytes too, so reading rows w apart instead of pitch apart would give other sums.
  Gray(int w_, int h_, int pad, uint32_t seed) : w(w_), h(h_), pitch(w_ + pad), px(pitch * h_) {
    std::mt19937 rng(seed);
    for (auto& v : px) v = static_cast<uint8_t>(rng());
  }
  int At(int x, int y) const { return px[std::clamp(y, 0, h - 1) * pitch + std::clamp(x, 0, w - 1)]; }
  // Sums the 7x7 block centred on (x, y): at most 49 * 255 = 12495, so int is ample.
  int Box(int x, int y) const {
    int s = 0;
    for (int j = -3; j <= 3; ++j)
      for (int i = -3; i <= 3; ++i) s += At(x + i, y + j);
    return s;
  }
};

// The pairs every table of this layout starts (and ends) with.
struct Pair {
  int bit, x1, y1, x2, y2;
};
const Pair kKnown[] = {{0, 8, -3, 9, 5},     {1, 4, 2, 7, -12},   {2, 2, -13, 2, 12},  {3, 1, -7, 1, 6},
                       {4, -11, 9, -8, 2},   {5, 7, -12, 12, -13}, {6, -2, -10, -2, -4}, {7, 10, 4, 11, 9},
                       {255, -1, -6, 0, -11}};

bool Bit(const BriefDescriptor& d, int p) {
  // Bits count from the low end of each byte, so bit 255 is the top bit of byte 31.
  return (reinterpret_cast<const uint8_t*>(d.words)[p / 8] >> (p % 8)) & 1;
}

TEST(Brief, KnownPairsMatchDirectBoxSumsInsideAndAtTheBorder) {
  const Gray g(60, 50, 5, 21);
  // (18, 18) and (41, 31) read directly; the others clamp to the border.
  const int pts[][2] = {{18, 18}, {41, 31}, {30, 25}, {0, 0}, {59, 49}, {5, 40}, {-10, 3}, {17, 18}};
  int checked = 0;
  for (auto& p : pts) {
    BriefDescriptor d;
    ASSERT_EQ(NLS_ExtractBriefDescriptor(g.px.data(), g.pitch, g.w, g.h, p[0], p[1], &d), &d);
    for (const Pair& k : kKnown) {
      // The comparison is strict: equal sums give a 0 bit, which is why a flat plane yields an
      // all-zero descriptor.
      const bool want = g.Box(p[0] + k.x1, p[1] + k.y1) > g.Box(p[0] + k.x2, p[1] + k.y2);
      EXPECT_EQ(Bit(d, k.bit), want) << p[0] << "," << p[1] << " bit " << k.bit;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 72);
}

TEST(Brief, UniformPatchGivesZeroAndDistancesAreHammingCounts) {
  std::vector<uint8_t> flat(40 * 40, 90);
  BriefDescriptor d;
  ASSERT_NE(NLS_ExtractBriefDescriptor(flat.data(), 40, 40, 40, 20, 20, &d), nullptr);
  for (uint32_t w : d.words) EXPECT_EQ(w, 0u);
  const Gray g(40, 40, 0, 5);
  BriefDescriptor a, c;
  NLS_ExtractBriefDescriptor(g.px.data(), g.pitch, g.w, g.h, 20, 20, &a);
  EXPECT_EQ(NLS_GetHammingDist(&a, &a), 0);
  for (int i = 0; i < 8; ++i) c.words[i] = ~a.words[i];
  EXPECT_EQ(NLS_GetHammingDist(&a, &c), 256);
  c = a;
  c.words[3] ^= 0x80000001u;
  c.words[7] ^= 0x00010000u;
  EXPECT_EQ(NLS_GetHammingDist(&a, &c), 3);
  EXPECT_EQ(NLS_GetHammingDist(&a, nullptr), 256);
  EXPECT_EQ(NLS_GetHammingDist(nullptr, &a), 256);
  EXPECT_EQ(NLS_ExtractBriefDescriptor(nullptr, 40, 40, 40, 20, 20, &d), nullptr);
  EXPECT_EQ(NLS_ExtractBriefDescriptor(flat.data(), 40, 40, 40, 20, 20, nullptr), nullptr);
  // A pitch below the width would read past the plane: refused, as in the image form.
  EXPECT_EQ(NLS_ExtractBriefDescriptor(flat.data(), 39, 40, 40, 20, 20, &d), nullptr);
  EXPECT_EQ(NLS_ExtractBriefDescriptor(flat.data(), -40, 40, 40, 20, 20, &d), nullptr);
  // With a pitch of 20 under a width of 40 the narrow image has no valid descriptor, and the
  // distance takes its maximum of 256, as for a null argument.
  ImageMatrix narrow{};
  narrow.format = 0x701, narrow.width = 40, narrow.height = 40, narrow.pitch[0] = 20;
  narrow.plane[0] = flat.data();
  ImageMatrix whole = narrow;
  whole.pitch[0] = 40;
  EXPECT_EQ(NLS_GetImageBriefDist(&narrow, &whole, 20, 20, 20, 20), 256);
}

TEST(Brief, ShiftedContentHasTheSameDescriptor) {
  TestImage a(0x701, 80, 60, 3), b(0x701, 80, 60, 9);
  a.FillRandom(8);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x)
      (*b).plane[0][y * (*b).pitch[0] + x] = (*a).plane[0][std::max(y - 2, 0) * (*a).pitch[0] + std::max(x - 3, 0)];
  EXPECT_EQ(NLS_GetImageBriefDist(a.get(), b.get(), 30, 25, 33, 27), 0);
  EXPECT_EQ(NLS_GetBriefDist((*a).plane[0], (*a).pitch[0], 80, 60, (*b).plane[0], (*b).pitch[0], 80, 60, 30, 25, 33, 27), 0);
  // The windows lie only (3, 2) apart, so boxes at equal offsets still share 4 * 5 = 20 of their
  // 49 pixels. The bound is therefore set well below the 128 bits that independent descriptors
  // would average.
  EXPECT_GT(NLS_GetImageBriefDist(a.get(), b.get(), 30, 25, 30, 25), 40);  // unrelated content
  EXPECT_EQ(NLS_GetImageBriefDist(nullptr, b.get(), 30, 25, 33, 27), 256);
  EXPECT_EQ(NLS_GetBriefDist(nullptr, 80, 80, 60, (*b).plane[0], (*b).pitch[0], 80, 60, 1, 1, 1, 1), 256);
}

}  // namespace
