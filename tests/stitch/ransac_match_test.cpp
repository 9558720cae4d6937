/*
 * Checks rotation fitting by RANSAC over point pairs, from the collinearity test and the order of
 * random draws up to a full run on rendered images. Most tests gather pairs with their expected
 * verdicts in Pairs, hand data() to RSE_RMMCreateRansacMatch, call RSE_RMMRansacMatchRun, and
 * compare RSE_RMMIsGoodPoint and m.rotation with the known truth before releasing the record. One
 * EnginePool per test supplies the memory, which lets the allocation test fail requests one by one
 * and count what stays live.
 */
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "feature_fixtures.h"
#include "log_capture.h"
#include "lumi_stitch_features.h"

using lumitest::EnginePool;
using lumitest::Gray;

namespace {

// Point pairs with their expected verdicts; pairs[i] and truth[i] belong together, so both grow
// only through Add.
struct Pairs {
  std::vector<RansacPointPair> pairs;
  std::vector<RansacPointPair*> ptrs;
  std::vector<int> truth;  // 1 for a true pair
  void Add(int x1, int y1, int x2, int y2, int good) {
    pairs.push_back({x1, y1, x2, y2});
    truth.push_back(good);
  }
  // Rebuilds the pointer list on each call, because push_back in Add can move the pairs. The
  // result holds until the next Add or data() call, and the tests keep the Pairs object alive
  // until the record is released.
  RansacPointPair** data() {
    ptrs.clear();
    for (auto& p : pairs) ptrs.push_back(&p);
    return ptrs.data();
  }
  int size() const { return static_cast<int>(pairs.size()); }
};

// Uses trace = 1 + 2 cos(angle) for a rotation: equal matrices give trace 3, cosine 1 and 0
// degrees; a quarter turn gives trace 1, cosine 0 and 90 degrees.
double AngleBetween(const double* A, const double* B) {
  // Angle of A^T B in degrees.
  double tr = 0;
  // The trace of A^T B is just the sum of the nine element-wise products, so no matrix product is
  // formed.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) tr += A[3 * k + i] * B[3 * k + i];
  // Rounding can push the cosine slightly past 1 for nearly equal matrices, and acos would then
  // return NaN.
  const double c = std::fmax(-1.0, std::fmin(1.0, (tr - 1) / 2));
  return std::acos(c) * 180.0 / 3.141592653589793;
}

// Expansion along the first row. A proper rotation gives +1 and a mirrored one -1.
double Det(const double* R) {
  return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) + R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// Points of a 320x180 frame (f = 250) and their places in the frame turned by R, rounded;
// every fourth pair is moved far off.
Pairs Synthetic(const double* R, int n, unsigned seed) {
  std::mt19937 rng(seed);
  Pairs p;
  while (p.size() < n) {
    const int x = 10 + rng() % 300, y = 10 + rng() % 160;
    double u, v;
    lumitest::ProjectInto(R, 250.0, 320, 180, x, y, &u, &v);
    // Indices 3, 7, 11 and so on become outliers, moved 30 to 69 pixels right and 25 to 54 up.
    // Their squared shift is at least 900 + 625 = 1525, far above the threshold of 64 used with
    // these pairs, while rounding moves a true pair by at most half a pixel per axis.
    if (p.size() % 4 == 3)
      p.Add(x, y, int(std::lround(u)) + 30 + int(rng() % 40), int(std::lround(v)) - 25 - int(rng() % 30), 0);
    else
      p.Add(x, y, int(std::lround(u)), int(std::lround(v)), 1);
  }
  return p;
}

// Up to 5 in twice the triangle's area, of either sign, still counts as a line, and fewer than
// three points always do. The i32 corners span 4294967295 on each axis, so the product of two
// differences exceeds even a signed 64-bit integer.
TEST(RansacMatch, CollinearityBounds) {
  struct Case {
    const char* name;
    std::vector<int32_t> pts;
    int want;
  } cases[] = {
      {"no points", {}, 1},
      {"two points", {0, 0, 100, 50}, 1},
      {"twice the area 5", {0, 0, 5, 0, 0, 1}, 1},
      {"twice the area -5", {0, 0, 0, 1, 5, 0}, 1},
      {"twice the area 6", {0, 0, 6, 0, 0, 1}, 0},
      {"four on a line", {0, 0, 10, 10, 20, 20, 35, 35}, 1},
      {"fourth off the line", {0, 0, 10, 10, 20, 20, 30, 33}, 0},
      {"far coordinates on a line", {-200000, -100000, 0, 0, 200000, 100000}, 1},
      {"corners of i32", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX}, 0},
      {"ends of i32 on a line", {INT32_MIN, INT32_MIN, 0, 0, INT32_MAX - 1, INT32_MAX - 1}, 1},
      {"far coordinates off the line", {-200000, -100000, 0, 0, 200000, 100003}, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(RSE_RMMIsCoLine(static_cast<int32_t>(c.pts.size() / 2), c.pts.data()), c.want) << c.name;
}

// Pairs on one line (x1 = index): every sample is collinear, nothing is fitted, and the last
// sample stays in points1, so the draws can be read back.
TEST(RansacMatch, DrawsFollowTheSeededGeneratorAndLeaveDrand48Alone) {
  EnginePool pool;
  for (int n : {3, 5, 50}) {
    for (int rounds : {1, 2, 7, 40}) {
      Pairs p;
      for (int i = 0; i < n; ++i) p.Add(i, 0, i, 0, 1);
      // Takes the first value after seed 99, then seeds again. If the run drew from the process's
      // generator, the later drand48 would return a different value.
      srand48(99);
      const double untouched = drand48();
      srand48(99);
      RansacMatch m;
      ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, n, 3, p.data(), pool), 0);
      EXPECT_EQ(RSE_RMMRansacMatchRun(&m, 64.0, 0.99, 0), 0);  // no rounds: nothing drawn
      EXPECT_EQ(RSE_RMMRansacMatchRun(&m, 64.0, 0.99, rounds), 0);
      EXPECT_EQ(drand48(), untouched) << "the process's generator moved";
      srand48(2003);
      long last[3] = {};
      // Replays the expected draws from seed 2003. A repeated index is thrown away but still uses
      // up a draw: with n = 5, draws giving 4, 4, 1, 3 make the sample 4, 1, 3. Collinear samples
      // never end the rounds early, so all of them have to be replayed.
      for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 3;) {
          const long v = lrand48() % n;
          bool repeat = false;
          for (int q = 0; q < k; ++q) repeat |= last[q] == v;
          if (!repeat) last[k++] = v;
        }
      // points1 holds x and y in turn, and x equals the pair's index here, so entry 2k names the
      // k-th drawn pair.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(m.points1[2 * k], last[k]) << n << " pairs, " << rounds << " rounds";
      EXPECT_EQ(m.selection, nullptr);
      EXPECT_EQ(m.bearings1, nullptr);
      RSE_RMMReleaseRansacMatch(&m);
    }
  }
}

TEST(RansacMatch, KnownRotationRecoveredWithItsOutliers) {
  EnginePool pool;
  struct Case {
    double yaw, pitch;
    int n;
  } cases[] = {{4.0, 1.0, 40}, {-6.0, 2.5, 24}, {0.5, -3.0, 100}};
  for (auto c : cases) {
    double R[9];
    lumitest::Rotation(c.yaw, c.pitch, R);
    Pairs p = Synthetic(R, c.n, 7);
    RansacMatch m;
    ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, p.size(), 3, p.data(), pool), 0);
    ASSERT_EQ(RSE_RMMRansacMatchRun(&m, 64.0, 0.99, 200), 1);
    for (int i = 0; i < p.size(); ++i) EXPECT_EQ(RSE_RMMIsGoodPoint(&m, i), p.truth[i]) << i;
    // At a focal length of 250, 0.1 degrees is about 0.44 pixels near the image centre, less than
    // the rounding of the input points.
    EXPECT_LT(AngleBetween(m.rotation, R), 0.1) << c.yaw << "," << c.pitch;
    EXPECT_NEAR(Det(m.rotation), 1.0, 1e-9);
    EXPECT_EQ(RSE_RMMIsGoodPoint(&m, -1), 0);
    EXPECT_EQ(RSE_RMMIsGoodPoint(&m, p.size()), 0);
    RSE_RMMReleaseRansacMatch(&m);
    EXPECT_EQ(m.pairs, nullptr);
  }
}

// The twelve unmoved pairs fix the rotation at identity, leaving the last pair an error of 9 + 16
// = 25. It must fail at threshold 25.0 and pass at 25.5, so an inlier's error lies strictly below
// the threshold.
TEST(RansacMatch, ThresholdEqualityIsAnOutlier) {
  EnginePool pool;
  for (double threshold : {25.0, 25.5}) {
    Pairs p;
    std::mt19937 rng(3);
    for (int i = 0; i < 12; ++i) {
      const int x = 20 + rng() % 280, y = 20 + rng() % 140;
      p.Add(x, y, x, y, 1);
    }
    p.Add(100, 100, 103, 104, threshold > 25.0);  // 3-4-5: squared error 25 both ways
    RansacMatch m;
    ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, p.size(), 3, p.data(), pool), 0);
    ASSERT_EQ(RSE_RMMRansacMatchRun(&m, threshold, 0.99, 200), 1);
    for (int i = 0; i < p.size(); ++i) EXPECT_EQ(RSE_RMMIsGoodPoint(&m, i), p.truth[i]) << threshold << " " << i;
    RSE_RMMReleaseRansacMatch(&m);
  }
}

// Pairs at the ends of i32 (reprojections far off any image): errors in doubles, no wrap, and
// those pairs are outliers of a fit the others make.
TEST(RansacMatch, PairsAtTheEndsOfI32AreOutliers) {
  EnginePool pool;
  Pairs p;
  std::mt19937 rng(5);
  for (int i = 0; i < 12; ++i) {
    const int x = 20 + rng() % 280, y = 20 + rng() % 140;
    p.Add(x, y, x, y, 1);
  }
  // The x difference is 4294967295; wrapped to 32 bits it would be -1, whose square lies below the
  // threshold of 16, and the pair would pass as an inlier.
  p.Add(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0);
  p.Add(INT32_MAX, 0, INT32_MIN, 0, 0);
  RansacMatch m;
  ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, p.size(), 3, p.data(), pool), 0);
  ASSERT_EQ(RSE_RMMRansacMatchRun(&m, 16.0, 0.99, 200), 1);
  for (int i = 0; i < p.size(); ++i) EXPECT_EQ(RSE_RMMIsGoodPoint(&m, i), p.truth[i]) << i;
  RSE_RMMReleaseRansacMatch(&m);
}

TEST(RansacMatch, RefusalsTooFewPairsAndEveryFailedAllocation) {
  EnginePool pool;
  double R[9];
  lumitest::Rotation(3.0, 1.0, R);
  Pairs p = Synthetic(R, 30, 5);
  RansacMatch m;
  // The fill pattern shows that a null pair list is refused before any byte of the record is
  // written.
  std::memset(&m, 0xAB, sizeof(m));
  EXPECT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, 30, 3, nullptr, pool), 2);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&m);
  for (size_t k = 0; k < sizeof(m); ++k) ASSERT_EQ(bytes[k], 0xAB) << "record touched";
  EXPECT_EQ(RSE_RMMCreateRansacMatch(nullptr, 159.5, 89.5, 159.5, 89.5, 250.0, 30, 3, p.data(), pool), 2);
  for (int count : {0, 1, 2}) {  // fewer pairs than a sample: 0 at once
    ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, count, 3, p.data(), pool), 0);
    EXPECT_EQ(RSE_RMMRansacMatchRun(&m, 64.0, 0.99, 200), 0);
    RSE_RMMReleaseRansacMatch(&m);
  }
  EXPECT_EQ(RSE_RMMRansacMatchRun(nullptr, 64.0, 0.99, 200), 0);
  RSE_RMMReleaseRansacMatch(nullptr);

  lumitest::LogCapture log;
  pool.EveryAllocationFailing(
      [&] {
        // A failed create leaves a partly built record, which the caller still releases, so the
        // release has to cope with members that were never allocated.
        const int r = RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, 30, 3, p.data(), pool);
        if (r != 0) RSE_RMMReleaseRansacMatch(&m);
        return r;
      },
      [](int code) { return code == 4; }, [&] { RSE_RMMReleaseRansacMatch(&m); });
  // Runs (on exact pairs, so the first fitted sample ends the rounds): every allocation of
  // the run and its fits failing in turn leaves the pool as it was; a failure in the run's
  // own arrays or in the final fit ends it with 0, one in a sample's fit only ends that round.
  Pairs exact;
  // Points 0 to 3 step by (29, 37) and lie on one line; at i = 4 the remainder wraps from 148 to
  // 28 and breaks it. Some samples are therefore collinear, but not all.
  for (int i = 0; i < 10; ++i) exact.Add(20 + 29 * i, 30 + (i * 37) % 120, 20 + 29 * i, 30 + (i * 37) % 120, 1);
  ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, 159.5, 89.5, 159.5, 89.5, 250.0, 10, 3, exact.data(), pool), 0);
  MemHandle h = pool.get()->hMemMgr;
  // Taken after the create, so it includes the record's own blocks; each run must return to this
  // count whether it succeeds or not.
  const long live = pool.Live();
  int failures = 0;
  for (long k = 1; k < 5000; ++k) {
    MMemTestResetAllocCount(h);
    MMemTestFailAt(h, k, 0);
    const int run = RSE_RMMRansacMatchRun(&m, 64.0, 0.99, 200);
    const long made = MMemTestAllocCount(h);
    MMemTestFailAt(h, 0, 0);
    EXPECT_EQ(pool.Live(), live) << "allocation " << k;
    EXPECT_EQ(m.selection, nullptr);
    // Fewer than k allocations means the armed failure was never reached, so this run was
    // undisturbed and must succeed. If a full run makes 12, k = 1 to 12 each hit a failure and k =
    // 13 ends the loop.
    if (made < k) {
      EXPECT_EQ(run, 1);
      break;
    }
    failures += run == 0;
  }
  EXPECT_GT(failures, 0);
  EXPECT_GE(lumitest::CountLogLines("RSE_: no memory"), 1);
  RSE_RMMReleaseRansacMatch(&m);
}

// The frame-pair chain on two views of one textured scene: FAST corners, ORB descriptors,
// plain matching, RANSAC.
TEST(RansacMatch, RenderedPairThroughFastOrbMatchingAndRansac) {
  lumitest::RenderedPair pair(31);
  const int w = pair.w, h = pair.h;
  const double f = pair.f;
  const double* R = pair.R;
  Gray &a = pair.a, &b = pair.b;
  EnginePool pool;
  setFastMemHeader(pool);
  setBruteForceMemHeader(pool);
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  std::vector<FastCorner> pts[2];
  ORBDescriptor* desc[2];
  Gray* img[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    int32_t n = 0;
    FastCorner* c = fast9_detect_nonmax(img[k]->data(), w, h, w, 20, &n);
    ASSERT_GT(n, 60);
    // The corner array comes from the pool, so it is copied and then freed here.
    pts[k].assign(c, c + n);
    MMemFree_EX(pool, c);
    desc[k] = GAT_CreateORBDescriptor(orb, n, 32);
    ImageMatrix m = img[k]->Matrix();
    ASSERT_EQ(GAT_ORBRun(orb, &m, 0, pts[k].data(), &n, desc[k], 32), 0);
    // GAT_ORBRun gets n by address and can change it; cutting the list to n keeps corners and
    // descriptors at matching indices.
    pts[k].resize(n);
  }
  HammingMatcher hm{};
  ASSERT_EQ(initialMatcher(&hm, &pts[0][0].x, &pts[1][0].x, desc[0], desc[1], static_cast<int32_t>(pts[0].size()),
                           static_cast<int32_t>(pts[1].size()), nullptr),
            0);
  ASSERT_EQ(runMatch(&hm), 0);
  Pairs p;
  for (int k = 0; k < hm.matchCount; ++k) {
    const FastCorner u = pts[0][hm.matches[k].index1], v = pts[1][hm.matches[k].index2];
    double tx, ty;
    pair.Partner(u.x, u.y, &tx, &ty);
    // A match is true if it lands within 2 pixels of where the known scene geometry puts the
    // corner in the second view.
    p.Add(u.x, u.y, v.x, v.y, std::hypot(tx - v.x, ty - v.y) < 2.0);
  }
  uninitialMatcher(&hm);
  GAT_ReleaseORBDescriptor(orb, desc[0]);
  GAT_ReleaseORBDescriptor(orb, desc[1]);
  GAT_ReleaseORB(&orb);
  releaseBruteForceMemHeader();
  releaseFastMemHeader();

  srand48(5);
  const double untouched = drand48();
  srand48(5);
  std::vector<int> flags[2];
  double rot[2][9];
  // Two separate records over the same pairs must agree in every flag and in every bit of the
  // rotation.
  for (int run = 0; run < 2; ++run) {
    RansacMatch m;
    ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, (w - 1) / 2.0, (h - 1) / 2.0, (w - 1) / 2.0, (h - 1) / 2.0, f, p.size(), 3,
                                       p.data(), pool),
              0);
    ASSERT_EQ(RSE_RMMRansacMatchRun(&m, 64.0, 0.99, 200), 1);
    for (int i = 0; i < p.size(); ++i) flags[run].push_back(RSE_RMMIsGoodPoint(&m, i));
    std::memcpy(rot[run], m.rotation, sizeof(rot[run]));
    RSE_RMMReleaseRansacMatch(&m);
  }
  EXPECT_EQ(drand48(), untouched);
  EXPECT_EQ(flags[0], flags[1]);
  EXPECT_EQ(std::memcmp(rot[0], rot[1], sizeof(rot[0])), 0);
  int inliers = 0, wrong = 0;
  for (int i = 0; i < p.size(); ++i) {
    inliers += flags[0][i];
    wrong += flags[0][i] && !p.truth[i];
  }
  EXPECT_GE(inliers, 20);
  // Allows one untrue pair in ten inliers. The run accepts errors below 8 pixels (64 squared)
  // while truth demands 2, so a match 5 pixels off can be an inlier without being a true pair.
  EXPECT_LE(wrong * 10, inliers) << "inliers that are not true pairs";
  const double err = AngleBetween(rot[0], R);
  EXPECT_LT(err, 0.05) << inliers << " inliers of " << p.size();
  std::printf("rendered pair: %d pairs, %d inliers (%d not true), rotation off by %.4f degrees\n", p.size(), inliers,
              wrong, err);
}

}  // namespace
