// The whole stitch through the public API on photographs: seven views of a wide photo laid on
// a cylinder around the camera, stitched, registered against the photo and scored beside
// cv::Stitcher on the same views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef LUMI_TEST_HAVE_IMGCODECS
#include <opencv2/imgcodecs.hpp>

#include "photo_scene.h"
#endif
#ifdef LUMI_TEST_HAVE_STITCHER
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>
#include <opencv2/stitching/warpers.hpp>
#endif
#include "../../examples/lumisweep/cylinder_fit.h"
#include "lumi_stitch.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

namespace {

#ifdef LUMI_TEST_HAVE_IMGCODECS
using namespace photoscene;

struct SceneFigures {
  std::string name;
  int32_t code = -1;
  int width = 0, height = 0;
  Score ours;
  bool cvRan = false, cvOk = false;
  int cvWidth = 0, cvHeight = 0;
  Score theirs;
};
#endif

// A scene of package plasma-workspace-wallpapers and whether the engine must stitch it.
struct PhotoScene {
  const char* name;
  bool stitches;
};

#ifdef LUMI_TEST_HAVE_STITCHER
// cv::Stitcher on the same views, one thread, cylindrical warper, scored the same way, with
// OpenCV's global generator (its RANSAC draws from it) seeded by `seed`.
bool StitchWithOpenCv(const std::vector<cv::Mat>& views, const cv::Mat& photo, const std::vector<cv::Point2d>& markers,
                      int seed, SceneFigures* fig) {
  cv::setNumThreads(1);
  cv::setRNGSeed(seed);
  std::vector<cv::Mat> colour;
  for (const cv::Mat& v : views) {
    cv::Mat c;
    cv::cvtColor(v, c, cv::COLOR_GRAY2BGR);
    colour.push_back(c);
  }
  cv::Ptr<cv::Stitcher> st = cv::Stitcher::create(cv::Stitcher::PANORAMA);
  st->setWarper(cv::makePtr<cv::CylindricalWarper>());
  cv::Mat out;
  const cv::Stitcher::Status status = st->stitch(colour, out);
  fig->cvRan = true;
  fig->cvOk = status == cv::Stitcher::OK && !out.empty();
  fig->cvWidth = out.cols;
  fig->cvHeight = out.rows;
  if (!fig->cvOk) return false;
  Pano pano;
  cv::cvtColor(out, pano.gray, cv::COLOR_BGR2GRAY);
  // Its empty corners are exact zeros; the views never are (rounded photo luma).
  pano.filled = pano.gray > 0;
  fig->theirs = Register(pano, photo, markers);
  return fig->theirs.registered;
}
#endif

class StitchPhoto : public testing::TestWithParam<PhotoScene> {};

// The goals on every scene the engine must stitch: coverage 0.94 of the band (the crop rounds
// to 16 pixels), all 30 markers within 2 px, and at least cv::Stitcher's PSNR. cv::Stitcher's
// figure moves by 1-3 dB with its random state and it fails outright on some seeds: it runs
// with three seeds, the seeds that fail or cover under 0.9 of the band are dropped, two of
// three must remain, and the median of those is the figure to reach.
TEST_P(StitchPhoto, SevenViewsOfAWidePhotoGiveOneRegisteredPanorama) {
#ifndef LUMI_TEST_HAVE_IMGCODECS
  GTEST_SKIP() << "OpenCV image codecs are not available in this build";
#else
  const PhotoScene& scene = GetParam();
  cv::Mat photo = LoadScenePhoto(scene.name);
  if (photo.empty()) GTEST_SKIP() << scene.name << " is not installed (package plasma-workspace-wallpapers)";
  const std::vector<cv::Point2d> markers = MarkerCentres(photo);
  DrawMarkers(photo, markers);
  SceneFigures fig;
  fig.name = scene.name;
  std::vector<cv::Mat> views;
  {
    lumitest::HeapLeakCheck leaks;
    RseContext* ctx = nullptr;
    ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kFrames), 0);
    lumitest::TestImage img(PIXFMT_NV21, kW, kH);
    for (int k = 0; k < kFrames; ++k) {
      RenderView(photo, k, img, 3);
      cv::Mat v(kH, kW, CV_8UC1);
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) v.at<uint8_t>(y, x) = lumitest::LumaAt(*img, x, y);
      views.push_back(v);
      // Offsets as a gyroscope gives them: a few pixels off.
      static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
      static const int noiseY[kFrames] = {0, -2, 1, 2, -1, -2, 1};
      const int32_t offX = static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k];
      ASSERT_EQ(RSE_AddImage(ctx, img.get(), offX, noiseY[k]), 0) << k;
    }
    ImageMatrix* result = nullptr;
    fig.code = RSE_Stitch(ctx, &result);
    if (scene.stitches) EXPECT_EQ(fig.code, 0);
    else EXPECT_TRUE(fig.code == 0 || fig.code == RSE_TOO_FEW_MATCHES) << fig.code;
    if (fig.code == 0 && result && result->plane[0]) {
      fig.width = result->width;
      fig.height = result->height;
      EXPECT_GT(result->width, 5 * kW / 2);  // the sweep spans 210 degrees, about 3.2 frame widths
      Pano pano;
      pano.gray = cv::Mat(result->height, result->width, CV_8UC1, result->plane[0], result->pitch[0]).clone();
      pano.filled = cv::Mat(result->height, result->width, CV_8UC1, cv::Scalar(255));
      fig.ours = Register(pano, photo, markers);
      EXPECT_TRUE(fig.ours.registered);
      if (scene.stitches) {
        EXPECT_GE(fig.ours.coverage, 0.94);
        EXPECT_EQ(fig.ours.markersFound, kMarkers);
        EXPECT_LE(fig.ours.worstMarker, 2.0);
      }
      EXPECT_GT(fig.ours.psnr, 23.0);
      if (fig.ours.registered) {
        // The square that only view 3 holds lies in the overlap with view 2: the panorama
        // shows either the square or the photo there, not a mix of both.
        double sx, sy, px, py;
        SquareInPhoto(photo, &sx, &sy);
        fig.ours.map.Unmap(sx - 0.5, sy - 0.5, &px, &py);
        const int cx = static_cast<int>(std::lround(px)), cy = static_cast<int>(std::lround(py));
        int ghosts = 0, n = 0, dark = 0;
        for (int y = cy - 24; y < cy + 24; ++y)
          for (int x = cx - 24; x < cx + 24; ++x) {
            if (x < 0 || y < 0 || x >= pano.gray.cols || y >= pano.gray.rows) continue;
            const int v = pano.gray.at<uint8_t>(y, x);
            double X, Y;
            fig.ours.map.Map(x, y, &X, &Y);
            const double truth = Bilinear(photo, X, Y);
            ghosts += std::abs(v - 10) > 30 && std::fabs(v - truth) > 30;
            dark += v < 40;
            ++n;
          }
        std::printf("[ scene    ] %s: square window: %d ghosts, %d dark of %d\n", scene.name, ghosts, dark, n);
        ASSERT_GT(n, 1000);
        EXPECT_LT(ghosts, n / 5) << "a mix of the moving square and the photo";
      }
    } else {
      std::printf("[ scene    ] %s: stitch ended with 0x%04x, %dx%d\n", scene.name, static_cast<unsigned>(fig.code),
                  result ? result->width : 0, result ? result->height : 0);
    }
    RSE_Unit(&ctx);
  }
  std::printf("[ scene    ] %-12s ours %s", scene.name, fig.code == 0 ? "" : "stitch failed");
  if (fig.code == 0)
    std::printf("%dx%d %.2f dB coverage %.3f markers %d/%d worst %.2f px tilt %.2f deg rms %.2f px", fig.width,
                fig.height, fig.ours.psnr, fig.ours.coverage, fig.ours.markersFound, kMarkers, fig.ours.worstMarker,
                fig.ours.tilt, fig.ours.rms);
  std::printf("\n");

#ifdef LUMI_TEST_HAVE_STITCHER
  // Three seeds where the engine must reach cv::Stitcher, one where it only reports.
  const int seeds = scene.stitches ? 3 : 1;
  std::vector<double> kept;
  int failed = 0;
  for (int k = 0; k < seeds; ++k) {
    SceneFigures cv;
    const int seed = 0x5eed + 7919 * k + static_cast<int>(std::string(scene.name).size());
    const bool ok = StitchWithOpenCv(views, photo, markers, seed, &cv);
    if (ok && cv.theirs.coverage >= 0.9) kept.push_back(cv.theirs.psnr);
    if (!cv.cvOk) ++failed;
    if (cv.cvOk)
      std::printf("[ scene    ] %-12s cv::Stitcher seed %d: %dx%d %.2f dB coverage %.3f markers %d/%d worst %.2f px\n",
                  scene.name, seed, cv.cvWidth, cv.cvHeight, cv.theirs.psnr, cv.theirs.coverage,
                  cv.theirs.markersFound, kMarkers, cv.theirs.worstMarker);
    else
      std::printf("[ scene    ] %-12s cv::Stitcher seed %d: fails\n", scene.name, seed);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.size() >= 2) {
    const size_t n = kept.size();
    const double median = n % 2 ? kept[n / 2] : (kept[n / 2 - 1] + kept[n / 2]) / 2;
    std::printf("[ scene    ] %-12s ours %.2f dB, cv::Stitcher median %.2f dB over %zu seeds\n", scene.name,
                fig.ours.psnr, median, n);
    if (scene.stitches && fig.code == 0) {
      EXPECT_GE(fig.ours.psnr, median) << "cv::Stitcher scores better on the same views";
    }
  } else if (scene.stitches) {
    std::printf("[ scene    ] %-12s cv::Stitcher kept on %zu of %d seeds: no figure to reach\n", scene.name,
                kept.size(), seeds);
  }
  if (failed == seeds) {
    EXPECT_EQ(fig.code, 0) << "where cv::Stitcher fails the engine still stitches";
  }
#endif
#endif
}

INSTANTIATE_TEST_SUITE_P(Scenes, StitchPhoto,
                         testing::Values(PhotoScene{"EveningGlow", true},
                                         PhotoScene{"Path", true},
                                         PhotoScene{"ColdRipple", true},
                                         PhotoScene{"FallenLeaf", true},
                                         PhotoScene{"SafeLanding", true},
                                         PhotoScene{"OneStandsOut", true},
                                         PhotoScene{"Autumn", false},
                                         PhotoScene{"BytheWater", false},
                                         PhotoScene{"Kite", false}),
                         [](const testing::TestParamInfo<PhotoScene>& i) { return std::string(i.param.name); });

// The registration every photo score rests on: a known cylinder (radius, centre, tilt) is
// recovered from matches it generates, with and without noise, and Unmap inverts Map.
TEST(CylinderFit, RecoversAKnownRadiusCentreAndTilt) {
  struct Case {
    double x0, y0, radius, pitchDeg, rollDeg, noise;
  };
  const Case cases[] = {
      {900, 200, 554.3, 0, 0, 0}, {880, 190, 540, 0.4, -0.5, 0}, {950, 215, 575, -0.9, 0.3, 0.3}};
  for (const Case& c : cases) {
    cylfit::CylinderMap truth;
    truth.f = 554.26;
    truth.pcx = 1280;
    truth.pcy = 800;
    truth.p[0] = c.x0;
    truth.p[1] = c.y0;
    truth.p[2] = c.radius;
    truth.p[3] = c.pitchDeg * 3.141592653589793 / 180;
    truth.p[4] = c.rollDeg * 3.141592653589793 / 180;
    std::vector<cylfit::Match> matches;
    unsigned seed = 12345;
    auto jitter = [&]() {
      seed = seed * 1103515245u + 12345u;
      return c.noise * (static_cast<double>((seed >> 8) & 0xffff) / 32768.0 - 1.0);
    };
    for (double v = 20; v < 400; v += 40)
      for (double u = 20; u < 1800; u += 40) {
        double X, Y;
        truth.Map(u, v, &X, &Y);
        matches.push_back({u, v, X + jitter(), Y + jitter()});
        double bu, bv;
        truth.Unmap(X, Y, &bu, &bv);
        ASSERT_NEAR(bu, u, 1e-6);
        ASSERT_NEAR(bv, v, 1e-6);
      }
    // Start where the demo and the photo test start: radius f, no tilt, a rough centre.
    cylfit::CylinderMap fit = truth;
    fit.p[0] += 6;
    fit.p[1] -= 4;
    fit.p[2] = truth.f;
    fit.p[3] = fit.p[4] = 0;
    ASSERT_TRUE(cylfit::FitCylinder(matches, &fit));
    const double tol = c.noise > 0 ? 0.05 : 1e-6;
    EXPECT_NEAR(fit.p[0], c.x0, 20 * tol);
    EXPECT_NEAR(fit.p[1], c.y0, 20 * tol);
    EXPECT_NEAR(fit.p[2], c.radius, 20 * tol);
    EXPECT_NEAR(fit.p[3], truth.p[3], tol * 1e-2);
    EXPECT_NEAR(fit.p[4], truth.p[4], tol * 1e-2);
  }
}

}  // namespace
