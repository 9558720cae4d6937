/*
 * Drives the frame-to-frame tracker through its public calls on synthetic frames whose motion is
 * known. Frame samples a texture function at real positions, so shifts by fractions of a pixel
 * need no resampling. Tracker owns the memory pool and the tracker object and lets the tests edit
 * the held points directly. A first frame only selects points and returns -110; the next one
 * tracks them, reports the mean motion and tops the set up again, so most tests call Match at
 * least twice. Further groups cover detection of a stored reference frame, the perspective-matrix
 * variant and failing allocations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "lumi_tracking.h"
#include "mem_checks.h"
#include "value_noise.h"

using lumitest::ManagedBlock;

namespace {

// Frames are packed at kW bytes per row; the tracker is created with the same size and gets no
// pitch.
constexpr int kW = 320, kH = 240;

using lumitest::Noise;

// Fine blobs for the corners, coarse ones for the upper pyramid levels.
double Texture(double x, double y) { return 128 + 70 * Noise(x, y, 7, 1) + 45 * Noise(x, y, 29, 2); }

// A texture with nothing in common with the one above.
double OtherTexture(double x, double y) { return 128 + 70 * Noise(x, y, 6, 3) + 45 * Noise(x, y, 23, 4); }

std::vector<uint8_t> Frame(const std::function<double(double, double)>& f) {
  std::vector<uint8_t> v(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Clamped before the cast, which would otherwise wrap: 260 would become 4 and put a false
      // edge into the texture.
      const long p = std::lround(f(x, y));
      v[y * kW + x] = static_cast<uint8_t>(p < 0 ? 0 : (p > 255 ? 255 : p));
    }
  return v;
}

// The texture moved by (sx, sy): content at (x, y) of the first frame is at (x + sx, y + sy).
std::vector<uint8_t> Shifted(double sx, double sy) {
  // Sampling at (x - sx, y - sy) moves the content by plus (sx, sy), the sign the tests expect in
  // dx and dy.
  return Frame([=](double x, double y) { return Texture(x - sx, y - sy); });
}

// mem is declared before t and so outlives the destructor body, which hands the tracker back to
// the pool and then checks that no block is left.
struct Tracker {
  ManagedBlock mem{8 << 20};
  NMCMTracker* t = nullptr;
  explicit Tracker(int kind = 4, int w = kW, int h = kH) {
    EXPECT_EQ(NLS_NMCM_CreateTracker(&t, w, h, kind, 0, 0, mem), 0);
  }
  ~Tracker() {
    NLS_NMCM_DestroyTracker(&t, mem);
    EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
  }
  // A null m selects the fixture's own pool, so this helper cannot pass a null handle on; the heap
  // test calls the library directly for that.
  int32_t Match(const std::vector<uint8_t>& f, float* dx, float* dy, const float* px = nullptr,
                const float* py = nullptr, MemHandle m = nullptr) {
    return NLS_NMCM_GlobalMatching(t, f.data(), px, py, dx, dy, m ? m : mem.handle(), nullptr);
  }
  int32_t Match(const std::vector<uint8_t>& f) {
    float dx, dy;
    return Match(f, &dx, &dy);
  }
  // Places the held points (those of the previous frame) by hand.
  void HoldPoints(const std::vector<std::pair<float, float>>& pts) {
    // 18 is the largest set the tests see the tracker hold, and the writes below have no other
    // bound. The assertion leaves only this helper, not the calling test.
    ASSERT_LE(pts.size(), 18u);
    for (size_t i = 0; i < pts.size(); ++i) {
      t->prevX[i] = pts[i].first;
      t->prevY[i] = pts[i].second;
    }
    t->pointCount = static_cast<int32_t>(pts.size());
    // With redetect cleared, the next Match tracks these points instead of selecting new ones.
    t->redetect = 0;
  }
};

// 18 points spread over the whole frame, edges included.
std::vector<std::pair<float, float>> SpreadPoints() {
  std::vector<std::pair<float, float>> p;
  const float xs[6] = {25, 40, 110, 200, 280, 295};
  const float ys[3] = {30, 120, 210};
  for (float y : ys)
    for (float x : xs) p.emplace_back(x, y);
  return p;
}

TEST(NmcmMatching, FirstCallSelectsSpacedCornersInsideTheGrid) {
  Tracker tr;
  const auto a = Shifted(0, 0);
  // Starting values other than 0, so the zeros checked below must have been written by the call.
  float dx = 7, dy = 7;
  EXPECT_EQ(tr.Match(a, &dx, &dy), -110);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
  const int n = NLS_NMCM_GetTrackPointCount(tr.t);
  EXPECT_GT(n, 6);
  EXPECT_LE(n, 18);
  EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), 0);
  EXPECT_EQ(tr.t->redetect, 0);
  // The snapshot holds the selected points themselves.
  float pts[36];
  int32_t count = -1;
  NLS_NMCM_GetTrackPoint(tr.t, pts, &count);
  ASSERT_EQ(count, n);
  // For 320x240 the margins are 32 and 20 and the cells 32x50, so the grid covers x from 32 to 287
  // and y from 20 to 219.
  const int mx = kW / 10, my = kH / 12, cw = (kW - 2 * mx) / 8, ch = (kH - 2 * my) / 4;
  // Half the shorter cell side, min(32, 50) / 2 = 16: any two selected points must be at least 16
  // pixels apart.
  const int s = std::min(cw, ch) / 2;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(pts[2 * i], tr.t->prevX[i]);
    EXPECT_EQ(pts[2 * i + 1], tr.t->prevY[i]);
    EXPECT_GE(pts[2 * i], mx);
    EXPECT_LT(pts[2 * i], mx + 8 * cw);
    EXPECT_GE(pts[2 * i + 1], my);
    EXPECT_LT(pts[2 * i + 1], my + 4 * ch);
    // Selected corners sit on whole pixels; fractions appear only once points have been tracked.
    EXPECT_EQ(pts[2 * i], std::floor(pts[2 * i]));
    for (int j = 0; j < i; ++j) {
      const int ddx = static_cast<int>(pts[2 * i] - pts[2 * j]), ddy = static_cast<int>(pts[2 * i + 1] - pts[2 * j + 1]);
      EXPECT_GE(ddx * ddx + ddy * ddy, s * s) << i << " " << j;
    }
  }
}

TEST(NmcmMatching, KnownShiftsGiveTheirMeanMotion) {
  const struct {
    double sx, sy;
  } cases[] = {{0, 0}, {3, 0}, {-2, 1}, {0, -4}, {1.5, -0.75}, {-0.25, 0.5}, {7, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.sx << ", " << c.sy);
    Tracker tr;
    ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
    const int selected = NLS_NMCM_GetTrackPointCount(tr.t);
    float dx = 9, dy = 9;
    EXPECT_EQ(tr.Match(Shifted(c.sx, c.sy), &dx, &dy), 0);
    EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), selected);
    // Without motion the result must be exactly 0, not merely close to it.
    if (c.sx == 0 && c.sy == 0) {
      EXPECT_EQ(dx, 0.0f);
      EXPECT_EQ(dy, 0.0f);
    } else {
      EXPECT_NEAR(dx, c.sx, 0.1);
      EXPECT_NEAR(dy, c.sy, 0.1);
    }
    // The mean is that of the pairs in the two snapshots.
    float src[36], dst[36];
    int32_t n = 0, m = 0;
    NLS_NMCM_GetTrackPoint(tr.t, src, &n);
    NLS_NMCM_GetMatchPoint(tr.t, dst, &m);
    ASSERT_EQ(n, m);
    // Summed in float and in index order because the comparison below is exact; double sums or
    // another order could differ in the last bit.
    float sx = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
      sx += dst[2 * i] - src[2 * i];
      sy += dst[2 * i + 1] - src[2 * i + 1];
    }
    EXPECT_EQ(dx, sx / n);
    EXPECT_EQ(dy, sy / n);
    // The refill tops the set up again, and the next frame goes on tracking.
    EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 18);
    // The same frame again: the previous frame now has the shift too, so the remaining motion is
    // about 0.
    EXPECT_EQ(tr.Match(Shifted(c.sx, c.sy), &dx, &dy), 0);
    EXPECT_NEAR(dx, 0, 0.1);
  }
}

TEST(NmcmMatching, UniformFrameSelectsNothing) {
  Tracker tr;
  const std::vector<uint8_t> flat(kW * kH, 120);
  // With nothing selected, redetect stays 1 and each further frame tries a new selection.
  for (int k = 0; k < 3; ++k) {
    float dx = 1, dy = 1;
    EXPECT_EQ(tr.Match(flat, &dx, &dy), -110);
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(dy, 0.0f);
    EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 0);
    EXPECT_EQ(tr.t->redetect, 1);
  }
  // Texture afterwards: selected at once, tracked on the next frame.
  EXPECT_EQ(tr.Match(Shifted(0, 0)), -110);
  EXPECT_EQ(tr.Match(Shifted(0, 0)), 0);
}

TEST(NmcmMatching, ResultCodeFollowsTheAcceptedCount) {
  const struct {
    int held, code;
  } cases[] = {{0, -110}, {1, -110}, {3, -110}, {4, -111}, {5, -111}, {6, 0}, {7, 0}, {18, 0}};
  // The codes follow the number of accepted pairs: -110 up to 3, -111 for 4 and 5, and 0 from 6
  // on. Both sides of each step are covered.
  const auto a = Shifted(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " points");
    Tracker tr;
    ASSERT_EQ(tr.Match(a), -110);
    ASSERT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 18);
    // Lowering the count drops the points at the end of the arrays. The frame is unchanged, so all
    // the remaining ones are accepted and the motion is 0.
    tr.t->pointCount = c.held;  // keep the first ones of the selected set
    float dx = 5, dy = 5;
    EXPECT_EQ(tr.Match(a, &dx, &dy), c.code);
    EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), c.held);
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(dy, 0.0f);
    EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 18);  // refilled
  }
}

TEST(NmcmMatching, PriorFilterDropsPairsAndTheMeanCoversTheRest) {
  // Left half still, right half moved by +3: a prior of +3 drops the moving pairs.
  const auto a = Shifted(0, 0);
  // The seam is at x = 160; points on either side give pairs that moved by about 0 and by about 3.
  const auto b = Frame([](double x, double y) { return x < kW / 2 ? Texture(x, y) : Texture(x - 3, y); });
  const struct {
    bool given;
    float px, py;
    bool dropMoving;
  } cases[] = {{false, 0, 0, false}, {true, 3, 0, true}, {true, 2, 0, false}, {true, -3, 0, false}, {true, 0, 3, false}};
  // Only the prior of +3 along x removes the moving pairs. The weaker +2, the opposite sign and a
  // prior along y leave the mean over all pairs.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "prior " << c.given << " " << c.px << ", " << c.py);
    Tracker tr;
    ASSERT_EQ(tr.Match(a), -110);
    float dx = 9, dy = 9;
    EXPECT_EQ(tr.Match(b, &dx, &dy, c.given ? &c.px : nullptr, c.given ? &c.py : nullptr), 0);
    float src[36], dst[36];
    int32_t n = 0, m = 0;
    NLS_NMCM_GetTrackPoint(tr.t, src, &n);
    NLS_NMCM_GetMatchPoint(tr.t, dst, &m);
    ASSERT_EQ(n, m);
    ASSERT_GE(n, 6);
    float sx = 0, sy = 0;
    int kept = 0, moving = 0;
    for (int i = 0; i < n; ++i) {
      const float mx = dst[2 * i] - src[2 * i], my = dst[2 * i + 1] - src[2 * i + 1];
      // 0.5 separates the still pairs from those that moved by about 3.
      if (mx > 0.5f) ++moving;
      if (c.dropMoving && mx > 0.5f) continue;
      sx += mx;
      sy += my;
      ++kept;
    }
    // Without both kinds of pairs the exact mean below could not tell a working filter from one
    // that does nothing.
    ASSERT_GT(moving, 0);  // the fixture has both kinds of pairs
    ASSERT_LT(moving, n);
    ASSERT_GT(kept, 0);
    EXPECT_EQ(dx, sx / kept);
    EXPECT_EQ(dy, sy / kept);
    if (c.dropMoving) {
      EXPECT_NEAR(dx, 0, 0.1);
    }
    EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), n);  // the filter leaves the accepted count alone
  }
}

TEST(NmcmMatching, PriorFilterThatDropsEveryPairGivesZero) {
  Tracker tr;
  ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
  const int selected = NLS_NMCM_GetTrackPointCount(tr.t);
  const float px = 3, py = 0;
  float dx = 9, dy = 9;
  // Every pair moved by +1 against a prior of +3: all go, yet 6 or more were accepted.
  EXPECT_EQ(tr.Match(Shifted(1, 0), &dx, &dy, &px, &py), 0);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
  EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), selected);
  // The point set was emptied and refilled by the selection.
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 18);
}

TEST(NmcmMatching, BorderFilterDropsPointsLeavingBySweepDirection) {
  // Each shift pushes held points over the side its direction guards. Direction 0 needs x >= 32:
  // points at x = 25 and 40 move by -18 to 7 and 22 and must go, while 110 moves to 92 and stays.
  // Direction 3 needs y <= 220, and 210 + 18 = 228 lies beyond it.
  const struct {
    int direction;
    double sx, sy;
    std::function<bool(float, float)> inside;
  } cases[] = {
      {0, -18, 0, [](float x, float y) { return x >= kW / 10 && y >= kH / 24 && y <= kH - kH / 24; }},
      {1, 18, 0, [](float x, float y) { return x <= kW - kW / 10 && y >= kH / 24 && y <= kH - kH / 24; }},
      {2, 0, -18, [](float x, float y) { return x >= kW / 30 && x <= kW - kW / 30 && y >= kH / 12; }},
      {3, 0, 18, [](float x, float y) { return x >= kW / 30 && x <= kW - kW / 30 && y <= kH - kH / 12; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction);
    Tracker tr;
    NLS_NMCM_SetDirection(tr.t, c.direction);
    ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
    // Corners picked by the tracker stay within the grid, so points nearer the borders are placed
    // by hand.
    tr.HoldPoints(SpreadPoints());
    ASSERT_EQ(tr.Match(Shifted(c.sx, c.sy)), 0);
    float dst[36];
    int32_t m = 0;
    NLS_NMCM_GetMatchPoint(tr.t, dst, &m);
    int outside = 0;
    for (int i = 0; i < m; ++i) outside += !c.inside(dst[2 * i], dst[2 * i + 1]);
    // The match snapshot is taken before the border filter, so it still lists the points that
    // left.
    ASSERT_GT(outside, 0);  // the fixture moves some accepted points out
    // Held now: the points kept by the filter, then the refill, all inside.
    const int n = NLS_NMCM_GetTrackPointCount(tr.t);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(c.inside(tr.t->prevX[i], tr.t->prevY[i])) << tr.t->prevX[i] << ", " << tr.t->prevY[i];
  }
  // Undecided: nothing is dropped, the accepted pairs come first in the held set.
  Tracker tr;
  ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
  tr.HoldPoints(SpreadPoints());
  ASSERT_EQ(tr.Match(Shifted(-18, 0)), 0);
  float dst[36];
  int32_t m = 0;
  NLS_NMCM_GetMatchPoint(tr.t, dst, &m);
  ASSERT_GT(m, 6);
  ASSERT_GE(NLS_NMCM_GetTrackPointCount(tr.t), m);
  for (int i = 0; i < m; ++i) {
    EXPECT_EQ(tr.t->prevX[i], dst[2 * i]);
    EXPECT_EQ(tr.t->prevY[i], dst[2 * i + 1]);
  }
}

TEST(NmcmMatching, SelectionStartsInTheCellsOfTheDirection) {
  const int mx = kW / 10, my = kH / 12, cw = (kW - 2 * mx) / 8, ch = (kH - 2 * my) / 4;
  const struct {
    int direction, row, col;  // first grid row and first of the two columns visited
  } cases[] = {{0, 2, 4}, {1, 2, 4}, {2, 3, 2}, {3, 0, 2}, {-1, 1, 2}, {7, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction);
    Tracker tr;
    NLS_NMCM_SetDirection(tr.t, c.direction);
    ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
    float pts[36];
    int32_t n = 0;
    NLS_NMCM_GetTrackPoint(tr.t, pts, &n);
    ASSERT_GE(n, 1);
    // The snapshot keeps the order of selection, so its first point comes from the first cells
    // visited.
    EXPECT_GE(pts[0], mx + c.col * cw);
    EXPECT_LT(pts[0], mx + (c.col + 2) * cw);
    EXPECT_GE(pts[1], my + c.row * ch);
    EXPECT_LT(pts[1], my + (c.row + 1) * ch);
  }
}

TEST(NmcmMatching, IgnoreRectOverTheFrameEmptiesThePointSet) {
  Tracker tr;
  ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
  const int32_t all[4] = {0, 0, kW, kH};
  NLS_NMCM_SetIgnoreRect(tr.t, all);
  float dx, dy;
  // Tracked and accepted, then every point is dropped and none selected.
  EXPECT_EQ(tr.Match(Shifted(2, 0), &dx, &dy), 0);
  EXPECT_NEAR(dx, 2, 0.1);
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 0);
  EXPECT_EQ(tr.t->redetect, 1);
  // The rectangle stays in force for later frames, so the new selection comes back empty.
  EXPECT_EQ(tr.Match(Shifted(2, 0)), -110);
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 0);
  // A rectangle over the left half keeps selection out of it.
  const int32_t left[4] = {0, 0, 140, kH};  // stored as -20 .. 160
  NLS_NMCM_SetIgnoreRect(tr.t, left);
  EXPECT_EQ(tr.Match(Shifted(0, 0)), -110);
  const int n = NLS_NMCM_GetTrackPointCount(tr.t);
  EXPECT_GT(n, 6);
  // The rectangle is widened by 20 pixels on each side, so its right edge of 140 becomes 160.
  for (int i = 0; i < n; ++i) EXPECT_GE(tr.t->prevX[i], 160.0f);
}

TEST(NmcmMatching, RefusalsAndKind) {
  Tracker tr;
  const auto a = Shifted(0, 0);
  float dx = 3, dy = 3;
  int32_t found = 0;
  EXPECT_EQ(NLS_NMCM_GlobalMatching(nullptr, a.data(), nullptr, nullptr, &dx, &dy, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_GlobalMatching(tr.t, nullptr, nullptr, nullptr, &dx, &dy, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_GlobalMatching(tr.t, a.data(), nullptr, nullptr, nullptr, &dy, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_GlobalMatching(tr.t, a.data(), nullptr, nullptr, &dx, nullptr, tr.mem, nullptr), -2);
  // A refusal writes no output, unlike a failed match, which sets the motion to 0.
  EXPECT_EQ(dx, 3.0f);  // nothing happens on a refusal
  EXPECT_EQ(NLS_NMCM_PointTracking(nullptr, a.data(), tr.mem), -2);
  EXPECT_EQ(NLS_NMCM_PointTracking(tr.t, nullptr, tr.mem), -2);
  EXPECT_EQ(NLS_NMCM_360Detection(nullptr, a.data(), &dx, &dy, &found, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_360Detection(tr.t, nullptr, &dx, &dy, &found, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_360Detection(tr.t, a.data(), nullptr, &dy, &found, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_360Detection(tr.t, a.data(), &dx, nullptr, &found, tr.mem, nullptr), -2);
  EXPECT_EQ(NLS_NMCM_360Detection(tr.t, a.data(), &dx, &dy, nullptr, tr.mem, nullptr), -2);
  // The tracker is still as created: no points and a selection due.
  EXPECT_EQ(tr.t->redetect, 1);
  EXPECT_EQ(tr.t->pointCount, 0);

  // Creation accepts these kinds, as the constructor checks; it is the matching that answers -104,
  // on each call and without selecting points.
  for (int kind : {0, 5, -1}) {
    Tracker other(kind);
    for (int k = 0; k < 3; ++k) {
      dx = dy = 3;
      EXPECT_EQ(other.Match(a, &dx, &dy), -104);
      EXPECT_EQ(dx, 0.0f);
      EXPECT_EQ(NLS_NMCM_GetTrackPointCount(other.t), 0);
    }
  }
  Tracker eight(8);
  EXPECT_EQ(eight.Match(a), -110);
  EXPECT_EQ(eight.Match(a), 0);
}

TEST(NmcmMatching, TheHeapServesANullMemoryHandle) {
  // Declared first and so destroyed last, after the tracker and its pool are gone.
  lumitest::HeapLeakCheck leaks;
  Tracker tr;
  const auto a = Shifted(0, 0);
  float dx, dy;
  EXPECT_EQ(NLS_NMCM_GlobalMatching(tr.t, a.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr), -110);
  EXPECT_EQ(NLS_NMCM_GlobalMatching(tr.t, a.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr), 0);
}

// The n-th temporary allocation of a tracked frame fails: the call ends cleanly and the
// tracker goes on.
TEST(NmcmMatching, EveryTemporaryAllocationFailureIsClean) {
  const auto a = Shifted(0, 0);
  const auto b = Shifted(2, 1);
  // Temporaries come from a pool of their own, so its live-block count must be 0 after each call
  // while the tracker's lasting blocks stay in tr.mem.
  ManagedBlock scratch(1 << 20);
  int codes[3] = {0, 0, 0};  // 4, -110, 0
  // Ends when a frame makes fewer allocations than n, which means the planned failure never
  // happened.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    Tracker tr;
    ASSERT_EQ(tr.Match(a, nullptr, nullptr), -2);  // outputs are required
    float dx, dy;
    ASSERT_EQ(tr.Match(a, &dx, &dy, nullptr, nullptr, scratch), -110);
    // 10 is enough for code 0, which needs 6, and leaves 8 of the 18 places for the refill.
    tr.t->pointCount = 10;  // so that the refill has cells to visit
    // Resets the count so that n refers to the allocations of the tracked frame, not to those of
    // the selection before it.
    MMemTestResetAllocCount(scratch);
    MMemTestFailAt(scratch, n, 0);
    const int32_t res = tr.Match(b, &dx, &dy, nullptr, nullptr, scratch);
    const long made = MMemTestAllocCount(scratch);
    MMemTestFailAt(scratch, 0, 0);
    EXPECT_EQ(MMemTestLiveBlocks(scratch), 0);
    if (made < n) {
      EXPECT_EQ(res, 0);  // no failure left to inject
      break;
    }
    if (n == 1) {
      // The pyramid could not be built: nothing tracked, and the next frame starts afresh.
      EXPECT_EQ(res, 4);
      EXPECT_EQ(dx, 0.0f);
      EXPECT_EQ(tr.Match(b, &dx, &dy, nullptr, nullptr, scratch), -110);
      EXPECT_EQ(tr.Match(b, &dx, &dy, nullptr, nullptr, scratch), 0);
      ++codes[0];
    } else if (n == 2) {
      // No status buffer: nothing accepted, a fresh set selected at once.
      EXPECT_EQ(res, -110);
      EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 18);
      EXPECT_EQ(tr.Match(b, &dx, &dy, nullptr, nullptr, scratch), 0);
      // The set was selected on b itself, so tracking b again gives exactly 0.
      EXPECT_EQ(dx, 0.0f);
      ++codes[1];
    } else {
      // A refill cell without its buffer contributes nothing; the motion stands.
      EXPECT_EQ(res, 0);
      EXPECT_NEAR(dx, 2, 0.1);
      ++codes[2];
    }
    // Stops the loop if the failure point is never passed.
    ASSERT_LT(n, 40);
  }
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 1);
  EXPECT_GE(codes[2], 1);
}

TEST(NmcmMatching, PointTrackingFollowsThePointsWithoutAddingAny) {
  Tracker tr;
  ASSERT_EQ(tr.Match(Shifted(0, 0)), -110);
  const int selected = NLS_NMCM_GetTrackPointCount(tr.t);
  // Copied beforehand, because tracking replaces the held points with their new positions.
  const std::vector<float> heldX(tr.t->prevX, tr.t->prevX + selected);
  EXPECT_EQ(NLS_NMCM_PointTracking(tr.t, Shifted(2, -1).data(), tr.mem), 0);
  float src[36], dst[36];
  int32_t m = 0;
  NLS_NMCM_GetMatchPointPairs(tr.t, src, dst, &m);
  ASSERT_EQ(m, selected);
  for (int i = 0; i < m; ++i) {
    EXPECT_EQ(src[2 * i], heldX[i]);
    EXPECT_NEAR(dst[2 * i] - src[2 * i], 2, 0.15);
    EXPECT_NEAR(dst[2 * i + 1] - src[2 * i + 1], -1, 0.15);
  }
  float tp[36];
  int32_t n = 0;
  NLS_NMCM_GetTrackPoint(tr.t, tp, &n);  // taken before tracking: the points it started from
  ASSERT_EQ(n, selected);
  EXPECT_EQ(tp[0], heldX[0]);
  // The held set can only shrink here: accepted points may be filtered out, but none are added.
  EXPECT_LE(NLS_NMCM_GetTrackPointCount(tr.t), m);  // no refill

  // Points dropped by the ignore rectangle are not replaced; at 6 or fewer a new set is due.
  const int32_t all[4] = {0, 0, kW, kH};
  NLS_NMCM_SetIgnoreRect(tr.t, all);
  EXPECT_EQ(NLS_NMCM_PointTracking(tr.t, Shifted(2, -1).data(), tr.mem), 0);
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), 0);
  // The empty set asks for a new selection, which is left to a later frame.
  EXPECT_EQ(tr.t->redetect, 1);
}

TEST(NmcmMatching, PointTrackingOnItsOwnSelectsASetForTheNextFrame) {
  Tracker tr;
  // With a selection due this call does pick points; it leaves the set alone only when it has
  // points to track.
  EXPECT_EQ(NLS_NMCM_PointTracking(tr.t, Shifted(0, 0).data(), tr.mem), -110);
  EXPECT_GT(NLS_NMCM_GetTrackPointCount(tr.t), 6);
  EXPECT_EQ(NLS_NMCM_PointTracking(tr.t, Shifted(1, 0).data(), tr.mem), 0);
  EXPECT_GT(NLS_NMCM_GetMatchPointCount(tr.t), 6);
}

// The first Match selects points, the second tracks them and refills the set, which gives the
// reference search the nine points it needs.
struct ReturnCase : Tracker {
  // Two matched frames of a, so that the held points come from a tracked frame.
  explicit ReturnCase(const std::vector<uint8_t>& a) {
    EXPECT_EQ(Match(a), -110);
    EXPECT_EQ(Match(a), 0);
  }
  int32_t Detect(const std::vector<uint8_t>& ref, float* dx, float* dy, int32_t* found, MemHandle m = nullptr) {
    return NLS_NMCM_360Detection(t, ref.data(), dx, dy, found, m ? m : mem.handle(), nullptr);
  }
};

TEST(NmcmReturn, TheStoredReferenceIsFoundAndTheTrackerIsLeftAlone) {
  const auto a = Shifted(0, 0);
  ReturnCase tr(a);
  const int n = NLS_NMCM_GetTrackPointCount(tr.t);
  ASSERT_GE(n, 9);
  const int matched = NLS_NMCM_GetMatchPointCount(tr.t);
  const std::vector<float> heldX(tr.t->prevX, tr.t->prevX + n);
  // The addresses are kept as well as the values: if the search exchanges buffers while it works,
  // it must put the same ones back.
  ImageU8* prev0 = tr.t->prevPyr[0];
  float* prevX = tr.t->prevX;
  float dx = 9, dy = 9;
  int32_t found = 0;
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
  for (int i = 0; i < n; ++i) {
    // The motion of each held point towards the reference is stored too and must be exactly 0 for
    // the same image.
    EXPECT_EQ(tr.t->returnMotion[i][0], 0.0f);
    EXPECT_EQ(tr.t->returnMotion[i][1], 0.0f);
  }
  EXPECT_EQ(NLS_NMCM_GetTrackPointCount(tr.t), n);
  EXPECT_EQ(NLS_NMCM_GetMatchPointCount(tr.t), matched);
  EXPECT_EQ(tr.t->prevPyr[0], prev0);
  EXPECT_EQ(tr.t->prevX, prevX);
  EXPECT_EQ(std::vector<float>(tr.t->prevX, tr.t->prevX + n), heldX);
  // Matching goes on as if nothing had happened in between.
  EXPECT_EQ(tr.Match(Shifted(1, 0), &dx, &dy), 0);
  EXPECT_NEAR(dx, 1, 0.1);
}

TEST(NmcmReturn, ReferenceAfterAMovedFrameIsTrackedOnItsOwnPyramid) {
  // The frame before the last differs: its coarse levels and gradients must not be used.
  const auto a = Shifted(0, 0);
  Tracker tr;
  ASSERT_EQ(tr.Match(a), -110);
  // The large shift leaves a pyramid of different content from the frame before the last. Mixing
  // it into the search would spoil the exact zero expected below.
  ASSERT_EQ(tr.Match(Shifted(12, 6)), 0);
  ASSERT_EQ(tr.Match(a), 0);
  ASSERT_GE(NLS_NMCM_GetTrackPointCount(tr.t), 9);
  float dx = 9, dy = 9;
  int32_t found = 0;
  EXPECT_EQ(NLS_NMCM_360Detection(tr.t, a.data(), &dx, &dy, &found, tr.mem, nullptr), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
}

TEST(NmcmReturn, ShiftedReferenceGivesItsMotion) {
  ReturnCase tr(Shifted(0, 0));
  float dx = 9, dy = 9;
  int32_t found = 0;
  EXPECT_EQ(tr.Detect(Shifted(2.5, -1), &dx, &dy, &found), 0);
  EXPECT_EQ(found, 1);
  // The motion runs from the held points to the reference, so it has the sign of the reference's
  // shift.
  EXPECT_NEAR(dx, 2.5, 0.1);
  EXPECT_NEAR(dy, -1, 0.1);
}

TEST(NmcmReturn, AnUnrelatedFrameIsNotFound) {
  ReturnCase tr(Shifted(0, 0));
  float dx = 9, dy = 9;
  // found is written only on success, so callers must clear it first; a return code of 0 does not
  // mean that the reference was found.
  int32_t found = 7;  // left as it is
  EXPECT_EQ(tr.Detect(Frame(OtherTexture), &dx, &dy, &found), 0);
  EXPECT_EQ(found, 7);
  const std::vector<uint8_t> flat(kW * kH, 90);
  EXPECT_EQ(tr.Detect(flat, &dx, &dy, &found), 0);
  EXPECT_EQ(found, 7);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
}

TEST(NmcmReturn, FewerThanNinePointsLeaveFoundAlone) {
  const auto a = Shifted(0, 0);
  ReturnCase tr(a);
  // One point below the minimum of nine. The same tracker with nine then succeeds, which shows the
  // count alone decides; the ninth point is still in the arrays.
  tr.t->pointCount = 8;
  float dx = 9, dy = 9;
  int32_t found = 0;
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(dx, 0.0f);
  tr.t->pointCount = 9;
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found), 0);
  EXPECT_EQ(found, 1);
  // A new tracker holds no points: nothing to find.
  Tracker fresh;
  found = 0;
  EXPECT_EQ(NLS_NMCM_360Detection(fresh.t, a.data(), &dx, &dy, &found, fresh.mem, nullptr), 0);
  EXPECT_EQ(found, 0);
}

TEST(NmcmReturn, AllocationFailuresEndCleanly) {
  const auto a = Shifted(0, 0);
  ReturnCase tr(a);
  ManagedBlock scratch(1 << 20);
  float dx, dy;
  int32_t found = 0;
  MMemTestFailAt(scratch, 1, 0);  // pyramid work buffer
  // Without its pyramid the search returns 4. Without the status buffer, below, it returns 0 and
  // simply finds nothing, so found must be looked at as well.
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found, scratch), 4);
  EXPECT_EQ(found, 0);
  MMemTestFailAt(scratch, 2, 0);  // status buffer
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found, scratch), 0);
  EXPECT_EQ(found, 0);
  MMemTestFailAt(scratch, 0, 0);
  EXPECT_EQ(MMemTestLiveBlocks(scratch), 0);
  EXPECT_EQ(tr.Detect(a, &dx, &dy, &found, scratch), 0);
  EXPECT_EQ(found, 1);
}

struct PerspectiveCase : Tracker {
  explicit PerspectiveCase(int kind = 4) : Tracker(kind) {}
  double m[9];
  int32_t MatchH(const std::vector<uint8_t>& f, MemHandle mm = nullptr) {
    // Filled with -7 so that an entry the call leaves unwritten fails the checks.
    for (double& v : m) v = -7;
    return NLS_NMCM_GlobalMatchingH(t, f.data(), nullptr, nullptr, nullptr, nullptr, m, mm ? mm : mem.handle());
  }
  void ExpectIdentity() {
    // In a row-major 3x3 matrix the diagonal is at 0, 4 and 8, the indices divisible by 4.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m[i], i % 4 == 0 ? 1.0 : 0.0) << i;
  }
};

TEST(NmcmPerspective, ShiftedFramesGiveATranslationMatrix) {
  const struct {
    double sx, sy;
  } cases[] = {{0, 0}, {3, -2}, {-1.5, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.sx << ", " << c.sy);
    PerspectiveCase tr;
    EXPECT_EQ(tr.MatchH(Shifted(0, 0)), -110);
    tr.ExpectIdentity();  // selection only
    EXPECT_GT(NLS_NMCM_GetTrackPointCount(tr.t), 6);
    EXPECT_EQ(tr.MatchH(Shifted(c.sx, c.sy)), 0);
    // Row-major, so the translation sits in entries 2 and 5. The last row gets the tightest bound
    // because it is multiplied by pixel coordinates: 1e-5 * 320 already changes the divisor by
    // 0.0032.
    const double expected[9] = {1, 0, c.sx, 0, 1, c.sy, 0, 0, 1};
    for (int i : {0, 1, 3, 4}) EXPECT_NEAR(tr.m[i], expected[i], 2e-3) << i;
    for (int i : {2, 5}) EXPECT_NEAR(tr.m[i], expected[i], 0.15) << i;
    for (int i : {6, 7}) EXPECT_NEAR(tr.m[i], 0, 1e-5) << i;
    EXPECT_EQ(tr.m[8], 1.0);
    // No snapshots are taken by this variant.
    EXPECT_EQ(tr.t->trackCount, 0);
  }
}

TEST(NmcmPerspective, NothingFittedLeavesTheIdentity) {
  PerspectiveCase tr;
  const auto a = Shifted(0, 0);
  double m[9];
  EXPECT_EQ(NLS_NMCM_GlobalMatchingH(nullptr, a.data(), nullptr, nullptr, nullptr, nullptr, m, tr.mem), -2);
  EXPECT_EQ(NLS_NMCM_GlobalMatchingH(tr.t, nullptr, nullptr, nullptr, nullptr, nullptr, m, tr.mem), -2);
  EXPECT_EQ(NLS_NMCM_GlobalMatchingH(tr.t, a.data(), nullptr, nullptr, nullptr, nullptr, nullptr, tr.mem), -2);
  // Too few pairs for a model: no motion, not an all-zero (singular) matrix.
  for (int32_t points : {0, 1, 2, 3}) {
    SCOPED_TRACE(points);
    PerspectiveCase few;
    ASSERT_EQ(few.MatchH(a), -110);
    // Makes sure that the assignment below lowers the count and does not expose unset points.
    ASSERT_GT(few.t->pointCount, points);
    few.t->pointCount = points;
    EXPECT_EQ(few.MatchH(Shifted(2, 0)), -110);
    few.ExpectIdentity();
  }
  PerspectiveCase five(5);
  EXPECT_EQ(five.MatchH(a), -104);
  five.ExpectIdentity();
}

TEST(NmcmPerspective, AllocationFailuresOfTheFitLeaveTheIdentity) {
  const auto a = Shifted(0, 0);
  const auto b = Shifted(2, 1);
  ManagedBlock scratch(1 << 20);
  bool fitted = false;
  for (long n = 1; n < 40 && !fitted; ++n) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << n);
    PerspectiveCase tr;
    ASSERT_EQ(tr.MatchH(a, scratch), -110);
    tr.t->pointCount = 10;
    MMemTestResetAllocCount(scratch);
    MMemTestFailAt(scratch, n, 0);
    const int32_t res = tr.MatchH(b, scratch);
    const long made = MMemTestAllocCount(scratch);
    MMemTestFailAt(scratch, 0, 0);
    EXPECT_EQ(MMemTestLiveBlocks(scratch), 0);
    // The failures follow the order of the work: 1 is the pyramid, 2 the status buffer, 3 to 7 the
    // fit, and later ones the refill. From 3 on the code is 0, since it reports the accepted pairs
    // and not whether a matrix was fitted.
    if (n == 1) {
      EXPECT_EQ(res, 4);
      tr.ExpectIdentity();
    } else if (n == 2) {
      EXPECT_EQ(res, -110);  // no status buffer: nothing tracked
      tr.ExpectIdentity();
    } else if (n <= 7) {
      // The four pair copies and the estimator's own memory.
      EXPECT_EQ(res, 0);
      tr.ExpectIdentity();
    } else {
      EXPECT_EQ(res, 0);
      EXPECT_NEAR(tr.m[2], 2, 0.15);
      EXPECT_NEAR(tr.m[5], 1, 0.15);
      // True once the frame needed fewer than n allocations, so the failure never came and the
      // sequence is complete.
      fitted = made < n;
    }
  }
  // Tells a completed sequence from a loop that merely ran into its limit of 40.
  EXPECT_TRUE(fitted);
}

}  // namespace
