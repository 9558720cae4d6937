/*
 * Runs the engine's corner detector and a slow reference implementation over the same image
 * regions and demands identical corners in identical order. Each case passes its region to both,
 * then also checks the border margin, the caller's buffer limit and the pool's live count. Because
 * the comparison is by position, the reference has to reproduce rounding, tie-breaking and sorting
 * exactly, not just find similar corners. The second test covers the row smoother, rectangles and
 * pointers that must yield zero corners, and failing allocations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "feature_fixtures.h"
#include "lumi_stitch_features.h"

using lumitest::EnginePool;
using lumitest::Gray;

namespace {

// A direct reading of the detector: whole-image passes with clamped neighbours, maxima by
// their four neighbours (the first of equal neighbours wins), a stable sort by response and
// the greedy spacing.
std::vector<std::pair<int, int>> Reference(const Gray& img, int left, int top, int w, int h, int maxCorners) {
  // The area floor acts separately from the side floor: 7x9 is 63 pixels and gives nothing, while
  // 8x9 is 72 and is processed.
  if (w * h < 65 || w < 5 || h < 5) return {};
  auto src = [&](int x, int y) { return int(img.at(left + x, top + y)); };
  std::vector<int> hs(w * h), s(w * h), r(w * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Clamping is to the region, not the image, so pixels just outside the rectangle must never
      // influence a result. Each pass drops its fraction with the shift, so swapping the
      // horizontal and vertical passes could change values.
      const int l = x > 0 ? src(x - 1, y) : src(x, y), rr = x + 1 < w ? src(x + 1, y) : src(x, y);
      hs[y * w + x] = (l + 2 * src(x, y) + rr) >> 2;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int u = hs[(y > 0 ? y - 1 : y) * w + x], d = hs[(y + 1 < h ? y + 1 : y) * w + x];
      s[y * w + x] = (u + 2 * hs[y * w + x] + d) >> 2;
    }
  int best = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      auto S = [&](int dx, int dy) { return s[(y + dy) * w + x + dx]; };
      const int ix = S(1, 0) - S(-1, 0), iy = S(0, 1) - S(0, -1);
      const int ixx = S(-1, 0) + S(1, 0) - 2 * S(0, 0), iyy = S(0, -1) + S(0, 1) - 2 * S(0, 0);
      const int ixy = (S(1, 1) - S(-1, 1)) - (S(1, -1) - S(-1, -1));
      // Integer division truncates, and the added 1 keeps the divisor above zero where both
      // gradients vanish. The result can be negative; since best starts at 0, negative responses
      // never set the threshold.
      const int v = (ix * ix * std::abs(iyy) + iy * iy * std::abs(ixx) - 2 * std::abs(ixy) * std::abs(ix) * std::abs(iy)) /
                    (ix * ix + iy * iy + 1);
      r[y * w + x] = v;
      best = std::max(best, v);
    }
  // The added 1 makes the threshold at least 1, so a flat image, whose responses are all 0, yields
  // no corners. A best of 400 gives 21.
  const int T = best / 20 + 1;
  struct M {
    int x, y, r;
  };
  std::vector<M> maxima;
  std::vector<bool> isMax(w * h, false);
  // Responses exist from 1 to w - 2, so starting at 2 and ending at w - 3 gives every candidate
  // four computed neighbours.
  for (int y = 2; y <= h - 3; ++y)
    for (int x = 2; x <= w - 3; ++x) {
      const int v = r[y * w + x];
      if (v < T) continue;
      bool ok = true;
      int equal = 0;
      const int nb[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
      for (auto& q : nb) {
        const int k = (y + q[1]) * w + x + q[0];
        // Only the left and upper neighbours can already be marked in this scan order. With no
        // larger neighbours, a horizontal run of three equal responses keeps both ends: the middle
        // has two equals and is dropped, so the third sees no marked neighbour.
        if (isMax[k] && r[k] == v) ok = false;  // an earlier equal maximum beats this one
        if (r[k] > v) ok = false;
        if (r[k] == v) ++equal;
      }
      if (!ok || equal > 1) continue;
      isMax[y * w + x] = true;
      maxima.push_back({x, y, v});
    }
  // Stability keeps equal responses in row order, which decides both who wins the spacing and the
  // output order.
  std::stable_sort(maxima.begin(), maxima.end(), [](const M& a, const M& b) { return a.r > b.r; });
  if (maxima.size() > 80) {
    // Everything tied with the 81st entry stays: 79 stronger maxima followed by five equal ones
    // leave 84.
    const int cut = maxima[80].r;  // the bin that first takes the count past 80
    while (!maxima.empty() && maxima.back().r < cut) maxima.pop_back();
  }
  // The division truncates: a short side of 300 gives 15, and 70 falls to the fixed 4.
  const int m = std::min(w, h), spacing = m >= 660 ? 32 : (m >= 80 ? m / 20 : 4);
  std::vector<std::pair<int, int>> chosen;
  for (const M& c : maxima) {
    if (static_cast<int>(chosen.size()) == maxCorners) break;
    bool near = false;
    // The distance is tested per axis and inclusively, so a corner exactly spacing away on both
    // axes is still rejected.
    for (auto& p : chosen) near |= std::abs(p.first - c.x) <= spacing && std::abs(p.second - c.y) <= spacing;
    if (!near) chosen.push_back({c.x, c.y});
  }
  for (auto& p : chosen) p.first += left, p.second += top;
  return chosen;
}

struct Case {
  const char* name;
  Gray image;
  ImageRect rect;
  int maxCorners;
};

TEST(CornerDetect, EqualsADirectReadingOnRandomAndTexturedRegions) {
  EnginePool pool;
  std::vector<Case> cases;
  cases.push_back({"textured 320x180 whole", lumitest::TexturedGray(320, 180, 1), {0, 0, 320, 180}, 50});
  cases.push_back({"textured 1000x700 (spacing 32)", lumitest::TexturedGray(1000, 700, 2), {0, 0, 1000, 700}, 200});
  // The region lies inside a larger image, so reading real pixels past its edge instead of
  // clamping would show up as a difference.
  cases.push_back({"textured region 400x300 (spacing 15)", lumitest::TexturedGray(460, 340, 3), {31, 17, 431, 317}, 200});
  cases.push_back({"random region 70x200 (spacing 4)", lumitest::RandomGray(90, 230, 4), {9, 20, 79, 220}, 30});
  cases.push_back({"random 8x9", lumitest::RandomGray(8, 9, 5), {0, 0, 8, 9}, 10});
  cases.push_back({"random 7x9", lumitest::RandomGray(7, 9, 6), {0, 0, 7, 9}, 10});
  cases.push_back({"4 rows", lumitest::RandomGray(100, 4, 7), {0, 0, 100, 4}, 10});
  cases.push_back({"one corner wanted", lumitest::TexturedGray(200, 150, 8), {0, 0, 200, 150}, 1});
  cases.push_back({"flat", Gray(64, 64), {0, 0, 64, 64}, 10});
  Gray steps(120, 90);  // plateaus of equal responses
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) steps.at(x, y) = static_cast<uint8_t>(((x / 10 + y / 10) % 2) * 200 + 20);
  cases.push_back({"checkerboard", steps, {0, 0, 120, 90}, 100});
  bool anyFull = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
    const auto want = Reference(c.image, c.rect.left, c.rect.top, w, h, c.maxCorners);
    // The two extra entries hold a marker value that reveals a write beyond maxCorners pairs.
    std::vector<int32_t> out(2 * c.maxCorners + 2, -7);
    ImageMatrix m = c.image.Matrix();
    const int n = RSE_CDMCornerDetectRun(out.data(), &m, &c.rect, c.maxCorners, pool);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(out[2 * i], want[i].first) << i;
      EXPECT_EQ(out[2 * i + 1], want[i].second) << i;
      EXPECT_GE(out[2 * i], c.rect.left + 2);
      EXPECT_LE(out[2 * i], c.rect.right - 3);
      EXPECT_GE(out[2 * i + 1], c.rect.top + 2);
      EXPECT_LE(out[2 * i + 1], c.rect.bottom - 3);
    }
    EXPECT_EQ(out[2 * c.maxCorners], -7);  // nothing past the caller's room
    // At least one case other than the single-corner one must fill its limit, or the cut-off would
    // go largely untested.
    anyFull |= n == c.maxCorners && c.maxCorners > 1;
    EXPECT_EQ(pool.Live(), 0);
  }
  EXPECT_TRUE(anyFull);
}

TEST(CornerDetect, SmoothRowAndRefusals) {
  const uint8_t src[5] = {10, 20, 200, 0, 255};
  uint8_t dst[5];
  RSE_CDMSmoothRow(dst, src, 5);
  // The end pixels stand in for their missing neighbours: 3 * 10 + 20 is 50, giving 12, and 0 + 3
  // * 255 is 765, giving 191.
  const uint8_t want[5] = {(30 + 20) >> 2, (10 + 40 + 200) >> 2, (20 + 400 + 0) >> 2, (200 + 0 + 255) >> 2, (0 + 765) >> 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dst[i], want[i]) << i;
  uint8_t one = 77;
  RSE_CDMSmoothRow(&one, &one, 1);
  EXPECT_EQ(one, 77);

  EnginePool pool;
  Gray g = lumitest::TexturedGray(100, 80, 9);
  ImageMatrix m = g.Matrix();
  int32_t out[20];
  // Right and bottom are exclusive, so 100 x 80 is the whole image and 101 is one column too far.
  const ImageRect whole{0, 0, 100, 80}, outside{-1, 0, 50, 50}, past{50, 40, 101, 80}, empty{10, 10, 10, 30};
  EXPECT_GT(RSE_CDMCornerDetectRun(out, &m, &whole, 10, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(out, &m, &outside, 10, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(out, &m, &past, 10, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(out, &m, &empty, 10, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(out, &m, &whole, 0, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(nullptr, &m, &whole, 10, pool), 0);
  EXPECT_EQ(RSE_CDMCornerDetectRun(out, nullptr, &whole, 10, pool), 0);
  // The detector reports failure only as zero corners, so the count is mapped to 0 for success and
  // -1 for failure, the one code accepted here.
  pool.EveryAllocationFailing([&] { return RSE_CDMCornerDetectRun(out, &m, &whole, 10, pool) > 0 ? 0 : -1; },
                              [](int code) { return code == -1; }, [] {});
}

}  // namespace
