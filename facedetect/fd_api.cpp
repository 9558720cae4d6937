// Face detection API: engine creation and release, still-image detection, the output stage
// that maps the detector's list to orientation codes and squares, priority and version.
// The engine has no lock of its own: callers serialise the calls on one engine.
#include <stdint.h>
#include <string.h>

#include "fd_group.h"
#include "fd_tables.h"
#include "lumi_face.h"

namespace {

// Rounds up to a multiple of 4, the row padding the image sizes are reckoned with: 50 becomes 52.
inline int32_t a4(int32_t x) { return (x + 3) & ~3; }

void clear_result(FaceResult* r) {
  if (r) r->nCount = 0;
}

bool format_supported(uint32_t f) {
  return f == PIXFMT_I420 || f == PIXFMT_I422H || f == PIXFMT_NV12 || f == PIXFMT_NV21 || f == PIXFMT_LPI422H ||
         f == PIXFMT_YUYV || f == PIXFMT_BGR888;
}

// The planes the format needs are present and the first holds a whole packed row.
bool planes_usable(const ImageMatrix* m) {
  const uint32_t f = m->format;
  if (!m->plane[0]) return false;
  // A YUYV row takes 2 bytes a pixel, a BGR888 row 3, and the first plane of the other formats 1.
  // The product is 64-bit so that a large width cannot overflow.
  const int64_t row = f == PIXFMT_YUYV ? 2 * int64_t{m->width} : (f == PIXFMT_BGR888 ? 3 * int64_t{m->width} : m->width);
  if (m->pitch[0] < row) return false;
  // V is read with U's pitch: a shorter V pitch of its own would read past its plane.
  if (f == PIXFMT_I420 || f == PIXFMT_I422H)
    return m->plane[1] && m->plane[2] && (m->pitch[2] == 0 || m->pitch[2] >= m->pitch[1]);
  if (f == PIXFMT_NV12 || f == PIXFMT_NV21 || f == PIXFMT_LPI422H) return m->plane[1] != nullptr;
  return true;
}

// With b = 16 * r - 1, the views b, b + 2 and b + 3 give r itself, while b + 4 and b + 5 take
// their code from the two tables. For r = 2, b is 31: 31, 33 and 34 give 2, 35 gives 7, 36 gives
// 6, and 32 matches nothing and gives 0.
int32_t view_to_code(int32_t v) {
  static const int32_t kRollPlus[5] = {0, 5, 7, 11, 9};
  static const int32_t kRollMinus[5] = {0, 12, 6, 10, 8};
  for (int32_t r = 1; r <= 4; ++r) {
    const int32_t b = 16 * r - 1;
    if (v == b || v == b + 2 || v == b + 3) return r;
    if (v == b + 4) return kRollPlus[r];
    if (v == b + 5) return kRollMinus[r];
  }
  return 0;
}

// Frees everything an engine holds, in reverse order of creation; safe on a partial engine.
void destroy(FaceEngineRecord* e, DetectedFaceList* list, FaceEngine* handle, MemHandle mem) {
  if (e) {
    if (e->storage) fpnf_nfReleaseMemStorage(&e->storage, mem);
    // Mirrors share only read-only tables with their partners: any order is safe.
    fpnf_ReleaseLUTHidCascade(mem, e->haarYaw[0]);
    fpnf_ReleaseLUTHidCascade(mem, e->haarYaw[1]);
    fpnf_ReleaseLUTHidCascade(mem, e->haarRoll[0]);
    fpnf_ReleaseLUTHidCascade(mem, e->haarRoll[1]);
    for (int32_t k = 0; k < 5; ++k) fpnf_ReleaseLUTHidSparseCascade(mem, e->sparse[k]);
    fpnf_ReleaseLUTHidCascade(mem, e->haarFrontal);
    fpnf_nfDestroyMemManager(&e->arena);
    // fpnf_nfFree takes the address of a void*, so the pointers go through a local. The record
    // itself is freed only after the last read of its fields.
    void* p = e->faceList.pRects;
    fpnf_nfFree(&p, mem);
    p = e->faceList.pCodes;
    fpnf_nfFree(&p, mem);
  }
  void* p = list;
  fpnf_nfFree(&p, mem);
  p = e;
  fpnf_nfFree(&p, mem);
  p = handle;
  fpnf_nfFree(&p, mem);
}

// The work images in the arena, in the order of the layout.
bool make_images(FaceEngineRecord* e, int32_t S, int32_t T, int32_t P) {
  // All of this comes from the arena, whose size NFD_InitialFaceEngine sums up beforehand. A false
  // return may leave some fields set; the caller then destroys the engine.
  fpnfMemManager* a = e->arena;
  e->skinMap = fpnf_nfCreateImage(T, T, FPNF_DEPTH_8U, 1, a);
  e->patch = fpnf_nfCreateImage(50, 50, FPNF_DEPTH_8U, 1, a);
  FDPosition* block = static_cast<FDPosition*>(fpnf_nfAllocMem(32 * P, a));
  if (!e->skinMap || !e->patch || !block) return false;
  // Four lists share the block, starting at entries 0, P, P + P/2 and P + P/2 + P/4. At scale 2, P
  // is 81 and they start at 0, 81, 121 and 141.
  e->positions[0] = block;
  e->positions[1] = block + P;
  e->positions[2] = block + P + P / 2;
  e->positions[3] = block + P + P / 2 + P / 4;
  e->positionEntries = 4 * P;
  // The four levels lie back to back in one allocation. The sparse binding stores each granule as
  // a distance from level 0's pixels, so separate allocations would break those offsets.
  const int32_t quarter = S * a4(S);
  uint8_t* lv = static_cast<uint8_t*>(fpnf_nfAllocMem(4 * quarter, a));
  if (!lv) return false;
  for (int32_t k = 0; k < 4; ++k) {
    e->levels[k] = fpnf_nfCreateImageHeader(S, S, FPNF_DEPTH_8U, 1, lv + k * quarter, a);
    if (!e->levels[k]) return false;
  }
  e->gray = fpnf_nfCreateImage(S, S, FPNF_DEPTH_8U, 1, a);
  e->patchIntegral = fpnf_nfCreateImage(51, 51, static_cast<uint32_t>(FPNF_DEPTH_32S), 1, a);
  // Both level integrals are 512 entries wide at every scale. The largest scale, 25, makes S 500,
  // so a row with its extra column still fits.
  e->sqIntegral = fpnf_nfCreateImage(512, S + 3, static_cast<uint32_t>(FPNF_DEPTH_32S), 1, a);
  e->integral16 = fpnf_nfCreateImage(512, S + 3, static_cast<uint32_t>(FPNF_DEPTH_16S), 1, a);
  // The patch's squared sums have an image of their own, so that verification leaves the
  // level's squared integral intact for the rotation passes that follow.
  e->patchSqIntegral = fpnf_nfCreateImage(51, 51, static_cast<uint32_t>(FPNF_DEPTH_32S), 1, a);
  return e->gray && e->patchIntegral && e->sqIntegral && e->integral16 && e->patchSqIntegral;
}

// Loads the ten cascades; false at the first that fails.
bool load_cascades(FaceEngineRecord* e, MemHandle mem) {
  const FaceModelTableSet* set = fd_ModelTables();
  const FaceModelTable* t = set->table;
  LUTHaarClassifierCascade** haar[5] = {&e->haarFrontal, &e->haarYaw[0], &e->haarYaw[1], &e->haarRoll[0],
                                        &e->haarRoll[1]};
  // Entries 2 and 4 are mirrors of 1 and 3 and borrow tables from them, so the partner has to be
  // loaded first. On failure the cascades already loaded stay in the record for destroy.
  for (int32_t k = 0; k < 5; ++k) {
    LUTHaarClassifierCascade* partner = k == 2 || k == 4 ? *haar[k - 1] : nullptr;
    *haar[k] = fd_LoadHaarCascade(mem, partner, t[k].data, t[k].size, 5);
    if (!*haar[k]) return false;
  }
  for (int32_t k = 0; k < 5; ++k) {
    LUTSparseClassifierCascade* partner = k == 2 || k == 4 ? e->sparse[k - 1] : nullptr;
    // Sparse tables follow the five Haar ones in the set. The first must have at least 4 stages
    // because NFD_InitialFaceEngine later takes one off its count.
    e->sparse[k] = fd_LoadSparseCascade(mem, partner, t[5 + k].data, t[5 + k].size, 5, k == 0 ? 4 : 3);
    if (!e->sparse[k]) return false;
  }
  return true;
}

}  // namespace

// Multiplies the four coordinates of each face by the input factor in 10-bit fixed point: factor
// 1.5 gives k = 1536, and 100 becomes 153600 >> 10 = 150. The unsigned product wraps on overflow
// instead of being undefined.
void fd_ScaleToInput(FaceResult* faces, const FaceEngineRecord* e) {
  if (!faces || !e || faces->nCount == 0) return;
  const int32_t k = static_cast<int32_t>(e->inputFactor * 1024.0f);
  for (int32_t i = 0; i < 4 * faces->nCount; ++i)
    faces->pRects[i] = static_cast<int32_t>(static_cast<uint32_t>(k) * static_cast<uint32_t>(faces->pRects[i])) >> 10;
}

int32_t fd_EngineMaxFaces(FaceEngineHandle handle) {
  const FaceEngine* h = static_cast<const FaceEngine*>(handle);
  return h && h->record ? h->record->maxFaces : 0;
}

extern "C" {

const FaceDetectorVersion pfnfFD_Version = {3,
                                                     0,
                                                     0,
                                                     77,
                                                     "Norvell_FaceDetection_3.0.0.77",
                                                     "08/12/2014",
                                                     "Face detection of the lumisweep libraries."};

LUMI_API const FaceDetectorVersion* Norvell_Face_Detection_GetVersion(void) { return &pfnfFD_Version; }

// Returns 2 for bad arguments, 4 when memory runs out and 1 when a cascade does not load. The
// handle is written to out only on success; on failure, what was taken is given back through
// destroy.
LUMI_API int32_t NFD_InitialFaceEngine(MemHandle mem, void** out, int32_t mode, int32_t scale, int32_t maxFaces) {
  if (maxFaces < 1) return 2;
  // Below 2 the detection's base outgrows the images; above 25 level widths pass the 9-bit
  // x of a packed position.
  if (scale < 2 || scale > 25 || !out || maxFaces > 0x100000) return 2;
  FaceEngineRecord* e = static_cast<FaceEngineRecord*>(fpnf_nfAlloc(sizeof(FaceEngineRecord), mem));
  if (!e) return 4;
  // Zeroed before anything can fail, so destroy sees null in the fields not yet filled.
  memset(e, 0, sizeof(*e));
  e->confirmGroups = fd_ConfirmationRule() == FD_CONFIRM_GROUPS;
  e->mem = mem;
  // The 30 extra entries are headroom: fpnf_nfFDExpSmooth writes an entry for every listed face
  // before it caps the count, so the list must never hold more than n.
  const int32_t n = maxFaces + 30;
  e->faceList.pRects = static_cast<int32_t*>(fpnf_nfAlloc(16 * n, mem));
  e->faceList.pCodes = static_cast<int32_t*>(fpnf_nfAlloc(4 * n, mem));
  // One face takes 28 bytes: state 4, confirmed 4, rectangle 16 and view 4. The arrays follow the
  // list header in the same block, so one free releases them all.
  const int32_t listBytes = static_cast<int32_t>(sizeof(DetectedFaceList)) + 28 * n;
  DetectedFaceList* list = static_cast<DetectedFaceList*>(fpnf_nfAlloc(listBytes, mem));
  if (!e->faceList.pRects || !e->faceList.pCodes || !list) {
    destroy(e, list, nullptr, mem);
    return 4;
  }
  memset(list, 0, static_cast<size_t>(listBytes));
  uint8_t* arrays = reinterpret_cast<uint8_t*>(list) + sizeof(DetectedFaceList);
  list->state = reinterpret_cast<int32_t*>(arrays);
  list->confirmed = list->state + n;
  list->rects = reinterpret_cast<FaceRect*>(list->confirmed + n);
  list->view = reinterpret_cast<int32_t*>(list->rects + n);
  // An unknown mode falls back to 2 and is not reported as an error.
  if (mode < 2 || mode > 9) mode = 2;
  e->mode = mode;
  e->scale = scale;
  e->maxFaces = maxFaces;
  // S is the side of the square work image, T half of it rounded up, and P a square count of
  // positions. Scale 8 gives S = 160, T = 80 and P = 69 * 69 = 4761.
  const int32_t S = 20 * scale, T = (S + 1) >> 1, P = ((S - 21) >> 1) * ((S - 21) >> 1);
  const int32_t hdr = static_cast<int32_t>(sizeof(fpnfImageHeader));
  // Must cover what make_images takes: 5 * S * a4(S) is the four levels and the grey image, 3072 *
  // (S + 3) the two 512-wide integrals at 4 and 2 bytes an entry, T * a4(T) the skin map and 32 *
  // P the positions. An image added there needs its bytes added here.
  const int32_t arenaBytes =
      5 * S * a4(S) + 3072 * (S + 3) + T * a4(T) + 32 * P + 14724 + (hdr + 51 * 52 * 4) + 11 * (hdr + 8);
  e->arena = fpnf_nfCreateMemManager(arenaBytes, mem);
  if (!e->arena || !make_images(e, S, T, P)) {
    destroy(e, list, nullptr, mem);
    return 4;
  }
  if (!load_cascades(e, mem)) {
    destroy(e, list, nullptr, mem);
    return 1;
  }
  e->inputFormat = PIXFMT_I420;
  e->inputWidth = e->inputHeight = S;
  e->W = e->H = S;
  e->inputFactor = e->levelFactor = 1.0f;
  e->outputCap = maxFaces;
  e->priority = 0;
  e->rotationLock = 0;
  e->alternation = 0;
  e->endFactor = 0.9999999999999998;
  {
    // Finds the last power of 1.2 below x by stepping past it and back once. At scale 2, x is
    // 1.95: the steps reach 2.0736, and the factor becomes 1.728.
    const double x = (S - 1) / 20.0;
    double s = 1.0;
    int32_t count = 0;
    if (x > 1.0) {
      while (x > s) {
        s *= 1.2;
        ++count;
      }
      s /= 1.2;
      e->currentFactor = s;
    } else {
      e->currentFactor = 0.8333333333333334;
    }
  }
  // Modes 4 and 5 start at rotations 2 and 3, the others at 1. Still-image detection sets it back
  // to 1 on each call.
  e->rotation = mode == 4 || mode == 5 ? mode - 2 : 1;
  LUTHaarClassifierCascade* haar[5] = {e->haarFrontal, e->haarYaw[0], e->haarYaw[1], e->haarRoll[0], e->haarRoll[1]};
  // Binding needs both the images and the loaded cascades, so it comes after both. The Haar
  // offsets are folded with the patch integral's row length, not the level integral's.
  for (LUTHaarClassifierCascade* c : haar) fpnf_nfInitialCascade(c, e->patchIntegral, e->patchSqIntegral, e->integral16);
  for (LUTSparseClassifierCascade* c : e->sparse)
    nfInitialSparseCascade_32shift(c, e->patchIntegral, e->sqIntegral, e->integral16, e->levels, 0);
  // Lowered only after binding, since the sparse binding runs up to count. Release is unaffected,
  // as it reaches the shared blocks through stage 0.
  e->sparse[0]->count -= 1;
  FaceEngine* h = static_cast<FaceEngine*>(fpnf_nfAlloc(sizeof(FaceEngine), mem));
  if (!h) {
    destroy(e, list, nullptr, mem);
    return 4;
  }
  h->record = e;
  h->list = list;
  h->faceList = &e->faceList;
  *out = h;
  return 0;
}

// Moves state 1 to 2, clips each rectangle to the work image, and squares it when its code is at
// most 4. Clipping comes first, so a square can stick out again: columns 30..39 by rows 0..3 give
// half 5 about row 2, hence top -3.
LUMI_API void fpnf_nfFDExpSmooth(FaceResult* out, DetectedFaceList* R, FaceEngineRecord* e) {
  if (!out || !R || !e) return;
  for (int32_t i = 0; i < R->count; ++i) {
    if (R->state[i] == 1) R->state[i] = 2;
    FaceRect f = R->rects[i];
    if (f.left < 0) f.left = 0;
    if (f.top < 0) f.top = 0;
    if (f.right > e->W - 1) f.right = e->W - 1;
    if (f.bottom > e->H - 1) f.bottom = e->H - 1;
    const int32_t code = view_to_code(R->view[i]);
    out->pCodes[i] = code;
    if (code <= 4) f = ResizeRectangle(f, 1.0f);
    out->pRects[4 * i] = f.left;
    out->pRects[4 * i + 1] = f.top;
    out->pRects[4 * i + 2] = f.right;
    out->pRects[4 * i + 3] = f.bottom;
  }
  out->nCount = R->count < e->outputCap ? R->count : e->outputCap;
}

// The callback and its argument arrive as 32-bit words, which cannot carry a pointer on every
// target; no caller passes one, and the driver's own callback stays unused here.
LUMI_API int32_t NFD_StillImageFaceDetection(MemHandle mem, void* handle, ImageMatrix* image, FaceResult* faces,
                                             int32_t a4, int32_t a5, int32_t a6, int32_t a7) {
  (void)a4;
  (void)a5;
  (void)a6;
  (void)a7;
  FaceEngine* h = static_cast<FaceEngine*>(handle);
  // No return leaves an earlier image's faces in the result.
  clear_result(faces);
  if (!h || !h->record || !h->list || !image || !faces) return 2;
  FaceEngineRecord* e = h->record;
  DetectedFaceList* R = h->list;
  // Odd sizes are cut to even in the caller's own structure: 101 by 75 stays 100 by 74 after the
  // call.
  image->width &= ~1;
  image->height &= ~1;
  const int32_t w = image->width, ht = image->height;
  if (!format_supported(image->format)) return 2;
  if (w < 4 || ht < 4) return 0;
  if (!planes_usable(image)) return 2;
  // Images longer than 7 times their short side, like those under 4 pixels, return 0 with no faces
  // rather than an error.
  if (int64_t{ht} > 7 * int64_t{w} || int64_t{w} > 7 * int64_t{ht}) return 0;
  float base;
  if (e->scale < 2) {
    e->scale = 2;
    base = 40.0f;
  } else {
    base = 20.0f * static_cast<float>(e->scale);
  }
  float f = 1.0f;
  if (static_cast<float>(w) > base || static_cast<float>(ht) > base)
    f = static_cast<float>(w > ht ? w : ht) / base;
  e->rotation = 1;
  e->rotationLock = 0;
  e->levelFactor = e->inputFactor = f;
  e->inputWidth = w;
  e->inputHeight = ht;
  const int32_t S = 20 * e->scale;
  // Rounds to nearest, then down to even, and never above S. At scale 8 a 640 by 480 image has f =
  // 4 and becomes 160 by 120.
  const int32_t wr = static_cast<int32_t>(static_cast<double>(static_cast<float>(w) / f) + 0.5);
  const int32_t hr = static_cast<int32_t>(static_cast<double>(static_cast<float>(ht) / f) + 0.5);
  e->W = (wr & ~1) < S ? wr & ~1 : S & ~1;
  e->H = (hr & ~1) < S ? hr & ~1 : S & ~1;
  // Only the header sizes shrink to this image; the pixel buffers stay as allocated for S.
  e->gray->width = e->W;
  e->gray->height = e->H;
  e->skinMap->width = e->W >> 1;
  e->skinMap->height = e->H >> 1;
  // The short side sets the largest window factor. For 160 by 120, xs is 5.95: ten steps reach
  // 6.19, so currentFactor is about 5.16, and the even count leaves lowFactor 0. An odd count
  // would copy the factor there.
  const double x = (e->W < e->H ? e->W : e->H) - 1;
  const double xs = x / 20.0;
  if (xs > 1.0) {
    double s = 1.0;
    int32_t count = 0;
    while (xs > s) {
      s *= 1.2;
      ++count;
    }
    s /= 1.2;
    e->currentFactor = s;
    e->lowFactor = count & 1 ? s : 0.0;
  } else {
    e->currentFactor = 0.8333333333333334;
    e->lowFactor = 0.0;
  }
  fpnfMemStorage* storage = fpnf_nfCreateMemStorage(0, mem);
  if (!storage) return 4;
  for (int32_t i = 0; i < e->maxFaces; ++i) {
    R->state[i] = R->confirmed[i] = R->view[i] = 0;
    R->rects[i] = FaceRect{0, 0, 0, 0};
  }
  R->count = 0;
  e->inputFormat = image->format;
  e->input = image;
  // Takes only the record, so the input, its size, the factor and W and H must be set before this
  // call.
  ZoomFDAndToGray_YUV422(e, nullptr, 1);
  // The code is returned only at the end: the output stage and the copy run whatever it is.
  const int32_t r = fpnf_nfHaarDetectObjects(mem, handle, storage, nullptr, nullptr);
  // destroy releases a storage only when this field is set, so after this call the engine holds
  // none.
  e->storage = nullptr;
  // Clipping uses work image coordinates, so scaling to the input must come second; the other way
  // round, faces would be cut to the work image's size.
  fpnf_nfFDExpSmooth(&e->faceList, R, e);
  fd_ScaleToInput(&e->faceList, e);
  const int32_t n = e->faceList.nCount < e->maxFaces ? e->faceList.nCount : e->maxFaces;
  e->faceList.nCount = n;
  // The caller's arrays must have room for maxFaces codes and four times as many coordinates.
  memcpy(faces->pCodes, e->faceList.pCodes, sizeof(int32_t) * static_cast<size_t>(n));
  memcpy(faces->pRects, e->faceList.pRects, 4 * sizeof(int32_t) * static_cast<size_t>(n));
  faces->nCount = n;
  return r;
}

LUMI_API int32_t NFD_UninitialFaceEngine(MemHandle mem, void* handle) {
  FaceEngine* h = static_cast<FaceEngine*>(handle);
  if (!h) return 0;
  (void)mem;
  // The engine's blocks were all taken on the handle given to init.
  FaceEngineRecord* e = h->record;
  const MemHandle own = e ? e->mem : mem;
  destroy(e, h->list, h, own);
  return 0;
}

LUMI_API int32_t NFD_SetFaceOutPriority(FaceEngineHandle handle, int32_t priority) {
  FaceEngine* h = static_cast<FaceEngine*>(handle);
  if (!h || !h->record) return 2;
  // The unsigned compare catches negatives too: -1 and 5 both become 0, and the call still
  // succeeds.
  h->record->priority = static_cast<uint32_t>(priority) > 2u ? 0 : priority;
  return 0;
}

}  // extern "C"
