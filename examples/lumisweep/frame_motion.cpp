#include "frame_motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lumi_stitch.h"
#include "lumi_stitch_features.h"
#include "lumi_tracking.h"

namespace cli {

namespace {

constexpr int kReducedWidth = 320;
constexpr int kMaxCorners = 500;
constexpr int kBorder = 16;  // descriptors need their patch inside the frame
constexpr double kInlierPx = 2.0;

std::vector<uint8_t> ReducedGray(const Rgb& frame, int scale, int* w, int* h) {
  *w = frame.width / scale;
  *h = frame.height / scale;
  std::vector<uint8_t> gray(static_cast<size_t>(*w) * *h);
  for (int y = 0; y < *h; ++y)
    for (int x = 0; x < *w; ++x) {
      double s = 0;
      for (int j = 0; j < scale; ++j)
        for (int i = 0; i < scale; ++i) s += Luma(frame.at(x * scale + i, y * scale + j));
      gray[static_cast<size_t>(y) * *w + x] = static_cast<uint8_t>(s / (scale * scale) + 0.5);
    }
  return gray;
}

int Hamming(const uint32_t* a, const uint32_t* b) {
  int n = 0;
  for (int k = 0; k < 8; ++k) n += __builtin_popcount(a[k] ^ b[k]);
  return n;
}

// Best match of each descriptor of a in b (-1 for none clear enough): under 64 differing bits and
// clearly better than the second best.
std::vector<int> BestMatches(const FrameFeatures& a, const FrameFeatures& b) {
  const size_t na = a.u.size(), nb = b.u.size();
  std::vector<int> best(na, -1);
  for (size_t i = 0; i < na; ++i) {
    int d1 = 257, d2 = 257, at = -1;
    for (size_t j = 0; j < nb; ++j) {
      const int d = Hamming(&a.descriptors[i * 8], &b.descriptors[j * 8]);
      if (d < d1) {
        d2 = d1;
        d1 = d;
        at = static_cast<int>(j);
      } else if (d < d2) {
        d2 = d;
      }
    }
    if (d1 < 64 && d1 * 5 < d2 * 4) best[i] = at;
  }
  return best;
}

}  // namespace

FrameFeatures DescribeFrame(const Rgb& frame, double focal) {
  FrameFeatures f;
  f.scale = std::max(1, frame.width / kReducedWidth);
  const std::vector<uint8_t> gray = ReducedGray(frame, f.scale, &f.width, &f.height);
  if (f.width <= 2 * kBorder || f.height <= 2 * kBorder) return f;
  // The strongest corners; a flat scene gets a lower threshold.
  FastCorner* corners = nullptr;
  int32_t n = 0;
  for (int threshold : {20, 10, 5}) {
    corners = fast9_detect_nonmax_sort(gray.data(), f.width, f.height, f.width, threshold, &n);
    if (n >= 150 || threshold == 5) break;
    MMemFree_EX(g_FastMemHeader, corners);
    corners = nullptr;
  }
  const double fr = focal / f.scale, cx = (f.width - 1) / 2.0, cy = (f.height - 1) / 2.0;
  for (int32_t k = 0; k < n && static_cast<int>(f.u.size()) < kMaxCorners; ++k) {
    const int x = corners[k].x, y = corners[k].y;
    if (x < kBorder || y < kBorder || x >= f.width - kBorder || y >= f.height - kBorder) continue;
    BriefDescriptor d;
    if (!NLS_ExtractBriefDescriptor(gray.data(), f.width, f.width, f.height, x, y, &d)) continue;
    const double X = x - cx, Y = y - cy;
    f.u.push_back(static_cast<float>(fr * std::atan2(X, fr)));
    f.v.push_back(static_cast<float>(fr * Y / std::hypot(X, fr)));
    f.descriptors.insert(f.descriptors.end(), d.words, d.words + 8);
  }
  MMemFree_EX(g_FastMemHeader, corners);
  return f;
}

Motion EstimateMotion(const FrameFeatures& a, const FrameFeatures& b) {
  Motion m;
  if (a.u.empty() || b.u.empty() || a.scale != b.scale) return m;
  const std::vector<int> ab = BestMatches(a, b), ba = BestMatches(b, a);
  std::vector<float> du, dv;
  for (size_t i = 0; i < ab.size(); ++i)
    if (ab[i] >= 0 && ba[static_cast<size_t>(ab[i])] == static_cast<int>(i)) {
      du.push_back(a.u[i] - b.u[static_cast<size_t>(ab[i])]);
      dv.push_back(a.v[i] - b.v[static_cast<size_t>(ab[i])]);
    }
  m.matches = static_cast<int>(du.size());
  // Every match votes for its shift; the shift with the most support wins and its supporters
  // are averaged.
  size_t bestAt = 0;
  int bestCount = 0;
  for (size_t i = 0; i < du.size(); ++i) {
    int count = 0;
    for (size_t j = 0; j < du.size(); ++j)
      if (std::fabs(du[j] - du[i]) <= kInlierPx && std::fabs(dv[j] - dv[i]) <= kInlierPx) ++count;
    if (count > bestCount) {
      bestCount = count;
      bestAt = i;
    }
  }
  if (bestCount < 8) return m;
  double su = 0, sv = 0;
  int n = 0;
  for (size_t j = 0; j < du.size(); ++j)
    if (std::fabs(du[j] - du[bestAt]) <= kInlierPx && std::fabs(dv[j] - dv[bestAt]) <= kInlierPx) {
      su += du[j];
      sv += dv[j];
      ++n;
    }
  m.inliers = n;
  // A few chance agreements among many matches is no overlap.
  if (n * 4 < m.matches && n < 20) return m;
  m.found = true;
  m.dx = su / n * a.scale;
  m.dy = sv / n * a.scale;
  return m;
}

}  // namespace cli
