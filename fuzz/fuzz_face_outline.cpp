// The face outline tracker through fot_search: a few calls in a row on one tracker (search,
// refine, track), any plane-0 format, size and pitch in an exact-size block, face rectangles
// inside, across and far outside the image, any orientation codes, and failing allocations at
// creation. Every call must return, write only its faces' points, and the release must give
// back every block.
#include <vector>

#include "fuzz_input.h"
#include "lumi_face_outline.h"

namespace {

const uint32_t kFormats[] = {0x201, 0x501, 0x601, 0x605, 0x701, 0x801, 0x802, 0x803, 0x509};

int32_t BytesPerPixel(uint32_t f) {
  if (f == 0x201) return 3;
  if (f == 0x501) return 2;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t format = in.Pick(kFormats);
  // Mostly small images, so that a run goes deep.
  const bool small = (in.U8() & 3) != 0;
  const int32_t w = small ? in.Range(0, 128) : in.Int(0, 400), h = small ? in.Range(0, 128) : in.Int(0, 400);
  if (w < 0 || h < 0 || w > 4096 || h > 4096) return 0;
  const int64_t row = int64_t{w} * BytesPerPixel(format);
  int64_t pitch = row + (in.U8() & 7);
  switch (in.U8() & 15) {
    case 0: pitch = row - 1; break;
    case 1: pitch = 0; break;
    case 2: pitch = -row; break;
    default: break;
  }
  const int64_t bytes = (pitch > 0 ? pitch : 0) * h;
  if (bytes > fuzz::kMaxBlock) return 0;
  std::vector<uint8_t> plane(static_cast<size_t>(bytes > 0 ? bytes : 1));
  // Tiles of pseudo-random levels, so the gradients are not flat.
  const int tile = 1 << (in.U8() % 5);
  fuzz::FillTiles(plane.data(), pitch, h, in.U32(), tile);
  FaceOutlineImage img{format, (in.U8() & 15) == 0 ? nullptr : plane.data(), w, h, static_cast<int32_t>(pitch)};

  const long failAt = (in.U8() & 7) == 0 ? in.Range(1, 40) : 0;
  MemHandle mem = MMemMgrCreate(fuzz::SharedBlock(8u << 20), 8u << 20);
  if (!mem) return 0;
  if (failAt) MMemTestFailAt(mem, failAt, 0);
  FaceOutlineTracker* tracker = fot_create(mem);
  MMemTestFailAt(mem, 0, 0);
  if (tracker) {
    const int calls = 1 + in.U8() % 4;
    // Each face costs the whole model, so the calls of one input share a few faces.
    int32_t faceBudget = 5;
    for (int c = 0; c < calls; ++c) {
      static const int32_t kModes[] = {0, 2, 1, 1, 3, -1};
      const int32_t mode = in.Pick(kModes);
      int32_t count = in.Range(0, 4);
      if (count > faceBudget) count = faceBudget;
      faceBudget -= count;
      std::vector<int32_t> rects(4 * static_cast<size_t>(count) + (count == 0));
      std::vector<int32_t> codes(static_cast<size_t>(count) + (count == 0));
      for (int32_t i = 0; i < count; ++i) {
        int32_t* r = &rects[4 * static_cast<size_t>(i)];
        if (in.Bit()) {  // a face-sized square somewhere in the image
          const int32_t side = in.Range(8, 200);
          r[0] = in.Range(-20, w > 0 ? w : 1), r[1] = in.Range(-20, h > 0 ? h : 1), r[2] = side, r[3] = side;
        } else {
          r[0] = in.Int(-500, 500), r[1] = in.Int(-500, 500), r[2] = in.Int(-10, 500), r[3] = in.Int(-10, 500);
        }
        codes[static_cast<size_t>(i)] = in.Range(-1, 6);
      }
      const FaceOutlineList faces{rects.data(), count, in.Bit() ? codes.data() : nullptr};
      // Exactly one point record per face, in a block of its own.
      std::vector<FaceOutlinePoints> out(static_cast<size_t>(count > 0 ? count : 1));
      fot_search(nullptr, tracker, &img, &faces, mode, count > 0 ? out.data() : nullptr, nullptr);
    }
    fot_release(mem, &tracker);
    if (tracker) fuzz::Fail("fot_release left the tracker");
  }
  if (MMemTestLiveBlocks(mem) != 0) fuzz::Fail("face outline tracker live blocks", MMemTestLiveBlocks(mem));
  if (MMemTestErrors(mem) != 0) fuzz::Fail("face outline tracker guard or free errors", MMemTestErrors(mem));
  MMemMgrDestroy(mem);
  return 0;
}
