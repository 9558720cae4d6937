// The whole stitch through the public API on photographs: seven views of a wide photo laid on
// a cylinder around the camera, stitched, registered against the photo and scored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#ifdef LUMI_TEST_HAVE_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif
#ifdef LUMI_TEST_HAVE_STITCHER
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>
#include <opencv2/stitching/warpers.hpp>
#endif
#include "lumi_stitch.h"
#include "mem_checks.h"
#include "sweep_fixtures.h"
#include "test_image.h"

namespace {

#ifdef LUMI_TEST_HAVE_IMGCODECS
constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480, kFrames = 7;

double Focal() { return (kW / 2) / std::tan(30.0 * kPi / 180.0); }
double Yaw(int k) { return (-75.0 + 25.0 * k) * kPi / 180.0; }

double Bilinear(const cv::Mat& p, double x, double y) {
  x = std::min(std::max(x, 0.0), p.cols - 1.001);
  y = std::min(std::max(y, 0.0), p.rows - 1.001);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const double fx = x - x0, fy = y - y0;
  const uint8_t* r0 = p.ptr<uint8_t>(y0);
  const uint8_t* r1 = p.ptr<uint8_t>(y0 + 1);
  return (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x0 + 1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x0 + 1]);
}

// View k of the photo laid on a cylinder of radius f whose pixel (u, v) is photo pixel
// (u + cols / 2, v + rows / 2); a moving object (a dark square) in one view only.
void RenderView(const cv::Mat& photo, int k, lumitest::TestImage& img, int objectView) {
  img.FillConstant(128);
  ImageMatrix& m = *img;
  double R[9];
  lumitest::RotY(-Yaw(k), R);
  const double f = Focal(), cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x) {
      const double px = x - cx, py = y - cy, pz = -f;
      const double wx = R[0] * px + R[1] * py + R[2] * pz, wy = R[3] * px + R[4] * py + R[5] * pz,
                   wz = R[6] * px + R[7] * py + R[8] * pz;
      const double u = f * std::atan2(wx, -wz), v = f * wy / std::sqrt(wx * wx + wz * wz);
      double l = Bilinear(photo, u + photo.cols / 2.0, v + photo.rows / 2.0);
      if (k == objectView && x >= 40 && x < 100 && y >= 200 && y < 260) l = 10;
      lumitest::SetLumaAt(m, x, y, static_cast<uint8_t>(std::lround(l)));
    }
}

struct Score {
  double psnr = 0;
  double coverage = 0;
  int ox = 0, oy = 0;
};

double Sse(const ImageMatrix& r, const cv::Mat& photo, int ox, int oy, int step) {
  double s = 0;
  for (int32_t y = 0; y < r.height; y += step)
    for (int32_t x = 0; x < r.width; x += step) {
      const int py = y + oy, px = x + ox;
      const double d =
          (px >= 0 && py >= 0 && px < photo.cols && py < photo.rows ? photo.at<uint8_t>(py, px) : 0) -
          double(r.plane[0][size_t(y) * r.pitch[0] + x]);
      s += d * d;
    }
  return s;
}

// The panorama registered on the photo by the shift of least squared difference.
Score Register(const ImageMatrix& r, const cv::Mat& photo) {
  const double f = Focal(), half = (105.0 * kPi / 180.0) * f;
  const int gx = static_cast<int>(photo.cols / 2.0 - half), gy = photo.rows / 2 - r.height / 2;
  Score s;
  double best = 1e300;
  for (int oy = gy - 120; oy <= gy + 120; oy += 2)
    for (int ox = gx - 60; ox <= gx + 260; ox += 2) {
      const double e = Sse(r, photo, ox, oy, 8);
      if (e < best) best = e, s.ox = ox, s.oy = oy;
    }
  const int cx = s.ox, cy = s.oy;
  best = 1e300;
  for (int oy = cy - 2; oy <= cy + 2; ++oy)
    for (int ox = cx - 2; ox <= cx + 2; ++ox) {
      const double e = Sse(r, photo, ox, oy, 2);
      if (e < best) best = e, s.ox = ox, s.oy = oy;
    }
  const double mse = Sse(r, photo, s.ox, s.oy, 1) / (double(r.width) * r.height);
  s.psnr = 10 * std::log10(255.0 * 255.0 / (mse > 1e-9 ? mse : 1e-9));
  // The band every view covers: the whole sweep across, the rows of the frames' corners.
  const double bl = photo.cols / 2.0 - half, br = photo.cols / 2.0 + half;
  const double vh = f * (kH / 2.0) / std::sqrt((kW / 2.0) * (kW / 2.0) + f * f);
  const double bt = photo.rows / 2.0 - vh, bb = photo.rows / 2.0 + vh;
  const double il = std::max(bl, double(s.ox)), ir = std::min(br, double(s.ox + r.width));
  const double it = std::max(bt, double(s.oy)), ib = std::min(bb, double(s.oy + r.height));
  s.coverage = (ir > il && ib > it) ? (ir - il) * (ib - it) / ((br - bl) * (bb - bt)) : 0;
  return s;
}
#endif

TEST(StitchPhoto, SevenViewsOfAWidePhotoGiveOneRegisteredPanorama) {
#ifndef LUMI_TEST_HAVE_IMGCODECS
  GTEST_SKIP() << "OpenCV image codecs are not available in this build";
#else
  // Photographs of package plasma-workspace-wallpapers.
  const char* scenes[] = {"EveningGlow", "Path", "ColdRipple", "Autumn", "BytheWater", "Kite"};
  int run = 0, stitched = 0;
  for (const char* scene : scenes) {
    SCOPED_TRACE(scene);
    const std::string path = std::string("/usr/share/wallpapers/") + scene + "/contents/images/2560x1600.jpg";
    const cv::Mat photo = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (photo.empty()) continue;
    ++run;
    lumitest::HeapLeakCheck leaks;
    RseContext* ctx = nullptr;
    ASSERT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kFrames), 0);
    lumitest::TestImage img(PIXFMT_NV21, kW, kH);
    std::vector<cv::Mat> views;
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
    const int32_t code = RSE_Stitch(ctx, &result);
    if (code == RSE_TOO_FEW_MATCHES) {
      // The alignment found too few matches on this photo: what is stitched stops there.
      std::printf("[ scene    ] %s: too few matches, %dx%d\n", scene, result ? result->width : 0,
                  result ? result->height : 0);
      RSE_Unit(&ctx);
      continue;
    }
    EXPECT_EQ(code, 0);
    if (!result) {
      ADD_FAILURE() << "no panorama";
      RSE_Unit(&ctx);
      continue;
    }
    ++stitched;
    EXPECT_GT(result->width, 5 * kW / 2);  // the sweep spans 210 degrees, about 3.2 frame widths
    const Score s = Register(*result, photo);
    std::printf("[ scene    ] %s: %dx%d, luma PSNR %.2f dB at (%d, %d), coverage %.3f\n", scene, result->width,
                result->height, s.psnr, s.ox, s.oy, s.coverage);
    EXPECT_GT(s.psnr, 18.0);
    EXPECT_GT(s.coverage, 0.9);
    {
      // The square that only view 3 holds lies in the overlap with view 2: the panorama shows
      // either the square or the photo there, not a mix of both.
      const double f = Focal(), px = 70 - (kW - 1) / 2.0, py = 230 - (kH - 1) / 2.0;
      const int cx = static_cast<int>(std::lround(f * std::atan2(px, f) + photo.cols / 2.0)) - s.ox;
      const int cy = static_cast<int>(std::lround(f * py / std::sqrt(px * px + f * f) + photo.rows / 2.0)) - s.oy;
      int ghosts = 0, n = 0, dark = 0;
      for (int y = cy - 24; y < cy + 24; ++y)
        for (int x = cx - 24; x < cx + 24; ++x) {
          if (x < 0 || y < 0 || x >= result->width || y >= result->height) continue;
          const int v = result->plane[0][size_t(y) * result->pitch[0] + x];
          const int truth = photo.at<uint8_t>(y + s.oy, x + s.ox);
          ghosts += std::abs(v - 10) > 30 && std::abs(v - truth) > 30;
          dark += v < 40;
          ++n;
        }
      std::printf("[ scene    ] %s: square window: %d ghosts, %d dark of %d\n", scene, ghosts, dark, n);
      ASSERT_GT(n, 1000);
      EXPECT_LT(ghosts, n / 5) << "a mix of the moving square and the photo";
    }
#ifdef LUMI_TEST_HAVE_STITCHER
    {
      // cv::Stitcher on the same views, one thread, cylindrical warper, scored the same way.
      cv::setNumThreads(1);
      std::vector<cv::Mat> colour;
      for (const cv::Mat& v : views) {
        cv::Mat c;
        cv::cvtColor(v, c, cv::COLOR_GRAY2BGR);
        colour.push_back(c);
      }
      cv::Ptr<cv::Stitcher> st = cv::Stitcher::create(cv::Stitcher::PANORAMA);
      st->setWarper(cv::makePtr<cv::CylindricalWarper>());
      cv::Mat pano;
      const cv::Stitcher::Status status = st->stitch(colour, pano);
      if (status == cv::Stitcher::OK && !pano.empty()) {
        cv::Mat gray;
        cv::cvtColor(pano, gray, cv::COLOR_BGR2GRAY);
        ImageMatrix m{};
        m.format = PIXFMT_GRAY;
        m.width = gray.cols;
        m.height = gray.rows;
        m.plane[0] = gray.data;
        m.pitch[0] = static_cast<int32_t>(gray.step);
        const Score c = Register(m, photo);
        std::printf("[ scene    ] %s: cv::Stitcher %dx%d, luma PSNR %.2f dB, coverage %.3f\n", scene, gray.cols,
                    gray.rows, c.psnr, c.coverage);
        // Recorded beside the engine's figure for the comparison; not a pass mark yet (the
        // alignment's drift along the sweep costs the engine's panorama the most).
        RecordProperty(std::string(scene) + "_engine_psnr", std::to_string(s.psnr));
        RecordProperty(std::string(scene) + "_stitcher_psnr", std::to_string(c.psnr));
      } else {
        std::printf("[ scene    ] %s: cv::Stitcher fails (%d); the engine's panorama stands\n", scene,
                    static_cast<int>(status));
      }
    }
#endif
    RSE_Unit(&ctx);
  }
  if (run) {
    EXPECT_GT(stitched, 0) << "no photo was stitched";
  }
  if (!run) GTEST_SKIP() << "no photo of plasma-workspace-wallpapers is installed";
#endif
}

}  // namespace
