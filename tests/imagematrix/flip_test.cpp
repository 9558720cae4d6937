/*
 * Checks the in-place mirror (mode 1, left to right) and flip (mode 2, top to bottom) of an area
 * or a whole image. The sweep compares luma and chroma of each pixel with the pixel it should have
 * come from, read from a second image made with the same seed. Applying a mode twice must restore
 * the image, and small rows are spelled out in bytes. The rest covers odd heights, refusals and
 * failed memory, where the image must stay as it was.
 */
#include <gtest/gtest.h>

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
using lumitest::UVAt;

namespace {

// Formats the call accepts. 0x509 is packed as well, but RefusalsLeaveTheImageAlone expects 3 for
// it.
const uint32_t kFlippable[] = {0x601, 0x605, 0x801, 0x802, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508};

// Picks the length of a luma row comparison: 8 packed pixels take 16 bytes, in the other formats
// 8.
bool Packed(uint32_t f) { return f >= 0x501 && f <= 0x509; }

// Luma and chroma of one pixel, for "this pixel moved there" checks.
struct Pixel {
  uint8_t y, u, v;
  bool operator==(const Pixel& o) const { return y == o.y && u == o.u && v == o.v; }
};
Pixel At(const ImageMatrix& m, int x, int y) {
  Pixel p;
  p.y = LumaAt(m, x, y);
  UVAt(m, x, y, &p.u, &p.v);
  return p;
}

TEST(ImageMatrixFlip, MirrorAndFlipMovePixelsWithTheirChroma) {
  // Areas on even columns and rows, so that every chroma block lies inside.
  const ImageRect rects[] = {{0, 0, 24, 16}, {4, 2, 20, 14}, {2, 4, 8, 6}};
  for (uint32_t f : kFlippable) {
    for (const ImageRect& r : rects) {
      for (int mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " mode " << mode << " left " << r.left);
        TestImage img(f, 24, 16, 6);
        img.FillRandom(f * 3 + mode + r.left);
        // The call overwrites its input, so the old pixels have to come from a twin with the same
        // seed.
        TestImage before(f, 24, 16, 6);
        before.FillRandom(f * 3 + mode + r.left);
        ASSERT_EQ(NLS_MPL_FilpMatrix(img.get(), &r, mode, nullptr), 0);
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 24; ++x) {
            const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            // Position the pixel came from. For {4, 2, 20, 14}, mode 1 takes column 4 from 4 + 20
            // - 1 - 4 = 19, and mode 2 takes row 2 from 2 + 14 - 1 - 2 = 13. Pixels outside the
            // area map to themselves, so they must not have moved.
            int sx = x, sy = y;
            if (in && mode == 1) sx = r.left + r.right - 1 - x;
            if (in && mode == 2) sy = r.top + r.bottom - 1 - y;
            ASSERT_TRUE(At(*img, x, y) == At(*before, sx, sy)) << x << "," << y;
          }
      }
    }
  }
}

TEST(ImageMatrixFlip, TwiceIsTheIdentity) {
  const ImageRect inner{2, 2, 18, 10};
  const ImageRect* areas[] = {nullptr, &inner};
  for (uint32_t f : kFlippable) {
    for (int mode : {1, 2}) {
      for (const ImageRect* r : areas) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " mode " << mode);
        HeapLeakCheck leaks;
        TestImage img(f, 20, 12, 4);
        img.FillRandom(f + mode);
        const std::vector<uint8_t> before = img.Snapshot();
        ASSERT_EQ(NLS_MPL_FilpMatrix(img.get(), r, mode, nullptr), 0);
        // Without this check, a call that does nothing would pass as its own inverse.
        EXPECT_NE(img.Snapshot(), before);
        ASSERT_EQ(NLS_MPL_FilpMatrix(img.get(), r, mode, nullptr), 0);
        EXPECT_EQ(img.Snapshot(), before);
      }
    }
  }
}

// Small rows written out byte by byte.
TEST(ImageMatrixFlip, MirrorOfSmallRows) {
  // from is placed in the first row of the plane, and to is that row after mode 1. In a packed row
  // 10 20 11 30 12 21 13 31 becomes 13 21 12 31 11 20 10 30: the groups change places and the two
  // lumas swap within each, while the chroma bytes keep their order, so U stays ahead of V.
  struct Case {
    uint32_t f;
    int w;
    int plane;                  // plane whose first row is checked
    std::vector<uint8_t> from;  // bytes of that row
    std::vector<uint8_t> to;
  };
  // Y0 U0 Y1 V0 ... as 10 20 11 30 ...
  const Case cases[] = {
      {0x802, 4, 1, {1, 2, 3, 4}, {3, 4, 1, 2}},          // V0 U0 V1 U1 -> V1 U1 V0 U0
      {0x802, 4, 0, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {0x601, 6, 1, {1, 2, 3}, {3, 2, 1}},                // U row a b c -> c b a
      {0x501, 4, 0, {10, 20, 11, 30, 12, 21, 13, 31}, {13, 21, 12, 31, 11, 20, 10, 30}},
      {0x503, 4, 0, {20, 10, 30, 11, 21, 12, 31, 13}, {21, 13, 31, 12, 20, 11, 30, 10}},
      {0x501, 6, 0, {10, 20, 11, 30, 12, 21, 13, 31, 14, 22, 15, 32}, {15, 22, 14, 32, 13, 21, 12, 31, 11, 20, 10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.f << std::dec << " plane " << c.plane);
    TestImage img(c.f, c.w, 2);
    img.FillRandom(1);
    // Sets the first row only. The remaining bytes stay random and are not compared.
    std::memcpy(img.get()->plane[c.plane], c.from.data(), c.from.size());
    ASSERT_EQ(NLS_MPL_FilpMatrix(img.get(), nullptr, 1, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(img.get()->plane[c.plane], img.get()->plane[c.plane] + c.to.size()), c.to);
  }
}

TEST(ImageMatrixFlip, FlipOfOddHeightsKeepsChromaInsideThePlane) {
  for (uint32_t f : {0x802u, 0x601u, 0x501u}) {
    // In the 4:2:0 formats height 7 has chroma rows 0 to 2, so 0 and 2 trade places and 1 stays.
    // Height 1 has no chroma row.
    for (int h : {1, 3, 5, 7}) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " height " << h);
      TestImage img(f, 8, h, 2);  // guard bytes right behind the h >> 1 chroma rows
      img.FillRandom(h);
      TestImage before(f, 8, h, 2);
      before.FillRandom(h);
      ASSERT_EQ(NLS_MPL_FilpMatrix(img.get(), nullptr, 2, nullptr), 0);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(RowPtr(*img, 0, y), RowPtr(*before, 0, h - 1 - y), Packed(f) ? 16 : 8), 0) << y;
      // Chroma rows 0 .. (h >> 1) - 1 reversed.
      for (int k = 1; k < img.planes(); ++k)
        for (int y = 0; y < h / 2; ++y)
          ASSERT_EQ(std::memcmp(RowPtr(*img, k, y), RowPtr(*before, k, h / 2 - 1 - y), img.shape(k).bytes), 0);
    }
  }
}

TEST(ImageMatrixFlip, RefusalsLeaveTheImageAlone) {
  // Each case must leave the bytes alone, whatever the code: 2 for a bad area or width, 3 for a
  // format not handled, and 0 where there is nothing to do, as with modes 0 and 3 or an empty
  // area.
  struct Case {
    const char* what;
    uint32_t f;
    int w;
    ImageRect r;
    // When false, null is passed for the whole image and r is ignored.
    bool use_rect;
    int mode, expected;
  };
  const Case cases[] = {
      {"odd NV21 width", 0x802, 5, {}, false, 1, 2},        {"odd NV12 area", 0x801, 8, {1, 0, 4, 2}, true, 1, 2},
      {"odd packed width", 0x501, 5, {}, false, 1, 2},      {"area outside", 0x802, 8, {0, 0, 10, 2}, true, 1, 2},
      {"negative area", 0x601, 8, {4, 0, 2, 2}, true, 2, 2}, {"0x509", 0x509, 8, {}, false, 1, 3},
      {"gray", 0x701, 8, {}, false, 2, 3},                  {"I444", 0x604, 8, {}, false, 1, 3},
      {"mode 3", 0x802, 8, {}, false, 3, 0},                {"mode 0", 0x501, 8, {}, false, 0, 0},
      {"empty area", 0x802, 8, {2, 2, 2, 4}, true, 2, 0},
      {"left of the image", 0x801, 8, {-2, 0, 4, 2}, true, 1, 2},
      {"above the image", 0x601, 8, {0, -2, 4, 2}, true, 2, 2},
      {"below the image", 0x802, 8, {0, 2, 4, 6}, true, 2, 2},
      {"packed area outside", 0x501, 8, {4, 0, 12, 4}, true, 1, 2},
      {"odd packed area", 0x502, 8, {0, 0, 3, 4}, true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestImage img(c.f, c.w, 4);
    img.FillRandom(7);
    const std::vector<uint8_t> before = img.Snapshot();
    EXPECT_EQ(NLS_MPL_FilpMatrix(img.get(), c.use_rect ? &c.r : nullptr, c.mode, nullptr), c.expected);
    EXPECT_EQ(img.Snapshot(), before);
  }
  EXPECT_EQ(NLS_MPL_FilpMatrix(nullptr, nullptr, 1, nullptr), 2);
  // The flip of an odd-width NV21 image is fine.
  TestImage odd(0x802, 5, 4);
  // Mode 1 refuses this format and width because it swaps chroma pairs along the row; a flip moves
  // whole rows.
  EXPECT_EQ(NLS_MPL_FilpMatrix(odd.get(), nullptr, 2, nullptr), 0);
}

TEST(ImageMatrixFlip, FlipRowBufferComesFromTheHandle) {
  ManagedBlock mem(1 << 12);
  TestImage img(0x802, 16, 8);
  img.FillRandom(4);
  const std::vector<uint8_t> before = img.Snapshot();
  ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        // Memory has to be obtained before the first row moves, or a failed run would leave a
        // half-flipped image. The comparison holds only while no run has succeeded, since success
        // changes the image.
        int res = NLS_MPL_FilpMatrix(img.get(), nullptr, 2, mem);
        if (res != 0) {
          EXPECT_EQ(img.Snapshot(), before);
        }
        return res;
      },
      [] {});
  // Two successful flips would cancel out, so this also needs an odd number of successful runs.
  EXPECT_NE(img.Snapshot(), before);
}

}  // namespace
