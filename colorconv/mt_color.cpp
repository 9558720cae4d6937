// Multi-threaded colour conversion: the destination cut into bands of whole row pairs, one
// task per band on a private task engine, each band converted by the pair's own kernel.
#include <cstddef>
#include <cstdio>

#include "lumi_color.h"
#include "lumi_tasks.h"
#include "mmem.h"

// Task number, kernel name (mcvColor<name>u8), source and destination formats, calling
// form (M: matrices, A: matrices and alpha).
#define LUMI_MT_COLOR_PAIRS(X)                 \
  X(0, NV21toRGBA8888, 0x802, 0x305, A)        \
  X(1, NV21toRGB888, 0x802, 0x204, M)          \
  X(2, NV21toBGR888, 0x802, 0x201, M)          \
  X(3, NV21toI420, 0x802, 0x601, M)            \
  X(4, NV21toBGRA8888, 0x802, 0x302, A)        \
  X(5, NV12toI420, 0x801, 0x601, M)            \
  X(6, NV12toRGBA8888, 0x801, 0x305, A)        \
  X(7, NV12toBGRA8888, 0x801, 0x302, A)        \
  X(8, I420toRGBA8888, 0x601, 0x305, A)        \
  X(9, I420toRGB888, 0x601, 0x204, M)          \
  X(10, I420toNV21, 0x601, 0x802, M)           \
  X(11, I420toYUYV, 0x601, 0x501, M)           \
  X(12, I420toBGRA8888, 0x601, 0x302, A)       \
  X(13, I420toBGR888, 0x601, 0x201, M)         \
  X(14, RGBA8888toNV21, 0x305, 0x802, M)       \
  X(15, RGBA8888toNV12, 0x305, 0x801, M)       \
  X(16, RGBA8888toI420, 0x305, 0x601, M)       \
  X(17, BGRA8888toNV21, 0x302, 0x802, M)       \
  X(18, BGRA8888toNV12, 0x302, 0x801, M)       \
  X(19, BGRA8888toI420, 0x302, 0x601, M)       \
  X(20, RGB888toI420, 0x204, 0x601, M)         \
  X(21, BGR888toI420, 0x201, 0x601, M)         \
  X(22, BGR888toNV21, 0x201, 0x802, M)         \
  X(23, I422HtoI420, 0x603, 0x601, M)          \
  X(24, I422HtoNV21, 0x603, 0x802, M)          \
  X(25, I422HtoNV12, 0x603, 0x801, M)          \
  X(26, I422HtoYUYV, 0x603, 0x501, M)          \
  X(27, I422HtoLPI422H, 0x603, 0x803, M)       \
  X(28, I422VtoI420, 0x602, 0x601, M)          \
  X(29, I422VtoNV21, 0x602, 0x802, M)          \
  X(30, I422VtoNV12, 0x602, 0x801, M)          \
  X(31, I422VtoYUYV, 0x602, 0x501, M)          \
  X(32, I422VtoLPI422H, 0x602, 0x803, M)       \
  X(33, I444toI420, 0x604, 0x601, M)           \
  X(34, I444toNV21, 0x604, 0x802, M)           \
  X(35, I444toNV12, 0x604, 0x801, M)           \
  X(36, I444toYUYV, 0x604, 0x501, M)           \
  X(37, I444toLPI422H, 0x604, 0x803, M)        \
  X(38, BGRA8888toLPI422H, 0x302, 0x803, M)    \
  X(39, LPI422HtoBGRA8888, 0x803, 0x302, A)    \
  X(40, RGBA8888toLPI422H, 0x305, 0x803, M)    \
  X(41, LPI422HtoRGBA8888, 0x803, 0x305, A)

namespace {

constexpr int kTaskCount = 42;
constexpr int kMaxBands = 32;
// Below this many destination pixels the calling thread converts the frame alone: at about
// 0.35 ns a pixel (NV21 to RGB888, one core) that is ~45 us, where waking a worker costs
// 10-30 us (bench_tasks, BM_EmptyTaskRoundTripOnWorker) before its band starts.
constexpr int64_t kAloneBelowPixels = int64_t{1} << 17;

using KernelM = McvStatus (*)(const ImageMatrix*, ImageMatrix*);
using KernelA = McvStatus (*)(const ImageMatrix*, ImageMatrix*, uint8_t);

struct PairEntry {
  uint32_t src;
  uint32_t dst;
};

constexpr PairEntry kPairs[kTaskCount] = {
#define LUMI_PAIR_ENTRY(n, name, s, d, form) {s, d},
    LUMI_MT_COLOR_PAIRS(LUMI_PAIR_ENTRY)
#undef LUMI_PAIR_ENTRY
};

int PlaneCount(uint32_t format) {
  switch (format >> 8) {
    case 0x6: return 3;
    case 0x8: return 2;
    default: return 1;
  }
}

// Formats whose chroma planes have one row per two image rows.
bool HalfHeightChroma(uint32_t format) {
  return format == 0x601 || format == 0x602 || format == 0x605 || format == 0x801 || format == 0x802;
}

// The band's rows of m: same format, width and pitches, planes moved down to the first row.
ImageMatrix BandView(const ImageMatrix& m, int32_t first, int32_t end) {
  ImageMatrix v = m;
  v.height = end - first;
  const int planes = PlaneCount(m.format);
  const bool half = HalfHeightChroma(m.format);
  for (int k = 0; k < planes; ++k) {
    if (!v.plane[k]) continue;
    const int32_t rows = (k > 0 && half) ? first / 2 : first;
    v.plane[k] += static_cast<ptrdiff_t>(m.pitch[k]) * rows;
  }
  return v;
}

bool BandUsable(const McvColorBand* b) {
  return b && b->src && b->dst && b->first >= 0 && b->end > b->first;
}

void RunBand(const void* p, KernelM kernel) {
  const McvColorBand* b = static_cast<const McvColorBand*>(p);
  if (!BandUsable(b)) return;  // an empty band: nothing to convert
  const ImageMatrix s = BandView(*b->src, b->first, b->end);
  ImageMatrix d = BandView(*b->dst, b->first, b->end);
  kernel(&s, &d);
}

void RunBandAlpha(const void* p, KernelA kernel) {
  const McvColorBand* b = static_cast<const McvColorBand*>(p);
  if (!BandUsable(b)) return;
  const ImageMatrix s = BandView(*b->src, b->first, b->end);
  ImageMatrix d = BandView(*b->dst, b->first, b->end);
  kernel(&s, &d, b->alpha ? *b->alpha : 0);
}

}  // namespace

struct McvColorCvtMTContext {
  TaskEngine* engine;
  uint32_t initialised;
  int32_t bandCount;
  McvTaskFunc workers[kTaskCount];
};

extern "C" {

#define LUMI_BAND_M(name) RunBand(band, mcvColor##name##u8)
#define LUMI_BAND_A(name) RunBandAlpha(band, mcvColor##name##u8)
#define LUMI_BAND_TASK(n, name, s, d, form) \
  LUMI_API void mcvColorCvtBandTask_##name(void* band) { LUMI_BAND_##form(name); }
LUMI_MT_COLOR_PAIRS(LUMI_BAND_TASK)
#undef LUMI_BAND_TASK
#undef LUMI_BAND_M
#undef LUMI_BAND_A

LUMI_API int32_t mcvColorCvtFunc(const ImageMatrix* src, const ImageMatrix* dst) {
  if (!src || !dst) return -1;
  for (int t = 0; t < kTaskCount; ++t)
    if (kPairs[t].src == src->format && kPairs[t].dst == dst->format) return t;
  return -1;
}

LUMI_API McvColorCvtMTContext* mcvColorCvtInit_MultiThreads(void) {
  TaskEngine* engine = mcvParallelInit(nullptr, 4);
  if (!engine) {
    std::puts("[ERROR] Parallel engine init failed!!");
    std::fflush(stdout);
    return nullptr;
  }
  mcvTryFireCpu(engine);
  McvColorCvtMTContext* ctx = static_cast<McvColorCvtMTContext*>(MMemAlloc(nullptr, sizeof(McvColorCvtMTContext)));
  if (!ctx) {
    std::puts("[ERROR] mcvColorCvt init failed!!");
    std::fflush(stdout);
    // Nobody else can reach the engine: put the cores back and stop it.
    mcvTryRestoreCpu(engine);
    mcvParallelUninit(engine);
    return nullptr;
  }
  ctx->engine = engine;
  ctx->initialised = 1;
  ctx->bandCount = 4 * static_cast<int32_t>(mcvParallelEngineCores(engine));
  int t = 0;
#define LUMI_WORKER_ENTRY(n, name, s, d, form) ctx->workers[t++] = mcvColorCvtBandTask_##name;
  LUMI_MT_COLOR_PAIRS(LUMI_WORKER_ENTRY)
#undef LUMI_WORKER_ENTRY
  return ctx;
}

LUMI_API McvStatus mcvColorCvtProcess_MultiThreads(McvColorCvtMTContext* ctx, const ImageMatrix* src,
                                                   ImageMatrix* dst, const uint8_t* alpha) {
  if (!ctx || !src || !dst) return MCV_ERR_NULL;
  uint8_t localAlpha = 0;
  const uint8_t* a = alpha ? alpha : &localAlpha;
  const int32_t t = mcvColorCvtFunc(src, dst);
  if (t < 0) {
    std::printf("[ERROR] mcvColorCvtForBigImageProcess error funcID!! %d\n", t);
    std::fflush(stdout);
    return MCV_ERR_UNSUPPORTED;
  }
  // Every band reads the source at the destination's rows: a smaller source would be read
  // past its end.
  if (src->width != dst->width || src->height != dst->height) return MCV_ERR_UNSUPPORTED;

  const McvTaskFunc worker = ctx->workers[t];
  const int32_t height = dst->height;
  if (static_cast<int64_t>(dst->width) * height < kAloneBelowPixels) {
    McvColorBand whole = {src, dst, 0, height, a};
    worker(&whole);
    return MCV_OK;
  }
  int32_t n = ctx->bandCount;
  if (n < 1) n = 1;
  if (n > kMaxBands) n = kMaxBands;
  McvColorBand bands[kMaxBands];
  int32_t ids[kMaxBands];
  // Whole row pairs, so that every band starts on an even row; the last band also takes an
  // odd last row.
  const int32_t pairs = height > 0 ? height / 2 : 0;
  int32_t row = 0;
  int32_t left = pairs;
  for (int32_t i = 0; i < n; ++i) {
    int32_t end;
    if (i == n - 1) {
      end = height;
    } else if (i == 0) {
      end = 2 * (pairs / n);
      left = pairs - pairs / n;
    } else {
      const int32_t take = left / (n - i);
      end = row + 2 * take;
      left -= take;
    }
    bands[i] = {src, dst, row, end, a};
    row = end;
  }
  for (int32_t i = 0; i < n; ++i) {
    ids[i] = mcvAddTask(ctx->engine, worker, &bands[i]);
    if (ids[i] < 0) worker(&bands[i]);  // refused: this band runs here
  }
  for (int32_t i = 0; i < n; ++i)
    if (ids[i] >= 0) mcvWaitTask(ctx->engine, ids[i]);
  return MCV_OK;
}

LUMI_API McvStatus mcvColorCvtUnInit_MultiThreads(McvColorCvtMTContext* ctx) {
  if (!ctx) return MCV_ERR_NULL;
  mcvTryRestoreCpu(ctx->engine);
  if (mcvParallelUninit(ctx->engine) != MCV_OK) {
    std::puts("[ERROR] Parallel engine UnInit failed!!");
    std::fflush(stdout);
    return MCV_ERR_SHUTDOWN;
  }
  MMemFree(nullptr, ctx);
  return MCV_OK;
}

}  // extern "C"
