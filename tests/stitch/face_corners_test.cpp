#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "mem_checks.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;

namespace {

// Random blocks with strong corners everywhere (threshold retries happen) and value noise.
void Texture(TestImage& img, unsigned seed, bool blocks) {
  ImageMatrix& m = *img;
  uint32_t s = seed;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) {
      uint8_t v;
      if (blocks) {
        const uint32_t cell = static_cast<uint32_t>((x / 3) * 7919 + (y / 3) * 104729) ^ seed;
        s = cell * 2654435761u;
        v = static_cast<uint8_t>(s >> 24);
      } else {
        v = static_cast<uint8_t>(128 + 120 * lumitest::Noise(x, y, 5.0, seed));
      }
      lumitest::SetLumaAt(m, x, y, v);
    }
}

// What the half rule asks, from plain detections: per half the lowest threshold in steps of
// 10 from 10 with at most `limit` corners.
std::vector<FastCorner> HalfReference(const ImageMatrix& m, ImageRect half, int32_t limit, int32_t ox, int32_t oy) {
  std::vector<FastCorner> out;
  const int32_t w = half.right - half.left, h = half.bottom - half.top;
  if (w <= 0 || h <= 0) return out;
  const uint8_t* origin = m.plane[0] + half.top * m.pitch[0] + half.left;
  for (int32_t t = 10;; t += 10) {
    int32_t n = 0;
    FastCorner* c = fast9_detect_nonmax(origin, w, h, m.pitch[0], t, &n);
    if (n <= limit) {
      for (int32_t i = 0; i < n; ++i) out.push_back({c[i].x + half.left - ox, c[i].y + half.top - oy});
      MMemFree_EX(g_FastMemHeader, c);
      return out;
    }
    MMemFree_EX(g_FastMemHeader, c);
  }
}

TEST(StitchFaceCorners, HalvesWithTheirOwnThresholdsAgainstPlainDetections) {
  HeapLeakCheck leaks;
  struct Case {
    bool blocks;
    int32_t split, useRect;
    ImageRect rect;
  } cases[] = {
      {true, 0, 0, {}},                    // whole image, left and right halves, retries
      {true, 1, 0, {}},
      {false, 1, 1, {20, 10, 250, 111}},   // odd height 101: 50 rows each, the last row unsearched
      {false, 0, 1, {7, 3, 300, 170}},     // odd width
      {true, 1, 1, {0, 0, 40, 12}},        // too small for any corner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "split " << c.split << " rect " << c.useRect << " " << c.rect.bottom);
    TestImage img(PIXFMT_GRAY, 320, 180, 4);
    Texture(img, 31, c.blocks);
    const ImageMatrix& m = img.matrix();
    const ImageRect area = c.useRect ? c.rect : ImageRect{0, 0, 320, 180};
    const int32_t w = area.right - area.left, h = area.bottom - area.top;
    ImageRect h0, h1;
    if (c.split) {
      h0 = {area.left, area.top, area.right, area.top + h / 2};
      h1 = {area.left, area.top + h / 2, area.right, area.top + 2 * (h / 2)};
    } else {
      h0 = {area.left, area.top, area.left + w / 2, area.bottom};
      h1 = {area.left + w / 2, area.top, area.left + 2 * (w / 2), area.bottom};
    }
    setFastMemHeader(nullptr);
    std::vector<FastCorner> ref = HalfReference(m, h0, 400, area.left, area.top);
    const auto second = HalfReference(m, h1, 400, area.left, area.top);
    ref.insert(ref.end(), second.begin(), second.end());
    int32_t n = -1;
    FastCorner* got = RSE_RMMDetectFastCorners(&m, &n, c.split, c.useRect, c.rect, nullptr);
    releaseFastMemHeader();
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(n, static_cast<int32_t>(ref.size()));
    int bad = 0;
    for (int32_t i = 0; i < n; ++i) bad += got[i].x != ref[i].x || got[i].y != ref[i].y;
    EXPECT_EQ(bad, 0);
    if (c.blocks && !c.useRect) {
      EXPECT_GT(n, 400);  // both halves contribute
    }
    if (c.useRect && c.split) {
      for (int32_t i = 0; i < n; ++i) EXPECT_LT(got[i].y, 2 * (h / 2));
    }
    MMemFree_EX(nullptr, got);
  }
  // Rectangles with edges at the ends of 32 bits have no halves to search.
  TestImage img(PIXFMT_GRAY, 320, 180, 4);
  for (const ImageRect& r : {ImageRect{INT32_MIN, 0, 74, 180}, ImageRect{0, INT32_MIN, 320, 180},
                             ImageRect{0, 0, INT32_MAX, 180}, ImageRect{-5, -5, INT32_MAX, INT32_MAX}}) {
    for (int32_t split : {0, 1}) {
      int32_t n = -1;
      EXPECT_EQ(RSE_RMMDetectFastCorners(&img.matrix(), &n, split, 1, r, nullptr), nullptr);
      EXPECT_EQ(n, 0);
    }
  }
}

TEST(StitchFaceCorners, FaceSideRegionsFollowTheOrientation) {
  HeapLeakCheck leaks;
  TestImage img(PIXFMT_GRAY, 320, 180);
  Texture(img, 5, false);
  ImageMatrix& m = *img;
  FaceResult faces{};
  int32_t rects[4] = {400, 160, 560, 400};  // full-size pixels; (100, 40, 140, 100) on level 2
  int32_t codes[1] = {0};
  faces.pRects = rects;
  faces.pCodes = codes;
  faces.nCount = 1;
  const ImageRect rect = {10, 8, 300, 170};
  struct Case {
    int32_t code, split, own, faceCase, otherCode;
    ImageRect region;  // expected region, empty for none
  } cases[] = {
      {3, 0, 1, 0, 0, {10, 8, 100, 170}},    // 270 degrees: left of the face
      {10, 0, 1, 0, 0, {10, 8, 100, 170}},
      {2, 0, 1, 0, 0, {140, 8, 300, 170}},   // 90 degrees: right of it
      {1, 1, 1, 0, 0, {10, 100, 300, 170}},  // upright: below
      {4, 1, 1, 0, 0, {10, 8, 300, 40}},     // upside down: above
      {1, 0, 1, 0, 0, {10, 8, 300, 170}},    // no side for this split: the whole rect
      {0, 0, 0, 1, 3, {10, 8, 155, 170}},    // the other frame's face: its half
      {0, 0, 0, 2, 7, {155, 8, 300, 170}},
      {0, 1, 0, 1, 12, {10, 89, 300, 170}},
      {0, 1, 0, 1, 9, {10, 8, 300, 89}},
      {0, 1, 0, 0, 9, {10, 8, 300, 170}},    // face case 0: the whole rect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " split " << c.split << " other " << c.otherCode);
    codes[0] = c.code;
    int32_t otherCodes[1] = {c.otherCode};
    int32_t* other = otherCodes;
    setFastMemHeader(nullptr);
    int32_t n = -1;
    FastCorner* got =
        RSE_RMMDetectFaceSideCorners(&m.plane[0], &m.pitch[0], &faces, &n, c.split, c.own, c.faceCase, &other, rect, 2,
                                     nullptr);
    const auto ref = HalfReference(m, c.region, 600, 0, 0);
    releaseFastMemHeader();
    ASSERT_EQ(n, static_cast<int32_t>(ref.size()));
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].x, ref[i].x);
      EXPECT_EQ(got[i].y, ref[i].y);
    }
    MMemFree_EX(nullptr, got);
  }
  // A face bound that leaves no region: no corners, a null list.
  codes[0] = 3;
  const ImageRect beside = {200, 8, 300, 170};  // the face's left edge lies left of it
  int32_t n = -1;
  EXPECT_EQ(RSE_RMMDetectFaceSideCorners(&m.plane[0], &m.pitch[0], &faces, &n, 0, 1, 0, nullptr, beside, 2, nullptr),
            nullptr);
  EXPECT_EQ(n, 0);
}

TEST(StitchFaceCorners, FaceSizesCompareByTheLargestFace) {
  struct Case {
    std::vector<int32_t> a, b;
    int32_t expected;
  } cases[] = {
      {{}, {}, 0},
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 2},           // a tie goes to the second
      {{0, 0, 10, 10}, {}, 1},
      {{}, {0, 0, 10, 10}, 2},
      {{0, 0, 5, 5, 0, 0, 20, 20}, {0, 0, 15, 15}, 1},  // over all faces
      {{0, 0, 5, 5}, {0, 0, 3, 3, 0, 0, 6, 6}, 2},
      // Rectangles over the whole i32 range: their areas (about 2^64) are still compared.
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {0, 0, 10, 10}, 1},
      {{0, 0, 10, 10}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 2},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 2},
      {{0, 0, 10, 10, INT32_MIN, 0, INT32_MAX, INT32_MAX}, {0, 0, 1 << 30, 1 << 30}, 1},
  };
  for (const Case& c : cases) {
    int32_t* rb = c.b.empty() ? nullptr : const_cast<int32_t*>(c.b.data());
    const int32_t nb = static_cast<int32_t>(c.b.size() / 4);
    int32_t result = -1;
    RSE_RMMCompareFaceSizes(c.a.empty() ? nullptr : c.a.data(), static_cast<int32_t>(c.a.size() / 4), &rb, &nb, &result);
    EXPECT_EQ(result, c.expected);
  }
}

TEST(StitchFaceCorners, RemovalOfFaceAndBodyCorners) {
  // Upright face (100, 20, 140, 60) in a 320 x 180 level split in rows: fw = fh = 40, face
  // region x (100, 140) y (16, 60), body region x (74, 166) y (60, 140).
  int32_t rects[4] = {100, 20, 140, 60};
  int32_t codes[1] = {1};
  FaceResult faces{rects, 1, codes};
  std::vector<FastCorner> corners = {{120, 40}, {120, 18}, {120, 100}, {80, 100}, {70, 100}, {120, 150}, {120, 60}};
  for (int i = 0; i < 10; ++i) corners.push_back({200 + 5 * i, 5});
  std::vector<FastCorner> list = corners, removed(list.size()), body(list.size());
  int32_t n = static_cast<int32_t>(list.size()), nr = -1, nb = -1;
  RSE_RMMRemoveFaceCorners(list.data(), &n, removed.data(), &nr, body.data(), &nb, &faces, 0, 320, 180, 1, 0);
  ASSERT_EQ(n, 13);
  EXPECT_EQ(list[0].x, 70);   // kept: left of the body region
  EXPECT_EQ(list[1].y, 150);  // below it
  EXPECT_EQ(list[2].y, 60);   // on the face's bottom edge: in neither region
  ASSERT_EQ(nr, 4);
  EXPECT_EQ(removed[0].y, 40);
  EXPECT_EQ(removed[1].y, 18);
  EXPECT_EQ(removed[2].x, 120);
  EXPECT_EQ(removed[3].x, 80);
  ASSERT_EQ(nb, 2);
  EXPECT_EQ(body[0].x, 120);
  EXPECT_EQ(body[1].x, 80);

  // All faces: body corners go to the removed list only.
  list = corners;
  n = static_cast<int32_t>(list.size());
  RSE_RMMRemoveFaceCorners(list.data(), &n, removed.data(), &nr, body.data(), &nb, &faces, 0, 320, 180, 1, 1);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(nr, 4);
  EXPECT_EQ(nb, 0);

  // A face of code 0: only the corners strictly inside; on the level the rect is shifted.
  codes[0] = 0;
  int32_t big[4] = {400, 80, 560, 240};  // (100, 20, 140, 60) on level 2
  faces.pRects = big;
  list = {{120, 40}, {100, 40}, {139, 59}, {140, 30}};
  for (int i = 0; i < 10; ++i) list.push_back({10 + i, 100});
  n = static_cast<int32_t>(list.size());
  RSE_RMMRemoveFaceCorners(list.data(), &n, removed.data(), &nr, body.data(), &nb, &faces, 2, 320, 180, 0, 0);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(nr, 2);
  EXPECT_EQ(list[0].x, 100);  // on the left edge: stays

  // Selected face: face 0 unless a later one is larger, then the first such.
  int32_t three[12] = {0, 0, 10, 5, 0, 0, 8, 5, 100, 100, 110, 108};  // areas 50, 40, 80
  int32_t threeB[12] = {0, 0, 10, 5, 50, 50, 62, 55, 100, 100, 110, 108};  // areas 50, 60, 80
  int32_t codes3[3] = {0, 0, 0};
  for (int variant = 0; variant < 2; ++variant) {
    FaceResult f3{variant ? threeB : three, 3, codes3};
    list = {{105, 104}, {56, 52}};
    for (int i = 0; i < 10; ++i) list.push_back({200 + i, 150});
    n = static_cast<int32_t>(list.size());
    RSE_RMMRemoveFaceCorners(list.data(), &n, nullptr, nullptr, nullptr, nullptr, &f3, 0, 320, 180, 0, 0);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(list[0].x, variant ? 105 : 56);  // the other face's corner stays
  }

  // 20 corners of which 15 lie inside: count 15, the list unchanged, both output counts 0.
  codes[0] = 0;
  faces.pRects = rects;
  list.clear();
  for (int i = 0; i < 15; ++i) list.push_back({101 + i, 30});
  for (int i = 0; i < 5; ++i) list.push_back({10 + i, 150});
  const auto before = list;
  n = 20;
  nr = nb = -1;
  RSE_RMMRemoveFaceCorners(list.data(), &n, removed.data(), &nr, body.data(), &nb, &faces, 0, 320, 180, 1, 0);
  EXPECT_EQ(n, 15);
  EXPECT_EQ(nr, 0);
  EXPECT_EQ(nb, 0);
  EXPECT_EQ(std::memcmp(list.data(), before.data(), 20 * sizeof(FastCorner)), 0);

  // No faces: nothing is written, not even the counts.
  FaceResult none{rects, 0, codes};
  n = 20;
  nr = nb = -7;
  RSE_RMMRemoveFaceCorners(list.data(), &n, removed.data(), &nr, body.data(), &nb, &none, 0, 320, 180, 1, 0);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(nr, -7);
  EXPECT_EQ(nb, -7);
}

void RotY(double a, double* R) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  std::memcpy(R, m, sizeof(m));
}

TEST(StitchPairFilter, OverlapPredictionAndStoredOverlaps) {
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ImageRect p{}, f{};
  EXPECT_EQ(RSE_RMMPredictOverlap(250.0, I, I, 320, 180, &p, &f), 1);
  EXPECT_EQ(p.left, 0);
  EXPECT_EQ(p.right, 320);
  EXPECT_EQ(f.bottom, 180);
  for (double yaw : {-20.0, -5.0, 5.0, 25.0, 80.0}) {
    SCOPED_TRACE(yaw);
    double Rf[9];
    RotY(yaw * 3.14159265358979 / 180.0, Rf);
    // M = Rf^-1 Rp = Rf^T (Rp = I); p = M (0, 0, -f).
    const double px = Rf[6] * -250.0, py = Rf[7] * -250.0;
    const int32_t dx = static_cast<int32_t>(px), dy = static_cast<int32_t>(py);
    const int32_t got = RSE_RMMPredictOverlap(250.0, I, Rf, 320, 180, &p, &f);
    EXPECT_EQ(dy, 0);
    if (dx > 0) {
      EXPECT_EQ(f.left, dx);
      EXPECT_EQ(f.right, 320);
      EXPECT_EQ(p.right, 320 - dx);
    } else {
      EXPECT_EQ(f.right, 320 + dx);
      EXPECT_EQ(p.left, -dx);
    }
    EXPECT_EQ(got, (dx > -320 && dx < 320) ? 1 : 0);
  }

  NprsFrameRecord frame{};
  RSE_RMMStoreOverlapRects(&frame, 100, -20, 640, 480, 640, 480, 1);
  const ImageRect want0 = {100, 0, 640, 460}, want1 = {0, 20, 540, 480};
  EXPECT_EQ(std::memcmp(&frame.rcOverlap[0][0], &want0, sizeof(ImageRect)), 0);
  EXPECT_EQ(std::memcmp(&frame.rcOverlap[0][1], &want1, sizeof(ImageRect)), 0);
  RSE_RMMStoreOverlapRects(&frame, 700, 0, 640, 480, 640, 480, 0);  // side 0: the second pair
  const ImageRect zero = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&frame.rcOverlap[1][0], &zero, sizeof(ImageRect)), 0);
  EXPECT_EQ(std::memcmp(&frame.rcOverlap[1][1], &zero, sizeof(ImageRect)), 0);
  EXPECT_EQ(std::memcmp(&frame.rcOverlap[0][0], &want0, sizeof(ImageRect)), 0);
}

TEST(StitchPairFilter, PointsStrictlyInsideAndMatchesByExpectedDisplacement) {
  std::vector<FastCorner> pts = {{10, 10}, {0, 5}, {5, 0}, {20, 5}, {5, 20}, {19, 19}, {1, 1}};
  int32_t n = static_cast<int32_t>(pts.size());
  const ImageRect r = {0, 0, 20, 20};
  RSE_RMMKeepPointsInRect(pts.data(), &n, &r);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(pts[0].x, 10);
  EXPECT_EQ(pts[1].x, 19);
  EXPECT_EQ(pts[2].x, 1);
  n = -3;
  RSE_RMMKeepPointsInRect(pts.data(), &n, &r);
  EXPECT_EQ(n, 0);

  // Frame A offset (100, 50), frame B (400, 60): expected displacement (300, 10) full size.
  struct Case {
    int32_t dx, dy, level, vertical, along, across;
    bool kept;
  } cases[] = {
      {300 + 199, 10 + 99, 0, 0, 5, 5, true},   // horizontal: 200/100 whatever the limits
      {300 + 200, 10, 0, 0, 1000, 1000, false},
      {300, 10 - 100, 0, 0, 1000, 1000, false},
      {300 - 199, 10 - 99, 0, 0, 5, 5, true},
      {120, 0, 2, 0, 5, 5, true},              // (30, 0) on level 2 counts as (120, 0): 180 off
      {300, 10 + 599, 0, 1, 600, 150, true},
      {300 + 150, 10, 0, 1, 600, 150, false},
      {300 + 179, 10, 0, 1, 600, 180, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " level " << c.level);
    const int32_t s = 1 << c.level;
    // Point A minus point B on the level is the displacement divided by 2^level.
    FastCorner a[1] = {{1000 / s, 1000 / s}};
    FastCorner b[1] = {{1000 / s - c.dx / s, 1000 / s - c.dy / s}};
    HammingMatch m[2] = {{0, 0, 5}, {0, 0, 6}};
    int32_t count = 2;
    RSE_RMMFilterMatchesByOffset(m, &count, a, b, 100, 50, 400, 60, c.vertical, c.level, c.along, c.across);
    EXPECT_EQ(count, c.kept ? 2 : 0);
  }
  // (30, 0) on level 2 against an expectation of (120, 0): kept.
  FastCorner a[1] = {{50, 20}}, b[1] = {{20, 20}};
  HammingMatch m[1] = {{0, 0, 1}};
  int32_t count = 1;
  RSE_RMMFilterMatchesByOffset(m, &count, a, b, 0, 0, 120, 0, 0, 2, 0, 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
