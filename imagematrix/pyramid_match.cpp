// Translation between two gray images: exhaustive search on gradient images at the coarse
// level, small searches around the doubled estimate at each finer level, the exposure offset
// of flat pixels, and the template, correlation and rectangle helpers of the same unit.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "lumi_imagematrix.h"
#include "pixel_formats.h"
#include "pyramid_search.h"
#if defined(LUMI_STREAMLAP)
#include "lumi_burst_steps.h"
#endif

namespace lumi {
namespace {

int32_t max0(int32_t v) { return v > 0 ? v : 0; }
// Widened to 64 bits so that negating INT32_MIN cannot overflow.
int64_t iabs(int64_t v) { return v < 0 ? -v : v; }

// Modes 0, 1 and 4 count as horizontal and 2, 3 and 5 as vertical. Any other value is neither: it
// gets no inset window, and level 0 then only doubles the estimate without searching.
bool horizontal_mode(int32_t m) { return m == 0 || m == 1 || m == 4; }
bool vertical_mode(int32_t m) { return m == 2 || m == 3 || m == 5; }

}  // namespace

// A lower cost wins outright; costs within 0.001 of each other go to the shift nearer zero. With
// best 3.0000 at (2, 1), a cost of 3.0005 at (1, 0) is taken, since 1 < 3. A near tie can
// therefore raise best slightly, which makes the outcome depend on the order in which candidates
// are visited.
bool pyramid_search_better(float cost, float best, int32_t x, int32_t y, int32_t bx, int32_t by) {
  const float diff = cost - best;
  return cost < best || (std::fabs(static_cast<double>(diff)) < 0.001 && iabs(x) + iabs(y) < iabs(bx) + iabs(by));
}

// Exhaustive search of (dx0, dy0) +- (rx, ry); candidates whose overlap is empty carry no
// information (their "mean" would be a division by zero) and are skipped.
float pyramid_search_serial(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t pitch, int32_t* dx,
                            int32_t* dy, int32_t rx, int32_t ry) {
  // 256 lies above any mean difference of 8-bit samples, so the first candidate replaces it. If
  // the range turns out empty, 256 is returned and *dx and *dy keep their starting values.
  float best = 256.0f;
  int32_t bx = *dx, by = *dy;
  const int64_t dx0 = *dx, dy0 = *dy;
  // Only shifts of fewer than w (h) pixels overlap: the range is cut to them, so that no
  // start or radius runs the loop past 32 bits.
  const int64_t y0 = std::max<int64_t>(dy0 - ry, 1 - int64_t{h}), y1 = std::min<int64_t>(dy0 + ry, int64_t{h} - 1);
  // With w = 100, a start of 90 and a radius of 20, the range 70 to 110 is cut to 70 to 99.
  const int64_t x0 = std::max<int64_t>(dx0 - rx, 1 - int64_t{w}), x1 = std::min<int64_t>(dx0 + rx, int64_t{w} - 1);
  for (int64_t y64 = y0; y64 <= y1; ++y64) {
    const int32_t y = static_cast<int32_t>(y64);
    const int32_t oh = static_cast<int32_t>(h - iabs(y));
    if (oh <= 0) continue;
    for (int64_t x64 = x0; x64 <= x1; ++x64) {
      const int32_t x = static_cast<int32_t>(x64);
      const int32_t ow = static_cast<int32_t>(w - iabs(x));
      if (ow <= 0) continue;
      // A positive shift skips columns or rows of A, a negative one those of B, so A(i + x) is
      // compared with B(i). For w = 10 and x = 3, columns 3 to 9 of A meet columns 0 to 6 of B,
      // and neither read leaves its image.
      const uint8_t* pa = a + static_cast<int64_t>(max0(y)) * pitch + max0(x);
      const uint8_t* pb = b + static_cast<int64_t>(max0(-y)) * pitch + max0(-x);
      const float cost = NLS_MPL_LuminanceAverageDifferenceABS_Grey(pa, pb, ow, oh, pitch, pitch, nullptr);
      if (pyramid_search_better(cost, best, x, y, bx, by)) {
        best = cost;
        bx = x;
        by = y;
      }
    }
  }
  *dx = bx;
  *dy = by;
  return best;
}

namespace {

// Every candidate scan of the matches goes through here. The streamlap build spreads the
// candidates of large levels over the task engine; the choice is the same either way.
void search(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t pitch, int32_t* dx, int32_t* dy,
            int32_t rx, int32_t ry, MemHandle mem, void* engine) {
#if defined(LUMI_STREAMLAP)
  NPSL_MPL_PyramidSearch(a, b, w, h, pitch, dx, dy, rx, ry, mem, static_cast<TaskEngine*>(engine));
#else
  (void)mem;
  (void)engine;
  pyramid_search_serial(a, b, w, h, pitch, dx, dy, rx, ry);
#endif
}

// Levels lo..hi of both pyramids exist with pixels, match in size, keep pitch >= width and
// the coarse level is large enough for its gradient image.
bool levels_ok(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi) {
  if (lo < 0 || hi < lo) return false;
  for (int32_t k = lo; k <= hi; ++k) {
    const ImageMatrix* p = a[k];
    const ImageMatrix* q = b[k];
    if (!p || !q || !p->plane[0] || !q->plane[0]) return false;
    // The search takes a single pitch and a single size for both images, so levels that differ in
    // either cannot be compared.
    if (p->width != q->width || p->height != q->height || p->pitch[0] != q->pitch[0]) return false;
    if (p->width < 2 || p->height < 2 || p->pitch[0] < p->width) return false;
  }
  return true;
}

// Inset of the compared area from each side of a level: cx columns left and right, cy rows above
// and below.
struct Window {
  int32_t cx, cy;
};

// Horizontal modes keep the middle half of the width and about 7/8 of the height; vertical modes
// do the reverse. A 640x480 level in mode 0 gives {160, 30}, a window of 320x420.
Window window_of(int32_t mode, int32_t w, int32_t h) {
  if (horizontal_mode(mode)) return {w >> 2, h >> 4};
  if (vertical_mode(mode)) return {w >> 4, h >> 2};
  return {0, 0};
}

// Refines *dx, *dy within the inset window, which sits at the same place in both images. Overlap
// is counted against the window and not the whole level: if the estimate plus or minus the radius
// lies wholly beyond the window's extent, the serial search finds no candidate and leaves the
// estimate as it was.
void search_window(const ImageMatrix* a, const ImageMatrix* b, int32_t mode, int32_t* dx, int32_t* dy, int32_t rx,
                   int32_t ry, MemHandle mem, void* engine) {
  const Window win = window_of(mode, a->width, a->height);
  const int64_t off = static_cast<int64_t>(win.cy) * a->pitch[0] + win.cx;
  search(a->plane[0] + off, b->plane[0] + off, a->width - 2 * win.cx, a->height - 2 * win.cy, a->pitch[0], dx, dy,
         rx, ry, mem, engine);
}

// Search radii: coarseX and coarseY apply to the gradient search at level hi, refine to both axes
// at the levels between it and level 0.
struct Ranges {
  int32_t coarseX, coarseY, refine;
};

// The estimate of the next finer level: doubled, and kept to the shifts with overlap there.
// Halving levels never reach the bound; levels of other sizes (a scale other than 2, or many
// levels of one size) would otherwise double a lost estimate past i32.
int32_t doubled(int32_t v, int32_t extent) {
  // For v = 50 and extent 80 the doubled value 100 is held at 79; for v = -50 it is held at -79.
  const int64_t d = 2 * static_cast<int64_t>(v), lim = static_cast<int64_t>(extent) - 1;
  return static_cast<int32_t>(d > lim ? lim : (d < -lim ? -lim : d));
}

// Gradient search at level hi, exposure estimate, refinement down to lo.
int match(ImagePyramid pa, ImagePyramid pb, int32_t lo, int32_t hi, int32_t* outDx, int32_t* outDy, int32_t mode,
          int32_t* exposure, Ranges (*ranges)(const ImageMatrix*, int32_t, const void*), const void* rangeArg,
          MemHandle mem, void* engine) {
  // Only a large finest level pays for spreading the candidates over tasks.
  void* const tasks = static_cast<int64_t>(pa[lo]->width) * pa[lo]->height >= 57600 ? engine : nullptr;
  const ImageMatrix* ah = pa[hi];
  const ImageMatrix* bh = pb[hi];
  // Sized for the finest level used (never smaller than the coarse level's gradient image).
  const size_t lo_bytes = static_cast<size_t>(pa[lo]->width) * static_cast<size_t>(pa[lo]->height);
  const size_t hi_bytes = static_cast<size_t>(ah->width) * static_cast<size_t>(ah->height);
  const size_t bytes = lo_bytes > hi_bytes ? lo_bytes : hi_bytes;
  // Both buffers are scratch for this call. Every return from here on has to free what was
  // allocated, gb before ga.
  auto* ga = static_cast<uint8_t*>(MMemAlloc(mem, bytes));
  if (!ga) return RES_NO_MEMORY;
  auto* gb = static_cast<uint8_t*>(MMemAlloc(mem, bytes));
  if (!gb) {
    MMemFree(mem, ga);
    return RES_NO_MEMORY;
  }
  int r = NLS_MPL_LuminanceGradientMatrix(ah, ga);
  if (r == RES_OK) r = NLS_MPL_LuminanceGradientMatrix(bh, gb);
  if (r != RES_OK) {
    MMemFree(mem, gb);
    MMemFree(mem, ga);
    return r;
  }
  // The radii are computed once from the coarse level's size, and refine then stays the same for
  // all finer levels.
  const Ranges rg = ranges(ah, mode, rangeArg);
  int32_t dx = 0, dy = 0;
  // The search starts from zero shift. The gradient buffers are read with a pitch of ah->width,
  // not with the level's own pitch.
  search(ga, gb, ah->width, ah->height, ah->width, &dx, &dy, rg.coarseX, rg.coarseY, mem, tasks);
  // This has to run before the refinement: dx and dy are still in pixels of level hi here,
  // matching the images and gradients passed along.
  if (exposure) MPL_ExposureDetect(ah, bh, ga, gb, ah->width, bh->width, ah->height, bh->height, dx, dy, exposure);

  // Level 0 is left to the block below. With hi = 4 and lo = 0 this visits 3, 2 and 1; with lo = 2
  // it stops after 2, and the result stays in pixels of level 2.
  for (int32_t L = hi - 1; L >= lo && L >= 1; --L) {
    dx = doubled(dx, pa[L]->width);
    dy = doubled(dy, pa[L]->height);
    search_window(pa[L], pb[L], mode, &dx, &dy, rg.refine, rg.refine, mem, tasks);
  }
  // Level 0 is searched across the sweep only; with hi = lo = 0 the coarse result is final.
  if (lo == 0 && hi > 0) {
    // The coordinate along the sweep is only doubled here, so it is even unless the bound cut it;
    // the other one can still move by one pixel.
    dx = doubled(dx, pa[0]->width);
    dy = doubled(dy, pa[0]->height);
    if (horizontal_mode(mode))
      search_window(pa[0], pb[0], mode, &dx, &dy, 0, 1, mem, tasks);
    else if (vertical_mode(mode))
      search_window(pa[0], pb[0], mode, &dx, &dy, 1, 0, mem, tasks);
  }
  *outDx = dx;
  *outDy = dy;
  MMemFree(mem, gb);
  MMemFree(mem, ga);
  return RES_OK;
}

// Radii as shifts of the coarse level's size, with the long reach along the sweep. For an 80x60
// level in mode 0, kind 3 gives 41 by 3 with refine 2, kind 2 gives 21 by 2 with refine 2, and any
// other kind gives 21 by 2 with refine 1.
Ranges kind_ranges(const ImageMatrix* h, int32_t mode, const void* arg) {
  // arg must point to an int32_t here, while divisor_ranges expects a Divisors; the callback and
  // its argument have to be passed to match as a pair.
  const int32_t kind = *static_cast<const int32_t*>(arg);
  int32_t a = 2, b = 7, r = 1;
  if (kind == 3) {
    a = 1, b = 5, r = 2;
  } else if (kind == 2) {
    a = 2, b = 6, r = 2;
  }
  const int32_t W = h->width, H = h->height;
  if (horizontal_mode(mode)) return {(W >> a) + 1, (H >> b) + 2, r};
  if (vertical_mode(mode)) return {(W >> b) + 1, (H >> a) + 1, r};
  return {(W >> a) + 1, (H >> b) + 1, r};
}

struct Divisors {
  int32_t x, y;
};

// Ignores the mode and always refines by one pixel. Both divisors must be positive, which
// NLS_MPL_PyramidMatch2 checks before calling match. A width of 80 with x = 4 gives a radius of
// 21.
Ranges divisor_ranges(const ImageMatrix* h, int32_t, const void* arg) {
  const auto* d = static_cast<const Divisors*>(arg);
  return {h->width / d->x + 1, h->height / d->y + 2, 1};
}

// Edges may touch the image border, and an empty rectangle passes.
bool inside(const ImageRect* r, const ImageMatrix* m) {
  return r->left >= 0 && r->top >= 0 && r->right <= m->width && r->bottom <= m->height && r->right >= r->left &&
         r->bottom >= r->top;
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

#if !defined(LUMI_STREAMLAP)
// The streamlap build has its own form of this call, which may use the task engine.
LUMI_API int32_t NLS_MPL_PyramidSearch(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                       int32_t pitch, int32_t* dx, int32_t* dy, int32_t xRadius, int32_t yRadius,
                                       MemHandle mem, void* engine) {
  (void)mem;
  (void)engine;
  if (!a || !b || !dx || !dy) return 256;
  const float best = pyramid_search_serial(a, b, width, height, pitch, dx, dy, xRadius, yRadius);
  // The cost is not negative, so adding 0.5 and truncating rounds to the nearest integer: 2.5
  // becomes 3. A search without candidates returns 256, the same value as null arguments.
  return static_cast<int32_t>(best + 0.5f);
}
#endif

LUMI_API int NLS_MPL_PyramidMatch(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                                  int32_t mode, int32_t* exposure, int32_t kind, MemHandle mem, void* engine) {
  if (!a || !b || !dx || !dy) return RES_INVALID_ARG;
  if (!levels_ok(a, b, lo, hi)) return RES_INVALID_ARG;
  // Nothing validates mode or kind; unlisted values take the fallback branches of window_of and
  // kind_ranges.
  return match(a, b, lo, hi, dx, dy, mode, exposure, kind_ranges, &kind, mem, engine);
}

LUMI_API int NLS_MPL_PyramidMatch2(ImagePyramid a, ImagePyramid b, int32_t lo, int32_t hi, int32_t* dx, int32_t* dy,
                                   int32_t xDiv, int32_t yDiv, int32_t mode, int32_t unused1, int32_t unused2,
                                   MemHandle mem, void* engine) {
  (void)unused1;
  (void)unused2;
  if (!a || !b || !dx || !dy || xDiv <= 0 || yDiv <= 0) return RES_INVALID_ARG;
  if (!levels_ok(a, b, lo, hi)) return RES_INVALID_ARG;
  const Divisors d{xDiv, yDiv};
  // No exposure pointer is passed, so the flat-pixel step is skipped. d lives on this stack frame,
  // which is enough because match uses it only during the call.
  return match(a, b, lo, hi, dx, dy, mode, nullptr, divisor_ranges, &d, mem, engine);
}

// Builds a gray pyramid of count levels for each image and matches them down to level 0. The match
// runs only when bit 0 of flags is set and transform is given; otherwise the pyramids are built
// and released, and only the status comes back.
LUMI_API int NLS_MPL_ImageAlign(const ImageMatrix* a, const ImageRect* rectA, const ImageMatrix* b,
                                const ImageRect* rectB, int32_t xDiv, int32_t yDiv, int32_t mode, int32_t count,
                                double* transform, int32_t unused1, uint32_t flags, int32_t unused2, MemHandle mem,
                                void* engine) {
  (void)unused1;
  (void)unused2;
  if (!a || !b) return RES_INVALID_ARG;
  if ((rectA && !inside(rectA, a)) || (rectB && !inside(rectB, b))) return RES_INVALID_ARG;
  const int32_t wa = rectA ? rectA->right - rectA->left : a->width, ha = rectA ? rectA->bottom - rectA->top : a->height;
  const int32_t wb = rectB ? rectB->right - rectB->left : b->width, hb = rectB ? rectB->bottom - rectB->top : b->height;
  // Both pyramids use the smaller width and height, because levels_ok refuses levels of different
  // sizes.
  const int32_t w = wa < wb ? wa : wb, h = ha < hb ? ha : hb;
  if (count < 1) count = 1;
  if (count > 31) return RES_INVALID_ARG;

  const size_t arr = sizeof(ImageMatrix*) * static_cast<size_t>(count);
  auto* pa = static_cast<ImagePyramid>(MMemAlloc(mem, arr));
  // Zeroed so that entries hold null, not stray values, if a later step fails and the array still
  // goes to the release call.
  if (pa) MMemSet(pa, 0, arr);
  auto* pb = static_cast<ImagePyramid>(MMemAlloc(mem, arr));
  if (pb) MMemSet(pb, 0, arr);
  int r = RES_OK;
  if (!pa || !pb) {
    r = RES_NO_MEMORY;
  } else {
    // Each step runs only if the ones before it succeeded, so r keeps the first failure and
    // control still reaches the cleanup. Level 0 has to be filled before levels 1 and up are made
    // from it.
    r = NLS_MPL_AllocPyramid2x2(pa, w, h, w, 0, count - 1, PIXFMT_GRAY, 4, 2, 4, mem);
    if (r == RES_OK) r = NLS_MPL_AllocPyramid2x2(pb, w, h, w, 0, count - 1, PIXFMT_GRAY, 4, 2, 4, mem);
    if (r == RES_OK) r = NLS_MPL_LuminanceScaleMatrix_Pow2(a, rectA, pa[0], mem);
    if (r == RES_OK) r = NLS_MPL_LuminanceScaleMatrix_Pow2(b, rectB, pb[0], mem);
    if (r == RES_OK) r = NLS_MPL_InitializePyramid2x2(pa[0], pa, 1, count - 1, mem);
    if (r == RES_OK) r = NLS_MPL_InitializePyramid2x2(pb[0], pb, 1, count - 1, mem);
    if (r == RES_OK && (flags & 1u) && transform) {
      int32_t tx = 0, ty = 0;
      r = NLS_MPL_PyramidMatch2(pa, pb, 0, count - 1, &tx, &ty, xDiv, yDiv, mode, 0, 0, mem, engine);
      if (r == RES_OK) {
        // Only entries 2 and 5 are written, in level 0 pixels; the caller must set the others.
        // After a failed match the whole array is left untouched.
        transform[2] = static_cast<double>(tx);
        transform[5] = static_cast<double>(ty);
      }
    }
  }
  // The levels are released before the arrays that hold their pointers.
  if (pa) NLS_MPL_ReleasePyramid(mem, pa, 0, count - 1);
  if (pb) NLS_MPL_ReleasePyramid(mem, pb, 0, count - 1);
  MMemFree(mem, pb);
  MMemFree(mem, pa);
  return r;
}

// Mean brightness difference, B minus A, over pixels that are flat in both images, with B aligned
// by (dx, dy) in the sense used by the search. The result is 0 when the arguments are unusable,
// nothing overlaps or no pixel is flat.
LUMI_API void MPL_ExposureDetect(const ImageMatrix* a, const ImageMatrix* b, const uint8_t* gradA,
                                 const uint8_t* gradB, int32_t strideA, int32_t strideB, int32_t unusedH1,
                                 int32_t unusedH2, int32_t dx, int32_t dy, int32_t* offset) {
  (void)unusedH1;
  (void)unusedH2;
  if (!offset) return;
  *offset = 0;
  if (!a || !b || !gradA || !gradB || !a->plane[0] || !b->plane[0]) return;
  // B is read over A's size; it must be as large.
  if (b->width < a->width || b->height < a->height) return;
  const int32_t ow = a->width - iabs(dx), oh = a->height - iabs(dy);
  if (ow <= 0 || oh <= 0) return;
  const int32_t ax = max0(dx), ay = max0(dy), bx = max0(-dx), by = max0(-dy);
  int64_t sa = 0, sb = 0, n = 0;
  for (int32_t y = 0; y < oh; ++y) {
    const uint8_t* ra = a->plane[0] + static_cast<int64_t>(ay + y) * a->pitch[0] + ax;
    const uint8_t* rb = b->plane[0] + static_cast<int64_t>(by + y) * b->pitch[0] + bx;
    const uint8_t* qa = gradA + static_cast<int64_t>(ay + y) * strideA + ax;
    const uint8_t* qb = gradB + static_cast<int64_t>(by + y) * strideB + bx;
    for (int32_t x = 0; x < ow; ++x) {
      // Kept as 0 or 1 and multiplied in, so the loop needs no branch per pixel. A gradient of 20
      // still counts as flat, 21 does not, and both images must agree.
      const int64_t flat = (qa[x] <= 20 && qb[x] <= 20) ? 1 : 0;
      sa += flat * ra[x];
      sb += flat * rb[x];
      n += flat;
    }
  }
  if (n == 0 || sa == sb) return;
  // Rounded to nearest with halves away from zero: for n = 4, d = 10 gives 12 / 4 = 3 and d = -10
  // gives -3.
  const int64_t d = sb - sa;
  *offset = static_cast<int32_t>(d > 0 ? (d + n / 2) / n : (d - n / 2) / n);
}

// Slides template b over area a and returns the rounded lowest cost. a must point at the
// template's zero-shift position, with xRadius columns and yRadius rows readable around it, since
// candidates reach back before a. On a refusal 256 is returned and *dx and *dy are not written.
LUMI_API int32_t MPL_MaskMatch(const uint8_t* a, const uint8_t* b, int32_t areaWidth, int32_t areaHeight,
                               int32_t pitchA, int32_t templWidth, int32_t templHeight, int32_t pitchB, int32_t* dx,
                               int32_t* dy, int32_t xRadius, int32_t yRadius, int32_t unused) {
  (void)unused;
  if (!a || !b || !dx || !dy || xRadius < 0 || yRadius < 0 || templWidth <= 0 || templHeight <= 0) return 256;
  // An area 40 wide with a template of 32 admits a radius of 4 (8 + 32 = 40) but not 5.
  if (2 * static_cast<int64_t>(xRadius) + templWidth > areaWidth ||
      2 * static_cast<int64_t>(yRadius) + templHeight > areaHeight)
    return 256;
  float best = 256.0f;
  int32_t bx = 0, by = 0;
  for (int32_t y = -yRadius; y <= yRadius; ++y)
    for (int32_t x = -xRadius; x <= xRadius; ++x) {
      // y counts upwards: a positive y moves the template towards earlier rows.
      const uint8_t* pa = a + x - static_cast<int64_t>(y) * pitchA;
      const float cost = NLS_MPL_LuminanceAverageDifferenceABS_Grey(b, pa, templWidth, templHeight, pitchB, pitchA,
                                                                    nullptr);
      // Only exactly equal costs count as a tie here, unlike in pyramid_search_better.
      if (cost < best || (cost == best && iabs(x) + iabs(y) < iabs(bx) + iabs(by))) {
        best = cost;
        bx = x;
        by = y;
      }
    }
  *dx = bx;
  *dy = by;
  return static_cast<int32_t>(best + 0.5f);
}

// Scores every shift in a range picked by vertical, centre and edge, and keeps the highest
// correlation. *dx and *dy must hold values on entry, as they are the fallback when nothing is
// chosen; *dy comes back with its sign flipped in either case.
LUMI_API void MPL_CoarseMatch(const uint8_t* brightA, const uint8_t* brightB, const int16_t* valuesA,
                              const int16_t* valuesB, int32_t widthA, int32_t heightA, int32_t widthB,
                              int32_t heightB, int32_t* dx, int32_t* dy, int32_t vertical, int32_t centre,
                              int32_t edge, int32_t yOffset) {
  if (!dx || !dy) return;
  if (!brightA || !brightB || !valuesA || !valuesB) {
    *dy = -*dy;
    return;
  }
  const int32_t w = widthA, h = heightA, off = yOffset;
  int32_t x0, x1, y0, y1;
  if (vertical) {
    if (centre == 1) {
      x0 = -(w / 10), x1 = w / 10, y0 = -(h / 2), y1 = 3 * h / 4;
    } else {
      // The range lies around 9/16 of the height: for h = 160, c = 90 and h / 6 = 26, giving 64 to
      // 116. yOffset is added after the cut to 0..h, so it can carry the range past those ends.
      const int32_t c = h - 7 * h / 16;
      x0 = -(w / 8), x1 = w / 8;
      y0 = (c - h / 6 > 0 ? c - h / 6 : 0) + off;
      y1 = (c + h / 6 < h ? c + h / 6 : h) + off;
    }
  } else if (edge == 1) {
    if (centre == 1) {
      x0 = w - widthB, x1 = w / 2, y0 = off - h / 6, y1 = off + h / 6;
    } else {
      x0 = 0, x1 = w / 4, y0 = 6 * h / 8 - h + off, y1 = h - 6 * h / 8 + off;
    }
  } else if (centre == 1) {
    x0 = -(w / 2), x1 = 3 * w / 4, y0 = -(h / 10), y1 = h / 10;
  } else {
    // Centred on half the width: w = 160 gives c = 80 and x from 54 to 106. The y range is about a
    // quarter of the height either way, -40 to 40 for h = 160, moved by yOffset.
    const int32_t c = w - 8 * w / 16;
    x0 = c - w / 6 > 0 ? c - w / 6 : 0;
    x1 = c + w / 6 < w ? c + w / 6 : w;
    y0 = 6 * h / 8 - h + off, y1 = h - 6 * h / 8 + off;
  }
  int32_t best = -1000000000;
  int32_t bx = *dx, by = *dy;
  bool scored = false;
  for (int32_t x = x0; x <= x1; ++x)
    for (int32_t y = y0; y <= y1; ++y) {
      // The zero shift is left out so that best describes the real moves; it is weighed against
      // them after the loop.
      if (centre == 1 && x == 0 && y == 0) continue;
      const int32_t s =
          NLS_MPL_CrossCorrelation(brightA, brightB, valuesA, valuesB, widthA, heightA, widthB, heightB, x, y);
      scored = true;
      // Strictly greater, so among equal scores the first one visited stays: lowest x, then lowest
      // y.
      if (s > best) {
        best = s;
        bx = x;
        by = y;
      }
    }
  if (scored && centre == 1) {
    // A centre match almost as good as the best keeps the images where they are.
    const int32_t s0 =
        NLS_MPL_CrossCorrelation(brightA, brightB, valuesA, valuesB, widthA, heightA, widthB, heightB, 0, 0);
    // The factor changes with the sign so that the limit always lies at or below best: 200 gives
    // 190, and -100 gives -105. Using 0.95 on a negative best would put the limit above it.
    const double limit = best >= 0 ? 0.95 * static_cast<double>(best) : 1.05 * static_cast<double>(best);
    if (static_cast<double>(s0) >= limit) bx = by = 0;
  }
  *dx = bx;
  *dy = -by;
}

// pairs holds 2 * count rectangles and rects holds count. Where the first rectangle of a pair is
// wider than maxWidth, the excess is added to the left edges of both and to the right edge of
// rects[i]. With maxWidth 200, a first rectangle from 100 to 400 has an excess of 100 and becomes
// 200 to 400. The second rectangle's width is not tested.
LUMI_API int MPL_LimitOverlapRect(ImageRect* pairs, ImageRect* rects, int32_t count, int32_t maxWidth) {
  if (!pairs || !rects || count <= 0 || maxWidth <= 0) return RES_INVALID_ARG;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t w = static_cast<int64_t>(pairs[2 * i].right) - pairs[2 * i].left;
    if (w <= maxWidth) continue;
    // Moved in 64 bits and held at the ends of i32: the rectangles may lie anywhere.
    const int64_t e = w - maxWidth;
    auto moved = [e](int32_t v) {
      const int64_t r = int64_t{v} + e;
      return static_cast<int32_t>(r > INT32_MAX ? INT32_MAX : (r < INT32_MIN ? INT32_MIN : r));
    };
    pairs[2 * i].left = moved(pairs[2 * i].left);
    pairs[2 * i + 1].left = moved(pairs[2 * i + 1].left);
    rects[i].right = moved(rects[i].right);
  }
  return RES_OK;
}

}  // extern "C"
