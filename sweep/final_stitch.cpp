// The final stitch of a sweep: the stitch engine builds the panorama once, and the result is
// trimmed, packed and converted into the format of the frames the host handed over.
#include "lumi_color.h"
#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "host_frames.h"

namespace {

NlsTestStitchHook g_stitchHook = nullptr;
void* g_stitchUser = nullptr;

int32_t RunStitch(RseContext* stitch, ImageMatrix** result) {
  *result = nullptr;
  if (g_stitchHook) return g_stitchHook(g_stitchUser, stitch, result);
  return RSE_Stitch(stitch, result);
}

// Sizes down to multiples of 4, planes packed behind each other in the record's own block.
void TrimAndPack(ImageMatrix* r) {
  r->width = r->width > 0 ? r->width / 4 * 4 : 0;
  r->height = r->height > 0 ? r->height / 4 * 4 : 0;
  if (!r->plane[0] || !r->width || !r->height) return;
  // Packing moves every row towards the block start; a chroma plane placed before the luma
  // would be overwritten on the way.
  if (r->plane[1] && r->plane[1] < r->plane[0]) return;
  NLS_MPL_ContinuousMemory(r, r->plane[0]);
}

int32_t McvToResult(McvStatus st) {
  if (st == MCV_OK) return RES_OK;
  return st == MCV_ERR_NULL ? RES_INVALID_ARG : RES_UNSUPPORTED;
}

// The engine's own result image in the last handed-over format, or the stitch engine's
// NV21 record for the formats that have no conversion.
int32_t Convert(SweepEngine* e, ImageMatrix* r, ImageMatrix** out) {
  const uint32_t fmt = e->lastSentFormat;
  // NV12, NV21 and the two semi-planar 4:2:2 layouts all get the NV21 panorama itself, and so
  // does a panorama trimmed to nothing (there are no pixels to convert).
  if ((fmt != PIXFMT_YUYV && fmt != PIXFMT_I420 && fmt != PIXFMT_YV12) || !r->plane[0] || !r->plane[1] ||
      r->width < 4 || r->height < 4) {
    *out = r;
    return RES_OK;
  }
  ImageMatrix* img = &e->resultImage;
  int32_t rc = NLS_MPL_InitializeMatrix(img, fmt, r->width, r->height, r->pitch[0], nullptr, 1, 1, nullptr);
  if (rc != RES_OK) {
    if (img->plane[0]) NLS_MPL_ReleasePixelBuffer(img, nullptr);
    return rc;
  }
  if (fmt == PIXFMT_YUYV) {
    NV21ToYUYV(r, img);
  } else {
    // YV12 frames reached the stitch engine with their chroma exchanged: handled as I420,
    // the exchange is undone and V lands in the second plane.
    img->format = PIXFMT_I420;
    rc = McvToResult(mcvColorNV21toI420u8(r, img));
    img->format = fmt;
  }
  if (rc != RES_OK) {
    NLS_MPL_ReleasePixelBuffer(img, nullptr);
    return rc;
  }
  *out = img;
  return RES_OK;
}

// Nothing reached the stitch engine: the result is a copy of the stitch call's own frame.
int32_t CopyFrame(SweepEngine* e, const ImageMatrix* full, ImageMatrix** out) {
  const int32_t check = NLS_CheckHostFrame(full, e->frameWidth, e->frameHeight);
  if (check != RES_OK) return check;
  // The copy keeps the frame's format; the matrix library cannot lay out the 4:2:2 layout
  // with U first.
  if (full->format == PIXFMT_LPI422H_UV) return RES_UNSUPPORTED;
  ImageMatrix* copy = NLS_MPL_CreateMatrix(full->format, full->width, full->height, full->width, 1, e->memHandle);
  if (!copy) return RES_NO_MEMORY;
  const int32_t rc = NLS_MPL_CropMatrix(full, nullptr, copy, e->memHandle);
  if (rc != RES_OK) {
    NLS_MPL_ReleaseMatrix(&copy, e->memHandle);
    return rc;
  }
  if (e->emptyResult) NLS_MPL_ReleaseMatrix(&e->emptyResult, e->memHandle);
  e->emptyResult = copy;
  *out = copy;
  return RES_OK;
}

}  // namespace

extern "C" {

LUMI_API void NLS_TestSetStitchHook(NlsTestStitchHook hook, void* user) {
  g_stitchHook = hook;
  g_stitchUser = user;
}

LUMI_API void NV21ToYUYV(const ImageMatrix* src, ImageMatrix* dst) {
  if (!src || !dst || !src->plane[0] || !src->plane[1] || !dst->plane[0]) return;
  const int32_t w = src->width < dst->width ? src->width : dst->width;
  const int32_t h = src->height < dst->height ? src->height : dst->height;
  const int32_t pairs = w / 2;
  for (int32_t k = 0; 2 * k + 1 < h; ++k) {
    const uint8_t* y0 = src->plane[0] + (size_t)(2 * k) * src->pitch[0];
    const uint8_t* y1 = y0 + src->pitch[0];
    const uint8_t* vu = src->plane[1] + (size_t)k * src->pitch[1];
    uint8_t* d0 = dst->plane[0] + (size_t)(2 * k) * dst->pitch[0];
    uint8_t* d1 = d0 + dst->pitch[0];
    for (int32_t i = 0; i < pairs; ++i) {
      const uint8_t v = vu[2 * i], u = vu[2 * i + 1];
      d0[4 * i] = y0[2 * i];
      d0[4 * i + 1] = u;
      d0[4 * i + 2] = y0[2 * i + 1];
      d0[4 * i + 3] = v;
      d1[4 * i] = y1[2 * i];
      d1[4 * i + 1] = u;
      d1[4 * i + 2] = y1[2 * i + 1];
      d1[4 * i + 3] = v;
    }
  }
}

LUMI_API int32_t NLS_StitchResult(SweepEngine* engine, const ImageMatrix* full) {
  if (!engine) return RES_INVALID_ARG;
  engine->running = 0;
  engine->previewRunning = 0;
  // Once per engine: the records are gone after the first request, and the stitch engine
  // has handed its frames over.
  if (engine->stitched) return RES_OK;
  NPLS_Stitch(engine);
  const bool sent = engine->sweepParam && engine->sweepParam->framesSent > 0;
  NPLS_Release(&engine->sweepParam, &engine->trackParam, &engine->stitchParam, &engine->faceParam);

  ImageMatrix* out = nullptr;
  int32_t rc = RES_OK;
  if (sent) {
    ImageMatrix* r = nullptr;
    const int32_t status = RunStitch(engine->stitchHandle, &r);
    // Marked before the conversion, so a failed conversion is not followed by a second stitch.
    engine->stitched = 1;
    if (r) {
      TrimAndPack(r);
      rc = Convert(engine, r, &out);
    }
    engine->result = out;
    return rc != RES_OK ? rc : status;
  }
  engine->stitched = 1;
  rc = CopyFrame(engine, full, &out);
  engine->result = out;
  return rc;
}

}  // extern "C"
