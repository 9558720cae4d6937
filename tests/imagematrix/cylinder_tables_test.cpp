/*
 * Checks the lookup tables that bend a flat frame onto a cylinder, where an entry packs a source
 * position as x << 16 plus y and four one-byte interpolation weights. The tests build tables
 * through the initialisers or the single builders, compare entries with the same mapping computed
 * in floating point, then release them. A zero weight word marks a pixel without a source, and its
 * coordinate is then the pixel's own position. Other tests cover the point mapping, the valid
 * window, the split of work over a task engine, refused arguments and failing allocations. Tables
 * belong to the transform, so whatever outlives a release has to be copied first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "lens.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"
#include "mem_checks.h"
#include "mmem_testing.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::Focal;
using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;

namespace {

// Adds the four bytes of a packed weight word, so 0x20202020 gives 4 * 32 = 128, the full weight
// of a mapped pixel. The sum is at most 1020 and cannot wrap.
uint32_t WeightSum(uint32_t w) { return (w >> 24) + ((w >> 16) & 255) + ((w >> 8) & 255) + (w & 255); }

// Builds type 1 tables, horizontal and vertical, and hands the transform to the caller, who must
// release it. The structure is filled with 0xCD first, so an initialiser that relied on zeroed
// fields, or left one unset, would show up as wild pointers or values.
MPLTransform Plain(int W, int H, double hf, double vf, ImageRect hr, ImageRect vr, MemHandle mem = nullptr) {
  MPLTransform t;
  std::memset(&t, 0xCD, sizeof t);
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, W, H, hf, vf, 1, 0, &hr, &vr, 0, mem), 0);
  return t;
}

TEST(ImageMatrixCylinderTables, WorkedEntriesOfA640x480Frame) {
  HeapLeakCheck leaks;
  const ImageRect r{0, 0, 640, 480};
  MPLTransform t = Plain(640, 480, 60.0, 45.0, r, r);
  // The 0xCD fill would read as another value here, so -1 proves that the initialiser wrote the
  // field.
  EXPECT_EQ(t.reserved, -1);
  // Tables are row by row: both entries are in row 240, one at column 320 and one at column 0.
  const size_t centre = 240 * 640 + 320, edge = 240 * 640 + 0;
  // The output centre is 320, 240 but the source centre is (640 - 1) / 2 = 319.5 and 239.5. The
  // whole part gives 319, 239, and a half in both directions splits 128 into four weights of 32.
  EXPECT_EQ(t.horzCoordTable[centre], (319u << 16) + 239u);
  EXPECT_EQ(t.horzWeightTable[centre], 0x20202020u);
  // At column 0 the source x is 319.5 + f * tan(-320 / f). The tangent is larger in size than its
  // angle, so x falls below -0.5 for a positive f with the angle short of the pole. The pixel is
  // therefore unmapped and keeps its own position, (0 << 16) + 240.
  EXPECT_EQ(t.horzCoordTable[edge], 240u);
  EXPECT_EQ(t.horzWeightTable[edge], 0u);
  EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  // Release also clears the pointers, so the transform is not left holding addresses of freed
  // tables.
  EXPECT_EQ(t.horzCoordTable, nullptr);
  EXPECT_EQ(t.vertWeightTable, nullptr);
  EXPECT_EQ(t.mem, nullptr);
}

// Mapped entries against the float inverse of the cylinder, unmapped ones pointing into
// their rectangle; weights add up to 128.
void CheckTable(const MPLTransform& t, bool horizontal, int mode) {
  const int W = t.width, H = t.height;
  const ImageRect r = horizontal ? t.horzRect : t.vertRect;
  const uint32_t* ct = horizontal ? t.horzCoordTable : t.vertCoordTable;
  const uint32_t* wt = horizontal ? t.horzWeightTable : t.vertWeightTable;
  // The focal length comes from half the frame's extent along the bending direction, not from the
  // rectangle, which merely selects the part of the output that is tabulated.
  const double f = horizontal ? Focal(W / 2, t.horzFovDeg) : Focal(H / 2, t.vertFovDeg);
  // The rectangle's width is the row stride. For {10, 5, 300, 190} a row has 290 entries, and
  // entry 0 belongs to pixel 10, 5.
  const int n = r.right - r.left;
  int mapped = 0;
  for (int j = 0; j < r.bottom - r.top; ++j)
    for (int i = 0; i < n; ++i) {
      const uint32_t c = ct[j * n + i], w = wt[j * n + i];
      const int X = r.left + i, Y = r.top + j;
      if (w == 0) {
        ASSERT_EQ(c, (uint32_t(X) << 16) + uint32_t(Y));
        continue;
      }
      ++mapped;
      ASSERT_EQ(WeightSum(w), 128u);
      const int ix = int(c >> 16), iy = int(c & 0xFFFF);
      // Mode 0 keeps the source position inside the rectangle. Mode 1 keeps it inside the frame,
      // at most W - 2 and H - 2, so that the right and lower neighbours used in the interpolation
      // exist. The unpacked parts cannot be negative, so mode 1 needs no lower bound.
      if (mode == 0) {
        ASSERT_TRUE(ix >= r.left && ix < r.right && iy >= r.top && iy < r.bottom);
      } else {
        ASSERT_TRUE(ix <= W - 2 && iy <= H - 2);
      }
      double sx, sy;
      // The angle is measured from the whole-number output centre W / 2, while the source
      // positions below start from (W - 1) / 2.0. Using one centre for both would shift the
      // expected position by half a pixel for even sizes.
      const double th = horizontal ? (X - W / 2) / f : (Y - H / 2) / f;
      const double d = horizontal ? Y - H / 2 : X - W / 2;
      // The tangent grows without limit towards pi / 2, about 1.571. Entries past 1.4 have still
      // had their weight sum and bounds checked above.
      if (std::fabs(th) > 1.4) continue;  // the fixed-point angle is not followed near the pole
      if (horizontal) {
        sx = (W - 1) / 2.0 + f * std::tan(th);
        sy = (H - 1) / 2.0 + d / std::cos(th);
      } else {
        sy = (H - 1) / 2.0 + f * std::tan(th);
        sx = (W - 1) / 2.0 + d / std::cos(th);
      }
      // Q12 angle and scale: a 1/4096 step moves the position by about f / cos^2 and d * tan / cos.
      const double sec = 1.0 / std::cos(th);
      // The allowance grows with the angle and with the distance from the axis. At the centre,
      // with f = 500, it is 0.02 + 1.5 * 500 / 4096, about 0.2 pixel.
      const double tol = 0.02 + 1.5 * (f * sec * sec + std::fabs(d) * (1.0 + std::fabs(std::tan(th)) * sec)) / 4096.0;
      // The weights are the 7-bit fractions of the position: (c + 1, *) carries w1 + w0.
      const double fx = (((w >> 8) & 255) + (w & 255)) / 128.0, fy = (((w >> 16) & 255) + (w & 255)) / 128.0;
      ASSERT_NEAR(ix + fx, sx, tol) << X << "," << Y;
      ASSERT_NEAR(iy + fy, sy, tol) << X << "," << Y;
    }
  // Without this, a table with every entry unmapped would pass, since the loop skips the position
  // checks for those.
  EXPECT_GT(mapped, 0);
}

TEST(ImageMatrixCylinderTables, PlainTablesFollowTheCylinderInBothDirections) {
  // The cases cover a whole frame, an odd-sized frame with rectangles away from the origin, and a
  // tall frame with wide angles. The second would expose a stride or origin taken from the frame
  // instead of the rectangle.
  struct Case {
    int W, H;
    double hf, vf;
    ImageRect hr, vr;
  } cases[] = {
      {640, 480, 60.0, 47.0, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {321, 199, 75.0, 50.0, {10, 5, 300, 190}, {3, 20, 320, 180}},
      {64, 96, 120.0, 150.0, {0, 0, 64, 96}, {0, 0, 64, 96}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    MPLTransform t = Plain(c.W, c.H, c.hf, c.vf, c.hr, c.vr);
    CheckTable(t, true, 0);
    CheckTable(t, false, 0);
    // The frame bounds instead of the rectangle's.
    EXPECT_EQ(MPL_InitialCyldHorz(&t, 1), 0);
    // The builders receive just the transform and the mode, so the size, angles and rectangles of
    // the first initialisation still apply. The mode 0 checks have to come before this rebuild,
    // because CheckTable reads whatever tables the transform holds now.
    EXPECT_EQ(MPL_InitialCyldVert(&t, 1), 0);
    CheckTable(t, true, 1);
    CheckTable(t, false, 1);
    EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  }
}

TEST(ImageMatrixCylinderTables, PointMappingIsTheForwardCylinder) {
  const double f = Focal(320, 60.0);
  float p[2];
  // The point 319, 239 is the centre of this mapping and does not move. These are whole numbers,
  // unlike the 319.5 and 239.5 of the tables' source centre, so the inverse below uses 319 and 239
  // too.
  EXPECT_EQ(MPL_CalcCyldCoord(640, 480, f, 1, 319, 239, p), 0);
  EXPECT_FLOAT_EQ(p[0], 319.0f);
  EXPECT_FLOAT_EQ(p[1], 239.0f);
  // Forward then the inverse of the tables' mapping comes back.
  for (int x : {0, 100, 500, 639}) {
    MPL_CalcCyldCoord(640, 480, f, 1, x, 50, p);
    const double th = (p[0] - 319) / f;
    EXPECT_NEAR(319 + f * std::tan(th), x, 1e-3);
    EXPECT_NEAR(239 + (p[1] - 239) / std::cos(th), 50, 1e-3);
    // The vertical direction is the same case with the axes exchanged: the frame is 480 by 640,
    // the point is 50, x, and the angle comes from p[1] instead of p[0].
    MPL_CalcCyldCoord(480, 640, f, 0, 50, x, p);
    const double ph = (p[1] - 319) / f;
    EXPECT_NEAR(319 + f * std::tan(ph), x, 1e-3);
    EXPECT_NEAR(239 + (p[0] - 239) / std::cos(ph), 50, 1e-3);
  }
}

TEST(ImageMatrixCylinderTables, ValidAreaOfTheScaledCylinder) {
  MPLTransform t{};
  t.width = 640;
  t.height = 480;
  ImageRect out;
  float sx = 0, sy = 0;
  // No tables are built: the window follows from the frame size and the focal length alone. It
  // keeps the full 480 rows but starts at row 2, hence 482 at the bottom. Both directions share
  // one zoom, 640 / 550 or about 1.164, so the picture is not distorted.
  EXPECT_EQ(MPL_CalcResult(&t, static_cast<float>(Focal(320, 60.0)), &out, &sx, &sy), 0);
  EXPECT_EQ(out.left, 0);
  EXPECT_EQ(out.top, 2);
  EXPECT_EQ(out.right, 640);
  EXPECT_EQ(out.bottom, 482);
  EXPECT_FLOAT_EQ(sx, 640.0f / 550.0f);
  EXPECT_FLOAT_EQ(sy, sx);
}

// Copies of the two horizontal tables, which stay valid after the transform is released.
struct Tables {
  std::vector<uint32_t> c, w;
};
// Builds type 3 tables, with the engine or, when it is null, without one, and returns copies. The
// rectangle passed in is a single pixel on purpose: the scaled build replaces it with the whole
// frame, which is why W * H entries can be read.
Tables ScaledTables(int W, int H, double fov, TaskEngine* e) {
  MPLTransform t{};
  const ImageRect r{0, 0, 1, 1};
  EXPECT_EQ(MPL_InitialTransform_Multi(&t, W, H, fov, 40.0, 3, 0, &r, &r, 0, nullptr, e), 0);
  Tables out;
  // The copy must come before the release, which frees the tables and clears these pointers.
  out.c.assign(t.horzCoordTable, t.horzCoordTable + W * H);
  out.w.assign(t.horzWeightTable, t.horzWeightTable + W * H);
  EXPECT_EQ(t.horzRect.right, W);
  EXPECT_EQ(t.horzRect.bottom, H);
  EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  return out;
}

TEST(ImageMatrixCylinderTables, ScaledTablesAreTheSameWithAndWithoutAnEngine) {
  HeapLeakCheck leaks;
  TaskEngine* e1 = mcvParallelInit(nullptr, 1);
  TaskEngine* e4 = mcvParallelInit(nullptr, 4);
  ASSERT_TRUE(e1 && e4);
  // The 101 rows of the second size do not divide evenly into strips, and the square one is the
  // limit of what type 3 accepts, since a frame taller than wide is refused.
  for (auto [W, H] : {std::pair{640, 480}, std::pair{333, 101}, std::pair{50, 50}}) {
    SCOPED_TRACE(testing::Message() << W << "x" << H);
    const Tables a = ScaledTables(W, H, 60.0, nullptr), b = ScaledTables(W, H, 60.0, e1), c = ScaledTables(W, H, 60.0, e4);
    // The comparison is exact, entry by entry: how the work is divided must not change a single
    // bit.
    EXPECT_TRUE(a.c == b.c && a.w == b.w);
    EXPECT_TRUE(a.c == c.c && a.w == c.w);
    int mapped = 0;
    for (int k = 0; k < W * H; ++k) {
      if (!a.w[k]) {
        // Index k is turned back into a pixel: with W = 333, entry 334 is column 1 of row 1.
        ASSERT_EQ(a.c[k], (uint32_t(k % W) << 16) + uint32_t(k / W));
        continue;
      }
      ++mapped;
      ASSERT_EQ(WeightSum(a.w[k]), 128u);
      ASSERT_LE(int(a.c[k] >> 16), W - 2);
      ASSERT_LE(int(a.c[k] & 0xFFFF), H - 2);
    }
    // The zoom makes the frame fill nearly all of the output.
    EXPECT_GT(mapped, W * H * 9 / 10);
  }
  mcvParallelUninit(e1);
  mcvParallelUninit(e4);
}

TEST(ImageMatrixCylinderTables, StripsTheEngineCannotQueueAreBuiltHere) {
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  // Each blocker waits for its own flag, so that they finish one at a time and no finished
  // id is dropped before it is collected.
  std::vector<std::atomic<bool>> go(64);
  // The flags are cleared before any task can see them, and the vector is never resized, so the
  // addresses given to the tasks stay valid until the last wait.
  for (auto& g : go) g = false;
  // The lambda captures nothing so that it can be passed as a plain function, and its flag arrives
  // through the pointer argument. The first blocker can reach started without a capture because
  // that variable is static.
  auto block = [](void* p) {
    while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
  };
  // The worker first takes a blocker of its own, so that the queue stays full.
  static std::atomic<bool> started;
  // A static keeps its value between runs in one process, so a repeated test would otherwise skip
  // the wait for the worker.
  started = false;
  std::atomic<bool> first{false};
  const int32_t firstId = mcvAddTask(
      e,
      [](void* p) {
        started = true;
        while (!static_cast<std::atomic<bool>*>(p)->load()) std::this_thread::yield();
      },
      &first);
  ASSERT_GE(firstId, 0);
  while (!started) std::this_thread::yield();
  std::vector<int32_t> ids;
  for (int k = 0; k < 64; ++k) {
    const int32_t id = mcvAddTask(e, block, &go[k]);
    // A negative id means the queue took no more tasks. Refused blockers are not recorded, as
    // there is nothing to wait for.
    if (id < 0) break;
    ids.push_back(id);
  }
  ASSERT_LT(ids.size(), 64u);  // the queue is full now
  // The sole worker is held and the queue is full, so the strips have to be built on the calling
  // thread. An implementation that waited for the worker would hang here, because the blockers are
  // let go only afterwards.
  const Tables full = ScaledTables(320, 240, 70.0, e);
  first = true;
  EXPECT_EQ(mcvWaitTask(e, firstId), 0);
  for (size_t k = 0; k < ids.size(); ++k) {
    go[k] = true;
    EXPECT_EQ(mcvWaitTask(e, ids[k]), 0);
  }
  const Tables alone = ScaledTables(320, 240, 70.0, nullptr);
  EXPECT_TRUE(full.c == alone.c && full.w == alone.w);
  mcvParallelUninit(e);
}

TEST(ImageMatrixCylinderTables, TypesAndRefusals) {
  HeapLeakCheck leaks;
  MPLTransform t{};
  const ImageRect r{0, 0, 64, 48}, neg{10, 0, 5, 48}, big{0, 0, 70000, 48};
  // Type 2 succeeds without building the horizontal tables.
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, 60, 40, 2, 0, &r, &r, 0, nullptr), 0);
  EXPECT_EQ(t.horzCoordTable, nullptr);
  EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  // The plain entry point refuses type 3, which needs the Multi variant. That one in turn answers
  // 3 for a frame taller than wide, the same code as for an unknown type, while unusable arguments
  // give 2.
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, 60, 40, 3, 0, &r, &r, 0, nullptr), 3);
  EXPECT_EQ(MPL_InitialTransform_Multi(&t, 48, 64, 60, 40, 3, 0, &r, &r, 0, nullptr, nullptr), 3);
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, 60, 40, 7, 0, &r, &r, 0, nullptr), 3);
  EXPECT_EQ(NLS_MPL_InitialTransform(nullptr, 64, 48, 60, 40, 1, 0, &r, &r, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, 60, 40, 1, 0, nullptr, &r, 0, nullptr), 2);
  // One rectangle ends left of where it starts. The other reaches 70000, beyond the 65535 that
  // fits in the 16 bits of a packed coordinate.
  for (const ImageRect& bad : {neg, big}) {
    EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, 60, 40, 1, 0, &bad, &r, 0, nullptr), 2);
    // Releasing after a refusal is allowed and succeeds, so callers may use one clean-up path for
    // both outcomes.
    EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  }
  for (double fov : {0.0, 180.0, -5.0}) {
    EXPECT_EQ(NLS_MPL_InitialTransform(&t, 64, 48, fov, 40, 1, 0, &r, &r, 0, nullptr), 2);
    EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  }
  // Interpolation needs two neighbouring columns, and with a width of 1 the last usable column, W
  // - 2, would be -1.
  EXPECT_EQ(NLS_MPL_InitialTransform(&t, 1, 48, 60, 40, 1, 0, &r, &r, 0, nullptr), 2);
  EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 0);
  // Release looks at the type as well, and refuses one it does not know.
  t.type = 9;
  EXPECT_EQ(NLS_MPL_ReleaseTransform(&t), 3);
  EXPECT_EQ(NLS_MPL_ReleaseTransform(nullptr), 2);
}

// Every refusal leaves nothing allocated, without a release: the tables of one direction are
// not kept when the other is refused, and angles so small that the focal length leaves the
// fixed point are refused rather than overflowing it.
TEST(ImageMatrixCylinderTables, RefusalsLeaveNothingAllocated) {
  const ImageRect r{0, 0, 64, 48}, empty{10, 10, 10, 20}, neg{10, 0, 5, 48}, big{0, 0, 70000, 48};
  struct Case {
    const char* what;
    int32_t w, h, type;
    double hf, vf;
    const ImageRect *hr, *vr;
    int code;
  } cases[] = {
      {"vertical angle 0", 64, 48, 1, 60, 0, &r, &r, 2},
      {"vertical angle 180", 64, 48, 1, 60, 180, &r, &r, 2},
      {"vertical angle NaN", 64, 48, 1, 60, std::nan(""), &r, &r, 2},
      {"empty vertical rectangle", 64, 48, 1, 60, 40, &r, &empty, 2},
      {"negative vertical rectangle", 64, 48, 1, 60, 40, &r, &neg, 2},
      {"vertical rectangle beyond 65535", 64, 48, 1, 60, 40, &r, &big, 2},
      {"empty horizontal rectangle", 64, 48, 1, 60, 40, &empty, &r, 2},
      {"horizontal angle 0", 64, 48, 1, 0, 40, &r, &r, 2},
      {"tiny horizontal angle", 64, 48, 1, 1e-9, 40, &r, &r, 2},
      {"tiny vertical angle", 64, 48, 1, 60, 1e-9, &r, &r, 2},
      {"scaled, tiny horizontal angle", 64, 48, 3, 1e-9, 40, &r, &r, 2},
      {"scaled, tinier horizontal angle", 64, 48, 3, 1e-11, 40, &r, &r, 2},
      {"scaled, denormal horizontal angle", 64, 48, 3, 1e-310, 40, &r, &r, 2},
      {"scaled, angle 180", 64, 48, 3, 180, 40, &r, &r, 2},
      {"scaled, frame taller than wide", 48, 64, 3, 60, 40, &r, &r, 3},
      {"width 1", 1, 48, 1, 60, 40, &r, &r, 2},
      {"height beyond 65535", 64, 70000, 1, 60, 40, &r, &r, 2},
      {"unknown type", 64, 48, 7, 60, 40, &r, &r, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is taken anew for each case, so a leak is reported under the case that caused it.
    const long before = MMemTestLiveBlocks(nullptr);
    MPLTransform t;
    std::memset(&t, 0, sizeof t);
    EXPECT_EQ(MPL_InitialTransform_Multi(&t, c.w, c.h, c.hf, c.vf, c.type, 0, c.hr, c.vr, 0, nullptr, nullptr),
              c.code);
    EXPECT_EQ(MMemTestLiveBlocks(nullptr), before);
    EXPECT_EQ(t.horzCoordTable, nullptr);
    EXPECT_EQ(t.vertCoordTable, nullptr);
    // Type 3 cases are left out here because the plain entry point answers 3 for them whatever the
    // other arguments are, while most of them expect 2.
    if (c.type != 3) {
      std::memset(&t, 0, sizeof t);
      EXPECT_EQ(NLS_MPL_InitialTransform(&t, c.w, c.h, c.hf, c.vf, c.type, 0, c.hr, c.vr, 0, nullptr), c.code);
      EXPECT_EQ(MMemTestLiveBlocks(nullptr), before);
    }
  }
  // The builders called one at a time refuse the same angles before allocating.
  MPLTransform t{};
  // The fields are set by hand because the single builders read them from the transform, and the
  // initialisers would have refused these angles earlier.
  t.width = 64, t.height = 48, t.horzFovDeg = 1e-9, t.vertFovDeg = 1e-9, t.horzRect = t.vertRect = r;
  const long before = MMemTestLiveBlocks(nullptr);
  EXPECT_EQ(MPL_InitialCyldHorz(&t, 0), 2);
  EXPECT_EQ(MPL_InitialCyldVert(&t, 0), 2);
  EXPECT_EQ(MPL_InitialCyldScaleHorz(&t, 1, nullptr), 2);
  EXPECT_EQ(MMemTestLiveBlocks(nullptr), before);
  // The smallest angles still taken build full tables (every weight sums to 128).
  for (double fov : {1e-3, 0.05}) {
    SCOPED_TRACE(fov);
    MPLTransform ok{};
    ASSERT_EQ(MPL_InitialTransform_Multi(&ok, 64, 48, fov, fov, 3, 0, &r, &r, 0, nullptr, nullptr), 0);
    for (int k = 0; k < 64 * 48; ++k) {
      // Zero words are unmapped pixels and are exempt from the sum.
      if (ok.horzWeightTable[k]) {
        ASSERT_EQ(WeightSum(ok.horzWeightTable[k]), 128u);
      }
    }
    EXPECT_EQ(NLS_MPL_ReleaseTransform(&ok), 0);
  }
}

// The window query takes any focal length: one the tables cannot hold, and any frame size,
// give the whole frame at a zoom of one rather than an overflowing conversion.
TEST(ImageMatrixCylinderTables, ValidAreaOfUnusableFocalLengths) {
  struct Case {
    int32_t w, h;
    float f;
  } cases[] = {
      {64, 48, 1e30f}, {64, 48, std::numeric_limits<float>::infinity()}, {64, 48, std::nanf("")}, {64, 48, 0.0f},
      {64, 48, -5.0f}, {64, 48, 1e12f}, {0, 48, 100.0f}, {70000, 48, 100.0f}, {INT32_MAX, INT32_MAX, 100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " f " << c.f);
    MPLTransform t{};
    t.width = c.w, t.height = c.h;
    // The outputs start with values that differ from the expected ones, so a call that returned 0
    // without writing them would fail.
    ImageRect out{1, 2, 3, 4};
    float sx = 0, sy = 0;
    EXPECT_EQ(MPL_CalcResult(&t, c.f, &out, &sx, &sy), 0);
    EXPECT_EQ(out.left, 0);
    EXPECT_EQ(out.top, 0);
    // The width is returned as given, even 0 or INT32_MAX, so the window of an unusable frame can
    // be empty or huge.
    EXPECT_EQ(out.right, c.w);
    EXPECT_EQ(out.bottom, c.h);
    EXPECT_EQ(sx, 1.0f);
    EXPECT_EQ(sy, 1.0f);
  }
  // Points anywhere in 32 bits map without overflowing the offset from the centre.
  float pt[2];
  for (int32_t v : {INT32_MIN, INT32_MAX})
    for (int32_t horizontal : {0, 1}) {
      // With INT32_MIN, subtracting even a small centre such as 31 leaves the 32-bit range, so the
      // difference has to be formed in a wider type.
      EXPECT_EQ(MPL_CalcCyldCoord(64, 48, 50.0, horizontal, v, v, pt), 0);
      EXPECT_TRUE(std::isfinite(pt[0]) && std::isfinite(pt[1]));
      EXPECT_EQ(MPL_CalcCyldCoord(v, v, 50.0, horizontal, 0, 0, pt), 0);
      EXPECT_TRUE(std::isfinite(pt[0]) && std::isfinite(pt[1]));
      // Past the float range the position is held at its end rather than converted out of range.
      EXPECT_EQ(MPL_CalcCyldCoord(64, 48, 1e300, horizontal, v, v, pt), 0);
      EXPECT_FALSE(std::isinf(pt[0]) || std::isinf(pt[1]));
    }
  // The scaled builder's kernel, called directly with such a focal length or zoom, writes nothing.
  std::vector<uint32_t> c(64 * 48, 7u), w(64 * 48, 7u);
  const ImageRect b{0, 0, 64, 48};
  for (auto [f, zoom] : {std::pair{1e30, 1.0}, std::pair{std::nan(""), 1.0}, std::pair{50.0, 0.0},
                         std::pair{50.0, 1e-12}, std::pair{50.0, std::nan("")}}) {
    InitialCyldScaleHorz_kenerl(0, 64, 0, 48, c.data(), w.data(), 64, 64, 48, zoom, zoom, f, &b, 1);
    // The fill value 7 is neither 0 nor a word whose bytes add up to 128, so it cannot be mistaken
    // for a weight the kernel wrote.
    for (int k = 0; k < 64 * 48; ++k) ASSERT_TRUE(c[k] == 7u && w[k] == 7u);
  }
}

TEST(ImageMatrixCylinderTables, EveryAllocationFailureIsClean) {
  ManagedBlock mem(4 << 20);
  const ImageRect r{0, 0, 96, 64};
  // The engine is created once, outside the attempts, so its own set-up is not among the
  // allocations made to fail, and both types run with workers.
  TaskEngine* e = mcvParallelInit(nullptr, 2);
  for (int type : {1, 3}) {
    MPLTransform t{};
    ExpectEveryAllocationFailureClean(
        mem,
        [&] {
          const int code = MPL_InitialTransform_Multi(&t, 96, 64, 60, 40, type, 0, &r, &r, 0, mem, e);
          // A failed attempt releases the transform itself, so the next one starts without
          // leftovers. After a success the second lambda does it.
          if (code != 0) NLS_MPL_ReleaseTransform(&t);
          return code;
        },
        [&] { NLS_MPL_ReleaseTransform(&t); });
  }
  mcvParallelUninit(e);
}

}  // namespace
