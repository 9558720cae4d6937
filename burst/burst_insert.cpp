// Insertion of a kept full frame into the panorama buffer: the first frame is copied to the
// origin; every later one is placed from its kept offset, its overlap with the covered part
// trimmed, aligned on gray pyramids, clipped, narrowed to a blend band, blended, and its new
// part copied.
//
// The geometry works on spans along and across the sweep. Buffer coordinates of directions
// 1 and 3 run from -size to 0 (the covered area grows away from 0); library calls get them
// back in absolute buffer coordinates.
#include <cmath>
#include <cstdint>

#include "burst_internal.h"
#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace {

using burst::Even;

constexpr int32_t kFrameTooFast = 0x7004;
constexpr int32_t kFrameMovedOut = 0x7006;
constexpr int32_t kFrameTooSmall = 0x7007;

struct Span {
  int32_t lo, hi;
  int32_t size() const { return hi - lo; }
};

// A rectangle as spans along (a) and across (c) the sweep.
struct Box {
  Span a, c;
};

struct Geometry {
  bool horizontal;
  bool positive;     // 0 and 2: the covered area grows toward larger coordinates
  int32_t frameA;    // frame size along the sweep
  int32_t frameC;    // and across it
  int32_t bufA;      // buffer size along the sweep
  int32_t bufC;
};

Box ToBox(const ImageRect& r, bool horizontal) {
  if (horizontal) return Box{{r.left, r.right}, {r.top, r.bottom}};
  return Box{{r.top, r.bottom}, {r.left, r.right}};
}

ImageRect ToRect(const Box& b, bool horizontal) {
  if (horizontal) return ImageRect{b.a.lo, b.c.lo, b.a.hi, b.c.hi};
  return ImageRect{b.c.lo, b.a.lo, b.c.hi, b.a.hi};
}

// A buffer box in the library's coordinates.
ImageRect BufferRect(const Box& b, const Geometry& g) {
  Box abs = b;
  if (!g.positive) {
    abs.a.lo += g.bufA;
    abs.a.hi += g.bufA;
  }
  return ToRect(abs, g.horizontal);
}

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

bool PathBlendFormat(uint32_t f) {
  switch (f) {
    case PIXFMT_NV12:
    case PIXFMT_NV21:
    case PIXFMT_I420:
    case PIXFMT_I422V:
    case PIXFMT_I422H:
    case PIXFMT_YV12:
    case PIXFMT_I422V_VU:
    case PIXFMT_I422H_VU:
      return true;
    default:
      return false;
  }
}

int32_t FirstFrame(BurstStitchRecord* st, const ImageMatrix* frame, const ImageRect& crop, ImageMatrix* buffer,
                   int32_t d, TaskEngine* engine) {
  const int32_t cw = Min(crop.right - crop.left, buffer->width);
  const int32_t ch = Min(crop.bottom - crop.top, buffer->height);
  ImageRect covered;
  ImageRect absolute;
  switch (d) {
    case BURST_DIR_RIGHT:
      covered = ImageRect{-cw, 0, 0, ch};
      absolute = ImageRect{buffer->width - cw, 0, buffer->width, ch};
      break;
    case BURST_DIR_BOTTOM:
      covered = ImageRect{0, -ch, cw, 0};
      absolute = ImageRect{0, buffer->height - ch, cw, buffer->height};
      break;
    default:
      covered = ImageRect{0, 0, cw, ch};
      absolute = covered;
      break;
  }
  const int32_t res = NPSL_MPL_ScanMatrixToMatrix(frame, &crop, buffer, &absolute, engine);
  if (res != RES_OK) return res;
  st->stCoveredRect = covered;
  st->stFrameRect = covered;
  st->stCoveredInFrame = crop;
  return RES_OK;
}

// Mean absolute luma difference of the buffer band (origin bx, by in the buffer) against the
// frame band (fx, fy in the frame), w x h pixels.
float BandDifference(const ImageMatrix* buffer, int32_t bx, int32_t by, const ImageMatrix* frame, int32_t fx,
                     int32_t fy, int32_t w, int32_t h) {
  const uint32_t f = frame->format;
  const uint8_t* a = buffer->plane[0] + static_cast<int64_t>(by) * buffer->pitch[0];
  const uint8_t* b = frame->plane[0] + static_cast<int64_t>(fy) * frame->pitch[0];
  if (!lumi::is_packed422(f))
    return NPSL_MPL_LuminanceAverageDifferenceABS_Grey(a + bx, b + fx, w, h, buffer->pitch[0], frame->pitch[0],
                                                       nullptr);
  // The packed comparisons are told where in its pixel pair each side starts.
  const bool be = (bx & 1) == 0, fe = (fx & 1) == 0;
  const uint32_t mode = be && fe ? 3u : be ? 1u : fe ? 0u : 2u;
  if (f <= PIXFMT_VYUY) {
    const int32_t luma = (f == PIXFMT_UYVY || f == PIXFMT_VYUY) ? 1 : 0;
    return NPSL_MPL_LuminanceAverageDifference_422C_1(a + 2 * static_cast<int64_t>(bx) + luma,
                                                      b + 2 * static_cast<int64_t>(fx) + luma, w, h,
                                                      buffer->pitch[0], frame->pitch[0], mode);
  }
  const int64_t ga = static_cast<int64_t>(bx / 2) * 4, gb = static_cast<int64_t>(fx / 2) * 4;
  if (f == PIXFMT_YYUV)
    return NPSL_MPL_LuminanceAverageDifference_422C_3(a + ga, b + gb, w, h, buffer->pitch[0], frame->pitch[0], mode);
  const int32_t luma = (f == PIXFMT_UYVY_B || f == PIXFMT_VYUY_B) ? 1 : 0;
  return NPSL_MPL_LuminanceAverageDifference_422C_2(a + ga + luma, b + gb + luma, w, h, buffer->pitch[0],
                                                    frame->pitch[0], mode);
}

// Correction (along, across) of the frame band F against the buffer band D: frame pixel
// (x, y) of the band pairs with buffer pixel (x + mx, y + my).
int32_t Align(const BurstStitchRecord* st, const ImageMatrix* frame, const Box& F, const ImageMatrix* buffer,
              const Box& D, int32_t levels, const Geometry& g, int32_t d, TaskEngine* engine, int32_t* mx,
              int32_t* my) {
  *mx = *my = 0;
  if (levels < 2) return RES_OK;
  int32_t s;
  if (lumi::is_packed422(frame->format))
    s = 1;
  else if (st->i32MatchMode == 2 || st->i32MatchMode == 3)
    s = 0;
  else if (st->i32MatchMode == 1)
    s = st->i32MatchOption != 1 ? 1 : 0;
  else
    s = 1;
  const int32_t last = levels - 1;
  if (s > last) return RES_OK;

  const ImageRect fr = ToRect(F, g.horizontal);
  const ImageRect dr = BufferRect(D, g);
  const int32_t w = dr.right - dr.left, h = dr.bottom - dr.top;
  MemHandle mem = st->hMemMgr;
  const size_t bytes = sizeof(ImageMatrix*) * static_cast<size_t>(levels);
  auto* pa = static_cast<ImagePyramid>(MMemAlloc(mem, bytes));
  if (pa) MMemSet(pa, 0, bytes);
  auto* pb = static_cast<ImagePyramid>(MMemAlloc(mem, bytes));
  if (pb) MMemSet(pb, 0, bytes);
  int32_t res = RES_OK;
  if (!pa || !pb) {
    res = RES_NO_MEMORY;
  } else {
    res = NPSL_MPL_AllocPyramid2x2(pa, w, h, w, s, last, PIXFMT_GRAY, 4, 2, 4, mem);
    if (res == RES_OK) res = NPSL_MPL_AllocPyramid2x2(pb, w, h, w, s, last, PIXFMT_GRAY, 4, 2, 4, mem);
    if (res == RES_OK) {
      // Whole boxes of the level's factor, from the bands' corners.
      const int32_t lw = pa[s]->width << s, lh = pa[s]->height << s;
      const ImageRect ra = {dr.left, dr.top, dr.left + lw, dr.top + lh};
      const ImageRect rb = {fr.left, fr.top, fr.left + lw, fr.top + lh};
      res = NPSL_MPL_LuminanceScaleMatrix_Pow2(buffer, &ra, pa[s], mem);
      if (res == RES_OK) res = NPSL_MPL_LuminanceScaleMatrix_Pow2(frame, &rb, pb[s], mem);
    }
    if (res == RES_OK && last > s) res = NPSL_MPL_InitializePyramid2x2(pa[s], pa, s + 1, last, mem);
    if (res == RES_OK && last > s) res = NPSL_MPL_InitializePyramid2x2(pb[s], pb, s + 1, last, mem);
    int32_t dx = 0, dy = 0;
    if (res == RES_OK)
      res = NPSL_MPL_PyramidMatch(pa, pb, s, last, &dx, &dy, d, nullptr, st->i32MatchMode, mem, engine);
    if (res == RES_OK) {
      dx *= s + 1;
      dy *= s + 1;
      if (s == 1 && g.horizontal) {
        // One-row refinement at full resolution on a window of at most 40 columns.
        float best = 256.0f;
        int32_t bestDy = dy;
        for (int32_t cand = dy - 1; cand <= dy + 1; ++cand) {
          const int32_t x0 = Max(0, -dx), x1 = Min(w, w - dx);
          const int32_t y0 = Max(0, -cand), y1 = Min(h, h - cand);
          int32_t ow = x1 - x0;
          const int32_t oh = Min(y1 - y0, frame->height);
          if (ow <= 0 || oh <= 0) continue;
          int32_t left = x0;
          if (ow > 40) {
            left += (ow - 40) / 4 * 2;
            ow = 40;
          }
          const float diff = BandDifference(buffer, dr.left + left + dx, dr.top + y0 + cand, frame, fr.left + left,
                                            fr.top + y0, ow, oh);
          const bool near = std::fabs(diff - best) <= 0.001f;
          if (near ? Abs(dx) + Abs(cand) < Abs(dx) + Abs(bestDy) : diff < best) {
            best = diff;
            bestDy = cand;
          }
        }
        dy = bestDy;
      }
      *mx = dx;
      *my = dy;
    }
  }
  if (pa) NPSL_MPL_ReleasePyramid(mem, pa, 0, last);
  if (pb) NPSL_MPL_ReleasePyramid(mem, pb, 0, last);
  MMemFree(mem, pb);
  MMemFree(mem, pa);
  return res;
}

// Later frames; crop is the frame's part to insert, whose far edge the copy reaches.
int32_t LaterFrame(BurstStitchRecord* st, const ImageMatrix* frame, const ImageRect& crop, int32_t k,
                   ImageMatrix* buffer, int32_t d, TaskEngine* engine) {
  Geometry g;
  g.horizontal = d == BURST_DIR_LEFT || d == BURST_DIR_RIGHT;
  g.positive = d == BURST_DIR_LEFT || d == BURST_DIR_TOP;
  g.frameA = g.horizontal ? st->i32ImageWidth : st->i32ImageHeight;
  g.frameC = g.horizontal ? st->i32ImageHeight : st->i32ImageWidth;
  g.bufA = g.horizontal ? buffer->width : buffer->height;
  g.bufC = g.horizontal ? buffer->height : buffer->width;
  // Frame size from the image itself: the record's may disagree with what is handed in.
  g.frameA = Min(g.frameA, g.horizontal ? frame->width : frame->height);
  g.frameC = Min(g.frameC, g.horizontal ? frame->height : frame->width);

  // Offsets of this frame against the last inserted one: a pixel u along the sweep moves to
  // u - along, a pixel v across to v + across.
  const int32_t along = g.horizontal ? st->pOffsetX[k] : -st->pOffsetY[k];
  const int32_t across = g.horizontal ? st->pOffsetY[k] : -st->pOffsetX[k];
  const Box C = ToBox(st->stCoveredRect, g.horizontal);
  const Box P = ToBox(st->stCoveredInFrame, g.horizontal);
  const Box crp = ToBox(crop, g.horizontal);
  Box F = crp, D = C;

  // The overlap along the sweep.
  if (g.positive) {
    F.a.hi = Min(F.a.hi - along, g.frameA);
    D.a.lo = Max(D.a.hi - F.a.size(), 0);
  } else {
    F.a.lo = Max(F.a.lo - along, 0);
    D.a.hi = Min(D.a.lo + F.a.size(), 0);
  }

  // Trimmed to the longest overlap, and a length the pyramid levels divide.
  const int32_t m = g.horizontal ? st->i32MinOverlapH : st->i32MinOverlapV;
  const int32_t threshold = g.horizontal ? 16 : 18;
  if (g.positive) {
    const int32_t lo = Even(F.a.lo);
    D.a.lo += lo - F.a.lo;
    F.a.lo = lo;
    F.a.hi = Even(Min(F.a.lo + m, F.a.hi));
    D.a.hi = D.a.lo + F.a.size();
  } else {
    const int32_t hi = Even(F.a.hi);
    D.a.hi += hi - F.a.hi;
    F.a.hi = hi;
    F.a.lo = Even(Max(F.a.hi - m, F.a.lo));
    D.a.lo = D.a.hi + (F.a.lo - F.a.hi);
  }
  int32_t n = F.a.size();
  if (n < 0) return RES_INVALID_ARG;
  int32_t levels = 1;
  if (n > threshold) {
    while (n > threshold) {
      n /= 2;
      ++levels;
    }
    const int32_t extent = n << (levels - 1);
    if (g.positive) {
      F.a.hi = F.a.lo + extent;
      D.a.hi = D.a.lo + extent;
    } else {
      F.a.lo = F.a.hi - extent;
      D.a.lo = D.a.hi - extent;
    }
  }

  // Across the sweep: the rows (columns) every frame so far has in common.
  F.c.lo = P.c.lo + across;
  F.c.hi = P.c.hi + across;
  D.c = C.c;
  // Keeps the frame's span across the sweep inside the frame, trimming the buffer's with it.
  const auto clipAcross = [&]() {
    if (F.c.lo < 0) {
      D.c.lo -= F.c.lo;
      F.c.lo = 0;
    }
    if (F.c.hi > g.frameC) {
      D.c.hi -= F.c.hi - g.frameC;
      F.c.hi = g.frameC;
    }
  };
  clipAcross();

  // F and D describe the same pixels inside the frame and the buffer.
  if (F.a.size() < 0 || F.c.size() < 0 || F.a.size() != D.a.size() || F.c.size() != D.c.size() || F.c.lo < 0 ||
      F.c.hi > g.frameC || D.c.lo < 0 || D.c.hi > g.frameC)
    return kFrameTooSmall;

  // The correction of the offset, from the gray pyramids of the two bands.
  int32_t mx = 0, my = 0;
  if (st->pFlag[k] == 0) {
    const int32_t res = Align(st, frame, F, buffer, D, levels, g, d, engine, &mx, &my);
    if (res != RES_OK) return res;
  }
  const int32_t moveA = g.horizontal ? mx : my;    // of D along the sweep
  const int32_t moveC = g.horizontal ? -my : -mx;  // of F across it

  // Placed and kept inside the covered area.
  if (g.positive) {
    if (D.a.lo + moveA < C.a.lo) return d == BURST_DIR_LEFT ? kFrameTooFast : kFrameMovedOut;
    if (D.a.lo + moveA > C.a.hi) return kFrameTooFast;
    D.a.lo += moveA;
    D.a.hi += moveA;
    if (D.a.hi > C.a.hi) {
      F.a.hi -= D.a.hi - C.a.hi;
      D.a.hi = C.a.hi;
    }
  } else {
    if (D.a.hi + moveA > C.a.hi || D.a.lo + moveA > C.a.hi) return kFrameMovedOut;
    if (D.a.hi + moveA < C.a.lo) return kFrameTooFast;
    D.a.lo += moveA;
    D.a.hi += moveA;
    if (D.a.lo < C.a.lo) {
      F.a.lo += C.a.lo - D.a.lo;
      D.a.lo = C.a.lo;
    }
  }
  F.c.lo += moveC;
  F.c.hi += moveC;
  clipAcross();

  // The blend band, kept inside the buffer, and the size checks.
  const int32_t q = g.horizontal ? 4 : 2;
  const int32_t mask = ~(q - 1);
  const int32_t limit = g.horizontal ? st->i32BandLimitH : st->i32BandLimitV;
  {
    const int32_t o = F.a.size();
    int32_t band, start;
    if (o > limit) {
      band = limit & mask;
      start = (o - band) / 2;
    } else {
      band = o & mask;
      start = 0;
    }
    const int32_t lo = (F.a.lo + start + q - 1) & mask;
    D.a.lo += lo - F.a.lo;
    F.a.lo = lo;
    F.a.hi = Min(F.a.lo + band, F.a.hi & mask);
    D.a.hi = D.a.lo + F.a.size();
  }
  if (g.positive) {
    if (D.a.lo < 0) {
      D.a.lo = 0;
      F.a.lo = F.a.hi - (D.a.hi & mask);
    }
    if (D.a.hi > g.bufA) {
      D.a.hi = g.bufA;
      F.a.hi = F.a.lo + ((g.bufA - D.a.lo) & mask);
    }
  } else {
    if (D.a.hi > 0) {
      D.a.hi = 0;
      F.a.hi = F.a.lo + (-D.a.lo & mask);
    }
    if (D.a.lo < -g.bufA) {
      D.a.lo = -g.bufA;
      F.a.lo = F.a.hi - ((g.bufA + D.a.hi) & mask);
    }
  }
  const int32_t minCross = g.horizontal ? st->i32MinCrossH : st->i32MinCrossV;
  if (D.c.size() < minCross) {
    const int32_t reachLo = Even(Max(D.c.lo - F.c.lo, 0));
    const int32_t reachHi = Even(Min(D.c.hi + (g.frameC - F.c.hi), g.frameC));
    if (reachHi - reachLo < minCross) return kFrameTooSmall;
  }
  if (F.a.size() < 0 || F.c.size() < 0 || D.a.size() < 0 || D.c.size() < 0) return kFrameTooSmall;

  // Blend into the frame's band.
  if (st->i32BlendMode != 2) {
    const ImageRect fr = ToRect(F, g.horizontal);
    const ImageRect dr = BufferRect(D, g);
    ImageMatrix out = *frame;
    int32_t res = NPSL_MPL_ResetMatrixByRect(&out, &fr);
    if (res != RES_OK) return res;
    const ImageMatrix* first = g.positive ? buffer : frame;
    const ImageMatrix* second = g.positive ? frame : buffer;
    const ImageRect& r1 = g.positive ? dr : fr;
    const ImageRect& r2 = g.positive ? fr : dr;
    // Formats the seam path cannot take are blended linearly.
    if (st->i32BlendMode == 3 && PathBlendFormat(frame->format))
      res = NPSL_MPL_PathBlend(first, second, &r1, &r2, &out, static_cast<uint32_t>(d), nullptr, 0, st->hMemMgr);
    else
      res = NPSL_MPL_LinearBlend(first, second, &r1, &r2, &out, static_cast<uint32_t>(d), 0, st->hMemMgr);
    if (res != RES_OK) return res;
  }

  // The new part, from the band to the far edge of the crop.
  if (g.positive) {
    F.a.hi = crp.a.hi;
    D.a.hi = D.a.lo + F.a.size();
    if (D.a.hi > g.bufA) {
      F.a.hi -= D.a.hi - g.bufA;
      D.a.hi = g.bufA;
    }
  } else {
    F.a.lo = crp.a.lo;
    D.a.lo = D.a.hi - F.a.size();
    if (D.a.lo < -g.bufA) {
      F.a.lo += -g.bufA - D.a.lo;
      D.a.lo = -g.bufA;
    }
  }
  Box src = F, dst = D;
  if (st->i32MinCrossH != 1) {
    // The frame's whole cross extent, as far as frame and buffer reach.
    const int32_t s0 = Max(F.c.lo - D.c.lo, 0), d0 = Max(D.c.lo - F.c.lo, 0);
    const int32_t count = Even(Min(g.frameC - s0, g.bufC - d0));
    src.c = Span{s0, s0 + count};
    dst.c = Span{d0, d0 + count};
  }
  const ImageRect sr = ToRect(src, g.horizontal);
  const ImageRect drAbs = BufferRect(dst, g);
  const int32_t res = NPSL_MPL_ScanMatrixToMatrix(frame, &sr, buffer, &drAbs, engine);
  if (res != RES_OK) return res;

  // What the buffer covers now: the common rows (columns), and its leading edge.
  Box inFrame = ToBox(st->stCoveredInFrame, g.horizontal);
  Box covered = ToBox(st->stCoveredRect, g.horizontal);
  Box edge = ToBox(st->stCoveredEdge, g.horizontal);
  inFrame.c = F.c;
  covered.c = D.c;
  if (g.positive) {
    covered.a.hi = D.a.hi;
    edge.a.lo = edge.a.hi = D.a.hi;
  } else {
    covered.a.lo = D.a.lo;
    edge.a.lo = edge.a.hi = D.a.lo + g.bufA;
  }
  st->stCoveredInFrame = ToRect(inFrame, g.horizontal);
  st->stCoveredRect = ToRect(covered, g.horizontal);
  st->stCoveredEdge = ToRect(edge, g.horizontal);
  st->stFrameRect = ToRect(dst, g.horizontal);
  return RES_OK;
}

bool Empty(const ImageRect& r) { return r.right == r.left || r.bottom == r.top; }

int32_t Insert(BurstStitchRecord* st, const ImageMatrix* seed, const ImageMatrix* frame, const ImageRect* crop,
               int32_t k, ImageMatrix* buffer, TaskEngine* engine) {
  if (!st || !frame || !crop || !buffer || k < 0) return RES_INVALID_ARG;
  const int32_t d = st->i32Direction;
  if (!burst::IsDecided(d)) return RES_OK;
  if (!burst::ImageUsable(frame) || !burst::ImageUsable(buffer) || frame->format != buffer->format)
    return RES_INVALID_ARG;
  if (!st->pOffsetX || !st->pOffsetY || !st->pFlag) return RES_INVALID_ARG;
  // The crop must lie on the frame, the first frame's part of the buffer inside it.
  if (!lumi::rect_on_image(*crop, *frame)) return RES_INVALID_ARG;
  if (Empty(st->stCoveredRect)) {
    if (!seed) return FirstFrame(st, frame, *crop, buffer, d, engine);
    if (!burst::ImageUsable(seed) || seed->format != buffer->format) return RES_INVALID_ARG;
    const ImageRect whole = {0, 0, seed->width, seed->height};
    const int32_t res = FirstFrame(st, seed, whole, buffer, d, engine);
    if (res != RES_OK) return res;
  }
  return LaterFrame(st, frame, *crop, k, buffer, d, engine);
}

}  // namespace

extern "C" {

LUMI_API int32_t NPSL_AddImageToBuffer(BurstStitchRecord* stitch, ImageMatrix* seed, const ImageMatrix* frame,
                                       const ImageRect* crop, int32_t index, ImageMatrix* buffer,
                                       TaskEngine* engine) {
  return Insert(stitch, seed, frame, crop, index, buffer, engine);
}

LUMI_API int32_t NPSL_AddCropImageToBuffer(BurstStitchRecord* stitch, const ImageMatrix* frame, int32_t /*reserved*/,
                                           int32_t index, ImageMatrix* buffer, TaskEngine* engine) {
  if (!frame) return RES_INVALID_ARG;
  const ImageRect whole = {0, 0, frame->width, frame->height};
  return Insert(stitch, nullptr, frame, &whole, index, buffer, engine);
}

}  // extern "C"
