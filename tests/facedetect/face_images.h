// Detector image headers over test-owned buffers with guard bytes behind the rows.
#ifndef LUMI_TESTS_FACEDETECT_FACE_IMAGES_H
#define LUMI_TESTS_FACEDETECT_FACE_IMAGES_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_face.h"

namespace facetest {

// Lays an image header over a buffer it owns, so tests can pass it to detector code and read rows
// back. The constructor fills the pixels and puts guard bytes straight after the last row;
// GuardsIntact then tells whether a call wrote there. It finds the guards through the header's
// data and step, so a test must leave those two unchanged.
class HeaderImage {
 public:
  static constexpr int kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xE7;

  HeaderImage(int32_t width, int32_t height, uint32_t depth, int32_t step = -1, uint8_t fill = 0) {
    const int32_t bits = static_cast<int32_t>(depth & 0x7FFFFFFFu);
    h_.headerSize = sizeof(fpnfImageHeader);
    h_.width = width;
    h_.height = height;
    h_.depth = depth;
    h_.channels = 1;
    // Pads rows to whole 32-bit words: 10 pixels of 8 bits give (80 + 31) / 32 * 4 = 12 bytes.
    h_.step = step >= 0 ? step : (width * bits + 31) / 32 * 4;
    buf_.assign(static_cast<size_t>(h_.step) * height + kGuard + 8, fill);
    // 8-byte aligned rows, as the arena's 32-byte aligned blocks give them.
    uintptr_t a = reinterpret_cast<uintptr_t>(buf_.data());
    // An address ending in 3 modulo 8 moves on by 5, an aligned one by 0; the 8 spare bytes cover
    // the largest move, 7.
    offset_ = static_cast<size_t>((8 - (a & 7)) & 7);
    h_.data = buf_.data() + offset_;
    rows_ = height;
    std::memset(h_.data + static_cast<size_t>(h_.step) * height, kGuardByte, kGuard);
  }
  fpnfImageHeader* get() { return &h_; }
  fpnfImageHeader* operator->() { return &h_; }
  uint8_t* row(int32_t y) { return h_.data + static_cast<intptr_t>(y) * h_.step; }
  template <typename T>
  T at(int32_t x, int32_t y) const {
    T v;
    std::memcpy(&v, h_.data + static_cast<intptr_t>(y) * h_.step + x * sizeof(T), sizeof(T));
    return v;
  }
  bool GuardsIntact() const {
    const uint8_t* g = h_.data + static_cast<size_t>(h_.step) * rows_;
    for (int i = 0; i < kGuard; ++i)
      if (g[i] != kGuardByte) return false;
    return true;
  }

 private:
  fpnfImageHeader h_{};
  std::vector<uint8_t> buf_;
  size_t offset_ = 0;
  int32_t rows_ = 0;  // as allocated; tests may change the header's height
};

}  // namespace facetest

#endif
