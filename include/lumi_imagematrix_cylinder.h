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

/* ---- seam blending ---- */

/* Half-width of the blend band of the last seam blend (written by every call). */
extern LUMI_API int32_t g_pathBlendHalfWidth;

/* Joins the overlap of a (rectA) and b (rectB) into dst along the least-difference seam:
   direction 0, 1, 4 a top-to-bottom seam (a on the left), 2, 3, 5 a left-to-right seam (a
   above); luma cross-faded and chroma averaged in a band of overlap / 2 around the seam.
   mask (optional, its width, height, plane 0 and pitch 0) is OR-ed into the cost from the
   search region's top-left, clipped to it. dst is written from its planes' starts; with create
   set it is shaped to the overlap (a block allocated when it has none). NV12, NV21 and the
   planar 4:2:0 / 4:2:2 layouts. 2: null argument, formats that differ, direction above 5, a
   rectangle of negative size or not inside its image, a destination smaller than the overlap,
   an overlap too small to search (under 4 across the seam, under 2 along it, under 4 both ways
   for the half-resolution searches); 3: format; 4: no memory. Not re-entrant. */
LUMI_API int NLS_MPL_PathBlend(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* rectA,
                               const ImageRect* rectB, ImageMatrix* dst, uint32_t direction,
                               const ImageMatrix* mask, uint32_t create, MemHandle mem);

#ifdef __cplusplus
}
#endif

#endif
