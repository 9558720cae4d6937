// Robust matching of a frame pair: corner selection in halves and around faces, the overlap
// prediction and the displacement filter of descriptor matches.
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

// Supplies the building blocks of a pair match, from corner detection to the screening of
// descriptor matches. The overlap prediction turns two prior rotations into search rects, the
// detectors run FAST inside them with a cap on the corner count, and the face routines then take
// corners on or beside a face out of the list. After matching, the offset filter drops matches
// whose displacement disagrees with the known frame positions, and the overlap rects of the
// accepted shift are stored in the frame record. Detected lists pass through the global FAST pool,
// so that pool has to be set before a detector is called and the lists have to go back to it.
#define RSE_UNIT "StitchEngine/SEK/SEKRobustMatch"
#include "SEKLog.h"

namespace {

enum class Group { kNone, kUpright, kTurn90, kTurn270, kUpsideDown };

// Twelve codes fold into four directions. Any other code gives kNone, for which Regions returns
// the bare face box without a body and the face-side search keeps its whole rect.
Group GroupOf(int32_t code) {
  switch (code) {
    case 1: case 5: case 12: return Group::kUpright;
    case 2: case 6: case 7: return Group::kTurn90;
    case 3: case 10: case 11: return Group::kTurn270;
    case 4: case 8: case 9: return Group::kUpsideDown;
    default: return Group::kNone;
  }
}

struct Box {
  int32_t l, t, r, b;
};

// In double: sides of up to 2^32 - 1 each would overflow i64; face-sized areas stay exact.
double Area(const int32_t* rc) {
  return static_cast<double>(int64_t{rc[2]} - rc[0]) * static_cast<double>(int64_t{rc[3]} - rc[1]);
}

// Face 0, unless a later face is larger than face 0: then the first such face.
int32_t SelectedFace(const FaceResult* faces) {
  // The comparison is always with face 0, not with the best so far: areas 100, 90, 120, 300 select
  // index 2, although index 3 is the largest.
  const double a0 = Area(faces->pRects);
  for (int32_t i = 1; i < faces->nCount; ++i)
    if (Area(faces->pRects + 4 * i) > a0) return i;
  return 0;
}

// Face rects are kept in level 0 pixels and each pyramid level halves them, so an edge at 410
// becomes 102 at level 2.
Box ScaledFace(const FaceResult* faces, int32_t i, int32_t level) {
  const int32_t* rc = faces->pRects + 4 * i;
  return {rc[0] >> level, rc[1] >> level, rc[2] >> level, rc[3] >> level};
}

// A null list or a count of zero gives 0, so a frame without faces loses against any face with a
// real area.
double LargestArea(const int32_t* rects, int32_t count) {
  double best = 0;
  for (int32_t i = 0; rects && i < count; ++i)
    if (Area(rects + 4 * i) > best) best = Area(rects + 4 * i);
  return best;
}

// FAST-9 over a sub-image; the threshold goes up by 10 while more than `limit` corners come
// out. The list is from the FAST pool.
FastCorner* DetectLimited(const uint8_t* origin, int32_t w, int32_t h, int32_t pitch, int32_t limit, int32_t* n) {
  *n = 0;
  // An empty sub-image never reaches the detector; the caller gets null and a count of 0.
  if (w <= 0 || h <= 0) return nullptr;
  int32_t t = 10;
  FastCorner* list = fast9_detect_nonmax(origin, w, h, pitch, t, n);
  // Each round frees the previous list before the detector makes a new one, otherwise every raised
  // threshold would leave a list behind in the FAST pool.
  while (*n > limit) {
    MMemFree_EX(g_FastMemHeader, list);
    t += 10;
    list = fast9_detect_nonmax(origin, w, h, pitch, t, n);
  }
  if (!list) *n = 0;
  return list;
}

// All four bounds are exclusive, so a corner exactly on an edge counts as outside. The face boxes
// and the overlap rects both depend on this.
inline bool Inside(int64_t x, int64_t y, int64_t l, int64_t r, int64_t t, int64_t b) {
  return l < x && x < r && t < y && y < b;
}

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Face and body regions of one face (exclusive bounds); hasBody false when there is none.
void Regions(const Box& f, Group g, int32_t splitRows, int32_t width, int32_t height, Box* face, Box* body,
             bool* hasBody) {
  // The turned cases let face and body share a strip: with exclusive bounds, the +1 and -1 on the
  // body edge keep the border column from falling between the two boxes.
  const int32_t l = f.l, t = f.t, r = f.r, b = f.b, fw = r - l, fh = b - t;
  *hasBody = true;
  // Upright means the body is below the face. A face 300..400 by 100..220 in a 640 x 480 level
  // gives the face box 300..400 by 88..220 and the body box 234..466 by 220..460, that is two
  // thirds of the width added on each side and two face heights downwards.
  if (splitRows && g == Group::kUpright) {
    // A face reaching across the middle into an outer fifth is only taken out up to that fifth.
    const int32_t lp = (l < width / 5 && r > width / 2) ? width / 5 : l;
    const int32_t rp = (r > (4 * width) / 5 && lp < width / 2) ? (4 * width) / 5 : r;
    *face = {lp, Max(t - fh / 10, 0), rp, b};
    *body = {Max(lp - (2 * fw) / 3, 0), b, Min(rp + (2 * fw) / 3, width), Min(b + 2 * fh, height)};
  } else if (splitRows && g == Group::kUpsideDown) {
    *face = {l, t, r, Min(b + fh / 8, height)};
    *body = {Max(l - (2 * fw) / 3, 0), Max(t - 2 * fh, 0), Min(r + (2 * fw) / 3, width), t};
  } else if (!splitRows && g == Group::kTurn270) {
    *face = {l - fw / 4, t, r + fw / 3, b};
    *body = {0, 0, l - fw / 4 + 1, height};
  } else if (!splitRows && g == Group::kTurn90) {
    *face = {l - fw / 3, t, r + fw / 4, b};
    *body = {r + fw / 4 - 1, 0, width, height};
  } else {
    *face = {l, t, r, b};
    *hasBody = false;
  }
}

bool InBox(const FastCorner& c, const Box& x) { return Inside(c.x, c.y, x.l, x.r, x.t, x.b); }

}  // namespace

extern "C" {

// Searches the two halves of the area separately and joins the lists, first half first. The result
// belongs to pool and its coordinates are relative to the rect's corner, so a caller that passes a
// rect has to add left and top again.
LUMI_API FastCorner* RSE_RMMDetectFastCorners(const ImageMatrix* image, int32_t* count, int32_t splitRows,
                                              int32_t useRect, ImageRect rect, MemMgrEx* pool) {
  if (count) *count = 0;
  if (!image || !count || !image->plane[0]) return nullptr;
  ImageRect area = useRect ? rect : ImageRect{0, 0, image->width, image->height};
  // Edges beyond +-2^29 cover no image a frame can have and would overflow the halves.
  const int32_t kEdge = 1 << 29;
  if (area.left < -kEdge || area.top < -kEdge || area.right > kEdge || area.bottom > kEdge || area.right < -kEdge ||
      area.bottom < -kEdge || area.left > kEdge || area.top > kEdge)
    return nullptr;
  // Only pixels of the image are searched; corners stay relative to the rect's origin.
  const int32_t ox = area.left, oy = area.top;
  ImageRect clip = {Max(area.left, 0), Max(area.top, 0), Min(area.right, image->width), Min(area.bottom, image->height)};
  const int32_t w = area.right - area.left, h = area.bottom - area.top;
  const int32_t pitch = image->pitch[0];
  // The halves of the area, each cut to the image.
  ImageRect half[2];
  // Both halves get the same integer size, which leaves out the last row or column of an odd area:
  // a width of 101 is searched as 0..50 and 50..100.
  if (splitRows) {
    half[0] = {area.left, area.top, area.right, area.top + h / 2};
    half[1] = {area.left, area.top + h / 2, area.right, area.top + 2 * (h / 2)};
  } else {
    half[0] = {area.left, area.top, area.left + w / 2, area.bottom};
    half[1] = {area.left + w / 2, area.top, area.left + 2 * (w / 2), area.bottom};
  }
  FastCorner* lists[2] = {nullptr, nullptr};
  int32_t n[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    ImageRect c = {Max(half[k].left, clip.left), Max(half[k].top, clip.top), Min(half[k].right, clip.right),
                   Min(half[k].bottom, clip.bottom)};
    // A half that lies wholly outside the image is skipped and keeps its null list and zero count.
    if (c.right <= c.left || c.bottom <= c.top) continue;
    const uint8_t* origin = image->plane[0] + static_cast<int64_t>(c.top) * pitch + c.left;
    // Every half has its own limit of 400 and its own threshold, so a richly textured half cannot
    // raise the threshold for a plain one.
    lists[k] = DetectLimited(origin, c.right - c.left, c.bottom - c.top, pitch, 400, &n[k]);
    for (int32_t i = 0; i < n[k]; ++i) {
      // The detector counts from the clipped half. With the rect at 500 and the half at 550, a
      // corner at 10 becomes 60, and the caller's 500 brings it to 560.
      lists[k][i].x += c.left - ox;
      lists[k][i].y += c.top - oy;
    }
  }
  const int32_t total = n[0] + n[1];
  *count = total;
  // At least one element is requested, so an empty result is still a valid pointer. If the
  // allocation fails, count keeps the total, and null with a positive count tells the caller that
  // memory ran out.
  auto* out = static_cast<FastCorner*>(
      MMemAlloc_EX(pool, static_cast<uint32_t>((total > 0 ? total : 1) * sizeof(FastCorner))));
  if (out) {
    for (int32_t i = 0; i < n[0]; ++i) out[i] = lists[0][i];
    for (int32_t i = 0; i < n[1]; ++i) out[n[0] + i] = lists[1][i];
  }
  MMemFree_EX(g_FastMemHeader, lists[0]);
  MMemFree_EX(g_FastMemHeader, lists[1]);
  return out;
}

// Looks for corners only on the body side of a face. Unlike the two-half detector it returns
// positions in the whole image, and null whenever no corner is found.
LUMI_API FastCorner* RSE_RMMDetectFaceSideCorners(uint8_t* const* plane, const int32_t* pitch,
                                                  const FaceResult* faces, int32_t* count, int32_t splitRows,
                                                  int32_t useOwnFaces, int32_t faceCase, int32_t* const* otherCodes,
                                                  ImageRect rect, int32_t level, MemMgrEx* pool) {
  (void)pool;  // the detector's list comes from the FAST pool, which the caller sets to pool
  if (count) *count = 0;
  if (!plane || !*plane || !pitch || !count) return nullptr;
  const int32_t W = rect.right - rect.left, H = rect.bottom - rect.top;
  ImageRect reg = rect;
  if (faces && faces->nCount >= 1 && useOwnFaces) {
    // With its own faces the region starts at the edge of the selected face, for instance below
    // its bottom for an upright one.
    const Box F = ScaledFace(faces, SelectedFace(faces), level);
    const Group g = GroupOf(faces->pCodes[0]);
    if (!splitRows && g == Group::kTurn270) reg.right = F.l;
    else if (!splitRows && g == Group::kTurn90) reg.left = F.r;
    else if (splitRows && g == Group::kUpright) reg.top = F.b;
    else if (splitRows && g == Group::kUpsideDown) reg.bottom = F.t;
  } else if (faceCase != 0 && otherCodes && *otherCodes) {
    // Without own faces to use, the other frame's first code gives the direction and the region is
    // simply the half of the rect on that side.
    const Group g = GroupOf((*otherCodes)[0]);
    if (!splitRows && g == Group::kTurn270) reg.right = rect.right - W / 2;
    else if (!splitRows && g == Group::kTurn90) reg.left = rect.left + W / 2;
    else if (splitRows && g == Group::kUpright) reg.top = rect.top + H / 2;
    else if (splitRows && g == Group::kUpsideDown) reg.bottom = rect.bottom - H / 2;
  }
  // A face bound never takes the region out of the rect (and so out of the image).
  reg = {Max(reg.left, rect.left), Max(reg.top, rect.top), Min(reg.right, rect.right), Min(reg.bottom, rect.bottom)};
  // A face that reaches the rect's border on the body side leaves nothing to search.
  if (reg.right <= reg.left || reg.bottom <= reg.top) return nullptr;
  const uint8_t* origin = *plane + static_cast<int64_t>(reg.top) * *pitch + reg.left;
  int32_t n = 0;
  FastCorner* list = DetectLimited(origin, reg.right - reg.left, reg.bottom - reg.top, *pitch, 600, &n);
  if (!list || n == 0) {
    MMemFree_EX(g_FastMemHeader, list);
    return nullptr;
  }
  for (int32_t i = 0; i < n; ++i) {
    list[i].x += reg.left;
    list[i].y += reg.top;
  }
  *count = n;
  return list;
}

LUMI_API void RSE_RMMCompareFaceSizes(const int32_t* rectsA, int32_t countA, int32_t* const* rectsB,
                                      const int32_t* countB, int32_t* result) {
  if (!result) return;
  const int32_t nb = countB ? *countB : 0;
  // Result 0 means neither side has faces, 1 that the first list holds the larger face, and 2
  // everything else, equal areas included.
  if (countA <= 0 && nb <= 0) {
    *result = 0;
    return;
  }
  const double a = LargestArea(rectsA, countA), b = LargestArea(rectsB ? *rectsB : nullptr, nb);
  *result = a > b ? 1 : 2;
}

// Compacts corners in place, keeping their order. The optional removed and body lists need room
// for all incoming corners, as each of them could receive every one.
LUMI_API void RSE_RMMRemoveFaceCorners(FastCorner* corners, int32_t* count, FastCorner* removed,
                                       int32_t* removedCount, FastCorner* body, int32_t* bodyCount,
                                       const FaceResult* faces, int32_t level, int32_t width, int32_t height,
                                       int32_t splitRows, int32_t allFaces) {
  // Without faces nothing is written, so all counts keep the values the caller gave them; the pair
  // match relies on this to treat its copies as full lists.
  if (!faces || faces->nCount <= 0 || !count) return;
  const int32_t n = *count;
  if (n <= 0 || !corners) {
    *count = 0;
    if (removedCount) *removedCount = 0;
    if (bodyCount) *bodyCount = 0;
    return;
  }
  const int32_t sel = SelectedFace(faces);
  const Group g = GroupOf(faces->pCodes[0]);
  int32_t inside = 0;
  for (int32_t i = 0; i < n; ++i) {
    bool in = false;
    if (!allFaces) {
      in = InBox(corners[i], ScaledFace(faces, sel, level));
    } else {
      for (int32_t f = 0; f < faces->nCount && !in; ++f) in = InBox(corners[i], ScaledFace(faces, f, level));
    }
    inside += in;
  }
  if (n - inside <= 6) {
    // Nearly every corner lies on a face: the count drops, the list stays as it is.
    *count = inside;
    if (removedCount) *removedCount = 0;
    if (bodyCount) *bodyCount = 0;
    return;
  }
  int32_t kept = 0, nRemoved = 0, nBody = 0;
  Box selFace, selBody;
  bool selHasBody = false;
  Regions(ScaledFace(faces, sel, level), g, splitRows, width, height, &selFace, &selBody, &selHasBody);
  for (int32_t i = 0; i < n; ++i) {
    const FastCorner c = corners[i];
    bool gone = false;
    if (!allFaces) {
      // The body is tested before the face, and a body corner goes into both lists: removed holds
      // face and body together, body only the second part.
      if (selHasBody && InBox(c, selBody)) {
        if (body) body[nBody++] = c;
        if (removed) removed[nRemoved] = c;
        ++nRemoved;
        gone = true;
      } else if (InBox(c, selFace)) {
        if (removed) removed[nRemoved] = c;
        ++nRemoved;
        gone = true;
      }
    } else {
      for (int32_t f = 0; f < faces->nCount && !gone; ++f) {
        Box fr, br;
        bool hb = false;
        Regions(ScaledFace(faces, f, level), g, splitRows, width, height, &fr, &br, &hb);
        if (InBox(c, fr) || (hb && InBox(c, br))) {
          if (removed) removed[nRemoved] = c;
          ++nRemoved;
          gone = true;
        }
      }
    }
    // kept never runs ahead of i, so writing to the front cannot overwrite a corner that is still
    // to be read.
    if (!gone) corners[kept++] = c;
  }
  *count = kept;
  if (removedCount) *removedCount = removed ? nRemoved : 0;
  if (bodyCount) *bodyCount = body ? nBody : 0;
}

// Expresses the partner's viewing axis in the frame's system and reads the x and y of the result
// as the pixel shift between the images. Returns 1 only if the frame's rect is not empty.
LUMI_API int32_t RSE_RMMPredictOverlap(double focal, const double rotPartner[9], const double rotFrame[9],
                                       int32_t width, int32_t height, ImageRect* partnerRect, ImageRect* frameRect) {
  if (!rotPartner || !rotFrame || !partnerRect || !frameRect) return 0;
  double inv[9], M[9], p[3];
  const double axis[3] = {0.0, 0.0, -focal};
  RSE_MTMMatrixInverte3x3(inv, rotFrame);
  RSE_MTMMatrixMultiple(M, inv, rotPartner);
  RSE_MTMMatrixMultipleVector(p, M, axis);
  auto trunc = [](double v) -> int32_t {
    // The negated test also catches NaN, which becomes INT32_MIN and so ends as an empty overlap.
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
  };
  const int32_t dx = trunc(p[0]), dy = trunc(p[1]);
  auto span = [](int32_t d, int32_t size, int32_t* f0, int32_t* f1, int32_t* p0, int32_t* p1) {
    const int64_t s = size;
    int64_t a0, a1, b0, b1;
    // A shift of 100 at size 640 gives the frame 100..640 and the partner 0..540; a shift of -100
    // swaps the two ranges.
    if (d > 0) {
      a0 = d, a1 = s, b0 = 0, b1 = s - d;
    } else {
      a0 = 0, a1 = s + d, b0 = -int64_t{d}, b1 = s;
    }
    auto c = [](int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v)); };
    *f0 = c(a0), *f1 = c(a1), *p0 = c(b0), *p1 = c(b1);
  };
  span(dx, width, &frameRect->left, &frameRect->right, &partnerRect->left, &partnerRect->right);
  span(dy, height, &frameRect->top, &frameRect->bottom, &partnerRect->top, &partnerRect->bottom);
  return (frameRect->right > frameRect->left && frameRect->bottom > frameRect->top) ? 1 : 0;
}

LUMI_API void RSE_RMMStoreOverlapRects(NprsFrameRecord* frame, int32_t dx, int32_t dy, int32_t partnerWidth,
                                       int32_t partnerHeight, int32_t frameWidth, int32_t frameHeight, int32_t side) {
  if (!frame) return;
  const ImageRect A = {0, 0, partnerWidth, partnerHeight}, B = {0, 0, frameWidth, frameHeight};
  ImageRect movedB = B, movedA = A, partPartner{}, partFrame{};
  // The shift leads from frame to partner coordinates. For two 640 wide images and dx 540, the
  // partner's part is 540..640 and the frame's part 0..100.
  RSE_SRMOffsetRect(&movedB, dx, dy);
  RSE_SRMOffsetRect(&movedA, -dx, -dy);
  if (!RSE_SRMIntersectRect(&partPartner, &A, &movedB)) partPartner = ImageRect{0, 0, 0, 0};
  if (!RSE_SRMIntersectRect(&partFrame, &B, &movedA)) partFrame = ImageRect{0, 0, 0, 0};
  ImageRect* pair = frame->rcOverlap[side ? 0 : 1];
  pair[0] = partPartner;
  pair[1] = partFrame;
}

// Compacts in place with exclusive bounds, so a point at x 0 is dropped for a rect that starts at
// 0. A null list or rect empties the count.
LUMI_API void RSE_RMMKeepPointsInRect(FastCorner* points, int32_t* count, const ImageRect* rect) {
  if (!count) return;
  if (*count <= 0 || !points || !rect) {
    if (*count < 0 || !points || !rect) *count = 0;
    return;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < *count; ++i)
    if (Inside(points[i].x, points[i].y, rect->left, rect->right, rect->top, rect->bottom)) points[kept++] = points[i];
  *count = kept;
}

// Keeps the matches whose level 0 displacement lies near the one expected from the frame offsets,
// in their old order.
LUMI_API void RSE_RMMFilterMatchesByOffset(HammingMatch* matches, int32_t* count, const FastCorner* pointsA,
                                           const FastCorner* pointsB, int32_t offAx, int32_t offAy, int32_t offBx,
                                           int32_t offBy, int32_t vertical, int32_t level, int32_t limitAlong,
                                           int32_t limitAcross) {
  if (!count) return;
  if (*count <= 0 || !matches || !pointsA || !pointsB || level < 0 || level > 30) {
    *count = 0;
    return;
  }
  const int64_t ex = int64_t{offBx} - offAx, ey = int64_t{offBy} - offAy;
  int32_t kept = 0;
  for (int32_t i = 0; i < *count; ++i) {
    const HammingMatch m = matches[i];
    // Corners are in level pixels and offsets in level 0 pixels. At level 2, x 50 against 10 gives
    // 160; with an expected 100 the deviation is 60 and passes the limit of 200.
    const int64_t mx = (int64_t{pointsA[m.index1].x} - pointsB[m.index2].x) * (int64_t{1} << level);
    const int64_t my = (int64_t{pointsA[m.index1].y} - pointsB[m.index2].y) * (int64_t{1} << level);
    const int64_t ax = mx - ex < 0 ? ex - mx : mx - ex, ay = my - ey < 0 ? ey - my : my - ey;
    // Horizontal sweeps use fixed limits whatever the caller passes.
    const bool keep = vertical ? (ay < limitAlong && ax < limitAcross) : (ax < 200 && ay < 100);
    if (keep) matches[kept++] = m;
  }
  *count = kept;
}

LUMI_API int32_t RSE_RMMBlockMatchFirstLevel(int32_t, int32_t, int32_t, int32_t, MemMgrEx*, NprsEngine*) {
  return RES_INVALID_ARG;
}
LUMI_API int32_t RSE_RMMBlockMatchFirstLevelShift(int32_t, int32_t, int32_t, int32_t, MemMgrEx*, NprsEngine*) {
  return RES_INVALID_ARG;
}

}  // extern "C"
