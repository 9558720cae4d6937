/*
 * Checks two skin whitening kernels, which blend luma towards a 256-entry table by mask weight and
 * move chroma by mask and strength. Skin builds a random image and mask from a size and a seed and
 * hands a kernel pointers into its own buffers. The tests overwrite mask or chroma where they need
 * known values, run the kernel in place and compare the result with a copy taken beforehand, with
 * worked values or with the other kernel's bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lumi_colorconv.h"

namespace {

using WhitenFn = int32_t (*)(const SkinWhitenImage*, const uint8_t*, int32_t, const uint32_t*, int32_t);
const WhitenFn kBoth[2] = {_SkinWhitenByMask_YUV420_VUVU, _SkinWhitenByMask_YUV420_VUVU_neon};

// An NV21-style image in one exact-size buffer: luma rows at a padded pitch inside the
// first width x height bytes' worth of rows, then h / 2 chroma rows.
struct Skin {
  int32_t w, h, yp, vp;
  std::vector<uint8_t> buf;
  std::vector<uint8_t> mask;
  int32_t mp;
  // rec.yPlane points into buf, so a copied Skin would still run on the original's pixels. Build a
  // second one from the same size and seed instead, which gives equal bytes.
  SkinWhitenImage rec{};
  Skin(int32_t w_, int32_t h_, uint32_t seed) : w(w_), h(h_) {
    // The chroma plane starts at width x height whatever the pitch: keep the luma pitch at
    // the width, the chroma rows padded.
    yp = w;
    // A V and a U for each started pixel pair, plus two bytes of padding: width 17 gives 18 + 2 =
    // 20. A kernel stepping by the width would read wrong pairs from the second chroma row on.
    vp = ((w + 1) & ~1) + 2;
    buf.resize(static_cast<size_t>(w) * h + static_cast<size_t>(h / 2) * vp);
    mp = w + 3;
    mask.resize(static_cast<size_t>(mp) * h);
    std::mt19937 rng(seed);
    for (auto& b : buf) b = rng() & 255;
    for (auto& b : mask) b = rng() & 255;
    rec.width = w;
    rec.height = h;
    rec.yPitch = yp;
    rec.vuPitch = vp;
    rec.yPlane = buf.data();
  }
  uint8_t& Y(int x, int y) { return buf[static_cast<size_t>(y) * yp + x]; }
  uint8_t& V(int i, int j) { return buf[static_cast<size_t>(w) * h + static_cast<size_t>(j) * vp + 2 * i]; }
  uint8_t& U(int i, int j) { return buf[static_cast<size_t>(w) * h + static_cast<size_t>(j) * vp + 2 * i + 1]; }
  int32_t Run(WhitenFn fn, const uint32_t* lut, int32_t strength) { return fn(&rec, mask.data(), mp, lut, strength); }
};

std::vector<uint32_t> RandomLut(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> t(256);
  for (auto& v : t) v = rng() & 255;
  return t;
}

TEST(ColorSkin, ZeroMaskChangesNothingAndIdentityTableKeepsLuma) {
  for (WhitenFn fn : kBoth)
    for (int32_t strength : {0, 256, 4000, -300}) {
      Skin img(37, 9, 1);
      std::fill(img.mask.begin(), img.mask.end(), 0);
      const std::vector<uint8_t> before = img.buf;
      const std::vector<uint32_t> lut = RandomLut(2);
      ASSERT_EQ(img.Run(fn, lut.data(), strength), 0);
      EXPECT_EQ(img.buf, before);

      // The mask keeps its random bytes here, so the table's weight differs from pixel to pixel;
      // blending v with a table value of v must give v at every weight. Chroma is left out because
      // strength may move it.
      Skin id(37, 9, 3);
      std::vector<uint32_t> ident(256);
      for (int i = 0; i < 256; ++i) ident[i] = i;
      const std::vector<uint8_t> luma(id.buf.begin(), id.buf.begin() + 37 * 9);
      ASSERT_EQ(id.Run(fn, ident.data(), strength), 0);
      EXPECT_TRUE(std::equal(luma.begin(), luma.end(), id.buf.begin()));
    }
}

TEST(ColorSkin, FullMaskWithoutStrengthChangesLumaOnly) {
  for (WhitenFn fn : kBoth) {
    Skin img(20, 6, 4);
    std::fill(img.mask.begin(), img.mask.end(), 255);
    const std::vector<uint8_t> before = img.buf;
    const std::vector<uint32_t> lut = RandomLut(5);
    ASSERT_EQ(img.Run(fn, lut.data(), 0), 0);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 20; ++x) {
        const int v = before[y * 20 + x];
        // Mask 255 leaves the sample a weight of 1 in 256. With v = 100, a table value of 50 gives
        // 12850 >> 8 = 50, but 200 gives 51100 >> 8 = 199.
        const int want = (v + 255 * static_cast<int>(lut[v])) >> 8;
        ASSERT_EQ(img.Y(x, y), want);
        // The table value, or one below it when it is above the sample.
        ASSERT_EQ(want, static_cast<int>(lut[v]) <= v ? static_cast<int>(lut[v]) : static_cast<int>(lut[v]) - 1);
      }
    EXPECT_TRUE(std::equal(before.begin() + 120, before.end(), img.buf.begin() + 120));
  }
}

TEST(ColorSkin, ChromaSteps) {
  // Full mask (s = 1020), strength 256 (k = 255): U 0 -> 9 (clamped from 76); V 200 -> 204
  // (clamped from 20); V 254 -> 255 (saturated, not wrapped); U 128 and V 128 unchanged.
  struct Case {
    uint8_t v, u, want_v, want_u;
  };
  const Case cases[] = {{200, 0, 204, 9}, {254, 120, 255, 123}, {128, 128, 128, 128}, {255, 127, 255, 127},
                        {129, 100, 129, 109}};
  std::vector<uint32_t> ident(256);
  for (int i = 0; i < 256; ++i) ident[i] = i;
  for (WhitenFn fn : kBoth)
    for (const Case& c : cases) {
      Skin img(32, 2, 6);  // 16 blocks: the lane groups and the block path alike
      std::fill(img.mask.begin(), img.mask.end(), 255);
      for (int i = 0; i < 16; ++i) img.V(i, 0) = c.v, img.U(i, 0) = c.u;
      ASSERT_EQ(img.Run(fn, ident.data(), 256), 0);
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(img.V(i, 0), c.want_v) << int(c.v) << " block " << i;
        ASSERT_EQ(img.U(i, 0), c.want_u) << int(c.u) << " block " << i;
      }
    }
}

TEST(ColorSkin, RowPairsReadTheirOwnMaskRows) {
  for (WhitenFn fn : kBoth) {
    Skin img(24, 8, 7);
    std::fill(img.mask.begin(), img.mask.end(), 0);
    // Only the second row pair is masked. The mask pitch is 27 against a luma pitch of 24, so
    // mixing up the pitches or reusing one mask row for a pair elsewhere darkens the wrong pixels.
    for (int x = 0; x < 24; ++x) img.mask[2 * img.mp + x] = img.mask[3 * img.mp + x] = 255;
    const std::vector<uint8_t> before = img.buf;
    std::vector<uint32_t> dark(256, 0);
    ASSERT_EQ(img.Run(fn, dark.data(), 0), 0);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 24; ++x) {
        const int v = before[y * 24 + x];
        ASSERT_EQ(img.Y(x, y), (y == 2 || y == 3) ? v / 256 : v) << x << "," << y;
      }
  }
}

TEST(ColorSkin, BothVersionsGiveTheSameBytesOnRandomData) {
  std::mt19937 rng(9);
  // Every width from 2 to 40, then steps of 7 up to 68, so that many different row remainders are
  // met.
  for (int32_t w = 2; w <= 70; w += (w < 40 ? 1 : 7))
    for (int32_t h : {2, 3, 5, 8}) {
      const uint32_t seed = static_cast<uint32_t>(w * 100 + h);
      const std::vector<uint32_t> lut = RandomLut(seed);
      const int32_t strength = static_cast<int32_t>(rng() % 3000) - 200;
      Skin a(w, h, seed), b(w, h, seed);
      ASSERT_EQ(a.Run(kBoth[0], lut.data(), strength), 0);
      ASSERT_EQ(b.Run(kBoth[1], lut.data(), strength), 0);
      ASSERT_EQ(a.buf, b.buf) << w << "x" << h << " strength " << strength;
    }
}

TEST(ColorSkin, OddLastRowAndColumnStayAndBadInputIsRefused) {
  for (WhitenFn fn : kBoth) {
    // Column 16 and row 4 belong to no whole 2x2 block and must stay. Pixel (15, 3), the last one
    // inside a block, must turn 0, which shows that the kernel did reach the edge.
    Skin img(17, 5, 10);
    std::fill(img.mask.begin(), img.mask.end(), 255);
    const std::vector<uint8_t> before = img.buf;
    std::vector<uint32_t> dark(256, 0);
    ASSERT_EQ(img.Run(fn, dark.data(), 256), 0);
    for (int y = 0; y < 5; ++y) EXPECT_EQ(img.Y(16, y), before[y * 17 + 16]);
    for (int x = 0; x < 17; ++x) EXPECT_EQ(img.Y(x, 4), before[4 * 17 + x]);
    EXPECT_EQ(img.Y(15, 3), 0);
    // Table entries above 255 count as 255.
    Skin big(4, 2, 11);
    std::fill(big.mask.begin(), big.mask.end(), 255);
    std::vector<uint32_t> huge(256, 100000);
    ASSERT_EQ(big.Run(fn, huge.data(), 0), 0);
    // With the entry held at 255, a sample of 0 gives 65025 >> 8 = 254 and a sample of 255 gives
    // 65280 >> 8 = 255.
    for (int x = 0; x < 4; ++x) EXPECT_GE(big.Y(x, 0), 254);

    std::vector<uint32_t> lut(256, 0);
    EXPECT_EQ(fn(nullptr, img.mask.data(), img.mp, lut.data(), 1), -1);
    EXPECT_EQ(fn(&img.rec, nullptr, img.mp, lut.data(), 1), -1);
    EXPECT_EQ(fn(&img.rec, img.mask.data(), img.mp, nullptr, 1), -1);
    // A width of 1 holds no block: the call succeeds and changes nothing.
    Skin tiny(1, 7, 12);
    const std::vector<uint8_t> t0 = tiny.buf;
    EXPECT_EQ(tiny.Run(fn, lut.data(), 256), 0);
    EXPECT_EQ(tiny.buf, t0);
  }
}

}  // namespace
