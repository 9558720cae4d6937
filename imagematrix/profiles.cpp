// Projection profiles: per-row and per-column luma sums of a rectangle, as the block
// matcher compares them.
#include "lumi_imagematrix.h"
#include "luma_layout.h"

namespace lumi {
namespace {

// Sum of samples [from, to) of one row; the row pointer sits at sample 0.
template <class L>
uint32_t row_sum(const uint8_t* row, int32_t from, int32_t to) {
  uint32_t s = 0;
  for (int32_t i = from; i < to; ++i) s += L::at(row, i);
  return s;
}

template <class L>
void vert_profile(const uint8_t* row, int32_t pitch, int32_t left, int32_t right, int32_t rows, uint32_t* out) {
  for (int32_t r = 0; r < rows; ++r, row += pitch) out[r] = row_sum<L>(row, left, right);
}

// Adds sample from + c of each row to out[c].
template <class L>
void hori_profile(const uint8_t* row, int32_t pitch, int32_t from, int32_t n, int32_t rows, uint32_t* out) {
  for (int32_t r = 0; r < rows; ++r, row += pitch)
    for (int32_t c = 0; c < n; ++c) out[c] += L::at(row, from + c);
}

// The common checks; on success *a is the area (the whole image without a rectangle).
int profile_area(const ImageMatrix* m, const ImageRect* rect, const uint32_t* profile, ImageRect* a) {
  if (!m || !profile) return RES_INVALID_ARG;
  if (rect) {
    *a = *rect;
  } else {
    *a = ImageRect{0, 0, m->width, m->height};
  }
  // 64-bit so that extreme rectangles cannot wrap around the tests.
  if (static_cast<int64_t>(a->right) < static_cast<int64_t>(a->left) + 8 ||
      static_cast<int64_t>(a->bottom) < static_cast<int64_t>(a->top) + 8 || a->left < 0 || a->top < 0 ||
      a->right > m->width || a->bottom > m->height)
    return RES_INVALID_ARG;
  return RES_OK;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_ProjectSingle_Vert(const ImageMatrix* m, const ImageRect* rect, uint32_t* profile) {
  ImageRect a;
  int res = profile_area(m, rect, profile, &a);
  if (res != RES_OK) return res;
  const int32_t h = a.bottom - a.top;
  MMemSet(profile, 0, sizeof(uint32_t) * static_cast<size_t>(h));
  const LumaFamily fam = luma_family(m->format);
  if (fam == LumaFamily::kNone || fam == LumaFamily::kTiled) return RES_UNSUPPORTED;
  if (!luma_rows_held(m)) return RES_INVALID_ARG;
  const int32_t pitch = m->pitch[0];
  const uint8_t* row = m->plane[0] + static_cast<int64_t>(a.top) * pitch;
  switch (fam) {
    case LumaFamily::kBytes:
      vert_profile<LumaBytes>(row, pitch, a.left, a.right, h, profile);
      break;
    case LumaFamily::kEvery2:
      vert_profile<LumaEvery2>(row + packed_luma_offset(m->format), pitch, a.left, a.right, h, profile);
      break;
    default:
      vert_profile<LumaYYUV>(row, pitch, a.left, a.right, h, profile);
      break;
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_ProjectSingle_Hori(const ImageMatrix* m, const ImageRect* rect, uint32_t* profile) {
  ImageRect a;
  int res = profile_area(m, rect, profile, &a);
  if (res != RES_OK) return res;
  const int32_t w = a.right - a.left, h = a.bottom - a.top;
  MMemSet(profile, 0, sizeof(uint32_t) * static_cast<size_t>(w));
  const LumaFamily fam = luma_family(m->format);
  if (fam == LumaFamily::kNone || fam == LumaFamily::kTiled) return RES_UNSUPPORTED;
  if (!luma_rows_held(m)) return RES_INVALID_ARG;
  const int32_t pitch = m->pitch[0];
  const uint8_t* row = m->plane[0] + static_cast<int64_t>(a.top) * pitch;
  // The profile starts at the left edge rounded down to the family's alignment and runs
  // for the area's width (the block matcher's profiles are laid out that way).
  switch (fam) {
    case LumaFamily::kBytes:
      hori_profile<LumaBytes>(row, pitch, a.left & ~3, w, h, profile);
      break;
    case LumaFamily::kEvery2:
      hori_profile<LumaEvery2>(row + packed_luma_offset(m->format), pitch, a.left & ~1, w, h, profile);
      break;
    default:
      hori_profile<LumaYYUV>(row, pitch, a.left & ~1, w, h, profile);
      break;
  }
  return RES_OK;
}

}  // extern "C"
