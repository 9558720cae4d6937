// Small image records and plain image routines of the face modules.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "fot_internal.h"
#include "lumi_face_outline.h"
#include "mmem.h"

namespace {

// Gives bytes per element for CreateImage: type 1 takes 2, types 2 and 3 take 4, and any other
// value, 0 included, takes 1. A 10 by 10 image of type 2 thus needs 400 bytes of pixels.
int32_t elem_size(int32_t type) {
  if (type == 1) return 2;
  if (type == 2 || type == 3) return 4;
  return 1;
}

bool usable(const PlainImage* im) { return im && im->data && im->width >= 1 && im->height >= 1; }

uint8_t* px8(const PlainImage* im) { return static_cast<uint8_t*>(im->data); }
int32_t* px32(const PlainImage* im) { return static_cast<int32_t*>(im->data); }

// Messages of the blur written as the byte strings the system has always printed.
const char kBadFilter[] =
    "\xca\xe4\xc8\xeb\xb5\xc4\xc2\xcb\xb2\xa8\xc6\xf7\xd3\xd0\xce\xf3\xa3\xac\xc7\xeb\xbc\xec\xb2\xe9\x21";
const char kBadInput[] = "\xca\xe4\xc8\xeb\xcd\xbc\xcf\xf1\xd3\xd0\xce\xf3\xa3\xac\xc7\xeb\xbc\xec\xb2\xe9\x21";
const char kBadOutput[] = "\xca\xe4\xb3\xf6\xcd\xbc\xcf\xf1\xd3\xd0\xce\xf3\xa3\xac\xc7\xeb\xbc\xec\xb2\xe9\x21";

// Walks one line and clears seven pixels across it on every step inside the image.
void clear_line(PlainImage* im, float x0, float y0, float x1, float y1) {
  int32_t* p = px32(im);
  const int32_t w = im->width;
  const int32_t h = im->height;
  // The axis with the larger extent becomes the major one, so v moves by at most one pixel per
  // step and the band has no gaps. A line from (0,0) to (10,40) is steep and is walked row by row.
  const bool steep = fabsf(y0 - y1) > fabsf(x0 - x1);
  // Major axis u, minor axis v.
  float u0 = steep ? y0 : x0, v0 = steep ? x0 : y0;
  float u1 = steep ? y1 : x1, v1 = steep ? x1 : y1;
  if (u1 < u0) {
    float t = u0; u0 = u1; u1 = t;
    t = v0; v0 = v1; v1 = t;
  }
  const double du = static_cast<double>(u1) - u0;
  // As u is the longer axis, du is 0 just when both ends coincide. The slope is then 0 and the
  // loop below does nothing, because ustart equals uend.
  const double slope = du > 0 ? (static_cast<double>(v1) - v0) / du : 0.0;
  const int32_t ustart = fot_to_i32(u0);
  const int32_t uend = fot_to_i32(u1);
  const int32_t ulimit = steep ? h : w;
  const int32_t vlimit = steep ? w : h;
  // Slope and minor coordinate are kept in 16.16 fixed point: a slope of 0.5 becomes 32768, and v
  // >> 16 later gives the whole pixel, rounded down for negative values too.
  const int64_t step = fot_to_i64(slope * 65536.0);
  int64_t v = fot_to_i64(static_cast<double>(v0) * 65536.0);
  int32_t u = ustart;
  if (u < 0) {
    // Rows (or columns) before the image only advance the minor coordinate.
    const int64_t skip = -static_cast<int64_t>(u);
    // Starting at u = -10 with a slope of 0.5 moves v by 10 * 32768, which is 5 pixels, so the
    // visible part of the line keeps its place.
    v += step * skip;
    u = 0;
  }
  // The upper end is exclusive. The step of v sits in the loop header so that the continue below
  // still advances it.
  for (; u < uend && u < ulimit; ++u, v += step) {
    const int64_t vi = v >> 16;
    // The band reaches from vi - 2 to vi + 4, so this test keeps k between 5 and vlimit - 3 and no
    // write leaves the image. Parts of a line closer to the border clear nothing.
    if (vi < 7 || vi > vlimit - 7) continue;
    for (int64_t k = vi - 2; k <= vi + 4; ++k) {
      if (steep)
        p[static_cast<int64_t>(u) * w + k] = 0;
      else
        p[k * w + u] = 0;
    }
  }
}

// Shared checks and steps of the resizes: -1 refused, 0 nothing to do, 1 go on.
int32_t resize_steps(const PlainImage* dst, const PlainImage* src, float* sx, float* sy) {
  if (!dst || !src || !dst->data || !src->data || dst->width < 0 || dst->height < 0 || src->width < 0 ||
      src->height < 0)
    return -1;
  // An empty image is no error, but it has to stop here, before the divisions by the destination
  // size.
  if (dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0) return 0;
  *sx = static_cast<float>(src->width) / static_cast<float>(dst->width);
  *sy = static_cast<float>(src->height) / static_cast<float>(dst->height);
  return 1;
}

// Nearest resize: source index floor(i * step + bias), limited to the last row and column.
template <typename T>
int32_t resize_nearest(PlainImage* dst, const PlainImage* src, double bias) {
  float sx = 0, sy = 0;
  const int32_t rc = resize_steps(dst, src, &sx, &sy);
  if (rc != 1) return rc;
  // T has to match the element size of both images, since nothing here checks how their pixels
  // were allocated.
  const T* s = static_cast<const T*>(src->data);
  T* d = static_cast<T*>(dst->data);
  for (int32_t y = 0; y < dst->height; ++y) {
    int32_t r = fot_to_i32(floor(static_cast<double>(static_cast<float>(y) * sy) + bias));
    // A bias can push the last index past the end: going from 4 to 8 rows with bias 0.5, row 7
    // gives floor(3.5 + 0.5) = 4, which is limited to 3.
    if (r > src->height - 1) r = src->height - 1;
    for (int32_t x = 0; x < dst->width; ++x) {
      int32_t c = fot_to_i32(floor(static_cast<double>(static_cast<float>(x) * sx) + bias));
      if (c > src->width - 1) c = src->width - 1;
      d[static_cast<int64_t>(y) * dst->width + x] = s[static_cast<int64_t>(r) * src->width + c];
    }
  }
  return 0;
}

}  // namespace

extern "C" {

const float kerX[3] = {-1.0f, 0.0f, 1.0f};
const float kerY[3] = {0.09375f, 0.3125f, 0.09375f};

LUMI_API PlainImage* CreateImage(MemHandle mem, int32_t width, int32_t height, int32_t type) {
  if (width < 1 || height < 1 || type < 0) return nullptr;
  const int64_t bytes = static_cast<int64_t>(width) * height * elem_size(type);
  // Header and pixels together must fit in 0x7fffffff bytes. A 50000 by 50000 byte image needs
  // 2500000000 and is refused.
  if (bytes > 0x7fffffff - static_cast<int64_t>(sizeof(PlainImage))) return nullptr;
  const size_t total = sizeof(PlainImage) + static_cast<size_t>(bytes);
  // Header and pixels share one block, so a single MMemFree of the header releases both, and data
  // must not be freed by itself.
  uint8_t* block = static_cast<uint8_t*>(MMemAlloc(mem, total));
  if (!block) return nullptr;
  PlainImage* im = reinterpret_cast<PlainImage*>(block);
  im->width = width;
  im->height = height;
  im->data = block + sizeof(PlainImage);
  MMemSet(im->data, 0, static_cast<size_t>(bytes));
  return im;
}

// Frees header and pixels together, so it suits images from CreateImage. The caller's pointer is
// left dangling; ReleaseImageChar also sets it to null, which makes a second call harmless.
LUMI_API void ReleaseImage(MemHandle mem, PlainImage* image) {
  if (image) MMemFree(mem, image);
}

LUMI_API void ReleaseImageChar(MemHandle mem, PlainImage** image) {
  if (!image || !*image) return;
  MMemFree(mem, *image);
  *image = nullptr;
}

// The pixels lie right after the header, so the buffer must hold header and pixels.
LUMI_API void setImageChar(PlainImage** out, void* buffer, int32_t width, int32_t height) {
  // Lays a header over the caller's buffer without allocating or clearing. The image lives as long
  // as that buffer, and a null argument leaves *out unchanged.
  if (!out || !buffer) return;
  PlainImage* im = static_cast<PlainImage*>(buffer);
  im->width = width;
  im->height = height;
  im->data = static_cast<uint8_t*>(buffer) + sizeof(PlainImage);
  *out = im;
}

LUMI_API void setImage(PlainImage** out, void* buffer, int32_t width, int32_t height) {
  setImageChar(out, buffer, width, height);
}

// One pass of a separable filter: direction 0 runs along the rows, any other value down the
// columns. Each result is the weighted sum divided by the kernel sum, so {1, 3, 1} over 10, 20, 30
// gives 100 / 5 = 20. Destination pixels within half a kernel of the two ends are not written and
// keep their old content. Source and destination should be different buffers, as later sums would
// otherwise read filtered pixels.
LUMI_API void Filter1D(PlainImage* dst, const PlainImage* src, const int32_t* kernel, int32_t size,
                       int32_t direction) {
  if (!kernel || size < 0 || !usable(src) || !dst || !dst->data || dst->width < 1 || dst->height < 1) return;
  if (dst->width != src->width || dst->height != src->height) return;
  // An empty kernel also sums to 0 and leaves here, which keeps the divisions below defined.
  int64_t sum = 0;
  for (int32_t i = 0; i < size; ++i) sum += kernel[i];
  if (sum == 0) return;  // a zero-sum kernel has no meaning as a smoothing filter
  const int32_t half = (size - 1) / 2;
  const int32_t w = src->width;
  const int32_t h = src->height;
  const uint8_t* s = px8(src);
  uint8_t* d = px8(dst);
  if (direction == 0) {
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = s + static_cast<int64_t>(y) * w;
      uint8_t* out = d + static_cast<int64_t>(y) * w;
      for (int32_t x = half; x <= w - half - 1; ++x) {
        int64_t acc = 0;
        for (int32_t i = 0; i < size; ++i) acc += static_cast<int64_t>(kernel[i]) * row[x - half + i];
        // There is no clamp: with non-negative weights the average stays within 0 to 255, while
        // negative weights could take it outside and the cast would wrap.
        out[x] = static_cast<uint8_t>(acc / sum);
      }
    }
  } else {
    for (int32_t y = half; y <= h - half - 1; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        int64_t acc = 0;
        for (int32_t i = 0; i < size; ++i)
          acc += static_cast<int64_t>(kernel[i]) * s[static_cast<int64_t>(y - half + i) * w + x];
        d[static_cast<int64_t>(y) * w + x] = static_cast<uint8_t>(acc / sum);
      }
    }
  }
}

// Filters the rows into a temporary image and then the columns of that into dst. A refused
// argument prints its message and leaves dst as it was, and so does a failed allocation, without a
// message.
LUMI_API void GaussBlur(PlainImage* dst, const PlainImage* src, const int32_t* kernel, int32_t size) {
  if (!kernel || size < 0) {
    puts(kBadFilter);
    return;
  }
  if (!usable(src)) {
    puts(kBadInput);
    return;
  }
  if (!dst || !dst->data || dst->width < 1 || dst->height < 1 || dst->width != src->width ||
      dst->height != src->height) {
    puts(kBadOutput);
    return;
  }
  // The filter uses one byte per pixel, so type 2 gives more room than needed. CreateImage clears
  // the block, so side columns skipped by the row pass are read as 0 by the column pass.
  PlainImage* tmp = CreateImage(nullptr, src->width, src->height, 2);
  if (!tmp) return;
  Filter1D(tmp, src, kernel, size, 0);
  Filter1D(dst, tmp, kernel, size, 1);
  ReleaseImage(nullptr, tmp);
}

// Mode 1 is a 3 by 3 mean, mode 2 a 3 by 3 median, mode 3 the {1, 3, 1} filter in both directions.
// Modes 1 and 2 leave the one-pixel border of dst unwritten. An unknown mode changes nothing and
// returns 0; 7 means refused images.
LUMI_API int32_t smooth_img(PlainImage* dst, PlainImage* src, int32_t mode) {
  if (!usable(src) || !dst || !dst->data) return 7;
  // The destination is addressed with its own width and must cover the source.
  if (dst->width < src->width || dst->height < src->height) return 7;
  const int32_t w = src->width;
  const int32_t h = src->height;
  const int32_t dw = dst->width;
  const uint8_t* s = px8(src);
  uint8_t* d = px8(dst);
  if (mode == 1) {
    for (int32_t y = 1; y <= h - 2; ++y)
      for (int32_t x = 1; x <= w - 2; ++x) {
        int32_t acc = 0;
        for (int32_t j = -1; j <= 1; ++j)
          for (int32_t i = -1; i <= 1; ++i) acc += s[static_cast<int64_t>(y + j) * w + x + i];
        int32_t v = acc / 9;
        d[static_cast<int64_t>(y) * dw + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
  } else if (mode == 2) {
    if (w < 3 || h < 3) return 0;
    for (int32_t y = 1; y <= h - 2; ++y)
      for (int32_t x = 1; x <= w - 2; ++x) {
        int32_t a[9];
        int32_t k = 0;
        for (int32_t j = -1; j <= 1; ++j)
          for (int32_t i = -1; i <= 1; ++i) a[k++] = s[static_cast<int64_t>(y + j) * w + x + i];
        // Sorts the nine neighbours so that a[4] is the median. With eight values of 10 and one of
        // 200 the result is 10, so a lone outlier disappears.
        for (int32_t i = 0; i < 8; ++i)
          for (int32_t j = i + 1; j < 9; ++j)
            if (a[i] > a[j]) {
              const int32_t t = a[i];
              a[i] = a[j];
              a[j] = t;
            }
        d[static_cast<int64_t>(y) * dw + x] = static_cast<uint8_t>(a[4] > 255 ? 255 : a[4]);
      }
  } else if (mode == 3) {
    // The column pass writes back into src, so the smoothed picture ends up there and dst merely
    // holds the row pass. fot_tracking relies on this to smooth its face image through the scratch
    // image. Filter1D needs both sizes to be equal here.
    Filter1D(dst, src, fot_smooth_kernel, 3, 0);
    Filter1D(src, dst, fot_smooth_kernel, 3, 1);
  }
  return 0;
}

// Clears values above 10 from firstRow to the bottom: 11 becomes 0 and 10 stays. A row outside the
// image returns 1 and changes nothing.
LUMI_API int32_t smooth_grad_y(PlainImage* image, int32_t firstRow) {
  if (!image || !image->data || firstRow < 0 || firstRow >= image->height || image->width < 1) return 1;
  int32_t* p = px32(image);
  const int64_t end = static_cast<int64_t>(image->height) * image->width;
  for (int64_t i = static_cast<int64_t>(firstRow) * image->width; i < end; ++i)
    if (p[i] > 10) p[i] = 0;
  return 0;
}

// Clears values above 25 in the columns from firstCol up to, not including, endCol. As endCol must
// be below the width, the last column is never cleared.
LUMI_API int32_t smooth_grad_x(PlainImage* image, int32_t firstCol, int32_t endCol) {
  if (!image || !image->data) return 1;
  const int32_t w = image->width;
  if (firstCol < 0 || firstCol >= w || endCol < 0 || endCol >= w) return 1;
  int32_t* p = px32(image);
  for (int32_t y = 0; y < image->height; ++y) {
    int32_t* row = p + static_cast<int64_t>(y) * w;
    for (int32_t x = firstCol; x < endCol; ++x)
      if (row[x] > 25) row[x] = 0;
  }
  return 0;
}

LUMI_API int32_t smooth_grad_xy(PlainImage* image, int32_t firstCol, int32_t endCol, int32_t firstRow,
                                int32_t endRow) {
  if (!image || !image->data) return 1;
  const int32_t w = image->width;
  const int32_t h = image->height;
  if (firstCol < 0 || firstCol >= w || endCol < 0 || endCol >= w) return 1;
  if (firstRow < 0 || firstRow >= h || endRow < 0 || endRow >= h) return 1;
  if (firstRow >= endRow) return 0;
  int32_t* p = px32(image);
  for (int32_t y = firstRow; y < endRow; ++y) {
    int32_t* row = p + static_cast<int64_t>(y) * w;
    for (int32_t x = firstCol; x < endCol; ++x)
      if (row[x] > 25) row[x] = 0;
  }
  return 0;
}

LUMI_API int32_t set_line(PlainImage* image, float x0, float y0, float x1, float y1) {
  if (!image || !image->data) return 1;
  if (image->width < 1 || image->height < 1) return 0;
  clear_line(image, x0, y0, x1, y1);
  return 0;
}

// Draws the closed outline through the four corners in the order given, so neighbouring corners
// must be passed one after the other. Pixels are 32-bit, as in set_line.
LUMI_API int32_t zero2edge(PlainImage* image, float x0, float y0, float x1, float y1, float x2, float y2,
                           float x3, float y3) {
  if (!image || !image->data) return 1;
  set_line(image, x0, y0, x1, y1);
  set_line(image, x1, y1, x2, y2);
  set_line(image, x2, y2, x3, y3);
  set_line(image, x3, y3, x0, y0);
  return 0;
}

LUMI_API void ClipImageROI(PlainImage* dst, const PlainImage* src, int32_t x0, int32_t y0) {
  if (!dst || !src || !dst->data || !src->data) {
    puts("Images are not correct when clipping...");
    return;
  }
  const uint8_t* s = px8(src);
  uint8_t* d = px8(dst);
  for (int32_t y = 0; y < dst->height; ++y)
    for (int32_t x = 0; x < dst->width; ++x) {
      // The origin may be negative or past the source, and 64-bit sums keep it from overflowing.
      // With x0 = -2, destination columns 0 and 1 become 0 and column 2 takes source column 0.
      const int64_t sx = static_cast<int64_t>(x0) + x;
      const int64_t sy = static_cast<int64_t>(y0) + y;
      const bool in = sx >= 0 && sy >= 0 && sx < src->width && sy < src->height;
      d[static_cast<int64_t>(y) * dst->width + x] = in ? s[sy * src->width + sx] : 0;
    }
}

// The bias of 0.5 rounds to the nearest source pixel, where ResizeImage rounds down. From 3 to 2
// columns, column 1 maps to 1.5 and takes source column 2 here but column 1 there.
LUMI_API int32_t ResizeImageChar(PlainImage* dst, const PlainImage* src) {
  return resize_nearest<uint8_t>(dst, src, 0.5);
}

LUMI_API int32_t ResizeImage(PlainImage* dst, const PlainImage* src) { return resize_nearest<int32_t>(dst, src, 0.0); }

LUMI_API int32_t ResizeImageBili(PlainImage* dst, const PlainImage* src) {
  float sx = 0, sy = 0;
  const int32_t rc = resize_steps(dst, src, &sx, &sy);
  if (rc != 1) return rc;
  const float* s = static_cast<const float*>(src->data);
  float* d = static_cast<float*>(dst->data);
  const int32_t sw = src->width;
  for (int32_t y = 0; y < dst->height; ++y) {
    const double fy = static_cast<double>(static_cast<float>(y) * sy);
    int32_t y0 = fot_to_i32(floor(fy));
    if (y0 > src->height - 1) y0 = src->height - 1;
    const double ty = fy - y0;
    // The last row has no successor and is paired with itself, so the weight ty has no effect
    // there. Columns do the same: from 2 to 4 columns, column 1 is the mean of both pixels and
    // column 3 equals source pixel 1.
    const int32_t y1 = y0 == src->height - 1 ? y0 : y0 + 1;
    for (int32_t x = 0; x < dst->width; ++x) {
      const double fx = static_cast<double>(static_cast<float>(x) * sx);
      int32_t x0 = fot_to_i32(floor(fx));
      if (x0 > sw - 1) x0 = sw - 1;
      const double tx = fx - x0;
      const int32_t x1 = x0 == sw - 1 ? x0 : x0 + 1;
      const double p00 = s[static_cast<int64_t>(y0) * sw + x0], p10 = s[static_cast<int64_t>(y0) * sw + x1];
      const double p01 = s[static_cast<int64_t>(y1) * sw + x0], p11 = s[static_cast<int64_t>(y1) * sw + x1];
      const double v = (1.0 - tx) * ((1.0 - ty) * p00 + ty * p01) + tx * ((1.0 - ty) * p10 + ty * p11);
      d[static_cast<int64_t>(y) * dst->width + x] = static_cast<float>(v);
    }
  }
  return 0;
}

LUMI_API int32_t bgr2gray(PlainImage* dst, const FaceOutlineImage* src) {
  if (!dst || !src || !dst->data || !src->plane0) return -1;
  // -2 marks a wrong format, unlike -1 for null or too small images. 0x201 has three bytes per
  // pixel, which the steps of 3 below depend on.
  if (src->format != 0x201) return -2;
  // The source must cover the destination; a smaller one is refused rather than overread.
  if (src->width < dst->width || src->height < dst->height ||
      static_cast<int64_t>(src->pitch) < 3 * static_cast<int64_t>(dst->width))
    return -1;
  uint8_t* d = px8(dst);
  for (int32_t y = 0; y < dst->height; ++y) {
    const uint8_t* row = src->plane0 + static_cast<int64_t>(y) * src->pitch;
    for (int32_t x = 0; x < dst->width; ++x) {
      const uint8_t* p = row + 3 * x;
      // The weights add up to 1024, so the shift by 10 is the division. Three bytes of 255 give
      // exactly 255, and no clamp is needed.
      d[static_cast<int64_t>(y) * dst->width + x] = static_cast<uint8_t>((117 * p[0] + 601 * p[1] + 306 * p[2]) >> 10);
    }
  }
  return 0;
}

}  // extern "C"
