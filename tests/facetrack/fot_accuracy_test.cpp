// The shipped tracker tables on procedural faces they were not trained on: a still face fitted
// and refined, a face tracked over moving frames, and a face leaving the image.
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

struct Errors {
  double mean = 0;  // over points 3 to 36
  double p1 = 0, p3 = 0, p15 = 0;
};

Errors measure(const FaceOutlinePoints& out, const fotsynth::Face& f) {
  Errors e;
  auto d = [&](int k) { return std::hypot(out.pts[2 * k] - f.pts[k][0], out.pts[2 * k + 1] - f.pts[k][1]); };
  for (int k = 3; k < 37; ++k) e.mean += d(k) / 34.0;
  e.p1 = d(1);
  e.p3 = d(3);
  e.p15 = d(15);
  return e;
}

FaceOutlineImage view(const fotsynth::Face& f) {
  return FaceOutlineImage{0x801, const_cast<uint8_t*>(f.grey.data()), f.width, f.height, f.width};
}

std::vector<int32_t> square(const fotsynth::Face& f) {
  return {static_cast<int32_t>(std::lround(f.square[0])), static_cast<int32_t>(std::lround(f.square[1])),
          static_cast<int32_t>(std::lround(f.square[2])), static_cast<int32_t>(std::lround(f.square[3]))};
}

TEST(FotAccuracy, StillFaceFitThenRefine) {
  std::mt19937 rng(20261226);  // held out: training draws from other seeds
  FaceOutlineTracker* t = fot_create(nullptr);
  double worstMean = 0, worst1 = 0, worst3 = 0, worst15 = 0;
  for (int i = 0; i < 8; ++i) {
    // Face width (between the face edges) about 0.9 of the square: 120-160 pixels.
    const fotsynth::Params p = fotsynth::RandomParams(rng, W, H, 135, 175, 20, 10 * M_PI / 180);
    const fotsynth::Face f = fotsynth::Render(p, W, H);
    FaceOutlineImage img = view(f);
    auto rect = square(f);
    int32_t code = 1;
    FaceOutlineList faces = {rect.data(), 1, &code};
    FaceOutlinePoints out;
    fot_search(t, t, &img, &faces, 0, &out, nullptr);
    fot_search(t, t, &img, &faces, 2, &out, nullptr);
    const Errors e = measure(out, f);
    worstMean = std::max(worstMean, e.mean);
    worst1 = std::max(worst1, e.p1);
    worst3 = std::max(worst3, e.p3);
    worst15 = std::max(worst15, e.p15);
    // Bounds at 1.5 times the first measurement (worst face: 2.41, 2.67, 1.48, 1.62 px with the
    // first tables; 2.40, 1.93, 1.39, 2.08 px with the tables trained on turned faces too).
    EXPECT_LE(e.mean, 3.6) << "face " << i;
    EXPECT_LE(e.p1, 4.0) << "face " << i;
    EXPECT_LE(e.p3, 2.5) << "face " << i;
    EXPECT_LE(e.p15, 2.5) << "face " << i;
  }
  std::printf("still faces, worst: mean %.2f px, point 1 %.2f, point 3 %.2f, point 15 %.2f\n", worstMean, worst1,
              worst3, worst15);
  fot_release(nullptr, &t);
}

TEST(FotAccuracy, MovingFaceIsTrackedAndAFaceLeavingIsLost) {
  std::mt19937 rng(77);
  fotsynth::Params p = fotsynth::RandomParams(rng, W, H, 140, 150, 10, 5 * M_PI / 180);
  p.cx = W * 0.45;
  p.cy = H * 0.5;
  FaceOutlineTracker* t = fot_create(nullptr);
  FaceOutlinePoints out;
  double worst = 0;
  int lost = -1;
  for (int frame = 0; frame < 60; ++frame) {
    const fotsynth::Face f = fotsynth::Render(p, W, H);
    FaceOutlineImage img = view(f);
    auto rect = square(f);
    int32_t code = 1;
    FaceOutlineList faces = {rect.data(), 1, &code};
    if (frame == 0) {
      fot_search(t, t, &img, &faces, 0, &out, nullptr);
      fot_search(t, t, &img, &faces, 2, &out, nullptr);
    } else {
      fot_search(t, t, &img, &faces, 1, &out, nullptr);
    }
    if (check_pnts_in(out.pts, 37) == 0) {
      lost = frame;
      break;
    }
    const Errors e = measure(out, f);
    worst = std::max(worst, e.mean);
    EXPECT_LE(e.mean, 4.7) << "frame " << frame;  // 1.5 times the first worst frame, 3.14 px (now 3.36)
    // Up to 6 pixels, 3 % in size and 2 degrees of roll per frame.
    p.cx += 5.0 * std::sin(frame * 0.3);
    p.cy += 4.0 * std::cos(frame * 0.2);
    p.side *= 1.0 + 0.025 * std::sin(frame * 0.15);
    p.roll += 1.5 * M_PI / 180 * std::sin(frame * 0.1);
    p.seed += 1;
  }
  EXPECT_EQ(lost, -1) << "lost at frame " << lost;
  std::printf("tracked 60 frames, worst mean error %.2f px\n", worst);
  // Then the face walks off the right edge: lost, with zero points and a free context.
  int gone = -1;
  for (int frame = 0; frame < 20 && gone < 0; ++frame) {
    p.cx += 14;
    const fotsynth::Face f = fotsynth::Render(p, W, H);
    FaceOutlineImage img = view(f);
    auto rect = square(f);
    int32_t code = 1;
    FaceOutlineList faces = {rect.data(), 1, &code};
    fot_search(t, t, &img, &faces, 1, &out, nullptr);
    if (check_pnts_in(out.pts, 37) == 0) gone = frame;
  }
  EXPECT_GE(gone, 0) << "never lost";
  std::printf("lost after %d frames off the edge (centre x %.0f of %d)\n", gone, p.cx, W);
  fot_release(nullptr, &t);
}

}  // namespace
