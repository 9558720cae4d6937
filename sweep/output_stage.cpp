// The output stage of every frame call: host outputs and the one status they get.
#include "lumi_sweep.h"

namespace {

int32_t PickStatus(const SweepEngine* e, int32_t frameStatus, int32_t stitchStatus) {
  if (frameStatus == 0x7007 || frameStatus == 0x7003) return frameStatus;
  const FaceCheckParameter* f = e->faceParam;
  if (f && f->faceStatus == 0x8020 && !e->stitched && e->frameIndex - f->faceStatusFrame <= 7) return 0x8020;
  if (frameStatus == 0x8001 || frameStatus == 0x8002 || frameStatus == 0x7004 || frameStatus == 0x7001)
    return frameStatus;
  if (stitchStatus == 0x7002) return 0x7005;
  if (stitchStatus == 0x7001) return 0x7006;
  if (stitchStatus == 4) return 4;
  if (stitchStatus == 2) return 2;
  // Failures of the frame step still reach the host; the transient tracking state does not.
  if (frameStatus == 2 || frameStatus == 3 || frameStatus == 4) return frameStatus;
  return 0;
}

}  // namespace

// Minimal stage: offset, result, direction, progress and the status. The preview, outline,
// guide and capture outputs are still to come.
LUMI_API int32_t NLS_CalcOutputParameter(SweepEngine* engine, int32_t frameStatus, int32_t stitchStatus,
                                         ImageMatrix** preview, ImageRect* previewRect, int32_t* offset,
                                         int32_t* guidePoint, int32_t* outline, int32_t* captureRequest,
                                         ImageMatrix** result, int32_t* direction, int32_t* progress) {
  (void)preview;
  (void)previewRect;
  (void)guidePoint;
  (void)outline;
  (void)captureRequest;
  if (!engine) return RES_INVALID_ARG;
  if (offset) {
    offset[0] = engine->displayOffset[0];
    offset[1] = engine->displayOffset[1];
  }
  if (result) *result = engine->result;
  if (direction && engine->sweepParam) *direction = engine->direction;
  if (progress) *progress = engine->progress;
  return PickStatus(engine, frameStatus, stitchStatus);
}
