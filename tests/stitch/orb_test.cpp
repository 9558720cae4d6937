/*
 * Checks the ORB descriptor code against a slow second computation that works straight from the
 * pixels. The helpers sum boxes and patch moments one pixel at a time, take the angle with the
 * library arctangent, pick one of thirty rotations and compare box pairs into 256 bits. The tests
 * pin the pattern table, the cached offsets, the integral image and the fast angle, then compare
 * whole descriptors bit for bit. Others cover pixel formats, a turned image, refused arguments and
 * failing allocations. A run shortens the point list in place and rebuilds its offsets when the
 * image width changes, so counts are reset between runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "feature_fixtures.h"
#include "log_capture.h"
#include "lumi_stitch_features.h"

using lumitest::CountLogLines;
using lumitest::EnginePool;
using lumitest::Gray;
using lumitest::LogCapture;

namespace {

constexpr double kPi = 3.141592653589793;
// Half-widths of the radius-16 circular patch by row distance.
const int kUmax[17] = {16, 16, 16, 16, 15, 15, 15, 14, 14, 13, 12, 12, 11, 9, 8, 6, 3};

// First index is the angle bin of 12 degrees, second the pattern point. Points 2t and 2t+1 are the
// two box centres compared for descriptor bit t.
struct Pattern {
  int x[30][512], y[30][512];
};

// The pattern rotated into bin k by the single-precision rule: angle 2 (k/30) pi, cosine and
// sine rounded to single, points truncated toward zero.
const Pattern& Rotated() {
  // Built on first use and shared by the tests after that, since it depends on nothing but the
  // table.
  static Pattern p = [] {
    Pattern r;
    for (int k = 0; k < 30; ++k) {
      const float frac = static_cast<float>(k) / 30.0f;
      // The rounding to single has to stay as written: a coordinate close to a whole number can
      // truncate to a neighbouring pixel after a change in the last digit, and the cached pattern
      // is compared for exact equality.
      const float theta = static_cast<float>(2.0 * (double(frac) * kPi));
      const float c = k ? static_cast<float>(std::cos(double(theta))) : 1.0f;
      const float s = k ? static_cast<float>(std::sin(double(theta))) : 0.0f;
      for (int i = 0; i < 512; ++i) {
        const float px = float(Orientation_Brief_Patt_31[2 * i] - 256), py = float(Orientation_Brief_Patt_31[2 * i + 1] - 256);
        // In bin 1 (12 degrees, c = 0.978, s = 0.208) the point (8, -3) becomes (8.45, -1.27) and
        // is stored as (8, -1); rounding down would give y = -2.
        r.x[k][i] = static_cast<int>((-s) * py + c * px);
        r.y[k][i] = static_cast<int>(c * py + s * px);
      }
    }
    return r;
  }();
  return p;
}

// Sums a 5x5 box without clamping, so the centre must lie at least 2 pixels inside the image.
int Box5(const Gray& g, int cx, int cy) {
  int s = 0;
  for (int y = cy - 2; y <= cy + 2; ++y)
    for (int x = cx - 2; x <= cx + 2; ++x) s += g.at(x, y);
  return s;
}

// Intensity-centroid angle in degrees from the pixels, with the true arctangent.
double CentroidAngle(const Gray& g, int px, int py, bool* flat) {
  // m01 weights each pixel by its row offset and m10 by its column offset. Rows count downwards,
  // so a patch that is brighter below its centre has m01 > 0 and an angle towards 90 degrees.
  long m01 = 0, m10 = 0;
  for (int v = -16; v <= 16; ++v)
    for (int u = -kUmax[std::abs(v)]; u <= kUmax[std::abs(v)]; ++u) {
      m01 += long(v) * g.at(px + u, py + v);
      m10 += long(u) * g.at(px + u, py + v);
    }
  *flat = m01 == 0 && m10 >= 0;
  double a = std::atan2(double(m01), double(m10)) * 180.0 / kPi;
  return a < 0 ? a + 360.0 : a;
}

// Descriptor from the pixels; false when the angle lies too near a bin edge to tell.
bool PlainDescriptor(const Gray& g, int px, int py, uint8_t out[32]) {
  bool flat = false;
  const double angle = CentroidAngle(g, px, py, &flat);
  const double inBin = std::fmod(angle, 12.0);
  // The fast arctangent is held to an error below 0.001 degrees in its own test, so within 0.01 of
  // an edge the two sides could pick different bins: 24.005 may be bin 1 or 2. A patch with no row
  // moment gives exactly 0 and needs no such margin.
  if (!flat && (inBin < 0.01 || inBin > 11.99)) return false;
  int bin = static_cast<int>(angle / 12.0);
  if (bin > 29) bin = 29;
  const Pattern& p = Rotated();
  // Bits are only ever set below, so the bytes have to start at zero.
  std::memset(out, 0, 32);
  for (int t = 0; t < 256; ++t) {
    const int a = Box5(g, px + p.x[bin][2 * t], py + p.y[bin][2 * t]);
    const int b = Box5(g, px + p.x[bin][2 * t + 1], py + p.y[bin][2 * t + 1]);
    // The first test goes to the highest bit of a byte: t = 10 sets 0x20 in byte 1. Equal sums
    // leave the bit clear.
    if (a < b) out[t / 8] |= uint8_t(0x80 >> (t % 8));
  }
  return true;
}

TEST(Orb, PatternTableAndItsRotations) {
  for (int i = 0; i < 1024; ++i) {
    // Entries are stored with 256 added, so this range stands for coordinates from -13 to 12.
    EXPECT_GE(Orientation_Brief_Patt_31[i], 243) << i;
    EXPECT_LE(Orientation_Brief_Patt_31[i], 268) << i;
  }
  const int first[8] = {8, -3, 9, 5, 4, 2, 7, -12};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Orientation_Brief_Patt_31[i] - 256, first[i]);

  EnginePool pool;
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  EXPECT_EQ(orb->levelCount, 1);
  EXPECT_EQ(orb->border, 20);
  EXPECT_EQ(orb->halfPatch, 16);
  for (int v = 0; v <= 16; ++v) EXPECT_EQ(orb->umax[v], kUmax[v]) << v;
  // The patch has the same extent by rows and by columns.
  for (int v = 0; v <= 16; ++v)
    for (int u = 0; u <= 16; ++u) EXPECT_EQ(u <= orb->umax[v], v <= orb->umax[u]) << u << "," << v;

  Gray g = lumitest::TexturedGray(64, 64, 1);
  ImageMatrix m = g.Matrix();
  FastCorner pt{32, 32};
  int32_t n = 1;
  ORBDescriptor* d = GAT_CreateORBDescriptor(orb, 1, 32);
  // The offset cache does not exist until a run needs it; this one creates what is inspected
  // below.
  ASSERT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, d, 32), 0);
  ORBPatternCache* cache = orb->patternCache[0];
  ASSERT_NE(cache, nullptr);
  // The integral image has one more column than the picture, hence 65 for a width of 64.
  EXPECT_EQ(cache->rowWidth, 65);
  EXPECT_EQ(orb->builtRowWidth[0], 65);
  int largest = 0;
  for (int k = 0; k < 30; ++k) {
    const auto* rp = static_cast<const int32_t*>(cache->rotatedPattern[k]->data);
    const auto* off = static_cast<const int32_t*>(cache->offsets[k]->data);
    const double c = std::cos(k * 12.0 * kPi / 180.0), s = std::sin(k * 12.0 * kPi / 180.0);
    for (int i = 0; i < 512; ++i) {
      EXPECT_EQ(rp[2 * i], Rotated().x[k][i]);
      EXPECT_EQ(rp[2 * i + 1], Rotated().y[k][i]);
      // Within a pixel of the exact rotation by 12 k degrees.
      const double px = Orientation_Brief_Patt_31[2 * i] - 256, py = Orientation_Brief_Patt_31[2 * i + 1] - 256;
      // Truncation moves a coordinate by less than one pixel; the extra 0.0001 absorbs the
      // single-precision error.
      EXPECT_LT(std::fabs(rp[2 * i] - (c * px - s * py)), 1.0001);
      EXPECT_LT(std::fabs(rp[2 * i + 1] - (s * px + c * py)), 1.0001);
      largest = std::max({largest, std::abs(rp[2 * i]), std::abs(rp[2 * i + 1])});
      // Offsets of the 5x5 box, in the order of a box sum: bottom-right, top-right,
      // bottom-left, top-left.
      const int x = rp[2 * i], y = rp[2 * i + 1];
      // The box spans x-2 to x+2, and integral entries lie one past the pixels they include, hence
      // +3 against -2. For the point (8, -1) the first offset is 2 * 65 + 11 = 141.
      EXPECT_EQ(off[4 * i + 0], (y + 3) * 65 + x + 3);
      EXPECT_EQ(off[4 * i + 1], (y - 2) * 65 + x + 3);
      EXPECT_EQ(off[4 * i + 2], (y + 3) * 65 + x - 2);
      EXPECT_EQ(off[4 * i + 3], (y - 2) * 65 + x - 2);
    }
  }
  // With 2 more pixels for the box, a test reaches 20 pixels from its point. That is why points
  // must lie more than 20 pixels inside the image.
  EXPECT_EQ(largest, 18);

  // Same width: the caches stay; another width: rebuilt for it.
  n = 1;
  ASSERT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, d, 32), 0);
  EXPECT_EQ(orb->patternCache[0], cache);
  Gray wide = lumitest::TexturedGray(80, 64, 1);
  ImageMatrix mw = wide.Matrix();
  // The run writes the number of points kept back through n, so it is set again before each run.
  n = 1;
  ASSERT_EQ(GAT_ORBRun(orb, &mw, 0, &pt, &n, d, 32), 0);
  // From here on the pointer saved in cache is not used again, because the run has replaced what
  // it pointed to.
  EXPECT_EQ(orb->patternCache[0]->rowWidth, 81);
  EXPECT_EQ(orb->builtRowWidth[0], 81);
  GAT_ReleaseORBDescriptor(orb, d);
  GAT_ReleaseORB(&orb);
  EXPECT_EQ(orb, nullptr);
  GAT_ReleaseORB(&orb);
}

TEST(Orb, IntegralBoxSumsAndBinaryTest) {
  // The stride of 45 exceeds the width of 37, so stepping through rows by width would give wrong
  // sums.
  Gray g = lumitest::RandomGray(37, 29, 8, 45);  // padded rows
  const int W = 38;
  // Filled with -1 so that the leading row and column of zeros must really be written; a leftover
  // -1 there would spoil the box sums that touch the top or left edge.
  std::vector<int32_t> ii(W * 30, -1);
  ORBIntegralImage(g.data(), g.stride, ii.data(), W, 37, 29, 1);
  std::mt19937 rng(4);
  for (int trial = 0; trial < 500; ++trial) {
    const int x0 = rng() % 37, y0 = rng() % 29;
    const int x1 = x0 + rng() % (37 - x0), y1 = y0 + rng() % (29 - y0);
    int plain = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) plain += g.at(x, y);
    // Offsets relative to entry 0, bottom-right first.
    const int32_t o[4] = {(y1 + 1) * W + x1 + 1, y0 * W + x1 + 1, (y1 + 1) * W + x0, y0 * W + x0};
    ASSERT_EQ(ORBBoxSum(ii.data(), o), plain) << x0 << "," << y0 << " " << x1 << "," << y1;
    const int32_t pair[8] = {o[0], o[1], o[2], o[3], (y1 + 1) * W + x1 + 1, y0 * W + x1 + 1, (y1 + 1) * W + x0,
                             y0 * W + x0};
    EXPECT_EQ(ORBBinaryTest(ii.data(), pair, 0, 5), 0);  // equal sums: no bit
  }
  // One pixel against the whole image: the smaller sum sets the requested bit.
  const int32_t one[8] = {1 * W + 1, 0 * W + 1, 1 * W + 0, 0, 29 * W + 37, 0 * W + 37, 29 * W + 0, 0};
  // The last argument is the position of the bit in the result, not the index of a test.
  EXPECT_EQ(ORBBinaryTest(ii.data(), one, 0, 6), 1 << 6);
  EXPECT_EQ(ORBBinaryTest(ii.data(), one, 0, 0), 1);
  const int32_t swapped[8] = {one[4], one[5], one[6], one[7], one[0], one[1], one[2], one[3]};
  EXPECT_EQ(ORBBinaryTest(ii.data(), swapped, 0, 6), 0);
}

TEST(Orb, FastAngleFollowsTheArctangent) {
  for (int i = 0; i < 3600; ++i) {
    // The shift of 0.013 radians, about 0.745 degrees, keeps the samples off the axes and
    // diagonals.
    const double t = i * 0.1 * kPi / 180.0 + 0.013;
    for (double r : {1.0, 37.0, 5000.0}) {
      const float y = float(r * std::sin(t)), x = float(r * std::cos(t));
      double truth = std::atan2(double(y), double(x)) * 180.0 / kPi;
      if (truth < 0) truth += 360.0;
      double d = std::fabs(ORBFastAtan2(y, x) - truth);
      // Angles on either side of the wrap are close: 359.9995 against 0.0003 differs by 359.9992,
      // which folds to 0.0008.
      d = std::min(d, 360.0 - d);
      EXPECT_LT(d, 0.001) << x << "," << y;
      EXPECT_GE(ORBFastAtan2(y, x), 0.0f);
      EXPECT_LE(ORBFastAtan2(y, x), 360.0f);
    }
  }
  // Fixes the angle of a patch with no moments at all, which the plain computation also takes as
  // 0.
  EXPECT_EQ(ORBFastAtan2(0.0f, 0.0f), 0.0f);
}

TEST(Orb, DescriptorsEqualPlainComputationFromThePixels) {
  EnginePool pool;
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  struct Case {
    const char* name;
    Gray image;
  } cases[] = {{"random 90x70", lumitest::RandomGray(90, 70, 5)},
               {"textured 320x180", lumitest::TexturedGray(320, 180, 6)},
               {"textured 121x100 padded", lumitest::TexturedGray(121, 100, 7)}};
  int checked = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gray& g = c.image;
    // Points every 3 pixels over the whole image, borders included: only those more than
    // 20 pixels inside stay, in their order.
    std::vector<FastCorner> pts, inside;
    for (int y = 0; y < g.height; y += 3)
      for (int x = 0; x < g.width; x += 3) {
        pts.push_back({x, y});
        if (x > 20 && x < g.width - 20 && y > 20 && y < g.height - 20) inside.push_back({x, y});
      }
    int32_t n = static_cast<int32_t>(pts.size());
    // Sized for the points handed in, since the number that survive the border is known only after
    // the run.
    ORBDescriptor* d = GAT_CreateORBDescriptor(orb, n, 32);
    ASSERT_NE(d, nullptr);
    ImageMatrix m = g.Matrix();
    ASSERT_EQ(GAT_ORBRun(orb, &m, 0, pts.data(), &n, d, 32), 0);
    ASSERT_EQ(n, static_cast<int32_t>(inside.size()));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(pts[i].x, inside[i].x);
      ASSERT_EQ(pts[i].y, inside[i].y);
      uint8_t want[32];
      // Points with an undecidable bin are skipped here, though their position and order were
      // still checked.
      if (!PlainDescriptor(g, pts[i].x, pts[i].y, want)) continue;
      ++checked;
      EXPECT_EQ(std::memcmp(want, d[i], 32), 0) << pts[i].x << "," << pts[i].y;
    }
    GAT_ReleaseORBDescriptor(orb, d);
  }
  // Guards against the skip above hiding everything: 5081 points lie inside the borders (17x10,
  // 93x47 and 27x20).
  EXPECT_GT(checked, 2000);
  GAT_ReleaseORB(&orb);
}

TEST(Orb, LumaOfPackedFormatsAndUnreadFormats) {
  EnginePool pool;
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  Gray g = lumitest::TexturedGray(100, 80, 9);
  // The same luma in YUYV and YVYU (every other byte) and NV21 (plane 0) as in grey.
  Gray packed(200, 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 100; ++x) packed.at(2 * x, y) = g.at(x, y), packed.at(2 * x + 1, y) = uint8_t(x * 7 + y);
  // These points all lie more than 20 pixels inside 100x80, so none is dropped and the outputs
  // have equal length.
  std::vector<FastCorner> base;
  for (int y = 25; y < 60; y += 4)
    for (int x = 25; x < 80; x += 5) base.push_back({x, y});
  const int32_t count = static_cast<int32_t>(base.size());
  auto run = [&](ImageMatrix m, std::vector<uint8_t>* out) {
    // Works on a copy because the run may rewrite the point list, and each format must start from
    // the same one.
    std::vector<FastCorner> pts = base;
    int32_t n = count;
    ORBDescriptor* d = GAT_CreateORBDescriptor(orb, n, 32);
    EXPECT_EQ(GAT_ORBRun(orb, &m, 0, pts.data(), &n, d, 32), 0);
    EXPECT_EQ(n, count);
    out->assign(d[0], d[0] + 32 * n);
    GAT_ReleaseORBDescriptor(orb, d);
  };
  std::vector<uint8_t> grey, other;
  run(g.Matrix(), &grey);
  bool anySet = false;
  for (uint8_t b : grey) anySet |= b != 0;
  // Without a set bit somewhere, the comparisons below would also pass for a run that read no
  // luma.
  EXPECT_TRUE(anySet);
  for (uint32_t format : {PIXFMT_YUYV, PIXFMT_YVYU}) {
    ImageMatrix m = packed.Matrix(format);
    // The buffer is 200 bytes across but holds 100 pixels; only the width changes, the stride
    // stays.
    m.width = 100;
    run(m, &other);
    EXPECT_EQ(other, grey) << std::hex << format;
  }
  run(g.Matrix(PIXFMT_NV21), &other);
  EXPECT_EQ(other, grey);
  run(g.Matrix(PIXFMT_I420), &other);  // luma not read: all bits clear
  EXPECT_EQ(other, std::vector<uint8_t>(grey.size(), 0));
  GAT_ReleaseORB(&orb);
}

TEST(Orb, PatchTurnedByQuarterTurnKeepsItsDescriptors) {
  EnginePool pool;
  // The corner detector takes no memory handle, yet its result is freed through this pool, so the
  // pool is registered before detecting and withdrawn at the end.
  setFastMemHeader(pool);
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  const int N = 200;
  Gray a = lumitest::TexturedGray(N, N, 12), b(N, N);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) b.at(x, y) = a.at(y, N - 1 - x);  // a(px, py) = b(N-1-py, px)
  int32_t n = 0;
  FastCorner* c = fast9_detect_nonmax(a.data(), N, N, N, 12, &n);
  ASSERT_GT(n, 50);
  // Points that stay inside the border in both images (it is off by one under the turn).
  std::vector<FastCorner> pa, pb;
  for (int i = 0; i < n; ++i)
    if (c[i].x >= 22 && c[i].x <= N - 23 && c[i].y >= 22 && c[i].y <= N - 23) pa.push_back(c[i]);
  MMemFree_EX(pool, c);
  n = static_cast<int32_t>(pa.size());
  // Kept index for index with pa, so the partner of point i is point i: (30, 40) in a becomes
  // (159, 30) in b.
  for (auto p : pa) pb.push_back({N - 1 - p.y, p.x});
  ORBDescriptor* da = GAT_CreateORBDescriptor(orb, n, 32);
  ORBDescriptor* db = GAT_CreateORBDescriptor(orb, n, 32);
  int32_t na = n, nb = n;
  ImageMatrix ma = a.Matrix(), mb = b.Matrix();
  ASSERT_EQ(GAT_ORBRun(orb, &ma, 0, pa.data(), &na, da, 32), 0);
  ASSERT_EQ(GAT_ORBRun(orb, &mb, 0, pb.data(), &nb, db, 32), 0);
  ASSERT_EQ(na, n);
  ASSERT_EQ(nb, n);
  int nearest = 0;
  for (int i = 0; i < na; ++i) {
    // Two descriptors differ in at most 256 bits, so 1000 loses to the first candidate. On a tie
    // the earlier one stays.
    int best = -1, bestDist = 1000;
    for (int j = 0; j < nb; ++j) {
      const int dist = HammingDistance32(da[i], db[j]);
      if (dist < bestDist) bestDist = dist, best = j;
    }
    nearest += best == i;
  }
  // Equality cannot be asked for: 90 degrees is 7.5 bins, so the pattern turns by 84 or 96 degrees
  // instead and some bits change.
  EXPECT_GE(nearest, na * 7 / 10) << nearest << " of " << na;
  std::printf("quarter turn: %d of %d ORB descriptors nearest to their partner\n", nearest, na);
  GAT_ReleaseORBDescriptor(orb, da);
  GAT_ReleaseORBDescriptor(orb, db);
  GAT_ReleaseORB(&orb);
  releaseFastMemHeader();
}

TEST(Orb, BadArgumentsAndEveryFailedAllocation) {
  LogCapture log;
  EnginePool pool;
  ORBContext* orb = nullptr;
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  Gray g = lumitest::TexturedGray(64, 64, 2);
  ImageMatrix m = g.Matrix();
  FastCorner pt{32, 32};
  int32_t n = 1;
  ORBDescriptor* d = GAT_CreateORBDescriptor(orb, 1, 32);
  EXPECT_EQ(GAT_ORBRun(nullptr, &m, 0, &pt, &n, d, 32), 2);
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, nullptr, &n, d, 32), 2);
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, &pt, nullptr, d, 32), 2);
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, nullptr, 32), 2);
  EXPECT_EQ(GAT_ORBRun(orb, nullptr, 0, &pt, &n, d, 32), 2);
  EXPECT_EQ(CountLogLines("RSE_: null pointer"), 5);
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, d, 16), 3);
  EXPECT_EQ(CountLogLines("RSE_: unsupported [16]"), 1);
  // Five null pointers and one refused descriptor size, with one log entry for each.
  EXPECT_EQ(CountLogLines("--- line "), 6);
  EXPECT_EQ(orb->patternCache[0], nullptr);  // refused runs touch nothing
  EXPECT_EQ(GAT_CreateORBDescriptor(nullptr, 1, 32), nullptr);
  EXPECT_EQ(GAT_CreateORB(nullptr, pool), 2);
  GAT_ReleaseORBDescriptor(orb, d);
  GAT_ReleaseORB(&orb);

  // Context creation, then a run that builds the caches: each allocation failing in turn
  // gives 4 and leaves the pool as it was.
  pool.EveryAllocationFailing(
      [&] {
        // A non-null junk value shows whether a failed creation clears the pointer; if it does
        // not, -100 comes back, which the check for code 4 rejects.
        orb = reinterpret_cast<ORBContext*>(1);
        int r = GAT_CreateORB(&orb, pool);
        if (r != 0) return orb == nullptr ? r : -100;
        int32_t k = 1;
        FastCorner p{30, 30};
        ORBDescriptor* dd = GAT_CreateORBDescriptor(orb, 1, 32);
        r = dd ? GAT_ORBRun(orb, &m, 0, &p, &k, dd, 32) : 4;
        if (r == 4) {
          // The width is recorded only for a complete cache; a value left by a failed build would
          // make the next run use missing offsets.
          EXPECT_EQ(orb->builtRowWidth[0], 0);
        }
        // dd is null when its own allocation was the one that failed, so the release has to accept
        // that.
        GAT_ReleaseORBDescriptor(orb, dd);
        // After a success the context stays alive for the cleanup callback to release.
        if (r != 0) GAT_ReleaseORB(&orb);
        return r;
      },
      [](int code) { return code == 4; }, [&] { GAT_ReleaseORB(&orb); });
  // After a failed cache build the next run builds again.
  ASSERT_EQ(GAT_CreateORB(&orb, pool), 0);
  ORBDescriptor* dd = GAT_CreateORBDescriptor(orb, 1, 32);
  MMemTestFailAt(pool.get()->hMemMgr, 5, 0);  // inside the cache build
  n = 1;
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, dd, 32), 4);
  // Turns the injected failure off, so the next run can allocate and show that it recovers.
  MMemTestFailAt(pool.get()->hMemMgr, 0, 0);
  EXPECT_EQ(orb->builtRowWidth[0], 0);
  EXPECT_EQ(orb->patternCache[0], nullptr);
  n = 1;
  EXPECT_EQ(GAT_ORBRun(orb, &m, 0, &pt, &n, dd, 32), 0);
  EXPECT_EQ(orb->builtRowWidth[0], 65);
  GAT_ReleaseORBDescriptor(orb, dd);
  GAT_ReleaseORB(&orb);
}

}  // namespace
