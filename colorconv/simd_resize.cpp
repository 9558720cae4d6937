// Exact-step resize bodies. Plain loops over fixed weights, built for the baseline and for
// AVX2 on x86-64 (NEON is the baseline of the ARM build); the compiler vectorises them.
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "resize_exact.h"
#include "resize_rows.h"
#include "simd_testing.h"

namespace lumi_resize {

namespace {

std::atomic<int> g_exact_on{1};

inline uint16_t weigh(const uint8_t* s, uint16_t o, uint16_t t) {
  return static_cast<uint16_t>(s[o] * (256 - t) + s[o + 1] * t);
}

// out[1 .. 2w - 2] of a 2x upscale: pixel k feeds columns 2k + 1 (weight 192) and 2k + 2
// (weight 64), its right neighbour the rest.
LUMI_ROW_CLONES void up2_inner(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t w) {
  for (int32_t k = 0; k + 1 < w; ++k) {
    const uint16_t a = s[k], b = s[k + 1];
    out[2 * k + 1] = static_cast<uint16_t>(a * 192 + b * 64);
    out[2 * k + 2] = static_cast<uint16_t>(a * 64 + b * 192);
  }
}

template <int F>
LUMI_ROW_CLONES void down_pass(const uint8_t* __restrict s, uint16_t* __restrict out, int32_t n) {
  constexpr int c = F / 2 - 1;
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint16_t>(s[F * i + c] * 128 + s[F * i + c + 1] * 128);
}

// Both rows through the pass and the blend of mcvResizeBlendRows in 16-bit lanes.
template <int F>
LUMI_ROW_CLONES void down_row(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict out,
                              int32_t n) {
  constexpr int c = F / 2 - 1;
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t av = static_cast<uint16_t>(r0[F * i + c] * 128 + r0[F * i + c + 1] * 128);
    const uint16_t bv = static_cast<uint16_t>(r1[F * i + c] * 128 + r1[F * i + c + 1] * 128);
    const uint16_t hi = static_cast<uint16_t>((av >> 8) * 128 + (bv >> 8) * 128);
    const uint16_t lo = static_cast<uint16_t>((av & 0xFF) * 128 + (bv & 0xFF) * 128);
    out[i] = static_cast<uint8_t>(static_cast<uint16_t>(hi + (lo >> 8)) >> 8);
  }
}

}  // namespace

ExactStep exact_columns(int32_t w, int32_t W, const uint16_t* x0, const uint16_t* t) {
  if (!g_exact_on.load(std::memory_order_relaxed) || w < 2 || W < 1) return kStepNone;
  if (W == 2 * w) {
    for (int32_t i = 1; i + 1 < W; ++i) {
      const int32_t k = i >> 1;
      const bool odd = i & 1;
      if (x0[i] != (odd ? k : k - 1) || t[i] != (odd ? 64 : 192)) return kStepNone;
    }
    return kStepUp2;
  }
  for (int32_t f : {2, 4, 8}) {
    if (static_cast<int64_t>(W) * f != w) continue;
    for (int32_t i = 0; i < W; ++i)
      if (x0[i] != f * i + f / 2 - 1 || t[i] != 128) return kStepNone;
    return static_cast<ExactStep>(f);
  }
  return kStepNone;
}

void exact_pass(ExactStep step, const uint8_t* s, uint16_t* out, int32_t n, const uint16_t* x0, const uint16_t* t) {
  switch (step) {
    case kStepUp2:
      // The two end columns keep their table entries (one sample at full weight).
      out[0] = weigh(s, x0[0], t[0]);
      up2_inner(s, out, n >> 1);
      out[n - 1] = weigh(s, x0[n - 1], t[n - 1]);
      break;
    case kStepDown2: down_pass<2>(s, out, n); break;
    case kStepDown4: down_pass<4>(s, out, n); break;
    case kStepDown8: down_pass<8>(s, out, n); break;
    default: pair_pass(s, out, n, x0, t); break;
  }
}

bool exact_down_row(ExactStep step, const uint8_t* r0, const uint8_t* r1, int32_t wy, uint8_t* out, int32_t n) {
  if (wy != 128) return false;
  switch (step) {
    case kStepDown2: down_row<2>(r0, r1, out, n); return true;
    case kStepDown4: down_row<4>(r0, r1, out, n); return true;
    case kStepDown8: down_row<8>(r0, r1, out, n); return true;
    default: return false;
  }
}

}  // namespace lumi_resize

extern "C" LUMI_API void mcvSimdTestSetExactPaths(int32_t on) {
  lumi_resize::g_exact_on.store(on ? 1 : 0, std::memory_order_relaxed);
}
