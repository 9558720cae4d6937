// Pixel-by-pixel references of the resize mappings, written from their formulas with no
// tables, caches or row routines, for the resize suites.
#ifndef LUMI_TESTS_COLORCONV_RESIZE_REFERENCE_H
#define LUMI_TESTS_COLORCONV_RESIZE_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lumi_types.h"
#include "test_image.h"

namespace resizeref {

// Centre-aligned source pair and weight of destination index i (single precision).
struct Tap {
  int lo, hi, wt;
};
inline Tap Center(int src, int dst, int i) {
  float s = static_cast<float>(src) / static_cast<float>(dst);
  float p = (static_cast<float>(i) + 0.5f) * s;
  float f = p - 0.5f;
  Tap t;
  t.lo = f < 0.0f ? 0 : static_cast<int>(f);
  t.hi = (p + 0.5f > static_cast<float>(src - 1)) ? src - 1 : static_cast<int>(p + 0.5f);
  float d = f - static_cast<float>(t.lo);
  t.wt = static_cast<int>((d < 0 ? -d : d) * 256.0f);
  return t;
}

inline uint8_t At(const uint8_t* p, int pitch, int x, int y) { return p[static_cast<ptrdiff_t>(y) * pitch + x]; }

inline uint8_t CenterBilinear(const uint8_t* s, int pitch, int w, int h, int W, int H, int x, int y) {
  Tap tx = Center(w, W, x), ty = Center(h, H, y);
  uint32_t a = At(s, pitch, tx.lo, ty.lo) * (256u - tx.wt) + At(s, pitch, tx.hi, ty.lo) * tx.wt;
  uint32_t b = At(s, pitch, tx.lo, ty.hi) * (256u - tx.wt) + At(s, pitch, tx.hi, ty.hi) * tx.wt;
  return static_cast<uint8_t>((a * (256u - ty.wt) + b * ty.wt) >> 16);
}

inline uint8_t CenterNearest(const uint8_t* s, int pitch, int w, int h, int W, int H, int x, int y) {
  Tap tx = Center(w, W, x), ty = Center(h, H, y);
  return At(s, pitch, tx.wt < 128 ? tx.lo : tx.hi, ty.wt < 128 ? ty.lo : ty.hi);
}

// 16.16 top-left mapping: index and left (upper) weight of every destination index.
inline std::vector<Tap> Fixed(int src, int dst) {
  std::vector<Tap> out;
  long long step = (static_cast<long long>(src) << 16) / dst, pos = 0;
  for (int i = 0; i < dst; ++i) {
    if (pos >= (static_cast<long long>(src - 1) << 16)) pos = static_cast<long long>(src - 2) << 16;
    int x = static_cast<int>(pos >> 16);
    out.push_back({x, x + 1, static_cast<int>((((static_cast<long long>(x) + 1) << 16) - pos) >> 8)});
    pos += step;
  }
  return out;
}

// 16.16 bilinear of samples at s[y * pitch + x * stride] (stride: bytes between pixels).
inline uint8_t FixedBilinear(const uint8_t* s, int pitch, int stride, const Tap& tx, const Tap& ty) {
  auto v = [&](int x, int y) { return static_cast<uint32_t>(s[static_cast<ptrdiff_t>(y) * pitch + x * stride]); };
  uint32_t a = v(tx.lo, ty.lo) * tx.wt + v(tx.hi, ty.lo) * (256u - tx.wt);
  uint32_t b = v(tx.lo, ty.hi) * tx.wt + v(tx.hi, ty.hi) * (256u - tx.wt);
  return static_cast<uint8_t>((a * ty.wt + b * (256u - ty.wt)) >> 16);
}

inline uint8_t* MutRow(const ImageMatrix& m, int plane, int row) {
  return m.plane[plane] + static_cast<ptrdiff_t>(row) * m.pitch[plane];
}

// Copy of every byte of every plane (padding included) for untouched-byte checks.
inline std::vector<std::vector<uint8_t>> Snapshot(const lumitest::TestImage& img) {
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < img.planes(); ++k) {
    const ImageMatrix& m = img.matrix();
    size_t n = static_cast<size_t>(m.pitch[k]) * img.shape(k).rows;
    out.emplace_back(m.plane[k], m.plane[k] + n);
  }
  return out;
}

}  // namespace resizeref

#endif
