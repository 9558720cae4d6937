// The stitch engine through its own calls: RSE_Init with any geometry, RSE_AddImage with any
// frame records (planes in exact-size blocks) and offsets, RSE_Stitch, RSE_Unit. Matching that
// fails (0x7001, 0x7002) is a result, not a fault. Everything taken from the heap is back after
// the release. Faces of the input's own choosing stand in for the detector, and most runs are
// short runs of small frames, so that a run goes deep.
#include "fuzz_faces.h"
#include "fuzz_input.h"
#include "lumi_stitch.h"

namespace {

const uint32_t kFormats[] = {0x802, 0x802, 0x801, 0x601, 0x501, 0x701, 0x803};
// Mostly the smallest frames the engine takes (above 49152 pixels); one input in sixteen
// larger ones, and now and then any size.
const int32_t kSmallSides[][2] = {{256, 194}, {224, 220}, {288, 172}, {194, 256}, {172, 288}, {258, 192}};
const int32_t kLargeSides[][2] = {{320, 240}, {240, 320}, {352, 288}, {400, 300}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::HeapBalance heap;
  const bool large = (in.U8() & 15) == 0;  // every size now and then
  fuzz::InputFaces::Install(in);
  // Poison fills of the memory manager on one input in 32: filling the engine's large blocks
  // (32 MB and its detector's 10 MB) at each allocation and release costs several short runs
  // (the guard bytes are checked on every input). All ones choose it, as the bytes past an
  // input's end read 0.
  MMemTestSetPoison((in.U8() & 31) == 31);
  const uint8_t sidePick = in.U8();
  const auto& side = large && (sidePick & 1) ? kLargeSides[(sidePick >> 1) % 4] : kSmallSides[(sidePick >> 1) % 6];
  const bool usual = (in.U8() & 7) != 0;
  const int32_t odd = large ? 480 : 320;  // largest side of the odd sizes
  const int32_t w = usual ? side[0] : in.Int(0, odd), h = usual ? side[1] : in.Int(0, odd);
  const uint32_t format = in.Pick(kFormats);
  const float hfov = (in.U8() & 3) ? 60.0f : in.Float(0.0f, 200.0f);
  const float vfov = (in.U8() & 3) ? 45.0f : in.Float(0.0f, 200.0f);
  const int32_t vertical = in.Bit(), oneSided = in.Bit();
  const int32_t maxImages = (in.U8() & 3) ? in.Range(2, 6) : in.Int(0, 40);
  // Mostly pool mode on a block of 32 MB (no fresh heap pages for every input); now and then
  // a block of any size up to 40 MB, or the heap.
  const uint8_t memPick = in.U8() & 7;
  const size_t blockBytes = memPick < 5 ? size_t{32} << 20 : memPick == 5 ? static_cast<size_t>(in.Range(0, 40)) << 20 : 0;
  uint8_t* block = blockBytes ? fuzz::SharedBlock(blockBytes) : nullptr;
  if (fuzz::Printing())
    std::fprintf(stderr, "init: %d x %d format 0x%x fov %g %g vertical %d one-sided %d images %d block %zu\n", w, h,
                 format, hfov, vfov, vertical, oneSided, maxImages, blockBytes);
  RseContext* ctx = nullptr;
  const int32_t init = RSE_Init(&ctx, block, static_cast<int32_t>(blockBytes),
                                vertical, hfov, vfov, w, h, format, oneSided, maxImages);
  fuzz::ExpectCode("RSE_Init status", init, {0, 2, 3, 4});
  if (init == 0 && !ctx) fuzz::Fail("RSE_Init succeeded without a context");
  if (init == 0) {
    const int frames = (in.U8() & 7) ? in.Range(0, 3) : in.Range(0, 5);
    int32_t x = 0, y = 0;
    for (int i = 0; i < frames; ++i) {
      fuzz::Image frame;
      const bool same = (in.U8() & 7) != 0;
      if (!frame.Build(in, same ? format : in.Pick(kFormats), same ? w : in.Int(0, odd), same ? h : in.Int(0, odd)))
        break;
      if ((in.U8() & 3) != 0) {
        // Steps along the sweep, kept within i32.
        x = static_cast<int32_t>((int64_t{x} + (vertical ? in.Range(-8, 8) : in.Range(20, 120))) % 100000);
        y = static_cast<int32_t>((int64_t{y} + (vertical ? in.Range(20, 120) : in.Range(-8, 8))) % 100000);
      } else {
        x = in.Int(-500, 500);
        y = in.Int(-500, 500);
      }
      fuzz::Print("frame", frame.m);
      if (fuzz::Printing()) std::fprintf(stderr, "offset %d %d\n", x, y);
      const int32_t rc = RSE_AddImage(ctx, &frame.m, x, y);
      fuzz::ExpectCode("RSE_AddImage status", rc, {0, 2, 3, 4, 5, 0x7001, 0x7002});
    }
    if (in.U8() & 3) {
      ImageMatrix* result = nullptr;
      const int32_t rc = RSE_Stitch(ctx, &result);
      fuzz::ExpectCode("RSE_Stitch status", rc, {0, 2, 3, 4, 5, 0x7001, 0x7002});
    }
  }
  RSE_Unit(&ctx);
  fuzz::InputFaces::Restore();
  MMemTestSetPoison(1);
  if (ctx) fuzz::Fail("RSE_Unit left the context");
  heap.Check("stitch engine live heap blocks");
  return 0;
}
