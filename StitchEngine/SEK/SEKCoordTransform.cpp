// The coordinate transform of the stitch: every frame's projection rotation (relative to the
// middle frame in one-sided sweeps, clamped) and its Q12 form; a full ring of frames is
// closed by spreading the drift over the frames and the focal length is searched again.
#include <cmath>
#include <cstdint>

#include "SEKEngine.h"
#include "mmem.h"

// Derives each frame's projection rotation from its global rotation and stores the result in Q12
// for later use. Both entry points run Begin, which checks row 0 and snapshots the rotations, then
// the one-sided re-expression and the ring closing, then End, and finally clamp and convert. They
// differ in the order of the two middle steps and in what they clamp and convert. Closing must run
// between Begin and End, because it reads the snapshot in pSavedRot. It changes dRotGlobal and
// dFocal, while nRotGlobalQ12 is taken from dRotProject.
#define RSE_UNIT "StitchEngine/SEK/SEKCoordTransform"
#include "SEKLog.h"

namespace {

inline int32_t ToQ12(double v) {
  const double q = v * 4096.0;
  // The negated comparison also catches NaN, which would fail both plain range tests and reach a
  // cast that is undefined for it.
  if (!(q > -2147483648.0)) return INT32_MIN;
  if (q >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(q);
}

// Checks the row and saves every frame's global rotation; projection rotations start as the
// global ones.
int32_t Begin(NprsEngine* e, int32_t* n) {
  if (!e || !e->pFrames || !e->pRowCounts || !e->ppRows || !e->ppRows[0]) return 2;
  const int32_t count = e->nImageCount;
  // Only a single row that holds all the images is accepted, so n serves both as row length and as
  // frame count later on.
  if (e->nLastRow != 0 || e->pRowCounts[0] != count || count < 1 || count > e->nMaxImageCount) return 2;
  const int32_t* ids = e->ppRows[0];
  // The ids index pFrames from here on without another check.
  for (int32_t j = 0; j < count; ++j)
    if (ids[j] < 0 || ids[j] >= e->nMaxImageCount) return 2;
  // Laid out by frame index, not by position in the row; the ring closing reads it as saved + 9 *
  // frame.
  e->pSavedRot = static_cast<double*>(MMemAlloc_EX(e->pMemPool, static_cast<uint32_t>(count) * 9 * sizeof(double)));
  if (!e->pSavedRot) {
    RSE_LOG_FAIL("no memory [%d]", static_cast<int>(count * 9 * sizeof(double)));
    return 4;
  }
  for (int32_t k = 0; k < count; ++k) RSE_MTMMatrixToArray(e->pSavedRot + 9 * k, e->pFrames[k].dRotGlobal);
  for (int32_t j = 0; j < count; ++j) {
    NprsFrameRecord& f = e->pFrames[ids[j]];
    RSE_MTMMatrixToArray(f.dRotProject, f.dRotGlobal);
  }
  *n = count;
  // After success the caller owes an End on every path; after a failure there is no new snapshot
  // to free.
  return 0;
}

void End(NprsEngine* e) {
  MMemFree_EX(e->pMemPool, e->pSavedRot);
  // The closing tests this pointer to choose its fallback, so it must not dangle.
  e->pSavedRot = nullptr;
}

// One-sided sweeps: every projection rotation relative to frame n / 2.
int32_t ReexpressOneSided(NprsEngine* e, int32_t n) {
  double inv[9];
  // Taken before the loop, because the loop overwrites frame n / 2 as well. With n = 5 the
  // reference is frame 2, which itself ends up as the identity.
  const int32_t ok = RSE_MTMMatrixInverte3x3(inv, e->pFrames[n / 2].dRotProject);
  // A failed inversion counts only for one-sided sweeps; otherwise the rotations stay as they are.
  if (!e->bOneSided) return 0;
  if (ok != 0) return 2;
  for (int32_t k = 0; k < n; ++k) {
    double* r = e->pFrames[k].dRotProject;
    RSE_MTMMatrixMultiple(r, inv, r);
  }
  return 0;
}

void MaybeCloseRing(NprsEngine* e, int32_t n) {
  const RseTargetGrid& g = e->grid;
  if (!g.pCounts || g.nMidRing < 0 || g.nMidRing >= g.nRings) return;
  // A sweep counts as a full circle when it has exactly as many frames as the middle ring has
  // targets. The flag is set before the closing runs and stays set whatever that returns.
  if (n == g.pCounts[g.nMidRing]) {
    e->bFullCircle = 1;
    CTMCloseFullCircle(e);
  }
}

int32_t RingOf(const NprsEngine* e, int32_t k) { return e->pSelects ? e->pSelects[k].nRing : -1; }

}  // namespace

extern "C" {

LUMI_API void RSE_CTMMatrixFixedPoint(int32_t out[9], const double in[9]) {
  if (!out || !in) return;
  for (int k = 0; k < 9; ++k) out[k] = ToQ12(in[k]);
}

LUMI_API int32_t CTMCoordinateTransformHorz(NprsEngine* e) {
  int32_t n = 0;
  const int32_t code = Begin(e, &n);
  if (code != 0) return code;
  // Here the re-expression comes before the ring closing; the other direction does it the other
  // way round.
  if (ReexpressOneSided(e, n) != 0) {
    End(e);
    return 2;
  }
  MaybeCloseRing(e, n);
  End(e);
  const int32_t* ids = e->ppRows[0];
  for (int32_t j = 0; j < n; ++j) {
    NprsFrameRecord& f = e->pFrames[ids[j]];
    // Every frame is clamped, the first one too, and before the conversion, so that the Q12 form
    // holds the clamped values.
    RSE_MTMMatrixVerify(f.dRotProject);
    RSE_CTMMatrixFixedPoint(f.nRotGlobalQ12, f.dRotProject);
  }
  return 0;
}

LUMI_API int32_t RSE_CTMCoordinateTransformRun(NprsEngine* e) {
  if (!e) return 2;
  if (e->nDirection == 0) return CTMCoordinateTransformHorz(e);
  int32_t n = 0;
  const int32_t code = Begin(e, &n);
  if (code != 0) return code;
  MaybeCloseRing(e, n);
  if (ReexpressOneSided(e, n) != 0) {
    End(e);
    return 2;
  }
  End(e);
  const int32_t* ids = e->ppRows[0];
  // The first frame of the row is not clamped.
  for (int32_t j = 1; j < n; ++j) RSE_MTMMatrixVerify(e->pFrames[ids[j]].dRotProject);
  for (int32_t j = 0; j < n; ++j) {
    NprsFrameRecord& f = e->pFrames[ids[j]];
    RSE_CTMMatrixFixedPoint(f.nRotGlobalQ12, f.dRotProject);
    // Only this direction fills nRotFgQ12; the horizontal path leaves it alone.
    RSE_CTMMatrixFixedPoint(f.nRotFgQ12, f.dRotFg);
  }
  return 0;
}

// Re-chains the ring backwards from its last frame, then blends the new rotations with the old
// ones and refits the focal length. The exits with 2 or 4 all come before the first rotation is
// written, so a failure leaves the frames unchanged.
LUMI_API int32_t CTMCloseFullCircle(NprsEngine* e) {
  if (!e || !e->pFrames || !e->pRowCounts || !e->ppRows || !e->ppRows[0] || !e->pSelects) return 2;
  const int32_t n = e->pRowCounts[0];
  if (n < 2 || n > e->nMaxImageCount || !e->pGat) return 2;
  MemMgrEx* pool = e->pMemPool;
  double* kept = static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * 9 * sizeof(double)));
  // Tried only when the first allocation succeeded, so the one test below covers both.
  int32_t* keptIds = kept ? static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * 4)) : nullptr;
  if (!keptIds) {
    MMemFree_EX(pool, kept);
    return 4;
  }
  auto done = [&](int32_t code) {
    MMemFree_EX(pool, keptIds);
    MMemFree_EX(pool, kept);
    return code;
  };
  GatHandle* gat = e->pGat;
  NprsFrameRecord* fr = e->pFrames;
  const double* saved = e->pSavedRot;
  const int32_t m = (e->grid.nRings - 1) / 2;
  auto infoOf = [gat](int32_t k) -> GatImageInfo* {
    const int32_t idx = GAT_FindImageIndex(gat, k);
    return idx >= 0 ? gat->pImages->pInfos[idx] : nullptr;
  };

  int32_t A = -1;
  // The anchor is the highest-numbered frame on the middle ring. Index 0 is excluded here and in
  // the walk below, so frame 0 keeps its rotation.
  for (int32_t k = n - 1; k >= 1; --k)
    if (RingOf(e, k) == m) {
      A = k;
      break;
    }
  GatImageInfo* ia = A >= 0 ? infoOf(A) : nullptr;
  if (!ia) return done(2);
  const GatMatchedEntry* toP = nullptr;
  const int32_t entriesA = ia->nMatched < GAT_MAX_MATCHED ? ia->nMatched : GAT_MAX_MATCHED;
  for (int32_t k = 0; k < entriesA; ++k) {
    const GatMatchedEntry& en = ia->entries[k];
    // The lowest-numbered partner lies across the gap: if frame 7 is matched with 6 and 0, the
    // entry for 0 is taken.
    if (en.nRole == 1 && en.nPartnerIndex >= 0 && en.nPartnerIndex < e->nMaxImageCount &&
        (!toP || en.nPartnerIndex < toP->nPartnerIndex))
      toP = &en;
  }
  if (!toP) return done(2);

  // The anchor re-chained from its partner across the ring's gap.
  RSE_MTMMatrixToArray(kept + 9 * (n - 1), fr[A].dRotGlobal);
  keptIds[n - 1] = A;
  double t[9], u[9];
  // An entry's dRot satisfies partner = own * dRot, as the walk below uses it; going from partner
  // to own needs the inverse, which for a rotation is the transpose.
  RSE_MTMMatrixTranspose(t, toP->dRot);
  RSE_MTMMatrixMultiple(fr[A].dRotGlobal, fr[toP->nPartnerIndex].dRotGlobal, t);

  // Walk back along the ring, re-chaining every frame from its successor.
  int32_t cur = A;
  // Fills slots n - 2 down to 1; slot 0 is never written, and the blend below does not read it.
  for (int32_t step = 0; step < n - 2; ++step) {
    int32_t prev = cur;
    if (cur - 1 != 0)
      for (int32_t k = cur - 1; k >= 1; --k)
        if (RingOf(e, k) == m) {
          prev = k;
          break;
        }
    const GatImageInfo* ic = infoOf(cur);
    const GatMatchedEntry* toB = nullptr;
    const int32_t entriesC = ic ? (ic->nMatched < GAT_MAX_MATCHED ? ic->nMatched : GAT_MAX_MATCHED) : 0;
    for (int32_t k = 0; k < entriesC; ++k) {
      const GatMatchedEntry& en = ic->entries[k];
      // Picks the closest partner below cur, the one most likely to be the previous ring frame.
      if (en.nRole == 1 && en.nPartnerIndex < cur && (!toB || en.nPartnerIndex > toB->nPartnerIndex)) toB = &en;
    }
    const int32_t slot = n - 2 - step;
    // The old rotation must be kept before the chaining overwrites it, since the blend needs both.
    RSE_MTMMatrixToArray(kept + 9 * slot, fr[prev].dRotGlobal);
    keptIds[slot] = prev;
    if (toB && prev == toB->nPartnerIndex) {
      RSE_MTMMatrixMultiple(fr[prev].dRotGlobal, fr[cur].dRotGlobal, toB->dRot);
    } else if (saved) {
      // Without a direct match, the correction cur received (new * old transposed) is applied to
      // prev's saved rotation, which preserves the relative rotation the two had before closing.
      RSE_MTMMatrixTranspose(t, saved + 9 * cur);
      RSE_MTMMatrixMultiple(u, fr[cur].dRotGlobal, t);
      RSE_MTMMatrixMultiple(fr[prev].dRotGlobal, u, saved + 9 * prev);
    } else {
      RSE_MTMMatrixToArray(fr[prev].dRotGlobal, fr[cur].dRotGlobal);
    }
    cur = prev;
  }

  // Spread the correction: the anchor keeps nearly all of it, the start of the ring nearly none.
  for (int32_t s = 0; s <= n - 2; ++s) {
    const int32_t j = n - 1 - s;
    const int32_t k = keptIds[j];
    double* g = fr[k].dRotGlobal;
    // The weights sum to n. With n = 5 the anchor mixes new and old 4 : 1, and the last slot
    // visited 1 : 4.
    RSE_MTMMatrixLinear(g, g, static_cast<double>(n - 1 - s), kept + 9 * j, static_cast<double>(s + 1));
    // A weighted sum of two rotations is in general no rotation, so it is normalized before use
    // and before the copy into the match data.
    RSE_MTMMatrixNormalize(g);
    if (GatImageInfo* info = infoOf(k)) RSE_MTMMatrixToArray(info->dRotGlobal, g);
  }
  // The scratch buffers are finished with here; the focal search needs only the blended rotations.
  done(0);

  // Focal search over the neighbours' matched points. The pairs are on pyramid level 2 while
  // the centres and the focal length are the full frame's: the points are scaled by 4.
  const int32_t* ids = e->ppRows[0];
  const double f0 = e->dFocal;
  // Integer division on purpose of the types: a width of 640 gives a centre of 319, not 319.5.
  const double cx = (e->nWidth - 1) / 2, cy = (e->nHeight - 1) / 2;
  double bestErr = 49406564584.1247, bestF = f0;
  int32_t candidates = 0;
  // Tries f0 - 20 to f0 + 19 in steps of one; the counter also ends the loop should f be too large
  // for adding 1.0 to change it.
  for (double f = f0 - 20; f < f0 + 20 && candidates < 40; f += 1.0, ++candidates) {
    double err = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < n; ++j) {
      // The last frame is paired with the first, so the seam of the ring counts in the error too.
      const int32_t c = ids[j], nx = ids[j + 1 < n ? j + 1 : 0];
      const GatImageInfo* ic = infoOf(c);
      if (!ic) continue;
      const GatMatchedEntry* en = nullptr;
      for (int32_t k = 0; k < ic->nMatched && k < GAT_MAX_MATCHED; ++k)
        if (ic->entries[k].nPartnerIndex == nx) {
          en = &ic->entries[k];
          break;
        }
      if (!en || !en->pListA || en->pListA->nCount <= 0) continue;
      const int32_t pts = en->pListA->nCount < GAT_MAX_POINTS ? en->pListA->nCount : GAT_MAX_POINTS;
      for (int32_t k = 0; k < pts; ++k) {
        const int32_t* q = en->pListA->pairs[k];
        // nSide tells which half of each pair belongs to frame c: 1 means q[0], q[1], otherwise
        // q[2], q[3].
        const bool first = en->nSide == 1;
        const double p3[3] = {4.0 * (first ? q[0] : q[2]) - cx, 4.0 * (first ? q[1] : q[3]) - cy, -f};
        const double q3[3] = {4.0 * (first ? q[2] : q[0]) - cx, 4.0 * (first ? q[3] : q[1]) - cy, -f};
        double a[3], b[3];
        RSE_MTMMatrixMultipleVector(a, fr[c].dRotGlobal, p3);
        RSE_MTMMatrixMultipleVector(b, fr[nx].dRotGlobal, q3);
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        err += dx * dx + dy * dy + dz * dz;
        ++count;
      }
    }
    // The mean over the points is compared; on a tie the smaller focal length stays. Without any
    // matched point bestF remains f0.
    if (count > 0 && err / count < bestErr) {
      bestErr = err / count;
      bestF = f;
    }
  }
  e->dFocal = bestF;
  return 0;
}

}  // extern "C"
