/*
 * Checks the kernels that rearrange YUV samples between planar, paired and packed layouts without
 * computing new values. Matrix kernels run from a table whose flags say which rows and pitches
 * they honour, and the LumaAt and UVAt accessors let one loop compare any two layouts pixel by
 * pixel. WrittenBytes adds a count of the bytes touched, so writes outside the expected area show
 * as well. Kernels taking bare pointers have their own table and tests, because they derive every
 * plane position from width and height.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "color_test_util.h"
#include "lumi_color.h"
#include "test_image.h"

using colortest::MatrixKernel;
using colortest::RawKernel;
using colortest::Snapshot;
using colortest::WrittenBytes;
using lumitest::ChromaBlock;
using lumitest::LumaAt;
using lumitest::RowPtr;
using lumitest::TestImage;
using lumitest::UVAt;

namespace {

struct RepackCase {
  const char* name;
  MatrixKernel fn;
  uint32_t src, dst;
  bool row_pairs;  // walks row pairs: an odd last row stays unwritten
  bool src_pitch;  // every source plane addressed by its pitch
  bool dst_pitch;  // every destination plane addressed by its pitch
};

// The flags decide what the main test expects. With row_pairs false, an odd last row still gets
// its luma; with a pitch flag false, that side is built without padding.
const RepackCase kCases[] = {
    {"NV12toNV21", mcvColorNV12toNV21u8, 0x801, 0x802, true, true, true},
    {"NV12toI420", mcvColorNV12toI420u8, 0x801, 0x601, true, true, true},
    {"NV21toI420", mcvColorNV21toI420u8, 0x802, 0x601, true, true, true},
    {"I420toNV21", mcvColorI420toNV21u8, 0x601, 0x802, true, true, true},
    {"I420toYUYV", mcvColorI420toYUYVu8, 0x601, 0x501, true, true, true},
    {"I444toI420", mcvColorI444toI420u8, 0x604, 0x601, true, true, false},
    {"I444toNV21", mcvColorI444toNV21u8, 0x604, 0x802, true, true, false},
    {"I444toNV12", mcvColorI444toNV12u8, 0x604, 0x801, true, true, false},
    {"I444toYUYV", mcvColorI444toYUYVu8, 0x604, 0x501, true, true, true},
    {"I444toLPI422H", mcvColorI444toLPI422Hu8, 0x604, 0x803, false, false, false},
    {"I422HtoYUYV", mcvColorI422HtoYUYVu8, 0x603, 0x501, false, false, false},
    {"I422HtoLPI422H", mcvColorI422HtoLPI422Hu8, 0x603, 0x803, false, false, false},
    {"I422HtoNV12", mcvColorI422HtoNV12u8, 0x603, 0x801, false, false, false},
    {"I422HtoNV21", mcvColorI422HtoNV21u8, 0x603, 0x802, false, false, false},
    {"I422HtoI420", mcvColorI422HtoI420u8, 0x603, 0x601, false, false, false},
    {"I422VtoI420", mcvColorI422VtoI420u8, 0x602, 0x601, true, false, false},
    {"I422VtoNV12", mcvColorI422VtoNV12u8, 0x602, 0x801, true, false, false},
    {"I422VtoNV21", mcvColorI422VtoNV21u8, 0x602, 0x802, true, false, false},
    {"I422VtoLPI422H", mcvColorI422VtoLPI422Hu8, 0x602, 0x803, true, false, true},
    {"I422VtoYUYV", mcvColorI422VtoYUYVu8, 0x602, 0x501, true, false, true},
};

TEST(ColorYuvRepack, EveryKernelMovesLumaAndPointSampledChroma) {
  const int sizes[][2] = {{2, 2}, {6, 4}, {5, 5}, {16, 2}, {33, 7}, {34, 6}, {48, 3}};
  for (const RepackCase& c : kCases) {
    for (auto& sz : sizes) {
      for (int pad : {0, 5}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << sz[0] << "x" << sz[1] << " pad " << pad);
        // Padding is given only to a side whose pitches the kernel reads; on the other side it
        // would shift every row after the first.
        TestImage src(c.src, sz[0], sz[1], c.src_pitch ? pad : 0);
        src.FillRandom(sz[0] * 131 + sz[1] + pad);
        TestImage d0(c.dst, sz[0], sz[1], c.dst_pitch ? pad : 0), d1(c.dst, sz[0], sz[1], c.dst_pitch ? pad : 0);
        McvStatus r0, r1;
        // The conversion runs twice, over 0x00 and over 0xFF. A byte left alone differs between
        // the two results, so equal bytes are exactly those written, whatever their value.
        long written = WrittenBytes(d0, d1, [&](ImageMatrix* d) { return c.fn(src.get(), d); }, &r0, &r1);
        ASSERT_EQ(r0, MCV_OK);
        ASSERT_EQ(r1, MCV_OK);
        // The unwritten bytes differ between d0 and d1; compare the written ones through d0
        // only where both agree, which the accessor checks do on d0.
        const ImageMatrix& s = src.matrix();
        const ImageMatrix& d = d0.matrix();
        // An odd last column is never written, and an odd last row only by kernels that do not
        // walk row pairs: 5 x 5 gives wl = 4 and hl = 4 or 5.
        const int32_t wl = d.width & ~1, hl = c.row_pairs ? d.height & ~1 : d.height;
        int bx, by;
        ChromaBlock(d.format, &bx, &by);
        // A destination with half-height chroma gets rows only for whole pairs, even when the
        // kernel writes the luma of an odd last row. I422HtoNV12 at 5 x 5 has hl = 5 but hc = 4.
        const int32_t hc = by == 2 ? d.height & ~1 : hl;
        int bad = 0;
        for (int32_t y = 0; y < hl; ++y)
          for (int32_t x = 0; x < wl; ++x) bad += LumaAt(d, x, y) != LumaAt(s, x, y);
        for (int32_t y = 0; y < hc; ++y)
          for (int32_t x = 0; x < wl; ++x) {
            uint8_t du, dv, su, sv;
            // The destination is read at every pixel, the source at the top-left pixel of the
            // destination's chroma block. The masks rely on block sizes of 1 or 2: with bx = 2
            // column 3 reads source column 2, with bx = 1 it reads its own.
            UVAt(d, x, y, &du, &dv);
            // Row-pair walks take the upper row's chroma for both rows of the pair.
            UVAt(s, x & ~(bx - 1), c.row_pairs ? y & ~1 : y & ~(by - 1), &su, &sv);
            bad += du != su || dv != sv;
          }
        EXPECT_EQ(bad, 0) << "pixels differing from the reference";
        // Luma bytes plus two chroma bytes per block. I422HtoNV12 at 5 x 5 gives 4 * 5 + 2 * 2 * 2
        // = 28; anything above that is a write outside the expected area.
        EXPECT_EQ(written, static_cast<long>(wl) * hl + 2L * (wl / bx) * (hc / by)) << "bytes written";
      }
    }
  }
}

TEST(ColorYuvRepack, RefusedCallsWriteNothing) {
  for (const RepackCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TestImage src(c.src, 8, 6), dst(c.dst, 8, 6);
    src.FillRandom(7);
    dst.FillRandom(8);
    const std::vector<uint8_t> before = Snapshot(dst);
    EXPECT_EQ(c.fn(nullptr, dst.get()), MCV_ERR_NULL);
    EXPECT_EQ(c.fn(src.get(), nullptr), MCV_ERR_NULL);
    ImageMatrix s = src.matrix(), d = dst.matrix();
    for (int k = 0; k < src.planes(); ++k) {
      // A fresh copy each round keeps exactly one plane null, so each pointer check is proved
      // separately.
      ImageMatrix t = s;
      t.plane[k] = nullptr;
      EXPECT_EQ(c.fn(&t, &d), MCV_ERR_NULL) << "source plane " << k;
    }
    for (int k = 0; k < dst.planes(); ++k) {
      ImageMatrix t = d;
      t.plane[k] = nullptr;
      EXPECT_EQ(c.fn(&s, &t), MCV_ERR_NULL) << "destination plane " << k;
    }
    ImageMatrix t = s;
    t.format = c.dst;
    EXPECT_EQ(c.fn(&t, &d), MCV_ERR_UNSUPPORTED) << "source format";
    t = d;
    t.format = c.src;
    EXPECT_EQ(c.fn(&s, &t), MCV_ERR_UNSUPPORTED) << "destination format";
    // Both images get the same size, so the refusal comes from the size itself and not from a
    // mismatch.
    const int32_t bad_sizes[][2] = {{1, 6}, {8, 1}, {0, 6}, {-2, 6}};
    for (auto& bsz : bad_sizes) {
      ImageMatrix a = s, b = d;
      a.width = b.width = bsz[0];
      a.height = b.height = bsz[1];
      EXPECT_EQ(c.fn(&a, &b), MCV_ERR_UNSUPPORTED) << bsz[0] << "x" << bsz[1];
    }
    // Unequal sizes: the smaller image would be overrun.
    ImageMatrix a = s, b = d;
    a.height = 4;
    EXPECT_EQ(c.fn(&a, &b), MCV_ERR_UNSUPPORTED) << "smaller source";
    a = s;
    b.width = 6;
    EXPECT_EQ(c.fn(&a, &b), MCV_ERR_UNSUPPORTED) << "narrower destination";
    // One snapshot taken before the first call covers every refusal above.
    EXPECT_EQ(Snapshot(dst), before);
  }
}

TEST(ColorYuvRepack, I420ToNv21WorkedRowAndOddSizeLeavesLastRowAndColumn) {
  TestImage src(0x601, 6, 4);
  src.FillRandom(1);
  TestImage dst(0x802, 6, 4);
  ASSERT_EQ(mcvColorI420toNV21u8(src.get(), dst.get()), MCV_OK);
  const uint8_t* vu = RowPtr(*dst, 1, 0);
  const uint8_t* u = RowPtr(*src, 1, 0);
  const uint8_t* v = RowPtr(*src, 2, 0);
  // Each pair in 0x802 holds V first, while plane 1 of the source is U and plane 2 is V.
  const uint8_t want[6] = {v[0], u[0], v[1], u[1], v[2], u[2]};
  EXPECT_EQ(std::memcmp(vu, want, 6), 0);

  TestImage s5(0x601, 5, 5, 3);
  s5.FillRandom(2);
  TestImage d5(0x802, 5, 5, 3);
  d5.FillConstant(0xEE);
  ASSERT_EQ(mcvColorI420toNV21u8(s5.get(), d5.get()), MCV_OK);
  // Only the 4 x 4 even part is converted; row 4 and column 4 must keep the fill.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(LumaAt(*d5, x, y), (x < 4 && y < 4) ? LumaAt(*s5, x, y) : 0xEE) << x << "," << y;
  // Rows 0 to 3 make two chroma rows of two pairs, or four bytes each. Byte 4 would begin a third
  // pair for the odd column, and bytes 2 and 3 are V and U of the second pair.
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(RowPtr(*d5, 1, j)[4], 0xEE) << "chroma byte 4 of row " << j;
    EXPECT_EQ(RowPtr(*d5, 1, j)[2], RowPtr(*s5, 2, j)[1]);
    EXPECT_EQ(RowPtr(*d5, 1, j)[3], RowPtr(*s5, 1, j)[1]);
  }
}

TEST(ColorYuvRepack, RoundTripsAreExact) {
  for (int pad : {0, 6}) {
    SCOPED_TRACE(pad);
    TestImage nv21(0x802, 36, 10, pad), i420(0x601, 36, 10, pad), back(0x802, 36, 10, pad);
    nv21.FillRandom(11);
    ASSERT_EQ(mcvColorNV21toI420u8(nv21.get(), i420.get()), MCV_OK);
    ASSERT_EQ(mcvColorI420toNV21u8(i420.get(), back.get()), MCV_OK);
    // Compares the 36 image bytes of each row and leaves out the padding, which the kernels need
    // not copy.
    for (int y = 0; y < 10; ++y) EXPECT_EQ(std::memcmp(RowPtr(*nv21, 0, y), RowPtr(*back, 0, y), 36), 0) << y;
    for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(RowPtr(*nv21, 1, y), RowPtr(*back, 1, y), 36), 0) << y;

    // NV12 to NV21 twice (the result read as NV12 again) gives the source back.
    TestImage nv12(0x801, 36, 10, pad), once(0x802, 36, 10, pad), twice(0x802, 36, 10, pad);
    nv12.FillRandom(12);
    ASSERT_EQ(mcvColorNV12toNV21u8(nv12.get(), once.get()), MCV_OK);
    // Relabels the same storage instead of converting it: the V, U pairs are read as U, V, so the
    // second swap restores the source order.
    ImageMatrix as12 = once.matrix();
    as12.format = 0x801;
    ASSERT_EQ(mcvColorNV12toNV21u8(&as12, twice.get()), MCV_OK);
    for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(RowPtr(*nv12, 1, y), RowPtr(*twice, 1, y), 36), 0) << y;
    // NV12 and NV21 of the same picture give the same I420.
    TestImage a(0x601, 36, 10), b(0x601, 36, 10);
    ASSERT_EQ(mcvColorNV12toI420u8(nv12.get(), a.get()), MCV_OK);
    ASSERT_EQ(mcvColorNV21toI420u8(once.get(), b.get()), MCV_OK);
    EXPECT_EQ(Snapshot(a), Snapshot(b));
  }
}

TEST(ColorYuvRepack, ChromaIsTakenFromTheTopLeftPixelOnly) {
  // Changing the other pixels of each chroma block changes no chroma byte of the result.
  const struct {
    MatrixKernel fn;
    uint32_t src, dst;
  } cases[] = {{mcvColorI444toI420u8, 0x604, 0x601}, {mcvColorI444toNV21u8, 0x604, 0x802},
               {mcvColorI444toYUYVu8, 0x604, 0x501}, {mcvColorI422HtoNV12u8, 0x603, 0x801},
               {mcvColorI422VtoI420u8, 0x602, 0x601}, {mcvColorI422VtoLPI422Hu8, 0x602, 0x803}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.src << " to " << c.dst);
    TestImage a(c.src, 20, 8), b(c.src, 20, 8), da(c.dst, 20, 8), db(c.dst, 20, 8);
    a.FillRandom(3);
    b.FillRandom(3);
    int sbx, sby;
    ChromaBlock(c.src, &sbx, &sby);
    // With half-width source chroma every stored column already belongs to an even pixel column,
    // so none may be altered on that ground.
    const bool half_src_w = sbx == 2;
    // Alter every source chroma sample except those at even columns of even rows.
    for (int k = 1; k < b.planes(); ++k) {
      int32_t rows = b.shape(k).rows, bytes = b.shape(k).bytes;
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t i = 0; i < bytes; ++i) {
          // For 0x604 three of every four chroma samples change; for 0x603, which has half-width
          // chroma on every row, only the odd rows do.
          const bool even_col = half_src_w || i % 2 == 0;
          const bool even_row = sby == 2 || r % 2 == 0;
          if (!(even_col && even_row)) b.get()->plane[k][r * b.matrix().pitch[k] + i] ^= 0x5A;
        }
    }
    ASSERT_EQ(c.fn(a.get(), da.get()), MCV_OK);
    ASSERT_EQ(c.fn(b.get(), db.get()), MCV_OK);
    EXPECT_EQ(Snapshot(da), Snapshot(db));
  }
}

TEST(ColorYuvRepack, I422VToLpi422hRepeatsEachChromaRow) {
  TestImage src(0x602, 12, 6), dst(0x803, 12, 6, 4);
  src.FillRandom(4);
  ASSERT_EQ(mcvColorI422VtoLPI422Hu8(src.get(), dst.get()), MCV_OK);
  // Only the 12 image bytes are compared, not the 4 bytes of padding.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(std::memcmp(RowPtr(*dst, 1, 2 * j), RowPtr(*dst, 1, 2 * j + 1), 12), 0);
}

TEST(ColorYuvRepack, BandsStartingOnEvenRowsGiveTheWholeImage) {
  const struct {
    MatrixKernel fn;
    uint32_t src, dst;
  } cases[] = {{mcvColorI420toNV21u8, 0x601, 0x802}, {mcvColorNV21toI420u8, 0x802, 0x601},
               {mcvColorNV12toI420u8, 0x801, 0x601}, {mcvColorI420toYUYVu8, 0x601, 0x501}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.src << " to " << c.dst);
    TestImage src(c.src, 40, 14, 4), whole(c.dst, 40, 14, 4), banded(c.dst, 40, 14, 4);
    src.FillRandom(9);
    ASSERT_EQ(c.fn(src.get(), whole.get()), MCV_OK);
    for (int band = 0; band < 2; ++band) {
      // The split lies on an even row, so no chroma row is shared between the two bands.
      const int32_t first = band ? 6 : 0, rows = band ? 8 : 6;
      ImageMatrix s = src.matrix(), d = banded.matrix();
      for (ImageMatrix* m : {&s, &d}) {
        int bx, by;
        ChromaBlock(m->format, &bx, &by);
        m->height = rows;
        m->plane[0] += first * m->pitch[0];
        // Dividing before multiplying moves by whole chroma rows: row 6 with by = 2 skips 3 rows.
        // The loop ends at the first null plane, so packed images move plane 0 only.
        for (int k = 1; k < 3 && m->plane[k]; ++k) m->plane[k] += first / by * m->pitch[k];
      }
      ASSERT_EQ(c.fn(&s, &d), MCV_OK);
    }
    EXPECT_EQ(Snapshot(whole), Snapshot(banded));
  }
}

// ---- raw form ----

struct RawCase {
  const char* name;
  RawKernel fn;
  uint32_t src, dst;
  // Matters only for odd heights, where a kernel walking row pairs leaves the last luma row
  // unwritten.
  bool row_pairs;
};
const RawCase kRaw[] = {
    {"YV12toNV21", mcvColorYV12toNV21u8, 0x605, 0x802, false},
    {"YUYVtoNV12", mcvColorYUYVtoNV12u8, 0x501, 0x801, false},
    {"YUYVtoNV21", mcvColorYUYVtoNV21u8, 0x501, 0x802, false},
    {"YUYVtoI420", mcvColorYUYVtoI420u8, 0x501, 0x601, true},
};

TEST(ColorYuvRepack, RawKernelsOnGaplessBlocks) {
  const int sizes[][2] = {{2, 2}, {6, 4}, {16, 2}, {34, 6}, {40, 10}};
  for (const RawCase& c : kRaw) {
    for (auto& sz : sizes) {
      SCOPED_TRACE(testing::Message() << c.name << " " << sz[0] << "x" << sz[1]);
      // The kernel receives only the address of plane 0, so the remaining planes must follow it
      // directly in one block.
      TestImage src(c.src, sz[0], sz[1], 0, true);
      src.FillRandom(sz[0] + 17 * sz[1]);
      TestImage d0(c.dst, sz[0], sz[1], 0, true), d1(c.dst, sz[0], sz[1], 0, true);
      McvStatus r0, r1;
      long written = WrittenBytes(
          d0, d1, [&](ImageMatrix* d) { return c.fn(src.get()->plane[0], d->plane[0], sz[0], sz[1]); }, &r0, &r1);
      ASSERT_EQ(r0, MCV_OK);
      ASSERT_EQ(r1, MCV_OK);
      const ImageMatrix& s = src.matrix();
      const ImageMatrix& d = d0.matrix();
      int bad = 0;
      for (int32_t y = 0; y < sz[1]; ++y)
        for (int32_t x = 0; x < sz[0]; ++x) {
          bad += LumaAt(d, x, y) != LumaAt(s, x, y);
          uint8_t du, dv, su, sv;
          UVAt(d, x, y, &du, &dv);
          // Chroma of odd rows is dropped, not averaged, so both rows of a pair are compared with
          // the upper one.
          UVAt(s, x & ~1, y & ~1, &su, &sv);
          bad += du != su || dv != sv;
        }
      EXPECT_EQ(bad, 0);
      // Even sizes leave no gaps: 6 x 4 must write 36 bytes, the whole destination.
      EXPECT_EQ(written, 3L * sz[0] * sz[1] / 2);
    }
  }
}

TEST(ColorYuvRepack, YuyvToNv21WorkedExample) {
  // Chroma 60, 70, 61 and 71 in the second row must not reach the output, which has a single
  // chroma row for the two luma rows.
  const uint8_t src[16] = {10, 20, 11, 30, 12, 21, 13, 31,  // row 0: Y0 U0 Y1 V0 Y2 U1 Y3 V1
                           50, 60, 51, 70, 52, 61, 53, 71};
  uint8_t dst[12];
  ASSERT_EQ(mcvColorYUYVtoNV21u8(src, dst, 4, 2), MCV_OK);
  const uint8_t want[12] = {10, 11, 12, 13, 50, 51, 52, 53, 30, 20, 31, 21};
  EXPECT_EQ(std::memcmp(dst, want, 12), 0);
  ASSERT_EQ(mcvColorYUYVtoNV12u8(src, dst, 4, 2), MCV_OK);
  const uint8_t want12[12] = {10, 11, 12, 13, 50, 51, 52, 53, 20, 30, 21, 31};
  EXPECT_EQ(std::memcmp(dst, want12, 12), 0);
}

TEST(ColorYuvRepack, RawKernelsOnOddSizesStayInsideTheirBlocks) {
  // Destination blocks of exactly the stated size (4:2:0 chroma: height / 2 rows) followed by
  // guard bytes; an odd height must not add a chroma row.
  const int sizes[][2] = {{4, 5}, {5, 4}, {7, 3}, {2, 3}};
  for (const RawCase& c : kRaw) {
    for (auto& sz : sizes) {
      const int w = sz[0], h = sz[1];
      SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
      // Packed sources take two bytes per pixel; planar ones have two chroma blocks of w * h / 4
      // bytes, so 4 x 5 needs 20 + 2 * 5 = 30.
      const size_t src_bytes = c.src == 0x501 ? 2u * w * h : w * h + 2u * (w * h / 4);
      // Paired chroma takes height / 2 rows rounded down: 4 x 5 gives 20 + 4 * 2 = 28 bytes. A
      // kernel that rounded up would write a third chroma row at bytes 28 to 31, straight into the
      // guard.
      const size_t dst_bytes = c.dst == 0x601 ? w * h + 2u * (w * h / 4) : w * h + size_t(w) * (h / 2);
      std::vector<uint8_t> src(src_bytes), dst(dst_bytes + 64, 0xA5);
      for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
      ASSERT_EQ(c.fn(src.data(), dst.data(), w, h), MCV_OK);
      for (size_t i = dst_bytes; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << "byte " << i - dst_bytes << " past";
      // Luma of the even-width part of every row (of every row pair for the pair walk).
      const int hl = c.row_pairs ? h & ~1 : h;
      for (int y = 0; y < hl; ++y)
        for (int x = 0; x < (w & ~1); ++x) {
          // Packed luma sits at the even bytes of a row 2 * w long, planar luma at x in a row of
          // w.
          const uint8_t want = c.src == 0x501 ? src[y * 2 * w + 2 * x] : src[y * w + x];
          ASSERT_EQ(dst[y * w + x], want) << x << "," << y;
        }
    }
  }
}

TEST(ColorYuvRepack, RawKernelsRefuseBadArguments) {
  uint8_t src[64] = {}, dst[64];
  for (const RawCase& c : kRaw) {
    SCOPED_TRACE(c.name);
    // Refilled for each kernel, so a stray write is reported under the kernel that made it.
    std::memset(dst, 0x33, sizeof dst);
    EXPECT_EQ(c.fn(nullptr, dst, 4, 4), MCV_ERR_NULL);
    EXPECT_EQ(c.fn(src, nullptr, 4, 4), MCV_ERR_NULL);
    EXPECT_EQ(c.fn(src, dst, 4, 1), MCV_ERR_UNSUPPORTED);
    EXPECT_EQ(c.fn(src, dst, 1, 4), MCV_ERR_UNSUPPORTED);
    EXPECT_EQ(c.fn(src, dst, -4, 4), MCV_ERR_UNSUPPORTED);
    for (uint8_t b : dst) ASSERT_EQ(b, 0x33);
  }
}

}  // namespace
