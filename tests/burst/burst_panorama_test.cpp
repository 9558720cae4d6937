// Whole burst runs through the engine-level API over a value-noise scene whose frames are cut
// at known positions: the panorama must reproduce the scene strip the frames saw. Also the
// early stops, a run in the block without heap allocations, and a run over a photograph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef LUMI_TEST_HAVE_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif

#include "burst_host.h"
#include "burst_runs.h"
#include "lumi_burst.h"
#include "mmem_testing.h"
#include "test_image.h"
#include "value_noise.h"

using bursttest::BurstHost;
using bursttest::SmallRun;
using lumitest::TestImage;

namespace {

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

// Coarse blobs the preview tracker can follow (40 px, 10 px on the tracking image) with
// 7-px texture on top for the alignment; chroma varies slowly.
uint8_t SceneY(double x, double y) {
  return Clamp(128.0 + 80.0 * lumitest::Noise(x, y, 40.0, 5u) + 30.0 * lumitest::Noise(x, y, 7.0, 11u));
}
uint8_t SceneU(double x, double y) { return Clamp(128.0 + 40.0 * lumitest::Noise(x, y, 90.0, 21u)); }
uint8_t SceneV(double x, double y) { return Clamp(128.0 + 40.0 * lumitest::Noise(x, y, 90.0, 31u)); }

// A scene sampled at whole pixels; chroma at every second pixel and row.
struct Scene {
  int32_t w, h;
  std::vector<uint8_t> y, u, v;
  Scene(int32_t width, int32_t height) : w(width), h(height), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
    for (int32_t j = 0; j < h; ++j)
      for (int32_t i = 0; i < w; ++i) y[size_t(j) * w + i] = SceneY(i, j);
    for (int32_t j = 0; j < h / 2; ++j)
      for (int32_t i = 0; i < w / 2; ++i) {
        u[size_t(j) * (w / 2) + i] = SceneU(2 * i, 2 * j);
        v[size_t(j) * (w / 2) + i] = SceneV(2 * i, 2 * j);
      }
  }
  uint8_t Y(int32_t x, int32_t yy) const { return y[size_t(yy) * w + x]; }
  // Bilinear between the whole-pixel samples: defined at any real position.
  double YAt(double x, double yy) const {
    const int32_t i = static_cast<int32_t>(std::floor(x)), j = static_cast<int32_t>(std::floor(yy));
    const double a = x - i, b = yy - j;
    const double p = Y(i, j) * (1 - a) + Y(i + 1, j) * a, q = Y(i, j + 1) * (1 - a) + Y(i + 1, j + 1) * a;
    return p * (1 - b) + q * b;
  }
  uint8_t U(int32_t x, int32_t yy) const { return u[size_t(yy / 2) * (w / 2) + x / 2]; }
  uint8_t V(int32_t x, int32_t yy) const { return v[size_t(yy / 2) * (w / 2) + x / 2]; }
};

const Scene& NoiseScene() {
  static const Scene scene(3600, 800);
  return scene;
}

// Luma of a frame pixel and, when u and v are given, its chroma.
using Sampler = std::function<void(int32_t x, int32_t y, uint8_t* luma, uint8_t* u, uint8_t* v)>;

void Render(ImageMatrix& m, const Sampler& sample) {
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; x += 2) {
      uint8_t y0, y1, u = 128, v = 128;
      const bool chroma = m.format == PIXFMT_YUYV || (y & 1) == 0;
      sample(x, y, &y0, chroma ? &u : nullptr, chroma ? &v : nullptr);
      sample(x + 1, y, &y1, nullptr, nullptr);
      if (m.format == PIXFMT_YUYV) {
        uint8_t* p = m.plane[0] + int64_t(y) * m.pitch[0] + 2 * x;
        p[0] = y0;
        p[1] = u;
        p[2] = y1;
        p[3] = v;
      } else {
        m.plane[0][int64_t(y) * m.pitch[0] + x] = y0;
        m.plane[0][int64_t(y) * m.pitch[0] + x + 1] = y1;
        if (chroma) {
          uint8_t* c = m.plane[1] + int64_t(y / 2) * m.pitch[1] + x;
          c[0] = v;  // NV21: V first
          c[1] = u;
        }
      }
    }
}

// The preview: 2 x 2 means of the frame's luma, neutral chroma.
void Downscale(const ImageMatrix& frame, ImageMatrix& preview) {
  for (int32_t y = 0; y < preview.height; ++y)
    for (int32_t x = 0; x < preview.width; ++x) {
      const int s = lumitest::LumaAt(frame, 2 * x, 2 * y) + lumitest::LumaAt(frame, 2 * x + 1, 2 * y) +
                    lumitest::LumaAt(frame, 2 * x, 2 * y + 1) + lumitest::LumaAt(frame, 2 * x + 1, 2 * y + 1);
      preview.plane[0][int64_t(y) * preview.pitch[0] + x] = static_cast<uint8_t>(s / 4);
    }
  for (int32_t y = 0; y < preview.height / 2; ++y)
    for (int32_t x = 0; x < preview.width; ++x) preview.plane[1][int64_t(y) * preview.pitch[1] + x] = 128;
}

double Psnr(double sse, double count) {
  const double mse = sse / (count > 0 ? count : 1);
  return 10.0 * std::log10(255.0 * 255.0 / (mse > 1e-9 ? mse : 1e-9));
}

// Luma and chroma PSNR of a result area against a reference: result (x, y) pairs with the
// reference at (x + ox, y + oy).
struct Score {
  double luma, chroma;
};
Score Compare(const ImageMatrix& r, int32_t x0, int32_t y0, int32_t w, int32_t h,
              const std::function<void(int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*)>& ref) {
  double sy = 0, sc = 0, ny = 0, nc = 0;
  for (int32_t y = y0; y < y0 + h; ++y)
    for (int32_t x = x0; x < x0 + w; ++x) {
      uint8_t ly, lu, lv;
      ref(x, y, &ly, &lu, &lv);
      const double d = double(lumitest::LumaAt(r, x, y)) - ly;
      sy += d * d;
      ++ny;
      if ((x & 1) == 0 && (y & 1) == 0) {
        uint8_t u, v;
        lumitest::UVAt(r, x, y, &u, &v);
        sc += (double(u) - lu) * (double(u) - lu) + (double(v) - lv) * (double(v) - lv);
        nc += 2;
      }
    }
  return Score{Psnr(sy, ny), Psnr(sc, nc)};
}

// Piecewise registration of a result against a reference luma defined at real positions:
// each 32-column block at the shift (dx, dy) where it fits best, dx searched around the
// previous block's within +-reach in steps of `step` (the first block over +-firstReach),
// dy in whole rows within +-rowReach. Rows every 4th from `top` on, `rows` of them.
struct Registration {
  double worst = 1e9;     // PSNR of the worst block at its shift
  double firstShift = 0;  // of the first block
  double lastShift = 0;   // of the last block
  double maxJump = 0;     // largest change of the shift between neighbouring blocks
};
Registration Register(const ImageMatrix& r, int32_t top, int32_t rows, const std::function<double(double, double)>& ref,
                      double firstReach, double reach, double step, int32_t rowReach) {
  Registration g;
  double shift = 0;
  for (int32_t bx = 0; bx + 32 <= r.width; bx += 32) {
    const double from = bx == 0 ? -firstReach : shift - reach, to = bx == 0 ? firstReach : shift + reach;
    double best = 1e18, bestShift = shift;
    for (int32_t dy = -rowReach; dy <= rowReach; ++dy)
      for (double dx = from; dx <= to + 1e-9; dx += step) {
        double e = 0;
        for (int32_t y = top; y < top + rows; y += 4)
          for (int32_t x = bx; x < bx + 32; ++x) {
            const double d = double(lumitest::LumaAt(r, x, y)) - ref(x + dx, y + dy);
            e += d * d;
          }
        if (e < best) {
          best = e;
          bestShift = dx;
        }
      }
    if (bx == 0) g.firstShift = bestShift;
    else g.maxJump = std::max(g.maxJump, std::fabs(bestShift - shift));
    shift = bestShift;
    g.worst = std::min(g.worst, Psnr(best, 32.0 * ((rows + 3) / 4)));
  }
  g.lastShift = shift;
  return g;
}

struct RunResult {
  std::vector<int32_t> codes, progress, directions;
  ImageMatrix result{};
  ImageRect covered{};
  long heapAllocations = -1;
  int32_t keptOffsetX[64] = {};
  std::shared_ptr<TestImage> copy;  // the result, copied out of the engine's block
  int32_t firstKept = -1;           // frame that was kept first
};

// Frames from `frameAt` through the engine with command 0; `stopAfter` frames >= 0 sends a
// stop on the next call instead of a frame. The engine is released at the end.
RunResult Sweep(BurstEngineInitParam p, int32_t frames, const std::function<void(int32_t, ImageMatrix&)>& frameAt,
              int32_t stopAfter = -1) {
  RunResult out;
  BurstHost host(p);
  EXPECT_EQ(0, host.Create());
  if (!host.engine()) return out;
  TestImage frame(p.u32ImageFormat, p.i32ImageWidth, p.i32ImageHeight);
  TestImage preview(PIXFMT_NV21, p.i32PreviewWidth, p.i32PreviewHeight);
  MMemTestResetAllocCount(nullptr);
  const long heapBefore = MMemTestAllocCount(nullptr);
  for (int32_t i = 0; i < frames; ++i) {
    const bool stop = stopAfter >= 0 && i == stopAfter;
    if (!stop) {
      frameAt(i, *frame);
      Downscale(*frame, *preview);
    }
    const BurstHost::Out o = host.Process(stop ? 3 : 0, preview.get(), frame.get());
    out.codes.push_back(o.code);
    out.progress.push_back(o.progress);
    out.directions.push_back(o.direction);
    if (out.firstKept < 0 && host.engine()->pCommonRW->i32KeptCount > 0) out.firstKept = i;
    if (o.result && o.result != reinterpret_cast<ImageMatrix*>(-77)) out.result = *o.result;
    if (stop || host.engine()->i32Stitched) break;
  }
  out.covered = host.engine()->pCommonRW->stCoveredRect;
  for (int k = 0; k < 64; ++k) out.keptOffsetX[k] = host.engine()->pCommonRW->pKeptOffsetX[k];
  // The result lies in the block: copy it out before the release.
  const ImageMatrix& r = out.result;
  if (r.plane[0] && r.width > 0 && r.height > 0) {
    out.copy = std::make_shared<TestImage>(r.format, r.width, r.height);
    ImageMatrix& c = **out.copy;
    const bool packed = r.format == PIXFMT_YUYV;
    for (int32_t y = 0; y < r.height; ++y)
      std::memcpy(c.plane[0] + int64_t(y) * c.pitch[0], r.plane[0] + int64_t(y) * r.pitch[0],
                  size_t(packed ? 2 * r.width : r.width));
    if (!packed)
      for (int32_t y = 0; y < r.height / 2; ++y)
        std::memcpy(c.plane[1] + int64_t(y) * c.pitch[1], r.plane[1] + int64_t(y) * r.pitch[1], size_t(r.width));
    out.result = c;
  }
  EXPECT_EQ(0, NPSL_ReleaseEngine(host.handle()));
  out.heapAllocations = MMemTestAllocCount(nullptr) - heapBefore;
  return out;
}

// Frame i of a whole-pixel sweep over the noise scene, at (x0 + step i, 40).
std::function<void(int32_t, ImageMatrix&)> WholePixelFrames(int32_t x0, int32_t step) {
  return [x0, step](int32_t i, ImageMatrix& m) {
    const Scene& s = NoiseScene();
    const int32_t ox = x0 + step * i, oy = 40;
    Render(m, [&](int32_t x, int32_t y, uint8_t* l, uint8_t* u, uint8_t* v) {
      *l = s.Y(ox + x, oy + y);
      if (u) *u = s.U(ox + x, oy + y);
      if (v) *v = s.V(ox + x, oy + y);
    });
  };
}

std::function<void(int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*)> SceneAt(int32_t ox, int32_t oy) {
  return [ox, oy](int32_t x, int32_t y, uint8_t* l, uint8_t* u, uint8_t* v) {
    const Scene& s = NoiseScene();
    *l = s.Y(ox + x, oy + y);
    *u = s.U(ox + x, oy + y);
    *v = s.V(ox + x, oy + y);
  };
}

TEST(BurstPanorama, WholePixelSweepGivesTheSceneStripWithoutHeapAllocations) {
  // 34 frames 40 px apart: frame 0 is tracked, frame 1 decides the direction and is the first
  // kept frame, and the 33rd frame fills the 2560 columns.
  const RunResult run = Sweep(SmallRun(-1), 40, WholePixelFrames(0, 40));
  ASSERT_EQ(34u, run.codes.size()) << "the run ends with the frame that reaches 100 percent";
  for (size_t i = 0; i < run.codes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, run.codes[i] & 0x7000) << std::hex << run.codes[i];
    if (i == 0) continue;
    EXPECT_EQ(0, run.directions[i]);
    EXPECT_GE(run.progress[i], run.progress[i - 1]);
    // Progress of the covered length less the first frame against the 1280 more to cover.
    EXPECT_EQ(std::min<int32_t>(100, int32_t(i - 1) * 40 * 100 / 1280), run.progress[i]);
  }
  EXPECT_EQ(100, run.progress.back());
  EXPECT_EQ(1, run.firstKept);
  EXPECT_EQ(0, run.keptOffsetX[0]) << "the deciding frame is kept at the origin";
  EXPECT_EQ(40, run.keptOffsetX[1]);
  EXPECT_EQ(0, run.heapAllocations) << "a run keeps to its block";
  ASSERT_EQ(2560, run.result.width);
  ASSERT_EQ(720, run.result.height);
  const Score s = Compare(run.result, 0, 0, 2560, 720, SceneAt(40, 40));
  std::printf("whole-pixel NV21 sweep: luma %.2f dB, chroma %.2f dB\n", s.luma, s.chroma);
  EXPECT_GE(s.luma, 35.0);
  EXPECT_GE(s.chroma, 35.0);
}

TEST(BurstPanorama, PackedFramesAndTheOtherDirectionGrowTheSameStrip) {
  struct Case {
    const char* name;
    uint32_t format;
    int32_t x0, step;   // frame i at scene column x0 + step i
    int32_t direction;  // decided
    int32_t refX;       // scene column of the result's first column
  };
  // Moving the other way, the first kept frame (at 2260) ends at the right end of the result
  // and the 33rd (at 980) at its left end.
  const Case cases[] = {
      {"YUYV left to right", PIXFMT_YUYV, 0, 40, 0, 40},
      {"NV21 right to left", PIXFMT_NV21, 2300, -40, 1, 980},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BurstEngineInitParam p = SmallRun(-1);
    p.u32ImageFormat = c.format;
    const RunResult run = Sweep(p, 40, WholePixelFrames(c.x0, c.step));
    ASSERT_EQ(34u, run.codes.size());
    for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(0, run.codes[i] & 0x7000) << i << std::hex << run.codes[i];
    EXPECT_EQ(c.direction, run.directions.back());
    ASSERT_EQ(2560, run.result.width);
    ASSERT_EQ(720, run.result.height);
    const Score s = Compare(run.result, 0, 0, 2560, 720, SceneAt(c.refX, 40));
    std::printf("%s: luma %.2f dB, chroma %.2f dB\n", c.name, s.luma, s.chroma);
    EXPECT_GE(s.luma, 35.0);
    EXPECT_GE(s.chroma, 35.0);
  }
}

TEST(BurstPanorama, SubPixelMotionWithJitterStaysRegistered) {
  // 37.3 px a frame, the rows jittering by up to 2 px, from the scene interpolated between its
  // samples. The placement follows the kept offsets (even) and the alignment, which works in
  // steps of 2 px along the sweep: each frame may sit up to 1 px off its predecessor, so the
  // strip is checked piecewise, each 32 columns at the shift where they fit best, the shift
  // moving smoothly and never more than 1 px per frame in all.
  static const int32_t jitter[] = {0, 2, -1, 1, -2, 0, 2, 1, -1, -2, 1, 0, -1, 2};
  const Scene& sc = NoiseScene();
  auto frames = [&sc](int32_t i, ImageMatrix& m) {
    const double ox = 37.3 * i, oy = 40 + jitter[i % 14];
    Render(m, [&](int32_t x, int32_t y, uint8_t* l, uint8_t* u, uint8_t* v) {
      *l = Clamp(sc.YAt(ox + x, oy + y));
      if (u) *u = SceneU(ox + x, oy + y);
      if (v) *v = SceneV(ox + x, oy + y);
    });
  };
  const RunResult run = Sweep(SmallRun(-1), 45, frames);
  ASSERT_FALSE(run.codes.empty());
  for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(0, run.codes[i] & 0x7000) << i << std::hex << run.codes[i];
  EXPECT_EQ(100, run.progress.back());
  const int32_t kept = static_cast<int32_t>(run.codes.size()) - 1;
  ASSERT_EQ(2560, run.result.width);
  ASSERT_GE(run.result.height, 704) << "the jitter narrows the rows all frames share by at most 16";
  // The result starts at the first kept frame (frame 1) and at the row the crop chose; the
  // rows compared lie 2 px inside.
  const double ox = 37.3, oy = 40 + jitter[1] + run.covered.top;
  const int32_t rows = run.result.height - 4;
  const Registration g = Register(run.result, 2, rows, [&](double x, double y) { return sc.YAt(ox + x, oy + y); },
                                  1.5, 1.5, 0.1, 2);
  EXPECT_GE(g.worst, 30.0) << "a block of the strip that matches the scene nowhere near";
  EXPECT_LE(g.maxJump, 1.5);
  const double shift = g.lastShift, worst = g.worst;
  double sse = 0;
  EXPECT_LE(std::fabs(shift), kept * 1.0 + 1.0) << "drift beyond the alignment's 1 px per frame";
  // The whole strip against the scene without any shift, for the record.
  for (int32_t y = 2; y < 2 + rows; ++y)
    for (int32_t x = 0; x < 2560; ++x) {
      const double d = double(lumitest::LumaAt(run.result, x, y)) - Clamp(sc.YAt(ox + x, oy + y));
      sse += d * d;
    }
  std::printf("37.3 px/frame with jitter, %d frames: worst 32-column block %.2f dB at its best shift, drift %.1f px, "
              "whole strip unshifted %.2f dB\n",
              int(run.codes.size()), worst, shift, Psnr(sse, 2560.0 * rows));
}

TEST(BurstPanorama, EarlyStopsGiveTheFirstKeptFrameOrNothing) {
  // After frame 1 the buffer holds that frame alone: the result is it, cropped to multiples
  // of 16. After frame 0 nothing was kept: the stitch reports 2 and an empty result.
  {
    const RunResult run = Sweep(SmallRun(-1), 3, WholePixelFrames(0, 40), 2);
    ASSERT_EQ(3u, run.codes.size());
    EXPECT_EQ(0, run.codes[2]);
    ASSERT_EQ(1280, run.result.width);
    ASSERT_EQ(720, run.result.height);
    const Score s = Compare(run.result, 0, 0, 1280, 720, SceneAt(40, 40));
    EXPECT_GE(s.luma, 99.0) << "the frame itself";
    EXPECT_GE(s.chroma, 99.0);
  }
  {
    const RunResult run = Sweep(SmallRun(-1), 2, WholePixelFrames(0, 40), 1);
    ASSERT_EQ(2u, run.codes.size());
    // Frame 0 leaves the direction open, which the stitch cannot crop for (3).
    EXPECT_EQ(3, run.codes[1]);
  }
  {
    // A decided direction with nothing pasted yet: 2 and a result of height 0.
    BurstEngineInitParam p = SmallRun(0);
    BurstHost host(p);
    ASSERT_EQ(0, host.Create());
    BurstEngine* e = host.engine();
    e->pCommonRW->i32KeptCount = 0;
    const BurstHost::Out o = host.Process(3);
    EXPECT_EQ(2, o.code);
    ASSERT_EQ(&e->stResult, o.result);
    EXPECT_EQ(0, o.result->height);
  }
}

TEST(BurstPanorama, SweepOverAPhotographRegistersToIt) {
#ifndef LUMI_TEST_HAVE_IMGCODECS
  GTEST_SKIP() << "OpenCV image codecs are not available in this build";
#else
  // A photograph of package plasma-workspace-wallpapers, 2560 x 1600: frames 1280 x 720 cut
  // 36 px apart along its middle rows.
  const char* scenes[] = {"Path", "EveningGlow", "ColdRipple", "Autumn", "BytheWater", "Kite"};
  cv::Mat photo;
  std::string used;
  for (const char* scene : scenes) {
    photo = cv::imread(std::string("/usr/share/wallpapers/") + scene + "/contents/images/2560x1600.jpg",
                       cv::IMREAD_GRAYSCALE);
    if (!photo.empty()) {
      used = scene;
      break;
    }
  }
  if (photo.empty()) GTEST_SKIP() << "no 2560x1600 photo of plasma-workspace-wallpapers is installed";
  ASSERT_EQ(CV_8UC1, photo.type());
  ASSERT_GE(photo.cols, 2560);
  ASSERT_GE(photo.rows, 1600);
  const int32_t oy = 440, step = 36;
  auto frames = [&](int32_t i, ImageMatrix& m) {
    const int32_t ox = step * i;
    Render(m, [&](int32_t x, int32_t y, uint8_t* l, uint8_t* u, uint8_t* v) {
      *l = photo.at<uint8_t>(oy + y, ox + x);
      if (u) *u = 128;
      if (v) *v = 128;
    });
  };
  const RunResult run = Sweep(SmallRun(-1), 36, frames, 35);
  ASSERT_FALSE(run.codes.empty());
  int errors = 0;
  for (int32_t c : run.codes) errors += (c & 0x7000) != 0;
  ASSERT_GE(run.result.width, 1280);
  ASSERT_GE(run.result.height, 288);
  // The result starts at the first kept frame's column and the crop's row; the registration
  // finds where each part of it lies in the photo.
  ASSERT_GE(run.firstKept, 1);
  const int32_t top = run.covered.top, left = step * run.firstKept;
  auto ref = [&](double x, double y) {
    const double px = left + x, py = oy + top + y;
    const int32_t i = static_cast<int32_t>(std::floor(px)), j = static_cast<int32_t>(std::floor(py));
    if (i < 0 || j < 0 || i + 1 >= photo.cols || j + 1 >= photo.rows) return 0.0;
    const double a = px - i, b = py - j;
    return (photo.at<uint8_t>(j, i) * (1 - a) + photo.at<uint8_t>(j, i + 1) * a) * (1 - b) +
           (photo.at<uint8_t>(j + 1, i) * (1 - a) + photo.at<uint8_t>(j + 1, i + 1) * a) * b;
  };
  const Registration g = Register(run.result, 8, run.result.height - 16, ref, 4, 2, 1, 4);
  double sse = 0;
  for (int32_t y = 0; y < run.result.height; ++y)
    for (int32_t x = 0; x < run.result.width; ++x) {
      const double d = double(lumitest::LumaAt(run.result, x, y)) - photo.at<uint8_t>(oy + top + y, left + x);
      sse += d * d;
    }
  const double psnr = Psnr(sse, double(run.result.width) * run.result.height);
  std::printf("photo %s: first kept frame %d, %d x %d result, %d frames with an error bit; luma against the photo %.2f dB unshifted, "
              "worst 32-column block %.2f dB at its best shift (first %.0f, last %.0f px)\n",
              used.c_str(), run.firstKept, run.result.width, run.result.height, errors, psnr, g.worst, g.firstShift, g.lastShift);
  EXPECT_EQ(0, errors);
  EXPECT_GE(run.result.width, 2304) << "the sweep covers most of the photo";
  EXPECT_GE(psnr, 35.0) << "whole-pixel steps: the photo strip itself";
  EXPECT_GE(g.worst, 30.0);
  EXPECT_LE(g.maxJump, 2.0);
#endif
}

}  // namespace
