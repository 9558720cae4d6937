// Records and rectangles that the matrix calls must refuse before touching a pixel: a
// rectangle off the image or with its sides reversed, a pitch too short for its row, a chroma
// pitch shorter than the step the call derives from pitch 0. Each is refused with 2 and
// leaves both images as they were, with no block left behind.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "lumi_colorconv.h"
#include "lumi_imagematrix.h"
#include "lumi_resize.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::TestImage;

namespace {

std::vector<uint8_t> Bytes(const TestImage& img) {
  std::vector<uint8_t> out;
  const ImageMatrix& m = img.matrix();
  for (int k = 0; k < img.planes(); ++k)
    out.insert(out.end(), m.plane[k], m.plane[k] + static_cast<size_t>(m.pitch[k]) * img.shape(k).rows);
  return out;
}

struct Case {
  const char* what;
  uint32_t format;
  int plane;      // plane whose pitch is changed (-1: none)
  int32_t pitch;  // its new pitch (-1: one byte short of its row)
  ImageRect rect;
  bool useRect;
  std::function<int(ImageMatrix*, const ImageRect*, ImageMatrix*)> call;  // (image, rect, second image)
};

TEST(MatrixInputs, CallsRefuseRectanglesOffTheImageAndShortPitches) {
  const uint8_t color[3] = {1, 2, 3};
  const ImageRect inverted{20, 0, 0, 10}, outside{0, 0, 41, 30}, wrapped{INT32_MAX, 0, INT32_MIN, 10};
  auto fill = [&](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_InitializeColor(m, r, color, nullptr); };
  auto crop = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) {
    ImageMatrix d{};
    const int rc = NLS_MPL_CropMatrix(m, r, &d, nullptr);
    NLS_MPL_ReleasePixelBuffer(&d, nullptr);
    return rc;
  };
  auto scan_to = [](ImageMatrix* m, const ImageRect* r, ImageMatrix* other) {
    return NLS_MPL_ScanMatrixToMatrix(other, nullptr, m, r, nullptr);
  };
  auto flip = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_FilpMatrix(m, r, 2, nullptr); };
  auto mirror = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_FilpMatrix(m, r, 1, nullptr); };
  auto sharpen = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_Sharppen(m, r, 50, nullptr); };
  auto cross = [&](ImageMatrix* m, const ImageRect* r, ImageMatrix*) {
    const float pts[4] = {3, 3, 30, 20};
    return NLS_MPL_AddCrossArray(m, r, pts, 2, 1, 9, color);
  };
  auto view_fill = [&](ImageMatrix* m, const ImageRect* r, ImageMatrix*) {
    ImageMatrix v = *m;
    const int rc = NLS_MPL_ResetMatrixByRect(&v, r);
    return rc != 0 ? rc : NLS_MPL_InitializeColor(&v, nullptr, color, nullptr);
  };
  auto add_ramp = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_LinearAddY(m, r, 40, 1, nullptr); };
  auto dim = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) { return NLS_MPL_DimAdjust(m, r, 0.5f, 0.5f, 0.5f, nullptr); };
  auto profile = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) {
    std::vector<uint32_t> p(64);
    return NLS_MPL_ProjectSingle_Hori(m, r, p.data());
  };
  auto difference = [](ImageMatrix* m, const ImageRect* r, ImageMatrix* other) {
    std::vector<uint8_t> out(40 * 30);
    return NLS_MPL_LuminanceDifferenceMatrix(other, m, nullptr, r, 0, 0, out.data(), nullptr);
  };
  auto reduce = [](ImageMatrix* m, const ImageRect* r, ImageMatrix*) {
    ImageMatrix d{};
    std::vector<uint8_t> block(20 * 15);
    NLS_MPL_InitializeMatrixSize(&d, PIXFMT_GRAY, 20, 15);
    d.format = PIXFMT_GRAY;
    d.plane[0] = block.data();
    return NLS_MPL_LuminanceScaleMatrix_Pow2(m, r, &d, nullptr);
  };
  const ImageRect right_part{34, 10, 40, 30};
  const Case cases[] = {
      {"fill, short chroma pitch", 0x601, 2, -1, {}, false, fill},
      {"fill, sides reversed", 0x701, -1, 0, wrapped, true, fill},
      {"crop, rectangle off the image", 0x802, -1, 0, outside, true, crop},
      {"crop, sides reversed", 0x701, -1, 0, inverted, true, crop},
      {"crop, short luma pitch", 0x701, 0, -1, {}, false, crop},
      {"area copy into a rectangle off the image", 0x601, -1, 0, outside, true, scan_to},
      {"area copy, chroma pitch below half the luma pitch", 0x601, 1, 19, {}, false, scan_to},
      {"flip, short chroma pitch", 0x802, 1, -1, {}, false, flip},
      {"mirror, negative pitch", 0x601, 0, INT32_MIN, {}, false, mirror},
      {"sharpen, short pitch", 0x501, 0, -1, {}, false, sharpen},
      {"crosses, short chroma pitch", 0x601, 1, -1, {}, false, cross},
      {"view of an image whose chroma pitch is short", 0x601, 2, -1, right_part, true, view_fill},
      {"luma ramp, short pitch", 0x501, 0, -1, {}, false, add_ramp},
      {"dimming, short chroma pitch", 0x802, 1, -1, {}, false, dim},
      {"profile, short pitch", 0x701, 0, -1, {}, false, profile},
      {"difference, negative pitch", 0x701, 0, INT32_MIN, {}, false, difference},
      {"scaling, sides reversed", 0x701, -1, 0, wrapped, true, reduce},
  };
  HeapLeakCheck leaks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestImage img(c.format, 40, 30, 0), other(c.format, 40, 30, 0);
    img.FillRandom(7);
    other.FillRandom(8);
    ImageMatrix m = img.matrix();
    if (c.plane >= 0) m.pitch[c.plane] = c.pitch == -1 ? img.shape(c.plane).bytes - 1 : c.pitch;
    const std::vector<uint8_t> before = Bytes(img);
    EXPECT_EQ(c.call(&m, c.useRect ? &c.rect : nullptr, other.get()), RES_INVALID_ARG);
    EXPECT_EQ(Bytes(img), before);
  }
}

TEST(MatrixInputs, HugeRampAmountsSaturateLikeLargeOnes) {
  // Ramp entries beyond 255 all saturate: the largest amount gives what 2^20 gives, and the
  // first column of a rising ramp is left alone.
  TestImage a(0x701, 40, 30), b(0x701, 40, 30);
  a.FillRandom(3);
  b.FillRandom(3);
  const std::vector<uint8_t> before = Bytes(a);
  ASSERT_EQ(NLS_MPL_LinearAddY(a.get(), nullptr, INT32_MAX, 1, nullptr), 0);
  ASSERT_EQ(NLS_MPL_LinearAddY(b.get(), nullptr, 1 << 20, 1, nullptr), 0);
  EXPECT_EQ(Bytes(a), Bytes(b));
  for (int32_t y = 0; y < 30; ++y) {
    EXPECT_EQ(lumitest::LumaAt(*a, 0, y), before[static_cast<size_t>(y) * a.matrix().pitch[0]]);
    EXPECT_EQ(lumitest::LumaAt(*a, 39, y), 255);
  }
}

TEST(MatrixInputs, AreaCopiesOfRecordsAsTallAsI32HoldsRoundWithoutWrapping) {
  // Records that claim INT32_MAX rows (and have no planes): the copy rounds its chroma rows
  // and bytes up in 64 bits and refuses the missing planes.
  for (uint32_t f : {0x701u, 0x601u, 0x801u}) {
    ImageMatrix a{}, b{};
    a.format = b.format = f;
    a.width = b.width = INT32_MAX;
    a.height = b.height = INT32_MAX;
    EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(&a, nullptr, &b, nullptr, nullptr), RES_INVALID_ARG) << std::hex << f;
  }
}

TEST(MatrixInputs, LumaCopiesIntoAnyRecordNeedRowsThatHoldThem) {
  // A gray source goes into plane 0 of any record, also one of a format the layout checks do
  // not cover: a destination row shorter than the copied bytes is refused, nothing written.
  std::vector<uint8_t> src(29 * 12, 7), dst(1 + 16, 0xEE);
  for (int32_t pitch : {0, 18, -19}) {
    ImageMatrix a{}, b{};
    a.format = PIXFMT_GRAY;
    a.width = 29;
    a.height = 12;
    a.plane[0] = src.data();
    a.pitch[0] = 29;
    b.format = 0x302;
    b.width = 19;
    b.height = 43;
    b.plane[0] = dst.data();
    b.pitch[0] = pitch;
    EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(&a, nullptr, &b, nullptr, nullptr), RES_INVALID_ARG) << pitch;
    for (uint8_t v : dst) EXPECT_EQ(v, 0xEE);
  }
}

TEST(MatrixInputs, RecordsWhoseRowsLeave32BitsAreNotLaidOut) {
  HeapLeakCheck leaks;
  for (uint32_t f : {0x501u, 0x101u, 0x201u}) {
    ImageMatrix m{};
    EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, f, 1140850688, 2, 0, nullptr, 1, 1, nullptr), RES_INVALID_ARG);
    EXPECT_EQ(m.plane[0], nullptr);
  }
}

TEST(MatrixInputs, Nv21ResizersRefuseAChromaPitchBelowTheLumaPitch) {
  // The matrix-form NV21 resizers step both planes by the luma pitch.
  TestImage src(0x802, 53, 53, 1), dst(0x802, 53, 61, 5);
  src.FillRandom(1);
  ImageMatrix d = dst.matrix();
  d.pitch[1] = d.pitch[0] - 4;
  std::vector<uint8_t> buf(12 * 64);
  const std::vector<uint8_t> before = Bytes(dst);
  EXPECT_EQ(mcvResizeNV21Bilinear(buf.data(), static_cast<uint32_t>(buf.size()), src.get(), &d), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(mcvResizeNV21Nearest(buf.data(), static_cast<uint32_t>(buf.size()), src.get(), &d), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(Bytes(dst), before);
}

}  // namespace
