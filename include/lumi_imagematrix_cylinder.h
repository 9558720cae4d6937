/* Image matrix library: seam blending, cylinder tables and projection, sharpening, accumulation. */
#ifndef LUMI_IMAGEMATRIX_CYLINDER_H
#define LUMI_IMAGEMATRIX_CYLINDER_H

#include "lumi_tasks.h"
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

/* ---- cylinder tables ---- */

/* Look-up tables of a cylinder projection for one frame geometry. type 1: plain tables
   (Q12) for both directions; 2: no tables; 3: scaled horizontal tables (Q15). Entry (i, j)
   of a table over rectangle L, T, R, B belongs to output pixel (L + i, T + j): coordinate
   (c << 16) + r of the top-left source pixel, weights of (c, r), (c, r + 1), (c + 1, r),
   (c + 1, r + 1) in bytes 3, 2, 1, 0 (sum 128); weight 0 where nothing is seen. */
typedef struct MPLTransform {
  int32_t type;
  int32_t reserved;
  int32_t width;
  int32_t height;
  double horzFovDeg;
  double vertFovDeg;
  MemHandle mem;
  ImageRect horzRect;
  ImageRect vertRect;
  uint32_t* horzCoordTable;
  uint32_t* horzWeightTable;
  uint32_t* vertCoordTable;
  uint32_t* vertWeightTable;
} MPLTransform;

/* One strip of the scaled builder. */
typedef struct CyldScaleMapTask {
  int32_t firstColumn;
  int32_t endColumn;
  int32_t firstRow;
  int32_t endRow;
  int32_t width;
  int32_t height;
  const ImageRect* bounds;
  uint32_t* coordTable;
  uint32_t* weightTable;
  int32_t stride;
  float scaleX;
  float scaleY;
  double focal;
  int32_t boundsMode;
  int32_t taskId;
  int32_t taskIndex;
} CyldScaleMapTask;

/* Fills the record and builds its tables (type 1 and 2; _Multi also type 3 when width >=
   height, split over engine when given). 0; 2 null record or rectangle, a size below 2 or above
   65535, a field of view outside (0, 180) or so small that its focal length (2 pi f) leaves 32
   bits, a rectangle of negative or zero size or reaching beyond 65535; 3 type; 4 no memory
   (what was allocated stays in the record). Every refusal but 4 leaves nothing allocated.
   unused1 and unused2 are not read. */
LUMI_API int NLS_MPL_InitialTransform(MPLTransform* t, int32_t width, int32_t height, double horzFovDeg,
                                      double vertFovDeg, int32_t type, int32_t unused1, const ImageRect* horzRect,
                                      const ImageRect* vertRect, int32_t unused2, MemHandle mem);
LUMI_API int MPL_InitialTransform_Multi(MPLTransform* t, int32_t width, int32_t height, double horzFovDeg,
                                        double vertFovDeg, int32_t type, int32_t unused1, const ImageRect* horzRect,
                                        const ImageRect* vertRect, int32_t unused2, MemHandle mem,
                                        TaskEngine* engine);
/* Frees the tables: 0; 2 null record; 3 unknown type. */
LUMI_API int NLS_MPL_ReleaseTransform(MPLTransform* t);
/* Frame pixel (x, y) onto the horizontal (horizontal != 0) or vertical cylinder of focal length f. */
LUMI_API int MPL_CalcCyldCoord(int32_t width, int32_t height, double focal, int32_t horizontal, int32_t x, int32_t y,
                               float* out);
/* Plain Q12 tables over horzRect / vertRect; boundsMode 0 maps only sources inside the
   rectangle, any other value sources inside the frame. 0; 2 bad record; 4 no memory. */
LUMI_API int MPL_InitialCyldHorz(MPLTransform* t, int32_t boundsMode);
LUMI_API int MPL_InitialCyldVert(MPLTransform* t, int32_t boundsMode);
/* Window and zoom of the scaled cylinder that the projected frame fills: always 0 (a frame size
   or focal length the tables refuse gives the whole frame at a zoom of one). */
LUMI_API int MPL_CalcResult(const MPLTransform* t, float focal, ImageRect* out, float* scaleX, float* scaleY);
/* Scaled Q15 horizontal tables over the whole frame, in strips on engine when given (a strip
   that cannot be queued runs on the calling thread). 0; 2 bad record; 4 no memory. */
LUMI_API int MPL_InitialCyldScaleHorz(MPLTransform* t, int32_t boundsMode, TaskEngine* engine);
LUMI_API void InitialCyldScaleHorz_kenerl(int32_t firstColumn, int32_t endColumn, int32_t firstRow, int32_t endRow,
                                          uint32_t* coordTable, uint32_t* weightTable, int32_t stride,
                                          int32_t width, int32_t height, double scaleX, double scaleY, double focal,
                                          const ImageRect* bounds, int32_t boundsMode);
LUMI_API void taskCyldHorzMap(void* task);

/* ---- cylinder projection ---- */

/* One strip of a multi-threaded projection (the scaled projection uses the tables, the
   table rectangle, width, height, focal, first and end as output rows, src, dst and the
   index and id). */
typedef struct CyldProjectTask {
  const uint32_t* coordTable;
  const uint32_t* weightTable;
  const ImageRect* tableRect;
  int32_t width;
  int32_t height;
  double focal;
  const ImageRect* srcRect;
  int32_t cl;
  int32_t ct;
  int32_t cr;
  int32_t cb;
  int32_t first;
  int32_t end;
  int32_t offX;
  int32_t offY;
  const ImageMatrix* src;
  ImageMatrix* dst;
  ImageMatrix* mask;
  int32_t taskIndex;
  int32_t taskId;
} CyldProjectTask;

/* Applies the record by its type: type 1 horizontal (direction 1) to gray, NV12 and NV21,
   vertical (any other direction) to NV12 and NV21; type 3 horizontal to NV12 and NV21 into a
   W x H destination; anything else the record does not apply to gives 0 with nothing done.
   2 null record or source; 3 type 3 vertical, unknown type; else the projection's result. */
LUMI_API int NLS_MPL_Transform(const MPLTransform* t, const ImageMatrix* src, const ImageRect* srcRect,
                               const ImageRect* region, int32_t direction, const double* rotation, int32_t crop,
                               MemHandle mem, TaskEngine* engine, ImageMatrix** dst, ImageMatrix** mask,
                               ImageRect* valid);

/* Projection of src (placed in a width x height frame at srcRect's left and top, null: at 0, 0)
   onto the cylinder of focal length focal. region (relative to src, null: all of it; clipped
   to src) is projected; crop != 0 makes the output exactly the projected area (valid: its
   cylinder rectangle), crop 0 the source's size with each pixel showing the cylinder at its
   own frame position (valid: 0, 0, source size). Tables (both or neither; tableRect must hold
   the projected area) or the mapping computed per column. rotation (nine doubles, row by row)
   maps every output pixel of a source-sized output through the rotation first; it needs a
   source of width x height. Outputs: *dst (the gray call keeps a destination passed in for
   crop mode), *mask when mask is not null (0xFF where projected), black and 0 where not.
   0; 2 a null or unusable argument, an empty region, tables that do not cover it, an output
   that cannot be created (outputs made before stay in the pointers); 4 task records (the NV
   calls with an engine: 15 strips; a strip the engine cannot take runs here). */
LUMI_API int MPL_CyldHorzGray(const uint32_t* coordTable, const uint32_t* weightTable, const ImageRect* tableRect,
                              int32_t width, int32_t height, double focal, const ImageMatrix* src,
                              const ImageRect* srcRect, const ImageRect* region, const double* rotation, int32_t crop,
                              MemHandle mem, TaskEngine* engine, ImageMatrix** dst, ImageMatrix** mask,
                              ImageRect* valid);
LUMI_API int NLS_MPL_CyldHorzNVnn(const uint32_t* coordTable, const uint32_t* weightTable, const ImageRect* tableRect,
                                  int32_t width, int32_t height, double focal, const ImageMatrix* src,
                                  const ImageRect* srcRect, const ImageRect* region, const double* rotation,
                                  int32_t crop, MemHandle mem, TaskEngine* engine, ImageMatrix** dst,
                                  ImageMatrix** mask, ImageRect* valid);
LUMI_API int NLS_MPL_CyldVertNVnn(const uint32_t* coordTable, const uint32_t* weightTable, const ImageRect* tableRect,
                                  int32_t width, int32_t height, double focal, const ImageMatrix* src,
                                  const ImageRect* srcRect, const ImageRect* region, const double* rotation,
                                  int32_t crop, MemHandle mem, TaskEngine* engine, ImageMatrix** dst,
                                  ImageMatrix** mask, ImageRect* valid);

/* Scaled tables (type 3) applied to an NV12 / NV21 frame of the table's size: *dst is created
   at the table rectangle's size when null (filled black), used as it is otherwise. 8 strips on
   engine, or the calling thread alone. 0; 2 bad argument or no output; 4 task records. */
LUMI_API int MPL_CyldHorzNVnn_All(const uint32_t* coordTable, const uint32_t* weightTable, const ImageRect* tableRect,
                                  int32_t width, int32_t height, double focal, const ImageMatrix* src, MemHandle mem,
                                  TaskEngine* engine, ImageMatrix** dst);
LUMI_API int CyldHorzNVnn_Multi_(const uint32_t* coordTable, const uint32_t* weightTable, const ImageRect* tableRect,
                                 int32_t width, int32_t height, double focal, MemHandle mem, TaskEngine* engine,
                                 int32_t taskCount, const ImageMatrix* src, ImageMatrix* dst);
LUMI_API void taskCyldHorzNVnn_(void* task);
LUMI_API void CyldHorzByTableNVnn_Kernel_(const uint32_t* coordTable, const uint32_t* weightTable,
                                          const ImageRect* tableRect, int32_t firstRow, int32_t endRow, int32_t width,
                                          int32_t height, double focal, const ImageMatrix* src, ImageMatrix* dst);

/* Range kernels: scan lines first..end (exclusive) of the cylinder rectangle cl, ct, cr, cb
   (columns minus width / 2 for the horizontal kernels, rows minus height / 2 for the
   vertical one), scan line first written at output column (horizontal) or row (vertical)
   offX / offY. They write only inside dst and read only inside src. */
LUMI_API void CyldHorzGray_Kernel(int32_t width, int32_t height, double focal, const ImageRect* srcRect, int32_t cl,
                                  int32_t ct, int32_t cr, int32_t cb, int32_t first, int32_t end, int32_t offX,
                                  int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);
LUMI_API void CyldHorzNVnn_Kernel(int32_t width, int32_t height, double focal, const ImageRect* srcRect, int32_t cl,
                                  int32_t ct, int32_t cr, int32_t cb, int32_t first, int32_t end, int32_t offX,
                                  int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);
LUMI_API void CyldVertNVnn_Kernel(int32_t width, int32_t height, double focal, const ImageRect* srcRect, int32_t cl,
                                  int32_t ct, int32_t cr, int32_t cb, int32_t first, int32_t end, int32_t offX,
                                  int32_t offY, const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);
LUMI_API void CyldHorzByTableGray_Kernel(const uint32_t* coordTable, const uint32_t* weightTable,
                                         const ImageRect* tableRect, int32_t width, int32_t height, double focal,
                                         const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr, int32_t cb,
                                         int32_t first, int32_t end, int32_t offX, int32_t offY,
                                         const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);
LUMI_API void CyldHorzByTableNVnn_Kernel(const uint32_t* coordTable, const uint32_t* weightTable,
                                         const ImageRect* tableRect, int32_t width, int32_t height, double focal,
                                         const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr, int32_t cb,
                                         int32_t first, int32_t end, int32_t offX, int32_t offY,
                                         const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);
LUMI_API void CyldVertByTableNVnn_Kernel(const uint32_t* coordTable, const uint32_t* weightTable,
                                         const ImageRect* tableRect, int32_t width, int32_t height, double focal,
                                         const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr, int32_t cb,
                                         int32_t first, int32_t end, int32_t offX, int32_t offY,
                                         const ImageMatrix* src, ImageMatrix* dst, ImageMatrix* mask);

/* Strip drivers of the NV12 / NV21 projections: taskCount strips of even length on engine
   (table kernel when both tables are given, else the direct one), the rest here. 0; 4. */
LUMI_API int CyldHorzNVnnRegion_Multi(const uint32_t* coordTable, const uint32_t* weightTable,
                                      const ImageRect* tableRect, int32_t width, int32_t height, double focal,
                                      const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr, int32_t cb,
                                      int32_t first, int32_t end, int32_t offX, int32_t offY, MemHandle mem,
                                      TaskEngine* engine, int32_t taskCount, const ImageMatrix* src, ImageMatrix* dst,
                                      ImageMatrix* mask);
LUMI_API int CyldVertNVnnRegion_Multi(const uint32_t* coordTable, const uint32_t* weightTable,
                                      const ImageRect* tableRect, int32_t width, int32_t height, double focal,
                                      const ImageRect* srcRect, int32_t cl, int32_t ct, int32_t cr, int32_t cb,
                                      int32_t first, int32_t end, int32_t offX, int32_t offY, MemHandle mem,
                                      TaskEngine* engine, int32_t taskCount, const ImageMatrix* src, ImageMatrix* dst,
                                      ImageMatrix* mask);
LUMI_API void taskCyldHorzNVnnRegion(void* task);
LUMI_API void taskCyldVertNVnnRegion(void* task);

/* Rotation (nine doubles, null: identity) to Q12 integers. */
LUMI_API void MPL_RotationToQ12(int32_t* q12, const double* rotation);

#ifdef __cplusplus
}
#endif

#endif
