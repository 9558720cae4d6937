/*
 * Tests the wrappers round the face detector and the face outline tracker: creation, calls, error
 * codes, locking and release, in a memory pool and on the heap. A scripted double takes the
 * engines' place while a Scripted object lives; its static callbacks find their data through one
 * static pointer, so a single Scripted may exist at a time. Wrappers must be made after it and
 * released before it ends, because its destructor takes the table out and expects no live engine
 * handle. Tests without a Scripted use the default engines.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../StitchEngine/SEK/interface_lumisweep.h"
#include "feature_fixtures.h"
#include "lumi_face.h"
#include "lumi_face_outline.h"
#include "lumi_stitch.h"
#include "lumi_stitch_match.h"
#include "log_capture.h"
#include "mem_checks.h"
#include "mmem_testing.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::LogCapture;
using lumitest::LogHas;
using lumitest::TestImage;

namespace {

// A scripted face engine: given rectangles and codes, a given creation code, and a record of
// every overlap of two calls inside it.
struct FaceDouble {
  // Detect reads codes with the index of rects, so codes needs at least as many entries, and
  // neither may outgrow the capacity the result list was created with.
  std::vector<std::array<int32_t, 4>> rects;
  std::vector<int32_t> codes;
  int32_t initCode = 0;
  int32_t detectCode = 0;
  std::atomic<int> inside[2] = {{0}, {0}};  // detector, tracker
  std::atomic<int> overlaps{0};
  std::atomic<int> detections{0};
  // Handles given out by either engine and not yet taken back; one detector and one tracker make
  // 2.
  std::atomic<int> live{0};
  int holdMs = 0;
  MemHandle seenMem = nullptr;

  static FaceDouble* self;

  // Fails the run (through the overlap count) when a second call enters the same engine.
  struct Enter {
    int which;
    explicit Enter(int w) : which(w) {
      // fetch_add gives the count before this call: the first thread in gets 0, a second one
      // arriving meanwhile gets 1 and is recorded as an overlap. Detector and tracker have
      // separate counters, so one running beside the other is no overlap.
      if (self->inside[which].fetch_add(1) != 0) self->overlaps++;
      // Sleeping inside the engine widens the window in which a call that was not serialised would
      // be caught.
      if (self->holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(self->holdMs));
    }
    ~Enter() { self->inside[which]--; }
  };

  static int32_t Initial(MemHandle mem, void** h, int32_t mode, int32_t scale, int32_t maxFaces) {
    Enter in(0);
    // Kept so that Detect can check that it is handed the same memory manager as the creation.
    self->seenMem = mem;
    EXPECT_EQ(mode, 8);
    EXPECT_EQ(scale, 24);
    EXPECT_EQ(maxFaces, 8);
    if (self->initCode != 0) return self->initCode;
    *h = MMemAlloc(mem, 16);  // from the wrapper's private manager
    if (*h) self->live++;
    return *h ? 0 : 4;
  }
  static int32_t Detect(MemHandle mem, void* engine, ImageMatrix*, FaceResult* r, int32_t, int32_t, int32_t,
                        int32_t) {
    Enter in(0);
    EXPECT_EQ(mem, self->seenMem);
    EXPECT_NE(engine, nullptr);
    self->detections++;
    // The list is filled whatever detectCode says, so a test can return an error and still use the
    // faces afterwards.
    r->nCount = static_cast<int32_t>(self->rects.size());
    for (size_t i = 0; i < self->rects.size(); ++i) {
      for (int k = 0; k < 4; ++k) r->pRects[4 * i + k] = self->rects[i][k];
      r->pCodes[i] = self->codes[i];
    }
    return self->detectCode;
  }
  static int32_t Uninitial(MemHandle mem, void* engine) {
    Enter in(0);
    MMemFree(mem, engine);
    self->live--;
    return 0;
  }
  static void* FotCreate(MemHandle mem) {
    Enter in(1);
    // Tracker creation has no return code, so any nonzero initCode shows as a null handle.
    void* h = self->initCode ? nullptr : MMemAlloc(mem, 16);
    if (h) self->live++;
    return h;
  }
  static int32_t FotSearch(void* h1, void* h2, ImageMatrix*, FaceResult* r, int32_t mode, FaceOutlinePoints* out,
                           int32_t) {
    Enter in(1);
    EXPECT_EQ(h1, h2);  // the tracker handle is passed twice
    // Each of the 37 points gets mode + p in both coordinates; with mode 2 the last point, p = 36,
    // becomes (38, 38).
    for (int32_t i = 0; i < r->nCount; ++i)
      for (int p = 0; p < 37; ++p) out[i].pts[2 * p] = out[i].pts[2 * p + 1] = mode + p;
    return 0;
  }
  static void FotRelease(MemHandle mem, void** h) {
    Enter in(1);
    MMemFree(mem, *h);
    *h = nullptr;
    self->live--;
  }
  static constexpr RseFaceEngineCalls kCalls = {Initial, Detect, Uninitial, FotCreate, FotSearch, FotRelease};
};
FaceDouble* FaceDouble::self = nullptr;

struct Scripted {
  FaceDouble d;
  Scripted() {
    // The pointer is set before the table goes in, since the engine callbacks read it on entry.
    FaceDouble::self = &d;
    RSE_TestSetFaceEngine(&FaceDouble::kCalls);
  }
  ~Scripted() {
    RSE_TestSetFaceEngine(nullptr);
    EXPECT_EQ(d.live.load(), 0);
    FaceDouble::self = nullptr;
  }
};

using Pool = lumitest::EnginePool;

TEST(StitchFaceList, CreatedZeroedAndEveryFailureLeavesNothing) {
  Pool pool(64 << 10);
  FaceResult* r = nullptr;
  ASSERT_EQ(RSE_NFD_CreateFaceResult(&r, 8, pool), 0);
  EXPECT_EQ(r->nCount, 0);
  for (int k = 0; k < 32; ++k) EXPECT_EQ(r->pRects[k], 0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(r->pCodes[k], 0);
  RSE_NFD_ReleaseFaceResult(&r, pool);
  EXPECT_EQ(r, nullptr);
  // The first release set r to null, so this call and the next check that a null list and a null
  // address are accepted.
  RSE_NFD_ReleaseFaceResult(&r, pool);
  RSE_NFD_ReleaseFaceResult(nullptr, pool);

  LogCapture log;
  // The creation is repeated with one allocation after another failing; a failed run must leave r
  // null and no block behind, and the last lambda frees the list of the run that succeeds.
  lumitest::ExpectEveryAllocationFailureClean(
      pool.get()->hMemMgr,
      [&] {
        const int32_t code = RSE_NFD_CreateFaceResult(&r, 8, pool);
        if (code != 0) {
          EXPECT_EQ(r, nullptr);
          EXPECT_TRUE(LogHas("no memory!"));
          EXPECT_TRUE(LogHas("StitchEngine/SEK/facedetectionwarpper"));
        }
        return code;
      },
      [&] { RSE_NFD_ReleaseFaceResult(&r, pool); });
  // A pool too small for the rectangles.
  alignas(8) static uint8_t tiny[512];
  MemMgrEx* small = MMemMgrCreate_EX(tiny, sizeof(tiny));
  ASSERT_NE(small, nullptr);
  // 1000 faces need 4000 rectangle numbers, more than 512 bytes can hold at any element size, so
  // creation gives 4, the memory code.
  EXPECT_EQ(RSE_NFD_CreateFaceResult(&r, 1000, small), 4);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(MMemTestLiveBlocks(small->hMemMgr), 0);
  MMemMgrDestroy_EX(small);
  // A zero capacity or a missing output address is an argument error, 2, and not the memory code
  // 4.
  EXPECT_EQ(RSE_NFD_CreateFaceResult(&r, 0, pool), 2);
  EXPECT_EQ(RSE_NFD_CreateFaceResult(nullptr, 8, pool), 2);
}

TEST(StitchFaceWrapper, StandInEnginesFindNoFaceInPoolAndHeapMode) {
  HeapLeakCheck leaks;
  TestImage frame(PIXFMT_NV21, 320, 240);
  frame.FillRandom(1);
  for (int heap = 0; heap < 2; ++heap) {
    SCOPED_TRACE(heap ? "heap" : "pool");
    Pool pool(16 << 20);
    // A null pool selects heap mode; the Pool still exists in that pass, but the wrappers do not
    // get it.
    MemMgrEx* p = heap ? nullptr : pool.get();
    FaceDetection* fd = RSE_SEK_NFD_CreateFaceDetection(p, 24, 8);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->pPool, p);
    ASSERT_NE(fd->pBlock, nullptr);
    if (!heap) {
      EXPECT_TRUE(pool.Holds(fd->pBlock));
    }
    FaceResult* r = nullptr;
    ASSERT_EQ(RSE_NFD_CreateFaceResult(&r, 8, p), 0);
    // The stale count of 3 must be overwritten with 0 by the detection.
    r->nCount = 3;
    EXPECT_EQ(RSE_SEK_NFD_StillImageFaceDetection(fd, frame.get(), r, 0, 0, 0, 0), 0);
    EXPECT_EQ(r->nCount, 0);
    FotTracker* ft = RSE_SEK_fot_Create(p);
    ASSERT_NE(ft, nullptr);
    FaceOutlinePoints out[8];
    EXPECT_EQ(RSE_SEK_fot_search(ft, frame.get(), r, 0, out, 0), 0);
    RSE_SEK_fot_release(&ft);
    EXPECT_EQ(ft, nullptr);
    RSE_SEK_fot_release(&ft);
    RSE_SEK_NFD_FreeFaceDetection(&fd);
    EXPECT_EQ(fd, nullptr);
    RSE_SEK_NFD_FreeFaceDetection(&fd);  // twice is harmless
    RSE_SEK_NFD_FreeFaceDetection(nullptr);
    // A null wrapper: 2, and the result is not touched.
    r->nCount = 5;
    EXPECT_EQ(RSE_SEK_NFD_StillImageFaceDetection(nullptr, frame.get(), r, 0, 0, 0, 0), 2);
    EXPECT_EQ(RSE_SEK_fot_search(nullptr, frame.get(), r, 0, out, 0), 2);
    EXPECT_EQ(r->nCount, 5);
    RSE_NFD_ReleaseFaceResult(&r, p);
  }
  EXPECT_TRUE(frame.GuardsIntact());
}

TEST(StitchFaceWrapper, ScriptedFacesPassThroughAndFailedEnginesLeaveNothing) {
  Pool pool(32 << 20);
  TestImage frame(PIXFMT_NV21, 320, 240);
  frame.FillRandom(2);
  {
    Scripted s;
    s.d.rects = {{10, 20, 60, 90}, {100, 30, 140, 80}};
    s.d.codes = {1, 3};
    s.d.detectCode = 0;
    FaceDetection* fd = RSE_SEK_NFD_CreateFaceDetection(pool, 24, 8);
    ASSERT_NE(fd, nullptr);
    FaceResult* r = nullptr;
    ASSERT_EQ(RSE_NFD_CreateFaceResult(&r, 8, pool), 0);
    EXPECT_EQ(RSE_SEK_NFD_StillImageFaceDetection(fd, frame.get(), r, 0, 0, 0, 0), 0);
    ASSERT_EQ(r->nCount, 2);
    EXPECT_EQ(r->pRects[4 + 2], 140);
    EXPECT_EQ(r->pCodes[1], 3);
    s.d.detectCode = 4;  // an engine code is passed on unchanged
    EXPECT_EQ(RSE_SEK_NFD_StillImageFaceDetection(fd, frame.get(), r, 0, 0, 0, 0), 4);
    FotTracker* ft = RSE_SEK_fot_Create(pool);
    ASSERT_NE(ft, nullptr);
    FaceOutlinePoints out[8] = {};
    // Although the last detection returned 4, it refilled r with two faces, so the tracker writes
    // out[1] too; the value checked is mode 2 plus point 36, which is 38.
    EXPECT_EQ(RSE_SEK_fot_search(ft, frame.get(), r, 2, out, 0), 0);
    EXPECT_EQ(out[1].pts[2 * 36 + 1], 2 + 36);
    RSE_SEK_fot_release(&ft);
    RSE_SEK_NFD_FreeFaceDetection(&fd);
    RSE_NFD_ReleaseFaceResult(&r, pool);
    EXPECT_EQ(s.d.overlaps.load(), 0);
  }
  {
    // Model tables not usable (1), or any other failure: no wrapper, the block is freed.
    Scripted s;
    for (int32_t code : {1, 2, 4}) {
      s.d.initCode = code;
      EXPECT_EQ(RSE_SEK_NFD_CreateFaceDetection(pool, 24, 8), nullptr) << code;
      // The wrapper's block comes from this pool, so a live count of 0 shows that the failed
      // creation gave it back.
      EXPECT_EQ(MMemTestLiveBlocks(pool.get()->hMemMgr), 0);
    }
    // initCode is still 4 from the loop, which makes FotCreate return null.
    EXPECT_EQ(RSE_SEK_fot_Create(pool), nullptr);
    EXPECT_EQ(MMemTestLiveBlocks(pool.get()->hMemMgr), 0);
  }
  // No room for the private block.
  Pool small(3 << 20);
  EXPECT_EQ(RSE_SEK_NFD_CreateFaceDetection(small, 24, 8), nullptr);
  EXPECT_EQ(RSE_SEK_fot_Create(small), nullptr);
}

// The real outline tracker behind the wrapper sees the detector's inclusive rectangles as
// left, top, width, height and its twelve orientation codes folded to the four quarter turns.
TEST(StitchFaceWrapper, OutlineTrackerGetsWidthHeightAndQuarterTurnCodes) {
  Pool pool(32 << 20);
  TestImage frame(PIXFMT_NV21, 320, 240);
  frame.FillRandom(7);
  FaceResult* r = nullptr;
  ASSERT_EQ(RSE_NFD_CreateFaceResult(&r, 8, pool), 0);
  // The last column and row belong to the face: 139 - 40 + 1 = 100 wide for the first, 259 - 180 +
  // 1 = 80 for the second, as whRects below spells out.
  const int32_t rects[2][4] = {{40, 50, 139, 149}, {180, 60, 259, 139}};
  const int32_t codes[2] = {5, 10};  // 30 degrees: upright; 300 degrees: turned the third way
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) r->pRects[4 * i + k] = rects[i][k];
    r->pCodes[i] = codes[i];
  }
  r->nCount = 2;
  FotTracker* ft = RSE_SEK_fot_Create(pool);
  ASSERT_NE(ft, nullptr);
  FaceOutlinePoints viaWrapper[8] = {};
  ASSERT_EQ(RSE_SEK_fot_search(ft, frame.get(), r, 0, viaWrapper, 0), 0);
  RSE_SEK_fot_release(&ft);

  FaceOutlineTracker* direct = fot_create(nullptr);
  ASSERT_NE(direct, nullptr);
  // The same faces in the tracker's own form: code 5 becomes 1 and code 10 becomes 3.
  int32_t whRects[8] = {40, 50, 100, 100, 180, 60, 80, 80}, quarter[2] = {1, 3};
  FaceOutlineList list{whRects, 2, quarter};
  const ImageMatrix* m = frame.get();
  FaceOutlineImage img{m->format, m->plane[0], m->width, m->height, m->pitch[0]};
  FaceOutlinePoints expected[8] = {};
  ASSERT_EQ(fot_search(nullptr, direct, &img, &list, 0, expected, nullptr), 0);
  fot_release(nullptr, &direct);

  // Both arrays start zeroed, so the six entries without a face match too and the whole array can
  // be compared.
  EXPECT_EQ(0, std::memcmp(viaWrapper, expected, sizeof(expected)));
  // Two outlines of nothing but zeros would also be equal; this asks for at least one nonzero
  // coordinate among the 37 points of the first face.
  bool placed = false;
  for (int p = 0; p < 74; ++p) placed = placed || viaWrapper[0].pts[p] != 0;
  EXPECT_TRUE(placed);
  RSE_NFD_ReleaseFaceResult(&r, pool);
  EXPECT_TRUE(frame.GuardsIntact());
}

TEST(StitchFaceWrapper, CallsFromSeveralThreadsNeverEnterTheEngineTwice) {
  Pool pool(32 << 20);
  Scripted s;
  s.d.rects = {{1, 2, 3, 4}};
  s.d.codes = {5};
  s.d.holdMs = 1;
  FaceDetection* fd = RSE_SEK_NFD_CreateFaceDetection(pool, 24, 8);
  FotTracker* ft = RSE_SEK_fot_Create(pool);
  ASSERT_NE(fd, nullptr);
  ASSERT_NE(ft, nullptr);
  TestImage frame(PIXFMT_NV21, 64, 48);
  frame.FillRandom(3);
  std::vector<std::thread> threads;
  // The threads share both wrappers, the pool and the frame's pixels, but each has its own result
  // list, outline array and copies of the image header.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      FaceResult* r = nullptr;
      ASSERT_EQ(RSE_NFD_CreateFaceResult(&r, 8, pool), 0);
      FaceOutlinePoints out[8];
      for (int k = 0; k < 5; ++k) {
        ImageMatrix view = frame.matrix();
        EXPECT_EQ(RSE_SEK_NFD_StillImageFaceDetection(fd, &view, r, 0, 0, 0, 0), 0);
        EXPECT_EQ(RSE_SEK_fot_search(ft, &view, r, 0, out, 0), 0);
      }
      RSE_NFD_ReleaseFaceResult(&r, pool);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.d.detections.load(), 20);
  EXPECT_EQ(s.d.overlaps.load(), 0);
  // Released only after the joins, since the threads use both wrappers.
  RSE_SEK_fot_release(&ft);
  RSE_SEK_NFD_FreeFaceDetection(&fd);
}

TEST(StitchFaceWrapper, EngineMakesBothWrappersAndReleasesThemAtTheStitch) {
  HeapLeakCheck leaks;
  {
    Scripted s;
    // In a caller's block: the detector from the outer pool, and so is the tracker while the
    // planned result stays below 10 MiB.
    std::vector<uint8_t> block(40 << 20);
    RseContext* ctx = nullptr;
    ASSERT_EQ(RSE_Init(&ctx, block.data(), static_cast<int32_t>(block.size()), 0, 60.0f, 45.0f, 256, 200,
                       PIXFMT_NV21, 0, 5),
              0);
    NprsEngine* e = ctx->pEngine;
    ASSERT_NE(e->pFaceDetect, nullptr);
    ASSERT_NE(e->pFotTracker, nullptr);
    EXPECT_EQ(e->pFaceDetect->pPool, e->pMemPool);
    EXPECT_EQ(e->pFotTracker->pPool, e->pMemPool);
    EXPECT_EQ(s.d.live.load(), 2);
    ImageMatrix* result = nullptr;
    // No frame was added and the return code is not checked; what counts here is that both
    // wrappers are released.
    RSE_Stitch(ctx, &result);
    EXPECT_EQ(e->pFaceDetect, nullptr);
    EXPECT_EQ(e->pFotTracker, nullptr);
    // Checked before RSE_Unit, which shows that the stitch itself gave the engines back.
    EXPECT_EQ(s.d.live.load(), 0);
    RSE_Unit(&ctx);
  }
  {
    // Face model tables that cannot be used: 4, and the release of the handle frees the rest.
    Scripted s;
    s.d.initCode = 1;
    RseContext* ctx = nullptr;
    // The engine's own code 1 does not come through: initialisation reports 4.
    EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, 256, 200, PIXFMT_NV21, 0, 5), 4);
    RSE_Unit(&ctx);
    EXPECT_EQ(ctx, nullptr);
  }
}

}  // namespace
