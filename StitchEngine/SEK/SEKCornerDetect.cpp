// Corner detector of the block-match path: [1 2 1] smoothing, a curvature corner measure,
// strict local maxima above a twentieth of the strongest response, ordered by response and
// picked greedily with a spacing that grows with the region.
#include <cstdint>
#include <cstdlib>

#include "../FAST/feature_memory.h"
#include "lumi_stitch_features.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

namespace {

constexpr int32_t kSelectLimit = 80;

struct Candidate {
  int32_t x;
  int32_t y;
  int16_t response;
};

int32_t Spacing(int32_t m) {
  if (m >= 660) return 32;
  if (m >= 80) return m / 20;
  return 4;
}

struct Work {
  MemMgrEx* pool;
  uint8_t* smooth = nullptr;
  uint8_t* lines = nullptr;
  int16_t* response = nullptr;
  int32_t* histogram = nullptr;
  Candidate* candidates = nullptr;
  ~Work() {
    Free(pool, candidates);
    Free(pool, histogram);
    Free(pool, response);
    Free(pool, lines);
    Free(pool, smooth);
  }
};

// Vertical [1 2 1] over rows smoothed horizontally, the first and last rows standing in for
// their missing neighbours. `lines` holds four horizontally smoothed rows in turn: the next
// row is made while the row above is still needed.
void Smooth(const uint8_t* src, int32_t pitch, int32_t w, int32_t h, uint8_t* lines, uint8_t* out) {
  auto line = [&](int32_t y) { return lines + static_cast<intptr_t>(y % 4) * w; };
  RSE_CDMSmoothRow(line(0), src, w);
  if (h > 1) RSE_CDMSmoothRow(line(1), src + pitch, w);
  for (int32_t y = 0; y < h; ++y) {
    if (y + 2 < h) RSE_CDMSmoothRow(line(y + 2), src + static_cast<intptr_t>(y + 2) * pitch, w);
    const uint8_t* c = line(y);
    const uint8_t* a = y > 0 ? line(y - 1) : c;
    const uint8_t* b = y + 1 < h ? line(y + 1) : c;
    uint8_t* o = out + static_cast<intptr_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>((a[x] + 2 * c[x] + b[x]) >> 2);
  }
}

// The corner measure of the interior pixels; returns the largest response (at least 0).
int32_t Responses(const uint8_t* s, int32_t w, int32_t h, int16_t* r) {
  int32_t best = 0;
  for (int32_t y = 1; y + 1 < h; ++y) {
    const uint8_t* up = s + static_cast<intptr_t>(y - 1) * w;
    const uint8_t* row = up + w;
    const uint8_t* dn = row + w;
    int16_t* out = r + static_cast<intptr_t>(y) * w;
    for (int32_t x = 1; x + 1 < w; ++x) {
      const int32_t c = row[x], L = row[x - 1], R = row[x + 1], U = up[x], D = dn[x];
      const int32_t ix = R - L, iy = D - U, ixx = L + R - 2 * c, iyy = U + D - 2 * c;
      const int32_t ixy = (dn[x + 1] - dn[x - 1]) - (up[x + 1] - up[x - 1]);
      const int32_t num = ix * ix * std::abs(iyy) + iy * iy * std::abs(ixx) - 2 * std::abs(ixy) * std::abs(ix) * std::abs(iy);
      const int32_t v = num / (ix * ix + iy * iy + 1);
      out[x] = static_cast<int16_t>(v);
      if (v > best) best = v;
    }
  }
  return best;
}

}  // namespace

extern "C" {

LUMI_API void RSE_CDMSmoothRow(uint8_t* dst, const uint8_t* src, int32_t n) {
  if (!dst || !src || n <= 0) return;
  if (n == 1) {
    dst[0] = src[0];  // (3 a + a) >> 2: a row of one pixel is its own neighbour
    return;
  }
  const uint8_t first = static_cast<uint8_t>((3 * src[0] + src[1]) >> 2);
  const uint8_t last = static_cast<uint8_t>((src[n - 2] + 3 * src[n - 1]) >> 2);
  uint8_t prev = src[0];
  for (int32_t i = 1; i < n - 1; ++i) {
    const uint8_t cur = src[i];  // dst may be src
    dst[i] = static_cast<uint8_t>((prev + 2 * cur + src[i + 1]) >> 2);
    prev = cur;
  }
  dst[0] = first;
  dst[n - 1] = last;
}

LUMI_API int32_t RSE_CDMCornerDetectRun(int32_t* corners, const ImageMatrix* image, const ImageRect* rect,
                                        int32_t maxCorners, MemMgrEx* pool) {
  if (!corners || !image || !rect || !image->plane[0] || maxCorners < 1) return 0;
  // The region must lie inside the image.
  if (rect->left < 0 || rect->top < 0 || rect->right > image->width || rect->bottom > image->height ||
      rect->right <= rect->left || rect->bottom <= rect->top)
    return 0;
  const int32_t w = rect->right - rect->left, h = rect->bottom - rect->top;
  const int32_t spacing = Spacing(w < h ? w : h);
  if (int64_t(w) * h < 65) return 0;

  Work work{pool};
  const uint64_t area = uint64_t(w) * uint64_t(h);
  work.smooth = static_cast<uint8_t*>(ZeroAlloc(pool, area));
  work.lines = static_cast<uint8_t*>(ZeroAlloc(pool, uint64_t(w) * 4u));
  work.response = static_cast<int16_t*>(ZeroAlloc(pool, area * 2u));
  if (!work.smooth || !work.lines || !work.response) return 0;

  const uint8_t* src = image->plane[0] + static_cast<intptr_t>(rect->top) * image->pitch[0] + rect->left;
  Smooth(src, image->pitch[0], w, h, work.lines, work.smooth);
  const int32_t best = Responses(work.smooth, w, h, work.response);
  const int32_t T = best / 20 + 1;
  if (h < 5 || w < 5) return 0;

  const int32_t bins = best - T + 1;
  if (bins <= 0) return 0;  // nothing reaches the threshold
  work.histogram = static_cast<int32_t*>(ZeroAlloc(pool, uint64_t(bins) * 4u));
  if (!work.histogram) return 0;
  int16_t* r = work.response;
  int32_t maxima = 0;
  for (int32_t y = 2; y <= h - 3; ++y) {
    for (int32_t x = 2; x <= w - 3; ++x) {
      int16_t* p = r + static_cast<intptr_t>(y) * w + x;
      const int32_t v = *p;
      if (v < T) continue;
      const int32_t nb[4] = {p[-1], p[1], p[-w], p[w]};
      int equal = 0;
      bool ok = true;
      for (int32_t q : nb) {
        if (v < q) ok = false;
        if (v == q) ++equal;
      }
      if (!ok || equal > 1) continue;
      ++work.histogram[v - T];
      *p = static_cast<int16_t>(v + best);  // a later equal neighbour now fails against it
      ++maxima;
    }
  }
  if (maxima == 0) return 0;

  // From the strongest bin down, until more than 80 are taken.
  int32_t lowest = 0;
  if (maxima > kSelectLimit) {
    int32_t sum = 0;
    for (int32_t b = bins - 1; b >= 0; --b) {
      sum += work.histogram[b];
      if (sum > kSelectLimit) {
        lowest = b;
        break;
      }
    }
  }
  int32_t selected = 0;
  for (int32_t b = lowest; b < bins; ++b) selected += work.histogram[b];
  work.candidates = static_cast<Candidate*>(ZeroAlloc(pool, uint64_t(selected) * sizeof(Candidate)));
  if (!work.candidates) return 0;
  // Counting sort, strongest first; equal responses keep raster order. The histogram turns
  // into each bin's first slot.
  int32_t next = 0;
  for (int32_t b = bins - 1; b >= lowest; --b) {
    const int32_t c = work.histogram[b];
    work.histogram[b] = next;
    next += c;
  }
  for (int32_t y = 2; y <= h - 3; ++y) {
    const int16_t* row = r + static_cast<intptr_t>(y) * w;
    for (int32_t x = 2; x <= w - 3; ++x) {
      const int32_t v = row[x] - best;  // maxima carry the raise; everything else stays below T
      if (v < T + lowest || v > best) continue;
      Candidate& c = work.candidates[work.histogram[v - T]++];
      c.x = x;
      c.y = y;
      c.response = static_cast<int16_t>(v);
    }
  }

  int32_t chosen = 0;
  for (int32_t i = 0; i < selected && chosen < maxCorners; ++i) {
    const Candidate& c = work.candidates[i];
    bool nearOne = false;
    for (int32_t k = 0; k < chosen && !nearOne; ++k)
      nearOne = std::abs(corners[2 * k] - c.x) <= spacing && std::abs(corners[2 * k + 1] - c.y) <= spacing;
    if (nearOne) continue;
    corners[2 * chosen] = c.x;
    corners[2 * chosen + 1] = c.y;
    ++chosen;
  }
  for (int32_t k = 0; k < chosen; ++k) {
    corners[2 * k] += rect->left;
    corners[2 * k + 1] += rect->top;
  }
  return chosen;
}

}  // extern "C"
