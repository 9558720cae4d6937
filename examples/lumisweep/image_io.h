// Pictures of the command-line host: RGB images read from and written to JPEG and PNG files,
// and the conversions to and from the engine's YUV frames (full-range BT.601, as JPEG uses).
#ifndef LUMISWEEP_CLI_IMAGE_IO_H
#define LUMISWEEP_CLI_IMAGE_IO_H

#include <cstdint>
#include <string>
#include <vector>

#include "lumi_types.h"

namespace cli {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // R, G, B per pixel, rows without padding
  uint8_t* at(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* at(int x, int y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// The default pixel limit of a read image: 100 megapixels.
constexpr uint64_t kDefaultMaxPixels = 100000000;

// Reads a JPEG or PNG file (by its first bytes); false with a message in error. An image whose
// header claims more than maxPixels pixels is refused before its pixels are allocated; a
// truncated or corrupt file is an error, never a partial image.
bool ReadImage(const std::string& path, Rgb* out, std::string* error, uint64_t maxPixels = kDefaultMaxPixels);
// The same from bytes in memory.
bool DecodeImage(const std::vector<uint8_t>& data, uint64_t maxPixels, Rgb* out, std::string* error);
bool WriteJpeg(const std::string& path, const Rgb& image, int quality, std::string* error);
bool WritePng(const std::string& path, const Rgb& image, std::string* error);

// An NV21 frame owned by the host, with its record.
struct Nv21 {
  std::vector<uint8_t> pixels;
  ImageMatrix image{};
  void Allocate(int width, int height);
};

// RGB to NV21 (even sizes; chroma averaged over each 2x2 block).
void RgbToNv21(const Rgb& rgb, Nv21* out);
// Any YUV image of the engine (NV21, NV12, I420, YV12, YUYV family) or gray to RGB; false
// for a format it does not know.
bool YuvToRgb(const ImageMatrix& image, Rgb* out);
// Full-range luma of an RGB pixel.
inline double Luma(const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

}  // namespace cli

#endif
