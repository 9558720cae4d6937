// Cascade evaluation in fixed point: window geometry, variance and inverse deviation, the
// Haar stage sums of the four rotations, the sparse runner and the integer square roots.
// Products and sums that the format defines as 32-bit wrap-around are formed in uint32_t.
#include <stdint.h>
#include <string.h>

#include "fd_run.h"
#include "lumi_face.h"

namespace {

// Scores square windows of integral images against a cascade in integer arithmetic. The
// nfSetImages functions first store the window's corner pointers for one scale; the runner adds a
// window position to them, gets the variance from the pixel and square sums, turns it into an
// inverse deviation, and stage_sum uses that to pick table entries for the rectangle features. The
// corner pointers stay in the cascade between calls, so the scale passed to the setter and the
// scale index passed to the runner must belong together. The sparse side fills inverse deviations
// for a list of positions and leaves the stages to fd_RunSparse.
struct RootTable {
  int32_t v[292];
  constexpr RootTable() : v() {
    for (int32_t i = 0; i < 256; ++i) {
      // For i = 2 the search stops at 22, since 22 * 22 = 484 fits in 512 and 23 * 23 = 529 does
      // not.
      int32_t r = 0;  // floor(16 sqrt(i)) = floor(sqrt(256 i))
      while ((r + 1) * (r + 1) <= 256 * i) ++r;
      v[i] = r;
    }
  }
};
constexpr RootTable kRoots;

// Returns 2^28 divided by the deviation. A variance up to 0x7fffffff goes through the quick table
// root and a larger one through the bitwise root. For var = 10000 the table gives 99, so the
// result is 2711469.
inline int32_t inv_sd(int64_t var) {
  const uint32_t sd = var > 0x7fffffff
                          ? nfISqrt64(static_cast<uint32_t>(var), static_cast<uint32_t>(static_cast<uint64_t>(var) >> 32))
                          : static_cast<uint32_t>(nfISqrt32(static_cast<int32_t>(var)));
  // A zero root would divide by zero; 0 is returned instead.
  return sd ? static_cast<int32_t>((1u << 28) / sd) : 0;
}

// True sum of a rectangle given by one corner and the directions into it.
inline uint32_t rect_sum(const int32_t* I, int32_t o, int32_t dp, int32_t dq) {
  // With both directions positive or both negative this is the plain box sum. With just one
  // negative it comes out negated, which stage_sum undoes by multiplying with sign. The unsigned
  // arithmetic lets the corners wrap without harm to the difference.
  const uint32_t v = static_cast<uint32_t>(I[o]) - static_cast<uint32_t>(I[o + dp]) - static_cast<uint32_t>(I[o + dq]) +
                     static_cast<uint32_t>(I[o + dp + dq]);
  return v;
}

// Corner directions of rotation `rot` for a kind: +1 from the top-left, -1 from the right or
// the bottom edge (see the binding).
inline void directions(int32_t rot, int32_t kind, int32_t* dc, int32_t* dr) {
  *dc = 1, *dr = 1;
  if (rot == 4 || (rot == 2 && kind == 0) || (rot == 3 && kind == 1)) *dc = -1, *dr = -1;
  if ((rot == 2 || rot == 3) && kind == 4) *dc = -1, *dr = 1;
}

// Walks the features of a stage in order of kind and adds up one table entry per feature. The
// rotation is a template argument, so the axis choice is settled at compile time. Slots hold a
// corner offset and two extents, then a second corner for kinds 5 and up, and two more extents for
// kind 6.
template <int kRot>
int32_t stage_sum(const LUTHaarStage* st, const int32_t* slots, int32_t iv, const int32_t* I) {
  const bool cols_wide = kRot == 1 || kRot == 4;  // the window's width runs along image columns
  uint32_t total = 0;
  // i runs over the features of the whole stage and picks the pair in bins, while own and other
  // count separately because the features are split over two tables.
  int32_t i = 0, own = 0, other = 0;
  for (int32_t kind = 0; kind < 11; ++kind) {
    int32_t dc, dr;
    directions(kRot, kind, &dc, &dr);
    const int32_t sign = dc * dr;
    for (int32_t m = 0; m < st->kindCount[kind]; ++m, ++i) {
      const int32_t b = slots[0], p = dc * slots[1], q = dr * slots[2];
      // Steps along the window's width (w) and height (h) axes, and an area of k units along them.
      const int32_t sw = cols_wide ? p : q, sh = cols_wide ? q : p;
      auto S = [&](int32_t o, int32_t pp, int32_t qq) { return static_cast<uint32_t>(sign) * rect_sum(I, o, pp, qq); };
      auto along_w = [&](int32_t k) { return cols_wide ? S(b, k * p, q) : S(b, p, k * q); };
      auto along_h = [&](int32_t k) { return cols_wide ? S(b, p, k * q) : S(b, k * p, q); };
      uint32_t f;
      switch (kind) {
        case 0:
          f = S(b, p, q) - S(b + sw, p, q);
          break;
        case 1:
          f = S(b, p, q) - S(b + sh, p, q);
          break;
        case 2:
          // Three times the middle box minus the whole strip equals twice the middle minus both
          // neighbours, so a flat area gives 0. With box sums 10, 14, 10 the value is 42 - 34 = 8.
          f = 3u * S(b + sw, p, q) - along_w(3);
          break;
        case 3:
          f = 3u * S(b + sh, p, q) - along_h(3);
          break;
        case 4:
          f = S(b, p, q) - S(b + sw, p, q) - S(b + sh, p, q) + S(b + sw + sh, p, q);
          break;
        case 5:
          f = S(slots[3], p, q) - S(b, p, q);
          break;
        case 6:
          f = S(slots[3], dc * slots[4], dr * slots[5]) - S(b, p, q);
          break;
        case 7:
        case 9:
          f = 3u * S(slots[3], p, q) - along_w(3);
          break;
        case 8:
          f = 3u * S(slots[3], p, q) - along_h(3);
          break;
        default:  // 10
          f = 4u * S(slots[3], p, q) - along_h(4);
          break;
      }
      // The advance must match the slots read above: 3 for kinds 0 to 4, 6 for kind 6 and 4 for
      // the rest. A wrong step would misread the features that follow.
      slots += kind <= 4 ? 3 : (kind == 6 ? 6 : 4);
      const int16_t* lut = (kind == 0 || kind == 4) ? st->ownLut + 48 * own++ : st->otherLut + 48 * other++;
      total += static_cast<uint32_t>(lut[fd_bin_of(fd_wrap(f), iv, st->bins + 2 * i)]);
    }
  }
  return fd_wrap(total);
}

// Stores addresses for a window at the image origin, in the order top left, top right, bottom
// left, bottom right. The runners rely on this order for their signs. A matrix without data yields
// null corners, which the runners test for.
void set_corners(uint8_t** corner, const fpnfMatHeader& m, int32_t e, int32_t iw, int32_t ih, int32_t esz) {
  if (!m.data) {
    for (int32_t k = 0; k < 4; ++k) corner[k] = nullptr;
    return;
  }
  corner[0] = m.data + static_cast<intptr_t>(e) * m.step + static_cast<intptr_t>(e) * esz;
  corner[1] = m.data + static_cast<intptr_t>(e) * m.step + static_cast<intptr_t>(iw) * esz;
  corner[2] = m.data + static_cast<intptr_t>(ih) * m.step + static_cast<intptr_t>(e) * esz;
  corner[3] = m.data + static_cast<intptr_t>(ih) * m.step + static_cast<intptr_t>(iw) * esz;
}

// Depth 6 marks 8-byte entries, which window_squares reads as int64_t; other depths are read as
// 32-bit.
inline int32_t sq_entry_size(const fpnfMatHeader& m) { return (m.type & 31) == 6 ? 8 : 4; }

// The index counts entries of T, not bytes. Copying through memcpy keeps the read valid whatever
// the alignment of the byte pointer.
template <typename T>
inline T load(const uint8_t* base, intptr_t index) {
  T v;
  memcpy(&v, base + index * static_cast<intptr_t>(sizeof(T)), sizeof(T));
  return v;
}

// Window sum of squares at entry index k of the squared-sum corners (mod 2^32, or 64-bit).
int64_t window_squares(uint8_t* const* c, bool wide, intptr_t k) {
  if (wide)
    return load<int64_t>(c[0], k) - load<int64_t>(c[1], k) - load<int64_t>(c[2], k) + load<int64_t>(c[3], k);
  // The 32-bit corners may have wrapped, but their difference is still right as long as the
  // window's true sum is below 2^32.
  return static_cast<int64_t>(load<uint32_t>(c[0], k) - load<uint32_t>(c[1], k) - load<uint32_t>(c[2], k) +
                              load<uint32_t>(c[3], k));
}

template <typename C>
void set_geometry(C* c, double scale, int32_t sum_entry) {
  if (!c || !(scale > 0.0)) return;
  const int32_t e = static_cast<int32_t>(scale + 0.5);
  const int32_t iw = e + static_cast<int32_t>((c->width - 2) * scale + 0.5);
  const int32_t ih = e + static_cast<int32_t>((c->height - 2) * scale + 0.5);
  set_corners(c->sqCorner, c->sqsum, e, iw, ih, sq_entry_size(c->sqsum));
  set_corners(c->sumCorner, c->sum, e, iw, ih, sum_entry);
  set_corners(c->sum16Corner, c->sum16, e, iw, ih, 2);
}

}  // namespace

extern "C" {

// The macros spell out 256 entries and the remaining 36 are zero. nfISqrt32 shifts its argument so
// that the index stays at 255 or below.
const int32_t nfSquareRootTable[292] = {
#define R4(i) kRoots.v[i], kRoots.v[(i) + 1], kRoots.v[(i) + 2], kRoots.v[(i) + 3]
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R4
};

// Shifts the argument by an even number of bits into the table's range and scales the root back by
// half as many. It is exact below 256 and can fall short above: 10000 reads entry 156, which is
// 199, and returns 99 instead of 100. Negative input returns -1.
LUMI_API int32_t nfISqrt32(int32_t v) {
  const int32_t* T = nfSquareRootTable;
  if (v < 0) return -1;
  if (v < 256) return T[v] >> 4;
  if (v < 1024) return T[v >> 2] >> 3;
  if (v < 4096) return T[v >> 4] >> 2;
  if (v < 16384) return T[v >> 6] >> 1;
  if (v < 65536) return T[v >> 8];
  if (v < (1 << 18)) return T[v >> 10] * 2;
  if (v < (1 << 20)) return T[v >> 12] * 4;
  if (v < (1 << 22)) return T[v >> 14] * 8;
  if (v < (1 << 24)) return T[v >> 16] * 16;
  if (v < (1 << 26)) return T[v >> 18] * 32;
  if (v < (1 << 28)) return T[v >> 20] * 64;
  if (v < (1 << 30)) return T[v >> 22] * 128;
  return T[v >> 24] * 256;
}

// Exact floor of the root, found one bit per step while two bits of the argument are brought down,
// high word first. After each step d is twice the root so far and m is the remainder. For the
// value 10 the last two steps give r = 1, then r = 3.
LUMI_API uint32_t nfISqrt64(uint32_t low, uint32_t high) {
  uint64_t r = 0, m = 0, d = 0;
  for (int32_t i = 0; i < 32; ++i) {
    const uint32_t word = i < 16 ? high : low;
    const uint32_t bits = (word >> (30 - 2 * (i & 15))) & 3u;
    d <<= 1;
    m = (m << 2) | bits;
    // After the shift d is four times the old root, so a next bit of 1 costs d + 1 and fits
    // exactly when m is greater than d.
    if (m > d) {
      r = 2 * r + 1;
      m -= d + 1;
      d += 2;
    } else {
      r = 2 * r;
    }
  }
  return static_cast<uint32_t>(r);
}

LUMI_API int32_t nfComputeStageSum(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base) {
  return stage_sum<1>(stage, slots, iv, base);
}
LUMI_API int32_t nfComputeStageSum2(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base) {
  return stage_sum<2>(stage, slots, iv, base);
}
LUMI_API int32_t nfComputeStageSum3(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base) {
  return stage_sum<3>(stage, slots, iv, base);
}
LUMI_API int32_t nfComputeStageSum4(const LUTHaarStage* stage, const int32_t* slots, int32_t iv, const int32_t* base) {
  return stage_sum<4>(stage, slots, iv, base);
}

LUMI_API void nfSetImagesForHaarClassifierCascade(LUTHaarClassifierCascade* c, int32_t unused, double scale) {
  (void)unused;
  set_geometry(c, scale, 4);
}

LUMI_API void nfSetImagesForSparseClassifierCascade(LUTSparseClassifierCascade* c, int32_t unused, double scale) {
  (void)unused;
  set_geometry(c, scale, 2);
}

// Returns 1 when the window passes, with the mean stage margin as confidence. A failure at stage s
// returns -s, so failing at stage 0 gives the same 0 as bad arguments or a flat window. On a stage
// failure the confidence is not written.
LUMI_API int32_t nfRunLUTHaarClassifierCascade(LUTHaarClassifierCascade* c, int32_t x, int32_t y, int32_t rotation,
                                               int32_t scaleIndex, int32_t* confidence) {
  int32_t dummy;
  if (!confidence) confidence = &dummy;
  if (!c || !c->sum.data || !c->sqsum.data || !c->sumCorner[0] || !c->sqCorner[0] || rotation < 1 || rotation > 4 ||
      scaleIndex < 0 || scaleIndex >= c->scaleCount) {
    *confidence = 0;
    return 0;
  }
  // The corners were placed with the row step but are moved here by cols, so the rows must be
  // packed without padding.
  const intptr_t i = x + static_cast<intptr_t>(y) * c->sum.cols;
  const int32_t S = fd_wrap(load<uint32_t>(c->sumCorner[0], i) - load<uint32_t>(c->sumCorner[1], i) -
                         load<uint32_t>(c->sumCorner[2], i) + load<uint32_t>(c->sumCorner[3], i));
  const intptr_t k = x + static_cast<intptr_t>(y) * c->sqsum.cols;
  const int64_t Q = window_squares(c->sqCorner, (c->sqsum.type & 31) == 6, k);
  // This is the area squared times the variance, which avoids a division. It needs 64 bits, since
  // S alone may take up most of 32.
  const int64_t var = Q * c->areas[scaleIndex] - static_cast<int64_t>(S) * S;
  if (var <= 0) {
    *confidence = 0;
    return 0;
  }
  const int32_t iv = inv_sd(var);
  const int32_t* base =
      reinterpret_cast<const int32_t*>(c->sum.data + static_cast<intptr_t>(y) * c->sum.step) + x;
  int32_t acc = 0;
  for (int32_t s = 0; s < c->count; ++s) {
    const LUTHaarStage* st = &c->stages[s];
    const int32_t* slots = st->slots[rotation - 1][scaleIndex];
    int32_t sum;
    switch (rotation) {
      case 1:
        sum = stage_sum<1>(st, slots, iv, base);
        break;
      case 2:
        sum = stage_sum<2>(st, slots, iv, base);
        break;
      case 3:
        sum = stage_sum<3>(st, slots, iv, base);
        break;
      default:
        sum = stage_sum<4>(st, slots, iv, base);
        break;
    }
    const int32_t margin = fd_wrap(static_cast<uint32_t>(sum) - static_cast<uint32_t>(st->threshold));
    if (margin < 1) return -s;
    // Each margin loses its low 10 bits before the sum: margins 3000 and 5000 add 2 and 4, for a
    // mean of 3.
    acc += margin >> 10;
  }
  *confidence = acc / c->count;
  return 1;
}

// Fills iv for each listed position from the 16-bit sums. A full window can exceed 65535, so it is
// summed as two halves that are joined in 64 bits. For a 20x20 window at scale 1 the inner 18x18
// pixels reach 82620, while the halves of 10 and 8 rows stay at 45900 and 36720.
LUMI_API void fpnf_ComputeSparseInvVar_32shift(LUTSparseClassifierCascade* c, int32_t scaleIndex,
                                               FDPosition* entries, int32_t count) {
  if (!c || !entries || count <= 0 || !c->sum16Corner[0] || !c->sqCorner[0] || scaleIndex < 0 ||
      scaleIndex >= c->scaleCount)
    return;
  // Rows of the level integrals are 512 entries in the engine; other layouts index by their own.
  const intptr_t row16 = c->sum16.step / 2;
  const int32_t sqsz = sq_entry_size(c->sqsum);
  const intptr_t rowsq = c->sqsum.step / sqsz;
  const intptr_t h = static_cast<intptr_t>(c->height >> 1) * row16;
  const int64_t N = c->areas[scaleIndex];
  uint8_t* const* T = c->sum16Corner;
  for (int32_t n = 0; n < count; ++n) {
    // The position packs x in the low 9 bits and y above: 1541 is x = 5, y = 3.
    const int32_t x = entries[n].pos & 511, y = entries[n].pos >> 9;
    const intptr_t u = y * row16 + x;
    const uint16_t top = static_cast<uint16_t>(load<uint16_t>(T[0], u) - load<uint16_t>(T[1], u) -
                                               load<uint16_t>(T[0], u + h) + load<uint16_t>(T[1], u + h));
    const uint16_t bottom = static_cast<uint16_t>(load<uint16_t>(T[0], u + h) - load<uint16_t>(T[1], u + h) -
                                                  load<uint16_t>(T[2], u) + load<uint16_t>(T[3], u));
    const int64_t S = static_cast<int64_t>(top) + bottom;
    const int64_t Q = window_squares(c->sqCorner, sqsz == 8, y * rowsq + x);
    const int64_t var = Q * N - S * S;
    entries[n].iv = var > 0 ? inv_sd(var) : 0;
  }
}

LUMI_API int32_t runSparseClassifier_32shift(LUTSparseClassifierCascade* c, const FDPosition* entry, int32_t rotation,
                                             int32_t* confidence, int32_t startStage) {
  return fd_RunSparse(c, entry, rotation, confidence, startStage);
}

}  // extern "C"
