// Bit masks against a plain bool-per-pixel model on random masks of odd widths, the record
// sizes, both ways of owning the bits, and the failure paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lumi_stitch_projection.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "mmem_testing.h"

namespace {

using lumitest::HeapLeakCheck;

// One byte per pixel, row after row without padding, so the model shares none of the mask's bit
// packing and cannot repeat a mistake made there.
struct Model {
  int w, h;
  std::vector<char> px;
  Model(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_, 0) {}
  char& at(int r, int c) { return px[static_cast<size_t>(r) * w + c]; }
};

// Every pixel of the mask against the model, read through both readers and the raw bits.
void ExpectEqual(const MMMask& m, Model& model) {
  // Mismatches are summed and checked once after the loop, so a broken mask gives one failure here
  // instead of one per pixel.
  int bad = 0;
  for (int r = 0; r < model.h; ++r)
    for (int c = 0; c < model.w; ++c) {
      const int want = model.at(r, c);
      // Columns fill a byte from its lowest bit up: column 13 is bit 5 of byte 1 in its row.
      const int raw = (m.bits[r * m.stride + c / 8] >> (c % 8)) & 1;
      // RSE_MMIsMask is compared as zero or non-zero, since it returns the bit's value within its
      // byte, 32 for column 13, rather than 1.
      if (RSE_MMGetPixel(&m, r, c) != want || raw != want || (RSE_MMIsMask(&m, r, c) != 0) != (want != 0)) ++bad;
    }
  EXPECT_EQ(bad, 0);
  // The bits behind the last pixel of every row stay clear.
  for (int r = 0; r < model.h; ++r)
    for (uint32_t c = static_cast<uint32_t>(model.w); c < m.stride * 8; ++c)
      ASSERT_EQ((m.bits[r * m.stride + c / 8] >> (c % 8)) & 1, 0) << "row " << r << " column " << c;
}

TEST(StitchMask, SizesFollowWholeWordRows) {
  HeapLeakCheck leaks;
  // A row takes whole 32-bit words: 32 columns fit one, 33 need two, so the stride is 8 bytes and
  // three rows take 24. 65 columns need three words, 12 bytes.
  struct Case {
    uint32_t w, h, stride, size;
  } cases[] = {{1, 3, 4, 12}, {32, 3, 4, 12}, {33, 3, 8, 24}, {640, 2, 80, 160}, {65, 1, 12, 12}};
  for (const Case& c : cases) {
    MMMask m{};
    ASSERT_EQ(RSE_MMCreateMask(&m, c.w, c.h, nullptr), 1);
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
    EXPECT_EQ(m.stride, c.stride);
    EXPECT_EQ(m.size, c.size);
    ASSERT_NE(m.bits, nullptr);
    for (uint32_t k = 0; k < m.size; ++k) ASSERT_EQ(m.bits[k], 0);
    RSE_MMReleaseMask(nullptr, &m);
    EXPECT_EQ(m.bits, nullptr);
    EXPECT_EQ(m.size, c.size);  // the sizes stay
    RSE_MMReleaseMask(nullptr, &m);  // a second release does nothing
  }
}

TEST(StitchMask, RefusesNullRecordsAndZeroSizes) {
  // The non-zero fields make a write by a refused call visible.
  MMMask m{7, 7, 7, 7, nullptr};
  EXPECT_EQ(RSE_MMCreateMask(nullptr, 4, 4, nullptr), 0);
  EXPECT_EQ(RSE_MMCreateMask(&m, 0, 4, nullptr), 0);
  EXPECT_EQ(RSE_MMCreateMask(&m, 4, 0, nullptr), 0);
  EXPECT_EQ(m.width, 7u);  // untouched
  MMMask* p = nullptr;
  EXPECT_EQ(MMCreateMaskForMT(nullptr, 4, 4, nullptr), 0);
  EXPECT_EQ(MMCreateMaskForMT(&p, 4, 4, nullptr), 0);
  // A bit area that would not fit 32 bits of size.
  EXPECT_EQ(RSE_MMCreateMask(&m, 0xFFFFFFFFu, 0xFFFFu, nullptr), 0);
  // Every operation treats a record without bits as an empty mask.
  MMMask empty{8, 8, 4, 32, nullptr};
  // The record claims 8 x 8 pixels in 32 bytes and (1, 1) lies inside them, so the null bits
  // pointer is what has to stop the read.
  EXPECT_EQ(RSE_MMGetPixel(&empty, 1, 1), 0);
  EXPECT_EQ(RSE_MMIsMask(&empty, 1, 1), 0);
  EXPECT_EQ(RSE_MMGetPixel(nullptr, 1, 1), 0);
  // No result is checked for these calls; they pass by returning without following the null bits
  // pointer.
  RSE_MMSetPixel(&empty, 1, 1, 1);
  RSE_MMClearMask(&empty);
  RSE_MMCloneMask(&empty, &empty);
  RSE_MMReleaseMask(nullptr, &empty);
  const ImageRect r{0, 0, 4, 4};
  RSE_MMCopySubMask(&empty, &empty, &r, &r, &r);
  RSE_MMCopySubMask(nullptr, nullptr, &r, &r, &r);
  testFuc();
}

TEST(StitchMask, OutOfMemoryLogsAndLeavesAnEmptyMask) {
  // The pool is built inside this vector, so it is destroyed at the end of the test while the
  // vector still exists.
  std::vector<uint8_t> block(64 << 10);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  lumitest::LogCapture capture;
  // The armed failure is expected to hit one allocation: the second create below must succeed with
  // no call to disarm it.
  MMemTestFailAt(pool->hMemMgr, 1, 0);
  MMMask m{};
  EXPECT_EQ(RSE_MMCreateMask(&m, 40, 3, pool), 0);
  EXPECT_EQ(m.bits, nullptr);
  // The sizes are filled in even though the allocation failed: 40 columns take two words, 8 bytes,
  // and three rows 24. A caller has to look at bits, not at size, to know whether the mask is
  // usable.
  EXPECT_EQ(m.stride, 8u);
  EXPECT_EQ(m.size, 24u);
  EXPECT_TRUE(lumitest::LogHas("no memory"));
  EXPECT_TRUE(lumitest::LogHas("--- line 64 in StitchEngine/SEK/SEKMask"));
  RSE_MMReleaseMask(pool, &m);  // nothing to free
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  // From the pool when it has room; back into it on release.
  ASSERT_EQ(RSE_MMCreateMask(&m, 40, 3, pool), 1);
  // One block, because the record is a local and just its bits come from the pool.
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 1);
  RSE_MMReleaseMask(pool, &m);
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  EXPECT_EQ(MMemTestErrors(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

TEST(StitchMask, PixelOperationsMatchABoolModel) {
  HeapLeakCheck leaks;
  std::mt19937 rng(11);
  // The widths sit around byte and word edges: 7 and 13 end inside a byte, 31 and 33 lie on either
  // side of one word, and 97 puts a single bit in a fourth word.
  for (int w : {1, 7, 13, 31, 33, 63, 97}) {
    const int h = 1 + static_cast<int>(rng() % 9);
    MMMask m{};
    ASSERT_EQ(RSE_MMCreateMask(&m, w, h, nullptr), 1);
    Model model(w, h);
    // Four writes per pixel on average, so many pixels are set, cleared and set again.
    for (int k = 0; k < 4 * w * h; ++k) {
      const int r = static_cast<int>(rng() % h), c = static_cast<int>(rng() % w);
      const int v = static_cast<int>(rng() % 3);  // 0 clears, 1 and 2 set
      RSE_MMSetPixel(&m, r, c, v);
      model.at(r, c) = v != 0;
    }
    ExpectEqual(m, model);
    MMMask copy{};
    ASSERT_EQ(RSE_MMCreateMask(&copy, w, h, nullptr), 1);
    // A pixel set beforehand shows whether the clone replaces the old content: a copy that merely
    // added bits would keep it where the source has 0.
    RSE_MMSetPixel(&copy, 0, 0, 1);
    RSE_MMCloneMask(&copy, &m);
    ExpectEqual(copy, model);
    RSE_MMClearMask(&copy);
    Model zero(w, h);
    ExpectEqual(copy, zero);
    RSE_MMReleaseMask(nullptr, &copy);
    RSE_MMReleaseMask(nullptr, &m);
  }
}

TEST(StitchMask, IsMaskGivesTheBitsValueInItsByte) {
  MMMask m{};
  ASSERT_EQ(RSE_MMCreateMask(&m, 20, 4, nullptr), 1);
  // Column 13 is bit 5 of byte 1, value 1 << 5 = 32. With 20 columns the stride is 4, so row 2
  // puts it in byte 9.
  RSE_MMSetPixel(&m, 2, 13, 1);
  EXPECT_EQ(RSE_MMGetPixel(&m, 2, 13), 1);
  EXPECT_EQ(RSE_MMIsMask(&m, 2, 13), 32);
  EXPECT_EQ(m.bits[2 * m.stride + 1], 0x20);
  // The bits pile up in byte 0, which ends as 0xFF, yet the reader must return the value of the
  // asked bit alone.
  for (int c = 0; c < 8; ++c) {
    RSE_MMSetPixel(&m, 0, c, 1);
    EXPECT_EQ(RSE_MMIsMask(&m, 0, c), 1 << c);
  }
  RSE_MMSetPixel(&m, 0, 3, 0);  // clears one bit, keeps its neighbours
  EXPECT_EQ(m.bits[0], 0xF7);
  RSE_MMReleaseMask(nullptr, &m);
}

TEST(StitchMask, InPlaceCreateClearsOldContentAndLeavesTheRestOfTheBlock) {
  // Room for the record, three rows of 8 bytes and a 16-byte tail. The 0xAB fill exposes both bits
  // left uncleared and writes past the end.
  std::vector<uint8_t> block(sizeof(MMMask) + 3 * 8 + 16, 0xAB);
  MMMask* p = reinterpret_cast<MMMask*>(block.data());
  ASSERT_EQ(MMCreateMaskForMT(&p, 37, 3, nullptr), 1);
  EXPECT_EQ(p, reinterpret_cast<MMMask*>(block.data()));
  // The bits follow the record in the caller's block, so the vector owns both and no release is
  // called here.
  EXPECT_EQ(p->bits, block.data() + sizeof(MMMask));
  EXPECT_EQ(p->stride, 8u);
  EXPECT_EQ(p->size, 24u);
  Model zero(37, 3);
  ExpectEqual(*p, zero);
  for (size_t k = sizeof(MMMask) + 24; k < block.size(); ++k) EXPECT_EQ(block[k], 0xAB);
}

// The window copy against the model: random windows, origins and destination content of
// random masks with odd widths; destination bits are only ever added.
TEST(StitchMask, SubMaskCopyIsAnOrOfTheWindow) {
  HeapLeakCheck leaks;
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    // Setting the lowest bit makes the width odd and keeps it within 1 to 77.
    const int sw = (1 + static_cast<int>(rng() % 77)) | 1, sh = 1 + static_cast<int>(rng() % 9);
    const int dw = (1 + static_cast<int>(rng() % 77)) | 1, dh = 1 + static_cast<int>(rng() % 9);
    MMMask s{}, d{};
    ASSERT_EQ(RSE_MMCreateMask(&s, sw, sh, nullptr), 1);
    ASSERT_EQ(RSE_MMCreateMask(&d, dw, dh, nullptr), 1);
    Model ms(sw, sh), md(dw, dh);
    for (int r = 0; r < sh; ++r)
      for (int c = 0; c < sw; ++c)
        if (rng() % 2) RSE_MMSetPixel(&s, r, c, 1), ms.at(r, c) = 1;
    // A quarter of the destination starts set, so a copy that overwrote instead of adding would
    // lose bits where the source has 0.
    for (int r = 0; r < dh; ++r)
      for (int c = 0; c < dw; ++c)
        if (rng() % 4 == 0) RSE_MMSetPixel(&d, r, c, 1), md.at(r, c) = 1;
    // A window that fits both masks, at panorama coordinates that may be negative.
    const int ww = 1 + static_cast<int>(rng() % (sw < dw ? sw : dw));
    const int wh = 1 + static_cast<int>(rng() % (sh < dh ? sh : dh));
    // The offset goes up to the mask size less the window size, so the window can touch the far
    // edge but not cross it.
    const int sx = static_cast<int>(rng() % (sw - ww + 1)), sy = static_cast<int>(rng() % (sh - wh + 1));
    const int dx = static_cast<int>(rng() % (dw - ww + 1)), dy = static_cast<int>(rng() % (dh - wh + 1));
    const int px = static_cast<int>(rng() % 200) - 100, py = static_cast<int>(rng() % 200) - 100;
    const ImageRect rect{px, py, px + ww, py + wh};
    // A mask pixel is the panorama coordinate minus the origin: px = -30 with sx = 4 gives origin
    // -34, and -30 + 34 = 4. The right and bottom of both origins are 0, so the expected result
    // rests on left and top.
    const ImageRect so{px - sx, py - sy, 0, 0}, dor{px - dx, py - dy, 0, 0};
    RSE_MMCopySubMask(&d, &s, &rect, &so, &dor);
    for (int r = 0; r < wh; ++r)
      for (int c = 0; c < ww; ++c)
        if (ms.at(sy + r, sx + c)) md.at(dy + r, dx + c) = 1;
    ExpectEqual(d, md);
    // An empty window changes nothing.
    const ImageRect none{px, py, px, py + wh};
    RSE_MMCopySubMask(&d, &s, &none, &so, &dor);
    ExpectEqual(d, md);
    RSE_MMReleaseMask(nullptr, &s);
    RSE_MMReleaseMask(nullptr, &d);
  }
}

TEST(StitchMask, SubMaskCopyWithOriginsAtTheRectStartsAtPixelZero) {
  MMMask s{}, d{};
  ASSERT_EQ(RSE_MMCreateMask(&s, 9, 3, nullptr), 1);
  ASSERT_EQ(RSE_MMCreateMask(&d, 9, 3, nullptr), 1);
  RSE_MMSetPixel(&s, 0, 0, 1);
  RSE_MMSetPixel(&s, 2, 4, 1);
  // A 5 x 3 window with exclusive right and bottom edges: pixel (2, 4) is its last corner and must
  // still be copied.
  const ImageRect rect{50, 60, 55, 63};
  RSE_MMCopySubMask(&d, &s, &rect, &rect, &rect);
  EXPECT_EQ(RSE_MMGetPixel(&d, 0, 0), 1);
  EXPECT_EQ(RSE_MMGetPixel(&d, 2, 4), 1);
  int set = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 9; ++c) set += RSE_MMGetPixel(&d, r, c);
  // RSE_MMGetPixel gives 0 or 1, so the sum counts set pixels and shows that nothing else was
  // written.
  EXPECT_EQ(set, 2);
  RSE_MMReleaseMask(nullptr, &s);
  RSE_MMReleaseMask(nullptr, &d);
}

}  // namespace
