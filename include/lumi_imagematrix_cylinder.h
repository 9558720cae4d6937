/* Image matrix library: seam blending, cylinder tables and projection, sharpening, accumulation. */
#ifndef LUMI_IMAGEMATRIX_CYLINDER_H
#define LUMI_IMAGEMATRIX_CYLINDER_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sharpening ---- */

/* In-place unsharp mask on the luma of a packed 4:2:2 image (or of a rectangle inside it);
   strength 0 changes nothing. Two line buffers of 5 x width bytes come from mem. */
LUMI_API int NLS_MPL_Sharppen(ImageMatrix* m, const ImageRect* rect, uint32_t strength, MemHandle mem);

/* ---- frame accumulation ---- */

/* A sequence of frames collected into one buffer (caller-owned record). The caller fills
   mem, capacity, the offsets, nightShot and direction, and clears frameBuffer and
   storedFrames before the first frame. */
typedef struct MPLDumpRecord {
  MemHandle mem;
  int32_t capacity;          /* byte budget of the frame buffer */
  uint8_t* frameBuffer;      /* owned by the call once the first frame arrives */
  int32_t offsets[600][2];   /* frame offsets, the caller's */
  ImageMatrix frameShape;    /* format, size and tight pitches of the stored frames */
  int32_t frameSize;         /* bytes per stored frame */
  int32_t maxFrames;
  int32_t storedFrames;
  int32_t offsetCount;
  int32_t nightShot;
  int32_t direction;
} MPLDumpRecord;

/* mode 1 appends frame (0; 2 null frame or a frame unlike the first; 3 format without a
   size; 4 no memory); 2 and 3 close the sequence and return the mode; any other mode
   returns 0. Every return but a successful append releases the frame buffer. */
LUMI_API int NLS_MPL_SaveContinuousImageToMemory(const ImageMatrix* frame, MPLDumpRecord* record,
                                                 const char* timeText, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif
