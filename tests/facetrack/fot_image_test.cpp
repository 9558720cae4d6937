// Small image utilities of the face modules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumi_face_outline.h"
#include "mem_checks.h"

namespace {

// Owns one image for the length of a test and releases it on scope exit. The accessors step by the
// width, so rows carry no padding, and they check no bounds. at32 is only for types with four-byte
// elements, such as type 2.
struct Img {
  PlainImage* im;
  explicit Img(int w, int h, int type = 0) : im(CreateImage(nullptr, w, h, type)) {}
  ~Img() { ReleaseImage(nullptr, im); }
  uint8_t& at(int x, int y) { return static_cast<uint8_t*>(im->data)[y * im->width + x]; }
  int32_t& at32(int x, int y) { return static_cast<int32_t*>(im->data)[y * im->width + x]; }
};

TEST(FotImage, CreateRefusesBadSizesAndSizesElementsByType) {
  lumitest::HeapLeakCheck leaks;
  EXPECT_EQ(CreateImage(nullptr, 0, 5, 0), nullptr);
  EXPECT_EQ(CreateImage(nullptr, 5, 0, 0), nullptr);
  EXPECT_EQ(CreateImage(nullptr, 5, 5, -1), nullptr);
  // 65536 x 65536 is 2^32 elements before the element size is even applied. A count kept in 32
  // bits would wrap to 0 and look like a tiny image.
  EXPECT_EQ(CreateImage(nullptr, 0x10000, 0x10000, 2), nullptr);  // more than the 32-bit range
  // Pixels follow the record and are zeroed; the block holds exactly width x height elements
  // of the type's size (guard bytes behind each block catch any overrun on free).
  struct Case { int type; int elem; } cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 4}, {5, 1}};
  for (const Case& c : cases) {
    // A new block for each type, so the live byte count below covers this one image alone. For
    // type 1 that is the record plus 21 x 2 = 42 bytes.
    lumitest::ManagedBlock block(1 << 16);
    PlainImage* im = CreateImage(block, 7, 3, c.type);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(im->data), reinterpret_cast<uint8_t*>(im) + sizeof(PlainImage));
    EXPECT_EQ(MMemTestLiveBytes(block), static_cast<long long>(sizeof(PlainImage) + 21 * c.elem)) << c.type;
    const uint8_t* p = static_cast<uint8_t*>(im->data);
    for (int i = 0; i < 21 * c.elem; ++i) ASSERT_EQ(p[i], 0);
    // Takes the address of the pointer so that it can clear it. A null address is accepted as
    // well, as the last call shows.
    ReleaseImageChar(block, &im);
    EXPECT_EQ(im, nullptr);
  }
  ReleaseImageChar(nullptr, nullptr);
}

TEST(FotImage, HeaderSettersPointAtPixelsInsideTheBuffer) {
  // Aligned because its start is used as a PlainImage record. The 24 bytes behind the record hold
  // 3 x 2 pixels of four bytes, while setImageChar needs only six of them.
  alignas(8) uint8_t buffer[sizeof(PlainImage) + 4 * 6];
  PlainImage* im = nullptr;
  setImageChar(&im, buffer, 3, 2);
  ASSERT_EQ(im, reinterpret_cast<PlainImage*>(buffer));
  EXPECT_EQ(static_cast<uint8_t*>(im->data), buffer + sizeof(PlainImage));
  // The same buffer now gets four-byte pixels, and their end must fall exactly on the buffer's
  // end. The record lives in the buffer, so there is nothing to release.
  setImage(&im, buffer, 3, 2);
  EXPECT_EQ(static_cast<uint8_t*>(im->data) + 4 * 6, buffer + sizeof(buffer));
}

TEST(FotImage, OneDimensionalFilterAgainstDirectSums) {
  Img src(9, 7), dst(9, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) src.at(x, y) = static_cast<uint8_t>((x * 37 + y * 91) % 256);
  const int32_t k[3] = {1, 3, 1};
  for (int dir = 0; dir < 2; ++dir) {
    // 77 marks pixels the filter leaves alone; it is filled in again for each direction.
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) dst.at(x, y) = 77;
    Filter1D(dst.im, src.im, k, 3, dir);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        // A three-tap kernel lacks a neighbour on the first and last column (direction 0) or row
        // (direction 1), and those pixels keep their old value.
        const bool edge = dir == 0 ? (x == 0 || x == 8) : (y == 0 || y == 6);
        if (edge) {
          EXPECT_EQ(dst.at(x, y), 77) << "border written " << x << "," << y;
          continue;
        }
        const int a = dir == 0 ? src.at(x - 1, y) : src.at(x, y - 1);
        const int b = src.at(x, y);
        const int c = dir == 0 ? src.at(x + 1, y) : src.at(x, y + 1);
        // The sum is divided by the kernel's total, 5, and truncated. In row 0 at x = 6 the inputs
        // are 185, 222 and 3: (185 + 666 + 3) / 5 = 170.
        EXPECT_EQ(dst.at(x, y), (a + 3 * b + c) / 5);
      }
  }
  // A zero-sum kernel, a size mismatch or a null kernel does nothing.
  const int32_t zero[3] = {1, -2, 1};
  Img other(8, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) dst.at(x, y) = 5;
  // The weights add up to 0, which cannot serve as the divisor.
  Filter1D(dst.im, src.im, zero, 3, 0);
  Filter1D(dst.im, src.im, nullptr, 3, 0);
  Filter1D(other.im, src.im, k, 3, 0);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(dst.at(x, y), 5);
}

TEST(FotImage, SmoothingModes) {
  Img src(9, 9), dst(9, 9);
  src.at(4, 4) = 180;
  // Mode 2 has to wipe out a lone bright pixel instead of spreading it, as a median filter would.
  ASSERT_EQ(smooth_img(dst.im, src.im, 2), 0);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(dst.at(x, y), 0);
  // Mode 1 is a 3 x 3 mean: each window holding the bright pixel gives 180 / 9 = 20. Only the
  // interior is compared.
  ASSERT_EQ(smooth_img(dst.im, src.im, 1), 0);
  for (int y = 1; y < 8; ++y)
    for (int x = 1; x < 8; ++x) EXPECT_EQ(dst.at(x, y), (std::abs(x - 4) <= 1 && std::abs(y - 4) <= 1) ? 20 : 0);
  // Mode 3: rows into the destination, then columns back into the source.
  ASSERT_EQ(smooth_img(dst.im, src.im, 3), 0);
  // The row pass leaves 108 in the centre and 36 beside it. The column pass then gives 108 * 3 / 5
  // = 64 and, diagonally, 36 / 5 = 7, truncating each time. This mode comes last because it
  // overwrites the source.
  EXPECT_EQ(dst.at(4, 4), 180 * 3 / 5);
  EXPECT_EQ(dst.at(3, 4), 180 / 5);
  EXPECT_EQ(src.at(4, 4), (180 * 3 / 5) * 3 / 5);
  EXPECT_EQ(src.at(3, 3), (180 / 5) / 5);
  EXPECT_EQ(smooth_img(nullptr, src.im, 1), 7);
  Img small(5, 5);
  EXPECT_EQ(smooth_img(small.im, src.im, 1), 7);  // a destination smaller than the source
}

TEST(FotImage, MagnitudeSuppressionAndItsRefusals) {
  Img m(6, 5, 2);
  auto fill = [&] {
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) m.at32(x, y) = 5 + 10 * x;  // 5 15 25 35 45 55
  };
  fill();
  // From row 3 down, 5 survives while 15 and above are cleared, a lower cut than the column
  // variant applies.
  EXPECT_EQ(smooth_grad_y(m.im, 3), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(m.at32(x, y), (y >= 3 && x >= 1) ? 0 : 5 + 10 * x);
  fill();
  // Column 2 (25) stays, 35 and 45 are cleared, and column 5 stays because the end is exclusive.
  EXPECT_EQ(smooth_grad_x(m.im, 2, 5), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(m.at32(x, y), (x >= 3 && x < 5) ? 0 : 5 + 10 * x);
  fill();
  // An empty range is valid and must change nothing: the image is not refilled before the next
  // call, whose check covers every pixel.
  EXPECT_EQ(smooth_grad_x(m.im, 0, 0), 0);
  // The column range starts at 0, yet 5, 15 and 25 survive, so the value decides as well as the
  // region.
  EXPECT_EQ(smooth_grad_xy(m.im, 0, 5, 1, 3), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(m.at32(x, y), (x >= 3 && x < 5 && y >= 1 && y < 3) ? 0 : 5 + 10 * x);
  // Each pair breaks one limit. An end equal to the width, 6, is refused although ends are
  // exclusive; the same holds for the row end of 5 in the last check.
  struct Bad { int a, b; } bad[] = {{-3, 2}, {6, 2}, {0, -1}, {0, 6}};
  for (const Bad& b : bad) EXPECT_EQ(smooth_grad_x(m.im, b.a, b.b), 1);
  EXPECT_EQ(smooth_grad_y(m.im, -1), 1);
  EXPECT_EQ(smooth_grad_y(m.im, 5), 1);
  EXPECT_EQ(smooth_grad_y(nullptr, 0), 1);
  EXPECT_EQ(smooth_grad_xy(m.im, 0, 2, 0, 5), 1);
}

TEST(FotImage, LineClearingStaysInsideTheImage) {
  Img m(40, 30, 2);
  auto fill = [&] {
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) m.at32(x, y) = 1;
  };
  fill();
  // A steep line at x = 20: rows 5..24 lose pixels 18..24.
  EXPECT_EQ(set_line(m.im, 20.0f, 25.0f, 20.0f, 5.0f), 0);
  // The band is lopsided, two pixels to the left of the line and four to the right. Row 5 is
  // cleared but row 25, the other end point, is not.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) EXPECT_EQ(m.at32(x, y), (y >= 5 && y < 25 && x >= 18 && x <= 24) ? 0 : 1);
  // Far outside and through the corners: nothing is written out of bounds (ASan watches).
  fill();
  // Coordinates outside the image are no error: the call still returns 0.
  EXPECT_EQ(zero2edge(m.im, -1e9f, -5.0f, 1e9f, 3.0f, 50.0f, 1e8f, -20.0f, 40.0f), 0);
  EXPECT_EQ(set_line(nullptr, 0, 0, 1, 1), 1);
}

TEST(FotImage, NearestAndBilinearResizes) {
  Img s(10, 10), d(20, 20);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) s.at(x, y) = static_cast<uint8_t>(10 * y + x);
  ASSERT_EQ(ResizeImageChar(d.im, s.im), 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      // Half the destination index, rounded up at .5 and clamped: x = 1 reads column 1, and x = 19
      // would read column 10, so it takes 9.
      const int sy = std::min(9, (y + 1) / 2), sx = std::min(9, (x + 1) / 2);
      EXPECT_EQ(d.at(x, y), 10 * sy + sx);
    }
  EXPECT_EQ(d.at(0, 19), 90);
  EXPECT_EQ(ResizeImageChar(nullptr, s.im), -1);
  // Bilinear on a plane a*x + b*y + c reproduces the plane inside the source's span.
  PlainImage* fs = CreateImage(nullptr, 8, 6, 3);
  PlainImage* fd = CreateImage(nullptr, 16, 12, 3);
  float* sp = static_cast<float*>(fs->data);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) sp[y * 8 + x] = 2.0f * x - 3.0f * y + 1.0f;
  ASSERT_EQ(ResizeImageBili(fd, fs), 0);
  const float* dp = static_cast<float*>(fd->data);
  // Stops at row 9 and column 13, which map to 4.5 and 6.5 and still have a source neighbour on
  // both sides. Row 11 would map to 5.5, past the last source row.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 14; ++x) EXPECT_NEAR(dp[y * 16 + x], 2.0f * (x * 0.5f) - 3.0f * (y * 0.5f) + 1.0f, 1e-4);
  ReleaseImage(nullptr, fs);
  ReleaseImage(nullptr, fd);
}

TEST(FotImage, BgrToGreyAndRegionCopy) {
  // 36 bytes of pixels, three rows with a pitch of 12, plus 5 spare bytes.
  std::vector<uint8_t> bgr(3 * 4 * 3 + 5);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>(i * 19);
  FaceOutlineImage src = {0x201, bgr.data(), 4, 3, 12};
  Img g(4, 3);
  ASSERT_EQ(bgr2gray(g.im, &src), 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t* p = &bgr[y * 12 + 3 * x];
      const double ref = 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
      // The tolerance leaves room for integer weights and rounding in the conversion.
      EXPECT_NEAR(g.at(x, y), ref, 1.2);
    }
  src.format = 0x801;
  EXPECT_EQ(bgr2gray(g.im, &src), -2);
  // The valid format is restored first, so that the next refusal can only come from the width.
  src.format = 0x201;
  src.width = 3;  // smaller than the destination: refused, not overread
  EXPECT_EQ(bgr2gray(g.im, &src), -1);
  Img roi(3, 3);
  // The 3 x 3 region starts at (2, 1) in a 4 x 3 image, so only columns 2 to 3 and rows 1 to 2
  // exist; the rest must read 0.
  ClipImageROI(roi.im, g.im, 2, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(roi.at(x, y), (2 + x < 4 && 1 + y < 3) ? g.at(2 + x, 1 + y) : 0);
}

}  // namespace
