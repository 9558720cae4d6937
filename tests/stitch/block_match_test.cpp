// The block-match path: the 8x8 template search (known shifts recovered, its refusals), the
// synthetic pairs, and the finer-level search on a rendered pair seeded with its prior.
#include <gtest/gtest.h>

#include <climits>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "feature_fixtures.h"
#include "lumi_stitch_library.h"
#include "lumi_stitch_match.h"
#include "mem_checks.h"
#include "mmem_testing.h"

namespace {

using lumitest::Gray;

double AngleBetween(const double* a, const double* b) {
  double c = 0;
  for (int k = 0; k < 9; ++k) c += a[k] * b[k];
  c = (c - 1.0) / 2.0;
  return std::acos(c > 1 ? 1 : (c < -1 ? -1 : c)) * 180.0 / 3.141592653589793;
}

void Template(const Gray& g, int x, int y, uint8_t* t) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) t[r * 8 + c] = g.at(x - 4 + c, y - 4 + r);
}

TEST(TemplateMatch, RecoversKnownShiftsAndRefuses) {
  lumitest::HeapLeakCheck leaks;
  Gray g = lumitest::TexturedGray(96, 80, 3);
  ImageMatrix m = g.Matrix();
  uint8_t t[64];
  struct Case {
    int x, y, px, py;  // template centre, predicted point
  };
  for (const Case c : {Case{40, 30, 43, 28}, Case{20, 50, 10, 58}, Case{70, 20, 71, 21}}) {
    Template(g, c.x, c.y, t);
    int32_t pt[2] = {c.px, c.py};
    const ImageRect area{c.px - 14, c.py - 14, c.px + 15, c.py + 15};
    double mean = 0, var = 0;
    int sum = 0;
    for (uint8_t v : t) sum += v;
    mean = (sum + 32) >> 6;
    for (uint8_t v : t) var += (v - mean) * (v - mean);
    const double r = RSE_TMMTemplateMatchRun(pt, &m, t, &area, nullptr);
    EXPECT_EQ(pt[0], c.x);
    EXPECT_EQ(pt[1], c.y);
    EXPECT_DOUBLE_EQ(r, std::sqrt(var / 64));
  }
  // Flat template, narrow area, one-window area away from the prediction, no memory.
  std::memset(t, 77, 64);
  int32_t pt[2] = {40, 30};
  const ImageRect wide{20, 20, 60, 50};
  EXPECT_EQ(RSE_TMMTemplateMatchRun(pt, &m, t, &wide, nullptr), -1.0);
  Template(g, 40, 30, t);
  const ImageRect narrow{36, 26, 43, 40};
  EXPECT_EQ(RSE_TMMTemplateMatchRun(pt, &m, t, &narrow, nullptr), 0.0);
  const ImageRect one{36, 26, 44, 34};  // the one window's centre is (40, 30)
  pt[0] = 41, pt[1] = 30;
  EXPECT_EQ(RSE_TMMTemplateMatchRun(pt, &m, t, &one, nullptr), -1.0);
  EXPECT_EQ(pt[0], 41);
  pt[0] = 40;
  EXPECT_GT(RSE_TMMTemplateMatchRun(pt, &m, t, &one, nullptr), 8.0);
  MMemTestFailAt(nullptr, 1, 0);
  EXPECT_EQ(RSE_TMMTemplateMatchRun(pt, &m, t, &wide, nullptr), -2.0);
  MMemTestFailAt(nullptr, 0, 0);
  // A pitch below the width, and areas whose size leaves 32 bits: nothing read past the plane.
  ImageMatrix narrowPitch = m;
  narrowPitch.pitch[0] = m.width - 1;
  EXPECT_EQ(RSE_TMMTemplateMatchRun(pt, &narrowPitch, t, &wide, nullptr), -1.0);
  const ImageRect huge{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  const double r = RSE_TMMTemplateMatchRun(pt, &m, t, &huge, nullptr);
  EXPECT_TRUE(r == -1.0 || r > 0.0);
  // A predicted point at the ends of i32 is farther than any window may be from it: nothing
  // found, the point kept, and no distance wrapped into a near one.
  int32_t far[2] = {INT32_MIN, INT32_MAX};
  EXPECT_EQ(RSE_TMMTemplateMatchRun(far, &m, t, &wide, nullptr), -1.0);
  EXPECT_EQ(far[0], INT32_MIN);
  EXPECT_EQ(far[1], INT32_MAX);
}

TEST(BlockMatch, SyntheticPairs) {
  const ImageRect r{10, 20, 40, 32};  // 30 x 12
  const int32_t shift[2] = {-5, 7};
  GatPairList l{};
  RSE_RMMMakeShiftPairs(&l, &r, 0, shift);
  ASSERT_EQ(l.nCount, 3);
  const int32_t side0[3][2] = {{20, 24}, {25, 28}, {30, 24}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.pairs[i][2], side0[i][0]);
    EXPECT_EQ(l.pairs[i][3], side0[i][1]);
    EXPECT_EQ(l.pairs[i][0], side0[i][0] - 5);
    EXPECT_EQ(l.pairs[i][1], side0[i][1] + 7);
  }
  RSE_RMMMakeShiftPairs(&l, &r, 1, shift);
  const int32_t side1[3][2] = {{20, 24}, {30, 26}, {20, 28}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.pairs[i][2], side1[i][0]);
    EXPECT_EQ(l.pairs[i][3], side1[i][1]);
  }
  // Rotated pairs with the identity and equal centres keep the points.
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  RSE_RMMMakeRotatedPairs(50, 40, 50, 40, 100, &l, &r, 1, I);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.pairs[i][0], l.pairs[i][2]);
    EXPECT_EQ(l.pairs[i][1], l.pairs[i][3]);
  }
}

struct LevelEngine {
  NprsEngine e{};
  NprsFrameRecord frames[2]{};
  ImageMatrix levels[2];
  ImageMatrix* pyr[2][1];
  LevelEngine(Gray& partner, Gray& frame, double f) {
    levels[0] = partner.Matrix();
    levels[1] = frame.Matrix();
    for (int i = 0; i < 2; ++i) {
      pyr[i][0] = &levels[i];
      frames[i].pPyramid = pyr[i];
    }
    e.pFrames = frames;
    e.nMaxImageCount = 2;
    e.nPyramidLevels = 1;
    e.dFocal = f;
  }
};

TEST(BlockMatch, NextLevelFindsTruePairsFromThePrior) {
  lumitest::HeapLeakCheck leaks;
  lumitest::RenderedPair rp(5);
  const int W = lumitest::RenderedPair::w, H = lumitest::RenderedPair::h;
  const double f = lumitest::RenderedPair::f;
  LevelEngine le(rp.a, rp.b, f);
  // The prior: the truth turned by half a degree.
  double noise[9], prior[9];
  lumitest::Rotation(0.4, -0.3, noise);
  GAT_Matrix3Multiply(noise, rp.R, prior);
  for (int32_t side : {0, 1}) {
    SCOPED_TRACE(side);
    const int slot = side ? 0 : 1;
    NprsFrameRecord& fr = le.frames[1];
    std::memcpy(fr.dRotRel[slot], prior, sizeof prior);
    fr.rcOverlap[slot][1] = ImageRect{0, 0, W, H};
    int32_t found = -1;
    ASSERT_EQ(RSE_RMMBlockMatchNextLevel(0, 1, 0, side, nullptr, &le.e, &found), 0);
    EXPECT_EQ(found, 1);
    const GatPairList& l = fr.pairList[slot];
    ASSERT_GE(l.nCount, 3);
    int good = 0;
    std::vector<RansacPointPair> pairs(l.nCount);
    std::vector<RansacPointPair*> ptrs(l.nCount);
    for (int i = 0; i < l.nCount; ++i) {
      // Where the frame's point lies in the partner, from the rendering's own geometry.
      double u, v;
      double Rt[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) Rt[3 * c + r] = rp.R[3 * r + c];
      lumitest::ProjectInto(Rt, f, W, H, l.pairs[i][2], l.pairs[i][3], &u, &v);
      const double err = std::max(std::fabs(u - l.pairs[i][0]), std::fabs(v - l.pairs[i][1]));
      if (err <= 1.5) ++good;
      EXPECT_LE(err, 8.0) << i;  // the level's RANSAC threshold: 64 squared pixels
      pairs[i] = RansacPointPair{l.pairs[i][0], l.pairs[i][1], l.pairs[i][2], l.pairs[i][3]};
      ptrs[i] = &pairs[i];
    }
    EXPECT_GE(good, 3);
    EXPECT_GE(good, l.nCount * 3 / 4);
    RansacMatch m;
    ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, (W - 1) / 2.0, (H - 1) / 2.0, (W - 1) / 2.0, (H - 1) / 2.0, f, l.nCount, 3,
                                       ptrs.data(), nullptr),
              0);
    ASSERT_EQ(RSE_RMMRansacMatchRun(&m, 16.0, 0.99, 200), 1);
    EXPECT_LT(AngleBetween(m.rotation, rp.R), 0.2);
    RSE_RMMReleaseRansacMatch(&m);
    EXPECT_EQ(fr.nWidth1, W);
    EXPECT_EQ(fr.nHeight2, H);
  }
}

TEST(BlockMatch, NextLevelFallsBackToRotatedPairs) {
  lumitest::HeapLeakCheck leaks;
  Gray flatA(160, 120), flatB(160, 120);
  std::fill(flatA.pixels.begin(), flatA.pixels.end(), 90);
  std::fill(flatB.pixels.begin(), flatB.pixels.end(), 90);
  LevelEngine le(flatA, flatB, 200.0);
  double R[9];
  lumitest::Rotation(2.0, 0.0, R);
  NprsFrameRecord& fr = le.frames[1];
  std::memcpy(fr.dRotRel[0], R, sizeof R);
  struct Case {
    ImageRect overlap;
  };
  // A 12-pixel-deep overlap and a textureless one: three rotated pairs, found 0.
  for (const ImageRect ov : {ImageRect{100, 0, 113, 120}, ImageRect{0, 0, 160, 120}}) {
    fr.rcOverlap[0][1] = ov;
    int32_t found = -1;
    ASSERT_EQ(RSE_RMMBlockMatchNextLevel(0, 1, 0, 1, nullptr, &le.e, &found), 0);
    EXPECT_EQ(found, 0);
    const GatPairList& l = fr.pairList[0];
    ASSERT_EQ(l.nCount, 3);
    for (int i = 0; i < 3; ++i) {
      int32_t exp[2];
      RSE_MTMRotatePoint(exp, R, 200.0, l.pairs[i][2], l.pairs[i][3], 79.5, 59.5, 79.5, 59.5);
      if (exp[0] >= 160 - 3) exp[0] = 160 - 4;
      EXPECT_EQ(l.pairs[i][0], exp[0]);
      EXPECT_EQ(l.pairs[i][1], exp[1]);
      EXPECT_GE(l.pairs[i][2], ov.left);
      EXPECT_LT(l.pairs[i][2], ov.right);
    }
  }
  int32_t found = -1;
  EXPECT_EQ(RSE_RMMBlockMatchNextLevel(0, 1, 3, 1, nullptr, &le.e, &found), 2);  // no such level
  EXPECT_EQ(RSE_RMMBlockMatchNextLevel(0, 5, 0, 1, nullptr, &le.e, &found), 2);
}

// Shared check: pairs of the list lie where the rendering puts them and give its rotation.
void ExpectTruePairs(const GatPairList& l, const lumitest::RenderedPair& rp) {
  const int W = lumitest::RenderedPair::w, H = lumitest::RenderedPair::h;
  const double f = lumitest::RenderedPair::f;
  ASSERT_GE(l.nCount, 3);
  double Rt[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Rt[3 * c + r] = rp.R[3 * r + c];
  int good = 0;
  std::vector<RansacPointPair> pairs(l.nCount);
  std::vector<RansacPointPair*> ptrs(l.nCount);
  for (int i = 0; i < l.nCount; ++i) {
    double u, v;
    lumitest::ProjectInto(Rt, f, W, H, l.pairs[i][2], l.pairs[i][3], &u, &v);
    const double err = std::max(std::fabs(u - l.pairs[i][0]), std::fabs(v - l.pairs[i][1]));
    if (err <= 1.5) ++good;
    EXPECT_LE(err, 8.0) << i;
    pairs[i] = RansacPointPair{l.pairs[i][0], l.pairs[i][1], l.pairs[i][2], l.pairs[i][3]};
    ptrs[i] = &pairs[i];
  }
  EXPECT_GE(good, 3);
  RansacMatch m;
  ASSERT_EQ(RSE_RMMCreateRansacMatch(&m, (W - 1) / 2.0, (H - 1) / 2.0, (W - 1) / 2.0, (H - 1) / 2.0, f, l.nCount, 3,
                                     ptrs.data(), nullptr),
            0);
  ASSERT_EQ(RSE_RMMRansacMatchRun(&m, 16.0, 0.99, 200), 1);
  EXPECT_LT(AngleBetween(m.rotation, rp.R), 0.2);
  RSE_RMMReleaseRansacMatch(&m);
}

TEST(BlockMatch, FastBriefCandidatesOnARenderedPair) {
  lumitest::HeapLeakCheck leaks;
  lumitest::RenderedPair rp(8);
  LevelEngine le(rp.a, rp.b, lumitest::RenderedPair::f);
  const int32_t partner = 0;
  for (int32_t side : {0, 1}) {
    SCOPED_TRACE(side);
    ASSERT_EQ(RMMSearchCandidatesByFAST(&partner, 1, 0, side, nullptr, &le.e), 0);
    const GatPairList& l = le.frames[1].pairList[side ? 0 : 1];
    EXPECT_GT(l.nCount, 4);
    EXPECT_LE(l.nCount, 20);
    ExpectTruePairs(l, rp);
    // The overlap rectangles follow the mean displacement: the partner's part lies left of its
    // right edge by about the pan (4 degrees at f = 250 is about 17 pixels).
    const ImageRect& own = le.frames[1].rcOverlap[side ? 0 : 1][1];
    EXPECT_GT(own.right - own.left, 250);
  }
  // A textureless pair: too few.
  Gray flatA(160, 120), flatB(160, 120);
  std::fill(flatA.pixels.begin(), flatA.pixels.end(), 90);
  std::fill(flatB.pixels.begin(), flatB.pixels.end(), 90);
  LevelEngine flat(flatA, flatB, 200.0);
  EXPECT_EQ(RMMSearchCandidatesByFAST(&partner, 1, 0, 1, nullptr, &flat.e), RSE_TOO_FEW_MATCHES);
  // Two unrelated scenes match nothing consistent: too few, unless the pair closes the ring on
  // the middle ring, whose link is then dropped.
  lumitest::RenderedPair other(5);
  LevelEngine mixed(rp.a, other.b, lumitest::RenderedPair::f);
  NprsSelectRecord sel[2]{};
  sel[1].nRing = 2;
  mixed.e.pSelects = sel;
  struct Case {
    int32_t loop, midRing, code, loopAfter;
  };
  const Case cases[] = {{-1, 2, RSE_TOO_FEW_MATCHES, -1}, {0, 1, RSE_TOO_FEW_MATCHES, 0}, {0, 2, 5, -1}};
  for (const Case& c : cases) {
    mixed.frames[1].nLoopPartner = c.loop;
    mixed.e.grid.nMidRing = c.midRing;
    EXPECT_EQ(RMMSearchCandidatesByFAST(&partner, 1, 0, 1, nullptr, &mixed.e), c.code) << c.loop << " " << c.midRing;
    EXPECT_EQ(mixed.frames[1].nLoopPartner, c.loopAfter);
  }
  // Allocations failing at spread positions (each descriptor is its own block, so there are
  // hundreds): a clean refusal, nothing left behind.
  bool succeeded = false;
  for (int nth = 1; nth < 4000 && !succeeded; nth += 1 + nth / 4) {
    lumitest::HeapLeakCheck inner;
    MMemTestFailAt(nullptr, nth, 0);
    const int32_t code = RMMSearchCandidatesByFAST(&partner, 1, 0, 1, nullptr, &le.e);
    MMemTestFailAt(nullptr, 0, 0);
    succeeded = code == 0;
    if (!succeeded) {
      EXPECT_TRUE(code == 4 || code == RSE_TOO_FEW_MATCHES) << nth << ": " << code;
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST(BlockMatch, OneRobustMatchRunOverTheLevels) {
  lumitest::HeapLeakCheck leaks;
  lumitest::RenderedPair rp(8);
  LevelEngine le(rp.a, rp.b, lumitest::RenderedPair::f);
  NprsSelectRecord sel[2]{};
  sel[0].nRing = sel[1].nRing = 2;
  le.e.pSelects = sel;
  le.e.grid.nRings = 5;
  // Feature level 0: the candidate search finds the pairs and the side's rotation follows them.
  le.e.nFeatureLevel = 0;
  NprsFrameRecord& fr = le.frames[1];
  fr.nWidth1 = fr.nWidth2 = lumitest::RenderedPair::w;  // the frame size words the engine keeps
  fr.nHeight1 = fr.nHeight2 = lumitest::RenderedPair::h;
  ASSERT_EQ(RSE_RMMOneRobustMatchRun(&le.e, 0, 1, 1), 0);
  ExpectTruePairs(le.frames[1].pairList[0], rp);
  EXPECT_LT(AngleBetween(le.frames[1].dRotRel[0], rp.R), 0.2);
  // Otherwise the coarsest level needs the first-level search, which is not available.
  le.e.nFeatureLevel = 2;
  EXPECT_EQ(RSE_RMMOneRobustMatchRun(&le.e, 0, 1, 1), 2);
  EXPECT_EQ(RSE_RMMOneRobustMatchRun(nullptr, 0, 1, 1), 2);
  EXPECT_EQ(RSE_RMMOneRobustMatchRun(&le.e, 0, 2, 1), 2);
}

// Three frames in one capture row: 1 linked to 0 along the sweep, 2 linked to 0 across a gap
// (the candidate search's case), 0 without a link.
struct RowEngine {
  NprsEngine e{};
  NprsFrameRecord frames[3]{};
  ImageMatrix levels[3];
  ImageMatrix* pyr[3][1];
  int32_t row[3] = {0, 1, 2};
  int32_t* rows[1] = {row};
  int32_t counts[1] = {3};
  std::vector<int32_t> progress;
  int32_t stopAt = 0;
  RowEngine(Gray& a, Gray& b, double f) {
    Gray* img[3] = {&a, &b, &b};
    for (int i = 0; i < 3; ++i) {
      levels[i] = img[i]->Matrix();
      pyr[i][0] = &levels[i];
      frames[i].pPyramid = pyr[i];
      frames[i].nLink[0] = frames[i].nLink[1] = frames[i].nLoopPartner = -1;
    }
    e.pFrames = frames;
    e.nMaxImageCount = 3;
    e.nPyramidLevels = 1;
    e.dFocal = f;
    e.ppRows = rows;
    e.pRowCounts = counts;
    e.nLastRow = 0;
    e.bProjHorizontal = 1;
    e.pProgressData = this;
    e.pfnProgress = [](int32_t percent, void* data) {
      auto* self = static_cast<RowEngine*>(data);
      self->progress.push_back(percent);
      return static_cast<int32_t>(self->progress.size()) == self->stopAt ? 7 : 0;
    };
  }
};

TEST(BlockMatch, RobustMatchRunWalksTheRowLinks) {
  lumitest::HeapLeakCheck leaks;
  lumitest::RenderedPair rp(8);
  const int W = lumitest::RenderedPair::w, H = lumitest::RenderedPair::h;
  RowEngine re(rp.a, rp.b, lumitest::RenderedPair::f);
  double noise[9], prior[9];
  lumitest::Rotation(0.4, -0.3, noise);
  GAT_Matrix3Multiply(noise, rp.R, prior);
  // Frame 1 reaches 0 through its row link, frame 2 only through the ring-closing word.
  re.frames[1].nLink[0] = 0;
  re.frames[2].nLoopPartner = 0;
  for (int i : {1, 2}) {
    std::memcpy(re.frames[i].dRotRel[0], prior, sizeof prior);
    re.frames[i].rcOverlap[0][1] = ImageRect{0, 0, W, H};
  }
  // The gap pair waits for the candidate search, which runs on a level finer than the feature
  // level and takes it off the list when it succeeds.
  re.e.nFeatureLevel = 1;
  re.e.nPendingPairs[0][0] = 5, re.e.nPendingPairs[0][1] = 6;
  re.e.nPendingPairs[1][0] = 0, re.e.nPendingPairs[1][1] = 2;
  re.e.nPendingCount = 2;
  ASSERT_EQ(RSE_RMMRobustMatchRun(&re.e, 0, 0, 10, 40), 0);
  ExpectTruePairs(re.frames[1].pairList[0], rp);
  ExpectTruePairs(re.frames[2].pairList[0], rp);
  EXPECT_GT(re.frames[2].pairList[0].nCount, 4);  // the candidate search's pairs, not the block match's
  EXPECT_EQ(re.frames[0].pairList[0].nCount, 0);   // no link: skipped
  // Only the candidate search writes the overlap from the pairs it found.
  EXPECT_LT(re.frames[2].rcOverlap[0][1].right - re.frames[2].rcOverlap[0][1].left, W);
  EXPECT_EQ(re.frames[1].rcOverlap[0][1].right, W);
  EXPECT_EQ(re.e.nPendingCount, 1);
  EXPECT_EQ(re.e.nPendingPairs[0][0], 5);
  EXPECT_EQ(re.progress, (std::vector<int32_t>{10, 20, 30}));
  // Progress from 0 to 100 never reports the ends; a non-zero answer ends the run with it.
  struct Case {
    int32_t from, to, stopAt, code;
    std::vector<int32_t> seen;
  };
  const Case cases[] = {{0, 90, 0, 0, {30, 60}}, {10, 40, 2, 7, {10, 20}}, {20, 20, 1, 7, {20}}};
  for (const Case& c : cases) {
    re.progress.clear();
    re.stopAt = c.stopAt;
    EXPECT_EQ(RSE_RMMRobustMatchRun(&re.e, 0, 0, c.from, c.to), c.code);
    EXPECT_EQ(re.progress, c.seen);
  }
  re.stopAt = 0;
  // A second row gets a second pass across: frame 2, alone in row 1, is matched along its
  // ring word and then across against frame 0 by the block match (not pending, not the
  // feature level), which must improve on the prior.
  int32_t row1[1] = {2};
  int32_t* rows2[2] = {re.row, row1};
  int32_t counts2[2] = {2, 1};
  re.e.ppRows = rows2;
  re.e.pRowCounts = counts2;
  re.e.nLastRow = 1;
  re.frames[2].nLink[1] = 0;
  std::memcpy(re.frames[2].dRotRel[1], prior, sizeof prior);
  re.frames[2].rcOverlap[1][1] = ImageRect{0, 0, W, H};
  re.progress.clear();
  ASSERT_EQ(RSE_RMMRobustMatchRun(&re.e, 0, 0, 0, 80), 0);
  EXPECT_EQ(re.progress, (std::vector<int32_t>{20, 40, 60}));  // 2 + 2 x 1 frames handled
  ExpectTruePairs(re.frames[2].pairList[1], rp);
  // A ring-closing partner on the middle ring that matches nothing drops its link and the run
  // goes on: frame 2 now shows an unrelated scene.
  lumitest::RenderedPair other(5);
  re.levels[2] = other.b.Matrix();
  NprsSelectRecord sel[3]{};
  re.e.pSelects = sel;
  re.e.nFeatureLevel = 0;
  re.e.ppRows = re.rows;
  re.e.pRowCounts = re.counts;
  re.e.nLastRow = 0;
  re.frames[2].pairList[0].nCount = 0;
  ASSERT_EQ(RSE_RMMRobustMatchRun(&re.e, 0, 0, 10, 40), 0);
  EXPECT_EQ(re.frames[2].nLoopPartner, -1);
  EXPECT_EQ(re.frames[2].pairList[0].nCount, 0);  // no block match after the drop
  ExpectTruePairs(re.frames[1].pairList[0], rp);
  // The coarsest level's shift search has no prediction inputs: its refusal ends the run.
  EXPECT_EQ(RSE_RMMRobustMatchRun(&re.e, 1, 0, 10, 40), 2);
  EXPECT_EQ(RSE_RMMRobustMatchRun(&re.e, 2, 0, 10, 40), 2);
  EXPECT_EQ(RSE_RMMRobustMatchRun(nullptr, 0, 0, 10, 40), 2);
}

}  // namespace
