// Input zoom, skin map, level rescale and verification patch against float references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "face_images.h"
#include "lumi_face.h"
#include "test_image.h"

namespace {

using facetest::HeaderImage;
using lumitest::TestImage;

// Runs synthetic images through the face zoom and compares the pixels it leaves with values worked
// out again here in double precision or by hand. For whole images the path is: paint a source, let
// Engine publish it in the record and run the zoom, then read back the working image and the skin
// map. A second mode of the same call rescales that working image into a level. Patches and
// squares are tested by plain calls that need no record. The engine's images start from distinct
// fill bytes, so an untouched pixel can be told from a written one.
struct Yuv {
  uint8_t y, u, v;
};
using Colour = std::function<Yuv(int32_t x, int32_t y)>;

// Writes a colour function into any of the zoom's YUV formats, from the format definitions.
void paint(TestImage& t, const Colour& c) {
  ImageMatrix& m = *t;
  const int32_t w = m.width, h = m.height;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) lumitest::SetLumaAt(m, x, y, c(x, y).y);
  switch (m.format) {
    case PIXFMT_I420:
    case PIXFMT_I422H: {
      // 4:2:0 stores one chroma row for two luma rows. With h = 300, I420 gets 150 chroma rows and
      // row 10 samples image row 20, while I422H keeps all 300.
      const int32_t rows = m.format == PIXFMT_I420 ? h / 2 : h;
      const int32_t sub = m.format == PIXFMT_I420 ? 2 : 1;
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t k = 0; k < w / 2; ++k) {
          // Chroma is the colour at the left (and, in 4:2:0, top) pixel of the group, not an
          // average. An odd width leaves its last column without a sample of its own: w = 333
          // gives 166 samples.
          const Yuv v = c(2 * k, r * sub);
          m.plane[1][r * m.pitch[1] + k] = v.u;
          m.plane[2][r * m.pitch[2] + k] = v.v;
        }
      break;
    }
    case PIXFMT_NV12:
    case PIXFMT_NV21:
    case PIXFMT_LPI422H: {
      const int32_t rows = m.format == PIXFMT_LPI422H ? h : h / 2;
      const int32_t sub = m.format == PIXFMT_LPI422H ? 1 : 2;
      // NV21 interleaves V before U; the other two formats of this case put U first. Swapping them
      // would turn the skin band's u = 110, v = 150 into a different colour.
      const bool vu = m.format == PIXFMT_NV21;
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t k = 0; k < w / 2; ++k) {
          const Yuv v = c(2 * k, r * sub);
          m.plane[1][r * m.pitch[1] + 2 * k] = vu ? v.v : v.u;
          m.plane[1][r * m.pitch[1] + 2 * k + 1] = vu ? v.u : v.v;
        }
      break;
    }
    case PIXFMT_YUYV:
      for (int32_t r = 0; r < h; ++r)
        for (int32_t k = 0; k < w / 2; ++k) {
          // Two pixels share four bytes, with luma at offsets 0 and 2 already written above. Pair
          // k = 3 therefore has its U at byte 13 and its V at byte 15.
          const Yuv v = c(2 * k, r);
          m.plane[0][r * m.pitch[0] + 4 * k + 1] = v.u;
          m.plane[0][r * m.pitch[0] + 4 * k + 3] = v.v;
        }
      break;
    default:
      break;
  }
}

// The engine fields the zoom reads, over test-owned images.
struct Engine {
  // Upper limit for the working sizes used below. The skin map has one cell for each 2 x 2 block,
  // hence half the side.
  static constexpr int32_t kS = 512;
  HeaderImage gray{kS, kS, FPNF_DEPTH_8U, -1, 0x11};
  HeaderImage skin{(kS + 1) / 2, (kS + 1) / 2, FPNF_DEPTH_8U, -1, 0x22};
  HeaderImage level{kS, kS, FPNF_DEPTH_8U, -1, 0x33};
  // Holds plain pointers into the images above, so they have to live as long as the record is in
  // use.
  FaceEngineRecord rec{};
  Engine() {
    rec.gray = gray.get();
    rec.skinMap = skin.get();
    rec.levels[0] = level.get();
  }
  // Runs the input mode, selected by the last argument 1. The caller passes a factor that agrees
  // with W, because nothing here derives one from the other; `m` is kept by pointer in the record.
  void input(const ImageMatrix* m, int32_t W, int32_t H, float f) {
    rec.input = m;
    rec.inputFormat = m->format;
    rec.W = W;
    rec.H = H;
    rec.inputFactor = f;
    // Only the header shrinks to the cells in use; the row step and the storage stay as allocated,
    // so row() still finds the same rows for a later, different size.
    skin->width = W / 2;
    skin->height = H / 2;
    ZoomFDAndToGray_YUV422(&rec, nullptr, 1);
  }
  bool guards() const { return gray.GuardsIntact() && skin.GuardsIntact() && level.GuardsIntact(); }
};

// Source pixels per output pixel in 16.16, rounded to nearest. The product is taken in float
// first: 640 / 480 gives 87381, and 1.5 gives 98304.
int32_t step_of(float f) { return static_cast<int32_t>(static_cast<double>(f * 65536.0f) + 0.5); }

// Double-precision bilinear value of a plane at the 16.16 position, clamped to [0, n - 1]
// (or to `last` columns when given).
double reference(const std::function<double(int32_t, int32_t)>& at, int32_t w, int32_t h, int64_t sx, int64_t sy,
                 int32_t lastx = -1) {
  // `lastx` narrows only the columns. Positions beyond it repeat that column, as positions beyond
  // the image repeat its edge.
  const int32_t mx = lastx >= 0 ? lastx : w - 1;
  double x = sx / 65536.0, y = sy / 65536.0;
  x = x < 0 ? 0 : (x > mx ? mx : x);
  y = y < 0 ? 0 : (y > h - 1 ? h - 1 : y);
  // Truncation equals floor here because both coordinates were clamped to zero or more. The second
  // neighbour is clamped too, so a position on the last column blends that column with itself.
  const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
  const int32_t x1 = x0 + 1 <= mx ? x0 + 1 : mx, y1 = y0 + 1 <= h - 1 ? y0 + 1 : h - 1;
  const double a = x - x0, b = y - y0;
  return (at(x0, y0) * (1 - a) + at(x1, y0) * a) * (1 - b) + (at(x0, y1) * (1 - a) + at(x1, y1) * a) * b;
}

const uint32_t kYuvFormats[] = {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_I422H, PIXFMT_LPI422H, PIXFMT_YUYV};

TEST(FaceZoom, LumaFollowsAFloatBilinearReference) {
  struct Size {
    int32_t sw, sh, W, H;
  };
  // Two shrinks by about 4/3, one of them from odd sizes, a shrink by only 1.01, and an unscaled
  // case that must come out exact.
  const Size sizes[] = {{640, 480, 480, 360}, {333, 251, 250, 188}, {101, 77, 100, 76}, {40, 30, 40, 30}};
  for (uint32_t fmt : kYuvFormats) {
    for (const Size& z : sizes) {
      TestImage img(fmt, z.sw, z.sh, 3);
      std::mt19937 rng(z.sw + fmt);
      std::vector<uint8_t> luma(static_cast<size_t>(z.sw) * z.sh);
      for (auto& v : luma) v = static_cast<uint8_t>(rng());
      paint(img, [&](int32_t x, int32_t y) { return Yuv{luma[y * z.sw + x], 128, 128}; });
      Engine e;
      const float f = static_cast<float>(z.sw) / static_cast<float>(z.W);
      e.input(img.get(), z.W, z.H, f);
      // Half a step less half a pixel lines up pixel centres. At 4/3 the step is 87381, so the
      // start is 43690 - 32768 = 10922, about 0.167 of a pixel; at factor 1 it is 0.
      const int32_t step = step_of(f), start = static_cast<int32_t>(static_cast<uint32_t>(step) >> 1) - 32768;
      auto at = [&](int32_t x, int32_t y) { return static_cast<double>(luma[y * z.sw + x]); };
      for (int32_t y = 0; y < z.H; ++y)
        for (int32_t x = 0; x < z.W; ++x) {
          // Packed 4:2:2 keeps even rows one column inside the right edge.
          const int32_t lastx = fmt == PIXFMT_YUYV && (y & 1) == 0 ? z.sw - 2 : -1;
          const double want = reference(at, z.sw, z.sh, start + int64_t{x} * step, start + int64_t{y} * step, lastx);
          const int32_t got = e.gray.row(y)[x];
          ASSERT_NEAR(got, want, 2.0) << std::hex << fmt << std::dec << " " << z.sw << " at " << x << "," << y;
          // With factor 1 each position falls on a whole pixel, so the tolerance is dropped. The
          // last column of even packed rows is left out, since it repeats its left neighbour: for
          // width 40, column 39 shows column 38.
          if (f == 1.0f && (lastx < 0 || x <= lastx)) {
            ASSERT_EQ(got, luma[y * z.sw + x]);
          }
        }
      // Nothing beyond W x H of the working image is touched.
      EXPECT_EQ(e.gray.row(0)[z.W], 0x11);
      EXPECT_EQ(e.gray.row(z.H)[0], 0x11);
      EXPECT_TRUE(e.guards());
      EXPECT_TRUE(img.GuardsIntact());
    }
  }
}

// Three vertical bands: skin-like, neutral grey (on the boundary of the test: skin), not skin.
Yuv bands(int32_t x, int32_t w) {
  if (x < w / 3) return Yuv{120, 110, 150};
  if (x < 2 * w / 3) return Yuv{120, 128, 128};
  return Yuv{120, 200, 60};
}

TEST(FaceZoom, SkinMapMarksTheSkinBandsInEveryLayout) {
  const int32_t sw = 402, sh = 300, W = 268, H = 200;
  std::vector<uint8_t> first;
  for (uint32_t fmt : kYuvFormats) {
    TestImage img(fmt, sw, sh, 5);
    paint(img, [&](int32_t x, int32_t) { return bands(x, sw); });
    Engine e;
    // 402 / 268 is 1.5, and the band edges fall at source columns 134 and 268. Only the second
    // edge separates skin from not skin.
    const float f = static_cast<float>(sw) / W;
    e.input(img.get(), W, H, f);
    std::vector<uint8_t> map;
    for (int32_t my = 0; my < H / 2; ++my)
      for (int32_t mx = 0; mx < W / 2; ++mx) {
        const uint8_t v = e.skin.row(my)[mx];
        map.push_back(v);
        const double sx = (2 * mx + 0.5) * f;  // the cell's centre in the source
        // Cells near the edge may mix both colours, so they are not judged. Cell 86 samples 172.5
        // * 1.5 = 258.75, 9.25 from the edge, and is checked; cell 87 at 261.75 is skipped.
        const bool clear = std::fabs(sx - 2.0 * sw / 3) > 8;
        if (clear) {
          ASSERT_EQ(v, sx < 2.0 * sw / 3 ? 1 : 0) << std::hex << fmt << std::dec << " cell " << mx << "," << my;
        }
      }
    // The rest of each map row, up to its row step, is marked as well.
    EXPECT_EQ(e.skin.row(0)[e.skin->step - 1], 1);
    // The packed format is held to the band check above but not to cell-for-cell equality with the
    // planar and semi-planar ones.
    if (fmt != PIXFMT_YUYV) {
      if (first.empty())
        first = map;
      else
        EXPECT_EQ(map, first) << std::hex << fmt;  // same colour, same map, whatever the layout
    }
    EXPECT_TRUE(e.guards());
  }
}

TEST(FaceZoom, BgrLumaAndSkin) {
  const int32_t sw = 90, sh = 64, W = 60, H = 42;
  TestImage img(PIXFMT_BGR888, sw, sh, 2);
  ImageMatrix& m = *img;
  // Left half a skin tone, right half blue.
  for (int32_t y = 0; y < sh; ++y)
    for (int32_t x = 0; x < sw; ++x) {
      uint8_t* p = m.plane[0] + y * m.pitch[0] + 3 * x;
      const bool left = x < sw / 2;
      p[0] = left ? 120 : 200;
      p[1] = left ? 150 : 60;
      p[2] = left ? 200 : 40;
    }
  Engine e;
  e.input(img.get(), W, H, 1.5f);
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) {
      const double sx = (x + 0.5) * 1.5;
      // Near column 45 bilinear filtering blends the two colours, so neither constant applies.
      if (std::fabs(sx - sw / 2.0) < 3) continue;
      // The weights add up to 1024, and the shift truncates: the left colour gives 165390 >> 10 =
      // 161, the right one 71700 >> 10 = 70.
      ASSERT_EQ(e.gray.row(y)[x], sx < sw / 2.0 ? (306 * 200 + 601 * 150 + 117 * 120) >> 10
                                                : (306 * 40 + 601 * 60 + 117 * 200) >> 10);
      if ((x & 1) == 0 && (y & 1) == 0) {
        ASSERT_EQ(e.skin.row(y / 2)[x / 2], sx < sw / 2.0 ? 1 : 0) << x << "," << y;
      }
    }
  EXPECT_TRUE(e.guards());
}

TEST(FaceZoom, UnsupportedFormatsLeaveTheImageAndAnAllSkinMap) {
  for (uint32_t fmt : {static_cast<uint32_t>(PIXFMT_YVYU), static_cast<uint32_t>(PIXFMT_GRAY), 0x1234u}) {
    TestImage img(fmt == 0x1234u ? static_cast<uint32_t>(PIXFMT_GRAY) : fmt, 64, 48);
    img.FillRandom(4);
    // A copy of the header takes the format under test, so the image itself keeps a format its
    // helper can allocate and fill.
    ImageMatrix m = *img;
    m.format = fmt;
    Engine e;
    // Clears the cells first, so the ones found afterwards must come from this call.
    std::memset(e.skin->data, 0, static_cast<size_t>(e.skin->step) * 100);
    e.input(&m, 64, 48, 1.0f);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(e.gray.row(y)[x], 0x11);
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(e.skin.row(y)[x], 1);
  }
}

TEST(FaceZoom, OddWorkingSizesMarkOnlyTheirCells) {
  // Not skin anywhere: every cell the zoom visits becomes 0; the cells past W/2 x H/2 keep
  // what they held.
  const int32_t W = 7, H = 5;
  for (uint32_t fmt : {static_cast<uint32_t>(PIXFMT_YUYV), static_cast<uint32_t>(PIXFMT_BGR888),
                       static_cast<uint32_t>(PIXFMT_NV21)}) {
    TestImage img(fmt, 14, 10);
    if (fmt == PIXFMT_BGR888) {
      ImageMatrix& m = *img;
      for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 14; ++x) {
          uint8_t* p = m.plane[0] + y * m.pitch[0] + 3 * x;
          p[0] = 200, p[1] = 60, p[2] = 40;
        }
    } else {
      paint(img, [](int32_t, int32_t) { return Yuv{90, 200, 60}; });
    }
    Engine e;
    // 14 x 10 at factor 2 gives 7 x 5, hence 3 x 2 whole cells.
    e.input(img.get(), W, H, 2.0f);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        // In the two visited rows, columns 0 to 2 are judged and become 0, while columns 3 and 4
        // belong to the rest of the row and are set to 1. Rows 2 and 3 keep the fill byte.
        const uint8_t want = y < H / 2 && x < W / 2 ? 0 : (y < H / 2 ? 1 : 0x22);
        ASSERT_EQ(e.skin.row(y)[x], want) << std::hex << fmt << std::dec << " cell " << x << "," << y;
      }
  }
}

// Planes of exactly their size on the heap, so a read outside them shows under ASan.
struct TinyImage {
  // The planes in `m` point into these vectors, so they must not be resized after construction.
  std::vector<uint8_t> p0, p1, p2;
  ImageMatrix m{};
  TinyImage(uint32_t fmt, int32_t w, int32_t h) {
    m.format = fmt;
    m.width = w;
    m.height = h;
    const bool yuyv = fmt == PIXFMT_YUYV;
    m.pitch[0] = yuyv ? 2 * w : w;
    // The extra byte for an empty image gives the plane a real address, so a 0 x 0 case tests the
    // size handling and not the null check. The chroma planes below get one for the same reason,
    // as w / 2 or h / 2 may be 0.
    p0.assign(static_cast<size_t>(m.pitch[0]) * h + (w * h == 0 ? 1 : 0), 77);
    m.plane[0] = p0.data();
    if (fmt == PIXFMT_I420) {
      m.pitch[1] = m.pitch[2] = w / 2;
      p1.assign(static_cast<size_t>(w / 2) * (h / 2) + 1, 128);
      p2.assign(static_cast<size_t>(w / 2) * (h / 2) + 1, 128);
      m.plane[1] = p1.data();
      m.plane[2] = p2.data();
    } else if (fmt == PIXFMT_NV21) {
      m.pitch[1] = w & ~1;
      p1.assign(static_cast<size_t>(w & ~1) * (h / 2) + 1, 128);
      m.plane[1] = p1.data();
    }
  }
};

TEST(FaceZoom, TinyImagesReadNothingOutsideThemselves) {
  struct Case {
    uint32_t fmt;
    int32_t w, h;
  };
  // Odd widths matter most in the packed format: five pixels take 10 bytes, so the third pair
  // would have its V at byte 11, past the row.
  const Case cases[] = {{PIXFMT_I420, 0, 0}, {PIXFMT_I420, 1, 1}, {PIXFMT_I420, 2, 2}, {PIXFMT_NV21, 2, 2},
                        {PIXFMT_NV21, 3, 3}, {PIXFMT_YUYV, 2, 2}, {PIXFMT_YUYV, 3, 2}, {PIXFMT_YUYV, 5, 1}};
  for (const Case& c : cases) {
    TinyImage t(c.fmt, c.w, c.h);
    Engine e;
    // Working sizes are rounded down to even: 3 x 3 becomes 2 x 2, and 5 x 1 becomes 4 x 0, where
    // no pixel is written.
    const int32_t W = c.w & ~1, H = c.h & ~1;
    e.input(&t.m, W, H, 1.0f);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) EXPECT_EQ(e.gray.row(y)[x], 77);
    EXPECT_TRUE(e.guards());
  }
  // Null planes and short pitches are refused without a read.
  TinyImage t(PIXFMT_NV21, 8, 8);
  t.m.plane[1] = nullptr;
  Engine e;
  e.input(&t.m, 8, 8, 1.0f);
  EXPECT_EQ(e.gray.row(0)[0], 0x11);
  TinyImage s(PIXFMT_I420, 8, 8);
  // One byte less than the width of 8. The engine is reused, which works because the refused call
  // before it left the fill byte in place.
  s.m.pitch[0] = 7;
  e.input(&s.m, 8, 8, 1.0f);
  EXPECT_EQ(e.gray.row(0)[0], 0x11);
}

TEST(FaceZoom, LevelRescale) {
  Engine e;
  std::mt19937 rng(8);
  for (int32_t y = 0; y < Engine::kS; ++y)
    for (int32_t x = 0; x < Engine::kS; ++x) e.gray.row(y)[x] = static_cast<uint8_t>(rng());
  auto at = [&](int32_t x, int32_t y) { return static_cast<double>(e.gray.row(y)[x]); };
  const float factors[] = {1.0f, 1.2f, 2.0736f, 0.8f, 3.7f};
  for (float f : factors) {
    e.rec.levelFactor = f;
    // Stays a little short of the full scaled size and is then capped to fit the level image:
    // factor 1.2 gives 426 - 3 = 423, while 0.8 gives 637 and is cut to 500.
    e.rec.levelWidth = static_cast<int32_t>(Engine::kS / f) - 3;
    if (e.rec.levelWidth > 500) e.rec.levelWidth = 500;
    e.rec.levelHeight = e.rec.levelWidth - 17;
    // Refilled for each factor; otherwise rows of a taller earlier level would still be there when
    // the row after the last one is checked.
    std::memset(e.level->data, 0x33, static_cast<size_t>(e.level->step) * Engine::kS);
    // The last argument 0 selects the level mode, which reads the working image filled above and
    // needs no input image.
    ZoomFDAndToGray_YUV422(&e.rec, nullptr, 0);
    // Below factor 1 the start is negative: 0.8 gives 26214 - 32768 = -6554, so the reference
    // clamps the first position to column 0.
    const int32_t step = step_of(f), start = static_cast<int32_t>(static_cast<uint32_t>(step) >> 1) - 32768;
    for (int32_t y = 0; y < e.rec.levelHeight; ++y)
      for (int32_t x = 0; x < e.rec.levelWidth; ++x) {
        const double want = reference(at, Engine::kS, Engine::kS, start + int64_t{x} * step, start + int64_t{y} * step);
        ASSERT_NEAR(e.level.row(y)[x], want, 2.0) << f << " at " << x << "," << y;
        if (f == 1.0f) {
          ASSERT_EQ(e.level.row(y)[x], e.gray.row(y)[x]);
        }
      }
    EXPECT_EQ(e.level.row(e.rec.levelHeight)[0], 0x33);
  }
  // A level wider than the level image's rows is not written.
  e.rec.levelFactor = 0.5f;
  e.rec.levelWidth = Engine::kS + 1;
  e.rec.levelHeight = 10;
  std::memset(e.level->data, 0x33, 16);
  ZoomFDAndToGray_YUV422(&e.rec, nullptr, 0);
  EXPECT_EQ(e.level.row(0)[0], 0x33);
  EXPECT_TRUE(e.guards());
}

// Source of exactly w x h bytes (heap), so reads outside show under ASan.
struct Source {
  int32_t w, h;
  std::vector<uint8_t> px;
  Source(int32_t w_, int32_t h_, uint32_t seed) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_) {
    std::mt19937 rng(seed);
    for (auto& v : px) v = static_cast<uint8_t>(rng());
  }
};

TEST(FacePatch, PlainCopyAndFloatReferenceInside) {
  Source s(200, 150, 1);
  HeaderImage patch(50, 50, FPNF_DEPTH_8U);
  // The last two arguments are the patch centre in the source. At scale 1 a 50-pixel patch begins
  // 25 before it, here at column 65 and row 45.
  ZoomFDYUV420Y_bilinear_rect(patch->data, patch->step, s.px.data(), s.w, s.w, s.h, 50, 50, 1.0f, 90, 70);
  for (int32_t y = 0; y < 50; ++y)
    for (int32_t x = 0; x < 50; ++x) ASSERT_EQ(patch.row(y)[x], s.px[(70 - 25 + y) * s.w + 90 - 25 + x]);
  const float scales[] = {1.3f, 1.7241379f, 2.0f};
  for (float sc : scales) {
    ZoomFDYUV420Y_bilinear_rect(patch->data, patch->step, s.px.data(), s.w, s.w, s.h, 50, 50, sc, 100, 75);
    // The patch works in 1/1024 steps, truncated, unlike the rounded 16.16 steps of the full
    // image: 1.3 becomes 1331.
    const int32_t step = static_cast<int32_t>(sc * 1024.0);
    // Half the patch in source pixels, rounded to nearest from the truncated step: (1331 * 25 +
    // 512) >> 10 = 32, so the columns begin at 68.
    const int32_t x0 = 100 - ((step * 25 + 512) >> 10), y0 = 75 - ((step * 25 + 512) >> 10);
    for (int32_t y = 0; y < 50; ++y)
      for (int32_t x = 0; x < 50; ++x) {
        // The same centre alignment as above, in 1/1024 units. No clamping is needed: even at
        // scale 2 the patch ends at column 148.5 and row 123.5, inside 200 x 150.
        const double fx = x0 + ((step >> 1) - 512 + x * step) / 1024.0;
        const double fy = y0 + ((step >> 1) - 512 + y * step) / 1024.0;
        const int32_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
        const double a = fx - ix, b = fy - iy;
        auto p = [&](int32_t xx, int32_t yy) { return static_cast<double>(s.px[yy * s.w + xx]); };
        const double want = (p(ix, iy) * (1 - a) + p(ix + 1, iy) * a) * (1 - b) +
                            (p(ix, iy + 1) * (1 - a) + p(ix + 1, iy + 1) * a) * b;
        ASSERT_NEAR(patch.row(y)[x], want, 1.0) << sc << " at " << x << "," << y;
      }
  }
  EXPECT_TRUE(patch.GuardsIntact());
}

TEST(FacePatch, BorderCandidatesDependOnlyOnTheirOwnWindow) {
  Source s(120, 90, 2);
  // The same image inside a larger one: where the clipped patch shows the source, it must
  // equal the unclipped patch of the larger image.
  const int32_t pad = 60;
  // The surroundings are random, and 60 pixels are enough to keep the unclipped patch inside: the
  // candidate at (1, 1) with scale 2 begins at -49, which is 11 in the larger image.
  Source big(s.w + 2 * pad, s.h + 2 * pad, 3);
  for (int32_t y = 0; y < s.h; ++y)
    std::memcpy(&big.px[(y + pad) * big.w + pad], &s.px[y * s.w], s.w);
  struct Cand {
    int32_t cx, cy;
    float scale;
  };
  const Cand cands[] = {{3, 45, 1.0f}, {118, 45, 1.3f}, {60, 2, 1.5f}, {60, 88, 1.0f}, {1, 1, 2.0f}, {119, 89, 1.2f}};
  for (const Cand& c : cands) {
    // Two different fills make leftovers visible: a pixel the call does not write would differ
    // between `a` and `b`.
    HeaderImage a(50, 50, FPNF_DEPTH_8U, -1, 0x00), b(50, 50, FPNF_DEPTH_8U, -1, 0xFF), full(50, 50, FPNF_DEPTH_8U);
    ZoomFDYUV420Y_bilinear_rect(a->data, a->step, s.px.data(), s.w, s.w, s.h, 50, 50, c.scale, c.cx, c.cy);
    ZoomFDYUV420Y_bilinear_rect(b->data, b->step, s.px.data(), s.w, s.w, s.h, 50, 50, c.scale, c.cx, c.cy);
    ZoomFDYUV420Y_bilinear_rect(full->data, full->step, big.px.data(), big.w, big.w, big.h, 50, 50, c.scale,
                                c.cx + pad, c.cy + pad);
    const int32_t step = static_cast<int32_t>(c.scale * 1024.0);
    const int32_t x0 = c.cx - ((step * 25 + 512) >> 10), y0 = c.cy - ((step * 25 + 512) >> 10);
    int inside = 0;
    for (int32_t y = 0; y < 50; ++y)
      for (int32_t x = 0; x < 50; ++x) {
        ASSERT_EQ(a.row(y)[x], b.row(y)[x]) << "previous content shows at " << x << "," << y;
        // The shift rounds down, giving the left source pixel of the blend. For the candidate at
        // (3, 45), scale 1, the patch begins at -22, so column 32 is the first one compared, at
        // source column 10.
        const int32_t sx = x0 + (((step >> 1) - 512 + x * step) >> 10);
        const int32_t sy = y0 + (((step >> 1) - 512 + y * step) >> 10);
        // Clear of the clip's rounding (the left edge moves to a multiple of four pixels).
        if (sx >= 10 && sx + 4 < s.w && sy >= 3 && sy + 4 < s.h) {
          ++inside;
          ASSERT_EQ(a.row(y)[x], full.row(y)[x]) << c.cx << "," << c.cy << " at " << x << "," << y;
        }
      }
    // Guards against a candidate whose comparisons were all skipped.
    EXPECT_GT(inside, 0);
    EXPECT_TRUE(a.GuardsIntact() && b.GuardsIntact());
  }
  // Wholly outside the source: a neutral patch.
  HeaderImage p(50, 50, FPNF_DEPTH_8U, -1, 0x00);
  ZoomFDYUV420Y_bilinear_rect(p->data, p->step, s.px.data(), s.w, s.w, s.h, 50, 50, 1.0f, 500, 500);
  for (int32_t y = 0; y < 50; ++y)
    for (int32_t x = 0; x < 50; ++x) ASSERT_EQ(p.row(y)[x], 128);
}

TEST(FaceRect, SquareAboutTheCentre) {
  struct Case {
    FaceRect in;
    float f;
    FaceRect out;
  };
  // Input edges are inclusive and output edges exclusive, so 10 to 29 is 20 wide and becomes 10 to
  // 30. The last case is 50 wide, 75 after scaling, and comes out as 76: 38 to each side of (125,
  // 110).
  const Case cases[] = {
      {{10, 20, 29, 39}, 1.0f, {10, 20, 30, 40}},
      {{0, 0, 0, 0}, 1.0f, {0, 0, 0, 0}},
      {{-10, -4, 9, 30}, 1.0f, {-10, 3, 10, 23}},  // only the width sets the size
      {{100, 100, 149, 120}, 1.5f, {87, 72, 163, 148}},
  };
  for (const Case& c : cases) {
    const FaceRect r = ResizeRectangle(c.in, c.f);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
    EXPECT_EQ(r.right - r.left, r.bottom - r.top);
  }
  // The inclusive width is 2^31, already beyond int32_t, and the factor pushes it much further.
  // Only the order of the edges is checked, since their difference might not fit either.
  const FaceRect huge = ResizeRectangle(FaceRect{INT32_MIN / 2, 0, INT32_MAX / 2, 0}, 1.0e30f);
  EXPECT_LE(huge.left, huge.right);
}

}  // namespace
