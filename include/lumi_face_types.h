/* The face list every engine passes around, and the face detector's handle. */
#ifndef LUMI_FACE_TYPES_H
#define LUMI_FACE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FaceEngineHandle;

/* Face rectangles (left, top, right, bottom; right and bottom on the last pixel of the face)
   and orientation codes; the capacity is the creator's and is not stored. */
typedef struct FaceResult {
  int32_t* pRects;
  int32_t nCount;
  int32_t* pCodes;
} FaceResult;

#ifdef __cplusplus
}
#endif

#endif
