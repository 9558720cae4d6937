/*
 * Checks the calls that draw points, crosses, rectangle outlines and paths. The format sweeps
 * compare whole planes, so a stray write fails as surely as a missing one: Planes copies the
 * image, Expect replays the wanted pixels on the copy, and ExpectSame compares the two. In those
 * sweeps the copy has to be taken after the random fill and before the call. Smaller tests use
 * positions worked out by hand and return codes: 0 for success, 2 for bad arguments, 3 for a
 * refused format, 4 for failed memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// Three different non-zero values, so a swapped byte order shows and painted bytes stand out on a
// cleared image.
const uint8_t kColour[3] = {11, 22, 33};

// Every byte of every plane (padding included), to see exactly what a call changed.
struct Planes {
  std::vector<std::vector<uint8_t>> bytes;
  explicit Planes(const TestImage& img) {
    for (int k = 0; k < img.planes(); ++k) {
      const uint8_t* p = img.matrix().plane[k];
      bytes.emplace_back(p, p + static_cast<size_t>(img.matrix().pitch[k]) * img.shape(k).rows);
    }
  }
  // Changes the copy only. x is a byte column, not a pixel, and nothing checks its range.
  void Set(const ImageMatrix& m, int k, int x, int y, uint8_t v) { bytes[k][y * m.pitch[k] + x] = v; }
};

// Stops at the first differing byte. ASSERT returns from this helper only, so the calling test
// carries on.
void ExpectSame(const Planes& want, const TestImage& img) {
  const Planes got(img);
  for (size_t k = 0; k < want.bytes.size(); ++k)
    for (size_t i = 0; i < want.bytes[k].size(); ++i)
      ASSERT_EQ(got.bytes[k][i], want.bytes[k][i]) << "plane " << k << " byte " << i << " (row "
                                                    << i / img.matrix().pitch[k] << ", column "
                                                    << i % img.matrix().pitch[k] << ")";
}

// Expected bytes of one point or cross pixel at (x, y), from the format table.
void Expect(Planes* w, const ImageMatrix& m, int x, int y, bool cross) {
  const uint8_t c0 = kColour[0], c1 = kColour[1], c2 = kColour[2];
  switch (m.format) {
    case 0x701:
      w->Set(m, 0, x, y, c0);
      break;
    case 0x601:
    case 0x605:
      w->Set(m, 0, x, y, c0);
      // With width 15, x = 14 gives 7 < 7, which is false: the last odd column expects luma alone.
      // Rows work the same way.
      if (x / 2 < m.width / 2 && y / 2 < m.height / 2) {
        w->Set(m, 1, x / 2, y / 2, c1);
        w->Set(m, 2, x / 2, y / 2, c2);
      }
      break;
    case 0x801:
    case 0x802:
    case 0x803:
    case 0x804: {
      w->Set(m, 0, x, y, c0);
      const int row = m.format >= 0x803 ? y : y / 2;
      if (x / 2 < m.width / 2 && (m.format >= 0x803 || y / 2 < m.height / 2)) {
        // Pixels 4 and 5 share bytes 4 and 5. The colour bytes go in as given for all four
        // formats, so 0x801 and 0x802 expect the same order here, unlike in the fill tests.
        w->Set(m, 1, (x / 2) * 2, row, c1);
        w->Set(m, 1, (x / 2) * 2 + 1, row, c2);
      }
      break;
    }
    case 0x604:
    case 0x608:
      w->Set(m, 0, x, y, c0);
      w->Set(m, 1, x, y, c1);
      w->Set(m, 2, x, y, c2);
      break;
    default: {
      const bool lumaFirst = m.format == 0x501 || m.format == 0x502 || m.format == 0x505 || m.format == 0x506;
      // A cross pixel owns two bytes, its luma and the chroma of its parity: x = 5 in 0x501 puts
      // 11 at byte 10 and 33 at byte 11.
      if (cross) {
        const uint8_t chroma = (x & 1) ? c2 : c1;
        w->Set(m, 0, 2 * x, y, lumaFirst ? c0 : chroma);
        w->Set(m, 0, 2 * x + 1, y, lumaFirst ? chroma : c0);
      } else {
        // A point paints the whole pair: x = 5 gives xs = 4 and bytes 8 to 11, so the luma of
        // pixel 4 changes too.
        const int xs = x & ~1;
        const uint8_t g[4] = {lumaFirst ? c0 : c1, lumaFirst ? c1 : c0, lumaFirst ? c0 : c2, lumaFirst ? c2 : c0};
        for (int i = 0; i < 4; ++i)
          if (2 * xs + i < 2 * m.width) w->Set(m, 0, 2 * xs + i, y, g[i]);
      }
    }
  }
}

const uint32_t kPointFormats[] = {0x701, 0x601, 0x605, 0x801, 0x802, 0x501, 0x502, 0x503,
                                  0x504, 0x505, 0x506, 0x507, 0x508};
const uint32_t kCrossOnly[] = {0x803, 0x804, 0x604, 0x608};

TEST(Draw, PointsInEveryFormatWriteExactlyTheTableBytes) {
  // Odd sizes too: the last column and row of a 4:2:0 image have no chroma sample of their own.
  for (uint32_t f : kPointFormats)
    for (int w : {20, 15})
      for (int h : {12, 9}) {
        if ((f >= 0x501 && f <= 0x508) && (w & 1)) continue;  // packed rows hold whole pairs
        SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " " << w << "x" << h);
        TestImage img(f, w, h, 3);
        img.FillRandom(f + w);
        Planes want(img);
        // Seven x, y pairs. Coordinates are cut towards zero before the range check, so (-0.5,
        // 3.2) lands on (0, 3) and (2, -0.9) on (2, 0), while (100, 2) and (6.9, -1) draw nothing.
        const float pts[] = {-0.5f, 3.2f, 100, 2, 5, 7, static_cast<float>(w - 1), static_cast<float>(h - 1),
                             6.9f, -1, 8, 11.99f, 2, -0.9f};
        ASSERT_EQ(NLS_MPL_AddPointArray(img.get(), nullptr, pts, 7, 1, kColour), 0);
        // (8, 11.99) becomes (8, 11), which exists for height 12 only. For height 9 the entry
        // turns into (8, 2) and the loop drops it.
        const int inside[][2] = {{0, 3}, {5, 7}, {w - 1, h - 1}, {8, 11 % h}, {2, 0}};
        for (auto& p : inside)
          if (p[1] < h && !(p[0] == 8 && 11 >= h)) Expect(&want, *img, p[0], p[1], false);
        ExpectSame(want, img);
      }
}

TEST(Draw, PackedPointPairsAndOddWidthEnd) {
  TestImage img(0x501, 8, 2);
  img.FillConstant(0);
  const float p[] = {5, 1};
  ASSERT_EQ(NLS_MPL_AddPointArray(img.get(), nullptr, p, 1, 1, kColour), 0);
  // Pixel 5 belongs to the group that starts at pixel 4, byte 8. The neighbours, bytes 7 and 12,
  // must stay 0.
  const uint8_t* row = img.get()->plane[0] + img.get()->pitch[0];
  const uint8_t want[4] = {11, 22, 11, 33};
  EXPECT_EQ(std::memcmp(row + 8, want, 4), 0);
  EXPECT_EQ(row[7], 0);
  EXPECT_EQ(row[12], 0);
  // An odd width's last pixel has half a pair: the row's bytes end there.
  TestImage odd(0x503, 7, 2, 0);
  odd.FillConstant(0);
  const float q[] = {6, 0};
  ASSERT_EQ(NLS_MPL_AddPointArray(odd.get(), nullptr, q, 1, 1, kColour), 0);
  EXPECT_EQ(odd.get()->plane[0][12], 22);
  EXPECT_EQ(odd.get()->plane[0][13], 11);
  EXPECT_TRUE(odd.GuardsIntact());
}

TEST(Draw, CrossesInEveryFormatAndSize) {
  std::vector<uint32_t> formats(std::begin(kPointFormats), std::end(kPointFormats));
  formats.insert(formats.end(), std::begin(kCrossOnly), std::end(kCrossOnly));
  for (uint32_t f : formats)
    for (int size : {1, 2, 4, 5, 9}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " size " << size);
      const int w = 24, h = 14;
      TestImage img(f, w, h, 2);
      img.FillRandom(f * 3 + size);
      Planes want(img);
      const float pts[] = {10, 6, 1, 1, 23, 13, -2, 5};  // the last one's bar reaches in from outside
      ASSERT_EQ(NLS_MPL_AddCrossArray(img.get(), nullptr, pts, 4, 1, size, kColour), 0);
      for (int k = 0; k < 4; ++k) {
        const int x = static_cast<int>(pts[2 * k]), y = static_cast<int>(pts[2 * k + 1]);
        // Division cuts towards zero and the end is exclusive: sizes 4 and 5 both give -2 to 1,
        // and size 1 draws nothing. The cross at (-2, 5) reaches the image only with size 9, at
        // columns 0 and 1.
        for (int i = (-size) / 2; i < size / 2; ++i) {
          if (x + i >= 0 && x + i < w && y >= 0 && y < h) Expect(&want, *img, x + i, y, true);
        }
        for (int i = (-size) / 2; i < size / 2; ++i) {
          if (x >= 0 && x < w && y + i >= 0 && y + i < h) Expect(&want, *img, x, y + i, true);
        }
      }
      ExpectSame(want, img);
    }
}

TEST(Draw, RectangleOriginAndScale) {
  TestImage img(0x701, 30, 20);
  img.FillConstant(0);
  const ImageRect r{4, 3, 9, 9};
  // Points are multiplied by the scale 2, then moved by the rectangle's corner: (2, 1) becomes (4,
  // 2) and lands on (8, 5). The other two fall outside the rectangle.
  const float pts[] = {2, 1, 20, 20, -3, -3};
  ASSERT_EQ(NLS_MPL_AddPointArray(img.get(), &r, pts, 3, 2, kColour), 0);
  Planes want(img);
  EXPECT_EQ(img.get()->plane[0][(3 + 2) * img.get()->pitch[0] + 4 + 4], 11);
  int drawn = 0;
  for (uint8_t v : want.bytes[0]) drawn += v != 0;
  EXPECT_EQ(drawn, 1);
}

TEST(Draw, RectOutlineAndPath) {
  // Declared first, so it is destroyed last, after the image and the path have gone.
  HeapLeakCheck leaks;
  TestImage img(0x701, 16, 12);
  img.FillConstant(0);
  const ImageRect r{2, 3, 7, 8};
  ASSERT_EQ(NLS_MPL_DrawRect(img.get(), &r, 1, kColour, nullptr), 0);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      // Right and bottom are exclusive, so the outline of {2, 3, 7, 8} runs through columns 2 and
      // 6 and rows 3 and 7.
      const bool edge = x >= 2 && x < 7 && y >= 3 && y < 8 && (x == 2 || x == 6 || y == 3 || y == 7);
      EXPECT_EQ(img.get()->plane[0][y * img.get()->pitch[0] + x], edge ? 11 : 0) << x << "," << y;
    }
  img.FillConstant(0);
  const ImageRect one{5, 5, 6, 6};
  ASSERT_EQ(NLS_MPL_DrawRect(img.get(), &one, 1, kColour, nullptr), 0);
  EXPECT_EQ(img.get()->plane[0][5 * img.get()->pitch[0] + 5], 11);
  // Zero width is refused, and so is a missing rectangle, although the point and cross calls take
  // null for the whole image.
  const ImageRect empty{5, 5, 5, 9};
  EXPECT_EQ(NLS_MPL_DrawRect(img.get(), &empty, 1, kColour, nullptr), 2);
  EXPECT_EQ(NLS_MPL_DrawRect(img.get(), nullptr, 1, kColour, nullptr), 2);

  // Path: one x per row (horizontal modes) or one y per column (vertical modes).
  std::vector<int32_t> path(16);
  // Mode 0 needs one entry for each of 12 rows, mode 3 one for each of 16 columns. Values up to 6
  // fit both dimensions.
  for (int i = 0; i < 16; ++i) path[i] = i % 7;
  for (int mode : {0, 3}) {
    img.FillConstant(0);
    ASSERT_EQ(NLS_MPL_DrawPath(img.get(), nullptr, path.data(), 1, mode, kColour, nullptr), 0);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        const bool on = mode == 0 ? x == path[y] : y == path[x];
        EXPECT_EQ(img.get()->plane[0][y * img.get()->pitch[0] + x], on ? 11 : 0) << mode << " " << x << "," << y;
      }
  }
  // An unknown mode has to be refused before anything is allocated.
  const long before = MMemTestAllocCount(nullptr);
  EXPECT_EQ(NLS_MPL_DrawPath(img.get(), nullptr, path.data(), 1, 6, kColour, nullptr), 2);
  EXPECT_EQ(MMemTestAllocCount(nullptr), before);
  EXPECT_EQ(NLS_MPL_DrawPath(nullptr, nullptr, path.data(), 1, 0, kColour, nullptr), 2);
}

TEST(Draw, NoMemoryDrawsNothingAndBadArgumentsAreRefused) {
  ManagedBlock mem(1 << 12);
  TestImage img(0x802, 16, 12);
  img.FillConstant(0);
  const ImageRect r{2, 3, 7, 8};
  std::vector<int32_t> path(12, 3);
  // The setting must outlast one failure, since both calls below have to return 4.
  MMemTestFailAt(mem, 1, 1);
  EXPECT_EQ(NLS_MPL_DrawRect(img.get(), &r, 1, kColour, mem), 4);
  EXPECT_EQ(NLS_MPL_DrawPath(img.get(), nullptr, path.data(), 1, 1, kColour, mem), 4);
  MMemTestFailAt(mem, 0, 0);
  Planes zero(img);
  for (auto& p : zero.bytes)
    for (uint8_t v : p) ASSERT_EQ(v, 0);
  const float pt[] = {1, 1};
  EXPECT_EQ(NLS_MPL_AddPointArray(nullptr, nullptr, pt, 1, 1, kColour), 2);
  EXPECT_EQ(NLS_MPL_AddPointArray(img.get(), nullptr, nullptr, 1, 1, kColour), 2);
  EXPECT_EQ(NLS_MPL_AddCrossArray(img.get(), nullptr, pt, 1, 1, 3, nullptr), 2);
  for (uint32_t f : {0x204u, 0x509u, 0x602u, 0xC01u}) {
    TestImage other(f, 16, 16);
    EXPECT_EQ(NLS_MPL_AddPointArray(other.get(), nullptr, pt, 1, 1, kColour), 3) << std::hex << f;
  }
  TestImage semi422(0x803, 16, 12);
  EXPECT_EQ(NLS_MPL_AddPointArray(semi422.get(), nullptr, pt, 1, 1, kColour), 3);  // crosses only
  EXPECT_EQ(NLS_MPL_AddCrossArray(semi422.get(), nullptr, pt, 1, 1, 3, kColour), 0);
  // Both centres lie beyond the 32-bit range, where a plain cast from float to int is undefined.
  // Even bars of 1000000 pixels do not reach the image from there, and the call still returns 0.
  const float far[] = {3e9f, 1, 1, -4e9f};
  EXPECT_EQ(NLS_MPL_AddCrossArray(img.get(), nullptr, far, 2, 1, 1000000, kColour), 0);
}

}  // namespace
