/*
 * Tests two ways of getting an image without row padding: cropping a rectangle into a separate
 * record, and packing an image's planes one after another into a given block. The crop tests cover
 * the plain copy for each layout, then the cases where an edge falls inside a chroma pair or tile,
 * then refusals, block reuse and failed allocations. A round trip writes a crop back and compares
 * whole planes. The packing tests run both in place and into another block, and check that a
 * refusal leaves the record as it was.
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
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Formats that accept the even rectangles of the first test. The tiled 0xC01 can be cropped as
// well, but only on tile borders, so it has a test of its own.
const uint32_t kCroppable[] = {0x201, 0x204, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508, 0x509,
                               0x601, 0x602, 0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x701, 0x801, 0x802,
                               0x803};

// Tight pitch of plane 0 for a crop of width w.
int32_t TightRow(uint32_t f, int32_t w) {
  // Bytes per pixel in plane 0 are two for the packed formats, three for 0x201 and 0x204, and one
  // otherwise: a width of 16 gives 32, 48 or 16.
  if (f >= 0x501 && f <= 0x509) return 2 * w;
  if (f == 0x201 || f == 0x204) return 3 * w;
  return w;
}

TEST(ImageMatrixCrop, EveryFormatCopiesTheRectangleIntoATightRecord) {
  // The whole image, an inner area, one that touches the right and bottom edges, and a single 2 x
  // 2 block. All edges are even because odd ones regroup or drop chroma, which later tests check.
  const ImageRect rects[] = {{0, 0, 40, 22}, {2, 4, 18, 12}, {6, 2, 40, 22}, {10, 10, 12, 12}};
  for (uint32_t f : kCroppable) {
    for (int pad : {0, 7}) {
      for (const ImageRect& r : rects) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << " pad " << pad << " rect "
                                        << r.left << "," << r.top << "," << r.right << "," << r.bottom);
        ManagedBlock mem(1 << 16);
        TestImage src(f, 40, 22, pad);
        src.FillRandom(f * 31 + pad);
        ImageMatrix dst{};
        ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, mem), 0);
        const int32_t w = r.right - r.left, h = r.bottom - r.top;
        EXPECT_EQ(dst.format, f);
        EXPECT_EQ(dst.width, w);
        EXPECT_EQ(dst.height, h);
        EXPECT_EQ(dst.pitch[0], TightRow(f, w));
        // All planes share a single allocation, so one release of the record frees them together.
        EXPECT_EQ(MMemTestLiveBlocks(mem), 1);
        if (f == 0x201 || f == 0x204) {
          for (int y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(RowPtr(dst, 0, y), RowPtr(*src, 0, r.top + y) + 3 * r.left, 3 * w), 0);
        } else {
          CompareAreas(*src, r.left, r.top, dst, 0, 0, w, h);
        }
        NLS_MPL_ReleasePixelBuffer(&dst, mem);
      }
    }
  }
}

TEST(ImageMatrixCrop, Nv21RectangleTakesChromaFromItsRowPair) {
  HeapLeakCheck leaks;
  TestImage src(0x802, 640, 480);
  src.FillRandom(3);
  const ImageRect r{2, 2, 34, 18};
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
  EXPECT_EQ(dst.pitch[0], 32);
  EXPECT_EQ(dst.pitch[1], 32);
  EXPECT_EQ(dst.plane[1], dst.plane[0] + 32 * 16);
  // The top edge 2 is chroma row 1. Each interleaved pair serves two columns, so the left edge 2
  // is also byte offset 2, and 32 bytes hold the 16 pairs of the 32 columns.
  for (int row = 0; row < 8; ++row)
    EXPECT_EQ(std::memcmp(RowPtr(dst, 1, row), RowPtr(*src, 1, 1 + row) + 2, 32), 0) << row;
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
}

TEST(ImageMatrixCrop, I420OddWidthDropsTheLastChromaColumn) {
  HeapLeakCheck leaks;
  TestImage src(0x601, 16, 8);
  src.FillRandom(5);
  // The width of 5 gives 5 / 2 = 2 chroma columns, so the fifth luma column has no chroma of its
  // own in the crop. The left and top edges of 2 become chroma column 1 and row 1.
  const ImageRect r{2, 2, 7, 6};
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
  EXPECT_EQ(dst.pitch[0], 5);
  EXPECT_EQ(dst.pitch[1], 2);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(RowPtr(dst, 0, y), RowPtr(*src, 0, 2 + y) + 2, 5), 0);
  for (int y = 0; y < 2; ++y)
    for (int k = 1; k < 3; ++k) EXPECT_EQ(std::memcmp(RowPtr(dst, k, y), RowPtr(*src, k, 1 + y) + 1, 2), 0);
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
}

TEST(ImageMatrixCrop, PackedOddLeftRegroupsEveryGroup) {
  struct Case {
    uint32_t f;
    int order[4];  // destination byte i comes from source byte order[i] of the group position
  };
  // From an odd left edge, 0x501 reads Y1 V0 Y2 U1. Exchanging bytes 1 and 3 gives Y1 U1 Y2 V0,
  // which is a valid group again with luma in place. For 0x505 and 0x508 the two halves of the
  // group change places instead, which also exchanges the two lumas, so these are left out of the
  // pixel comparison below.
  const Case cases[] = {{0x501, {0, 3, 2, 1}}, {0x502, {0, 3, 2, 1}}, {0x503, {2, 1, 0, 3}}, {0x504, {2, 1, 0, 3}},
                        {0x505, {2, 3, 0, 1}}, {0x508, {2, 3, 0, 1}}};
  for (const Case& c : cases) {
    HeapLeakCheck leaks;
    TestImage src(c.f, 12, 3, 4);
    src.FillRandom(c.f);
    const ImageRect r{1, 0, 5, 2};
    ImageMatrix dst{};
    ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
    for (int y = 0; y < 2; ++y) {
      const uint8_t* s = RowPtr(*src, 0, y) + 2;  // byte 2 x left of the row
      for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i)
          EXPECT_EQ(RowPtr(dst, 0, y)[4 * g + i], s[4 * g + c.order[i]]) << std::hex << c.f << " byte " << i;
    }
    // The true formats keep every pixel's luma in place.
    if (c.f <= 0x504) CompareAreas(*src, 1, 0, dst, 0, 0, 4, 2);
    NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
  }
}

TEST(ImageMatrixCrop, YyuvOddLeftTakesTheNextGroupsLuma) {
  HeapLeakCheck leaks;
  TestImage src(0x509, 8, 2);
  src.FillRandom(9);
  const ImageRect r{1, 0, 7, 2};
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
  for (int y = 0; y < 2; ++y) {
    const uint8_t* s = RowPtr(*src, 0, y);
    const uint8_t* d = RowPtr(dst, 0, y);
    // A group stores its two lumas first and then its chroma pair. Group 1 of the crop takes bytes
    // 5 and 8 as luma but keeps the chroma at bytes 6 and 7, so only the second luma comes from
    // the following group.
    for (int g = 0; g < 3; ++g) {
      EXPECT_EQ(d[4 * g + 0], s[4 * g + 1]);
      EXPECT_EQ(d[4 * g + 1], s[4 * g + 4]);  // still inside the row for g < 3
      EXPECT_EQ(d[4 * g + 2], s[4 * g + 2]);
      EXPECT_EQ(d[4 * g + 3], s[4 * g + 3]);
    }
  }
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
}

TEST(ImageMatrixCrop, TiledRectangleCopiesWholeTileRows) {
  HeapLeakCheck leaks;
  TestImage src(0xC01, 64, 48);
  src.FillRandom(11);
  const ImageRect r{16, 16, 48, 32};
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
  EXPECT_EQ(dst.width, 32);
  EXPECT_EQ(dst.height, 16);
  EXPECT_EQ(dst.pitch[0], 32);
  // A row of tiles takes 16 x 2 x 64 = 2048 bytes. The left edge of 16 skips one tile of 512
  // bytes, and the crop is the next two tiles, 1024 bytes in one run.
  EXPECT_EQ(std::memcmp(dst.plane[0], src.get()->plane[0] + 16 * 2 * 64 + 512, 1024), 0);
  CompareAreas(*src, 16, 16, dst, 0, 0, 32, 16);
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
  // The left edge 8 cuts through a tile, so the crop is refused and the record, emptied by the
  // release above, gets no block.
  const ImageRect off{8, 16, 40, 32};
  EXPECT_EQ(NLS_MPL_CropMatrix(src.get(), &off, &dst, nullptr), 2);
  EXPECT_EQ(dst.plane[0], nullptr);
}

TEST(ImageMatrixCrop, RefusalsLeaveTheDestinationUntouched) {
  HeapLeakCheck leaks;
  TestImage yuyv(0x501, 16, 4);
  ImageMatrix dst{};
  // A non-zero field makes the record differ from a cleared one, so the byte comparisons would
  // also catch a refusal that resets it.
  dst.format = 0x701;
  const ImageMatrix before = dst;
  // Five columns would end in the middle of a two-pixel group.
  const ImageRect odd{0, 0, 5, 2};
  EXPECT_EQ(NLS_MPL_CropMatrix(yuyv.get(), &odd, &dst, nullptr), 2);
  EXPECT_EQ(std::memcmp(&dst, &before, sizeof dst), 0);
  for (uint32_t f : {0x105u, 0x101u, 0x302u, 0x804u}) {
    TestImage other(f, 16, 4);
    EXPECT_EQ(NLS_MPL_CropMatrix(other.get(), nullptr, &dst, nullptr), 3) << std::hex << f;
    EXPECT_EQ(std::memcmp(&dst, &before, sizeof dst), 0);
  }
  EXPECT_EQ(NLS_MPL_CropMatrix(nullptr, nullptr, &dst, nullptr), 2);
  EXPECT_EQ(NLS_MPL_CropMatrix(yuyv.get(), nullptr, nullptr, nullptr), 2);
}

TEST(ImageMatrixCrop, ExistingBlockIsReusedAndLaidOutAnew) {
  HeapLeakCheck leaks;
  TestImage src(0x802, 64, 32);
  src.FillRandom(2);
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), nullptr, &dst, nullptr), 0);
  uint8_t* block = dst.plane[0];
  // The full crop has already allocated its block, so an unchanged count after the second crop
  // shows that nothing new was allocated.
  const long live = MMemTestLiveBlocks(nullptr);
  const ImageRect r{4, 4, 36, 20};
  ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &r, &dst, nullptr), 0);
  EXPECT_EQ(dst.plane[0], block);
  // The block is kept but the plane offsets are not: chroma now begins after 32 x 16 = 512 bytes
  // instead of 64 x 32 = 2048.
  EXPECT_EQ(dst.plane[1], block + 32 * 16);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), live);
  CompareAreas(*src, 4, 4, dst, 0, 0, 32, 16);
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
}

TEST(ImageMatrixCrop, PaddedChromaUnderATightLumaPitch) {
  // Camera frames often have a tight luma stride and aligned chroma strides.
  HeapLeakCheck leaks;
  const int w = 20, h = 8;
  std::vector<uint8_t> y(w * h), u(16 * h / 2), v(16 * h / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = static_cast<uint8_t>(3 * i);
  // The chroma rows hold 10 samples in a pitch of 16. Copying whole planes on the strength of the
  // tight luma pitch would carry that padding into the crop.
  int32_t pitches[3] = {w, 16, 16};
  uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  ImageMatrix src{};
  NLS_MPL_ResetMatrix(&src, 0x601, w, h, pitches, planes);
  ImageMatrix dst{};
  ASSERT_EQ(NLS_MPL_CropMatrix(&src, nullptr, &dst, nullptr), 0);
  EXPECT_EQ(CompareAreas(src, 0, 0, dst, 0, 0, w, h), 0);
  NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
}

TEST(ImageMatrixCrop, FailsCleanlyAtEveryAllocation) {
  ManagedBlock mem(1 << 16);
  TestImage src(0x601, 32, 16);
  ImageMatrix dst{};
  // The cleanup has to release the block: a crop reuses one that is already there, and a repeated
  // call would then make no allocation to fail.
  ExpectEveryAllocationFailureClean(
      mem, [&] { return NLS_MPL_CropMatrix(src.get(), nullptr, &dst, mem); },
      [&] { NLS_MPL_ReleasePixelBuffer(&dst, mem); });
}

TEST(ImageMatrixCrop, CropThenScanBackRestoresTheArea) {
  for (uint32_t f : {0x701u, 0x601u, 0x605u, 0x603u, 0x602u, 0x604u, 0x801u, 0x802u, 0x803u, 0x501u, 0x509u}) {
    HeapLeakCheck leaks;
    TestImage a(f, 48, 24, 6, false, TestImage::Pitches::kFromLuma);
    a.FillRandom(f);
    const ImageRect r{8, 4, 30, 20};
    ImageMatrix piece{};
    ASSERT_EQ(NLS_MPL_CropMatrix(a.get(), &r, &piece, nullptr), 0);
    // The same seed makes b equal to a at first, so a is the expected result once the crop is back
    // in place.
    TestImage b(f, 48, 24, 6, false, TestImage::Pitches::kFromLuma);
    b.FillRandom(f);
    const ImageRect inner{0, 0, 22, 16};
    // Scramble the area, then put the crop back.
    const uint8_t grey[3] = {1, 2, 3};
    // Overwriting the area first makes the test depend on the scan: if that wrote nothing, b would
    // still hold these values.
    NLS_MPL_InitializeColor(b.get(), &r, grey, nullptr);
    ASSERT_EQ(NLS_MPL_ScanMatrixToMatrix(&piece, &inner, b.get(), &r, nullptr), 0);
    // Whole rows of the planes are compared, so a crop or scan that reached beyond the rectangle
    // is caught as well.
    for (int k = 0; k < a.planes(); ++k)
      for (int row = 0; row < a.shape(k).rows; ++row)
        ASSERT_EQ(std::memcmp(RowPtr(*a, k, row), RowPtr(*b, k, row), a.shape(k).bytes), 0)
            << std::hex << f << std::dec << " plane " << k << " row " << row;
    NLS_MPL_ReleasePixelBuffer(&piece, nullptr);
  }
}

// ---- packing into one block ----

TEST(ImageMatrixContinuous, Nv21InPlaceKeepsEveryPixel) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, 100, 50, 128, nullptr, 1, 1, nullptr), 0);
  // 50 luma rows and 25 chroma rows of 128 bytes make 128 x 75. Row padding gets values too, so
  // padding moved into the picture would show.
  for (int i = 0; i < 128 * 75; ++i) m.plane[0][i] = static_cast<uint8_t>(i * 7 + i / 128);
  std::vector<uint8_t> copy(m.plane[0], m.plane[0] + 128 * 75);
  ImageMatrix orig = m;
  // The pointers are moved to the copy at their old offsets, giving an untouched original that
  // keeps the wide pitch.
  for (int k = 0; k < 2; ++k) orig.plane[k] = copy.data() + (m.plane[k] - m.plane[0]);
  // Packing over its own memory moves rows onto ones that overlap them: luma row 1 goes from byte
  // 128 to byte 100 while being 100 bytes long.
  ASSERT_EQ(NLS_MPL_ContinuousMemory(&m, m.plane[0]), 0);
  EXPECT_EQ(m.pitch[0], 100);
  EXPECT_EQ(m.pitch[1], 100);
  EXPECT_EQ(m.plane[1], m.plane[0] + 5000);
  EXPECT_EQ(CompareAreas(orig, 0, 0, m, 0, 0, 100, 50), 0);
  NLS_MPL_ReleasePixelBuffer(&m, nullptr);
}

TEST(ImageMatrixContinuous, EveryFormatPacksIntoAnotherBlock) {
  for (uint32_t f : {0x101u, 0x105u, 0x201u, 0x204u, 0x501u, 0x509u, 0x601u, 0x602u, 0x603u, 0x604u, 0x605u,
                     0x606u, 0x607u, 0x608u, 0x701u, 0x801u, 0x802u, 0x803u}) {
    TestImage src(f, 24, 10, 9);
    src.FillRandom(f);
    // Only the record is copied, so both share the source planes at first. Packing redirects m to
    // the block and src still describes the padded rows for the comparison.
    ImageMatrix m = *src;
    // The largest formats here need 24 x 10 x 3 = 720 bytes; the other 64 keep the marker byte
    // after the planes inside the vector.
    std::vector<uint8_t> block(24 * 10 * 3 + 64, 0xEE);
    ASSERT_EQ(NLS_MPL_ContinuousMemory(&m, block.data()), 0) << std::hex << f;
    int total = 0;
    for (int k = 0; k < src.planes(); ++k) {
      EXPECT_EQ(m.plane[k], block.data() + total) << std::hex << f << " plane " << k;
      EXPECT_EQ(m.pitch[k], src.shape(k).bytes);
      for (int row = 0; row < src.shape(k).rows; ++row)
        ASSERT_EQ(std::memcmp(RowPtr(m, k, row), RowPtr(*src, k, row), src.shape(k).bytes), 0);
      total += src.shape(k).bytes * src.shape(k).rows;
    }
    EXPECT_EQ(block[total], 0xEE) << "nothing written past the packed planes";
  }
}

TEST(ImageMatrixContinuous, PackedRecordIsLeftAsItIs) {
  TestImage src(0x601, 16, 8, 0, true);
  src.FillRandom(1);
  ImageMatrix m = *src;
  const ImageMatrix before = m;
  EXPECT_EQ(NLS_MPL_ContinuousMemory(&m, m.plane[0]), 0);
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

TEST(ImageMatrixContinuous, Refusals) {
  uint8_t block[4096];
  struct Case {
    uint32_t f;
    int32_t w, h;
    int expect;
  };
  // The parity rules differ by format: 0x802 needs both sides even, 0x603 only the width and 0x602
  // only the height, while 0x604 and 0x701 accept odd sizes. A bad size returns 2, an unsupported
  // format 3.
  const Case cases[] = {{0x802, 16, 7, 2}, {0x802, 15, 8, 2}, {0x601, 16, 7, 2}, {0x603, 15, 8, 2},
                        {0x603, 16, 7, 0}, {0x602, 16, 7, 2}, {0x602, 15, 8, 0}, {0x501, 15, 4, 2},
                        {0x201, 15, 4, 2}, {0x604, 15, 7, 0}, {0x701, 15, 7, 0}, {0xC01, 16, 16, 3},
                        {0x302, 16, 16, 3}};
  for (const Case& c : cases) {
    TestImage img(c.f, c.w, c.h, 2);
    ImageMatrix m = *img;
    const ImageMatrix before = m;
    EXPECT_EQ(NLS_MPL_ContinuousMemory(&m, block), c.expect) << std::hex << c.f << std::dec << " " << c.w << "x" << c.h;
    if (c.expect != 0) {
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    }
  }
  TestImage img(0x701, 8, 8);
  ImageMatrix m = *img;
  EXPECT_EQ(NLS_MPL_ContinuousMemory(&m, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ContinuousMemory(nullptr, block), 2);
  m.width = 9;  // wider than its pitch
  EXPECT_EQ(NLS_MPL_ContinuousMemory(&m, block), 2);
}

}  // namespace
