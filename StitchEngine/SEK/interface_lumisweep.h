// The handle record of the stitch engine API.
#ifndef SEK_INTERFACE_LUMISWEEP_H
#define SEK_INTERFACE_LUMISWEEP_H

#include "SEKEngine.h"

struct RseContext {
  NprsEngine* pEngine;
  NprsParams params;           // pool (null: heap), format, sizes, projection word, one-sided flag
  RseGuideRecord guide;        // filled by frame selection
  int32_t nImageCount;         // frames selected so far
  ImageMatrix* pResultImage;   // result descriptor, filled at the stitch
  int32_t nPanoLength;
  int32_t nStitchLength;
  ImageRect rcResult;
  int32_t nResultBytes;
  RseProgressCallback pfnProgress;
  void* pProgressData;
  int32_t bVertical;
  float fViewAngleHorz;
  float fViewAngleVert;
  void* pMemBlock;
  int32_t nMemSize;
  int32_t nFgShiftLimitAlong;
  int32_t nFgShiftLimitAcross;
  int32_t nMaxImageCount;
  int32_t bStopped;            // once set, every later frame is ignored
};

#endif
