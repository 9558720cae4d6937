// The scan-table trainer and the shipped scan tables: a toy training run whose table the
// detector then finds its pattern with; the shipped tables through the validating loaders,
// their mirror against the partner on mirrored windows; and a floor for the shipped tables
// on the held-out LFW faces (skipped without python3-skimage's data).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../facedetect/fd_scan_simd.h"
#include "../../facedetect/fd_scan_tables.h"
#include "../../tools/facetrain/boost.h"
#include "face_scene.h"
#include "mem_checks.h"
#include "value_noise.h"

namespace {

using namespace facetest;
using lumitest::ManagedBlock;

// Floors of the held-out measurement: the first measurement of the shipped tables less a margin.
constexpr int kHeldOutFloor = 19;
constexpr int kFaceFreeCeiling = 8;
constexpr int kOtherBoxCeiling = 30;
// Held-out faces turned 30 degrees either way, found in mode 7 with the built-in tables (the
// roll views' faces verified upright): the first measurement less a margin.
constexpr int kTurnedFloor = 17;

// An NV21 frame with a smooth textured background (value noise, grey 40-215) and neutral chroma.
struct Frame {
  int w, h;
  std::vector<uint8_t> y, vu;
  ImageMatrix m;
  Frame(int w_, int h_, unsigned seed) : w(w_), h(h_), y(static_cast<size_t>(w_) * h_), vu(static_cast<size_t>(w_) * h_ / 2, 128) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const double v = 0.6 * lumitest::Noise(c, r, 23.0, seed) + 0.4 * lumitest::Noise(c, r, 5.0, seed + 1);
        y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(128 + 87 * v);
      }
  }
  ImageMatrix* get() {
    std::memset(&m, 0, sizeof(m));
    m.format = PIXFMT_NV21;
    m.width = w;
    m.height = h;
    m.plane[0] = y.data();
    m.plane[1] = vu.data();
    m.pitch[0] = m.pitch[1] = w;
    return &m;
  }
  // Pastes a square of grey values (bilinear from a side x side source) with skin chroma.
  void paste(const std::vector<uint8_t>& src, int side, int x0, int y0, int size) {
    for (int v = 0; v < size; ++v)
      for (int u = 0; u < size; ++u) {
        const double sx = (u + 0.5) * side / size - 0.5, sy = (v + 0.5) * side / size - 0.5;
        const int ix = std::max(0, std::min(side - 2, static_cast<int>(std::floor(sx))));
        const int iy = std::max(0, std::min(side - 2, static_cast<int>(std::floor(sy))));
        const double a = std::max(0.0, std::min(1.0, sx - ix)), b = std::max(0.0, std::min(1.0, sy - iy));
        const double p = src[iy * side + ix] * (1 - a) + src[iy * side + ix + 1] * a;
        const double q = src[(iy + 1) * side + ix] * (1 - a) + src[(iy + 1) * side + ix + 1] * a;
        y[static_cast<size_t>(y0 + v) * w + x0 + u] = static_cast<uint8_t>(p * (1 - b) + q * b + 0.5);
        uint8_t* c = &vu[static_cast<size_t>((y0 + v) / 2) * w + ((x0 + u) & ~1)];
        c[0] = 150;
        c[1] = 110;
      }
  }
  // The same square turned by `degrees` counter-clockwise on screen about its centre; pixels
  // outside the turned square keep the background.
  void paste_turned(const std::vector<uint8_t>& src, int side, int x0, int y0, int size, double degrees) {
    const double a = degrees * 3.141592653589793 / 180.0, cs = std::cos(a), sn = std::sin(a);
    const double c = size / 2.0;
    const int reach = static_cast<int>(std::ceil(c * 1.42));
    for (int v = -reach; v < reach; ++v)
      for (int u = -reach; u < reach; ++u) {
        const double dx = u + 0.5, dy = v + 0.5;
        const double qx = dx * cs - dy * sn + c, qy = dx * sn + dy * cs + c;  // in the upright square
        const int X = x0 + static_cast<int>(c) + u, Y = y0 + static_cast<int>(c) + v;
        if (qx < 0 || qy < 0 || qx >= size || qy >= size || X < 0 || Y < 0 || X >= w || Y >= h) continue;
        const double sx = qx * side / size - 0.5, sy = qy * side / size - 0.5;
        const int ix = std::max(0, std::min(side - 2, static_cast<int>(std::floor(sx))));
        const int iy = std::max(0, std::min(side - 2, static_cast<int>(std::floor(sy))));
        const double fa = std::max(0.0, std::min(1.0, sx - ix)), fb = std::max(0.0, std::min(1.0, sy - iy));
        const double p = src[iy * side + ix] * (1 - fa) + src[iy * side + ix + 1] * fa;
        const double q = src[(iy + 1) * side + ix] * (1 - fa) + src[(iy + 1) * side + ix + 1] * fa;
        y[static_cast<size_t>(Y) * w + X] = static_cast<uint8_t>(p * (1 - fb) + q * fb + 0.5);
        uint8_t* ch = &vu[static_cast<size_t>(Y / 2) * w + (X & ~1)];
        ch[0] = 150;
        ch[1] = 110;
      }
  }
};

bool matches(const Found& f, const Square& s) {
  if (iou(f, s) >= 0.4) return true;
  const double cx = (f.l + f.r + 1) / 2.0, cy = (f.t + f.b + 1) / 2.0, ratio = double(f.r + 1 - f.l) / s.side;
  return cx >= s.x && cx < s.x + s.side && cy >= s.y && cy < s.y + s.side && ratio >= 0.6 && ratio <= 1.7;
}

// A verification table passing every window with contrast, so that the scan tables are
// measured on their own.
std::vector<uint8_t> pass_all_haar() {
  HaarStage s = haar_fixture_stage();
  s.weak[0].lut.assign(48, 1000);
  return haar_table({s});
}

// Reject-all scan tables for the views a test does not train.
struct ScanSet {
  std::vector<uint8_t> haar = pass_all_haar();
  RejectAllScans others;
  FaceModelTableSet set;
  ScanSet() {
    NFD_TestSetModelTables(nullptr);
    NFD_TestGetModelTables(&set);
    set.table[0] = FaceModelTable{haar.data(), static_cast<int32_t>(haar.size())};
  }
  void only_frontal(const std::vector<uint8_t>& frontal) {
    set.table[5] = FaceModelTable{frontal.data(), static_cast<int32_t>(frontal.size())};
    others.apply(&set);
  }
};

std::vector<Found> detect(MemHandle mem, int mode, ImageMatrix* m) {
  void* h = nullptr;
  EXPECT_EQ(0, NFD_InitialFaceEngine(mem, &h, mode, 24, 8));
  Faces f;
  EXPECT_EQ(0, NFD_StillImageFaceDetection(mem, h, m, f.get(), 0, 0, 0, 0));
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
  return f.list();
}

// The toy "face": a bright disc with two dark eyes and a dark mouth bar, 20 x 20.
std::vector<uint8_t> toy_face(double dx, double dy, double gain, double bias, std::mt19937& rng, double scale = 1.0) {
  std::normal_distribution<double> n(0.0, 3.0);
  std::vector<uint8_t> p(400);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const double u = (x + 0.5 - 10 - dx) / scale + 10, v = (y + 0.5 - 10 - dy) / scale + 10;
      double g = 80;
      if ((u - 10) * (u - 10) + (v - 10) * (v - 10) < 81) g = 190;
      if ((u - 6.5) * (u - 6.5) + (v - 7.5) * (v - 7.5) < 5 || (u - 13.5) * (u - 13.5) + (v - 7.5) * (v - 7.5) < 5) g = 40;
      if (u > 6.5 && u < 13.5 && v > 13 && v < 15) g = 60;
      p[y * 20 + x] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, (g - 128) * gain + 128 + bias + n(rng))));
    }
  return p;
}

TEST(FaceTrain, AToyRunTrainsATableTheDetectorFindsItsPatternWith) {
  using namespace facetrain;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Sample> pos;
  {
    Cascade pass({});
    ASSERT_NE(pass.get(), nullptr);
    Level lv;
    for (int i = 0; i < 300; ++i) {
      const std::vector<uint8_t> p = toy_face(2 * u(rng) - 1, 2 * u(rng) - 1, 0.7 + 0.6 * u(rng), 40 * u(rng) - 20, rng, 0.85 + 0.3 * u(rng));
      ASSERT_TRUE(lv.build(p.data(), 20, 20, 20));
      lv.bind(pass.get());
      FDPosition e{0, 0};
      fpnf_ComputeSparseInvVar_32shift(pass.get(), 4, &e, 1);
      ASSERT_NE(e.iv, 0);
      pos.emplace_back();
      lv.extract(0, 0, e.iv, &pos.back());
    }
  }
  // Negatives: windows of textured backgrounds that pass the stages so far.
  Options o;
  o.pool = 150;
  o.threads = 1;
  o.caps = {2, 4, 6, 8};
  std::vector<Stage> stages;
  std::vector<const Sample*> live;
  for (const Sample& s : pos) live.push_back(&s);
  for (int k = 0; k < 4; ++k) {
    std::vector<Sample> neg;
    Cascade c(stages);
    ASSERT_NE(c.get(), nullptr);
    Level lv;
    for (unsigned seed = 1; seed <= 8 && neg.size() < 1500; ++seed) {
      Frame bg(320, 240, seed * 11 + k);
      // Hard cases among the texture: the pattern upside down, and its disc alone.
      std::mt19937 r4(seed);
      std::vector<uint8_t> flipped = toy_face(0, 0, 1.0, 0, r4), disc(400);
      for (int i = 0; i < 400; ++i) disc[i] = flipped[i] > 100 ? 190 : 80;
      std::vector<uint8_t> up(flipped);
      for (int y = 0; y < 20; ++y) std::memcpy(&up[y * 20], &flipped[(19 - y) * 20], 20);
      bg.paste(up, 20, 10 + 7 * seed, 20, 24 + 2 * seed);
      bg.paste(disc, 20, 110, 60 + 5 * seed, 22 + 3 * seed);
      // The frame and its half-size copy.
      std::vector<uint8_t> half(160 * 120);
      for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) {
          const uint8_t* q = &bg.y[(2 * y) * 320 + 2 * x];
          half[y * 160 + x] = static_cast<uint8_t>((q[0] + q[1] + q[320] + q[321] + 2) / 4);
        }
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(pass ? lv.build(half.data(), 160, 160, 120) : lv.build(bg.y.data(), bg.w, bg.w, bg.h));
        scan_level(lv, c.get(), 1, [&](int x, int y, int32_t iv) {
          if (neg.size() >= 1500) return;
          neg.emplace_back();
          lv.extract(x, y, iv, &neg.back());
        });
      }
    }
    if (neg.size() < 20) break;  // the stages so far reject nearly every background window
    std::vector<const Sample*> np;
    for (const Sample& s : neg) np.push_back(&s);
    StageReport r;
    stages.push_back(train_stage(live, np, k, o, rng, &r));
    EXPECT_GE(r.hit, 0.99) << "stage " << k;
    EXPECT_LT(r.fp, 1.0) << "stage " << k;
    std::vector<const Sample*> next;
    for (const Sample* s : live)
      if (stage_passes(stages.back(), *s)) next.push_back(s);
    live.swap(next);
  }
  EXPECT_GE(live.size(), 280u);
  ASSERT_GE(stages.size(), 2u);
  const size_t trained = stages.size();
  while (stages.size() < 4) stages.push_back(pass_all_stage());
  stages.push_back(pass_all_stage());  // the engine drops the frontal table's last stage
  const std::vector<uint8_t> table = table_bytes(stages, 0);

  // The library's runner on the stored table agrees with the trainer on every positive.
  {
    Cascade c(std::vector<Stage>(stages.begin(), stages.end() - 1));
    ASSERT_NE(c.get(), nullptr);
    Level lv;
    std::mt19937 r2(3);
    int agree = 0;
    for (int i = 0; i < 50; ++i) {
      const std::vector<uint8_t> p = toy_face(0, 0, 1.0, 0, r2);
      ASSERT_TRUE(lv.build(p.data(), 20, 20, 20));
      lv.bind(c.get());
      FDPosition e{0, 0};
      fpnf_ComputeSparseInvVar_32shift(c.get(), 4, &e, 1);
      Sample s;
      lv.extract(0, 0, e.iv, &s);
      bool all = true;
      for (size_t k = 0; k < trained; ++k) all = all && stage_passes(stages[k], s);
      int32_t conf;
      agree += all == (runSparseClassifier_32shift(c.get(), &e, 1, &conf, 0) > 0);
    }
    EXPECT_EQ(agree, 50);
  }

  ScanSet set;
  set.only_frontal(table);
  NFD_TestSetModelTables(&set.set);
  // The toy pattern is no face the verification tables know: the scan table alone decides.
  ConfirmationScope groups(FD_CONFIRM_GROUPS);
  ManagedBlock mem(24 << 20);
  const Square places[] = {{200, 150, 100, 1}, {420, 260, 70, 1}};
  for (const Square& s : places) {
    Frame f(640, 480, 5);
    std::mt19937 r3(9);
    f.paste(toy_face(0, 0, 1.0, 0, r3), 20, s.x, s.y, s.side);
    const std::vector<Found> got = detect(mem, 7, f.get());
    bool hit = false;
    for (const Found& g : got) hit = hit || matches(g, s);
    std::string boxes;
    for (const Found& g : got) boxes += " " + std::to_string(g.l) + "," + std::to_string(g.t) + "-" + std::to_string(g.r) + "," + std::to_string(g.b);
    EXPECT_TRUE(hit) << "pattern at " << s.x << "," << s.y << " side " << s.side << ":" << boxes;
  }
  // The same background without the pattern has no box at those places: the hits there are
  // the pattern's.
  Frame bare(640, 480, 5);
  for (const Found& g : detect(mem, 7, bare.get()))
    for (const Square& s : places) EXPECT_FALSE(matches(g, s)) << s.x << "," << s.y;
  NFD_TestSetModelTables(nullptr);
}

TEST(FaceTrain, ShippedScanTablesPassTheLoadersAndTheMirrorIsExact) {
  ManagedBlock mem(8 << 20);
  LUTSparseClassifierCascade* fr = fpnf_LoadLUTHidSparseCascade(mem, nullptr, nfSmallFaceSparseModelTable_P365, 5);
  LUTSparseClassifierCascade* ro = fpnf_LoadLUTHidSparseCascade(mem, nullptr, nfFaceSparseModelTableRoll30, 5);
  ASSERT_NE(fr, nullptr);
  ASSERT_NE(ro, nullptr);
  LUTSparseClassifierCascade* rm = fpnf_LoadLUTHidSparseCascade(mem, ro, nfFaceSparseModelTableRolln30, 5);
  ASSERT_NE(rm, nullptr);
  // Trained tables: more than the reject-all stage counts, weak counts never falling.
  EXPECT_GT(fr->count, 8);
  EXPECT_GT(ro->count, 8);
  // (the frontal table's last stage is the pass-all one the engine drops).
  for (int s = 1; s + 1 < fr->count; ++s) EXPECT_GE(fr->stages[s].count, fr->stages[s - 1].count) << s;
  for (int s = 1; s < ro->count; ++s) EXPECT_GE(ro->stages[s].count, ro->stages[s - 1].count) << s;
  // The mirror is the partner's table with every granule at x' = 20 - x - size.
  const std::vector<uint8_t> roll(nfFaceSparseModelTableRoll30, nfFaceSparseModelTableRoll30 + kFdRoll30ScanBytes);
  const std::vector<uint8_t> want = facetrain::mirror_of(roll);
  ASSERT_EQ(want.size(), static_cast<size_t>(kFdRolln30ScanBytes));
  EXPECT_EQ(0, std::memcmp(want.data(), nfFaceSparseModelTableRolln30, want.size()));

  // On a mirrored level the mirror gives the partner's result and confidence at every window.
  facetrain::Level a, b;
  const int W = 120, H = 60;
  std::vector<uint8_t> img(W * H), flip(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      img[y * W + x] = static_cast<uint8_t>(128 + 100 * lumitest::Noise(x, y, 4.0, 21));
      flip[y * W + (W - 1 - x)] = img[y * W + x];
    }
  ASSERT_TRUE(a.build(img.data(), W, W, H));
  ASSERT_TRUE(b.build(flip.data(), W, W, H));
  a.bind(ro);
  b.bind(rm);
  int compared = 0;
  for (int y = 0; y + 20 <= H; y += 3)
    for (int x = 0; x + 20 <= W; x += 3) {
      FDPosition p{(y << 9) | x, 0}, q{(y << 9) | (W - 20 - x), 0};
      fpnf_ComputeSparseInvVar_32shift(ro, 4, &p, 1);
      fpnf_ComputeSparseInvVar_32shift(rm, 4, &q, 1);
      ASSERT_EQ(p.iv, q.iv);
      for (int rot = 1; rot <= 4; rot += 3) {
        int32_t c1 = -1, c2 = -2;
        const int r1 = runSparseClassifier_32shift(ro, &p, rot, &c1, 0);
        const int r2 = runSparseClassifier_32shift(rm, &q, rot, &c2, 0);
        EXPECT_EQ(r1, r2) << x << "," << y;
        EXPECT_EQ(c1, c2) << x << "," << y;
        ++compared;
      }
    }
  EXPECT_GT(compared, 200);
  fpnf_ReleaseLUTHidSparseCascade(mem, rm);
  fpnf_ReleaseLUTHidSparseCascade(mem, ro);
  fpnf_ReleaseLUTHidSparseCascade(mem, fr);
  // The engine loads the built-in set.
  void* h = nullptr;
  ASSERT_EQ(0, NFD_InitialFaceEngine(mem, &h, 8, 24, 5));
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
}

// Raising late stage thresholds (the calibration's step) moves exactly those thresholds, in
// the normal table the loader reads and in the mirror rebuilt from it; a table whose stage
// records do not fill it, or a raise past i32, is refused and left as it was.
TEST(FaceTrain, RaisedStageThresholdsLoadAsRaisedAndRefuseBadTables) {
  const std::vector<uint8_t> roll(nfFaceSparseModelTableRoll30, nfFaceSparseModelTableRoll30 + kFdRoll30ScanBytes);
  ManagedBlock mem(8 << 20);
  // The loader takes only tables whose size it knows: lend them through the test seam.
  auto load = [&](const std::vector<uint8_t>& t, LUTSparseClassifierCascade* partner) {
    FaceModelTableSet set;
    NFD_TestSetModelTables(nullptr);
    NFD_TestGetModelTables(&set);
    set.table[partner ? 9 : 8] = FaceModelTable{t.data(), static_cast<int32_t>(t.size())};
    NFD_TestSetModelTables(&set);
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, partner, t.data(), 5);
    NFD_TestSetModelTables(nullptr);
    return c;
  };
  LUTSparseClassifierCascade* base = load(roll, nullptr);
  ASSERT_NE(base, nullptr);
  const int n = base->count;
  ASSERT_GT(n, 6);
  struct Case {
    int first, last;
    int32_t delta;
  };
  for (const Case& c : {Case{n - 3, n, 2500}, Case{0, n, -700}, Case{2, 4, 1}, Case{n, n + 5, 9000}}) {
    std::vector<uint8_t> t = roll;
    ASSERT_TRUE(facetrain::shift_stage_thresholds(t, c.first, c.last, c.delta));
    size_t changed = 0;
    for (size_t i = 0; i < t.size(); ++i) changed += t[i] != roll[i];
    EXPECT_LE(changed, 4u * static_cast<size_t>(std::max(0, std::min(c.last, n) - c.first)));
    LUTSparseClassifierCascade* got = load(t, nullptr);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count, n);
    for (int s = 0; s < n; ++s) {
      const bool raised = s >= c.first && s < c.last;
      EXPECT_EQ(got->stages[s].threshold, base->stages[s].threshold + (raised ? c.delta : 0)) << s;
      EXPECT_EQ(got->stages[s].count, base->stages[s].count) << s;
    }
    const std::vector<uint8_t> m = facetrain::mirror_of(t);
    LUTSparseClassifierCascade* mirror = load(m, got);
    ASSERT_NE(mirror, nullptr);
    for (int s = 0; s < n; ++s) EXPECT_EQ(mirror->stages[s].threshold, got->stages[s].threshold) << s;
    fpnf_ReleaseLUTHidSparseCascade(mem, mirror);
    fpnf_ReleaseLUTHidSparseCascade(mem, got);
  }
  fpnf_ReleaseLUTHidSparseCascade(mem, base);

  std::vector<uint8_t> cut(roll.begin(), roll.end() - 2), longer = roll, tiny(roll.begin(), roll.begin() + 12);
  longer.push_back(0);
  for (std::vector<uint8_t>* bad : {&cut, &longer, &tiny}) {
    const std::vector<uint8_t> before = *bad;
    EXPECT_FALSE(facetrain::shift_stage_thresholds(*bad, 0, n, 100));
    EXPECT_EQ(*bad, before);
    EXPECT_TRUE(facetrain::mirror_of(*bad).empty());
  }
  // The first raise fits only if every threshold is negative; the second cannot.
  std::vector<uint8_t> t = roll;
  facetrain::shift_stage_thresholds(t, 0, n, INT32_MAX);
  const std::vector<uint8_t> after = t;
  EXPECT_FALSE(facetrain::shift_stage_thresholds(t, 0, n, INT32_MAX));
  EXPECT_EQ(t, after);
}

// A joined table (the first stages of one table, then another's from a stage on) is what the
// two give in turn: the stage heads in that order, and on every window of a textured level a
// pass exactly when the head's stages and the tail's stages both pass. Malformed tables and
// stage counts out of range give nothing.
TEST(FaceTrain, AJoinedTablePassesWhatItsHeadAndTailBothPass) {
  std::vector<uint8_t> frontal(nfSmallFaceSparseModelTable_P365, nfSmallFaceSparseModelTable_P365 + kFdFrontalScanBytes);
  std::vector<uint8_t> roll(nfFaceSparseModelTableRoll30, nfFaceSparseModelTableRoll30 + kFdRoll30ScanBytes);
  // Lowered thresholds, so that noise windows pass one table and not the other.
  ASSERT_TRUE(facetrain::shift_stage_thresholds(frontal, 0, 100, -15000));
  ASSERT_TRUE(facetrain::shift_stage_thresholds(roll, 0, 100, -15000));
  ManagedBlock mem(8 << 20);
  auto load = [&](const std::vector<uint8_t>& t) {
    FaceModelTableSet set;
    NFD_TestSetModelTables(nullptr);
    NFD_TestGetModelTables(&set);
    set.table[8] = FaceModelTable{t.data(), static_cast<int32_t>(t.size())};
    NFD_TestSetModelTables(&set);
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t.data(), 5);
    NFD_TestSetModelTables(nullptr);
    return c;
  };
  LUTSparseClassifierCascade* head = load(frontal);
  LUTSparseClassifierCascade* tail = load(roll);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  const int hn = head->count, tn = tail->count;
  facetrain::Level lv;
  const int W = 90, H = 50;
  std::vector<uint8_t> img(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) img[y * W + x] = static_cast<uint8_t>(128 + 110 * lumitest::Noise(x, y, 3.0, 7));
  ASSERT_TRUE(lv.build(img.data(), W, W, H));
  struct Case {
    int headStages, tailFrom;
  };
  for (const Case& c : {Case{7, 0}, Case{3, 5}, Case{hn - 1, tn - 1}, Case{0, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.headStages << " + " << c.tailFrom);
    const std::vector<uint8_t> j = facetrain::join_tables(frontal, c.headStages, roll, c.tailFrom);
    LUTSparseClassifierCascade* got = load(j);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count, c.headStages + tn - c.tailFrom);
    for (int s = 0; s < got->count; ++s) {
      const auto& want = s < c.headStages ? head->stages[s] : tail->stages[s - c.headStages + c.tailFrom];
      EXPECT_EQ(got->stages[s].threshold, want.threshold) << s;
      EXPECT_EQ(got->stages[s].count, want.count) << s;
    }
    lv.bind(got);
    lv.bind(head);
    lv.bind(tail);
    int passed = 0, split = 0;
    for (int y = 0; y + 20 <= H; y += 2)
      for (int x = 0; x + 20 <= W; x += 2) {
        FDPosition p{(y << 9) | x, 0};
        fpnf_ComputeSparseInvVar_32shift(got, 4, &p, 1);
        int32_t conf = 0;
        const bool joined = runSparseClassifier_32shift(got, &p, 1, &conf, 0) > 0;
        head->count = c.headStages;
        const bool first = c.headStages == 0 || runSparseClassifier_32shift(head, &p, 1, &conf, 0) > 0;
        head->count = hn;
        const bool second = runSparseClassifier_32shift(tail, &p, 1, &conf, c.tailFrom) > 0;
        EXPECT_EQ(joined, first && second) << x << "," << y;
        passed += joined;
        split += first != second;
      }
    EXPECT_GT(passed, 20);
    EXPECT_GT(split, 20);
    fpnf_ReleaseLUTHidSparseCascade(mem, got);
  }
  std::vector<uint8_t> cut(roll.begin(), roll.end() - 2);
  EXPECT_TRUE(facetrain::join_tables(cut, 2, roll, 0).empty());
  EXPECT_TRUE(facetrain::join_tables(frontal, 2, cut, 0).empty());
  EXPECT_TRUE(facetrain::join_tables(frontal, hn + 1, roll, 0).empty());
  EXPECT_TRUE(facetrain::join_tables(frontal, -1, roll, 0).empty());
  EXPECT_TRUE(facetrain::join_tables(frontal, 2, roll, tn).empty());
  fpnf_ReleaseLUTHidSparseCascade(mem, tail);
  fpnf_ReleaseLUTHidSparseCascade(mem, head);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

// The 200 crops of python3-skimage's LFW subset, bytes 0-255.
bool load_lfw(std::vector<std::vector<uint8_t>>* out) {
  std::ifstream f("/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy", std::ios::binary);
  if (!f) return false;
  char magic[10];
  f.read(magic, 10);
  const int hl = static_cast<uint8_t>(magic[8]) | static_cast<uint8_t>(magic[9]) << 8;
  std::string header(hl, '\0');
  f.read(&header[0], hl);
  if (header.find("'<f8'") == std::string::npos || header.find("(200, 25, 25)") == std::string::npos) return false;
  std::vector<double> v(200 * 625);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
  if (!f) return false;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> c(625);
    for (int k = 0; k < 625; ++k) c[k] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, v[i * 625 + k] * 255.0 + 0.5)));
    out->push_back(c);
  }
  return true;
}

// Held-out faces 70-99 (never trained on), one per textured scene at sides 48-138 px, and
// face-free scenes: the shipped scan tables with the verification passing everything, groups of
// hits taken as they come.
// Faces turned by 30 degrees are found by the roll views and kept by the verification of the
// patch turned upright; with the association that confirms grouped hits instead, the roll
// verification tables reject every window and only groups of three hits survive.
TEST(FaceTrain, TurnedHeldOutFacesPassTheUprightVerification) {
  std::vector<std::vector<uint8_t>> faces;
  if (!load_lfw(&faces)) GTEST_SKIP() << "python3-skimage's lfw_subset.npy is not installed";
  ManagedBlock mem(24 << 20);
  int found[2] = {0, 0}, other[2] = {0, 0};
  for (int rule : {FD_CONFIRM_VERIFY, FD_CONFIRM_GROUPS}) {
    ConfirmationScope scope(rule);
    for (int i = 70; i < 100; ++i) {
      const int side = 60 + 3 * (i - 70);
      const Square s{60 + (i * 37) % (640 - 120 - side), 50 + (i * 53) % (480 - 100 - side), side, 1};
      Frame f(640, 480, 100 + i);
      f.paste_turned(faces[i], 25, s.x, s.y, s.side, i % 2 ? 30.0 : -30.0);
      bool hit = false;
      for (const Found& g : detect(mem, 7, f.get())) {
        if (matches(g, s))
          hit = true;
        else
          ++other[rule];
      }
      found[rule] += hit;
    }
  }
  std::printf("turned held-out faces found %d of 30 (other boxes %d); with grouped hits confirming %d (%d)\n",
              found[0], other[0], found[1], other[1]);
  EXPECT_GE(found[0], kTurnedFloor);
}

TEST(FaceTrain, ShippedTablesFindHeldOutFaces) {
  std::vector<std::vector<uint8_t>> faces;
  if (!load_lfw(&faces)) GTEST_SKIP() << "python3-skimage's lfw_subset.npy is not installed";
  ScanSet set;
  NFD_TestSetModelTables(&set.set);
  ConfirmationScope groups(FD_CONFIRM_GROUPS);  // the scan tables' groups as they come
  ManagedBlock mem(24 << 20);
  int found = 0, other = 0;
  for (int i = 70; i < 100; ++i) {
    const int side = 48 + 3 * (i - 70);
    const Square s{40 + (i * 37) % (640 - 80 - side), 30 + (i * 53) % (480 - 60 - side), side, 1};
    Frame f(640, 480, 100 + i);
    f.paste(faces[i], 25, s.x, s.y, s.side);
    bool hit = false;
    for (const Found& g : detect(mem, 8, f.get())) {
      if (matches(g, s))
        hit = true;
      else
        ++other;
    }
    found += hit;
  }
  int empty = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    Frame f(640, 480, 300 + seed);
    empty += static_cast<int>(detect(mem, 8, f.get()).size());
  }
  NFD_TestSetModelTables(nullptr);
  std::printf("held-out faces found %d of 30; other boxes %d; boxes on 4 face-free scenes %d\n", found, other, empty);
  EXPECT_GE(found, kHeldOutFloor);
  EXPECT_LE(empty, kFaceFreeCeiling);
  EXPECT_LE(other, kOtherBoxCeiling);
}

// The scans' vector first stages change nothing a detection reports: held-out faces, upright
// and turned, on textured scenes and a face-free scene, in the stitch engine's mode, the
// upright mode and a fixed rotation, with the verification and with grouped hits confirming
// (which reports many more boxes).
TEST(FaceTrain, TheVectorScanReportsWhatThePlainScanReports) {
  std::vector<std::vector<uint8_t>> faces;
  if (!load_lfw(&faces)) GTEST_SKIP() << "python3-skimage's lfw_subset.npy is not installed";
  ManagedBlock mem(24 << 20);
  auto same = [](const std::vector<Found>& a, const std::vector<Found>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k].l != b[k].l || a[k].t != b[k].t || a[k].r != b[k].r || a[k].b != b[k].b || a[k].code != b[k].code)
        return false;
    return true;
  };
  size_t boxes = 0;
  for (int rule : {FD_CONFIRM_VERIFY, FD_CONFIRM_GROUPS}) {
    ConfirmationScope scope(rule);
    for (int i = 70; i < 100; i += 3) {
      const int side = 48 + 4 * (i - 70);
      Frame f(640, 480, 500 + i);
      if (i == 97) {
        // face-free
      } else if (i % 2) {
        f.paste_turned(faces[i], 25, 60 + (i * 37) % (640 - 120 - side), 50 + (i * 53) % (480 - 100 - side), side, 30.0);
      } else {
        f.paste(faces[i], 25, 40 + (i * 37) % (640 - 80 - side), 30 + (i * 53) % (480 - 60 - side), side);
      }
      for (int mode : {8, 7, 4}) {
        SCOPED_TRACE(::testing::Message() << "face " << i << " mode " << mode << " rule " << rule);
        const std::vector<Found> fast = detect(mem, mode, f.get());
        NFD_TestScanSimd(0);
        const std::vector<Found> plain = detect(mem, mode, f.get());
        NFD_TestScanSimd(1);
        EXPECT_TRUE(same(fast, plain)) << fast.size() << " boxes with the vector scan, " << plain.size() << " without";
        boxes += plain.size();
      }
    }
  }
  EXPECT_GT(boxes, 20u);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

}  // namespace
