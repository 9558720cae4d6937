// Init records of the burst runs the suites share.
#ifndef LUMI_TESTS_BURST_RUNS_H
#define LUMI_TESTS_BURST_RUNS_H

#include "lumi_burst.h"

namespace bursttest {

// Preview 640 x 360, NV21 frames 1280 x 720, result length 2560, live previews 640 x 180 and
// 180 x 640 in NV21.
inline BurstEngineInitParam SmallRun(int32_t direction) {
  BurstEngineInitParam p{};
  p.i32Direction = direction;
  p.i32PreviewWidth = 640;
  p.i32PreviewHeight = 360;
  p.u32ImageFormat = PIXFMT_NV21;
  p.i32ImageWidth = 1280;
  p.i32ImageHeight = 720;
  p.i32ResultLength = 2560;
  p.u32UIFormat = PIXFMT_NV21;
  p.i32UIWidthH = 640;
  p.i32UIHeightH = 180;
  p.i32UIWidthV = 180;
  p.i32UIHeightV = 640;
  return p;
}

}  // namespace bursttest

#endif
