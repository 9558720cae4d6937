// Stitch engine API: the handle, the acceptance tests of offered frames, the offset-to-rotation
// conversion, and the hand-over to the engine core.
#include "interface_lumisweep.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SEKDebug.h"
#include "SEKFrame.h"
#include "SEKFrameReport.h"
#include "lumi_sweep.h"
#include "mmem.h"

// Sets up a sweep context, filters offered frames, turns their pixel offsets into rotations and
// passes accepted ones to the engine. The order of calls is RSE_Init, RSE_AddImage per frame,
// RSE_Stitch, then RSE_Unit, which is also due when RSE_Init fails but leaves a handle. The
// context owns the pool, the engine and the result descriptor, so a stitched result must be used
// before RSE_Unit. Return code 0 means success, but it also covers frames that were passed over;
// what became of a frame goes to the report.
#define RSE_UNIT "StitchEngine/SEK/interface_lumisweep"
#include "SEKLog.h"

namespace {

constexpr int32_t kMaxImages = 29;
constexpr int32_t kFgShiftAlong = 120;
constexpr int32_t kFgShiftAcross = 100;

// Pool, context and result descriptor of a context that never reached the caller.
void DropContext(RseContext* ctx, MemMgrEx* pool) {
  // The pool has to go last, because the engine parts, the descriptor and the context are handed
  // back to it first.
  RSE_ReleaseNPRSContext(ctx);
  MMemFree_EX(pool, ctx);
  MMemMgrDestroy_EX(pool);
}

// The acceptance tests of an offered frame, in their order, and its hand-over; *state says what
// became of the frame for its report.
int32_t OfferFrame(RseContext* ctx, ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY, int32_t* state) {
  *state = RSE_FRAME_REFUSED;
  if (!ctx || NprsCheckFrame(image) != 0) return 2;
  const int32_t w = ctx->params.nWidth, h = ctx->params.nHeight;
  // Measures drift across the sweep: X for a vertical sweep, Y for a horizontal one. Widening
  // first lets the absolute value of the lowest 32-bit number fit.
  const int64_t across = ctx->bVertical ? std::llabs(int64_t{nOffsetX}) : std::llabs(int64_t{nOffsetY});
  // Drift beyond half the frame ends the sweep for good. At height 480 an offset of 240 passes and
  // 241 sets bStopped, after which later frames are passed over even if they come back into the
  // band.
  if (across > (ctx->bVertical ? w / 2 : h / 2)) {
    ctx->bStopped = 1;
    *state = RSE_FRAME_OUT_OF_BAND;
    return 0;
  }
  if (ctx->bStopped) {
    *state = RSE_FRAME_OUT_OF_BAND;
    return 0;
  }
  if (g_bDumpImage > 0) RSE_DumpFrame(image, nOffsetX, nOffsetY, ctx->fViewAngleHorz, ctx->fViewAngleVert);
  // A zero offset is accepted for the first frame, which has nothing to move against, and skipped
  // once a frame has been selected.
  if (ctx->nImageCount > 0 && nOffsetX == 0 && nOffsetY == 0) {
    *state = RSE_FRAME_NO_MOTION;
    return 0;
  }
  if (ctx->nImageCount >= ctx->nMaxImageCount) {
    RSE_LOG_FAIL("too much images");
    *state = RSE_FRAME_PAST_PLAN;
    return 2;
  }
  if (image->format != PIXFMT_I420 && image->format != PIXFMT_NV12 && image->format != PIXFMT_NV21) return 3;

  // The tracker's offset as a camera rotation, in single precision.
  const float hfov = ctx->fViewAngleHorz * 3.1415925f / 180.0f;
  // Focal length in pixels, taken from the longer side: 640 x 480 at 60 degrees gives 640 / (2 *
  // tan 30°), about 554. An X offset of 55 then becomes an angle of about -0.099 radians.
  const float f = static_cast<float>((w > h ? w : h) / (2.0 * std::tan(hfov / 2.0)));
  const float a = -static_cast<float>(nOffsetX) / f;
  // A vertical sweep takes the true arctangent of the Y offset, a horizontal one the plain ratio;
  // the two agree closely just for small offsets.
  const float b = ctx->bVertical ? static_cast<float>(std::atan2(static_cast<double>(nOffsetY), static_cast<double>(f)))
                                 : static_cast<float>(nOffsetY) / f;
  const float ca = static_cast<float>(std::cos(static_cast<double>(a)));
  const float sa = static_cast<float>(std::sin(static_cast<double>(a)));
  const float cb = static_cast<float>(std::cos(static_cast<double>(b)));
  const float sb = static_cast<float>(std::sin(static_cast<double>(b)));
  const float rx[9] = {1, 0, 0, 0, ca, -sa, 0, sa, ca};
  const float ry[9] = {cb, 0, sb, 0, 1, 0, -sb, 0, cb};
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float t[9], R[9];
  RSE_MatrixMultiply3x3(ry, id, t);
  // R is rx times ry, so on a column vector the turn by b acts first and the turn by a second.
  // Swapping the factors gives a different rotation.
  RSE_MatrixMultiply3x3(rx, t, R);

  int32_t selected = 0;
  // Selection gets the frame count by address, so from here on a failed hand-over must be undone
  // to keep count and engine in step.
  int32_t code = NPRS_SelectFrames(ctx->pEngine, 0, R, &selected, &ctx->nImageCount, &ctx->guide);
  if (code != 0) return code;
  // Selection takes every frame unless an earlier frame failed in the worker.
  if (!selected) {
    *state = RSE_FRAME_ENGINE_FAILED;
    return ctx->pEngine->nErrorCode;
  }
  code = NPRS_AddImage(ctx->pEngine, image, R, nOffsetX, nOffsetY, ctx->nImageCount);
  if (code != 0)
    NPRS_SelectUndo(ctx->pEngine, &ctx->nImageCount);
  else
    *state = RSE_FRAME_PENDING;
  return code;
}

}  // namespace

extern "C" {

LUMI_API int32_t RSE_GetVersion(RseVersionRecord* v) {
  if (!v) return 2;
  MMemSet(v, 0, sizeof(*v));
  v->nMajor = 1;
  v->nMinor = 4;
  v->nRevision = 12012;
  v->nBuild = 114;
  MMemCpy(v->szDate, "05/29/2015", 11);
  // The record was zeroed and the copy stops one byte short of the field, so the text ends in a
  // zero byte even when cut.
  std::strncpy(v->szVersion, "Norvell_Lumisweep_Roamshot_1.4.12012.114", sizeof(v->szVersion) - 1);
  std::strncpy(v->szNotice, "Lumisweep stitch engine", sizeof(v->szNotice) - 1);
  return 0;
}

LUMI_API char* SetCurrTimeStamp_db(const char* text) {
  size_t n = 0;
  // Text longer than the shared buffer is cut to leave room for the terminator, and null gives an
  // empty string. The returned pointer is the buffer itself, so the next call overwrites it.
  if (text)
    while (n < sizeof(g_curr_path_db) - 1 && text[n]) ++n;
  if (n) MMemCpy(g_curr_path_db, text, n);
  g_curr_path_db[n] = '\0';
  return g_curr_path_db;
}

LUMI_API int32_t RSE_DefaultProgressCallback(int32_t, void*) { return 0; }

LUMI_API void RSE_MatrixMultiply3x3(const float a[9], const float b[9], float c[9]) {
  // Collecting the product in t lets c be the same array as a or b. The order of the three
  // summands affects float rounding, so keep it if results must stay identical.
  float t[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      t[3 * i + j] = (a[3 * i + 1] * b[3 + j] + a[3 * i] * b[j]) + a[3 * i + 2] * b[6 + j];
  for (int k = 0; k < 9; ++k) c[k] = t[k];
}

// Empties the context but leaves the record and its pool to the caller, which needs both
// afterwards. RSE_Unit and DropContext rely on that.
LUMI_API void RSE_ReleaseNPRSContext(RseContext* ctx) {
  if (!ctx) return;
  NPRS_Uninitial(&ctx->pEngine);
  MemMgrEx* pool = ctx->params.pMemPool;
  for (double*& p : ctx->guide.pFramePoints) {
    MMemFree_EX(pool, p);
    p = nullptr;
  }
  MMemFree_EX(pool, ctx->pResultImage);
  ctx->pResultImage = nullptr;
  ctx->nImageCount = 0;
}

LUMI_API int32_t RSE_Init(RseContext** pHandle, void* pMemBlock, int32_t nMemSize, int32_t bVertical,
                          float fViewAngleHorz, float fViewAngleVert, int32_t nWidth, int32_t nHeight,
                          uint32_t nFormat, int32_t bOneSided, int32_t nMaxImageCount) {
  RseVersionRecord version;
  RSE_GetVersion(&version);
  RSE_LOG("RSE Build No. %d\n", static_cast<int>(version.nBuild));
  if (!pHandle) return 2;
  *pHandle = nullptr;
  // Bad arguments give 2, a wrong format 3 and lack of memory 4. The angle tests below are written
  // as negated ranges so that NaN is refused too. The area must exceed 49152 pixels: 256 x 192 is
  // refused, 258 x 192 passes this test.
  if (nMaxImageCount > kMaxImages) {
    RSE_LOG_FAIL("nMaxImageCount should be less than %d!", kMaxImages + 1);
    return 2;
  }
  // Geometry the engine can work with: a finite focal length, even 4:2:0 sizes and frames
  // large enough for three pyramid levels.
  if (nMaxImageCount < 1 || !(fViewAngleHorz > 0.0f && fViewAngleHorz < 180.0f) ||
      !(fViewAngleVert > 0.0f && fViewAngleVert < 180.0f) || nWidth <= 0 || nHeight <= 0 || (nWidth & 1) ||
      (nHeight & 1) || int64_t{nWidth} * nHeight <= 49152 || !NprsAngleFits(fViewAngleHorz, nWidth, nHeight, nWidth))
    return 2;
  if (nFormat != PIXFMT_I420 && nFormat != PIXFMT_NV12 && nFormat != PIXFMT_NV21) return 3;

  MemMgrEx* pool = nullptr;
  if (pMemBlock) {
    pool = MMemMgrCreate_EX(pMemBlock, nMemSize);
    if (!pool) return 4;
  } else {
    RSE_LOG_FAIL("run in dynamic mem mode");
  }
  auto* ctx = static_cast<RseContext*>(MMemAlloc_EX(pool, sizeof(RseContext)));
  if (!ctx) {
    MMemMgrDestroy_EX(pool);
    RSE_LOG_FAIL("init fails. buffer size:%d\n", nMemSize);
    return 4;
  }
  // Zeroing comes before the first step that can fail, so DropContext finds null for parts not yet
  // built. It also reads the pool from params, which is why that is set early.
  MMemSet(ctx, 0, sizeof(RseContext));
  ctx->pMemBlock = pMemBlock;
  ctx->nMemSize = nMemSize;
  ctx->params.pMemPool = pool;
  ctx->params.nWidth = ctx->params.nRefWidth = nWidth;
  ctx->params.nHeight = ctx->params.nRefHeight = nHeight;
  ctx->params.nFormat = nFormat;
  ctx->params.nProjectionInit = 2;
  ctx->pfnProgress = RSE_DefaultProgressCallback;
  ctx->pProgressData = nullptr;

  ctx->pResultImage = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, sizeof(ImageMatrix)));
  if (!ctx->pResultImage) {
    DropContext(ctx, pool);
    RSE_LOG_FAIL("init fails. buffer size:%d\n", nMemSize);
    return 4;
  }
  MMemSet(ctx->pResultImage, 0, sizeof(ImageMatrix));
  ctx->pResultImage->format = nFormat;

  ctx->params.bOneSided = bOneSided;
  ctx->nFgShiftLimitAlong = kFgShiftAlong;
  ctx->nFgShiftLimitAcross = kFgShiftAcross;
  ctx->fViewAngleHorz = fViewAngleHorz;
  ctx->fViewAngleVert = fViewAngleVert;
  ctx->bVertical = bVertical;
  ctx->nMaxImageCount = nMaxImageCount;
  RseDumpPrepare();

  *pHandle = ctx;  // also on failure below: RSE_Unit releases what was built
  // The report opens before the engine starts, so it is already there if the start fails; RSE_Unit
  // closes it.
  RseReportOpen(ctx);
  const int32_t code = NPRS_Initial(&ctx->params, bVertical, fViewAngleHorz, fViewAngleVert, kFgShiftAlong,
                                    kFgShiftAcross, nMaxImageCount, &ctx->nPanoLength, &ctx->nResultBytes,
                                    &ctx->pEngine);
  if (code == 0)
    RSE_LOG("Init Ok. buffer size:%d \n", nMemSize);
  else
    RSE_LOG_FAIL("Init fails. buffer size:%d, rval = %d\n", nMemSize, code);
  return code;
}

LUMI_API int32_t RSE_AddImage(RseContext* ctx, ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY) {
  int32_t state = RSE_FRAME_REFUSED;
  const int32_t code = OfferFrame(ctx, image, nOffsetX, nOffsetY, &state);
  // The frame's index is the count after selection minus one, so the first accepted frame gets 0.
  // A null context cannot reach the pending state, so the count is not read through it.
  RseReportOffer(ctx, state, state == RSE_FRAME_PENDING ? ctx->nImageCount - 1 : -1, nOffsetX, nOffsetY, code);
  return code;
}

LUMI_API int32_t RSE_Stitch(RseContext* ctx, ImageMatrix** ppResult) {
  if (ppResult) *ppResult = nullptr;
  if (!ctx || !ppResult) return 2;
  // The code and the image are reported separately: *ppResult stays null for an empty result even
  // if the code is 0, so callers should check both. The image is the context's own descriptor.
  const int32_t code = NPRS_Stitch(ctx->pEngine, ctx->pResultImage, &ctx->nStitchLength, &ctx->rcResult,
                                   ctx->pfnProgress, ctx->pProgressData);
  ImageMatrix* r = ctx->pResultImage;
  if (!r || r->width == 0 || r->height == 0 || !r->plane[0]) {
    RSE_LOG_FAIL("empty result image");
  } else {
    *ppResult = r;
  }
  return code;
}

LUMI_API void RSE_Unit(RseContext** pHandle) {
  if (pHandle && *pHandle) {
    RseContext* ctx = *pHandle;
    RseReportClose(ctx);
    // The pool pointer lives inside the context and has to be read before the context is freed.
    MemMgrEx* pool = ctx->params.pMemPool;
    RSE_ReleaseNPRSContext(ctx);
    MMemFree_EX(pool, ctx);
    MMemMgrDestroy_EX(pool);
    *pHandle = nullptr;
  }
  RSE_LOG("RSE_Unit\n");
}

}  // extern "C"
