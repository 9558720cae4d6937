// The coarse-to-fine block-match path of the robust match: 8x8 template search around the
// position a rotation predicts, a RANSAC clean-up per level, and three synthetic pairs where
// nothing usable is found, so that the rotation estimate stays alive.
#include <cmath>
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

// Finds point pairs between a frame and its link partner, level by level. RSE_RMMOneRobustMatchRun
// takes one link down through the levels and estimates a rotation after each;
// RSE_RMMRobustMatchRun takes the links of all rows through a single level and leaves the estimate
// to its caller. Both leave their pairs in the frame's pairList slot for the link's direction. A
// pair holds the partner's point first and the frame's own second, in pixels of the current level.
// The next-level search predicts positions from the relative rotation in the same slot.
#define RSE_UNIT "StitchEngine/SEK/SEKRobustMatch"
#include "SEKLog.h"

namespace {

constexpr int32_t kMaxCorners = 20;

// A non-zero side means the horizontal link, kept in slot 0. The pair list, relative rotation and
// overlap rectangles are all indexed this way.
int32_t Slot(int32_t side) { return side ? 0 : 1; }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// Cuts the rectangle in place, even when it returns false because nothing is left of it.
bool ClipRect(ImageRect* r, int32_t w, int32_t h) {
  if (r->left < 0) r->left = 0;
  if (r->top < 0) r->top = 0;
  if (r->right > w) r->right = w;
  if (r->bottom > h) r->bottom = h;
  return r->right > r->left && r->bottom > r->top;
}

// Three frame points in the rectangle: (left + w/3, top + h/3) and two more on the side away
// from the partner.
void ThreePoints(const ImageRect* r, int32_t side, int32_t pts[3][2]) {
  // For a rectangle 0, 0, 30, 60 the points are (10, 20), (20, 30), (10, 40) with side set, and
  // (10, 20), (15, 40), (20, 20) without. They must not fall on one line, or they would fix a
  // rotation poorly.
  const int32_t w = r->right - r->left, h = r->bottom - r->top;
  pts[0][0] = r->left + w / 3, pts[0][1] = r->top + h / 3;
  if (side) {
    pts[1][0] = r->right - w / 3, pts[1][1] = r->top + h / 2;
    pts[2][0] = r->left + w / 3, pts[2][1] = r->bottom - h / 3;
  } else {
    pts[1][0] = r->left + w / 2, pts[1][1] = r->bottom - h / 3;
    pts[2][0] = r->right - w / 3, pts[2][1] = r->top + h / 3;
  }
}

// RANSAC of the list's pairs by the camera rotation; the inliers replace the list. 1 with 3
// or more kept.
int32_t RansacList(GatPairList* list, double cx1, double cy1, double cx2, double cy2, double focal, MemMgrEx* pool) {
  // The arrays below hold GAT_MAX_POINTS entries, so the list must not be longer than that.
  const int32_t n = list->nCount;
  RansacPointPair pairs[GAT_MAX_POINTS];
  RansacPointPair* ptrs[GAT_MAX_POINTS];
  for (int32_t i = 0; i < n; ++i) {
    pairs[i] = RansacPointPair{list->pairs[i][0], list->pairs[i][1], list->pairs[i][2], list->pairs[i][3]};
    ptrs[i] = &pairs[i];
  }
  RansacMatch rm;
  int32_t ok = 0;
  if (RSE_RMMCreateRansacMatch(&rm, cx1, cy1, cx2, cy2, focal, n, 3, ptrs, pool) == 0) {
    // The value grows with the partner's width: a level 320 wide has cx1 = 159.5 and gives 160.5 /
    // 40 * 16 = 64. From a width of 639 on it stays at 128.
    int32_t t = static_cast<int32_t>(((cx1 + 1.0) / 40.0) * 16.0);
    if (t >= 128) t = 128;
    if (RSE_RMMRansacMatchRun(&rm, static_cast<double>(t), 0.99, 200)) {
      // Inliers are packed to the front of the list in their old order, read from the copy in
      // pairs. With fewer than 3 left the list has already been shortened although 0 is returned,
      // so the caller has to refill it.
      int32_t kept = 0;
      for (int32_t i = 0; i < n; ++i) {
        if (!RSE_RMMIsGoodPoint(&rm, i)) continue;
        int32_t* q = list->pairs[kept++];
        q[0] = pairs[i].x1, q[1] = pairs[i].y1, q[2] = pairs[i].x2, q[3] = pairs[i].y2;
      }
      list->nCount = kept;
      ok = kept >= 3 ? 1 : 0;
    }
  }
  RSE_RMMReleaseRansacMatch(&rm);
  return ok;
}

// FAST-9 corners of a whole level image, the threshold raised by 10 while more than 600 come.
FastCorner* LevelCorners(const ImageMatrix* m, int32_t* count) {
  // The threshold runs 10, 20 and so on to 250, at most 25 detections. The list found at 250 is
  // returned however long it is.
  int32_t threshold = 10;
  for (;;) {
    *count = 0;
    FastCorner* c = fast9_detect_nonmax(m->plane[0], m->width, m->height, m->pitch[0], threshold, count);
    if (!c || *count <= 600 || threshold >= 250) return c;
    // The crowded list is freed through the header that setFastMemHeader installs, so that call
    // must come before this function.
    MMemFree_EX(g_FastMemHeader, c);
    threshold += 10;
  }
}

// Everything one candidate search holds, released on every way out.
struct CandidateSearch {
  MemMgrEx* pool;
  FastCorner* corners[2] = {nullptr, nullptr};
  uint8_t** descriptors[2] = {nullptr, nullptr};
  // Counts the descriptor blocks really allocated for each image, so the destructor frees exactly
  // those after a partial failure.
  int32_t made[2] = {0, 0};
  explicit CandidateSearch(MemMgrEx* p) : pool(p) {}
  ~CandidateSearch() {
    for (int k = 0; k < 2; ++k) {
      // The blocks go before the array that holds their pointers.
      for (int32_t i = 0; i < made[k]; ++i) MMemFree_EX(pool, descriptors[k][i]);
      MMemFree_EX(pool, descriptors[k]);
      MMemFree_EX(pool, corners[k]);
    }
  }
  // One 32-byte block per descriptor.
  bool Descriptors(int k, int32_t n) {
    descriptors[k] = static_cast<uint8_t**>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * sizeof(uint8_t*)));
    if (!descriptors[k]) return false;
    // The count rises only after a block was obtained, so a failed one is never counted.
    for (; made[k] < n; ++made[k]) {
      descriptors[k][made[k]] = static_cast<uint8_t*>(MMemAlloc_EX(pool, 32));
      if (!descriptors[k][made[k]]) return false;
    }
    return true;
  }
};

// Serves twice: it is the margin given to eraseKeyPoint, and twice its value, 56, is the smallest
// level width and height the search accepts.
constexpr int32_t kBriefBorder = 28;

// Position of the pair (either order) in the engine's pending-pair list, -1 when absent.
int32_t PendingPair(const NprsEngine* e, int32_t a, int32_t b) {
  int32_t n = e->nPendingCount;
  if (n > RSE_MAX_FRAMES) n = RSE_MAX_FRAMES;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t* p = e->nPendingPairs[k];
    if ((p[0] == a && p[1] == b) || (p[0] == b && p[1] == a)) return k;
  }
  return -1;
}

// Closes the gap by moving later pairs down, which keeps their order: removing position 1 from A,
// B, C leaves A, C. The position must come from PendingPair and not be -1.
void RemovePending(NprsEngine* e, int32_t k) {
  for (int32_t j = k; j + 1 < e->nPendingCount && j + 1 < RSE_MAX_FRAMES; ++j) {
    e->nPendingPairs[j][0] = e->nPendingPairs[j + 1][0];
    e->nPendingPairs[j][1] = e->nPendingPairs[j + 1][1];
  }
  --e->nPendingCount;
}

}  // namespace

extern "C" {

// Matches corners over the whole level images, without using a predicted rotation. RES_OK means
// the pair list and overlap rectangles were rewritten. RSE_TOO_FEW_MATCHES lets the callers fall
// back on the block match, and 5 tells them that the ring-closing link was given up.
LUMI_API int32_t RMMSearchCandidatesByFAST(const int32_t* partnerRef, int32_t index, int32_t level, int32_t side,
                                           MemMgrEx* pool, NprsEngine* e) {
  RSE_LOG("RMMSearchCandidatesByFAST\n");
  if (!partnerRef || !e || !e->pFrames) return RES_INVALID_ARG;
  const int32_t partner = *partnerRef;
  if (partner < 0 || index < 0 || partner >= e->nMaxImageCount || index >= e->nMaxImageCount || level < 0 ||
      level >= e->nPyramidLevels || level > 30)
    return RES_INVALID_ARG;
  NprsFrameRecord& frame = e->pFrames[index];
  const NprsFrameRecord& part = e->pFrames[partner];
  if (!frame.pPyramid || !part.pPyramid || !frame.pPyramid[level] || !part.pPyramid[level]) return RES_INVALID_ARG;
  // Index 0 is the partner and 1 the frame throughout this function, which gives the pairs their
  // partner-first order.
  const ImageMatrix* img[2] = {part.pPyramid[level], frame.pPyramid[level]};
  // The descriptors read rows one width apart.
  for (const ImageMatrix* m : img)
    if (!m->plane[0] || m->pitch[0] != m->width || m->width < 2 * kBriefBorder || m->height < 2 * kBriefBorder)
      return RES_INVALID_ARG;
  CandidateSearch cs(pool);
  int32_t n[2] = {0, 0};
  // The detector allocates through this header, so each way out of the loop below has to release
  // it.
  setFastMemHeader(pool);
  for (int k = 0; k < 2; ++k) {
    cs.corners[k] = LevelCorners(img[k], &n[k]);
    if (!cs.corners[k] || n[k] < 5) {
      releaseFastMemHeader();
      return n[k] < 5 ? RSE_TOO_FEW_MATCHES : RES_NO_MEMORY;
    }
  }
  releaseFastMemHeader();
  for (int k = 0; k < 2; ++k) eraseKeyPoint(&cs.corners[k][0].x, &n[k], img[k]->width, img[k]->height, kBriefBorder);
  if (n[0] <= 4 || n[1] <= 4) return RSE_TOO_FEW_MATCHES;
  setBriefMemHeader(pool);
  for (int k = 0; k < 2; ++k) {
    BriefContext ctx{};
    // The steps depend on each other and stop at the first failure. The context starts zeroed and
    // is released in either case, while the descriptor blocks stay with cs.
    bool ok = cs.Descriptors(k, n[k]) &&
              initBrief(&ctx, img[k]->height, img[k]->width, &cs.corners[k][0].x, n[k], cs.descriptors[k]) == 0 &&
              extractBriefDescriptor(img[k]->plane[0], img[k]->width, img[k]->height, &ctx) == 0;
    uninitialBrief(&ctx);
    if (!ok) {
      releaseBriefMemHeader();
      return RES_NO_MEMORY;
    }
  }
  releaseBriefMemHeader();
  HammingMatcher m{};
  setBruteForceMemHeader(pool);
  if (initialMatcher(&m, &cs.corners[0][0].x, &cs.corners[1][0].x, cs.descriptors[0], cs.descriptors[1], n[0], n[1],
                     nullptr) != 0 ||
      runMatch(&m) != 0) {
    uninitialMatcher(&m);
    releaseBruteForceMemHeader();
    return RES_NO_MEMORY;
  }
  // Stays the result unless enough pairs survive both the matching and the filter.
  int32_t code = RSE_TOO_FEW_MATCHES;
  const int32_t matches = m.matchCount;
  if (matches >= 5) {
    RansacPointPair pairs[GAT_MAX_POINTS];
    int32_t k = 0;
    // The best 20 by distance, by a partial selection sort.
    for (; k < GAT_MAX_POINTS && k < matches; ++k) {
      // Only the leading places are sorted, since no more than GAT_MAX_POINTS matches are used.
      int32_t best = k;
      for (int32_t j = k + 1; j < matches; ++j)
        if (m.matches[j].distance < m.matches[best].distance) best = j;
      const HammingMatch t = m.matches[k];
      m.matches[k] = m.matches[best];
      m.matches[best] = t;
      const FastCorner p = cs.corners[0][m.matches[k].index1], q = cs.corners[1][m.matches[k].index2];
      pairs[k] = RansacPointPair{p.x, p.y, q.x, q.y};
    }
    int32_t count = k;
    // The focal length shrinks with the image: 1600 at full size is 400 on level 2.
    const double fl = e->dFocal / static_cast<double>(int64_t{1} << level);
    if (RSE_RMMFilterPointPairs((img[0]->width - 1) / 2.0, (img[0]->height - 1) / 2.0, (img[1]->width - 1) / 2.0,
                                (img[1]->height - 1) / 2.0, fl, pairs, &count, pool) &&
        count > 4) {
      // The frame's list is touched only now, so an unsuccessful search leaves the earlier pairs
      // in place.
      GatPairList& list = frame.pairList[Slot(side)];
      list.nCount = count;
      int64_t sx = 0, sy = 0;
      for (int32_t i = 0; i < count; ++i) {
        list.pairs[i][0] = pairs[i].x1, list.pairs[i][1] = pairs[i].y1;
        list.pairs[i][2] = pairs[i].x2, list.pairs[i][3] = pairs[i].y2;
        sx += int64_t{pairs[i].x1} - pairs[i].x2;
        sy += int64_t{pairs[i].y1} - pairs[i].y2;
      }
      const int32_t scale = 1 << level;
      // The mean shift, partner minus frame, in full-size pixels. Multiplying before dividing
      // keeps the fraction: a sum of 52 over 5 pairs on level 2 gives 52 * 4 / 5 = 41, where
      // dividing first would give 40.
      RSE_RMMStoreOverlapRects(&frame, static_cast<int32_t>(sx * scale / count), static_cast<int32_t>(sy * scale / count),
                               img[0]->width * scale, img[0]->height * scale, img[1]->width * scale,
                               img[1]->height * scale, side);
      code = RES_OK;
    }
  }
  uninitialMatcher(&m);
  releaseBruteForceMemHeader();
  // A ring-closing link on the middle ring that cannot be matched is dropped, not failed.
  if (code != RES_OK && frame.nLoopPartner == partner && e->pSelects && e->pSelects[index].nRing == e->grid.nMidRing) {
    frame.nLoopPartner = -1;
    code = 5;
  }
  return code;
}

// On entry point holds the predicted position, on a match the centre of the chosen window. A
// positive result is the template's contrast. 0 means the area was too small to begin with, -1
// that nothing usable was found and -2 that memory ran out. The point can be changed even when -1
// comes back, so the result must be checked first.
LUMI_API double RSE_TMMTemplateMatchRun(int32_t* point, const ImageMatrix* image, const uint8_t* tmpl,
                                        const ImageRect* area, MemMgrEx* pool) {
  if (!point || !image || !tmpl || !area || !image->plane[0]) return -1.0;
  ImageRect a = *area;
  if (int64_t{a.right} - a.left <= 7 || int64_t{a.bottom} - a.top <= 7) return 0.0;
  // Windows are read only inside the image, whose rows must hold its width.
  if (image->pitch[0] < image->width) return -1.0;
  if (!ClipRect(&a, image->width, image->height) || a.right - a.left <= 7 || a.bottom - a.top <= 7) return -1.0;
  int32_t sum = 0;
  for (int32_t k = 0; k < 64; ++k) sum += tmpl[k];
  const int32_t m = (sum + 32) >> 6;
  int32_t t[64];
  int64_t ss = 0;
  // Subtracting the mean makes the comparison ignore a difference in brightness between the two
  // frames.
  for (int32_t k = 0; k < 64; ++k) t[k] = tmpl[k] - m, ss += t[k] * t[k];
  const double v = static_cast<double>(ss) / 64.0;
  // A variance under 64, a deviation under 8 grey levels, is too flat to be located reliably.
  if (v < 64.0) return -1.0;
  // Counts window positions, not pixels: an area 8 wide has exactly one.
  const int32_t nx = a.right - 8 - a.left + 1, ny = a.bottom - 8 - a.top + 1;
  const int64_t windows = static_cast<int64_t>(nx) * ny;
  // Each window needs two 4-byte values. They share one allocation, with the distances first and
  // the variances behind them.
  if (windows * 8 > INT32_MAX) return -1.0;
  int32_t* D = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(windows * 8)));
  // Out of memory is a failure, not a match at the predicted point.
  if (!D) return -2.0;
  int32_t* var = D + windows;
  const uint8_t* base = image->plane[0];
  const int32_t pitch = image->pitch[0];
  // Lies above any possible distance: 64 pixels can differ by at most 510 each, 32640 in all.
  uint32_t minD = (1u << 28) - 1;
  for (int32_t wy = 0; wy < ny; ++wy)
    for (int32_t wx = 0; wx < nx; ++wx) {
      const uint8_t* p = base + static_cast<int64_t>(a.top + wy) * pitch + a.left + wx;
      int32_t s = 0, s2 = 0;
      for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 8; ++c) {
          const int32_t px = p[static_cast<int64_t>(r) * pitch + c];
          s += px, s2 += px * px;
        }
      const int32_t wm = (s + 32) >> 6;
      int32_t d = 0;
      for (int32_t r = 0; r < 8; ++r)
        for (int32_t c = 0; c < 8; ++c) d += Abs(p[static_cast<int64_t>(r) * pitch + c] - wm - t[r * 8 + c]);
      const int64_t k = static_cast<int64_t>(wy) * nx + wx;
      D[k] = d;
      var[k] = ((s2 + 32) >> 6) - wm * wm;
      // An exact match does not lower the minimum, because a minimum of 0 would make the limit 0
      // and reject every window, the exact one included.
      if (d != 0 && static_cast<uint32_t>(d) < minD) minD = static_cast<uint32_t>(d);
    }
  // Windows up to half as bad again as the best stay in play: a minimum of 400 admits distances
  // below 600.
  const uint32_t limit = static_cast<uint32_t>(minD * 1.5);
  int64_t bestDist = windows, best = -1;
  for (int32_t wy = 0; wy < ny; ++wy)
    for (int32_t wx = 0; wx < nx; ++wx) {
      const int64_t k = static_cast<int64_t>(wy) * nx + wx;
      const int32_t d = D[k];
      if (static_cast<uint32_t>(d) >= limit || var[k] < 64) continue;
      // A candidate must be strictly better than its direct neighbours. Two equal windows side by
      // side rule each other out, which removes flat stretches with no clear position.
      if ((wy > 0 && D[k - nx] <= d) || (wy + 1 < ny && D[k + nx] <= d) || (wx > 0 && D[k - 1] <= d) ||
          (wx + 1 < nx && D[k + 1] <= d))
        continue;
      // In 64 bits: the predicted point may lie anywhere in i32.
      const int64_t ddx = int64_t{a.left} + wx + 4 - point[0], ddy = int64_t{a.top} + wy + 4 - point[1];
      // Among the candidates the one nearest the predicted point wins, not the one with the
      // smallest difference. For a prediction of (100, 50), a centre at (98, 50) with distance 2
      // beats (103, 52) with distance 5. Ties keep the first one scanned.
      const int64_t dist = (ddx < 0 ? -ddx : ddx) + (ddy < 0 ? -ddy : ddy);
      if (dist < bestDist) bestDist = dist, best = k;
    }
  double result = -1.0;
  if (best >= 0) {
    // Recovers the window from its number: with nx = 21, number 45 is column 3 of row 2. Adding 4
    // moves from the window's corner to its centre.
    point[0] = a.left + static_cast<int32_t>(best % nx) + 4;
    point[1] = a.top + static_cast<int32_t>(best / nx) + 4;
    // 2880 is an average difference of 45 per pixel over the 64 pixels.
    if (D[best] <= 2880) result = std::sqrt(v);
  }
  MMemFree_EX(pool, D);
  return result;
}

// Writes three pairs that agree exactly on the given shift, replacing the list. The shifted points
// are not clipped to the partner image.
LUMI_API void RSE_RMMMakeShiftPairs(GatPairList* list, const ImageRect* rect, int32_t side, const int32_t* shift) {
  if (!list || !rect || !shift) return;
  int32_t pts[3][2];
  ThreePoints(rect, side, pts);
  list->nCount = 3;
  for (int32_t i = 0; i < 3; ++i) {
    list->pairs[i][0] = pts[i][0] + shift[0];
    list->pairs[i][1] = pts[i][1] + shift[1];
    list->pairs[i][2] = pts[i][0];
    list->pairs[i][3] = pts[i][1];
  }
}

// The partner points are the frame points carried over by the given rotation, so an estimate from
// these pairs returns about the same rotation, apart from rounding to whole pixels.
LUMI_API void RSE_RMMMakeRotatedPairs(double cx1, double cy1, double cx2, double cy2, double focal, GatPairList* list,
                                      const ImageRect* rect, int32_t side, const double* rotation) {
  if (!list || !rect || !rotation) return;
  int32_t pts[3][2];
  ThreePoints(rect, side, pts);
  list->nCount = 3;
  for (int32_t i = 0; i < 3; ++i) {
    int32_t out[2];
    RSE_MTMRotatePoint(out, rotation, focal, pts[i][0], pts[i][1], cx1, cy1, cx2, cy2);
    list->pairs[i][0] = out[0];
    list->pairs[i][1] = out[1];
    list->pairs[i][2] = pts[i][0];
    list->pairs[i][3] = pts[i][1];
  }
}

// RES_OK covers both outcomes; found tells them apart, with 1 for measured pairs and 0 for
// synthetic ones. Relies on the relative rotation and overlap rectangle that earlier steps left in
// the slot.
LUMI_API int32_t RSE_RMMBlockMatchNextLevel(int32_t partner, int32_t index, int32_t level, int32_t side,
                                            MemMgrEx* pool, NprsEngine* e, int32_t* found) {
  if (found) *found = 1;
  if (!e || !e->pFrames || partner < 0 || index < 0 || partner >= e->nMaxImageCount || index >= e->nMaxImageCount ||
      level < 0 || level >= e->nPyramidLevels || level > 30)
    return RES_INVALID_ARG;
  NprsFrameRecord& frame = e->pFrames[index];
  const NprsFrameRecord& part = e->pFrames[partner];
  if (!frame.pPyramid || !part.pPyramid || !frame.pPyramid[level] || !part.pPyramid[level]) return RES_INVALID_ARG;
  const ImageMatrix* P = part.pPyramid[level];
  const ImageMatrix* I = frame.pPyramid[level];
  if (!P->plane[0] || !I->plane[0] || P->width < 8 || P->height < 8 || I->width < 8 || I->height < 8)
    return RES_INVALID_ARG;
  const int32_t slot = Slot(side);
  GatPairList& list = frame.pairList[slot];
  const double* rel = frame.dRotRel[slot];
  const int32_t scale = 1 << level;
  const double fl = e->dFocal / scale;
  const double cx1 = (P->width - 1) / 2.0, cy1 = (P->height - 1) / 2.0;
  const double cx2 = (I->width - 1) / 2.0, cy2 = (I->height - 1) / 2.0;
  // Every successful way out calls this, because the rotation estimate takes its image sizes from
  // these fields, in full-size pixels.
  auto sizeWords = [&]() {
    frame.nWidth1 = P->width * scale;
    frame.nHeight1 = P->height * scale;
    frame.nWidth2 = I->width * scale;
    frame.nHeight2 = I->height * scale;
  };
  const ImageRect& ov = frame.rcOverlap[slot][1];
  // The overlap is stored in full-size pixels and its right edge is drawn in by a tenth: 0..400 on
  // level 2 becomes 0..90.
  ImageRect r{ov.left / scale, ov.top / scale, (ov.right - (ov.right - ov.left) / 10) / scale, ov.bottom / scale};
  // The extent is measured along the link. With 12 pixels or fewer there is hardly room for
  // templates, so the known rotation is simply carried on.
  const int32_t depth = side ? r.right - r.left : r.bottom - r.top;
  if (depth <= 12) {
    RSE_RMMMakeRotatedPairs(cx1, cy1, cx2, cy2, fl, &list, &r, side, rel);
    if (found) *found = 0;
    sizeWords();
    return RES_OK;
  }
  ImageRect inner{r.left + 4, r.top + 4, r.right - 3, r.bottom - 3};
  // Templates reach 4 pixels before and 3 after a corner: keep corners where they fit.
  ImageRect limit{4, 4, I->width - 4, I->height - 4};
  if (inner.left < limit.left) inner.left = limit.left;
  if (inner.top < limit.top) inner.top = limit.top;
  if (inner.right > limit.right) inner.right = limit.right;
  if (inner.bottom > limit.bottom) inner.bottom = limit.bottom;
  int32_t corners[2 * kMaxCorners];
  int32_t n = 0;
  if (inner.right > inner.left && inner.bottom > inner.top) n = RSE_CDMCornerDetectRun(corners, I, &inner, kMaxCorners, pool);
  list.nCount = 0;
  // Fewer than three corners, or corners on one line, cannot settle a rotation, so the list stays
  // empty and the fallback below takes over.
  if (n >= 3 && !RSE_RMMIsCoLine(n, corners)) {
    // The search spans 29 pixels on the two finest levels, or 22 window positions each way, and 79
    // pixels with 72 positions on coarser ones, where the prediction has been refined less.
    const int32_t before = level <= 1 ? 14 : 39, after = level <= 1 ? 15 : 40;
    for (int32_t c = 0; c < n && list.nCount < GAT_MAX_POINTS; ++c) {
      const int32_t x = corners[2 * c], y = corners[2 * c + 1];
      if (x < 4 || y < 4 || x + 4 > I->width || y + 4 > I->height) continue;
      uint8_t tmpl[64];
      for (int32_t row = 0; row < 8; ++row)
        for (int32_t col = 0; col < 8; ++col)
          tmpl[row * 8 + col] = I->plane[0][static_cast<int64_t>(y - 4 + row) * I->pitch[0] + x - 4 + col];
      int32_t pos[2];
      RSE_MTMRotatePoint(pos, rel, fl, x, y, cx1, cy1, cx2, cy2);
      ImageRect area{pos[0] - before, pos[1] - before, pos[0] + after, pos[1] + after};
      if (pos[0] < -100000 || pos[0] > 100000 || pos[1] < -100000 || pos[1] > 100000) continue;
      if (!ClipRect(&area, P->width, P->height)) continue;
      // This also catches the zero and negative results, so a corner without a match, or without
      // memory for the search, is dropped while the others go on.
      if (RSE_TMMTemplateMatchRun(pos, P, tmpl, &area, pool) <= 8.0) continue;
      if (pos[0] < 2 || pos[1] < 2 || pos[0] >= P->width - 2 || pos[1] >= P->height - 2) continue;
      int32_t* q = list.pairs[list.nCount++];
      q[0] = pos[0], q[1] = pos[1], q[2] = x, q[3] = y;
    }
  }
  if (list.nCount >= 3 && RansacList(&list, cx1, cy1, cx2, cy2, fl, pool)) {
    sizeWords();
    return RES_OK;
  }
  // Replaces whatever the search or the RANSAC left in the list.
  RSE_RMMMakeRotatedPairs(cx1, cy1, cx2, cy2, fl, &list, &r, side, rel);
  const int32_t along = side ? 0 : 1, size = side ? P->width : P->height;
  // Points carried beyond the partner's far edge are pulled back along the link: with a width of
  // 320, 317 and above become 316.
  for (int32_t i = 0; i < list.nCount; ++i)
    if (list.pairs[i][along] >= size - 3) list.pairs[i][along] = size - 4;
  if (found) *found = 0;
  sizeWords();
  return RES_OK;
}

// The order from coarse to fine matters: each level searches only near its prediction, so the
// rotation estimated at one level has to be in place before the next begins. The first error ends
// the run.
LUMI_API int32_t RSE_RMMOneRobustMatchRun(NprsEngine* e, int32_t partner, int32_t index, int32_t side) {
  if (!e || !e->pFrames || partner < 0 || index < 0 || partner >= e->nMaxImageCount || index >= e->nMaxImageCount)
    return RES_INVALID_ARG;
  MemMgrEx* pool = e->pStagePool;
  NprsFrameRecord& frame = e->pFrames[index];
  const int32_t slot = Slot(side);
  for (int32_t L = e->nPyramidLevels - 1; L >= 0; --L) {
    const int32_t mode = RSE_RMMSelectMatchMode(e, partner, index);
    bool matched = false;
    if (mode == 1 && L == e->nFeatureLevel) {
      const int32_t code = RMMSearchCandidatesByFAST(&partner, index, L, side, pool, e);
      // The link was dropped during the search, so there is nothing left to refine on finer
      // levels.
      if (code == 5) return RES_OK;
      if (code != RES_OK && code != RSE_TOO_FEW_MATCHES) return code;
      matched = code == RES_OK;
    }
    // Reached when the corner search was not due at this level or found too little. The coarsest
    // level has its own search, the others start from the rotation.
    if (!matched) {
      int32_t found = 0;
      const int32_t code = L == e->nPyramidLevels - 1
                               ? RSE_RMMBlockMatchFirstLevel(partner, index, L, side, pool, e)
                               : RSE_RMMBlockMatchNextLevel(partner, index, L, side, pool, e, &found);
      if (code != RES_OK) return code;
    }
    if (frame.pairList[slot].nCount > 0)
      RSE_MEMCalcRotation_RealTime(&frame, partner, index, L, frame.nWidth1, frame.nHeight1, frame.nWidth2,
                                   frame.nHeight2, side, pool, e);
  }
  return RES_OK;
}

// Variant 0 searches around the predicted rotation, variant 1 calls the first-level shift search.
// A non-zero answer from the progress callback stops the run and is returned as it is, in place of
// an error code.
LUMI_API int32_t RSE_RMMRobustMatchRun(NprsEngine* e, int32_t variant, int32_t level, int32_t progressFrom,
                                       int32_t progressTo) {
  if (!e || !e->pFrames || !e->ppRows || !e->pRowCounts || (variant != 0 && variant != 1) || level < 0 ||
      e->nLastRow < 0)
    return RES_INVALID_ARG;
  MemMgrEx* pool = e->pStagePool;
  int32_t frames = 0;
  for (int32_t r = 0; r <= e->nLastRow; ++r) frames += e->pRowCounts[r] > 0 ? e->pRowCounts[r] : 0;
  // Row 0 is passed once and the other rows twice: rows of 5, 4 and 4 frames give 2 * 13 - 5 = 21
  // steps.
  const int32_t steps = 2 * frames - (e->pRowCounts[0] > 0 ? e->pRowCounts[0] : 0);
  int32_t k = 0;
  for (int32_t r = 0; r <= e->nLastRow; ++r) {
    const int32_t* row = e->ppRows[r];
    const int32_t count = e->pRowCounts[r];
    if (!row || count <= 0) continue;
    for (int32_t pass = 0; pass < (r == 0 ? 1 : 2); ++pass) {
      // The first pass follows the sweep's own link, the second the link across the rows.
      int32_t side = e->bProjHorizontal ? 1 : 0;
      if (pass) side = 1 - side;
      const int32_t slot = Slot(side);
      // k advances for skipped frames too, so the progress keeps in step with the count above.
      for (int32_t i = 0; i < count; ++i, ++k) {
        const int32_t index = row[i];
        if (e->pfnProgress && steps > 0) {
          // With a range of 10 to 50, step 7 of 21 reports 10 + 7 * 40 / 21 = 23. The product is
          // formed in 64 bits.
          const int32_t percent =
              progressFrom + static_cast<int32_t>(int64_t{k} * (progressTo - progressFrom) / steps);
          // 0 and 100 are not reported from here, and no stop request is asked for at those
          // values.
          if (percent != 0 && percent != 100) {
            const int32_t stop = e->pfnProgress(percent, e->pProgressData);
            if (stop) return stop;
          }
        }
        if (index < 0 || index >= e->nMaxImageCount) continue;
        const NprsFrameRecord& fr = e->pFrames[index];
        int32_t partner = fr.nLink[slot];
        // A frame without a link in this direction tries its ring-closing partner instead, and is
        // skipped if it has neither.
        if (partner == -1) partner = fr.nLoopPartner;
        if (partner < 0 || partner >= e->nMaxImageCount) continue;
        const int32_t gap = partner > index ? partner - index : index - partner;
        // Frames with consecutive numbers go straight to the block match; only links between more
        // distant ones try the corner search.
        if (gap > 1) {
          const int32_t pending = PendingPair(e, index, partner);
          // On the feature level each such link is searched. On finer levels only links still on
          // the pending list get another try.
          if (level == e->nFeatureLevel || (pending >= 0 && e->nFeatureLevel > level)) {
            const int32_t code = RMMSearchCandidatesByFAST(&partner, index, level, side, pool, e);
            if (code == RES_OK) {
              // Once matched, the pair leaves the list, so finer levels use the block match for
              // it.
              if (pending >= 0) RemovePending(e, pending);
              continue;
            }
            // A closing link the search dropped is finished with, not a failure.
            if (code == 5) continue;
            // Too few matches is no failure here: the pair stays pending and the block match below
            // still runs.
            if (code != RSE_TOO_FEW_MATCHES) return code;
          }
        }
        int32_t found = 0;
        const int32_t code = variant == 0 ? RSE_RMMBlockMatchNextLevel(partner, index, level, side, pool, e, &found)
                                          : RSE_RMMBlockMatchFirstLevelShift(partner, index, level, side, pool, e);
        if (code != RES_OK) return code;
      }
    }
  }
  return RES_OK;
}

}  // extern "C"
