/* Stitch engine: its own luminance zoom and grey pyramids, the frame pyramids, the face
   wrappers and face lists, the image warps, and the frame-pair matching. Usable from C and
   C++. */
#ifndef LUMI_STITCH_MATCH_H
#define LUMI_STITCH_MATCH_H

#include <stdint.h>

#include "lumi_stitch.h"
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

/* Face rectangles (left, top, right, bottom; right and bottom on the last pixel of the face)
   and orientation codes; the capacity is the creator's. */
typedef struct FaceResult {
  int32_t* pRects;
  int32_t nCount;
  int32_t* pCodes;
} FaceResult;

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

#ifdef __cplusplus
}
#endif

#endif
