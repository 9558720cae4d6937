// Per-line gain correction of a luma area, split into row ranges so that another build can
// spread the rows over tasks.
#ifndef LUMI_IMAGEMATRIX_BLOCK_ADJUST_H
#define LUMI_IMAGEMATRIX_BLOCK_ADJUST_H

#include <stdint.h>

#include "lumi_imagematrix.h"

namespace lumi {

// One checked area with its gains and skip marks; line i (a column, or a row) uses gain and
// mark i / block.
struct BlockAdjustJob {
  uint8_t* start;
  int32_t pitch;
  int32_t width;
  int32_t height;
  int32_t block;
  bool perColumn;
  const float* gains;
  const uint32_t* marks;
  // Per-column jobs: 256 results of each marked block's gain (block i at 256 i), or null to
  // scale every pixel.
  const uint8_t* tables;
};

// Rows y0 .. y1 - 1 of the area.
void block_adjust_rows(const BlockAdjustJob& job, int32_t y0, int32_t y1);

// Runs the rows of a job; the serial form is one call over all rows.
typedef void (*BlockAdjustSpread)(const BlockAdjustJob& job, void* context);

// The whole call: checks (2, 3), marks (from mem, else the heap; 4 when both fail), the rows
// by spread (or all of them on this thread when it is null), the marks freed.
int block_adjust(ImageMatrix* m, const ImageRect* rect, const float* gains, int32_t block, int32_t direction,
                 MemHandle mem, BlockAdjustSpread spread, void* context);

}  // namespace lumi

#endif
