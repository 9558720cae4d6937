/* Types shared by every imaging API of the libraries: the image record, pixel format
   codes, rectangles and result codes. Usable from C and C++. */
#ifndef LUMI_TYPES_H
#define LUMI_TYPES_H

#include <stdint.h>

#include "mmem.h" /* MemHandle: a memory manager of the platform base library, null = heap */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(LUMI_BUILDING_LIBRARY)
#define LUMI_API __attribute__((visibility("default")))
#else
#define LUMI_API
#endif

/* The one image descriptor of every imaging call. */
typedef struct ImageMatrix {
  uint32_t format;    /* a PixelFormat code; 0 in a record never initialised */
  int32_t width;      /* pixels */
  int32_t height;     /* rows */
  uint8_t* plane[4];  /* plane 0 is also the start of a library-allocated block */
  int32_t pitch[4];   /* bytes from one row of the plane to the next */
} ImageMatrix;

/* Rectangle with right and bottom exclusive. */
typedef struct ImageRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} ImageRect;

/* PixelFormat codes. */
enum {
  PIXFMT_BGR565 = 0x101,
  PIXFMT_RGB565 = 0x105,
  PIXFMT_BGR888 = 0x201,
  PIXFMT_RGB888 = 0x204,
  PIXFMT_RGB32_301 = 0x301, /* 32-bit codes without a layout of their own */
  PIXFMT_BGRA8888 = 0x302,
  PIXFMT_RGB32_303 = 0x303,
  PIXFMT_ARGB8888 = 0x304,
  PIXFMT_RGBA8888 = 0x305,
  PIXFMT_YUYV = 0x501,      /* Y0 U Y1 V */
  PIXFMT_YVYU = 0x502,      /* Y0 V Y1 U */
  PIXFMT_UYVY = 0x503,      /* U Y0 V Y1 */
  PIXFMT_VYUY = 0x504,      /* V Y0 U Y1 */
  PIXFMT_YUYV_B = 0x505,    /* byte classes of 0x501 to 0x504; differ in odd-column copies */
  PIXFMT_YVYU_B = 0x506,
  PIXFMT_UYVY_B = 0x507,
  PIXFMT_VYUY_B = 0x508,
  PIXFMT_YYUV = 0x509,      /* Y0 Y1 U V */
  PIXFMT_I420 = 0x601,      /* planar, chroma half width and height, U then V */
  PIXFMT_I422V = 0x602,     /* planar, chroma full width, half height */
  PIXFMT_I422H = 0x603,     /* planar, chroma half width, full height */
  PIXFMT_I444 = 0x604,
  PIXFMT_YV12 = 0x605,      /* as I420 with V first */
  PIXFMT_I422V_VU = 0x606,
  PIXFMT_I422H_VU = 0x607,
  PIXFMT_YV24 = 0x608,      /* as I444 with V first */
  PIXFMT_GRAY = 0x701,
  PIXFMT_NV12 = 0x801,      /* semi-planar U,V pairs, half height */
  PIXFMT_NV21 = 0x802,      /* semi-planar V,U pairs, half height */
  PIXFMT_LPI422H = 0x803,   /* semi-planar, a chroma row per image row */
  PIXFMT_LPI422H_UV = 0x804,
  PIXFMT_TILED = 0xC01      /* 16x16 tiles of 512 bytes, luma in the first 256 */
};

/* ResultCode values of the matrix library and the engines. */
enum {
  RES_OK = 0,
  RES_FACE_MODEL = 1,     /* face model tables not usable */
  RES_INVALID_ARG = 2,
  RES_UNSUPPORTED = 3,    /* format, format pair or mode */
  RES_NO_MEMORY = 4,
  RES_NO_TEXTURE = 5      /* block matcher: no usable texture; stitch engine: no event */
};

/* McvStatus values of the colour, resize and task calls. */
typedef int32_t McvStatus;
enum {
  MCV_OK = 0,
  MCV_ERR_NULL = -1,         /* a required pointer is null */
  MCV_ERR_UNSUPPORTED = -2,  /* format pair, size below the minimum, work buffer too small */
  MCV_ERR_STOPPING = -3,     /* task engine already being stopped */
  MCV_ERR_QUEUE_FULL = -4,   /* 32 tasks pending */
  MCV_ERR_SHUTDOWN = -6      /* stopping the task engine failed */
};

#ifdef __cplusplus
}
#endif

#endif
