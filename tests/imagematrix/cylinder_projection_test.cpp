/*
 * Exercises the projection of flat camera frames, gray or with interleaved chroma, onto horizontal
 * and vertical cylinders, both through lookup tables and by direct computation. Local geometry
 * helpers render a synthetic scene into a frame and map positions between frame and cylinder, so
 * results can be judged against known values as well as against other runs of the library. Many
 * calls go through one wrapper that fills an owner of image, mask and valid rectangle; its memory
 * handle has to be set before the call, because the release uses it too. Further tests cover task
 * engines, rotation, memory bounds, refusals, failing allocations and the table kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "lens.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::Focal;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::SetLumaAt;
using lumitest::TestImage;
using lumitest::UVAt;

namespace {

// A smooth picture on the cylinder and its chroma (U and V in ranges that cannot be mistaken
// for each other or for the black fill).
double Scene(double X, double Y) { return 128 + 60 * std::sin(X / 17.0) * std::cos(Y / 19.0) + 25 * std::sin((X + Y) / 29.0); }
// U stays within 40 to 100 and V within 160 to 220, so swapped chroma bytes show up and neither
// can equal the 128 of the fill. The luma scene stays within 43 and 213, so a rendered pixel
// cannot pass for black and needs no clamping before the cast to a byte.
double SceneU(double X, double) { return 70 + 30 * std::sin(X / 40.0); }
double SceneV(double, double Y) { return 190 + 30 * std::cos(Y / 35.0); }

// Frame position (x, y) seen at cylinder position (X, Y) of a W x H frame with focal f.
void FrameOf(bool vertical, int W, int H, double f, double X, double Y, double* x, double* y) {
  // The cylinder's centre is the integer W / 2 while the frame's is (W - 1) / 2.0, so for even
  // sizes they differ by half a pixel. With W 640, H 480 and f 500, cylinder position (420, 340)
  // has an angle of 0.2: x = 319.5 + 500 * tan(0.2), about 420.9, and y = 239.5 + 100 / cos(0.2),
  // about 341.5.
  if (!vertical) {
    const double th = (X - W / 2) / f;
    *x = (W - 1) / 2.0 + f * std::tan(th);
    *y = (H - 1) / 2.0 + (Y - H / 2) / std::cos(th);
  } else {
    // The vertical cylinder swaps the roles of the axes: the angle comes from Y, and X is
    // stretched by 1 / cos of it. Keep the two branches mirror images, and both in step with the
    // inverse below.
    const double ph = (Y - H / 2) / f;
    *y = (H - 1) / 2.0 + f * std::tan(ph);
    *x = (W - 1) / 2.0 + (X - W / 2) / std::cos(ph);
  }
}
// The inverse: cylinder position of frame pixel (x, y).
void CylinderOf(bool vertical, int W, int H, double f, double x, double y, double* X, double* Y) {
  if (!vertical) {
    // The arctangent undoes the tangent, and the multiplication by the cosine undoes the division,
    // with the same pair of centres. With W 640 and f 500, frame column 319.5 gives angle 0 and
    // lands on cylinder column 320.
    const double th = std::atan((x - (W - 1) / 2.0) / f);
    *X = W / 2 + f * th;
    *Y = H / 2 + (y - (H - 1) / 2.0) * std::cos(th);
  } else {
    const double ph = std::atan((y - (H - 1) / 2.0) / f);
    *Y = H / 2 + f * ph;
    *X = W / 2 + (x - (W - 1) / 2.0) * std::cos(ph);
  }
}

// Writes the chroma pair shared by the 2 x 2 block that holds (x, y). For x 5 and y 3 that is
// chroma row 1, byte offset 4. NV21 stores V first; any other format given here is written U
// first.
void SetChroma(ImageMatrix& m, int x, int y, uint8_t u, uint8_t v) {
  uint8_t* p = m.plane[1] + (y >> 1) * m.pitch[1] + (x & ~1);
  const bool vFirst = m.format == PIXFMT_NV21;
  // The pair takes two bytes, so x must have a right-hand neighbour in the row. For an odd width
  // the last column fails this, and callers have to leave it out.
  p[0] = vFirst ? v : u;
  p[1] = vFirst ? u : v;
}

// Renders the frame that a camera of focal f sees of the scene on the cylinder.
void Render(TestImage& img, bool vertical, double f) {
  // Works backwards from the frame: each pixel is traced to its cylinder position and takes the
  // scene's value there, so there are no holes and no resampling. The focal length and orientation
  // must match those of the later projection, or the scene will not come back.
  ImageMatrix& m = *img;
  const int W = m.width, H = m.height;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double X, Y;
      CylinderOf(vertical, W, H, f, x, y, &X, &Y);
      SetLumaAt(m, x, y, static_cast<uint8_t>(std::lround(Scene(X, Y))));
      // The pair is taken at the top left pixel of its block. With odd sizes the last row and
      // column have no chroma: at H 241, row 240 gives 120, which is not below 241 >> 1 = 120.
      if (m.format != PIXFMT_GRAY && (x & 1) == 0 && (y & 1) == 0 && (y >> 1) < (H >> 1) && x + 1 < W)
        SetChroma(m, x, y, static_cast<uint8_t>(std::lround(SceneU(X, Y))),
                  static_cast<uint8_t>(std::lround(SceneV(X, Y))));
    }
}

// All bytes of a library-made image (pitch = width), plane after plane.
std::vector<uint8_t> Bytes(const ImageMatrix* m) {
  std::vector<uint8_t> out;
  // A missing image yields an empty vector, and two empty vectors compare equal. A caller that
  // wants proof of an image has to check for content as well.
  if (!m) return out;
  // Chroma has half the rows but the same number of bytes per row, since U and V alternate. A gray
  // image gets 0 chroma rows, so its second plane is not touched.
  const int rows[2] = {m->height, m->format == PIXFMT_GRAY ? 0 : m->height >> 1};
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < rows[k]; ++r) out.insert(out.end(), m->plane[k] + r * m->pitch[k], m->plane[k] + r * m->pitch[k] + m->width);
  return out;
}

// Owns the images that a projection call creates and returns them to the same memory handle. Set
// mem before the call; changing it while an image is held would release that image to the wrong
// place.
struct Outputs {
  ImageMatrix* dst = nullptr;
  ImageMatrix* mask = nullptr;
  // A rectangle of -1 values cannot be mistaken for a valid result starting at 0, so a call that
  // leaves it unset is noticeable.
  ImageRect valid{-1, -1, -1, -1};
  MemHandle mem = nullptr;
  ~Outputs() { Release(); }
  // Can run more than once on the same object, explicitly and again from the destructor. This
  // relies on the release call clearing the pointer whose address it gets.
  void Release() {
    if (dst) NLS_MPL_ReleaseMatrix(&dst, mem);
    if (mask) NLS_MPL_ReleaseMatrix(&mask, mem);
  }
};

// The horizontal and vertical kinds take frames with chroma, and the gray kind is a horizontal
// projection. Tests that need an orientation therefore compare with kVert and treat the other two
// alike.
enum Call { kGray, kHorz, kVert };

// One projection call through the entry of its kind.
int Project(Call call, const uint32_t* ct, const uint32_t* wt, const ImageRect* tr, int W, int H, double f,
            const ImageMatrix* src, const ImageRect* sr, const ImageRect* region, const double* rot, int crop,
            TaskEngine* e, Outputs& o, bool withMask = true) {
  // A null mask address asks for no mask, which differs from passing the address of a null
  // pointer: the latter has the library make one.
  ImageMatrix** mk = withMask ? &o.mask : nullptr;
  switch (call) {
    case kGray: return MPL_CyldHorzGray(ct, wt, tr, W, H, f, src, sr, region, rot, crop, o.mem, e, &o.dst, mk, &o.valid);
    case kHorz: return NLS_MPL_CyldHorzNVnn(ct, wt, tr, W, H, f, src, sr, region, rot, crop, o.mem, e, &o.dst, mk, &o.valid);
    default: return NLS_MPL_CyldVertNVnn(ct, wt, tr, W, H, f, src, sr, region, rot, crop, o.mem, e, &o.dst, mk, &o.valid);
  }
}

// Holds an initialised transform for the length of a test and picks the table, weights and
// rectangle of one orientation. The accessors return pointers into the transform, so they must not
// outlive this object.
struct Plain {
  MPLTransform t{};
  Plain(int W, int H, double hfov, double vfov, int mode = 0) {
    const ImageRect r{0, 0, W, H};
    // Non-fatal checks are used because the fatal ones return from the function, which a
    // constructor does not allow. A failed set-up is reported, but the test goes on.
    EXPECT_EQ(NLS_MPL_InitialTransform(&t, W, H, hfov, vfov, 1, 0, &r, &r, 0, nullptr), 0);
    // A nonzero mode initialises the tables of both orientations once more with that mode, so a
    // test can run over either kind of table.
    if (mode) {
      EXPECT_EQ(MPL_InitialCyldHorz(&t, mode), 0);
      EXPECT_EQ(MPL_InitialCyldVert(&t, mode), 0);
    }
  }
  ~Plain() { NLS_MPL_ReleaseTransform(&t); }
  const uint32_t* c(bool vert) const { return vert ? t.vertCoordTable : t.horzCoordTable; }
  const uint32_t* w(bool vert) const { return vert ? t.vertWeightTable : t.horzWeightTable; }
  const ImageRect* r(bool vert) const { return vert ? &t.vertRect : &t.horzRect; }
};

// ---- the round trip: a frame rendered from a known cylinder projects back onto it ----

TEST(ImageMatrixCylinderProjection, RenderedFrameProjectsBackOntoItsCylinder) {
  struct Case {
    uint32_t format;
    Call call;
    bool tables;
    int crop;
    int W, H;
    double fov;
  } cases[] = {
      {PIXFMT_GRAY, kGray, true, 1, 640, 480, 60.0}, {PIXFMT_GRAY, kGray, false, 0, 640, 480, 60.0},
      {PIXFMT_NV21, kHorz, true, 1, 640, 480, 70.0}, {PIXFMT_NV21, kHorz, false, 1, 321, 241, 50.0},
      {PIXFMT_NV12, kHorz, true, 0, 400, 300, 80.0}, {PIXFMT_NV12, kVert, true, 1, 480, 640, 60.0},
      {PIXFMT_NV21, kVert, false, 0, 480, 640, 60.0}, {PIXFMT_NV21, kVert, true, 0, 301, 419, 75.0},
  };
  // The cases mix table and direct calls, cropped and uncropped output, and both chroma orders.
  // The sizes 321 x 241 and 301 x 419 bring in an odd last row and column, where there is luma but
  // no chroma pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " call " << c.call << " tables " << c.tables
                                    << " crop " << c.crop << " " << c.W << "x" << c.H);
    // Declared ahead of the images and transforms, so it is destroyed after them, when their
    // memory has been given back.
    HeapLeakCheck leaks;
    const bool vert = c.call == kVert, nv = c.format != PIXFMT_GRAY;
    // The angle is measured along the curved axis, so the focal length comes from the half height
    // for a vertical cylinder and from the half width otherwise.
    const double f = vert ? Focal(c.H / 2, c.fov) : Focal(c.W / 2, c.fov);
    TestImage src(c.format, c.W, c.H, 3);
    Render(src, vert, f);
    Plain pt(c.W, c.H, c.fov, c.fov);
    Outputs o;
    if (c.tables) {
      ASSERT_EQ(NLS_MPL_Transform(&pt.t, src.get(), nullptr, nullptr, vert ? 0 : 1, nullptr, c.crop, nullptr, nullptr,
                                  &o.dst, &o.mask, &o.valid),
                0);
    } else {
      ASSERT_EQ(Project(c.call, nullptr, nullptr, nullptr, c.W, c.H, f, src.get(), nullptr, nullptr, nullptr, c.crop,
                        nullptr, o),
                0);
    }
    ASSERT_TRUE(o.dst && o.mask);
    EXPECT_EQ(o.dst->format, c.format);
    const int ow = o.dst->width, oh = o.dst->height;
    // A cropped output starts at the valid rectangle's corner: with valid.left 20, output column 0
    // shows cylinder column 20. An uncropped one has the size of the frame and starts at 0.
    const int X0 = c.crop ? o.valid.left : 0, Y0 = c.crop ? o.valid.top : 0;
    if (c.crop) {
      EXPECT_EQ(o.valid.right - o.valid.left, ow);
      EXPECT_EQ(o.valid.bottom - o.valid.top, oh);
    } else {
      EXPECT_EQ(ow, c.W);
      EXPECT_EQ(oh, c.H);
    }
    int seen = 0, inside = 0;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        const double X = X0 + x, Y = Y0 + y;
        double sx, sy;
        FrameOf(vert, c.W, c.H, f, X, Y, &sx, &sy);
        // Well inside the frame every pixel is projected; at its border the fixed point may
        // decide either way.
        const bool deep = sx >= 1 && sy >= 1 && sx <= c.W - 3 && sy <= c.H - 3;
        // Between the two conditions lies a band where nothing is demanded of the mask. For a
        // width of 640, sx from 1 to 637 must be seen, below -1 or above 640 must not, and the
        // rest may go either way.
        const bool out = sx < -1 || sy < -1 || sx > c.W || sy > c.H;
        const uint8_t m = LumaAt(*o.mask, x, y), l = LumaAt(*o.dst, x, y);
        inside += deep;
        if (deep) {
          ASSERT_EQ(m, 0xFF) << x << "," << y;
        }
        if (out) {
          ASSERT_EQ(m, 0) << x << "," << y;
        }
        // An unmarked pixel must have luma 0, and it is left out of the comparisons with the
        // scene, which has no value as low as that.
        if (!m) {
          ASSERT_EQ(l, 0) << x << "," << y;
          continue;
        }
        ++seen;
        // The fixed point truncates: half a level low on average. Against the scene the
        // rendering's own rounding adds half a level.
        // The angle is a Q12 number: a step of 1/4096 moves the source by about f / cos^2 / 4096.
        const double th = ((vert ? Y - c.H / 2 : X - c.W / 2)) / f;
        // The step is an allowance in source pixels, turned into gray levels by the local slope.
        // With f 500, H 480 and angle 0 it is 980 / 4096 + 1 / 128, about 0.25 pixel, and it grows
        // towards the edges as the cosine falls.
        const double step = (f / (std::cos(th) * std::cos(th)) + c.H) / 4096.0 + 1.0 / 128;
        const double slope = std::fabs(Scene(X + 0.5, Y) - Scene(X - 0.5, Y)) + std::fabs(Scene(X, Y + 0.5) - Scene(X, Y - 0.5));
        const double err = std::fabs(l + 0.5 - Scene(X, Y)) - slope * step;
        // Adding 0.5 to the result centres the truncation error, leaving half a level either way.
        // Half a level of rendering round-off comes on top, which makes the limit of 1.
        ASSERT_LE(err, 1.0) << x << "," << y << " got " << int(l) << " want " << Scene(X, Y);
        const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
        // Bilinear interpolation reads the pixels one to the right and one below, so the corner
        // may be at most W - 2 and H - 2. Outside of that only the scene comparison applies.
        if (ix >= 0 && iy >= 0 && ix <= c.W - 2 && iy <= c.H - 2) {
          const double ax = sx - ix, ay = sy - iy;
          const double p00 = LumaAt(*src, ix, iy), p10 = LumaAt(*src, ix + 1, iy), p01 = LumaAt(*src, ix, iy + 1),
                       p11 = LumaAt(*src, ix + 1, iy + 1);
          // This second reference is built from the rendered bytes themselves, so the rendering's
          // rounding drops out. What remains is the half level of truncation, hence the tighter
          // limit of 0.6.
          const double bil = (1 - ax) * (1 - ay) * p00 + ax * (1 - ay) * p10 + (1 - ax) * ay * p01 + ax * ay * p11;
          // The largest difference along the four edges of the cell bounds how much a small shift
          // of the sampling point can change the interpolated value.
          const double grad = std::max({std::fabs(p10 - p00), std::fabs(p01 - p00), std::fabs(p11 - p01), std::fabs(p11 - p10)});
          const double dev = std::fabs(l + 0.5 - bil) - grad * step;
          ASSERT_LE(dev, 0.6) << x << "," << y << " got " << int(l) << " bilinear " << bil;
        }
        if (!nv || (x & 1) || (y & 1) || x + 1 >= ow || (y >> 1) >= (oh >> 1)) continue;
        // Chroma pairs are copied, not interpolated: from the source pair under one of the
        // block's four pixels (give or take a pixel of fixed-point rounding). With tables, a
        // pixel of the block that shows nothing may give the pair at its own position: its
        // table entry points there.
        uint8_t u, v;
        UVAt(*o.dst, x, y, &u, &v);
        bool found = false;
        for (int k = 0; k < 4 && c.tables && !found; ++k) {
          const int px = x + (k & 1), py = y + (k >> 1);
          const int qx = static_cast<int>(X0 + px), qy = static_cast<int>(Y0 + py);
          // The bounds test has to come first, because the mask is read at (px, py), which can lie
          // one past the end of an odd-sized output. A marked pixel does not qualify, as its entry
          // points to the place it really shows.
          if (px >= ow || py >= oh || LumaAt(*o.mask, px, py) != 0) continue;
          if (qx < 0 || qy < 0 || qx + 1 >= c.W || qy + 1 >= c.H || (qy >> 1) >= (c.H >> 1)) continue;
          uint8_t su, sv;
          UVAt(*src, qx, qy, &su, &sv);
          found = su == u && sv == v;
        }
        for (int k = 0; k < 4 && !found; ++k) {
          double bx, by;
          FrameOf(vert, c.W, c.H, f, X + (k & 1), Y + (k >> 1), &bx, &by);
          // Searches a 3 x 3 neighbourhood around the source position of each pixel in the block.
          // The scene varies smoothly, so a pair from a wrong part of the frame or with U and V
          // swapped will in general not match here.
          for (int dy = -1; dy <= 1 && !found; ++dy)
            for (int dx = -1; dx <= 1 && !found; ++dx) {
              const int qx = static_cast<int>(std::floor(bx)) + dx, qy = static_cast<int>(std::floor(by)) + dy;
              if (qx < 0 || qy < 0 || qx + 1 >= c.W || (qy >> 1) >= (c.H >> 1)) continue;
              uint8_t su, sv;
              UVAt(*src, qx, qy, &su, &sv);
              found = su == u && sv == v;
            }
        }
        ASSERT_TRUE(found) << x << "," << y << " u " << int(u) << " v " << int(v);
      }
    // The checks above apply to pixels that pass a condition, so these counts make sure that a
    // large share of the output was in fact compared.
    EXPECT_GT(inside, ow * oh / 2);
    EXPECT_GE(seen, inside);
  }
}

// Pixels that see nothing keep the black fill, in luma and chroma.
TEST(ImageMatrixCylinderProjection, UncroppedOutputKeepsBlackWhereNothingIsSeen) {
  TestImage src(PIXFMT_NV21, 640, 480);
  src.FillRandom(5);
  Outputs o;
  ASSERT_EQ(Project(kHorz, nullptr, nullptr, nullptr, 640, 480, Focal(320, 60.0), src.get(), nullptr, nullptr, nullptr,
                    0, nullptr, o),
            0);
  EXPECT_EQ(o.valid.left, 0);
  EXPECT_EQ(o.valid.right, 640);
  EXPECT_EQ(o.valid.bottom, 480);
  int black = 0;
  // Walks whole 2 x 2 blocks, as one chroma pair covers four pixels. A block with even one visible
  // pixel may carry real chroma, so the fill is expected just where all four are unmarked.
  for (int y = 0; y + 1 < 480; y += 2)
    for (int x = 0; x + 1 < 640; x += 2) {
      const bool none = !LumaAt(*o.mask, x, y) && !LumaAt(*o.mask, x + 1, y) && !LumaAt(*o.mask, x, y + 1) &&
                        !LumaAt(*o.mask, x + 1, y + 1);
      if (!none) continue;
      ++black;
      uint8_t u, v;
      UVAt(*o.dst, x, y, &u, &v);
      ASSERT_EQ(LumaAt(*o.dst, x, y) | LumaAt(*o.dst, x + 1, y + 1), 0);
      // 128 is the neutral value for both chroma channels, so together with luma 0 the unseen area
      // is true black and not a tinted one.
      ASSERT_EQ(u, 128);
      ASSERT_EQ(v, 128);
    }
  // At 60 degrees the outer columns of the cylinder lie beyond the frame.
  EXPECT_GT(black, 1000);
  // The two ends of the range on the middle row: the first column lies beyond the frame and the
  // centre is in view. This catches a mask that is blank or solid throughout.
  EXPECT_EQ(LumaAt(*o.mask, 0, 240), 0);
  EXPECT_EQ(LumaAt(*o.mask, 320, 240), 0xFF);
}

TEST(ImageMatrixCylinderProjection, CropModeOutputIsEvenAndCentred) {
  TestImage src(PIXFMT_NV21, 640, 480);
  src.FillRandom(6);
  Plain pt(640, 480, 60.0, 45.0);
  Outputs o;
  ASSERT_EQ(NLS_MPL_Transform(&pt.t, src.get(), nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, &o.dst, &o.mask,
                              &o.valid),
            0);
  EXPECT_EQ(o.dst->width % 2, 0);
  EXPECT_EQ(o.dst->height % 2, 0);
  EXPECT_EQ(o.dst->width, o.valid.right - o.valid.left);
  EXPECT_EQ(o.dst->height, o.valid.bottom - o.valid.top);
  // Equal margins above and below: if top were 12, bottom would have to be 468. The size check
  // alone would not notice a crop window that had slid up or down.
  EXPECT_EQ(o.valid.top, 480 - o.valid.bottom);
  // The frame's corners map inside the cylinder's edges: the output is narrower than the frame.
  EXPECT_GT(o.valid.left, 0);
  EXPECT_LT(o.valid.right, 640);
  EXPECT_EQ(o.mask->width, o.dst->width);
}

// A region projects exactly as the whole frame does at the same positions, and nothing
// outside it is written.
TEST(ImageMatrixCylinderProjection, UncroppedRegionLandsAtItsOwnPlace) {
  for (Call call : {kGray, kHorz, kVert}) {
    SCOPED_TRACE(call);
    const uint32_t fmt = call == kGray ? PIXFMT_GRAY : PIXFMT_NV12;
    TestImage src(fmt, 400, 300, 5);
    src.FillRandom(7 + call);
    const double f = call == kVert ? Focal(150, 65.0) : Focal(200, 65.0);
    Outputs whole, part;
    // The left and top are odd, so the region begins in the middle of a chroma block. Right and
    // bottom are exclusive: column 289 is the last one inside.
    const ImageRect region{37, 21, 290, 260};
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, 400, 300, f, src.get(), nullptr, nullptr, nullptr, 0, nullptr, whole), 0);
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, 400, 300, f, src.get(), nullptr, &region, nullptr, 0, nullptr, part), 0);
    int marked = 0;
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x) {
        const bool in = x >= region.left && x < region.right && y >= region.top && y < region.bottom;
        const uint8_t m = LumaAt(*part.mask, x, y);
        if (!in) {
          ASSERT_EQ(m, 0) << x << "," << y;
          // An uncropped region call still returns an image of the full frame size, so the pixels
          // around the region have to hold the black fill with an unset mask.
          ASSERT_EQ(LumaAt(*part.dst, x, y), 0);
          continue;
        }
        ASSERT_EQ(m, LumaAt(*whole.mask, x, y)) << x << "," << y;
        ASSERT_EQ(LumaAt(*part.dst, x, y), LumaAt(*whole.dst, x, y)) << x << "," << y;
        marked += m != 0;
      }
    // Two blank results would also agree with each other, so more than half of the region's 253 x
    // 239 pixels must be marked.
    EXPECT_GT(marked, (region.right - region.left) * (region.bottom - region.top) / 2);
    EXPECT_EQ(LumaAt(*part.mask, region.left + 100, region.top + 100), 0xFF);
  }
}

// The source is a window of a larger frame: every pixel it can show is as in the projection
// of the whole frame; the rest gets the fill (direct) or luma 0 (tables).
TEST(ImageMatrixCylinderProjection, SourceWindowInsideALargerFrame) {
  const int W = 640, H = 480;
  // The window is 301 x 211 pixels with its corner at (150, 90). The calls are still given the
  // full frame's size and focal length, because the cylinder belongs to the whole frame and the
  // rectangle tells where the window sits in it.
  const ImageRect win{150, 90, 150 + 301, 90 + 211};
  const double f = Focal(W / 2, 60.0);
  TestImage frame(PIXFMT_NV21, W, H);
  frame.FillRandom(8);
  TestImage part(PIXFMT_NV21, win.right - win.left, win.bottom - win.top, 7);
  // Just the luma is carried over from the frame, so the comparisons below look at luma and mask
  // and leave chroma out.
  for (int y = 0; y < part.get()->height; ++y)
    for (int x = 0; x < part.get()->width; ++x) SetLumaAt(*part, x, y, LumaAt(*frame, win.left + x, win.top + y));
  Plain pt(W, H, 60.0, 45.0);
  for (bool tables : {false, true}) {
    SCOPED_TRACE(tables);
    const uint32_t* ct = tables ? pt.c(false) : nullptr;
    const uint32_t* wt = tables ? pt.w(false) : nullptr;
    Outputs whole, win_o;
    ASSERT_EQ(Project(kHorz, ct, wt, pt.r(false), W, H, f, frame.get(), nullptr, nullptr, nullptr, 0, nullptr, whole), 0);
    ASSERT_EQ(Project(kHorz, ct, wt, pt.r(false), W, H, f, part.get(), &win, nullptr, nullptr, 0, nullptr, win_o), 0);
    ASSERT_EQ(win_o.dst->width, part.get()->width);
    int same = 0, unseen = 0;
    for (int y = 0; y < win_o.dst->height; ++y)
      for (int x = 0; x < win_o.dst->width; ++x) {
        // The output has the window's size, and its pixel (0, 0) stands for cylinder position
        // (150, 90) of the whole frame. Both results are compared at the same cylinder position,
        // not at the same index.
        const int X = win.left + x, Y = win.top + y;
        double sx, sy;
        FrameOf(false, W, H, f, X, Y, &sx, &sy);
        // The upper limit is stricter because interpolation also needs the next column and row: sx
        // may reach right - 2.5, whose neighbour is still in the window. Pixels between the inner
        // and outer limits are not checked.
        const bool inWin = sx >= win.left + 0.5 && sy >= win.top + 0.5 && sx <= win.right - 2.5 && sy <= win.bottom - 2.5;
        const bool outWin = sx < win.left - 0.5 || sy < win.top - 0.5 || sx > win.right - 0.5 || sy > win.bottom - 0.5;
        const uint8_t l = LumaAt(*win_o.dst, x, y);
        if (inWin) {
          ASSERT_EQ(l, LumaAt(*whole.dst, X, Y)) << x << "," << y;
          ++same;
        } else if (outWin) {
          ASSERT_EQ(l, 0) << x << "," << y;
          ASSERT_EQ(LumaAt(*win_o.mask, x, y), 0);
          ++unseen;
        }
      }
    // Of the 63511 output pixels, most must have been compared and a fair number must have fallen
    // outside, so that both branches are known to have run.
    EXPECT_GT(same, 40000);
    EXPECT_GT(unseen, 2000);
  }
}

// ---- task engine ----

struct EngineRun {
  // Holds copies of the bytes, so the library's images can be released before two runs are
  // compared.
  std::vector<uint8_t> dst, mask;
  ImageRect valid;
};

EngineRun RunOnce(Call call, const Plain& pt, bool tables, const ImageMatrix* src, const ImageRect* region, int crop,
                  TaskEngine* e) {
  const bool vert = call == kVert;
  const int W = pt.t.width, H = pt.t.height;
  // Takes the focal length from the angles stored in the transform, so that direct runs and table
  // runs describe the same cylinder.
  const double f = vert ? Focal(H / 2, pt.t.vertFovDeg) : Focal(W / 2, pt.t.horzFovDeg);
  Outputs o;
  EXPECT_EQ(Project(call, tables ? pt.c(vert) : nullptr, tables ? pt.w(vert) : nullptr, pt.r(vert), W, H, f, src,
                    nullptr, region, nullptr, crop, e, o),
            0);
  // The copies are made before the local owner is destroyed on return, so the result does not
  // refer to released images.
  return EngineRun{Bytes(o.dst), Bytes(o.mask), o.valid};
}

TEST(ImageMatrixCylinderProjection, SameBytesWithAndWithoutAnEngine) {
  HeapLeakCheck leaks;
  TaskEngine* e1 = mcvParallelInit(nullptr, 1);
  TaskEngine* e4 = mcvParallelInit(nullptr, 4);
  ASSERT_TRUE(e1 && e4);
  for (auto [W, H] : {std::pair{640, 480}, std::pair{333, 239}}) {
    // Regions about the centre, so that the crop mode keeps something of them.
    const ImageRect odd{33, 17, W - 40, H - 20}, even{40, 10, W - 60, H - 6};
    Plain pt(W, H, 62.0, 55.0);
    for (Call call : {kGray, kHorz, kVert}) {
      TestImage src(call == kGray ? PIXFMT_GRAY : (call == kHorz ? PIXFMT_NV21 : PIXFMT_NV12), W, H, 4);
      src.FillRandom(W + call);
      for (bool tables : {false, true})
        for (int crop : {0, 1})
          for (const ImageRect* region : {static_cast<const ImageRect*>(nullptr), &odd, &even}) {
            SCOPED_TRACE(testing::Message() << W << "x" << H << " call " << call << " tables " << tables << " crop "
                                            << crop << " region " << (region ? region->left : -1));
            // The run without an engine is the reference. One worker and four workers divide the
            // rows differently, and neither the split nor the order of completion may show in the
            // bytes.
            const EngineRun a = RunOnce(call, pt, tables, src.get(), region, crop, nullptr);
            const EngineRun b = RunOnce(call, pt, tables, src.get(), region, crop, e1);
            const EngineRun c = RunOnce(call, pt, tables, src.get(), region, crop, e4);
            // A call that made no image would give empty vectors in all three runs, and these
            // would compare equal.
            ASSERT_FALSE(a.dst.empty());
            EXPECT_TRUE(a.dst == b.dst && a.mask == b.mask);
            EXPECT_TRUE(a.dst == c.dst && a.mask == c.mask);
            EXPECT_EQ(std::memcmp(&a.valid, &c.valid, sizeof a.valid), 0);
          }
    }
  }
  mcvParallelUninit(e1);
  mcvParallelUninit(e4);
}

// Holds the one worker of an engine and fills its queue, so that no task can be queued.
class FullQueue {
 public:
  // Needs an engine with a single worker. The flag vector is given its full size here and does not
  // grow later, since the tasks keep pointers to its elements.
  explicit FullQueue(TaskEngine* e) : e_(e), go_(64) {
    // The flags are set explicitly before a task can read them, as a default-constructed atomic
    // has no defined value before C++20.
    for (auto& g : go_) g = false;
    // Must be cleared before the first task is added. A value left over from an earlier object
    // would end the wait below too soon.
    started_ = false;
    first_ = false;
    firstId_ = mcvAddTask(
        e_,
        [](void* p) {
          started_ = true;
          while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
        },
        &first_);
    EXPECT_GE(firstId_, 0);
    while (!started_) std::this_thread::yield();
    // Filling starts once the worker is known to be busy; otherwise it could take a task off the
    // queue afterwards and free a place. A negative id means the queue accepts no more.
    for (int k = 0; k < 64; ++k) {
      const int32_t id = mcvAddTask(
          e_, [](void* p) { while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield(); }, &go_[k]);
      if (id < 0) break;
      ids_.push_back(id);
    }
    // If all 64 tasks had been accepted, the queue would not have been shown to be full and the
    // test using it would prove nothing.
    EXPECT_LT(ids_.size(), 64u);
  }
  // Lets the tasks go one by one, in the order in which they were queued. Each flag has to be
  // raised before the wait for its task, since the task spins until it sees the flag and the wait
  // would not end.
  ~FullQueue() {
    first_ = true;
    EXPECT_EQ(mcvWaitTask(e_, firstId_), 0);
    for (size_t k = 0; k < ids_.size(); ++k) {
      go_[k] = true;
      EXPECT_EQ(mcvWaitTask(e_, ids_[k]), 0);
    }
  }

 private:
  // Static because the task functions capture nothing and receive one pointer, which is already
  // used for the release flag. Two of these objects must not be set up at the same time, as they
  // would share it.
  static std::atomic<bool> started_;
  TaskEngine* e_;
  std::vector<std::atomic<bool>> go_;
  std::atomic<bool> first_;
  int32_t firstId_;
  std::vector<int32_t> ids_;
};
std::atomic<bool> FullQueue::started_;

TEST(ImageMatrixCylinderProjection, FullQueueStillGivesTheSameImage) {
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  const int W = 320, H = 240;
  Plain pt(W, H, 66.0, 50.0);
  MPLTransform scaled{};
  const ImageRect r{0, 0, W, H};
  ASSERT_EQ(MPL_InitialTransform_Multi(&scaled, W, H, 66.0, 50.0, 3, 0, &r, &r, 0, nullptr, nullptr), 0);
  TestImage src(PIXFMT_NV21, W, H);
  src.FillRandom(11);
  const ImageRect region{13, 7, 300, 230};
  std::vector<EngineRun> busy;
  std::vector<uint8_t> scaledBusy, scaledAlone;
  {
    // The inner scope bounds the time during which the engine is blocked. The destructor frees the
    // worker at the closing brace, well before the engine is shut down.
    FullQueue full(e);
    // The results are stored as horizontal direct, horizontal tables, vertical direct, vertical
    // tables. The loop after the scope has to use the same nesting, because it pairs the runs by
    // index.
    for (Call call : {kHorz, kVert})
      for (bool tables : {false, true}) busy.push_back(RunOnce(call, pt, tables, src.get(), &region, 0, e));
    ImageMatrix* d = nullptr;
    EXPECT_EQ(NLS_MPL_Transform(&scaled, src.get(), nullptr, nullptr, 1, nullptr, 0, nullptr, e, &d, nullptr, nullptr), 0);
    scaledBusy = Bytes(d);
    NLS_MPL_ReleaseMatrix(&d, nullptr);
  }
  size_t k = 0;
  for (Call call : {kHorz, kVert})
    for (bool tables : {false, true}) {
      const EngineRun alone = RunOnce(call, pt, tables, src.get(), &region, 0, nullptr);
      EXPECT_TRUE(alone.dst == busy[k].dst && alone.mask == busy[k].mask) << call << " " << tables;
      ++k;
    }
  // Starts as null so that the library creates the image; a destination that is already set would
  // be reused.
  ImageMatrix* d = nullptr;
  EXPECT_EQ(NLS_MPL_Transform(&scaled, src.get(), nullptr, nullptr, 1, nullptr, 0, nullptr, nullptr, &d, nullptr, nullptr), 0);
  scaledAlone = Bytes(d);
  NLS_MPL_ReleaseMatrix(&d, nullptr);
  EXPECT_TRUE(scaledBusy == scaledAlone);
  NLS_MPL_ReleaseTransform(&scaled);
  mcvParallelUninit(e);
}

// ---- rotation ----

TEST(ImageMatrixCylinderProjection, IdentityRotationMatchesTheUncroppedProjection) {
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (Call call : {kGray, kHorz, kVert}) {
    SCOPED_TRACE(call);
    const bool vert = call == kVert;
    const int W = 640, H = 480;
    const double f = vert ? Focal(H / 2, 50.0) : Focal(W / 2, 60.0);
    TestImage src(call == kGray ? PIXFMT_GRAY : PIXFMT_NV21, W, H, 2);
    Render(src, vert, f);
    Outputs plain, rot;
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, src.get(), nullptr, nullptr, nullptr, 0, nullptr, plain), 0);
    // Passing a matrix, even the identity, requests the rotated projection, whose results may
    // differ slightly from the plain one. That is why the comparison allows small differences
    // instead of asking for equal bytes.
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, src.get(), nullptr, nullptr, identity, 0, nullptr, rot), 0);
    ASSERT_EQ(rot.dst->width, W);
    ASSERT_EQ(rot.dst->height, H);
    int both = 0, differ = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Luma is compared where both projections see something. A pixel that just one of them
        // marks is counted, and the total is limited further down.
        const bool a = LumaAt(*plain.mask, x, y), b = LumaAt(*rot.mask, x, y);
        if (a != b) {
          ++differ;
          continue;
        }
        if (!a) continue;
        ++both;
        ASSERT_NEAR(LumaAt(*rot.dst, x, y), LumaAt(*plain.dst, x, y), 2) << x << "," << y;
        if (call == kGray || (x & 1) || (y & 1)) continue;
        uint8_t u0, v0, u1, v1;
        UVAt(*plain.dst, x, y, &u0, &v0);
        UVAt(*rot.dst, x, y, &u1, &v1);
        // Both pick whole chroma pairs and may choose neighbouring ones. Two pixels further the
        // scene's U changes by at most about 1.5 and its V by about 1.7, which stays within 3
        // after rounding.
        ASSERT_NEAR(u0, u1, 3);
        ASSERT_NEAR(v0, v1, 3);
      }
    EXPECT_GT(both, W * H / 2);
    // Only along the border of the seen area may the two decide differently.
    EXPECT_LT(differ, (W + H) * 4);
  }
}

// A turn about the cylinder's axis by a angle shifts the projection by angle x f pixels.
TEST(ImageMatrixCylinderProjection, TurnAboutTheAxisShiftsTheProjection) {
  const int W = 640, H = 480, shift = 24;
  for (bool vert : {false, true}) {
    SCOPED_TRACE(vert);
    const double f = vert ? Focal(H / 2, 50.0) : Focal(W / 2, 60.0);
    // The angle is chosen so that the shift is a whole number of pixels: a * f = 24. For example,
    // f 480 would need 0.05 radians. Results can then be compared pixel by pixel without
    // resampling.
    const double a = shift / f, c = std::cos(a), s = std::sin(a);
    // Rows of the matrix; the rays of the output are multiplied by its transpose.
    const double yaw[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    const double pitch[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    TestImage src(PIXFMT_NV12, W, H);
    Render(src, vert, f);
    Outputs plain, rot;
    const Call call = vert ? kVert : kHorz;
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, src.get(), nullptr, nullptr, nullptr, 0, nullptr, plain), 0);
    ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, src.get(), nullptr, nullptr, vert ? pitch : yaw, 0,
                      nullptr, rot),
              0);
    int both = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Output column x after the turn shows what column x - 24 showed before it, and likewise
        // for rows on the vertical cylinder. The first 24 columns or rows have no counterpart and
        // are skipped.
        const int px = vert ? x : x - shift, py = vert ? y - shift : y;
        if (px < 0 || py < 0) continue;
        if (!LumaAt(*rot.mask, x, y) || !LumaAt(*plain.mask, px, py)) continue;
        ++both;
        ASSERT_NEAR(LumaAt(*rot.dst, x, y), LumaAt(*plain.dst, px, py), 3) << x << "," << y;
      }
    EXPECT_GT(both, W * H / 3);
  }
}

// ---- memory safety ----

// A source whose planes are allocations of exactly their size, so that the address sanitizer
// reports any read beyond them.
struct TightNv {
  // The image record points into these vectors, so this object must outlive each use of it. A
  // plain copy would still refer to the first object's bytes.
  std::vector<uint8_t> y, uv;
  ImageMatrix m{};
  // The vectors are declared before the record and so are complete when their addresses are taken.
  // An odd height rounds the chroma rows down: 250 x 251 gives 125 rows of 250 bytes.
  TightNv(uint32_t fmt, int w, int h, uint32_t seed) : y(size_t(w) * h), uv(fmt == PIXFMT_GRAY ? 0 : size_t(w) * (h >> 1)) {
    uint32_t s = seed;
    for (auto* v : {&y, &uv})
      for (auto& b : *v) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    m.format = fmt;
    m.width = w;
    m.height = h;
    m.plane[0] = y.data();
    m.pitch[0] = w;
    // A gray image leaves the second plane as the empty initialiser set it, so there is no chroma
    // memory to point at.
    if (!uv.empty()) {
      m.plane[1] = uv.data();
      m.pitch[1] = w;
    }
  }
};

TEST(ImageMatrixCylinderProjection, NothingReadOutsideTheSourceNorWrittenOutsideTheOutputs) {
  ManagedBlock mem(16 << 20);
  // Not an exact rotation, as its rows are not of unit length, but near enough to be accepted. It
  // tilts the view about several axes, which moves the sampling positions over different borders
  // of the source.
  const double rot[9] = {0.99, 0.05, -0.1, -0.04, 1.0, 0.02, 0.1, -0.02, 0.99};
  for (auto [W, H] : {std::pair{321, 241}, std::pair{64, 36}, std::pair{250, 251}}) {
    for (int mode : {0, 1}) {
      Plain pt(W, H, 100.0, 100.0, mode);
      for (Call call : {kGray, kHorz, kVert}) {
        TightNv src(call == kGray ? PIXFMT_GRAY : PIXFMT_NV21, W, H, W * 3 + call);
        // A window of the frame that ends on its last column and row.
        TightNv win(src.m.format, W - 7, H - 5, 99);
        // Matches the window's size: for 321 x 241 it is 314 x 236 placed at (7, 5), so its last
        // column and row coincide with those of the frame.
        const ImageRect winRect{7, 5, W, H};
        const ImageRect beyond{-30, -20, W + 40, H + 25};
        const bool vert = call == kVert;
        const double f = vert ? Focal(H / 2, 100.0) : Focal(W / 2, 100.0);
        for (bool tables : {false, true})
          for (int crop : {0, 1})
            for (int k = 0; k < 4; ++k) {
              SCOPED_TRACE(testing::Message() << W << "x" << H << " mode " << mode << " call " << call << " tables "
                                              << tables << " crop " << crop << " k " << k);
              Outputs o;
              // Set before the call so that the outputs are made in the managed block, where the
              // check that follows can examine the guard bytes around them.
              o.mem = mem;
              // k selects the variation: 0 is the plain source, 1 the window with its rectangle, 2
              // a region reaching past all four sides, and 3 the rotation.
              const ImageMatrix* s = k == 1 ? &win.m : &src.m;
              const ImageRect* sr = k == 1 ? &winRect : nullptr;
              const ImageRect* region = k == 2 ? &beyond : nullptr;
              const double* r = k == 3 ? rot : nullptr;
              ASSERT_EQ(Project(call, tables ? pt.c(vert) : nullptr, tables ? pt.w(vert) : nullptr, pt.r(vert), W, H,
                                f, s, sr, region, r, crop, nullptr, o),
                        0);
              // Checked while the outputs still exist, so damage is reported in the same pass and
              // under its trace message.
              EXPECT_EQ(MMemTestCheckGuards(mem), 0);
            }
        // The region clipped to the source gives the projection of the whole source.
        Outputs a, b;
        ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, &src.m, nullptr, nullptr, nullptr, 0, nullptr, a), 0);
        const ImageRect beyond2{-30, -20, W + 40, H + 25};
        ASSERT_EQ(Project(call, nullptr, nullptr, nullptr, W, H, f, &src.m, nullptr, &beyond2, nullptr, 0, nullptr, b), 0);
        // A region running from -30 to W + 40 and from -20 to H + 25 is cut down to the source, so
        // the two results must agree byte for byte.
        EXPECT_TRUE(Bytes(a.dst) == Bytes(b.dst) && Bytes(a.mask) == Bytes(b.mask));
      }
    }
  }
}

// The scaled tables cover the output with the zoomed frame: a constant frame stays constant
// wherever an entry is mapped, and the result does not depend on the engine.
TEST(ImageMatrixCylinderProjection, ScaledProjection) {
  HeapLeakCheck leaks;
  const int W = 480, H = 320;
  MPLTransform t{};
  const ImageRect r{0, 0, W, H};
  ASSERT_EQ(MPL_InitialTransform_Multi(&t, W, H, 64.0, 45.0, 3, 0, &r, &r, 0, nullptr, nullptr), 0);
  TestImage flat(PIXFMT_NV21, W, H);
  // With the same value in all pixels, interpolation has to return it wherever the weights add up
  // to a whole. This checks the weights apart from the coordinates.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      SetLumaAt(*flat, x, y, 173);
      if (!(x & 1) && !(y & 1)) SetChroma(*flat, x, y, 61, 201);
    }
  ImageMatrix* d = nullptr;
  ASSERT_EQ(NLS_MPL_Transform(&t, flat.get(), nullptr, nullptr, 1, nullptr, 0, nullptr, nullptr, &d, nullptr, nullptr), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, W);
  EXPECT_EQ(d->height, H);
  int mapped = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The table covers the whole frame, so an entry's index is y * W + x. A weight of 0 marks an
      // entry that maps to nothing and leaves luma 0.
      if (!t.horzWeightTable[y * W + x]) {
        ASSERT_EQ(LumaAt(*d, x, y), 0);
        continue;
      }
      ++mapped;
      ASSERT_EQ(LumaAt(*d, x, y), 173) << x << "," << y;
      if (!(x & 1) && !(y & 1)) {
        uint8_t u, v;
        UVAt(*d, x, y, &u, &v);
        ASSERT_EQ(u, 61);
        ASSERT_EQ(v, 201);
      }
    }
  // Of 153600 entries more than 138240 have to be mapped, so the scaled tables must nearly fill
  // the output.
  EXPECT_GT(mapped, W * H * 9 / 10);
  NLS_MPL_ReleaseMatrix(&d, nullptr);

  TestImage src(PIXFMT_NV12, W, H, 6);
  src.FillRandom(21);
  TaskEngine* e1 = mcvParallelInit(nullptr, 1);
  TaskEngine* e4 = mcvParallelInit(nullptr, 4);
  std::vector<uint8_t> runs[3];
  TaskEngine* engines[3] = {nullptr, e1, e4};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(NLS_MPL_Transform(&t, src.get(), nullptr, nullptr, 1, nullptr, 0, nullptr, engines[k], &d, nullptr, nullptr), 0);
    runs[k] = Bytes(d);
    // A destination passed in is used as it is.
    ImageMatrix* same = d;
    // Called again with the image just made and the same source: the pointer must stay the same
    // and so must the bytes. The focal length matches the 64 degrees that the tables were built
    // with.
    ASSERT_EQ(MPL_CyldHorzNVnn_All(t.horzCoordTable, t.horzWeightTable, &t.horzRect, W, H, Focal(W / 2, 64.0),
                                   src.get(), nullptr, engines[k], &d),
              0);
    EXPECT_EQ(d, same);
    EXPECT_TRUE(Bytes(d) == runs[k]);
    NLS_MPL_ReleaseMatrix(&d, nullptr);
  }
  EXPECT_TRUE(runs[0] == runs[1]);
  EXPECT_TRUE(runs[0] == runs[2]);
  mcvParallelUninit(e1);
  mcvParallelUninit(e4);
  NLS_MPL_ReleaseTransform(&t);
}

// ---- dispatch and refusals ----

TEST(ImageMatrixCylinderProjection, DispatchAndRefusals) {
  HeapLeakCheck leaks;
  const int W = 160, H = 120;
  TestImage gray(PIXFMT_GRAY, W, H), nv(PIXFMT_NV21, W, H), yuyv(PIXFMT_YUYV, W, H);
  gray.FillRandom(1);
  nv.FillRandom(2);
  Plain pt(W, H, 60.0, 45.0);
  MPLTransform none{};
  const ImageRect r{0, 0, W, H};
  ASSERT_EQ(NLS_MPL_InitialTransform(&none, W, H, 60, 45, 2, 0, &r, &r, 0, nullptr), 0);
  MPLTransform scaled{};
  ASSERT_EQ(MPL_InitialTransform_Multi(&scaled, W, H, 60, 45, 3, 0, &r, &r, 0, nullptr, nullptr), 0);
  // The code and the output are separate answers. A combination that is not projected, such as
  // gray with direction 0 or a YUYV source, returns 0 and creates nothing, so 0 alone does not
  // mean that there is an image.
  struct Case {
    const MPLTransform* t;
    const ImageMatrix* src;
    int direction;
    int code;
    bool output;
  } cases[] = {
      {&none, nv.get(), 1, 0, false},      {&pt.t, gray.get(), 0, 0, false},  {&pt.t, yuyv.get(), 1, 0, false},
      {&pt.t, gray.get(), 1, 0, true},     {&pt.t, nv.get(), 1, 0, true},     {&pt.t, nv.get(), 7, 0, true},
      {&scaled, nv.get(), 0, 3, false},    {&scaled, gray.get(), 0, 3, false}, {&scaled, gray.get(), 1, 0, false},
      {&scaled, nv.get(), 1, 0, true},     {nullptr, nv.get(), 1, 2, false},  {&pt.t, nullptr, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " code " << c.code);
    Outputs o;
    EXPECT_EQ(NLS_MPL_Transform(c.t, c.src, nullptr, nullptr, c.direction, nullptr, 1, nullptr, nullptr, &o.dst,
                                &o.mask, &o.valid),
              c.code);
    EXPECT_EQ(o.dst != nullptr, c.output);
  }
  // A shallow copy that shares the tables of pt, so it must not be released. Only its type is
  // changed, to one that the dispatcher answers with 3.
  MPLTransform bad = pt.t;
  bad.type = 5;
  Outputs o;
  EXPECT_EQ(NLS_MPL_Transform(&bad, nv.get(), nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, &o.dst, nullptr, nullptr), 3);

  // Refusals of the projection calls: 2 and nothing created.
  const double f = Focal(W / 2, 60.0);
  // The region starts five columns past the frame, the empty one has equal left and right, and the
  // table rectangle begins at column 10, so it does not cover the first ten columns.
  const ImageRect outside{W + 5, 0, W + 50, H}, empty{20, 20, 20, 60}, smallTable{10, 0, W, H};
  const double skew[9] = {1, 0, 0, 0, 1, 0, 0, 0, 50};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Two columns narrower than the frame. Without a source rectangle the rotated call has no way to
  // place it, and refuses.
  TestImage other(PIXFMT_NV21, W - 2, H);
  struct Refusal {
    const char* what;
    Call call;
    const ImageMatrix* src;
    const ImageRect* region;
    const ImageRect* table;
    const double* rot;
    int W, H;
    double f;
  } refusals[] = {
      {"null source", kHorz, nullptr, nullptr, nullptr, nullptr, W, H, f},
      {"gray source of the NV call", kHorz, gray.get(), nullptr, nullptr, nullptr, W, H, f},
      {"region outside", kVert, nv.get(), &outside, nullptr, nullptr, W, H, f},
      {"empty region", kGray, gray.get(), &empty, nullptr, nullptr, W, H, f},
      {"table too small", kHorz, nv.get(), nullptr, &smallTable, nullptr, W, H, f},
      {"rotation of another size", kHorz, other.get(), nullptr, nullptr, identity, W, H, f},
      {"rotation out of range", kHorz, nv.get(), nullptr, nullptr, skew, W, H, f},
      {"frame too small", kGray, gray.get(), nullptr, nullptr, nullptr, 1, H, f},
      {"focal", kVert, nv.get(), nullptr, nullptr, nullptr, W, H, -3.0},
      {"focal nan", kHorz, nv.get(), nullptr, nullptr, nullptr, W, H, std::nan("")},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    Outputs out;
    const double* rot = c.rot;
    // Tables are passed just for the case that names a table rectangle, so the other refusals come
    // from the direct path and their own bad argument.
    const uint32_t* ct = c.table ? pt.c(c.call == kVert) : nullptr;
    const uint32_t* wt = c.table ? pt.w(c.call == kVert) : nullptr;
    EXPECT_EQ(Project(c.call, ct, wt, c.table, c.W, c.H, c.f, c.src, nullptr, c.region, rot, 1, nullptr, out), 2);
    EXPECT_EQ(out.dst, nullptr);
    EXPECT_EQ(out.mask, nullptr);
  }
  // Without an address for the image there is nowhere to return it. The call below shows that the
  // scaled projection has no direct form and refuses null tables.
  EXPECT_EQ(NLS_MPL_CyldHorzNVnn(nullptr, nullptr, nullptr, W, H, f, nv.get(), nullptr, nullptr, nullptr, 1, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
            2);
  EXPECT_EQ(MPL_CyldHorzNVnn_All(nullptr, nullptr, nullptr, W, H, f, nv.get(), nullptr, nullptr, &o.dst), 2);
  NLS_MPL_ReleaseTransform(&scaled);
}

// The gray call keeps a destination passed in for the crop mode and projects into it again.
TEST(ImageMatrixCylinderProjection, GrayCropReusesItsDestination) {
  HeapLeakCheck leaks;
  TestImage a(PIXFMT_GRAY, 320, 240), b(PIXFMT_GRAY, 320, 240);
  a.FillRandom(3);
  b.FillRandom(4);
  Plain pt(320, 240, 60.0, 45.0);
  Outputs first, fresh;
  ASSERT_EQ(NLS_MPL_Transform(&pt.t, a.get(), nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, &first.dst, nullptr, nullptr), 0);
  ImageMatrix* kept = first.dst;
  // The destination still holds the first picture here. Equality with a fresh projection of the
  // second shows that nothing of the first survives in it.
  ASSERT_EQ(NLS_MPL_Transform(&pt.t, b.get(), nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, &first.dst, nullptr, nullptr), 0);
  EXPECT_EQ(first.dst, kept);
  ASSERT_EQ(NLS_MPL_Transform(&pt.t, b.get(), nullptr, nullptr, 1, nullptr, 1, nullptr, nullptr, &fresh.dst, nullptr, nullptr), 0);
  EXPECT_TRUE(Bytes(first.dst) == Bytes(fresh.dst));
}

// Every allocation failing in turn: 2 while an output is made, 4 for the task records, and
// nothing left behind.
TEST(ImageMatrixCylinderProjection, EveryAllocationFailureIsClean) {
  ManagedBlock mem(8 << 20);
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  ASSERT_NE(e, nullptr);
  const int W = 200, H = 150;
  TestImage nv(PIXFMT_NV21, W, H), gray(PIXFMT_GRAY, W, H);
  nv.FillRandom(1);
  gray.FillRandom(2);
  Plain pt(W, H, 60.0, 45.0);
  MPLTransform scaled{};
  const ImageRect r{0, 0, W, H};
  ASSERT_EQ(MPL_InitialTransform_Multi(&scaled, W, H, 60, 45, 3, 0, &r, &r, 0, nullptr, nullptr), 0);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* what;
    // The calls capture the test's locals by reference, which is sound because the cases are run
    // within the same function.
    std::function<int(Outputs&)> call;
    // Tells whether the call allocates task records. The rotated call is given the engine as well,
    // yet is expected to make no such allocation.
    bool tasks;
  } cases[] = {
      {"horizontal NV on an engine",
       [&](Outputs& o) { return Project(kHorz, pt.c(false), pt.w(false), pt.r(false), W, H, Focal(W / 2, 60.0), nv.get(), nullptr, nullptr, nullptr, 1, e, o); },
       true},
      {"vertical NV direct on an engine",
       [&](Outputs& o) { return Project(kVert, nullptr, nullptr, nullptr, W, H, Focal(H / 2, 45.0), nv.get(), nullptr, nullptr, nullptr, 0, e, o); },
       true},
      {"gray with tables",
       [&](Outputs& o) { return Project(kGray, pt.c(false), pt.w(false), pt.r(false), W, H, Focal(W / 2, 60.0), gray.get(), nullptr, nullptr, nullptr, 1, nullptr, o); },
       false},
      {"rotated",
       [&](Outputs& o) { return Project(kVert, nullptr, nullptr, nullptr, W, H, Focal(H / 2, 45.0), nv.get(), nullptr, nullptr, identity, 0, e, o); },
       false},
      {"scaled on an engine",
       [&](Outputs& o) { return NLS_MPL_Transform(&scaled, nv.get(), nullptr, nullptr, 1, nullptr, 0, o.mem, e, &o.dst, nullptr, nullptr); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outputs o;
    o.mem = mem;
    std::vector<int> codes;
    const int made = ExpectEveryAllocationFailureClean(
        mem,
        [&] {
          const int code = c.call(o);
          codes.push_back(code);
          // A failed call may already have made the image before the mask failed. Releasing here
          // empties the block and clears the pointers, so the next attempt creates its outputs
          // anew.
          if (code != 0) o.Release();
          // Both failure codes are passed to the helper as 4, while the list keeps the real one
          // for the checks below.
          return code == 2 ? 4 : code;
        },
        [&] { o.Release(); });
    ASSERT_GE(made, 2);
    // One run for each failing allocation and a last one that succeeds, which is why there is one
    // more code than allocations.
    ASSERT_EQ(codes.size(), size_t(made) + 1);
    // The task records are allocated last. If a call on the engine made 3 allocations, the codes
    // would be 2, 2, 4 and then 0 for the run that succeeds.
    for (int n = 0; n < made; ++n) EXPECT_EQ(codes[n], c.tasks && n == made - 1 ? 4 : 2) << "allocation " << n + 1;
  }
  NLS_MPL_ReleaseTransform(&scaled);
  mcvParallelUninit(e);
}

}  // namespace

// ---- table kernels, entry by entry ----

// Hand-made tables over a 4 x 2 output: what each entry gives in luma, chroma and mask. An
// unmapped entry (weight 0) whose coordinate lies in the source gives luma 0 but still gives
// its chroma pair; an entry outside the source gives nothing; only mapped entries are marked;
// a horizontal call that starts on an odd output column writes no chroma.
TEST(ImageMatrixCylinderProjection, TableEntriesGiveLumaChromaAndMaskByTheirKind) {
  constexpr uint32_t kUnmapped = 0;
  // A weight word packs one weight per byte, with 128 as a whole one. The top byte belongs to the
  // pixel at the coordinate itself and the low byte to its neighbour one right and one down.
  const uint32_t kTopLeft = 128u << 24, kBottomRight = 128u;
  // A coordinate word has the column in the upper 16 bits and the row in the lower 16: at(5, 0) is
  // 5 * 65536 = 327680.
  auto at = [](int x, int y) { return (uint32_t(x) << 16) | uint32_t(y); };
  struct Entry {
    uint32_t c, w;
  };
  struct Case {
    const char* what;
    bool vertical;
    int offX;
    Entry row0[4];
    // Expected: the source column of each output pixel's luma (-1: 0) for row 0 and the
    // source columns of the two chroma pairs of row 0 (-1: the fill).
    int luma[4];
    int pair[2];
    bool mask[4];
  };
  // When both entries of a block lie in the source, the second one's pair stands: columns 2 and 5
  // give the pair at 4, even though 5 is unmapped. Column 7 counts as outside, because
  // interpolation would need a column 8 that the 8-wide source lacks.
  const Case cases[] = {
      {"second pixel unmapped inside the source", false, 0,
       {{at(2, 0), kTopLeft}, {at(5, 0), kUnmapped}, {at(0, 0), kTopLeft}, {at(7, 0), kUnmapped}},
       {2, -1, 0, -1}, {4, 0}, {true, false, true, false}},
      {"both outside keep the fill", false, 0,
       {{at(7, 0), kTopLeft}, {at(9, 2), kUnmapped}, {at(3, 0), kBottomRight}, {at(6, 0), kUnmapped}},
       {-1, -1, 3, -1}, {-1, 6}, {false, false, true, false}},
      {"odd first column: no chroma", false, 1,
       {{at(2, 0), kTopLeft}, {at(4, 0), kTopLeft}, {at(0, 0), kTopLeft}, {at(6, 0), kTopLeft}},
       {-1, 2, 4, 0}, {-1, -1}, {false, true, true, true}},
      {"vertical: unmapped inside gives chroma", true, 0,
       {{at(2, 0), kTopLeft}, {at(5, 0), kUnmapped}, {at(7, 0), kTopLeft}, {at(1, 0), kUnmapped}},
       {2, -1, -1, -1}, {4, 0}, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestImage src(PIXFMT_NV12, 8, 4);
    // Source lumas run from 1 to 74 and are all different, so a match identifies the exact pixel
    // and none is confused with the 0 of an unseen one.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) SetLumaAt(*src, x, y, static_cast<uint8_t>(10 * x + y + 1));
    for (int x = 0; x < 8; x += 2) SetChroma(*src, x, 0, static_cast<uint8_t>(20 + x), static_cast<uint8_t>(200 - x));
    // The second chroma row gets values that no expected pair has, so a read from the wrong row is
    // noticed.
    for (int x = 0; x < 8; x += 2) SetChroma(*src, x, 2, 1, 2);
    TestImage dst(PIXFMT_NV12, 4, 2), mask(PIXFMT_GRAY, 4, 2);
    std::memset(dst.get()->plane[0], 0, 8);
    std::memset(dst.get()->plane[1], 128, 4);
    std::memset(mask.get()->plane[0], 0, 8);
    // The byte counts used for the fills, 8 and 4, cover the planes exactly when rows have no
    // padding, so this is asserted.
    ASSERT_EQ(dst.get()->pitch[0], 4);
    ASSERT_EQ(dst.get()->pitch[1], 4);
    std::vector<uint32_t> coord(8), weight(8);
    for (int i = 0; i < 4; ++i) {
      coord[i] = c.row0[i].c, weight[i] = c.row0[i].w;
      // The lower row points outside the source and therefore writes nothing. The chroma pairs are
      // thus decided by the first row alone.
      coord[4 + i] = at(9, 9), weight[4 + i] = kTopLeft;  // row 1: outside
    }
    const ImageRect table{0, 0, 4, 2}, srcRect{0, 0, 8, 4};
    if (c.vertical)
      CyldVertByTableNVnn_Kernel(coord.data(), weight.data(), &table, 4, 4, 100.0, &srcRect, 0, 0, 4, 2, -2, 0, c.offX,
                                 0, src.get(), dst.get(), mask.get());
    else
      CyldHorzByTableNVnn_Kernel(coord.data(), weight.data(), &table, 8, 2, 100.0, &srcRect, 0, 0, 4, 2, -4, 0, c.offX,
                                 0, src.get(), dst.get(), mask.get());
    for (int x = 0; x < 4; ++x) {
      // Output column x shows entry x - offX; a whole weight on the bottom-right neighbour
      // gives the luma of the next row and column.
      const int e = x - c.offX;
      int want = 0;
      if (c.luma[x] >= 0 && e >= 0) {
        const bool br = c.row0[e].w == kBottomRight;
        // For the entry at column 3 with its whole weight at the bottom right, the value comes
        // from column 4 of row 1: 10 * 4 + 1 + 1 = 42.
        want = LumaAt(*src, c.luma[x] + br, br ? 1 : 0);
        // Checks the case table against itself: the expected column must be the one written in the
        // entry.
        EXPECT_EQ(int(c.row0[e].c >> 16), c.luma[x]);
      }
      EXPECT_EQ(LumaAt(*dst, x, 0), want) << x;
      EXPECT_EQ(LumaAt(*mask, x, 0), c.mask[x] ? 0xFF : 0) << x;
      EXPECT_EQ(LumaAt(*dst, x, 1), 0) << x;
    }
    for (int p = 0; p < 2; ++p) {
      // The starting values are the fill, so a pair marked -1 is expected to be unchanged.
      uint8_t u, v, su = 128, sv = 128;
      UVAt(*dst, 2 * p, 0, &u, &v);
      if (c.pair[p] >= 0) UVAt(*src, c.pair[p], 0, &su, &sv);
      EXPECT_EQ(u, su) << p;
      EXPECT_EQ(v, sv) << p;
    }
  }
}

// A source or destination whose pitch is below its row (or negative) is left alone by the
// table kernels: rows that overlap would make the reads and writes run past the planes.
TEST(ImageMatrixCylinderProjection, TableKernelsRefusePitchesBelowTheRow) {
  struct Case {
    const char* what;
    int plane;  // 0, 1: source planes; 2, 3: destination planes
    int32_t pitch;
  } cases[] = {
      {"source luma", 0, 7},         {"source chroma", 1, 6},       {"source luma negative", 0, INT32_MIN},
      {"destination luma", 2, 3},    {"destination chroma", 3, -4},
  };
  auto at = [](int x, int y) { return (uint32_t(x) << 16) | uint32_t(y); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool vertical : {false, true}) {
      TestImage src(PIXFMT_NV12, 8, 4), dst(PIXFMT_NV12, 4, 2), mask(PIXFMT_GRAY, 4, 2);
      src.FillRandom(7);
      // The planes get different patterns that are neither 0 nor the 128 of the fill, so clearing
      // a plane would be noticed as well as projecting into it.
      std::memset(dst.get()->plane[0], 0x33, 8);
      std::memset(dst.get()->plane[1], 0x44, 4);
      std::memset(mask.get()->plane[0], 0, 8);
      if (c.plane < 2)
        src.get()->pitch[c.plane] = c.pitch;
      else
        dst.get()->pitch[c.plane - 2] = c.pitch;
      std::vector<uint32_t> coord(8), weight(8, 128u << 24);
      // All eight entries are mapped with whole weights and lie inside the source: entry 6 points
      // to column 4 of row 1. With proper pitches they would write, so unchanged bytes show that
      // the pitch stopped the call.
      for (int i = 0; i < 8; ++i) coord[i] = at(2 * (i % 4), i / 4);
      const ImageRect table{0, 0, 4, 2}, srcRect{0, 0, 8, 4};
      if (vertical)
        CyldVertByTableNVnn_Kernel(coord.data(), weight.data(), &table, 4, 4, 100.0, &srcRect, 0, 0, 4, 2, -2, 0, 0, 0,
                                   src.get(), dst.get(), mask.get());
      else
        CyldHorzByTableNVnn_Kernel(coord.data(), weight.data(), &table, 8, 2, 100.0, &srcRect, 0, 0, 4, 2, -4, 0, 0, 0,
                                   src.get(), dst.get(), mask.get());
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dst.get()->plane[0][i], 0x33) << i;
        EXPECT_EQ(mask.get()->plane[0][i], 0) << i;
      }
      for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.get()->plane[1][i], 0x44) << i;
      // The guard bytes are checked against the record's own pitch at the end.
      if (c.plane < 2)
        src.get()->pitch[c.plane] = 8;
      else
        dst.get()->pitch[c.plane - 2] = 4;
    }
  }
}
