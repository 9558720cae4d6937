// 1-2-1 down-sampling and the x/y gradients under the optical-flow tracker, in 8 and 32 bits.
#include <stdint.h>

#include "lumi_tracking.h"

namespace {

// Halves an image with separable 1-2-1 smoothing and takes smoothed x and y differences of it. The
// exported functions check their arguments and pass the caller's work buffer to a plane routine,
// which picks three source rows per output row; a row routine combines them vertically into the
// buffer, then horizontally into the output. Borders are replicated by reading the edge row or
// column again. The buffer holds one row's sums at a time, so down-sampling and gradients can use
// it in turn. The 8-bit path steps rows by pitch, the 32-bit path by width.
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// ---- 8-bit ----

// One output row: t holds the vertical 1-2-1 sums of the 2W source columns.
void DownRowU8(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint16_t* t, int32_t w, uint8_t* out) {
  // A zero width passes HalfOf, and out[0] below is written without a further test.
  if (w <= 0) return;
  const int32_t n = 2 * w;
  // A sum is at most 4 * 255 = 1020, so 16 bits hold it.
  for (int32_t c = 0; c < n; ++c) t[c] = static_cast<uint16_t>(r0[c] + 2 * r1[c] + r2[c]);
  // The weights of both passes add up to 16, so the shift by 4 restores the gray scale, rounding
  // down: a flat area of 100 gives t = 400 and (1200 + 400) >> 4 = 100.
  out[0] = static_cast<uint8_t>((3 * t[0] + t[1]) >> 4);  // column -1 reads column 0
  // The last x reads t[2 * w - 1], the final sum, so the right edge needs no replication.
  for (int32_t x = 1; x < w; ++x) out[x] = static_cast<uint8_t>((t[2 * x - 1] + 2 * t[2 * x] + t[2 * x + 1]) >> 4);
}

// t needs 2 * dst->width entries. The last output row reads source row 2 * dst->height - 1 through
// r1 + sp; HalfOf makes sure that row exists.
void DownPlaneU8(uint16_t* t, const ImageU8* src, ImageU8* dst) {
  const uint8_t* s = src->data;
  const ptrdiff_t sp = src->pitch;
  for (int32_t y = 0; y < dst->height; ++y) {
    const uint8_t* r1 = s + 2 * y * sp;
    const uint8_t* r0 = y > 0 ? r1 - sp : r1;
    DownRowU8(r0, r1, r1 + sp, t, dst->width, dst->data + y * static_cast<ptrdiff_t>(dst->pitch));
  }
}

// Gradients of one row. v: vertical 1-2-1 sums (for dx); d: row below minus row above,
// whose horizontal 1-2-1 is the same as the difference of the two rows' horizontal sums (dy).
void GradRowU8(const uint8_t* a, const uint8_t* b, const uint8_t* c, int16_t* v, int16_t* d, int32_t w, int8_t* gx,
               int8_t* gy) {
  for (int32_t x = 0; x < w; ++x) {
    v[x] = static_cast<int16_t>(a[x] + 2 * b[x] + c[x]);
    d[x] = static_cast<int16_t>(c[x] - a[x]);
  }
  const int32_t last = w - 1;
  // Column -1 is column 0 again, so a ramp of 10 per column gives 40 >> 3 = 5 here but 80 >> 3 =
  // 10 inside. The extremes -1020 and 1020 become -128 and 127, which just fit int8_t. In a
  // one-column image Min picks column 0 and the result is 0.
  gx[0] = static_cast<int8_t>((v[Min(1, last)] - v[0]) >> 3);
  gy[0] = static_cast<int8_t>((3 * d[0] + d[Min(1, last)]) >> 3);
  for (int32_t x = 1; x < last; ++x) {
    gx[x] = static_cast<int8_t>((v[x + 1] - v[x - 1]) >> 3);
    gy[x] = static_cast<int8_t>((d[x - 1] + 2 * d[x] + d[x + 1]) >> 3);
  }
  // A one-column image is already finished; without this test v[last - 1] would be read at index
  // -1.
  if (last > 0) {
    gx[last] = static_cast<int8_t>((v[last] - v[last - 1]) >> 3);
    gy[last] = static_cast<int8_t>((d[last - 1] + 3 * d[last]) >> 3);
  }
}

// v and d need src->width entries each. dx and dy are addressed with src's pitch, which is why the
// entry point insists on equal pitches.
void GradPlaneU8(int16_t* v, int16_t* d, const ImageU8* src, ImageS8* dx, ImageS8* dy) {
  const ptrdiff_t p = src->pitch;
  const int32_t h = src->height;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* b = src->data + y * p;
    // The edge row replaces the missing neighbour, so dy there is a one-sided difference, and an
    // image of one row gets dy = 0.
    const uint8_t* a = y > 0 ? b - p : b;
    const uint8_t* c = y + 1 < h ? b + p : b;
    GradRowU8(a, b, c, v, d, src->width, dx->data + y * p, dy->data + y * p);
  }
}

// ---- 32-bit: the same sums in wrapping unsigned arithmetic ----

void DownRow32(const uint32_t* r0, const uint32_t* r1, const uint32_t* r2, uint32_t* t, int32_t w, int32_t* out) {
  if (w <= 0) return;
  const int32_t n = 2 * w;
  for (int32_t c = 0; c < n; ++c) t[c] = r0[c] + 2u * r1[c] + r2[c];
  // The mask keeps the low 8 bits and does not saturate: a flat area of 300 gives t = 1200, 4800
  // >> 4 = 300 and 300 & 255 = 44.
  out[0] = static_cast<int32_t>(((3u * t[0] + t[1]) >> 4) & 255u);
  for (int32_t x = 1; x < w; ++x)
    out[x] = static_cast<int32_t>(((t[2 * x - 1] + 2u * t[2 * x] + t[2 * x + 1]) >> 4) & 255u);
}

void DownPlane32(uint32_t* t, const ImageS32* src, ImageS32* dst) {
  const uint32_t* s = reinterpret_cast<const uint32_t*>(src->data);
  const ptrdiff_t sp = src->width;
  for (int32_t y = 0; y < dst->height; ++y) {
    const uint32_t* r1 = s + 2 * y * sp;
    const uint32_t* r0 = y > 0 ? r1 - sp : r1;
    DownRow32(r0, r1, r1 + sp, t, dst->width, dst->data + y * static_cast<ptrdiff_t>(dst->width));
  }
}

// The cast comes before the shift so that the sign is carried along: 3 - 5 wraps to 0xFFFFFFFE,
// becomes -2 and shifts to -1, where an unsigned shift would give 536870911.
inline int32_t Shift3(uint32_t v) { return static_cast<int32_t>(v) >> 3; }

// Same edge rules as GradRowU8, but the results keep their full width and are not narrowed to 8
// bits.
void GradRow32(const uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t* v, uint32_t* d, int32_t w,
               int32_t* gx, int32_t* gy) {
  for (int32_t x = 0; x < w; ++x) {
    v[x] = a[x] + 2u * b[x] + c[x];
    d[x] = c[x] - a[x];
  }
  const int32_t last = w - 1;
  gx[0] = Shift3(v[Min(1, last)] - v[0]);
  gy[0] = Shift3(3u * d[0] + d[Min(1, last)]);
  for (int32_t x = 1; x < last; ++x) {
    gx[x] = Shift3(v[x + 1] - v[x - 1]);
    gy[x] = Shift3(d[x - 1] + 2u * d[x] + d[x + 1]);
  }
  if (last > 0) {
    gx[last] = Shift3(v[last] - v[last - 1]);
    gy[last] = Shift3(d[last - 1] + 3u * d[last]);
  }
}

void GradPlane32(uint32_t* v, uint32_t* d, const ImageS32* src, ImageS32* dx, ImageS32* dy) {
  const ptrdiff_t p = src->width;
  const int32_t h = src->height;
  const uint32_t* s = reinterpret_cast<const uint32_t*>(src->data);
  for (int32_t y = 0; y < h; ++y) {
    const uint32_t* b = s + y * p;
    const uint32_t* a = y > 0 ? b - p : b;
    const uint32_t* c = y + 1 < h ? b + p : b;
    GradRow32(a, b, c, v, d, src->width, dx->data + y * p, dy->data + y * p);
  }
}

template <class Img>
bool Usable(const Img* m) {
  return m && m->data && m->width > 0 && m->height > 0;
}

template <class Src, class Dst>
bool HalfOf(const Src* src, const Dst* dst) {
  // Doubling in 64 bits cannot overflow. An odd source size is allowed and its last column or row
  // is left out: a width of 7 admits a dst width of up to 3. An empty dst may have null data.
  return dst->width >= 0 && dst->height >= 0 && 2 * static_cast<int64_t>(dst->width) <= src->width &&
         2 * static_cast<int64_t>(dst->height) <= src->height && (dst->data || dst->width == 0 || dst->height == 0);
}

}  // namespace

extern "C" {

// work must hold dst->width words, taken as 2 * dst->width sums of 16 bits.
LUMI_API int NLS_CalcDownSample(int32_t* work, const ImageU8* src, ImageU8* dst) {
  if (!work || !Usable(src) || !dst || !HalfOf(src, dst)) return RES_INVALID_ARG;
  DownPlaneU8(reinterpret_cast<uint16_t*>(work), src, dst);
  return RES_OK;
}

LUMI_API int NLS_CalcDownSampleAndDxDy(int32_t* work, const ImageU8* src, ImageS8* dx, ImageS8* dy, ImageU8* dst) {
  if (!Usable(src) || !dx || !dy || !dx->data || !dy->data) return RES_INVALID_ARG;
  if (dx->pitch != src->pitch || dy->pitch != src->pitch) return RES_INVALID_ARG;
  // The gradient images are written at src's size, so they must be as large.
  if (dx->width < src->width || dx->height < src->height || dy->width < src->width || dy->height < src->height)
    return RES_INVALID_ARG;
  if (dst && !HalfOf(src, dst)) return RES_INVALID_ARG;
  // A null work is no error here: the arguments have been checked and nothing is written.
  if (!work) return RES_OK;
  if (dst) DownPlaneU8(reinterpret_cast<uint16_t*>(work), src, dst);
  int16_t* v = reinterpret_cast<int16_t*>(work);
  // Each half takes src->width entries of 16 bits, so work must hold src->width words. This
  // overwrites the down-sampling sums, which are no longer needed.
  GradPlaneU8(v, v + src->width, src, dx, dy);
  return RES_OK;
}

LUMI_API int NLS_CalcDownSample32(int32_t* work, const ImageS32* src, ImageS32* dst) {
  if (!work || !Usable(src) || !dst || !HalfOf(src, dst)) return RES_INVALID_ARG;
  DownPlane32(reinterpret_cast<uint32_t*>(work), src, dst);
  return RES_OK;
}

LUMI_API int NLS_CalcDownSampleAndDxDy32(int32_t* work, const ImageS32* src, ImageS32* dx, ImageS32* dy,
                                         ImageS32* dst) {
  if (!Usable(src) || !dx || !dy || !dx->data || !dy->data) return RES_INVALID_ARG;
  // The width is also the row step, so a larger gradient image would be written at the wrong
  // places; the sizes must be equal.
  if (dx->width != src->width || dx->height != src->height || dy->width != src->width || dy->height != src->height)
    return RES_INVALID_ARG;
  if (dst && !HalfOf(src, dst)) return RES_INVALID_ARG;
  if (!work) return RES_OK;
  uint32_t* w = reinterpret_cast<uint32_t*>(work);
  if (dst) DownPlane32(w, src, dst);
  // The two rows need 2 * src->width words of work, more than the down-sampling before them uses.
  GradPlane32(w, w + src->width, src, dx, dy);
  return RES_OK;
}

}  // extern "C"
