// ORB: the intensity-centroid orientation over a circular patch of radius 16 and the steered
// 256-bit descriptor over the learned pattern, every sum taken from an integral image. The
// pattern is rotated into 30 bins of 12 degrees and cached with its integral offsets for the
// current row width.
#include <cmath>
#include <cstdint>

#include "feature_memory.h"
#include "lumi_stitch_features.h"

// Computes oriented binary descriptors for corner points that the caller supplies. GAT_CreateORB
// allocates a context holding the circle shape, the strip boxes and a slot for the rotated
// pattern. GAT_ORBRun builds an integral image, refreshes the tables that depend on row width,
// drops points near the edge, measures one angle per remaining point, and then writes the
// descriptors. The angles need the plain integral image, which the descriptor step overwrites, so
// their order is fixed. Runs rewrite tables inside the context, so concurrent runs must not share
// one.
#define RSE_UNIT "StitchEngine/FAST/ORB"
#include "../SEK/SEKLog.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kBins = 30;
constexpr int32_t kPoints = 512;

// Sums are formed in unsigned arithmetic: the integral wraps on very large images, but every
// box difference stays exact.
inline int32_t BoxSum(const int32_t* at, const int32_t* o) {
  // Bottom-right minus top-right minus bottom-left plus top-left: the last term restores the
  // corner area that was subtracted twice.
  return static_cast<int32_t>(static_cast<uint32_t>(at[o[0]]) - static_cast<uint32_t>(at[o[1]]) -
                              static_cast<uint32_t>(at[o[2]]) + static_cast<uint32_t>(at[o[3]]));
}

// Four integral offsets of the box of rows r0..r1 and columns c0..c1 around the key point, in
// the order BoxSum needs: bottom-right, top-right, bottom-left, top-left.
inline void BoxOffsets(int32_t* o, int32_t W, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
  // An integral entry covers the pixels strictly above and left of it, hence the + 1 on the bottom
  // and right sides only. For W = 101 and rows and columns -2..2 the offsets are 306, -199, 301
  // and -204.
  o[0] = (r1 + 1) * W + c1 + 1;
  o[1] = r0 * W + c1 + 1;
  o[2] = (r1 + 1) * W + c0;
  o[3] = r0 * W + c0;
}

// Fills umax[v], the half width of the disc at row distance v. Rounding the circle equation alone
// would not give a shape symmetric about the diagonal, so only the rows up to vmax use it and the
// rest are mirrored from them. For half = 16, rows 0..12 come from the first loop, and the second
// sets rows 16 down to 12.
void FillUmax(int32_t* umax, int32_t half) {
  const int32_t vmax = static_cast<int32_t>(std::floor(half * std::sqrt(2.0) / 2 + 1));
  const int32_t vmin = static_cast<int32_t>(std::ceil(half * std::sqrt(2.0) / 2));
  const double hp2 = double(half) * half;
  for (int32_t v = 0; v <= vmax && v <= half; ++v) umax[v] = static_cast<int32_t>(std::floor(std::sqrt(hp2 - double(v) * v) + 0.5));
  for (int32_t v = half, c = 0; v >= vmin; --v) {
    while (umax[c] == umax[c + 1]) ++c;
    // Here c is the last row in the current run of equal widths, and it becomes the width of row
    // v. With half = 16, umax[3] is 16 and umax[4] is 15, so umax[16] becomes 3; the next run ends
    // at row 6, so umax[15] becomes 6.
    umax[v] = c;
    ++c;
  }
}

// Stores the one-pixel-thick strips of the disc, eight offsets per distance v: four for the strip
// at -v, then four for the one at +v. Distance 0 is left out because its weight in the moments is
// zero. The column strips can reuse umax because the disc is symmetric about its diagonal.
void FillStripBoxes(ORBContext* orb, int32_t W) {
  const int32_t half = orb->halfPatch;
  auto* rows = static_cast<int32_t*>(orb->rowBoxes[0]->data);
  auto* cols = static_cast<int32_t*>(orb->columnBoxes[0]->data);
  for (int32_t v = 1; v <= half; ++v) {
    const int32_t u = orb->umax[v];
    int32_t* r = rows + 8 * (v - 1);
    int32_t* c = cols + 8 * (v - 1);
    BoxOffsets(r, W, -v, -v, -u, u);
    BoxOffsets(r + 4, W, v, v, -u, u);
    BoxOffsets(c, W, -u, u, -v, -v);
    BoxOffsets(c + 4, W, -u, u, v, v);
  }
}

// Builds the rotated pattern and its offsets for row width W into a new cache. 4 on failure,
// with the cache released.
int32_t BuildPatternCache(ORBContext* orb, int32_t W) {
  MemMgrEx* pool = orb->pool;
  // This also clears the slot, so if the build fails the context holds no cache and the next run
  // has to build again.
  ORBReleasePatternCache(&orb->patternCache[0], pool);
  auto* cache = static_cast<ORBPatternCache*>(ZeroAlloc(pool, sizeof(ORBPatternCache)));
  bool ok = cache != nullptr;
  if (ok) {
    cache->rowWidth = W;
    cache->rotatedPattern = static_cast<Matrix2DRecord**>(ZeroAlloc(pool, kBins * sizeof(Matrix2DRecord*)));
    ok = cache->rotatedPattern != nullptr;
  }
  // Stops at the first failed allocation, leaving ok false so that the later stages are skipped
  // and the shared cleanup below runs.
  for (int32_t k = 0; ok && k < kBins; ++k) ok = CreateMatrix2D(&cache->rotatedPattern[k], kPoints, 2, pool) == 0;
  if (ok) {
    for (int32_t k = 0; k < kBins; ++k) {
      float c = 1.0f, s = 0.0f;
      if (k > 0) {
        const float frac = static_cast<float>(k) / 30.0f;
        const float theta = static_cast<float>(2.0 * (static_cast<double>(frac) * kPi));
        c = static_cast<float>(std::cos(static_cast<double>(theta)));
        s = static_cast<float>(std::sin(static_cast<double>(theta)));
      }
      auto* out = static_cast<int32_t*>(cache->rotatedPattern[k]->data);
      for (int32_t i = 0; i < kPoints; ++i) {
        // The table stores coordinates with 256 added, so this recovers signed offsets from the
        // key point.
        const float px = static_cast<float>(Orientation_Brief_Patt_31[2 * i] - 256);
        const float py = static_cast<float>(Orientation_Brief_Patt_31[2 * i + 1] - 256);
        const float xr = (-s) * py + c * px;
        const float yr = c * py + s * px;
        // The cast truncates toward zero: the point (10, 0) in bin 3, at 36 degrees, rotates to
        // about (8.09, 5.88) and is stored as (8, 5). Changing the precision or the order of the
        // float arithmetic can therefore move a test point by a whole pixel and alter descriptors.
        out[2 * i] = static_cast<int32_t>(xr);
        out[2 * i + 1] = static_cast<int32_t>(yr);
      }
    }
    cache->offsets = static_cast<Matrix2DRecord**>(ZeroAlloc(pool, kBins * sizeof(Matrix2DRecord*)));
    ok = cache->offsets != nullptr;
  }
  for (int32_t k = 0; ok && k < kBins; ++k) ok = CreateMatrix2D(&cache->offsets[k], kPoints, 4, pool) == 0;
  if (!ok) {
    RSE_LOG_FAIL("no memory");
    ORBReleasePatternCache(&cache, pool);
    RSE_LOG_FAIL("fails");
    return 4;
  }
  // Turns each rotated point into the four corners of the 5x5 box centred on it. Only these
  // offsets depend on W. Two consecutive points form one test, so a test occupies eight integers.
  for (int32_t k = 0; k < kBins; ++k) {
    const auto* pts = static_cast<const int32_t*>(cache->rotatedPattern[k]->data);
    auto* o = static_cast<int32_t*>(cache->offsets[k]->data);
    for (int32_t i = 0; i < kPoints; ++i) {
      const int32_t x = pts[2 * i], y = pts[2 * i + 1];
      BoxOffsets(o + 4 * i, W, y - 2, y + 2, x - 2, x + 2);
    }
  }
  // The cache is attached only once complete, so a run never sees a partly filled one.
  orb->patternCache[0] = cache;
  return 0;
}

// Pixel step of the luma bytes in plane 0, or 0 for a format whose luma is not read.
int32_t LumaStep(uint32_t format) {
  // In both packed 4:2:2 layouts luma sits in the even bytes, so the two share a step of 2.
  switch (format) {
    case PIXFMT_GRAY:
    case PIXFMT_NV12:
    case PIXFMT_NV21:
      return 1;
    case PIXFMT_YUYV:
    case PIXFMT_YVYU:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

LUMI_API int32_t ORBBoxSum(const int32_t* at, const int32_t offsets[4]) { return BoxSum(at, offsets); }

// Here index counts integers in the offset table, not tests, so test t starts at 8 * t. The result
// is a mask with the given bit set when the first box is strictly darker; equal sums give 0. Keep
// bit within 0..7, as higher bits are lost in the cast.
LUMI_API uint8_t ORBBinaryTest(const int32_t* at, const int32_t* offsets, int32_t index, int32_t bit) {
  return BoxSum(at, offsets + index) < BoxSum(at, offsets + index + 4) ? static_cast<uint8_t>(1u << bit) : 0;
}

// Approximates the angle in degrees, from 0 to 360, with a rational function. Dividing by the
// larger squared component keeps the ratio small; the other half of the circle is reached by
// subtracting from 90 or 270. For x = 0, y = 5 the fraction is 0 and the result is 90. The eps
// term turns the 0/0 of a zero vector into angle 0.
LUMI_API float ORBFastAtan2(float yf, float xf) {
  const double eps = 2.220446049250313e-16, K = 180.0 / kPi;
  const double x = xf, y = yf, x2 = x * x, y2 = y * y;
  double a;
  if (x2 >= y2) {
    a = K * x * y * (x2 + 0.43157974 * y2) / (x2 * x2 + y2 * (0.76443945 * x2 + 0.05831938 * y2) + eps);
    if (x < 0)
      a += 180.0;
    else if (y < 0)
      a += 360.0;
  } else {
    a = K * x * y * (y2 + 0.43157974 * x2) / (y2 * y2 + x2 * (0.76443945 * y2 + 0.05831938 * x2) + eps);
    a = y >= 0 ? 90.0 - a : 270.0 - a;
  }
  return static_cast<float>(a);
}

// Writes height + 1 rows of width + 1 entries, with a zero first row and column so that boxes
// touching the image edge need no special case. Pixels 1 2 / 3 4 give 0 0 0 / 0 1 3 / 0 4 10. The
// source pitch is in bytes, while integralStride is in entries and must be at least width + 1.
LUMI_API void ORBIntegralImage(const uint8_t* src, int32_t srcPitch, int32_t* integral, int32_t integralStride,
                               int32_t width, int32_t height, int32_t pixelStep) {
  if (!src || !integral || width < 0 || height < 0) return;
  for (int32_t x = 0; x <= width; ++x) integral[x] = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<intptr_t>(y) * srcPitch;
    const auto* above = reinterpret_cast<const uint32_t*>(integral + static_cast<intptr_t>(y) * integralStride);
    auto* cur = reinterpret_cast<uint32_t*>(integral + static_cast<intptr_t>(y + 1) * integralStride);
    cur[0] = 0;
    uint32_t run = 0;
    for (int32_t x = 0; x < width; ++x) {
      run += s[x * pixelStep];
      cur[x + 1] = above[x + 1] + run;
    }
  }
}

// Either table may still be null when BuildPatternCache gives up halfway, hence the checks inside
// the loop.
LUMI_API void ORBReleasePatternCache(ORBPatternCache** cell, MemMgrEx* pool) {
  if (!cell || !*cell) return;
  ORBPatternCache* c = *cell;
  *cell = nullptr;
  for (int32_t k = 0; k < kBins; ++k) {
    if (c->rotatedPattern) ORBReleaseMatrix2D(&c->rotatedPattern[k], pool);
    if (c->offsets) ORBReleaseMatrix2D(&c->offsets[k], pool);
  }
  Free(pool, c->rotatedPattern);
  Free(pool, c->offsets);
  Free(pool, c);
}

// Also used by GAT_CreateORB to undo a partial construction, so each array is tested before its
// elements are visited. The caller's pointer ends up null.
LUMI_API void GAT_ReleaseORB(ORBContext** inout) {
  if (!inout || !*inout) return;
  ORBContext* orb = *inout;
  MemMgrEx* pool = orb->pool;
  for (int32_t l = 0; l < orb->levelCount; ++l) {
    if (orb->rowBoxes) ORBReleaseMatrix2D(&orb->rowBoxes[l], pool);
    if (orb->columnBoxes) ORBReleaseMatrix2D(&orb->columnBoxes[l], pool);
    if (orb->patternCache) ORBReleasePatternCache(&orb->patternCache[l], pool);
  }
  Free(pool, orb->rowBoxes);
  Free(pool, orb->columnBoxes);
  Free(pool, orb->builtRowWidth);
  Free(pool, orb->patternCache);
  Free(pool, orb->umax);
  Free(pool, orb);
  *inout = nullptr;
}

LUMI_API int32_t GAT_CreateORB(ORBContext** out, MemMgrEx* pool) {
  if (!out) {
    RSE_LOG_FAIL("null pointer");
    return 2;
  }
  *out = nullptr;
  auto* orb = static_cast<ORBContext*>(ZeroAlloc(pool, sizeof(ORBContext)));
  if (!orb) {
    RSE_LOG_FAIL("no memory");
    return 4;
  }
  orb->pool = pool;
  orb->levelCount = 1;
  // Reads around a key point are not bounds-checked, so the border must cover both the 16-pixel
  // patch and the farthest rotated test box. Enlarging the patch or the pattern means revisiting
  // it.
  orb->border = 20;
  orb->halfPatch = 16;
  const uint64_t levels = static_cast<uint64_t>(orb->levelCount);
  orb->rowBoxes = static_cast<Matrix2DRecord**>(ZeroAlloc(pool, levels * sizeof(Matrix2DRecord*)));
  orb->columnBoxes = static_cast<Matrix2DRecord**>(ZeroAlloc(pool, levels * sizeof(Matrix2DRecord*)));
  orb->builtRowWidth = static_cast<int32_t*>(ZeroAlloc(pool, levels * 4u));
  orb->patternCache = static_cast<ORBPatternCache**>(ZeroAlloc(pool, levels * sizeof(ORBPatternCache*)));
  // One entry more than the radius, since row 0 has a width too.
  orb->umax = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(orb->halfPatch + 1) * 4u));
  if (!orb->rowBoxes || !orb->columnBoxes || !orb->builtRowWidth || !orb->patternCache || !orb->umax) {
    RSE_LOG_FAIL("no memory [%d]", orb->levelCount);
    GAT_ReleaseORB(&orb);
    return 4;
  }
  FillUmax(orb->umax, orb->halfPatch);
  for (int32_t l = 0; l < orb->levelCount; ++l) {
    int32_t r = CreateMatrix2D(&orb->rowBoxes[l], 1, 8 * orb->halfPatch, pool);
    if (r == 0) r = CreateMatrix2D(&orb->columnBoxes[l], 1, 8 * orb->halfPatch, pool);
    if (r != 0) {
      RSE_LOG_FAIL("CreateMatrix2D fails");
      GAT_ReleaseORB(&orb);
      return r;
    }
  }
  *out = orb;
  return 0;
}

// Puts the row pointers and the descriptor bytes in a single block. With n = 2, size = 32 and
// 8-byte pointers, the rows start at bytes 16 and 48.
LUMI_API ORBDescriptor* GAT_CreateORBDescriptor(ORBContext* orb, int32_t n, int32_t size) {
  if (!orb) {
    RSE_LOG_FAIL("null pointer");
    return nullptr;
  }
  if (n < 0 || size < 0) return nullptr;
  const uint64_t table = uint64_t(n) * sizeof(ORBDescriptor);
  auto* block = static_cast<uint8_t*>(ZeroAlloc(orb->pool, table + uint64_t(n) * uint64_t(size)));
  if (!block) {
    RSE_LOG_FAIL("no memory");
    return nullptr;
  }
  auto* rows = reinterpret_cast<ORBDescriptor*>(block);
  for (int32_t i = 0; i < n; ++i) rows[i] = block + table + static_cast<uint64_t>(size) * i;
  return rows;
}

// Takes the pointer table itself, which is the start of the block; the rows must not be freed
// separately.
LUMI_API void GAT_ReleaseORBDescriptor(ORBContext* orb, ORBDescriptor* d) {
  if (!orb || !d) return;
  Free(orb->pool, d);
}

// Compacts points in place and lowers *count, so descriptors[i] belongs to points[i] as they stand
// after the call. Every error return comes before that step and leaves both unchanged.
LUMI_API int32_t GAT_ORBRun(ORBContext* orb, const ImageMatrix* image, int32_t, FastCorner* points, int32_t* count,
                            ORBDescriptor* descriptors, int32_t descriptorSize) {
  if (!orb || !image || !points || !count || !descriptors || *count < 0 || image->width < 0 || image->height < 0) {
    RSE_LOG_FAIL("null pointer");
    return 2;
  }
  if (descriptorSize != 32) {
    RSE_LOG_FAIL("unsupported [%d]", descriptorSize);
    return 3;
  }
  MemMgrEx* pool = orb->pool;
  const int32_t n = *count, width = image->width, height = image->height;
  auto* angles = static_cast<float*>(ZeroAlloc(pool, uint64_t(n) * 2u * sizeof(float)));
  if (!angles) {
    RSE_LOG_FAIL("no memory [%d]", n);
    return 4;
  }
  const int32_t W = width + 1;
  auto* ii = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(W) * uint64_t(height + 1) * 4u));
  if (!ii) {
    RSE_LOG_FAIL("no memory [%d, %d]", width, height);
    Free(pool, angles);
    return 4;
  }
  const int32_t step = LumaStep(image->format);
  if (step && image->plane[0]) ORBIntegralImage(image->plane[0], image->pitch[0], ii, W, width, height, step);

  // The tables depend on width alone, so images of equal width but different height reuse them.
  if (orb->builtRowWidth[0] != W || !orb->patternCache[0]) {
    orb->builtRowWidth[0] = W;
    FillStripBoxes(orb, W);
    if (BuildPatternCache(orb, W) != 0) {
      // W is at least 1, so a stored 0 cannot match and the next run rebuilds.
      orb->builtRowWidth[0] = 0;
      Free(pool, ii);
      Free(pool, angles);
      return 4;
    }
  }

  const int32_t b = orb->border;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const FastCorner p = points[i];
    // Both limits are strict: with width 100 and border 20, x must lie in 21..79. Since kept never
    // exceeds i, no unread point is overwritten.
    if (p.x > b && p.x < width - b && p.y > b && p.y < height - b) points[kept++] = p;
  }

  const int32_t half = orb->halfPatch;
  const auto* rowBoxes = static_cast<const int32_t*>(orb->rowBoxes[0]->data);
  const auto* colBoxes = static_cast<const int32_t*>(orb->columnBoxes[0]->data);
  const ORBPatternCache* cache = orb->patternCache[0];
  for (int32_t i = 0; i < kept; ++i) {
    const int32_t* at = ii + static_cast<intptr_t>(points[i].y) * W + points[i].x;
    int32_t m01 = 0, m10 = 0;
    for (int32_t v = 1; v <= half; ++v) {
      const int32_t* r = rowBoxes + 8 * (v - 1);
      const int32_t* c = colBoxes + 8 * (v - 1);
      // Opposite strips are subtracted before weighting by v, which gives the first moments of
      // brightness about the key point. Their direction is the patch orientation.
      m01 += v * (BoxSum(at, r + 4) - BoxSum(at, r));
      m10 += v * (BoxSum(at, c + 4) - BoxSum(at, c));
    }
    angles[i] = ORBFastAtan2(static_cast<float>(m01), static_cast<float>(m10));
  }
  if (kept > 0) {
    // Every test box is 5x5, so the integral turns into the box sums ending at each entry,
    // in place (from the last entry back: each reads only entries before it). A test then
    // reads one sum through the first offset of its box.
    auto* u = reinterpret_cast<uint32_t*>(ii);
    // Entries in the first five columns of a row mix in the previous row and hold no real box sum;
    // the border filter has to keep tests away from them.
    const intptr_t up = 5 * static_cast<intptr_t>(W), total = static_cast<intptr_t>(W) * (height + 1);
    for (intptr_t k = total - 1; k >= up + 5; --k) u[k] = u[k] - u[k - up] - u[k - 5] + u[k - up - 5];
  }
  for (int32_t i = 0; i < kept; ++i) {
    const int32_t* box = ii + static_cast<intptr_t>(points[i].y) * W + points[i].x;
    // The factor is 1/12, so 25 degrees falls in bin 2, whose pattern is turned by 24. An angle
    // rounded up to 360 would give bin 30, past the last table, hence the clamp.
    int32_t bin = static_cast<int32_t>(std::floor(angles[i] * 0.083333336f));
    if (bin > kBins - 1) bin = kBins - 1;
    if (bin < 0) bin = 0;
    const auto* o = static_cast<const int32_t*>(cache->offsets[bin]->data);
    uint8_t* d = descriptors[i];
    for (int32_t byte = 0; byte < 32; ++byte) {
      uint32_t bits = 0;
      for (int32_t k = 0; k < 8; ++k) {
        // Offsets 0 and 4 are the bottom-right corners of the test's two boxes, where the box sums
        // now sit. The first test of each byte ends up in its highest bit.
        const int32_t* t = o + 8 * (8 * byte + k);
        bits = (bits << 1) | static_cast<uint32_t>(box[t[0]] < box[t[4]]);
      }
      d[byte] = static_cast<uint8_t>(bits);
    }
  }
  *count = kept;
  Free(pool, ii);
  Free(pool, angles);
  return 0;
}

}  // extern "C"
