/* Image matrix library: luminance and colour correction, histogram matching. */
#ifndef LUMI_IMAGEMATRIX_CORRECT_H
#define LUMI_IMAGEMATRIX_CORRECT_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- luminance curves and dimming ---- */

/* Bends every byte of plane 0 (pitch x height bytes, whatever the format) along an S-curve
   with parameter c: 0 and 255 stay fixed, c < 0 lifts the dark and middle levels.
   c = 0, c = 1 and a non-finite c change nothing. 2 for a null record or plane, else 0.
   unused: callers may pass their MemHandle; it is not read. */
LUMI_API int NLS_MPL_LuminanceChange(ImageMatrix* m, double c, MemHandle unused);

/* Measures the mean luma step between neighbouring images over each pair's two rectangles
   (rects[2j] on image j, rects[2j + 1] on image j + 1, both areas of the first rectangle's
   size; with closed != 0 a last pair joins the last image to image 0), turns the
   accumulated step of each image into a curve parameter (written to params) and applies
   NLS_MPL_LuminanceChange. 0 (also for count < 2); 2 for null arguments, empty areas or
   areas outside their images (nothing changed); 4 when a work buffer cannot be allocated. */
LUMI_API int NLS_MPL_ArrayLuminaceAdjust(ImageMatrix* const* images, const ImageRect* rects, int32_t count,
                                         double* params, int32_t closed, MemHandle mem);

/* Multiplies the luma of an NV12/NV21 image (rectangle or null: whole image) by g0 and the
   two bytes of each chroma pair by g1 and g2, truncating, low 8 bits stored (gains are
   meant to be in 0 .. 1). Other formats: unchanged, 0. 2 for a null record or plane or a
   rectangle outside the image. unused is not read. */
LUMI_API int NLS_MPL_DimAdjust(ImageMatrix* m, const ImageRect* rect, float g0, float g1, float g2,
                               MemHandle unused);

/* ---- colour tables between overlapping images ----
   Formats: gray, planar 0x601-0x608, semi-planar 0x801-0x803 (luma bytes of plane 0) and
   packed 0x501-0x508 (luma at every second byte). */

/* Adds the luma histograms of the overlap of two rectangles (size: the smaller width and
   height, each from its own top-left corner) to histA and histB (256 counters each).
   2: null arguments, formats differ, rectangles outside their images; 3: format. */
LUMI_API int MPL_CalcOverlapHistogram(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                      const ImageRect* rectB, uint32_t* histA, uint32_t* histB);
/* Table mapping B's luma to A's: a least-squares line through the rank-paired luma of the
   two overlaps. 2, 3 as above; 4 when the histograms cannot be allocated. */
LUMI_API int NLS_MPL_CalcColorTable(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                    const ImageRect* rectB, uint8_t* table, MemHandle mem);
/* Replaces every luma sample p of the matrix by table[p]. 2: null; 3: format. */
LUMI_API int MPL_ApplyColorTable(ImageMatrix* m, const uint8_t* table);
/* Applies the table faded across the area (rectangle or null; its size is clamped to the
   matrix's size): ramp 0 full at the left edge fading to the right, 1 the reverse, 2 full
   at the top fading downwards, 3 the reverse; other ramps change nothing.
   2: null, empty area or area outside the matrix; 3: format. */
LUMI_API int MPL_ApplyColorTableRamp(ImageMatrix* m, const ImageRect* rect, const uint8_t* table, int32_t ramp);
/* Corrects image B towards image A over their rectangles; mode 1 whole table, mode 2 ramp
   (direction 1: images side by side, else one above the other). */
LUMI_API int MPL_ColorAdjustPair(const ImageMatrix* a, ImageMatrix* b, const ImageRect* rectA, const ImageRect* rectB,
                                 int32_t direction, int32_t mode, MemHandle mem);
/* Walks the chain: image i + 1 is corrected towards the already corrected image i (image 0
   never changes). rects holds two rectangles per pair. count < 2 or a mode other than 1
   or 2: 0, nothing changed. A failing pair does not stop the chain; the result is the last
   pair's. The words marked unused take part in no computation. */
LUMI_API int NLS_MPL_ColorAdjust(ImageMatrix* const* images, const ImageRect* rects, int32_t count, uint32_t unused,
                                 int32_t direction, int32_t firstValue, const ImageRect* firstRect, int32_t lastValue,
                                 const ImageRect* lastRect, int32_t mode, MemHandle mem);

/* ---- linear luminance correction (luma only, in place) ----
   The area is the rectangle (inside the image) or the whole image; an empty area is 2. */

/* Adds a ramp of `amount`: direction 0 falling from the left column, 1 rising from 0 at
   the left, 2 falling from the top row, 3 rising from 0 at the top; clamped to 0..255.
   Formats: gray, planar, semi-planar, packed 0x501-0x509 (0x509: the area is widened to
   whole groups). 2: null, direction, area; 3: format; 4: no memory. */
LUMI_API int NLS_MPL_LinearAddY(ImageMatrix* m, const ImageRect* rect, int32_t amount, int32_t direction,
                                MemHandle mem);
/* Multiplies each column (direction 0) or each row (any other) by its block's gain:
   line i uses gains[i / block], which must hold (extent + block - 1) / block entries.
   Gains within 0.001 of 1 leave their lines alone. Formats: gray, planar, semi-planar.
   2: null, block below 1, area; 3: format; 4: no memory. */
LUMI_API int NLS_MPL_LinearBlockAdjustY(ImageMatrix* m, const ImageRect* rect, const float* gains, uint32_t unused1,
                                        int32_t block, int32_t direction, uint32_t unused2, MemHandle mem);
/* Multiplies the area's luma by gain through a table (rounded, clamped). A gain within
   0.001 of 1 returns 0 at once. mode has no effect. 2: null, area; 3: format. */
LUMI_API int NLS_MPL_LinearAdjustY(ImageMatrix* m, const ImageRect* rect, float gain, uint32_t unused1, int32_t mode,
                                   uint32_t unused2);

/* ---- histogram matching ---- */

/* First occupied level of a cumulative histogram (bins when empty) and the largest
   occupied level plus 1 (1 when only level 0 is occupied or the histogram is empty). */
LUMI_API void MPL_HistRange(const uint32_t* cum, int32_t* first, int32_t* last, int32_t bins);
/* Five-tap smoothing in place, bins visited in order. */
LUMI_API void MPL_HistSmooth(uint32_t* hist, int32_t bins);
/* Running sum in place. */
LUMI_API void MPL_HistAccumulate(uint32_t* hist, int32_t bins);
/* Table from two cumulative 256-bin histograms: level i of B to a level of A. */
LUMI_API void MPL_HistMatchTable(const uint32_t* cumA, const uint32_t* cumB, uint8_t* table);
/* Table that makes area B's luma distribution follow area A's (null rectangle: the whole
   image). 2: areas of different sizes, formats differ, null arguments, areas outside
   their images; 3: format. The table is written only on success. */
LUMI_API int MPL_HistMatching(const ImageMatrix* a, const ImageRect* rectA, const ImageMatrix* b,
                              const ImageRect* rectB, uint8_t* table);

#ifdef __cplusplus
}
#endif

#endif
