// Luminance differences: the per-pixel difference map of two areas and the mean (absolute
// or signed) difference of two areas given by raw pointers.
#include "lumi_imagematrix.h"
#include "luma_layout.h"

namespace lumi {
namespace {

// Compares the luma of two areas in two ways. The matrix entry point checks two images and their
// rectangles, picks a sample accessor from the pixel format, and writes one absolute difference
// per pixel through diff_plane and diff_row. The averaging entry points take raw pointers and
// pitches, so the caller answers for the readable size: each row is summed in 32 bits, rows are
// totalled in 64, and the total is divided by the sample count as float. The 4:2:2 variants share
// mean_422 and differ in the row function they hand it. No state is kept between calls.
inline uint32_t absdiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Samples la + i of row a against lb + i of row b (absolute sample indexes, so a 0x509
// area may start on either sample of its group).
template <class L>
void diff_row(uint8_t* out, const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb, int32_t n) {
  // The index is passed whole to L::at because byte distance depends on the sample's place in its
  // group. With 0x509, left = 3 starts at byte 5, and the next sample is at byte 8, not 6.
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(absdiff(L::at(a, la + i), L::at(b, lb + i)));
}
template <>
void diff_row<LumaBytes>(uint8_t* out, const uint8_t* a, int32_t la, const uint8_t* b, int32_t lb, int32_t n) {
  // With one byte per sample the left column is a plain pointer offset, so this form must give the
  // same bytes as the general template.
  a += la;
  b += lb;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t x = a[i], y = b[i];
    out[i] = static_cast<uint8_t>(x > y ? x - y : y - x);
  }
}

template <class L>
void diff_plane(uint8_t* out, const uint8_t* a, int32_t pa, int32_t la, const uint8_t* b, int32_t pb, int32_t lb,
                int32_t w, int32_t h) {
  // The output is packed: its rows are w bytes apart whatever the image pitches are, so out needs
  // w x h bytes.
  for (int32_t y = 0; y < h; ++y, out += w, a += pa, b += pb) diff_row<L>(out, a, la, b, lb, w);
}

// Rectangles are half-open, and a null one means the whole image. Zero width or height passes, so
// callers must handle empty areas themselves. Once this returns true, right - left and bottom -
// top can't be negative or overflow. m is read without a null check.
bool area_of(const ImageMatrix* m, const ImageRect* r, ImageRect* a) {
  *a = r ? *r : ImageRect{0, 0, m->width, m->height};
  return a->left >= 0 && a->top >= 0 && a->right >= a->left && a->bottom >= a->top && a->right <= m->width &&
         a->bottom <= m->height;
}

// The gray sums run per row in 32 bits (a row never overflows them) and over the rows in
// 64 bits, so that large areas keep an exact total.
// Written as the sum of abs of an int difference, which compilers turn into their
// sum-of-absolute-differences instructions.
inline uint32_t sad_row(const uint8_t* a, const uint8_t* b, int32_t n) {
  // A signed 32-bit sum holds 255 x n for n up to 8,421,504.
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    s += d < 0 ? -d : d;
  }
  return static_cast<uint32_t>(s);
}
// Positive when a is brighter. Opposite differences cancel: {10, 20} against {20, 10} gives 0 here
// but 20 from sad_row.
inline int32_t signed_row(const uint8_t* a, const uint8_t* b, int32_t n) {
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) s += static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
  return s;
}

// Every second byte: bytes 0, 2, ..., 2 (n - 1) of both.
inline uint32_t sad_every2(const uint8_t* a, const uint8_t* b, int32_t n) {
  uint32_t s = 0;
  for (int32_t k = 0; k < n; ++k) s += absdiff(a[2 * k], b[2 * k]);
  return s;
}

// 0x509 rows: luma sample j at byte 4 (j / 2) + j % 2; A's samples from oa, B's from ob.
template <int oa, int ob>
uint32_t sad_yyuv(const uint8_t* a, const uint8_t* b, int32_t n) {
  uint32_t s = 0;
  for (int32_t k = 0; k < n; ++k) s += absdiff(LumaYYUV::at(a, k + oa), LumaYYUV::at(b, k + ob));
  return s;
}

// Luma at bytes 0 and 2 of each group, paired as the burst engine's alignment modes want
// them; G groups per row.
uint32_t sad_c2_mode0(const uint8_t* a, const uint8_t* b, int32_t groups) {
  // For 2 groups the byte pairs (a, b) are (0, 2), (6, 0), (4, 6) and (10, 4): 2 x groups pairs in
  // total. The last read from a is at 4 x groups + 2, so a's row must be readable into one group
  // more than the count; b stays inside its groups. At least one group is required, which mean_422
  // ensures.
  uint32_t s = absdiff(a[0], b[2]);
  for (int32_t g = 0; g + 1 < groups; ++g)
    s += absdiff(a[4 * g + 6], b[4 * g]) + absdiff(a[4 * g + 4], b[4 * g + 6]);
  return s + absdiff(a[4 * groups + 2], b[4 * groups - 4]);
}
// The mirror of sad_c2_mode0 with a and b exchanged, so here it is b's row that is read one group
// further.
uint32_t sad_c2_mode1(const uint8_t* a, const uint8_t* b, int32_t groups) {
  uint32_t s = absdiff(a[2], b[0]);
  for (int32_t g = 0; g + 1 < groups; ++g)
    s += absdiff(a[4 * g], b[4 * g + 6]) + absdiff(a[4 * g + 6], b[4 * g + 4]);
  return s + absdiff(a[4 * groups - 4], b[4 * groups + 2]);
}

template <class Row>
float mean_422(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height, int32_t pa, int32_t pb, Row row) {
  // A group is two luma samples, so an odd width loses its last one: width 7 gives 3 groups and a
  // divisor of 6 per row.
  const int32_t groups = width / 2;
  if (!a || !b || groups <= 0 || height <= 0) return 0.0f;
  uint64_t sum = 0;
  for (int32_t y = 0; y < height; ++y, a += pa, b += pb) sum += row(a, b, groups);
  const int64_t count = static_cast<int64_t>(height) * 2 * groups;
  // The sum is exact up to here; rounding comes with the conversion to float.
  return static_cast<float>(sum) / static_cast<float>(count);
}

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_LuminanceDifferenceMatrix(const ImageMatrix* a, const ImageMatrix* b, const ImageRect* ra,
                                               const ImageRect* rb, int32_t pitchA, int32_t pitchB, uint8_t* out,
                                               MemHandle mem) {
  (void)pitchA;
  (void)pitchB;
  (void)mem;
  if (!a || !b || !out) return RES_INVALID_ARG;
  ImageRect aa, ab;
  if (!area_of(a, ra, &aa) || !area_of(b, rb, &ab)) return RES_INVALID_ARG;
  // One family serves both images, since differing formats return on the next check. That return
  // is RES_OK with out untouched, so the result code alone doesn't tell a caller that a map was
  // written.
  const LumaFamily fam = luma_family(a->format);
  // Different formats, or no luma of bytes: nothing to compare, nothing written.
  if (a->format != b->format || fam == LumaFamily::kNone || fam == LumaFamily::kTiled) return RES_OK;
  const int32_t wa = aa.right - aa.left, wb = ab.right - ab.left;
  const int32_t ha = aa.bottom - aa.top, hb = ab.bottom - ab.top;
  // Areas of unequal size are compared over their common size, aligned at their top left corners.
  // The output row length is this smaller width.
  const int32_t w = wa < wb ? wa : wb, h = ha < hb ? ha : hb;
  if (w == 0 || h == 0) return RES_OK;
  if (!luma_rows_held(a) || !luma_rows_held(b)) return RES_INVALID_ARG;
  const uint8_t* pa = a->plane[0] + static_cast<int64_t>(aa.top) * a->pitch[0];
  const uint8_t* pb = b->plane[0] + static_cast<int64_t>(ab.top) * b->pitch[0];
  switch (fam) {
    case LumaFamily::kBytes:
      diff_plane<LumaBytes>(out, pa, a->pitch[0], aa.left, pb, b->pitch[0], ab.left, w, h);
      break;
    case LumaFamily::kEvery2:
      // The offset moves each plane pointer to the format's first luma byte, so that sample
      // indexes then count from there.
      diff_plane<LumaEvery2>(out, pa + packed_luma_offset(a->format), a->pitch[0], aa.left,
                             pb + packed_luma_offset(b->format), b->pitch[0], ab.left, w, h);
      break;
    // kNone and kTiled have already returned, which leaves the 0x509 layout here.
    default:
      diff_plane<LumaYYUV>(out, pa, a->pitch[0], aa.left, pb, b->pitch[0], ab.left, w, h);
      break;
  }
  return RES_OK;
}

LUMI_API float NLS_MPL_LuminanceAverageDifferenceABS_Grey(const uint8_t* a, const uint8_t* b, int32_t width,
                                                          int32_t height, int32_t pitchA, int32_t pitchB,
                                                          MemHandle unused) {
  (void)unused;
  // Rejected input gives 0, the same value as two identical areas.
  if (!a || !b || width <= 0 || height <= 0) return 0.0f;
  uint64_t sum = 0;
  for (int32_t y = 0; y < height; ++y, a += pitchA, b += pitchB) sum += sad_row(a, b, width);
  return static_cast<float>(sum) / static_cast<float>(static_cast<int64_t>(width) * height);
}

LUMI_API float NLS_MPL_LuminanceAverageDifference_Grey(const uint8_t* a, const uint8_t* b, int32_t width,
                                                       int32_t height, int32_t pitchA, int32_t pitchB,
                                                       MemHandle unused) {
  (void)unused;
  if (!a || !b || width <= 0 || height <= 0) return 0.0f;
  int64_t sum = 0;
  // Each row sum may be negative, so the total is signed too, unlike in the ABS variant.
  for (int32_t y = 0; y < height; ++y, a += pitchA, b += pitchB) sum += signed_row(a, b, width);
  return static_cast<float>(sum) / static_cast<float>(static_cast<int64_t>(width) * height);
}

LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_1(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode) {
  (void)mode;
  // Two samples per group, so 2 x g bytes at even offsets are compared, whatever mode is.
  return mean_422(a, b, width, height, pitchA, pitchB,
                  [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_every2(x, y, 2 * g); });
}

LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_2(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode) {
  switch (mode) {
    case 0:
      return mean_422(a, b, width, height, pitchA, pitchB, sad_c2_mode0);
    case 1:
      return mean_422(a, b, width, height, pitchA, pitchB, sad_c2_mode1);
    case 2:
      // Both rows start one sample later, so the last sample read is at byte 4 x g, just past the
      // g groups, in both a and b.
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_every2(x + 2, y + 2, 2 * g); });
    case 3:
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_every2(x, y, 2 * g); });
    // An unknown mode sums nothing and yields 0, again the value of identical areas.
    default:
      return mean_422(a, b, width, height, pitchA, pitchB, [](const uint8_t*, const uint8_t*, int32_t) { return 0u; });
  }
}

LUMI_API float NLS_MPL_LuminanceAverageDifference_422C_3(const uint8_t* a, const uint8_t* b, int32_t width,
                                                         int32_t height, int32_t pitchA, int32_t pitchB,
                                                         uint32_t mode) {
  // Bit by bit the modes choose which side starts at sample 1: a in mode 0, b in mode 1, both in
  // 2, neither in 3. A side starting at 1 also reads sample 2 x g, the first byte of the following
  // group. With g = 2, mode 0 pairs a's bytes 1, 4, 5, 8 with b's 0, 1, 4, 5.
  switch (mode) {
    case 0:
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_yyuv<1, 0>(x, y, 2 * g); });
    case 1:
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_yyuv<0, 1>(x, y, 2 * g); });
    case 2:
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_yyuv<1, 1>(x, y, 2 * g); });
    case 3:
      return mean_422(a, b, width, height, pitchA, pitchB,
                      [](const uint8_t* x, const uint8_t* y, int32_t g) { return sad_yyuv<0, 0>(x, y, 2 * g); });
    default:
      return mean_422(a, b, width, height, pitchA, pitchB, [](const uint8_t*, const uint8_t*, int32_t) { return 0u; });
  }
}

}  // extern "C"
