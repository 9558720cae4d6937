// Face checks a host can run on a frame: faces too large or too close to the border, and
// two face measurements that disagree.
#include <cstdlib>

#include "lumi_face.h"
#include "lumi_sweep.h"

namespace {

constexpr int32_t kFaceCapacity = 5;  // the lists hold 5 faces
constexpr int32_t kFaceTooLarge = 0x8040;
constexpr int32_t kFaceAtBorder = 0x8080;
constexpr int32_t kMarkersDiffer = 0x8020;

NlsTestFaceDetector g_detector = nullptr;
void* g_detectorUser = nullptr;

// The face detector on the host's engine (or the test hook in its place). The lists here
// hold 5 faces, and an engine made for more reports up to its own maximum: such a detection
// goes into a list of that size, of which the first 5 are kept.
int32_t Detect(MemHandle mem, FaceEngineHandle engine, ImageMatrix* frame, FaceResult* faces) {
  if (!engine) return RES_INVALID_ARG;
  if (g_detector) return g_detector(g_detectorUser, mem, engine, frame, faces);
  const int32_t maxFaces = fd_EngineMaxFaces(engine);
  if (maxFaces <= kFaceCapacity) return NFD_StillImageFaceDetection(mem, engine, frame, faces, 0, 0, 0, 0);
  FaceResult wide{};
  wide.pRects = static_cast<int32_t*>(MMemAlloc(mem, sizeof(int32_t) * 4 * static_cast<size_t>(maxFaces)));
  wide.pCodes = static_cast<int32_t*>(MMemAlloc(mem, sizeof(int32_t) * static_cast<size_t>(maxFaces)));
  int32_t rc = RES_NO_MEMORY;
  faces->nCount = 0;
  if (wide.pRects && wide.pCodes) {
    rc = NFD_StillImageFaceDetection(mem, engine, frame, &wide, 0, 0, 0, 0);
    const int32_t n = wide.nCount < kFaceCapacity ? (wide.nCount > 0 ? wide.nCount : 0) : kFaceCapacity;
    MMemCpy(faces->pRects, wide.pRects, sizeof(int32_t) * 4 * static_cast<size_t>(n));
    MMemCpy(faces->pCodes, wide.pCodes, sizeof(int32_t) * static_cast<size_t>(n));
    faces->nCount = n;
  }
  MMemFree(mem, wide.pRects);
  MMemFree(mem, wide.pCodes);
  return rc;
}

// The frame must have a luma plane the detector can read.
bool FrameUsable(const ImageMatrix* f) {
  return f->width > 0 && f->height > 0 && f->plane[0] && f->pitch[0] >= f->width;
}

void FreeArrays(FaceResult* list, MemHandle mem) {
  MMemFree(mem, list->pRects);
  MMemFree(mem, list->pCodes);
  list->pRects = nullptr;
  list->pCodes = nullptr;
}

// Cleared arrays for 5 faces; 4 (and nothing held) when one cannot be had.
int32_t AllocArrays(FaceResult* list, MemHandle mem) {
  const size_t rectBytes = sizeof(int32_t) * 4 * kFaceCapacity;
  const size_t codeBytes = sizeof(int32_t) * kFaceCapacity;
  if (!list->pRects) list->pRects = static_cast<int32_t*>(MMemAlloc(mem, rectBytes));
  if (!list->pCodes) list->pCodes = static_cast<int32_t*>(MMemAlloc(mem, codeBytes));
  if (!list->pRects || !list->pCodes) {
    FreeArrays(list, mem);
    return RES_NO_MEMORY;
  }
  MMemSet(list->pRects, 0, rectBytes);
  MMemSet(list->pCodes, 0, codeBytes);
  return RES_OK;
}

// Detection on a copy of the caller's record, so the detector's rounding of the sizes stays
// its own. A failed or skipped detection leaves no faces: the cleared rectangles would
// otherwise be tested as faces at the corner.
void DetectInto(FaceCheckParameter* record, const ImageMatrix* frame, FaceResult* list) {
  ImageMatrix copy = *frame;
  list->nCount = 0;
  if (Detect(record->memHandle, record->faceEngine, &copy, list) != RES_OK) list->nCount = 0;
  if (list->nCount < 0 || list->nCount > kFaceCapacity) list->nCount = 0;
}

int32_t CheckFace(const int32_t* r, int32_t w, int32_t h, int32_t orientation) {
  const int64_t left = r[0], top = r[1], right = r[2], bottom = r[3];
  if (orientation == 2) {
    const int64_t m = w / 20;
    if (right - left > (int64_t{15} * w) / 32) return kFaceTooLarge;
    if (right > w - m || left < m) return kFaceAtBorder;
  } else if (orientation == 3) {
    const int64_t m = h / 20;
    if (bottom - top >= (int64_t{26} * h) / 32) return kFaceTooLarge;
    if (bottom > h - m || top < m) return kFaceAtBorder;
  }
  return RES_OK;
}

}  // namespace

extern "C" {

LUMI_API void NLS_TestSetFaceDetector(NlsTestFaceDetector detector, void* user) {
  g_detector = detector;
  g_detectorUser = user;
}

LUMI_API int32_t NLS_FaceOutLine(void* outlineHandle, int32_t* outline, int32_t orientation, ImageMatrix* frame,
                                 FaceResult* faces, int32_t* marker, MemHandle mem) {
  (void)outline;
  (void)orientation;
  (void)frame;
  (void)marker;
  if (!outlineHandle || !faces) return RES_INVALID_ARG;
  const int32_t n = faces->nCount;
  if (n <= 0) return RES_OK;
  const size_t rectBytes = sizeof(int32_t) * 4 * static_cast<size_t>(n);
  const size_t codeBytes = sizeof(int32_t) * static_cast<size_t>(n);
  int32_t* rects = static_cast<int32_t*>(MMemAlloc(mem, rectBytes));
  int32_t* codes = static_cast<int32_t*>(MMemAlloc(mem, codeBytes));
  int32_t rc = RES_NO_MEMORY;
  if (rects && codes) {
    MMemSet(rects, 0, rectBytes);
    MMemSet(codes, 0, codeBytes);
    rc = RES_OK;
  }
  MMemFree(mem, rects);
  MMemFree(mem, codes);
  return rc;
}

LUMI_API int32_t NPLS_CheckFirstFace(FaceCheckParameter* record, ImageMatrix* frame, int32_t orientation,
                                     int32_t unused) {
  (void)unused;
  if (!record || !frame || !FrameUsable(frame)) return RES_INVALID_ARG;
  FaceResult* list = &record->firstFaces;
  int32_t rc = AllocArrays(list, record->memHandle);
  if (rc != RES_OK) return rc;
  DetectInto(record, frame, list);
  if (record->outlineHandle)
    NLS_FaceOutLine(record->outlineHandle, record->firstOutline, orientation, frame, list, &record->firstMarker,
                    record->outlineMemHandle);
  for (int32_t k = 0; k < list->nCount && rc == RES_OK; ++k)
    rc = CheckFace(list->pRects + 4 * k, frame->width, frame->height, orientation);
  FreeArrays(list, record->memHandle);
  return rc;
}

LUMI_API int32_t NPLS_CheckSecondFace(FaceCheckParameter* record, ImageMatrix* frame, int32_t orientation,
                                      int32_t unused) {
  (void)unused;
  if (!record || !frame || !FrameUsable(frame)) return RES_INVALID_ARG;
  FaceResult* list = &record->secondFaces;
  int32_t rc = AllocArrays(list, record->memHandle);
  if (rc != RES_OK) return rc;
  DetectInto(record, frame, list);
  if (record->outlineHandle)
    NLS_FaceOutLine(record->outlineHandle, record->secondOutline, orientation, frame, list, &record->secondMarker,
                    record->outlineMemHandle);
  const int64_t t = frame->height / 20;
  const int64_t a = record->firstMarker, b = record->secondMarker;
  if ((a > t || b > t) && std::llabs(a - b) > (a < b ? a : b) / 8) rc = kMarkersDiffer;
  FreeArrays(list, record->memHandle);
  return rc;
}

}  // extern "C"
