// Projected frame buffers (in place and from a pool), sub-image views and the masked copy,
// checked with the independent pixel accessors of the test support.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "log_capture.h"
#include "lumi_stitch_projection.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

namespace {

using lumitest::TestImage;

bool Bit(const MMMask* m, int row, int col) { return (m->bits[row * m->stride + col / 8] >> (col % 8)) & 1; }

struct LayoutCase {
  uint32_t format;
  int w, h;
  size_t pixelBytes;
  uint8_t luma, chroma;
};

TEST(ProjectedBuffer, InPlaceLayoutPerFormat) {
  const LayoutCase cases[] = {{PIXFMT_NV21, 10, 6, 90, 0, 128},  {PIXFMT_NV12, 8, 4, 48, 0, 128},
                              {PIXFMT_I420, 12, 8, 144, 0, 128}, {PIXFMT_YUYV, 6, 4, 48, 0, 0},
                              {PIXFMT_YVYU, 4, 2, 16, 0, 0}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<uint8_t> block(4096, 0xEE);
    const ImageRect rect{-6, 40, -6 + c.w, 40 + c.h};
    MMMask* mask = nullptr;
    ASSERT_EQ(SBMAllocImageAndMaskForMT(block.data(), &mask, &rect, nullptr, c.format), 0);
    const ImageMatrix& m = *reinterpret_cast<ImageMatrix*>(block.data());
    EXPECT_EQ(m.format, c.format);
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
    const uint8_t* pixels = block.data() + sizeof(ImageMatrix);
    EXPECT_EQ(m.plane[0], pixels);
    const size_t luma = c.format == PIXFMT_YUYV || c.format == PIXFMT_YVYU ? 0 : static_cast<size_t>(c.w) * c.h;
    for (size_t k = 0; k < c.pixelBytes; ++k) ASSERT_EQ(pixels[k], k < luma ? c.luma : c.chroma) << k;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        ASSERT_EQ(lumitest::LumaAt(m, x, y), 0);
        uint8_t u, v;
        lumitest::UVAt(m, x, y, &u, &v);
        ASSERT_EQ(u, c.chroma);
        ASSERT_EQ(v, c.chroma);
      }
    // The mask at the first aligned address behind the pixels, its bits right behind it.
    const uintptr_t end = reinterpret_cast<uintptr_t>(pixels) + c.pixelBytes;
    const uintptr_t align = alignof(MMMask) > 4 ? alignof(MMMask) : 4;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mask), (end + align - 1) / align * align);
    EXPECT_EQ(mask->width, static_cast<uint32_t>(c.w));
    EXPECT_EQ(mask->height, static_cast<uint32_t>(c.h));
    EXPECT_EQ(mask->bits, reinterpret_cast<uint8_t*>(mask + 1));
    for (uint32_t k = 0; k < mask->size; ++k) ASSERT_EQ(mask->bits[k], 0);
    EXPECT_EQ(block[reinterpret_cast<uint8_t*>(mask->bits) - block.data() + mask->size], 0xEE);
  }
  // On the 32-bit target the mask record sits at the first multiple of 4 behind the pixels:
  // 92 bytes behind them for 10 x 6 NV21 pixels (90 bytes).
  if (sizeof(void*) == 4) {
    std::vector<uint8_t> b32(4096);
    const ImageRect r{0, 0, 10, 6};
    MMMask* m32 = nullptr;
    ASSERT_EQ(SBMAllocImageAndMaskForMT(b32.data(), &m32, &r, nullptr, PIXFMT_NV21), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(m32) - b32.data(), static_cast<ptrdiff_t>(sizeof(ImageMatrix) + 92));
  }
  // Planes of I420: U behind Y, V behind U, each a quarter of the luma.
  std::vector<uint8_t> block(4096);
  const ImageRect rect{0, 0, 12, 8};
  MMMask* mask = nullptr;
  ASSERT_EQ(SBMAllocImageAndMaskForMT(block.data(), &mask, &rect, nullptr, PIXFMT_I420), 0);
  const ImageMatrix& m = *reinterpret_cast<ImageMatrix*>(block.data());
  EXPECT_EQ(m.plane[1], m.plane[0] + 96);
  EXPECT_EQ(m.plane[2], m.plane[1] + 24);
  EXPECT_EQ(m.pitch[1], 6);
  EXPECT_EQ(m.pitch[2], 6);
}

TEST(ProjectedBuffer, InPlaceRefusals) {
  std::vector<uint8_t> block(1024, 0xEE);
  MMMask* mask = nullptr;
  const ImageRect rect{0, 0, 8, 4};
  // An unknown format: record and mask laid out, no pixels.
  EXPECT_EQ(SBMAllocImageAndMaskForMT(block.data(), &mask, &rect, nullptr, PIXFMT_BGR888), 3);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(reinterpret_cast<ImageMatrix*>(block.data())->plane[0], nullptr);
  EXPECT_EQ(reinterpret_cast<ImageMatrix*>(block.data())->width, 8);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(mask), block.data() + sizeof(ImageMatrix));
  EXPECT_EQ(mask->width, 8u);
  // An empty rect has no mask.
  mask = nullptr;
  const ImageRect empty{4, 4, 4, 8};
  EXPECT_EQ(SBMAllocImageAndMaskForMT(block.data(), &mask, &empty, nullptr, PIXFMT_NV21), 4);
  EXPECT_EQ(mask, nullptr);
  EXPECT_EQ(SBMAllocImageAndMaskForMT(nullptr, &mask, &rect, nullptr, PIXFMT_NV21), 2);
  EXPECT_EQ(SBMAllocImageAndMaskForMT(block.data(), nullptr, &rect, nullptr, PIXFMT_NV21), 2);
}

TEST(ProjectedBuffer, PoolAllocationFailsCleanlyAtEveryStep) {
  std::vector<uint8_t> area(1 << 16);
  MemMgrEx* pool = MMemMgrCreate_EX(area.data(), static_cast<int32_t>(area.size()));
  ASSERT_NE(pool, nullptr);
  const ImageRect rect{2, 2, 18, 10};
  lumitest::LogCapture quiet;  // each refused allocation logs its size
  for (uint32_t format : {PIXFMT_NV21, PIXFMT_I420, PIXFMT_YUYV, PIXFMT_GRAY}) {
    ImageMatrix* img = nullptr;
    MMMask* mask = nullptr;
    lumitest::ExpectEveryAllocationFailureClean(
        pool->hMemMgr,
        [&] {
          const int32_t r = RSE_SBMAllocImageAndMask(&img, &mask, &rect, pool, format);
          if (r != 0) {
            EXPECT_EQ(img, nullptr);
            EXPECT_EQ(mask, nullptr);
          }
          return r;
        },
        [&] {
          EXPECT_EQ(img->width, 16);
          EXPECT_EQ(img->height, 8);
          EXPECT_EQ(lumitest::LumaAt(*img, 15, 7), 0);
          EXPECT_EQ(mask->width, 16u);
          RSE_MMReleaseMask(pool, mask);
          MMemFree_EX(pool, mask);
          MMemFree_EX(pool, img->plane[0]);
          MMemFree_EX(pool, img);
        });
  }
  ImageMatrix* img = reinterpret_cast<ImageMatrix*>(1);
  MMMask* mask = reinterpret_cast<MMMask*>(1);
  EXPECT_EQ(RSE_SBMAllocImageAndMask(&img, &mask, &rect, pool, PIXFMT_BGR888), 3);
  EXPECT_EQ(img, nullptr);
  EXPECT_EQ(mask, nullptr);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

TEST(ProjectedBuffer, SubImageViews) {
  TestImage nv(PIXFMT_NV21, 16, 12, 4), pl(PIXFMT_I420, 16, 12, 2), pk(PIXFMT_YUYV, 16, 12, 6);
  nv.FillRandom(1);
  pl.FillRandom(2);
  pk.FillRandom(3);
  const ImageRect r{3, 5, 9, 11};
  for (TestImage* t : {&nv, &pl, &pk}) {
    ImageMatrix v{};
    v.format = t->get()->format;
    ASSERT_EQ(SBMGetSubImage(&v, t->get(), &r), 0);
    EXPECT_EQ(v.width, 6);
    EXPECT_EQ(v.height, 6);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(lumitest::LumaAt(v, x, y), lumitest::LumaAt(**t, x + 3, y + 5));
  }
  // NV21: chroma of the view starts at byte column 3 of chroma row 2.
  ImageMatrix v{};
  v.format = PIXFMT_NV21;
  ASSERT_EQ(SBMGetSubImage(&v, nv.get(), &r), 0);
  EXPECT_EQ(v.plane[1], nv.get()->plane[1] + 3 + 2 * nv.get()->pitch[1]);
  v.format = PIXFMT_I420;
  ASSERT_EQ(SBMGetSubImage(&v, pl.get(), &r), 0);
  EXPECT_EQ(v.plane[1], pl.get()->plane[1] + 1 + 2 * pl.get()->pitch[1]);
  EXPECT_EQ(v.plane[2], pl.get()->plane[2] + 1 + 2 * pl.get()->pitch[2]);
  // A view of itself.
  ImageMatrix self = *nv.get();
  ASSERT_EQ(SBMGetSubImage(&self, &self, &r), 0);
  EXPECT_EQ(self.plane[0], nv.get()->plane[0] + 3 + 5 * nv.get()->pitch[0]);
  // Refusals.
  ImageMatrix other{};
  other.format = PIXFMT_I420;
  EXPECT_EQ(SBMGetSubImage(&other, nv.get(), &r), 2);
  EXPECT_EQ(SBMGetSubImage(nullptr, nv.get(), &r), 2);
  TestImage grey(PIXFMT_GRAY, 8, 8);
  other.format = PIXFMT_GRAY;
  EXPECT_EQ(SBMGetSubImage(&other, grey.get(), &r), 3);
  other.format = PIXFMT_NV21;
  const ImageRect outside{10, 0, 17, 4};
  EXPECT_EQ(SBMGetSubImage(&other, nv.get(), &outside), 2);
  // A pitch that cannot hold its plane's row (negative, zero, one byte short): no view, and no
  // plane pointer stepped outside the image.
  struct PitchCase {
    TestImage* image;
    int plane;
    int32_t pitch;
  };
  const PitchCase pitches[] = {{&nv, 0, -16}, {&nv, 0, 15}, {&nv, 1, 0},  {&nv, 1, INT32_MIN}, {&pl, 0, -1},
                               {&pl, 1, 7},   {&pl, 2, -8}, {&pk, 0, 31}, {&pk, 0, INT32_MIN}};
  for (const PitchCase& c : pitches) {
    ImageMatrix bad = *c.image->get();
    bad.pitch[c.plane] = c.pitch;
    ImageMatrix view{};
    view.format = bad.format;
    EXPECT_EQ(SBMGetSubImage(&view, &bad, &r), 2) << bad.format << " plane " << c.plane << " pitch " << c.pitch;
    EXPECT_EQ(view.plane[0], nullptr);
  }
  // A plane of the format missing: nothing to offset.
  for (int k = 0; k < 3; ++k) {
    ImageMatrix missing = *(k < 2 ? nv.get() : pl.get());
    missing.plane[k] = nullptr;
    ImageMatrix view{};
    view.format = missing.format;
    EXPECT_EQ(SBMGetSubImage(&view, &missing, &r), 2) << k;
  }
}

// The masked copy against a per-pixel model: random masks, panorama origins, every format.
TEST(ProjectedBuffer, MaskedCopyMovesExactlyTheMaskedPixels) {
  std::mt19937 rng(4);
  for (uint32_t format : {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV, PIXFMT_YVYU}) {
    SCOPED_TRACE(format);
    TestImage src(format, 24, 16, 3), dst(format, 32, 20, 5);
    src.FillRandom(5 + format);
    dst.FillRandom(9 + format);
    const std::vector<uint8_t> before = dst.Snapshot();
    MMMask sm{}, dm{};
    ASSERT_EQ(RSE_MMCreateMask(&sm, 24, 16, nullptr), 1);
    ASSERT_EQ(RSE_MMCreateMask(&dm, 32, 20, nullptr), 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x)
        if (rng() % 3) RSE_MMSetPixel(&sm, y, x, 1);
    RSE_MMSetPixel(&dm, 0, 0, 1);  // a bit already set stays set
    // Source at panorama (100, -40), destination at (94, -44); the rect covers part of both.
    const ImageRect so{100, -40, 0, 0}, dor{94, -44, 0, 0}, rect{102, -38, 120, -26};
    SBMCopyImageWithMask(dst.get(), &dm, src.get(), &sm, format, &rect, &so, &dor);
    EXPECT_TRUE(Bit(&dm, 0, 0));
    int cw = 1, ch = 1;
    lumitest::ChromaBlock(format, &cw, &ch);
    long bad = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 32; ++x) {
        const int px = x + 94, py = y - 44, sx = px - 100, sy = py + 40;
        const bool in = px >= rect.left && px < rect.right && py >= rect.top && py < rect.bottom;
        const bool copied = in && Bit(&sm, sy, sx);
        if (Bit(&dm, y, x) != (copied || (x == 0 && y == 0))) ++bad;
        const uint8_t want = copied ? lumitest::LumaAt(*src, sx, sy) : before[0];
        if (copied && lumitest::LumaAt(*dst, x, y) != want) ++bad;
      }
    EXPECT_EQ(bad, 0);
    // Luma outside the copied pixels is untouched: compare the untouched pixels with a fresh
    // copy of the original content.
    TestImage fresh(format, 32, 20, 5);
    fresh.FillRandom(9 + format);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 32; ++x) {
        const int sx = x + 94 - 100, sy = y - 44 + 40;
        const bool copied = x + 94 >= rect.left && x + 94 < rect.right && y - 44 >= rect.top && y - 44 < rect.bottom &&
                            Bit(&sm, sy, sx);
        if (!copied) {
          ASSERT_EQ(lumitest::LumaAt(*dst, x, y), lumitest::LumaAt(*fresh, x, y));
        }
        // Chroma of a destination block holds the source chroma of some copied pixel of the
        // block, or the original when none of it was copied.
        uint8_t u, v;
        lumitest::UVAt(*dst, x, y, &u, &v);
        bool match = false, any = false;
        const int bx = x / cw * cw, by = y / ch * ch;
        for (int yy = by; yy < by + ch; ++yy)
          for (int xx = bx; xx < bx + cw; ++xx) {
            const int ssx = xx + 94 - 100, ssy = yy - 44 + 40;
            if (!(xx + 94 >= rect.left && xx + 94 < rect.right && yy - 44 >= rect.top && yy - 44 < rect.bottom &&
                  Bit(&sm, ssy, ssx)))
              continue;
            any = true;
            uint8_t su, sv;
            lumitest::UVAt(*src, ssx, ssy, &su, &sv);
            match = match || (su == u && sv == v);
          }
        if (format == PIXFMT_YUYV || format == PIXFMT_YVYU || format == PIXFMT_I420) continue;  // checked below
        if (!any) {
          uint8_t fu, fv;
          lumitest::UVAt(*fresh, x, y, &fu, &fv);
          ASSERT_TRUE(fu == u && fv == v) << x << "," << y;
        } else {
          ASSERT_TRUE(match) << x << "," << y;
        }
      }
    EXPECT_TRUE(dst.GuardsIntact());
    EXPECT_TRUE(src.GuardsIntact());
    // An empty source mask copies nothing.
    RSE_MMClearMask(&sm);
    const std::vector<uint8_t> now = dst.Snapshot();
    std::vector<uint8_t> bits(dm.bits, dm.bits + dm.size);
    SBMCopyImageWithMask(dst.get(), &dm, src.get(), &sm, format, &rect, &so, &dor);
    EXPECT_TRUE(now == dst.Snapshot());
    EXPECT_TRUE(std::memcmp(bits.data(), dm.bits, dm.size) == 0);
    RSE_MMReleaseMask(nullptr, &sm);
    RSE_MMReleaseMask(nullptr, &dm);
  }
}

// Packed pixels carry their own two bytes; I420 chroma moves once per block from even rows.
TEST(ProjectedBuffer, MaskedCopyChromaOfPackedAndPlanar) {
  TestImage pk(PIXFMT_YUYV, 8, 4), pd(PIXFMT_YUYV, 8, 4), pl(PIXFMT_I420, 8, 4), pld(PIXFMT_I420, 8, 4);
  pk.FillRandom(1);
  pd.FillConstant(0);
  pl.FillRandom(2);
  pld.FillConstant(0);
  MMMask sm{}, dm{};
  ASSERT_EQ(RSE_MMCreateMask(&sm, 8, 4, nullptr), 1);
  ASSERT_EQ(RSE_MMCreateMask(&dm, 8, 4, nullptr), 1);
  RSE_MMSetPixel(&sm, 1, 3, 1);  // an odd pixel of an odd row
  RSE_MMSetPixel(&sm, 2, 4, 1);  // an even pixel of an even row
  const ImageRect o{0, 0, 0, 0}, rect{0, 0, 8, 4};
  SBMCopyImageWithMask(pd.get(), &dm, pk.get(), &sm, PIXFMT_YUYV, &rect, &o, &o);
  const uint8_t* s = pk.get()->plane[0];
  const uint8_t* d = pd.get()->plane[0];
  const int sp = pk.get()->pitch[0], dp = pd.get()->pitch[0];
  EXPECT_EQ(d[dp + 6], s[sp + 6]);
  EXPECT_EQ(d[dp + 7], s[sp + 7]);
  EXPECT_EQ(d[dp + 5], 0);  // the pair's other chroma byte is not this pixel's
  EXPECT_EQ(d[2 * dp + 8], s[2 * sp + 8]);
  EXPECT_EQ(d[2 * dp + 9], s[2 * sp + 9]);
  RSE_MMClearMask(&dm);
  SBMCopyImageWithMask(pld.get(), &dm, pl.get(), &sm, PIXFMT_I420, &rect, &o, &o);
  // Row 1 is odd: its pixel moves luma only; row 2 moves the chroma of block (2, 1).
  EXPECT_EQ(lumitest::LumaAt(*pld, 3, 1), lumitest::LumaAt(*pl, 3, 1));
  uint8_t u, v, su, sv;
  lumitest::UVAt(*pld, 3, 1, &u, &v);
  EXPECT_EQ(u, 0);
  lumitest::UVAt(*pld, 4, 2, &u, &v);
  lumitest::UVAt(*pl, 4, 2, &su, &sv);
  EXPECT_EQ(u, su);
  EXPECT_EQ(v, sv);
  RSE_MMReleaseMask(nullptr, &sm);
  RSE_MMReleaseMask(nullptr, &dm);
}

}  // namespace
