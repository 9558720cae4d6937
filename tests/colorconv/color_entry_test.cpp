/*
 * Checks that mcvColorCvt, which picks a conversion from the format codes of two images, gives the
 * same status and bytes as calling the matching kernel directly. The table of pairs drives most of
 * it: CallByName runs a row's kernel for the expected result, and format combinations absent from
 * the table must be refused with the destination unchanged. Separate tests cover the pairs whose
 * kernels take bare pointers, which ignore the second plane and need equal sizes, and pitches too
 * short for their rows. A new kernel needs a row in the table and a new row count.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "color_test_util.h"
#include "lumi_color.h"
#include "test_image.h"

using colortest::AlphaKernel;
using colortest::MatrixKernel;
using colortest::RawKernel;
using colortest::Snapshot;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// One supported conversion. Exactly one of the three kernel pointers is set, chosen by the
// kernel's signature; the macros below fill the other two with null.
struct EntryPair {
  uint32_t src, dst;
  MatrixKernel matrix;
  AlphaKernel alpha;
  RawKernel raw;
};

#define M(s, d, k) {s, d, k, nullptr, nullptr}
#define A(s, d, k) {s, d, nullptr, k, nullptr}
#define R(s, d, k) {s, d, nullptr, nullptr, k}

const EntryPair kPairs[] = {
    M(0x801, 0x802, mcvColorNV12toNV21u8), M(0x801, 0x601, mcvColorNV12toI420u8),
    M(0x802, 0x601, mcvColorNV21toI420u8), M(0x601, 0x802, mcvColorI420toNV21u8),
    M(0x601, 0x501, mcvColorI420toYUYVu8), M(0x604, 0x601, mcvColorI444toI420u8),
    M(0x604, 0x802, mcvColorI444toNV21u8), M(0x604, 0x801, mcvColorI444toNV12u8),
    M(0x604, 0x501, mcvColorI444toYUYVu8), M(0x604, 0x803, mcvColorI444toLPI422Hu8),
    M(0x603, 0x501, mcvColorI422HtoYUYVu8), M(0x603, 0x803, mcvColorI422HtoLPI422Hu8),
    M(0x603, 0x801, mcvColorI422HtoNV12u8), M(0x603, 0x802, mcvColorI422HtoNV21u8),
    M(0x603, 0x601, mcvColorI422HtoI420u8), M(0x602, 0x601, mcvColorI422VtoI420u8),
    M(0x602, 0x801, mcvColorI422VtoNV12u8), M(0x602, 0x802, mcvColorI422VtoNV21u8),
    M(0x602, 0x803, mcvColorI422VtoLPI422Hu8), M(0x602, 0x501, mcvColorI422VtoYUYVu8),
    M(0x802, 0x204, mcvColorNV21toRGB888u8), M(0x802, 0x201, mcvColorNV21toBGR888u8),
    M(0x801, 0x204, mcvColorNV12toRGB888u8), M(0x801, 0x201, mcvColorNV12toBGR888u8),
    M(0x601, 0x204, mcvColorI420toRGB888u8), M(0x601, 0x201, mcvColorI420toBGR888u8),
    M(0x605, 0x204, mcvColorYV12toRGB888u8), M(0x605, 0x201, mcvColorYV12toBGR888u8),
    M(0x501, 0x204, mcvColorYUYVtoRGB888u8), M(0x501, 0x201, mcvColorYUYVtoBGR888u8),
    A(0x803, 0x305, mcvColorLPI422HtoRGBA8888u8), A(0x803, 0x302, mcvColorLPI422HtoBGRA8888u8),
    A(0x601, 0x305, mcvColorI420toRGBA8888u8), A(0x601, 0x302, mcvColorI420toBGRA8888u8),
    A(0x801, 0x305, mcvColorNV12toRGBA8888u8), A(0x801, 0x302, mcvColorNV12toBGRA8888u8),
    A(0x802, 0x305, mcvColorNV21toRGBA8888u8), A(0x802, 0x302, mcvColorNV21toBGRA8888u8),
    M(0x201, 0x802, mcvColorBGR888toNV21u8), M(0x204, 0x802, mcvColorRGB888toNV21u8),
    M(0x201, 0x801, mcvColorBGR888toNV12u8), M(0x204, 0x801, mcvColorRGB888toNV12u8),
    M(0x201, 0x601, mcvColorBGR888toI420u8), M(0x204, 0x601, mcvColorRGB888toI420u8),
    M(0x305, 0x803, mcvColorRGBA8888toLPI422Hu8), M(0x302, 0x803, mcvColorBGRA8888toLPI422Hu8),
    M(0x305, 0x601, mcvColorRGBA8888toI420u8), M(0x302, 0x601, mcvColorBGRA8888toI420u8),
    M(0x305, 0x801, mcvColorRGBA8888toNV12u8), M(0x302, 0x801, mcvColorBGRA8888toNV12u8),
    M(0x305, 0x802, mcvColorRGBA8888toNV21u8), M(0x302, 0x802, mcvColorBGRA8888toNV21u8),
    M(0x201, 0x603, mcvColorBGR888toI422Hu8), M(0x204, 0x603, mcvColorRGB888toI422Hu8),
    M(0x204, 0x608, mcvColorRGB888toYV24u8),
    M(0x201, 0x501, mcvColorBGR888toYUYVu8), M(0x204, 0x501, mcvColorRGB888toYUYVu8),
    M(0x201, 0x502, mcvColorBGR888toYVYUu8), M(0x204, 0x502, mcvColorRGB888toYVYUu8),
    M(0x201, 0x503, mcvColorBGR888toUYVYu8), M(0x204, 0x503, mcvColorRGB888toUYVYu8),
    M(0x201, 0x504, mcvColorBGR888toVYUYu8), M(0x204, 0x504, mcvColorRGB888toVYUYu8),
    R(0x204, 0x201, mcvColorRGB888toBGR888u8),
    M(0x204, 0x304, mcvColorRGB888toARGB8888u8), M(0x201, 0x304, mcvColorBGR888toARGB8888u8),
    M(0x204, 0x105, mcvColorRGB888toRGB565u8), M(0x204, 0x101, mcvColorRGB888toBGR565u8),
    M(0x201, 0x101, mcvColorBGR888toBGR565u8), M(0x201, 0x105, mcvColorBGR888toRGB565u8),
    R(0x605, 0x802, mcvColorYV12toNV21u8), R(0x501, 0x801, mcvColorYUYVtoNV12u8),
    R(0x501, 0x802, mcvColorYUYVtoNV21u8), R(0x501, 0x601, mcvColorYUYVtoI420u8),
};

#undef M
#undef A
#undef R

// Must contain every format used in the table, plus some that no row uses, such as 0x701 and
// 0xC01. The 22 codes give 484 combinations; less the 74 rows, 410 are expected to be refused,
// same-format pairs among them.
const uint32_t kFormats[] = {0x101, 0x105, 0x201, 0x204, 0x302, 0x304, 0x305, 0x501, 0x502, 0x503, 0x504,
                             0x601, 0x602, 0x603, 0x604, 0x605, 0x608, 0x701, 0x801, 0x802, 0x803, 0xC01};

const EntryPair* Find(uint32_t s, uint32_t d) {
  for (const EntryPair& p : kPairs)
    if (p.src == s && p.dst == d) return &p;
  return nullptr;
}

// Calls the kernel a row names, without the entry. The alpha value reaches alpha kernels alone,
// and raw kernels get just the first plane pointers and the destination's size, so no pitch is
// passed to them.
McvStatus CallByName(const EntryPair& p, const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  if (p.matrix) return p.matrix(s, d);
  if (p.alpha) return p.alpha(s, d, alpha);
  return p.raw(s->plane[0], d->plane[0], d->width, d->height);
}

TEST(ColorEntry, EveryPairGivesTheKernelsBytesAndResult) {
  // An ordinary even size, the smallest even one, one odd in both directions and one with a single
  // row.
  const int sizes[][2] = {{18, 6}, {2, 2}, {17, 5}, {8, 1}};
  for (const EntryPair& p : kPairs) {
    for (auto& sz : sizes) {
      SCOPED_TRACE(testing::Message() << std::hex << "0x" << p.src << " to 0x" << p.dst << std::dec << " " << sz[0]
                                      << "x" << sz[1]);
      // Raw pairs need gapless blocks of even size.
      const bool raw = p.raw != nullptr;
      // Leaves 18 x 6 and 2 x 2 for the raw pairs.
      if (raw && (sz[0] % 2 || sz[1] % 2)) continue;
      // RGB into 4:2:0 or LPI422H writes (w + 1) / 2 chroma samples per row (and (h + 1) / 2
      // rows): more than a record laid out for an odd size holds.
      const bool rgb_src = (p.src >> 8) == 2 || (p.src >> 8) == 3;
      const bool full_chroma = p.dst == 0x601 || p.dst == 0x801 || p.dst == 0x802 || p.dst == 0x803;
      if (rgb_src && full_chroma && (sz[0] % 2 || sz[1] % 2)) continue;
      TestImage src(p.src, sz[0], sz[1], 0, raw);
      src.FillRandom(sz[0] * 7 + sz[1]);
      TestImage a(p.dst, sz[0], sz[1], 0, raw), b(p.dst, sz[0], sz[1], 0, raw);
      // Both destinations start with the same random bytes, so whatever the kernel leaves alone
      // compares equal, and a byte written by just one of the two calls is likely to show.
      a.FillRandom(5);
      b.FillRandom(5);
      // The status is compared rather than expected to be a success, so a size the kernel refuses
      // must be refused by the entry in the same way.
      const McvStatus want = CallByName(p, src.get(), a.get(), 0x80);
      EXPECT_EQ(mcvColorCvt(src.get(), b.get(), 0x80), want);
      EXPECT_EQ(Snapshot(a), Snapshot(b));
    }
  }
}

// The loops pass over a missing row without notice, so the count is fixed here and must change
// with the table.
TEST(ColorEntry, TheTableHasAllPairs) { EXPECT_EQ(sizeof kPairs / sizeof kPairs[0], 74u); }

TEST(ColorEntry, PairsWithoutKernelAndNullImagesAreRefused) {
  TestImage s(0x802, 8, 4), d(0x802, 8, 4);
  EXPECT_EQ(mcvColorCvt(nullptr, d.get(), 0), MCV_ERR_NULL);
  EXPECT_EQ(mcvColorCvt(s.get(), nullptr, 0), MCV_ERR_NULL);
  int refused = 0;
  for (uint32_t sf : kFormats)
    for (uint32_t df : kFormats) {
      if (Find(sf, df)) continue;
      // Copies of the image records get the new format codes while their planes still belong to 8
      // x 4 images of format 0x802. That is enough because the refusal has to come before any
      // pixel is touched.
      ImageMatrix src = s.matrix(), dst = d.matrix();
      src.format = sf;
      dst.format = df;
      d.FillRandom(df);
      const std::vector<uint8_t> before = Snapshot(d);
      // Stops at the first pair that is accepted, since the planes are not laid out for the
      // relabelled formats.
      ASSERT_EQ(mcvColorCvt(&src, &dst, 0), MCV_ERR_UNSUPPORTED) << std::hex << sf << " to " << df;
      ASSERT_EQ(Snapshot(d), before);
      ++refused;
    }
  EXPECT_GT(refused, 0);
  // An unsupported pair with a null image is still a null argument.
  ImageMatrix gray = s.matrix();
  gray.format = 0x701;
  EXPECT_EQ(mcvColorCvt(&gray, nullptr, 0), MCV_ERR_NULL);
}

TEST(ColorEntry, RawPairsWriteBehindTheDestinationsFirstPlaneAndCompareSizes) {
  // YUYV to NV21 through the entry: the VU plane lands w * h bytes behind plane 0, whatever
  // plane 1 says.
  TestImage src(0x501, 8, 4, 0, true);
  src.FillRandom(3);
  // 8 x 4 x 3 / 2 = 48 bytes: 32 of luma and 16 of VU behind them.
  std::vector<uint8_t> block(8 * 4 * 3 / 2, 0);
  uint8_t elsewhere[32];
  std::memset(elsewhere, 0x77, sizeof elsewhere);
  ImageMatrix dst{};
  dst.format = 0x802;
  dst.width = 8;
  dst.height = 4;
  dst.plane[0] = block.data();
  // A decoy: a converter that followed plane 1 would overwrite the 0x77 bytes and leave the end of
  // the block at zero.
  dst.plane[1] = elsewhere;
  dst.pitch[0] = dst.pitch[1] = 8;
  ASSERT_EQ(mcvColorCvt(src.get(), &dst, 0), MCV_OK);
  for (uint8_t b : elsewhere) ASSERT_EQ(b, 0x77);
  // Byte 32 is 8 x 4, the first one behind the luma. The expected chroma is that of row 0 as it
  // stands, not an average with row 1.
  EXPECT_EQ(block[32], RowPtr(*src, 0, 0)[3]);  // V of the first pair
  EXPECT_EQ(block[33], RowPtr(*src, 0, 0)[1]);  // U
  // A destination of another size than the source is refused before anything is written.
  std::vector<uint8_t> copy = block;
  dst.height = 2;
  EXPECT_EQ(mcvColorCvt(src.get(), &dst, 0), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(block, copy);
  // 1 x 1 in a YUV pair.
  ImageMatrix one = src.matrix();
  // Source and destination agree on 1 x 1, so this refusal comes from the size itself and not from
  // a mismatch.
  one.width = one.height = 1;
  dst.width = dst.height = 1;
  EXPECT_EQ(mcvColorCvt(&one, &dst, 0), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(block, copy);
}

TEST(ColorEntry, PitchesShorterThanTheirRowsAreRefusedBeforeAnyWrite) {
  // Every plane of either image in turn gets a pitch that cannot hold its row: one byte
  // short, zero, negative and the most negative. Each is refused with nothing written.
  const int32_t kShort[] = {-1, 0, -1000, INT32_MIN};  // -1: row bytes minus one
  for (const EntryPair& p : kPairs) {
    // Raw kernels take no pitch, as CallByName shows, so they are left out here.
    if (p.raw) continue;
    // An even size, so that an odd width or height cannot be the cause of a refusal.
    TestImage src(p.src, 20, 20), dst(p.dst, 20, 20);
    src.FillRandom(11);
    dst.FillRandom(12);
    const std::vector<uint8_t> before = Snapshot(dst);
    for (int side = 0; side < 2; ++side) {
      TestImage& img = side ? dst : src;
      for (int k = 0; k < img.planes(); ++k)
        for (int32_t pitch : kShort) {
          // Fresh copies each time, so exactly one pitch in the two images is wrong. The copies
          // still point at the same pixels, which is why the snapshot of dst shows any write.
          ImageMatrix s = src.matrix(), d = dst.matrix();
          ImageMatrix& m = side ? d : s;
          m.pitch[k] = pitch == -1 ? img.shape(k).bytes - 1 : pitch;
          SCOPED_TRACE(testing::Message() << std::hex << "0x" << p.src << " to 0x" << p.dst << std::dec
                                          << (side ? " destination" : " source") << " plane " << k << " pitch "
                                          << m.pitch[k]);
          EXPECT_EQ(mcvColorCvt(&s, &d, 0x80), MCV_ERR_UNSUPPORTED);
          EXPECT_EQ(Snapshot(dst), before);
        }
    }
  }
  // The reported case: I422V into LPI422H with a destination chroma pitch of 4.
  TestImage src(0x602, 20, 20), dst(0x803, 20, 20);
  src.FillRandom(1);
  ImageMatrix d = dst.matrix();
  // A row of 20 pixels has 10 chroma samples, so 4 bytes cannot hold it.
  d.pitch[1] = 4;
  EXPECT_EQ(mcvColorCvt(src.get(), &d, 0), MCV_ERR_UNSUPPORTED);
}

}  // namespace
