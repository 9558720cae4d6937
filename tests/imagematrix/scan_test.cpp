/*
 * Exercises copying between image records and building a record from separate plane buffers. The
 * scan tests fill a source, copy an area, and compare it through pixel accessors or raw rows;
 * several also compare the surroundings to catch writes past the area. Where the formats differ,
 * some pairs copy, some are refused with a code, and one returns 0 without copying. The merge
 * tests own their input buffers, but must release the record's block, even after one of the
 * refusals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::CompareAreas;
using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Scans step chroma rows by the luma pitch, as the library lays records out.
constexpr auto kFromLuma = TestImage::Pitches::kFromLuma;

TEST(ImageMatrixScan, SameFormatAreasAreCopied) {
  struct Areas {
    ImageRect s, d;
  };
  // The copied size is the smaller of the two rectangles on each axis: the second case sets 26x18
  // against 40x24 and copies 26x18, the third sets 10x10 against 14x10 and copies 10x10.
  const Areas areas[] = {{{0, 0, 20, 12}, {6, 4, 26, 16}},
                         {{4, 2, 30, 20}, {0, 0, 40, 24}},
                         {{2, 2, 12, 12}, {8, 10, 22, 20}}};
  for (uint32_t f : {0x701u, 0x601u, 0x605u, 0x602u, 0x606u, 0x603u, 0x607u, 0x604u, 0x608u, 0x801u, 0x802u,
                     0x803u, 0x501u, 0x502u, 0x503u, 0x504u, 0x505u, 0x509u}) {
    for (const Areas& a : areas) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << f);
      TestImage src(f, 36, 24, 3, false, kFromLuma), dst(f, 40, 28, 5, false, kFromLuma);
      src.FillRandom(f);
      dst.FillRandom(f + 1);
      ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &a.s, dst.get(), &a.d, nullptr), 0);
      const int w = std::min(a.s.right - a.s.left, a.d.right - a.d.left);
      const int h = std::min(a.s.bottom - a.s.top, a.d.bottom - a.d.top);
      EXPECT_EQ(CompareAreas(*src, a.s.left, a.s.top, *dst, a.d.left, a.d.top, w, h), 0);
      // Outside the area the destination keeps its pixels.
      TestImage fresh(f, 40, 28, 5, false, kFromLuma);
      // The same seed rebuilds what dst held before the call, so pixels outside the area can be
      // checked against it.
      fresh.FillRandom(f + 1);
      for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 40; ++x) {
          bool in = x >= a.d.left && x < a.d.left + w && y >= a.d.top && y < a.d.top + h;
          if (!in) {
            ASSERT_EQ(LumaAt(*dst, x, y), LumaAt(*fresh, x, y)) << x << "," << y;
          }
        }
    }
  }
}

TEST(ImageMatrixScan, Nv21IntoALargerImage) {
  TestImage src(0x802, 100, 50), dst(0x802, 160, 100);
  src.FillRandom(4);
  dst.FillConstant(0);
  const ImageRect d{10, 20, 110, 70};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), nullptr, dst.get(), &d, nullptr), 0);
  for (int y = 0; y < 100; ++y) {
    const bool in = y >= 20 && y < 70;
    const uint8_t* row = RowPtr(*dst, 0, y);
    if (in) {
      EXPECT_EQ(std::memcmp(row + 10, RowPtr(*src, 0, y - 20), 100), 0) << y;
      EXPECT_EQ(row[9], 0);
      EXPECT_EQ(row[110], 0);
    } else {
      for (int x = 0; x < 160; ++x) ASSERT_EQ(row[x], 0) << y;
    }
  }
  // Chroma has half the rows, so luma rows 20 to 69 become rows 10 to 34. Across, the byte offset
  // stays 10 and the length 100, because one two-byte pair serves two pixels.
  for (int row = 0; row < 50; ++row) {
    const bool in = row >= 10 && row < 35;
    const uint8_t* p = RowPtr(*dst, 1, row);
    if (in)
      EXPECT_EQ(std::memcmp(p + 10, RowPtr(*src, 1, row - 10), 100), 0) << row;
    else
      EXPECT_EQ(p[10], 0) << row;
  }
}

TEST(ImageMatrixScan, I420OddCopySizeTakesWholeChromaSamples) {
  TestImage src(0x601, 16, 8), dst(0x601, 16, 8);
  src.FillRandom(6);
  dst.FillConstant(0);
  // The area is 5x3 pixels, and halving rounds up to 3x2 chroma samples. The left offsets halve to
  // column 1 in the source and 2 in the destination, hence the c - 1 below.
  const ImageRect s{2, 2, 7, 5}, d{4, 2, 9, 5};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &s, dst.get(), &d, nullptr), 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      bool in = x >= 4 && x < 9 && y >= 2 && y < 5;
      EXPECT_EQ(LumaAt(*dst, x, y), in ? LumaAt(*src, x - 2, y) : 0) << x << "," << y;
    }
  for (int k = 1; k < 3; ++k)
    for (int row = 0; row < 4; ++row)
      for (int c = 0; c < 8; ++c) {
        bool in = row >= 1 && row < 3 && c >= 2 && c < 5;  // 2 rows of 3 bytes from (2, 1)
        EXPECT_EQ(RowPtr(*dst, k, row)[c], in ? RowPtr(*src, k, row)[c - 1] : 0) << k << " " << row << " " << c;
      }
}

TEST(ImageMatrixScan, PlaneRolesAndFamilies) {
  // I420 into YV12: U to U, V to V, so plane 1 of the source lands in plane 2.
  TestImage i420(0x601, 8, 4), yv12(0x605, 8, 4);
  i420.FillRandom(1);
  yv12.FillConstant(0);
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(i420.get(), nullptr, yv12.get(), nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(yv12.get()->plane[2], i420.get()->plane[1], 8), 0);
  EXPECT_EQ(std::memcmp(yv12.get()->plane[1], i420.get()->plane[2], 8), 0);

  // NV12 into NV21: pairs copied as they stand.
  TestImage nv12(0x801, 8, 4), nv21(0x802, 8, 4);
  nv12.FillRandom(2);
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(nv12.get(), nullptr, nv21.get(), nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(nv21.get()->plane[1], nv12.get()->plane[1], 16), 0);

  // Different planar families: nothing copied, 0.
  TestImage i422h(0x603, 8, 4), i422v(0x602, 8, 4);
  i422h.FillRandom(3);
  i422v.FillConstant(0);
  // The call returns 0 although it copies nothing, so only the snapshot shows it; a caller must
  // not take 0 to mean that pixels moved.
  const auto before = i422v.Snapshot();
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(i422h.get(), nullptr, i422v.get(), nullptr, nullptr), 0);
  EXPECT_EQ(i422v.Snapshot(), before);
}

TEST(ImageMatrixScan, SemiPlanarSourceIntoOtherKinds) {
  TestImage nv21(0x802, 8, 4);
  nv21.FillRandom(5);
  // A gray destination takes the luma alone.
  TestImage gray(0x701, 8, 4);
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(nv21.get(), nullptr, gray.get(), nullptr, nullptr), 0);
  EXPECT_EQ(CompareAreas(*nv21, 0, 0, *gray, 0, 0, 8, 4), 0);
  // Anything without a plane of pairs refuses, writing nothing.
  for (uint32_t f : {0x601u, 0x501u, 0x604u}) {
    TestImage other(f, 8, 4);
    other.FillConstant(9);
    const auto before = other.Snapshot();
    EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(nv21.get(), nullptr, other.get(), nullptr, nullptr), 3) << std::hex << f;
    EXPECT_EQ(other.Snapshot(), before);
  }
}

TEST(ImageMatrixScan, PackedParityChangeRegroups) {
  TestImage src(0x501, 12, 2), dst(0x501, 12, 2);
  src.FillRandom(7);
  // Starting at odd column 1 splits the source groups: sp[0] and sp[1] are the second luma and
  // second chroma byte of group 0, while sp[3] is the first chroma byte of group 1. The
  // destination starts on a whole group, so its chroma bytes trade places: dp[1] comes from sp[3]
  // and dp[3] from sp[1], joining two neighbouring source groups.
  const ImageRect s{1, 0, 9, 2}, d{0, 0, 8, 2};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &s, dst.get(), &d, nullptr), 0);
  for (int y = 0; y < 2; ++y) {
    const uint8_t* sp = RowPtr(*src, 0, y) + 2;
    const uint8_t* dp = RowPtr(*dst, 0, y);
    for (int g = 0; g < 4; ++g) {
      EXPECT_EQ(dp[4 * g + 0], sp[4 * g + 0]);
      EXPECT_EQ(dp[4 * g + 1], sp[4 * g + 3]);
      EXPECT_EQ(dp[4 * g + 2], sp[4 * g + 2]);
      EXPECT_EQ(dp[4 * g + 3], sp[4 * g + 1]);
    }
  }
  EXPECT_EQ(CompareAreas(*src, 1, 0, *dst, 0, 0, 8, 2), 0) << "luma stays with its pixel";
}

TEST(ImageMatrixScan, YyuvDestinationAtTheImagesRightEdge) {
  // Source even, destination odd: each group takes the luma of the following source group,
  // which does not exist past the right edge of a tight source.
  TestImage src(0x509, 8, 2), dst(0x509, 12, 2);
  src.FillRandom(8);
  dst.FillConstant(0);
  const ImageRect s{4, 0, 8, 2}, d{3, 0, 7, 2};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &s, dst.get(), &d, nullptr), 0);
  // A group holds its two lumas first, so pixels 4 to 7 have theirs at s1[0], s1[1], s1[4] and
  // s1[5]. The destination group of pixels 2 and 3 takes lumas 5 and 6, and the next takes 7
  // twice. Row 1 ends at the last of the plane's 32 bytes, so reading one more group would leave
  // the plane.
  const uint8_t* s1 = RowPtr(*src, 0, 1) + 8;
  const uint8_t* d1 = RowPtr(*dst, 0, 1) + 4;
  EXPECT_EQ(d1[0], s1[1]);
  EXPECT_EQ(d1[1], s1[4]);
  EXPECT_EQ(d1[4], s1[5]);
  EXPECT_EQ(d1[5], s1[5]) << "no next group: the last luma repeats";
}

TEST(ImageMatrixScan, Refusals) {
  TestImage yuyv(0x501, 16, 4), gray(0x701, 16, 4), bgr(0x201, 16, 4);
  const ImageRect odd{0, 0, 5, 2};
  // Packed groups hold two pixels, so a width of 5 is an argument error (2) and not a format error
  // (3).
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(yuyv.get(), &odd, yuyv.get(), nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(yuyv.get(), nullptr, gray.get(), nullptr, nullptr), 3);
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(bgr.get(), nullptr, bgr.get(), nullptr, nullptr), 3);
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(nullptr, nullptr, gray.get(), nullptr, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(gray.get(), nullptr, nullptr, nullptr, nullptr), 2);
  // An empty area counts as success with nothing to copy.
  const ImageRect empty{3, 3, 3, 4};
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(gray.get(), &empty, gray.get(), nullptr, nullptr), 0);
  // Tiled images of different heights are refused with 2 through both entry points when no
  // rectangles are given, whereas the linear copies above shrink to the common size.
  TestImage t1(0xC01, 32, 16), t2(0xC01, 32, 32);
  EXPECT_EQ(NLS_MPL_ScanMatrixToMatrix(t1.get(), nullptr, t2.get(), nullptr, nullptr), 2);
  EXPECT_EQ(MPL_ScanMatrixToMatrix_Optimize(t1.get(), nullptr, nullptr, t2.get(), nullptr, nullptr), 2);
}

TEST(ImageMatrixScan, TiledAreasMovePixelPairs) {
  TestImage src(0xC01, 48, 32), dst(0xC01, 64, 32);
  src.FillRandom(12);
  dst.FillConstant(0);
  const ImageRect s{6, 3, 30, 21}, d{20, 10, 44, 28};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &s, dst.get(), &d, nullptr), 0);
  EXPECT_EQ(CompareAreas(*src, 6, 3, *dst, 20, 10, 24, 18), 0);
  // An odd source column still reads its own pixel and the next one, across a tile edge.
  const ImageRect so{15, 0, 19, 2}, dz{0, 0, 4, 2};
  ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), &so, dst.get(), &dz, nullptr), 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(LumaAt(*dst, x, y), LumaAt(*src, 15 + x, y)) << x << "," << y;
}

TEST(ImageMatrixScan, OddSizedWholeImagesStayInsideTheirPlanes) {
  for (uint32_t f : {0x601u, 0x605u, 0x602u, 0x603u, 0x801u, 0x802u, 0x803u}) {
    // An odd size rounds chroma up, so 7x5 in 0x601 has 4x3 samples per plane. The two pads vary
    // the luma pitch from which the chroma step is derived.
    for (int pad : {0, 1}) {
      TestImage src(f, 7, 5, pad, false, kFromLuma), dst(f, 7, 5, pad, false, kFromLuma);
      src.FillRandom(f);
      ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(src.get(), nullptr, dst.get(), nullptr, nullptr), 0) << std::hex << f;
      EXPECT_EQ(CompareAreas(*src, 0, 0, *dst, 0, 0, 7, 5), 0);
    }
  }
}

TEST(ImageMatrixMerge, BuildsARecordFromPlaneBuffers) {
  HeapLeakCheck leaks;
  const int w = 64, h = 48;
  std::vector<uint8_t> y(w * h), uv(w * h / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i * 5);
  ImageMatrix m{};
  // The call has no format parameter and takes the format from the record, so it has to be set
  // beforehand.
  m.format = 0x802;
  ASSERT_EQ(NLS_MPL_MergeRawdata(&m, y.data(), uv.data(), nullptr, w, h, w, w, 0, 1, nullptr), 0);
  EXPECT_EQ(std::memcmp(m.plane[0], y.data(), y.size()), 0);
  EXPECT_EQ(std::memcmp(m.plane[1], uv.data(), uv.size()), 0);
  NLS_MPL_ReleasePixelBuffer(&m, nullptr);

  // Padded buffers, tight record.
  const int bp = 80;
  // Input rows are 80 bytes for luma and 40 for chroma, while the record's luma rows are 64. The
  // spare bytes must be dropped, so row r is found at r * 80 in the luma buffer but through the
  // record's own pitch in p.
  std::vector<uint8_t> py(bp * h), pu(bp / 2 * h / 2), pv(bp / 2 * h / 2);
  for (size_t i = 0; i < py.size(); ++i) py[i] = static_cast<uint8_t>(i);
  // The two fills differ by one, so swapped chroma planes would be noticed.
  for (size_t i = 0; i < pu.size(); ++i) pu[i] = static_cast<uint8_t>(i + 1), pv[i] = static_cast<uint8_t>(i + 2);
  ImageMatrix p{};
  p.format = 0x601;
  ASSERT_EQ(NLS_MPL_MergeRawdata(&p, py.data(), pu.data(), pv.data(), w, h, bp, bp / 2, bp / 2, 0, nullptr), 0);
  EXPECT_EQ(p.pitch[0], w);
  for (int r = 0; r < h; ++r) ASSERT_EQ(std::memcmp(RowPtr(p, 0, r), &py[r * bp], w), 0);
  for (int r = 0; r < h / 2; ++r) {
    ASSERT_EQ(std::memcmp(RowPtr(p, 1, r), &pu[r * bp / 2], w / 2), 0);
    ASSERT_EQ(std::memcmp(RowPtr(p, 2, r), &pv[r * bp / 2], w / 2), 0);
  }
  NLS_MPL_ReleasePixelBuffer(&p, nullptr);
}

TEST(ImageMatrixMerge, Refusals) {
  HeapLeakCheck leaks;
  std::vector<uint8_t> buf(64 * 64);
  ImageMatrix m{};
  m.format = 0x802;
  // Height 7 would leave half a chroma row, which this format refuses with 2.
  EXPECT_EQ(NLS_MPL_MergeRawdata(&m, buf.data(), buf.data(), nullptr, 16, 7, 16, 16, 0, 1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_MergeRawdata(&m, nullptr, buf.data(), nullptr, 16, 8, 16, 16, 0, 1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_MergeRawdata(nullptr, buf.data(), buf.data(), nullptr, 16, 8, 16, 16, 0, 1, nullptr), 2);
  EXPECT_EQ(NLS_MPL_MergeRawdata(&m, buf.data(), buf.data(), nullptr, 16, 8, 8, 16, 0, 0, nullptr), 2)
      << "buffer rows shorter than the image";
  // The record started zeroed and none of the refusals gave it a block, so it needs no release.
  EXPECT_EQ(m.plane[0], nullptr);
  ImageMatrix g{};
  g.format = 0x701;
  EXPECT_EQ(NLS_MPL_MergeRawdata(&g, buf.data(), buf.data(), nullptr, 16, 8, 16, 16, 0, 1, nullptr), 3);
  NLS_MPL_ReleasePixelBuffer(&g, nullptr);  // the initialisation made its block
  ManagedBlock mem(1 << 14);
  ImageMatrix f{};
  ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        // The attempts share f and it also goes to the release step, so the format is set again
        // each time. Unlike a resize, a merge stores its block in the caller's record, which is
        // why there is something to release.
        f.format = 0x601;
        return NLS_MPL_MergeRawdata(&f, buf.data(), buf.data(), buf.data(), 32, 16, 32, 16, 16, 1, mem);
      },
      [&] { NLS_MPL_ReleasePixelBuffer(&f, mem); });
}

}  // namespace
