/* Stitch engine, final render: the seam blend of one overlap (cost map, minimum-cost seam, band,
   band pyramids and the multi-band blend), the crop search and the panorama renderer. Usable
   from C and C++. */
#ifndef LUMI_STITCH_RENDER_H
#define LUMI_STITCH_RENDER_H

#include <stdint.h>

#include "lumi_face_types.h"
#include "lumi_stitch.h"
#include "lumi_stitch_projection.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Context of the seam blend of one overlap; the caller owns the record. imageA is the left (or
   upper) image of the overlap, imageB the other one. */
typedef struct DeghostBlend {
  ImageMatrix* imageA;
  ImageMatrix* imageB;
  MMMask* maskA;
  MMMask* maskB;
  NprsEngine* engine;
  uint16_t* seam; /* [0] points + 2 (0: empty), [1] last row, then columns from the last row up */
  ImageRect overlapA;
  ImageRect overlapB;
  void** pyramidA; /* levelCount levels of 16-bit cells */
  void** pyramidB;
  int32_t** weightPyramid; /* levelCount levels of Q12 weights of imageA */
  int32_t horizontalSweep; /* non-zero: the seam runs from the first to the last overlap row */
  int32_t levelCount;
  int32_t planeIndex;
  int32_t bandWidth;
  int32_t bandRows;
  int32_t* bandMask;    /* bandRows x bandWidth, 1 inside the transition band */
  int32_t* bandExtents; /* per band row: cells left and right of the seam cell */
  int32_t overlapWidth;
  int32_t overlapHeight;
  int32_t bandHalfWidth;
  int32_t reduceTaps[5];
  int32_t expandTaps[5];
  int32_t reduceTapCount;
  int32_t expandTapCount;
  int32_t outputIsA; /* non-zero: imageA receives the blended pixels */
  int32_t faceWork;
  FaceResult* facesA; /* rectangles in imageA's coordinates */
  FaceResult* facesB;
  int32_t facePass;
  const ImageRect* placed;
  int32_t frameIndexA;
  int32_t frameIndexB;
  int32_t seamBounds[4]; /* smallest column, first row, largest column, last row */
} DeghostBlend;

LUMI_API void RSE_DBMCreateDeghostBlend(DeghostBlend* blend, NprsEngine* engine, ImageMatrix* imageA, MMMask* maskA,
                                        ImageMatrix* imageB, MMMask* maskB, int32_t outputIsA);
LUMI_API void RSE_DBMCreateDeghostBlend_Face(DeghostBlend* blend, NprsEngine* engine, ImageMatrix* imageA,
                                             MMMask* maskA, ImageMatrix* imageB, MMMask* maskB, int32_t outputIsA,
                                             FaceResult* facesA, FaceResult* facesB, const ImageRect* placed,
                                             int32_t frameIndexA, int32_t frameIndexB);
LUMI_API void RSE_DBMReleaseDeghostBlend(DeghostBlend* blend, MemMgrEx* pool);
/* overlap, rectA and rectB in panorama pixels (of the rects only left and top are read).
   0 (also for an overlap under 8 pixels or no usable seam), 3 for an unblendable format, 4 for
   no memory, or a non-zero progress answer. */
LUMI_API int32_t RSE_DBMDeghostBlendRun(DeghostBlend* blend, const ImageRect* overlap, const ImageRect* rectA,
                                        const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                        int32_t progressEnd);

/* Run variants: a wider band without faces, the seam search without a blend, and a seam down
   the middle of each row's covered cells. Same arguments and results as the run. */
LUMI_API int32_t DBMDeghostBlendRun_Wider(DeghostBlend* blend, const ImageRect* overlap, const ImageRect* rectA,
                                          const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                          int32_t progressEnd);
LUMI_API int32_t DBMDeghostBlendRun_Linear(DeghostBlend* blend, const ImageRect* overlap, const ImageRect* rectA,
                                           const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                           int32_t progressEnd);
LUMI_API int32_t RSE_DBMDeghostBlendRun_MiddlePath(DeghostBlend* blend, const ImageRect* overlap,
                                                   const ImageRect* rectA, const ImageRect* rectB,
                                                   int32_t horizontalSweep, int32_t progressStart,
                                                   int32_t progressEnd);

/* Seam steps; the cost map is overlapWidth x overlapHeight u16 cells, 0xFFFF uncovered. */
LUMI_API int32_t DBMFindSeam(DeghostBlend* blend, int32_t progressStart, int32_t progressEnd);
LUMI_API void DBMCostMapByFormat(uint16_t* cost, DeghostBlend* blend);
LUMI_API void DBMCalcCostMap(uint16_t* cost, DeghostBlend* blend);
LUMI_API int32_t DBMTransposeCostMap(uint16_t* cost, DeghostBlend* blend);
LUMI_API int32_t DBMSearchSeam(uint16_t* cost, DeghostBlend* blend);
LUMI_API int32_t DBMCalcBandMask(uint16_t* cost, DeghostBlend* blend);
LUMI_API void DBMBuildCostMap(uint16_t* cost, DeghostBlend* blend);
LUMI_API int32_t DBMTransposeCost(uint16_t* cost, DeghostBlend* blend);
LUMI_API int32_t DBMBuildSeamBand(uint16_t* cost, DeghostBlend* blend);

/* Band pyramid filters: 1 5 8 5 1 kernels, sums divided by 400 once per 2-D step. */
LUMI_API void DBMReduceRow16(uint32_t* out, const int16_t* in, int32_t n, const int32_t taps[3]);
LUMI_API void DBMReduceRow32(uint32_t* out, const uint32_t* in, int32_t n, const int32_t taps[3]);
LUMI_API void DBMExpandRow16(uint32_t* out, const int16_t* in, int32_t n, int32_t tapCount, const int32_t* taps);
LUMI_API void DBMExpandRow32(uint32_t* out, const uint32_t* in, int32_t n, int32_t tapCount, const int32_t* taps);
LUMI_API void DBMExpandColumn16(uint16_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                                const int32_t* taps);
LUMI_API void DBMExpandColumn32(uint32_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                                const int32_t* taps);
LUMI_API void DBMExpandRow(uint32_t* out, const int16_t* in, int32_t n, int32_t tapCount, const int32_t* taps);
LUMI_API void DBMExpandColumn(uint16_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                              const int32_t* taps);
LUMI_API int32_t DBMReducePlane16(uint16_t* dst, const int16_t* src, int32_t width, int32_t height,
                                  DeghostBlend* blend);
LUMI_API int32_t DBMSubtractExpanded16(uint16_t* fine, const uint16_t* coarse, int32_t width, int32_t height,
                                       DeghostBlend* blend);
LUMI_API int32_t DBMAllocBandPyramid(void*** levels, DeghostBlend* blend);
LUMI_API int32_t DBMBuildWeightPyramid(DeghostBlend* blend);
LUMI_API void DBMReleasePyramids(DeghostBlend* blend);

/* Task record of the Laplacian start-up of one side's band levels (side 1: levels A). */
typedef struct DBMLaplaceTask {
  DeghostBlend* blend;
  int32_t side;
  int32_t result; /* 0, or 4 for a missing level or no memory */
} DBMLaplaceTask;
LUMI_API void DBMStartupLaplacePyramid_MT_run(DBMLaplaceTask* task);

/* Multi-band blend of the band and the far-side fill of the receiving image. */
LUMI_API int32_t DBMMultiBandBlend(DeghostBlend* blend, int32_t progressStart, int32_t progressEnd);

/* Largest well-covered rectangle of a W x H mask (W, H from rect); a null mask gives rect. */
LUMI_API ImageRect* SBMSearchCropRect(ImageRect* out, const MMMask* mask, const ImageRect* rect, int32_t panoWidth,
                                      int32_t fullCircle);
LUMI_API ImageRect* SBMSearchCropRectByRows(ImageRect* out, const MMMask* mask, const ImageRect* rect, int32_t n);
LUMI_API ImageRect* SBMSearchCropRectByColumns(ImageRect* out, const MMMask* mask, const ImageRect* rect,
                                               int32_t n);

/* The panorama render of the engine's row 0 (0, 2, 3 or 4) and the first-frame fallback. */
LUMI_API int32_t RSE_SBMStitchBlendRun(NprsEngine* engine);
LUMI_API int32_t SBMRenderStitch_new(MosaicLayoutRecord* layout);
LUMI_API void SBMOutputFirstImage(MosaicLayoutRecord* layout);

#ifdef __cplusplus
}
#endif

#endif
