// Task-parallel forms of the candidate search, the block gain and the point flow. Each gives
// its serial form's bytes: tasks write disjoint data, the choices are made afterwards on the
// caller's thread in the serial order, and work the engine does not take is done on the
// caller's thread.
#include <algorithm>
#include <stdint.h>

#include "block_adjust.h"
#include "burst_internal.h"
#include "lumi_burst_steps.h"
#include "lumi_imagematrix.h"
#include "nmcm_matching.h"
#include "pyramid_search.h"
#include "task_spread.h"

namespace {

// Work that goes to the task engine only when it covers the cost of handing it over.
// bench_tasks (BM_EmptyTaskRoundTripOnWorker) puts a task that has to wake a worker at
// 10-30 us; bench_burst times each form below against its serial form. Below the figures
// the calling thread does the work alone, which gives the same bytes.
// The offset search: summed overlap pixels of a level's candidates. The serial scan runs
// about 9 pixels a nanosecond, so 1 Mi pixels is ~110 us: a 1280 x 720 run's largest level
// (15 candidates of 80 x 720) stays serial at ~95 us, a 1080p plane goes to the workers.
constexpr int64_t kSearchTaskPixels = int64_t{1} << 20;
// The block gain: pixels of the area, a table lookup each (per-column gains whose blocks
// are too small for tables of their own weighted 8: a float scaling per pixel); a per-row
// gain also builds a 256-entry table of such scalings for every row, 2048 more a row.
// bench_burst put 1280 x 720 rows at ~410 us serial, the table building most of it (2.4 Mi
// by this count: shared), 320 x 180 rows at ~60 us (0.4 Mi: alone).
constexpr int64_t kBlockTaskPixels = int64_t{1} << 20;
constexpr int64_t kBlockColumnWeight = 8;
constexpr int64_t kBlockRowTable = 256 * kBlockColumnWeight;
// The point flow: a point's flow both ways on the tracking pyramid takes ~2 us, so the
// tracker's 18 points (~40 us) never pay for a worker or a thread of their own.
constexpr int32_t kFlowTaskPoints = 64;
// At most this many tasks share one call's items.
constexpr uint32_t kMaxSpreadTasks = 16;

int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Max0(int32_t v) { return v > 0 ? v : 0; }

// Queues a task, or runs it here when the engine refuses it (no engine, a full queue, a
// stopping engine); the id is then negative and nothing is waited for.
int32_t Launch(TaskEngine* engine, McvTaskFunc body, void* arg) {
  const int32_t id = engine ? mcvAddTask(engine, body, arg) : -1;
  if (id < 0) body(arg);
  return id;
}

// Collects a launched task; one the engine will never run is run here.
void Collect(TaskEngine* engine, int32_t id, McvTaskFunc body, void* arg) {
  if (id < 0) return;
  if (mcvWaitTask(engine, id) == -3) body(arg);
}

// ---- block gain ----

// Row chunks of a spread block gain: a few per thread, so a late worker leaves little behind.
constexpr int32_t kBlockChunks = 16;

struct BlockChunks {
  const lumi::BlockAdjustJob* job;
  int32_t chunks;
};

void BlockChunk(void* context, uint32_t i, void** /*scratch*/) {
  const auto* c = static_cast<const BlockChunks*>(context);
  const int64_t h = c->job->height;
  const int32_t y0 = static_cast<int32_t>(h * i / c->chunks), y1 = static_cast<int32_t>(h * (i + 1) / c->chunks);
  lumi::block_adjust_rows(*c->job, y0, y1);
}

void SpreadRows(const lumi::BlockAdjustJob& job, void* context) {
  TaskEngine* engine = static_cast<TaskEngine*>(context);
  const int32_t h = job.height;
  const int64_t work = job.perColumn ? static_cast<int64_t>(job.width) * h * (job.tables ? 1 : kBlockColumnWeight)
                                     : (static_cast<int64_t>(job.width) + kBlockRowTable) * h;
  if (work < kBlockTaskPixels || h < 2) {
    lumi::block_adjust_rows(job, 0, h);
    return;
  }
  BlockChunks chunks{&job, h < kBlockChunks ? h : kBlockChunks};
  lumi_tasks::SpreadItems items{BlockChunk, &chunks, static_cast<uint32_t>(chunks.chunks), 0};
  lumi_tasks::Spread(engine, &items, kMaxSpreadTasks);
}

// ---- candidate search ----

void SearchItem(void* context, uint32_t i, void** /*scratch*/) { NPSL_MPL_PyramidSearchTask(static_cast<PyramidSearchTask*>(context) + i); }

// ---- point flow ----

constexpr int32_t kPointBatch = 10;

void PointTaskBody(void* arg) { Task_CM_TrackingPoint(static_cast<TrackPointTask*>(arg)); }

void* SplitThreadBody(void* arg) {
  CM_TrackingPoint_MutilThread_Kernel(static_cast<TrackPointSplit*>(arg));
  return nullptr;
}

// Tasks of one point each, in batches of 10. Without memory for the records the points are
// tracked here in one slice (the same bytes).
void FlowByTasks(NMCMTracker* t, int32_t n, uint8_t* status, TaskEngine* engine, MemHandle mem) {
  auto* tasks = static_cast<TrackPointTask*>(MMemAlloc(mem, sizeof(TrackPointTask) * static_cast<size_t>(n)));
  if (!tasks) {
    nmcm::FlowSlice(t, 0, n, status, status + n);
    return;
  }
  for (int32_t i = 0; i < n; ++i) tasks[i] = TrackPointTask{t, i, 1, status + i, status + n + i, 0, -1};
  for (int32_t b = 0; b < n; b += kPointBatch) {
    const int32_t e = b + kPointBatch < n ? b + kPointBatch : n;
    for (int32_t i = b; i < e; ++i) tasks[i].i32TaskId = Launch(engine, PointTaskBody, &tasks[i]);
    for (int32_t i = e - 1; i >= b; --i) Collect(engine, tasks[i].i32TaskId, PointTaskBody, &tasks[i]);
  }
  MMemFree(mem, tasks);
}

// The first (n + 1) / 2 points on a second thread, the rest here. The thread is joined before
// its event is destroyed; when it cannot start, this thread tracks its half too.
void FlowByThread(NMCMTracker* t, int32_t n, uint8_t* status) {
  const int32_t first = (n + 1) / 2;
  TrackPointSplit mine{t, first, n - first, status + first, status + n + first, nullptr};
  TrackPointSplit other{t, 0, first, status, status + n, RSE_MEventCreate(0)};
  const RseThreadId thread = RSE_MThreadCreate(SplitThreadBody, &other);
  if (mine.i32Count > 0) CM_TrackingPoint_MutilThread_Kernel(&mine);
  if (thread != 0) {
    if (other.pDone) RSE_MEventWait(other.pDone, -1);
    RSE_MThreadDestory(thread);
  } else {
    other.pDone = nullptr;  // nobody waits: no signal needed
    CM_TrackingPoint_MutilThread_Kernel(&other);
  }
  if (other.pDone) RSE_MEventDestroy(other.pDone);
}

// Span of the accepted tracked points below 5 pixels in x or y: ask for new corners.
void MarkNarrowSpan(NMCMTracker* t) {
  const int32_t n = t->pointCount;
  if (n < 1) return;
  float x0 = t->curX[0], x1 = x0, y0 = t->curY[0], y1 = y0;
  for (int32_t i = 1; i < n; ++i) {
    const float x = t->curX[i], y = t->curY[i];
    x0 = x < x0 ? x : x0;
    x1 = x > x1 ? x : x1;
    y0 = y < y0 ? y : y0;
    y1 = y > y1 ? y : y1;
  }
  if (x1 - x0 < 5.0f || y1 - y0 < 5.0f) t->redetect = 1;
}

}  // namespace

void nmcm::FlowSpread(NMCMTracker* t, int32_t n, uint8_t* status, MemHandle mem, void* engine) {
  if (n < 1) return;
  if (n < kFlowTaskPoints) {
    nmcm::FlowSlice(t, 0, n, status, status + n);
    return;
  }
  if (engine)
    FlowByTasks(t, n, status, static_cast<TaskEngine*>(engine), mem);
  else
    FlowByThread(t, n, status);
}

extern "C" {

LUMI_API int32_t NPSL_MPL_LinearBlockAdjustY(ImageMatrix* m, const ImageRect* rect, const float* gains,
                                             uint32_t /*reserved*/, int32_t block, int32_t axis, TaskEngine* engine,
                                             MemHandle mem) {
  return lumi::block_adjust(m, rect, gains, block, axis, mem, engine ? SpreadRows : nullptr, engine);
}

LUMI_API float NPSL_MPL_PyramidSearchTask(PyramidSearchTask* task) {
  if (!task || !task->pFirst || !task->pSecond) return 256.0f;
  const ImageRect& r = task->stFirstRect;
  const uint8_t* a = task->pFirst + static_cast<int64_t>(r.top) * task->i32FirstPitch + r.left;
  const uint8_t* b = task->pSecond + static_cast<int64_t>(task->stSecondRect.top) * task->i32SecondPitch +
                     task->stSecondRect.left;
  task->f32Result = NLS_MPL_LuminanceAverageDifferenceABS_Grey(a, b, r.right - r.left, r.bottom - r.top,
                                                               task->i32FirstPitch, task->i32SecondPitch, nullptr);
  return task->f32Result;
}

LUMI_API int32_t NPSL_MPL_PyramidSearch(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                                        int32_t pitch, int32_t* dx, int32_t* dy, int32_t rx, int32_t ry,
                                        MemHandle mem, TaskEngine* engine) {
  if (!a || !b || !dx || !dy) return 256;
  const int32_t cx = *dx, cy = *dy;
  const int64_t cols = 2 * static_cast<int64_t>(rx) + 1, rows = 2 * static_cast<int64_t>(ry) + 1;
  PyramidSearchTask* tasks = nullptr;
  if (engine && rx >= 0 && ry >= 0 && cols * rows <= (1 << 20)) {
    // Summed overlap of the candidates: what the level's search costs.
    int64_t work = 0;
    const int64_t y1 = cy + static_cast<int64_t>(ry);
    for (int64_t y = cy - static_cast<int64_t>(ry); y <= y1 && work < kSearchTaskPixels; ++y) {
      const int64_t oh = height - (y < 0 ? -y : y);
      if (oh <= 0) continue;
      for (int64_t x = cx - static_cast<int64_t>(rx); x <= cx + static_cast<int64_t>(rx); ++x) {
        const int64_t ow = width - (x < 0 ? -x : x);
        if (ow > 0) work += ow * oh;
      }
    }
    if (work >= kSearchTaskPixels)
      tasks = static_cast<PyramidSearchTask*>(
          MMemAlloc(mem, sizeof(PyramidSearchTask) * static_cast<size_t>(cols * rows)));
  }
  if (!tasks) {
    // The serial scan gives the same offset; an offset left at the centre would misplace the
    // frame.
    const float best = lumi::pyramid_search_serial(a, b, width, height, pitch, dx, dy, rx, ry);
    return engine ? RES_OK : static_cast<int32_t>(best + 0.5f);
  }
  // Records for the candidates with an overlap, in scan order (dy outer, dx inner).
  // Only shifts with an overlap get a record, so the scan keeps to (-height, height) and
  // (-width, width): the range's own ends may lie past i32.
  int32_t count = 0;
  const int32_t ya = static_cast<int32_t>(std::max<int64_t>(cy - static_cast<int64_t>(ry), 1 - int64_t{height}));
  const int32_t yb = static_cast<int32_t>(std::min<int64_t>(cy + static_cast<int64_t>(ry), int64_t{height} - 1));
  const int32_t xa = static_cast<int32_t>(std::max<int64_t>(cx - static_cast<int64_t>(rx), 1 - int64_t{width}));
  const int32_t xb = static_cast<int32_t>(std::min<int64_t>(cx + static_cast<int64_t>(rx), int64_t{width} - 1));
  for (int32_t y = ya; y <= yb; ++y) {
    const int32_t oh = height - Abs(y);
    if (oh <= 0) continue;
    for (int32_t x = xa; x <= xb; ++x) {
      const int32_t ow = width - Abs(x);
      if (ow <= 0) continue;
      PyramidSearchTask& t = tasks[count++];
      t.i32TaskId = -1;
      t.pFirst = a;
      t.stFirstRect = ImageRect{Max0(x), Max0(y), Max0(x) + ow, Max0(y) + oh};
      t.i32FirstPitch = pitch;
      t.pSecond = b;
      t.stSecondRect = ImageRect{Max0(-x), Max0(-y), Max0(-x) + ow, Max0(-y) + oh};
      t.i32SecondPitch = pitch;
      t.i32Dx = x;
      t.i32Dy = y;
      t.f32Result = 0.0f;
      t.hMemMgr = mem;
    }
  }
  lumi_tasks::SpreadItems items{SearchItem, tasks, static_cast<uint32_t>(count), 0};
  lumi_tasks::Spread(engine, &items, kMaxSpreadTasks);
  float best = 256.0f;
  int32_t bx = cx, by = cy;
  for (int32_t i = 0; i < count; ++i) {
    const PyramidSearchTask& t = tasks[i];
    if (lumi::pyramid_search_better(t.f32Result, best, t.i32Dx, t.i32Dy, bx, by)) {
      best = t.f32Result;
      bx = t.i32Dx;
      by = t.i32Dy;
    }
  }
  *dx = bx;
  *dy = by;
  MMemFree(mem, tasks);
  return RES_OK;
}

LUMI_API int32_t Task_CM_TrackingPoint(TrackPointTask* task) {
  if (!task || !task->pTracker || task->i32Count < 1) return 0;
  nmcm::FlowSlice(task->pTracker, task->i32First, task->i32Count, task->pFwdStatus, task->pBwdStatus);
  return 0;
}

LUMI_API int32_t CM_TrackingPoint_MutilThread_Kernel(TrackPointSplit* split) {
  if (!split) return 0;
  if (split->pTracker && split->i32Count > 0)
    nmcm::FlowSlice(split->pTracker, split->i32First, split->i32Count, split->pFwdStatus, split->pBwdStatus);
  if (split->pDone) RSE_MEventSignal(split->pDone);
  return 0;
}

LUMI_API int32_t NPSL_NMCM_TrackPointsByTasks(MemHandle mem, NMCMTracker* tracker, TaskEngine* engine) {
  if (!tracker) return 0;
  nmcm::ClampCounts(tracker);
  // A null engine would take the thread split, which gives the same bytes.
  nmcm::TrackPointsFwdBwd(tracker, mem, engine);
  MarkNarrowSpan(tracker);
  return 0;
}

LUMI_API int32_t NPSL_NMCM_TrackPointsByThread(MemHandle mem, NMCMTracker* tracker) {
  if (!tracker) return 0;
  nmcm::ClampCounts(tracker);
  nmcm::TrackPointsFwdBwd(tracker, mem, nullptr);
  MarkNarrowSpan(tracker);
  return 0;
}

}  // extern "C"
