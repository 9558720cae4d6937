// Regrouping of packed 4:2:2 rows when a copy starts on an odd column (or changes parity):
// each destination group is rebuilt from the four source bytes at its position.
#ifndef LUMI_IMAGEMATRIX_PACKED_GROUPS_H
#define LUMI_IMAGEMATRIX_PACKED_GROUPS_H

#include <cstdint>

#include "lumi_types.h"

namespace lumi {

// Bytes of the source row from the area start to the end of the image row; a group never
// reads its following byte beyond it.
inline int64_t packed_row_bytes_left(const ImageMatrix* src, int32_t left) {
  int64_t start = (src->format == PIXFMT_YYUV) ? static_cast<int64_t>(left / 2) * 4 : 2 * static_cast<int64_t>(left);
  return 2 * static_cast<int64_t>(src->width) - start;
}

// Writes h rows of w / 2 groups; dst_format picks the byte order of the rebuilt groups.
inline void regroup_packed_rows(uint32_t dst_format, uint8_t* dst, int32_t dst_pitch, const uint8_t* src,
                                int32_t src_pitch, int32_t w, int32_t h, int64_t src_bytes_left) {
  const int32_t groups = w / 2;
  for (int32_t r = 0; r < h; ++r, dst += dst_pitch, src += src_pitch) {
    const uint8_t* s = src;
    uint8_t* d = dst;
    switch (dst_format) {
      case PIXFMT_YUYV:
      case PIXFMT_YVYU:
        for (int32_t g = 0; g < groups; ++g, s += 4, d += 4) {
          uint8_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
          d[0] = s0, d[1] = s3, d[2] = s2, d[3] = s1;
        }
        break;
      case PIXFMT_UYVY:
      case PIXFMT_VYUY:
        for (int32_t g = 0; g < groups; ++g, s += 4, d += 4) {
          uint8_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
          d[0] = s2, d[1] = s1, d[2] = s0, d[3] = s3;
        }
        break;
      case PIXFMT_YYUV:
        for (int32_t g = 0; g < groups; ++g, s += 4, d += 4) {
          // At the image's right edge there is no following group: repeat the last luma.
          uint8_t s1 = s[1], s2 = s[2], s3 = s[3];
          uint8_t s4 = (4 * static_cast<int64_t>(g) + 4 < src_bytes_left) ? s[4] : s1;
          d[0] = s1, d[1] = s4, d[2] = s2, d[3] = s3;
        }
        break;
      default:  // 0x505 to 0x508
        for (int32_t g = 0; g < groups; ++g, s += 4, d += 4) {
          uint8_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
          d[0] = s2, d[1] = s3, d[2] = s0, d[3] = s1;
        }
        break;
    }
  }
}

}  // namespace lumi

#endif
