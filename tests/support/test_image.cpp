/*
 * Builds images from a layout table of its own, surrounds the pixel data with guard bytes, and
 * reads, writes or compares samples one pixel at a time. The plane shapes and pitches set every
 * later size: allocation, fills, snapshots and guard offsets all use pitch times rows.
 * Single-pixel access works from the format code in the matrix instead, so those offsets have to
 * agree with the shape table. The accessors check no bounds; the coordinates must lie inside the
 * image.
 */
#include "test_image.h"

#include <gtest/gtest.h>

#include <random>

namespace lumitest {

bool VFirst(uint32_t f) {
  switch (f) {
    case 0x605: case 0x606: case 0x607: case 0x608: case 0x802:
    case 0x502: case 0x504: case 0x506: case 0x508:
      return true;
    default:
      return false;
  }
}

std::vector<PlaneShape> ReferenceShapes(uint32_t f, int32_t w, int32_t h) {
  switch (f) {
    case 0x101: case 0x105: return {{2 * w, h}};
    case 0x201: case 0x204: return {{3 * w, h}};
    case 0x301: case 0x302: case 0x303: case 0x304: case 0x305: return {{4 * w, h}};
    case 0x501: case 0x502: case 0x503: case 0x504: case 0x505:
    case 0x506: case 0x507: case 0x508: case 0x509: return {{2 * w, h}};
    case 0x601: case 0x605: return {{w, h}, {w >> 1, h >> 1}, {w >> 1, h >> 1}};
    case 0x602: case 0x606: return {{w, h}, {w, h >> 1}, {w, h >> 1}};
    case 0x603: case 0x607: return {{w, h}, {w >> 1, h}, {w >> 1, h}};
    case 0x604: case 0x608: return {{w, h}, {w, h}, {w, h}};
    case 0x701: return {{w, h}};
    case 0x801: case 0x802: return {{w, h}, {w, h >> 1}};
    case 0x803: case 0x804: return {{w, h}, {w, h}};
    case 0xC01: return {{w, 2 * h}};  // tiles: 2 bytes per pixel in one run
    default: return {};
  }
}

// A format that ReferenceShapes does not know gets no planes, so the fills and Snapshot then touch
// nothing.
TestImage::TestImage(uint32_t format, int32_t width, int32_t height, int32_t pad, bool contiguous,
                     Pitches pitches) {
  m_.format = format;
  m_.width = width;
  m_.height = height;
  shapes_ = ReferenceShapes(format, width, height);
  std::vector<int32_t> pitch(shapes_.size());
  for (size_t k = 0; k < shapes_.size(); ++k) pitch[k] = shapes_[k].bytes + pad;
  // Here pad reaches the chroma only through pitch 0: 0x601 at width 100 with pad 28 has a luma
  // pitch of 128, so both chroma pitches become 64 for 50 bytes of samples.
  if (pitches == Pitches::kFromLuma) {
    const bool half = format == 0x601 || format == 0x605 || format == 0x603 || format == 0x607;
    for (size_t k = 1; k < shapes_.size(); ++k) pitch[k] = half ? pitch[0] / 2 : pitch[0];
  }
  if (contiguous) {
    size_t total = 0;
    for (size_t k = 0; k < shapes_.size(); ++k) total += static_cast<size_t>(pitch[k]) * shapes_[k].rows;
    // The whole buffer starts as guard bytes. The fill at the end of the constructor overwrites
    // just the planes, which leaves a run of kGuard bytes on either side.
    storage_.emplace_back(kGuard + total + kGuard, kGuardByte);
    size_t off = kGuard;
    for (size_t k = 0; k < shapes_.size(); ++k) {
      m_.plane[k] = storage_[0].data() + off;
      m_.pitch[k] = pitch[k];
      off += static_cast<size_t>(m_.pitch[k]) * shapes_[k].rows;
    }
    guards_.push_back({0, 0});
    guards_.push_back({0, off});
  } else {
    for (size_t k = 0; k < shapes_.size(); ++k) {
      size_t bytes = static_cast<size_t>(pitch[k]) * shapes_[k].rows;
      storage_.emplace_back(kGuard + bytes + kGuard, kGuardByte);
      // Later emplace_back calls may move the inner vectors, but a moved vector keeps its buffer,
      // so plane pointers taken earlier stay valid.
      m_.plane[k] = storage_.back().data() + kGuard;
      m_.pitch[k] = pitch[k];
      guards_.push_back({static_cast<int>(k), 0});
      guards_.push_back({static_cast<int>(k), kGuard + bytes});
    }
  }
  FillConstant(0);
}

// The result can be dropped because GuardsIntact records the test failure itself.
TestImage::~TestImage() { GuardsIntact(); }

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// platform.
void TestImage::FillRandom(uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t k = 0; k < shapes_.size(); ++k) {
    size_t bytes = static_cast<size_t>(m_.pitch[k]) * shapes_[k].rows;
    for (size_t i = 0; i < bytes; ++i) m_.plane[k][i] = static_cast<uint8_t>(rng() >> 24);
  }
}

void TestImage::FillConstant(uint8_t value) {
  for (size_t k = 0; k < shapes_.size(); ++k)
    std::fill_n(m_.plane[k], static_cast<size_t>(m_.pitch[k]) * shapes_[k].rows, value);
}

// Stops at the first damaged byte, so a long overrun gives one failure and not one for each byte.
bool TestImage::GuardsIntact() const {
  for (auto& g : guards_) {
    const auto& buf = storage_[g.first];
    for (size_t i = 0; i < static_cast<size_t>(kGuard); ++i) {
      if (buf[g.second + i] != kGuardByte) {
        ADD_FAILURE() << "guard byte " << i << " of run at " << g.second << " overwritten (format 0x" << std::hex
                      << m_.format << std::dec << " " << m_.width << "x" << m_.height << ")";
        return false;
      }
    }
  }
  return true;
}

const uint8_t* RowPtr(const ImageMatrix& m, int plane, int32_t row) {
  return m.plane[plane] + static_cast<ptrdiff_t>(row) * m.pitch[plane];
}

namespace {

// Tiles are 16 x 16 pixels and take 512 bytes, 256 of luma and then 256 of chroma, stored row by
// row across the image. At width 64 there are 4 tiles in a row, so pixel (17, 18) is in tile 5 at
// 5 * 512 + 2 * 16 + 1 = 2593. The pitch plays no part, and the width has to be a multiple of 16.
size_t TileOffset(const ImageMatrix& m, int32_t x, int32_t y) {
  int32_t tiles = m.width / 16;
  return static_cast<size_t>(((y / 16) * tiles + x / 16) * 512 + (y % 16) * 16 + x % 16);
}

// Byte offsets of the two luma bytes and the two chroma bytes inside a packed group.
void PackedBytes(uint32_t f, int luma[2], int chroma[2]) {
  switch (f) {
    case 0x501: case 0x502: case 0x505: case 0x506:
      luma[0] = 0, luma[1] = 2, chroma[0] = 1, chroma[1] = 3;
      return;
    case 0x503: case 0x504: case 0x507: case 0x508:
      luma[0] = 1, luma[1] = 3, chroma[0] = 0, chroma[1] = 2;
      return;
    default:  // 0x509
      luma[0] = 0, luma[1] = 1, chroma[0] = 2, chroma[1] = 3;
      return;
  }
}

}  // namespace

namespace {

size_t LumaOffset(const ImageMatrix& m, int32_t x, int32_t y) {
  const uint32_t f = m.format;
  if (f >= 0x501 && f <= 0x509) {
    int luma[2], chroma[2];
    PackedBytes(f, luma, chroma);
    // Two pixels share a group of four bytes: for 0x503, x = 5 is the second pixel of group 2, at
    // byte 2 * 4 + 3 = 11 of the row.
    return static_cast<size_t>(y) * m.pitch[0] + (x / 2) * 4 + luma[x % 2];
  }
  if (f == 0xC01) return TileOffset(m, x, y);
  return static_cast<size_t>(y) * m.pitch[0] + x;
}

}  // namespace

uint8_t LumaAt(const ImageMatrix& m, int32_t x, int32_t y) { return m.plane[0][LumaOffset(m, x, y)]; }

void SetLumaAt(ImageMatrix& m, int32_t x, int32_t y, uint8_t value) { m.plane[0][LumaOffset(m, x, y)] = value; }

std::vector<uint8_t> TestImage::Snapshot() const {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < shapes_.size(); ++k)
    out.insert(out.end(), m_.plane[k], m_.plane[k] + static_cast<size_t>(m_.pitch[k]) * shapes_[k].rows);
  return out;
}

void ChromaAt(const ImageMatrix& m, int32_t x, int32_t y, uint8_t out[2]) {
  const uint32_t f = m.format;
  if (f >= 0x501 && f <= 0x509) {
    int luma[2], chroma[2];
    PackedBytes(f, luma, chroma);
    const uint8_t* g = RowPtr(m, 0, y) + (x / 2) * 4;
    out[0] = g[chroma[0]];
    out[1] = g[chroma[1]];
    return;
  }
  if (f == 0xC01) {
    // Chroma has a row for each luma row and a byte pair for two columns, so x is rounded down to
    // even: pixels 2 and 3 both read bytes 2 and 3 of the chroma row.
    size_t o = TileOffset(m, x & ~1, y) + 256;
    out[0] = m.plane[0][o];
    out[1] = m.plane[0][o + 1];
    return;
  }
  if (f >= 0x801 && f <= 0x804) {
    int32_t row = (f == 0x801 || f == 0x802) ? y / 2 : y;
    const uint8_t* p = RowPtr(m, 1, row) + (x & ~1);
    out[0] = p[0];
    out[1] = p[1];
    return;
  }
  bool half_w = f == 0x601 || f == 0x605 || f == 0x603 || f == 0x607;
  bool half_h = f == 0x601 || f == 0x605 || f == 0x602 || f == 0x606;
  int32_t cx = half_w ? x / 2 : x, cy = half_h ? y / 2 : y;
  out[0] = RowPtr(m, 1, cy)[cx];
  out[1] = RowPtr(m, 2, cy)[cx];
}

void UVAt(const ImageMatrix& m, int32_t x, int32_t y, uint8_t* u, uint8_t* v) {
  uint8_t c[2];
  ChromaAt(m, x, y, c);
  bool vf = VFirst(m.format);
  *u = vf ? c[1] : c[0];
  *v = vf ? c[0] : c[1];
}

void ChromaBlock(uint32_t f, int* bx, int* by) {
  *bx = (f == 0x602 || f == 0x606 || f == 0x604 || f == 0x608 || f == 0x701) ? 1 : 2;
  *by = (f == 0x601 || f == 0x605 || f == 0x602 || f == 0x606 || f == 0x801 || f == 0x802) ? 2 : 1;
}

int CompareAreas(const ImageMatrix& a, int32_t ax, int32_t ay, const ImageMatrix& b, int32_t bx, int32_t by,
                 int32_t w, int32_t h) {
  int diffs = 0;
  auto report = [&](const char* what, int32_t x, int32_t y, int va, int vb) {
    // Every difference is counted, but only the first five are printed, so that a wholly wrong
    // image does not flood the log.
    if (++diffs <= 5)
      ADD_FAILURE() << what << " differs at area pixel (" << x << "," << y << "): " << va << " vs " << vb;
  };
  int cbx, cby;
  // The block size comes from a alone, so b must share chroma the same way unless one of the two
  // is gray.
  ChromaBlock(a.format, &cbx, &cby);
  // Areas whose origins sit differently in their chroma blocks have no samples in common.
  const bool chroma_aligned = ax % cbx == bx % cbx && ay % cby == by % cby;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int la = LumaAt(a, ax + x, ay + y), lb = LumaAt(b, bx + x, by + y);
      if (la != lb) report("luma", x, y, la, lb);
      if (a.format == 0x701 || b.format == 0x701 || !chroma_aligned) continue;
      // Only samples whose whole block lies inside both areas are comparable.
      auto whole = [&](int32_t ox, int32_t oy) {
        // With 2-wide blocks and an area starting at ox = 1, pixel x = 0 lies in the block from
        // column 0, which begins outside the area, so its chroma is skipped.
        int32_t x0 = (ox + x) / cbx * cbx, y0 = (oy + y) / cby * cby;
        return x0 >= ox && x0 + cbx <= ox + w && y0 >= oy && y0 + cby <= oy + h;
      };
      if (!whole(ax, ay) || !whole(bx, by)) continue;
      uint8_t ua, va, ub, vb;
      // Comparing U with U and V with V, not stored bytes, lets two formats that differ just in
      // chroma order match.
      UVAt(a, ax + x, ay + y, &ua, &va);
      UVAt(b, bx + x, by + y, &ub, &vb);
      if (ua != ub) report("U", x, y, ua, ub);
      if (va != vb) report("V", x, y, va, vb);
    }
  }
  if (diffs > 5) ADD_FAILURE() << diffs << " differences in all";
  return diffs;
}

}  // namespace lumitest
