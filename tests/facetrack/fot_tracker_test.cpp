// The outline tracker's per-face step, matching and search, with tables that make its results
// predictable without training.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumi_face_outline.h"
#include "mem_checks.h"
#include "value_noise.h"

namespace {

constexpr int W = 480, H = 360;

struct Scene {
  std::vector<uint8_t> plane;
  FaceOutlineImage image;
  Scene() : plane(W * H) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        plane[y * W + x] = static_cast<uint8_t>(128 + 90 * lumitest::Noise(x, y, 6.0, 3));
    image = FaceOutlineImage{0x801, plane.data(), W, H, W};
  }
};

// The built-in model with stages that add fixed offsets (bias column only; zero by default)
// and, on request, zero score weights.
struct BiasModel {
  std::vector<int32_t> noScore = std::vector<int32_t>(24 * 128, 0);
  std::vector<int16_t> stage[FOT_STAGES];
  FaceOutlineModel model;
  BiasModel() {
    model = fot_builtin_model;
    for (int s = 0; s < FOT_STAGES; ++s) {
      stage[s].assign(FOT_STAGE_ROWS * FOT_STAGE_COLS, 0);
      model.stages[s] = stage[s].data();
    }
  }
  // Stage s moves regressed point 3 + j by minus (dx, dy); offsets in 1/128 pixel.
  void set(int s, int j, int dx128, int dy128) {
    stage[s][(2 * j) * FOT_STAGE_COLS + FOT_STAGE_COLS - 1] = static_cast<int16_t>(dx128);
    stage[s][(2 * j + 1) * FOT_STAGE_COLS + FOT_STAGE_COLS - 1] = static_cast<int16_t>(dy128);
  }
};

struct ModelScope {
  explicit ModelScope(const FaceOutlineModel* m) { fot_TestSetModel(m); }
  ~ModelScope() { fot_TestSetModel(nullptr); }
};

// Face rectangle whose enlarged crop is exactly 200 pixels: frame and image share a scale.
constexpr int FX = 150, FY = 100, FS = 125;

std::vector<int32_t> fit(FaceOutlineContext* c, const Scene& s, int mode = 0, int code = 1, int32_t* rc = nullptr) {
  std::vector<int32_t> out(74, 0);
  const int32_t r = fot_tracking(nullptr, c, &s.image, FX, FY, FS, FS, code, mode, out.data());
  if (rc) *rc = r;
  return out;
}

TEST(FotTracker, ZeroStagesPlaceTheMeanShapeInTheEnlargedCrop) {
  Scene s;
  BiasModel zero;
  ModelScope scope(&zero.model);
  FaceOutlineContext* c = fot_create_one(nullptr);
  ASSERT_NE(c, nullptr);
  int32_t rc = -1;
  const auto out = fit(c, s, 0, 1, &rc);
  EXPECT_EQ(rc, 0);
  // Crop: a margin of (size / 4) * 1.6 / 1.5 on the left and 0.9 of it above; side 1.6 * size.
  const int m = static_cast<int>(static_cast<float>(FS / 4) * 1.6f / 1.5);
  EXPECT_EQ(c->crop[0], FX - m);
  EXPECT_EQ(c->crop[1], static_cast<int>(FY - 0.9 * m));
  EXPECT_EQ(c->crop[2], 200);
  const float* mean = fot_builtin_model.meanShape;
  for (int k = 3; k < 37; ++k) {
    EXPECT_EQ(out[2 * k], static_cast<int>(std::floor(mean[2 * k] + c->crop[0]))) << k;
    EXPECT_EQ(out[2 * k + 1], static_cast<int>(std::floor(mean[2 * k + 1] + c->crop[1]))) << k;
  }
  EXPECT_EQ(c->tracked, 0);
  fot_release_one(nullptr, &c);
  EXPECT_EQ(c, nullptr);
}

TEST(FotTracker, OffsetTablesMovePointsByMinusTheirOffsets) {
  Scene s;
  std::vector<int32_t> base;
  {
    BiasModel zero;
    ModelScope scope(&zero.model);
    FaceOutlineContext* c = fot_create_one(nullptr);
    base = fit(c, s);
    fot_release_one(nullptr, &c);
  }
  struct Case {
    const char* name;
    int d[FOT_STAGES][2];  // per stage, in pixels, the same for every point
    bool perPoint;         // stage 0 adds (j % 3 - 1, j % 2) pixels for point 3 + j
  } cases[] = {
      {"one stage", {{3, -2}, {0, 0}, {0, 0}, {0, 0}}, false},
      {"every stage", {{1, -2}, {2, 0}, {-1, 1}, {0, 3}}, false},
      {"per point", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, true},
  };
  for (const Case& cs : cases) {
    BiasModel bm;
    int tx = 0, ty = 0;
    for (int st = 0; st < FOT_STAGES; ++st) {
      for (int j = 0; j < FOT_REGRESSED; ++j) bm.set(st, j, 128 * cs.d[st][0], 128 * cs.d[st][1]);
      tx += cs.d[st][0];
      ty += cs.d[st][1];
    }
    if (cs.perPoint)
      for (int j = 0; j < FOT_REGRESSED; ++j) bm.set(0, j, 128 * (j % 3 - 1), 128 * (j % 2));
    ModelScope scope(&bm.model);
    FaceOutlineContext* c = fot_create_one(nullptr);
    const auto out = fit(c, s);
    for (int k = 3; k < 37; ++k) {
      const int j = k - 3;
      const int ex = cs.perPoint ? j % 3 - 1 : tx;
      const int ey = cs.perPoint ? j % 2 : ty;
      EXPECT_EQ(out[2 * k], base[2 * k] - ex) << cs.name << " point " << k;
      EXPECT_EQ(out[2 * k + 1], base[2 * k + 1] - ey) << cs.name << " point " << k;
    }
    fot_release_one(nullptr, &c);
  }
}

TEST(FotTracker, ResultCodes) {
  Scene s;
  FaceOutlineContext* c = fot_create_one(nullptr);
  std::vector<int32_t> out(74, 0);
  FaceOutlineImage img = s.image;
  struct Case {
    const char* name;
    FaceOutlineContext* ctx;
    bool image;
    bool output;
    uint32_t format;
    uint8_t* plane;
    int width, pitch;
    int w, h, mode, want;
  } cases[] = {
      {"null context", nullptr, true, true, 0x801, s.plane.data(), W, W, FS, FS, 0, 2},
      {"null image", c, false, true, 0x801, s.plane.data(), W, W, FS, FS, 0, 7},
      {"null output", c, true, false, 0x801, s.plane.data(), W, W, FS, FS, 0, 3},
      {"unsupported format", c, true, true, 0x502, s.plane.data(), W, W, FS, FS, 0, 7},
      {"null plane", c, true, true, 0x801, nullptr, W, W, FS, FS, 0, 7},
      {"image below 3 pixels", c, true, true, 0x801, s.plane.data(), 2, W, FS, FS, 0, 7},
      {"short pitch", c, true, true, 0x501, s.plane.data(), W, W, FS, FS, 0, 7},
      {"one-pixel face", c, true, true, 0x801, s.plane.data(), W, W, 1, 1, 0, 5},
      {"refine without points", c, true, true, 0x801, s.plane.data(), W, W, FS, FS, 2, 5},
      {"grey fit", c, true, true, 0x801, s.plane.data(), W, W, FS, FS, 0, 0},
      {"BGR image read as grey", c, true, true, 0x201, s.plane.data(), W / 3, W, FS / 3, FS / 3, 0, 0},
  };
  for (const Case& k : cases) {
    img.format = k.format;
    img.plane0 = k.plane;
    img.width = k.width;
    img.pitch = k.pitch;
    for (auto& v : out) v = 0;
    const int r = fot_tracking(nullptr, k.ctx, k.image ? &img : nullptr, 10, 10, k.w, k.h, 1, k.mode,
                               k.output ? out.data() : nullptr);
    EXPECT_EQ(r, k.want) << k.name;
    if (k.want != 0) {
      EXPECT_EQ(check_pnts_in(out.data(), 37), 0) << k.name << ": points written";
    }
  }
  fot_release_one(nullptr, &c);
}

TEST(FotTracker, RefineAfterFitKeepsPointsInsideAndAgreesWithTheFit) {
  Scene s;
  BiasModel zero;
  ModelScope scope(&zero.model);
  FaceOutlineTracker* t = fot_create(nullptr);
  ASSERT_NE(t, nullptr);
  // Faces anywhere, including over the image's edges: every point ends inside the image.
  int32_t rects[] = {FX, FY, FS, FS, -40, -30, 120, 120, 400, 300, 150, 150};
  int32_t codes[] = {1, 7, 4};  // 7 is not a quarter-turn code and is fitted upright
  FaceOutlineList faces = {rects, 3, codes};
  std::vector<FaceOutlinePoints> out(3);
  for (auto& p : out)
    for (auto& v : p.pts) v = 0;
  EXPECT_EQ(fot_search(t, t, &s.image, &faces, 0, out.data(), nullptr), 0);
  const std::vector<int32_t> first(out[0].pts, out[0].pts + 74);
  EXPECT_EQ(fot_search(t, t, &s.image, &faces, 2, out.data(), nullptr), 0);
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < 37; ++k) {
      EXPECT_GE(out[f].pts[2 * k], 0);
      EXPECT_LE(out[f].pts[2 * k], W - 1);
      EXPECT_GE(out[f].pts[2 * k + 1], 0);
      EXPECT_LE(out[f].pts[2 * k + 1], H - 1);
    }
  // Without trained stages the refinement restarts from the mean shape fitted to the points:
  // the same places within the rounding of the fit and the frame.
  for (int k = 3; k < 37; ++k) {
    EXPECT_NEAR(out[0].pts[2 * k], first[2 * k], 2) << k;
    EXPECT_NEAR(out[0].pts[2 * k + 1], first[2 * k + 1], 2) << k;
  }
  EXPECT_EQ(t->slot[0]->tracked, 1);
  fot_release(nullptr, &t);
  EXPECT_EQ(t, nullptr);
}

TEST(FotTracker, TrackingLosesAFaceTheScoreDoesNotConfirm) {
  // Zero score weights: a tracked face is never confirmed and comes back as zeros with its
  // context freed.
  Scene s;
  BiasModel bm;
  bm.model.scoreWeights = bm.noScore.data();
  ModelScope scope(&bm.model);
  FaceOutlineContext* c = fot_create_one(nullptr);
  int32_t rc = -1;
  auto out = fit(c, s, 1, 1, &rc);
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(check_pnts_in(out.data(), 37), 0);
  EXPECT_EQ(c->tracked, 0);
  fot_release_one(nullptr, &c);
}

TEST(FotTracker, CollapsedShapeIsHandledWithoutUndefinedArithmetic) {
  // Offsets that gather every regressed point on (100, 100) of the frame: the similarity fit is
  // degenerate; the cheeks are not predicted, the score is 0.2, and tracking loses the face.
  // Spread over the four stages: one bias weight times 2^20 must stay a 32-bit product.
  Scene s;
  BiasModel bm;
  const float* mean = fot_builtin_model.meanShape;
  for (int j = 0; j < FOT_REGRESSED; ++j) {
    const int k = 3 + j;
    for (int st = 0; st < FOT_STAGES; ++st)
      bm.set(st, j, static_cast<int>(std::lround((mean[2 * k] - 100.0f) * 32)),
             static_cast<int>(std::lround((mean[2 * k + 1] - 100.0f) * 32)));
  }
  ModelScope scope(&bm.model);
  FaceOutlineContext* c = fot_create_one(nullptr);
  int32_t rc = -1;
  auto out = fit(c, s, 0, 1, &rc);
  EXPECT_EQ(rc, 0);
  for (int k = 3; k < 37; ++k) {
    EXPECT_NEAR(out[2 * k], 100 + c->crop[0], 1);
    EXPECT_NEAR(out[2 * k + 1], 100 + c->crop[1], 1);
  }
  // Refining these points: no rectangle can be fitted to one place; nothing undefined happens.
  fot_tracking(nullptr, c, &s.image, FX, FY, FS, FS, 1, 2, out.data());
  out = fit(c, s, 1, 1, &rc);
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(check_pnts_in(out.data(), 37), 0);
  fot_release_one(nullptr, &c);
}

TEST(FotTracker, CodesOutsideTheQuarterTurnsFitUpright) {
  Scene s;
  FaceOutlineContext* c = fot_create_one(nullptr);
  const auto upright = fit(c, s, 0, 1);
  for (int code : {0, 7, -3, 11}) EXPECT_EQ(fit(c, s, 0, code), upright) << code;
  // Any search mode above 2 fits afresh like mode 0 (with matching): the same points.
  int32_t rect[4] = {FX, FY, FS, FS};
  int32_t code = 1;
  FaceOutlineList faces = {rect, 1, &code};
  FaceOutlineTracker* t = fot_create(nullptr);
  FaceOutlinePoints out;
  fot_search(t, t, &s.image, &faces, 3, &out, nullptr);
  EXPECT_EQ(std::vector<int32_t>(out.pts, out.pts + 74), upright);
  fot_release(nullptr, &t);
  fot_release_one(nullptr, &c);
}

TEST(FotTracker, SameFaceTest) {
  struct Case { FotRect a, b; int want; } cases[] = {
      {{100, 100, 50, 50}, {102, 98, 52, 50}, 1},   // near centres, similar size
      {{100, 100, 50, 50}, {100, 100, 0, 50}, 0},   // no width
      {{100, 100, 20, 20}, {80, 80, 80, 80}, 1},    // centre inside the other's middle half
      {{0, 0, 50, 50}, {200, 200, 50, 50}, 0},      // far apart
      {{100, 100, 50, 50}, {100, 100, 150, 150}, 0},  // centre outside the middle half, size ratio 1/3
      {{0, 0, 0, 0}, {10, 10, 40, 40}, 0},          // an untracked context never matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_same_rct(c.a, c.b), c.want) << c.a.x << "," << c.b.w;
    EXPECT_EQ(is_same_rct(c.b, c.a), c.want) << "swapped";
  }
}

TEST(FotTracker, MatchingGivesEachContextOneFaceAndZerosTheRest) {
  Scene s;
  FaceOutlineTracker* t = fot_create(nullptr);
  std::vector<int32_t> rects;
  std::vector<int32_t> codes;
  for (int i = 0; i < 40; ++i) {
    rects.insert(rects.end(), {10 + (i % 8) * 55, 10 + (i / 8) * 60, 50, 50});
    codes.push_back(1);
  }
  FaceOutlineList faces = {rects.data(), 40, codes.data()};
  std::vector<FaceOutlinePoints> out(40);
  for (auto& p : out)
    for (auto& v : p.pts) v = 7;
  EXPECT_EQ(fot_search(t, t, &s.image, &faces, 3, out.data(), nullptr), 0);
  // Two contexts: faces 0 and 1 are fitted, every other face gets zeros.
  EXPECT_EQ(check_pnts_in(out[0].pts, 37), 1);
  EXPECT_EQ(check_pnts_in(out[1].pts, 37), 1);
  for (int i = 2; i < 40; ++i) EXPECT_EQ(check_pnts_in(out[i].pts, 37), 0) << i;
  // A context tracked on a face keeps matching it; an empty list frees both.
  t->slot[1]->tracked = 1;
  int32_t map[2] = {9, 9};
  FaceOutlineList two = {rects.data() + 4, 1, codes.data()};
  map_faces(&two, t, map);
  EXPECT_EQ(map[0], 1);
  EXPECT_EQ(t->slot[0]->tracked, 0);
  EXPECT_EQ(t->slot[1]->tracked, 1);
  FaceOutlineList none = {rects.data(), 0, codes.data()};
  EXPECT_EQ(fot_search(t, t, &s.image, &none, 1, out.data(), nullptr), 0);
  EXPECT_EQ(t->slot[0]->tracked, 0);
  EXPECT_EQ(t->slot[1]->tracked, 0);
  EXPECT_EQ(fot_search(t, t, &s.image, nullptr, 0, out.data(), nullptr), 0);
  fot_release(nullptr, &t);
}

TEST(FotTracker, CreationTakesAbout850KBAndFailsCleanly) {
  lumitest::ManagedBlock block(4 << 20);
  FaceOutlineTracker* t = fot_create(block);
  ASSERT_NE(t, nullptr);
  const long long bytes = MMemTestLiveBytes(block);
  EXPECT_GT(bytes, 800 * 1024);
  EXPECT_LT(bytes, 900 * 1024);
  fot_release(block, &t);
  EXPECT_EQ(MMemTestLiveBlocks(block), 0);
  FaceOutlineTracker* made = nullptr;
  lumitest::ExpectEveryAllocationFailureClean(
      block, [&] { made = fot_create(block); return made ? 0 : 1; },
      [&] { fot_release(block, &made); }, 1);
  fot_release(nullptr, nullptr);
  FaceOutlineContext* none = nullptr;
  fot_release_one(nullptr, &none);
}

}  // namespace
