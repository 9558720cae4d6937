// The stitch engine's library calls through their own headers: the bundle-adjustment algebra
// on any values; gradients, the photometric alignment and difference maps between frames of
// any format and size (planes in exact-size blocks); the engine's own matrix records, luma
// measures and template search; the image store with any slots, frames and offsets; and the
// crop search of the render over masks of any content. Every block comes back to the heap.
#include <algorithm>
#include <vector>

#include "fuzz_input.h"
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "lumi_stitch_projection.h"
#include "lumi_stitch_render.h"

namespace {

const uint32_t kFormats[] = {0x701, 0x802, 0x801, 0x601, 0x501, 0x803, 0x802};

void Algebra(fuzz::Input& in) {
  double M[9], v[3], o[4], J[12], w[3];
  for (double& x : M) x = in.Float(-4, 4);
  for (double& x : v) x = in.Float(-4, 4);
  for (double& x : J) x = in.Float(-4, 4);
  for (double& x : w) x = in.Float(-4, 4);
  GAT_Matrix3MulVector(M, v, o);
  GAT_Jacobian3x4TransVector(J, v, o);
  GAT_Rodrigues(M, w);
  double N[9];
  GAT_Matrix3Multiply(M, M, N);
  GAT_Matrix3Copy(N, M);
  // A symmetric n x n system at row stride ld.
  const int32_t n = in.Range(0, 12), ld = n + in.Range(0, 2);
  std::vector<double> A(static_cast<size_t>(ld) * (n > 0 ? n : 1) + 1), b(static_cast<size_t>(n) + 1),
      scratch(static_cast<size_t>(n) + 1);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c <= r; ++c) A[static_cast<size_t>(r) * ld + c] = A[static_cast<size_t>(c) * ld + r] = in.Float(-3, 3);
  for (int32_t r = 0; r < n; ++r) A[static_cast<size_t>(r) * ld + r] += in.Float(0, 20);
  for (double& x : b) x = in.Float(-5, 5);
  if (n > 1 && ld == n) {
    if (in.Bit()) GAT_FixParameter(A.data(), b.data(), n, in.Range(0, n - 1));
    else GAT_TieParameters(A.data(), b.data(), scratch.data(), n, in.Range(0, n - 1), in.Range(0, n - 1));
  }
  GAT_CholeskySolve(A.data(), ld, n, b.data());
}

void Frames(fuzz::Input& in) {
  fuzz::Image a, b;
  const uint32_t f = in.Pick(kFormats);
  if (!a.Build(in, f, in.Int(0, 96), in.Int(0, 96))) return;
  const bool same = (in.U8() & 3) != 0;
  if (!b.Build(in, same ? f : in.Pick(kFormats), same ? a.m.width : in.Int(0, 96), same ? a.m.height : in.Int(0, 96)))
    return;
  fuzz::FillTiles(a.m, in.U8(), 2 + (in.U8() & 7));
  fuzz::FillTiles(b.m, in.U8(), 2 + (in.U8() & 7), in.Range(0, 3));
  fuzz::Print("a", a.m);
  fuzz::Print("b", b.m);
  ImageRect r1, r2;
  const ImageRect* ra = fuzz::PickRect(in, a.m, &r1);
  const ImageRect* rb = fuzz::PickRect(in, b.m, &r2);
  switch (in.Range(0, 4)) {
    case 0: {
      double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      for (double& x : R) x += in.Float(-0.05f, 0.05f);
      int32_t valid = 0;
      const double focal = (in.U8() & 3) ? 80.0 + in.Range(0, 300) : in.Float(-10.0f, 1e7f);
      fuzz::ExpectCode("ESMAlign status", GAT_ESMAlign_run(&a.m, ra, &b.m, R, focal, in.Range(0, 4), &valid, nullptr),
                       {0, 2, 3, 4});
      break;
    }
    case 1: {
      // A gray plane of its own size into floats of the same size.
      if (a.m.format != 0x701 || !a.m.plane[0] || a.m.width <= 0 || a.m.height <= 0 || a.m.pitch[0] < a.m.width) return;
      std::vector<float> dst(static_cast<size_t>(a.m.width) * a.m.height);
      GAT_SeparableFilter3x3(a.m.plane[0], a.m.pitch[0], dst.data(), a.m.width, a.m.width, a.m.height, kerX, kerY,
                             in.Bit() ? ra : nullptr);
      break;
    }
    case 2: {
      // Output of the first rectangle's size, rows at the given pitch.
      const int64_t w = ra ? int64_t{ra->right} - ra->left : 0, h = ra ? int64_t{ra->bottom} - ra->top : 0;
      if (!ra || w <= 0 || h <= 0 || w > fuzz::kMaxBlock || h > fuzz::kMaxBlock || w * h > fuzz::kMaxBlock) return;
      std::vector<uint8_t> out(static_cast<size_t>(w * h));
      CalDiffMapBW_AAP(&a.m, &b.m, out.data(), static_cast<int32_t>(w), ra, in.Int(-10, 100), in.Int(-10, 100));
      break;
    }
    case 3: {
      // Common area of the two rectangles, rows of the common width.
      const int64_t w = std::min<int64_t>(ra ? int64_t{ra->right} - ra->left : a.m.width, rb ? int64_t{rb->right} - rb->left : b.m.width);
      const int64_t h = std::min<int64_t>(ra ? int64_t{ra->bottom} - ra->top : a.m.height, rb ? int64_t{rb->bottom} - rb->top : b.m.height);
      if (w > fuzz::kMaxBlock || h > fuzz::kMaxBlock) return;
      const int64_t n = w > 0 && h > 0 ? w * h : 0;
      if (n > fuzz::kMaxBlock) return;
      std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
      fuzz::ExpectCode("DiffMatY", RSE_MPL_DiffMatY(&a.m, &b.m, ra, rb, out.data()), {0, 2, 3});
      const int64_t g = int64_t{a.m.width > 0 ? a.m.width : 0} * (a.m.height > 0 ? a.m.height : 0);
      const int64_t sc = int64_t{a.m.pitch[0] > 0 ? a.m.pitch[0] : 0} * (a.m.height > 0 ? a.m.height : 0);
      if (g <= fuzz::kMaxBlock && sc <= fuzz::kMaxBlock) {
        std::vector<uint8_t> grad(static_cast<size_t>(g) + 1);
        std::vector<int16_t> self(static_cast<size_t>(sc) + 1);
        fuzz::ExpectCode("GradMatY", RSE_MPL_GradMatY(&a.m, grad.data()), {0, 2, 3});
        fuzz::ExpectCode("SelfCorrelMatY", RSE_MPL_SelfCorrelMatY(&a.m, self.data()), {0, 2, 3});
      }
      break;
    }
    default: {
      // An 8x8 template searched in an area of the image.
      uint8_t tmpl[64];
      for (int k = 0; k < 64; ++k) tmpl[k] = static_cast<uint8_t>(in.U8() + k * 7);
      int32_t point[2] = {in.Int(-10, 100), in.Int(-10, 100)};
      const ImageRect area = ra ? *ra : ImageRect{0, 0, a.m.width, a.m.height};
      RSE_TMMTemplateMatchRun(point, &a.m, tmpl, &area, nullptr);
      break;
    }
  }
}

void Records(fuzz::Input& in) {
  ImageMatrix m{};
  const uint32_t mf = in.Pick(kFormats);
  const int32_t mw = in.Int(0, 200), mh = in.Int(0, 200), mp = in.Int(-1, 240);
  // Sizes past the i32 products must be refused and cost nothing; between them and a few
  // megapixels a record only fills memory, which slows the run without reaching more.
  const int64_t cells = int64_t{mw > mp ? mw : mp} * mh;
  const bool costly = cells > (1 << 20) && cells <= INT32_MAX;
  const int32_t zero = in.Range(0, 1);
  const int32_t rc = costly ? 2 : RSE_MPL_InitMat(&m, mf, mw, mh, mp, zero, nullptr);
  fuzz::ExpectCode("RSE_MPL_InitMat", rc, {0, 2, 3, 4});
  if (rc == 0 && m.plane[0]) {
    const uint8_t colour[3] = {in.U8(), in.U8(), in.U8()};
    RSE_MPL_InitColor(&m, colour, nullptr);
    uint32_t f;
    int32_t w, h, p[3], size = 0;
    uint8_t* planes[3];
    RSE_MPL_GetMatPara(&m, &f, &w, &h, p, planes);
    RSE_MPL_GetPixSize(&m, &size);
    RSE_MPL_ReleasePix(&m, nullptr);
  }
  // A rect image and pixel copies between two of them.
  ImageMatrix* x = nullptr;
  ImageMatrix* y = nullptr;
  const ImageRect rx{in.Int(-20, 50), in.Int(-20, 50), in.Int(-20, 120), in.Int(-20, 120)};
  const ImageRect ry{in.Int(-20, 50), in.Int(-20, 50), in.Int(-20, 120), in.Int(-20, 120)};
  const uint32_t f = in.Pick(kFormats);
  if (int64_t{rx.right} - rx.left > 400 || int64_t{rx.bottom} - rx.top > 400 || int64_t{ry.right} - ry.left > 400 ||
      int64_t{ry.bottom} - ry.top > 400)
    return;
  const int32_t ax = ISG_CreateRectImage(&x, &rx, nullptr, f), ay = ISG_CreateRectImage(&y, &ry, nullptr, f);
  if (ax == 0 && ay == 0 && x && y) {
    const ImageRect copy{0, 0, in.Int(0, 80), in.Int(0, 80)};
    fuzz::ExpectCode("ISG_CopyRectPixels",
                     ISG_CopyRectPixels(y, x, (in.U8() & 3) ? f : in.Pick(kFormats), &copy, in.Int(-10, 60),
                                        in.Int(-10, 60), in.Int(-10, 60), in.Int(-10, 60)),
                     {0, 2, 3});
  }
  if (x) RSE_MPL_ReleaseMat(&x, nullptr);
  if (y) RSE_MPL_ReleaseMat(&y, nullptr);
}

void Store(fuzz::Input& in) {
  ImgStorage* store = nullptr;
  const uint32_t f = (in.U8() & 3) ? 0x802 : in.Pick(kFormats);
  const int32_t w = (in.U8() & 3) ? 64 : in.Int(0, 200), h = (in.U8() & 3) ? 48 : in.Int(0, 200);
  const int32_t count = in.Int(0, 8);
  if (int64_t{w} * h > (1 << 16) || count > 40) return;
  const int32_t rc = ISG_CreateImgStorage(&store, count, w, h, f, in.Range(0, 1), in.Int(0, 10), nullptr);
  fuzz::ExpectCode("ISG_CreateImgStorage", rc, {0, 2, 3, 4});
  if (rc != 0) {
    if (store) fuzz::Fail("ISG_CreateImgStorage failed with a store", rc);
    return;
  }
  ISG_InitImgArr(store);
  const int frames = in.Range(0, 6);
  for (int i = 0; i < frames; ++i) {
    fuzz::Image frame;
    const bool usual = (in.U8() & 3) != 0;
    if (!frame.Build(in, usual ? f : in.Pick(kFormats), usual ? w : in.Int(0, 100), usual ? h : in.Int(0, 100))) break;
    ISG_InsertSourceImg(store, &frame.m, in.Int(-100, 100), in.Int(-100, 100), in.Int(-1, 10));
    ISG_GetSourceImg(store, in.Int(-1, 10));
    ImageRect r;
    ISG_GetProjectedImgRect(store, in.Int(-1, 10), &r);
  }
  ISG_ReleaseImgStorage(&store, nullptr);
  if (store) fuzz::Fail("ISG_ReleaseImgStorage left the store");
}

void Crop(fuzz::Input& in) {
  const uint32_t w = static_cast<uint32_t>(in.Range(0, 160)), h = static_cast<uint32_t>(in.Range(0, 120));
  MMMask mask{};
  if (RSE_MMCreateMask(&mask, w, h, nullptr) != 1) return;
  // A covered band with ragged edges.
  const int32_t top = in.Range(0, static_cast<int32_t>(h)), bottom = in.Range(top, static_cast<int32_t>(h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (static_cast<int32_t>(y) >= top + (in.U8() & 3) && static_cast<int32_t>(y) < bottom - static_cast<int32_t>(x & 1))
        RSE_MMSetPixel(&mask, static_cast<int32_t>(y), static_cast<int32_t>(x), 1);
  // The search reads the W x H of rect from the mask: rects of the mask's size at any origin.
  const ImageRect rect{in.Range(-50, 50), in.Range(-50, 50), 0, 0};
  ImageRect r = {rect.left, rect.top, rect.left + static_cast<int32_t>(w), rect.top + static_cast<int32_t>(h)}, out;
  switch (in.Range(0, 2)) {
    case 0: SBMSearchCropRect(&out, in.Bit() ? &mask : nullptr, &r, in.Int(0, 400), in.Bit()); break;
    case 1: SBMSearchCropRectByRows(&out, &mask, &r, in.Int(0, 40)); break;
    default: SBMSearchCropRectByColumns(&out, &mask, &r, in.Int(0, 40)); break;
  }
  RSE_MMReleaseMask(nullptr, &mask);
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::HeapBalance heap;
  switch (in.Range(0, 4)) {
    case 0: Algebra(in); break;
    case 1: Frames(in); break;
    case 2: Records(in); break;
    case 3: Store(in); break;
    default: Crop(in); break;
  }
  heap.Check("stitch library live heap blocks");
  return 0;
}
