// Engine core: the engine context, the copy and queueing of accepted frames on the caller's
// thread, the add-image worker, and the stitch and release that stop it.
#include "SEKEngine.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "SEKFrame.h"
#include "SEKStages.h"
#include "SEKTesting.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKEngine"
#include "SEKLog.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::atomic<RseTestFrameHook> g_frameHook{nullptr};
std::atomic<void*> g_frameHookUser{nullptr};

std::atomic<int32_t> g_skipSteps{0};

int32_t RunHook(int32_t step, int32_t index) {
  RseTestFrameHook hook = g_frameHook.load();
  return hook ? hook(g_frameHookUser.load(), step, index) : 0;
}

// P x m x P with P = [[0, 1, 0], [1, 0, 0], [0, 0, -1]]: x and y exchanged, z negated.
void SwapAxes(const double* m, double* out) {
  const double p[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  double t[9];
  RSE_MTMMatrixMultiple(t, p, m);
  RSE_MTMMatrixMultiple(out, t, p);
}

void Identity(double* m) {
  for (int k = 0; k < 9; ++k) m[k] = (k % 4 == 0) ? 1.0 : 0.0;
}

bool IsEngineFormat(uint32_t f) { return f == PIXFMT_I420 || f == PIXFMT_NV12 || f == PIXFMT_NV21; }

void FreeOuter(NprsEngine* e, void* pp) {
  void** p = static_cast<void**>(pp);
  MMemFree_EX(e->pMemPool, *p);
  *p = nullptr;
}

// Records made before the engine is handed out; freed on an early failure.
void FreeEarlyRecords(NprsEngine* e) {
  if (e->ppRows) FreeOuter(e, &e->ppRows[0]);
  FreeOuter(e, &e->ppRows);
  FreeOuter(e, &e->pRowCounts);
  FreeOuter(e, &e->pRowAnchors);
  FreeOuter(e, &e->pSelects);
  FreeOuter(e, &e->pFrames);
}

// Face lists of every frame record live in the stage pool.
void ReleaseFrameFaces(NprsEngine* e) {
  if (!e->pFrames) return;
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) RSE_NFD_ReleaseFaceResult(&e->pFrames[i].pFaces, e->pStagePool);
}

void ReleaseRenderFaces(NprsEngine* e) {
  if (!e->pFrames) return;
  for (int32_t i = 0; i < e->nMaxImageCount; ++i)
    RSE_NFD_ReleaseFaceResult(&e->pFrames[i].pFacesRender, e->pMemPool);
}

void ReleaseForegroundList(NprsEngine* e) {
  if (e->pFgWeightMaps) {
    for (int i = 0; i < RSE_MAX_FRAMES; ++i) {
      MMemFree_EX(e->pStagePool, e->pFgWeightMaps[i]);
      e->pFgWeightMaps[i] = nullptr;
    }
  }
  FreeOuter(e, &e->pFgWeightMaps);
  FreeOuter(e, &e->pFgWeightCaps);
  FreeOuter(e, &e->pFgWeightWidths);
  FreeOuter(e, &e->pFgWeightHeights);
  e->nFgCount = 0;
}

void ReleaseProjected(NprsEngine* e) {
  if (e->pProjected) {
    for (int i = 0; i < RSE_MAX_FRAMES; ++i) {
      MMemFree_EX(e->pMemPool, e->pProjected[i].pBuffer);
      e->pProjected[i].pBuffer = nullptr;
      e->pProjected[i].pMask = nullptr;
    }
  }
  FreeOuter(e, &e->pProjected);
}

void FreeFrameCopy(NprsEngine* e, int32_t i) {
  ImageMatrix* c = e->pSrcImages[i];
  if (!c) return;
  // A pyramid whose level 0 is this copy's luma must not keep pointing at it.
  if (e->pFrames && i < e->nMaxImageCount) {
    ImageMatrix** pyr = e->pFrames[i].pPyramid;
    if (pyr && pyr[0] && pyr[0]->plane[0] == c->plane[0]) pyr[0]->plane[0] = nullptr;
  }
  const int32_t at = GAT_FindImageIndex(e->pGat, i);
  if (at >= 0) {
    GatImageInfo* info = RSE_GAT_GetImageInfoFromIndex(e->pGat, at);
    if (info && info->pImage == c) info->pImage = nullptr;
  }
  MMemFree_EX(e->pMemPool, c->plane[0]);
  MMemFree_EX(e->pMemPool, c);
  e->pSrcImages[i] = nullptr;
}

// Pyramids still held when the alignment stage did not release them (stage pool).
void ReleaseFramePyramids(NprsEngine* e) {
  if (!e->pFrames) return;
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) NprsReleaseFramePyramid(e, i);
}

void DestroyStagePool(NprsEngine* e) {
  // Pyramids still held go with the pool's block; heap ones are freed first.
  if (!e->pStagePool) ReleaseFramePyramids(e);
  if (e->pFrames)
    for (int32_t i = 0; i < e->nMaxImageCount; ++i) e->pFrames[i].pPyramid = nullptr;
  MMemMgrDestroy_EX(e->pStagePool);
  e->pStagePool = nullptr;
}

// Aligns and projects frame nProcessed; a failure becomes the sticky error.
int32_t ProcessOneFrame(NprsEngine* e) {
  const int32_t index = e->nProcessed;
  int32_t code = RunHook(RSE_TEST_STEP_ALIGN, index);
  const bool skip = g_skipSteps.load() != 0;
  if (code == 0 && !skip) code = RSE_SAMStitchAlignOneRun_GlobalAlign(e);
  if (code == 0 && !e->bTooFewMatches) {
    code = RunHook(RSE_TEST_STEP_PROJECT, index);
    if (code == 0 && !skip) code = RSE_GAT_ProjectOneImg(e, index);
    if (code == 0) e->nProjectedCount = index + 1;
  }
  if (code != 0) {
    RSE_LOG_FAIL("value [%d], count: %d", code, index);
    e->nErrorCode = code;
    return code;
  }
  e->nProcessed = index + 1;
  return 0;
}

// Forgets the frames that an undo dropped after they had been processed.
void ApplyUndos(NprsEngine* e) {
  LockSynVariable(&e->lock);
  if (e->nUndoCount > 0) {
    int32_t m = e->nUndoList[0];
    for (int32_t k = 1; k < e->nUndoCount; ++k)
      if (e->nUndoList[k] < m) m = e->nUndoList[k];
    while (e->nProcessed > m) {
      const int32_t id = e->nProcessed - 1;
      RSE_GAT_RemoveMatchedFeatureList(e->pGat, id);
      RSE_GAT_RemoveImageInfo(e->pGat, id);
      e->nProcessed = id;
    }
    if (e->nProjectedCount > e->nProcessed) e->nProjectedCount = e->nProcessed;
    e->nUndoCount = 0;
  }
  UnLockSynVariable(&e->lock);
}

// The result takes the copy of frame 0 (a stitch of one frame, or the fallback after a
// render that ran out of memory).
int32_t ResultFromFirstFrame(NprsEngine* e, ImageMatrix* result) {
  const ImageMatrix* c = e->pSrcImages[0];
  if (!c) return 2;
  const int64_t bytes = int64_t{c->pitch[0]} * c->height * 3 / 2;
  uint8_t* dst = result->plane[0];
  if (dst && e->pStageBlock && dst == e->pStageBlock) {
    const int64_t room = int64_t{e->nResultBufSize} + 0xA00000 + int64_t{e->nWidth} * e->nHeight / 2;
    if (bytes > room) return 4;
  } else if (!dst) {
    dst = static_cast<uint8_t*>(MMemAlloc_EX(e->pMemPool, static_cast<uint32_t>(bytes)));
    if (!dst) return 4;
    e->pResultBuffer = dst;  // freed with the engine
  } else if (e->pResultBuffer) {
    // The render's buffer (the result may be its crop, a view inside it) holds its canvas,
    // which can be smaller than the first frame: the copy goes to its start if it fits.
    uint8_t* const buf = static_cast<uint8_t*>(e->pResultBuffer);
    if (dst >= buf && dst < buf + (e->nResultBufSize > 0 ? e->nResultBufSize : 0)) {
      if (bytes > e->nResultBufSize) return 4;
      dst = buf;
    }
  }
  MMemCpy(dst, c->plane[0], static_cast<size_t>(bytes));
  result->format = c->format;
  result->width = c->width;
  result->height = c->height;
  result->pitch[0] = c->pitch[0];
  result->pitch[1] = c->pitch[1];
  result->plane[0] = dst;
  result->plane[1] = dst + c->height * c->pitch[0];
  if (c->format == PIXFMT_I420) {
    result->pitch[2] = c->pitch[2];
    result->plane[2] = result->plane[1] + (c->height / 2) * c->pitch[1];
  }
  e->nPanoLength = static_cast<int32_t>(0.5 + 2.0 * e->dFocal * kPi);
  return 0;
}

}  // namespace

// Checks that every plane a frame of a known format needs is there and that each pitch holds
// a row; other formats only need their first plane.
int32_t NprsCheckFrame(const ImageMatrix* img) {
  if (!img || !img->plane[0] || img->width <= 0 || img->height <= 0) return 2;
  FramePlanes planes;
  if (!NprsFramePlanes(img->format, img->width, img->height, &planes)) return 0;
  for (int k = 0; k < planes.count; ++k)
    if (!img->plane[k] || img->pitch[k] < planes.rowBytes[k]) return 2;
  return 0;
}

bool NprsAngleFits(double angle, int32_t w, int32_t h, int32_t refWidth) {
  const double focal = (w > h ? w : h) / (2.0 * std::tan(angle * kPi / 180.0 / 2.0));
  // Positions along the cylinder are Q12 in 32 bits in the outline and the projection (the
  // azimuth times the radius, the line coordinate times 4096): the circle, 2 pi focal pixels,
  // must stay below 2^19 pixels, or a frame's far side saturates and its outline stretches
  // toward 2^19 pixels. Near a half turn the circle gets short: a frame spans at most half of
  // it plus 3 pixels of rounding, and the outline takes a frame within 19 pixels of the whole
  // circle for one around the axis and cuts it in half; half + 3 < circle - 19 needs 44
  // pixels. The reference length is only reported.
  const double circle = 2.0 * kPi * focal, refLength = 0.5 + circle * refWidth / w;
  return circle >= 44.0 && circle < 524288.0 && refLength < 2147483647.0;
}

bool NprsFramePlanes(uint32_t format, int32_t w, int32_t h, FramePlanes* out) {
  const int32_t hw = w / 2 + (w & 1), hh = h / 2;  // (w + 1) / 2 without leaving i32
  switch (format) {
    case PIXFMT_I420:
      *out = {3, {w, hw, hw}, {h, hh, hh}};
      return true;
    case PIXFMT_NV12:
    case PIXFMT_NV21:
      *out = {2, {w, w, 0}, {h, hh, 0}};
      return true;
    case PIXFMT_YUYV:
    case PIXFMT_YVYU:
      *out = {1, {2 * w, 0, 0}, {h, 0, 0}};
      return true;
    default:
      return false;
  }
}

extern "C" {

LUMI_API void RSE_TestSetFrameHook(RseTestFrameHook hook, void* user) {
  g_frameHookUser = user;
  g_frameHook = hook;
}

LUMI_API void RSE_TestSetSkipFrameSteps(int32_t skip) { g_skipSteps = skip; }

LUMI_API int32_t NPRS_Initial(const NprsParams* params, int32_t bVertical, double dViewAngleHorz,
                              double dViewAngleVert, int32_t nFgShiftLimitAlong, int32_t nFgShiftLimitAcross,
                              int32_t nMaxImageCount, int32_t* pnPanoLength, int32_t* pnResultBytes,
                              NprsEngine** ppEngine) {
  if (!params || !pnPanoLength || !pnResultBytes || !ppEngine) return 2;
  const int32_t w = params->nWidth, h = params->nHeight;
  if (int64_t{w} * h != int64_t{params->nRefWidth} * params->nRefHeight) return 2;
  *pnPanoLength = 0;
  *pnResultBytes = 0;
  *ppEngine = nullptr;
  // Sizes the geometry and the pyramids need: three pyramid levels, even 4:2:0 sizes,
  // view angles that give a finite focal length.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || int64_t{w} * h <= 49152 || params->nRefWidth <= 0) return 2;
  // Matching reads pyramid level 2 and the brightness correction the coarsest: three levels
  // at least.
  int32_t levels = 0;
  RSE_SAMCalcPyramidLayer(&levels, w, h);
  if (levels < 3) return 2;
  if (!(dViewAngleHorz > 0.0 && dViewAngleHorz < 180.0) || !(dViewAngleVert > 0.0 && dViewAngleVert < 180.0))
    return 2;
  if (nMaxImageCount < 1 || nMaxImageCount >= RSE_MAX_FRAMES) return 2;
  if (!IsEngineFormat(params->nFormat)) return 3;
  if (!NprsAngleFits(dViewAngleHorz, w, h, params->nRefWidth)) return 2;

  MemMgrEx* pool = params->pMemPool;
  auto* e = static_cast<NprsEngine*>(MMemAlloc_EX(pool, sizeof(NprsEngine)));
  if (!e) return 4;
  MMemSet(e, 0, sizeof(NprsEngine));
  e->pMemPool = pool;
  e->nFormat = params->nFormat;
  e->nWidth = w;
  e->nHeight = h;
  e->nRefWidth = params->nRefWidth;
  e->nRefHeight = params->nRefHeight;
  e->bOneSided = params->bOneSided;
  e->nMaxImageCount = nMaxImageCount;
  e->nDirection = params->nProjectionInit;
  e->nProjection = params->nProjectionInit == 2 ? 2 : 1;
  e->nImageCount = 0;
  e->bVertical = bVertical;

  const uint32_t n = static_cast<uint32_t>(nMaxImageCount);
  e->pFrames = static_cast<NprsFrameRecord*>(MMemAlloc_EX(pool, n * sizeof(NprsFrameRecord)));
  e->pSelects = static_cast<NprsSelectRecord*>(MMemAlloc_EX(pool, n * sizeof(NprsSelectRecord)));
  e->ppRows = static_cast<int32_t**>(MMemAlloc_EX(pool, n * sizeof(int32_t*)));
  if (e->ppRows) {
    MMemSet(e->ppRows, 0, n * sizeof(int32_t*));
    e->ppRows[0] = static_cast<int32_t*>(MMemAlloc_EX(pool, n * n * sizeof(int32_t)));
  }
  e->pRowCounts = static_cast<int32_t*>(MMemAlloc_EX(pool, n * sizeof(int32_t)));
  e->pRowAnchors = static_cast<int32_t*>(MMemAlloc_EX(pool, n * sizeof(int32_t)));
  if (!e->pFrames || !e->pSelects || !e->ppRows || !e->ppRows[0] || !e->pRowCounts || !e->pRowAnchors) {
    FreeEarlyRecords(e);
    MMemFree_EX(pool, e);
    return 4;
  }
  MMemSet(e->pFrames, 0, n * sizeof(NprsFrameRecord));
  MMemSet(e->pSelects, 0, n * sizeof(NprsSelectRecord));
  MMemSet(e->ppRows[0], 0, n * n * sizeof(int32_t));
  for (uint32_t r = 1; r < n; ++r) e->ppRows[r] = e->ppRows[0] + r * n;
  MMemSet(e->pRowCounts, 0, n * sizeof(int32_t));
  MMemSet(e->pRowAnchors, 0, n * sizeof(int32_t));

  const double hfov = dViewAngleHorz * kPi / 180.0, vfov = dViewAngleVert * kPi / 180.0;
  e->dFocal = (w > h ? w : h) / (2.0 * std::tan(hfov / 2.0));
  e->dFocal2 = e->dFocal;
  e->nPanoLength = static_cast<int32_t>(0.5 + 2.0 * kPi * e->dFocal);
  e->dAngleHorz = bVertical ? (kPi - hfov + kPi / 10.0) / 2.0 : hfov;
  e->dAngleVert = vfov;
  const uint32_t f = params->nFormat;
  e->bPlanarLuma = (f >= 0x601 && f <= 0x608) || f == 0x701 || (f >= 0x801 && f <= 0x803);

  int32_t code = RSE_PSMCalcTargetPointersCircle(pool, bVertical, static_cast<float>(vfov),
                                                 static_cast<float>(e->dAngleHorz),
                                                 static_cast<float>(e->dFocal * e->nRefWidth / w), &e->grid);
  if (code != 0) {
    FreeEarlyRecords(e);
    MMemFree_EX(pool, e);
    return code;
  }
  RSE_SAMCalcPyramidLayer(&e->nPyramidLevels, w, h);
  RSE_SAMCalcFASTLayer(e);

  const int64_t k = (nMaxImageCount + 1) / 2 + 1;
  const int64_t cw = bVertical ? w : w * k, ch = bVertical ? h * k : h;
  int64_t bytes = cw * ch * 3 / 2;
  if (bytes > INT32_MAX - 0xA00000 - int64_t{w} * h || InitSynVariable(&e->lock) != 0) {
    RSE_PSMFreeTargetPointCircle(pool, &e->grid);
    FreeEarlyRecords(e);
    MMemFree_EX(pool, e);
    return 4;
  }
  *pnResultBytes = static_cast<int32_t>(bytes);
  e->nResultBufSize = static_cast<int32_t>(bytes);
  *pnPanoLength = static_cast<int32_t>(0.5 + 2.0 * kPi * e->dFocal * e->nRefWidth / w);
  *ppEngine = e;  // from here on the caller releases it, also after a failure below

  e->pFgIndices = static_cast<int32_t*>(MMemAlloc_EX(pool, n * sizeof(int32_t)));
  if (!e->pFgIndices) return 4;
  MMemSet(e->pFgIndices, 0, n * sizeof(int32_t));

  e->pProjected = static_cast<NprsProjectedEntry*>(MMemAlloc_EX(pool, RSE_MAX_FRAMES * sizeof(NprsProjectedEntry)));
  if (!e->pProjected) return 4;
  MMemSet(e->pProjected, 0, RSE_MAX_FRAMES * sizeof(NprsProjectedEntry));
  e->pFgWeightMaps = static_cast<void**>(MMemAlloc_EX(pool, RSE_MAX_FRAMES * sizeof(void*)));
  if (!e->pFgWeightMaps) return 4;
  MMemSet(e->pFgWeightMaps, 0, RSE_MAX_FRAMES * sizeof(void*));
  int32_t** fgArrays[3] = {&e->pFgWeightCaps, &e->pFgWeightWidths, &e->pFgWeightHeights};
  for (int32_t** a : fgArrays) {
    *a = static_cast<int32_t*>(MMemAlloc_EX(pool, RSE_MAX_FRAMES * sizeof(int32_t)));
    if (!*a) return 4;
    MMemSet(*a, 0, RSE_MAX_FRAMES * sizeof(int32_t));
  }
  if (NprsCreateLayout(e) != 0) return 4;

  if (e->nResultBufSize < 0x700000) e->nResultBufSize = 0x700000;
  if (pool) {
    const uint32_t stage = static_cast<uint32_t>(e->nResultBufSize) + 0xA00000u + static_cast<uint32_t>(w * h / 2);
    e->pStageBlock = MMemAlloc_EX(pool, stage);
    if (!e->pStageBlock) return 4;
    e->pStagePool = MMemMgrCreate_EX(e->pStageBlock, static_cast<int32_t>(stage));
    if (!e->pStagePool) return 4;
  } else {
    e->nResultBufSize = 0;
  }
  e->pFaceDetect = RSE_SEK_NFD_CreateFaceDetection(pool, 24, 8);
  if (!e->pFaceDetect) return 4;
  e->pFotTracker = RSE_SEK_fot_Create(e->nResultBufSize < 0xA00000 ? pool : e->pStagePool);
  if (!e->pFotTracker) return 4;
  e->nFgShiftLimitAlong = nFgShiftLimitAlong;
  e->nFgShiftLimitAcross = nFgShiftLimitAcross;
  return 0;
}

LUMI_API int32_t NPRS_AddImage(NprsEngine* e, const ImageMatrix* image, const float R[9], int32_t nOffsetX,
                               int32_t nOffsetY, int32_t nCount) {
  if (!e || !image || !R) {
    RSE_LOG_FAIL("Null pointer!");
    return 2;
  }
  if (const int32_t sticky = e->nErrorCode) return sticky;
  // No frame is added once the worker was told to stop.
  if (e->nState >= NPRS_STATE_STOP) {
    RSE_LOG_FAIL("value [%d]", static_cast<int>(e->nState));
    return 2;
  }
  if (nCount < 1 || nCount > e->nMaxImageCount) {
    RSE_LOG_FAIL("wrong image count [%d]", nCount);
    return 2;
  }
  const int32_t i = nCount - 1;
  FramePlanes planes;
  if (!image->plane[0] || !NprsFramePlanes(image->format, image->width, image->height, &planes)) {
    RSE_LOG_FAIL("no memory");
    return (image->plane[0] && e->pSrcImages[i]) ? 3 : 2;
  }
  if (image->width != e->nWidth || image->height != e->nHeight || image->format != e->nFormat) {
    RSE_LOG_FAIL("Wrong format!");
    RSE_LOG_FAIL("value [%d]", static_cast<int>(image->format));
    return 2;
  }
  if (NprsCheckFrame(image) != 0) {
    RSE_LOG_FAIL("Wrong format!");
    return 2;
  }

  // Copy into slot i: tight rows, the planes one behind the other in one buffer.
  const int32_t w = e->nWidth, h = e->nHeight;
  ImageMatrix* copy = e->pSrcImages[i];
  if (!copy) {
    const bool packed = image->format == PIXFMT_YUYV || image->format == PIXFMT_YVYU;
    const uint32_t bytes = static_cast<uint32_t>(packed ? 2 * w * h : w * h * 3 / 2);
    copy = static_cast<ImageMatrix*>(MMemAlloc_EX(e->pMemPool, sizeof(ImageMatrix)));
    uint8_t* pixels = copy ? static_cast<uint8_t*>(MMemAlloc_EX(e->pMemPool, bytes)) : nullptr;
    if (!pixels) {
      MMemFree_EX(e->pMemPool, copy);
      RSE_LOG_FAIL("no memory");
      return 4;
    }
    MMemSet(copy, 0, sizeof(ImageMatrix));
    copy->format = image->format;
    copy->width = w;
    copy->height = h;
    copy->plane[0] = pixels;
    for (int k = 0; k < planes.count; ++k) {
      copy->pitch[k] = planes.rowBytes[k];
      if (k > 0) copy->plane[k] = copy->plane[k - 1] + planes.rowBytes[k - 1] * planes.rows[k - 1];
    }
    e->pSrcImages[i] = copy;
  }
  for (int k = 0; k < planes.count; ++k) {
    const int32_t row = planes.rowBytes[k];
    if (image->pitch[k] == row) {
      MMemCpy(copy->plane[k], image->plane[k], static_cast<size_t>(row) * planes.rows[k]);
    } else {
      for (int32_t y = 0; y < planes.rows[k]; ++y)
        MMemCpy(copy->plane[k] + y * row, image->plane[k] + static_cast<size_t>(y) * image->pitch[k], row);
    }
  }

  if (e->nImageCount > RSE_MAX_FRAMES - 1 || e->nQueued >= e->nImageCount) {
    RSE_LOG_FAIL("value [%d, %d, %d]", static_cast<int>(e->nQueued), static_cast<int>(e->nImageCount),
                 RSE_MAX_FRAMES);
    return 0;
  }
  if (!e->pFrameEvent) {
    e->pFrameEvent = RSE_MEventCreate(0);
    if (!e->pFrameEvent) {
      RSE_LOG_FAIL("Fails to create event!");
      return 5;
    }
  }

  // The sticky test and the queueing happen under the lock that the worker's last update
  // takes, so a frame is never queued behind a worker that has already ended.
  LockSynVariable(&e->lock);
  if (const int32_t sticky = e->nErrorCode) {
    UnLockSynVariable(&e->lock);
    return sticky;
  }
  const int32_t prevState = e->nState;
  e->nState = NPRS_STATE_QUEUEING;
  double rd[9], r[9];
  for (int k = 0; k < 9; ++k) r[k] = R[k];
  RSE_MTMMatrixMultiple(rd, e->dRefRotInv, r);
  SwapAxes(rd, e->pSelects[i].dPriorRot);
  if (i > 0)
    SwapAxes(e->dCurrRot, e->pFrames[i].dRotPrior);
  else
    Identity(e->pFrames[i].dRotPrior);
  e->ptOffset[i][0] = nOffsetX;
  e->ptOffset[i][1] = nOffsetY;
  e->nQueued = e->nQueued + 1;
  e->nState = NPRS_STATE_RUNNING;
  UnLockSynVariable(&e->lock);
  RSE_MEventSignal(e->pFrameEvent);

  if (e->pWorker) return 0;

  // Start the worker. When it cannot be started the frame is taken off the queue again, so
  // an undo of its selection has nothing left for a worker to forget.
  int32_t code = 0;
  auto* rec = static_cast<NprsWorkerRecord*>(MMemAlloc_EX(e->pStagePool, sizeof(NprsWorkerRecord)));
  if (!rec) {
    RSE_LOG_FAIL("No memory [%d]!", static_cast<int>(sizeof(NprsWorkerRecord)));
    code = 4;
  } else {
    rec->pEngine = e;
    rec->pFrameEvent = e->pFrameEvent;
    rec->pDoneEvent = RSE_MEventCreate(0);
    if (!rec->pDoneEvent) {
      MMemFree_EX(e->pStagePool, rec);
      RSE_LOG_FAIL("Fails to create event!");
      code = 5;
    }
  }
  if (code != 0) {
    LockSynVariable(&e->lock);
    e->nQueued = e->nQueued - 1;
    e->nState = prevState;
    UnLockSynVariable(&e->lock);
    return code;
  }
  e->pWorker = rec;
  e->hWorkerThread = RSE_MThreadCreate(AddImageLoopThread, rec);
  if (!e->hWorkerThread) {
    // The frames stay queued; the next frame tries again.
    e->pWorker = nullptr;
    RSE_MEventDestroy(rec->pDoneEvent);
    MMemFree_EX(e->pStagePool, rec);
    RSE_LOG_FAIL("Fails to create thread!");
    return 0;
  }
  RSE_LOG("Run in MultiThread mode!\n");
  return 0;
}

LUMI_API void* AddImageLoopThread(void* arg) {
  auto* rec = static_cast<NprsWorkerRecord*>(arg);
  if (!rec || !rec->pEngine) return nullptr;
  NprsEngine* e = rec->pEngine;
  for (;;) {
    const int32_t state = e->nState;
    if (state == NPRS_STATE_RELEASED) break;
    if (state == NPRS_STATE_STOP) {
      if (e->nProcessed < e->nQueued && e->nErrorCode == 0) {
        if (ProcessOneFrame(e) != 0) break;
        ApplyUndos(e);
        continue;
      }
      break;
    }
    if (e->nProcessed >= e->nQueued) {
      RSE_MEventWait(rec->pFrameEvent, -1);
      if (e->nProcessed >= e->nQueued) ApplyUndos(e);
      continue;
    }
    if (e->nErrorCode != 0) break;
    if (ProcessOneFrame(e) != 0) break;
    ApplyUndos(e);
  }
  LockSynVariable(&e->lock);
  if (e->nState != NPRS_STATE_RELEASED) {
    e->nState = NPRS_STATE_ENDED;
    e->nQueued = e->nProcessed.load();
    e->nImageCount = e->nProcessed.load();
  }
  UnLockSynVariable(&e->lock);
  RSE_MEventSignal(rec->pDoneEvent);
  return nullptr;
}

LUMI_API int32_t NPRS_SelectUndo(NprsEngine* e, int32_t* pnImageCount) {
  if (!e || !pnImageCount) return 2;
  if (e->nImageCount < 1) return 5;
  LockSynVariable(&e->lock);
  const int32_t n = e->nImageCount - 1;
  e->nImageCount = n;
  *pnImageCount = n;

  // Give the dropped frame's cell and the cells offered after it back to the grid.
  RseTargetGrid& g = e->grid;
  RseGuideRecord* guide = e->pGuide;
  auto state = [&g](int32_t cell, int32_t ring) -> uint8_t* {
    if (!g.pStates || !g.pCounts || ring < 0 || ring >= g.nRings || cell < 0 || cell >= g.pCounts[ring] ||
        !g.pStates[ring])
      return nullptr;
    return &g.pStates[ring][cell];
  };
  if (guide && g.pStates && n < RSE_MAX_FRAMES) {
    if (uint8_t* s = state(guide->frameCells[n][0], guide->frameCells[n][1])) *s = 0;
    for (int32_t t = 0; t < guide->nNextTargets && t < 4; ++t) {
      uint8_t* s = state(g.next[t][0], g.next[t][1]);
      if (s && (*s == 1 || *s == 2)) *s = 0;
    }
    guide->nCurrTarget = -1;
    if (n == 0) {
      if (uint8_t* s = state(0, g.nMidRing)) *s = 1;
      g.next[0][0] = 0;
      g.next[0][1] = g.nMidRing;
      guide->nNextTargets = 1;
      if (g.pDirs && g.pDirs[g.nMidRing])
        for (int k = 0; k < 3; ++k) guide->dDirs[0][k] = g.pDirs[g.nMidRing][k];
    } else {
      NprsSelectRecord& sel = e->pSelects[n];
      guide->nNextTargets = sel.nSavedNextTargets;
      for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 3; ++k) guide->dDirs[t][k] = sel.dSavedDirs[t][k];
        g.next[t][0] = sel.nSavedNext[t][0];
        g.next[t][1] = sel.nSavedNext[t][1];
      }
      sel.nSavedNextTargets = 0;
    }
  }

  if (n < e->nQueued) {
    const int32_t st = e->nState;
    if (e->pWorker && st != NPRS_STATE_ENDED && st != NPRS_STATE_RELEASED) {
      // The worker may have processed them: list each index once for it to forget.
      for (int32_t id = e->nQueued - 1; id >= n; --id) {
        bool listed = false;
        for (int32_t k = 0; k < e->nUndoCount; ++k) listed = listed || e->nUndoList[k] == id;
        if (!listed && e->nUndoCount < RSE_MAX_FRAMES) e->nUndoList[e->nUndoCount++] = id;
      }
    }
    e->nQueued = n;
  }
  UnLockSynVariable(&e->lock);
  if (e->nImageCount == 0) e->nSelectCount = 0;
  return 0;
}

LUMI_API int32_t WaitForDestroyAddImageThread(NprsEngine* e) {
  if (!e) return 0;
  while (e->nState == NPRS_STATE_QUEUEING) sched_yield();
  LockSynVariable(&e->lock);
  // A release stays a release: the worker then ends without the queued frames.
  if (e->nState != NPRS_STATE_RELEASED) e->nState = NPRS_STATE_STOP;
  UnLockSynVariable(&e->lock);
  // Signalling a busy worker too is harmless: it tests the state before every wait.
  if (e->pFrameEvent) RSE_MEventSignal(e->pFrameEvent);
  if (e->pWorker) {
    NprsWorkerRecord* rec = e->pWorker;
    RSE_MEventWait(rec->pDoneEvent, -1);
    RSE_MThreadExit(e->hWorkerThread);
    e->hWorkerThread = 0;
    RSE_MEventDestroy(rec->pDoneEvent);
    MMemFree_EX(e->pStagePool, rec);
    e->pWorker = nullptr;
    RSE_MEventDestroy(e->pFrameEvent);
    e->pFrameEvent = nullptr;
  }
  return 0;
}

LUMI_API int32_t NPRS_Stitch(NprsEngine* e, ImageMatrix* result, int32_t* pnLength, ImageRect* prcResult,
                             RseProgressCallback pfnProgress, void* pProgressData) {
  if (!e) return 2;
  WaitForDestroyAddImageThread(e);
  RSE_SEK_NFD_FreeFaceDetection(&e->pFaceDetect);
  RSE_SEK_fot_release(&e->pFotTracker);

  LockSynVariable(&e->lock);
  e->nImageCount = e->nProjectedCount;
  UnLockSynVariable(&e->lock);
  if (result && e->pStageBlock) result->plane[0] = static_cast<uint8_t*>(e->pStageBlock);
  e->pResultImage = result;
  if (result && result->plane[0]) e->pResultBuffer = result->plane[0];

  int32_t code = 0;
  int32_t n = 0;
  if (!result || !pnLength || !prcResult) {
    code = 2;
  } else {
    result->format = e->nFormat;
    e->pfnProgress = pfnProgress;
    e->pProgressData = pProgressData;
    GAT_ReleaseORB(&e->pOrb);

    const int32_t limit = e->nImageCount;
    while (e->pProjected && n < limit && n < RSE_MAX_FRAMES && e->pProjected[n].pBuffer && e->pProjected[n].pMask) ++n;
    LockSynVariable(&e->lock);
    e->nImageCount = n;
    e->nState = NPRS_STATE_ENDED;
    UnLockSynVariable(&e->lock);
    RSE_LOG(" Stitch start, image count: %d\n", n);

    code = RSE_SAMSetRelations(e);
    if (code != 0) {
      RSE_LOG_FAIL("Alignment fails");
    } else {
      RSE_GAT_ReleaseGlobalAlignment(&e->pGat);
      ReleaseForegroundList(e);
      RSE_ReleaseBodyScanRegionForEachImage(e, e->pLayout, e->pMemPool);
      for (int32_t i = 1; i < n; ++i) FreeFrameCopy(e, i);
      ReleaseFrameFaces(e);
      DestroyStagePool(e);

      if (n == 0) {
        RSE_LOG_FAIL("no source image");
        code = 2;
      } else if (n == 1) {
        RSE_LOG_FAIL("only one image");
        code = ResultFromFirstFrame(e, result);
      } else {
        code = RSE_SBMStitchBlendRun(e);
        if (code == 0) {
          FreeFrameCopy(e, 0);
        } else {
          RSE_LOG_FAIL("stitch");
          if (code == 4 && e->pSrcImages[0] && ResultFromFirstFrame(e, result) == 0)
            RSE_LOG_FAIL("no memory reture the 1st image");
        }
      }
    }
  }
  ReleaseRenderFaces(e);
  e->nState = NPRS_STATE_RELEASED;
  if (pnLength) *pnLength = e->nPanoLength;
  if (prcResult) *prcResult = e->rcResult;
  // A worker failure is reported even though what was projected before it got rendered.
  if (const int32_t sticky = e->nErrorCode) return sticky;
  if (e->bTooFewMatches) return RSE_TOO_FEW_MATCHES;
  return code;
}

LUMI_API int32_t NPRS_Uninitial(NprsEngine** ppEngine) {
  if (!ppEngine || !*ppEngine) return 0;
  NprsEngine* e = *ppEngine;
  LockSynVariable(&e->lock);
  e->nState = NPRS_STATE_RELEASED;
  UnLockSynVariable(&e->lock);
  WaitForDestroyAddImageThread(e);

  ReleaseProjected(e);
  ReleaseForegroundList(e);
  RSE_ReleaseBodyScanRegionForEachImage(e, e->pLayout, e->pMemPool);
  ReleaseFrameFaces(e);
  ReleaseRenderFaces(e);
  ReleaseFramePyramids(e);
  NprsReleaseLayout(e);
  FreeEarlyRecords(e);

  RSE_PSMFreeTargetPointCircle(e->pMemPool, &e->grid);
  RSE_GAT_ReleaseGlobalAlignment(&e->pGat);
  GAT_ReleaseORB(&e->pOrb);
  RSE_SEK_NFD_FreeFaceDetection(&e->pFaceDetect);
  RSE_SEK_fot_release(&e->pFotTracker);
  FreeOuter(e, &e->pFgIndices);
  DestroyStagePool(e);
  UnSynVariable(&e->lock);
  RSE_MEventDestroy(e->pFrameEvent);
  e->pFrameEvent = nullptr;
  // In pool mode the stage block became the result's pixels at the stitch: free it once.
  if (e->pStageBlock == e->pResultBuffer) e->pStageBlock = nullptr;
  FreeOuter(e, &e->pResultBuffer);
  FreeOuter(e, &e->pStageBlock);

  for (int32_t i = 0; i < RSE_MAX_FRAMES; ++i) FreeFrameCopy(e, i);
  ISG_ReleaseImgStorage(&e->pStorage, e->pMemPool);
  MMemFree_EX(e->pMemPool, e);
  *ppEngine = nullptr;
  return 0;
}

LUMI_API int32_t NPRS_AlignImgInSingleThread(NprsEngine* e) {
  if (!e || e->pWorker) return 2;  // the worker owns the queue while it runs
  while (e->nErrorCode == 0 && e->nProcessed < e->nQueued) {
    if (ProcessOneFrame(e) != 0) break;
    ApplyUndos(e);
  }
  return e->nErrorCode;
}

}  // extern "C"

void NprsReleaseFramePyramid(NprsEngine* e, int32_t i) {
  if (!e || !e->pFrames || i < 0 || i >= e->nMaxImageCount) return;
  ImageMatrix** pyr = e->pFrames[i].pPyramid;
  if (!pyr) return;
  // A shared level 0 is the frame copy's luma: only its record goes.
  if (e->bPlanarLuma)
    RSE_MPL_ReleasePyrMem_Y_Save_0(e->pStagePool, pyr, 0, e->nPyramidLevels - 1);
  else
    RSE_MPL_ReleasePyrMem(e->pStagePool, pyr, 0, e->nPyramidLevels - 1);
  MMemFree_EX(e->pStagePool, pyr);
  e->pFrames[i].pPyramid = nullptr;
}

void NprsReleaseFrameCopy(NprsEngine* e, int32_t i) {
  if (e && i >= 0 && i < RSE_MAX_FRAMES) FreeFrameCopy(e, i);
}

extern "C" {

LUMI_API void* ProjectOneImg_Thread_RUN(void* arg) {
  auto* rec = static_cast<NprsProjectThreadRecord*>(arg);
  if (rec && rec->pEngine) rec->nResult = RSE_GAT_ProjectOneImg(rec->pEngine, rec->nIndex);
  return nullptr;
}

}  // extern "C"
