// Helpers of the colour-conversion tests: which destination bytes a call wrote, and
// whole-image snapshots.
#ifndef LUMI_TESTS_COLORCONV_COLOR_TEST_UTIL_H
#define LUMI_TESTS_COLORCONV_COLOR_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "lumi_color.h"
#include "test_image.h"

namespace colortest {

using MatrixKernel = McvStatus (*)(const ImageMatrix*, ImageMatrix*);
using AlphaKernel = McvStatus (*)(const ImageMatrix*, ImageMatrix*, uint8_t);
using RawKernel = McvStatus (*)(const uint8_t*, uint8_t*, int32_t, int32_t);

// Every byte of every plane (pitch x rows), plane after plane.
inline std::vector<uint8_t> Snapshot(const lumitest::TestImage& img) {
  std::vector<uint8_t> out;
  for (int k = 0; k < img.planes(); ++k) {
    const ImageMatrix& m = img.matrix();
    size_t n = static_cast<size_t>(m.pitch[k]) * img.shape(k).rows;
    out.insert(out.end(), m.plane[k], m.plane[k] + n);
  }
  return out;
}

// Runs `convert` into two copies of the destination geometry, one filled with 0x00 and one
// with 0xFF; a byte is written when both copies agree afterwards. Returns the count of
// written bytes; a0 and a1 receive the two destinations' results.
inline long WrittenBytes(lumitest::TestImage& d0, lumitest::TestImage& d1,
                         const std::function<McvStatus(ImageMatrix*)>& convert, McvStatus* r0, McvStatus* r1) {
  d0.FillConstant(0x00);
  d1.FillConstant(0xFF);
  *r0 = convert(d0.get());
  *r1 = convert(d1.get());
  std::vector<uint8_t> a = Snapshot(d0), b = Snapshot(d1);
  long n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] == b[i];
  return n;
}

// Destination untouched by a refused call: the image compares equal to its snapshot.
inline bool Unchanged(const lumitest::TestImage& img, const std::vector<uint8_t>& before) {
  return Snapshot(img) == before;
}

}  // namespace colortest

#endif
