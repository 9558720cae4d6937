// One robust match of a 1280x720 frame pair on pyramid level 2 (320x180): corners in halves,
// ORB descriptors, Hamming matching, displacement and RANSAC filters, rotation refinement.
// The pyramids and the ORB context are built before timing, as the engine's worker has them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../StitchEngine/SEK/SEKEngine.h"
#include "lumi_stitch_match.h"
#include "value_noise.h"

#ifdef LUMI_HAVE_OPENCV_IMGCODECS
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

constexpr int kW = 1280, kH = 720;
constexpr double kPi = 3.141592653589793;

double Texture(double x, double y, unsigned seed) {
  const double v = 0.5 * lumitest::Noise(x, y, 24.0, seed) + 0.3 * lumitest::Noise(x, y, 9.0, seed + 1) +
                   0.2 * lumitest::Noise(x, y, 3.5, seed + 2);
  const double g = 128.0 + 150.0 * v;
  return g < 0 ? 0 : (g > 255 ? 255 : g);
}

void RotY(double a, double* R) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  std::memcpy(R, m, sizeof(m));
}

// The scene: a photo of Debian's plasma-workspace-wallpapers (Autumn) when it can be read,
// else a value-noise texture (far richer in corners than a photo).
const char* kPhoto = "/usr/share/wallpapers/Autumn/contents/images/1920x1200.jpg";

struct Scene {
  int w = 0, h = 0;
  std::vector<uint8_t> grey;
  Scene() {
#ifdef LUMI_HAVE_OPENCV_IMGCODECS
    cv::Mat m = cv::imread(kPhoto, cv::IMREAD_GRAYSCALE);
    if (!m.empty()) {
      w = m.cols;
      h = m.rows;
      grey.assign(m.data, m.data + size_t(w) * h);
    }
#endif
    std::printf("scene: %s\n", grey.empty() ? "value noise (photo not readable)" : kPhoto);
  }
  double At(double u, double v) const {
    if (grey.empty()) return Texture(u + 4000.0, v + 2000.0, 7);
    u += w / 2.0;
    v += h / 2.0;
    const int x = static_cast<int>(std::floor(u)), y = static_cast<int>(std::floor(v));
    if (x < 0 || y < 0 || x + 1 >= w || y + 1 >= h) return 0;
    const double a = u - x, b = v - y;
    const uint8_t* p = grey.data() + size_t(y) * w + x;
    return (1 - b) * ((1 - a) * p[0] + a * p[1]) + b * ((1 - a) * p[w] + a * p[w + 1]);
  }
};

// NV21 view of the scene on a cylinder of radius f, camera rays carried into it by R.
std::vector<uint8_t> Render(const Scene& scene, double f, const double* R) {
  std::vector<uint8_t> px(kW * kH * 3 / 2, 128);
  const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double dx = x - cx, dy = y - cy, dz = -f;
      const double wx = R[0] * dx + R[1] * dy + R[2] * dz, wy = R[3] * dx + R[4] * dy + R[5] * dz,
                   wz = R[6] * dx + R[7] * dy + R[8] * dz;
      // The photo's middle faces yaw phi / 2, between the two cameras.
      px[y * kW + x] = static_cast<uint8_t>(
          std::lround(scene.At(f * (std::atan2(wx, -wz) - 12.5 * kPi / 180.0), f * wy / std::sqrt(wx * wx + wz * wz))));
    }
  return px;
}

void BM_RobustMatch_1280x720(benchmark::State& state) {
  const double f = (kW / 2) / std::tan(30.0 * kPi / 180.0), phi = 25.0 * kPi / 180.0;
  double R0[9], R1[9];
  RotY(0.0, R0);
  RotY(-phi, R1);
  static const Scene scene;
  static std::vector<uint8_t> p0 = Render(scene, f, R0), p1 = Render(scene, f, R1);
  ImageMatrix img[2]{};
  uint8_t* planes[2] = {p0.data(), p1.data()};
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  NprsSelectRecord selects[2]{};
  e.pFrames = frames;
  e.pSelects = selects;
  e.nMaxImageCount = 2;
  e.dFocal = e.dFocal2 = f;
  e.grid.nRings = 5;
  selects[0].nRing = selects[1].nRing = 2;
  RSE_SAMCalcPyramidLayer(&e.nPyramidLevels, kW, kH);
  RSE_SAMCalcFASTLayer(&e);
  for (int i = 0; i < 2; ++i) {
    img[i].format = PIXFMT_NV21;
    img[i].width = kW;
    img[i].height = kH;
    img[i].plane[0] = planes[i];
    img[i].plane[1] = planes[i] + kW * kH;
    img[i].pitch[0] = img[i].pitch[1] = kW;
    RSE_SAMBuildOnePyramid(&frames[i].pPyramid, &img[i], e.nPyramidLevels, 1, nullptr);
    frames[i].nWidth1 = frames[i].nWidth2 = kW;
    frames[i].nHeight1 = frames[i].nHeight2 = kH;
  }
  std::memcpy(frames[0].dRotPrior, R0, sizeof(R0));
  std::memcpy(frames[1].dRotPrior, R1, sizeof(R1));
  e.ptOffset[1][0] = static_cast<int32_t>(std::lround(f * phi));
  GatPairList pairs{};
  double rot[9], value = 0;
  int32_t matched = 0;
  RSE_RMMOneRobustMatchRun_GlobalAlign(&e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched);  // builds the caches
  if (!matched) state.SkipWithError("the pair did not match");
  for (auto _ : state) {
    RSE_RMMOneRobustMatchRun_GlobalAlign(&e, 0, 1, 0, &pairs, nullptr, rot, &value, &matched);
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["pairs"] = pairs.nCount;
  for (auto& fr : frames) {
    RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, fr.pPyramid, 0, e.nPyramidLevels - 1);
    MMemFree_EX(nullptr, fr.pPyramid);
  }
  GAT_ReleaseORB(&e.pOrb);
}
BENCHMARK(BM_RobustMatch_1280x720)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
