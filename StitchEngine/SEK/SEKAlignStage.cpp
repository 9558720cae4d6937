// The alignment stage of the stitch: every frame goes into one row ordered by viewing angle,
// the coordinate transform gives the final rotations, each frame is linked to its predecessor
// with the relative rotation between them (and the row closed into a ring after a full turn),
// the brightness is corrected across the links, and the frame pyramids are released.
#include "SEKStages.h"
#include "lumi_stitch_weights.h"
#include "mmem.h"

// Turns the aligned frames into one linked row. RSE_SAMSetRelations drives the stage:
// SortOneColunm fills row 0 and gives each sorted frame its cell, the coordinate transform
// follows, and then frames are linked in row order. The row and its count are the shared state:
// the sort writes them and the linking loop reads them back after the transform. A failing
// transform ends the stage before linking, brightness correction and pyramid release.
#define RSE_UNIT "StitchEngine/SEK/SEKAlign"
#include "SEKLog.h"

// Exchange sort, ascending, indices moving with their angles; equal angles are not swapped
// against each other (the order is still not stable through a third entry).
void NprsSortByAngle(double* angle, int32_t* index, int32_t n) {
  // With angles {3, 1, 2} and indices {0, 1, 2}, i = 0 swaps the first two to give {1, 3, 2}, and
  // i = 1 swaps the last two, ending at {1, 2, 3} with indices {1, 2, 0}. Lists of zero or one
  // entry never enter the loop.
  for (int32_t i = 0; i + 1 < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (angle[i] > angle[j]) {
        const double a = angle[i];
        angle[i] = angle[j];
        angle[j] = a;
        const int32_t t = index[i];
        index[i] = index[j];
        index[j] = t;
      }
}

// Exactly one of the two projection flags is set, whatever non-zero value bVertical holds. The
// linking later reads bProjHorizontal to choose the link slot.
void NprsSetSweepFlags(NprsEngine* e) {
  e->bProjVertical = e->bVertical ? 1 : 0;
  e->bProjHorizontal = e->bVertical ? 0 : 1;
  e->nDirection = e->bVertical ? 1 : 0;
  e->nProjection = 1;
}

extern "C" {

// The sweep angle of the frame's optical axis, as the global alignment measures it.
LUMI_API double RSE_CalTheta(const double R[9], double focal, int32_t vertical) {
  return GAT_CalcRotationAngle(R, vertical, focal);
}

// Reports nothing to its caller: on a missing array or failed allocation it returns with the old
// row, count and sweep flags still in place.
LUMI_API void SortOneColunm(NprsEngine* e) {
  if (!e || !e->pFrames || !e->ppRows || !e->ppRows[0] || !e->pRowCounts || !e->pSelects) return;
  int32_t n = e->nImageCount;
  if (n > e->nMaxImageCount) n = e->nMaxImageCount;
  if (n <= 0) return;
  auto* angle = static_cast<double*>(MMemAlloc_EX(e->pMemPool, static_cast<uint32_t>(n) * sizeof(double)));
  auto* index = static_cast<int32_t*>(MMemAlloc_EX(e->pMemPool, static_cast<uint32_t>(n) * sizeof(int32_t)));
  if (!angle || !index) {
    MMemFree_EX(e->pMemPool, angle);
    MMemFree_EX(e->pMemPool, index);
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    angle[i] = RSE_CalTheta(e->pFrames[i].dRotGlobal, e->dFocal, e->bVertical);
    e->pFrames[i].dViewAngle = angle[i];
    index[i] = i;
  }
  NprsSortByAngle(angle, index, n);
  // The row and the cells are inverses of each other: an order of {2, 0, 1} puts frame 2 in cell
  // 0, frame 0 in cell 1 and frame 1 in cell 2.
  for (int32_t k = 0; k < n; ++k) {
    e->ppRows[0][k] = index[k];
    e->pSelects[index[k]].nCell = k;
  }
  MMemFree_EX(e->pMemPool, angle);
  MMemFree_EX(e->pMemPool, index);
  NprsSetSweepFlags(e);
  e->nLastRow = 0;
  e->nProjection = 1;
  e->pRowCounts[0] = n;
}

// Two cells are neighbours when they are one apart or sit at the two ends of the same ring: with
// 12 cells, 0 and 11 differ by 11 = C - 1. The ids a and b index the records unchecked.
LUMI_API int32_t SAMCheckPrevID(const NprsSelectRecord* selects, const RseTargetGrid* grid, int32_t a, int32_t b,
                                int32_t enable) {
  if (!enable || !selects || !grid || !grid->pCounts) return 0;
  const NprsSelectRecord& A = selects[a];
  const NprsSelectRecord& B = selects[b];
  if (A.nRing != B.nRing || A.nRing < 0 || A.nRing >= grid->nRings) return 0;
  const int32_t d = A.nCell > B.nCell ? A.nCell - B.nCell : B.nCell - A.nCell;
  const int32_t C = grid->pCounts[A.nRing];
  return (d == 1 || d == C - 1) ? 1 : 0;
}

// Returns 2 only when the row's ends lie in different rings. A closed ring and an open one both
// return 0, so callers learn of a closure from nLoopPartner.
LUMI_API int32_t SAMCheckFullCircle(NprsEngine* e, int32_t n, const int32_t* ids, int32_t rowLinkFlag) {
  if (!e || !ids || n <= 0 || !e->pFrames || !e->pSelects) return 0;
  const int32_t first = ids[0], last = ids[n - 1];
  if (e->pSelects[first].nRing != e->pSelects[last].nRing) return 2;
  NprsFrameRecord& f = e->pFrames[first];
  f.nLoopPartner = -1;
  const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(e->pGat, first);
  // Matched entries name their partners by position in the alignment's image list, so the frame
  // number has to be converted before comparing.
  const int32_t lastPos = GAT_FindImageIndex(e->pGat, last);
  if (!info || lastPos < 0) return 0;
  const int32_t entries = info->nMatched < GAT_MAX_MATCHED ? info->nMatched : GAT_MAX_MATCHED;
  bool found = false;
  for (int32_t k = 0; k < entries && !found; ++k) found = info->entries[k].nPartnerIndex == lastPos;
  if (!found) return 0;
  f.nLoopPartner = last;
  f.nLink[rowLinkFlag ? 0 : 1] = last;
  if (!e->bFullCircle && e->pSelects[first].nRing == e->grid.nMidRing) e->bFullCircle = 1;
  return 0;
}

// Selection sort by cell or by ring, depending on the flag. Ids {4, 7} with cells 5 and 2 become
// {7, 4}.
LUMI_API void SAMSortRowByGrid(int32_t* ids, const NprsSelectRecord* selects, int32_t n, int32_t rowLinkFlag) {
  if (!ids || !selects) return;
  auto key = [&](int32_t id) { return rowLinkFlag ? selects[id].nCell : selects[id].nRing; };
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t m = i;
    for (int32_t j = i + 1; j < n; ++j)
      if (key(ids[j]) < key(ids[m])) m = j;
    const int32_t t = ids[i];
    ids[i] = ids[m];
    ids[m] = t;
  }
}

LUMI_API int32_t RSE_SAMSetRelations(NprsEngine* e) {
  if (!e || e->nImageCount <= 0) return 0;
  SortOneColunm(e);
  const int32_t code = RSE_CTMCoordinateTransformRun(e);
  if (code != 0) {
    RSE_LOG_FAIL("wrong");
    return code;
  }
  const int32_t* ids = e->ppRows[0];
  const int32_t n = e->pRowCounts[0];
  const int32_t rowFlag = e->bProjHorizontal;
  // Slot 0 holds the horizontal link and slot 1 the vertical one; the block match uses the same
  // numbering.
  const int32_t rowSlot = rowFlag ? 0 : 1, crossSlot = 1 - rowSlot;
  bool link = true;
  if (n > 0) {
    e->pFrames[ids[0]].nLink[crossSlot] = -1;
    // Only a row with as many frames as the middle ring has cells can close. A result of 2 also
    // switches off the linking loop below.
    if (n == e->grid.nMidCount && SAMCheckFullCircle(e, n, ids, rowFlag) == 2) link = false;
  }
  for (int32_t i = 1; link && i < n; ++i) {
    const int32_t cur = ids[i], prev = ids[i - 1];
    NprsFrameRecord& fc = e->pFrames[cur];
    // A link that is already set is kept together with its rotation; only empty slots are filled,
    // and only between neighbouring cells.
    if (fc.nLink[rowSlot] == -1 && SAMCheckPrevID(e->pSelects, &e->grid, cur, prev, 1)) {
      fc.nLink[rowSlot] = prev;
      int32_t pos = -1;
      const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(e->pGat, cur);
      if (info && RSE_GAT_SearchPair(e->pGat, &pos, cur, GAT_FindImageIndex(e->pGat, prev)) && pos >= 0) {
        RSE_MTMMatrixTranspose(fc.dRotRel[rowSlot], info->entries[pos].dRot);
      } else {
        // Without a matched entry the link comes from the global rotations: the transpose of a
        // rotation is its inverse, so prev^T * cur carries the current frame's rays onto the
        // predecessor's.
        double t[9];
        RSE_MTMMatrixTranspose(t, e->pFrames[prev].dRotGlobal);
        RSE_MTMMatrixMultiple(fc.dRotRel[rowSlot], t, fc.dRotGlobal);
      }
    }
    fc.nLink[crossSlot] = -1;
  }
  RSE_BCMBrightnessCorrectRun(e);
  // The release comes last, and both limits keep the loop within the processed frames and the
  // frame array.
  for (int32_t i = 0; i < e->nProcessed && i < e->nMaxImageCount; ++i) NprsReleaseFramePyramid(e, i);
  return 0;
}

LUMI_API int32_t RSE_SAMStitchAlignOneRun(NprsEngine* e) { return RSE_SAMStitchAlignOneRun_GlobalAlign(e); }
LUMI_API int32_t SAMStitchAlignOneRun_old(NprsEngine* e) { return RSE_SAMStitchAlignOneRun_GlobalAlign(e); }

}  // extern "C"
