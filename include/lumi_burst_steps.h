/* Per-frame steps of the burst engine, exported by libstreamlap: the tracking road (offset
   of a preview frame), the sweep bookkeeping, the tracking checks, and the task-parallel
   forms of the candidate search, the block gain and the point flow. Usable from C and C++.
   Offsets are i32 pairs (x, y) in preview pixels unless said otherwise. */
#ifndef LUMI_BURST_STEPS_H
#define LUMI_BURST_STEPS_H

#include <stdint.h>

#include "lumi_burst.h"
#include "lumi_stitch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tracking road ---- */

/* Debug copy of the flow tracker's points, in full-image pixels. */
typedef struct TrackPointInfo {
  float af32TrackPoints[18][2];
  int32_t i32TrackCount;
  float af32MatchPoints[18][2];
  int32_t i32MatchCount;
} TrackPointInfo;

/* Offset of one preview frame: measured by the track mode's tracker, scaled to preview
   pixels, replaced by the sensor offset (tracking pixels, scaled in place) per the sensor
   mode, carried and clamped; tells the flow tracker the sweep's sense. */
LUMI_API int32_t NPSL_CalculateSmallImageOffset(BurstCommonR* r, BurstTrackRecord* track,
                                                const ImageMatrix* trackImage, float* sensorOffset,
                                                int32_t* outOffset, int32_t direction, TaskEngine* engine);
/* One flow measurement (the tracker made in the slot when empty); x of the offset negated on
   every return. 0, 2, 3, 4, 0x7002 (scene lost), 0x7003 (too few points). Gray, planar and
   semi-planar images with a padded pitch, packed and tiled ones are gathered into a packed
   luma copy first; a tiled image needs a width and height that are multiples of 16. */
LUMI_API int32_t NPSL_Opticalflow(NMCMTracker** slot, const ImageMatrix* image, int32_t reserved, float* outOffset,
                                  MemHandle mem, TaskEngine* engine);
LUMI_API int32_t NPSL_AdjustAlgorithmOffsetBySensorOffset(const BurstCommonR* r, const BurstTrackRecord* track,
                                                          float* measured, const float* sensor, int32_t direction);
LUMI_API void NPSL_AdjustPreviewOffset(int32_t* outOffset, float* measured, float* carry);
LUMI_API void NPSL_LimitOffset(int32_t* offset, int32_t width, int32_t height);
LUMI_API int32_t NPSL_CheckAlgorithmOffsetError(const float* offset, int32_t width, int32_t height,
                                                int32_t direction);
LUMI_API int32_t NPSL_CalculateSensorOffset(void);
LUMI_API void NPSL_SetOpticalflowDirection(NMCMTracker* tracker, int32_t direction);
LUMI_API void NPSL_DestroyOpticalflow(NMCMTracker** slot, MemHandle mem);
/* Debug flow modes 2 and 3 only; zero counts while the flow tracker does not exist yet. */
LUMI_API int32_t dbgGetNPSLTrackInfo(const BurstCommonRW* rw, const BurstCommonR* r, const BurstTrackRecord* track,
                                     TrackPointInfo* out);

/* ---- sweep bookkeeping ---- */

LUMI_API int32_t NPSL_AdjustTotalOffset(BurstCommonRW* rw, BurstCommonR* r, BurstTrackRecord* track, int32_t pw,
                                        int32_t ph);
LUMI_API int32_t NPSL_DetermineDirection(int32_t* direction, const int32_t* position, int32_t pw, int32_t ph);
LUMI_API int32_t NPSL_RestartTrackerWithDirection(BurstTrackRecord* track, int32_t direction,
                                                  const ImageMatrix* trackImage);
LUMI_API int32_t NPSL_Auto360Detection(BurstTrackRecord* track, const ImageMatrix* trackImage, float* loopShift,
                                       int32_t direction, int32_t* loopClosed, TaskEngine* engine);
LUMI_API int32_t NPSL_CheckAdjustUpDown(const int32_t* position, int32_t* extreme, int32_t pw, int32_t ph,
                                        int32_t direction);
/* frameOffset in image pixels (may be null). */
LUMI_API int32_t NPSL_UpdateCommonParameter(BurstCommonRW* rw, BurstCommonR* r, const int32_t* frameOffset,
                                            const int32_t* position, int32_t loopClosed, int32_t advancing,
                                            int32_t* outKeep, ImageRect* outCrop, int32_t* outDirection);
LUMI_API int32_t NPSL_UpdateOutputOffset(BurstCommonR* r, BurstTrackRecord* track, const int32_t* frameOffset,
                                         int32_t* outOffset, int32_t kept, int32_t direction);
LUMI_API int32_t NPSL_UpdateOutputProgress(BurstCommonR* r, BurstTrackRecord* track, int32_t* outProgress,
                                           int32_t pw, int32_t ph, int32_t direction, int32_t addProgress);

/* ---- tracking checks ---- */

LUMI_API int32_t NPSL_CheckTrackingStatus(BurstCommonR* r, BurstTrackRecord* track, int32_t pw, int32_t ph,
                                          const int32_t* frameOffset, int32_t direction);
LUMI_API int32_t NPSL_CheckSpeedError(const int32_t* frameOffset, int32_t lx, int32_t ly, int32_t direction);
LUMI_API int32_t NPSL_CheckSpeedWarning(const int32_t* frameOffset, int32_t lx, int32_t ly, int32_t direction);
LUMI_API int32_t NPSL_CheckDirectionError(const int32_t* frameOffset, const int32_t* sinceKept,
                                          const int32_t* position, int32_t pw, int32_t ph, int32_t direction);
LUMI_API int32_t NPSL_CheckDirectionError_BackMode(const int32_t* frameOffset, const int32_t* sinceKept,
                                                   const int32_t* position, int32_t pw, int32_t ph,
                                                   int32_t direction);
LUMI_API int32_t NPSL_CheckDirectionWarning(BurstTrackRecord* track, const int32_t* frameOffset, int32_t pw,
                                            int32_t ph, int32_t direction);

/* ---- task-parallel forms ---- */

/* Gain per column (axis 0) or per row (other axes) of the luma plane; line i uses gain
   i / block. With an engine the rows go to 7 tasks of h / 10 rows and this thread takes the
   rest. 0, 2 (null matrix or gains, block below 1, area outside), 3 (format), 4 (no memory
   for the skip marks). Without memory for the task records the rows run on this thread. */
LUMI_API int32_t NPSL_MPL_LinearBlockAdjustY(ImageMatrix* m, const ImageRect* rect, const float* gains,
                                             uint32_t reserved, int32_t block, int32_t axis, TaskEngine* engine,
                                             MemHandle mem);

/* One candidate of the offset search (17 words). */
typedef struct PyramidSearchTask {
  int32_t i32TaskId;
  const uint8_t* pFirst;
  ImageRect stFirstRect;
  int32_t i32FirstPitch;
  const uint8_t* pSecond;
  ImageRect stSecondRect;
  int32_t i32SecondPitch;
  int32_t i32Dx;
  int32_t i32Dy;
  float f32Result;
  MemHandle hMemMgr;
} PyramidSearchTask;

/* Exhaustive search of (*dx, *dy) +- (rx, ry) on two gray planes of one pitch; the best
   offset is written back. Serially the best score rounded (256 when nothing is scored);
   with an engine 0. A candidate the engine does not take, and the whole search when its
   records cannot be had, runs on this thread: the offset is the serial one either way. */
LUMI_API int32_t NPSL_MPL_PyramidSearch(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                        int32_t pitch, int32_t* dx, int32_t* dy, int32_t rx, int32_t ry,
                                        MemHandle mem, TaskEngine* engine);
LUMI_API float NPSL_MPL_PyramidSearchTask(PyramidSearchTask* task);

/* One point of the forward-backward flow (7 words). */
typedef struct TrackPointTask {
  NMCMTracker* pTracker;
  int32_t i32First;
  int32_t i32Count;
  uint8_t* pFwdStatus;
  uint8_t* pBwdStatus;
  int32_t i32Reserved;
  int32_t i32TaskId;
} TrackPointTask;

/* One half of the thread split. */
typedef struct TrackPointSplit {
  NMCMTracker* pTracker;
  int32_t i32First;
  int32_t i32Count;
  uint8_t* pFwdStatus;
  uint8_t* pBwdStatus;
  AutoEvent* pDone; /* signalled by the second thread; null for the caller's half */
} TrackPointSplit;

/* Forward-backward flow of the tracker's points, the accepted pairs packed to the front,
   and the new-corner flag when they span less than 5 pixels. Both give the serial result;
   the thread form tracks both halves itself when the thread cannot start. 0. */
LUMI_API int32_t NPSL_NMCM_TrackPointsByTasks(MemHandle mem, NMCMTracker* tracker, TaskEngine* engine);
LUMI_API int32_t NPSL_NMCM_TrackPointsByThread(MemHandle mem, NMCMTracker* tracker);
LUMI_API int32_t Task_CM_TrackingPoint(TrackPointTask* task);
LUMI_API int32_t CM_TrackingPoint_MutilThread_Kernel(TrackPointSplit* split);

#ifdef __cplusplus
}
#endif

#endif
