// The command-line host's image reader on any bytes: JPEG and PNG headers and bodies, with a
// pixel limit the first byte picks (2^0 .. 2^24 pixels). Whatever the bytes, the reader returns
// an image within the limit whose pixels fill it exactly, or an error; never a crash, a leak, a
// read past the input or an allocation of what a header merely claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t limit = uint64_t{1} << (data[0] % 25);
  const std::vector<uint8_t> file(data + 1, data + size);
  cli::Rgb image;
  std::string error;
  if (cli::DecodeImage(file, limit, &image, &error)) {
    const uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (image.width < 2 || image.height < 2 || pixels > limit || image.pixels.size() != pixels * 3) std::abort();
  } else if (error.empty() || !image.pixels.empty()) {
    std::abort();  // a failure always says why and leaves no partial image
  }
  return 0;
}
