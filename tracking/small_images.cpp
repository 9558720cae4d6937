// ImageU8, ImageS8 and ImageS32: the trackers' own small image records.
#include <stdint.h>

#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Largest pixel block we hand out; keeps the size arithmetic inside 32 bits on the phone.
constexpr int64_t kMaxBytes = 0x7FFFFFF0;

template <class Rec, class Pixel>
Rec* CreatePitched(MemHandle mem, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Rows are padded to a multiple of 4 bytes: width 5 gives pitch 8, width 8 stays 8. In 64 bits
  // the product with height cannot overflow, so the limit check sees its true value.
  const int64_t pitch = (static_cast<int64_t>(width) + 3) / 4 * 4;
  if (pitch * height > kMaxBytes) return nullptr;
  Rec* r = static_cast<Rec*>(MMemAlloc(mem, sizeof(Rec)));
  if (!r) return nullptr;
  // Fields not set below stay 0. The pixel block is not cleared here.
  MMemSet(r, 0, sizeof(Rec));
  r->data = static_cast<Pixel*>(MMemAlloc(mem, static_cast<size_t>(pitch * height)));
  // The record is given back when its pixels cannot be allocated, so a null result leaves nothing
  // to free.
  if (!r->data) {
    MMemFree(mem, r);
    return nullptr;
  }
  r->width = width;
  r->height = height;
  r->pitch = static_cast<int32_t>(pitch);
  return r;
}

template <class Rec>
void FreeRecord(MemHandle mem, Rec* r) {
  if (!r) return;
  // Pixels go first, because their address is stored in the record freed after them.
  if (r->data) MMemFree(mem, r->data);
  r->data = nullptr;
  MMemFree(mem, r);
}

}  // namespace

extern "C" {

LUMI_API ImageU8* NLS_CreateImageU8(MemHandle mem, int32_t width, int32_t height) {
  return CreatePitched<ImageU8, uint8_t>(mem, width, height);
}

LUMI_API ImageS8* NLS_CreateImageS8(MemHandle mem, int32_t width, int32_t height) {
  return CreatePitched<ImageS8, int8_t>(mem, width, height);
}

// Rows lie width entries apart with no padding, and NLS_CreateWeightImage32 relies on that when it
// steps its output by w.
LUMI_API ImageS32* NLS_CreateImageS32(MemHandle mem, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  if (static_cast<int64_t>(width) * height * 4 > kMaxBytes) return nullptr;
  ImageS32* r = static_cast<ImageS32*>(MMemAlloc(mem, sizeof(ImageS32)));
  if (!r) return nullptr;
  MMemSet(r, 0, sizeof(ImageS32));
  r->data = static_cast<int32_t*>(MMemAlloc(mem, static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
  if (!r->data) {
    MMemFree(mem, r);
    return nullptr;
  }
  r->width = width;
  r->height = height;
  return r;
}

// mem must be the handle the image was created with, since both blocks were allocated through it.
LUMI_API void NLS__FreeImageU8(MemHandle mem, ImageU8* image) { FreeRecord(mem, image); }
LUMI_API void NLS__FreeImageS8(MemHandle mem, ImageS8* image) { FreeRecord(mem, image); }
LUMI_API void NLS__FreeImageS32(MemHandle mem, ImageS32* image) { FreeRecord(mem, image); }

// Multiplies a and b pixel by pixel into a new image of b's size. A product reaches 255 x 255 =
// 65025, hence the 32-bit pixels. The caller owns the result and releases it with
// NLS__FreeImageS32.
LUMI_API ImageS32* NLS_CreateWeightImage32(MemHandle mem, const ImageU8* a, const ImageU8* b) {
  if (!a || !b || !a->data || !b->data) return nullptr;
  // a is read at b's positions, so it must cover them.
  if (a->width < b->width || a->height < b->height) return nullptr;
  ImageS32* out = NLS_CreateImageS32(mem, b->width, b->height);
  if (!out) return nullptr;
  const int32_t w = b->width;
  for (int32_t y = 0; y < b->height; ++y) {
    // Each input steps by its own pitch, as the two may differ; row padding and the part of a
    // beyond b are not read.
    const uint8_t* pa = a->data + static_cast<ptrdiff_t>(y) * a->pitch;
    const uint8_t* pb = b->data + static_cast<ptrdiff_t>(y) * b->pitch;
    int32_t* o = out->data + static_cast<ptrdiff_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) o[x] = static_cast<int32_t>(pa[x]) * pb[x];
  }
  return out;
}

LUMI_API void NLS_SaveImageU8(const ImageU8*, const char*) {}
LUMI_API void NLS_SaveImageS8(const ImageS8*, const char*) {}
LUMI_API void CopyImageU8(const ImageU8*, ImageU8*, MemHandle) {}

}  // extern "C"
