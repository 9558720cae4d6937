// mcvColorCvt: picks the one kernel of a (source, destination) format pair.
#include "color_common.h"
#include "lumi_color.h"

namespace {

// Source code in the bits from 12 up, destination in the low 12, so keys stay distinct while
// format codes are below 4096: s = 3 and d = 5 give 3 * 4096 + 5 = 12293. Being constexpr, the
// same function makes the case labels and the run-time key.
constexpr uint32_t Pair(uint32_t s, uint32_t d) { return (s << 12) | d; }

// Raw-form kernels see plane 0 of each image and the destination's size.
McvStatus CallRaw(McvStatus (*kernel)(const uint8_t*, uint8_t*, int32_t, int32_t), const ImageMatrix* s,
                  ImageMatrix* d) {
  // The raw kernels walk one size for both blocks: a smaller source would be overrun.
  if (s->width != d->width || s->height != d->height) return MCV_ERR_UNSUPPORTED;
  // No pitch is handed over, so a kernel can derive its row step from the width alone;
  // mcvColorRGB888toBGR888u8, for one, steps 3 * w bytes. That kernel also rejects null planes
  // itself, through CheckRaw.
  return kernel(s->plane[0], d->plane[0], d->width, d->height);
}

}  // namespace

// Chooses by format alone and returns the chosen kernel's status unchanged; sizes are compared
// further down, in CallRaw or through CheckPair in the matrix-form RGB kernels. alpha matters just
// to the YUV to RGBA and BGRA cases; the others ignore it.
extern "C" LUMI_API McvStatus mcvColorCvt(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  // Both formats are read for the key on the next line, so null descriptors have to be refused
  // before any kernel can make its own check.
  if (!s || !d) return MCV_ERR_NULL;
  // The labels are compile-time constants, so listing a pair twice, or two pairs whose keys
  // collide, fails to build instead of hiding a kernel.
  switch (Pair(s->format, d->format)) {
    // YUV repacking
    case Pair(PIXFMT_NV12, PIXFMT_NV21): return mcvColorNV12toNV21u8(s, d);
    case Pair(PIXFMT_NV12, PIXFMT_I420): return mcvColorNV12toI420u8(s, d);
    case Pair(PIXFMT_NV21, PIXFMT_I420): return mcvColorNV21toI420u8(s, d);
    case Pair(PIXFMT_I420, PIXFMT_NV21): return mcvColorI420toNV21u8(s, d);
    case Pair(PIXFMT_I420, PIXFMT_YUYV): return mcvColorI420toYUYVu8(s, d);
    case Pair(PIXFMT_I444, PIXFMT_I420): return mcvColorI444toI420u8(s, d);
    case Pair(PIXFMT_I444, PIXFMT_NV21): return mcvColorI444toNV21u8(s, d);
    case Pair(PIXFMT_I444, PIXFMT_NV12): return mcvColorI444toNV12u8(s, d);
    case Pair(PIXFMT_I444, PIXFMT_YUYV): return mcvColorI444toYUYVu8(s, d);
    case Pair(PIXFMT_I444, PIXFMT_LPI422H): return mcvColorI444toLPI422Hu8(s, d);
    case Pair(PIXFMT_I422H, PIXFMT_YUYV): return mcvColorI422HtoYUYVu8(s, d);
    case Pair(PIXFMT_I422H, PIXFMT_LPI422H): return mcvColorI422HtoLPI422Hu8(s, d);
    case Pair(PIXFMT_I422H, PIXFMT_NV12): return mcvColorI422HtoNV12u8(s, d);
    case Pair(PIXFMT_I422H, PIXFMT_NV21): return mcvColorI422HtoNV21u8(s, d);
    case Pair(PIXFMT_I422H, PIXFMT_I420): return mcvColorI422HtoI420u8(s, d);
    case Pair(PIXFMT_I422V, PIXFMT_I420): return mcvColorI422VtoI420u8(s, d);
    case Pair(PIXFMT_I422V, PIXFMT_NV12): return mcvColorI422VtoNV12u8(s, d);
    case Pair(PIXFMT_I422V, PIXFMT_NV21): return mcvColorI422VtoNV21u8(s, d);
    case Pair(PIXFMT_I422V, PIXFMT_LPI422H): return mcvColorI422VtoLPI422Hu8(s, d);
    case Pair(PIXFMT_I422V, PIXFMT_YUYV): return mcvColorI422VtoYUYVu8(s, d);
    // This kernel receives the plane 0 pointers and one size, so it can reach chroma just by an
    // offset from the luma: each image's planes must lie in one block, and plane[1] and plane[2]
    // of the descriptors are ignored. The destinations of the YUYV cases below depend on the same
    // layout.
    case Pair(PIXFMT_YV12, PIXFMT_NV21): return CallRaw(mcvColorYV12toNV21u8, s, d);
    case Pair(PIXFMT_YUYV, PIXFMT_NV12): return CallRaw(mcvColorYUYVtoNV12u8, s, d);
    case Pair(PIXFMT_YUYV, PIXFMT_NV21): return CallRaw(mcvColorYUYVtoNV21u8, s, d);
    case Pair(PIXFMT_YUYV, PIXFMT_I420): return CallRaw(mcvColorYUYVtoI420u8, s, d);
    // YUV to RGB
    case Pair(PIXFMT_NV21, PIXFMT_RGB888): return mcvColorNV21toRGB888u8(s, d);
    case Pair(PIXFMT_NV21, PIXFMT_BGR888): return mcvColorNV21toBGR888u8(s, d);
    case Pair(PIXFMT_NV12, PIXFMT_RGB888): return mcvColorNV12toRGB888u8(s, d);
    case Pair(PIXFMT_NV12, PIXFMT_BGR888): return mcvColorNV12toBGR888u8(s, d);
    case Pair(PIXFMT_I420, PIXFMT_RGB888): return mcvColorI420toRGB888u8(s, d);
    case Pair(PIXFMT_I420, PIXFMT_BGR888): return mcvColorI420toBGR888u8(s, d);
    case Pair(PIXFMT_YV12, PIXFMT_RGB888): return mcvColorYV12toRGB888u8(s, d);
    case Pair(PIXFMT_YV12, PIXFMT_BGR888): return mcvColorYV12toBGR888u8(s, d);
    case Pair(PIXFMT_YUYV, PIXFMT_RGB888): return mcvColorYUYVtoRGB888u8(s, d);
    case Pair(PIXFMT_YUYV, PIXFMT_BGR888): return mcvColorYUYVtoBGR888u8(s, d);
    // YUV to RGBA, with the caller's alpha byte
    case Pair(PIXFMT_LPI422H, PIXFMT_RGBA8888): return mcvColorLPI422HtoRGBA8888u8(s, d, alpha);
    case Pair(PIXFMT_LPI422H, PIXFMT_BGRA8888): return mcvColorLPI422HtoBGRA8888u8(s, d, alpha);
    case Pair(PIXFMT_I420, PIXFMT_RGBA8888): return mcvColorI420toRGBA8888u8(s, d, alpha);
    case Pair(PIXFMT_I420, PIXFMT_BGRA8888): return mcvColorI420toBGRA8888u8(s, d, alpha);
    case Pair(PIXFMT_NV12, PIXFMT_RGBA8888): return mcvColorNV12toRGBA8888u8(s, d, alpha);
    case Pair(PIXFMT_NV12, PIXFMT_BGRA8888): return mcvColorNV12toBGRA8888u8(s, d, alpha);
    case Pair(PIXFMT_NV21, PIXFMT_RGBA8888): return mcvColorNV21toRGBA8888u8(s, d, alpha);
    case Pair(PIXFMT_NV21, PIXFMT_BGRA8888): return mcvColorNV21toBGRA8888u8(s, d, alpha);
    // RGB to YUV 4:2:0
    case Pair(PIXFMT_BGR888, PIXFMT_NV21): return mcvColorBGR888toNV21u8(s, d);
    // The 24-bit and 32-bit sources to NV21, NV12 and I420 share one template, RgbTo420, and
    // differ in channel indexes and chroma placement. Odd sizes are complete there: a width of 5
    // gives 3 chroma samples a row.
    case Pair(PIXFMT_RGB888, PIXFMT_NV21): return mcvColorRGB888toNV21u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_NV12): return mcvColorBGR888toNV12u8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_NV12): return mcvColorRGB888toNV12u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_I420): return mcvColorBGR888toI420u8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_I420): return mcvColorRGB888toI420u8(s, d);
    // RGBA to YUV
    case Pair(PIXFMT_RGBA8888, PIXFMT_LPI422H): return mcvColorRGBA8888toLPI422Hu8(s, d);
    // Not a mere channel swap of the RGBA case above: it has chroma scales of its own and takes
    // rows as packed, where the RGBA kernel follows the pitches. For B - Y = 32 the RGBA kernel
    // gives U = 128 + (18 * 32 >> 5) = 146, this one 128 + (32 >> 1) = 144.
    case Pair(PIXFMT_BGRA8888, PIXFMT_LPI422H): return mcvColorBGRA8888toLPI422Hu8(s, d);
    case Pair(PIXFMT_RGBA8888, PIXFMT_I420): return mcvColorRGBA8888toI420u8(s, d);
    case Pair(PIXFMT_BGRA8888, PIXFMT_I420): return mcvColorBGRA8888toI420u8(s, d);
    case Pair(PIXFMT_RGBA8888, PIXFMT_NV12): return mcvColorRGBA8888toNV12u8(s, d);
    case Pair(PIXFMT_BGRA8888, PIXFMT_NV12): return mcvColorBGRA8888toNV12u8(s, d);
    case Pair(PIXFMT_RGBA8888, PIXFMT_NV21): return mcvColorRGBA8888toNV21u8(s, d);
    case Pair(PIXFMT_BGRA8888, PIXFMT_NV21): return mcvColorBGRA8888toNV21u8(s, d);
    // RGB to YUV 4:2:2 and 4:4:4
    case Pair(PIXFMT_BGR888, PIXFMT_I422H): return mcvColorBGR888toI422Hu8(s, d);
    // The I422H and packed 4:2:2 kernels write whole pairs: at a width of 5 they fill 4 luma
    // samples and 2 chroma pairs a row and leave the last column unwritten.
    case Pair(PIXFMT_RGB888, PIXFMT_I422H): return mcvColorRGB888toI422Hu8(s, d);
    // Each pixel keeps its own chroma here, so sizes down to 1 x 1 are accepted. BGR888 has no
    // YV24 case and ends in the default.
    case Pair(PIXFMT_RGB888, PIXFMT_YV24): return mcvColorRGB888toYV24u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_YUYV): return mcvColorBGR888toYUYVu8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_YUYV): return mcvColorRGB888toYUYVu8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_YVYU): return mcvColorBGR888toYVYUu8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_YVYU): return mcvColorRGB888toYVYUu8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_UYVY): return mcvColorBGR888toUYVYu8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_UYVY): return mcvColorRGB888toUYVYu8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_VYUY): return mcvColorBGR888toVYUYu8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_VYUY): return mcvColorRGB888toVYUYu8(s, d);
    // RGB repacking
    case Pair(PIXFMT_RGB888, PIXFMT_BGR888): return CallRaw(mcvColorRGB888toBGR888u8, s, d);
    // alpha is not passed on: the kernel writes 0xFF for each pixel, whatever the caller gave.
    case Pair(PIXFMT_RGB888, PIXFMT_ARGB8888): return mcvColorRGB888toARGB8888u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_ARGB8888): return mcvColorBGR888toARGB8888u8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_RGB565): return mcvColorRGB888toRGB565u8(s, d);
    case Pair(PIXFMT_RGB888, PIXFMT_BGR565): return mcvColorRGB888toBGR565u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_BGR565): return mcvColorBGR888toBGR565u8(s, d);
    case Pair(PIXFMT_BGR888, PIXFMT_RGB565): return mcvColorBGR888toRGB565u8(s, d);
    // Pairs are ordered and nothing is chained through a third format: NV12 to NV21 is listed, but
    // NV21 to NV12 ends here, as does a format paired with itself. The destination is left
    // untouched.
    default: return MCV_ERR_UNSUPPORTED;
  }
}
