/* Image matrix library: ImageMatrix records and the operations on them. */
#ifndef LUMI_IMAGEMATRIX_H
#define LUMI_IMAGEMATRIX_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ---- */

/* Sets format and, for each of width, height and pitch that is not negative, the record's
   value; allocates the plane block when allocate is 1 and plane 0 is null; places planes 1
   and 2 (anew when relayout is 1); fills the planes when fill (luma, U, V) is given.
   For gray, planar, semi-planar and tiled formats pitch 0 is max(width, pitch). */
LUMI_API int NLS_MPL_InitializeMatrix(ImageMatrix* m, uint32_t format, int32_t width, int32_t height,
                                      int32_t pitch, const uint8_t* fill, uint32_t allocate,
                                      uint32_t relayout, MemHandle mem);
/* Writes width, height and the tight pitches of the format; nothing else. */
LUMI_API int NLS_MPL_InitializeMatrixSize(ImageMatrix* m, uint32_t format, int32_t width, int32_t height);
/* A new record with its plane block, or null. unused: callers pass 1. */
LUMI_API ImageMatrix* NLS_MPL_CreateMatrix(uint32_t format, int32_t width, int32_t height, int32_t pitch,
                                           uint32_t unused, MemHandle mem);
/* Describes caller-owned planes. */
LUMI_API int NLS_MPL_ResetMatrix(ImageMatrix* m, uint32_t format, int32_t width, int32_t height,
                                 const int32_t* pitches, uint8_t* const* planes);
/* Frees plane 0 and the record; clears *m on success. */
LUMI_API int NLS_MPL_ReleaseMatrix(ImageMatrix** m, MemHandle mem);
/* Frees plane 0 and clears planes 0 to 2. */
LUMI_API int NLS_MPL_ReleasePixelBuffer(ImageMatrix* m, MemHandle mem);
LUMI_API int NLS_MPL_GetMatrixParameter(const ImageMatrix* m, uint32_t* format, uint8_t** planes,
                                        int32_t* width, int32_t* height, int32_t* pitches);
/* Block size from the record's pitch 0 and height. */
LUMI_API int NLS_MPL_GetPixelBufferSize(const ImageMatrix* m, int32_t* size);

/* ---- views ---- */

/* Narrows the record to the rectangle (a view into the same memory). */
LUMI_API int NLS_MPL_ResetMatrixByRect(ImageMatrix* m, const ImageRect* rect);
/* Moves the plane starts to pixel (x, y), size unchanged. */
LUMI_API int NLS_MPL_ResetPixelStartPointer(ImageMatrix* m, int32_t x, int32_t y);

/* ---- fill and copies ---- */

/* Paints the rectangle (null: whole image) with colour (luma, U, V). */
LUMI_API int NLS_MPL_InitializeColor(ImageMatrix* m, const ImageRect* rect, const uint8_t* color, MemHandle mem);
/* Copies a rectangle (null: whole image) into dst, re-initialised at the rectangle's size
   with tight pitches; dst keeps its block when it has one. */
LUMI_API int NLS_MPL_CropMatrix(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst, MemHandle mem);
/* Packs the planes back to back into block (which may be the record's own plane 0). */
LUMI_API int NLS_MPL_ContinuousMemory(ImageMatrix* m, uint8_t* block);
/* Copies an area of src into an area of dst, both existing; nothing is allocated. */
LUMI_API int NLS_MPL_ScanMatrixToMatrix(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                                        const ImageRect* dstRect, void* unused);
LUMI_API int MPL_ScanMatrixToMatrix_Optimize(const ImageMatrix* src, const ImageRect* srcRect, void* unused1,
                                             ImageMatrix* dst, const ImageRect* dstRect, void* unused2);
/* Initialises m in its own format from separate plane buffers (I420, YV12, NV12, NV21). */
LUMI_API int NLS_MPL_MergeRawdata(ImageMatrix* m, const uint8_t* buf0, const uint8_t* buf1, const uint8_t* buf2,
                                  int32_t width, int32_t height, int32_t pitch0, int32_t pitch1, int32_t pitch2,
                                  uint32_t keepPitch, MemHandle mem);

#ifdef __cplusplus
}
#endif

/* Further operations of the library, one header per area. */
#include "lumi_imagematrix_resize.h"
#include "lumi_imagematrix_measure.h"
#include "lumi_imagematrix_correct.h"
#include "lumi_imagematrix_pyramid.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_imagematrix_draw.h"

#endif
