// The tracking API: small image records, down-sampling, gradients and Harris corners on
// records of their own sizes; BRIEF descriptors and distances on exact-size planes; the
// pyramidal flow and block match between gray images; the optical-flow point tracker over a
// run of frames of its size (on a memory block of its own, every block back at the end);
// the block-match tracker with frames of any format and size; the 1-D profile match.
#include <vector>

#include "fuzz_input.h"
#include "lumi_tracking.h"
#include "mmem.h"

namespace {

// Record formats that Pick draws from. The block match in Images names 0x701 outright for its
// first record, so that value matters beyond this table.
const uint32_t kFormats[] = {0x701, 0x802, 0x801, 0x601, 0x501, 0x503, 0x803, 0x302};

// A zeroed heap block of exactly n elements, owned by p and freed with the object. Do not copy
// one: two objects would then free the same p.
template <typename T>
struct Array {
  // A count of zero or less still gets one element, so p does not hang on what malloc(0) returns.
  // Multiplying as size_t comes after the sign test, so a negative n cannot turn into a huge size.
  explicit Array(int64_t n) : p(static_cast<T*>(std::malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)))) {
    std::memset(p, 0, static_cast<size_t>(n > 0 ? n : 1) * sizeof(T));
  }
  ~Array() { std::free(p); }
  T* p;
};

// Runs one tracker from creation to destruction. The block is declared first and so is torn down
// last, after the tracker has given its memory back; every return after a successful create must
// therefore destroy the tracker first.
void PointTracker(fuzz::Input& in) {
  fuzz::ManagedBlock block(6 << 20, "tracker blocks left on its manager");
  // Three values of the byte in four give a size from the usual range; the rest draw from a range
  // that starts at 0, so creation is also tried with empty sides.
  const int32_t w = (in.U8() & 3) ? in.Range(16, 160) : in.Int(0, 400);
  const int32_t h = (in.U8() & 3) ? in.Range(16, 120) : in.Int(0, 300);
  const int32_t kinds[] = {4, 8, 8, 0, 5};
  NMCMTracker* t = nullptr;
  const int32_t rc = NLS_NMCM_CreateTracker(&t, w, h, in.Pick(kinds), 0, 0, (in.U8() & 15) ? block.mem : nullptr);
  fuzz::ExpectCode("CreateTracker status", rc, {0, -2, -3});
  // A failed create must leave the handle null, which is why this return has nothing to destroy.
  if (rc != 0) {
    if (t) fuzz::Fail("CreateTracker failed but wrote a handle");
    return;
  }
  // Widening w before the product keeps it from wrapping at 32 bits. Frames above the harness's
  // block limit are not allocated, but the tracker already exists by then and has to be released
  // here.
  const int64_t frameBytes = int64_t{w} * h;
  if (frameBytes > fuzz::kMaxBlock) {
    NLS_NMCM_DestroyTracker(&t, block.mem);
    return;
  }
  Array<uint8_t> ref(frameBytes);
  fuzz::FillTiles(ref.p, w, h, in.U8(), 4 + (in.U8() & 7));
  const int frames = in.Range(1, 5);
  for (int i = 0; i < frames; ++i) {
    Array<uint8_t> gray(frameBytes);
    // Half of the frames use the fixed seed 7, so frames of one run often share a pattern. The
    // last argument grows with the frame number: frame 0 always gets 0, and frame 3 with a draw of
    // 5 gets 15.
    fuzz::FillTiles(gray.p, w, h, in.U8() & 1 ? 7 : in.U8(), 4 + (in.U8() & 7), i * in.Range(0, 6));
    float dx = 0, dy = 0, pdx = in.Float(-20, 20), pdy = in.Float(-20, 20);
    double matrix[9];
    int32_t found = 0;
    const bool prior = in.Bit();
    int32_t r = 0;
    switch (in.Range(0, 4)) {
      // Without a prior both estimate pointers are null together; the call is not tried with just
      // one of them.
      case 0: r = NLS_NMCM_GlobalMatching(t, gray.p, prior ? &pdx : nullptr, prior ? &pdy : nullptr, &dx, &dy, block.mem, nullptr); break;
      case 1: r = NLS_NMCM_GlobalMatchingH(t, gray.p, nullptr, nullptr, nullptr, nullptr, matrix, block.mem); break;
      case 2: r = NLS_NMCM_PointTracking(t, gray.p, block.mem); break;
      case 3: r = NLS_NMCM_360Detection(t, ref.p, &dx, &dy, &found, block.mem, nullptr); break;
      // The setters' results are not looked at, so r keeps its 0 and passes the status check
      // below. What they set stays on the tracker for the later frames.
      default: {
        const int32_t rect[4] = {in.Int(-50, 200), in.Int(-50, 200), in.Int(-50, 200), in.Int(-50, 200)};
        NLS_NMCM_SetIgnoreRect(t, rect);
        NLS_NMCM_SetDirection(t, in.Int(-2, 4));
        break;
      }
    }
    fuzz::ExpectCode("point tracker status", r, {0, -2, -104, -110, -111, 4});
    // Room for 18 points of two floats each. The getters are not told this size, so 18 is the
    // bound that each returned count is held to, whatever status the step above gave.
    float pts[18 * 2], src[18 * 2];
    int32_t n = 0;
    NLS_NMCM_GetTrackPoint(t, pts, &n);
    if (n < 0 || n > 18) fuzz::Fail("track point count", n);
    NLS_NMCM_GetMatchPoint(t, pts, &n);
    if (n < 0 || n > 18) fuzz::Fail("match point count", n);
    NLS_NMCM_GetMatchPointPairs(t, src, pts, &n);
    if (n < 0 || n > 18) fuzz::Fail("match pair count", n);
  }
  // Has to come before the destroy, as it draws from the live tracker. The image's size is picked
  // apart from w and h.
  if (in.Bit()) {
    fuzz::Image mark;
    if (mark.Build(in, in.Pick(kFormats), in.Int(0, 200), in.Int(0, 160)))
      fuzz::ExpectCode("MarkOpticalflowImage", NLS_NMCM_MarkOpticalflowImage(t, &mark.m), {0, 2, 3});
  }
  // Destroy takes the address of the handle and must null it. Any tracker memory still held after
  // this would show up when the managed block goes out of scope.
  NLS_NMCM_DestroyTracker(&t, block.mem);
  if (t) fuzz::Fail("DestroyTracker left the handle");
}

// Creates a tracker on a null memory handle, feeds it frames and destroys it. With no managed
// block here, lost memory shows in the heap balance taken by the entry point.
void BlockTracker(fuzz::Input& in) {
  BMTrackHandle t = nullptr;
  const uint32_t f = in.Pick(kFormats);
  const int32_t w = in.Int(0, 160), h = in.Int(0, 120);
  const int rc = NLS_BMTrack_CreateTracker(&t, w, h, in.Range(0, 3), nullptr);
  fuzz::ExpectCode("BMTrack_CreateTracker status", rc, {0, 2, 3, 4});
  if (rc != 0) return;
  NLS_BMTrack_SetMaxOffet(t, in.Int(0, 40), in.Int(0, 40));
  const int frames = in.Range(1, 4);
  for (int i = 0; i < frames; ++i) {
    fuzz::Image frame;
    const bool same = (in.U8() & 3) != 0;
    // Leaves by break and not by return, so that the destroy after the loop still runs when a
    // frame cannot be built.
    if (!frame.Build(in, same ? f : in.Pick(kFormats), same ? w : in.Int(0, 160), same ? h : in.Int(0, 120))) break;
    fuzz::FillTiles(frame.m, in.U8(), 2 + (in.U8() & 7), i * in.Range(0, 5));
    float pair[2];
    int32_t ipair[2];
    int r;
    switch (in.Range(0, 3)) {
      case 0: r = RunVerticalTrack(t, &frame.m, ipair, in.Bit()); break;
      case 1: r = RunUnknowTrack(t, &frame.m, ipair, in.Bit()); break;
      // A reset may change the tracker's size while w and h keep the first one, so a later frame
      // marked same can still differ from what the tracker now expects.
      case 2: r = NLS_BMTrack_ResetTracker(t, in.Bit() ? w : in.Int(0, 160), in.Bit() ? h : in.Int(0, 120), in.Range(0, 3)); break;
      default: r = NLS_BMTrack_Run(t, &frame.m, pair, in.Bit()); break;
    }
    fuzz::ExpectCode("BMTrack status", r, {0, 2, 3, 4, 5});
    fuzz::ExpectCode("BMTrack_Check", NLS_BMTrack_Check(t), {0, 1, 2});
  }
  fuzz::ExpectCode("BMTrack_DestroyTracker", NLS_BMTrack_DestroyTracker(&t), {0});
}

// Builds two profiles where one is the other moved by a known shift, then matches them from a
// starting offset drawn independently of that shift.
void Profiles(fuzz::Input& in) {
  const int32_t n = in.Range(0, 600);
  Array<uint32_t> a(n), b(n), w1(n), w2(n);
  const uint32_t seed = in.U32();
  const int32_t shift = in.Range(-40, 40);
  for (int32_t i = 0; i < n; ++i) {
    // Runs of seven neighbours share a value, and the shift by 20 leaves 12 bits, 0 to 4095. With
    // shift 10, a[0] comes from 10 / 7 = 1, as b[10] does, so a[i] equals b[i + shift] wherever
    // both exist. A negative i + shift wraps to a large unsigned number, which is well defined.
    const uint32_t k = static_cast<uint32_t>(i + shift) / 7u * 2654435761u ^ seed;
    a.p[i] = k >> 20;
    b.p[i] = (static_cast<uint32_t>(i) / 7u * 2654435761u ^ seed) >> 20;
  }
  int32_t offset = in.Int(-50, 50);
  const int32_t maxShift = in.Int(0, 200);
  // The second form takes its arrays from here: w1 may be null, w2 is always given, and both hold
  // n elements like the profiles.
  const int r = in.Bit() ? BMCore_Match1D(a.p, b.p, n, &offset, maxShift, nullptr)
                         : BMCore_Match1DBufferAllocated(a.p, b.p, n, &offset, maxShift, in.Bit() ? w1.p : nullptr, w2.p);
  fuzz::ExpectCode("Match1D status", r, {0, 2, 4, 5});
  ImageRect ra, rb;
  const int32_t off[2] = {in.Int(-100, 100), in.Int(-100, 100)};
  fuzz::ExpectCode("CreateCompareRect", BMCore_CreateCompareRect(in.Int(0, 300), in.Int(0, 300), off, in.Int(-50, 300),
                                                                 in.Int(-50, 300), in.Int(0, 300), in.Int(0, 300),
                                                                 &ra, &rb, in.Bit()),
                   {0, 5});
}

// Levels of a gray pyramid with their gradients, built by the library's own calls.
struct Levels {
  // Null from the start, because the destructor hands all four slots to the free calls however far
  // Build came. Four slots bound the levels argument; the callers ask for one to three.
  ImageU8* pyr[4] = {};
  ImageS8* dx[4] = {};
  ImageS8* dy[4] = {};
  // After a successful Build, pyr, dx and dy are set for every index below count.
  int count = 0;
  // Halves the image until the levels asked for are made or a side falls below 4. With three
  // levels, 20 x 9 gives 20 x 9, 10 x 4 and 5 x 2; 20 x 7 stops at 10 x 3 with count 2.
  bool Build(fuzz::Input& in, int32_t w, int32_t h, int levels, int shift) {
    pyr[0] = NLS_CreateImageU8(nullptr, w, h);
    if (!pyr[0]) return false;
    // The pitch stands in for the width, so padding at the end of the rows is filled as well.
    fuzz::FillTiles(pyr[0]->data, pyr[0]->pitch, h, in.U8(), 3 + (in.U8() & 7), shift);
    count = 1;
    // Sized for level 0, the widest, and reused by the narrower ones.
    std::vector<int32_t> work(3 * static_cast<size_t>(w) + 8);
    for (int k = 0; k < levels; ++k) {
      const int32_t lw = pyr[k]->width, lh = pyr[k]->height;
      dx[k] = NLS_CreateImageS8(nullptr, lw, lh);
      dy[k] = NLS_CreateImageS8(nullptr, lw, lh);
      // Null at the last level, where the call below then has no smaller image to write. A failed
      // allocation also gives null and ends the pyramid early, still with true, so callers must go
      // by count and not by the levels they asked for.
      ImageU8* next = k + 1 < levels && lw >= 4 && lh >= 4 ? NLS_CreateImageU8(nullptr, lw / 2, lh / 2) : nullptr;
      if (!dx[k] || !dy[k]) return false;
      NLS_CalcDownSampleAndDxDy(work.data(), pyr[k], dx[k], dy[k], next);
      if (!next) break;
      pyr[k + 1] = next;
      ++count;
    }
    return true;
  }
  ~Levels() {
    for (int k = 0; k < 4; ++k) {
      NLS__FreeImageU8(nullptr, pyr[k]);
      NLS__FreeImageS8(nullptr, dx[k]);
      NLS__FreeImageS8(nullptr, dy[k]);
    }
  }
};

void Images(fuzz::Input& in) {
  const int32_t w = (in.U8() & 3) ? in.Range(4, 96) : in.Int(0, 200), h = (in.U8() & 3) ? in.Range(4, 80) : in.Int(0, 200);
  // Both sides are at least 1 from here on, which the draws from 1 to w and 1 to h below rely on.
  if (w <= 0 || h <= 0 || int64_t{w} * h > (1 << 16)) return;
  const int op = in.Range(0, 4);
  if (op == 0) {
    // Harris corners over a gradient region, points picked from the map.
    Levels lv;
    if (!lv.Build(in, w, h, 1, 0) || !lv.dx[0]) return;
    // The region starts at the image's first pixel and is no larger than the image, so reading it
    // with the image's pitch stays inside. The map is packed, rw values to a row.
    const int32_t rw = in.Range(1, w), rh = in.Range(1, h);
    std::vector<int32_t> work(15 * static_cast<size_t>(rw) + 8), map(static_cast<size_t>(rw) * rh);
    NLS_calcHarrisMinEigenValue3x3(work.data(), lv.dx[0]->data, lv.dy[0]->data, lv.dx[0]->pitch, rw, rh,
                                   in.Int(0, 1000), map.data());
    int32_t xs[64], ys[64];
    const int32_t rect[4] = {in.Range(0, 10), in.Range(0, 10), 0, 0};
    const int32_t n = NLS_CalcHarrisPointsInRect(map.data(), rw, rh, in.Int(0, 20), in.Range(0, 64), xs, ys,
                                                 in.Bit() ? rect : nullptr);
    if (n < 0 || n > 64) fuzz::Fail("HarrisPointsInRect count", n);
    const int32_t cells = in.Range(1, 4), per = in.Range(0, 4), maxPoints = in.Range(0, 64);
    // Corners may lie up to ten outside the image, and the third value can be below the first, as
    // in 40 and 12, so reversed rectangles are tried too.
    const int32_t r2[4] = {in.Int(-10, w), in.Int(-10, h), in.Int(0, w + 10), in.Int(0, h + 10)};
    // The largest cells x cells x per is 4 x 4 x 4 = 64, the length of xs and ys; maxPoints may be
    // lower and is what the count is checked against.
    const int32_t m = NLS_CalcHarrisPoints(nullptr, lv.pyr, lv.dx, lv.dy, nullptr, in.Int(0, 10), cells, cells, per,
                                           maxPoints, xs, ys, in.Bit() ? r2 : nullptr);
    if (m < 0 || m > maxPoints) fuzz::Fail("HarrisPoints count", m);
  } else if (op == 1) {
    // BRIEF on exact-size planes, any point.
    const int32_t pitch = w + (in.U8() & 7);
    Array<uint8_t> p1(int64_t{pitch} * h), p2(int64_t{pitch} * h);
    fuzz::FillTiles(p1.p, pitch, h, in.U8(), 1 + (in.U8() & 7));
    fuzz::FillTiles(p2.p, pitch, h, in.U8(), 1 + (in.U8() & 7));
    BriefDescriptor a, b;
    const int32_t x = in.Int(-40, w + 40), y = in.Int(-40, h + 40);
    const bool ga = NLS_ExtractBriefDescriptor(p1.p, pitch, w, h, x, y, &a) != nullptr;
    const bool gb = NLS_ExtractBriefDescriptor(p2.p, pitch, w, h, in.Int(-40, w + 40), in.Int(-40, h + 40), &b) != nullptr;
    // A point that yields no descriptor leaves a or b unset, so null is passed in its place. The
    // distance must lie within 0 to 256 even then.
    const int32_t d = NLS_GetHammingDist(ga ? &a : nullptr, gb ? &b : nullptr);
    if (d < 0 || d > 256) fuzz::Fail("Hamming distance", d);
    NLS_GetBriefDist(p1.p, pitch, w, h, p2.p, pitch, w, h, x, y, in.Int(-40, w + 40), in.Int(-40, h + 40));
    fuzz::Image i1, i2;
    if (i1.Build(in, in.Pick(kFormats), w, h) && i2.Build(in, in.Pick(kFormats), in.Int(0, 100), in.Int(0, 100)))
      NLS_GetImageBriefDist(&i1.m, &i2.m, x, y, in.Int(-40, 140), in.Int(-40, 140));
  } else if (op == 2) {
    // Flow of a few points between two pyramids of one size.
    const int levels = in.Range(1, 3);
    Levels a, b;
    // Each Build draws its own seed and tile size, so the second pyramid is a moved copy of the
    // first when those happen to agree.
    if (!a.Build(in, w, h, levels, 0) || !b.Build(in, w, h, levels, in.Range(0, 4))) return;
    const int n = in.Range(0, 8);
    float xi[8], yi[8], xo[8], yo[8];
    int32_t err[8];
    uint8_t status[8];
    uint32_t da[8 * 8] = {}, db[8 * 8] = {};
    for (int k = 0; k < n; ++k) xi[k] = in.Float(-5, static_cast<float>(w) + 5), yi[k] = in.Float(-5, static_cast<float>(h) + 5);
    // Equal sizes and levels give equal counts unless an allocation ended one pyramid early; the
    // lesser count keeps null levels out of the calls.
    const int32_t lv = a.count < b.count ? a.count : b.count;
    const int32_t r = in.Range(0, 6);
    if (in.Bit()) {
      int32_t det = 0;
      float xo1, yo1;
      // With n at 0 nothing has been written to xi[0] and yi[0], so the single-point call is
      // skipped; the other call does take an n of 0.
      if (n > 0) LK_TrackOnePoint(a.pyr, a.dx, a.dy, b.pyr, lv, r, xi[0], yi[0], &xo1, &yo1, nullptr, nullptr, &det);
    } else {
      NLS_GrayOpticalFlow(a.pyr, a.dx, a.dy, b.pyr, lv, r, xi, yi, n, xo, yo, err, status, in.Bit() ? da : nullptr,
                          db);
    }
  } else if (op == 3) {
    fuzz::Image a, b;
    const bool same = (in.U8() & 3) != 0;
    // The first record is always 0x701 at w x h; in one byte value out of four the second gets its
    // own format and size, to try pairs that do not match.
    if (!a.Build(in, 0x701, w, h) || !b.Build(in, same ? 0x701 : in.Pick(kFormats), same ? w : in.Int(0, 100), same ? h : in.Int(0, 100)))
      return;
    fuzz::FillTiles(a.m, in.U8(), 3 + (in.U8() & 7));
    fuzz::FillTiles(b.m, in.U8(), 3 + (in.U8() & 7), in.Range(0, 4));
    const int n = in.Range(0, 8);
    float xi[8], yi[8], xo[8], yo[8];
    int32_t dist[8], det[8];
    for (int k = 0; k < n; ++k) xi[k] = in.Float(-5, static_cast<float>(w) + 5), yi[k] = in.Float(-5, static_cast<float>(h) + 5);
    const int32_t got = NLS_BlockMatch(nullptr, &a.m, &b.m, xi, yi, xo, yo, in.Bit() ? dist : nullptr, det, n);
    if (got < 0 || got > n) fuzz::Fail("BlockMatch tracked count", got, n);
  } else {
    // 32-bit twins and the weight image.
    ImageS32* s = NLS_CreateImageS32(nullptr, w, h);
    // A side of 1 would halve to 0, so it is held at 1.
    ImageS32* d = NLS_CreateImageS32(nullptr, w / 2 > 0 ? w / 2 : 1, h / 2 > 0 ? h / 2 : 1);
    ImageS32* gx = NLS_CreateImageS32(nullptr, w, h);
    ImageS32* gy = NLS_CreateImageS32(nullptr, w, h);
    ImageU8* u = NLS_CreateImageU8(nullptr, w, h);
    ImageU8* v = NLS_CreateImageU8(nullptr, in.Range(1, w), in.Range(1, h));
    // If any of the six is missing the work is skipped, and the frees below still run for each,
    // null or not.
    if (s && d && gx && gy && u && v) {
      // k is 64 bits wide, so the product does not wrap: k = 1 gives 158 and k = 2 gives 316. At
      // 65536 pixels the largest value is about 10.4 million, which fits the 32-bit sample.
      for (int64_t k = 0; k < int64_t{w} * h; ++k) s->data[k] = static_cast<int32_t>(k * 2654435761u >> 24);
      fuzz::FillTiles(u->data, u->pitch, h, in.U8(), 2);
      fuzz::FillTiles(v->data, v->pitch, v->height, in.U8(), 2);
      std::vector<int32_t> work(3 * static_cast<size_t>(w) + 8);
      if (in.Bit()) NLS_CalcDownSample32(work.data(), s, d);
      else NLS_CalcDownSampleAndDxDy32(work.data(), s, gx, gy, in.Bit() ? d : nullptr);
      // Two separate bits choose the arguments, so the same image can be passed twice. The result
      // is freed at once.
      NLS__FreeImageS32(nullptr, NLS_CreateWeightImage32(nullptr, in.Bit() ? u : v, in.Bit() ? v : u));
      ImageU8* half = NLS_CreateImageU8(nullptr, w / 2 > 0 ? w / 2 : 1, h / 2 > 0 ? h / 2 : 1);
      if (half) NLS_CalcDownSample(work.data(), u, half);
      NLS__FreeImageU8(nullptr, half);
    }
    NLS__FreeImageS32(nullptr, s);
    NLS__FreeImageS32(nullptr, d);
    NLS__FreeImageS32(nullptr, gx);
    NLS__FreeImageS32(nullptr, gy);
    NLS__FreeImageU8(nullptr, u);
    NLS__FreeImageU8(nullptr, v);
  }
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Taken before any routine allocates. Each routine's arrays, images and vectors are locals, gone
  // by the time it returns, so the check after the switch also covers the early returns.
  const fuzz::HeapBalance heap;
  switch (in.Range(0, 3)) {
    case 0: PointTracker(in); break;
    case 1: BlockTracker(in); break;
    case 2: Profiles(in); break;
    default: Images(in); break;
  }
  heap.Check("tracking live heap blocks");
  return 0;
}
