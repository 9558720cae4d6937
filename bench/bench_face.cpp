// Face detector kernels, single thread: the input zoom of a 640x480 NV21 frame to the 480x360
// working image with the skin map beside cv::resize of the luma plane (and of both planes), and the level
// integrals with the three box levels of a 480x360 level beside cv::integral (sum and squares);
// a whole detection of a 640x480 NV21 frame with reject-all tables, the detector's fixed cost
// per frame (mode 8, scale 24, as the stitch engine makes its engine); whole detections with
// the built-in tables in each fixed rotation (mode 8's four passes) and on a view of the stitch
// benchmarks' sweep; and whole detections with the built-in tables in modes 8 and 7 beside OpenCV's detectMultiScale with the frontal
// cascade the verification table is converted from (scale 1.2, minNeighbors 3, minSize 27).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "../facedetect/fd_tables.h"
#include "bench_compare.h"
#include "bench_sweep_views.h"
#include "lumi_face.h"
#include "value_noise.h"

#ifdef LUMI_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef LUMI_HAVE_OPENCV_OBJDETECT
#include <opencv2/objdetect.hpp>
#endif

namespace {

constexpr int kSrcW = 640, kSrcH = 480, kW = 480, kH = 360, kS = 480;

std::vector<uint8_t> Scene(int w, int h, int rows) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(128 + 100 * lumitest::Noise(x, y % h, 9.0, 3));
  return v;
}

struct Header {
  std::vector<uint8_t> buf;
  fpnfImageHeader h{};
  Header(int w, int rows, uint32_t depth, int bits) : buf(static_cast<size_t>((w * bits + 31) / 32 * 4) * rows + 64) {
    h.headerSize = sizeof(fpnfImageHeader);
    h.width = w;
    h.height = rows;
    h.depth = depth;
    h.channels = 1;
    h.step = (w * bits + 31) / 32 * 4;
    h.data = buf.data();
  }
};

// The 640x480 NV21 record over a frame buffer.
ImageMatrix Nv21Frame(std::vector<uint8_t>& frame) {
  ImageMatrix m{};
  m.format = PIXFMT_NV21;
  m.width = kSrcW;
  m.height = kSrcH;
  m.plane[0] = frame.data();
  m.plane[1] = frame.data() + kSrcW * kSrcH;
  m.pitch[0] = m.pitch[1] = kSrcW;
  return m;
}

void BM_FaceZoomNv21WithSkin(benchmark::State& state) {
  std::vector<uint8_t> frame = Scene(kSrcW, kSrcH, kSrcH * 3 / 2);
  ImageMatrix m = Nv21Frame(frame);
  Header gray(kS, kS, FPNF_DEPTH_8U, 8), skin((kS + 1) / 2, (kS + 1) / 2, FPNF_DEPTH_8U, 8);
  FaceEngineRecord e{};
  e.gray = &gray.h;
  e.skinMap = &skin.h;
  e.input = &m;
  e.inputFormat = PIXFMT_NV21;
  e.W = kW;
  e.H = kH;
  e.inputFactor = static_cast<float>(kSrcW) / kW;
  skin.h.width = kW / 2;
  skin.h.height = kH / 2;
  for (auto _ : state) {
    ZoomFDAndToGray_YUV422(&e, nullptr, 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FaceZoomNv21WithSkin);

void BM_FaceLevelIntegralsAndBoxes(benchmark::State& state) {
  std::vector<uint8_t> level = Scene(kS, kH, kH);
  Header s16(512, kS + 3, (uint32_t)FPNF_DEPTH_16S, 16), sq(512, kS + 3, (uint32_t)FPNF_DEPTH_32S, 32);
  Header box[3] = {{kS, kS, FPNF_DEPTH_8U, 8}, {kS, kS, FPNF_DEPTH_8U, 8}, {kS, kS, FPNF_DEPTH_8U, 8}};
  for (auto _ : state) {
    infIntegralImage_8u16u_32s_C1R_Sparse_32shift(level.data(), kS, reinterpret_cast<uint16_t*>(s16.h.data),
                                                  s16.h.step, reinterpret_cast<int32_t*>(sq.h.data), sq.h.step, kW, kH);
    for (int k = 1; k <= 3; ++k) fpnf_ComputeimgpyramidbasedonIntegral(&box[k - 1].h, &s16.h, kW, kH, k, 0, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FaceLevelIntegralsAndBoxes);

// The two halves of the level work on their own.
void BM_FaceLevelIntegralOnly(benchmark::State& state) {
  std::vector<uint8_t> level = Scene(kS, kH, kH);
  Header s16(512, kS + 3, (uint32_t)FPNF_DEPTH_16S, 16), sq(512, kS + 3, (uint32_t)FPNF_DEPTH_32S, 32);
  for (auto _ : state) {
    infIntegralImage_8u16u_32s_C1R_Sparse_32shift(level.data(), kS, reinterpret_cast<uint16_t*>(s16.h.data),
                                                  s16.h.step, reinterpret_cast<int32_t*>(sq.h.data), sq.h.step, kW, kH);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FaceLevelIntegralOnly);

void BM_FaceBoxLevelsOnly(benchmark::State& state) {
  std::vector<uint8_t> level = Scene(kS, kH, kH);
  Header s16(512, kS + 3, (uint32_t)FPNF_DEPTH_16S, 16), sq(512, kS + 3, (uint32_t)FPNF_DEPTH_32S, 32);
  Header box[3] = {{kS, kS, FPNF_DEPTH_8U, 8}, {kS, kS, FPNF_DEPTH_8U, 8}, {kS, kS, FPNF_DEPTH_8U, 8}};
  infIntegralImage_8u16u_32s_C1R_Sparse_32shift(level.data(), kS, reinterpret_cast<uint16_t*>(s16.h.data), s16.h.step,
                                                reinterpret_cast<int32_t*>(sq.h.data), sq.h.step, kW, kH);
  for (auto _ : state) {
    for (int k = 1; k <= 3; ++k) fpnf_ComputeimgpyramidbasedonIntegral(&box[k - 1].h, &s16.h, kW, kH, k, 0, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FaceBoxLevelsOnly);

// A whole detection of a 640x480 NV21 frame (the noise frame by default) by an engine of
// `mode` made with the tables in force.
void DetectNv21(benchmark::State& state, int mode, std::vector<uint8_t> frame = Scene(kSrcW, kSrcH, kSrcH * 3 / 2)) {
  std::vector<uint8_t> block(16 << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  FaceEngineHandle engine = nullptr;
  if (NFD_InitialFaceEngine(mem, &engine, mode, 24, 8) != 0) {
    state.SkipWithError("engine creation failed");
    MMemMgrDestroy(mem);
    return;
  }
  std::vector<int32_t> rects(4 * 8), codes(8);
  FaceResult faces{rects.data(), 0, codes.data()};
  for (auto _ : state) {
    ImageMatrix m = Nv21Frame(frame);  // a fresh record: detection rounds its sizes in place
    benchmark::DoNotOptimize(NFD_StillImageFaceDetection(mem, engine, &m, &faces, 0, 0, 0, 0));
    benchmark::ClobberMemory();
  }
  NFD_UninitialFaceEngine(mem, engine);
  MMemMgrDestroy(mem);
}

void BM_FaceDetectRejectAllNv21(benchmark::State& state) {
  // The exported reject-all tables: Haar (also its own mirror), a 12-stage frontal scan, and
  // a 3-stage scan with its mirror.
  FaceModelTableSet set{};
  for (int k = 0; k < 5; ++k) set.table[k] = FaceModelTable{nfFaceModelTableRoll30, 180};
  set.table[5] = FaceModelTable{nfSmallFaceSparseModelTable, 1600};
  for (int k = 6; k < 10; ++k)
    set.table[k] = k % 2 ? FaceModelTable{nfFaceSparseModelTableyawn60, 100}
                         : FaceModelTable{nfFaceSparseModelTableyaw60, 412};
  NFD_TestSetModelTables(&set);
  DetectNv21(state, 8);
  NFD_TestSetModelTables(nullptr);
}
BENCHMARK(BM_FaceDetectRejectAllNv21)->Unit(benchmark::kMillisecond);

void BM_FaceDetectNv21Mode8(benchmark::State& state) { DetectNv21(state, 8); }
BENCHMARK(BM_FaceDetectNv21Mode8)->Unit(benchmark::kMillisecond);
void BM_FaceDetectNv21Mode7(benchmark::State& state) { DetectNv21(state, 7); }
BENCHMARK(BM_FaceDetectNv21Mode7)->Unit(benchmark::kMillisecond);

// Mode 8's parts on a face-free frame: the four rotation passes, each alone as the fixed
// rotation of modes 3-6 (rotations 1-4) over every level; less the reject-all fixed cost, each
// is one of the passes mode 8 makes until a face locks the rotation.
void BM_FaceDetectNv21OneRotation(benchmark::State& state) { DetectNv21(state, 2 + static_cast<int>(state.range(0))); }
BENCHMARK(BM_FaceDetectNv21OneRotation)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

// Mode 8 on a view of the stitch benchmarks' textured sweep (no face), the frames the stitch
// engine's worker detects on.
void BM_FaceDetectSweepViewMode8(benchmark::State& state) {
  std::vector<uint8_t> p;
  ImageMatrix m;
  lumibench::RenderSweepView(p, m, 3);
  DetectNv21(state, 8, p);
}
BENCHMARK(BM_FaceDetectSweepViewMode8)->Unit(benchmark::kMillisecond);

#ifdef LUMI_HAVE_OPENCV_OBJDETECT
void BM_CvDetectMultiScaleAlt(benchmark::State& state) {
  cv::CascadeClassifier cc;
  if (!cc.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml")) {
    state.SkipWithError("haarcascade_frontalface_alt.xml not found (package opencv-data)");
    return;
  }
  std::vector<uint8_t> frame = Scene(kSrcW, kSrcH, kSrcH);
  cv::Mat grey(kSrcH, kSrcW, CV_8UC1, frame.data());
  cv::setNumThreads(1);
  std::vector<cv::Rect> found;
  for (auto _ : state) {
    cc.detectMultiScale(grey, found, 1.2, 3, 0, cv::Size(27, 27));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvDetectMultiScaleAlt)->Unit(benchmark::kMillisecond);
LUMI_COMPARE(BM_FaceDetectNv21Mode8, BM_CvDetectMultiScaleAlt);
LUMI_COMPARE(BM_FaceDetectNv21Mode7, BM_CvDetectMultiScaleAlt);
#endif

#ifdef LUMI_HAVE_OPENCV
void BM_CvResizeLuma(benchmark::State& state) {
  std::vector<uint8_t> frame = Scene(kSrcW, kSrcH, kSrcH);
  cv::Mat src(kSrcH, kSrcW, CV_8UC1, frame.data()), dst(kH, kW, CV_8UC1);
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvResizeLuma);
LUMI_COMPARE(BM_FaceZoomNv21WithSkin, BM_CvResizeLuma);

// The nearest equivalent of the whole zoom: the luma plane and the interleaved chroma plane
// resized to the working size and the skin map's size.
void BM_CvResizeLumaAndChroma(benchmark::State& state) {
  std::vector<uint8_t> frame = Scene(kSrcW, kSrcH, kSrcH * 3 / 2);
  cv::Mat y(kSrcH, kSrcW, CV_8UC1, frame.data()), uv(kSrcH / 2, kSrcW / 2, CV_8UC2, frame.data() + kSrcW * kSrcH);
  cv::Mat dy(kH, kW, CV_8UC1), duv(kH / 2, kW / 2, CV_8UC2);
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::resize(y, dy, dy.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(uv, duv, duv.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvResizeLumaAndChroma);
LUMI_COMPARE(BM_FaceZoomNv21WithSkin, BM_CvResizeLumaAndChroma);

void BM_CvIntegralSumAndSquares(benchmark::State& state) {
  std::vector<uint8_t> level = Scene(kW, kH, kH);
  cv::Mat src(kH, kW, CV_8UC1, level.data()), sum, sqsum;
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::integral(src, sum, sqsum, CV_32S, CV_64F);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvIntegralSumAndSquares);
LUMI_COMPARE(BM_FaceLevelIntegralsAndBoxes, BM_CvIntegralSumAndSquares);
#else
const int kNoPeer = (std::printf("bench_face: OpenCV was not found at configure time; no ratios\n"), 0);
#endif

}  // namespace

LUMI_BENCH_MAIN();
