// A sweep through the host calls: NLS_Init with any init record, then frames, captures and
// stitch requests with any frame records (planes in exact-size blocks) and gyroscope turns,
// then NLS_Uninit. Everything taken from the heap is back after the release, and the
// sensors are released. Faces of the input's own choosing stand in for the stitch engine's
// detector, and most runs are short runs of small frames, so that a run goes deep.
#include "fuzz_faces.h"
#include "fuzz_input.h"
#include "lumi_sweep.h"
#include "plat_sensor_testing.h"

namespace {

const uint32_t kFrameFormats[] = {0x802, 0x802, 0x802, 0x801, 0x601, 0x501, 0x502, 0x701, 0x803, 0x204};
const int32_t kModes[] = {0, 0, 1, 2, 4, 3, 5, 8, -1, 0x40};
const int32_t kRotations[] = {0, 0, 90, 180, 270, 45, -90};

int32_t SmallSize(fuzz::Input& in, int32_t usual, int32_t odd) { return (in.U8() & 7) ? usual : in.Int(0, odd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool large = (in.U8() & 15) == 0;  // every size now and then
  fuzz::InputFaces::Install(in);
  // Poison fills of the memory manager on one input in 64: filling the host's block (64 MB) at
  // its allocation and release costs twice a short run (the guard bytes are checked on every
  // input). All ones choose it, as the bytes past an input's end read 0.
  MMemTestSetPoison((in.U8() & 63) == 63);
  struct Restore {
    ~Restore() {
      fuzz::InputFaces::Restore();
      MMemTestSetPoison(1);
    }
  } restore;
  PlatSensorTestReset();
  const fuzz::HeapBalance heap;
  const int32_t limit = i32LimitMaxCount, flip = gFlipType;
  if ((in.U8() & 3) == 0) {
    // The planning calls a host makes first, with any geometry.
    float sweepAngle = 0.0f;
    int32_t count = 0, length = 0, memory = 0;
    const int32_t rc = NLS_UserConfig(in.Int(0, 4000), in.Int(0, 4000), in.Float(0.0f, 200.0f), in.Range(-1, 3),
                                      in.Float(0.0f, 400.0f), in.Range(-1, 5), in.Pick(kRotations), in.Int(0, 40),
                                      in.Range(-1, 3), &sweepAngle, &count, &length, &memory);
    fuzz::ExpectCode("NLS_UserConfig status", rc, {0, 2});
    const int32_t r = NLS_CalcResultLength(in.Int(0, 4000), in.Int(0, 4000), in.Float(0.0f, 200.0f), in.Range(-1, 3),
                                           in.Float(0.0f, 400.0f), in.Range(-1, 5), in.Pick(kRotations));
    if (r < 0 || r % 16 != 0) fuzz::Fail("NLS_CalcResultLength", r);
    i32LimitMaxCount = limit;
    gFlipType = flip;
  }
  SweepInitParam p{};
  p.mode = in.Pick(kModes);
  p.viewAngleH = (in.U8() & 3) ? 60.0f : in.Float(0.0f, 200.0f);
  p.viewAngleV = (in.U8() & 3) ? 45.0f : in.Float(0.0f, 200.0f);
  p.frameFormat = in.Pick(kFrameFormats);
  p.previewFormat = (in.U8() & 3) ? p.frameFormat : in.Pick(kFrameFormats);
  // Mostly the smallest frames the stitch engine takes (above 49152 pixels); now and then a
  // preview's size.
  static const int32_t kSides[][2] = {{256, 194}, {224, 220}, {288, 172}, {258, 192}, {320, 240}, {352, 288}};
  const auto& side = kSides[in.U8() % (large ? 6 : 4)];
  const int32_t odd = large ? 700 : 320;  // largest side of the odd sizes
  p.frameWidth = SmallSize(in, side[0], odd);
  p.frameHeight = SmallSize(in, side[1], odd);
  // Track sizes of any shape; the heap plan refuses the ones whose previews leave its ceiling.
  p.trackWidth = (in.U8() & 7) ? (side[0] / 2) & ~1 : in.Range(0, odd);
  p.trackHeight = (in.U8() & 7) ? (side[1] / 2) & ~1 : in.Range(0, odd);
  // Any length up to a few thousand, and the ones that cannot be lengths.
  const int32_t kOddLengths[] = {0, -1, -4000, INT32_MIN};
  p.resultLength =
      (in.U8() & 3) ? 4 * side[0] : ((in.U8() & 7) ? in.Range(0, large ? 4000 : 1000) : in.Pick(kOddLengths));
  // Display sizes up to a phone's, and the ones that cannot be sizes or be laid out.
  const int32_t kOddDisplays[] = {0, -1, INT32_MIN, 1000000000, INT32_MAX};
  p.displaySize =
      (in.U8() & 3) ? side[1] / 2 : ((in.U8() & 7) ? in.Range(0, large ? 480 : 160) : in.Pick(kOddDisplays));
  p.rangeRatio = in.Float(0.0f, 2.0f);
  p.switchDistance = in.Int(0, 40);
  p.rotation = in.Pick(kRotations);
  i32LimitMaxCount = (in.U8() & 3) ? 5 : in.Int(0, 40);
  // Mostly the host's block of the planning call's size (the phone's way, and no fresh heap
  // pages for every input); now and then a block of any size, or the heap.
  const uint8_t memPick = in.U8() & 7;
  if (memPick < 5) {
    p.memorySize = 64 << 20;
  } else if (memPick == 5) {
    const int32_t kb = in.Int(0, 64 << 10);
    p.memorySize = (kb > 0 && kb <= (64 << 10)) ? kb << 10 : kb;
  }
  if (p.memorySize > 0 && p.memorySize <= (64 << 20)) p.memoryBlock = fuzz::SharedBlock(64u << 20);
  if (fuzz::Printing())
    std::fprintf(stderr, "init: mode %d angles %g %g formats 0x%x 0x%x frame %d x %d track %d x %d result %d display %d\n",
                 p.mode, p.viewAngleH, p.viewAngleV, p.frameFormat, p.previewFormat, p.frameWidth, p.frameHeight,
                 p.trackWidth, p.trackHeight, p.resultLength, p.displaySize);
  NLSHandle h = nullptr;
  const int32_t init = NLS_Init(&p, &h);
  i32LimitMaxCount = limit;
  fuzz::ExpectCode("NLS_Init status", init, {0, 2, 3, 4});
  if (init != 0) {
    if (h) fuzz::Fail("NLS_Init failed but wrote a handle");
    heap.Check("failed NLS_Init live heap blocks");
    return 0;
  }
  int64_t t = 1000000000;
  const int frames = (in.U8() & 7) ? in.Range(0, 4) : in.Range(0, 7);
  for (int i = 0; i < frames; ++i) {
    const float rate = (in.U8() & 3) ? -0.6f : in.Float(-20.0f, 20.0f);
    for (int k = 0; k < 3; ++k) PlatSensorTestPushGyro(t += 10000000, rate, in.Float(-0.5f, 0.5f), 0.0f);
    fuzz::Image full, preview;
    const bool usual = (in.U8() & 3) != 0;
    const uint32_t ff = usual ? p.frameFormat : in.Pick(kFrameFormats);
    if (!full.Build(in, ff, usual ? p.frameWidth : in.Int(0, odd), usual ? p.frameHeight : in.Int(0, odd))) break;
    const bool sameRecord = (in.U8() & 3) != 0;
    if (!sameRecord && !preview.Build(in, usual ? p.previewFormat : in.Pick(kFrameFormats), in.Int(0, odd),
                                      in.Int(0, odd)))
      break;
    const ImageMatrix* pv = sameRecord ? &full.m : &preview.m;
    int32_t mode = 0;
    const uint8_t pick = in.U8();
    if ((pick & 7) == 0) mode = in.Range(-2, 5);
    if (i == frames - 1 && (pick & 8)) mode = 1;
    ImageMatrix* previewOut = nullptr;
    ImageMatrix* result = nullptr;
    ImageRect previewRect;
    int32_t offset[2], guide[2], outline[8], capture = 0, direction = 0, progress = 0;
    const int32_t rc = NLS_Process(&h, &full.m, pv, mode, &previewOut, &previewRect, offset, guide, outline, &capture,
                                   &result, &direction, &progress);
    if (rc < 0) fuzz::Fail("NLS_Process negative status", rc);
    if (capture || (in.U8() & 15) == 0) {
      const int32_t c = NLS_Capture(&h, &full.m);
      fuzz::ExpectCode("NLS_Capture status", c, {0, 2, 3, 4});
    }
    if ((in.U8() & 31) == 0) {
      int32_t face = 0;
      fuzz::ExpectCode("NLS_Prepare status", NLS_Prepare(&h, &face, nullptr, nullptr), {0, 2});
    }
  }
  if (NLS_Uninit(&h) != 0 || h) fuzz::Fail("NLS_Uninit of the live engine");
  if (PlatSensorTestLiveQueues() != 0) fuzz::Fail("sensor queues left after NLS_Uninit", PlatSensorTestLiveQueues());
  heap.Check("sweep live heap blocks");
  return 0;
}
