// Photometric refinement of a matched frame's rotation, and the switch that turns it off
// together with the pixel-centre mapping of pyramid points (for comparisons with the plain
// level-2 alignment).
#ifndef SEK_ALIGN_REFINE_H
#define SEK_ALIGN_REFINE_H

#include <cstdint>

#include "SEKEngine.h"

// Non-zero (the default): refine matched rotations and map a pyramid point to the centre of
// the frame pixels it covers. RSE_TestSetAlignRefinement (SEKTesting.h) sets it.
int32_t RSE_AlignRefinementOn();

// Frame coordinate of the centre of point x of pyramid level `level`: 2^L x + (2^L - 1) / 2
// with the refinement on, 2^L x without it.
inline double RSE_LevelToFrame(double x, int32_t level, int32_t centred) {
  const double s = static_cast<double>(int64_t{1} << level);
  return centred ? s * x + (s - 1.0) / 2.0 : s * x;
}

// Mean absolute difference between ref and src warped by R0 and by R1 (the alignment's own
// warp), over the pixels valid under both. False when no pixel is valid under both or the
// scratch cannot be allocated.
bool GatAlignResidualPair(const ImageMatrix* ref, const ImageMatrix* src, const double* R0, const double* R1,
                          double focal, MemMgrEx* pool, double* mean0, double* mean1);

// Refines frame i's rotation against its first accepted partner j (whose matched entries
// frame i's alignment has just written): the photometric alignment on pyramid level 2,
// started from the match's rotation; kept only when it lowers the residual. Returns 1 when
// the refined rotation replaced the match's.
int32_t RSE_SAMRefineMatchedRotation(NprsEngine* e, int32_t i, int32_t j);

#endif
