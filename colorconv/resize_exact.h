// Dedicated bodies of the centre-aligned bilinear resize for exact steps (2x up, 2x / 4x / 8x
// down). The general passes read per-column tables; at these steps the tables repeat, so the
// bodies use the repeating weights directly. A body is used only after the tables it stands
// for were checked entry by entry, so it gives the bytes of the table-driven passes.
#ifndef LUMI_COLORCONV_RESIZE_EXACT_H
#define LUMI_COLORCONV_RESIZE_EXACT_H

#include <cstdint>

namespace lumi_resize {

// Column steps with a body of their own (the factor of a downscale).
enum ExactStep : int32_t { kStepNone = 0, kStepUp2 = -2, kStepDown2 = 2, kStepDown4 = 4, kStepDown8 = 8 };

// The step that pair tables (x0, t as make_pairs leaves them) of a w to W resize stand for,
// or kStepNone. Off while the test switch holds the table-driven passes.
ExactStep exact_columns(int32_t w, int32_t W, const uint16_t* x0, const uint16_t* t);

// Pair tables of an exact 2x / 4x / 8x downscale written straight away: at these steps the
// centre-aligned mapping is exact in single precision (pair F i + F / 2 - 1, right weight
// 128), so they are the tables make_pairs leaves. kStepNone (nothing written) otherwise or
// while the test switch holds the table-driven passes.
ExactStep exact_down_tables(int32_t w, int32_t W, uint16_t* x0, uint16_t* t);

// Horizontal pass of a whole row at an exact step: the values pair_pass gives.
void exact_pass(ExactStep step, const uint8_t* s, uint16_t* out, int32_t n, const uint16_t* x0, const uint16_t* t);

// Downscale rows: both source rows at weight 128 and the blend in one sweep (the bytes of
// the passes and mcvResizeBlendRows). True when the row was written.
bool exact_down_row(ExactStep step, const uint8_t* r0, const uint8_t* r1, int32_t wy, uint8_t* out, int32_t n);

// Destination rows first..end of a plane whose height also halves exactly (h = 2 H) at
// kStepDown2: the centre mapping then gives every row y source rows 2 y and 2 y + 1 at weight
// 128 (exact in single precision), so the rows go straight through the fused body without
// the mapping per row. False, nothing written, at any other step or while the test switch
// holds the table-driven passes.
bool exact_down2_plane(ExactStep step, int32_t h, int32_t H, const uint8_t* s, int32_t sp, uint8_t* d, int32_t dp,
                       int32_t n, int32_t first, int32_t end);

// mcvResizeBlendRows, with a hand-written body where the CPU has one.
void blend_rows(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w);

// Blend of two passes made at kStepUp2 at a row weight that is a multiple of 64 (the
// bytes of mcvResizeBlendRows); false, nothing written, at any other weight.
bool up2_blend(const uint16_t* a, const uint16_t* b, uint8_t* out, int32_t n, int32_t w);

// Both destination rows between two passes made at kStepUp2: out1 at row weight 64, out2 at
// 192 (the bytes of up2_blend at those weights). With stream, rows go out past the cache
// where the body can (the caller fences once after the last row).
void up2_blend2(const uint16_t* a, const uint16_t* b, uint8_t* out1, uint8_t* out2, int32_t n,
                bool stream = false);

// True when chroma pair table ci of a row of pairs is that of an exact 2x upscale (pair
// k >= 1 from source pair (k - 1) / 2); copy_dup_pairs then copies a row by that rule.
bool exact_pair_dup(const uint16_t* ci, int32_t pairs);
void copy_dup_pairs(const uint8_t* s, uint8_t* d, int32_t pairs);

// True when chroma pair table ci is c + stride k with stride 4, 8 or 16 (exact downscales);
// copy_stride_pairs then copies a row by that rule.
bool exact_pair_stride(const uint16_t* ci, int32_t pairs, int32_t* c, int32_t* stride);
void copy_stride_pairs(const uint8_t* s, uint8_t* d, int32_t pairs, int32_t c, int32_t stride);

}  // namespace lumi_resize

#endif
