// Cylinder look-up tables: per output pixel the top-left source pixel and four 7-bit
// bilinear weights, so that projecting a frame costs one look-up per pixel.
#include <cmath>
#include <cstring>

#include "cylinder_math.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"
#include "mmem.h"

namespace lumi {
namespace {

using cyl::focal_of;
using cyl::low32;
using cyl::sum_sq;
using cyl::tan_q12;
using cyl::trunc64;
using cyl::weight_word;

// The upper limit of 65535 keeps each coordinate within the 16 bits it gets in a packed table
// entry. Empty and inverted rectangles are refused, so the builders can rely on at least one
// column and one row.
bool rect_ok(const ImageRect& r) {
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top && r.right <= 65535 && r.bottom <= 65535;
}
// A side of at least 2 makes the half extents non-zero, which matters because they are used as
// divisors, and leaves room for a right and a lower neighbour when interpolating.
bool geometry_ok(const MPLTransform* t) {
  return t && t->width >= 2 && t->height >= 2 && t->width <= 65535 && t->height <= 65535;
}
bool fov_ok(double d) { return d > 0.0 && d < 180.0; }
// A focal length (pixels) the fixed-point tables can hold: a tiny angle gives one whose
// cylinder length (2 pi f) leaves 32 bits, and whose Q15 value times the 100 steps of the
// scaled builder leaves 64.
constexpr double kMaxFocal = (2147483647.0 - 0.5) / (2.0 * cyl::kPi);
// Written as positive tests, so a NaN fails them and is refused, as in fov_ok.
bool focal_ok(double f) { return f > 0.0 && f < kMaxFocal; }
// Horizontal and vertical angles usable over the frame's half extents.
bool horz_ok(const MPLTransform* t) { return fov_ok(t->horzFovDeg) && focal_ok(focal_of(t->width / 2, t->horzFovDeg)); }
bool vert_ok(const MPLTransform* t) { return fov_ok(t->vertFovDeg) && focal_ok(focal_of(t->height / 2, t->vertFovDeg)); }

// Allocates a missing table and clears it.
bool table(MPLTransform* t, uint32_t** p, size_t entries) {
  if (!*p) *p = static_cast<uint32_t*>(MMemAlloc(t->mem, entries * 4));
  if (!*p) return false;
  std::memset(*p, 0, entries * 4);
  return true;
}

// Shared by both Q12 builders. L, T, R and B are the table's rectangle, W and H the frame size,
// and mode picks which of the two limits a source position is tested against.
struct Mapper {
  int32_t L, T, R, B, W, H, mode;
  // Q12 position to an entry.
  inline void put(int32_t px, int32_t py, int32_t i, int32_t j, uint32_t* c, uint32_t* w) const {
    const int32_t ix = px >> 12, iy = py >> 12;
    // Mode 0 demands that the source pixel lie in the rectangle, right and bottom excluded. Other
    // modes accept the whole frame less its last column and row, so that the neighbours to the
    // right and below exist.
    const bool in = mode == 0 ? (ix >= L && ix < R && iy >= T && iy < B) : (ix <= W - 2 && iy <= H - 2);
    // Negative positions are refused here for both modes, since the frame test above has no lower
    // limit. A position of 43008 is 10.5 pixels: ix is 10 and the fraction is 1344 - 1280 = 64 of
    // 128. An unmapped entry points at the output pixel's own place and leaves the weight word
    // untouched.
    if (px >= 0 && py >= 0 && in) {
      *c = (static_cast<uint32_t>(ix) << 16) + static_cast<uint32_t>(iy);
      *w = weight_word((px >> 5) - (ix << 7), (py >> 5) - (iy << 7));
    } else {
      *c = (static_cast<uint32_t>(L + i) << 16) + static_cast<uint32_t>(T + j);
    }
  }
};

}  // namespace
}  // namespace lumi

using namespace lumi;

// Goes from a flat frame position to its place on the cylinder, in floating point and for one
// point. Along the curved direction the offset becomes f times an arc tangent; the other offset
// shrinks with distance from the axis. With f = 1000 and dx = 1000, X lies about 785.4 from the
// centre and dy is scaled by about 0.707.
extern "C" LUMI_API int MPL_CalcCyldCoord(int32_t width, int32_t height, double f, int32_t horizontal, int32_t x,
                                          int32_t y, float* out) {
  // Integer division puts the centre on a whole pixel: a width of 1920 gives 959, not 959.5.
  const int64_t cx = (int64_t{width} - 1) / 2, cy = (int64_t{height} - 1) / 2;
  const double dx = static_cast<double>(x) - static_cast<double>(cx), dy = static_cast<double>(y) - static_cast<double>(cy);
  double X, Y;
  if (horizontal) {
    X = static_cast<double>(cx) + f * std::atan(dx / f);
    Y = static_cast<double>(cy) + f * dy / std::sqrt(f * f + dx * dx);
  } else {
    X = static_cast<double>(cx) + f * dx / std::sqrt(f * f + dy * dy);
    Y = static_cast<double>(cy) + f * std::atan(dy / f);
  }
  // A focal length far beyond the frame's gives positions past the float range: held at its ends.
  auto to_float = [](double v) {
    const double lim = 3.4e38;
    // A NaN fails both comparisons and passes through unchanged.
    return static_cast<float>(v > lim ? lim : (v < -lim ? -lim : v));
  };
  if (out) {
    out[0] = to_float(X);
    out[1] = to_float(Y);
  }
  return 0;
}

// Fills the tables for a cylinder curved horizontally, one entry per pixel of horzRect, stored row
// by row at the rectangle's width. If the second allocation fails, the first table stays in the
// record for NLS_MPL_ReleaseTransform to free.
extern "C" LUMI_API int MPL_InitialCyldHorz(MPLTransform* t, int32_t mode) {
  if (!geometry_ok(t) || !rect_ok(t->horzRect) || !horz_ok(t)) return RES_INVALID_ARG;
  const int32_t W = t->width, H = t->height;
  const ImageRect r = t->horzRect;
  const int64_t fq = trunc64(focal_of(W / 2, t->horzFovDeg) * 4096.0);
  // A focal length below 1/4096 pixel truncates to zero in Q12 and would be a divisor further
  // down.
  if (fq <= 0) return RES_INVALID_ARG;
  const int32_t n = r.right - r.left, m = r.bottom - r.top;
  const size_t entries = static_cast<size_t>(n) * m;
  if (!table(t, &t->horzCoordTable, entries) || !table(t, &t->horzWeightTable, entries)) return RES_NO_MEMORY;
  const Mapper mp{r.left, r.top, r.right, r.bottom, W, H, mode};
  // Columns form the outer loop because the source column and the row step s depend on the column
  // alone, so the tangent and the square root are worked out once per column.
  for (int32_t i = 0; i < n; ++i) {
    const int64_t x = r.left + i - W / 2;
    const int64_t u = tan_q12(fq, x);
    const int64_t s = trunc64(std::sqrt(sum_sq(fq, u)) * 4096.0 / static_cast<double>(fq));
    // Adding (W - 1) * 2048 moves the origin to the frame centre, (W - 1) / 2 pixels in Q12. For W
    // = 1920 an offset u of 0 lands on 959.5, that is pixel 959 with a fraction of 64.
    const int32_t px = low32(u + int64_t{W - 1} * 2048);
    // The row offset starts at the rectangle's top, relative to the middle row, and grows by s per
    // row, which replaces a multiplication per pixel.
    int64_t ys = (int64_t{r.top} - H / 2) * s;
    for (int32_t j = 0; j < m; ++j, ys += s) {
      const int32_t py = low32(static_cast<int64_t>(low32(ys)) + int64_t{H - 1} * 2048);
      const size_t e = static_cast<size_t>(j) * n + i;
      mp.put(px, py, i, j, t->horzCoordTable + e, t->horzWeightTable + e);
    }
  }
  return RES_OK;
}

// The same construction turned by a quarter: the source row and the column step depend on the
// output row, so rows form the outer loop and each table row is filled in one run.
extern "C" LUMI_API int MPL_InitialCyldVert(MPLTransform* t, int32_t mode) {
  if (!geometry_ok(t) || !rect_ok(t->vertRect) || !vert_ok(t)) return RES_INVALID_ARG;
  const int32_t W = t->width, H = t->height;
  const ImageRect r = t->vertRect;
  const int64_t fq = trunc64(focal_of(H / 2, t->vertFovDeg) * 4096.0);
  if (fq <= 0) return RES_INVALID_ARG;
  const int32_t n = r.right - r.left, m = r.bottom - r.top;
  const size_t entries = static_cast<size_t>(n) * m;
  if (!table(t, &t->vertCoordTable, entries) || !table(t, &t->vertWeightTable, entries)) return RES_NO_MEMORY;
  const Mapper mp{r.left, r.top, r.right, r.bottom, W, H, mode};
  for (int32_t j = 0; j < m; ++j) {
    const int64_t y = r.top + j - H / 2;
    const int64_t v = tan_q12(fq, y);
    // The root is truncated before it is scaled and the division is done in integers, unlike the
    // horizontal builder. Reordering this can change the last bit of the step, and with it stored
    // weights.
    const int64_t s = trunc64(std::sqrt(sum_sq(fq, v))) * 4096 / fq;
    const int32_t py = low32(v + int64_t{H - 1} * 2048);
    int64_t xs = (int64_t{r.left} - W / 2) * s;
    uint32_t* c = t->vertCoordTable + static_cast<size_t>(j) * n;
    uint32_t* w = t->vertWeightTable + static_cast<size_t>(j) * n;
    for (int32_t i = 0; i < n; ++i, xs += s) {
      const int32_t px = low32(static_cast<int64_t>(low32(xs)) + int64_t{W - 1} * 2048);
      mp.put(px, py, i, j, c + i, w + i);
    }
  }
  return RES_OK;
}

// Finds the zoom that hides the empty borders left by the scaled horizontal projection, and the
// window of frame size to cut from the zoomed picture. It scans inwards from the top-left corner
// for the first covered column and row, then assumes the same margin on the opposite sides. Each
// output pointer may be null; a null transform leaves all outputs unwritten.
extern "C" LUMI_API int MPL_CalcResult(const MPLTransform* t, float f, ImageRect* out, float* scaleX,
                                       float* scaleY) {
  if (!t) return 0;
  const int32_t W = t->width, H = t->height, hw = W / 2, hh = H / 2;
  // A frame or focal length the tables refuse keeps the whole frame at a zoom of one.
  if (!geometry_ok(t) || !focal_ok(f)) {
    if (out) *out = ImageRect{0, 0, W, H};
    if (scaleX) *scaleX = 1.0f;
    if (scaleY) *scaleY = 1.0f;
    return 0;
  }
  const int64_t fq = trunc64(static_cast<double>(f) * 4096.0);
  int32_t x = -hw, y = -hh;
  for (; x < hw; ++x) {
    // The focal length falls linearly from its full value at the centre to 75 percent at the
    // frame's edge: at ax = hw the factor is (1000 - 250) / 1000. The scaled builder applies the
    // same falloff in whole percents, so the two have to change together.
    const int32_t ax = x < 0 ? -x : x;
    const int64_t fx =
        static_cast<int64_t>((1000.0f - static_cast<float>(250 * ax) / static_cast<float>(hw)) * static_cast<float>(fq) /
                             1000.0f);
    if (fx <= 0) continue;
    const int64_t u = tan_q12(fx, x);
    // The column still lies left of the source frame, so searching its rows would be wasted work.
    if (u < -int64_t{W} * 2048) continue;
    // The row step uses the full focal length fq, not the reduced fx, as the scaled builder does.
    const int64_t s = trunc64(std::sqrt(sum_sq(fq, u)) * 4096.0 / static_cast<double>(fq));
    bool found = false;
    for (y = -hh; y < hh; ++y)
      if (((int64_t{y} * s + int64_t{H} * 2048) >> 12) > 0) {
        found = true;
        break;
      }
    // Stops at the first column that is at least one whole pixel inside the frame and has a
    // covered row; x and y keep their values for the margins. If no column qualifies, x ends at
    // hw, the valid width comes out as zero or less, and the fallback below takes over.
    if (((u + int64_t{W} * 2048) >> 12) > 0 && found) break;
  }
  const int32_t left = hw + x > 0 ? hw + x : 0, top = hh + y > 0 ? hh + y : 0;
  int32_t validW = ((W - 2 * left) / 2) * 2, validH = ((H - 2 * top) / 2) * 2;
  // A frame that covers nothing keeps a zoom of one rather than dividing by zero.
  if (validW <= 0) validW = W;
  if (validH <= 0) validH = H;
  const float sx = static_cast<float>(W) / static_cast<float>(validW);
  const float sy = static_cast<float>(H) / static_cast<float>(validH);
  int32_t ol, ot;
  float scale;
  // The larger zoom is used for both axes, which keeps the aspect ratio and covers the wider
  // margin. Take 1920x1080 with left 100 and top 20: the valid area is 1720x1040, sx is about
  // 1.116 and sy about 1.038, so sx wins.
  if (sx - sy > 0) {
    scale = sx;
    // Measures how far the other axis now overshoots the frame. Adding 3 and clearing the low two
    // bits rounds the whole part up to a multiple of 4. In the example 1040 * 1.116 - 1080 + 3
    // gives 83, which becomes 80, and half of it, 40, is added to top.
    const int32_t k = static_cast<int32_t>(static_cast<float>(validH) * sx - static_cast<float>(H) + 3.0f);
    // Clearing the low bit rounds the centre-relative offset down to an even number, also for
    // negative values: -959 becomes -960. The example gives a window whose left is 0 and whose top
    // is 4.
    ol = (static_cast<int32_t>(static_cast<float>(left - hw) * sx) & ~1) + hw;
    ot = (static_cast<int32_t>(static_cast<float>(top + ((k & ~3) >> 1) - hh) * sx) & ~1) + hh;
  } else {
    scale = sy;
    const int32_t k = static_cast<int32_t>(static_cast<float>(validW) * sy - static_cast<float>(W) + 3.0f);
    ol = (static_cast<int32_t>(static_cast<float>(left + ((k & ~3) >> 1) - hw) * sy) & ~1) + hw;
    ot = (static_cast<int32_t>(static_cast<float>(top - hh) * sy) & ~1) + hh;
  }
  if (out) *out = ImageRect{ol, ot, ol + W, ot + H};
  if (scaleX) *scaleX = scale;
  if (scaleY) *scaleY = scale;
  return 0;
}

// Fills one block of the zoomed table in Q15. Columns c0 to c1 and rows r0 to r1, ends excluded,
// are positions in the zoomed picture, while ct and wt point at the entry for (c0, r0). Blocks
// with separate columns can therefore be built in parallel. Weights of unmapped pixels are not
// written, so the table must be cleared beforehand.
extern "C" LUMI_API void InitialCyldScaleHorz_kenerl(int32_t c0, int32_t c1, int32_t r0, int32_t r1, uint32_t* ct,
                                                     uint32_t* wt, int32_t stride, int32_t W, int32_t H, double sx,
                                                     double sy, double f, const ImageRect* bounds, int32_t mode) {
  if (!ct || !wt || !bounds) return;
  // Zooms below 1/65536 (or none) and focal lengths the fixed point cannot hold build nothing.
  if (!(sx >= 1.0 / 65536.0 && sy >= 1.0 / 65536.0 && sx <= 65536.0 && sy <= 65536.0) || !focal_ok(f)) return;
  const int32_t cx = W >> 1, cy = H >> 1;
  // Source distance per output pixel in Q15: a zoom of 2 gives 16384, half a pixel.
  const int64_t kx = trunc64(32768.0 / sx), ky = trunc64(32768.0 / sy);
  const int64_t fq = trunc64(f * 32768.0);
  // The half width is a divisor in the falloff below, so a frame narrower than 2 builds nothing.
  if (cx <= 0 || fq <= 0) return;
  const ImageRect b = *bounds;
  for (int32_t i = 0; c0 + i < c1; ++i) {
    const int32_t x = c0 + i - cx;
    const int32_t xs = low32(int64_t{x} * kx);
    const int64_t axs = xs < 0 ? -int64_t{xs} : int64_t{xs};
    // Whole percents taken off the focal length, 0 at the centre and 25 at the edge. With cx =
    // 960, no zoom and x = -480, 12.5 truncates to 12 and fx is 88 percent of fq. Far outside the
    // frame p can reach 100 or more; fx is then not positive and the column stays unmapped.
    const int64_t p = axs * 25 / (int64_t{cx} << 15);
    const int64_t fx = fq * (100 - p) / 100;
    int64_t u = 0, s = 0;
    const bool usable = fx > 0;
    if (usable) {
      // The angle in Q15 radians, from the unzoomed offset divided by the reduced focal length.
      const int64_t a = (int64_t{xs} * 32768) / fx;
      u = trunc64(static_cast<double>(fx) * std::tan(a / 32768.0));
      s = trunc64(std::sqrt(sum_sq(fq, u)) * static_cast<double>(ky) / static_cast<double>(fq));
    }
    // The centre here is the whole pixel cx, unlike the half-pixel centre of the Q12 builders: for
    // W = 1920 an offset of 0 lands exactly on 960.
    const int64_t px = u + int64_t{cx} * 32768;
    for (int32_t j = 0; r0 + j < r1; ++j) {
      const size_t e = static_cast<size_t>(j) * stride + i;
      const int64_t py = int64_t{r0 + j - cy} * s + int64_t{cy} * 32768;
      bool mapped = usable && px >= 0 && py >= 0;
      int64_t ix = 0, iy = 0;
      if (mapped) {
        ix = px >> 15;
        iy = py >> 15;
        mapped = mode == 0 ? (ix >= b.left && ix < b.right && iy >= b.top && iy < b.bottom)
                           : (ix >= 0 && ix <= W - 2 && iy >= 0 && iy <= H - 2);
      }
      if (mapped) {
        ct[e] = (static_cast<uint32_t>(ix) << 16) + static_cast<uint32_t>(iy);
        wt[e] = weight_word(static_cast<int32_t>((px >> 8) - (ix << 7)), static_cast<int32_t>((py >> 8) - (iy << 7)));
      } else {
        ct[e] = (static_cast<uint32_t>(b.left + i) << 16) + static_cast<uint32_t>(b.top + j);
      }
    }
  }
}

// Unpacks a task record for the kernel. It reads the record and writes to the tables the record
// points at, so both must outlive the task.
extern "C" LUMI_API void taskCyldHorzMap(void* arg) {
  const CyldScaleMapTask* k = static_cast<const CyldScaleMapTask*>(arg);
  if (!k) return;
  InitialCyldScaleHorz_kenerl(k->firstColumn, k->endColumn, k->firstRow, k->endRow, k->coordTable, k->weightTable,
                              k->stride, k->width, k->height, k->scaleX, k->scaleY, k->focal, k->bounds,
                              k->boundsMode);
}

// Builds the zoomed horizontal tables for the whole frame, sharing the columns among ten tasks and
// the calling thread when an engine is given. The zoom and window come from MPL_CalcResult, and
// horzRect is replaced by the full frame.
extern "C" LUMI_API int MPL_InitialCyldScaleHorz(MPLTransform* t, int32_t mode, TaskEngine* engine) {
  if (!geometry_ok(t) || !horz_ok(t)) return RES_INVALID_ARG;
  const int32_t W = t->width, H = t->height;
  const double f = focal_of(W / 2, t->horzFovDeg);
  ImageRect win;
  float sx = 1.0f, sy = 1.0f;
  MPL_CalcResult(t, static_cast<float>(f), &win, &sx, &sy);
  t->horzRect = ImageRect{0, 0, W, H};
  const size_t entries = static_cast<size_t>(W) * H;
  if (!table(t, &t->horzCoordTable, entries) || !table(t, &t->horzWeightTable, entries)) return RES_NO_MEMORY;
  const int32_t n = engine ? 10 : 0;
  CyldScaleMapTask* tasks = nullptr;
  if (n > 0) {
    tasks = static_cast<CyldScaleMapTask*>(MMemAlloc(t->mem, sizeof(CyldScaleMapTask) * n));
    if (!tasks) return RES_NO_MEMORY;
    std::memset(tasks, 0, sizeof(CyldScaleMapTask) * n);
  }
  // The divisor n + 2 leaves the caller about two strips' worth: 1920 / 12 is 160, so the tasks
  // cover 1600 columns and the caller 320. Widths below 48 give empty strips, and the caller
  // builds everything. The same happens without an engine, as n is 0.
  const int32_t strip = (W / (n + 2)) & ~3;
  for (int32_t k = 0; k < n; ++k) {
    CyldScaleMapTask& r = tasks[k];
    r.firstColumn = win.left + k * strip;
    r.endColumn = win.left + (k + 1) * strip;
    r.firstRow = win.top;
    r.endRow = win.top + H;
    r.width = W;
    r.height = H;
    r.bounds = &t->horzRect;
    // The column range is shifted by win.left but the table is not: window column 0 is stored at
    // table column 0.
    r.coordTable = t->horzCoordTable + k * strip;
    r.weightTable = t->horzWeightTable + k * strip;
    r.stride = W;
    r.scaleX = sx;
    r.scaleY = sy;
    r.focal = f;
    r.boundsMode = mode;
    r.taskIndex = k;
    // The fields the task reads are filled before it is handed over. taskId is stored afterwards,
    // which is fine because the task does not read it.
    r.taskId = mcvAddTask(engine, taskCyldHorzMap, &r);
    // A strip the engine cannot take is built here; it is never waited for.
    if (r.taskId < 0) taskCyldHorzMap(&r);
  }
  if (n * strip < W)
    InitialCyldScaleHorz_kenerl(win.left + n * strip, win.left + W, win.top, win.top + H,
                                t->horzCoordTable + n * strip, t->horzWeightTable + n * strip, W, W, H, sx, sy, f,
                                &t->horzRect, mode);
  // Every accepted task must finish before the records are freed, and before the caller sees the
  // tables.
  for (int32_t k = 0; k < n; ++k)
    if (tasks[k].taskId >= 0) mcvWaitTask(engine, tasks[k].taskId);
  MMemFree(t->mem, tasks);
  return RES_OK;
}

namespace {
// Common set-up behind both entry points. Type 1 builds the tables of both directions, type 2 just
// records the parameters, and type 3, accepted from the multi entry alone, builds the zoomed
// horizontal tables. Both rectangles are required whatever the type.
int init_transform(MPLTransform* t, int32_t width, int32_t height, double hfov, double vfov, int32_t type,
                   const ImageRect* hr, const ImageRect* vr, MemHandle mem, TaskEngine* engine, bool multi) {
  if (!t) return RES_INVALID_ARG;
  if (type != 1 && type != 2 && !(multi && type == 3)) return RES_UNSUPPORTED;
  if (!hr || !vr) return RES_INVALID_ARG;
  if (type == 3 && width < height) return RES_UNSUPPORTED;
  t->mem = mem;
  t->reserved = -1;
  t->width = width;
  t->height = height;
  t->horzFovDeg = hfov;
  t->vertFovDeg = vfov;
  t->type = type;
  // Old pointers are dropped without being freed, so a record in use has to be released before it
  // is initialised again. The nulls also make table() allocate at the new size.
  t->horzCoordTable = t->horzWeightTable = t->vertCoordTable = t->vertWeightTable = nullptr;
  t->horzRect = *hr;
  t->vertRect = *vr;
  if (type == 2) return RES_OK;
  if (type == 3) return MPL_InitialCyldScaleHorz(t, 1, engine);
  // Both directions are checked before either is built, so that a refusal leaves nothing.
  if (!geometry_ok(t) || !rect_ok(*hr) || !rect_ok(*vr) || !horz_ok(t) || !vert_ok(t)) return RES_INVALID_ARG;
  int r = MPL_InitialCyldHorz(t, 0);
  if (r == RES_OK) r = MPL_InitialCyldVert(t, 0);
  // Only no memory leaves what was built in the record.
  if (r != RES_OK && r != RES_NO_MEMORY) NLS_MPL_ReleaseTransform(t);
  return r;
}
}  // namespace

// Runs without an engine and refuses type 3. The two unnamed integers are accepted and ignored.
extern "C" LUMI_API int NLS_MPL_InitialTransform(MPLTransform* t, int32_t width, int32_t height, double hfov,
                                                 double vfov, int32_t type, int32_t, const ImageRect* hr,
                                                 const ImageRect* vr, int32_t, MemHandle mem) {
  return init_transform(t, width, height, hfov, vfov, type, hr, vr, mem, nullptr, false);
}

// Also accepts type 3. A null engine is allowed and makes the calling thread build the tables.
extern "C" LUMI_API int MPL_InitialTransform_Multi(MPLTransform* t, int32_t width, int32_t height, double hfov,
                                                   double vfov, int32_t type, int32_t, const ImageRect* hr,
                                                   const ImageRect* vr, int32_t, MemHandle mem,
                                                   TaskEngine* engine) {
  return init_transform(t, width, height, hfov, vfov, type, hr, vr, mem, engine, true);
}

// Frees the tables that exist and nulls their pointers, so a repeated call finds nothing to free.
// The type field decides what happens, so it must still hold the value set at initialisation.
extern "C" LUMI_API int NLS_MPL_ReleaseTransform(MPLTransform* t) {
  if (!t) return RES_INVALID_ARG;
  if (t->type == 2) return RES_OK;
  if (t->type != 1 && t->type != 3) return RES_UNSUPPORTED;
  uint32_t** tabs[] = {&t->horzCoordTable, &t->horzWeightTable, &t->vertCoordTable, &t->vertWeightTable};
  for (uint32_t** p : tabs)
    if (*p) {
      MMemFree(t->mem, *p);
      *p = nullptr;
    }
  // Cleared after the loop, since the frees above need the handle; type 3 records keep theirs.
  if (t->type == 1) t->mem = nullptr;
  return RES_OK;
}
