// The frame calls of a running sweep: one call per preview frame, the finishing call that
// stitches, the host's captures in host-capture mode and the per-frame preparation.
#include <pthread.h>

#include <climits>
#include <cmath>

#include "lumi_imagematrix.h"
#include "lumi_imagematrix_resize.h"
#include "lumi_sweep.h"
#include "host_frames.h"
#include "kept_frames.h"

namespace {

// The sensor queue lives on the looper of the thread that made the first frame call, so
// every later call has to come from that thread. One engine exists per process.
const SweepEngine* g_frameEngine = nullptr;
pthread_t g_frameThread;

void NoteFrameThread(const SweepEngine* e) {
  if (e->frameIndex != 0) return;
  g_frameEngine = e;
  g_frameThread = pthread_self();
}

bool OnFrameThread(const SweepEngine* e) {
  if (e->frameIndex == 0) return true;
  return g_frameEngine == e && pthread_equal(g_frameThread, pthread_self());
}

bool Packed422(uint32_t f) { return f >= PIXFMT_YUYV && f <= PIXFMT_VYUY_B; }

// The resize leaves its destination untouched for two different colour formats; the engine
// would then track whatever the image held before.
int32_t Resize(const ImageMatrix* src, ImageMatrix* dst, MemHandle mem) {
  if (dst->format != PIXFMT_GRAY && src->format != dst->format) return RES_UNSUPPORTED;
  const int rc = NPLS_mcvResize(src, nullptr, dst, nullptr, mem);
  if (rc >= 0) return rc;
  return rc == MCV_ERR_NULL ? RES_INVALID_ARG : RES_UNSUPPORTED;
}

int32_t Lrint(float v) { return static_cast<int32_t>(std::lrint(v)); }

// Preview resize, selection, display offset and the kept-frame step of one frame.
int32_t ProcessFrame(SweepEngine* e, const ImageMatrix* full, const ImageMatrix* preview) {
  SweepTrackParameter* track = e->trackParam;
  LumisweepParameter* sweep = e->sweepParam;
  if (!track || !sweep) return RES_INVALID_ARG;
  int32_t rc = Resize(preview, &e->displayFrame, e->memHandle);
  if (rc != RES_OK) return rc;
  // Always a copy: the kept-frame step blends into the tracking image, and the host's frame
  // is only read.
  ImageMatrix* image = &track->trackImage;
  rc = Resize(preview, image, e->memHandle);
  if (rc != RES_OK) return rc;

  int32_t offset[2] = {0, 0};
  int32_t keep = 0, side = 0;
  ImageRect rect = {0, 0, 0, 0};
  // The selection starts the halves on frame 0. A call that ran no frame step (a refused
  // frame, an output-only mode) still counts, so until a half exists each frame step is the
  // first one.
  const bool started = sweep->units[0].panorama || sweep->units[1].panorama;
  const int32_t selection =
      NPLS_SelectFrames(e, image, started ? e->frameIndex : 0, 0, offset, &keep, &rect, &side);
  if (e->direction == -1) {
    const uint32_t both = NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B;
    if (side != -1 && (sweep->flags & both) == both) {
      NLS_ReInitialEngine(e, side);
      offset[0] = offset[1] = 0;
    } else {
      e->direction = side;
    }
  }
  int32_t x = Lrint(static_cast<float>(offset[0]) * e->displayScale + e->startOffsetX);
  int32_t y = Lrint(static_cast<float>(offset[1]) * e->displayScale + e->startOffsetY);
  if (Packed422(e->previewImage.format)) {
    x &= ~1;
    y &= ~1;
  }
  e->displayOffset[0] = x;
  e->displayOffset[1] = y;

  const bool hostCapture = (e->flags & NLS_FLAG_HOST_CAPTURE) != 0;
  int32_t added = RES_OK;
  if (keep && e->progress <= 99) {
    int32_t progress = 0;
    added = NPLS_AddImage(e, image, full, &rect, &e->panoramaSize, &progress);
    if (!hostCapture) e->progress = progress;
  }
  // sweep may be gone only after the stitch; the kept-frame step never releases it.
  sweep = e->sweepParam;
  if (hostCapture && sweep && sweep->frameCount > 0) {
    const int64_t p = int64_t{sweep->framesSent} * 100 / sweep->frameCount;
    e->progress = p > 100 ? 100 : static_cast<int32_t>(p);
  }
  return selection != RES_OK ? selection : added;
}

int32_t Capture(NLSHandle* handle, const ImageMatrix* full, void* faceInfo) {
  (void)faceInfo;  // not read
  if (!handle || !full) return RES_INVALID_ARG;
  LockSynVariable(&synNLSVariable);
  SweepEngine* e = *handle;
  int32_t rc = RES_OK;
  if (!NLS_IsLiveEngine(e) || !OnFrameThread(e)) {
    rc = RES_INVALID_ARG;
  } else if (e->running && e->sweepParam && e->trackParam &&
             (e->sweepParam->flags & NLS_FLAG_HOST_CAPTURE)) {
    LumisweepParameter* sweep = e->sweepParam;
    rc = NLS_CheckHostFrame(full, e->frameWidth, e->frameHeight);
    if (rc == RES_OK) {
      int32_t x = 0, y = 0;
      if (sweep->framesSent > 0) {
        x = e->trackParam->accumX / 2 * 2;
        y = e->trackParam->accumY / 2 * 2;
      }
      const int32_t fx = Lrint(static_cast<float>(x) * e->fullScale);
      const int32_t fy = Lrint(static_cast<float>(y) * e->fullScale);
      int32_t sent = NLS_LumisweepHandOff(e->stitchHandle, full, fx, fy, sweep->memHandle);
      // Host capture plans no frame room in the sweep part of the host's block: a frame that
      // has to be converted for the stitch engine is converted on the heap instead, as the
      // result is.
      if (sent == RES_NO_MEMORY && sweep->memHandle)
        sent = NLS_LumisweepHandOff(e->stitchHandle, full, fx, fy, nullptr);
      // Only a frame the stitch engine took counts as sent.
      if (sent == RES_OK) {
        e->lastSentFormat = full->format;
        sweep->framesSent += 1;
      }
    }
  }
  UnLockSynVariable(&synNLSVariable);
  return rc;
}

// Bytes of a packed row of each plane, in 64 bits so a width near the end of i32 cannot wrap
// into a pitch that seems to hold the row; the number of planes, 0 for an unknown format.
int32_t RowBytes(uint32_t f, int64_t w, int64_t bytes[3]) {
  switch (f) {
    case PIXFMT_GRAY: bytes[0] = w; return 1;
    case PIXFMT_BGR565: case PIXFMT_RGB565: bytes[0] = 2 * w; return 1;
    case PIXFMT_BGR888: case PIXFMT_RGB888: bytes[0] = 3 * w; return 1;
    case PIXFMT_RGB32_301: case PIXFMT_BGRA8888: case PIXFMT_RGB32_303: case PIXFMT_ARGB8888:
    case PIXFMT_RGBA8888: bytes[0] = 4 * w; return 1;
    case PIXFMT_I420: case PIXFMT_YV12: case PIXFMT_I422H: case PIXFMT_I422H_VU:
      bytes[0] = w, bytes[1] = bytes[2] = w >> 1;
      return 3;
    case PIXFMT_I422V: case PIXFMT_I422V_VU: case PIXFMT_I444: case PIXFMT_YV24:
      bytes[0] = bytes[1] = bytes[2] = w;
      return 3;
    case PIXFMT_NV12: case PIXFMT_NV21: case PIXFMT_LPI422H: case PIXFMT_LPI422H_UV:
      bytes[0] = bytes[1] = w;
      return 2;
    default:
      if (Packed422(f) || f == PIXFMT_YYUV) {
        bytes[0] = 2 * w;
        return 1;
      }
      return 0;
  }
}

}  // namespace

int32_t NLS_CheckHostFrame(const ImageMatrix* frame, int32_t width, int32_t height) {
  if (!frame || frame->width < 1 || frame->height < 1) return RES_INVALID_ARG;
  if (width > 0 && (frame->width != width || frame->height != height)) return RES_INVALID_ARG;
  int64_t bytes[3] = {0, 0, 0};
  const int32_t planes = RowBytes(frame->format, frame->width, bytes);
  if (planes == 0) return RES_UNSUPPORTED;
  for (int32_t k = 0; k < planes; ++k)
    if (!frame->plane[k] || frame->pitch[k] < bytes[k]) return RES_INVALID_ARG;
  return RES_OK;
}

extern "C" {

LUMI_API int32_t NLS_Prepare(NLSHandle* handle, void* p1, void* p2, void* p3) {
  (void)p2;
  (void)p3;
  if (!handle || !p1) return RES_INVALID_ARG;
  LockSynVariable(&synNLSVariable);
  SweepEngine* e = *handle;
  int32_t rc = RES_OK;
  if (!NLS_IsLiveEngine(e) || !OnFrameThread(e)) rc = RES_INVALID_ARG;
  else if (e->faceParam) e->faceParam->firstMarker = -1;
  UnLockSynVariable(&synNLSVariable);
  return rc;
}

LUMI_API int32_t NLS_Process(NLSHandle* handle, const ImageMatrix* full, const ImageMatrix* preview, int32_t mode,
                             ImageMatrix** previewOut, ImageRect* previewRect, int32_t* offset, int32_t* guidePoint,
                             int32_t* outline, int32_t* captureRequest, ImageMatrix** result, int32_t* direction,
                             int32_t* progress) {
  if (!handle) return RES_INVALID_ARG;
  LockSynVariable(&synNLSVariable);
  SweepEngine* e = *handle;
  if (!NLS_IsLiveEngine(e) || !OnFrameThread(e)) {
    UnLockSynVariable(&synNLSVariable);
    return RES_INVALID_ARG;
  }
  NoteFrameThread(e);
  int32_t frameStatus = RES_OK, stitchStatus = RES_OK;
  bool missing = false;
  if (mode == 0 && e->running == 1 && e->previewRunning == 1) {
    const bool hostCapture = (e->flags & NLS_FLAG_HOST_CAPTURE) != 0;
    const int32_t pv = NLS_CheckHostFrame(preview, 0, 0);
    // In host-capture mode the full frames come through the captures; this one is not read.
    const int32_t fv = hostCapture ? RES_OK : NLS_CheckHostFrame(full, e->frameWidth, e->frameHeight);
    if (pv == RES_INVALID_ARG || fv == RES_INVALID_ARG) {
      missing = true;
      frameStatus = RES_INVALID_ARG;
    } else if (pv != RES_OK || fv != RES_OK) {
      frameStatus = RES_UNSUPPORTED;
    } else {
      frameStatus = ProcessFrame(e, hostCapture ? nullptr : full, preview);
    }
  } else if (mode <= 3) {
    // -1 asks for both, like 3; modes above 3 do neither.
    if ((mode & 2) && e->trackParam) NLS_release_sensor();
    if (mode & 1) stitchStatus = NLS_StitchResult(e, full);
  }
  const int32_t status = NLS_CalcOutputParameter(e, frameStatus, stitchStatus, previewOut, previewRect, offset,
                                                 guidePoint, outline, captureRequest, result, direction, progress);
  if (e->frameIndex < INT32_MAX) e->frameIndex += 1;
  UnLockSynVariable(&synNLSVariable);
  return missing ? RES_INVALID_ARG : status;
}

LUMI_API int32_t NLS_Capture(NLSHandle* handle, const ImageMatrix* full) { return Capture(handle, full, nullptr); }

LUMI_API int32_t NLS_CaptureWithFaceInfo(NLSHandle* handle, const ImageMatrix* full, void* faceInfo) {
  return Capture(handle, full, faceInfo);
}

LUMI_API int32_t NGP_Prepare(NLSHandle* handle, void* p1, void* p2, void* p3) {
  return NLS_Prepare(handle, p1, p2, p3);
}

LUMI_API int32_t NGP_Process(NLSHandle* handle, const ImageMatrix* full, const ImageMatrix* preview, int32_t mode,
                             ImageMatrix** previewOut, ImageRect* previewRect, int32_t* offset, int32_t* guidePoint,
                             int32_t* outline, int32_t* captureRequest, ImageMatrix** result, int32_t* direction,
                             int32_t* progress) {
  return NLS_Process(handle, full, preview, mode, previewOut, previewRect, offset, guidePoint, outline,
                     captureRequest, result, direction, progress);
}

LUMI_API int32_t NGP_Capture(NLSHandle* handle, const ImageMatrix* full) { return NLS_Capture(handle, full); }

LUMI_API int32_t NGP_CaptureWithFaceInfo(NLSHandle* handle, const ImageMatrix* full, void* faceInfo) {
  return NLS_CaptureWithFaceInfo(handle, full, faceInfo);
}

}  // extern "C"
