// Frame copies of the matrix library on a 1920x1080 frame, beside libyuv's plane copies.
#include <benchmark/benchmark.h>

#include "bench_compare.h"
#include "lumi_imagematrix.h"
#include "mmem_testing.h"

#ifdef LUMI_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

constexpr int kW = 1920, kH = 1080;

// Holds a source and a destination of the same format and pitch for the life of one benchmark; the
// destructor releases both pixel buffers.
struct Frames {
  ImageMatrix src{}, dst{};
  explicit Frames(uint32_t f, int pitch) {
    MMemTestSetPoison(0);
    NLS_MPL_InitializeMatrix(&src, f, kW, kH, pitch, nullptr, 1, 1, nullptr);
    int32_t size;
    NLS_MPL_GetPixelBufferSize(&src, &size);
    // Fills the whole buffer through plane 0, chroma and row padding included. The product is cut
    // to a byte, so i = 20 gives 260 - 256 = 4 and the values repeat every 256 bytes.
    for (int i = 0; i < size; ++i) src.plane[0][i] = static_cast<uint8_t>(i * 13);
    NLS_MPL_InitializeMatrix(&dst, f, kW, kH, pitch, nullptr, 1, 1, nullptr);
  }
  ~Frames() {
    NLS_MPL_ReleasePixelBuffer(&src, nullptr);
    NLS_MPL_ReleasePixelBuffer(&dst, nullptr);
  }
};

// Takes the visible bytes of one iteration, without padding: 1920 * 1080 * 1.5 = 3110400 for NV21.
void SetBytes(benchmark::State& state, double bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A padded NV21 frame cropped row by row into a tight record.
void BM_CropNV21(benchmark::State& state) {
  // The pitch of 1984 leaves 64 bytes between visible rows, so the source can't be read as one
  // solid block.
  Frames f(PIXFMT_NV21, kW + 64);
  for (auto _ : state) {
    NLS_MPL_CropMatrix(&f.src, nullptr, &f.dst, nullptr);
    benchmark::ClobberMemory();
  }
  SetBytes(state, kW * kH * 1.5);
}
BENCHMARK(BM_CropNV21);

void BM_ScanNV21(benchmark::State& state) {
  Frames f(PIXFMT_NV21, kW + 64);
  for (auto _ : state) {
    NLS_MPL_ScanMatrixToMatrix(&f.src, nullptr, &f.dst, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  SetBytes(state, kW * kH * 1.5);
}
BENCHMARK(BM_ScanNV21);

void BM_FillNV21(benchmark::State& state) {
  Frames f(PIXFMT_NV21, kW + 64);
  // Video-range black: luma 16 and neutral chroma. BM_LibyuvSetNV21 writes the same values.
  const uint8_t c[3] = {16, 128, 128};
  for (auto _ : state) {
    NLS_MPL_InitializeColor(&f.dst, nullptr, c, nullptr);
    benchmark::ClobberMemory();
  }
  SetBytes(state, kW * kH * 1.5);
}
BENCHMARK(BM_FillNV21);

#ifdef LUMI_HAVE_LIBYUV
void BM_LibyuvCopyNV21(benchmark::State& state) {
  Frames f(PIXFMT_NV21, kW + 64);
  for (auto _ : state) {
    // The NV12 copy serves NV21 because the order within a chroma pair doesn't matter when bytes
    // are only moved. Writing at pitch kW fits, as the buffer was made for wider rows.
    libyuv::NV12Copy(f.src.plane[0], f.src.pitch[0], f.src.plane[1], f.src.pitch[1], f.dst.plane[0], kW,
                     f.dst.plane[1], kW, kW, kH);
    benchmark::ClobberMemory();
  }
  SetBytes(state, kW * kH * 1.5);
}
BENCHMARK(BM_LibyuvCopyNV21);
LUMI_COMPARE(BM_CropNV21, BM_LibyuvCopyNV21);
LUMI_COMPARE(BM_ScanNV21, BM_LibyuvCopyNV21);

void BM_LibyuvSetNV21(benchmark::State& state) {
  Frames f(PIXFMT_NV21, kW + 64);
  for (auto _ : state) {
    libyuv::SetPlane(f.dst.plane[0], f.dst.pitch[0], kW, kH, 16);
    // Both chroma components are 128, so the interleaved plane can be filled as a single plane of
    // kW bytes by 540 rows.
    libyuv::SetPlane(f.dst.plane[1], f.dst.pitch[1], kW, kH / 2, 128);
    benchmark::ClobberMemory();
  }
  SetBytes(state, kW * kH * 1.5);
}
BENCHMARK(BM_LibyuvSetNV21);
LUMI_COMPARE(BM_FillNV21, BM_LibyuvSetNV21);
#endif

}  // namespace

LUMI_BENCH_MAIN()
