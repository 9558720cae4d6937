// Engine creation and release on the host's memory block, the dump path and the
// threshold file.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lumi_sweep.h"
#include "SEKFrame.h"
#include "host_frames.h"

namespace {

constexpr int64_t kSliceGap = 256;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int32_t kMaxFrames = 29;  // the stitch engine takes no more
constexpr int32_t kTrackPixelLimit = 82944;
// Most a heap-mode start may plan (the records' parts and the preview images): a block holds
// at most 2 GiB, and a geometry that needs more than 1 GiB of its own at the start (a track
// far wider than the frame, say) is no sweep a phone can make.
constexpr int64_t kHeapPlanCeiling = int64_t{1} << 30;
constexpr float kDefaultAngleH = 54.8f;
constexpr float kDefaultAngleV = 30.6f;

// An angle whose focal length over a frame side the engines can work with: below 180 degrees
// and not so small that the panorama length (2 pi focal) leaves 32 bits.
bool AngleUsable(float degrees, int32_t side) {
  if (!(degrees > 0.0f && degrees < 180.0f)) return false;
  const double focal = side / (2.0 * std::tan(degrees * 3.14159265358979323846 / 360.0));
  return 0.5 + 2.0 * 3.14159265358979323846 * focal < 2147483647.0;
}
constexpr char kThresholdFile[] = "lumisweep_threshold.txt";
constexpr char kThresholdKey[] = "parallax_threshold";

// Digits from p on, clamped to INT_MAX.
int32_t ReadNumber(const char** p) {
  int64_t v = 0;
  while (**p >= '0' && **p <= '9') {
    if (v < INT_MAX) v = v * 10 + (**p - '0');
    ++*p;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int32_t>(v);
}

void ReadThresholdFile() {
  FILE* f = std::fopen(kThresholdFile, "rb");
  if (!f) {
    g_nparallaxThreshold = 10000;
    return;
  }
  char line[256];
  while (std::fgets(line, sizeof(line), f)) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    std::printf("%s\n\n", line);
    if (n == 0) continue;
    const char* p = std::strstr(line, kThresholdKey);
    if (!p) continue;
    int32_t last = 0;
    while (*p) {
      if (*p >= '0' && *p <= '9') last = ReadNumber(&p);
      else ++p;
    }
    g_nparallaxThreshold = last;
  }
  std::fclose(f);
}

int32_t TrackerDirection(uint32_t flags, int32_t orientation) {
  const uint32_t side = flags & (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B);
  if (side == NLS_FLAG_ONE_SIDED_A) return orientation == 2 ? 0 : 2;
  if (side == NLS_FLAG_ONE_SIDED_B) return orientation == 2 ? 1 : 3;
  return -1;
}

// Everything a failed start made, in reverse order.
void Unwind(SweepEngine* engine, MemHandle mem) {
  if (!engine) {
    if (mem) MMemMgrDestroy(mem);
    return;
  }
  if (engine->stitchHandle) RSE_Unit(&engine->stitchHandle);
  MMemFree(engine->memHandle, pu8RoamshotBuffer);
  pu8RoamshotBuffer = nullptr;
  NPLS_Release(&engine->sweepParam, &engine->trackParam, &engine->stitchParam, &engine->faceParam);
  NLS_ReleaseEngine(&engine);
}

SweepEngine* g_liveEngine = nullptr;

int32_t InitLocked(const SweepInitParam* param, NLSHandle* handle) {
  if (!param || !handle) return RES_INVALID_ARG;
  // One engine per process: its globals would be shared by a second one.
  if (g_liveEngine) return RES_INVALID_ARG;
  if (param->frameWidth <= 0 || param->frameHeight <= 0 || param->displaySize <= 0) return RES_INVALID_ARG;
  if (param->memoryBlock && param->memorySize <= 0) return RES_INVALID_ARG;
  SweepInitParam copy = *param;
  int32_t rc = NLS_ModeToFlags(&copy, param);
  if (rc) return rc;
  NLS_CalcTrackingSize(&copy);
  // The defaults go in before the focal lengths are worked out, so no angle of 0 divides.
  if (!(copy.viewAngleH > 0.0f) || !(copy.viewAngleV > 0.0f)) {
    copy.viewAngleH = kDefaultAngleH;
    copy.viewAngleV = kDefaultAngleV;
  }
  const int32_t side = copy.frameWidth > copy.frameHeight ? copy.frameWidth : copy.frameHeight;
  // The horizontal angle also has to suit the stitch engine's cylinder, which refuses it
  // otherwise only after the plan below.
  if (!AngleUsable(copy.viewAngleH, side) || !AngleUsable(copy.viewAngleV, side) ||
      !NprsAngleFits(copy.viewAngleH, copy.frameWidth, copy.frameHeight, copy.frameWidth))
    return RES_INVALID_ARG;

  // Hosts can write the limit directly: the stitch engine takes at most 29 frames.
  if (i32LimitMaxCount > kMaxFrames) i32LimitMaxCount = kMaxFrames;
  const bool block = copy.memoryBlock != nullptr;
  const int64_t size = copy.memorySize;
  int32_t retry = 0, count = 0, spacing[2] = {0, 0};
  int32_t s = 0, a = 0, b = 0, c = 0, d = 0;
  int64_t t = 0;
  for (;;) {
    if (i32LimitMaxCount > 0) {
      count = i32LimitMaxCount;
      rc = NLS_SpacingFromFrameLimit(&copy, count, spacing);
    } else {
      rc = NLS_PlanFrameSpacing(&copy, retry, &count, spacing);
    }
    if (rc) return rc;
    rc = NLS_PlanMemoryParts(&copy, count, &s, &a, &b, &c, &d);
    if (rc) return rc;
    t = int64_t{a} + b + c + d;
    // Without a block everything comes from the heap: there is nothing to fit into.
    if (!block || int64_t{s} + t + 6 * kSliceGap + 2 * kMiB < size) break;
    if (i32LimitMaxCount > 4) i32LimitMaxCount -= 2;
    else if (i32LimitMaxCount >= 1) i32LimitMaxCount = 0;
    else ++retry;
  }
  if (retry > 1) return RES_NO_MEMORY;
  if (!block) {
    const int64_t images = NLS_PlanEngineImageBytes(&copy);
    if (images < 0 || t + images > kHeapPlanCeiling) return RES_INVALID_ARG;
  }
  int64_t stitchSize = s;
  if (block) {
    const int64_t reserve = count > 8 ? (count / 3) * kMiB : 2 * kMiB;
    const int64_t spare = size - 6 * kSliceGap - s - t - reserve;
    if (spare > 0) stitchSize += spare;
  }

  SweepModulePlan plan;
  MMemSet(&plan, 0, sizeof(plan));
  MemHandle mem = nullptr;
  if (block) {
    uint8_t* base = static_cast<uint8_t*>(copy.memoryBlock);
    plan.sweepSlice = base;
    plan.sweepSliceSize = a;
    plan.trackSlice = base + a + kSliceGap;
    plan.trackSliceSize = b;
    plan.stitchSlice = static_cast<uint8_t*>(plan.trackSlice) + b + kSliceGap;
    plan.stitchSliceSize = c;
    plan.faceSlice = static_cast<uint8_t*>(plan.stitchSlice) + c + kSliceGap;
    plan.faceSliceSize = d;
    mem = MMemMgrCreate(static_cast<uint8_t*>(plan.faceSlice) + d + kSliceGap,
                        static_cast<size_t>(size - t - 6 * kSliceGap));
    if (!mem) return RES_NO_MEMORY;
  } else {
    plan.trackSliceSize = b;  // size of the track record's private heap block
  }

  auto* engine = static_cast<SweepEngine*>(MMemAlloc(mem, sizeof(SweepEngine)));
  if (!engine) {
    Unwind(nullptr, mem);
    return RES_NO_MEMORY;
  }
  MMemSet(engine, 0, sizeof(*engine));
  engine->memHandle = mem;
  rc = NLS_InitialEngine(engine, &copy, mem);
  if (rc) {
    Unwind(engine, mem);
    return rc;
  }

  plan.orientation = engine->orientation;
  plan.flags = engine->flags;
  plan.trackPixelLimit = kTrackPixelLimit;
  plan.trackerDirection = TrackerDirection(engine->flags, engine->orientation);
  plan.frameFormat = copy.frameFormat;
  plan.trackWidth = copy.trackWidth;
  plan.trackHeight = copy.trackHeight;
  plan.displayScale = engine->displayScale;
  plan.rotation = 0;
  rc = NPLS_InitialModule(&plan, count, spacing[0], spacing[1], &engine->sweepParam, &engine->trackParam,
                          &engine->stitchParam, &engine->faceParam);
  if (rc) {
    Unwind(engine, mem);
    return rc;
  }

  g_bDumpImage = 0;
  ReadThresholdFile();

  pu8RoamshotBuffer = nullptr;
  if (block) {
    pu8RoamshotBuffer = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(stitchSize)));
    if (!pu8RoamshotBuffer) {
      Unwind(engine, mem);
      return RES_NO_MEMORY;
    }
  }
  const int32_t vertical = (copy.rotation == 90 || copy.rotation == 270) ? 1 : 0;
  const int32_t oneSided = (engine->flags & NLS_FLAG_TWO_SIDED) ? 0 : 1;
  rc = RSE_Init(&engine->stitchHandle, pu8RoamshotBuffer, static_cast<int32_t>(stitchSize), vertical,
                copy.viewAngleH, copy.viewAngleV, copy.frameWidth, copy.frameHeight, PIXFMT_NV21, oneSided, count);
  if (rc) {
    Unwind(engine, mem);
    return rc;
  }
  *handle = engine;
  g_liveEngine = engine;
  return RES_OK;
}

}  // namespace

bool NLS_IsLiveEngine(const SweepEngine* engine) { return engine && engine == g_liveEngine; }

extern "C" {

LUMI_API void NLS_SetFilePath(const char* folder, const char* name) {
  std::memset(g_curr_path_db, 0, sizeof(g_curr_path_db));
  if (!folder || !name) return;
  const size_t a = std::strlen(folder), b = std::strlen(name);
  // A path that does not fit is refused rather than cut to another folder.
  if (a + b >= sizeof(g_curr_path_db)) return;
  std::memcpy(g_curr_path_db, folder, a);
  std::memcpy(g_curr_path_db + a, name, b);
}

LUMI_API int32_t NLS_Init(const SweepInitParam* param, NLSHandle* handle) {
  // The lock lives for the process: a re-initialised mutex could be one another call holds.
  LockSynVariable(&synNLSVariable);
  const int32_t rc = InitLocked(param, handle);
  UnLockSynVariable(&synNLSVariable);
  return rc;
}

LUMI_API int32_t NLS_Uninit(NLSHandle* handle) {
  LockSynVariable(&synNLSVariable);
  if (!handle || !NLS_IsLiveEngine(*handle)) {
    UnLockSynVariable(&synNLSVariable);
    return RES_INVALID_ARG;
  }
  SweepEngine* e = *handle;
  g_liveEngine = nullptr;
  RSE_Unit(&e->stitchHandle);
  if (pu8RoamshotBuffer) MMemFree(e->memHandle, pu8RoamshotBuffer);
  pu8RoamshotBuffer = nullptr;
  NPLS_Release(&e->sweepParam, &e->trackParam, &e->stitchParam, &e->faceParam);
  NLS_ReleaseEngine(handle);
  UnLockSynVariable(&synNLSVariable);
  return RES_OK;
}

LUMI_API int32_t NGP_Init(const SweepInitParam* param, NLSHandle* handle) { return NLS_Init(param, handle); }
LUMI_API int32_t NGP_Uninit(NLSHandle* handle) { return NLS_Uninit(handle); }

}  // extern "C"
