// Colour conversion through mcvColorCvt: every format pair (with and without a kernel), any
// sizes and pitches, planes in exact-size blocks.
#include "fuzz_input.h"
#include "lumi_color.h"

namespace {

struct Pair {
  uint32_t src, dst;
};

// The pairs with a kernel, then a few without.
const Pair kPairs[] = {
    {0x801, 0x802}, {0x801, 0x601}, {0x802, 0x601}, {0x601, 0x802}, {0x601, 0x501}, {0x604, 0x601}, {0x604, 0x802},
    {0x604, 0x801}, {0x604, 0x501}, {0x604, 0x803}, {0x603, 0x501}, {0x603, 0x803}, {0x603, 0x801}, {0x603, 0x802},
    {0x603, 0x601}, {0x602, 0x601}, {0x602, 0x801}, {0x602, 0x802}, {0x602, 0x803}, {0x602, 0x501}, {0x605, 0x802},
    {0x501, 0x801}, {0x501, 0x802}, {0x501, 0x601}, {0x802, 0x204}, {0x802, 0x201}, {0x801, 0x204}, {0x801, 0x201},
    {0x601, 0x204}, {0x601, 0x201}, {0x605, 0x204}, {0x605, 0x201}, {0x501, 0x204}, {0x501, 0x201}, {0x803, 0x305},
    {0x803, 0x302}, {0x601, 0x305}, {0x601, 0x302}, {0x801, 0x305}, {0x801, 0x302}, {0x802, 0x305}, {0x802, 0x302},
    {0x201, 0x802}, {0x204, 0x802}, {0x201, 0x801}, {0x204, 0x801}, {0x201, 0x601}, {0x204, 0x601}, {0x305, 0x803},
    {0x302, 0x803}, {0x305, 0x601}, {0x302, 0x601}, {0x305, 0x801}, {0x302, 0x801}, {0x305, 0x802}, {0x302, 0x802},
    {0x201, 0x603}, {0x204, 0x603}, {0x204, 0x608}, {0x201, 0x501}, {0x204, 0x501}, {0x201, 0x502}, {0x204, 0x502},
    {0x201, 0x503}, {0x204, 0x503}, {0x201, 0x504}, {0x204, 0x504}, {0x204, 0x201}, {0x204, 0x304}, {0x201, 0x304},
    {0x204, 0x105}, {0x204, 0x101}, {0x201, 0x101}, {0x201, 0x105},
    // no kernel
    {0x701, 0x601}, {0x601, 0x601}, {0x803, 0x201}, {0x509, 0x801}, {0xC01, 0x701},
};

// The raw pairs walk gapless blocks of their own stated size from plane 0.
bool Raw(const Pair& p) {
  return (p.src == 0x605 && p.dst == 0x802) || (p.src == 0x501 && (p.dst == 0x801 || p.dst == 0x802 || p.dst == 0x601)) ||
         (p.src == 0x204 && p.dst == 0x201);
}

int64_t RawBytes(uint32_t f, int64_t w, int64_t h) {
  if (f == 0x501) return 2 * w * h;
  if (f == 0x201 || f == 0x204) return 3 * w * h;
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

bool RgbSource(uint32_t f) { return (f >> 8) == 2 || (f >> 8) == 3; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const Pair p = in.Pick(kPairs);
  const int32_t w = in.Int(0, 40), h = in.Int(0, 40);
  const bool same = (in.U8() & 7) != 0;
  const int32_t dw = same ? w : in.Int(0, 40), dh = same ? h : in.Int(0, 40);
  // Sizes whose planes could not be held are not built.
  for (int32_t v : {w, h, dw, dh})
    if (v > (1 << 20)) return 0;
  // Large images convert the same way as small ones, only slower.
  if (int64_t{w} * h > (1 << 16) || int64_t{dw} * dh > (1 << 16)) return 0;
  int64_t smin[3] = {0, 0, 0}, dmin[3] = {0, 0, 0};
  const int64_t W = dw < 0 ? 0 : dw, H = dh < 0 ? 0 : dh;
  if (Raw(p)) {
    smin[0] = RawBytes(p.src, w < 0 ? 0 : w, h < 0 ? 0 : h);
    dmin[0] = RawBytes(p.dst, W, H);
  } else if (RgbSource(p.src)) {
    // RGB into 4:2:0 and LPI422H writes (w + 1) / 2 chroma samples per row, and 4:2:0 gets
    // (h + 1) / 2 chroma rows: the output these kernels state for themselves.
    const int64_t cw = (W + 1) / 2, ch = (H + 1) / 2;
    if (p.dst == 0x601) dmin[1] = dmin[2] = cw * ch;
    if (p.dst == 0x801 || p.dst == 0x802) dmin[1] = 2 * cw * ch;
    if (p.dst == 0x803) dmin[1] = 2 * cw * H;
  }
  for (int64_t v : {smin[0], dmin[0], dmin[1]})
    if (v > fuzz::kMaxBlock) return 0;
  fuzz::Image src, dst;
  if (!src.Build(in, p.src, w, h, smin) || !dst.Build(in, p.dst, dw, dh, dmin)) return 0;
  fuzz::Print("src", src.m);
  fuzz::Print("dst", dst.m);
  const fuzz::HeapBalance heap;
  const McvStatus st = mcvColorCvt(&src.m, &dst.m, in.U8());
  fuzz::ExpectCode("mcvColorCvt status", st, {MCV_OK, MCV_ERR_NULL, MCV_ERR_UNSUPPORTED});
  heap.Check("mcvColorCvt live heap blocks");
  return 0;
}
