// The scoring of the photo tests: a panorama that is exactly the photo's cylinder seen
// through a known map must register onto the photo, on every scene, whatever its texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifdef LUMI_TEST_HAVE_IMGCODECS
#include "photo_scene.h"
#endif

namespace {

TEST(PhotoScene, APanoramaMadeThroughAKnownMapRegistersOnEveryScene) {
#ifndef LUMI_TEST_HAVE_IMGCODECS
  GTEST_SKIP() << "OpenCV image codecs are not available in this build";
#else
  using namespace photoscene;
  // Sky, night and smooth water give the quarter-size blocks of the first guess little to
  // hold on to (with the first of these offsets ColdRipple's and MilkyWay's went astray).
  const char* scenes[] = {"EveningGlow", "Path", "ColdRipple", "FallenLeaf", "Autumn",
                          "BytheWater",  "Kite", "MilkyWay",   "SafeLanding"};
  const double downs[] = {0.37, 1.6};
  int run = 0;
  for (const char* scene : scenes) {
    cv::Mat photo = LoadScenePhoto(scene);
    if (photo.empty()) continue;
    ++run;
    const std::vector<cv::Point2d> markers = MarkerCentres(photo);
    DrawMarkers(photo, markers);
    const Band band = TruthBand(photo);
    const int w = static_cast<int>(band.right - band.left) + 10, h = static_cast<int>(band.bottom - band.top) + 40;
    for (const double down : downs) {
      SCOPED_TRACE(std::string(scene) + " moved down by " + std::to_string(down));
      // The truth: radius f, the band centred, off the pixel grid across and down.
      cylfit::CylinderMap truth;
      truth.f = Focal();
      truth.pcx = photo.cols / 2.0;
      truth.pcy = photo.rows / 2.0;
      truth.p[0] = w / 2.0 + 0.37;
      truth.p[1] = h / 2.0 - down;
      truth.p[2] = Focal();
      Pano pano;
      pano.gray.create(h, w, CV_8UC1);
      pano.filled = cv::Mat(h, w, CV_8UC1, cv::Scalar(255));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double X, Y;
          truth.Map(x, y, &X, &Y);
          pano.gray.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(Bilinear(photo, X, Y));
        }
      const Score s = Register(pano, photo, markers);
      if (!s.registered) {
        ADD_FAILURE() << "not registered";
        continue;
      }
      EXPECT_GE(s.coverage, 0.99);
      EXPECT_EQ(s.markersFound, kMarkers);
      // The scoring has to be finer than the 2 px the photo tests ask of the markers.
      EXPECT_LE(s.worstMarker, 2.0);
      double worst = 0;
      for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) {
          double X0, Y0, X1, Y1;
          truth.Map(x, y, &X0, &Y0);
          s.map.Map(x, y, &X1, &Y1);
          worst = std::max(worst, std::hypot(X1 - X0, Y1 - Y0));
        }
      EXPECT_LE(worst, 2.0);
      std::printf("[ scene    ] %-12s %.2f px down: %.2f dB, map within %.2f px, markers within %.2f px\n", scene, down,
                  s.psnr, worst, s.worstMarker);
    }
  }
  if (!run) GTEST_SKIP() << "no photo of plasma-workspace-wallpapers is installed";
#endif
}

}  // namespace
