/* Stitch engine: its own luminance zoom and grey pyramids, the frame pyramids, the face
   wrappers and face lists, the image warps, and the frame-pair matching. Usable from C and
   C++. */
#ifndef LUMI_STITCH_MATCH_H
#define LUMI_STITCH_MATCH_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_stitch_features.h"
#include "lumi_stitch_geometry.h"
#include "lumi_face_types.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Luminance zoom and grey pyramids (every allocation from the pool; null = heap) ---- */

/* Caller-owned array of grey level records, level k at 1/2^k of level 0. */
typedef ImageMatrix** ImagePyramid;

/* Luma of src (over srcRect, null = whole) averaged down by the whole factor
   area width / dst width into the grey dst; dst's plane is allocated when missing.
   A tiled source returns 0 with nothing written. */
LUMI_API int32_t RSE_MPL_ZoomMatY_Pow2(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                                       MemMgrEx* pool);
/* Fills levels 1..last from level 0 by 2x2 means of blocks aligned to the right and bottom
   edges (odd sizes leave out the first column or row). */
LUMI_API int32_t RSE_MPL_InitPyr(ImageMatrix* src, ImagePyramid pyramid, int32_t keepLevel0, int32_t last,
                                 MemMgrEx* pool);
LUMI_API int32_t RSE_MPL_ResetPyr(ImagePyramid pyramid, int32_t first, int32_t last, uint32_t format,
                                  int32_t width, int32_t height);
LUMI_API int32_t RSE_MPL_AllocPyrMem(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch,
                                     int32_t first, int32_t last, uint32_t format, MemMgrEx* pool);
/* As RSE_MPL_AllocPyrMem, but level 0 gets no plane: its caller points it at a frame's luma. */
LUMI_API int32_t RSE_MPL_AllocPyrMem_Y_Save_0(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch,
                                              int32_t first, int32_t last, uint32_t format, MemMgrEx* pool);
LUMI_API int32_t RSE_MPL_ReleasePyrMem(MemMgrEx* pool, ImagePyramid pyramid, int32_t first, int32_t last);
LUMI_API int32_t RSE_MPL_ReleasePyrMem_Y_Save_0(MemMgrEx* pool, ImagePyramid pyramid, int32_t first, int32_t last);
/* Frees plane 0 (the one block of the image) and the record, and clears the pointer. */
LUMI_API int32_t RSE_MPL_ReleaseMat(ImageMatrix** imageRef, MemMgrEx* pool);

/* ---- Frame pyramids ---- */

LUMI_API void RSE_SAMCalcPyramidLayer(int32_t* levels, int32_t width, int32_t height);
LUMI_API void RSE_SAMCalcFASTLayer(NprsEngine* engine);
/* A grey pyramid of the given levels for the frame; with shareLuma its level 0 is the
   frame's own luma plane. On failure the pyramid stays null and nothing is left allocated. */
LUMI_API int32_t RSE_SAMBuildOnePyramid(ImagePyramid* pyramid, const ImageMatrix* frame, int32_t levels,
                                        int32_t shareLuma, MemMgrEx* pool);

/* ---- Face lists and face wrappers ---- */


/* A face engine behind a private manager over a private block, used under its own lock. */
typedef struct FaceDetection {
  MemHandle hMemMgr;
  void* hEngine;
  MemMgrEx* pPool;
  SyncVariable lock;
  void* pBlock;
} FaceDetection;
typedef struct FotTracker {
  MemHandle hMemMgr;
  void* hEngine;
  MemMgrEx* pPool;
  SyncVariable lock;
  void* pBlock;
} FotTracker;

LUMI_API int32_t RSE_NFD_CreateFaceResult(FaceResult** ppResult, int32_t nCapacity, MemMgrEx* pool);
LUMI_API void RSE_NFD_ReleaseFaceResult(FaceResult** ppResult, MemMgrEx* pool);
LUMI_API FaceDetection* RSE_SEK_NFD_CreateFaceDetection(MemMgrEx* pool, int32_t nScale, int32_t nMaxFaces);
LUMI_API int32_t RSE_SEK_NFD_StillImageFaceDetection(FaceDetection* fd, ImageMatrix* image, FaceResult* result,
                                                     int32_t a3, int32_t a4, int32_t a5, int32_t a6);
LUMI_API void RSE_SEK_NFD_FreeFaceDetection(FaceDetection** pfd);
LUMI_API FotTracker* RSE_SEK_fot_Create(MemMgrEx* pool);
LUMI_API int32_t RSE_SEK_fot_search(FotTracker* ft, ImageMatrix* image, FaceResult* result, int32_t nMode,
                                    void* pOut, int32_t a5);
LUMI_API void RSE_SEK_fot_release(FotTracker** pft);

/* ---- Image warps ---- */

/* Map of a destination position to the source position to sample. */
typedef void (*RseWarpMap)(float* srcX, float* srcY, float x, float y, void* data);

/* Warps src into dst (same format: grey, NV12, NV21, YUYV or I420) through the map, which
   is evaluated on nodes every 32 pixels and interpolated between them; rect (null = whole
   destination) limits the pixels written. */
LUMI_API int32_t TransformImage_MultiColors(RseWarpMap map, void* data, const ImageMatrix* src, ImageMatrix* dst,
                                            const ImageRect* rect, MemMgrEx* pool);

/* Pinhole reprojection of a destination ray through R into the source. */
typedef struct GatPerspectMap {
  const double* R;
  double cxSrc, cySrc;
  double cxDst, cyDst;
  double focal;
} GatPerspectMap;

LUMI_API void GAT_PerspectMapPoint(float* outX, float* outY, float x, float y, void* data);
/* The luma of src (grey, NV12 or NV21) seen through R in dst's geometry, by the warp above. */
LUMI_API int32_t GAT_Warp_Nvnx2Gray_perspect_opt(ImageMatrix* dst, const ImageRect* rect, ImageMatrix* src,
                                                 const double* R, double focal, MemMgrEx* pool);
/* Direct per-pixel variant; with a mask and a reference it marks the pixels both see well
   and returns their number. */
LUMI_API int32_t GAT_Warp_Nvnx2Gray_perspect(ImageMatrix* dst, ImageMatrix* mask, const ImageRect* rect,
                                             const ImageMatrix* src, const double* R, double focal,
                                             const ImageMatrix* ref);

/* ---- Corner selection around faces ---- */

/* FAST-9 corners of the image (or rect) in two halves (rows when splitRows, else columns),
   each with a threshold raised by 10 from 10 until it gives at most 400; relative to the
   searched area's origin. The list is from pool; null when it cannot be made. */
LUMI_API FastCorner* RSE_RMMDetectFastCorners(const ImageMatrix* image, int32_t* count, int32_t splitRows,
                                              int32_t useRect, ImageRect rect, MemMgrEx* pool);
/* Corners of the part of rect beside the frame's own face (body side), or of the half that
   the other frame's face points to; image coordinates. */
LUMI_API FastCorner* RSE_RMMDetectFaceSideCorners(uint8_t* const* plane, const int32_t* pitch,
                                                  const FaceResult* faces, int32_t* count, int32_t splitRows,
                                                  int32_t useOwnFaces, int32_t faceCase, int32_t* const* otherCodes,
                                                  ImageRect rect, int32_t level, MemMgrEx* pool);
/* 0 no faces in either, 1 the first frame shows the larger face, 2 the second does (ties). */
LUMI_API void RSE_RMMCompareFaceSizes(const int32_t* rectsA, int32_t countA, int32_t* const* rectsB,
                                      const int32_t* countB, int32_t* result);
/* Takes the corners on faces and the adjoining body regions out of the list. */
LUMI_API void RSE_RMMRemoveFaceCorners(FastCorner* corners, int32_t* count, FastCorner* removed,
                                       int32_t* removedCount, FastCorner* body, int32_t* bodyCount,
                                       const FaceResult* faces, int32_t level, int32_t width, int32_t height,
                                       int32_t splitRows, int32_t allFaces);

/* ---- Pair filtering ---- */

LUMI_API int32_t RSE_RMMPredictOverlap(double focal, const double rotPartner[9], const double rotFrame[9],
                                       int32_t width, int32_t height, ImageRect* partnerRect, ImageRect* frameRect);
LUMI_API void RSE_RMMStoreOverlapRects(struct NprsFrameRecord* frame, int32_t dx, int32_t dy, int32_t partnerWidth,
                                       int32_t partnerHeight, int32_t frameWidth, int32_t frameHeight, int32_t side);
LUMI_API void RSE_RMMKeepPointsInRect(FastCorner* points, int32_t* count, const ImageRect* rect);
LUMI_API void RSE_RMMFilterMatchesByOffset(HammingMatch* matches, int32_t* count, const FastCorner* pointsA,
                                           const FastCorner* pointsB, int32_t offAx, int32_t offAy, int32_t offBx,
                                           int32_t offBy, int32_t vertical, int32_t level, int32_t limitAlong,
                                           int32_t limitAcross);

/* RANSAC filter of point pairs by the camera rotation, then near-duplicates (within 2 pixels
   of a kept pair's point) dropped; compacts pairs in place. 1 with 3 or more kept. */
LUMI_API int32_t RSE_RMMFilterPointPairs(double cx1, double cy1, double cx2, double cy2, double focal,
                                         RansacPointPair* pairs, int32_t* count, MemMgrEx* pool);
/* Descriptors, matching, displacement filter, the best 20 and the RANSAC filter of two corner
   lists: 0 with more than 4 pairs in *pairs (stage pool), 0x7002 too few, 4 no memory. */
LUMI_API int32_t RSE_RMMOrbMatchLists(NprsEngine* engine, RansacPointPair** pairs, FastCorner* cornersA,
                                      FastCorner* cornersB, int32_t* countA, int32_t* countB,
                                      const ImageMatrix* imageA, const ImageMatrix* imageB, int32_t level,
                                      int32_t* pairCount, int32_t partner, int32_t index);
/* The same around an expected displacement (dx, dy) in full-size pixels. */
LUMI_API int32_t RSE_RMMOrbMatchListsPredicted(NprsEngine* engine, RansacPointPair** pairs, FastCorner* cornersA,
                                               FastCorner* cornersB, int32_t* countA, int32_t* countB,
                                               const ImageMatrix* imageA, const ImageMatrix* imageB, int32_t level,
                                               int32_t* pairCount, int32_t dx, int32_t dy);

/* ---- Robust match of a frame pair ---- */

/* Matches frame index against its earlier partner on the side's slot; *matched 1 with the
   pairs, relative rotation and value copied out. The frame's pair list and relative rotation
   of the side are left as they were. 4 when its scratch list cannot be had, else 0. */
LUMI_API int32_t RSE_RMMOneRobustMatchRun_GlobalAlign(NprsEngine* engine, int32_t partner, int32_t index,
                                                      int32_t side, GatPairList* outPairs, GatPairList* outForeground,
                                                      double* outRotation, double* outValue, int32_t* matched);
/* 0: warp the partner and match on level 0; 1: match on the feature level. */
LUMI_API int32_t RSE_RMMSelectMatchMode(const NprsEngine* engine, int32_t partner, int32_t index);
LUMI_API int32_t RSE_RMMOrbMatchPair(const int32_t* partner, int32_t index, int32_t level, int32_t side,
                                     MemMgrEx* pool, NprsEngine* engine, int32_t warp);

/* ---- Block-match path (reached only when the feature level is above 2). The first-level
   searches need the selection records' positions, which no record holds: they return 2. ---- */

LUMI_API int32_t RSE_RMMBlockMatchFirstLevel(int32_t partner, int32_t index, int32_t level, int32_t side,
                                             MemMgrEx* pool, NprsEngine* engine);
LUMI_API int32_t RSE_RMMBlockMatchFirstLevelShift(int32_t partner, int32_t index, int32_t level, int32_t side,
                                                  MemMgrEx* pool, NprsEngine* engine);
LUMI_API int32_t RSE_RMMBlockMatchNextLevel(int32_t partner, int32_t index, int32_t level, int32_t side,
                                            MemMgrEx* pool, NprsEngine* engine, int32_t* found);

#ifdef __cplusplus
}
#endif

#endif
