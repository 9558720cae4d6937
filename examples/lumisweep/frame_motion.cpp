/*
 * Describes a frame once as corners, descriptors and a coarse cylinder picture, then compares two
 * such descriptions to find the shift between them. DescribeFrame does the pixel work;
 * EstimateMotion needs just its results, so one description can serve several pairs. CornerMotion
 * tries first, voting over mutual descriptor matches, and DenseMotion slides the coarse pictures
 * over one another when the vote fails. Both measure in shrunken pixels and multiply by the scale
 * at the end. Shifts are meaningful only between frames described with the same focal length in
 * reduced pixels, since that sets the cylinder's radius.
 */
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
constexpr int kMaxCorners = 1500;
constexpr int kBorder = 16;  // descriptors need their patch inside the frame
constexpr double kInlierPx = 2.0;

// Averages the luma of scale x scale blocks. Columns and rows that don't fill a block are dropped:
// width 1000 at scale 3 gives 333 columns and ignores the last one.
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

// Counts differing bits over 8 words of 32, so the result runs from 0 to 256.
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
    // 257 lies above the largest possible distance, so the first candidate is taken whatever its
    // distance. With a single candidate d2 stays 257 and only the 64-bit limit decides.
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
    // The best must be below four fifths of the second: 40 against 51 passes (200 < 204), 40
    // against 50 does not. Two equally good candidates fail, even at distance 0.
    if (d1 < 64 && d1 * 5 < d2 * 4) best[i] = at;
  }
  return best;
}

// Zero-mean normalised correlation of a and b shifted by (du, dv): a(x, y) against
// b(x - du, y - dv), over the points both hold; -2 when they overlap too little or are flat.
double Correlation(const FrameFeatures& a, const FrameFeatures& b, int du, int dv) {
  const int w = a.cylWidth, h = a.cylHeight;
  // Keeps x and x - du both inside the picture. With w = 160, du = 10 gives x from 10 to 159, and
  // du = -10 gives x from 0 to 149.
  const int x0 = std::max(0, du), x1 = std::min(w, w + du), y0 = std::max(0, dv), y1 = std::min(h, h + dv);
  // Asks for an eighth of the width and half of the height. The -2 lies below any real
  // correlation, so such a shift loses to one that was measured.
  if ((x1 - x0) * 8 < w || (y1 - y0) * 2 < h) return -2;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  long n = 0;
  for (int y = y0; y < y1; y += 2) {
    const int16_t* ra = &a.cyl[static_cast<size_t>(y) * w];
    const int16_t* rb = &b.cyl[static_cast<size_t>(y - dv) * w];
    for (int x = x0; x < x1; ++x) {
      const int p = ra[x], q = rb[x - du];
      // Negative values mark cylinder points outside the frame; counting them would correlate the
      // masks instead of the scene.
      if (p < 0 || q < 0) continue;
      sa += p;
      sb += q;
      saa += p * p;
      sbb += q * q;
      sab += p * q;
      ++n;
    }
  }
  if (n < 64) return -2;
  // Sums of squared deviations, not yet divided by n, hence the n * 4.0 below. That test also
  // keeps the square root away from zero.
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  if (va < n * 4.0 || vb < n * 4.0) return -2;  // flat: a deviation under 2 levels
  return (sab - sa * sb / n) / std::sqrt(va * vb);
}

Motion DenseMotion(const FrameFeatures& a, const FrameFeatures& b) {
  Motion m;
  if (a.cyl.empty() || b.cyl.empty() || a.cylWidth != b.cylWidth || a.cylHeight != b.cylHeight) return m;
  // Vertical search is limited to an eighth of the height either way, while the horizontal one
  // covers the full width.
  const int w = a.cylWidth, h = a.cylHeight, reachV = h / 8;
  // Index du + w maps shifts -w to w onto 0 to 2w; -2 means no vertical shift gave a usable
  // correlation.
  std::vector<double> best(static_cast<size_t>(2 * w + 1), -2);  // best over dv for each du
  std::vector<int> bestV(best.size(), 0);
  for (int du = -w; du <= w; ++du)
    for (int dv = -reachV; dv <= reachV; ++dv) {
      const double c = Correlation(a, b, du, dv);
      if (c > best[static_cast<size_t>(du + w)]) {
        best[static_cast<size_t>(du + w)] = c;
        bestV[static_cast<size_t>(du + w)] = dv;
      }
    }
  int at = 0;
  for (int k = 1; k < static_cast<int>(best.size()); ++k)
    if (best[static_cast<size_t>(k)] > best[static_cast<size_t>(at)]) at = k;
  double rival = -2;
  // Shifts within w / 8 of the peak belong to its own slope and don't count as rivals. A repeating
  // scene has a second peak farther off, and then the answer is ambiguous: 0.9 against 0.85 is
  // refused below.
  for (int k = 0; k < static_cast<int>(best.size()); ++k)
    if (std::abs(k - at) > w / 8) rival = std::max(rival, best[static_cast<size_t>(k)]);
  const double peak = best[static_cast<size_t>(at)];
  if (peak < 0.8 || peak - rival < 0.1) return m;
  // A parabola through the neighbours places the peak between whole shifts.
  double frac = 0;
  if (at > 0 && at + 1 < static_cast<int>(best.size())) {
    const double l = best[static_cast<size_t>(at - 1)], r = best[static_cast<size_t>(at + 1)];
    const double curve = l + r - 2 * peak;
    // A neighbour at -2 was not measured and would bend the parabola. With l = 0.8, peak = 0.9 and
    // r = 0.85, curve is -0.15 and frac about +0.17, towards the higher neighbour.
    if (curve < 0 && l > -2 && r > -2) frac = 0.5 * (l - r) / curve;
  }
  m.found = true;
  m.dx = (at - w + frac) * a.cylScale;
  m.dy = bestV[static_cast<size_t>(at)] * a.cylScale;
  return m;
}

}  // namespace

FrameFeatures DescribeFrame(const Rgb& frame, double focal) {
  FrameFeatures f;
  // Integer division leaves the reduced width at 320 or a little more: 4000 gives scale 12 and
  // width 333. Frames narrower than 640 keep their size.
  f.scale = std::max(1, frame.width / kReducedWidth);
  const std::vector<uint8_t> gray = ReducedGray(frame, f.scale, &f.width, &f.height);
  // Returns with the corner and cylinder vectors empty, which both estimators answer with found =
  // false.
  if (f.width <= 2 * kBorder || f.height <= 2 * kBorder) return f;
  // The strongest corners; a flat scene gets a lower threshold.
  FastCorner* corners = nullptr;
  int32_t n = 0;
  // Stops at the first threshold giving 400 corners; the list from threshold 3 is kept however
  // short. A rejected list is freed before the next is made, so one list is alive at a time.
  for (int threshold : {20, 10, 5, 3}) {
    corners = fast9_detect_nonmax_sort(gray.data(), f.width, f.height, f.width, threshold, &n);
    if (n >= 400 || threshold == 3) break;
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
    // The angle times the focal length, and the height projected onto the cylinder. With fr = 300,
    // a corner at X = 300, Y = 100 gets u = 235.6 and v = 70.7. The three vectors grow together,
    // so corner k owns descriptor words 8k to 8k + 7.
    f.u.push_back(static_cast<float>(fr * std::atan2(X, fr)));
    f.v.push_back(static_cast<float>(fr * Y / std::hypot(X, fr)));
    f.descriptors.insert(f.descriptors.end(), d.words, d.words + 8);
  }
  MMemFree_EX(g_FastMemHeader, corners);
  // The coarse cylinder copy: half the reduced size, nearest pixel of the reduced copy.
  f.cylScale = f.scale * 2;
  f.cylWidth = f.width / 2;
  f.cylHeight = f.height / 2;
  f.cyl.assign(static_cast<size_t>(f.cylWidth) * f.cylHeight, -1);
  const double fc = focal / f.cylScale, ccx = (f.cylWidth - 1) / 2.0, ccy = (f.cylHeight - 1) / 2.0;
  for (int y = 0; y < f.cylHeight; ++y)
    for (int x = 0; x < f.cylWidth; ++x) {
      // The frame point seen at cylinder angle u / fc and height v / fc.
      const double t = std::tan((x - ccx) / fc);
      // The root undoes the division by hypot used for the corners' v.
      const double X = fc * t, Y = (y - ccy) * std::sqrt(1 + t * t);
      // Coarse pixel i covers reduced pixels 2i and 2i + 1, whose centre is 2i + 0.5; hence the
      // doubling and the half.
      const int sx = static_cast<int>(std::lround((X + ccx) * 2 + 0.5)), sy = static_cast<int>(std::lround((Y + ccy) * 2 + 0.5));
      // The angle limit stays short of a quarter turn (about 1.57), where the tangent jumps to the
      // opposite sign and would fetch pixels from the wrong side.
      if (std::fabs((x - ccx) / fc) < 1.5 && sx >= 0 && sy >= 0 && sx < f.width && sy < f.height)
        f.cyl[static_cast<size_t>(y) * f.cylWidth + x] = gray[static_cast<size_t>(sy) * f.width + sx];
    }
  return f;
}

namespace {
Motion CornerMotion(const FrameFeatures& a, const FrameFeatures& b);
}  // namespace

// After the fallback, matches and inliers still hold the corner vote's counts, so a found motion
// can carry few inliers or none.
Motion EstimateMotion(const FrameFeatures& a, const FrameFeatures& b) {
  Motion m = CornerMotion(a, b);
  if (!m.found) {
    const Motion dense = DenseMotion(a, b);
    if (dense.found) {
      m.found = true;
      m.dx = dense.dx;
      m.dy = dense.dy;
    }
  }
  return m;
}

namespace {

Motion CornerMotion(const FrameFeatures& a, const FrameFeatures& b) {
  Motion m;
  // Coordinates at different scales have different units and can't be subtracted.
  if (a.u.empty() || b.u.empty() || a.scale != b.scale) return m;
  const std::vector<int> ab = BestMatches(a, b), ba = BestMatches(b, a);
  std::vector<float> du, dv;
  // Keeps a pair only if each is the other's best match, so no corner of b is used twice.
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
    // A match supports itself, so counts start at 1; on a tie the earlier match stays.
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

}  // namespace

}  // namespace cli
