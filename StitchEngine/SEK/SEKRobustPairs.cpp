// Robust matching of a frame pair: the RANSAC pair filter, the two list matchers, the ORB pair
// match with its second attempt and fallback, and the robust match the per-frame alignment
// calls for each candidate partner.
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

// Turns a candidate pair of frames into a short list of point pairs and, with the refinement it
// calls, a relative rotation. The outer routine picks a mode from the rings of the two frames,
// lets the pair match write its result into the frame record, copies that out and puts the
// record's former pair list and rotation back. The pair match goes from corners through face
// removal, ORB descriptors, brute-force matching and the offset filter to RANSAC, and falls back
// to a simpler list matcher when too little is left. A foreground pass then repeats the matching
// on the corners around the larger face to compare its shift with the main one. The FAST and
// brute-force matchers work with global memory headers, which are set before their use and
// released after it.
#define RSE_UNIT "StitchEngine/SEK/SEKRobustMatch"
#include "SEKLog.h"

namespace {

// Upper bound on the pairs handed to RANSAC; BestPairs and the allocations of its output have to
// use the same value.
constexpr int32_t kMaxPairs = 20;

// A nonzero side uses slot 0 and side zero slot 1, the same mapping by which the overlap rects are
// stored.
int32_t Slot(int32_t side) { return side ? 0 : 1; }

template <class T>
T* Alloc(MemMgrEx* pool, int64_t count) {
  // A count of zero still allocates one element, so null always means failure. Sizes above
  // INT32_MAX are refused before the cast to 32 bits could cut them.
  if (count <= 0) count = 1;
  if (count * static_cast<int64_t>(sizeof(T)) > INT32_MAX) return nullptr;
  return static_cast<T*>(MMemAlloc_EX(pool, static_cast<uint32_t>(count * sizeof(T))));
}

template <class T>
void Free(MemMgrEx* pool, T*& p) {
  // Clearing the pointer lets the same variable be freed again later, as the destructor of Attempt
  // does after an early release.
  MMemFree_EX(pool, p);
  p = nullptr;
}

// Lays the copies one behind the other in a single block; copy k starts at k * n.
FastCorner* CopyCorners(MemMgrEx* pool, const FastCorner* src, int32_t n, int32_t copies) {
  FastCorner* c = Alloc<FastCorner>(pool, int64_t{n} * copies);
  if (!c) return nullptr;
  for (int32_t k = 0; k < copies; ++k)
    for (int32_t i = 0; i < n; ++i) c[int64_t{k} * n + i] = src[i];
  return c;
}

// Mean displacement of the first points against the second ones, sums in 64 bits.
void MeanShift(const RansacPointPair* p, int32_t n, int32_t scale, int32_t* dx, int32_t* dy) {
  // The scale is applied before the division to keep the fraction: shifts 3 and 4 at scale 4 give
  // 28 / 2 = 14, while dividing first would give 12.
  int64_t sx = 0, sy = 0;
  for (int32_t i = 0; i < n; ++i) {
    sx += int64_t{p[i].x1} - p[i].x2;
    sy += int64_t{p[i].y1} - p[i].y2;
  }
  *dx = n ? static_cast<int32_t>(sx * scale / n) : 0;
  *dy = n ? static_cast<int32_t>(sy * scale / n) : 0;
}

void MeanShiftList(const GatPairList& l, int32_t scale, int32_t* dx, int32_t* dy) {
  int64_t sx = 0, sy = 0;
  // The clamp keeps the loop inside the fixed array whatever the stored count says.
  const int32_t n = l.nCount < GAT_MAX_POINTS ? l.nCount : GAT_MAX_POINTS;
  for (int32_t i = 0; i < n; ++i) {
    sx += int64_t{l.pairs[i][0]} - l.pairs[i][2];
    sy += int64_t{l.pairs[i][1]} - l.pairs[i][3];
  }
  *dx = n > 0 ? static_cast<int32_t>(sx * scale / n) : 0;
  *dy = n > 0 ? static_cast<int32_t>(sy * scale / n) : 0;
}

int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The k matches of smallest distance as pairs, by a partial selection sort that swaps (so
// equal distances may change order); returns k.
int32_t BestPairs(HammingMatch* matches, int32_t n, const FastCorner* a, const FastCorner* b, RansacPointPair* out) {
  // At most 20 pairs come out, and out needs room for that many or n, whichever is smaller. Only
  // the first k positions are put in order, which costs k passes instead of a full sort.
  const int32_t k = n < kMaxPairs ? n : kMaxPairs;
  for (int32_t i = 0; i < k; ++i) {
    int32_t best = i;
    for (int32_t j = i + 1; j < n; ++j)
      if (matches[j].distance < matches[best].distance) best = j;
    const HammingMatch t = matches[i];
    matches[i] = matches[best];
    matches[best] = t;
    const FastCorner p = a[matches[i].index1], q = b[matches[i].index2];
    out[i] = RansacPointPair{p.x, p.y, q.x, q.y};
  }
  return k;
}

// Descriptor matches kept by the displacement filter of a list matcher.
enum class ListFilter { kOffsets, kPredicted };

// Describes both corner lists, matches them by brute force, filters by displacement and then by
// RANSAC. On success pairs belongs to the caller and comes from the engine's stage pool; on every
// failure it is null. The partner and index numbers matter only for kOffsets, the edx and edy
// shift only for kPredicted.
int32_t MatchLists(NprsEngine* e, RansacPointPair** pairs, FastCorner* cornersA, FastCorner* cornersB,
                   int32_t* countA, int32_t* countB, const ImageMatrix* imageA, const ImageMatrix* imageB, int32_t level,
                   int32_t* pairCount, int32_t partner, int32_t index, ListFilter filter, int32_t edx, int32_t edy) {
  if (pairs) *pairs = nullptr;
  if (pairCount) *pairCount = 0;
  if (!e || !pairs || !cornersA || !cornersB || !countA || !countB || !imageA || !imageB || !pairCount)
    return RES_INVALID_ARG;
  MemMgrEx* pool = e->pStagePool;
  // The ORB context is made on first use and stays in the engine for later pairs, so it is not
  // released here.
  if (!e->pOrb) {
    const int32_t code = GAT_CreateORB(&e->pOrb, pool);
    if (code != 0 || !e->pOrb) {
      RSE_LOG_FAIL("GAT_CreateORB fails");
      return code ? code : RES_NO_MEMORY;
    }
  }
  ORBDescriptor* dA = GAT_CreateORBDescriptor(e->pOrb, *countA, 32);
  ORBDescriptor* dB = GAT_CreateORBDescriptor(e->pOrb, *countB, 32);
  int32_t code = RES_OK;
  // Zeroed because the cleanup below also runs when an empty list kept initialMatcher from being
  // called.
  HammingMatcher m{};
  if (!dA || !dB) {
    code = RES_NO_MEMORY;
  } else if (GAT_ORBRun(e->pOrb, imageA, 0, cornersA, countA, dA, 32) != 0 ||
             GAT_ORBRun(e->pOrb, imageB, 0, cornersB, countB, dB, 32) != 0) {
    code = RES_NO_MEMORY;
  }
  if (code == RES_OK) {
    setBruteForceMemHeader(pool);
    // The counts are passed to GAT_ORBRun by pointer, so they are tested again here before element
    // 0 of each list is touched.
    if (*countA <= 0 || *countB <= 0) {
      code = RSE_TOO_FEW_MATCHES;
    } else if (initialMatcher(&m, &cornersA[0].x, &cornersB[0].x, dA, dB, *countA, *countB, nullptr) != 0 ||
               runMatch(&m) != 0) {
      code = RES_NO_MEMORY;
    } else {
      int32_t n = m.matchCount;
      if (filter == ListFilter::kOffsets) {
        RSE_RMMFilterMatchesByOffset(m.matches, &n, cornersA, cornersB, e->ptOffset[partner][0],
                                     e->ptOffset[partner][1], e->ptOffset[index][0], e->ptOffset[index][1],
                                     e->bVertical, level, 300, 200);
      } else {
        int32_t kept = 0;
        for (int32_t i = 0; i < n; ++i) {
          const HammingMatch h = m.matches[i];
          // The corner difference is brought to level 0 pixels, the unit of the expected shift. At
          // level 2 a difference of 30 counts as 120.
          const int64_t mx = (int64_t{cornersA[h.index1].x} - cornersB[h.index2].x) * (int64_t{1} << level);
          const int64_t my = (int64_t{cornersA[h.index1].y} - cornersB[h.index2].y) * (int64_t{1} << level);
          const int64_t ax = mx > edx ? mx - edx : edx - mx, ay = my > edy ? my - edy : edy - my;
          const bool keep = e->bVertical ? (ay < 150 && ax < 200) : (ax < 200 && ay < 100);
          if (keep) m.matches[kept++] = h;
        }
        n = kept;
      }
      // At least five matches have to survive here, and again after RANSAC.
      if (n <= 4) {
        code = RSE_TOO_FEW_MATCHES;
      } else {
        *pairs = Alloc<RansacPointPair>(pool, n < kMaxPairs ? n : kMaxPairs);
        if (!*pairs)
          code = RES_NO_MEMORY;
        else
          *pairCount = BestPairs(m.matches, n, cornersA, cornersB, *pairs);
      }
    }
    // The matcher is torn down before its memory header is released, and only after the pairs have
    // been copied out of its match array.
    uninitialMatcher(&m);
    releaseBruteForceMemHeader();
  }
  if (code == RES_OK) {
    // The focal length shrinks with the image: 1600 at level 0 is 400 at level 2. RANSAC needs it
    // in the same pixels as the points.
    const double fl = e->dFocal / static_cast<double>(int64_t{1} << level);
    const int32_t ok = RSE_RMMFilterPointPairs((imageA->width - 1) / 2.0, (imageA->height - 1) / 2.0,
                                               (imageB->width - 1) / 2.0, (imageB->height - 1) / 2.0, fl, *pairs,
                                               pairCount, pool);
    if (!ok || *pairCount <= 4) code = RSE_TOO_FEW_MATCHES;
  }
  // One exit for all failures, so a caller never sees a pair list together with an error code.
  if (code != RES_OK) {
    Free(pool, *pairs);
    *pairCount = 0;
  }
  if (dA) GAT_ReleaseORBDescriptor(e->pOrb, dA);
  if (dB) GAT_ReleaseORBDescriptor(e->pOrb, dB);
  return code;
}

// Everything one attempt of the pair match allocates.
struct Attempt {
  // The destructor returns everything to this pool, so every early return and the step to the
  // second attempt release the buffers by leaving the scope. A copy of the object would free them
  // twice; it is passed by reference only.
  MemMgrEx* pool;
  ImageMatrix* warped = nullptr;
  FastCorner *cornersP = nullptr, *cornersI = nullptr, *faceP = nullptr, *faceI = nullptr;
  FastCorner *A1 = nullptr, *B1 = nullptr, *A2 = nullptr, *B2 = nullptr;
  ORBDescriptor *dP = nullptr, *dI = nullptr;
  RansacPointPair *pairs = nullptr, *fgPairs = nullptr;
  // Has to be set before dP or dI receives a descriptor, because the destructor releases both
  // through this context.
  ORBContext* orb = nullptr;
  explicit Attempt(MemMgrEx* p) : pool(p) {}
  ~Attempt() {
    if (dP) GAT_ReleaseORBDescriptor(orb, dP);
    if (dI) GAT_ReleaseORBDescriptor(orb, dI);
    Free(pool, warped);
    Free(pool, cornersP);
    Free(pool, cornersI);
    Free(pool, faceP);
    Free(pool, faceI);
    Free(pool, A1);
    Free(pool, B1);
    Free(pool, A2);
    Free(pool, B2);
    Free(pool, pairs);
    Free(pool, fgPairs);
  }
};

const int32_t* Rects(const FaceResult* f) { return f ? f->pRects : nullptr; }
int32_t Count(const FaceResult* f) { return f ? f->nCount : 0; }

// Gives 1 if the partner has the larger face, 2 if the frame's is larger or equally large, and 0
// if neither frame has one.
int32_t FaceCase(const NprsFrameRecord& part, const NprsFrameRecord& frame) {
  int32_t fc = 0;
  int32_t* rb = frame.pFaces ? frame.pFaces->pRects : nullptr;
  const int32_t nb = Count(frame.pFaces);
  RSE_RMMCompareFaceSizes(Rects(part.pFaces), Count(part.pFaces), &rb, &nb, &fc);
  return fc;
}

// Steps 8 and 9: the pair list, the overlap and the foreground pass. P and I are the level
// images of partner and frame.
int32_t StorePairsAndForeground(NprsEngine* e, Attempt& a, int32_t partner, int32_t index, int32_t level,
                                int32_t side, int32_t faceCase, bool anchored, bool second, const ImageMatrix* P,
                                const ImageMatrix* I, const RansacPointPair* pairs, int32_t n, int32_t nP0,
                                int32_t nI0, int32_t nA2r, int32_t nA2b, int32_t nB2r, int32_t nB2b, int32_t nFP,
                                int32_t nFI) {
  NprsFrameRecord& frame = e->pFrames[index];
  const int32_t slot = Slot(side);
  GatPairList& list = frame.pairList[slot];
  GatPairList& fg = frame.fgList[slot];
  // Pairs beyond the fixed capacity are dropped, and the mean shift below uses the same clamped
  // number.
  const int32_t k = n < GAT_MAX_POINTS ? n : GAT_MAX_POINTS;
  list.nCount = k;
  for (int32_t i = 0; i < k; ++i) {
    list.pairs[i][0] = pairs[i].x1;
    list.pairs[i][1] = pairs[i].y1;
    list.pairs[i][2] = pairs[i].x2;
    list.pairs[i][3] = pairs[i].y2;
  }
  const int32_t scale = 1 << level;
  int32_t dx = 0, dy = 0;
  // The points stay in level pixels while dx and dy are in level 0 pixels: a mean of 25 at level 2
  // becomes 100.
  MeanShift(pairs, k, scale, &dx, &dy);
  RSE_RMMStoreOverlapRects(&frame, dx, dy, P->width * scale, P->height * scale, I->width * scale, I->height * scale,
                           side);
  // Without a face there is no foreground to compare; the foreground list stays empty, as the pair
  // match cleared it at the start.
  if (faceCase == 0) return RES_OK;

  // Candidate lists: the frame without the larger face always offers a full copy of its
  // corners (its halves were never split).
  const bool partnerLarger = faceCase == 1;
  // The second copy starts at the count the list had when it was copied. The current corner count
  // is of no use here, because face removal may have reduced it.
  FastCorner* bodyP = a.A2 + nP0;
  FastCorner* bodyI = a.B2 + nI0;
  struct Choice {
    FastCorner* p;
    int32_t np;
    FastCorner* i;
    int32_t ni;
  } choices[2];
  int32_t nChoices = 0;
  // Body corners are tried first, and only for pairs that include frame 0. On the first attempt
  // with enough face-side corners, the freshly detected list replaces the body list of the frame
  // with the larger face.
  if ((index == 0 || partner == 0) && nA2b > 4 && nB2b > 4) {
    if (anchored && !second)
      choices[nChoices++] = {partnerLarger ? a.faceP : bodyP, partnerLarger ? nFP : nA2b,
                             partnerLarger ? bodyI : a.faceI, partnerLarger ? nB2b : nFI};
    else
      choices[nChoices++] = {bodyP, nA2b, bodyI, nB2b};
  }
  // The list of removed corners is always the last choice, so at least one round takes place.
  choices[nChoices++] = {a.A2, nA2r, a.B2, nB2r};

  bool matcherFailed = false;
  for (int32_t c = 0; c < nChoices; ++c) {
    // The first round may have left pairs here, which the next match would otherwise overwrite
    // without freeing.
    Free(a.pool, a.fgPairs);
    FastCorner* lp = choices[c].p;
    FastCorner* li = choices[c].i;
    int32_t np = choices[c].np, ni = choices[c].ni;
    if (!lp || !li) np = ni = 0;
    if (list.nCount > 0) {
      int32_t dxl = 0, dyl = 0;
      // Scale 1 keeps the shift in level pixels, the unit of the corners and of the two image
      // rects it is used to cut.
      MeanShiftList(list, 1, &dxl, &dyl);
      ImageRect rp = {0, 0, P->width, P->height}, ri = {0, 0, I->width, I->height};
      ImageRect mi = ri, mp = rp, keepP{}, keepI{};
      RSE_SRMOffsetRect(&mi, dxl, dyl);
      RSE_SRMOffsetRect(&mp, -dxl, -dyl);
      RSE_SRMIntersectRect(&keepP, &rp, &mi);
      RSE_SRMIntersectRect(&keepI, &ri, &mp);
      // Corners outside the common part of the images cannot have a partner. The lists are
      // compacted in place, which is harmless because they are private copies.
      RSE_RMMKeepPointsInRect(lp, &np, &keepP);
      RSE_RMMKeepPointsInRect(li, &ni, &keepI);
    }
    // Reset in every round, so the value after the loop describes the last pair of lists only.
    matcherFailed = false;
    if (np > 4 && ni > 4) {
      int32_t m = 0;
      const int32_t code = RSE_RMMOrbMatchListsPredicted(e, &a.fgPairs, lp, li, &np, &ni, P, I, level, &m, dx, dy);
      if (code == RES_OK && m > 4) {
        // Foreground pairs are collected only against frame 0, and the loop stops at the capacity
        // of the list.
        if (partner == 0) {
          for (int32_t i = 0; i < m && fg.nCount < GAT_MAX_POINTS; ++i) {
            int32_t* q = fg.pairs[fg.nCount++];
            q[0] = a.fgPairs[i].x1;
            q[1] = a.fgPairs[i].y1;
            q[2] = a.fgPairs[i].x2;
            q[3] = a.fgPairs[i].y2;
          }
        }
        // With no foreground pair stored (the partner is not frame 0) there is no
        // foreground shift to compare.
        if (fg.nCount > 0) {
          int32_t dxf = 0, dyf = 0;
          MeanShiftList(fg, scale, &dxf, &dyf);
          // The flag is only ever raised here. With limits of 20 along and 10 across, a foreground
          // shift of (5, 130) against a main shift of (0, 100) raises it, since 30 exceeds 20.
          if (Abs(dyf - dy) > e->nFgShiftLimitAlong || Abs(dxf - dx) > e->nFgShiftLimitAcross) e->bFgParallax = 1;
          if (partner == 0) frame.nFgShiftDiff = Abs(dyf - dy);
        }
        return RES_OK;
      }
      matcherFailed = true;
    }
  }
  // When the last foreground match failed, the main pairs stand in for the foreground. The result
  // is still RES_OK, because a weak foreground does not undo the main match.
  if (matcherFailed) fg = list;
  return RES_OK;
}

}  // namespace

extern "C" {

// Runs RANSAC over the pairs and thins out the inliers, rewriting pairs from the front. Returns 1
// if at least three remain; count is 0 on every path that does not get as far as the thinning.
LUMI_API int32_t RSE_RMMFilterPointPairs(double cx1, double cy1, double cx2, double cy2, double focal,
                                         RansacPointPair* pairs, int32_t* count, MemMgrEx* pool) {
  if (!count) return 0;
  const int32_t n = *count;
  *count = 0;
  if (!pairs || n <= 0) return 0;
  RansacPointPair** ptrs = Alloc<RansacPointPair*>(pool, n);
  if (!ptrs) return 0;
  int32_t made = 0;
  for (; made < n; ++made) {
    // Each pair gets its own copy, since the RANSAC code takes an array of pointers. The copies
    // also allow the survivors to be written over pairs while later ones are still being read.
    ptrs[made] = Alloc<RansacPointPair>(pool, 1);
    if (!ptrs[made]) break;
    *ptrs[made] = pairs[made];
  }
  int32_t result = 0;
  if (made == n) {
    RansacMatch rm;
    if (RSE_RMMCreateRansacMatch(&rm, cx1, cy1, cx2, cy2, focal, n, 3, ptrs, pool) == 0) {
      // The threshold grows with the image width up to 128. A width of 321 has its centre at 160,
      // and 161 / 40 * 16 = 64.4 gives 64.
      int32_t t = static_cast<int32_t>(((cx1 + 1.0) / 40.0) * 16.0);
      if (t >= 128) t = 128;
      if (RSE_RMMRansacMatchRun(&rm, static_cast<double>(t), 0.99, 200)) {
        int32_t kept = 0;
        for (int32_t i = 0; i < n; ++i) {
          if (!RSE_RMMIsGoodPoint(&rm, i)) continue;
          const RansacPointPair& c = *ptrs[i];
          bool near = false;
          for (int32_t j = 0; j < kept && !near; ++j) {
            const RansacPointPair& k = pairs[j];
            // A pair is dropped if it lies within 2 pixels of a kept one on both axes in either
            // image, so a cluster cannot count as several independent points. Against (100, 50),
            // (102, 49) is near and (103, 50) is not.
            near = (Abs(c.x1 - k.x1) <= 2 && Abs(c.y1 - k.y1) <= 2) || (Abs(c.x2 - k.x2) <= 2 && Abs(c.y2 - k.y2) <= 2);
          }
          if (!near) pairs[kept++] = c;
        }
        *count = kept;
        result = kept > 2 ? 1 : 0;
      }
    }
    RSE_RMMReleaseRansacMatch(&rm);
  }
  // Only the copies that were really made are freed, which covers the case where the allocation
  // loop broke off early.
  for (int32_t i = 0; i < made; ++i) MMemFree_EX(pool, ptrs[i]);
  MMemFree_EX(pool, ptrs);
  return result;
}

LUMI_API int32_t RSE_RMMOrbMatchLists(NprsEngine* engine, RansacPointPair** pairs, FastCorner* cornersA,
                                      FastCorner* cornersB, int32_t* countA, int32_t* countB,
                                      const ImageMatrix* imageA, const ImageMatrix* imageB, int32_t level,
                                      int32_t* pairCount, int32_t partner, int32_t index) {
  // Both numbers index the engine's offset table in the displacement filter, so they are checked
  // before the matcher runs. A null engine is left to MatchLists to report.
  if (engine && (partner < 0 || index < 0 || partner >= RSE_MAX_FRAMES || index >= RSE_MAX_FRAMES)) {
    if (pairs) *pairs = nullptr;
    return RES_INVALID_ARG;
  }
  return MatchLists(engine, pairs, cornersA, cornersB, countA, countB, imageA, imageB, level, pairCount, partner,
                    index, ListFilter::kOffsets, 0, 0);
}

LUMI_API int32_t RSE_RMMOrbMatchListsPredicted(NprsEngine* engine, RansacPointPair** pairs, FastCorner* cornersA,
                                               FastCorner* cornersB, int32_t* countA, int32_t* countB,
                                               const ImageMatrix* imageA, const ImageMatrix* imageB, int32_t level,
                                               int32_t* pairCount, int32_t dx, int32_t dy) {
  // The two zeros stand for partner and index, which the predicted filter does not read.
  return MatchLists(engine, pairs, cornersA, cornersB, countA, countB, imageA, imageB, level, pairCount, 0, 0,
                    ListFilter::kPredicted, dx, dy);
}

// Mode 0 leads to a warped match at level 0, mode 1 to the match down the pyramid. Invalid
// arguments give 1.
LUMI_API int32_t RSE_RMMSelectMatchMode(const NprsEngine* e, int32_t partner, int32_t index) {
  if (!e || !e->pSelects || partner < 0 || index < 0 || partner >= e->nMaxImageCount || index >= e->nMaxImageCount)
    return 1;
  const int32_t rp = e->pSelects[partner].nRing, ri = e->pSelects[index].nRing, N = e->grid.nRings;
  // A vertical sweep uses mode 0 only if both frames lie in the first ring or both in the last
  // one.
  if (e->bVertical) return ((rp == 0 && ri == 0) || (rp == N - 1 && ri == N - 1)) ? 0 : 1;
  // Otherwise the frames have to share a ring among the two outermost at either end: with 5 rings,
  // 0, 1, 3 and 4 give mode 0 and ring 2 gives mode 1.
  return (rp == ri && (ri <= 1 || ri >= N - 2)) ? 0 : 1;
}

// Matches one frame with a partner at one level and writes the result into the frame's slot. The
// pool has to be the engine's stage pool: the list matchers allocate their pairs there, and
// Attempt frees them through the pool given here.
LUMI_API int32_t RSE_RMMOrbMatchPair(const int32_t* partnerRef, int32_t index, int32_t level, int32_t side,
                                     MemMgrEx* pool, NprsEngine* e, int32_t warp) {
  if (!partnerRef || !e || !e->pFrames || !e->pSelects) return RES_INVALID_ARG;
  const int32_t partner = *partnerRef;
  if (partner < 0 || index < 0 || partner >= e->nMaxImageCount || index >= e->nMaxImageCount) return RES_INVALID_ARG;
  // Matching reads pyramid levels that every accepted frame has (three at least).
  if (level < 0 || level >= e->nPyramidLevels || e->nPyramidLevels < 3) return RES_INVALID_ARG;
  NprsFrameRecord& frame = e->pFrames[index];
  NprsFrameRecord& part = e->pFrames[partner];
  if (!frame.pPyramid || !part.pPyramid || !frame.pPyramid[level] || !part.pPyramid[level]) return RES_INVALID_ARG;
  const ImageMatrix* P = part.pPyramid[level];
  const ImageMatrix* I = frame.pPyramid[level];
  if (!P->plane[0] || !I->plane[0]) return RES_INVALID_ARG;
  const int32_t slot = Slot(side);
  // Cleared before anything can fail, because the foreground pass appends to this list and would
  // otherwise add to an older result.
  frame.fgList[slot].nCount = 0;
  frame.nMatchWord = 0;
  const double fl = e->dFocal / static_cast<double>(int64_t{1} << level);
  const bool sameRing = e->pSelects[partner].nRing == e->pSelects[index].nRing;
  const int32_t faceCase = e->bVertical ? FaceCase(part, frame) : 0;

  // The second attempt searches more widely and skips the face-side corners. It is reached only
  // for partner 0.
  for (int32_t attemptNo = 0; attemptNo < 2; ++attemptNo) {
    const bool second = attemptNo == 1;
    Attempt a(pool);
    bool anchored = index == 0 || partner == 0;
    ImageRect rectP{}, rectI{};
    int32_t useRect = 0;
    const ImageMatrix* Pw = P;  // the partner as the corners see it
    double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!warp) {
      const int32_t w = P->width < I->width ? P->width : I->width;
      const int32_t h = P->height < I->height ? P->height : I->height;
      if (!RSE_RMMPredictOverlap(fl, part.dRotPrior, frame.dRotPrior, w, h, &rectP, &rectI)) return RES_OK;
      if (sameRing) {
        // Within a ring the prediction narrows the first attempt to the expected overlap; the
        // second one takes the whole image.
        useRect = second ? 0 : 1;
      } else {
        useRect = 1;
        // Between rings the prediction limits one axis only: y in a horizontal sweep and x in a
        // vertical one, while the other axis is opened over the image.
        if (!e->bVertical) {
          rectP.left = rectI.left = 0;
          rectP.right = P->width - 1;
          rectI.right = I->width - 1;
        } else {
          rectP.top = rectI.top = 0;
          rectP.bottom = P->height - 1;
          rectI.bottom = I->height - 1;
        }
      }
    } else {
      const int64_t bytes = int64_t{I->pitch[0]} * I->height;
      // The margin of 64 leaves room for the header, so that header and pixels together stay
      // within 32 bits.
      if (bytes < 0 || bytes > INT32_MAX - 64) return RES_INVALID_ARG;
      a.warped = static_cast<ImageMatrix*>(MMemAlloc_EX(pool, static_cast<uint32_t>(sizeof(ImageMatrix) + bytes)));
      if (!a.warped) {
        RSE_LOG_FAIL("no memory [%d, %d]", I->pitch[0], I->height);
        return RES_NO_MEMORY;
      }
      MMemSet(a.warped, 0, sizeof(ImageMatrix));
      a.warped->format = PIXFMT_GRAY;
      a.warped->width = I->width;
      a.warped->height = I->height;
      a.warped->pitch[0] = I->pitch[0];
      // Header and pixels share one block, so a single free releases both.
      a.warped->plane[0] = reinterpret_cast<uint8_t*>(a.warped + 1);
      double inv[9];
      RSE_MTMMatrixInverte3x3(inv, part.dRotPrior);
      // H takes a direction from the frame's system into the partner's. The warp uses it to show
      // the partner in the frame's geometry, and the way back below uses it again.
      RSE_MTMMatrixMultiple(H, inv, frame.dRotPrior);
      ImageMatrix src = *P;
      const int32_t wcode = GAT_Warp_Nvnx2Gray_perspect_opt(a.warped, nullptr, &src, H, fl, pool);
      if (wcode == RES_NO_MEMORY) return RES_NO_MEMORY;
      Pw = a.warped;
    }
    const ImageRect zero{};

    // Corners.
    int32_t nP = 0, nI = 0, nFP = 0, nFI = 0;
    // The detectors allocate from this global pool. Errors up to its release are kept in code
    // instead of being returned at once, so the header cannot stay set.
    setFastMemHeader(pool);
    a.cornersP = RSE_RMMDetectFastCorners(Pw, &nP, side, useRect, useRect ? rectP : zero, pool);
    if (!second && !warp)
      a.faceP = RSE_RMMDetectFaceSideCorners(&Pw->plane[0], &Pw->pitch[0], part.pFaces, &nFP, side, faceCase == 1,
                                             faceCase, frame.pFaces ? &frame.pFaces->pCodes : nullptr, rectP, level,
                                             pool);
    int32_t code = RES_OK;
    // The count is tested first: a null list with more than five corners can only mean that the
    // joined list could not be allocated.
    if (nP <= 5) code = RSE_TOO_FEW_MATCHES;
    else if (!a.cornersP) code = RES_NO_MEMORY;
    if (code == RES_OK) {
      // The detector's positions are relative to the rect, while ORB and the face boxes work in
      // image coordinates.
      if (useRect)
        for (int32_t i = 0; i < nP; ++i) a.cornersP[i].x += rectP.left, a.cornersP[i].y += rectP.top;
      a.cornersI = RSE_RMMDetectFastCorners(I, &nI, side, useRect, useRect ? rectI : zero, pool);
      if (!second && !warp)
        a.faceI = RSE_RMMDetectFaceSideCorners(&I->plane[0], &I->pitch[0], frame.pFaces, &nFI, side, faceCase == 2,
                                               faceCase, part.pFaces ? &part.pFaces->pCodes : nullptr, rectI, level,
                                               pool);
      if (nI <= 5) code = RSE_TOO_FEW_MATCHES;
      else if (!a.cornersI) code = RES_NO_MEMORY;
      else if (useRect)
        for (int32_t i = 0; i < nI; ++i) a.cornersI[i].x += rectI.left, a.cornersI[i].y += rectI.top;
    }
    releaseFastMemHeader();
    if (code != RES_OK) return code;
    // The face-side lists are used only if both hold at least six corners. They are empty on the
    // second attempt and for a warped partner.
    anchored = anchored && nFP > 5 && nFI > 5;

    // Copies: one for the fallback, two (removed, body) for the foreground pass.
    const int32_t nP0 = nP, nI0 = nI;
    // Taken before the face removal compacts the originals, so the fallback still has the complete
    // lists.
    a.A1 = CopyCorners(pool, a.cornersP, nP, 1);
    a.B1 = CopyCorners(pool, a.cornersI, nI, 1);
    a.A2 = CopyCorners(pool, a.cornersP, nP, 2);
    a.B2 = CopyCorners(pool, a.cornersI, nI, 2);
    if (!a.A1 || !a.B1 || !a.A2 || !a.B2) return RES_NO_MEMORY;
    // The counts start at full length. A list that the face removal does not write to thus remains
    // a complete copy with a matching count.
    int32_t nA1 = nP, nB1 = nI, nA2r = nP, nA2b = nP, nB2r = nI, nB2b = nI;

    bool failed = false;
    if (e->bVertical) {
      if (faceCase == 1) {
        // The last argument is a frame number used as a flag: partner 0 has only its selected face
        // treated and fills the body list, any other partner has all faces treated and gets a body
        // count of 0.
        RSE_RMMRemoveFaceCorners(a.cornersP, &nP, a.A2, &nA2r, a.A2 + nP0, &nA2b, part.pFaces, level, Pw->width,
                                 Pw->height, side, partner);
        RSE_RMMRemoveFaceCorners(a.cornersI, &nI, nullptr, nullptr, nullptr, nullptr, frame.pFaces, level, I->width,
                                 I->height, side, index);
      } else if (faceCase == 2) {
        RSE_RMMRemoveFaceCorners(a.cornersI, &nI, a.B2, &nB2r, a.B2 + nI0, &nB2b, frame.pFaces, level, I->width,
                                 I->height, side, partner);
        RSE_RMMRemoveFaceCorners(a.cornersP, &nP, nullptr, nullptr, nullptr, nullptr, part.pFaces, level, Pw->width,
                                 Pw->height, side, index);
      } else {
        RSE_RMMRemoveFaceCorners(a.cornersP, &nP, nullptr, nullptr, nullptr, nullptr, part.pFaces, level, Pw->width,
                                 Pw->height, side, index);
        RSE_RMMRemoveFaceCorners(a.cornersI, &nI, nullptr, nullptr, nullptr, nullptr, frame.pFaces, level, I->width,
                                 I->height, side, index);
      }
      // Too few corners after the removal is no error yet; the match goes on to the second attempt
      // or the fallback.
      failed = nP <= 5 || nI <= 5;
    }

    // Main match.
    int32_t n = 0;
    const ImageMatrix* partnerNow = Pw;
    if (!failed) {
      if (!e->pOrb) {
        const int32_t c = GAT_CreateORB(&e->pOrb, pool);
        if (c != 0 || !e->pOrb) {
          RSE_LOG_FAIL("GAT_CreateORB fails");
          return c ? c : RES_NO_MEMORY;
        }
      }
      a.orb = e->pOrb;
      a.dP = GAT_CreateORBDescriptor(e->pOrb, nP, 32);
      a.dI = GAT_CreateORBDescriptor(e->pOrb, nI, 32);
      if (!a.dP || !a.dI) return RES_NO_MEMORY;
      if (GAT_ORBRun(e->pOrb, Pw, 0, a.cornersP, &nP, a.dP, 32) != 0 ||
          GAT_ORBRun(e->pOrb, I, 0, a.cornersI, &nI, a.dI, 32) != 0)
        return RES_NO_MEMORY;
      // Tested again because the descriptor run receives the counts by pointer.
      failed = nP <= 5 || nI <= 5;
    }
    if (!failed) {
      HammingMatcher m{};
      setBruteForceMemHeader(pool);
      if (initialMatcher(&m, &a.cornersP[0].x, &a.cornersI[0].x, a.dP, a.dI, nP, nI, nullptr) != 0 ||
          runMatch(&m) != 0) {
        // Both calls are needed on every way out of this block, the matcher first and the header
        // second; Attempt does not cover them.
        uninitialMatcher(&m);
        releaseBruteForceMemHeader();
        return RES_NO_MEMORY;
      }
      int32_t nm = m.matchCount;
      // The last two limits apply to vertical sweeps only. The second attempt tolerates 180 across
      // instead of 150.
      RSE_RMMFilterMatchesByOffset(m.matches, &nm, a.cornersP, a.cornersI, e->ptOffset[partner][0],
                                   e->ptOffset[partner][1], e->ptOffset[index][0], e->ptOffset[index][1], e->bVertical,
                                   level, 600, second ? 180 : 150);
      if (nm <= 5) {
        failed = true;
      } else {
        a.pairs = Alloc<RansacPointPair>(pool, nm < kMaxPairs ? nm : kMaxPairs);
        if (!a.pairs) {
          uninitialMatcher(&m);
          releaseBruteForceMemHeader();
          return RES_NO_MEMORY;
        }
        n = BestPairs(m.matches, nm, a.cornersP, a.cornersI, a.pairs);
      }
      uninitialMatcher(&m);
      releaseBruteForceMemHeader();
    }
    if (!failed) {
      // The filter runs before the points are mapped back, so the centres have to be those of the
      // warped image.
      const int32_t ok = RSE_RMMFilterPointPairs((Pw->width - 1) / 2.0, (Pw->height - 1) / 2.0,
                                                 (I->width - 1) / 2.0, (I->height - 1) / 2.0, fl, a.pairs, &n, pool);
      if (warp) {
        // Back from the warped geometry into the partner's own.
        for (int32_t i = 0; i < n; ++i) {
          // The warped point becomes a ray through the frame's camera, H turns it, and the
          // division by depth puts it on the partner's image. With H as identity and both widths
          // 641, x 100 gives -220, then 320 - 220 + 0.5, which is cut to 100.
          const double v[3] = {a.pairs[i].x1 - (I->width - 1) / 2.0, a.pairs[i].y1 - (I->height - 1) / 2.0, -fl};
          double w[3];
          RSE_MTMMatrixMultipleVector(w, H, v);
          const double x1 = (P->width - 1) / 2.0 + (w[0] / w[2]) * (-fl) + 0.5;
          const double y1 = (P->height - 1) / 2.0 + (w[1] / w[2]) * (-fl) + 0.5;
          // A ray parallel to the image plane gives infinity or NaN. Both fail the comparison and
          // become INT32_MIN, as their conversion to an integer would be undefined.
          a.pairs[i].x1 = (x1 > -2147483648.0 && x1 < 2147483647.0) ? static_cast<int32_t>(x1) : INT32_MIN;
          a.pairs[i].y1 = (y1 > -2147483648.0 && y1 < 2147483647.0) ? static_cast<int32_t>(y1) : INT32_MIN;
        }
        partnerNow = P;
      }
      failed = !ok || n <= 5;
    }
    if (!failed)
      return StorePairsAndForeground(e, a, partner, index, level, side, faceCase, anchored, second, P, I, a.pairs, n,
                                     nP0, nI0, nA2r, nA2b, nB2r, nB2b, nFP, nFI);

    // Partner 0 gets its second attempt before the fallback; every other partner goes to the
    // fallback at once.
    if (partner == 0 && !second) continue;  // everything of this attempt is released with it
    // Fallback: the plain list matcher on the untouched copies.
    RansacPointPair* fb = nullptr;
    int32_t nfb = 0;
    code = RSE_RMMOrbMatchLists(e, &fb, a.A1, a.B1, &nA1, &nB1, partnerNow, I, level, &nfb, partner, index);
    if (code == RES_OK) {
      // The fallback's pairs move into the attempt, which frees them once they have been stored.
      Free(pool, a.pairs);
      a.pairs = fb;
      return StorePairsAndForeground(e, a, partner, index, level, side, faceCase, anchored, second, P, I, fb, nfb,
                                     nP0, nI0, nA2r, nA2b, nB2r, nB2b, nFP, nFI);
    }
    if (code == RSE_TOO_FEW_MATCHES) e->bTooFewMatches = 1;
    return code;
  }
  return RSE_TOO_FEW_MATCHES;
}

// Tries one partner without committing to it: the frame's slot serves as working space, and the
// results leave through the out parameters. RES_OK alone does not mean a match; matched has to be
// read as well.
LUMI_API int32_t RSE_RMMOneRobustMatchRun_GlobalAlign(NprsEngine* e, int32_t partner, int32_t index, int32_t side,
                                                      GatPairList* outPairs, GatPairList* outForeground,
                                                      double* outRotation, double* outValue, int32_t* matched) {
  if (matched) *matched = 0;
  if (!e || !matched || !outPairs || !outRotation || !outValue || !e->pFrames || partner < 0 || index < 0 ||
      partner >= e->nMaxImageCount || index >= e->nMaxImageCount)
    return RES_INVALID_ARG;
  MemMgrEx* pool = e->pStagePool;
  auto* saved = static_cast<GatPairList*>(MMemAlloc_EX(pool, sizeof(GatPairList)));
  if (!saved) {
    RSE_LOG_FAIL("no moemory\n");
    return RES_NO_MEMORY;
  }
  NprsFrameRecord& frame = e->pFrames[index];
  const int32_t slot = Slot(side);
  *saved = frame.pairList[slot];
  double savedRot[9];
  for (int k = 0; k < 9; ++k) savedRot[k] = frame.dRotRel[slot][k];

  int32_t result = RES_OK;
  bool copyOut = true;
  int32_t mode = RSE_RMMSelectMatchMode(e, partner, index);
  // Calculates the rotation from the pairs now in the slot. A return of 0 means that it failed and
  // cancels the match.
  auto refine = [&](int32_t level) {
    return RSE_MEMCalcRotation_RealTime(&frame, partner, index, level, frame.nWidth1, frame.nHeight1, frame.nWidth2,
                                        frame.nHeight2, side, pool, e);
  };
  if (mode == 0) {
    // A failed warped match leaves matched at 0 and still returns RES_OK, so the caller can move
    // on to another candidate.
    if (RSE_RMMOrbMatchPair(&partner, index, 0, side, pool, e, 1) == RES_OK) {
      *matched = 1;
      if (frame.pairList[slot].nCount >= 1 && refine(0) == 0) *matched = 0;
    }
  } else {
    int32_t L = e->nFeatureLevel;
    bool first = true;
    // Runs from the feature level down to level 2. Starting at 3, ORB matches level 3, block
    // matching refines level 2, and the step to 1 ends the loop; a feature level of 1 or less
    // matches nothing.
    while (L > 1) {
      if (first && L == e->nFeatureLevel) {
        if (RSE_RMMOrbMatchPair(&partner, index, L, side, pool, e, 0) != RES_OK) {
          *matched = 0;
          break;
        }
        *matched = 1;
      } else {
        int32_t found = 0;
        const int32_t code = (L == e->nPyramidLevels - 1)
                                 ? RSE_RMMBlockMatchFirstLevel(partner, index, L, side, pool, e)
                                 : RSE_RMMBlockMatchNextLevel(partner, index, L, side, pool, e, &found);
        if (code != RES_OK) {
          *matched = 0;
          // A block match error is the only one passed on from the loop, and it leaves the output
          // lists, rotation and value untouched.
          result = code;
          copyOut = false;
          break;
        }
      }
      first = false;
      // The rotation is refined on each level before the next finer one is matched. An empty pair
      // list skips the refinement and keeps the rotation as it is.
      if (frame.pairList[slot].nCount >= 1 && refine(L) == 0) {
        *matched = 0;
        break;
      }
      --L;
      if (L <= 1) break;
      mode = RSE_RMMSelectMatchMode(e, partner, index);
    }
  }
  if (copyOut) {
    *outPairs = frame.pairList[slot];
    for (int k = 0; k < 9; ++k) outRotation[k] = frame.dRotRel[slot][k];
    *outValue = frame.dMatchValue[slot];
    if (outForeground) *outForeground = frame.fgList[slot];
  }
  // Put back after the copy to the outputs and on every path through the match, whether it
  // succeeded or not.
  frame.pairList[slot] = *saved;
  for (int k = 0; k < 9; ++k) frame.dRotRel[slot][k] = savedRot[k];
  MMemFree_EX(pool, saved);
  return result;
}

}  // extern "C"
