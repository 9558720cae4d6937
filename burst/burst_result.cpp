// End of a run: the panorama buffer cropped to what was covered (or kept at full length and
// painted), its cross size made a multiple of 16 of at least a share of the frame, optionally
// sharpened and repacked. Only the result's record changes; its pixels stay in the engine's
// block.
#include <cstdint>

#include "burst_internal.h"
#include "lumi_burst_result.h"
#include "lumi_imagematrix.h"

namespace {

using burst::Even;
using burst::ToInt;

// Rounds toward zero: 1085 gives 1072, and -5 gives 0. Reversed or tiny spans can therefore end up
// as 0 or less, which the crop tests for.
int32_t Down16(int32_t v) { return v / 16 * 16; }

// Rows (columns) lo..hi widened or narrowed to `want`, kept inside 0..size.
void FitCross(int32_t* lo, int32_t* hi, int32_t have, int32_t want, int32_t size) {
  // About half of the change, in even steps, goes to the low edge and the rest to the high edge.
  // Going from 400 to 432 moves both edges out by 16; a negative difference moves them inwards.
  const int32_t e = want - have;
  const int32_t a = e / 4 * 2;
  *lo -= a;
  *hi += Even(e - a);
  // An edge outside the frame shifts the whole span back and keeps its size: -6..426 becomes
  // 0..432. This needs `want` to be no larger than `size`.
  if (*lo < 0) {
    *hi -= *lo;
    *lo = 0;
  } else if (*hi > size) {
    *lo -= *hi - size;
    *hi = size;
  }
}

// Cross size of the result from the covered rows (columns) lo..hi of a frame `size` across.
// Returns the new cross size; sets *thin when the rule flags it.
int32_t CrossSize(const BurstCommonRW* rw, int32_t* lo, int32_t* hi, int32_t have, int32_t size, float ratio,
                  int32_t minCross, int32_t* thin) {
  // With the ratio rule on, a result is only ever widened: at 1080 rows and 0.4 the target is 432,
  // so 400 rows grow to 432 and 500 stay. The thin flag depends on minCross, not on whether
  // widening took place.
  if (rw->i32CrossRatioEnable) {
    int32_t c = Down16(ToInt(static_cast<float>(size) * ratio));
    if (c > size) c = size;
    if (have < minCross) *thin = 1;
    if (have < c) {
      FitCross(lo, hi, have, c, size);
      return c;
    }
    return have;
  }
  // With the rule off, the result takes exactly minCross, which may also narrow it, and the thin
  // flag is not set.
  FitCross(lo, hi, have, minCross, size);
  return minCross;
}

}  // namespace

extern "C" {

// Crops by moving the pixel start and changing width and height, without copying pixels. The
// covered rectangle is edited in a local copy and stored on success or for an empty result.
// *tooThin is written only when it becomes 1, so the caller must clear it first.
LUMI_API int32_t NPSL_CropResultImage(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result, int32_t* tooThin) {
  if (!rw || !r || !result || !tooThin) return RES_INVALID_ARG;
  const int32_t d = rw->i32Direction;
  const bool horizontal = d == BURST_DIR_LEFT || d == BURST_DIR_RIGHT;
  if (!horizontal && d != BURST_DIR_TOP && d != BURST_DIR_BOTTOM) return RES_OK;
  const int32_t W = r->i32ImageWidth, H = r->i32ImageHeight;
  ImageRect c = rw->stCoveredRect;
  int32_t thin = 0;
  int32_t res;

  if (horizontal) {
    // The left edge rounds up and the right edge down, so no uncovered column slips in: 3..1001
    // becomes 4..1000.
    c.left = (c.left + 1) & ~1;
    c.right &= ~1;
    if (rw->i32LoopClosed == 1) {
      const float s = rw->f32LoopShiftH;
      if (d == BURST_DIR_RIGHT) {
        // A closed loop is trimmed at the left for a rightward run and at the right for a leftward
        // one, with the shift's sign reversed. With W = 4000 and s = -1000 the cut is 4000 - 1000
        // - 500 = 2500 columns.
        const int32_t t = Even(ToInt(static_cast<float>(W) + s - static_cast<float>(W / 8)));
        if (t > 0) c.left += t;
      } else {
        const int32_t t = Even(ToInt(static_cast<float>(W) - s - static_cast<float>(W / 8)));
        if (t > 0) c.right -= t;
      }
    }
    const int32_t len = Down16(c.right - c.left);
    c.right = c.left + len;
    int32_t hgt = Down16(c.bottom - c.top);
    c.bottom = c.top + hgt;
    // Nothing covered: an empty result, which the stitch reports.
    if (len <= 0 || hgt <= 0) {
      // A height of 0 is the mark by which NPSL_Stitch recognises an empty run.
      result->height = 0;
      rw->stCoveredRect = c;
      return RES_INVALID_ARG;
    }
    hgt = CrossSize(rw, &c.top, &c.bottom, hgt, H, r->f32MinCrossRatioH, rw->i32MinCrossH, &thin);
    if (c.top < 0 || c.top + hgt > result->height) return RES_INVALID_ARG;
    res = NPSL_MPL_ResetPixelStartPointer(result, 0, c.top);
    if (res != RES_OK) return res;
    result->height = hgt;
    const int32_t full = result->width;
    // Keeps full - len from going negative below.
    if (len > full) return RES_INVALID_ARG;
    if (r->i32KeepFullLength == 0) {
      // A rightward run has its pixels at the right end of the buffer, so the start moves there. A
      // leftward run begins at column 0 and only needs the new width.
      if (d == BURST_DIR_RIGHT) {
        res = NPSL_MPL_ResetPixelStartPointer(result, full - len, 0);
        if (res != RES_OK) return res;
      }
      result->width = len;
    } else if (len < full) {
      // The coordinates are relative to the pixel start moved above, so the rows run from 0 to
      // hgt.
      const ImageRect fill =
          d == BURST_DIR_LEFT ? ImageRect{len, 0, full, hgt} : ImageRect{0, 0, full - len, hgt};
      res = NPSL_MPL_InitializeColor(result, &fill, r->au8FillColour, rw->hMemMgr);
      if (res != RES_OK) return res;
    }
  } else {
    c.top = (c.top + 1) & ~1;
    c.bottom &= ~1;
    if (rw->i32LoopClosed == 1) {
      const float s = rw->f32LoopShiftV;
      if (d == BURST_DIR_BOTTOM) {
        // Same trim as for horizontal runs, but with a sixth of the height as margin. Here BOTTOM
        // subtracts the shift and TOP adds it: H = 3000 and s = 1000 cut 1500 rows for BOTTOM.
        const int32_t t = ToInt(static_cast<float>(H) - s - static_cast<float>(H / 6));
        if (t > 0) c.top += t;
      } else {
        const int32_t t = ToInt(static_cast<float>(H) + s - static_cast<float>(H / 6));
        if (t > 0) c.bottom -= t;
      }
    }
    const int32_t len = Down16(c.bottom - c.top);
    c.bottom = c.top + len;
    int32_t wid = Down16(c.right - c.left);
    c.right = c.left + wid;
    if (len <= 0 || wid <= 0) {
      // Height is cleared here too, whichever side is empty, because NPSL_Stitch tests only the
      // height.
      result->height = 0;
      rw->stCoveredRect = c;
      return RES_INVALID_ARG;
    }
    wid = CrossSize(rw, &c.left, &c.right, wid, W, r->f32MinCrossRatioV, rw->i32MinCrossV, &thin);
    if (c.left < 0 || c.left + wid > result->width) return RES_INVALID_ARG;
    res = NPSL_MPL_ResetPixelStartPointer(result, c.left, 0);
    if (res != RES_OK) return res;
    result->width = wid;
    const int32_t full = result->height;
    if (len > full) return RES_INVALID_ARG;
    if (r->i32KeepFullLength == 0) {
      // A downward run has its pixels at the lower end of the buffer, so the start skips the
      // unused rows above them.
      if (d == BURST_DIR_BOTTOM) {
        res = NPSL_MPL_ResetPixelStartPointer(result, 0, full - len);
        if (res != RES_OK) return res;
      }
      result->height = len;
    } else if (len < full) {
      const ImageRect fill =
          d == BURST_DIR_TOP ? ImageRect{0, len, wid, full} : ImageRect{0, 0, wid, full - len};
      res = NPSL_MPL_InitializeColor(result, &fill, r->au8FillColour, rw->hMemMgr);
      if (res != RES_OK) return res;
    }
  }
  rw->stCoveredRect = c;
  if (thin) *tooThin = 1;
  return RES_OK;
}

LUMI_API int32_t NPSL_DoSharpness(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result) {
  if (!rw || !r || !result) return RES_INVALID_ARG;
  if (r->i32Sharpen != 1) return RES_OK;
  const int32_t res =
      NPSL_MPL_Sharppen(result, nullptr, static_cast<uint32_t>(r->i32SharpenLevel), rw->hMemMgr);
  // An image the sharpener does not support counts as success.
  return res == RES_UNSUPPORTED ? RES_OK : res;
}

LUMI_API int32_t NPSL_Stitch(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result) {
  if (!rw || !r || !result) return RES_INVALID_ARG;
  // Cleared before the direction test, so the run is ended even if no direction was decided.
  rw->i32Running = 0;
  rw->i32UIActive = 0;
  if (!burst::IsDecided(rw->i32Direction)) return RES_UNSUPPORTED;
  int32_t thin = 0;
  const int32_t crop = NPSL_CropResultImage(rw, r, result, &thin);
  // A run that pasted nothing has no result to hand out.
  if (crop == RES_INVALID_ARG && result->height == 0) return RES_INVALID_ARG;
  NPSL_DoSharpness(rw, r, result);
  int32_t res = RES_OK;
  // Comes last because cropping and sharpening work on the moved pixel start. The target is the
  // image's own first plane, so the rows are packed in place.
  if (r->i32Repack == 1) res = NPSL_MPL_ContinuousMemory(result, result->plane[0]);
  // The thin warning takes precedence over the repack result; the cropped image is still in
  // `result`.
  return thin ? BURST_ERR_TOO_SMALL : res;
}

}  // extern "C"
