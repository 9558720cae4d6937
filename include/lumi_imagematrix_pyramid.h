/* Image matrix library: gray pyramids, pyramid matching and linear blending. */
#ifndef LUMI_IMAGEMATRIX_PYRAMID_H
#define LUMI_IMAGEMATRIX_PYRAMID_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A caller-owned array of pointers to gray levels; level 0 is the full size. The caller
   allocates room for last + 1 pointers and zeroes them; the calls touch slots first..last. */
typedef ImageMatrix** ImagePyramid;

/* The task engine arguments take a TaskEngine handle or null; the results never depend on it. */

/* ---- gray pyramids ---- */

/* Creates gray levels first..last, each level half the one before, sizes rounded down to the
   alignments (pitch rounded up when it would fall below the width), pixels zeroed.
   2: null pyramid, alignment below 1, negative first; 3: format not 0x701; 4: no memory. */
LUMI_API int NLS_MPL_AllocPyramid2x2(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch,
                                     int32_t first, int32_t last, uint32_t format, int32_t widthAlign,
                                     int32_t heightAlign, int32_t pitchAlign, MemHandle mem);
/* As above; a scale of exactly 2.0 gives the 2x2 kind, any other scale levels of
   (1 / scale)^k of the full size (pixels left as allocated). 2 also for scale <= 0 and for
   sizes that do not fit. */
LUMI_API int NLS_MPL_AllocPyramid(ImagePyramid pyramid, int32_t width, int32_t height, int32_t pitch,
                                  int32_t first, int32_t last, uint32_t format, int32_t widthAlign,
                                  int32_t heightAlign, int32_t pitchAlign, float scale, MemHandle mem);
/* Fills levels first..last: level 0 (only when first is 0) from the source's luma, every other
   level as the truncated 2x2 mean of the level below it. Sources: gray, planar, semi-planar.
   2: null argument, a slot without a record, a finer level smaller than twice the level,
   level 0 larger than the source, a source luma pitch below its width; 3: source format;
   4: no pixel block. */
LUMI_API int NLS_MPL_InitializePyramid2x2(const ImageMatrix* src, ImagePyramid pyramid, int32_t first,
                                          int32_t last, MemHandle mem);
/* As above; a scale other than 2.0 resizes each level bilinearly from the one below it (from
   the source when that slot is empty). */
LUMI_API int NLS_MPL_InitializePyramid(const ImageMatrix* src, ImagePyramid pyramid, int32_t first, int32_t last,
                                       float scale, MemHandle mem);
/* Builds a pyramid of the source (or its rectangle) whose coarsest level last holds at most
   topLimit (at least 1024) pixels and whose finest level first at most bottomLimit pixels.
   The array, first and last are written also on failure; the caller frees the array.
   2: null source or out pointer, scale <= 1, bottomLimit <= 0, rectangle not inside the source. */
LUMI_API int NLS_MPL_CreatePyramid(const ImageMatrix* src, const ImageRect* rect, ImagePyramid* outPyramid,
                                   int32_t* outFirst, int32_t* outLast, int32_t topLimit, int32_t bottomLimit,
                                   float scale, MemHandle mem);
/* Level k of first..last becomes (width >> k) x (height >> k), pitch = width; planes untouched. */
LUMI_API int NLS_MPL_ResetPyramid(ImagePyramid pyramid, int32_t first, int32_t last, uint32_t format,
                                  int32_t width, int32_t height);
/* Releases the records of slots first..last (null slots skipped) and clears the slots. */
LUMI_API int NLS_MPL_ReleasePyramid(MemHandle mem, ImagePyramid pyramid, int32_t first, int32_t last);

/* ---- pyramid matching and alignment ---- */

/* Translation (dx, dy) pairing pixel (x + dx, y + dy) of A with (x, y) of B, in pixels of
   level lo: exhaustive search of the gradient images at level hi, then small searches at each
   finer level. mode: 0, 1, 4 horizontal, 2, 3, 5 vertical. exposure (may be null): mean of B
   minus mean of A over flat pixels at level hi. kind 3, 2 or other: search ranges.
   2: null pyramid or out pointer, levels out of order or without pixels, pyramids that differ;
   4: no work buffer. The shift is written only on success. */
LUMI_API int NLS_MPL_PyramidMatch(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                                  int32_t mode, int32_t* exposure, int32_t kind, MemHandle mem, void* engine);
/* As above with coarse ranges of the level-hi size divided by xDiv and yDiv (positive), and
   no exposure estimate. unused1 and unused2 are not read. */
LUMI_API int NLS_MPL_PyramidMatch2(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx,
                                   int32_t* dy, int32_t xDiv, int32_t yDiv, int32_t mode, int32_t unused1,
                                   int32_t unused2, MemHandle mem, void* engine);
/* Builds count-level pyramids of the two luma areas (the smaller size of both) and, when flags
   bit 0 is set and transform is given, stores the translation in transform[2] and transform[5]
   (a row-major 3 x 3 matrix). unused words are not read. */
LUMI_API int NLS_MPL_ImageAlign(const ImageMatrix* a, const ImageRect* rectA, const ImageMatrix* b,
                                const ImageRect* rectB, int32_t xDiv, int32_t yDiv, int32_t mode, int32_t count,
                                double* transform, int32_t unused1, uint32_t flags, int32_t unused2, MemHandle mem,
                                void* engine);
/* Best shift within (dx, dy) +- (xRadius, yRadius) by mean absolute difference over the
   overlap (ties within 0.001: the smaller |dx| + |dy|); returns the best cost rounded. */
LUMI_API int32_t NLS_MPL_PyramidSearch(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                       int32_t pitch, int32_t* dx, int32_t* dy, int32_t xRadius, int32_t yRadius,
                                       MemHandle mem, void* engine);
/* offset = rounded mean of B minus mean of A over the pixel pairs of the shift's overlap whose
   gradients are both 20 or less (0 without such pairs). unused heights are not read. */
LUMI_API void MPL_ExposureDetect(const ImageMatrix* a, const ImageMatrix* b, const uint8_t* gradA,
                                 const uint8_t* gradB, int32_t strideA, int32_t strideB, int32_t unusedH1,
                                 int32_t unusedH2, int32_t dx, int32_t dy, int32_t* offset);
/* Template B searched in A (pointer to the template's nominal position inside a larger image)
   over +- radius; a positive y moves up. 256 when the area cannot hold the search. */
LUMI_API int32_t MPL_MaskMatch(const uint8_t* a, const uint8_t* b, int32_t areaWidth, int32_t areaHeight,
                               int32_t pitchA, int32_t templWidth, int32_t templHeight, int32_t pitchB, int32_t* dx,
                               int32_t* dy, int32_t xRadius, int32_t yRadius, int32_t unused);
/* First shift of highest gradient correlation over the ranges of the flags; dy comes out
   upward positive. */
LUMI_API void MPL_CoarseMatch(const uint8_t* brightA, const uint8_t* brightB, const int16_t* valuesA,
                              const int16_t* valuesB, int32_t widthA, int32_t heightA, int32_t widthB,
                              int32_t heightB, int32_t* dx, int32_t* dy, int32_t vertical, int32_t centre,
                              int32_t edge, int32_t yOffset);
/* Narrows pair i (pairs[2i], pairs[2i + 1]) and rects[i] so that pairs[2i] is at most maxWidth
   wide. 2: null array, count 0, maxWidth not positive. */
LUMI_API int MPL_LimitOverlapRect(ImageRect* pairs, ImageRect* rects, int32_t count, int32_t maxWidth);

/* ---- linear blending ---- */

/* Cross-fades the overlap of a (rectA) and b (rectB) into dst: direction 0, 1, 4 ramps along
   x from a to b, 2, 3, 5 along y; chroma of semi-planar and packed formats is the mean. dst is
   a view into one of the images (in place) or, with create set, shaped to the overlap (and
   given a block when it has none). 2: null argument, formats that differ, a rectangle of
   negative size or not inside its image, a destination smaller than the overlap; 3: format,
   packed 0x505-0x509 with left edges of different parity; 4: no weight table. */
LUMI_API int NLS_MPL_LinearBlend(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                 const ImageRect* rectB, ImageMatrix* dst, uint32_t direction, uint32_t create,
                                 MemHandle mem);
/* 1 when rows at a, b and dst can go four bytes at a time after *offset leading bytes
   (pitches multiples of 4 and one offset aligning all three starts); else 0. */
LUMI_API int MPL_GetCommonAlignment(const uint8_t* a, const uint8_t* b, const uint8_t* dst, int32_t* offset,
                                    int32_t width, int32_t pitchA, int32_t pitchB);

#ifdef __cplusplus
}
#endif

#endif
