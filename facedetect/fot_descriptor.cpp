// Face crop into the tracker's frame, gradient images and gradient-histogram descriptors.
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "fot_internal.h"
#include "lumi_face_outline.h"
#include "mmem.h"

extern "C" {

#include "fot_gradient_tables.inc"

// Indexed with bin + 1 and bin + 2, so a bin from -1 to 7 finds its two neighbouring histogram
// slots without a modulo. Both -1 and 7 give slots 7 and 0.
const uint8_t fot_bin_ring[10] = {7, 0, 1, 2, 3, 4, 5, 6, 7, 0};
// Edges are in half degrees, matching the doubling in locate_bin: 45 stands for 22.5 degrees.
const int32_t fot_edges_orientation[8] = {45, 135, 225, 315, 405, 495, 585, 675};
const int32_t fot_edges_x[4] = {3, 11, 13, 15};
const int32_t fot_edges_y[4] = {3, 11, 13, 15};

}  // extern "C"

namespace {

// The weights add up to 1024, so the shift by 10 keeps the result within 0..255. Bytes 10, 20, 30
// give 22370 >> 10 = 21. Any other pixel size uses its first byte as the grey value.
inline int32_t grey_at(const uint8_t* p, int32_t bpp) {
  if (bpp == 3) return (117 * p[0] + 601 * p[1] + 306 * p[2]) >> 10;
  return p[0];
}

}  // namespace

extern "C" {

// Maps a square of the source onto the whole frame, each drawn pixel being the mean of a 3 x 3
// source block. It returns 7 for bad arguments or an unsupported format, otherwise 0, even when
// nothing could be drawn. On a format failure the frame is already cleared and crop, scale and
// valid are already filled in.
LUMI_API int32_t norm_face(PlainImage* frame, const FaceOutlineImage* src, int32_t x, int32_t y, int32_t w,
                           int32_t h, int32_t frameSize, int32_t* crop, float* scale, int32_t tracked,
                           int32_t code, int32_t* valid) {
  (void)frameSize;
  if (!frame || !frame->data || frame->width < 1 || frame->height < 1 || !src || !crop || !scale || !valid) return 7;
  const int64_t size = (static_cast<int64_t>(w) + h) / 2;
  int64_t x0 = x, y0 = y, side = size;
  if (tracked == 0 && code >= 1 && code <= 4) {
    // Untracked faces with codes 1 to 4 get a square 1.6 times larger, its origin moved back by
    // about m. For w = h = 60, m is 16 and side is 96; code 1 then moves x by 16 and y by 14.4,
    // and code 4 moves y by 17.6. Codes 2 and 3 do the same with the axes exchanged.
    const int64_t m = fot_to_i64(static_cast<double>(static_cast<float>(size / 4) * 1.6f) / 1.5);
    side = fot_to_i32(static_cast<float>(size) * 1.6f);
    const double md = static_cast<double>(m);
    if (code == 1) {
      x0 = x - m;
      y0 = fot_to_i32(y - 0.9 * md);
    } else if (code == 4) {
      x0 = x - m;
      y0 = fot_to_i32(y - 1.1 * md);
    } else if (code == 2) {
      x0 = fot_to_i32(x - 0.9 * md);
      y0 = y - m;
    } else {
      x0 = fot_to_i32(x - 1.1 * md);
      y0 = y - m;
    }
  }
  const int32_t fw = frame->width, fh = frame->height;
  uint8_t* dst = static_cast<uint8_t*>(frame->data);
  // The frame is one byte per pixel with packed rows. Clearing it first leaves zero wherever the
  // crop hangs over the image or a sample is skipped.
  MMemSet(dst, 0, static_cast<size_t>(fw) * static_cast<size_t>(fh));
  x0 = fot_to_i32(static_cast<double>(x0));
  y0 = fot_to_i32(static_cast<double>(y0));
  crop[0] = static_cast<int32_t>(x0);
  crop[1] = static_cast<int32_t>(y0);
  crop[2] = crop[3] = static_cast<int32_t>(side > INT32_MAX ? INT32_MAX : side);
  // Starts at 0 and ends at -2 describe an empty range, so an early return does not leave stale
  // limits behind.
  valid[0] = valid[1] = 0;
  valid[2] = valid[3] = -2;
  // A crop without area has no scale: nothing to draw (the tracker refuses such faces first).
  if (side < 1 || side > (INT64_C(1) << 40)) {
    *scale = 0.0f;
    return fot_bytes_per_pixel(src->format) ? 0 : 7;
  }
  // Source pixels per frame pixel in 16.16 fixed point; the float scale below is the inverse
  // ratio, frame pixels per source pixel.
  const int64_t stepX = (side << 16) / fw;
  const int64_t stepY = (side << 16) / fh;
  const float sc = static_cast<float>(fw) / static_cast<float>(side);
  *scale = sc;
  const int32_t sw = src->width, sh = src->height;
  // The part of the crop left of or above the image. Scaled to the frame, it gives the first
  // column and row that show image content.
  const int64_t ax = x0 < 0 ? -x0 : 0, ay = y0 < 0 ? -y0 : 0;
  const int32_t dx0 = fot_floor_i32(static_cast<double>(sc * static_cast<float>(ax)));
  const int32_t dy0 = fot_floor_i32(static_cast<double>(sc * static_cast<float>(ay)));
  // Source pixels from the crop's origin to the image edge, at most one side. With sw = 100, x0 =
  // 50, side = 100 and fw = 64, 50 pixels remain, dxEnd is 32 and the last drawn column is 30.
  const int64_t remx = (sw - x0) < side ? (sw - x0) : side;
  const int64_t remy = (sh - y0) < side ? (sh - y0) : side;
  int32_t dxEnd = fot_floor_i32(static_cast<double>(sc * static_cast<float>(remx)) + 0.5);
  int32_t dyEnd = fot_floor_i32(static_cast<double>(sc * static_cast<float>(remy)) + 0.5);
  dxEnd = dxEnd < fw ? dxEnd : fw;
  dyEnd = dyEnd < fh ? dyEnd : fh;
  valid[0] = dx0;
  valid[1] = dy0;
  // A crop far outside the image has ends near INT32_MIN: the last columns and rows in 64 bits.
  const int64_t fxLast = static_cast<int64_t>(dxEnd) - 2, fyLast = static_cast<int64_t>(dyEnd) - 2;
  // valid holds inclusive limits: first column, first row, last column, last row. The last ones
  // are two below the rounded end.
  valid[2] = static_cast<int32_t>(fxLast < INT32_MIN ? INT32_MIN : fxLast);
  valid[3] = static_cast<int32_t>(fyLast < INT32_MIN ? INT32_MIN : fyLast);
  const int32_t bpp = fot_bytes_per_pixel(src->format);
  if (!bpp) return 7;
  // Unreadable planes draw nothing rather than reading outside them.
  if (!src->plane0 || sw < 3 || sh < 3 || static_cast<int64_t>(src->pitch) < static_cast<int64_t>(sw) * bpp) return 0;
  const int64_t bx = (x0 > 0 ? x0 : 0) << 16;
  const int64_t by = (y0 > 0 ? y0 : 0) << 16;
  const int64_t pitch = src->pitch;
  for (int64_t fy = dy0; fy <= fyLast; ++fy) {
    // Positions count from the first drawn row, since by already starts at the image edge when the
    // crop begins above it. The 32768 rounds to the nearest source row.
    const int64_t sy = (by + 32768 + (fy - dy0) * stepY) >> 16;
    // The 3 x 3 mean needs a neighbour on every side, so samples on the image's border rows are
    // skipped, as border columns are below.
    if (sy < 1 || sy >= sh - 1) continue;
    uint8_t* out = dst + fy * fw;
    for (int64_t fx = dx0; fx <= fxLast; ++fx) {
      const int64_t sx = (bx + 32768 + (fx - dx0) * stepX) >> 16;
      if (sx < 1 || sx >= sw - 1) continue;
      int32_t acc = 0;
      for (int64_t r = sy - 1; r <= sy + 1; ++r) {
        const uint8_t* row = src->plane0 + r * pitch;
        for (int64_t c = sx - 1; c <= sx + 1; ++c) acc += grey_at(row + c * bpp, bpp);
      }
      const int32_t v = acc / 9;
      out[fx] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  return 0;
}

// Central differences looked up in tables instead of computing roots and arctangents. The input
// holds packed bytes, the two outputs int32_t values with their own widths. The one-pixel border
// of the outputs is not written, so a caller that reads it must set it beforehand.
LUMI_API void cal_gradient(const PlainImage* image, PlainImage* magnitude, PlainImage* orientation,
                           const int16_t* angleTable) {
  if (!image || !magnitude || !orientation || !image->data || !magnitude->data || !orientation->data ||
      !angleTable || magnitude->width < image->width || magnitude->height < image->height ||
      orientation->width < image->width || orientation->height < image->height) {
    puts("input image_fot error...");
    return;
  }
  const int32_t w = image->width, h = image->height;
  if (h <= 2 || w <= 2) return;
  const uint8_t* s = static_cast<const uint8_t*>(image->data);
  int32_t* mag = static_cast<int32_t*>(magnitude->data);
  int32_t* ori = static_cast<int32_t*>(orientation->data);
  for (int32_t y = 1; y <= h - 2; ++y) {
    const uint8_t* row = s + static_cast<int64_t>(y) * w;
    int32_t* mrow = mag + static_cast<int64_t>(y) * magnitude->width;
    int32_t* orow = ori + static_cast<int64_t>(y) * orientation->width;
    for (int32_t x = 1; x <= w - 2; ++x) {
      const int32_t dx = row[x + 1] - row[x - 1];
      const int32_t dy = row[x + w] - row[x - w];
      const int32_t ady = dy < 0 ? -dy : dy;
      const int32_t adx = dx < 0 ? -dx : dx;
      // Both differences lie in 0..255, so the index covers 65536 entries.
      mrow[x] = fot_magnitude_table[adx * 256 + ady];
      // The table has 511 columns for dx from -255 to 255 and one row per |dy|. For dx = -3 and dy
      // = 4 the index is 4 * 511 + 252 = 2296.
      const int32_t a = angleTable[ady * 511 + dx + 255];
      // A negative dy shares the entry of its positive twin and is mirrored. Zero stays zero
      // instead of becoming 360, because get2d_hist ignores angles above 359.
      orow[x] = (dy < 0 && a != 0) ? 360 - a : a;
    }
  }
}

LUMI_API int32_t get_featrct(float x, float y, int32_t patchSize, int32_t* rect, int32_t width, int32_t height) {
  (void)patchSize;
  if (!rect) return 0;
  // Written so that NaN coordinates have no patch either.
  if (!(x >= 0.0f) || !(y >= 0.0f) || !(x <= static_cast<float>(width - 1)) ||
      !(y <= static_cast<float>(height - 1)))
    return 0;
  // The point is at offset 7 of the 16 x 16 patch: (20, 30) gives a patch from (13, 23). Near the
  // border the patch may reach outside the image; get2d_hist clips it.
  rect[0] = fot_to_i32(static_cast<double>(x - 7.0f));
  rect[1] = fot_to_i32(static_cast<double>(y - 7.0f));
  rect[2] = 16;
  rect[3] = 16;
  return 1;
}

// Builds 4 x 4 cells of 8 orientation slots. Each pixel's magnitude is shared between two cell
// rows, two cell columns and two slots, with weights adding up to 8, 8 and 90. It returns 1 with
// an all-zero descriptor when the patch misses the image.
LUMI_API int32_t get2d_hist(const PlainImage* orientation, const PlainImage* magnitude, const int32_t* edges0,
                            const int32_t* edges1, const int32_t* edges2, int32_t x, int32_t y, int32_t w,
                            int32_t h, int32_t* desc) {
  (void)edges0;
  (void)edges1;
  (void)edges2;
  if (!orientation || !magnitude || !orientation->data || !magnitude->data || !desc) return 0;
  for (int32_t i = 0; i < 128; ++i) desc[i] = 0;
  const int32_t W = orientation->width, H = orientation->height;
  if (magnitude->width < W || magnitude->height < H) return 0;
  // The cell table covers 16 offsets: a larger patch is cut to 16 x 16.
  const int64_t pw = w < 16 ? w : 16, ph = h < 16 ? h : 16;
  const int64_t r0 = y > 0 ? y : 0, c0 = x > 0 ? x : 0;
  const int64_t r1 = (static_cast<int64_t>(y) + ph) < H ? (static_cast<int64_t>(y) + ph) : H;
  const int64_t c1 = (static_cast<int64_t>(x) + pw) < W ? (static_cast<int64_t>(x) + pw) : W;
  if (r0 >= r1 || c0 >= c1) return 1;
  // Sums wrap at 32 bits like the histogram's i32 values; no realistic patch comes near it.
  uint32_t hist[128];
  for (int32_t i = 0; i < 128; ++i) hist[i] = 0;
  const int32_t* ori = static_cast<const int32_t*>(orientation->data);
  const int32_t* mag = static_cast<const int32_t*>(magnitude->data);
  for (int64_t Y = r0; Y < r1; ++Y) {
    // The offset is taken from the patch's own origin, not the clipped one, so a cut patch keeps
    // its pixels in the right cells. With y = -7, image row 0 uses offset 7.
    const int32_t cr = fot_cell_table[2 * (Y - y)], rw = fot_cell_table[2 * (Y - y) + 1];
    const int32_t* orow = ori + Y * W;
    const int32_t* mrow = mag + Y * magnitude->width;
    for (int64_t X = c0; X < c1; ++X) {
      const uint32_t m = static_cast<uint32_t>(mrow[X]);
      const int32_t o = orow[X];
      // The angle check keeps the orientation table lookup in range; a zero magnitude would add
      // nothing.
      if (m == 0 || o < 0 || o > 359) continue;
      const int32_t cc = fot_cell_table[2 * (X - x)], cw = fot_cell_table[2 * (X - x) + 1];
      const int32_t bin = fot_orientation_table[2 * o];
      const uint32_t ow = static_cast<uint32_t>(fot_orientation_table[2 * o + 1]);
      const int32_t b0 = fot_bin_ring[bin + 1], b1 = fot_bin_ring[bin + 2];
      for (int32_t dr = 0; dr < 2; ++dr) {
        const int32_t row = cr + dr;
        // A pixel near the patch edge has one neighbour outside the 4 x 4 grid; that share is
        // dropped, not moved to another cell.
        if (row < 0 || row > 3) continue;
        const uint32_t mr = m * static_cast<uint32_t>(dr == 0 ? rw : 8 - rw);
        for (int32_t dc = 0; dc < 2; ++dc) {
          const int32_t col = cc + dc;
          if (col < 0 || col > 3) continue;
          const uint32_t v = mr * static_cast<uint32_t>(dc == 0 ? cw : 8 - cw);
          // Cells are stored row by row: row 2, column 1 owns words 72 to 79.
          uint32_t* cell = hist + (row * 4 + col) * 8;
          cell[b0] += ow * v;
          cell[b1] += (90u - ow) * v;
        }
      }
    }
  }
  for (int32_t i = 0; i < 128; ++i) desc[i] = static_cast<int32_t>(hist[i]);
  return 1;
}

}  // extern "C"

namespace {

// (v * 2^20) / r truncated toward zero, exactly: a double quotient corrected by one step.
inline int64_t q20_div(int64_t v, int64_t r) {
  const int64_t num = v * 1048576;
  // Below 2^52 the numerator is exact as a double, so the quick quotient needs at most the
  // one-step correction. Negative values take the integer division, which truncates toward zero. r
  // must not be zero.
  if (num < 0 || num >= (INT64_C(1) << 52)) return num / r;
  int64_t q = static_cast<int64_t>(static_cast<double>(num) / static_cast<double>(r));
  if (q * r > num) --q;
  else if ((q + 1) * r <= num) ++q;
  return q;
}

}  // namespace

// Scales the vector in place to length 2^20, caps large entries and scales again, so a few strong
// gradients cannot dominate. For {3, 4} the length is 5, both quotients are capped, and each ends
// near 0.707 * 2^20.
LUMI_API void norm_sift(int32_t* v, int32_t n) {
  if (!v || n < 1) {
    puts("normlization input error...");
    return;
  }
  uint64_t s = 0;
  for (int32_t i = 0; i < n; ++i) s += static_cast<uint64_t>(static_cast<int64_t>(v[i]) * v[i]);
  // The sum is a whole number, so this catches exactly the zero vector, which is left as it is and
  // never divided.
  if (static_cast<double>(s) < 0.1) return;
  int64_t r = static_cast<int64_t>(sqrt(static_cast<double>(s)));
  if (r < 1) r = 1;
  for (int32_t i = 0; i < n; ++i) {
    int64_t q = q20_div(v[i], r);
    // The cap is 0.2 of the unit length 2^20, rounded down.
    if (q > 209715) q = 209715;
    v[i] = static_cast<int32_t>(q < INT32_MIN ? INT32_MIN : q);
  }
  uint64_t s2 = 0;
  for (int32_t i = 0; i < n; ++i) s2 += static_cast<uint64_t>(static_cast<int64_t>(v[i]) * v[i]);
  const int64_t r2 = static_cast<int64_t>(sqrt(static_cast<double>(s2)));
  if (r2 < 1) return;
  for (int32_t i = 0; i < n; ++i) {
    const int64_t q = q20_div(v[i], r2);
    v[i] = static_cast<int32_t>(q > INT32_MAX ? INT32_MAX : (q < INT32_MIN ? INT32_MIN : q));
  }
}

extern "C" {

// Descriptor of the patch around one point. It returns 0 with desc zeroed if the point is outside
// the image, whose size is taken from magnitude.
LUMI_API int32_t compute_sift(float x, float y, const PlainImage* magnitude, const PlainImage* orientation,
                              int32_t* desc) {
  if (!magnitude || !orientation || !desc) return 0;
  for (int32_t i = 0; i < 128; ++i) desc[i] = 0;
  int32_t rect[4];
  if (!get_featrct(x, y, 16, rect, magnitude->width, magnitude->height)) return 0;
  get2d_hist(orientation, magnitude, fot_edges_orientation, fot_edges_x, fot_edges_y, rect[0], rect[1], rect[2],
             rect[3], desc);
  // If get2d_hist found nothing to add, desc is still all zero and norm_sift leaves it so.
  norm_sift(desc, 128);
  return 1;
}

// Writes n descriptors of 128 words back to back plus one closing word, so features needs 128n + 1
// words and scratch needs 128.
LUMI_API int32_t extract_sifts(const float* pts, int32_t n, const PlainImage* magnitude,
                               const PlainImage* orientation, int32_t* features, int32_t* scratch) {
  if (!pts || n < 1 || !magnitude || !orientation || !features || !scratch) return 0;
  for (int32_t i = 0; i < n; ++i) {
    // The result is not needed: a point outside the image leaves scratch zeroed, so its slot is
    // zeros and later points keep their places.
    compute_sift(pts[2 * i], pts[2 * i + 1], magnitude, orientation, scratch);
    int32_t* dst = features + static_cast<int64_t>(i) * 128;
    for (int32_t k = 0; k < 128; ++k) dst[k] = scratch[k];
  }
  // The closing word is 1.0 on the descriptors' 2^20 scale; for n = 2 it sits at index 256.
  features[static_cast<int64_t>(n) * 128] = 1 << 20;
  return 1;
}

// Edges must ascend and are in half units. With the orientation edges, 100 doubles to 200 and
// falls in bin 1, while 10 gives 20, below the first edge, and returns -1. An unusable edge list
// returns -2.
LUMI_API int32_t locate_bin(int32_t value, const int32_t* edges, int32_t count) {
  if (!edges || count < 1) return -2;
  const int64_t v = 2 * static_cast<int64_t>(value);
  if (v < edges[0]) return -1;
  if (count == 1) return 0;
  for (int32_t i = 0; i + 1 < count; ++i)
    if (edges[i] <= v && v < edges[i + 1]) return i;
  // The last bin has no upper limit: 350 doubles to 700, past 675, and returns 7.
  return count - 1;
}

}  // extern "C"
