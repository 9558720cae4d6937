// The colour and luma correction chains: multi-image luma adjustment and colour tables over
// chains of images of any format, size and rectangles; colour tables, ramps and histogram
// matching between two images; luma curves and block gains; gradients, self-correlation,
// cross-correlation and binarisation; HSL conversion and skin whitening on raw planes. Every
// plane, array and table is a heap block of exactly its stated size.
#include <vector>

#include "fuzz_input.h"
#include "lumi_color_extra.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_correct.h"
#include "lumi_imagematrix_measure.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x802, 0x801, 0x803, 0x601, 0x602, 0x605, 0x501, 0x503, 0x509, 0x201, 0x302};

// An exact-size heap array of n elements (one byte at least, so a pointer always exists).
template <typename T>
struct Array {
  // The elements start uninitialised, so arrays that a call reads as input are filled after
  // construction.
  explicit Array(int64_t n) : p(static_cast<T*>(std::malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)))) {}
  // Each Array owns its block and frees it at scope exit. Hand on p, not the Array itself: a copy
  // would free the same block twice.
  ~Array() { std::free(p); }
  T* p;
};

// Deterministic filler, taken modulo 256. The i >> 5 term adds one every 32 bytes, so the pattern
// does not simply repeat after 256: p[256] is seed + 8. With seed 10, p[32] is 10 + 1184 + 1 =
// 1195, stored as 171.
void FillBytes(uint8_t* p, int64_t n, uint8_t seed) {
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 5));
}

// Builds up to four images and runs one multi-image call over them, returning its status. An image
// that cannot be built ends the run with 0, which the caller accepts as a status.
int Chain(fuzz::Input& in, int op) {
  const int32_t count = in.Range(0, 4);
  fuzz::Image images[4];
  ImageMatrix* list[4] = {};
  const uint32_t f = in.Pick(kFormats);
  const int32_t w = in.Int(0, 64), h = in.Int(0, 64);
  for (int i = 0; i < count; ++i) {
    // Three byte values in four keep the chain's common format and size; the rest draw their own,
    // so mixed chains occur too.
    const bool same = (in.U8() & 3) != 0;
    if (!images[i].Build(in, same ? f : in.Pick(kFormats), same ? w : in.Int(0, 64), same ? h : in.Int(0, 64)))
      return 0;
    fuzz::FillTiles(images[i].m, in.U8(), 1 + (in.U8() & 7));
    list[i] = &images[i].m;
  }
  // Two rectangles per pair, the closing pair included.
  ImageRect rects[8];
  // Entries 2i and 2i + 1 are both picked against image i: with three images, k = 5 belongs to
  // image 2. An empty chain skips the loop.
  for (int k = 0; k < 2 * count; ++k) {
    ImageRect r;
    const ImageRect* p = fuzz::PickRect(in, images[k / 2 % (count ? count : 1)].m, &r);
    // The array holds rectangles by value and cannot carry a null, so a null pick becomes the top
    // left quarter of the common size.
    rects[k] = p ? *p : ImageRect{0, 0, w / 2, h / 2};
  }
  if (op == 0) {
    double params[4] = {};
    // An empty chain goes in as a null list with a count of 0.
    return NLS_MPL_ArrayLuminaceAdjust(count ? list : nullptr, rects, count, params, in.Bit(), nullptr);
  }
  ImageRect fr, lr;
  return NLS_MPL_ColorAdjust(count ? list : nullptr, rects, count, 0, in.Range(0, 2), 0, &fr, 0, &lr, in.Range(0, 3),
                             nullptr);
}

// Runs one operation on one or two images and returns its status. Both images are built and filled
// whatever op is, even for operations that use only the first.
int Pair(fuzz::Input& in, int op) {
  fuzz::Image a, b;
  const uint32_t f = in.Pick(kFormats);
  if (!a.Build(in, f, in.Int(0, 64), in.Int(0, 64))) return 0;
  const bool same = (in.U8() & 3) != 0;
  if (!b.Build(in, same ? f : in.Pick(kFormats), same ? a.m.width : in.Int(0, 64), same ? a.m.height : in.Int(0, 64)))
    return 0;
  fuzz::FillTiles(a.m, in.U8(), 1 + (in.U8() & 7));
  fuzz::FillTiles(b.m, in.U8(), 1 + (in.U8() & 7));
  ImageRect r1, r2;
  const ImageRect* ra = fuzz::PickRect(in, a.m, &r1);
  const ImageRect* rb = fuzz::PickRect(in, b.m, &r2);
  fuzz::Print("a", a.m);
  fuzz::Print("b", b.m);
  fuzz::Print("rectA", ra);
  fuzz::Print("rectB", rb);
  Array<uint8_t> table(256);
  // Filled up front because case 2 passes the table on without computing one first.
  FillBytes(table.p, 256, in.U8());
  switch (op) {
    case 0: {
      Array<uint32_t> ha(256), hb(256);
      // 1024 bytes are the 256 counters of 4 bytes each.
      std::memset(ha.p, 0, 1024);
      std::memset(hb.p, 0, 1024);
      return MPL_CalcOverlapHistogram(&a.m, &b.m, ra, rb, ha.p, hb.p);
    }
    case 1: {
      const int rc = NLS_MPL_CalcColorTable(&a.m, &b.m, ra, rb, table.p, nullptr);
      // The table is applied only if it was computed successfully. Its status is checked here
      // because the return value carries that of the first call alone.
      if (rc == 0) fuzz::ExpectCode("ApplyColorTable", MPL_ApplyColorTable(&b.m, table.p), {0, 2, 3});
      return rc;
    }
    case 2: return MPL_ApplyColorTableRamp(&a.m, ra, table.p, in.Range(-1, 4));
    case 3: return MPL_ColorAdjustPair(&a.m, &b.m, ra, rb, in.Range(0, 2), in.Range(0, 3), nullptr);
    case 4: return MPL_HistMatching(&a.m, ra, &b.m, rb, table.p);
    case 5: return NLS_MPL_LuminanceChange(&a.m, in.Float(-2.0f, 2.0f), nullptr);
    case 6: {
      // One gain per block of lines along the direction.
      const int32_t block = in.Int(1, 16), dir = in.Range(0, 1);
      // The differences are taken in 64 bits, since the corners of an arbitrary rectangle can lie
      // further apart than 32 bits can hold.
      const int64_t extent = ra ? (dir == 0 ? int64_t{ra->right} - ra->left : int64_t{ra->bottom} - ra->top)
                                : (dir == 0 ? a.m.width : a.m.height);
      // Rounded up so that a partial last block has its gain too: an extent of 50 in blocks of 16
      // gives 65 / 16 = 4. A block or extent of zero or less still gets one gain.
      const int64_t n = block > 0 && extent > 0 ? (extent + block - 1) / block : 1;
      if (n > (1 << 16)) return 0;
      Array<float> gains(n);
      for (int64_t i = 0; i < n; ++i) gains.p[i] = in.Float(0.0f, 2.0f);
      return NLS_MPL_LinearBlockAdjustY(&a.m, ra, gains.p, 0, block, dir, 0, nullptr);
    }
    case 7: {
      // Negative sides count as zero, and the product is formed in 64 bits before it is compared
      // with the limit.
      const int64_t n = int64_t{a.m.width > 0 ? a.m.width : 0} * (a.m.height > 0 ? a.m.height : 0);
      if (n > fuzz::kMaxBlock) return 0;
      Array<uint8_t> out(n);
      return NLS_MPL_LuminanceGradientMatrix(&a.m, out.p);
    }
    case 8: {
      // Sized by pitch times height, unlike the gradient output above, which is sized by width
      // times height. n counts 16-bit elements, so the block takes 2n bytes.
      const int64_t n = int64_t{a.m.pitch[0] > 0 ? a.m.pitch[0] : 0} * (a.m.height > 0 ? a.m.height : 0);
      if (n > fuzz::kMaxBlock) return 0;
      Array<int16_t> out(n);
      return NLS_MPL_LuminanceSelfCorrelationMatrix(&a.m, out.p);
    }
    default: {
      // The destination is gray, at most the source's size, rows of exactly its width.
      fuzz::Image d;
      if (!d.Build(in, 0x701, in.Int(0, 64), in.Int(0, 64))) return 0;
      return NLS_MPL_LuminanceLocalBinarize(&a.m, &d.m, 0, nullptr);
    }
  }
}

// Runs calls that take bare pointers and sizes. Each case checks its own results and returns 0,
// because scores and negative codes would not pass the caller's check for 0, 2, 3 or 4.
int Raw(fuzz::Input& in, int op) {
  const int32_t w = in.Range(0, 48), h = in.Range(0, 48);
  switch (op) {
    case 0: {
      // Score arrays of width x height elements each.
      const int32_t wb = in.Range(0, 48), hb = in.Range(0, 48);
      Array<uint8_t> ba(int64_t{w} * h), bb(int64_t{wb} * hb);
      Array<int16_t> va(int64_t{w} * h), vb(int64_t{wb} * hb);
      FillBytes(ba.p, int64_t{w} * h, in.U8());
      FillBytes(bb.p, int64_t{wb} * hb, in.U8());
      // Filled as bytes, two per element, so the values spread over the signed 16-bit range,
      // negative ones included.
      FillBytes(reinterpret_cast<uint8_t*>(va.p), 2 * int64_t{w} * h, in.U8());
      FillBytes(reinterpret_cast<uint8_t*>(vb.p), 2 * int64_t{wb} * hb, in.U8());
      const int32_t s = NLS_MPL_CrossCorrelation(ba.p, bb.p, va.p, vb.p, w, h, wb, hb, in.Int(-50, 50), in.Int(-50, 50));
      if (s < -256000 || s > 256000) fuzz::Fail("CrossCorrelation score", s);
      int32_t dx = 0, dy = 0;
      // Runs on the same arrays as the score above; the offsets it finds are not checked.
      MPL_CoarseMatch(ba.p, bb.p, va.p, vb.p, w, h, wb, hb, &dx, &dy, in.Bit(), in.Range(0, 8), in.Range(0, 8),
                      in.Range(-8, 8));
      return 0;
    }
    case 1: {
      // Source rows of bpp x width bytes at a pitch of at least that; destination 3 x width.
      static const int kBpp[] = {3, 2, 2};
      const int kind = in.Range(0, 2);
      // A row holds its pixels plus 0 to 7 spare bytes: kind 1 at width 10 with 3 spare gives a
      // source pitch of 23.
      const uint32_t sp = static_cast<uint32_t>(kBpp[kind] * w + (in.U8() & 7)), dp = static_cast<uint32_t>(3 * w + (in.U8() & 7));
      const uint32_t spUsed = (in.U8() & 15) ? sp : static_cast<uint32_t>(in.Int(0, 200));
      Array<uint8_t> src(int64_t{sp} * h), dst(int64_t{dp} * h);
      FillBytes(src.p, int64_t{sp} * h, in.U8());
      // A pitch below the row is refused before anything is read.
      const uint32_t pitch = spUsed > sp ? sp : spUsed;
      McvStatus rc = kind == 0   ? mcvColorBGR888toHSL888u8(src.p, dst.p, h, w, pitch, dp)
                     : kind == 1 ? mcvColorRGB565toHSL888u8(src.p, dst.p, h, w, pitch, dp)
                                 : mcvColorBGR565toHSL888u8(src.p, dst.p, h, w, pitch, dp);
      fuzz::ExpectCode("HSL status", rc, {0, -1, -2});
      uint8_t px[24], out[24];
      FillBytes(px, 24, in.U8());
      mcvColor888toHSL8Px(px, out);
      mcvColorRGBtoHSLPixel(px[0], px[1], px[2], out);
      return 0;
    }
    case 2: {
      // Chroma sizes round up so that an odd last column or row is covered: width 5 has 3 samples
      // per row, height 7 has 4 rows.
      const uint32_t cw = static_cast<uint32_t>((w + 1) / 2), yp = static_cast<uint32_t>(w + (in.U8() & 3));
      const uint32_t cp = cw + (in.U8() & 3), dp = static_cast<uint32_t>(3 * w + (in.U8() & 3));
      const int64_t ch = (h + 1) / 2;
      Array<uint8_t> y(int64_t{yp} * h), u(int64_t{cp} * ch), v(int64_t{cp} * ch), dst(int64_t{dp} * h);
      FillBytes(y.p, int64_t{yp} * h, in.U8());
      FillBytes(u.p, int64_t{cp} * ch, in.U8());
      FillBytes(v.p, int64_t{cp} * ch, in.U8());
      fuzz::ExpectCode("I420 HSL status", mcvColorI420toHSL888u8(y.p, u.p, v.p, w, h, dst.p, yp, cp, dp), {0, -1, -2});
      return 0;
    }
    default: {
      // NV21-style image: luma rows of width bytes, then the VU rows at the stated pitch.
      const int32_t even = w & ~1, vuPitch = even + 2 * (in.U8() & 3), maskPitch = even + (in.U8() & 7);
      // An odd height drops the half row of chroma: width 46, height 7 and VU pitch 48 give 46 * 7
      // + 48 * 3 = 466 bytes.
      const int64_t bytes = int64_t{even} * h + int64_t{vuPitch} * (h / 2);
      Array<uint8_t> planes(bytes), mask(int64_t{maskPitch} * h);
      Array<uint32_t> lut(256);
      FillBytes(planes.p, bytes, in.U8());
      FillBytes(mask.p, int64_t{maskPitch} * h, in.U8());
      // Most entries lie 0 to 40 above their index, so they can pass 255, as 250 + 40 = 290 does;
      // about one in eight is any 32-bit value.
      for (int k = 0; k < 256; ++k) lut.p[k] = (in.U8() & 7) ? static_cast<uint32_t>(k + in.Range(0, 40)) : in.U32();
      SkinWhitenImage img{};
      // Only the luma pointer is set, so the VU rows have to follow the luma rows directly in the
      // same block.
      img.width = even, img.height = h, img.yPitch = even, img.vuPitch = vuPitch, img.yPlane = planes.p;
      const int32_t strength = in.Int(0, 256);
      const int32_t rc = _SkinWhitenByMask_YUV420_VUVU(&img, mask.p, maskPitch, lut.p, strength);
      fuzz::ExpectCode("skin whitening status", rc, {0, -1});
      return 0;
    }
  }
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Taken before any buffer exists. The families keep their images and arrays in locals, so these
  // are gone again when the check runs.
  const fuzz::HeapBalance heap;
  const int family = in.Range(0, 2);
  int rc = 0;
  // The ranges match the switches in the helpers, the last value landing in default. A new case
  // needs its range widened here, or it is not reached.
  if (family == 0) rc = Chain(in, in.Range(0, 1));
  else if (family == 1) rc = Pair(in, in.Range(0, 9));
  else rc = Raw(in, in.Range(0, 3));
  fuzz::ExpectCode("correction status", rc, {0, 2, 3, 4});
  heap.Check("correction live heap blocks");
  return 0;
}
