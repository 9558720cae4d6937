/*
 * Pins down the ImageMatrix record: how a format, size and pitch turn into plane pointers and
 * block size, how fills are written, and who owns the block. Expected() restates the layout rules
 * independently, and the first test compares it with the real layout for each listed format. The
 * usual path is initialize or create, use, then release through the same memory handle; records
 * with planes from the caller are set with ResetMatrix instead. Results of 2, 3 and 4 stand for a
 * refused argument, a refused format and a failed allocation.
 */
#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// Expected layout of a record laid out with width w, height h and pitch argument p, written
// from the format table: pitches, plane offsets from plane 0, and block size.
struct Layout {
  int32_t pitch[3];
  int64_t plane1, plane2;  // -1: no such plane
  // Kept in 64 bits like the offsets, so the products below are not cut to 32 bits.
  int64_t size;
};

// For 0x601 at 33x17 with pitch 40, p0 is 40 and the chroma pitch 20. Plane 1 starts at 680, plane
// 2 after 8 chroma rows at 840, and the block is 3 * 680 / 2 = 1020 bytes. The odd last row gets
// no chroma row, which leaves 20 bytes at the end unused.
Layout Expected(uint32_t f, int32_t w, int32_t h, int32_t p) {
  auto mx = [](int32_t a, int32_t b) { return a > b ? a : b; };
  switch (f) {
    case 0x101: case 0x105: case 0x501: case 0x502: case 0x503: case 0x504: case 0x505: case 0x506:
    case 0x507: case 0x508: case 0x509: {
      // Pitches are in bytes, so a two-byte format needs at least 2 * w; at width 33 that is 66,
      // and a pitch argument of 40 loses.
      int32_t p0 = mx(2 * w, p);
      return {{p0, 0, 0}, -1, -1, int64_t{p0} * h};
    }
    case 0x201: case 0x204: {
      int32_t p0 = mx(3 * w, p);
      return {{p0, 0, 0}, -1, -1, int64_t{p0} * h};
    }
    case 0x701: { int32_t p0 = mx(w, p); return {{p0, 0, 0}, -1, -1, int64_t{p0} * h}; }
    // The only single-plane case whose block is twice the pitch times the height.
    case 0xC01: { int32_t p0 = mx(w, p); return {{p0, 0, 0}, -1, -1, 2 * int64_t{p0} * h}; }
    case 0x601: case 0x605: {
      int32_t p0 = mx(w, p);
      return {{p0, p0 / 2, p0 / 2}, int64_t{p0} * h, int64_t{p0} * h + (h >> 1) * (p0 / 2), (3 * int64_t{p0} * h) / 2};
    }
    case 0x602: case 0x606: {
      int32_t p0 = mx(w, p);
      // Chroma keeps the full pitch but half the rows, so two chroma planes together are as large
      // as the luma plane.
      return {{p0, p0, p0}, int64_t{p0} * h, int64_t{p0} * h + (h >> 1) * p0, 2 * int64_t{p0} * h};
    }
    case 0x603: case 0x607: {
      int32_t p0 = mx(w, p);
      // The mirror case: half the pitch but all h rows for each chroma plane.
      return {{p0, p0 / 2, p0 / 2}, int64_t{p0} * h, int64_t{p0} * h + h * (p0 / 2), 2 * int64_t{p0} * h};
    }
    case 0x604: case 0x608: {
      int32_t p0 = mx(w, p);
      return {{p0, p0, p0}, int64_t{p0} * h, 2 * int64_t{p0} * h, 3 * int64_t{p0} * h};
    }
    case 0x801: case 0x802: {
      int32_t p0 = mx(w, p);
      // Both chroma components share one plane of full pitch, so there is a plane 1 but no plane
      // 2.
      return {{p0, p0, 0}, int64_t{p0} * h, -1, (3 * int64_t{p0} * h) / 2};
    }
    case 0x803: {
      int32_t p0 = mx(w, p);
      return {{p0, p0, 0}, int64_t{p0} * h, -1, 2 * int64_t{p0} * h};
    }
  }
  // A code without a case gives an all-zero layout, so a format added to kLaidOut needs a case
  // above.
  return {};
}

const uint32_t kLaidOut[] = {0x101, 0x105, 0x201, 0x204, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506,
                             0x507, 0x508, 0x509, 0x601, 0x602, 0x603, 0x604, 0x605, 0x606, 0x607,
                             0x608, 0x701, 0x801, 0x802, 0x803, 0xC01};

TEST(ImageMatrixRecord, EveryFormatIsLaidOutAsTheTableSays) {
  struct Size {
    int32_t w, h, p;
  };
  for (uint32_t f : kLaidOut) {
    // The sizes cover a pitch of 0, odd dimensions with a slightly larger pitch, a pitch of 200
    // that beats even the three-byte row of 96, and a pitch of 7 that is below the width.
    for (Size s : {Size{64, 48, 0}, Size{33, 17, 40}, Size{32, 16, 200}, Size{16, 32, 7}}) {
      SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << f << std::dec << " " << s.w << "x" << s.h
                                      << " pitch " << s.p);
      ManagedBlock mem(1 << 20);
      ImageMatrix m{};
      // No fill is given, and the two flags ask for a block and for the planes to be laid out in
      // it.
      ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, f, s.w, s.h, s.p, nullptr, 1, 1, mem), 0);
      Layout e = Expected(f, s.w, s.h, s.p);
      EXPECT_EQ(m.format, f);
      EXPECT_EQ(m.width, s.w);
      EXPECT_EQ(m.height, s.h);
      ASSERT_NE(m.plane[0], nullptr);
      EXPECT_EQ(m.pitch[0], e.pitch[0]);
      if (e.plane1 >= 0) {
        EXPECT_EQ(m.pitch[1], e.pitch[1]);
        EXPECT_EQ(m.plane[1] - m.plane[0], e.plane1);
      }
      if (e.plane2 >= 0) {
        EXPECT_EQ(m.pitch[2], e.pitch[2]);
        EXPECT_EQ(m.plane[2] - m.plane[0], e.plane2);
      }
      EXPECT_EQ(MMemTestLiveBlocks(mem), 1);
      // The handle must have given out exactly the computed size, in the one block counted above.
      EXPECT_EQ(MMemTestLiveBytes(mem), e.size);
      int32_t size = -1;
      // The size query works it out again from the record, so it has to agree with what was
      // allocated.
      EXPECT_EQ(NLS_MPL_GetPixelBufferSize(&m, &size), 0);
      EXPECT_EQ(size, e.size);
      EXPECT_EQ(NLS_MPL_ReleasePixelBuffer(&m, mem), 0);
      EXPECT_EQ(m.plane[0], nullptr);
      EXPECT_EQ(m.plane[1], nullptr);
    }
  }
}

// The record is compared byte for byte with a copy after each call, so even a partial write before
// the refusal would show.
TEST(ImageMatrixRecord, RefusedAndUnlaidCodesChangeNothing) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  m.format = 0x701;
  m.width = 5;
  m.pitch[0] = 9;
  const ImageMatrix before = m;
  for (uint32_t f : {0x305u, 0x804u, 0x999u, 0u, 0x600u}) {
    EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, f, 8, 8, 8, nullptr, 1, 1, nullptr), 3);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_EQ(NLS_MPL_ResetMatrix(&m, f, 8, 8, before.pitch, before.plane), 3);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
  // These four codes are accepted with 0 yet write nothing, unlike 0x305 in the loop above, which
  // returns 3.
  for (uint32_t f : {0x301u, 0x302u, 0x303u, 0x304u}) {
    EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, f, 8, 8, 8, nullptr, 1, 1, nullptr), 0);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  }
  EXPECT_EQ(NLS_MPL_InitializeMatrix(nullptr, 0x701, 8, 8, 8, nullptr, 1, 1, nullptr), 2);
}

TEST(ImageMatrixRecord, NegativeArgumentsKeepTheRecordsValues) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  m.width = 12;
  m.height = 6;
  m.pitch[0] = 20;
  m.pitch[1] = 21;
  // The -1 arguments keep width 12 and pitch 20, and pitch[1] is not derived anew either; only the
  // height is replaced.
  EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, -1, 4, -1, nullptr, 1, 1, nullptr), 0);
  EXPECT_EQ(m.width, 12);
  EXPECT_EQ(m.height, 4);
  EXPECT_EQ(m.pitch[0], 20);
  EXPECT_EQ(m.pitch[1], 21);
  EXPECT_EQ(m.plane[0], nullptr) << "a negative width allocates nothing";
  // A negative width lets the pitch argument stand on its own in the max() rule.
  EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, 0x501, -1, -1, 6, nullptr, 1, 1, nullptr), 0);
  EXPECT_EQ(m.pitch[0], 6);
}

TEST(ImageMatrixRecord, SmallNv21BlockAndFill) {
  ManagedBlock mem(4096);
  ImageMatrix m{};
  const uint8_t fill[3] = {16, 128, 200};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, 4, 3, 4, fill, 1, 1, mem), 0);
  // 4 * 3 luma bytes plus half as many again: 3 * 12 / 2 = 18.
  EXPECT_EQ(MMemTestLiveBytes(mem), 18);
  EXPECT_EQ(m.plane[1] - m.plane[0], 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m.plane[0][i], 16);
  // A height of 3 has one chroma row of 4 bytes, at offsets 12 to 15. The 200 in fill[2] is not
  // used for the interleaved plane.
  for (int i = 12; i < 16; ++i) EXPECT_EQ(m.plane[0][i], 128) << "plane fill takes fill[1] as it stands";
  for (int i = 16; i < 18; ++i) EXPECT_EQ(m.plane[0][i], 0xCD) << "beyond the one chroma row";
  NLS_MPL_ReleasePixelBuffer(&m, mem);
}

TEST(ImageMatrixRecord, PitchRules) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x601, 6, 4, 7, nullptr, 1, 1, nullptr), 0);
  EXPECT_EQ(m.pitch[0], 7);
  // Half of the pitch 7 rounds down to 3, which still holds the 3 chroma samples of a 6-pixel row.
  EXPECT_EQ(m.pitch[1], 3);
  EXPECT_EQ(m.pitch[2], 3);
  int32_t size;
  NLS_MPL_GetPixelBufferSize(&m, &size);
  EXPECT_EQ(size, (3 * 7 * 4) / 2);
  NLS_MPL_ReleasePixelBuffer(&m, nullptr);

  ImageMatrix y{};
  // The first flag is 0, so no block is requested and y needs no release. The row of 2 * 10 bytes
  // beats the pitch argument of 16; in the next call 24 beats the row.
  NLS_MPL_InitializeMatrix(&y, 0x501, 10, 2, 16, nullptr, 0, 1, nullptr);
  EXPECT_EQ(y.pitch[0], 20);
  NLS_MPL_InitializeMatrix(&y, 0x501, 10, 2, 24, nullptr, 0, 1, nullptr);
  EXPECT_EQ(y.pitch[0], 24);

  // A pitch below the width would overlap rows: the width wins (chroma follows).
  ImageMatrix g{};
  NLS_MPL_InitializeMatrix(&g, 0x601, 10, 2, 0, nullptr, 0, 1, nullptr);
  EXPECT_EQ(g.pitch[0], 10);
  EXPECT_EQ(g.pitch[1], 5);
}

TEST(ImageMatrixRecord, UnsetPitchDoesNotAllocateAShortBlock) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  // The record's own pitch is 0 and -1 keeps it, so a block of pitch times height would hold no
  // rows at all. The call answers 2 instead.
  EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, 0x701, 8, 8, -1, nullptr, 1, 1, nullptr), 2);
  EXPECT_EQ(m.plane[0], nullptr);
}

// 0x605 stores V before U. Initialisation writes fill[1] to plane 1 and fill[2] to plane 2 by
// position, while InitializeColor goes by component and swaps them.
TEST(ImageMatrixRecord, PlaneFillIgnoresTheVFirstOrderButColourFillDoesNot) {
  HeapLeakCheck leaks;
  const uint8_t fill[3] = {0, 10, 20};
  ImageMatrix m{};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x605, 4, 4, 4, fill, 1, 1, nullptr), 0);
  EXPECT_EQ(m.plane[1][0], 10);
  EXPECT_EQ(m.plane[2][0], 20);
  ASSERT_EQ(NLS_MPL_InitializeColor(&m, nullptr, fill, nullptr), 0);
  EXPECT_EQ(m.plane[1][0], 20);
  EXPECT_EQ(m.plane[2][0], 10);
  NLS_MPL_ReleasePixelBuffer(&m, nullptr);
}

TEST(ImageMatrixRecord, FillOfPackedRgbAndTiledFormats) {
  HeapLeakCheck leaks;
  const uint8_t fill[3] = {50, 60, 70};
  ImageMatrix y{};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&y, 0x501, 4, 2, 8, fill, 1, 1, nullptr), 0);
  const uint8_t yuyv[8] = {50, 60, 50, 70, 50, 60, 50, 70};
  // Looks at the second row, 8 bytes in, so the pattern must restart properly at the pitch.
  EXPECT_EQ(std::memcmp(y.plane[0] + 8, yuyv, 8), 0);
  NLS_MPL_ReleasePixelBuffer(&y, nullptr);

  ImageMatrix rgb{};
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&rgb, 0x201, 4, 2, 12, fill, 1, 1, nullptr), 0);
  EXPECT_NE(rgb.plane[0][0], 50) << "a 24-bit fill writes nothing";
  NLS_MPL_ReleasePixelBuffer(&rgb, nullptr);

  ImageMatrix tiled{};
  // The fill fails with 3 only after the block was allocated, so the caller has to release it
  // despite the error.
  EXPECT_EQ(NLS_MPL_InitializeMatrix(&tiled, 0xC01, 16, 16, 16, fill, 1, 1, nullptr), 3);
  EXPECT_NE(tiled.plane[0], nullptr) << "the block stays allocated";
  NLS_MPL_ReleasePixelBuffer(&tiled, nullptr);
}

TEST(ImageMatrixRecord, RelayoutMovesPlanesInsideTheKeptBlock) {
  HeapLeakCheck leaks;
  ImageMatrix m{};
  // The block is 64 * 48 * 3 / 2 = 4608 bytes, enough for the 32x16 layout that is later placed
  // inside it.
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, 64, 48, 64, nullptr, 1, 1, nullptr), 0);
  uint8_t* block = m.plane[0];
  uint8_t* chroma = m.plane[1];
  // Without relayout a preset plane 1 stays.
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, 32, 16, 32, nullptr, 1, 0, nullptr), 0);
  EXPECT_EQ(m.plane[0], block);
  EXPECT_EQ(m.plane[1], chroma);
  ASSERT_EQ(NLS_MPL_InitializeMatrix(&m, 0x802, 32, 16, 32, nullptr, 0, 1, nullptr), 0);
  EXPECT_EQ(m.plane[0], block);
  // The chroma moves from offset 3072 to 512, right behind the smaller luma plane.
  EXPECT_EQ(m.plane[1], block + 32 * 16);
  NLS_MPL_ReleasePixelBuffer(&m, nullptr);
}

TEST(ImageMatrixRecord, CreateAndRelease) {
  HeapLeakCheck leaks;
  // Initialising with this code succeeds without writing, so the new record stays blank, with
  // format 0.
  ImageMatrix* zero = NLS_MPL_CreateMatrix(0x302, 8, 8, 32, 1, nullptr);
  ASSERT_NE(zero, nullptr);
  const ImageMatrix blank{};
  EXPECT_EQ(std::memcmp(zero, &blank, sizeof blank), 0);
  // Format 0 has no pixel buffer to release and gives 3, yet releasing the whole record succeeds
  // on the next line.
  EXPECT_EQ(NLS_MPL_ReleasePixelBuffer(zero, nullptr), 3);
  EXPECT_EQ(NLS_MPL_ReleaseMatrix(&zero, nullptr), 0);
  EXPECT_EQ(zero, nullptr);

  EXPECT_EQ(NLS_MPL_CreateMatrix(0x804, 8, 8, 8, 1, nullptr), nullptr);

  ImageMatrix* m = NLS_MPL_CreateMatrix(0x601, 16, 8, 16, 1, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->plane[2] - m->plane[0], 16 * 8 + 4 * 8);
  // An unknown format makes the release stop before it frees anything. The format is put back so
  // that the record can still be released.
  m->format = 0x999;
  EXPECT_EQ(NLS_MPL_ReleaseMatrix(&m, nullptr), 3);
  ASSERT_NE(m, nullptr) << "a refused format keeps the record and the pointer";
  m->format = 0x601;
  EXPECT_EQ(NLS_MPL_ReleaseMatrix(&m, nullptr), 0);
  // The successful release set m to null, so a second one is an ordinary null argument rather than
  // a double free.
  EXPECT_EQ(NLS_MPL_ReleaseMatrix(&m, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ReleaseMatrix(nullptr, nullptr), 2);
}

TEST(ImageMatrixRecord, CreateFailsCleanlyAtEveryAllocation) {
  ManagedBlock mem(1 << 16);
  ImageMatrix* m = nullptr;
  int allocations = ExpectEveryAllocationFailureClean(
      mem,
      [&] {
        m = NLS_MPL_CreateMatrix(0x802, 40, 30, 40, 1, mem);
        // CreateMatrix reports failure only as null, so it is translated into 4, the code for a
        // failed allocation.
        return m ? 0 : 4;
      },
      [&] { NLS_MPL_ReleaseMatrix(&m, mem); });
  EXPECT_EQ(allocations, 2);  // the record and its block
}

TEST(ImageMatrixRecord, AllocationFailureLeavesSizeSetAndNoBlock) {
  ManagedBlock mem(1 << 12);
  ImageMatrix m{};
  // The million bytes cannot come out of a 4096-byte handle. Size and pitch are written before the
  // allocation is tried, and the checks below see them.
  EXPECT_EQ(NLS_MPL_InitializeMatrix(&m, 0x701, 1000, 1000, 1000, nullptr, 1, 1, mem), 4);
  EXPECT_EQ(m.format, 0x701u);
  EXPECT_EQ(m.width, 1000);
  EXPECT_EQ(m.pitch[0], 1000);
  EXPECT_EQ(m.plane[0], nullptr);
  EXPECT_EQ(NLS_MPL_ReleasePixelBuffer(&m, mem), 0);
}

TEST(ImageMatrixRecord, SizeOnlyInitialisationUsesTightPitches) {
  struct Case {
    uint32_t f;
    int32_t p0, p1, p2;
  };
  // Without a pitch argument the pitches are the bare row bytes: for width 10 that is 10, 20, 30
  // or 40, and 5 for half-width chroma. An entry of -1 means the pitch must not be written.
  const Case cases[] = {{0x701, 10, -1, -1}, {0xC01, 10, -1, -1}, {0x601, 10, 5, 5}, {0x607, 10, 5, 5},
                        {0x602, 10, 10, 10}, {0x608, 10, 10, 10}, {0x802, 10, 10, -1}, {0x803, 10, 10, -1},
                        {0x509, 20, -1, -1}, {0x105, 20, -1, -1}, {0x204, 30, -1, -1}, {0x302, 40, -1, -1}};
  for (const Case& c : cases) {
    ImageMatrix m{};
    // Presets a value no pitch can have, to reveal which entries the call leaves alone.
    for (int k = 0; k < 4; ++k) m.pitch[k] = -1;
    ASSERT_EQ(NLS_MPL_InitializeMatrixSize(&m, c.f, 10, 6), 0);
    EXPECT_EQ(m.format, 0u) << "the format field is not written";
    EXPECT_EQ(m.width, 10);
    EXPECT_EQ(m.height, 6);
    EXPECT_EQ(m.pitch[0], c.p0) << std::hex << c.f;
    EXPECT_EQ(m.pitch[1], c.p1) << std::hex << c.f;
    EXPECT_EQ(m.pitch[2], c.p2) << std::hex << c.f;
  }
  ImageMatrix m{};
  EXPECT_EQ(NLS_MPL_InitializeMatrixSize(&m, 0x305, 10, 6), 3);
  EXPECT_EQ(NLS_MPL_InitializeMatrixSize(nullptr, 0x701, 10, 6), 2);
}

TEST(ImageMatrixRecord, QueriesAndCallerOwnedPlanes) {
  uint8_t y[64], uv[32];
  // Two entries suffice, since 0x801 has two planes. The planes are local arrays, so this record
  // is never passed to a release.
  int32_t pitches[2] = {8, 8};
  uint8_t* planes[2] = {y, uv};
  ImageMatrix m{};
  ASSERT_EQ(NLS_MPL_ResetMatrix(&m, 0x801, 8, 8, pitches, planes), 0);
  uint32_t f;
  uint8_t* p[4];
  int32_t w, h, pt[4];
  EXPECT_EQ(NLS_MPL_GetMatrixParameter(&m, &f, p, &w, &h, pt), 0);
  EXPECT_EQ(f, 0x801u);
  EXPECT_EQ(p[0], y);
  EXPECT_EQ(p[1], uv);
  EXPECT_EQ(p[2], nullptr);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(pt[1], 8);
  EXPECT_EQ(NLS_MPL_GetMatrixParameter(&m, &f, p, &w, nullptr, pt), 2);
  EXPECT_EQ(NLS_MPL_ResetMatrix(&m, 0x302, 8, 8, pitches, planes), 0);
  EXPECT_EQ(m.format, 0x801u) << "32-bit codes leave the record untouched";

  // Only format, pitch 0 and height are set, which is all the size query needs: 640 * 480 * 2 is
  // 614400.
  ImageMatrix s{};
  s.format = 0x803;
  s.pitch[0] = 640;
  s.height = 480;
  int32_t size;
  EXPECT_EQ(NLS_MPL_GetPixelBufferSize(&s, &size), 0);
  EXPECT_EQ(size, 614400);
  s.format = 0x305;
  EXPECT_EQ(NLS_MPL_GetPixelBufferSize(&s, &size), 3);
  s.format = 0;
  EXPECT_EQ(NLS_MPL_GetPixelBufferSize(&s, &size), 3);
  // Pitches and heights whose block leaves 31 bits, for every layout multiple: refused, and
  // the size left as it was.
  for (uint32_t f : {0x701u, 0x601u, 0x603u, 0x608u, 0x801u}) {
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and look like a small valid size.
    // The last pair tests a negative pitch.
    for (auto [pitch, height] : {std::pair{INT32_MAX, INT32_MAX}, std::pair{65536, 65536}, std::pair{-640, 480}}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " " << pitch << " x " << height);
      ImageMatrix big{};
      big.format = f;
      big.pitch[0] = pitch;
      big.height = height;
      size = -7;
      EXPECT_EQ(NLS_MPL_GetPixelBufferSize(&big, &size), 2);
      EXPECT_EQ(size, -7);
    }
  }
}

}  // namespace
