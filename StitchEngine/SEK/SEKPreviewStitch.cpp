// The capture target grid and frame selection: each offered frame's rotation becomes angles
// relative to the first frame, which place it on a ring and a cell of the grid; the guide
// keeps up to four next targets and the cell of every selected frame.
#include <cmath>
#include <cstdint>

#include "SEKEngine.h"
#include "SEKStages.h"
#include "mmem.h"

// Tracks which directions of a panorama have been captured and which to aim at next.
// RSE_PSMCalcTargetPointersCircle has to fill the grid first. NPRS_SelectFrames then turns each
// rotation into angles, unwraps them against the previous frame's, and lets
// RSE_PSMGetTargetPointers update the cell states, the guide's target list and the frame's record.
// That list is split in two: the guide holds the directions, the grid's next table holds the cell
// and ring of the same slot. RSE_PSMOutputCartCoords works from the rotation that the latest
// selection left in the engine. Status codes are 0 for success, 2 for a rejected argument and 4
// for missing memory or tables.
#define RSE_UNIT "StitchEngine/SEK/SEKPreviewStitch"
#include "SEKLog.h"

namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr float kPiF = 3.14159265f;
constexpr double kPi = 3.14159265358979323846;

// A non-null table of rows must have all nRings entries set, to a row or to null, because each one
// is read here. The rows go before the tables that hold them. The pointers end up null while
// nRings stays, so a second call finds no rows to walk.
void FreeGrid(MemMgrEx* pool, RseTargetGrid* g) {
  for (int32_t r = 0; r < g->nRings; ++r) {
    if (g->pAngles) MMemFree_EX(pool, g->pAngles[r]);
    if (g->pDirs) MMemFree_EX(pool, g->pDirs[r]);
    if (g->pStates) MMemFree_EX(pool, g->pStates[r]);
  }
  MMemFree_EX(pool, g->pAngles);
  MMemFree_EX(pool, g->pDirs);
  MMemFree_EX(pool, g->pStates);
  MMemFree_EX(pool, g->pCounts);
  MMemFree_EX(pool, g->pSteps);
  g->pAngles = g->pDirs = nullptr;
  g->pStates = nullptr;
  g->pCounts = nullptr;
  g->pSteps = nullptr;
}

// Brings an angle into [lo, lo + 2 pi) by whole turns; values no loop can reach become 0.
float WrapAngle(float v, float lo) {
  // The 1000 radian limit keeps the loops below to about 160 turns. An infinity would never leave
  // them, and a NaN would pass through both, since its comparisons are false.
  if (!std::isfinite(v) || std::fabs(v) > 1000.0f) return 0.0f;
  while (v < lo) v += kTwoPiF;
  while (v >= lo + kTwoPiF) v -= kTwoPiF;
  return v;
}

// The ring is tested before the cell because it indexes pCounts.
bool CellOk(const RseTargetGrid* g, int32_t cell, int32_t ring) {
  return ring >= 0 && ring < g->nRings && cell >= 0 && cell < g->pCounts[ring];
}

// Writes both halves of slot k together, so that an index such as nCurrTarget is valid for dDirs
// and next alike. A fifth target is dropped without notice, and duplicates are for the caller to
// prevent.
void AppendNext(RseGuideRecord* guide, RseTargetGrid* g, int32_t cell, int32_t ring) {
  const int32_t k = guide->nNextTargets;
  if (k >= 4) return;
  for (int c = 0; c < 3; ++c) guide->dDirs[k][c] = g->pDirs[ring][3 * cell + c];
  g->next[k][0] = cell;
  g->next[k][1] = ring;
  guide->nNextTargets = k + 1;
}

}  // namespace

extern "C" {

// Both forms give a vector of length |fRadius|, and angles 0, 0 give (0, 0, -fRadius). They differ
// in which angle turns the full circle: the second, about the y axis, when bVertical is set,
// otherwise the first, about the x axis. The other angle tilts the direction towards that axis.
LUMI_API void PSM_AnglesToPoint(int32_t bVertical, float pOut[3], float fRadius, float fFirst, float fSecond) {
  if (!pOut) return;
  const double R = fRadius, a = fFirst, b = fSecond;
  if (bVertical) {
    pOut[0] = static_cast<float>(R * std::cos(a) * std::sin(b));
    pOut[1] = static_cast<float>(R * std::sin(a));
    pOut[2] = static_cast<float>(-R * std::cos(a) * std::cos(b));
  } else {
    pOut[0] = static_cast<float>(R * std::sin(b));
    pOut[1] = static_cast<float>(R * std::cos(b) * std::sin(a));
    pOut[2] = static_cast<float>(-R * std::cos(b) * std::cos(a));
  }
}

// The grid must not own tables on entry, since its pointers are overwritten without being freed.
// If an allocation fails, everything obtained so far is released and 4 is returned.
LUMI_API int32_t RSE_PSMCalcTargetPointersCircle(MemMgrEx* pool, int32_t bVertical, float fVertAngle,
                                                 float fHorzAngle, float fRadius, RseTargetGrid* grid) {
  if (!grid) return 2;
  RseTargetGrid& g = *grid;
  g.nRings = bVertical ? 5 : 7;
  g.nMidRing = bVertical ? 2 : 3;
  g.nMidCount = bVertical ? 20 : 16;
  // The steps close the circle exactly once: 20 x 0.31415927 and 16 x 0.39269909 are both 2 pi.
  g.fMidStep = bVertical ? 0.31415927f : 0.39269909f;
  // The divisor equals nMidRing, so the outermost rings lie at plus and minus the full angle. With
  // fVertAngle 0.9 and seven rings, the step is 0.3 and the rings run from -0.9 to 0.9.
  g.fRingStep = bVertical ? fHorzAngle / 2 : fVertAngle / 3;
  g.fRadius = fRadius;
  g.pCounts = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(g.nRings) * sizeof(int32_t)));
  g.pSteps = static_cast<float*>(MMemAlloc_EX(pool, static_cast<uint32_t>(g.nRings) * sizeof(float)));
  const uint32_t tableBytes = static_cast<uint32_t>(g.nRings) * sizeof(float*);
  g.pAngles = static_cast<float**>(MMemAlloc_EX(pool, tableBytes));
  g.pDirs = static_cast<float**>(MMemAlloc_EX(pool, tableBytes));
  g.pStates = static_cast<uint8_t**>(MMemAlloc_EX(pool, static_cast<uint32_t>(g.nRings) * sizeof(uint8_t*)));
  bool ok = g.pCounts && g.pSteps && g.pAngles && g.pDirs && g.pStates;
  if (ok) {
    // Every row pointer is nulled before the first row is allocated, so that FreeGrid reads no
    // uninitialised entry if a later allocation fails.
    for (int32_t r = 0; r < g.nRings; ++r) g.pAngles[r] = g.pDirs[r] = nullptr, g.pStates[r] = nullptr;
    for (int32_t r = 0; r < g.nRings; ++r) {
      // Rings other than the middle one have a single cell at angle 0. Their step of a whole turn
      // makes every position on the ring resolve to that cell.
      g.pCounts[r] = r == g.nMidRing ? g.nMidCount : 1;
      g.pSteps[r] = r == g.nMidRing ? g.fMidStep : kTwoPiF;
      const uint32_t n = static_cast<uint32_t>(g.pCounts[r]);
      // 12 bytes are three floats per cell.
      g.pAngles[r] = static_cast<float*>(MMemAlloc_EX(pool, n * 12));
      g.pDirs[r] = static_cast<float*>(MMemAlloc_EX(pool, n * 12));
      g.pStates[r] = static_cast<uint8_t*>(MMemAlloc_EX(pool, n));
      if (!g.pAngles[r] || !g.pDirs[r] || !g.pStates[r]) {
        ok = false;
        break;
      }
      MMemSet(g.pStates[r], 0, n);
    }
  } else {
    // Tables that exist but were never filled must not be walked by the release.
    if (g.pAngles) MMemFree_EX(pool, g.pAngles), g.pAngles = nullptr;
    if (g.pDirs) MMemFree_EX(pool, g.pDirs), g.pDirs = nullptr;
    if (g.pStates) MMemFree_EX(pool, g.pStates), g.pStates = nullptr;
  }
  if (!ok) {
    FreeGrid(pool, &g);
    return 4;
  }
  for (int32_t r = 0; r < g.nRings; ++r) {
    const float e = static_cast<float>(r - g.nMidRing) * g.fRingStep;
    for (int32_t j = 0; j < g.pCounts[r]; ++j) {
      const float s = static_cast<float>(j) * g.pSteps[r];
      float* ang = g.pAngles[r] + 3 * j;
      // The angle along the ring goes where PSM_AnglesToPoint expects the full turn. In the
      // non-vertical grid, cell 4 of the middle ring has s = 1.5708 and e = 0, which gives about
      // (0, fRadius, 0).
      ang[0] = bVertical ? e : s;
      ang[1] = bVertical ? s : e;
      ang[2] = 0.0f;
      PSM_AnglesToPoint(bVertical, g.pDirs[r] + 3 * j, g.fRadius, ang[0], ang[1]);
    }
  }
  uint8_t* mid = g.pStates[g.nMidRing];
  // State 0 is a cell not reached yet, 1 a neighbour of a captured cell that can be offered as a
  // target, and 2 a captured cell. Cell 0 starts as captured, with its neighbours on both sides of
  // the closed ring open.
  mid[0] = 2;
  mid[1] = 1;
  mid[g.nMidCount - 1] = 1;
  for (auto& nx : g.next) nx[0] = nx[1] = 0;
  // Slot 0 names the starting cell, which the first selected frame looks up through nCurrTarget =
  // 0.
  g.next[0][0] = 0;
  g.next[0][1] = g.nMidRing;
  return 0;
}

LUMI_API int32_t RSE_PSMFreeTargetPointCircle(MemMgrEx* pool, RseTargetGrid* grid) {
  if (grid) FreeGrid(pool, grid);
  return 0;
}

// Moves the first two angles by at most one turn so that they continue from pPrev, and copies the
// third as it is. With 3.1 before and -3.1 now, the difference of 6.2 exceeds pi and the result is
// 3.183. The local copy allows pOut to be the same array as an input.
LUMI_API void RSE_SFMModifyAngleBorder(float pOut[3], const float pPrev[3], const float pCurr[3]) {
  if (!pOut || !pPrev || !pCurr) return;
  float out[3] = {pCurr[0], pCurr[1], pCurr[2]};
  for (int k = 0; k < 2; ++k) {
    const double d = static_cast<double>(pPrev[k]) - static_cast<double>(pCurr[k]);
    if (d > kPi) out[k] = pCurr[k] + kTwoPiF;
    if (d < -kPi) out[k] = pCurr[k] - kTwoPiF;
  }
  for (int k = 0; k < 3; ++k) pOut[k] = out[k];
}

// The result becomes the previous value for the next call, so frames have to arrive in capture
// order. No averaging takes place; only jumps across the half turn are removed.
LUMI_API void RSE_SFMSmoothInputAngle(NprsEngine* engine, const float pAngles[3], const float pRef[3],
                                      float pOut[3]) {
  if (!engine || !pAngles || !pRef || !pOut) return;
  const float d[3] = {pAngles[0] - pRef[0], pAngles[1] - pRef[1], pAngles[2] - pRef[2]};
  RSE_SFMModifyAngleBorder(engine->fRelAngles, engine->fPrevRelAngles, d);
  for (int k = 0; k < 3; ++k) {
    engine->fPrevRelAngles[k] = engine->fRelAngles[k];
    pOut[k] = engine->fRelAngles[k];
  }
}

// Must run before nImageCount is raised, because the old count is this frame's index into both
// pSelects and frameCells. That is why it is checked against two limits.
LUMI_API int32_t RSE_PSMGetTargetPointers(RseGuideRecord* guide, RseTargetGrid* grid, int32_t bSelected,
                                          const float rel[3], NprsEngine* engine) {
  if (!grid) return 4;
  RseTargetGrid& g = *grid;
  if (!g.pCounts || !g.pSteps || !g.pStates || !g.pDirs) return 4;
  if (!guide || !rel || !engine || !engine->pSelects) return 2;
  const int32_t n = engine->nImageCount;
  if (n < 0 || n >= RSE_MAX_FRAMES || n >= engine->nMaxImageCount) return 2;

  const bool vertical = engine->bVertical != 0;
  const float e = WrapAngle(vertical ? rel[0] : -rel[1], -kPiF);
  // A start at 0 keeps p non-negative, so that adding 0.5 and truncating rounds to the nearest
  // cell.
  const float s = WrapAngle(vertical ? rel[1] : rel[0], 0.0f);
  int32_t ring = g.nMidRing;
  if (g.fRingStep > 0.0f) {
    // A tiny lens angle makes the quotient huge (or infinite): anything past the grid is clamped.
    const float q = std::fabs(e) / g.fRingStep + 0.5f;
    const int32_t steps = q < static_cast<float>(g.nRings) ? static_cast<int32_t>(q) : g.nRings;
    // In the seven-ring grid with a step of 0.3, e = 0.35 gives q = 1.67, one step, ring 4.
    ring = e >= 0.0f ? g.nMidRing + steps : g.nMidRing - steps;
  }
  if (ring < 0) ring = 0;
  if (ring > g.nRings - 1) ring = g.nRings - 1;
  const float p = s / g.pSteps[ring];
  int32_t cell = static_cast<int32_t>(p + 0.5f);
  // The last half step of the turn belongs to cell 0: with 16 cells, s = 6.1 gives p = 15.53,
  // which rounds to 16.
  if (cell >= g.pCounts[ring]) cell = 0;

  NprsSelectRecord& sel = engine->pSelects[n];
  if (bSelected) {
    const int32_t t = guide->nCurrTarget;
    // A frame taken for a current target is booked on that target's cell, even if its angles round
    // to another one.
    if (t >= 0 && t < 4 && CellOk(&g, g.next[t][0], g.next[t][1])) {
      cell = g.next[t][0];
      ring = g.next[t][1];
    }
    if (n > 0) {
      // Keeps the target list as it stood before this frame changes it. The first frame has no
      // earlier list to keep.
      sel.nSavedNextTargets = guide->nNextTargets;
      for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 3; ++c) sel.dSavedDirs[k][c] = guide->dDirs[k][c];
        sel.nSavedNext[k][0] = g.next[k][0];
        sel.nSavedNext[k][1] = g.next[k][1];
      }
    }
  }
  sel.nCell = cell;
  sel.nRing = ring;
  guide->frameCells[n][0] = cell;
  guide->frameCells[n][1] = ring;
  // From here -1 means that no target is being aimed at, and every early return below leaves it
  // so.
  guide->nCurrTarget = -1;

  const int32_t count = g.pCounts[ring];
  uint8_t* states = g.pStates[ring];
  const int32_t right = cell + 1 < count ? cell + 1 : 0;
  const int32_t left = cell > 0 ? cell - 1 : count - 1;
  int32_t candidate = -1;
  // A frame that was not selected has no effect on the targets in an unreached cell. In an open
  // cell it makes that cell the candidate, without marking it captured.
  if (!bSelected && states[cell] == 0) return 0;
  if (!bSelected && states[cell] == 1) {
    candidate = cell;
  } else {
    states[cell] = 2;
    if (states[right] == 0) states[right] = 1;
    if (states[left] == 0) states[left] = 1;
    guide->nNextTargets = 0;
    if (states[right] == 1) AppendNext(guide, &g, right, ring);
    // The left != right test keeps a ring with two cells from listing the same neighbour twice.
    if (states[left] == 1 && left != right) AppendNext(guide, &g, left, ring);
    // The offset from the cell centre, in steps, is taken from the rounded p and not from cell,
    // which may have wrapped to 0. For p = 15.7 this gives -0.3 and points to the left neighbour,
    // cell 15. Offsets up to 0.1 count as centred and choose no target.
    const float f = p - static_cast<float>(static_cast<int32_t>(p + 0.5f));
    if (std::fabs(f) <= 0.1f) return 0;
    if (f < -0.1f && states[left] == 1)
      candidate = left;
    else if (f > 0.1f && states[right] == 1)
      candidate = right;
    else
      return 0;
  }
  if (guide->nNextTargets == 0) {
    AppendNext(guide, &g, candidate, ring);
    guide->nCurrTarget = 0;
    return 0;
  }
  // nCurrTarget must be a slot of the list, so the candidate is searched for first and appended
  // only if absent. With four other targets listed, it stays -1.
  for (int32_t m = 0; m < guide->nNextTargets && m < 4; ++m)
    if (g.next[m][0] == candidate && g.next[m][1] == ring) {
      guide->nCurrTarget = m;
      return 0;
    }
  if (guide->nNextTargets < 4) {
    AppendNext(guide, &g, candidate, ring);
    guide->nCurrTarget = guide->nNextTargets - 1;
  }
  return 0;
}

LUMI_API int32_t NPRS_SelectFrames(NprsEngine* engine, int32_t nSelectMode, const float R[9], int32_t* pSelected,
                                   int32_t* pnImageCount, RseGuideRecord* guide) {
  if (!engine || !R || !pSelected || !pnImageCount || !guide) {
    RSE_LOG_FAIL("Null pointer");
    return 2;
  }
  // An earlier engine error makes this call report an unselected frame with status 0, leaving the
  // count and the guide unchanged.
  if (engine->nErrorCode != 0) {
    *pSelected = 0;
    return 0;
  }
  // The engine keeps this pointer after the call, so the record must outlive its use there.
  engine->pGuide = guide;
  engine->nSelectMode = nSelectMode;
  for (int k = 0; k < 9; ++k) engine->fCurrRot[k] = R[k];
  *pSelected = 1;

  // A rotation handed in single precision may step just outside the sine's range.
  auto asinClamped = [](double v) { return std::asin(v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v)); };
  float angles[3];
  if (engine->bVertical) {
    angles[0] = static_cast<float>(std::atan2(-static_cast<double>(R[7]), static_cast<double>(R[8])));
    angles[1] = static_cast<float>(std::atan2(-static_cast<double>(R[3]), static_cast<double>(R[0])));
    angles[2] = static_cast<float>(asinClamped(R[6]));
  } else {
    // These angles matter only relative to the first frame: an identity rotation gives atan2(-1,
    // 0) = -pi/2 here, which the subtraction of fRefAngles cancels.
    angles[0] = static_cast<float>(std::atan2(-static_cast<double>(R[4]), static_cast<double>(R[1])));
    angles[1] = static_cast<float>(std::atan2(static_cast<double>(R[6]), static_cast<double>(R[8])));
    angles[2] = static_cast<float>(asinClamped(R[7]));
  }
  double r[9];
  for (int k = 0; k < 9; ++k) r[k] = R[k];
  // The first frame defines the reference. Its relative angles come out as 0, which places it in
  // cell 0 of the middle ring.
  if (engine->nSelectCount == 0) {
    LockSynVariable(&engine->lock);
    engine->nImageCount = 0;
    UnLockSynVariable(&engine->lock);
    *pnImageCount = 0;
    guide->nCurrTarget = 0;
    RSE_MTMMatrixTranspose(engine->dRefRotInv, r);
    for (int k = 0; k < 3; ++k) {
      engine->fRelAngles[k] = engine->fPrevRelAngles[k] = 0.0f;
      engine->fRefAngles[k] = angles[k];
    }
  }
  ++engine->nSelectCount;
  RSE_MTMMatrixMultiple(engine->dCurrRot, engine->dRefRotInv, r);
  float rel[3];
  RSE_SFMSmoothInputAngle(engine, angles, engine->fRefAngles, rel);
  RSE_PSMGetTargetPointers(guide, &engine->grid, *pSelected, rel, engine);
  LockSynVariable(&engine->lock);
  // The count rises only after the frame's record is written under the old value: the first frame
  // fills slot 0 and leaves a count of 1.
  const int32_t n = engine->nImageCount + 1;
  engine->nImageCount = n;
  UnLockSynVariable(&engine->lock);
  *pnImageCount = n;
  return 0;
}

LUMI_API uint32_t RSE_SFMSqrt64(uint64_t value) {
  if (value >= (uint64_t{1} << 48)) {
    // The double root of the largest values rounds up to 2^32: keep it in range.
    const double r = std::sqrt(static_cast<double>(value));
    return r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
  }
  // Bit by bit, two bits of the value per step.
  uint64_t rem = value, root = 0, bit = uint64_t{1} << 46;
  while (bit > rem) bit >>= 2;
  // Each pass settles one bit of the root. For 10, bit starts at 4: rem becomes 6 and root 4, then
  // bit 1 leaves rem 1 and root 3. For 0, bit has already shifted down to 0 and the result is 0.
  while (bit != 0) {
    if (rem >= root + bit) {
      rem -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<uint32_t>(root);
}

LUMI_API int32_t RSE_PSMOutputCartCoords(RseGuideRecord* guide, int32_t bPrevious, int32_t, NprsEngine* engine) {
  if (!guide || !engine) return 2;
  // After a selection the count is one past the newest frame, so bPrevious addresses that frame's
  // slot. Without it the slot is the one the next frame will take.
  const int32_t n = engine->nImageCount - (bPrevious ? 1 : 0);
  if (n < 0 || n >= RSE_MAX_FRAMES || engine->nWidth <= 0) return 2;
  if (!guide->pFramePoints[n]) {
    // Allocated on first use and overwritten by later calls for the same slot. The memory comes
    // from the engine's pool and stays with the guide.
    guide->pFramePoints[n] = static_cast<double*>(MMemAlloc_EX(engine->pMemPool, 12 * sizeof(double)));
    if (!guide->pFramePoints[n]) {
      RSE_LOG_FAIL("no memory [%d]", static_cast<int>(12 * sizeof(double)));
      return 4;
    }
  }
  // Scales the focal length from nWidth to the reference width: 1000 at width 4000 becomes 500 at
  // width 2000.
  const double f = engine->dFocal * engine->nRefWidth / engine->nWidth;
  const double w = engine->nRefWidth / 2.0, h = engine->nRefHeight / 2.0;
  // The corners run row by row, not around the outline, and lie on the -z side like the grid
  // directions.
  const double corners[4][3] = {{-w, -h, -f}, {w, -h, -f}, {-w, h, -f}, {w, h, -f}};
  for (int c = 0; c < 4; ++c) RSE_MTMMatrixMultipleVector(guide->pFramePoints[n] + 3 * c, engine->dCurrRot, corners[c]);
  return 0;
}

LUMI_API int32_t RSE_PSMCopyImagePixels(ImageMatrix*, const ImageMatrix*, const ImageRect*) { return 2; }
LUMI_API int32_t RSE_PSMZoomOutPow2(int32_t*, ImageMatrix*, int32_t, int32_t, const ImageMatrix*, MemMgrEx*) {
  return 2;
}
LUMI_API int32_t RSE_SFMCalculateOffset_Angle(int32_t*, double*, int32_t, const float*, const float*, double) {
  return 2;
}
LUMI_API int32_t SFMRefineOffsets(NprsEngine*) { return 2; }
LUMI_API int32_t RSE_SFMSelectFrameRun_Angle(NprsEngine*, const float*, int32_t*) { return 2; }

}  // extern "C"
