// YUV to 24-bit and 32-bit RGB. Full range: R = Y + (45v >> 5), G = Y - (11u >> 5) - (23v >> 5),
// B = Y + (57u >> 5) with u = U - 128, v = V - 128, each product floored by itself and each
// channel clamped to 0..255. One chroma sample serves its pixel pair (and, for 4:2:0, both
// rows of the pair).
#include <string.h>

#include "color_common.h"
#include "lumi_color.h"
#include "simd_color.h"

namespace {

using lumi_color::CheckPair;
using lumi_color::Row;

// Output layouts; the 32-bit ones store alpha in byte 3.
using Rgb888 = lumi_color::Rgb24;
using Bgr888 = lumi_color::Bgr24;
using Rgba8888 = lumi_color::Rgba32;
using Bgra8888 = lumi_color::Bgra32;

inline int16_t Sat(int v) { return static_cast<int16_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Channel values of 2 * pairs pixels of one row into three planar runs. Luma sample i is
// y[kYs * i] (2 for YUYV), chroma sample k is u[kCs * k] and v[kCs * k].
template <int kYs, int kCs>
LUMI_COLOR_ROW void YuvToPlanarRgb(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                           uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    const int16_t uu = static_cast<int16_t>(u[kCs * k] - 128), vv = static_cast<int16_t>(v[kCs * k] - 128);
    const int16_t rt = static_cast<int16_t>((45 * vv) >> 5);
    const int16_t gt = static_cast<int16_t>(((11 * uu) >> 5) + ((23 * vv) >> 5));
    const int16_t bt = static_cast<int16_t>((57 * uu) >> 5);
    const int16_t a0 = y[kYs * 2 * k], a1 = y[kYs * (2 * k + 1)];
    r[2 * k] = static_cast<uint8_t>(Sat(a0 + rt));
    r[2 * k + 1] = static_cast<uint8_t>(Sat(a1 + rt));
    g[2 * k] = static_cast<uint8_t>(Sat(a0 - gt));
    g[2 * k + 1] = static_cast<uint8_t>(Sat(a1 - gt));
    b[2 * k] = static_cast<uint8_t>(Sat(a0 + bt));
    b[2 * k + 1] = static_cast<uint8_t>(Sat(a1 + bt));
  }
}

// Every kCs-th byte of two chroma rows into runs of their own.
template <int kCs>
LUMI_COLOR_ROW void GatherChromaRow(const uint8_t* __restrict u, const uint8_t* __restrict v, uint8_t* __restrict us,
                                    uint8_t* __restrict vs, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    us[k] = u[kCs * k];
    vs[k] = v[kCs * k];
  }
}

// Planar runs into three-byte pixels in the layout's order.
template <class Out>
LUMI_COLOR_ROW void PackPixelsRow(const uint8_t* __restrict r, const uint8_t* __restrict g,
                                  const uint8_t* __restrict b, uint8_t* __restrict o, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    o[3 * i + Out::kR] = r[i];
    o[3 * i + Out::kG] = g[i];
    o[3 * i + Out::kB] = b[i];
  }
}

// Four-byte pixels straight from planar chroma (one U and V per pair): little-endian words
// with alpha in byte 3.
template <class Out>
LUMI_COLOR_ROW void YuvToWordsRow(const uint8_t* __restrict y, const uint8_t* __restrict u,
                                  const uint8_t* __restrict v, uint8_t* __restrict o, int32_t pairs, uint8_t alpha) {
  const uint32_t a = static_cast<uint32_t>(alpha) << 24;
  for (int32_t k = 0; k < pairs; ++k) {
    const int16_t uu = static_cast<int16_t>(u[k] - 128), vv = static_cast<int16_t>(v[k] - 128);
    const int16_t rt = static_cast<int16_t>((45 * vv) >> 5);
    const int16_t gt = static_cast<int16_t>(((11 * uu) >> 5) + ((23 * vv) >> 5));
    const int16_t bt = static_cast<int16_t>((57 * uu) >> 5);
    const int16_t a0 = y[2 * k], a1 = y[2 * k + 1];
    const uint32_t p0 = static_cast<uint32_t>(Sat(a0 + rt)) << (8 * Out::kR) |
                        static_cast<uint32_t>(Sat(a0 - gt)) << (8 * Out::kG) |
                        static_cast<uint32_t>(Sat(a0 + bt)) << (8 * Out::kB) | a;
    const uint32_t p1 = static_cast<uint32_t>(Sat(a1 + rt)) << (8 * Out::kR) |
                        static_cast<uint32_t>(Sat(a1 - gt)) << (8 * Out::kG) |
                        static_cast<uint32_t>(Sat(a1 + bt)) << (8 * Out::kB) | a;
    memcpy(o + 8 * k, &p0, 4);
    memcpy(o + 8 * k + 4, &p1, 4);
  }
}

// One output row of 2 * pairs pixels, through short runs on the stack: interleaved chroma
// is split first and three-byte pixels are built from planar channel runs, so that every
// step is a loop over whole samples.
template <class Out, int kYs, int kCs>
void YuvRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int32_t pairs, uint8_t alpha) {
  if constexpr (kYs == 1) {
    // The vector body takes the lead of the row, the runs below the rest.
    const int32_t done = lumi_color::YuvToRgbLead(y, u, v, kCs, out, pairs, Out::kBpp, Out::kR, alpha);
    y += 2 * static_cast<ptrdiff_t>(done);
    u += kCs * static_cast<ptrdiff_t>(done);
    v += kCs * static_cast<ptrdiff_t>(done);
    out += Out::kBpp * 2 * static_cast<ptrdiff_t>(done);
    pairs -= done;
  }
  constexpr int32_t kChunk = 128;  // pairs per run
  uint8_t r[2 * kChunk], g[2 * kChunk], b[2 * kChunk], us[kChunk], vs[kChunk];
  for (int32_t k0 = 0; k0 < pairs; k0 += kChunk) {
    const int32_t n = pairs - k0 < kChunk ? pairs - k0 : kChunk;
    const uint8_t* cu = u + kCs * static_cast<ptrdiff_t>(k0);
    const uint8_t* cv = v + kCs * static_cast<ptrdiff_t>(k0);
    if constexpr (kCs != 1) {
      GatherChromaRow<kCs>(cu, cv, us, vs, n);
      cu = us;
      cv = vs;
    }
    if constexpr (Out::kBpp == 4) {
      static_assert(kYs == 1, "four-byte destinations come from planar luma");
      YuvToWordsRow<Out>(y + 2 * static_cast<ptrdiff_t>(k0), cu, cv, out + 8 * static_cast<ptrdiff_t>(k0), n, alpha);
    } else {
      YuvToPlanarRgb<kYs, 1>(y + kYs * 2 * static_cast<ptrdiff_t>(k0), cu, cv, r, g, b, n);
      PackPixelsRow<Out>(r, g, b, out + 3 * 2 * static_cast<ptrdiff_t>(k0), 2 * n);
    }
  }
}

// Where a source keeps its chroma: plane index and byte offset of U and V, and the step
// between samples.
struct Nv12Src {
  static constexpr uint32_t kFormat = PIXFMT_NV12;
  static constexpr int kPlanes = 2, kUPlane = 1, kVPlane = 1, kUOff = 0, kVOff = 1, kCs = 2;
};
struct Nv21Src {
  static constexpr uint32_t kFormat = PIXFMT_NV21;
  static constexpr int kPlanes = 2, kUPlane = 1, kVPlane = 1, kUOff = 1, kVOff = 0, kCs = 2;
};
struct I420Src {
  static constexpr uint32_t kFormat = PIXFMT_I420;
  static constexpr int kPlanes = 3, kUPlane = 1, kVPlane = 2, kUOff = 0, kVOff = 0, kCs = 1;
};

// Destinations of at least this many bytes (four times a core's L2) are written past the
// cache: an ordinary store first reads each line only to overwrite it, and the frame evicts
// everything else on the way. 1080p RGBA8888, 8.3 MB, call after call with libyuv's
// NV21ToABGR at load averages of 17-27: 0.87-0.93 of its time streamed, 1.30-1.40 with
// ordinary stores (two rows at a time then run up to twice libyuv's time).
constexpr int64_t kStreamBytes = 4 << 20;
inline bool StreamOut(const ImageMatrix* d, int bpp) {
  return bpp == 4 && static_cast<int64_t>(d->pitch[0]) * d->height >= kStreamBytes;
}

// 4:2:0 sources by pitch, row pairs: an odd last row and column stay unwritten.
template <class Src, class Out>
McvStatus Yuv420ToRgb(const ImageMatrix* s, ImageMatrix* d, uint32_t df, uint8_t alpha) {
  McvStatus st = CheckPair(s, Src::kFormat, Src::kPlanes, d, df, 1);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  const bool stream = StreamOut(d, Out::kBpp);
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* u = Row(s->plane[Src::kUPlane], s->pitch[Src::kUPlane], j) + Src::kUOff;
    const uint8_t* v = Row(s->plane[Src::kVPlane], s->pitch[Src::kVPlane], j) + Src::kVOff;
    // Both rows of the pair share the chroma row: the vector body takes the lead of both,
    // the row routine the rest.
    const uint8_t* y0 = Row(s->plane[0], s->pitch[0], 2 * j);
    const uint8_t* y1 = Row(s->plane[0], s->pitch[0], 2 * j + 1);
    uint8_t* o0 = Row(d->plane[0], d->pitch[0], 2 * j);
    uint8_t* o1 = Row(d->plane[0], d->pitch[0], 2 * j + 1);
    const ptrdiff_t n = lumi_color::YuvToRgbLead2(y0, y1, u, v, Src::kCs, o0, o1, pairs, Out::kBpp, Out::kR, alpha,
                                                   stream);
    const ptrdiff_t ob = Out::kBpp * 2 * n;
    YuvRow<Out, 1, Src::kCs>(y0 + 2 * n, u + Src::kCs * n, v + Src::kCs * n, o0 + ob, pairs - static_cast<int32_t>(n),
                             alpha);
    YuvRow<Out, 1, Src::kCs>(y1 + 2 * n, u + Src::kCs * n, v + Src::kCs * n, o1 + ob, pairs - static_cast<int32_t>(n),
                             alpha);
  }
  if (stream) lumi_color::StreamFence();
  return MCV_OK;
}

// LPI422H by pitch: a chroma row per image row, every row converted.
template <class Out>
McvStatus Lpi422hToRgb(const ImageMatrix* s, ImageMatrix* d, uint32_t df, uint8_t alpha) {
  McvStatus st = CheckPair(s, PIXFMT_LPI422H, 2, d, df, 1);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, h = d->height;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* c = Row(s->plane[1], s->pitch[1], y);
    uint8_t* o = Row(d->plane[0], d->pitch[0], y);
    YuvRow<Out, 1, 2>(Row(s->plane[0], s->pitch[0], y), c, c + 1, o, pairs, alpha);
  }
  return MCV_OK;
}

// YV12, every plane packed (V in plane 1, U in plane 2, chroma rows of width / 2). Chroma
// exists for the even part of the image only, so an odd last row and column stay unwritten.
template <class Out>
McvStatus Yv12ToRgb(const ImageMatrix* s, ImageMatrix* d, uint32_t df) {
  McvStatus st = CheckPair(s, PIXFMT_YV12, 3, d, df, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height & ~1, half = w >> 1;
  const ptrdiff_t ostep = static_cast<ptrdiff_t>(Out::kBpp) * w;
  for (int32_t y = 0; y < rows; ++y)
    YuvRow<Out, 1, 1>(Row(s->plane[0], w, y), Row(s->plane[2], half, y >> 1), Row(s->plane[1], half, y >> 1),
                      Row(d->plane[0], ostep, y), pairs, 0);
  return MCV_OK;
}

// YUYV, packed source and destination rows; every row, whole groups only.
template <class Out>
McvStatus YuyvToRgb(const ImageMatrix* s, ImageMatrix* d, uint32_t df) {
  McvStatus st = CheckPair(s, PIXFMT_YUYV, 1, d, df, 1, 2, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1;
  const ptrdiff_t istep = 2 * static_cast<ptrdiff_t>(w), ostep = static_cast<ptrdiff_t>(Out::kBpp) * w;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(s->plane[0], istep, y);
    YuvRow<Out, 2, 4>(in, in + 1, in + 3, Row(d->plane[0], ostep, y), pairs, 0);
  }
  return MCV_OK;
}

}  // namespace

extern "C" {

LUMI_API McvStatus mcvColorNV21toRGB888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<Nv21Src, Rgb888>(s, d, PIXFMT_RGB888, 0);
}
LUMI_API McvStatus mcvColorNV21toBGR888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<Nv21Src, Bgr888>(s, d, PIXFMT_BGR888, 0);
}
LUMI_API McvStatus mcvColorNV12toRGB888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<Nv12Src, Rgb888>(s, d, PIXFMT_RGB888, 0);
}
LUMI_API McvStatus mcvColorNV12toBGR888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<Nv12Src, Bgr888>(s, d, PIXFMT_BGR888, 0);
}
LUMI_API McvStatus mcvColorI420toRGB888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<I420Src, Rgb888>(s, d, PIXFMT_RGB888, 0);
}
LUMI_API McvStatus mcvColorI420toBGR888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yuv420ToRgb<I420Src, Bgr888>(s, d, PIXFMT_BGR888, 0);
}
LUMI_API McvStatus mcvColorYV12toRGB888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yv12ToRgb<Rgb888>(s, d, PIXFMT_RGB888);
}
LUMI_API McvStatus mcvColorYV12toBGR888u8(const ImageMatrix* s, ImageMatrix* d) {
  return Yv12ToRgb<Bgr888>(s, d, PIXFMT_BGR888);
}
LUMI_API McvStatus mcvColorYUYVtoRGB888u8(const ImageMatrix* s, ImageMatrix* d) {
  return YuyvToRgb<Rgb888>(s, d, PIXFMT_RGB888);
}
LUMI_API McvStatus mcvColorYUYVtoBGR888u8(const ImageMatrix* s, ImageMatrix* d) {
  return YuyvToRgb<Bgr888>(s, d, PIXFMT_BGR888);
}

LUMI_API McvStatus mcvColorLPI422HtoRGBA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Lpi422hToRgb<Rgba8888>(s, d, PIXFMT_RGBA8888, alpha);
}
LUMI_API McvStatus mcvColorLPI422HtoBGRA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Lpi422hToRgb<Bgra8888>(s, d, PIXFMT_BGRA8888, alpha);
}
LUMI_API McvStatus mcvColorI420toRGBA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<I420Src, Rgba8888>(s, d, PIXFMT_RGBA8888, alpha);
}
LUMI_API McvStatus mcvColorI420toBGRA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<I420Src, Bgra8888>(s, d, PIXFMT_BGRA8888, alpha);
}
LUMI_API McvStatus mcvColorNV12toRGBA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<Nv12Src, Rgba8888>(s, d, PIXFMT_RGBA8888, alpha);
}
LUMI_API McvStatus mcvColorNV12toBGRA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<Nv12Src, Bgra8888>(s, d, PIXFMT_BGRA8888, alpha);
}
LUMI_API McvStatus mcvColorNV21toRGBA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<Nv21Src, Rgba8888>(s, d, PIXFMT_RGBA8888, alpha);
}
LUMI_API McvStatus mcvColorNV21toBGRA8888u8(const ImageMatrix* s, ImageMatrix* d, uint8_t alpha) {
  return Yuv420ToRgb<Nv21Src, Bgra8888>(s, d, PIXFMT_BGRA8888, alpha);
}

}  // extern "C"
