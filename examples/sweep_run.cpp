// A whole sweep through the public API, as a camera host would drive it: synthetic textured
// frames cut from a wide scene while a simulated gyroscope turns the device, one
// NLS_Process per frame, NLS_Capture when the engine asks (host-capture mode), the
// finishing NLS_Process and NLS_Uninit. The last live preview's luma is written as a PGM.
//
//   sweep_run <preview.pgm> [mode]     mode: 0 two-sided (default), 1 and 2 one-sided,
//                                      4 host capture
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lumi_sweep.h"
#include "plat_sensor_testing.h"  // the sensor stand-in: where the simulated gyroscope goes in

namespace {

constexpr int32_t kFrameW = 640, kFrameH = 480;
constexpr int32_t kTrackW = 320, kTrackH = 240;
constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kEventNs = 10000000;  // gyroscope events at 100 Hz, three per frame
constexpr double kStep = 12.0;          // tracking pixels per frame
constexpr int32_t kReach = 800;         // how far the scene extends beyond the start, tracking pixels

// Smooth random texture: value noise over a few octaves.
double Lattice(long i, long j, unsigned seed) {
  unsigned h = static_cast<unsigned>(i) * 73856093u ^ static_cast<unsigned>(j) * 19349663u ^ seed * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h & 0xFFFF) / 32767.5 - 1.0;
}

double Noise(double x, double y, double cell, unsigned seed) {
  const double u = x / cell, v = y / cell;
  const double fi = std::floor(u), fj = std::floor(v);
  double a = u - fi, b = v - fj;
  a = a * a * (3 - 2 * a);
  b = b * b * (3 - 2 * b);
  const long i = static_cast<long>(fi), j = static_cast<long>(fj);
  const double p = Lattice(i, j, seed) * (1 - a) + Lattice(i + 1, j, seed) * a;
  const double q = Lattice(i, j + 1, seed) * (1 - a) + Lattice(i + 1, j + 1, seed) * a;
  return p * (1 - b) + q * b;
}

// The scene: an NV21 strip wide enough for the whole sweep.
struct Scene {
  int32_t width = 0;
  std::vector<uint8_t> luma, chroma;
  explicit Scene(int32_t w) : width(w), luma(static_cast<size_t>(w) * kFrameH), chroma(static_cast<size_t>(w) * kFrameH / 2) {
    for (int32_t y = 0; y < kFrameH; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const double v = 128.0 + 70.0 * Noise(x, y, 24.0, 1) + 35.0 * Noise(x, y, 7.0, 2) + 15.0 * Noise(x, y, 3.0, 3);
        luma[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    for (int32_t r = 0; r < kFrameH / 2; ++r)
      for (int32_t x = 0; x < w; x += 2) {
        chroma[static_cast<size_t>(r) * w + x] = static_cast<uint8_t>(128 + 40 * Noise(x, r, 30.0, 4));
        chroma[static_cast<size_t>(r) * w + x + 1] = static_cast<uint8_t>(128 + 40 * Noise(x, r, 30.0, 5));
      }
  }
};

// One camera frame: the scene seen from column left (full-frame pixels, even).
struct Frame {
  std::vector<uint8_t> pixels = std::vector<uint8_t>(static_cast<size_t>(kFrameW) * kFrameH * 3 / 2);
  ImageMatrix image{};
  void Cut(const Scene& s, int32_t left) {
    uint8_t* y = pixels.data();
    uint8_t* vu = y + kFrameW * kFrameH;
    for (int32_t r = 0; r < kFrameH; ++r)
      std::memcpy(y + r * kFrameW, s.luma.data() + static_cast<size_t>(r) * s.width + left, kFrameW);
    for (int32_t r = 0; r < kFrameH / 2; ++r)
      std::memcpy(vu + r * kFrameW, s.chroma.data() + static_cast<size_t>(r) * s.width + left, kFrameW);
    image = ImageMatrix{};
    image.format = PIXFMT_NV21;
    image.width = kFrameW;
    image.height = kFrameH;
    image.plane[0] = y;
    image.plane[1] = vu;
    image.pitch[0] = image.pitch[1] = kFrameW;
  }
};

// The simulated gyroscope: a turn that moves the view by px tracking pixels, spread over the
// three events of one frame.
struct Gyro {
  double focal = kTrackW / (2.0 * std::tan(30.0 * kPi / 180.0));
  int64_t time = 1000000000;
  void Turn(double px) {
    const float rate = static_cast<float>(-(px / focal) / 0.03);
    for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(time += kEventNs, rate, 0.0f, 0.0f);
  }
  void WarmUp() {
    for (int k = 0; k < 30; ++k) PlatSensorTestPushGyro(time += kEventNs, 0.0f, 0.0f, 0.0f);
  }
};

bool WritePgm(const char* path, const ImageMatrix* m) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", m->width, m->height);
  bool ok = true;
  for (int32_t y = 0; y < m->height && ok; ++y) {
    if (m->format >= PIXFMT_YUYV && m->format <= PIXFMT_VYUY_B) {
      // Packed 4:2:2: the luma bytes of each pixel pair.
      std::vector<uint8_t> row(static_cast<size_t>(m->width));
      const uint8_t* s = m->plane[0] + static_cast<size_t>(y) * m->pitch[0];
      const int o = (m->format == PIXFMT_UYVY || m->format == PIXFMT_VYUY) ? 1 : 0;
      for (int32_t x = 0; x < m->width; ++x) row[x] = s[2 * x + o];
      ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    } else {
      ok = std::fwrite(m->plane[0] + static_cast<size_t>(y) * m->pitch[0], 1, static_cast<size_t>(m->width), f) ==
           static_cast<size_t>(m->width);
    }
  }
  return std::fclose(f) == 0 && ok;
}

const char* Side(int32_t d) { return d == 1 ? "x grows" : d == 0 ? "x falls" : "unknown"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <preview.pgm> [mode: 0 two-sided, 1 or 2 one-sided, 4 host capture] [panorama.pgm]\n", argv[0]);
    return 2;
  }
  const char* previewPath = argv[1];
  const int32_t mode = argc > 2 ? std::atoi(argv[2]) : 0;
  const char* panoramaPath = argc > 3 ? argv[3] : "panorama.pgm";
  if (mode != 0 && mode != 1 && mode != 2 && mode != 4) {
    std::fprintf(stderr, "mode %d: use 0, 1, 2 or 4\n", mode);
    return 2;
  }

  // Planning: seven frames over 180 degrees with a 60-degree lens.
  float sweepAngle = 0.0f;
  int32_t frameCount = 0, resultLength = 0, memorySize = 0;
  if (NLS_UserConfig(kFrameW, kFrameH, 60.0f, 0, 180.0f, 0, 0, 7, 0, &sweepAngle, &frameCount, &resultLength,
                     &memorySize) != 0) {
    std::fprintf(stderr, "NLS_UserConfig failed\n");
    return 1;
  }
  std::printf("plan: %d frames, result length %d, block %d bytes\n", frameCount, resultLength, memorySize);
  std::vector<uint8_t> block(static_cast<size_t>(memorySize));

  SweepInitParam p{};
  p.memoryBlock = block.data();
  p.memorySize = memorySize;
  p.mode = mode;
  p.viewAngleH = 60.0f;
  p.viewAngleV = 45.0f;
  p.frameFormat = p.previewFormat = PIXFMT_NV21;
  p.frameWidth = kFrameW;
  p.frameHeight = kFrameH;
  p.trackWidth = kTrackW;
  p.trackHeight = kTrackH;
  p.resultLength = resultLength;
  p.displaySize = kTrackH;
  p.switchDistance = 20;
  NLSHandle h = nullptr;
  int32_t rc = NLS_Init(&p, &h);
  if (rc != 0) {
    std::fprintf(stderr, "NLS_Init failed: %d\n", rc);
    return 1;
  }

  const float fullScale = static_cast<float>(kFrameW) / kTrackW;  // 2: full-frame pixels per tracking pixel
  const Scene scene(kFrameW + 2 * static_cast<int32_t>(kReach * fullScale));
  const int32_t origin = static_cast<int32_t>(kReach * fullScale);
  Frame frame;
  Gyro gyro;

  // The path in tracking pixels: two-sided sweeps go out, back past the start and out the
  // other way; one-sided ones go one way.
  std::vector<double> path;
  const double one = mode == 2 ? -kStep : kStep;
  if (mode == 0 || mode == 4) {
    for (int i = 0; i < 34; ++i) path.push_back(kStep);
    for (int i = 0; i < 68; ++i) path.push_back(-kStep);
  } else {
    for (int i = 0; i < 60; ++i) path.push_back(one);
  }

  double position = 0.0;
  int failures = 0, frames = 0, captures = 0, warnings = 0;
  ImageMatrix* preview = nullptr;
  ImageMatrix* result = nullptr;
  int32_t offset[2] = {0, 0}, guide[2] = {0, 0}, outline[8] = {0}, request = 0, direction = -1, progress = 0;
  // Host capture runs until every slot is captured, with a bound for a user who never gets there.
  const size_t last = mode == 4 ? 400 : path.size();
  for (size_t i = 0; i <= last; ++i) {
    if (i > 0) {
      double move = i - 1 < path.size() ? path[i - 1] : 0.0;
      // In host capture the user aims at the guide and holds still on it.
      // Until the engine knows the side, the user just starts sweeping.
      if (mode == 4 && direction != -1) {
        const double target = -guide[0];
        const double d = target - position;
        move = std::fabs(d) <= 6.0 ? 0.0 : (std::fabs(d) > kStep ? (d > 0 ? kStep : -kStep) : d);
      }
      if (move != 0.0) gyro.Turn(move);
      else for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(gyro.time += kEventNs, 0.01f, 0.0f, 0.0f);
      position += move;
    }
    const double left = origin + position * fullScale;
    frame.Cut(scene, static_cast<int32_t>(std::lrint(left / 2.0)) * 2);
    rc = NLS_Process(&h, &frame.image, &frame.image, 0, &preview, nullptr, offset, guide, outline, &request, &result,
                     &direction, &progress);
    if (i == 0) gyro.WarmUp();
    ++frames;
    std::printf("frame %3zu  status 0x%04x  direction %2d (%s)  progress %3d%%  offset (%4d, %4d)%s\n", i,
                static_cast<unsigned>(rc), direction, Side(direction), progress, offset[0], offset[1],
                request == 1 ? "  capture requested" : "");
    if (rc == 2 || rc == 3 || rc == 4) ++failures;
    else if (rc != 0) ++warnings;
    if (request == 1) {
      if (NLS_Capture(&h, &frame.image) == 0) ++captures;
      else ++failures;
    }
    // Host capture ends when every slot has been captured.
    if (mode == 4 && progress >= 100) break;
  }
  const ImageMatrix* lastPreview = preview;
  bool previewWritten = false;
  if (lastPreview && lastPreview->plane[0]) {
    previewWritten = WritePgm(previewPath, lastPreview);
    std::printf("live preview %dx%d written to %s%s\n", lastPreview->width, lastPreview->height, previewPath,
                previewWritten ? "" : " (FAILED)");
  } else {
    std::printf("no live preview was handed out\n");
  }

  // Finish: sensors released, then the one stitch.
  const int32_t stitch = NLS_Process(&h, &frame.image, nullptr, 3, &preview, nullptr, offset, guide, outline,
                                     &request, &result, &direction, &progress);
  std::printf("\nsummary: %d frames, %d warnings, %d failed calls, %d captures, final progress %d%%\n", frames,
              warnings, failures, captures, progress);
  if (result) {
    std::printf("stitch status 0x%04x, panorama %dx%d format 0x%x\n", static_cast<unsigned>(stitch), result->width,
                result->height, result->format);
    if (result->plane[0] && result->width > 0 && result->height > 0)
      std::printf("panorama (luma) written to %s%s\n", panoramaPath,
                  WritePgm(panoramaPath, result) ? "" : " (FAILED)");
  } else
    std::printf("stitch status 0x%04x, no panorama\n", static_cast<unsigned>(stitch));
  rc = NLS_Uninit(&h);
  if (rc != 0) {
    std::fprintf(stderr, "NLS_Uninit failed: %d\n", rc);
    return 1;
  }
  return failures == 0 && previewWritten ? 0 : 1;
}
