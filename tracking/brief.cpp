// BRIEF descriptors: 256 comparisons of 7x7 box sums around a key point, from one
// integral image of its 37x37 patch.
#include <stdint.h>

#include "lumi_tracking.h"

namespace {

// Test pairs (x1, y1, x2, y2), each offset stored plus 512. Pairs 0 to 7 and 255 are the
// established ones; the others were drawn once from the 32-bit LCG x = x * 1664525 +
// 1013904223 seeded with 0x4C554D49, four draws per pair, offset = ((x >> 8) mod 26) - 13
// (a pair whose two points coincide redraws its x2). Descriptors are only ever compared with
// descriptors of this same table.
const int32_t kPattern[1024] = {
    520, 509, 521, 517, 516, 514, 519, 500, 514, 499, 514, 524, 513, 505, 513, 518,
    501, 521, 504, 514, 519, 500, 524, 499, 510, 502, 510, 508, 522, 516, 523, 521,
    509, 501, 517, 518, 512, 501, 505, 514, 505, 507, 499, 513, 522, 501, 502, 521,
    509, 506, 500, 512, 512, 499, 514, 508, 517, 500, 511, 507, 521, 503, 511, 524,
    510, 501, 514, 507, 502, 499, 523, 523, 524, 501, 503, 523, 505, 518, 520, 503,
    509, 502, 522, 511, 515, 513, 510, 519, 505, 512, 504, 506, 503, 524, 518, 517,
    516, 521, 502, 502, 515, 519, 510, 520, 521, 503, 510, 520, 522, 504, 507, 518,
    508, 518, 520, 520, 507, 513, 517, 517, 508, 506, 506, 517, 502, 500, 500, 516,
    511, 507, 523, 516, 508, 503, 514, 503, 511, 501, 520, 511, 520, 516, 523, 515,
    520, 504, 507, 517, 506, 503, 503, 500, 517, 522, 506, 512, 521, 518, 520, 519,
    514, 508, 517, 515, 510, 519, 514, 504, 510, 518, 509, 506, 501, 506, 511, 500,
    521, 523, 513, 508, 516, 505, 516, 499, 523, 505, 501, 522, 521, 522, 499, 515,
    508, 504, 503, 520, 501, 516, 521, 523, 520, 514, 515, 521, 511, 506, 510, 501,
    516, 507, 524, 507, 513, 502, 502, 514, 510, 505, 509, 523, 516, 510, 523, 502,
    503, 516, 522, 521, 517, 512, 511, 514, 509, 522, 515, 508, 510, 514, 524, 510,
    518, 519, 504, 500, 500, 520, 506, 515, 512, 503, 512, 502, 516, 522, 519, 511,
    514, 512, 502, 506, 512, 524, 500, 518, 522, 514, 518, 501, 515, 500, 517, 507,
    513, 515, 518, 522, 524, 506, 503, 502, 501, 509, 516, 499, 517, 522, 522, 516,
    510, 510, 512, 499, 505, 500, 522, 503, 500, 520, 502, 514, 505, 506, 513, 524,
    504, 505, 501, 513, 521, 506, 507, 523, 516, 501, 516, 506, 514, 500, 510, 521,
    511, 514, 515, 520, 521, 500, 510, 510, 521, 512, 516, 500, 510, 521, 509, 502,
    516, 507, 521, 504, 522, 522, 499, 502, 516, 515, 501, 517, 524, 519, 509, 516,
    503, 502, 505, 499, 512, 502, 499, 523, 504, 518, 521, 515, 517, 523, 520, 511,
    517, 515, 511, 509, 522, 514, 508, 514, 519, 513, 521, 522, 499, 519, 515, 505,
    508, 514, 508, 517, 501, 504, 511, 506, 510, 506, 517, 508, 499, 507, 500, 522,
    523, 521, 522, 514, 499, 502, 500, 523, 512, 515, 513, 509, 506, 501, 523, 506,
    515, 501, 516, 508, 499, 516, 509, 509, 505, 503, 516, 519, 520, 509, 522, 503,
    504, 516, 518, 501, 521, 502, 509, 514, 514, 522, 510, 513, 504, 517, 520, 512,
    521, 513, 506, 521, 500, 503, 504, 524, 513, 499, 516, 516, 522, 501, 515, 516,
    505, 502, 509, 516, 522, 499, 507, 505, 519, 524, 516, 504, 519, 507, 522, 501,
    520, 511, 519, 514, 512, 501, 520, 509, 516, 521, 518, 521, 513, 523, 511, 517,
    499, 520, 523, 511, 505, 513, 521, 508, 507, 520, 513, 513, 507, 513, 522, 506,
    499, 519, 507, 519, 499, 521, 509, 511, 503, 519, 517, 510, 524, 501, 510, 504,
    520, 506, 519, 499, 501, 509, 500, 503, 514, 512, 515, 518, 514, 505, 501, 521,
    517, 509, 523, 524, 518, 513, 515, 502, 519, 503, 515, 499, 504, 505, 522, 513,
    519, 500, 520, 518, 510, 523, 508, 516, 511, 522, 505, 503, 521, 519, 513, 516,
    502, 515, 518, 517, 514, 505, 521, 503, 522, 513, 507, 513, 509, 518, 504, 505,
    505, 500, 502, 523, 509, 499, 512, 503, 509, 500, 522, 508, 517, 502, 516, 511,
    502, 507, 520, 510, 505, 517, 522, 502, 507, 517, 506, 508, 524, 522, 507, 502,
    512, 504, 502, 510, 505, 505, 513, 519, 522, 516, 510, 513, 504, 506, 520, 516,
    499, 517, 503, 510, 522, 515, 500, 507, 523, 515, 522, 503, 506, 504, 509, 505,
    512, 508, 517, 505, 500, 501, 515, 504, 513, 518, 508, 524, 523, 510, 504, 513,
    520, 514, 511, 521, 510, 499, 506, 508, 506, 512, 513, 504, 507, 504, 517, 514,
    503, 523, 521, 512, 508, 519, 524, 515, 523, 511, 521, 504, 503, 506, 505, 501,
    520, 514, 517, 508, 515, 504, 511, 513, 506, 504, 515, 509, 517, 500, 500, 517,
    500, 515, 522, 501, 501, 514, 522, 508, 506, 503, 515, 505, 510, 516, 499, 516,
    505, 508, 522, 523, 517, 508, 511, 514, 501, 522, 515, 520, 518, 524, 510, 502,
    512, 505, 522, 520, 506, 520, 524, 515, 504, 511, 506, 524, 508, 510, 503, 503,
    500, 500, 516, 524, 516, 524, 510, 510, 520, 508, 504, 517, 511, 506, 509, 523,
    523, 511, 504, 524, 514, 508, 501, 520, 515, 503, 522, 517, 507, 500, 510, 502,
    524, 518, 524, 519, 517, 510, 522, 503, 502, 502, 512, 510, 499, 508, 517, 504,
    506, 501, 503, 515, 509, 508, 517, 515, 520, 507, 516, 514, 508, 516, 518, 511,
    501, 524, 507, 500, 501, 508, 504, 506, 505, 512, 504, 500, 520, 519, 517, 502,
    522, 503, 505, 506, 508, 518, 523, 500, 514, 501, 501, 507, 500, 509, 501, 518,
    505, 518, 507, 523, 524, 508, 501, 511, 512, 522, 517, 501, 521, 511, 504, 505,
    523, 519, 519, 509, 500, 520, 520, 520, 499, 511, 523, 518, 523, 511, 515, 523,
    516, 524, 522, 521, 511, 504, 519, 520, 504, 524, 521, 524, 521, 515, 510, 506,
    521, 513, 516, 506, 513, 520, 508, 523, 500, 513, 515, 509, 524, 503, 501, 516,
    507, 503, 514, 518, 511, 502, 503, 501, 507, 503, 512, 515, 518, 513, 524, 509,
    510, 500, 506, 503, 521, 502, 507, 516, 504, 520, 522, 523, 524, 511, 506, 512,
    511, 515, 522, 521, 514, 503, 502, 506, 517, 499, 512, 516, 514, 513, 501, 508,
    505, 516, 511, 502, 520, 515, 509, 515, 515, 516, 504, 516, 519, 507, 518, 511,
    518, 517, 517, 522, 512, 515, 510, 519, 524, 507, 504, 521, 515, 499, 519, 521,
    513, 508, 515, 517, 509, 523, 501, 502, 511, 512, 503, 499, 511, 506, 512, 501,
};

// Box reaches 3 pixels beyond its centre, so a patch of this size serves test offsets from -15 to
// 15. A pattern with larger offsets would need a larger patch, and the constants in Box would have
// to change with it.
constexpr int kPatch = 37;        // offsets -18 .. 18
// The extra row and column let a box that touches the patch edge use the same four lookups as the
// others. The largest entry is 37 * 37 * 255 = 349095, far within 32 bits.
constexpr int kStride = kPatch + 1;  // integral image with a zero first row and column

// S(r, c): sum of patch rows 1..r, columns 1..c; patch row 1 is image row y - 18.
void BuildIntegral(const uint8_t* pixels, int32_t pitch, int32_t width, int32_t height, int32_t x, int32_t y,
                   int32_t* s) {
  for (int c = 0; c < kStride; ++c) s[c] = 0;
  const int64_t x64 = x, y64 = y;
  // Decides once whether the whole patch lies in the image, so that the common case needs no
  // clamping. At width 1920, x may run from 18 to 1901. The sums are in 64 bits because x and y
  // may be any 32-bit value.
  const bool inside = x64 - 18 >= 0 && x64 + 18 < width && y64 - 18 >= 0 && y64 + 18 < height;
  int32_t cols[kPatch];
  // Columns beyond the border repeat the edge pixel. With x = 5 the patch starts at -13, so its
  // first 13 entries all read column 0, as does the next one, which really is column 0.
  for (int c = 0; c < kPatch; ++c) {
    int64_t xx = static_cast<int64_t>(x) - 18 + c;
    cols[c] = static_cast<int32_t>(xx < 0 ? 0 : (xx >= width ? width - 1 : xx));
  }
  for (int r = 0; r < kPatch; ++r) {
    int64_t yy = static_cast<int64_t>(y) - 18 + r;
    // Rows are clamped in the same way, which also lets a key point outside the image yield a
    // descriptor made of edge pixels.
    if (!inside) yy = yy < 0 ? 0 : (yy >= height ? height - 1 : yy);
    // The product is formed in ptrdiff_t, since row times pitch can exceed 32 bits on a large
    // plane.
    const uint8_t* row = pixels + static_cast<ptrdiff_t>(yy) * pitch;
    int32_t* cur = s + (r + 1) * kStride;
    const int32_t* prev = cur - kStride;
    cur[0] = 0;
    // run sums the current row up to column c; adding the entry above it gives the whole
    // rectangle. Rows 10 20 30 and 1 2 3 give 10 30 60 and then 11 33 66.
    int32_t run = 0;
    if (inside) {
      const uint8_t* p = row + (x - 18);
      for (int c = 0; c < kPatch; ++c) {
        run += p[c];
        cur[c + 1] = prev[c + 1] + run;
      }
    } else {
      // Same recurrence as above, reading through the clamped column table. Both branches must
      // fill the table alike, because Box cannot tell which one ran.
      for (int c = 0; c < kPatch; ++c) {
        run += row[cols[c]];
        cur[c + 1] = prev[c + 1] + run;
      }
    }
  }
}

// Sum of the 49 pixels centred on (dx, dy) from the key point: the large rectangle minus the parts
// above and to the left, plus the corner that was subtracted twice. For (0, 0) it covers table
// rows and columns 16 to 22, whose middle, 19, is the key point itself. dx and dy must stay within
// -15 to 15.
inline int32_t Box(const int32_t* s, int32_t dx, int32_t dy) {
  return s[(dy + 22) * kStride + dx + 22] - s[(dy + 15) * kStride + dx + 22] - s[(dy + 22) * kStride + dx + 15] +
         s[(dy + 15) * kStride + dx + 15];
}

// Adds neighbouring bits in parallel: counts per 2 bits, then per 4, then per byte. The low byte
// 0xFF goes through 0xAA and 0x44 to 0x08, which is 8 set bits.
inline uint32_t PopCount(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0Fu;
  v = v + (v >> 8);
  v = v + (v >> 16);
  // The two folds leave partial sums in the upper bytes. The total is at most 32, so six bits hold
  // it and the mask drops the rest.
  return v & 0x3Fu;
}

}  // namespace

extern "C" {

// Returns out on success, or null with out untouched when an argument is refused. The key point
// itself is not checked against the image, because the patch is clamped at the borders.
LUMI_API BriefDescriptor* NLS_ExtractBriefDescriptor(const uint8_t* pixels, int32_t pitch, int32_t width,
                                                     int32_t height, int32_t x, int32_t y, BriefDescriptor* out) {
  // Rows are read at the pitch: one below the width would run past the plane.
  if (!pixels || !out || width <= 0 || height <= 0 || pitch < width) return nullptr;
  // One table of 1444 sums on the stack serves the 512 box lookups of a descriptor, so calls share
  // no state.
  int32_t s[kStride * kStride];
  BuildIntegral(pixels, pitch, width, height, x, y, s);
  // Filled byte by byte: the result of pair 8 * b + k is bit k of byte b. Distances do not depend
  // on the byte order of the words, as long as both descriptors were built on the same kind of
  // machine.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out->words);
  for (int b = 0; b < 32; ++b) {
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) {
      // Four table entries per pair, stored plus 512. Pair 0 is 520, 509, 521, 517, so it compares
      // the box at (8, -3) with the one at (9, 5).
      const int32_t* t = kPattern + 4 * (8 * b + k);
      const int32_t v1 = Box(s, t[0] - 512, t[1] - 512), v2 = Box(s, t[2] - 512, t[3] - 512);
      // Both boxes have 49 pixels, so the raw sums compare without a division. Equal sums give 0,
      // and a flat patch therefore yields a descriptor of zeros, whatever its brightness.
      v |= static_cast<uint32_t>(v1 > v2) << k;
    }
    bytes[b] = static_cast<uint8_t>(v);
  }
  return out;
}

// Number of differing bits, from 0 to 256. A null descriptor gets 256, the largest distance, so a
// search for the smallest one ranks it last. The value alone does not tell an error from two
// exactly opposite descriptors.
LUMI_API int32_t NLS_GetHammingDist(const BriefDescriptor* a, const BriefDescriptor* b) {
  if (!a || !b) return 256;
  uint32_t n = 0;
  // The xor leaves a 1 where the two descriptors disagree, and the eight words cover the 256 bits.
  for (int i = 0; i < 8; ++i) n += PopCount(a->words[i] ^ b->words[i]);
  return static_cast<int32_t>(n);
}

// Builds both descriptors afresh on each call. To compare one point with many, extract the
// descriptors once and use NLS_GetHammingDist.
LUMI_API int32_t NLS_GetBriefDist(const uint8_t* pixels1, int32_t pitch1, int32_t width1, int32_t height1,
                                  const uint8_t* pixels2, int32_t pitch2, int32_t width2, int32_t height2,
                                  int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  BriefDescriptor d1, d2;
  // A refused image ends the comparison here with 256, before the uninitialised descriptor could
  // be read.
  if (!NLS_ExtractBriefDescriptor(pixels1, pitch1, width1, height1, x1, y1, &d1)) return 256;
  if (!NLS_ExtractBriefDescriptor(pixels2, pitch2, width2, height2, x2, y2, &d2)) return 256;
  return NLS_GetHammingDist(&d1, &d2);
}

LUMI_API int32_t NLS_GetImageBriefDist(const ImageMatrix* image1, const ImageMatrix* image2, int32_t x1, int32_t y1,
                                       int32_t x2, int32_t y2) {
  // The structures are checked here because their fields are read next; a null plane or a bad size
  // is caught later by the extraction and also ends as 256. Only plane 0 with its own pitch takes
  // part.
  if (!image1 || !image2) return 256;
  return NLS_GetBriefDist(image1->plane[0], image1->pitch[0], image1->width, image1->height, image2->plane[0],
                          image2->pitch[0], image2->width, image2->height, x1, y1, x2, y2);
}

}  // extern "C"
