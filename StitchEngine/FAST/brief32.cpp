// BRIEF-32: unsteered 256-bit descriptors comparing 9x9 box sums of the unsmoothed image
// over the published test pattern. The integral image comes from g_BriefMemHeader.
#include <cstdint>

#include "brief32_pattern.h"
#include "feature_memory.h"
#include "lumi_stitch_features.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

extern "C" {
// Describes key points by comparing the brightness of box pairs around them, without correcting
// for rotation. A caller sets the pool, prepares a context with initBrief, may thin the points
// with eraseKeyPoint, runs extractBriefDescriptor and finishes with uninitialBrief. The pool
// pointer is shared by all contexts and read again on release, so it must still name the
// allocating pool then.
LUMI_API MemMgrEx* g_BriefMemHeader = nullptr;
}

namespace {

// How far the tests reach from a key point: dx -23..24 and dy -23..23, the box 4 more, and
// the integral one entry past the box.
constexpr int32_t kReachLeft = 27, kReachRight = 29, kReachUp = 27, kReachDown = 28;

// Unsigned values let box differences come out right even after the running sums have wrapped.
inline uint32_t At(const int32_t* ii, int32_t stride, int32_t y, int32_t x) {
  return static_cast<uint32_t>(ii[static_cast<intptr_t>(y) * stride + x]);
}

}  // namespace

extern "C" {

LUMI_API void setBriefMemHeader(MemMgrEx* pool) { g_BriefMemHeader = pool; }
LUMI_API void releaseBriefMemHeader(void) { g_BriefMemHeader = nullptr; }

// Frees only the integral image; the key points and descriptor rows stay with the caller.
LUMI_API int32_t uninitialBrief(BriefContext* ctx) {
  if (!ctx) return 0;
  Free(g_BriefMemHeader, ctx->integralImage);
  ctx->integralImage = nullptr;
  return 0;
}

// Here rows and cols set the largest image the context can take. The key point and descriptor
// pointers are stored, not copied, so they must outlive the extraction. The buffer pointer is
// overwritten, so release a context before initialising it again.
LUMI_API int32_t initBrief(BriefContext* ctx, int32_t rows, int32_t cols, int32_t* keyPoints, int32_t keyPointCount,
                           uint8_t** descriptors) {
  if (!ctx || rows < 0 || cols < 0) return -1;
  ctx->rows = rows;
  ctx->cols = cols;
  ctx->keyPoints = keyPoints;
  ctx->keyPointCount = keyPointCount;
  ctx->descriptors = descriptors;
  ctx->descriptorBytes = 32;
  ctx->integralImage =
      static_cast<int32_t*>(ZeroAlloc(g_BriefMemHeader, uint64_t(rows + 1) * uint64_t(cols + 1) * 4u));
  if (!ctx->integralImage) {
    uninitialBrief(ctx);
    return -2;
  }
  return 0;
}

// Compacts the x, y pairs in place. A zero border, or an image not larger than twice the border,
// leaves the list as it was. With border 28 and a 100x100 image, x survives in 28..71 and y in
// 28..72.
LUMI_API void eraseKeyPoint(int32_t* points, int32_t* count, int32_t width, int32_t height, int32_t border) {
  if (!points || !count || *count <= 0 || border == 0) return;
  const int64_t twice = 2 * int64_t(border);
  if (!(twice < width && twice < height)) return;
  // Unsigned comparisons also drop negative coordinates. The right edge is exclusive: at
  // x = width - border the farthest test would read past the integral image's row.
  const uint32_t lo = static_cast<uint32_t>(border);
  const uint32_t xEnd = static_cast<uint32_t>(width - border), yMax = static_cast<uint32_t>(height - border);
  const int32_t n = *count;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t x = static_cast<uint32_t>(points[2 * i]), y = static_cast<uint32_t>(points[2 * i + 1]);
    if (x >= lo && x < xEnd && y >= lo && y <= yMax) {
      points[2 * kept] = points[2 * i];
      points[2 * kept + 1] = points[2 * i + 1];
      ++kept;
    }
  }
  // Clears the slots behind the survivors so no stale coordinates remain.
  for (int32_t i = kept; i < n; ++i) points[2 * i] = points[2 * i + 1] = 0;
  *count = kept;
}

// Keeps a separate sum per interleaved channel: with three channels, channel c after pixel x is at
// (x + 1) * 3 + c. dstStride counts entries and must cover (width + 1) * channels.
LUMI_API void integral(const uint8_t* src, int32_t srcStride, int32_t* dst, int32_t dstStride, int32_t width,
                       int32_t height, int32_t channels) {
  if (!src || !dst || width < 0 || height < 0 || channels < 1) return;
  const int32_t entries = (width + 1) * channels;
  for (int32_t x = 0; x < entries; ++x) dst[x] = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<intptr_t>(y) * srcStride;
    const auto* above = reinterpret_cast<const uint32_t*>(dst + static_cast<intptr_t>(y) * dstStride);
    auto* cur = reinterpret_cast<uint32_t*>(dst + static_cast<intptr_t>(y + 1) * dstStride);
    for (int32_t c = 0; c < channels; ++c) {
      cur[c] = 0;
      uint32_t run = 0;
      for (int32_t x = 0; x < width; ++x) {
        run += s[x * channels + c];
        cur[(x + 1) * channels + c] = above[(x + 1) * channels + c] + run;
      }
    }
  }
}

// Sums the 9x9 box centred on the shifted point. The far corners use + 5 because an integral entry
// excludes its own row and column. The point is stored x first, but the shift is passed dy first;
// coordinates are not range-checked here.
LUMI_API int32_t smoothedSum(const int32_t* ii, int32_t stride, const int32_t* point, int32_t dy, int32_t dx) {
  if (!ii || !point) return 0;
  const int32_t X = point[0] + dx, Y = point[1] + dy;
  return static_cast<int32_t>(At(ii, stride, Y + 5, X + 5) - At(ii, stride, Y - 4, X + 5) -
                              At(ii, stride, Y + 5, X - 4) + At(ii, stride, Y - 4, X - 4));
}

LUMI_API int32_t extractBriefDescriptor(const uint8_t* image, int32_t width, int32_t height, BriefContext* ctx) {
  if (!ctx) return -1;
  if (!image || !ctx->integralImage || !ctx->descriptors || !ctx->keyPoints || ctx->keyPointCount <= 0 ||
      width < 0 || height < 0 || width > ctx->cols || height > ctx->rows) {
    // Rejected arguments also release the integral image, so the context needs initBrief before
    // another attempt.
    uninitialBrief(ctx);
    return -1;
  }
  // The stride follows the allocated width, so a narrower image fills just the left part of each
  // row. The source is read as tightly packed, with width bytes per row.
  const int32_t stride = ctx->cols + 1;
  integral(image, width, ctx->integralImage, stride, width, height, 1);
  const int32_t n = ctx->keyPointCount;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t* p = ctx->keyPoints + 2 * i;
    uint8_t* d = ctx->descriptors[i];
    if (!d) continue;
    // A point too near the edge for its farthest test gets no bits rather than reads outside.
    const bool inside = p[0] >= kReachLeft && p[0] <= width - kReachRight && p[1] >= kReachUp &&
                        p[1] <= height - kReachDown;
    for (int32_t j = 0; j < 32; ++j) {
      uint32_t bits = 0;
      if (inside)
        for (int32_t k = 0; k < 8; ++k) {
          // Test 8 * j + k goes to byte j, with k = 0 in the highest bit. Equal sums give 0.
          const int32_t* t = kBrief32Tests[8 * j + k];
          bits = (bits << 1) |
                 static_cast<uint32_t>(smoothedSum(ctx->integralImage, stride, p, t[0], t[1]) <
                                       smoothedSum(ctx->integralImage, stride, p, t[2], t[3]));
        }
      d[j] = static_cast<uint8_t>(bits);
    }
  }
  // The count includes points that were skipped or given all-zero descriptors, so indices still
  // match the key point list.
  ctx->extractedCount = n;
  ctx->keyPointCount = n;
  return 0;
}

}  // extern "C"
