// The linear and the seam (path) blend with any images, rectangles, direction, mask and
// create flag; planes in exact-size blocks, a created destination freed after the call.
#include "fuzz_input.h"
#include "lumi_imagematrix.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x601, 0x605, 0x602, 0x603, 0x606, 0x607, 0x604, 0x801, 0x802,
                             0x803, 0x501, 0x502, 0x503, 0x505, 0x507, 0x509, 0xC01, 0x204};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool path = in.Bit();
  const uint32_t f = in.Pick(kFormats);
  const uint32_t fb = (in.U8() & 7) ? f : in.Pick(kFormats);
  // Large images blend the same way as small ones, only slower: sizes beyond 4096 pixels a
  // side or 65536 pixels are not built.
  auto draw_size = [&in](int32_t* w, int32_t* h) {
    *w = in.Int(0, 72);
    *h = in.Int(0, 72);
    return *w <= 4096 && int64_t{*w} * *h <= (1 << 16);
  };
  int32_t w, h, bw, bh, dw, dh, mw, mh;
  if (!draw_size(&w, &h)) return 0;
  const bool same = (in.U8() & 3) != 0;
  if (same) bw = w, bh = h;
  else if (!draw_size(&bw, &bh)) return 0;
  fuzz::Image a, b, d, mask;
  if (!a.Build(in, f, w, h) || !b.Build(in, fb, bw, bh)) return 0;
  const uint32_t create = (in.U8() & 3) == 0 ? 1u : 0u;
  if (create) {
    d.m.format = f;  // laid out by the call, freed below
  } else if (!draw_size(&dw, &dh) || !d.Build(in, f, dw, dh)) {
    return 0;
  }
  const bool withMask = path && (in.U8() & 3) == 0;
  if (withMask && (!draw_size(&mw, &mh) || !mask.Build(in, 0x701, mw, mh))) return 0;
  ImageRect r1, r2;
  const ImageRect* ra = fuzz::PickRect(in, a.m, &r1);
  const ImageRect* rb = (in.U8() & 3) ? (ra ? &r1 : nullptr) : fuzz::PickRect(in, b.m, &r2);
  const uint32_t direction = in.Range(0, 6);
  fuzz::Print("a", a.m);
  fuzz::Print("b", b.m);
  fuzz::Print("dst", d.m);
  fuzz::Print("rectA", ra);
  fuzz::Print("rectB", rb);
  const fuzz::HeapBalance heap;
  const int rc = path ? NLS_MPL_PathBlend(&a.m, &b.m, ra, rb, &d.m, direction, withMask ? &mask.m : nullptr, create,
                                          nullptr)
                      : NLS_MPL_LinearBlend(&a.m, &b.m, ra, rb, &d.m, direction, create, nullptr);
  fuzz::ExpectCode(path ? "PathBlend status" : "LinearBlend status", rc, {0, 2, 3, 4});
  if (create) NLS_MPL_ReleasePixelBuffer(&d.m, nullptr);
  heap.Check(path ? "PathBlend live heap blocks" : "LinearBlend live heap blocks");
  if (create) d.m = ImageMatrix{};
  return 0;
}
