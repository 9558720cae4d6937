// Hand-written vector bodies of the colour row routines. Each takes the leading part of a
// row and returns how much of it was done; the scalar row code does the rest, so a body
// gives exactly the bytes of the scalar code for the pixels it covers.
#ifndef LUMI_COLORCONV_SIMD_COLOR_H
#define LUMI_COLORCONV_SIMD_COLOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LUMI_SIMD_AVX2 1
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace lumi_color {

#ifdef LUMI_SIMD_AVX2
// Whether the CPU runs the AVX2 bodies, found once at load time; the scalar row code is the
// fallback.
extern const bool kHasAvx2;
// AVX-512 with byte and word lanes: the four-byte YUV to RGB body takes 64 pixels a step.
extern const bool kHasAvx512Bw;
// AVX-512 byte permutes (VBMI): the chroma split takes 64 pairs a step.
extern const bool kHasAvx512Vbmi;
// True unless the test switch holds the AVX2 bodies (the CPU checks above still apply).
bool Avx512On();
#endif

// YUV to 3- or 4-byte pixels (bpp), R at byte r_at, G at 1, B at 2 - r_at, alpha in byte 3.
// Luma is planar; chroma sample k is u[cs * k] and v[cs * k] with cs 1, or cs 2 and u, v
// one byte apart (interleaved pairs). Returns the pairs written. 3-byte bodies leave at
// least one pair of the row to the caller (they store whole vectors into the pixels after
// the part they return, which the caller then writes); 4-byte bodies do the whole row once
// it holds one vector block. Source and destination must not overlap.
int32_t YuvToRgbLead(const uint8_t* y, const uint8_t* u, const uint8_t* v, int cs, uint8_t* out, int32_t pairs,
                     int bpp, int r_at, uint8_t alpha);

// Two rows over one chroma row (4:2:0): the same for both, the chroma terms computed once.
// With stream, four-byte pixels go out past the cache where the body can (same bytes; for
// destinations far larger than the caches, whose lines would only be read to be overwritten).
int32_t YuvToRgbLead2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int cs,
                      uint8_t* out0, uint8_t* out1, int32_t pairs, int bpp, int r_at, uint8_t alpha,
                      bool stream = false);
// Orders streamed stores before whatever the caller does next (once, after the last row: a
// fence per row stalls until every stream has drained).
void StreamFence();

// RGB to luma: n pixels of bpp bytes (R at byte r_at, G at 1, B at 2 - r_at); returns the
// pixels written.
int32_t RgbToLumaLead(const uint8_t* in, uint8_t* y, int32_t n, int bpp, int r_at);
// Chroma of pairs from the even pixels of a row of w pixels, U to u[cs * k] and V to
// v[cs * k] (cs 2: u and v one byte apart); returns the pairs written.
int32_t RgbToChromaLead(const uint8_t* in, uint8_t* u, uint8_t* v, int cs, int32_t pairs, int32_t w, int bpp,
                        int r_at);

// Both at once for the row of a pair that gives the pair its chroma: returns the pairs k
// whose chroma was written, with the luma of pixels 0 .. 2 k - 1 (0 where there is no such
// body; the two above then do the row).
int32_t RgbToLumaChromaLead(const uint8_t* in, uint8_t* y, uint8_t* u, uint8_t* v, int cs, int32_t pairs, int32_t w,
                            int bpp, int r_at);

// Interleaved pairs into two planes: a gets each pair's first byte, b its second; returns
// the pairs written (0 where there is no such body).
int32_t SplitPairsLead(const uint8_t* in, uint8_t* a, uint8_t* b, int32_t pairs);
// The reverse: pair k is a[k], b[k].
int32_t JoinPairsLead(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t pairs);

// False while the test switch holds the scalar row code.
bool SimdBodiesOn();

}  // namespace lumi_color

#endif
