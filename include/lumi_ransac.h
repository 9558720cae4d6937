/* Robust estimators: motion models fitted to point pairs by random minimal samples.
   Point pairs are four parallel float arrays x1, y1 (first frame) and x2, y2 (second).
   The same input always gives the same result: the generator restarts from a fixed seed. */
#ifndef LUMI_RANSAC_H
#define LUMI_RANSAC_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Perspective model: X = (a x + b y + c) / D, Y = (d x + e y + f) / D, D = 1 - g x - h y,
   with A = (a, b, d, e), t = (c, f), P = (g, h). work: 20 n bytes of the caller's.
   Returns 0 fitted, -1 no plausible model, -2 fewer than five pairs or no valid sample,
   -3 degenerate least-squares system. The H variant takes the memory from mem (4: none). */
LUMI_API int32_t NLS_RansacPerspective(void* work, int32_t width, int32_t height, const float* x1, const float* y1,
                                       const float* x2, const float* y2, int32_t n, double* A, double* t, double* P);
LUMI_API int32_t NLS_RansacPerspectiveH(MemHandle mem, int32_t width, int32_t height, const float* x1,
                                        const float* y1, const float* x2, const float* y2, int32_t n, double* A,
                                        double* t, double* P);

/* Affine model: X = a x + b y + c, Y = d x + e y + f. Returns 0 fitted, 2 fewer than four
   pairs (translation fit), 3 no valid sample, degenerate system or too little support. */
LUMI_API int32_t NLS_RansacAffine(void* work, int32_t width, int32_t height, const float* x1, const float* y1,
                                  const float* x2, const float* y2, int32_t n, double* A, double* t);
LUMI_API int32_t NLS_RansacAffineH(MemHandle mem, int32_t width, int32_t height, const float* x1, const float* y1,
                                   const float* x2, const float* y2, int32_t n, double* A, double* t);

/* Similarity with a perspective denominator: X = (x - s y + t0) / D, Y = (s x + y + t1) / D,
   D = g x + h y + k, with A = (g, h, k, s), t = (t0, t1), P = (g, h). Codes as the
   perspective estimator's. */
LUMI_API int32_t NLS_RansacSimilarPerspective(void* work, int32_t width, int32_t height, const float* x1,
                                              const float* y1, const float* x2, const float* y2, int32_t n,
                                              double* A, double* t, double* P);
LUMI_API int32_t NLS_RansacSimilarPerspectiveH(MemHandle mem, int32_t width, int32_t height, const float* x1,
                                               const float* y1, const float* x2, const float* y2, int32_t n,
                                               double* A, double* t, double* P);

/* Points tracked through three frames: flags[i] = 1 for the points of the largest set near
   one 3-dimensional affine subspace of (x1, y1, x2, y2, x3, y3). n: 4 to 512.
   Returns 0, 2 (n out of range, or a sample's projector failed with nothing found yet),
   3 (no sample, or too little support). */
LUMI_API int32_t NLS_RansacAffine3D(const float* x1, const float* y1, const float* x2, const float* y2,
                                    const float* x3, const float* y3, int32_t n, uint8_t* flags);

/* ---- building blocks shared by the estimators ---- */

/* Draws up to k pairs into the sample arrays; returns how many it placed. */
LUMI_API int32_t Ransac_SelectSample(int32_t* perm, const float* x1, const float* y1, const float* x2,
                                     const float* y2, int32_t n, float* sx1, float* sy1, float* sx2, float* sy2,
                                     int32_t k, uint64_t* state, int32_t minSpacing);
LUMI_API int32_t Ransac_IsRepeatedPoint(float px, float py, const float* xs, const float* ys, int32_t count,
                                        int32_t minSpacing);
LUMI_API int32_t Ransac_IsNearlyCollinear(float px, float py, const float* xs, const float* ys, int32_t count);
LUMI_API int32_t Ransac_IterationLimit5(double ratio, int32_t cap);
LUMI_API int32_t Ransac_IterationLimit4(double ratio, int32_t cap);
LUMI_API void Ransac_FitTranslation(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n,
                                    double* A, double* t);
LUMI_API int32_t Ransac_FitPerspectiveLS(const float* x1, const float* y1, const float* x2, const float* y2,
                                         int32_t n, double* A, double* t, double* P);
LUMI_API double Ransac_PerspectiveError(double x, double y, double u, double v, const double* A, const double* t,
                                        const double* P);
LUMI_API int32_t Ransac_CountPerspectiveInliers(const float* x1, const float* y1, const float* x2, const float* y2,
                                                int32_t n, double threshold, const double* A, const double* t,
                                                const double* P);
LUMI_API int32_t Ransac_CheckPerspective(int32_t width, int32_t height, const double* A, const double* t,
                                         const double* P);
LUMI_API int32_t Ransac_FitAffineLS(const float* x1, const float* y1, const float* x2, const float* y2, int32_t n,
                                    double* A, double* t);
LUMI_API int32_t Ransac_CountAffineInliers(const float* x1, const float* y1, const float* x2, const float* y2,
                                           int32_t n, double threshold, const double* A, const double* t);
LUMI_API int32_t Ransac_FitSimilarPerspectiveLS(const float* x1, const float* y1, const float* x2, const float* y2,
                                                int32_t n, double* A, double* t, double* P);
LUMI_API double Ransac_SimilarPerspectiveError(double x, double y, double u, double v, const double* A,
                                               const double* t, const double* P);
LUMI_API int32_t Ransac_CountSimilarPerspectiveInliers(const float* x1, const float* y1, const float* x2,
                                                       const float* y2, int32_t n, double threshold, const double* A,
                                                       const double* t, const double* P);

#ifdef __cplusplus
}
#endif

#endif
