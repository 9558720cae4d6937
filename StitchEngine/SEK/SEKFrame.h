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
// True when a horizontal view angle (degrees, in (0, 180)) over a w x h frame gives a focal
// length whose circle, 2 pi focal, stays below 2^19 pixels (positions on it are Q12 in 32
// bits) and holds a frame without taking it for one around the axis (44 pixels at least),
// and whose panorama length at the reference width fits 32 bits.
bool NprsAngleFits(double angle, int32_t w, int32_t h, int32_t refWidth);

#endif
