// The output stage of every frame call: the host outputs it asks for and the one status
// they get.
#include <cmath>
#include <cstdlib>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"

namespace {

constexpr int32_t kFaceWarning = 0x8020;
constexpr int32_t kFaceWarningFrames = 8;

bool HostCapture(const LumisweepParameter* s) { return (s->flags & NLS_FLAG_HOST_CAPTURE) != 0; }
bool TwoSided(const LumisweepParameter* s) { return (s->flags & NLS_FLAG_TWO_SIDED) != 0; }

// Units of the halves: directions 0 and 2 grow units[1], 1 and 3 units[0].
int32_t UnitIndex(int32_t direction) { return (direction == 0 || direction == 2) ? 1 : 0; }

// The unit whose next slot is the capture target, or -1 when there is none: the current
// direction's unit while it has slots left, then the other one.
int32_t GuideUnit(const LumisweepParameter* s) {
  const int32_t d = s->direction;
  if (d < 0 || d > 3) return -1;
  const int32_t first = UnitIndex(d);
  for (int32_t n = 0; n < 2; ++n) {
    const int32_t k = n == 0 ? first : 1 - first;
    const CaptureUnit& u = s->units[k];
    if (u.slotTable && u.slotsSent >= 0 && u.slotsSent < u.slotLimit) return k;
  }
  return -1;
}

void UpdateGuide(SweepEngine* e, const LumisweepParameter* s) {
  if (s->framesTaken >= s->frameCount) return;
  if (s->direction == -1) {
    e->guidePoint[0] = e->guidePoint[1] = 0;
    return;
  }
  const int32_t k = GuideUnit(s);
  if (k < 0) return;  // every slot sent: the guide stays
  const CaptureUnit& u = s->units[k];
  e->guidePoint[0] = u.slotTable[2 * u.slotsSent];
  e->guidePoint[1] = u.slotTable[2 * u.slotsSent + 1];
}

int32_t CaptureRequest(SweepEngine* e, LumisweepParameter* s) {
  if (s->framesTaken == 0) {
    e->capturePoint[0] = e->capturePoint[1] = 0;
    s->framesTaken += 1;
    return 1;
  }
  if (s->framesTaken >= s->frameCount || s->direction == -1 || s->stillFrames <= 2) return 0;
  int32_t request = 0;
  const int64_t dx = std::llabs(int64_t{e->displayOffset[0]} - e->guidePoint[0]);
  const int64_t dy = std::llabs(int64_t{e->displayOffset[1]} - e->guidePoint[1]);
  // The slot counted is the one the guide came from, never one past its table; with every
  // slot sent there is nothing left to capture.
  const int32_t k = GuideUnit(s);
  if (k >= 0 && dx <= e->displayFrame.width / 20 && dy <= e->displayFrame.height / 10) {
    request = 1;
    e->capturePoint[0] = e->guidePoint[0];
    e->capturePoint[1] = e->guidePoint[1];
    s->framesTaken += 1;
    CaptureUnit& u = s->units[k];
    u.slotsSent += 1;
    if (u.slotsCaptured < u.slotLimit) u.slotsCaptured += 1;
  }
  for (CaptureUnit& u : s->units)
    if (u.slotsCaptured == u.slotLimit) u.full = 1;
  return request;
}

// Side code of a two-sided sweep: from the guide in host capture, otherwise turned by a
// backward move of the switch distance in the first half and by the finished half later.
void UpdateSide(SweepEngine* e, LumisweepParameter* s) {
  if (!TwoSided(s)) return;
  const int32_t o = e->orientation;
  if (HostCapture(s)) {
    if (o == 3) {
      if (e->guidePoint[1] < 0) e->direction = 0;
      else if (e->guidePoint[1] > 0) e->direction = 1;
    } else if (o == 2) {
      if (e->guidePoint[0] >= 1) e->direction = 0;
      else if (e->guidePoint[0] < 0) e->direction = 1;
    }
    return;
  }
  const int32_t axis = o == 3 ? 1 : 0;
  const int64_t d = int64_t{e->displayOffset[axis]} - e->previousOffset[axis];
  bool held = false;
  if ((o == 2 || o == 3) && (e->direction == 0 || e->direction == 1)) {
    CaptureUnit& u0 = s->units[0];
    CaptureUnit& u1 = s->units[1];
    if (e->progress < 50 && !u0.full && !u1.full) {
      const bool backNegative = (o == 3) ? e->direction == 1 : e->direction == 0;
      const bool backward = backNegative ? d < 0 : d > 0;
      if (backward) {
        if (std::llabs(d) >= e->switchDistance) {
          if (e->direction == 0) {
            e->direction = 1;
            u0.full = 1;
          } else {
            e->direction = 0;
            u1.full = 1;
          }
        } else {
          held = true;
        }
      }
    } else if (e->progress >= 50) {
      if (u0.full && !u1.full) e->direction = 1;
      else if (u1.full && !u0.full) e->direction = 0;
    }
  }
  if (!held) {
    e->previousOffset[0] = e->displayOffset[0];
    e->previousOffset[1] = e->displayOffset[1];
  }
}

int32_t PickStatus(const SweepEngine* e, int32_t frameStatus, int32_t stitchStatus) {
  if (frameStatus == 0x7007 || frameStatus == 0x7003) return frameStatus;
  const FaceCheckParameter* f = e->faceParam;
  if (f && f->faceStatus == kFaceWarning && !e->stitched) {
    const int64_t since = int64_t{e->frameIndex} - f->faceStatusFrame;
    if (since >= 0 && since < kFaceWarningFrames) return kFaceWarning;
  }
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

// Corners of the current frame in display pixels, cut across the sweep by the range ratio:
// top-left, top-right, bottom-left, bottom-right.
int32_t NLS_CalcFrameOutline(SweepEngine* e, int32_t orientation, const int32_t* offset, float r, int32_t* outline) {
  if (orientation == 2 || orientation == 3) {
    const int32_t a = static_cast<int32_t>(static_cast<float>(e->trackWidth) * e->displayScale) / 2;
    const int32_t b = static_cast<int32_t>(static_cast<float>(e->trackHeight) * e->displayScale) / 2;
    const int32_t ox = offset[0], oy = offset[1];
    float x0, x1, y0, y1;
    if (orientation == 2) {
      x0 = static_cast<float>(ox - a);
      x1 = static_cast<float>(ox + a);
      y0 = static_cast<float>(oy - b) + static_cast<float>(b) * r;
      y1 = static_cast<float>(oy + b) - static_cast<float>(b) * r;
    } else {
      x0 = static_cast<float>(ox - a) + static_cast<float>(a) * r;
      x1 = static_cast<float>(ox + a) - static_cast<float>(a) * r;
      y0 = static_cast<float>(oy - b);
      y1 = static_cast<float>(oy + b);
    }
    const float corners[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    for (int32_t k = 0; k < 8; ++k) e->frameOutline[k] = static_cast<int32_t>(std::lrint(corners[k]));
  }
  for (int32_t k = 0; k < 8; ++k) outline[k] = e->frameOutline[k];
  return RES_OK;
}

}  // namespace

LUMI_API int32_t NLS_CalcOutputParameter(SweepEngine* engine, int32_t frameStatus, int32_t stitchStatus,
                                         ImageMatrix** preview, ImageRect* previewRect, int32_t* offset,
                                         int32_t* guidePoint, int32_t* outline, int32_t* captureRequest,
                                         ImageMatrix** result, int32_t* direction, int32_t* progress) {
  if (!engine) return RES_INVALID_ARG;
  SweepEngine* e = engine;
  // After the final stitch the sweep record is gone; only the kept values remain.
  LumisweepParameter* s = e->sweepParam;
  if (offset) {
    offset[0] = e->displayOffset[0];
    offset[1] = e->displayOffset[1];
  }
  if (outline) NLS_CalcFrameOutline(e, e->orientation, e->displayOffset, e->rangeRatio, outline);
  if (preview) *preview = e->previewOut;
  if (previewRect) *previewRect = e->cropRect;
  if (guidePoint) {
    if (s && HostCapture(s)) UpdateGuide(e, s);
    guidePoint[0] = e->guidePoint[0];
    guidePoint[1] = e->guidePoint[1];
  }
  if (captureRequest) *captureRequest = (s && HostCapture(s)) ? CaptureRequest(e, s) : 0;
  if (result) *result = e->result;
  if (direction) {
    if (s) UpdateSide(e, s);
    *direction = e->direction;
  }
  if (progress) *progress = e->progress;
  return PickStatus(e, frameStatus, stitchStatus);
}
