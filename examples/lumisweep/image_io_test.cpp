// The host's image reader: round trips through its writers, every truncation of a file refused,
// and the pixel limit taken from the header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_io.h"

namespace {

// Red follows x and green follows y, so swapped axes or channels change the picture. Both sides
// must be above 1, because the ramps divide by w - 1 and h - 1.
cli::Rgb Gradient(int w, int h) {
  cli::Rgb img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>(128 + (x - y) / 4);
    }
  return img;
}

// mkstemp picks an unused name; its file is removed at once, since the tests write to that name
// plus the extension. The destructor deletes the extended file.
struct TempFile {
  explicit TempFile(const char* ext) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/image_io_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    std::remove(name);
    path = std::string(name) + ext;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b;
    FILE* f = std::fopen(path.c_str(), "rb");
    // An unreadable file gives an empty vector, which the callers' later checks turn into a
    // failure.
    if (!f) return b;
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return b;
  }
  std::string path;
};

struct Format {
  const char* ext;
  bool jpeg;
};

class ImageIo : public testing::TestWithParam<Format> {
 protected:
  // The bytes are read before file goes out of scope and deletes itself. EXPECT is used because
  // ASSERT can't leave a function that returns a value.
  std::vector<uint8_t> Encode(const cli::Rgb& img) {
    TempFile file(GetParam().ext);
    std::string error;
    const bool ok = GetParam().jpeg ? cli::WriteJpeg(file.path, img, 95, &error) : cli::WritePng(file.path, img, &error);
    EXPECT_TRUE(ok) << error;
    return file.Bytes();
  }
};

TEST_P(ImageIo, RoundTripKeepsTheImage) {
  // Odd sizes make partial JPEG blocks and rows of 111 bytes, so an assumed row padding would
  // show.
  const cli::Rgb img = Gradient(37, 21);
  TempFile file(GetParam().ext);
  std::string error;
  ASSERT_TRUE(GetParam().jpeg ? cli::WriteJpeg(file.path, img, 95, &error) : cli::WritePng(file.path, img, &error));
  cli::Rgb back;
  ASSERT_TRUE(cli::ReadImage(file.path, &back, &error)) << error;
  ASSERT_EQ(back.width, img.width);
  ASSERT_EQ(back.height, img.height);
  ASSERT_EQ(back.pixels.size(), img.pixels.size());
  double diff = 0;
  for (size_t i = 0; i < img.pixels.size(); ++i) diff += std::abs(int{back.pixels[i]} - int{img.pixels[i]});
  // PNG is lossless; JPEG at quality 95 stays within a few levels on a smooth image.
  EXPECT_LE(diff / img.pixels.size(), GetParam().jpeg ? 3.0 : 0.0);
}

// A file cut anywhere is an error that says so, never a partial image.
TEST_P(ImageIo, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = Encode(Gradient(40, 24));
  ASSERT_GT(whole.size(), 100u);
  cli::Rgb img;
  std::string error;
  ASSERT_TRUE(cli::DecodeImage(whole, cli::kDefaultMaxPixels, &img, &error)) << error;
  // Starts at the empty file and includes cuts inside the signature, which end in the
  // unknown-format branch. img holds the whole picture at first, so the size checks also show that
  // a failure clears old content.
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // Cleared so that a message left from the previous cut can't satisfy the check.
    error.clear();
    EXPECT_FALSE(cli::DecodeImage(cut, cli::kDefaultMaxPixels, &img, &error)) << n;
    EXPECT_FALSE(error.empty()) << n;
    EXPECT_TRUE(img.pixels.empty() && img.width == 0) << n;
  }
}

// The limit holds from the header: at the limit the image reads, one pixel under it is refused.
TEST_P(ImageIo, PixelLimitComesFromTheHeader) {
  const std::vector<uint8_t> bytes = Encode(Gradient(30, 20));
  cli::Rgb img;
  std::string error;
  // 30 x 20 is exactly 600 pixels, so these two calls test both sides of the limit.
  EXPECT_TRUE(cli::DecodeImage(bytes, 600, &img, &error)) << error;
  EXPECT_FALSE(cli::DecodeImage(bytes, 599, &img, &error));
  EXPECT_NE(error.find("30x20 pixels is above the limit of 599"), std::string::npos) << error;
  EXPECT_TRUE(img.pixels.empty());
}

// Runs the tests above once per format; the lambda puts Jpeg or Png into their names.
INSTANTIATE_TEST_SUITE_P(Formats, ImageIo, testing::Values(Format{".jpg", true}, Format{".png", false}),
                         [](const testing::TestParamInfo<Format>& p) { return p.param.jpeg ? "Jpeg" : "Png"; });

TEST(ImageIoRead, MissingAndForeignFilesAreErrors) {
  cli::Rgb img;
  std::string error;
  EXPECT_FALSE(cli::ReadImage("/nonexistent/frame.jpg", &img, &error));
  EXPECT_FALSE(error.empty());
  // Eleven bytes are enough for both signature tests, so the content and not the length gets it
  // refused.
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_FALSE(cli::DecodeImage(text, cli::kDefaultMaxPixels, &img, &error));
  EXPECT_EQ(error, "neither a JPEG nor a PNG file");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
