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

/* ---- RGB to YUV: Y = (19R + 38G + 7B) >> 6, U = 128 + ((9 (B - Y)) >> 4),
   V = 128 + ((91 (R - Y)) >> 7), floored and clamped; chroma from the top-left pixel of
   each 2 x 2 block (4:2:0) or the left pixel of each pair (4:2:2) ----
   Pitches are not read (except by mcvColorRGBA8888toLPI422Hu8): rows are packed from each
   plane's start. 4:2:0 destinations are complete for odd sizes: (w + 1) / 2 samples per
   chroma row and (h + 1) / 2 chroma rows (NV12/NV21 rows of 2 * ((w + 1) / 2) bytes), so
   their planes must hold that much. */
LUMI_API McvStatus mcvColorBGR888toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toI420u8(const ImageMatrix* src, ImageMatrix* dst);
/* 32-bit sources (alpha never read). The LPI422H members keep chroma on every row,
   (w + 1) / 2 pairs U, V, with scales of their own: RGBA8888 U 18/32, V 23/32 (rows through
   the pitches); BGRA8888 U 1/2, V 7/8 (packed rows). */
LUMI_API McvStatus mcvColorRGBA8888toLPI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGRA8888toLPI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGBA8888toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGRA8888toI420u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGBA8888toNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGRA8888toNV12u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGBA8888toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGRA8888toNV21u8(const ImageMatrix* src, ImageMatrix* dst);
/* 4:2:2 destinations (I422H planar, packed YUYV, YVYU, UYVY, VYUY): chroma on every row,
   whole pixel pairs (an odd last column stays unwritten); minimum width 2, height 1.
   YV24 (V in plane 1, U in plane 2): chroma of every pixel; minimum 1 x 1. */
LUMI_API McvStatus mcvColorBGR888toI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toI422Hu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toYV24u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toYUYVu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toYUYVu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toYVYUu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toYVYUu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toUYVYu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toUYVYu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toVYUYu8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toVYUYu8(const ImageMatrix* src, ImageMatrix* dst);

/* ---- RGB repacking, packed rows from plane 0 ----
   RGB888 <-> BGR888 channel swap (raw form); ARGB8888 bytes A, R, G, B with A = 0xFF;
   565 words low byte first, each channel truncated to its top bits. Minimum size 1 for the
   swap and the ARGB8888 kernels, 2 for the 565 kernels. */
LUMI_API McvStatus mcvColorRGB888toBGR888u8(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);
LUMI_API McvStatus mcvColorRGB888toARGB8888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toARGB8888u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toRGB565u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorRGB888toBGR565u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toBGR565u8(const ImageMatrix* src, ImageMatrix* dst);
LUMI_API McvStatus mcvColorBGR888toRGB565u8(const ImageMatrix* src, ImageMatrix* dst);

#ifdef __cplusplus
}
#endif

#endif
