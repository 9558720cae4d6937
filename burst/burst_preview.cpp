// Live preview of the burst panorama: the canvas, its nearest-neighbour refresh from the
// panorama buffer (float or integer scales) or from the incoming frame, and the copy of the
// canvas into the host's live preview image.
#include <cmath>
#include <cstdint>

#include "burst_internal.h"
#include "lumi_burst_preview.h"
#include "lumi_imagematrix.h"
#include "mmem.h"
#include "pixel_formats.h"

namespace {

using burst::Even;
using burst::IsDecided;
using burst::ToInt;

const uint8_t kBlack[3] = {0x00, 0x80, 0x80};

enum class Layout { kPacked, kSemi420, kSemi422, kPlanar420, kNone };

Layout LayoutOf(uint32_t f) {
  switch (f) {
    case PIXFMT_YUYV:
    case PIXFMT_YVYU:
    case PIXFMT_YUYV_B:
    case PIXFMT_YVYU_B: return Layout::kPacked;
    case PIXFMT_NV12:
    case PIXFMT_NV21: return Layout::kSemi420;
    case PIXFMT_LPI422H: return Layout::kSemi422;
    case PIXFMT_I420:
    case PIXFMT_YV12: return Layout::kPlanar420;
    default: return Layout::kNone;
  }
}

int32_t Down4(int32_t v) { return v / 4 * 4; }

// The multiple of 4 at or above an integer.
int32_t Up4(int32_t v) {
  int32_t q = v / 4;
  if (q * 4 < v) ++q;
  return q * 4;
}
// The multiple of 4 at or above a real value.
int32_t Up4(float v) { return Up4(ToInt(std::ceil(static_cast<double>(v)))); }

// Integer divisions rounding down and up (the scales are positive).
int32_t FloorDiv(int32_t a, int32_t b) {
  int32_t q = a / b;
  if (q * b > a) --q;
  return q;
}
int32_t CeilDiv(int32_t a, int32_t b) {
  int32_t q = a / b;
  if (q * b < a) ++q;
  return q;
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool Empty(const ImageRect& r) { return r.right <= r.left || r.bottom <= r.top; }

ImageRect ClampToCanvas(ImageRect r, const ImageMatrix& c) {
  r.left = Clamp(r.left, 0, c.width);
  r.right = Clamp(r.right, 0, c.width);
  r.top = Clamp(r.top, 0, c.height);
  r.bottom = Clamp(r.bottom, 0, c.height);
  return r;
}

bool Odd(const ImageRect& r) { return ((r.left | r.top | r.right | r.bottom) & 1) != 0; }

// Source offset of canvas step i: trunc(s * i) for float scales, s * i for integer ones.
struct FloatStep {
  float s;
  int32_t operator()(int32_t i) const { return ToInt(s * static_cast<float>(i)); }
};
struct IntStep {
  int32_t s;
  int32_t operator()(int32_t i) const { return ToInt(static_cast<double>(s) * i); }
};

// One plane of one-byte samples: canvas (l + i, t + j) takes source (sl + fx(i), st + fy(j)),
// clamped to the source plane.
template <typename SX, typename SY>
void SamplePlane(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, int32_t sl, int32_t st,
                 uint8_t* dst, int32_t dstPitch, const ImageRect& r, SX fx, SY fy) {
  if (sw < 1 || sh < 1) return;
  for (int32_t j = 0; j < r.bottom - r.top; ++j) {
    const uint8_t* s = src + static_cast<int64_t>(Clamp(st + fy(j), 0, sh - 1)) * srcPitch;
    uint8_t* d = dst + static_cast<int64_t>(r.top + j) * dstPitch + r.left;
    for (int32_t i = 0; i < r.right - r.left; ++i) d[i] = s[Clamp(sl + fx(i), 0, sw - 1)];
  }
}

// Chroma pairs of a semi-planar image: the pair at canvas column l + i (i even) comes from the
// even column at or below the sampled one; chromaShift 1 when chroma rows are at half height.
template <typename SX, typename SY>
void SamplePairs(const ImageMatrix& src, int32_t sl, int32_t st, ImageMatrix& canvas, const ImageRect& r,
                 int32_t chromaShift, SX fx, SY fy) {
  const int32_t lastPair = (src.width & ~1) - 2;
  const int32_t srcRows = src.height >> chromaShift;
  if (lastPair < 0 || srcRows < 1) return;
  for (int32_t cr = r.top >> chromaShift; cr < (r.bottom >> chromaShift); ++cr) {
    const int32_t j = (cr << chromaShift) - r.top;
    const int32_t y = Clamp(st + fy(j), 0, src.height - 1);
    const uint8_t* s = src.plane[1] + static_cast<int64_t>(Clamp(y >> chromaShift, 0, srcRows - 1)) * src.pitch[1];
    uint8_t* d = canvas.plane[1] + static_cast<int64_t>(cr) * canvas.pitch[1] + r.left;
    for (int32_t i = 0; i + 1 < r.right - r.left; i += 2) {
      const int32_t x = Clamp((sl + fx(i)) & ~1, 0, lastPair);
      d[i] = s[x];
      d[i + 1] = s[x + 1];
    }
  }
}

// Packed 4:2:2 with luma first: each luma byte from the sampled pixel, each chroma byte from
// the sampled pixel's pair, so that the first chroma byte of a pair lands on an even column.
template <typename SX, typename SY>
void SamplePacked(const ImageMatrix& src, int32_t sl, int32_t st, ImageMatrix& canvas, const ImageRect& r, SX fx,
                  SY fy) {
  const int32_t pairs = src.width >> 1;
  if (pairs < 1) return;
  for (int32_t j = 0; j < r.bottom - r.top; ++j) {
    const uint8_t* s = src.plane[0] + static_cast<int64_t>(Clamp(st + fy(j), 0, src.height - 1)) * src.pitch[0];
    uint8_t* d = canvas.plane[0] + static_cast<int64_t>(r.top + j) * canvas.pitch[0];
    for (int32_t i = 0; i < r.right - r.left; ++i) {
      const int32_t c = r.left + i;
      const int32_t x = Clamp(sl + fx(i), 0, 2 * pairs - 1);
      d[2 * c] = s[2 * x];
      d[2 * c + 1] = s[4 * (x >> 1) + 1 + 2 * (c & 1)];
    }
  }
}

// Nearest-neighbour refresh of rectangle r of the canvas from src, whose pixel (sl, st) the
// rectangle's corner takes.
template <typename SX, typename SY>
void Refresh(const ImageMatrix& src, int32_t sl, int32_t st, ImageMatrix& canvas, const ImageRect& r, SX fx, SY fy) {
  if (Empty(r)) return;
  switch (LayoutOf(src.format)) {
    case Layout::kPacked:
      SamplePacked(src, sl, st, canvas, r, fx, fy);
      break;
    case Layout::kSemi420:
    case Layout::kSemi422:
      SamplePlane(src.plane[0], src.pitch[0], src.width, src.height, sl, st, canvas.plane[0], canvas.pitch[0], r, fx,
                  fy);
      SamplePairs(src, sl, st, canvas, r, LayoutOf(src.format) == Layout::kSemi420 ? 1 : 0, fx, fy);
      break;
    case Layout::kPlanar420: {
      SamplePlane(src.plane[0], src.pitch[0], src.width, src.height, sl, st, canvas.plane[0], canvas.pitch[0], r, fx,
                  fy);
      const ImageRect half = {r.left / 2, r.top / 2, r.right / 2, r.bottom / 2};
      for (int k = 1; k <= 2; ++k)
        SamplePlane(src.plane[k], src.pitch[k], src.width >> 1, src.height >> 1, sl >> 1, st >> 1, canvas.plane[k],
                    canvas.pitch[k], half, fx, fy);
      break;
    }
    case Layout::kNone:
      break;
  }
}

// Creates the black canvas on the record's manager, or on the platform heap when the pool is
// exhausted.
int32_t MakeCanvas(BurstCommonRW* rw, uint32_t format, int32_t w, int32_t h) {
  if (w < 1 || h < 1) return RES_INVALID_ARG;
  rw->hUIMem = rw->hMemMgr;
  ImageMatrix* c = NPSL_MPL_CreateMatrix(format, w, h, w, 1, rw->hUIMem);
  if (!c) {
    rw->hUIMem = nullptr;
    c = NPSL_MPL_CreateMatrix(format, w, h, w, 1, nullptr);
  }
  if (!c) return RES_NO_MEMORY;
  const int32_t res = NPSL_MPL_InitializeColor(c, nullptr, kBlack, rw->hUIMem);
  if (res != RES_OK) {
    NPSL_MPL_ReleaseMatrix(&c, rw->hUIMem);
    return res;
  }
  rw->pUICanvas = c;
  return RES_OK;
}

// Part of the canvas from the anchor edge to the refreshed rectangle's far edge.
bool CoveredSpan(int32_t d, const ImageRect& r, const ImageMatrix& c, ImageRect* span) {
  switch (d) {
    case BURST_DIR_LEFT: *span = ImageRect{0, 0, r.right, c.height}; return true;
    case BURST_DIR_RIGHT: *span = ImageRect{r.left, 0, c.width, c.height}; return true;
    case BURST_DIR_TOP: *span = ImageRect{0, 0, c.width, r.bottom}; return true;
    case BURST_DIR_BOTTOM: *span = ImageRect{0, r.top, c.width, c.height}; return true;
    default: return false;
  }
}

// Hands the canvas (or part of it) to the live preview image by the record's mode. The image
// keeps its own block; one without a block is refused rather than given one from the pool.
int32_t Output(BurstCommonRW* rw, ImageMatrix* ui, ImageRect* rect, const ImageRect& refreshed) {
  const ImageMatrix& canvas = *rw->pUICanvas;
  ImageRect part;
  if (rw->i32UIMode == 1) {
    if (rect) {
      part = refreshed;
      *rect = refreshed;
    } else if (!CoveredSpan(rw->i32Direction, refreshed, canvas, &part)) {
      return RES_OK;
    }
    if (Empty(part)) return RES_OK;
  } else if (rw->i32UIMode == 0) {
    part = ImageRect{0, 0, canvas.width, canvas.height};
    if (rect) *rect = refreshed;
  } else {
    return RES_OK;
  }
  if (!ui->plane[0]) return RES_INVALID_ARG;
  return NPSL_MPL_CropMatrix(&canvas, &part, ui, rw->hMemMgr);
}

bool SourceUsable(const ImageMatrix* m) {
  return m && m->width >= 1 && m->height >= 1 && lumi::planes_hold(m);
}

// Refreshed rectangle of the first update, from the anchor edge to the first frame's far
// edge; false for a direction that is not decided.
template <typename Along>
bool FirstRect(int32_t d, const ImageMatrix& c, Along along, ImageRect* out) {
  switch (d) {
    case BURST_DIR_LEFT: *out = ImageRect{0, 0, along.Right(), c.height}; return true;
    case BURST_DIR_RIGHT: *out = ImageRect{along.Left(), 0, c.width, c.height}; return true;
    case BURST_DIR_TOP: *out = ImageRect{0, 0, c.width, along.Bottom()}; return true;
    case BURST_DIR_BOTTOM: *out = ImageRect{0, along.Top(), c.width, c.height}; return true;
    default: return false;
  }
}

// The last pasted frame's rectangle in canvas coordinates, shrunk inward (float scales).
struct FloatRect {
  ImageRect f;  // frame rectangle with the far-end directions moved to plain coordinates
  float sx, sy;
  int32_t Left() const { return Up4(static_cast<float>(f.left) / sx); }
  int32_t Top() const { return Even(ToInt(static_cast<float>(f.top) / sy + 1.0f)); }
  int32_t Right() const { return Down4(ToInt(static_cast<float>(f.right) / sx)); }
  int32_t Bottom() const { return Even(ToInt(static_cast<float>(f.bottom) / sy)); }
};
struct IntRect {
  ImageRect f;
  int32_t sx, sy;
  int32_t Left() const { return Even(CeilDiv(f.left, sx) + 1); }
  int32_t Top() const { return Even(CeilDiv(f.top, sy) + 1); }
  int32_t Right() const { return Even(FloorDiv(f.right, sx)); }
  int32_t Bottom() const { return Even(FloorDiv(f.bottom, sy)); }
};

// stFrameRect with the along-axis coordinates of directions 1 and 3 counted from the origin.
ImageRect PlainFrameRect(const BurstCommonRW* rw, const ImageMatrix* buffer) {
  ImageRect f = rw->stFrameRect;
  if (rw->i32Direction == BURST_DIR_RIGHT) {
    f.left += buffer->width;
    f.right += buffer->width;
  } else if (rw->i32Direction == BURST_DIR_BOTTOM) {
    f.top += buffer->height;
    f.bottom += buffer->height;
  }
  return f;
}

// The refresh from the panorama buffer shared by the float and integer variants.
template <typename Along, typename SX, typename SY>
int32_t RefreshFromBuffer(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui, ImageRect* rect,
                          bool first, Along along, SX fx, SY fy) {
  ImageMatrix& canvas = *rw->pUICanvas;
  ImageRect r;
  if (first) {
    if (!FirstRect(rw->i32Direction, canvas, along, &r)) return RES_INVALID_ARG;
  } else if (IsDecided(rw->i32Direction)) {
    r = ImageRect{along.Left(), along.Top(), along.Right(), along.Bottom()};
  } else {
    return RES_OK;  // nothing pasted along a known axis: nothing to refresh
  }
  r = ClampToCanvas(r, canvas);
  if (Odd(r)) return RES_INVALID_ARG;
  if (!Empty(r)) Refresh(*buffer, Even(fx.Origin(r.left)), Even(fy.Origin(r.top)), canvas, r, fx, fy);
  return Output(rw, ui, rect, r);
}

struct FloatAxis : FloatStep {
  int32_t Origin(int32_t c) const { return ToInt(s * static_cast<float>(c)); }
};
struct IntAxis : IntStep {
  int32_t Origin(int32_t c) const { return ToInt(static_cast<double>(s) * c); }
};

bool CanvasMatches(const BurstCommonRW* rw, uint32_t format) { return rw->pUICanvas->format == format; }

}  // namespace

extern "C" {

LUMI_API int32_t NPSL_CalculateUIImage2(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui,
                                        ImageRect* rect, float sx, float sy) {
  if (!rw || !SourceUsable(buffer) || !ui) return RES_INVALID_ARG;
  if (!(sx > 0.0f) || !(sy > 0.0f) || std::isinf(sx) || std::isinf(sy)) return RES_INVALID_ARG;
  if (LayoutOf(buffer->format) == Layout::kNone) return RES_UNSUPPORTED;
  const bool first = rw->pUICanvas == nullptr;
  if (first) {
    if (!IsDecided(rw->i32Direction)) return RES_INVALID_ARG;
    const int32_t res = MakeCanvas(rw, buffer->format, ui->width, ui->height);
    if (res != RES_OK) return res;
  } else if (!CanvasMatches(rw, buffer->format)) {
    return RES_INVALID_ARG;
  }
  const FloatRect along{PlainFrameRect(rw, buffer), sx, sy};
  return RefreshFromBuffer(rw, buffer, ui, rect, first, along, FloatAxis{{sx}}, FloatAxis{{sy}});
}

LUMI_API int32_t NPSL_CalculateUIImage(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui,
                                       ImageRect* rect, int32_t sx, int32_t sy) {
  if (!rw || !SourceUsable(buffer) || !ui) return RES_INVALID_ARG;
  if (sx < 1 || sy < 1) return RES_INVALID_ARG;
  if (LayoutOf(buffer->format) == Layout::kNone) return RES_UNSUPPORTED;
  const bool first = rw->pUICanvas == nullptr;
  if (first) {
    if (!IsDecided(rw->i32Direction)) return RES_INVALID_ARG;
    // The live preview image receives the canvas: a larger canvas would not fit its block.
    const int32_t cw = Even(buffer->width / sx), ch = Even(buffer->height / sy);
    if (cw != ui->width || ch != ui->height) return RES_INVALID_ARG;
    const int32_t res = MakeCanvas(rw, buffer->format, cw, ch);
    if (res != RES_OK) return res;
  } else if (!CanvasMatches(rw, buffer->format)) {
    return RES_INVALID_ARG;
  }
  if (rw->pUICanvas->width < ui->width || rw->pUICanvas->height < ui->height) return RES_INVALID_ARG;
  const IntRect along{PlainFrameRect(rw, buffer), sx, sy};
  return RefreshFromBuffer(rw, buffer, ui, rect, first, along, IntAxis{{sx}}, IntAxis{{sy}});
}

LUMI_API int32_t NPSL_CalculateUIImage3(BurstCommonRW* rw, ImageMatrix* ui, const ImageMatrix* frame, int32_t x,
                                        int32_t y, float sx, float sy, ImageRect* outRect, int32_t* outPercent) {
  if (!rw || !SourceUsable(frame) || !ui) return RES_INVALID_ARG;
  if (rw->i32UIActive == 0) return RES_OK;
  if (!(sx > 0.0f) || !(sy > 0.0f) || std::isinf(sx) || std::isinf(sy)) return RES_INVALID_ARG;
  if (LayoutOf(frame->format) == Layout::kNone) return RES_UNSUPPORTED;
  const int32_t d = rw->i32Direction;
  if (!IsDecided(d)) return RES_INVALID_ARG;
  if (!rw->pUICanvas) {
    const int32_t res = MakeCanvas(rw, frame->format, ui->width, ui->height);
    if (res != RES_OK) return res;
  } else if (!CanvasMatches(rw, frame->format)) {
    return RES_INVALID_ARG;
  }
  ImageMatrix& canvas = *rw->pUICanvas;
  const float w = static_cast<float>(frame->width), h = static_cast<float>(frame->height);
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  // Canvas origin of the buffer coordinates: the far end for directions 1 and 3.
  const int32_t ox = d == BURST_DIR_RIGHT ? canvas.width : 0;
  const int32_t oy = d == BURST_DIR_BOTTOM ? canvas.height : 0;
  ImageRect r;
  if (d == BURST_DIR_LEFT || d == BURST_DIR_RIGHT) {
    const float a = d == BURST_DIR_LEFT ? fx + w / 2 : fx, b = d == BURST_DIR_LEFT ? fx + w : fx + w / 2;
    r.left = Up4(static_cast<float>(ox) + a / sx);
    r.right = Down4(ToInt(static_cast<float>(ox) + b / sx));
    r.top = Even(ToInt(fy / sy + 1.0f));
    r.bottom = Even(ToInt((fy + h) / sy));
  } else {
    const float a = d == BURST_DIR_TOP ? fy + h / 2 : fy, b = d == BURST_DIR_TOP ? fy + h : fy + h / 2;
    r.top = Even(ToInt(static_cast<float>(oy) + a / sy + 1.0f));
    r.bottom = Even(ToInt(static_cast<float>(oy) + b / sy));
    r.left = Up4(fx / sx);
    r.right = Down4(ToInt((fx + w) / sx));
  }
  // Reaching the canvas edge ends the live preview.
  int32_t reached = 0, length = 1;
  switch (d) {
    case BURST_DIR_LEFT:
      if (r.right >= canvas.width) rw->i32UIActive = 0;
      reached = Clamp(r.right, 0, canvas.width);
      length = canvas.width;
      break;
    case BURST_DIR_RIGHT:
      if (r.left <= 0) rw->i32UIActive = 0;
      reached = canvas.width - Clamp(r.left, 0, canvas.width);
      length = canvas.width;
      break;
    case BURST_DIR_TOP:
      if (r.bottom >= canvas.height) rw->i32UIActive = 0;
      reached = Clamp(r.bottom, 0, canvas.height);
      length = canvas.height;
      break;
    default:
      if (r.top <= 0) rw->i32UIActive = 0;
      reached = canvas.height - Clamp(r.top, 0, canvas.height);
      length = canvas.height;
      break;
  }
  if (outPercent) *outPercent = static_cast<int32_t>(static_cast<int64_t>(reached) * 100 / length);
  r = ClampToCanvas(r, canvas);
  if (Odd(r)) return RES_INVALID_ARG;
  if (!Empty(r)) {
    const FloatAxis ax{{sx}}, ay{{sy}};
    const int32_t sl = Even(ax.Origin(r.left - ox)) - x, st = Even(ay.Origin(r.top - oy)) - y;
    Refresh(*frame, sl, st, canvas, r, ax, ay);
  }
  return Output(rw, ui, outRect, r);
}

LUMI_API int32_t NPSL_UpdateUIImage2(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui, ImageRect* rect,
                                     int32_t uiWidth, int32_t uiHeight) {
  if (!rw) return RES_INVALID_ARG;
  if (rw->i32UIActive == 0) return RES_OK;
  if (rw->i32AddProgress == 100) rw->i32UIActive = 0;  // this update is the last
  if (!buffer || !ui || buffer->format != ui->format) return RES_INVALID_ARG;
  if (static_cast<int64_t>(buffer->width) * buffer->height < 1 || static_cast<int64_t>(ui->width) * ui->height < 1)
    return RES_INVALID_ARG;
  if (uiWidth < 1 || uiHeight < 1) return RES_INVALID_ARG;
  const float sx = static_cast<float>(buffer->width) / static_cast<float>(uiWidth);
  const float sy = static_cast<float>(buffer->height) / static_cast<float>(uiHeight);
  NPSL_CalculateUIImage2(rw, buffer, ui, rect, sx, sy);
  return RES_OK;
}

LUMI_API int32_t NPSL_UpdateUIImage(BurstCommonRW* rw, const ImageMatrix* buffer, ImageMatrix* ui, ImageRect* rect,
                                    int32_t scaleX, int32_t scaleY) {
  if (!rw) return RES_INVALID_ARG;
  if (rw->i32UIActive == 0) return RES_OK;
  if (rw->i32AddProgress == 100) rw->i32UIActive = 0;
  NPSL_CalculateUIImage(rw, buffer, ui, rect, scaleX, scaleY);
  return RES_OK;
}

LUMI_API int32_t NPSL_UpdateUIImage3(BurstCommonRW* rw, ImageMatrix* ui, const ImageMatrix* frame, int32_t x,
                                     int32_t y, float scale, ImageRect* outRect, int32_t* outPercent) {
  return NPSL_CalculateUIImage3(rw, ui, frame, x, y, scale, scale, outRect, outPercent);
}

}  // extern "C"
