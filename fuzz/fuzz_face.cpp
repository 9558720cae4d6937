// Face detection through the public engine: any mode, scale and face count, any format, size
// and pitches, planes in exact-size blocks, a memory block too small now and then, and one
// allocation failing now and then; most inputs detect on one engine kept across inputs. The engine must give a stated code, write no more faces than
// the result holds, and give back every block it took.
#include <vector>

#include "fuzz_input.h"
#include "lumi_face.h"

namespace {

const uint32_t kFormats[] = {PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420,  PIXFMT_I422H, PIXFMT_LPI422H,
                             PIXFMT_YUYV, PIXFMT_BGR888, PIXFMT_GRAY, PIXFMT_YVYU, 0x509};

}  // namespace

namespace {

// An engine kept from input to input on a block of its own (its start costs more than a small
// frame's detection): every detection on it must give back what it took.
struct KeptEngine {
  static constexpr size_t kBytes = 0x700000;
  static constexpr int32_t kFaces = 16;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(kBytes));
  MemHandle mem = block ? MMemMgrCreate(block, kBytes) : nullptr;
  void* engine = nullptr;
  long live = 0;
  KeptEngine() {
    if (mem && NFD_InitialFaceEngine(mem, &engine, 0, 4, kFaces) != 0) engine = nullptr;
    live = MMemTestLiveBlocks(mem);
  }
};

void DetectOnKeptEngine(fuzz::Input& in) {
  static KeptEngine kept;
  if (!kept.engine) fuzz::Fail("kept face engine could not start");
  const uint32_t format = in.Pick(kFormats);
  const int32_t w = in.Range(0, 96), h = in.Range(0, 80);
  fuzz::Image img;
  if (!img.Build(in, format, w, h)) return;
  if ((format == PIXFMT_I420 || format == PIXFMT_I422H) && img.m.pitch[2] < img.m.pitch[1]) return;
  fuzz::FillTiles(img.m, in.U32(), 1 << (in.U8() % 5));
  fuzz::Print("image", img.m);
  std::vector<int32_t> rects(4 * static_cast<size_t>(KeptEngine::kFaces)), codes(KeptEngine::kFaces);
  FaceResult r{rects.data(), -1, codes.data()};
  const int32_t rc = NFD_StillImageFaceDetection(kept.mem, kept.engine, &img.m, &r, 0, 0, 0, 0);
  fuzz::ExpectCode("NFD_StillImageFaceDetection code", rc, {0, 2, 4});
  if (r.nCount < 0 || r.nCount > KeptEngine::kFaces) fuzz::Fail("face count", r.nCount, KeptEngine::kFaces);
  if (MMemTestLiveBlocks(kept.mem) != kept.live) fuzz::Fail("kept face engine live blocks", MMemTestLiveBlocks(kept.mem));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if ((in.U8() & 7) != 0) {
    DetectOnKeptEngine(in);
    return 0;
  }
  const int32_t mode = in.Int(0, 9), scale = in.Int(0, 30), maxFaces = in.Int(0, 40);
  // The stitch engine gives the detector 0x700000 bytes; smaller blocks exercise the failures.
  static const size_t kBlocks[] = {0x700000, 0x700000, 0x700000, 0x100000, 0x10000, 4096};
  const size_t blockBytes = in.Pick(kBlocks);
  const uint32_t format = in.Pick(kFormats);
  // Mostly small frames, so that a run goes deep; now and then up to a quarter of a preview,
  // and rarely a whole one.
  const uint8_t sizePick = in.U8();
  const bool small = (sizePick & 15) != 0, whole = (sizePick & 0x30) == 0;
  const int32_t w = small ? in.Range(0, 96) : in.Int(0, whole ? 720 : 320);
  const int32_t h = small ? in.Range(0, 80) : in.Int(0, whole ? 560 : 240);
  if (w > (1 << 20) || h > (1 << 20)) return 0;
  fuzz::Image img;
  if (!img.Build(in, format, w, h)) return 0;
  // V is read with U's pitch (a V pitch of 0 says so): a V block of its own shorter pitch is
  // the caller's fault, not one the engine can see.
  if ((format == PIXFMT_I420 || format == PIXFMT_I422H) && img.m.pitch[2] < img.m.pitch[1]) return 0;
  const int tile = 1 << (in.U8() % 5);
  fuzz::FillTiles(img.m, in.U32(), tile);
  fuzz::Print("image", img.m);
  const long failAt = (in.U8() & 7) == 0 ? in.Range(1, 400) : 0;

  MemHandle mem = MMemMgrCreate(fuzz::SharedBlock(blockBytes), blockBytes);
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
