// Block-matching tracker: translation of each frame against a reference frame from the
// column and row sums of two regions, matched by the 1-D block-matching core.
#include <stdint.h>

#include "lumi_imagematrix.h"
#include "lumi_tracking.h"
#include "mmem.h"

namespace {

inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Keeps every buffer size and sum of the record inside 32 bits.
constexpr int32_t kMaxSide = 1 << 24;

// Compares w / 16 with h / 9, each rounded by way of tenths, so near misses count as 16:9 too:
// 1366x768 gives 85 and 85. 640x480 gives 40 and 53 and fails.
bool Is169(int32_t w, int32_t h) {
  return ((static_cast<int64_t>(w) * 10) / 16 + 4) / 10 == ((static_cast<int64_t>(h) * 10) / 9 + 4) / 10;
}

// A span (sw, sh) centred on (cx, cy), clipped; left and right rounded down to multiples of 4.
ImageRect Box(int32_t w, int32_t h, int32_t cx, int32_t cy, int32_t sw, int32_t sh) {
  ImageRect r;
  // Rounding down keeps the right edge inside the frame and the width a multiple of 4: w = 1366
  // with sw = 1024 gives 171 and 1195, stored as 168 and 1192.
  r.left = Max(cx - sw / 2, 0) & ~3;
  r.right = Min(cx + sw / 2, w) & ~3;
  r.top = Max(cy - sh / 2, 0);
  r.bottom = Min(cy + sh / 2, h);
  return r;
}

enum Family { kHorizontal, kVertical, kUnknown, kOther };

// kOther marks a refused mode: creation and reset turn it into RES_INVALID_ARG.
Family FamilyOf(int32_t mode) {
  if (mode == 0 || mode == 1 || mode == 4) return kHorizontal;
  if (mode == 2 || mode == 3 || mode == 5) return kVertical;
  if (mode == -1) return kUnknown;
  return kOther;
}

// columnRegion feeds the column sums that give dx, rowRegion the row sums that give dy. The search
// limits are set here too, replacing those from NLS_BMTrack_SetMaxOffet. kOther leaves the record
// as it was.
void SetRegions(BMTrackRecord* t, Family f) {
  const int32_t W = t->width, H = t->height;
  const bool wide = Is169(W, H);
  const int64_t w64 = W, h64 = H;
  // Multiplying first truncates just once: 1366 * 3 / 4 is 1024, while 1366 / 4 * 3 would be 1023.
  auto frac = [](int64_t v, int n, int d) { return static_cast<int32_t>(v * n / d); };
  switch (f) {
    case kHorizontal:
      // At 1920x1080 the column region spans x 240 to 1680 over the full height, the row region x
      // 720 to 1200 and y 135 to 945, with limits 240 and 60.
      t->columnRegion = Box(W, H, W / 2, H / 2, wide ? frac(w64, 3, 4) : W, H);
      t->rowRegion = Box(W, H, W / 2, H / 2, Min(W >= 804 ? W / 4 : 200, W), frac(h64, 3, 4));
      t->maxOffsetX = W / 8;
      t->maxOffsetY = H / 18;
      break;
    case kVertical:
      t->columnRegion = Box(W, H, W / 2, H / 2, wide ? frac(w64, 2, 3) : frac(w64, 3, 4), Min(H >= 604 ? H / 4 : 150, H));
      // Centred right of the middle, then clipped: 640x480 asks for 640 columns around x = 426 and
      // gets 104 to 640.
      t->rowRegion = Box(W, H, frac(w64, 2, 3), H / 2, wide ? frac(w64, 2, 3) : W, H);
      t->maxOffsetX = W / 24;
      t->maxOffsetY = H / 8;
      break;
    case kUnknown: {
      const int32_t sw = w64 * h64 > 204800 ? (wide ? frac(w64, 9, 16) : frac(w64, 3, 4)) : W;
      t->columnRegion = Box(W, H, W / 2, H / 2, sw, H);
      t->rowRegion = t->columnRegion;
      t->maxOffsetX = W / 8;
      t->maxOffsetY = H / 8;
      break;
    }
    case kOther:
      break;
  }
}

inline int32_t Width(const ImageRect& r) { return r.right - r.left; }
inline int32_t Height(const ImageRect& r) { return r.bottom - r.top; }

template <class T>
void Swap(T*& a, T*& b) {
  T* t = a;
  a = b;
  b = t;
}

// The buffers and regions were laid out for the size given at creation, so a frame of another size
// must not reach the projections.
bool FrameFits(const BMTrackRecord* t, const ImageMatrix* frame) {
  return frame->width == t->width && frame->height == t->height;
}

// Shift of the reference profile against the current one; no match counts as no shift.
int32_t Match(BMTrackRecord* t, uint32_t* ref, const uint32_t* cur, int32_t len, int32_t maxShift) {
  // Starting at 0 compares the full profiles, and 0 also remains when the matcher refuses. A
  // result d means that ref[p] lines up with cur[p - d]. The matcher shifts ref by the mean
  // difference while it searches and then restores it, so ref cannot be const.
  int32_t d = 0;
  BMCore_Match1DBufferAllocated(ref, cur, len, &d, maxShift, t->work1, t->work2);
  return d;
}

// Horizontal and unknown modes: columns first, then the rows of the row region moved by -dx.
int ColumnsFirst(BMTrackRecord* t, const ImageMatrix* frame, int32_t* pair, uint32_t update) {
  int res = NLS_MPL_ProjectSingle_Hori(frame, &t->columnRegion, t->curColumn);
  if (res != RES_OK) return res;
  t->dx = Match(t, t->refColumn, t->curColumn, Width(t->columnRegion), t->maxOffsetX);
  // The new column profile becomes the reference without copying; the old reference buffer is
  // overwritten by the next frame.
  if (update) Swap(t->curColumn, t->refColumn);
  // Content at x in the reference now lies at x - dx, so the rows are summed over the same
  // content: with dx = 12, columns 720 to 1200 become 708 to 1188, clipped to the frame. Top and
  // bottom stay, which keeps the profile length equal to the row region's height.
  const int64_t l = static_cast<int64_t>(t->rowRegion.left) - t->dx, r = static_cast<int64_t>(t->rowRegion.right) - t->dx;
  const ImageRect moved{static_cast<int32_t>(l > 0 ? l : 0), t->rowRegion.top,
                        static_cast<int32_t>(r < t->width ? r : t->width), t->rowRegion.bottom};
  res = NLS_MPL_ProjectSingle_Vert(frame, &moved, t->curRow);
  if (res != RES_OK) return res;
  t->dy = Match(t, t->refRow, t->curRow, Height(t->rowRegion), t->maxOffsetY);
  // curRow came from the moved region, so it cannot be swapped in as the columns were. The next
  // frame is measured from this one and needs a profile of the unmoved region.
  if (update) {
    res = NLS_MPL_ProjectSingle_Vert(frame, &t->rowRegion, t->refRow);
    if (res != RES_OK) return res;
  }
  pair[0] = t->dx;
  pair[1] = t->dy;
  return RES_OK;
}

// Vertical modes: the mirror image.
int RowsFirst(BMTrackRecord* t, const ImageMatrix* frame, int32_t* pair, uint32_t update) {
  // Here dy is found first and the column region follows it: with dy = 10, rows 405 to 675 become
  // 395 to 665 before the columns are summed.
  int res = NLS_MPL_ProjectSingle_Vert(frame, &t->rowRegion, t->curRow);
  if (res != RES_OK) return res;
  t->dy = Match(t, t->refRow, t->curRow, Height(t->rowRegion), t->maxOffsetY);
  if (update) Swap(t->curRow, t->refRow);
  const int64_t tp = static_cast<int64_t>(t->columnRegion.top) - t->dy,
                bt = static_cast<int64_t>(t->columnRegion.bottom) - t->dy;
  const ImageRect moved{t->columnRegion.left, static_cast<int32_t>(tp > 0 ? tp : 0), t->columnRegion.right,
                        static_cast<int32_t>(bt < t->height ? bt : t->height)};
  res = NLS_MPL_ProjectSingle_Hori(frame, &moved, t->curColumn);
  if (res != RES_OK) return res;
  t->dx = Match(t, t->refColumn, t->curColumn, Width(t->columnRegion), t->maxOffsetX);
  if (update) {
    res = NLS_MPL_ProjectSingle_Hori(frame, &t->columnRegion, t->refColumn);
    if (res != RES_OK) return res;
  }
  pair[0] = t->dx;
  pair[1] = t->dy;
  return RES_OK;
}

// Also handles a half-built record, whose missing buffers are null. The memory handle is read
// first because it lives in the record being freed.
void FreeRecord(BMTrackRecord* t) {
  MemHandle mem = t->mem;
  uint32_t* bufs[6] = {t->curColumn, t->refColumn, t->curRow, t->refRow, t->work1, t->work2};
  for (uint32_t* b : bufs)
    if (b) MMemFree(mem, b);
  MMemFree(mem, t);
}

}  // namespace

extern "C" {

LUMI_API int NLS_BMTrack_CreateTracker(BMTrackHandle* handle, int32_t width, int32_t height, int32_t mode,
                                       MemHandle mem) {
  if (!handle) return RES_INVALID_ARG;
  *handle = nullptr;
  const Family f = FamilyOf(mode);
  if (f == kOther || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return RES_INVALID_ARG;
  BMTrackRecord* t = static_cast<BMTrackRecord*>(MMemAlloc(mem, sizeof(BMTrackRecord)));
  if (!t) return RES_NO_MEMORY;
  // The zeroed pointers let FreeRecord run after a failed allocation below.
  MMemSet(t, 0, sizeof(BMTrackRecord));
  t->mem = mem;
  t->mode = mode;
  t->width = width;
  t->height = height;
  t->firstFrame = 1;
  t->bytesUsed = sizeof(BMTrackRecord);
  const int32_t longer = Max(width, height);
  uint32_t** slots[6] = {&t->curColumn, &t->refColumn, &t->curRow, &t->refRow, &t->work1, &t->work2};
  // Regions are clipped to the frame, so a profile never exceeds its side. The work buffers serve
  // both axes and therefore take the longer one.
  const int32_t counts[6] = {width, width, height, height, longer, longer};
  for (int i = 0; i < 6; ++i) {
    const size_t bytes = static_cast<size_t>(counts[i]) * sizeof(uint32_t);
    *slots[i] = static_cast<uint32_t*>(MMemAlloc(mem, bytes));
    if (!*slots[i]) {
      FreeRecord(t);
      return RES_NO_MEMORY;
    }
    MMemSet(*slots[i], 0, bytes);
    t->bytesUsed += static_cast<uint32_t>(bytes);
  }
  SetRegions(t, f);
  *handle = t;
  return RES_OK;
}

LUMI_API int NLS_BMTrack_ResetTracker(BMTrackHandle handle, int32_t width, int32_t height, int32_t mode) {
  // Nothing is reallocated here; another frame size needs a new tracker.
  if (!handle || width != handle->width || height != handle->height) return RES_INVALID_ARG;
  handle->mode = mode;
  // The next NLS_BMTrack_Run takes its frame as the new reference.
  handle->firstFrame = 1;
  // Modes 4 and 5 are accepted at creation only; the mode and flag above are kept anyway.
  const Family f = (mode == 4 || mode == 5) ? kOther : FamilyOf(mode);
  if (f == kOther) return RES_INVALID_ARG;
  SetRegions(handle, f);
  return RES_OK;
}

LUMI_API int NLS_BMTrack_DestroyTracker(BMTrackHandle* handle) {
  if (!handle || !*handle) return RES_INVALID_ARG;
  FreeRecord(*handle);
  *handle = nullptr;
  return RES_OK;
}

// Holds until the next successful reset. A negative limit, or one above half the profile length,
// makes the matcher refuse, and that axis then reports no shift.
LUMI_API int NLS_BMTrack_SetMaxOffet(BMTrackHandle handle, int32_t maxOffsetX, int32_t maxOffsetY) {
  if (!handle) return RES_INVALID_ARG;
  handle->maxOffsetX = maxOffsetX;
  handle->maxOffsetY = maxOffsetY;
  return RES_OK;
}

// Bypasses the mode and the first-frame step, so NLS_BMTrack_Run must have stored a reference
// before. The pair holds whole pixels, with dy in the matcher's own sign.
LUMI_API int RunVerticalTrack(BMTrackHandle handle, const ImageMatrix* frame, int32_t* pair, uint32_t update) {
  if (!handle || !frame || !pair || !FrameFits(handle, frame)) return RES_INVALID_ARG;
  return RowsFirst(handle, frame, pair, update);
}

LUMI_API int RunUnknowTrack(BMTrackHandle handle, const ImageMatrix* frame, int32_t* pair, uint32_t update) {
  if (!handle || !frame || !pair || !FrameFits(handle, frame)) return RES_INVALID_ARG;
  return ColumnsFirst(handle, frame, pair, update);
}

LUMI_API int NLS_BMTrack_Run(BMTrackHandle handle, const ImageMatrix* frame, float* pair, uint32_t update) {
  if (!pair) return RES_INVALID_ARG;
  // Cleared before the remaining checks, so a failure or a first frame reads as no motion.
  pair[0] = 0;
  pair[1] = 0;
  if (!handle || !frame || !FrameFits(handle, frame)) return RES_INVALID_ARG;
  // The first frame only fills the references, whatever update says. The flag drops once both
  // projections succeed; after a failure the next call tries again.
  if (handle->firstFrame) {
    int res = NLS_MPL_ProjectSingle_Hori(frame, &handle->columnRegion, handle->refColumn);
    if (res == RES_OK) res = NLS_MPL_ProjectSingle_Vert(frame, &handle->rowRegion, handle->refRow);
    if (res == RES_OK) handle->firstFrame = 0;
    return res;
  }
  int32_t d[2] = {0, 0};
  int res;
  switch (FamilyOf(handle->mode)) {
    case kHorizontal:
    case kUnknown:
      res = ColumnsFirst(handle, frame, d, update);
      break;
    case kVertical:
      res = RowsFirst(handle, frame, d, update);
      break;
    default:
      return RES_OK;
  }
  if (res != RES_OK) return res;
  pair[0] = static_cast<float>(d[0]);
  // The vertical shift changes sign on the way out: a matched dy of 10 is reported as -10.
  pair[1] = static_cast<float>(-d[1]);
  return RES_OK;
}

// Returns 0 if the reference is usable and 1 if a region is empty or too dark. Before the first
// frame the profiles are zero, which gives 1.
LUMI_API int NLS_BMTrack_Check(BMTrackHandle handle) {
  if (!handle || !handle->refColumn || !handle->refRow) return RES_INVALID_ARG;
  const ImageRect& c = handle->columnRegion;
  const ImageRect& r = handle->rowRegion;
  if (Width(c) <= 0 || Height(c) <= 0 || Width(r) <= 0 || Height(r) <= 0) return 1;
  // Areas and sums in 64 bits: a region of 65536 x 65536 would make a 32-bit area of 0.
  uint64_t s1 = 0, s2 = 0;
  for (int32_t i = 0; i < Width(c); ++i) s1 += handle->refColumn[i];
  // Profile total over region area is the mean luminance: 1440x1080 needs a total of at least
  // 54432000 to reach 35.
  if (s1 / (static_cast<uint64_t>(Width(c)) * static_cast<uint64_t>(Height(c))) < 35) return 1;
  for (int32_t i = 0; i < Height(r); ++i) s2 += handle->refRow[i];
  if (s2 / (static_cast<uint64_t>(Width(r)) * static_cast<uint64_t>(Height(r))) < 35) return 1;
  return 0;
}

}  // extern "C"
