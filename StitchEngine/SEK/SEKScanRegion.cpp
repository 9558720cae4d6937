// Rectangles of the engine (right and bottom exclusive, never normalised: an inverted rect is
// empty) and the span block of a scan region.
#include <climits>
#include <cstdint>

#include "lumi_stitch_geometry.h"
#include "mmem.h"

// Does the arithmetic on half-open integer rects and carves one zeroed allocation into the span
// tables of a scan region. Emptiness is decided by one shared test, and moved edges go through one
// saturating helper, so large offsets cannot wrap a rect round. Intersection and union build their
// result in a local rect before storing it, which lets dst be one of the inputs. Return codes
// differ: the setters give 1 on success, while region creation gives 0 on success and 2 or 4 on
// failure. A created region must later be released with the pool it was allocated from.
#define RSE_UNIT "StitchEngine/SEK/SEKScanRegion"
#include "SEKLog.h"

namespace {

inline bool Empty(const ImageRect* r) { return r->right <= r->left || r->bottom <= r->top; }
// Edges moved in 64 bits and held at the ends of i32 rather than wrapped.
int32_t MovedEdge(int32_t edge, int64_t by) {
  // The sum of two i32-sized values fits easily in 64 bits, so the clamp sees the true result:
  // edge 2147483640 moved by 20 becomes 2147483647.
  const int64_t v = int64_t{edge} + by;
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

inline void Zero(ImageRect* r) { r->left = r->top = r->right = r->bottom = 0; }

}  // namespace

extern "C" {

LUMI_API int32_t RSE_SRMSetRect(ImageRect* rect, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!rect) return 0;
  rect->left = left;
  rect->top = top;
  rect->right = right;
  rect->bottom = bottom;
  return 1;
}

LUMI_API int32_t RSE_SRMSetRectEmpty(ImageRect* rect) {
  if (!rect) return 0;
  Zero(rect);
  return 1;
}

LUMI_API int32_t RSE_SRMCopyRect(ImageRect* dst, const ImageRect* src) {
  if (!dst || !src) return 0;
  *dst = *src;
  return 1;
}


// Negative amounts shrink the rect and may invert it: left 0 and right 10 with dx -6 become 6 and
// 4, which counts as empty.
LUMI_API int32_t RSE_SRMInflateRect(ImageRect* rect, int32_t dx, int32_t dy) {
  if (!rect) return 0;
  // Widened before negating, because -dx would overflow i32 when dx is INT32_MIN.
  rect->left = MovedEdge(rect->left, -int64_t{dx});
  rect->right = MovedEdge(rect->right, dx);
  rect->top = MovedEdge(rect->top, -int64_t{dy});
  rect->bottom = MovedEdge(rect->bottom, dy);
  return 1;
}

LUMI_API int32_t RSE_SRMOffsetRect(ImageRect* rect, int32_t dx, int32_t dy) {
  if (!rect) return 0;
  rect->left = MovedEdge(rect->left, dx);
  rect->right = MovedEdge(rect->right, dx);
  rect->top = MovedEdge(rect->top, dy);
  rect->bottom = MovedEdge(rect->bottom, dy);
  return 1;
}

LUMI_API int32_t RSE_SRMIsRectEmpty(const ImageRect* rect) { return (!rect || Empty(rect)) ? 1 : 0; }

// Null or empty inputs return 0 with dst untouched, while two valid rects that do not overlap
// return 0 with dst zeroed. Rects that only touch do not overlap: [0,10) and [10,20) give left 10
// and right 10.
LUMI_API int32_t RSE_SRMIntersectRect(ImageRect* dst, const ImageRect* a, const ImageRect* b) {
  if (!dst || !a || !b || Empty(a) || Empty(b)) return 0;
  ImageRect r;
  r.left = a->left > b->left ? a->left : b->left;
  r.top = a->top > b->top ? a->top : b->top;
  r.right = a->right < b->right ? a->right : b->right;
  r.bottom = a->bottom < b->bottom ? a->bottom : b->bottom;
  if (Empty(&r)) {
    Zero(dst);
    return 0;
  }
  *dst = r;
  return 1;
}

// Gives the bounding box of both rects, including any gap between them. An empty rect adds
// nothing, so its stray coordinates cannot stretch the box.
LUMI_API int32_t RSE_SRMUnionRect(ImageRect* dst, const ImageRect* a, const ImageRect* b) {
  if (!dst || !a || !b) return 0;
  const bool ea = Empty(a), eb = Empty(b);
  if (ea && eb) {
    Zero(dst);
    return 0;
  }
  if (ea || eb) {
    *dst = ea ? *b : *a;
    return 1;
  }
  ImageRect r;
  r.left = a->left < b->left ? a->left : b->left;
  r.top = a->top < b->top ? a->top : b->top;
  r.right = a->right > b->right ? a->right : b->right;
  r.bottom = a->bottom > b->bottom ? a->bottom : b->bottom;
  *dst = r;
  return 1;
}

// Compares raw edges, so two empty rects with different coordinates are not equal.
LUMI_API int32_t RSE_SRMEqualRect(const ImageRect* a, const ImageRect* b) {
  if (!a || !b) return 0;
  return (a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom) ? 1 : 0;
}

LUMI_API int32_t RSE_SRMSubtractRect(ImageRect* dst, const ImageRect* a, const ImageRect* b) {
  if (!dst || !a || !b || Empty(a) || Empty(b)) return 0;
  // Copies first: dst may be a or b.
  const ImageRect ra = *a, rb = *b;
  // The intersection serves only as an overlap test; what it leaves in dst is overwritten on every
  // path below.
  if (RSE_SRMEqualRect(&ra, &rb) || RSE_SRMIntersectRect(dst, &ra, &rb) == 0) {
    Zero(dst);
    return 1;
  }
  if (rb.left <= ra.left && ra.right <= rb.right && rb.top <= ra.top && ra.bottom <= rb.bottom) {
    Zero(dst);
    return 0;
  }
  ImageRect r = ra;
  // A cut leaves a rectangle only if b spans the full height of a (here) or its full width
  // (below). With a = (0,0,100,50) and b = (60,0,120,50), the right edge moves to 60. If b spans
  // neither, or lies strictly between the two opposite edges, a is kept whole.
  if (rb.top <= ra.top && ra.bottom <= rb.bottom) {
    if (rb.left < ra.left)
      r.left = rb.right;
    else if (ra.right <= rb.right)
      r.right = rb.left;
    else if (rb.left == ra.left)
      r.left = rb.right;
  } else if (rb.left <= ra.left && ra.right <= rb.right) {
    if (rb.top < ra.top)
      r.top = rb.bottom;
    else if (ra.bottom <= rb.bottom)
      r.bottom = rb.top;
    else if (rb.top == ra.top)
      r.top = rb.bottom;
  }
  if (Empty(&r)) {
    Zero(dst);
    return 0;
  }
  *dst = r;
  return 1;
}

LUMI_API int32_t RSE_SRMPtInRect(const ImageRect* rect, int32_t x, int32_t y) {
  if (!rect) return 0;
  return (rect->left <= x && x < rect->right && rect->top <= y && y < rect->bottom) ? 1 : 0;
}

// The region must not still own a block, since the span pointers are overwritten without being
// freed. If allocation fails, rcBounds is already updated but the pointers keep their old values.
LUMI_API int32_t RSE_SRMCreateScanRegion(ScanRegion* region, const ImageRect* bounds, MemMgrEx* pool) {
  if (!region || !bounds || Empty(bounds)) return 2;
  if (&region->rcBounds != bounds) region->rcBounds = *bounds;
  const int64_t w = int64_t{bounds->right} - bounds->left, h = int64_t{bounds->bottom} - bounds->top;
  // Counted in pairs of int32 (8 bytes): h for rows, w for columns and 2w for the extra table.
  // Bounds of 100 by 50 need 2800 bytes, with columns starting at int 100 and extras at int 300.
  const int64_t bytes = (3 * w + h) * 8;
  void* block = bytes <= INT32_MAX ? MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)) : nullptr;
  if (!block) {
    RSE_LOG_FAIL("no memory!");
    return 4;
  }
  MMemSet(block, 0, static_cast<int32_t>(bytes));
  int32_t* pairs = static_cast<int32_t*>(block);
  region->pRowSpans = pairs;
  region->pColSpans = pairs + 2 * h;
  region->pExtraSpans = pairs + 2 * (h + w);
  return 0;
}

LUMI_API void RSE_SRMReleaseScanRegion(ScanRegion* region, MemMgrEx* pool) {
  if (!region) return;
  // pRowSpans is the start of the single block and the other two point inside it, so this one call
  // frees all three. Clearing them makes a second release harmless.
  if (region->pRowSpans) MMemFree_EX(pool, region->pRowSpans);
  region->pRowSpans = nullptr;
  region->pColSpans = nullptr;
  region->pExtraSpans = nullptr;
}

}  // extern "C"
