/* Stitch engine: the calls the sweep engine drives (init, add image, stitch, unit, version),
   the engine core's exported operations, and the engine's memory pools, events and threads.
   Usable from C and C++. */
#ifndef LUMI_STITCH_H
#define LUMI_STITCH_H

#include <stdint.h>

#include "lumi_tracking.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result code of a stitch whose frames did not find enough feature matches. */
#define RSE_TOO_FEW_MATCHES 0x7002

/* ---- Memory pools, events and threads ---- */

/* A pool: a platform manager over the rest of a caller's block, and a lock held around every
   allocation and release (the caller's thread and the worker share the pools). The pool sits
   at the block's first byte; a null pool means the platform heap. */
typedef struct MemMgrEx {
  MemHandle hMemMgr;
  SyncVariable lock;
} MemMgrEx;

LUMI_API MemMgrEx* MMemMgrCreate_EX(void* block, int32_t size);
LUMI_API void MMemMgrDestroy_EX(MemMgrEx* pool);
LUMI_API void* MMemAlloc_EX(MemMgrEx* pool, uint32_t size);
LUMI_API void MMemFree_EX(MemMgrEx* pool, void* p);

/* Plain pass-throughs to the platform manager. */
LUMI_API void* MMemAlloc_ORG(MemHandle handle, uint32_t size);
LUMI_API void MMemFree_ORG(MemHandle handle, void* p);
LUMI_API MemHandle MMemMgrCreate_ORG(void* area, uint32_t size);
LUMI_API void MMemMgrDestroy_ORG(MemHandle handle);

/* Memory-tracking hooks; they do nothing. */
LUMI_API void PintMemInfo_Ex(void);
LUMI_API void AddMemInfor_Ex(void);
LUMI_API void SetFreedFlag(void);
LUMI_API void FreeMemInfo(void);

/* Auto-reset event: one signal wakes at most one waiter and is consumed by the next wait;
   signals sent while it is already set merge into one. */
typedef struct AutoEvent AutoEvent;

LUMI_API AutoEvent* RSE_MEventCreate(int32_t unused);
LUMI_API int32_t RSE_MEventDestroy(AutoEvent* e);
/* timeout -1 blocks until signalled; any other value only consumes a pending signal. */
LUMI_API int32_t RSE_MEventWait(AutoEvent* e, int32_t timeout);
LUMI_API int32_t RSE_MEventSignal(AutoEvent* e);

/* A thread id; 0 means no thread. Wide enough for the platform's thread ids. */
typedef uintptr_t RseThreadId;
typedef void* (*RseThreadRoutine)(void* arg);

LUMI_API RseThreadId RSE_MThreadCreate(RseThreadRoutine routine, void* arg);
LUMI_API int32_t RSE_MThreadExit(RseThreadId thread);
LUMI_API int32_t RSE_MThreadDestory(RseThreadId thread);

/* ---- Stitch engine API ---- */

typedef struct RseContext RseContext; /* the engine handle */

typedef struct RseVersionRecord {
  uint32_t nMajor;
  uint32_t nMinor;
  uint32_t nRevision;
  uint32_t nBuild;
  char szDate[20];
  char szVersion[50];
  char szNotice[50];
} RseVersionRecord;

/* Progress callback of the blend: (percent, user data); a non-zero answer cancels. */
typedef int32_t (*RseProgressCallback)(int32_t percent, void* data);

LUMI_API int32_t RSE_Init(RseContext** pHandle, void* pMemBlock, int32_t nMemSize, int32_t bVertical,
                          float fViewAngleHorz, float fViewAngleVert, int32_t nWidth, int32_t nHeight,
                          uint32_t nFormat, int32_t bOneSided, int32_t nMaxImageCount);
LUMI_API int32_t RSE_AddImage(RseContext* ctx, ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY);
LUMI_API int32_t RSE_Stitch(RseContext* ctx, ImageMatrix** ppResult);
LUMI_API void RSE_Unit(RseContext** pHandle);
LUMI_API int32_t RSE_GetVersion(RseVersionRecord* record);
LUMI_API char* SetCurrTimeStamp_db(const char* text);
LUMI_API int32_t RSE_DefaultProgressCallback(int32_t percent, void* data);
LUMI_API void RSE_MatrixMultiply3x3(const float a[9], const float b[9], float c[9]);
LUMI_API void RSE_ReleaseNPRSContext(RseContext* ctx);

/* ---- Frame report ---- */

/* What became of a frame offered to RSE_AddImage (RseFrameReport.nState). */
#define RSE_FRAME_PROJECTED 0       /* projected: one of the frames the panorama is rendered from */
#define RSE_FRAME_PENDING 1         /* queued; asked before the stitch finished the worker's queue */
#define RSE_FRAME_NO_MOTION 2       /* ignored: its offset was exactly (0, 0) and it was not the first */
#define RSE_FRAME_TOO_FEW_MATCHES 3 /* queued, but too few feature matches with the frames before it */
#define RSE_FRAME_AFTER_UNMATCHED 4 /* queued after a frame with too few matches: never projected */
#define RSE_FRAME_PAST_PLAN 5       /* refused: the engine already held the frame count given to RSE_Init */
#define RSE_FRAME_OUT_OF_BAND 6     /* dropped: its offset across the sweep passed half the frame, or an
                                       earlier frame's did */
#define RSE_FRAME_REFUSED 7         /* refused by RSE_AddImage (format, size, memory; nCode holds why) */
#define RSE_FRAME_ENGINE_FAILED 8   /* queued, but the worker failed on it or before it (nCode holds why) */

/* One offered frame, in the order of the RSE_AddImage calls. */
typedef struct RseFrameReport {
  int32_t nState;   /* RSE_FRAME_* */
  int32_t nSlot;    /* the engine's frame index when queued, else -1 */
  int32_t nOffsetX; /* the offsets it was offered with */
  int32_t nOffsetY;
  int32_t nCode;    /* RSE_AddImage's result for it, or the worker's failure code */
} RseFrameReport;

/* The most frames a context reports on; later offers are counted but not described. */
#define RSE_FRAME_REPORT_MAX 128

/* Fills pReports[0 .. min(nCapacity, offered) - 1] with what became of each frame offered to
   RSE_AddImage on this handle since RSE_Init, and *pnOffered with the number of frames offered.
   Call it after RSE_Stitch (and before RSE_Unit) for the final answer; before the stitch, frames
   still on the worker's queue read RSE_FRAME_PENDING. Returns 0; 2 for a null handle or count
   pointer, a negative capacity, or null reports with a positive capacity; 4 when the handle has
   no report (more engines alive at once than the report table holds). */
LUMI_API int32_t RSE_GetFrameReport(const RseContext* ctx, RseFrameReport* pReports, int32_t nCapacity,
                                    int32_t* pnOffered);

/* ---- Engine core ---- */

typedef struct NprsEngine NprsEngine;
typedef struct NprsParams NprsParams;     /* the parameter block of the handle */
typedef struct RseGuideRecord RseGuideRecord;

LUMI_API int32_t NPRS_Initial(const NprsParams* params, int32_t bVertical, double dViewAngleHorz,
                              double dViewAngleVert, int32_t nFgShiftLimitAlong, int32_t nFgShiftLimitAcross,
                              int32_t nMaxImageCount, int32_t* pnPanoLength, int32_t* pnResultBytes,
                              NprsEngine** ppEngine);
LUMI_API int32_t NPRS_SelectFrames(NprsEngine* engine, int32_t nSelectMode, const float R[9], int32_t* pSelected,
                                   int32_t* pnImageCount, RseGuideRecord* guide);
LUMI_API int32_t NPRS_AddImage(NprsEngine* engine, const ImageMatrix* image, const float R[9], int32_t nOffsetX,
                               int32_t nOffsetY, int32_t nCount);
LUMI_API int32_t NPRS_SelectUndo(NprsEngine* engine, int32_t* pnImageCount);
LUMI_API int32_t NPRS_Stitch(NprsEngine* engine, ImageMatrix* result, int32_t* pnLength, ImageRect* prcResult,
                             RseProgressCallback pfnProgress, void* pProgressData);
LUMI_API int32_t NPRS_Uninitial(NprsEngine** ppEngine);
LUMI_API int32_t WaitForDestroyAddImageThread(NprsEngine* engine);
LUMI_API void* AddImageLoopThread(void* pWorkerRecord);
LUMI_API int32_t NPRS_AlignImgInSingleThread(NprsEngine* engine);
LUMI_API void* ProjectOneImg_Thread_RUN(void* pRecord);

/* Bit mask of the engine: pixel (x, y) is bit x & 7 of byte y * stride + (x >> 3). */
typedef struct MMMask {
  uint32_t width;
  uint32_t height;
  uint32_t stride; /* bytes per row: ((width + 31) >> 5) * 4 */
  uint32_t size;   /* height * stride */
  uint8_t* bits;
} MMMask;

/* ---- Debug dump ---- */

/* Writes the frame and its offsets and view angles into the dump folder while g_bDumpImage
   is above 0. */
LUMI_API void RSE_DumpFrame(const ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY, float fViewAngleHorz,
                            float fViewAngleVert);

/* Raw writers for engine buffers, into the folder "d:/temp/" of the working folder; like the
   frame dump they write only while g_bDumpImage is above 0 (and return 0 otherwise). Codes:
   4104 (4103 for gray) when the file cannot be made, 2 for a frame the writer cannot take,
   3 for a format without a writer. */
LUMI_API int32_t SaveRawData(const ImageMatrix* image, int32_t index, const char* name);
LUMI_API int32_t SaveNVxxPanoramaData(const ImageMatrix* image, const char* name); /* appends */
LUMI_API int32_t SaveGreyImage(const uint8_t* buffer, int32_t width, int32_t height, int32_t a, int32_t b);
/* The low byte of the magnitude of each value. */
LUMI_API void SaveLum16(const char* path, const int16_t* buffer, int32_t width, int32_t height);
/* One byte a pixel: 255 where the mask bit is set, else 0. */
LUMI_API void SaveMMMask(const MMMask* mask, int32_t index, const char* name);
LUMI_API void PrintRectToFile(const ImageRect* rect, int32_t index, const char* name);
/* Reads the file line by line; nothing is parsed. */
LUMI_API int32_t GetRectFromFile(const char* path);
/* A copy of an NV12/NV21 image with the rectangle's sides (or the points, x and y pairs)
   drawn in luma 255, clipped to the image. */
LUMI_API void SaveRawImageWidthRectMarker(const ImageMatrix* image, int32_t left, int32_t top, int32_t right,
                                          int32_t bottom, const char* name, int32_t index);
LUMI_API void SaveRawImageWidthPointMarker(const ImageMatrix* image, const int32_t* points, int32_t count,
                                           const char* name, int32_t index);
LUMI_API void RSE_SaveTimeStamp(const char* label, uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
