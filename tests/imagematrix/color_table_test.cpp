/*
 * Checks the luma tables that bring one image's brightness to that of another over a shared area.
 * A table is first calculated from two rectangles, then applied to a whole image or with a ramp,
 * and finally used along a chain of overlapping images. The tests plant known luma values with
 * SetLuma, call the library and read the result back with LumaAt, so one test body can serve
 * planar and packed formats. Table runs the calculation on a pre-filled buffer, which lets a
 * refusal be told from a written table. Strip supplies the chain with an exactly known brightness
 * step between neighbours.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// Writes one luma sample and leaves chroma alone. Formats 0x501 to 0x508 use two bytes per pixel,
// with luma in the odd byte for the four formats tested first and in the even byte for the others:
// pixel 3 is byte 7 in 0x503 but byte 6 in 0x501. The other formats passed in here have one luma
// byte per pixel.
void SetLuma(ImageMatrix& m, int x, int y, uint8_t v) {
  uint8_t* row = m.plane[0] + static_cast<ptrdiff_t>(y) * m.pitch[0];
  const uint32_t f = m.format;
  if (f == 0x503 || f == 0x504 || f == 0x507 || f == 0x508)
    row[2 * x + 1] = v;
  else if (f >= 0x501 && f <= 0x508)
    row[2 * x] = v;
  else
    row[x] = v;
}

// The right and bottom edges are exclusive, and the rectangle must not be empty because its area
// is the divisor.
double AreaMean(const ImageMatrix& m, const ImageRect& r) {
  double s = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) s += LumaAt(m, x, y);
  return s / ((r.right - r.left) * (r.bottom - r.top));
}

std::vector<uint8_t> Table(const ImageMatrix* a, const ImageMatrix* b, const ImageRect& ra, const ImageRect& rb,
                           int* res) {
  // The 0xEE fill marks entries the library did not write; the refusal test relies on finding it
  // in entry 5.
  std::vector<uint8_t> t(256, 0xEE);
  *res = NLS_MPL_CalcColorTable(a, b, &ra, &rb, t.data(), nullptr);
  return t;
}

TEST(ImageMatrixColorTable, IdenticalAndFlatOverlapsGiveTheIdentity) {
  for (uint32_t fmt : {0x701u, 0x601u, 0x802u, 0x803u, 0x501u, 0x503u, 0x508u}) {
    SCOPED_TRACE(testing::Message() << std::hex << fmt);
    TestImage a(fmt, 40, 20, 3), b(fmt, 50, 30, 1);
    a.FillRandom(fmt);
    b.FillRandom(fmt + 1);
    // Both rectangles are 32 x 16 but sit at different offsets in images of different size and
    // padding, so mixing up the two origins or pitches would show.
    const ImageRect ra{4, 2, 36, 18}, rb{10, 9, 42, 25};
    // Only the luma inside the rectangles is made equal. The surroundings stay random, so a
    // calculation that read outside them would not give the identity.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) SetLuma(*b, 10 + x, 9 + y, LumaAt(*a, 4 + x, 2 + y));
    int res;
    std::vector<uint8_t> t = Table(a.get(), b.get(), ra, rb, &res);
    ASSERT_EQ(res, 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i) << i;
    // Flat: every luma 77 in both.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) SetLuma(*a, 4 + x, 2 + y, 77), SetLuma(*b, 10 + x, 9 + y, 77);
    // A flat overlap has no spread from which a gain could be taken, so the expected answer is the
    // identity rather than a scaled table.
    t = Table(a.get(), b.get(), ra, rb, &res);
    ASSERT_EQ(res, 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i) << i;
  }
}

TEST(ImageMatrixColorTable, KnownOffsetsAndGainsAreRecovered) {
  // B's overlap holds 0 .. 199 five times each (1000 samples, in scrambled order); A holds
  // f(b) at the same ranks.
  struct Case {
    int gain, offset;  // A = gain x B + offset, clamped
  };
  for (Case c : {Case{1, 20}, Case{1, -30}, Case{2, 0}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.gain << " x + " << c.offset);
    TestImage a(0x701, 40, 25), b(0x802, 50, 26, 2);
    a.FillRandom(1);
    b.FillRandom(2);
    for (int k = 0; k < 1000; ++k) {
      // 7 shares no factor with 200 or 100, so the remainders run through all values before
      // repeating: five times each for gain 1, ten times each for gain 2. Halving the range for
      // gain 2 keeps A at 198 or less, so its upper end is not clamped.
      const int v = (k * 7) % (200 / c.gain);  // each value equally often
      int av = c.gain * v + c.offset;
      av = av < 0 ? 0 : av;
      SetLuma(*b, 5 + (k % 40), 1 + k / 40, static_cast<uint8_t>(v));
      SetLuma(*a, k % 40, k / 40, static_cast<uint8_t>(av > 255 ? 255 : av));
    }
    int res;
    // Different formats are refused first; then a gray copy of B gives the table.
    Table(a.get(), b.get(), ImageRect{0, 0, 40, 25}, ImageRect{5, 1, 45, 26}, &res);
    EXPECT_EQ(res, 2);
    TestImage bg(0x701, 40, 25, 4);
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 40; ++x) SetLuma(*bg, x, y, LumaAt(*b, 5 + x, 1 + y));
    std::vector<uint8_t> t = Table(a.get(), bg.get(), ImageRect{0, 0, 40, 25}, ImageRect{0, 0, 40, 25}, &res);
    ASSERT_EQ(res, 0);
    // With offset -30, B's values 0 to 29 all become 0 in A. That is 150 of the 1000 samples,
    // enough to pull a fitted line away from the exact offset.
    if (c.offset < 0) {
      // The clamped ranks bend the fit: check only the direction and the clamping.
      EXPECT_EQ(t[0], 0);
      EXPECT_NEAR(t[150], 120, 4);
      continue;
    }
    for (int i = 0; i < 256; ++i) {
      // The table has to hold beyond the sampled values too. With offset 20, B stops at 199, yet
      // entry 220 must be 240 and entries from 235 up must be 255.
      const int want = std::min(255, c.gain * i + c.offset);
      ASSERT_EQ(t[i], want) << i;
    }
  }
}

TEST(ImageMatrixColorTable, RefusalsLeaveTheTableAlone) {
  TestImage a(0x701, 16, 8), b(0x701, 16, 8), rgb(0x201, 16, 8), lp(0x804, 16, 8), yyuv(0x509, 16, 8);
  a.FillRandom(1);
  b.FillRandom(2);
  // Same size as r, but shifted one column so that it ends at 17 in an image 16 wide; only its
  // position is wrong.
  const ImageRect r{0, 0, 16, 8}, out{1, 0, 17, 8};
  int res;
  std::vector<uint8_t> t = Table(a.get(), rgb.get(), r, r, &res);
  EXPECT_EQ(res, 2);
  // Passing the same image on both sides makes the formats agree. The result is then 3 for an
  // unsupported format, not the 2 that a mismatch gives.
  for (const TestImage* img : {&rgb, &lp, &yyuv}) {
    t = Table(img->get(), img->get(), r, r, &res);
    EXPECT_EQ(res, 3);
    EXPECT_EQ(t[5], 0xEE);
  }
  t = Table(a.get(), b.get(), r, out, &res);
  EXPECT_EQ(res, 2);
  EXPECT_EQ(NLS_MPL_CalcColorTable(a.get(), b.get(), nullptr, &r, t.data(), nullptr), 2);
  EXPECT_EQ(t[5], 0xEE);

  // The cleanup callback is empty because the table belongs to the test, so a successful call
  // leaves it nothing to release.
  ManagedBlock mem(1 << 14);
  ExpectEveryAllocationFailureClean(
      mem, [&] { return NLS_MPL_CalcColorTable(a.get(), b.get(), &r, &r, t.data(), mem); }, [] {});
  HeapLeakCheck leaks;
  EXPECT_EQ(NLS_MPL_CalcColorTable(a.get(), b.get(), &r, &r, t.data(), nullptr), 0);
}

TEST(ImageMatrixColorTable, OverlapHistogramCountsTheSmallerSizeAndAdds) {
  TestImage a(0x504, 20, 10, 2), b(0x504, 30, 12);
  a.FillRandom(3);
  b.FillRandom(4);
  // Starting one histogram at 1 and the other at 0 shows that counts are added to what is there:
  // ha must end with a sum of 256 + 60, hb with 60.
  std::vector<uint32_t> ha(256, 1), hb(256, 0);
  const ImageRect ra{2, 1, 14, 9}, rb{5, 0, 30, 5};  // 12 x 8 and 25 x 5: overlap 12 x 5
  ASSERT_EQ(MPL_CalcOverlapHistogram(a.get(), b.get(), &ra, &rb, ha.data(), hb.data()), 0);
  std::vector<uint32_t> wa(256, 1), wb(256, 0);
  // The common 12 x 5 area is anchored at the top left corner of each rectangle, so the extra rows
  // of ra and extra columns of rb go uncounted.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 12; ++x) ++wa[LumaAt(*a, 2 + x, 1 + y)], ++wb[LumaAt(*b, 5 + x, y)];
  EXPECT_EQ(ha, wa);
  EXPECT_EQ(hb, wb);
}

TEST(ImageMatrixColorTable, TablesApplyToLumaOnly) {
  std::vector<uint8_t> t(256);
  // An inverting table has no fixed point, since 255 - i equals i for no integer, so a luma sample
  // that was skipped cannot pass by chance.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(255 - i);
  for (uint32_t fmt : {0x701u, 0x605u, 0x801u, 0x502u, 0x507u}) {
    // Both images are filled from the same seed, which makes orig the picture of img before the
    // table was applied.
    TestImage img(fmt, 13, 7, 3), orig(fmt, 13, 7, 3);
    img.FillRandom(fmt);
    orig.FillRandom(fmt);
    ASSERT_EQ(MPL_ApplyColorTable(img.get(), t.data()), 0);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) {
        ASSERT_EQ(LumaAt(*img, x, y), 255 - LumaAt(*orig, x, y));
        if (fmt == 0x701) continue;
        uint8_t u0, v0, u1, v1;
        lumitest::UVAt(*img, x, y, &u0, &v0);
        lumitest::UVAt(*orig, x, y, &u1, &v1);
        ASSERT_TRUE(u0 == u1 && v0 == v1);
      }
  }
  TestImage lp(0x804, 8, 8);
  EXPECT_EQ(MPL_ApplyColorTable(lp.get(), t.data()), 3);
}

TEST(ImageMatrixColorTable, RampsFadeBetweenTableAndSample) {
  // Table adds 60: the fully applied edge gets p + 60, the far edge approaches p.
  std::vector<uint8_t> t(256);
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(std::min(255, i + 60));
  for (int ramp = 0; ramp < 4; ++ramp)
    for (int w : {5, 8, 23}) {
      SCOPED_TRACE(testing::Message() << "ramp " << ramp << " width " << w);
      const int h = 9;
      // The image is larger than the rectangle on all four sides, so writes beyond any edge of the
      // ramp can be seen.
      TestImage img(0x701, w + 4, h + 3, 2), orig(0x701, w + 4, h + 3, 2);
      img.FillRandom(w + ramp);
      orig.FillRandom(w + ramp);
      const ImageRect r{2, 1, 2 + w, 1 + h};
      ASSERT_EQ(MPL_ApplyColorTableRamp(img.get(), &r, t.data(), ramp), 0);
      for (int y = 0; y < h + 3; ++y)
        for (int x = 0; x < w + 4; ++x) {
          const int p = LumaAt(*orig, x, y), got = LumaAt(*img, x, y);
          if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) {
            ASSERT_EQ(got, p);
            continue;
          }
          // Dividing by the width, not by width - 1, means the far edge stops one step short. For
          // width 5, ramp 0 has the weights 1, 0.8, 0.6, 0.4 and 0.2; a sample of 100 in the last
          // column becomes 100 + 0.2 x 60 = 112.
          const double fx = double(x - r.left) / w, fy = double(y - r.top) / h;
          const double weight = ramp == 0 ? 1 - fx : ramp == 1 ? fx : ramp == 2 ? 1 - fy : fy;
          const double want = p + weight * (t[p] - p);
          // One level of tolerance covers the library's integer arithmetic; the two end weights
          // below must be exact. Full weight occurs at the start of ramps 0 and 2, zero weight at
          // the start of ramps 1 and 3.
          ASSERT_NEAR(got, want, 1.0) << x << "," << y;
          if (weight == 1.0) {
            ASSERT_EQ(got, t[p]);
          }
          if (weight == 0.0) {
            ASSERT_EQ(got, p);
          }
        }
    }
}

TEST(ImageMatrixColorTable, RampTailColumnsUseTheWeightedSum) {
  // Identity table, width 5: columns 0 to 3 are unchanged, column 4 (the tail) is the
  // truncated weighted sum, one below a 255 sample.
  std::vector<uint8_t> id(256);
  for (int i = 0; i < 256; ++i) id[i] = static_cast<uint8_t>(i);
  TestImage img(0x701, 5, 2);
  img.FillConstant(255);
  // A null rectangle selects the whole image.
  ASSERT_EQ(MPL_ApplyColorTableRamp(img.get(), nullptr, id.data(), 0), 0);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(LumaAt(*img, x, 1), 255);
  EXPECT_EQ(LumaAt(*img, 4, 1), 254);
  // Other ramps change nothing; empty or outside areas and refused formats are reported.
  img.FillConstant(9);
  EXPECT_EQ(MPL_ApplyColorTableRamp(img.get(), nullptr, id.data(), 4), 0);
  EXPECT_EQ(LumaAt(*img, 4, 1), 9);
  const ImageRect empty{1, 0, 1, 2}, outside{1, 0, 6, 2};
  EXPECT_EQ(MPL_ApplyColorTableRamp(img.get(), &empty, id.data(), 0), 2);
  EXPECT_EQ(MPL_ApplyColorTableRamp(img.get(), &outside, id.data(), 0), 2);
  TestImage yyuv(0x509, 4, 2);
  EXPECT_EQ(MPL_ApplyColorTableRamp(yyuv.get(), nullptr, id.data(), 0), 3);
}

// Three images side by side, each 40 levels darker than the one before, overlapping by 16
// columns: image i's columns 24..39 show the same scene as image i + 1's columns 0..15.
struct Strip {
  // Owned by the strip and deleted in its destructor; ptrs only borrows the matrices of these
  // images.
  std::vector<TestImage*> imgs;
  std::vector<ImageMatrix*> ptrs;
  // Two entries per neighbouring pair: rects[2 * i] lies in image i and rects[2 * i + 1] in image
  // i + 1.
  std::vector<ImageRect> rects;
  explicit Strip(uint32_t fmt) {
    for (int i = 0; i < 3; ++i) {
      imgs.push_back(new TestImage(fmt, 40, 12, 2));
      imgs.back()->FillRandom(50 + i);
      ptrs.push_back(imgs.back()->get());
    }
    for (int i = 0; i < 3; ++i)
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 40; ++x) {
          // 24 * i + x is the column in the common scene. Image 0 column 24 and image 1 column 0
          // both give 132 in row 0, stored as 192 and 152. Stored values lie between 40 and 239
          // over the three images, so nothing wraps and the step stays exactly 40.
          const int scene = 60 + ((24 * i + x) * 3 + y * 5) % 120;
          SetLuma(*imgs[i]->get(), x, y, static_cast<uint8_t>(scene - 40 * i + 60));
        }
    for (int i = 0; i < 2; ++i) {
      rects.push_back(ImageRect{24, 0, 40, 12});
      rects.push_back(ImageRect{0, 0, 16, 12});
    }
  }
  ~Strip() {
    for (TestImage* t : imgs) delete t;
  }
};

TEST(ImageMatrixColorTable, ColorAdjustBringsTheOverlapMeansTogether) {
  for (int mode : {1, 2}) {
    Strip s(0x802);
    const std::vector<uint8_t> first = s.imgs[0]->Snapshot();
    ASSERT_NEAR(AreaMean(*s.ptrs[0], s.rects[0]) - AreaMean(*s.ptrs[1], s.rects[1]), 40, 1);
    HeapLeakCheck leaks;
    // The first image is the reference and must stay as it was. In mode 2 the table's weight falls
    // by x / 40, whose mean over columns 0 to 15 is 0.1875, leaving about 7.5 of the first pair's
    // 40 levels.
    ASSERT_EQ(NLS_MPL_ColorAdjust(s.ptrs.data(), s.rects.data(), 3, 0, 1, 0, nullptr, 0, nullptr, mode, nullptr), 0);
    EXPECT_EQ(s.imgs[0]->Snapshot(), first);
    // Mode 1 closes the 40-level gap; the ramp of mode 2 fades out across B's 40 columns, so
    // over the 16 overlap columns about a fifth of the gap remains.
    for (int i = 0; i < 2; ++i)
      EXPECT_NEAR(AreaMean(*s.ptrs[i], s.rects[2 * i]), AreaMean(*s.ptrs[i + 1], s.rects[2 * i + 1]),
                  mode == 1 ? 1.0 : 12.0)
          << "mode " << mode << " pair " << i;
    if (mode == 2) {
      // The ramp applies the table fully at the overlap (left edge of B) and fades out.
      EXPECT_NEAR(LumaAt(*s.ptrs[1], 0, 3), LumaAt(*s.ptrs[0], 24, 3), 1);
    }
  }
}

TEST(ImageMatrixColorTable, ColorAdjustWithoutWorkChangesNothing) {
  Strip s(0x701);
  const std::vector<uint8_t> second = s.imgs[1]->Snapshot();
  // A single image forms no pair, and mode 3 in the next call selects no adjustment; both count as
  // success.
  EXPECT_EQ(NLS_MPL_ColorAdjust(s.ptrs.data(), s.rects.data(), 1, 0, 1, 0, nullptr, 0, nullptr, 1, nullptr), 0);
  EXPECT_EQ(NLS_MPL_ColorAdjust(s.ptrs.data(), s.rects.data(), 3, 0, 1, 0, nullptr, 0, nullptr, 3, nullptr), 0);
  EXPECT_EQ(s.imgs[1]->Snapshot(), second);

  // A refused pair does not stop the chain; the result is the last pair's.
  TestImage rgb(0x201, 40, 12);
  // The refused image is in both pairs here, so neither can be adjusted.
  ImageMatrix* mixed[3] = {s.ptrs[0], rgb.get(), s.ptrs[2]};
  EXPECT_EQ(NLS_MPL_ColorAdjust(mixed, s.rects.data(), 3, 0, 1, 0, nullptr, 0, nullptr, 1, nullptr), 2);
  // Here the first pair is valid and only the last is refused. The call returns 2, yet the second
  // image has changed, so an error result does not mean the images are untouched.
  ImageMatrix* tail[3] = {s.ptrs[0], s.ptrs[1], rgb.get()};
  EXPECT_EQ(NLS_MPL_ColorAdjust(tail, s.rects.data(), 3, 0, 1, 0, nullptr, 0, nullptr, 1, nullptr), 2);
  EXPECT_NE(s.imgs[1]->Snapshot(), second);

  Strip f(0x701);
  ManagedBlock mem(1 << 14);
  ExpectEveryAllocationFailureClean(
      mem, [&] { return MPL_ColorAdjustPair(f.ptrs[0], f.ptrs[1], &f.rects[0], &f.rects[1], 1, 1, mem); }, [] {});
}

}  // namespace
