/*
 * Checks that small images in three pixel types are created, sized and released correctly, and
 * that a weight image is built from two U8 images. Tests with a null memory handle run under a
 * leak check, while the allocation-failure test passes a ManagedBlock instead. Each image goes
 * back through the free call of its own type, with the handle that created it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lumi_tracking.h"
#include "mem_checks.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

TEST(SmallImages, PitchIsTheWidthRoundedUpToFour) {
  HeapLeakCheck leaks;
  const struct {
    int32_t w, pitch;
  } cases[] = {{1, 4}, {3, 4}, {4, 4}, {5, 8}, {160, 160}, {161, 164}};
  for (const auto& c : cases) {
    ImageU8* u = NLS_CreateImageU8(nullptr, c.w, 3);
    ImageS8* s = NLS_CreateImageS8(nullptr, c.w, 3);
    ASSERT_TRUE(u && s);
    EXPECT_EQ(u->pitch, c.pitch) << c.w;
    EXPECT_EQ(s->pitch, c.pitch) << c.w;
    EXPECT_EQ(u->width, c.w);
    EXPECT_EQ(u->height, 3);
    // Writing pitch times height also touches the row padding: width 5 gives 8 * 3 = 24 bytes, so
    // a block sized by width alone (15) would be overrun.
    std::memset(u->data, 1, static_cast<size_t>(u->pitch) * 3);  // the whole block is ours
    NLS__FreeImageU8(nullptr, u);
    NLS__FreeImageS8(nullptr, s);
  }
  ImageS32* i = NLS_CreateImageS32(nullptr, 7, 5);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->width, 7);
  EXPECT_EQ(i->height, 5);
  // S32 rows are taken as unpadded, so 7 by 5 pixels fill 140 bytes.
  std::memset(i->data, 0, 7 * 5 * 4);
  NLS__FreeImageS32(nullptr, i);
}

TEST(SmallImages, EmptySizesAndNullFreesAreRefusedQuietly) {
  HeapLeakCheck leaks;
  EXPECT_EQ(NLS_CreateImageU8(nullptr, 0, 4), nullptr);
  EXPECT_EQ(NLS_CreateImageS8(nullptr, 4, -1), nullptr);
  EXPECT_EQ(NLS_CreateImageS32(nullptr, 0, 0), nullptr);
  NLS__FreeImageU8(nullptr, nullptr);
  NLS__FreeImageS8(nullptr, nullptr);
  NLS__FreeImageS32(nullptr, nullptr);
  // A record whose pixels are already gone frees only the record.
  ImageS8* s = NLS_CreateImageS8(nullptr, 4, 4);
  ASSERT_NE(s, nullptr);
  MMemFree(nullptr, s->data);
  // Left set, the pointer would have the pixels released a second time by the free call below.
  s->data = nullptr;
  NLS__FreeImageS8(nullptr, s);
}

TEST(SmallImages, EveryAllocationFailureLeavesNothing) {
  ManagedBlock mem(1 << 14);
  for (int kind = 0; kind < 3; ++kind) {
    void* made = nullptr;
    ExpectEveryAllocationFailureClean(
        mem,
        [&] {
          made = kind == 0   ? static_cast<void*>(NLS_CreateImageU8(mem, 9, 9))
                 : kind == 1 ? static_cast<void*>(NLS_CreateImageS8(mem, 9, 9))
                             : static_cast<void*>(NLS_CreateImageS32(mem, 9, 9));
          // The creators report failure as null, which becomes a nonzero code here; 0 means
          // success.
          return made ? 0 : 4;
        },
        [&] {
          if (kind == 0) NLS__FreeImageU8(mem, static_cast<ImageU8*>(made));
          if (kind == 1) NLS__FreeImageS8(mem, static_cast<ImageS8*>(made));
          if (kind == 2) NLS__FreeImageS32(mem, static_cast<ImageS32*>(made));
        });
  }
}

TEST(SmallImages, WeightImageIsThePixelProductAtEachOwnPitch) {
  HeapLeakCheck leaks;
  ImageU8* a = NLS_CreateImageU8(nullptr, 9, 6);  // pitch 12, larger than b
  ImageU8* b = NLS_CreateImageU8(nullptr, 5, 4);  // pitch 8
  // Padding is filled too, with values wrapping at 256, so a wrong stride shows up: a's row 1
  // starts with 207, but stepping by the width 9 would read 223 from row 0's padding.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < a->pitch; ++x) a->data[y * a->pitch + x] = static_cast<uint8_t>(x * 31 + y * 7 + 200);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < b->pitch; ++x) b->data[y * b->pitch + x] = static_cast<uint8_t>(x * 13 + y * 29 + 100);
  ImageS32* p = NLS_CreateWeightImage32(nullptr, a, b);
  ASSERT_NE(p, nullptr);
  // The result takes b's size, and its rows are packed, hence the index y * 5 + x below.
  EXPECT_EQ(p->width, 5);
  EXPECT_EQ(p->height, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(p->data[y * 5 + x], a->data[y * a->pitch + x] * b->data[y * b->pitch + x]) << x << "," << y;
  NLS__FreeImageS32(nullptr, p);
  // Largest product: 255 * 255 = 65025 would not fit a signed 16-bit value.
  std::memset(b->data, 255, static_cast<size_t>(b->pitch) * 4);
  std::memset(a->data, 255, static_cast<size_t>(a->pitch) * 6);
  p = NLS_CreateWeightImage32(nullptr, a, b);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p->data[i], 255 * 255);
  NLS__FreeImageS32(nullptr, p);
  // a must cover b.
  EXPECT_EQ(NLS_CreateWeightImage32(nullptr, b, a), nullptr);
  EXPECT_EQ(NLS_CreateWeightImage32(nullptr, nullptr, b), nullptr);
  NLS__FreeImageU8(nullptr, a);
  NLS__FreeImageU8(nullptr, b);
}

TEST(SmallImages, DebugHooksDoNothing) {
  NLS_SaveImageU8(nullptr, nullptr);
  NLS_SaveImageS8(nullptr, nullptr);
  CopyImageU8(nullptr, nullptr, nullptr);
}

}  // namespace
