/* Stitch engine geometry: 3x3 rotation tools, rectangles and scan regions, the global
   alignment lists, rotation fitting and estimation, the capture grid and the coordinate
   transform. Usable from C and C++.

   Rotations are nine doubles in row-major order (element (r, c) at index 3 r + c); camera rays
   are x right, y down, the optical axis along -z. */
#ifndef LUMI_STITCH_GEOMETRY_H
#define LUMI_STITCH_GEOMETRY_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 3x3 matrix tools: caller-owned storage, nothing allocates ---- */

typedef double Matrix3x3[9];

LUMI_API void RSE_MTMMatrixInitial(double m[9]);
LUMI_API void RSE_MTMMatrixIdentity(double m[9]);
/* out may be m. */
LUMI_API void RSE_MTMMatrixTranspose(double out[9], const double m[9]);
/* out must not be m. */
LUMI_API void RSE_MTMMatrixEvaluateAndTranspose(double out[9], const double m[9]);
LUMI_API void RSE_MTMMatrixToArray(double out[9], const double m[9]);
/* 0, or -1 with out untouched for a (nearly) singular m. */
LUMI_API int32_t RSE_MTMMatrixInverte3x3(double out[9], const double m[9]);
LUMI_API void RSE_MTMMatrixMultiple(double out[9], const double a[9], const double b[9]);
LUMI_API void RSE_MTMMatrixMultipleVector(double out[3], const double m[9], const double v[3]);
LUMI_API void RSE_MTMMatrixAdd(double out[9], const double a[9], const double b[9]);
LUMI_API void RSE_MTMMatrixLinear(double out[9], const double a[9], double wa, const double b[9], double wb);
/* Clamps every element to -1 .. 1. */
LUMI_API void RSE_MTMMatrixVerify(double m[9]);
/* Re-orthonormalises a rotation in place. */
LUMI_API void RSE_MTMMatrixNormalize(double m[9]);
/* In place: m[r][c] = -m[c][r] off the diagonal. */
LUMI_API void RSE_MTMMatrixInverse(double m[9]);
/* Unit length when the vector is at least 1e-8 long; shorter ones stay. */
LUMI_API void RSE_MTMArrayNormalize(double v[3]);
/* A matrix whose columns are a, b, c. */
LUMI_API void RSE_MTMVectorToArray(double out[9], const double a[3], const double b[3], const double c[3]);
LUMI_API void RSE_MTMCrossProduct(double out[3], const double a[3], const double b[3]);
LUMI_API void RSE_MTMVectorInverse(double v[3]);
/* Maps pixel (x, y) through rot with perspective division; results saturate to the i32 range
   (a point turned to 90 degrees off the axis has no image). */
LUMI_API void RSE_MTMRotatePoint(int32_t out[2], const double rot[9], double focal, int32_t x, int32_t y, double cxOut,
                                 double cyOut, double cxIn, double cyIn);

/* ---- Rectangles and scan regions ---- */

/* Span pairs {min, max}, both inclusive; an empty span is (INT32_MAX, INT32_MIN + 1). */
typedef struct ScanRegion {
  ImageRect rcBounds;
  int32_t* pRowSpans;   /* height pairs; the start of the one block */
  int32_t* pColSpans;   /* width pairs */
  int32_t* pExtraSpans; /* 2 x width pairs */
} ScanRegion;

LUMI_API int32_t RSE_SRMSetRect(ImageRect* rect, int32_t left, int32_t top, int32_t right, int32_t bottom);
LUMI_API int32_t RSE_SRMSetRectEmpty(ImageRect* rect);
LUMI_API int32_t RSE_SRMCopyRect(ImageRect* dst, const ImageRect* src);
LUMI_API int32_t RSE_SRMInflateRect(ImageRect* rect, int32_t dx, int32_t dy);
LUMI_API int32_t RSE_SRMOffsetRect(ImageRect* rect, int32_t dx, int32_t dy);
LUMI_API int32_t RSE_SRMIsRectEmpty(const ImageRect* rect);
LUMI_API int32_t RSE_SRMIntersectRect(ImageRect* dst, const ImageRect* a, const ImageRect* b);
LUMI_API int32_t RSE_SRMUnionRect(ImageRect* dst, const ImageRect* a, const ImageRect* b);
LUMI_API int32_t RSE_SRMEqualRect(const ImageRect* a, const ImageRect* b);
LUMI_API int32_t RSE_SRMSubtractRect(ImageRect* dst, const ImageRect* a, const ImageRect* b);
LUMI_API int32_t RSE_SRMPtInRect(const ImageRect* rect, int32_t x, int32_t y);
/* 0; 2 for a null region or bounds or empty bounds; 4 out of memory. Does not release spans
   the region already holds. */
LUMI_API int32_t RSE_SRMCreateScanRegion(ScanRegion* region, const ImageRect* bounds, MemMgrEx* pool);
LUMI_API void RSE_SRMReleaseScanRegion(ScanRegion* region, MemMgrEx* pool);

#ifdef __cplusplus
}
#endif

#endif
