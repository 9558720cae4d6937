// The stitch engine's worker step per 640x480 NV21 frame: alignment (pyramid, candidates, faces,
// robust matches, rotations) and projection (outline, weights, cylinder projection, face
// refinement, releases), timed on the worker itself over a seven-view sweep offered through the
// API (an eighth frame closes the seventh's step). The worker is held at the first frame until every frame is queued, so the times between
// its step hooks are its own work. Target: align + project <= 8 ms per frame on one core. Run once
// with the engine's face detector and once with a face engine that finds nothing, so the split
// shows what face detection costs, and once more without the photometric refinement of the
// matched rotations, whose cost is the difference (target <= 3 ms a frame); beside it the
// refinement's alignment on its own (levels 2 and 1 of a 640x480 frame pair, 10 iterations)
// and the stitch call after the worker has ended, which the refinement must leave as it was.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <time.h>

#include "../StitchEngine/SEK/SEKEngine.h"
#include "../StitchEngine/SEK/SEKTesting.h"
#include "../StitchEngine/SEK/interface_lumisweep.h"
#include "lumi_stitch.h"
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "bench_sweep_views.h"

namespace {

constexpr int kW = 640, kH = 480, kFrames = 7;
constexpr int kOffered = kFrames + 1;  // the eighth frame's hook ends the seventh frame's step
using Clock = std::chrono::steady_clock;

double Focal() { return lumibench::SweepFocal(); }
double Yaw(int k) { return lumibench::SweepYaw(k); }

// NV21 frames of a textured cylinder seen by cameras yawed by Yaw(k).
struct Frames {
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<ImageMatrix> images;
  Frames() : pixels(kOffered), images(kOffered) {
    for (int k = 0; k < kOffered; ++k) lumibench::RenderSweepView(pixels[k], images[k], k);
  }
};

// CPU time of the calling thread: the worker's own work, whatever else runs on the machine.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

struct Timeline {
  std::atomic<int> released{0};
  Clock::time_point align[kOffered], project[kOffered];
  double alignCpu[kOffered] = {}, projectCpu[kOffered] = {};
  static int32_t Hook(void* user, int32_t step, int32_t index) {
    auto* t = static_cast<Timeline*>(user);
    if (index < 0 || index >= kOffered) return 0;
    if (step == RSE_TEST_STEP_ALIGN) {
      while (!t->released.load()) {
      }
      t->alignCpu[index] = ThreadSeconds();
      t->align[index] = Clock::now();
    } else {
      t->projectCpu[index] = ThreadSeconds();
      t->project[index] = Clock::now();
    }
    return 0;
  }
};

// A face engine that finds no face: the step without the cost of face detection.
int32_t NoFaceInitial(MemHandle mem, void** h, int32_t, int32_t, int32_t) {
  *h = MMemAlloc(mem, 8);
  return *h ? 0 : 4;
}
int32_t NoFaceDetect(MemHandle, void*, ImageMatrix*, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  r->nCount = 0;
  return 0;
}
int32_t NoFaceUninitial(MemHandle mem, void* h) {
  MMemFree(mem, h);
  return 0;
}
void* NoFotCreate(MemHandle mem) { return MMemAlloc(mem, 8); }
int32_t NoFotSearch(void*, void*, ImageMatrix*, FaceResult*, int32_t, FaceOutlinePoints*, int32_t) { return 1; }
void NoFotRelease(MemHandle mem, void** h) {
  MMemFree(mem, *h);
  *h = nullptr;
}

// Argument 0: the engine's face detector; 1: a face engine that finds nothing. Argument 1:
// the photometric refinement on (1) or off (0).
void BM_WorkerStepPerFrame(benchmark::State& state) {
  static const Frames frames;
  static const RseFaceEngineCalls noFaces = {NoFaceInitial, NoFaceDetect, NoFaceUninitial,
                                             NoFotCreate,   NoFotSearch,  NoFotRelease};
  const bool withoutFaces = state.range(0) == 1;
  const bool refine = state.range(1) == 1;
  RSE_TestSetFaceEngine(withoutFaces ? &noFaces : nullptr);
  RSE_TestSetAlignRefinement(refine ? 1 : 0);
  const char* label = withoutFaces ? (refine ? "without face detection" : "without face detection, unrefined")
                                   : (refine ? "with face detection" : "with face detection, unrefined");
  double alignSum = 0, projectSum = 0, pyramidSum = 0, alignCpuSum = 0, projectCpuSum = 0, stitchSum = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    Timeline t;
    RSE_TestSetFrameHook(&Timeline::Hook, &t);
    RseContext* ctx = nullptr;
    if (RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kOffered) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    // Offsets of a gyro a few pixels off (an offset of exactly 0 would drop the frame).
    static const int noiseX[kOffered] = {0, 3, -2, 4, -3, 2, -4, 3};
    for (int k = 0; k < kOffered; ++k)
      RSE_AddImage(ctx, const_cast<ImageMatrix*>(&frames.images[k]),
                   static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k], 0);
    t.released = 1;
    ImageMatrix* result = nullptr;
    WaitForDestroyAddImageThread(ctx->pEngine);
    const Clock::time_point s0 = Clock::now();
    RSE_Stitch(ctx, &result);
    stitchSum += std::chrono::duration<double>(Clock::now() - s0).count();
    RSE_Unit(&ctx);
    RSE_TestSetFrameHook(nullptr, nullptr);
    double align = 0, project = 0;
    for (int k = 0; k < kFrames; ++k) {
      align += std::chrono::duration<double>(t.project[k] - t.align[k]).count();
      project += std::chrono::duration<double>(t.align[k + 1] - t.project[k]).count();
      alignCpuSum += (t.projectCpu[k] - t.alignCpu[k]) / kFrames;
      projectCpuSum += (t.alignCpu[k + 1] - t.projectCpu[k]) / kFrames;
    }
    // The pyramid alone, as the alignment builds it (shared luma).
    const Clock::time_point p0 = Clock::now();
    ImagePyramid pyr = nullptr;
    int32_t levels = 0;
    RSE_SAMCalcPyramidLayer(&levels, kW, kH);
    RSE_SAMBuildOnePyramid(&pyr, &frames.images[3], levels, 1, nullptr);
    pyramidSum += std::chrono::duration<double>(Clock::now() - p0).count();
    RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, pyr, 0, levels - 1);
    MMemFree_EX(nullptr, pyr);
    state.SetIterationTime((align + project) / kFrames);
    alignSum += align / kFrames;
    projectSum += project / kFrames;
    ++runs;
  }
  RSE_TestSetFaceEngine(nullptr);
  RSE_TestSetAlignRefinement(1);
  if (runs > 0) {
    state.counters["stitch_ms"] = 1e3 * stitchSum / runs;
    state.counters["align_ms"] = 1e3 * alignSum / runs;
    state.counters["project_ms"] = 1e3 * projectSum / runs;
    state.counters["pyramid_ms"] = 1e3 * pyramidSum / runs;
    state.counters["align_cpu_ms"] = 1e3 * alignCpuSum / runs;
    state.counters["project_cpu_ms"] = 1e3 * projectCpuSum / runs;
    std::printf("worker step per 640x480 frame %s, wall: align %.3f ms (pyramid %.3f ms of it), project %.3f ms, total %.3f ms\n",
                label, 1e3 * alignSum / runs, 1e3 * pyramidSum / runs, 1e3 * projectSum / runs,
                1e3 * (alignSum + projectSum) / runs);
    std::printf("worker step per 640x480 frame %s, worker CPU: align %.3f ms, project %.3f ms, total %.3f ms\n",
                label, 1e3 * alignCpuSum / runs, 1e3 * projectCpuSum / runs, 1e3 * (alignCpuSum + projectCpuSum) / runs);
    std::printf("RSE_Stitch %s after the worker: %.3f ms\n", label, 1e3 * stitchSum / runs);
  }
}
BENCHMARK(BM_WorkerStepPerFrame)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The refinement's alignment as the per-frame step runs it: level 2 of views 2 and 3 (level 1
// where level 2 ends no better than the points), 10 iterations from a start a few tenths of
// a degree off the truth.
void BM_RefineAlign(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  static const Frames frames;
  ImagePyramid pyr[2] = {nullptr, nullptr};
  int32_t levels = 0;
  RSE_SAMCalcPyramidLayer(&levels, kW, kH);
  for (int k = 0; k < 2; ++k) RSE_SAMBuildOnePyramid(&pyr[k], &frames.images[2 + k], levels, 1, nullptr);
  // Views yawed by Yaw(k): the truth from view 2's rays to view 3's is Ry(Yaw(3) - Yaw(2)).
  const double a = Yaw(3) - Yaw(2), w[3] = {0.004, 0.003, -0.005};
  const double truth[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  double off[9], start[9];
  GAT_Rodrigues(off, w);
  GAT_Matrix3Multiply(off, truth, start);
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    double R[9];
    std::memcpy(R, start, sizeof R);
    int32_t valid = 0;
    const double c0 = ThreadSeconds();
    GAT_ESMAlign_run(pyr[0][level], nullptr, pyr[1][level], R, Focal() / (1 << level), 10, &valid, nullptr);
    total += ThreadSeconds() - c0;
    ++runs;
    benchmark::DoNotOptimize(R);
  }
  if (runs > 0) {
    state.counters["esm_cpu_ms"] = 1e3 * total / runs;
    std::printf("refinement alignment, level %d of a 640x480 pair, 10 iterations: %.3f ms CPU\n", level,
                1e3 * total / runs);
  }
  for (int k = 0; k < 2; ++k) {
    RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, pyr[k], 0, levels - 1);
    MMemFree_EX(nullptr, pyr[k]);
  }
}
BENCHMARK(BM_RefineAlign)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
