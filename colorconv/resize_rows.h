// Shared pieces of the resize kernels: the centre-aligned and the 16.16 top-left mappings,
// the work-buffer checks and the row-range cores that several entry points run.
#ifndef LUMI_COLORCONV_RESIZE_ROWS_H
#define LUMI_COLORCONV_RESIZE_ROWS_H

#include <cstddef>
#include <cstdint>

#include "lumi_resize.h"

// x86 hosts: the hot row loops also get an AVX2 build, picked at load time; the compiler
// vectorises both from the same scalar source. (Not under ThreadSanitizer: the loader runs
// the selector before the sanitizer is up.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LUMI_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LUMI_ROW_CLONES
#endif

namespace lumi_resize {

// Byte offset of row y of a plane; 64-bit so that large pitches times rows never wrap.
inline const uint8_t* row_at(const uint8_t* p, int32_t pitch, int32_t y) {
  return p + static_cast<ptrdiff_t>(pitch) * y;
}
inline uint8_t* row_at(uint8_t* p, int32_t pitch, int32_t y) { return p + static_cast<ptrdiff_t>(pitch) * y; }

// Buffer of at least need bytes, suitably aligned for the tables carved from it.
inline bool buffer_ok(const void* buf, uint32_t size, uint64_t need, unsigned align) {
  return static_cast<uint64_t>(size) >= need && (reinterpret_cast<uintptr_t>(buf) & (align - 1)) == 0;
}
// A pitch that holds a row of n pixels of bpp bytes (a shorter or negative one would read or
// write outside the plane).
inline bool pitch_holds(int32_t pitch, int32_t n, int bpp) {
  return static_cast<int64_t>(pitch) >= static_cast<int64_t>(n > 0 ? n : 0) * bpp;
}
// NV21 records resized through the matrix form: both planes are stepped at the luma pitch,
// so the chroma pitch must be at least as long (a null plane is refused by the kernel).
inline bool nv21_pitches_ok(const ImageMatrix* m) { return !m->plane[1] || m->pitch[1] >= m->pitch[0]; }
// W as a count for size formulas (a width below 1 needs no room).
inline uint64_t cols(int32_t W) { return W > 0 ? static_cast<uint64_t>(W) : 0; }

// Centre-aligned mapping of one destination index in single precision, each operation
// rounded in the order written; s = (float) src / (float) dst.
inline void center_map(float s, int32_t src, int32_t i, int32_t* a0, int32_t* a1, int32_t* wt) {
  const float p = (static_cast<float>(i) + 0.5f) * s;
  const float f = p - 0.5f;
  const int32_t lo = f < 0.0f ? 0 : static_cast<int32_t>(f);
  const float q = p + 0.5f;
  *a0 = lo;
  *a1 = q > static_cast<float>(src - 1) ? src - 1 : static_cast<int32_t>(q);
  float d = f - static_cast<float>(lo);
  if (d < 0.0f) d = -d;
  *wt = static_cast<int32_t>(d * 256.0f);
}
inline float center_scale(int32_t src, int32_t dst) { return static_cast<float>(src) / static_cast<float>(dst); }

// Column tables x0, x1, wx of the centre-aligned kernels.
void build_center_columns(int32_t w, int32_t W, uint16_t* x0, uint16_t* x1, uint16_t* wx);

// Turns the centre-aligned tables (x0, x1, wx) in place into pair tables: x0 the left byte
// of an adjacent pair, x1 the right byte's weight 0..256, so that the pass reads one pair per
// column. False (tables untouched) for a one-column source.
bool make_pairs(int32_t w, int32_t W, uint16_t* x0, uint16_t* x1, uint16_t* wx);
// Horizontal bilinear passes over pair tables (the values of mcvResizeHorzRow).
void pair_pass(const uint8_t* s, uint16_t* out, int32_t n, const uint16_t* o, const uint16_t* t);
void pair_pass2(const uint8_t* s0, const uint8_t* s1, uint16_t* a, uint16_t* b, int32_t n, const uint16_t* o,
                const uint16_t* t);

// Largest source size the 16-bit coordinate tables of the centre-aligned kernels hold.
constexpr int32_t kCenterMaxSide = 65535;

// Row-range cores on raw planes (checks of the public entry points done by the callers,
// except the buffer and size rules listed with each).
McvStatus single_rows(bool nearest, void* buf, uint32_t size, const uint8_t* s, int32_t w, int32_t h, int32_t sp,
                      uint8_t* d, int32_t W, int32_t H, int32_t dp, int32_t first, int32_t end);
McvStatus nv21_rows(bool nearest, void* buf, uint32_t size, const uint8_t* sy, const uint8_t* suv, int32_t w,
                    int32_t h, int32_t sp, uint8_t* dy, uint8_t* duv, int32_t W, int32_t H, int32_t dp,
                    int32_t first, int32_t end);

// 16.16 top-left mapping of the fixed-point kernels: position of index 0 is 0, a position
// at (n - 1) << 16 or beyond is set back to (n - 2) << 16 before it is used, and the next
// one grows from the set-back value. 64-bit positions give the 32-bit results wherever those
// exist (the kernels refuse sizes whose 16.16 values leave 32 bits).
struct FixedStep {
  int64_t pos = 0;
  int64_t step;
  int64_t limit;  // (n - 1) << 16
  int64_t back;   // (n - 2) << 16
  FixedStep(int32_t n, int32_t dst)
      : step((static_cast<int64_t>(n) << 16) / dst),
        limit(static_cast<int64_t>(n - 1) << 16),
        back(static_cast<int64_t>(n - 2) << 16) {}
  // Index and left (upper) weight 1..256 of the next destination index.
  void next(int32_t* x, int32_t* wt) {
    if (pos >= limit) pos = back;
    *x = static_cast<int32_t>(pos >> 16);
    *wt = static_cast<int32_t>((((static_cast<int64_t>(*x) + 1) << 16) - pos) >> 8);
    cur = pos;
    pos += step;
  }
  int64_t cur = 0;  // position of the index last returned, after the setting back
};

// Largest source side of the 16.16 kernels: (n << 16) must stay a 32-bit value.
constexpr int32_t kFixedMaxSide = 32767;

// Horizontal 16.16 pass: out[i] = L * wt + R * (256 - wt), L at off[i], R step bytes on.
inline void fixed_horz(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t n,
                       const uint16_t* __restrict off, const uint16_t* __restrict wt, int32_t step) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t l = s[off[i]], r = s[off[i] + step], a = wt[i];
    out[i] = static_cast<uint16_t>(l * a + r * (256u - a));
  }
}

}  // namespace lumi_resize

#endif
