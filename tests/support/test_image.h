// Test images built field by field, independently of the matrix library: any format,
// padded pitches, guard bytes around every plane (checked when the image goes away),
// seeded random content and a pixel accessor of their own.
#ifndef LUMI_TESTS_SUPPORT_TEST_IMAGE_H
#define LUMI_TESTS_SUPPORT_TEST_IMAGE_H

#include <cstdint>
#include <vector>

#include "lumi_types.h"

namespace lumitest {

// Row bytes and rows of each plane of a tight layout (odd 4:2:0 heights: height >> 1 chroma
// rows; half-width chroma: width >> 1 bytes, semi-planar chroma: width bytes).
struct PlaneShape {
  int32_t bytes;
  int32_t rows;
};
std::vector<PlaneShape> ReferenceShapes(uint32_t format, int32_t width, int32_t height);

// True for the formats whose plane 1 (or first chroma byte) holds V.
bool VFirst(uint32_t format);

class TestImage {
 public:
  static constexpr int kGuard = 32;
  static constexpr uint8_t kGuardByte = 0x5A;

  // How the chroma pitches are chosen: each plane its own row bytes plus the padding, or
  // derived from pitch 0 as the matrix library lays records out (half of it for half-width
  // planar chroma, all of it otherwise), which the scans and some kernels assume.
  enum class Pitches { kPerPlane, kFromLuma };

  // pad: extra bytes at the end of every row of plane 0 (and of every plane with kPerPlane).
  // contiguous: all planes in one allocation in plane order (guard bytes only after the last).
  TestImage(uint32_t format, int32_t width, int32_t height, int32_t pad = 0, bool contiguous = false,
            Pitches pitches = Pitches::kPerPlane);
  ~TestImage();
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  ImageMatrix* get() { return &m_; }
  const ImageMatrix* get() const { return &m_; }
  ImageMatrix& operator*() { return m_; }
  const ImageMatrix& matrix() const { return m_; }
  int planes() const { return static_cast<int>(shapes_.size()); }
  const PlaneShape& shape(int k) const { return shapes_[k]; }

  // Random bytes everywhere inside the planes, padding included.
  void FillRandom(uint32_t seed);
  void FillConstant(uint8_t value);
  // False (and a test failure) when a guard byte was overwritten.
  bool GuardsIntact() const;
  // Every byte of every plane row, padding included, in plane order.
  std::vector<uint8_t> Snapshot() const;

 private:
  ImageMatrix m_{};
  std::vector<PlaneShape> shapes_;
  std::vector<std::vector<uint8_t>> storage_;
  std::vector<std::pair<int, size_t>> guards_;  // storage index, offset of a guard run
};

// Byte accessors written from the format table, not from the library's code.
uint8_t LumaAt(const ImageMatrix& m, int32_t x, int32_t y);
void SetLumaAt(ImageMatrix& m, int32_t x, int32_t y, uint8_t value);
// The two chroma samples of pixel (x, y) in storage order (plane 1 then plane 2, or the
// pair's first then second byte, or the group's first then second chroma byte).
void ChromaAt(const ImageMatrix& m, int32_t x, int32_t y, uint8_t out[2]);
// U and V of pixel (x, y), whatever the storage order.
void UVAt(const ImageMatrix& m, int32_t x, int32_t y, uint8_t* u, uint8_t* v);

// Chroma block of a format: how many columns and rows share one chroma sample (1 x 1 for gray).
void ChromaBlock(uint32_t format, int* columns, int* rows);

// Adds a test failure for each pixel of a w x h area whose luma differs between a (from
// (ax, ay)) and b (from (bx, by)), and for each chroma sample whose block lies wholly inside
// both areas and differs (chroma only where both origins sit alike in their blocks). Returns the number of differences (the first few are reported).
int CompareAreas(const ImageMatrix& a, int32_t ax, int32_t ay, const ImageMatrix& b, int32_t bx, int32_t by,
                 int32_t w, int32_t h);

// Every byte of a plane row, for whole-row comparisons.
const uint8_t* RowPtr(const ImageMatrix& m, int plane, int32_t row);

}  // namespace lumitest

#endif
