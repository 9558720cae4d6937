// Plane layout of the frames the engine copies, and the check of an offered frame.
#ifndef SEK_FRAME_H
#define SEK_FRAME_H

#include <cstdint>

#include "lumi_types.h"

struct FramePlanes {
  int count;
  int32_t rowBytes[3];
  int32_t rows[3];
};

// Planes of an I420, NV12/NV21 or YUYV/YVYU frame with tight rows; false for other formats.
bool NprsFramePlanes(uint32_t format, int32_t width, int32_t height, FramePlanes* out);
// 0 when every plane the frame's format needs is present with a pitch that holds a row, else 2.
int32_t NprsCheckFrame(const ImageMatrix* image);

#endif
