// Bicubic (cubic convolution, a = -0.5) resize of one plane, NV21 and I420: luma through a
// 4 x 4 separable kernel in fixed point, chroma by nearest pair.
#include <cstring>

#include "mmem.h"
#include "resize_rows.h"

namespace lumi_resize {
namespace {

// Even in t, 1 at distance 0 and 0 at distances 1 and 2, where the pieces join. A position falling
// exactly on a sample therefore reproduces that sample. Between 1 and 2 the weight is negative,
// which is why results can leave 0 to 255.
constexpr double cubic(double t) {
  if (t < 0) t = -t;
  if (t <= 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
  if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
  return 0.0;
}

// 1025 entries, not 1024, because the two right-hand taps are looked up at 1024 - k and k may be
// 0.
struct WeightTable {
  int32_t v[1025][2];
};

// Entry k: the weights of samples at distance k / 1024 and 1 + k / 1024, truncated toward zero
// after adding one half; computed in double at build time.
constexpr WeightTable make_table() {
  WeightTable t{};
  for (int k = 0; k <= 1024; ++k) {
    const double d = k / 1024.0;
    t.v[k][0] = static_cast<int32_t>(cubic(d) * 1024.0 + 0.5);
    t.v[k][1] = static_cast<int32_t>(cubic(1.0 + d) * 1024.0 + 0.5);
  }
  return t;
}

constexpr WeightTable kTable = make_table();
// These pin the rounding, which affects output bytes. At k = 512 the outer weight is -64, and -64
// + 0.5 truncates to -63, not -64. The four weights are then 576, 576, -63, -63 with sum 1026, so
// a weight set need not add up to exactly 1024.
static_assert(kTable.v[0][0] == 1024 && kTable.v[0][1] == 0, "bicubic table");
static_assert(kTable.v[128][0] == 987 && kTable.v[128][1] == -48, "bicubic table");
static_assert(kTable.v[256][0] == 888 && kTable.v[256][1] == -71, "bicubic table");
static_assert(kTable.v[512][0] == 576 && kTable.v[512][1] == -63, "bicubic table");
static_assert(kTable.v[768][0] == 232 && kTable.v[768][1] == -23, "bicubic table");
static_assert(kTable.v[1023][0] == 1 && kTable.v[1023][1] == 0, "bicubic table");
static_assert(kTable.v[1024][0] == 0 && kTable.v[1024][1] == 0, "bicubic table");

inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Horizontal pass of columns [from, to) with every tap held inside the row.
void horz_edges(const uint8_t* p, int32_t w, int32_t* out, const int32_t* ct, int32_t from, int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    // Taps x - 1 to x + 2 lie at distances 1 + k/1024, k/1024, 1 - k/1024 and 2 - k/1024, hence
    // the lookups at k for the left two and 1024 - k for the right two.
    const int32_t x = ct[2 * c], k = ct[2 * c + 1];
    // Clamping each index repeats the border sample: at x = 0 the taps are samples 0, 0, 1, 2. The
    // sum is stored unshifted, scaled by 1024.
    out[c] = p[clampi(x - 1, 0, w - 1)] * kTable.v[k][1] + p[clampi(x, 0, w - 1)] * kTable.v[k][0] +
             p[clampi(x + 1, 0, w - 1)] * kTable.v[1024 - k][0] + p[clampi(x + 2, 0, w - 1)] * kTable.v[1024 - k][1];
  }
}

// Columns whose four taps all lie inside the row.
void horz_inner(const uint8_t* __restrict p, int32_t* __restrict out, const int32_t* __restrict ct, int32_t from,
                int32_t to) {
  for (int32_t c = from; c < to; ++c) {
    const int32_t x = ct[2 * c], k = ct[2 * c + 1];
    // No clamping here, so the caller must pass only columns with x >= 1 and x + 2 < w.
    const uint8_t* q = p + x - 1;
    out[c] = q[0] * kTable.v[k][1] + q[1] * kTable.v[k][0] + q[2] * kTable.v[1024 - k][0] +
             q[3] * kTable.v[1024 - k][1];
  }
}

// Both passes scale by 1024, so a single shift by 20 removes the two together and 1 << 19 rounds
// to nearest. The sums reach about 342 million at most for 8-bit input, well inside int32_t. The
// __restrict pointers require four distinct row buffers and an output that overlaps none of them.
LUMI_ROW_CLONES void vert_pass(const int32_t* __restrict b0, const int32_t* __restrict b1,
                               const int32_t* __restrict b2, const int32_t* __restrict b3, uint8_t* __restrict out,
                               int32_t n, int32_t k) {
  const int32_t w0 = kTable.v[k][1], w1 = kTable.v[k][0], w2 = kTable.v[1024 - k][0], w3 = kTable.v[1024 - k][1];
  for (int32_t c = 0; c < n; ++c) {
    int32_t v = (b0[c] * w0 + b1[c] * w1 + b2[c] * w2 + b3[c] * w3 + (1 << 19)) >> 20;
    v = v < 0 ? 0 : v;
    out[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

// Fraction index of a single-precision position: trunc(0.5 + (f - x) * 1024).
inline int32_t fraction(float f, int32_t x) {
  // A fraction just under 1 rounds to 1024 without carrying into x. That still works: entry 1024
  // is all zero and entry 0 puts the full weight on sample x + 1.
  return static_cast<int32_t>(0.5f + (f - static_cast<float>(x)) * 1024.0f);
}

// Describes the horizontal mapping, shared by the luma pass and the chroma lookup. The table lies
// inside the caller's work buffer, so it is valid only while that buffer is left alone.
struct Columns {
  int32_t* table;  // x, k per destination column
  // Columns in [left, interior_end) have all four taps inside the row; those before and after need
  // clamped taps.
  int32_t left, interior_end;
};

Columns build_columns(void* buf, uint32_t w, uint32_t W) {
  // The work buffer holds four int32 rows of W first (16 * W bytes), then this table of two int32
  // per column (8 * W bytes).
  int32_t* ct = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(buf) + 16 * static_cast<size_t>(W));
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  int32_t left = static_cast<int32_t>(W), end = 0;
  for (uint32_t i = 0; i < W; ++i) {
    // Column i maps to i * w / W with no half-pixel shift. For w = 8, W = 16, column 5 is at 2.5,
    // giving x = 2, k = 512.
    const float f = static_cast<float>(i) * sx;
    int32_t x = static_cast<int32_t>(f);
    const int32_t k = clampi(fraction(f, x), 0, 1024);
    x = clampi(x, 0, static_cast<int32_t>(w) - 1);
    ct[2 * i] = x;
    ct[2 * i + 1] = k;
    // x never decreases with i, so the interior is one unbroken range. With w = 8 and W = 16, x
    // reaches 1 at column 2 and x + 2 < 8 last holds at column 11, so left = 2 and interior_end =
    // 12.
    if (x >= 1 && left == static_cast<int32_t>(W)) left = static_cast<int32_t>(i);
    if (x + 2 < static_cast<int32_t>(w)) end = static_cast<int32_t>(i) + 1;
  }
  return {ct, left, end};
}

// Chroma pair offset of destination column c (even), kept on a whole pair of the row.
inline int32_t chroma_offset(const Columns& c, int32_t col, int32_t w) {
  const int32_t x = c.table[2 * col];
  int32_t o = col < c.left ? x + 2 : (col < c.interior_end ? x : x - 1);
  // An even offset keeps the two bytes of a pair in order. The upper limit leaves room for the
  // second byte: for w = 9 it is 6, so bytes 6 and 7 are the last pair read.
  o &= ~1;
  return clampi(o, 0, (w - 2) & ~1);
}

bool same_size(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) { return sw == dw && sh == dh; }

// Copies only the given bytes of each row, so padding up to the destination pitch keeps its
// contents.
void copy_rows(const uint8_t* s, int32_t sp, uint8_t* d, int32_t dp, uint32_t bytes, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r)
    MMemCpy(d + static_cast<ptrdiff_t>(dp) * r, s + static_cast<ptrdiff_t>(sp) * r, bytes);
}

bool sizes_ok(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  // The float mapping and the i32 tables stay exact below 2^16.
  return sw > 4 && sh > 4 && dw > 4 && dh > 4 && sw <= 65535 && sh <= 65535 && dw <= 65535 && dh <= 65535;
}

// All checks come before the first write, so a refused call changes neither dst nor buf. The size
// check comes first because it makes the casts to int32_t below lossless. On success *out refers
// to the table left in buf, which the chroma loops still need.
McvStatus luma(void* buf, uint32_t size, const uint8_t* s, uint32_t w, uint32_t h, int32_t sp, uint8_t* d, uint32_t W,
               uint32_t H, int32_t dp, Columns* out) {
  if (!sizes_ok(w, h, W, H)) return MCV_ERR_UNSUPPORTED;
  if (!pitch_holds(sp, static_cast<int32_t>(w), 1) || !pitch_holds(dp, static_cast<int32_t>(W), 1))
    return MCV_ERR_UNSUPPORTED;
  if (!buffer_ok(buf, size, 24 * static_cast<uint64_t>(W), 4)) return MCV_ERR_UNSUPPORTED;
  Columns c = build_columns(buf, w, W);
  int32_t* base = static_cast<int32_t*>(buf);
  // The core reorders these pointers as its window slides; the array is local, so the order they
  // end in does not matter.
  int32_t* rows[4] = {base, base + W, base + 2 * W, base + 3 * W};
  mcvResizeBicubicCore(s, static_cast<int32_t>(w), static_cast<int32_t>(h), sp, d, static_cast<int32_t>(W),
                       static_cast<int32_t>(H), dp, c.left, c.interior_end, c.table, rows);
  *out = c;
  return MCV_OK;
}

}  // namespace
}  // namespace lumi_resize

using namespace lumi_resize;

extern "C" {

// For each output row, finds source row y and fraction k, brings the window of filtered rows y - 1
// to y + 2 up to date, then blends the four vertically. A source row stays filtered while it is in
// the window, so enlarging rarely repeats the horizontal pass. Nothing is validated here: rows
// must be four separate buffers of W int32, and coltab, left and interior_end must agree with w.
LUMI_API void mcvResizeBicubicCore(const uint8_t* src, int32_t w, int32_t h, int32_t spitch, uint8_t* dst, int32_t W,
                                   int32_t H, int32_t dpitch, int32_t left, int32_t interior_end,
                                   const int32_t* coltab, int32_t** rows) {
  // If the interior is empty, mid equals left, so the inner loop does nothing and the clamped loop
  // takes over from left without a gap or overlap.
  const int32_t mid = interior_end > left ? interior_end : left;
  auto pass = [&](int32_t r, int32_t* out) {
    const uint8_t* p = row_at(src, spitch, r);
    horz_edges(p, w, out, coltab, 0, left);
    horz_inner(p, out, coltab, left, mid);
    horz_edges(p, w, out, coltab, mid, W);
  };
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  const size_t row_bytes = sizeof(int32_t) * static_cast<size_t>(W);
  // The start value makes the first output row, at y = 0, compute n = 0 and fill the whole window.
  int32_t last = -2;  // last source row of the window held
  for (int32_t j = 0; j < H; ++j) {
    const float f = static_cast<float>(j) * sy;
    int32_t y = static_cast<int32_t>(f);
    const int32_t k = clampi(fraction(f, y), 0, 1024);
    y = clampi(y, 0, h - 1);
    // y never decreases, so the window only moves forward. When several output rows fall on the
    // same y, this test fails and only the vertical blend runs again.
    if (y + 2 > last) {
      // Rows shared with the old window move to the front by swapping pointers.
      const int32_t n = last + 2 - y;
      // The old window ends at last, so n rows are shared. Moving from y = 3 (last = 5) to y = 4
      // gives n = 3: three swaps shift the pointers one place and the oldest buffer lands at the
      // end for reuse. After a jump past the window n is zero or negative, and the fill below
      // starts at 0.
      for (int32_t m = 0; m < n; ++m) {
        int32_t* t = rows[m];
        rows[m] = rows[m + 4 - n];
        rows[m + 4 - n] = t;
      }
      for (int32_t m = n > 0 ? n : 0; m < 4; ++m) {
        const int32_t r = y - 1 + m;
        if (r < 0) continue;  // filled from row 0 below
        // Below the image the last row is repeated. The slot before it is already filled, because
        // m = 0 means r = y - 1, which is below h. For h = 10, y = 9, slots 2 and 3 both become
        // copies of row 9.
        if (r >= h) {
          std::memcpy(rows[m], rows[m - 1], row_bytes);
          continue;
        }
        pass(r, rows[m]);
        // At y = 0 slot 0 would be row -1 and was skipped; it is filled now with a copy of row 0,
        // repeating the top border.
        if (r == 0)
          for (int32_t q = 0; q < m; ++q) std::memcpy(rows[q], rows[m], row_bytes);
      }
      // Recorded even when y + 2 lies past the image, so the repeated rows count as window rows in
      // the next shared count.
      last = y + 2;
    }
    vert_pass(rows[0], rows[1], rows[2], rows[3], row_at(dst, dpitch, j), W, k);
  }
}

LUMI_API McvStatus mcvResizeSingleComponentBicubicu8(void* buf, uint32_t size, const uint8_t* src, uint32_t sw,
                                                     uint32_t sh, int32_t spitch, uint8_t* dst, uint32_t dw,
                                                     uint32_t dh, int32_t dpitch) {
  // Equal sizes are a plain copy: buf may be null here, and the size, pitch and buffer checks of
  // the scaling path are not applied.
  if (same_size(sw, sh, dw, dh)) {
    if (!src || !dst) return MCV_ERR_NULL;
    copy_rows(src, spitch, dst, dpitch, sw, sh);
    return MCV_OK;
  }
  if (!buf || !src || !dst) return MCV_ERR_NULL;
  Columns c;
  return luma(buf, size, src, sw, sh, spitch, dst, dw, dh, dpitch, &c);
}

LUMI_API McvStatus mcvResizeNV21Bicubicu8(void* buf, uint32_t size, const uint8_t* srcY, int32_t srcYPitch,
                                          const uint8_t* srcVU, int32_t srcVUPitch, uint32_t sw, uint32_t sh,
                                          uint8_t* dstY, int32_t dstYPitch, uint8_t* dstVU, int32_t dstVUPitch,
                                          uint32_t dw, uint32_t dh) {
  if (same_size(sw, sh, dw, dh)) {
    if (!srcY || !srcVU || !dstY || !dstVU) return MCV_ERR_NULL;
    copy_rows(srcY, srcYPitch, dstY, dstYPitch, sw, sh);
    // The plane holds height >> 1 chroma rows.
    copy_rows(srcVU, srcVUPitch, dstVU, dstVUPitch, sw, sh >> 1);
    return MCV_OK;
  }
  if (!buf || !srcY || !srcVU || !dstY || !dstVU) return MCV_ERR_NULL;
  Columns c;
  // Luma has to run first, because it builds the column table that chroma_offset reads below. If
  // it refuses the arguments, neither plane has been written.
  const McvStatus r = luma(buf, size, srcY, sw, sh, srcYPitch, dstY, dw, dh, dstYPitch, &c);
  if (r != MCV_OK) return r;
  const uint32_t crows = dh >> 1, srows = sh >> 1;
  // Both row counts are at least 2, since luma accepted only heights above 4, so this cannot
  // divide by zero. With 5 source and 8 destination chroma rows the step is 0.625, and row 5 takes
  // source row 3.
  const float cs = static_cast<float>(srows) / static_cast<float>(crows);
  const int32_t pairs = static_cast<int32_t>(dw / 2);
  for (uint32_t j = 0; j < crows; ++j) {
    const int32_t sr = clampi(static_cast<int32_t>(static_cast<float>(j) * cs), 0, static_cast<int32_t>(srows) - 1);
    const uint8_t* s = row_at(srcVU, srcVUPitch, sr);
    uint8_t* d = row_at(dstVU, dstVUPitch, static_cast<int32_t>(j));
    // Odd widths: the last column has no whole pair in the destination row.
    for (int32_t k = 0; k < pairs; ++k) {
      // Chroma uses the luma table at the even column 2 * k, so no second table is needed. The
      // pair is copied whole, without interpolation.
      const int32_t o = chroma_offset(c, 2 * k, static_cast<int32_t>(sw));
      d[2 * k] = s[o];
      d[2 * k + 1] = s[o + 1];
    }
  }
  return MCV_OK;
}

LUMI_API McvStatus mcvResizeI420Bicubicu8(void* buf, uint32_t size, const uint8_t* srcY, int32_t srcYPitch,
                                          const uint8_t* srcU, int32_t srcUPitch, const uint8_t* srcV,
                                          int32_t srcVPitch, uint32_t sw, uint32_t sh, uint8_t* dstY,
                                          int32_t dstYPitch, uint8_t* dstU, int32_t dstUPitch, uint8_t* dstV,
                                          int32_t dstVPitch, uint32_t dw, uint32_t dh) {
  // Tested only after the size comparison, since buf is required for scaling but not for copying.
  const bool planes = srcY && srcU && srcV && dstY && dstU && dstV;
  if (same_size(sw, sh, dw, dh)) {
    if (!planes) return MCV_ERR_NULL;
    copy_rows(srcY, srcYPitch, dstY, dstYPitch, sw, sh);
    copy_rows(srcU, srcUPitch, dstU, dstUPitch, sw / 2, sh >> 1);
    copy_rows(srcV, srcVPitch, dstV, dstVPitch, sw / 2, sh >> 1);
    return MCV_OK;
  }
  if (!buf || !planes) return MCV_ERR_NULL;
  Columns c;
  const McvStatus r = luma(buf, size, srcY, sw, sh, srcYPitch, dstY, dw, dh, dstYPitch, &c);
  if (r != MCV_OK) return r;
  const uint32_t crows = dh >> 1, srows = sh >> 1;
  const float cs = static_cast<float>(srows) / static_cast<float>(crows);
  const int32_t cols_out = static_cast<int32_t>(dw / 2);
  for (uint32_t j = 0; j < crows; ++j) {
    const int32_t sr = clampi(static_cast<int32_t>(static_cast<float>(j) * cs), 0, static_cast<int32_t>(srows) - 1);
    const uint8_t* su = row_at(srcU, srcUPitch, sr);
    const uint8_t* sv = row_at(srcV, srcVPitch, sr);
    uint8_t* du = row_at(dstU, dstUPitch, static_cast<int32_t>(j));
    uint8_t* dv = row_at(dstV, dstVPitch, static_cast<int32_t>(j));
    for (int32_t k = 0; k < cols_out; ++k) {
      // The offset counts luma columns and is even, so half of it indexes the separate U and V
      // planes and picks the same chroma sample as the NV21 path. Its limit becomes sw / 2 - 1,
      // also for odd widths.
      const int32_t o = chroma_offset(c, 2 * k, static_cast<int32_t>(sw)) / 2;
      du[k] = su[o];
      dv[k] = sv[o];
    }
  }
  return MCV_OK;
}

}  // extern "C"
