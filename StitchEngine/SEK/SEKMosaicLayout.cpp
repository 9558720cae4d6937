// Outlines of projected frames: the frame's border mapped onto the surface, its bounds, and
// the row and column spans it encloses, rasterised into a ScanRegion.
#include <cstdint>
#include <cstdlib>

#include "SEKEngine.h"
#include "lumi_stitch_projection.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKMosaicLayout"
#include "SEKLog.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
// An empty span has its minimum above its maximum, so the first value widens both ends, and a row
// or column nobody touched can be recognised.
constexpr int32_t kSpanEmptyMin = 0x7fffffff;
constexpr int32_t kSpanEmptyMax = static_cast<int32_t>(0x80000001u);

// From 1/4096 pixel to whole pixels, halves going up: 6144 (1.5) gives 2 and -6144 gives -1. The
// sum is made in 64 bits so that adding the half cannot overflow.
inline int32_t Round12(int32_t v) { return static_cast<int32_t>((static_cast<int64_t>(v) + 2048) >> 12); }

// Both ends are tested without an else, because the first value put into an empty span has to set
// both.
inline void Widen(int32_t* span, int32_t value) {
  if (value < span[0]) span[0] = value;
  if (value > span[1]) span[1] = value;
}

// Spans over the region's bounds; point updates outside them are dropped, so no outline can
// write beyond its span arrays.
struct Spans {
  // Both arrays hold (min, max) pairs: rows has the x range of each row, cols the y range of each
  // column, indexed from top and left.
  int32_t* rows;
  int32_t* cols;
  int64_t left, top, width, height;
  void Row(int64_t y, int32_t value) {
    if (y >= top && y < top + height) Widen(rows + 2 * (y - top), value);
  }
  void Col(int64_t x, int32_t value) {
    if (x >= left && x < left + width) Widen(cols + 2 * (x - left), value);
  }
  void ColGap(int64_t x, int32_t lo, int32_t hi) {  // min against lo, max against hi
    if (x < left || x >= left + width) return;
    int32_t* s = cols + 2 * (x - left);
    if (lo < s[0]) s[0] = lo;
    if (hi > s[1]) s[1] = hi;
  }
  void RowGap(int64_t y, int32_t lo, int32_t hi) {
    if (y < top || y >= top + height) return;
    int32_t* s = rows + 2 * (y - top);
    if (lo < s[0]) s[0] = lo;
    if (hi > s[1]) s[1] = hi;
  }
};

// The right bound is exclusive, so a point beyond it lands on right - 1, while a point before the
// left bound lands on left + 1 if the rect has that column. With bounds 10..20, 25 becomes 19, 5
// becomes 11, and 10 stays.
inline int32_t ClampX(int32_t x, const ImageRect& r) {
  if (x >= r.right) x = r.right - 1;
  if (x < r.left) x = r.left + 1 < r.right ? r.left + 1 : r.right - 1;
  return x;
}
inline int32_t ClampY(int32_t y, const ImageRect& r) {
  if (y >= r.bottom) y = r.bottom - 1;
  if (y < r.top) y = r.top + 1 < r.bottom ? r.top + 1 : r.bottom - 1;
  return y;
}

// Rasterises the closed outline into the region's (already created) spans; with `clamp`
// every point and its successor are first clamped into the bounds.
void Rasterise(const int32_t* pts, int32_t n, ScanRegion* region, bool clamp) {
  const ImageRect& b = region->rcBounds;
  Spans s{region->pRowSpans, region->pColSpans, b.left, b.top, static_cast<int64_t>(b.right) - b.left,
          static_cast<int64_t>(b.bottom) - b.top};
  // Spans must start empty, since the updates below only ever widen them.
  for (int64_t k = 0; k < s.height; ++k) s.rows[2 * k] = kSpanEmptyMin, s.rows[2 * k + 1] = kSpanEmptyMax;
  for (int64_t k = 0; k < s.width; ++k) s.cols[2 * k] = kSpanEmptyMin, s.cols[2 * k + 1] = kSpanEmptyMax;
  for (int32_t i = 0; i < n; ++i) {
    // The last point is joined to the first, which closes the outline.
    const int32_t j = i + 1 < n ? i + 1 : 0;
    int32_t x = pts[2 * i], y = pts[2 * i + 1], xj = pts[2 * j], yj = pts[2 * j + 1];
    if (clamp) {
      x = ClampX(x, b);
      y = ClampY(y, b);
      xj = ClampX(xj, b);
      yj = ClampY(yj, b);
    }
    s.Row(y, x);
    s.Col(x, y);
    const int64_t dx = static_cast<int64_t>(xj) - x, dy = static_cast<int64_t>(yj) - y;
    // An edge of at most one step on both axes has no row or column strictly between its ends, so
    // its end points already cover it.
    if (std::llabs(dx) >= 2 || std::llabs(dy) >= 2) {
      const int32_t ylo = y < yj ? y : yj, yhi = y < yj ? yj : y;
      const int32_t xlo = x < xj ? x : xj, xhi = x < xj ? xj : x;
      // A column crossed by this edge: its span reaches at least the inner end of the edge.
      for (int64_t c = static_cast<int64_t>(xlo) + 1; c < xhi; ++c) s.ColGap(c, yhi, ylo);
      // The arguments look swapped on purpose: the minimum is tested against the edge's larger x
      // and the maximum against its smaller x. For a row crossed by a left edge spanning 10..20
      // and a right edge spanning 40..50 this leaves 20..40, which is inside the outline whatever
      // the exact crossings are.
      for (int64_t r = static_cast<int64_t>(ylo) + 1; r < yhi; ++r) s.RowGap(r, xhi, xlo);
    }
  }
}

// The bounds are minimum x, minimum y, maximum x, maximum y, with both maxima inclusive. An
// outline without points gets inverted bounds.
void Bounds(MlmFrameOutline* f) {
  int32_t* b = f->bounds;
  b[0] = b[1] = INT32_MAX;
  b[2] = b[3] = INT32_MIN;
  for (int32_t i = 0; i < f->nCount; ++i) {
    const int32_t x = f->pPoints[2 * i], y = f->pPoints[2 * i + 1];
    if (x < b[0]) b[0] = x;
    if (y < b[1]) b[1] = y;
    if (x > b[2]) b[2] = x;
    if (y > b[3]) b[3] = y;
  }
}

// axis 0 moves x, 1 moves y.
void ShiftImage(MlmFrameOutline* f, const MlmFrameOutline* nb, int32_t period, int axis) {
  if (!f || !nb || f == nb || !f->pPoints || f->nCount <= 0 || nb->nCount <= 0 || period <= 0) return;
  const int64_t half = period / 2;
  int32_t move = 0;
  // bounds[axis] is the minimum and bounds[axis + 2] the maximum on the same axis. If the gap to
  // the neighbour exceeds half a period, the frame is nearer one turn further on. With period
  // 1000, a frame at 10..100 and a neighbour at 900..990 have a gap of 800, so the frame moves to
  // 1010..1100 and the gap shrinks to 20.
  if (int64_t{nb->bounds[axis]} - f->bounds[axis + 2] > half) move = period;
  else if (int64_t{f->bounds[axis]} - nb->bounds[axis + 2] > half) move = -period;
  if (!move) return;
  for (int32_t i = 0; i < f->nCount; ++i) f->pPoints[2 * i + axis] += move;
  // Frames shifted later are compared with these bounds, so they must follow the points.
  Bounds(f);
}

bool Valid(const NprsEngine* e, int32_t id) { return id >= 0 && id < e->nMaxImageCount; }

// Along the rows: the centre row from its start, every other row from its anchor outward, the
// anchor first against its link across the rows. When every frame is a row of its own, each
// is shifted against its row link and then its cross link.
void Propagate(const NprsEngine* e, MlmFrameOutline* o, int32_t period, int axis, int32_t rowSlot) {
  if (!e || !o || !e->pFrames || !e->ppRows || !e->pRowCounts || e->nLastRow < 0) return;
  const int32_t crossSlot = 1 - rowSlot;
  // Only the first frame moves; the second is the reference. The order of the calls below matters,
  // because each reference should already be in its final place.
  auto shift = [&](int32_t id, int32_t nb) {
    if (Valid(e, id) && Valid(e, nb)) ShiftImage(&o[id], &o[nb], period, axis);
  };
  bool single = true;
  for (int32_t r = 0; r <= e->nLastRow; ++r) single = single && e->pRowCounts[r] <= 1;
  if (single) {
    for (int32_t r = 0; r <= e->nLastRow; ++r) {
      if (e->pRowCounts[r] <= 0 || !e->ppRows[r]) continue;
      const int32_t id = e->ppRows[r][0];
      if (!Valid(e, id)) continue;
      shift(id, e->pFrames[id].nLink[rowSlot]);
      // This second test sees the bounds left by the first shift.
      shift(id, e->pFrames[id].nLink[crossSlot]);
    }
    return;
  }
  // A centre row outside 0..nLastRow falls back to row 0.
  const int32_t centre = e->nCentreRow >= 0 && e->nCentreRow <= e->nLastRow ? e->nCentreRow : 0;
  if (const int32_t* f = e->ppRows[centre])
    for (int32_t k = 1; k < e->pRowCounts[centre]; ++k) shift(f[k], f[k - 1]);
  for (int32_t r = 0; r <= e->nLastRow; ++r) {
    const int32_t* f = e->ppRows[r];
    const int32_t n = e->pRowCounts[r];
    if (r == centre || !f || n <= 0) continue;
    // A missing or out-of-range anchor falls back to the row's first frame.
    int32_t m = e->pRowAnchors ? e->pRowAnchors[r] : 0;
    if (m < 0 || m >= n) m = 0;
    // The anchor ties its row to another one; the two loops below then pass its position on to
    // both ends, each frame following the neighbour just placed.
    if (Valid(e, f[m])) shift(f[m], e->pFrames[f[m]].nLink[crossSlot]);
    for (int32_t k = m + 1; k < n; ++k) shift(f[k], f[k - 1]);
    for (int32_t k = m - 1; k >= 0; --k) shift(f[k], f[k + 1]);
  }
}

}  // namespace

extern "C" {

// Traces the frame's border pixels onto the surface and returns the points, the bounds and the
// image of the centre. Returns 0, 2 for bad arguments or 4 without memory. On success the caller
// owns *pointsOut and frees it with MMemFree_EX on the same pool.
LUMI_API int32_t RSE_MLMCalculateEdgeLinkInDst_oneImg(int32_t w, int32_t h, double focal, const double rotation[9],
                                                      ImageRect* rectOut, int32_t centreOut[2], int32_t** pointsOut,
                                                      int32_t* countOut, double scale, int32_t model, int32_t,
                                                      int32_t vertical, MemMgrEx* pool) {
  // Cleared before the checks, so a caller that cleans up after a failure finds no stale pointer.
  if (pointsOut) *pointsOut = nullptr;
  if (countOut) *countOut = 0;
  // The size limit keeps a pixel coordinate shifted left by 12 within 31 bits, and the focal
  // limits do the same for F and R. Writing !(scale > 0) also rejects a NaN.
  if (!rotation || !rectOut || !centreOut || !pointsOut || !countOut || w < 1 || h < 1 || w > (1 << 19) ||
      h > (1 << 19) || !(scale > 0) || !(focal > 0) || focal / scale * 4096.0 >= 2147483648.0 ||
      focal * 4096.0 >= 2147483648.0)
    return 2;
  // Circumference of the surface in output pixels, made even so that it halves exactly: focal 1000
  // at scale 1 gives 6283, then 6282.
  int32_t C = static_cast<int32_t>(focal * kTwoPi / scale + 0.5);
  C &= ~1;
  const int32_t F = static_cast<int32_t>(focal * 4096.0);
  const int32_t R = static_cast<int32_t>(focal / scale * 4096.0);
  // Half of w - 1 in 1/4096 pixel, so the film origin is the middle of the frame: w = 641 gives
  // 320 pixels.
  const int32_t cx = (w - 1) << 11, cy = (h - 1) << 11;
  const int32_t count = 2 * (w + h);
  // One block holds two arrays of 2 * (w + h) points at 8 bytes each: the result in front, the
  // source border behind it. The result starts at the block's address, so freeing it releases
  // both.
  int32_t* block = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(w + h) * 32u));
  if (!block) {
    RSE_LOG_FAIL("no memory!");
    return 4;
  }
  int32_t* out = block;
  int32_t* border = block + 2 * count;
  MMemSet(out, 0, static_cast<size_t>(count) * 8);
  int32_t k = 0;
  // The four sides run around the frame in one direction, so successive points are neighbours, as
  // the unwrapping below requires. Each corner appears twice.
  for (int32_t x = 0; x < w; ++x) border[2 * k] = x, border[2 * k + 1] = 0, ++k;
  for (int32_t y = 0; y < h; ++y) border[2 * k] = w - 1, border[2 * k + 1] = y, ++k;
  for (int32_t x = w - 1; x >= 0; --x) border[2 * k] = x, border[2 * k + 1] = h - 1, ++k;
  for (int32_t y = h - 1; y >= 0; --y) border[2 * k] = 0, border[2 * k + 1] = y, ++k;
  int32_t rq[9];
  RSE_CTMMatrixFixedPoint(rq, rotation);

  const bool alongY = model == 1 || vertical != 0;  // the sweep coordinate
  int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
  int32_t prev = 0;
  for (int32_t i = 0; i < count; ++i) {
    PtmPoint p{0, 0, R, (border[2 * i] << 12) - cx, (border[2 * i + 1] << 12) - cy, F};
    PTMFilm2PictureByModel(&p, &p.x, rq, model, vertical);
    int32_t px = Round12(p.u), py = Round12(p.v);
    // A reference, so the corrections below reach both the stored point and the bounds.
    int32_t& sw = alongY ? py : px;
    // Into the circle, then continuous with the previous point.
    if (sw > (C >> 1)) sw -= C;
    if (sw < -(C / 2)) sw += C;
    // Of the position and its copies one turn away, the one closest to the previous point wins.
    // With C = 6282, prev = 3140 and sw = -3139, the distance falls from 6279 to 3 by taking 3143,
    // so an outline crossing the seam stays in one piece.
    if (i > 0) {
      const int64_t d = std::llabs(static_cast<int64_t>(sw) - prev);
      if (std::llabs(static_cast<int64_t>(sw) + C - prev) < d)
        sw += C;
      else if (std::llabs(static_cast<int64_t>(sw) - C - prev) < d)
        sw -= C;
    }
    prev = sw;
    out[2 * i] = px;
    out[2 * i + 1] = py;
    if (px < minX) minX = px;
    if (px > maxX) maxX = px;
    if (py < minY) minY = py;
    if (py > maxY) maxY = py;
  }
  PtmPoint c{0, 0, R, 0, 0, F};
  PTMFilm2PictureByModel(&c, &c.x, rq, model, vertical);
  const int32_t ccx = Round12(c.u), ccy = Round12(c.v);

  int64_t left, top;
  // An outline that covers the circle up to 19 pixels counts as going all the way round, and its
  // bounds then take the full circle along the sweep.
  const bool wraps = (alongY ? maxY - minY : maxX - minX) >= static_cast<int64_t>(C) - 19;
  if (!wraps) {
    // Clearing the low bit rounds down to an even value for negative positions too: -3 becomes -4.
    left = minX & ~int64_t{1};
    top = minY & ~int64_t{1};
  } else if (!alongY) {
    left = 0;
    maxX = C;
    // Across the sweep, the bounds are extended to a quarter of the circumference on the side
    // where the frame's centre lies; the other side keeps the limit of the points.
    if (ccy < 0) {
      top = -(C / 4) & ~1;
    } else {
      top = minY & ~int64_t{1};
      maxY = C / 4;
    }
  } else {
    top = 0;
    maxY = C;
    // The same choice as above with the axes exchanged; a centre at 0 goes to the positive side in
    // both.
    if (ccx >= 0) {
      maxX = C / 4;
      left = minX & ~int64_t{1};
    } else {
      left = -(C / 4) & ~1;
    }
  }
  ImageRect r;
  r.left = static_cast<int32_t>(left);
  r.top = static_cast<int32_t>(top);
  // The maximum is inclusive, so the width is maxX - left + 1, rounded up to a multiple of 4: left
  // 10 and maximum 17 give width 8, maximum 18 gives 12.
  r.right = static_cast<int32_t>(((maxX - left + 4) & ~int64_t{3}) + left);
  r.bottom = static_cast<int32_t>(((maxY - top + 4) & ~int64_t{3}) + top);
  // A frame around the whole circle leaves its points where the wrap put them; they are
  // clamped into the bounds, as the rasteriser of a given rect does, so its spans hold them.
  if (wraps)
    for (int32_t i = 0; i < count; ++i) {
      out[2 * i] = ClampX(out[2 * i], r);
      out[2 * i + 1] = ClampY(out[2 * i + 1], r);
    }
  *rectOut = r;
  centreOut[0] = ccx;
  centreOut[1] = ccy;
  *pointsOut = out;
  *countOut = count;
  return 0;
}

// Takes its bounds from region->rcBounds, which the caller must set first. Empty bounds count as
// success and create no spans.
LUMI_API int32_t RSE_MLMScanLines_oneimg(const int32_t* points, int32_t n, ScanRegion* region, MemMgrEx* pool) {
  if (!region) return 2;
  if (RSE_SRMIsRectEmpty(&region->rcBounds)) return 0;
  if (!points && n > 0) return 2;
  // A copy, so the rect passed in does not alias the region being created.
  const ImageRect bounds = region->rcBounds;
  const int32_t res = RSE_SRMCreateScanRegion(region, &bounds, pool);
  if (res != 0) return res;
  Rasterise(points, n, region, false);
  return 0;
}

// Here the bounds come from rect, and an empty one is an error, unlike in RSE_MLMScanLines_oneimg.
// Points outside the rect are pulled onto its border instead of being dropped.
LUMI_API int32_t RSE_MLMScanLines_OneRect(const int32_t* points, int32_t n, const ImageRect* rect, ScanRegion* region,
                                          MemMgrEx* pool) {
  if (!region || !rect || (!points && n > 0)) return 2;
  if (RSE_SRMIsRectEmpty(rect)) return 2;
  const int32_t res = RSE_SRMCreateScanRegion(region, rect, pool);
  if (res != 0) return res;
  Rasterise(points, n, region, true);
  return 0;
}

LUMI_API void RSE_MLMShiftImageX(MlmFrameOutline* frame, const MlmFrameOutline* neighbour, int32_t period) {
  ShiftImage(frame, neighbour, period, 0);
}
LUMI_API void RSE_MLMShiftImageY(MlmFrameOutline* frame, const MlmFrameOutline* neighbour, int32_t period) {
  ShiftImage(frame, neighbour, period, 1);
}
LUMI_API void RSE_MLMPropagateOffsetX(const NprsEngine* e, MlmFrameOutline* outlines, int32_t period) {
  Propagate(e, outlines, period, 0, 0);
}
// For a sweep along y the two links of a frame change roles: slot 1 follows the row and slot 0
// crosses it.
LUMI_API void RSE_MLMPropagateOffsetY(const NprsEngine* e, MlmFrameOutline* outlines, int32_t period) {
  Propagate(e, outlines, period, 1, 1);
}

// Works in passes: trace and fold each outline, align outlines with their neighbours, then build
// spans and the union of all bounds. regions needs nMaxImageCount entries. After success the
// caller releases their spans with the engine's pool.
LUMI_API int32_t RSE_MLMMosaicLayoutRun(ScanRegion* regions, ImageRect* rectOut, int32_t levelShift, NprsEngine* e) {
  if (!regions || !rectOut || !e || !e->pFrames || levelShift < 0 || levelShift > 16 || e->dFocal <= 0.0) return 2;
  MemMgrEx* pool = e->pMemPool;
  int32_t n = e->nImageCount;
  if (n > e->nMaxImageCount) n = e->nMaxImageCount;
  if (n <= 0) return 2;
  const double scale = static_cast<double>(1 << levelShift);
  const int32_t period = static_cast<int32_t>(e->dFocal * kTwoPi / scale + 0.5);
  // Limit across the sweep, five focal lengths from 0 at this level.
  const int64_t reach = static_cast<int64_t>(5.0 * e->dFocal / scale);
  if (period <= 0) return 2;
  auto* o = static_cast<MlmFrameOutline*>(
      MMemAlloc_EX(pool, static_cast<uint32_t>(e->nMaxImageCount) * sizeof(MlmFrameOutline)));
  if (!o) return 4;
  // Every entry is made empty before the first step that can fail, because release walks all of
  // them.
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) o[i] = MlmFrameOutline{nullptr, 0, {0, 0, -1, -1}};
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) regions[i] = ScanRegion{{0, 0, 0, 0}, nullptr, nullptr, nullptr};
  auto release = [&](bool spans) {
    for (int32_t i = 0; i < e->nMaxImageCount; ++i) {
      MMemFree_EX(pool, o[i].pPoints);
      if (spans) RSE_SRMReleaseScanRegion(&regions[i], pool);
    }
    MMemFree_EX(pool, o);
  };
  // The same condition by which the outline function picks its sweep coordinate; the two must
  // agree, or the wrong axis would be folded.
  const int axis = (e->nDirection != 1 && !e->bVertical) ? 0 : 1;
  for (int32_t i = 0; i < n; ++i) {
    // rect and centre are only required by the call; the bounds used below are recomputed once the
    // points have moved.
    ImageRect rect;
    int32_t centre[2];
    const int32_t code = RSE_MLMCalculateEdgeLinkInDst_oneImg(e->nWidth, e->nHeight, e->dFocal, e->pFrames[i].dRotGlobal,
                                                              &rect, centre, &o[i].pPoints, &o[i].nCount, scale,
                                                              e->nDirection, e->nProjection, e->bVertical, pool);
    if (code != 0) {
      release(false);
      return code;
    }
    MlmFrameOutline& f = o[i];
    if (f.nCount <= 0) continue;
    // The whole outline moves by one multiple of the period, so that it stays in one piece.
    const int32_t s0 = f.pPoints[axis];
    // The remainder takes the sign of s0, so a negative one is raised by a period. With s0 = -100
    // and period 1000, folded is 900 and every point moves by 1000.
    int32_t folded = s0 % period;
    if (folded < 0) folded += period;
    const int32_t move = folded - s0;
    for (int32_t k = 0; k < f.nCount; ++k) {
      f.pPoints[2 * k + axis] += move;
      int32_t& across = f.pPoints[2 * k + 1 - axis];
      if (across > reach) across = static_cast<int32_t>(reach);
      if (across < -reach) across = static_cast<int32_t>(-reach);
    }
    Bounds(&f);
  }
  // Alignment needs the bounds of all outlines, so it cannot be merged into the loop above.
  if (axis == 0)
    RSE_MLMPropagateOffsetX(e, o, period);
  else
    RSE_MLMPropagateOffsetY(e, o, period);
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    MlmFrameOutline& f = o[i];
    if (f.nCount <= 0) continue;
    // The outline's maxima are inclusive and the rect's right and bottom exclusive, hence the + 1.
    regions[i].rcBounds = ImageRect{f.bounds[0], f.bounds[1], f.bounds[2] + 1, f.bounds[3] + 1};
    const int32_t code = RSE_MLMScanLines_oneimg(f.pPoints, f.nCount, &regions[i], pool);
    if (code != 0) {
      // The failed region is emptied first, so release(true) passes over whatever its creation
      // left behind and frees the spans of the earlier ones.
      regions[i] = ScanRegion{{0, 0, 0, 0}, nullptr, nullptr, nullptr};
      release(true);
      return code;
    }
    const ImageRect& b = regions[i].rcBounds;
    if (!any) *rectOut = b;
    else {
      if (b.left < rectOut->left) rectOut->left = b.left;
      if (b.top < rectOut->top) rectOut->top = b.top;
      if (b.right > rectOut->right) rectOut->right = b.right;
      if (b.bottom > rectOut->bottom) rectOut->bottom = b.bottom;
    }
    any = true;
  }
  if (!any) *rectOut = ImageRect{0, 0, 0, 0};
  // Only the outlines are temporary; the spans stay with the regions.
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) MMemFree_EX(pool, o[i].pPoints);
  MMemFree_EX(pool, o);
  return 0;
}

}  // extern "C"
