// Gray pyramids and pyramid matching: allocation with any size, levels, alignments and scale;
// filling from a source of any format (planes in exact-size blocks); pyramids of their own
// sizes matched against each other (also of different shapes); the search and match helpers
// on gray areas of exactly their stated size. Everything is back after the release.
#include <vector>

#include "fuzz_input.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_pyramid.h"
#include "lumi_tasks.h"
#include "mmem.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x701, 0x802, 0x801, 0x601, 0x604, 0x501, 0x803};
constexpr int kSlots = 12;

TaskEngine* Engine() {
  static TaskEngine* e = mcvParallelInit(nullptr, 2);
  return e;
}

float Scale(fuzz::Input& in) {
  if (in.U8() & 1) return 2.0f;
  return in.Float(0.5f, 4.0f);
}

// An upper bound of the bytes of level k (the scale divides the sizes once per level).
int64_t LevelBytes(int32_t w, int32_t h, int32_t pitch, int32_t k, int32_t ha, int32_t pa, float scale) {
  if (!(scale > 0.0f)) return 0;
  const double f = std::pow(1.0 / static_cast<double>(scale), static_cast<double>(k));
  const double rowBytes = (pitch > w ? pitch : w) * f + (pa > 0 ? pa : 0), rows = h * f + (ha > 0 ? ha : 0);
  const double bytes = rowBytes * rows;
  return !(bytes < 1e18) ? INT64_MAX : static_cast<int64_t>(bytes);
}

// A pyramid from the source through the creation call (its own array) or the two-step one.
struct Pyramid {
  ImagePyramid levels = nullptr;
  ImageMatrix* slots[kSlots] = {};
  int32_t first = 0, last = -1;
  bool created = false;
  int Make(fuzz::Input& in, const ImageMatrix& src, float scale) {
    if (in.Bit()) {
      created = true;
      ImageRect r;
      const ImageRect* rect = (in.U8() & 3) ? nullptr : fuzz::PickRect(in, src, &r);
      const int rc = NLS_MPL_CreatePyramid(&src, rect, &levels, &first, &last, in.Int(0, 5000), in.Int(0, 20000),
                                           scale, nullptr);
      // The array and its level range come back also on failure (first above last: no level).
      if (levels && first < 0) fuzz::Fail("CreatePyramid levels", first, last);
      return rc;
    }
    levels = slots;
    first = in.Range(0, 3);
    last = in.Range(0, kSlots - 1);
    if (last < first) last = first;
    const int32_t w = (in.U8() & 3) ? src.width : in.Range(0, 56), h = (in.U8() & 3) ? src.height : in.Range(0, 56);
    const int32_t pitch = in.Int(0, 160);
    const uint32_t format = (in.U8() & 7) ? 0x701 : 0x802;
    const int32_t wa = in.Int(1, 8), ha = in.Int(1, 8), pa = in.Int(1, 16);
    // A scale below 1 grows the levels, a wide pitch or alignment widens the first: levels
    // stay at a few megabytes, or the run spends its time filling gigabytes.
    constexpr int64_t kBudget = int64_t{4} << 20;
    while (last > first && LevelBytes(w, h, pitch, last, ha, pa, scale) > kBudget) --last;
    // The matches search their coarsest level exhaustively, (width x height)^2: a grown
    // level keeps to the sources' size.
    while (last > first && scale < 1.0f && LevelBytes(w, h, 0, last, 0, 0, scale) > 48 * 48) --last;
    if (LevelBytes(w, h, pitch, first, ha, pa, scale) > kBudget || LevelBytes(w, h, pitch, last, ha, pa, scale) > kBudget) {
      last = first - 1;  // nothing to release
      return 4;
    }
    int rc = NLS_MPL_AllocPyramid(levels, w, h, pitch, first, last, format, wa, ha, pa, scale, nullptr);
    fuzz::ExpectCode("AllocPyramid status", rc, {0, 2, 3, 4});
    if (rc == 0) {
      const int32_t f = in.Bit() ? first : in.Range(0, kSlots - 1), l = in.Bit() ? last : in.Range(0, kSlots - 1);
      if (f <= last && l <= last && f >= first) {
        rc = scale == 2.0f ? NLS_MPL_InitializePyramid2x2(&src, levels, f, l, nullptr)
                           : NLS_MPL_InitializePyramid(&src, levels, f, l, scale, nullptr);
      }
    }
    return rc;
  }
  ~Pyramid() {
    if (!levels) return;
    if (last >= first) NLS_MPL_ReleasePyramid(nullptr, levels, first, last);
    if (created) MMemFree(nullptr, levels);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  TaskEngine* engine = Engine();
  const fuzz::HeapBalance heap;
  const int op = in.Range(0, 5);
  void* e = in.Bit() ? engine : nullptr;
  if (op <= 2) {
    // The exhaustive searches cost (width x height)^2 at their coarse level, which the input
    // may put at level 0: small images (a 115 x 115 pair takes a minute, 65535 x 2 far more).
    fuzz::Image a, b;
    if (!a.Build(in, in.Pick(kFormats), in.Range(0, 48), in.Range(0, 48))) return 0;
    fuzz::FillTiles(a.m, in.U8(), 1 + (in.U8() & 15));
    const int shift = in.Range(0, 12);
    const bool same = (in.U8() & 3) != 0;
    if (!b.Build(in, same ? a.m.format : in.Pick(kFormats), same ? a.m.width : in.Range(0, 48),
                 same ? a.m.height : in.Range(0, 48)))
      return 0;
    fuzz::FillTiles(b.m, in.U8() & 1 ? 0 : in.U8(), 1 + (in.U8() & 15), shift);
    fuzz::Print("a", a.m);
    fuzz::Print("b", b.m);
    if (op == 2) {
      ImageRect r1, r2;
      const ImageRect* ra = fuzz::PickRect(in, a.m, &r1);
      const ImageRect* rb = fuzz::PickRect(in, b.m, &r2);
      double transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      const int rc = NLS_MPL_ImageAlign(&a.m, ra, &b.m, rb, in.Int(1, 8), in.Int(1, 8), in.Range(0, 6),
                                        in.Int(0, 8), in.Bit() ? transform : nullptr, 0, in.U8(), 0, nullptr, e);
      fuzz::ExpectCode("ImageAlign status", rc, {0, 2, 3, 4});
    } else {
      const float scale = Scale(in);
      Pyramid pa, pb;
      const int ra = pa.Make(in, a.m, scale);
      fuzz::ExpectCode("pyramid A status", ra, {0, 2, 3, 4});
      const int rb = pb.Make(in, b.m, scale);
      fuzz::ExpectCode("pyramid B status", rb, {0, 2, 3, 4});
      if (ra == 0 && rb == 0 && pa.levels && pb.levels) {
        const int32_t lo = in.Bit() ? pa.first : in.Range(-1, 6), hi = in.Bit() ? pa.last : in.Range(-1, 8);
        // Only the slots the pyramids hold are read.
        if (lo >= pa.first && lo >= pb.first && hi <= pa.last && hi <= pb.last) {
          int32_t dx = 0, dy = 0, exposure = 0;
          const int rc = op == 0 ? NLS_MPL_PyramidMatch(pa.levels, pb.levels, lo, hi, &dx, &dy, in.Range(0, 6),
                                                         in.Bit() ? &exposure : nullptr, in.Range(0, 4), nullptr, e)
                                 : NLS_MPL_PyramidMatch2(pa.levels, pb.levels, lo, hi, &dx, &dy, in.Int(1, 8),
                                                         in.Int(1, 8), in.Range(0, 6), 0, 0, nullptr, e);
          fuzz::ExpectCode("PyramidMatch status", rc, {0, 2, 4});
        }
      }
      if (pa.levels && !pa.created && pa.last >= pa.first && (in.U8() & 7) == 0)
        NLS_MPL_ResetPyramid(pa.levels, pa.first, pa.last, 0x701, in.Int(0, 64), in.Int(0, 64));
    }
  } else if (op == 3) {
    // The shift search on two gray areas of width x height at one pitch.
    const int32_t w = in.Range(0, 64), h = in.Range(0, 64), pitch = w + (in.U8() & 7);
    std::vector<uint8_t> a(static_cast<size_t>(pitch) * h + 1), b(a.size());
    fuzz::FillTiles(a.data(), pitch, h, in.U8(), 1 + (in.U8() & 7));
    fuzz::FillTiles(b.data(), pitch, h, in.U8(), 1 + (in.U8() & 7), in.Range(0, 5));
    int32_t dx = in.Int(-8, 8), dy = in.Int(-8, 8);
    NLS_MPL_PyramidSearch(a.data(), b.data(), w, h, pitch, &dx, &dy, in.Int(0, 8), in.Int(0, 8), nullptr, e);
  } else if (op == 4) {
    // Template of tw x th in an area of aw x ah around it (the template's position is the
    // area's start plus the radii).
    const int32_t tw = in.Range(0, 40), th = in.Range(0, 40), rx = in.Range(0, 8), ry = in.Range(0, 8);
    const int32_t aw = tw + 2 * rx, ah = th + 2 * ry, pa = aw + (in.U8() & 3), pb = tw + (in.U8() & 3);
    std::vector<uint8_t> area(static_cast<size_t>(pa) * ah + 1), templ(static_cast<size_t>(pb) * th + 1);
    fuzz::FillTiles(area.data(), pa, ah, in.U8(), 1 + (in.U8() & 7));
    fuzz::FillTiles(templ.data(), pb, th, in.U8(), 1 + (in.U8() & 7));
    int32_t dx = 0, dy = 0;
    MPL_MaskMatch(area.data() + static_cast<size_t>(ry) * pa + rx, templ.data(), aw, ah, pa, tw, th, pb, &dx, &dy,
                  rx, ry, 0);
    ImageRect pairs[8], rects[4];
    const int32_t n = in.Range(0, 4);
    for (int k = 0; k < 2 * n; ++k) pairs[k] = {in.Int(-50, 50), in.Int(-50, 50), in.Int(-50, 150), in.Int(-50, 150)};
    for (int k = 0; k < n; ++k) rects[k] = {in.Int(-50, 50), in.Int(-50, 50), in.Int(-50, 150), in.Int(-50, 150)};
    fuzz::ExpectCode("LimitOverlapRect status", MPL_LimitOverlapRect(pairs, rects, n, in.Int(-4, 100)), {0, 2});
  } else {
    // Exposure between two gray images over the overlap of a shift, gradients at their strides.
    fuzz::Image a, b;
    if (!a.Build(in, 0x701, in.Range(0, 64), in.Range(0, 64)) || !b.Build(in, 0x701, in.Range(0, 64), in.Range(0, 64)))
      return 0;
    if (!a.m.plane[0] || !b.m.plane[0] || a.m.pitch[0] < a.m.width || b.m.pitch[0] < b.m.width) return 0;
    std::vector<uint8_t> ga(static_cast<size_t>(a.m.width) * a.m.height + 1), gb(static_cast<size_t>(b.m.width) * b.m.height + 1);
    int32_t offset = 0;
    MPL_ExposureDetect(&a.m, &b.m, ga.data(), gb.data(), a.m.width, b.m.width, 0, 0, in.Int(-70, 70), in.Int(-70, 70),
                       &offset);
  }
  heap.Check("pyramid live heap blocks");
  return 0;
}
