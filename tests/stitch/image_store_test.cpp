// The frame image store: 30 frames round-trip byte for byte in both arrangements, refusals,
// the scratch buffer's size rule, clean failure of every allocation, and the rect images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "log_capture.h"
#include "feature_fixtures.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

namespace {

using lumitest::LogCapture;
using lumitest::LogHas;
using lumitest::TestImage;

using Pool = lumitest::EnginePool;

TEST(ImageStore, RoundTripsThirtyFrames) {
  for (int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    const int32_t W = 38, H = 25;  // odd height: height >> 1 chroma rows
    Pool p(4 << 20);
    ImgStorage* store = nullptr;
    ASSERT_EQ(ISG_CreateImgStorage(&store, 30, W, H, 0x802, flag, 77, p.get()), 0);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->nLayoutWidth, flag ? W : 30 * W);
    EXPECT_EQ(store->nLayoutHeight, flag ? 30 * H : H);
    EXPECT_EQ(store->slotRects[29].left, flag ? 0 : 29 * W);
    EXPECT_EQ(store->slotRects[29].top, flag ? 29 * H : 0);
    EXPECT_EQ(ISG_GetSourceImg(store, 3), nullptr);  // never inserted
    for (int32_t k = 0; k < 30; ++k) {
      TestImage img(0x802, W, H, 3 + k % 5);  // padded pitches
      img.FillRandom(100 + k);
      ASSERT_EQ(ISG_InsertSourceImg(store, img.get(), 10 * k, -k, k), 0);
      EXPECT_EQ(store->offsets[k], flag ? -k : 10 * k);
    }
    EXPECT_EQ(store->nInserted, 30);
    for (int32_t k = 0; k < 30; ++k) {
      const ImageMatrix* m = ISG_GetSourceImg(store, k);
      ASSERT_NE(m, nullptr);
      // Rebuild the padded frame from the stored copy and compare its snapshot.
      TestImage back(0x802, W, H, 3 + k % 5);
      for (int32_t y = 0; y < H; ++y)
        std::memcpy(back.get()->plane[0] + y * back.get()->pitch[0], m->plane[0] + y * m->pitch[0], W);
      for (int32_t y = 0; y < H / 2; ++y)
        std::memcpy(back.get()->plane[1] + y * back.get()->pitch[1], m->plane[1] + y * m->pitch[1], W);
      // Padding bytes are not copied: compare every pixel's luma and chroma.
      TestImage orig(0x802, W, H, 3 + k % 5);
      orig.FillRandom(100 + k);
      EXPECT_EQ(lumitest::CompareAreas(orig.matrix(), 0, 0, back.matrix(), 0, 0, W, H), 0) << "frame " << k;
    }
    // Refusals: slot 30 of a 30-frame store, a planar frame, a null store.
    TestImage extra(0x802, W, H), i420(0x601, W, H);
    EXPECT_EQ(ISG_InsertSourceImg(store, extra.get(), 0, 0, 30), 2);
    EXPECT_EQ(ISG_InsertSourceImg(store, extra.get(), 0, 0, -1), 2);
    EXPECT_EQ(ISG_InsertSourceImg(store, i420.get(), 0, 0, 0), 3);
    EXPECT_EQ(ISG_InsertSourceImg(nullptr, extra.get(), 0, 0, 0), 2);
    TestImage small(0x802, W - 2, H);
    EXPECT_EQ(ISG_InsertSourceImg(store, small.get(), 0, 0, 0), 2);
    ISG_ReleaseImgStorage(&store, nullptr);
    EXPECT_EQ(store, nullptr);
  }
  ISG_ReleaseImgStorage(nullptr, nullptr);
  ImgStorage* none = nullptr;
  ISG_ReleaseImgStorage(&none, nullptr);
}

TEST(ImageStore, CreationRefusesAndFailsCleanly) {
  ImgStorage* store = reinterpret_cast<ImgStorage*>(&store);
  {
    LogCapture cap;
    EXPECT_EQ(ISG_CreateImgStorage(&store, 31, 64, 48, 0x801, 0, 0, nullptr), 3);
    EXPECT_TRUE(LogHas("image count [31] should less than 30"));
    EXPECT_EQ(store, nullptr);
  }
  {
    LogCapture cap;
    EXPECT_EQ(ISG_CreateImgStorage(&store, 5, 64, 48, 0x601, 0, 0, nullptr), 3);
    EXPECT_FALSE(LogHas("image count"));
  }
  EXPECT_EQ(ISG_CreateImgStorage(&store, 0, 64, 48, 0x801, 0, 0, nullptr), 2);
  EXPECT_EQ(ISG_CreateImgStorage(&store, 3, 0, 48, 0x801, 0, 0, nullptr), 2);

  // Every allocation of the creation failing in turn: 4, nothing left behind.
  Pool p(1 << 20);
  int allocations = 0;
  for (int nth = 1;; ++nth) {
    MMemTestFailAt(p.get()->hMemMgr, nth, 0);
    const int32_t code = ISG_CreateImgStorage(&store, 4, 32, 16, 0x801, 1, 0, p.get());
    MMemTestFailAt(p.get()->hMemMgr, 0, 0);
    if (code == 0) {
      allocations = nth - 1;
      ISG_ReleaseImgStorage(&store, nullptr);
      break;
    }
    EXPECT_EQ(code, 4);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(MMemTestLiveBlocks(p.get()->hMemMgr), 0);
    ASSERT_LT(nth, 20);
  }
  EXPECT_EQ(allocations, 6);  // record, four slots, scratch
}

TEST(ImageStore, ScratchBufferSizeRule) {
  ImgStorage* store = nullptr;
  lumitest::HeapLeakCheck leaks;
  ASSERT_EQ(ISG_CreateImgStorage(&store, 2, 64, 48, 0x801, 0, 0, nullptr), 0);
  const uint32_t size = (64 * 48 * 3 / 2) * 27 / 16;
  EXPECT_EQ(store->nScratchSize, size);
  // Largest square-ish rects that fit and the next that does not, from the size formula.
  auto need = [](int64_t w, int64_t h) { return w * h * 3 / 2 + 40 + h * ((w + 31) / 32) * 4 + 16 * w + ((h + 1) / 2) * 4; };
  int fits = 0, refused = 0;
  for (int32_t w = 1; w <= 120; w += 7)
    for (int32_t h = 1; h <= 120; h += 5) {
      uint8_t* out = reinterpret_cast<uint8_t*>(&fits);
      LogCapture cap;
      const int32_t code = ISG_GetProjImageBuffer(store, 10, 20, 10 + w, 20 + h, &out);
      if (need(w, h) <= size) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(out, store->pScratch);
        ++fits;
      } else {
        EXPECT_EQ(code, 4);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(LogHas("Proj image is too large!"));
        ++refused;
      }
    }
  EXPECT_GT(fits, 0);
  EXPECT_GT(refused, 0);
  uint8_t* out = nullptr;
  EXPECT_EQ(ISG_GetProjImageBuffer(nullptr, 0, 0, 1, 1, &out), 2);

  // The projected-frame split is not settled: refused with 2, with the usual messages.
  TestImage img(0x801, 16, 16);
  MMMask mask{};
  ImageRect r{0, 0, 16, 16};
  ImageMatrix got{};
  {
    LogCapture cap;
    EXPECT_EQ(ISG_StoreProjectedImg(store, 5, img.get(), &mask, &r), 2);
    EXPECT_TRUE(LogHas("wrong img ID [5]"));
    EXPECT_EQ(ISG_GetProjectedImg(store, 0, nullptr), 2);
    EXPECT_TRUE(LogHas("NULL pointer"));
  }
  EXPECT_EQ(ISG_StoreProjectedImg(store, 0, img.get(), &mask, &r), 2);
  EXPECT_EQ(ISG_GetProjectedImg(store, 0, &got), 2);
  EXPECT_EQ(ISG_GetProjectedImgMask(store, 0, &mask), 2);
  EXPECT_EQ(ISG_GetProjectedImgRect(store, 0, &r), 2);
  // The layout dump writes nothing while dumps are off.
  EXPECT_EQ(ISG_OutPutImgStorage(store, "layout"), 0);
  ISG_ReleaseImgStorage(&store, nullptr);
}

TEST(ImageStore, RectImagesAndCopies) {
  lumitest::HeapLeakCheck leaks;
  for (uint32_t f : {0x601u, 0x701u, 0x801u, 0x802u, 0x501u, 0x503u}) {
    SCOPED_TRACE(f);
    const ImageRect rect{5, 7, 5 + 21, 7 + 13};  // 21 x 13: buffer 24 x 16
    ImageMatrix* img = nullptr;
    ASSERT_EQ(ISG_CreateRectImage(&img, &rect, nullptr, f), 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 21);
    EXPECT_EQ(img->height, 13);
    if (f != 0x701u) {
      for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 21; ++x) {
          uint8_t c[2];
          lumitest::ChromaAt(*img, x, y, c);
          ASSERT_EQ(c[0], 128);
          ASSERT_EQ(c[1], 128);
        }
    }
    // A copy of a random source's rect lands pixel for pixel (chroma of even rows).
    TestImage src(f, 40, 30, 3, true, TestImage::Pitches::kFromLuma);
    src.FillRandom(9);
    const ImageRect area{0, 0, 20, 12};
    ASSERT_EQ(ISG_CopyRectPixels(img, src.get(), f, &area, 6, 10, 0, 0), 0);
    EXPECT_EQ(lumitest::CompareAreas(src.matrix(), 6, 10, *img, 0, 0, 20, 12), 0);
    // Areas outside either image are refused.
    EXPECT_EQ(ISG_CopyRectPixels(img, src.get(), f, &area, 30, 10, 0, 0), 2);
    EXPECT_EQ(ISG_CopyRectPixels(img, src.get(), f, &area, 0, 0, 2, 2), 2);
    EXPECT_TRUE(src.GuardsIntact());
    EXPECT_EQ(RSE_MPL_ReleaseMat(&img, nullptr), 0);
  }
  ImageMatrix* img = nullptr;
  const ImageRect rect{0, 0, 8, 8};
  EXPECT_EQ(ISG_CreateRectImage(&img, &rect, nullptr, 0x604), 3);
  MMemTestFailAt(nullptr, 2, 0);
  EXPECT_EQ(ISG_CreateRectImage(&img, &rect, nullptr, 0x801), 4);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(img, nullptr);
}

}  // namespace
