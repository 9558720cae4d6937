// The four run records of the burst engine: creation over the caller's pools, defaults,
// tuning and release.
#include <cstdint>

#include "burst_internal.h"
#include "lumi_imagematrix.h"
#include "lumi_tasks.h"
#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Floor for the per-frame arrays, so even a small or zero frame limit gets 3000 entries.
constexpr int32_t kMinArrayEntries = 3000;
constexpr int32_t kTaskWorkers = 4;
// Pixel count the tracking image aims at. 320 x 240 meets it exactly.
constexpr int32_t kDefaultTrackArea = 76800;
// History length in entries. The array behind it holds two integers per entry.
constexpr int32_t kDefaultWarnHistory = 15;

// Sizes the per-frame arrays of both the common and the stitch record, so they have the same
// length: a limit of 100 gives 3000 entries, a limit of 5000 gives 5000.
int32_t ArrayEntries(const BurstInitParam* init) {
  return init->i32MaxFrames > kMinArrayEntries ? init->i32MaxFrames : kMinArrayEntries;
}

// Allocates an array when the slot is empty; zeroes it in both cases.
template <typename T>
bool PrepareArray(T** slot, int64_t entries, MemHandle mem) {
  // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
  // For 4-byte elements the largest accepted count is 536870911.
  if (entries < 0 || entries > INT32_MAX / static_cast<int64_t>(sizeof(T))) return false;
  const size_t bytes = static_cast<size_t>(entries) * sizeof(T);
  // Only the pointer is known here, not the size of the block behind it, so a block that is reused
  // must hold at least `entries` elements.
  if (!*slot) *slot = static_cast<T*>(MMemAlloc(mem, bytes));
  if (!*slot) return false;
  MMemSet(*slot, 0, bytes);
  return true;
}

// Takes the address of the slot so that it ends up null, which makes a later PrepareArray allocate
// afresh.
template <typename T>
void FreeArray(T** slot, MemHandle mem) {
  MMemFree(mem, *slot);
  *slot = nullptr;
}

// Tracking factor from the preview area and the pixel budget.
int32_t TrackFactor(int64_t area) {
  // Fixed factors for known preview areas. For 307200 and 2764800 they differ from the rule below,
  // which would give 2 and 6 instead of 4 and 8.
  switch (area) {
    case 5992704: return 10;
    case 2764800: return 8;
    case 1920000:
    case 2073600: return 6;
    case 307200:
    case 921600: return 4;
    default: break;
  }
  // 10 stays in force when no smaller factor fits, that is from an area of 76801 * 81 = 6220881
  // upwards.
  int32_t k = 10;
  for (int32_t c = 2; c <= 9; ++c) {
    // Picks the smallest factor that brings the image down to about 76800 pixels. An area of
    // 500000 is too large for 2 (limit 307204) but fits 3 (limit 691209). Factor 1 is not tried
    // because the caller comes here only with more than 76800 pixels.
    if (area < static_cast<int64_t>(76801) * c * c) {
      k = c;
      break;
    }
  }
  // Moves an odd factor up to the next even one if more than 19200 pixels remain. For 500000 the
  // factor 3 becomes 4, since 500000 / 16 = 31250.
  if ((k & 1) && area / (static_cast<int64_t>(k + 1) * (k + 1)) > 19200) ++k;
  return k;
}

// Block-match trackers accept the direction modes -1 to 5; an engine created with another
// mode keeps it in its records and tracks blocks along any axis.
int32_t BlockMatchMode(int32_t direction) { return (direction >= -1 && direction <= 5) ? direction : -1; }

// Every release: nothing to do for an empty handle; else the record's parts, then the record
// goes back to its manager, the manager ends with it and the handle is cleared.
template <typename Record, typename Parts>
int32_t ReleaseRecord(Record** handle, Parts freeParts) {
  // A null handle address is an error, while an empty handle is a success. Releasing twice is
  // therefore harmless, and NPSL_Initial can release records it has not made yet.
  if (!handle) return RES_INVALID_ARG;
  Record* rec = *handle;
  if (!rec) return RES_OK;
  // The manager handle is stored inside the record, so it is copied out before the record is
  // freed. MMemMgrDestroy still needs it afterwards.
  MemHandle mem = rec->hMemMgr;
  freeParts(rec, mem);
  MMemFree(mem, rec);
  MMemMgrDestroy(mem);
  *handle = nullptr;
  return RES_OK;
}

}  // namespace

extern "C" {

// Puts the shared run state back to its start values. The record must already carry its memory
// manager, which is why NPSL_Initial calls burst::MakeRecord first. The UI images and the seed
// image are left alone.
LUMI_API int32_t NPSL_InitialCommonParameterRW(BurstCommonRW* rw, const BurstInitParam* init) {
  if (!rw || !init) return RES_INVALID_ARG;
  // A second fill keeps the running task engine instead of starting another.
  if (!rw->pTaskEngine) rw->pTaskEngine = mcvParallelInit(rw->hMemMgr, kTaskWorkers);
  rw->i32Direction = init->i32Direction;
  // Dividing first gives about 40 percent of the frame as a multiple of 16: a height of 1080 gives
  // 27 * 16 = 432. The H value limits the height of a horizontal sweep, the V value the width of a
  // vertical one.
  rw->i32MinCrossH = init->i32ImageHeight / 40 * 16;
  rw->i32MinCrossV = init->i32ImageWidth / 40 * 16;
  rw->i32CrossRatioEnable = 1;
  rw->i32UIMode = 1;
  // Stays 1 until NPSL_Stitch clears it together with i32UIActive.
  rw->i32Running = 1;
  rw->i32UIActive = 1;
  rw->i32LoopClosed = 0;
  rw->f32LoopShiftH = 0.0f;
  rw->f32LoopShiftV = 0.0f;
  rw->i32FrameCount = 0;
  rw->i32KeptCount = 0;
  rw->i32AddedCount = 0;
  // With an empty covered rectangle NPSL_CropResultImage reports an empty result, so a run that
  // covers nothing ends in an error.
  rw->stCoveredRect = ImageRect{0, 0, 0, 0};
  rw->stFrameRect = ImageRect{0, 0, 0, 0};
  rw->i32AfterAdd = 0;
  rw->i32AddProgress = 0;
  rw->i32JpgSize = 0;
  rw->stJpgRect = ImageRect{0, 0, 0, 0};
  const int32_t n = ArrayEntries(init);
  // If a later allocation fails, the earlier arrays stay in the record and are freed when the
  // record is released.
  if (!PrepareArray(&rw->pKeptOffsetX, n, rw->hMemMgr) || !PrepareArray(&rw->pKeptOffsetY, n, rw->hMemMgr) ||
      !PrepareArray(&rw->pKeptFlag, n, rw->hMemMgr))
    return RES_NO_MEMORY;
  return RES_OK;
}

// Allocates nothing, so its release has no parts to free. i32TrackDownscale is not set here;
// NPSL_Initial copies it over once the track record has computed it.
LUMI_API int32_t NPSL_InitialCommonParameterR(BurstCommonR* r, const BurstInitParam* init) {
  if (!r || !init) return RES_INVALID_ARG;
  const int32_t pw = init->i32PreviewWidth, ph = init->i32PreviewHeight;
  const int32_t iw = init->i32ImageWidth, ih = init->i32ImageHeight;
  r->i32ImageWidth = iw;
  r->i32ImageHeight = ih;
  // Share of the frame's cross size that CrossSize widens a thinner result to while the ratio rule
  // is on.
  r->f32MinCrossRatioH = 0.4f;
  r->f32MinCrossRatioV = 0.4f;
  r->i32MaxFrames = init->i32MaxFrames;
  r->i32BackMode = 1;
  r->i32OutputMode = 3;
  r->i32SpeedErrorEnable = 1;
  // The speed limits are a tenth of the preview size: a width of 1280 gives 128 pixels.
  r->i32SpeedLimitX = pw / 10;
  r->i32SpeedLimitY = ph / 10;
  r->i32DirectionErrorEnable = 1;
  r->i32SizeRatio = 0;
  // This function can be called without the size checks of NPSL_Initial, so it guards its own
  // divisions. The ratio is then 0.
  if (pw > 0 && ph > 0) {
    // Whole-number ratios, of which the larger counts: 4000 x 3000 over 1280 x 720 gives 3 and 4,
    // so 4.
    const int32_t rx = iw / pw, ry = ih / ph;
    r->i32SizeRatio = rx > ry ? rx : ry;
  }
  r->ai32Unused0[0] = r->ai32Unused0[1] = 0;
  r->i32TuneWord14 = 10;
  r->i32KeepFullLength = 0;
  // Paints the uncovered part of a result kept at full length. NPSL_SetInternalParameter replaces
  // these four bytes.
  r->au8FillColour[0] = 0x28;
  r->au8FillColour[1] = 0x80;
  r->au8FillColour[2] = 0x80;
  r->au8FillColour[3] = 0x00;
  r->i32Repack = 0;
  r->i32ProgressMode = 1;
  r->i32TuneWord15 = 1;
  r->i32SensorMode = 3;
  r->i32DebugFlowMode = 3;
  r->i32Sharpen = 0;
  r->i32SharpenLevel = 40;
  r->i32TuneWord31 = 0;
  r->i32PreviewWidth = pw;
  r->i32PreviewHeight = ph;
  return RES_OK;
}

// Chooses the tracking size first, because the image, the block tracker and the stored downscale
// must agree on it. On a repeated call an existing image or tracker is kept.
LUMI_API int32_t NPSL_InitialTrackParameter(BurstTrackRecord* track, const BurstInitParam* init) {
  if (!track || !init) return RES_INVALID_ARG;
  const int32_t pw = init->i32PreviewWidth, ph = init->i32PreviewHeight;
  // Widened before the multiplication so that large previews do not overflow.
  const int64_t area = static_cast<int64_t>(pw) * ph;
  // The caller's area counts only above 10000 pixels and below half the preview. At 1280 x 720 a
  // value of 200000 is taken, while 500000 is not below 460800 and falls back to 76800.
  const int64_t budget =
      (init->i32TrackArea > 10000 && init->i32TrackArea < area / 2) ? init->i32TrackArea : kDefaultTrackArea;
  MemHandle mem = track->hMemMgr;

  int32_t factor = 1;
  int32_t tw = pw, th = ph;
  uint32_t ownPixels = 0;
  if (area <= budget) {
    ownPixels = 0;  // the frame selection tracks on the preview itself
  } else if (area <= kDefaultTrackArea) {
    // Reached by a small preview with an accepted caller budget, such as 320 x 240 with 20000: the
    // image gets pixels of its own but keeps the full preview size.
    ownPixels = 1;
  } else {
    factor = TrackFactor(area);
    // Both sides are cut to a multiple of 4. A 1600 x 1200 preview has factor 6, giving 266 x 200
    // and then 264 x 200.
    tw = (pw / factor) & ~3;
    th = (ph / factor) & ~3;
    ownPixels = 1;
  }
  track->i32TrackDownscale = factor;
  if (!track->stTrackImage.plane[0]) {
    int32_t res = NPSL_MPL_InitializeMatrix(&track->stTrackImage, PIXFMT_GRAY, tw, th, tw, nullptr, ownPixels, 1, mem);
    if (res != RES_OK) return res;
  }

  track->i32TrackMode = 3;
  track->i32Direction = init->i32Direction;
  if (!track->pBMTracker) {
    // The tracker works at the reduced size. It gets the mapped mode, while i32Direction above
    // keeps the caller's value.
    int32_t res = NPSL_BMTrack_CreateTracker(&track->pBMTracker, tw, th, BlockMatchMode(init->i32Direction), mem);
    if (res != RES_OK) return res;
  }
  track->i32Kept = 0;
  track->f32CarryX = track->f32CarryY = 0.0f;
  for (int i = 0; i < 2; ++i) {
    track->ai32FrameOffset[i] = track->ai32OffsetSinceKept[i] = 0;
    track->ai32Position[i] = track->ai32Extreme[i] = track->ai32OutOffset[i] = 0;
  }
  track->i32DirWarnEnable = 1;
  track->i32BMCheckEnable = 0;
  track->i32Auto360Enable = 0;
  // Entries 0 and 2 derive from the preview height, 1 and 3 from its width.
  // NPSL_SetInternalParameter follows the same layout.
  track->ai32CrossLimit[0] = ph / 10;
  track->ai32CrossLimit[1] = pw / 10;
  track->ai32CrossLimit[2] = ph / 10;
  track->ai32CrossLimit[3] = pw / 10;
  // NPSL_SetInternalParameter may have left a ring of another length. It is dropped here because
  // PrepareArray would reuse it and zero 30 integers whatever its size.
  if (track->pWarnHistory && track->i32WarnHistoryLen != kDefaultWarnHistory) FreeArray(&track->pWarnHistory, mem);
  track->i32WarnHistoryLen = kDefaultWarnHistory;
  track->i32WarnHistoryIndex = 0;
  if (!PrepareArray(&track->pWarnHistory, 2 * kDefaultWarnHistory, mem)) return RES_NO_MEMORY;
  track->i32TrackOption = init->i32TrackOption;
  track->i32FlowLost = 0;
  return RES_OK;
}

// Repeats the direction, image size and cross minimums of the common records, since the stitch
// record keeps its own copies. These have to stay in step when one side is tuned.
LUMI_API int32_t NPSL_InitialStitchParameter(BurstStitchRecord* stitch, const BurstInitParam* init) {
  if (!stitch || !init) return RES_INVALID_ARG;
  const int32_t iw = init->i32ImageWidth, ih = init->i32ImageHeight;
  stitch->i32Reserved0 = 0;
  stitch->i32ImageWidth = iw;
  stitch->i32ImageHeight = ih;
  stitch->i32Direction = init->i32Direction;
  stitch->i32MinCrossH = ih / 40 * 16;
  stitch->i32MinCrossV = iw / 40 * 16;
  // 32 pixels for each full 448 rows or 640 columns, but at least 80. For 1920 x 1080 the height
  // gives 64, raised to 80, and the width gives 96.
  const int32_t oh = ih / 448 * 32, ov = iw / 640 * 32;
  stitch->i32MinOverlapH = oh > 80 ? oh : 80;
  stitch->i32MinOverlapV = ov > 80 ? ov : 80;
  stitch->i32BandLimitH = 32;
  stitch->i32BandLimitV = 32;
  stitch->i32Reserved1 = 1;
  stitch->stCoveredInFrame = ImageRect{0, 0, 0, 0};
  stitch->stCoveredRect = ImageRect{0, 0, 0, 0};
  stitch->stFrameRect = ImageRect{0, 0, 0, 0};
  stitch->stCoveredEdge = ImageRect{0, 0, 0, 0};
  stitch->i32StitchOption = init->i32StitchOption;
  stitch->i32Reserved2 = 0;
  stitch->i32MatchOption = 1;
  stitch->i32MatchMode = 1;
  stitch->ai32TuneWord26[0] = 1;
  stitch->ai32TuneWord26[1] = 0;
  stitch->i32BlendMode = 3;
  stitch->i32Reserved3 = 0;
  const int32_t n = ArrayEntries(init);
  MemHandle mem = stitch->hMemMgr;
  if (!PrepareArray(&stitch->pOffsetX, n, mem) || !PrepareArray(&stitch->pOffsetY, n, mem) ||
      !PrepareArray(&stitch->pFlag, n, mem) || !PrepareArray(&stitch->pFrameRects, n, mem))
    return RES_NO_MEMORY;
  return RES_OK;
}

// Builds the four records in a fixed order, each in its own pool. Argument errors return before
// the output handles are touched; a later failure releases what was built and sets the four
// handles to null.
LUMI_API int32_t NPSL_Initial(const BurstInitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                              BurstTrackRecord** track, BurstStitchRecord** stitch) {
  if (!init || !rw || !r || !track || !stitch) return RES_INVALID_ARG;
  if (!init->pMemRW || !init->pMemR || !init->pMemTrack || !init->pMemStitch) return RES_INVALID_ARG;
  if (init->i32MemRWSize < 1 || init->i32MemRSize < 1 || init->i32MemTrackSize < 1 || init->i32MemStitchSize < 1)
    return RES_INVALID_ARG;
  if ((init->i32ImageWidth & 1) || (init->i32ImageHeight & 1)) return RES_INVALID_ARG;
  // Sizes below 1 would give empty trackers and divisions by zero in every later step.
  if (init->i32ImageWidth < 1 || init->i32ImageHeight < 1 || init->i32PreviewWidth < 1 ||
      init->i32PreviewHeight < 1)
    return RES_INVALID_ARG;

  // Work happens on local handles, so the caller does not see a half-built set.
  BurstCommonRW* nrw = nullptr;
  BurstCommonR* nr = nullptr;
  BurstTrackRecord* nt = nullptr;
  BurstStitchRecord* ns = nullptr;
  // Once a step fails, the remaining ones are skipped and its code is what gets returned. A record
  // has to exist before its defaults are filled in.
  int32_t res = burst::MakeRecord(init->pMemRW, init->i32MemRWSize, &nrw);
  if (res == RES_OK) res = NPSL_InitialCommonParameterRW(nrw, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemR, init->i32MemRSize, &nr);
  if (res == RES_OK) res = NPSL_InitialCommonParameterR(nr, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemTrack, init->i32MemTrackSize, &nt);
  if (res == RES_OK) res = NPSL_InitialTrackParameter(nt, init);
  if (res == RES_OK) res = burst::MakeRecord(init->pMemStitch, init->i32MemStitchSize, &ns);
  if (res == RES_OK) res = NPSL_InitialStitchParameter(ns, init);
  if (res != RES_OK) {
    NPSL_ReleaseCommonParameterRW(&nrw);
    NPSL_ReleaseCommonParameterR(&nr);
    NPSL_ReleaseTrackParameter(&nt);
    NPSL_ReleaseStitchParameter(&ns);
    *rw = nullptr;
    *r = nullptr;
    *track = nullptr;
    *stitch = nullptr;
    return res;
  }
  // The factor is known only after the track record is set up, hence the copy at the end.
  nr->i32TrackDownscale = nt->i32TrackDownscale;
  *rw = nrw;
  *r = nr;
  *track = nt;
  *stitch = ns;
  return RES_OK;
}

// Applies tuning words to records that are already initialised. Many words count only when
// positive and otherwise keep the current setting. Words 4, 11, 18, 19, 20, 22, 23 and 31 are
// stored as they come, zero included, so a caller must fill them in even when nothing should
// change.
LUMI_API int32_t NPSL_SetInternalParameter(const BurstInternalParam* param, BurstCommonRW* rw, BurstCommonR* r,
                                           BurstTrackRecord* track, BurstStitchRecord* stitch) {
  if (!param || !rw || !r || !track || !stitch) return RES_INVALID_ARG;
  const int32_t* w = param->ai32Word;
  track->i32DirWarnEnable = w[4];
  // The ring length and the cross limits are read only when the switch is exactly 1.
  if (track->i32DirWarnEnable == 1) {
    if (w[5] > 0 && w[5] != track->i32WarnHistoryLen) {
      int32_t* ring = nullptr;
      // The new ring is allocated before the old one goes, so on failure the old ring and its
      // length still match. The 64-bit product keeps a huge length from wrapping, and PrepareArray
      // then rejects it.
      if (!PrepareArray(&ring, 2 * static_cast<int64_t>(w[5]), track->hMemMgr)) return RES_NO_MEMORY;
      MMemFree(track->hMemMgr, track->pWarnHistory);
      track->pWarnHistory = ring;
      track->i32WarnHistoryLen = w[5];
      // The old index could lie beyond a shorter ring.
      track->i32WarnHistoryIndex = 0;
    }
    if (w[7] > 0) track->ai32CrossLimit[1] = w[7];
    if (w[8] > 0) track->ai32CrossLimit[0] = track->ai32CrossLimit[2] = w[8];
    if (w[9] > 0) track->ai32CrossLimit[3] = w[9];
  }
  if (w[10] > 0) r->i32OutputMode = w[10];
  r->i32SpeedErrorEnable = w[11];
  if (w[12] > 0) r->i32SpeedLimitX = w[12];
  if (w[13] > 0) r->i32SpeedLimitY = w[13];
  if (w[14] > 0) r->i32TuneWord14 = w[14];
  // One word feeds two records, which keeps their values equal.
  if (w[15] > 0) {
    stitch->i32MatchMode = w[15];
    r->i32TuneWord15 = w[15];
  }
  // Written to both records so that they agree. With the ratio rule off, CrossSize uses the common
  // record's value directly as the result's cross size.
  if (w[16] > 0) rw->i32MinCrossH = stitch->i32MinCrossH = w[16];
  if (w[17] > 0) rw->i32MinCrossV = stitch->i32MinCrossV = w[17];
  rw->i32CrossRatioEnable = w[18];
  r->i32ProgressMode = w[19];
  stitch->i32MatchOption = w[19];
  r->i32KeepFullLength = w[20];
  // Copies the bytes in memory order. On a little-endian machine 0x00808028 gives the default
  // colour 28 80 80 00.
  MMemCpy(r->au8FillColour, &w[21], sizeof r->au8FillColour);
  r->i32Repack = w[22];
  rw->i32UIMode = w[23];
  if (w[26] > 0) stitch->ai32TuneWord26[0] = w[26];
  if (w[27] > 0) stitch->ai32TuneWord26[1] = w[27];
  r->i32TuneWord31 = w[31];
  return RES_OK;
}

LUMI_API int32_t NPSL_ReleaseCommonParameterRW(BurstCommonRW** handle) {
  return ReleaseRecord(handle, [](BurstCommonRW* rw, MemHandle mem) {
    // The engine was created from this record's manager, so it is shut down before that manager is
    // destroyed.
    if (rw->pTaskEngine) {
      mcvParallelUninit(rw->pTaskEngine);
      rw->pTaskEngine = nullptr;
    }
    FreeArray(&rw->pKeptOffsetX, mem);
    FreeArray(&rw->pKeptOffsetY, mem);
    FreeArray(&rw->pKeptFlag, mem);
    // The canvas and the mask are released through hUIMem, not through this record's manager. The
    // seed image is released without a manager handle.
    if (rw->pUICanvas) NPSL_MPL_ReleaseMatrix(&rw->pUICanvas, rw->hUIMem);
    if (rw->pUIMask) NPSL_MPL_ReleaseMatrix(&rw->pUIMask, rw->hUIMem);
    if (rw->pSeedImage) NPSL_MPL_ReleaseMatrix(&rw->pSeedImage, nullptr);
  });
}

LUMI_API int32_t NPSL_ReleaseCommonParameterR(BurstCommonR** handle) {
  return ReleaseRecord(handle, [](BurstCommonR*, MemHandle) {});
}

LUMI_API int32_t NPSL_ReleaseTrackParameter(BurstTrackRecord** handle) {
  return ReleaseRecord(handle, [](BurstTrackRecord* t, MemHandle mem) {
    // A pixel-less record (format still 0) has nothing to free.
    if (t->stTrackImage.plane[0]) {
      // The image structure is embedded in the record, so only its pixels are freed here; the
      // structure goes with the record.
      MMemFree(mem, t->stTrackImage.plane[0]);
      t->stTrackImage.plane[0] = nullptr;
    }
    if (t->stLoopReference.plane[0]) {
      MMemFree(mem, t->stLoopReference.plane[0]);
      t->stLoopReference.plane[0] = nullptr;
    }
    if (t->pOpticalFlow) NPSL_DestroyOpticalflow(&t->pOpticalFlow, mem);
    // Takes no manager argument although the tracker was created with one, so it has to run before
    // ReleaseRecord destroys the manager.
    if (t->pBMTracker) NPSL_BMTrack_DestroyTracker(&t->pBMTracker);
    FreeArray(&t->pWarnHistory, mem);
  });
}

LUMI_API int32_t NPSL_ReleaseStitchParameter(BurstStitchRecord** handle) {
  return ReleaseRecord(handle, [](BurstStitchRecord* s, MemHandle mem) {
    FreeArray(&s->pOffsetX, mem);
    FreeArray(&s->pOffsetY, mem);
    FreeArray(&s->pFlag, mem);
    FreeArray(&s->pFrameRects, mem);
  });
}

LUMI_API int32_t NPSL_ReleaseStitchThread(StitchThreadRecord** handle) {
  return ReleaseRecord(handle, [](StitchThreadRecord* t, MemHandle mem) {
    // The wait comes first, so that the lock, engine, images and buffers are taken down only after
    // it returns. An empty handle returns earlier and does not wait.
    NPSL_WaitFinishAddimageThread();
    UnSynVariable(&t->stLock);
    if (t->pTaskEngine) {
      mcvParallelUninit(t->pTaskEngine);
      t->pTaskEngine = nullptr;
    }
    for (int i = 0; i < kStitchThreadImages; ++i)
      if (t->apImages[i]) NPSL_MPL_ReleaseMatrix(&t->apImages[i], mem);
    for (int i = 0; i < kStitchThreadBuffers; ++i) FreeArray(&t->apBuffers[i], mem);
  });
}

}  // extern "C"
