/*
 * Checks the BRIEF-32 descriptor code against slow references that add up pixels one by one, so
 * the integral image and its box sums are never tested against themselves. Box9 gives one 9x9 sum,
 * and Plain turns 256 comparisons of such sums into the 32 expected bytes, using the test table
 * compiled in below. The descriptor tests follow one order: setBriefMemHeader, initBrief,
 * extractBriefDescriptor, uninitialBrief and finally releaseBriefMemHeader. The last test drops
 * the reference and asks whether descriptors of two rendered views pick out their true partners.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "feature_fixtures.h"
#include "lumi_stitch_features.h"

// The library keeps its test table internal; the suite compiles its own copy of the data.
#include "../../StitchEngine/FAST/brief32_pattern.cpp"

using lumitest::EnginePool;
using lumitest::Gray;

namespace {

// Does no bounds check, so the centre must lie at least 4 pixels inside the image.
int Box9(const Gray& g, int cx, int cy) {
  int s = 0;
  for (int y = cy - 4; y <= cy + 4; ++y)
    for (int x = cx - 4; x <= cx + 4; ++x) s += g.at(x, y);
  return s;
}

// A table row holds two offsets, each row first: p[0], p[2] go to y and p[1], p[3] to x. A bit is
// set when the first box is strictly darker, so equal sums leave 0. Bits fill from the top of each
// byte: test 10 lands in byte 1 as 0x80 >> 2 = 0x20.
void Plain(const Gray& g, int x, int y, uint8_t out[32]) {
  std::memset(out, 0, 32);
  for (int t = 0; t < 256; ++t) {
    const int32_t* p = kBrief32Tests[t];
    if (Box9(g, x + p[1], y + p[0]) < Box9(g, x + p[3], y + p[2])) out[t / 8] |= uint8_t(0x80 >> (t % 8));
  }
}

// The rows point into bytes, so a copy would still point at the source's storage. The 0xEE fill
// makes a descriptor that was never written differ from the all-zero one expected at the edges.
struct Descriptors {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t*> rows;
  explicit Descriptors(size_t n) : bytes(32 * n, 0xEE), rows(n) {
    for (size_t i = 0; i < n; ++i) rows[i] = bytes.data() + 32 * i;
  }
};

TEST(Brief32, TestTableHasThePublishedStartAndRanges) {
  const int first[3][4] = {{-2, -1, 7, -1}, {-14, -1, -3, 3}, {1, -2, 11, 2}};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(kBrief32Tests[t][k], first[t][k]);
  // Index 0 collects the row offsets and index 1 the column offsets. With the box's 4 extra
  // pixels, the extremes give the margins of the next test: 23 + 4 = 27, and 24 + 4 = 28 on the
  // right.
  int lo[2] = {99, 99}, hi[2] = {-99, -99};
  for (int t = 0; t < 256; ++t)
    for (int k = 0; k < 4; ++k) {
      lo[k % 2] = std::min(lo[k % 2], kBrief32Tests[t][k]);
      hi[k % 2] = std::max(hi[k % 2], kBrief32Tests[t][k]);
    }
  EXPECT_EQ(lo[0], -23);
  EXPECT_EQ(hi[0], 23);
  EXPECT_EQ(lo[1], -23);
  EXPECT_EQ(hi[1], 24);
}

TEST(Brief32, DescriptorsEqualPlainBoxSumsAndEdgePointsStayClear) {
  EnginePool pool;
  setBriefMemHeader(pool);
  Gray images[] = {lumitest::RandomGray(96, 80, 1), lumitest::TexturedGray(150, 110, 2)};
  for (Gray& g : images) {
    std::vector<int32_t> pts;
    for (int y = 0; y < g.height; y += 2)
      for (int x = 0; x < g.width; x += 3) pts.push_back(x), pts.push_back(y);
    const int n = static_cast<int>(pts.size() / 2);
    Descriptors d(n);
    BriefContext ctx{};
    // initBrief takes height before width, while extractBriefDescriptor takes width first.
    ASSERT_EQ(initBrief(&ctx, g.height, g.width, pts.data(), n, d.rows.data()), 0);
    ASSERT_EQ(extractBriefDescriptor(g.data(), g.width, g.height, &ctx), 0);
    EXPECT_EQ(ctx.extractedCount, n);
    EXPECT_EQ(ctx.descriptorBytes, 32);
    int full = 0;
    for (int i = 0; i < n; ++i) {
      const int x = pts[2 * i], y = pts[2 * i + 1];
      // Stays zero for a point too near the edge, which must still be counted and get a cleared
      // descriptor.
      uint8_t want[32] = {};
      // Inside: every test box lies in the image.
      if (x - 27 >= 0 && x + 28 < g.width && y - 27 >= 0 && y + 27 < g.height) {
        Plain(g, x, y, want);
        ++full;
      }
      EXPECT_EQ(std::memcmp(want, d.rows[i], 32), 0) << x << "," << y;
    }
    // Without this, a run in which no point had its full margin would pass on zeros alone.
    EXPECT_GT(full, 100);
    uninitialBrief(&ctx);
    EXPECT_EQ(ctx.integralImage, nullptr);
  }
  releaseBriefMemHeader();
}

TEST(Brief32, IntegralOfInterleavedChannelsAndNineByNineSums) {
  Gray g = lumitest::RandomGray(3 * 21, 17, 12, 3 * 21 + 5);  // 21 pixels of 3 channels, padded rows
  // Counted in integers: 22 columns of 3 channels, one column more than the image, plus 2 of
  // padding. Entry (x, y) sums the pixels strictly left of and above it, so row 0 and column 0 are
  // zero.
  const int stride = 3 * 22 + 2;
  std::vector<int32_t> ii(stride * 18, -1);
  integral(g.data(), g.stride, ii.data(), stride, 21, 17, 3);
  for (int y = 0; y <= 17; ++y)
    for (int x = 0; x <= 21; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        int plain = 0;
        for (int yy = 0; yy < y; ++yy)
          for (int xx = 0; xx < x; ++xx) plain += g.at(3 * xx + ch, yy);
        ASSERT_EQ(ii[y * stride + 3 * x + ch], plain) << x << "," << y << " channel " << ch;
      }
  Gray one = lumitest::RandomGray(30, 25, 13);
  std::vector<int32_t> i1(31 * 26);
  integral(one.data(), 30, i1.data(), 31, 30, 25, 1);
  const int32_t pt[2] = {12, 11};
  // The offsets take the box exactly to the image edges: columns 12 - 8 - 4 = 0 to 12 + 13 + 4 =
  // 29, rows 11 - 7 - 4 = 0 to 11 + 9 + 4 = 24.
  for (int dy = -7; dy <= 9; ++dy)
    for (int dx = -8; dx <= 13; ++dx) {
      if (pt[0] + dx - 4 < 0 || pt[0] + dx + 4 >= 30 || pt[1] + dy - 4 < 0 || pt[1] + dy + 4 >= 25) continue;
      EXPECT_EQ(smoothedSum(i1.data(), 31, pt, dy, dx), Box9(one, pt[0] + dx, pt[1] + dy)) << dx << "," << dy;
    }
}

// The two upper bounds differ: with border 28 in a 100x80 image, x = 72 is dropped but y = 52 is
// kept. A border of 0, or one whose double reaches the width or height, leaves the list as it was.
TEST(Brief32, EraseKeyPointBounds) {
  struct Case {
    const char* name;
    int width, height, border;
    std::vector<int32_t> in, out;
  } cases[] = {
      {"border 0 keeps everything", 100, 80, 0, {0, 0, 99, 79, -3, 5}, {0, 0, 99, 79, -3, 5}},
      {"2 border equal to the width", 56, 80, 28, {0, 0, 30, 30}, {0, 0, 30, 30}},
      {"2 border equal to the height", 100, 56, 28, {0, 0, 30, 30}, {0, 0, 30, 30}},
      {"x bounds", 100, 80, 28, {27, 40, 28, 40, 71, 40, 72, 40, 73, 40}, {28, 40, 71, 40}},
      {"y bounds inclusive", 100, 80, 28, {50, 27, 50, 28, 50, 52, 50, 53}, {50, 28, 50, 52}},
      {"negative coordinates", 100, 80, 10, {-1, 40, 40, -1, 40, 40}, {40, 40}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> pts = c.in;
    int32_t n = static_cast<int32_t>(pts.size() / 2);
    eraseKeyPoint(pts.data(), &n, c.width, c.height, c.border);
    ASSERT_EQ(n, static_cast<int32_t>(c.out.size() / 2));
    EXPECT_EQ(std::vector<int32_t>(pts.begin(), pts.begin() + 2 * n), c.out);
    for (size_t k = 2 * n; k < pts.size(); ++k) EXPECT_EQ(pts[k], 0);  // the freed tail is cleared
  }
  // What the engine's border keeps is safe to describe: the last kept column reads the last
  // integral column (a guarded image catches anything beyond).
  EnginePool pool;
  setBriefMemHeader(pool);
  Gray g = lumitest::TexturedGray(100, 80, 3);
  // At (71, 52) the farthest boxes end at column 71 + 24 + 4 = 99 and row 52 + 23 + 4 = 79, the
  // last of each; (72, 40) must go.
  std::vector<int32_t> pts = {71, 52, 28, 28, 72, 40};
  int32_t n = 3;
  eraseKeyPoint(pts.data(), &n, 100, 80, 28);
  ASSERT_EQ(n, 2);
  Descriptors d(2);
  BriefContext ctx{};
  ASSERT_EQ(initBrief(&ctx, 80, 100, pts.data(), n, d.rows.data()), 0);
  ASSERT_EQ(extractBriefDescriptor(g.data(), 100, 80, &ctx), 0);
  uint8_t want[32];
  Plain(g, 71, 52, want);
  EXPECT_EQ(std::memcmp(want, d.rows[0], 32), 0);
  uninitialBrief(&ctx);
  releaseBriefMemHeader();
}

TEST(Brief32, RefusalsAndFailedAllocation) {
  EnginePool pool;
  setBriefMemHeader(pool);
  Gray g = lumitest::TexturedGray(64, 64, 4);
  std::vector<int32_t> pts = {32, 32};
  Descriptors d(1);
  BriefContext ctx{};
  EXPECT_EQ(initBrief(nullptr, 64, 64, pts.data(), 1, d.rows.data()), -1);
  ASSERT_EQ(initBrief(&ctx, 64, 64, pts.data(), 0, d.rows.data()), 0);
  // The integral image is allocated even for zero points. The refused extraction frees it, so the
  // context can be initialised again without uninitialBrief.
  EXPECT_EQ(pool.Live(), 1);
  EXPECT_EQ(extractBriefDescriptor(g.data(), 64, 64, &ctx), -1);  // no key points: released
  EXPECT_EQ(ctx.integralImage, nullptr);
  EXPECT_EQ(pool.Live(), 0);
  ASSERT_EQ(initBrief(&ctx, 64, 64, pts.data(), 1, d.rows.data()), 0);
  EXPECT_EQ(extractBriefDescriptor(g.data(), 65, 64, &ctx), -1);  // wider than the context
  EXPECT_EQ(pool.Live(), 0);
  EXPECT_EQ(extractBriefDescriptor(g.data(), 64, 64, nullptr), -1);
  pool.EveryAllocationFailing([&] { return initBrief(&ctx, 64, 64, pts.data(), 1, d.rows.data()); },
                              [&](int code) { return code == -2 && ctx.integralImage == nullptr; },
                              [&] { uninitialBrief(&ctx); });
  releaseBriefMemHeader();
}

TEST(Brief32, RenderedPairFindsTheTruePartner) {
  const lumitest::RenderedPair pair(21);
  const int w = pair.w, h = pair.h;
  const Gray &a = pair.a, &b = pair.b;
  EnginePool pool;
  setFastMemHeader(pool);
  setBriefMemHeader(pool);
  int32_t n = 0;
  FastCorner* c = fast9_detect_nonmax(a.data(), w, h, w, 15, &n);
  ASSERT_GT(n, 40);
  std::vector<int32_t> p1, p2;
  for (int i = 0; i < n; ++i) {
    double u, v;
    pair.Partner(c[i].x, c[i].y, &u, &v);
    // Descriptors are taken at whole pixels, so the partner may be off by up to half a pixel on
    // each axis.
    const int32_t x2 = static_cast<int32_t>(std::lround(u)), y2 = static_cast<int32_t>(std::lround(v));
    // Same bounds as eraseKeyPoint with border 28, applied to both views; a point beyond them
    // would get an all-zero descriptor and match by accident.
    if (c[i].x < 28 || c[i].x >= w - 28 || c[i].y < 28 || c[i].y > h - 28) continue;
    if (x2 < 28 || x2 >= w - 28 || y2 < 28 || y2 > h - 28) continue;
    // Both lists grow together, so index i names the same scene point in each.
    p1.push_back(c[i].x), p1.push_back(c[i].y), p2.push_back(x2), p2.push_back(y2);
  }
  MMemFree_EX(pool, c);
  const int m = static_cast<int>(p1.size() / 2);
  ASSERT_GT(m, 30);
  Descriptors d1(m), d2(m);
  BriefContext ctx{};
  ASSERT_EQ(initBrief(&ctx, h, w, p1.data(), m, d1.rows.data()), 0);
  ASSERT_EQ(extractBriefDescriptor(a.data(), w, h, &ctx), 0);
  uninitialBrief(&ctx);
  ASSERT_EQ(initBrief(&ctx, h, w, p2.data(), m, d2.rows.data()), 0);
  ASSERT_EQ(extractBriefDescriptor(b.data(), w, h, &ctx), 0);
  uninitialBrief(&ctx);
  int right = 0;
  for (int i = 0; i < m; ++i) {
    // 1000 exceeds the largest possible distance of 256 bits, so the first candidate is always
    // taken; on a tie the lower index stays.
    int best = -1, bestDist = 1000;
    for (int j = 0; j < m; ++j) {
      const int dist = HammingDistance32(d1.rows[i], d2.rows[j]);
      if (dist < bestDist) bestDist = dist, best = j;
    }
    right += best == i;
  }
  // At least 80 percent in whole numbers: for m = 50, 40 correct matches are needed.
  EXPECT_GE(right * 10, m * 8) << right << " of " << m;
  std::printf("rendered pair: %d of %d BRIEF-32 descriptors nearest to their true partner\n", right, m);
  releaseBriefMemHeader();
  releaseFastMemHeader();
}

}  // namespace
