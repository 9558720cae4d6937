/* Image matrix library: luminance reduction, differences, profiles, gradients, flips. */
#ifndef LUMI_IMAGEMATRIX_MEASURE_H
#define LUMI_IMAGEMATRIX_MEASURE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- reduction ---- */

/* Gray copy of the source's luma (rectangle or null for the whole image) reduced by
   f = area width / destination width: each output pixel is the truncated mean of an f x f box.
   Sources: gray, planar, semi-planar, packed 4:2:2 and tiled (factors 1, 2, 4 only; the
   destination is trimmed to whole tiles). A destination without a block gets one of
   pitch x height bytes from mem. 2: null matrix, empty destination, f = 0, boxes outside the
   source, destination pitch below its width; 3: formats; 4: no block. */
LUMI_API int NLS_MPL_LuminanceScaleMatrix_Pow2(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst,
                                               MemHandle mem);
/* Halves a packed 4:2:2 source (0x501-0x504) into the gray destination with a 3x3 binomial
   filter; only the rectangle's left and top are used. unused is not read. */
LUMI_API int NLS_MPL_PyrDown_Gauss3x3_422CtoGray(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst,
                                                 uint32_t unused);

/* ---- projection profiles ---- */

/* profile[r] = sum of the luma of row top + r over columns left .. right - 1. The area
   (null: the whole image) must be at least 8 x 8 and inside the image (else 2); 3 for
   formats without a luma plane of bytes or packed luma (the profile is zeroed then). */
LUMI_API int NLS_MPL_ProjectSingle_Vert(const ImageMatrix* m, const ImageRect* rect, uint32_t* profile);
/* profile[c] = sum over the area's rows of luma column L0 + c, c < area width, where L0 is the
   left edge rounded down to a multiple of 4 (gray, planar, semi-planar) or 2 (packed). */
LUMI_API int NLS_MPL_ProjectSingle_Hori(const ImageMatrix* m, const ImageRect* rect, uint32_t* profile);

/* ---- differences ---- */

/* out[y * w + x] = |luma A - luma B| over the overlap of the two areas (w, h: the smaller
   width and height; null rectangle: the whole matrix), rows of w bytes back to back. Both
   matrices must have the same format with a luma plane of bytes or packed luma; otherwise
   nothing is written and 0 returned. 2: null argument or a rectangle not inside its matrix.
   pitchA, pitchB and mem are not read. */
LUMI_API int NLS_MPL_LuminanceDifferenceMatrix(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra,
                                               const ImageRect* rb, int32_t pitchA, int32_t pitchB, uint8_t* out,
                                               MemHandle mem);
/* Mean of |a - b| (signed a - b) over width x height gray samples, each area at its own pitch.
   An empty area or a null pointer gives 0. unused is not read. */
LUMI_API float NLS_MPL_LuminanceAverageDifferenceABS_Grey(const uint8_t* a, const uint8_t* b, int32_t width,
                                                          int32_t height, int32_t pitchA, int32_t pitchB,
                                                          MemHandle unused);
LUMI_API float NLS_MPL_LuminanceAverageDifference_Grey(const uint8_t* a, const uint8_t* b, int32_t width,
                                                       int32_t height, int32_t pitchA, int32_t pitchB,
                                                       MemHandle unused);
/* Mean absolute luma difference of packed 4:2:2 areas over 2 x (width / 2) samples a row.
   _1: luma at every second byte from each pointer (mode not read). _2: luma at bytes 0 and 2
   of each group, _3: at bytes 0 and 1; mode 0: A starts at the second sample of its group,
   1: B does, 2: both do, 3: neither; other modes give 0. */
LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_1(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode);
LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_2(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode);
LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_3(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode);

/* ---- gradients, correlation, binarisation (gray, planar, semi-planar luma) ---- */

/* out (width x height bytes, rows of width): min((|gx| + |gy|) >> 1, 254) of the 3x3 Sobel
   responses, borders clamped to the edge. 2: null argument, an image below 2 x 2 or a luma
   pitch below its width; 3: format. The same for the self-correlation below. */
LUMI_API int NLS_MPL_LuminanceGradientMatrix(const ImageMatrix* src, uint8_t* out);
/* out[y * pitch0 + x] = pixel - floor(mean of its 3x3 neighbours inside the image). */
LUMI_API int NLS_MPL_LuminanceSelfCorrelationMatrix(const ImageMatrix* src, int16_t* out);
/* Score (-256000 .. 256000) of pairing pixel (x, y) of A with (x - dx, y - dy) of B over the
   overlap less a one-pixel border; arrays are width x height, element (x, y) at y * width + x. */
LUMI_API int32_t NLS_MPL_CrossCorrelation(const uint8_t* brightA, const uint8_t* brightB, const int16_t* valuesA,
                                          const int16_t* valuesB, int32_t widthA, int32_t heightA, int32_t widthB,
                                          int32_t heightB, int32_t dx, int32_t dy);
/* dst = 255 where the source pixel is above 0.95 x its local mean, else 0, over the
   destination's size; both planes read as rows of exactly width bytes. 2: null matrix or
   destination block, destination larger than the source; 3: source format; 4: no table. */
LUMI_API int NLS_MPL_LuminanceLocalBinarize(const ImageMatrix* src, ImageMatrix* dst, uint32_t unused,
                                            MemHandle mem);

/* ---- mirror and flip ---- */

/* In place, over the rectangle (null: the whole image): mode 1 mirrors left to right, mode 2
   flips top to bottom through a one-row buffer from mem; other modes change nothing.
   Formats 0x601, 0x605, 0x801, 0x802, 0x501-0x508 (else 3). 2: null matrix, rectangle not
   inside the image, a mirror over an odd width of semi-planar or packed pixels; 4: no buffer. */
LUMI_API int NLS_MPL_FilpMatrix(ImageMatrix* m, const ImageRect* rect, int32_t mode, MemHandle mem);

#ifdef __cplusplus
}
#endif

#endif
