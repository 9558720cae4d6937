/* Stitch engine, per-frame projection helpers and the stitch-time alignment: body regions and
   projection weights around the first frame's person, face rectangles in projected frames, the
   ordering and linking of frames at the stitch, and the brightness correction across frames.
   Usable from C and C++. */
#ifndef LUMI_STITCH_WEIGHTS_H
#define LUMI_STITCH_WEIGHTS_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "lumi_stitch_projection.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FaceResult;

/* ---- Body regions and projection weights ---- */

/* Body regions of a frame from its largest face: 0 with nothing written without faces, 4 out
   of memory; rectangles are (left, top, right, bottom). */
LUMI_API int32_t RSE_MLMGetScanRegionOfBodies(ScanRegion** regionsOut, int32_t* countOut, int32_t w, int32_t h,
                                              const int32_t* faces, int32_t faceCount, int32_t orientation,
                                              const double rotation[9], double focal, int32_t model,
                                              int32_t projection, int32_t vertical, MemMgrEx* pool);
/* Bounds, mapped centre and spans of a rectangle of the frame (null: the whole frame) in the
   panorama. 0 or 4. */
LUMI_API int32_t MLMCalculateProjectedRectInDst_oneImg(int32_t w, int32_t h, double focal, const double rotation[9],
                                                       ImageRect* rectOut, int32_t centreOut[2], double scale,
                                                       const ImageRect* subRect, ScanRegion* regionOut, int32_t model,
                                                       int32_t projection, int32_t vertical, MemMgrEx* pool);
LUMI_API void RSE_PWSRectDownsample(const ImageRect* rect, ImageRect* out, int32_t f);
LUMI_API void PWSMarkBodyRegions(uint16_t* map, int32_t pitch, int32_t mapW, int32_t mapH, const ImageRect* frameRect,
                                 const ScanRegion* regions, int32_t count, ImageRect* boundsOut, int32_t vertical,
                                 double focal);
/* City-block distance of every cell to the nearest cell equal to value; the largest distance. */
LUMI_API int32_t manhattan_dist(uint16_t* map, int32_t pitch, int32_t w, int32_t h, int32_t value);
LUMI_API int32_t RSE_CalculateProjectWeights(MosaicLayoutRecord* layout, int32_t i, int32_t bodyIndex,
                                             uint16_t** mapOut, int32_t* widthOut, int32_t* heightOut,
                                             int32_t* capOut, MemMgrEx* pool);
/* The body weights of frame i with the frame's rectangle taken from regions[i] and every one
   of the count regions marked (regions without pixels in their spans mark nothing), the map
   from the engine's outer pool; the caller frees it there. 0; 2 for a missing record or
   output, i outside 0..count-1, a region with bounds but no spans, or an empty frame
   rectangle; 4 out of memory ("no memory"). */
LUMI_API int32_t RSE_CalculateProjectWeights_MT(NprsEngine* engine, const ScanRegion* regions, int32_t count,
                                                int32_t i, uint16_t** mapOut, int32_t* widthOut, int32_t* heightOut,
                                                int32_t* capOut);
LUMI_API int32_t RSE_ThirdImgProWeight(NprsEngine* engine, int32_t i, int32_t* flagOut, uint16_t** mapOut,
                                       MemMgrEx* pool);
/* The third-frame rule over the frames of capture row 0 at once (engine->ppRows[0], ordered by
   their angle along the sweep): the frame two places before frame 0 and the one two places
   after it each get the foreground rotation carried over from the frame between, and, where
   their band holds cells, enter the foreground list with their band weights (from the stage
   pool, released with the list). Orientation from the largest face of row 0's first face
   lists. 0 (also when the rule holds for neither); 2 for a layout that is not its engine's or
   a row 0 with frames outside the engine's; 4 out of memory. */
LUMI_API int32_t RSE_GetThirdImgForeRotation(MosaicLayoutRecord* layout);
LUMI_API ImageRect* RSE_PWSProjectFaceRect(ImageRect* out, const MosaicLayoutRecord* layout, const int32_t faceRect[4],
                                           int32_t i);
/* Body regions of every frame whose render face list holds faces, all with the orientation of
   the largest of those faces; allocates the layout's body arrays when missing. 0, 2 or 4. */
LUMI_API int32_t RSE_CalCulateBodyScanRegionForEachImage(NprsEngine* engine, MosaicLayoutRecord* layout);
LUMI_API void RSE_ReleaseBodyScanRegionForEachImage(NprsEngine* engine, MosaicLayoutRecord* layout, MemMgrEx* pool);

/* ---- Face rectangles of projected frames ---- */

LUMI_API int32_t RSE_RefinFaceRect(MosaicLayoutRecord* layout, int32_t i);
LUMI_API int32_t SBMRefineFaceRects(struct FaceResult* outFaces, MosaicLayoutRecord* layout, const ImageMatrix* image,
                                    const MMMask* mask, const struct FaceResult* faces, int32_t i);
/* The face refinement of count frames (indices in frames) at once, from each frame's render
   face list (pFacesRender) into the layout's projected faces of that frame, with a face
   detector (scale 8, 8 faces) and an outline tracker of its own, both from the engine's outer
   pool. One task per face (at most 8 per frame), run one after the other on the calling
   thread until one fails; each task refines its face as RSE_RefinFaceRect does (scratch from
   the stage pool), and every allocation and release of the call is made under the engine's
   lock, so the refinement can share the pools with another thread. A frame's output count is
   the number of its faces finished; the rectangles are clipped to the projected image.
   0; 2 (nothing changed) for a missing record, count outside 0..30, an index outside the
   engine's frames, or a listed frame with faces but no projected image and mask; 4 when the
   detector, the tracker or the task list cannot be had; else the first failing task's code. */
LUMI_API int32_t SBMSmallRectFD_MT(MosaicLayoutRecord* layout, const int32_t* frames, int32_t count);

/* ---- Alignment stage at the stitch ---- */

LUMI_API double RSE_CalTheta(const double rotation[9], double focal, int32_t vertical);
LUMI_API void SortOneColunm(NprsEngine* engine);
LUMI_API int32_t SAMCheckPrevID(const NprsSelectRecord* selects, const RseTargetGrid* grid, int32_t a, int32_t b,
                                int32_t enable);
LUMI_API int32_t SAMCheckFullCircle(NprsEngine* engine, int32_t n, const int32_t* ids, int32_t rowLinkFlag);
LUMI_API void SAMSortRowByGrid(int32_t* ids, const NprsSelectRecord* selects, int32_t n, int32_t rowLinkFlag);
LUMI_API int32_t RSE_SAMStitchAlignOneRun(NprsEngine* engine);
LUMI_API int32_t SAMStitchAlignOneRun_old(NprsEngine* engine);
LUMI_API int32_t GAT_PrepareForBundleAdjust(int32_t value);

/* ---- Brightness correction ---- */

LUMI_API int32_t RSE_BCMBrightnessCorrectRun(NprsEngine* engine);
LUMI_API int32_t BCMCalcPairOverlapRects(const double rotationA[9], const double rotationB[9], int32_t width,
                                         int32_t height, ImageRect* rectA, ImageRect* rectB, double focal);
LUMI_API void BCMCalcPairLumDiff(int32_t a, int32_t b, int32_t side, NprsEngine* engine);

#ifdef __cplusplus
}
#endif

#endif
