/* Face outline tracker: 37 points per face from a cascaded regressor over gradient-histogram
   descriptors, its geometry and shape routines, the face crop, and the small image utilities
   of the face modules. Usable from C and C++. */
#ifndef LUMI_FACE_OUTLINE_H
#define LUMI_FACE_OUTLINE_H

#include <stdint.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- small images ---- */

/* Pixels packed row after row; element (x, y) is y * width + x. */
typedef struct PlainImage {
  int32_t width;
  int32_t height;
  void* data;
} PlainImage;

/* Input image of the tracker: only plane 0 is read. */
typedef struct FaceOutlineImage {
  uint32_t format; /* PixelFormat code */
  uint8_t* plane0;
  int32_t width;
  int32_t height;
  int32_t pitch; /* bytes per row of plane 0 */
} FaceOutlineImage;

LUMI_API extern const float kerX[3];
LUMI_API extern const float kerY[3];

/* type 0 (and above 3) bytes, 1 16-bit, 2 and 3 32-bit elements; pixels zeroed. */
LUMI_API PlainImage* CreateImage(MemHandle mem, int32_t width, int32_t height, int32_t type);
LUMI_API void ReleaseImage(MemHandle mem, PlainImage* image);
LUMI_API void ReleaseImageChar(MemHandle mem, PlainImage** image);
/* Header at the start of the buffer; the pixels follow the header. */
LUMI_API void setImageChar(PlainImage** out, void* buffer, int32_t width, int32_t height);
LUMI_API void setImage(PlainImage** out, void* buffer, int32_t width, int32_t height);
LUMI_API void Filter1D(PlainImage* dst, const PlainImage* src, const int32_t* kernel, int32_t size,
                       int32_t direction);
LUMI_API void GaussBlur(PlainImage* dst, const PlainImage* src, const int32_t* kernel, int32_t size);
LUMI_API int32_t smooth_img(PlainImage* dst, PlainImage* src, int32_t mode);
LUMI_API int32_t smooth_grad_y(PlainImage* image, int32_t firstRow);
LUMI_API int32_t smooth_grad_x(PlainImage* image, int32_t firstCol, int32_t endCol);
LUMI_API int32_t smooth_grad_xy(PlainImage* image, int32_t firstCol, int32_t endCol, int32_t firstRow,
                                int32_t endRow);
LUMI_API int32_t set_line(PlainImage* image, float x0, float y0, float x1, float y1);
LUMI_API int32_t zero2edge(PlainImage* image, float x0, float y0, float x1, float y1, float x2, float y2,
                           float x3, float y3);
LUMI_API void ClipImageROI(PlainImage* dst, const PlainImage* src, int32_t x0, int32_t y0);
LUMI_API int32_t ResizeImageChar(PlainImage* dst, const PlainImage* src);
LUMI_API int32_t ResizeImage(PlainImage* dst, const PlainImage* src);
LUMI_API int32_t ResizeImageBili(PlainImage* dst, const PlainImage* src);
LUMI_API int32_t bgr2gray(PlainImage* dst, const FaceOutlineImage* src);

/* ---- geometry and shape routines ---- */

/* Shapes are (x, y) f32 pairs; matrices 2 x 3 row-major; similarity (a, b, tx, ty) is
   [a, -b, tx; b, a, ty]; rectangles (x, y, w, h). */
LUMI_API int32_t get_rotamat(float angle, int32_t w, int32_t h, float* m);
LUMI_API int32_t get_rotagl(const float* shape, int32_t n, float* angle);
LUMI_API int32_t affine_shape(float* dst, const float* src, int32_t n, const float* m);
LUMI_API int32_t affine_image(PlainImage* dst, const PlainImage* src, const float* m);
LUMI_API int32_t rota_img(PlainImage* dst, const PlainImage* src, int32_t code);
LUMI_API int32_t rota_shape(float* dst, const float* src, int32_t n, int32_t w, int32_t h, int32_t code);
LUMI_API void GetAffine4Param_fot(const float* a, const float* b, const float* weights, const int32_t* mask,
                                  float* sim, int32_t first, int32_t last);
LUMI_API int32_t get_rect(const float* a, const float* b, int32_t n, int32_t w, int32_t h, int32_t* rect);
LUMI_API int32_t get_shape_bound(const float* shape, int32_t n, int32_t* rect);
LUMI_API int32_t get_pnts_ratio(const float* shape, int32_t n, float* centre, float* width, float* height);
LUMI_API int32_t affine_bound(float* corners, const float* m, const int32_t* rect);
LUMI_API int32_t affine_pnts_xy(float* a, const float* b, int32_t n, const int32_t* mask);
LUMI_API int32_t change_pnts(const float* pts34, float* pts24, int32_t n);
LUMI_API int32_t predict_cheek(const float* in, float* out, int32_t n, int32_t m, const float* weights);
LUMI_API float predict_yaw(const float* pts, int32_t n);
LUMI_API int32_t check_mouth_pnt(float* shape, int32_t n);
LUMI_API int32_t check_pnts_in(const int32_t* shape, int32_t n);
LUMI_API int32_t bound_output(int32_t* shape, int32_t n, int32_t xmin, int32_t ymin, int32_t xmax,
                              int32_t ymax);
LUMI_API int32_t avg2pnts(const float* prev, const float* cur, int32_t n, float* out, float threshold,
                          int32_t code);
LUMI_API void init_points(float* dst, const float* src, int32_t n);
LUMI_API int32_t update_points(float* shape, const float* offsets, int32_t n);
LUMI_API int32_t norm_points(const float* frame, float* image, int32_t n, int32_t ox, int32_t oy,
                             float scale);
LUMI_API int32_t norm_pointsback(const float* image, float* frame, int32_t n, int32_t ox, int32_t oy,
                                 float scale);
LUMI_API void Gemm(const int16_t* a, const int32_t* b, int64_t* c, int32_t m, int32_t k, int32_t n);
LUMI_API void cal_offsets(const int16_t* stage, const int32_t* features, int64_t* sums, int32_t n);
LUMI_API void cal_off_parallel(void* record);
LUMI_API int32_t get_socre(const int32_t* a, const int32_t* b, int32_t n, float* out);

/* ---- face crop and descriptors ---- */

LUMI_API extern const int16_t fot_angle_table[256 * 511];
LUMI_API extern const int16_t fot_magnitude_table[256 * 256];
LUMI_API extern const int8_t fot_cell_table[16 * 2];
LUMI_API extern const int8_t fot_orientation_table[360 * 2];
LUMI_API extern const uint8_t fot_bin_ring[10];
LUMI_API extern const int32_t fot_edges_orientation[8];
LUMI_API extern const int32_t fot_edges_x[4];
LUMI_API extern const int32_t fot_edges_y[4];

LUMI_API int32_t norm_face(PlainImage* frame, const FaceOutlineImage* src, int32_t x, int32_t y, int32_t w,
                           int32_t h, int32_t frameSize, int32_t* crop, float* scale, int32_t tracked,
                           int32_t code, int32_t* valid);
LUMI_API void cal_gradient(const PlainImage* image, PlainImage* magnitude, PlainImage* orientation,
                           const int16_t* angleTable);
LUMI_API int32_t get_featrct(float x, float y, int32_t patchSize, int32_t* rect, int32_t width,
                             int32_t height);
LUMI_API int32_t get2d_hist(const PlainImage* orientation, const PlainImage* magnitude, const int32_t* edges0,
                            const int32_t* edges1, const int32_t* edges2, int32_t x, int32_t y, int32_t w,
                            int32_t h, int32_t* desc);
LUMI_API void norm_sift(int32_t* v, int32_t n);
LUMI_API int32_t compute_sift(float x, float y, const PlainImage* magnitude, const PlainImage* orientation,
                              int32_t* desc);
LUMI_API int32_t extract_sifts(const float* pts, int32_t n, const PlainImage* magnitude,
                               const PlainImage* orientation, int32_t* features, int32_t* scratch);
LUMI_API int32_t locate_bin(int32_t value, const int32_t* edges, int32_t count);

/* ---- tracker ---- */

enum {
  FOT_FRAME = 200,
  FOT_STAGES = 4,
  FOT_POINTS = 37,
  FOT_REGRESSED = 34,
  FOT_DESC = 128,
  FOT_FEATURES = FOT_POINTS * FOT_DESC + 1,
  FOT_STAGE_COLS = FOT_REGRESSED * FOT_DESC + 1,
  FOT_STAGE_ROWS = 2 * FOT_REGRESSED
};

typedef struct FaceOutlineContext {
  int32_t frameSize;
  int32_t stageCount;
  int32_t featureLength;
  int32_t pointCount;
  int32_t descLength;
  int32_t patchSize;
  int32_t tracked;
  float score;
  float roll;
  int32_t crop[4];
  PlainImage* face;
  PlainImage* scratch;
  PlainImage* magnitude;
  PlainImage* orientation;
  const int16_t** stages;
  int32_t* features;
  int32_t* descScratch;
  float* offsets;
  int64_t* sums;
  const int32_t* scoreWeights;
  const int16_t* angleTable;
  float* shapes; /* start shapes 1-4, image, working, previous image, mean copy, upright */
  float* rotation;
  /* Cheek weights of the trained model this context was made with. */
  const float* cheekWeights;
} FaceOutlineContext;

typedef struct FaceOutlineTracker {
  FaceOutlineContext* slot[2];
} FaceOutlineTracker;

/* Rectangles left, top, width, height; codes 1 to 4. */
typedef struct FaceOutlineList {
  int32_t* rects;
  int32_t count;
  int32_t* orientation;
} FaceOutlineList;

/* 37 (x, y) i32 pairs per face. */
typedef struct FaceOutlinePoints {
  int32_t pts[FOT_POINTS * 2];
} FaceOutlinePoints;

/* Trained tables of the tracker. */
typedef struct FaceOutlineModel {
  const int16_t* stages[FOT_STAGES]; /* 68 x 4353 each */
  const float* meanShape;            /* 37 (x, y) */
  const float* cheekWeights;         /* 3 x 2 x 24 (x, y) */
  const int32_t* scoreWeights;       /* 24 x 128 */
  const float* yawWeights;           /* 24 (x, y) */
} FaceOutlineModel;

LUMI_API extern const FaceOutlineModel fot_builtin_model;
LUMI_API extern const int32_t fot_smooth_kernel[3];

LUMI_API FaceOutlineTracker* fot_create(MemHandle mem);
LUMI_API void fot_release(MemHandle mem, FaceOutlineTracker** tracker);
LUMI_API int32_t fot_search(void* unused0, FaceOutlineTracker* tracker, const FaceOutlineImage* image,
                            const FaceOutlineList* faces, int32_t mode, FaceOutlinePoints* out, void* unused1);
LUMI_API FaceOutlineContext* fot_create_one(MemHandle mem);
LUMI_API void fot_release_one(MemHandle mem, FaceOutlineContext** slot);
LUMI_API int32_t fot_tracking(void* unused, FaceOutlineContext* ctx, const FaceOutlineImage* image, int32_t left,
                              int32_t top, int32_t width, int32_t height, int32_t code, int32_t mode,
                              int32_t* out);
LUMI_API int32_t map_faces(const FaceOutlineList* faces, FaceOutlineTracker* tracker, int32_t* map);
typedef struct FotRect {
  int32_t x, y, w, h;
} FotRect;
LUMI_API int32_t is_same_rct(FotRect a, FotRect b);

/* Test control: contexts created afterwards use this model (null restores the built-in one). */
LUMI_API void fot_TestSetModel(const FaceOutlineModel* model);

#ifdef __cplusplus
}
#endif

#endif
