/*
 * Tests the two calls that turn an image record into a view by moving its plane pointers, without
 * copying pixels. NLS_MPL_ResetMatrixByRect also sets the size to the rectangle, while
 * NLS_MPL_ResetPixelStartPointer moves the pointers by the same amounts and keeps the size. Most
 * checks use records from Fake and compare addresses before and after; one reads real pixels
 * through a view.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "lumi_imagematrix.h"

namespace {

// A record whose planes are fake addresses far apart, so the moves can be read off.
// The width is one the pitches hold (a view refuses a parent whose pitch is short).
ImageMatrix Fake(uint32_t f, int32_t p0, int32_t p1, int32_t p2, int32_t width = 32) {
  // The arena is shared by all records made here. It serves as a base for addresses, and no pixel
  // is read from it.
  static uint8_t arena[3][1 << 16];
  ImageMatrix m{};
  m.format = f;
  m.width = width;
  m.height = 480;
  for (int k = 0; k < 3; ++k) m.plane[k] = arena[k] + 4096;
  m.pitch[0] = p0;
  m.pitch[1] = p1;
  m.pitch[2] = p2;
  return m;
}

struct ViewCase {
  uint32_t format;
  ImageRect rect;
  int32_t pitch[3];
  // The expected distance of each plane pointer in bytes; an unused plane stays at 0.
  int64_t move[3];
};

TEST(ImageMatrixViews, RectangleMovesEveryPlaneToItsCorner) {
  // Chroma moves are rounded down to the sample that covers the corner. For 0x802 at (3, 5) luma
  // moves 5 rows and 3 bytes, chroma 5 / 2 = 2 rows and 2 bytes, the start of the pair. In 0x509
  // pixel 3 lies at byte 5 and pixel 4 at byte 8, so both parities are listed.
  const ViewCase cases[] = {
      {0x802, {3, 5, 11, 9}, {640, 640, 0}, {5 * 640 + 3, 2 * 640 + 2, 0}},
      {0x601, {4, 6, 20, 30}, {640, 320, 320}, {3844, 3 * 320 + 2, 3 * 320 + 2}},
      {0x603, {5, 3, 9, 7}, {64, 32, 32}, {3 * 64 + 5, 3 * 32 + 2, 3 * 32 + 2}},
      {0x602, {5, 3, 9, 7}, {64, 64, 64}, {3 * 64 + 5, 1 * 64 + 5, 1 * 64 + 5}},
      {0x803, {5, 3, 9, 7}, {64, 64, 0}, {3 * 64 + 5, 3 * 64 + 4, 0}},
      {0x701, {7, 2, 9, 4}, {50, 0, 0}, {2 * 50 + 7, 0, 0}},
      {0x501, {3, 2, 9, 4}, {100, 0, 0}, {2 * 100 + 6, 0, 0}},
      {0x509, {3, 2, 9, 4}, {100, 0, 0}, {2 * 100 + 5, 0, 0}},
      {0x509, {4, 2, 9, 4}, {100, 0, 0}, {2 * 100 + 8, 0, 0}},
      {0x105, {3, 1, 9, 4}, {100, 0, 0}, {100 + 6, 0, 0}},
      {0x204, {3, 1, 9, 4}, {100, 0, 0}, {100 + 9, 0, 0}},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.format);
    ImageMatrix m = Fake(c.format, c.pitch[0], c.pitch[1], c.pitch[2]);
    const ImageMatrix before = m;
    ASSERT_EQ(NLS_MPL_ResetMatrixByRect(&m, &c.rect), 0);
    EXPECT_EQ(m.width, c.rect.right - c.rect.left);
    EXPECT_EQ(m.height, c.rect.bottom - c.rect.top);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(m.plane[k] - before.plane[k], c.move[k]) << "plane " << k;
    EXPECT_EQ(m.pitch[0], before.pitch[0]);

    ImageMatrix q = before;
    // The same corner must give the same moves here, but with the size left alone.
    ASSERT_EQ(NLS_MPL_ResetPixelStartPointer(&q, c.rect.left, c.rect.top), 0);
    EXPECT_EQ(q.width, before.width);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(q.plane[k] - before.plane[k], c.move[k]) << "plane " << k;
  }
}

TEST(ImageMatrixViews, RefusedFormatsAndNullArguments) {
  const ImageRect r{2, 2, 10, 6};
  for (uint32_t f : {0x604u, 0x608u, 0xC01u, 0x302u, 0x804u}) {
    ImageMatrix m = Fake(f, 64, 64, 64);
    const ImageMatrix before = m;
    EXPECT_EQ(NLS_MPL_ResetMatrixByRect(&m, &r), 3);
    EXPECT_EQ(m.width, 8) << "the size is written before the format is looked at";
    EXPECT_EQ(m.height, 4);
    EXPECT_EQ(m.plane[0], before.plane[0]);
    // Unlike the rectangle call, this one has no size to write, so a refused format leaves the
    // whole record unchanged.
    ImageMatrix q = before;
    EXPECT_EQ(NLS_MPL_ResetPixelStartPointer(&q, 2, 2), 3);
    EXPECT_EQ(std::memcmp(&q, &before, sizeof q), 0);
  }
  ImageMatrix m = Fake(0x802, 64, 64, 0);
  const ImageMatrix before = m;
  // A null rectangle means the whole image: success with nothing changed.
  EXPECT_EQ(NLS_MPL_ResetMatrixByRect(&m, nullptr), 0);
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  EXPECT_EQ(NLS_MPL_ResetMatrixByRect(nullptr, &r), 2);
  EXPECT_EQ(NLS_MPL_ResetPixelStartPointer(nullptr, 1, 1), 2);
}

TEST(ImageMatrixViews, ViewReadsTheParentsPixels) {
  uint8_t y[16 * 8], uv[16 * 4];
  // The 128 values are all different, so a wrong offset cannot hit the right value by chance.
  for (int i = 0; i < 16 * 8; ++i) y[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16 * 4; ++i) uv[i] = static_cast<uint8_t>(200 + i);
  int32_t pitches[2] = {16, 16};
  uint8_t* planes[2] = {y, uv};
  ImageMatrix m{};
  NLS_MPL_ResetMatrix(&m, 0x802, 16, 8, pitches, planes);
  const ImageRect r{5, 3, 9, 7};
  ASSERT_EQ(NLS_MPL_ResetMatrixByRect(&m, &r), 0);
  EXPECT_EQ(m.plane[0][0], y[3 * 16 + 5]);
  // The view keeps the parent's pitch, so one pitch plus 1 is view pixel (1, 1), which is parent
  // pixel (6, 4).
  EXPECT_EQ(m.plane[0][m.pitch[0] + 1], y[4 * 16 + 6]);
  // Pixel (5, 3) has its chroma in the pair at byte 4 of chroma row 1.
  EXPECT_EQ(m.plane[1][0], uv[16 + 4]);
}

TEST(ImageMatrixViews, RectanglesAndCornersOffTheImageAreRefusedUnchanged) {
  // The record is 640 x 480; a view's rectangle must lie on it with its sides in order, and a
  // corner may move at most the record's own extent either way (for work from a far edge).
  const ImageRect rects[] = {
      {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, {-1, 0, 10, 10},  {0, -1, 10, 10},
      {10, 0, 9, 10},  {0, 10, 10, 9},  {0, 0, 641, 480},  {0, 0, 640, 481},
      {INT32_MIN, 0, INT32_MAX, 10}, {0, 0, INT32_MAX, INT32_MAX},
  };
  const int32_t corners[][2] = {{641, 0}, {0, 481}, {-641, 0}, {0, -481}, {INT32_MIN, INT32_MIN},
                                {INT32_MAX, 0}, {0, INT32_MAX}};
  for (uint32_t f : {0x701u, 0x601u, 0x603u, 0x802u, 0x803u, 0x501u, 0x509u, 0x105u, 0x204u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << f);
    // Three bytes per column is enough for 0x204, the widest pixel in the list, so a refusal comes
    // from the rectangle or corner and not from a short pitch.
    const ImageMatrix before = Fake(f, 3 * 640, 3 * 640, 3 * 640, 640);
    for (const ImageRect& r : rects) {
      ImageMatrix m = before;
      EXPECT_EQ(NLS_MPL_ResetMatrixByRect(&m, &r), RES_INVALID_ARG) << r.left << "," << r.top << "," << r.right
                                                                   << "," << r.bottom;
      // A bad rectangle is refused before the size is written, in contrast to a refused format.
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    }
    for (const auto& c : corners) {
      ImageMatrix m = before;
      EXPECT_EQ(NLS_MPL_ResetPixelStartPointer(&m, c[0], c[1]), RES_INVALID_ARG) << c[0] << "," << c[1];
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    }
    // The far edges themselves, and back, are fine.
    ImageMatrix m = before;
    // The limits stay those of the record because this call does not change its size. The four
    // moves cancel out, so the record must end as it began.
    ASSERT_EQ(NLS_MPL_ResetPixelStartPointer(&m, 640, 0), 0);
    ASSERT_EQ(NLS_MPL_ResetPixelStartPointer(&m, -640, 0), 0);
    ASSERT_EQ(NLS_MPL_ResetPixelStartPointer(&m, 0, 480), 0);
    ASSERT_EQ(NLS_MPL_ResetPixelStartPointer(&m, 0, -480), 0);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    // A rectangle may have no area, even at the far corner.
    const ImageRect whole{0, 0, 640, 480}, empty{640, 480, 640, 480};
    m = before;
    EXPECT_EQ(NLS_MPL_ResetMatrixByRect(&m, &whole), 0);
    m = before;
    EXPECT_EQ(NLS_MPL_ResetMatrixByRect(&m, &empty), 0);
  }
}

}  // namespace
