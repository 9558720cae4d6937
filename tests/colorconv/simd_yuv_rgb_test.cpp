// Vector bodies of the YUV to RGB family against the scalar row code (the test switch off)
// and against the pixel formula: odd and even sizes, padded pitches, every alignment of the
// plane starts, and the bytes around the written area.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "../../colorconv/simd_testing.h"
#include "lumi_color.h"

namespace {

using Kernel = std::function<McvStatus(const ImageMatrix*, ImageMatrix*)>;

struct Case {
  const char* name;
  Kernel fn;
  uint32_t src, dst;
  int bpp, r_at;
};

Kernel Alpha(McvStatus (*k)(const ImageMatrix*, ImageMatrix*, uint8_t)) {
  return [k](const ImageMatrix* s, ImageMatrix* d) { return k(s, d, 0xC3); };
}

const Case kCases[] = {
    {"NV21toRGB888", mcvColorNV21toRGB888u8, PIXFMT_NV21, PIXFMT_RGB888, 3, 0},
    {"NV21toBGR888", mcvColorNV21toBGR888u8, PIXFMT_NV21, PIXFMT_BGR888, 3, 2},
    {"NV12toRGB888", mcvColorNV12toRGB888u8, PIXFMT_NV12, PIXFMT_RGB888, 3, 0},
    {"I420toBGR888", mcvColorI420toBGR888u8, PIXFMT_I420, PIXFMT_BGR888, 3, 2},
    {"I420toRGB888", mcvColorI420toRGB888u8, PIXFMT_I420, PIXFMT_RGB888, 3, 0},
    {"YV12toRGB888", mcvColorYV12toRGB888u8, PIXFMT_YV12, PIXFMT_RGB888, 3, 0},
    {"NV21toRGBA8888", Alpha(mcvColorNV21toRGBA8888u8), PIXFMT_NV21, PIXFMT_RGBA8888, 4, 0},
    {"NV12toBGRA8888", Alpha(mcvColorNV12toBGRA8888u8), PIXFMT_NV12, PIXFMT_BGRA8888, 4, 2},
    {"I420toRGBA8888", Alpha(mcvColorI420toRGBA8888u8), PIXFMT_I420, PIXFMT_RGBA8888, 4, 0},
    {"I420toBGRA8888", Alpha(mcvColorI420toBGRA8888u8), PIXFMT_I420, PIXFMT_BGRA8888, 4, 2},
    {"LPI422HtoRGBA8888", Alpha(mcvColorLPI422HtoRGBA8888u8), PIXFMT_LPI422H, PIXFMT_RGBA8888, 4, 0},
    {"LPI422HtoBGRA8888", Alpha(mcvColorLPI422HtoBGRA8888u8), PIXFMT_LPI422H, PIXFMT_BGRA8888, 4, 2},
};

// Planes in runs of random bytes, each `align` bytes into its run.
struct Planes {
  std::vector<uint8_t> run[3];
  ImageMatrix m{};
  void Add(int k, int32_t pitch, int32_t rows, int align, std::mt19937& rng) {
    run[k].resize(static_cast<size_t>(pitch) * rows + align + 64);
    for (auto& b : run[k]) b = static_cast<uint8_t>(rng() >> 24);
    m.plane[k] = run[k].data() + align;
    m.pitch[k] = pitch;
  }
};

void BuildSource(Planes& p, uint32_t f, int w, int h, int pad, int align, uint32_t seed) {
  std::mt19937 rng(seed);
  p.m.format = f;
  p.m.width = w;
  p.m.height = h;
  const int32_t even = (w + 1) & ~1;
  switch (f) {
    case PIXFMT_NV21:
    case PIXFMT_NV12:
      p.Add(0, w + pad, h, align, rng);
      p.Add(1, even + pad, h / 2, (align * 3) & 31, rng);
      break;
    case PIXFMT_LPI422H:
      p.Add(0, w + pad, h, align, rng);
      p.Add(1, even + pad, h, (align * 3) & 31, rng);
      break;
    case PIXFMT_I420:
      p.Add(0, w + pad, h, align, rng);
      p.Add(1, w / 2 + pad, h / 2, (align * 3) & 31, rng);
      p.Add(2, w / 2 + pad, h / 2, (align * 5) & 31, rng);
      break;
    case PIXFMT_YV12:  // packed planes
      p.Add(0, w, h, align, rng);
      p.Add(1, w / 2, h / 2, (align * 3) & 31, rng);
      p.Add(2, w / 2, h / 2, (align * 5) & 31, rng);
      break;
  }
}

// U and V of pixel (x, y) of the source, from the layouts above.
void UV(const Planes& p, int x, int y, int* u, int* v) {
  const ImageMatrix& m = p.m;
  const int k = x / 2;
  switch (m.format) {
    case PIXFMT_NV21: {
      const uint8_t* c = m.plane[1] + (y / 2) * m.pitch[1] + 2 * k;
      *v = c[0], *u = c[1];
      break;
    }
    case PIXFMT_NV12: {
      const uint8_t* c = m.plane[1] + (y / 2) * m.pitch[1] + 2 * k;
      *u = c[0], *v = c[1];
      break;
    }
    case PIXFMT_LPI422H: {
      const uint8_t* c = m.plane[1] + y * m.pitch[1] + 2 * k;
      *u = c[0], *v = c[1];
      break;
    }
    case PIXFMT_I420:
      *u = m.plane[1][(y / 2) * m.pitch[1] + k];
      *v = m.plane[2][(y / 2) * m.pitch[2] + k];
      break;
    default:  // YV12: V in plane 1
      *v = m.plane[1][(y / 2) * m.pitch[1] + k];
      *u = m.plane[2][(y / 2) * m.pitch[2] + k];
      break;
  }
}

int Channel(int y, int t) { return std::min(255, std::max(0, y + t)); }
int Floor32(int n) { return static_cast<int>(std::floor(n / 32.0)); }

TEST(SimdYuvToRgb, VectorBodiesGiveTheScalarBytesAndTheFormula) {
  const int sizes[][2] = {{34, 2}, {33, 3}, {66, 4}, {65, 2}, {98, 3}, {130, 2}, {255, 3}, {514, 2}};
  for (const Case& c : kCases)
    for (auto& sz : sizes)
      for (int pad : {0, 7})
        for (int align = 0; align < 32; align += (pad ? 5 : 1)) {
          const int w = sz[0], h = sz[1];
          if (c.src == PIXFMT_YV12 && pad) continue;
          SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h << " pad " << pad << " align " << align);
          Planes s;
          BuildSource(s, c.src, w, h, pad, align, w * 7 + h + align * 131 + pad);
          // Scalar, every body, the bodies without AVX-512.
          std::vector<uint8_t> out[3];
          int32_t dpitch = c.src == PIXFMT_YV12 ? c.bpp * w : c.bpp * w + pad;
          const int dalign = (align * 7) & 31;
          for (int on = 0; on < 3; ++on) {
            Planes d;
            std::mt19937 rng(99);
            d.m.format = c.dst;
            d.m.width = w;
            d.m.height = h;
            d.Add(0, dpitch, h, dalign, rng);
            mcvSimdTestEnable(on);
            const McvStatus st = c.fn(&s.m, &d.m);
            mcvSimdTestEnable(1);
            ASSERT_EQ(st, MCV_OK);
            out[on] = d.run[0];
          }
          ASSERT_EQ(out[0], out[1]);  // the bytes around and between the rows included
          ASSERT_EQ(out[0], out[2]);
          const int wc = w & ~1, hc = c.src == PIXFMT_LPI422H ? h : h & ~1;
          int bad = 0;
          for (int y = 0; y < hc && bad < 3; ++y)
            for (int x = 0; x < wc && bad < 3; ++x) {
              int u, v;
              UV(s, x, y, &u, &v);
              u -= 128;
              v -= 128;
              const int yy = s.m.plane[0][y * s.m.pitch[0] + x];
              const int r = Channel(yy, Floor32(45 * v)), g = Channel(yy, -(Floor32(11 * u) + Floor32(23 * v)));
              const int b = Channel(yy, Floor32(57 * u));
              const uint8_t* px = out[1].data() + dalign + y * dpitch + c.bpp * x;
              if (px[c.r_at] != r || px[1] != g || px[2 - c.r_at] != b || (c.bpp == 4 && px[3] != 0xC3)) {
                ++bad;
                ADD_FAILURE() << "pixel " << x << "," << y;
              }
            }
        }
}

// Destinations of several MiB go out through streaming stores where both rows of a pair
// start at the same 8-byte aligned place of a 64-byte line (AVX-512: 0 to 7 pairs before
// the first whole line, 0 to 31 after the last) or of a 32-byte line (0 to 3 and 0 to 15);
// other rows take ordinary stores. The bytes must not change either way.
TEST(SimdYuvToRgb, LargeDestinationsGiveTheScalarBytes) {
  const Case* cases[] = {&kCases[6], &kCases[9]};
  const int sizes[][2] = {{1024, 1026}, {1032, 1020}};
  for (const Case* c : cases)
    for (auto& sz : sizes)
      for (int pad : {0, 4})
        for (int dalign : {0, 8, 24, 40, 4}) {
          const int w = sz[0], h = sz[1];
          SCOPED_TRACE(testing::Message() << c->name << " " << w << "x" << h << " pad " << pad << " at " << dalign);
          Planes s;
          BuildSource(s, c->src, w, h, pad, 0, w + h + pad + dalign);
          std::vector<uint8_t> out[3];
          for (int on = 0; on < 3; ++on) {
            Planes d;
            std::mt19937 rng(5);
            d.m.format = c->dst;
            d.m.width = w;
            d.m.height = h;
            // dalign bytes past a 64-byte boundary, noise around the rows.
            d.Add(0, c->bpp * w + pad, h, 64, rng);
            uint8_t* at = d.run[0].data() + ((64 - (reinterpret_cast<uintptr_t>(d.run[0].data()) & 63)) & 63);
            // The same bytes from the line on, wherever the run itself starts.
            for (uint8_t* p = at; p < d.run[0].data() + d.run[0].size(); ++p)
              *p = static_cast<uint8_t>((static_cast<uint32_t>(p - at) * 2654435761u) >> 24);
            d.m.plane[0] = at + dalign;
            mcvSimdTestEnable(on);
            const McvStatus st = c->fn(&s.m, &d.m);
            mcvSimdTestEnable(1);
            ASSERT_EQ(st, MCV_OK);
            out[on].assign(at, at + static_cast<size_t>(d.m.pitch[0]) * h + dalign + 16);
          }
          ASSERT_EQ(out[0], out[1]);
          ASSERT_EQ(out[0], out[2]);
        }
}

}  // namespace
