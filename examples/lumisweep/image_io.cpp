/*
 * Moves pictures between files, memory and YUV frames, with packed RGB as the common form.
 * ReadImage collects a file's bytes under a size cap and passes them to DecodeImage, which picks
 * the decoder from the leading bytes and empties the output on failure. Errors inside libjpeg and
 * libpng come back by longjmp, so the readers and writers set a jump point that releases the
 * library's structures before returning false. RgbToNv21 and YuvToRgb apply the same colour
 * equations in opposite directions.
 */
#include "image_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace cli {

namespace {

// Limits first, then rounds by adding a half before truncation: 99.6 becomes 100, and 255 becomes
// 255.5 and still fits the byte.
uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// mgr has to stay the first member: libjpeg holds a pointer to it, and the handlers cast that
// pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's own handler calls exit(): every error comes back here instead.
[[noreturn]] void JpegFail(j_common_ptr info) {
  JpegError* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  // Lands at the setjmp of ReadJpeg or WriteJpeg, which must still be running.
  std::longjmp(err->jump, 1);
}

// A corrupt or truncated stream only draws a warning (and grey rows) in libjpeg: reading
// takes that as the error it is. Trace messages stay quiet.
void JpegMessage(j_common_ptr info, int level) {
  // Warnings have level -1, trace messages 0 and up.
  if (level < 0) JpegFail(info);
}

// Progressive files can hold any number of scans, each a full pass over the coefficients.
void JpegProgress(j_common_ptr info) {
  if (info->is_decompressor) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(info);
    // Scan 200 still passes, 201 stops. The hook has no way to return an error, so it fills the
    // message and jumps as JpegFail does.
    if (d->input_scan_number > 200) {
      JpegError* err = reinterpret_cast<JpegError*>(info->err);
      std::snprintf(err->message, sizeof err->message, "more than 200 scans");
      std::longjmp(err->jump, 1);
    }
  }
}

std::string SizeText(uint64_t w, uint64_t h, uint64_t limit) {
  return "image of " + std::to_string(w) + "x" + std::to_string(h) + " pixels is above the limit of " +
         std::to_string(limit) + " pixels";
}

// Reads the whole file into a buffer first, so the decoders never see a file that changes
// under them and a truncated file is known by its length.
bool ReadJpeg(const std::vector<uint8_t>& data, uint64_t maxPixels, Rgb* out, std::string* error) {
  jpeg_decompress_struct info;
  JpegError err;
  jpeg_progress_mgr progress{};
  // Fills in the library's default handlers, so the replacements have to come after it.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegMessage;
  err.message[0] = '\0';
  // Set before the first call that can fail. libjpeg errors below resume here with a nonzero
  // value, and the pixels decoded so far are thrown away.
  if (setjmp(err.jump)) {
    *error = std::string("corrupt or truncated JPEG: ") + err.message;
    jpeg_destroy_decompress(&info);
    out->width = out->height = 0;
    out->pixels.clear();
    return false;
  }
  jpeg_create_decompress(&info);
  progress.progress_monitor = JpegProgress;
  info.progress = &progress;
  // The source reads straight from data without a copy, so data must outlive the decoding.
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  // The header's size decides before anything of the image's size is allocated.
  if (uint64_t{info.image_width} * info.image_height > maxPixels) {
    *error = SizeText(info.image_width, info.image_height, maxPixels);
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Must stand between reading the header, which picks a default, and starting the decoder. It
  // gives gray files three bytes per pixel too, the row size allocated below.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->pixels.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  while (info.output_scanline < info.output_height) {
    // Decodes directly into the picture's row. The library advances output_scanline, which ends
    // the loop.
    JSAMPROW row = out->at(0, static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Reads on to the end marker, so a file cut after its last row still draws the warning that
  // counts as an error.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Serves as both the error pointer and the read pointer of libpng: the message goes out through it
// and the bytes come in. at never passes the end of data.
struct PngSource {
  const std::vector<uint8_t>* data;
  size_t at;
  char message[200];
};

[[noreturn]] void PngFail(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  // Copies the text, cut to 199 characters, because the jump leaves the caller only this struct to
  // read it from.
  std::snprintf(src->message, sizeof src->message, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

// Warnings are dropped here, unlike in the JPEG reader.
void PngWarn(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep dst, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with the bytes left instead of adding n to at, so a huge n can't wrap around.
  // png_error does not return, so the copy runs only when the bytes are there.
  if (n > src->data->size() - src->at) png_error(png, "file ends early");
  std::memcpy(dst, src->data->data() + src->at, n);
  src->at += n;
}

bool ReadPng(const std::vector<uint8_t>& data, uint64_t maxPixels, Rgb* out, std::string* error) {
  PngSource src{&data, 0, {0}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngFail, PngWarn);
  // One null check covers both allocations; the destroy call accepts a null png.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  // Declared before setjmp, so a jump does not leave its scope and the vector is freed on the
  // normal return.
  std::vector<png_bytep> rows;
  // Changed between setjmp and longjmp: without volatile its value after the jump would be
  // indeterminate.
  volatile bool tooLarge = false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (!tooLarge) *error = std::string("corrupt or truncated PNG: ") + src.message;
    out->width = out->height = 0;
    out->pixels.clear();
    return false;
  }
  png_set_read_fn(png, &src, PngRead);
  png_read_info(png, info);
  const uint64_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // PNG sizes stay below 2^31, so the product fits 64 bits.
  if (w * h > maxPixels) {
    *error = SizeText(w, h, maxPixels);
    // Set before png_error, which jumps: it keeps the size message from being replaced by the
    // corruption text.
    tooLarge = true;
    png_error(png, "too large");
  }
  // Everything becomes 8-bit RGB: palettes expanded, gray widened, alpha dropped.
  png_set_expand(png);
  // These requests only register conversions; png_read_update_info below puts them into effect, so
  // they must all precede it.
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  // Lets png_read_image run the passes of an interlaced file itself.
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below are w * 3 bytes apart; a longer row would run into the next one and
  // past the buffer at the end.
  if (png_get_rowbytes(png, info) != w * 3) png_error(png, "unexpected pixel layout");
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->pixels.assign(static_cast<size_t>(w * h * 3), 0);
  rows.resize(static_cast<size_t>(h));
  // Taken after the assign, since resizing pixels would leave these pointers dangling.
  for (int y = 0; y < out->height; ++y) rows[static_cast<size_t>(y)] = out->at(0, y);
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels up to the end chunk, so a file cut behind its image data
  // fails as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool DecodeImage(const std::vector<uint8_t>& data, uint64_t maxPixels, Rgb* out, std::string* error) {
  bool ok = false;
  // The length is tested before the bytes are looked at, so short or empty input falls through to
  // the last branch.
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    ok = ReadJpeg(data, maxPixels, out, error);
  } else if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) {
    ok = ReadPng(data, maxPixels, out, error);
  } else {
    *error = "neither a JPEG nor a PNG file";
  }
  // RgbToNv21 rounds sizes down to even, so a side of 1 would become 0 there.
  if (ok && (out->width < 2 || out->height < 2)) {
    *error = "image too small";
    ok = false;
  }
  if (!ok) *out = Rgb{};  // never half an image
  return ok;
}

// Failures before decoding leave *out as it was; from DecodeImage on, a failure empties it.
bool ReadImage(const std::string& path, Rgb* out, std::string* error, uint64_t maxPixels) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  // The compressed data of an image within the limit is smaller than its pixels (with room for
  // metadata): a larger file is refused before it is read.
  const uint64_t cap = maxPixels * 4 + (uint64_t{64} << 20);
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Tested before the insert, so the buffer stays within the cap. With the default limit that is
    // 400,000,000 + 67,108,864 = 467,108,864 bytes.
    if (data.size() + got > cap) {
      std::fclose(f);
      *error = "file too large for the pixel limit";
      return false;
    }
    data.insert(data.end(), chunk, chunk + got);
  }
  // fread returns 0 at the end and on an error alike; ferror tells them apart and must be asked
  // before the file is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *error = "read error";
    return false;
  }
  return DecodeImage(data, maxPixels, out, error);
}

// Opening empties an existing file, so after a later failure path holds whatever had been written
// by then.
bool WriteJpeg(const std::string& path, const Rgb& image, int quality, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    *error = err.message;
    jpeg_destroy_compress(&info);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so the input fields come first; it also sets a
  // default quality, so the caller's quality comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The library's row type lacks const, but compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(image.at(0, static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Closing flushes the last buffered bytes, so a full disk may show up only here.
  if (std::fclose(f) != 0) {
    *error = "write failed";
    return false;
  }
  return true;
}

bool WritePng(const std::string& path, const Rgb& image, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // info is tested first, so the jump buffer is touched only when png exists. Later libpng errors
  // return to this same branch.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::fclose(f);
    *error = "PNG write failed";
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) png_write_row(png, image.at(0, y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) {
    *error = "write failed";
    return false;
  }
  return true;
}

// Lays out w * h luma bytes, then half as many of chroma: 4x2 takes 12 bytes with chroma at offset
// 8. The planes point into pixels, so resizing that vector invalidates them, and a copied Nv21
// still points into the original's buffer.
void Nv21::Allocate(int width, int height) {
  pixels.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
  image = ImageMatrix{};
  image.format = PIXFMT_NV21;
  image.width = width;
  image.height = height;
  image.plane[0] = pixels.data();
  image.plane[1] = pixels.data() + static_cast<size_t>(width) * height;
  image.pitch[0] = image.pitch[1] = width;
}

void RgbToNv21(const Rgb& rgb, Nv21* out) {
  // Clears the lowest bit: 37x21 becomes 36x20, and the last column and row are dropped.
  const int w = rgb.width & ~1, h = rgb.height & ~1;
  out->Allocate(w, h);
  uint8_t* y = out->image.plane[0];
  uint8_t* vu = out->image.plane[1];
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = Clamp(Luma(rgb.at(c, r)));
  for (int r = 0; r < h; r += 2)
    for (int c = 0; c < w; c += 2) {
      double cb = 0, cr = 0;
      for (int k = 0; k < 4; ++k) {
        // k walks the 2x2 block: its low bit is the column offset, its high bit the row offset.
        const uint8_t* p = rgb.at(c + (k & 1), r + (k >> 1));
        cb += -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
        cr += 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
      }
      // A chroma row is w bytes for two picture rows, so the even c is also the pair's byte
      // offset. V goes first. Solid red gives Y 76, V 255 and U 85.
      uint8_t* dst = vu + static_cast<size_t>(r / 2) * w + c;
      dst[0] = Clamp(128 + cr / 4);
      dst[1] = Clamp(128 + cb / 4);
    }
}

// Checks just the first plane; the others that the format uses must be set by the caller. An
// unknown format fails at the first pixel, when *out is already sized and black.
bool YuvToRgb(const ImageMatrix& m, Rgb* out) {
  if (m.width < 1 || m.height < 1 || !m.plane[0]) return false;
  out->width = m.width;
  out->height = m.height;
  out->pixels.assign(static_cast<size_t>(m.width) * m.height * 3, 0);
  for (int r = 0; r < m.height; ++r) {
    for (int c = 0; c < m.width; ++c) {
      // Chroma 128 is neutral, so the gray format, which sets Y alone, comes out with R = G = B.
      int Y = 0, U = 128, V = 128;
      const uint8_t* row0 = m.plane[0] + static_cast<size_t>(r) * m.pitch[0];
      switch (m.format) {
        case PIXFMT_NV21:
        case PIXFMT_NV12: {
          Y = row0[c];
          // Two columns share a pair: columns 4 and 5 both read bytes 4 and 5.
          const uint8_t* p = m.plane[1] + static_cast<size_t>(r / 2) * m.pitch[1] + (c & ~1);
          V = m.format == PIXFMT_NV21 ? p[0] : p[1];
          U = m.format == PIXFMT_NV21 ? p[1] : p[0];
          break;
        }
        case PIXFMT_I420:
        case PIXFMT_YV12: {
          Y = row0[c];
          // The two formats differ in which chroma plane comes first, so plane and pitch are
          // swapped together.
          const uint8_t* pu = m.plane[m.format == PIXFMT_I420 ? 1 : 2];
          const uint8_t* pv = m.plane[m.format == PIXFMT_I420 ? 2 : 1];
          const int pu_pitch = m.pitch[m.format == PIXFMT_I420 ? 1 : 2];
          const int pv_pitch = m.pitch[m.format == PIXFMT_I420 ? 2 : 1];
          U = pu[static_cast<size_t>(r / 2) * pu_pitch + c / 2];
          V = pv[static_cast<size_t>(r / 2) * pv_pitch + c / 2];
          break;
        }
        case PIXFMT_YUYV:
        case PIXFMT_YVYU:
        case PIXFMT_UYVY:
        case PIXFMT_VYUY: {
          // Four bytes carry two pixels. For column 5, g starts at byte 8; in YUYV its Y is g[2]
          // with chroma in g[1] and g[3], in UYVY its Y is g[3] with chroma in g[0] and g[2].
          const uint8_t* g = row0 + (c & ~1) * 2;
          const int yo = (m.format == PIXFMT_UYVY || m.format == PIXFMT_VYUY) ? 1 : 0;
          Y = g[yo + 2 * (c & 1)];
          const int a = g[1 - yo], b = g[3 - yo];
          const bool uFirst = m.format == PIXFMT_YUYV || m.format == PIXFMT_UYVY;
          U = uFirst ? a : b;
          V = uFirst ? b : a;
          break;
        }
        case PIXFMT_GRAY:
          Y = row0[c];
          break;
        default:
          return false;
      }
      uint8_t* p = out->at(c, r);
      p[0] = Clamp(Y + 1.402 * (V - 128));
      p[1] = Clamp(Y - 0.344136 * (U - 128) - 0.714136 * (V - 128));
      p[2] = Clamp(Y + 1.772 * (U - 128));
    }
  }
  return true;
}

}  // namespace cli
