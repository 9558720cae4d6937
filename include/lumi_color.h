/* Colour conversion: mcvColorCvt and its kernels.

   Every kernel returns an McvStatus: 0 on success, -1 for a null image or plane pointer,
   -2 for a format code that is not the kernel's, a width or height below the kernel's
   minimum (2 unless stated), or source and destination sizes that differ. A refused call
   writes nothing. Arithmetic is full range (no luma offset of 16), chroma is point-sampled
   (top-left pixel of a 2 x 2 block, left pixel of a pair), never averaged.

   Matrix form: kernel(source, destination). Raw form: kernel(source plane, destination
   plane, width, height), each image one gapless block laid out as the kernel states. */
#ifndef LUMI_COLOR_H
#define LUMI_COLOR_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts src into dst by the one kernel of the (src->format, dst->format) pair; -2 for a
   pair without kernel (same format, NV21 to NV12, anything into gray ...). alpha is the
   alpha byte of the kernels that write RGBA8888 or BGRA8888; other pairs ignore it.
   Raw-form pairs receive both first plane pointers and the destination's size: their
   planes must follow one another in one block. */
LUMI_API McvStatus mcvColorCvt(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);

/* ---- YUV repacking: luma copied, chroma copied, dropped or repeated ----
   Row-pair kernels with pitch stepping on every plane (NV12toNV21, NV12toI420, NV21toI420,
   I420toNV21, I420toYUYV): an odd last row and an odd last column are left unwritten.
   The other kernels address some planes as packed rows (row length = width x bytes per
   sample, half-width chroma rows of width / 2) as noted; odd widths leave the last column
   unwritten, and 4:2:0 destinations get height / 2 chroma rows. */
LUMI_API McvStatus mcvColorNV12toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorNV12toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorNV21toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI420toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI420toYUYVu8(const ImageMatrix* src, ImageMatrix* dst);
/* I444 sources: all planes by pitch; 4:2:0 destination chroma packed. */
LUMI_API McvStatus mcvColorI444toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI444toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI444toNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI444toYUYVu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI444toLPI422Hu8(const ImageMatrix* src, ImageMatrix* dst); /* all packed */
/* I422H sources: all planes packed. */
LUMI_API McvStatus mcvColorI422HtoYUYVu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422HtoLPI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422HtoNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422HtoNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422HtoI420u8(const ImageMatrix* src, ImageMatrix* dst);
/* I422V sources: luma (and a YUYV destination) by pitch, source chroma packed; 4:2:0
   destination chroma packed, LPI422H destination chroma by pitch. */
LUMI_API McvStatus mcvColorI422VtoI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422VtoNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422VtoNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422VtoLPI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI422VtoYUYVu8(const ImageMatrix* src, ImageMatrix* dst);

/* Raw form. YV12 source: Y (w x h), V at w*h, U at w*h + w*h/4, chroma rows w/2 bytes.
   YUYV source: h rows of 2w bytes. NV12/NV21 destination: Y (w x h), chroma at w*h, h/2
   rows of w bytes. I420 destination: Y, U at w*h, V at w*h + w*h/4, rows of w/2 bytes. */
LUMI_API McvStatus mcvColorYV12toNV21u8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
LUMI_API McvStatus mcvColorYUYVtoNV12u8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
LUMI_API McvStatus mcvColorYUYVtoNV21u8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
LUMI_API McvStatus mcvColorYUYVtoI420u8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

/* ---- YUV to RGB888 / BGR888 (R, G, B or B, G, R bytes) ----
   NV21, NV12, I420: every plane by pitch, row pairs; an odd last row and column stay
   unwritten. YV12 (V in plane 1, U in plane 2) and YUYV: every plane packed (pitches not
   read); YV12 leaves an odd last row and column, YUYV an odd last column unwritten; YUYV
   accepts a height of 1. */
LUMI_API McvStatus mcvColorNV21toRGB888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorNV21toBGR888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorNV12toRGB888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorNV12toBGR888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI420toRGB888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorI420toBGR888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorYV12toRGB888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorYV12toBGR888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorYUYVtoRGB888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorYUYVtoBGR888u8(const ImageMatrix* src, ImageMatrix* dst);

/* ---- YUV to RGBA8888 / BGRA8888, alpha byte last ----
   Every plane by pitch. LPI422H converts every row; the 4:2:0 sources walk row pairs and
   leave an odd last row unwritten; an odd last column stays unwritten in all eight. */
LUMI_API McvStatus mcvColorLPI422HtoRGBA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorLPI422HtoBGRA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorI420toRGBA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorI420toBGRA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorNV12toRGBA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorNV12toBGRA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorNV21toRGBA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);
LUMI_API McvStatus mcvColorNV21toBGRA8888u8(const ImageMatrix* src, ImageMatrix* dst, uint8_t alpha);

#ifdef __cplusplus
}
#endif

#endif
