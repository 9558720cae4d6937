/*
 * Checks the FAST-9 corner detector, its scores, its non-maximum suppression and its sorting
 * against a slow reference written straight from the definition. Reference lists the corners and
 * scores of an image, then the corners that survive suppression, and the tests compare both lists
 * with the detector's output. The detector allocates from the pool given to setFastMemHeader,
 * which is called before any detection; the caller frees the returned lists into that pool, and
 * releaseFastMemHeader comes before the pool ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "feature_fixtures.h"
#include "lumi_stitch_features.h"

using lumitest::EnginePool;
using lumitest::Gray;

namespace {

// The radius-3 circle, walked around in order.
const int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                            {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// A corner has nine consecutive circle pixels that are all brighter than the centre plus t or all
// darker than the centre minus t, both strictly. Every start and both signs are tried. The point
// must lie at least 3 pixels inside the image, since nothing is checked here.
bool RefCorner(const Gray& g, int x, int y, int t) {
  const int c = g.at(x, y);
  for (int sign : {1, -1})
    for (int start = 0; start < 16; ++start) {
      bool arc = true;
      for (int k = 0; k < 9 && arc; ++k) {
        // The index wraps round: start 12 covers circle positions 12 to 15 and then 0 to 4.
        const int v = g.at(x + kCircle[(start + k) % 16][0], y + kCircle[(start + k) % 16][1]);
        arc = sign > 0 ? v > c + t : v < c - t;
      }
      if (arc) return true;
    }
  return false;
}

// The highest threshold at which the point is still a corner.
int RefScore(const Gray& g, int x, int y, int t) {
  // The point is known to be a corner at t. A dot of 200 on black passes while 0 < 200 - b, so its
  // score is 199; the strict comparison caps scores at 254.
  int best = t;
  for (int b = t; b <= 255; ++b)
    if (RefCorner(g, x, y, b)) best = b;
  return best;
}

struct Ref {
  std::vector<std::pair<int, int>> raw, kept;  // (x, y) in raster order
  std::map<std::pair<int, int>, int> score;
};

Ref Reference(const Gray& g, int t) {
  Ref r;
  // Tested points keep 5 pixels from each edge: 11 columns leave just x = 5, 10 columns leave
  // none.
  for (int y = 5; y <= g.height - 6; ++y)
    for (int x = 5; x <= g.width - 6; ++x)
      if (RefCorner(g, x, y, t)) {
        r.raw.push_back({x, y});
        r.score[{x, y}] = RefScore(g, x, y, t);
      }
  for (auto p : r.raw) {
    bool keep = true;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (!dx && !dy) continue;
        // Neighbours are looked up among all raw corners, dropped ones included, and an equal
        // score is enough to drop a point, so two equal neighbours remove each other.
        auto it = r.score.find({p.first + dx, p.second + dy});
        if (it != r.score.end() && it->second >= r.score[p]) keep = false;
      }
    if (keep) r.kept.push_back(p);
  }
  return r;
}

std::vector<std::pair<int, int>> Points(const FastCorner* c, int n) {
  std::vector<std::pair<int, int>> v;
  for (int i = 0; i < n; ++i) v.push_back({c[i].x, c[i].y});
  return v;
}

struct Case {
  const char* name;
  Gray image;
  int threshold;
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"random 64x48 t10", lumitest::RandomGray(64, 48, 1), 10});
  c.push_back({"random 64x48 t60", lumitest::RandomGray(64, 48, 2), 60});
  // The padding beyond the 70 columns is random too, so using the width in place of the stride
  // would read different pixels.
  c.push_back({"random 70x40 stride 96 t25", lumitest::RandomGray(70, 40, 3, 96), 25});
  c.push_back({"random 11x11 t5", lumitest::RandomGray(11, 11, 4), 5});
  c.push_back({"textured 320x180 t12", lumitest::TexturedGray(320, 180, 5), 12});
  c.push_back({"textured 160x90 t3", lumitest::TexturedGray(160, 90, 6), 3});
  return c;
}

TEST(Fast9, CornersScoresAndSuppressionEqualBruteForce) {
  EnginePool pool;
  setFastMemHeader(pool);
  bool grew = false;
  for (Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Ref ref = Reference(c.image, c.threshold);
    int n = -1;
    FastCorner* raw = fast9_detect_corners(c.image.data(), c.image.width, c.image.height, c.image.stride, c.threshold, &n);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(Points(raw, n), ref.raw);
    grew |= n > 512;
    int32_t* scores = fast9_score_corners(c.image.data(), c.image.stride, raw, n, c.threshold);
    ASSERT_TRUE(scores != nullptr || n == 0);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(scores[i], ref.score.at({raw[i].x, raw[i].y})) << raw[i].x << "," << raw[i].y;
      EXPECT_GE(scores[i], c.threshold);
      EXPECT_LE(scores[i], 254);
    }
    MMemFree_EX(pool, scores);
    MMemFree_EX(pool, raw);

    FastCorner* kept = fast9_detect_nonmax(c.image.data(), c.image.width, c.image.height, c.image.stride, c.threshold, &n);
    EXPECT_EQ(Points(kept, n), ref.kept);
    EXPECT_EQ(kept == nullptr, ref.raw.empty());  // all suppressed: an empty list
    MMemFree_EX(pool, kept);

    FastCorner* sorted =
        fast9_detect_nonmax_sort(c.image.data(), c.image.width, c.image.height, c.image.stride, c.threshold, &n);
    auto s = Points(sorted, n);
    // The order among equal scores is left open, so this checks just that scores do not rise; the
    // list is then put back in raster order to compare its members.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(ref.score.at(s[i - 1]), ref.score.at(s[i])) << i;
    std::sort(s.begin(), s.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    EXPECT_EQ(s, ref.kept);
    MMemFree_EX(pool, sorted);
  }
  EXPECT_TRUE(grew) << "no case made the list grow past its first 512 entries";
  releaseFastMemHeader();
  EXPECT_EQ(g_FastMemHeader, nullptr);
}

// Bright dots of value 200 on black: each dot is a corner whose circle is all dark.
Gray Dots(int w, int h, const std::vector<std::pair<int, int>>& dots) {
  Gray g(w, h);
  for (auto d : dots) g.at(d.first, d.second) = 200;
  return g;
}

TEST(Fast9, BordersSmallAndFlatImagesAndEqualNeighbours) {
  EnginePool pool;
  setFastMemHeader(pool);
  struct Shape {
    const char* name;
    Gray image;
    std::vector<std::pair<int, int>> expected;
    // Whether corners exist before suppression, which decides between an empty list and null.
    bool anyRaw;
  } shapes[] = {
      {"outermost tested columns and rows", Dots(40, 30, {{5, 10}, {34, 12}, {20, 5}, {22, 24}}),
       {{20, 5}, {5, 10}, {34, 12}, {22, 24}}, true},
      {"one pixel outside the border", Dots(40, 30, {{4, 10}, {35, 12}, {20, 4}, {22, 25}}), {}, false},
      {"isolated corner survives", Dots(40, 30, {{17, 13}}), {{17, 13}}, true},
      {"adjacent equal scores both dropped", Dots(40, 30, {{17, 13}, {18, 13}}), {}, true},
      {"diagonal equal scores both dropped", Dots(40, 30, {{17, 13}, {18, 14}}), {}, true},
      {"10 pixels wide", lumitest::RandomGray(10, 40, 7), {}, false},
      {"10 pixels high", lumitest::RandomGray(40, 10, 8), {}, false},
      {"uniform", Gray(64, 64), {}, false},
  };
  for (auto& s : shapes) {
    SCOPED_TRACE(s.name);
    int n = -1;
    FastCorner* c = fast9_detect_nonmax(s.image.data(), s.image.width, s.image.height, s.image.stride, 20, &n);
    EXPECT_EQ(Points(c, n), s.expected);
    EXPECT_EQ(c == nullptr, !s.anyRaw);  // all suppressed: an empty list, not null
    EXPECT_EQ(n, static_cast<int>(s.expected.size()));
    MMemFree_EX(pool, c);
  }
  // A dimmer dot beside a brighter one loses; the brighter one stays.
  Gray g = Dots(40, 30, {{17, 13}});
  // The neighbour lies inside the circle of radius 3, not on it, so neither dot disturbs the
  // other's test; the scores are 199 and 119.
  g.at(18, 13) = 120;
  int n = 0;
  FastCorner* c = fast9_detect_nonmax(g.data(), g.width, g.height, g.stride, 20, &n);
  EXPECT_EQ(Points(c, n), (std::vector<std::pair<int, int>>{{17, 13}}));
  MMemFree_EX(pool, c);
  // Unusable arguments give nothing.
  EXPECT_EQ(fast9_detect_nonmax(nullptr, 40, 30, 40, 20, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(fast9_detect_nonmax(g.data(), 40, 30, 40, 20, nullptr), nullptr);
  // A stride of 39 is shorter than the row of 40 pixels.
  EXPECT_EQ(fast9_detect_nonmax(g.data(), 40, 30, 39, 20, &n), nullptr);
  EXPECT_EQ(fast9_detect_nonmax(g.data(), 40, 30, 40, -1, &n), nullptr);
  releaseFastMemHeader();
}

TEST(Fast9, EveryFailedAllocationGivesNullAndLeavesThePool) {
  EnginePool pool;
  setFastMemHeader(pool);
  Gray g = lumitest::RandomGray(200, 120, 9);  // > 512 raw corners, so the list grows
  for (bool sorted : {false, true}) {
    FastCorner* c = nullptr;
    int n = 0;
    const int made = pool.EveryAllocationFailing(
        [&] {
          // Set to -1 before each attempt, so that n == 0 after a failure proves that the detector
          // wrote it.
          n = -1;
          c = (sorted ? fast9_detect_nonmax_sort : fast9_detect_nonmax)(g.data(), g.width, g.height, g.stride, 10, &n);
          // The detector reports failure by a null list, which is turned into a code for the
          // driver.
          return c ? 0 : -2;
        },
        [&](int code) { return code == -2 && n == 0; }, [&] { MMemFree_EX(pool, c); });
    EXPECT_GE(made, 5);
  }
  releaseFastMemHeader();
}

TEST(Fast9, PointerSortOrdersScoresDescending) {
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 3, 7, 8, 9, 40, 41, 100, 1000, 5000}) {
    // Range 1 makes all scores equal, 5 makes many ties in the longer lists, and 1000000 makes
    // few.
    for (int range : {1, 5, 1000000}) {
      std::vector<int32_t> scores(n);
      for (auto& s : scores) s = static_cast<int32_t>(rng() % range);
      std::vector<int32_t*> p(n);
      for (int i = 0; i < n; ++i) p[i] = &scores[i];
      if (range == 5 && n > 2) std::sort(p.begin(), p.end(), [](auto a, auto b) { return *a < *b; });  // reversed runs
      icmSortFeatures_fast(p.data(), n);
      for (int i = 1; i < n; ++i) ASSERT_GE(*p[i - 1], *p[i]) << n << " " << range << " at " << i;
      // scores is contiguous, so the pointers sorted by address must be &scores[0], &scores[1] and
      // so on; a lost or repeated pointer would break the run.
      std::vector<int32_t*> q = p;
      std::sort(q.begin(), q.end());
      for (int i = 0; i < n; ++i) ASSERT_EQ(q[i], &scores[i]) << "not a permutation";
    }
  }
}

}  // namespace
