// Picture/film transforms against float formulas and their own round trip; frame outlines,
// their bounds and scan lines, checked against the cylinder projection that reads them and
// against frames that look along the cylinder's axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lens.h"
#include "log_capture.h"
#include "lumi_stitch_projection.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "projection_rotations.h"
#include "test_image.h"

namespace {

using lumitest::kPi;

using projtest::Mul;
using projtest::Rot;
Rot Ry(double t) { return projtest::Yaw(t); }
Rot Rx(double t) { return projtest::Pitch(t); }
Rot Rz(double t) { return projtest::Roll(t); }

void Q12(const Rot& r, int32_t out[9]) { PWSMatrixFixedPoint(out, r.m); }

TEST(PictureFilm, FixedPointRotation) {
  const double m[9] = {-0.99999, 0.5, 1.0, -1.0, 0.0, 0.999999, -0.5, 0.25, -0.00001};
  int32_t q[9];
  PWSMatrixFixedPoint(q, m);
  const int32_t want[9] = {-4095, 2048, 4096, -4096, 0, 4095, -2048, 1024, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(q[k], want[k]) << k;
}

TEST(PictureFilm, IdentityHorizontalCylinder) {
  const int32_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
  const int32_t F = 500 * 4096, R = 500 * 4096;
  PtmPoint p{0, 0, R, 0, 0, F};
  RSE_PTMFilm2Picture_Horz_Cylinder_FP(&p, &p.x, id);
  EXPECT_EQ(p.u, 0);
  EXPECT_EQ(p.v, 0);
  PtmPoint a{0, 0, R, 100 * 4096, 0, F};
  RSE_PTMFilm2Picture_Horz_Cylinder_FP(&a, &a.x, id);
  EXPECT_GT(a.u, 0);
  EXPECT_LT(a.u, R * kPi / 2);
  PtmPoint b{0, 0, R, -100 * 4096, 0, F};
  RSE_PTMFilm2Picture_Horz_Cylinder_FP(&b, &b.x, id);
  EXPECT_GT(b.u, R * kPi * 1.5);
  EXPECT_LT(b.u, R * 2 * kPi);
}

struct ModelCase {
  int32_t model, vertical;
};

// Film to picture against the surface coordinates computed in doubles, and back again.
TEST(PictureFilm, TransformsMatchFloatFormulasAndRoundTrip) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> ang(-0.6, 0.6), film(-300, 300);
  const double f = 520.0;
  const int32_t F = static_cast<int32_t>(f * 4096), R = F;
  for (ModelCase mc : {ModelCase{0, 0}, ModelCase{1, 1}, ModelCase{2, 0}, ModelCase{2, 1}}) {
    SCOPED_TRACE(::testing::Message() << "model " << mc.model << " vertical " << mc.vertical);
    double worstFwd = 0, worstBack = 0;
    for (int n = 0; n < 400; ++n) {
      const Rot r = Mul(Ry(ang(rng)), Mul(Rx(ang(rng)), Rz(ang(rng) / 4)));
      int32_t q[9];
      Q12(r, q);
      const double rq[9] = {q[0] / 4096.0, q[1] / 4096.0, q[2] / 4096.0, q[3] / 4096.0, q[4] / 4096.0,
                            q[5] / 4096.0, q[6] / 4096.0, q[7] / 4096.0, q[8] / 4096.0};
      const double fx = film(rng), fy = film(rng);
      PtmPoint p{0, 0, R, static_cast<int32_t>(fx * 4096), static_cast<int32_t>(fy * 4096), F};
      PTMFilm2PictureByModel(&p, &p.x, q, mc.model, mc.vertical);
      // The rotated ray and its surface coordinates, in pixels.
      const double ray[3] = {p.x / 4096.0, p.y / 4096.0, -f};
      double d[3];
      for (int i = 0; i < 3; ++i) d[i] = rq[3 * i] * ray[0] + rq[3 * i + 1] * ray[1] + rq[3 * i + 2] * ray[2];
      auto wrap = [](double t) { return t < 0 ? t + 2 * kPi : t; };
      double eu, ev;
      if (mc.model == 0) {
        eu = f * wrap(std::atan2(d[0], -d[2]));
        ev = f * d[1] / std::hypot(d[0], d[2]);
      } else if (mc.model == 1) {
        eu = f * d[0] / std::hypot(d[1], d[2]);
        ev = f * wrap(std::atan2(d[1], -d[2]));
      } else if (mc.vertical == 0) {
        eu = f * wrap(std::atan2(d[0], -d[2]));
        ev = f * std::atan(d[1] / std::hypot(d[0], d[2]));
      } else {
        eu = f * std::atan(d[0] / std::hypot(d[1], d[2]));
        ev = f * wrap(std::atan2(d[1], -d[2]));
      }
      worstFwd = std::max({worstFwd, std::fabs(p.u / 4096.0 - eu), std::fabs(p.v / 4096.0 - ev)});
      // Back: the picture point on the surface of radius R, focal length F.
      PtmPoint b{-1, -1, F, p.u, p.v, R};
      ASSERT_EQ(PTMPicture2FilmByModel(&b, &b.x, q, mc.model, mc.vertical), 1);
      worstBack = std::max({worstBack, std::fabs((b.u - p.x) / 4096.0), std::fabs((b.v - p.y) / 4096.0)});
    }
    // Angles in Q12 radians: a step is f / 4096 pixels on the surface (0.13 here), up to four
    // times that on film at the frame's outer columns.
    EXPECT_LT(worstFwd, 0.5);
    EXPECT_LT(worstBack, 0.6);
  }
}

TEST(PictureFilm, NoImageAtDepthZeroOrWithoutRadius) {
  // Turned a quarter about x: the surface point straight ahead lies in the camera's plane.
  int32_t q[9];
  Q12(Rx(kPi / 2), q);
  for (ModelCase mc : {ModelCase{0, 0}, ModelCase{1, 1}, ModelCase{2, 0}, ModelCase{2, 1}}) {
    PtmPoint p{11, 22, 500 * 4096, 0, 0, 500 * 4096};
    EXPECT_EQ(PTMPicture2FilmByModel(&p, &p.x, q, mc.model, mc.vertical), 0) << mc.model << mc.vertical;
    EXPECT_EQ(p.u, 11);
    EXPECT_EQ(p.v, 22);
    PtmPoint z{11, 22, 500 * 4096, 1000, 1000, 0};
    EXPECT_EQ(PTMPicture2FilmByModel(&z, &z.x, q, mc.model, mc.vertical), 0);
    EXPECT_EQ(z.u, 11);
  }
  // A ray along the cylinder's axis has no azimuth to measure; its results stay defined.
  PtmPoint a{0, 0, 500 * 4096, 0, 0, 500 * 4096};
  RSE_PTMFilm2Picture_Horz_Cylinder_FP(&a, &a.x, q);
  RSE_PTMFilm2Picture_Horz_Sphere_FP(&a, &a.x, q);
  PtmPoint zero{0, 0, 0, 0, 0, 0};
  RSE_PTMFilm2Picture_Horz_Sphere_FP(&zero, &zero.x, q);
  RSE_PTMFilm2Picture_Vert_Sphere_FP(&zero, &zero.x, q);
  RSE_PTMFilm2Picture_Vert_Cylinder_FP(&zero, &zero.x, q);
}

// ---- Outlines ----

struct Outline {
  ImageRect rect{};
  int32_t centre[2]{};
  int32_t* points = nullptr;
  int32_t count = 0;
  ~Outline() { MMemFree_EX(nullptr, points); }
};

TEST(MosaicOutline, IdentityFrameIsSymmetricAboutTheCentre) {
  lumitest::HeapLeakCheck leaks;
  const Rot id = Rx(0);
  for (int vertical : {0, 1}) {
    Outline o;
    ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(64, 48, 55.0, id.m, &o.rect, o.centre, &o.points, &o.count, 1.0,
                                                   vertical, 1, vertical, nullptr),
              0);
    ASSERT_EQ(o.count, 2 * (64 + 48));
    EXPECT_EQ(o.centre[0], 0);
    EXPECT_EQ(o.centre[1], 0);
    EXPECT_EQ(o.rect.left % 2, 0);
    EXPECT_EQ(o.rect.top % 2, 0);
    EXPECT_EQ((o.rect.right - o.rect.left) % 4, 0);
    EXPECT_EQ((o.rect.bottom - o.rect.top) % 4, 0);
    // Point k of the top edge mirrors point 63 - k; the top edge mirrors the bottom edge.
    for (int k = 0; k < 64; ++k) {
      EXPECT_NEAR(o.points[2 * k], -o.points[2 * (63 - k)], 1);
      EXPECT_EQ(o.points[2 * k + 1], o.points[2 * (63 - k) + 1]);
      const int bottom = 64 + 48 + (63 - k);
      EXPECT_NEAR(o.points[2 * k + 1], -o.points[2 * bottom + 1], 1);
    }
    for (int k = 0; k < o.count; ++k) {
      ASSERT_GE(o.points[2 * k], o.rect.left);
      ASSERT_LT(o.points[2 * k], o.rect.right);
      ASSERT_GE(o.points[2 * k + 1], o.rect.top);
      ASSERT_LT(o.points[2 * k + 1], o.rect.bottom);
    }
  }
}

TEST(MosaicOutline, AFrameAcrossTheSeamStaysOnOneSide) {
  const double f = 300.0;
  const int C = static_cast<int>(f * 2 * kPi + 0.5) & ~1;
  for (double yaw : {kPi, -kPi + 0.05, kPi - 0.05}) {
    Outline o;
    const Rot r = Ry(yaw);
    ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(320, 240, f, r.m, &o.rect, o.centre, &o.points, &o.count, 1.0, 0, 1,
                                                   0, nullptr),
              0);
    EXPECT_LT(o.rect.right - o.rect.left, C / 4) << yaw;
    EXPECT_NEAR(std::abs(o.centre[0]), f * kPi, 0.1 * f) << yaw;
  }
}

TEST(MosaicOutline, FailuresFreeEverything) {
  std::vector<uint8_t> area(1 << 16);
  MemMgrEx* pool = MMemMgrCreate_EX(area.data(), static_cast<int32_t>(area.size()));
  ASSERT_NE(pool, nullptr);
  const Rot id = Rx(0);
  lumitest::LogCapture capture;
  MMemTestFailAt(pool->hMemMgr, 1, 0);
  Outline o;
  EXPECT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(64, 48, 55.0, id.m, &o.rect, o.centre, &o.points, &o.count, 1.0, 0, 1,
                                                 0, pool),
            4);
  EXPECT_EQ(o.points, nullptr);
  EXPECT_EQ(o.count, 0);
  EXPECT_TRUE(lumitest::LogHas("--- line"));
  EXPECT_TRUE(lumitest::LogHas("SEKMosaicLayout"));
  // Spans that cannot be created: the rasteriser passes the code on.
  ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(64, 48, 55.0, id.m, &o.rect, o.centre, &o.points, &o.count, 1.0, 0, 1,
                                                 0, pool),
            0);
  ScanRegion region{o.rect, nullptr, nullptr, nullptr};
  MMemTestFailAt(pool->hMemMgr, 1, 0);
  EXPECT_EQ(RSE_MLMScanLines_oneimg(o.points, o.count, &region, pool), 4);
  EXPECT_EQ(region.pRowSpans, nullptr);
  MMemFree_EX(pool, o.points);
  o.points = nullptr;
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
  EXPECT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(0, 48, 55.0, id.m, &o.rect, o.centre, &o.points, &o.count, 1.0, 0, 1,
                                                 0, nullptr),
            2);
}

// Every span of a region lies inside its bounds (or is empty).
long SpansOutside(const ScanRegion& r) {
  const ImageRect& b = r.rcBounds;
  long bad = 0;
  for (int y = 0; y < b.bottom - b.top; ++y) {
    const int32_t* s = r.pRowSpans + 2 * y;
    if (s[0] <= s[1] && (s[0] < b.left || s[1] >= b.right)) ++bad;
  }
  for (int x = 0; x < b.right - b.left; ++x) {
    const int32_t* s = r.pColSpans + 2 * x;
    if (s[0] <= s[1] && (s[0] < b.top || s[1] >= b.bottom)) ++bad;
  }
  return bad;
}

// A frame looking along the cylinder's axis wraps the whole circle: its outline is clamped
// into its bounds and rasterised without writing outside its spans.
TEST(MosaicOutline, FrameAlongTheAxisStaysInsideItsSpans) {
  lumitest::HeapLeakCheck leaks;  // the heap checks the guard bytes behind every span block
  for (int vertical : {0, 1}) {
    const Rot r = vertical ? Ry(-89.0 / 180.0 * kPi) : Rx(-89.0 / 180.0 * kPi);
    Outline o;
    ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(64, 48, 55.0, r.m, &o.rect, o.centre, &o.points, &o.count, 1.0,
                                                   vertical, 1, vertical, nullptr),
              0);
    const int C = static_cast<int>(55.0 * 2 * kPi + 0.5) & ~1;
    if (vertical)
      EXPECT_GE(o.rect.bottom - o.rect.top, C);
    else
      EXPECT_GE(o.rect.right - o.rect.left, C);
    ScanRegion outlines[RSE_LAYOUT_FRAMES]{};
    ScanRegion& region = outlines[0];
    region.rcBounds = o.rect;
    ASSERT_EQ(RSE_MLMScanLines_oneimg(o.points, o.count, &region, nullptr), 0);
    EXPECT_EQ(SpansOutside(region), 0);
    // Projected over those spans: every written pixel inside them, nothing behind the buffer.
    std::unique_ptr<NprsEngine> engine(new NprsEngine());
    engine->dFocal = 55.0;
    MosaicLayoutRecord layout{};
    layout.dRadius = (static_cast<int>(55.0 * 2 * kPi + 0.5) & ~3) / (2 * kPi);
    layout.pEngine = engine.get();
    layout.pOutlines = outlines;
    NprsFrameRecord fr{};
    PWSMatrixFixedPoint(fr.nRotGlobalQ12, r.m);
    lumitest::TestImage src(PIXFMT_NV21, 64, 48);
    src.FillRandom(8);
    const int bw = o.rect.right - o.rect.left, bh = o.rect.bottom - o.rect.top;
    const size_t bytes = sizeof(ImageMatrix) + static_cast<size_t>(bw) * bh * 3 / 2 + 16 + sizeof(MMMask) +
                         static_cast<size_t>((bw + 31) / 32 * 4) * bh;
    std::vector<uint8_t> block(bytes + 64, 0xA5);
    MMMask* mask = nullptr;
    ASSERT_EQ(vertical ? RSE_PMMProject2CylinderVertForMT(block.data(), &mask, src.get(), &fr, &layout, 0, 10, 20)
                       : RSE_PMMProject2CylinderHorzForMT(block.data(), &mask, src.get(), &fr, &layout, 0, 10, 20),
              0);
    const int32_t* spans = vertical ? region.pRowSpans : region.pColSpans;
    long outside = 0;
    for (int row = 0; row < bh; ++row)
      for (int col = 0; col < bw; ++col) {
        if (!((mask->bits[row * mask->stride + col / 8] >> (col % 8)) & 1)) continue;
        const int line = vertical ? row : col, t = vertical ? col + o.rect.left : row + o.rect.top;
        if (t < spans[2 * line] || t > spans[2 * line + 1]) ++outside;
      }
    EXPECT_EQ(outside, 0);
    for (size_t k = bytes; k < block.size(); ++k) ASSERT_EQ(block[k], 0xA5);
    RSE_SRMReleaseScanRegion(&region, nullptr);
    EXPECT_EQ(region.pRowSpans, nullptr);
  }
}

TEST(MosaicScanLines, GapFillAndClamping) {
  lumitest::HeapLeakCheck leaks;
  // A quadrilateral whose top edge steps three columns at once.
  const int32_t pts[] = {10, 20, 13, 22, 13, 30, 10, 30};
  ScanRegion region{{10, 20, 14, 31}, nullptr, nullptr, nullptr};
  ASSERT_EQ(RSE_MLMScanLines_oneimg(pts, 4, &region, nullptr), 0);
  // Columns 11 and 12 lie strictly between the first two points: their spans start at the
  // lower of the two rows and reach the bottom edge.
  EXPECT_EQ(region.pColSpans[2 * 1], 22);
  EXPECT_EQ(region.pColSpans[2 * 2], 22);
  EXPECT_EQ(region.pColSpans[2 * 1 + 1], 30);
  EXPECT_EQ(region.pColSpans[2 * 0], 20);
  EXPECT_EQ(region.pColSpans[2 * 0 + 1], 30);
  // Row 25 is crossed by the left and the right edge.
  EXPECT_EQ(region.pRowSpans[2 * 5], 10);
  EXPECT_EQ(region.pRowSpans[2 * 5 + 1], 13);
  RSE_SRMReleaseScanRegion(&region, nullptr);
  // Empty bounds: nothing created.
  ScanRegion none{{5, 5, 5, 9}, nullptr, nullptr, nullptr};
  EXPECT_EQ(RSE_MLMScanLines_oneimg(pts, 4, &none, nullptr), 0);
  EXPECT_EQ(none.pRowSpans, nullptr);
  // The given rect clamps: x = right becomes right - 1, x = left - 5 becomes left + 1.
  const ImageRect rect{0, 0, 8, 8};
  const int32_t two[] = {8, 3, -5, 3};
  ScanRegion r2{};
  ASSERT_EQ(RSE_MLMScanLines_OneRect(two, 2, &rect, &r2, nullptr), 0);
  EXPECT_EQ(r2.pRowSpans[2 * 3], 1);
  EXPECT_EQ(r2.pRowSpans[2 * 3 + 1], 7);
  EXPECT_EQ(r2.pColSpans[2 * 7], 3);
  EXPECT_EQ(r2.pColSpans[2 * 1], 3);
  EXPECT_EQ(r2.pColSpans[2 * 0], INT32_MAX);  // column 0 is never reached
  EXPECT_EQ(SpansOutside(r2), 0);
  RSE_SRMReleaseScanRegion(&r2, nullptr);
  const ImageRect empty{3, 3, 3, 9};
  EXPECT_EQ(RSE_MLMScanLines_OneRect(two, 2, &empty, &r2, nullptr), 2);
}

// The outline drives the projection: every pixel it writes lies inside the outline's spans,
// and the spans leave out no pixel whose source lies well inside the frame.
TEST(MosaicOutline, ProjectionStaysInsideTheOutlineAndFillsIt) {
  lumitest::HeapLeakCheck leaks;
  const int w = 640, h = 480;
  const double focal = lumitest::Focal(w / 2, 60.0);
  const int pano = static_cast<int>(focal * 2 * kPi + 0.5) & ~3;
  const double radius = pano / (2 * kPi);
  lumitest::TestImage src(PIXFMT_NV21, w, h);
  src.FillRandom(2);
  for (int vertical : {0, 1}) {
    const Rot r = vertical ? Mul(Rx(0.4), Ry(0.05)) : Mul(Ry(0.7), Rx(-0.08));
    Outline o;
    ASSERT_EQ(RSE_MLMCalculateEdgeLinkInDst_oneImg(w, h, focal, r.m, &o.rect, o.centre, &o.points, &o.count, 1.0,
                                                   vertical, 1, vertical, nullptr),
              0);
    std::unique_ptr<NprsEngine> engine(new NprsEngine());
    engine->dFocal = focal;
    ScanRegion outlines[RSE_LAYOUT_FRAMES]{};
    outlines[3].rcBounds = o.rect;
    ASSERT_EQ(RSE_MLMScanLines_oneimg(o.points, o.count, &outlines[3], nullptr), 0);
    EXPECT_EQ(SpansOutside(outlines[3]), 0);
    MosaicLayoutRecord layout{};
    layout.dRadius = radius;
    layout.pEngine = engine.get();
    layout.pOutlines = outlines;
    NprsFrameRecord fr{};
    PWSMatrixFixedPoint(fr.nRotGlobalQ12, r.m);
    const int bw = o.rect.right - o.rect.left, bh = o.rect.bottom - o.rect.top;
    std::vector<uint8_t> block(sizeof(ImageMatrix) + static_cast<size_t>(bw) * bh * 3 / 2 + 16 + sizeof(MMMask) +
                               static_cast<size_t>((bw + 31) / 32 * 4) * bh);
    MMMask* mask = nullptr;
    const int32_t res = vertical
                            ? RSE_PMMProject2CylinderVertForMT(block.data(), &mask, src.get(), &fr, &layout, 3, 10, 20)
                            : RSE_PMMProject2CylinderHorzForMT(block.data(), &mask, src.get(), &fr, &layout, 3, 10, 20);
    ASSERT_EQ(res, 0);
    long outside = 0, missing = 0, written = 0;
    const int32_t* spans = vertical ? outlines[3].pRowSpans : outlines[3].pColSpans;
    for (int row = 0; row < bh; ++row)
      for (int col = 0; col < bw; ++col) {
        const bool bit = (mask->bits[row * mask->stride + col / 8] >> (col % 8)) & 1;
        const int line = vertical ? row : col, t = vertical ? col + o.rect.left : row + o.rect.top;
        const bool inSpan = spans[2 * line] <= t && t <= spans[2 * line + 1];
        if (bit) ++written;
        if (bit && !inSpan) ++outside;
        // The source position by the float model: well inside the frame means written.
        const double th = (vertical ? row + o.rect.top : col + o.rect.left) / radius;
        const double p[3] = {vertical ? col + o.rect.left + 1.0 : radius * std::sin(th),
                             vertical ? radius * std::sin(th) : row + o.rect.top + 1.0, -radius * std::cos(th)};
        double d[3];
        for (int j = 0; j < 3; ++j) d[j] = r.m[j] * p[0] + r.m[3 + j] * p[1] + r.m[6 + j] * p[2];
        const double xs = (w - 1) / 2.0 - focal * d[0] / d[2], ys = (h - 1) / 2.0 - focal * d[1] / d[2];
        if (xs > 2 && ys > 2 && xs < w - 3 && ys < h - 3 && !bit) ++missing;
      }
    EXPECT_GT(written, w * h * 7 / 10);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(missing, 0);
    RSE_SRMReleaseScanRegion(&outlines[3], nullptr);
  }
}

}  // namespace
