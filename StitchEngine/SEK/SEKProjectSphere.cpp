// Projection of a frame onto the sphere. I420 and packed frames map every pixel on its own
// (column angle, row angle, surface point, rotation into the camera, perspective division).
// Semi-planar frames go through kernels that shape the luma with the frame's tone curve and
// offset grid, compute exact source positions only every 16 pixels and interpolate between,
// project the outer pieces of a line that mostly misses the frame (it wraps around the seam),
// and thin the rows next to a pole.
#include <cmath>
#include <cstdint>

#include "SEKProjectCore.h"
#include "lumi_stitch_variants.h"

namespace {

using namespace sekproj;

// Must stay 16 unless the shift by 4 in ProjectPiece's interpolation changes with it: the two
// weights there add up to this step.
constexpr int64_t kNodeStep = 16;

// Acts as the filter ahead of RunInline, which takes whatever is not I420 as packed.
bool Projectable(uint32_t f) {
  return IsSemiPlanar(f) || f == PIXFMT_I420 || f == PIXFMT_YUYV || f == PIXFMT_YVYU;
}

// Brings a Q24 sum of rotation times surface point back to Q12. The shift rounds toward minus
// infinity (-1 stays -1), and a result beyond 32 bits wraps instead of saturating.
inline int32_t Reduce(int64_t sum) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum >> 12))); }

// u = cx + trunc(-E0 F / D), v likewise, the negations formed in 32 bits; false for depth 0.
inline bool Divide(const Call& c, const int32_t e[3], int64_t* u, int64_t* v) {
  // Points in front of the camera have a negative depth, because the surface point carries -cos in
  // its third component. That is why the numerators are negated: with e = (1000, 0, -R) the result
  // is u = cx + 1000 F / R, to the right of the centre.
  if (e[2] == 0) return false;
  // Going through unsigned keeps the negation defined for the smallest 32-bit value, which stays
  // itself. With F below 2^29 the 64-bit product then cannot overflow.
  const int32_t n0 = static_cast<int32_t>(0u - static_cast<uint32_t>(e[0]));
  const int32_t n1 = static_cast<int32_t>(0u - static_cast<uint32_t>(e[1]));
  *u = c.cx + static_cast<int64_t>(n0) * c.F / e[2];
  *v = c.cy + static_cast<int64_t>(n1) * c.F / e[2];
  return true;
}

// Index j walks down a column of the row-major matrix, so this applies the transpose, taking a
// panorama direction into the camera. Prepare limits the entries to 8192 and R to below 2^30, so
// the three products and their sum fit in 64 bits.
inline void Camera(const int32_t* r, const int32_t p[3], int32_t e[3]) {
  for (int j = 0; j < 3; ++j)
    e[j] = Reduce(static_cast<int64_t>(r[j]) * p[0] + static_cast<int64_t>(r[3 + j]) * p[1] +
                  static_cast<int64_t>(r[6 + j]) * p[2]);
}

// ---- I420 and packed frames: every pixel on its own ----

template <Kind K, class Before>
int32_t InlineSphere(const Call& c, const ScanRegion* reg, bool vertical, Before before) {
  const double R = static_cast<double>(c.R);
  // Both orientations sweep columns here; vertical changes only the surface formula below. This is
  // why the callers pass false to Prepare for these formats.
  for (int64_t x = c.b.left; x < c.b.right; ++x) {
    const int64_t col = x - c.b.left;
    // Runs for columns with an empty span too, so the progress follows the column number and not
    // the amount of work.
    const int32_t stop = before(static_cast<int32_t>(col));
    if (stop != 0) return stop;
    int64_t t0 = reg->pColSpans[2 * col], t1 = reg->pColSpans[2 * col + 1];
    // Keeps y - top inside the destination. An empty span, or one that lies outside the rect, ends
    // with t0 > t1 and the pixel loop does not run.
    if (t0 < c.b.top) t0 = c.b.top;
    if (t1 > c.b.bottom - 1) t1 = c.b.bottom - 1;
    const double theta = LineAngle(x, c.R);
    const double st = std::sin(theta), ct = std::cos(theta);
    for (int64_t y = t0; y <= t1; ++y) {
      const double phi = LineAngle(y, c.R);
      const double sp = std::sin(phi), cp = std::cos(phi);
      int32_t p[3];
      // The horizontal form has its poles on the second axis: the row angle shrinks the circle
      // that the column angle runs on. The vertical form has them on the first axis, with the
      // column angle doing the shrinking. Either way the point lies at distance R from the centre,
      // up to truncation.
      if (!vertical) {
        p[0] = static_cast<int32_t>((cp * R) * st);
        p[1] = static_cast<int32_t>(sp * R);
        p[2] = static_cast<int32_t>((cp * -R) * ct);
      } else {
        p[0] = static_cast<int32_t>(R * st);
        p[1] = static_cast<int32_t>(sp * (R * ct));
        p[2] = static_cast<int32_t>(cp * (ct * -R));
      }
      int32_t e[3];
      Camera(c.rot, p, e);
      int64_t u, v;
      // Put makes its own range test, so a pixel that falls outside the frame keeps its old bytes
      // and its mask bit is not set.
      if (Divide(c, e, &u, &v)) Put<K>(c.s, c.d, u, v, col, y - c.b.top, c.offset);
    }
  }
  return 0;
}

int32_t RunInline(const Call& c, const ScanRegion* reg, uint32_t format, bool vertical, const Progress* pg) {
  // A null pg belongs to the caller-buffer form: the callback then yields 0 and the sweep cannot
  // be stopped.
  auto before = [pg](int32_t k) { return pg ? pg->Line(k) : 0; };
  return format == PIXFMT_I420 ? InlineSphere<kPlanar>(c, reg, vertical, before)
                               : InlineSphere<kPacked>(c, reg, vertical, before);
}

// ---- Semi-planar kernels ----

void GridLine(int16_t* out, const int16_t* grid, int64_t gridW, int64_t gridH, int32_t shift, int64_t k, int64_t fr,
              int64_t start, int64_t end, bool columns) {
  // Nothing at all is written for a negative start, which is why the exported wrappers raise it to
  // 0 first.
  if (!out || start < 0 || start > end) return;
  // Along the line run the nodes of a grid row (or column); the lines pick grid rows (columns).
  const int64_t nodes = columns ? gridH : gridW, lines = columns ? gridW : gridH;
  // Without a usable grid the line gets zero offsets, so the luma is left to the tone curve alone.
  if (!grid || nodes <= 0 || lines <= 0 || shift < 0 || shift > 15) {
    for (int64_t t = start; t <= end; ++t) out[t] = 0;
    return;
  }
  // The grid is stored row by row in both cases; only the roles of the two indices swap.
  auto at = [&](int64_t line, int64_t node) -> int64_t {
    return columns ? grid[node * gridW + line] : grid[line * gridW + node];
  };
  // Cells of one pixel leave nothing to blend: fr is ignored and the nearest existing node is
  // taken for positions past the grid.
  if (shift == 0) {
    const int64_t kk = k < 0 ? 0 : (k > lines - 1 ? lines - 1 : k);
    for (int64_t t = start; t <= end; ++t) out[t] = static_cast<int16_t>(at(kk, t < 0 ? 0 : (t > nodes - 1 ? nodes - 1 : t)));
    return;
  }
  // The two grid lines around the image line. At or beyond the outer ones both indices are the
  // same, so fr drops out of the blend and k1 never points past the grid.
  int64_t k0 = k, k1 = k + 1;
  if (k <= 0) k0 = k1 = 0;
  if (k >= lines - 1) k0 = k1 = lines - 1;
  const int64_t cell = INT64_C(1) << shift;
  auto value = [&](int64_t c, int64_t f) {
    // Worked case with shift 2 (cell 4), f = 1, fr = 2: nodes 10 and 20 give top = 50, nodes 30
    // and 50 give bottom = 140, and (90 * 2 + 50 * 4) >> 4 = 23, for an exact 23.75. Both axes
    // scale by the cell, hence the shift by twice the amount.
    const int64_t a0 = at(k0, c), a1 = at(k0, c + 1), b0 = at(k1, c), b1 = at(k1, c + 1);
    // Scaling by multiplication: the values may be negative.
    const int64_t top = f * (a1 - a0) + a0 * cell, bottom = f * (b1 - b0) + b0 * cell;
    return static_cast<int16_t>(((bottom - top) * fr + top * cell) >> (2 * shift));
  };
  // Past the last cell with a next node the last computed entry repeats (before any, the
  // blend of the last node).
  const int64_t lastNode = nodes - 1;
  int16_t last = static_cast<int16_t>((((at(k1, lastNode) - at(k0, lastNode)) * fr) + at(k0, lastNode) * cell) >> shift);
  for (int64_t t = start; t <= end; ++t) {
    const int64_t c = t >> shift;
    // With 5 nodes and shift 2, t = 16 is already past the last full cell and repeats the value of
    // t = 15. A span that begins at 16 or later uses the initial value instead, so entries out
    // there depend on where the span starts.
    if (c + 1 > lastNode) {
      out[t] = last;
      continue;
    }
    last = value(c, t - c * cell);
    out[t] = last;
  }
}

// Everything the line functions share during one call. u, v and off are scratch for a single line
// and are indexed by pixel minus first, not by panorama coordinate.
struct Kernel {
  Call c;
  const SphereFrameInputs* in;
  // Source luma after the tone exponent, filled once per call in SphereKernel.
  uint8_t curve[256];
  // Q12 source positions, the first half of one work block whose second half is v. They must be
  // zero when a line begins, since a node of depth 0 stores nothing.
  int32_t* u;
  int32_t* v;
  // Luma offsets of the current line. The memory belongs to the frame's inputs and is not freed
  // here.
  int16_t* off;
  int64_t first, last;  // the rect's first and last pixel on a line
  bool rows;            // the horizontal kernels: the lines are rows
  // Set for a frame in the first or last ring that is also the first or last cell of its ring; it
  // changes which pieces RunKernel projects.
  bool edge;
};

// The fixed parts of one line: the line's angle gives S and d.
struct Line {
  int64_t fixed[3];
  double d;
  int64_t index;  // the line within the rect
  int64_t a;      // the line's panorama coordinate
};

// On a row the second surface component is constant, on a column the first. S is that component,
// and d is the radius of the circle the remaining two run on, so the results match the horizontal
// and vertical formulas of InlineSphere.
inline Line MakeLine(const Kernel& k, int64_t a, int64_t index) {
  const double ang = LineAngle(a, k.c.R);
  const int32_t S = static_cast<int32_t>(static_cast<double>(k.c.R) * std::sin(ang));
  Line ln{};
  ln.d = static_cast<double>(k.c.R) * std::cos(ang);
  // Left unreduced on purpose: Exact adds the varying products first and shifts once, so only one
  // rounding takes place.
  for (int j = 0; j < 3; ++j) ln.fixed[j] = static_cast<int64_t>(k.rows ? k.c.rot[3 + j] : k.c.rot[j]) * S;
  ln.index = index;
  ln.a = a;
  return ln;
}

// Exact source position of pixel t of the line; false for depth 0.
inline bool Exact(const Kernel& k, const Line& ln, int64_t t, int64_t* u, int64_t* v) {
  // Costs a sine and a cosine per pixel, which is what the node spacing in ProjectPiece saves.
  const double ang = LineAngle(t, k.c.R);
  const int32_t Sp = static_cast<int32_t>(std::sin(ang) * ln.d);
  const int32_t Cp = static_cast<int32_t>(std::cos(ang) * -ln.d);
  const int32_t* r = k.c.rot;
  int32_t e[3];
  for (int j = 0; j < 3; ++j) {
    const int64_t vary = static_cast<int64_t>(k.rows ? r[j] : r[3 + j]) * Sp;
    e[j] = Reduce(ln.fixed[j] + vary + static_cast<int64_t>(r[6 + j]) * Cp);
  }
  return Divide(k.c, e, u, v);
}

// A cut of 2 still leaves the right and lower neighbours that the bilinear sample reads: in a
// frame 640 wide, ui may reach 638 and 639 is read. A cut of 3 keeps one more pixel of distance.
inline bool InRange(const Kernel& k, int64_t u, int64_t v, int64_t lo, int64_t cut) {
  const int64_t ui = u >> 12, vi = v >> 12;
  return ui >= lo && vi >= lo && ui <= k.c.s.w - cut && vi <= k.c.s.h - cut;
}

inline void DestOf(const Kernel& k, const Line& ln, int64_t t, int64_t* col, int64_t* row) {
  if (k.rows) {
    *row = ln.index;
    *col = t - k.c.b.left;
  } else {
    *col = ln.index;
    *row = t - k.c.b.top;
  }
}

// Serves as the record of finished pixels as well as the output mask. Bits are only ever set in
// this code, so the test relies on a mask that starts cleared.
inline bool Written(const Kernel& k, int64_t col, int64_t row) {
  return (k.c.d.mask[row * k.c.d.mstride + (col >> 3)] >> (col & 7)) & 1;
}

// One pixel through the tone curve plus the line's offset; chroma copied, mask bit set.
inline void SampleLumaCurve(const Kernel& k, int64_t u, int64_t v, int64_t col, int64_t row, int64_t i) {
  // Makes no range test, unlike Put. The caller must have passed InRange for u and v, and
  // FillOffsets must have covered entry i for this line.
  const Source& s = k.c.s;
  const Dest& d = k.c.d;
  const int64_t ui = u >> 12, vi = v >> 12;
  // Keeps the top 8 of the 12 fraction bits: half a pixel (2048) becomes 128.
  const int32_t fu = static_cast<int32_t>(u >> 4) & 255, fv = static_cast<int32_t>(v >> 4) & 255;
  const uint8_t* r0 = s.y + vi * s.pitch + ui;
  const uint8_t* r1 = r0 + s.pitch;
  const int32_t top = r0[0] * (256 - fu) + r0[1] * fu;
  const int32_t bottom = r1[0] * (256 - fu) + r1[1] * fu;
  const int32_t sum = top * (256 - fv) + bottom * fv;
  // The weights add up to 65536, so the index stays within 0..255. The offset is added after the
  // curve and is therefore not bent by it; the clamp handles a sum that leaves the byte range.
  int32_t y = k.curve[sum >> 16] + k.off[i];
  y = y < 0 ? 0 : (y > 255 ? 255 : y);
  d.y[row * d.pitch + col] = static_cast<uint8_t>(y);
  // The even column picks the start of the interleaved pair. Destination pixels of one 2 x 2 block
  // share a pair, so the one written last decides its colour.
  const uint8_t* sp = s.c + (vi >> 1) * s.pitch + (ui & ~int64_t{1});
  uint8_t* dp = d.c + (row >> 1) * d.cpitch + (col & ~int64_t{1});
  dp[0] = sp[0];
  dp[1] = sp[1];
  d.mask[row * d.mstride + (col >> 3)] |= static_cast<uint8_t>(1u << (col & 7));
}

// Projects pixels start..end of a line; the number of pixels that failed (the fast form also
// counts failing nodes).
int64_t ProjectPiece(Kernel& k, const Line& ln, int64_t start, int64_t end, bool fast) {
  // The fast form demands more distance from the frame border, and the slow form lets nodes reach
  // pixel 0 where other pixels must start at 1.
  const int64_t nodeLo = fast ? 1 : 0, nodeCut = fast ? 3 : 2, lo = 1, cut = fast ? 3 : 2;
  int64_t fails = 0, lastNode = start;
  bool lastWritten = false;
  // First pass: exact positions at start, start + 16 and so on. Later passes depend on the u and v
  // entries left here.
  for (int64_t t = start; t <= end; t += kNodeStep) {
    const int64_t i = t - k.first;
    lastNode = t;
    lastWritten = false;
    int64_t u, v;
    if (!Exact(k, ln, t, &u, &v)) {
      fails += fast;
      continue;
    }
    // Stored before the range test, because a node outside the frame is still needed as an end
    // point: part of the gap to an inside neighbour may be visible.
    k.u[i] = static_cast<int32_t>(u);
    k.v[i] = static_cast<int32_t>(v);
    if (InRange(k, u, v, nodeLo, nodeCut)) {
      int64_t col, row;
      DestOf(k, ln, t, &col, &row);
      SampleLumaCurve(k, u, v, col, row, i);
      lastWritten = true;
    } else {
      fails += fast;
    }
  }
  // Second pass, exact pixels for the tail. For 0..40 the last node is 32: if it was written,
  // 33..40 follow; if it failed, the pass goes back to 16 and covers 16..40, so the frame border
  // inside that last gap is found exactly.
  if (!(lastNode == end && lastWritten)) {
    int64_t from = lastWritten ? lastNode + 1 : lastNode - kNodeStep;
    // Going back one step may pass the start of the line, where the scratch index would become
    // negative.
    if (from < k.first) from = k.first;
    for (int64_t t = from; t <= end; ++t) {
      const int64_t i = t - k.first;
      int64_t u, v;
      if (!Exact(k, ln, t, &u, &v)) {
        // Counted in the slow form as well, and a failed last node is met again here, so the total
        // is a measure for RunKernel's threshold and not an exact number of distinct pixels.
        ++fails;
        continue;
      }
      k.u[i] = static_cast<int32_t>(u);
      k.v[i] = static_cast<int32_t>(v);
      if (!InRange(k, u, v, lo, cut)) {
        ++fails;
        continue;
      }
      int64_t col, row;
      DestOf(k, ln, t, &col, &row);
      SampleLumaCurve(k, u, v, col, row, i);
    }
  }
  // Third pass: the 15 pixels between each pair of nodes.
  for (int64_t p = start; p + kNodeStep <= lastNode; p += kNodeStep) {
    const int64_t ip = p - k.first;
    for (int64_t j = 1; j < kNodeStep; ++j) {
      int64_t col, row;
      DestOf(k, ln, p + j, &col, &row);
      // Leaves alone what the exact tail pass or an earlier piece has already produced.
      if (Written(k, col, row)) continue;
      // Linear between the nodes: with 4096 at one end, 5696 at the other and j = 4, (4096 * 12 +
      // 5696 * 4) >> 4 = 4496, a quarter of the way.
      const int64_t u = (static_cast<int64_t>(k.u[ip]) * (kNodeStep - j) + static_cast<int64_t>(k.u[ip + kNodeStep]) * j) >> 4;
      const int64_t v = (static_cast<int64_t>(k.v[ip]) * (kNodeStep - j) + static_cast<int64_t>(k.v[ip + kNodeStep]) * j) >> 4;
      if (!InRange(k, u, v, lo, cut)) {
        ++fails;
        continue;
      }
      SampleLumaCurve(k, u, v, col, row, ip + j);
    }
  }
  return fails;
}

void FillOffsets(Kernel& k, const Line& ln, int64_t start, int64_t end) {
  const SphereFrameInputs& in = *k.in;
  // A shift out of range counts as 0, the one-node-per-pixel case of GridLine.
  const int32_t shift = in.nGridShift < 0 || in.nGridShift > 15 ? 0 : in.nGridShift;
  const int64_t g = ln.index >> shift, fr = ln.index - (g << shift);
  GridLine(k.off, in.pGrid, in.nGridW, in.nGridH, shift, g, fr, start - k.first, end - k.first, !k.rows);
}

// Every second row from `from` towards the pole side (step +2 or -2) up to `to`, then the
// rows between filled from their neighbours above and below.
void PoleRows(Kernel& k, int64_t from, int64_t to, int64_t dir) {
  int64_t lastRow = from;
  for (int64_t y = from; dir > 0 ? y <= to : y >= to; y += 2 * dir) {
    // Covers the full width of the rect and ignores the outline's spans; pixels that miss the
    // frame simply stay unmarked.
    const Line ln = MakeLine(k, y, y - k.c.b.top);
    FillOffsets(k, ln, k.first, k.last);
    ProjectPiece(k, ln, k.first, k.last, false);
    for (int64_t i = 0; i <= k.last - k.first; ++i) k.u[i] = k.v[i] = 0;
    // Bounds the fill below, so that each filled row lies between two computed ones. From 0 to 5
    // the rows 0, 2 and 4 are computed and 1 and 3 filled, while row 5 is left to the main loop.
    lastRow = y;
  }
  const Dest& d = k.c.d;
  const int64_t w = k.c.b.right - k.c.b.left;
  for (int64_t y = from + dir; dir > 0 ? y < lastRow : y > lastRow; y += 2 * dir) {
    const int64_t row = y - k.c.b.top, up = row - 1, down = row + 1;
    for (int64_t col = 0; col < w; ++col) {
      const bool a = Written(k, col, up), b = Written(k, col, down);
      // With no neighbour to take from, the pixel and its mask bit remain untouched.
      if (!a && !b) continue;
      uint8_t* dy = d.y + row * d.pitch + col;
      const uint8_t* ya = d.y + up * d.pitch + col;
      const uint8_t* yb = d.y + down * d.pitch + col;
      uint8_t* dc = d.c + (row >> 1) * d.cpitch + (col & ~int64_t{1});
      const uint8_t* ca = d.c + (up >> 1) * d.cpitch + (col & ~int64_t{1});
      const uint8_t* cb = d.c + (down >> 1) * d.cpitch + (col & ~int64_t{1});
      if (a && b) {
        *dy = static_cast<uint8_t>((*ya + *yb) >> 1);
        // One of the two neighbours uses the same chroma row as this one: for row 1, rows 0 and 1
        // share chroma row 0 and only row 2 brings chroma row 1. Writing dc therefore also alters
        // the colour of that neighbour.
        const uint8_t c0 = static_cast<uint8_t>((ca[0] + cb[0]) >> 1), c1 = static_cast<uint8_t>((ca[1] + cb[1]) >> 1);
        dc[0] = c0;
        dc[1] = c1;
      } else {
        const uint8_t* ys = a ? ya : yb;
        const uint8_t* cs = a ? ca : cb;
        *dy = *ys;
        const uint8_t c0 = cs[0], c1 = cs[1];
        dc[0] = c0;
        dc[1] = c1;
      }
      d.mask[row * d.mstride + (col >> 3)] |= static_cast<uint8_t>(1u << (col & 7));
    }
  }
}

int32_t RunKernel(Kernel& k, const ScanRegion* reg, const MosaicLayoutRecord* layout, const Progress* pg) {
  const ImageRect& b = k.c.b;
  const SphereFrameInputs& in = *k.in;
  // Runs ahead of the main loop, whose interpolation then skips the pixels marked here; its nodes
  // and exact tail pixels are still computed again over these rows.
  if (k.rows && in.dPoleExtent > 0.01) {
    // The cap keeps the conversion to an integer defined for huge extents.
    const int64_t e = in.dPoleExtent < 1e9 ? static_cast<int64_t>(in.dPoleExtent) : INT64_C(1000000000);
    // The pole rows stay inside the rect.
    if (in.nRing == 0) PoleRows(k, b.top, e < b.bottom - 1 - b.top ? b.top + e : b.bottom - 1, 1);
    // Not an else: with a single ring both ends are treated.
    if (in.nRing == in.nRingCount - 1)
      PoleRows(k, b.bottom - 1, e < b.bottom - 1 - b.top ? b.bottom - 1 - e : b.top, -1);
  }
  const int64_t a0 = k.rows ? b.top : b.left, a1 = k.rows ? b.bottom : b.right;
  const int32_t* spans = k.rows ? reg->pRowSpans : reg->pColSpans;
  const int64_t P = layout->nPanoWidth, half = P >> 1;
  for (int64_t a = a0; a < a1; ++a) {
    const int64_t idx = a - a0;
    if (pg) {
      const int32_t stop = pg->Line(static_cast<int32_t>(idx));
      if (stop != 0) return stop;
    }
    int64_t sa = spans[2 * idx], sb = spans[2 * idx + 1];
    if (sa < k.first) sa = k.first;
    if (sb > k.last) sb = k.last;
    // Nothing has touched u and v yet, so skipping the clear at the end of the loop is harmless.
    if (sa > sb) continue;
    const Line ln = MakeLine(k, a, idx);
    if (sa < sb) FillOffsets(k, ln, sa, sb);
    const int64_t s = sb - sa;
    int64_t f = 0;
    // A span of half the panorama or more usually comes from an outline cut by the seam, with its
    // minimum and maximum at opposite ends. Such a line goes straight to the outer pieces, unless
    // the frame is an edge one, which tries the span first.
    if (k.edge || s < half) f = ProjectPiece(k, ln, sa, sb, true);
    // True when more than a quarter of the span failed, or when it is longer than half the
    // panorama. With s = 400 it takes 101 failures.
    if (s < 4 * f || s > half) {
      int64_t c0 = sa, c1 = sb;
      // For edge frames a span this long no longer tells where the visible parts end, so the
      // positions from the frame's inputs replace it. In a panorama 2000 wide this begins above
      // 1700. Values that are NaN or out of range become 0, and the clamp keeps both pieces on the
      // line.
      if (k.edge && s > (85 * P) / 100) {
        c0 = static_cast<int64_t>(in.dCut[0] > -1e9 && in.dCut[0] < 1e9 ? in.dCut[0] : 0.0);
        c1 = static_cast<int64_t>(in.dCut[1] > -1e9 && in.dCut[1] < 1e9 ? in.dCut[1] : 0.0);
        c0 = c0 < k.first ? k.first : (c0 > k.last ? k.last : c0);
        c1 = c1 < k.first ? k.first : (c1 > k.last ? k.last : c1);
      }
      FillOffsets(k, ln, k.first, c0);
      ProjectPiece(k, ln, k.first, c0, false);
      FillOffsets(k, ln, c1, k.last);
      ProjectPiece(k, ln, c1, k.last, false);
    }
    // Clears the whole line and not just the span, because the outer pieces may have written
    // anywhere in it.
    for (int64_t i = 0; i <= k.last - k.first; ++i) k.u[i] = k.v[i] = 0;
  }
  return 0;
}

// The whole kernel: own = true for the own-buffer form (image and mask allocated, progress).
int32_t SphereKernel(void* buffer, ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                     const NprsFrameRecord* fr, const MosaicLayoutRecord* layout, int32_t index, bool rows, bool own,
                     int32_t pStart, int32_t pEnd) {
  if (!frame) return 2;
  // The direct semi-planar entry points report 3 for other formats, whereas SphereForMT and
  // SphereOwn return 0 for formats they do not handle.
  if (!IsSemiPlanar(frame->format)) return 3;
  if (!maskOut || (own ? !imageOut : !buffer)) return 2;
  Kernel k{};
  const ScanRegion* reg = nullptr;
  // Passing rows as the vertical flag matches the span table to the line direction. It also fills
  // the bounds that everything below needs.
  int32_t res = Prepare(frame, fr, layout, index, rows, &k.c, &reg);
  if (res != 0) return res;
  const SphereFrameInputs* in = layout->pSphereInputs ? &layout->pSphereInputs[index] : nullptr;
  const ImageRect& b = k.c.b;
  k.rows = rows;
  k.first = rows ? b.left : b.top;
  k.last = (rows ? b.right : b.bottom) - 1;
  const int64_t L = k.last - k.first + 1;
  Progress pg(layout->pEngine, pStart, pEnd);
  // A stop at this first report needs no cleanup, since nothing has been allocated.
  if (own && (res = pg.Start()) != 0) return res;
  // The line buffer must hold one entry more than a line has pixels; missing inputs and an empty
  // rect end in the same code.
  if (!in || !in->pLineBuf || L <= 0 || in->nLineBufLen < L + 1) return 4;
  k.in = in;
  const double g = in->dToneExponent;
  for (int i = 0; i < 256; ++i) {
    // An exponent of 0.5 maps 64 to 127. A negative exponent makes entry 0 infinite, which the
    // next step turns into 255, and NaN becomes 0.
    const double c = 255.0 * std::pow(i / 255.0, g);
    k.curve[i] = static_cast<uint8_t>(c >= 0.0 && c < 256.0 ? static_cast<uint32_t>(c) : (c >= 256.0 ? 255u : 0u));
  }
  k.edge = (in->nRing == 0 || in->nRing == in->nRingCount - 1) && (in->nCell == 0 || in->nCell == in->nCellCount - 1);
  k.off = in->pLineBuf;
  if (own) pg.Lines(rows ? static_cast<int64_t>(b.bottom) - b.top : static_cast<int64_t>(b.right) - b.left);
  MemMgrEx* pool = layout->pEngine->pMemPool;
  // Two 32-bit values per pixel make 8 L bytes; the limit keeps that product within 32 bits.
  if (L > INT32_MAX / 8) return 4;
  int32_t* work = static_cast<int32_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(8 * L)));
  if (!work) return 4;
  MMemSet(work, 0, static_cast<uint32_t>(8 * L));
  k.u = work;
  k.v = work + L;
  // Both forms fill the destination in k.c, so the loop below does not care who owns the image.
  res = own ? AllocOwn(imageOut, maskOut, layout, frame->format, &k.c) : LayOut(buffer, maskOut, frame, layout, &k.c);
  if (res == 0) res = RunKernel(k, reg, layout, own ? &pg : nullptr);
  // Freed before the result is looked at, so a failed allocation or a progress stop does not leak
  // it. Image and mask are not released here; they remain in the caller's pointers.
  MMemFree_EX(pool, work);
  if (res != 0) return res;
  return own ? pg.Finish() : 0;
}

int32_t SphereForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
                    const MosaicLayoutRecord* layout, int32_t index, bool vertical) {
  if (!frame) return 2;
  const uint32_t f = frame->format;
  // An unsupported format counts as success with nothing written, so the outputs are not to be
  // used on the strength of a 0 alone.
  if (!Projectable(f)) return 0;
  // The horizontal projection walks rows, hence the inverted flag.
  if (IsSemiPlanar(f)) return SphereKernel(buffer, nullptr, maskOut, frame, fr, layout, index, !vertical, false, 0, 0);
  Call c{};
  const ScanRegion* reg = nullptr;
  int32_t res = Prepare(frame, fr, layout, index, false, &c, &reg);
  if (res != 0) return res;
  if ((res = LayOut(buffer, maskOut, frame, layout, &c)) != 0) return res;
  return RunInline(c, reg, f, vertical, nullptr);
}

int32_t SphereOwn(ImageMatrix** out, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
                  const MosaicLayoutRecord* layout, int32_t index, bool vertical, int32_t pStart, int32_t pEnd) {
  if (!frame) return 2;
  const uint32_t f = frame->format;
  if (!Projectable(f)) return 0;
  if (IsSemiPlanar(f)) return SphereKernel(nullptr, out, maskOut, frame, fr, layout, index, !vertical, true, pStart, pEnd);
  // Checked only on this path; SphereKernel makes the same test for semi-planar frames.
  if (!out || !maskOut) return 2;
  Call c{};
  const ScanRegion* reg = nullptr;
  int32_t res = Prepare(frame, fr, layout, index, false, &c, &reg);
  if (res != 0) return res;
  Progress pg(layout->pEngine, pStart, pEnd);
  if ((res = pg.Start()) != 0) return res;
  // Must precede the first line report, or the step stays 0. From 10 to 60 over 100 columns the
  // step is 32768, and column 40 reports 10 + (40 * 32768 >> 16) = 30.
  pg.Lines(static_cast<int64_t>(c.b.right) - c.b.left);
  if ((res = AllocOwn(out, maskOut, layout, f, &c)) != 0) return res;
  res = RunInline(c, reg, f, vertical, &pg);
  // A non-zero answer to the last report becomes the result even though the image is complete.
  return res != 0 ? res : pg.Finish();
}

}  // namespace

extern "C" {

// The two unnamed integers are accepted and ignored; this form makes no progress reports.
LUMI_API int32_t RSE_PMMProject2SphereHorzForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t, int32_t) {
  return SphereForMT(buffer, maskOut, frame, frameRecord, layout, index, false);
}

LUMI_API int32_t RSE_PMMProject2SphereVertForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t, int32_t) {
  return SphereForMT(buffer, maskOut, frame, frameRecord, layout, index, true);
}

// Allocates image and mask from the engine's pool and hands them over through the two out
// pointers.
LUMI_API int32_t RSE_PMMProject2SphereHorz(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                           const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                           int32_t index, int32_t progressStart, int32_t progressEnd) {
  return SphereOwn(imageOut, maskOut, frame, frameRecord, layout, index, false, progressStart, progressEnd);
}

LUMI_API int32_t RSE_PMMProject2SphereVert(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                           const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                           int32_t index, int32_t progressStart, int32_t progressEnd) {
  return SphereOwn(imageOut, maskOut, frame, frameRecord, layout, index, true, progressStart, progressEnd);
}

LUMI_API int32_t PMMProjectSphereHorzSemiPlanarForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                     const NprsFrameRecord* frameRecord,
                                                     const MosaicLayoutRecord* layout, int32_t index) {
  return SphereKernel(buffer, nullptr, maskOut, frame, frameRecord, layout, index, true, false, 0, 0);
}

LUMI_API int32_t PMMProjectSphereVertSemiPlanarForMT(void* buffer, MMMask** maskOut, const ImageMatrix* frame,
                                                     const NprsFrameRecord* frameRecord,
                                                     const MosaicLayoutRecord* layout, int32_t index) {
  return SphereKernel(buffer, nullptr, maskOut, frame, frameRecord, layout, index, false, false, 0, 0);
}

LUMI_API int32_t PMMProjectSphereHorzSemiPlanar(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t progressStart, int32_t progressEnd) {
  return SphereKernel(nullptr, imageOut, maskOut, frame, frameRecord, layout, index, true, true, progressStart,
                      progressEnd);
}

LUMI_API int32_t PMMProjectSphereVertSemiPlanar(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                                const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                                int32_t index, int32_t progressStart, int32_t progressEnd) {
  return SphereKernel(nullptr, imageOut, maskOut, frame, frameRecord, layout, index, false, true, progressStart,
                      progressEnd);
}

// Entry t of out belongs to pixel t whatever start is, so out needs room for end + 1 values. k is
// the grid row and fr the distance into its cell.
LUMI_API void PMMInterpolateGridRow(int16_t* out, const int16_t* grid, int32_t gridW, int32_t gridH, int32_t shift,
                                    int32_t k, int32_t fr, int32_t start, int32_t end) {
  if (start < 0) start = 0;
  GridLine(out, grid, gridW, gridH, shift, k, fr, start, end, false);
}

// Here k picks a grid column and the pixels run down its gridH nodes.
LUMI_API void PMMInterpolateGridColumn(int16_t* out, const int16_t* grid, int32_t gridW, int32_t gridH, int32_t shift,
                                       int32_t k, int32_t fr, int32_t start, int32_t end) {
  if (start < 0) start = 0;
  GridLine(out, grid, gridW, gridH, shift, k, fr, start, end, true);
}

}  // extern "C"
