// Integral images of the detector: the 16-bit level integral with its squared integral, the
// box-filtered levels read from it, and the 32-bit integrals of small images.
#include <stdint.h>
#include <string.h>

#include "lumi_face.h"

extern "C" {

// Computes tables whose entry at row y, column x is the sum of the pixels above and to the left,
// so that a box sum takes four reads. The first row and column are zero, which makes a table one
// row and one column larger than its image. integral16 writes wrapping 16-bit tables through raw
// pointers, and fpnf_ComputeimgpyramidbasedonIntegral reads such a table to produce box means.
// integral32 serves the two header-based functions, which check types and sizes first. Squared
// sums are optional in both families.
const int32_t fpnf_nf8x32fSqrTab[256] = {
#define SQ4(i) (i) * (i), ((i) + 1) * ((i) + 1), ((i) + 2) * ((i) + 2), ((i) + 3) * ((i) + 3)
#define SQ16(i) SQ4(i), SQ4((i) + 4), SQ4((i) + 8), SQ4((i) + 12)
    SQ16(0),   SQ16(16),  SQ16(32),  SQ16(48),  SQ16(64),  SQ16(80),  SQ16(96),  SQ16(112),
    SQ16(128), SQ16(144), SQ16(160), SQ16(176), SQ16(192), SQ16(208), SQ16(224), SQ16(240),
#undef SQ16
#undef SQ4
};

}  // extern "C"

namespace {

// The 64-bit scratch row may sit at a 4-byte aligned address.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

inline uint16_t* row16(uint16_t* base, int32_t step, int32_t y) {
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(base) + static_cast<intptr_t>(y) * step);
}
inline uint32_t* row32(int32_t* base, int32_t step, int32_t y) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(base) + static_cast<intptr_t>(y) * step);
}

// One source row into 16-bit integral row `out` with the 32-bit column accumulators.
template <bool kHalve>
void plain_row(const uint8_t* s, uint16_t* out, uint32_t* acc, int32_t w) {
  out[0] = 0;
  uint32_t run = 0;
  for (int32_t x = 0; x < w; ++x) {
    run += kHalve ? static_cast<uint32_t>(s[x] >> 1) : s[x];
    // acc[x] holds the integral of the rows above up to and including column x, so adding this
    // row's running sum gives the new entry. The stored copy wraps at 65536, yet a box sum taken
    // modulo 65536 stays exact while the box totals less than that, for example 257 pixels of 255.
    const uint32_t v = acc[x] + run;
    out[x + 1] = static_cast<uint16_t>(v);
    acc[x] = v;
  }
}

// The level integral family: values p (or p >> 1), squares accumulated in a 64-bit scratch
// row (kAcc64) or read back from the squared image's previous row.
template <bool kHalve, bool kAcc64>
void integral16(const uint8_t* src, int32_t srcStep, uint16_t* sum, int32_t sumStep, int32_t* sq, int32_t sqStep,
                int32_t w, int32_t h) {
  if (!src || !sum || w < 1 || h < 1) return;
  // The column accumulators live in the caller's sum buffer, right behind output row h, and
  // clearing them covers two rows. The buffer therefore needs h + 3 rows of sumStep bytes, not
  // just h + 1.
  uint32_t* acc = reinterpret_cast<uint32_t*>(row16(sum, sumStep, h + 1));
  memset(sum, 0, static_cast<size_t>(w + 1) * 2);
  memset(acc, 0, static_cast<size_t>(sumStep / 2) * 4);
  if (!sq) {
    for (int32_t y = 0; y < h; ++y)
      plain_row<kHalve>(src + static_cast<intptr_t>(y) * srcStep, row16(sum, sumStep, y + 1), acc, w);
    return;
  }
  uint8_t* acc64 = reinterpret_cast<uint8_t*>(row32(sq, sqStep, h + 1));
  memset(sq, 0, static_cast<size_t>(w + 1) * 4);
  // The 64-bit accumulators also take two rows behind the last squared row, so sq then needs h + 3
  // rows; without kAcc64, h + 1 are enough.
  if (kAcc64) memset(acc64, 0, static_cast<size_t>(sqStep / 4) * 8);
  int32_t y = 0;
  // Two rows go through per pass with one update of each accumulator: the upper row adds s1, the
  // lower one s1 + s2. Rows {1, 2} and {3, 4} over zero accumulators give 0, 1, 3 and 0, 4, 10.
  for (; y + 1 < h; y += 2) {
    const uint8_t* a = src + static_cast<intptr_t>(y) * srcStep;
    const uint8_t* b = a + srcStep;
    uint16_t* o1 = row16(sum, sumStep, y + 1);
    uint16_t* o2 = row16(sum, sumStep, y + 2);
    uint32_t* q1r = row32(sq, sqStep, y + 1);
    uint32_t* q2r = row32(sq, sqStep, y + 2);
    const uint32_t* q0r = row32(sq, sqStep, y);
    o1[0] = o2[0] = 0;
    q1r[0] = q2r[0] = 0;
    uint32_t s1 = 0, s2 = 0;
    uint64_t q1 = 0, q2 = 0;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t pa = kHalve ? static_cast<uint32_t>(a[x] >> 1) : a[x];
      const uint32_t pb = kHalve ? static_cast<uint32_t>(b[x] >> 1) : b[x];
      s1 += pa;
      s2 += pb;
      q1 += static_cast<uint32_t>(fpnf_nf8x32fSqrTab[pa]);
      q2 += static_cast<uint32_t>(fpnf_nf8x32fSqrTab[pb]);
      const uint32_t c = acc[x];
      o1[x + 1] = static_cast<uint16_t>(c + s1);
      o2[x + 1] = static_cast<uint16_t>(c + s1 + s2);
      acc[x] = c + s1 + s2;
      // Both branches store the same low 32 bits. The second reads row y, which the previous pass
      // finished or which is the zeroed row 0, and so needs no scratch rows.
      if (kAcc64) {
        const uint64_t c64 = load64(acc64 + static_cast<intptr_t>(x) * 8);
        q1r[x + 1] = static_cast<uint32_t>(c64 + q1);
        q2r[x + 1] = static_cast<uint32_t>(c64 + q1 + q2);
        store64(acc64 + static_cast<intptr_t>(x) * 8, c64 + q1 + q2);
      } else {
        const uint32_t above = q0r[x + 1];
        q1r[x + 1] = above + static_cast<uint32_t>(q1);
        q2r[x + 1] = above + static_cast<uint32_t>(q1 + q2);
      }
    }
  }
  // With h = 5 the pairs cover source rows 0 to 3 and this step fills output row 5 from source row
  // 4; with h = 1 it does all the work.
  if (y < h) {  // odd height: the last row alone
    const uint8_t* a = src + static_cast<intptr_t>(y) * srcStep;
    uint16_t* o1 = row16(sum, sumStep, y + 1);
    uint32_t* q1r = row32(sq, sqStep, y + 1);
    const uint32_t* q0r = row32(sq, sqStep, y);
    o1[0] = 0;
    q1r[0] = 0;
    uint32_t s1 = 0;
    uint64_t q1 = 0;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t pa = kHalve ? static_cast<uint32_t>(a[x] >> 1) : a[x];
      s1 += pa;
      q1 += static_cast<uint32_t>(fpnf_nf8x32fSqrTab[pa]);
      const uint32_t c = acc[x] + s1;
      o1[x + 1] = static_cast<uint16_t>(c);
      acc[x] = c;
      if (kAcc64) {
        const uint64_t c64 = load64(acc64 + static_cast<intptr_t>(x) * 8) + q1;
        q1r[x + 1] = static_cast<uint32_t>(c64);
        store64(acc64 + static_cast<intptr_t>(x) * 8, c64);
      } else {
        q1r[x + 1] = q0r[x + 1] + static_cast<uint32_t>(q1);
      }
    }
  }
}

bool view(const fpnfImageHeader* h, fpnfMatHeader* m, int32_t code) {
  return h && fpnf_nfGetMat(h, m, nullptr) && (m->type & 31) == code;
}

// 32-bit integral (and squared integral) of an 8-bit image, one row at a time. With
// sq64 the squares go into 64-bit entries, each row's running square sign-extended from 32 bits.
void integral32(const fpnfMatHeader& s, const fpnfMatHeader& d, const fpnfMatHeader* q, bool sq64) {
  const int32_t w = s.cols, h = s.rows;
  uint32_t* d0 = reinterpret_cast<uint32_t*>(d.data);
  memset(d0, 0, static_cast<size_t>(w + 1) * 4);
  if (q) memset(q->data, 0, static_cast<size_t>(w + 1) * (sq64 ? 8 : 4));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = s.data + static_cast<intptr_t>(y) * s.step;
    const uint32_t* up = reinterpret_cast<const uint32_t*>(d.data + static_cast<intptr_t>(y) * d.step);
    uint32_t* out = reinterpret_cast<uint32_t*>(d.data + static_cast<intptr_t>(y + 1) * d.step);
    out[0] = 0;
    uint32_t run = 0, runq = 0;
    if (!q) {
      for (int32_t x = 0; x < w; ++x) {
        run += a[x];
        out[x + 1] = up[x + 1] + run;
      }
    } else if (!sq64) {
      const uint32_t* qup = reinterpret_cast<const uint32_t*>(q->data + static_cast<intptr_t>(y) * q->step);
      uint32_t* qout = reinterpret_cast<uint32_t*>(q->data + static_cast<intptr_t>(y + 1) * q->step);
      qout[0] = 0;
      for (int32_t x = 0; x < w; ++x) {
        run += a[x];
        runq += static_cast<uint32_t>(fpnf_nf8x32fSqrTab[a[x]]);
        out[x + 1] = up[x + 1] + run;
        qout[x + 1] = qup[x + 1] + runq;
      }
    } else {
      const uint8_t* qup = q->data + static_cast<intptr_t>(y) * q->step;
      uint8_t* qout = q->data + static_cast<intptr_t>(y + 1) * q->step;
      store64(qout, 0);
      for (int32_t x = 0; x < w; ++x) {
        run += a[x];
        runq += static_cast<uint32_t>(fpnf_nf8x32fSqrTab[a[x]]);
        out[x + 1] = up[x + 1] + run;
        // The sign extension leaves the value unchanged while the row's squares total less than
        // 2^31, which holds for rows of up to 33025 pixels even if all are 255.
        const int64_t ext = static_cast<int32_t>(runq);
        store64(qout + (x + 1) * 8, load64(qup + (x + 1) * 8) + static_cast<uint64_t>(ext));
      }
    }
  }
}

// One-channel codes as fpnf_nfGetMat forms them; each further channel adds 8, so comparing with
// these also refuses multi-channel images.
constexpr int32_t kCode8U = 0, kCode32S = 3, kCode64S = 6;

}  // namespace

extern "C" {

LUMI_API void infIntegralImage_8u16u_32s_C1R_Sparse_32shift(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                            int32_t sumStep, int32_t* sqsum, int32_t sqStep,
                                                            int32_t width, int32_t height) {
  integral16<false, true>(src, srcStep, sum, sumStep, sqsum, sqStep, width, height);
}

LUMI_API void infIntegralImage_8u16u_32s_C1R_SPARSE_FT(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                       int32_t sumStep, int32_t* sqsum, int32_t sqStep,
                                                       int32_t width, int32_t height) {
  integral16<false, false>(src, srcStep, sum, sumStep, sqsum, sqStep, width, height);
}

// Pixels are halved before summing and squaring, so 255 counts as 127 and a box of up to 516
// pixels still totals less than 65536. Only sum needs scratch rows here.
LUMI_API void infIntegralImage_8u16u_32s_C1R_FT(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                int32_t sumStep, int32_t* sqsum, int32_t sqStep, int32_t width,
                                                int32_t height) {
  integral16<true, false>(src, srcStep, sum, sumStep, sqsum, sqStep, width, height);
}

LUMI_API void infIntegralImage_8u16u_32s_C1R_FD(const uint8_t* src, int32_t srcStep, uint16_t* sum,
                                                int32_t sumStep, int32_t* sqsum, int32_t sqStep, int32_t width,
                                                int32_t height) {
  integral16<true, true>(src, srcStep, sum, sumStep, sqsum, sqStep, width, height);
}

// Slides a box of n x n pixels, n = 1 << k, one pixel at a time, so the output keeps the input's
// scale; an output pixel is the truncated mean of the box starting at it. Offsets and size are not
// checked against the headers: sum16 must have entries up to row yOffset + height and column
// xOffset + width.
LUMI_API void fpnf_ComputeimgpyramidbasedonIntegral(fpnfImageHeader* dst, const fpnfImageHeader* sum16,
                                                    int32_t width, int32_t height, int32_t k, int32_t xOffset,
                                                    int32_t yOffset) {
  if (!dst || !sum16 || !dst->data || !sum16->data || k < 1 || k > 4 || width < 0) return;
  const int32_t n = 1 << k;
  if (height < n) return;
  const int32_t shift = 2 * k;
  const int32_t is = sum16->step;
  const uint8_t* ib = sum16->data + static_cast<intptr_t>(yOffset) * is + static_cast<intptr_t>(xOffset) * 2;
  uint8_t* ob = dst->data + static_cast<intptr_t>(yOffset) * dst->step + xOffset;
  // Columns whose box would pass the right edge are zeroed, while the last n - 1 rows are not
  // written at all. With width 10 and k = 2, columns 0 to 6 get means and 7 to 9 get 0.
  const int32_t cols = width >= n ? width - n + 1 : 0;
  for (int32_t r = 0; height - r >= n; ++r) {
    const uint16_t* top = reinterpret_cast<const uint16_t*>(ib + static_cast<intptr_t>(r) * is);
    const uint16_t* bot = reinterpret_cast<const uint16_t*>(ib + static_cast<intptr_t>(r + n) * is);
    uint8_t* o = ob + static_cast<intptr_t>(r) * dst->step;
    // A block of at most 16 x 16 bytes sums below 2^16, so the corner difference taken in
    // 16 bits is the exact sum whatever the integral wrapped; this keeps the loop 16 bits wide.
    for (int32_t c = 0; c < cols; ++c) {
      // With corners 65000, 65200 and 65300 and a last one of 65600 stored as 64, 64 + 65000 -
      // 65200 - 65300 is -65436, which the cast turns into 100, the true sum.
      const uint16_t d = static_cast<uint16_t>(bot[c + n] + top[c] - top[c + n] - bot[c]);
      o[c] = static_cast<uint8_t>(d >> shift);
    }
    for (int32_t c = cols; c < width; ++c) o[c] = 0;
  }
}

LUMI_API void fpnf_nfIntegral_smallrect(const fpnfImageHeader* src, fpnfImageHeader* sum, fpnfImageHeader* sqsum) {
  fpnfMatHeader s, d, q;
  if (!view(src, &s, kCode8U) || !view(sum, &d, kCode32S)) return;
  // The size of sum must match exactly here, while sqsum may be larger than sum; on a mismatch
  // nothing is written.
  if (d.cols != s.cols + 1 || d.rows != s.rows + 1) return;
  if (sqsum) {
    // The squares must fit the same layout; a 64-bit squared image is not this form's.
    if (!view(sqsum, &q, kCode32S) || q.cols < d.cols || q.rows < d.rows) return;
  }
  integral32(s, d, sqsum ? &q : nullptr, false);
}

LUMI_API void fpnf_nfIntegral(const fpnfImageHeader* src, fpnfImageHeader* sum, fpnfImageHeader* sqsum) {
  fpnfMatHeader s, d, q;
  if (!view(src, &s, kCode8U) || !view(sum, &d, kCode32S)) return;
  // Larger destinations are accepted, and only their top-left part, one row and one column more
  // than src, is written. The type of sqsum then selects 32-bit or 64-bit squares.
  if (d.cols < s.cols + 1 || d.rows < s.rows + 1) return;
  bool sq64 = false;
  if (sqsum) {
    if (!fpnf_nfGetMat(sqsum, &q, nullptr)) return;
    const int32_t code = q.type & 31;
    if (code != kCode32S && code != kCode64S) return;
    sq64 = code == kCode64S;
    if (q.cols < s.cols + 1 || q.rows < s.rows + 1) return;
  }
  integral32(s, d, sqsum ? &q : nullptr, sq64);
}

}  // extern "C"
