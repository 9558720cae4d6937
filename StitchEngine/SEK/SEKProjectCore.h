// Shared pieces of the frame projections: source and destination views, the bilinear pixel
// write, the cylinder's line terms and line loop, and the call set-up from the records.
#ifndef SEK_PROJECT_CORE_H
#define SEK_PROJECT_CORE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SEKEngine.h"
#include "lumi_stitch_projection.h"

namespace sekproj {

enum Kind { kSemiPlanar, kPlanar, kPacked };

struct Source {
  const uint8_t* y;
  const uint8_t* c;  // semi-planar chroma, or U
  const uint8_t* v;  // V of a planar frame
  int64_t pitch;     // luma pitch (semi-planar chroma uses it too)
  int64_t cpitch;    // U/V pitch of a planar frame
  int64_t w, h;
};

struct Dest {
  uint8_t* y;
  uint8_t* c;  // semi-planar chroma, or U
  uint8_t* v;
  int64_t pitch;
  int64_t cpitch;
  uint8_t* mask;
  int64_t mstride;
};

// Foreground weights of the vertical kernel: a = value / cap at (row >> 1, col >> 1).
struct FgWeights {
  const uint16_t* map;
  int64_t width, height;
  int32_t cap;
};

// Largest values the fixed-point products stay exact for in 64 bits.
constexpr int64_t kMaxRadiusQ12 = INT64_C(1) << 30;
constexpr int64_t kMaxFocalQ12 = INT64_C(1) << 29;
constexpr int32_t kMaxRotQ12 = 8192;
constexpr int64_t kMaxCoord = INT64_C(1) << 19;  // a x 4096 stays in 32 bits

// Truncation toward zero, saturated to the i32 range; NaN (0 / 0) lands outside every frame.
inline int64_t SatToI32(float q) {
  const float c = q != q ? 2147483648.0f : (q < -2147483648.0f ? -2147483648.0f : (q > 2147483520.0f ? 2147483648.0f : q));
  return c >= 2147483648.0f ? INT32_MAX : static_cast<int32_t>(c);
}

inline int64_t SatToI64(double q) {
  if (!(q == q)) return INT32_MAX;
  if (q >= 9.2e18) return INT64_MAX / 4;
  if (q <= -9.2e18) return -(INT64_MAX / 4);
  return static_cast<int64_t>(q);
}

template <Kind K>
inline void Put(const Source& s, const Dest& d, int64_t u, int64_t v, int64_t col, int64_t row, int32_t offset) {
  const int64_t ui64 = u >> 12, vi64 = v >> 12;
  // One unsigned test per axis: negative positions wrap to large values.
  if (static_cast<uint64_t>(ui64) > static_cast<uint64_t>(s.w - 2) ||
      static_cast<uint64_t>(vi64) > static_cast<uint64_t>(s.h - 2))
    return;
  const ptrdiff_t ui = static_cast<ptrdiff_t>(ui64), vi = static_cast<ptrdiff_t>(vi64);
  const int32_t fu = static_cast<int32_t>(u >> 4) & 255, fv = static_cast<int32_t>(v >> 4) & 255;
  const uint8_t* r0 = s.y + vi * s.pitch;
  const uint8_t* r1 = r0 + s.pitch;
  const ptrdiff_t step = K == kPacked ? 2 : 1;
  const ptrdiff_t xo = K == kPacked ? 2 * ui : ui;
  // The four-term bilinear sum, formed as two horizontal blends (the same integer).
  const int32_t top = r0[xo] * (256 - fu) + r0[xo + step] * fu;
  const int32_t bottom = r1[xo] * (256 - fu) + r1[xo + step] * fu;
  const int32_t sum = top * (256 - fv) + bottom * fv;
  int32_t y = offset + (sum >> 16);
  y = y < 0 ? 0 : y;
  y = y > 255 ? 255 : y;
  if (K == kPacked) {
    uint8_t* dp = d.y + row * d.pitch + 2 * col;
    dp[0] = static_cast<uint8_t>(y);
    // The chroma byte at the same place of the source's 4-byte group as the destination's.
    const bool uiOdd = (ui & 1) != 0;
    const int64_t sc = (col & 1) == 0 ? (uiOdd ? 2 * ui - 1 : 2 * ui + 1) : (uiOdd ? 2 * ui + 1 : 2 * ui + 3);
    dp[1] = r0[sc];
  } else {
    d.y[row * d.pitch + col] = static_cast<uint8_t>(y);
    if (K == kSemiPlanar) {
      const uint8_t* sp = s.c + (vi >> 1) * s.pitch + (ui & ~ptrdiff_t{1});
      uint8_t* dp = d.c + (row >> 1) * d.cpitch + (col & ~int64_t{1});
      uint16_t pair;
      std::memcpy(&pair, sp, 2);
      std::memcpy(dp, &pair, 2);
    } else {
      const int64_t so = (v >> 13) * s.cpitch + (u >> 13), dof = (row >> 1) * d.cpitch + (col >> 1);
      d.c[dof] = s.c[so];
      d.v[dof] = s.v[so];
    }
  }
  d.mask[row * d.mstride + (col >> 3)] |= static_cast<uint8_t>(1u << (col & 7));
}

// The surface angle of panorama line a in Q12 radians, read as a double.
inline double LineAngle(int64_t a, int64_t R) {
  const uint32_t aq = static_cast<uint32_t>(a) * 4096u;  // formed in 32 bits
  const int64_t thetaQ64 = static_cast<int64_t>(static_cast<int32_t>(aq)) * 4096 / R;
  const int32_t thetaQ = static_cast<int32_t>(static_cast<uint32_t>(thetaQ64));
  return thetaQ / 4096.0;
}

// The fixed parts and steps of the three camera components of one line.
struct LineTerms {
  int64_t e[3];  // reduced components at the span's first pixel
  int64_t m[3];  // step per pixel
};

inline void Terms(const int32_t* r, bool vertical, int32_t S, int32_t C, int64_t t0, LineTerms* out) {
  for (int j = 0; j < 3; ++j) {
    const int64_t P = vertical ? static_cast<int64_t>(r[3 + j]) * S + static_cast<int64_t>(r[6 + j]) * C
                               : static_cast<int64_t>(r[j]) * S + static_cast<int64_t>(r[6 + j]) * C;
    const int64_t m = vertical ? r[j] : r[3 + j];
    out->m[j] = m;
    out->e[j] = ((P + m * (4096 * t0 - 1)) >> 12) + m;
  }
}

struct Call {
  Source s;
  Dest d;
  const int32_t* rot;
  const int32_t* rotFg;  // non-null only when the vertical kernel blends
  FgWeights fg;
  int32_t offset;
  int64_t R, F, cx, cy;
  ImageRect b;
  const int32_t* spans;  // per line {min, max}
  bool vertical;
};

// One line: pixels t0..t1 of line a (a column of a horizontal sweep, a row of a vertical one).
template <Kind K, bool kGroups, bool kBlend>
inline void ProjectLine(const Call& c, int64_t a, int64_t t0, int64_t t1) {
  const int64_t line = a - (c.vertical ? c.b.top : c.b.left);
  const double theta = LineAngle(a, c.R);
  const int32_t S = static_cast<int32_t>(std::sin(theta) * static_cast<double>(c.R));
  const int32_t C = static_cast<int32_t>(std::cos(theta) * static_cast<double>(-c.R));
  LineTerms g, f{};
  Terms(c.rot, c.vertical, S, C, t0, &g);
  if (kBlend) Terms(c.rotFg, c.vertical, S, C, t0, &f);
  const int64_t tBase = c.vertical ? c.b.left : c.b.top;
  // Weight map row of a vertical line (its columns vary along the span).
  const uint16_t* wrow = nullptr;
  if (kBlend) {
    int64_t wr = line >> 1;
    if (wr > c.fg.height - 1) wr = c.fg.height - 1;
    if (wr < 0) wr = 0;
    wrow = c.fg.map + wr * c.fg.width;
  }
  auto pos = [&](int64_t t, int64_t* col, int64_t* row) {
    if (c.vertical) {
      *row = line;
      *col = t - tBase;
    } else {
      *col = line;
      *row = t - tBase;
    }
  };
  auto weight = [&](int64_t col) -> int32_t {
    int64_t wc = col >> 1;
    if (wc > c.fg.width - 1) wc = c.fg.width - 1;
    if (wc < 0) wc = 0;
    return wrow[wc];
  };

  int64_t t = t0;
  const int64_t L = t1 - t0 + 1;
  if (kGroups && L >= 5) {
    const int64_t grouped = 4 * ((L - 1) / 4);
    float nu[4], nv[4], dd[4], nu2[4], nv2[4], dd2[4];
    for (int k = 0; k < 4; ++k) {
      nu[k] = static_cast<float>(c.F * (g.e[0] + k * g.m[0]));
      nv[k] = static_cast<float>(c.F * (g.e[1] + k * g.m[1]));
      dd[k] = static_cast<float>(g.e[2] + k * g.m[2]);
      if (kBlend) {
        nu2[k] = static_cast<float>(c.F * (f.e[0] + k * f.m[0]));
        nv2[k] = static_cast<float>(c.F * (f.e[1] + k * f.m[1]));
        dd2[k] = static_cast<float>(f.e[2] + k * f.m[2]);
      }
    }
    const float su = static_cast<float>(4 * c.F * g.m[0]), sv = static_cast<float>(4 * c.F * g.m[1]);
    const float sd = static_cast<float>(static_cast<int32_t>(4u * static_cast<uint32_t>(g.m[2])));
    float su2 = 0, sv2 = 0, sd2 = 0;
    if (kBlend) {
      su2 = static_cast<float>(4 * c.F * f.m[0]);
      sv2 = static_cast<float>(4 * c.F * f.m[1]);
      sd2 = static_cast<float>(static_cast<int32_t>(4u * static_cast<uint32_t>(f.m[2])));
    }
    for (int64_t done = 0; done < grouped; done += 4) {
      float qu[4], qv[4];
      for (int k = 0; k < 4; ++k) {
        qu[k] = nu[k] / dd[k];
        qv[k] = nv[k] / dd[k];
      }
      int64_t gu[4], gv[4];
      if (!kBlend) {
        for (int k = 0; k < 4; ++k) {
          gu[k] = SatToI32(qu[k]);
          gv[k] = SatToI32(qv[k]);
        }
      }
      for (int k = 0; k < 4; ++k) {
        int64_t col, row;
        pos(t + k, &col, &row);
        int64_t iu, iv;
        if (kBlend) {
          const float w = static_cast<float>(weight(col)) / static_cast<float>(c.fg.cap);
          const float bu = w * qu[k] + (1.0f - w) * (nu2[k] / dd2[k]);
          const float bv = w * qv[k] + (1.0f - w) * (nv2[k] / dd2[k]);
          iu = SatToI32(bu);
          iv = SatToI32(bv);
        } else {
          iu = gu[k];
          iv = gv[k];
        }
        Put<K>(c.s, c.d, c.cx - iu, c.cy - iv, col, row, c.offset);
      }
      for (int k = 0; k < 4; ++k) {
        nu[k] += su;
        nv[k] += sv;
        dd[k] += sd;
        if (kBlend) {
          nu2[k] += su2;
          nv2[k] += sv2;
          dd2[k] += sd2;
        }
      }
      t += 4;
    }
  }
  // The rest from the exact components.
  const int64_t k0 = t - t0;
  int64_t e0 = g.e[0] + k0 * g.m[0], e1 = g.e[1] + k0 * g.m[1], e2 = g.e[2] + k0 * g.m[2];
  int64_t f0 = 0, f1 = 0, f2 = 0;
  if (kBlend) {
    f0 = f.e[0] + k0 * f.m[0];
    f1 = f.e[1] + k0 * f.m[1];
    f2 = f.e[2] + k0 * f.m[2];
  }
  for (; t <= t1; ++t) {
    int64_t col, row;
    pos(t, &col, &row);
    if (kBlend) {
      if (e2 != 0 && f2 != 0) {
        const double w = static_cast<double>(weight(col)) / static_cast<double>(c.fg.cap);
        const int64_t q1u = c.F * e0 / e2, q1v = c.F * e1 / e2;
        const int64_t q2u = c.F * f0 / f2, q2v = c.F * f1 / f2;
        const int64_t iu = SatToI64(w * static_cast<double>(q1u) + (1.0 - w) * static_cast<double>(q2u));
        const int64_t iv = SatToI64(w * static_cast<double>(q1v) + (1.0 - w) * static_cast<double>(q2v));
        Put<K>(c.s, c.d, c.cx - iu, c.cy - iv, col, row, c.offset);
      }
      f0 += f.m[0];
      f1 += f.m[1];
      f2 += f.m[2];
    } else if (e2 != 0) {
      Put<K>(c.s, c.d, c.cx - c.F * e0 / e2, c.cy - c.F * e1 / e2, col, row, c.offset);
    }
    e0 += g.m[0];
    e1 += g.m[1];
    e2 += g.m[2];
  }
}

// Every line of the rect in order; before(k) runs ahead of line k (k = 0 for the first line,
// empty lines included) and ends the loop with its non-zero result.
template <Kind K, bool kGroups, bool kBlend, class Before>
inline int32_t ProjectAllWith(const Call& c, Before before) {
  const int64_t a0 = c.vertical ? c.b.top : c.b.left, a1 = c.vertical ? c.b.bottom : c.b.right;
  // Spans are kept inside the bounds, so no pixel lands outside the buffer.
  const int64_t lo = c.vertical ? c.b.left : c.b.top, hi = (c.vertical ? c.b.right : c.b.bottom) - 1;
  for (int64_t a = a0; a < a1; ++a) {
    const int32_t stop = before(static_cast<int32_t>(a - a0));
    if (stop != 0) return stop;
    int64_t t0 = c.spans[2 * (a - a0)], t1 = c.spans[2 * (a - a0) + 1];
    if (t0 < lo) t0 = lo;
    if (t1 > hi) t1 = hi;
    if (t0 > t1) continue;
    ProjectLine<K, kGroups, kBlend>(c, a, t0, t1);
  }
  return 0;
}

template <Kind K, bool kGroups, bool kBlend>
inline void ProjectAll(const Call& c) {
  ProjectAllWith<K, kGroups, kBlend>(c, [](int32_t) { return 0; });
}

inline bool IsSemiPlanar(uint32_t f) { return f == PIXFMT_NV12 || f == PIXFMT_NV21; }

// Checks the records and fills the call; 0, or 2 when something needed is missing or beyond
// the fixed-point range.
inline int32_t Prepare(const ImageMatrix* frame, const NprsFrameRecord* fr, const MosaicLayoutRecord* layout, int32_t index,
                bool vertical, Call* c, const ScanRegion** region) {
  if (!frame || !fr || !layout || !layout->pEngine || !layout->pOutlines || index < 0 || index >= RSE_LAYOUT_FRAMES)
    return 2;
  const ScanRegion* reg = &layout->pOutlines[index];
  if (!reg->pRowSpans || !reg->pColSpans) return 2;
  const ImageRect& b = reg->rcBounds;
  // Empty bounds are left to the buffer layout, which refuses them (4).
  if (b.left < -kMaxCoord || b.top < -kMaxCoord || b.right > kMaxCoord || b.bottom > kMaxCoord) return 2;
  const uint32_t f = frame->format;
  if (!frame->plane[0] || frame->width < 0 || frame->height < 0) return 2;
  if ((IsSemiPlanar(f) || f == PIXFMT_I420) && !frame->plane[1]) return 2;
  if (f == PIXFMT_I420 && !frame->plane[2]) return 2;
  for (int k = 0; k < 9; ++k)
    if (fr->nRotGlobalQ12[k] > kMaxRotQ12 || fr->nRotGlobalQ12[k] < -kMaxRotQ12 || fr->nRotFgQ12[k] > kMaxRotQ12 ||
        fr->nRotFgQ12[k] < -kMaxRotQ12)
      return 2;
  const double radiusQ = layout->dRadius * 4096.0;
  const int32_t shift = layout->nLevelShift;
  if (!(radiusQ >= 1.0 && radiusQ < static_cast<double>(kMaxRadiusQ12)) || shift < 0 || shift > 30) return 2;
  const double focalQ = layout->pEngine->dFocal * 4096.0 / static_cast<double>(INT64_C(1) << shift);
  if (!(focalQ > -static_cast<double>(kMaxFocalQ12) && focalQ < static_cast<double>(kMaxFocalQ12))) return 2;
  c->R = static_cast<int32_t>(radiusQ);
  c->F = static_cast<int32_t>(focalQ);
  c->cx = (static_cast<int64_t>(frame->width) - 1) * 2048;
  c->cy = (static_cast<int64_t>(frame->height) - 1) * 2048;
  c->s.y = frame->plane[0];
  c->s.c = frame->plane[1];
  c->s.v = frame->plane[2];
  c->s.pitch = frame->pitch[0];
  c->s.cpitch = frame->pitch[1];
  c->s.w = frame->width;
  c->s.h = frame->height;
  c->rot = fr->nRotGlobalQ12;
  c->rotFg = nullptr;
  c->fg = FgWeights{nullptr, 0, 0, 0};
  c->offset = fr->nBrightOffset;
  c->b = b;
  c->vertical = vertical;
  c->spans = vertical ? reg->pRowSpans : reg->pColSpans;
  *region = reg;
  return 0;
}

inline int32_t LayOut(void* buffer, MMMask** maskOut, const ImageMatrix* frame, const MosaicLayoutRecord* layout, Call* c) {
  if (!buffer || !maskOut) return 2;
  const int32_t res = SBMAllocImageAndMaskForMT(buffer, maskOut, &c->b, layout->pEngine->pMemPool, frame->format);
  if (res != 0) return res;
  const ImageMatrix* img = static_cast<const ImageMatrix*>(buffer);
  const MMMask* mask = *maskOut;
  c->d.y = img->plane[0];
  c->d.c = img->plane[1];
  c->d.v = img->plane[2];
  c->d.pitch = img->pitch[0];
  c->d.cpitch = img->pitch[1];
  c->d.mask = mask->bits;
  c->d.mstride = mask->stride;
  return 0;
}

// The image and mask of an own-buffer projection over the call's rect, from the engine's pool.
inline int32_t AllocOwn(ImageMatrix** out, MMMask** maskOut, const MosaicLayoutRecord* layout, uint32_t format,
                        Call* c) {
  const int32_t res = RSE_SBMAllocImageAndMask(out, maskOut, &c->b, layout->pEngine->pMemPool, format);
  if (res != 0) return res;
  const ImageMatrix* img = *out;
  c->d = Dest{img->plane[0], img->plane[1], img->plane[2], img->pitch[0], img->pitch[1], (*maskOut)->bits,
              (*maskOut)->stride};
  return 0;
}

// The call's constants and the laid-out buffer; 0, or the code that ends the call.
inline int32_t Begin(void* buffer, MMMask** maskOut, const ImageMatrix* frame, const NprsFrameRecord* fr,
              const MosaicLayoutRecord* layout, int32_t index, bool vertical, Call* c) {
  const ScanRegion* reg = nullptr;
  const int32_t res = Prepare(frame, fr, layout, index, vertical, c, &reg);
  return res != 0 ? res : LayOut(buffer, maskOut, frame, layout, c);
}

// Progress of the projections that own their result: the first report before anything is
// allocated, one before every outer line, the last after them; 0 and 100 are never reported.
struct Progress {
  RseProgressCallback fn = nullptr;
  void* data = nullptr;
  int32_t start = 0, end = 0, step = 0;

  Progress(const NprsEngine* e, int32_t s, int32_t en) : fn(e->pfnProgress), data(e->pProgressData), start(s), end(en) {}
  int32_t Report(int64_t value) const {
    return value != 0 && value != 100 ? fn(static_cast<int32_t>(value), data) : 0;
  }
  int32_t Start() const { return fn ? Report(start) : 0; }
  // A rect without lines has no step: it goes straight to the last report.
  void Lines(int64_t n) {
    if (!fn || n <= 0) return;
    const int64_t span = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(end - start) << 16));
    step = static_cast<int32_t>(span / n);
  }
  int32_t Line(int32_t k) const { return fn ? Report(start + ((static_cast<int64_t>(k) * step) >> 16)) : 0; }
  int32_t Finish() const { return fn ? Report(end) : 0; }
};

}  // namespace sekproj

#endif
