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

#ifdef __cplusplus
}
#endif

#endif
