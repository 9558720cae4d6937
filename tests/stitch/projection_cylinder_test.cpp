// Cylinder projection of frames against a floating-point model of the same mapping (surface
// point, rotation into the camera, perspective division, bilinear luma), a yaw recovered as a
// shift of columns, the four-pixel float groups against the exact path of another format, the
// two-rotation blend at its ends, and the argument and buffer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#ifdef LUMI_TEST_HAVE_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif
#include "lens.h"
#include "lumi_stitch_projection.h"
#include "mem_checks.h"
#include "projection_rotations.h"
#include "test_image.h"
#include "value_noise.h"

namespace {

using lumitest::TestImage;

constexpr uint8_t kGuard = 0xA5;
constexpr int kGuardBytes = 64;

using projtest::Identity;
using projtest::Mul;
using projtest::Pitch;
using projtest::Rot;
using projtest::Yaw;

void ToQ12(const Rot& r, int32_t out[9]) {
  for (int k = 0; k < 9; ++k) out[k] = static_cast<int32_t>(r.m[k] * 4096.0);
}

// The rotation the projection is given: its Q12 form, read back as doubles.
Rot FromQ12(const Rot& r) {
  int32_t q[9];
  ToQ12(r, q);
  Rot out;
  for (int k = 0; k < 9; ++k) out.m[k] = q[k] / 4096.0;
  return out;
}

// Source position of panorama pixel (x, y) by the float model. The varying coordinate enters
// at its pixel's far edge (t + 4095 / 4096), as the fixed-point mapping places it.
bool ModelSource(const Rot& r, double radius, double focal, int w, int h, bool vertical, int x, int y, double* xs,
                 double* ys) {
  // The line's angle in Q12 radians, as the projection forms it.
  const double R = std::trunc(radius * 4096.0);
  auto angle = [&](int a) { return std::trunc(a * 4096.0 * 4096.0 / R) / 4096.0; };
  double p[3];
  if (!vertical) {
    const double th = angle(x);
    p[0] = radius * std::sin(th);
    p[1] = y + 4095.0 / 4096.0;
    p[2] = -radius * std::cos(th);
  } else {
    const double th = angle(y);
    p[0] = x + 4095.0 / 4096.0;
    p[1] = radius * std::sin(th);
    p[2] = -radius * std::cos(th);
  }
  double d[3];
  for (int j = 0; j < 3; ++j) d[j] = r.m[j] * p[0] + r.m[3 + j] * p[1] + r.m[6 + j] * p[2];
  if (std::fabs(d[2]) < 1e-9) return false;
  *xs = (w - 1) / 2.0 - focal * d[0] / d[2];
  *ys = (h - 1) / 2.0 - focal * d[1] / d[2];
  return true;
}

// Panorama bounds that surely hold the frame: its border mapped by the model, widened, with
// even left and top and sizes that are multiples of 4.
ImageRect ModelBounds(const Rot& r, double radius, double focal, int w, int h, bool vertical) {
  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  auto add = [&](double xs, double ys) {
    const double ray[3] = {xs - (w - 1) / 2.0, ys - (h - 1) / 2.0, -focal};
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = r.m[3 * i] * ray[0] + r.m[3 * i + 1] * ray[1] + r.m[3 * i + 2] * ray[2];
    const int a = vertical ? 1 : 0, o = vertical ? 0 : 1;
    const double rho = std::hypot(q[a], q[2]);
    const double s = radius * std::atan2(q[a], -q[2]), t = radius * q[o] / rho;
    const double pt[2] = {vertical ? t : s, vertical ? s : t};
    for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], pt[k]), hi[k] = std::max(hi[k], pt[k]);
  };
  for (int x = 0; x < w; ++x) add(x, 0), add(x, h - 1);
  for (int y = 0; y < h; ++y) add(0, y), add(w - 1, y);
  ImageRect b;
  b.left = (static_cast<int>(std::floor(lo[0])) - 4) & ~1;
  b.top = (static_cast<int>(std::floor(lo[1])) - 4) & ~1;
  b.right = b.left + ((static_cast<int>(std::ceil(hi[0])) + 4 - b.left + 3) & ~3);
  b.bottom = b.top + ((static_cast<int>(std::ceil(hi[1])) + 4 - b.top + 3) & ~3);
  return b;
}

double Bilinear(const ImageMatrix& m, double xs, double ys) {
  const int xi = static_cast<int>(std::floor(xs)), yi = static_cast<int>(std::floor(ys));
  const double a = xs - xi, b = ys - yi;
  auto at = [&](int x, int y) { return static_cast<double>(lumitest::LumaAt(m, x, y)); };
  return at(xi, yi) * (1 - a) * (1 - b) + at(xi + 1, yi) * a * (1 - b) + at(xi, yi + 1) * (1 - a) * b +
         at(xi + 1, yi + 1) * a * b;
}

// One projection: an engine, a layout whose outline of frame 0 covers `bounds` fully, a frame
// record, and a block with guard bytes behind the buffer's own size.
struct Projection {
  std::unique_ptr<NprsEngine> engine{new NprsEngine()};
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_LAYOUT_FRAMES]{};
  NprsFrameRecord record{};
  std::vector<uint8_t> block;
  size_t bytes = 0;
  MMMask* mask = nullptr;

  Projection(double focal, double radius, const ImageRect& bounds) {
    engine->dFocal = focal;
    layout.dRadius = radius;
    layout.pEngine = engine.get();
    layout.pOutlines = outlines;
    EXPECT_EQ(RSE_SRMCreateScanRegion(&outlines[0], &bounds, nullptr), 0);
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    for (int y = 0; y < h; ++y) outlines[0].pRowSpans[2 * y] = bounds.left, outlines[0].pRowSpans[2 * y + 1] = bounds.right - 1;
    for (int x = 0; x < w; ++x) outlines[0].pColSpans[2 * x] = bounds.top, outlines[0].pColSpans[2 * x + 1] = bounds.bottom - 1;
    bytes = sizeof(ImageMatrix) + static_cast<size_t>(w) * h * 2 + 16 + sizeof(MMMask) +
            static_cast<size_t>((w + 31) / 32 * 4) * h;
    block.assign(bytes + kGuardBytes, kGuard);
  }
  ~Projection() {
    for (auto& o : outlines) RSE_SRMReleaseScanRegion(&o, nullptr);
  }
  void SetRotation(const Rot& r) { ToQ12(r, record.nRotGlobalQ12); }
  int32_t Run(const ImageMatrix* frame, bool vertical) {
    return vertical ? RSE_PMMProject2CylinderVertForMT(block.data(), &mask, frame, &record, &layout, 0, 10, 20)
                    : RSE_PMMProject2CylinderHorzForMT(block.data(), &mask, frame, &record, &layout, 0, 10, 20);
  }
  const ImageMatrix& image() const { return *reinterpret_cast<const ImageMatrix*>(block.data()); }
  bool Bit(int col, int row) const { return (mask->bits[row * mask->stride + col / 8] >> (col % 8)) & 1; }
  bool GuardsIntact() const {
    for (size_t k = bytes; k < block.size(); ++k)
      if (block[k] != kGuard) return false;
    return true;
  }
};

// Luma 0.2 x + 0.2 y + 10 (rounded), U rising along x and V falling along y.
void FillRamps(TestImage& img) {
  ImageMatrix& m = *img;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) lumitest::SetLumaAt(m, x, y, static_cast<uint8_t>(std::lround(0.2 * x + 0.2 * y + 10)));
  int cw = 1, ch = 1;
  lumitest::ChromaBlock(m.format, &cw, &ch);
  const bool vFirst = lumitest::VFirst(m.format);
  for (int y = 0; y < m.height; y += ch)
    for (int x = 0; x < m.width; x += cw) {
      const uint8_t u = static_cast<uint8_t>(std::lround(40 + 0.2 * x)), v = static_cast<uint8_t>(std::lround(200 - 0.25 * y));
      if (m.format == PIXFMT_I420) {
        m.plane[1][(y / 2) * m.pitch[1] + x / 2] = u;
        m.plane[2][(y / 2) * m.pitch[2] + x / 2] = v;
      } else if (m.format == PIXFMT_NV12 || m.format == PIXFMT_NV21) {
        uint8_t* p = m.plane[1] + (y / 2) * m.pitch[1] + x;
        p[0] = vFirst ? v : u;
        p[1] = vFirst ? u : v;
      } else {  // YUYV: Y0 U Y1 V, YVYU: Y0 V Y1 U
        uint8_t* p = m.plane[0] + y * m.pitch[0] + 2 * x;
        p[1] = vFirst ? v : u;
        p[3] = vFirst ? u : v;
      }
    }
}

struct RampCase {
  uint32_t format;
  bool vertical;
  int32_t offset;
  double turn;  // yaw (horizontal) or pitch (vertical), radians
};

class CylinderRamp : public ::testing::TestWithParam<RampCase> {};

// Every written pixel carries the ramp at the model's source position, every pixel whose
// source position has four neighbours in the frame is written, and the chroma is that of
// the source near the same position.
TEST_P(CylinderRamp, PixelsFollowTheFloatModel) {
  const RampCase pc = GetParam();
  const int w = 640, h = 480;
  const double focal = lumitest::Focal(w / 2, 60.0);
  const int pano = static_cast<int>(focal * 2 * lumitest::kPi + 0.5) & ~3;
  const double radius = pano / (2 * lumitest::kPi);
  const Rot r = pc.vertical ? Pitch(pc.turn) : Mul(Yaw(pc.turn), Pitch(0.02));
  TestImage src(pc.format, w, h, 8);
  FillRamps(src);
  const ImageRect b = ModelBounds(r, radius, focal, w, h, pc.vertical);
  Projection pr(focal, radius, b);
  pr.SetRotation(r);
  pr.record.nBrightOffset = pc.offset;
  ASSERT_EQ(pr.Run(src.get(), pc.vertical), 0);
  ASSERT_NE(pr.mask, nullptr);
  const ImageMatrix& out = pr.image();
  EXPECT_EQ(out.format, pc.format);
  EXPECT_EQ(out.width, b.right - b.left);
  EXPECT_EQ(out.height, b.bottom - b.top);
  long written = 0, lumaBad = 0, maskBad = 0, chromaBad = 0;
  const Rot rq = FromQ12(r);
  for (int row = 0; row < out.height; ++row)
    for (int col = 0; col < out.width; ++col) {
      double xs = -1, ys = -1;
      const bool ok = ModelSource(rq, radius, focal, w, h, pc.vertical, col + b.left, row + b.top, &xs, &ys);
      const bool inside = ok && xs >= 0 && ys >= 0 && std::floor(xs) <= w - 2 && std::floor(ys) <= h - 2;
      // Positions within two hundredths of a pixel of the frame's edge may go either way.
      const bool edge = std::fabs(xs) < 0.02 || std::fabs(ys) < 0.02 || std::fabs(xs - (w - 1)) < 0.02 ||
                        std::fabs(ys - (h - 1)) < 0.02;
      const bool bit = pr.Bit(col, row);
      if (bit != inside && !(ok && edge)) ++maskBad;
      if (!inside) {
        if (!bit && lumitest::LumaAt(out, col, row) != 0) ++lumaBad;  // untouched pixels keep their first value
        continue;
      }
      if (!bit) {
        if (lumitest::LumaAt(out, col, row) != 0) ++lumaBad;  // untouched pixels keep their first value
        continue;
      }
      ++written;
      const double want = std::clamp(std::floor(Bilinear(*src, xs, ys)) + pc.offset, 0.0, 255.0);
      if (std::fabs(lumitest::LumaAt(out, col, row) - want) > 1.0) ++lumaBad;
      uint8_t u, v, su, sv;
      lumitest::UVAt(out, col, row, &u, &v);
      lumitest::UVAt(*src, static_cast<int>(xs), static_cast<int>(ys), &su, &sv);
      if (pc.format == PIXFMT_YUYV || pc.format == PIXFMT_YVYU) {
        // A packed pixel writes one chroma byte: the one of its own place in the pair.
        uint8_t d2[2], s2[2];
        lumitest::ChromaAt(out, col, row, d2);
        lumitest::ChromaAt(*src, static_cast<int>(xs), static_cast<int>(ys), s2);
        if (std::abs(d2[col & 1] - s2[col & 1]) > 3) ++chromaBad;
      } else if (std::abs(u - su) > 3 || std::abs(v - sv) > 3) {
        ++chromaBad;
      }
    }
  EXPECT_GT(written, w * h * 8 / 10);  // the cylinder narrows the frame's outer columns
  EXPECT_EQ(lumaBad, 0);
  EXPECT_EQ(maskBad, 0);
  EXPECT_EQ(chromaBad, 0);
  EXPECT_TRUE(pr.GuardsIntact());
  EXPECT_TRUE(src.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CylinderRamp,
    ::testing::Values(RampCase{PIXFMT_NV21, false, 0, 0.0}, RampCase{PIXFMT_NV21, false, 0, 0.35},
                      RampCase{PIXFMT_NV21, true, 0, -0.3}, RampCase{PIXFMT_NV12, false, -20, 0.1},
                      RampCase{PIXFMT_NV12, true, 20, 0.2}, RampCase{PIXFMT_I420, false, 0, -0.25},
                      RampCase{PIXFMT_I420, true, 20, 0.0}, RampCase{PIXFMT_YUYV, false, 0, 0.4},
                      RampCase{PIXFMT_YVYU, true, -20, 0.15}),
    [](const ::testing::TestParamInfo<RampCase>& i) {
      return std::string(i.param.format == PIXFMT_NV21   ? "Nv21"
                         : i.param.format == PIXFMT_NV12 ? "Nv12"
                         : i.param.format == PIXFMT_I420 ? "I420"
                         : i.param.format == PIXFMT_YUYV ? "Yuyv"
                                                         : "Yvyu") +
             (i.param.vertical ? "Vert" : "Horz") + std::to_string(i.index);
    });

// A turn of d / rho moves the projection by d columns (or rows): pixels equal within one
// level, mask edges within one pixel.
TEST(CylinderProjection, TurnOfDOverRhoIsAShiftOfD) {
  const int w = 640, h = 480;
  const double focal = lumitest::Focal(w / 2, 60.0);
  const int pano = static_cast<int>(focal * 2 * lumitest::kPi + 0.5) & ~3;
  const double radius = pano / (2 * lumitest::kPi);
  TestImage src(PIXFMT_NV21, w, h);
  FillRamps(src);
  for (bool vertical : {false, true}) {
    for (int d : {37, -90, 151}) {
      SCOPED_TRACE(::testing::Message() << (vertical ? "vertical " : "horizontal ") << d);
      const Rot r0 = Identity(), r1 = vertical ? Pitch(d / radius) : Yaw(d / radius);
      Projection a(focal, radius, ModelBounds(r0, radius, focal, w, h, vertical));
      Projection b(focal, radius, ModelBounds(r1, radius, focal, w, h, vertical));
      a.SetRotation(r0);
      b.SetRotation(r1);
      ASSERT_EQ(a.Run(src.get(), vertical), 0);
      ASSERT_EQ(b.Run(src.get(), vertical), 0);
      const ImageRect& ba = a.outlines[0].rcBounds;
      const ImageRect& bb = b.outlines[0].rcBounds;
      const int dx = vertical ? 0 : d, dy = vertical ? d : 0;
      long compared = 0, bad = 0, edgeBad = 0;
      // Bit of a at panorama pixel (x, y), and of b moved back by the shift.
      auto bitA = [&](int x, int y) {
        const int c = x - ba.left, r = y - ba.top;
        return c >= 0 && r >= 0 && c < a.image().width && r < a.image().height && a.Bit(c, r);
      };
      auto bitB = [&](int x, int y) {
        const int c = x + dx - bb.left, r = y + dy - bb.top;
        return c >= 0 && r >= 0 && c < b.image().width && r < b.image().height && b.Bit(c, r);
      };
      for (int y = std::min(ba.top, bb.top - dy) - 2; y < std::max(ba.bottom, bb.bottom - dy) + 2; ++y)
        for (int x = std::min(ba.left, bb.left - dx) - 2; x < std::max(ba.right, bb.right - dx) + 2; ++x) {
          const bool pa = bitA(x, y), pb = bitB(x, y);
          if (pa && pb) {
            ++compared;
            if (std::abs(lumitest::LumaAt(a.image(), x - ba.left, y - ba.top) -
                         lumitest::LumaAt(b.image(), x + dx - bb.left, y + dy - bb.top)) > 1)
              ++bad;
          } else if (pa != pb) {
            // Only within a pixel of a's mask edge: a neighbour of a takes b's value.
            bool nearEdge = false;
            for (int ny = -1; ny <= 1; ++ny)
              for (int nx = -1; nx <= 1; ++nx) nearEdge = nearEdge || bitA(x + nx, y + ny) == pb;
            if (!nearEdge) ++edgeBad;
          }
        }
      EXPECT_GT(compared, w * h * 8 / 10);
      EXPECT_EQ(bad, 0);
      EXPECT_EQ(edgeBad, 0);
    }
  }
}

// NV21 computes most pixels in float groups, I420 every pixel exactly: the same luma plane
// gives the same luma within one level and nearly the same mask.
TEST(CylinderProjection, FloatGroupsAgreeWithTheExactPath) {
  const int w = 640, h = 480;
  const double focal = lumitest::Focal(w / 2, 65.0);
  const double radius = focal * 1.01;
  for (bool vertical : {false, true}) {
    const Rot r = Mul(vertical ? Pitch(-0.4) : Yaw(0.5), Mul(Yaw(0.03), Pitch(0.05)));
    TestImage nv(PIXFMT_NV21, w, h), pl(PIXFMT_I420, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t v = static_cast<uint8_t>(128 + 120 * lumitest::Noise(x, y, 6.0, 3));
        lumitest::SetLumaAt(*nv, x, y, v);
        lumitest::SetLumaAt(*pl, x, y, v);
      }
    const ImageRect b = ModelBounds(r, radius, focal, w, h, vertical);
    Projection a(focal, radius, b), c(focal, radius, b);
    a.SetRotation(r);
    c.SetRotation(r);
    ASSERT_EQ(a.Run(nv.get(), vertical), 0);
    ASSERT_EQ(c.Run(pl.get(), vertical), 0);
    long both = 0, differ = 0, maskDiffer = 0, big = 0;
    for (int row = 0; row < a.image().height; ++row)
      for (int col = 0; col < a.image().width; ++col) {
        if (a.Bit(col, row) != c.Bit(col, row)) {
          ++maskDiffer;
          continue;
        }
        if (!a.Bit(col, row)) continue;
        ++both;
        const int d = std::abs(lumitest::LumaAt(a.image(), col, row) - lumitest::LumaAt(c.image(), col, row));
        if (d) ++differ;
        if (d > 1) ++big;
      }
    EXPECT_GT(both, w * h * 8 / 10);
    EXPECT_EQ(big, 0);
    EXPECT_LT(differ, both / 100);
    EXPECT_LT(maskDiffer, 200);
  }
}

// Two frames rendered from one scene at known yaws, projected with their own rotations, show
// the same scene where they overlap (mean absolute luma difference at most 2).
void ExpectOverlapAgrees(const std::function<double(double, double)>& scene) {
  const int w = 640, h = 480;
  const double focal = lumitest::Focal(w / 2, 60.0);
  const int pano = static_cast<int>(focal * 2 * lumitest::kPi + 0.5) & ~3;
  const double radius = pano / (2 * lumitest::kPi);
  auto render = [&](const Rot& r, TestImage& img) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double ray[3] = {x - (w - 1) / 2.0, y - (h - 1) / 2.0, -focal};
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = r.m[3 * i] * ray[0] + r.m[3 * i + 1] * ray[1] + r.m[3 * i + 2] * ray[2];
        const double s = radius * std::atan2(q[0], -q[2]), t = radius * q[1] / std::hypot(q[0], q[2]);
        lumitest::SetLumaAt(*img, x, y, static_cast<uint8_t>(std::clamp(std::lround(scene(s, t)), 0L, 255L)));
      }
  };
  const Rot ra = Mul(Yaw(-0.15), Pitch(0.01)), rb = Mul(Yaw(0.25), Pitch(-0.02));
  TestImage fa(PIXFMT_NV21, w, h), fb(PIXFMT_NV21, w, h);
  render(ra, fa);
  render(rb, fb);
  Projection a(focal, radius, ModelBounds(ra, radius, focal, w, h, false));
  Projection b(focal, radius, ModelBounds(rb, radius, focal, w, h, false));
  a.SetRotation(ra);
  b.SetRotation(rb);
  ASSERT_EQ(a.Run(fa.get(), false), 0);
  ASSERT_EQ(b.Run(fb.get(), false), 0);
  const ImageRect& ba = a.outlines[0].rcBounds;
  const ImageRect& bb = b.outlines[0].rcBounds;
  long n = 0;
  double sum = 0;
  for (int row = 0; row < a.image().height; ++row)
    for (int col = 0; col < a.image().width; ++col) {
      const int bc = col + ba.left - bb.left, br = row + ba.top - bb.top;
      if (!a.Bit(col, row) || bc < 0 || br < 0 || bc >= b.image().width || br >= b.image().height || !b.Bit(bc, br))
        continue;
      ++n;
      sum += std::abs(lumitest::LumaAt(a.image(), col, row) - lumitest::LumaAt(b.image(), bc, br));
    }
  ASSERT_GT(n, 100000);  // 0.4 rad apart: about a third of each frame overlaps
  EXPECT_LE(sum / n, 2.0);
}

TEST(CylinderProjection, FramesAtKnownYawsAgreeInTheirOverlap) {
  // Several octaves of value noise on the cylinder.
  ExpectOverlapAgrees([](double s, double t) {
    return 128 + 70 * lumitest::Noise(s, t, 40, 1) + 35 * lumitest::Noise(s, t, 11, 2) + 15 * lumitest::Noise(s, t, 4, 3);
  });
}

// The same with a photo on the cylinder: the Autumn wallpaper of Debian's
// plasma-workspace-wallpapers, read with OpenCV's image codecs.
TEST(CylinderProjection, FramesOfAPhotoAgreeInTheirOverlap) {
#ifdef LUMI_TEST_HAVE_IMGCODECS
  const char* path = "/usr/share/wallpapers/Autumn/contents/images/1280x1024.jpg";
  const cv::Mat photo = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (photo.empty()) GTEST_SKIP() << path << " is not installed (package plasma-workspace-wallpapers)";
  ExpectOverlapAgrees([&](double s, double t) {
    const double x = std::clamp(s + photo.cols / 2.0, 0.0, photo.cols - 1.001);
    const double y = std::clamp(t + photo.rows / 2.0, 0.0, photo.rows - 1.001);
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    const double a = x - xi, b = y - yi;
    auto at = [&](int u, int v) { return static_cast<double>(photo.at<uint8_t>(v, u)); };
    return at(xi, yi) * (1 - a) * (1 - b) + at(xi + 1, yi) * a * (1 - b) + at(xi, yi + 1) * (1 - a) * b +
           at(xi + 1, yi + 1) * a * b;
  });
#else
  GTEST_SKIP() << "built without OpenCV's image codecs: no photo to render from";
#endif
}

// The vertical kernel's two-rotation blend: a cap of 0 or a map at the cap gives the global
// rotation's pixels, a map of zeros the foreground rotation's, byte for byte.
TEST(CylinderProjection, ForegroundBlendEndsAreTheSingleRotations) {
  const int w = 320, h = 240;
  const double focal = lumitest::Focal(w / 2, 60.0), radius = focal;
  TestImage src(PIXFMT_NV21, w, h);
  src.FillRandom(9);
  const Rot rg = Pitch(0.1), rf = Mul(Pitch(0.12), Yaw(0.01));
  const ImageRect b = ModelBounds(Pitch(0.11), radius, focal + 30, w, h, true);
  auto run = [&](const Rot& global, int cap, uint16_t value, std::vector<uint8_t>* out) {
    Projection p(focal, radius, b);
    ToQ12(global, p.record.nRotGlobalQ12);
    ToQ12(rf, p.record.nRotFgQ12);
    const int mw = (b.right - b.left) / 2, mh = (b.bottom - b.top) / 2;
    std::vector<uint16_t> map(static_cast<size_t>(mw) * mh, value);
    int32_t index = 0, caps = cap, widths = mw, heights = mh;
    void* maps = map.data();
    p.engine->pFgIndices = &index;
    p.engine->nFgCount = 1;
    p.engine->pFgWeightMaps = &maps;
    p.engine->pFgWeightCaps = &caps;
    p.engine->pFgWeightWidths = &widths;
    p.engine->pFgWeightHeights = &heights;
    ASSERT_EQ(PMMProjectCylinderVertSemiPlanar(p.block.data(), &p.mask, src.get(), &p.record, &p.layout, 0), 0);
    EXPECT_TRUE(p.GuardsIntact());
    // The records hold pointers into their own block: compare the pixels and the bits only.
    const ImageMatrix& m = p.image();
    out->assign(m.plane[0], m.plane[0] + static_cast<size_t>(m.width) * m.height * 3 / 2);
    out->insert(out->end(), p.mask->bits, p.mask->bits + p.mask->size);
  };
  std::vector<uint8_t> global, fgAlone, capZero, atCap, zeros;
  run(rg, 0, 0, &global);  // cap 0: the global rotation alone
  run(rf, 0, 0, &fgAlone);
  run(rg, 1000, 1000, &atCap);
  run(rg, 1000, 0, &zeros);
  auto firstDiff = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    return k;
  };
  EXPECT_TRUE(atCap == global) << "first difference at byte " << firstDiff(atCap, global) << " of " << global.size();
  EXPECT_TRUE(zeros == fgAlone) << "first difference at byte " << firstDiff(zeros, fgAlone) << " of " << fgAlone.size();
  EXPECT_FALSE(global == fgAlone);
}

// A chroma pair of a semi-planar destination is shared by a 2 x 2 block; it ends with the
// chroma of the last pixel written there: in a horizontal sweep the lower pixel of the right
// column. Source pairs are random, so any other pixel's chroma would show.
TEST(CylinderProjection, ChromaPairHoldsTheLastWrittenPixel) {
  const int w = 64, h = 48;
  const double focal = 55.0;
  TestImage src(PIXFMT_NV21, w, h);
  src.FillRandom(21);
  const ImageRect b = ModelBounds(Identity(), focal, focal, w, h, false);
  Projection p(focal, focal, b);
  p.SetRotation(Identity());
  ASSERT_EQ(p.Run(src.get(), false), 0);
  const Rot rq = FromQ12(Identity());
  long checked = 0, bad = 0;
  for (int x = -20; x <= 20; x += 2)    // panorama columns x (even) and x + 1 share pairs
    for (int y = b.top; y + 1 < b.bottom; y += 2) {
      const int col = x + 1 - b.left, row = y + 1 - b.top;
      if (!p.Bit(col, row)) continue;
      double xs, ys;
      ASSERT_TRUE(ModelSource(rq, focal, focal, w, h, false, x + 1, y + 1, &xs, &ys));
      if (std::fabs(xs - std::round(xs)) < 0.01 || std::fabs(ys - std::round(ys)) < 0.01) continue;
      const int ui = static_cast<int>(std::floor(xs)), vi = static_cast<int>(std::floor(ys));
      const uint8_t* want = src.get()->plane[1] + (vi / 2) * src.get()->pitch[1] + (ui & ~1);
      const uint8_t* got = p.image().plane[1] + (row / 2) * p.image().pitch[1] + ((col - 1) & ~1);
      ++checked;
      if (got[0] != want[0] || got[1] != want[1]) ++bad;
    }
  EXPECT_GT(checked, 300);
  EXPECT_EQ(bad, 0);
}

TEST(CylinderProjection, FormatsAndArguments) {
  const int w = 64, h = 48;
  const double focal = 55.0;
  const ImageRect b = ModelBounds(Identity(), focal, focal, w, h, false);
  Projection p(focal, focal, b);
  p.SetRotation(Identity());
  // A grey frame: nothing laid out, nothing written, the mask pointer untouched.
  TestImage grey(PIXFMT_GRAY, w, h);
  MMMask* sentinel = reinterpret_cast<MMMask*>(&p);
  p.mask = sentinel;
  EXPECT_EQ(p.Run(grey.get(), false), 0);
  EXPECT_EQ(p.mask, sentinel);
  EXPECT_EQ(p.block[0], kGuard);
  // The semi-planar kernels take NV12/NV21 only.
  TestImage i420(PIXFMT_I420, w, h);
  EXPECT_EQ(PMMProjectCylinderHorzSemiPlanar(p.block.data(), &p.mask, i420.get(), &p.record, &p.layout, 0), 3);
  EXPECT_EQ(PMMProjectCylinderVertSemiPlanar(p.block.data(), &p.mask, i420.get(), &p.record, &p.layout, 0), 3);
  EXPECT_EQ(p.mask, sentinel);
  TestImage nv(PIXFMT_NV21, w, h);
  // Missing records, an index outside the table, an outline without spans.
  EXPECT_EQ(RSE_PMMProject2CylinderHorzForMT(p.block.data(), &p.mask, nullptr, &p.record, &p.layout, 0, 10, 20), 2);
  EXPECT_EQ(RSE_PMMProject2CylinderHorzForMT(p.block.data(), &p.mask, nv.get(), nullptr, &p.layout, 0, 10, 20), 2);
  EXPECT_EQ(RSE_PMMProject2CylinderHorzForMT(p.block.data(), &p.mask, nv.get(), &p.record, nullptr, 0, 10, 20), 2);
  EXPECT_EQ(RSE_PMMProject2CylinderHorzForMT(p.block.data(), &p.mask, nv.get(), &p.record, &p.layout, 30, 10, 20), 2);
  EXPECT_EQ(RSE_PMMProject2CylinderHorzForMT(p.block.data(), &p.mask, nv.get(), &p.record, &p.layout, 1, 10, 20), 2);
  EXPECT_EQ(RSE_PMMProject2CylinderVertForMT(nullptr, &p.mask, nv.get(), &p.record, &p.layout, 0, 10, 20), 2);
  // A radius of zero has no cylinder.
  p.layout.dRadius = 0;
  EXPECT_EQ(p.Run(nv.get(), false), 2);
  p.layout.dRadius = focal;
  EXPECT_EQ(p.block[0], kGuard);
  // Empty bounds: the buffer cannot be laid out.
  const ImageRect keep = p.outlines[0].rcBounds;
  p.outlines[0].rcBounds.right = p.outlines[0].rcBounds.left;
  EXPECT_EQ(p.Run(nv.get(), false), 4);
  p.outlines[0].rcBounds = keep;
  // Spans left empty: laid out, nothing written.
  for (int x = 0; x < keep.right - keep.left; ++x) p.outlines[0].pColSpans[2 * x] = INT32_MAX, p.outlines[0].pColSpans[2 * x + 1] = INT32_MIN + 1;
  ASSERT_EQ(p.Run(nv.get(), false), 0);
  for (uint32_t k = 0; k < p.mask->size; ++k) ASSERT_EQ(p.mask->bits[k], 0);
  EXPECT_TRUE(p.GuardsIntact());
}

}  // namespace
