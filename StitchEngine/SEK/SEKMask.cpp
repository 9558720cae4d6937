// Bit masks of the stitch engine: one bit per pixel, least significant bit first, rows
// rounded up to whole 32-bit words. The projection sets bits while it writes pixels; the
// blend driver and the image store combine masks with the sub-mask copy.
#include <cstddef>
#include <cstdint>

#include "lumi_stitch_projection.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKMask"
#include "SEKLog.h"

namespace {

const uint8_t kBitOfColumn[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// Stride and size of a width x height mask; false when the bit area would not fit 32 bits.
bool MaskSizes(uint32_t width, uint32_t height, uint32_t* stride, uint32_t* size) {
  const uint64_t s = ((static_cast<uint64_t>(width) + 31) >> 5) * 4;
  const uint64_t total = s * height;
  if (total > UINT32_MAX) return false;
  *stride = static_cast<uint32_t>(s);
  *size = static_cast<uint32_t>(total);
  return true;
}

inline uint8_t* ByteOf(const MMMask* m, int32_t row, int32_t column) {
  return m->bits + static_cast<ptrdiff_t>(row) * m->stride + (column >> 3);
}

// k (1..8) bits of a row starting at bit position pos; reads only the bytes that hold them.
inline uint32_t TakeBits(const uint8_t* row, int64_t pos, int k) {
  const uint8_t* p = row + (pos >> 3);
  const int o = static_cast<int>(pos & 7);
  uint32_t v = static_cast<uint32_t>(p[0]) >> o;
  if (o + k > 8) v |= static_cast<uint32_t>(p[1]) << (8 - o);
  return v & ((1u << k) - 1);
}

}  // namespace

extern "C" {

LUMI_API int32_t RSE_MMCreateMask(MMMask* mask, uint32_t width, uint32_t height, MemMgrEx* pool) {
  uint32_t stride = 0, size = 0;
  if (!mask || width == 0 || height == 0 || !MaskSizes(width, height, &stride, &size)) return 0;
  mask->width = width;
  mask->stride = stride;
  mask->size = size;
  mask->height = height;
  mask->bits = static_cast<uint8_t*>(MMemAlloc_EX(pool, size));
  if (mask->bits) {
    MMemSet(mask->bits, 0, size);
    return 1;
  }
  // No bits: the record keeps its sizes and a null bit pointer, so every later operation on
  // it reads an empty mask and a release does nothing.
  //
  // The location line of this message has always named line 64 of the mask unit, and log
  // readers match it: keep the call on this line when the file changes above it (a test
  // checks the line).
  //
  // A pool logs the size it could not provide before this; the heap logs nothing.
  RSE_LOG_FAIL("no memory");
  return 0;
}

LUMI_API int32_t MMCreateMaskForMT(MMMask** maskRef, uint32_t width, uint32_t height, MemMgrEx*) {
  uint32_t stride = 0, size = 0;
  if (!maskRef || !*maskRef || width == 0 || height == 0 || !MaskSizes(width, height, &stride, &size)) return 0;
  MMMask* m = *maskRef;
  m->bits = reinterpret_cast<uint8_t*>(m + 1);
  m->size = size;
  m->height = height;
  m->width = width;
  m->stride = stride;
  MMemSet(m->bits, 0, size);
  return 1;
}

LUMI_API void RSE_MMReleaseMask(MemMgrEx* pool, MMMask* mask) {
  if (!mask || !mask->bits) return;
  MMemFree_EX(pool, mask->bits);
  mask->bits = nullptr;
}

LUMI_API int32_t RSE_MMGetPixel(const MMMask* mask, int32_t row, int32_t column) {
  if (!mask || !mask->bits) return 0;
  return (*ByteOf(mask, row, column) >> (column & 7)) & 1;
}

LUMI_API void RSE_MMSetPixel(MMMask* mask, int32_t row, int32_t column, int32_t value) {
  if (!mask || !mask->bits) return;
  uint8_t* b = ByteOf(mask, row, column);
  if (value)
    *b = static_cast<uint8_t>(*b | kBitOfColumn[column & 7]);
  else
    *b = static_cast<uint8_t>(*b & ~kBitOfColumn[column & 7]);
}

LUMI_API int32_t RSE_MMIsMask(const MMMask* mask, int32_t row, int32_t column) {
  if (!mask || !mask->bits) return 0;
  return *ByteOf(mask, row, column) & kBitOfColumn[column & 7];
}

LUMI_API void RSE_MMClearMask(MMMask* mask) {
  if (!mask || !mask->bits) return;
  MMemSet(mask->bits, 0, mask->size);
}

LUMI_API void RSE_MMCloneMask(MMMask* dst, const MMMask* src) {
  if (!dst || !src || !dst->bits || !src->bits) return;
  MMemCpy(dst->bits, src->bits, src->size);
}

LUMI_API void RSE_MMCopySubMask(MMMask* dst, const MMMask* src, const ImageRect* rect, const ImageRect* srcOrigin,
                                const ImageRect* dstOrigin) {
  if (!dst || !src || !rect || !srcOrigin || !dstOrigin || !dst->bits || !src->bits) return;
  if (rect->top >= rect->bottom || rect->left >= rect->right) return;
  const int64_t n = static_cast<int64_t>(rect->right) - rect->left;
  const int64_t sx0 = static_cast<int64_t>(rect->left) - srcOrigin->left;
  const int64_t dx0 = static_cast<int64_t>(rect->left) - dstOrigin->left;
  for (int64_t y = rect->top; y < rect->bottom; ++y) {
    const uint8_t* s = src->bits + (y - srcOrigin->top) * static_cast<int64_t>(src->stride);
    uint8_t* d = dst->bits + (y - dstOrigin->top) * static_cast<int64_t>(dst->stride);
    // Whole destination bytes where possible; a partial byte at either end of the window.
    int64_t done = 0;
    while (done < n) {
      const int64_t dpos = dx0 + done;
      const int off = static_cast<int>(dpos & 7);
      const int k = static_cast<int>(n - done < 8 - off ? n - done : 8 - off);
      const uint32_t bits = TakeBits(s, sx0 + done, k);
      d[dpos >> 3] = static_cast<uint8_t>(d[dpos >> 3] | (bits << off));
      done += k;
    }
  }
}

LUMI_API void testFuc(void) {}

}  // extern "C"
