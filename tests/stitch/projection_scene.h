// A projection scene of the variant suites: an engine, a layout whose outline of frame 0 spans
// a whole rect, a frame record; and the release of an own-buffer result.
#ifndef LUMI_TESTS_STITCH_PROJECTION_SCENE_H
#define LUMI_TESTS_STITCH_PROJECTION_SCENE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch_variants.h"
#include "projection_rotations.h"

namespace projtest {

// A layout whose outline of frame 0 spans all of `bounds`, an engine, a frame record.
struct Scene {
  std::unique_ptr<NprsEngine> engine{new NprsEngine()};
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_LAYOUT_FRAMES]{};
  NprsFrameRecord record{};
  ImageRect b{};

  Scene(double focal, double radius, const ImageRect& bounds) : b(bounds) {
    engine->dFocal = focal;
    layout.dRadius = radius;
    layout.pEngine = engine.get();
    layout.pOutlines = outlines;
    EXPECT_EQ(RSE_SRMCreateScanRegion(&outlines[0], &bounds, nullptr), 0);
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    for (int y = 0; y < h; ++y) outlines[0].pRowSpans[2 * y] = bounds.left, outlines[0].pRowSpans[2 * y + 1] = bounds.right - 1;
    for (int x = 0; x < w; ++x) outlines[0].pColSpans[2 * x] = bounds.top, outlines[0].pColSpans[2 * x + 1] = bounds.bottom - 1;
  }
  ~Scene() {
    for (auto& o : outlines) RSE_SRMReleaseScanRegion(&o, nullptr);
  }
  void SetRotation(const Rot& r) {
    for (int k = 0; k < 9; ++k) record.nRotGlobalQ12[k] = static_cast<int32_t>(r.m[k] * 4096.0);
  }
  size_t BlockBytes() const {
    const size_t w = b.right - b.left, h = b.bottom - b.top;
    return sizeof(ImageMatrix) + w * h * 2 + 16 + sizeof(MMMask) + (w + 31) / 32 * 4 * h;
  }
};

// Releases an image and mask a call made of its own (either may be null).
inline void ReleaseOwned(ImageMatrix* img, MMMask* mask) {
  if (mask) {
    RSE_MMReleaseMask(nullptr, mask);
    MMemFree_EX(nullptr, mask);
  }
  if (img) {
    MMemFree_EX(nullptr, img->plane[0]);
    MMemFree_EX(nullptr, img);
  }
}

// An image and mask of the call's own; released at the end.
struct Owned {
  ImageMatrix* img = nullptr;
  MMMask* mask = nullptr;
  ~Owned() { Release(); }
  void Release() {
    ReleaseOwned(img, mask);
    img = nullptr;
    mask = nullptr;
  }
};

inline bool Bit(const MMMask* m, int col, int row) { return (m->bits[row * m->stride + col / 8] >> (col % 8)) & 1; }

}  // namespace projtest

#endif
