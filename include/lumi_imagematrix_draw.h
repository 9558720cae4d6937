/* Image matrix library: drawing into image matrices. */
#ifndef LUMI_IMAGEMATRIX_DRAW_H
#define LUMI_IMAGEMATRIX_DRAW_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debug drawing of (x, y) float pairs scaled by scale and truncated, relative to rect's
   left-top (null: the image corner). Colour: c0 to luma, c1 and c2 to the chroma samples in
   storage order. Pixels outside the image are skipped. 0; 2 null argument; 3 format. */
LUMI_API int NLS_MPL_AddPointArray(ImageMatrix* m, const ImageRect* rect, const float* points, int32_t count,
                                   int32_t scale, const uint8_t* color);
/* A horizontal and a vertical bar of size pixels through each point. */
LUMI_API int NLS_MPL_AddCrossArray(ImageMatrix* m, const ImageRect* rect, const float* points, int32_t count,
                                   int32_t scale, int32_t size, const uint8_t* color);
/* One path value per row (modes 0, 1, 4: x in that row) or per column (modes 2, 3, 5: y). */
LUMI_API int NLS_MPL_DrawPath(ImageMatrix* m, const ImageRect* rect, const int32_t* path, int32_t scale,
                              int32_t mode, const uint8_t* color, MemHandle mem);
/* Outline of rect. */
LUMI_API int NLS_MPL_DrawRect(ImageMatrix* m, const ImageRect* rect, int32_t scale, const uint8_t* color,
                              MemHandle mem);

#ifdef __cplusplus
}
#endif

#endif
