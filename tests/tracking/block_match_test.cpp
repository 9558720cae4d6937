#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lumi_tracking.h"
#include "mem_checks.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// A textured profile like a column-sum profile: stationary (the core removes the mean level
// difference of the overlap, which a trending profile would turn into a bias), with detail
// at several scales.
std::vector<uint32_t> Walk(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  const double p1 = rng() % 100 / 10.0, p2 = rng() % 100 / 10.0;
  std::vector<uint32_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<uint32_t>(60000 + 8000 * std::sin(0.07 * i + p1) + 5000 * std::sin(0.23 * i + p2) +
                                 static_cast<int>(rng() % 3001) - 1500);
  return v;
}

// A and B of length len with B[i] = A[i + d].
void Shifted(int len, int d, uint32_t seed, std::vector<uint32_t>* a, std::vector<uint32_t>* b) {
  const int pad = 100;
  const std::vector<uint32_t> s = Walk(len + 2 * pad, seed);
  a->assign(s.begin() + pad, s.begin() + pad + len);
  b->assign(s.begin() + pad + d, s.begin() + pad + d + len);
}

TEST(BlockMatchCore, KnownShiftsAreFoundByBothSearches) {
  HeapLeakCheck leaks;
  const struct {
    int len, maxShift;
  } setups[] = {{300, 30}, {600, 50}, {600, 60}, {501, 11}, {640, 80}};
  for (const auto& s : setups)
    for (int d : {-40, -17, -3, -1, 0, 2, 5, 23, 44}) {
      if (d > s.maxShift || -d > s.maxShift) continue;
      SCOPED_TRACE(testing::Message() << "len " << s.len << " R " << s.maxShift << " d " << d);
      std::vector<uint32_t> a, b;
      Shifted(s.len, d, 1000 + d, &a, &b);
      const std::vector<uint32_t> a0 = a;
      std::vector<uint32_t> w1(s.len), w2(s.len);
      int32_t off = 0;
      ASSERT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), s.len, &off, s.maxShift, w1.data(), w2.data()), 0);
      EXPECT_EQ(off, d);
      EXPECT_EQ(a, a0);  // restored
      off = 0;
      ASSERT_EQ(BMCore_Match1D(a.data(), b.data(), s.len, &off, s.maxShift, nullptr), 0);
      EXPECT_EQ(off, d);
      // A constant brightness difference changes nothing.
      for (auto& v : a) v += 1500;
      off = 0;
      ASSERT_EQ(BMCore_Match1D(a.data(), b.data(), s.len, &off, s.maxShift, nullptr), 0);
      EXPECT_EQ(off, d);
    }
}

// The window search written out from its definition.
int32_t RefExhaustive(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int r) {
  const int n = static_cast<int>(a.size());
  int64_t sa = 0, sb = 0;
  for (int i = 0; i + 1 < n; ++i) sa += a[i], sb += b[i];
  const uint32_t m = static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(sa - sb)) / (n - 1));
  uint64_t best = UINT64_MAX;
  int bs = 0;
  for (int s = -r; s <= r; ++s) {
    uint32_t score = 0;
    for (int i = 0; i <= n - 2 * r - 2; ++i) {
      const uint32_t x = a[r + i] - m, y = b[r + s + i];
      score += x > y ? x - y : y - x;
    }
    if (score < best) best = score, bs = s;
  }
  return -bs;
}

TEST(BlockMatchCore, ExhaustiveSearchMatchesItsDefinitionOnUnrelatedProfiles) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::vector<uint32_t> a = Walk(120, seed), b = Walk(120, seed + 100);
    int32_t off = 0;
    ASSERT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 120, &off, 20, nullptr, nullptr), 0);
    EXPECT_EQ(off, RefExhaustive(a, b, 20)) << seed;
  }
}

TEST(BlockMatchCore, EqualScoresTakeTheMostNegativeCandidate) {
  // Period 5 and B[i] = A[i + 2]: candidates -2 and +3 both score 0, and -2 wins.
  std::vector<uint32_t> a(60), b(60);
  const uint32_t period[5] = {1000, 5000, 2000, 9000, 4000};
  for (int i = 0; i < 60; ++i) {
    a[i] = period[i % 5];
    b[i] = period[(i + 2) % 5];
  }
  int32_t off = 0;
  ASSERT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 60, &off, 4, nullptr, nullptr), 0);
  EXPECT_EQ(off, 2);
}

TEST(BlockMatchCore, PriorOffsetSelectsTheOverlapAndTheResultIsRelativeToIt) {
  std::vector<uint32_t> a, b;
  Shifted(100, 8, 77, &a, &b);  // B[i] = A[i + 8]: with a prior of 5 the overlap is 3 apart
  int32_t off = 5;
  ASSERT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 100, &off, 10, nullptr, nullptr), 0);
  EXPECT_EQ(off, 3);
  Shifted(100, -9, 78, &a, &b);
  off = -5;
  ASSERT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 100, &off, 10, nullptr, nullptr), 0);
  EXPECT_EQ(off, -4);
}

TEST(BlockMatchCore, OverlapAndTextureRefusals) {
  std::vector<uint32_t> a(100, 0), b(100, 0);
  // Overlap shorter than twice the maximum shift: 5, offset untouched.
  int32_t off = 30;
  EXPECT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 100, &off, 36, nullptr, nullptr), 5);
  EXPECT_EQ(off, 30);
  // Length 1: offset 0.
  off = 0;
  EXPECT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 1, &off, 0, nullptr, nullptr), 5);
  EXPECT_EQ(off, 0);
  off = 7;
  EXPECT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), 8, &off, 0, nullptr, nullptr), 5);
  EXPECT_EQ(off, 0);
  // Texture T / n: sum of |A[i + 1] - B[i]| over 99 pairs, n = 100. 2900 / 100 = 29 fails,
  // 3000 / 100 = 30 passes.
  for (int level : {29, 30}) {
    for (int i = 1; i < 100; ++i) a[i] = level;
    a[1] = 2 * level;
    off = 0;
    const int res = BMCore_Match1DBufferAllocated(a.data(), b.data(), 100, &off, 10, nullptr, nullptr);
    EXPECT_EQ(res, level == 29 ? 5 : 0) << level;
  }
  std::vector<uint32_t> flat(200, 12345);
  off = 4;
  EXPECT_EQ(BMCore_Match1D(flat.data(), flat.data(), 200, &off, 20, nullptr), 5);
  EXPECT_EQ(off, 0);
}

TEST(BlockMatchCore, SearchChoiceAndMissingWorkBuffers) {
  // Without work buffers the exhaustive search still runs; the coarse-to-fine one refuses with 2
  // and leaves the profiles alone.
  const struct {
    int len, r;
    bool coarse;
  } cases[] = {{400, 50, false}, {400, 51, true}, {501, 11, true}, {500, 11, false}, {501, 10, false},
               {600, 50, true}};
  for (const auto& c : cases) {
    std::vector<uint32_t> a, b;
    Shifted(c.len, 3, 5, &a, &b);
    const std::vector<uint32_t> a0 = a, b0 = b;
    int32_t off = 0;
    EXPECT_EQ(BMCore_Match1DBufferAllocated(a.data(), b.data(), c.len, &off, c.r, nullptr, nullptr), c.coarse ? 2 : 0)
        << c.len << " " << c.r;
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
  }
}

TEST(BlockMatchCore, Match1DFreesItsBuffersOnEveryPath) {
  ManagedBlock mem(1 << 16);
  std::vector<uint32_t> a, b;
  Shifted(600, 12, 9, &a, &b);
  int32_t off = 0;
  EXPECT_EQ(ExpectEveryAllocationFailureClean(
                mem,
                [&] {
                  off = 0;
                  return BMCore_Match1D(a.data(), b.data(), 600, &off, 60, mem);
                },
                [] {}),
            2);
  EXPECT_EQ(off, 12);
  EXPECT_EQ(BMCore_Match1D(nullptr, b.data(), 600, &off, 60, mem), 2);
}

TEST(BlockMatchCore, CompareRectangles) {
  const struct {
    int32_t dx, dy;
    uint32_t anchor;
    ImageRect a, b;
    int res;
  } cases[] = {
      // B centred on (50, 40), 40 x 30; A = B + d.
      {{0}, {0}, 1, {30, 25, 70, 55}, {30, 25, 70, 55}, 0},
      {{10}, {-5}, 1, {40, 20, 80, 50}, {30, 25, 70, 55}, 0},
      // Near the edges B is narrowed so that A stays inside.
      {{-35}, {0}, 1, {0, 25, 35, 55}, {35, 25, 70, 55}, 0},
      {{60}, {0}, 1, {90, 25, 100, 55}, {30, 25, 40, 55}, 0},
      // A centred; B = A - d.
      {{10}, {-5}, 0, {30, 25, 70, 55}, {20, 30, 60, 60}, 0},
      {{35}, {0}, 0, {35, 25, 70, 55}, {0, 25, 35, 55}, 0},
      // A shift beyond the image leaves no usable pair.
      {{120}, {0}, 1, {150, 25, 100, 55}, {30, 25, -20, 55}, 5},
  };
  for (const auto& c : cases) {
    const int32_t d[2] = {c.dx, c.dy};
    ImageRect a{}, b{};
    EXPECT_EQ(BMCore_CreateCompareRect(100, 80, d, 50, 40, 40, 30, &a, &b, c.anchor), c.res) << c.dx << " " << c.anchor;
    EXPECT_TRUE(a.left == c.a.left && a.top == c.a.top && a.right == c.a.right && a.bottom == c.a.bottom)
        << c.dx << " " << c.anchor << ": A " << a.left << "," << a.top << "," << a.right << "," << a.bottom;
    EXPECT_TRUE(b.left == c.b.left && b.top == c.b.top && b.right == c.b.right && b.bottom == c.b.bottom)
        << c.dx << " " << c.anchor << ": B " << b.left << "," << b.top << "," << b.right << "," << b.bottom;
  }
  // Rectangle extents: width >> 1 and height / 2 on each side, clipped to the image.
  const int32_t z[2] = {0, 0};
  ImageRect a{}, b{};
  EXPECT_EQ(BMCore_CreateCompareRect(100, 80, z, 5, 75, 41, 31, &a, &b, 0), 0);
  EXPECT_TRUE(a.left == 0 && a.right == 25 && a.top == 60 && a.bottom == 80);
  EXPECT_EQ(BMCore_CreateCompareRect(100, 80, nullptr, 5, 75, 41, 31, &a, &b, 0), 2);
}

}  // namespace
