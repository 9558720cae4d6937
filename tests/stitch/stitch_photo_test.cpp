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
constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480, kFrames = 7, kMarkers = 30;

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

// The band every view covers, in photo pixels: the whole sweep across, the rows of the
// frames' corners.
struct Band {
  double left, right, top, bottom;
};
Band TruthBand(const cv::Mat& photo) {
  const double f = Focal(), half = (75.0 + 30.0) * kPi / 180.0 * f;
  const double vh = f * (kH / 2.0) / std::sqrt((kW / 2.0) * (kW / 2.0) + f * f);
  return {photo.cols / 2.0 - half, photo.cols / 2.0 + half, photo.rows / 2.0 - vh, photo.rows / 2.0 + vh};
}

// Where the moving square of view 3 lies in the photo.
void SquareInPhoto(const cv::Mat& photo, double* x, double* y) {
  const double f = Focal(), px = 70 - (kW - 1) / 2.0, py = 230 - (kH - 1) / 2.0;
  *x = f * std::atan2(px, f) + photo.cols / 2.0;
  *y = f * py / std::sqrt(px * px + f * f) + photo.rows / 2.0;
}

// Thirty markers spread over the band (the seams and the frame interiors alike), off the
// moving square: a bright ring, a dark ring and a bright centre, 9x9 photo pixels.
std::vector<cv::Point2d> MarkerCentres(const cv::Mat& photo) {
  const Band b = TruthBand(photo);
  double sx, sy;
  SquareInPhoto(photo, &sx, &sy);
  std::vector<cv::Point2d> out;
  const double rows[3] = {-0.55, 0.05, 0.6};
  for (int k = 0; k < kMarkers; ++k) {
    const double x = b.left + 60 + (b.right - b.left - 120) * k / (kMarkers - 1);
    double y = (b.top + b.bottom) / 2 + rows[k % 3] * (b.bottom - b.top) / 2;
    if (std::fabs(x - sx) < 70 && std::fabs(y - sy) < 70) y = sy + 80;
    out.emplace_back(std::floor(x) + 0.5, std::floor(y) + 0.5);
  }
  return out;
}

void DrawMarkers(cv::Mat& scene, const std::vector<cv::Point2d>& centres) {
  for (const cv::Point2d& c : centres) {
    const int x0 = static_cast<int>(c.x), y0 = static_cast<int>(c.y);
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const int r = std::max(std::abs(dx), std::abs(dy));
        scene.at<uint8_t>(y0 + dy, x0 + dx) = r == 4 || r <= 1 ? 235 : 20;
      }
  }
}

// A gray panorama with the pixels that hold something (cv::Stitcher leaves its corners 0).
struct Pano {
  cv::Mat gray;
  cv::Mat filled;
};

struct Score {
  bool registered = false;
  double psnr = 0, coverage = 0, tilt = 0, rms = 0;
  int matches = 0, markersFound = 0;
  double worstMarker = 1e9;
  cylfit::CylinderMap map;  // panorama pixel to scene pixel
  std::vector<double> markerErrors;
};

double Ssd(const cv::Mat& a, int ax, int ay, const cv::Mat& b, int bx, int by, int w, int h, int step) {
  double s = 0;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) {
      const double d = double(a.at<uint8_t>(ay + y, ax + x)) - b.at<uint8_t>(by + y, bx + x);
      s += d * d;
    }
  return s;
}

// Registers a panorama on the scene the same way for every stitcher: three blocks across
// the panorama found in the scene at a quarter size give a first scale and shift; 48x48
// patches matched around that fit the panorama's cylinder (its radius, centre and a small
// tilt of its axis); the luma PSNR is taken over the truth band through that map; the
// coverage is the share of the band the panorama's filled pixels reach; each marker is
// looked for around where the map puts it.
Score Register(const Pano& pano, const cv::Mat& scene, const std::vector<cv::Point2d>& markers) {
  Score s;
  const cv::Mat& p = pano.gray;
  const double f = Focal();
  if (p.cols < 3 * kW / 2 || p.rows < 100) return s;
  cv::Mat pq, sq;
  cv::resize(p, pq, cv::Size(p.cols / 4, p.rows / 4), 0, 0, cv::INTER_AREA);
  cv::resize(scene, sq, cv::Size(scene.cols / 4, scene.rows / 4), 0, 0, cv::INTER_AREA);
  // Blocks of 40x20 quarter pixels at a quarter, the middle and three quarters across.
  const int bw = 40, bh = std::min(20, pq.rows - 2);
  double found[3][2];
  for (int i = 0; i < 3; ++i) {
    const int bx = (pq.cols - bw) * (i + 1) / 4, by = (pq.rows - bh) / 2;
    // A panorama of the sweep lies about centred on the scene.
    const int ex = bx + (sq.cols - pq.cols) / 2, ey = by + (sq.rows - pq.rows) / 2;
    double best = 1e300;
    for (int oy = std::max(0, ey - 40); oy <= std::min(sq.rows - bh, ey + 40); ++oy)
      for (int ox = std::max(0, ex - 64); ox <= std::min(sq.cols - bw, ex + 64); ++ox) {
        const double e = Ssd(pq, bx, by, sq, ox, oy, bw, bh, 1);
        if (e < best) best = e, found[i][0] = 4.0 * (ox - bx), found[i][1] = 4.0 * (oy - by);
      }
  }
  const double x0 = (pq.cols - bw) / 4.0 * 4, x2 = (pq.cols - bw) * 3 / 4.0 * 4;
  const double scale = 1 + (found[2][0] - found[0][0]) / (x2 - x0);  // scene px per panorama px
  cylfit::CylinderMap m;
  m.f = f;
  m.pcx = scene.cols / 2.0;
  m.pcy = scene.rows / 2.0;
  m.p[2] = f / scale;
  // The middle block's shift puts the panorama's centre column.
  const double midX = (pq.cols - bw) / 2.0 * 4 + bw * 2, midY = p.rows / 2.0;
  const double sceneX = midX + found[1][0], sceneY = midY + found[1][1];
  m.p[0] = midX - m.p[2] * (sceneX + 0.5 - m.pcx) / f;
  m.p[1] = midY - m.p[2] * (sceneY + 0.5 - m.pcy) / f;
  if (!(scale > 0.8 && scale < 1.25)) return s;

  constexpr int kPatch = 48, kReach = 10, kSide = 2 * kReach + 1;
  std::vector<cylfit::Match> matches;
  std::vector<double> ssd(kSide * kSide);
  for (int py = 8; py + kPatch + 8 <= p.rows; py += kPatch)
    for (int px = 8; px + kPatch + 8 <= p.cols; px += kPatch) {
      if (cv::countNonZero(pano.filled(cv::Rect(px, py, kPatch, kPatch))) < kPatch * kPatch) continue;
      double X, Y;
      m.Map(px + (kPatch - 1) / 2.0, py + (kPatch - 1) / 2.0, &X, &Y);
      const int gx = static_cast<int>(std::lround(X - (kPatch - 1) / 2.0)), gy = static_cast<int>(std::lround(Y - (kPatch - 1) / 2.0));
      if (gx - kReach < 0 || gy - kReach < 0 || gx + kPatch + kReach >= scene.cols || gy + kPatch + kReach >= scene.rows)
        continue;
      double best = 1e300;
      int mx = 0, my = 0;
      for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
          const double e = Ssd(p, px, py, scene, gx + dx, gy + dy, kPatch, kPatch, 2);
          ssd[(dy + kReach) * kSide + dx + kReach] = e;
          if (e < best) best = e, mx = dx, my = dy;
        }
      if (std::abs(mx) == kReach || std::abs(my) == kReach || best / (kPatch * kPatch / 4) > 200) continue;
      auto at = [&](int dx, int dy) { return ssd[(dy + kReach) * kSide + dx + kReach]; };
      const double ex = at(mx - 1, my) + at(mx + 1, my) - 2 * best, ey = at(mx, my - 1) + at(mx, my + 1) - 2 * best;
      if (!(ex > 0 && ey > 0)) continue;
      const double fx = 0.5 * (at(mx - 1, my) - at(mx + 1, my)) / ex, fy = 0.5 * (at(mx, my - 1) - at(mx, my + 1)) / ey;
      matches.push_back({px + (kPatch - 1) / 2.0, py + (kPatch - 1) / 2.0, gx + mx + fx + (kPatch - 1) / 2.0,
                         gy + my + fy + (kPatch - 1) / 2.0});
    }
  if (!cylfit::FitRobust(&matches, &m, 2.5, &s.rms)) return s;
  s.registered = true;
  s.map = m;
  s.matches = static_cast<int>(matches.size());
  s.tilt = std::hypot(m.p[3], m.p[4]) * 180 / kPi;

  const Band b = TruthBand(scene);
  double sse = 0;
  long n = 0;
  for (int y = 0; y < p.rows; ++y)
    for (int x = 0; x < p.cols; ++x) {
      double X, Y;
      m.Map(x, y, &X, &Y);
      if (X < b.left || X >= b.right || Y < b.top || Y >= b.bottom) continue;
      ++n;  // an empty pixel inside the band counts as black
      const double d = (pano.filled.at<uint8_t>(y, x) ? p.at<uint8_t>(y, x) : 0.0) - Bilinear(scene, X, Y);
      sse += d * d;
    }
  s.psnr = n ? 10 * std::log10(255.0 * 255.0 * n / std::max(sse, 1e-9)) : 0;
  // Coverage on a grid of band points: those whose panorama pixel is filled.
  long inside = 0, all = 0;
  for (double Y = b.top + 1; Y < b.bottom - 1; Y += 4)
    for (double X = b.left + 1; X < b.right - 1; X += 4) {
      double x, y;
      m.Unmap(X, Y, &x, &y);
      ++all;
      const int xi = static_cast<int>(std::lround(x)), yi = static_cast<int>(std::lround(y));
      inside += xi >= 0 && yi >= 0 && xi < p.cols && yi < p.rows && pano.filled.at<uint8_t>(yi, xi);
    }
  s.coverage = all ? double(inside) / all : 0;
  // Markers: the truth around each one drawn through the map, looked for in the panorama
  // within 4 px at quarter-pixel steps.
  double worst = 0;
  s.markerErrors.clear();
  for (const cv::Point2d& c : markers) {
    double cx, cy;
    m.Unmap(c.x - 0.5, c.y - 0.5, &cx, &cy);  // centre of the marker's middle pixel
    constexpr int kHalf = 5;  // the marker and one pixel around it
    const int ix = static_cast<int>(std::lround(cx)), iy = static_cast<int>(std::lround(cy));
    if (ix - kHalf - 6 < 0 || iy - kHalf - 6 < 0 || ix + kHalf + 6 >= p.cols || iy + kHalf + 6 >= p.rows) continue;
    double truth[2 * kHalf + 1][2 * kHalf + 1], energy = 0, mean = 0;
    for (int y = -kHalf; y <= kHalf; ++y)
      for (int x = -kHalf; x <= kHalf; ++x) {
        double X, Y;
        m.Map(ix + x, iy + y, &X, &Y);
        mean += truth[y + kHalf][x + kHalf] = Bilinear(scene, X, Y);
      }
    mean /= (2 * kHalf + 1) * (2 * kHalf + 1);
    for (auto& row : truth)
      for (double v : row) energy += (v - mean) * (v - mean);
    double best = 1e300, bx = 0, by = 0;
    for (double dy = -4; dy <= 4; dy += 0.25)
      for (double dx = -4; dx <= 4; dx += 0.25) {
        double e = 0;
        for (int y = -kHalf; y <= kHalf; ++y)
          for (int x = -kHalf; x <= kHalf; ++x) {
            const double d = Bilinear(p, ix + x + dx, iy + y + dy) - truth[y + kHalf][x + kHalf];
            e += d * d;
          }
        if (e < best) best = e, bx = dx, by = dy;
      }
    // Found when the best place explains most of the marker's contrast.
    // Found when the best place correlates with the drawn marker.
    double sp = 0, spp = 0, spt = 0;
    for (int y = -kHalf; y <= kHalf; ++y)
      for (int x = -kHalf; x <= kHalf; ++x) {
        const double v = Bilinear(p, ix + x + bx, iy + y + by), t = truth[y + kHalf][x + kHalf] - mean;
        sp += v;
        spp += v * v;
        spt += v * t;
      }
    const double np = (2 * kHalf + 1) * (2 * kHalf + 1), varP = spp - sp * sp / np;
    const double ncc = varP > 0 && energy > 0 ? spt / std::sqrt(varP * energy) : 0;
    if (ncc < 0.8) {
      worst = 1e9;
      continue;
    }
    ++s.markersFound;
    worst = std::max(worst, std::hypot(ix + bx - cx, iy + by - cy));
    s.markerErrors.push_back(std::hypot(ix + bx - cx, iy + by - cy));
  }
  s.worstMarker = worst;
  return s;
}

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

// A scene of package plasma-workspace-wallpapers: its picture (scaled to 2560 wide when it
// is larger), and whether the engine must stitch it.
struct PhotoScene {
  const char* name;
  const char* file;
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
  const std::string path = std::string("/usr/share/wallpapers/") + scene.name + "/contents/images/" + scene.file;
  cv::Mat photo = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (photo.empty()) GTEST_SKIP() << path << " is not installed (package plasma-workspace-wallpapers)";
  if (photo.cols > 2560) {
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(2560, static_cast<int>(std::lround(photo.rows * 2560.0 / photo.cols))), 0, 0,
               cv::INTER_AREA);
    photo = scaled;
  }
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
                         testing::Values(PhotoScene{"EveningGlow", "2560x1600.jpg", true},
                                         PhotoScene{"Path", "2560x1600.jpg", true},
                                         PhotoScene{"ColdRipple", "2560x1600.jpg", true},
                                         PhotoScene{"FallenLeaf", "2560x1600.jpg", true},
                                         PhotoScene{"SafeLanding", "5120x2880.jpg", true},
                                         PhotoScene{"OneStandsOut", "2560x1600.jpg", true},
                                         PhotoScene{"Autumn", "2560x1600.jpg", false},
                                         PhotoScene{"BytheWater", "2560x1600.jpg", false},
                                         PhotoScene{"Kite", "2560x1600.jpg", false}),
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
