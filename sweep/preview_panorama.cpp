// Kept frames into the in-engine preview panorama, and the progress its coverage gives.
#include <cmath>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "kept_frames.h"

namespace {

// Codes of a frame whose overlap does not fit: the refined overlap runs past the covered part
// in the sweep direction, falls back before it, or the rectangles do not fit at all.
constexpr int32_t kOverlapPastCover = 0x7104;
constexpr int32_t kOverlapBeforeCover = 0x7106;
constexpr int32_t kOverlapMisfit = 0x7107;
// Steps beyond this cannot overlap anything and would only risk overflowing the arithmetic.
constexpr int32_t kStepLimit = 1 << 24;

CaptureUnit* UnitOf(LumisweepParameter* sweep, int32_t d) { return &sweep->units[(d == 0 || d == 2) ? 1 : 0]; }

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t Wd(const ImageRect& r) { return r.right - r.left; }
int32_t Ht(const ImageRect& r) { return r.bottom - r.top; }

bool Within(const ImageRect& r, int32_t l, int32_t t, int32_t rt, int32_t b) {
  return r.left >= l && r.top >= t && r.right <= rt && r.bottom <= b && r.left <= r.right && r.top <= r.bottom;
}

// One paste under way. Rectangles in the half are in the paste's coordinates: counted back
// from the far edge for directions 1 and 3 (-PW..0 or -PH..0); (ox, oy) turns them into
// coordinates of the half's own record.
struct Paste {
  SweepStitchParameter* rec;
  CaptureUnit* unit;
  const ImageMatrix* image;
  const ImageRect* crop;
  ImageMatrix* half;  // the half at its own origin
  int32_t ox, oy;
  int32_t d;
  int32_t dx, dy;
  int32_t w, h, pw, ph;
  TaskEngine* engine;
  bool placed;  // the placement step has run
};

ImageRect InHalf(const Paste& p, const ImageRect& r) {
  return {r.left + p.ox, r.top + p.oy, r.right + p.ox, r.bottom + p.oy};
}
bool FitsImage(const Paste& p, const ImageRect& s) { return Within(s, 0, 0, p.w, p.h); }
bool FitsHalf(const Paste& p, const ImageRect& r) { return Within(InHalf(p, r), 0, 0, p.pw, p.ph); }

// ---- overlap prediction along the sweep ----

int32_t NLS_OverlapGeometry_Right(ImageRect* s, ImageRect* d, int32_t dx, int32_t w) {
  s->right = Min(s->right - dx, w);
  d->left = Max(d->right - Wd(*s), 0);
  return RES_OK;
}

int32_t NLS_OverlapGeometry_Left(ImageRect* s, ImageRect* d, int32_t dx) {
  s->left = Max(s->left - dx, 0);
  d->right = Min(d->left + Wd(*s), 0);
  return RES_OK;
}

int32_t NLS_OverlapGeometry_Down(ImageRect* s, ImageRect* d, int32_t dy, int32_t h) {
  s->bottom = Min(s->bottom + dy, h);
  d->top = Max(d->bottom - Ht(*s), 0);
  return RES_OK;
}

int32_t NLS_OverlapGeometry_Up(ImageRect* s, ImageRect* d, int32_t dy) {
  s->top = Max(s->top + dy, 0);
  d->bottom = Min(d->top + Ht(*s), 0);
  return RES_OK;
}

// Pyramid levels of an overlap n long, and the length cut to n' x 2^(L - 1) with n' at most
// `limit`, so that every level halves exactly.
int32_t CutToLevels(int32_t n, int32_t limit, int32_t* levels) {
  int32_t l = 1;
  while (n > limit) {
    n >>= 1;
    ++l;
  }
  *levels = l;
  return n < 0 ? n : n << (l - 1);
}

// Centres the overlap on the part both frames share and cuts its width for the pyramids.
// anchorRight: the destination follows the source's right edge (direction 1).
int32_t NLS_FitOverlapWidth(ImageRect* s, ImageRect* d, int32_t dx, int32_t w, int32_t maxWidth, bool anchorRight,
                            int32_t* levels) {
  s->left = Max(Min(s->left, w), 0);
  s->right = Max(Min(s->right, w), 0);
  const int32_t oldLeft = s->left, oldRight = s->right;
  const int32_t c = (w - dx) / 2;
  const int32_t hw = Min(Min(c - s->left, s->right - c), maxWidth / 2);
  s->left = ((c - hw) / 2) * 2;
  s->right = ((s->left + 2 * hw) / 2) * 2;
  const int32_t n = Wd(*s);
  if (n < 0 && !anchorRight) return RES_INVALID_ARG;
  const int32_t width = CutToLevels(n, 16, levels);
  s->right = s->left + width;
  if (anchorRight) {
    d->right += s->right - oldRight;
    d->left = d->right - width;
  } else {
    d->left += s->left - oldLeft;
    d->right = d->left + width;
  }
  return RES_OK;
}

// The same on rows; a negative overlap is left to the check that follows.
int32_t NLS_FitOverlapHeight(ImageRect* s, ImageRect* d, int32_t dy, int32_t h, int32_t maxHeight, bool anchorBottom,
                             int32_t* levels) {
  const int32_t oldTop = s->top, oldBottom = s->bottom;
  const int32_t c = (h + dy) / 2;
  const int32_t hh = Min(Min(c - s->top, s->bottom - c), maxHeight / 2);
  s->top = ((c - hh) / 2) * 2;
  s->bottom = ((s->top + 2 * hh) / 2) * 2;
  const int32_t height = CutToLevels(Ht(*s), 18, levels);
  s->bottom = s->top + height;
  if (anchorBottom) {
    d->bottom += s->bottom - oldBottom;
    d->top = d->bottom - height;
  } else {
    d->top += s->top - oldTop;
    d->bottom = d->top + height;
  }
  return RES_OK;
}

// ---- overlap across the sweep ----

void AcrossRows(ImageRect* s, ImageRect* d, const ImageRect& p, const ImageRect& q, int32_t dy, int32_t h) {
  d->top = p.top;
  d->bottom = p.bottom;
  s->top = q.top + dy;
  if (dy < 0 && q.top < -dy) {
    // The frame's top would leave the image.
    d->top = p.top - q.top - dy;
    s->top = 0;
  } else if (dy >= 0 && q.bottom + dy > h) {
    d->bottom = p.bottom + (h - q.bottom - dy);
  }
  s->bottom = s->top + Ht(*d);
}

void AcrossColumns(ImageRect* s, ImageRect* d, const ImageRect& p, const ImageRect& q, int32_t dx, int32_t w) {
  d->left = p.left;
  d->right = p.right;
  if (dx < 0 && q.right - dx > w) {
    d->right = p.right + (w - q.right + dx);
    s->left = q.left - dx;
  } else if (dx >= 0 && q.left < dx) {
    d->left = p.left + (dx - q.left);
    s->right = s->left + (q.right - dx);
  } else {
    s->left = q.left - dx;
    s->right = q.right - dx;
  }
}

// Both rectangles the same non-negative size, inside the tracking image across the sweep,
// and (beyond what the geometry promises) wholly inside the image and the half.
int32_t CheckOverlap(const Paste& p, const ImageRect& s, const ImageRect& d) {
  if (Wd(s) < 0 || Ht(s) < 0 || Wd(d) < 0 || Ht(d) < 0 || Wd(s) != Wd(d) || Ht(s) != Ht(d)) return kOverlapMisfit;
  if (p.d <= 1) {
    if (d.top < 0 || d.bottom > p.h || s.top < 0 || s.bottom > p.h) return kOverlapMisfit;
  } else {
    if (d.left < 0 || d.right > p.w || s.left < 0 || s.right > p.w) return kOverlapMisfit;
  }
  if (!FitsImage(p, s) || !FitsHalf(p, d)) return kOverlapMisfit;
  return RES_OK;
}

// ---- refinement by pyramid matching ----

int32_t NLS_RefineOverlapOffset(const Paste& p, const ImageRect& s, const ImageRect& d, int32_t levels, int32_t* rx,
                                int32_t* ry) {
  *rx = *ry = 0;
  if (levels < 2) return RES_OK;
  if (!FitsImage(p, s) || !FitsHalf(p, d)) return kOverlapMisfit;
  MemHandle mem = p.rec->memHandle;
  const size_t bytes = sizeof(ImageMatrix*) * (size_t)levels;
  ImagePyramid a = (ImagePyramid)MMemAlloc(mem, bytes);
  ImagePyramid b = a ? (ImagePyramid)MMemAlloc(mem, bytes) : nullptr;
  int32_t rc = RES_NO_MEMORY;
  if (b) {
    MMemSet(a, 0, bytes);
    MMemSet(b, 0, bytes);
    const int32_t w = Wd(d), h = Ht(d), last = levels - 1;
    const ImageRect dh = InHalf(p, d);
    rc = NLS_MPL_AllocPyramid2x2(a, w, h, w, 1, last, PIXFMT_GRAY, 4, 2, 4, mem);
    if (rc == RES_OK) rc = NLS_MPL_AllocPyramid2x2(b, w, h, w, 1, last, PIXFMT_GRAY, 4, 2, 4, mem);
    if (rc == RES_OK) rc = NLS_MPL_LuminanceScaleMatrix_Pow2(p.half, &dh, a[1], mem);
    if (rc == RES_OK) rc = NLS_MPL_LuminanceScaleMatrix_Pow2(p.image, &s, b[1], mem);
    if (rc == RES_OK && last >= 2) rc = NLS_MPL_InitializePyramid2x2(a[1], a, 2, last, mem);
    if (rc == RES_OK && last >= 2) rc = NLS_MPL_InitializePyramid2x2(b[1], b, 2, last, mem);
    int32_t mx = 0, my = 0;
    if (rc == RES_OK) rc = NLS_MPL_PyramidMatch(a, b, 1, last, &mx, &my, p.d, nullptr, 2, mem, p.engine);
    if (rc == RES_OK) {
      // Level 1 to tracking pixels, rows turned upward.
      *rx = 2 * mx;
      *ry = -2 * my;
    }
    NLS_MPL_ReleasePyramid(mem, a, 0, last);
    NLS_MPL_ReleasePyramid(mem, b, 0, last);
  }
  MMemFree(mem, b);
  MMemFree(mem, a);
  return rc;
}

// ---- the refined overlap ----

void MoveAcrossRows(ImageRect* s, ImageRect* d, int32_t ry, int32_t h) {
  if (ry < 0 && -ry > s->top) {
    d->top = d->top - s->top - ry;
    s->top = 0;
    s->bottom += ry;
  } else if (ry >= 0 && h - s->bottom < ry) {
    d->bottom += h - s->bottom - ry;
    s->top += ry;
    s->bottom = h;
  } else {
    s->top += ry;
    s->bottom += ry;
  }
}

void MoveAcrossColumns(ImageRect* s, ImageRect* d, int32_t rx, int32_t w) {
  if (rx < 0 && -rx > w - s->right) {
    d->right += w - s->right + rx;
    s->left -= rx;
    s->right = w;
  } else if (rx >= 0 && s->left < rx) {
    d->left += rx - s->left;
    s->left = 0;
    s->right -= rx;
  } else {
    s->left -= rx;
    s->right -= rx;
  }
}

void Shift(ImageRect* r, int32_t x, int32_t y) {
  r->left += x;
  r->right += x;
  r->top += y;
  r->bottom += y;
}

// The overlap must stay inside the covered part along the sweep.
int32_t NLS_ApplyOverlapRefinement(const Paste& p, ImageRect* s, ImageRect* d, const ImageRect& c, int32_t rx,
                                   int32_t ry) {
  switch (p.d) {
    case 0:
      if (rx >= 0) {
        if (d->left + rx > c.right) return kOverlapPastCover;
        if (d->right + rx > c.right) {
          s->right -= d->right + rx - c.right;
          d->left += rx;
          d->right = c.right;
        } else {
          Shift(d, rx, 0);
        }
      } else {
        if (d->left + rx < c.left || d->right + rx < c.left) return kOverlapPastCover;
        Shift(d, rx, 0);
      }
      MoveAcrossRows(s, d, ry, p.h);
      break;
    case 1:
      if (rx < 0) {
        if (d->right + rx < c.left) return kOverlapPastCover;
        if (d->left + rx < c.left) {
          s->left += c.left - (d->left + rx);
          d->right += rx;
          d->left = c.left;
        } else {
          Shift(d, rx, 0);
        }
      } else {
        if (d->right + rx > c.right || d->left + rx > c.right) return kOverlapBeforeCover;
        Shift(d, rx, 0);
      }
      MoveAcrossRows(s, d, ry, p.h);
      break;
    case 2:
      // Rows count downwards, the refinement upwards.
      if (ry < 0) {
        if (d->top - ry > c.bottom) return kOverlapPastCover;
        if (d->bottom - ry > c.bottom) {
          s->bottom -= d->bottom - ry - c.bottom;
          d->top -= ry;
          d->bottom = c.bottom;
        } else {
          Shift(d, 0, -ry);
        }
      } else {
        if (d->top - ry < c.top || d->bottom - ry < c.top) return kOverlapBeforeCover;
        Shift(d, 0, -ry);
      }
      MoveAcrossColumns(s, d, rx, p.w);
      break;
    default:
      if (ry >= 0) {
        if (d->bottom - ry < c.top) return kOverlapPastCover;
        if (d->top - ry < c.top) {
          s->top += c.top - (d->top - ry);
          d->bottom -= ry;
          d->top = c.top;
        } else {
          Shift(d, 0, -ry);
        }
      } else {
        if (d->bottom - ry > c.bottom || d->top - ry > c.bottom) return kOverlapBeforeCover;
        Shift(d, 0, -ry);
      }
      MoveAcrossColumns(s, d, rx, p.w);
      break;
  }
  return RES_OK;
}

// ---- blend band ----

int32_t BandOf(int32_t n, int32_t limit, int32_t mask, int32_t* excess) {
  if (n <= limit) {
    *excess = 0;
    return n & mask;
  }
  *excess = n - (limit & mask);
  return limit & mask;
}

// Narrows the overlap to the band that is cross-faded, clipped to the half, and refuses a
// frame whose copy would be too short across the sweep.
int32_t NLS_CutBlendBand(const Paste& p, ImageRect* s, ImageRect* d) {
  const SweepStitchParameter* r = p.rec;
  int32_t excess = 0;
  if (p.d <= 1) {
    const int32_t band = BandOf(Wd(*s), r->blendWidth, ~3, &excess);
    const int32_t oldLeft = s->left;
    s->left = (s->left + excess / 2 + 3) & ~3;
    s->right = Min(s->right & ~3, s->left + band);
    d->left += s->left - oldLeft;
    d->right = d->left + Wd(*s);
    if (Ht(*s) & 1) {
      s->bottom -= 1;
      d->bottom -= 1;
    }
    if (p.d == 0) {
      if (d->left < 0) {
        d->left = 0;
        s->left = s->right - (d->right & ~3);
      }
      if (d->right > p.pw) {
        d->right = p.pw;
        s->right = s->left + ((p.pw - d->left) & ~3);
      }
    } else {
      if (d->right > 0) {
        d->right = 0;
        s->right = s->left + (-d->left & ~3);
      }
      if (d->left < -p.pw) {
        d->left = -p.pw;
        s->left = s->right - ((d->right + p.pw) & ~3);
      }
    }
    if (Ht(*d) < r->minOverlapHeight) {
      // Rows the copy of the new frame would write.
      const int32_t top = s->top < d->top ? (d->top - s->top) & ~1 : 0;
      const int32_t bottom = p.h - s->bottom <= p.h - d->bottom ? (d->bottom + p.h - s->bottom) & ~1 : p.h;
      if (bottom - top < r->minOverlapHeight) return kOverlapMisfit;
    }
  } else {
    const int32_t band = BandOf(Ht(*s), r->blendHeight, ~1, &excess);
    const int32_t oldTop = s->top;
    s->top = (s->top + excess / 2 + 1) & ~1;
    s->bottom = Min(s->bottom & ~1, s->top + band);
    d->top += s->top - oldTop;
    d->bottom = d->top + Ht(*s);
    if (p.d == 2) {
      if (d->top < 0) {
        d->top = 0;
        s->top = s->bottom - (d->bottom & ~1);
      }
      if (d->bottom > p.ph) {
        d->bottom = p.ph;
        s->bottom = s->top + ((p.ph - d->top) & ~1);
      }
    } else {
      if (d->bottom > 0) {
        d->bottom = 0;
        s->bottom = s->top + (-d->top & ~1);
      }
      if (d->top < -p.ph) {
        d->top = -p.ph;
        s->top = s->bottom - ((d->bottom + p.ph) & ~1);
      }
    }
    if (Wd(*d) < r->minOverlapWidth) {
      const int32_t left = s->left < d->left ? (d->left - s->left) & ~1 : 0;
      const int32_t right = p.w - s->right <= p.w - d->right ? (d->right + p.w - s->right) & ~1 : p.w;
      if (right - left < r->minOverlapWidth) return kOverlapMisfit;
    }
  }
  if (s->left > s->right || s->top > s->bottom || d->left > d->right || d->top > d->bottom) return kOverlapMisfit;
  return RES_OK;
}

// The cross-faded band, held apart until the new frame has been copied into the half: the
// tracking image is only read, and the band survives the copy in every direction. Its
// pixels start at (x0, y0), the parity of the band's corner in the half, so that chroma
// pairs and packed groups line up with the half's.
struct Band {
  ImageMatrix m;
  ImageRect r;
};

void ReleaseBand(Band* b, MemHandle mem) {
  if (b->m.plane[0]) NLS_MPL_ReleasePixelBuffer(&b->m, mem);
}

// The band ramps from the covered part into the new frame: for directions 0 and 2 the half
// comes first (left or top), for 1 and 3 the new frame does.
int32_t NLS_BlendIntoPanorama(const Paste& p, const ImageRect& s, const ImageRect& d, Band* band) {
  if (!FitsImage(p, s) || !FitsHalf(p, d)) return kOverlapMisfit;
  const int32_t w = Min(Wd(s), Wd(d)), h = Min(Ht(s), Ht(d));
  if (w <= 0 || h <= 0) return RES_OK;
  const ImageRect dh = InHalf(p, d);
  const int32_t x0 = dh.left & 1, y0 = dh.top & 1;
  MemHandle mem = p.rec->memHandle;
  const int32_t bw = (x0 + w + 1) & ~1, bh = (y0 + h + 1) & ~1;
  int32_t rc = NLS_MPL_InitializeMatrix(&band->m, p.image->format, bw, bh, bw, nullptr, 1, 1, mem);
  if (rc != RES_OK) {
    ReleaseBand(band, mem);
    return rc;
  }
  band->r = {x0, y0, x0 + w, y0 + h};
  const ImageRect sb = {s.left, s.top, s.left + w, s.top + h};
  const ImageRect db = {dh.left, dh.top, dh.left + w, dh.top + h};
  rc = NLS_MPL_ScanMatrixToMatrix(p.image, &sb, &band->m, &band->r, p.engine);
  ImageMatrix view = band->m;
  if (rc == RES_OK) rc = NLS_MPL_ResetMatrixByRect(&view, &band->r);
  if (rc == RES_OK) {
    if (p.d == 0 || p.d == 2)
      rc = NLS_MPL_LinearBlend(p.half, &band->m, &db, &band->r, &view, (uint32_t)p.d, 0, mem);
    else
      rc = NLS_MPL_LinearBlend(&band->m, p.half, &band->r, &db, &view, (uint32_t)p.d, 0, mem);
  }
  if (rc != RES_OK) ReleaseBand(band, mem);
  return rc;
}

// The band reaches the half only where the copy of the new frame went, as the new frame's
// own pixels would.
int32_t PutBand(const Paste& p, const ImageRect& d, const Band& band) {
  if (!band.m.plane[0]) return RES_OK;
  const ImageRect& c = p.rec->copyRect;
  const ImageRect in = {Max(d.left, c.left), Max(d.top, c.top), Min(d.left + Wd(band.r), c.right),
                        Min(d.top + Ht(band.r), c.bottom)};
  if (in.left >= in.right || in.top >= in.bottom) return RES_OK;
  const ImageRect from = {band.r.left + in.left - d.left, band.r.top + in.top - d.top,
                          band.r.left + in.right - d.left, band.r.top + in.bottom - d.top};
  const ImageRect to = InHalf(p, in);
  if (!Within(to, 0, 0, p.pw, p.ph)) return kOverlapMisfit;
  return NLS_MPL_ScanMatrixToMatrix(&band.m, &from, p.half, &to, p.engine);
}

// ---- copy of the rest of the new frame ----

int32_t ScanInto(Paste& p, const ImageRect& src, const ImageRect& dst) {
  if (!FitsImage(p, src) || !FitsHalf(p, dst) || Wd(src) != Wd(dst) || Ht(src) != Ht(dst)) return kOverlapMisfit;
  p.rec->copyRect = dst;
  const ImageRect dh = InHalf(p, dst);
  return NLS_MPL_ScanMatrixToMatrix(p.image, &src, p.half, &dh, p.engine);
}

// Columns of the frame over its full height as it maps into the half (rows are the half's own).
int32_t NLS_CopyFrameColumns(Paste& p, const ImageRect& s, const ImageRect& d) {
  int32_t halfTop, imageTop, halfBottom;
  if (s.top < d.top) {
    halfTop = d.top - s.top;
    imageTop = 0;
  } else {
    halfTop = 0;
    imageTop = s.top - d.top;
  }
  if (p.h - s.bottom > p.ph - d.bottom)
    halfBottom = p.ph;
  else
    halfBottom = d.bottom + (p.h - s.bottom);
  const int32_t rows = (halfBottom - halfTop) & ~1;
  return ScanInto(p, {s.left, imageTop, s.right, imageTop + rows}, {d.left, halfTop, d.right, halfTop + rows});
}

int32_t NLS_CopyFrameRows(Paste& p, const ImageRect& s, const ImageRect& d) {
  int32_t halfLeft, imageLeft, halfRight;
  if (s.left < d.left) {
    halfLeft = d.left - s.left;
    imageLeft = 0;
  } else {
    halfLeft = 0;
    imageLeft = s.left - d.left;
  }
  if (p.w - s.right > p.pw - d.right)
    halfRight = p.pw;
  else
    halfRight = d.right + (p.w - s.right);
  const int32_t cols = (halfRight - halfLeft) & ~1;
  return ScanInto(p, {imageLeft, s.top, imageLeft + cols, s.bottom}, {halfLeft, d.top, halfLeft + cols, d.bottom});
}

// From the band to the crop's far edge, cut at the half's end.
int32_t NLS_CopyNewFramePart(Paste& p, ImageRect* s, ImageRect* d) {
  switch (p.d) {
    case 0:
      s->right = p.crop->right;
      if (d->left + Wd(*s) > p.pw) s->right = p.pw - d->left + s->left;
      d->right = d->left + Wd(*s);
      return NLS_CopyFrameColumns(p, *s, *d);
    case 1:
      s->left = p.crop->left;
      if (d->right + (s->left - s->right) < -p.pw) s->left = s->right - (p.pw + d->right);
      d->left = d->right + (s->left - s->right);
      return NLS_CopyFrameColumns(p, *s, *d);
    case 2:
      s->bottom = p.crop->bottom;
      if (d->top + Ht(*s) > p.ph) s->bottom = p.ph - d->top + s->top;
      d->bottom = d->top + Ht(*s);
      return NLS_CopyFrameRows(p, *s, *d);
    default:
      s->top = p.crop->top;
      if (d->bottom + (s->top - s->bottom) < -p.ph) s->top = s->bottom - (p.ph + d->bottom);
      d->top = d->bottom + (s->top - s->bottom);
      return NLS_CopyFrameRows(p, *s, *d);
  }
}

// ---- one paste ----

// Everything after the overlap prediction, shared by the four directions.
int32_t FinishPaste(Paste& p, ImageRect s, ImageRect d, int32_t levels) {
  SweepStitchParameter* r = p.rec;
  const ImageRect cover = r->coverRect;
  int32_t rc = CheckOverlap(p, s, d);
  if (rc != RES_OK) return rc;
  int32_t rx = 0, ry = 0;
  if ((rc = NLS_RefineOverlapOffset(p, s, d, levels, &rx, &ry)) != RES_OK) return rc;
  p.unit->placeX += p.dx + rx;
  p.unit->placeY += p.dy + ry;
  p.placed = true;
  if ((rc = NLS_ApplyOverlapRefinement(p, &s, &d, cover, rx, ry)) != RES_OK) return rc;
  if ((rc = NLS_CutBlendBand(p, &s, &d)) != RES_OK) return rc;
  Band band = {};
  if ((rc = NLS_BlendIntoPanorama(p, s, d, &band)) != RES_OK) return rc;
  const ImageRect bandDst = d;
  rc = NLS_CopyNewFramePart(p, &s, &d);
  if (rc == RES_OK) rc = PutBand(p, bandDst, band);
  ReleaseBand(&band, r->memHandle);
  if (rc != RES_OK) return rc;
  if (p.d <= 1) {
    r->srcRect.top = s.top;
    r->srcRect.bottom = s.bottom;
    r->coverRect.top = bandDst.top;
    r->coverRect.bottom = bandDst.bottom;
    if (p.d == 0)
      r->coverRect.right = d.right;
    else
      r->coverRect.left = d.left;
  } else {
    r->srcRect.left = s.left;
    r->srcRect.right = s.right;
    r->coverRect.left = bandDst.left;
    r->coverRect.right = bandDst.right;
    if (p.d == 2)
      r->coverRect.bottom = d.bottom;
    else
      r->coverRect.top = d.top;
  }
  return RES_OK;
}

int32_t NLS_AddFrameToHalf_Right(Paste& p) {
  ImageRect s = *p.crop, d = p.rec->coverRect;
  int32_t levels = 1;
  NLS_OverlapGeometry_Right(&s, &d, p.dx, p.w);
  int32_t rc = NLS_FitOverlapWidth(&s, &d, p.dx, p.w, p.rec->maxOverlapWidth, false, &levels);
  if (rc != RES_OK) return rc;
  AcrossRows(&s, &d, p.rec->coverRect, p.rec->srcRect, p.dy, p.h);
  return FinishPaste(p, s, d, levels);
}

int32_t NLS_AddFrameToHalf_Left(Paste& p) {
  ImageRect s = *p.crop, d = p.rec->coverRect;
  int32_t levels = 1;
  NLS_OverlapGeometry_Left(&s, &d, p.dx);
  NLS_FitOverlapWidth(&s, &d, p.dx, p.w, p.rec->maxOverlapWidth, true, &levels);
  AcrossRows(&s, &d, p.rec->coverRect, p.rec->srcRect, p.dy, p.h);
  return FinishPaste(p, s, d, levels);
}

int32_t NLS_AddFrameToHalf_Down(Paste& p) {
  ImageRect s = *p.crop, d = p.rec->coverRect;
  int32_t levels = 1;
  NLS_OverlapGeometry_Down(&s, &d, p.dy, p.h);
  NLS_FitOverlapHeight(&s, &d, p.dy, p.h, p.rec->maxOverlapHeight, false, &levels);
  AcrossColumns(&s, &d, p.rec->coverRect, p.rec->srcRect, p.dx, p.w);
  return FinishPaste(p, s, d, levels);
}

int32_t NLS_AddFrameToHalf_Up(Paste& p) {
  ImageRect s = *p.crop, d = p.rec->coverRect;
  int32_t levels = 1;
  NLS_OverlapGeometry_Up(&s, &d, p.dy);
  NLS_FitOverlapHeight(&s, &d, p.dy, p.h, p.rec->maxOverlapHeight, true, &levels);
  AcrossColumns(&s, &d, p.rec->coverRect, p.rec->srcRect, p.dx, p.w);
  return FinishPaste(p, s, d, levels);
}

int32_t PasteFrame(Paste& p) {
  const ImageMatrix* im = p.image;
  // The half is made in the tracking image's format; anything else cannot be blended into it.
  if (im->format != p.half->format || im->width <= 0 || im->height <= 0 || !im->plane[0]) return RES_INVALID_ARG;
  if (!Within(*p.crop, 0, 0, im->width, im->height)) return RES_INVALID_ARG;
  if (p.dx > kStepLimit || p.dx < -kStepLimit || p.dy > kStepLimit || p.dy < -kStepLimit) return kOverlapMisfit;
  switch (p.d) {
    case 0: return NLS_AddFrameToHalf_Right(p);
    case 1: return NLS_AddFrameToHalf_Left(p);
    case 2: return NLS_AddFrameToHalf_Down(p);
    default: return NLS_AddFrameToHalf_Up(p);
  }
}

}  // namespace

LUMI_API int32_t NLS_AddMiddleImageToBuffer(SweepStitchParameter* record, LumisweepParameter* sweep,
                                            ImageMatrix* image, const ImageRect* crop, const int32_t* step,
                                            const ImageMatrix* full, float fullScale, TaskEngine* taskEngine) {
  if (!record || !sweep || !image || !crop || !step) return RES_INVALID_ARG;
  const int32_t d = record->direction;
  if (d < 0 || d > 3) return RES_OK;
  CaptureUnit* u = UnitOf(sweep, d);
  if (!u->panorama) return RES_INVALID_ARG;
  ImageMatrix* half = u->panorama;
  const ImageMatrix origin = *half;
  const int32_t pw = half->width, ph = half->height;
  // The record works on the unit's rectangles from the start, so that the copy back at the
  // end never brings in another unit's.
  u->direction = d;
  record->srcRect = u->srcRect;
  record->coverRect = u->coverRect;
  int32_t rc = RES_OK;
  // Halves growing left or up are worked on from their far edge.
  if (d == 1) rc = NLS_MPL_ResetPixelStartPointer(half, pw, 0);
  if (d == 3) rc = NLS_MPL_ResetPixelStartPointer(half, 0, ph);
  if (rc == RES_OK && !u->full) {
    const bool buffer = !(sweep->flags & NLS_FLAG_HOST_CAPTURE);
    const int32_t fromX = u->placeX, fromY = u->placeY;
    if (buffer) rc = NLS_LumisweepAddFrameToBuffer(full, u, fullScale);
    if (rc == RES_OK) {
      ImageMatrix real = origin;
      Paste p = {record, u,  image, crop, &real, d == 1 ? pw : 0, d == 3 ? ph : 0, d, step[0], step[1],
                 image->width, image->height, pw, ph, taskEngine, false};
      rc = PasteFrame(p);
      if (buffer) {
        // The slot already holds this frame: it carries the placement the paste found, or,
        // when the paste stopped before placing it, the placement the step predicts.
        float x = (float)u->placeX, y = (float)u->placeY;
        if (rc != RES_OK && !p.placed) {
          x = (float)((int64_t)fromX + step[0]);
          y = (float)((int64_t)fromY + step[1]);
        }
        u->slot.offsetX = (int32_t)std::lrint(x * fullScale);
        u->slot.offsetY = (int32_t)std::lrint(y * fullScale);
      }
    }
  }
  // Back to the half's own origin, exactly as it was.
  *half = origin;
  u->srcRect = record->srcRect;
  u->coverRect = record->coverRect;
  const ImageRect& c = u->coverRect;
  if ((d == 0 && c.right >= pw) || (d == 1 && -c.left >= pw) || (d == 2 && c.bottom >= ph) ||
      (d == 3 && -c.top >= ph))
    u->full = 1;
  return rc;
}

LUMI_API int32_t NLS_UpdateOutputProgress(const LumisweepParameter* sweep, int32_t* progress) {
  if (!progress) return RES_INVALID_ARG;
  if (!sweep) {
    *progress = 0;
    return RES_OK;
  }
  int64_t covered = 0, length = 0;
  const int32_t d = sweep->direction;
  const CaptureUnit* u = nullptr;
  if (sweep->orientation == 2 && (d == 0 || d == -1 || d == 1)) u = &sweep->units[d == 1 ? 0 : 1];
  if (sweep->orientation == 3 && (d == 2 || d == -1 || d == 3)) u = &sweep->units[d == 3 ? 0 : 1];
  if (u && u->panorama) {
    if (sweep->orientation == 2) {
      covered = (int64_t)u->coverRect.right - u->coverRect.left;
      length = u->panorama->width;
    } else {
      covered = (int64_t)u->coverRect.bottom - u->coverRect.top;
      length = u->panorama->height;
    }
  }
  int32_t p = length ? (int32_t)(100 * covered / length) : 0;
  if (sweep->flags & NLS_FLAG_TWO_SIDED) p /= 2;
  if (sweep->direction != sweep->firstDirection) p += 50;
  *progress = p;
  return RES_OK;
}

LUMI_API int32_t NPLS_AddImage(SweepEngine* engine, ImageMatrix* image, const ImageMatrix* full,
                               const ImageRect* crop, const ImageMatrix* panoramaSize, int32_t* progress) {
  if (!engine) return RES_INVALID_ARG;
  LumisweepParameter* sweep = engine->sweepParam;
  SweepTrackParameter* track = engine->trackParam;
  const bool hostCapture = (engine->flags & NLS_FLAG_HOST_CAPTURE) != 0;
  if (image && progress && sweep && track && engine->running &&
      (hostCapture || (full && !(full->width & 1) && !(full->height & 1)))) {
    if (!(sweep->flags & NLS_FLAG_HOST_CAPTURE)) {
      const float scale = engine->fullScale;
      const int32_t ox = (int32_t)std::lrint((float)track->accumX * scale);
      const int32_t oy = (int32_t)std::lrint((float)track->accumY * scale);
      if (sweep->framesSent == 0) {
        if (NLS_LumisweepHandOff(engine->stitchHandle, full, 0, 0, sweep->memHandle) == RES_OK) {
          engine->lastSentFormat = full->format;
          sweep->framesTaken += 1;
          sweep->framesSent += 1;
        }
      } else if (sweep->direction >= 0 && sweep->direction <= 3) {
        const int32_t d = sweep->direction;
        CaptureUnit* u = &sweep->units[(d == 0 || d == 2) ? 1 : 0];
        const int64_t s = (d == 0 || d == 1) ? sweep->slotSpacingX : sweep->slotSpacingY;
        const int64_t slot = (int64_t)(u->slotsSent + 1) * s;
        bool passed = false;
        switch (d) {
          case 0: passed = track->accumX > slot; break;
          case 1: passed = track->accumX < -slot; break;
          case 2: passed = track->accumY < -slot; break;
          default: passed = track->accumY > slot; break;
        }
        // A refused frame does not use up the slot; the next kept frame tries it again.
        if (u->slotsSent < u->slotLimit && passed &&
            NLS_LumisweepHandOff(engine->stitchHandle, full, ox, oy, sweep->memHandle) == RES_OK) {
          engine->lastSentFormat = full->format;
          u->slotsSent += 1;
          sweep->framesTaken += 1;
          sweep->framesSent += 1;
        }
      }
    }
    bool started = true;
    if (sweep->startUnit == 1) {
      if (NLS_LumisweepStartUnit(engine->stitchHandle, sweep, image, panoramaSize, engine->fullScale,
                                 engine->taskEngine) == RES_OK)
        sweep->startUnit = 0;
      else
        started = false;
    }
    if (started && sweep->direction != -1 && engine->stitchParam) {
      engine->stitchParam->direction = sweep->direction;
      int32_t stepXY[2] = {track->stepX, track->stepY};
      NLS_AddMiddleImageToBuffer(engine->stitchParam, sweep, image, crop, stepXY, hostCapture ? nullptr : full,
                                 engine->fullScale, engine->taskEngine);
    }
  }
  engine->frameAdded = 1;
  const int32_t rc = NLS_UpdateOutputProgress(sweep, progress);
  if (track) track->stepX = track->stepY = 0;
  return rc;
}
