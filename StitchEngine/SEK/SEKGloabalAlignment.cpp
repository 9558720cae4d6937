// The global alignment lists: one image info per aligned frame and one table of matched
// frame pairs, all from one pool. Frames leave only from the end of the image list, so the
// positions kept in pair entries and matched entries stay valid.

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "SEKAlignRefine.h"
#include "SEKDebug.h"
#include "SEKEngine.h"
#include "SEKRays.h"
#include "lumi_sweep.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKGloabalAlignment"
#include "SEKLog.h"

namespace {

// A null source gives a zeroed list with nCount 0, so a pair entry holds two real lists even when
// the caller had only one.
void CopyList(GatPairList* dst, const GatPairList* src) {
  if (src)
    MMemCpy(dst, src, sizeof(GatPairList));
  else
    MMemSet(dst, 0, sizeof(GatPairList));
}

// Ray of a pair point scaled to the full frame of an image info (the centre in double: the
// record's size may be any i32).
void InfoRay(double* ray, double x, double y, const GatImageInfo* info) {
  // The centre lies between pixels for even sizes: with nWidth 640 it is 319.5, so x = 0 gives
  // -319.5 and x = 639 gives +319.5.
  ray[0] = x - (info->nWidth - 1.0) / 2.0;
  ray[1] = y - (info->nHeight - 1.0) / 2.0;
  // The camera looks along negative z, the same forward axis RSE_GAT_AcceptCandidateRotation uses
  // for its priors.
  ray[2] = -info->dFocal;
  RSE_MTMArrayNormalize(ray);
}

// Clamps the count to 0 .. GAT_MAX_POINTS, with null giving 0. The callers size the ray buffers
// with this function and FillRays loops by it, so the two must keep using the same clamp or the
// rays would overrun the allocation.
inline int32_t PointCount(const GatPairList* l) {
  if (!l || l->nCount <= 0) return 0;
  return l->nCount < GAT_MAX_POINTS ? l->nCount : GAT_MAX_POINTS;
}

// Rays of the chosen entries of frame `own`: partner rays carried into the panorama by the
// partner's global rotation, own rays in the own camera. Stored points are scaled to the
// frame by `scale`, plus `centre` to reach the middle of the frame pixels a point covers.
// Returns the rays filled.
int32_t FillRays(GatHandle* gat, const GatImageInfo* own, const int32_t* chosen, int32_t nChosen, bool foreground,
                 double scale, double centre, RseRaySets* rays) {
  // With scale 4 and a centre of 1.5, a stored 10 becomes 41.5, the middle of frame pixels 40 to
  // 43.
  auto frame = [&](double v) { return centre != 0.0 ? scale * v + centre : scale * v; };
  int32_t n = 0;
  for (int32_t c = 0; c < nChosen; ++c) {
    // `chosen` holds positions in own->entries; when it is null the first nChosen entries are
    // taken in order.
    const GatMatchedEntry& e = own->entries[chosen ? chosen[c] : c];
    const GatPairList* list = foreground ? e.pListB : e.pListA;
    const GatImageInfo* p = RSE_GAT_GetImageInfoFromIndex(gat, e.nPartnerIndex);
    const int32_t count = PointCount(list);
    // A skipped entry does not advance n, so fewer rays than were allocated may be filled. Callers
    // must pass the returned count to the estimation, not their total.
    if (!p || count == 0) continue;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t* q = list->pairs[k];
      // Both frames of a pair share one list, with the first frame's x, y in q[0], q[1] and the
      // second's in q[2], q[3]. nSide says which half belongs to `own`: 1 for the first frame, 2
      // for the second.
      const bool ownFirst = e.nSide == 1;
      const double xp = ownFirst ? q[2] : q[0], yp = ownFirst ? q[3] : q[1];
      const double xo = ownFirst ? q[0] : q[2], yo = ownFirst ? q[1] : q[3];
      double pr[3];
      InfoRay(pr, frame(xp), frame(yp), p);
      // Destination rays are in panorama space and source rays in the own camera, so the rotation
      // fitted between them is the own frame's global rotation. The partner's dRotGlobal must
      // therefore be settled before this frame is estimated.
      RSE_MTMMatrixMultipleVector(rays->dst[n], p->dRotGlobal, pr);
      InfoRay(rays->src[n], frame(xo), frame(yo), own);
      ++n;
    }
  }
  return n;
}

// Fits the global rotation of frame `id` from all its matched entries. The foreground variant
// reads the B lists and stores into dRotFg, but still places partner rays by their dRotGlobal.
// Returns 1 on success; on 0 neither R nor the frame's record has been changed. R may be null when
// only the record is wanted.
int32_t EstimateRotation(GatHandle* gat, int32_t id, double R[9], bool foreground) {
  if (!gat || !gat->pPairs) {
    RSE_LOG_FAIL("Null pointer!");
    return 0;
  }
  // The lookup also gives -1 when the image list is missing, which covers the dereference of
  // pImages below.
  const int32_t idx = GAT_FindImageIndex(gat, id);
  if (idx < 0) return 0;
  GatImageInfo* own = gat->pImages->pInfos[idx];
  if (own->nMatched < 1) return 0;
  const int32_t entries = own->nMatched < GAT_MAX_MATCHED ? own->nMatched : GAT_MAX_MATCHED;
  int32_t total = 0;
  for (int32_t k = 0; k < entries; ++k)
    total += PointCount(foreground ? own->entries[k].pListB : own->entries[k].pListA);
  if (total == 0) return 0;
  RseRaySets rays;
  if (!rays.Allocate(gat->pPool, total)) {
    RSE_LOG_FAIL("no memory [%d]", total * 56);
    return 0;
  }
  // Pair points are on pyramid level 2: level-2 pixel x covers frame pixels 4x .. 4x + 3.
  const double centre = RSE_LevelToFrame(0.0, 2, RSE_AlignRefinementOn());
  const int32_t n = FillRays(gat, own, nullptr, entries, foreground, 4.0, centre, &rays);
  double fit[9];
  int32_t result = 0;
  // The fit goes to a local matrix first, so a failed estimation leaves the earlier rotation in
  // place.
  if (n > 0 && RSE_MEMRobustEstimation(fit, n, rays.dst, rays.src, gat->pPool)) {
    if (R) RSE_MTMMatrixToArray(R, fit);
    RSE_MTMMatrixToArray(foreground ? own->dRotFg : own->dRotGlobal, fit);
    result = 1;
  }
  rays.Free();
  return result;
}

// Drops every frame's matched entries that point at `list`.
void RemoveEntriesHolding(GatHandle* gat, const GatPairList* list) {
  if (!gat->pImages || !list) return;
  GatImageList* l = gat->pImages;
  for (int32_t i = 0; i < l->nCount && i < GAT_MAX_IMAGES; ++i) {
    GatImageInfo* info = l->pInfos[i];
    // Going from the end keeps the shift harmless: removing entry 1 of 3 moves entry 2 into its
    // place, and that one has been looked at already.
    for (int32_t k = info->nMatched - 1; k >= 0; --k) {
      if (info->entries[k].pListA != list) continue;
      for (int32_t j = k; j + 1 < info->nMatched; ++j) info->entries[j] = info->entries[j + 1];
      --info->nMatched;
      // The vacated slot is cleared so that no pointer to a list about to be freed stays behind
      // the count.
      MMemSet(&info->entries[info->nMatched], 0, sizeof(GatMatchedEntry));
    }
  }
}

// Matrices are row-major, so column c is made of elements c, 3 + c and 6 + c.
double ColumnLength(const double* m, int c) { return std::sqrt(m[c] * m[c] + m[3 + c] * m[3 + c] + m[6 + c] * m[6 + c]); }

// Normalised off-axis element across the sweep: [0][1] over column 1 in vertical sweeps,
// [1][0] over column 0 otherwise.
double OffAxis(const double* m, int32_t bVertical) {
  // Dividing by the column length makes the result independent of the matrix's scale. A pure 30
  // degree turn about the z axis gives 0.5 in magnitude for either sweep direction.
  return bVertical ? m[1] / ColumnLength(m, 1) : m[3] / ColumnLength(m, 0);
}

}  // namespace

extern "C" {

// Builds the handle, the pair table and the image list from one pool. Either all three exist on
// return, or the parts already made are released and null is returned.
LUMI_API GatHandle* RSE_GAT_CreateGlobalAlignment(MemMgrEx* pool) {
  GatHandle* gat = static_cast<GatHandle*>(MMemAlloc_EX(pool, sizeof(GatHandle)));
  if (!gat) {
    RSE_LOG_FAIL("out of memory!");
    return nullptr;
  }
  // Zeroing has to come before the other allocations: on failure the release function relies on
  // null pPairs and pImages to tell which parts were never made.
  MMemSet(gat, 0, sizeof(GatHandle));
  gat->pPool = pool;
  gat->pPairs = static_cast<GatPairTable*>(MMemAlloc_EX(pool, sizeof(GatPairTable)));
  if (!gat->pPairs) {
    RSE_LOG_FAIL("out of memory!");
  } else {
    MMemSet(gat->pPairs, 0, sizeof(GatPairTable));
    gat->pPairs->pPool = pool;
    gat->pImages = static_cast<GatImageList*>(MMemAlloc_EX(pool, sizeof(GatImageList)));
    if (!gat->pImages) {
      RSE_LOG_FAIL("no memory [%d]", static_cast<int>(sizeof(GatImageList)));
    } else {
      MMemSet(gat->pImages, 0, sizeof(GatImageList));
      gat->pImages->pPool = pool;
      return gat;
    }
  }
  // Both failure branches above arrive here; the success path has already returned.
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  return nullptr;
}

// Frees the whole alignment and nulls the caller's pointer, so a second call does nothing. The
// source images behind pImage are not freed here; only the records that point at them are.
LUMI_API void RSE_GAT_ReleaseGlobalAlignment(GatHandle** pHandle) {
  if (!pHandle || !*pHandle) return;
  GatHandle* gat = *pHandle;
  if (GatPairTable* t = gat->pPairs) {
    for (int32_t k = 0; k < t->nCount && k < GAT_MAX_PAIRS; ++k) {
      // The pair table owns the point lists. Matched entries in the image infos only borrow the
      // same pointers, so the lists must not be freed through them as well.
      MMemFree_EX(t->pPool, t->entries[k].pListA);
      MMemFree_EX(t->pPool, t->entries[k].pListB);
    }
    MMemFree_EX(gat->pPool, t);
  }
  if (GatImageList* l = gat->pImages) {
    for (int32_t k = 0; k < l->nCount && k < GAT_MAX_IMAGES; ++k) MMemFree_EX(l->pPool, l->pInfos[k]);
    MMemFree_EX(gat->pPool, l);
  }
  // The handle goes last because its pPool is needed for the frees above.
  MMemFree_EX(gat->pPool, gat);
  *pHandle = nullptr;
}

// Appends a frame record and returns the new frame count, so the frame's position is the result
// minus one. Null arguments or a full list give 0, while a failed allocation gives the unchanged
// count: with 3 frames stored, 4 means added and 3 means not added. The rotations are copied, but
// pImage is kept as a pointer and must outlive its use through the record.
LUMI_API int32_t RSE_GAT_AddImageInfo(GatHandle* gat, ImageMatrix* pImage, int32_t nWidth, int32_t nHeight,
                                      double dFocal, int32_t nCell, int32_t nRing, int32_t nId,
                                      const double pRotGlobal[9], const double pRotPrior[9]) {
  if (!gat || !gat->pImages || !pRotGlobal || !pRotPrior) {
    RSE_LOG_FAIL("Null pointer!");
    return 0;
  }
  GatImageList* l = gat->pImages;
  if (l->nCount >= GAT_MAX_IMAGES) {
    RSE_LOG_FAIL("image number: %d", l->nCount);
    return 0;
  }
  GatImageInfo* info = static_cast<GatImageInfo*>(MMemAlloc_EX(l->pPool, sizeof(GatImageInfo)));
  if (!info) {
    RSE_LOG_FAIL("out of memory!");
    return l->nCount;
  }
  MMemSet(info, 0, sizeof(GatImageInfo));
  info->pImage = pImage;
  info->nMatched = 0;
  info->nCell = nCell;
  info->nRing = nRing;
  info->nId = nId;
  RSE_MTMMatrixToArray(info->dRotGlobal, pRotGlobal);
  RSE_MTMMatrixToArray(info->dRotPrior, pRotPrior);
  info->nWidth = nWidth;
  info->nHeight = nHeight;
  info->dFocal = dFocal;
  l->pInfos[l->nCount++] = info;
  return l->nCount;
}

// Translates a frame id into its position in the image list, or -1 when there is none. Ids are
// chosen by the caller and need not equal positions.
LUMI_API int32_t GAT_FindImageIndex(const GatHandle* gat, int32_t id) {
  if (!gat || !gat->pImages) return -1;
  const GatImageList* l = gat->pImages;
  // When frames were added with ids 0, 1, 2 and so on, the id is its own position and no scan is
  // needed. A list that begins with id 5 falls through to the loop, which finds it at position 0.
  if (id >= 0 && id < l->nCount && l->pInfos[id]->nId == id) return id;
  for (int32_t k = 0; k < l->nCount; ++k)
    if (l->pInfos[k]->nId == id) return k;
  return -1;
}

LUMI_API GatImageInfo* RSE_GAT_GetImageInfoFromIndex(GatHandle* gat, int32_t index) {
  if (!gat || !gat->pImages) {
    RSE_LOG_FAIL("Null pointer!");
    return nullptr;
  }
  // Takes a list position, not an id. Pointers returned here stay usable until that frame is
  // removed, since records are allocated singly and only the pointers to them shift.
  if (index < 0 || index >= gat->pImages->nCount) {
    RSE_LOG_FAIL("incorrect image index!");
    return nullptr;
  }
  return gat->pImages->pInfos[index];
}

LUMI_API GatImageInfo* RSE_GAT_GetImageInfoFromId(GatHandle* gat, int32_t id) {
  if (!gat || !gat->pImages) {
    RSE_LOG_FAIL("Null pointer!");
    return nullptr;
  }
  // An unknown id arrives as index -1, which the callee logs and turns into null.
  return RSE_GAT_GetImageInfoFromIndex(gat, GAT_FindImageIndex(gat, id));
}

LUMI_API int32_t RSE_GAT_GetNumOfImageInfo(const GatHandle* gat) {
  return (gat && gat->pImages) ? gat->pImages->nCount : 0;
}

LUMI_API int32_t RSE_GAT_GetNumOfMatchedPairs(const GatHandle* gat) {
  return (gat && gat->pPairs) ? gat->pPairs->nCount : 0;
}

// Frees the frame's record and closes the gap. Neither the pair table nor other frames' matched
// entries are touched; RSE_GAT_RemoveMatchedFeatureList clears those by id. Removing a frame from
// the middle would shift later frames without updating the positions stored in nIndex1, nIndex2
// and nPartnerIndex.
LUMI_API void RSE_GAT_RemoveImageInfo(GatHandle* gat, int32_t id) {
  if (!gat || !gat->pImages) return;
  const int32_t k = GAT_FindImageIndex(gat, id);
  if (k < 0) return;
  GatImageList* l = gat->pImages;
  MMemFree_EX(l->pPool, l->pInfos[k]);
  for (int32_t j = k; j + 1 < l->nCount; ++j) l->pInfos[j] = l->pInfos[j + 1];
  l->pInfos[--l->nCount] = nullptr;
}

LUMI_API GatPairEntry* RSE_GAT_GetMatchedPair(GatHandle* gat, int32_t index) {
  if (!gat || !gat->pPairs) {
    RSE_LOG_FAIL("Null pointer!");
    return nullptr;
  }
  if (index < 0 || index >= gat->pPairs->nCount) {
    RSE_LOG_FAIL("incorrect index!");
    return nullptr;
  }
  // The pointer leads into the table itself. Removing a pair moves later entries down, so it must
  // not be kept across a removal.
  return &gat->pPairs->entries[index];
}

// Adds one direction of a match to the frame at position `index`. The list pointers are borrowed,
// so the lists must live until the entry is removed. A frame with GAT_MAX_MATCHED entries keeps
// those and the new one is dropped with a log line; a null pListA is ignored silently.
LUMI_API void GAT_AddMatchedEntry(GatHandle* gat, int32_t index, GatPairList* pListA, GatPairList* pListB,
                                  int32_t nRole, const double pRot[9], const double* pdMatchValue, int32_t nSide,
                                  int32_t nPartnerIndex) {
  if (!pListA) return;
  if (!gat || !gat->pImages || !pRot) {
    RSE_LOG_FAIL("Null pointer!");
    return;
  }
  if (index < 0 || index >= gat->pImages->nCount) {
    RSE_LOG_FAIL("incorrect image index!");
    return;
  }
  GatImageInfo* info = gat->pImages->pInfos[index];
  if (info->nMatched >= GAT_MAX_MATCHED) {
    RSE_LOG_FAIL("matched list index size is overflow");
    return;
  }
  GatMatchedEntry& e = info->entries[info->nMatched];
  e.pListA = pListA;
  e.pListB = pListB;
  e.nRole = nRole;
  e.nSide = nSide;
  e.nPartnerIndex = nPartnerIndex;
  RSE_MTMMatrixToArray(e.dRot, pRot);
  // Without a match value the entry holds 0.0.
  e.dMatchValue = pdMatchValue ? *pdMatchValue : 0.0;
  ++info->nMatched;
}

// Records a match between two frames given by id. The caller's lists are copied into pool memory
// owned by the pair table, so the caller keeps its own. Every check and allocation comes before
// the table count grows, so an early return leaves the table as it was.
LUMI_API void RSE_GAT_AddMatchedFeatureList(GatHandle* gat, int32_t id1, int32_t id2, int32_t nRole,
                                            const double pRot[9], const double* pdMatchValue,
                                            const GatPairList* pListA, const GatPairList* pListB) {
  const int32_t i1 = GAT_FindImageIndex(gat, id1), i2 = GAT_FindImageIndex(gat, id2);
  if (i1 < 0 || i2 < 0) {
    RSE_LOG_FAIL("who's ids are %d, %d", id1, id2);
    return;
  }
  if (!pRot) {
    RSE_LOG_FAIL("Null pointer!");
    return;
  }
  // pRot serves the first frame's entry; the second frame sees the pair the other way round, and
  // for a rotation the transpose is the inverse.
  double rotT[9];
  RSE_MTMMatrixTranspose(rotT, pRot);
  GatPairTable* t = gat->pPairs;
  if (!t) {
    RSE_LOG_FAIL("Null pointer!");
    return;
  }
  if (t->nCount >= GAT_MAX_PAIRS) {
    RSE_LOG_FAIL("array size is overflow");
    return;
  }
  GatPairList* a = static_cast<GatPairList*>(MMemAlloc_EX(t->pPool, sizeof(GatPairList)));
  GatPairList* b = a ? static_cast<GatPairList*>(MMemAlloc_EX(t->pPool, sizeof(GatPairList))) : nullptr;
  if (!b) {
    MMemFree_EX(t->pPool, a);
    RSE_LOG_FAIL("out of memory");
    return;
  }
  CopyList(a, pListA);
  CopyList(b, pListB);
  GatPairEntry& e = t->entries[t->nCount++];
  e.pListA = a;
  e.nRole = nRole;
  e.nId1 = id1;
  e.nId2 = id2;
  e.nIndex1 = i1;
  e.nIndex2 = i2;
  e.pListB = b;
  // A pair without points in list A still takes a table slot and counts in
  // RSE_GAT_GetNumOfMatchedPairs, but gives neither frame an entry to estimate from.
  if (pListA && pListA->nCount >= 1) {
    // For frames at positions 3 and 4, frame 3 gets side 1 with partner 4, and frame 4 gets side 2
    // with partner 3. Both entries share the same two lists.
    GAT_AddMatchedEntry(gat, i1, a, b, nRole, pRot, pdMatchValue, 1, i2);
    GAT_AddMatchedEntry(gat, i2, a, b, nRole, rotT, pdMatchValue, 2, i1);
  }
}

// Drops the entries of one frame that name the given partner, both arguments being list positions.
// It works in one direction only and frees no lists, so the caller handles the opposite direction
// and the memory.
LUMI_API void GAT_RemoveMatchedEntries(GatHandle* gat, int32_t index, int32_t nPartnerIndex) {
  if (!gat || !gat->pImages || index < 0 || index >= gat->pImages->nCount) return;
  GatImageInfo* info = gat->pImages->pInfos[index];
  for (int32_t k = info->nMatched - 1; k >= 0; --k) {
    if (info->entries[k].nPartnerIndex != nPartnerIndex) continue;
    for (int32_t j = k; j + 1 < info->nMatched; ++j) info->entries[j] = info->entries[j + 1];
    --info->nMatched;
    MMemSet(&info->entries[info->nMatched], 0, sizeof(GatMatchedEntry));
  }
}

LUMI_API void RSE_GAT_RemoveMatchedFeatureList(GatHandle* gat, int32_t id) {
  if (!gat || !gat->pPairs) return;
  GatPairTable* t = gat->pPairs;
  // Runs backwards because a removal shifts the later pairs down into slots already visited.
  for (int32_t k = t->nCount - 1; k >= 0; --k) {
    GatPairEntry& e = t->entries[k];
    if (e.nId1 != id && e.nId2 != id) continue;
    GAT_RemoveMatchedEntries(gat, e.nIndex1, e.nIndex2);
    GAT_RemoveMatchedEntries(gat, e.nIndex2, e.nIndex1);
    // The stored indices go stale once a frame before them is removed: no frame may keep
    // an entry holding the lists freed here.
    RemoveEntriesHolding(gat, e.pListA);
    // The frees must precede the shift: `e` refers to slot k, which the loop below overwrites with
    // the next pair.
    MMemFree_EX(t->pPool, e.pListA);
    MMemFree_EX(t->pPool, e.pListB);
    for (int32_t j = k; j + 1 < t->nCount; ++j) t->entries[j] = t->entries[j + 1];
    --t->nCount;
    MMemSet(&t->entries[t->nCount], 0, sizeof(GatPairEntry));
  }
}

// Turns the z axis by pRot and returns the negated sweep angle in radians, measured in the y-z
// plane for vertical sweeps and in the x-z plane otherwise. A positive dFocal cancels out in
// atan2. A turn that carries the axis 30 degrees towards +x gives about -0.524 in a horizontal
// sweep. A null matrix gives 0.0, the same as no turn.
LUMI_API double GAT_CalcRotationAngle(const double pRot[9], int32_t bVertical, double dFocal) {
  if (!pRot) return 0.0;
  const double axis[3] = {0.0, 0.0, dFocal};
  double v[3];
  RSE_MTMMatrixMultipleVector(v, pRot, axis);
  return bVertical ? -std::atan2(v[1], v[2]) : -std::atan2(v[0], v[2]);
}

// The last parameter is not used.
LUMI_API int32_t RSE_GAT_CalcGloableRotation(GatHandle* gat, int32_t id, double R[9], int32_t) {
  return EstimateRotation(gat, id, R, false);
}

LUMI_API int32_t GAT_CalcGloableRotationForeGround(GatHandle* gat, int32_t id, double R[9], int32_t) {
  return EstimateRotation(gat, id, R, true);
}

// Returns 1 when the off-axis element stays strictly below the sine of dAngle, given in degrees:
// 30 allows magnitudes up to about 0.5. A null matrix counts as not passing.
LUMI_API int32_t GAT_CheckRotationMX_angle(const double R[9], int32_t bVertical, double dAngle) {
  if (!R) return 0;
  return std::fabs(OffAxis(R, bVertical)) < std::sin(dAngle * 3.1415926 / 180.0) ? 1 : 0;
}

// Checks a candidate relative rotation between frame `index` and `partner` against the prior
// rotations of both. Returns 1 to accept and 0 to reject; missing data and out-of-range frames are
// rejected too.
LUMI_API int32_t RSE_GAT_AcceptCandidateRotation(NprsEngine* engine, const double R[9], int32_t partner,
                                                 int32_t index) {
  if (!engine || !R || !engine->pFrames || partner < 0 || index < 0 || partner >= engine->nMaxImageCount ||
      index >= engine->nMaxImageCount)
    return 0;
  const double* priorI = engine->pFrames[index].dRotPrior;
  const double* priorJ = engine->pFrames[partner].dRotPrior;
  double inv[9], Q[9];
  if (RSE_MTMMatrixInverte3x3(inv, R) != 0) return 0;  // no rotation at all
  // Q is the partner's orientation as implied by the candidate. If R equals priorJ^T x priorI,
  // exactly what the priors predict, Q comes out as priorJ and the differences tested below are
  // zero.
  RSE_MTMMatrixMultiple(Q, priorI, inv);
  const double axis[3] = {0.0, 0.0, -engine->dFocal};
  double a[3], b[3];
  RSE_MTMMatrixMultipleVector(a, Q, axis);
  RSE_MTMMatrixMultipleVector(b, priorJ, axis);
  // The frame's own image size is preferred, with the engine's size as fallback. The index is
  // bounded by RSE_MAX_FRAMES here because nMaxImageCount was the only limit checked before.
  const ImageMatrix* img = index < RSE_MAX_FRAMES ? engine->pSrcImages[index] : nullptr;
  const int32_t width = img ? img->width : engine->nWidth, height = img ? img->height : engine->nHeight;
  // The axis has length dFocal, so the differences are in pixel units. Only the drift across the
  // sweep is limited: x in vertical sweeps and y otherwise, to a fifth of the frame. Motion along
  // the sweep is not tested here.
  if (engine->bVertical) {
    if (std::fabs(b[0] - a[0]) > width / 5) return 0;
  } else {
    if (std::fabs(b[1] - a[1]) > height / 5.0) return 0;
  }
  // This limit applies to the difference of the two normalised elements, not to an angle in
  // degrees.
  if (std::fabs(OffAxis(priorJ, engine->bVertical) - OffAxis(Q, engine->bVertical)) > 0.25881904078887363) return 0;
  // Without selection records the ring is taken as the middle one, so d is 0 and the tilt test
  // below is skipped.
  const int32_t ring = engine->pSelects ? engine->pSelects[index].nRing : engine->grid.nMidRing;
  const int32_t d = ring - engine->grid.nMidRing;
  if (d == 1 || d == -1) {
    double t[9];
    // The partner's prior times the candidate gives this frame's orientation in the panorama. Only
    // rings directly beside the middle one have its tilt limited, to 30 degrees.
    RSE_MTMMatrixMultiple(t, priorJ, R);
    return GAT_CheckRotationMX_angle(t, engine->bVertical, 30.0);
  }
  return 1;
}

// Finds the first entry of frame `id` that names `partner`. The frame is given by id but the
// partner by list position. pnPos is written only on a hit and may be null.
LUMI_API int32_t RSE_GAT_SearchPair(GatHandle* gat, int32_t* pnPos, int32_t id, int32_t partner) {
  const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(gat, id);
  if (!info) return 0;
  const int32_t entries = info->nMatched < GAT_MAX_MATCHED ? info->nMatched : GAT_MAX_MATCHED;
  for (int32_t k = 0; k < entries; ++k)
    if (info->entries[k].nPartnerIndex == partner) {
      if (pnPos) *pnPos = k;
      return 1;
    }
  return 0;
}

// Estimates a frame from some of its matches, chosen by ring and mode, and falls back to chaining
// from a reference frame when no match qualifies. A fit updates both R and the frame's dRotGlobal,
// whereas the chained result goes to R only.
LUMI_API int32_t RSE_GAT_CalcGloableRotation_PartialImg(GatHandle* gat, const NprsSelectRecord* selects,
                                                        const double (*rotations)[9], int32_t id, double R[9],
                                                        int32_t, int32_t mode, const double R0[9], int32_t ref) {
  if (!gat || !gat->pPairs) {
    RSE_LOG_FAIL("Null pointer!");
    return 0;
  }
  const int32_t idx = GAT_FindImageIndex(gat, id);
  if (idx < 0 || !R) return 0;
  GatImageInfo* own = gat->pImages->pInfos[idx];
  // The chained result needs a reference slot; without one (ref -1) nothing is written.
  auto chained = [&]() -> int32_t {
    // Computes R0 x rotations[ref]^T x rotations[id], the known rotation R0 carried on by the
    // relative turn from ref to id. With id equal to ref the relative part cancels and R is R0.
    if (!rotations || !R0 || ref < 0 || ref >= RSE_MAX_FRAMES || id < 0 || id >= RSE_MAX_FRAMES) return 0;
    double t[9], rel[9];
    RSE_MTMMatrixTranspose(t, rotations[ref]);
    RSE_MTMMatrixMultiple(rel, t, rotations[id]);
    RSE_MTMMatrixMultiple(R, R0, rel);
    return 1;
  };
  if (own->nMatched == 0) return chained();
  const int32_t entries = own->nMatched < GAT_MAX_MATCHED ? own->nMatched : GAT_MAX_MATCHED;
  int32_t* chosen = static_cast<int32_t*>(MMemAlloc_EX(gat->pPool, static_cast<uint32_t>(own->nMatched) * 4));
  if (!chosen) {
    RSE_LOG_FAIL("no memory [%d]", own->nMatched * 4);
    return 0;
  }
  int32_t nChosen = 0;
  // Without usable ring records nothing is chosen, which leads to the chained result.
  const bool haveRings = selects && id >= 0 && id < RSE_MAX_FRAMES;
  for (int32_t k = 0; k < entries && haveRings; ++k) {
    const int32_t partner = own->entries[k].nPartnerIndex;
    if (partner < 0 || partner >= RSE_MAX_FRAMES) continue;
    // The ring of this frame is looked up by id and the partner's by list position, so the
    // comparison relies on ids and positions agreeing.
    const int32_t ri = selects[id].nRing, rp = selects[partner].nRing;
    bool take = false;
    // Mode 1 takes partners on higher-numbered rings and mode 2 those on lower ones; a partner
    // equal to ref is taken whatever its ring. For a frame on ring 0 with a partner on ring 1 and
    // ref -1, mode 1 takes the match and mode 2 does not. Any other mode takes none.
    if (mode == 1) take = ref == -1 ? ri < rp : (partner == ref || ri < rp);
    if (mode == 2) take = ref == -1 ? ri > rp : (partner == ref || ri > rp);
    if (take) chosen[nChosen++] = k;
  }
  int32_t result = 0;
  if (nChosen == 0) {
    result = chained();
  } else {
    int32_t total = 0;
    for (int32_t c = 0; c < nChosen; ++c) total += PointCount(own->entries[chosen[c]].pListA);
    RseRaySets rays;
    // Chosen matches that hold no points give 0; the chained fallback is only for the case where
    // no match was chosen.
    if (total == 0) {
      result = 0;
    } else if (!rays.Allocate(gat->pPool, total)) {
      RSE_LOG_FAIL("no memory [%d]", total * 56);
    } else {
      // The coordinates are taken as stored.
      const int32_t n = FillRays(gat, own, chosen, nChosen, false, 1.0, 0.0, &rays);
      double fit[9];
      if (n > 0 && RSE_MEMRobustEstimation(fit, n, rays.dst, rays.src, gat->pPool)) {
        RSE_MTMMatrixToArray(R, fit);
        RSE_MTMMatrixToArray(own->dRotGlobal, fit);
        result = 1;
      }
      rays.Free();
    }
  }
  MMemFree_EX(gat->pPool, chosen);
  return result;
}

// Replaces frame i's global rotation with a blend of predictions from its neighbours, computed
// from priors and without any point matches.
LUMI_API void GAT_ModifyMXFASTFAIL(NprsEngine* engine, int32_t i, const int32_t* listA, int32_t nA,
                                   const int32_t* listB, int32_t nB) {
  if (!engine || !engine->pFrames || i < 0 || i >= engine->nMaxImageCount) return;
  NprsFrameRecord* fr = engine->pFrames;
  const int32_t cap = engine->nMaxImageCount;
  // Prediction of frame i from neighbour k: dRotGlobal(k) x dRotPrior(k)^T x dRotPrior(i).
  auto predict = [&](int32_t k, double* m) {
    // If neighbour k's global rotation equals its prior, the product reduces to dRotPrior(i).
    // Otherwise the neighbour's correction is carried over to frame i.
    double t[9], u[9];
    RSE_MTMMatrixTranspose(t, fr[k].dRotPrior);
    RSE_MTMMatrixMultiple(u, fr[k].dRotGlobal, t);
    RSE_MTMMatrixMultiple(m, u, fr[i].dRotPrior);
  };
  double S[9], M[9];
  RSE_MTMMatrixInitial(S);
  bool usedPrev = false, any = false;
  for (int32_t a = 0; listA && a < nA; ++a) {
    const int32_t k = listA[a];
    if (k < 0 || k >= cap) continue;
    predict(k, M);
    // The directly preceding frame weighs 4 in this list, against 1 for the others.
    if (k == i - 1) {
      RSE_MTMMatrixLinear(S, S, 1.0, M, 4.0);
      usedPrev = true;
    } else {
      RSE_MTMMatrixAdd(S, S, M);
    }
    any = true;
  }
  for (int32_t b = 0; listB && b < nB; ++b) {
    const int32_t k = listB[b];
    if (k < 0 || k >= cap) continue;
    predict(k, M);
    RSE_MTMMatrixAdd(S, S, M);
    if (k == i - 1) {
      RSE_MTMMatrixLinear(S, S, 1.0, M, 4.0);
      usedPrev = true;
    } else {
      RSE_MTMMatrixAdd(S, S, M);
    }
    any = true;
  }
  // When neither list named the preceding frame it is still brought in, with weight 8. Frame 0 has
  // no predecessor, so with empty lists it leaves at the check below.
  if (!usedPrev && i >= 1) {
    predict(i - 1, M);
    RSE_MTMMatrixLinear(S, S, 1.0, M, 8.0);
    any = true;
  }
  if (!any) return;  // no neighbour to predict from: the rotation stays
  // A weighted sum of rotations is not itself a rotation, so it must be normalised before it is
  // stored.
  RSE_MTMMatrixNormalize(S);
  RSE_MTMMatrixToArray(fr[i].dRotGlobal, S);
}

// With image dumping on, writes the directions of the four frame corners for frames 0 to `last`
// inclusive, once by estimated and once by prior rotation. Both loops use the same order, so equal
// line numbers in the two files describe the same corner.
LUMI_API int32_t RSE_GAT_ScanRotate2Txt(NprsEngine* engine, int32_t last) {
  if (g_bDumpImage <= 0 || !engine || !engine->pFrames) return 0;
  FILE* est = RseOpenPrivateFile("d:/temp/3D_Coordinate_est.txt");
  FILE* gyro = RseOpenPrivateFile("d:/temp/3D_Coordinate_gyro.txt");
  // The halves are integer divisions: a width of 641 gives 320.
  const double w = engine->nWidth / 2, h = engine->nHeight / 2, f = engine->dFocal;
  const double corners[4][3] = {{-w, -h, -f}, {w, -h, -f}, {-w, h, -f}, {w, h, -f}};
  for (int32_t k = 0; k <= last && k < engine->nMaxImageCount; ++k)
    for (const auto& c : corners) {
      double v[3];
      // Each file is tested separately, so one that could not be opened does not stop the other.
      if (est) {
        RSE_MTMMatrixMultipleVector(v, engine->pFrames[k].dRotGlobal, c);
        RSE_MTMArrayNormalize(v);
        std::fprintf(est, "%f, %f, %f\n", v[0], v[1], v[2]);
      }
      if (gyro) {
        RSE_MTMMatrixMultipleVector(v, engine->pFrames[k].dRotPrior, c);
        RSE_MTMArrayNormalize(v);
        std::fprintf(gyro, "%f, %f, %f\n", v[0], v[1], v[2]);
      }
    }
  if (est) std::fclose(est);
  // The result is that of closing the second file, or 0 when it was not opened, so 0 does not
  // prove that anything was written.
  return gyro ? std::fclose(gyro) : 0;
}

}  // extern "C"
