// Optical-flow point tracker, per frame: pyramid of the new frame, forward-backward flow of
// the held points, filters, mean motion, corner refill, point tracking and return detection.
#include <math.h>
#include <stdint.h>

#include "lumi_tracking.h"
#include "mmem.h"
#include "nmcm_matching.h"

namespace nmcm {

namespace {

// Follows a small set of corner points from frame to frame with optical flow and reports their
// mean motion, the matched points or a return to a reference picture. A matching call builds the
// new frame in the cur slots, then either selects fresh corners or runs the flow from the prev
// points, as redetect says, and ends in Exchange, which turns cur into the next call's prev. The
// filters compact the arrays and lower pointCount, while matchCount keeps what the flow accepted,
// so matches are snapshotted before filtering. The return check borrows the cur slots and does not
// exchange.
constexpr int32_t kMaxPoints = NMCM_MAX_POINTS;
constexpr int32_t kWindow = 5;
constexpr int32_t kCellThreshold = 109;
constexpr int32_t kCornersPerCell = 2;
constexpr int32_t kReturnMinPoints = 9;

// Grid visiting order: step i covers grid row R[i] and the grid columns 2 C[i], 2 C[i] + 1.
const int32_t kRowsHorizontal[16] = {2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 0, 0, 0, 0};
const int32_t kColsRight[16] = {2, 1, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 2, 1, 3, 0};
const int32_t kColsLeft[16] = {2, 1, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3, 2, 1, 3, 0};
const int32_t kRowsDown[16] = {3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0};
const int32_t kRowsUp[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
const int32_t kColsVertical[16] = {1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3};
const int32_t kRowsCentre[16] = {1, 1, 2, 2, 0, 0, 3, 3, 1, 1, 2, 2, 0, 0, 3, 3};
const int32_t kColsCentre[16] = {1, 2, 1, 2, 1, 2, 1, 2, 0, 3, 0, 3, 0, 3, 0, 3};

// The order decides which cells win, because SelectGridPoints stops as soon as kMaxPoints points
// are held and late cells may never be looked at. Each order covers all 16 blocks once. Any
// direction outside 0 to 3, such as the initial -1, starts from the middle of the frame.
void VisitingOrder(int32_t direction, const int32_t** rows, const int32_t** cols) {
  switch (direction) {
    case 0:
      *rows = kRowsHorizontal;
      *cols = kColsRight;
      break;
    case 1:
      *rows = kRowsHorizontal;
      *cols = kColsLeft;
      break;
    case 2:
      *rows = kRowsDown;
      *cols = kColsVertical;
      break;
    case 3:
      *rows = kRowsUp;
      *cols = kColsVertical;
      break;
    default:
      *rows = kRowsCentre;
      *cols = kColsCentre;
      break;
  }
}

// Left and top edges belong to the rectangle, right and bottom edges do not. The zeroed rectangle
// of a new tracker therefore contains no point, since 0 <= x and x < 0 cannot both hold.
inline bool InRect(const int32_t* r, float x, float y) {
  return static_cast<float>(r[0]) <= x && x < static_cast<float>(r[2]) && static_cast<float>(r[1]) <= y &&
         y < static_cast<float>(r[3]);
}

// Keeps the pairs for which keep(i) holds, in order, in prev and cur; returns their number.
template <typename Keep>
int32_t CompactPairs(NMCMTracker* t, int32_t n, Keep keep) {
  // k never passes i, so writing in place cannot overwrite a pair that keep has yet to read. Only
  // these four arrays are moved: backX, backY and the status bytes stay at their old indices.
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!keep(i)) continue;
    t->prevX[k] = t->prevX[i];
    t->prevY[k] = t->prevY[i];
    t->curX[k] = t->curX[i];
    t->curY[k] = t->curY[i];
    ++k;
  }
  return k;
}

// Consistency and range test of pair i after FlowBothWays.
bool Accepted(const NMCMTracker* t, const uint8_t* status, int32_t n, int32_t i) {
  // The limits come from level 0, the full-size frame, in which all point coordinates are
  // expressed.
  const float W = static_cast<float>(t->curPyr[0]->width);
  const float H = static_cast<float>(t->curPyr[0]->height);
  const float D = W * 0.15f;  // the y motion is bounded by the width too
  const float px = t->prevX[i], py = t->prevY[i], cx = t->curX[i], cy = t->curY[i];
  // Both passes must have succeeded, both ends must lie inside the frame, and the way back must
  // end less than 5 pixels from the start on each axis. At width 640 the motion bound D is about
  // 96, so a shift of 90 passes and one of 100 is refused.
  return status[i] && status[n + i] && px >= 0 && px < W && cx >= 0 && cx < W && py >= 0 && py < H && cy >= 0 &&
         cy < H && fabsf(px - t->backX[i]) < 5.0f && fabsf(py - t->backY[i]) < 5.0f && fabsf(px - cx) < D &&
         fabsf(py - cy) < D;
}

// Harris corners of one cell, appended unless ignored or too near a held point.
void SelectCornersInCell(NMCMTracker* t, int32_t* buf, int32_t x0, int32_t y0, int32_t cw, int32_t ch, int32_t s) {
  const ImageS8* gx = t->curDx[0];
  const ImageS8* gy = t->curDy[0];
  // One offset serves both gradient images, which relies on curDx and curDy of a level having the
  // same pitch; they are created with the same size.
  const ptrdiff_t off = static_cast<ptrdiff_t>(y0) * gx->pitch + x0;
  // The response map takes the first cw * ch words of buf and the scratch area handed to the
  // Harris call begins right behind it.
  int32_t* map = buf;
  NLS_calcHarrisMinEigenValue3x3(buf + static_cast<ptrdiff_t>(cw) * ch, gx->data + off, gy->data + off, gx->pitch,
                                 cw, ch, kCellThreshold, map);
  int32_t xs[kCornersPerCell], ys[kCornersPerCell];
  const int32_t origin[4] = {x0, y0, x0 + cw, y0 + ch};
  const int32_t found = NLS_CalcHarrisPointsInRect(map, cw, ch, s, kCornersPerCell, xs, ys, origin);
  const int32_t s2 = s * s;
  for (int32_t k = 0; k < found && t->pointCount < kMaxPoints; ++k) {
    const float x = static_cast<float>(xs[k]), y = static_cast<float>(ys[k]);
    if (InRect(t->ignoreRect, x, y)) continue;
    bool near = false;
    // The loop runs up to the current pointCount, so a corner accepted a moment ago in this cell
    // also keeps the next one at a distance.
    for (int32_t j = 0; j < t->pointCount && !near; ++j) {
      // The difference is cut to whole pixels before squaring. With s = 16 a gap of 15.9 along one
      // axis counts as 15, 225 < 256, and is too near, while 16.0 is far enough.
      const int32_t dx = static_cast<int32_t>(x - t->curX[j]);
      const int32_t dy = static_cast<int32_t>(y - t->curY[j]);
      near = dx * dx + dy * dy < s2;
    }
    if (near) continue;
    // Only the cur arrays get the new point; prevX and prevY at this index hold no partner for it.
    // Anything that needs pairs must run before corners are appended.
    t->curX[t->pointCount] = x;
    t->curY[t->pointCount] = y;
    ++t->pointCount;
  }
}

}  // namespace

// Every per-point array is addressed from first, so slices that do not overlap write to separate
// entries. The status pointers are used without that offset.
void FlowSlice(NMCMTracker* t, int32_t first, int32_t count, uint8_t* fwdStatus, uint8_t* bwdStatus) {
  const int32_t i0 = first;
  NLS_GrayOpticalFlow(t->prevPyr, t->prevDx, t->prevDy, t->curPyr, t->levelCount, kWindow, t->prevX + i0,
                      t->prevY + i0, count, t->curX + i0, t->curY + i0, t->flowError + i0, fwdStatus, nullptr,
                      nullptr);
  // The return pass gets its own copies: it starts from fwdX/fwdY and writes to backX/backY, so
  // prevX and curX still hold the forward pair that Accepted compares with the way back.
  for (int32_t i = i0; i < i0 + count; ++i) {
    t->backX[i] = t->prevX[i];
    t->backY[i] = t->prevY[i];
    t->fwdX[i] = t->curX[i];
    t->fwdY[i] = t->curY[i];
  }
  // The roles of the pyramids are swapped and the gradients now come from the current frame, which
  // is why curDx and curDy must be built before any flow. The flowError entries of the forward
  // pass are handed over again here.
  NLS_GrayOpticalFlow(t->curPyr, t->curDx, t->curDy, t->prevPyr, t->levelCount, kWindow, t->fwdX + i0, t->fwdY + i0,
                      count, t->backX + i0, t->backY + i0, t->flowError + i0, bwdStatus, nullptr, nullptr);
}

// Both passes of the flow; status gets 2 n bytes (forward, then backward). The streamlap
// build spreads the points over the task engine, or over a second thread without one.
void FlowBothWays(NMCMTracker* t, int32_t n, uint8_t* status, MemHandle mem, void* engine) {
#if defined(LUMI_STREAMLAP)
  FlowSpread(t, n, status, mem, engine);
#else
  (void)mem;
  (void)engine;
  FlowSlice(t, 0, n, status, status + n);
#endif
}

// The input rows follow each other without padding, width bytes apart, while the image rows are
// pitch bytes apart, so the copy has to go row by row.
void IntakeFrame(NMCMTracker* t, const uint8_t* gray) {
  ImageU8* l0 = t->curPyr[0];
  const size_t w = static_cast<size_t>(l0->width);
  for (int32_t y = 0; y < l0->height; ++y)
    MMemCpy(l0->data + static_cast<ptrdiff_t>(y) * l0->pitch, gray + static_cast<ptrdiff_t>(y) * l0->width, w);
}

int BuildCurrentPyramid(NMCMTracker* t, MemHandle mem) {
  // The work buffer is sized for level 0, the widest level, and reused for the smaller ones.
  const size_t words = 3 * static_cast<size_t>(t->curPyr[0]->width);
  int32_t* work = static_cast<int32_t*>(MMemAlloc(mem, words * sizeof(int32_t)));
  if (!work) return RES_NO_MEMORY;
  // The order matters: step l also writes level l + 1, which is the input of the next step. The
  // last level has no successor and passes null.
  for (int32_t l = 0; l < t->levelCount; ++l)
    NLS_CalcDownSampleAndDxDy(work, t->curPyr[l], t->curDx[l], t->curDy[l],
                              l + 1 < t->levelCount ? t->curPyr[l + 1] : nullptr);
  MMemFree(mem, work);
  return RES_OK;
}

void SelectGridPoints(NMCMTracker* t, MemHandle mem) {
  const int32_t w = t->curPyr[0]->width, h = t->curPyr[0]->height;
  // A margin of a tenth of the width and a twelfth of the height stays free of new corners. For
  // 640 x 480 this gives mx = 64, my = 40, cells of 64 x 100 and a spacing s of 32.
  const int32_t mx = w / 10, my = h / 12;
  const int32_t cw = (w - 2 * mx) / 8, ch = (h - 2 * my) / 4;
  const int32_t s = (cw < ch ? cw : ch) / 2;
  // Smaller cells give no room for the response, and spacing 0 would let a corner in twice.
  if (s < 1) return;
  const int32_t* rows;
  const int32_t* cols;
  VisitingOrder(t->direction, &rows, &cols);
  // The map needs cw * ch words and the scratch behind it 15 * cw, at least 2. Both cells of a
  // step use the same buffer in turn.
  const size_t words = static_cast<size_t>(cw) * ch + static_cast<size_t>(15 * cw > 2 ? 15 * cw : 2);
  for (int32_t i = 0; i < 16 && t->pointCount < kMaxPoints; ++i) {
    int32_t* buf = static_cast<int32_t*>(MMemAlloc(mem, words * sizeof(int32_t)));
    // Without a buffer only the two cells of this step are skipped; the later steps still try.
    if (!buf) continue;
    const int32_t y0 = my + rows[i] * ch;
    for (int32_t c = 2 * cols[i]; c <= 2 * cols[i] + 1 && t->pointCount < kMaxPoints; ++c)
      SelectCornersInCell(t, buf, mx + c * cw, y0, cw, ch, s);
    MMemFree(mem, buf);
  }
}

void TrackPointsFwdBwd(NMCMTracker* t, MemHandle mem, void* engine) {
  const int32_t n = t->pointCount;
  uint8_t* status = n > 0 ? static_cast<uint8_t*>(MMemAlloc(mem, 2 * static_cast<size_t>(n))) : nullptr;
  // No held points and no status memory end alike: nothing counts as matched, and the caller's
  // later steps work on zero pairs.
  if (!status) {
    t->pointCount = t->matchCount = 0;
    return;
  }
  FlowBothWays(t, n, status, mem, engine);
  // Accepted looks up backX and status by the old index i, so both must stay untouched until the
  // compaction is over.
  const int32_t k = CompactPairs(t, n, [&](int32_t i) { return Accepted(t, status, n, i); });
  // Brings the copies back in line with the compacted pairs, index by index.
  for (int32_t i = 0; i < k; ++i) {
    t->backX[i] = t->prevX[i];
    t->backY[i] = t->prevY[i];
    t->fwdX[i] = t->curX[i];
    t->fwdY[i] = t->curY[i];
  }
  t->pointCount = t->matchCount = k;
  MMemFree(mem, status);
}

// Drops points near the borders that the direction makes critical, judged by their current
// position; the limits themselves are kept. For 640 x 480 and direction 0 a point stays with x >=
// 64 and 20 <= y <= 460, and for direction 2 with 21 <= x <= 619 and y >= 40. The infinite start
// values leave the remaining side open.
void FilterByBorder(NMCMTracker* t) {
  const int32_t w = t->curPyr[0]->width, h = t->curPyr[0]->height;
  float xlo = -INFINITY, xhi = INFINITY, ylo = -INFINITY, yhi = INFINITY;
  switch (t->direction) {
    case 0:
    case 1:
      if (t->direction == 0)
        xlo = static_cast<float>(w / 10);
      else
        xhi = static_cast<float>(w - w / 10);
      ylo = static_cast<float>(h / 24);
      yhi = static_cast<float>(h - h / 24);
      break;
    case 2:
    case 3:
      xlo = static_cast<float>(w / 30);
      xhi = static_cast<float>(w - w / 30);
      if (t->direction == 2)
        ylo = static_cast<float>(h / 12);
      else
        yhi = static_cast<float>(h - h / 12);
      break;
    // Without a direction of 0 to 3 no border is enforced and pointCount stays as it is.
    default:
      return;
  }
  t->pointCount = CompactPairs(t, t->pointCount, [&](int32_t i) {
    const float x = t->curX[i], y = t->curY[i];
    return x >= xlo && x <= xhi && y >= ylo && y <= yhi;
  });
}

void FilterByIgnoreRect(NMCMTracker* t) {
  t->pointCount = CompactPairs(t, t->pointCount, [&](int32_t i) { return !InRect(t->ignoreRect, t->curX[i], t->curY[i]); });
}

void SnapshotTrackPoints(NMCMTracker* t, const float* xs, const float* ys, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    t->trackPoints[i][0] = xs[i];
    t->trackPoints[i][1] = ys[i];
  }
  t->trackCount = n;
}

// Must run after TrackPointsFwdBwd and before any filter: later compaction moves pairs forward,
// and the first matchCount entries would no longer be the accepted ones.
void SnapshotMatchSources(NMCMTracker* t) {
  for (int32_t i = 0; i < t->matchCount; ++i) {
    t->matchSources[i][0] = t->prevX[i];
    t->matchSources[i][1] = t->prevY[i];
  }
}

void SnapshotMatchPoints(NMCMTracker* t) {
  for (int32_t i = 0; i < t->matchCount; ++i) {
    t->matchPoints[i][0] = t->curX[i];
    t->matchPoints[i][1] = t->curY[i];
  }
}

// Only pointers change hands, so the cost does not depend on the frame size. The gradients travel
// along because the next forward pass needs those of the previous frame. Afterwards prevX may
// point into either half of pointBlock1, so the arrays must not be freed through it.
void Exchange(NMCMTracker* t) {
  for (int32_t l = 0; l < t->levelCount; ++l) {
    ImageU8* p = t->prevPyr[l];
    t->prevPyr[l] = t->curPyr[l];
    t->curPyr[l] = p;
    ImageS8* g = t->prevDx[l];
    t->prevDx[l] = t->curDx[l];
    t->curDx[l] = g;
    g = t->prevDy[l];
    t->prevDy[l] = t->curDy[l];
    t->curDy[l] = g;
  }
  float* a = t->prevX;
  t->prevX = t->curX;
  t->curX = a;
  a = t->prevY;
  t->prevY = t->curY;
  t->curY = a;
}

void DropPointSet(NMCMTracker* t) {
  t->pointCount = 0;
  t->redetect = 1;
}

void ClampCounts(NMCMTracker* t) {
  if (t->pointCount < 0) t->pointCount = 0;
  if (t->pointCount > kMaxPoints) t->pointCount = kMaxPoints;
}

}  // namespace nmcm

namespace {

using namespace nmcm;

// Drops the pairs that moved against a strong expected motion.
void FilterByPriorMotion(NMCMTracker* t, float priorDx, float priorDy) {
  // The test drops motion of the same sign as the prior: with priorDx = 3 a pair with mx = 1 goes,
  // while one with mx = -1 or 0.3 stays. A prior between -2 and 2 drops nothing on that axis.
  const bool dropRight = priorDx > 2.0f, dropLeft = priorDx < -2.0f;
  const bool dropDown = priorDy > 2.0f, dropUp = priorDy < -2.0f;
  t->pointCount = CompactPairs(t, t->pointCount, [&](int32_t i) {
    const float mx = t->curX[i] - t->prevX[i], my = t->curY[i] - t->prevY[i];
    return !((dropRight && mx > 0.5f) || (dropLeft && mx < -0.5f) || (dropDown && my > 0.5f) || (dropUp && my < -0.5f));
  });
}

// Mean motion of the pairs still held (the prior filter may have removed some of those the
// flow accepted); the outputs keep their 0 when none is left.
void MeanMotion(const NMCMTracker* t, float* outDx, float* outDy) {
  const int32_t n = t->pointCount;
  if (n < 1) return;
  float sx = 0, sy = 0;
  for (int32_t i = 0; i < n; ++i) {
    sx += t->curX[i] - t->prevX[i];
    sy += t->curY[i] - t->prevY[i];
  }
  *outDx = sx / static_cast<float>(n);
  *outDy = sy / static_cast<float>(n);
}

}  // namespace

int32_t nmcm::BeginFrame(NMCMTracker* t, const uint8_t* gray, MemHandle mem, bool checkKind) {
  ClampCounts(t);
  // Checked before the frame is copied, so a refused kind leaves the images untouched.
  if (checkKind && t->kind != 4 && t->kind != 8) return -104;
  IntakeFrame(t, gray);
  if (BuildCurrentPyramid(t, mem) != RES_OK) {
    DropPointSet(t);
    return RES_NO_MEMORY;
  }
  return 0;
}

extern "C" {

// Returns the status of the frame, not only of the call: with no error it follows matchCount, so 3
// matches give -110, 5 give -111 and 6 or more give 0. A call that only selects corners has no
// matches and returns -110, as the first one does.
LUMI_API int32_t NLS_NMCM_GlobalMatching(NMCMTracker* tracker, const uint8_t* gray, const float* priorDx,
                                         const float* priorDy, float* outDx, float* outDy, MemHandle mem,
                                         void* taskEngine) {
  if (!tracker || !gray || !outDx || !outDy) return -2;
  NMCMTracker* t = tracker;
  *outDx = 0;
  *outDy = 0;
  const int32_t res = BeginFrame(t, gray, mem, true);
  if (res == 0) {
    t->matchCount = 0;
    if (t->redetect == 1) {
      t->pointCount = 0;
      SelectGridPoints(t, mem);
      // With 6 points or fewer the next call selects again instead of tracking; 7 are enough to go
      // on.
      t->redetect = t->pointCount <= 6 ? 1 : 0;
      // The selected points, not the previous frame's never-written ones.
      SnapshotTrackPoints(t, t->curX, t->curY, t->pointCount);
      SnapshotMatchPoints(t);
    } else {
      TrackPointsFwdBwd(t, mem, taskEngine);
      SnapshotTrackPoints(t, t->prevX, t->prevY, t->pointCount);
      SnapshotMatchPoints(t);
      // The prior is used only when both components are given. It must come before MeanMotion, so
      // that dropped pairs do not enter the mean.
      if (priorDx && priorDy) FilterByPriorMotion(t, *priorDx, *priorDy);
      MeanMotion(t, outDx, outDy);
      // From here on the set is prepared for the next frame. The mean is already taken, and the
      // corners appended below have no previous position that could enter it.
      FilterByBorder(t);
      FilterByIgnoreRect(t);
      SelectGridPoints(t, mem);
      t->redetect = t->pointCount <= 6 ? 1 : 0;
    }
  }
  // Runs after a failed pyramid too. DropPointSet has set redetect by then, so the next matching
  // call selects from its own new frame and does not read the half-built one.
  Exchange(t);
  return res != 0 ? res : CountResult(t->matchCount);
}

LUMI_API int32_t NLS_NMCM_PointTracking(NMCMTracker* tracker, const uint8_t* gray, MemHandle mem) {
  if (!tracker || !gray) return -2;
  NMCMTracker* t = tracker;
  const int32_t res = BeginFrame(t, gray, mem, false);
  if (res == 0) {
    // Taken before the flow, so this snapshot also holds points that are about to be lost, and its
    // entries need not line up with matchPoints. The matchSources taken after the flow do.
    SnapshotTrackPoints(t, t->prevX, t->prevY, t->pointCount);
    t->matchCount = 0;
    if (t->redetect == 1) {
      // Without a held set there is nothing to track: take a fresh one for the next frame.
      t->pointCount = 0;
      SelectGridPoints(t, mem);
      t->redetect = t->pointCount <= 6 ? 1 : 0;
    } else {
      // Point tracking takes no task engine: the streamlap build splits it over a thread.
      TrackPointsFwdBwd(t, mem, nullptr);
      SnapshotMatchSources(t);
      SnapshotMatchPoints(t);
      FilterByBorder(t);
      FilterByIgnoreRect(t);
      // Nothing is refilled while tracking here, so the set can only shrink until this flag makes
      // the next call select a new one.
      t->redetect = t->pointCount <= 6 ? 1 : 0;
    }
  }
  Exchange(t);
  return res != 0 ? res : CountResult(t->matchCount);
}

// Tracks the held points from the last frame into the reference and averages the accepted motion.
// There is no Exchange, and prev and pointCount stay unchanged, so normal tracking continues
// afterwards. found is only ever set to 1, so the caller must clear it beforehand.
LUMI_API int32_t NLS_NMCM_360Detection(NMCMTracker* tracker, const uint8_t* reference, float* outDx, float* outDy,
                                       int32_t* found, MemHandle mem, void* taskEngine) {
  if (!tracker || !reference || !found || !outDx || !outDy) return -2;
  NMCMTracker* t = tracker;
  *outDx = 0;
  *outDy = 0;
  ClampCounts(t);
  // The reference gets a pyramid and gradients of its own in the cur slots, which the next
  // matching call rebuilds anyway.
  IntakeFrame(t, reference);
  if (BuildCurrentPyramid(t, mem) != RES_OK) return RES_NO_MEMORY;
  const int32_t n = t->pointCount;
  uint8_t* status = n > 0 ? static_cast<uint8_t*>(MMemAlloc(mem, 2 * static_cast<size_t>(n))) : nullptr;
  if (!status) return 0;
  FlowBothWays(t, n, status, mem, taskEngine);
  int32_t k = 0;
  float sx = 0, sy = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Rejected pairs are skipped rather than compacted away, because CompactPairs would reorder
    // prevX and prevY, which the next matching call still starts from.
    if (!Accepted(t, status, n, i)) continue;
    const float mx = t->curX[i] - t->prevX[i], my = t->curY[i] - t->prevY[i];
    t->returnMotion[k][0] = mx;
    t->returnMotion[k][1] = my;
    sx += mx;
    sy += my;
    ++k;
  }
  MMemFree(mem, status);
  if (k > 0) {
    *outDx = sx / static_cast<float>(k);
    *outDy = sy / static_cast<float>(k);
  }
  // The mean is reported from a single accepted pair on, but a return is declared only from
  // kReturnMinPoints pairs.
  if (k >= kReturnMinPoints) *found = 1;
  return 0;
}

}  // extern "C"
