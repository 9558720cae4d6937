// The burst engine's step calls that stand on their own: the flow measurement over a run of
// frames of any format and size (its tracker made in the slot on a memory block of its own),
// the forward-backward point flow by tasks and by thread, the task-parallel block gain and
// offset search, and the offset checks and clamps with any offsets and sizes. Planes and
// arrays are heap blocks of exactly their stated size; every block is back at the end.
#include <vector>

#include "fuzz_input.h"
#include "lumi_burst_steps.h"
#include "lumi_tasks.h"
#include "mmem.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x802, 0x801, 0x601, 0x501, 0x503, 0x803, 0x101};

TaskEngine* Engine() {
  static TaskEngine* e = mcvParallelInit(nullptr, 2);
  return e;
}

void Flow(fuzz::Input& in, TaskEngine* engine) {
  fuzz::ManagedBlock block(6 << 20, "flow blocks left on its manager");
  NMCMTracker* slot = nullptr;
  const uint32_t f = in.Pick(kFormats);
  const int32_t w = (in.U8() & 3) ? 16 * in.Range(1, 10) : in.Int(0, 300);
  const int32_t h = (in.U8() & 3) ? 16 * in.Range(1, 8) : in.Int(0, 240);
  const int frames = in.Range(1, 5);
  for (int i = 0; i < frames; ++i) {
    fuzz::Image frame;
    const bool same = (in.U8() & 7) != 0;
    if (!frame.Build(in, same ? f : in.Pick(kFormats), same ? w : in.Int(0, 300), same ? h : in.Int(0, 240))) break;
    fuzz::FillTiles(frame.m, in.U8() & 1 ? 3 : in.U8(), 4 + (in.U8() & 7), i * in.Range(0, 6));
    fuzz::Print("frame", frame.m);
    float offset[2] = {0, 0};
    TaskEngine* e = in.Bit() ? engine : nullptr;
    const int32_t rc = NPSL_Opticalflow(&slot, &frame.m, 0, offset, (in.U8() & 15) ? block.mem : nullptr, e);
    fuzz::ExpectCode("NPSL_Opticalflow status", rc, {0, 2, 3, 4, 0x7002, 0x7003});
    if (slot) {
      NPSL_SetOpticalflowDirection(slot, in.Int(-2, 4));
      switch (in.U8() & 7) {
        case 0: NPSL_NMCM_TrackPointsByTasks(block.mem, slot, e); break;
        case 1: NPSL_NMCM_TrackPointsByThread(block.mem, slot); break;
        default: break;
      }
    }
  }
  NPSL_DestroyOpticalflow(&slot, block.mem);
  if (slot) fuzz::Fail("NPSL_DestroyOpticalflow left the slot");
}

void Parallel(fuzz::Input& in, TaskEngine* engine) {
  TaskEngine* e = in.Bit() ? engine : nullptr;
  if (in.Bit()) {
    fuzz::Image a;
    if (!a.Build(in, in.Pick(kFormats), in.Int(0, 96), in.Int(0, 96))) return;
    fuzz::FillTiles(a.m, in.U8(), 3);
    ImageRect r;
    const ImageRect* rect = fuzz::PickRect(in, a.m, &r);
    const int32_t block = in.Int(1, 16), axis = in.Range(0, 2);
    const int64_t extent = rect ? (axis == 0 ? int64_t{rect->right} - rect->left : int64_t{rect->bottom} - rect->top)
                                : (axis == 0 ? a.m.width : a.m.height);
    const int64_t n = block > 0 && extent > 0 ? (extent + block - 1) / block : 1;
    if (n > (1 << 16)) return;
    std::vector<float> gains(static_cast<size_t>(n));
    for (float& g : gains) g = in.Float(0.0f, 2.0f);
    fuzz::Print("gain image", a.m);
    fuzz::Print("gain rect", rect);
    fuzz::ExpectCode("NPSL_MPL_LinearBlockAdjustY status",
                     NPSL_MPL_LinearBlockAdjustY(&a.m, rect, gains.data(), 0, block, axis, e, nullptr), {0, 2, 3, 4});
    return;
  }
  const int32_t w = in.Range(0, 64), h = in.Range(0, 64), pitch = w + (in.U8() & 7);
  std::vector<uint8_t> a(static_cast<size_t>(pitch) * h + 1), b(a.size());
  fuzz::FillTiles(a.data(), pitch, h, in.U8(), 1 + (in.U8() & 7));
  fuzz::FillTiles(b.data(), pitch, h, in.U8(), 1 + (in.U8() & 7), in.Range(0, 5));
  // Starts and radii of a few pixels, as the burst engine asks (its task form scans the
  // whole range in 32 bits).
  int32_t dx = in.Range(-8, 8), dy = in.Range(-8, 8);
  NPSL_MPL_PyramidSearch(a.data(), b.data(), w, h, pitch, &dx, &dy, in.Range(0, 8), in.Range(0, 8), nullptr, e);
}

void Checks(fuzz::Input& in) {
  const int32_t pw = in.Int(0, 640), ph = in.Int(0, 480), dir = in.Int(-1, 4);
  int32_t off[2] = {in.Int(-500, 500), in.Int(-500, 500)};
  const int32_t since[2] = {in.Int(-500, 500), in.Int(-500, 500)};
  const int32_t pos[2] = {in.Int(-5000, 5000), in.Int(-5000, 5000)};
  float fo[2] = {in.Float(-500, 500), in.Float(-500, 500)}, carry[2] = {in.Float(-2, 2), in.Float(-2, 2)};
  NPSL_LimitOffset(off, pw, ph);
  NPSL_CheckAlgorithmOffsetError(fo, pw, ph, dir);
  NPSL_AdjustPreviewOffset(off, fo, carry);
  int32_t d = in.Int(-1, 4), extreme[2] = {in.Int(-500, 500), in.Int(-500, 500)};
  NPSL_DetermineDirection(&d, pos, pw, ph);
  NPSL_CheckAdjustUpDown(pos, extreme, pw, ph, dir);
  NPSL_CheckSpeedError(off, in.Int(-50, 50), in.Int(-50, 50), dir);
  NPSL_CheckSpeedWarning(off, in.Int(-50, 50), in.Int(-50, 50), dir);
  NPSL_CheckDirectionError(off, since, pos, pw, ph, dir);
  NPSL_CheckDirectionError_BackMode(off, since, pos, pw, ph, dir);
  NPSL_CalculateSensorOffset();
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  TaskEngine* engine = Engine();
  const fuzz::HeapBalance heap;
  switch (in.Range(0, 2)) {
    case 0: Flow(in, engine); break;
    case 1: Parallel(in, engine); break;
    default: Checks(in); break;
  }
  heap.Check("burst step live heap blocks");
  return 0;
}
