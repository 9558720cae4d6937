// Rotation refinement from the pixels themselves: the source is warped into the reference
// geometry, and a small rotation is solved from the mean gradients of both images (efficient
// second-order minimisation) and composed with the estimate, a fixed number of times.
// Beside it, the separable 3x3 gradient filter and an absolute luma difference map.
#include <cmath>
#include <cstdint>

#include "lumi_face_outline.h"  // kerX, kerY: the derivative and smoothing taps both use
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "SEKAlignRefine.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKBundleAdjust"
#include "SEKLog.h"

namespace {

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Keeps the pixels of a 0/255 mask whose city-block distance to the nearest 0 is above 2,
// the outside of the image counting as 0: strips narrower than 5 pixels vanish. That is the
// pixels whose diamond of radius 2 (13 pixels) lies inside the image and holds no 0, taken
// over the area [l, r) x [t, b) outside which the mask is 0. `tmp` is a plane like the mask's.
void ErodeMask(uint8_t* m, uint8_t* tmp, int32_t pitch, int32_t w, int32_t h, const ImageRect& area) {
  const int32_t x0 = area.left > 2 ? area.left : 2, x1 = area.right < w - 2 ? area.right : w - 2;
  const int32_t y0 = area.top > 2 ? area.top : 2, y1 = area.bottom < h - 2 ? area.bottom : h - 2;
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* c = m + static_cast<int64_t>(y) * pitch;
    const uint8_t *u1 = c - pitch, *u2 = u1 - pitch, *d1 = c + pitch, *d2 = d1 + pitch;
    uint8_t* o = tmp + static_cast<int64_t>(y) * pitch;
    for (int32_t x = x0; x < x1; ++x)
      o[x] = c[x - 2] & c[x - 1] & c[x] & c[x + 1] & c[x + 2] & u1[x - 1] & u1[x] & u1[x + 1] & d1[x - 1] & d1[x] &
             d1[x + 1] & u2[x] & d2[x];
  }
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t* row = m + static_cast<int64_t>(y) * pitch;
    const uint8_t* o = tmp + static_cast<int64_t>(y) * pitch;
    if (y < y0 || y >= y1 || x1 <= x0) {
      MMemSet(row + area.left, 0, static_cast<size_t>(area.right - area.left));
      continue;
    }
    MMemSet(row + area.left, 0, static_cast<size_t>(x0 - area.left));
    MMemCpy(row + x0, o + x0, static_cast<size_t>(x1 - x0));
    MMemSet(row + x1, 0, static_cast<size_t>(area.right - x1));
  }
}

bool AlignSource(uint32_t f) { return f == PIXFMT_GRAY || f == PIXFMT_NV12 || f == PIXFMT_NV21; }

// The alignment's own warp of src's luma into the reference geometry over `area`: the pinhole
// mapping of the exported direct warp, sampled at the mapped position itself (that warp's half
// pixel to the right and down would become a bias of the solved rotation), with the ray of
// each pixel stepped along the row. Pixels whose position falls outside the source get 0. The
// mask marks warped values 6..249 over reference values 6..254, as that warp does; *box gets
// the bounds of the marked pixels (empty when there are none). Returns the count of marked
// pixels.
int32_t AlignWarp(uint8_t* W, uint8_t* M, int32_t pitch, const ImageRect& area, const ImageMatrix* src,
                  const double* R, double f, const uint8_t* ref, int32_t refPitch, int32_t dstW, int32_t dstH,
                  ImageRect* box) {
  const double cxd = (dstW - 1) / 2.0, cyd = (dstH - 1) / 2.0;
  const double cxs = (src->width - 1) / 2.0, cys = (src->height - 1) / 2.0;
  const double maxU = src->width - 1.0, maxV = src->height - 1.0;
  const uint8_t* sp = src->plane[0];
  const int64_t spitch = src->pitch[0];
  int32_t count = 0, l = area.right, t = area.bottom, r = area.left, b = area.top;
  const int32_t span = area.right - area.left;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    const double dx0 = area.left - cxd, dy = y - cyd;
    const double q0 = R[0] * dx0 + R[1] * dy + R[2] * -f;
    const double q1 = R[3] * dx0 + R[4] * dy + R[5] * -f;
    const double q2 = R[6] * dx0 + R[7] * dy + R[8] * -f;
    uint8_t* wr = W + static_cast<int64_t>(y) * pitch;
    uint8_t* mr = M + static_cast<int64_t>(y) * pitch;
    const uint8_t* rr = ref + static_cast<int64_t>(y) * refPitch;
    // Along the row the ray is q + s c: with n = -(q2 + s c2) > 0 every bound of the source
    // position (u >= 0, u < maxU, v likewise) is linear in s, so the pixels that can land in
    // the source form one run; a pixel of margin on each side, each pixel still checked.
    double lo = 0.0, hi = span;
    auto bound = [&](double a0, double a1) {  // keep a0 + a1 s > 0
      if (a1 > 0.0) lo = std::fmax(lo, -a0 / a1);
      else if (a1 < 0.0) hi = std::fmin(hi, -a0 / a1);
      else if (!(a0 > 0.0)) hi = -1.0;
    };
    const double n0 = -q2, n1 = -R[6];
    bound(n0, n1);
    bound(cxs * n0 + f * q0, cxs * n1 + f * R[0]);
    bound((maxU - cxs) * n0 - f * q0, (maxU - cxs) * n1 - f * R[0]);
    bound(cys * n0 + f * q1, cys * n1 + f * R[3]);
    bound((maxV - cys) * n0 - f * q1, (maxV - cys) * n1 - f * R[3]);
    int32_t s0 = 0, s1 = 0;
    if (hi >= lo) {
      s0 = static_cast<int32_t>(std::fmax(0.0, std::floor(lo) - 1.0));
      s1 = static_cast<int32_t>(std::fmin(static_cast<double>(span), std::ceil(hi) + 2.0));
    }
    if (s1 <= s0) s0 = s1 = 0;
    MMemSet(wr + area.left, 0, static_cast<size_t>(s0));
    MMemSet(mr + area.left, 0, static_cast<size_t>(s0));
    MMemSet(wr + area.left + s1, 0, static_cast<size_t>(span - s1));
    MMemSet(mr + area.left + s1, 0, static_cast<size_t>(span - s1));
    int32_t rowFirst = -1, rowLast = -1;
    for (int32_t x = area.left + s0; x < area.left + s1; ++x) {
      const double s = x - area.left;
      const double p0 = q0 + R[0] * s, p1 = q1 + R[3] * s, p2 = q2 + R[6] * s;
      wr[x] = 0;
      mr[x] = 0;
      if (!(p2 < 0.0)) continue;  // behind the source camera
      const double k = -f / p2;
      const double u = cxs + p0 * k, v = cys + p1 * k;
      if (!(u >= 0.0 && v >= 0.0 && u < maxU && v < maxV)) continue;
      const int32_t xi = static_cast<int32_t>(u), yi = static_cast<int32_t>(v);
      const int32_t wx = static_cast<int32_t>(0.5 + 256.0 * (u - xi));
      const int32_t wy = static_cast<int32_t>(0.5 + 256.0 * (v - yi));
      const uint8_t* at = sp + yi * spitch + xi;
      const int32_t p00 = at[0], p01 = at[1], p10 = at[spitch], p11 = at[spitch + 1];
      int32_t value =
          (p00 * 65536 + 256 * (wx * (p01 - p00) + wy * (p10 - p00)) + wx * wy * (p00 - p01 - p10 + p11)) >> 16;
      value = Clamp(value, 0, 255);
      wr[x] = static_cast<uint8_t>(value);
      if (value >= 6 && value <= 249 && rr[x] >= 6 && rr[x] <= 254) {
        mr[x] = 255;
        ++count;
        if (rowFirst < 0) rowFirst = x;
        rowLast = x;
      }
    }
    if (rowFirst >= 0) {
      if (rowFirst < l) l = rowFirst;
      if (rowLast >= r) r = rowLast + 1;
      if (y < t) t = y;
      b = y + 1;
    }
  }
  *box = count > 0 ? ImageRect{l, t, r, b} : ImageRect{0, 0, 0, 0};
  return count;
}

}  // namespace

extern "C" {

LUMI_API void GAT_SeparableFilter3x3(const uint8_t* src, int32_t srcPitch, float* dst, int32_t dstPitch, int32_t width,
                                     int32_t height, const float* kernH, const float* kernV, const ImageRect* rect) {
  if (!src || !dst || !kernH || !kernV || width < 3 || height < 3 || dstPitch < width) return;
  int32_t l = 1, t = 1, r = width - 1, b = height - 1;
  if (rect) {
    l = Clamp(rect->left, 1, width - 1);
    t = Clamp(rect->top, 1, height - 1);
    r = Clamp(rect->right, 1, width - 1);
    b = Clamp(rect->bottom, 1, height - 1);
  }
  // The vertical pass of a row goes to dst's first row, which the area never includes.
  float* tmp = dst;
  for (int32_t y = t; y < b; ++y) {
    const uint8_t* r0 = src + static_cast<int64_t>(y - 1) * srcPitch;
    const uint8_t* r1 = r0 + srcPitch;
    const uint8_t* r2 = r1 + srcPitch;
    for (int32_t c = l - 1; c <= r; ++c)
      tmp[c] = static_cast<float>(r0[c]) * kernV[0] + static_cast<float>(r1[c]) * kernV[1] +
               static_cast<float>(r2[c]) * kernV[2];
    float* out = dst + static_cast<int64_t>(y) * dstPitch;
    for (int32_t x = l; x < r; ++x) out[x] = tmp[x - 1] * kernH[0] + tmp[x] * kernH[1] + tmp[x + 1] * kernH[2];
  }
}

LUMI_API int32_t GAT_ESMAlign_run(const ImageMatrix* ref, const ImageRect* rect, const ImageMatrix* src, double* R,
                                  double focal, int32_t iterations, int32_t* valid, MemMgrEx* pool) {
  if (valid) *valid = 0;
  if (iterations == 0) return RES_OK;
  if (!ref || !src || !R || !ref->plane[0] || !src->plane[0]) return RES_INVALID_ARG;
  if (!AlignSource(src->format) || src->width != ref->width || src->height != ref->height) return RES_UNSUPPORTED;
  const int32_t w = ref->width, h = ref->height, pitch = ref->pitch[0];
  // The source is read with its own pitch: one below its row would run past its plane.
  if (w < 3 || h < 3 || pitch < w || src->pitch[0] < src->width) return RES_INVALID_ARG;
  ImageRect area{1, 1, w - 1, h - 1};
  if (rect) {
    // The sums read gradients, which exist one pixel inside the image.
    area.left = Clamp(rect->left, 1, w - 1);
    area.top = Clamp(rect->top, 1, h - 1);
    area.right = Clamp(rect->right, 1, w - 1);
    area.bottom = Clamp(rect->bottom, 1, h - 1);
  }
  const int64_t plane = static_cast<int64_t>(h) * pitch;
  const int64_t floats = static_cast<int64_t>(w) * h;
  const int64_t bytes = 2 * static_cast<int64_t>(sizeof(ImageMatrix)) + 3 * plane + 4 * floats * 4;
  if (bytes > INT32_MAX) return RES_NO_MEMORY;
  uint8_t* block = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(bytes)));
  if (!block) return RES_NO_MEMORY;
  // Float planes first: the block is 8-byte aligned.
  float* gxW = reinterpret_cast<float*>(block);
  float* gyW = gxW + floats;
  float* gxR = gyW + floats;
  float* gyR = gxR + floats;
  ImageMatrix* W = reinterpret_cast<ImageMatrix*>(gyR + floats);
  ImageMatrix* M = W + 1;
  uint8_t* pixels = reinterpret_cast<uint8_t*>(M + 1);
  *W = *ref;
  W->format = PIXFMT_GRAY;
  W->plane[0] = pixels;
  W->plane[1] = W->plane[2] = W->plane[3] = nullptr;
  *M = *W;
  M->plane[0] = pixels + plane;
  uint8_t* erodeTmp = pixels + 2 * plane;
  MMemSet(pixels, 0, static_cast<size_t>(2 * plane));
  MMemSet(gxW, 0, static_cast<size_t>(4 * floats * 4));

  GAT_SeparableFilter3x3(ref->plane[0], pitch, gxR, w, w, h, kerX, kerY, rect);
  GAT_SeparableFilter3x3(ref->plane[0], pitch, gyR, w, w, h, kerY, kerX, rect);
  double Rc[9];
  GAT_Matrix3Copy(R, Rc);
  if (valid) *valid = 1;
  const int32_t minValid = static_cast<int32_t>(floats / 50);
  // The warp covers the rect (or the whole image); everything after it only the bounds of the
  // overlap, outside which the mask is 0. The erosion there is the erosion of the whole mask,
  // and every pixel it keeps has its 3x3 neighbourhood inside the overlap.
  ImageRect warpArea{0, 0, w, h};
  if (rect) {
    if (rect->left < 0 || rect->top < 0 || rect->right > w || rect->bottom > h || rect->right <= rect->left ||
        rect->bottom <= rect->top)
      warpArea = ImageRect{0, 0, 0, 0};
    else
      warpArea = *rect;
  }
  const double invFocal = 1.0 / focal;
  for (int32_t it = 0; it < iterations; ++it) {
    ImageRect box;
    const int32_t count =
        AlignWarp(W->plane[0], M->plane[0], pitch, warpArea, src, Rc, focal, ref->plane[0], pitch, w, h, &box);
    if (count < minValid || count == 0) {
      if (valid) *valid = 0;
      break;
    }
    GAT_SeparableFilter3x3(W->plane[0], pitch, gxW, w, w, h, kerX, kerY, &box);
    GAT_SeparableFilter3x3(W->plane[0], pitch, gyW, w, w, h, kerY, kerX, &box);
    ErodeMask(M->plane[0], erodeTmp, pitch, w, h, box);
    SaveRawData(M, 0, "erodemask");
    double H[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, b[3] = {0, 0, 0};
    const int32_t x0 = area.left > box.left ? area.left : box.left;
    const int32_t x1 = area.right < box.right ? area.right : box.right;
    const int32_t y0 = area.top > box.top ? area.top : box.top;
    const int32_t y1 = area.bottom < box.bottom ? area.bottom : box.bottom;
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* mr = M->plane[0] + static_cast<int64_t>(y) * pitch;
      const uint8_t* rr = ref->plane[0] + static_cast<int64_t>(y) * pitch;
      const uint8_t* wr = W->plane[0] + static_cast<int64_t>(y) * pitch;
      const int64_t o = static_cast<int64_t>(y) * w;
      const float yp = static_cast<float>(y - h / 2);
      const float y2 = yp * yp;
      const double fy = focal + y2 * invFocal;
      for (int32_t x = x0; x < x1; ++x) {
        if (mr[x] == 0) continue;
        const float xp = static_cast<float>(x - w / 2);
        const float gx = (gxW[o + x] + gxR[o + x]) / 2.0f, gy = (gyW[o + x] + gyR[o + x]) / 2.0f;
        const float xy = xp * yp, x2 = xp * xp;
        const int32_t e = static_cast<int32_t>(rr[x]) - static_cast<int32_t>(wr[x]);
        const double xyf = xy * invFocal;
        const double j1 = fy * gy + xyf * gx;
        const double j2 = -xyf * gy - (focal + x2 * invFocal) * gx;
        const float j3 = xp * gy - yp * gx;
        const double j[3] = {j1, j2, static_cast<double>(j3)};
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c <= r; ++c) H[3 * r + c] += j[r] * j[c];
          b[r] += j[r] * e;
        }
      }
    }
    H[1] = H[3], H[2] = H[6], H[5] = H[7];
    // A system that is not positive definite gives no step: keep the estimate and stop.
    if (!GAT_CholeskySolve(H, 3, 3, b)) break;
    double dR[9];
    GAT_Rodrigues(dR, b);
    GAT_Matrix3Multiply(dR, Rc, Rc);
  }
  GAT_Matrix3Copy(Rc, R);
  MMemFree_EX(pool, block);
  return RES_OK;
}

LUMI_API void CalDiffMapBW_AAP(const ImageMatrix* a, const ImageMatrix* b, uint8_t* out, int32_t outPitch,
                               const ImageRect* rectA, int32_t originBX, int32_t originBY) {
  if (!a || !b || !out || !rectA || !a->plane[0] || !b->plane[0]) return;
  const uint32_t f = a->format, cls = f & 0xF00u;
  int32_t step, first;
  if (cls == 0x600u || cls == 0x700u || cls == 0x800u) step = 1, first = 0;
  else if (f == PIXFMT_YUYV || f == PIXFMT_YVYU) step = 2, first = 0;
  else if (f == PIXFMT_UYVY || f == PIXFMT_VYUY) step = 2, first = 1;
  else return;
  const int32_t w = rectA->right - rectA->left, h = rectA->bottom - rectA->top;
  if (w <= 0 || h <= 0 || outPitch < w) return;
  // Both areas inside their images (and their rows inside the pitches), or nothing is compared.
  if (rectA->left < 0 || rectA->top < 0 || rectA->right > a->width || rectA->bottom > a->height) return;
  if (originBX < 0 || originBY < 0 || static_cast<int64_t>(originBX) + w > b->width ||
      static_cast<int64_t>(originBY) + h > b->height)
    return;
  if (a->pitch[0] < static_cast<int64_t>(step) * a->width || b->pitch[0] < static_cast<int64_t>(step) * b->width)
    return;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* pa = a->plane[0] + static_cast<int64_t>(rectA->top + r) * a->pitch[0] +
                        static_cast<int64_t>(step) * rectA->left + first;
    const uint8_t* pb = b->plane[0] + static_cast<int64_t>(originBY + r) * b->pitch[0] +
                        static_cast<int64_t>(step) * originBX + first;
    uint8_t* o = out + static_cast<int64_t>(r) * outPitch;
    for (int32_t c = 0; c < w; ++c) {
      const int32_t d = static_cast<int32_t>(pa[step * c]) - static_cast<int32_t>(pb[step * c]);
      o[c] = static_cast<uint8_t>(d < 0 ? -d : d);
    }
  }
}

}  // extern "C"

bool GatAlignResidualPair(const ImageMatrix* ref, const ImageMatrix* src, const double* R0, const double* R1,
                          double focal, MemMgrEx* pool, double* mean0, double* mean1) {
  if (!ref || !src || !R0 || !R1 || !mean0 || !mean1 || !ref->plane[0] || !src->plane[0]) return false;
  if (!AlignSource(src->format) || src->width != ref->width || src->height != ref->height) return false;
  const int32_t w = ref->width, h = ref->height, pitch = ref->pitch[0];
  if (w < 2 || h < 2 || pitch < w) return false;
  const int64_t plane = static_cast<int64_t>(h) * pitch;
  if (4 * plane > INT32_MAX) return false;
  uint8_t* block = static_cast<uint8_t*>(MMemAlloc_EX(pool, static_cast<uint32_t>(4 * plane)));
  if (!block) return false;
  uint8_t *W0 = block, *M0 = block + plane, *W1 = block + 2 * plane, *M1 = block + 3 * plane;
  const ImageRect all{0, 0, w, h};
  ImageRect box;
  AlignWarp(W0, M0, pitch, all, src, R0, focal, ref->plane[0], pitch, w, h, &box);
  AlignWarp(W1, M1, pitch, all, src, R1, focal, ref->plane[0], pitch, w, h, &box);
  int64_t s0 = 0, s1 = 0, n = 0;
  for (int32_t y = 0; y < h; ++y) {
    const int64_t o = static_cast<int64_t>(y) * pitch;
    const uint8_t* rr = ref->plane[0] + o;
    for (int32_t x = 0; x < w; ++x) {
      if (!M0[o + x] || !M1[o + x]) continue;
      const int32_t d0 = static_cast<int32_t>(rr[x]) - W0[o + x], d1 = static_cast<int32_t>(rr[x]) - W1[o + x];
      s0 += d0 < 0 ? -d0 : d0;
      s1 += d1 < 0 ? -d1 : d1;
      ++n;
    }
  }
  MMemFree_EX(pool, block);
  if (n == 0) return false;
  *mean0 = static_cast<double>(s0) / static_cast<double>(n);
  *mean1 = static_cast<double>(s1) / static_cast<double>(n);
  return true;
}
