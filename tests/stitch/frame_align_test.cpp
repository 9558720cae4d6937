#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_face.h"
#include "lumi_face_types.h"
#include "lumi_stitch.h"
#include "lumi_stitch_weights.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "sweep_fixtures.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::RenderCylinder;
using lumitest::TestImage;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480, kFrames = 7;
constexpr int kBlockBytes = 40 << 20;

using lumitest::AngleBetween;
using lumitest::RotY;
double Focal() { return (kW / 2) / std::tan(30.0 * kPi / 180.0); }

// Frames are matched on pyramid level 2 with whole-pixel points (one point there spans four
// frame pixels, 0.41 degree at this focal length); the photometric refinement of each link
// brings links within 0.1 degree and global rotations within 0.15 degree of the truth on this
// sweep (align_accuracy_test.cpp measures it).
constexpr double kLinkDegrees = 0.1, kGlobalDegrees = 0.15;

// A 7-frame horizontal sweep offered through the API, yaws -75 .. +75 in steps of 25 degrees,
// offsets f phi with a few pixels of gyro-like noise.
struct Sweep {
  explicit Sweep(bool pool) : block(pool ? kBlockBytes : 0) {}
  ~Sweep() { Unit(); }
  int32_t Init() {
    return RSE_Init(&ctx, block.empty() ? nullptr : block.data(), static_cast<int32_t>(block.size()), 0, 60.0f, 45.0f,
                    kW, kH, PIXFMT_NV21, 0, kFrames);
  }
  static double Yaw(int k) { return (-75.0 + 25.0 * k) * kPi / 180.0; }
  // A camera yawed right by phi has the global rotation Ry(-phi).
  static void Truth(int k, double* R) { RotY(-(Yaw(k) - Yaw(0)), R); }
  void Render(int k, TestImage& img, double gain = 1.0, bool flat = false) {
    double R[9];
    RotY(-Yaw(k), R);
    if (flat)
      img.FillConstant(128);
    else
      RenderCylinder(img, Focal(), R, 11, gain);
  }
  // Frames 0 .. n - 1 rendered and offered in turn.
  void OfferFirst(int n, TestImage& img) {
    for (int k = 0; k < n; ++k) {
      Render(k, img);
      ASSERT_EQ(Offer(k, img), 0) << k;
    }
  }
  int32_t Offer(int k, TestImage& img) {
    static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
    static const int noiseY[kFrames] = {0, -2, 1, 2, -1, -2, 1};
    const int32_t offX = static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k];
    return RSE_AddImage(ctx, img.get(), offX, noiseY[k]);
  }
  void Unit() {
    if (!ctx) return;
    RSE_Unit(&ctx);
    if (!block.empty()) {
      EXPECT_EQ(MMemTestLastDestroyLeaks(), 0) << "pool blocks left at release";
    }
  }
  NprsEngine* core() const { return ctx->pEngine; }
  std::vector<uint8_t> block;
  RseContext* ctx = nullptr;
};

// The relaxation written out on its own: 20 rounds over row 0, each frame moved by the
// truncated half mean of its links' residuals, then the truncated mean of the moved frames
// taken off every frame.
std::vector<int32_t> RelaxationModel(const NprsEngine* e) {
  const int32_t n = e->pRowCounts[0];
  std::vector<int32_t> o(e->nMaxImageCount, 0);
  for (int it = 0; it < 20; ++it) {
    long long total = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t id = e->ppRows[0][k];
      const NprsFrameRecord& fr = e->pFrames[id];
      long long sum = 0;
      int links = 0;
      for (int s = 0; s < 2; ++s)
        if (fr.nLink[s] != -1) {
          sum += o[id] + fr.nLumDiff[s] - o[fr.nLink[s]];
          ++links;
        }
      if (!links) continue;
      o[id] = static_cast<int32_t>(o[id] - sum / (2 * links));
      total += o[id];
    }
    const long long mean = total / e->nImageCount;
    for (auto& v : o) v = static_cast<int32_t>(v - mean);
  }
  return o;
}

class FrameAlignSweep : public testing::TestWithParam<bool> {};

TEST_P(FrameAlignSweep, RotationsOrderLinksAndProjectionsOfTheSevenViews) {
  HeapLeakCheck leaks;
  Sweep s(GetParam());
  ASSERT_EQ(s.Init(), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  s.OfferFirst(kFrames, img);
  NprsEngine* e = s.core();
  ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);
  // Each buffer holds a projected NV21 image wider than half a frame (25 degrees apart, 60 wide);
  // the render at the stitch consumes them.
  for (int k = 0; k < kFrames; ++k) {
    const auto* p = static_cast<const ImageMatrix*>(e->pProjected[k].pBuffer);
    ASSERT_NE(p, nullptr) << k;
    ASSERT_NE(e->pProjected[k].pMask, nullptr) << k;
    EXPECT_EQ(p->format, static_cast<uint32_t>(PIXFMT_NV21));
    EXPECT_GT(p->width, kW / 2);
    EXPECT_EQ(p->height % 2, 0);
  }
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(s.ctx, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_GT(result->width, 2 * kW);
  EXPECT_EQ(e->bTooFewMatches, 0);
  ASSERT_EQ(e->nImageCount, kFrames);
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    double truth[9];
    Sweep::Truth(k, truth);
    EXPECT_LT(AngleBetween(e->pFrames[k].dRotGlobal, truth), kGlobalDegrees);
    EXPECT_EQ(e->pProjected[k].pBuffer, nullptr);  // placed into the panorama and freed
    EXPECT_EQ(e->pFrames[k].pPyramid, nullptr);  // released by the alignment stage
    EXPECT_EQ(e->pSrcImages[k], nullptr);
  }
  ASSERT_EQ(e->pRowCounts[0], kFrames);
  for (int k = 0; k < kFrames; ++k) {
    EXPECT_EQ(e->ppRows[0][k], k);
    EXPECT_EQ(e->pFrames[k].nLink[0], k - 1) << k;  // frame 0: none
    EXPECT_EQ(e->pFrames[k].nLink[1], -1) << k;
  }
  // The link's rotation carries the frame's rays onto its predecessor's.
  for (int k = 1; k < kFrames; ++k) {
    double a[9], b[9], rel[9];
    Sweep::Truth(k - 1, a);
    Sweep::Truth(k, b);
    RotY(-(Sweep::Yaw(k) - Sweep::Yaw(k - 1)), rel);
    EXPECT_LT(AngleBetween(e->pFrames[k].dRotRel[0], rel), kLinkDegrees) << k;
  }
}

// The matcher's random draws start afresh for every sweep: a second sweep in the same process
// gives the same rotations bit for bit.
TEST(FrameAlignRepeat, TwoSweepsInOneProcessGiveIdenticalRotations) {
  HeapLeakCheck leaks;
  std::vector<double> rotations[2];
  for (int run = 0; run < 2; ++run) {
    Sweep s(run == 1);
    ASSERT_EQ(s.Init(), 0);
    TestImage img(PIXFMT_NV21, kW, kH);
    s.OfferFirst(4, img);
    ASSERT_EQ(WaitForDestroyAddImageThread(s.core()), 0);
    for (int k = 0; k < 4; ++k)
      rotations[run].insert(rotations[run].end(), s.core()->pFrames[k].dRotGlobal,
                            s.core()->pFrames[k].dRotGlobal + 9);
  }
  ASSERT_EQ(rotations[0].size(), rotations[1].size());
  EXPECT_EQ(std::memcmp(rotations[0].data(), rotations[1].data(), rotations[0].size() * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameAlignSweep, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Pool" : "Heap"; });

TEST(FrameAlignBrightness, OffsetsFollowTheRelaxationAndShrinkEveryNeighbourStep) {
  HeapLeakCheck leaks;
  Sweep s(false);
  ASSERT_EQ(s.Init(), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  double gains[kFrames];
  for (int k = 0; k < kFrames; ++k) {
    gains[k] = 0.9 + 0.2 * k / (kFrames - 1);
    s.Render(k, img, gains[k]);
    ASSERT_EQ(s.Offer(k, img), 0) << k;
  }
  ImageMatrix* result = nullptr;
  ASSERT_EQ(RSE_Stitch(s.ctx, &result), 0);
  const NprsEngine* e = s.core();
  ASSERT_EQ(e->pRowCounts[0], kFrames);
  const std::vector<int32_t> model = RelaxationModel(e);
  for (int k = 0; k < kFrames; ++k) EXPECT_EQ(e->pFrames[k].nBrightOffset, model[k]) << k;
  for (int k = 1; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    const int32_t d = e->pFrames[k].nLumDiff[0];
    // The scene's mean is about 128: the step between neighbours is about 128 x their gain step.
    const double expected = 128.0 * (gains[k] - gains[k - 1]);
    EXPECT_NEAR(d, expected, 2.0);
    const int32_t after = d + e->pFrames[k].nBrightOffset - e->pFrames[k - 1].nBrightOffset;
    EXPECT_LE(std::abs(after), 0.35 * std::abs(d));
  }
}

// A frame without texture cannot be matched: it keeps the rotation its sensor prior predicts,
// the too-few-matches flag stops the projection of it and of every later frame, and the stitch
// says so.
TEST(FrameAlignFallback, UnmatchedFrameKeepsTheSensorRotationAndStopsProjecting) {
  HeapLeakCheck leaks;
  Sweep s(false);
  ASSERT_EQ(s.Init(), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  for (int k = 0; k < 4; ++k) {
    s.Render(k, img, 1.0, k == 2);
    ASSERT_EQ(s.Offer(k, img), 0) << k;
  }
  ImageMatrix* result = nullptr;
  EXPECT_EQ(RSE_Stitch(s.ctx, &result), RSE_TOO_FEW_MATCHES);
  const NprsEngine* e = s.core();
  EXPECT_EQ(e->bTooFewMatches, 1);
  EXPECT_EQ(e->nImageCount, 2);
  // Frame 2's rotation is frame 1's moved on by the relative sensor rotation.
  double t[9], step[9], predicted[9];
  RSE_MTMMatrixTranspose(t, e->pFrames[1].dRotPrior);
  RSE_MTMMatrixMultiple(step, t, e->pFrames[2].dRotPrior);
  RSE_MTMMatrixMultiple(predicted, e->pFrames[1].dRotGlobal, step);
  EXPECT_LT(AngleBetween(e->pFrames[2].dRotGlobal, predicted), 1e-9);
  EXPECT_EQ(e->pProjected[2].pBuffer, nullptr);
  EXPECT_EQ(e->pProjected[3].pBuffer, nullptr);
}

// A frame with no overlapping earlier frame is no failure: it keeps the chained sensor
// rotation and is projected.
TEST(FrameAlignFallback, FrameWithoutOverlapIsProjectedOnItsSensorRotation) {
  HeapLeakCheck leaks;
  Sweep s(false);
  ASSERT_EQ(s.Init(), 0);
  TestImage img(PIXFMT_NV21, kW, kH);
  s.Render(0, img);
  ASSERT_EQ(s.Offer(0, img), 0);
  s.Render(4, img);  // 100 degrees further on: no overlap with frame 0
  ASSERT_EQ(s.Offer(4, img), 0);
  ASSERT_EQ(WaitForDestroyAddImageThread(s.core()), 0);
  const NprsEngine* e = s.core();
  EXPECT_EQ(e->bTooFewMatches, 0);
  EXPECT_EQ(e->nProjectedCount, 2);
  double t[9], predicted[9];
  RSE_MTMMatrixTranspose(t, e->pFrames[0].dRotPrior);
  RSE_MTMMatrixMultiple(predicted, t, e->pFrames[1].dRotPrior);
  EXPECT_LT(AngleBetween(e->pFrames[1].dRotGlobal, predicted), 1e-9);
  EXPECT_NE(e->pProjected[1].pBuffer, nullptr);
  // Its copy is released once projected, and so is the pyramid's view of it.
  EXPECT_EQ(e->pSrcImages[1], nullptr);
  ASSERT_NE(e->pFrames[1].pPyramid, nullptr);
  EXPECT_EQ(e->pFrames[1].pPyramid[0]->plane[0], nullptr);
}

struct FailProject {
  static int32_t Hook(void* user, int32_t step, int32_t index) {
    return (step == RSE_TEST_STEP_PROJECT && index == *static_cast<int*>(user)) ? 4 : 0;
  }
};

TEST(FrameAlignFallback, FailedWorkerStepIsStickyForLaterOffersAndTheStitch) {
  HeapLeakCheck leaks;
  int failAt = 2;
  RSE_TestSetFrameHook(&FailProject::Hook, &failAt);
  {
    Sweep s(true);
    ASSERT_EQ(s.Init(), 0);
    TestImage img(PIXFMT_NV21, kW, kH);
    s.OfferFirst(3, img);
    NprsEngine* e = s.core();
    while (e->nErrorCode == 0) sched_yield();
    s.Render(3, img);
    EXPECT_EQ(s.Offer(3, img), 4);
    ImageMatrix* result = nullptr;
    EXPECT_EQ(RSE_Stitch(s.ctx, &result), 4);
    EXPECT_EQ(e->nImageCount, 2);  // the frames projected before the failure
  }
  RSE_TestSetFrameHook(nullptr, nullptr);
}

// ---- Faces ----

// A scripted face engine: a face at a fixed place of every full frame, one face in the middle of
// every crop, and an outline tracker that fails, so that refinement keeps the face rectangle
// mapped into the projected image.
const int32_t kFace[4] = {250, 150, 330, 230};
int32_t FaceInitial(MemHandle mem, void** h, int32_t, int32_t, int32_t) {
  *h = MMemAlloc(mem, 8);
  return *h ? 0 : 4;
}
int32_t FaceDetect(MemHandle, void*, ImageMatrix* img, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  r->nCount = 1;
  r->pCodes[0] = 1;
  if (img->width == kW && img->height == kH) {
    for (int i = 0; i < 4; ++i) r->pRects[i] = kFace[i];
  } else {
    r->pRects[0] = img->width / 4, r->pRects[1] = img->height / 4;
    r->pRects[2] = 3 * img->width / 4, r->pRects[3] = 3 * img->height / 4;
  }
  return 0;
}
int32_t FaceUninitial(MemHandle mem, void* h) {
  MMemFree(mem, h);
  return 0;
}
void* FotCreate(MemHandle mem) { return MMemAlloc(mem, 8); }
int32_t FotSearch(void*, void*, ImageMatrix*, FaceResult*, int32_t, FaceOutlinePoints*, int32_t) { return 1; }
void FotRelease(MemHandle mem, void** h) {
  MMemFree(mem, *h);
  *h = nullptr;
}

// A frame pixel on the cylinder of radius f around a camera with the identity rotation.
void OnCylinder(double x, double y, double* u, double* v) {
  const double f = Focal(), px = x - (kW - 1) / 2.0, py = y - (kH - 1) / 2.0;
  *u = f * std::atan2(px, f);
  *v = f * py / std::sqrt(px * px + f * f);
}

// Three frames of a sweep offered with the scripted face engine in place, the worker done. The
// engine is put back after the sweep is released, which still calls it.
struct ScriptedFaceSweep {
  struct EngineInPlace {
    EngineInPlace() {
      static const RseFaceEngineCalls calls = {FaceInitial, FaceDetect, FaceUninitial, FotCreate, FotSearch, FotRelease};
      RSE_TestSetFaceEngine(&calls);
    }
    ~EngineInPlace() { RSE_TestSetFaceEngine(nullptr); }
  } engine;
  Sweep s{true};
  TestImage img{PIXFMT_NV21, kW, kH};
  void OfferThree() {
    ASSERT_EQ(s.Init(), 0);
    s.OfferFirst(3, img);
    ASSERT_EQ(WaitForDestroyAddImageThread(s.core()), 0);
    ASSERT_EQ(s.core()->nProjectedCount, 3);
  }
};

TEST(FrameAlignFaces, FacesGetBodiesAndARectangleInTheProjectedImage) {
  HeapLeakCheck leaks;
  {
    ScriptedFaceSweep f;
    ASSERT_NO_FATAL_FAILURE(f.OfferThree());
    NprsEngine* e = f.s.core();
    const MosaicLayoutRecord* layout = e->pLayout;
    // Frame 0 (a horizontal sweep, upright face): the face and the body below it.
    ASSERT_EQ(layout->pBodyCounts[0], 2);
    for (int r = 0; r < 2; ++r) EXPECT_FALSE(RSE_SRMIsRectEmpty(&layout->ppBodyRegions[0][r].rcBounds)) << r;
    EXPECT_GT(layout->ppBodyRegions[0][1].rcBounds.bottom, layout->ppBodyRegions[0][0].rcBounds.bottom);
    // Every frame's face in its projected image; frame 0's against the cylinder formula.
    for (int k = 0; k < 3; ++k) {
      const FaceResult& pf = layout->pProjectedFaces[k];
      ASSERT_EQ(pf.nCount, 1) << k;
      EXPECT_EQ(pf.pCodes[0], 1);
      const auto* proj = static_cast<const ImageMatrix*>(e->pProjected[k].pBuffer);
      const int32_t* r = pf.pRects;
      EXPECT_TRUE(r[0] >= 0 && r[1] >= 0 && r[2] <= proj->width && r[3] <= proj->height && r[0] < r[2] && r[1] < r[3])
          << k;
      EXPECT_EQ(r[0] % 2 | r[1] % 2 | r[2] % 2 | r[3] % 2, 0) << k;
    }
    // The face's corners on the cylinder, relative to the outline's top-left: the frame's left
    // edge and the middle of its top edge, which bulges furthest up.
    double us[4], vs[4];
    const int32_t cx[4] = {kFace[0], kFace[2], kFace[2], kFace[0]}, cy[4] = {kFace[1], kFace[1], kFace[3], kFace[3]};
    for (int c = 0; c < 4; ++c) OnCylinder(cx[c], cy[c], &us[c], &vs[c]);
    double left, top, unused;
    OnCylinder(0, 0, &left, &unused);
    OnCylinder((kW - 1) / 2.0, 0, &unused, &top);
    const int32_t* r0 = layout->pProjectedFaces[0].pRects;
    EXPECT_NEAR(r0[0], *std::min_element(us, us + 4) - left, 3.0);
    EXPECT_NEAR(r0[2], *std::max_element(us, us + 4) - left, 3.0);
    EXPECT_NEAR(r0[1], *std::min_element(vs, vs + 4) - top, 3.0);
    EXPECT_NEAR(r0[3], *std::max_element(vs, vs + 4) - top, 3.0);
  }
}

// A detector answering with corners at the ends of i32 (beside an ordinary face): every frame is
// still projected, and the ordinary face, the largest that fits a frame, gets its body regions.
// The far face's orientation code is the test's: quarter turns narrow it along its height.
int32_t gFarFaceCode = 1;
int32_t FarFaceDetect(MemHandle, void*, ImageMatrix*, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  const int32_t rects[8] = {INT32_MIN + 1, INT32_MIN + 1, INT32_MIN + 1, INT32_MAX, kFace[0], kFace[1], kFace[2],
                            kFace[3]};
  std::memcpy(r->pRects, rects, sizeof(rects));
  r->pCodes[0] = gFarFaceCode;
  r->pCodes[1] = 1;
  r->nCount = 2;
  return 0;
}

TEST(FrameAlignFaces, FacesWithCornersAtTheEndsOfI32) {
  HeapLeakCheck leaks;
  static const RseFaceEngineCalls calls = {FaceInitial, FarFaceDetect, FaceUninitial, FotCreate, FotSearch, FotRelease};
  RSE_TestSetFaceEngine(&calls);
  for (int32_t code : {1, 2, 3, 10}) {
    SCOPED_TRACE(code);
    gFarFaceCode = code;
    Sweep s(true);
    ASSERT_EQ(s.Init(), 0);
    TestImage img(PIXFMT_NV21, kW, kH);
    s.OfferFirst(3, img);
    NprsEngine* e = s.core();
    ASSERT_EQ(WaitForDestroyAddImageThread(e), 0);
    EXPECT_EQ(e->nProjectedCount, 3);
    EXPECT_EQ(e->pLayout->pBodyCounts[0], 2);
  }
  gFarFaceCode = 1;
  RSE_TestSetFaceEngine(nullptr);
}

// Face corners a caller leaves at the ends of i32 in the layout record: the render moves each
// frame's faces into the panorama without wrapping, so every corner keeps its side of 0.
TEST(FrameAlignFaces, RenderMovesFacesAtTheEndsOfI32WithoutWrapping) {
  HeapLeakCheck leaks;
  {
    ScriptedFaceSweep f;
    ASSERT_NO_FATAL_FAILURE(f.OfferThree());
    NprsEngine* e = f.s.core();
    FaceResult* faces = e->pLayout->pProjectedFaces;
    for (int k = 0; k < 3; ++k) {
      ASSERT_GE(faces[k].nCount, 1) << k;
      int32_t* r = faces[k].pRects;
      r[0] = r[1] = INT32_MIN;
      r[2] = r[3] = INT32_MAX;
    }
    ImageMatrix* result = nullptr;
    EXPECT_EQ(RSE_Stitch(f.s.ctx, &result), 0);
    for (int k = 0; k < 3; ++k) {
      const int32_t* r = faces[k].pRects;
      EXPECT_LT(r[0], 0) << k;
      EXPECT_LT(r[1], 0) << k;
      EXPECT_GT(r[2], 0) << k;
      EXPECT_GT(r[3], 0) << k;
    }
  }
}

}  // namespace
