// Bounds of the linear blend: every plane of every image sits in an allocation of exactly its
// own bytes (so a sanitizer build flags a single byte read or written past it), and every byte
// of both inputs and of the destination is compared with an independent model in which only
// samples (whole chroma pairs) inside all the images' rows and rows are blended.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "blend_ramps.h"
#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::ReferenceShapes;

namespace {

using blendref::RampH;
using blendref::RampV;

bool Packed(uint32_t f) { return f >= 0x501 && f <= 0x509; }
bool SemiPlanar(uint32_t f) { return f >= 0x801 && f <= 0x803; }
bool HalfWidth(uint32_t f) { return f == 0x601 || f == 0x605 || f == 0x603 || f == 0x607; }
bool HalfHeight(uint32_t f) { return f == 0x601 || f == 0x605 || f == 0x602 || f == 0x606; }

// An image whose planes are separate exact-size heap blocks: pitch = own row bytes + pad.
struct ExactImage {
  ImageMatrix m{};
  std::vector<std::vector<uint8_t>> planes;
  ExactImage(uint32_t f, int w, int h, int pad, uint32_t seed) {
    m.format = f;
    m.width = w;
    m.height = h;
    std::mt19937 rng(seed);
    for (const auto& s : ReferenceShapes(f, w, h)) {
      const int pitch = s.bytes + pad;
      // An empty plane (chroma of a one-pixel image) still gets a byte, for a non-null start.
      planes.emplace_back(std::max<size_t>(1, static_cast<size_t>(pitch) * s.rows));
      for (auto& v : planes.back()) v = static_cast<uint8_t>(rng() >> 24);
      const size_t k = planes.size() - 1;
      m.plane[k] = planes.back().data();
      m.pitch[k] = pitch;
    }
  }
  ExactImage(const ExactImage&) = delete;
  ExactImage& operator=(const ExactImage&) = delete;
};

// One plane's share of a rectangle, in bytes and rows of that plane.
struct Span {
  int col, row, bytes, rows;
};
Span PlaneSpan(uint32_t f, int k, const ImageRect& r) {
  const int l = r.left, t = r.top, w = r.right - r.left, h = r.bottom - r.top;
  if (k == 0) return Packed(f) ? Span{2 * l, t, 2 * w, h} : Span{l, t, w, h};
  if (SemiPlanar(f)) {
    const bool nv = f != 0x803;
    return {l & ~1, nv ? t >> 1 : t, 2 * ((r.right - l + 1) >> 1), nv ? (r.bottom - t + 1) >> 1 : h};
  }
  return {HalfWidth(f) ? l >> 1 : l, HalfHeight(f) ? t >> 1 : t, HalfWidth(f) ? (r.right - l + 1) >> 1 : w,
          HalfHeight(f) ? (r.bottom - t + 1) >> 1 : h};
}

// Bytes of a plane row that belong to the image: the samples of its width that the pitch
// holds, chroma pairs only whole.
int OwnBytes(const ImageMatrix& m, int k) {
  const uint32_t f = m.format;
  int natural = m.width;
  if (k == 0 && Packed(f)) natural = 2 * m.width;
  if (k > 0 && SemiPlanar(f)) natural = 2 * ((m.width + 1) >> 1);
  if (k > 0 && !SemiPlanar(f) && HalfWidth(f)) natural = (m.width + 1) >> 1;
  const int own = std::min(natural, m.pitch[k]);
  return (k > 0 && SemiPlanar(f)) ? own & ~1 : own;
}
int OwnRows(const ImageMatrix& m, int k) {
  const uint32_t f = m.format;
  if (k == 0 || f == 0x803 || (!SemiPlanar(f) && !HalfHeight(f))) return m.height;
  return m.height >> 1;
}

enum class Into { kViewA, kViewB, kSeparate };

// Expected value of byte x of row y of a plane overlap n bytes x m rows.
uint8_t Model(uint32_t f, int k, bool horizontal, bool cross, const uint8_t* ra, const uint8_t* rb, int x, int y,
              int n, int m) {
  const uint32_t a = ra[x];
  if (k > 0 && SemiPlanar(f)) return static_cast<uint8_t>((a + rb[x]) >> 1);
  if (k > 0 || !Packed(f)) return horizontal ? RampH(a, rb[x], x, n) : RampV(a, rb[x], y, m);
  int l0 = 0, l1 = 2;
  if (f == 0x509) l1 = 1;
  if (f == 0x503 || f == 0x504 || f == 0x507 || f == 0x508) l0 = 1, l1 = 3;
  const int g = x & ~3, role = x & 3, px = n / 2;
  if (role == l0 || role == l1) {
    const bool swapped = f >= 0x505 && f <= 0x508;
    const int p = g / 2 + ((role == l1) != swapped ? 1 : 0);
    return horizontal ? RampH(a, rb[x], p, px) : RampV(a, rb[x], y, m);
  }
  // Chroma: crossed with the group's other chroma byte when the left edges differ in parity.
  int other = x;
  if (cross)
    for (int c = 0; c < 4; ++c)
      if (c != role && c != l0 && c != l1) other = g + c;
  return static_cast<uint8_t>((a + rb[other]) >> 1);
}

struct Geometry {
  int wa, ha, wb, hb;
  ImageRect ra, rb;
};

void RunCase(uint32_t f, uint32_t dir, const Geometry& g, int pad, Into into) {
  ExactImage a(f, g.wa, g.ha, pad, f * 7 + dir), b(f, g.wb, g.hb, pad, f * 11 + dir + 1);
  const int ow = std::min(g.ra.right - g.ra.left, g.rb.right - g.rb.left);
  const int oh = std::min(g.ra.bottom - g.ra.top, g.rb.bottom - g.rb.top);
  ExactImage sep(f, ow, oh, pad, 99);
  const std::vector<std::vector<uint8_t>> a0 = a.planes, b0 = b.planes, s0 = sep.planes;
  std::vector<std::vector<uint8_t>> ea = a0, eb = b0, es = s0;

  const bool horizontal = dir == 0 || dir == 1 || dir == 4;
  const bool cross = ((g.ra.left ^ g.rb.left) & 1) != 0;
  const int code = (Packed(f) && f >= 0x505 && cross) ? 3 : 0;
  const bool packedSkip = Packed(f) && (ow % 2 != 0 || ow == 0 || oh == 0);
  if (code == 0 && !packedSkip)
    for (size_t k = 0; k < a.planes.size(); ++k) {
      const Span sa = PlaneSpan(f, static_cast<int>(k), g.ra), sb = PlaneSpan(f, static_cast<int>(k), g.rb);
      const int n = std::min(sa.bytes, sb.bytes), m = std::min(sa.rows, sb.rows);
      // Written: the overlap part inside both inputs and, when separate, the destination.
      int nw = std::min({n, OwnBytes(a.m, k) - sa.col, OwnBytes(b.m, k) - sb.col});
      int mw = std::min({m, OwnRows(a.m, k) - sa.row, OwnRows(b.m, k) - sb.row});
      if (into == Into::kSeparate) {
        nw = std::min(nw, OwnBytes(sep.m, k));
        mw = std::min(mw, OwnRows(sep.m, k));
      }
      for (int y = 0; y < mw; ++y) {
        const uint8_t* pa = a0[k].data() + static_cast<size_t>(sa.row + y) * a.m.pitch[k] + sa.col;
        const uint8_t* pb = b0[k].data() + static_cast<size_t>(sb.row + y) * b.m.pitch[k] + sb.col;
        uint8_t* out = into == Into::kViewA ? ea[k].data() + static_cast<size_t>(sa.row + y) * a.m.pitch[k] + sa.col
                       : into == Into::kViewB ? eb[k].data() + static_cast<size_t>(sb.row + y) * b.m.pitch[k] + sb.col
                                              : es[k].data() + static_cast<size_t>(y) * sep.m.pitch[k];
        for (int x = 0; x < nw; ++x) out[x] = Model(f, static_cast<int>(k), horizontal, cross, pa, pb, x, y, n, m);
      }
    }

  ImageMatrix view = into == Into::kViewA ? a.m : into == Into::kViewB ? b.m : sep.m;
  if (into != Into::kSeparate) {
    const ImageRect& vr = into == Into::kViewA ? g.ra : g.rb;
    if (f == 0x604 || f == 0x608) {
      // No library views of 4:4:4: the same plane starts by hand.
      view.width = vr.right - vr.left;
      view.height = vr.bottom - vr.top;
      for (int k = 0; k < 3; ++k) view.plane[k] += static_cast<ptrdiff_t>(vr.top) * view.pitch[k] + vr.left;
    } else {
      ASSERT_EQ(NLS_MPL_ResetMatrixByRect(&view, &vr), 0);
    }
  }
  ASSERT_EQ(NLS_MPL_LinearBlend(&a.m, &b.m, &g.ra, &g.rb, &view, dir, 0, nullptr), code);
  const char* names[] = {"first", "second", "separate"};
  const std::vector<std::vector<uint8_t>>* got[] = {&a.planes, &b.planes, &sep.planes};
  const std::vector<std::vector<uint8_t>>* want[] = {&ea, &eb, &es};
  const int pitches[3][4] = {{a.m.pitch[0], a.m.pitch[1], a.m.pitch[2]},
                             {b.m.pitch[0], b.m.pitch[1], b.m.pitch[2]},
                             {sep.m.pitch[0], sep.m.pitch[1], sep.m.pitch[2]}};
  for (int i = 0; i < 3; ++i)
    for (size_t k = 0; k < got[i]->size(); ++k)
      for (size_t j = 0; j < (*got[i])[k].size(); ++j)
        ASSERT_EQ((*got[i])[k][j], (*want[i])[k][j])
            << names[i] << " image, plane " << k << ", row " << j / std::max(1, pitches[i][k]) << ", byte "
            << j % std::max(1, pitches[i][k]);
}

const uint32_t kFormats[] = {0x701, 0x601, 0x602, 0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x801, 0x802,
                             0x803, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508, 0x509};

// Overlaps at the right and bottom edges of odd-sized images, odd and even corners and sizes,
// one-sample strips, and the even layout whose bytes must not move.
const Geometry kGeometries[] = {
    {13, 9, 11, 7, {6, 4, 13, 9}, {0, 0, 7, 5}},    // odd 7 x 5 at the first image's odd edges
    {13, 9, 12, 8, {5, 3, 13, 9}, {1, 1, 9, 7}},    // odd corners, even size, at odd edges
    {12, 10, 9, 11, {0, 0, 5, 7}, {4, 4, 9, 11}},   // at the second image's odd edges
    {7, 5, 7, 5, {0, 0, 7, 5}, {0, 0, 7, 5}},       // whole odd images
    {13, 9, 11, 9, {1, 1, 12, 8}, {2, 0, 11, 9}},   // different sizes: 9 x 7 common part
    {13, 9, 11, 9, {2, 2, 13, 9}, {3, 1, 11, 8}},   // odd size from even and odd corners
    {9, 7, 5, 7, {8, 0, 9, 7}, {0, 0, 1, 7}},       // one column at an odd right edge
    {9, 7, 9, 5, {0, 6, 9, 7}, {0, 4, 9, 5}},       // one row at an odd bottom edge
    {9, 9, 6, 6, {7, 7, 9, 9}, {4, 4, 6, 6}},       // 2 x 2 from an odd corner at odd edges
    {16, 12, 14, 10, {4, 2, 14, 10}, {2, 2, 12, 10}},  // even throughout
    {16, 12, 14, 10, {3, 3, 12, 10}, {5, 1, 14, 8}},   // odd corners inside even images
};

TEST(ImageMatrixLinearBlendBounds, StaysInsideEveryImageForEveryFormatDirectionAndDestination) {
  HeapLeakCheck leaks;
  for (uint32_t f : kFormats)
    for (uint32_t dir = 0; dir <= 5; ++dir)
      for (size_t gi = 0; gi < sizeof(kGeometries) / sizeof(kGeometries[0]); ++gi)
        for (int pad : {0, 1})
          for (Into into : {Into::kViewA, Into::kViewB, Into::kSeparate}) {
            const Geometry& g = kGeometries[gi];
            // A view of an odd column of this format starts one byte before the blend's group.
            const ImageRect& vr = into == Into::kViewA ? g.ra : g.rb;
            if (f == 0x509 && into != Into::kSeparate && (vr.left & 1)) continue;
            SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << f << std::dec << " dir " << dir << " geometry "
                                            << gi << " pad " << pad << " into " << static_cast<int>(into));
            RunCase(f, dir, g, pad, into);
            if (HasFatalFailure()) return;
          }
}

// A destination the call shapes holds only what its layout has; the block's guards stay intact.
TEST(ImageMatrixLinearBlendBounds, CreatedDestinationsAtOddEdges) {
  for (uint32_t f : {0x601u, 0x603u, 0x602u, 0x801u, 0x802u, 0x803u})
    for (uint32_t dir : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " dir " << dir);
      HeapLeakCheck leaks;
      ExactImage a(f, 13, 9, 0, 1), b(f, 11, 7, 0, 2);
      const ImageRect ra{6, 4, 13, 9}, rb{0, 0, 7, 5};
      ImageMatrix d{};
      d.format = f;
      ASSERT_EQ(NLS_MPL_LinearBlend(&a.m, &b.m, &ra, &rb, &d, dir, 1, nullptr), 0);
      ASSERT_NE(d.plane[0], nullptr);
      const bool horizontal = dir == 0;
      for (int k = 0; k < static_cast<int>(a.planes.size()); ++k) {
        const Span sa = PlaneSpan(f, k, ra), sb = PlaneSpan(f, k, rb);
        const int n = std::min(sa.bytes, sb.bytes), m = std::min(sa.rows, sb.rows);
        const int nw = std::min({n, OwnBytes(a.m, k) - sa.col, OwnBytes(b.m, k) - sb.col, OwnBytes(d, k)});
        const int mw = std::min({m, OwnRows(a.m, k) - sa.row, OwnRows(b.m, k) - sb.row, OwnRows(d, k)});
        for (int y = 0; y < mw; ++y) {
          const uint8_t* pa = a.planes[k].data() + static_cast<size_t>(sa.row + y) * a.m.pitch[k] + sa.col;
          const uint8_t* pb = b.planes[k].data() + static_cast<size_t>(sb.row + y) * b.m.pitch[k] + sb.col;
          for (int x = 0; x < nw; ++x)
            ASSERT_EQ(d.plane[k][static_cast<size_t>(y) * d.pitch[k] + x], Model(f, k, horizontal, false, pa, pb, x, y, n, m))
                << k << " " << x << "," << y;
        }
      }
      NLS_MPL_ReleasePixelBuffer(&d, nullptr);
    }
}

}  // namespace

namespace {

// Both blends, each image in turn with one plane null, or with a pitch that cannot hold its
// row (one byte short, negative, the most negative): refused with 2, nothing written, no
// block left behind. Includes 0 x 60 images with a null chroma plane and an I444 pitch of
// INT32_MIN.
TEST(BlendInputs, MissingPlanesAndShortPitchesAreRefusedOnEveryImage) {
  struct Format {
    uint32_t f;
    bool path;  // the seam blend takes it as well
  };
  const Format formats[] = {{0x601, true}, {0x603, true}, {0x604, false}, {0x801, true}, {0x803, false}, {0x501, false}};
  enum Change { kNull, kShort, kNegative, kMin };
  HeapLeakCheck leaks;
  for (const Format& fm : formats)
    for (int size = 0; size < 2; ++size) {
      const int w = size ? 32 : 0, h = 60;
      const ImageRect r{0, 0, w, h};
      for (int blend = 0; blend < (fm.path ? 2 : 1); ++blend)
        for (int who = 0; who < 3; ++who) {
          const int planes = static_cast<int>(ReferenceShapes(fm.f, 4, 4).size());
          for (int k = 0; k < planes; ++k)
            for (Change ch : {kNull, kShort, kNegative, kMin}) {
              if (w == 0 && ch != kNull) continue;  // an empty row has no pitch to fall short of
              ExactImage a(fm.f, w, h, 0, 1), b(fm.f, w, h, 0, 2), d(fm.f, w, h, 0, 3);
              ExactImage* img[] = {&a, &b, &d};
              ImageMatrix& m = img[who]->m;
              const std::vector<uint8_t> before = d.planes[k];
              if (ch == kNull) m.plane[k] = nullptr;
              if (ch == kShort) m.pitch[k] -= 1;
              if (ch == kNegative) m.pitch[k] = -m.pitch[k];
              if (ch == kMin) m.pitch[k] = INT32_MIN;
              SCOPED_TRACE(testing::Message() << std::hex << "0x" << fm.f << std::dec << " " << w << "x" << h
                                              << (blend ? " path" : " linear") << " image " << who << " plane " << k
                                              << " change " << ch);
              const int rc = blend ? NLS_MPL_PathBlend(&a.m, &b.m, &r, &r, &d.m, 0, nullptr, 0, nullptr)
                                   : NLS_MPL_LinearBlend(&a.m, &b.m, &r, &r, &d.m, 0, 0, nullptr);
              EXPECT_EQ(rc, RES_INVALID_ARG);
              EXPECT_EQ(d.planes[k], before);
            }
        }
    }
}

}  // namespace
