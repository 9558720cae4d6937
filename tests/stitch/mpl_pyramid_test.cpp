/*
 * Checks the reduction of an image's luma to a smaller grey plane, and the grey pyramids built by
 * repeated halving, against block means computed here with plain loops. A pyramid is an array of
 * record pointers: its levels are allocated first, then filled from level 0 upwards, and released
 * over a range of levels. Level 0 may be the pyramid's own plane or the caller's image, which
 * decides where a release may start. Live-block counts of the pool show whether planes and records
 * went back, and the refusal cases pin the return codes and what stays untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "log_capture.h"
#include "feature_fixtures.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::LogCapture;
using lumitest::LogHas;
using lumitest::LumaAt;
using lumitest::TestImage;

namespace {

using Pool = lumitest::EnginePool;

// A grey image in a plain vector.
struct Gray {
  // The record m points into this vector, so px must not be resized after construction, and a
  // copied Gray would still point at the first one's pixels.
  std::vector<uint8_t> px;
  ImageMatrix m{};
  Gray(int32_t w, int32_t h, int32_t pitch = 0) {
    if (pitch == 0) pitch = w;
    px.assign(static_cast<size_t>(pitch) * h + 1, 0);
    m.format = PIXFMT_GRAY;
    m.width = w;
    m.height = h;
    m.plane[0] = px.data();
    m.pitch[0] = pitch;
  }
  // Steps by the pitch, not the width, so it also holds for padded rows.
  uint8_t& at(int32_t x, int32_t y) { return px[static_cast<size_t>(y) * m.pitch[0] + x]; }
};

// The mean of each f x f block of the area, written independently of the library.
std::vector<uint8_t> BlockMeans(const ImageMatrix& src, int32_t left, int32_t top, int32_t f, int32_t w, int32_t h) {
  // The result is packed, w bytes per row, so callers index it without a pitch.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      long s = 0;
      for (int32_t j = 0; j < f; ++j)
        for (int32_t i = 0; i < f; ++i) s += LumaAt(src, left + f * x + i, top + f * y + j);
      // The division drops the remainder, and the library has to round the same way: a 2 x 2 block
      // with sum 7 gives 1.
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(s / (f * f));
    }
  return out;
}

TEST(StitchLumaZoom, BlockMeansOfEveryLumaLayoutAgainstAReference) {
  struct Case {
    uint32_t format;
    int32_t w, h;          // source
    // The rects leave bottom at 0, as the factor comes from the width and the rows from dh. The
    // grey case reads 12 x 3 = 36 rows from row 4, which ends exactly at the image height of 40.
    ImageRect rect;        // right = 0: no rect
    int32_t dw, dh;
  } cases[] = {
      {PIXFMT_NV21, 640, 480, {0, 0, 0, 0}, 160, 120},      // f = 4, a shift
      {PIXFMT_YUYV, 64, 24, {0, 0, 0, 0}, 64, 24},          // f = 1, bytes 0, 2, 4 ...
      {PIXFMT_UYVY, 64, 24, {0, 0, 0, 0}, 64, 24},          // f = 1, bytes 1, 3, 5 ...
      {PIXFMT_GRAY, 120, 40, {10, 4, 106, 0}, 32, 12},      // a 96-wide area into 32: f = 3
      {PIXFMT_NV12, 100, 60, {6, 2, 70, 0}, 16, 14},        // f = 4 inside a rect
      {PIXFMT_I420, 96, 64, {0, 0, 0, 0}, 12, 8},           // f = 8
      {PIXFMT_VYUY_B, 40, 20, {2, 1, 38, 0}, 18, 9},        // f = 2 on a packed source
      {PIXFMT_LPI422H, 80, 20, {0, 0, 0, 0}, 16, 4},        // f = 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " " << c.w << "x" << c.h);
    TestImage src(c.format, c.w, c.h, 3);
    src.FillRandom(c.format + c.w);
    Pool pool(1 << 20);
    {
      ImageMatrix dst{};
      dst.format = PIXFMT_GRAY;
      dst.width = c.dw;
      dst.height = c.dh;
      // A pitch wider than the row exposes a writer that steps by the width.
      dst.pitch[0] = c.dw + 5;
      const ImageRect* rect = c.rect.right ? &c.rect : nullptr;
      ASSERT_EQ(RSE_MPL_ZoomMatY_Pow2(src.get(), rect, &dst, pool), 0);
      ASSERT_NE(dst.plane[0], nullptr);
      EXPECT_EQ(pool.Live(), 1);  // the plane came from the pool
      // The factor is the source width over the destination width, for example (106 - 10) / 32 =
      // 3. Without a rect, left and top are 0 and the whole width counts.
      const int32_t f = (rect ? c.rect.right - c.rect.left : c.w) / c.dw;
      const auto ref = BlockMeans(src.matrix(), c.rect.left, c.rect.top, f, c.dw, c.dh);
      int bad = 0;
      for (int32_t y = 0; y < c.dh; ++y)
        for (int32_t x = 0; x < c.dw; ++x)
          bad += dst.plane[0][y * dst.pitch[0] + x] != ref[static_cast<size_t>(y) * c.dw + x];
      EXPECT_EQ(bad, 0);
      // The zoom made this plane because dst came in without one; the caller has to free it to the
      // same pool.
      MMemFree_EX(pool, dst.plane[0]);
    }
    EXPECT_TRUE(src.GuardsIntact());
  }
}

TEST(StitchLumaZoom, RefusalsTouchNothingAndATiledSourceIsLeftAlone) {
  TestImage nv(PIXFMT_NV21, 64, 32);
  nv.FillRandom(3);
  Pool pool(64 << 10);
  // Stands in as the destination plane; its fill pattern reveals a single written byte.
  std::vector<uint8_t> keep(16 * 8, 0xA5);
  auto dst = [&](uint32_t fmt, int32_t w, int32_t h, bool plane) {
    ImageMatrix m{};
    m.format = fmt;
    m.width = w;
    m.height = h;
    m.pitch[0] = w;
    m.plane[0] = plane ? keep.data() : nullptr;
    return m;
  };
  struct Case {
    uint32_t srcFormat;
    ImageMatrix d;
    // With the rects the factor is 32 / 16 = 2, so 16 x 8 output pixels need 32 x 16 source
    // pixels. From left 40 they end at 72 of 64 columns, from top 20 at row 36 of 32.
    ImageRect rect;
    bool useRect;
    int32_t expected;
  } cases[] = {
      {PIXFMT_TILED, dst(PIXFMT_GRAY, 16, 8, false), {}, false, 0},     // nothing written, no plane made
      {PIXFMT_TILED, dst(PIXFMT_GRAY, 16, 8, true), {}, false, 0},
      {PIXFMT_YYUV, dst(PIXFMT_GRAY, 16, 8, true), {}, false, 3},
      {PIXFMT_LPI422H_UV, dst(PIXFMT_GRAY, 16, 8, true), {}, false, 3},
      {PIXFMT_RGBA8888, dst(PIXFMT_GRAY, 16, 8, true), {}, false, 3},
      {PIXFMT_NV21, dst(PIXFMT_NV21, 16, 8, true), {}, false, 3},       // destination not grey
      {PIXFMT_NV21, dst(PIXFMT_GRAY, 128, 8, true), {}, false, 2},      // wider than the source: f = 0
      {PIXFMT_NV21, dst(PIXFMT_GRAY, 16, 8, true), {40, 0, 72, 0}, true, 2},  // blocks past the right edge
      {PIXFMT_NV21, dst(PIXFMT_GRAY, 16, 8, true), {0, 20, 32, 0}, true, 2},  // past the bottom
      {PIXFMT_NV21, dst(PIXFMT_GRAY, 16, 8, true), {-2, 0, 30, 0}, true, 2},
      {PIXFMT_NV21, dst(PIXFMT_GRAY, 0, 8, false), {}, false, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.srcFormat << std::dec << " -> " << c.expected);
    // The record keeps the sizes and planes of the NV21 image and changes its format alone, so a
    // format refusal cannot come from a bad size.
    ImageMatrix src = nv.matrix();
    src.format = c.srcFormat;
    std::fill(keep.begin(), keep.end(), 0xA5);
    EXPECT_EQ(RSE_MPL_ZoomMatY_Pow2(&src, c.useRect ? &c.rect : nullptr, &c.d, pool), c.expected);
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_EQ(std::count(keep.begin(), keep.end(), 0xA5), static_cast<long>(keep.size()));
    // This picks the tiled case that came without a plane: it returns 0, yet the caller must not
    // expect a plane afterwards.
    if (c.srcFormat == PIXFMT_TILED && c.d.plane[0] != keep.data()) {
      EXPECT_EQ(c.d.plane[0], nullptr);
    }
  }
  ImageMatrix d = dst(PIXFMT_GRAY, 16, 8, true);
  EXPECT_EQ(RSE_MPL_ZoomMatY_Pow2(nullptr, nullptr, &d, pool), 2);
  EXPECT_EQ(RSE_MPL_ZoomMatY_Pow2(nv.get(), nullptr, nullptr, pool), 2);

  // No room for the plane: 4, and the destination keeps no plane.
  MMemTestFailAt(pool.get()->hMemMgr, 1, 0);
  // No plane is given, so the call has to allocate one and meets the armed failure.
  ImageMatrix d2 = dst(PIXFMT_GRAY, 16, 8, false);
  EXPECT_EQ(RSE_MPL_ZoomMatY_Pow2(nv.get(), nullptr, &d2, pool), 4);
  EXPECT_EQ(d2.plane[0], nullptr);
  MMemTestFailAt(pool.get()->hMemMgr, 0, 0);
}

// Level k from level k - 1 with 2 x 2 blocks aligned to the right and bottom edges.
std::vector<uint8_t> HalveRightBottom(const std::vector<uint8_t>& up, int32_t W, int32_t H) {
  // For an odd size the offset is 1: W = 5 gives w = 2 and ox = 1, so columns 1 to 4 are used and
  // column 0 is dropped.
  const int32_t w = W / 2, h = H / 2, ox = W - 2 * w, oy = H - 2 * h;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = ox + 2 * x, sy = oy + 2 * y;
      const int s = up[sy * W + sx] + up[sy * W + sx + 1] + up[(sy + 1) * W + sx] + up[(sy + 1) * W + sx + 1];
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(s / 4);
    }
  return out;
}

TEST(StitchGreyPyramid, OddLevelsDropTheFirstColumnAndRowAgainstABlockMeanReference) {
  // 1920 x 1080 reaches 240 x 135 and then 120 x 67; 5 x 5 and 7 x 3 are odd from the start.
  struct Case {
    // levels counts level 0 as well, so the last index passed to the library is levels - 1.
    int32_t w, h, levels;
  } cases[] = {{1920, 1080, 5}, {5, 5, 2}, {7, 3, 2}, {333, 101, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Pool pool(8 << 20);
    Gray l0(c.w, c.h, c.w + 3);
    // The seed depends on the width alone and the unsigned arithmetic wraps, so a case sees the
    // same picture on each run. The top eight bits of a step become the pixel.
    uint32_t seed = 12345u + c.w;
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) l0.at(x, y) = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    std::vector<ImageMatrix*> pyr(c.levels, nullptr);
    ASSERT_EQ(RSE_MPL_AllocPyrMem(pyr.data(), c.w, c.h, c.w + 3, 0, c.levels - 1, PIXFMT_GRAY, pool), 0);
    // The plane goes first, since its pointer is held in the record freed next.
    MMemFree_EX(pool, pyr[0]->plane[0]);
    MMemFree_EX(pool, pyr[0]);
    pyr[0] = nullptr;  // level 0 becomes the caller's image
    ASSERT_EQ(RSE_MPL_InitPyr(&l0.m, pyr.data(), 1, c.levels - 1, pool), 0);
    EXPECT_EQ(pyr[0], &l0.m);
    std::vector<uint8_t> ref(static_cast<size_t>(c.w) * c.h);
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) ref[static_cast<size_t>(y) * c.w + x] = l0.at(x, y);
    int32_t W = c.w, H = c.h;
    for (int32_t k = 1; k < c.levels; ++k) {
      // Each reference level comes from the already truncated level above it. Averaging level 0
      // directly in larger blocks could round differently.
      ref = HalveRightBottom(ref, W, H);
      W /= 2;
      H /= 2;
      const ImageMatrix* m = pyr[k];
      ASSERT_EQ(m->width, W) << k;
      ASSERT_EQ(m->height, H) << k;
      // The pitch is the first pitch shifted down, not the level's width: 1923 >> 1 = 961 for a
      // width of 960.
      EXPECT_EQ(m->pitch[0], (c.w + 3) >> k);
      int bad = 0;
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) bad += m->plane[0][y * m->pitch[0] + x] != ref[static_cast<size_t>(y) * W + x];
      EXPECT_EQ(bad, 0) << "level " << k;
    }
    // 1080 halves evenly to 135 at level 3; the step to 67 is the first in this case that drops a
    // row.
    if (c.w == 1920) {
      EXPECT_EQ(pyr[3]->width, 240);
      EXPECT_EQ(pyr[3]->height, 135);
      EXPECT_EQ(pyr[4]->height, 67);
    }
    if (c.w == 5) {  // pixel (0, 0) of level 1: columns 1 and 2 of rows 1 and 2
      EXPECT_EQ(pyr[1]->plane[0][0], (l0.at(1, 1) + l0.at(2, 1) + l0.at(1, 2) + l0.at(2, 2)) / 4);
    }
    pyr[0] = nullptr;
    // Level 0 is the local l0, whose pixels did not come from the pool, so the release starts at
    // level 1.
    EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr.data(), 1, c.levels - 1), 0);
  }
}

TEST(StitchGreyPyramid, LevelRecordsPitchesAndReleases) {
  Pool pool(4 << 20);
  ImageMatrix* pyr[4] = {};
  // first = 1: level 1 keeps the given pitch, later levels halve it.
  ASSERT_EQ(RSE_MPL_AllocPyrMem(pyr, 640, 480, 640, 1, 3, PIXFMT_GRAY, pool), 0);
  EXPECT_EQ(pyr[0], nullptr);
  // The width follows the level number, 640 >> 1 = 320, even though level 1 is the first one
  // allocated.
  EXPECT_EQ(pyr[1]->width, 320);
  EXPECT_EQ(pyr[1]->pitch[0], 640);
  EXPECT_EQ(pyr[2]->width, 160);
  EXPECT_EQ(pyr[2]->pitch[0], 320);
  EXPECT_EQ(pyr[3]->height, 60);
  for (int k = 1; k < 4; ++k) {
    const ImageMatrix* m = pyr[k];
    // The count covers the padding too, so the full pitch times height must come back zeroed.
    const size_t n = static_cast<size_t>(m->pitch[0]) * m->height;
    EXPECT_EQ(std::count(m->plane[0], m->plane[0] + n, 0), static_cast<long>(n));
  }
  EXPECT_EQ(RSE_MPL_ResetPyr(pyr, 1, 3, PIXFMT_GRAY, 100, 50), 0);
  // 100 >> 2 = 25, and the pitch becomes the new width, replacing the 320 from the allocation.
  EXPECT_EQ(pyr[2]->width, 25);
  EXPECT_EQ(pyr[2]->pitch[0], 25);
  EXPECT_EQ(RSE_MPL_ResetPyr(pyr, 1, 3, PIXFMT_NV21, 100, 50), 3);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 1, 3), 0);
  for (ImageMatrix* m : pyr) EXPECT_EQ(m, nullptr);
  EXPECT_EQ(pool.Live(), 0);

  // Shared level 0: a record without a plane; the release leaves the frame's plane alone.
  Gray frame(64, 48);
  ASSERT_EQ(RSE_MPL_AllocPyrMem_Y_Save_0(pyr, 64, 48, 64, 0, 2, PIXFMT_GRAY, pool), 0);
  EXPECT_EQ(pyr[0]->plane[0], nullptr);
  // The caller lends its own pixels here; the matching release frees the level 0 record without
  // its plane.
  pyr[0]->plane[0] = frame.px.data();
  EXPECT_EQ(RSE_MPL_ReleasePyrMem_Y_Save_0(pool, pyr, 0, 2), 0);
  for (ImageMatrix* m : pyr) EXPECT_EQ(m, nullptr);
  EXPECT_EQ(pool.Live(), 0);  // a frame plane freed into the pool would show as a bad free

  // Codes.
  EXPECT_EQ(RSE_MPL_AllocPyrMem(nullptr, 64, 48, 64, 0, 2, PIXFMT_GRAY, pool), 2);
  EXPECT_EQ(RSE_MPL_AllocPyrMem(pyr, 64, 48, 64, 0, 2, PIXFMT_NV21, pool), 3);
  // First above last is an empty range: it succeeds and leaves the slots null, which the release
  // from slot 0 below relies on.
  EXPECT_EQ(RSE_MPL_AllocPyrMem(pyr, 64, 48, 64, 3, 2, PIXFMT_GRAY, pool), 0);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 3, 2), 0);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, nullptr, 0, 2), 2);
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 0, 2), 2);  // empty first slot
  {
    LogCapture log;
    EXPECT_EQ(RSE_MPL_AllocPyrMem_Y_Save_0(nullptr, 64, 48, 64, 0, 2, PIXFMT_GRAY, pool), 2);
    EXPECT_TRUE(LogHas("Null pointer!"));
    EXPECT_EQ(RSE_MPL_AllocPyrMem_Y_Save_0(pyr, 64, 48, 64, 0, 2, PIXFMT_I420, pool), 3);
    EXPECT_TRUE(LogHas("Wrong format!"));
    EXPECT_TRUE(LogHas("StitchEngine/SEK/MPL_Pyramid"));
  }
  // An empty slot inside the range stops the release with 2 after the levels before it.
  ASSERT_EQ(RSE_MPL_AllocPyrMem(pyr, 64, 48, 64, 0, 2, PIXFMT_GRAY, pool), 0);
  // Kept so that the level can be put back and freed later; clearing the slot alone would lose the
  // block.
  ImageMatrix* hold = pyr[1];
  pyr[1] = nullptr;
  // The release walks upwards and stops at the gap, so level 0 is gone and level 2 still belongs
  // to the caller.
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 0, 2), 2);
  EXPECT_EQ(pyr[0], nullptr);
  EXPECT_NE(pyr[2], nullptr);
  pyr[1] = hold;
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 1, 2), 0);

  // Record release: formats outside the library's set free nothing.
  auto* m = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, sizeof(ImageMatrix)));
  // Zeroing leaves the plane pointers null, so the release at the end has just the record to free.
  MMemSet(m, 0, sizeof(ImageMatrix));
  for (uint32_t f : {PIXFMT_RGBA8888, PIXFMT_YYUV, PIXFMT_LPI422H_UV}) {
    m->format = f;
    // A refusal leaves the record with the caller, which is why the same m can serve the next
    // format.
    EXPECT_EQ(RSE_MPL_ReleaseMat(&m, pool), 3);
    EXPECT_NE(m, nullptr);
  }
  m->format = 0;  // never given a format
  EXPECT_EQ(RSE_MPL_ReleaseMat(&m, pool), 0);
  EXPECT_EQ(m, nullptr);
  // The successful release cleared m, so a second one meets a null record and is refused.
  EXPECT_EQ(RSE_MPL_ReleaseMat(&m, pool), 2);
}

TEST(StitchGreyPyramid, InitPyrInstallsCopiesOrRefusesLevelZero) {
  Pool pool(1 << 20);
  Gray src(16, 12);
  // The largest value, 195 + 77 = 272, wraps to 16 in the cast.
  for (int32_t y = 0; y < 12; ++y)
    for (int32_t x = 0; x < 16; ++x) src.at(x, y) = static_cast<uint8_t>(x * 13 + y * 7);
  ImageMatrix* pyr[3] = {};
  ASSERT_EQ(RSE_MPL_AllocPyrMem(pyr, 16, 12, 16, 0, 2, PIXFMT_GRAY, pool), 0);
  // Remembered to tell a copy into the existing record from a replaced slot.
  ImageMatrix* own = pyr[0];
  // keep = 0 with another record in slot 0: level 0 keeps its own plane and gets a copy.
  ASSERT_EQ(RSE_MPL_InitPyr(&src.m, pyr, 0, 2, pool), 0);
  EXPECT_EQ(pyr[0], own);
  EXPECT_NE(own->plane[0], src.px.data());
  EXPECT_EQ(std::memcmp(own->plane[0], src.px.data(), 16 * 12), 0);
  // Level 1 is built in the same call, after the copy: (0 + 13 + 7 + 20) / 4 = 10.
  EXPECT_EQ(pyr[1]->plane[0][0], (src.at(0, 0) + src.at(1, 0) + src.at(0, 1) + src.at(1, 1)) / 4);
  EXPECT_EQ(pyr[2]->width, 4);
  EXPECT_EQ(RSE_MPL_InitPyr(nullptr, pyr, 1, 2, pool), 2);
  ImageMatrix nv = src.m;
  nv.format = PIXFMT_NV21;
  EXPECT_EQ(RSE_MPL_InitPyr(&nv, pyr, 1, 2, pool), 3);
  // Level 0 still has its own pool plane here, so the range starts at 0.
  EXPECT_EQ(RSE_MPL_ReleasePyrMem(pool, pyr, 0, 2), 0);
  // Missing level records are refused, not made up.
  ImageMatrix* bare[3] = {};
  EXPECT_EQ(RSE_MPL_InitPyr(&src.m, bare, 1, 2, pool), 2);
  // Level 0 is installed before the missing level is noticed, so the slot is filled although the
  // call returned 2.
  EXPECT_EQ(bare[0], &src.m);
  // last below 1 only installs level 0.
  ImageMatrix* one[1] = {};
  EXPECT_EQ(RSE_MPL_InitPyr(&src.m, one, 1, 0, pool), 0);
  EXPECT_EQ(one[0], &src.m);
}

}  // namespace
