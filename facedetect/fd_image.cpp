// Image headers of the detector and their matrix views.
#include <stdint.h>

#include "lumi_face.h"

extern "C" {

// Builds image headers over borrowed or newly allocated pixels and turns them into matrix headers
// that share those pixels. Both create functions size a row through row_step and write the header
// through fill, whose headerSize value later lets fpnf_nfGetMat tell an image from a matrix.
// fpnf_nfGetMat maps depth and channels to a type code through the first table, and that code
// indexes the second table for the bytes of a pixel. No pixel is copied on any path.
const uint8_t fpnf_cvDepthToType[18] = {
    255, 255, 0, 1, 255, 2, 255, 255, 4, 3, 255, 255, 255, 255, 255, 255, 5, 6,
};

const int32_t fpnf_cvPixSize[32] = {
    1, 1, 2, 4,  4,  8,  8,  0,  //
    2, 2, 4, 8,  8,  16, 16, 0,  //
    3, 3, 6, 12, 12, 24, 24, 0,  //
    4, 4, 8, 16, 16, 32, 32, 0,
};

}  // extern "C"

namespace {

constexpr uint32_t kMatMagic = 0x42420000u;
constexpr int32_t kContinuous = 0x200;

// Type code of a depth and channel count, or -1.
int32_t type_code(uint32_t depth, int32_t channels) {
  if (channels < 1 || channels > 4) return -1;
  const uint32_t bits = depth & 0x7FFFFFFFu;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return -1;
  // The index is bits / 4, plus one when the top bit is set: 0x80000020 gives 9 and so type 3. A
  // plain 16 gives 4, whose entry 255 has its low three bits set and is therefore refused below
  // for any channel count.
  const uint32_t idx = (bits >> 2) + ((depth & 0x80000000u) ? 1u : 0u);
  if (idx >= sizeof(fpnf_cvDepthToType)) return -1;
  const int32_t code = fpnf_cvDepthToType[idx] + 8 * (channels - 1);
  if ((code & 7) == 7 || code > 31) return -1;
  return code;
}

// Row bytes: the row's bits rounded up to a multiple of 32; -1 when it does not fit.
int32_t row_step(int32_t width, uint32_t depth, int32_t channels) {
  const int64_t bits = static_cast<int64_t>(width) * channels * static_cast<int64_t>(depth & 0x7FFFFFFFu);
  // Five one-channel 8-bit pixels make 40 bits, which round up to two 32-bit units, so the step is
  // 8 bytes.
  const int64_t step = (bits + 31) >> 5 << 2;
  if (step < 0 || step > 0x7FFFFFFF) return -1;
  return static_cast<int32_t>(step);
}

fpnfImageHeader* fill(fpnfImageHeader* h, int32_t width, int32_t height, uint32_t depth, int32_t channels,
                      int32_t step, uint8_t* data) {
  h->headerSize = sizeof(fpnfImageHeader);
  h->width = width;
  h->height = height;
  h->depth = depth;
  h->channels = channels;
  h->step = step;
  h->data = data;
  return h;
}

}  // namespace

extern "C" {

LUMI_API fpnfImageHeader* fpnf_nfCreateImageHeader(int32_t width, int32_t height, uint32_t depth,
                                                   int32_t channels, void* data, fpnfMemManager* arena) {
  if (width < 0 || height < 0 || channels < 0) return nullptr;
  const int32_t step = row_step(width, depth, channels);
  if (step < 0) return nullptr;
  fpnfImageHeader* h = static_cast<fpnfImageHeader*>(fpnf_nfAllocMem(sizeof(fpnfImageHeader), arena));
  if (!h) return nullptr;
  return fill(h, width, height, depth, channels, step, static_cast<uint8_t*>(data));
}

LUMI_API fpnfImageHeader* fpnf_nfCreateImage(int32_t width, int32_t height, uint32_t depth, int32_t channels,
                                             fpnfMemManager* arena) {
  if (width < 0 || height < 0 || channels < 0) return nullptr;
  const int32_t step = row_step(width, depth, channels);
  if (step < 0) return nullptr;
  // Header and pixels share one block, the pixels starting right behind the header, so both last
  // equally long; the size limit below includes the header.
  const int64_t bytes = static_cast<int64_t>(sizeof(fpnfImageHeader)) + static_cast<int64_t>(height) * step;
  if (bytes > 0x40000000) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(fpnf_nfAllocMem(static_cast<int32_t>(bytes), arena));
  if (!p) return nullptr;
  return fill(reinterpret_cast<fpnfImageHeader*>(p), width, height, depth, channels, step,
              p + sizeof(fpnfImageHeader));
}

LUMI_API fpnfMatHeader* fpnf_nfGetMat(const void* src, fpnfMatHeader* dst, int32_t* coi) {
  if (!src || !dst) return nullptr;
  const uint32_t first = *static_cast<const uint32_t*>(src);
  if ((first & 0xFFFF0000u) == kMatMagic) {
    // A matrix is handed back as src itself, and dst is left unwritten.
    fpnfMatHeader* m = const_cast<fpnfMatHeader*>(static_cast<const fpnfMatHeader*>(src));
    if (coi && m->data) *coi = 0;
    return m->data ? m : nullptr;
  }
  if (first != sizeof(fpnfImageHeader)) return nullptr;
  const fpnfImageHeader* h = static_cast<const fpnfImageHeader*>(src);
  if (!h->data) return nullptr;
  const int32_t code = type_code(h->depth, h->channels);
  if (code < 0 || h->width <= 0 || h->height <= 0) return nullptr;
  // A single row needs no step, so its minimum is 0 and the view counts as continuous.
  const int64_t min_step64 = h->height > 1 ? static_cast<int64_t>(h->width) * fpnf_cvPixSize[code] : 0;
  if (min_step64 > 0x7FFFFFFF) return nullptr;
  const int32_t min_step = static_cast<int32_t>(min_step64);
  int32_t type = static_cast<int32_t>(kMatMagic | static_cast<uint32_t>(code));
  int32_t step;
  if (h->step == 0 || h->step == 0x7FFFFFFF) {
    step = min_step;
    type |= kContinuous;
  } else {
    if (h->step < min_step) return nullptr;
    step = h->height > 1 ? h->step : 0;
    // Padding breaks continuity: 5 one-byte pixels per row have step 8 against a minimum of 5,
    // while 8 pixels match exactly.
    if (step == min_step) type |= kContinuous;
  }
  dst->type = type;
  dst->step = step;
  dst->refcount = nullptr;
  dst->data = h->data;
  dst->rows = h->height;
  dst->cols = h->width;
  if (coi) *coi = 0;
  return dst;
}

}  // extern "C"
