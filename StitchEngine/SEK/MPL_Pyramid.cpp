// The stitch engine's own luminance zoom and grey pyramids: the same box means as the matrix
// library's luminance reduction, with every block taken from an engine pool.
#include <cstdint>

#include "lumi_imagematrix.h"
#include "lumi_imagematrix_measure.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

// Shrinks luminance by whole-number factors and manages grey pyramids in which level k measures
// the base size shifted right by k. A pyramid is an array of record pointers: the allocation
// functions create the records, RSE_MPL_InitPyr computes each level's pixels from the level above,
// and the release functions free records and planes. Level 0 may borrow the frame's pixels instead
// of owning them, so an allocation with the Save_0 variant must be paired with the release of the
// same suffix. Allocation and release must use the same pool.
#define RSE_UNIT "StitchEngine/SEK/MPL_Pyramid"
#include "SEKLog.h"

namespace {

bool ZoomSource(uint32_t f) {
  return (f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B) || (f >= PIXFMT_I420 && f <= PIXFMT_YV24) || f == PIXFMT_GRAY ||
         (f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H);
}

// The formats that RSE_MPL_ReleaseMat accepts, apart from the zero code of a record not yet set
// up.
bool LibraryFormat(uint32_t f) {
  return f == PIXFMT_BGR565 || f == PIXFMT_RGB565 || f == PIXFMT_BGR888 || f == PIXFMT_RGB888 ||
         (f >= PIXFMT_RGB32_301 && f <= PIXFMT_ARGB8888) || ZoomSource(f) || f == PIXFMT_TILED;
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so large levels return the limit of
// the arithmetic shift: 0, or -1 for a negative value. Within range, 100 at level 3 gives 12.
int32_t Shifted(int32_t v, int32_t k) { return k >= 32 ? (v < 0 ? -1 : 0) : (v >> k); }

// Records and zeroed planes of levels first..last; level 0 without a plane when skipLevel0.
int32_t AllocLevels(ImagePyramid pyr, int32_t width, int32_t height, int32_t pitch, int32_t first, int32_t last,
                    MemMgrEx* pool, bool skipLevel0, bool log) {
  // The pitch belongs to level first, whereas width and height belong to level 0. With first 1,
  // width 640 and pitch 320, level 1 gets width 320 and pitch 320, and level 2 gets 160 for both.
  int32_t p = pitch;
  for (int32_t k = first; k <= last; ++k, p >>= 1) {
    auto* m = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, sizeof(ImageMatrix)));
    if (!m) {
      if (log) RSE_LOG_FAIL("no memory [%d]!", static_cast<int>(sizeof(ImageMatrix)));
      return RES_NO_MEMORY;
    }
    // Clearing the record leaves its plane null, so a release is valid even if no pixels are ever
    // attached.
    MMemSet(m, 0, sizeof(ImageMatrix));
    m->format = PIXFMT_GRAY;
    m->width = Shifted(width, k);
    m->height = Shifted(height, k);
    m->pitch[0] = p;
    // Stored before the plane is requested, so that after a failure the caller can still reach and
    // release this record. Whatever pointer was in the slot is overwritten.
    pyr[k] = m;
    // Level 0 gets only its record here; its pixels are to be attached by the caller.
    if (skipLevel0 && k == 0) continue;
    const int64_t bytes = int64_t{p} * m->height;
    if (bytes <= 0) continue;  // an empty level keeps no pixels
    if (bytes > INT32_MAX) return RES_INVALID_ARG;
    m->plane[0] = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
    if (!m->plane[0]) {
      if (log) RSE_LOG_FAIL("no memory [%d]!", static_cast<int>(bytes));
      return RES_NO_MEMORY;
    }
    MMemSet(m->plane[0], 0, static_cast<size_t>(bytes));
  }
  return RES_OK;
}

}  // namespace

extern "C" {

// Reduces an area by a whole factor taken from the widths alone, and gives dst a plane if it has
// none. From a 640x480 source to 160x120 the factor is 4 and the full frame is used; a
// 150-pixel-wide target also gets 4 and reads just 600 columns from the left edge.
LUMI_API int32_t RSE_MPL_ZoomMatY_Pow2(const ImageMatrix* src, const ImageRect* srcRect, ImageMatrix* dst,
                                       MemMgrEx* pool) {
  if (!src || !dst) return RES_INVALID_ARG;
  if (src->format == PIXFMT_TILED) return RES_OK;  // the engine never hands in tiled frames
  if (!ZoomSource(src->format) || dst->format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  if (!src->plane[0] || dst->width <= 0 || dst->height <= 0 || dst->pitch[0] < dst->width) return RES_INVALID_ARG;
  int64_t left = 0, top = 0, areaWidth = src->width;
  if (srcRect) {
    left = srcRect->left;
    top = srcRect->top;
    // Widened before subtracting, so extreme rectangle edges cannot overflow.
    areaWidth = int64_t{srcRect->right} - srcRect->left;
  }
  // The factor must be at least 1 and every block must lie inside the source.
  const int64_t f = areaWidth / dst->width;
  if (f < 1 || left < 0 || top < 0 || left + f * dst->width > src->width || top + f * dst->height > src->height)
    return RES_INVALID_ARG;
  // Remembers who supplied the plane, so that a failed reduction frees only a block taken here and
  // never one of the caller's.
  bool allocated = false;
  if (!dst->plane[0]) {
    const int64_t bytes = int64_t{dst->pitch[0]} * dst->height;
    if (bytes > INT32_MAX) return RES_INVALID_ARG;
    dst->plane[0] = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
    if (!dst->plane[0]) return RES_NO_MEMORY;
    allocated = true;
  }
  // The narrowing loses nothing: the check above bounds these edges by the source dimensions.
  const ImageRect area = {static_cast<int32_t>(left), static_cast<int32_t>(top),
                          static_cast<int32_t>(left + f * dst->width), static_cast<int32_t>(top + f * dst->height)};
  const int32_t code = NLS_MPL_LuminanceScaleMatrix_Pow2(src, &area, dst, nullptr);
  if (code != RES_OK && allocated) {
    MMemFree_EX(pool, dst->plane[0]);
    dst->plane[0] = nullptr;
  }
  return code;
}

// Level 0 is handled in three ways: an empty slot takes src itself, a separate record receives a
// copy of src, and with keepLevel0 a separate record's own pixels are used unchanged. Levels 1 to
// last are then built in order, each from the one before.
LUMI_API int32_t RSE_MPL_InitPyr(ImageMatrix* src, ImagePyramid pyr, int32_t keepLevel0, int32_t last,
                                 MemMgrEx* pool) {
  if (!src || !pyr) return RES_INVALID_ARG;
  if (src->format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  if (src->width < 0 || src->height < 0 || src->pitch[0] < src->width) return RES_INVALID_ARG;
  if (!pyr[0]) {
    // The slot now aliases the caller's record, so releasing level 0 would release src too.
    pyr[0] = src;
  } else if (pyr[0] != src && !keepLevel0) {
    // Level 0 keeps (or gets) a plane of its own and receives a copy of src's pixels.
    ImageMatrix* l0 = pyr[0];
    const int64_t bytes = int64_t{src->pitch[0]} * src->height;
    if (!src->plane[0] || bytes < 0 || bytes > INT32_MAX) return RES_INVALID_ARG;
    // The record does not store its block size, so capacity is judged from its old pitch and
    // height, before those fields are overwritten below.
    const int64_t had = int64_t{l0->pitch[0]} * l0->height;
    if (l0->plane[0] && had < bytes) return RES_INVALID_ARG;
    if (!l0->plane[0] && bytes > 0) {
      l0->plane[0] = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
      if (!l0->plane[0]) return RES_NO_MEMORY;
    }
    // Copies whole rows with their padding, which is why level 0 also takes over the pitch of src.
    if (bytes > 0) MMemCpy(l0->plane[0], src->plane[0], static_cast<size_t>(bytes));
    l0->format = src->format;
    l0->width = src->width;
    l0->height = src->height;
    l0->pitch[0] = src->pitch[0];
  }
  const int32_t W0 = src->width, H0 = src->height, P0 = src->pitch[0];
  // A kept level 0 of its own must hold the area the levels are sized from.
  if (pyr[0] != src && (pyr[0]->width < W0 || pyr[0]->height < H0 || pyr[0]->pitch[0] < W0)) return RES_INVALID_ARG;
  for (int32_t k = 1; k <= last; ++k) {
    const ImageMatrix* up = pyr[k - 1];
    ImageMatrix* m = pyr[k];
    if (!m || !up->plane[0]) return RES_INVALID_ARG;  // the caller provides the level records
    // Sizes come from the base rather than from the level above, because a kept level 0 may be
    // larger than src.
    const int32_t W = Shifted(W0, k - 1), H = Shifted(H0, k - 1);
    const int32_t w = W >> 1, h = H >> 1;
    m->width = w;
    m->height = h;
    // The pitch is halved along with the width. As the base pitch is at least the base width, the
    // shifted pitch still covers w.
    m->pitch[0] = Shifted(P0, k);
    if (w <= 0 || h <= 0) continue;
    // A plane already present is reused and must hold at least pitch * h bytes.
    if (!m->plane[0]) {
      const int64_t bytes = int64_t{m->pitch[0]} * h;
      if (bytes > INT32_MAX) return RES_INVALID_ARG;
      m->plane[0] = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
      if (!m->plane[0]) return RES_NO_MEMORY;
    }
    // Blocks aligned to the right and bottom edges: an odd size leaves out the first column
    // or row, which is the 2x2 luma reduction over the area that starts there.
    ImageMatrix from = {PIXFMT_GRAY, W, H, {up->plane[0], nullptr, nullptr, nullptr}, {up->pitch[0], 0, 0, 0}};
    ImageMatrix to = {PIXFMT_GRAY, w, h, {m->plane[0], nullptr, nullptr, nullptr}, {m->pitch[0], 0, 0, 0}};
    // A width of 5 gives w = 2 and an area from column 1 up to, but not including, 5: four
    // columns, hence a factor of exactly 2. An even width starts at column 0.
    const ImageRect area = {W & 1, H & 1, W, H};
    const int32_t code = NLS_MPL_LuminanceScaleMatrix_Pow2(&from, &area, &to, nullptr);
    if (code != RES_OK) return code;
  }
  return RES_OK;
}

// Rewrites the records for a new base size without touching pixels. Planes already attached must
// be large enough for the new size, because the pitch becomes the width with no padding. Levels
// before a missing record have already been changed when the call fails.
LUMI_API int32_t RSE_MPL_ResetPyr(ImagePyramid pyr, int32_t first, int32_t last, uint32_t format, int32_t width,
                                  int32_t height) {
  if (!pyr || first < 0) return RES_INVALID_ARG;
  if (format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  for (int32_t k = first; k <= last; ++k) {
    ImageMatrix* m = pyr[k];
    if (!m) return RES_INVALID_ARG;
    m->format = format;
    m->width = Shifted(width, k);
    m->height = Shifted(height, k);
    m->pitch[0] = m->width;
  }
  return RES_OK;
}

// On failure the levels made so far stay in pyr for the caller to release.
LUMI_API int32_t RSE_MPL_AllocPyrMem(ImagePyramid pyr, int32_t width, int32_t height, int32_t pitch, int32_t first,
                                     int32_t last, uint32_t format, MemMgrEx* pool) {
  if (!pyr || first < 0) return RES_INVALID_ARG;
  if (format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  if (first > last) return RES_OK;
  return AllocLevels(pyr, width, height, pitch, first, last, pool, false, false);
}

// Logs its failures, unlike RSE_MPL_AllocPyrMem, and leaves level 0 without pixels if the range
// includes it.
LUMI_API int32_t RSE_MPL_AllocPyrMem_Y_Save_0(ImagePyramid pyr, int32_t width, int32_t height, int32_t pitch,
                                              int32_t first, int32_t last, uint32_t format, MemMgrEx* pool) {
  if (!pyr || first < 0) {
    RSE_LOG_FAIL("Null pointer!");
    return RES_INVALID_ARG;
  }
  if (format != PIXFMT_GRAY) {
    RSE_LOG_FAIL("Wrong format!");
    return RES_UNSUPPORTED;
  }
  if (first > last) return RES_OK;
  return AllocLevels(pyr, width, height, pitch, first, last, pool, true, true);
}

LUMI_API int32_t RSE_MPL_ReleaseMat(ImageMatrix** imageRef, MemMgrEx* pool) {
  if (!imageRef || !*imageRef) return RES_INVALID_ARG;
  ImageMatrix* m = *imageRef;
  // Code 0 is accepted so that a zeroed record whose format was never set can still be freed.
  if (m->format != 0 && !LibraryFormat(m->format)) return RES_UNSUPPORTED;
  // The plane goes first, since its address is stored in the record freed next.
  if (m->plane[0]) MMemFree_EX(pool, m->plane[0]);
  MMemFree_EX(pool, m);
  *imageRef = nullptr;
  return RES_OK;
}

// Expects a complete range: it stops at the first missing level, with the earlier ones already
// released. Level 0, if included, must own its pixels, because its plane is freed as well.
LUMI_API int32_t RSE_MPL_ReleasePyrMem(MemMgrEx* pool, ImagePyramid pyr, int32_t first, int32_t last) {
  if (!pyr || first < 0) return RES_INVALID_ARG;
  if (first > last) return RES_OK;
  if (!pyr[first]) return RES_INVALID_ARG;
  if (pyr[first]->format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  for (int32_t k = first; k <= last; ++k) {
    if (!pyr[k]) return RES_INVALID_ARG;
    const int32_t code = RSE_MPL_ReleaseMat(&pyr[k], pool);
    if (code != RES_OK) return code;
  }
  return RES_OK;
}

LUMI_API int32_t RSE_MPL_ReleasePyrMem_Y_Save_0(MemMgrEx* pool, ImagePyramid pyr, int32_t first, int32_t last) {
  if (!pyr || first < 0) return RES_INVALID_ARG;
  if (first > last) return RES_OK;
  if (pyr[first] && pyr[first]->format != PIXFMT_GRAY) return RES_UNSUPPORTED;
  for (int32_t k = first; k <= last; ++k) {
    ImageMatrix* m = pyr[k];
    // Gaps are skipped, so this can also clean up after an allocation that stopped midway,
    // provided the unused slots are null.
    if (!m) continue;
    if (k != 0 && m->plane[0]) MMemFree_EX(pool, m->plane[0]);  // level 0's plane is the frame's
    MMemFree_EX(pool, m);
    pyr[k] = nullptr;
  }
  return RES_OK;
}

}  // extern "C"
