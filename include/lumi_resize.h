/* Resize kernels. Every kernel takes a work buffer of the caller's and its size in bytes;
   a buffer smaller than the size stated with the kernel, or not aligned for its tables
   (2 bytes; 4 for the kernels with 32-bit tables), returns -2. Kernels never allocate,
   except mcvResize when it is given no buffer.

   Size limits (-2 beyond them):
   - centre-aligned kernels (mcvResize, the ByRows kernels, the SingleComponent, NV21, I420
     and into-I420 kernels): source width and height 1 to 65535 (NV21: 2 to 65535);
   - 16.16 kernels (the fixed-point bilinear, YUYV and region kernels): source (region) width
     and height 2 to 32767; RGB888 widths up to 21845, RGBA8888 widths up to 16384.
   A destination width or height below 1 writes nothing.
   4:2:0 images of odd height have height >> 1 chroma rows: no kernel reads or writes a
   chroma row beyond them. */
#ifndef LUMI_RESIZE_H
#define LUMI_RESIZE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- entry and row-range kernels (centre-aligned mapping) ---- */

/* Destination rows first to end - 1 of a gray (0x701) or NV21 (0x802) image of the source's
   format; mode 2 nearest, any other bilinear. buf null: 12 x W bytes from the heap. */
LUMI_API McvStatus mcvResize(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst, int32_t mode,
                             int32_t first, int32_t end);
/* 10 x W bytes. */
LUMI_API McvStatus mcvResizeSingleComponentBilinearByRows(void* buf, uint32_t size, const ImageMatrix* src,
                                                          ImageMatrix* dst, int32_t first, int32_t end);
LUMI_API McvStatus mcvResizeSingleComponentNearestByRows(void* buf, uint32_t size, const ImageMatrix* src,
                                                         ImageMatrix* dst, int32_t first, int32_t end);
/* 12 x W bytes. */
LUMI_API McvStatus mcvResizeNV21BilinearByRows(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst,
                                               int32_t first, int32_t end);
LUMI_API McvStatus mcvResizeNV21NearestByRows(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst,
                                              int32_t first, int32_t end);

/* Row routines (internal; they trust their arguments). */
LUMI_API void mcvResizeHorzRow(const uint8_t* src, uint16_t* out, int32_t n, const uint16_t* x0, const uint16_t* x1,
                               const uint16_t* wx);
/* out = (a * (256 - w) + b * w) >> 16. */
LUMI_API void mcvResizeBlendRows(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w);
LUMI_API void mcvResizeNearestRow(const uint8_t* src, uint8_t* out, int32_t n, const uint16_t* x0,
                                  const uint16_t* x1, const uint16_t* wx);
LUMI_API void mcvResizeNearestPickRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t n, int32_t w);

/* ---- whole-image bilinear (centre-aligned) ---- */

/* 10 x W bytes. */
LUMI_API McvStatus mcvResizeSingleComponentBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                    int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                    int32_t dh, int32_t dpitch);
/* 12 x W bytes. */
LUMI_API McvStatus mcvResizeNV21Bilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst);
/* I420 or YV12 (planes 1 and 2 alike); chroma rows (pitch 0) / 2 apart. 12 x W bytes. */
LUMI_API McvStatus mcvResizeI420Bilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst);
/* 10 x W bytes. */
LUMI_API McvStatus mcvResizeLPI422HToI420Bilinear(void* buf, uint32_t size, const uint8_t* srcY, uint32_t srcYPitch,
                                                  const uint8_t* srcUV, uint32_t srcUVPitch, uint32_t sw,
                                                  uint32_t sh, uint8_t* dstY, uint32_t dstYPitch, uint8_t* dstU,
                                                  uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch, uint32_t dw,
                                                  uint32_t dh);
/* 2 x (W / 2 + 5 x W) bytes. */
LUMI_API McvStatus mcvResizeNV21ToI420Bilinear(void* buf, uint32_t size, const uint8_t* srcY, uint32_t srcYPitch,
                                               const uint8_t* srcVU, uint32_t srcVUPitch, uint32_t sw, uint32_t sh,
                                               uint8_t* dstY, uint32_t dstYPitch, uint8_t* dstU, uint32_t dstUPitch,
                                               uint8_t* dstV, uint32_t dstVPitch, uint32_t dw, uint32_t dh);

/* ---- whole-image nearest ---- */

/* Centre-aligned; fractions of one half and above take the right and lower sample. 10 x W. */
LUMI_API McvStatus mcvResizeSingleComponentNearest(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                   int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh,
                                                   int32_t dpitch);
/* 12 x W bytes. */
LUMI_API McvStatus mcvResizeNV21Nearest(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst);
/* The region at (x, y) of four-byte pixels into the whole destination on 16.16 top-left
   positions, each taking the pixel at or left of it. Region 2 to 16384 wide. 2 x W bytes. */
LUMI_API McvStatus mcvResizeRGBA8888NearestFromRegion(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                      int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                      int32_t dh, int32_t dpitch, int32_t x, int32_t y, int32_t rw,
                                                      int32_t rh);

/* ---- fixed-point bilinear (16.16, top-left aligned) ---- */

/* YUYV to gray. 12 x W bytes. */
LUMI_API McvStatus mcvResizeYUYVToYBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                            int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch);
/* NV12 onto NV12, chroma at plane + height x pitch in both images. 2 x (4 x W + W / 2). */
LUMI_API McvStatus mcvResizeNV12Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                         int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch);
/* 16 x W bytes. */
LUMI_API McvStatus mcvResizeYUYVToYUYVBilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                               int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch);
/* 16 x W bytes. */
LUMI_API McvStatus mcvResizeRGB888Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                           int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch);
/* 20 x W bytes. */
LUMI_API McvStatus mcvResizeRGBA8888Bilinear(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                             int32_t spitch, uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch);
/* The region at (x, y) of the source into the whole destination. 20 x W bytes. */
LUMI_API McvStatus mcvResizeRGBA8888BilinearFromRegion(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                       int32_t sh, int32_t spitch, uint8_t* dst, int32_t dw,
                                                       int32_t dh, int32_t dpitch, int32_t x, int32_t y,
                                                       int32_t rw, int32_t rh);
/* Images first. 2 x (4 x W + W / 2) bytes. */
LUMI_API McvStatus mcvResizeNV21toYUYVBilinear(const ImageMatrix* src, ImageMatrix* dst, void* buf, uint32_t size);
/* 2 x (4 x W + W / 2) bytes. */
LUMI_API McvStatus mcvResizeNV21ToLPI422HBilinear(void* buf, uint32_t size, const ImageMatrix* src,
                                                  ImageMatrix* dst);

/* ---- YUYV taken apart (16.16 luma, chroma of the upper source row's covering pair) ---- */

/* Into I422H planes. An odd W leaves the last luma column unwritten. 2 x (4 x W + W / 2). */
LUMI_API McvStatus mcvResizeYUYVToI422HBilinearY(void* buf, uint32_t size, const uint8_t* src, int32_t sw,
                                                 int32_t sh, int32_t spitch, uint8_t* dstY, uint8_t* dstU,
                                                 uint8_t* dstV, int32_t dw, int32_t dh, int32_t dstYPitch,
                                                 int32_t dstUPitch, int32_t dstVPitch);
/* Into I420 planes: chroma from the even rows, H >> 1 chroma rows. Sizes above 2. */
LUMI_API McvStatus mcvResizeYUYVToI420BilinearY(void* buf, uint32_t size, const uint8_t* src, int32_t sw, int32_t sh,
                                                int32_t spitch, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                                int32_t dw, int32_t dh, int32_t dstYPitch, int32_t dstUPitch,
                                                int32_t dstVPitch);
/* A YUYV (0x501) record into an LPI422H (0x803) record. 10 x W bytes. */
LUMI_API McvStatus mcvResizeYUYVToLPI422HBilinear(void* buf, uint32_t size, const ImageMatrix* src, ImageMatrix* dst);
/* One destination row of the two planar calls (internal): luma of columns 0 to (W rounded
   down to even) - 1 blended with upper weight wt, and U, V of each pair from src at ctab[k]. */
LUMI_API void mcvResizeYUYVSplitRow(const uint8_t* src, const uint16_t* ctab, const uint16_t* a, const uint16_t* b,
                                    uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t W, int32_t wt);
/* Halving by dropping samples: output row j from source row 2 j, n steps of four source
   pixels each (4 n at most the source width), planes written without gaps. unused: not read. */
LUMI_API McvStatus mcvResizeYUYVtoI422HDownSampleby2(const uint8_t* src, int32_t spitch, int32_t sw, int32_t sh,
                                                     uint8_t* dstY, int32_t unused, uint8_t* dstU, int32_t n,
                                                     uint8_t* dstV);
/* One sample per four source pixels over rect (left, top, right, bottom, right and bottom
   inclusive, in destination pixels; null: the whole image). The rectangle must lie on the source. */
LUMI_API McvStatus mcvResizeYUYVtoI422HDownSampleby2WithRect(const uint8_t* src, int32_t spitch, int32_t sw,
                                                             int32_t sh, uint8_t* dstY, int32_t dstYPitch,
                                                             uint8_t* dstU, int32_t dstUPitch, uint8_t* dstV,
                                                             int32_t dstVPitch, const int32_t* rect);

/* ---- bicubic (a = -0.5, top-left aligned; chroma by nearest pair) ---- */

/* Same sizes copy the planes (no buffer needed). Otherwise sides above 4 and up to 65535,
   24 x W bytes aligned to 4. */
LUMI_API McvStatus mcvResizeSingleComponentBicubicu8(void* buf, uint32_t size, const uint8_t* src, uint32_t sw,
                                                     uint32_t sh, int32_t spitch, uint8_t* dst, uint32_t dw,
                                                     uint32_t dh, int32_t dpitch);
LUMI_API McvStatus mcvResizeNV21Bicubicu8(void* buf, uint32_t size, const uint8_t* srcY, int32_t srcYPitch,
                                          const uint8_t* srcVU, int32_t srcVUPitch, uint32_t sw, uint32_t sh,
                                          uint8_t* dstY, int32_t dstYPitch, uint8_t* dstVU, int32_t dstVUPitch,
                                          uint32_t dw, uint32_t dh);
LUMI_API McvStatus mcvResizeI420Bicubicu8(void* buf, uint32_t size, const uint8_t* srcY, int32_t srcYPitch,
                                          const uint8_t* srcU, int32_t srcUPitch, const uint8_t* srcV,
                                          int32_t srcVPitch, uint32_t sw, uint32_t sh, uint8_t* dstY,
                                          int32_t dstYPitch, uint8_t* dstU, int32_t dstUPitch, uint8_t* dstV,
                                          int32_t dstVPitch, uint32_t dw, uint32_t dh);
/* Filters one plane (internal): column table of (x, k) pairs, four row buffers of W i32. */
LUMI_API void mcvResizeBicubicCore(const uint8_t* src, int32_t w, int32_t h, int32_t spitch, uint8_t* dst, int32_t W,
                                   int32_t H, int32_t dpitch, int32_t left, int32_t interior_end,
                                   const int32_t* coltab, int32_t** rows);

#ifdef __cplusplus
}
#endif

#endif
