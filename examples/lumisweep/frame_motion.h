// How far the camera turned between two stills: FAST corners and BRIEF descriptors of the
// library on a reduced gray copy, matched both ways, and the turn voted in cylinder
// coordinates (a pure pan is a pure shift there, whatever the overlap).
#ifndef LUMISWEEP_CLI_FRAME_MOTION_H
#define LUMISWEEP_CLI_FRAME_MOTION_H

#include <vector>

#include "image_io.h"

namespace cli {

// Corners and descriptors of one frame, at the reduced size.
struct FrameFeatures {
  int width = 0, height = 0;  // of the reduced copy
  int scale = 1;              // full-frame pixels per reduced pixel
  std::vector<float> u, v;    // cylinder coordinates of the corners, reduced pixels
  std::vector<uint32_t> descriptors;  // 8 words per corner
  // A coarser gray copy in cylinder coordinates for frames with too few corners to match;
  // -1 where the cylinder point lies outside the frame.
  int cylWidth = 0, cylHeight = 0, cylScale = 1;
  std::vector<int16_t> cyl;
};

// focal: the full frame's focal length in pixels.
FrameFeatures DescribeFrame(const Rgb& frame, double focal);

struct Motion {
  bool found = false;
  double dx = 0, dy = 0;  // turn from a to b along and across the sweep, full-frame pixels on the cylinder
  int matches = 0, inliers = 0;
};

// From the matched corners, or where they are too few, from the best correlation of the coarse
// cylinder copies (accepted only when it is high and stands clear of every other shift).
Motion EstimateMotion(const FrameFeatures& a, const FrameFeatures& b);

}  // namespace cli

#endif
