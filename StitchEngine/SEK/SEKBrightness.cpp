// Brightness across frames: the mean luma difference of every linked pair over its overlap on
// the coarsest pyramid level, then a relaxation that gives each frame an offset bringing it
// toward its neighbours.
#include "SEKEngine.h"
#include "lumi_stitch_weights.h"

namespace {

// Measures how much brighter each frame is than the frames it links to, then spreads those
// differences over the set as integer offsets. RSE_BCMBrightnessCorrectRun drives both passes: it
// calls BCMCalcPairLumDiff for pairs within and across rows, which stores the overlap rectangles
// and the difference in the second frame's record. The relaxation works from those stored
// differences, so measuring has to finish before it starts.
constexpr int32_t kIterations = 20;

// Rows in the order both passes visit them: the centre row, the rows above it, the rows below.
template <typename F>
void ForEachRow(const NprsEngine* e, F&& f) {
  // With centre row 2 and last row 4 the visits are 2, 1, 0, 3, 4. The relaxation updates offsets
  // in place, so this order decides which neighbours already hold new values.
  const int32_t c = e->nCentreRow, last = e->nLastRow;
  if (c >= 0 && c <= last) f(c);
  for (int32_t r = c - 1; r >= 0; --r) f(r);
  for (int32_t r = c + 1; r <= last; ++r) f(r);
}

bool ValidFrame(const NprsEngine* e, int32_t id) { return id >= 0 && id < e->nMaxImageCount; }

}  // namespace

extern "C" {

LUMI_API int32_t BCMCalcPairOverlapRects(const double rotationA[9], const double rotationB[9], int32_t width,
                                         int32_t height, ImageRect* rectA, ImageRect* rectB, double focal) {
  if (!rotationA || !rotationB || !rectA || !rectB) return 0;
  double t[9], M[9], q[3];
  RSE_MTMMatrixTranspose(t, rotationB);
  RSE_MTMMatrixMultiple(M, t, rotationA);
  // A's viewing axis, scaled by the focal length, is carried into B's camera space; its x and y
  // serve as a plain pixel shift, so roll between the frames is not modelled.
  const double v[3] = {0.0, 0.0, -focal};
  RSE_MTMMatrixMultipleVector(q, M, v);
  auto toInt = [](double d) -> int32_t {
    // NaN and out-of-range values are saturated because casting them would be undefined; span then
    // clamps them to the frame size, which yields an empty overlap.
    if (!(d > -2147483648.0 && d < 2147483648.0)) return d > 0 ? INT32_MAX : INT32_MIN + 1;
    return static_cast<int32_t>(d);
  };
  const int64_t dx = toInt(q[0]), dy = toInt(q[1]);
  auto span = [](int64_t d, int32_t size, int32_t* a0, int32_t* a1, int32_t* b0, int32_t* b1) {
    // For size 640, a shift of 100 gives b 100..640 and a 0..540; a shift of -100 swaps the two
    // ranges.
    if (d > size) d = size;
    if (d < -int64_t{size}) d = -int64_t{size};
    if (d > 0) {
      *b0 = static_cast<int32_t>(d), *b1 = size, *a0 = 0, *a1 = static_cast<int32_t>(size - d);
    } else {
      *b0 = 0, *b1 = static_cast<int32_t>(size + d), *a0 = static_cast<int32_t>(-d), *a1 = size;
    }
  };
  span(dx, width, &rectA->left, &rectA->right, &rectB->left, &rectB->right);
  span(dy, height, &rectA->top, &rectA->bottom, &rectB->top, &rectB->bottom);
  return (rectB->right > rectB->left && rectB->bottom > rectB->top) ? 1 : 0;
}

LUMI_API void BCMCalcPairLumDiff(int32_t a, int32_t b, int32_t side, NprsEngine* e) {
  if (!e || !e->pFrames || !ValidFrame(e, a) || !ValidFrame(e, b) || e->nPyramidLevels < 1) return;
  NprsFrameRecord& fb = e->pFrames[b];
  const NprsFrameRecord& fa = e->pFrames[a];
  // Only b's record is written, and the slot has to be the one whose dRotRel relates b to a.
  const int32_t slot = side ? 0 : 1;
  BCMCalcPairOverlapRects(fa.dRotGlobal, fb.dRotGlobal, e->nWidth, e->nHeight, &fb.rcOverlap[slot][0],
                          &fb.rcOverlap[slot][1], e->dFocal);
  const int32_t L = e->nPyramidLevels - 1;
  if (!fa.pPyramid || !fb.pPyramid || !fa.pPyramid[L] || !fb.pPyramid[L]) return;
  const ImageMatrix* ia = fa.pPyramid[L];
  const ImageMatrix* ib = fb.pPyramid[L];
  if (!ia->plane[0] || !ib->plane[0]) return;
  const int32_t s = 1 << L;
  const double focal = e->dFocal / s;
  const double cxa = (ia->width - 1) * 0.5, cya = (ia->height - 1) * 0.5;
  const double cxb = (ib->width - 1) * 0.5, cyb = (ib->height - 1) * 0.5;
  const ImageRect& r = fb.rcOverlap[slot][1];
  // The rectangle is in full-size pixels: at L = 3, s is 8 and a left edge of 100 becomes 12.
  int32_t x0 = r.left / s, x1 = r.right / s, y0 = r.top / s, y1 = r.bottom / s;
  // The rectangle is read on b's level image: keep it inside.
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > ib->width) x1 = ib->width;
  if (y1 > ib->height) y1 = ib->height;
  int64_t sumA = 0, sumB = 0, used = 0, samples = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      int32_t q[2];
      RSE_MTMRotatePoint(q, fb.dRotRel[slot], focal, x, y, cxa, cya, cxb, cyb);
      if (q[0] < 0 || q[0] >= ia->width || q[1] < 0 || q[1] >= ia->height) continue;
      ++samples;
      const int32_t pa = ia->plane[0][static_cast<int64_t>(q[1]) * ia->pitch[0] + q[0]];
      const int32_t pb = ib->plane[0][static_cast<int64_t>(y) * ib->pitch[0] + x];
      // Near-black and near-white pixels are left out of the means but still count in samples, the
      // base of the one-in-ten test below.
      if (pa < 16 || pa > 239 || pb < 16 || pb > 239) continue;
      sumA += pa;
      sumB += pb;
      ++used;
    }
  // Without any sample inside a, the earlier difference stays. With 200 samples, fewer than 20
  // usable ones store 0.
  if (samples == 0) return;
  if (used < samples / 10)
    fb.nLumDiff[slot] = 0;
  else if (used > 0)
    fb.nLumDiff[slot] = static_cast<int32_t>((sumB - sumA) / used);
}

LUMI_API int32_t RSE_BCMBrightnessCorrectRun(NprsEngine* e) {
  if (!e || !e->pFrames || !e->ppRows || !e->pRowCounts || !e->pRowAnchors) return 0;
  const int32_t count = e->nImageCount;
  for (int32_t i = 0; i < e->nMaxImageCount; ++i) e->pFrames[i].nBrightOffset = 0;
  if (count <= 0) return 0;
  const int32_t side = e->bProjHorizontal;
  // In-row pairs fill the other slot; passing 1 - side below makes BCMCalcPairLumDiff write to
  // this one.
  const int32_t crossSlot = e->bProjHorizontal ? 1 : 0;
  ForEachRow(e, [&](int32_t row) {
    const int32_t* f = e->ppRows[row];
    const int32_t n = e->pRowCounts[row];
    const int32_t m = e->pRowAnchors[row];
    if (!f) return;
    // Going outwards from the anchor, each frame is measured against its neighbour on the anchor's
    // side.
    for (int32_t k = m - 1; k >= 0; --k)
      if (k + 1 < n) BCMCalcPairLumDiff(f[k + 1], f[k], side, e);
    for (int32_t k = m + 1; k < n; ++k)
      if (k - 1 >= 0) BCMCalcPairLumDiff(f[k - 1], f[k], side, e);
    if (row == e->nCentreRow) return;
    for (int32_t k = 0; k < n; ++k) {
      if (!ValidFrame(e, f[k])) continue;
      const int32_t link = e->pFrames[f[k]].nLink[crossSlot];
      if (link != -1) BCMCalcPairLumDiff(link, f[k], 1 - side, e);
    }
  });
  for (int32_t it = 0; it < kIterations; ++it) {
    int64_t total = 0;
    ForEachRow(e, [&](int32_t row) {
      const int32_t* f = e->ppRows[row];
      const int32_t n = e->pRowCounts[row];
      if (!f) return;
      for (int32_t k = 0; k < n; ++k) {
        if (!ValidFrame(e, f[k])) continue;
        NprsFrameRecord& fr = e->pFrames[f[k]];
        int64_t sum = 0;
        int32_t links = 0;
        for (int32_t s = 0; s < 2; ++s) {
          const int32_t l = fr.nLink[s];
          if (l == -1 || !ValidFrame(e, l)) continue;
          // The difference is own luma minus the neighbour's, so this term is zero once both
          // frames match after their offsets.
          sum += int64_t{fr.nBrightOffset} + fr.nLumDiff[s] - e->pFrames[l].nBrightOffset;
          ++links;
        }
        if (links == 0) continue;
        // Half the mean residual is removed per pass: one link with difference 10 and both offsets
        // 0 gives -5. Integer division truncates, so a lone residual of 1 moves nothing.
        fr.nBrightOffset = static_cast<int32_t>(fr.nBrightOffset - sum / (2 * links));
        total += fr.nBrightOffset;
      }
    });
    // Taking the same value from every frame keeps their relative offsets while stopping a common
    // drift.
    const int64_t mean = total / count;
    if (mean != 0)
      for (int32_t i = 0; i < e->nMaxImageCount; ++i)
        e->pFrames[i].nBrightOffset = static_cast<int32_t>(e->pFrames[i].nBrightOffset - mean);
  }
  return 0;
}

}  // extern "C"
