// Refinement of a matched frame's rotation from the pixels: the point match on whole level-2
// pixels leaves a few tenths of a degree per link, which the photometric alignment of the two
// frames' pyramid images removes. The foreground rotation keeps the point estimate (a
// whole-frame alignment follows the background, not the person in front of it).
#include <atomic>
#include <cmath>

#include "SEKAlignRefine.h"
#include "SEKTesting.h"
#include "lumi_stitch_library.h"

namespace {

std::atomic<int32_t> g_refine{1};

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

const ImageMatrix* Level(const NprsEngine* e, int32_t k, int32_t level) {
  const ImageMatrix* const* pyr = e->pFrames[k].pPyramid;
  if (!pyr || e->nPyramidLevels <= level) return nullptr;
  const ImageMatrix* m = pyr[level];
  return m && m->plane[0] ? m : nullptr;
}

// The photometric alignment of frame i (source) on frame j (reference) on one pyramid level,
// from `start` (j's rays to i's); true with R when it lowers the residual.
bool RefineOnLevel(NprsEngine* e, int32_t i, int32_t j, int32_t level, const double* start, double* R) {
  const ImageMatrix* ref = Level(e, j, level);
  const ImageMatrix* src = Level(e, i, level);
  if (!ref || !src || ref->width != src->width || ref->height != src->height) return false;
  const double focal = e->dFocal / static_cast<double>(1 << level);
  RSE_MTMMatrixToArray(R, start);
  int32_t valid = 0;
  if (GAT_ESMAlign_run(ref, nullptr, src, R, focal, kRefineIterations, &valid, e->pStagePool) != 0 || !valid)
    return false;
  for (int k = 0; k < 9; ++k)
    if (!std::isfinite(R[k])) return false;
  double before = 0.0, after = 0.0;
  return GatAlignResidualPair(ref, src, start, R, focal, e->pStagePool, &before, &after) && after < before;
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
  if (!mine || !theirs) return 0;

  // Level 2 first; level 1, four times the cost, only where level 2 ends no better than the
  // points (an object that moved in the overlap can pull the quarter-size alignment away).
  double start[9], R[9];
  RSE_MTMMatrixToArray(start, mine->dRot);
  if (!RefineOnLevel(e, i, j, 2, start, R) && !RefineOnLevel(e, i, j, 1, start, R)) return 0;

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
