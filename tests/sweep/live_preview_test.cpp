#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"

namespace {

// An NV21 picture held by the test: tight luma rows and V,U chroma rows.
struct Nv21 {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> y, c;
  Nv21() = default;
  Nv21(int32_t width, int32_t height) : w(width), h(height), y(size_t(width) * height, 0x00),
                                        c(size_t(width) * (height / 2), 0x80) {}
  explicit Nv21(const ImageMatrix& m) : Nv21(m.width, m.height) {
    for (int32_t r = 0; r < h; ++r) std::memcpy(&y[size_t(r) * w], m.plane[0] + size_t(r) * m.pitch[0], w);
    for (int32_t r = 0; r < h / 2; ++r) std::memcpy(&c[size_t(r) * w], m.plane[1] + size_t(r) * m.pitch[1], w);
  }
  void Store(ImageMatrix* m) const {
    for (int32_t r = 0; r < h; ++r) std::memcpy(m->plane[0] + size_t(r) * m->pitch[0], &y[size_t(r) * w], w);
    for (int32_t r = 0; r < h / 2; ++r) std::memcpy(m->plane[1] + size_t(r) * m->pitch[1], &c[size_t(r) * w], w);
  }
  // Copies a w x h area (even origins and height) from src.
  void Blit(const Nv21& src, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t bw, int32_t bh) {
    for (int32_t r = 0; r < bh; ++r)
      for (int32_t x = 0; x < bw; ++x) y[size_t(dy + r) * w + dx + x] = src.y[size_t(sy + r) * src.w + sx + x];
    for (int32_t r = 0; r < bh / 2; ++r)
      for (int32_t x = 0; x < bw; ++x)
        c[size_t(dy / 2 + r) * w + dx + x] = src.c[size_t(sy / 2 + r) * src.w + sx + x];
  }
  void Black(int32_t l, int32_t t, int32_t r, int32_t b) {
    for (int32_t row = t; row < b; ++row)
      for (int32_t x = l; x < r; ++x) y[size_t(row) * w + x] = 0;
    for (int32_t row = t / 2; row < b / 2; ++row)
      for (int32_t x = l; x < r; ++x) c[size_t(row) * w + x] = 0x80;
  }
  void HalveLuma(int32_t l, int32_t t, int32_t r, int32_t b) {
    for (int32_t row = t; row < b; ++row)
      for (int32_t x = l; x < r; ++x) y[size_t(row) * w + x] = uint8_t(y[size_t(row) * w + x] / 2);
  }
  Nv21 Crop(int32_t l, int32_t t, int32_t r, int32_t b) const {
    Nv21 out(r - l, b - t);
    out.Blit(*this, l, t, 0, 0, r - l, b - t);
    return out;
  }
  // Left to right; chroma pairs move as pairs.
  Nv21 Mirrored() const {
    Nv21 out(w, h);
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < w; ++x) out.y[size_t(r) * w + x] = y[size_t(r) * w + (w - 1 - x)];
    for (int32_t r = 0; r < h / 2; ++r)
      for (int32_t k = 0; k < w / 2; ++k) {
        out.c[size_t(r) * w + 2 * k] = c[size_t(r) * w + (w - 2 - 2 * k)];
        out.c[size_t(r) * w + 2 * k + 1] = c[size_t(r) * w + (w - 1 - 2 * k)];
      }
    return out;
  }
  void Randomize(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : y) v = uint8_t(rng());
    for (auto& v : c) v = uint8_t(rng());
  }
};

// Where two pictures first differ, for a readable failure.
::testing::AssertionResult Same(const Nv21& want, const Nv21& got) {
  if (want.w != got.w || want.h != got.h)
    return ::testing::AssertionFailure() << "size " << got.w << "x" << got.h << ", want " << want.w << "x" << want.h;
  for (size_t i = 0; i < want.y.size(); ++i)
    if (want.y[i] != got.y[i])
      return ::testing::AssertionFailure() << "luma at (" << i % want.w << ", " << i / want.w << "): "
                                           << int(got.y[i]) << ", want " << int(want.y[i]);
  for (size_t i = 0; i < want.c.size(); ++i)
    if (want.c[i] != got.c[i])
      return ::testing::AssertionFailure() << "chroma at (" << i % want.w << ", " << i / want.w << "): "
                                           << int(got.c[i]) << ", want " << int(want.c[i]);
  return ::testing::AssertionSuccess();
}

// A two-sided horizontal engine on the heap: tracking 320 x 240 at display scale 1, preview
// canvas 1200 x 240, frame 320 x 240, halves 760 x 240 (the compose size, so the resize of a
// half is known), with random halves and a random current frame.
class LivePreview : public sweeptest::EngineFixture {
 protected:
  void MakeHalves() {
    ASSERT_EQ(1200, e_->previewCanvas.width);
    ASSERT_EQ(240, e_->previewCanvas.height);
    ASSERT_EQ(320, e_->displayFrame.width);
    ASSERT_FLOAT_EQ(1.0f, e_->displayScale);
    for (int k = 0; k < 2; ++k) {
      s_->units[k].panorama = NLS_MPL_CreateMatrix(PIXFMT_NV21, 760, 240, 760, 1, s_->units[k].memHandle);
      ASSERT_NE(nullptr, s_->units[k].panorama);
      Nv21 content(760, 240);
      content.Randomize(10 + k);
      content.Store(s_->units[k].panorama);
    }
    Nv21 frame(320, 240);
    frame.Randomize(7);
    frame.Store(&e_->displayFrame);
  }
  // The compose buffer the engine makes of a half: the matrix library's resize into the
  // compose size.
  Nv21 Composed(int unit) {
    ImageMatrix* t = NLS_MPL_CreateMatrix(PIXFMT_NV21, 760, 240, 760, 1, nullptr);
    EXPECT_EQ(0, NPLS_mcvResize(s_->units[unit].panorama, nullptr, t, nullptr, nullptr));
    Nv21 out(*t);
    NLS_MPL_ReleaseMatrix(&t, nullptr);
    return out;
  }
};

TEST_F(LivePreview, MirroredCoveredPartWithTheFrameDrawnIn) {
  Init(0);
  MakeHalves();
  s_->direction = s_->firstDirection = 0;
  s_->units[0].coverRect = {-321, 0, 0, 240};
  s_->units[1].coverRect = {0, 0, 501, 240};
  e_->displayOffset[0] = -100;  // display x falls as the sweep goes right
  e_->displayOffset[1] = 4;
  const Nv21 frame(e_->displayFrame);
  const Nv21 half0(*s_->units[0].panorama), half1(*s_->units[1].panorama);

  ImageMatrix* preview = nullptr;
  int32_t status = NLS_CalcOutputParameter(e_, 0, 0, &preview, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
  EXPECT_EQ(0, status);
  ASSERT_EQ(&e_->previewImage, preview);

  // The half of direction 0 goes to the right end of the canvas, which keeps it.
  Nv21 canvas(1200, 240);
  canvas.Blit(Composed(1), 0, 0, 440, 0, 760, 240);
  EXPECT_TRUE(Same(canvas, Nv21(e_->previewCanvas)));
  // The frame, centred at 600 - x_display: left 2 * ((700 - 160) / 2) = 540, from row 4 and cut
  // at the bottom.
  Nv21 shown = canvas;
  shown.Blit(frame, 0, 0, 540, 4, 320, 236);
  // Covered: ceil2(-321 + 760) = 440 to floor2(501 + 1200 - 760) = 940.
  Nv21 visible(1200, 240);
  visible.Blit(shown, 440, 0, 440, 0, 500, 240);
  EXPECT_TRUE(Same(visible.Mirrored(), Nv21(*preview)));
  EXPECT_EQ(0, e_->cropRect.left);
  EXPECT_EQ(1200, e_->cropRect.right);
  EXPECT_EQ(240, e_->cropRect.bottom);
  // Engine images only: the halves and the frame are read, never written.
  EXPECT_TRUE(Same(half0, Nv21(*s_->units[0].panorama)));
  EXPECT_TRUE(Same(half1, Nv21(*s_->units[1].panorama)));
  EXPECT_TRUE(Same(frame, Nv21(e_->displayFrame)));

  // Outside the preview bounds, or once the sweep has stopped, nothing is drawn again.
  const Nv21 before(*preview);
  e_->displayOffset[0] = -760;
  ImageMatrix* again = nullptr;
  NLS_CalcOutputParameter(e_, 0, 0, &again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(preview, again);
  EXPECT_TRUE(Same(before, Nv21(*again)));
  e_->displayOffset[0] = -100;
  e_->previewRunning = 0;
  e_->displayOffset[1] = 0;
  NLS_CalcOutputParameter(e_, 0, 0, &again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(Same(before, Nv21(*again)));
}

TEST_F(LivePreview, HostCaptureShadingCutHalfHostRectangleAndRatio) {
  Init(4);
  MakeHalves();
  // Second half (direction 1, after 0). The first half captured its 3 slots; its cover
  // reaches beyond the last of them: cut at (3 * 100 + 320) & ~1 = 620.
  s_->direction = 1;
  s_->firstDirection = 0;
  s_->slotSpacingX = 100;
  CaptureUnit& u0 = s_->units[0];
  CaptureUnit& u1 = s_->units[1];
  u1.full = 1;
  u1.slotsCaptured = 3;
  u1.slotsSent = 3;
  u1.coverRect = {0, 0, 700, 240};
  u0.slotsSent = 1;
  u0.coverRect = {-500, 0, 0, 240};
  e_->guidePoint[0] = 216;
  e_->guidePoint[1] = 0;
  e_->capturePoint[0] = 108;
  e_->capturePoint[1] = 0;
  e_->displayOffset[0] = 300;
  e_->displayOffset[1] = -2;
  e_->rangeRatio = 0.2f;
  Nv21 earlier(1200, 240);  // what earlier renders left in the canvas
  earlier.Randomize(3);
  earlier.Store(&e_->previewCanvas);
  const Nv21 frame(e_->displayFrame);

  ImageMatrix* preview = nullptr;
  ImageRect rect = {0, 0, 0, 0};
  int32_t guide[2];
  NLS_CalcOutputParameter(e_, 0, 0, &preview, &rect, nullptr, guide, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(&e_->croppedPreview, preview);

  // Canvas: the current half without its inner 160 columns at the left, the cut stretch of
  // the finished half black: floor2(1200 - (760 - 620)) = 1060 to ceil2(1200 - (760 - 700)) = 1140.
  Nv21 canvas = earlier;
  canvas.Blit(Composed(0), 0, 0, 0, 0, 600, 240);
  canvas.Black(1060, 0, 1140, 240);
  EXPECT_TRUE(Same(canvas, Nv21(e_->previewCanvas)));
  EXPECT_EQ(620, u1.coverRect.right);

  // Shown: the frame at 2 * ((-300 + 600 - 160) / 2) = 140 from row -2 (cut at the top,
  // copied from its own first row), the stretch from the guide to the last capture dimmed:
  // 216 and 108 put it at even(-216 + 440) = 224 to even(-108 + 440) = 332, black beyond
  // the guide.
  Nv21 shown = canvas;
  shown.Blit(frame, 0, 0, 140, 0, 320, 238);
  shown.HalveLuma(224, 0, 332, 240);
  shown.Black(0, 0, 224, 240);
  // Covered: ceil2(-500 + 760) = 260 to floor2(620 + 1200 - 760) = 1060; the host's rectangle
  // gets it mirrored, the image its mirrored crop, then cut by the ratio across the sweep:
  // 24 rows off the top and 192 kept (2 * ((240 * 0.8 + 1) / 2)).
  const Nv21 mirrored = shown.Crop(260, 0, 1060, 240).Mirrored();
  EXPECT_TRUE(Same(mirrored, Nv21(e_->previewImage)));
  EXPECT_TRUE(Same(mirrored.Crop(0, 24, 800, 216), Nv21(*preview)));
  EXPECT_EQ(140, rect.left);
  EXPECT_EQ(0, rect.top);
  EXPECT_EQ(940, rect.right);
  EXPECT_EQ(192, rect.bottom);
  EXPECT_EQ(rect.right, e_->cropRect.right);
  EXPECT_TRUE(Same(frame, Nv21(e_->displayFrame)));
}

TEST_F(LivePreview, CropByRatioAcrossAVerticalSweep) {
  Init(0, 90, 640);  // the preview is 640 wide
  ASSERT_EQ(3, e_->orientation);
  ASSERT_EQ(640, e_->previewImage.width);
  // No halves yet: nothing is rendered, but the preview handed out is still cut.
  Nv21 content(e_->previewImage);
  content.Randomize(5);
  content.Store(&e_->previewImage);
  struct Case {
    float ratio;
    int32_t left, width;
  } cases[] = {{0.001f, 0, 640}, {0.2f, 64, 512}, {-0.001f, 0, 640}, {-0.2f, 0, 640}, {0.5f, 160, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    e_->rangeRatio = c.ratio;
    ImageMatrix* preview = nullptr;
    NLS_CalcOutputParameter(e_, 0, 0, &preview, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr);
    const bool cut = c.ratio > 0.001f || c.ratio < -0.001f;
    EXPECT_EQ(cut ? &e_->croppedPreview : &e_->previewImage, preview);
    EXPECT_TRUE(Same(content.Crop(c.left, 0, c.left + c.width, content.h), Nv21(*preview)));
    EXPECT_EQ(0, e_->cropRect.left);
    EXPECT_EQ(c.width, e_->cropRect.right);
    EXPECT_EQ(content.h, e_->cropRect.bottom);
  }
}

TEST_F(LivePreview, EveryFailedAllocationLeavesAUsablePreview) {
  Init(0);
  MakeHalves();
  s_->direction = s_->firstDirection = 0;
  s_->units[1].coverRect = {0, 0, 501, 240};
  e_->rangeRatio = 0.25f;  // 30 rows off the top, 180 kept
  for (long n = 1; n <= 6; ++n) {
    for (int withRect = 0; withRect < 2; ++withRect) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " rect " << withRect);
      MMemTestFailAt(nullptr, n, 0);
      ImageMatrix* preview = nullptr;
      ImageRect rect = {0, 0, 0, 0};
      NLS_CalcOutputParameter(e_, 0, 0, &preview, withRect ? &rect : nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
      MMemTestFailAt(nullptr, 0, 0);
      ASSERT_NE(nullptr, preview);
      ASSERT_NE(nullptr, preview->plane[0]);
      EXPECT_GE(preview->width, 2);
      EXPECT_EQ(preview == &e_->croppedPreview ? 180 : 240, preview->height);
    }
  }
  ImageMatrix* preview = nullptr;
  NLS_CalcOutputParameter(e_, 0, 0, &preview, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
  EXPECT_EQ(&e_->croppedPreview, preview);
  EXPECT_EQ(1200, e_->previewImage.width);
  EXPECT_EQ(180, preview->height);
}



// One-sided: the half is the canvas's size and the visible part is its own cover.
TEST_F(LivePreview, OneSidedShowsTheCoverOfItsOnlyHalf) {
  Init(1);
  ASSERT_EQ(NLS_FLAG_ONE_SIDED_A, static_cast<int32_t>(s_->flags));
  s_->direction = s_->firstDirection = 0;
  CaptureUnit& u1 = s_->units[1];
  u1.panorama = NLS_MPL_CreateMatrix(PIXFMT_NV21, 1200, 240, 1200, 1, u1.memHandle);
  ASSERT_NE(nullptr, u1.panorama);
  Nv21 half(1200, 240);
  half.Randomize(30);
  half.Store(u1.panorama);
  u1.coverRect = {0, 0, 641, 240};
  Nv21 frame(320, 240);
  frame.Randomize(31);
  frame.Store(&e_->displayFrame);
  e_->displayOffset[0] = -200;
  e_->displayOffset[1] = 0;
  ImageMatrix* preview = nullptr;
  NLS_CalcOutputParameter(e_, 0, 0, &preview, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ImageMatrix* t = NLS_MPL_CreateMatrix(PIXFMT_NV21, 1200, 240, 1200, 1, nullptr);
  ASSERT_EQ(0, NPLS_mcvResize(u1.panorama, nullptr, t, nullptr, nullptr));
  Nv21 shown(*t);
  NLS_MPL_ReleaseMatrix(&t, nullptr);
  EXPECT_TRUE(Same(shown, Nv21(e_->previewCanvas)));
  shown.Blit(frame, 0, 0, 2 * ((200 + 600 - 160) / 2), 0, 320, 240);
  Nv21 visible(1200, 240);
  visible.Blit(shown, 0, 0, 0, 0, 640, 240);  // floor2(641) = 640
  EXPECT_TRUE(Same(visible.Mirrored(), Nv21(*preview)));
}

// Vertical sweeps: tracking 320 x 240 at display scale 1 (display width 320), canvas
// 320 x 1200, frame 320 x 240, halves 320 x 720.
class VerticalPreview : public LivePreview {
 protected:
  void MakeVerticalHalves() {
    ASSERT_EQ(3, e_->orientation);
    ASSERT_EQ(320, e_->previewCanvas.width);
    ASSERT_EQ(1200, e_->previewCanvas.height);
    ASSERT_EQ(240, e_->displayFrame.height);
    ASSERT_FLOAT_EQ(1.0f, e_->displayScale);
    for (int k = 0; k < 2; ++k) {
      s_->units[k].panorama = NLS_MPL_CreateMatrix(PIXFMT_NV21, 320, 720, 320, 1, s_->units[k].memHandle);
      ASSERT_NE(nullptr, s_->units[k].panorama);
      Nv21 content(320, 720);
      content.Randomize(20 + k);
      content.Store(s_->units[k].panorama);
    }
    Nv21 frame(320, 240);
    frame.Randomize(8);
    frame.Store(&e_->displayFrame);
    earlier_ = Nv21(320, 1200);
    earlier_.Randomize(4);
    earlier_.Store(&e_->previewCanvas);
  }
  Nv21 ComposedTall(int unit) {
    ImageMatrix* t = NLS_MPL_CreateMatrix(PIXFMT_NV21, 320, 720, 320, 1, nullptr);
    EXPECT_EQ(0, NPLS_mcvResize(s_->units[unit].panorama, nullptr, t, nullptr, nullptr));
    Nv21 out(*t);
    NLS_MPL_ReleaseMatrix(&t, nullptr);
    return out;
  }
  Nv21 earlier_;
};

TEST_F(VerticalPreview, SecondHalfDownwardsAfterAStartUpwards) {
  Init(0, 90, 320);
  MakeVerticalHalves();
  s_->direction = 2;
  s_->firstDirection = 3;
  s_->units[0].coverRect = {0, -241, 320, 0};
  s_->units[1].coverRect = {0, 0, 320, 599};
  e_->displayOffset[0] = 2;
  e_->displayOffset[1] = 300;
  const Nv21 frame(e_->displayFrame);
  ImageMatrix* preview = nullptr;
  NLS_CalcOutputParameter(e_, 0, 0, &preview, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(&e_->previewImage, preview);
  // The half of direction 2 without its inner 120 rows at the bottom of the canvas.
  Nv21 canvas = earlier_;
  canvas.Blit(ComposedTall(1), 0, 120, 0, 600, 320, 600);
  EXPECT_TRUE(Same(canvas, Nv21(e_->previewCanvas)));
  // Frame rows from 2 * ((300 + 600 - 120) / 2) = 780; columns from -2, cut at the left and
  // copied from its own first column.
  Nv21 shown = canvas;
  shown.Blit(frame, 0, 0, 0, 780, 318, 240);
  // Covered rows: ceil2(-241 + 720) = 480 to floor2(599 + 1200 - 720) = 1078.
  Nv21 visible(320, 1200);
  visible.Blit(shown, 0, 480, 0, 480, 320, 598);
  EXPECT_TRUE(Same(visible.Mirrored(), Nv21(*preview)));
}

TEST_F(VerticalPreview, HostCaptureUpwardsWithTheFinishedHalfCut) {
  Init(4, 90, 320);
  MakeVerticalHalves();
  s_->direction = 3;
  s_->firstDirection = 2;
  s_->slotSpacingY = 100;
  CaptureUnit& u0 = s_->units[0];
  CaptureUnit& u1 = s_->units[1];
  u1.full = 1;
  u1.slotsCaptured = u1.slotsSent = 3;
  u1.coverRect = {0, 0, 320, 650};  // beyond the cut at (3 * 100 + 240) & ~1 = 540
  u0.slotsSent = 1;
  u0.coverRect = {0, -400, 320, 0};
  e_->guidePoint[0] = 0;
  e_->guidePoint[1] = 100;
  e_->capturePoint[0] = 0;
  e_->capturePoint[1] = 300;
  e_->displayOffset[0] = 0;
  e_->displayOffset[1] = -100;
  const Nv21 frame(e_->displayFrame);
  ImageMatrix* preview = nullptr;
  ImageRect rect = {0, 0, 0, 0};
  NLS_CalcOutputParameter(e_, 0, 0, &preview, &rect, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(&e_->previewImage, preview);
  // The current half without its inner 120 rows at the top; the cut rows
  // floor2(1200 - (720 - 540)) = 1020 to ceil2(1200 - (720 - 650)) = 1130 black.
  Nv21 canvas = earlier_;
  canvas.Blit(ComposedTall(0), 0, 0, 0, 0, 320, 600);
  canvas.Black(0, 1020, 320, 1130);
  EXPECT_TRUE(Same(canvas, Nv21(e_->previewCanvas)));
  EXPECT_EQ(540, u1.coverRect.bottom);
  // Frame from row 2 * ((-100 + 600 - 120) / 2) = 380; rows even(100 + 480) = 580 to
  // even(300 + 480) = 780 dimmed, everything above them black.
  Nv21 shown = canvas;
  shown.Blit(frame, 0, 0, 0, 380, 320, 240);
  shown.HalveLuma(0, 580, 320, 780);
  shown.Black(0, 0, 320, 580);
  // Covered rows: ceil2(-400 + 720) = 320 to floor2(540 + 1200 - 720) = 1020.
  EXPECT_TRUE(Same(shown.Crop(0, 320, 320, 1020).Mirrored(), Nv21(*preview)));
  EXPECT_EQ(0, rect.left);
  EXPECT_EQ(320, rect.top);
  EXPECT_EQ(320, rect.right);
  EXPECT_EQ(1020, rect.bottom);
}

}  // namespace
