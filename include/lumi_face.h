/* Face detector: memory and image headers, dynamic structures, input zoom, integral images,
   cascade models with their loading, binding and evaluation, and the engine calls the
   stitch engine makes. Usable from C and C++. */
#ifndef LUMI_FACE_H
#define LUMI_FACE_H

#include <stdint.h>

#include "lumi_face_types.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif


/* ---- memory ---- */

/* Bump allocator over one block; requests that do not fit go to the platform allocator and
   are chained here so that destroying the arena frees them too. */
typedef struct fpnfMemManager {
  uint8_t* base;
  MemHandle mem;
  int32_t used;
  int32_t capacity;
  void* overflow; /* chain of fallback blocks: each starts with the link to the next */
  int32_t canaries; /* test control: each allocation is framed by a size word and a canary */
} fpnfMemManager;

/* 32-byte aligned block (null above 0x40000000 bytes or when the platform fails). */
LUMI_API void* fpnf_nfAlloc(int32_t size, MemHandle mem);
/* Frees a block of fpnf_nfAlloc and clears the caller's pointer; other addresses are ignored. */
LUMI_API void fpnf_nfFree(void** block, MemHandle mem);
LUMI_API fpnfMemManager* fpnf_nfCreateMemManager(int32_t capacity, MemHandle mem);
/* 4-byte aligned room from the arena (null for a null arena or when memory is out). */
LUMI_API void* fpnf_nfAllocMem(int32_t size, fpnfMemManager* arena);
LUMI_API void fpnf_nfRewindMemManager(fpnfMemManager* arena);
LUMI_API void fpnf_nfDestroyMemManager(fpnfMemManager** arena);
/* Test controls: arenas created while on frame every allocation with a canary (with room
   added for them); the check returns how many canaries of the arena were overwritten. */
LUMI_API void fpnf_TestSetArenaCanaries(int32_t on);
LUMI_API int32_t fpnf_TestCheckArena(const fpnfMemManager* arena);

/* ---- image headers ---- */

enum {
  FPNF_DEPTH_8U = 8,
  FPNF_DEPTH_SIGN = (int32_t)0x80000000,
  FPNF_DEPTH_16S = (int32_t)0x80000010,
  FPNF_DEPTH_32S = (int32_t)0x80000020
};

typedef struct fpnfImageHeader {
  int32_t headerSize; /* the record's size; also marks the record as an image header */
  int32_t width;
  int32_t height;
  uint32_t depth;     /* bits per channel, 0x80000000 set for signed types */
  int32_t channels;
  int32_t step;       /* bytes per row, the row's bits rounded up to 32 */
  uint8_t* data;
} fpnfImageHeader;

typedef struct fpnfMatHeader {
  int32_t type;       /* 0x42420000 | 0x200 when contiguous | type code */
  int32_t step;       /* bytes per row, 0 for a single row */
  int32_t* refcount;  /* always null */
  uint8_t* data;
  int32_t rows;
  int32_t cols;
} fpnfMatHeader;

/* Depth code by (depth & 255) >> 2, plus 1 for a signed depth; 255 is invalid. */
LUMI_API extern const uint8_t fpnf_cvDepthToType[18];
/* Bytes per element by type code (depth code + 8 x (channels - 1)). */
LUMI_API extern const int32_t fpnf_cvPixSize[32];

LUMI_API fpnfImageHeader* fpnf_nfCreateImageHeader(int32_t width, int32_t height, uint32_t depth,
                                                   int32_t channels, void* data, fpnfMemManager* arena);
LUMI_API fpnfImageHeader* fpnf_nfCreateImage(int32_t width, int32_t height, uint32_t depth,
                                             int32_t channels, fpnfMemManager* arena);
/* Matrix view of an image header (or a matrix header, returned as is), or null. */
LUMI_API fpnfMatHeader* fpnf_nfGetMat(const void* src, fpnfMatHeader* dst, int32_t* coi);

/* ---- dynamic structures ---- */

typedef struct fpnfMemBlock {
  struct fpnfMemBlock* prev;
  struct fpnfMemBlock* next;
} fpnfMemBlock;

typedef struct fpnfMemStorage {
  uint32_t signature; /* 0x42890000 */
  fpnfMemBlock* bottom;
  fpnfMemBlock* top;
  struct fpnfMemStorage* parent;
  int32_t blockSize;
  int32_t freeSpace;
} fpnfMemStorage;

typedef struct fpnfSeqBlock {
  struct fpnfSeqBlock* prev;
  struct fpnfSeqBlock* next;
  int32_t startIndex;
  int32_t count;      /* on the free list: capacity in bytes */
  uint8_t* data;
} fpnfSeqBlock;

typedef struct fpnfSeq {
  uint32_t flags;
  int32_t headerSize;
  void* links[4];
  int32_t total;
  int32_t elemSize;
  uint8_t* blockMax;
  uint8_t* ptr;
  int32_t deltaElems;
  fpnfMemStorage* storage;
  fpnfSeqBlock* freeBlocks;
  fpnfSeqBlock* first;
} fpnfSeq;

typedef struct fpnfSeqWriter {
  int32_t headerSize;
  fpnfSeq* seq;
  fpnfSeqBlock* block;
  uint8_t* ptr;
  uint8_t* blockMin;
  uint8_t* blockMax;
} fpnfSeqWriter;

typedef struct fpnfSeqReader {
  int32_t headerSize;
  fpnfSeq* seq;
  fpnfSeqBlock* block;
  uint8_t* ptr;
  uint8_t* blockMin;
  uint8_t* blockMax;
  int32_t deltaIndex;
  uint8_t* prevElem;
} fpnfSeqReader;

typedef int32_t (*fpnfCmpFunc)(const void* a, const void* b, void* userdata);

LUMI_API fpnfMemStorage* fpnf_nfCreateMemStorage(int32_t blockSize, MemHandle mem);
LUMI_API fpnfMemStorage* fpnf_nfCreateChildMemStorage(fpnfMemStorage* parent, MemHandle mem);
LUMI_API void fpnf_nfReleaseMemStorage(fpnfMemStorage** storage, MemHandle mem);
LUMI_API void fpnf_nfClearMemStorage(fpnfMemStorage* storage, MemHandle mem);
LUMI_API void* fpnf_nfMemStorageAlloc(fpnfMemStorage* storage, int32_t size, MemHandle mem);
LUMI_API int32_t fpnf_nfGoNextMemBlock(fpnfMemStorage* storage, MemHandle mem);
LUMI_API void fpnf_nfDestroyMemStorage(fpnfMemStorage* storage, MemHandle mem);
LUMI_API fpnfSeq* fpnf_nfCreateSeq(uint32_t flags, int32_t headerSize, int32_t elemSize,
                                   fpnfMemStorage* storage, MemHandle mem);
LUMI_API int32_t fpnf_nfGrowSeq(fpnfSeq* seq, MemHandle mem);
LUMI_API void* fpnf_nfSeqPush(fpnfSeq* seq, const void* element, MemHandle mem);
LUMI_API void* fpnf_nfGetSeqElem(const fpnfSeq* seq, int32_t index, fpnfSeqBlock** block);
LUMI_API void fpnf_nfClearSeq(fpnfSeq* seq);
LUMI_API void fpnf_nfStartAppendToSeq(fpnfSeq* seq, fpnfSeqWriter* writer);
LUMI_API int32_t fpnf_nfCreateSeqBlock(fpnfSeqWriter* writer, MemHandle mem);
LUMI_API void fpnf_nfEndWriteSeq(fpnfSeqWriter* writer);
LUMI_API void fpnf_nfStartReadSeq(const fpnfSeq* seq, fpnfSeqReader* reader);
/* Equivalence classes of the sequence's elements; labels (i32, -1 for free set elements) go
   into a new sequence stored through labels. Returns the number of classes. */
LUMI_API int32_t fpnf_nfPartitionSeq(MemHandle mem, const fpnfSeq* seq, fpnfMemStorage* storage,
                                     fpnfSeq** labels, fpnfCmpFunc isEqual, void* userdata,
                                     int32_t isSet);

/* ---- cascades ---- */

typedef struct LUTHaarStage {
  int32_t threshold;
  int32_t count;
  int32_t kindCount[11];
  int32_t* features;         /* six i32 per weak: rectangle words in places 0, 2, 4 */
  int32_t** slots[4];        /* per rotation: one slot array per scale index */
  uint32_t** packed[4];      /* per rotation: word pointing to the base-scale packed words */
  int32_t* bins;             /* x0, x1 per weak */
  const int16_t* ownLut;     /* kinds 0 and 4 */
  const int16_t* otherLut;   /* kinds 1, 2, 3, 5 to 10 */
} LUTHaarStage;

typedef struct LUTHaarClassifierCascade {
  int32_t count;
  int32_t scaleCount;
  int32_t width;
  int32_t height;
  int32_t* areas;
  LUTHaarStage* stages;
  fpnfMatHeader sum;
  fpnfMatHeader sqsum;
  fpnfMatHeader sum16;
  uint8_t* sqCorner[4];   /* top-left, top-right, bottom-left, bottom-right */
  uint8_t* sumCorner[4];
  uint8_t* sum16Corner[4];
} LUTHaarClassifierCascade;

typedef struct LUTSparseStage {
  int32_t threshold;
  int32_t count;
  const uint32_t* words;     /* the stage's feature words in the model table */
  int32_t kindCount[4];
  uint32_t* slots[4];        /* per rotation, first level set */
  uint32_t* slots2[4];       /* per rotation, second level set */
  const int32_t* bins;       /* x0, x1 per weak */
  const int16_t* lut;
} LUTSparseStage;

typedef struct LUTSparseClassifierCascade {
  int32_t count;
  int32_t scaleCount;
  int32_t width;
  int32_t height;
  int32_t* areas;
  LUTSparseStage* stages;
  fpnfMatHeader sum;
  fpnfMatHeader sqsum;
  fpnfMatHeader sum16;
  fpnfImageHeader* levels[4];
  fpnfImageHeader* levels2[4];
  uint8_t* sqCorner[4];
  uint8_t* sumCorner[4];
  uint8_t* sum16Corner[4];
} LUTSparseClassifierCascade;

/* Model tables: read-only, little-endian 32-bit words. */
LUMI_API extern const uint8_t nfFaceModelTable[];
LUMI_API extern const uint8_t nfFaceModelTableyaw60[];
LUMI_API extern const uint8_t nfFaceModelTableyawn60[];
LUMI_API extern const uint8_t nfFaceModelTableRoll30[];
LUMI_API extern const uint8_t nfFaceModelTableRolln30[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_P365[];
LUMI_API extern const uint8_t nfFaceSparseModelTableyaw60[];
LUMI_API extern const uint8_t nfFaceSparseModelTableyawn60[];
LUMI_API extern const uint8_t nfFaceSparseModelTableRoll30[];
LUMI_API extern const uint8_t nfFaceSparseModelTableRolln30[];
/* Sparse tables exported beside them, read by nothing in the detector. */
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable[];
LUMI_API extern const uint8_t nfFaceSparseModelTable[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTableyaw60[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTableRoll30[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_Roll_30[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_Roll_n30[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_90[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTableyawn60[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTableRolln30[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_Roll_30_mirror[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_Roll_n30_mirror[];
LUMI_API extern const uint8_t nfSmallFaceSparseModelTable_YAW_90_mirror[];
LUMI_API extern const uint8_t fpnf_nfLogTab[1024];
LUMI_API extern const int32_t nfSquareRootTable[292];

LUMI_API LUTHaarClassifierCascade* fpnf_LoadLUTHidCascade(MemHandle mem, LUTHaarClassifierCascade* partner,
                                                         const void* table, int32_t scaleCount);
LUMI_API LUTSparseClassifierCascade* fpnf_LoadLUTHidSparseCascade(MemHandle mem,
                                                                 LUTSparseClassifierCascade* partner,
                                                                 const void* table, int32_t scaleCount);
/* Frees every block the loader took for the cascade (nothing of the model tables). */
LUMI_API void fpnf_ReleaseLUTHidCascade(MemHandle mem, LUTHaarClassifierCascade* cascade);
LUMI_API void fpnf_ReleaseLUTHidSparseCascade(MemHandle mem, LUTSparseClassifierCascade* cascade);
LUMI_API void fpnf_nfInitialCascade(LUTHaarClassifierCascade* cascade, const fpnfImageHeader* sum,
                                    const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16);
LUMI_API void nfInitialSparseCascade_32shift(LUTSparseClassifierCascade* cascade, const fpnfImageHeader* sum,
                                             const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16,
                                             fpnfImageHeader* const* levels, int32_t unused);
LUMI_API void fpnf_InitialSparseCascade(LUTSparseClassifierCascade* cascade, const fpnfImageHeader* sum,
                                        const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16,
                                        fpnfImageHeader* const* levels, fpnfImageHeader* const* levels2);

/* ---- evaluation ---- */

/* Position of the sparse scan: (y << 9) | x and the window's inverse standard deviation. */
typedef struct FDPosition {
  int32_t pos;
  int32_t iv;
} FDPosition;

LUMI_API void nfSetImagesForHaarClassifierCascade(LUTHaarClassifierCascade* cascade, int32_t unused, double scale);
LUMI_API void nfSetImagesForSparseClassifierCascade(LUTSparseClassifierCascade* cascade, int32_t unused,
                                                    double scale);
LUMI_API int32_t nfRunLUTHaarClassifierCascade(LUTHaarClassifierCascade* cascade, int32_t x, int32_t y,
                                               int32_t rotation, int32_t scaleIndex, int32_t* confidence);
LUMI_API int32_t nfComputeStageSum(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base);
LUMI_API int32_t nfComputeStageSum2(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base);
LUMI_API int32_t nfComputeStageSum3(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base);
LUMI_API int32_t nfComputeStageSum4(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base);
LUMI_API void fpnf_ComputeSparseInvVar_32shift(LUTSparseClassifierCascade* cascade, int32_t scaleIndex,
                                               FDPosition* entries, int32_t count);
LUMI_API int32_t runSparseClassifier_32shift(LUTSparseClassifierCascade* cascade, const FDPosition* entry,
                                             int32_t rotation, int32_t* confidence, int32_t startStage);
LUMI_API int32_t nfISqrt32(int32_t v);
LUMI_API uint32_t nfISqrt64(uint32_t low, uint32_t high);

/* ---- integral images and box levels ---- */

/* Entry i is i x i. */
LUMI_API extern const int32_t fpnf_nf8x32fSqrTab[256];

LUMI_API void infIntegralImage_8u16u_32s_C1R_Sparse_32shift(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                            int32_t sumStep, int32_t* sqsum, int32_t sqStep,
                                                            int32_t width, int32_t height);
LUMI_API void infIntegralImage_8u16u_32s_C1R_SPARSE_FT(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                       int32_t sumStep, int32_t* sqsum, int32_t sqStep,
                                                       int32_t width, int32_t height);
LUMI_API void infIntegralImage_8u16u_32s_C1R_FT(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                int32_t sumStep, int32_t* sqsum, int32_t sqStep, int32_t width,
                                                int32_t height);
LUMI_API void infIntegralImage_8u16u_32s_C1R_FD(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                int32_t sumStep, int32_t* sqsum, int32_t sqStep, int32_t width,
                                                int32_t height);
LUMI_API void fpnf_ComputeimgpyramidbasedonIntegral(fpnfImageHeader* dst, const fpnfImageHeader* sum16,
                                                    int32_t width, int32_t height, int32_t k, int32_t xOffset,
                                                    int32_t yOffset);
LUMI_API void fpnf_nfIntegral_smallrect(const fpnfImageHeader* src, fpnfImageHeader* sum, fpnfImageHeader* sqsum);
LUMI_API void fpnf_nfIntegral(const fpnfImageHeader* src, fpnfImageHeader* sum, fpnfImageHeader* sqsum);

/* ---- input zoom ---- */

/* The engine record, as far as the detector's lower half reads it. */
typedef struct FaceEngineRecord {
  fpnfMemManager* arena;
  const ImageMatrix* input;
  fpnfImageHeader* skinMap;
  fpnfImageHeader* patchIntegral;
  fpnfImageHeader* sqIntegral;
  fpnfImageHeader* integral16;
  fpnfImageHeader* patch;
  int32_t scale;
  FaceResult faceList;
  float levelFactor;
  uint32_t inputFormat;
  int32_t mode;
  int32_t inputWidth;
  int32_t inputHeight;
  int32_t rotation;
  int32_t maxFaces;
  int32_t priority;
  int32_t outputCap;
  FDPosition* positions[4];
  int32_t carried[4][5];
  int32_t positionCount[4];
  int32_t groupCounter;
  fpnfImageHeader* gray;
  int32_t W;
  int32_t H;
  float inputFactor;
  int32_t levelWidth;
  int32_t levelHeight;
  int32_t levelFactorQ10;
  double currentFactor;
  double lowFactor;
  int32_t rotationLock;
  LUTHaarClassifierCascade* haarFrontal;
  fpnfSeq* candidates;
  fpnfSeq* rotationCandidates[4];
  fpnfSeq* work;
  fpnfSeq* confirmed;
  LUTHaarClassifierCascade* haarYaw[2];
  fpnfSeq* remainder12[2];
  LUTHaarClassifierCascade* haarRoll[2];
  fpnfSeq* remainder34[2];
  LUTSparseClassifierCascade* sparse[5];
  fpnfImageHeader* levels[4];
  double endFactor;
  int32_t alternation;
  fpnfMemStorage* storage;
  fpnfImageHeader* patchSqIntegral; /* the patch's own squared integral (51 x 51) */
  MemHandle mem;                    /* the handle of init: the engine's own blocks live on it */
  int32_t positionEntries;          /* entries of the position block */
  int32_t positionsDropped;         /* scan positions that found no room in this detection */
  int32_t confirmGroups;            /* 1: a group of three or more scan hits is a face without
                                       verification; 0: every new face is verified */
} FaceEngineRecord;

/* mode non-zero: input image into the grey working image and the skin map; zero: working
   image into the level image. */
LUMI_API void ZoomFDAndToGray_YUV422(FaceEngineRecord* engine, void* faces, int32_t mode);
LUMI_API void B8G8R8ToYUV420_Bistretch(uint8_t* dst, int32_t dstStep, int32_t W, int32_t H, const uint8_t* src,
                                       int32_t srcPitch, int32_t srcWidth, int32_t srcHeight,
                                       fpnfImageHeader* skinMap, int32_t step);
LUMI_API void ZoomFDYUV420Y_bilinear_rect(uint8_t* dst, int32_t dstStep, const uint8_t* src, int32_t srcStep,
                                          int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                                          int32_t dstHeight, float scale, int32_t cx, int32_t cy);

/* Nearest-neighbour resize in Q10 steps; whole groups of four columns within the row step. */
LUMI_API void NNResize_fixZoomLevel(uint8_t* dst, int32_t dstStep, int32_t width, int32_t height, const uint8_t* src,
                                    int32_t srcStep, int32_t step);
/* Nearest-neighbour zoom of packed Y0 U Y1 V into planar 4:2:0 (chroma from odd rows). */
LUMI_API void ZoomFDYUV_YUV422(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t srcPitch, int32_t step,
                               int32_t dstStep, const uint8_t* src, int32_t width, int32_t height);
/* Area resizes read from a 32-bit integral of the source; table: 2 x (max(dw, dh) + 1) i32. */
LUMI_API void nfResize_area(int32_t* table, const fpnfImageHeader* src, fpnfImageHeader* dst,
                            const fpnfImageHeader* integral, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                            int32_t dstHeight);
LUMI_API void nfResize_area_rect(int32_t* table, const fpnfImageHeader* src, fpnfImageHeader* dst,
                                 const fpnfImageHeader* integral, int32_t srcWidth, int32_t srcHeight,
                                 int32_t dstWidth, int32_t dstHeight, float scale, int32_t cx, int32_t cy);

/* ---- rectangles ---- */

typedef struct FaceRect {
  int32_t left;
  int32_t top;
  int32_t right;  /* inclusive */
  int32_t bottom; /* inclusive */
} FaceRect;

/* Square of side 2 x half + 1 about the rectangle's centre; half from the width and the factor. */
LUMI_API FaceRect ResizeRectangle(FaceRect rect, float factor);

/* ---- detection ---- */

/* One candidate window, or a group of them, in working-image coordinates. */
typedef struct FDCandidate {
  int32_t confidence;
  int32_t view;      /* 16 x rotation + sparse view; the frontal view becomes 16 x rotation - 1 */
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;    /* the width, or a group id while hits are verified */
  int32_t neighbors;
} FDCandidate;

/* The detector's own face list of one detection (working-image coordinates). */
typedef struct DetectedFaceList {
  int32_t count;
  FaceRect* rects;
  int32_t* state;     /* 0 empty or dropped, 1 taken in this detection, 2 reported */
  int32_t* confirmed;
  int32_t* view;
} DetectedFaceList;

/* What a FaceEngineHandle points to. */
typedef struct FaceEngine {
  FaceEngineRecord* record;
  DetectedFaceList* list;
  FaceResult* faceList; /* inside the record */
} FaceEngine;

typedef struct FaceDetectorVersion {
  int32_t codebase;
  int32_t major;
  int32_t minor;
  int32_t build;
  const char* version;
  const char* date;
  const char* notice;
} FaceDetectorVersion;

/* Called with the engine's face list when faces were associated; the result is ignored. */
typedef int32_t (*NfdProgressCallback)(FaceResult* faces, void* user);

LUMI_API extern const FaceDetectorVersion pfnfFD_Version;

LUMI_API int32_t NFD_SetFaceOutPriority(FaceEngineHandle engine, int32_t priority);
LUMI_API const FaceDetectorVersion* Norvell_Face_Detection_GetVersion(void);

/* Output stage: the detector's list into the engine's face list (codes and squares). */
LUMI_API void fpnf_nfFDExpSmooth(FaceResult* faceList, DetectedFaceList* list, FaceEngineRecord* engine);

/* Driver. */
LUMI_API int32_t fpnf_nfHaarDetectObjects(MemHandle mem, FaceEngineHandle engine, fpnfMemStorage* storage,
                                          NfdProgressCallback callback, void* user);
LUMI_API void UpdateMaxFaceFactor(FaceEngineRecord* engine, DetectedFaceList* list);
LUMI_API void FDBuildScanPositions(FaceEngineRecord* engine, FDPosition* list, int32_t* count, int32_t yLimit,
                                   int32_t step, int32_t xLimit);
LUMI_API int32_t FDInsideConfirmedFace(const fpnfSeq* confirmed, int32_t pos);
LUMI_API void FDCollectConfirmedFaces(MemHandle mem, const DetectedFaceList* list, fpnfSeq* confirmed,
                                      const FaceEngineRecord* engine);
LUMI_API void FDScanLevelSparse(MemHandle mem, DetectedFaceList* list, LUTSparseClassifierCascade* cascade,
                                FDPosition* positions, int32_t rotation, int32_t count, fpnfSeq* candidates,
                                FaceEngineRecord* engine, int32_t skip, int32_t view);
LUMI_API void FDScanLevelSparseViews(MemHandle mem, DetectedFaceList* list, LUTSparseClassifierCascade* cascade,
                                     FDPosition* positions, int32_t rotation, int32_t count, fpnfSeq* candidates,
                                     FaceEngineRecord* engine, int32_t skip, int32_t view);
/* `end` bounds the array the entry is scanned from (its next entry is looked at). */
LUMI_API void FDPushCandidate(MemHandle mem, const FDPosition* entry, const FDPosition* end,
                              LUTSparseClassifierCascade* cascade, fpnfSeq* candidates, int32_t confidence,
                              int32_t view, int32_t rotation, FaceEngineRecord* engine);

/* Grouping, association, verification. */
LUMI_API int32_t FDIsSimilarRect(const FDCandidate* a, const FDCandidate* b);
LUMI_API void FDGroupCandidatesByView(MemHandle mem, fpnfSeq* source, fpnfSeq* destination,
                                      FaceEngineRecord* engine);
LUMI_API int32_t FDAssociateFaceLists(DetectedFaceList* list, FaceEngineRecord* engine, fpnfSeq* candidates,
                                      fpnfSeq* work, MemHandle mem, FaceResult* faceList,
                                      NfdProgressCallback callback, void* user);
LUMI_API void FDVerifyCandidatesHaar(MemHandle mem, DetectedFaceList* list, FaceEngineRecord* engine);
LUMI_API int32_t FDGroupSeqElement(MemHandle mem, fpnfSeq* hits, FaceEngineRecord* engine, FDCandidate* merged);
LUMI_API void FDFinalSelection(MemHandle mem, DetectedFaceList* list, FaceEngineRecord* engine,
                               fpnfSeq* candidates, fpnfSeq* work);
LUMI_API void TransformImageCoordinatestoDetectionCoordinatesFD(int32_t x, int32_t y, int32_t size,
                                                                const FaceEngineRecord* engine, int32_t* outX,
                                                                int32_t* outY, int32_t* outSize);
LUMI_API void CollectRemainRect(MemHandle mem, FaceEngineRecord* engine);
LUMI_API void FDPurifyFaceSeqEle(MemHandle mem, fpnfSeq* seq, fpnfSeq* work);
/* The merge of the last hit as FDGroupSeqElement's, its widened square cleared from the skin
   map, then the association of the merged hit; 0 when nothing merged. */
LUMI_API int32_t FDGroupSeqEleandDataAssociation(MemHandle mem, fpnfSeq* hits, fpnfSeq* out, fpnfSeq* work,
                                                 FaceEngineRecord* engine, DetectedFaceList* list,
                                                 FaceResult* faceList, NfdProgressCallback callback, void* user);

/* Haar edge-strength map (nothing in the detector calls it). The call's record is this
   library's own: the input is the 32-bit integral ((W + 1) x (H + 1)) of a W x H image; each
   output byte at (i, j) samples the image's FD_EDGE_OUTER-square box at x = sx i, y = sy j
   (sx = 2, sy = 3 for mode below 2, else sx = 3, sy = 2), i < (W - 8) / sx + 1 and
   j < (H - 8) / sy + 1. Its value is (outer + 3 inner) / 16 (integer division), 0 when
   negative and 255 above, where outer is the box's left half minus its right half and inner
   is the same over the centred FD_EDGE_INNER square (a bright-left edge is positive). The map
   needs at least that many columns and rows; the map integral, (columns + 1) x (rows + 1),
   is built over the written part with fpnf_nfIntegral. 0, or 2 for a null or mistyped image
   or one too small (the map sizes are then 0). */
#define FD_EDGE_OUTER 8
#define FD_EDGE_INNER 4
typedef struct FDHaarEdgeMap {
  const fpnfImageHeader* integral; /* 32-bit signed */
  fpnfImageHeader* map;            /* 8-bit */
  fpnfImageHeader* mapIntegral;    /* 32-bit signed */
  int32_t mapWidth, mapHeight;     /* written: the map's columns and rows */
} FDHaarEdgeMap;
LUMI_API int32_t fpnf_GetHaarEdgeSumMap(FDHaarEdgeMap* rec, int32_t mode);

#ifdef LUMI_BUILDING_LIBRARY
/* Inside the library: the engine's maxFaces, 0 for a null handle. */
int32_t fd_EngineMaxFaces(FaceEngineHandle engine);
#endif

/* ---- the detection engine calls the stitch engine makes (the outline tracker's are in
   lumi_face_outline.h) ---- */

/* 0; 1 a model table cannot be loaded; 2 maxFaces below 1 or scale outside 2 to 25; 4 out of
   memory. A failed creation leaves nothing allocated. */
LUMI_API int32_t NFD_InitialFaceEngine(MemHandle hMemMgr, void** pHandle, int32_t nMode, int32_t nScale,
                                       int32_t nMaxFaces);
/* 0; 2 null handle, image or result, an unsupported format or unusable planes; 4 out of
   memory. Every return leaves this image's faces (or none) in the result. The image's sizes
   are rounded down to even in place. The four words after the result have no effect. */
LUMI_API int32_t NFD_StillImageFaceDetection(MemHandle hMemMgr, void* hEngine, ImageMatrix* image,
                                             struct FaceResult* result, int32_t a4, int32_t a5, int32_t a6,
                                             int32_t a7);
LUMI_API int32_t NFD_UninitialFaceEngine(MemHandle hMemMgr, void* hEngine);


#ifdef __cplusplus
}
#endif

#endif
