/* Colour kit extras: HSL conversion and skin whitening. */
#ifndef LUMI_COLOR_EXTRA_H
#define LUMI_COLOR_EXTRA_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- HSL888: three bytes per pixel, H, S, L on 0..255 ----
   Hue: red 0, green 85, blue 170; gray, black and white get H 170, S 0. Hues from magenta
   to red clamp to 0. The first 3 x width bytes of each destination row are written.
   Results: 0; -1 for a null pointer; -2 for a width or height below 3 or a pitch below the
   row length (checked in that order, before anything is written). */

/* 65536 / k for k = 2..255; entries 0 and 1 hold 65535. */
LUMI_API extern const uint16_t mcvHslReciprocalTable[256];

/* Source pixels: bytes B, G, R. */
LUMI_API McvStatus mcvColorBGR888toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch);
/* Source pixels: little-endian u16, R in bits 11-15, B in bits 0-4 (widened by a plain shift). */
LUMI_API McvStatus mcvColorRGB565toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch);
/* Source pixels: little-endian u16, B in bits 11-15, R in bits 0-4. */
LUMI_API McvStatus mcvColorBGR565toHSL888u8(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t width,
                                            uint32_t srcPitch, uint32_t dstPitch);
/* I420 planes (U and V share chromaPitch), full-range Q14 conversion to RGB first. */
LUMI_API McvStatus mcvColorI420toHSL888u8(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                          uint32_t height, uint8_t* dst, uint32_t yPitch, uint32_t chromaPitch,
                                          uint32_t dstPitch);

/* One pixel: the hue scale puts `third` at 0, `second` at 85 and `first` at 170. */
LUMI_API void mcvColorRGBtoHSLPixel(uint8_t first, uint8_t second, uint8_t third, uint8_t* out);
/* Eight three-byte pixels (first, second, third) to eight HSL888 pixels; the same bytes
   as mcvColorRGBtoHSLPixel. */
LUMI_API void mcvColor888toHSL8Px(const uint8_t* src, uint8_t* out);

/* ---- skin whitening of an NV21-style image (Y plane, then V,U pairs) ---- */

typedef struct SkinWhitenImage {
  int32_t width;
  int32_t height;
  uint32_t reserved0;
  int32_t yPitch;
  int32_t vuPitch;
  uint32_t reserved1[2];
  uint8_t* yPlane; /* the VU plane follows at yPlane + width x height */
} SkinWhitenImage;

/* In 2 x 2 blocks under the mask (mask rows 2j and 2j + 1 for row pair j, luma resolution,
   0 = leave alone, 255 = full): luma pulled towards lut[Y] (entries 0..255; larger ones
   count as 255), U below 128 raised by up to 9 and V above 128 raised by up to 4 (never
   past 255), scaled by strength. An odd last row or column is left alone. Both calls give
   the same bytes; 0, or -1 for a null record, plane, mask or table. */
LUMI_API int32_t _SkinWhitenByMask_YUV420_VUVU(const SkinWhitenImage* img, const uint8_t* mask, int32_t maskPitch,
                                               const uint32_t* lut, int32_t strength);
LUMI_API int32_t _SkinWhitenByMask_YUV420_VUVU_neon(const SkinWhitenImage* img, const uint8_t* mask,
                                                    int32_t maskPitch, const uint32_t* lut, int32_t strength);

#ifdef __cplusplus
}
#endif

#endif
