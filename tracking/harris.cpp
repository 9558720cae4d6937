// Harris corner response (minimum eigenvalue of the 3x3 structure tensor, in integers) and
// the picking of strong, well-spaced corners from a response map.
#include <stdint.h>

#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Turns gradient images into a map of corner strength and then reads corners out of it greedily.
// The response pass keeps gradient products of three rows in a ring, sums them over 3x3 windows
// and stores the smaller eigenvalue, or 0 below the threshold. Both pickers find the largest
// value, record its place and zero the map around it, so the search uses the map up. One picker
// takes a finished map and searches it as a whole; the other builds its own map and searches it
// cell by cell, with a limit per cell.
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t Abs(int32_t a) { return a < 0 ? -a : a; }

// Smaller eigenvalue of [a b; b c]; the square root is the integer approximation that keeps
// every term inside 32 bits.
inline int32_t MinEigen(int32_t a, int32_t b, int32_t c, int32_t thr) {
  // d and e are the legs of a right triangle whose hypotenuse is the difference of the two
  // eigenvalues; q below approximates that length.
  const int32_t d = Abs(a - c), e = Abs(2 * b);
  const int32_t big = Max(d, e), small = Min(d, e);
  // With a = 10000, b = 2000, c = 7000: d = 3000, e = 4000, and the first form gives (868000 +
  // 435000 + 255) >> 8 = 5090 for a true 5000. The result is then (17000 - 5090) >> 1 = 5955 for a
  // true 6000. The second form serves legs of very unequal length.
  int32_t q = (53 * big < 128 * small) ? (217 * big + 145 * small + 255) >> 8 : big + ((51 * small + 255) >> 8);
  const int32_t s = a + c;
  // The approximation can exceed the trace, which would make lambda negative. For a = 4000, b =
  // 2000, c = 1000, a pure edge, q is 5090 and s is 5000; the cap gives the exact answer 0.
  q = Min(q, s);
  const int32_t lambda = (s - q) >> 1;
  const int32_t r = lambda >= thr ? lambda : 0;
  // The smaller eigenvalue cannot exceed a or c, so a small diagonal entry rules the pixel out. A
  // result is thus either 0 or at least thr.
  return (a < thr || c < thr) ? 0 : r;
}

// Products gx², gx·gy, gy² of one gradient row.
void ProductRow(const int8_t* gx, const int8_t* gy, int32_t w, int32_t* pa, int32_t* pb, int32_t* pc) {
  for (int32_t x = 0; x < w; ++x) {
    const int32_t u = gx[x], v = gy[x];
    // A gradient of -128 gives 16384, so nine products add up to at most 147456, small enough for
    // the factors in MinEigen.
    pa[x] = u * u;
    pb[x] = u * v;
    pc[x] = v * v;
  }
}

// ca, cb and cc already hold vertical sums over three rows; adding three neighbouring columns
// completes the 3x3 window. Edge columns count twice in place of the missing neighbour.
void ResponseRow(const int32_t* ca, const int32_t* cb, const int32_t* cc, int32_t w, int32_t thr, int32_t* out) {
  const int32_t last = w - 1;
  // A single column stands for all three; the general path would read index -1 for it.
  if (w == 1) {
    out[0] = MinEigen(3 * ca[0], 3 * cb[0], 3 * cc[0], thr);
    return;
  }
  out[0] = MinEigen(2 * ca[0] + ca[1], 2 * cb[0] + cb[1], 2 * cc[0] + cc[1], thr);
  for (int32_t x = 1; x < last; ++x)
    out[x] = MinEigen(ca[x - 1] + ca[x] + ca[x + 1], cb[x - 1] + cb[x] + cb[x + 1], cc[x - 1] + cc[x] + cc[x + 1],
                      thr);
  out[last] = MinEigen(ca[last - 1] + 2 * ca[last], cb[last - 1] + 2 * cb[last], cc[last - 1] + 2 * cc[last], thr);
}

// Zeroes the entries of the box [x0, x1) x [y0, y1) of a map (stride) that lie closer than
// s to (cx, cy).
void ClearDisk(int32_t* map, int32_t stride, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t cx, int32_t cy,
               int32_t s) {
  if (s <= 0) return;
  const int64_t s2 = static_cast<int64_t>(s) * s;
  // Bounds in 64 bits: a large spacing must not wrap around.
  auto lo = [s](int32_t c, int32_t b) { return c - static_cast<int64_t>(s) + 1 > b ? c - s + 1 : b; };
  auto hi = [s](int32_t c, int32_t b) { return c + static_cast<int64_t>(s) < b ? c + s : b; };
  // The scan covers offsets up to s - 1 on each side, clipped to the box. The centre may lie
  // outside the box, and an empty range clears nothing.
  const int32_t ya = lo(cy, y0), yb = hi(cy, y1), xa = lo(cx, x0), xb = hi(cx, x1);
  for (int32_t y = ya; y < yb; ++y) {
    const int64_t dy2 = static_cast<int64_t>(y - cy) * (y - cy);
    int32_t* row = map + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = xa; x < xb; ++x) {
      const int64_t dx = x - cx;
      // Strictly closer: with s = 3 the offset (2, 2) has 8 < 9 and is cleared, while (3, 0) has 9
      // and stays.
      if (dx * dx + dy2 < s2) row[x] = 0;
    }
  }
}

// Largest value of a box, first in row-major order among equals.
int32_t BoxMax(const int32_t* map, int32_t stride, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t* bx,
               int32_t* by) {
  // Starting from 0 means that only positive entries count; a box without one returns 0 and its
  // own top-left corner.
  int32_t best = 0;
  *bx = x0;
  *by = y0;
  for (int32_t y = y0; y < y1; ++y) {
    const int32_t* row = map + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = x0; x < x1; ++x)
      if (row[x] > best) {
        best = row[x];
        *bx = x;
        *by = y;
      }
  }
  return best;
}

// A negative spacing counts by its size. INT32_MIN has no positive counterpart, so it becomes the
// largest value.
inline int32_t Spacing(int32_t s) { return s < 0 ? (s == INT32_MIN ? INT32_MAX : -s) : s; }

}  // namespace

extern "C" {

// work must hold 12 * w words: 9 * w for the ring and 3 * w for the column sums. gx and gy share
// one pitch, while map is written without padding, w entries per row.
LUMI_API void NLS_calcHarrisMinEigenValue3x3(int32_t* work, const int8_t* gx, const int8_t* gy, int32_t pitch,
                                             int32_t w, int32_t h, int32_t threshold, int32_t* map) {
  if (!work || !gx || !gy || !map || w <= 0 || h <= 0) return;
  // Three rows of products (one ring slot per row mod 3), then the 3-row column sums.
  const ptrdiff_t wd = w;
  int32_t* prod = work;
  int32_t* ca = work + 9 * wd;
  int32_t* cb = ca + wd;
  int32_t* cc = cb + wd;
  auto slot = [&](int32_t row) { return prod + 3 * wd * (row % 3); };
  auto fill = [&](int32_t row) {
    int32_t* p = slot(row);
    const ptrdiff_t off = static_cast<ptrdiff_t>(row) * pitch;
    ProductRow(gx + off, gy + off, w, p, p + wd, p + 2 * wd);
  };
  fill(0);
  if (h > 1) fill(1);
  for (int32_t y = 0; y < h; ++y) {
    // Row y + 1 may be filled only now, since its slot was needed until row y - 1 was done. At y =
    // 3, row 4 goes to slot 1 over row 1, while rows 2 and 3 stay in slots 2 and 0.
    if (y >= 1 && y + 1 < h) fill(y + 1);  // takes the slot of row y - 2
    // The clamps replicate the first and last rows; with h = 1 all three pointers name the same
    // slot.
    const int32_t* p0 = slot(Max(y - 1, 0));
    const int32_t* p1 = slot(y);
    const int32_t* p2 = slot(Min(y + 1, h - 1));
    for (int32_t x = 0; x < w; ++x) {
      ca[x] = p0[x] + p1[x] + p2[x];
      cb[x] = p0[wd + x] + p1[wd + x] + p2[wd + x];
      cc[x] = p0[2 * wd + x] + p1[2 * wd + x] + p2[2 * wd + x];
    }
    ResponseRow(ca, cb, cc, w, threshold, map + static_cast<ptrdiff_t>(y) * w);
  }
}

// Picks from the whole map, strongest first, and leaves it partly zeroed. Only the first two
// entries of rect are used, as an offset added to the finished points; it does not limit the
// search.
LUMI_API int32_t NLS_CalcHarrisPointsInRect(int32_t* map, int32_t w, int32_t h, int32_t spacing, int32_t maxPoints,
                                            int32_t* xs, int32_t* ys, const int32_t* rect) {
  if (!map || !xs || !ys || w <= 0 || h <= 0 || maxPoints <= 0) return 0;
  const int32_t s = Spacing(spacing);
  int32_t n = 0;
  while (n < maxPoints) {
    int32_t x, y;
    if (BoxMax(map, w, 0, 0, w, h, &x, &y) <= 0) break;
    xs[n] = x;
    ys[n] = y;
    ++n;
    ClearDisk(map, w, 0, 0, w, h, x, y, s);
  }
  if (rect)
    for (int32_t i = 0; i < n; ++i) {
      xs[i] += rect[0];
      ys[i] += rect[1];
    }
  return n;
}

// Uses the gradients of level 0 only and returns the number of points listed, at most maxPoints.
// They are ordered by cell and by later replacements, not by strength.
LUMI_API int32_t NLS_CalcHarrisPoints(MemHandle mem, ImageU8* const* levels, ImageS8* const* gx,
                                      ImageS8* const* gy, void* /*unused*/, int32_t spacing, int32_t cellsX,
                                      int32_t cellsY, int32_t perCell, int32_t maxPoints, int32_t* xs,
                                      int32_t* ys, const int32_t* rect) {
  if (!levels || !levels[0] || !gx || !gy || !gx[0] || !gy[0] || !xs || !ys) return 0;
  if (cellsX <= 0 || cellsY <= 0 || perCell <= 0 || maxPoints <= 0) return 0;
  const int32_t w = levels[0]->width, h = levels[0]->height;
  const ImageS8* ggx = gx[0];
  const ImageS8* ggy = gy[0];
  if (w <= 0 || h <= 0 || !ggx->data || !ggy->data || ggx->pitch != ggy->pitch || ggx->width < w ||
      ggx->height < h || ggy->width < w || ggy->height < h)
    return 0;
  // levels[1] is read, so the array needs a second entry, which may be null.
  const int64_t w1h1 = levels[1] ? static_cast<int64_t>(levels[1]->width) * levels[1]->height : 0;
  // The tail serves twice: first as scratch of the response pass, which needs 12 * w words, then
  // as one value per listed point, up to maxPoints.
  const int64_t tail = 15 * static_cast<int64_t>(w) > maxPoints ? 15 * static_cast<int64_t>(w) : maxPoints;
  const int64_t words = static_cast<int64_t>(w) * h + (w1h1 > 0 ? w1h1 : 0) + tail;
  // Keeps the byte count, words * 4, within the int32_t range.
  if (words > (INT32_MAX / 4)) return 0;
  int32_t* buf = static_cast<int32_t*>(MMemAlloc(mem, static_cast<size_t>(words) * 4));
  if (!buf) return 0;
  int32_t* map = buf;
  int32_t* extra = buf + static_cast<ptrdiff_t>(w) * h + (w1h1 > 0 ? w1h1 : 0);
  NLS_calcHarrisMinEigenValue3x3(extra, ggx->data, ggy->data, ggx->pitch, w, h, 3072, map);
  int32_t* vals = extra;  // the response is done: the tail now holds the listed values

  int32_t left = 0, top = 0, right = w, bottom = h;
  // Here rect is left, top, right, bottom with the last two exclusive. It is clipped to the image,
  // and points stay in image coordinates.
  if (rect) {
    left = Max(rect[0], 0);
    top = Max(rect[1], 0);
    right = Min(rect[2], w);
    bottom = Min(rect[3], h);
  }
  const int32_t s = Spacing(spacing);
  const int64_t s2 = static_cast<int64_t>(s) * s;
  int32_t count = 0;
  if (right > left && bottom > top) {
    const int32_t rw = right - left, rh = bottom - top;
    // The remainder is spread over the first cells: a width of 103 in 4 cells gives bw = 25 and ew
    // = 3, so the cells are 26, 26, 26 and 25 wide and start at 0, 26, 52 and 78.
    const int32_t bw = rw / cellsX, ew = rw % cellsX, bh = rh / cellsY, eh = rh % cellsY;
    for (int32_t cy = 0; cy < cellsY; ++cy) {
      const int32_t y0 = top + cy * bh + Min(cy, eh), y1 = y0 + bh + (cy < eh ? 1 : 0);
      for (int32_t cx = 0; cx < cellsX; ++cx) {
        const int32_t x0 = left + cx * bw + Min(cx, ew), x1 = x0 + bw + (cx < ew ? 1 : 0);
        // With more cells than pixels the later cells are empty.
        if (x1 <= x0 || y1 <= y0) continue;
        // A candidate that is dropped also uses up one of the perCell tries, so a cell can yield
        // fewer points than its map would allow.
        for (int32_t t = 0; t < perCell; ++t) {
          int32_t x, y;
          const int32_t v = BoxMax(map, w, x0, y0, x1, y1, &x, &y);
          if (v <= 0) break;
          int32_t near = -1;
          // Points of earlier cells are in the list too, so this also keeps the distance across
          // cell borders. The search stops at the first listed point that is too close, not the
          // nearest.
          for (int32_t j = 0; j < count; ++j) {
            const int64_t dx = xs[j] - x, dy = ys[j] - y;
            if (dx * dx + dy * dy < s2) {
              near = j;
              break;
            }
          }
          int32_t put = -1;
          if (near < 0 && count < maxPoints) {
            put = count++;
          } else if (near < 0) {
            // The list is full: look for the weakest entry below v. Starting from v with a strict
            // test means that an equal value does not displace a listed one.
            int32_t lowest = v;
            for (int32_t j = 0; j < count; ++j)
              if (vals[j] < lowest) {
                lowest = vals[j];
                put = j;
              }
            if (put < 0) {
              // nothing weaker listed: the cell has nothing more to offer
              for (int32_t yy = y0; yy < y1; ++yy)
                for (int32_t xx = x0; xx < x1; ++xx) map[static_cast<ptrdiff_t>(yy) * w + xx] = 0;
              // The cell is now all zero, so the next try finds no maximum and ends the loop.
              continue;
            }
          } else if (vals[near] >= v) {
            // The candidate lies within s of the listed point, so this disk removes it as well and
            // the next try sees a different maximum.
            ClearDisk(map, w, x0, y0, x1, y1, xs[near], ys[near], s);
            continue;
          } else {
            // The stronger candidate takes over the entry of its weaker neighbour; the count stays
            // the same.
            put = near;
          }
          xs[put] = x;
          ys[put] = y;
          vals[put] = v;
          // Only this cell is cleared. Values just across its border remain and are held off by
          // the distance test when their cell is searched.
          ClearDisk(map, w, x0, y0, x1, y1, x, y, s);
        }
      }
    }
  }
  MMemFree(mem, buf);
  return count;
}

}  // extern "C"
