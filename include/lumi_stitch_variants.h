/* Stitch engine, projection variants: the cylinder projections into an image and mask of their
   own with progress reports, the sphere projections, and two semi-planar line resamplers.
   Usable from C and C++. */
#ifndef LUMI_STITCH_VARIANTS_H
#define LUMI_STITCH_VARIANTS_H

#include <stdint.h>

#include "lumi_stitch_projection.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Own-buffer projections ----
   The result over the outline's bounds comes from the engine's pool (the heap when it has
   none) through RSE_SBMAllocImageAndMask; the caller owns *imageOut and *maskOut, also when
   the call ends early. The engine's progress callback (when set) hears progressStart before
   anything is allocated, progressStart + the line's share before every outer line, and
   progressEnd at the end; 0 and 100 are never reported, and the first non-zero answer ends the
   call with that value. Formats other than NV12, NV21, I420, YUYV, YVYU: 0 with nothing done.
   Other results as the in-block projections, or the allocation's code. */
LUMI_API int32_t RSE_PMMProject2CylinderHorz(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                             const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                             int32_t index, int32_t progressStart, int32_t progressEnd);
LUMI_API int32_t RSE_PMMProject2CylinderVert(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                             const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                             int32_t index, int32_t progressStart, int32_t progressEnd);

/* ---- Semi-planar line resamplers ----
   count destination pixels from source position (x, y) (fixed point, `shift` fraction bits)
   stepping (dx, dy); luma bilinear plus lumaOffset (clamped), mask bit (maskColumn + i) of
   row maskRow set, and with `chroma` the source chroma pair copied to even destination chroma
   addresses. `pitch` serves both source planes. The checked form skips positions whose integer
   part is outside 0..w-3 / 0..h-3; the fast form trusts the caller and runs two pixels at a
   time (an odd count ends with its last pixel alone). */
LUMI_API void s_TransformImageROI_line_in_NV12_Mask(uint8_t* dstY, uint8_t* dstC, int32_t x, int32_t y,
                                                   const uint8_t* srcY, const uint8_t* srcC, int32_t w, int32_t h,
                                                   int32_t pitch, int32_t dx, int32_t dy, int32_t count,
                                                   int32_t shift, int32_t chroma, uint8_t* maskBits,
                                                   int32_t maskRow, int32_t maskStride, int32_t maskColumn,
                                                   int32_t lumaOffset);
LUMI_API void s_TransformImageROI_line_in_fast_NV12_Mask(uint8_t* dstY, uint8_t* dstC, int32_t x, int32_t y,
                                                        const uint8_t* srcY, const uint8_t* srcC, int32_t pitch,
                                                        int32_t dx, int32_t dy, int32_t count, int32_t shift,
                                                        int32_t chroma, uint8_t* maskBits, int32_t maskRow,
                                                        int32_t maskStride, int32_t maskColumn, int32_t lumaOffset);

/* ---- Sphere projections ----
   The in-block (ForMT) and own-buffer forms of both sweep directions. The outer lines are the
   outline's columns; I420 and packed frames are mapped pixel by pixel with the frame's
   brightness offset. Semi-planar frames go to the kernels below, which read the frame's
   SphereFrameInputs (layout->pSphereInputs[index]) instead of the brightness offset: its tone
   curve and offset grid shape the luma, exact source positions are computed every 16 pixels
   and interpolated between, a line that mostly misses the frame is taken as wrapping around
   the panorama seam, and the horizontal kernels thin the rows next to a pole for frames of the
   first and last ring. Their work arrays come from the engine's pool. */
typedef struct SphereFrameInputs {
  double dToneExponent;  /* luma curve: 255 (i / 255)^g */
  const int16_t* pGrid;  /* offset grid, nGridW nodes per row, nGridH rows; null: no offsets */
  int32_t nGridW;
  int32_t nGridH;
  int32_t nGridShift;    /* grid nodes 2^shift pixels apart (0..15) */
  int16_t* pLineBuf;     /* scratch of the offsets of one line: at least a line of the rect + 1;
                            frames projected at the same time need buffers of their own */
  int32_t nLineBufLen;   /* entries */
  double dCut[2];        /* the two cut positions of a frame that wraps around the seam */
  double dPoleExtent;    /* rows next to the pole that are thinned */
  int32_t nRing;         /* the frame's place in the capture grid */
  int32_t nRingCount;
  int32_t nCell;
  int32_t nCellCount;    /* cells of the frame's ring */
} SphereFrameInputs;

LUMI_API int32_t RSE_PMMProject2SphereHorzForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t reserved1, int32_t reserved2);
LUMI_API int32_t RSE_PMMProject2SphereVertForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t reserved1, int32_t reserved2);
LUMI_API int32_t RSE_PMMProject2SphereHorz(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                           const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                           int32_t index, int32_t progressStart, int32_t progressEnd);
LUMI_API int32_t RSE_PMMProject2SphereVert(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                           const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                           int32_t index, int32_t progressStart, int32_t progressEnd);

/* Semi-planar sphere kernels: 0; 3 for another format; 4 without the frame's inputs or line
   buffer (or one too short), or without memory for the work arrays; the layout's or
   allocation's code; the own-buffer ones also the progress callback's first non-zero answer. */
LUMI_API int32_t PMMProjectSphereHorzSemiPlanarForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                     const NprsFrameRecord* frameRecord,
                                                     const MosaicLayoutRecord* layout, int32_t index);
LUMI_API int32_t PMMProjectSphereVertSemiPlanarForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                     const NprsFrameRecord* frameRecord,
                                                     const MosaicLayoutRecord* layout, int32_t index);
LUMI_API int32_t PMMProjectSphereHorzSemiPlanar(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t progressStart, int32_t progressEnd);
LUMI_API int32_t PMMProjectSphereVertSemiPlanar(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t progressStart, int32_t progressEnd);

/* Offset-grid line into out (positions start..end): a grid row (Row) or grid column (Column)
   pair blended by fraction fr, nodes 2^shift apart along the line. */
LUMI_API void PMMInterpolateGridRow(int16_t* out, const int16_t* grid, int32_t gridW, int32_t gridH, int32_t shift,
                                    int32_t k, int32_t fr, int32_t start, int32_t end);
LUMI_API void PMMInterpolateGridColumn(int16_t* out, const int16_t* grid, int32_t gridW, int32_t gridH, int32_t shift,
                                       int32_t k, int32_t fr, int32_t start, int32_t end);

/* ---- Threaded projection ----
   One task of a threaded projection run. The tasks of one run share the work list and its
   cursor, which each task advances under the engine's lock. A task takes the frame indices one
   by one until the list ends, an index is negative or the frame has no projected buffer in the
   engine's table; each frame is projected into that buffer by the in-block entry point of the
   engine's surface (1 cylinder, any other value the sphere) and sweep direction (0 horizontal),
   with the engine's frame copy, frame record and layout, and the mask's address goes to the
   table. The first non-zero result is kept in nResult (the task goes on with the next frame);
   pDone, when set, is signalled at the end. */
typedef struct RenderProjectTask {
  NprsEngine* pEngine;
  const int32_t* pIndices;  /* the work list */
  int32_t nCount;
  int32_t* pNext;           /* the shared cursor into it */
  AutoEvent* pDone;
  int32_t nResult;
} RenderProjectTask;

/* The thread routine of a task (argument: the RenderProjectTask); returns null. */
LUMI_API void* RenderProjectThread(void* task);

#ifdef __cplusplus
}
#endif

#endif
