// Face detection through the public engine: any mode, scale and face count, any format, size
// and pitches, planes in exact-size blocks, a memory block too small now and then, and one
// allocation failing now and then. The engine must give a stated code, write no more faces than
// the result holds, and give back every block it took.
#include <vector>

#include "fuzz_input.h"
#include "lumi_face.h"

namespace {

const uint32_t kFormats[] = {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420,  PIXFMT_I422H, PIXFMT_LPI422H,
                             PIXFMT_YUYV, PIXFMT_BGR888, PIXFMT_GRAY, PIXFMT_YVYU, 0x509};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t mode = in.Int(0, 9), scale = in.Int(0, 30), maxFaces = in.Int(0, 40);
  // The stitch engine gives the detector 0x700000 bytes; smaller blocks exercise the failures.
  static const size_t kBlocks[] = {0x700000, 0x700000, 0x700000, 0x100000, 0x10000, 4096};
  const size_t blockBytes = in.Pick(kBlocks);
  const uint32_t format = in.Pick(kFormats);
  const int32_t w = in.Int(0, 720), h = in.Int(0, 560);
  if (w > (1 << 20) || h > (1 << 20)) return 0;
  fuzz::Image img;
  if (!img.Build(in, format, w, h)) return 0;
  const int tile = 1 << (in.U8() % 5);
  fuzz::FillTiles(img.m, in.U32(), tile);
  fuzz::Print("image", img.m);
  const long failAt = (in.U8() & 7) == 0 ? in.Range(1, 400) : 0;

  std::vector<uint8_t> block(blockBytes);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  if (!mem) return 0;
  if (failAt) MMemTestFailAt(mem, failAt, 0);
  void* engine = nullptr;
  const int32_t init = NFD_InitialFaceEngine(mem, &engine, mode, scale, maxFaces);
  fuzz::ExpectCode("NFD_InitialFaceEngine code", init, {0, 1, 2, 4});
  if (init == 0 && !engine) fuzz::Fail("NFD_InitialFaceEngine succeeded without an engine");
  if (init == 0) {
    // The result's arrays hold the engine's face count, in blocks of exactly that size.
    std::vector<int32_t> rects(4 * static_cast<size_t>(maxFaces)), codes(static_cast<size_t>(maxFaces));
    FaceResult r{rects.data(), -1, codes.data()};
    const int32_t rc = NFD_StillImageFaceDetection(mem, engine, &img.m, &r, 0, 0, 0, 0);
    fuzz::ExpectCode("NFD_StillImageFaceDetection code", rc, {0, 2, 4});
    if (r.nCount < 0 || r.nCount > maxFaces) fuzz::Fail("face count", r.nCount, maxFaces);
    if (NFD_UninitialFaceEngine(mem, engine) != 0) fuzz::Fail("NFD_UninitialFaceEngine failed");
  }
  if (MMemTestLiveBlocks(mem) != 0) fuzz::Fail("face engine live blocks", MMemTestLiveBlocks(mem));
  if (MMemTestErrors(mem) != 0) fuzz::Fail("face engine guard or free errors", MMemTestErrors(mem));
  MMemMgrDestroy(mem);
  return 0;
}
