// Records of the capture target grid and the guide that frame selection keeps.
#ifndef SEK_PREVIEW_STITCH_H
#define SEK_PREVIEW_STITCH_H

#include <stdint.h>

#define RSE_MAX_FRAMES 30

struct RseTargetGrid {
  float fMidStep;   // angular spacing of the middle ring's targets
  float fRingStep;  // angle between neighbouring rings
  float fRadius;    // radius of the target sphere (focal length in reference pixels)
  int32_t nMidCount;
  int32_t nRings;
  int32_t nMidRing;
  int32_t* pCounts;   // targets per ring
  float* pSteps;      // spacing per ring
  float** pAngles;    // per ring: count x 3
  float** pDirs;      // per ring: count x 3, direction on the sphere
  uint8_t** pStates;  // per ring: count; 0 closed, 1 open, 2 captured
  int32_t next[4][2]; // (cell, ring) of the targets offered next
};

struct RseGuideRecord {
  double* pFramePoints[RSE_MAX_FRAMES];  // corner rays per frame, outer pool; filled on demand only
  double dDirs[4][3];                    // directions of the next targets, in the order of next
  int32_t nNextTargets;
  int32_t nCurrTarget;                   // -1: none
  int32_t frameCells[RSE_MAX_FRAMES][2]; // (cell, ring) of every selected frame
};

#endif
