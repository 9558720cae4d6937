/* Stitch engine, projection road: bit masks, projected frame buffers and image views, the
   fixed-point picture/film transforms, frame outlines with their scan lines, and the cylinder
   projection of frames. Usable from C and C++. */
#ifndef LUMI_STITCH_PROJECTION_H
#define LUMI_STITCH_PROJECTION_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bit masks ----
   Pixel operations take (row, column); none of them tests the coordinates against the mask:
   callers stay inside it. A null record or a record without bits reads as empty. */

/* Takes the bits from the pool (null: heap) and clears them; 1, or 0 for a null record, a zero
   size or no memory (the record then keeps its sizes and a null bit pointer). */
LUMI_API int32_t RSE_MMCreateMask(MMMask* mask, uint32_t width, uint32_t height, MemMgrEx* pool);
/* Lays the mask out in place: its bits start right behind the record *maskRef points to; the
   caller guarantees room for them. The pool is not used. 1, or 0 for a null record or a zero
   size. Such a mask is never released. */
LUMI_API int32_t MMCreateMaskForMT(MMMask** maskRef, uint32_t width, uint32_t height, MemMgrEx* pool);
/* Frees the bits of a pool-backed mask and clears the bit pointer; the record stays. */
LUMI_API void RSE_MMReleaseMask(MemMgrEx* pool, MMMask* mask);
LUMI_API int32_t RSE_MMGetPixel(const MMMask* mask, int32_t row, int32_t column);
LUMI_API void RSE_MMSetPixel(MMMask* mask, int32_t row, int32_t column, int32_t value);
/* The bit's value inside its byte (1, 2, 4 ... 128), 0 when clear. */
LUMI_API int32_t RSE_MMIsMask(const MMMask* mask, int32_t row, int32_t column);
LUMI_API void RSE_MMClearMask(MMMask* mask);
/* Copies src's bit area into dst's (dst must hold src's size); dst keeps its own fields. */
LUMI_API void RSE_MMCloneMask(MMMask* dst, const MMMask* src);
/* ORs the window rect (panorama coordinates) of src, placed at srcOrigin's left/top, into dst,
   placed at dstOrigin's left/top. The rect moved by each origin must lie inside each mask. */
LUMI_API void RSE_MMCopySubMask(MMMask* dst, const MMMask* src, const ImageRect* rect, const ImageRect* srcOrigin,
                                const ImageRect* dstOrigin);
LUMI_API void testFuc(void);

/* ---- Projected frame buffers and image views ----
   A projected frame buffer is one block: an ImageMatrix record, its pixels right behind it,
   then (at the next multiple of 4, or of the record's alignment where that is larger) an
   MMMask record and its bits. NV12/NV21: luma (pitch W) and the interleaved chroma right
   behind it; I420: luma, U (pitch W / 2), V; YUYV/YVYU: one packed plane (pitch 2 W). Luma
   starts at 0 and chroma at 128 (packed bytes all 0). */

/* Lays a buffer for rect out in the caller's block (sized by the caller) and stores the mask's
   address through maskOut. 0; 3 for a format without a layout (record and mask laid out, no
   pixels); 4 when the mask cannot be laid out (empty rect); 2 for null arguments. */
LUMI_API int32_t SBMAllocImageAndMaskForMT(void* block, MMMask** maskOut, const ImageRect* rect, MemMgrEx* pool,
                                           uint32_t format);
/* The same layouts (and 0x701 grey, zeroed) from the pool: the record, its pixels in one
   allocation, the mask record and its bits. 0, 2, 3 (format) or 4 (memory); on failure both
   outputs are null and nothing stays allocated. */
LUMI_API int32_t RSE_SBMAllocImageAndMask(ImageMatrix** imageOut, MMMask** maskOut, const ImageRect* rect,
                                          MemMgrEx* pool, uint32_t format);
/* dst (which may be src) becomes a view of rect inside src; dst must carry src's format.
   0; 2 for a null record, differing formats or a rect outside src; 3 for a format other than
   0x601, 0x801, 0x802, 0x501, 0x502. */
LUMI_API int32_t SBMGetSubImage(ImageMatrix* dst, const ImageMatrix* src, const ImageRect* rect);
/* For every pixel of rect (panorama coordinates) whose bit is set in srcMask (at the pixel
   minus srcOrigin), copies the pixel to dst (at the pixel minus dstOrigin) and sets dst's bit.
   Pixels outside either image or mask are left alone. */
LUMI_API void SBMCopyImageWithMask(ImageMatrix* dst, MMMask* dstMask, const ImageMatrix* src, const MMMask* srcMask,
                                   uint32_t format, const ImageRect* rect, const ImageRect* srcOrigin,
                                   const ImageRect* dstOrigin);

/* ---- Mosaic layout ---- */

struct FaceResult;
typedef struct NprsFrameRecord NprsFrameRecord;

#define RSE_LAYOUT_FRAMES 30

/* Where the projected frames lie in the panorama; one per engine. */
typedef struct MosaicLayoutRecord {
  int32_t nLevelShift;  /* pyramid level of the projection (0: full size) */
  int32_t nPanoWidth;   /* trunc(focal x 2 pi + 0.5), down to a multiple of 4 */
  double dRadius;       /* nPanoWidth / (2 pi) */
  ImageRect rcResult;
  ImageRect rcCanvas;
  ScanRegion* pOutlines;               /* 30: the outline of each frame index */
  ScanRegion** ppBodyRegions;          /* 30: per frame index, its body regions */
  int32_t* pBodyCounts;                /* 30 */
  struct FaceResult* pProjectedFaces;  /* 30, room for 8 faces each */
  NprsEngine* pEngine;
  /* 30 or null: what the sphere projections of semi-planar frames read per frame index
     (lumi_stitch_variants.h). */
  const struct SphereFrameInputs* pSphereInputs;
} MosaicLayoutRecord;

/* ---- Picture and film transforms (Q12 fixed point) ----
   rotation: nine Q12 values, row-major. Film to picture reads scale as the surface radius and
   the input as a film point relative to the frame centre with z the focal length; picture to
   film reads scale as the focal length and the input as a picture point with z the radius.
   Callers point `in` at the record's own x, y, z. Products that would leave 64 bits saturate. */
typedef struct PtmPoint {
  int32_t u;
  int32_t v;
  int32_t scale;
  int32_t x;
  int32_t y;
  int32_t z;
} PtmPoint;

/* Model codes: 0 horizontal cylinder (vertical axis), 1 vertical cylinder, other values the
   sphere (horizontal when the vertical flag is 0). */
LUMI_API void RSE_PTMFilm2Picture_Horz_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API void RSE_PTMFilm2Picture_Vert_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API void RSE_PTMFilm2Picture_Horz_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API void RSE_PTMFilm2Picture_Vert_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
/* 0 with u, v untouched when the point has no image (depth 0, or a zero radius), else 1. */
LUMI_API int32_t RSE_PTMPicture2Film_Horz_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API int32_t RSE_PTMPicture2Film_Vert_Cylinder_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API int32_t RSE_PTMPicture2Film_Horz_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API int32_t RSE_PTMPicture2Film_Vert_Sphere_FP(PtmPoint* point, const int32_t* in, const int32_t* rotation);
LUMI_API void PTMFilm2PictureByModel(PtmPoint* point, const int32_t* in, const int32_t* rotation, int32_t model,
                                     int32_t vertical);
LUMI_API int32_t PTMPicture2FilmByModel(PtmPoint* point, const int32_t* in, const int32_t* rotation, int32_t model,
                                        int32_t vertical);
/* Each element x 4096, truncated toward zero (saturated to the i32 range). */
LUMI_API void PWSMatrixFixedPoint(int32_t out[9], const double matrix[9]);

/* ---- Outlines and scan lines ---- */

/* Maps the frame's border through the model's film-to-picture transform into panorama pixels
   (top edge left to right, right edge down, bottom edge right to left, left edge up:
   2 (w + h) points of (x, y)), and gives their bounds (even left and top, sizes multiples of 4)
   and the mapped centre (x, y). *pointsOut comes from the pool; the caller frees it. A frame
   that wraps the whole circle gets its points clamped into its bounds. 0, 2 for bad arguments,
   4 out of memory. */
LUMI_API int32_t RSE_MLMCalculateEdgeLinkInDst_oneImg(int32_t w, int32_t h, double focal, const double rotation[9],
                                                      ImageRect* rectOut, int32_t centreOut[2], int32_t** pointsOut,
                                                      int32_t* countOut, double scale, int32_t model,
                                                      int32_t projection, int32_t vertical, MemMgrEx* pool);
/* Creates the region's spans over its bounds and rasterises the closed outline of n points
   into them; 0 for empty bounds (nothing created), else the code of the span creation. */
LUMI_API int32_t RSE_MLMScanLines_oneimg(const int32_t* points, int32_t n, ScanRegion* region, MemMgrEx* pool);
/* The same over rect, every point clamped into it first; 2 for an empty rect. */
LUMI_API int32_t RSE_MLMScanLines_OneRect(const int32_t* points, int32_t n, const ImageRect* rect, ScanRegion* region,
                                          MemMgrEx* pool);

/* A frame's outline in the whole-layout pass: its points (x, y) and their bounds
   (min x, min y, max x, max y). */
typedef struct MlmFrameOutline {
  int32_t* pPoints;
  int32_t nCount;
  int32_t bounds[4];
} MlmFrameOutline;

/* Moves the frame's points by +period along x (y) when the neighbour lies more than half a
   period beyond it, by -period when it lies more than half a period before it; the bounds
   follow. Frames or neighbours without points are left alone. */
LUMI_API void RSE_MLMShiftImageX(MlmFrameOutline* frame, const MlmFrameOutline* neighbour, int32_t period);
LUMI_API void RSE_MLMShiftImageY(MlmFrameOutline* frame, const MlmFrameOutline* neighbour, int32_t period);
/* Shifts every outline (indexed by frame) onto the side of its neighbours along the engine's
   capture rows and links; X follows the first link along the rows, Y the second. */
LUMI_API void RSE_MLMPropagateOffsetX(const NprsEngine* engine, MlmFrameOutline* outlines, int32_t period);
LUMI_API void RSE_MLMPropagateOffsetY(const NprsEngine* engine, MlmFrameOutline* outlines, int32_t period);
/* The outlines of all frames at a pyramid level, kept on one side of the panorama's seam, each
   rasterised into regions[frame] (the caller releases them), and the bounds of all in rectOut.
   0, 2 for bad arguments, 4 out of memory (nothing left created). */
LUMI_API int32_t RSE_MLMMosaicLayoutRun(ScanRegion* regions, ImageRect* rectOut, int32_t levelShift, NprsEngine* engine);

/* ---- Cylinder projection ----
   Projects a frame over the spans of its outline (layout->pOutlines[index]) into the caller's
   block, laid out as a projected frame buffer over the outline's bounds; *maskOut receives the
   mask of the pixels written. NV12/NV21 go to the semi-planar kernels, YUYV/YVYU and I420 are
   projected pixel by pixel; any other format returns 0 with nothing done. Results: 0; the
   buffer layout's failure (4); 2 for missing records, an index outside 0..29, an outline
   without spans, or a radius, focal length or bounds beyond the fixed-point range. The two
   reserved arguments are not read. */
LUMI_API int32_t RSE_PMMProject2CylinderHorzForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index, int32_t reserved1,
                                                  int32_t reserved2);
LUMI_API int32_t RSE_PMMProject2CylinderVertForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index, int32_t reserved1,
                                                  int32_t reserved2);
/* The semi-planar kernels (3 for any other format). The vertical one blends the frame's global
   and foreground rotations by the frame's weight map when the frame is in the engine's
   foreground list with a non-zero cap. */
LUMI_API int32_t PMMProjectCylinderHorzSemiPlanar(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index);
LUMI_API int32_t PMMProjectCylinderVertSemiPlanar(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                  const NprsFrameRecord* frameRecord,
                                                  const MosaicLayoutRecord* layout, int32_t index);

#ifdef __cplusplus
}
#endif

#endif
