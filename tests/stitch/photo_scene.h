// Seven views of a wide photo laid on a cylinder around the camera, and the registration that
// scores a panorama of them against the photo (the same for every stitcher).
#ifndef LUMI_TESTS_STITCH_PHOTO_SCENE_H
#define LUMI_TESTS_STITCH_PHOTO_SCENE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../../examples/lumisweep/cylinder_fit.h"
#include "sweep_fixtures.h"
#include "test_image.h"

namespace photoscene {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kW = 640, kH = 480, kFrames = 7, kMarkers = 30;

inline double Focal() { return (kW / 2) / std::tan(30.0 * kPi / 180.0); }
inline double Yaw(int k) { return (-75.0 + 25.0 * k) * kPi / 180.0; }

inline double Bilinear(const cv::Mat& p, double x, double y) {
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
inline void RenderView(const cv::Mat& photo, int k, lumitest::TestImage& img, int objectView) {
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

// The grey photo of a plasma-workspace-wallpapers scene, 2560 wide: its 2560x1600 picture,
// or its 5120-wide one halved (MilkyWay, SafeLanding). Empty when the scene is not installed.
inline cv::Mat LoadScenePhoto(const std::string& scene) {
  const std::string dir = "/usr/share/wallpapers/" + scene + "/contents/images/";
  cv::Mat photo = cv::imread(dir + "2560x1600.jpg", cv::IMREAD_GRAYSCALE);
  if (!photo.empty()) return photo;
  for (const char* name : {"5120x2880.png", "5120x2880.jpg"}) {
    const cv::Mat big = cv::imread(dir + name, cv::IMREAD_GRAYSCALE);
    if (big.empty()) continue;
    cv::resize(big, photo, cv::Size(2560, big.rows * 2560 / big.cols), 0, 0, cv::INTER_AREA);
    return photo;
  }
  return photo;
}

// The band every view covers, in photo pixels: the whole sweep across, the rows of the
// frames' corners.
struct Band {
  double left, right, top, bottom;
};
inline Band TruthBand(const cv::Mat& photo) {
  const double f = Focal(), half = (75.0 + 30.0) * kPi / 180.0 * f;
  const double vh = f * (kH / 2.0) / std::sqrt((kW / 2.0) * (kW / 2.0) + f * f);
  return {photo.cols / 2.0 - half, photo.cols / 2.0 + half, photo.rows / 2.0 - vh, photo.rows / 2.0 + vh};
}

// Where the moving square of view 3 lies in the photo.
inline void SquareInPhoto(const cv::Mat& photo, double* x, double* y) {
  const double f = Focal(), px = 70 - (kW - 1) / 2.0, py = 230 - (kH - 1) / 2.0;
  *x = f * std::atan2(px, f) + photo.cols / 2.0;
  *y = f * py / std::sqrt(px * px + f * f) + photo.rows / 2.0;
}

// Thirty markers spread over the band (the seams and the frame interiors alike), off the
// moving square: a bright ring, a dark ring and a bright centre, 9x9 photo pixels.
inline std::vector<cv::Point2d> MarkerCentres(const cv::Mat& photo) {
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

inline void DrawMarkers(cv::Mat& scene, const std::vector<cv::Point2d>& centres) {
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

inline double Ssd(const cv::Mat& a, int ax, int ay, const cv::Mat& b, int bx, int by, int w, int h, int step) {
  double s = 0;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) {
      const double d = double(a.at<uint8_t>(ay + y, ax + x)) - b.at<uint8_t>(by + y, bx + x);
      s += d * d;
    }
  return s;
}

// Where a 40x20 block of the quarter-size panorama at column bx (middle row) lies in the
// quarter-size scene, as a shift in full-size pixels.
inline void FindBlock(const cv::Mat& pq, const cv::Mat& sq, int bx, double* sx, double* sy) {
  const int bw = 40, bh = std::min(20, pq.rows - 2), by = (pq.rows - bh) / 2;
  // A panorama of the sweep lies about centred on the scene.
  const int ex = bx + (sq.cols - pq.cols) / 2, ey = by + (sq.rows - pq.rows) / 2;
  double best = 1e300;
  *sx = *sy = 0;
  for (int oy = std::max(0, ey - 40); oy <= std::min(sq.rows - bh, ey + 40); ++oy)
    for (int ox = std::max(0, ex - 64); ox <= std::min(sq.cols - bw, ex + 64); ++ox) {
      const double e = Ssd(pq, bx, by, sq, ox, oy, bw, bh, 1);
      if (e < best) best = e, *sx = 4.0 * (ox - bx), *sy = 4.0 * (oy - by);
    }
}

// The first guess of the map: radius f / scale and the centre, from where the scene is
// scale x + c across (x a panorama column) and shifted by dy down.
inline void SeedMap(const cv::Mat& p, const cv::Mat& scene, double scale, double sceneX, double midX,
                    cylfit::CylinderMap* m, double dy) {
  const double f = Focal();
  m->f = f;
  m->pcx = scene.cols / 2.0;
  m->pcy = scene.rows / 2.0;
  m->p[2] = f / scale;
  const double midY = p.rows / 2.0, sceneY = midY + dy;
  m->p[0] = midX - m->p[2] * (sceneX + 0.5 - m->pcx) / f;
  m->p[1] = midY - m->p[2] * (sceneY + 0.5 - m->pcy) / f;
}

// The first guess from three blocks at a quarter, the middle and three quarters across: the
// outer two give the scale, the middle one the centre. False when the scale is implausible.
inline bool CoarseMap(const cv::Mat& p, const cv::Mat& pq, const cv::Mat& sq, const cv::Mat& scene,
                      cylfit::CylinderMap* m) {
  const int bw = 40;
  double found[3][2];
  for (int i = 0; i < 3; ++i) FindBlock(pq, sq, (pq.cols - bw) * (i + 1) / 4, &found[i][0], &found[i][1]);
  const double x0 = (pq.cols - bw) / 4.0 * 4, x2 = (pq.cols - bw) * 3 / 4.0 * 4;
  const double scale = 1 + (found[2][0] - found[0][0]) / (x2 - x0);  // scene px per panorama px
  // The middle block's shift puts the panorama's centre column.
  const double midX = (pq.cols - bw) / 2.0 * 4 + bw * 2;
  SeedMap(p, scene, scale, midX + found[1][0], midX, m, found[1][1]);
  return scale > 0.8 && scale < 1.25;
}

// The same guess from seven blocks, of which a block on a featureless stretch (sky, night)
// may land anywhere: the line through two blocks that most others agree with (within 8 px),
// refitted to those.
inline bool CoarseMapRobust(const cv::Mat& p, const cv::Mat& pq, const cv::Mat& sq, const cv::Mat& scene,
                            cylfit::CylinderMap* m) {
  constexpr int kBlocks = 7, bw = 40;
  double X[kBlocks], dx[kBlocks], dy[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    const int bx = (pq.cols - bw) * (i + 1) / (kBlocks + 1);
    FindBlock(pq, sq, bx, &dx[i], &dy[i]);
    X[i] = 4.0 * bx;
  }
  int bestCount = 0;
  bool inlier[kBlocks] = {};
  for (int i = 0; i < kBlocks; ++i)
    for (int j = i + 1; j < kBlocks; ++j) {
      const double g = (dx[j] - dx[i]) / (X[j] - X[i]), c = dx[i] - g * X[i];
      if (std::fabs(dy[j] - dy[i]) > 8) continue;
      bool in[kBlocks];
      int count = 0;
      for (int k = 0; k < kBlocks; ++k) {
        in[k] = std::fabs(dx[k] - (c + g * X[k])) <= 8 && std::fabs(dy[k] - dy[i]) <= 8;
        count += in[k];
      }
      if (count > bestCount) {
        bestCount = count;
        std::copy(in, in + kBlocks, inlier);
      }
    }
  if (bestCount < 3) return false;
  double n = 0, sx = 0, sxx = 0, sd = 0, sxd = 0, sdy = 0;
  for (int k = 0; k < kBlocks; ++k)
    if (inlier[k]) n += 1, sx += X[k], sxx += X[k] * X[k], sd += dx[k], sxd += X[k] * dx[k], sdy += dy[k];
  const double g = (n * sxd - sx * sd) / (n * sxx - sx * sx), c = (sd - g * sx) / n;
  const double scale = 1 + g, midX = p.cols / 2.0;
  SeedMap(p, scene, scale, midX + c + g * midX, midX, m, sdy / n);
  return scale > 0.8 && scale < 1.25;
}

// Registers a panorama on the scene the same way for every stitcher: a first scale and
// shift from blocks at a quarter size (CoarseMap); 48x48 patches matched around that fit the
// panorama's cylinder (its radius, centre and a small tilt of its axis); the luma PSNR is
// taken over the truth band through that map; the coverage is the share of the band the
// panorama's filled pixels reach; each marker is looked for around where the map puts it.
// When the three blocks' guess does not lead to a fit, the seven blocks' guess is tried.
inline Score Register(const Pano& pano, const cv::Mat& scene, const std::vector<cv::Point2d>& markers) {
  Score s;
  const cv::Mat& p = pano.gray;
  if (p.cols < 3 * kW / 2 || p.rows < 100) return s;
  cv::Mat pq, sq;
  cv::resize(p, pq, cv::Size(p.cols / 4, p.rows / 4), 0, 0, cv::INTER_AREA);
  cv::resize(scene, sq, cv::Size(scene.cols / 4, scene.rows / 4), 0, 0, cv::INTER_AREA);
  cylfit::CylinderMap m;
  bool fitted = false;
  for (int guess = 0; guess < 2 && !fitted; ++guess) {
    m = cylfit::CylinderMap();
    if (!(guess == 0 ? CoarseMap(p, pq, sq, scene, &m) : CoarseMapRobust(p, pq, sq, scene, &m))) continue;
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
    if (!cylfit::FitRobust(&matches, &m, 2.5, &s.rms)) continue;
    s.matches = static_cast<int>(matches.size());
    fitted = true;
  }
  if (!fitted) return s;
  s.registered = true;
  s.map = m;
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

}  // namespace photoscene

#endif
