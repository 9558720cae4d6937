/*
 * Tests a brute-force matcher of 32-byte binary descriptors against slow reference searches
 * written out in the tests. Random descriptors go through initialMatcher and runMatch, and the
 * resulting matches are compared entry by entry with the reference result. Without guide points
 * each first-set descriptor looks for its nearest in the second set; with them the roles swap, and
 * each second-set descriptor searches the first-set points near its guide. The last test covers
 * return codes and memory. The pool must be installed before a matcher is set up, and is withdrawn
 * after the matcher's arrays are released.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "feature_fixtures.h"
#include "lumi_stitch_features.h"

using lumitest::EnginePool;

namespace {

// Reference distance, counted bit by bit so that it shares no code with HammingDistance32. The
// result lies between 0 and 256.
int TableDistance(const uint8_t* a, const uint8_t* b) {
  int d = 0;
  for (int k = 0; k < 32; ++k)
    for (int bit = 0; bit < 8; ++bit) d += ((a[k] ^ b[k]) >> bit) & 1;
  return d;
}

// Random descriptors with one interleaved x, y point each. The rows point into bytes, so writing
// through a row changes the descriptor in place, and a copied Set would still point into the
// original's buffer.
struct Set {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t*> rows;
  std::vector<int32_t> points;
  Set(int n, std::mt19937& rng, int w = 320, int h = 180) : bytes(32 * n), rows(n), points(2 * n) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < n; ++i) rows[i] = bytes.data() + 32 * i;
    for (int i = 0; i < n; ++i) points[2 * i] = rng() % w, points[2 * i + 1] = rng() % h;
  }
  int size() const { return static_cast<int>(rows.size()); }
};

TEST(HammingMatcher, DistanceCountsDifferingBits) {
  std::mt19937 rng(1);
  uint8_t a[32], b[32];
  for (int trial = 0; trial < 2000; ++trial) {
    // a[k] is assigned before b[k] reads it. Every third trial flips one bit in each byte, giving
    // a distance of exactly 32; the others compare unrelated bytes.
    for (int k = 0; k < 32; ++k) a[k] = rng(), b[k] = (trial % 3) ? rng() : a[k] ^ (1u << (rng() % 8));
    ASSERT_EQ(HammingDistance32(a, b), TableDistance(a, b));
  }
  // Complementing every byte gives the maximum, 32 * 8 = 256, one more than an 8-bit result could
  // hold.
  for (int k = 0; k < 32; ++k) b[k] = static_cast<uint8_t>(~a[k]);
  EXPECT_EQ(HammingDistance32(a, b), 256);
  EXPECT_EQ(HammingDistance32(a, a), 0);
}

TEST(HammingMatcher, PlainModeFindsTheFirstNearestPartner) {
  EnginePool pool;
  setBruteForceMemHeader(pool);
  std::mt19937 rng(2);
  struct Case {
    int n1, n2;
  } cases[] = {{1, 1}, {37, 53}, {53, 37}, {200, 200}};
  for (auto c : cases) {
    Set s1(c.n1, rng), s2(c.n2, rng);
    // Copies and near-copies, so ties and zero distances occur.
    for (int j = 0; j + 1 < c.n2; j += 4) std::copy(s2.rows[j], s2.rows[j] + 32, s2.rows[j + 1]);
    // Runs after the duplication inside s2, so a copied query can have two exact partners. In the
    // larger cases query 9 equals s2 rows 8 and 9, and the expected index is 8.
    for (int i = 0; i < c.n1 && i < c.n2; i += 3) std::copy(s2.rows[i], s2.rows[i] + 32, s1.rows[i]);
    HammingMatcher m{};
    ASSERT_EQ(initialMatcher(&m, s1.points.data(), s2.points.data(), s1.rows.data(), s2.rows.data(), c.n1, c.n2, nullptr), 0);
    ASSERT_EQ(runMatch(&m), 0);
    ASSERT_EQ(m.matchCount, c.n1);
    for (int i = 0; i < c.n1; ++i) {
      // 1000 exceeds the largest distance, 256, so row 0 is always accepted first. The strict
      // comparison below then keeps the lowest index on a tie.
      int best = 0, bestDist = 1000;
      for (int j = 0; j < c.n2; ++j) {
        const int d = TableDistance(s1.rows[i], s2.rows[j]);
        if (d < bestDist) bestDist = d, best = j;
      }
      EXPECT_EQ(m.matches[i].index1, i);
      EXPECT_EQ(m.matches[i].index2, best);
      EXPECT_EQ(m.matches[i].distance, bestDist);
    }
    EXPECT_EQ(uninitialMatcher(&m), 0);
    EXPECT_EQ(m.matches, nullptr);
  }
  // Identical sets: every descriptor finds the first equal one, at distance 0.
  Set s(40, rng);
  for (int i = 10; i < 40; i += 7) std::copy(s.rows[i - 10], s.rows[i - 10] + 32, s.rows[i]);
  HammingMatcher m{};
  ASSERT_EQ(initialMatcher(&m, s.points.data(), s.points.data(), s.rows.data(), s.rows.data(), 40, 40, nullptr), 0);
  ASSERT_EQ(runMatch(&m), 0);
  for (int i = 0; i < 40; ++i) {
    // The search stops at i at the latest, since a row equals itself. Row 17 is a copy of row 7,
    // so its expected partner is 7.
    int first = 0;
    while (TableDistance(s.rows[first], s.rows[i]) != 0) ++first;
    EXPECT_EQ(m.matches[i].index2, first);
    EXPECT_EQ(m.matches[i].distance, 0);
  }
  uninitialMatcher(&m);
  releaseBruteForceMemHeader();
}

TEST(HammingMatcher, GuidedModeSearchesTheStrictWindow) {
  EnginePool pool;
  setBruteForceMemHeader(pool);
  std::mt19937 rng(3);
  Set s1(150, rng, 200, 120), s2(90, rng, 200, 120);
  std::vector<int32_t> guide(2 * 90);
  // Guides range over -20..219 by -20..139, wider than the 200 x 120 point area, so some windows
  // hang over its border.
  for (int j = 0; j < 90; ++j) guide[2 * j] = rng() % 240 - 20, guide[2 * j + 1] = rng() % 160 - 20;
  // Window edges: first-set point 0 lies 24 and 25 pixels from two guides.
  s1.points[0] = 100, s1.points[1] = 60;
  guide[0] = 124, guide[1] = 60;    // 24 in x: inside
  guide[2] = 100, guide[3] = 35;    // 25 in y: outside
  guide[4] = 75, guide[5] = 84;     // -25 in x: outside
  guide[6] = 1 << 30, guide[7] = -(1 << 30);  // far away: no wrap, no entry
  for (int j = 0; j < 3; ++j) std::copy(s1.rows[0], s1.rows[0] + 32, s2.rows[j]);
  HammingMatcher m{};
  ASSERT_EQ(initialMatcher(&m, s1.points.data(), s2.points.data(), s1.rows.data(), s2.rows.data(), 150, 90, guide.data()), 0);
  ASSERT_EQ(runMatch(&m), 0);
  // Matches are packed: a guide with an empty window leaves no entry, so k advances only when a
  // candidate exists and can fall behind j.
  int k = 0;
  bool sawEdge = false;
  for (int j = 0; j < 90; ++j) {
    int best = -1, bestDist = 1000;
    for (int i = 0; i < 150; ++i) {
      const long dx = long(s1.points[2 * i]) - guide[2 * j], dy = long(s1.points[2 * i + 1]) - guide[2 * j + 1];
      if (dx <= -25 || dx >= 25 || dy <= -25 || dy >= 25) continue;
      const int d = TableDistance(s1.rows[i], s2.rows[j]);
      if (d < bestDist) bestDist = d, best = i;
    }
    if (best < 0) continue;
    // Point 0 carries the descriptors of guides 0-2: it wins wherever its window holds it.
    if (j == 0) sawEdge = m.matches[k].index1 == 0;
    if (j == 1 || j == 2 || j == 3) {
      EXPECT_NE(m.matches[k].index1, 0) << j;
    }
    ASSERT_LT(k, m.matchCount);
    EXPECT_EQ(m.matches[k].index1, best);
    EXPECT_EQ(m.matches[k].index2, j);
    EXPECT_EQ(m.matches[k].distance, bestDist);
    ++k;
  }
  EXPECT_TRUE(sawEdge);
  for (int e = 0; e < m.matchCount; ++e) EXPECT_NE(m.matches[e].index2, 3);
  EXPECT_EQ(m.matchCount, k);
  uninitialMatcher(&m);
  releaseBruteForceMemHeader();
}

TEST(HammingMatcher, RefusalsAndEveryFailedAllocation) {
  EnginePool pool;
  setBruteForceMemHeader(pool);
  std::mt19937 rng(4);
  Set s1(10, rng), s2(12, rng);
  HammingMatcher m{};
  int32_t* p1 = s1.points.data();
  int32_t* p2 = s2.points.data();
  uint8_t** d1 = s1.rows.data();
  uint8_t** d2 = s2.rows.data();
  EXPECT_EQ(initialMatcher(&m, nullptr, p2, d1, d2, 10, 12, nullptr), -1);
  EXPECT_EQ(initialMatcher(&m, p1, nullptr, d1, d2, 10, 12, nullptr), -1);
  EXPECT_EQ(initialMatcher(&m, p1, p2, nullptr, d2, 10, 12, nullptr), -1);
  EXPECT_EQ(initialMatcher(&m, p1, p2, d1, nullptr, 10, 12, nullptr), -1);
  EXPECT_EQ(initialMatcher(nullptr, p1, p2, d1, d2, 10, 12, nullptr), -1);
  // A refused set-up releases what an earlier one left.
  ASSERT_EQ(initialMatcher(&m, p1, p2, d1, d2, 10, 12, nullptr), 0);
  // The three live blocks are indices, distances and matches.
  EXPECT_EQ(pool.Live(), 3);
  EXPECT_EQ(initialMatcher(&m, p1, p2, d1, d2, 0, 12, nullptr), -4);
  EXPECT_EQ(pool.Live(), 0);
  EXPECT_EQ(initialMatcher(&m, p1, p2, d1, d2, 10, 0, nullptr), -4);
  EXPECT_EQ(runMatch(&m), -1);  // no arrays
  EXPECT_EQ(runMatch(nullptr), -1);
  EXPECT_EQ(uninitialMatcher(nullptr), 0);
  // Whichever allocation fails, set-up must return -2 with all three pointers null, so a partly
  // built matcher keeps nothing.
  pool.EveryAllocationFailing([&] { return initialMatcher(&m, p1, p2, d1, d2, 10, 12, nullptr); },
                              [&](int code) { return code == -2 && !m.indices && !m.distances && !m.matches; },
                              [&] { uninitialMatcher(&m); });
  releaseBruteForceMemHeader();
}

}  // namespace
