// Crop into a tight record, and packing of a record's planes into one block.
#include "lumi_imagematrix.h"
#include "packed_groups.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

// Formats outside these groups are refused with RES_UNSUPPORTED. The last branch of
// NLS_MPL_CropMatrix depends on this, since it copies whatever is left as plain rows of plane 0.
bool croppable(uint32_t f) {
  return is_rgb24(f) || is_packed422(f) || is_planar(f) || f == PIXFMT_GRAY || is_semiplanar(f) ||
         f == PIXFMT_TILED;
}

// Source plane starts of the crop area.
void crop_starts(const ImageMatrix* s, int32_t l, int32_t t, const uint8_t* start[3]) {
  const uint32_t f = s->format;
  int64_t off[3] = {0, 0, 0};
  if (f == PIXFMT_I444 || f == PIXFMT_YV24) {
    // Chroma has full resolution here, so the luma formula serves the three planes, each with its
    // own pitch.
    for (int k = 0; k < 3; ++k) off[k] = static_cast<int64_t>(t) * s->pitch[k] + l;
  } else if (f == PIXFMT_YYUV) {
    // Rounds down to the 4-byte group that holds column l: l = 5 gives byte 8, the group of
    // samples 4 and 5.
    off[0] = static_cast<int64_t>(t) * s->pitch[0] + (l / 2) * 4;
  } else if (f == PIXFMT_TILED) {
    // Holds only for l and t on multiples of 16: t = 16 skips one tile row of 32 x pitch bytes, l
    // = 16 one tile of 512 bytes.
    off[0] = static_cast<int64_t>(t) * 2 * s->pitch[0] + static_cast<int64_t>(l) * 32;
  } else {
    plane_offsets(s, l, t, off);
  }
  for (int k = 0; k < 3; ++k) start[k] = s->plane[k] ? s->plane[k] + off[k] : nullptr;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_CropMatrix(const ImageMatrix* src, const ImageRect* rect, ImageMatrix* dst, MemHandle mem) {
  if (!src || !dst) return RES_INVALID_ARG;
  const uint32_t f = src->format;
  if (!croppable(f)) return RES_UNSUPPORTED;
  int32_t l = 0, t = 0, w = src->width, h = src->height;
  // The copy reads the whole rectangle: it must lie on the image.
  if (rect && !rect_on_image(*rect, *src)) return RES_INVALID_ARG;
  if (rect) {
    l = rect->left;
    t = rect->top;
    w = rect->right - rect->left;
    h = rect->bottom - rect->top;
  }
  if (w < 0 || h < 0) return RES_INVALID_ARG;
  // Two pixels share one U and one V, so an odd width would end in half a group.
  if (is_packed422(f) && (w & 1)) return RES_INVALID_ARG;
  if (f == PIXFMT_TILED && rect &&
      ((rect->left | rect->top | rect->right | rect->bottom) & 15) != 0)
    return RES_INVALID_ARG;
  if (f == PIXFMT_TILED ? !src->plane[0] : !planes_hold(src)) return RES_INVALID_ARG;

  const int32_t row = w * luma_bytes_per_pixel(f);
  // The row length as pitch makes the result tight. A block is allocated only when dst has no
  // plane 0; one supplied by the caller must hold the whole tight layout, because the relayout
  // flag places the chroma planes behind plane 0 and replaces their old pointers.
  int res = NLS_MPL_InitializeMatrix(dst, f, w, h, row, nullptr, dst->plane[0] ? 0 : 1, 1, mem);
  if (res != RES_OK) return res;
  // An empty crop still leaves its format and size in dst, but gets no block.
  if (w == 0 || h == 0) return RES_OK;

  const uint8_t* s[3];
  crop_starts(src, l, t, s);

  if (is_planar(f)) {
    const int32_t cw = planar_half_width(f) ? (w >> 1) : w;
    const int32_t ch = planar_half_height(f) ? (h >> 1) : h;
    copy_plane(dst->plane[0], dst->pitch[0], s[0], src->pitch[0], w, h);
    copy_plane(dst->plane[1], dst->pitch[1], s[1], src->pitch[1], cw, ch);
    copy_plane(dst->plane[2], dst->pitch[2], s[2], src->pitch[2], cw, ch);
  } else if (is_semiplanar(f)) {
    copy_plane(dst->plane[0], dst->pitch[0], s[0], src->pitch[0], w, h);
    copy_plane(dst->plane[1], dst->pitch[1], s[1], src->pitch[1], w, chroma_rows(f, h));
  } else if (f == PIXFMT_TILED) {
    // One "row" here is a whole tile row: w = 64 means 4 tiles of 512 bytes, which is 32 x 64 =
    // 2048.
    copy_plane(dst->plane[0], 32 * w, s[0], 32 * src->pitch[0], 32 * w, h / 16);
  } else if (is_packed422(f) && (l & 1)) {
    // With an odd left column each output pair straddles two source groups, so the groups must be
    // rebuilt instead of copied byte for byte.
    regroup_packed_rows(f, dst->plane[0], dst->pitch[0], s[0], src->pitch[0], w, h,
                        packed_row_bytes_left(src, l));
  } else {
    copy_plane(dst->plane[0], dst->pitch[0], s[0], src->pitch[0], row, h);
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_ContinuousMemory(ImageMatrix* m, uint8_t* block) {
  if (!m || !block) return RES_INVALID_ARG;
  const uint32_t f = m->format;
  const int32_t w = m->width, h = m->height;
  if (w < 0 || w > m->pitch[0] || h < 0) return RES_INVALID_ARG;
  const bool odd_w = (w & 1) != 0, odd_h = (h & 1) != 0;
  if (f == PIXFMT_I420 || f == PIXFMT_YV12 || is_nv(f)) {
    if (odd_w || odd_h) return RES_INVALID_ARG;
  } else if (f == PIXFMT_I422H || f == PIXFMT_I422H_VU || f == PIXFMT_LPI422H) {
    if (odd_w) return RES_INVALID_ARG;
  } else if (f == PIXFMT_I422V || f == PIXFMT_I422V_VU) {
    if (odd_h) return RES_INVALID_ARG;
  } else if (is_rgb16(f) || is_rgb24(f) || is_packed422(f)) {
    if (odd_w) return RES_INVALID_ARG;
  } else if (f != PIXFMT_I444 && f != PIXFMT_YV24 && f != PIXFMT_GRAY) {
    return RES_UNSUPPORTED;
  }

  const int planes = is_planar(f) ? 3 : is_semiplanar(f) ? 2 : 1;
  int32_t bytes[3] = {w * luma_bytes_per_pixel(f), 0, 0};
  int32_t rows[3] = {h, 0, 0};
  for (int k = 1; k < planes; ++k) {
    // A semi-planar row holds w / 2 pairs of two bytes, hence w bytes again.
    bytes[k] = (is_planar(f) && planar_half_width(f)) ? (w >> 1) : w;
    rows[k] = chroma_rows(f, h);
  }
  // A pitch below its row length means rows that overlap: nothing sound can be packed.
  for (int k = 0; k < planes; ++k)
    if (m->pitch[k] < bytes[k] || (w > 0 && h > 0 && !m->plane[k])) return RES_INVALID_ARG;

  // Nothing is moved when plane 0 already is the block, no row has padding and no plane starts
  // further from the previous one than that plane's size.
  bool packed = m->plane[0] == block;
  for (int k = 0; k < planes && packed; ++k) packed = m->pitch[k] <= bytes[k];
  for (int k = 1; k < planes && packed; ++k) {
    int64_t gap = m->plane[k] - m->plane[k - 1];
    if (gap < 0) gap = -gap;
    packed = gap <= static_cast<int64_t>(bytes[k - 1]) * rows[k - 1];
  }
  if (packed) return RES_OK;

  // Planes in order, each row towards a lower or equal address when done in place.
  uint8_t* out = block;
  uint8_t* starts[3];
  for (int k = 0; k < planes; ++k) {
    starts[k] = out;
    const uint8_t* in = m->plane[k];
    for (int32_t r = 0; r < rows[k]; ++r) {
      MMemCpy(out, in, static_cast<size_t>(bytes[k]));
      out += bytes[k];
      in += m->pitch[k];
    }
  }
  // The record now points into block. The memory it used before is not freed here, so the caller
  // must still hold a pointer to it if it was a separate allocation.
  for (int k = 0; k < planes; ++k) {
    m->plane[k] = starts[k];
    m->pitch[k] = bytes[k];
  }
  return RES_OK;
}

}  // extern "C"
