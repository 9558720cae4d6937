/* Stitch engine feature blocks: 2-D arrays, FAST-9 corners, ORB orientation and descriptors,
   the brute-force Hamming matcher, BRIEF-32 descriptors and the corner detector.
   Usable from C and C++.

   The FAST-9, BRIEF-32 and matcher calls take their memory from the process-wide pool
   pointers below (null: the platform heap), which the caller sets before and clears after
   each use: one matching per process at a time. The RANSAC matcher's random draws come from a
   generator of its own (per thread, reseeded by every create call), never from the C
   library's drand48 state. */
#ifndef LUMI_STITCH_FEATURES_H
#define LUMI_STITCH_FEATURES_H

#include <stdint.h>

#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 2-D arrays and small matrices ---- */

/* Row-pointer arrays: `rows` pointers, each to its own zero-filled row of `cols` elements. */
LUMI_API float** create2dMatrixF(int32_t rows, int32_t cols, MemMgrEx* pool);
LUMI_API uint8_t** create2dMatrixUChar(int32_t rows, int32_t cols, MemMgrEx* pool);
LUMI_API int32_t** create2dMatrixInt(int32_t rows, int32_t cols, MemMgrEx* pool);
LUMI_API void release2dMatrixF(float** m, int32_t rows, MemMgrEx* pool);
LUMI_API void release2dMatrixUChar(uint8_t** m, int32_t rows, MemMgrEx* pool);
LUMI_API void release2dMatrixInt(int32_t** m, int32_t rows, MemMgrEx* pool);

/* Dense row-major matrix. Element types: 1 four bytes (i32 or float), 2 one byte, 3 four
   bytes, 4 eight bytes; CreateMatrix2D makes type 1. */
typedef struct Matrix2DRecord {
  void* data;
  int32_t elementType;
  int32_t rows;
  int32_t cols;
} Matrix2DRecord;

LUMI_API int32_t CreateMatrix2D(Matrix2DRecord** out, int32_t rows, int32_t cols, MemMgrEx* pool);
LUMI_API void* ORBGetMatrixRow(const Matrix2DRecord* m, int32_t row);
LUMI_API void ORBReleaseMatrix2D(Matrix2DRecord** cell, MemMgrEx* pool);
/* c = a * b, row-major 3x3, single precision. */
LUMI_API void vecMul(const float a[9], const float b[9], float c[9]);
/* dst[i][j] = cofactor(i, j) / det(src): the inverse when the pointers address the columns,
   its transpose when they address the rows. -1 (dst untouched) for |det| < 2^-23. */
LUMI_API int32_t inverseMatrix(float** src, float** dst);

/* ---- FAST-9 corners ---- */

typedef struct FastCorner {
  int32_t x;
  int32_t y;
} FastCorner;

LUMI_API extern MemMgrEx* g_FastMemHeader;
LUMI_API void setFastMemHeader(MemMgrEx* pool);
LUMI_API void releaseFastMemHeader(void);

/* Corners surviving the 8-neighbour suppression, in raster order; the list comes from
   g_FastMemHeader's pool and is the caller's to free there. Null with *count 0 when there is
   none or memory fails. Candidates keep 5 pixels from every edge. */
LUMI_API FastCorner* fast9_detect_nonmax(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                         int32_t threshold, int32_t* count);
/* The same corners ordered by score, highest first. */
LUMI_API FastCorner* fast9_detect_nonmax_sort(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                              int32_t threshold, int32_t* count);
/* Orders the pointers so that the pointed-to scores descend. */
LUMI_API void icmSortFeatures_fast(int32_t** scores, int32_t n);
LUMI_API void fast9_make_circle(int32_t offsets[16], int32_t stride);
LUMI_API FastCorner* fast9_detect_corners(const uint8_t* image, int32_t width, int32_t height, int32_t stride,
                                          int32_t threshold, int32_t* count);
LUMI_API int32_t* fast9_score_corners(const uint8_t* image, int32_t stride, const FastCorner* corners, int32_t n,
                                      int32_t threshold);

/* ---- ORB orientation and steered descriptors ---- */

/* The learned sampling pattern: 512 points (test t compares point 2t with 2t + 1), x then y,
   each plus 256. */
LUMI_API extern const int32_t Orientation_Brief_Patt_31[1024];

/* The pattern rotated into 30 bins of 12 degrees, with the integral-image offsets of the 5x5
   box around each rotated point, for one integral row width. */
typedef struct ORBPatternCache {
  Matrix2DRecord** offsets;        /* 30 records of 512 rows by 4 */
  Matrix2DRecord** rotatedPattern; /* 30 records of 512 rows by 2 */
  int32_t rowWidth;
} ORBPatternCache;

typedef struct ORBContext {
  MemMgrEx* pool;
  int32_t levelCount; /* 1 */
  int32_t border;     /* 20 */
  int32_t halfPatch;  /* 16 */
  Matrix2DRecord** rowBoxes;    /* per level: 1 x 8 * halfPatch offsets of the row strips */
  Matrix2DRecord** columnBoxes; /* per level: the column strips */
  int32_t* builtRowWidth;       /* per level; 0 before the first build */
  int32_t* umax;                /* halfPatch + 1 half-widths of the circular patch */
  ORBPatternCache** patternCache;
} ORBContext;

/* A descriptor set: a block of n row pointers followed by n rows of the descriptor size;
   an ORBDescriptor* is the row-pointer array. */
typedef uint8_t* ORBDescriptor;

LUMI_API int32_t GAT_CreateORB(ORBContext** out, MemMgrEx* pool);
/* Keeps the points more than `border` pixels inside the image (compacted to the front, their
   number in *count) and writes the 32-byte descriptor of point i into row i. */
LUMI_API int32_t GAT_ORBRun(ORBContext* orb, const ImageMatrix* image, int32_t unused, FastCorner* points,
                            int32_t* count, ORBDescriptor* descriptors, int32_t descriptorSize);
LUMI_API ORBDescriptor* GAT_CreateORBDescriptor(ORBContext* orb, int32_t n, int32_t size);
LUMI_API void GAT_ReleaseORBDescriptor(ORBContext* orb, ORBDescriptor* d);
LUMI_API void GAT_ReleaseORB(ORBContext** inout);
LUMI_API void ORBIntegralImage(const uint8_t* src, int32_t srcPitch, int32_t* integral, int32_t integralStride,
                               int32_t width, int32_t height, int32_t pixelStep);
LUMI_API int32_t ORBBoxSum(const int32_t* at, const int32_t offsets[4]);
LUMI_API uint8_t ORBBinaryTest(const int32_t* at, const int32_t* offsets, int32_t index, int32_t bit);
/* Degrees, 0 to 360. */
LUMI_API float ORBFastAtan2(float y, float x);
LUMI_API void ORBReleasePatternCache(ORBPatternCache** cell, MemMgrEx* pool);

/* ---- Brute-force Hamming matcher ---- */

typedef struct HammingMatch {
  int32_t index1;
  int32_t index2;
  int32_t distance;
} HammingMatch;

/* The caller provides the record, zero-filled before the first use. */
typedef struct HammingMatcher {
  int32_t* distances;
  int32_t* indices;
  const int32_t* points1; /* (x, y) pairs of the first set, read in the guided mode */
  const int32_t* points2;
  uint8_t** descriptors1;
  uint8_t** descriptors2;
  int32_t count1;
  int32_t count2;
  HammingMatch* matches;
  int32_t matchCount;
  const int32_t* guide; /* null: plain mode; else count2 (x, y) positions in the first set's frame */
} HammingMatcher;

LUMI_API extern MemMgrEx* g_BruteForceMemHeader;
LUMI_API void setBruteForceMemHeader(MemMgrEx* pool);
LUMI_API void releaseBruteForceMemHeader(void);
/* 0; -1 missing input, -4 empty set, -2 out of memory (the matcher is then released). */
LUMI_API int32_t initialMatcher(HammingMatcher* m, const int32_t* points1, const int32_t* points2,
                                uint8_t** descriptors1, uint8_t** descriptors2, int32_t count1, int32_t count2,
                                const int32_t* guide);
LUMI_API int32_t runMatch(HammingMatcher* m);
LUMI_API int32_t uninitialMatcher(HammingMatcher* m);
LUMI_API int32_t HammingDistance32(const uint8_t* a, const uint8_t* b);

/* ---- BRIEF-32 descriptors ---- */

typedef struct BriefContext {
  int32_t keyPointCount;
  int32_t* keyPoints; /* (x, y) pairs */
  uint8_t** descriptors;
  int32_t extractedCount;
  int32_t* integralImage; /* (rows + 1) x (cols + 1) */
  int32_t rows;
  int32_t cols;
  int32_t descriptorBytes; /* 32 */
} BriefContext;

LUMI_API extern MemMgrEx* g_BriefMemHeader;
LUMI_API void setBriefMemHeader(MemMgrEx* pool);
LUMI_API void releaseBriefMemHeader(void);
LUMI_API int32_t initBrief(BriefContext* ctx, int32_t rows, int32_t cols, int32_t* keyPoints, int32_t keyPointCount,
                           uint8_t** descriptors);
LUMI_API int32_t uninitialBrief(BriefContext* ctx);
/* Keeps border <= x < width - border and border <= y <= height - border. */
LUMI_API void eraseKeyPoint(int32_t* points, int32_t* count, int32_t width, int32_t height, int32_t border);
/* A key point whose test boxes would leave the image gets an all-zero descriptor. */
LUMI_API int32_t extractBriefDescriptor(const uint8_t* image, int32_t width, int32_t height, BriefContext* ctx);
LUMI_API void integral(const uint8_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t width,
                       int32_t height, int32_t channels);
LUMI_API int32_t smoothedSum(const int32_t* integralImage, int32_t stride, const int32_t* point, int32_t dy,
                             int32_t dx);

/* ---- RANSAC rotation matcher ---- */

typedef struct RansacPointPair {
  int32_t x1;
  int32_t y1; /* pixel in the first image */
  int32_t x2;
  int32_t y2; /* its match in the second image */
} RansacPointPair;

/* The caller provides the record; create fills it. The rotation carries second-image rays
   onto first-image rays. */
typedef struct RansacMatch {
  Matrix3x3 rotation;
  double centreX1;
  double centreY1;
  double centreX2;
  double centreY2;
  double focal;
  RansacPointPair** pairs; /* borrowed */
  int32_t* selection;      /* during a run only */
  double** bearings1;      /* during a run only: unit rays of the first points */
  double** bearings2;
  int32_t* inlierFlags;
  int32_t pairCount;
  int32_t sampleSize;
  int32_t* points1; /* (x, y) pairs of the current selection */
  int32_t* points2;
  MemMgrEx* pool;
} RansacMatch;

LUMI_API int32_t RSE_RMMCreateRansacMatch(RansacMatch* match, double centreX1, double centreY1, double centreX2,
                                          double centreY2, double focal, int32_t pairCount, int32_t sampleSize,
                                          RansacPointPair** pairs, MemMgrEx* pool);
/* threshold: squared pixel distance; 1 on success (rotation and inlierFlags set), 0 otherwise.
   Fewer pairs than the sample size, or a sample size below 3, give 0 at once. */
LUMI_API int32_t RSE_RMMRansacMatchRun(RansacMatch* match, double threshold, double confidence, int32_t maxRounds);
LUMI_API int32_t RSE_RMMIsGoodPoint(const RansacMatch* match, int32_t index);
LUMI_API void RSE_RMMReleaseRansacMatch(RansacMatch* match);
/* 1 when no three of the count (x, y) points span twice a triangle area above 5. */
LUMI_API int32_t RSE_RMMIsCoLine(int32_t count, const int32_t* points);
LUMI_API int32_t RSE_RMMFitRansacModel(RansacMatch* match, int32_t count, RansacPointPair** selected);

/* ---- Corner detector ---- */

/* Well-spread corners of the rectangle (inside the image) of plane 0, as (x, y) pairs in image
   coordinates; returns their number, 0 for any failure. */
LUMI_API int32_t RSE_CDMCornerDetectRun(int32_t* corners, const ImageMatrix* image, const ImageRect* rect,
                                        int32_t maxCorners, MemMgrEx* pool);
LUMI_API void RSE_CDMSmoothRow(uint8_t* dst, const uint8_t* src, int32_t n);

#ifdef __cplusplus
}
#endif

#endif
