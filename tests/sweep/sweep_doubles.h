// Doubles and fixtures the sweep suites share: the stitch engine's answer, a whole engine
// made by NLS_Init on the heap, and a hand-built two-sided engine record set.
#ifndef LUMI_TESTS_SWEEP_SWEEP_DOUBLES_H
#define LUMI_TESTS_SWEEP_SWEEP_DOUBLES_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"

namespace sweeptest {

// The stitch engine's answer: a padded NV21 panorama in one block (luma rows, a gap, chroma
// rows), or none, with an injected code.
struct StitchDouble {
  int32_t status = 0;
  bool give = true;
  int calls = 0;
  int32_t width = 1283, height = 482, pitch = 1296, gap = 40;
  std::vector<uint8_t> block, original;
  ImageMatrix m{};
  // Set: builds the panorama at each call, before the answer.
  std::function<void(StitchDouble&)> onCall;

  // Random bytes over the whole block, padding and gap included.
  void FillRandom(uint32_t seed) {
    Lay(0);
    std::mt19937 rng(seed);
    for (uint8_t& b : block) b = (uint8_t)(rng() >> 24);
    original = block;
  }
  // Panorama bytes luma(x, y) and chroma(i, row); padding and gap hold `background`.
  template <class LumaOf, class ChromaOf>
  void FillPanorama(uint8_t background, LumaOf luma, ChromaOf chroma) {
    Lay(background);
    const size_t chroma0 = (size_t)pitch * height + gap;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) block[(size_t)y * pitch + x] = luma(x, y);
    for (int32_t r = 0; r < height / 2; ++r)
      for (int32_t i = 0; i < width; ++i) block[chroma0 + (size_t)r * pitch + i] = chroma(i, r);
    original = block;
  }

  // Bytes of the panorama as the engine produced it, before any packing.
  uint8_t Y(int32_t x, int32_t y) const { return original[(size_t)y * pitch + x]; }
  uint8_t C(int32_t i, int32_t row) const { return original[(size_t)pitch * height + gap + (size_t)row * pitch + i]; }

  static int32_t Hook(void* user, RseContext*, ImageMatrix** out) {
    auto* d = static_cast<StitchDouble*>(user);
    ++d->calls;
    if (d->onCall) d->onCall(*d);
    *out = d->give ? &d->m : nullptr;
    return d->status;
  }

 private:
  // A block of the current size, every byte `value`, and the record pointing into it.
  void Lay(uint8_t value) {
    const size_t luma = (size_t)pitch * height;
    block.assign(luma + gap + (size_t)pitch * (height / 2), value);
    m = ImageMatrix{};
    m.format = PIXFMT_NV21;
    m.width = width;
    m.height = height;
    m.plane[0] = block.data();
    m.plane[1] = block.data() + luma + gap;
    m.pitch[0] = m.pitch[1] = pitch;
  }
};

// The double's default 1283 x 482 panorama as a host gets it: trimmed to 1280 x 480 and
// packed to tight rows, chroma right after luma, the bytes those the engine produced.
inline void ExpectTrimmedAndPacked(const ImageMatrix& r, const StitchDouble& d) {
  EXPECT_EQ(1280, r.width);
  EXPECT_EQ(480, r.height);
  EXPECT_EQ(r.plane[0] + 1280 * 480, r.plane[1]);
  EXPECT_EQ(1280, r.pitch[0]);
  EXPECT_EQ(1280, r.pitch[1]);
  int bad = 0;
  for (int32_t y = 0; y < 480; ++y)
    for (int32_t x = 0; x < 1280; ++x) bad += r.plane[0][y * 1280 + x] != d.Y(x, y);
  for (int32_t row = 0; row < 240; ++row)
    for (int32_t i = 0; i < 1280; ++i) bad += r.plane[1][row * 1280 + i] != d.C(i, row);
  EXPECT_EQ(0, bad);
}

// A whole engine made by Init on the heap: NV21 frames 320 x 240 tracked at full size
// (display scale 1 at the default display height of 240), a 1200-pixel result. Released
// at teardown, with the frame-count limit as it was.
// The init record of a heap engine of NV21 frames 320 x 240 tracked at full size, with a
// 1200-pixel result.
inline SweepInitParam HeapInitRecord(int32_t mode = 0, int32_t rotation = 0, int32_t display = 240) {
  SweepInitParam p{};
  p.mode = mode;
  p.viewAngleH = 60.0f;
  p.viewAngleV = 45.0f;
  p.frameFormat = p.previewFormat = PIXFMT_NV21;
  p.frameWidth = p.trackWidth = 320;
  p.frameHeight = p.trackHeight = 240;
  p.resultLength = 1200;
  p.displaySize = display;
  p.rotation = rotation;
  return p;
}

class EngineFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h_) {
      EXPECT_EQ(0, NLS_Uninit(&h_));
    }
    i32LimitMaxCount = savedLimit_;
  }
  // limit: frame-count limit of the planning (0: planned from the angles).
  void Init(int32_t mode, int32_t rotation = 0, int32_t display = 240, int32_t limit = 7) {
    SweepInitParam p = HeapInitRecord(mode, rotation, display);
    i32LimitMaxCount = limit;
    ASSERT_EQ(0, NLS_Init(&p, &h_));
    e_ = h_;
    s_ = e_->sweepParam;
  }
  lumitest::HeapLeakCheck leaks_;  // outlives the engine
  NLSHandle h_ = nullptr;
  SweepEngine* e_ = nullptr;
  LumisweepParameter* s_ = nullptr;
  int32_t savedLimit_ = i32LimitMaxCount;
};

// Zeroes the records and links them into a running two-sided horizontal engine: full frames
// at twice the tracking size, no direction chosen yet, frames kept from unit 1, three slots
// per half `spacing` tracking pixels apart. The stitch record stays zero.
inline void LinkTwoSidedEngine(SweepEngine* engine, LumisweepParameter* sweep, SweepTrackParameter* track,
                               SweepStitchParameter* stitch, int32_t spacing) {
  std::memset(engine, 0, sizeof(*engine));
  std::memset(sweep, 0, sizeof(*sweep));
  std::memset(track, 0, sizeof(*track));
  std::memset(stitch, 0, sizeof(*stitch));
  engine->sweepParam = sweep;
  engine->trackParam = track;
  engine->stitchParam = stitch;
  engine->running = 1;
  engine->fullScale = 2.0f;
  engine->flags = NLS_FLAG_TWO_SIDED;
  sweep->orientation = 2;
  sweep->flags = NLS_FLAG_TWO_SIDED;
  sweep->startUnit = 1;
  sweep->direction = sweep->firstDirection = -1;
  sweep->slotSpacingX = sweep->slotSpacingY = spacing;
  for (CaptureUnit& u : sweep->units) {
    u.direction = -1;
    u.slotLimit = 3;
  }
}

}  // namespace sweeptest

#endif
