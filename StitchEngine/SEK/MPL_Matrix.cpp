// The stitch engine's own matrix records: set-up of an ImageMatrix for a format with one
// pixel block from an engine pool, colour fill, release, parameters and block size, and the
// luminance measures over its luma (thin fronts over the matrix library's kernels).
#include <cmath>
#include <cstdint>

#include "../../imagematrix/pixel_formats.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_measure.h"
#include "lumi_stitch_library.h"
#include "mmem.h"

// Sets up, fills, queries and releases image records, and guards the library's luminance measures
// with format checks. Each function first sorts the format code into a family (grey, planar,
// semi-planar, packed, RGB or tiled), which decides the pitches and planes that apply. All planes
// of an image allocated here share one block that starts at plane 0, so the chroma pointers are
// derived from it and only plane 0 is ever freed. The caller keeps the record itself and must
// release the block to the pool that supplied it.
#define RSE_UNIT "StitchEngine/SEK/MPL_Matrix"
#include "SEKLog.h"

using namespace lumi;

namespace {

// Tests a range of codes, so it depends on the packed formats being numbered without foreign codes
// in between.
bool Packed(uint32_t f) { return f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B; }
bool Semi(uint32_t f) { return f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H; }
// Grey, planar and semi-planar: one luma byte a pixel in plane 0.
bool ByteLuma(uint32_t f) { return f == PIXFMT_GRAY || is_planar(f) || Semi(f); }
// Includes the 32-bit codes that LayoutFormat leaves out: their parameters and size can be queried
// although RSE_MPL_InitMat refuses them.
bool Rgb(uint32_t f) { return is_rgb16(f) || is_rgb24(f) || is_rgb32_code(f); }

// Formats that the records lay out.
bool LayoutFormat(uint32_t f) {
  return ByteLuma(f) || Packed(f) || is_rgb16(f) || is_rgb24(f) || f == PIXFMT_TILED;
}

int32_t AtLeast(int32_t a, int32_t b) { return a > b ? a : b; }

// Pitches of the layout from a pitch argument p >= 0 and the width argument w.
void SetPitches(ImageMatrix* m, uint32_t f, int32_t w, int32_t p) {
  // Row lengths in 64 bits, held at the ends of i32 for widths a layout cannot take.
  auto row = [w](int64_t bytes) {
    const int64_t v = bytes * w;
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
  };
  // The pitch argument can widen a row but not shorten it: width 100 with pitch 0 gives 200 bytes
  // here, and pitch 256 gives 256.
  if (Packed(f) || is_rgb16(f)) {
    m->pitch[0] = AtLeast(row(2), p);
  } else if (is_rgb24(f)) {
    m->pitch[0] = AtLeast(row(3), p);
  } else if (f == PIXFMT_TILED) {
    m->pitch[0] = AtLeast(w, p);
  } else {
    // Here the pitch is taken as given, even if below the width; the row check in RSE_MPL_InitMat
    // catches that before allocating.
    m->pitch[0] = p;
    if (Semi(f)) m->pitch[1] = p;
    if (is_planar(f)) m->pitch[1] = m->pitch[2] = planar_half_width(f) ? p / 2 : p;
  }
}

// Bytes a row of plane 0 needs for the stored width.
int64_t RowBytes(uint32_t f, int32_t w) {
  // Tiled rows count one byte a pixel, as in SetPitches, without asking luma_bytes_per_pixel.
  if (f == PIXFMT_TILED) return w;
  return static_cast<int64_t>(w) * luma_bytes_per_pixel(f);
}

}  // namespace

extern "C" {

// Can be called again to update a record: a negative width, height or pitch leaves the stored
// value alone. Pitches are computed from the width argument, not from the stored width. A plane 0
// already present is kept, and the function then only refreshes the chroma pointers.
LUMI_API int32_t RSE_MPL_InitMat(ImageMatrix* image, uint32_t format, int32_t width, int32_t height, int32_t pitch,
                                 int32_t allocate, MemMgrEx* pool) {
  if (!image) return RES_INVALID_ARG;
  // The 32-bit RGB codes have no layout here: refused rather than reported as set up.
  if (!LayoutFormat(format)) return RES_UNSUPPORTED;
  image->format = format;
  if (width >= 0) image->width = width;
  if (height >= 0) image->height = height;
  if (pitch >= 0) SetPitches(image, format, width, pitch);
  if (allocate == 1 && width >= 1 && height >= 1 && !image->plane[0]) {
    // A pitch below the row would put the last rows past the block.
    if (image->pitch[0] < RowBytes(format, image->width)) return RES_INVALID_ARG;
    ImageMatrix probe = *image;
    int32_t size = 0;
    // The size is derived from the record, so format, dimensions and pitches have to be stored
    // before this call.
    if (NLS_MPL_GetPixelBufferSize(&probe, &size) != RES_OK || size <= 0) return RES_INVALID_ARG;
    // The block is not cleared; its pixels are undefined until the caller fills them.
    image->plane[0] = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(size)));
    if (!image->plane[0]) return RES_NO_MEMORY;
  }
  // Also applies to a plane 0 supplied by the caller, whose buffer must then hold the chroma
  // directly after the luma. With 480 rows of pitch 640, plane 1 begins at byte 307200; 240 chroma
  // rows of pitch 320 would put plane 2 at byte 384000.
  if (image->plane[0] && (is_planar(format) || Semi(format))) {
    image->plane[1] = image->plane[0] + static_cast<int64_t>(image->height) * image->pitch[0];
    if (is_planar(format))
      image->plane[2] = image->plane[1] + static_cast<int64_t>(chroma_rows(format, image->height)) * image->pitch[1];
  }
  return RES_OK;
}

// Fills every row over its full pitch, padding included. Packed and semi-planar formats need a
// temporary row from the pool, since their bytes alternate and a plain memory set cannot write
// them.
LUMI_API int32_t RSE_MPL_InitColor(ImageMatrix* image, const uint8_t* colour, MemMgrEx* pool) {
  if (!image || !colour) return RES_INVALID_ARG;
  const uint32_t f = image->format;
  const bool planar = is_planar(f), semi = Semi(f), packed = Packed(f);
  if (!planar && !semi && !packed) return RES_UNSUPPORTED;
  const int32_t h = image->height;
  if (h < 0 || image->pitch[0] < 0 || !image->plane[0]) return RES_INVALID_ARG;
  if ((planar || semi) && (!image->plane[1] || image->pitch[1] < 0)) return RES_INVALID_ARG;
  if (planar && (!image->plane[2] || image->pitch[2] < 0)) return RES_INVALID_ARG;
  const uint8_t Y = colour[0], U = colour[1], V = colour[2];
  if (packed) {
    const int32_t p = image->pitch[0];
    // A zero pitch still requests one byte, so a null result means that memory ran out.
    uint8_t* row = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(p > 0 ? p : 1)));
    if (!row) return RES_NO_MEMORY;
    uint8_t quad[4];
    // The offset from PIXFMT_YUYV selects the byte order by its low two bits, so the codes must
    // repeat the four orders in this sequence. Offset 1 gives Y V Y U.
    switch ((f - PIXFMT_YUYV) & 3u) {
      case 0: quad[0] = Y, quad[1] = U, quad[2] = Y, quad[3] = V; break;
      case 1: quad[0] = Y, quad[1] = V, quad[2] = Y, quad[3] = U; break;
      case 2: quad[0] = U, quad[1] = Y, quad[2] = V, quad[3] = Y; break;
      default: quad[0] = V, quad[1] = Y, quad[2] = U, quad[3] = Y; break;
    }
    // The four-byte pattern starts at column 0 and is cut off where the pitch ends, so byte 5
    // takes quad[1].
    for (int32_t x = 0; x < p; ++x) row[x] = quad[x & 3];
    for (int32_t y = 0; y < h; ++y) MMemCpy(image->plane[0] + static_cast<int64_t>(y) * p, row, static_cast<size_t>(p));
    MMemFree_EX(pool, row);
    return RES_OK;
  }
  // Both factors are widened before multiplying, so a large plane does not overflow 32 bits.
  MMemSet(image->plane[0], Y, static_cast<size_t>(h) * static_cast<size_t>(image->pitch[0]));
  const int32_t rows = chroma_rows(f, h);
  if (planar) {
    // Formats that store V first have it in plane 1, so the two fill values swap rather than the
    // planes.
    const bool vFirst = planar_v_first(f);
    MMemSet(image->plane[1], vFirst ? V : U, static_cast<size_t>(rows) * static_cast<size_t>(image->pitch[1]));
    MMemSet(image->plane[2], vFirst ? U : V, static_cast<size_t>(rows) * static_cast<size_t>(image->pitch[2]));
    return RES_OK;
  }
  const int32_t p = image->pitch[1];
  uint8_t* row = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(p > 0 ? p : 1)));
  if (!row) return RES_NO_MEMORY;
  // Of the semi-planar formats, only PIXFMT_NV21 starts its pairs with V; the others get U on even
  // bytes.
  const uint8_t first = f == PIXFMT_NV21 ? V : U, second = f == PIXFMT_NV21 ? U : V;
  for (int32_t x = 0; x < p; ++x) row[x] = (x & 1) ? second : first;
  for (int32_t y = 0; y < rows; ++y) MMemCpy(image->plane[1] + static_cast<int64_t>(y) * p, row, static_cast<size_t>(p));
  MMemFree_EX(pool, row);
  return RES_OK;
}

LUMI_API int32_t RSE_MPL_ReleasePix(ImageMatrix* image, MemMgrEx* pool) {
  if (!image) return RES_INVALID_ARG;
  if (!LayoutFormat(image->format) && !is_rgb32_code(image->format)) return RES_UNSUPPORTED;
  if (image->format == PIXFMT_TILED) return RES_UNSUPPORTED;
  if (image->plane[0]) MMemFree_EX(pool, image->plane[0]);
  // All three pointers are cleared because the chroma ones pointed into the freed block. Format,
  // size and pitches remain, so the record can be set up again.
  image->plane[0] = image->plane[1] = image->plane[2] = nullptr;
  return RES_OK;
}

// Each output is optional. The format is written even when it is then refused, which lets a caller
// see the code behind RES_UNSUPPORTED.
LUMI_API int32_t RSE_MPL_GetMatPara(const ImageMatrix* image, uint32_t* format, int32_t* width, int32_t* height,
                                    int32_t* pitch, uint8_t** planes) {
  if (!image) return RES_INVALID_ARG;
  const uint32_t f = image->format;
  if (format) *format = f;
  const bool multi = ByteLuma(f);
  if (!multi && !Packed(f) && !Rgb(f)) return RES_UNSUPPORTED;
  if (width) *width = image->width;
  if (height) *height = image->height;
  if (pitch) *pitch = image->pitch[0];
  if (planes) {
    planes[0] = image->plane[0];
    // planes needs room for three entries with these formats. For the others only planes[0] is
    // written and the rest keep their old contents.
    if (multi) planes[1] = image->plane[1], planes[2] = image->plane[2];
  }
  return RES_OK;
}

LUMI_API int32_t RSE_MPL_GetPixSize(const ImageMatrix* image, int32_t* size) {
  if (!image || !size) return RES_INVALID_ARG;
  const uint32_t f = image->format;
  if (!ByteLuma(f) && !Packed(f) && !Rgb(f)) return RES_UNSUPPORTED;
  // The size goes through a local, so the caller's value is unchanged when the query fails.
  int32_t s = 0;
  const int code = NLS_MPL_GetPixelBufferSize(image, &s);
  if (code != RES_OK) return code;
  *size = s;
  return RES_OK;
}

// ---- Luminance measures ----

LUMI_API int32_t RSE_MPL_DiffMatY(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                  const ImageRect* rectB, uint8_t* out) {
  if (!a || !b || !out) return RES_OK;
  // A refused pair still returns RES_OK and leaves out unwritten, so the caller has to fill out
  // beforehand to recognise that case.
  if (a->format != b->format || (!ByteLuma(a->format) && !Packed(a->format))) return RES_OK;
  // Areas outside their image are not compared (nothing written).
  NLS_MPL_LuminanceDifferenceMatrix(a, b, rectA, rectB, 0, 0, out, nullptr);
  return RES_OK;
}

LUMI_API float RSE_MPL_AvgMatDiffY_Pln_Float(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                             int32_t pitchA, int32_t pitchB) {
  if (width <= 0 || height <= 0) {
    // The volatile zero keeps the division at run time, where 0/0 yields NaN. Callers must test
    // for it, as NaN compares false with every threshold.
    const volatile float zero = 0.0f;
    return zero / zero;  // an empty area has no mean
  }
  // Checked after the area, so an empty area gives NaN even with null pointers, while a null plane
  // with a real area gives 0, as if the images were equal.
  if (!a || !b) return 0.0f;
  return NLS_MPL_LuminanceAverageDifferenceABS_Grey(a, b, width, height, pitchA, pitchB, nullptr);
}

LUMI_API int32_t RSE_MPL_GradMatY(const ImageMatrix* image, uint8_t* out) {
  if (!image) return RES_INVALID_ARG;
  // Packed formats are refused as well, because their plane 0 mixes luma with chroma bytes.
  if (!ByteLuma(image->format)) return RES_UNSUPPORTED;
  return NLS_MPL_LuminanceGradientMatrix(image, out);
}

LUMI_API int32_t RSE_MPL_SelfCorrelMatY(const ImageMatrix* image, int16_t* out) {
  if (!image) return RES_INVALID_ARG;
  if (!ByteLuma(image->format)) return RES_UNSUPPORTED;
  return NLS_MPL_LuminanceSelfCorrelationMatrix(image, out);
}

LUMI_API int32_t RSE_MPL_CrossCorrel(const uint8_t* lumaA, const uint8_t* lumaB, const int16_t* selfA,
                                     const int16_t* selfB, int32_t widthA, int32_t heightA, int32_t widthB,
                                     int32_t heightB, int32_t dx, int32_t dy) {
  // Rows outside the overlap are never visited, whatever its height.
  return NLS_MPL_CrossCorrelation(lumaA, lumaB, selfA, selfB, widthA, heightA, widthB, heightB, dx, dy);
}

}  // extern "C"
