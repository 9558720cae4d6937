// Per-frame steps of the optical-flow point tracker, shared by its matching entry points.
#ifndef LUMI_TRACKING_NMCM_MATCHING_H
#define LUMI_TRACKING_NMCM_MATCHING_H

#include <stdint.h>

#include "lumi_tracking.h"

namespace nmcm {

// Copies the packed frame into level 0 of curPyr.
void IntakeFrame(NMCMTracker* t, const uint8_t* gray);
// Gradients of every level of curPyr and the levels above 0 from level 0; 4 when the work
// buffer cannot be had (nothing built then).
int BuildCurrentPyramid(NMCMTracker* t, MemHandle mem);
// Appends corners of level 0 of the current frame to curX/curY until 18 are held.
void SelectGridPoints(NMCMTracker* t, MemHandle mem);
// Forward-backward flow of the pointCount points of prevX/prevY, the accepted pairs
// compacted to the front; pointCount and matchCount become their number. The engine is a
// TaskEngine of the streamlap build (null: its thread split); liblumisweep ignores it.
void TrackPointsFwdBwd(NMCMTracker* t, MemHandle mem, void* engine);
// Forward flow, backups and backward flow of points first .. first + count - 1; the status
// pointers address the slice's own bytes.
void FlowSlice(NMCMTracker* t, int32_t first, int32_t count, uint8_t* fwdStatus, uint8_t* bwdStatus);
// Both passes for n points; status holds n forward then n backward bytes.
void FlowBothWays(NMCMTracker* t, int32_t n, uint8_t* status, MemHandle mem, void* engine);
#if defined(LUMI_STREAMLAP)
// The parallel form of FlowBothWays, in burst/: tasks with an engine (records from mem),
// else a second thread.
void FlowSpread(NMCMTracker* t, int32_t n, uint8_t* status, MemHandle mem, void* engine);
#endif
void FilterByBorder(NMCMTracker* t);
void FilterByIgnoreRect(NMCMTracker* t);
// Track-point snapshot of the first n entries of xs/ys.
void SnapshotTrackPoints(NMCMTracker* t, const float* xs, const float* ys, int32_t n);
void SnapshotMatchSources(NMCMTracker* t);
void SnapshotMatchPoints(NMCMTracker* t);
// The current frame and its points become the previous ones.
void Exchange(NMCMTracker* t);
// A failed pyramid step leaves level 0 newer than the rest: forget the points so that the
// next call starts from a fresh selection.
void DropPointSet(NMCMTracker* t);
// Keeps pointCount within the arrays whatever the record holds.
void ClampCounts(NMCMTracker* t);
// Start of every matching call: counts clamped, the kind checked (when asked), the frame
// taken in and its pyramid built. 0, -104 for a kind other than 4 or 8, or 4 when the
// pyramid cannot be built (the point set is then dropped).
int32_t BeginFrame(NMCMTracker* t, const uint8_t* gray, MemHandle mem, bool checkKind);
inline int32_t CountResult(int32_t matchCount) { return matchCount < 4 ? -110 : (matchCount < 6 ? -111 : 0); }

}  // namespace nmcm

#endif
