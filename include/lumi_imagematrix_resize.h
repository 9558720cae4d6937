/* Image matrix library: the resize front. */
#ifndef LUMI_IMAGEMATRIX_RESIZE_H
#define LUMI_IMAGEMATRIX_RESIZE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scales src (or its rectangle srcRect) into dst (or its rectangle dstRect) by bilinear
   interpolation; rectangles may be null. Gray destinations take the luma of a gray, planar,
   semi-planar, YUYV or YVYU source; other destinations need the source's format (I420, YV12,
   NV12, NV21, YUYV, YVYU). The kernel's work buffer is taken on mem and freed before return.
   Returns 2 for a null record, 3 for a rectangle on a format without views or a pair without
   a kernel, 4 when the work buffer cannot be had, 0 without writing for two different
   non-gray formats, else the kernel's McvStatus (0, -1 null plane, -2 size). */
LUMI_API int NPLS_mcvResize(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                            const ImageRect* dstRect, MemHandle mem);

#ifdef __cplusplus
}
#endif

#endif
