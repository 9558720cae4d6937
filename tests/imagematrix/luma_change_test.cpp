/*
 * Checks a brightness curve applied through NLS_MPL_LuminanceChange, a levelling step that picks
 * curve parameters for a chain of images, and a dimming step for two-plane images. The curve is
 * compared with its closed form, and Bend then serves as the measure for the levelling results.
 * Levelling compares neighbouring images through pairs of areas, writes one parameter per image
 * and bends the darker ones; parameter 0 means the image stays as it is. Dimming is compared byte
 * by byte with Dim, using an untouched image filled from the same seed. Refused or failed calls
 * must leave pixels unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// A gray image whose pixel i (row-major) holds level i % 256, one row of padding bytes too.
void FillLevels(TestImage& img) {
  // The index runs over the full pitch, so padding bytes take levels as well and a snapshot
  // comparison can cover them.
  ImageMatrix& m = *img;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.pitch[0]; ++x) m.plane[0][y * m.pitch[0] + x] = static_cast<uint8_t>((y * m.pitch[0] + x) & 255);
}

// The curve in closed form: w(x) = (logit(x (s1 - A) + A) - c) / (1 - c), A = sigmoid(c),
// s1 = sigmoid(1), so w(0) = 0 and w(1) = 1.
double CurveRef(double c, double x) {
  // At x = 1, s equals s1, whose logit is 1, so the quotient is (1 - c) / (1 - c) = 1. A c of
  // exactly 1 would divide by zero and must not be passed.
  const double a = 1.0 / (1.0 + std::exp(-c)), s1 = 1.0 / (1.0 + std::exp(-1.0));
  const double s = a + x * (s1 - a);
  return (std::log(s / (1.0 - s)) - c) / (1.0 - c);
}

// Level v through the curve, measured on a one-pixel gray image.
int Bend(double c, uint8_t v) {
  TestImage img(0x701, 1, 1);
  img.FillConstant(v);
  // EXPECT is needed here because the ASSERT macros return without a value and do not compile in a
  // function that returns int.
  EXPECT_EQ(NLS_MPL_LuminanceChange(img.get(), c, nullptr), 0);
  return LumaAt(*img, 0, 0);
}

TEST(ImageMatrixLumaChange, CurveKeepsEndsIsMonotonicAndFollowsTheClosedForm) {
  for (double c : {-1.7, -1.5, -1.3, -1.1, -0.4, 0.3, 0.7, 1.5, 3.0}) {
    SCOPED_TRACE(c);
    TestImage img(0x701, 256, 1);
    for (int i = 0; i < 256; ++i) img.get()->plane[0][i] = static_cast<uint8_t>(i);
    ASSERT_EQ(NLS_MPL_LuminanceChange(img.get(), c, nullptr), 0);
    const uint8_t* out = RowPtr(*img, 0, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[255], 255);
    for (int i = 1; i < 256; ++i) EXPECT_GE(out[i], out[i - 1]) << i;
    // The closed form is held to within one level from 6 upwards; below that, just the fixed ends
    // and the rising order are checked.
    for (int i = 6; i < 256; ++i) EXPECT_NEAR(out[i], 255.0 * CurveRef(c, i / 255.0), 1.0) << i;
    // The parameters the levelling uses lift the dark and middle levels.
    if (c <= -1.1) {
      for (int i = 20; i <= 128; ++i) EXPECT_GT(out[i], i) << i;
    }
  }
}

TEST(ImageMatrixLumaChange, WorkedLevels) {
  // For c = -1.7 and level 50, A is about 0.1545 and s about 0.2675, whose logit is -1.007. Then
  // (-1.007 + 1.7) / 2.7 = 0.2566, and times 255 that is 65.4, stored as 65.
  EXPECT_EQ(Bend(-1.7, 50), 65);
  EXPECT_EQ(Bend(-1.7, 128), 139);
}

TEST(ImageMatrixLumaChange, ParametersWithoutACurveChangeNothing) {
  // At 1 the closed form has no value, and 0 is what levelling writes for an image that needs no
  // change. These parameters return 0, as a success, and leave every byte alone.
  for (double c : {0.0, 1.0, double(NAN), double(INFINITY), -double(INFINITY)}) {
    TestImage img(0x802, 33, 9, 3);
    img.FillRandom(5);
    const std::vector<uint8_t> before = img.Snapshot();
    EXPECT_EQ(NLS_MPL_LuminanceChange(img.get(), c, nullptr), 0) << c;
    EXPECT_EQ(img.Snapshot(), before) << c;
  }
  EXPECT_EQ(NLS_MPL_LuminanceChange(nullptr, -1.1, nullptr), 2);
  // Just the format is set, so the size is zero and the plane pointers are null; that is refused
  // with 2 like a null image.
  ImageMatrix empty{};
  empty.format = 0x701;
  EXPECT_EQ(NLS_MPL_LuminanceChange(&empty, -1.1, nullptr), 2);
}

TEST(ImageMatrixLumaChange, BendsEveryByteOfPlaneZeroWhateverTheFormat) {
  // Packed 4:2:2 chroma and the row padding are bent as well; the other planes are not.
  TestImage ref(0x701, 256, 1);
  // With pixel i holding level i, the bent row becomes a lookup table: lut[v] is the result for
  // level v.
  for (int i = 0; i < 256; ++i) ref.get()->plane[0][i] = static_cast<uint8_t>(i);
  ASSERT_EQ(NLS_MPL_LuminanceChange(ref.get(), -1.3, nullptr), 0);
  const uint8_t* lut = RowPtr(*ref, 0, 0);

  TestImage yuyv(0x501, 20, 7, 5);
  FillLevels(yuyv);
  const std::vector<uint8_t> before = yuyv.Snapshot();
  ASSERT_EQ(NLS_MPL_LuminanceChange(yuyv.get(), -1.3, nullptr), 0);
  const std::vector<uint8_t> after = yuyv.Snapshot();
  // The image has at least 40 x 7 = 280 bytes in running order, so all 256 levels are compared,
  // chroma positions included.
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], lut[before[i]]) << i;

  TestImage nv(0x801, 16, 6, 2);
  nv.FillRandom(9);
  std::vector<uint8_t> chroma(RowPtr(*nv, 1, 0), RowPtr(*nv, 1, 0) + nv.matrix().pitch[1] * 3);
  ASSERT_EQ(NLS_MPL_LuminanceChange(nv.get(), -1.3, nullptr), 0);
  EXPECT_EQ(std::memcmp(chroma.data(), RowPtr(*nv, 1, 0), chroma.size()), 0);
}

// ---- chained levelling ----

struct Chain {
  // Owns the images and deletes them in the destructor, while ptrs holds the matrix pointers in
  // the same order for the call. Copying a Chain would delete the images twice, so pass it by
  // reference.
  std::vector<TestImage*> imgs;
  std::vector<ImageMatrix*> ptrs;
  explicit Chain(const std::vector<uint8_t>& levels, int w = 24, int h = 10) {
    for (uint8_t v : levels) {
      imgs.push_back(new TestImage(0x701, w, h, 2));
      imgs.back()->FillConstant(v);
      ptrs.push_back(imgs.back()->get());
    }
  }
  ~Chain() {
    for (TestImage* t : imgs) delete t;
  }
};

TEST(ImageMatrixLumaChange, EqualImagesInAClosedChainKeepLevelZero) {
  Chain chain({90, 90, 90});
  chain.imgs[1]->FillRandom(3);
  chain.imgs[0]->FillRandom(3);
  chain.imgs[2]->FillRandom(3);
  std::vector<uint8_t> before = chain.imgs[1]->Snapshot();
  const ImageRect r{2, 1, 22, 9};
  // A closed chain of three has three joints, the last one leading back to the first image, and
  // each joint takes two areas: six in all. An open chain of three takes four.
  const ImageRect rects[6] = {r, r, r, r, r, r};
  // Starting from 9 shows that the zeros are really written.
  double params[3] = {9, 9, 9};
  HeapLeakCheck leaks;
  ASSERT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 3, params, 1, nullptr), 0);
  for (double p : params) EXPECT_EQ(p, 0.0);
  EXPECT_EQ(chain.imgs[1]->Snapshot(), before);
}

TEST(ImageMatrixLumaChange, ClosedPairSixtyLevelsDarker) {
  Chain chain({160, 100});
  const ImageRect a{12, 0, 24, 10}, b{0, 0, 12, 10};
  const ImageRect rects[4] = {a, b, b, a};
  double params[2];
  ASSERT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 2, params, 1, nullptr), 0);
  EXPECT_EQ(params[0], 0.0);
  // The joint differs by 160 - 100 = 60 levels, which falls in the band from 51 to 80 and gives
  // -1.3. The brighter image keeps parameter 0 and its pixels.
  EXPECT_EQ(params[1], -1.3);
  EXPECT_EQ(LumaAt(*chain.imgs[0]->get(), 5, 5), 160);
  EXPECT_EQ(LumaAt(*chain.imgs[1]->get(), 5, 5), Bend(-1.3, 100));
}

TEST(ImageMatrixLumaChange, StepSizesPickTheParameterBands) {
  struct Case {
    int step;
    double param;
  };
  // Steps sit on both sides of each limit: up to 10 nothing happens, then the bands end at 50, 80
  // and 100, and anything larger takes -1.7.
  const Case cases[] = {{0, 0.0},    {10, 0.0},   {11, -1.1},  {50, -1.1},  {51, -1.3},
                        {80, -1.3},  {81, -1.5},  {100, -1.5}, {101, -1.7}, {200, -1.7}};
  for (const Case& c : cases) {
    // Open chain of two: image 1 is `step` darker than image 0.
    Chain chain({static_cast<uint8_t>(220), static_cast<uint8_t>(220 - c.step)});
    const ImageRect r{0, 0, 24, 10};
    const ImageRect rects[2] = {r, r};
    double params[2];
    ASSERT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 2, params, 0, nullptr), 0);
    EXPECT_EQ(params[0], 0.0) << c.step;
    EXPECT_EQ(params[1], c.param) << c.step;
  }
  // A brighter second image lifts nothing of its own: the darker first one is raised.
  Chain chain({100, 160, 160});
  const ImageRect r{0, 0, 24, 10};
  const ImageRect rects[4] = {r, r, r, r};
  double params[3];
  ASSERT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 3, params, 0, nullptr), 0);
  // Image 0 is 60 levels below its neighbour, the same step as in the closed pair, so the same
  // -1.3 lands on the first image. The equal second joint adds nothing.
  EXPECT_EQ(params[0], -1.3);
  EXPECT_EQ(params[1], 0.0);
  EXPECT_EQ(params[2], 0.0);
}

TEST(ImageMatrixLumaChange, ChainRefusalsAndAllocationFailuresChangeNothing) {
  Chain chain({200, 100, 60});
  const ImageRect r{0, 0, 24, 10};
  ImageRect rects[4] = {r, r, r, r};
  double params[3] = {7, 7, 7};
  const std::vector<uint8_t> before = chain.imgs[2]->Snapshot();
  // A single image has no neighbour, so the call succeeds without touching params; the check for 7
  // further down depends on that.
  EXPECT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 1, params, 1, nullptr), 0);
  EXPECT_EQ(NLS_MPL_ArrayLuminaceAdjust(nullptr, rects, 3, params, 0, nullptr), 2);
  // The images are 24 wide, so a right edge of 25 is one column too far. Areas 2 and 3 belong to
  // the second joint, so the last area has to be checked before anything is written.
  rects[3] = ImageRect{1, 0, 25, 10};  // outside the third image
  EXPECT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 3, params, 0, nullptr), 2);
  rects[3] = r;
  rects[0] = ImageRect{3, 3, 3, 9};  // empty
  EXPECT_EQ(NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 3, params, 0, nullptr), 2);
  rects[0] = r;
  EXPECT_EQ(params[0], 7.0);
  EXPECT_EQ(chain.imgs[2]->Snapshot(), before);

  ManagedBlock mem(1 << 14);
  int allocs = ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        // Level 60 makes the third image the darkest, so it shows whether a failed run had already
        // started to bend pixels. Memory must therefore be obtained before the first image is
        // changed.
        const int res = NLS_MPL_ArrayLuminaceAdjust(chain.ptrs.data(), rects, 3, params, 0, mem);
        if (res != 0) {
          EXPECT_EQ(chain.imgs[2]->Snapshot(), before);
        }
        return res;
      },
      [] {});
  // The number of allocations is fixed at two; a change to how the levelling gets its memory shows
  // up here.
  EXPECT_EQ(allocs, 2);
  EXPECT_NE(chain.imgs[2]->Snapshot(), before);
}

// ---- dimming ----

// Reference product: float(byte) x gain, truncated, low 8 bits.
uint8_t Dim(uint8_t v, float g) {
  // A gain above 1 wraps instead of saturating: 200 x 1.9 = 380 is stored as 380 - 256 = 124. The
  // step through uint32_t matters, because converting a float above 255 straight to uint8_t is
  // undefined.
  const float p = static_cast<float>(v) * g;
  return p <= 0.0f ? 0 : static_cast<uint8_t>(static_cast<uint32_t>(p));
}

TEST(ImageMatrixLumaChange, DimScalesTheAreaOfEachPlane) {
  struct Case {
    uint32_t fmt;
    int w, h;
    ImageRect r;
    bool whole;
  };
  const Case cases[] = {{0x802, 16, 8, {2, 2, 10, 6}, false}, {0x801, 17, 9, {3, 1, 12, 8}, false},
                        {0x802, 7, 5, {0, 0, 7, 5}, true},    {0x801, 9, 7, {1, 3, 9, 7}, false},
                        {0x802, 12, 6, {0, 0, 12, 6}, false}};
  const float g0 = 0.37f, g1 = 0.81f, g2 = 1.9f;  // g2 above 1 shows the low-8-bit wrap
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.fmt << std::dec << " " << c.w << "x" << c.h);
    TestImage img(c.fmt, c.w, c.h, c.whole ? 0 : 2);
    img.FillRandom(c.w * 31 + c.h);
    TestImage orig(c.fmt, c.w, c.h, c.whole ? 0 : 2);
    orig.FillRandom(c.w * 31 + c.h);
    // The whole-image case passes a null area, while c.r still holds the full bounds for the
    // reference below.
    ASSERT_EQ(NLS_MPL_DimAdjust(img.get(), c.whole ? nullptr : &c.r, g0, g1, g2, nullptr), 0);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const bool in = x >= c.r.left && x < c.r.right && y >= c.r.top && y < c.r.bottom;
        const uint8_t v = LumaAt(*orig, x, y);
        ASSERT_EQ(LumaAt(*img, x, y), in ? Dim(v, g0) : v) << x << "," << y;
      }
    // Chroma rows top / 2 onwards, one per two area rows, within the h / 2 rows of the plane;
    // pairs from the left column's pair over the area's width rounded up to pairs.
    const int rows = c.h >> 1, w = c.r.right - c.r.left;
    const int row0 = c.r.top / 2, row1 = std::min(rows, row0 + (c.r.bottom - c.r.top + 1) / 2);
    // The area's width is rounded up, not its right edge. For left 3 and right 12 the width 9
    // becomes 10 and the bytes run from 2 to 11; for left 1 and right 9 they run from 0 to 7, so
    // byte 8 stays. The cap at c.w matters for 7 columns, where the width rounds to 8.
    const int byte0 = 2 * (c.r.left / 2), byte1 = std::min(c.w, byte0 + ((w + 1) & ~1));
    for (int j = 0; j < rows; ++j)
      for (int b = 0; b < c.w; ++b) {
        const bool in = j >= row0 && j < row1 && b >= byte0 && b < byte1;
        const uint8_t v = RowPtr(*orig, 1, j)[b];
        // Even chroma bytes take the second gain and odd ones the third, for both formats.
        ASSERT_EQ(RowPtr(*img, 1, j)[b], in ? Dim(v, (b & 1) ? g2 : g1) : v) << j << "," << b;
      }
  }
}

TEST(ImageMatrixLumaChange, DimHalvesLumaAndLeavesOtherFormatsAlone) {
  TestImage nv(0x802, 20, 10, 4);
  nv.FillRandom(8);
  TestImage orig(0x802, 20, 10, 4);
  orig.FillRandom(8);
  const ImageRect r{4, 2, 14, 8};
  ASSERT_EQ(NLS_MPL_DimAdjust(nv.get(), &r, 0.5f, 1.0f, 1.0f, nullptr), 0);
  // With gain 0.5 the truncated product equals integer division by 2, so 101 becomes 50. Chroma
  // gains of 1.0 must give back the same bytes.
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) ASSERT_EQ(LumaAt(*nv, x, y), LumaAt(*orig, x, y) / 2);
  EXPECT_EQ(std::memcmp(RowPtr(*nv, 1, 0), RowPtr(*orig, 1, 0), nv.matrix().pitch[1] * 5), 0);

  // Unlike the linear luma gains, dimming answers 0 for a format it does not handle and leaves the
  // image as it was.
  for (uint32_t fmt : {0x601u, 0x701u, 0x501u, 0x803u}) {
    TestImage img(fmt, 16, 8, 2);
    img.FillRandom(fmt);
    const std::vector<uint8_t> before = img.Snapshot();
    EXPECT_EQ(NLS_MPL_DimAdjust(img.get(), nullptr, 0.5f, 0.5f, 0.5f, nullptr), 0);
    EXPECT_EQ(img.Snapshot(), before) << std::hex << fmt;
  }
  const std::vector<uint8_t> before = nv.Snapshot();
  // One area ends a column past the width of 20; the other has its right edge before its left.
  // Both are refused with 2.
  const ImageRect outside{4, 2, 21, 8}, negative{4, 2, 3, 8};
  EXPECT_EQ(NLS_MPL_DimAdjust(nv.get(), &outside, 0.5f, 1.0f, 1.0f, nullptr), 2);
  EXPECT_EQ(NLS_MPL_DimAdjust(nv.get(), &negative, 0.5f, 1.0f, 1.0f, nullptr), 2);
  EXPECT_EQ(NLS_MPL_DimAdjust(nullptr, nullptr, 0.5f, 1.0f, 1.0f, nullptr), 2);
  // Gains that no byte can use: negative, NaN, huge.
  const ImageRect some{0, 0, 4, 2};
  // All three give 0, so a product too large for an integer does not follow the low-8-bit rule.
  // Column 5 lies outside the four-column area and keeps its value from the snapshot.
  EXPECT_EQ(NLS_MPL_DimAdjust(nv.get(), &some, -1.0f, NAN, 1e30f, nullptr), 0);
  EXPECT_EQ(LumaAt(*nv, 0, 0), 0);
  EXPECT_EQ(RowPtr(*nv, 1, 0)[0], 0);
  EXPECT_EQ(RowPtr(*nv, 1, 0)[1], 0);
  EXPECT_EQ(LumaAt(*nv, 5, 0), before[5]);
}

}  // namespace
