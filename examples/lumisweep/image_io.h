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

// Reads a JPEG or PNG file (by its first bytes); false with a message in error.
bool ReadImage(const std::string& path, Rgb* out, std::string* error);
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
