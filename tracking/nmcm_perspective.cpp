// Optical-flow tracker with a perspective model fitted to the tracked pairs in place of
// their mean motion.
#include <stdint.h>

#include "lumi_ransac.h"
#include "lumi_tracking.h"
#include "mmem.h"
#include "nmcm_matching.h"

namespace {

using namespace nmcm;

void Identity(double* m) {
  for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// Fits the model to the held pairs and writes it as a 3x3 matrix; the matrix stays as it
// is (the identity) when nothing can be fitted. Writing the all-zero model there instead (3
// or fewer pairs, or a model the estimator left alone) would hand the caller a singular
// matrix that sends every point to the origin as if it were a fit; the identity says "no
// motion", as it does when the fit's buffers cannot be had.
int32_t FitPerspective(const NMCMTracker* t, double* matrix, MemHandle mem) {
  const int32_t n = t->pointCount;
  if (n <= 3) return 0;
  const size_t bytes = static_cast<size_t>(n) * sizeof(float);
  float* buf[4] = {};
  const float* src[4] = {t->prevX, t->prevY, t->curX, t->curY};
  for (int k = 0; k < 4; ++k) {
    buf[k] = static_cast<float*>(MMemAlloc(mem, bytes));
    if (!buf[k]) {
      for (int j = 0; j < k; ++j) MMemFree(mem, buf[j]);
      return RES_NO_MEMORY;
    }
    MMemCpy(buf[k], src[k], bytes);
  }
  // Starts as the identity, so that a model the estimator leaves alone is no motion.
  double A[4] = {1, 0, 0, 1}, tr[2] = {0, 0}, P[2] = {0, 0};
  const int32_t res = NLS_RansacPerspectiveH(mem, t->curPyr[0]->width, t->curPyr[0]->height, buf[0], buf[1], buf[2],
                                             buf[3], n, A, tr, P);
  for (int k = 0; k < 4; ++k) MMemFree(mem, buf[k]);
  matrix[0] = A[0];
  matrix[1] = A[1];
  matrix[2] = tr[0];
  matrix[3] = A[2];
  matrix[4] = A[3];
  matrix[5] = tr[1];
  matrix[6] = -P[0];
  matrix[7] = -P[1];
  matrix[8] = 1.0;
  return res;
}

}  // namespace

extern "C" {

LUMI_API int32_t NLS_NMCM_GlobalMatchingH(NMCMTracker* tracker, const uint8_t* gray, const float* /*unused1*/,
                                          const float* /*unused2*/, float* /*unused3*/, float* /*unused4*/,
                                          double* matrix, MemHandle mem
#if defined(LUMI_STREAMLAP)
                                          ,
                                          void* taskEngine
#endif
) {
#if !defined(LUMI_STREAMLAP)
  void* const taskEngine = nullptr;
#endif
  if (!tracker || !gray || !matrix) return -2;
  NMCMTracker* t = tracker;
  Identity(matrix);
  const int32_t res = BeginFrame(t, gray, mem, true);
  if (res == 0) {
    t->matchCount = 0;
    if (t->redetect == 1) {
      t->pointCount = 0;
      SelectGridPoints(t, mem);
    } else {
      TrackPointsFwdBwd(t, mem, taskEngine);
      FitPerspective(t, matrix, mem);
      FilterByBorder(t);
      FilterByIgnoreRect(t);
      SelectGridPoints(t, mem);
    }
    t->redetect = t->pointCount <= 6 ? 1 : 0;
  }
  Exchange(t);
  return res != 0 ? res : CountResult(t->matchCount);
}

}  // extern "C"
