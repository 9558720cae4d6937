// The cylinder projections that allocate their own image and mask and report progress, and
// the two semi-planar line resamplers. The mapping and sampling are the in-block projection's;
// semi-planar frames are done one pixel at a time with the exact 64-bit quotients.
#include <cstdint>

#include "SEKProjectCore.h"
#include "lumi_stitch_variants.h"

namespace {

using namespace sekproj;

// OwnCylinder sends whatever is neither semi-planar nor I420 to the packed branch, so a format
// added here also needs a matching branch there.
bool Projectable(uint32_t f) {
  return IsSemiPlanar(f) || f == PIXFMT_I420 || f == PIXFMT_YUYV || f == PIXFMT_YVYU;
}

int32_t OwnCylinder(ImageMatrix** out, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
                    const MosaicLayoutRecord* layout, int32_t index, int32_t pStart, int32_t pEnd, bool vertical) {
  if (!frame) return 2;
  const uint32_t f = frame->format;
  // An unsupported format returns 0 with nothing allocated, even before out and maskOut are
  // checked, so a 0 result does not prove that an image exists.
  if (!Projectable(f)) return 0;
  if (!out || !maskOut) return 2;
  Call c{};
  const ScanRegion* reg = nullptr;
  int32_t res = Prepare(frame, fr, layout, index, vertical, &c, &reg);
  if (res != 0) return res;
  Progress pg(layout->pEngine, pStart, pEnd);
  if ((res = pg.Start()) != 0) return res;
  // One progress line is a row of the projected rect for the vertical cylinder and a column for
  // the horizontal one. The count comes from c.b, so it can only be taken after Prepare.
  pg.Lines(vertical ? static_cast<int64_t>(c.b.bottom) - c.b.top : static_cast<int64_t>(c.b.right) - c.b.left);
  if ((res = AllocOwn(out, maskOut, layout, f, &c)) != 0) return res;
  auto before = [&pg](int32_t k) { return pg.Line(k); };
  if (IsSemiPlanar(f))
    res = ProjectAllWith<kSemiPlanar, false, false>(c, before);
  else if (f == PIXFMT_I420)
    res = ProjectAllWith<kPlanar, false, false>(c, before);
  else
    res = ProjectAllWith<kPacked, false, false>(c, before);
  return res != 0 ? res : pg.Finish();
}

// Bilinear luma at fixed-point (x, y) with fractions of `shift` bits, plus the offset.
inline uint8_t LineLuma(const uint8_t* srcY, int64_t pitch, int64_t xi, int64_t yi, int64_t fx, int64_t fy,
                        int32_t shift, int32_t offset) {
  // Four bytes are read, xi and xi + 1 in rows yi and yi + 1, and the caller must keep them inside
  // the plane. The shifts round down: 10 and 9 with fx 128 and shift 8 give -128 >> 8 = -1, so 9.
  const uint8_t* r0 = srcY + yi * pitch + xi;
  const uint8_t* r1 = r0 + pitch;
  const int64_t top = r0[0] + (((r0[1] - r0[0]) * fx) >> shift);
  const int64_t bottom = r1[0] + (((r1[1] - r1[0]) * fx) >> shift);
  int64_t v = top + (((bottom - top) * fy) >> shift) + offset;
  v = v < 0 ? 0 : (v > 255 ? 255 : v);
  return static_cast<uint8_t>(v);
}

// Bits fill each byte from the lowest one: column 10 is bit 2 of byte 1. Bits are set and never
// cleared, so the mask has to be zeroed beforehand.
inline void SetBit(uint8_t* bits, int64_t row, int64_t stride, int64_t col) {
  bits[row * stride + (col >> 3)] |= static_cast<uint8_t>(1u << (col & 7));
}

// Chroma is taken unfiltered from the pair that covers the luma pixel: column 7, row 5 reads bytes
// 6 and 7 of chroma row 2.
inline void CopyPair(uint8_t* dst, const uint8_t* srcC, int64_t pitch, int64_t xi, int64_t yi) {
  const uint8_t* s = srcC + (yi >> 1) * pitch + (xi & ~int64_t{1});
  dst[0] = s[0];
  dst[1] = s[1];
}

// One pixel of the fast resampler: position (x, y), destination index i.
inline void FastPixel(uint8_t* dstY, int64_t x, int64_t y, const uint8_t* srcY, int64_t pitch, int32_t shift,
                      uint8_t* maskBits, int64_t maskRow, int64_t maskStride, int64_t col, int32_t offset,
                      int64_t* xi, int64_t* yi) {
  *xi = x >> shift;
  *yi = y >> shift;
  // Multiplying by one instead of shifting left keeps the fraction defined for a negative
  // position, as this path does not test the sign.
  const int64_t one = INT64_C(1) << shift;
  *dstY = LineLuma(srcY, pitch, *xi, *yi, x - *xi * one, y - *yi * one, shift, offset);
  SetBit(maskBits, maskRow, maskStride, col);
}

}  // namespace

extern "C" {

LUMI_API int32_t RSE_PMMProject2CylinderHorz(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                             const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                             int32_t index, int32_t progressStart, int32_t progressEnd) {
  // The last argument is the sole difference between the two entries; it goes to Prepare and
  // selects what counts as a progress line.
  return OwnCylinder(imageOut, maskOut, frame, frameRecord, layout, index, progressStart, progressEnd, false);
}

LUMI_API int32_t RSE_PMMProject2CylinderVert(ImageMatrix** imageOut, MMMask** maskOut, const ImageMatrix* frame,
                                             const NprsFrameRecord* frameRecord, const MosaicLayoutRecord* layout,
                                             int32_t index, int32_t progressStart, int32_t progressEnd) {
  return OwnCylinder(imageOut, maskOut, frame, frameRecord, layout, index, progressStart, progressEnd, true);
}

LUMI_API void s_TransformImageROI_line_in_NV12_Mask(uint8_t* dstY, uint8_t* dstC, int32_t x, int32_t y,
                                                   const uint8_t* srcY, const uint8_t* srcC, int32_t w, int32_t h,
                                                   int32_t pitch, int32_t dx, int32_t dy, int32_t count,
                                                   int32_t shift, int32_t chroma, uint8_t* maskBits,
                                                   int32_t maskRow, int32_t maskStride, int32_t maskColumn,
                                                   int32_t lumaOffset) {
  // Bad arguments end the call silently. A side below 3 has no position that could pass the limit
  // in the loop.
  if (!dstY || !srcY || !maskBits || (chroma && (!dstC || !srcC)) || shift < 0 || shift > 24 || w < 3 || h < 3)
    return;
  int64_t px = x, py = y;
  for (int32_t i = 0; i < count; ++i, px += dx, py += dy) {
    const int64_t xi = px >> shift, yi = py >> shift;
    // A position outside the frame leaves its luma byte and mask bit as they were, while i still
    // advances. The limit of w - 3 keeps the right neighbour at column w - 2 or less.
    if (xi < 0 || yi < 0 || xi > static_cast<int64_t>(w) - 3 || yi > static_cast<int64_t>(h) - 3) continue;
    dstY[i] = LineLuma(srcY, pitch, xi, yi, px - (xi << shift), py - (yi << shift), shift, lumaOffset);
    SetBit(maskBits, maskRow, maskStride, static_cast<int64_t>(maskColumn) + i);
    // The parity of the destination address, not of i, decides where a pair starts: with an odd
    // dstC the first pair is written at i = 1.
    if (chroma && (reinterpret_cast<uintptr_t>(dstC + i) & 1) == 0) CopyPair(dstC + i, srcC, pitch, xi, yi);
  }
}

// There is no frame size and no bounds test here: the caller must guarantee that each position of
// the run, with its right and lower neighbours, lies inside the source.
LUMI_API void s_TransformImageROI_line_in_fast_NV12_Mask(uint8_t* dstY, uint8_t* dstC, int32_t x, int32_t y,
                                                        const uint8_t* srcY, const uint8_t* srcC, int32_t pitch,
                                                        int32_t dx, int32_t dy, int32_t count, int32_t shift,
                                                        int32_t chroma, uint8_t* maskBits, int32_t maskRow,
                                                        int32_t maskStride, int32_t maskColumn, int32_t lumaOffset) {
  if (!dstY || !srcY || !maskBits || (chroma && (!dstC || !srcC)) || shift < 0 || shift > 24) return;
  uint8_t* c = dstC;
  // Pairs must start on an even address, so an odd start steps back one byte and the first pair
  // also covers the byte before dstC.
  if (chroma && (reinterpret_cast<uintptr_t>(c) & 1) != 0) --c;
  int64_t px = x, py = y;
  int32_t i = 0;
  for (; i < count; i += 2) {
    int64_t xi, yi, xj, yj;
    const int64_t col = static_cast<int64_t>(maskColumn) + i;
    FastPixel(dstY + i, px, py, srcY, pitch, shift, maskBits, maskRow, maskStride, col, lumaOffset, &xi, &yi);
    // An odd count ends with its last pixel alone: nothing is written past the run.
    if (i + 1 < count)
      FastPixel(dstY + i + 1, px + dx, py + dy, srcY, pitch, shift, maskBits, maskRow, maskStride, col + 1,
                lumaOffset, &xj, &yj);
    // One chroma pair serves two luma pixels and is sampled at the first one's position.
    if (chroma) {
      CopyPair(c, srcC, pitch, xi, yi);
      c += 2;
    }
    // dx and dy are widened before doubling, so a large step cannot overflow i32.
    px += 2 * static_cast<int64_t>(dx);
    py += 2 * static_cast<int64_t>(dy);
  }
}

}  // extern "C"
