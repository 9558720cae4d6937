// RANSAC over point pairs of two frames linked by a camera rotation: samples of three pairs
// are fitted by the SVD estimator, scored by reprojection both ways, and the best consensus
// is refitted on all its inliers.
#include <cmath>
#include <climits>
#include <cstdint>

#include "../FAST/feature_memory.h"
#include "lumi_stitch_features.h"

// Estimates the rotation that carries frame 2 points onto frame 1. Creation stores the inputs and
// reseeds the calling thread's generator; a run then builds unit rays for all pairs, draws samples
// and passes them to the fit through the shared selection and point arrays. The fit needs the rays
// and selection, which exist only during a run, so outside one it returns 0. The winning round's
// inlier flags outlive the run and can be queried until release.
#define RSE_UNIT "StitchEngine/SEK/SEKRansacMatch"
#include "SEKLog.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

namespace {

// The POSIX 48-bit generator, as srand48(2003) seeds it and lrand48 draws from it, kept per
// thread so the process's own drand48 sequence is never disturbed.
thread_local uint64_t g_state = (uint64_t{2003} << 16) | 0x330E;

void Seed(int32_t seed) { g_state = ((static_cast<uint64_t>(static_cast<uint32_t>(seed)) << 16) | 0x330E); }

int32_t Draw() {
  // The product may wrap at 64 bits without harm, since only the low 48 bits are kept.
  g_state = (0x5DEECE66Dull * g_state + 0xB) & ((uint64_t{1} << 48) - 1);
  // Dropping 17 of the 48 bits leaves 31, so the result is never negative and its remainder is a
  // valid index.
  return static_cast<int32_t>(g_state >> 17);
}

// Twice the signed area of the triangle, in 64 bits; sides beyond 2^30 (points far apart at
// the ends of i32) in doubles, held at the ends of i64.
inline int64_t Area2(const int32_t* p, int32_t i, int32_t j, int32_t k) {
  // The 64-bit origin makes the subtractions below 64-bit too, so coordinates at opposite ends of
  // i32 do not overflow.
  const int64_t x0 = p[2 * i], y0 = p[2 * i + 1];
  const int64_t ax = p[2 * j] - x0, ay = p[2 * j + 1] - y0, bx = p[2 * k] - x0, by = p[2 * k + 1] - y0;
  const int64_t lim = int64_t{1} << 30;
  // With sides under 2^30 each product stays under 2^60, so their difference fits easily.
  if (ax < lim && ax > -lim && ay < lim && ay > -lim && bx < lim && bx > -lim && by < lim && by > -lim)
    return ax * by - ay * bx;
  const double a = static_cast<double>(ax) * static_cast<double>(by) - static_cast<double>(ay) * static_cast<double>(bx);
  // Slightly below 2^63, so the cast back to 64 bits stays in range.
  const double top = 9.2e18;
  return a > top ? INT64_MAX : (a < -top ? INT64_MIN : static_cast<int64_t>(a));
}

// Turns a pixel into a ray from the camera, which looks along negative z: a point at the centre
// gives (0, 0, -focal) before normalization.
void Bearing(double* v, int32_t x, int32_t y, double cx, double cy, double focal) {
  v[0] = static_cast<double>(x) - cx;
  v[1] = static_cast<double>(y) - cy;
  v[2] = -focal;
  RSE_MTMArrayNormalize(v);
}

// Squared distance in 64 bits: reprojections far off the image must not wrap.
inline double Err(const int32_t* uv, int32_t x, int32_t y) {
  // Differences fit 33 bits; their squares are formed as doubles, which hold them exactly
  // enough and cannot overflow.
  const double dx = static_cast<double>(int64_t(uv[0]) - x), dy = static_cast<double>(int64_t(uv[1]) - y);
  return dx * dx + dy * dy;
}

void FreeVectors(MemMgrEx* pool, double** v, int32_t n) {
  if (!v) return;
  for (int32_t i = 0; i < n; ++i) Free(pool, v[i]);
  Free(pool, v);
}

// Arrays of n pointers to zero-filled 3-vectors; null (with everything freed) on failure.
double** MakeVectors(MemMgrEx* pool, int32_t n) {
  auto** v = static_cast<double**>(ZeroAlloc(pool, uint64_t(n) * sizeof(double*)));
  if (!v) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    v[i] = static_cast<double*>(ZeroAlloc(pool, 3 * sizeof(double)));
    if (!v[i]) {
      // Passing i rather than n frees just the vectors made so far.
      FreeVectors(pool, v, i);
      return nullptr;
    }
  }
  return v;
}

// Also serves a run whose setup failed partway. pairCount must still be the value the vectors were
// allocated with.
void EndRun(RansacMatch* m) {
  FreeVectors(m->pool, m->bearings1, m->pairCount);
  FreeVectors(m->pool, m->bearings2, m->pairCount);
  Free(m->pool, m->selection);
  m->bearings1 = m->bearings2 = nullptr;
  m->selection = nullptr;
}

}  // namespace

extern "C" {

// Returns 1 when every triple has twice its area within 5 of zero; too few points or null also
// count as collinear, so callers reject them. For example (0,0), (4,0), (0,1) gives 4 and is
// collinear, while (0,0), (3,0), (0,2) gives 6 and is not.
LUMI_API int32_t RSE_RMMIsCoLine(int32_t count, const int32_t* points) {
  if (count < 3 || !points) return 1;
  if (count == 3) return Area2(points, 0, 1, 2) <= 5 && Area2(points, 0, 1, 2) >= -5 ? 1 : 0;
  for (int32_t i = 0; i < count; ++i)
    for (int32_t j = i + 1; j < count; ++j)
      for (int32_t k = j + 1; k < count; ++k) {
        const int64_t d = Area2(points, i, j, k);
        if (d > 5 || d < -5) return 0;
      }
  return 1;
}

// Returns 0 on success, 2 for bad arguments and 4 when an allocation fails; after 4, arrays
// already made stay in the struct for release. The pairs are kept by pointer, so they must outlive
// the runs.
LUMI_API int32_t RSE_RMMCreateRansacMatch(RansacMatch* match, double centreX1, double centreY1, double centreX2,
                                          double centreY2, double focal, int32_t pairCount, int32_t sampleSize,
                                          RansacPointPair** pairs, MemMgrEx* pool) {
  if (!match || !pairs || pairCount < 0) return 2;
  // Old pointers are overwritten, not freed, so a match in use must be released first.
  MMemSet(match, 0, sizeof(*match));
  match->centreX1 = centreX1;
  match->centreY1 = centreY1;
  match->centreX2 = centreX2;
  match->centreY2 = centreY2;
  match->focal = focal;
  Seed(2003);
  match->pairCount = pairCount;
  match->sampleSize = sampleSize;
  match->pairs = pairs;
  match->pool = pool;
  if (!(match->inlierFlags = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(pairCount) * 4u)))) return 4;
  if (!(match->points1 = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(pairCount) * 8u)))) return 4;
  if (!(match->points2 = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(pairCount) * 8u)))) return 4;
  return 0;
}

LUMI_API void RSE_RMMReleaseRansacMatch(RansacMatch* match) {
  if (!match) return;
  Free(match->pool, match->inlierFlags);
  Free(match->pool, match->points1);
  Free(match->pool, match->points2);
  match->inlierFlags = match->points1 = match->points2 = nullptr;
  // The pair array belongs to the caller and is only forgotten here; a later run then returns 0.
  match->pairs = nullptr;
}

LUMI_API int32_t RSE_RMMIsGoodPoint(const RansacMatch* match, int32_t index) {
  if (!match || !match->inlierFlags || index < 0 || index >= match->pairCount) return 0;
  return match->inlierFlags[index];
}

// The two lists must run in parallel: selection[k] picks the rays and selected[k] supplies the
// pixels of the same pair. Collinear points in either frame give 0 and leave the rotation
// untouched.
LUMI_API int32_t RSE_RMMFitRansacModel(RansacMatch* match, int32_t count, RansacPointPair** selected) {
  if (!match || !selected || count < 0 || count > match->pairCount) return 0;
  if (!match->selection || !match->bearings1 || !match->bearings2 || !match->points1 || !match->points2) return 0;
  MemMgrEx* pool = match->pool;
  double** dst = MakeVectors(pool, count);
  double** src = dst ? MakeVectors(pool, count) : nullptr;
  if (!src) {
    RSE_LOG_FAIL("no memory");
    FreeVectors(pool, dst, count);
    return 0;
  }
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = match->selection[k];
    // Frame 1 is the target and frame 2 the source, which fixes the direction of the rotation.
    // Copies keep the shared rays intact for later rounds.
    for (int c = 0; c < 3; ++c) dst[k][c] = match->bearings1[i][c], src[k][c] = match->bearings2[i][c];
    match->points1[2 * k] = selected[k]->x1;
    match->points1[2 * k + 1] = selected[k]->y1;
    match->points2[2 * k] = selected[k]->x2;
    match->points2[2 * k + 1] = selected[k]->y2;
  }
  int32_t result = 0;
  if (!RSE_RMMIsCoLine(count, match->points1) && !RSE_RMMIsCoLine(count, match->points2))
    result = RSE_MEMRobustEstimation(match->rotation, count, dst, src, pool);
  FreeVectors(pool, dst, count);
  FreeVectors(pool, src, count);
  return result;
}

LUMI_API int32_t RSE_RMMRansacMatchRun(RansacMatch* match, double threshold, double confidence, int32_t maxRounds) {
  if (!match || !match->pairs || !match->inlierFlags || !match->points1 || !match->points2) return 0;
  const int32_t n = match->pairCount, s = match->sampleSize;
  // Distinct draws cannot finish with fewer pairs than a sample, nor divide by no pairs.
  if (s < 3 || n < s) return 0;
  MemMgrEx* pool = match->pool;
  auto* sample = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(s) * 4u));
  // Scratch flags for the current round, so a worse round cannot overwrite the best set.
  auto* flags = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(n) * 4u));
  auto** chosen = static_cast<RansacPointPair**>(ZeroAlloc(pool, uint64_t(n) * sizeof(RansacPointPair*)));
  if (!sample || !flags || !chosen) {
    Free(pool, sample);
    Free(pool, flags);
    Free(pool, chosen);
    RSE_LOG_FAIL("no memory");
    return 0;
  }
  auto freeWork = [&] {
    Free(pool, sample);
    Free(pool, flags);
    Free(pool, chosen);
  };
  match->selection = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(n) * 4u));
  match->bearings1 = match->selection ? MakeVectors(pool, n) : nullptr;
  // Each step depends on the one before, so testing this last pointer covers all three
  // allocations.
  match->bearings2 = match->bearings1 ? MakeVectors(pool, n) : nullptr;
  if (!match->bearings2) {
    EndRun(match);
    freeWork();
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const RansacPointPair* p = match->pairs[i];
    Bearing(match->bearings1[i], p->x1, p->y1, match->centreX1, match->centreY1, match->focal);
    Bearing(match->bearings2[i], p->x2, p->y2, match->centreX2, match->centreY2, match->focal);
  }

  // The bound only shrinks from maxRounds; zero or less skips the rounds and the result is 0.
  int32_t best = 0, iterations = 0, bound = maxRounds;
  while (bound > 0) {
    for (int32_t k = 0; k < s; ++k) match->points1[2 * k] = match->points1[2 * k + 1] = 0;
    for (int32_t k = 0; k < s; ++k) match->points2[2 * k] = match->points2[2 * k + 1] = 0;
    for (int32_t k = 0; k < s;) {
      const int32_t r = Draw() % n;
      bool repeat = false;
      for (int32_t q = 0; q < k; ++q) repeat |= sample[q] == r;
      // k does not advance on a repeat, so the same slot is drawn again.
      if (repeat) continue;
      const RansacPointPair* p = match->pairs[r];
      sample[k] = r;
      match->selection[k] = r;
      chosen[k] = match->pairs[r];
      match->points1[2 * k] = p->x1;
      match->points1[2 * k + 1] = p->y1;
      match->points2[2 * k] = p->x2;
      match->points2[2 * k + 1] = p->y2;
      ++k;
    }
    if (!RSE_RMMIsCoLine(s, match->points1) && !RSE_RMMIsCoLine(s, match->points2) &&
        RSE_RMMFitRansacModel(match, s, chosen)) {
      double back[9];
      // The transpose of a rotation is its inverse, giving the mapping from frame 1 to frame 2.
      RSE_MTMMatrixTranspose(back, match->rotation);
      int32_t count = 0;
      for (int32_t i = 0; i < n; ++i) {
        const RansacPointPair* p = match->pairs[i];
        int32_t uv[2], uv2[2];
        RSE_MTMRotatePoint(uv, match->rotation, match->focal, p->x2, p->y2, match->centreX1, match->centreY1,
                           match->centreX2, match->centreY2);
        RSE_MTMRotatePoint(uv2, back, match->focal, p->x1, p->y1, match->centreX2, match->centreY2,
                           match->centreX1, match->centreY1);
        const double e1 = Err(uv, p->x1, p->y1), e2 = Err(uv2, p->x2, p->y2);
        // The threshold is in squared pixels and the worse direction decides: with 9, errors of 4
        // and 10 make an outlier.
        flags[i] = threshold > (e1 > e2 ? e1 : e2) ? 1 : 0;
        count += flags[i];
      }
      if (count > best) {
        for (int32_t i = 0; i < n; ++i) match->inlierFlags[i] = flags[i];
        const double e = 1.0 - static_cast<double>(count) / static_cast<double>(n);
        // With all pairs agreeing no round can do better, and the formula below would take the
        // logarithm of 0.
        if (e < 1e-8) {
          best = count;
          break;
        }
        // Rounds needed to draw one all-inlier sample with the given confidence. For 0.99, half
        // the pairs inliers and samples of 3, N is about 34.5 and the bound becomes 35.
        const double N = std::log(1.0 - confidence) / std::log(1.0 - std::pow(1.0 - e, s));
        if (N < bound) {
          // Truncated toward zero; a bound below 0 ends the rounds like 0 does.
          const double b = N + 1.0;
          bound = b <= 0.0 ? 0 : static_cast<int32_t>(b);
        }
        best = count;
      }
    }
    // Degenerate samples and failed fits count as rounds too, so the loop ends even if no sample
    // is usable.
    ++iterations;
    if (iterations >= bound) break;
  }

  int32_t result = 0;
  // The rotation now holds the last fitted sample, not the best one, so this refit is what yields
  // the final model.
  if (best >= s) {
    int32_t j = 0;
    for (int32_t i = 0; i < n; ++i)
      if (match->inlierFlags[i]) {
        // The flags were copied in the round that set best, so j ends equal to best.
        match->selection[j] = i;
        chosen[j] = match->pairs[i];
        ++j;
      }
    result = RSE_RMMFitRansacModel(match, best, chosen);
  }
  EndRun(match);
  freeWork();
  return result;
}

}  // extern "C"
