// The shipped tables on procedural faces turned by quarter turns, fitted with the orientation
// code of the turn and then refined.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "fotsynth.h"
#include "lumi_face_outline.h"

namespace {

constexpr int W = 320, H = 260;

TEST(FotTurned, QuarterTurnedFacesWithTheirCodes) {
  std::mt19937 rng(4242);
  FaceOutlineTracker* tr = fot_create(nullptr);
  for (int code : {2, 3, 4}) {
    double worst = 0, worst1 = 0, worst3 = 0, worst15 = 0;
    for (int i = 0; i < 4; ++i) {
      const fotsynth::Params p = fotsynth::RandomParams(rng, W, H, 135, 175, 20, 10 * M_PI / 180);
      // Code 2: a quarter turn counter-clockwise on screen, 3 clockwise, 4 a half turn.
      const fotsynth::Face t = fotsynth::Turn(fotsynth::Render(p, W, H), code);
      FaceOutlineImage img = {0x801, const_cast<uint8_t*>(t.grey.data()), t.width, t.height, t.width};
      int32_t rect[4];
      for (int k = 0; k < 4; ++k) rect[k] = static_cast<int32_t>(std::lround(t.square[k]));
      int32_t c = code;
      FaceOutlineList faces = {rect, 1, &c};
      FaceOutlinePoints out;
      fot_search(tr, tr, &img, &faces, 0, &out, nullptr);
      fot_search(tr, tr, &img, &faces, 2, &out, nullptr);
      auto d = [&](int k) { return std::hypot(out.pts[2 * k] - t.pts[k][0], out.pts[2 * k + 1] - t.pts[k][1]); };
      double mean = 0;
      for (int k = 3; k < 37; ++k) mean += d(k) / 34;
      worst = std::max(worst, mean);
      worst1 = std::max(worst1, d(1));
      worst3 = std::max(worst3, d(3));
      worst15 = std::max(worst15, d(15));
    }
    std::printf("code %d, worst: mean %.2f px, point 1 %.2f, point 3 %.2f, point 15 %.2f\n", code, worst, worst1,
                worst3, worst15);
    // 1.5 times the first measurement over the three codes (worst: mean 3.06, point 1 2.37,
    // point 3 2.96, point 15 3.89 px), and never above 4 px mean or 6 px per point.
    EXPECT_LE(worst, 4.0) << "code " << code;
    EXPECT_LE(worst1, 3.6) << "code " << code;
    EXPECT_LE(worst3, 4.4) << "code " << code;
    EXPECT_LE(worst15, 5.8) << "code " << code;
  }
  fot_release(nullptr, &tr);
}

}  // namespace
