// Refinement of a matched frame's rotation from the pixels: the point match on whole level-2
// pixels leaves a few tenths of a degree per link, which the photometric alignment of the two
// level-2 images removes. The foreground rotation keeps the point estimate (a whole-frame
// alignment follows the background, not the person in front of it).
#include <atomic>
#include <cmath>

#include "SEKAlignRefine.h"
#include "SEKTesting.h"
#include "lumi_stitch_library.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKGloabalAlignment"
#include "SEKLog.h"

namespace {

std::atomic<int32_t> g_refine{1};

constexpr int32_t kRefineLevel = 2;
constexpr int32_t kRefineIterations = 10;

// The first entry of `info` that holds points matched with the image at `partnerIndex`.
GatMatchedEntry* EntryWith(GatImageInfo* info, int32_t partnerIndex) {
  if (!info) return nullptr;
  const int32_t n = info->nMatched < GAT_MAX_MATCHED ? info->nMatched : GAT_MAX_MATCHED;
  for (int32_t k = 0; k < n; ++k) {
    GatMatchedEntry& en = info->entries[k];
    if (en.nPartnerIndex == partnerIndex && en.pListA && en.pListA->nCount >= 1) return &en;
  }
  return nullptr;
}

const ImageMatrix* Level(const NprsEngine* e, int32_t k) {
  const ImageMatrix* const* pyr = e->pFrames[k].pPyramid;
  if (!pyr || e->nPyramidLevels <= kRefineLevel) return nullptr;
  const ImageMatrix* m = pyr[kRefineLevel];
  return m && m->plane[0] ? m : nullptr;
}

}  // namespace

int32_t RSE_AlignRefinementOn() { return g_refine.load(std::memory_order_relaxed); }

int32_t RSE_SAMRefineMatchedRotation(NprsEngine* e, int32_t i, int32_t j) {
  if (!e || !e->pGat || !e->pFrames || i <= 0 || j < 0 || j >= i || !RSE_AlignRefinementOn()) return 0;
  const int32_t ii = GAT_FindImageIndex(e->pGat, i), ij = GAT_FindImageIndex(e->pGat, j);
  if (ii < 0 || ij < 0) return 0;
  GatImageInfo* own = e->pGat->pImages->pInfos[ii];
  GatImageInfo* partner = e->pGat->pImages->pInfos[ij];
  // Frame i is the second frame of the pair: its entry holds the rotation from j's rays to
  // its own, the partner's the transpose.
  GatMatchedEntry* mine = EntryWith(own, ij);
  GatMatchedEntry* theirs = EntryWith(partner, ii);
  const ImageMatrix* ref = Level(e, j);
  const ImageMatrix* src = Level(e, i);
  if (!mine || !theirs || !ref || !src || ref->width != src->width || ref->height != src->height) return 0;

  const double focal = e->dFocal / static_cast<double>(1 << kRefineLevel);
  double start[9], R[9];
  RSE_MTMMatrixToArray(start, mine->dRot);
  RSE_MTMMatrixToArray(R, start);
  int32_t valid = 0;
  if (GAT_ESMAlign_run(ref, nullptr, src, R, focal, kRefineIterations, &valid, e->pStagePool) != 0 || !valid)
    return 0;
  for (double v : R)
    if (!std::isfinite(v)) return 0;
  double before = 0.0, after = 0.0;
  if (!GatAlignResidualPair(ref, src, start, R, focal, e->pStagePool, &before, &after) || !(after < before)) return 0;

  // R carries j's rays to i's; the link rotation carries i's onto j's.
  double rel[9], global[9];
  RSE_MTMMatrixTranspose(rel, R);
  RSE_MTMMatrixToArray(mine->dRot, R);
  RSE_MTMMatrixToArray(theirs->dRot, rel);
  RSE_MTMMatrixMultiple(global, e->pFrames[j].dRotGlobal, rel);
  RSE_MTMMatrixToArray(e->pFrames[i].dRotGlobal, global);
  RSE_MTMMatrixToArray(own->dRotGlobal, global);
  return 1;
}

extern "C" {

LUMI_API void RSE_TestSetAlignRefinement(int32_t on) { g_refine.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

}  // extern "C"
