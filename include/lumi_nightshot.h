/* Night-shot interface of libstreamlap, built on the burst engine's records and calls. Its
   record hooks fill nothing, so a night-shot engine holds zeroed records: its run is not
   running from the start, and the first NLN_ProcessImage ends and stitches it at once, with
   code 0, progress 0 and a result of height 0; later calls report the same. No frame is ever
   tracked, kept or pasted. Usable from C and C++. */
#ifndef LUMI_NIGHTSHOT_H
#define LUMI_NIGHTSHOT_H

#include <stdint.h>

#include "lumi_burst.h"
#include "lumi_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine creation record of the host (22 words). */
typedef struct NightShotEngineInitParam {
  void* pMem;            /* the caller's block */
  int32_t i32MemSize;    /* its size in bytes; checked against the plan */
  int32_t i32Direction;  /* direction mode */
  int32_t i32Unused3;
  int32_t i32PreviewWidth;
  int32_t i32PreviewHeight;
  uint32_t u32ImageFormat; /* full frames and result */
  int32_t i32ImageWidth;   /* even */
  int32_t i32ImageHeight;  /* even */
  int32_t i32ResultLength;
  uint32_t u32UIFormat;
  int32_t i32UIWidthH;
  int32_t i32UIHeightH;
  int32_t i32UIWidthV;
  int32_t i32UIHeightV;
  int32_t ai32Option[2];   /* passed on into the night-shot init record */
  int32_t i32RingSize;     /* frames of the ring the plan reserves (N >= 0) */
  int32_t ai32Setting[4];  /* passed on into the night-shot init record */
} NightShotEngineInitParam;

/* Creation record of the five records (26 words). */
typedef struct NightShotInitParam {
  void* pMemRW;
  int32_t i32MemRWSize;
  void* pMemR;
  int32_t i32MemRSize;
  void* pMemTrack;
  int32_t i32MemTrackSize;
  void* pMemStitch;
  int32_t i32MemStitchSize;
  void* pMemNightShot;
  int32_t i32MemNightShotSize;
  int32_t i32MaxFrames;
  int32_t i32TrackArea;
  int32_t i32Direction;
  int32_t i32PreviewWidth;
  int32_t i32PreviewHeight;
  int32_t i32ImageWidth;  /* even */
  int32_t i32ImageHeight; /* even */
  int32_t ai32Option[2];
  uint32_t u32ImageFormat;
  int32_t i32RingSize;
  int32_t ai32Setting[4];
  int32_t i32Reserved; /* 0 */
} NightShotInitParam;

/* The fifth record: its manager, nothing else. */
typedef struct NightShotRecord {
  MemHandle hMemMgr;
} NightShotRecord;

/* 2 for a null argument or an odd frame size; 2 for a size below 1, a negative ring size or
   a plan beyond 32 bits; 4 when the block is smaller than the plan's pools plus the engine's
   record, result and live preview, or a manager or record cannot be made; else the code of
   NLN_Initial or of the matrix shaping. The handle is written only on success. */
LUMI_API int32_t NLN_InitialEngine(const NightShotEngineInitParam* init, BurstEngineHandle* engine);
LUMI_API int32_t NLN_Initial(const NightShotInitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                             BurstTrackRecord** track, BurstStitchRecord** stitch, NightShotRecord** night);
/* The arguments of NPSL_ProcessImage. */
LUMI_API int32_t NLN_ProcessImage(BurstEngineHandle engine, const ImageMatrix* preview, const ImageMatrix* frame,
                                  const int32_t* sensorOffset, int32_t command, ImageMatrix** outUIImage,
                                  ImageRect* uiRect, ImageMatrix** outResult, int32_t* outOffset,
                                  int32_t* outDirection, int32_t* outProgress);
/* Calls the release hook of every record whose handle is set; the hooks free nothing and
   leave the handles set (the records lie in the caller's block). */
LUMI_API int32_t NLN_Release(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                             BurstStitchRecord** stitch, NightShotRecord** night);
/* Frees the result and live preview blocks and the engine record; clears the handle. 2 for a
   null pointer or handle. */
LUMI_API int32_t NLN_ReleaseEngine(BurstEngineHandle* engine);
LUMI_API int32_t NLN_GetVersionInfo(VersionRecord* out);

/* Record hooks: each returns 0 and does nothing. */
LUMI_API int32_t NLN_InitialCommonParameterRW(BurstCommonRW* rw, const NightShotInitParam* init);
LUMI_API int32_t NLN_InitialCommonParameterR(BurstCommonR* r, const NightShotInitParam* init);
LUMI_API int32_t NLN_InitialTrackParameter(BurstTrackRecord* track, const NightShotInitParam* init);
LUMI_API int32_t NLN_InitialStitchParameter(BurstStitchRecord* stitch, const NightShotInitParam* init);
LUMI_API int32_t NLN_InitialNightShotParameter(NightShotRecord* night, const NightShotInitParam* init);
LUMI_API int32_t NLN_ReleaseCommonParameterRW(BurstCommonRW** rw);
LUMI_API int32_t NLN_ReleaseCommonParameterR(BurstCommonR** r);
LUMI_API int32_t NLN_ReleaseTrackParameter(BurstTrackRecord** track);
LUMI_API int32_t NLN_ReleaseStitchParameter(BurstStitchRecord** stitch);
LUMI_API int32_t NLN_ReleaseNightShotParameter(NightShotRecord** night);

#ifdef __cplusplus
}
#endif

#endif
