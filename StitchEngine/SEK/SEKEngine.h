// The engine context and its per-frame records. The caller's thread and the worker both read
// nState, nProcessed, nQueued, nErrorCode and nImageCount: they are sequentially consistent
// atomics, and the counters are written under lock.
#ifndef SEK_ENGINE_H
#define SEK_ENGINE_H

#include <atomic>
#include <cstdint>

#include "SEKPreviewStitch.h"
#include "lumi_stitch.h"
#include "lumi_stitch_geometry.h"

struct GatHandle;
struct ORBContext;
struct FaceDetection;
struct FotTracker;
struct FaceResult;
struct MosaicLayoutRecord;
struct ImgStorage;

enum {
  NPRS_STATE_CREATED = 0,
  NPRS_STATE_QUEUEING = 1,
  NPRS_STATE_RUNNING = 2,
  NPRS_STATE_STOP = 16,      // the worker finishes the queued frames and ends
  NPRS_STATE_ENDED = 17,     // worker ended; during the stitch: alignment and rendering
  NPRS_STATE_RELEASED = 18   // stitched or being released; a worker that sees it ends at once
};

// The parameter block of the handle, handed to NPRS_Initial.
struct NprsParams {
  MemMgrEx* pMemPool;
  uint32_t nFormat;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nRefWidth;
  int32_t nRefHeight;
  int32_t nProjectionInit;
  int32_t bOneSided;
};

// Match sides: a side flag other than 0 selects slot 0 of each per-side field, 0 selects slot 1.
struct NprsFrameRecord {
  ImageMatrix** pPyramid;   // grey pyramid of the frame, level k at 1/2^k; null when released
  GatPairList pairList[2];  // matched points per match side
  GatPairList fgList[2];    // foreground points per match side
  int32_t nWidth1, nHeight1, nWidth2, nHeight2;  // partner's and own full-size frame sizes
  int32_t nRotGlobalQ12[9];
  int32_t nRotFgQ12[9];
  double dRotRel[2][9];     // relative rotation per match side: rays of this frame onto the partner's
  double dMatchValue[2];
  int32_t nBrightOffset;    // added to every projected luma value
  int32_t nLumDiff[2];      // per link: own mean luma minus the linked frame's over the overlap
  ImageRect rcOverlap[2][2];  // per match side: the overlap in the partner's and in the own pixels
  int32_t nLink[2];         // neighbour links (frame indices, -1 none); slot k shares dRotRel[k]
  int32_t nLoopPartner;     // the last frame of a closed ring, on the first frame; -1 none
  int32_t nLinkSpare;
  double dViewAngle;        // viewing angle along the sweep, radians (stitch time)
  double dRotFg[9];
  double dRotGlobal[9];
  double dRotPrior[9];  // sensor prior: P x dCurrRot x P when queued; identity for frame 0
  int32_t nMatchWord;       // cleared by the robust match
  FaceResult* pFaces;
  FaceResult* pFacesRender;
  int32_t nFgShiftDiff;     // foreground shift against the background along the sweep
  double dRotProject[9];    // projection rotation written by the coordinate transform
  int32_t bRingJump;
};

struct NprsSelectRecord {
  double dSavedDirs[4][3];  // guide state before this frame was selected, for the undo
  int32_t nSavedNextTargets;
  int32_t nSavedNext[4][2];
  int32_t nCell;
  int32_t nRing;
  double dPriorRot[9];      // P x (dRefRotInv x R) x P
};

struct NprsWorkerRecord {
  NprsEngine* pEngine;
  AutoEvent* pDoneEvent;
  AutoEvent* pFrameEvent;
};

// A table entry of a projected frame: its buffer, the buffer's size and the mask inside it.
struct NprsProjectedEntry {
  void* pBuffer;
  int32_t nSize;
  void* pMask;
};

struct NprsEngine {
  MemMgrEx* pMemPool;
  ImageMatrix* pResultImage;
  int32_t nResultBufSize;
  ImageRect rcResult;
  NprsFrameRecord* pFrames;
  int32_t nDirection;
  int32_t nProjection;
  uint32_t nFormat;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nRefWidth;
  int32_t nRefHeight;
  ImageMatrix* pSrcImages[RSE_MAX_FRAMES];
  void* pStageBlock;
  MemMgrEx* pStagePool;
  std::atomic<int32_t> nImageCount;
  int32_t nPyramidLevels;
  int32_t nPanoLength;
  double dFocal;
  double dFocal2;
  double dAngleHorz;
  double dAngleVert;
  int32_t nSelectCount;
  int32_t nSelectMode;
  NprsSelectRecord* pSelects;
  int32_t nLastRow;           // capture rows, built at stitch time
  int32_t** ppRows;
  int32_t* pRowCounts;
  int32_t* pRowAnchors;
  RseGuideRecord* pGuide;
  float fCurrRot[9];
  int32_t bPlanarLuma;
  int32_t bProjVertical;
  void* pProgressData;
  RseProgressCallback pfnProgress;
  int32_t nPendingPairs[RSE_MAX_FRAMES][2];  // frame pairs waiting for the block-match path
  int32_t nPendingCount;
  int32_t nFeatureLevel;
  int32_t nCentreRow;
  int32_t bVertical;
  int32_t bProjHorizontal;
  int32_t bOneSided;
  int32_t bTooFewMatches;
  int32_t nProjectedCount;
  RseTargetGrid grid;
  float fRefAngles[3];
  float fRelAngles[3];
  float fPrevRelAngles[3];
  RseThreadId hWorkerThread;
  NprsWorkerRecord* pWorker;
  std::atomic<int32_t> nErrorCode;
  NprsProjectedEntry* pProjected;
  SyncVariable lock;
  std::atomic<int32_t> nState;
  std::atomic<int32_t> nProcessed;
  std::atomic<int32_t> nQueued;
  double dRefRotInv[9];
  double dCurrRot[9];
  GatHandle* pGat;
  ORBContext* pOrb;
  int32_t bFgParallax;
  int32_t nFgShiftLimitAlong;
  int32_t nFgShiftLimitAcross;
  FaceDetection* pFaceDetect;
  FotTracker* pFotTracker;
  AutoEvent* pFrameEvent;
  MosaicLayoutRecord* pLayout;
  void* pResultBuffer;
  int32_t nMaxImageCount;
  ImgStorage* pStorage;
  int32_t* pFgIndices;        // foreground list: frames with a foreground rotation
  int32_t nFgCount;
  void** pFgWeightMaps;
  int32_t* pFgWeightCaps;
  int32_t* pFgWeightWidths;
  int32_t* pFgWeightHeights;
  int32_t nUndoList[RSE_MAX_FRAMES];
  int32_t nUndoCount;
  int32_t ptOffset[RSE_MAX_FRAMES][2];
  int32_t bFullCircle;        // the frames close a full ring of the capture grid
  double* pSavedRot;          // global rotations from before the coordinate transform, while it runs
};

// Record of ProjectOneImg_Thread_RUN: engine, frame index, and the projection's result.
// Frees frame copy i and clears what pointed at its pixels (pyramid level 0, alignment entry).
void NprsReleaseFrameCopy(NprsEngine* e, int32_t i);
// Ascending exchange sort of angles with their frame indices (the alignment stage's order).
void NprsSortByAngle(double* angle, int32_t* index, int32_t n);
// Sweep flags of the projection and the stitch: cylinder, direction and row links.
void NprsSetSweepFlags(NprsEngine* e);
// Releases frame i's pyramid into the stage pool and clears the pointer.
void NprsReleaseFramePyramid(NprsEngine* e, int32_t i);
// The mosaic layout record of the engine (outer pool): 0 or 4; the release takes everything.
int32_t NprsCreateLayout(NprsEngine* e);
void NprsReleaseLayout(NprsEngine* e);

struct NprsProjectThreadRecord {
  NprsEngine* pEngine;
  int32_t nIndex;
  int32_t nReserved;
  int32_t nResult;
};

#endif
