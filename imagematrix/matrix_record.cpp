// ImageMatrix records: layout of every pixel format, creation, release and queries.
#include <cstdint>

#include "lumi_imagematrix.h"
#include "pixel_formats.h"

namespace lumi {
namespace {

// Block size of the format's layout from pitch 0 and height; -1 when it does not fit in 31 bits.
int64_t block_size(uint32_t f, int32_t pitch0, int32_t h) {
  int64_t ph = static_cast<int64_t>(pitch0) * h;
  // Every layout takes at least pitch x height bytes: beyond 31 bits (or negative) at once, so
  // that the multiples below cannot leave 64 bits.
  if (ph < 0 || ph > INT32_MAX) return -1;
  int64_t size;
  if (f == PIXFMT_I420 || f == PIXFMT_YV12 || is_nv(f))
    size = (3 * ph) / 2;
  else if (f == PIXFMT_I422V || f == PIXFMT_I422V_VU || f == PIXFMT_I422H || f == PIXFMT_I422H_VU ||
           f == PIXFMT_LPI422H || f == PIXFMT_TILED)
    size = 2 * ph;
  else if (f == PIXFMT_I444 || f == PIXFMT_YV24)
    size = 3 * ph;
  else
    size = ph;
  return (size < 0 || size > INT32_MAX) ? -1 : size;
}

// Pitches of the layout for a pitch argument p (not negative) and width argument w.
void set_pitches(ImageMatrix* m, uint32_t f, int32_t w, int32_t p) {
  if (is_packed422(f) || is_rgb16(f)) {
    m->pitch[0] = (2 * w > p) ? 2 * w : p;
  } else if (is_rgb24(f)) {
    m->pitch[0] = (3 * w > p) ? 3 * w : p;
  } else {
    // A pitch below the row length would overlap rows; the row length wins.
    int32_t p0 = (w > p) ? w : p;
    m->pitch[0] = p0;
    if (is_semiplanar(f)) {
      m->pitch[1] = p0;
    } else if (is_planar(f)) {
      int32_t pc = planar_half_width(f) ? p0 / 2 : p0;
      m->pitch[1] = pc;
      m->pitch[2] = pc;
    }
  }
}

// Bytes of one row of plane 0 that an image of width w needs.
int64_t row_bytes(uint32_t f, int32_t w) { return static_cast<int64_t>(w) * luma_bytes_per_pixel(f); }

}  // namespace
}  // namespace lumi

using namespace lumi;

extern "C" {

LUMI_API int NLS_MPL_InitializeMatrix(ImageMatrix* m, uint32_t format, int32_t width, int32_t height,
                                      int32_t pitch, const uint8_t* fill, uint32_t allocate, uint32_t relayout,
                                      MemHandle mem) {
  if (!m) return RES_INVALID_ARG;
  if (is_rgb32_code(format)) return RES_OK;
  if (!is_layout_format(format)) return RES_UNSUPPORTED;
  // A row that does not fit a 32-bit pitch cannot be laid out.
  if (width > 0 && row_bytes(format, width) > INT32_MAX) return RES_INVALID_ARG;

  m->format = format;
  if (width >= 0) m->width = width;
  if (height >= 0) m->height = height;
  if (pitch >= 0) set_pitches(m, format, width, pitch);

  if (width >= 1 && height >= 1 && allocate == 1 && !m->plane[0]) {
    // A pitch kept from an unset record must not give a block smaller than the image.
    if (m->pitch[0] < row_bytes(format, m->width)) return RES_INVALID_ARG;
    int64_t size = block_size(format, m->pitch[0], m->height);
    if (size < 0) return RES_INVALID_ARG;
    m->plane[0] = static_cast<uint8_t*>(MMemAlloc(mem, static_cast<size_t>(size)));
    if (!m->plane[0]) return RES_NO_MEMORY;
  }

  const bool multi = is_planar(format) || is_semiplanar(format);
  const int32_t rows = chroma_rows(format, m->height);
  if (multi && m->plane[0]) {
    if (!m->plane[1] || relayout == 1) m->plane[1] = m->plane[0] + static_cast<int64_t>(m->height) * m->pitch[0];
    if (is_planar(format) && (!m->plane[2] || relayout == 1))
      m->plane[2] = m->plane[1] + static_cast<int64_t>(rows) * m->pitch[1];
  }

  if (fill) {
    if (format == PIXFMT_GRAY || multi) {
      bool planes_set = m->plane[0] && (!multi || m->plane[1]) && (!is_planar(format) || m->plane[2]);
      if (planes_set) {
        MMemSet(m->plane[0], fill[0], static_cast<size_t>(m->height) * static_cast<size_t>(m->pitch[0]));
        if (multi) MMemSet(m->plane[1], fill[1], static_cast<size_t>(rows) * static_cast<size_t>(m->pitch[1]));
        if (is_planar(format))
          MMemSet(m->plane[2], fill[2], static_cast<size_t>(rows) * static_cast<size_t>(m->pitch[2]));
      }
    } else if (m->plane[0]) {
      int res = NLS_MPL_InitializeColor(m, nullptr, fill, mem);
      if (format == PIXFMT_TILED) return res;
    }
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_InitializeMatrixSize(ImageMatrix* m, uint32_t format, int32_t width, int32_t height) {
  if (!m) return RES_INVALID_ARG;
  if (!is_known_format(format)) return RES_UNSUPPORTED;
  m->width = width;
  m->height = height;
  if (format == PIXFMT_GRAY || format == PIXFMT_TILED) {
    m->pitch[0] = width;
  } else if (is_planar(format)) {
    int32_t pc = planar_half_width(format) ? (width >> 1) : width;
    m->pitch[0] = width;
    m->pitch[1] = pc;
    m->pitch[2] = pc;
  } else if (is_semiplanar(format)) {
    m->pitch[0] = width;
    m->pitch[1] = width;
  } else {
    m->pitch[0] = luma_bytes_per_pixel(format) * width;
  }
  return RES_OK;
}

LUMI_API ImageMatrix* NLS_MPL_CreateMatrix(uint32_t format, int32_t width, int32_t height, int32_t pitch,
                                           uint32_t /*unused*/, MemHandle mem) {
  auto* m = static_cast<ImageMatrix*>(MMemAlloc(mem, sizeof(ImageMatrix)));
  if (!m) return nullptr;
  MMemSet(m, 0, sizeof(ImageMatrix));
  if (NLS_MPL_InitializeMatrix(m, format, width, height, pitch, nullptr, 1, 1, mem) != RES_OK) {
    NLS_MPL_ReleaseMatrix(&m, mem);  // a refused format leaves the zero code, which release accepts
    return nullptr;
  }
  return m;
}

LUMI_API int NLS_MPL_ResetMatrix(ImageMatrix* m, uint32_t format, int32_t width, int32_t height,
                                 const int32_t* pitches, uint8_t* const* planes) {
  if (!m) return RES_INVALID_ARG;
  if (is_rgb32_code(format)) return RES_OK;
  if (!is_layout_format(format)) return RES_UNSUPPORTED;
  if (!pitches || !planes) return RES_INVALID_ARG;
  int n = is_planar(format) ? 3 : is_semiplanar(format) ? 2 : 1;
  m->format = format;
  m->width = width;
  m->height = height;
  for (int k = 0; k < n; ++k) {
    m->plane[k] = planes[k];
    m->pitch[k] = pitches[k];
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_ReleaseMatrix(ImageMatrix** pm, MemHandle mem) {
  if (!pm || !*pm) return RES_INVALID_ARG;
  ImageMatrix* m = *pm;
  if (m->format != 0 && !is_known_format(m->format)) return RES_UNSUPPORTED;
  if (m->plane[0]) {
    MMemFree(mem, m->plane[0]);
    m->plane[0] = nullptr;
  }
  MMemFree(mem, m);
  *pm = nullptr;
  return RES_OK;
}

LUMI_API int NLS_MPL_ReleasePixelBuffer(ImageMatrix* m, MemHandle mem) {
  if (!m) return RES_INVALID_ARG;
  if (!is_known_format(m->format)) return RES_UNSUPPORTED;
  if (!m->plane[0]) return RES_OK;
  MMemFree(mem, m->plane[0]);
  m->plane[0] = m->plane[1] = m->plane[2] = nullptr;
  return RES_OK;
}

LUMI_API int NLS_MPL_GetMatrixParameter(const ImageMatrix* m, uint32_t* format, uint8_t** planes, int32_t* width,
                                        int32_t* height, int32_t* pitches) {
  if (!m || !format || !planes || !width || !height || !pitches) return RES_INVALID_ARG;
  *format = m->format;
  *width = m->width;
  *height = m->height;
  for (int k = 0; k < 4; ++k) {
    planes[k] = m->plane[k];
    pitches[k] = m->pitch[k];
  }
  return RES_OK;
}

LUMI_API int NLS_MPL_GetPixelBufferSize(const ImageMatrix* m, int32_t* size) {
  if (!m || !size) return RES_INVALID_ARG;
  if (!is_known_format(m->format)) return RES_UNSUPPORTED;
  int64_t s = block_size(m->format, m->pitch[0], m->height);
  if (s < 0) return RES_INVALID_ARG;
  *size = static_cast<int32_t>(s);
  return RES_OK;
}

}  // extern "C"
