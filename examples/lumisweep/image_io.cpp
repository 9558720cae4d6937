#include "image_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace cli {

namespace {

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegFail(j_common_ptr info) {
  JpegError* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

bool ReadJpeg(FILE* f, Rgb* out, std::string* error) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    *error = err.message;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  out->pixels.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->at(0, static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool ReadPng(FILE* f, Rgb* out, std::string* error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = "not a readable PNG file";
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Everything becomes 8-bit RGB: palettes expanded, gray widened, alpha dropped.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  out->width = static_cast<int>(png_get_image_width(png, info));
  out->height = static_cast<int>(png_get_image_height(png, info));
  out->pixels.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  std::vector<png_bytep> rows(static_cast<size_t>(out->height));
  for (int y = 0; y < out->height; ++y) rows[static_cast<size_t>(y)] = out->at(0, y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool ReadImage(const std::string& path, Rgb* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  unsigned char magic[8] = {0};
  size_t got = std::fread(magic, 1, sizeof magic, f);
  std::rewind(f);
  bool ok = false;
  if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    ok = ReadJpeg(f, out, error);
  } else if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) {
    ok = ReadPng(f, out, error);
  } else {
    *error = "neither a JPEG nor a PNG file";
  }
  std::fclose(f);
  if (ok && (out->width < 2 || out->height < 2)) {
    *error = "image too small";
    ok = false;
  }
  return ok;
}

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
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.at(0, static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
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
        const uint8_t* p = rgb.at(c + (k & 1), r + (k >> 1));
        cb += -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
        cr += 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
      }
      uint8_t* dst = vu + static_cast<size_t>(r / 2) * w + c;
      dst[0] = Clamp(128 + cr / 4);
      dst[1] = Clamp(128 + cb / 4);
    }
}

bool YuvToRgb(const ImageMatrix& m, Rgb* out) {
  if (m.width < 1 || m.height < 1 || !m.plane[0]) return false;
  out->width = m.width;
  out->height = m.height;
  out->pixels.assign(static_cast<size_t>(m.width) * m.height * 3, 0);
  for (int r = 0; r < m.height; ++r) {
    for (int c = 0; c < m.width; ++c) {
      int Y = 0, U = 128, V = 128;
      const uint8_t* row0 = m.plane[0] + static_cast<size_t>(r) * m.pitch[0];
      switch (m.format) {
        case PIXFMT_NV21:
        case PIXFMT_NV12: {
          Y = row0[c];
          const uint8_t* p = m.plane[1] + static_cast<size_t>(r / 2) * m.pitch[1] + (c & ~1);
          V = m.format == PIXFMT_NV21 ? p[0] : p[1];
          U = m.format == PIXFMT_NV21 ? p[1] : p[0];
          break;
        }
        case PIXFMT_I420:
        case PIXFMT_YV12: {
          Y = row0[c];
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
