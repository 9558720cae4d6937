// The threaded projection: two tasks sharing one work list give every frame the bytes a direct
// call of the entry point of the engine's surface and sweep gives; a frame without a buffer
// ends a task; the done event is signalled.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lens.h"
#include "lumi_tracking.h"
#include "projection_scene.h"
#include "test_image.h"
#include "value_noise.h"

namespace {

using lumitest::TestImage;
using projtest::Rot;
using projtest::Scene;

constexpr int kFrames = 6;

// Owns the storage that the engine and the layout reach through raw pointers. It has to outlive
// the tasks, and its buffers must not be resized once the constructor has stored their addresses.
struct Rig {
  Scene sc;
  std::vector<NprsFrameRecord> frames = std::vector<NprsFrameRecord>(RSE_LAYOUT_FRAMES);
  std::vector<NprsProjectedEntry> table = std::vector<NprsProjectedEntry>(RSE_LAYOUT_FRAMES);
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<SphereFrameInputs> inputs = std::vector<SphereFrameInputs>(RSE_LAYOUT_FRAMES);
  // One line buffer per frame: frames projected at the same time must not share one.
  std::vector<std::vector<int16_t>> lines = std::vector<std::vector<int16_t>>(RSE_LAYOUT_FRAMES, std::vector<int16_t>(400));
  std::vector<TestImage*> images;

  Rig(uint32_t format, int32_t projection, int32_t direction)
      : sc(lumitest::Focal(80, 60.0), lumitest::Focal(80, 60.0) * 1.05, ImageRect{-100, -80, 100, 80}) {
    NprsEngine* e = sc.engine.get();
    InitSynVariable(&e->lock);
    e->nProjection = projection;
    e->nDirection = direction;
    e->pFrames = frames.data();
    e->pProjected = table.data();
    e->pLayout = &sc.layout;
    sc.layout.nPanoWidth = 2000;
    for (size_t k = 0; k < inputs.size(); ++k) {
      SphereFrameInputs& in = inputs[k];
      in.dToneExponent = 1.0;
      in.pLineBuf = lines[k].data();
      in.nLineBufLen = static_cast<int32_t>(lines[k].size());
      in.nRing = 1;
      in.nRingCount = 3;
    }
    sc.layout.pSphereInputs = inputs.data();
    blocks.resize(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      // Every frame shares the outline of frame 0.
      if (i > 0) sc.outlines[i] = sc.outlines[0];
      TestImage* img = new TestImage(format, 160, 120);
      // The sample position and the noise argument both depend on i, so the frames differ in
      // content and a task that mixed up two of them would fail the byte comparison.
      for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
          lumitest::SetLumaAt(**img, x, y, static_cast<uint8_t>(128 + 120 * lumitest::Noise(x + 37 * i, y, 6.0, i)));
      images.push_back(img);
      e->pSrcImages[i] = img->get();
      // Frame 0 gets yaw -0.2 and pitch -0.15, frame 5 yaw 0.3 and pitch 0.1. The matrix is stored
      // in fixed point with 4096 as 1.0, so an entry of 0.5 becomes 2048; the cast drops the
      // fraction.
      const Rot r = projtest::Mul(projtest::Yaw(0.1 * (i - 2)), projtest::Pitch(0.05 * (i - 3)));
      for (int k = 0; k < 9; ++k) frames[i].nRotGlobalQ12[k] = static_cast<int32_t>(r.m[k] * 4096.0);
      frames[i].nBrightOffset = i;
      // Zeroed like the block in Direct, so bytes that neither projection writes still compare
      // equal.
      blocks[i].assign(sc.BlockBytes(), 0);
      table[i].pBuffer = blocks[i].data();
      table[i].nSize = static_cast<int32_t>(blocks[i].size());
    }
  }
  // The body runs before the members are destroyed, so the copied outlines are emptied while sc
  // still exists and only frame 0's entry still refers to the spans.
  ~Rig() {
    for (int i = 1; i < kFrames; ++i) sc.outlines[i] = ScanRegion{};  // frame 0 owns the spans
    for (TestImage* img : images) delete img;
    UnSynVariable(&sc.engine->lock);
  }
  // The direct projection of frame i into a fresh block.
  std::vector<uint8_t> Direct(int i, MMMask** mask) {
    std::vector<uint8_t> b(sc.BlockBytes(), 0);
    NprsEngine* e = sc.engine.get();
    const bool v = e->nDirection != 0;
    const ImageMatrix* src = e->pSrcImages[i];
    int32_t r;
    if (e->nProjection == 1)
      r = v ? RSE_PMMProject2CylinderVertForMT(b.data(), mask, src, &frames[i], &sc.layout, i, 0, 0)
            : RSE_PMMProject2CylinderHorzForMT(b.data(), mask, src, &frames[i], &sc.layout, i, 0, 0);
    else
      r = v ? RSE_PMMProject2SphereVertForMT(b.data(), mask, src, &frames[i], &sc.layout, i, 0, 0)
            : RSE_PMMProject2SphereHorzForMT(b.data(), mask, src, &frames[i], &sc.layout, i, 0, 0);
    EXPECT_EQ(r, 0);
    return b;
  }
};

// Projection 1 selects the cylinder and 2 the sphere; direction 0 selects the horizontal entry
// point and 1 the vertical one.
struct RenderCase {
  uint32_t format;
  int32_t projection, direction;
};

class RenderProject : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderProject, TwoTasksProjectEveryFrameAsADirectCall) {
  const RenderCase rc = GetParam();
  Rig rig(rc.format, rc.projection, rc.direction);
  // Shuffled so that a position in the list differs from the frame index it holds: position 0
  // holds frame 4.
  const int32_t list[kFrames] = {4, 0, 5, 2, 1, 3};
  int32_t next = 0;
  AutoEvent* done[2] = {RSE_MEventCreate(0), RSE_MEventCreate(0)};
  RenderProjectTask tasks[2];
  RseThreadId threads[2];
  for (int k = 0; k < 2; ++k) {
    // Both tasks point at the same next, which is how they divide the list. The list, the counter
    // and the tasks live on this stack frame, so the threads must be done before it is left.
    tasks[k] = RenderProjectTask{rig.sc.engine.get(), list, kFrames, &next, done[k], 0};
    threads[k] = RSE_MThreadCreate(RenderProjectThread, &tasks[k]);
    ASSERT_NE(threads[k], 0u);
  }
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(RSE_MEventWait(done[k], -1), 0);
    RSE_MThreadExit(threads[k]);
    EXPECT_EQ(tasks[k].nResult, 0);
    RSE_MEventDestroy(done[k]);
  }
  // Six entries taken between the two tasks leave the counter at exactly 6; a task that finds the
  // list used up must not push it further.
  EXPECT_EQ(next, kFrames);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    MMMask* mask = nullptr;
    const std::vector<uint8_t> want = rig.Direct(i, &mask);
    ASSERT_NE(rig.table[i].pMask, nullptr);
    // The mask sits at the same offset of its block as in the direct call's.
    EXPECT_EQ(static_cast<uint8_t*>(rig.table[i].pMask) - rig.blocks[i].data(),
              reinterpret_cast<uint8_t*>(mask) - want.data());
    // Pixels and bits (the records hold pointers into their own blocks).
    const size_t from = sizeof(ImageMatrix);
    const size_t maskAt = reinterpret_cast<uint8_t*>(mask) - want.data();
    EXPECT_EQ(std::memcmp(rig.blocks[i].data() + from, want.data() + from, maskAt - from), 0);
    EXPECT_EQ(std::memcmp(static_cast<MMMask*>(rig.table[i].pMask)->bits, mask->bits, mask->size), 0);
    long set = 0;
    // Counts nonzero mask bytes, not bits. Without this check two empty masks would compare equal
    // and pass.
    for (uint32_t k = 0; k < mask->size; ++k) set += mask->bits[k] != 0;
    EXPECT_GT(set, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Surfaces, RenderProject,
                         ::testing::Values(RenderCase{PIXFMT_NV21, 1, 0}, RenderCase{PIXFMT_NV21, 1, 1},
                                           RenderCase{PIXFMT_I420, 2, 0}, RenderCase{PIXFMT_NV21, 2, 1}));

TEST(RenderProjectStop, AFrameWithoutBufferEndsTheTask) {
  Rig rig(PIXFMT_NV21, 1, 0);
  rig.table[3].pBuffer = nullptr;
  const int32_t list[4] = {0, 3, 1, 2};
  int32_t next = 0;
  RenderProjectTask task{rig.sc.engine.get(), list, 4, &next, nullptr, 0};
  EXPECT_EQ(RenderProjectThread(&task), nullptr);
  // The task takes entry 0 (frame 0, projected), then entry 1 (frame 3, no buffer) and stops with
  // next at 2, so frame 1 at entry 2 keeps its null mask.
  EXPECT_NE(rig.table[0].pMask, nullptr);
  EXPECT_EQ(rig.table[1].pMask, nullptr);
  EXPECT_EQ(next, 2);
  // A negative index ends it too; an empty list is no work.
  const int32_t list2[2] = {-1, 1};
  // Without this reset next would still be 2, equal to the new list's length, and the task would
  // stop before it ever read the negative index.
  next = 0;
  task = RenderProjectTask{rig.sc.engine.get(), list2, 2, &next, nullptr, 0};
  RenderProjectThread(&task);
  EXPECT_EQ(rig.table[1].pMask, nullptr);
  AutoEvent* done = RSE_MEventCreate(0);
  // With a count of 0 there is nothing to project, yet the event must still be signalled or a
  // waiting caller would hang.
  task = RenderProjectTask{rig.sc.engine.get(), list, 0, &next, done, 0};
  RenderProjectThread(&task);
  EXPECT_EQ(RSE_MEventWait(done, 0), 0);  // signalled
  RSE_MEventDestroy(done);
  EXPECT_EQ(RenderProjectThread(nullptr), nullptr);
}

}  // namespace
