// YUV repacking kernels: luma copied one for one, chroma copied, dropped (odd rows, odd
// columns) or repeated (both rows of a pair) to fit the destination's sampling.
#include <string.h>

#include "color_common.h"
#include "lumi_color.h"
#include "simd_color.h"

namespace {

using lumi_color::CheckPair;
using lumi_color::CheckRaw;
using lumi_color::Row;

// ---- row routines ----

void CopyRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t n) { memcpy(out, in, static_cast<size_t>(n)); }

// out = a[0], b[0], a[S], b[S], ...: two chroma planes into interleaved pairs, taking every
// S-th sample (S = 2 drops the odd columns of a full-width plane).
template <int S>
LUMI_COLOR_ROW void InterleaveRow(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    out[2 * k] = a[S * k];
    out[2 * k + 1] = b[S * k];
  }
}

// Interleaved pairs into two planes: a gets the first byte of each pair, b the second.
LUMI_COLOR_ROW void DeinterleaveRow(const uint8_t* __restrict in, uint8_t* __restrict a, uint8_t* __restrict b, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    a[k] = in[2 * k];
    b[k] = in[2 * k + 1];
  }
}

// The same with the vector body taking the lead.
void SplitRow(const uint8_t* in, uint8_t* a, uint8_t* b, int32_t pairs) {
  const int32_t k = lumi_color::SplitPairsLead(in, a, b, pairs);
  if (k < pairs) DeinterleaveRow(in + 2 * static_cast<ptrdiff_t>(k), a + k, b + k, pairs - k);
}

// Two planar rows into pairs, the vector body taking the lead.
void JoinRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t pairs) {
  const int32_t k = lumi_color::JoinPairsLead(a, b, out, pairs);
  if (k < pairs) InterleaveRow<1>(a + k, b + k, out + 2 * static_cast<ptrdiff_t>(k), pairs - k);
}

// Chroma rows with no gap between them, in the interleaved plane (pitch 2 pairs) and in
// both planar ones (pitch pairs), go as one row: the per-row calls cost a few per cent of a
// 1080p plane.
inline bool Gapless(int32_t pairs, int32_t rows, int32_t interleaved, int32_t planar0, int32_t planar1) {
  return interleaved == 2 * pairs && planar0 == pairs && planar1 == pairs &&
         static_cast<int64_t>(pairs) * rows <= INT32_MAX;
}

LUMI_COLOR_ROW void SwapPairsRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    out[2 * k] = in[2 * k + 1];
    out[2 * k + 1] = in[2 * k];
  }
}

// Even columns of a full-width chroma row.
LUMI_COLOR_ROW void EvenColumnsRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) out[k] = in[2 * k];
}

// One YUYV row from a luma row and chroma rows sampled every S-th byte.
template <int S>
LUMI_COLOR_ROW void PackYuyvRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                 uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    out[4 * k] = y[2 * k];
    out[4 * k + 1] = u[S * k];
    out[4 * k + 2] = y[2 * k + 1];
    out[4 * k + 3] = v[S * k];
  }
}

LUMI_COLOR_ROW void YuyvLumaRow(const uint8_t* __restrict in, uint8_t* __restrict y, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    y[2 * k] = in[4 * k];
    y[2 * k + 1] = in[4 * k + 2];
  }
}

// The chroma bytes of a YUYV row as interleaved pairs, V first when kVFirst.
template <bool kVFirst>
LUMI_COLOR_ROW void YuyvPairsRow(const uint8_t* __restrict in, uint8_t* __restrict out, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    out[2 * k] = in[4 * k + (kVFirst ? 3 : 1)];
    out[2 * k + 1] = in[4 * k + (kVFirst ? 1 : 3)];
  }
}

LUMI_COLOR_ROW void YuyvPlanarChromaRow(const uint8_t* __restrict in, uint8_t* __restrict u, uint8_t* __restrict v, int32_t pairs) {
  for (int32_t k = 0; k < pairs; ++k) {
    u[k] = in[4 * k + 1];
    v[k] = in[4 * k + 3];
  }
}

// ---- plane loops ----

// Rows of n bytes from one plane to another. Planes without padding go as one block: on
// x86-64 through the string copy, which writes whole lines without reading them first and
// beat both the C library's copy and a vector loop on a 1080p plane.
void CopyPlane(const uint8_t* s, int32_t sp, uint8_t* d, int32_t dp, int32_t n, int32_t rows) {
  if (n <= 0 || rows <= 0) return;
  if (sp == n && dp == n) {
    size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(rows);
#if defined(__x86_64__) && defined(__GNUC__)
    __asm__ __volatile__("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
#else
    memcpy(d, s, bytes);
#endif
    return;
  }
  for (int32_t y = 0; y < rows; ++y) CopyRow(Row(s, sp, y), Row(d, dp, y), n);
}

// Luma rows 2j and 2j + 1 by pitch, the pitch kernels' common part.
inline void CopyLumaPair(const ImageMatrix* s, ImageMatrix* d, int32_t j, int32_t n) {
  CopyRow(Row(s->plane[0], s->pitch[0], 2 * j), Row(d->plane[0], d->pitch[0], 2 * j), n);
  CopyRow(Row(s->plane[0], s->pitch[0], 2 * j + 1), Row(d->plane[0], d->pitch[0], 2 * j + 1), n);
}

// Semi-planar 4:2:0 into I420: the pair's first byte goes to plane `first`.
McvStatus SemiPlanarToI420(const ImageMatrix* s, ImageMatrix* d, uint32_t sf, int first) {
  McvStatus st = CheckPair(s, sf, 2, d, PIXFMT_I420, 3);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  const int second = 3 - first;
  // Plane by plane: the luma copy runs at memory speed only as one long copy.
  CopyPlane(s->plane[0], s->pitch[0], d->plane[0], d->pitch[0], 2 * pairs, 2 * rows);
  if (Gapless(pairs, rows, s->pitch[1], d->pitch[first], d->pitch[second])) {
    SplitRow(s->plane[1], d->plane[first], d->plane[second], pairs * rows);
    return MCV_OK;
  }
  for (int32_t j = 0; j < rows; ++j)
    SplitRow(Row(s->plane[1], s->pitch[1], j), Row(d->plane[first], d->pitch[first], j),
             Row(d->plane[second], d->pitch[second], j), pairs);
  return MCV_OK;
}

// I444 into a 4:2:0 semi-planar layout: chroma of (even row, even column), packed rows.
McvStatus I444ToSemiPlanar(const ImageMatrix* s, ImageMatrix* d, uint32_t df, int first) {
  McvStatus st = CheckPair(s, PIXFMT_I444, 3, d, df, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height >> 1;
  const int second = 3 - first;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    InterleaveRow<2>(Row(s->plane[first], s->pitch[first], 2 * j), Row(s->plane[second], s->pitch[second], 2 * j),
                     Row(d->plane[1], w, j), pairs);
  }
  return MCV_OK;
}

// I422H (all planes packed) into a 4:2:0 semi-planar layout: even rows' chroma.
McvStatus I422HToSemiPlanar(const ImageMatrix* s, ImageMatrix* d, uint32_t df, int first) {
  McvStatus st = CheckPair(s, PIXFMT_I422H, 3, d, df, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1, half = w >> 1;
  const int second = 3 - first;
  for (int32_t y = 0; y < h; ++y) {
    CopyRow(Row(s->plane[0], w, y), Row(d->plane[0], w, y), 2 * pairs);
    if ((y & 1) == 0 && y + 1 < h)
      InterleaveRow<1>(Row(s->plane[first], half, y), Row(s->plane[second], half, y), Row(d->plane[1], w, y >> 1),
                       pairs);
  }
  return MCV_OK;
}

// I422V (chroma packed) into a 4:2:0 semi-planar layout (chroma packed).
McvStatus I422VToSemiPlanar(const ImageMatrix* s, ImageMatrix* d, uint32_t df, int first) {
  McvStatus st = CheckPair(s, PIXFMT_I422V, 3, d, df, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height >> 1;
  const int second = 3 - first;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    InterleaveRow<2>(Row(s->plane[first], w, j), Row(s->plane[second], w, j), Row(d->plane[1], w, j), pairs);
  }
  return MCV_OK;
}

// Raw YUYV into raw NV12 / NV21: luma of every row, chroma of the even rows that have a
// partner row below (height / 2 chroma rows, the size of the destination's chroma plane).
template <bool kVFirst>
McvStatus YuyvToSemiPlanarRaw(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  McvStatus st = CheckRaw(src, dst, w, h);
  if (st != MCV_OK) return st;
  const int32_t pairs = w >> 1;
  const ptrdiff_t sstep = 2 * static_cast<ptrdiff_t>(w);
  uint8_t* vu = dst + static_cast<ptrdiff_t>(w) * h;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = Row(src, sstep, y);
    YuyvLumaRow(in, Row(dst, w, y), pairs);
    if ((y & 1) == 0 && y + 1 < h) YuyvPairsRow<kVFirst>(in, Row(vu, w, y >> 1), pairs);
  }
  return MCV_OK;
}

}  // namespace

extern "C" {

// ---- pitch stepping on every plane, row pairs ----

LUMI_API McvStatus mcvColorNV12toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_NV12, 2, d, PIXFMT_NV21, 2);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    SwapPairsRow(Row(s->plane[1], s->pitch[1], j), Row(d->plane[1], d->pitch[1], j), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorNV12toI420u8(const ImageMatrix* s, ImageMatrix* d) { return SemiPlanarToI420(s, d, PIXFMT_NV12, 1); }

LUMI_API McvStatus mcvColorNV21toI420u8(const ImageMatrix* s, ImageMatrix* d) { return SemiPlanarToI420(s, d, PIXFMT_NV21, 2); }

LUMI_API McvStatus mcvColorI420toNV21u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I420, 3, d, PIXFMT_NV21, 2);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  CopyPlane(s->plane[0], s->pitch[0], d->plane[0], d->pitch[0], 2 * pairs, 2 * rows);
  if (Gapless(pairs, rows, d->pitch[1], s->pitch[1], s->pitch[2])) {
    JoinRow(s->plane[2], s->plane[1], d->plane[1], pairs * rows);
    return MCV_OK;
  }
  for (int32_t j = 0; j < rows; ++j)
    JoinRow(Row(s->plane[2], s->pitch[2], j), Row(s->plane[1], s->pitch[1], j), Row(d->plane[1], d->pitch[1], j),
            pairs);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI420toYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I420, 3, d, PIXFMT_YUYV, 1);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* u = Row(s->plane[1], s->pitch[1], j);
    const uint8_t* v = Row(s->plane[2], s->pitch[2], j);
    for (int32_t r = 2 * j; r < 2 * j + 2; ++r)
      PackYuyvRow<1>(Row(s->plane[0], s->pitch[0], r), u, v, Row(d->plane[0], d->pitch[0], r), pairs);
  }
  return MCV_OK;
}

// ---- I444 sources ----

LUMI_API McvStatus mcvColorI444toI420u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I444, 3, d, PIXFMT_I420, 3);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1, half = d->width >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    EvenColumnsRow(Row(s->plane[1], s->pitch[1], 2 * j), Row(d->plane[1], half, j), pairs);
    EvenColumnsRow(Row(s->plane[2], s->pitch[2], 2 * j), Row(d->plane[2], half, j), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI444toNV21u8(const ImageMatrix* s, ImageMatrix* d) { return I444ToSemiPlanar(s, d, PIXFMT_NV21, 2); }

LUMI_API McvStatus mcvColorI444toNV12u8(const ImageMatrix* s, ImageMatrix* d) { return I444ToSemiPlanar(s, d, PIXFMT_NV12, 1); }

LUMI_API McvStatus mcvColorI444toYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I444, 3, d, PIXFMT_YUYV, 1);
  if (st != MCV_OK) return st;
  const int32_t pairs = d->width >> 1, rows = d->height >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* u = Row(s->plane[1], s->pitch[1], 2 * j);
    const uint8_t* v = Row(s->plane[2], s->pitch[2], 2 * j);
    for (int32_t r = 2 * j; r < 2 * j + 2; ++r)
      PackYuyvRow<2>(Row(s->plane[0], s->pitch[0], r), u, v, Row(d->plane[0], d->pitch[0], r), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI444toLPI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I444, 3, d, PIXFMT_LPI422H, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1;
  for (int32_t y = 0; y < h; ++y) {
    CopyRow(Row(s->plane[0], w, y), Row(d->plane[0], w, y), 2 * pairs);
    InterleaveRow<2>(Row(s->plane[1], w, y), Row(s->plane[2], w, y), Row(d->plane[1], w, y), pairs);
  }
  return MCV_OK;
}

// ---- I422H sources, every plane packed ----

LUMI_API McvStatus mcvColorI422HtoYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422H, 3, d, PIXFMT_YUYV, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1, half = w >> 1;
  for (int32_t y = 0; y < h; ++y)
    PackYuyvRow<1>(Row(s->plane[0], w, y), Row(s->plane[1], half, y), Row(s->plane[2], half, y),
                   Row(d->plane[0], 2 * static_cast<ptrdiff_t>(w), y), pairs);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI422HtoLPI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422H, 3, d, PIXFMT_LPI422H, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1, half = w >> 1;
  for (int32_t y = 0; y < h; ++y) {
    CopyRow(Row(s->plane[0], w, y), Row(d->plane[0], w, y), 2 * pairs);
    InterleaveRow<1>(Row(s->plane[1], half, y), Row(s->plane[2], half, y), Row(d->plane[1], w, y), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI422HtoNV12u8(const ImageMatrix* s, ImageMatrix* d) { return I422HToSemiPlanar(s, d, PIXFMT_NV12, 1); }

LUMI_API McvStatus mcvColorI422HtoNV21u8(const ImageMatrix* s, ImageMatrix* d) { return I422HToSemiPlanar(s, d, PIXFMT_NV21, 2); }

LUMI_API McvStatus mcvColorI422HtoI420u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422H, 3, d, PIXFMT_I420, 3);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, h = d->height, pairs = w >> 1, half = w >> 1;
  for (int32_t y = 0; y < h; ++y) {
    CopyRow(Row(s->plane[0], w, y), Row(d->plane[0], w, y), 2 * pairs);
    if ((y & 1) == 0 && y + 1 < h) {
      CopyRow(Row(s->plane[1], half, y), Row(d->plane[1], half, y >> 1), pairs);
      CopyRow(Row(s->plane[2], half, y), Row(d->plane[2], half, y >> 1), pairs);
    }
  }
  return MCV_OK;
}

// ---- I422V sources, chroma packed ----

LUMI_API McvStatus mcvColorI422VtoI420u8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422V, 3, d, PIXFMT_I420, 3);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height >> 1, half = w >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    EvenColumnsRow(Row(s->plane[1], w, j), Row(d->plane[1], half, j), pairs);
    EvenColumnsRow(Row(s->plane[2], w, j), Row(d->plane[2], half, j), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI422VtoNV12u8(const ImageMatrix* s, ImageMatrix* d) { return I422VToSemiPlanar(s, d, PIXFMT_NV12, 1); }

LUMI_API McvStatus mcvColorI422VtoNV21u8(const ImageMatrix* s, ImageMatrix* d) { return I422VToSemiPlanar(s, d, PIXFMT_NV21, 2); }

LUMI_API McvStatus mcvColorI422VtoLPI422Hu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422V, 3, d, PIXFMT_LPI422H, 2);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    CopyLumaPair(s, d, j, 2 * pairs);
    uint8_t* upper = Row(d->plane[1], d->pitch[1], 2 * j);
    InterleaveRow<2>(Row(s->plane[1], w, j), Row(s->plane[2], w, j), upper, pairs);
    CopyRow(upper, Row(d->plane[1], d->pitch[1], 2 * j + 1), 2 * pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorI422VtoYUYVu8(const ImageMatrix* s, ImageMatrix* d) {
  McvStatus st = CheckPair(s, PIXFMT_I422V, 3, d, PIXFMT_YUYV, 1);
  if (st != MCV_OK) return st;
  const int32_t w = d->width, pairs = w >> 1, rows = d->height >> 1;
  for (int32_t j = 0; j < rows; ++j) {
    const uint8_t* u = Row(s->plane[1], w, j);
    const uint8_t* v = Row(s->plane[2], w, j);
    for (int32_t r = 2 * j; r < 2 * j + 2; ++r)
      PackYuyvRow<2>(Row(s->plane[0], s->pitch[0], r), u, v, Row(d->plane[0], d->pitch[0], r), pairs);
  }
  return MCV_OK;
}

// ---- raw form ----

LUMI_API McvStatus mcvColorYV12toNV21u8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  McvStatus st = CheckRaw(src, dst, w, h);
  if (st != MCV_OK) return st;
  const int32_t pairs = w >> 1, half = w >> 1;
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  const uint8_t* v = src + luma;
  const uint8_t* u = v + luma / 4;
  uint8_t* vu = dst + luma;
  for (int32_t y = 0; y < h; ++y) {
    CopyRow(Row(src, w, y), Row(dst, w, y), 2 * pairs);
    if ((y & 1) == 0 && y + 1 < h) InterleaveRow<1>(Row(v, half, y >> 1), Row(u, half, y >> 1), Row(vu, w, y >> 1), pairs);
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvColorYUYVtoNV12u8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  return YuyvToSemiPlanarRaw<false>(src, dst, w, h);
}

LUMI_API McvStatus mcvColorYUYVtoNV21u8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  return YuyvToSemiPlanarRaw<true>(src, dst, w, h);
}

LUMI_API McvStatus mcvColorYUYVtoI420u8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h) {
  McvStatus st = CheckRaw(src, dst, w, h);
  if (st != MCV_OK) return st;
  const int32_t pairs = w >> 1, rows = h >> 1, half = w >> 1;
  const ptrdiff_t sstep = 2 * static_cast<ptrdiff_t>(w), luma = static_cast<ptrdiff_t>(w) * h;
  uint8_t* u = dst + luma;
  uint8_t* v = u + luma / 4;
  for (int32_t j = 0; j < rows; ++j) {
    YuyvLumaRow(Row(src, sstep, 2 * j), Row(dst, w, 2 * j), pairs);
    YuyvLumaRow(Row(src, sstep, 2 * j + 1), Row(dst, w, 2 * j + 1), pairs);
    YuyvPlanarChromaRow(Row(src, sstep, 2 * j), Row(u, half, j), Row(v, half, j), pairs);
  }
  return MCV_OK;
}

}  // extern "C"
