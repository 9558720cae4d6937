/* Panorama buffer steps of the burst engine, exported by libstreamlap: the insertion of a kept
   frame and the crop, sharpening and repacking of the result at the end of a run. Usable
   from C and C++. */
#ifndef LUMI_BURST_RESULT_H
#define LUMI_BURST_RESULT_H

#include <stdint.h>

#include "lumi_burst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pastes a frame (its crop rectangle) into the panorama buffer: the first at the buffer's
   origin, every later one at its kept offset (entry index of the stitch record's arrays),
   aligned, blended in a band and its new part copied. The frame's pixels inside the blend
   band are overwritten by the blend. A seed, given with an empty buffer, is placed first.
   0, 0x7004, 0x7006, 0x7007, 2, 3, 4; a direction other than 0 to 3 changes nothing (0).
   Directions 1 and 3 keep the record's rectangles in coordinates from -size to 0. */
LUMI_API int32_t NPSL_AddImageToBuffer(BurstStitchRecord* stitch, ImageMatrix* seed, const ImageMatrix* frame,
                                       const ImageRect* crop, int32_t index, ImageMatrix* buffer,
                                       TaskEngine* engine);
/* The same with the whole frame as crop rectangle and no seed. */
LUMI_API int32_t NPSL_AddCropImageToBuffer(BurstStitchRecord* stitch, const ImageMatrix* frame, int32_t reserved,
                                           int32_t index, ImageMatrix* buffer, TaskEngine* engine);

/* Ends the run and turns the buffer into the result: crop, sharpening when the read-only
   record asks for it, repacking when i32Repack is 1. 2 for a null argument and for an empty
   covered area (the result's height is then 0); 3 for an undecided direction (result
   untouched); 0x7007 when the result is thinner than the minimum cross size (it is still
   widened and produced); else the repack's code. */
LUMI_API int32_t NPSL_Stitch(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result);
/* The crop alone. *tooThin is set to 1 when the result is too thin and left alone otherwise.
   0, 2 (null argument, empty covered area), or a matrix call's code. */
LUMI_API int32_t NPSL_CropResultImage(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result, int32_t* tooThin);
/* Sharpens the whole result when i32Sharpen is 1 (a format the sharpening does not take
   counts as done); else 0 without work. */
LUMI_API int32_t NPSL_DoSharpness(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result);

#ifdef __cplusplus
}
#endif

#endif
