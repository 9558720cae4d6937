/* Live preview of the burst panorama: a canvas kept in the common read-write record, refreshed
   by nearest-neighbour sampling after every pasted frame, and copied into the host's live
   preview image. Usable from C and C++.

   The canvas has the format of what it is drawn from (packed 4:2:2 with luma first, NV12,
   NV21, semi-planar with a chroma row per row, I420, YV12; anything else gives 3), is painted
   black when the first update creates it and lives until the record is released. What the
   live preview image receives follows the record's i32UIMode: 1 without a caller rectangle
   the covered span of the canvas, 1 with one only the refreshed rectangle (written to the
   caller), 0 the whole canvas (the refreshed rectangle written when asked); other values
   leave it as it was. An empty refreshed rectangle leaves the image as it was. */
#ifndef LUMI_BURST_PREVIEW_H
#define LUMI_BURST_PREVIEW_H

#include <stdint.h>

#include "lumi_burst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Refresh from the panorama buffer with the scales buffer size / live preview size. 2 without
   the record, 0 with nothing done once the live preview is inactive (the update that sees 100
   percent still runs and makes it inactive), 2 for a missing or empty image, a size below 1
   or differing formats; otherwise 0 (the refresh's own code is not reported). */
LUMI_API int32_t NPSL_UpdateUIImage2(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui, ImageRect* rect,
                                     int32_t uiWidth, int32_t uiHeight);
/* The same with two integer scales; its canvas is the buffer divided by the scales. */
LUMI_API int32_t NPSL_UpdateUIImage(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui, ImageRect* rect,
                                    int32_t scaleX, int32_t scaleY);
/* Drawn from the incoming frame at its position (x, y) in the buffer (counted from the far end
   for directions 1 and 3), one scale for both axes; percent: how far along the canvas the
   drawing has reached. Its refresh's code. */
LUMI_API int32_t NPSL_UpdateUIImage3(BurstCommonRW* rw, ImageMatrix* ui, const ImageMatrix* frame, int32_t x,
                                     int32_t y, float scale, ImageRect* outRect, int32_t* outPercent);

/* The refreshes: 0; 2 for bad arguments, an odd rectangle, or (integer scales) a canvas that
   is not the live preview's size when it is made or smaller than it later; 3 for a format
   without a refresh; 4 when the canvas cannot be made; or the code of the copy into the live
   preview image. */
LUMI_API int32_t NPSL_CalculateUIImage2(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui,
                                        ImageRect* rect, float scaleX, float scaleY);
LUMI_API int32_t NPSL_CalculateUIImage(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui,
                                       ImageRect* rect, int32_t scaleX, int32_t scaleY);
LUMI_API int32_t NPSL_CalculateUIImage3(BurstCommonRW* rw, ImageMatrix* ui, const ImageMatrix* frame, int32_t x,
                                        int32_t y, float scaleX, float scaleY, ImageRect* outRect,
                                        int32_t* outPercent);

#ifdef __cplusplus
}
#endif

#endif
