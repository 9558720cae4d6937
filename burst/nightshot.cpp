// Night-shot interface: an engine of the burst engine's layout with a fifth record, whose
// record hooks fill nothing. Its zeroed records make the run end at once: the first
// NLN_ProcessImage stitches an empty result, and every later call reports it again.
#include <cstdint>

#include "burst_internal.h"
#include "lumi_imagematrix.h"
#include "lumi_nightshot.h"
#include "mmem.h"

namespace {

constexpr int64_t kTrackAreaCap = 76800;

// The block cut into five record pools and the engine pool.
struct NightPlan {
  // Byte positions and sizes within the caller's single block. Each size stops 128 bytes short of
  // the next pool's start. The first two pools and the start of the track pool are fixed, so they
  // are not listed here.
  int64_t trackSize, stitchOffset, stitchSize, nightOffset, nightSize, engineOffset;
};

// One byte per pixel for gray, one and a half for the listed 4:2:0 formats, and two for any other:
// 1920x1080 in NV12 takes 3110400 bytes.
int64_t FrameBytes(uint32_t f, int64_t iw, int64_t ih) {
  if (f == PIXFMT_GRAY) return iw * ih;
  if (f == PIXFMT_I420 || f == PIXFMT_YV12 || f == PIXFMT_NV12 || f == PIXFMT_NV21)
    return static_cast<int64_t>(1.5 * static_cast<double>(iw * ih));
  return 2 * iw * ih;
}

// Works in 64 bits throughout and checks the range at the end, because NLN_InitialEngine narrows
// the sizes to int32 afterwards. Dimensions must already be checked as positive.
int32_t MakeNightPlan(const NightShotEngineInitParam* p, NightPlan* plan) {
  const int64_t pw = p->i32PreviewWidth, ph = p->i32PreviewHeight;
  const int64_t iw = p->i32ImageWidth, ih = p->i32ImageHeight;
  const int64_t area = pw * ph;
  // The tracking share grows with the preview only up to the cap: 640x480 has 307200 pixels,
  // counts as 76800, and gives 768000 bytes.
  const int64_t T = 10 * (area < kTrackAreaCap ? area : kTrackAreaCap);
  // The same overlap bands as in the crop functions of the sweep. The pool is sized for the larger
  // of the two directions: 1920x1080 gives 80 * 1080 = 86400 against 96 * 1920 = 184320, so S =
  // 1105920.
  const int64_t oh = ih / 448 * 32 > 80 ? ih / 448 * 32 : 80;
  const int64_t ov = iw / 640 * 32 > 80 ? iw / 640 * 32 : 80;
  const int64_t S = 6 * (oh * ih > ov * iw ? oh * ih : ov * iw);
  const int64_t F = FrameBytes(p->u32ImageFormat, iw, ih);
  plan->trackSize = T + 999872;
  plan->stitchOffset = T + 1205000;
  plan->stitchSize = S - 128;
  plan->nightOffset = T + 1205000 + S;
  // Room for the ring's frames and six more, plus a fixed part.
  plan->nightSize = F * (p->i32RingSize + 6) + 10485632;
  plan->engineOffset = plan->nightOffset + plan->nightSize + 128;
  // The stitch and night offsets lie below the engine offset, so checking that one covers them.
  if (plan->engineOffset > INT32_MAX || plan->trackSize > INT32_MAX || plan->stitchSize > INT32_MAX ||
      plan->nightSize > INT32_MAX)
    return RES_INVALID_ARG;
  return RES_OK;
}

// Bytes of a matrix's block in a format, 0 when it has no size.
int64_t BlockBytes(uint32_t format, int32_t w, int32_t h) {
  if (w < 1 || h < 1) return 0;
  ImageMatrix m = {};
  // The matrix is set up without a buffer or a memory manager, just to have its size computed. A
  // format that is refused counts as 0 bytes.
  if (NPSL_MPL_InitializeMatrix(&m, format, w, h, w, nullptr, 0, 0, nullptr) != RES_OK) return 0;
  int32_t size = 0;
  if (NPSL_MPL_GetPixelBufferSize(&m, &size) != RES_OK) return 0;
  return size;
}

// What the engine pool must hold beyond its manager: the engine record, the result and the
// live preview as the shaping will allocate them.
int64_t EngineNeeds(const NightShotEngineInitParam* p) {
  const int32_t d = p->i32Direction;
  int32_t rw = 0, rh = 0;
  int64_t need = static_cast<int64_t>(sizeof(BurstEngine));
  // Without a valid result shape only the engine record is counted; the shaping step later decides
  // whether the setup fails.
  if (!burst::EngineResultShape(d, p->i32ImageWidth, p->i32ImageHeight, p->i32ResultLength, &rw, &rh)) return need;
  need += BlockBytes(p->u32ImageFormat, rw, rh);
  const int64_t areaH = static_cast<int64_t>(p->i32UIWidthH) * p->i32UIHeightH;
  const int64_t areaV = static_cast<int64_t>(p->i32UIWidthV) * p->i32UIHeightV;
  // With an automatic direction the larger preview counts, and a tie goes to the vertical one:
  // 800x200 has 160000 pixels against 180000 for 300x600, so the vertical size is used.
  const bool vertical = burst::IsVerticalMode(d) || (d == BURST_DIR_AUTO && areaV >= areaH);
  need += vertical ? BlockBytes(p->u32UIFormat, p->i32UIWidthV, p->i32UIHeightV)
                   : BlockBytes(p->u32UIFormat, p->i32UIWidthH, p->i32UIHeightH);
  return need;
}

// Undoes burst::MakeRecord for a record that owns nothing else. An empty slot is skipped, so
// NLN_Initial can call it for all five, however far it got.
template <typename Record>
void FreeZeroedRecord(Record** rec) {
  if (!*rec) return;
  // The manager's handle is stored in the record itself, so it is read out before the record is
  // freed, and the manager goes last.
  MemHandle mem = (*rec)->hMemMgr;
  MMemFree(mem, *rec);
  MMemMgrDestroy(mem);
  *rec = nullptr;
}

void FreeEngineMatrices(BurstEngine* e) {
  // pResultBuffer is set only at the end of a successful setup. If shaping fails earlier, the
  // first plane is the only pointer to the result's memory.
  uint8_t* result = e->pResultBuffer ? e->pResultBuffer : e->stResult.plane[0];
  if (result) MMemFree(e->hMemMgr, result);
  e->pResultBuffer = nullptr;
  // The planes are cleared along with the buffer, so a second call would find nothing to free.
  e->stResult.plane[0] = e->stResult.plane[1] = e->stResult.plane[2] = nullptr;
  if (e->stUIImage.plane[0]) MMemFree(e->hMemMgr, e->stUIImage.plane[0]);
  e->stUIImage.plane[0] = e->stUIImage.plane[1] = e->stUIImage.plane[2] = nullptr;
}

// The engine holds the fifth record under another pointer type; this gives NLN_Initial and
// NLN_Release the slot itself to fill or read.
NightShotRecord** NightSlot(BurstEngine* e) { return reinterpret_cast<NightShotRecord**>(&e->pNightShot); }

}  // namespace

extern "C" {

LUMI_API int32_t NLN_InitialCommonParameterRW(BurstCommonRW*, const NightShotInitParam*) { return RES_OK; }
LUMI_API int32_t NLN_InitialCommonParameterR(BurstCommonR*, const NightShotInitParam*) { return RES_OK; }
LUMI_API int32_t NLN_InitialTrackParameter(BurstTrackRecord*, const NightShotInitParam*) { return RES_OK; }
LUMI_API int32_t NLN_InitialStitchParameter(BurstStitchRecord*, const NightShotInitParam*) { return RES_OK; }
LUMI_API int32_t NLN_InitialNightShotParameter(NightShotRecord*, const NightShotInitParam*) { return RES_OK; }
// The release hooks return success and touch neither the record nor the caller's pointer, so a
// slot stays non-null after its release.
LUMI_API int32_t NLN_ReleaseCommonParameterRW(BurstCommonRW**) { return RES_OK; }
LUMI_API int32_t NLN_ReleaseCommonParameterR(BurstCommonR**) { return RES_OK; }
LUMI_API int32_t NLN_ReleaseTrackParameter(BurstTrackRecord**) { return RES_OK; }
LUMI_API int32_t NLN_ReleaseStitchParameter(BurstStitchRecord**) { return RES_OK; }
LUMI_API int32_t NLN_ReleaseNightShotParameter(NightShotRecord**) { return RES_OK; }

// Makes the five records, each in its own pool, and hands them over only when all exist. On any
// failure the caller's pointers are not written.
LUMI_API int32_t NLN_Initial(const NightShotInitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                             BurstTrackRecord** track, BurstStitchRecord** stitch, NightShotRecord** night) {
  if (!init || !rw || !r || !track || !stitch || !night) return RES_INVALID_ARG;
  if (!init->pMemRW || !init->pMemR || !init->pMemTrack || !init->pMemStitch || !init->pMemNightShot)
    return RES_INVALID_ARG;
  if (init->i32MemRWSize < 1 || init->i32MemRSize < 1 || init->i32MemTrackSize < 1 || init->i32MemStitchSize < 1 ||
      init->i32MemNightShotSize < 1)
    return RES_INVALID_ARG;
  if ((init->i32ImageWidth & 1) || (init->i32ImageHeight & 1)) return RES_INVALID_ARG;

  BurstCommonRW* nrw = nullptr;
  BurstCommonR* nr = nullptr;
  BurstTrackRecord* nt = nullptr;
  BurstStitchRecord* ns = nullptr;
  NightShotRecord* nn = nullptr;
  // Each step runs only while the earlier ones succeeded, so the first error code is the one
  // returned and later records stay null.
  int32_t res = burst::MakeRecord(init->pMemRW, init->i32MemRWSize, &nrw);
  if (res == RES_OK) res = NLN_InitialCommonParameterRW(nrw, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemR, init->i32MemRSize, &nr);
  if (res == RES_OK) res = NLN_InitialCommonParameterR(nr, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemTrack, init->i32MemTrackSize, &nt);
  if (res == RES_OK) res = NLN_InitialTrackParameter(nt, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemStitch, init->i32MemStitchSize, &ns);
  if (res == RES_OK) res = NLN_InitialStitchParameter(ns, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemNightShot, init->i32MemNightShotSize, &nn);
  if (res == RES_OK) res = NLN_InitialNightShotParameter(nn, init);
  if (res != RES_OK) {
    FreeZeroedRecord(&nrw);
    FreeZeroedRecord(&nr);
    FreeZeroedRecord(&nt);
    FreeZeroedRecord(&ns);
    FreeZeroedRecord(&nn);
    return res;
  }
  // The downscale is set in the track record and copied here because other functions, such as
  // dbgGetNPSLTrackInfo, read it from the common record.
  nr->i32TrackDownscale = nt->i32TrackDownscale;
  *rw = nrw;
  *r = nr;
  *track = nt;
  *stitch = ns;
  *night = nn;
  return RES_OK;
}

// Builds the whole engine inside the caller's block, which must outlive it. All size checks come
// before the first write to that block, and *out is set only on success.
LUMI_API int32_t NLN_InitialEngine(const NightShotEngineInitParam* init, BurstEngineHandle* out) {
  if (!init || !out || !init->pMem) return RES_INVALID_ARG;
  if (init->i32PreviewWidth < 1 || init->i32PreviewHeight < 1 || init->i32ImageWidth < 1 ||
      init->i32ImageHeight < 1 || init->i32ResultLength < 1 || init->i32UIWidthH < 1 || init->i32UIHeightH < 1 ||
      init->i32UIWidthV < 1 || init->i32UIHeightV < 1 || init->i32RingSize < 0)
    return RES_INVALID_ARG;
  // Odd image sizes are refused here already, before the block is divided; NLN_Initial repeats the
  // test for its own callers.
  if ((init->i32ImageWidth & 1) || (init->i32ImageHeight & 1)) return RES_INVALID_ARG;
  NightPlan plan;
  int32_t res = MakeNightPlan(init, &plan);
  if (res != RES_OK) return res;
  // The engine pool is what the block leaves after the record pools; it must hold the engine.
  const int64_t engineSize = static_cast<int64_t>(init->i32MemSize) - plan.engineOffset - 128;
  // For a block that is too small engineSize may be negative. The comparison is signed, so this is
  // caught here, before the cast to size_t.
  if (engineSize < EngineNeeds(init)) return RES_NO_MEMORY;

  uint8_t* base = static_cast<uint8_t*>(init->pMem);
  BurstEngine* e = burst::NewEngine(base + plan.engineOffset, static_cast<size_t>(engineSize), init->u32ImageFormat,
                                    init->i32Direction);
  if (!e) return RES_NO_MEMORY;
  // Kept in a local because the error paths still need the manager to free the engine.
  MemHandle mem = e->hMemMgr;

  NightShotInitParam p = {};
  // The fixed pools follow one another with 128 bytes between them: 199872 + 128 = 200000, and
  // 200000 + 4872 + 128 = 205000. These numbers and those in MakeNightPlan depend on each other
  // and must be changed together.
  p.pMemRW = base;
  p.i32MemRWSize = 199872;
  p.pMemR = base + 200000;
  p.i32MemRSize = 4872;
  p.pMemTrack = base + 205000;
  p.i32MemTrackSize = static_cast<int32_t>(plan.trackSize);
  p.pMemStitch = base + plan.stitchOffset;
  p.i32MemStitchSize = static_cast<int32_t>(plan.stitchSize);
  p.pMemNightShot = base + plan.nightOffset;
  p.i32MemNightShotSize = static_cast<int32_t>(plan.nightSize);
  p.i32MaxFrames = 3000;
  p.i32TrackArea = 76800;
  p.i32Direction = init->i32Direction;
  p.i32PreviewWidth = init->i32PreviewWidth;
  p.i32PreviewHeight = init->i32PreviewHeight;
  p.i32ImageWidth = init->i32ImageWidth;
  p.i32ImageHeight = init->i32ImageHeight;
  p.ai32Option[0] = init->ai32Option[0];
  p.ai32Option[1] = init->ai32Option[1];
  p.u32ImageFormat = init->u32ImageFormat;
  p.i32RingSize = init->i32RingSize;
  for (int i = 0; i < 4; ++i) p.ai32Setting[i] = init->ai32Setting[i];
  p.i32Reserved = 0;
  res = NLN_Initial(&p, &e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch, NightSlot(e));
  // NLN_Initial has already freed its own records when it fails, so only the engine is left to
  // free.
  if (res != RES_OK) {
    MMemFree(mem, e);
    return res;
  }

  // Sizes are kept as given; the result scales stay 0.
  e->i32UIWidthH = init->i32UIWidthH;
  e->i32UIHeightH = init->i32UIHeightH;
  e->i32UIWidthV = init->i32UIWidthV;
  e->i32UIHeightV = init->i32UIHeightV;
  e->i32ResultLength = init->i32ResultLength;
  // The formats must be in place before the matrices are shaped.
  e->stUIImage.format = init->u32UIFormat;
  e->stResult.format = init->u32ImageFormat;
  res = burst::ShapeEngineMatrices(e, init->i32Direction, init->i32ImageWidth, init->i32ImageHeight, 1);
  if (res != RES_OK) {
    // Undone in this order because the record slots and the matrices are members of the engine,
    // which therefore goes last.
    NLN_Release(&e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch, NightSlot(e));
    FreeEngineMatrices(e);
    MMemFree(mem, e);
    return res;
  }
  // Remembers the start of the result's memory apart from the plane pointer, so it can be freed
  // even if the plane is moved later.
  e->pResultBuffer = e->stResult.plane[0];
  e->pOutResult = &e->stResult;
  e->pOutUIImage = &e->stUIImage;
  *out = e;
  return RES_OK;
}

// The images are only checked for null and their pixels are not read. The outputs are reported
// even when the stitching gave an error.
LUMI_API int32_t NLN_ProcessImage(BurstEngineHandle e, const ImageMatrix* preview, const ImageMatrix* frame,
                                  const int32_t* /*sensorOffset*/, int32_t command, ImageMatrix** outUIImage,
                                  ImageRect* uiRect, ImageMatrix** outResult, int32_t* outOffset,
                                  int32_t* outDirection, int32_t* outProgress) {
  if (!e || !preview || !frame) return RES_INVALID_ARG;
  BurstCommonRW* rw = e->pCommonRW;
  if (!rw || !e->pCommonR) return RES_INVALID_ARG;
  int32_t code = RES_OK;
  e->pOutResult = &e->stResult;
  e->pOutUIImage = &e->stUIImage;
  // True for 1 and 3, and also for negative odd values, since their remainder is -1. It ends the
  // run by clearing both flags.
  if (command != 0 && command % 2 != 0 && command <= 3) {
    rw->i32Running = 0;
    rw->i32UIActive = 0;
  }
  // The running flag starts at 0 in the zeroed record, so the first call gets here whatever the
  // command.
  if (e->i32Stitched == 0 && rw->i32Running == 0) {
    const int32_t s = NPSL_Stitch(rw, e->pCommonR, &e->stResult);
    // Set whatever the outcome, so stitching is tried once and its error is returned by that call
    // alone.
    e->i32Stitched = 1;
    // Nothing is ever pasted here: the empty result is this engine's normal outcome.
    if (!(s == RES_INVALID_ARG && e->stResult.height == 0)) code = s;
  }
  burst::ReportOutputs(e, outUIImage, uiRect, outResult, outOffset, outDirection, outProgress);
  return code;
}

// All five slot addresses must be given, but a slot may be empty and is then skipped.
LUMI_API int32_t NLN_Release(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                             BurstStitchRecord** stitch, NightShotRecord** night) {
  if (!rw || !r || !track || !stitch || !night) return RES_INVALID_ARG;
  if (*rw) NLN_ReleaseCommonParameterRW(rw);
  if (*r) NLN_ReleaseCommonParameterR(r);
  if (*track) NLN_ReleaseTrackParameter(track);
  if (*stitch) NLN_ReleaseStitchParameter(stitch);
  if (*night) NLN_ReleaseNightShotParameter(night);
  return RES_OK;
}

LUMI_API int32_t NLN_ReleaseEngine(BurstEngineHandle* handle) {
  if (!handle || !*handle) return RES_INVALID_ARG;
  BurstEngine* e = *handle;
  // If this fails the handle stays as it was and nothing has been freed, so the call can be
  // repeated.
  const int32_t res = NLN_Release(&e->pCommonRW, &e->pCommonR, &e->pTrack, &e->pStitch, NightSlot(e));
  if (res != RES_OK) return res;
  FreeEngineMatrices(e);
  // The engine lies in its own pool and is freed after its matrices, since both their pointers and
  // the manager's handle are read from it.
  MMemFree(e->hMemMgr, e);
  *handle = nullptr;
  return RES_OK;
}

LUMI_API int32_t NLN_GetVersionInfo(VersionRecord* out) { return NPSL_GetVersionInfo(out); }

}  // extern "C"
