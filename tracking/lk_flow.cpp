// Pyramidal Lucas-Kanade flow of single points: integer steps on the coarse levels, then a
// refinement in sixteenths of a pixel with bilinear interpolation on level 0.
#include <math.h>
#include <stdint.h>

#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Follows points from image A to image B by repeatedly solving a 2x2 system made of A's gradients
// and the A minus B mismatch. The displacement found on one pyramid level is doubled as the start
// for the next finer one, and level 0 refines it in sixteenths. LK_TrackOnePoint wraps TrackOne
// and, on failure, hands back the input position with -1. NLS_GrayOpticalFlow runs it over the
// caller's pyramids, while NLS_BlockMatch first builds three-level pyramids from two images. Both
// images need the same size on each level.
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Halves away from zero. Callers keep v well inside the i32 range.
inline int32_t RoundAway(double v) { return v >= 0 ? static_cast<int32_t>(v + 0.5) : static_cast<int32_t>(v - 0.5); }

inline double Clamp(double v, double lim) { return v > lim ? lim : (v < -lim ? -lim : v); }

// Larger windows could overflow the 32-bit window sums.
constexpr int32_t kMaxRadius = 16;
// Bound on one step, far beyond any level, so that the position tests stop the point.
constexpr double kStepLimit = 1 << 24;

// Limits the steps per level, coarse and fine alike, and sets the size of the Orbit arrays.
constexpr int kIterations = 10;

// An iteration's step depends only on the displacement it starts from, and so do its stop
// tests. Once a displacement comes back without a stop, the remaining iterations cycle
// through the same states, so the state after the last iteration is known at once.
class Orbit {
 public:
  // State 0 is the displacement before the first iteration, hence the arrays' one extra entry.
  // Each level needs a fresh Orbit, as the steps depend on the level.
  Orbit(int32_t x, int32_t y) : n_(1) {
    x_[0] = x;
    y_[0] = y;
  }
  // After iteration it produced (*x, *y): true when that closes a cycle, with (*x, *y) set to
  // the state the full run would end in.
  bool Repeats(int it, int32_t* x, int32_t* y) {
    for (int j = 0; j < n_; ++j)
      if (x_[j] == *x && y_[j] == *y) {
        const int p = n_ - j;  // state it + 1 equals state j
        // If state 3 equals state 1, then j = 1, p = 2 and end = 1 + 9 % 2 = 2: the odd states
        // repeat state 1 and the even ones state 2, so state 10 is state 2.
        const int end = j + (kIterations - j) % p;
        *x = x_[end];
        *y = y_[end];
        return true;
      }
    (void)it;
    x_[n_] = *x;
    y_[n_] = *y;
    ++n_;
    return false;
  }

 private:
  int32_t x_[kIterations + 1], y_[kIterations + 1];
  int n_;
};

// Borrowed pointers into the four images of one level; nothing here is owned. Both gradients share
// the pitch pg, and w and h hold for all four images, so positions need testing against one size
// only.
struct Level {
  const uint8_t* a;
  const int8_t* gx;
  const int8_t* gy;
  const uint8_t* b;
  ptrdiff_t pa, pg, pb;
  int32_t w, h;
};

bool GetLevel(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA, ImageU8* const* pyrB, int32_t l,
              Level* out) {
  const ImageU8* a = pyrA[l];
  const ImageS8* gx = dxA[l];
  const ImageS8* gy = dyA[l];
  const ImageU8* b = pyrB[l];
  // The four arrays must have an entry for each level asked for; an entry may be null, which fails
  // here.
  if (!a || !gx || !gy || !b || !a->data || !gx->data || !gy->data || !b->data) return false;
  if (b->width <= 0 || b->height <= 0 || a->width != b->width || a->height != b->height || gx->width != b->width ||
      gx->height != b->height || gy->width != b->width || gy->height != b->height || gx->pitch != gy->pitch)
    return false;
  *out = Level{a->data, gx->data, gy->data, b->data, a->pitch, gx->pitch, b->pitch, b->width, b->height};
  return true;
}

// Holds means over the window, not sums, plus the determinant of those means.
struct Gram {
  double g00, g01, g11;
  double det;
};

// Gradient matrix of the window around (xc, yc) clipped to the level; false when singular.
bool GradientMatrix(const Level& L, int32_t xc, int32_t yc, int32_t r, Gram* g, int32_t* det) {
  // Clipping uses the position in A only, so this window can hold more pixels than the mismatch
  // window, which is clipped for B as well.
  const int32_t x0 = Max(xc - r, 0), x1 = Min(xc + r, L.w - 1), y0 = Max(yc - r, 0), y1 = Min(yc + r, L.h - 1);
  if (x1 < x0 || y1 < y0) return false;
  int32_t sxx = 0, sxy = 0, syy = 0;
  const int32_t n = (x1 - x0 + 1) * (y1 - y0 + 1);
  for (int32_t y = y0; y <= y1; ++y) {
    const int8_t* gx = L.gx + y * L.pg;
    const int8_t* gy = L.gy + y * L.pg;
    for (int32_t x = x0; x <= x1; ++x) {
      const int32_t u = gx[x], v = gy[x];
      sxx += u * u;
      sxy += u * v;
      syy += v * v;
    }
  }
  // Means make the matrix comparable with the mismatch, which is divided by its own pixel count.
  const double inv = 1.0 / n;
  g->g00 = sxx * inv;
  g->g01 = sxy * inv;
  g->g11 = syy * inv;
  g->det = g->g00 * g->g11 - g->g01 * g->g01;
  // The cut to an integer sets the limit: a determinant below 1 counts as singular. A window with
  // gradients in x only has g11 = g01 = 0 and is refused. The value is at most 16384 * 16384, so
  // the cast fits.
  const int32_t d = static_cast<int32_t>(fabs(g->det));
  if (det) *det = d;
  return d != 0;
}

// Mismatch sums of a coarse level over the window pair at displacement (dx, dy).
bool CoarseMismatch(const Level& L, int32_t xl, int32_t yl, int32_t dx, int32_t dy, int32_t r, double* bx,
                    double* by) {
  // Both windows are cut by the same offsets so that their pixels stay paired. With r = 8, xl = 5
  // and dx = -2, the smaller centre is 3, ls is 5 and i0 is -3: A starts at column 2 and B at
  // column 0.
  const int32_t ls = Max(r - Min(xl, xl + dx), 0), rs = Max(Max(xl, xl + dx) + r - (L.w - 1), 0);
  const int32_t ts = Max(r - Min(yl, yl + dy), 0), bs = Max(Max(yl, yl + dy) + r - (L.h - 1), 0);
  const int32_t i0 = -r + ls, i1 = r - rs, j0 = -r + ts, j1 = r - bs;
  // False when no offset lies inside both images; the outputs are then left unset.
  if (i1 < i0 || j1 < j0) return false;
  int32_t sx = 0, sy = 0;
  const int32_t cnt = i1 - i0 + 1;
  for (int32_t j = j0; j <= j1; ++j) {
    const uint8_t* pa = L.a + (yl + j) * L.pa + xl + i0;
    const uint8_t* pb = L.b + (yl + dy + j) * L.pb + xl + dx + i0;
    const int8_t* gx = L.gx + (yl + j) * L.pg + xl + i0;
    const int8_t* gy = L.gy + (yl + j) * L.pg + xl + i0;
    for (int32_t i = 0; i < cnt; ++i) {
      // A minus B: together with A's gradients this gives the step that is added to the
      // displacement.
      const int32_t e = pa[i] - pb[i];
      sx += e * gx[i];
      sy += e * gy[i];
    }
  }
  const double inv = 1.0 / (cnt * (j1 - j0 + 1));
  *bx = sx * inv;
  *by = sy * inv;
  return true;
}

// Level-0 mismatch in sixteenths, B sampled bilinearly at (xb + fx/16, yb + fy/16).
bool FineMismatch(const Level& L, int32_t x0, int32_t y0, int32_t xb, int32_t yb, int32_t fx, int32_t fy, int32_t r,
                  double* bx, double* by) {
  // The right and bottom cuts use xb + 1 and yb + 1, because the interpolation reads one more
  // column and row of B, even when the fraction is 0.
  const int32_t ls = Max(r - Min(x0, xb), 0), rs = Max(Max(xb + 1, x0) + r - (L.w - 1), 0);
  const int32_t ts = Max(r - Min(y0, yb), 0), bs = Max(Max(yb + 1, y0) + r - (L.h - 1), 0);
  const int32_t i0 = -r + ls, i1 = r - rs, j0 = -r + ts, j1 = r - bs;
  if (i1 < i0 || j1 < j0) return false;
  int32_t sx = 0, sy = 0;
  const int32_t cnt = i1 - i0 + 1;
  for (int32_t j = j0; j <= j1; ++j) {
    const uint8_t* pa = L.a + (y0 + j) * L.pa + x0 + i0;
    const uint8_t* q0 = L.b + (yb + j) * L.pb + xb + i0;
    const uint8_t* q1 = q0 + L.pb;
    const int8_t* gx = L.gx + (y0 + j) * L.pg + x0 + i0;
    const int8_t* gy = L.gy + (y0 + j) * L.pg + x0 + i0;
    for (int32_t i = 0; i < cnt; ++i) {
      const int32_t top = fx * (q0[i + 1] - q0[i]) + 16 * q0[i];
      const int32_t bottom = fx * (q1[i + 1] - q1[i]) + 16 * q1[i];
      // top and bottom are in sixteenths, and so is iv after the rounded shift. With 100 and 116
      // in both rows, fx = 4 and fy = 0, top is 64 + 1600 = 1664 and iv is 1664, that is 104. A
      // pixel of 110 in A then gives e = 1760 - 1664 = 96.
      const int32_t iv = (fy * (bottom - top) + 16 * top + 8) >> 4;
      const int32_t e = 16 * pa[i] - iv;
      // e reaches 4080 in size and a gradient 128; over the 33 * 33 pixels of the largest window
      // that makes 568719360, within 32 bits.
      sx += e * gx[i];
      sy += e * gy[i];
    }
  }
  // The sums are in sixteenths of a gray level, so a further division by 16 below brings them to
  // the scale of the matrix.
  const double inv = 1.0 / (cnt * (j1 - j0 + 1));
  *bx = (sx / 16.0) * inv;
  *by = (sy / 16.0) * inv;
  return true;
}

// Returns -1 on failure, otherwise 0 or, with both descriptors given, their Hamming distance. The
// output position is written only on success, but det may be set before a failure.
int32_t TrackOne(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA, ImageU8* const* pyrB,
                 int32_t levels, int32_t r, float x, float y, float* xOut, float* yOut, const uint32_t* descA,
                 uint32_t* descB, int32_t* det) {
  // The range is tested in negated form because comparisons with NaN are false. It also keeps
  // RoundAway within its range.
  if (!(x > -1e7f && x < 1e7f && y > -1e7f && y < 1e7f)) return -1;  // NaN too
  if (levels < 1 || r < 0 || r > kMaxRadius) return -1;
  Level L0;
  if (!GetLevel(pyrA, dxA, dyA, pyrB, 0, &L0)) return -1;
  const int32_t x0 = RoundAway(x), y0 = RoundAway(y);
  if (!(x0 >= 2 && x0 < L0.w - 2 && y0 >= 2 && y0 <= L0.h - 2)) return -1;

  int32_t dx = 0, dy = 0;
  // Runs from the coarsest level down to level 1, with dx and dy in whole pixels of the current
  // level. With levels = 1 it is skipped and the fine stage starts from zero.
  for (int32_t l = levels - 1; l >= 1; --l) {
    Level L;
    if (!GetLevel(pyrA, dxA, dyA, pyrB, l, &L)) return -1;
    const int32_t xl = x0 >> l, yl = y0 >> l;
    Gram g;
    if (!GradientMatrix(L, xl, yl, r, &g, det)) return -1;
    // A pixel of the level above is two pixels here.
    dx *= 2;
    dy *= 2;
    const float k = 1.0f / static_cast<float>(g.det);
    auto outside = [&] { return xl + dx < 1 || xl + dx >= L.w - 1 || yl + dy < 1 || yl + dy > L.h - 1; };
    Orbit orbit(dx, dy);
    for (int it = 0; it < kIterations; ++it) {
      double bx, by;
      if (!CoarseMismatch(L, xl, yl, dx, dy, r, &bx, &by)) return -1;
      // The step is the inverse matrix times the mismatch vector, with the determinant divided out
      // through k.
      const double sx = (g.g11 * bx - g.g01 * by) * k;
      const double sy = (g.g00 * by - g.g01 * bx) * k;
      // The limit comes before the rounding, since a near-singular matrix can give a step too
      // large for the integer cast.
      dx = RoundAway(Clamp(dx + sx, kStepLimit));
      dy = RoundAway(Clamp(dy + sy, kStepLimit));
      // Steps this small round back to the same whole-pixel displacement, so further iterations
      // would change nothing.
      if (fabs(sx) < 0.4 && fabs(sy) < 0.4) break;
      if (outside()) break;
      // Called after both stop tests, because Orbit assumes that the states it stores did not end
      // the loop.
      if (orbit.Repeats(it, &dx, &dy)) break;
    }
    // Repeats the test for each way out of the loop, and so keeps dx and dy within the level
    // before they are doubled or scaled.
    if (outside()) return -1;
  }

  // One pixel of level 1 is two pixels here, or 32 sixteenths: dx = 3 becomes 96, which is 6
  // pixels.
  int32_t ux = 32 * dx, uy = 32 * dy;
  Gram g;
  if (!GradientMatrix(L0, x0, y0, r, &g, det)) return -1;
  const double id = 1.0 / g.det;
  const double i00 = g.g11 * id, i01 = -g.g01 * id, i10 = -g.g01 * id, i11 = g.g00 * id;
  Orbit orbit(ux, uy);
  for (int it = 0; it < kIterations; ++it) {
    // The shift rounds down and ux & 15 is the matching fraction, for negative values too: ux = -5
    // gives the pixel x0 - 1 and the fraction 11, and -16 + 11 = -5.
    const int32_t xb = (16 * x0 + ux) >> 4, yb = (16 * y0 + uy) >> 4;
    double bx, by;
    if (!FineMismatch(L0, x0, y0, xb, yb, ux & 15, uy & 15, r, &bx, &by)) return -1;
    const double sx = i00 * bx + i01 * by;
    const double sy = i10 * bx + i11 * by;
    // sx is in pixels and the step in whole sixteenths: sx = 0.2 gives 3.2 + 0.5, cut to 3.
    const int32_t stepX = static_cast<int32_t>(Clamp(16 * sx + 0.5, kStepLimit));
    const int32_t stepY = static_cast<int32_t>(Clamp(16 * sy + 0.5, kStepLimit));
    ux += stepX;
    uy += stepY;
    // The step just taken is kept; the test only decides whether another one follows.
    if (fabs(sx) < 0.04 && fabs(sy) < 0.04) break;
    const int32_t px = (16 * x0 + ux) >> 4, py = (16 * y0 + uy) >> 4;
    // The same bounds as after the loop, so a point that leaves them here is reported as lost.
    if (px < 3 || px >= L0.w - 3 || py < 3 || py > L0.h - 3) break;
    // A zero step leaves the state as it is, so all later iterations would repeat it.
    if ((stepX == 0 && stepY == 0) || orbit.Repeats(it, &ux, &uy)) break;
  }
  const int32_t xf = (16 * x0 + ux) >> 4, yf = (16 * y0 + uy) >> 4;
  if (!(xf > 2 && xf < L0.w - 3 && yf >= 3 && yf <= L0.h - 3)) return -1;

  int32_t result = 0;
  if (descA && descB) {
    BriefDescriptor* out = reinterpret_cast<BriefDescriptor*>(descB);
    // The descriptor is taken from B at the whole pixel below the final position and is left in
    // descB for the caller.
    NLS_ExtractBriefDescriptor(L0.b, static_cast<int32_t>(L0.pb), L0.w, L0.h, xf, yf, out);
    result = NLS_GetHammingDist(reinterpret_cast<const BriefDescriptor*>(descA), out);
  }
  *xOut = static_cast<float>(ux) / 16.0f + x;
  *yOut = static_cast<float>(uy) / 16.0f + y;
  return result;
}

}  // namespace

extern "C" {

LUMI_API int32_t LK_TrackOnePoint(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA,
                                  ImageU8* const* pyrB, int32_t levels, int32_t r, float x, float y, float* xOut,
                                  float* yOut, const uint32_t* descA, uint32_t* descB, int32_t* det) {
  if (!xOut || !yOut) return -1;
  // Set first, because TrackOne can fail before it computes a determinant. Afterwards det holds
  // the value of the last level reached.
  if (det) *det = 0;
  int32_t res = -1;
  if (pyrA && dxA && dyA && pyrB) res = TrackOne(pyrA, dxA, dyA, pyrB, levels, r, x, y, xOut, yOut, descA, descB, det);
  if (res < 0) {
    *xOut = x;
    *yOut = y;
  }
  return res;
}

// The return value is 0 in all cases; the outcome of each point is in err and status. Descriptors
// take 8 words per point and are used only when both arrays are given.
LUMI_API int32_t NLS_GrayOpticalFlow(ImageU8* const* pyrA, ImageS8* const* dxA, ImageS8* const* dyA,
                                     ImageU8* const* pyrB, int32_t levels, int32_t r, const float* xIn,
                                     const float* yIn, int32_t n, float* xOut, float* yOut, int32_t* err,
                                     uint8_t* status, const uint32_t* descA, uint32_t* descB) {
  if (!xIn || !yIn || !xOut || !yOut || !err || !status) return 0;
  const bool desc = descA && descB;
  for (int32_t i = 0; i < n; ++i) {
    int32_t det;
    const int32_t res = LK_TrackOnePoint(pyrA, dxA, dyA, pyrB, levels, r, xIn[i], yIn[i], xOut + i, yOut + i,
                                         desc ? descA + 8 * i : nullptr, desc ? descB + 8 * i : nullptr, &det);
    err[i] = res;
    // With descriptors, status is 1 only at distance 0: a point found at distance 12 gets err 12
    // and status 0. Without them, each tracked point gets 1.
    status[i] = static_cast<uint8_t>(desc ? res == 0 : res >= 0);
  }
  return 0;
}

// Returns the number of points tracked; dist and det are optional. When dist is given, xIn and yIn
// are read again after the outputs are written, so the arrays must not overlap.
LUMI_API int32_t NLS_BlockMatch(MemHandle mem, const ImageMatrix* imageA, const ImageMatrix* imageB,
                                const float* xIn, const float* yIn, float* xOut, float* yOut, int32_t* dist,
                                int32_t* det, int32_t n) {
  if (!imageA || !imageB || !xIn || !yIn || !xOut || !yOut || n <= 0) return 0;
  const int32_t w = imageA->width, h = imageA->height;
  // Everything is sized by A; B must match it.
  if (w <= 0 || h <= 0 || imageB->width != w || imageB->height != h || !imageA->plane[0] || !imageB->plane[0] ||
      imageA->pitch[0] < w || imageB->pitch[0] < w)
    return 0;
  constexpr int kLevels = 3;
  // Starting as null lets the cleanup run over all levels even if creation stopped early.
  ImageU8* pa[kLevels] = {};
  ImageU8* pb[kLevels] = {};
  ImageS8* gx[kLevels] = {};
  ImageS8* gy[kLevels] = {};
  // One scratch buffer serves all levels; the largest need is w words, for the gradients of level
  // 0.
  int32_t* work = static_cast<int32_t*>(MMemAlloc(mem, static_cast<size_t>(w) * 3 * sizeof(int32_t)));
  bool ok = work != nullptr;
  for (int l = 0; l < kLevels && ok; ++l) {
    pa[l] = NLS_CreateImageU8(mem, w >> l, h >> l);
    pb[l] = NLS_CreateImageU8(mem, w >> l, h >> l);
    gx[l] = NLS_CreateImageS8(mem, w >> l, h >> l);
    gy[l] = NLS_CreateImageS8(mem, w >> l, h >> l);
    ok = pa[l] && pb[l] && gx[l] && gy[l];
  }
  int32_t count = 0;
  if (ok) {
    // Copied row by row because the source pitch can differ from that of the new images.
    for (int32_t y = 0; y < h; ++y) {
      MMemCpy(pa[0]->data + y * static_cast<ptrdiff_t>(pa[0]->pitch),
              imageA->plane[0] + y * static_cast<ptrdiff_t>(imageA->pitch[0]), static_cast<size_t>(w));
      MMemCpy(pb[0]->data + y * static_cast<ptrdiff_t>(pb[0]->pitch),
              imageB->plane[0] + y * static_cast<ptrdiff_t>(imageB->pitch[0]), static_cast<size_t>(w));
    }
    for (int l = 0; l < kLevels; ++l) {
      // Each pass also fills pa[l + 1], which the next pass reads, so the levels must go from fine
      // to coarse. The last level has no successor and yields gradients only.
      NLS_CalcDownSampleAndDxDy(work, pa[l], gx[l], gy[l], l + 1 < kLevels ? pa[l + 1] : nullptr);
      // B needs no gradients, only the smaller images, each made from the level before it.
      if (l > 0) NLS_CalcDownSample(work, pb[l - 1], pb[l]);
    }
    for (int32_t i = 0; i < n; ++i) {
      int32_t d;
      const int32_t res = LK_TrackOnePoint(pa, gx, gy, pb, kLevels, 8, xIn[i], yIn[i], xOut + i, yOut + i, nullptr,
                                           nullptr, &d);
      if (det) det[i] = d;
      // For now dist holds just the tracking result, where a negative value marks a lost point for
      // the loop below.
      if (dist) dist[i] = res;
      if (res >= 0) ++count;
    }
    if (dist)
      for (int32_t i = 0; i < n; ++i) {
        if (dist[i] < 0) continue;
        // Replaces the 0 of a tracked point with the descriptor distance between its rounded
        // places in A and B; lost points keep -1.
        dist[i] = NLS_GetBriefDist(pa[0]->data, pa[0]->pitch, w, h, pb[0]->data, pb[0]->pitch, w, h,
                                   RoundAway(xIn[i]), RoundAway(yIn[i]), RoundAway(xOut[i]), RoundAway(yOut[i]));
      }
  }
  for (int l = 0; l < kLevels; ++l) {
    NLS__FreeImageU8(mem, pa[l]);
    NLS__FreeImageU8(mem, pb[l]);
    NLS__FreeImageS8(mem, gx[l]);
    NLS__FreeImageS8(mem, gy[l]);
  }
  MMemFree(mem, work);
  return count;
}

}  // extern "C"
