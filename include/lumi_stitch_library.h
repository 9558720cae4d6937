/* Stitch engine library operations that the engine itself does not call: bundle adjustment
   and the focal search over the global alignment lists, photometric rotation alignment, the
   frame image store, and the engine's own matrix records and luminance measures.
   Usable from C and C++. Matrices are doubles, row-major. */
#ifndef LUMI_STITCH_LIBRARY_H
#define LUMI_STITCH_LIBRARY_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Dense linear algebra of the bundle adjustment ---- */

LUMI_API void GAT_Matrix3MulVector(const double M[9], const double v[3], double out[3]);
LUMI_API void GAT_Jacobian3x4TransVector(const double J[12], const double v[3], double out[4]);
LUMI_API void GAT_Matrix3Multiply(const double A[9], const double B[9], double out[9]);
LUMI_API void GAT_Matrix3Copy(const double src[9], double dst[9]);
/* out (n x n) = transpose(A) B for A and B of 3 rows and n columns. */
LUMI_API void GAT_Block3TransProduct(const double* A, const double* B, int32_t n, double* out);
/* Adds a 4 x w block into the rows x cols matrix A at (row0, col0); a block that does not fit
   is refused with a log line. */
LUMI_API void GAT_AddBlock4(double* A, int32_t rows, int32_t cols, const double* block, int32_t w, int32_t row0,
                            int32_t col0);
LUMI_API void GAT_FixParameter(double* A, double* b, int32_t n, int32_t k);
/* Forces x[j] = x[i] in the symmetric system; scratch holds n doubles. */
LUMI_API void GAT_TieParameters(double* A, double* b, double* scratch, int32_t n, int32_t i, int32_t j);
LUMI_API void GAT_Rodrigues(double out[9], const double w[3]);
/* Factorises A (row stride ld) in place and, with b, solves A x = b into b. 1, or 0 when a
   pivot is not positive (b untouched then). */
LUMI_API int32_t GAT_CholeskySolve(double* A, int32_t ld, int32_t n, double* b);

/* Adds one common offset to every focal length; nothing changes without matched points. */
LUMI_API void GAT_EstimateOptimumFocalLength(GatHandle* gat);
/* Refines every image's dRotGlobal and dFocal in place. */
LUMI_API void RSE_GAT_BundleAdjust_run(GatHandle* gat);

#ifdef __cplusplus
}
#endif

#endif
