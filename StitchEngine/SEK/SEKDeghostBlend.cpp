// Seam blend of one overlap: the cost map (luma differences, face marks), the minimum-cost seam
// by dynamic programming, the transition band around it, the band pyramids and the multi-band
// blend, and the far-side fill of the receiving image.
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_render.h"
#include "mmem.h"

// Joins two overlapping images along a cheap seam. A run places the overlap in both images, builds
// a cost map, picks one column per row, widens that seam into a band, blends the band through
// pyramids and copies the far side into the receiving image. The steps pass their results through
// DeghostBlend, so seam and bandExtents must exist before the blend. For a vertical sweep the map
// is transposed and overlapWidth and overlapHeight are exchanged; from then on a row runs along
// the seam and a column across it, and OverlapPixel converts back.
#define RSE_UNIT "StitchEngine/SEK/SEKDeghostBlend"
#include "SEKLog.h"

namespace {

// Marks a cell where the two images do not both have a pixel. StepRow bars such cells, so a path
// cannot continue through them.
constexpr uint16_t kUncovered = 0xFFFF;
// Just over four times the largest luma difference of 255, so the seam avoids faces but can still
// cross one when no other way is left.
constexpr uint16_t kFaceMark = 1024;
// Seam entry of a row without a column. Overlaps are limited to 0xFFFE columns, so it cannot be
// mistaken for a real one.
constexpr uint16_t kNoColumn = 0xFFFF;
// A path cost that no sum of real cells reaches: sums saturate below it.
constexpr uint32_t kUnreachable = 0xFFFFFFFFu;

MemMgrEx* Pool(const DeghostBlend* b) { return b->engine ? b->engine->pMemPool : nullptr; }

template <typename T>
T* Alloc(const DeghostBlend* b, uint64_t count) {
  // The product is formed in 64 bits and checked because MMemAlloc_EX takes a 32-bit size. A count
  // of zero also gives null, so callers handle an empty size like a lack of memory. Blocks come
  // back zeroed, which partly built pyramids rely on when they are released.
  const uint64_t bytes = count * sizeof(T);
  if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
  void* p = MMemAlloc_EX(Pool(b), static_cast<uint32_t>(bytes));
  if (p) MMemSet(p, 0, static_cast<size_t>(bytes));
  return static_cast<T*>(p);
}

// Takes the pointer by reference and clears it, so a later release of the same field does nothing.
template <typename T>
void Free(const DeghostBlend* b, T*& p) {
  if (p) MMemFree_EX(Pool(b), p);
  p = nullptr;
}

bool Bit(const MMMask* m, int32_t x, int32_t y) {
  if (!m || !m->bits || x < 0 || y < 0 || static_cast<uint32_t>(x) >= m->width || static_cast<uint32_t>(y) >= m->height)
    return false;
  // Bits run from the lowest upward: with a stride of 4, pixel (10, 2) is bit 2 of byte 9. A
  // position outside the mask reads as not covered.
  return (m->bits[static_cast<size_t>(y) * m->stride + (x >> 3)] >> (x & 7)) & 1;
}

void SetBit(MMMask* m, int32_t x, int32_t y) {
  if (!m || !m->bits || x < 0 || y < 0 || static_cast<uint32_t>(x) >= m->width || static_cast<uint32_t>(y) >= m->height)
    return;
  m->bits[static_cast<size_t>(y) * m->stride + (x >> 3)] |= static_cast<uint8_t>(1u << (x & 7));
}

bool Packed(uint32_t f) { return f == PIXFMT_YUYV || f == PIXFMT_YVYU; }
bool SemiPlanar(uint32_t f) { return f == PIXFMT_NV12 || f == PIXFMT_NV21; }
bool Blendable(uint32_t f) { return Packed(f) || SemiPlanar(f) || f == PIXFMT_I420; }

// Luma byte of pixel (x, y), or null outside the image.
uint8_t* Luma(ImageMatrix* m, int32_t x, int32_t y) {
  if (!m || !m->plane[0] || x < 0 || y < 0 || x >= m->width || y >= m->height) return nullptr;
  // In packed formats luma sits on the even bytes, so pixel 5 is byte 10 of its row.
  return m->plane[0] + static_cast<ptrdiff_t>(y) * m->pitch[0] + (Packed(m->format) ? 2 * x : x);
}

// Chroma sample c (0, 1) of the 2 x 2 block holding pixel (x, y), or null.
uint8_t* Chroma(ImageMatrix* m, int32_t x, int32_t y, int32_t c) {
  // The odd last column or row has no whole 2 x 2 block: at width 5, x = 4 yields null.
  if (!m || x < 0 || y < 0 || x >= (m->width & ~1) || y >= (m->height & ~1)) return nullptr;
  if (SemiPlanar(m->format)) {
    if (!m->plane[1]) return nullptr;
    // Both samples of a block lie side by side: for x = 5, c = 0 reads byte 4 and c = 1 reads byte
    // 5.
    return m->plane[1] + static_cast<ptrdiff_t>(y >> 1) * m->pitch[1] + (x & ~1) + c;
  }
  if (m->format == PIXFMT_I420) {
    uint8_t* p = m->plane[1 + c];
    if (!p) return nullptr;
    return p + static_cast<ptrdiff_t>(y >> 1) * m->pitch[1 + c] + (x >> 1);
  }
  return nullptr;
}

// Overlap pixel of a cost-map cell (row = along, column = across).
void OverlapPixel(const DeghostBlend* b, int32_t along, int32_t across, int32_t* ox, int32_t* oy) {
  if (b->horizontalSweep) {
    *ox = across;
    *oy = along;
  } else {
    *ox = along;
    *oy = across;
  }
}

int32_t Reflect(int32_t i, int32_t e) {
  if (e <= 0) return 0;
  if (i < 0) i = -i;
  // Mirrors around the end cell without repeating it: with e = 7, -2 gives 2 and 9 gives 5. The
  // clamps that follow matter for tiny rows, where e = 1 and i = 4 would give -2.
  if (i > e) i = 2 * e - i;
  if (i < 0) i = 0;
  if (i > e) i = e;
  return i;
}

int32_t Progress(DeghostBlend* b, int32_t value) {
  NprsEngine* e = b->engine;
  // The values 0 and 100 are not reported from here. A nonzero answer of the callback travels up
  // as the return code and stops the run.
  if (!e || !e->pfnProgress || value == 0 || value == 100) return 0;
  return e->pfnProgress(value, e->pProgressData);
}

// Declared early because the exported runs call it ahead of its definition.
int32_t RunSetUp(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA, const ImageRect* rectB,
                 int32_t horizontalSweep, int32_t progressStart, int32_t progressEnd, int32_t* mid);

// ---- Face marks ----

struct FaceEntry {
  // clip is the part to be marked, which MarkFaces grows and trims; full is the whole face and
  // gives the ellipse its centre and radii. AddFaces stores both relative to the overlap's corner.
  ImageRect clip;
  ImageRect full;
  int32_t code;
};

// The face work block: the entries and the corridors cut through their marks.
struct FaceWork {
  FaceEntry entry[20];
  ImageRect corridor[20];
};

// Bounds are half-open, so rectangles that merely touch, such as 0 to 10 and 10 to 20, do not
// meet.
bool Meets(const ImageRect& a, const ImageRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Index of the face with the largest extent across (the first on ties), or -1.
int32_t LargestFace(const FaceResult* faces, bool across) {
  if (!faces || !faces->pRects) return -1;
  int32_t best = -1;
  int64_t size = 0;
  for (int32_t f = 0; f < faces->nCount; ++f) {
    const int32_t* r = faces->pRects + 4 * f;
    // Measured in 64 bits, because these are the caller's raw coordinates, before AddFaces limits
    // them.
    const int64_t s = across ? int64_t{r[2]} - r[0] : int64_t{r[3]} - r[1];
    if (best < 0 || s > size) best = f, size = s;
  }
  return best;
}

// Adds the faces that meet the overlap; *mainEntry gets the entry of face `mainFace`.
int32_t AddFaces(FaceEntry* list, int32_t n, const FaceResult* faces, const ImageRect& ov, bool merge,
                 int32_t mainFace, int32_t* mainEntry) {
  if (!faces || !faces->pRects) return n;
  // The list holds 20 entries; once it is full, the remaining faces are left out.
  for (int32_t f = 0; f < faces->nCount && n < 20; ++f) {
    const int32_t* r = faces->pRects + 4 * f;
    // Held to a range no real image reaches, so sums and growth of the bounds stay in 32 bits.
    auto held = [](int32_t v) { return v < -(1 << 24) ? -(1 << 24) : v > (1 << 24) ? (1 << 24) : v; };
    ImageRect full{held(r[0]), held(r[1]), held(r[2]), held(r[3])};
    if (!Meets(full, ov)) continue;
    ImageRect clip{};
    RSE_SRMIntersectRect(&clip, &full, &ov);
    // Moving both rectangles to the overlap's corner makes faces from the two images comparable,
    // which the merge test below needs.
    RSE_SRMOffsetRect(&clip, -ov.left, -ov.top);
    RSE_SRMOffsetRect(&full, -ov.left, -ov.top);
    int32_t into = -1;
    // Used for the second image's list, where a face may be the same one already entered from the
    // first image.
    if (merge) {
      for (int32_t k = 0; k < n && into < 0; ++k) {
        ImageRect i{};
        if (!RSE_SRMIntersectRect(&i, &full, &list[k].full)) continue;
        const int64_t ai = int64_t{i.right - i.left} * (i.bottom - i.top);
        const int64_t a1 = int64_t{full.right - full.left} * (full.bottom - full.top);
        const int64_t a2 = int64_t{list[k].full.right - list[k].full.left} * (list[k].full.bottom - list[k].full.top);
        // More than 60 percent of either area must be shared. Two 100 x 100 faces shifted by 30
        // share 7000 of 10000 and merge; shifted by 50 they share 5000 and stay apart. A merge
        // widens only the clip, and the first entry keeps its full rectangle and code.
        if (ai > a1 * 60 / 100 || ai > a2 * 60 / 100) {
          RSE_SRMUnionRect(&list[k].clip, &list[k].clip, &clip);
          into = k;
        }
      }
    }
    if (into < 0) {
      into = n;
      list[n++] = FaceEntry{clip, full, faces->pCodes ? faces->pCodes[f] : 0};
    }
    // The main face may have been merged, so the caller gets the entry that took it in, not its
    // own index.
    if (f == mainFace) *mainEntry = into;
  }
  return n;
}

// These codes choose which half of a face is marked as a plain rectangle; the other half follows
// an ellipse.
bool LowerFirst(int32_t code) {
  return code == 1 || code == 3 || code == 5 || code == 10 || code == 11 || code == 12;
}

// Across (low, high) and along (low, high) bounds of a rectangle.
struct Axes {
  // Lets one body of code serve both sweeps. When true, lo and hi are left and right and alo and
  // ahi are top and bottom; when false the two pairs change places. The non-const forms return
  // references, so a bound can be assigned through them.
  bool across;  // across is x
  int32_t& lo(ImageRect& r) const { return across ? r.left : r.top; }
  int32_t& hi(ImageRect& r) const { return across ? r.right : r.bottom; }
  int32_t& alo(ImageRect& r) const { return across ? r.top : r.left; }
  int32_t& ahi(ImageRect& r) const { return across ? r.bottom : r.right; }
  int32_t lo(const ImageRect& r) const { return across ? r.left : r.top; }
  int32_t hi(const ImageRect& r) const { return across ? r.right : r.bottom; }
  int32_t alo(const ImageRect& r) const { return across ? r.top : r.left; }
  int32_t ahi(const ImageRect& r) const { return across ? r.bottom : r.right; }
  ImageRect Make(int32_t lo, int32_t hi, int32_t alo, int32_t ahi) const {
    return across ? ImageRect{lo, alo, hi, ahi} : ImageRect{alo, lo, ahi, hi};
  }
};

// Works on the map before it is transposed, so cells are addressed as y * W + x for both sweeps.
// Entries are collected, reshaped and given corridors first, and the marks are written last, when
// the shapes are final.
void MarkFaces(uint16_t* cost, DeghostBlend* b) {
  const int32_t W = b->overlapWidth, H = b->overlapHeight;
  const int32_t na = b->facesA ? b->facesA->nCount : 0, nb = b->facesB ? b->facesB->nCount : 0;
  if (na + nb <= 0) return;
  FaceWork* work = Alloc<FaceWork>(b, 1);
  if (!work) {
    RSE_LOG_FAIL("no memory!");
    return;
  }
  FaceEntry* list = work->entry;
  ImageRect* corr = work->corridor;
  int32_t nc = 0;
  const Axes ax{b->horizontalSweep != 0};
  const int32_t S = ax.across ? W : H, AS = ax.across ? H : W;
  // m is half the least corridor width and reach is the room a passage needs. With S = 200, m is
  // (25 + 2) / 2 = 13 and reach is 34; m stops at 16, which makes reach 40.
  const int32_t m = Min(((S >> 3) + 2) / 2, 16), reach = 2 * (m + 4);
  const bool vertical = b->engine && b->engine->bVertical;
  int32_t mainEntry = -1;
  int32_t n = AddFaces(list, 0, b->facesA, b->overlapA, false,
                       b->frameIndexA == 0 ? LargestFace(b->facesA, ax.across) : -1, &mainEntry);
  int32_t mainB = -1;
  n = AddFaces(list, n, b->facesB, b->overlapB, true, b->frameIndexB == 0 ? LargestFace(b->facesB, ax.across) : -1,
               &mainB);
  // The first image's main face has priority; the second image's is used when the first gave none.
  if (mainEntry < 0) mainEntry = mainB;
  if (n == 0) {
    Free(b, work);
    return;
  }
  // Bodies hang below faces in a horizontal sweep.
  if (!vertical)
    for (int32_t k = 0; k < n; ++k)
      if (list[k].clip.bottom > (2 * H) / 3) list[k].clip.bottom = H;
  // The first frame's main face goes whole to the far border, so the seam passes it on the
  // side of the next frame.
  if (mainEntry >= 0) {
    const int32_t other = b->frameIndexA == 0 ? b->frameIndexB : b->frameIndexA;
    const NprsEngine* e = b->engine;
    if (e && e->pFrames && other >= 0 && other < RSE_MAX_FRAMES) {
      ImageRect& c = list[mainEntry].clip;
      // The side to fill follows from which frame has the smaller angle. A face is stretched to
      // one border only if more than reach cells stay free at the other, otherwise the seam would
      // have no way past it.
      if (e->pFrames[0].dViewAngle < e->pFrames[other].dViewAngle) {
        if (!vertical && c.right < W - reach) c.left = 0;
        if (vertical && c.bottom < H - reach) c.top = 0;
      } else {
        if (!vertical && c.left > reach) c.right = W;
        if (vertical && c.top > reach) c.bottom = H;
      }
    }
  }
  // A single face has no neighbours to respect and is widened by an eighth on both sides: 40 to
  // 120 becomes 30 to 130.
  if (n == 1) {
    int32_t& lo = ax.lo(list[0].clip);
    int32_t& hi = ax.hi(list[0].clip);
    const int32_t d = (hi - lo) / 8;
    lo = Max(lo - d, 0);
    hi = Min(hi + d, S - 1);
  }
  // Growth toward neighbours the widened face does not meet.
  for (int32_t k = 0; k < n && n > 1; ++k) {
    ImageRect& ck = list[k].clip;
    ImageRect& fk = list[k].full;
    const int32_t d = (ax.hi(fk) - ax.lo(fk)) / 10;
    ImageRect e = ck;
    ax.lo(e) = Max(ax.lo(ck) - d, 0);
    ax.hi(e) = Min(ax.hi(ck) + d, S - 1);
    for (int32_t j = 0; j < n; ++j) {
      // The widened rectangle must stay clear of the neighbour, or the growth would close the gap
      // the seam needs.
      if (j == k || Meets(e, list[j].clip)) continue;
      // Compares doubled centres, which avoids rounding from the division by two.
      const bool low = ax.lo(list[j].clip) + ax.hi(list[j].clip) < ax.lo(e) + ax.hi(e);
      const int32_t grow = (ax.hi(fk) - ax.lo(fk)) / 10;
      // Once an edge has reached its widened place the comparison fails, so further neighbours on
      // that side do not grow it again.
      if (low && ax.lo(ck) != ax.lo(e)) {
        ax.lo(ck) = ax.lo(e);
        ax.lo(fk) -= grow;
      } else if (!low && ax.hi(ck) != ax.hi(e)) {
        ax.hi(ck) = ax.hi(e);
        ax.hi(fk) += grow;
      }
    }
  }
  // Corridors: ways for the seam between faces that nearly touch.
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t c = a + 1; c < n; ++c) {
      ImageRect& ca = list[a].clip;
      ImageRect& cb = list[c].clip;
      const bool involved = mainEntry == a || mainEntry == c;
      if (Meets(ca, cb) && involved) {
        // The main face gives way on the side facing the other face.
        ImageRect& mc = list[mainEntry].clip;
        const ImageRect& oc = mainEntry == a ? cb : ca;
        const ImageRect& mf = list[mainEntry].full;
        // A main face 240 cells across gives up 20 on the side of the other face; the limits keep
        // its low bound from passing its high one.
        const int32_t cut = (ax.hi(mf) - ax.lo(mf)) / 12;
        if (ax.lo(oc) + ax.hi(oc) > ax.lo(mc) + ax.hi(mc))
          ax.hi(mc) = Max(ax.hi(mc) - cut, ax.lo(mc));
        else
          ax.lo(mc) = Min(ax.lo(mc) + cut, ax.hi(mc));
      }
      // A full corridor list does not end the loops, because the trimming above still has to be
      // done for later pairs.
      if (nc >= 20) continue;
      if (!Meets(ca, cb)) {
        const int32_t aLow = Max(ax.alo(ca), ax.alo(cb)), aHigh = Min(ax.ahi(ca), ax.ahi(cb));
        const int32_t lowMax = Max(ax.lo(ca), ax.lo(cb)), highMin = Min(ax.hi(ca), ax.hi(cb));
        // Distance between the facing edges. A gap wider than 2 * m needs no corridor, since the
        // seam has room there already.
        const int32_t gap = lowMax - highMin;
        if (aLow < aHigh && gap >= 0 && gap <= 2 * m) {
          const int32_t mid = (lowMax + highMin) / 2;
          // With facing edges at 100 and 110 and m = 16, mid is 105 and the corridor runs from 89
          // to 121. It cuts into both faces, giving the seam a passage of usable width.
          corr[nc++] = ax.Make(Max(mid - m, 0), Min(mid + m, S), Max(aLow - 2, 0), aHigh + 1 < AS ? aHigh + 2 : AS);
        }
        continue;
      }
      ImageRect I{};
      RSE_SRMIntersectRect(&I, &ca, &cb);
      // The shared area is lengthened by 4 cells both ways along the seam, so the passage opens
      // outside the marks. Near a border it is drawn out to the border itself.
      ax.alo(I) = ax.alo(I) < 4 ? 0 : ax.alo(I) - 4;
      ax.ahi(I) = ax.ahi(I) + 3 < AS ? ax.ahi(I) + 4 : AS;
      const int32_t extent = ax.hi(I) - ax.lo(I);
      // No corridor when the shared part spans at least four fifths of the second rectangle and
      // the other face starts to the right of the main one.
      if (ax.across && involved && extent >= (4 * (cb.right - cb.left)) / 5 &&
          (mainEntry == a ? cb.left > ca.left : cb.left < ca.left))
        continue;
      // A narrow shared area is widened around its middle to 2 * m cells, within the overlap.
      if (extent < 2 * m) {
        const int32_t mid = (ax.lo(I) + ax.hi(I)) / 2;
        ax.lo(I) = Max(mid - m, 0);
        ax.hi(I) = Min(mid + m, S);
      }
      corr[nc++] = I;
    }
  }
  // The largest face between uncovered borders on both sides: a way past it on the side nearer
  // the middle of the covered band.
  int32_t L = 0;
  for (int32_t k = 1; k < n; ++k)
    if (ax.hi(list[k].full) - ax.lo(list[k].full) > ax.hi(list[L].full) - ax.lo(list[L].full)) L = k;
  {
    const ImageRect& cl = list[L].clip;
    const ImageRect& fl = list[L].full;
    // T0 and T1 close in on the columns covered in every row beside the face. A row without
    // coverage sets T0 to S and T1 to -1, which rules the corridor out.
    int32_t T0 = 0, T1 = S;
    for (int32_t t = Max(ax.alo(cl), 0); t < ax.ahi(cl) && t < AS; ++t) {
      int32_t lowRun = 0, highLast = -1;
      for (int32_t s = 0; s < S; ++s) {
        const uint16_t v = ax.across ? cost[size_t(t) * W + s] : cost[size_t(s) * W + t];
        if (v != kUncovered) {
          if (highLast < 0) lowRun = s;
          highLast = s;
        }
      }
      if (highLast < 0) lowRun = S;
      T0 = Max(T0, lowRun);
      T1 = Min(T1, highLast);
    }
    // Needed only when less than reach cells remain on both sides. With T0 = 20, T1 = 180, reach =
    // 40 and a face from 30 to 170, both sides are tight; the centres tie at 100, so the high side
    // opens from 140 to 170.
    if (T0 < T1 && ax.lo(cl) - T0 < reach && T1 - reach < ax.hi(cl) && nc < 20) {
      if ((T0 + T1) / 2 < (ax.lo(fl) + ax.hi(fl)) / 2)
        corr[nc++] = ax.Make(ax.lo(cl), T0 + reach, ax.alo(cl), ax.ahi(cl));
      else
        corr[nc++] = ax.Make(T1 - reach, ax.hi(cl), ax.alo(cl), ax.ahi(cl));
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    const FaceEntry& f = list[k];
    const int32_t cx = (f.full.left + f.full.right) / 2, cy = (f.full.top + f.full.bottom) / 2;
    const int32_t a = (f.full.right - f.full.left) / 2, bb = (f.full.bottom - f.full.top) / 2;
    // Squared radii as floats, so that the ellipse test needs no division and a flat face with a
    // zero radius cannot cause one.
    const float a2 = static_cast<float>(a) * a, b2 = static_cast<float>(bb) * bb;
    const bool low = LowerFirst(f.code);
    for (int32_t y = Max(f.clip.top, 0); y < f.clip.bottom && y < H; ++y) {
      for (int32_t x = Max(f.clip.left, 0); x < f.clip.right && x < W; ++x) {
        // Half the face is taken whole and the other half rounded. In a horizontal sweep the split
        // is at the centre row, in a vertical one at the centre column, and the face code picks
        // the half.
        bool whole;
        if (ax.across)
          whole = low ? y >= cy : y <= cy;
        else
          whole = low ? x <= cx : x >= cx;
        bool inside = whole;
        if (!whole) {
          // Squares in 64 bits: a face rectangle far larger than the overlap must not overflow.
          const int64_t dx = int64_t{x} - cx, dy = int64_t{y} - cy;
          // With radii 10 and 20, the point at dx = 6, dy = 16 gives 36 * 400 + 256 * 100 = 40000,
          // equal to 100 * 400, and counts as inside; dx = 8 gives 51200 and does not.
          inside = static_cast<float>(dx * dx) * b2 + static_cast<float>(dy * dy) * a2 <= a2 * b2;
        }
        if (!inside) continue;
        bool open = false;
        // Cells in a corridor keep their luma cost, which is what makes the passage cheaper than
        // the marks beside it.
        for (int32_t c = 0; c < nc && !open; ++c)
          open = x >= corr[c].left && x < corr[c].right && y >= corr[c].top && y < corr[c].bottom;
        if (!open) cost[static_cast<size_t>(y) * W + x] = kFaceMark;
      }
    }
  }
  Free(b, work);
}

// ---- Seam search helpers ----

uint32_t AddSat(uint32_t a, uint32_t v) {
  // Stopping one below kUnreachable keeps a very costly path distinct from a blocked one.
  const uint64_t s = uint64_t{a} + v;
  return s >= kUnreachable ? kUnreachable - 1 : static_cast<uint32_t>(s);
}

// One cell of a dynamic-programming row from its chosen predecessor p (cost pv).
inline bool StepCell(uint16_t cell, int32_t x, int32_t p, uint32_t pv, int32_t uncoveredPred, uint32_t* out,
                     uint16_t* pred) {
  const bool uncovered = cell == kUncovered;
  // An uncovered cell still gets a predecessor inside the row, so a trace that reaches it cannot
  // leave the map.
  pred[x] = static_cast<uint16_t>(uncovered ? uncoveredPred : p);
  const bool reach = !uncovered && pv != kUnreachable;
  out[x] = reach ? AddSat(pv, cell) : kUnreachable;
  return reach;
}

// One dynamic-programming row: costs of row `cells` from the previous row's costs P.
// Returns false when every cell is unreachable.
bool StepRow(const uint16_t* cells, const uint32_t* P, uint32_t* out, uint16_t* pred, int32_t C) {
  if (C == 1) return StepCell(cells[0], 0, 0, P[0], 0, out, pred);
  // The border columns have two predecessors instead of three, so they are handled outside the
  // main loop.
  bool any = StepCell(cells[0], 0, P[0] < P[1] ? 0 : 1, P[0] < P[1] ? P[0] : P[1], 1, out, pred);
  // Straight down wins ties, then the left neighbour. Selects only, so the loop vectorises.
  uint32_t reached = 0;
  for (int32_t x = 1; x < C - 1; ++x) {
    // Previous costs 5, 5, 5 keep the path straight, 4, 5, 4 take the left neighbour, and 4, 5, 3
    // the right one.
    const uint32_t l = P[x - 1], c = P[x], r = P[x + 1];
    const bool useL = l < c;
    uint32_t pv = useL ? l : c;
    uint32_t p = useL ? uint32_t(x - 1) : uint32_t(x);
    const bool useR = r < pv;
    pv = useR ? r : pv;
    p = useR ? uint32_t(x + 1) : p;
    const uint32_t cell = cells[x];
    const bool uncovered = cell == kUncovered;
    pred[x] = static_cast<uint16_t>(uncovered ? uint32_t(x) : p);
    uint32_t sum = pv + cell;
    // An unsigned sum smaller than pv has wrapped; both that and an exact hit on kUnreachable are
    // lowered to the saturated cost, matching AddSat.
    sum = (sum < pv || sum == kUnreachable) ? kUnreachable - 1 : sum;
    const bool dead = uncovered || pv == kUnreachable;
    out[x] = dead ? kUnreachable : sum;
    reached |= dead ? 0u : 1u;
  }
  any |= reached != 0;
  const int32_t l = C - 1;
  any |= StepCell(cells[l], l, P[l - 1] < P[l] ? l - 1 : l, P[l - 1] < P[l] ? P[l - 1] : P[l], l - 1, out, pred);
  return any;
}

// The strict comparison picks the leftmost column on ties, and column 0 when the whole row is
// unreachable.
int32_t BestColumn(const uint32_t* row, int32_t C) {
  int32_t best = 0;
  uint32_t v = kUnreachable;
  for (int32_t x = 0; x < C; ++x)
    if (row[x] < v) {
      v = row[x];
      best = x;
    }
  return best;
}

int32_t Covered(const uint16_t* row, int32_t C) {
  int32_t n = 0;
  for (int32_t x = 0; x < C; ++x) n += row[x] != kUncovered;
  return n;
}

// A seam that runs straight through ten rows without a covered cell near it (the rows the
// two-way search could not join) is moved back into the coverage: the stretch goes down the
// middle of the covered cells, and the rows below it and above it become straight lines.
template <typename At>
void EndFix(const uint16_t* cost, int32_t C, int32_t start, int32_t end, At&& at) {
  // True if the map row has a covered cell in columns lo up to but not including hi. at(row) gives
  // a writable reference to the seam column of a row.
  auto covered = [&](int32_t row, int32_t lo, int32_t hi) {
    const uint16_t* r = cost + size_t(row) * C;
    for (int32_t x = lo; x < hi; ++x)
      if (r[x] != kUncovered) return true;
    return false;
  };
  int32_t R = -1;
  // Looks from the seam's last row backwards for the first uncovered stretch that stays in one
  // column. A seam shorter than ten rows is examined at its last row only.
  for (int32_t R0 = end; R0 >= (start + 10 < end ? start + 10 : end) && R < 0; --R0) {
    const int32_t x = at(R0);
    const int32_t lo = x > 4 ? x - 4 : 0, hi = x + 4 < C ? x + 4 : C - 1;
    if (lo < hi && covered(R0, lo, hi)) continue;
    const int32_t top = R0 - 10 > start ? R0 - 10 : start;
    bool straight = true;
    for (int32_t r = R0 - 1; r > top && straight; --r) straight = at(r) == x;
    if (straight) R = R0;
  }
  if (R < 0) return;
  const int32_t X = at(R);
  int32_t T = -1, defLo = 0, defHi = 0, r = R;
  // Goes on from R towards the start until the seam is near coverage again; that row T bounds the
  // stretch to repair. Without one, the stretch reaches back to the start.
  for (; r >= start + 1; --r) {
    const int32_t x = at(r);
    defLo = x > 4 ? x - 4 : 0;
    defHi = x + 4 < C ? x + 4 : C;
    if (covered(r, defLo, defHi)) {
      T = r;
      break;
    }
  }
  const int32_t lowest = T >= 0 ? T + 1 : start;
  // Starts as the window edge and moves, if coverage lies to the right in row R, to the uncovered
  // cell just before it. This bound is fixed for the whole stretch.
  int32_t left = defLo;
  if (X < C - 1)
    for (int32_t x = X; x < C - 1; ++x)
      if (cost[size_t(R) * C + x] == kUncovered && cost[size_t(R) * C + x + 1] != kUncovered) {
        left = x;
        break;
      }
  // Searched again in every repaired row from the far edge inward; a row without a coverage edge
  // keeps the bound of the row handled before it.
  int32_t right = defHi;
  for (int32_t y = R; y >= lowest; --y) {
    if (X < C - 1)
      for (int32_t x = C - 1; x > X; --x)
        if (cost[size_t(y) * C + x] == kUncovered && cost[size_t(y) * C + x - 1] != kUncovered) {
          right = x;
          break;
        }
    // Bounds taken from a row without a column would put the seam outside the map.
    const int32_t col = (left + right) / 2;
    at(y) = static_cast<uint16_t>(col < C ? col : kNoColumn);
  }
  // Interpolates between the columns of two rows: from column 10 at row 100 to column 20 at row
  // 105, row 102 gets 10 + 2 * 10 / 5 = 14. The rows must differ, as their distance is the
  // divisor.
  auto line = [&](int32_t r0, int32_t r1, int32_t from, int32_t to) {
    const int32_t c0 = at(r0), c1 = at(r1);
    if (c0 == kNoColumn || c1 == kNoColumn) return;
    for (int32_t y = from; y <= to; ++y) at(y) = static_cast<uint16_t>(c0 + (y - r0) * (c1 - c0) / (r1 - r0));
  };
  // If the stretch starts at the last row there is nothing to connect, and the line would divide
  // by zero.
  if (R < end) line(R, end, R, end - 1);
  // Only after a repaired stretch: with none, row T + 1 may lie past the seam's last row.
  if (T >= 0 && T < R) line(start, T + 1, start, T);
}

// ---- Pyramid helpers ----

inline int64_t Val(const int16_t* in, int32_t i) { return in[i]; }
// The 32-bit rows carry signed sums in unsigned cells; the cast brings the sign back before
// widening.
inline int64_t Val(const uint32_t* in, int32_t i) { return static_cast<int32_t>(in[i]); }

// Reduce of one row: taps (centre, +-1, +-2) at every second cell, mirrored at the ends
// without repeating the end cell. The mirror is needed only near the ends.
template <typename In>
void ReduceRowT(uint32_t* out, const In* in, int32_t n, const int32_t taps[3]) {
  // Index of the last cell that takes part. An odd last cell is left out: n = 7 gives e = 5 and
  // three outputs.
  const int32_t e = (n & ~1) - 1;
  const int64_t t0 = taps[0], t1 = taps[1], t2 = taps[2];
  for (int32_t i = 0; i < n / 2; ++i) {
    const int32_t c = 2 * i;
    int64_t s;
    // Away from the ends the five cells are read directly. With taps 8, 5, 1 a constant row of 10
    // gives 80 + 100 + 20 = 200, a gain of 20 that the later division takes out.
    if (c >= 2 && c + 2 <= e)
      s = t0 * Val(in, c) + t1 * (Val(in, c - 1) + Val(in, c + 1)) + t2 * (Val(in, c - 2) + Val(in, c + 2));
    else
      s = t0 * Val(in, Reflect(c, e)) + t1 * (Val(in, Reflect(c - 1, e)) + Val(in, Reflect(c + 1, e))) +
          t2 * (Val(in, Reflect(c - 2, e)) + Val(in, Reflect(c + 2, e)));
    out[i] = static_cast<uint32_t>(s);
  }
}

// Expand of one row to twice its length: even outputs take taps 0, 2, 4 around their cell,
// odd ones taps 1, 3 on the two cells they lie between.
template <typename In>
void ExpandRowT(uint32_t* out, const In* in, int32_t n, int32_t tapCount, const int32_t* taps) {
  const int32_t e = n - 1;
  // General form for longer filters; five taps or fewer use the direct form below.
  if (tapCount > 5) {
    for (int32_t j = 0; j < 2 * n; ++j) {
      const int32_t m = j >> 1, p = j & 1;
      int64_t s = 0;
      // The two loops cover the cells up to m and those after it. Even outputs count the centre
      // once, through tap 0; for odd ones tap 1 falls on both m and m + 1.
      for (int32_t t = p; t < tapCount; t += 2) s += int64_t{taps[t]} * Val(in, Reflect(m - (t - p) / 2, e));
      for (int32_t t = 2 - p; t < tapCount; t += 2) s += int64_t{taps[t]} * Val(in, Reflect(m + (t + p) / 2, e));
      out[j] = static_cast<uint32_t>(s);
    }
    return;
  }
  int64_t t[5];
  // Missing taps count as zero, so shorter filters run through the same sums.
  for (int32_t k = 0; k < 5; ++k) t[k] = k < tapCount ? taps[k] : 0;
  for (int32_t m = 0; m < n; ++m) {
    int64_t c, l1, r1, l2, r2;
    if (m >= 2 && m + 2 <= e) {
      c = Val(in, m), l1 = Val(in, m - 1), r1 = Val(in, m + 1), l2 = Val(in, m - 2), r2 = Val(in, m + 2);
    } else {
      c = Val(in, Reflect(m, e)), l1 = Val(in, Reflect(m - 1, e)), r1 = Val(in, Reflect(m + 1, e));
      l2 = Val(in, Reflect(m - 2, e)), r2 = Val(in, Reflect(m + 2, e));
    }
    // With taps 8, 8, 5, 2, 1 the even sum weighs 8 + 10 + 2 and the odd one 16 + 4. Both gains
    // are 20, so a flat area stays flat after the expansion.
    out[2 * m] = static_cast<uint32_t>(t[0] * c + t[2] * (l1 + r1) + t[4] * (l2 + r2));
    out[2 * m + 1] = static_cast<uint32_t>(t[1] * (c + r1) + t[3] * (l1 + r2));
  }
}

}  // namespace

extern "C" {

// ---- Context ----

LUMI_API void RSE_DBMCreateDeghostBlend(DeghostBlend* blend, NprsEngine* engine, ImageMatrix* imageA, MMMask* maskA,
                                        ImageMatrix* imageB, MMMask* maskB, int32_t outputIsA) {
  if (!blend) return;
  // Clears the whole context without releasing anything, so one that already holds a seam must go
  // through RSE_DBMReleaseDeghostBlend first. The images, masks and engine are kept as plain
  // pointers.
  MMemSet(blend, 0, sizeof(*blend));
  blend->imageA = imageA;
  blend->imageB = imageB;
  blend->maskA = maskA;
  blend->maskB = maskB;
  blend->engine = engine;
  blend->outputIsA = outputIsA;
  blend->levelCount = 3;
}

LUMI_API void RSE_DBMCreateDeghostBlend_Face(DeghostBlend* blend, NprsEngine* engine, ImageMatrix* imageA,
                                             MMMask* maskA, ImageMatrix* imageB, MMMask* maskB, int32_t outputIsA,
                                             FaceResult* facesA, FaceResult* facesB, const ImageRect* placed,
                                             int32_t frameIndexA, int32_t frameIndexB) {
  // Has to come first, because it clears the context and would wipe the face fields set below.
  RSE_DBMCreateDeghostBlend(blend, engine, imageA, maskA, imageB, maskB, outputIsA);
  if (!blend) return;
  blend->facesA = facesA;
  blend->facesB = facesB;
  blend->placed = placed;
  blend->frameIndexA = frameIndexA;
  blend->frameIndexB = frameIndexB;
}

LUMI_API void RSE_DBMReleaseDeghostBlend(DeghostBlend* blend, MemMgrEx* pool) {
  if (!blend) return;
  // The pool must be the one the blocks came from, the engine's memory pool. Pyramids are not
  // handled here; DBMReleasePyramids takes care of them.
  if (blend->seam) MMemFree_EX(pool, blend->seam);
  if (blend->bandMask) MMemFree_EX(pool, blend->bandMask);
  if (blend->bandExtents) MMemFree_EX(pool, blend->bandExtents);
  blend->seam = nullptr;
  blend->bandMask = nullptr;
  blend->bandExtents = nullptr;
}

// ---- Cost map ----

LUMI_API void DBMCalcCostMap(uint16_t* cost, DeghostBlend* b) {
  if (!cost || !b) return;
  const int32_t W = b->overlapWidth, H = b->overlapHeight;
  for (int32_t y = 0; y < H; ++y) {
    uint16_t* out = cost + static_cast<size_t>(y) * W;
    for (int32_t x = 0; x < W; ++x) out[x] = kUncovered;
    const int32_t ay = b->overlapA.top + y, by = b->overlapB.top + y;
    // Columns where both images and both masks exist; the rest stays uncovered.
    int32_t x0 = 0, x1 = W;
    // Narrows x0 and x1 to the columns where image and mask both exist. A left bound of -3 moves
    // x0 to 3; a width of 100 with left bound 40 moves x1 to 60.
    auto clip = [&](const ImageMatrix* m, const MMMask* k, int32_t left, int32_t row) {
      if (!m || !m->plane[0] || !k || !k->bits || row < 0 || row >= m->height ||
          static_cast<uint32_t>(row) >= k->height) {
        // An empty range makes the row stay uncovered.
        x1 = x0;
        return;
      }
      const int32_t w = m->width < static_cast<int64_t>(k->width) ? m->width : static_cast<int32_t>(k->width);
      if (-left > x0) x0 = -left;
      if (w - left < x1) x1 = w - left;
    };
    clip(b->imageA, b->maskA, b->overlapA.left, ay);
    clip(b->imageB, b->maskB, b->overlapB.left, by);
    if (x0 >= x1) continue;
    const int32_t stepA = Packed(b->imageA->format) ? 2 : 1, stepB = Packed(b->imageB->format) ? 2 : 1;
    const uint8_t* la = b->imageA->plane[0] + static_cast<ptrdiff_t>(ay) * b->imageA->pitch[0];
    const uint8_t* lb = b->imageB->plane[0] + static_cast<ptrdiff_t>(by) * b->imageB->pitch[0];
    const uint8_t* ma = b->maskA->bits + static_cast<size_t>(ay) * b->maskA->stride;
    const uint8_t* mb = b->maskB->bits + static_cast<size_t>(by) * b->maskB->stride;
    const int32_t oa = b->overlapA.left, ob = b->overlapB.left;
    for (int32_t x = x0; x < x1; ++x) {
      const int32_t ax = oa + x, bx = ob + x;
      // Both masks must have the pixel; the final & 1 drops the neighbouring bits that the shifts
      // leave in place.
      if (!((ma[ax >> 3] >> (ax & 7)) & (mb[bx >> 3] >> (bx & 7)) & 1)) continue;
      // The difference lies between 0 and 255, well below kFaceMark and kUncovered.
      const int32_t va = la[stepA * ax], vb = lb[stepB * bx];
      out[x] = static_cast<uint16_t>(va > vb ? va - vb : vb - va);
    }
  }
  // Runs after the whole map is filled, because MarkFaces reads the uncovered cells to find the
  // covered band.
  if (b->facePass && !Packed(b->imageB->format)) MarkFaces(cost, b);
}

LUMI_API void DBMCostMapByFormat(uint16_t* cost, DeghostBlend* b) {
  if (!cost || !b || !b->imageA || !b->imageB || !Blendable(b->imageB->format)) return;
  // DBMFindSeam uses facePass as its loop counter, so the value is switched off for packed formats
  // and then put back.
  const int32_t pass = b->facePass;
  if (Packed(b->imageB->format)) b->facePass = 0;
  DBMCalcCostMap(cost, b);
  b->facePass = pass;
}

LUMI_API int32_t DBMTransposeCostMap(uint16_t* cost, DeghostBlend* b) {
  if (!cost || !b) return 0;
  const int32_t C = b->overlapWidth, R = b->overlapHeight;
  // Transposing within one block would overwrite cells not yet moved, hence the copy. This returns
  // 1 for success and 0 for no memory, unlike the neighbouring functions, where 0 is success. The
  // caller has to exchange the two sizes itself.
  uint16_t* copy = Alloc<uint16_t>(b, uint64_t(C) * R);
  if (!copy) return 0;
  MMemCpy(copy, cost, size_t(C) * R * sizeof(uint16_t));
  // With C = 4 and R = 3, the cell at row 1, column 2 moves from index 6 to index 7.
  for (int32_t r = 0; r < R; ++r)
    for (int32_t c = 0; c < C; ++c) cost[size_t(c) * R + r] = copy[size_t(r) * C + c];
  Free(b, copy);
  return 1;
}

// ---- Seam search ----

LUMI_API int32_t DBMSearchSeam(uint16_t* cost, DeghostBlend* b) {
  if (!cost || !b) return 2;
  const int32_t C = b->overlapWidth, R = b->overlapHeight;
  // "No seam" is a single zeroed cell, not a null pointer: seam[0] is 0 and fails the length tests
  // of the callers, while the call still reports success.
  auto empty = [&]() -> int32_t {
    b->seam = Alloc<uint16_t>(b, 1);
    return b->seam ? 0 : 4;
  };
  // A row counts as usable when an eighth of its width is covered. Below eight columns this is
  // zero, and no seam is sought.
  const int32_t t = C >> 3;
  // Rows and columns are stored in 16 bits, with 0xFFFF kept free for kNoColumn.
  if (t == 0 || R <= 0 || C > 0xFFFE || R > 0xFFFE) return empty();
  int32_t first = R, last = -1;
  for (int32_t y = 0; y < R; ++y)
    if (Covered(cost + size_t(y) * C, C) >= t) {
      first = y;
      break;
    }
  for (int32_t y = R - 1; y >= 0; --y)
    if (Covered(cost + size_t(y) * C, C) >= t) {
      last = y;
      break;
    }
  if (last < 0 || first == R || first >= last) return empty();
  int32_t start = first, end = last;
  // A thin row inside the range splits it, and the longer part is kept. With rows 0 to 100, a thin
  // row 20 moves start to 21, while a thin row 70 sets end to 69 and stops the scan.
  for (int32_t y = first; y < last; ++y) {
    const int32_t k = y - first;
    if (Covered(cost + size_t(y) * C, C) < t) {
      if (k < (last - first) - k)
        start = y + 1;
      else
        end = y - 1;
    }
    if (end <= y) break;
  }
  if (end <= start) return empty();

  const int32_t rows = end - start + 1;
  // Two cost rows are enough, because a row depends just on the one before it; the predecessors
  // are kept for all rows to trace the path back.
  uint32_t* rowsBuf = Alloc<uint32_t>(b, uint64_t(C) * 2);
  uint16_t* pred = Alloc<uint16_t>(b, uint64_t(C) * rows);
  if (!rowsBuf || !pred) {
    Free(b, rowsBuf);
    Free(b, pred);
    return 4;
  }
  uint32_t* P = rowsBuf;
  uint32_t* Q = rowsBuf + C;
  // The first row's cells are taken over as they are, so an uncovered one starts with a cost of
  // 65535 instead of being barred.
  for (int32_t x = 0; x < C; ++x) P[x] = cost[size_t(start) * C + x];
  int32_t yb = -1;
  for (int32_t y = start + 1; y <= end; ++y) {
    // On failure the rows are not swapped, so P still holds the costs of the last row that could
    // be reached.
    if (!StepRow(cost + size_t(y) * C, P, Q, pred + size_t(y - start) * C, C)) {
      yb = y;
      break;
    }
    uint32_t* s = P;
    P = Q;
    Q = s;
  }
  uint16_t* seam = Alloc<uint16_t>(b, uint64_t(R) + 2);
  if (!seam) {
    Free(b, rowsBuf);
    Free(b, pred);
    return 4;
  }
  // Layout of the seam: entry 0 is the number of entries used, entry 1 the last row, and from
  // entry 2 on come the columns from the last row back to the first. With start 10 and end 50,
  // entry 0 is 43, entry 2 belongs to row 50 and entry 42 to row 10.
  seam[0] = static_cast<uint16_t>(end - start + 3);
  seam[1] = static_cast<uint16_t>(end);
  auto at = [&](int32_t row) -> uint16_t& { return seam[2 + (end - row)]; };
  auto trace = [&](int32_t fromRow, int32_t col) {
    for (int32_t y = fromRow; y >= start; --y) {
      at(y) = static_cast<uint16_t>(col);
      // The predecessor stored for row y is the column in row y - 1; the start row has none.
      if (y > start) col = pred[size_t(y - start) * C + col];
    }
  };
  if (yb < 0) {
    trace(end, BestColumn(P, C));
  } else {
    // The forward pass broke off: search the rest from the last row upward and join the two.
    const int32_t lastGood = yb - 1;
    trace(lastGood, BestColumn(P, C));
    // The upward search may break off as well; rows it does not reach then keep this mark and are
    // skipped by the later steps.
    for (int32_t y = lastGood + 1; y <= end; ++y) at(y) = kNoColumn;
    uint16_t* succ = pred;  // rows lastGood + 1 .. end are free in the predecessor block
    for (int32_t x = 0; x < C; ++x) P[x] = cost[size_t(end) * C + x];
    int32_t top = end;
    // The same recurrence run backwards, so here a stored column belongs to row y + 1. It stops
    // before lastGood, whose column the forward trace has already set.
    for (int32_t y = end - 1; y > lastGood; --y) {
      if (!StepRow(cost + size_t(y) * C, P, Q, succ + size_t(y - start) * C, C)) break;
      uint32_t* s = P;
      P = Q;
      Q = s;
      top = y;
    }
    // P now belongs to row top, the furthest the upward search came, and the path is followed from
    // there down to end.
    int32_t col = BestColumn(P, C);
    for (int32_t y = top; y <= end; ++y) {
      at(y) = static_cast<uint16_t>(col);
      if (y < end) col = succ[size_t(y - start) * C + col];
    }
  }
  Free(b, rowsBuf);
  Free(b, pred);
  // Needs the cost map and the complete seam but not the search buffers, and changes columns in
  // place, so it must come before the bounds are taken.
  EndFix(cost, C, start, end, at);
  b->seam = seam;
  // Extremes of the columns, with unset rows left out. If every row is unset, the result is the
  // empty range lo = C, hi = 0.
  int32_t lo = C, hi = 0;
  for (int32_t k = 2; k < seam[0]; ++k) {
    if (seam[k] == kNoColumn) continue;
    if (seam[k] < lo) lo = seam[k];
    if (seam[k] > hi) hi = seam[k];
  }
  b->seamBounds[0] = lo;
  // With the layout above this is the first row: end 50 and 43 entries give 10.
  b->seamBounds[1] = end - seam[0] + 3;
  b->seamBounds[2] = hi;
  b->seamBounds[3] = end;
  return 0;
}

LUMI_API int32_t DBMCalcBandMask(uint16_t* cost, DeghostBlend* b) {
  // Expects the map and the sizes as the search left them, transposed for a vertical sweep, and
  // the band sizes already set by the caller. Rows of the mask are bandWidth cells with the seam
  // at index bandHalfWidth.
  if (!cost || !b || !b->seam) return 2;
  const int32_t C = b->overlapWidth, h = b->bandHalfWidth, bw = b->bandWidth, rows = b->bandRows;
  int32_t* mask = Alloc<int32_t>(b, uint64_t(rows) * bw);
  int32_t* ext = mask ? Alloc<int32_t>(b, uint64_t(rows) * 2) : nullptr;
  if (!ext) {
    Free(b, mask);
    return 4;
  }
  const int32_t last = b->seam[1], first = last - b->seam[0] + 3;
  for (int32_t i = 0; i < rows; ++i) {
    const int32_t y = first + i;
    const int32_t X = b->seam[2 + (last - y)];
    // A row without a seam column has no band.
    if (X == kNoColumn || X >= C) continue;
    int32_t* m = mask + size_t(i) * bw;
    const uint16_t* row = cost + size_t(y) * C;
    // lo belongs to the window but hi does not, so the band's offsets from the seam run from -h to
    // h - 1 at most.
    const int32_t lo = X - h > 0 ? X - h : 0, hi = X + h < C ? X + h : C - 1;
    m[h] = 1;
    int32_t L = 0, Rn = 0;
    // Where the images agree at the seam, the band grows just as far as they keep agreeing: costs
    // of 10, 30 and 60 to the left give an extent of 2. Where they differ at the seam itself, the
    // full window is used to spread the step.
    if (row[X] <= 39) {
      for (int32_t x = X - 1; x >= lo && row[x] <= 40; --x) m[h + (x - X)] = 1, ++L;
      for (int32_t x = X + 1; x < hi && row[x] <= 40; ++x) m[h + (x - X)] = 1, ++Rn;
    } else {
      for (int32_t x = lo; x < X; ++x) m[h + (x - X)] = 1, ++L;
      for (int32_t x = X + 1; x < hi; ++x) m[h + (x - X)] = 1, ++Rn;
    }
    // Cells to the left and right of the seam, without the seam cell; the weight ramp and the
    // far-side copy are both built from these two numbers.
    ext[2 * i] = L;
    ext[2 * i + 1] = Rn;
  }
  // The context owns both blocks from here on. The mask is released once the weights are made, the
  // extents at the end of the run.
  b->bandMask = mask;
  b->bandExtents = ext;
  return 0;
}

LUMI_API void DBMBuildCostMap(uint16_t* cost, DeghostBlend* blend) { DBMCostMapByFormat(cost, blend); }
LUMI_API int32_t DBMTransposeCost(uint16_t* cost, DeghostBlend* blend) { return DBMTransposeCostMap(cost, blend); }
LUMI_API int32_t DBMBuildSeamBand(uint16_t* cost, DeghostBlend* blend) { return DBMCalcBandMask(cost, blend); }

LUMI_API int32_t DBMFindSeam(DeghostBlend* b, int32_t progressStart, int32_t progressEnd) {
  if (!b) return 2;
  const int32_t W0 = b->overlapWidth, H0 = b->overlapHeight;
  uint16_t* cost = Alloc<uint16_t>(b, uint64_t(W0 > 0 ? W0 : 0) * (H0 > 0 ? H0 : 0));
  if (!cost) {
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  // Tries with face marks first and once more without them if the seam comes out too short.
  for (b->facePass = 1; b->facePass >= 0; --b->facePass) {
    // The pass before may have exchanged the sizes for a vertical sweep, so they are restored
    // before the map is built again.
    b->overlapWidth = W0;
    b->overlapHeight = H0;
    MMemSet(cost, 0, size_t(W0) * H0 * sizeof(uint16_t));
    DBMCostMapByFormat(cost, b);
    if (!b->horizontalSweep) {
      if (!DBMTransposeCostMap(cost, b)) {
        Free(b, cost);
        return 4;
      }
      b->overlapWidth = H0;
      b->overlapHeight = W0;
    }
    // Reported on the first pass only, so a second pass does not send the same value again.
    if (b->facePass == 1 && b->engine && b->engine->pfnProgress) {
      const int32_t mid = progressStart + ((progressEnd - progressStart) >> 1);
      if (const int32_t r = Progress(b, mid)) {
        Free(b, cost);
        return r;
      }
    }
    const int32_t r = DBMSearchSeam(cost, b);
    if (r) {
      Free(b, cost);
      Free(b, b->seam);
      return r;
    }
    // Above 33 entries means at least 32 rows, since two entries are the header. A shorter seam is
    // dropped and the next pass tries again.
    if (b->seam[0] > 33) break;
    Free(b, b->seam);
  }
  // Success with a null seam tells the caller that there is nothing to blend.
  if (!b->seam) {
    b->facePass = 0;
    Free(b, cost);
    return 0;
  }
  // A width of 200 gives 99 and is held to 32; a width of 50 gives 24. At 32 columns or fewer the
  // result is below 16 and no band is made.
  int32_t h = (b->overlapWidth - 1) >> 1;
  if (h > 32) h = 32;
  b->bandHalfWidth = h;
  if (h <= 15) {
    Free(b, cost);
    Free(b, b->seam);
    return 0;
  }
  b->bandRows = b->seam[0] - 2;
  b->bandWidth = 2 * h;
  const int32_t r = DBMCalcBandMask(cost, b);
  Free(b, cost);
  if (r) {
    Free(b, b->seam);
    return r;
  }
  // A nonzero answer leaves seam and band in the context; the run that called releases them.
  return Progress(b, progressEnd);
}

// ---- Band pyramid filters ----

LUMI_API void DBMReduceRow16(uint32_t* out, const int16_t* in, int32_t n, const int32_t taps[3]) {
  if (!out || !in || n < 2) return;
  ReduceRowT(out, in, n, taps);
}

LUMI_API void DBMReduceRow32(uint32_t* out, const uint32_t* in, int32_t n, const int32_t taps[3]) {
  if (!out || !in || n < 2) return;
  ReduceRowT(out, in, n, taps);
}

LUMI_API void DBMExpandRow16(uint32_t* out, const int16_t* in, int32_t n, int32_t tapCount, const int32_t* taps) {
  if (!out || !in || !taps || n < 1) return;
  ExpandRowT(out, in, n, tapCount, taps);
}

LUMI_API void DBMExpandRow32(uint32_t* out, const uint32_t* in, int32_t n, int32_t tapCount, const int32_t* taps) {
  if (!out || !in || !taps || n < 1) return;
  ExpandRowT(out, in, n, tapCount, taps);
}

}  // extern "C"

namespace {
// The window holds five expanded rows around the coarse row, and of outRow only its parity
// matters. Even rows weigh the centre and pairs around it, odd rows the two cells they lie
// between.
int64_t ColumnSum(const uint32_t w[5], int32_t outRow, int32_t tapCount, const int32_t* taps) {
  auto v = [&](int32_t i) -> int64_t { return static_cast<int32_t>(w[i]); };
  auto tap = [&](int32_t i) -> int64_t { return i < tapCount ? taps[i] : 0; };
  if ((outRow & 1) == 0) return tap(0) * v(2) + tap(2) * (v(1) + v(3)) + tap(4) * (v(0) + v(4));
  return tap(1) * (v(2) + v(3)) + tap(3) * (v(1) + v(4));
}
}  // namespace

extern "C" {

LUMI_API void DBMExpandColumn16(uint16_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                                const int32_t* taps) {
  // Rows and columns each have a gain of 20, so 400 restores the scale: a constant 10 becomes 200
  // after the rows and 4000 after the columns, and 4000 / 400 is 10.
  if (!out || !window || !taps) return;
  *out = static_cast<uint16_t>(ColumnSum(window, outRow, tapCount, taps) / 400);
}

LUMI_API void DBMExpandColumn32(uint32_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                                const int32_t* taps) {
  if (!out || !window || !taps) return;
  *out = static_cast<uint32_t>(ColumnSum(window, outRow, tapCount, taps) / 400);
}

LUMI_API void DBMExpandRow(uint32_t* out, const int16_t* in, int32_t n, int32_t tapCount, const int32_t* taps) {
  DBMExpandRow16(out, in, n, tapCount, taps);
}

LUMI_API void DBMExpandColumn(uint16_t* out, const uint32_t window[5], int32_t outRow, int32_t tapCount,
                              const int32_t* taps) {
  DBMExpandColumn16(out, window, outRow, tapCount, taps);
}

}  // extern "C"

namespace {
// 2-D reduce of 16- or 32-bit cells into (width/2) x (height/2) cells.
template <typename In, typename Out>
int32_t ReducePlane(Out* dst, const In* src, int32_t width, int32_t height, DeghostBlend* b) {
  if (!dst || !src) return 2;
  const int32_t ow = width / 2, oh = height / 2;
  if (ow <= 0 || oh <= 0) return 0;
  // All input rows are reduced across first, then these sums down the columns, so the division
  // happens once, on the full sum.
  uint32_t* rows = Alloc<uint32_t>(b, uint64_t(ow) * height);
  if (!rows) return 4;
  static const int32_t kTaps[3] = {8, 5, 1};
  // A zero centre tap means the blend has not set the filter yet, and the default with the same
  // gain is used.
  const int32_t* taps = b->reduceTaps[0] ? b->reduceTaps : kTaps;
  for (int32_t y = 0; y < height; ++y) {
    if (sizeof(In) == 2)
      DBMReduceRow16(rows + size_t(y) * ow, reinterpret_cast<const int16_t*>(src) + size_t(y) * width, width, taps);
    else
      DBMReduceRow32(rows + size_t(y) * ow, reinterpret_cast<const uint32_t*>(src) + size_t(y) * width, width, taps);
  }
  // Mirrors at the true last row, so in an odd height that row still contributes, while the row
  // filter leaves out an odd last column.
  const int32_t e = height - 1;
  for (int32_t i = 0; i < oh; ++i) {
    const uint32_t* r0 = rows + size_t(Reflect(2 * i - 2, e)) * ow;
    const uint32_t* r1 = rows + size_t(Reflect(2 * i - 1, e)) * ow;
    const uint32_t* r2 = rows + size_t(2 * i) * ow;
    const uint32_t* r3 = rows + size_t(Reflect(2 * i + 1, e)) * ow;
    const uint32_t* r4 = rows + size_t(Reflect(2 * i + 2, e)) * ow;
    for (int32_t x = 0; x < ow; ++x) {
      const int64_t s = int64_t{taps[1]} * (int64_t{static_cast<int32_t>(r1[x])} + static_cast<int32_t>(r3[x])) +
                        int64_t{taps[0]} * static_cast<int32_t>(r2[x]) +
                        int64_t{taps[2]} * (int64_t{static_cast<int32_t>(r0[x])} + static_cast<int32_t>(r4[x]));
      // Integer division rounds towards zero, so negative and positive sums lose their fraction
      // alike.
      dst[size_t(i) * ow + x] = static_cast<Out>(s / 400);
    }
  }
  Free(b, rows);
  return 0;
}

// cell + v or cell - v, wrapping at the cell's width.
template <typename T>
inline T Wrap(T cell, T v, int32_t sign) {
  // Unsigned arithmetic makes the wrap defined, and the cast back takes the low bits of the cell's
  // own type.
  const uint32_t c = static_cast<uint32_t>(cell), w = static_cast<uint32_t>(v);
  return static_cast<T>(sign > 0 ? c + w : c - w);
}

// fine -= EXPAND(coarse) (or += for the collapse), over the first 2 (w/2) x 2 (h/2) cells.
template <typename T>
int32_t AddExpanded(T* fine, const T* coarse, int32_t width, int32_t height, DeghostBlend* b, int32_t sign) {
  // A row or column beyond twice the coarse size is left unchanged: a width of 17 gives cw = 8, so
  // column 16 is not touched. A sign of -1 leaves the detail of a level, 1 puts the expanded
  // coarse level back.
  const int32_t cw = width / 2, ch = height / 2;
  if (cw <= 0 || ch <= 0) return 0;
  uint32_t* ex = Alloc<uint32_t>(b, uint64_t(2 * cw) * ch);
  if (!ex) return 4;
  static const int32_t kTaps[5] = {8, 8, 5, 2, 1};
  const int32_t* taps = b->expandTaps[0] ? b->expandTaps : kTaps;
  const int32_t tc = b->expandTapCount ? b->expandTapCount : 5;
  for (int32_t y = 0; y < ch; ++y) {
    if (sizeof(T) == 2)
      DBMExpandRow16(ex + size_t(y) * 2 * cw, reinterpret_cast<const int16_t*>(coarse) + size_t(y) * cw, cw, tc, taps);
    else
      DBMExpandRow32(ex + size_t(y) * 2 * cw, reinterpret_cast<const uint32_t*>(coarse) + size_t(y) * cw, cw, tc,
                     taps);
  }
  const int32_t e = ch - 1;
  // Longer filters go through ColumnSum cell by cell. For this context the blend sets five taps,
  // which take the faster loop further down.
  if (tc > 5) {
    for (int32_t m = 0; m < ch; ++m) {
      for (int32_t x = 0; x < 2 * cw; ++x) {
        uint32_t w[5];
        for (int32_t k = 0; k < 5; ++k) w[k] = ex[size_t(Reflect(m - 2 + k, e)) * 2 * cw + x];
        for (int32_t r = 0; r < 2; ++r) {
          T* cell = fine + size_t(2 * m + r) * width + x;
          const int64_t v = ColumnSum(w, r, tc, taps) / 400;
          *cell = static_cast<T>(sign > 0 ? static_cast<uint32_t>(*cell) + static_cast<uint32_t>(v)
                                          : static_cast<uint32_t>(*cell) - static_cast<uint32_t>(v));
        }
      }
    }
    Free(b, ex);
    return 0;
  }
  int64_t t[5];
  for (int32_t k = 0; k < 5; ++k) t[k] = k < tc ? taps[k] : 0;
  const int32_t ew = 2 * cw;
  for (int32_t m = 0; m < ch; ++m) {
    const uint32_t* w0 = ex + size_t(Reflect(m - 2, e)) * ew;
    const uint32_t* w1 = ex + size_t(Reflect(m - 1, e)) * ew;
    const uint32_t* w2 = ex + size_t(Reflect(m, e)) * ew;
    const uint32_t* w3 = ex + size_t(Reflect(m + 1, e)) * ew;
    const uint32_t* w4 = ex + size_t(Reflect(m + 2, e)) * ew;
    // One coarse row m yields the fine rows 2 * m and 2 * m + 1 from the same five expanded rows.
    T* even = fine + size_t(2 * m) * width;
    T* odd = even + width;
    for (int32_t x = 0; x < ew; ++x) {
      const int64_t v0 = static_cast<int32_t>(w0[x]), v1 = static_cast<int32_t>(w1[x]),
                    v2 = static_cast<int32_t>(w2[x]), v3 = static_cast<int32_t>(w3[x]),
                    v4 = static_cast<int32_t>(w4[x]);
      // Each result truncated as the cell type (16 or 32 bits) before it is added.
      const T a = static_cast<T>((t[0] * v2 + t[2] * (v1 + v3) + t[4] * (v0 + v4)) / 400);
      const T c = static_cast<T>((t[1] * (v2 + v3) + t[3] * (v1 + v4)) / 400);
      even[x] = Wrap<T>(even[x], a, sign);
      odd[x] = Wrap<T>(odd[x], c, sign);
    }
  }
  Free(b, ex);
  return 0;
}
}  // namespace

extern "C" {

LUMI_API int32_t DBMReducePlane16(uint16_t* dst, const int16_t* src, int32_t width, int32_t height,
                                  DeghostBlend* blend) {
  if (!blend) return 2;
  return ReducePlane<int16_t, uint16_t>(dst, src, width, height, blend);
}

LUMI_API int32_t DBMSubtractExpanded16(uint16_t* fine, const uint16_t* coarse, int32_t width, int32_t height,
                                       DeghostBlend* blend) {
  if (!fine || !coarse || !blend) return 3;
  return AddExpanded<uint16_t>(fine, coarse, width, height, blend, -1);
}

LUMI_API int32_t DBMAllocBandPyramid(void*** levels, DeghostBlend* b) {
  if (!levels || !b) return 2;
  // The array is handed to the context even if a later level fails, so the caller can release what
  // was made; missing levels are null because Alloc clears the array.
  void** arr = Alloc<void*>(b, uint64_t(b->levelCount));
  *levels = arr;
  if (!arr) return 4;
  // Sizes halve per level: a band of 64 x 200 gives 64 x 200, 32 x 100 and 16 x 50.
  for (int32_t k = 0; k < b->levelCount; ++k) {
    arr[k] = Alloc<uint16_t>(b, uint64_t(b->bandWidth >> k) * (b->bandRows >> k));
    if (!arr[k]) return 4;
  }
  return 0;
}

LUMI_API void DBMReleasePyramids(DeghostBlend* b) {
  if (!b) return;
  void*** sides[2] = {&b->pyramidA, &b->pyramidB};
  for (void*** s : sides) {
    if (!*s) continue;
    // The count must be the same as at allocation, or levels would be missed or read past the
    // array.
    for (int32_t k = 0; k < b->levelCount; ++k) Free(b, (*s)[k]);
    Free(b, *s);
  }
  if (b->weightPyramid) {
    for (int32_t k = 0; k < b->levelCount; ++k) Free(b, b->weightPyramid[k]);
    Free(b, b->weightPyramid);
  }
}

LUMI_API int32_t DBMBuildWeightPyramid(DeghostBlend* b) {
  if (!b) return 2;
  if (b->levelCount < 2) return 0;
  // Level k is reduced from level k - 1, so the order must be upward. On failure the pyramids are
  // already released here, and the caller must not use them again.
  for (int32_t k = 1; k < b->levelCount; ++k) {
    if (!b->weightPyramid || !b->weightPyramid[k] || !b->weightPyramid[k - 1] ||
        ReducePlane<uint32_t, int32_t>(b->weightPyramid[k], reinterpret_cast<uint32_t*>(b->weightPyramid[k - 1]),
                                       b->bandWidth >> (k - 1), b->bandRows >> (k - 1), b) != 0) {
      DBMReleasePyramids(b);
      return 4;
    }
  }
  return 0;
}

// ---- Multi-band blend ----

}  // extern "C"

namespace {

struct Side {
  // Image and mask of one side with the overlap in that image's own coordinates, which is why a
  // single overlap position reaches both images.
  ImageMatrix* image;
  MMMask* mask;
  ImageRect ov;
};

// Sample of one side at overlap pixel (ox, oy): plane 0 luma, 1 and 2 chroma.
uint8_t* Sample(const Side& s, int32_t ox, int32_t oy, int32_t plane, int32_t* x, int32_t* y) {
  *x = s.ov.left + ox;
  *y = s.ov.top + oy;
  // The image coordinates are handed back as well, because the caller needs them for the mask
  // test.
  return plane == 0 ? Luma(s.image, *x, *y) : Chroma(s.image, *x, *y, plane - 1);
}

// Source pixels outside the source mask are skipped. A copied pixel also sets its bit in the
// destination mask, so the receiving image counts as covered there afterwards.
void CopyPixel(const Side& src, const Side& dst, int32_t ox, int32_t oy) {
  const int32_t sx = src.ov.left + ox, sy = src.ov.top + oy, dx = dst.ov.left + ox, dy = dst.ov.top + oy;
  if (!Bit(src.mask, sx, sy)) return;
  uint8_t* d = Luma(dst.image, dx, dy);
  const uint8_t* s = Luma(src.image, sx, sy);
  if (!d || !s) return;
  *d = *s;
  SetBit(dst.mask, dx, dy);
  const uint32_t f = dst.image->format;
  if (Packed(f)) {
    // The chroma byte behind each luma byte alternates between the two components.
    const int32_t pair = sx & ~1;
    // The component is chosen by the destination column, since the two images may sit at different
    // parities. For sx = 5, dx = 2 the pair starts at 4 and byte 9 is taken; for dx = 3 it is byte
    // 11.
    const int32_t from = 2 * pair + 1 + 2 * (dx & 1);
    if (pair + 1 < src.image->width) d[1] = src.image->plane[0][static_cast<ptrdiff_t>(sy) * src.image->pitch[0] + from];
  } else if (SemiPlanar(f)) {
    // An even column writes the first byte of a chroma pair and an odd one the second, so a block
    // is filled from its upper row and the lower row has nothing to add.
    if ((dy & 1) == 0) {
      uint8_t* dc = Chroma(dst.image, dx, dy, dx & 1);
      const uint8_t* sc = Chroma(src.image, sx, sy, dx & 1);
      if (dc && sc) *dc = *sc;
    }
  } else if (f == PIXFMT_I420) {
    // The planar chroma sample is moved once per 2 x 2 block, with the block's upper left pixel.
    if ((dx & 1) == 0 && (dy & 1) == 0)
      for (int32_t c = 0; c < 2; ++c) {
        uint8_t* dc = Chroma(dst.image, dx, dy, c);
        const uint8_t* sc = Chroma(src.image, sx, sy, c);
        if (dc && sc) *dc = *sc;
      }
  }
}

// CopyPixel over the overlap pixels (c, row), c0 <= c < c1, of semi-planar images, with the
// bounds taken once for the row.
// Samples of one side along one overlap row (plane 0 luma, 1 and 2 chroma), with the row's
// bounds taken once: At and Covered give what Sample and Bit give for that row.
struct RowSampler {
  // A null base or null bits marks a row without samples or without a mask. kind selects the
  // addressing: 0 luma, 1 packed luma, 2 paired chroma, 3 planar chroma.
  uint8_t* base = nullptr;
  const uint8_t* bits = nullptr;
  int32_t lim = 0, bitsW = 0, left = 0, kind = 0, c = 0;
  // Has to run again for every overlap row and plane, because the row's address is fixed here. The
  // mask part is set first, so coverage can be known even where the plane gives no samples.
  void Init(const Side& s, int32_t oy, int32_t plane) {
    const ImageMatrix* m = s.image;
    const int32_t y = s.ov.top + oy;
    left = s.ov.left;
    base = nullptr;
    bits = nullptr;
    if (s.mask && s.mask->bits && y >= 0 && static_cast<uint32_t>(y) < s.mask->height) {
      bits = s.mask->bits + static_cast<size_t>(y) * s.mask->stride;
      bitsW = static_cast<int32_t>(s.mask->width < 0x7FFFFFFFu ? s.mask->width : 0x7FFFFFFFu);
    }
    if (!m || y < 0) return;
    if (plane == 0) {
      if (!m->plane[0] || y >= m->height) return;
      base = m->plane[0] + static_cast<ptrdiff_t>(y) * m->pitch[0];
      lim = m->width;
      kind = Packed(m->format) ? 1 : 0;
      return;
    }
    if (y >= (m->height & ~1)) return;
    c = plane - 1;
    // Chroma stops at the last whole pair, the same limit that Chroma applies.
    lim = m->width & ~1;
    if (SemiPlanar(m->format) && m->plane[1]) {
      base = m->plane[1] + static_cast<ptrdiff_t>(y >> 1) * m->pitch[1];
      kind = 2;
    } else if (m->format == PIXFMT_I420 && m->plane[1 + c]) {
      base = m->plane[1 + c] + static_cast<ptrdiff_t>(y >> 1) * m->pitch[1 + c];
      kind = 3;
    }
  }
  uint8_t* At(int32_t ox) const {
    const int32_t x = left + ox;
    if (!base || x < 0 || x >= lim) return nullptr;
    switch (kind) {
      case 0: return base + x;
      case 1: return base + 2 * x;
      case 2: return base + (x & ~1) + c;
      default: return base + (x >> 1);
    }
  }
  bool Covered(int32_t ox) const {
    const int32_t x = left + ox;
    return bits && x >= 0 && x < bitsW && ((bits[x >> 3] >> (x & 7)) & 1);
  }
};

void CopyRowSemiPlanar(const Side& src, const Side& dst, int32_t row, int32_t c0, int32_t c1) {
  const ImageMatrix* si = src.image;
  ImageMatrix* di = dst.image;
  const int32_t sy = src.ov.top + row, dy = dst.ov.top + row;
  // Checks for the entire row; a row outside either image or outside the source mask is skipped.
  if (!si->plane[0] || !di->plane[0] || !src.mask || !src.mask->bits || sy < 0 || dy < 0 || sy >= si->height ||
      dy >= di->height || static_cast<uint32_t>(sy) >= src.mask->height)
    return;
  const int32_t sx0 = src.ov.left, dx0 = dst.ov.left;
  // Pixels inside both images and the source mask.
  const int64_t sw = si->width < int64_t{src.mask->width} ? si->width : int64_t{src.mask->width};
  // Clamping the range once replaces the tests per pixel. With a source bound of -4 and a
  // destination bound of 10, the first column becomes 4.
  if (c0 < -sx0) c0 = -sx0;
  if (c0 < -dx0) c0 = -dx0;
  if (c1 > sw - sx0) c1 = static_cast<int32_t>(sw - sx0);
  if (c1 > di->width - dx0) c1 = di->width - dx0;
  if (c0 >= c1) return;
  const uint8_t* sBits = src.mask->bits + static_cast<size_t>(sy) * src.mask->stride;
  uint8_t* dBits = dst.mask && dst.mask->bits && static_cast<uint32_t>(dy) < dst.mask->height
                       ? dst.mask->bits + static_cast<size_t>(dy) * dst.mask->stride
                       : nullptr;
  // Zero when the destination has no mask row, which turns off the mask write in the loop.
  const int64_t dMaskW = dBits ? int64_t{dst.mask->width} : 0;
  const uint8_t* sl = si->plane[0] + static_cast<ptrdiff_t>(sy) * si->pitch[0];
  uint8_t* dl = di->plane[0] + static_cast<ptrdiff_t>(dy) * di->pitch[0];
  // Chroma moves on even destination rows, where both pixels lie in a whole chroma block.
  const bool chroma = (dy & 1) == 0 && dy < (di->height & ~1) && sy < (si->height & ~1) && si->plane[1] &&
                      di->plane[1];
  const uint8_t* sc = chroma ? si->plane[1] + static_cast<ptrdiff_t>(sy >> 1) * si->pitch[1] : nullptr;
  uint8_t* dc = chroma ? di->plane[1] + static_cast<ptrdiff_t>(dy >> 1) * di->pitch[1] : nullptr;
  const int32_t sEven = si->width & ~1, dEven = di->width & ~1;
  for (int32_t c = c0; c < c1; ++c) {
    const int32_t sx = sx0 + c, dx = dx0 + c;
    if (!((sBits[sx >> 3] >> (sx & 7)) & 1)) continue;
    dl[dx] = sl[sx];
    if (dx < dMaskW) dBits[dx >> 3] = static_cast<uint8_t>(dBits[dx >> 3] | (1u << (dx & 7)));
    // The destination column decides the component and the source column the pair: sx = 5, dx = 2
    // reads byte 4, while sx = 6, dx = 3 reads byte 7.
    if (chroma && sx < sEven && dx < dEven) dc[dx] = sc[(sx & ~1) + (dx & 1)];
  }
}

void FillFarSide(DeghostBlend* b, const Side& A, const Side& B) {
  // Low columns belong to imageA and high ones to imageB. The receiving image already has its own
  // side, so B takes what lies before the seam and A what lies after it.
  const bool bReceives = !b->outputIsA;
  const Side& src = bReceives ? A : B;
  const Side& dst = bReceives ? B : A;
  const int32_t T = b->overlapWidth, along = b->overlapHeight;
  const int32_t last = b->seam[1], first = last - b->seam[0] + 3;
  // Overlap rows before or after the seam have no column of their own and borrow that of the
  // nearest seam row.
  const int32_t xFirst = b->seam[2 + (last - first)], xLast = b->seam[2];
  for (int32_t a = 0; a < along; ++a) {
    int32_t lo, hi;
    if (a < first || a > last) {
      const int32_t X = a < first ? xFirst : xLast;
      if (X == kNoColumn) continue;
      lo = bReceives ? 0 : X;
      hi = bReceives ? X : T;
    } else {
      const int32_t i = a - first;
      const int32_t X = b->seam[2 + (last - a)];
      if (X == kNoColumn) continue;
      // Skips the blended band. With the seam at 100 and extents 10 and 12, the band is 90 to 112:
      // B receives columns 0 to 89, A receives from 113 on.
      lo = bReceives ? 0 : X + b->bandExtents[2 * i + 1] + 1;
      hi = bReceives ? X - b->bandExtents[2 * i] : T;
    }
    // In a horizontal sweep a step along the seam is an image row, so the row can be copied with
    // its bounds taken once. Other cases go pixel by pixel through OverlapPixel.
    if (b->horizontalSweep && SemiPlanar(dst.image->format) && src.image->format == dst.image->format) {
      CopyRowSemiPlanar(src, dst, a, lo < 0 ? 0 : lo, hi < T ? hi : T);
      continue;
    }
    for (int32_t c = lo < 0 ? 0 : lo; c < hi && c < T; ++c) {
      int32_t ox, oy;
      OverlapPixel(b, a, c, &ox, &oy);
      CopyPixel(src, dst, ox, oy);
    }
  }
}

}  // namespace

extern "C" {

LUMI_API void DBMFillFromA_VertSeam(DeghostBlend* b);
LUMI_API void DBMFillFromB_VertSeam(DeghostBlend* b);
LUMI_API void DBMFillFromA_HorzSeam(DeghostBlend* b);
LUMI_API void DBMFillFromB_HorzSeam(DeghostBlend* b);

}  // extern "C"

namespace {
void Fill(DeghostBlend* b) {
  // Below three entries the seam has no row, and reading its first column would pass its end.
  if (!b || !b->seam || !b->bandExtents || b->seam[0] < 3) return;
  const Side A{b->imageA, b->maskA, b->overlapA}, B{b->imageB, b->maskB, b->overlapB};
  FillFarSide(b, A, B);
}
}  // namespace

extern "C" {

// The four names lead to the same work; direction and orientation come from outputIsA and
// horizontalSweep in the context.
LUMI_API void DBMFillFromA_VertSeam(DeghostBlend* b) { Fill(b); }
LUMI_API void DBMFillFromB_VertSeam(DeghostBlend* b) { Fill(b); }
LUMI_API void DBMFillFromA_HorzSeam(DeghostBlend* b) { Fill(b); }
LUMI_API void DBMFillFromB_HorzSeam(DeghostBlend* b) { Fill(b); }

LUMI_API int32_t DBMMultiBandBlend(DeghostBlend* b, int32_t progressStart, int32_t progressEnd) {
  if (!b || !b->seam || !b->bandExtents || !b->imageA || !b->imageB) return 2;
  const int32_t L = b->levelCount, bw = b->bandWidth, rows = b->bandRows, h = b->bandHalfWidth;
  // A band without cells is a success with nothing done, so the far side is not copied either.
  if (L < 1 || bw <= 0 || rows <= 0) return 0;
  int32_t code = DBMAllocBandPyramid(&b->pyramidA, b);
  if (!code) code = DBMAllocBandPyramid(&b->pyramidB, b);
  if (!code) {
    // The level array is zeroed, so a failure halfway leaves nulls that the release can pass over.
    b->weightPyramid = Alloc<int32_t*>(b, uint64_t(L));
    if (!b->weightPyramid) code = 4;
    for (int32_t k = 0; !code && k < L; ++k) {
      b->weightPyramid[k] = Alloc<int32_t>(b, uint64_t(bw >> k) * (rows >> k));
      if (!b->weightPyramid[k]) code = 4;
    }
  }
  if (code) {
    DBMReleasePyramids(b);
    return 4;
  }
  if ((code = Progress(b, progressStart)) != 0) {
    DBMReleasePyramids(b);
    return code;
  }
  // Both filters have a gain of 20 per direction, which the fixed divisor of 400 in the plane
  // functions depends on. Changing the taps means keeping that sum.
  b->reduceTaps[0] = 8, b->reduceTaps[1] = 5, b->reduceTaps[2] = 1, b->reduceTaps[3] = 0, b->reduceTaps[4] = 0;
  b->expandTaps[0] = 8, b->expandTaps[1] = 8, b->expandTaps[2] = 5, b->expandTaps[3] = 2, b->expandTaps[4] = 1;
  b->reduceTapCount = 3;
  b->expandTapCount = 5;

  const int32_t last = b->seam[1], firstRow = last - b->seam[0] + 3;
  const int32_t S = b->overlapWidth;
  // Column of band row i. The band counts rows from the first one, while the seam is stored from
  // the last one back.
  auto seamAt = [&](int32_t i) -> int32_t { return b->seam[2 + (last - (firstRow + i))]; };

  // Weight level 0: a ramp across the band from imageA (4096) to imageB (0).
  int32_t* w0 = b->weightPyramid[0];
  for (int32_t i = 0; i < rows; ++i) {
    int32_t* w = w0 + size_t(i) * bw;
    const int32_t* m = b->bandMask ? b->bandMask + size_t(i) * bw : nullptr;
    const int32_t Le = b->bandExtents[2 * i], Re = b->bandExtents[2 * i + 1];
    if (m && m[h]) {
      w[h] = 2048;
      // The ramp is symmetric around one half. With an extent of 2 the step is 0.2: weights 2867
      // and 3686 to the left of 2048, then 4096; to the right 1228 and 409, then 0.
      double s = 1.0 / (2 * Le + 1), v = 0.5 + s;
      for (int32_t d = 1; d <= Le && h - d >= 0 && m[h - d]; ++d, v += s) w[h - d] = static_cast<int32_t>(v * 4096);
      for (int32_t x = 0; x < h - Le && x < bw; ++x) w[x] = 4096;
      s = 1.0 / (2 * Re + 1);
      v = 0.5 - s;
      for (int32_t d = 1; d <= Re && h + d < bw && m[h + d]; ++d, v -= s) w[h + d] = static_cast<int32_t>(v * 4096);
      for (int32_t x = h + Re + 1; x < bw; ++x) w[x] = 0;
    } else {
      // A row without a band gets a hard change at the centre, so its cells still have defined
      // weights when the coarser levels are reduced.
      for (int32_t x = 0; x < bw; ++x) w[x] = x < h ? 4096 : 0;
    }
  }
  // Done with the mask once the ramp is written; the extents stay, as the far-side copy needs
  // them.
  Free(b, b->bandMask);
  if ((code = DBMBuildWeightPyramid(b)) != 0) return code;

  const Side A{b->imageA, b->maskA, b->overlapA}, B{b->imageB, b->maskB, b->overlapB};
  const Side& recv = b->outputIsA ? A : B;
  const uint32_t format = b->imageB->format;
  // For packed formats the blend handles luma only.
  const int32_t planes = Packed(format) ? 1 : 3;
  int32_t shareStart = progressStart;
  for (int32_t p = 0; p < planes && !code; ++p) {
    b->planeIndex = p;
    // Chroma has half the resolution, so it starts at level 1 and uses the weights already reduced
    // to that size. With a single level there is no such size and chroma is left out.
    const int32_t first = p == 0 ? 0 : 1;
    if (first >= L) break;
    // Progress points of this plane's share of the range.
    const int32_t ps = shareStart, pe = progressStart + (progressEnd - progressStart) * (p + 1) / 3;
    // Splits the plane's share into thirtieths: for a share from 0 to 30, q is 1024, the reduction
    // ends at 10 and the detail levels end at 25.
    const int32_t q = ((pe - ps) * 1024) / 30, pg = ps + ((10 * q) >> 10), pm = ps + ((25 * q) >> 10);
    const int32_t pa = L > 1 ? ((pm - pg) * 1024) / (L - 1) : 0, pb = L > 1 ? ((pe - pm) * 1024) / (L - 1) : 0;
    shareStart = pe;
    const int32_t lw = bw >> first, lr = rows >> first;
    int16_t* ga = static_cast<int16_t*>(b->pyramidA[first]);
    int16_t* gb = static_cast<int16_t*>(b->pyramidB[first]);
    // Cells that the walk below does not visit, near a border or in a row without a column, stay
    // zero instead of holding values of the plane before.
    MMemSet(ga, 0, size_t(lw) * lr * 2);
    MMemSet(gb, 0, size_t(lw) * lr * 2);
    // Visits every band position of this plane: row(along) once per band row, then
    // fn(level cell, overlap pixel) along it.
    auto forEach = [&](auto&& row, auto&& fn) {
      for (int32_t i = 0; i < lr; ++i) {
        const int32_t X = seamAt(i << first);
        if (X == kNoColumn) continue;
        const int32_t along = firstRow + (i << first);
        row(along);
        int32_t x0 = X - h > 0 ? X - h : 0;
        const int32_t x1 = X + h < S - 1 ? X + h : S - 1;
        // Starts on a whole chroma pair. With X = 51 and h = 32 the window begins at 19 and x0
        // becomes 18; that position lies before the window and is skipped, and x = 20 falls into
        // cell 0.
        if (first && SemiPlanar(format)) x0 &= ~1;
        for (int32_t x = x0; x < x1; x += 1 << first) {
          const int32_t j = (x - (X - h)) >> first;
          if (x - (X - h) < 0 || j >= lw) continue;
          int32_t ox, oy;
          OverlapPixel(b, along, x, &ox, &oy);
          fn(size_t(i) * lw + j, ox, oy);
        }
      }
    };
    // Along a horizontal sweep's rows the samplers hold each row's bounds.
    const bool byRows = b->horizontalSweep != 0;
    RowSampler sa, sb, sr;
    forEach([&](int32_t along) {
      if (byRows) sa.Init(A, along, p), sb.Init(B, along, p);
    }, [&](size_t cell, int32_t ox, int32_t oy) {
      const uint8_t *pa, *pb;
      bool ha, hb;
      if (byRows) {
        pa = sa.At(ox);
        pb = sb.At(ox);
        ha = pa && sa.Covered(ox);
        hb = pb && sb.Covered(ox);
      } else {
        int32_t ax, ay, bx, by;
        pa = Sample(A, ox, oy, p, &ax, &ay);
        pb = Sample(B, ox, oy, p, &bx, &by);
        ha = pa && Bit(A.mask, ax, ay);
        hb = pb && Bit(B.mask, bx, by);
      }
      // A pixel missing on one side takes the other side's value, so the blend there returns the
      // existing pixel instead of mixing in a false one. Where both are missing, both get 255.
      const int16_t va = ha ? *pa : hb ? *pb : 255;
      const int16_t vb = hb ? *pb : va;
      ga[cell] = va;
      gb[cell] = vb;
    });
    if ((code = Progress(b, ps + ((5 * q) >> 10))) != 0) break;
    // Reduces both sides completely before any level is turned into detail, because the coarser
    // level has to come from the unchanged finer one.
    for (int32_t k = first + 1; k < L && !code; ++k) {
      code = DBMReducePlane16(static_cast<uint16_t*>(b->pyramidA[k]), static_cast<int16_t*>(b->pyramidA[k - 1]),
                              bw >> (k - 1), rows >> (k - 1), b);
      if (!code)
        code = DBMReducePlane16(static_cast<uint16_t*>(b->pyramidB[k]), static_cast<int16_t*>(b->pyramidB[k - 1]),
                                bw >> (k - 1), rows >> (k - 1), b);
    }
    if (!code) code = Progress(b, pg);
    // Goes from fine to coarse, since level k needs level k + 1 in its smoothed state. The
    // coarsest level is left as it is and carries the base brightness.
    for (int32_t k = first; k + 1 < L && !code; ++k) {
      code = DBMSubtractExpanded16(static_cast<uint16_t*>(b->pyramidA[k]), static_cast<uint16_t*>(b->pyramidA[k + 1]),
                                   bw >> k, rows >> k, b);
      if (!code)
        code = DBMSubtractExpanded16(static_cast<uint16_t*>(b->pyramidB[k]),
                                     static_cast<uint16_t*>(b->pyramidB[k + 1]), bw >> k, rows >> k, b);
      if (!code) code = Progress(b, pg + ((k * pa) >> 10));
    }
    if (!code) code = Progress(b, pm);
    if (code) break;
    for (int32_t k = first; k < L; ++k) {
      const size_t n = size_t(bw >> k) * (rows >> k);
      int32_t* w = b->weightPyramid[k];
      int16_t* la = static_cast<int16_t*>(b->pyramidA[k]);
      const int16_t* lb = static_cast<const int16_t*>(b->pyramidB[k]);
      for (size_t c = 0; c < n; ++c) {
        const int32_t wt = w[c];
        // The result keeps the factor 4096. With weight 1024, 40 from A and 80 from B: 80 * 3072 +
        // 40 * 1024 = 286720, which is 70 after the shift by 12. The products are unsigned so that
        // negative detail values wrap in a defined way.
        w[c] = static_cast<int32_t>(static_cast<uint32_t>(lb[c]) * static_cast<uint32_t>(4096 - wt) +
                                    static_cast<uint32_t>(wt) * static_cast<uint32_t>(la[c]));
        // The blended level replaces the weight, so the weight is parked in A's level, which has
        // been read and is free. At most 4096, it fits into 16 bits.
        la[c] = static_cast<int16_t>(wt);
      }
    }
    // Collapses from the second coarsest level up to the finest of this plane; each step needs the
    // level below it complete.
    for (int32_t k = L - 2; k >= first && !code; --k) {
      code = AddExpanded<int32_t>(b->weightPyramid[k], b->weightPyramid[k + 1], bw >> k, rows >> k, b, 1);
      if (!code) code = Progress(b, pm + (((L - 2 - k) * pb) >> 10));
    }
    if (!code) code = Progress(b, pe);
    if (code) break;
    // The finest level now holds the finished plane, still scaled by 4096.
    const int32_t* out = b->weightPyramid[first];
    forEach([&](int32_t along) {
      if (byRows) sr.Init(recv, along, p);
    }, [&](size_t cell, int32_t ox, int32_t oy) {
      uint8_t* d;
      if (byRows) {
        d = sr.At(ox);
        // Only pixels the receiving image already has are written here; the mask is not extended
        // inside the band.
        if (!d || !sr.Covered(ox)) return;
      } else {
        int32_t x, y;
        d = Sample(recv, ox, oy, p, &x, &y);
        if (!d || !Bit(recv.mask, x, y)) return;
      }
      // Adding detail from two images can overshoot the byte range, so the value is held to 0 to
      // 255.
      const int32_t v = out[cell] >> 12;
      *d = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    });
    // The next plane needs the weights again, so they are taken back from A's levels. After the
    // last plane this is not needed.
    if (p < 2) {
      for (int32_t k = 0; k < L; ++k) {
        const size_t n = size_t(bw >> k) * (rows >> k);
        const int16_t* la = static_cast<const int16_t*>(b->pyramidA[k]);
        for (size_t c = 0; c < n; ++c) b->weightPyramid[k][c] = la[c];
      }
    }
  }
  // Comes after all planes, because the copy changes pixels and mask bits of the receiving image
  // that the samplers above read. It also replaces blended cells outside the extents with the
  // plain source pixels.
  if (!code) {
    if (b->outputIsA)
      b->horizontalSweep ? DBMFillFromB_VertSeam(b) : DBMFillFromB_HorzSeam(b);
    else
      b->horizontalSweep ? DBMFillFromA_VertSeam(b) : DBMFillFromA_HorzSeam(b);
  }
  DBMReleasePyramids(b);
  return code;
}

// ---- The run ----

LUMI_API int32_t RSE_DBMDeghostBlendRun(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA,
                                        const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                        int32_t progressEnd) {
  // Divides the progress range: the seam search takes the first tenth and the blend the rest, so
  // 20 to 70 gives 25.
  int32_t mid = 0;
  int32_t code = RunSetUp(b, overlap, rectA, rectB, horizontalSweep, progressStart, progressEnd, &mid);
  // Here -1 means go on. Zero or more ends the run with that code, before anything has been
  // allocated.
  if (code >= 0) return code;
  code = DBMFindSeam(b, progressStart, mid);
  // A null seam with code 0 is an overlap without a usable seam; both images then stay as they
  // were.
  if (code == 0 && b->seam) {
    code = DBMMultiBandBlend(b, mid, progressEnd);
    if (code == 0) code = Progress(b, progressEnd);
  }
  RSE_DBMReleaseDeghostBlend(b, Pool(b));
  return code;
}

}  // extern "C"

namespace {

// Checks, first progress and the overlap set-up shared by the runs; -1 when the run goes on.
int32_t RunSetUp(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA, const ImageRect* rectB,
                 int32_t horizontalSweep, int32_t progressStart, int32_t progressEnd, int32_t* mid) {
  if (!b || !overlap || !rectA || !rectB) return 2;
  const int64_t w = int64_t{overlap->right} - overlap->left, h = int64_t{overlap->bottom} - overlap->top;
  // An overlap of seven pixels or less in either direction is accepted and left alone.
  if (w <= 7 || h <= 7) return 0;
  NprsEngine* e = b->engine;
  if (!e || !Blendable(e->nFormat)) return 3;
  // Both images must share one format, since samples are copied and mixed byte by byte, and the
  // sizes must fit the 16-bit seam entries.
  if (!b->imageA || !b->imageB || !b->maskA || !b->maskB || b->imageA->format != b->imageB->format ||
      !Blendable(b->imageB->format) || w > 0xFFFE || h > 0xFFFE)
    return 2;
  // The overlap in each image's own coordinates: its rows and columns are counted in i32 there.
  auto addressable = [&](const ImageRect* r) {
    const int64_t l = int64_t{overlap->left} - r->left, t = int64_t{overlap->top} - r->top;
    // Both corners are tested in 64 bits, so the offsets and sums formed later in 32 bits cannot
    // overflow.
    return l > INT32_MIN && t > INT32_MIN && l + w <= INT32_MAX && t + h <= INT32_MAX;
  };
  if (!addressable(rectA) || !addressable(rectB)) return 2;
  if (const int32_t code = Progress(b, progressStart)) return code;
  *mid = e->pfnProgress ? progressStart + (progressEnd - progressStart) / 10 : progressStart;
  b->horizontalSweep = horizontalSweep;
  b->overlapWidth = static_cast<int32_t>(w);
  b->overlapHeight = static_cast<int32_t>(h);
  // With the overlap starting at 500 and image B placed at 480, overlapB starts at column 20 of B.
  b->overlapA = *overlap;
  RSE_SRMOffsetRect(&b->overlapA, -rectA->left, -rectA->top);
  b->overlapB = *overlap;
  RSE_SRMOffsetRect(&b->overlapB, -rectB->left, -rectB->top);
  return -1;
}

// The face-free cost map, transposed for a vertical sweep (sizes exchanged); null for no memory.
uint16_t* PlainCostMap(DeghostBlend* b) {
  uint16_t* cost = Alloc<uint16_t>(b, uint64_t(b->overlapWidth) * b->overlapHeight);
  if (!cost) return nullptr;
  b->facePass = 0;
  DBMBuildCostMap(cost, b);
  // The caller sees rows along the seam for both sweeps and owns the returned map.
  if (!b->horizontalSweep) {
    if (!DBMTransposeCost(cost, b)) {
      Free(b, cost);
      return nullptr;
    }
    const int32_t t = b->overlapWidth;
    b->overlapWidth = b->overlapHeight;
    b->overlapHeight = t;
  }
  return cost;
}

// Band of half width h on the searched map, then the blend over mid .. end and the end report.
int32_t BandAndBlend(DeghostBlend* b, uint16_t* cost, int32_t h, int32_t mid, int32_t progressEnd) {
  // Takes over the cost map and frees it on every path. The limits are those of DBMFindSeam: at
  // least 32 seam rows and a half width of 16.
  if (!b->seam || b->seam[0] < 34 || h <= 15) {
    Free(b, cost);
    return 0;
  }
  b->bandHalfWidth = h;
  b->bandWidth = 2 * h;
  b->bandRows = b->seam[0] - 2;
  int32_t code = DBMBuildSeamBand(cost, b);
  Free(b, cost);
  if (!code) code = Progress(b, mid);
  if (!code) code = DBMMultiBandBlend(b, mid, progressEnd);
  if (!code) code = Progress(b, progressEnd);
  return code;
}

}  // namespace

extern "C" {

LUMI_API int32_t DBMDeghostBlendRun_Wider(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA,
                                          const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                          int32_t progressEnd) {
  int32_t mid = 0;
  int32_t code = RunSetUp(b, overlap, rectA, rectB, horizontalSweep, progressStart, progressEnd, &mid);
  if (code >= 0) return code;
  uint16_t* cost = PlainCostMap(b);
  if (!cost) return 4;
  code = Progress(b, progressStart + ((mid - progressStart) >> 1));
  if (!code) code = DBMSearchSeam(cost, b);
  if (!code) {
    int32_t h = (b->overlapWidth - 1) / 2;
    // Up to 128 cells on either side, against 32 in the standard run; a width of 200 gives 99.
    // Faces are not considered here.
    if (h > 128) h = 128;
    code = BandAndBlend(b, cost, h, mid, progressEnd);
  } else {
    // BandAndBlend frees the map on the other path, so it must be freed here and not after the
    // branch.
    Free(b, cost);
  }
  RSE_DBMReleaseDeghostBlend(b, Pool(b));
  return code;
}

LUMI_API int32_t DBMDeghostBlendRun_Linear(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA,
                                           const ImageRect* rectB, int32_t horizontalSweep, int32_t progressStart,
                                           int32_t progressEnd) {
  int32_t mid = 0;
  int32_t code = RunSetUp(b, overlap, rectA, rectB, horizontalSweep, progressStart, progressEnd, &mid);
  if (code >= 0) return code;
  // Runs the search and the band but no blend, so the images are not changed. The release drops
  // the seam and band blocks, while plain fields such as seamBounds stay set.
  code = DBMFindSeam(b, progressStart, mid);
  if (code == 0 && b->seam) code = Progress(b, progressEnd);
  RSE_DBMReleaseDeghostBlend(b, Pool(b));
  return code;
}

LUMI_API int32_t RSE_DBMDeghostBlendRun_MiddlePath(DeghostBlend* b, const ImageRect* overlap, const ImageRect* rectA,
                                                   const ImageRect* rectB, int32_t horizontalSweep,
                                                   int32_t progressStart, int32_t progressEnd) {
  int32_t mid = 0;
  int32_t code = RunSetUp(b, overlap, rectA, rectB, horizontalSweep, progressStart, progressEnd, &mid);
  if (code >= 0) return code;
  uint16_t* cost = PlainCostMap(b);
  if (!cost) return 4;
  // A thirty-second of the width is enough coverage here, against an eighth in the cost search.
  const int32_t W = b->overlapWidth, H = b->overlapHeight, t = W >> 5;
  int32_t first = -1, last = -1;
  for (int32_t y = 0; y < H && first < 0; ++y)
    if (Covered(cost + size_t(y) * W, W) >= t) first = y;
  for (int32_t y = H - 1; y >= 0 && last < 0; --y)
    if (Covered(cost + size_t(y) * W, W) >= t) last = y;
  if (first < 0 || first >= last) {
    Free(b, cost);
    RSE_DBMReleaseDeghostBlend(b, Pool(b));
    return 0;
  }
  b->seam = Alloc<uint16_t>(b, uint64_t(H) + 2);
  if (!b->seam) {
    Free(b, cost);
    return 4;
  }
  // Same layout as DBMSearchSeam produces, so the band and blend steps read both kinds of seam
  // alike.
  b->seam[0] = static_cast<uint16_t>(last - first + 3);
  b->seam[1] = static_cast<uint16_t>(last);
  for (int32_t y = last; y >= first; --y) {
    const uint16_t* row = cost + size_t(y) * W;
    // First and last covered column of the row; the seam goes halfway between them, so 20 and 120
    // give 70. Gaps inside are ignored, and a row without coverage takes the middle of the map.
    int32_t a = -1, z = -1;
    for (int32_t x = 0; x < W; ++x)
      if (row[x] != kUncovered) {
        if (a < 0) a = x;
        z = x;
      }
    b->seam[2 + (last - y)] = static_cast<uint16_t>(a < 0 ? W / 2 : (a + z) / 2);
  }
  // The band stays inside the overlap however wide the rule makes it.
  int32_t h = W / 4 > 128 ? W / 4 : 128;
  // A width of 1000 gives 250, 400 gives 128, and 200 would give 128 but is held to 99.
  if (h > (W - 1) / 2) h = (W - 1) / 2;
  code = BandAndBlend(b, cost, h, mid, progressEnd);
  RSE_DBMReleaseDeghostBlend(b, Pool(b));
  return code;
}

}  // extern "C"

extern "C" {

// Laplacian levels of one side, as a task of its own: levels A for side 1, else levels B.
LUMI_API void DBMStartupLaplacePyramid_MT_run(DBMLaplaceTask* task) {
  if (!task) return;
  DeghostBlend* b = task->blend;
  // Counts as failed until the last level is done, so every early return below reports 4.
  task->result = 4;
  if (!b) return;
  void** levels = task->side == 1 ? b->pyramidA : b->pyramidB;
  if (!levels) return;
  // Expects the smoothed levels to be built already. For chroma planes the work starts one level
  // further, with sizes halved, as in DBMMultiBandBlend.
  int32_t start = 1, W = b->bandWidth, H = b->bandRows;
  if (b->planeIndex >= 1) {
    start = 2;
    W >>= 1;
    H >>= 1;
  }
  // Fine to coarse, because a level must still be smoothed when it is expanded for the one before
  // it.
  for (int32_t k = start; k < b->levelCount; ++k) {
    if (!levels[k - 1] || !levels[k]) return;
    if (DBMSubtractExpanded16(static_cast<uint16_t*>(levels[k - 1]), static_cast<const uint16_t*>(levels[k]), W, H,
                              b) != 0)
      return;
    W >>= 1;
    H >>= 1;
  }
  task->result = 0;
}

}  // extern "C"
