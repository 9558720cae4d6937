// Colour fill of a whole record or a rectangle of it.
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

// Formats that store V before U: the caller's colour is given as luma, U, V.
bool v_first(uint32_t f) {
  switch (f) {
    case PIXFMT_YV12:
    case PIXFMT_I422V_VU:
    case PIXFMT_I422H_VU:
    case PIXFMT_YV24:
    case PIXFMT_NV21:
    case PIXFMT_LPI422H:
    case PIXFMT_YVYU:
    case PIXFMT_VYUY:
    case PIXFMT_YVYU_B:
    case PIXFMT_VYUY_B:
      return true;
    default:
      return false;
  }
}

// RGB and tiled records are refused. NLS_MPL_InitializeMatrix hands that refusal on for a tiled
// record and ignores it for the other formats it sends here.
bool fillable(uint32_t f) { return is_packed422(f) || is_planar(f) || f == PIXFMT_GRAY || is_semiplanar(f); }

// Writes only the given bytes of each row, so pixels beside a rectangle and the padding up to the
// pitch keep their values.
void set_rows(uint8_t* p, int32_t pitch, uint8_t value, int32_t bytes, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r, p += pitch) MMemSet(p, value, static_cast<size_t>(bytes));
}

// The pattern must hold at least the given number of bytes; each row restarts at its first byte.
void copy_rows(uint8_t* p, int32_t pitch, const uint8_t* pattern, int32_t bytes, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r, p += pitch) MMemCpy(p, pattern, static_cast<size_t>(bytes));
}

void fill_planar(ImageMatrix* m, int32_t l, int32_t t, int32_t w, int32_t h, const uint8_t c[3]) {
  const uint32_t f = m->format;
  const bool half_w = planar_half_width(f);
  const bool half_h = planar_half_height(f);
  const int32_t cw = half_w ? (w >> 1) : w;
  uint8_t* y = m->plane[0] + static_cast<int64_t>(t) * m->pitch[0] + l;
  uint8_t* ch[2];
  for (int k = 0; k < 2; ++k) {
    // With halved height, luma rows 2 and 3 share chroma row 1, so a fill starting at t = 3 also
    // recolours the chroma seen by row 2.
    int64_t row = half_h ? (t >> 1) : t;
    ch[k] = m->plane[k + 1] + row * m->pitch[k + 1] + (half_w ? (l >> 1) : l);
  }

  // Rows without padding that are filled over their full pitch form one unbroken run per plane, so
  // a single set replaces the row loop. Planes with full-width chroma do not match and go on
  // below.
  if (m->pitch[0] == w && m->pitch[1] == w / 2 && m->pitch[2] == w / 2) {
    const int32_t crow = half_h ? (h >> 1) : h;
    MMemSet(y, c[0], static_cast<size_t>(m->pitch[0]) * h);
    MMemSet(ch[0], c[1], static_cast<size_t>(m->pitch[1]) * crow);
    MMemSet(ch[1], c[2], static_cast<size_t>(m->pitch[2]) * crow);
    return;
  }
  if (!half_h) {
    set_rows(y, m->pitch[0], c[0], w, h);
    set_rows(ch[0], m->pitch[1], c[1], cw, h);
    set_rows(ch[1], m->pitch[2], c[2], cw, h);
    return;
  }
  // One chroma row per luma row pair; a last single row gets a chroma row only where the
  // chroma plane has one.
  set_rows(y, m->pitch[0], c[0], w, h);
  // Rounds up, then limits to the rows left in the chroma plane. A whole image of height 5 has 3
  // pairs but room for 2, so 2 rows are written; t = 4, h = 1 in the same image leaves room for 0.
  const int32_t pairs = h / 2 + (h & 1);
  const int32_t room = (m->height >> 1) - (t >> 1);
  const int32_t crows = pairs < room ? pairs : (room > 0 ? room : 0);
  set_rows(ch[0], m->pitch[1], c[1], cw, crows);
  set_rows(ch[1], m->pitch[2], c[2], cw, crows);
}

int fill_semiplanar(ImageMatrix* m, int32_t l, int32_t t, int32_t w, int32_t h, const uint8_t c[3], MemHandle mem) {
  const bool every_row = m->format == PIXFMT_LPI422H;
  // Rounded up to whole pairs because the loop below writes two bytes at a time: w = 5 needs 6.
  const int64_t pair_bytes = (int64_t{w} + 1) / 2 * 2;  // 64-bit: a row of INT32_MAX must not wrap
  auto* pattern = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(pair_bytes)));
  // The pattern is allocated before any pixel is written, so a failure leaves the image as it was.
  if (!pattern) return RES_NO_MEMORY;
  for (int64_t i = 0; i < pair_bytes; i += 2) {
    pattern[i] = c[1];
    pattern[i + 1] = c[2];
  }
  uint8_t* y = m->plane[0] + static_cast<int64_t>(t) * m->pitch[0] + l;
  // PIXFMT_LPI422H has a chroma row for each luma row; the others share one between two.
  const int64_t crow0 = every_row ? t : (t >> 1);
  // Clearing the low bit lands on the first byte of a pair: l = 5 starts at byte 4. An odd start
  // would swap the two chroma values.
  uint8_t* uv = m->plane[1] + crow0 * m->pitch[1] + (l & ~1);
  set_rows(y, m->pitch[0], c[0], w, h);
  if (every_row) {
    copy_rows(uv, m->pitch[1], pattern, w, h);
  } else {
    const int32_t pairs = h / 2 + (h & 1);
    const int32_t room = (m->height >> 1) - (t >> 1);
    copy_rows(uv, m->pitch[1], pattern, w, pairs < room ? pairs : (room > 0 ? room : 0));
  }
  MMemFree(mem, pattern);
  return RES_OK;
}

int fill_packed(ImageMatrix* m, int32_t l, int32_t t, int32_t w, int32_t h, const uint8_t c[3], MemHandle mem) {
  const uint32_t f = m->format;
  uint8_t group[4];
  // c[1] is the chroma value stored first, as the caller has already swapped the pair for V-first
  // formats. That leaves three byte orders to tell apart: luma pair first, chroma first, luma
  // first.
  if (f == PIXFMT_YYUV) {
    group[0] = c[0], group[1] = c[0], group[2] = c[1], group[3] = c[2];
  } else if (f == PIXFMT_UYVY || f == PIXFMT_VYUY || f == PIXFMT_UYVY_B || f == PIXFMT_VYUY_B) {
    group[0] = c[1], group[1] = c[0], group[2] = c[2], group[3] = c[0];
  } else {
    group[0] = c[0], group[1] = c[1], group[2] = c[0], group[3] = c[2];
  }
  // Whole groups again: w = 5 builds 3 groups, 12 bytes, of which the row copy takes 2 x 5 = 10.
  const int64_t group_bytes = (int64_t{w} + 1) / 2 * 4;  // 64-bit: a row near 2^30 pixels must not wrap
  auto* pattern = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(group_bytes)));
  if (!pattern) return RES_NO_MEMORY;
  for (int64_t i = 0; i < group_bytes; i += 4) MMemCpy(pattern + i, group, 4);
  // The fill starts at the group holding the left column.
  uint8_t* p = m->plane[0] + static_cast<int64_t>(t) * m->pitch[0] + static_cast<int64_t>(l >> 1) * 4;
  copy_rows(p, m->pitch[0], pattern, 2 * w, h);
  MMemFree(mem, pattern);
  return RES_OK;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

// Three bytes of color are read for every fillable format, gray included, so the array must have
// that length.
LUMI_API int NLS_MPL_InitializeColor(ImageMatrix* m, const ImageRect* rect, const uint8_t* color, MemHandle mem) {
  if (!m || !color) return RES_INVALID_ARG;
  int32_t l = 0, t = 0, w = m->width, h = m->height;
  if (rect) {
    if (rect->left < 0 || rect->top < 0 || rect->right > m->width || rect->bottom > m->height)
      return RES_INVALID_ARG;
    if (rect->right < rect->left || rect->bottom < rect->top) return RES_INVALID_ARG;
    l = rect->left;
    t = rect->top;
    w = rect->right - rect->left;
    h = rect->bottom - rect->top;
  }
  // Reversed rectangles have already been refused, so this catches a record whose own width or
  // height is negative.
  if (w < 0 || h < 0) return RES_INVALID_ARG;  // inverted rectangle: nothing to paint
  // Comes before the format and plane checks, so an empty fill succeeds even on a record without
  // pixels.
  if (w == 0 || h == 0) return RES_OK;
  const uint32_t f = m->format;
  if (!fillable(f)) return RES_UNSUPPORTED;
  if (!planes_hold(m)) return RES_INVALID_ARG;

  uint8_t c[3] = {color[0], color[1], color[2]};
  // From here on c is in storage order: for PIXFMT_NV21, a colour of 16, 90, 240 becomes 16, 240,
  // 90.
  if (v_first(f)) {
    c[1] = color[2];
    c[2] = color[1];
  }

  if (f == PIXFMT_GRAY) {
    uint8_t* p = m->plane[0] + static_cast<int64_t>(t) * m->pitch[0] + l;
    if (m->pitch[0] == w)
      MMemSet(p, c[0], static_cast<size_t>(m->pitch[0]) * h);
    else
      set_rows(p, m->pitch[0], c[0], w, h);
    return RES_OK;
  }
  if (is_planar(f)) {
    fill_planar(m, l, t, w, h, c);
    return RES_OK;
  }
  // Unlike the gray and planar fills, these two borrow a row pattern from mem and can return
  // RES_NO_MEMORY.
  if (is_semiplanar(f)) return fill_semiplanar(m, l, t, w, h, c, mem);
  return fill_packed(m, l, t, w, h, c, mem);
}

}  // extern "C"
