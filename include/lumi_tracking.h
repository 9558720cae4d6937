/* Motion tracking and feature geometry, and the mutex wrapper the engines share. */
#ifndef LUMI_TRACKING_H
#define LUMI_TRACKING_H

#include <pthread.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A plain mutex held by value in its owner's record (or as a global). */
typedef struct SyncVariable {
  pthread_mutex_t mutex;
} SyncVariable;

/* Each returns the platform call's result: 0, or an error number. */
LUMI_API int InitSynVariable(SyncVariable* v);
LUMI_API int UnSynVariable(SyncVariable* v);
LUMI_API int LockSynVariable(SyncVariable* v);
LUMI_API int UnLockSynVariable(SyncVariable* v);

/* ---- small image records ---- */

/* 8-bit gray image or pyramid level; pitch is the width rounded up to a multiple of 4. */
typedef struct ImageU8 {
  int32_t width;
  int32_t height;
  int32_t pitch;
  uint8_t* data;
} ImageU8;

/* Signed 8-bit gradient image, laid out as ImageU8. */
typedef struct ImageS8 {
  int32_t width;
  int32_t height;
  int32_t pitch;
  int8_t* data;
} ImageS8;

/* 32-bit image, rows packed (row stride = width). */
typedef struct ImageS32 {
  int32_t width;
  int32_t height;
  int32_t* data;
} ImageS32;

/* Record and pixels from mem; null when either allocation fails or the size is not positive.
   The pixels are not cleared. */
LUMI_API ImageU8* NLS_CreateImageU8(MemHandle mem, int32_t width, int32_t height);
LUMI_API ImageS8* NLS_CreateImageS8(MemHandle mem, int32_t width, int32_t height);
LUMI_API ImageS32* NLS_CreateImageS32(MemHandle mem, int32_t width, int32_t height);
/* Free pixels and record (null does nothing); the caller's pointer is left as it is. */
LUMI_API void NLS__FreeImageU8(MemHandle mem, ImageU8* image);
LUMI_API void NLS__FreeImageS8(MemHandle mem, ImageS8* image);
LUMI_API void NLS__FreeImageS32(MemHandle mem, ImageS32* image);
/* a(x, y) * b(x, y) at b's size; null when a is smaller than b or on no memory. */
LUMI_API ImageS32* NLS_CreateWeightImage32(MemHandle mem, const ImageU8* a, const ImageU8* b);
/* Debug hooks kept for callers; they do nothing. */
LUMI_API void NLS_SaveImageU8(const ImageU8* image, const char* name);
LUMI_API void NLS_SaveImageS8(const ImageS8* image, const char* name);
LUMI_API void CopyImageU8(const ImageU8* src, ImageU8* dst, MemHandle mem);
/* 32-bit twins of the 1-2-1 down-sampling and gradients; work: 3 x source width words.
   Down-sampled values keep their low 8 bits; gradients keep the full shifted value. */
LUMI_API int NLS_CalcDownSample32(int32_t* work, const ImageS32* src, ImageS32* dst);
LUMI_API int NLS_CalcDownSampleAndDxDy32(int32_t* work, const ImageS32* src, ImageS32* dx, ImageS32* dy,
                                         ImageS32* dst);

/* ---- down-sampling, gradients and Harris corners ---- */

/* 1-2-1 down-sampling into dst (at most half of src each way); work: 3 x src width words. */
LUMI_API int NLS_CalcDownSample(int32_t* work, const ImageU8* src, ImageU8* dst);
/* x and y gradients of src (at src's pitch) and, when dst is given, the next level.
   A null work buffer does nothing and returns 0. */
LUMI_API int NLS_CalcDownSampleAndDxDy(int32_t* work, const ImageU8* src, ImageS8* dx, ImageS8* dy, ImageU8* dst);
/* Minimum-eigenvalue corner response of a w x h gradient region into map (w x h, packed);
   work: 15 x w words. Responses below threshold are 0. */
LUMI_API void NLS_calcHarrisMinEigenValue3x3(int32_t* work, const int8_t* gx, const int8_t* gy, int32_t pitch,
                                             int32_t w, int32_t h, int32_t threshold, int32_t* map);
/* Up to maxPoints strongest points of the map, at least spacing apart, strongest first;
   rect's left and top (when given) are added. The map is modified. */
LUMI_API int32_t NLS_CalcHarrisPointsInRect(int32_t* map, int32_t w, int32_t h, int32_t spacing, int32_t maxPoints,
                                            int32_t* xs, int32_t* ys, const int32_t* rect);
/* Strongest corners of level 0 picked cell by cell over rect (null: the whole level) into a
   list of at most maxPoints; returns the count, 0 when memory runs out. */
LUMI_API int32_t NLS_CalcHarrisPoints(MemHandle mem, ImageU8* const* levels, ImageS8* const* gx,
                                      ImageS8* const* gy, void* unused, int32_t spacing, int32_t cellsX,
                                      int32_t cellsY, int32_t perCell, int32_t maxPoints, int32_t* xs,
                                      int32_t* ys, const int32_t* rect);

/* ---- BRIEF descriptors ---- */

/* 256 comparison bits, bit p in byte p / 8 (least significant first). */
typedef struct BriefDescriptor {
  uint32_t words[8];
} BriefDescriptor;

/* Descriptor of (x, y); null (nothing written) when pixels or out is null, the size is empty or
   the pitch is below the width. */
LUMI_API BriefDescriptor* NLS_ExtractBriefDescriptor(const uint8_t* pixels, int32_t pitch, int32_t width,
                                                     int32_t height, int32_t x, int32_t y, BriefDescriptor* out);
/* Differing bits, 0 to 256; 256 when either is null. */
LUMI_API int32_t NLS_GetHammingDist(const BriefDescriptor* a, const BriefDescriptor* b);
LUMI_API int32_t NLS_GetBriefDist(const uint8_t* pixels1, int32_t pitch1, int32_t width1, int32_t height1,
                                  const uint8_t* pixels2, int32_t pitch2, int32_t width2, int32_t height2,
                                  int32_t x1, int32_t y1, int32_t x2, int32_t y2);
LUMI_API int32_t NLS_GetImageBriefDist(const ImageMatrix* image1, const ImageMatrix* image2, int32_t x1, int32_t y1,
                                       int32_t x2, int32_t y2);

/* ---- pyramidal Lucas-Kanade flow ---- */

/* Tracks one point from pyramid A (levels with their gradients) into pyramid B. Returns -1
   when lost (outputs = inputs), else 0 or, with both descriptors, their Hamming distance.
   *det (when given) receives the integer part of |det G| of the last level worked on. */
LUMI_API int32_t LK_TrackOnePoint(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA,
                                  ImageU8* const* pyrB, int32_t levels, int32_t r, float x, float y, float* xOut,
                                  float* yOut, const uint32_t* descA, uint32_t* descB, int32_t* det);
/* LK_TrackOnePoint for n points; status 1 when tracked (with descriptors: only when the new
   descriptor equals the given one). Returns 0. */
LUMI_API int32_t NLS_GrayOpticalFlow(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA,
                                     ImageU8* const* pyrB, int32_t levels, int32_t r, const float* xIn,
                                     const float* yIn, int32_t n, float* xOut, float* yOut, int32_t* err,
                                     uint8_t* status, const uint32_t* descA, uint32_t* descB);
/* Three-level flow of n points between two gray images of one size; dist (optional) gets
   the BRIEF distance of each tracked point, -1 for lost ones. Returns the tracked count. */
LUMI_API int32_t NLS_BlockMatch(MemHandle mem, const ImageMatrix* imageA, const ImageMatrix* imageB,
                                const float* xIn, const float* yIn, float* xOut, float* yOut, int32_t* dist,
                                int32_t* det, int32_t n);

/* ---- optical-flow point tracker ---- */

#define NMCM_MAX_POINTS 18

typedef struct NMCMTracker {
  ImageU8* prevPyr[10];
  ImageU8* curPyr[10];
  ImageS8* prevDx[8];
  ImageS8* prevDy[8];
  ImageS8* curDx[8];
  ImageS8* curDy[8];
  int32_t levelCount;
  float* prevX;
  float* prevY;
  float* curX;
  float* curY;
  float* pointBlock1; /* holds the four arrays above; the matching calls swap their pointers */
  float* pointBlock2;
  float* backX;
  float* backY;
  float* fwdX;
  float* fwdY;
  int32_t* flowError;
  int32_t trackCount;
  int32_t matchCount;
  int32_t pointCount;
  int32_t kind;
  int32_t redetect;
  int32_t direction;
  int32_t ignoreRect[4]; /* left, top, right, bottom (exclusive) */
  float trackPoints[20][2];
  float matchSources[20][2];
  float matchPoints[20][2];
  float returnMotion[20][2];
} NMCMTracker;

/* 0; -2 null handle pointer or memory handle, or a frame size the record cannot hold;
   -3 no memory (*handle unchanged). unused1, unused2: callers pass 0. */
LUMI_API int32_t NLS_NMCM_CreateTracker(NMCMTracker** handle, int32_t width, int32_t height, int32_t kind,
                                        int32_t unused1, int32_t unused2, MemHandle mem);
LUMI_API void NLS_NMCM_DestroyTracker(NMCMTracker** handle, MemHandle mem);
LUMI_API void NLS_NMCM_SetDirection(NMCMTracker* tracker, int32_t direction);
LUMI_API int32_t NLS_NMCM_GetDirection(const NMCMTracker* tracker);
/* Stores the rectangle widened by 20 pixels left and right and 30 up and down. */
LUMI_API void NLS_NMCM_SetIgnoreRect(NMCMTracker* tracker, const int32_t* rect);
LUMI_API int32_t NLS_NMCM_GetTrackPointCount(const NMCMTracker* tracker);
LUMI_API int32_t NLS_NMCM_GetMatchPointCount(const NMCMTracker* tracker);
/* Point buffers hold (x, y) float pairs, room for 18. */
LUMI_API void NLS_NMCM_GetTrackPoint(const NMCMTracker* tracker, float* points, int32_t* count);
LUMI_API void NLS_NMCM_GetMatchPoint(const NMCMTracker* tracker, float* points, int32_t* count);
LUMI_API void NLS_NMCM_GetMatchPointPairs(const NMCMTracker* tracker, float* sources, float* targets,
                                         int32_t* count);
/* Crosses at the track points (size 10) and the match points (size 30). */
LUMI_API int NLS_NMCM_MarkOpticalflowImage(NMCMTracker* tracker, ImageMatrix* image);

/* ---- block matching ---- */

/* Shift d with A[i + d] ~ B[i] between two profiles of length samples; *offset carries the
   prior on entry. A is changed during the call and restored. work1, work2: length samples
   each, needed by the coarse-to-fine search. 0; 5 no match; 2 missing work buffer. */
LUMI_API int BMCore_Match1DBufferAllocated(uint32_t* a, const uint32_t* b, int32_t length, int32_t* offset,
                                           int32_t maxShift, uint32_t* work1, uint32_t* work2);
/* As above with work buffers from mem (4 when they cannot be had). */
LUMI_API int BMCore_Match1D(uint32_t* a, const uint32_t* b, int32_t length, int32_t* offset, int32_t maxShift,
                            MemHandle mem);
/* Two equal rectangles of an image pair shifted by offset (dx, dy); anchor nonzero centres
   B on (cx, cy), zero centres A. 0 both usable, 5 otherwise. */
LUMI_API int BMCore_CreateCompareRect(int32_t width, int32_t height, const int32_t* offset, int32_t cx, int32_t cy,
                                      int32_t rectWidth, int32_t rectHeight, ImageRect* rectA, ImageRect* rectB,
                                      uint32_t anchor);

typedef struct BMTrackRecord {
  MemHandle mem;
  int32_t mode;
  uint32_t bytesUsed;
  int32_t width;
  int32_t height;
  uint32_t* curColumn;
  uint32_t* refColumn;
  uint32_t* curRow;
  uint32_t* refRow;
  uint32_t* work1;
  uint32_t* work2;
  ImageRect columnRegion;
  ImageRect rowRegion;
  int32_t dx;
  int32_t dy;
  int32_t maxOffsetX;
  int32_t maxOffsetY;
  int32_t firstFrame;
} BMTrackRecord;
typedef BMTrackRecord* BMTrackHandle;

LUMI_API int NLS_BMTrack_CreateTracker(BMTrackHandle* handle, int32_t width, int32_t height, int32_t mode,
                                       MemHandle mem);
LUMI_API int NLS_BMTrack_ResetTracker(BMTrackHandle handle, int32_t width, int32_t height, int32_t mode);
LUMI_API int NLS_BMTrack_DestroyTracker(BMTrackHandle* handle);
LUMI_API int NLS_BMTrack_SetMaxOffet(BMTrackHandle handle, int32_t maxOffsetX, int32_t maxOffsetY);
/* pair: (dx, -dy) after a completed run, (0, 0) otherwise. */
LUMI_API int NLS_BMTrack_Run(BMTrackHandle handle, const ImageMatrix* frame, float* pair, uint32_t update);
LUMI_API int RunVerticalTrack(BMTrackHandle handle, const ImageMatrix* frame, int32_t* pair, uint32_t update);
LUMI_API int RunUnknowTrack(BMTrackHandle handle, const ImageMatrix* frame, int32_t* pair, uint32_t update);
/* 1 when the reference frame is too dark to track, 0 otherwise, 2 bad handle. */
LUMI_API int NLS_BMTrack_Check(BMTrackHandle handle);

/* ---- optical-flow point tracker: per-frame matching ---- */

/* Takes in a packed width x height gray frame, tracks the held points into it (forward and
   backward flow), writes their mean motion to *outDx, *outDy (0 when nothing is tracked) and
   refills the point set with corners. The prior filter runs when both priors are given.
   0: 6 or more pairs, -111: 4 or 5, -110: fewer (also on a selection call), -2 null tracker,
   frame or output, -104 kind not 4 or 8, 4 no memory. taskEngine: used by the streamlap build only. */
LUMI_API int32_t NLS_NMCM_GlobalMatching(NMCMTracker* tracker, const uint8_t* gray, const float* priorDx,
                                         const float* priorDy, float* outDx, float* outDy, MemHandle mem,
                                         void* taskEngine);
/* As above, with a perspective model fitted to the pairs into matrix (3x3, row-major) in
   place of the mean; the identity when no model is fitted. unused1..unused4 are not read. */
#if defined(LUMI_STREAMLAP_NAMES_H)
/* The streamlap form takes the task engine last (null: the points are split over a thread). */
LUMI_API int32_t NLS_NMCM_GlobalMatchingH(NMCMTracker* tracker, const uint8_t* gray, const float* unused1,
                                          const float* unused2, float* unused3, float* unused4, double* matrix,
                                          MemHandle mem, void* taskEngine);
#else
LUMI_API int32_t NLS_NMCM_GlobalMatchingH(NMCMTracker* tracker, const uint8_t* gray, const float* unused1,
                                          const float* unused2, float* unused3, float* unused4, double* matrix,
                                          MemHandle mem);
#endif
/* Tracks the held points without adding new ones; a tracker without a point set selects
   one for the next frame. Codes as NLS_NMCM_GlobalMatching (no kind check). */
LUMI_API int32_t NLS_NMCM_PointTracking(NMCMTracker* tracker, const uint8_t* gray, MemHandle mem);
/* Tracks the points of the last matched frame into a reference frame of the same size;
   *found = 1 when 9 or more follow (left as it is otherwise), mean motion to *outDx, *outDy.
   The tracker's point set and previous frame are left as they are. 0; -2 null argument;
   4 no memory. */
LUMI_API int32_t NLS_NMCM_360Detection(NMCMTracker* tracker, const uint8_t* reference, float* outDx, float* outDy,
                                       int32_t* found, MemHandle mem, void* taskEngine);

#ifdef __cplusplus
}
#endif

/* The robust estimators. */
#include "lumi_ransac.h"

#endif
