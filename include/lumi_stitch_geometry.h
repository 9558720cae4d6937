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

/* ---- Global alignment lists (one sweep's aligned frames and matched pairs) ---- */

#define GAT_MAX_PAIRS 800
#define GAT_MAX_IMAGES 100
#define GAT_MAX_MATCHED 10
#define GAT_MAX_POINTS 20

/* Point pairs (x1, y1, x2, y2): (x1, y1) in the partner frame, (x2, y2) in the frame being
   aligned, in pixels of the pyramid level matched. */
typedef struct GatPairList {
  int32_t nCount;
  int32_t pairs[GAT_MAX_POINTS][4];
} GatPairList;

typedef struct GatMatchedEntry {
  GatPairList* pListA; /* shared with the pair entry */
  GatPairList* pListB;
  int32_t nRole;
  int32_t nSide;         /* 1: this frame is the pair's first frame, 2: its second */
  int32_t nPartnerIndex; /* position of the other frame's image info */
  double dRot[9];        /* the second frame holds the transpose */
  double dMatchValue;
} GatMatchedEntry;

typedef struct GatImageInfo {
  ImageMatrix* pImage;
  GatMatchedEntry entries[GAT_MAX_MATCHED];
  int32_t nMatched;
  int32_t nCell;
  int32_t nRing;
  int32_t nId;
  double dRotGlobal[9];
  double dRotFg[9];
  double dRotPrior[9];
  int32_t nWidth;
  int32_t nHeight;
  double dFocal;
} GatImageInfo;

typedef struct GatPairEntry {
  GatPairList* pListA;
  int32_t nRole;
  int32_t nId1;
  int32_t nId2;
  int32_t nIndex1;
  int32_t nIndex2;
  GatPairList* pListB;
} GatPairEntry;

typedef struct GatPairTable {
  GatPairEntry entries[GAT_MAX_PAIRS];
  int32_t nCount;
  MemMgrEx* pPool;
} GatPairTable;

typedef struct GatImageList {
  GatImageInfo* pInfos[GAT_MAX_IMAGES];
  int32_t nCount;
  MemMgrEx* pPool;
} GatImageList;

typedef struct GatHandle {
  GatPairTable* pPairs;
  GatImageList* pImages;
  MemMgrEx* pPool;
} GatHandle;

LUMI_API GatHandle* RSE_GAT_CreateGlobalAlignment(MemMgrEx* pool);
LUMI_API void RSE_GAT_ReleaseGlobalAlignment(GatHandle** pHandle);
/* The new number of image infos; 0 after a refusal, the unchanged count out of memory. */
LUMI_API int32_t RSE_GAT_AddImageInfo(GatHandle* gat, ImageMatrix* pImage, int32_t nWidth, int32_t nHeight,
                                      double dFocal, int32_t nCell, int32_t nRing, int32_t nId,
                                      const double pRotGlobal[9], const double pRotPrior[9]);
LUMI_API GatImageInfo* RSE_GAT_GetImageInfoFromIndex(GatHandle* gat, int32_t index);
LUMI_API GatImageInfo* RSE_GAT_GetImageInfoFromId(GatHandle* gat, int32_t id);
LUMI_API int32_t RSE_GAT_GetNumOfImageInfo(const GatHandle* gat);
LUMI_API int32_t RSE_GAT_GetNumOfMatchedPairs(const GatHandle* gat);
LUMI_API void RSE_GAT_RemoveImageInfo(GatHandle* gat, int32_t id);
LUMI_API GatPairEntry* RSE_GAT_GetMatchedPair(GatHandle* gat, int32_t index);
/* pRot carries rays of frame id2 onto frame id1. A null second list is recorded empty. */
LUMI_API void RSE_GAT_AddMatchedFeatureList(GatHandle* gat, int32_t id1, int32_t id2, int32_t nRole,
                                            const double pRot[9], const double* pdMatchValue,
                                            const GatPairList* pListA, const GatPairList* pListB);
LUMI_API void RSE_GAT_RemoveMatchedFeatureList(GatHandle* gat, int32_t id);

LUMI_API int32_t GAT_FindImageIndex(const GatHandle* gat, int32_t id);
LUMI_API void GAT_AddMatchedEntry(GatHandle* gat, int32_t index, GatPairList* pListA, GatPairList* pListB,
                                  int32_t nRole, const double pRot[9], const double* pdMatchValue, int32_t nSide,
                                  int32_t nPartnerIndex);
LUMI_API void GAT_RemoveMatchedEntries(GatHandle* gat, int32_t index, int32_t nPartnerIndex);
/* Sweep angle of the optical axis (0, 0, dFocal) carried by pRot. */
LUMI_API double GAT_CalcRotationAngle(const double pRot[9], int32_t bVertical, double dFocal);

/* ---- Rotation fitting from rays ---- */

/* Rays are three doubles; dst and src are arrays of n pointers paired by index, and a fitted
   rotation R carries src onto dst (R src_k ~ dst_k). */
typedef struct NprsFrameRecord NprsFrameRecord;

/* Singular value decomposition of an m x n matrix stored from row 1 and column 1 with row
   stride s (s >= n + 1): a becomes U, v receives V, w[1..n] the (unsorted) singular values;
   rv is a work vector of n + 1 doubles. 1 when it converged or n < 1, 0 when m < n or it did
   not converge. pool is not used. */
LUMI_API int32_t RSE_MEMSVDCompute_1D(double* a, int32_t m, int32_t n, int32_t s, double* v, double* w,
                                      MemMgrEx* pool, double* rv);
LUMI_API int32_t RSE_MEMSVDCompute(void);
/* Least-squares rotation of the n ray pairs (always a proper rotation, det +1); 1 or 0. */
LUMI_API int32_t RSE_MEMFitRotationSVD(double R[9], int32_t n, double* const* dst, double* const* src,
                                       MemMgrEx* pool);
LUMI_API double RSE_MEMThirdSmallestResidual(const double R[9], int32_t n, double* const* dst, double* const* src,
                                             MemMgrEx* pool);
LUMI_API void RSE_MEMMeanSquaredResidual(double* value, const double R[9], int32_t n, double* const* dst,
                                         double* const* src);
/* The fit of all rays, or of all but one or two of them where that fits the rest better. */
LUMI_API int32_t RSE_MEMRobustEstimation(double R[9], int32_t n, double* const* dst, double* const* src,
                                         MemMgrEx* pool);
LUMI_API void RSE_MEMDefaultRotation(double R[9], int32_t side, const NprsEngine* engine);
LUMI_API int32_t RSE_MEMCalcRotation_RealTime(NprsFrameRecord* frame, int32_t partner, int32_t index, int32_t level,
                                              int32_t w1, int32_t h1, int32_t w2, int32_t h2, int32_t side,
                                              MemMgrEx* pool, NprsEngine* engine);
LUMI_API int32_t RSE_MEMCalcRotation(NprsFrameRecord* frame, int32_t level, int32_t w1, int32_t h1, int32_t w2,
                                     int32_t h2, int32_t side, MemMgrEx* pool, NprsEngine* engine);
LUMI_API void RSE_MEMMotionEstimateRun(int32_t level, NprsEngine* engine);
/* A failed fit leaves the identity in R and returns 0. */
LUMI_API int32_t RSE_MEMCalcRotationCoarse(double R[9], const GatPairList* list, int32_t w1, int32_t h1, int32_t w2,
                                           int32_t h2, int32_t scale, double focal, NprsEngine* engine);

/* ---- Global and foreground rotation ---- */

typedef struct NprsSelectRecord NprsSelectRecord;

/* Fits frame id's global rotation to its matched partners (level-2 pair coordinates); 1 with
   the fit in R and in the image info, 0 with nothing written. */
LUMI_API int32_t RSE_GAT_CalcGloableRotation(GatHandle* gat, int32_t id, double R[9], int32_t nDirection);
/* The same over the foreground lists; the fit goes to R and the image info's dRotFg. */
LUMI_API int32_t GAT_CalcGloableRotationForeGround(GatHandle* gat, int32_t id, double R[9], int32_t nDirection);
LUMI_API int32_t GAT_CheckRotationMX_angle(const double R[9], int32_t bVertical, double dAngle);
/* R carries rays of frame index onto rays of frame partner; 1 accepts it. */
LUMI_API int32_t RSE_GAT_AcceptCandidateRotation(NprsEngine* engine, const double R[9], int32_t partner,
                                                 int32_t index);
LUMI_API int32_t RSE_GAT_SearchPair(GatHandle* gat, int32_t* pnPos, int32_t id, int32_t partner);
/* rotations holds one rotation per frame slot (30 slots). With ref -1 and no entry chosen
   nothing is written and the result is 0. */
LUMI_API int32_t RSE_GAT_CalcGloableRotation_PartialImg(GatHandle* gat, const NprsSelectRecord* selects,
                                                        const double (*rotations)[9], int32_t id, double R[9],
                                                        int32_t nDirection, int32_t mode, const double R0[9],
                                                        int32_t ref);
LUMI_API void GAT_ModifyMXFASTFAIL(NprsEngine* engine, int32_t index, const int32_t* listA, int32_t nA,
                                   const int32_t* listB, int32_t nB);
/* Writes only while g_bDumpImage is above 0 (0 otherwise). */
LUMI_API int32_t RSE_GAT_ScanRotate2Txt(NprsEngine* engine, int32_t last);

/* ---- Coordinate transform at the stitch ---- */

/* Projection rotations and their Q12 forms for the frames of row 0, with the ring closure
   when the frames fill the grid's middle ring. 0; 2 when the frames are not one row or a
   one-sided sweep's middle rotation has no inverse; 4 out of memory. */
LUMI_API int32_t RSE_CTMCoordinateTransformRun(NprsEngine* engine);
LUMI_API int32_t CTMCoordinateTransformHorz(NprsEngine* engine);
/* 0 when it ran, 2 when there is no ring to close, 4 out of memory. */
LUMI_API int32_t CTMCloseFullCircle(NprsEngine* engine);
/* Each element times 4096, toward zero (saturated to the i32 range). */
LUMI_API void RSE_CTMMatrixFixedPoint(int32_t out[9], const double in[9]);

/* ---- Capture grid, frame selection and the guide ---- */

typedef struct RseTargetGrid RseTargetGrid;

/* Relative angles: the frame's angles minus the first frame's, kept continuous across the
   plus or minus pi seam. */
LUMI_API void RSE_SFMSmoothInputAngle(NprsEngine* engine, const float pAngles[3], const float pRef[3],
                                      float pOut[3]);
LUMI_API void RSE_SFMModifyAngleBorder(float pOut[3], const float pPrev[3], const float pCurr[3]);
/* Direction of a target on the sphere of radius fRadius. */
LUMI_API void PSM_AnglesToPoint(int32_t bVertical, float pOut[3], float fRadius, float fFirst, float fSecond);
/* Integer square root: exact below 2^48. */
LUMI_API uint32_t RSE_SFMSqrt64(uint64_t value);
/* The four corner points of the frame being selected (the one before with bPrevious), rotated
   by the current rotation, into the guide's per-frame array: 0, 2 for a null guide or engine,
   4 out of memory. */
LUMI_API int32_t RSE_PSMOutputCartCoords(RseGuideRecord* guide, int32_t bPrevious, int32_t unused,
                                         NprsEngine* engine);
/* Library operations whose arguments or arithmetic are not settled: they refuse with 2. */
LUMI_API int32_t RSE_PSMCopyImagePixels(ImageMatrix* dst, const ImageMatrix* src, const ImageRect* rect);
LUMI_API int32_t RSE_PSMZoomOutPow2(int32_t* pNew, ImageMatrix* dst, int32_t width, int32_t height,
                                    const ImageMatrix* src, MemMgrEx* pPool);
LUMI_API int32_t RSE_SFMCalculateOffset_Angle(int32_t pOffset[2], double* pRot, int32_t bVertical,
                                              const float angles[3], const float diffs[2], double focal);
LUMI_API int32_t SFMRefineOffsets(NprsEngine* engine);
LUMI_API int32_t RSE_SFMSelectFrameRun_Angle(NprsEngine* engine, const float R[9], int32_t* pSelected);

#ifdef __cplusplus
}
#endif

#endif
