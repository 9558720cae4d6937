// The output stage of every frame call: the host outputs it asks for and the one status
// they get.
#include <cmath>
#include <cstdlib>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"

namespace {

constexpr int32_t kFaceWarning = 0x8020;
// The warning is reported at frame distances 0 to 7: with faceStatusFrame 100 the host can see it
// on frames 100 to 107, and no longer on 108.
constexpr int32_t kFaceWarningFrames = 8;

bool HostCapture(const LumisweepParameter* s) { return (s->flags & NLS_FLAG_HOST_CAPTURE) != 0; }
bool TwoSided(const LumisweepParameter* s) { return (s->flags & NLS_FLAG_TWO_SIDED) != 0; }

// Units of the halves: directions 0 and 2 grow units[1], 1 and 3 units[0].
int32_t UnitIndex(int32_t direction) { return (direction == 0 || direction == 2) ? 1 : 0; }

// The unit whose next slot is the capture target, or -1 when there is none: the current
// direction's unit while it has slots left, then the other one.
int32_t GuideUnit(const LumisweepParameter* s) {
  // Direction is -1 until the sweep has one, and then no unit can own a target.
  const int32_t d = s->direction;
  if (d < 0 || d > 3) return -1;
  const int32_t first = UnitIndex(d);
  for (int32_t n = 0; n < 2; ++n) {
    const int32_t k = n == 0 ? first : 1 - first;
    const CaptureUnit& u = s->units[k];
    // UpdateGuide and CaptureRequest index the slot table with slotsSent straight after this test,
    // so the table must exist and 0 <= slotsSent < slotLimit must hold. The table is relied on to
    // carry slotLimit pairs.
    if (u.slotTable && u.slotsSent >= 0 && u.slotsSent < u.slotLimit) return k;
  }
  return -1;
}

// Moves the target that CaptureRequest compares with the display offset, so it has to run before
// it in the same call. Once framesTaken reaches frameCount the last target is kept.
void UpdateGuide(SweepEngine* e, const LumisweepParameter* s) {
  if (s->framesTaken >= s->frameCount) return;
  if (s->direction == -1) {
    e->guidePoint[0] = e->guidePoint[1] = 0;
    return;
  }
  const int32_t k = GuideUnit(s);
  if (k < 0) return;  // every slot sent: the guide stays
  const CaptureUnit& u = s->units[k];
  // The table is a flat list of x, y pairs: slot 3 is read from entries 6 and 7.
  e->guidePoint[0] = u.slotTable[2 * u.slotsSent];
  e->guidePoint[1] = u.slotTable[2 * u.slotsSent + 1];
}

// Decides whether the host should take a frame now, returning 1 or 0. The frame is counted at the
// moment it is requested, so each answer of 1 changes the sweep's counters.
int32_t CaptureRequest(SweepEngine* e, LumisweepParameter* s) {
  // The first frame needs neither a direction nor a steady camera. It becomes the origin (0, 0)
  // and uses up no slot of either unit.
  if (s->framesTaken == 0) {
    e->capturePoint[0] = e->capturePoint[1] = 0;
    s->framesTaken += 1;
    return 1;
  }
  // Beyond the first frame a capture needs a known direction and a stillFrames count of at least
  // 3.
  if (s->framesTaken >= s->frameCount || s->direction == -1 || s->stillFrames <= 2) return 0;
  int32_t request = 0;
  // Widened to 64 bits before subtracting, so that two distant 32-bit positions cannot overflow.
  const int64_t dx = std::llabs(int64_t{e->displayOffset[0]} - e->guidePoint[0]);
  const int64_t dy = std::llabs(int64_t{e->displayOffset[1]} - e->guidePoint[1]);
  // The slot counted is the one the guide came from, never one past its table; with every
  // slot sent there is nothing left to capture.
  const int32_t k = GuideUnit(s);
  // The tolerance scales with the displayed frame: at 200 x 120 the offset may miss the guide by
  // 10 pixels in x and 12 in y.
  if (k >= 0 && dx <= e->displayFrame.width / 20 && dy <= e->displayFrame.height / 10) {
    request = 1;
    e->capturePoint[0] = e->guidePoint[0];
    e->capturePoint[1] = e->guidePoint[1];
    s->framesTaken += 1;
    CaptureUnit& u = s->units[k];
    // Advancing slotsSent is what makes the next UpdateGuide pick the following slot.
    // slotsCaptured stops at slotLimit because the check below tests for equality and would miss a
    // count that ran past it.
    u.slotsSent += 1;
    if (u.slotsCaptured < u.slotLimit) u.slotsCaptured += 1;
  }
  // Runs for both units and also when no slot was hit in this call. A full unit takes no more
  // pasted frames.
  for (CaptureUnit& u : s->units)
    if (u.slotsCaptured == u.slotLimit) u.full = 1;
  return request;
}

// Side code of a two-sided sweep: from the guide in host capture, otherwise turned by a
// backward move of the switch distance in the first half and by the finished half later.
void UpdateSide(SweepEngine* e, LumisweepParameter* s) {
  if (!TwoSided(s)) return;
  const int32_t o = e->orientation;
  if (HostCapture(s)) {
    // The sign of the guide along the sweep axis picks the side, with opposite senses: negative y
    // means side 0, negative x means side 1. A guide of 0, as UpdateGuide sets while there is no
    // direction, keeps the side.
    if (o == 3) {
      if (e->guidePoint[1] < 0) e->direction = 0;
      else if (e->guidePoint[1] > 0) e->direction = 1;
    } else if (o == 2) {
      if (e->guidePoint[0] >= 1) e->direction = 0;
      else if (e->guidePoint[0] < 0) e->direction = 1;
    }
    return;
  }
  const int32_t axis = o == 3 ? 1 : 0;
  // Movement since the last accepted offset, which is older than the previous call while a
  // backward move is being held.
  const int64_t d = int64_t{e->displayOffset[axis]} - e->previousOffset[axis];
  bool held = false;
  if ((o == 2 || o == 3) && (e->direction == 0 || e->direction == 1)) {
    CaptureUnit& u0 = s->units[0];
    CaptureUnit& u1 = s->units[1];
    // The side can turn here only while neither half is finished. Turning marks one half full,
    // which closes this branch as long as that flag stands.
    if (e->progress < 50 && !u0.full && !u1.full) {
      // Which sign counts as backward depends on both side and orientation: negative for side 1 on
      // orientation 3 and for side 0 on orientation 2, positive for the other two pairs.
      const bool backNegative = (o == 3) ? e->direction == 1 : e->direction == 0;
      const bool backward = backNegative ? d < 0 : d > 0;
      if (backward) {
        // Slow backward motion adds up because the reference offset is held. With a switch
        // distance of 12 and three backward steps of 5, the distances seen are 5, 10 and 15, and
        // the third call turns the side.
        if (std::llabs(d) >= e->switchDistance) {
          if (e->direction == 0) {
            e->direction = 1;
            u0.full = 1;
          } else {
            e->direction = 0;
            u1.full = 1;
          }
        } else {
          held = true;
        }
      }
    } else if (e->progress >= 50) {
      // In the second half the side follows from which unit is finished. With both or neither full
      // there is nothing to decide and the side stays.
      if (u0.full && !u1.full) e->direction = 1;
      else if (u1.full && !u0.full) e->direction = 0;
    }
  }
  // Skipped during a short backward move: taking over the offset then would restart the distance
  // at every call, and a slow turn would never reach the switch distance.
  if (!held) {
    e->previousOffset[0] = e->displayOffset[0];
    e->previousOffset[1] = e->displayOffset[1];
  }
}

// Reduces the frame step, the face check and the stitch engine to one code. The order of the tests
// is the priority, so moving a test changes what the host sees when several conditions hold at
// once.
int32_t PickStatus(const SweepEngine* e, int32_t frameStatus, int32_t stitchStatus) {
  // These two codes outrank even a current face warning.
  if (frameStatus == 0x7007 || frameStatus == 0x7003) return frameStatus;
  const FaceCheckParameter* f = e->faceParam;
  if (f && f->faceStatus == kFaceWarning && !e->stitched) {
    // A negative distance, from a warning stamped later than the current frame index, does not
    // count as recent. The subtraction is done in 64 bits to keep it from overflowing.
    const int64_t since = int64_t{e->frameIndex} - f->faceStatusFrame;
    if (since >= 0 && since < kFaceWarningFrames) return kFaceWarning;
  }
  if (frameStatus == 0x8001 || frameStatus == 0x8002 || frameStatus == 0x7004 || frameStatus == 0x7001)
    return frameStatus;
  // Stitch codes are translated because the frame step uses the same numbers: 0x7001 from the
  // frame step was returned unchanged above, while 0x7001 from the stitch engine reaches the host
  // as 0x7006.
  if (stitchStatus == 0x7002) return 0x7005;
  if (stitchStatus == 0x7001) return 0x7006;
  if (stitchStatus == 4) return 4;
  if (stitchStatus == 2) return 2;
  // Failures of the frame step still reach the host; the transient tracking state does not.
  if (frameStatus == 2 || frameStatus == 3 || frameStatus == 4) return frameStatus;
  return 0;
}

// Corners of the current frame in display pixels, cut across the sweep by the range ratio:
// top-left, top-right, bottom-left, bottom-right.
int32_t NLS_CalcFrameOutline(SweepEngine* e, int32_t orientation, const int32_t* offset, float r, int32_t* outline) {
  // For any other orientation nothing is computed and the corners kept in the engine from an
  // earlier call are handed out again.
  if (orientation == 2 || orientation == 3) {
    // Half extents, truncated twice: a track width of 321 at scale 0.5 gives 160 and then a half
    // of 80.
    const int32_t a = static_cast<int32_t>(static_cast<float>(e->trackWidth) * e->displayScale) / 2;
    const int32_t b = static_cast<int32_t>(static_cast<float>(e->trackHeight) * e->displayScale) / 2;
    const int32_t ox = offset[0], oy = offset[1];
    float x0, x1, y0, y1;
    if (orientation == 2) {
      x0 = static_cast<float>(ox - a);
      x1 = static_cast<float>(ox + a);
      // Each side moves inwards by r times the half extent, so the share r of the whole is lost:
      // with b = 50 and r = 0.2, 10 rows go at the top and 10 at the bottom, leaving 80 of 100.
      // Orientation 3 does the same on columns.
      y0 = static_cast<float>(oy - b) + static_cast<float>(b) * r;
      y1 = static_cast<float>(oy + b) - static_cast<float>(b) * r;
    } else {
      x0 = static_cast<float>(ox - a) + static_cast<float>(a) * r;
      x1 = static_cast<float>(ox + a) - static_cast<float>(a) * r;
      y0 = static_cast<float>(oy - b);
      y1 = static_cast<float>(oy + b);
    }
    const float corners[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    for (int32_t k = 0; k < 8; ++k) e->frameOutline[k] = static_cast<int32_t>(std::lrint(corners[k]));
  }
  for (int32_t k = 0; k < 8; ++k) outline[k] = e->frameOutline[k];
  return RES_OK;
}


// ---- live preview ----

const uint8_t kFill[3] = {0x00, 0x80, 0x80};  // black

// Truncation that never overflows: values far outside any image stop at +-2^30.
int32_t Trunc(double v) {
  // The negated range test also catches NaN, which fails every comparison and ends up as 0. The
  // limit of 2^30 leaves room for the additions and doubling in the helpers below.
  if (!(v > -1073741824.0 && v < 1073741824.0)) return v > 0 ? 1073741824 : (v < 0 ? -1073741824 : 0);
  return static_cast<int32_t>(v);
}
// Rounds to an even number toward zero: 7.9 gives 6 and -7.9 gives -6. Results pass through
// ClampTo before they are used as image coordinates, so negative ones end at 0.
int32_t Floor2(double v) { return 2 * (Trunc(v) / 2); }
// Rounds up to an even number: 6.2 gives 8 and 6.0 stays 6. Adding 0.999 instead of 1 lets a tiny
// float excess such as 6.0005 still count as 6.
int32_t Ceil2(double v) { return 2 * ((Trunc(v + 0.999) + 1) / 2); }
int64_t Even(int64_t v) { return 2 * (v / 2); }
int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }

// Clips to the image and never returns an inverted rectangle, since right and bottom are clamped
// against the left and top already found. In an image 100 wide, columns 120 to 150 become the
// empty range 100 to 100.
ImageRect ClampTo(const ImageMatrix* m, int64_t l, int64_t t, int64_t r, int64_t b) {
  ImageRect c;
  c.left = static_cast<int32_t>(Min(Max(l, 0), m->width));
  c.top = static_cast<int32_t>(Min(Max(t, 0), m->height));
  c.right = static_cast<int32_t>(Min(Max(r, c.left), m->width));
  c.bottom = static_cast<int32_t>(Min(Max(b, c.top), m->height));
  return c;
}

bool Inside(const ImageMatrix* m, const ImageRect& r) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top && r.right <= m->width &&
         r.bottom <= m->height;
}

// The matrix copy trusts its rectangles; these come from sweep state, so they are checked.
int32_t Scan(const ImageMatrix* src, const ImageRect& sr, ImageMatrix* dst, const ImageRect& dr) {
  if (!Inside(src, sr) || !Inside(dst, dr)) return RES_INVALID_ARG;
  return NLS_MPL_ScanMatrixToMatrix(src, &sr, dst, &dr, nullptr);
}

// Callers may pass bounds outside the image or in reverse order; what is left after clipping is
// filled, and an empty rest is skipped.
void FillBlack(ImageMatrix* m, int64_t l, int64_t t, int64_t r, int64_t b, MemHandle mem) {
  const ImageRect c = ClampTo(m, l, t, r, b);
  if (c.right > c.left && c.bottom > c.top) NLS_MPL_InitializeColor(m, &c, kFill, mem);
}

// A block of exactly this format and size. A block of another size is replaced only once
// the new one exists, so the record always keeps a usable image.
int32_t EnsureImage(ImageMatrix* m, uint32_t format, int32_t w, int32_t h, MemHandle mem) {
  // A matching block is reused with its old pixels, so a caller that does not overwrite all of it
  // has to clear it first.
  if (m->plane[0] && m->format == format && m->width == w && m->height == h) return RES_OK;
  ImageMatrix fresh;
  // Zeroed so that plane[0] tells afterwards whether a buffer was allocated, also when the call
  // failed halfway.
  MMemSet(&fresh, 0, sizeof(fresh));
  const int32_t rc = NLS_MPL_InitializeMatrix(&fresh, format, w, h, w, nullptr, 1, 1, mem);
  if (rc != RES_OK || !fresh.plane[0]) {
    if (fresh.plane[0]) NLS_MPL_ReleasePixelBuffer(&fresh, mem);
    return rc != RES_OK ? rc : RES_INVALID_ARG;
  }
  // The old buffer goes before the record is overwritten, as the assignment below drops this
  // record's pointer to it.
  if (m->plane[0]) NLS_MPL_ReleasePixelBuffer(m, mem);
  *m = fresh;
  return RES_OK;
}

// m becomes a crop of src on a block of its own; when that cannot be made m keeps its image.
int32_t CropInto(const ImageMatrix* src, const ImageRect& rect, ImageMatrix* m, MemHandle mem) {
  // An empty rectangle is an error here, which is how a visible stretch with no pixels is refused
  // later on.
  if (rect.right <= rect.left || rect.bottom <= rect.top) return RES_INVALID_ARG;
  ImageMatrix fresh;
  MMemSet(&fresh, 0, sizeof(fresh));
  const int32_t rc = NLS_MPL_CropMatrix(src, &rect, &fresh, mem);
  if (rc != RES_OK) {
    if (fresh.plane[0]) NLS_MPL_ReleasePixelBuffer(&fresh, mem);
    return rc;
  }
  if (m->plane[0]) NLS_MPL_ReleasePixelBuffer(m, mem);
  *m = fresh;
  return RES_OK;
}

// 0 while the display offset keeps the frame within the preview, else 2.
int32_t NLS_CheckPreviewOffset(int32_t orientation, int32_t x, int32_t y, const ImageMatrix* P, const ImageMatrix* F) {
  const int64_t ax = std::llabs(int64_t{x}), ay = std::llabs(int64_t{y});
  // Along the sweep the limit is where a centred frame just leaves the preview: with widths 800
  // and 200 it is 500, which puts the frame's left edge at column 900 - 100 = 800. Across the
  // sweep the limit is the preview's full size.
  if (orientation == 2 && (ay >= P->height || ax >= (int64_t{P->width} + F->width) / 2)) return RES_INVALID_ARG;
  if (orientation == 3 && (ax >= P->width || ay >= (int64_t{P->height} + F->height) / 2)) return RES_INVALID_ARG;
  return RES_OK;
}

// The current frame over the preview, centred on its position along the sweep.
int32_t NLS_DrawPreviewFrame(ImageMatrix* O, const ImageMatrix* F, int32_t x, int32_t y, int32_t direction,
                             int32_t orientation, TaskEngine* taskEngine) {
  (void)taskEngine;
  int64_t l, t, r, b;
  if (direction == 0 || direction == 1) {
    const int64_t bound = int64_t{O->width} + 2 * (F->width / 4);
    // At the upper bound a frame lies just outside the preview. With O 800 and F 200 wide, c stops
    // at 900, the left edge becomes 800, and clipping leaves nothing to draw.
    const int64_t c = Min(Max(int64_t{x} + O->width / 2, -bound), bound);
    l = 2 * ((c - F->width / 2) / 2);
    r = l + F->width;
    t = y;
    b = int64_t{y} + F->height;
  } else if (direction == 2 || direction == 3) {
    const int64_t bound = int64_t{O->height} + 2 * (F->height / 4);
    const int64_t c = Min(Max(int64_t{y} + O->height / 2, -bound), bound);
    t = 2 * ((c - F->height / 2) / 2);
    b = t + F->height;
    l = x;
    r = int64_t{x} + F->width;
  } else if (direction == -1 && orientation == 2) {
    // Without a direction yet, the frame sits in the middle along the sweep and its target spans
    // the whole cross dimension.
    const int64_t d = int64_t{O->width} - F->width;
    // Plain division would round a negative difference toward zero; for d = -5 this form gives -3
    // instead of -2.
    l = d >= 0 ? d / 2 : -((1 - d) / 2);  // rounded down
    r = l + F->width;
    t = 0;
    b = O->height;
  } else if (direction == -1 && orientation == 3) {
    const int64_t d = int64_t{O->height} - F->height;
    t = d >= 0 ? d / 2 : -((1 - d) / 2);
    b = t + F->height;
    l = 0;
    r = O->width;
  } else {
    return RES_OK;
  }
  const ImageRect dr = ClampTo(O, l, t, r, b);
  if (dr.right <= dr.left || dr.bottom <= dr.top) return RES_OK;
  return Scan(F, ImageRect{0, 0, F->width, F->height}, O, dr);
}

// Dims the stretch from the reference to the guide and blacks out what lies beyond it.
int32_t NLS_ShadeCaptureGuide(const ImageMatrix* P, ImageMatrix* O, const ImageMatrix* F, int32_t gx, int32_t gy,
                              int32_t rx, int32_t ry, int32_t direction, int32_t complete, MemHandle mem) {
  // With every slot of the unit sent there is no target left to point at.
  if (complete) return RES_OK;
  const int64_t pw = P->width, ph = P->height, fw = F->width, fh = F->height;
  int64_t l, t, r, b;
  switch (direction) {
    case 0:
      // Positions are counted from the preview centre, and direction 0 uses the frame's right
      // edges. With P 800 and F 200 wide, rx = 0 and gx = 120, columns 500 to 620 are dimmed and
      // 620 to 800 blacked out. Direction 1 uses the left edges, and 2 and 3 work the same way on
      // rows.
      l = Even(Min(rx + pw / 2 + fw / 2, pw));
      r = Even(Min(gx + pw / 2 + fw / 2, pw));
      t = gy;
      b = gy + fh;
      break;
    case 1:
      l = Even(Min(gx + pw / 2 - fw / 2, pw));
      r = Even(Min(rx + pw / 2 - fw / 2, pw));
      t = gy;
      b = gy + fh;
      break;
    case 2:
      l = gx;
      r = gx + fw;
      t = Even(Min(ry + ph / 2 + fh / 2, ph));
      b = Even(Min(gy + ph / 2 + fh / 2, ph));
      break;
    case 3:
      l = gx;
      r = gx + fw;
      t = Even(Min(gy + ph / 2 - fh / 2, ph));
      b = Even(Min(ry + ph / 2 - fh / 2, ph));
      break;
    default:
      return RES_OK;
  }
  // A guide that lies behind the reference leaves the image untouched, including the part beyond
  // it.
  if (r < l || b < t) return RES_OK;
  const ImageRect c = ClampTo(O, l, t, r, b);
  if (c.right > c.left && c.bottom > c.top) NLS_MPL_DimAdjust(O, &c, 0.5f, 1.0f, 1.0f, mem);
  // The black part starts at the clipped guide edge and spans the full cross dimension, even when
  // the dimmed strip itself is empty.
  switch (direction) {
    case 0: FillBlack(O, c.right, 0, O->width, O->height, mem); break;
    case 1: FillBlack(O, 0, 0, c.left, O->height, mem); break;
    case 2: FillBlack(O, 0, c.bottom, O->width, O->height, mem); break;
    default: FillBlack(O, 0, 0, O->width, c.top, mem); break;
  }
  return RES_OK;
}

// Cuts the share r of the cross dimension, half on each side. On failure the cropped image
// is left as it was and the crop rectangle untouched.
int32_t NLS_CropPreview(const ImageMatrix* Q, ImageMatrix* C, ImageRect* cropRect, float r, int32_t orientation,
                        MemHandle mem) {
  if (orientation != 2 && orientation != 3) return RES_OK;
  const int32_t side = orientation == 3 ? Q->width : Q->height;
  // With side 400 and r = 0.25, lead is 50 and kept is 300, so 50 to 350 remains. Start and length
  // are both brought to even numbers.
  const float lead = static_cast<float>(side) * (r / 2.0f);
  const float kept = static_cast<float>(side) * (1.0f - r);
  // A ratio outside 0..1 must not reach outside the image.
  const int32_t start = static_cast<int32_t>(Min(Max(2 * (Trunc(static_cast<double>(lead) + 0.5) / 2), 0), side));
  // Limiting the length to what remains after start keeps the far edge inside the image.
  const int32_t length = static_cast<int32_t>(Min(Max(2 * (Trunc(kept + 1.0f) / 2), 0), side - start));
  const ImageRect rect = orientation == 3 ? ImageRect{start, 0, start + length, Q->height}
                                          : ImageRect{0, start, Q->width, start + length};
  const int32_t rc = CropInto(Q, rect, C, mem);
  if (rc != RES_OK) return rc;
  if (orientation == 3) cropRect->right = cropRect->left + length;
  else cropRect->bottom = cropRect->top + length;
  return RES_OK;
}

// Host capture in a two-sided sweep: the finished half loses what lies beyond its last
// captured slot, in the canvas and in its cover.
void CutFinishedHalf(SweepEngine* e, LumisweepParameter* s, ImageMatrix* P, ImageMatrix* O, float sx, float sy) {
  CaptureUnit& u0 = s->units[0];
  CaptureUnit& u1 = s->units[1];
  MemHandle mem = e->memHandle;
  const int64_t pw = P->width, ph = P->height;
  switch (s->direction) {
    case 0:
      // Direction 0 means units[1] is growing, so the finished half is units[0]. Its cover is
      // counted back from its far edge and is therefore negative.
      if (u0.full && u0.panorama) {
        // The minus applies before the mask, so an odd value moves outwards to the next even one:
        // 3 slots of 100 plus a track width of 321 give -622.
        const int32_t cut = -(u0.slotsCaptured * s->slotSpacingX + e->trackWidth) & ~1;
        if (u0.coverRect.left < cut) {
          // Cover positions are turned into preview columns. With a panorama width of 1000, a
          // cover left of -700, a cut of -622 and sx = 0.5, columns 150 to 190 are blacked.
          const int32_t l = Floor2(static_cast<float>(u0.panorama->width + u0.coverRect.left) * sx);
          const int32_t r = Ceil2(static_cast<float>(u0.panorama->width + cut) * sx);
          // Both images need the fill: O was already copied from P for this call, and P is the
          // source of O in the next one.
          FillBlack(P, l, 0, r, ph, mem);
          FillBlack(O, l, 0, r, ph, mem);
          // Pulling the cover in to the cut makes the test above fail next time, so the strip is
          // blacked once, and VisibleRect no longer shows it.
          u0.coverRect.left = cut;
        }
      }
      break;
    case 2:
      if (u0.full && u0.panorama) {
        const int32_t cut = -(u0.slotsCaptured * s->slotSpacingY + e->trackHeight) & ~1;
        if (u0.coverRect.top < cut) {
          const int32_t t = Floor2(static_cast<float>(u0.panorama->height + u0.coverRect.top) * sy);
          const int32_t b = Ceil2(static_cast<float>(u0.panorama->height + cut) * sy);
          FillBlack(P, 0, t, pw, b, mem);
          FillBlack(O, 0, t, pw, b, mem);
          u0.coverRect.top = cut;
        }
      }
      break;
    case 1:
      if (u1.full && u1.panorama) {
        const int32_t cut = (u1.slotsCaptured * s->slotSpacingX + e->trackWidth) & ~1;
        if (cut < u1.coverRect.right) {
          // units[1] ends at the preview's right edge, so its columns are counted back from there.
          // With pw = 800, a panorama width of 1000, a cut of 620 and sx = 0.5 the black starts at
          // 800 - 190 = 610.
          const int32_t l = Floor2(static_cast<float>(pw) - static_cast<float>(u1.panorama->width - cut) * sx);
          const int32_t r =
              Ceil2(static_cast<float>(pw) - static_cast<float>(u1.panorama->width - u1.coverRect.right) * sx);
          FillBlack(P, l, 0, r, ph, mem);
          FillBlack(O, l, 0, r, ph, mem);
          u1.coverRect.right = cut;
        }
      }
      break;
    case 3:
      if (u1.full && u1.panorama) {
        const int32_t cut = (u1.slotsCaptured * s->slotSpacingY + e->trackHeight) & ~1;
        if (cut < u1.coverRect.bottom) {
          const int32_t t = Floor2(static_cast<float>(ph) - static_cast<float>(u1.panorama->height - cut) * sy);
          const int32_t b =
              Ceil2(static_cast<float>(ph) - static_cast<float>(u1.panorama->height - u1.coverRect.bottom) * sy);
          FillBlack(P, 0, t, pw, b, mem);
          FillBlack(O, 0, t, pw, b, mem);
          u1.coverRect.bottom = cut;
        }
      }
      break;
    default:
      break;
  }
}

void ShadeHostCapture(SweepEngine* e, LumisweepParameter* s, const int32_t* guide, const int32_t* capture,
                      const ImageMatrix* F, ImageMatrix* P, ImageMatrix* O, float sx, float sy) {
  const int32_t d = s->direction;
  if (d < 0 || d > 3) return;
  CaptureUnit& u = s->units[UnitIndex(d)];
  const int32_t complete = u.slotsSent >= u.slotLimit ? 1 : 0;
  // x is negated because the canvas is still unmirrored here; the finished preview is flipped left
  // to right at the very end.
  int32_t rx = -capture[0], ry = capture[1];
  if (!TwoSided(s)) {
    if (u.slotsSent == 0) {
      // Before the first slot is sent, the distance between the last and the middle slot serves as
      // reference. With slotLimit 5 these are slots 4 and 2.
      const int32_t last = u.slotLimit - 1, middle = (u.slotLimit + 1) / 2 - 1;
      // Only slots of the table: a unit without slots keeps the capture point.
      if (u.slotTable && last >= 0 && middle >= 0) {
        const int32_t* a = u.slotTable + 2 * last;
        const int32_t* m = u.slotTable + 2 * middle;
        const bool alongX = d == 0 || d == 1;
        rx = alongX ? a[0] - m[0] : m[0] - a[0];
        ry = alongX ? a[1] - m[1] : m[1] - a[1];
      }
    }
    CaptureUnit& u0 = s->units[0];
    // Once every slot of units[0] is sent, its cover is widened to the whole panorama, so
    // VisibleRect stops cutting off its far end.
    if (u0.panorama && u0.slotsSent >= u0.slotLimit) {
      if (d == 1) u0.coverRect.left = -u0.panorama->width;
      if (d == 3) u0.coverRect.top = -u0.panorama->height;
    }
  } else {
    // A guide at the origin means no target has been set yet, so neither the cut nor the shading
    // applies.
    if (guide[0] == 0 && guide[1] == 0) return;
    CutFinishedHalf(e, s, P, O, sx, sy);
    // A half with no slot sent yet measures from the sweep's origin, since the capture point may
    // still belong to the other half.
    if (u.slotsSent == 0) rx = ry = 0;
  }
  NLS_ShadeCaptureGuide(P, O, F, -guide[0], guide[1], rx, ry, d, complete, e->memHandle);
}

// The visible stretch of the shown image across the sweep axis.
ImageRect VisibleRect(const LumisweepParameter* s, const ImageMatrix* S, int32_t tw, int32_t th, float sx,
                      float sy) {
  const CaptureUnit& u0 = s->units[0];
  const CaptureUnit& u1 = s->units[1];
  const bool two = TwoSided(s);
  const int32_t d = s->direction;
  // The whole image with even edges, kept when no case below applies, for instance a one-sided
  // sweep without a direction.
  int64_t l = 0, t = 0, r = 2 * (S->width / 2), b = 2 * (S->height / 2);
  if (s->orientation == 2) {
    if (two) {
      // units[0] fills the first tw columns with its cover counted back from tw, and units[1] the
      // last tw. For tw = 500, sx = 0.5 and a cover left of -622 the start is 189, rounded up to
      // 190. Starts round up and ends round down so that uncovered edge pixels stay out.
      l = Ceil2(static_cast<float>(u0.coverRect.left) * sx + static_cast<float>(tw));
      r = Floor2(static_cast<float>(u1.coverRect.right) * sx + static_cast<float>(S->width - tw));
    } else if (d == 0) {
      l = Ceil2(static_cast<float>(u1.coverRect.left) * sx);
      r = Floor2(static_cast<float>(u1.coverRect.right) * sx);
    } else if (d == 1) {
      l = Ceil2(static_cast<float>(u0.coverRect.left) * sx + static_cast<float>(tw));
      r = Floor2(static_cast<float>(u0.coverRect.right) * sx + static_cast<float>(tw));
    }
  } else if (s->orientation == 3) {
    if (two) {
      t = Ceil2(static_cast<float>(u0.coverRect.top) * sy + static_cast<float>(th));
      b = Floor2(static_cast<float>(u1.coverRect.bottom) * sy + static_cast<float>(S->height - th));
    } else if (d == 2) {
      t = Ceil2(static_cast<float>(u1.coverRect.top) * sy);
      b = Floor2(static_cast<float>(u1.coverRect.bottom) * sy);
    } else if (d == 3) {
      t = Ceil2(static_cast<float>(u0.coverRect.top) * sy + static_cast<float>(th));
      b = Floor2(static_cast<float>(u0.coverRect.bottom) * sy + static_cast<float>(th));
    }
  }
  return ClampTo(S, l, t, r, b);
}

// The preview panorama at display scale with the frame drawn in, shaded in host capture,
// cut to its covered part and mirrored left to right.
int32_t NLS_RenderPreviewPanorama(SweepEngine* e, const int32_t* offset, const int32_t* guide,
                                  const int32_t* capture, const ImageMatrix* F, ImageMatrix* P, ImageMatrix* O,
                                  ImageMatrix* Q, ImageRect* hostRect, float sx, float sy, TaskEngine* taskEngine) {
  LumisweepParameter* s = e->sweepParam;
  if (!s) return RES_INVALID_ARG;
  const int32_t d = s->direction;
  const CaptureUnit& half = s->units[d == 0 || d == 2 ? 1 : 0];
  // Nothing to show before the first kept frame made the halves.
  if (!half.panorama || !P->plane[0] || !F->plane[0]) return RES_INVALID_ARG;
  MemHandle mem = e->memHandle;
  int32_t tw = P->width, th = P->height;
  if (TwoSided(s)) {
    if (e->orientation == 2) {
      // Each half gets half of preview plus frame, made even. With 800 and 200 that is 500, so the
      // two halves share 200 columns, one frame width, around the centre.
      tw = static_cast<int32_t>((int64_t{P->width} + F->width) / 4 * 2);
      th = F->height;
    } else if (e->orientation == 3) {
      tw = F->width;
      th = static_cast<int32_t>((int64_t{P->height} + F->height) / 4 * 2);
    } else {
      return RES_INVALID_ARG;
    }
  }
  ImageMatrix T;
  MMemSet(&T, 0, sizeof(T));
  int32_t rc = NLS_MPL_InitializeMatrix(&T, P->format, tw, th, tw, kFill, 1, 1, mem);
  if (rc != RES_OK) {
    if (T.plane[0]) NLS_MPL_ReleasePixelBuffer(&T, mem);
    return rc;
  }
  NPLS_mcvResize(half.panorama, nullptr, &T, nullptr, mem);
  // Half a frame at display scale, made even: the part the second half gives up where the two
  // halves overlap.
  const int32_t hx = Trunc(static_cast<float>(e->trackWidth / 2) * sx) & ~1;
  const int32_t hy = Trunc(static_cast<float>(e->trackHeight / 2) * sy) & ~1;
  const int32_t W = tw, H = th, pw = P->width, ph = P->height;
  const int32_t first = s->firstDirection;
  bool copy = true;
  ImageRect sr = {0, 0, W, H}, dr = {0, 0, W, H};
  if (d == 0 && first == 0) {
    dr = {pw - W, 0, pw, H};
  } else if (d == 0 && first == 1) {
    // The sweep began with direction 1 and now grows the other half. Skipping its first hx columns
    // keeps the inner part of the finished half: with P 800, W 500 and hx 100, columns 100 to 500
    // land on 400 to 800.
    sr = {hx, 0, W, H};
    dr = {pw - W + hx, 0, pw, H};
  } else if (d == 1 && first == 0) {
    sr = dr = {0, 0, W - hx, H};
  } else if (d == 2 && first == 2) {
    dr = {0, ph - H, W, ph};
  } else if (d == 2 && first == 3) {
    sr = {0, hy, W, H};
    dr = {0, ph - H + hy, W, ph};
  } else if (d == 3 && first == 2) {
    sr = dr = {0, 0, W, H - hy};
  } else if (!(d == -1 || (d == 1 && first == 1) || (d == 3 && first == 3))) {
    copy = false;
  }
  if (copy) rc = Scan(&T, sr, P, dr);
  if (rc == RES_OK) {
    // O is made anew from P on every call, so the frame and the dimming drawn into it do not pile
    // up in the canvas.
    rc = EnsureImage(O, P->format, P->width, P->height, mem);
    if (rc == RES_OK) rc = NLS_MPL_CropMatrix(P, nullptr, O, mem);
  }
  if (rc != RES_OK) {
    NLS_MPL_ReleasePixelBuffer(&T, mem);
    return rc;
  }
  NLS_DrawPreviewFrame(O, F, -offset[0], offset[1], d, e->orientation, taskEngine);
  // Shading follows the frame drawing so that it also covers frame pixels lying in the shaded
  // stretch.
  if (s->flags & NLS_FLAG_HOST_CAPTURE) ShadeHostCapture(e, s, guide, capture, F, P, O, sx, sy);
  NLS_MPL_ReleasePixelBuffer(&T, mem);

  const ImageMatrix* S = O;
  const ImageRect V = VisibleRect(s, S, tw, th, sx, sy);
  if (!hostRect) {
    rc = EnsureImage(Q, S->format, S->width, S->height, mem);
    if (rc != RES_OK) return rc;
    // EnsureImage may have returned last call's pixels, and the copy below fills only the visible
    // stretch.
    FillBlack(Q, 0, 0, Q->width, Q->height, mem);
    rc = Scan(S, V, Q, V);
    if (rc == RES_OK) rc = NLS_MPL_FilpMatrix(Q, nullptr, 1, mem);
    return rc;
  }
  // With a host rectangle the image holds just the visible stretch. If that is empty or cannot be
  // allocated, both Q and the rectangle keep their earlier values.
  rc = CropInto(S, V, Q, mem);
  if (rc != RES_OK) return rc;
  rc = NLS_MPL_FilpMatrix(Q, nullptr, 1, mem);
  const int32_t width = V.right - V.left;
  // The rectangle has to be mirrored like the pixels: in an image 800 wide, columns 190 to 700
  // become 100 to 610.
  hostRect->left = S->width - V.right;
  hostRect->top = V.top;
  hostRect->right = hostRect->left + width;
  hostRect->bottom = V.bottom;
  return rc;
}

void Preview(SweepEngine* e, ImageRect* hostRect) {
  if (e->previewRunning != 1 || !e->sweepParam) return;
  // An offset outside the preview skips the rendering, and the image and rectangle of an earlier
  // call remain the current ones.
  if (NLS_CheckPreviewOffset(e->sweepParam->orientation, e->displayOffset[0], e->displayOffset[1],
                             &e->previewCanvas, &e->displayFrame) != RES_OK)
    return;
  NLS_RenderPreviewPanorama(e, e->displayOffset, e->guidePoint, e->capturePoint, &e->displayFrame,
                            &e->previewCanvas, &e->previewCanvasCopy, &e->previewImage, hostRect, e->displayScale,
                            e->displayScale, e->taskEngine);
  e->cropRect = hostRect ? *hostRect : ImageRect{0, 0, e->previewImage.width, e->previewImage.height};
  // A preview that cannot be cut for want of memory is handed out whole.
  e->previewOut = &e->previewImage;
  // Ratios this close to 0 count as no cut, and the rendered image is handed out directly.
  if (std::fabs(e->rangeRatio) > 0.001f &&
      NLS_CropPreview(&e->previewImage, &e->croppedPreview, &e->cropRect, e->rangeRatio, e->orientation,
                      e->memHandle) == RES_OK)
    e->previewOut = &e->croppedPreview;
}

}  // namespace

// Fills each output the host passes a pointer for and skips the null ones. The order matters: the
// preview is drawn with the guide and capture point left by earlier calls, then the guide is
// refreshed, the capture request is tested against it, and the side is derived last.
LUMI_API int32_t NLS_CalcOutputParameter(SweepEngine* engine, int32_t frameStatus, int32_t stitchStatus,
                                         ImageMatrix** preview, ImageRect* previewRect, int32_t* offset,
                                         int32_t* guidePoint, int32_t* outline, int32_t* captureRequest,
                                         ImageMatrix** result, int32_t* direction, int32_t* progress) {
  if (!engine) return RES_INVALID_ARG;
  SweepEngine* e = engine;
  // After the final stitch the sweep record is gone; only the kept values remain.
  LumisweepParameter* s = e->sweepParam;
  if (offset) {
    offset[0] = e->displayOffset[0];
    offset[1] = e->displayOffset[1];
  }
  if (outline) NLS_CalcFrameOutline(e, e->orientation, e->displayOffset, e->rangeRatio, outline);
  if (preview) {
    Preview(e, previewRect);
    *preview = e->previewOut;
  }
  // Read after the preview step, so it matches the image just handed out; without a preview
  // request it is the last stored rectangle.
  if (previewRect) *previewRect = e->cropRect;
  // The guide, the capture request and the side need the sweep record: an output that is
  // not produced keeps the host's value.
  const bool hostCapture = s && HostCapture(s);
  // The stored guide advances only when the host asks for it; otherwise the capture request and
  // the side go by the last stored one.
  if (guidePoint && hostCapture) {
    UpdateGuide(e, s);
    guidePoint[0] = e->guidePoint[0];
    guidePoint[1] = e->guidePoint[1];
  }
  // Asking has side effects, as a granted request uses up a slot and counts a frame, so it belongs
  // once in each frame call.
  if (captureRequest && hostCapture) *captureRequest = CaptureRequest(e, s);
  if (result) *result = e->result;
  // The reference offset for backward moves also advances in this step, so movement is measured
  // between calls that ask for the direction.
  if (direction && s) {
    UpdateSide(e, s);
    *direction = e->direction;
  }
  if (progress) *progress = e->progress;
  return PickStatus(e, frameStatus, stitchStatus);
}
