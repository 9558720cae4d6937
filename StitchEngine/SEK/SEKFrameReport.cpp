// Frame report of the stitch engine. The table lives beside the handles (the handle record stays
// as it is): a fixed set of reports in static storage, one per live handle, so reporting never
// allocates and never fails an offer.
#include "SEKFrameReport.h"

#include <mutex>

#include "SEKEngine.h"
#include "interface_lumisweep.h"

namespace {

constexpr int kReports = 16;  // engines alive at once that get a report

struct Report {
  const RseContext* ctx;
  int32_t offered;
  RseFrameReport frames[RSE_FRAME_REPORT_MAX];
};

std::mutex g_lock;
Report g_reports[kReports];

Report* Find(const RseContext* ctx) {
  for (Report& r : g_reports)
    if (r.ctx == ctx) return &r;
  return nullptr;
}

// A queued frame's state from the engine's counters: projected frames are the first ones in
// queue order; the first one the alignment could not match ends them.
void Finish(const NprsEngine* e, RseFrameReport* f) {
  if (f->nState != RSE_FRAME_PENDING) return;
  if (!e) {
    f->nState = RSE_FRAME_ENGINE_FAILED;
    return;
  }
  // While the worker may still run its counters are moving: the answer waits for the stitch.
  if (e->nState.load() < NPRS_STATE_ENDED) return;
  int32_t projected = e->nProjectedCount;
  if (e->nImageCount.load() < projected) projected = e->nImageCount.load();
  if (f->nSlot < projected) {
    f->nState = RSE_FRAME_PROJECTED;
  } else if (const int32_t code = e->nErrorCode.load()) {
    f->nState = RSE_FRAME_ENGINE_FAILED;
    f->nCode = code;
  } else if (e->bTooFewMatches) {
    f->nState = f->nSlot == projected ? RSE_FRAME_TOO_FEW_MATCHES : RSE_FRAME_AFTER_UNMATCHED;
  } else {
    f->nState = RSE_FRAME_ENGINE_FAILED;
  }
}

}  // namespace

void RseReportOpen(const RseContext* ctx) {
  std::lock_guard<std::mutex> hold(g_lock);
  Report* r = Find(ctx);
  if (!r) r = Find(nullptr);
  if (!r) return;
  r->ctx = ctx;
  r->offered = 0;
}

void RseReportClose(const RseContext* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> hold(g_lock);
  if (Report* r = Find(ctx)) r->ctx = nullptr;
}

void RseReportOffer(const RseContext* ctx, int32_t state, int32_t slot, int32_t offsetX, int32_t offsetY,
                    int32_t code) {
  if (!ctx) return;
  std::lock_guard<std::mutex> hold(g_lock);
  Report* r = Find(ctx);
  if (!r) return;
  if (r->offered < RSE_FRAME_REPORT_MAX) r->frames[r->offered] = RseFrameReport{state, slot, offsetX, offsetY, code};
  if (r->offered < INT32_MAX) ++r->offered;
}

extern "C" {

LUMI_API int32_t RSE_GetFrameReport(const RseContext* ctx, RseFrameReport* pReports, int32_t nCapacity,
                                    int32_t* pnOffered) {
  if (!ctx || !pnOffered || nCapacity < 0 || (!pReports && nCapacity > 0)) return 2;
  std::lock_guard<std::mutex> hold(g_lock);
  const Report* r = Find(ctx);
  if (!r) return 4;
  *pnOffered = r->offered;
  const int32_t stored = r->offered < RSE_FRAME_REPORT_MAX ? r->offered : RSE_FRAME_REPORT_MAX;
  for (int32_t i = 0; i < stored && i < nCapacity; ++i) {
    pReports[i] = r->frames[i];
    Finish(ctx->pEngine, &pReports[i]);
  }
  return 0;
}

}  // extern "C"
