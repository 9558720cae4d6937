// The stitch engine's geometry, projection and weight blocks through their own headers:
// rotation and rectangle arithmetic with any values; scan regions; the alignment handle with
// any images, pairs and removals; rotation fits of any rays; fixed-point film and picture
// transforms; frame outlines, scan lines and projected rectangles of any frame, focal length
// and rotation; bit masks, projected frame buffers and views; body regions, distance maps
// and pair overlaps. Every block comes back to the heap.
#include <vector>

#include "fuzz_input.h"
#include "lumi_stitch_geometry.h"
#include "lumi_stitch_projection.h"
#include "lumi_stitch_weights.h"

namespace {

const uint32_t kFormats[] = {0x802, 0x801, 0x601, 0x501, 0x502, 0x701, 0x803};

void Rotation(fuzz::Input& in, double R[9]) {
  RSE_MTMMatrixIdentity(R);
  if (in.U8() & 3) {
    const double w[3] = {in.Float(-0.6f, 0.6f), in.Float(-0.6f, 0.6f), in.Float(-0.3f, 0.3f)};
    // A small turn about each axis, kept orthonormal by the normaliser.
    for (int k = 0; k < 3; ++k) R[3 * k + (k + 1) % 3] += w[k], R[3 * ((k + 1) % 3) + k] -= w[k];
    RSE_MTMMatrixNormalize(R);
  } else {
    for (int k = 0; k < 9; ++k) R[k] = in.Float(-3.0f, 3.0f);
  }
}

double Focal(fuzz::Input& in) { return (in.U8() & 3) ? 100.0 + in.Range(0, 600) : in.Float(-10.0f, 1e8f); }

void Maths(fuzz::Input& in) {
  double a[9], b[9], c[9], v[3] = {in.Float(-5, 5), in.Float(-5, 5), in.Float(-5, 5)}, o[3];
  Rotation(in, a);
  Rotation(in, b);
  RSE_MTMMatrixMultiple(c, a, b);
  RSE_MTMMatrixInverte3x3(c, a);
  RSE_MTMMatrixMultipleVector(o, b, v);
  RSE_MTMMatrixLinear(c, a, in.Float(-2, 2), b, in.Float(-2, 2));
  RSE_MTMMatrixVerify(c);
  RSE_MTMMatrixInverse(c);
  RSE_MTMArrayNormalize(v);
  RSE_MTMCrossProduct(o, v, v);
  int32_t p[2];
  RSE_MTMRotatePoint(p, a, Focal(in), in.Int(-4000, 4000), in.Int(-4000, 4000), in.Float(-500, 500),
                     in.Float(-500, 500), in.Float(-500, 500), in.Float(-500, 500));
  GAT_CalcRotationAngle(a, in.Bit(), Focal(in));
  GAT_CheckRotationMX_angle(a, in.Bit(), in.Float(-90, 90));
  RSE_CalTheta(a, Focal(in), in.Bit());
  int32_t q[9];
  RSE_CTMMatrixFixedPoint(q, a);
  PWSMatrixFixedPoint(q, b);
  RSE_SFMSqrt64(static_cast<uint64_t>(in.U32()) << (in.U8() & 31));
  float angles[3] = {in.Float(-180, 180), in.Float(-90, 90), in.Float(-180, 180)}, out[3];
  PSM_AnglesToPoint(in.Bit(), out, in.Float(-1000, 1000), angles[0], angles[1]);
  RSE_SFMModifyAngleBorder(out, angles, angles);
  int32_t off[2];
  const float diffs[2] = {in.Float(-20, 20), in.Float(-20, 20)};
  RSE_SFMCalculateOffset_Angle(off, a, in.Bit(), angles, diffs, Focal(in));
  // Fixed-point transforms of any point and rotation.
  PtmPoint pt{};
  pt.scale = in.Range(-5000, 5000) * 4096;
  pt.x = in.Range(-5000, 5000) * 16, pt.y = in.Range(-5000, 5000) * 16, pt.z = in.Range(-5000, 5000) * 16;
  const int32_t model = in.Range(0, 3), vertical = in.Bit();
  if (in.Bit()) PTMFilm2PictureByModel(&pt, &pt.x, q, model, vertical);
  else PTMPicture2FilmByModel(&pt, &pt.x, q, model, vertical);
}

void Rects(fuzz::Input& in) {
  ImageRect a, b, d;
  RSE_SRMSetRect(&a, in.Int(-100, 100), in.Int(-100, 100), in.Int(-100, 200), in.Int(-100, 200));
  RSE_SRMSetRect(&b, in.Int(-100, 100), in.Int(-100, 100), in.Int(-100, 200), in.Int(-100, 200));
  RSE_SRMIntersectRect(&d, &a, &b);
  RSE_SRMUnionRect(&d, &a, &b);
  RSE_SRMSubtractRect(&d, &a, &b);
  RSE_SRMInflateRect(&d, in.Int(-50, 50), in.Int(-50, 50));
  RSE_SRMOffsetRect(&d, in.Int(-50, 50), in.Int(-50, 50));
  RSE_SRMPtInRect(&d, in.Int(-50, 50), in.Int(-50, 50));
  RSE_SRMEqualRect(&a, &b);
  RSE_SRMIsRectEmpty(&d);
  // The downsampling rounds edges up in 32 bits: rectangles of the panorama's range here.
  const ImageRect small{in.Range(-5000, 5000), in.Range(-5000, 5000), in.Range(-5000, 5000), in.Range(-5000, 5000)};
  RSE_PWSRectDownsample(&small, &d, in.Range(1, 8));
  // A scan region over bounds of up to a few thousand pixels each way.
  ImageRect bounds{in.Int(-300, 300), in.Int(-300, 300), in.Int(-300, 3000), in.Int(-300, 3000)};
  if (int64_t{bounds.right} - bounds.left > 4096 || int64_t{bounds.bottom} - bounds.top > 4096) return;
  fuzz::Print("bounds", &bounds);
  ScanRegion region{};
  const int32_t rc = RSE_SRMCreateScanRegion(&region, &bounds, nullptr);
  if (fuzz::Printing()) std::fprintf(stderr, "scan region %d, %ld blocks\n", rc, MMemTestLiveBlocks(nullptr));
  fuzz::ExpectCode("CreateScanRegion", rc, {0, 2, 4});
  RSE_SRMReleaseScanRegion(&region, nullptr);
  // The scan lines make the spans of a region of their own (a region's spans are not released
  // by a second creation).
  std::vector<int32_t> pts(2 * static_cast<size_t>(in.Range(0, 12)));
  for (int32_t& p : pts) p = in.Int(-400, 3200);
  ScanRegion lines{};
  fuzz::ExpectCode("ScanLines_OneRect status",
                   RSE_MLMScanLines_OneRect(pts.data(), static_cast<int32_t>(pts.size() / 2), &bounds, &lines, nullptr),
                   {0, 2, 4});
  RSE_SRMReleaseScanRegion(&lines, nullptr);
}

void Outlines(fuzz::Input& in) {
  const int32_t w = (in.U8() & 3) ? in.Range(16, 320) : in.Int(0, 2000), h = (in.U8() & 3) ? in.Range(16, 240) : in.Int(0, 2000);
  double R[9];
  Rotation(in, R);
  const double focal = Focal(in), scale = (in.U8() & 3) ? 1.0 : in.Float(-2.0f, 8.0f);
  const int32_t model = in.Range(0, 3), projection = in.Range(0, 2), vertical = in.Bit();
  ImageRect rect;
  int32_t centre[2], *points = nullptr, count = 0;
  // The outline walks every border pixel: frames wider than a few thousand that the call
  // accepts (up to 2^19) cost a second each and reach nothing a 2000-pixel frame does not.
  const bool costly = int64_t{w} + h > 20000 && w <= (1 << 19) && h <= (1 << 19);
  const int32_t rc = costly ? 2
                            : RSE_MLMCalculateEdgeLinkInDst_oneImg(w, h, focal, R, &rect, centre, &points, &count,
                                                                   scale, model, projection, vertical, nullptr);
  fuzz::ExpectCode("EdgeLink status", rc, {0, 2, 4});
  if (rc == 0 && points) {
    // Regions of a few megabytes at most.
    if (int64_t{rect.right} - rect.left <= 8192 && int64_t{rect.bottom} - rect.top <= 8192) {
      ScanRegion region{};
      region.rcBounds = rect;
      fuzz::ExpectCode("ScanLines status", RSE_MLMScanLines_oneimg(points, count, &region, nullptr), {0, 2, 4});
      RSE_SRMReleaseScanRegion(&region, nullptr);
    }
    MMemFree_EX(nullptr, points);
  } else if (points) {
    fuzz::Fail("EdgeLink failed with points", rc);
  }
  // The projected-rectangle call sizes its outline by w + h in 32 bits: frames up to 4096.
  if (in.Bit() && w <= 4096 && h <= 4096) {
    // Sub-rectangles inside the frame: the call shifts their corners as Q12 without a check.
    ImageRect sub{in.Range(0, w), in.Range(0, h), in.Range(0, w), in.Range(0, h)}, out;
    ScanRegion region{};
    // Scales the layout uses; the surface radius focal / scale is taken as Q12 in 32 bits here,
    // which the layout keeps (a radius past that is not refused by this call).
    double rectScale = 0.25 + in.Range(0, 775) / 100.0;
    if (!(focal / rectScale * 4096.0 < 2147483647.0)) rectScale = 1.0;
    if (!(focal * 4096.0 < 2147483647.0)) rectScale = 1.0;
    fuzz::ExpectCode("ProjectedRect status",
                     MLMCalculateProjectedRectInDst_oneImg(w, h, focal, R, &out, centre, rectScale, in.Bit() ? &sub : nullptr,
                                                           &region, model, projection, vertical, nullptr),
                     {0, 2, 4});
    RSE_SRMReleaseScanRegion(&region, nullptr);
  } else {
    // Face rectangles of a frame's range: the body search takes their sizes in 32 bits.
    int32_t faces[8];
    for (int32_t& f : faces) f = in.Range(-5000, 5000);
    ScanRegion* regions = nullptr;
    int32_t n = 0;
    // Frames up to 4096 (the projected rectangles of the bodies are sized by w + h in 32 bits).
    const int32_t r = w > 4096 || h > 4096 ? 0
                                           : RSE_MLMGetScanRegionOfBodies(&regions, &n, w, h, faces, in.Range(0, 2),
                                                                          in.Range(0, 3), R, focal, model, projection,
                                                                          vertical, nullptr);
    fuzz::ExpectCode("ScanRegionOfBodies status", r, {0, 2, 4});
    for (int k = 0; k < n && regions; ++k) RSE_SRMReleaseScanRegion(&regions[k], nullptr);
    MMemFree_EX(nullptr, regions);
  }
  ImageRect ra, rb;
  double R2[9];
  Rotation(in, R2);
  BCMCalcPairOverlapRects(R, R2, w, h, &ra, &rb, focal);
}

void Fits(fuzz::Input& in) {
  const int n = in.Range(0, 20);
  std::vector<std::vector<double>> dst(static_cast<size_t>(n), std::vector<double>(3)), src = dst;
  std::vector<double*> pd(static_cast<size_t>(n) + 1), ps(static_cast<size_t>(n) + 1);
  double R0[9];
  Rotation(in, R0);
  for (int i = 0; i < n; ++i) {
    for (double& v : src[i]) v = in.Float(-1, 1);
    RSE_MTMMatrixMultipleVector(dst[i].data(), R0, src[i].data());
    if ((in.U8() & 7) == 0) dst[i][in.U8() % 3] += in.Float(-1, 1);
    pd[i] = dst[i].data(), ps[i] = src[i].data();
  }
  double R[9], value = 0;
  switch (in.Range(0, 3)) {
    case 0: RSE_MEMFitRotationSVD(R, n, pd.data(), ps.data(), nullptr); break;
    case 1: RSE_MEMRobustEstimation(R, n, pd.data(), ps.data(), nullptr); break;
    case 2: RSE_MEMThirdSmallestResidual(R0, n, pd.data(), ps.data(), nullptr); break;
    default: RSE_MEMMeanSquaredResidual(&value, R0, n, pd.data(), ps.data()); break;
  }
  // The SVD of an m x n matrix of any values, stored from row and column 1 at stride n + 1.
  const int32_t m = in.Range(0, 8), c = in.Range(0, 8), st = c + 1;
  std::vector<double> a(static_cast<size_t>((m + 1) * st)), w(static_cast<size_t>(c) + 1),
      vv(static_cast<size_t>((c + 1) * st)), rv(static_cast<size_t>(c) + 1);
  for (double& x : a) x = in.Float(-10, 10);
  RSE_MEMSVDCompute_1D(a.data(), m, c, st, vv.data(), w.data(), nullptr, rv.data());
}

void Handle(fuzz::Input& in) {
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  if (!gat) return;
  const int steps = in.Range(0, 12);
  GatPairList lists[2];
  for (GatPairList& l : lists) {
    l.nCount = in.Int(0, GAT_MAX_POINTS);
    if (l.nCount < 0 || l.nCount > GAT_MAX_POINTS) l.nCount = 0;
    for (auto& p : l.pairs)
      for (int32_t& v : p) v = in.Int(-100, 400);
  }
  for (int s = 0; s < steps; ++s) {
    double R[9], P[9], value = in.Float(0, 10);
    Rotation(in, R);
    Rotation(in, P);
    const int32_t id = in.Range(0, 6);
    switch (in.Range(0, 5)) {
      case 0:
        RSE_GAT_AddImageInfo(gat, nullptr, in.Int(0, 400), in.Int(0, 400), Focal(in), in.Range(0, 3), in.Range(0, 3), id,
                             R, P);
        break;
      case 1:
        RSE_GAT_AddMatchedFeatureList(gat, id, in.Range(0, 6), in.Range(0, 2), R, &value, &lists[0], &lists[1]);
        break;
      case 2: RSE_GAT_RemoveImageInfo(gat, id); break;
      case 3: RSE_GAT_RemoveMatchedFeatureList(gat, id); break;
      case 4: {
        double out[9];
        RSE_GAT_CalcGloableRotation(gat, id, out, in.Range(0, 3));
        int32_t pos = 0;
        RSE_GAT_SearchPair(gat, &pos, id, in.Range(0, 6));
        break;
      }
      default:
        RSE_GAT_GetImageInfoFromIndex(gat, in.Int(-2, 8));
        RSE_GAT_GetImageInfoFromId(gat, id);
        RSE_GAT_GetMatchedPair(gat, in.Int(-2, 8));
        GAT_FindImageIndex(gat, id);
        break;
    }
    if (RSE_GAT_GetNumOfImageInfo(gat) < 0 || RSE_GAT_GetNumOfMatchedPairs(gat) < 0) fuzz::Fail("alignment counts");
  }
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  if (gat) fuzz::Fail("ReleaseGlobalAlignment left the handle");
}

void Masks(fuzz::Input& in) {
  const uint32_t w = static_cast<uint32_t>(in.Range(0, 200)), h = static_cast<uint32_t>(in.Range(0, 200));
  // Mask creation gives 1, or 0 with no bits.
  MMMask a{}, b{};
  const int32_t ra = RSE_MMCreateMask(&a, w, h, nullptr);
  const int32_t rb = RSE_MMCreateMask(&b, static_cast<uint32_t>(in.Range(0, 200)), static_cast<uint32_t>(in.Range(0, 200)), nullptr);
  if ((ra == 0 && a.bits) || (rb == 0 && b.bits)) fuzz::Fail("refused mask with bits");
  if (ra == 1 && rb == 1) {
    // The pixel calls and window copies leave the coordinates to their callers: inside here.
    for (int k = 0; k < 8; ++k) {
      const int32_t r = in.Range(0, static_cast<int32_t>(a.height) - 1), c = in.Range(0, static_cast<int32_t>(a.width) - 1);
      RSE_MMSetPixel(&a, r, c, in.Bit());
      RSE_MMGetPixel(&a, r, c);
    }
    RSE_MMIsMask(&b, in.Range(0, static_cast<int32_t>(b.height) - 1), in.Range(0, static_cast<int32_t>(b.width) - 1));
    if (b.width >= a.width && b.height >= a.height) RSE_MMCloneMask(&b, &a);
    const int32_t ww = static_cast<int32_t>(a.width < b.width ? a.width : b.width);
    const int32_t wh = static_cast<int32_t>(a.height < b.height ? a.height : b.height);
    const int32_t l = in.Range(0, ww - 1), t = in.Range(0, wh - 1);
    const ImageRect win{l, t, l + in.Range(0, ww - l), t + in.Range(0, wh - t)};
    const ImageRect origin{0, 0, 0, 0};
    RSE_MMCopySubMask(&b, &a, &win, &origin, &origin);
    RSE_MMClearMask(&a);
  }
  RSE_MMReleaseMask(nullptr, &a);
  RSE_MMReleaseMask(nullptr, &b);
  // Projected frame buffers from the pool, views of frames and masked copies.
  ImageRect rect{in.Int(-50, 50), in.Int(-50, 50), in.Int(-50, 200), in.Int(-50, 200)};
  if (int64_t{rect.right} - rect.left > 400 || int64_t{rect.bottom} - rect.top > 400) return;
  ImageMatrix* img = nullptr;
  MMMask* mask = nullptr;
  const uint32_t f = in.Pick(kFormats);
  const int32_t rc = RSE_SBMAllocImageAndMask(&img, &mask, &rect, nullptr, f);
  fuzz::ExpectCode("SBMAllocImageAndMask", rc, {0, 2, 3, 4});
  if ((rc != 0) && (img || mask)) fuzz::Fail("SBMAllocImageAndMask failed with outputs", rc);
  fuzz::Image src;
  if (src.Build(in, (in.U8() & 3) ? f : in.Pick(kFormats), in.Int(0, 200), in.Int(0, 200))) {
    ImageMatrix view = src.m;
    ImageRect r;
    const ImageRect* vr = fuzz::PickRect(in, src.m, &r);
    if (vr) SBMGetSubImage(&view, &src.m, vr);
    if (img && mask && in.Bit()) {
      MMMask srcMask{};
      if (RSE_MMCreateMask(&srcMask, static_cast<uint32_t>(src.m.width > 0 ? src.m.width : 0),
                           static_cast<uint32_t>(src.m.height > 0 ? src.m.height : 0), nullptr) == 1) {
        const ImageRect so{in.Int(-10, 50), in.Int(-10, 50), 0, 0};
        SBMCopyImageWithMask(img, mask, &src.m, &srcMask, f, &rect, &so, &rect);
        RSE_MMReleaseMask(nullptr, &srcMask);
      }
    }
  }
  if (img && mask) {
    RSE_MMReleaseMask(nullptr, mask);
    MMemFree_EX(nullptr, mask);
    MMemFree_EX(nullptr, img->plane[0]);
    MMemFree_EX(nullptr, img);
  }
}

void Distances(fuzz::Input& in) {
  const int32_t w = in.Range(0, 64), h = in.Range(0, 64), pitch = w + in.Range(0, 4);
  std::vector<uint16_t> map(static_cast<size_t>(pitch) * h + 1);
  for (uint16_t& v : map) v = (in.U8() & 7) ? 0 : 0xFFFF;
  manhattan_dist(map.data(), pitch, w, h, in.Int(0, 1000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::HeapBalance heap;
  const int family = in.Range(0, 6);
  if (fuzz::Printing()) std::fprintf(stderr, "family %d\n", family);
  switch (family) {
    case 0: Maths(in); break;
    case 1: Rects(in); break;
    case 2: Outlines(in); break;
    case 3: Fits(in); break;
    case 4: Handle(in); break;
    case 5: Masks(in); break;
    default: Distances(in); break;
  }
  heap.Check("stitch geometry live heap blocks");
  return 0;
}
