// Face wrappers: each face engine behind a private manager over a private block from an
// engine pool, and a lock held around every call into it (the engines are not re-entrant).
// Also the face lists that detections are handed around in.
#include <atomic>
#include <cstdint>

#include "SEKTesting.h"
#include "lumi_face.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

// Creating a detector or tracker takes a wrapper and a large block from the caller's pool, builds
// a manager over that block, starts the engine with it and sets up the lock last. Detection and
// search then go through a switchable table of function pointers while holding that wrapper's
// lock. Freeing runs backwards: lock, engine, manager, block, wrapper. The free functions do not
// take the lock, so callers must have finished their calls first. Face lists are separate records
// and go back to the pool they were created from.
#define RSE_UNIT "StitchEngine/SEK/facedetectionwarpper"
#include "SEKLog.h"

namespace {

// The block is larger than the area its manager gets: 0x70C800 - 0x700000 leaves 0xC800 = 51200
// bytes outside it, and the tracker's pair leaves the same. An area larger than its block would
// let the manager run past the allocation.
constexpr uint32_t kDetectorBlock = 0x70C800, kDetectorArea = 0x700000;
constexpr uint32_t kTrackerBlock = 0x30C800, kTrackerArea = 0x300000;

int32_t FotSearchCall(void* h1, void* h2, ImageMatrix* image, FaceResult* result, int32_t mode,
                      FaceOutlinePoints* out, int32_t unused) {
  return fot_search(h1, h2, image, result, mode, out, unused);
}

const RseFaceEngineCalls kLibraryEngines = {NFD_InitialFaceEngine, NFD_StillImageFaceDetection,
                                            NFD_UninitialFaceEngine, fot_create, FotSearchCall, fot_release};
// Read afresh at each engine call, so an engine started under one table would be shut down under
// whichever table is set later. Change it while no wrapper exists.
std::atomic<const RseFaceEngineCalls*> g_calls{&kLibraryEngines};

const RseFaceEngineCalls& Calls() { return *g_calls.load(); }

// Wrapper and private block from the pool, the manager over the block's first area bytes.
template <class W>
W* NewWrapper(MemMgrEx* pool, uint32_t blockSize, uint32_t area) {
  auto* w = static_cast<W*>(MMemAlloc_EX(pool, sizeof(W)));
  if (!w) return nullptr;
  MMemSet(w, 0, sizeof(W));
  w->pBlock = MMemAlloc_EX(pool, blockSize);
  if (!w->pBlock) {
    MMemFree_EX(pool, w);
    return nullptr;
  }
  w->pPool = pool;
  // A failed manager creation is not reported here: the wrapper comes back with hMemMgr null, and
  // both create functions test that before starting an engine.
  w->hMemMgr = MMemMgrCreate_ORG(w->pBlock, area);
  return w;
}

template <class W>
void DropWrapper(W* w) {
  // The manager goes before the block it stands on, and the wrapper last because it holds the
  // pointers to both.
  if (w->hMemMgr) MMemMgrDestroy_ORG(w->hMemMgr);
  MMemFree_EX(w->pPool, w->pBlock);
  MMemFree_EX(w->pPool, w);
}

}  // namespace

extern "C" {

LUMI_API void RSE_TestSetFaceEngine(const RseFaceEngineCalls* calls) { g_calls = calls ? calls : &kLibraryEngines; }

LUMI_API int32_t RSE_NFD_CreateFaceResult(FaceResult** ppResult, int32_t nCapacity, MemMgrEx* pool) {
  if (!ppResult) return RES_INVALID_ARG;
  *ppResult = nullptr;
  // The upper bound keeps 16 * n within 32 bits: 2^24 entries need 2^28 bytes of rectangles. The
  // record does not keep the capacity, so the caller has to remember it.
  if (nCapacity < 1 || nCapacity > (1 << 24)) return RES_INVALID_ARG;
  const uint32_t n = static_cast<uint32_t>(nCapacity);
  auto* r = static_cast<FaceResult*>(MMemAlloc_EX(pool, sizeof(FaceResult)));
  auto* rects = static_cast<int32_t*>(MMemAlloc_EX(pool, 16 * n));
  auto* codes = static_cast<int32_t*>(MMemAlloc_EX(pool, 4 * n));
  if (!r || !rects || !codes) {
    MMemFree_EX(pool, r);
    MMemFree_EX(pool, rects);
    MMemFree_EX(pool, codes);
    RSE_LOG_FAIL("no memory!");
    return RES_NO_MEMORY;
  }
  MMemSet(r, 0, sizeof(FaceResult));
  MMemSet(rects, 0, 16 * n);
  MMemSet(codes, 0, 4 * n);
  r->pRects = rects;
  r->pCodes = codes;
  *ppResult = r;
  return RES_OK;
}

LUMI_API void RSE_NFD_ReleaseFaceResult(FaceResult** ppResult, MemMgrEx* pool) {
  if (!ppResult || !*ppResult) return;
  FaceResult* r = *ppResult;
  MMemFree_EX(pool, r->pRects);
  MMemFree_EX(pool, r->pCodes);
  MMemFree_EX(pool, r);
  *ppResult = nullptr;
}

LUMI_API FaceDetection* RSE_SEK_NFD_CreateFaceDetection(MemMgrEx* pool, int32_t nScale, int32_t nMaxFaces) {
  auto* fd = NewWrapper<FaceDetection>(pool, kDetectorBlock, kDetectorArea);
  if (!fd) return nullptr;
  void* engine = nullptr;
  const int32_t code = fd->hMemMgr ? Calls().initial(fd->hMemMgr, &engine, 8, nScale, nMaxFaces) : RES_NO_MEMORY;
  if (code == RES_OK && engine && InitSynVariable(&fd->lock) == 0) {
    fd->hEngine = engine;
    return fd;
  }
  // Reached with a live engine when the lock could not be set up. The engine has to shut down
  // while its manager and block still exist.
  if (code == RES_OK && engine) Calls().uninitial(fd->hMemMgr, engine);
  DropWrapper(fd);
  return nullptr;
}

LUMI_API int32_t RSE_SEK_NFD_StillImageFaceDetection(FaceDetection* fd, ImageMatrix* image, FaceResult* result,
                                                     int32_t a3, int32_t a4, int32_t a5, int32_t a6) {
  // Just the wrapper is checked; image and result go to the engine as given, and its code comes
  // back unchanged.
  if (!fd) return RES_INVALID_ARG;
  LockSynVariable(&fd->lock);
  const int32_t code = Calls().detect(fd->hMemMgr, fd->hEngine, image, result, a3, a4, a5, a6);
  UnLockSynVariable(&fd->lock);
  return code;
}

LUMI_API void RSE_SEK_NFD_FreeFaceDetection(FaceDetection** pfd) {
  if (!pfd || !*pfd) return;
  FaceDetection* fd = *pfd;
  UnSynVariable(&fd->lock);
  if (fd->hMemMgr && fd->hEngine) Calls().uninitial(fd->hMemMgr, fd->hEngine);
  DropWrapper(fd);
  *pfd = nullptr;
}

LUMI_API FotTracker* RSE_SEK_fot_Create(MemMgrEx* pool) {
  auto* ft = NewWrapper<FotTracker>(pool, kTrackerBlock, kTrackerArea);
  if (!ft) return nullptr;
  void* engine = ft->hMemMgr ? Calls().fotCreate(ft->hMemMgr) : nullptr;
  if (engine && InitSynVariable(&ft->lock) == 0) {
    ft->hEngine = engine;
    return ft;
  }
  // Same unwinding as for the detector, except that the tracker's release takes the address of the
  // handle.
  if (engine) Calls().fotRelease(ft->hMemMgr, &engine);
  DropWrapper(ft);
  return nullptr;
}

LUMI_API int32_t RSE_SEK_fot_search(FotTracker* ft, ImageMatrix* image, FaceResult* result, int32_t nMode,
                                    void* pOut, int32_t a5) {
  if (!ft) return RES_INVALID_ARG;
  LockSynVariable(&ft->lock);
  // The one engine handle fills both handle parameters of the table entry.
  const int32_t code =
      Calls().fotSearch(ft->hEngine, ft->hEngine, image, result, nMode, static_cast<FaceOutlinePoints*>(pOut), a5);
  UnLockSynVariable(&ft->lock);
  return code;
}

LUMI_API void RSE_SEK_fot_release(FotTracker** pft) {
  if (!pft || !*pft) return;
  FotTracker* ft = *pft;
  UnSynVariable(&ft->lock);
  if (ft->hMemMgr && ft->hEngine) Calls().fotRelease(ft->hMemMgr, &ft->hEngine);
  DropWrapper(ft);
  *pft = nullptr;
}

}  // extern "C"
