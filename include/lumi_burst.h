/* Burst panorama API of libstreamlap: the engine-level calls, the four run records with their
   create, tuning and release calls, the low-level frame calls, the V2 and version calls, and
   the flicker and sensor-offset helpers. Usable from C and C++.

   The library carries its own copies of the image matrix, tracking, resize and task code;
   their calls are exported under the names of lumi_streamlap_names.h. */
#ifndef LUMI_BURST_H
#define LUMI_BURST_H

#include <stdint.h>

#include "lumi_tasks.h"
#include "lumi_tracking.h"
#include "lumi_types.h"
#include "lumi_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Direction values: 0/1 horizontal (grows from the left/right edge of the result), 2/3 vertical
   (from the top/bottom edge), 4 horizontal and 5 vertical with the side taken from the motion,
   -1 axis and side taken from the motion. */
enum {
  BURST_DIR_AUTO = -1,
  BURST_DIR_LEFT = 0,
  BURST_DIR_RIGHT = 1,
  BURST_DIR_TOP = 2,
  BURST_DIR_BOTTOM = 3,
  BURST_DIR_HORIZONTAL = 4,
  BURST_DIR_VERTICAL = 5
};

/* Engine codes besides 2, 3 and 4; the per-frame calls OR them together, so test bits. */
enum {
  BURST_ERR_DIRECTION = 0x7001,
  BURST_ERR_FLOW_LOST = 0x7002,
  BURST_ERR_FEW_POINTS = 0x7003,
  BURST_ERR_TOO_FAST = 0x7004,
  BURST_ERR_MOVED_OUT = 0x7006,
  BURST_ERR_TOO_SMALL = 0x7007,
  BURST_ERR_BACK_TOO_FAR = 0x7011,
  BURST_WARN_ANGLE = 0x8001,
  BURST_WARN_HALF_DRIFT = 0x8010,
  BURST_WARN_DRIFT = 0x8020,
  BURST_WARN_HALF_SPEED = 0x8080
};

/* ---- records ---- */

/* Creation record of the four run records (17 words). */
typedef struct BurstInitParam {
  void* pMemRW;
  int32_t i32MemRWSize;
  void* pMemR;
  int32_t i32MemRSize;
  void* pMemTrack;
  int32_t i32MemTrackSize;
  void* pMemStitch;
  int32_t i32MemStitchSize;
  int32_t i32MaxFrames; /* the per-frame arrays hold max(this, 3000) entries */
  int32_t i32TrackArea; /* pixel budget of the tracking image */
  int32_t i32Direction;
  int32_t i32PreviewWidth;
  int32_t i32PreviewHeight;
  int32_t i32ImageWidth;  /* even */
  int32_t i32ImageHeight; /* even */
  int32_t i32TrackOption;
  int32_t i32StitchOption;
} BurstInitParam;

/* Common read-write record: run state, counters, per-frame arrays, covered area, canvas. */
typedef struct BurstCommonRW {
  MemHandle hMemMgr;
  TaskEngine* pTaskEngine; /* null when it failed to start */
  int32_t i32Direction;
  int32_t i32MinCrossH;
  int32_t i32MinCrossV;
  int32_t i32CrossRatioEnable;
  int32_t i32UIMode;
  int32_t i32Running;
  int32_t i32UIActive;
  int32_t i32LoopClosed;
  float f32LoopShiftH;
  float f32LoopShiftV;
  int32_t i32FrameCount;
  int32_t i32KeptCount;
  int32_t i32AddedCount;
  int32_t* pKeptOffsetX;
  int32_t* pKeptOffsetY;
  int32_t* pKeptFlag;
  ImageRect stCoveredRect;
  ImageRect stFrameRect;
  MemHandle hUIMem;
  ImageMatrix* pSeedImage;
  ImageMatrix* pUICanvas;
  ImageMatrix* pUIMask;
  int32_t i32AfterAdd;
  int32_t i32AddProgress;
  int32_t i32JpgSize;
  ImageRect stJpgRect;
} BurstCommonRW;

/* Common read-only record: sizes, limits and switches fixed at creation or by tuning. */
typedef struct BurstCommonR {
  MemHandle hMemMgr;
  int32_t i32ImageWidth;
  int32_t i32ImageHeight;
  float f32MinCrossRatioH;
  float f32MinCrossRatioV;
  int32_t i32MaxFrames;
  int32_t i32BackMode;
  int32_t i32OutputMode;
  int32_t i32SpeedErrorEnable;
  int32_t i32SpeedLimitX;
  int32_t i32SpeedLimitY;
  int32_t i32DirectionErrorEnable;
  int32_t i32SizeRatio;
  int32_t i32TrackDownscale;
  int32_t ai32Unused0[2];
  int32_t i32TuneWord14; /* stored, not read */
  int32_t i32KeepFullLength;
  uint8_t au8FillColour[4]; /* Y, U, V and a fourth byte */
  int32_t i32Repack;
  int32_t i32ProgressMode;
  int32_t i32TuneWord15; /* stored, not read */
  int32_t i32SensorMode;
  int32_t i32DebugFlowMode;
  int32_t i32Sharpen;
  int32_t i32SharpenLevel;
  int32_t i32TuneWord31; /* stored, not read */
  int32_t i32PreviewWidth;  /* creation size; previews of another size are refused */
  int32_t i32PreviewHeight;
} BurstCommonR;

/* Track record: tracking image, trackers, per-frame tracking state, warning history. */
typedef struct BurstTrackRecord {
  MemHandle hMemMgr;
  int32_t i32TrackMode; /* 1 block match, 2 optical flow, 3 flow with block match on failure */
  int32_t i32TrackDownscale;
  ImageMatrix stTrackImage;
  ImageMatrix stLoopReference;
  int32_t i32Direction;
  int32_t i32Kept;
  float f32CarryX;
  float f32CarryY;
  int32_t ai32FrameOffset[2];
  int32_t ai32OffsetSinceKept[2];
  int32_t ai32Position[2];
  int32_t ai32Extreme[2];
  int32_t ai32OutOffset[2];
  NMCMTracker* pOpticalFlow;
  BMTrackHandle pBMTracker;
  int32_t i32DirWarnEnable;
  int32_t i32BMCheckEnable;
  int32_t i32Auto360Enable;
  int32_t i32WarnHistoryLen;
  int32_t ai32CrossLimit[4];
  int32_t* pWarnHistory; /* i32WarnHistoryLen pairs */
  int32_t i32WarnHistoryIndex;
  int32_t i32TrackOption;
  int32_t i32FlowLost;
} BurstTrackRecord;

/* Stitch record: insertion settings and per-frame data of the panorama buffer. */
typedef struct BurstStitchRecord {
  MemHandle hMemMgr;
  int32_t i32Reserved0;
  int32_t i32ImageWidth;
  int32_t i32ImageHeight;
  int32_t i32Direction;
  int32_t i32MinCrossH;
  int32_t i32MinCrossV;
  int32_t i32MinOverlapH;
  int32_t i32MinOverlapV;
  int32_t i32BandLimitH;
  int32_t i32BandLimitV;
  int32_t* pOffsetX;
  int32_t* pOffsetY;
  int32_t* pFlag;
  ImageRect* pFrameRects;
  int32_t i32Reserved1; /* 1; not read */
  ImageRect stCoveredInFrame;
  ImageRect stCoveredRect;
  ImageRect stFrameRect;
  ImageRect stCoveredEdge;
  int32_t i32StitchOption;
  int32_t i32Reserved2;
  int32_t i32MatchOption;
  int32_t i32MatchMode;
  int32_t ai32TuneWord26[2]; /* tuning words 26 and 27; not read */
  int32_t i32BlendMode;
  int32_t i32Reserved3;
} BurstStitchRecord;

/* Tuning record: 32 words, filled completely by the caller (see NPSL_SetInternalParameter). */
typedef struct BurstInternalParam {
  int32_t ai32Word[32];
} BurstInternalParam;

/* Opaque: a record no call of this library creates; its release call frees one when present. */
typedef struct StitchThreadRecord StitchThreadRecord;

/* Engine creation record of the host (16 words). */
typedef struct BurstEngineInitParam {
  void* pMem; /* the caller's block, at least NPSL_GetMemorySize bytes */
  int32_t i32Unused1;
  int32_t i32Direction;
  int32_t i32Unused3;
  int32_t i32PreviewWidth;
  int32_t i32PreviewHeight;
  uint32_t u32ImageFormat;
  int32_t i32ImageWidth;
  int32_t i32ImageHeight;
  int32_t i32ResultLength;
  uint32_t u32UIFormat;
  int32_t i32UIWidthH;
  int32_t i32UIHeightH;
  int32_t i32UIWidthV;
  int32_t i32UIHeightV;
  int32_t i32TrackOption;
} BurstEngineInitParam;

/* Creation record of the V2 entry points (22 words). */
typedef struct BurstV2InitParam {
  void* pMemRW;
  int32_t i32MemRWSize;
  void* pMemR;
  int32_t i32MemRSize;
  void* pMemTrack;
  int32_t i32MemTrackSize;
  void* pMemStitch;
  int32_t i32MemStitchSize;
  int32_t i32MaxFrames;
  int32_t i32Direction;
  int32_t i32PreviewWidth;
  int32_t i32PreviewHeight;
  int32_t i32ImageWidth;
  int32_t i32ImageHeight;
  int32_t i32MinOverlapH;
  int32_t i32MinOverlapV;
  int32_t i32BandLimitH;
  int32_t i32BandLimitV;
  int32_t ai32Unused[3];
  int32_t i32StitchOption;
} BurstV2InitParam;

/* Opaque engine handle. */
typedef struct BurstEngine BurstEngine;
typedef BurstEngine* BurstEngineHandle;


/* 106 bytes of content (sizeof is 108 with the alignment padding, which no call writes). The
   version field holds the first 20 characters of the version text with no terminator: the
   field is full and the date follows at once. */
typedef struct VersionRecordV2 {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t revision;
  char version[20];
  char date[20];
  char notice[50];
} VersionRecordV2;

/* Caller-owned record of the flicker measurement. */
typedef struct FlickerRecord {
  int32_t i32FrameCount;    /* frames to collect (N) */
  int32_t i32NextFrame;     /* 0 at the start; advanced by every call */
  int32_t i32BandCount;     /* bands per frame */
  int32_t i32LargestDiff;   /* written after the last frame */
  int32_t** ppBandMeans;    /* N arrays of i32BandCount entries */
} FlickerRecord;

/* Caller-owned record of the angle readings (15 words). */
typedef struct SensorAngleRecord {
  int32_t ai32Unused0[6];
  float af32Angle[3]; /* two angles that give the offset, then the roll, in degrees */
  int32_t ai32Unused9[4];
  int32_t ai32LastOffset[2];
} SensorAngleRecord;

/* Exported for hosts that expect them; nothing in the library reads or writes them. */
LUMI_API extern int32_t pJpegBuffer;
LUMI_API extern int32_t hJpgBufferHandle;
LUMI_API extern int32_t i32JpgMaxBufferSize;

/* ---- engine level ---- */

/* Bytes of the block NPSL_InitialEngine needs for this init record (its pMem is not read):
   the whole plan, including the free bytes after the last pool. 0; 2 (size untouched) for a
   null argument, a size or length below 1, or a plan above INT32_MAX. */
LUMI_API int32_t NPSL_GetMemorySize(const BurstEngineInitParam* init, int32_t* size);

LUMI_API int32_t NPSL_InitialEngine(const BurstEngineInitParam* init, BurstEngineHandle* engine);
LUMI_API int32_t NPSL_SetInternalParam(const BurstInternalParam* param, BurstEngineHandle engine);
/* A frame that enters the panorama is blended into in place: the pixels of its band next to
   the panorama so far are overwritten by the blend before they are copied, although the record
   is const. Hand it a writable copy, never a read-only camera buffer. */
LUMI_API int32_t NPSL_ProcessImage(BurstEngineHandle engine, const ImageMatrix* preview, const ImageMatrix* frame,
                                   const int32_t* sensorOffset, int32_t command, ImageMatrix** outUIImage,
                                   ImageRect* uiRect, ImageMatrix** outResult, int32_t* outOffset,
                                   int32_t* outDirection, int32_t* outProgress);
/* Writes nothing for a direction other than 0 to 3, and nothing for 1 and 3 while no live
   preview canvas exists. */
LUMI_API void NPSL_GetUIRect(BurstCommonRW* rw, const BurstCommonR* r, float scaleX, float scaleY, ImageRect* out);
LUMI_API int32_t NPSL_GetUIMaskImage(BurstEngineHandle engine, const ImageMatrix* source, ImageMatrix** outMask);
LUMI_API int32_t NPSL_GetProcessInfo(BurstEngineHandle engine, int32_t* outOffset, int32_t* outFlag);
LUMI_API int32_t NPSL_GetJPGStream(BurstEngineHandle engine, ImageRect* outRect, int32_t* outWord, int32_t unused);
LUMI_API int32_t NPSL_AddExif(void);
/* The three words of NPSL_ResetParameter. */
typedef struct BurstResetParam {
  int32_t i32Repack;
  float f32MinCrossRatioH; /* taken when its magnitude is above 0.01 */
  float f32MinCrossRatioV;
} BurstResetParam;
LUMI_API int32_t NPSL_ResetParameter(BurstEngineHandle engine, const BurstResetParam* param);
/* Idempotent: a second call on the cleared handle finds nothing to free. */
LUMI_API int32_t NPSL_ReleaseEngine(BurstEngineHandle* engine);
LUMI_API int32_t NPSL_GetVersionInfo(VersionRecord* out);

/* ---- records ---- */

LUMI_API int32_t NPSL_Initial(const BurstInitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                              BurstTrackRecord** track, BurstStitchRecord** stitch);
LUMI_API int32_t NPSL_InitialCommonParameterRW(BurstCommonRW* rw, const BurstInitParam* init);
LUMI_API int32_t NPSL_InitialCommonParameterR(BurstCommonR* r, const BurstInitParam* init);
LUMI_API int32_t NPSL_InitialTrackParameter(BurstTrackRecord* track, const BurstInitParam* init);
LUMI_API int32_t NPSL_InitialStitchParameter(BurstStitchRecord* stitch, const BurstInitParam* init);
LUMI_API int32_t NPSL_SetInternalParameter(const BurstInternalParam* param, BurstCommonRW* rw, BurstCommonR* r,
                                           BurstTrackRecord* track, BurstStitchRecord* stitch);
LUMI_API int32_t NPSL_ReleaseCommonParameterRW(BurstCommonRW** rw);
LUMI_API int32_t NPSL_ReleaseCommonParameterR(BurstCommonR** r);
LUMI_API int32_t NPSL_ReleaseTrackParameter(BurstTrackRecord** track);
LUMI_API int32_t NPSL_ReleaseStitchParameter(BurstStitchRecord** stitch);
LUMI_API int32_t NPSL_ReleaseStitchThread(StitchThreadRecord** thread);

/* ---- low-level frame calls ---- */

LUMI_API int32_t NPSL_SelectFrames(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track,
                                   const ImageMatrix* preview, const int32_t* sensorOffset, int32_t* outOffset,
                                   int32_t* outKeep, ImageRect* outCrop, int32_t* outDirection,
                                   int32_t* outProgress);
LUMI_API int32_t NPSL_SelectFrames_V2(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track,
                                      const ImageMatrix* preview, int32_t* outOffset, int32_t* outKeep,
                                      ImageRect* outCrop, int32_t* outProgress);
LUMI_API int32_t NPSL_GetTrackInfo(const BurstTrackRecord* track, int32_t* outOffset, int32_t* outFlag);
/* The three add calls blend the seam into the caller's frame in place (its band's pixels are
   overwritten, although the record is const): the frame must be writable. */
LUMI_API int32_t NPSL_AddImage(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                               const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                               int32_t* outAdded, int32_t* outProgress);
LUMI_API int32_t NPSL_AddImage2(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                                const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                                ImageRect* outCovered, int32_t* outAdded, int32_t* outProgress);
LUMI_API int32_t NPSL_AddImage_V2(BurstCommonRW* rw, BurstCommonR* r, BurstStitchRecord* stitch,
                                  const ImageMatrix* frame, const ImageRect* crop, ImageMatrix* result,
                                  int32_t* outAdded, int32_t* outProgress);
LUMI_API int32_t NPSL_Stitch_V2(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result);
LUMI_API int32_t NPSL_Release(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                              BurstStitchRecord** stitch);
LUMI_API int32_t NPSL_Uninit_V2(BurstCommonRW** rw, BurstCommonR** r, BurstTrackRecord** track,
                                BurstStitchRecord** stitch);
LUMI_API int32_t NPSL_Init_V2(const BurstV2InitParam* init, BurstCommonRW** rw, BurstCommonR** r,
                              BurstTrackRecord** track, BurstStitchRecord** stitch);
LUMI_API int32_t NPSL2_SetInternalParameter(const BurstV2InitParam* init, BurstCommonRW* rw, BurstCommonR* r,
                                            BurstTrackRecord* track, BurstStitchRecord* stitch);
LUMI_API int32_t NPSL_GetJpgResult(const BurstCommonRW* rw, int32_t unused, ImageRect* outRect, int32_t* outSize);
LUMI_API int32_t NPSL_CropJpgResult(const BurstCommonRW* rw, int32_t unused, ImageRect* outRect, int32_t* outSize);
/* Copies word 0 of the source and clears words 1 to 16. */
LUMI_API int32_t NPSL_ResetParam(BurstInitParam* out, const BurstInitParam* source);
LUMI_API int32_t NPSL_GetVersion(VersionRecord* out);
LUMI_API int32_t NPSL_GetVersion_V2(VersionRecordV2* out);
LUMI_API void NPSL_CreateAddImageThread(void);
LUMI_API void NPSL_WaitFinishAddimageThread(void);
LUMI_API int32_t NPSL_Enhance(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8);
LUMI_API int32_t NPSL_DeLight(void);

/* ---- flicker and sensor offsets ---- */

/* One call per frame; 2 for a null record, frame, array or one of the first N band arrays;
   2 when the frame is narrower than 1 pixel or has fewer rows than bands. */
LUMI_API int32_t NPSL_FlikerDetection(FlickerRecord* record, const ImageMatrix* frame);
LUMI_API int32_t NPSL_CalculateSensorData(uint32_t* firstCall, SensorAngleRecord* record, float* previous,
                                          int32_t* outOffset);
/* record: its second word is the scale s. */
LUMI_API int32_t NPSL_CalcOffsetByGyro(const int32_t* record, const double* rateX, const double* rateY,
                                       int32_t unused, const int32_t* intervals, int32_t count, int32_t* outOffset);

#ifdef __cplusplus
}
#endif

#endif
