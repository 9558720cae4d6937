// The resize front (NPLS_mcvResize) with any format pair, sizes, pitches and rectangles, and
// the row-range resize (mcvResize) on gray and NV21; planes in exact-size blocks.
#include "fuzz_input.h"
#include "lumi_colorconv.h"
#include "lumi_imagematrix.h"
#include "lumi_resize.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x601, 0x605, 0x801, 0x802, 0x501, 0x502, 0x603, 0x602, 0x803, 0x604, 0x204, 0x503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool front = (in.U8() & 3) != 0;
  uint32_t sf = in.Pick(kFormats), df = in.Pick(kFormats);
  if (!front) sf = df = in.Bit() ? 0x701u : 0x802u;
  else if ((in.U8() & 3) != 0) df = (in.U8() & 1) ? sf : 0x701u;  // mostly pairs with a kernel
  const int32_t sw = in.Int(0, 80), sh = in.Int(0, 80), dw = in.Int(0, 80), dh = in.Int(0, 80);
  // Large images resize the same way as small ones, only slower (the column tables alone of
  // a 65536-pixel row take longer than a whole small image).
  if (int64_t{sw} * sh > (1 << 16) || int64_t{dw} * dh > (1 << 16) || sw > 4096 || dw > 4096) return 0;
  fuzz::Image src, dst;
  if (!src.Build(in, sf, sw, sh) || !dst.Build(in, df, dw, dh)) return 0;
  const fuzz::HeapBalance heap;
  if (front) {
    ImageRect rs, rd;
    const ImageRect* srect = fuzz::PickRect(in, src.m, &rs);
    const ImageRect* drect = fuzz::PickRect(in, dst.m, &rd);
    fuzz::Print("src", src.m);
    fuzz::Print("dst", dst.m);
    fuzz::Print("srcRect", srect);
    fuzz::Print("dstRect", drect);
    const int rc = NPLS_mcvResize(&src.m, srect, &dst.m, drect, nullptr);
    fuzz::ExpectCode("NPLS_mcvResize status", rc, {0, 2, 3, 4, MCV_ERR_NULL, MCV_ERR_UNSUPPORTED});
    heap.Check("NPLS_mcvResize live heap blocks");
  } else {
    const int32_t first = in.Int(0, 80), end = in.Int(0, 80), mode = in.Range(0, 3);
    const McvStatus st = mcvResize(nullptr, 0, &src.m, &dst.m, mode, first, end);
    fuzz::ExpectCode("mcvResize status", st, {MCV_OK, MCV_ERR_NULL, MCV_ERR_UNSUPPORTED});
    heap.Check("mcvResize live heap blocks");
  }
  return 0;
}
