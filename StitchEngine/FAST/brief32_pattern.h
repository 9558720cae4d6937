// The 32-byte BRIEF test pattern: test t compares the 9x9 box at (dy1, dx1) with the one at
// (dy2, dx2); dy spans -23..23 and dx -23..24.
#ifndef FAST_BRIEF32_PATTERN_H
#define FAST_BRIEF32_PATTERN_H

#include <cstdint>

extern const int32_t kBrief32Tests[256][4];

#endif
