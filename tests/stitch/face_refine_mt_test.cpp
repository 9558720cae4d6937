// The face refinement of several frames at once with face engines of its own: what it hands
// the detector and the tracker, the rectangles it makes of their answers, its refusals and
// failures, and its pool traffic beside another thread using the same pools.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "../../StitchEngine/SEK/SEKTesting.h"
#include "feature_fixtures.h"
#include "lumi_face_outline.h"
#include "lumi_face_types.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_projection.h"
#include "lumi_stitch_weights.h"
#include "mmem_testing.h"
#include "projection_scene.h"

namespace {

// Face engines that answer from a script: the detector gives `detected` faces laid out
// around the crop's centre, the tracker puts its points where the face list says, a little
// further in on the second (refining) call. Both note what they were handed.
struct Script {
  int detected = 0;
  int32_t detectCode = 0;
  int32_t faceCode = 1;
  std::atomic<int> live{0};
  std::atomic<int> initScale{0}, initFaces{0};
  std::mutex m;
  std::vector<std::array<int32_t, 2>> crops;  // width, height of every crop searched
  struct Track {
    std::array<int32_t, 4> rect;
    int32_t code, mode, pitch, width;
  };
  std::vector<Track> tracks;
};
Script* g_script = nullptr;

// Faces of a cw x ch crop: the first off to the top-left, the second on the centre, the third
// off to the bottom-right (inclusive rectangles).
std::array<int32_t, 4> ScriptFace(int k, int cw, int ch) {
  const int dx = (k - 1) * cw / 4, dy = (k - 1) * ch / 4;
  return {cw / 2 - 10 + dx, ch / 2 - 12 + dy, cw / 2 + 9 + dx, ch / 2 + 11 + dy};
}

// Outline points 1, 3 and 15 the tracker gives for a face list rectangle in a mode.
void ScriptPoints(const std::array<int32_t, 4>& r, int mode, int32_t* pts) {
  const int in = mode == 2 ? 1 : 0;
  const int cx = (r[0] + r[2]) / 2;
  pts[2 * 1] = cx, pts[2 * 1 + 1] = r[3] - 2 - in;   // chin
  pts[2 * 3] = r[0] + 2 + in, pts[2 * 3 + 1] = r[1] + 6;
  pts[2 * 15] = r[2] - 2 - in, pts[2 * 15 + 1] = r[1] + 8;
}

int32_t Initial(MemHandle mem, void** h, int32_t, int32_t scale, int32_t maxFaces) {
  g_script->initScale = scale;
  g_script->initFaces = maxFaces;
  *h = MMemAlloc(mem, 16);
  if (*h) g_script->live++;
  return *h ? 0 : 4;
}
int32_t Detect(MemHandle, void*, ImageMatrix* image, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  std::lock_guard<std::mutex> g(g_script->m);
  g_script->crops.push_back({image->width, image->height});
  r->nCount = g_script->detected;
  for (int k = 0; k < g_script->detected; ++k) {
    const auto f = ScriptFace(g_script->detected == 1 ? 1 : k, image->width, image->height);
    std::memcpy(r->pRects + 4 * k, f.data(), sizeof(f));
    r->pCodes[k] = g_script->faceCode;
  }
  return g_script->detectCode;
}
int32_t Uninitial(MemHandle mem, void* engine) {
  MMemFree(mem, engine);
  g_script->live--;
  return 0;
}
void* FotCreate(MemHandle mem) {
  void* h = MMemAlloc(mem, 16);
  if (h) g_script->live++;
  return h;
}
int32_t FotSearch(void*, void*, ImageMatrix* image, FaceResult* r, int32_t mode, FaceOutlinePoints* out, int32_t) {
  std::lock_guard<std::mutex> g(g_script->m);
  std::array<int32_t, 4> rect;
  std::memcpy(rect.data(), r->pRects, sizeof(rect));
  g_script->tracks.push_back({rect, r->pCodes[0], mode, image->pitch[0], image->width});
  ScriptPoints(rect, mode, out->pts);
  return 0;
}
void FotRelease(MemHandle mem, void** h) {
  MMemFree(mem, *h);
  *h = nullptr;
  g_script->live--;
}
constexpr RseFaceEngineCalls kScripted = {Initial, Detect, Uninitial, FotCreate, FotSearch, FotRelease};

struct Scripted {
  Script s;
  Scripted() {
    g_script = &s;
    RSE_TestSetFaceEngine(&kScripted);
  }
  ~Scripted() {
    RSE_TestSetFaceEngine(nullptr);
    EXPECT_EQ(s.live.load(), 0);
    g_script = nullptr;
  }
};

using Pool = lumitest::EnginePool;

constexpr int kW = 320, kH = 240;
constexpr double kFocal = 300.0;

// An engine of three frames (yaws 0, 0.35 and -0.3 rad) with their outlines and projected
// images; frames 0 and 1 carry render faces, frame 2 none.
struct Rig {
  Pool outer{24 << 20};
  Pool stage{4 << 20};
  NprsEngine e{};
  NprsFrameRecord frames[3]{};
  NprsProjectedEntry projected[RSE_MAX_FRAMES]{};
  MosaicLayoutRecord layout{};
  ScanRegion outlines[RSE_MAX_FRAMES]{};
  FaceResult projFaces[RSE_MAX_FRAMES]{};
  int32_t projRects[RSE_MAX_FRAMES][32]{};
  int32_t projCodes[RSE_MAX_FRAMES][8]{};
  FaceResult render[2]{};
  int32_t renderRects[2][32]{};
  int32_t renderCodes[2][8]{};

  Rig() {
    e.pMemPool = outer.get();
    e.pStagePool = stage.get();
    e.pFrames = frames;
    e.nMaxImageCount = 3;
    e.nImageCount = 3;
    e.nWidth = kW;
    e.nHeight = kH;
    e.dFocal = kFocal;
    e.nProjection = 1;
    e.pProjected = projected;
    InitSynVariable(&e.lock);
    layout.pEngine = &e;
    layout.pOutlines = outlines;
    layout.pProjectedFaces = projFaces;
    for (int k = 0; k < RSE_MAX_FRAMES; ++k) {
      projFaces[k].pRects = projRects[k];
      projFaces[k].pCodes = projCodes[k];
    }
    const double yaw[3] = {0.0, 0.35, -0.3};
    for (int i = 0; i < 3; ++i) {
      const double c = std::cos(yaw[i]), s = std::sin(yaw[i]);
      const double R[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
      std::memcpy(frames[i].dRotGlobal, R, sizeof(R));
      RSE_CTMMatrixFixedPoint(frames[i].nRotGlobalQ12, R);
      ImageRect bounds{};
      int32_t centre[2];
      ScanRegion region{};
      EXPECT_EQ(MLMCalculateProjectedRectInDst_oneImg(kW, kH, kFocal, R, &bounds, centre, 1.0, nullptr, &region, 0, 1,
                                                      0, nullptr),
                0);
      RSE_SRMReleaseScanRegion(&region, nullptr);
      bounds.left &= ~1, bounds.top &= ~1;
      outlines[i].rcBounds = bounds;
      ImageMatrix* img = nullptr;
      MMMask* mask = nullptr;
      EXPECT_EQ(RSE_SBMAllocImageAndMask(&img, &mask, &bounds, nullptr, PIXFMT_NV21), 0);
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) img->plane[0][y * img->pitch[0] + x] = static_cast<uint8_t>(x * 3 + y);
      std::memset(mask->bits, 0xFF, mask->size);
      projected[i].pBuffer = img;
      projected[i].pMask = mask;
    }
    // Frame 0: two faces; frame 1: one face turned (code 6, folded to 2).
    const int32_t f0[8] = {120, 80, 179, 149, 30, 40, 69, 89}, f1[4] = {150, 60, 199, 119};
    render[0] = FaceResult{renderRects[0], 2, renderCodes[0]};
    std::memcpy(renderRects[0], f0, sizeof(f0));
    renderCodes[0][0] = 1, renderCodes[0][1] = 5;
    render[1] = FaceResult{renderRects[1], 1, renderCodes[1]};
    std::memcpy(renderRects[1], f1, sizeof(f1));
    renderCodes[1][0] = 6;
    frames[0].pFacesRender = &render[0];
    frames[1].pFacesRender = &render[1];
  }
  ~Rig() {
    for (auto& p : projected)
      projtest::ReleaseOwned(static_cast<ImageMatrix*>(p.pBuffer), static_cast<MMMask*>(p.pMask));
    UnSynVariable(&e.lock);
  }
  ImageRect Projected(int i, int k) {
    ImageRect P{};
    RSE_PWSProjectFaceRect(&P, &layout, renderRects[i] + 4 * k, i);
    return P;
  }
  std::vector<int32_t> Outputs(int i) const {
    return std::vector<int32_t>(projRects[i], projRects[i] + 4 * projFaces[i].nCount);
  }
};

const int32_t kAll[3] = {0, 1, 2};

inline int32_t Even(int32_t v) { return v & ~1; }

// The rectangle a face gets when the crop shows no face: the projected face widened by a sixth
// of its width on both sides, half its height upward and a fifth downward, inside the image.
ImageRect Widened(const ImageRect& P, const ImageRect& O) {
  const int pw = P.right - P.left, ph = P.bottom - P.top;
  const int OW = O.right - O.left, OH = O.bottom - O.top;
  return {std::max(Even(P.left - pw / 6), 0), std::max(Even(P.top - ph / 2), 0), std::min(Even(P.right + pw / 6), OW),
          std::min(Even(P.bottom + ph / 5), OH)};
}

// The crop a face is searched in (horizontal sweep), relative to the projected image.
ImageRect Crop(const ImageRect& P, const ImageRect& O) {
  const int pw = P.right - P.left, ph = P.bottom - P.top;
  const int OW = O.right - O.left, OH = O.bottom - O.top;
  ImageRect C{std::max(Even(P.left - pw / 3), 0), std::max(Even(P.top - ph / 2), 0),
              std::min(Even(P.right + pw / 3), OW), std::min(Even(P.bottom + ph / 3), OH)};
  if (C.right - C.left > OW * 85 / 100 || C.bottom - C.top > OH * 85 / 100) C = P;
  return C;
}

TEST(FaceRefineMT, NoFaceInTheCropWidensEveryProjectedFace) {
  Scripted sc;
  Rig rig;
  sc.s.detected = 0;
  rig.projFaces[2].nCount = 5;  // listed without faces: emptied
  ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 0);
  EXPECT_EQ(sc.s.initScale.load(), 8);
  EXPECT_EQ(sc.s.initFaces.load(), 8);
  ASSERT_EQ(rig.projFaces[0].nCount, 2);
  ASSERT_EQ(rig.projFaces[1].nCount, 1);
  EXPECT_EQ(rig.projFaces[2].nCount, 0);
  ASSERT_EQ(sc.s.crops.size(), 3u);
  int task = 0;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < rig.render[i].nCount; ++k, ++task) {
      SCOPED_TRACE(testing::Message() << "frame " << i << " face " << k);
      const ImageRect O = rig.outlines[i].rcBounds;
      const ImageRect P = rig.Projected(i, k);
      ASSERT_FALSE(RSE_SRMIsRectEmpty(&P));
      const ImageRect C = Crop(P, O), want = Widened(P, O);
      EXPECT_EQ(sc.s.crops[task][0], C.right - C.left);
      EXPECT_EQ(sc.s.crops[task][1], C.bottom - C.top);
      const int32_t* r = rig.projRects[i] + 4 * k;
      EXPECT_EQ(r[0], want.left);
      EXPECT_EQ(r[1], want.top);
      EXPECT_EQ(r[2], want.right);
      EXPECT_EQ(r[3], want.bottom);
      EXPECT_EQ(rig.projCodes[i][k], rig.renderCodes[i][k]);
    }
  EXPECT_TRUE(sc.s.tracks.empty());
}

// Three faces in the crop: the one nearest the crop's centre goes to the tracker, as the
// detector gave it, with its folded code, and the crop is handed over with its own pitch; the
// box of the refined points becomes the face, in projected-image coordinates.
TEST(FaceRefineMT, NearestFaceIsTrackedAndItsOutlineBecomesTheRectangle) {
  Scripted sc;
  Rig rig;
  sc.s.detected = 3;
  sc.s.faceCode = 10;  // folded to 3
  const int32_t one[1] = {0};
  ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, one, 1), 0);
  ASSERT_EQ(rig.projFaces[0].nCount, 2);
  ASSERT_EQ(sc.s.tracks.size(), 4u);  // two calls per face
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const ImageRect O = rig.outlines[0].rcBounds;
    const ImageRect C = Crop(rig.Projected(0, k), O);
    const int cw = C.right - C.left, ch = C.bottom - C.top;
    const auto centre = ScriptFace(1, cw, ch);
    for (int call = 0; call < 2; ++call) {
      const Script::Track& t = sc.s.tracks[2 * k + call];
      EXPECT_EQ(t.rect, centre);
      EXPECT_EQ(t.code, 3);
      EXPECT_EQ(t.mode, call == 0 ? 0 : 2);
      EXPECT_EQ(t.width, cw);
      EXPECT_GE(t.pitch, cw);
    }
    // Horizontal sweep, code other than 4: x from points 3 and 15 widened by half their
    // distance, y mirrored about the eyes' mid height and widened by an eighth.
    int32_t p[74] = {};
    ScriptPoints(centre, 2, p);
    const int x1 = p[2], y1 = p[3], x3 = p[6], y3 = p[7], x15 = p[30], y15 = p[31];
    const int q = (y3 + y15) / 2, g = (x15 - x3) / 2, h = (y1 - (2 * q - y1)) / 8;
    (void)x1;
    const int32_t want[4] = {x3 - g + C.left, 2 * q - y1 - h + C.top, x15 + g + C.left, y1 + h + C.top};
    const int32_t* r = rig.projRects[0] + 4 * k;
    for (int j = 0; j < 4; ++j) EXPECT_EQ(r[j], want[j]) << j;
  }
}

// The threaded variant gives what the per-frame refinement gives for the same faces.
TEST(FaceRefineMT, SameRectanglesAsTheRefinementOfOneFrame) {
  for (int detected : {0, 1, 3}) {
    SCOPED_TRACE(detected);
    Scripted sc;
    Rig rig;
    sc.s.detected = detected;
    ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 0);
    // The per-frame call with the engine's own face engines over the same inputs.
    rig.e.pFaceDetect = RSE_SEK_NFD_CreateFaceDetection(rig.outer.get(), 24, 8);
    rig.e.pFotTracker = RSE_SEK_fot_Create(rig.outer.get());
    ASSERT_NE(rig.e.pFaceDetect, nullptr);
    ASSERT_NE(rig.e.pFotTracker, nullptr);
    for (int i = 0; i < 2; ++i) {
      const std::vector<int32_t> mt = rig.Outputs(i);
      int32_t rects[32], codes[8];
      FaceResult one{rects, 0, codes};
      ASSERT_EQ(SBMRefineFaceRects(&one, &rig.layout, static_cast<const ImageMatrix*>(rig.projected[i].pBuffer),
                                   static_cast<const MMMask*>(rig.projected[i].pMask), &rig.render[i], i),
                0);
      ASSERT_EQ(one.nCount, rig.render[i].nCount);
      EXPECT_EQ(std::vector<int32_t>(rects, rects + 4 * one.nCount), mt);
    }
    RSE_SEK_fot_release(&rig.e.pFotTracker);
    RSE_SEK_NFD_FreeFaceDetection(&rig.e.pFaceDetect);
  }
}

// A face reaching past the frame's top-left corner (as detections at the border do) projects
// to a rectangle reaching at least as far as its part inside; a face whose corners have no
// fixed-point coordinate projects to the empty rectangle.
TEST(FaceRefineMT, ProjectedFacesPastTheFrameEdges) {
  Rig rig;
  struct Case {
    const char* what;
    int32_t face[4];
    bool empty;
  };
  const Case cases[] = {
      {"inside", {0, 0, 40, 40}, false},
      {"past the top-left corner", {-6, -6, 40, 40}, false},
      {"corners at the ends of i32", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, true},
      {"right edge far past the frame", {0, 0, 1 << 30, 40}, true},
  };
  ImageRect inside{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRect P{1, 1, 1, 1};
    RSE_PWSProjectFaceRect(&P, &rig.layout, c.face, 0);
    if (c.empty) {
      EXPECT_TRUE(P.left == 0 && P.top == 0 && P.right == 0 && P.bottom == 0);
      continue;
    }
    EXPECT_LT(P.left, P.right);
    EXPECT_LT(P.top, P.bottom);
    if (c.face[0] == 0) {
      inside = P;
    } else {
      EXPECT_LE(P.left, inside.left);
      EXPECT_LE(P.top, inside.top);
    }
  }
}

TEST(FaceRefineMT, RefusalsChangeNothing) {
  Scripted sc;
  Rig rig;
  for (int k = 0; k < 3; ++k) rig.projFaces[k].nCount = 7;
  const int32_t outside[2] = {0, 3}, negative[1] = {-1}, last[1] = {RSE_MAX_FRAMES};
  struct Case {
    const char* what;
    MosaicLayoutRecord* layout;
    const int32_t* frames;
    int32_t count;
  };
  const Case cases[] = {
      {"null layout", nullptr, kAll, 3},    {"null frames", &rig.layout, nullptr, 2},
      {"negative count", &rig.layout, kAll, -1}, {"count above 30", &rig.layout, kAll, 31},
      {"frame beyond the engine's", &rig.layout, outside, 2}, {"negative frame", &rig.layout, negative, 1},
      {"frame 30", &rig.layout, last, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SBMSmallRectFD_MT(c.layout, c.frames, c.count), 2);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.projFaces[k].nCount, 7);
  }
  // A listed frame with faces but without its projected image.
  void* kept = rig.projected[1].pBuffer;
  rig.projected[1].pBuffer = nullptr;
  EXPECT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 2);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.projFaces[k].nCount, 7);
  rig.projected[1].pBuffer = kept;
  EXPECT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 0), 0);
  EXPECT_TRUE(sc.s.crops.empty());
  EXPECT_EQ(rig.outer.Live(), 0);
  EXPECT_EQ(rig.stage.Live(), 0);
}

// A failing detection ends the run with its code; the faces finished before it stay.
TEST(FaceRefineMT, FailingTaskEndsTheRunWithItsCode) {
  Scripted sc;
  Rig rig;
  sc.s.detectCode = 7;
  EXPECT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 7);
  EXPECT_EQ(sc.s.crops.size(), 1u);
  EXPECT_EQ(rig.projFaces[0].nCount, 0);
  EXPECT_EQ(rig.projFaces[1].nCount, 0);
  EXPECT_EQ(rig.outer.Live(), 0);
  EXPECT_EQ(rig.stage.Live(), 0);
}

// Every allocation of either pool failing in turn: a failure code or a finished run, never a
// leak; the detector and its tracker are released every time.
TEST(FaceRefineMT, EveryAllocationFailureIsClean) {
  Scripted sc;
  Rig rig;
  sc.s.detected = 3;
  ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 0);
  const std::vector<int32_t> want0 = rig.Outputs(0), want1 = rig.Outputs(1);
  for (MemMgrEx* pool : {rig.outer.get(), rig.stage.get()}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(n);
      MMemTestResetAllocCount(pool->hMemMgr);
      MMemTestFailAt(pool->hMemMgr, n, 0);
      const int32_t code = SBMSmallRectFD_MT(&rig.layout, kAll, 3);
      const long made = MMemTestAllocCount(pool->hMemMgr);
      MMemTestFailAt(pool->hMemMgr, 0, 0);
      EXPECT_EQ(rig.outer.Live(), 0);
      EXPECT_EQ(rig.stage.Live(), 0);
      EXPECT_EQ(sc.s.live.load(), 0);
      if (made < n) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(rig.Outputs(0), want0);
        EXPECT_EQ(rig.Outputs(1), want1);
        break;
      }
      // A tracker list that cannot be had ends its frame without an error.
      EXPECT_TRUE(code == 4 || code == 0) << code;
      EXPECT_LE(rig.projFaces[0].nCount, 2);
      EXPECT_LE(rig.projFaces[1].nCount, 1);
    }
  }
}

// Under the thread sanitizer: the refinement while another thread allocates and frees in the
// same engine's pools; every run gives the rectangles of a run alone.
TEST(FaceRefineMT, SharesTheEnginesPoolsWithAnotherThread) {
  Scripted sc;
  Rig rig;
  sc.s.detected = 3;
  ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 0);
  const std::vector<int32_t> want0 = rig.Outputs(0), want1 = rig.Outputs(1);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread other([&] {
    std::mt19937 rng(5);
    std::vector<void*> held;
    while (!stop.load()) {
      MemMgrEx* pool = (rng() & 1) ? rig.outer.get() : rig.stage.get();
      void* p = MMemAlloc_EX(pool, 16 + rng() % 4000);
      if (p) {
        std::memset(p, 0x5A, 16);
        held.push_back(p);
      }
      if (held.size() > 32 || (!held.empty() && (rng() & 3) == 0)) {
        void* q = held.back();
        held.pop_back();
        MMemFree_EX(rig.outer.Holds(q) ? rig.outer.get() : rig.stage.get(), q);
      }
      rounds++;
    }
    for (void* q : held)
      MMemFree_EX(rig.outer.Holds(q) ? rig.outer.get() : rig.stage.get(), q);
  });
  // Start the runs only once the other thread is in its loop, so that they overlap even when
  // the thread is slow to be scheduled.
  while (rounds.load() == 0) std::this_thread::yield();
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(SBMSmallRectFD_MT(&rig.layout, kAll, 3), 0);
    EXPECT_EQ(rig.Outputs(0), want0);
    EXPECT_EQ(rig.Outputs(1), want1);
  }
  stop = true;
  other.join();
  EXPECT_GT(rounds.load(), 0);
}

}  // namespace
