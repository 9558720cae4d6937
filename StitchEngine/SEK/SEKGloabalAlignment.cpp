// The global alignment lists: one image info per aligned frame and one table of matched
// frame pairs, all from one pool. Frames leave only from the end of the image list, so the
// positions kept in pair entries and matched entries stay valid.
#include <cmath>
#include <cstdint>

#include "SEKEngine.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKGloabalAlignment"
#include "SEKLog.h"

namespace {

void CopyList(GatPairList* dst, const GatPairList* src) {
  if (src)
    MMemCpy(dst, src, sizeof(GatPairList));
  else
    MMemSet(dst, 0, sizeof(GatPairList));
}

}  // namespace

extern "C" {

LUMI_API GatHandle* RSE_GAT_CreateGlobalAlignment(MemMgrEx* pool) {
  GatHandle* gat = static_cast<GatHandle*>(MMemAlloc_EX(pool, sizeof(GatHandle)));
  if (!gat) {
    RSE_LOG_FAIL("out of memory!");
    return nullptr;
  }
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
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  return nullptr;
}

LUMI_API void RSE_GAT_ReleaseGlobalAlignment(GatHandle** pHandle) {
  if (!pHandle || !*pHandle) return;
  GatHandle* gat = *pHandle;
  if (GatPairTable* t = gat->pPairs) {
    for (int32_t k = 0; k < t->nCount && k < GAT_MAX_PAIRS; ++k) {
      MMemFree_EX(t->pPool, t->entries[k].pListA);
      MMemFree_EX(t->pPool, t->entries[k].pListB);
    }
    MMemFree_EX(gat->pPool, t);
  }
  if (GatImageList* l = gat->pImages) {
    for (int32_t k = 0; k < l->nCount && k < GAT_MAX_IMAGES; ++k) MMemFree_EX(l->pPool, l->pInfos[k]);
    MMemFree_EX(gat->pPool, l);
  }
  MMemFree_EX(gat->pPool, gat);
  *pHandle = nullptr;
}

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

LUMI_API int32_t GAT_FindImageIndex(const GatHandle* gat, int32_t id) {
  if (!gat || !gat->pImages) return -1;
  const GatImageList* l = gat->pImages;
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
  return RSE_GAT_GetImageInfoFromIndex(gat, GAT_FindImageIndex(gat, id));
}

LUMI_API int32_t RSE_GAT_GetNumOfImageInfo(const GatHandle* gat) {
  return (gat && gat->pImages) ? gat->pImages->nCount : 0;
}

LUMI_API int32_t RSE_GAT_GetNumOfMatchedPairs(const GatHandle* gat) {
  return (gat && gat->pPairs) ? gat->pPairs->nCount : 0;
}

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
  return &gat->pPairs->entries[index];
}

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
  e.dMatchValue = pdMatchValue ? *pdMatchValue : 0.0;
  ++info->nMatched;
}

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
  if (pListA && pListA->nCount >= 1) {
    GAT_AddMatchedEntry(gat, i1, a, b, nRole, pRot, pdMatchValue, 1, i2);
    GAT_AddMatchedEntry(gat, i2, a, b, nRole, rotT, pdMatchValue, 2, i1);
  }
}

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
  for (int32_t k = t->nCount - 1; k >= 0; --k) {
    GatPairEntry& e = t->entries[k];
    if (e.nId1 != id && e.nId2 != id) continue;
    MMemFree_EX(t->pPool, e.pListA);
    MMemFree_EX(t->pPool, e.pListB);
    GAT_RemoveMatchedEntries(gat, e.nIndex1, e.nIndex2);
    GAT_RemoveMatchedEntries(gat, e.nIndex2, e.nIndex1);
    for (int32_t j = k; j + 1 < t->nCount; ++j) t->entries[j] = t->entries[j + 1];
    --t->nCount;
    MMemSet(&t->entries[t->nCount], 0, sizeof(GatPairEntry));
  }
}

LUMI_API double GAT_CalcRotationAngle(const double pRot[9], int32_t bVertical, double dFocal) {
  if (!pRot) return 0.0;
  const double axis[3] = {0.0, 0.0, dFocal};
  double v[3];
  RSE_MTMMatrixMultipleVector(v, pRot, axis);
  return bVertical ? -std::atan2(v[1], v[2]) : -std::atan2(v[0], v[2]);
}

}  // extern "C"
