// Collecting a sequence of frames into one buffer for a later dump of a burst or night shot.
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

void release(MPLDumpRecord* r) {
  if (r->frameBuffer) MMemFree(r->mem, r->frameBuffer);
  r->frameBuffer = nullptr;
}

// Slots are sized from the first frame: a later frame must have its format, size and block size.
bool fits_slot(const ImageMatrix* f, const MPLDumpRecord* r) {
  int32_t size = 0;
  return f->format == r->frameShape.format && f->width == r->frameShape.width &&
         f->height == r->frameShape.height && NLS_MPL_GetPixelBufferSize(f, &size) == RES_OK && size == r->frameSize;
}

int append(const ImageMatrix* frame, MPLDumpRecord* r) {
  if (!frame) return RES_INVALID_ARG;
  if (!r->frameBuffer) {
    r->frameShape.format = frame->format;
    int res = NLS_MPL_InitializeMatrixSize(&r->frameShape, frame->format, frame->width, frame->height);
    if (res != RES_OK) return res;
    int32_t size = 0;
    res = NLS_MPL_GetPixelBufferSize(frame, &size);
    if (res != RES_OK) return res;
    if (size <= 0) return RES_INVALID_ARG;  // nothing to store per frame
    r->frameSize = size;
    r->maxFrames = r->capacity > 0 ? r->capacity / size : 0;
    if (r->maxFrames == 0) return RES_OK;  // no room for one frame: every frame is ignored
    r->frameBuffer = static_cast<uint8_t*>(MMemAlloc(r->mem, static_cast<size_t>(size) * r->maxFrames));
    if (!r->frameBuffer) return RES_NO_MEMORY;
  }
  if (r->storedFrames >= r->maxFrames) return RES_OK;
  if (!fits_slot(frame, r) || !frame->plane[0]) return RES_INVALID_ARG;
  uint8_t* slot = r->frameBuffer + static_cast<int64_t>(r->storedFrames) * r->frameSize;
  if (is_nv(frame->format)) {
    const int64_t luma = static_cast<int64_t>(frame->pitch[0]) * frame->height;
    const int64_t chroma = static_cast<int64_t>(frame->pitch[1]) * (frame->height / 2);
    if (!frame->plane[1] || luma + chroma > r->frameSize) return RES_INVALID_ARG;
    MMemCpy(slot, frame->plane[0], static_cast<size_t>(luma));
    MMemCpy(slot + luma, frame->plane[1], static_cast<size_t>(chroma));
  } else {
    MMemCpy(slot, frame->plane[0], static_cast<size_t>(r->frameSize));
  }
  ++r->storedFrames;
  return RES_OK;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_SaveContinuousImageToMemory(const ImageMatrix* frame, MPLDumpRecord* record,
                                                 const char* /*timeText*/, uint32_t mode) {
  if (!record) return RES_INVALID_ARG;
  int res = RES_OK;
  if (mode == 1) {
    res = append(frame, record);
    if (res == RES_OK) return RES_OK;
  } else if (mode == 2 || mode == 3) {
    res = static_cast<int>(mode);
  }
  release(record);
  return res;
}

}  // extern "C"
