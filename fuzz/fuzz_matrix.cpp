// Image matrix calls that take rectangles: views, fill, crop, area copies, flip, sharpen,
// debug drawing, scaling, profiles, differences and luma corrections, on any format, size,
// pitches and rectangle; planes in exact-size blocks, outputs in blocks of their stated size.
#include "fuzz_input.h"
#include <vector>

#include "lumi_imagematrix.h"
#include "mmem.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x601, 0x605, 0x602, 0x603, 0x606, 0x607, 0x604, 0x801, 0x802, 0x803,
                             0x501, 0x503, 0x505, 0x509, 0x101, 0x201, 0x204, 0x302};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int op = in.Range(0, 16);
  const uint32_t f = in.Pick(kFormats);
  fuzz::Image a, b;
  if (!a.Build(in, f, in.Int(0, 64), in.Int(0, 64))) return 0;
  const uint32_t g = (in.U8() & 3) ? f : in.Pick(kFormats);
  if (!b.Build(in, g, in.Int(0, 64), in.Int(0, 64))) return 0;
  ImageRect r1, r2;
  const ImageRect* ra = fuzz::PickRect(in, a.m, &r1);
  const ImageRect* rb = fuzz::PickRect(in, b.m, &r2);
  const uint8_t color[3] = {in.U8(), in.U8(), in.U8()};
  fuzz::Print("a", a.m);
  fuzz::Print("b", b.m);
  fuzz::Print("rectA", ra);
  fuzz::Print("rectB", rb);
  if (fuzz::Printing()) std::fprintf(stderr, "op %d\n", op);
  const fuzz::HeapBalance heap;
  int rc = 0;
  switch (op) {
    case 0: {
      // A view the call accepts lies on the image: painting all of it stays inside.
      ImageMatrix v = a.m;
      rc = NLS_MPL_ResetMatrixByRect(&v, ra);
      if (rc == 0 && ra) {
        const int paint = NLS_MPL_InitializeColor(&v, nullptr, color, nullptr);
        fuzz::ExpectCode("InitializeColor on a view", paint, {0, 2, 3});
      }
      break;
    }
    case 1: {
      ImageMatrix v = a.m;
      rc = NLS_MPL_ResetPixelStartPointer(&v, in.Int(-80, 80), in.Int(-80, 80));
      break;
    }
    case 2: rc = NLS_MPL_InitializeColor(&a.m, ra, color, nullptr); break;
    case 3: {
      ImageMatrix d{};
      d.format = g;
      rc = NLS_MPL_CropMatrix(&a.m, ra, &d, nullptr);
      NLS_MPL_ReleasePixelBuffer(&d, nullptr);
      break;
    }
    case 4: rc = NLS_MPL_ScanMatrixToMatrix(&a.m, ra, &b.m, rb, nullptr); break;
    case 5: rc = MPL_ScanMatrixToMatrix_Optimize(&a.m, ra, nullptr, &b.m, rb, nullptr); break;
    case 6: rc = NLS_MPL_FilpMatrix(&a.m, ra, in.Range(0, 3), nullptr); break;
    case 7: rc = NLS_MPL_Sharppen(&a.m, ra, in.U8(), nullptr); break;
    case 8:
      // The outline is built as a point list of the rectangle's length (the call bounds it at
      // 2^26 points): long outlines only cost time here.
      if (ra && (int64_t{ra->right} - ra->left > 4096 || int64_t{ra->bottom} - ra->top > 4096)) return 0;
      rc = NLS_MPL_DrawRect(&a.m, ra, in.Int(0, 4), color, nullptr);
      break;
    case 10: {
      // A destination without a block gets one from the call, which the caller then owns.
      ImageMatrix d = b.m;
      rc = NLS_MPL_LuminanceScaleMatrix_Pow2(&a.m, ra, &d, nullptr);
      if (d.plane[0] && !b.m.plane[0]) MMemFree(nullptr, d.plane[0]);
      break;
    }
    case 11:
    case 12: {
      // One counter per row (vertical) or per column of the area, as stated.
      const int64_t n = op == 11 ? (ra ? int64_t{ra->bottom} - ra->top : a.m.height)
                                 : (ra ? int64_t{ra->right} - ra->left : a.m.width);
      if (n > (1 << 20)) return 0;
      std::vector<uint32_t> profile(static_cast<size_t>(n > 0 ? n : 1));
      rc = op == 11 ? NLS_MPL_ProjectSingle_Vert(&a.m, ra, profile.data())
                    : NLS_MPL_ProjectSingle_Hori(&a.m, ra, profile.data());
      break;
    }
    case 13: {
      // Rows of the smaller width back to back over the smaller height.
      const int64_t wa = ra ? int64_t{ra->right} - ra->left : a.m.width, ha = ra ? int64_t{ra->bottom} - ra->top : a.m.height;
      const int64_t wb = rb ? int64_t{rb->right} - rb->left : b.m.width, hb = rb ? int64_t{rb->bottom} - rb->top : b.m.height;
      const int64_t w = wa < wb ? wa : wb, h = ha < hb ? ha : hb;
      const int64_t n = (w > 0 && h > 0) ? w * h : 0;
      if (n > (1 << 20)) return 0;
      std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
      rc = NLS_MPL_LuminanceDifferenceMatrix(&a.m, &b.m, ra, rb, 0, 0, out.data(), nullptr);
      break;
    }
    case 14: rc = NLS_MPL_DimAdjust(&a.m, ra, in.Float(0, 1), in.Float(0, 1), in.Float(0, 1), nullptr); break;
    case 15: rc = NLS_MPL_LinearAddY(&a.m, ra, in.Int(-300, 300), in.Range(0, 4), nullptr); break;
    case 16: rc = NLS_MPL_LinearAdjustY(&a.m, ra, in.Float(0, 3), 0, 0, 0); break;
    default: {
      float pts[8];
      for (float& p : pts) p = in.Float(-100.0f, 100.0f);
      rc = NLS_MPL_AddCrossArray(&a.m, ra, pts, in.Range(0, 4), in.Int(0, 4), in.Int(0, 6), color);
      break;
    }
  }
  fuzz::ExpectCode("matrix call status", rc, {0, 2, 3, 4});
  heap.Check("matrix call live heap blocks");
  return 0;
}
