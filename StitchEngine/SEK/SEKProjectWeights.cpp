// Where a projected frame follows its foreground rotation and where its global one: body
// regions next to the largest face, a capped city-block distance map from them (or from a band
// at the end of a third frame), face rectangles mapped into projected frames, and the mosaic
// layout record that holds outlines, bodies and projected faces.
#include <cmath>
#include <cstdlib>

#include "SEKEngine.h"
#include "lumi_face_types.h"
#include "lumi_stitch_weights.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKProjectWeights"
#include "SEKLog.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Each projected face list has room for this many faces, at four rectangle values and one code per
// face.
constexpr int32_t kFacesPerList = 8;

// Halves round upwards for both signs: 6144 (1.5) gives 2 and -6144 (-1.5) gives -1.
inline int32_t Round12(int64_t v) { return static_cast<int32_t>((v + 2048) >> 12); }
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Clearing the low bit rounds down for negative values too: -3 becomes -4.
inline int32_t Even(int32_t v) { return v & ~1; }
inline int32_t ClampI32(int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v)); }

// Fixed-point (Q12) frame coordinate of pixel x of a w-wide frame, from its centre.
inline int64_t FilmQ12(int32_t x, int32_t w) { return int64_t{x} * 4096 - (int64_t{w} - 1) * 2048; }
// Width times height of a face rectangle, each side held within i32 so the product stays in i64.
inline int64_t FaceArea(const int32_t* r) {
  auto side = [](int64_t d) { return d > INT32_MAX ? INT32_MAX : (d < -INT32_MAX ? -INT32_MAX : d); };
  return side(int64_t{r[2]} - r[0]) * side(int64_t{r[3]} - r[1]);
}
inline bool FitsI32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
// Pixels x0 and x1 of a w-wide frame (and every pixel between them) have Q12 coordinates.
inline bool FilmSpanFits(int32_t x0, int32_t x1, int32_t w) { return FitsI32(FilmQ12(x0, w)) && FitsI32(FilmQ12(x1, w)); }
// A focal length (and its projection scale) whose Q12 radius and circle fit in i32.
inline bool FocalFits(double focal, double scale) {
  // The bound means that focal and focal / scale must each stay under 524288. A NaN fails the
  // comparisons and is refused as well.
  return focal > 0 && scale > 0 && focal * 4096.0 < 2147483648.0 && focal / scale * 4096.0 < 2147483648.0;
}

// The full turn of the panorama in whole pixels, rounded to nearest: focal 1000 gives 6283 at
// scale 1 and 3142 at scale 2. Positions that differ by this amount are the same direction.
int32_t Circle(double focal, double scale) { return static_cast<int32_t>(focal * kTwoPi / scale + 0.5); }

// The slot returned in *entry also indexes the engine's weight maps, caps, widths and heights. It
// is left untouched when the frame is not listed.
bool IsForeground(const NprsEngine* e, int32_t i, int32_t* entry) {
  if (!e || !e->pFgIndices) return false;
  for (int32_t k = 0; k < e->nFgCount; ++k)
    if (e->pFgIndices[k] == i) {
      if (entry) *entry = k;
      return true;
    }
  return false;
}

// Moves v by +C or -C when that brings it strictly closer to prev.
int32_t Continue(int32_t v, int32_t prev, int32_t C) {
  // This keeps a walked outline in one piece across the seam. With C 6283, prev 6200 and v 100,
  // the distance of 6100 drops to 183 by adding C, so 6383 is returned. At most one circle is
  // added or removed, so prev must itself be a neighbouring point that was already continued.
  const int64_t d = std::llabs(int64_t{v} - prev);
  if (std::llabs(int64_t{v} + C - prev) < d) return v + C;
  if (std::llabs(int64_t{v} - C - prev) < d) return v - C;
  return v;
}

// A frame pixel on the panorama with a Q12 rotation; the callers keep x and y where their Q12
// coordinates fit (FilmSpanFits).
void MapPixel(int32_t out[2], int32_t x, int32_t y, int32_t w, int32_t h, int32_t F, int32_t R, const int32_t* rq,
              int32_t model, int32_t vertical) {
  // Film coordinates count from the frame centre: pixel 0 of a 4-wide frame is at -6144, which is
  // -1.5 pixels. The ray (x, y, F) goes in through &p.x, and u and v come back in Q12 panorama
  // pixels.
  PtmPoint p{0, 0, R, static_cast<int32_t>(FilmQ12(x, w)), static_cast<int32_t>(FilmQ12(y, h)), F};
  PTMFilm2PictureByModel(&p, &p.x, rq, model, vertical);
  out[0] = Round12(p.u);
  out[1] = Round12(p.v);
}

// The body weights of a frame whose projected rect is r: the capped distance to the marked
// regions, or ones with cap 1 without any. Frame i's foreground difference limits the cap.
int32_t BodyWeights(const NprsEngine* e, const ImageRect& r, const ScanRegion* regions, int32_t n, int32_t i,
                    MemMgrEx* pool, uint16_t** mapOut, int32_t* widthOut, int32_t* heightOut, int32_t* capOut) {
  // The map has half the resolution of the rect with odd sides rounded up, so 101 columns need 51
  // cells. An empty or inverted rect returns 2, as does a map whose byte size would not fit the
  // allocator's 32-bit argument.
  const int64_t mw64 = (int64_t{r.right} - r.left + 1) >> 1, mh64 = (int64_t{r.bottom} - r.top + 1) >> 1;
  if (mw64 <= 0 || mh64 <= 0 || mw64 * mh64 * 2 > UINT32_MAX) return 2;
  const int32_t mw = static_cast<int32_t>(mw64), mh = static_cast<int32_t>(mh64);
  const size_t cells = static_cast<size_t>(mw) * static_cast<size_t>(mh);
  // On success this block passes to the caller through mapOut; it must go back to the same pool.
  // On failure the outputs are not written.
  auto* map = static_cast<uint16_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(cells * sizeof(uint16_t))));
  if (!map) {
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  MMemSet(map, 0, cells * sizeof(uint16_t));
  int32_t cap = 0;
  if (n > 0 && regions && e) {
    ImageRect bounds;
    PWSMarkBodyRegions(map, mw, mw, mh, &r, regions, n, &bounds, e->bProjVertical, e->dFocal);
    const int32_t d = manhattan_dist(map, mw, mw, mh, 1);
    // Distances above three quarters of the largest are flattened: with d 40 the cap is 30 and a
    // cell at 35 becomes 30. If no cell was marked in a 100 by 80 map, each cell holds 180 and is
    // cut to 135, so the ratio to the cap is 1 throughout.
    cap = d * 3 / 4;
    if (e->pFrames && i < e->nMaxImageCount && e->pFrames[i].nFgShiftDiff < 101 && cap > 300) cap = 300;
    for (size_t k = 0; k < cells; ++k)
      if (map[k] > cap) map[k] = static_cast<uint16_t>(cap);
  }
  // The weight is read as map / cap, so the cap must not be 0. Ones with cap 1 mean the global
  // rotation everywhere. A largest distance of 1 also ends here, since 1 * 3 / 4 is 0.
  if (cap == 0) {
    for (size_t k = 0; k < cells; ++k) map[k] = 1;
    cap = 1;
  }
  *mapOut = map;
  *widthOut = mw;
  *heightOut = mh;
  *capOut = cap;
  return 0;
}

}  // namespace

// ---- Layout record ----

int32_t NprsCreateLayout(NprsEngine* e) {
  // An engine that already has a layout keeps it and gets 0, so repeated calls are harmless; a
  // null engine gets 2.
  if (!e || e->pLayout) return e ? 0 : 2;
  MemMgrEx* pool = e->pMemPool;
  auto* l = static_cast<MosaicLayoutRecord*>(MMemAlloc_EX(pool, sizeof(MosaicLayoutRecord)));
  if (!l) return 4;
  MMemSet(l, 0, sizeof(*l));
  // The record is attached before its arrays are allocated, so that NprsReleaseLayout can take a
  // half-built one apart when a later allocation fails.
  e->pLayout = l;
  l->pEngine = e;
  l->nLevelShift = 0;
  // The width is cut to a multiple of 4 and the radius is then derived from it, so that the
  // circumference matches the width exactly. Focal 1000 gives 6283, then 6280, and a radius of
  // about 999.49.
  l->nPanoWidth = static_cast<int32_t>(0.5 + kTwoPi * e->dFocal) & ~3;
  l->dRadius = l->nPanoWidth / kTwoPi;
  // Blocks come back zeroed or null. Failures are not handled one by one but tested together once
  // all have been requested.
  auto take = [&](uint32_t bytes) {
    void* p = MMemAlloc_EX(pool, bytes);
    if (p) MMemSet(p, 0, bytes);
    return p;
  };
  l->pOutlines = static_cast<ScanRegion*>(take(RSE_MAX_FRAMES * sizeof(ScanRegion)));
  l->pProjectedFaces = static_cast<FaceResult*>(take(RSE_MAX_FRAMES * sizeof(FaceResult)));
  // A single block serves the faces of all frames: first the rectangles, four values per face,
  // then the codes, one per face.
  const uint32_t faceInts = RSE_MAX_FRAMES * kFacesPerList * 5;
  auto* faceStore = static_cast<int32_t*>(take(faceInts * sizeof(int32_t)));
  // Entry 0 carries the shared block, and the release frees it through that pointer. It is set
  // before the failure test so that the release path finds it.
  if (l->pProjectedFaces) l->pProjectedFaces[0].pRects = faceStore;
  l->ppBodyRegions = static_cast<ScanRegion**>(take(RSE_MAX_FRAMES * sizeof(ScanRegion*)));
  l->pBodyCounts = static_cast<int32_t*>(take(RSE_MAX_FRAMES * sizeof(int32_t)));
  if (!l->ppBodyRegions || !l->pBodyCounts) RSE_LOG_FAIL("no memory");
  if (!l->pOutlines || !l->pProjectedFaces || !faceStore || !l->ppBodyRegions || !l->pBodyCounts) {
    // Without the projected face array nothing in the record points to the face block, so it has
    // to be freed here before the record goes.
    if (!l->pProjectedFaces) MMemFree_EX(pool, faceStore);
    NprsReleaseLayout(e);
    return 4;
  }
  for (int32_t k = 0; k < RSE_MAX_FRAMES; ++k) {
    // With 8 faces per list, the rectangles of frame 2 start 64 values into the block and its
    // codes 16 values into the code part. Frame 0 still points to the start of the block, which
    // the release depends on.
    l->pProjectedFaces[k].pRects = faceStore + k * kFacesPerList * 4;
    l->pProjectedFaces[k].pCodes = faceStore + RSE_MAX_FRAMES * kFacesPerList * 4 + k * kFacesPerList;
    l->pProjectedFaces[k].nCount = 0;
  }
  return 0;
}

// The contents go before the record that points to them. Body regions and outline spans come from
// the stage pool, while the arrays and the record itself come from the engine's main pool, so the
// two pools must not be mixed up.
void NprsReleaseLayout(NprsEngine* e) {
  if (!e || !e->pLayout) return;
  MosaicLayoutRecord* l = e->pLayout;
  MemMgrEx* pool = e->pMemPool;
  RSE_ReleaseBodyScanRegionForEachImage(e, l, pool);
  if (l->pOutlines) {
    // Outline spans live in the stage pool (each projection releases its own); once that pool
    // is destroyed its block took them along.
    const bool stageGone = e->pStageBlock && !e->pStagePool;
    if (!stageGone)
      for (int32_t k = 0; k < RSE_MAX_FRAMES; ++k) RSE_SRMReleaseScanRegion(&l->pOutlines[k], e->pStagePool);
    MMemFree_EX(pool, l->pOutlines);
  }
  if (l->pProjectedFaces) {
    // Only entry 0 owns memory; the other lists point into the same block and must not be freed.
    MMemFree_EX(pool, l->pProjectedFaces[0].pRects);
    MMemFree_EX(pool, l->pProjectedFaces);
  }
  MMemFree_EX(pool, l);
  e->pLayout = nullptr;
}

extern "C" {

// Left and top are divided rounding up, right and bottom with plain division, and all four are
// then lowered to even values. With f 2, a rect from 5 to 101 becomes 2 to 50. The result goes
// through a local, so rect and out may be the same object.
LUMI_API void RSE_PWSRectDownsample(const ImageRect* rect, ImageRect* out, int32_t f) {
  if (!rect || !out || f <= 0) return;
  // The rounded-up corners in i64: near the top of i32, + f - 1 would leave it.
  ImageRect r;
  r.left = Even(static_cast<int32_t>((int64_t{rect->left} + f - 1) / f));
  r.top = Even(static_cast<int32_t>((int64_t{rect->top} + f - 1) / f));
  r.right = Even(rect->right / f);
  r.bottom = Even(rect->bottom / f);
  *out = r;
}

// The edge of the rectangle is projected pixel by pixel into a closed outline, unwrapped across
// the seam as it goes. The outline gives the bounds, and the two together give the row spans in
// regionOut. Straight frame edges become curves on the cylinder, so projecting the corners alone
// would miss the extremes.
LUMI_API int32_t MLMCalculateProjectedRectInDst_oneImg(int32_t w, int32_t h, double focal, const double rotation[9],
                                                       ImageRect* rectOut, int32_t centreOut[2], double scale,
                                                       const ImageRect* subRect, ScanRegion* regionOut, int32_t model,
                                                       int32_t, int32_t vertical, MemMgrEx* pool) {
  // Below a scale of 1 the projection's radius focal / scale leaves Q12 before the focal does.
  if (!rotation || !rectOut || !centreOut || !regionOut || w < 1 || h < 1 || !FocalFits(focal, scale)) return 2;
  // Right and bottom are exclusive. A sub-rectangle is not clamped to the frame; it may reach
  // outside as long as its pixels still have Q12 coordinates.
  ImageRect s = subRect ? *subRect : ImageRect{0, 0, w, h};
  if (s.right <= s.left || s.bottom <= s.top) return 2;
  // Every pixel of the rectangle's edge has a Q12 frame coordinate.
  if (!FilmSpanFits(s.left, s.right - 1, w) || !FilmSpanFits(s.top, s.bottom - 1, h)) return 2;
  const int32_t C = Circle(focal, scale);
  const int32_t F = static_cast<int32_t>(focal * 4096.0);
  const int32_t R = static_cast<int32_t>(focal / scale * 4096.0);
  const int64_t sw = int64_t{s.right} - s.left, sh = int64_t{s.bottom} - s.top;
  const int64_t count = 2 * (sw + sh);
  // Each point takes 8 bytes. A whole 640 by 480 frame has 2240 edge points, 17920 of the 35840
  // bytes, so a sub-rectangle with up to twice the frame's perimeter still fits and a larger one
  // is refused.
  const int64_t bytes = (int64_t{w} + h) * 32;
  if (count * 8 > bytes || bytes > UINT32_MAX) return 2;
  auto* pts = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
  if (!pts) return 4;
  int32_t rq[9];
  RSE_CTMMatrixFixedPoint(rq, rotation);
  // Tells which coordinate is the angle that wraps at C: x for model 0 without vertical, y
  // otherwise. The other coordinate is never unwrapped.
  const bool alongY = !(model == 0 && !vertical);
  int64_t n = 0;
  auto add = [&](int32_t x, int32_t y) {
    int32_t q[2];
    MapPixel(q, x, y, w, h, F, R, rq, model, vertical);
    if (n > 0) {
      const int32_t k = alongY ? 1 : 0;
      // The comparison is with the stored, already unwrapped point, so an outline that crosses the
      // seam runs on past C or below 0 instead of jumping back.
      q[k] = Continue(q[k], pts[2 * (n - 1) + k], C);
    }
    pts[2 * n] = q[0];
    pts[2 * n + 1] = q[1];
    ++n;
  };
  // The four sides are walked in one direction round the rectangle, and corners appear twice,
  // which gives exactly 2 * (sw + sh) points. The order matters: unwrapping needs each point next
  // to the one before it.
  for (int32_t x = s.left; x < s.right; ++x) add(x, s.top);
  for (int32_t y = s.top; y < s.bottom; ++y) add(s.right - 1, y);
  for (int32_t x = s.right - 1; x >= s.left; --x) add(x, s.bottom - 1);
  for (int32_t y = s.bottom - 1; y >= s.top; --y) add(s.left, y);
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
  for (int64_t k = 0; k < n; ++k) {
    minX = pts[2 * k] < minX ? pts[2 * k] : minX;
    maxX = pts[2 * k] > maxX ? pts[2 * k] : maxX;
    minY = pts[2 * k + 1] < minY ? pts[2 * k + 1] : minY;
    maxY = pts[2 * k + 1] > maxY ? pts[2 * k + 1] : maxY;
  }
  int32_t c[2];
  {
    // The centre is that of the whole frame, film position (0, 0), even when a sub-rectangle is
    // given. It is not unwrapped, so it can lie a circle away from the bounds.
    PtmPoint p{0, 0, R, 0, 0, F};
    PTMFilm2PictureByModel(&p, &p.x, rq, model, vertical);
    c[0] = Round12(p.u);
    c[1] = Round12(p.v);
  }
  const int64_t extent = alongY ? int64_t{maxY} - minY : int64_t{maxX} - minX;
  // An outline spanning almost the full circle goes round the panorama, as when the rectangle
  // covers a pole, and its edge points cannot show how far the area reaches. The angle then takes
  // the whole range 0 to C, and the side on which the centre lies is opened to a quarter circle:
  // with C 6283 that is -1570 or 1570.
  if (extent >= int64_t{C} - 19) {
    if (!alongY) {
      minX = 0;
      maxX = C;
      if (c[1] < 0)
        minY = -(C / 4);
      else
        maxY = C / 4;
    } else {
      minY = 0;
      maxY = C;
      if (c[0] < 0)
        minX = -(C / 4);
      else
        maxX = C / 4;
    }
  }
  const ImageRect r{minX, minY, maxX, maxY};
  *rectOut = r;
  // The spans are built from the points and the final bounds, so this has to follow the
  // full-circle correction and precede the release of pts.
  RSE_MLMScanLines_OneRect(pts, static_cast<int32_t>(n), &r, regionOut, pool);
  centreOut[0] = c[0];
  centreOut[1] = c[1];
  MMemFree_EX(pool, pts);
  return 0;
}

LUMI_API int32_t RSE_MLMGetScanRegionOfBodies(ScanRegion** regionsOut, int32_t* countOut, int32_t w, int32_t h,
                                              const int32_t* faces, int32_t faceCount, int32_t orientation,
                                              const double rotation[9], double focal, int32_t model,
                                              int32_t projection, int32_t vertical, MemMgrEx* pool) {
  // With no faces the outputs are not even cleared, so the caller must have set them before the
  // call.
  if (faceCount <= 0 || !faces) return 0;
  if (!regionsOut || !countOut || !rotation) return 2;
  *regionsOut = nullptr;
  *countOut = 0;
  // The regions are clamped to the last column and row, which a frame without pixels lacks.
  if (w < 1 || h < 1) return 2;
  // At most two regions come from the largest face.
  auto* scratch = static_cast<ImageRect*>(MMemAlloc_EX(pool, 2u * sizeof(ImageRect)));
  if (!scratch) {
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  // Sizes and margins in i64, the corners then held in i32: the frame clamp below takes any
  // face, however far its corners lie.
  int32_t best = 0;
  // The face is chosen by width, or by height when vertical, not by area as in LargestFace. A tie
  // keeps the earlier face.
  for (int32_t k = 1; k < faceCount; ++k) {
    const int32_t* a = faces + 4 * k;
    const int32_t* b = faces + 4 * best;
    const int64_t sa = vertical ? int64_t{a[3]} - a[1] : int64_t{a[2]} - a[0];
    const int64_t sb = vertical ? int64_t{b[3]} - b[1] : int64_t{b[2]} - b[0];
    if (sa > sb) best = k;
  }
  const int64_t l = faces[4 * best], t = faces[4 * best + 1], r = faces[4 * best + 2], b = faces[4 * best + 3];
  const int64_t fh = b - t;
  auto rect = [](int64_t a, int64_t b, int64_t c, int64_t d) {
    return ImageRect{ClampI32(a), ClampI32(b), ClampI32(c), ClampI32(d)};
  };
  int32_t n = 0;
  // In the vertical layout a single strip runs sideways from the face to one frame edge, widened
  // by a sixth of the face height above and below. For orientation 6, w 640 and a face of (200,
  // 120, 300, 240), it is (299, 100, 640, 260) before clamping.
  if (vertical) {
    if (orientation == 2 || orientation == 6 || orientation == 7)
      scratch[n++] = rect(r - 1, t - fh / 6, w, b + fh / 6);
    else
      scratch[n++] = rect(0, t - fh / 6, l + 1, b + fh / 6);
  } else {
    // Otherwise the face itself is one region and the strip from it to the top or bottom edge is
    // the other. They overlap by one row so that no gap opens between them.
    scratch[n++] = rect(l, t, r, b);
    if (orientation == 4 || orientation == 8 || orientation == 9) {
      scratch[n++] = rect(l, 0, r, t + 1);
    } else {
      // An unknown code is only logged; the strip still runs down to the bottom edge.
      if (!(orientation == 1 || orientation == 5 || orientation == 12)) RSE_LOG_FAIL("bad face orientation");
      scratch[n++] = rect(l, b - 1, r, h);
    }
  }
  auto* regions = static_cast<ScanRegion*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(ScanRegion)));
  if (!regions) {
    MMemFree_EX(pool, scratch);
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  // Zeroing matters because a region that is skipped or fails below keeps null spans, which
  // PWSMarkBodyRegions passes over. Array and count are handed out before any projection, so after
  // an error the caller still holds everything it must release.
  MMemSet(regions, 0, static_cast<size_t>(n) * sizeof(ScanRegion));
  *regionsOut = regions;
  *countOut = n;
  int32_t code = 0;
  for (int32_t k = 0; k < n && code == 0; ++k) {
    ImageRect q = scratch[k];
    if (q.left < 0) q.left = 0;
    if (q.top < 0) q.top = 0;
    if (q.right >= w) q.right = w - 1;
    if (q.bottom >= h) q.bottom = h - 1;
    // A region wholly outside the frame stays empty but is still counted in *countOut.
    if (q.right <= q.left || q.bottom <= q.top) continue;
    ImageRect bounds;
    int32_t centre[2];
    // Scale 1.0 puts the region in the same full-resolution panorama pixels as the circle that
    // PWSMarkBodyRegions uses. The separate bounds and centre are not needed here.
    code = MLMCalculateProjectedRectInDst_oneImg(w, h, focal, rotation, &bounds, centre, 1.0, &q, &regions[k], model,
                                                 projection, vertical, pool);
  }
  MMemFree_EX(pool, scratch);
  return code;
}

// Regions are given in full-resolution panorama pixels and marked as 1 in a half-resolution map
// whose origin is the frame rect's corner. Cells outside the regions are left alone, so the map
// has to be zeroed first. The pitch counts cells, not bytes.
LUMI_API void PWSMarkBodyRegions(uint16_t* map, int32_t pitch, int32_t mapW, int32_t mapH, const ImageRect* frameRect,
                                 const ScanRegion* regions, int32_t count, ImageRect* boundsOut, int32_t vertical,
                                 double focal) {
  ImageRect bounds{0, 0, 0, 0};
  // Unusable input leaves the map untouched and reports a zero rect.
  if (!map || !frameRect || !regions || count <= 0 || mapW <= 0 || mapH <= 0 || !FocalFits(focal, 1.0)) {
    if (boundsOut) *boundsOut = bounds;
    return;
  }
  const int32_t C = Circle(focal, 1.0);
  const ImageRect& fr = *frameRect;
  bool any = false;
  for (int32_t k = 0; k < count; ++k) {
    const ScanRegion& reg = regions[k];
    if (!reg.pRowSpans) continue;
    ImageRect r = reg.rcBounds;
    // The region moved by whole circles in i64, held in i32 after (a region near the ends of
    // i32 moves no further than they).
    const int64_t shifts[5] = {-2 * int64_t{C}, -int64_t{C}, 0, C, 2 * int64_t{C}};
    // The first shift that makes the region overlap the frame is taken. With C 6283, a region at
    // 100 to 400 and a frame at 6300 to 6900, -2C, -C and 0 fail and +C gives 6383 to 6683. If
    // none fits, the region is moved three circles away.
    int64_t shift = 3 * int64_t{C};
    for (int64_t s : shifts) {
      const bool overlaps = vertical ? (r.top + s < fr.bottom && r.bottom + s > fr.top)
                                     : (r.left + s < fr.right && r.right + s > fr.left);
      if (overlaps) {
        shift = s;
        break;
      }
    }
    if (vertical) {
      r.top = ClampI32(r.top + shift);
      r.bottom = ClampI32(r.bottom + shift);
    } else {
      r.left = ClampI32(r.left + shift);
      r.right = ClampI32(r.right + shift);
    }
    const int64_t spanShift = vertical ? 0 : shift;  // row spans hold x values of the unmoved region
    ImageRect F2, R2;
    RSE_PWSRectDownsample(&fr, &F2, 2);
    RSE_PWSRectDownsample(&r, &R2, 2);
    const int64_t rows = int64_t{reg.rcBounds.bottom} - reg.rcBounds.top;
    const int32_t y0 = F2.top > R2.top ? F2.top : R2.top;
    // A region without rows has no spans to mark, only its bounds.
    const int32_t y1 = rows < 1 ? y0 : (F2.bottom < R2.bottom ? F2.bottom : R2.bottom);
    const int32_t xLo = F2.left > R2.left ? F2.left : R2.left;
    const int32_t xHi = F2.right < R2.right ? F2.right : R2.right;
    for (int32_t y = y0; y < y1; ++y) {
      // The span of the full-resolution row 2y, counted from the region's own top.
      const int64_t at = 2 * int64_t{y} - r.top;
      // Rounding to even can start a row early: with r.top 5 the first y is 2 and at is -1, which
      // reads the first span instead of memory before it.
      const int64_t idx = at < 0 ? 0 : (at > rows - 1 ? rows - 1 : at);
      const int64_t smin = reg.pRowSpans[2 * idx], smax = reg.pRowSpans[2 * idx + 1];
      // A row whose minimum exceeds its maximum has nothing to mark.
      if (smin > smax) continue;
      int64_t a = (smin + spanShift) / 2, b = (smax + spanShift) / 2;
      if (a < F2.left) a = F2.left;
      if (b > F2.right - 1) b = F2.right - 1;
      for (int64_t x = a; x <= b; ++x) {
        if (!(x > xLo && x < xHi)) continue;
        // The halved rect can be wider than the map. A frame from 2 to 100 has 49 map columns,
        // while its halved rect runs from 0 to 50, so x 49 has to be pulled back to column 48.
        const int32_t cx = Clamp(static_cast<int32_t>(x - F2.left), 0, mapW - 1);
        const int32_t cy = Clamp(y - F2.top, 0, mapH - 1);
        map[static_cast<int64_t>(cy) * pitch + cx] = 1;
      }
    }
    const ImageRect part{fr.left > r.left ? fr.left : r.left, fr.top > r.top ? fr.top : r.top,
                         fr.right < r.right ? fr.right : r.right, fr.bottom < r.bottom ? fr.bottom : r.bottom};
    // The first region replaces the zero rect; a union with it would drag the bounds to the
    // origin. The bounds stay in full-resolution pixels.
    if (!any) {
      bounds = part;
      any = true;
    } else {
      if (part.left < bounds.left) bounds.left = part.left;
      if (part.top < bounds.top) bounds.top = part.top;
      if (part.right > bounds.right) bounds.right = part.right;
      if (part.bottom > bounds.bottom) bounds.bottom = part.bottom;
    }
  }
  if (boundsOut) *boundsOut = bounds;
}

// Cells equal to value become 0 and the others get their city-block distance to the nearest of
// them; the largest distance is returned. For one row 0 0 1 0 and value 1, the first pass leaves 5
// 5 0 1 and the second 2 1 0 1, so the result is 2.
LUMI_API int32_t manhattan_dist(uint16_t* map, int32_t pitch, int32_t w, int32_t h, int32_t value) {
  if (!map || w <= 0 || h <= 0) return 0;
  // No real distance reaches w + h, so a map without a target ends up filled with this value and
  // returns it. As cells are read back as i16, w + h has to stay within 32767 for the comparisons
  // to hold.
  const int32_t far = ClampI32(int64_t{w} + h);
  const int16_t target = static_cast<int16_t>(value);
  // Cells are read as i16 and written as u16. Each pass takes the smaller of a cell and its
  // neighbours plus one, the missing neighbours of the first (last) row and column counting
  // as far; the rows are walked by pointer without a branch per cell (the maps are a frame's
  // size, and both passes visit every cell).
  auto at = [](const uint16_t* p) -> int32_t { return static_cast<int16_t>(*p); };
  auto lesser = [](int32_t a, int32_t b) { return a < b ? a : b; };
  for (int32_t y = 0; y < h; ++y) {
    uint16_t* row = map + int64_t{y} * pitch;
    const uint16_t* up = y > 0 ? row - pitch : nullptr;
    for (int32_t x = 0; x < w; ++x) {
      int32_t v = far;
      if (up) v = lesser(v, at(up + x) + 1);
      if (x > 0) v = lesser(v, at(row + x - 1) + 1);
      // The cell still holds its input here, since this pass has only overwritten cells above it
      // and to its left. That is why the target test belongs in the first pass.
      row[x] = static_cast<int16_t>(row[x]) == target ? 0 : static_cast<uint16_t>(v);
    }
  }
  int32_t largest = 0;
  // Going backwards brings in targets that lie below or to the right. Cells are final only in this
  // pass, so the maximum is collected here.
  for (int32_t y = h - 1; y >= 0; --y) {
    uint16_t* row = map + int64_t{y} * pitch;
    const uint16_t* down = y + 1 < h ? row + pitch : nullptr;
    for (int32_t x = w - 1; x >= 0; --x) {
      int32_t v = at(row + x);
      if (down) v = lesser(v, at(down + x) + 1);
      if (x + 1 < w) v = lesser(v, at(row + x + 1) + 1);
      row[x] = static_cast<uint16_t>(v);
      largest = v > largest ? v : largest;
    }
  }
  return largest;
}

// The outline comes from frame i but the bodies from bodyIndex, so one frame's rect can be
// weighted by another's body regions. Without an engine the regions are dropped and the map is all
// ones.
LUMI_API int32_t RSE_CalculateProjectWeights(MosaicLayoutRecord* layout, int32_t i, int32_t bodyIndex,
                                             uint16_t** mapOut, int32_t* widthOut, int32_t* heightOut,
                                             int32_t* capOut, MemMgrEx* pool) {
  if (!layout || !layout->pOutlines || !mapOut || !widthOut || !heightOut || !capOut || i < 0 || i >= RSE_MAX_FRAMES ||
      bodyIndex < 0 || bodyIndex >= RSE_MAX_FRAMES)
    return 2;
  const NprsEngine* e = layout->pEngine;
  const int32_t n = layout->pBodyCounts ? layout->pBodyCounts[bodyIndex] : 0;
  const ScanRegion* bodies = layout->ppBodyRegions ? layout->ppBodyRegions[bodyIndex] : nullptr;
  return BodyWeights(e, layout->pOutlines[i].rcBounds, e ? bodies : nullptr, e ? n : 0, i, pool, mapOut, widthOut,
                     heightOut, capOut);
}

// The same array serves twice: regions[i] supplies the rect that the map covers, and all count
// regions, i included, are marked in it. The map comes from the engine's main pool.
LUMI_API int32_t RSE_CalculateProjectWeights_MT(NprsEngine* engine, const ScanRegion* regions, int32_t count,
                                                int32_t i, uint16_t** mapOut, int32_t* widthOut, int32_t* heightOut,
                                                int32_t* capOut) {
  if (!engine || !regions || !mapOut || !widthOut || !heightOut || !capOut || count < 1 || i < 0 || i >= count ||
      i >= RSE_MAX_FRAMES)
    return 2;
  // A region with an area but no spans is refused here, whereas PWSMarkBodyRegions would silently
  // skip it.
  for (int32_t k = 0; k < count; ++k)
    if (!RSE_SRMIsRectEmpty(&regions[k].rcBounds) && !regions[k].pRowSpans) return 2;
  return BodyWeights(engine, regions[i].rcBounds, regions, count, i, engine->pMemPool, mapOut, widthOut, heightOut,
                     capOut);
}

}  // extern "C"

namespace {

// Index of the largest face by area (the first on ties), -1 without faces.
int32_t LargestFace(const FaceResult* fr, int64_t* area) {
  // *area is written only once a face is found, so it means nothing when -1 is returned.
  int32_t best = -1;
  for (int32_t k = 0; fr && fr->pRects && k < fr->nCount; ++k) {
    const int32_t* r = fr->pRects + 4 * k;
    const int64_t a = FaceArea(r);
    if (best < 0 || a > *area) {
      best = k;
      *area = a;
    }
  }
  return best;
}

// The third-frame rule for frame i two places before (or after) frame 0 in the angle order,
// order[p] being frame 0 and code the orientation of the largest face: the foreground rotation
// carried over from the neighbour between them and a band of weights at the frame's end.
// *applied tells whether the rule held; 0, or 4 when the map cannot be had.
int32_t ThirdFrameRule(NprsEngine* e, const int32_t* order, int32_t n, int32_t p, int32_t i, bool before, int32_t code,
                       const int32_t* face0, MemMgrEx* pool, bool* applied, uint16_t** mapOut) {
  *applied = false;
  *mapOut = nullptr;
  // With the sorted order 3, 1, 0, 2, frame 0 is at place 2, so frame 3 qualifies before it with
  // frame 1 between them, while nothing lies two places after. The neighbour must be in the
  // foreground list and frame i must not be, which also stops a frame from being registered twice.
  if (before ? p < 2 : p + 2 >= n) return 0;
  if ((before ? order[p - 2] : order[p + 2]) != i) return 0;
  const int32_t nb = before ? order[p - 1] : order[p + 1];
  if (!IsForeground(e, nb, nullptr) || IsForeground(e, i, nullptr)) return 0;
  *applied = true;
  MosaicLayoutRecord* layout = e->pLayout;
  NprsFrameRecord& fr = e->pFrames[i];
  const NprsFrameRecord& fn = e->pFrames[nb];
  double t[9], m[9];
  // The transpose undoes the neighbour's global rotation, so m is the turn from its global to its
  // foreground rotation, and frame i receives the same turn on top of its own global one. If the
  // neighbour's two rotations are equal, frame i keeps its global rotation.
  RSE_MTMMatrixTranspose(t, fn.dRotGlobal);
  RSE_MTMMatrixMultiple(m, fn.dRotFg, t);
  RSE_MTMMatrixMultiple(fr.dRotFg, m, fr.dRotGlobal);
  // The Q12 copy is what RSE_PWSProjectFaceRect reads, so it must be refreshed with the matrix.
  // Both stay stored even if the band tests below switch the rule off.
  PWSMatrixFixedPoint(fr.nRotFgQ12, fr.dRotFg);
  ImageRect face{face0[0], face0[1], face0[2], face0[3]};
  ImageRect Fc, O0, Q;
  RSE_PWSRectDownsample(&face, &Fc, 2);
  RSE_PWSRectDownsample(&layout->pOutlines[0].rcBounds, &O0, 2);
  // The face is in frame 0's own pixels, so frame 0's outline moves it onto the panorama, at half
  // resolution.
  const int64_t faceLeft = int64_t{Fc.left} + O0.left;
  RSE_PWSRectDownsample(&layout->pOutlines[i].rcBounds, &Q, 2);
  // The band is a third of the distance from this frame's left edge to the face. A face left of
  // 400, an outline 0 left of 1000 and an outline i left of 500 give 200 + 500 - 250 = 450, so
  // 150. A face at or left of that edge gives 0 and no rule.
  const int32_t band = static_cast<int32_t>((faceLeft - Q.left > 0 ? faceLeft - Q.left : 0) / 3);
  if (band == 0) {
    *applied = false;  // nothing more happens: no flag
    return 0;
  }
  const int32_t mw = Q.right - Q.left, mh = Q.bottom - Q.top;
  const ScanRegion& out = layout->pOutlines[i];
  if (mw <= 0 || mh <= 0 || !out.pRowSpans) {
    *applied = false;
    return 0;
  }
  const int64_t rows = int64_t{out.rcBounds.bottom} - out.rcBounds.top;
  if (rows < 1) {
    *applied = false;
    return 0;
  }
  const size_t cells = static_cast<size_t>(mw) * static_cast<size_t>(mh);
  // A map past the allocator's 32-bit sizes cannot be had (its size would wrap).
  auto* map = cells * sizeof(uint16_t) > UINT32_MAX
                  ? nullptr
                  : static_cast<uint16_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(cells * sizeof(uint16_t))));
  if (!map) {
    *applied = false;
    return 4;
  }
  MMemSet(map, 0, cells * sizeof(uint16_t));
  bool marked = false;
  // Rows past the map's take nothing: the band stops at its height.
  const int32_t bandRows = band < mh ? band : mh;
  // The marked area is a triangle: the outermost row may take band cells, and each row further in
  // takes one less.
  for (int32_t k = 0; k < bandRows; ++k) {
    const int32_t y = before ? Q.bottom - 1 - k : Q.top + k;
    const int32_t row = y - Q.top;
    // Row 0 of the map is never marked.
    if (row <= 0 || row >= mh) continue;
    const int64_t at = 2 * int64_t{y} - out.rcBounds.top;
    const int64_t idx = at < 0 ? 0 : (at > rows - 1 ? rows - 1 : at);
    const int64_t smin = out.pRowSpans[2 * idx], smax = out.pRowSpans[2 * idx + 1];
    if (smin > smax) continue;
    const int64_t sMin = smin / 2 > Q.left ? smin / 2 : Q.left;
    const int64_t sMax = smax / 2 < Q.right - 1 ? smax / 2 : Q.right - 1;
    // The orientation code chooses the end of the span the cells start from: 3, 10 and 11 go right
    // from its left end, 2, 6 and 7 go left from its right end. Other codes mark nothing.
    const int32_t len = band - k;
    for (int32_t c = 0; c < len; ++c) {
      int64_t col;
      if (code == 3 || code == 10 || code == 11)
        col = sMin - Q.left + c;
      else if (code == 2 || code == 6 || code == 7)
        col = sMax - Q.left - c;
      else
        break;
      if (col > 0 && col <= band && col < mw) {
        map[static_cast<size_t>(row) * mw + col] = 1;
        marked = true;
      } else if (code == 3 || code == 10 || code == 11 ? col > 0 : col <= 0) {
        break;  // columns only move further out from here
      }
    }
  }
  // The rule still counts as applied, so a caller can see the flag set together with a null map;
  // the carried-over rotation remains in force.
  if (!marked) {
    MMemFree_EX(pool, map);
    return 0;
  }
  const int32_t d = manhattan_dist(map, mw, mw, mh, 1);
  int32_t cap = d;
  // The ramp is at most as long as the map is high: with mh 300 and d 420, cells above 300 become
  // 300 and the cap is 300. A smaller d is used as it is.
  if (d >= mh) {
    for (size_t c = 0; c < cells; ++c)
      if (map[c] > mh) map[c] = static_cast<uint16_t>(mh);
    cap = mh;
  }
  // Registration makes IsForeground true for frame i and lets RSE_PWSProjectFaceRect find the map.
  // The same pointer also goes out through mapOut, so it must not be freed while the engine still
  // lists it. With full arrays only the caller receives it.
  if (e->pFgIndices && e->nFgCount < e->nMaxImageCount && e->nFgCount < RSE_MAX_FRAMES) {
    const int32_t k = e->nFgCount++;
    e->pFgIndices[k] = i;
    e->pFgWeightMaps[k] = map;
    e->pFgWeightCaps[k] = cap;
    e->pFgWeightWidths[k] = mw;
    e->pFgWeightHeights[k] = mh;
  }
  *mapOut = map;
  return 0;
}

// Frames 0 .. n-1 of ids sorted by their angle along the sweep into order (angles scratch);
// the sorted place of frame 0 in *p (n when it is missing).
void OrderByAngle(const NprsEngine* e, const int32_t* ids, int32_t n, double* angles, int32_t* order, int32_t* p) {
  // Without ids the frames are simply 0 to n - 1. Angles and frame numbers are filled side by side
  // and sorted together, so order[p] keeps matching angles[p].
  for (int32_t k = 0; k < n; ++k) {
    angles[k] = RSE_CalTheta(e->pFrames[ids ? ids[k] : k].dRotGlobal, e->dFocal, e->bVertical);
    order[k] = ids ? ids[k] : k;
  }
  NprsSortByAngle(angles, order, n);
  *p = 0;
  while (*p < n && order[*p] != 0) ++*p;
}

// Orientation code of the largest face by area over the listed frames (0 without faces).
int32_t LargestFaceCode(const NprsEngine* e, const int32_t* ids, int32_t n) {
  int32_t code = 0;
  int64_t bestArea = -1;
  for (int32_t k = 0; k < n; ++k) {
    const FaceResult* f = e->pFrames[ids ? ids[k] : k].pFaces;
    int64_t a = 0;
    const int32_t b = LargestFace(f, &a);
    // Only a strictly larger face replaces the current one, so ties go to the frame listed first.
    // A list without codes contributes 0.
    if (b >= 0 && a > bestArea) {
      bestArea = a;
      code = f->pCodes ? f->pCodes[b] : 0;
    }
  }
  return code;
}

}  // namespace

extern "C" {

LUMI_API int32_t RSE_ThirdImgProWeight(NprsEngine* e, int32_t i, int32_t* flagOut, uint16_t** mapOut, MemMgrEx* pool) {
  if (flagOut) *flagOut = 0;
  if (mapOut) *mapOut = nullptr;
  if (!e || !e->pFrames || !e->pLayout || !e->pLayout->pOutlines || !flagOut || !mapOut || i < 0 ||
      i >= e->nMaxImageCount || i >= RSE_MAX_FRAMES)
    return 2;
  // Only frames 0 to i are ordered, so the outcome depends on i being judged against the frames up
  // to it and not on later ones. Frame 0 is always among them, so p is a valid place.
  const int32_t n = i + 1;
  auto* angles = static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(double)));
  auto* order = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(int32_t)));
  if (!angles || !order) {
    MMemFree_EX(pool, angles);
    MMemFree_EX(pool, order);
    return 4;
  }
  int32_t p = 0;
  OrderByAngle(e, nullptr, n, angles, order, &p);
  int32_t result = 0;
  const FaceResult* f0 = e->pFrames[0].pFaces;
  int64_t area0 = 0;
  const int32_t face0 = LargestFace(f0, &area0);
  // If frame 0 has no face there is nothing to measure the band from, and the call succeeds with
  // flag 0 and no map.
  if (face0 >= 0) {
    const int32_t code = LargestFaceCode(e, nullptr, n);
    // Before frame 0 the band runs along the bottom rows, after it along the top rows.
    for (int pass = 0; pass < 2; ++pass) {
      bool applied = false;
      // The rule itself checks whether frame i stands two places away on this side, so both sides
      // can be tried blindly. The loop ends at the first side that applies or fails.
      result = ThirdFrameRule(e, order, n, p, i, pass == 0, code, f0->pRects + 4 * face0, pool, &applied, mapOut);
      if (applied || result != 0) {
        *flagOut = applied ? 1 : 0;
        break;
      }
    }
  }
  MMemFree_EX(pool, angles);
  MMemFree_EX(pool, order);
  return result;
}

// The same rule as in RSE_ThirdImgProWeight, but for the whole first row of frames at once, so
// both third frames can be handled in one call.
LUMI_API int32_t RSE_GetThirdImgForeRotation(MosaicLayoutRecord* layout) {
  if (!layout || !layout->pEngine || !layout->pOutlines) return 2;
  NprsEngine* e = layout->pEngine;
  if (!e->pFrames || e->pLayout != layout || !e->ppRows || !e->pRowCounts || !e->ppRows[0]) return 2;
  const int32_t n = e->pRowCounts[0];
  if (n < 0 || n > RSE_MAX_FRAMES) return 2;
  // The row's entries index the frame records and the outlines, so all of them are checked before
  // the first use.
  for (int32_t k = 0; k < n; ++k)
    if (e->ppRows[0][k] < 0 || e->ppRows[0][k] >= e->nMaxImageCount || e->ppRows[0][k] >= RSE_MAX_FRAMES) return 2;
  // The rule needs frame 0, a neighbour and a third frame beyond it.
  if (n < 3) return 0;
  MemMgrEx* pool = e->pStagePool;
  auto* angles = static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(double)));
  auto* order = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(int32_t)));
  if (!angles || !order) {
    MMemFree_EX(pool, angles);
    MMemFree_EX(pool, order);
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  int32_t p = 0;
  OrderByAngle(e, e->ppRows[0], n, angles, order, &p);
  int32_t result = 0;
  const FaceResult* f0 = e->pFrames[0].pFaces;
  int64_t area0 = 0;
  const int32_t face0 = LargestFace(f0, &area0);
  // p equals n when the row does not contain frame 0.
  if (p < n && face0 >= 0) {
    const int32_t code = LargestFaceCode(e, e->ppRows[0], n);
    // Both third frames, the one before frame 0 and the one after it.
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
      const bool before = pass == 0;
      if (before ? p < 2 : p + 2 >= n) continue;
      const int32_t i = before ? order[p - 2] : order[p + 2];
      bool applied = false;
      uint16_t* map = nullptr;
      // The map is not kept here: what remains is the rotation in the frame record and the entry
      // in the engine's foreground arrays. The memory belongs to the stage pool.
      result = ThirdFrameRule(e, order, n, p, i, before, code, f0->pRects + 4 * face0, pool, &applied, &map);
    }
  }
  MMemFree_EX(pool, angles);
  MMemFree_EX(pool, order);
  return result;
}

// Returns the face's box relative to the corner of frame i's outline, in full-resolution pixels
// with even corners. When the face cannot be placed because of bad input, the result is a zero
// rect. Frames with a weight map need a search, because their pixels follow a blend of two
// rotations; the others are mapped directly.
LUMI_API ImageRect* RSE_PWSProjectFaceRect(ImageRect* out, const MosaicLayoutRecord* layout, const int32_t faceRect[4],
                                           int32_t i) {
  if (!out) return out;
  *out = ImageRect{0, 0, 0, 0};
  if (!layout || !layout->pEngine || !layout->pOutlines || !faceRect || i < 0 || i >= RSE_MAX_FRAMES) return out;
  const NprsEngine* e = layout->pEngine;
  if (!e->pFrames || !FocalFits(e->dFocal, 1.0)) return out;
  // A face whose corners have no Q12 frame coordinate has no place on the panorama.
  if (!FilmSpanFits(faceRect[0], faceRect[2], e->nWidth) || !FilmSpanFits(faceRect[1], faceRect[3], e->nHeight))
    return out;
  const NprsFrameRecord& fr = e->pFrames[i];
  const ImageRect O = layout->pOutlines[i].rcBounds;
  const int32_t C = Circle(e->dFocal, 1.0);
  const int32_t F = static_cast<int32_t>(e->dFocal * 4096.0);
  const int32_t w = e->nWidth, h = e->nHeight;
  const int32_t model = e->nDirection, vertical = e->bProjVertical;
  const bool alongY = !(model == 0 && !vertical);
  // The corners go round the rectangle, so neighbours in the list are neighbours on the panorama
  // and Continue can join them.
  const int32_t corners[4][2] = {{faceRect[0], faceRect[1]}, {faceRect[2], faceRect[1]},
                                 {faceRect[2], faceRect[3]}, {faceRect[0], faceRect[3]}};
  const int32_t k = alongY ? 1 : 0;
  const int32_t oLo = alongY ? O.top : O.left, oHi = alongY ? O.bottom : O.right;
  // Corners mapped with one rotation, continuous, moved next to the outline.
  auto place = [&](int32_t pts[4][2], const int32_t* rq, bool nearestCentre) {
    for (int32_t c = 0; c < 4; ++c) {
      MapPixel(pts[c], corners[c][0], corners[c][1], w, h, F, F, rq, model, vertical);
      if (c > 0) pts[c][k] = Continue(pts[c][k], pts[c - 1][k], C);
    }
    // Corners 1 and 2 are the right-hand pair; the middle between them on the angle axis stands
    // for the face when a circle is chosen.
    const int64_t mid = (int64_t{pts[1][k]} + pts[2][k]) / 2;
    int64_t shift = 3 * int64_t{C};
    if (nearestCentre) {
      // With C 6283, a middle of 100 and an outline from 6000 to 6600, m = 1 gives 6383, only 83
      // from the centre at 6300, so one circle is added. This choice always finds a shift, unlike
      // the one below, which needs the middle strictly inside the outline and otherwise leaves
      // three circles.
      const int64_t centre = (int64_t{oLo} + oHi) / 2;
      int64_t best = INT64_MAX;
      for (int32_t m = -2; m <= 2; ++m) {
        const int64_t d = std::llabs(mid + m * int64_t{C} - centre);
        if (d < best) {
          best = d;
          shift = m * int64_t{C};
        }
      }
    } else {
      for (int32_t m = -2; m <= 2; ++m)
        if (mid + m * int64_t{C} > oLo && mid + m * int64_t{C} < oHi) {
          shift = m * int64_t{C};
          break;
        }
    }
    for (int32_t c = 0; c < 4; ++c) pts[c][k] = static_cast<int32_t>(pts[c][k] + shift);
  };
  int32_t entry = -1;
  int32_t pos[4][2];
  // The blend divides by the cap and clamps to the map's size, so all of these must be positive;
  // otherwise only the global rotation is used.
  const bool fg = IsForeground(e, i, &entry) && e->pFgWeightMaps && e->pFgWeightMaps[entry] &&
                  e->pFgWeightCaps[entry] > 0 && e->pFgWeightWidths[entry] > 0 && e->pFgWeightHeights[entry] > 0;
  if (!fg) {
    place(pos, fr.nRotGlobalQ12, false);
    for (auto& p : pos) p[0] = ClampI32(int64_t{p[0]} - O.left), p[1] = ClampI32(int64_t{p[1]} - O.top);
  } else {
    // Each corner is placed under both rotations. The blended position is looked for in the box
    // between the two results.
    int32_t G[4][2], P[4][2];
    place(G, fr.nRotGlobalQ12, vertical != 0);
    place(P, fr.nRotFgQ12, vertical != 0);
    const auto* M = static_cast<const uint16_t*>(e->pFgWeightMaps[entry]);
    const int32_t mw = e->pFgWeightWidths[entry], mh = e->pFgWeightHeights[entry];
    const double cap = e->pFgWeightCaps[entry];
    const int64_t cx = int64_t{w - 1} << 11, cy = int64_t{h - 1} << 11;
    for (int32_t c = 0; c < 4; ++c) {
      pos[c][0] = pos[c][1] = 0;
      // The blend has no direct inverse, so each pixel of the box is mapped back to the frame and
      // the one landing nearest the corner wins. If no pixel lands closer than this starting
      // distance, the corner stays at (0, 0), the outline's own corner.
      int64_t best = 50000;
      const int32_t x0 = G[c][0] < P[c][0] ? G[c][0] : P[c][0], x1 = G[c][0] < P[c][0] ? P[c][0] : G[c][0];
      const int32_t y0 = G[c][1] < P[c][1] ? G[c][1] : P[c][1], y1 = G[c][1] < P[c][1] ? P[c][1] : G[c][1];
      for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) {
          if (!FitsI32(int64_t{x} * 4096) || !FitsI32(int64_t{y} * 4096)) continue;
          const int32_t mx = ClampI32((int64_t{x} - O.left) / 2), my = ClampI32((int64_t{y} - O.top) / 2);
          // The weight is 0 on the body and 1 at the cap. A cell of 75 with cap 300 gives t =
          // 0.25, so three quarters of the foreground position and one quarter of the global one.
          const double t = M[int64_t{Clamp(my, 0, mh - 1)} * mw + Clamp(mx, 0, mw - 1)] / cap;
          PtmPoint a{0, 0, F, x * 4096, y * 4096, F}, b = a;
          if (!PTMPicture2FilmByModel(&a, &a.x, fr.nRotFgQ12, model, vertical) ||
              !PTMPicture2FilmByModel(&b, &b.x, fr.nRotGlobalQ12, model, vertical))
            continue;
          const int64_t fu = static_cast<int64_t>((1.0 - t) * a.u + t * b.u);
          const int64_t fv = static_cast<int64_t>((1.0 - t) * a.v + t * b.v);
          // Adding half of w - 1 in Q12 reverses FilmQ12: for w 641 it adds 320 pixels, so film
          // position 0 is column 320.
          const int64_t qx = (fu + cx) >> 12, qy = (fv + cy) >> 12;
          if (qx < 0 || qx >= w - 1 || qy < 0 || qy >= h - 1) continue;
          const int64_t d = std::llabs(corners[c][0] - qx) + std::llabs(corners[c][1] - qy);
          if (d < best) {
            best = d;
            pos[c][0] = ClampI32(int64_t{x} - O.left);
            pos[c][1] = ClampI32(int64_t{y} - O.top);
          }
        }
    }
  }
  ImageRect r{pos[0][0], pos[0][1], pos[0][0], pos[0][1]};
  for (auto& p : pos) {
    if (p[0] < r.left) r.left = p[0];
    if (p[0] > r.right) r.right = p[0];
    if (p[1] < r.top) r.top = p[1];
    if (p[1] > r.bottom) r.bottom = p[1];
  }
  *out = ImageRect{Even(r.left), Even(r.top), Even(r.right), Even(r.bottom)};
  return out;
}

// The two arrays are made on first use from the main pool, while the regions they point to come
// from the stage pool. RSE_ReleaseBodyScanRegionForEachImage relies on this split.
LUMI_API int32_t RSE_CalCulateBodyScanRegionForEachImage(NprsEngine* e, MosaicLayoutRecord* layout) {
  if (!e || !layout || !e->pFrames) return 2;
  if (!layout->ppBodyRegions) {
    layout->ppBodyRegions = static_cast<ScanRegion**>(MMemAlloc_EX(e->pMemPool, RSE_MAX_FRAMES * sizeof(ScanRegion*)));
    if (!layout->ppBodyRegions) {
      RSE_LOG_FAIL("no memory");
      return 4;
    }
    MMemSet(layout->ppBodyRegions, 0, RSE_MAX_FRAMES * sizeof(ScanRegion*));
  }
  if (!layout->pBodyCounts) {
    layout->pBodyCounts = static_cast<int32_t*>(MMemAlloc_EX(e->pMemPool, RSE_MAX_FRAMES * sizeof(int32_t)));
    if (!layout->pBodyCounts) {
      RSE_LOG_FAIL("no memory");
      return 4;
    }
    MMemSet(layout->pBodyCounts, 0, RSE_MAX_FRAMES * sizeof(int32_t));
  }
  int32_t n = e->nImageCount;
  if (n > e->nMaxImageCount) n = e->nMaxImageCount;
  if (n > RSE_MAX_FRAMES) n = RSE_MAX_FRAMES;
  // The orientation of the largest face by area over every frame's list.
  int32_t orientation = 0;
  // One orientation, that of the largest face in any of the frames, is used for all of them, so
  // bodies extend the same way throughout.
  int64_t bestArea = -1;
  for (int32_t k = 0; k < n; ++k) {
    const FaceResult* f = e->pFrames[k].pFacesRender;
    for (int32_t j = 0; f && j < f->nCount; ++j) {
      const int32_t* r = f->pRects + 4 * j;
      const int64_t a = FaceArea(r);
      if (a > bestArea) {
        bestArea = a;
        orientation = f->pCodes[j];
      }
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    const FaceResult* f = e->pFrames[k].pFacesRender;
    // A frame without faces is skipped and its slot left as it was.
    if (!f || f->nCount <= 0) continue;
    // Regions built before are replaced, not leaked.
    if (ScanRegion* old = layout->ppBodyRegions[k]) {
      for (int32_t r = 0; r < layout->pBodyCounts[k]; ++r) RSE_SRMReleaseScanRegion(&old[r], e->pStagePool);
      MMemFree_EX(e->pStagePool, old);
      layout->ppBodyRegions[k] = nullptr;
      layout->pBodyCounts[k] = 0;
    }
    const int32_t code = RSE_MLMGetScanRegionOfBodies(&layout->ppBodyRegions[k], &layout->pBodyCounts[k], e->nWidth,
                                                      e->nHeight, f->pRects, f->nCount, orientation,
                                                      e->pFrames[k].dRotGlobal, e->dFocal, e->nDirection,
                                                      e->nProjection, e->bProjVertical, e->pStagePool);
    // An error stops the loop, but regions built so far stay in the layout with their counts, so
    // the normal release still finds them.
    if (code != 0) return code;
  }
  return 0;
}

// pool must be the one that supplied the two arrays; the regions go back to the engine's stage
// pool.
LUMI_API void RSE_ReleaseBodyScanRegionForEachImage(NprsEngine* e, MosaicLayoutRecord* layout, MemMgrEx* pool) {
  if (!layout) return;
  // Every slot: frames whose regions were built but never projected keep them too.
  if (layout->ppBodyRegions) {
    MemMgrEx* stage = e ? e->pStagePool : nullptr;
    const bool stageGone = e && e->pStageBlock && !e->pStagePool;
    for (int32_t k = 0; k < RSE_MAX_FRAMES; ++k) {
      ScanRegion* regs = layout->ppBodyRegions[k];
      if (!regs) continue;
      // Once the stage pool has been destroyed, its regions went with it: touching them would read
      // freed memory, so the pointers are only forgotten.
      if (!stageGone) {
        const int32_t n = layout->pBodyCounts ? layout->pBodyCounts[k] : 0;
        for (int32_t r = 0; r < n; ++r) RSE_SRMReleaseScanRegion(&regs[r], stage);
        MMemFree_EX(stage, regs);
      }
      layout->ppBodyRegions[k] = nullptr;
    }
  }
  MMemFree_EX(pool, layout->ppBodyRegions);
  MMemFree_EX(pool, layout->pBodyCounts);
  // Cleared pointers let RSE_CalCulateBodyScanRegionForEachImage build the arrays afresh and keep
  // a second release from freeing them again.
  layout->ppBodyRegions = nullptr;
  layout->pBodyCounts = nullptr;
}

}  // extern "C"
