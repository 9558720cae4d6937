/*
 * Runs NPLS_mcvResize on many format pairs and checks its output against scaling kernels called
 * directly, against a resized crop, and against constant frames. Other cases pin down the return
 * codes and check that refused calls leave the pixels alone. Work memory is followed too: with a
 * manager handle the block comes from the caller's manager and must go back to it, and with a null
 * handle it comes from the heap, where a leak check watches. Buffers made on a ManagedBlock are
 * released while that block is still in scope.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "lumi_colorconv.h"
#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::CompareAreas;
using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::RowPtr;
using lumitest::TestImage;

namespace {

// Copies pitch times rows of each plane, so row padding takes part in the comparison. Reference
// images are therefore built with the same size and padding as the destination.
std::vector<std::vector<uint8_t>> Bytes(const TestImage& img) {
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < img.planes(); ++k) {
    const ImageMatrix& m = img.matrix();
    out.emplace_back(m.plane[k], m.plane[k] + static_cast<size_t>(m.pitch[k]) * img.shape(k).rows);
  }
  return out;
}

// Smallest manager block (near RoomFor(hint)) on which attempt succeeds.
template <typename F>
size_t SmallestBlockFor(size_t hint, F attempt) {
  // The search runs from 256 bytes below the estimate to just short of 256 above it, with a new
  // block for each size so that no attempt affects the next. The arithmetic is unsigned, so hint
  // plus both overheads must be at least 256. A result of 0 means that no size worked.
  const size_t base = MMemTestManagerOverhead() + MMemTestBlockOverhead() + hint;
  for (size_t n = base - 256; n < base + 256; ++n) {
    ManagedBlock mem(n);
    if (mem.handle() && attempt(mem.handle())) return n;
  }
  return 0;
}

TEST(ResizeFront, Nv21PreviewTakesOneBufferOfItsStatedSizeOnTheCallersManager) {
  TestImage src(PIXFMT_NV21, 1280, 720), dst(PIXFMT_NV21, 320, 180), ref(PIXFMT_NV21, 320, 180);
  src.FillRandom(3);
  std::vector<uint8_t> buf(12 * 320);
  ASSERT_EQ(mcvResizeNV21Bilinear(buf.data(), buf.size(), src.get(), ref.get()), 0);
  {
    ManagedBlock mem(1 << 16);
    MMemTestResetAllocCount(mem);
    ASSERT_EQ(NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, mem), 0);
    EXPECT_EQ(MMemTestAllocCount(mem), 1);
  }
  EXPECT_EQ(Bytes(dst), Bytes(ref));
  // The one block is 10560 bytes (to the manager's 8-byte rounding): exactly the room of such a block.
  const size_t front = SmallestBlockFor(10560, [&](MemHandle h) {
    return NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, h) == 0;
  });
  // A bare allocation of 10560 bytes is the yardstick: a resize that asked for more, or held a
  // second block at the same time, would need a larger manager.
  const size_t block = SmallestBlockFor(10560, [](MemHandle h) {
    void* p = MMemAlloc(h, 10560);
    MMemFree(h, p);
    return p != nullptr;
  });
  // One 8-byte step less must fit a strictly smaller manager, which shows that the search can tell
  // such close sizes apart.
  const size_t smaller = SmallestBlockFor(10560, [](MemHandle h) {
    void* p = MMemAlloc(h, 10552);
    MMemFree(h, p);
    return p != nullptr;
  });
  // Two failed searches would both return 0 and compare equal, so one must first be shown to have
  // found a size.
  EXPECT_NE(front, 0u);
  EXPECT_EQ(front, block);
  EXPECT_LT(smaller, block);
  // Every allocation failing in turn: 4 and nothing kept; on the heap as well.
  ManagedBlock mem(1 << 16);
  ExpectEveryAllocationFailureClean(
      mem, [&] { return NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, mem); }, [] {});
  HeapLeakCheck leaks;
  ExpectEveryAllocationFailureClean(
      nullptr, [&] { return NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, nullptr); }, [] {});
}

TEST(ResizeFront, GrayDestinationsScaleTheLumaOfEverySourceFamily) {
  const uint32_t sources[] = {PIXFMT_GRAY, PIXFMT_I420, PIXFMT_YV12, PIXFMT_I422H, PIXFMT_I444, PIXFMT_YV24,
                              PIXFMT_NV12, PIXFMT_NV21, PIXFMT_LPI422H, PIXFMT_LPI422H_UV};
  for (uint32_t f : sources) {
    SCOPED_TRACE(testing::Message() << std::hex << f);
    ManagedBlock mem(1 << 16);
    // Padding makes the pitch differ from the width, so stepping rows by width would give wrong
    // pixels; ref repeats the padding of dst to keep the byte comparison valid.
    TestImage src(f, 48, 36, 2), dst(PIXFMT_GRAY, 20, 14, 1), ref(PIXFMT_GRAY, 20, 14, 1);
    src.FillRandom(f);
    ASSERT_EQ(NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, mem), 0);
    std::vector<uint8_t> buf(10 * 20);
    const ImageMatrix& s = *src;
    ASSERT_EQ(mcvResizeSingleComponentBilinear(buf.data(), buf.size(), s.plane[0], 48, 36, s.pitch[0],
                                               ref.matrix().plane[0], 20, 14, ref.matrix().pitch[0]),
              0);
    EXPECT_EQ(Bytes(dst), Bytes(ref));
  }
  // Packed sources keep luma and chroma together in plane 0, so the reference is the
  // packed-to-luma kernel. Its destination pitch can be the literal 20 because ref has no padding.
  for (uint32_t f : {PIXFMT_YUYV, PIXFMT_YVYU}) {
    ManagedBlock mem(1 << 16);
    TestImage src(f, 48, 36, 2), dst(PIXFMT_GRAY, 20, 14), ref(PIXFMT_GRAY, 20, 14);
    src.FillRandom(f);
    ASSERT_EQ(NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, mem), 0);
    std::vector<uint8_t> buf(12 * 20);
    ASSERT_EQ(mcvResizeYUYVToYBilinear(buf.data(), buf.size(), src.matrix().plane[0], 48, 36, src.matrix().pitch[0],
                                       ref.matrix().plane[0], 20, 14, 20),
              0);
    EXPECT_EQ(Bytes(dst), Bytes(ref));
  }
}

// Tells the return codes apart: 2 for a null image, 3 for a pair or rectangle the front does not
// take, -1 from a kernel, and 0 even for NV21 to I420, which leaves the destination as it was. A
// caller cannot read 0 as proof that pixels were written.
TEST(ResizeFront, FormatPairsAndCodes) {
  ManagedBlock mem(1 << 16);
  TestImage nv(PIXFMT_NV21, 32, 24), gray(PIXFMT_GRAY, 16, 12), i420(PIXFMT_I420, 16, 12), uyvy(PIXFMT_UYVY, 32, 24);
  TestImage i444(PIXFMT_I444, 32, 24), rgb(PIXFMT_RGB888, 32, 24), rgb_dst(PIXFMT_RGB888, 16, 12);
  nv.FillRandom(1);
  i420.FillConstant(5);
  gray.FillConstant(5);
  const ImageRect rect{2, 2, 18, 14};
  auto i420_before = Bytes(i420), gray_before = Bytes(gray);
  EXPECT_EQ(NPLS_mcvResize(nullptr, nullptr, gray.get(), nullptr, mem), 2);
  EXPECT_EQ(NPLS_mcvResize(nv.get(), nullptr, nullptr, nullptr, mem), 2);
  EXPECT_EQ(NPLS_mcvResize(uyvy.get(), nullptr, gray.get(), nullptr, mem), 3);
  EXPECT_EQ(NPLS_mcvResize(rgb.get(), nullptr, rgb_dst.get(), nullptr, mem), 3);
  EXPECT_EQ(NPLS_mcvResize(i444.get(), &rect, gray.get(), nullptr, mem), 3);
  EXPECT_EQ(NPLS_mcvResize(nv.get(), nullptr, i420.get(), nullptr, mem), 0);
  // Both comparisons must come before the I444 call below, which succeeds and writes into gray.
  EXPECT_EQ(Bytes(i420), i420_before);
  EXPECT_EQ(Bytes(gray), gray_before);
  EXPECT_EQ(NPLS_mcvResize(i444.get(), nullptr, gray.get(), nullptr, mem), 0);
  // A destination without its luma plane: the kernel's -1, and the buffer given back.
  ImageMatrix no_plane = *gray;
  no_plane.plane[0] = nullptr;
  EXPECT_EQ(NPLS_mcvResize(nv.get(), nullptr, &no_plane, nullptr, mem), -1);
  ImageMatrix no_chroma = *i420;
  no_chroma.format = PIXFMT_NV21;
  no_chroma.plane[1] = nullptr;
  EXPECT_EQ(NPLS_mcvResize(nv.get(), nullptr, &no_chroma, nullptr, mem), -1);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
}

TEST(ResizeFront, SameFormatKernelsAndRectanglesEqualResizingACrop) {
  // The 4:2:0 rectangles keep to even coordinates and so cover whole chroma samples. Packed rows
  // each carry their own chroma, so those rectangles may have odd tops such as 1 and 3. The first
  // case scales 32x24 to 16x12.
  struct Case {
    uint32_t f;
    ImageRect src_rect, dst_rect;
  } cases[] = {{PIXFMT_NV21, {4, 2, 36, 26}, {2, 4, 18, 16}}, {PIXFMT_NV12, {6, 4, 38, 28}, {0, 2, 20, 14}},
               {PIXFMT_I420, {2, 2, 34, 22}, {4, 2, 20, 12}},  {PIXFMT_YV12, {0, 0, 40, 30}, {2, 2, 18, 14}},
               {PIXFMT_YUYV, {2, 1, 34, 25}, {2, 3, 18, 15}},  {PIXFMT_YVYU, {0, 0, 40, 30}, {0, 0, 22, 16}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.f);
    ManagedBlock mem(1 << 18);
    const bool planar = c.f == PIXFMT_I420 || c.f == PIXFMT_YV12;
    const auto pitches = planar ? TestImage::Pitches::kFromLuma : TestImage::Pitches::kPerPlane;
    TestImage src(c.f, 40, 30, planar ? 2 : 3, false, pitches), dst(c.f, 24, 18, planar ? 4 : 1, false, pitches);
    src.FillRandom(c.f + 1);
    dst.FillRandom(2);
    auto before = Bytes(dst);
    ASSERT_EQ(NPLS_mcvResize(src.get(), &c.src_rect, dst.get(), &c.dst_rect, mem), 0);
    // The same scaling on a contiguous crop of the source rectangle, written into a fresh image.
    ImageMatrix crop{};
    // The crop goes through the same front without rectangles, so this tests how rectangles become
    // plane offsets and sizes, not the quality of the scaling.
    ASSERT_EQ(NLS_MPL_CropMatrix(src.get(), &c.src_rect, &crop, mem), 0);
    const int W = c.dst_rect.right - c.dst_rect.left, H = c.dst_rect.bottom - c.dst_rect.top;
    ImageMatrix out{};
    ASSERT_EQ(NLS_MPL_InitializeMatrix(&out, c.f, W, H, 0, nullptr, 1, 1, mem), 0);
    ASSERT_EQ(NPLS_mcvResize(&crop, nullptr, &out, nullptr, mem), 0);
    EXPECT_EQ(CompareAreas(*dst, c.dst_rect.left, c.dst_rect.top, out, 0, 0, W, H), 0);
    // Outside the destination rectangle nothing changed.
    int changed = 0;
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 24; ++x) {
        const bool inside = x >= c.dst_rect.left && x < c.dst_rect.right && y >= c.dst_rect.top && y < c.dst_rect.bottom;
        if (!inside) {
          // A packed pixel spans two bytes of plane 0, so x = 20 means bytes 40 and 41; in the
          // other formats plane 0 is luma, one byte per pixel.
          const int bytes = (c.f == PIXFMT_YUYV || c.f == PIXFMT_YVYU) ? 2 : 1;
          for (int b = 0; b < bytes; ++b)
            changed += RowPtr(*dst, 0, y)[bytes * x + b] != before[0][y * dst.matrix().pitch[0] + bytes * x + b];
        }
      }
    EXPECT_EQ(changed, 0);
    NLS_MPL_ReleasePixelBuffer(&crop, mem);
    NLS_MPL_ReleasePixelBuffer(&out, mem);
  }
}

TEST(ResizeFront, ConstantFramesStayConstantInEveryFormat) {
  for (uint32_t f : {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV}) {
    const auto pitches = f == PIXFMT_I420 ? TestImage::Pitches::kFromLuma : TestImage::Pitches::kPerPlane;
    // The first size shrinks by 0.6 both ways; the second enlarges by 1.3125 across and about 1.44
    // down. Interpolating equal samples must give 77 back, so weights with a wrong sum would show.
    for (auto z : {std::pair<int, int>{96, 54}, std::pair<int, int>{210, 130}}) {
      TestImage src(f, 160, 90, 0, false, pitches), dst(f, z.first, z.second, 0, false, pitches);
      src.FillConstant(77);
      ASSERT_EQ(NPLS_mcvResize(src.get(), nullptr, dst.get(), nullptr, nullptr), 0);
      for (int y = 0; y < z.second; ++y)
        for (int x = 0; x < z.first; ++x) {
          uint8_t c[2];
          lumitest::ChromaAt(*dst, x, y, c);
          ASSERT_TRUE(lumitest::LumaAt(*dst, x, y) == 77 && c[0] == 77 && c[1] == 77) << std::hex << f;
        }
    }
  }
}

TEST(ResizeFront, RectanglesOffTheirImageAndShortPitchesAreRefusedUntouched) {
  // Gray 64x64 to 32x32: each bad rectangle on either side, and each pitch that cannot hold
  // its row, is refused; neither image changes and no block is left behind.
  struct Bad {
    bool on_dst;
    ImageRect r;
  };
  // The edges go from one pixel too many, 65 on a width of 64, up to the integer limits. INT32_MAX
  // - INT32_MIN does not fit in 32 bits, so the width of the last rectangle cannot be computed in
  // int32_t before its edges are checked.
  const Bad rects[] = {
      {false, {40, 40, 100, 100}}, {false, {-1, 0, 10, 10}},          {false, {0, -5, 10, 10}},
      {false, {10, 10, 10, 20}},   {false, {20, 10, 10, 20}},          {false, {0, 0, 65, 64}},
      {false, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}},          {false, {0, 0, INT32_MAX, INT32_MAX}},
      {true, {16, 16, 48, 48}},    {true, {0, 0, 33, 32}},             {true, {5, 5, 5, 9}},
      {true, {-16, -16, 16, 16}},  {true, {INT32_MIN, 0, INT32_MAX, 32}},
  };
  HeapLeakCheck leaks;
  TestImage src(0x701, 64, 64), dst(0x701, 32, 32);
  src.FillRandom(3);
  dst.FillRandom(4);
  const auto sbytes = Bytes(src), dbytes = Bytes(dst);
  for (const Bad& b : rects) {
    SCOPED_TRACE(testing::Message() << (b.on_dst ? "destination " : "source ") << b.r.left << "," << b.r.top << ","
                                    << b.r.right << "," << b.r.bottom);
    EXPECT_EQ(NPLS_mcvResize(src.get(), b.on_dst ? nullptr : &b.r, dst.get(), b.on_dst ? &b.r : nullptr, nullptr),
              RES_INVALID_ARG);
  }
  const uint32_t formats[] = {0x701, 0x601, 0x801, 0x802, 0x501};
  for (uint32_t f : formats) {
    TestImage s(f, 40, 30), d(f, 20, 16);
    s.FillRandom(5);
    d.FillRandom(6);
    const auto before = Bytes(d);
    for (int side = 0; side < 2; ++side)
      for (int32_t pitch : {-1, 0, INT32_MIN}) {
        // These are copies of the headers over the same pixels: the bad pitch stays out of s and
        // d, and Bytes(d) still reads the real rows.
        ImageMatrix a = s.matrix(), z = d.matrix();
        ImageMatrix& m = side ? z : a;
        // Here -1 stands for one byte less than a row of plane 0 needs, such as 39 for the
        // 40-pixel gray source; 0 and INT32_MIN are used as they are.
        m.pitch[0] = pitch == -1 ? (side ? d : s).shape(0).bytes - 1 : pitch;
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << f << std::dec << (side ? " destination" : " source")
                                        << " pitch " << m.pitch[0]);
        EXPECT_EQ(NPLS_mcvResize(&a, nullptr, &z, nullptr, nullptr), RES_INVALID_ARG);
        EXPECT_EQ(Bytes(d), before);
      }
  }
  EXPECT_EQ(Bytes(src), sbytes);
  EXPECT_EQ(Bytes(dst), dbytes);
}

}  // namespace
