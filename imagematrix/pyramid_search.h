// The candidate scan of the pyramid matches, for the task-parallel form of the other build.
#ifndef LUMI_IMAGEMATRIX_PYRAMID_SEARCH_H
#define LUMI_IMAGEMATRIX_PYRAMID_SEARCH_H

#include <stdint.h>

namespace lumi {

// Exhaustive scan of (*dx, *dy) +- (rx, ry), dy outer, dx inner, both ascending; candidates
// whose overlap is empty are skipped. Writes the best offset back, returns its score (256
// when nothing was scored).
float pyramid_search_serial(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t pitch, int32_t* dx,
                            int32_t* dy, int32_t rx, int32_t ry);

// The choice rule of the scan: a smaller score wins; within 0.001 only an offset nearer to
// (0, 0) by |dx| + |dy| wins.
bool pyramid_search_better(float cost, float best, int32_t x, int32_t y, int32_t bx, int32_t by);

}  // namespace lumi

#endif
