// Overlap histograms and the least-squares colour table, shared with histogram matching.
#ifndef LUMI_IMAGEMATRIX_COLOR_TABLE_H
#define LUMI_IMAGEMATRIX_COLOR_TABLE_H

#include <cstdint>

#include "lumi_types.h"

namespace lumi {

// Adds the luma of the overlap of the two rectangles to ha and hb (256 bins each).
int count_overlap(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra, const ImageRect* rb,
                  uint32_t* ha, uint32_t* hb);
// Zeroes and counts ha and hb, then writes the table mapping B's luma to A's.
int table_from_overlap(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra, const ImageRect* rb,
                       uint32_t* ha, uint32_t* hb, uint8_t* table);

}  // namespace lumi

#endif
