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

/* ---- Photometric rotation alignment ---- */

/* Gradient kernels: central difference and the 3/32, 10/32, 3/32 smoothing (one table,
   shared with the face outline tracker). */
LUMI_API extern const float kerX[3];
LUMI_API extern const float kerY[3];

/* Filters src over rect (or the whole image), each edge kept one pixel inside; dst's first
   row serves as the temporary row. */
LUMI_API void GAT_SeparableFilter3x3(const uint8_t* src, int32_t srcPitch, float* dst, int32_t dstPitch, int32_t width,
                                     int32_t height, const float* kernH, const float* kernV, const ImageRect* rect);
/* Refines R (source ray = R x reference ray) by the given number of iterations. 0, or 4
   when the working block cannot be had (R untouched); *valid is 1 when every iteration had
   enough valid pixels. */
LUMI_API int32_t GAT_ESMAlign_run(const ImageMatrix* ref, const ImageRect* rect, const ImageMatrix* src, double* R,
                                  double focal, int32_t iterations, int32_t* valid, MemMgrEx* pool);
/* |A - B| of the luma of rectA in a and the same-sized area at (originBX, originBY) in b. */
LUMI_API void CalDiffMapBW_AAP(const ImageMatrix* a, const ImageMatrix* b, uint8_t* out, int32_t outPitch,
                               const ImageRect* rectA, int32_t originBX, int32_t originBY);

/* ---- The engine's own matrix records (pixels from an engine pool) ---- */

/* Width and height are stored when not negative, the pitches derived when pitch is not
   negative; with allocate 1 and plane 0 null one block is taken from the pool. The further
   planes follow plane 0. 0, 2, 3 (format) or 4. */
LUMI_API int32_t RSE_MPL_InitMat(ImageMatrix* image, uint32_t format, int32_t width, int32_t height, int32_t pitch,
                                 int32_t allocate, MemMgrEx* pool);
/* colour: Y, U, V. */
LUMI_API int32_t RSE_MPL_InitColor(ImageMatrix* image, const uint8_t* colour, MemMgrEx* pool);
LUMI_API int32_t RSE_MPL_ReleasePix(ImageMatrix* image, MemMgrEx* pool);
/* Each output is written when its pointer is not null; the format before it is judged. */
LUMI_API int32_t RSE_MPL_GetMatPara(const ImageMatrix* image, uint32_t* format, int32_t* width, int32_t* height,
                                    int32_t* pitch, uint8_t** planes);
LUMI_API int32_t RSE_MPL_GetPixSize(const ImageMatrix* image, int32_t* size);

/* ---- Luminance measures (allocate nothing) ---- */

/* |lumaA - lumaB| over the common area of the two rects, rows of the common width. */
LUMI_API int32_t RSE_MPL_DiffMatY(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                                  const ImageRect* rectB, uint8_t* out);
/* Mean absolute difference; an empty area gives NaN. */
LUMI_API float RSE_MPL_AvgMatDiffY_Pln_Float(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                             int32_t pitchA, int32_t pitchB);
/* Sobel magnitude, width x height bytes. */
LUMI_API int32_t RSE_MPL_GradMatY(const ImageMatrix* image, uint8_t* out);
/* Pixel minus its 3x3 mean at y * pitch0 + x. */
LUMI_API int32_t RSE_MPL_SelfCorrelMatY(const ImageMatrix* image, int16_t* out);
LUMI_API int32_t RSE_MPL_CrossCorrel(const uint8_t* lumaA, const uint8_t* lumaB, const int16_t* selfA,
                                     const int16_t* selfB, int32_t widthA, int32_t heightA, int32_t widthB,
                                     int32_t heightB, int32_t dx, int32_t dy);

/* ---- Block-match path ---- */

/* 8x8 template search in area around the predicted point (updated to the found centre):
   the template's deviation, -1.0 flat or nothing found, 0.0 area 7 pixels or less, -2.0
   no work memory. */
LUMI_API double RSE_TMMTemplateMatchRun(int32_t* point, const ImageMatrix* image, const uint8_t* tmpl,
                                        const ImageRect* area, MemMgrEx* pool);
/* Three pairs in rect: partner points moved by shift (dx, dy), or carried through rotation
   from the frame's centre (cx2, cy2) to the partner's (cx1, cy1). */
LUMI_API void RSE_RMMMakeShiftPairs(GatPairList* list, const ImageRect* rect, int32_t side, const int32_t* shift);
LUMI_API void RSE_RMMMakeRotatedPairs(double cx1, double cy1, double cx2, double cy2, double focal, GatPairList* list,
                                      const ImageRect* rect, int32_t side, const double* rotation);

/* FAST-9 and BRIEF-32 candidate pairs of a frame and its partner on a level: 0 with the
   side's pair list and overlap rectangles written, 5 when a ring-closing pair on the middle
   ring matched too little (that link is dropped), 0x7002 too few, 4 no memory. */
LUMI_API int32_t RMMSearchCandidatesByFAST(const int32_t* partner, int32_t index, int32_t level, int32_t side,
                                           MemMgrEx* pool, NprsEngine* engine);

/* Coarse to fine over every pyramid level: the candidate search on the feature level, the
   block match elsewhere, the side's rotation refined after each level. 0 or the first
   failing code (the coarsest level's block match is not available: 2). */
LUMI_API int32_t RSE_RMMOneRobustMatchRun(NprsEngine* engine, int32_t partner, int32_t index, int32_t side);

/* Every frame of the capture rows matched on one level against its neighbour link (rows after
   the first a second time, across): variant 0 the finer-level block match, 1 the coarsest
   level's shift search. 0, the first failing code, or the progress callback's non-zero result. */
LUMI_API int32_t RSE_RMMRobustMatchRun(NprsEngine* engine, int32_t variant, int32_t level, int32_t progressFrom,
                                       int32_t progressTo);

/* ---- Frame image store: up to 30 source frames of one sweep side by side ---- */

#define ISG_MAX_IMAGES 30

typedef struct ImgProjectedEntry {
  uint8_t* pParts[2]; /* the slot's own buffer reused, and a second buffer for the rest */
  MMMask masks[2];
  ImageRect rects[2];
} ImgProjectedEntry;

typedef struct ImgStorage {
  int32_t nWidth;
  int32_t nHeight;
  uint32_t nFormat; /* 0x801 or 0x802 */
  int32_t nFlag;    /* 0: slots side by side along x, else along y */
  ImageRect slotRects[ISG_MAX_IMAGES];
  int32_t nLayoutWidth;
  int32_t nLayoutHeight;
  ImageMatrix sources[ISG_MAX_IMAGES];
  int32_t offsets[ISG_MAX_IMAGES];
  int32_t ids[ISG_MAX_IMAGES]; /* -1: empty */
  ImgProjectedEntry projected[ISG_MAX_IMAGES];
  int32_t nCount;
  int32_t nInserted;
  int32_t nValue;
  uint8_t* pScratch; /* shared by all reads of projected frames */
  uint32_t nScratchSize;
  MemMgrEx* pPool;
} ImgStorage;

LUMI_API int32_t ISG_CreateImgStorage(ImgStorage** pStore, int32_t nCount, int32_t nWidth, int32_t nHeight,
                                      uint32_t nFormat, int32_t nFlag, int32_t nValue, MemMgrEx* pool);
/* Frees everything of the store (from its own pool; pool is used for a store without one) and
   clears *pStore; null does nothing. */
LUMI_API void ISG_ReleaseImgStorage(ImgStorage** pStore, MemMgrEx* pool);
LUMI_API int32_t ISG_InitImgArr(ImgStorage* store);
LUMI_API int32_t ISG_InsertSourceImg(ImgStorage* store, const ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY,
                                     int32_t nSlot);
LUMI_API ImageMatrix* ISG_GetSourceImg(ImgStorage* store, int32_t nId);
LUMI_API int32_t ISG_GetProjImageBuffer(ImgStorage* store, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                        uint8_t** pOut);
/* Projected-frame storage: how a frame is split into the slot buffer and a second part is not
   settled; these refuse with 2. */
LUMI_API int32_t ISG_StoreProjectedImg(ImgStorage* store, int32_t nId, const ImageMatrix* image, const MMMask* mask,
                                       const ImageRect* rect);
LUMI_API int32_t ISG_GetProjectedImg(ImgStorage* store, int32_t nId, ImageMatrix* out);
LUMI_API int32_t ISG_GetProjectedImgMask(ImgStorage* store, int32_t nId, MMMask* out);
LUMI_API int32_t ISG_GetProjectedImgRect(ImgStorage* store, int32_t nId, ImageRect* out);
/* Writes the whole source layout as one NV21 image (only while g_bDumpImage is above 0). */
LUMI_API int32_t ISG_OutPutImgStorage(ImgStorage* store, const char* name);
/* A record and pixel block for the rect (I420, grey, NV12/NV21, packed 4:2:2), chroma 128;
   release with RSE_MPL_ReleaseMat. */
LUMI_API int32_t ISG_CreateRectImage(ImageMatrix** pImage, const ImageRect* rect, MemMgrEx* pool, uint32_t nFormat);
/* Copies rect's width x height pixels from (srcX, srcY) of src to (dstX, dstY) of dst; 2 when
   either area is outside its image, 3 for another format. */
LUMI_API int32_t ISG_CopyRectPixels(ImageMatrix* dst, const ImageMatrix* src, uint32_t nFormat, const ImageRect* rect,
                                    int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY);

#ifdef __cplusplus
}
#endif

#endif
