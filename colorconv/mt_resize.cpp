// Multi-threaded resize: bands of destination rows, four per engine thread, each band a call
// of mcvResize; the workers and the calling thread take the bands in turn.
#include <cstdio>

#include "lumi_resize.h"
#include "lumi_tasks.h"
#include "mmem.h"
#include "task_spread.h"

namespace {

constexpr uint32_t kMaxBands = 32;
// Below this many destination pixels the calling thread resizes the frame alone: at about
// 0.75 ns a destination pixel (1080p to 720p NV21, one core) that is ~50 us, where waking a
// worker costs 10-30 us (bench_tasks, BM_EmptyTaskRoundTripOnWorker) before its band starts.
constexpr int64_t kAloneBelowPixels = int64_t{1} << 16;

// One call's bands, handed out in order to whichever thread asks next: the engine's workers
// and the calling thread. A worker that wakes late, or sits on a processor that is slower
// or shared with another process, simply takes fewer bands, and the caller works instead of
// waiting. Each thread keeps one work buffer for all the bands it takes.
struct BandPlan {
  const ImageMatrix* src;
  ImageMatrix* dst;
  int32_t mode;
  uint32_t count;
};

// Whole row pairs spread evenly: even band starts keep the NV21 row pairs, and with them the
// chroma rows, of different bands apart; the last band also takes an odd last row.
void BandRows(const BandPlan& plan, uint32_t i, int32_t* first, int32_t* end) {
  const int32_t height = plan.dst->height;
  const int64_t pairs = height / 2;
  *first = static_cast<int32_t>(2 * (pairs * i / plan.count));
  *end = i + 1 == plan.count ? height : static_cast<int32_t>(2 * (pairs * (i + 1) / plan.count));
}

void RunBand(void* p, uint32_t i, void** scratch) {
  const BandPlan* plan = static_cast<const BandPlan*>(p);
  const uint32_t size = 12u * static_cast<uint32_t>(plan->dst->width);
  // The buffer is asked for only once there is a band to use it on.
  if (!*scratch) *scratch = MMemAlloc(nullptr, size);
  int32_t first, end;
  BandRows(*plan, i, &first, &end);
  // Without a buffer mcvResize tries the heap once more itself.
  mcvResize(*scratch, *scratch ? size : 0, plan->src, plan->dst, plan->mode, first, end);
}

}  // namespace

struct McvResizeMTContext {
  TaskEngine* engine;
  uint32_t initialised;
  uint32_t bandCount;
};

extern "C" {

LUMI_API void mcvResizeBandTask(void* p) {
  const McvResizeBand* b = static_cast<const McvResizeBand*>(p);
  if (!b || !b->src || !b->dst || b->dst->width <= 0) return;
  const uint32_t size = 12u * static_cast<uint32_t>(b->dst->width);
  void* buf = MMemAlloc(nullptr, size);
  // Without a buffer mcvResize tries the heap once more itself.
  mcvResize(buf, buf ? size : 0, b->src, b->dst, b->mode, b->first, b->end);
  MMemFree(nullptr, buf);
}

LUMI_API McvResizeMTContext* mcvResizeMultiThreadsInit(TaskEngine* engine) {
  const bool own = engine == nullptr;
  if (own) {
    engine = mcvParallelInit(nullptr, 0);
    if (!engine) {
      std::puts("[ERROR] Parallel engine init failed!!");
      std::fflush(stdout);
      return nullptr;
    }
  }
  mcvTryFireCpu(engine);
  McvResizeMTContext* ctx = static_cast<McvResizeMTContext*>(MMemAlloc(nullptr, sizeof(McvResizeMTContext)));
  if (!ctx) {
    std::puts("[ERROR] mcvColorCvt init failed!!");
    std::fflush(stdout);
    // Put the cores back; an engine made here has no other owner and is stopped too.
    mcvTryRestoreCpu(engine);
    if (own) mcvParallelUninit(engine);
    return nullptr;
  }
  ctx->engine = engine;
  ctx->initialised = 1;
  // Four bands a thread: a worker that wakes late, or is held up by another process, then
  // leaves a quarter of its share to the others instead of all of it. With one band a thread
  // bench_tasks showed the longest band near twice the shortest and the call at 2.1x one
  // thread (4 workers, best of 300 calls), at 2.6x with two or four bands a thread.
  ctx->bandCount = 4 * mcvParallelEngineCores(engine);
  return ctx;
}

LUMI_API McvStatus mcvResizeMultiThreadsProcess(McvResizeMTContext* ctx, const ImageMatrix* src, ImageMatrix* dst,
                                                int32_t mode) {
  if (!ctx || !src || !dst) return MCV_ERR_NULL;
  if (src->format != dst->format) return MCV_ERR_UNSUPPORTED;
  if (dst->width <= 2 || dst->height <= 2 || src->height <= 2) return MCV_ERR_UNSUPPORTED;

  if (static_cast<int64_t>(dst->width) * dst->height < kAloneBelowPixels) {
    McvResizeBand whole = {src, dst, 0, dst->height, mode};
    mcvResizeBandTask(&whole);
    return MCV_OK;
  }
  uint32_t n = ctx->bandCount;
  if (n < 1) n = 1;
  if (n > kMaxBands) n = kMaxBands;
  BandPlan plan = {src, dst, mode, n};
  // One task per worker; the calling thread takes bands too, and its waits at the end find
  // the tasks done, finishing their last band, or still queued with nothing left to do.
  lumi_tasks::SpreadItems work = {RunBand, &plan, n, 0};
  lumi_tasks::Spread(ctx->engine, &work, kMaxBands);
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeMultiThreadsUninit(uint32_t keepEngine, McvResizeMTContext* ctx) {
  if (!ctx) return MCV_ERR_NULL;
  if (ctx->initialised) {
    mcvTryRestoreCpu(ctx->engine);
    if (!keepEngine && mcvParallelUninit(ctx->engine) < 0) {
      std::puts("[ERROR] Parallel engine UnInit failed!!");
      std::fflush(stdout);
      return MCV_ERR_SHUTDOWN;
    }
  }
  MMemFree(nullptr, ctx);
  return MCV_OK;
}

}  // extern "C"
