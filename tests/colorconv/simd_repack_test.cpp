// The chroma split and join of the semi-planar / I420 repacks: the vector body and the
// rows taken as one where no plane has a gap, against the scalar row code (test switch off)
// and the bodies without AVX-512; odd and even sizes, padded pitches, every kind of
// alignment, the bytes around the planes included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../colorconv/simd_testing.h"
#include "lumi_color.h"

namespace {

struct Case {
  const char* name;
  McvStatus (*fn)(const ImageMatrix*, ImageMatrix*);
  uint32_t src, dst;
};

const Case kCases[] = {
    {"NV21toI420", mcvColorNV21toI420u8, PIXFMT_NV21, PIXFMT_I420},
    {"NV12toI420", mcvColorNV12toI420u8, PIXFMT_NV12, PIXFMT_I420},
    {"I420toNV21", mcvColorI420toNV21u8, PIXFMT_I420, PIXFMT_NV21},
};

// One run of bytes holding every plane of an image, each `align` bytes past the previous
// plane's end plus a gap, rows `pad` bytes longer than the format needs.
struct Image {
  std::vector<uint8_t> run;
  ImageMatrix m{};
  Image(uint32_t f, int w, int h, int pad, int align, uint32_t seed) {
    const bool planar = f == PIXFMT_I420;
    const int planes = planar ? 3 : 2;
    const int32_t pitch[3] = {w + pad, planar ? w / 2 + pad : w + pad, w / 2 + pad};
    const int32_t rows[3] = {h, h / 2, h / 2};
    size_t at[3], end = 0;
    for (int k = 0; k < planes; ++k) {
      at[k] = end + static_cast<size_t>(align);
      end = at[k] + static_cast<size_t>(pitch[k]) * rows[k] + 48;
    }
    run.resize(end);
    std::mt19937 rng(seed);
    for (auto& b : run) b = static_cast<uint8_t>(rng() >> 24);
    m.format = f;
    m.width = w;
    m.height = h;
    for (int k = 0; k < planes; ++k) {
      m.plane[k] = run.data() + at[k];
      m.pitch[k] = pitch[k];
    }
  }
};

TEST(SimdRepack, SplitAndJoinGiveTheScalarBytes) {
  const int sizes[][2] = {{130, 4}, {256, 6}, {1920, 8}, {131, 5}, {258, 2}, {6, 2}};
  for (const Case& c : kCases)
    for (auto& sz : sizes)
      for (int pad : {0, 7, 64})
        for (int align : {0, 1, 5, 32}) {
          const int w = sz[0], h = sz[1];
          SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h << " pad " << pad << " align " << align);
          const Image s(c.src, w, h, pad, align, w * 3 + h + pad + align);
          std::vector<uint8_t> out[3];
          for (int on = 0; on < 3; ++on) {  // scalar, every body, without AVX-512
            Image d(c.dst, w, h, pad, (align * 3) & 63, 77);
            mcvSimdTestEnable(on);
            const McvStatus st = c.fn(&s.m, &d.m);
            mcvSimdTestEnable(1);
            ASSERT_EQ(st, MCV_OK);
            out[on] = d.run;
          }
          ASSERT_EQ(out[0], out[1]);
          ASSERT_EQ(out[0], out[2]);
          // And the layouts' own rule: luma copied, chroma pair k of row j split or joined.
          const Image d(c.dst, w, h, pad, (align * 3) & 63, 77);
          auto at = [&](int k, int x, int y) { return out[1][(d.m.plane[k] - d.run.data()) + y * d.m.pitch[k] + x]; };
          int bad = 0;
          for (int y = 0; y < (h & ~1) && bad < 3; ++y)
            for (int x = 0; x < (w & ~1) && bad < 3; ++x)
              if (at(0, x, y) != s.m.plane[0][y * s.m.pitch[0] + x]) ++bad, ADD_FAILURE() << "luma " << x << "," << y;
          for (int j = 0; j < h / 2 && bad < 3; ++j)
            for (int k = 0; k < w / 2 && bad < 3; ++k) {
              int u, v, du, dv;
              if (c.src == PIXFMT_I420) {
                u = s.m.plane[1][j * s.m.pitch[1] + k], v = s.m.plane[2][j * s.m.pitch[2] + k];
                dv = at(1, 2 * k, j), du = at(1, 2 * k + 1, j);
              } else {
                const uint8_t* p = s.m.plane[1] + j * s.m.pitch[1] + 2 * k;
                u = c.src == PIXFMT_NV12 ? p[0] : p[1], v = c.src == PIXFMT_NV12 ? p[1] : p[0];
                du = at(1, k, j), dv = at(2, k, j);
              }
              if (u != du || v != dv) ++bad, ADD_FAILURE() << "chroma " << k << "," << j;
            }
        }
}

}  // namespace
