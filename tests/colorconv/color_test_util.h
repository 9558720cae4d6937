// Helpers of the colour-conversion tests: which destination bytes a call wrote, and
// whole-image snapshots.
#ifndef LUMI_TESTS_COLORCONV_COLOR_TEST_UTIL_H
#define LUMI_TESTS_COLORCONV_COLOR_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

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

// A kernel under test with its alpha argument bound (matrix kernels ignore it).
using AnyKernel = std::function<McvStatus(const ImageMatrix*, ImageMatrix*)>;

// The refusals every matrix kernel shares, each leaving the destination untouched: null
// images and planes (-1), wrong format codes, sizes below the minimum and unequal sizes (-2).
inline void ExpectRefusals(const AnyKernel& fn, uint32_t sf, uint32_t df, int32_t min_w, int32_t min_h) {
  lumitest::TestImage src(sf, 8, 6), dst(df, 8, 6);
  src.FillRandom(7);
  dst.FillRandom(8);
  const std::vector<uint8_t> before = Snapshot(dst);
  EXPECT_EQ(fn(nullptr, dst.get()), MCV_ERR_NULL);
  EXPECT_EQ(fn(src.get(), nullptr), MCV_ERR_NULL);
  ImageMatrix s = src.matrix(), d = dst.matrix();
  for (int k = 0; k < src.planes(); ++k) {
    ImageMatrix t = s;
    t.plane[k] = nullptr;
    EXPECT_EQ(fn(&t, &d), MCV_ERR_NULL) << "source plane " << k;
  }
  for (int k = 0; k < dst.planes(); ++k) {
    ImageMatrix t = d;
    t.plane[k] = nullptr;
    EXPECT_EQ(fn(&s, &t), MCV_ERR_NULL) << "destination plane " << k;
  }
  ImageMatrix t = s;
  t.format = df;
  EXPECT_EQ(fn(&t, &d), MCV_ERR_UNSUPPORTED) << "source format";
  t = d;
  t.format = sf;
  EXPECT_EQ(fn(&s, &t), MCV_ERR_UNSUPPORTED) << "destination format";
  const int32_t small[][2] = {{min_w - 1, 6}, {8, min_h - 1}, {0, 0}, {-2, 6}};
  for (auto& sz : small) {
    ImageMatrix a = s, b = d;
    a.width = b.width = sz[0];
    a.height = b.height = sz[1];
    EXPECT_EQ(fn(&a, &b), MCV_ERR_UNSUPPORTED) << sz[0] << "x" << sz[1];
  }
  ImageMatrix a = s, b = d;
  a.height = 4;
  EXPECT_EQ(fn(&a, &b), MCV_ERR_UNSUPPORTED) << "smaller source";
  a = s;
  b.width = 6;
  EXPECT_EQ(fn(&a, &b), MCV_ERR_UNSUPPORTED) << "narrower destination";
  EXPECT_EQ(Snapshot(dst), before);
}

}  // namespace colortest

#endif
