/* Face detection and face outline tracking: the engine calls the stitch engine makes. Usable
   from C and C++. */
#ifndef LUMI_FACE_H
#define LUMI_FACE_H

#include <stdint.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FaceResult;

/* The outline of one face: 37 points (x, y) in pixels of the searched image; all zero for a
   face that was not tracked. */
typedef struct FaceOutlinePoints {
  int32_t pts[37][2];
} FaceOutlinePoints;

LUMI_API int32_t NFD_InitialFaceEngine(MemHandle hMemMgr, void** pHandle, int32_t nMode, int32_t nScale,
                                       int32_t nMaxFaces);
LUMI_API int32_t NFD_StillImageFaceDetection(MemHandle hMemMgr, void* hEngine, ImageMatrix* image,
                                             struct FaceResult* result, int32_t a4, int32_t a5, int32_t a6,
                                             int32_t a7);
LUMI_API int32_t NFD_UninitialFaceEngine(MemHandle hMemMgr, void* hEngine);

LUMI_API void* fot_create(MemHandle hMemMgr);
LUMI_API int32_t fot_search(void* h1, void* h2, ImageMatrix* image, struct FaceResult* result, int32_t nMode,
                            FaceOutlinePoints* pOut, int32_t unused);
LUMI_API void fot_release(MemHandle hMemMgr, void** pHandle);

#ifdef __cplusplus
}
#endif

#endif
