// The stitch engine's feature and match blocks through their own headers: 2-D arrays and
// small inverses; FAST-9 corners, their scores and the corner detector on gray planes of
// exactly width x height at a pitch; ORB and BRIEF-32 descriptors of any key points; the
// Hamming matcher on descriptor sets of their own counts; the RANSAC rotation matcher and
// the pair filter on any pairs; luma zoom, engine pyramids and warps of frames of any format
// and size; the point and overlap helpers. Every block comes back to the heap.
#include <vector>

#include "fuzz_input.h"
#include "lumi_stitch_features.h"
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"

namespace {

// 0x701 is listed twice, so two of the seven entries give it.
const uint32_t kFormats[] = {0x701, 0x802, 0x801, 0x601, 0x501, 0x803, 0x701};

// The block holds pitch x h bytes plus one, so even an empty plane is an allocation of its own: w
// 48, pitch 50 and h 40 take 2001 bytes. The pitch is declared before p because members are
// initialized in that order and the size of p needs it. The destructor frees p, so a Gray must not
// be copied.
struct Gray {
  int32_t w, h, pitch;
  uint8_t* p;
  Gray(fuzz::Input& in, int32_t w_, int32_t h_)
      : w(w_), h(h_), pitch(w_ + (in.U8() & 3)),
        p(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(pitch) * h_ + 1))) {
    fuzz::FillTiles(p, pitch, h, in.U8(), 1 + (in.U8() & 7), in.Range(0, 4));
  }
  ~Gray() { std::free(p); }
};

// A plane side from two bytes: three times in four up to `common` (the corner test costs the
// same per pixel on larger planes), else up to `most`.
int32_t Side(fuzz::Input& in, int32_t most, int32_t common) {
  // The low two bits choose the limit and the rest gives the side. With most 120 and common 48, v
  // = 203 gives 50 % 49 = 1, while v = 200 has both bits clear and gives 50 % 121 = 50.
  const uint16_t v = in.U16();
  return (v & 3) ? (v >> 2) % (common + 1) : (v >> 2) % (most + 1);
}

// Fills xy with n interleaved x, y pairs. The usual bounds are w and h themselves, not w - 1 and h
// - 1, and one coordinate in eight is drawn from a wider range around the plane, so callers must
// expect points off the image.
void Points(fuzz::Input& in, std::vector<int32_t>& xy, int n, int32_t w, int32_t h) {
  xy.resize(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    xy[2 * i] = (in.U8() & 7) ? in.Range(0, w) : in.Int(-40, w + 40);
    xy[2 * i + 1] = (in.U8() & 7) ? in.Range(0, h) : in.Int(-40, h + 40);
  }
}

// Descriptor rows of 32 bytes each, separate blocks.
struct Descriptors {
  // The pointers in ptrs lead into the buffers of rows, so rows must not be resized and the struct
  // must not be copied. With a block per row, a write past byte 32 leaves its block instead of
  // landing in the next descriptor.
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t*> ptrs;
  explicit Descriptors(int n) : rows(static_cast<size_t>(n), std::vector<uint8_t>(32)), ptrs(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) ptrs[i] = rows[i].data();
  }
};

void Corners(fuzz::Input& in) {
  const int32_t w = Side(in, 120, 48), h = Side(in, 100, 40);
  Gray g(in, w, h);
  const int32_t threshold = in.Int(0, 80);
  int32_t n = 0;
  FastCorner* c = nullptr;
  switch (in.Range(0, 2)) {
    case 0: c = fast9_detect_nonmax(g.p, w, h, g.pitch, threshold, &n); break;
    case 1: c = fast9_detect_nonmax_sort(g.p, w, h, g.pitch, threshold, &n); break;
    default: {
      c = fast9_detect_corners(g.p, w, h, g.pitch, threshold, &n);
      // The scores come back as an array of their own, released here at once; c stays alive for
      // the checks and the ORB step below.
      if (c && n > 0) MMemFree_EX(nullptr, fast9_score_corners(g.p, g.pitch, c, n, threshold));
      break;
    }
  }
  // No corners may come back as a null list, but a positive count needs one.
  if (n < 0 || (n > 0 && !c)) fuzz::Fail("FAST corner count", n);
  for (int i = 0; i < n; ++i)
    if (c[i].x < 0 || c[i].x >= w || c[i].y < 0 || c[i].y >= h) fuzz::Fail("FAST corner outside", c[i].x, c[i].y);
  if (n > 0 && in.Bit()) {
    // ORB descriptors of the corners (and of any points), a row each.
    ORBContext* orb = nullptr;
    if (GAT_CreateORB(&orb, nullptr) == 0 && orb) {
      ImageMatrix m{};
      m.format = 0x701, m.width = w, m.height = h, m.pitch[0] = g.pitch, m.plane[0] = g.p;
      // The replacement comes after the bounds check above, so a point off the plane reaches ORB
      // without counting as a detector fault. c[0] exists because n > 0.
      if ((in.U8() & 7) == 0) c[0] = {in.Int(-50, 200), in.Int(-50, 200)};
      // The count goes in as n and comes back as the number kept. The descriptors are created for
      // n corners, so a larger result would be out of range; n stays untouched for that
      // comparison.
      int32_t count = n;
      ORBDescriptor* d = GAT_CreateORBDescriptor(orb, n, 32);
      if (d) {
        fuzz::ExpectCode("GAT_ORBRun", GAT_ORBRun(orb, &m, 0, c, &count, d, 32), {0, -1, 2, 4});
        if (count < 0 || count > n) fuzz::Fail("ORB kept count", count, n);
        // The descriptors are released through the context, so this must come before the context
        // itself goes.
        GAT_ReleaseORBDescriptor(orb, d);
      }
      GAT_ReleaseORB(&orb);
    }
  }
  MMemFree_EX(nullptr, c);
  ImageMatrix m{};
  m.format = in.Bit() ? 0x701 : in.Pick(kFormats), m.width = w, m.height = h, m.pitch[0] = g.pitch, m.plane[0] = g.p;
  // The one block is split for the other formats: the first h / 2 rows are plane 0 and plane 1
  // starts right after them. With h 40 and pitch 50 that is byte 1000 of 2000. The height must be
  // halved first, as the plane 1 address and the rectangle pick use it.
  if (m.format != 0x701) m.height = h / 2, m.plane[1] = g.p + static_cast<size_t>(g.pitch) * m.height, m.pitch[1] = g.pitch;
  ImageRect r;
  const ImageRect* rect = fuzz::PickRect(in, m, &r);
  const int32_t maxCorners = in.Range(0, 64);
  // Two values per corner, and two more so that the pointer is valid when maxCorners is 0.
  std::vector<int32_t> out(2 * static_cast<size_t>(maxCorners) + 2);
  if (rect) {
    const int32_t got = RSE_CDMCornerDetectRun(out.data(), &m, rect, maxCorners, nullptr);
    if (got < 0 || got > maxCorners) fuzz::Fail("corner detector count", got, maxCorners);
  }
  int32_t fc = 0;
  // The rectangle is passed by value, so the flag before it tells whether one was picked; without
  // one the full w x h fills the argument.
  FastCorner* f = RSE_RMMDetectFastCorners(&m, &fc, in.Bit(), rect != nullptr, rect ? *rect : ImageRect{0, 0, w, h},
                                           nullptr);
  if (f) {
    // The filter works on a copy, which leaves f as it was for the release below.
    std::vector<FastCorner> kept(f, f + fc);
    ImageRect keep{in.Int(-10, w), in.Int(-10, h), in.Int(0, w + 10), in.Int(0, h + 10)};
    int32_t k = fc;
    RSE_RMMKeepPointsInRect(kept.data(), &k, &keep);
    if (k < 0 || k > fc) fuzz::Fail("KeepPointsInRect count", k, fc);
  }
  MMemFree_EX(nullptr, f);
}

void Descriptors32(fuzz::Input& in) {
  const int32_t w = Side(in, 120, 48), h = Side(in, 100, 40);
  Gray g(in, w, h);
  const int n1 = in.Range(0, 24), n2 = in.Range(0, 24);
  std::vector<int32_t> p1, p2;
  Points(in, p1, n1, w, h);
  Points(in, p2, n2, w, h);
  Descriptors d1(n1), d2(n2);
  // BRIEF-32 over a tight gray image of the context's size (the pitch is the width).
  std::vector<uint8_t> tight(static_cast<size_t>(w) * h + 1);
  // Drops the row padding: with w 48 and pitch 50, row 2 moves from byte 100 to byte 96.
  for (int32_t y = 0; y < h; ++y) std::memcpy(&tight[static_cast<size_t>(y) * w], g.p + static_cast<size_t>(y) * g.pitch, w);
  for (int k = 0; k < 2; ++k) {
    BriefContext ctx{};
    // Pass 0 describes the first point set and pass 1 the second. This call takes height before
    // width, the extraction below width before height. If it fails, the rows keep their zeros and
    // the matcher still gets full rows.
    const int32_t rc = initBrief(&ctx, h, w, k ? p2.data() : p1.data(), k ? n2 : n1, k ? d2.ptrs.data() : d1.ptrs.data());
    if (rc == 0) {
      extractBriefDescriptor(tight.data(), w, h, &ctx);
      uninitialBrief(&ctx);
    }
  }
  // The erase changes its list and count, so it gets a copy: the matcher below still needs all n1
  // points of p1 in step with the rows of d1.
  std::vector<int32_t> kept = p1;
  int32_t count = n1;
  eraseKeyPoint(kept.data(), &count, w, h, in.Range(0, 30));
  if (count < 0 || count > n1) fuzz::Fail("eraseKeyPoint count", count, n1);
  HammingMatcher hm{};
  std::vector<int32_t> guide(2 * static_cast<size_t>(n2) + 2);
  for (int32_t& v : guide) v = in.Int(-20, 140);
  // An empty set passes a null descriptor list. The guide holds one pair of values per point of
  // the second set, any values, and is left out on some inputs.
  const int32_t rc = initialMatcher(&hm, p1.data(), p2.data(), n1 ? d1.ptrs.data() : nullptr,
                                    n2 ? d2.ptrs.data() : nullptr, n1, n2, in.Bit() ? guide.data() : nullptr);
  fuzz::ExpectCode("initialMatcher", rc, {0, -1, -2, -4});
  if (rc == 0) {
    runMatch(&hm);
    // The match count may not exceed the larger set, and each index must name a point of its own
    // set, since a caller would use it to look that point up.
    if (hm.matchCount < 0 || hm.matchCount > (n1 > n2 ? n1 : n2)) fuzz::Fail("match count", hm.matchCount);
    for (int i = 0; i < hm.matchCount; ++i)
      if (hm.matches[i].index1 < 0 || hm.matches[i].index1 >= n1 || hm.matches[i].index2 < 0 ||
          hm.matches[i].index2 >= n2)
        fuzz::Fail("match index", hm.matches[i].index1, hm.matches[i].index2);
    uninitialMatcher(&hm);
  }
}

void Ransac(fuzz::Input& in) {
  const int n = in.Range(0, 40);
  std::vector<RansacPointPair> pairs(static_cast<size_t>(n));
  // The extra entry keeps the list non-empty when n is 0. The pointers lead into pairs, which must
  // keep its size from here on.
  std::vector<RansacPointPair*> ptrs(static_cast<size_t>(n) + 1);
  const int32_t sx = in.Range(-30, 30), sy = in.Range(-30, 30);
  for (int i = 0; i < n; ++i) {
    RansacPointPair& p = pairs[i];
    p.x1 = in.Range(0, 320), p.y1 = in.Range(0, 240);
    const bool outlier = (in.U8() & 3) == 0;
    // Inliers follow one common shift: with sx 5 and sy -3, (100, 50) pairs with (105, 47). About
    // a quarter of the pairs get unrelated second points.
    p.x2 = outlier ? in.Int(-100, 400) : p.x1 + sx;
    p.y2 = outlier ? in.Int(-100, 400) : p.y1 + sy;
    ptrs[i] = &p;
  }
  // One focal length in four comes from a range that includes zero and negative values. The
  // centers 159.5 and 119.5 used below are the middle of a 320 x 240 frame, (320 - 1) / 2 and (240
  // - 1) / 2.
  const double focal = (in.U8() & 3) ? 300.0 : in.Float(-10.0f, 1e6f);
  if (in.Bit()) {
    RansacMatch m{};
    const int32_t sample = in.Range(0, 6);
    const int32_t rc = RSE_RMMCreateRansacMatch(&m, 159.5, 119.5, 159.5, 119.5, focal, n, sample, ptrs.data(), nullptr);
    if (rc == 0) {
      RSE_RMMRansacMatchRun(&m, in.Float(0.0f, 50.0f), in.Float(0.0f, 1.0f), in.Range(0, 200));
      // The verdicts are not compared with the outliers above; the calls only have to stay within
      // the n pairs after a run.
      for (int i = 0; i < n; ++i) RSE_RMMIsGoodPoint(&m, i);
      RSE_RMMReleaseRansacMatch(&m);
    }
  } else {
    int32_t count = n;
    RSE_RMMFilterPointPairs(159.5, 119.5, 159.5, 119.5, focal, pairs.data(), &count, nullptr);
    if (count < 0 || count > n) fuzz::Fail("FilterPointPairs count", count, n);
  }
  std::vector<int32_t> pts;
  Points(in, pts, in.Range(0, 8), 100, 100);
  RSE_RMMIsCoLine(static_cast<int32_t>(pts.size() / 2), pts.data());
}

void Arrays(fuzz::Input& in) {
  const int32_t rows = in.Int(0, 40), cols = in.Int(0, 40);
  // The sizes are checked again, so nothing below relies on Int keeping to its bounds. Zero rows
  // or columns go through on purpose.
  if (rows < 0 || cols < 0 || rows > 64 || cols > 64) return;
  float** f = create2dMatrixF(rows, cols, nullptr);
  uint8_t** u = create2dMatrixUChar(rows, cols, nullptr);
  int32_t** i = create2dMatrixInt(rows, cols, nullptr);
  // Writing the last element shows that the array really reaches rows x cols.
  if (f && rows > 0 && cols > 0) f[rows - 1][cols - 1] = 1.0f;
  release2dMatrixF(f, rows, nullptr);
  release2dMatrixUChar(u, rows, nullptr);
  release2dMatrixInt(i, rows, nullptr);
  Matrix2DRecord* m = nullptr;
  if (CreateMatrix2D(&m, rows, cols, nullptr) == 0 && m) {
    for (int32_t r = 0; r < rows; ++r)
      if (!ORBGetMatrixRow(m, r)) fuzz::Fail("ORBGetMatrixRow", r);
    ORBReleaseMatrix2D(&m, nullptr);
  }
  float a[9], b[9], c[9];
  for (float& v : a) v = in.Float(-4, 4);
  for (float& v : b) v = in.Float(-4, 4);
  vecMul(a, b, c);
  // Row pointers into the flat arrays, three floats to a row. The inverse goes into c, over the
  // result of vecMul.
  float* src[3] = {a, a + 3, a + 6};
  float* dst[3] = {c, c + 3, c + 6};
  inverseMatrix(src, dst);
  ORBFastAtan2(in.Float(-100, 100), in.Float(-100, 100));
}

void Frames(fuzz::Input& in) {
  fuzz::Image src;
  if (!src.Build(in, in.Pick(kFormats), in.Int(0, 96), in.Int(0, 96))) return;
  fuzz::FillTiles(src.m, in.U8(), 2 + (in.U8() & 7));
  fuzz::Print("src", src.m);
  switch (in.Range(0, 3)) {
    case 0: {
      ImageMatrix dst{};
      // The destination starts without a plane and the call supplies it. The release below goes by
      // the plane and not by the status, so a block left by a failed call is returned too.
      dst.format = 0x701;
      dst.width = in.Int(0, 64), dst.height = in.Int(0, 64), dst.pitch[0] = dst.width > 0 ? dst.width : 0;
      ImageRect r;
      const ImageRect* rect = fuzz::PickRect(in, src.m, &r);
      const int32_t rc = RSE_MPL_ZoomMatY_Pow2(&src.m, rect, &dst, nullptr);
      fuzz::ExpectCode("ZoomMatY status", rc, {0, 2, 3, 4});
      if (dst.plane[0]) RSE_MPL_ReleasePix(&dst, nullptr);
      break;
    }
    case 1: {
      ImagePyramid pyr = nullptr;
      const int32_t levels = in.Int(0, 6);
      const bool share = in.Bit();
      const int32_t rc = RSE_SAMBuildOnePyramid(&pyr, &src.m, levels, share, nullptr);
      if (rc == 0 && pyr) {
        // Level 0 shared with the frame or a block of its own, as it was built.
        if (share) RSE_MPL_ReleasePyrMem_Y_Save_0(nullptr, pyr, 0, levels - 1);
        else RSE_MPL_ReleasePyrMem(nullptr, pyr, 0, levels - 1);
        MMemFree_EX(nullptr, pyr);
      } else if (pyr) {
        fuzz::Fail("RSE_SAMBuildOnePyramid failed with a pyramid", rc);
      }
      break;
    }
    case 2: {
      fuzz::Image dst;
      if (!dst.Build(in, (in.U8() & 3) ? 0x701 : in.Pick(kFormats), in.Int(0, 96), in.Int(0, 96))) return;
      double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      if (in.Bit())
        for (double& v : R) v += in.Float(-0.3f, 0.3f);
      const double focal = (in.U8() & 3) ? 80.0 + in.Range(0, 200) : in.Float(-10.0f, 1e7f);
      ImageRect r;
      const ImageRect* rect = fuzz::PickRect(in, dst.m, &r);
      if (in.Bit()) {
        GAT_Warp_Nvnx2Gray_perspect_opt(&dst.m, rect, &src.m, R, focal, nullptr);
      } else {
        fuzz::Image mask, ref;
        // The mask and the reference are passed together or not at all: if either fails to build,
        // both stay null. Both have the destination's size.
        const bool withMask = in.Bit() && mask.Build(in, 0x701, dst.m.width, dst.m.height) &&
                              ref.Build(in, 0x701, dst.m.width, dst.m.height);
        GAT_Warp_Nvnx2Gray_perspect(&dst.m, withMask ? &mask.m : nullptr, rect, &src.m, R, focal,
                                    withMask ? &ref.m : nullptr);
      }
      break;
    }
    default: {
      double A[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, B[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      for (double& v : B) v += in.Float(-0.5f, 0.5f);
      ImageRect pa, fa;
      RSE_RMMPredictOverlap(in.Float(-10.0f, 2000.0f), A, B, in.Int(0, 400), in.Int(0, 400), &pa, &fa);
      // Eight values hold the at most two rectangles of a list, four values each. The second side
      // is a list of lists, here with a single entry and its count.
      int32_t rectsA[8], countA = in.Range(0, 2), rb[8], cb = in.Range(0, 2), res = 0;
      for (int32_t& v : rectsA) v = in.Int(-10, 200);
      for (int32_t& v : rb) v = in.Int(-10, 200);
      int32_t* rbp[1] = {rb};
      RSE_RMMCompareFaceSizes(rectsA, countA, rbp, &cb, &res);
      break;
    }
  }
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::HeapBalance heap;
  switch (in.Range(0, 4)) {
    case 0: Corners(in); break;
    case 1: Descriptors32(in); break;
    case 2: Ransac(in); break;
    case 3: Arrays(in); break;
    default: Frames(in); break;
  }
  // The helpers have returned by now, so their local planes, vectors and images are already freed
  // and a difference points to a block a call kept.
  heap.Check("stitch feature live heap blocks");
  return 0;
}
