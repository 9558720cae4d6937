// The burst panorama engine through its host calls: any creation record (direction, preview,
// image, result and UI sizes, formats), then a few frames with any commands, sensor offsets
// and images that match the engine or do not, in exact-size blocks; then the release, twice.
// Every call must give a stated code, and the run must give back every heap block.
#include <vector>

#include "fuzz_input.h"
#include "lumi_burst.h"

namespace {

const uint32_t kImageFormats[] = {PIXFMT_NV21, PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV, PIXFMT_GRAY, 0x509};
const uint32_t kUIFormats[] = {PIXFMT_NV21, PIXFMT_GRAY, PIXFMT_I420, PIXFMT_YUYV};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  BurstEngineInitParam p{};
  p.i32Direction = in.Int(-1, 4);
  // Mostly small previews, so that a run goes deep.
  const bool small = (in.U8() & 3) != 0;
  p.i32PreviewWidth = small ? 16 * in.Range(2, 8) : in.Int(0, 320);
  p.i32PreviewHeight = small ? 16 * in.Range(2, 6) : in.Int(0, 240);
  if (p.i32PreviewWidth < -4096 || p.i32PreviewWidth > 2048 || p.i32PreviewHeight < -4096 ||
      p.i32PreviewHeight > 2048)
    return 0;
  p.u32ImageFormat = in.Pick(kImageFormats);
  const int32_t k = 1 + in.U8() % 2;  // image to preview size
  p.i32ImageWidth = (in.U8() & 7) ? k * p.i32PreviewWidth : in.Int(0, 640);
  p.i32ImageHeight = (in.U8() & 7) ? k * p.i32PreviewHeight : in.Int(0, 480);
  p.i32ResultLength = in.Int(0, 2000);
  p.u32UIFormat = in.Pick(kUIFormats);
  p.i32UIWidthH = in.Int(0, 320);
  p.i32UIHeightH = in.Int(0, 120);
  p.i32UIWidthV = in.Int(0, 120);
  p.i32UIHeightV = in.Int(0, 320);
  p.i32TrackOption = in.Int(0, 2);
  for (int32_t v : {p.i32PreviewWidth, p.i32PreviewHeight, p.i32ImageWidth, p.i32ImageHeight})
    if (v > 2048) return 0;
  int32_t memory = 0;
  const fuzz::HeapBalance heap;
  const int32_t sized = NPSL_GetMemorySize(&p, &memory);
  fuzz::ExpectCode("NPSL_GetMemorySize code", sized, {RES_OK, RES_INVALID_ARG, 3});
  if (sized != RES_OK) return 0;
  if (memory < 1 || memory > (96 << 20)) return 0;
  p.pMem = fuzz::SharedBlock(static_cast<size_t>(memory));
  BurstEngineHandle e = nullptr;
  const int32_t init = NPSL_InitialEngine(&p, &e);
  fuzz::ExpectCode("NPSL_InitialEngine code", init, {RES_OK, RES_INVALID_ARG, 3, RES_NO_MEMORY});
  if (init == RES_OK) {
    if (!e) fuzz::Fail("NPSL_InitialEngine succeeded without an engine");
    // A short run: most of what a frame can do shows in a few.
    const uint8_t run = in.U8();
    const int frames = 1 + (run & 7 ? (run >> 3) % 3 : (run >> 3) % 5);
    const uint32_t seed = in.U32();
    for (int i = 0; i < frames; ++i) {
      const bool match = (in.U8() & 7) != 0;
      fuzz::Image preview, frame;
      const int32_t pw = match ? p.i32PreviewWidth : in.Int(0, 320), ph = match ? p.i32PreviewHeight : in.Int(0, 240);
      const int32_t iw = match ? p.i32ImageWidth : in.Int(0, 640), ih = match ? p.i32ImageHeight : in.Int(0, 480);
      const uint32_t format = match ? p.u32ImageFormat : in.Pick(kImageFormats);
      if (!preview.Build(in, PIXFMT_NV21, pw, ph) || !frame.Build(in, format, iw, ih)) break;
      const int shift = i * in.Range(0, 24);
      // Shifted a little from frame to frame, so that tracking has something to follow.
      fuzz::FillTiles(preview.m, seed, 8, shift);
      fuzz::FillTiles(frame.m, seed, 8, k * shift);
      static const int32_t kCommands[] = {0, 0, 0, 0, 3, 1, 2, -1, 7};
      const int32_t command = i == frames - 1 && in.Bit() ? 3 : in.Pick(kCommands);
      int32_t sensor[2] = {in.Int(-50, 50), in.Int(-50, 50)};
      ImageMatrix* ui = nullptr;
      ImageMatrix* result = nullptr;
      ImageRect uiRect{};
      int32_t offset[2] = {0, 0}, direction = 0, progress = 0;
      const int32_t* sensorOffset = in.Bit() ? sensor : nullptr;
      ImageRect* rect = in.Bit() ? &uiRect : nullptr;
      const int32_t rc = NPSL_ProcessImage(e, &preview.m, &frame.m, sensorOffset, command, &ui, rect, &result, offset,
                                           &direction, &progress);
      // The frame's codes ORed together: results 2-4, errors 0x7001-0x7011, warnings 0x80xx.
      const int32_t kBits = RES_INVALID_ARG | RES_UNSUPPORTED | RES_NO_MEMORY | BURST_ERR_DIRECTION |
                            BURST_ERR_FLOW_LOST | BURST_ERR_FEW_POINTS | BURST_ERR_TOO_FAST | BURST_ERR_MOVED_OUT |
                            BURST_ERR_TOO_SMALL | BURST_ERR_BACK_TOO_FAR | BURST_WARN_ANGLE | BURST_WARN_HALF_DRIFT |
                            BURST_WARN_DRIFT | BURST_WARN_HALF_SPEED;
      if (rc < 0 || (rc & ~kBits) != 0) fuzz::Fail("NPSL_ProcessImage code", rc);
    }
    if (NPSL_ReleaseEngine(&e) != RES_OK) fuzz::Fail("NPSL_ReleaseEngine failed");
    if (NPSL_ReleaseEngine(&e) != RES_OK) fuzz::Fail("a second NPSL_ReleaseEngine failed");
  }
  heap.Check("burst engine live heap blocks");
  return 0;
}
