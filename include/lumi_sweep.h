/* Sweep panorama engine: host API, planning, module calls and the process-wide values. */
#ifndef LUMI_SWEEP_H
#define LUMI_SWEEP_H

#include "lumi_stitch.h"
#include "lumi_tasks.h"
#include "lumi_tracking.h"
#include "lumi_face_types.h"
#include "lumi_types.h"
#include "lumi_version.h"
#include "plat_sensor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide values: one sweep engine exists per process. */
LUMI_API extern SyncVariable synNLSVariable; /* the API lock */
LUMI_API extern uint8_t* pu8RoamshotBuffer;  /* the stitch buffer inside the host's block, or null */
LUMI_API extern char g_curr_path_db[256];    /* dump folder of the stitch engine; empty: default */
LUMI_API extern int32_t g_bDumpImage;        /* above 0: the stitch engine dumps every frame */
LUMI_API extern int32_t g_nparallaxThreshold;
LUMI_API extern int32_t i32LimitMaxCount;    /* frame-count limit of the planning call */
LUMI_API extern int32_t gFlipType;           /* flip rule for offsets handed to the stitch engine */

/* The host's init record of NLS_Init (the host keeps it; the engine works on a copy). */
typedef struct SweepInitParam {
  void* memoryBlock;    /* the host's block, or null: platform heap */
  int32_t memorySize;   /* bytes */
  int32_t mode;         /* 0 two-sided, 1 and 2 one-sided, 4 host capture; the copy holds the sweep flags */
  float viewAngleH;     /* degrees */
  float viewAngleV;
  uint32_t frameFormat; /* PixelFormat of the preview and full frames */
  int32_t frameWidth;   /* full-frame size */
  int32_t frameHeight;
  uint32_t previewFormat;
  int32_t trackWidth;   /* shrunk to at most 82944 pixels */
  int32_t trackHeight;
  int32_t resultLength; /* along the sweep, full-frame pixels */
  int32_t displaySize;  /* live preview across the sweep */
  int32_t reserved1;
  int32_t reserved2;
  float rangeRatio;
  int32_t switchDistance;
  int32_t rotation;     /* 0, 90, 180 or 270 */
} SweepInitParam;

/* Sweep flags made from the init record's mode. */
enum {
  NLS_FLAG_ONE_SIDED_A = 0x10,
  NLS_FLAG_ONE_SIDED_B = 0x20,
  NLS_FLAG_TWO_SIDED = 0x40,
  NLS_FLAG_HOST_CAPTURE = 0x1000
};

/* Planning before NLS_Init. NLS_UserConfig also fixes the frame-count limit and the flip
   rule; each output pointer may be null. Returns 0 or 2. */
LUMI_API int32_t NLS_UserConfig(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                float sweepAngle, int32_t sweepMode, int32_t rotation, int32_t maxFrames,
                                int32_t flipType, float* outSweepAngle, int32_t* outFrameCount,
                                int32_t* outResultLength, int32_t* outMemorySize);
/* Result length along the sweep (a multiple of 16), 0 when it cannot be computed. */
LUMI_API int32_t NLS_CalcResultLength(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                      float sweepAngle, int32_t sweepMode, int32_t rotation);
LUMI_API int32_t NGP_CalcResultLength(int32_t frameWidth, int32_t frameHeight, float viewAngle, int32_t viewAngleAxis,
                                      float sweepAngle, int32_t sweepMode, int32_t rotation);

/* Planning steps of NLS_Init, on its copy of the init record. */
/* Writes the sweep flags of source->mode into copy->mode; 2 for a mode that has none. */
LUMI_API int32_t NLS_ModeToFlags(SweepInitParam* copy, const SweepInitParam* source);
/* Shrinks the tracking size to at most 82944 pixels, each side a multiple of 4. */
LUMI_API void NLS_CalcTrackingSize(SweepInitParam* copy);
/* Frame count and slot spacing (x, y, live-preview pixels) for the result length, two frames
   fewer per retry. 0, or 2 for a rotation or size that cannot be planned. */
LUMI_API int32_t NLS_PlanFrameSpacing(const SweepInitParam* copy, int32_t retry, int32_t* outFrameCount,
                                      int32_t* outSpacing);
/* Slot spacing for a fixed frame count. 0 or 2. */
LUMI_API int32_t NLS_SpacingFromFrameLimit(const SweepInitParam* copy, int32_t frameLimit, int32_t* outSpacing);
/* Sizes of the parts of the host's block for a frame count. 0, or 2 (nothing written) for a
   frame count below 1, sizes that cannot be planned, or parts beyond 2^31 - 1 bytes. */
LUMI_API int32_t NLS_PlanMemoryParts(const SweepInitParam* copy, int32_t frameCount, int32_t* outStitchPart,
                                     int32_t* outSweepPart, int32_t* outTrackPart, int32_t* outPanoramaPart,
                                     int32_t* outFaceCheckPart);

/* Version records (VersionRecord: lumi_version.h). */

LUMI_API int32_t NLS_GetVersionInfo(VersionRecord* out);
LUMI_API int32_t NGP_GetVersionInfo(VersionRecord* out);

/* Motion sensors: the gyroscope integrated into angles on the looper of the thread that
   starts them, and a judgement whether the device is held still. */
typedef struct SensorStillStats {
  int32_t stillState; /* -1 not yet judged, 0 still, 2 moving */
} SensorStillStats;

typedef struct SensorState {
  ASensorEventQueue* eventQueue; /* null while the sensors are not started */
  ASensorManager* sensorManager;
  const ASensor* gyroscope;
  const ASensor* accelerometer;
  ALooper* looper;
  int64_t accelPrevTime;         /* nanoseconds */
  int64_t accelTime;
  int64_t gyroPrevTime;
  int64_t gyroTime;
  float accel[3];
  float gyroRate[3];             /* rad/s */
  int32_t periodMs;              /* event period and poll time-out */
  float angle[3];                /* integrated rotation about x, y, z, degrees */
  int32_t accelOffRateMs;        /* period set just before a sensor is disabled */
  int32_t gyroOffRateMs;
  int32_t eventCount;            /* warm-up events seen, stops at 30 */
  SensorStillStats* stillStats;
} SensorState;

LUMI_API extern SensorState* pSensor;     /* the active state, or null */
LUMI_API extern SyncVariable synVariable; /* guards the active state; lives for the process */
LUMI_API extern int32_t bInCallback;      /* 1 while the queue callback runs */

LUMI_API int32_t NLS_init_sensor(SensorState* state);
LUMI_API void NLS_init_sensorEventQueue(int32_t periodMs);
LUMI_API int32_t NLS_enable_sensor(const ASensor* sensor, int32_t periodMs);
LUMI_API int32_t NLS_disable_sensor(const ASensor* sensor, int32_t periodMs);
LUMI_API int NLS_get_sensor_events(int fd, int events, void* data);
LUMI_API int32_t NLS_CountStillEvent(SensorStillStats* stats, const float* gyroRate, int64_t timestampNs,
                                     int32_t* counter);
LUMI_API void NLS_get_sensor_data(void);
LUMI_API void NLS_wrap_handle_sensor(void);
LUMI_API void NLS_release_sensor(void);


/* ---- engine context and parameter records ---- */



/* A full frame buffered for the stitch engine and its offset. */
typedef struct FrameSlot {
  ImageMatrix image;
  int32_t offsetX;
  int32_t offsetY;
} FrameSlot;

/* One half of the sweep: its preview panorama and its slots. */
typedef struct CaptureUnit {
  MemHandle memHandle;
  int32_t direction;
  ImageMatrix* panorama;
  int32_t full;
  ImageRect srcRect;
  ImageRect coverRect;
  int32_t placeX;
  int32_t placeY;
  FrameSlot slot;
  int32_t slotIndex;
  int32_t slotCount;
  int32_t slotLimit;
  int32_t slotsSent;
  int32_t slotsCaptured;
  int32_t* slotTable; /* slotLimit (x, y) pairs, live-preview pixels */
} CaptureUnit;

typedef struct LumisweepParameter {
  MemHandle memHandle;
  int32_t orientation;
  uint32_t flags;
  int32_t startUnit;
  int32_t secondHalf;
  int32_t firstDirection;
  int32_t direction;
  int32_t frameCount;
  int32_t framesTaken;
  int32_t framesSent;
  int32_t slotSpacingX;
  int32_t slotSpacingY;
  int32_t stillFrames;
  CaptureUnit units[2];
} LumisweepParameter;

typedef struct SweepTrackParameter {
  MemHandle memHandle;
  int32_t trackMode;
  ImageMatrix trackImage;
  ImageMatrix middleImage;
  float middleX;
  float middleY;
  int32_t frameX;
  int32_t frameY;
  int32_t stepX;
  int32_t stepY;
  int32_t accumX;
  int32_t accumY;
  float carryX;
  float carryY;
  NMCMTracker* tracker;
  int32_t rotation;
  SensorState sensor;
  float lastAngle[3];
  int32_t useSensorOffset;
  void* privateBlock; /* heap block under memHandle when the host gave no block */
} SweepTrackParameter;

typedef struct SweepStitchParameter {
  MemHandle memHandle;
  int32_t trackWidth;
  int32_t trackHeight;
  int32_t direction;
  int32_t minOverlapHeight;
  int32_t minOverlapWidth;
  int32_t maxOverlapWidth;
  int32_t maxOverlapHeight;
  int32_t blendWidth;
  int32_t blendHeight;
  ImageRect srcRect;
  ImageRect coverRect;
  ImageRect copyRect;
} SweepStitchParameter;

typedef struct FaceCheckParameter {
  MemHandle memHandle;
  FaceEngineHandle faceEngine; /* never set by the library */
  FaceResult firstFaces;
  FaceResult secondFaces;
  MemHandle outlineMemHandle;
  void* outlineHandle;
  int32_t firstOutline[5 * 37 * 2];
  int32_t secondOutline[5 * 37 * 2];
  int32_t firstMarker;
  int32_t secondMarker;
  int32_t faceStatus;
  int32_t faceStatusFrame;
} FaceCheckParameter;

typedef struct SweepEngine {
  MemHandle memHandle;
  RseContext* stitchHandle;
  LumisweepParameter* sweepParam;
  SweepTrackParameter* trackParam;
  SweepStitchParameter* stitchParam;
  FaceCheckParameter* faceParam;
  ImageMatrix* previewOut;
  ImageRect cropRect;
  int32_t displayOffset[2];
  int32_t previousOffset[2];
  int32_t guidePoint[2];
  int32_t capturePoint[2];
  int32_t frameOutline[8];
  ImageMatrix* result;
  int32_t direction;
  int32_t progress;
  int32_t orientation;
  uint32_t flags;
  int32_t running;
  int32_t previewRunning;
  int32_t trackWidth;
  int32_t trackHeight;
  int32_t speedLimitX;
  int32_t speedLimitY;
  int32_t frameIndex;
  float focalX;
  float focalY;
  float displayScale;
  float fullScale;
  float startOffsetX;
  float startOffsetY;
  ImageMatrix panoramaSize;
  ImageMatrix displayFrame;
  ImageMatrix previewCanvas;
  ImageMatrix previewCanvasCopy;
  ImageMatrix previewImage;
  ImageMatrix croppedPreview;
  ImageMatrix resultImage;
  float rangeRatio;
  int32_t switchDistance;
  int32_t stitched;
  int32_t frameAdded;
  TaskEngine* taskEngine;
  uint32_t lastSentFormat;   /* format of the last full frame handed to the stitch engine */
  ImageMatrix* emptyResult;  /* result copy of a stitch that had no frames */
  int32_t frameWidth;        /* full-frame size of the init record */
  int32_t frameHeight;
} SweepEngine;

/* What NLS_Init hands to the record creators. */
typedef struct SweepModulePlan {
  int32_t orientation;
  uint32_t flags;
  void* sweepSlice;
  int32_t sweepSliceSize;
  void* trackSlice;
  int32_t trackSliceSize; /* without a block: size of the track record's private heap block */
  void* stitchSlice;
  int32_t stitchSliceSize;
  void* faceSlice;
  int32_t faceSliceSize;
  int32_t trackPixelLimit;
  int32_t trackerDirection;
  uint32_t frameFormat;
  int32_t trackWidth;
  int32_t trackHeight;
  float displayScale;
  int32_t rotation;
} SweepModulePlan;

typedef struct NLSTrackInfo {
  float trackPoints[18 * 2];
  int32_t trackCount;
  float matchPoints[18 * 2];
  int32_t matchCount;
} NLSTrackInfo;

LUMI_API int32_t NLS_InitialEngine(SweepEngine* engine, const SweepInitParam* copy, MemHandle mem);
LUMI_API int32_t NLS_InitCropGeometry(ImageMatrix* panoramaSize, uint32_t frameFormat, ImageMatrix* displayFrame,
                                      ImageMatrix* previewCanvas, ImageMatrix* previewCanvasCopy,
                                      ImageMatrix* previewImage, uint32_t previewFormat, int32_t trackWidth,
                                      int32_t trackHeight, int32_t panoramaLength, int32_t displaySize,
                                      int32_t axis, const uint8_t* fill, float* outDisplayScale, MemHandle mem);
LUMI_API int32_t NLS_ReInitialEngine(SweepEngine* engine, int32_t direction);
LUMI_API int32_t NPLS_InitialModule(const SweepModulePlan* plan, int32_t frameCount, int32_t spacingX,
                                    int32_t spacingY, LumisweepParameter** sweep, SweepTrackParameter** track,
                                    SweepStitchParameter** stitch, FaceCheckParameter** face);
LUMI_API int32_t NLS_InitialLumisweepParameter(LumisweepParameter* record, const SweepModulePlan* plan,
                                               int32_t frameCount, int32_t spacingX, int32_t spacingY,
                                               MemHandle mem);
LUMI_API int32_t NLS_AllocUnitBuffersTwoSided(LumisweepParameter* record, int32_t frameCount, int32_t spacingX,
                                              int32_t spacingY);
LUMI_API int32_t NLS_AllocUnitBuffersOneSided(LumisweepParameter* record, int32_t frameCount, int32_t spacingX,
                                              int32_t spacingY);
LUMI_API int32_t NLS_InitialTrackParameter(SweepTrackParameter* record, const SweepModulePlan* plan);
LUMI_API int32_t NLS_InitialStitchParameter(SweepStitchParameter* record, const SweepModulePlan* plan);
LUMI_API int32_t NLS_InitialFaceCheckParameter(FaceCheckParameter* record, const SweepModulePlan* plan);
LUMI_API int32_t NPLS_Release(LumisweepParameter** sweep, SweepTrackParameter** track,
                              SweepStitchParameter** stitch, FaceCheckParameter** face);
LUMI_API int32_t NLS_ReleaseLumisweepParameter(LumisweepParameter** record);
LUMI_API int32_t NLS_ReleaseTrackParameter(SweepTrackParameter** record);
LUMI_API int32_t NLS_ReleaseStitchParameter(SweepStitchParameter** record);
LUMI_API int32_t NLS_ReleaseFaceCheckParameter(FaceCheckParameter** record);
LUMI_API int32_t NLS_ReleaseCaptureUnit(CaptureUnit* unit);
LUMI_API int32_t ReleaseEngineBuffer(SweepEngine* engine);
LUMI_API int32_t NLS_ReleaseEngine(SweepEngine** engine);
LUMI_API int32_t dbgGetNLSTrackInfo(const SweepEngine* engine, NLSTrackInfo* info);

/* ---- engine creation and release ---- */

typedef SweepEngine* NLSHandle;

/* Dump folder of the stitch engine: folder followed directly by name; a path that does not
   fit leaves it empty. */
LUMI_API void NLS_SetFilePath(const char* folder, const char* name);
/* Without a memory block everything comes from the heap: a record whose preview canvases and
   records would take more than 1 GiB is refused with 2 before anything is allocated. */
LUMI_API int32_t NLS_Init(const SweepInitParam* param, NLSHandle* handle);
LUMI_API int32_t NLS_Uninit(NLSHandle* handle);
LUMI_API int32_t NGP_Init(const SweepInitParam* param, NLSHandle* handle);
LUMI_API int32_t NGP_Uninit(NLSHandle* handle);


/* ---- frame offsets ---- */

/* Tracker offset of a tracking image: x to the right, y upwards. 0, 2, 3, 4, 0x7102 (fewer
   than 4 points), 0x7103 (4 or 5 points). The tracker is created on first use. */
LUMI_API int32_t NLS_Opticalflow(NMCMTracker** tracker, const ImageMatrix* image, const float* prediction,
                                 float* offset, int32_t orientation, MemHandle mem, TaskEngine* taskEngine);
/* Gyroscope turn since the last frame times the focal lengths; the first call starts the
   sensors and writes nothing. 0 or 2. */
LUMI_API int32_t NLS_CalculateSensorOffset(SweepTrackParameter* track, float* offset, float focalX, float focalY);
LUMI_API int32_t NLS_AdjustAlgorithmOffsetBySensorOffset(SweepTrackParameter* track, float* offset,
                                                         const float* sensorOffset);
/* Even integer offset with the remainder carried to the next frame. */
LUMI_API void NLS_AdjustPreviewOffset(int32_t* out, float* offset, float* carry);
/* The frame's fused even offset; on an error nothing is written. */
LUMI_API int32_t NLS_CalculateSmallImageOffset(SweepTrackParameter* track, const ImageMatrix* image,
                                               const float* sensorOffset, int32_t* out, int32_t orientation,
                                               int32_t direction, TaskEngine* taskEngine);
/* Keeps the first well-tracked frame as the middle reference and checks for a return onto
   it; middle null: the track record's pair. Always 0. */
LUMI_API int32_t NLS_AutoMiddleDetection(SweepTrackParameter* track, const ImageMatrix* image, int32_t orientation,
                                         float* middle, int32_t direction, int32_t* found, TaskEngine* taskEngine);
LUMI_API void NLS_SetOpticalflowDirection(NMCMTracker* tracker, int32_t direction);
LUMI_API void NLS_GetOpticalflowPoint(NMCMTracker* tracker, float* points, int32_t* count);
LUMI_API void NLS_DestroyOpticalflow(NMCMTracker** tracker, MemHandle mem);


/* ---- per-frame selection ---- */

/* Measures the frame, moves the position, settles the direction, decides keep and crop and
   checks speed, drift, jump and range; the status of the last check that fired. The direction
   comes back as the host's side code (1, 0, -1). */
LUMI_API int32_t NPLS_SelectFrames(SweepEngine* engine, ImageMatrix* image, int32_t frameIndex, int32_t unused,
                                   int32_t* offset, int32_t* keep, ImageRect* rect, int32_t* direction);
LUMI_API void NLS_DetermineDirection(int32_t* direction, int32_t x, int32_t y, int32_t w, int32_t h,
                                     int32_t orientation);
/* 1 when the direction switched. */
LUMI_API int32_t NLS_DetermineDirectionLumisweep(int32_t* direction, int32_t x, int32_t y, int32_t w, int32_t h);
LUMI_API int32_t NLS_UpdateCommonParameter(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                           const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect,
                                           int32_t* direction);
LUMI_API int32_t UpdateCommonParameter_Horizon(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                               const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect);
LUMI_API int32_t UpdateCommonParameter_Vert(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                            const int32_t* pos, int32_t start, int32_t* keep, ImageRect* rect);
LUMI_API int32_t UpdateCommonParameter_FirstHead(SweepEngine* engine, const ImageMatrix* image, const int32_t* step,
                                                 int32_t* keep, ImageRect* rect);
LUMI_API int32_t UpdateCommonParameter_Unknown(SweepEngine* engine, const int32_t* step, int32_t* keep,
                                               ImageRect* rect);
LUMI_API int32_t SetCropRect_Horizon(ImageRect* rect, int32_t w, int32_t h, int32_t stepX, int32_t stepY,
                                     int32_t direction);
LUMI_API int32_t SetCropRect_Vert(ImageRect* rect, int32_t w, int32_t h, int32_t stepX, int32_t stepY,
                                  int32_t direction);
/* 0x7104 when the frame moved more than the limit along the direction, else 0. */
LUMI_API int32_t NLS_CheckSpeedError(int32_t frameX, int32_t frameY, int32_t speedLimitX, int32_t speedLimitY,
                                     int32_t direction);


/* ---- kept frames, capture units and hand-off ---- */

/* Offers a full frame to the stitch engine at (x, -y) after the flip rule, converted to NV21
   when needed. Always 0. */
LUMI_API int32_t NLS_LumisweepAddRoamshotImage(RseContext* stitch, const ImageMatrix* frame, int32_t offsetX,
                                               int32_t offsetY, void* faceInfo, MemHandle mem);
/* Creates and seeds the preview panorama halves, or hands over to the second half. 0, 2 or
   the copy's code. */
LUMI_API int32_t NLS_LumisweepStartUnit(RseContext* stitch, LumisweepParameter* sweep, const ImageMatrix* image,
                                        const ImageMatrix* panoramaSize, float scale, TaskEngine* taskEngine);
/* Flushes the unit's buffered frame when it lies beyond the last slot handed over, then
   empties the slot. Always 0. */
LUMI_API int32_t NLS_LumisweepStoptUnit(RseContext* stitch, CaptureUnit* unit, int32_t spacingX, int32_t spacingY,
                                        int32_t unused, uint32_t flags);
/* Copies the frame into the unit's one-frame buffer. 2 for a null argument, else the copy's
   code. */
LUMI_API int32_t NLS_LumisweepAddFrameToBuffer(const ImageMatrix* frame, CaptureUnit* unit, float scale);
/* Ends the sweep's frame intake and stops the current half. 2 for a null engine. */
LUMI_API int32_t NPLS_Stitch(SweepEngine* engine);

/* One kept frame: hand-off at the first frame and at the slots of its half, unit start, preview
   panorama and progress. 2 for a null engine or progress pointer, else the progress code. */
LUMI_API int32_t NPLS_AddImage(SweepEngine* engine, ImageMatrix* image, const ImageMatrix* full,
                               const ImageRect* crop, const ImageMatrix* panoramaSize, int32_t* progress);
/* Buffers the full frame in the unit of the record's direction and pastes the tracking image
   into its half. 0 or the first failing step's code. */
LUMI_API int32_t NLS_AddMiddleImageToBuffer(SweepStitchParameter* record, LumisweepParameter* sweep,
                                            ImageMatrix* image, const ImageRect* crop, const int32_t* step,
                                            const ImageMatrix* full, float fullScale, TaskEngine* taskEngine);
/* Progress percent from the coverage of the current half. 2 for a null progress pointer. */
LUMI_API int32_t NLS_UpdateOutputProgress(const LumisweepParameter* sweep, int32_t* progress);

/* ---- face checks ---- */

/* Face size and border check of a frame (orientation 2 horizontal, 3 vertical). 0, 2, 4,
   0x8040 (too large) or 0x8080 (too close to the border). */
LUMI_API int32_t NPLS_CheckFirstFace(FaceCheckParameter* record, ImageMatrix* frame, int32_t orientation,
                                     int32_t unused);
/* Compares the two face markers. 0, 2, 4 or 0x8020. */
LUMI_API int32_t NPLS_CheckSecondFace(FaceCheckParameter* record, ImageMatrix* frame, int32_t orientation,
                                      int32_t unused);
/* Face outline step: measures nothing yet. 0, 2 (null outline handle) or 4. */
LUMI_API int32_t NLS_FaceOutLine(void* outlineHandle, int32_t* outline, int32_t orientation, ImageMatrix* frame,
                                 FaceResult* faces, int32_t* marker, MemHandle mem);

/* ---- output stage ---- */

/* Fills the host outputs that are asked for (each may be null) and picks the call's status. */
LUMI_API int32_t NLS_CalcOutputParameter(SweepEngine* engine, int32_t frameStatus, int32_t stitchStatus,
                                         ImageMatrix** preview, ImageRect* previewRect, int32_t* offset,
                                         int32_t* guidePoint, int32_t* outline, int32_t* captureRequest,
                                         ImageMatrix** result, int32_t* direction, int32_t* progress);

/* ---- final stitch ---- */

/* Stops the intake, stitches once and converts the result to the last full frame's format. */
LUMI_API int32_t NLS_StitchResult(SweepEngine* engine, const ImageMatrix* full);
/* NV21 to packed Y U Y V over the smaller of the two sizes. */
LUMI_API void NV21ToYUYV(const ImageMatrix* src, ImageMatrix* dst);

/* ---- frame calls ---- */

LUMI_API int32_t NLS_Prepare(NLSHandle* handle, void* p1, void* p2, void* p3);
LUMI_API int32_t NGP_Prepare(NLSHandle* handle, void* p1, void* p2, void* p3);
/* mode 0: frame step; else bit 2 releases the sensors and bit 1 stitches (mode <= 3). */
LUMI_API int32_t NLS_Process(NLSHandle* handle, const ImageMatrix* full, const ImageMatrix* preview, int32_t mode,
                             ImageMatrix** previewOut, ImageRect* previewRect, int32_t* offset, int32_t* guidePoint,
                             int32_t* outline, int32_t* captureRequest, ImageMatrix** result, int32_t* direction,
                             int32_t* progress);
LUMI_API int32_t NGP_Process(NLSHandle* handle, const ImageMatrix* full, const ImageMatrix* preview, int32_t mode,
                             ImageMatrix** previewOut, ImageRect* previewRect, int32_t* offset, int32_t* guidePoint,
                             int32_t* outline, int32_t* captureRequest, ImageMatrix** result, int32_t* direction,
                             int32_t* progress);
LUMI_API int32_t NLS_Capture(NLSHandle* handle, const ImageMatrix* full);
LUMI_API int32_t NLS_CaptureWithFaceInfo(NLSHandle* handle, const ImageMatrix* full, void* faceInfo);
LUMI_API int32_t NGP_Capture(NLSHandle* handle, const ImageMatrix* full);
LUMI_API int32_t NGP_CaptureWithFaceInfo(NLSHandle* handle, const ImageMatrix* full, void* faceInfo);

/* Test only: replaces the stitch engine's frame intake of the hand-off; null restores it. */
typedef int32_t (*NlsTestHandOffHook)(void* user, RseContext* stitch, ImageMatrix* image, int32_t offsetX,
                                      int32_t offsetY);
LUMI_API void NLS_TestSetHandOffHook(NlsTestHandOffHook hook, void* user);

/* Test only: the face detector of the face checks (returns the detection code and fills the
   list); null restores the real detector. */
typedef int32_t (*NlsTestFaceDetector)(void* user, MemHandle mem, FaceEngineHandle engine, ImageMatrix* image,
                                       FaceResult* faces);
LUMI_API void NLS_TestSetFaceDetector(NlsTestFaceDetector detector, void* user);

/* Test only: replaces the stitch engine's stitch call of the final stitch; null restores it. */
typedef int32_t (*NlsTestStitchHook)(void* user, RseContext* stitch, ImageMatrix** result);
LUMI_API void NLS_TestSetStitchHook(NlsTestStitchHook hook, void* user);

#ifdef __cplusplus
}
#endif

#endif
