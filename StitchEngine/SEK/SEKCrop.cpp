// Crop search: the largest rectangle that lies (almost) entirely inside a coverage mask.
#include <cstdint>

#include "lumi_stitch_render.h"

namespace {

// Finds a crop rectangle in a mask of one bit per pixel. SBMSearchCropRect runs a row-led and a
// column-led search, each with two grid divisions, keeps the largest result, refines it if a
// border line has holes, and rounds it to aligned sizes. The two other entry points run a single
// search without rounding. Bits does all mask reads without bounds checks, so Usable must have
// accepted the size first. Rectangles are half-open and count from the mask's origin; the input
// rectangle supplies only width and height to the searches.
struct Bits {
  const MMMask* m;
  // The lowest bit of a byte is its leftmost pixel: x = 10 is bit 2 of byte 1.
  bool at(int32_t x, int32_t y) const { return (m->bits[static_cast<size_t>(y) * m->stride + (x >> 3)] >> (x & 7)) & 1; }
  const uint8_t* rowBytes(int32_t y) const { return m->bits + static_cast<size_t>(y) * m->stride; }
  int32_t col(int32_t x, int32_t y0, int32_t y1) const {
    int32_t n = 0;
    for (int32_t y = y0; y < y1; ++y) n += at(x, y);
    return n;
  }
  // Rows a byte at a time between their unaligned ends: the searches scan the whole mask.
  int32_t row(int32_t y, int32_t x0, int32_t x1) const {
    const uint8_t* r = rowBytes(y);
    int32_t n = 0, x = x0;
    for (; x < x1 && (x & 7) != 0; ++x) n += at(x, y);
    // For x from 5 to 30, pixels 5 to 7 are counted singly, bytes 1 and 2 by popcount, and 24 to
    // 29 singly again.
    for (; x1 - x >= 8; x += 8) n += __builtin_popcount(r[x >> 3]);
    for (; x < x1; ++x) n += at(x, y);
    return n;
  }
  // Run length when the set bits of the column form one unbroken run, else -1.
  int32_t colRun(int32_t x, int32_t y0, int32_t y1) const {
    // The pattern 0110 gives 2 and 0101 gives -1; a column without set bits gives 0, not -1.
    int32_t n = 0;
    bool ended = false;
    for (int32_t y = y0; y < y1; ++y) {
      if (at(x, y)) {
        if (ended) return -1;
        ++n;
      } else if (n) {
        ended = true;
      }
    }
    return n;
  }
  int32_t rowRun(int32_t y, int32_t x0, int32_t x1) const {
    const uint8_t* r = rowBytes(y);
    int32_t n = 0;
    bool ended = false;
    auto step = [&](int32_t x) {  // false once a second run starts
      if (at(x, y)) {
        if (ended) return false;
        ++n;
      } else if (n) {
        ended = true;
      }
      return true;
    };
    int32_t x = x0;
    for (; x < x1 && (x & 7) != 0; ++x)
      if (!step(x)) return -1;
    for (; x1 - x >= 8; x += 8) {
      const uint8_t b = r[x >> 3];
      // An empty byte ends a run that has begun but does not start or break anything before one.
      if (b == 0) {
        if (n) ended = true;
      } else if (b == 0xFF && !ended) {
        n += 8;
      } else {
        // Mixed bytes need the bit-by-bit check, and so does a full byte after the run has ended,
        // where the first bit makes step fail.
        for (int32_t k = 0; k < 8; ++k)
          if (!step(x + k)) return -1;
      }
    }
    for (; x < x1; ++x)
      if (!step(x)) return -1;
    return n;
  }
  // An empty range counts as full, while a reversed one does not, since its length is negative and
  // the count is 0.
  bool colFull(int32_t x, int32_t y0, int32_t y1) const { return col(x, y0, y1) == y1 - y0; }
  bool rowFull(int32_t y, int32_t x0, int32_t x1) const { return row(y, x0, x1) == x1 - x0; }
};

// Multiplied in 64 bits, because 50000 * 50000 already exceeds int32_t. A rectangle with one
// reversed side gets a negative area and loses against any real one.
int64_t Area(const ImageRect& r) { return int64_t{r.right - r.left} * (r.bottom - r.top); }

// Fixes left and right first, from columns whose unbroken run nearly matches a reference column
// inside the mask, then top and bottom from the rows between them, and finally adjusts the sides
// to the height found. With W = 1000 and N = 5 the reference columns are 200 and 800.
ImageRect ByColumns(const Bits& b, int32_t W, int32_t H, int32_t N) {
  // (N - 1) / N of a side in 64 bits: any N the caller passes.
  const int32_t c1 = W / N, c2 = static_cast<int32_t>(int64_t{N - 1} * W / N), r1 = H / N,
                r2 = static_cast<int32_t>(int64_t{N - 1} * H / N);
  // One percent of slack: a reference column with 400 set pixels accepts an outer column with a
  // run of 396.
  const int32_t t1 = b.col(c1, 0, H) * 99 / 100;
  int32_t left = c1;
  for (int32_t x = 0; x < c1; ++x)
    if (b.colRun(x, 0, H) >= t1 && b.colRun(x, 0, H) >= 0) {
      left = x;
      break;
    }
  const int32_t t2 = b.col(c2, 0, H) * 99 / 100;
  // If no outer column qualifies, the side falls back to the reference column itself; right is
  // exclusive, hence the + 1.
  int32_t right = c2 + 1;
  for (int32_t x = W - 1; x > c2; --x)
    if (b.colRun(x, 0, H) >= 0 && b.colRun(x, 0, H) >= t2) {
      right = x + 1;
      break;
    }
  // Rows are judged by their count, not by a run, so small holes are tolerated: 588 of 600 pixels
  // suffice.
  const int32_t tr = (right - left) * 98 / 100;
  // The defaults lie crosswise. With H = 500 and N = 5, two failed scans leave top = 400 and
  // bottom = 101, a reversed rectangle that loses the area comparison.
  int32_t top = r2;
  for (int32_t y = 0; y < r2; ++y)
    if (b.row(y, left, right) >= tr) {
      top = y;
      break;
    }
  int32_t bottom = r1 + 1;
  for (int32_t y = H - 1; y > r1; --y)
    if (b.row(y, left, right) >= tr) {
      bottom = y + 1;
      break;
    }
  // Uses the final height, so it can only be computed once top and bottom are settled; left then
  // moves inward at most to c1.
  const int32_t tc = (bottom - top) * 99 / 100;
  while (left < c1 && b.col(left, top, bottom) < tc) ++left;
  {
    int32_t x = left - 1;
    while (x >= 0 && b.colFull(x, top, bottom)) --x;
    left = x + 1;
  }
  {
    // Column right is the first one outside the rectangle, so growth starts by testing it.
    int32_t x = right;
    while (x < W && b.colFull(x, top, bottom)) ++x;
    right = x;
  }
  return ImageRect{left, top, right, bottom};
}

// The row-led counterpart: top and bottom come from unbroken rows, left and right from the columns
// between them, then top and bottom are moved to fully covered rows.
ImageRect ByRows(const Bits& b, int32_t W, int32_t H, int32_t N) {
  const int32_t r1 = H / N, r2 = static_cast<int32_t>(int64_t{N - 1} * H / N);
  const int32_t t1 = b.row(r1, 0, W) * 99 / 100;
  int32_t top = r1;
  for (int32_t y = 0; y < r1; ++y)
    if (b.rowRun(y, 0, W) >= 0 && b.rowRun(y, 0, W) >= t1) {
      top = y;
      break;
    }
  int32_t ref = b.row(r2, 0, W);
  // When less than a hundredth of the width is set in the lower reference row, it would accept
  // almost anything, so the row at two thirds of the height takes over.
  if (ref < W / 100) ref = b.row(2 * H / 3, 0, W);
  const int32_t t2 = ref * 99 / 100;
  int32_t bottom = r2 + 1;
  for (int32_t y = H - 1; y > r2; --y)
    if (b.rowRun(y, 0, W) >= 0 && b.rowRun(y, 0, W) >= t2) {
      bottom = y + 1;
      break;
    }
  const int32_t tc = (bottom - top) * 98 / 100;
  // W means that no column qualified; the scan for right then has nothing to visit.
  int32_t left = W;
  for (int32_t x = 0; x < W; ++x)
    if (b.col(x, top, bottom) >= tc) {
      left = x;
      break;
    }
  int32_t right = -1;
  for (int32_t x = W - 1; x > left; --x)
    if (b.col(x, top, bottom) >= tc) {
      right = x + 1;
      break;
    }
  // Keeps right inside the mask when no second column was found. Left = 100 of W = 1000 gives 101,
  // but left = 700 gives 501, a reversed rectangle.
  if (right < 0) right = left < W / 2 ? left + 1 : W / 2 + 1;
  const int32_t tr = (right - left) * 99 / 100;
  // Columns past the mask (left = W) count nothing.
  const int32_t cr = right < W ? right : W;
  const int32_t cl = left < W ? left : W;
  while (top < r1 && b.row(top, cl, cr) < tr) ++top;
  // A full row just above lets top climb as far as full rows continue; otherwise top drops to the
  // next full row, or stays if there is none.
  if (top > 0 && b.rowFull(top - 1, cl, cr)) {
    int32_t y = top - 1;
    while (y >= 0 && b.rowFull(y, cl, cr)) --y;
    top = y + 1;
  } else {
    for (int32_t y = top + 1; y < bottom; ++y)
      if (b.rowFull(y, cl, cr)) {
        top = y;
        break;
      }
  }
  // At the mask's lower edge there is no row to test below, so bottom stays where it is.
  if (bottom < H) {
    if (b.rowFull(bottom, cl, cr)) {
      int32_t y = bottom;
      while (y < H && b.rowFull(y, cl, cr)) ++y;
      bottom = y;
    } else {
      for (int32_t y = bottom - 1; y > top; --y)
        if (b.rowFull(y, cl, cr)) {
          bottom = y + 1;
          break;
        }
    }
  }
  return ImageRect{left, top, right, bottom};
}

// The mask seen along one axis: lines are columns (rows) across the cross axis's rows (columns).
struct ColumnLines {
  const Bits& b;
  int32_t count(int32_t i, int32_t lo, int32_t hi) const { return b.col(i, lo, hi); }
  int32_t run(int32_t i, int32_t lo, int32_t hi) const { return b.colRun(i, lo, hi); }
  // For column lines, j is a row and lo to hi are columns; RowLines swaps both, which lets one
  // template serve either axis.
  bool crossFull(int32_t j, int32_t lo, int32_t hi) const { return b.rowFull(j, lo, hi); }
};
struct RowLines {
  const Bits& b;
  int32_t count(int32_t i, int32_t lo, int32_t hi) const { return b.row(i, lo, hi); }
  int32_t run(int32_t i, int32_t lo, int32_t hi) const { return b.rowRun(i, lo, hi); }
  bool crossFull(int32_t j, int32_t lo, int32_t hi) const { return b.colFull(j, lo, hi); }
};

// One refinement: lines [a0, a1) across [c0, c1) grow outward from the inner fifths while a line's
// run reaches the count of its fifth line, then the cross extent shrinks to fully covered lines.
// Out: {a lo, c lo, a hi, c hi}.
template <typename Lines>
ImageRect RefineAlong(const Lines& lines, int32_t a0, int32_t a1, int32_t c0, int32_t c1) {
  const int32_t n = a1 - a0, m = c1 - c0;
  const int32_t i1 = a0 + n / 5, i2 = a0 + 4 * n / 5;
  const int32_t n1 = lines.count(i1, c0, c1), n2 = lines.count(i2, c0, c1);
  int32_t lo = i1, hi = i2 + 1;
  for (int32_t i = a0; i < i1; ++i) {
    const int32_t run = lines.run(i, c0, c1);
    if (run >= 0 && run >= n1) {
      lo = i;
      break;
    }
  }
  for (int32_t i = a1 - 1; i > i2; --i) {
    const int32_t run = lines.run(i, c0, c1);
    if (run >= 0 && run >= n2) {
      hi = i + 1;
      break;
    }
  }
  // Crosswise defaults again: an extent of 50 gives 40 and 11, so a failed search yields an empty
  // result. The scans need lo and hi settled, as they test coverage over exactly those lines.
  int32_t clo = c0 + 4 * m / 5, chi = c0 + m / 5 + 1;
  for (int32_t j = c0; j < c0 + 4 * m / 5; ++j)
    if (lines.crossFull(j, lo, hi)) {
      clo = j;
      break;
    }
  for (int32_t j = c1 - 1; j > c0 + m / 5; --j)
    if (lines.crossFull(j, lo, hi)) {
      chi = j + 1;
      break;
    }
  return ImageRect{lo, clo, hi, chi};
}

ImageRect Refine(const Bits& b, const ImageRect& k) {
  const ImageRect A = RefineAlong(ColumnLines{b}, k.left, k.right, k.top, k.bottom);
  const ImageRect r = RefineAlong(RowLines{b}, k.top, k.bottom, k.left, k.right);
  // RefineAlong returns the line axis first, which for rows is the vertical one, so the
  // coordinates are swapped back.
  const ImageRect B{r.top, r.left, r.bottom, r.right};
  return Area(A) > Area(B) ? A : B;
}

// A side of the search rectangle, whose edges may lie anywhere in i32: 0 for an empty one and
// for one longer than i32 holds (no mask covers it), so such a rectangle is not searched.
int32_t Side(int32_t lo, int32_t hi) {
  // The difference of two int32_t edges can overflow: -2000000000 to 2000000000 is 4000000000,
  // which becomes 0 here.
  const int64_t d = int64_t{hi} - lo;
  return d <= 0 || d > INT32_MAX ? 0 : static_cast<int32_t>(d);
}

// A row must hold W bits and all H rows must fit in size; the products are formed in 64 bits so
// that they don't wrap at 32.
bool Usable(const MMMask* mask, int32_t W, int32_t H) {
  return mask && mask->bits && W > 0 && H > 0 && static_cast<uint64_t>(mask->stride) * 8 >= static_cast<uint64_t>(W) &&
         static_cast<uint64_t>(mask->stride) * static_cast<uint64_t>(H) <= mask->size;
}

}  // namespace

extern "C" {

LUMI_API ImageRect* SBMSearchCropRectByColumns(ImageRect* out, const MMMask* mask, const ImageRect* rect,
                                               int32_t n) {
  if (!out || !rect) return out;
  const int32_t W = Side(rect->left, rect->right), H = Side(rect->top, rect->bottom);
  // n = 0 would divide by zero, and n = 1 would put the reference column at W, outside the mask.
  if (!Usable(mask, W, H) || n < 2) {
    *out = ImageRect{0, 0, W > 0 ? W : 0, H > 0 ? H : 0};
    return out;
  }
  *out = ByColumns(Bits{mask}, W, H, n);
  return out;
}

LUMI_API ImageRect* SBMSearchCropRectByRows(ImageRect* out, const MMMask* mask, const ImageRect* rect, int32_t n) {
  if (!out || !rect) return out;
  const int32_t W = Side(rect->left, rect->right), H = Side(rect->top, rect->bottom);
  if (!Usable(mask, W, H) || n < 2) {
    *out = ImageRect{0, 0, W > 0 ? W : 0, H > 0 ? H : 0};
    return out;
  }
  *out = ByRows(Bits{mask}, W, H, n);
  return out;
}

LUMI_API ImageRect* SBMSearchCropRect(ImageRect* out, const MMMask* mask, const ImageRect* rect, int32_t panoWidth,
                                      int32_t fullCircle) {
  if (!out || !rect) return out;
  // Without a mask the rectangle is returned as it came, neither moved to the origin nor rounded.
  if (!mask) {
    *out = *rect;
    return out;
  }
  const int32_t W = Side(rect->left, rect->right), H = Side(rect->top, rect->bottom);
  if (!Usable(mask, W, H)) {
    *out = ImageRect{0, 0, 0, 0};
    return out;
  }
  const Bits b{mask};
  // Fifths let an edge lie further inside, tenths hold the references closer to the border;
  // whichever gives more area is kept.
  const ImageRect r5 = ByRows(b, W, H, 5), r10 = ByRows(b, W, H, 10);
  const ImageRect rows = Area(r5) > Area(r10) ? r5 : r10;
  const ImageRect c5 = ByColumns(b, W, H, 5), c10 = ByColumns(b, W, H, 10);
  const ImageRect cols = Area(c5) > Area(c10) ? c5 : c10;
  ImageRect k = Area(rows) > Area(cols) ? rows : cols;
  // The searches may leave a degenerate or out-of-mask rectangle: clamp before testing borders.
  if (k.left < 0) k.left = 0;
  if (k.top < 0) k.top = 0;
  if (k.right > W) k.right = W;
  if (k.bottom > H) k.bottom = H;
  if (k.right > k.left && k.bottom > k.top) {
    const bool border = b.colFull(k.left, k.top, k.bottom) && b.colFull(k.right - 1, k.top, k.bottom) &&
                        b.rowFull(k.top, k.left, k.right) && b.rowFull(k.bottom - 1, k.left, k.right);
    // Refinement is needed only if a border line has a hole, and a side below 5 would have no
    // whole fifth to work with.
    if (!border && k.right - k.left >= 5 && k.bottom - k.top >= 5) k = Refine(b, k);
  }
  int32_t left = k.left, top = k.top, right = k.right, bottom = k.bottom;
  // An empty extent falls back to the full side of the mask, each axis on its own.
  if (right <= left) {
    left = 0;
    right = W;
  }
  if (bottom <= top) {
    top = 0;
    bottom = H;
  }
  int32_t width, height;
  if (!fullCircle) {
    // The start is rounded up and the size down, so rounding never leaves the rectangle found: 5
    // to 1003 becomes start 8 and width 992.
    left = (left + 3) & ~3;
    width = (right - left) & ~15;
    if (width <= 0) {
      width = 0;
      left = 0;
    }
    top = (top + 3) & ~3;
    height = (bottom - top) & ~15;
    if (height <= 0) {
      height = 0;
      top = 0;
    }
  } else {
    // A full circle uses finer steps, 2 for the start and 4 for the size: 5 to 1003 becomes start
    // 6 and width 996.
    left = (left + 1) & ~1;
    width = (right - left) & ~3;
    top = (top + 1) & ~1;
    height = (bottom - top) & ~3;
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    // The cap comes after the rounding, so panoWidth is taken as it is. Height is limited only
    // when the width already fits.
    if (width > panoWidth) {
      width = panoWidth;
    } else if (height >= panoWidth) {
      height = panoWidth;
    }
  }
  *out = ImageRect{left, top, left + width, top + height};
  return out;
}

}  // extern "C"
