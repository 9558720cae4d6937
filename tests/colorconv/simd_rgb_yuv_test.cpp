// Vector bodies of RGB to 4:2:0 against the scalar row code (the test switch off) and the
// pixel formula: odd and even sizes, every alignment of the plane starts, the bytes around
// the planes. These kernels read and write packed rows (the pitches are not used).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <vector>

#include "../../colorconv/simd_testing.h"
#include "lumi_color.h"

namespace {

struct Case {
  const char* name;
  McvStatus (*fn)(const ImageMatrix*, ImageMatrix*);
  uint32_t src, dst;
  int bpp, r_at;
};

const Case kCases[] = {
    {"RGB888toNV21", mcvColorRGB888toNV21u8, PIXFMT_RGB888, PIXFMT_NV21, 3, 0},
    {"BGR888toNV21", mcvColorBGR888toNV21u8, PIXFMT_BGR888, PIXFMT_NV21, 3, 2},
    {"RGB888toNV12", mcvColorRGB888toNV12u8, PIXFMT_RGB888, PIXFMT_NV12, 3, 0},
    {"RGB888toI420", mcvColorRGB888toI420u8, PIXFMT_RGB888, PIXFMT_I420, 3, 0},
    {"BGR888toI420", mcvColorBGR888toI420u8, PIXFMT_BGR888, PIXFMT_I420, 3, 2},
    {"RGBA8888toNV21", mcvColorRGBA8888toNV21u8, PIXFMT_RGBA8888, PIXFMT_NV21, 4, 0},
    {"BGRA8888toNV12", mcvColorBGRA8888toNV12u8, PIXFMT_BGRA8888, PIXFMT_NV12, 4, 2},
    {"RGBA8888toI420", mcvColorRGBA8888toI420u8, PIXFMT_RGBA8888, PIXFMT_I420, 4, 0},
};

int Clamp(int c) { return c < 0 ? 0 : c > 255 ? 255 : c; }
int FloorDiv(int n, int d) { return static_cast<int>(std::floor(static_cast<double>(n) / d)); }

// One conversion of s into a run holding the destination planes (luma, then chroma), each
// plane `gap` bytes after the one before and the first `at` bytes in; vector bodies on or off.
std::vector<uint8_t> Convert(const Case& c, const ImageMatrix& s, size_t at, size_t gap, int simd, McvStatus* st) {
  const int w = s.width, h = s.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(2 * cw) * ch;
  std::vector<uint8_t> run(luma + chroma + 3 * gap + at, 0xA5);
  ImageMatrix d{};
  d.format = c.dst;
  d.width = w;
  d.height = h;
  d.plane[0] = run.data() + at;
  d.plane[1] = d.plane[0] + luma + gap;
  d.plane[2] = c.dst == PIXFMT_I420 ? d.plane[1] + static_cast<size_t>(cw) * ch + gap : nullptr;
  d.pitch[0] = w;
  d.pitch[1] = d.pitch[2] = c.dst == PIXFMT_I420 ? cw : 2 * cw;
  mcvSimdTestEnable(simd);
  *st = c.fn(&s, &d);
  mcvSimdTestEnable(1);
  return run;
}

TEST(SimdRgbToYuv, VectorBodiesGiveTheScalarBytesAndTheFormula) {
  // Below one block (33), one block (34, 35), a last block stepped back over its neighbour
  // by every amount the lengths give (66 .. 290).
  const int sizes[][2] = {{33, 2}, {34, 2}, {35, 3}, {66, 2}, {67, 1}, {97, 4}, {130, 3}, {255, 2}, {36, 5}, {290, 2}};
  for (const Case& c : kCases)
    for (auto& sz : sizes)
      for (int align = 0; align < 32; ++align) {
        const int w = sz[0], h = sz[1], cw = (w + 1) / 2, ch = (h + 1) / 2;
        if (h < 2) continue;
        SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h << " align " << align);
        std::mt19937 rng(w * 31 + h + align * 977);
        std::vector<uint8_t> in(static_cast<size_t>(c.bpp) * w * h + align + 64);
        for (auto& b : in) b = static_cast<uint8_t>(rng() >> 24);
        ImageMatrix s{};
        s.format = c.src;
        s.width = w;
        s.height = h;
        s.plane[0] = in.data() + align;
        s.pitch[0] = c.bpp * w;
        // Luma plane, then the chroma plane(s), each 64 bytes after the one before.
        const size_t luma = static_cast<size_t>(w) * h;
        std::vector<uint8_t> out[2];
        const int da = (align * 3) & 31;
        for (int on = 0; on < 2; ++on) {
          McvStatus st;
          out[on] = Convert(c, s, da, 64, on, &st);
          ASSERT_EQ(st, MCV_OK);
        }
        ASSERT_EQ(out[0], out[1]);
        const uint8_t* dy = out[1].data() + da;
        const uint8_t* dc = dy + luma + 64;
        int bad = 0;
        for (int y = 0; y < h && bad < 3; ++y)
          for (int x = 0; x < w && bad < 3; ++x) {
            const uint8_t* p = s.plane[0] + static_cast<size_t>(c.bpp) * (y * w + x);
            const int r = p[c.r_at], g = p[1], b = p[2 - c.r_at];
            const int yy = (19 * r + 38 * g + 7 * b) >> 6;
            if (dy[y * w + x] != yy) ++bad, ADD_FAILURE() << "luma " << x << "," << y;
            if ((x | y) & 1) continue;
            const int u = Clamp(128 + FloorDiv(9 * (b - yy), 16)), v = Clamp(128 + FloorDiv(91 * (r - yy), 128));
            int gu, gv;
            const int k = x / 2, j = y / 2;
            if (c.dst == PIXFMT_I420) {
              gu = dc[j * cw + k];
              gv = dc[static_cast<size_t>(cw) * ch + 64 + j * cw + k];
            } else {
              const uint8_t* q = dc + j * 2 * cw + 2 * k;
              gu = c.dst == PIXFMT_NV12 ? q[0] : q[1];
              gv = c.dst == PIXFMT_NV12 ? q[1] : q[0];
            }
            if (gu != u || gv != v) ++bad, ADD_FAILURE() << "chroma " << x << "," << y;
          }
      }
}


// Rows near one block's length, in a source plane that ends where an unreadable page begins:
// a body that reads past the plane's last byte faults here in any build.
TEST(SimdRgbToYuv, ReadsStopAtThePlanesEnd) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : kCases)
    for (int w = 28; w <= 40; ++w)
      for (int h = 2; h <= 4; ++h) {
        SCOPED_TRACE(testing::Message() << c.name << " " << w << "x" << h);
        const size_t bytes = static_cast<size_t>(c.bpp) * w * h, span = (bytes + page - 1) / page * page;
        void* map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint8_t* base = static_cast<uint8_t*>(map);
        ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
        uint8_t* plane = base + span - bytes;
        std::mt19937 rng(w * 7 + h);
        for (size_t i = 0; i < bytes; ++i) plane[i] = static_cast<uint8_t>(rng() >> 24);
        ImageMatrix s{};
        s.format = c.src;
        s.width = w;
        s.height = h;
        s.plane[0] = plane;
        s.pitch[0] = c.bpp * w;
        std::vector<uint8_t> out[2];
        for (int on = 0; on < 2; ++on) {
          McvStatus st;
          out[on] = Convert(c, s, 0, 0, on, &st);
          EXPECT_EQ(st, MCV_OK);
        }
        EXPECT_EQ(out[0], out[1]);
        munmap(map, span + page);
      }
}

}  // namespace
