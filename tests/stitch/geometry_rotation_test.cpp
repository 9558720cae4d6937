// Global rotations from matched points: a synthetic sweep estimated frame by frame through the
// alignment lists, the plausibility tests of a pair rotation, the stitch-time variant, the
// neighbour repair and the gated rotation dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../StitchEngine/SEK/SEKEngine.h"
#include "geometry_test_util.h"
#include "lumi_stitch_geometry.h"
#include "lumi_sweep.h"
#include "log_capture.h"
#include "mem_checks.h"

namespace {

using namespace geomtest;

constexpr double kF = 554.26;
constexpr int kW = 640, kH = 480;

void Ry(double a, double* r) { Rodrigues(0, 1, 0, a, r); }
const double kId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Projects full-frame pixel (x, y) of a camera with rotation `from` into the camera `to`;
// false when it falls behind that camera.
bool Transfer(const double* from, const double* to, double x, double y, double* u, double* v, double f = kF) {
  const double p[3] = {x - (kW - 1) / 2.0, y - (kH - 1) / 2.0, -f};
  double w[3], q[3], toT[9];
  RSE_MTMMatrixMultipleVector(w, from, p);
  Tr(to, toT);
  RSE_MTMMatrixMultipleVector(q, toT, w);
  if (q[2] >= -1e-6) return false;
  *u = (kW - 1) / 2.0 + q[0] / q[2] * -f;
  *v = (kH - 1) / 2.0 + q[1] / q[2] * -f;
  return true;
}

// Level-2 pairs (partner point first) between partner camera `p` and camera `c`, at `scale`
// full-frame pixels a unit: points of camera c whose partner position lies within 0.04 units
// of an integer (so the integer pairs are exact to that), in random order; `outliers` of
// them get a partner point far away.
GatPairList NearExactPairs(const double* p, const double* c, int outliers, std::mt19937& rng, int scale = 4,
                           double focal = kF, int count = GAT_MAX_POINTS) {
  GatPairList l{};
  const int w = kW / scale, h = kH / scale;
  std::vector<int> order(w * h);
  for (int k = 0; k < w * h; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k : order) {
    if (l.nCount >= count) break;
    const int x2 = k % w, y2 = k / w;
    if (x2 < 2 || y2 < 2 || x2 > w - 3 || y2 > h - 3) continue;
    double u, v;
    // A level-2 point stands for the centre of the 4x4 frame pixels it covers.
    const double centre = (scale - 1) / 2.0;
    if (!Transfer(c, p, scale * x2 + centre, scale * y2 + centre, &u, &v, focal)) continue;
    u = (u - centre) / scale, v = (v - centre) / scale;
    const double ru = std::round(u), rv = std::round(v);
    if (std::fabs(u - ru) > 0.04 || std::fabs(v - rv) > 0.04 || ru < 2 || ru > w - 3 || rv < 2 || rv > h - 3) continue;
    int32_t* q = l.pairs[l.nCount++];
    q[0] = static_cast<int32_t>(ru), q[1] = static_cast<int32_t>(rv), q[2] = x2, q[3] = y2;
  }
  for (int k = 0; k < outliers; ++k) {
    int32_t* q = l.pairs[3 + 7 * k];
    q[0] += (k % 2 ? -25 : 30), q[1] += (k % 2 ? 20 : -15);
  }
  return l;
}

// The truth of a horizontal sweep: yaws 0, 25, ... degrees with small pitch and roll noise.
std::vector<std::vector<double>> SweepTruth(int n, std::mt19937& rng) {
  std::normal_distribution<double> noise(0, 0.3 * kDeg);
  std::vector<std::vector<double>> t(n, std::vector<double>(9));
  for (int i = 0; i < n; ++i) {
    double yaw[9], pitch[9], roll[9], a[9];
    Ry(-25.0 * i * kDeg, yaw);  // a camera yawed right by phi carries Ry(-phi)
    Rodrigues(1, 0, 0, i ? noise(rng) : 0, pitch);
    Rodrigues(0, 0, 1, i ? noise(rng) : 0, roll);
    Mul(yaw, pitch, a);
    Mul(a, roll, t[i].data());
  }
  return t;
}

TEST(GeometryRotation, HorizontalSweepEstimatedFrameByFrame) {
  lumitest::HeapLeakCheck leaks;
  std::mt19937 rng(2024);
  const int n = 6;
  const auto truth = SweepTruth(n, rng);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  ASSERT_NE(gat, nullptr);
  std::vector<std::vector<double>> est(n, std::vector<double>(kId, kId + 9));
  for (int i = 0; i < n; ++i) {
    // The chained prediction: the partner's estimate turned by the sweep's nominal step.
    double pred[9], step[9];
    Ry(-25.0 * kDeg, step);
    if (i > 0) Mul(est[i - 1].data(), step, pred);
    ASSERT_EQ(RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF, i, 2, i, i ? pred : kId, kId), i + 1);
    if (i == 0) continue;
    const GatPairList pairs = NearExactPairs(truth[i - 1].data(), truth[i].data(), 2, rng);
    ASSERT_EQ(pairs.nCount, 20);
    const GatPairList none{};
    RSE_GAT_AddMatchedFeatureList(gat, i - 1, i, 1, step, nullptr, &pairs, &none);
    double R[9];
    ASSERT_EQ(RSE_GAT_CalcGloableRotation(gat, i, R, 0), 1) << i;
    est[i].assign(R, R + 9);
    const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(gat, i);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(info->dRotGlobal[k], R[k]);  // kept for the next frame
  }
  for (int i = 0; i < n; ++i) {
    // Q12 form against the truth relative to frame 0.
    int32_t q[9];
    RSE_CTMMatrixFixedPoint(q, est[i].data());
    double back[9], t0[9], rel[9];
    for (int k = 0; k < 9; ++k) back[k] = q[k] / 4096.0;
    Tr(truth[0].data(), t0);
    Mul(t0, truth[i].data(), rel);
    EXPECT_LT(AngleBetween(back, rel), 0.1 * kDeg) << "frame " << i;
    EXPECT_NEAR(Det(est[i].data()), 1.0, 1e-12);
  }
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

TEST(GeometryRotation, ForegroundListsGiveTheForegroundRotation) {
  lumitest::HeapLeakCheck leaks;
  std::mt19937 rng(8);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  double r1[9], fg[9];
  Ry(-20 * kDeg, r1);
  Ry(-21 * kDeg, fg);  // the person in front moved a little more
  RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF, 0, 2, 0, kId, kId);
  RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF, 1, 2, 1, r1, kId);
  const GatPairList a = NearExactPairs(kId, r1, 0, rng), b = NearExactPairs(kId, fg, 0, rng);
  RSE_GAT_AddMatchedFeatureList(gat, 0, 1, 1, r1, nullptr, &a, &b);
  double R[9];
  ASSERT_EQ(GAT_CalcGloableRotationForeGround(gat, 1, R, 0), 1);
  EXPECT_LT(AngleBetween(R, fg), 0.05 * kDeg);
  const GatImageInfo* info = RSE_GAT_GetImageInfoFromId(gat, 1);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(info->dRotFg[k], R[k]);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(info->dRotGlobal[k], r1[k]);  // untouched
  // Frame 0 has pairs as the first frame: its points are the first two coordinates.
  ASSERT_EQ(RSE_GAT_CalcGloableRotation(gat, 0, R, 0), 1);
  EXPECT_LT(AngleBetween(R, kId), 0.05 * kDeg);

  // No matched entry, no handle, or out of memory: 0 and nothing written.
  RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF, 2, 2, 2, kId, kId);
  lumitest::LogCapture capture;
  double keep[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(RSE_GAT_CalcGloableRotation(gat, 2, keep, 0), 0);
  EXPECT_EQ(RSE_GAT_CalcGloableRotation(nullptr, 1, keep, 0), 0);
  EXPECT_TRUE(lumitest::LogHas("Null pointer!"));
  for (long k = 1; k <= 3; ++k) {
    MMemTestFailAt(nullptr, k, 0);
    EXPECT_EQ(RSE_GAT_CalcGloableRotation(gat, 1, keep, 0), 0);
    MMemTestFailAt(nullptr, 0, 0);
  }
  EXPECT_TRUE(lumitest::LogHas("no memory [1120]"));  // 20 points x 56
  for (double x : keep) EXPECT_EQ(x, 9.0);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(info->dRotGlobal[k], r1[k]);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

// Frame records of any i32 size: the frame centre is formed without overflowing (a record of
// width INT32_MIN made `width - 1` wrap), and whatever comes out is a rotation of finite values.
TEST(GeometryRotation, FramesOfSizesAtTheEndsOfI32) {
  lumitest::HeapLeakCheck leaks;
  std::mt19937 rng(3);
  double r1[9];
  Ry(-20 * kDeg, r1);
  const GatPairList a = NearExactPairs(kId, r1, 0, rng);
  for (const int32_t size : {INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX}) {
    GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
    RSE_GAT_AddImageInfo(gat, nullptr, size, size, kF, 0, 2, 0, kId, kId);
    RSE_GAT_AddImageInfo(gat, nullptr, size, kH, kF, 1, 2, 1, r1, kId);
    RSE_GAT_AddMatchedFeatureList(gat, 0, 1, 1, r1, nullptr, &a, nullptr);
    double R[9] = {};
    if (RSE_GAT_CalcGloableRotation(gat, 1, R, 0) == 1) {
      for (double x : R) EXPECT_TRUE(std::isfinite(x)) << size;
    }
    RSE_GAT_ReleaseGlobalAlignment(&gat);
  }
}

TEST(GeometryRotation, AngleCheckIsStrict) {
  const double s = std::sin(30 * 3.1415926 / 180), c = std::sqrt(1 - s * s);
  ASSERT_EQ(std::sqrt(c * c + s * s), 1.0);
  const double atLimit[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  const double below[9] = {c, -std::nextafter(s, 0), 0, std::nextafter(s, 0), c, 0, 0, 0, 1};
  EXPECT_EQ(GAT_CheckRotationMX_angle(kId, 0, 30.0), 1);
  EXPECT_EQ(GAT_CheckRotationMX_angle(kId, 1, 30.0), 1);
  EXPECT_EQ(GAT_CheckRotationMX_angle(atLimit, 0, 30.0), 0);
  EXPECT_EQ(GAT_CheckRotationMX_angle(below, 0, 30.0), 1);
  // Vertical sweeps read element [0][1] over column 1.
  EXPECT_EQ(GAT_CheckRotationMX_angle(atLimit, 1, 30.0), 0);
  // Scaled columns are normalised first.
  double scaled[9];
  for (int k = 0; k < 9; ++k) scaled[k] = 2 * below[k];
  EXPECT_EQ(GAT_CheckRotationMX_angle(scaled, 0, 30.0), GAT_CheckRotationMX_angle(below, 0, 30.0));
}

struct Engine {
  std::unique_ptr<NprsEngine> e{new NprsEngine()};
  std::vector<NprsFrameRecord> frames = std::vector<NprsFrameRecord>(RSE_MAX_FRAMES);
  std::vector<NprsSelectRecord> selects = std::vector<NprsSelectRecord>(RSE_MAX_FRAMES);
  ImageMatrix img{};
  Engine(bool vertical, int width, int height) {
    e->pFrames = frames.data();
    e->pSelects = selects.data();
    e->nMaxImageCount = 29;
    e->dFocal = kF;
    e->nWidth = width;
    e->nHeight = height;
    e->bVertical = vertical;
    e->grid.nMidRing = vertical ? 2 : 3;
    e->grid.nRings = vertical ? 5 : 7;
    for (auto& f : frames) RSE_MTMMatrixIdentity(f.dRotPrior), RSE_MTMMatrixIdentity(f.dRotGlobal);
    for (auto& s : selects) s.nRing = 2;
    img.width = width, img.height = height;
    e->pSrcImages[1] = &img;
  }
};

TEST(GeometryRotation, CandidateRotationTests) {
  // Horizontal sweep: frame 1 yawed 25 degrees from its partner 0.
  double prior1[9], good[9];
  Ry(-25 * kDeg, prior1);
  const double shiftLimit = 480 / 5.0;  // pixels across the sweep
  struct Case {
    const char* name;
    double pitch, roll;  // extra motion in the match beyond the priors
    int ring;
    int32_t accept;
  } cases[] = {
      {"consistent", 0, 0, 2, 1},
      {"pitch just inside", std::asin((shiftLimit - 0.5) / kF), 0, 2, 1},
      {"pitch beyond", std::asin((shiftLimit + 0.5) / kF), 0, 2, 0},
      {"roll inside", 0, 14 * kDeg, 2, 1},
      {"roll beyond the direction test", 0, 16 * kDeg, 2, 0},
      {"middle ring: no 30-degree test", 0, 14 * kDeg, 3, 1},
  };
  for (const Case& c : cases) {
    Engine fx(false, kW, kH);
    RSE_MTMMatrixToArray(fx.frames[1].dRotPrior, prior1);
    fx.selects[1].nRing = c.ring;
    double extra[9], p[9], rl[9];
    Rodrigues(1, 0, 0, c.pitch, p);
    Rodrigues(0, 0, 1, c.roll, rl);
    Mul(p, rl, extra);
    // R = extra x prior(0)^T prior(1), carrying frame 1's rays onto frame 0's.
    Mul(extra, prior1, good);
    EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), good, 0, 1), c.accept) << c.name;
  }
  // The 30-degree test beside the middle ring: prior(0) x R must keep its cross-sweep element
  // below sin 30; a partner prior rolled 20 degrees with a match rolled 15 more fails it while
  // the direction test (15 degrees) passes.
  {
    Engine fx(false, kW, kH);
    double r0[9], r15[9], R[9];
    Rodrigues(0, 0, 1, 20 * kDeg, r0);
    Rodrigues(0, 0, 1, 15 * kDeg, r15);
    RSE_MTMMatrixToArray(fx.frames[0].dRotPrior, r0);
    Mul(r0, r15, fx.frames[1].dRotPrior);  // consistent priors
    RSE_MTMMatrixToArray(R, r15);
    EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), R, 0, 1), 0);
    fx.selects[1].nRing = 3;
    EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), R, 0, 1), 1);
  }
  // Vertical sweep: a fifth of the width in integers (1079 / 5 = 215, not 215.8).
  for (double shift : {214.5, 215.5}) {
    Engine fx(true, 1079, 1920);
    double R[9], q[9];
    Ry(std::asin(shift / kF), q);
    Tr(q, R);  // Q = R^-1 turns the axis by `shift` pixels
    EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), R, 0, 1), shift < 215 ? 1 : 0) << shift;
  }
  Engine fx(false, kW, kH);
  const double singular[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), singular, 0, 1), 0);
  EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(nullptr, kId, 0, 1), 0);
  EXPECT_EQ(RSE_GAT_AcceptCandidateRotation(fx.e.get(), kId, 0, 40), 0);
}

TEST(GeometryRotation, SearchPairAndStitchTimeVariant) {
  lumitest::HeapLeakCheck leaks;
  lumitest::LogCapture capture;
  std::mt19937 rng(12);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  // Frame 1 between frames 0 and 2; its pairs with 0 say one rotation, with 2 another.
  double a[9], b[9];
  Ry(-10 * kDeg, a);
  Ry(-14 * kDeg, b);
  for (int i = 0; i < 3; ++i) RSE_GAT_AddImageInfo(gat, nullptr, kW, kH, kF, i, 2, i, kId, kId);
  // Full-frame coordinates: the variant takes them as stored.
  auto fullPairs = [&](const double* partner, const double* own) { return NearExactPairs(partner, own, 0, rng, 1); };
  const GatPairList with0 = fullPairs(kId, a), with2 = fullPairs(kId, b);
  RSE_GAT_AddMatchedFeatureList(gat, 0, 1, 1, kId, nullptr, &with0, nullptr);
  RSE_GAT_AddMatchedFeatureList(gat, 2, 1, 1, kId, nullptr, &with2, nullptr);
  RSE_GAT_AddMatchedFeatureList(gat, 2, 1, 1, kId, nullptr, &with2, nullptr);  // frame 2 listed twice
  int32_t pos = -1;
  EXPECT_EQ(RSE_GAT_SearchPair(gat, &pos, 1, 2), 1);
  EXPECT_EQ(pos, 1);  // the first of the two entries
  EXPECT_EQ(RSE_GAT_SearchPair(gat, &pos, 0, 2), 0);
  EXPECT_EQ(RSE_GAT_SearchPair(gat, &pos, 7, 0), 0);

  std::vector<NprsSelectRecord> sel(RSE_MAX_FRAMES);
  sel[0].nRing = 1, sel[1].nRing = 2, sel[2].nRing = 3;
  double rotations[RSE_MAX_FRAMES][9];
  for (auto& r : rotations) RSE_MTMMatrixIdentity(r);
  Ry(0.3, rotations[1]);
  double R0[9], R[9];
  Ry(-0.1, R0);
  // Mode 1 chooses partners on a higher ring (frame 2), mode 2 on a lower one (frame 0).
  ASSERT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, R, 0, 1, R0, -1), 1);
  EXPECT_LT(AngleBetween(R, b), 0.02 * kDeg);
  ASSERT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, R, 0, 2, R0, -1), 1);
  EXPECT_LT(AngleBetween(R, a), 0.02 * kDeg);
  // With a reference the reference partner is chosen too.
  ASSERT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, R, 0, 1, R0, 0), 1);
  EXPECT_GT(AngleBetween(R, b), 0.1 * kDeg);
  // Nothing chosen: the chained result R0 x rotations[ref]^T x rotations[id].
  ASSERT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, R, 0, 5, R0, 0), 1);
  double expect[9];
  Mul(R0, rotations[1], expect);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], expect[k], 1e-15);
  // ... which needs a reference: with -1 nothing is written.
  double keep[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, keep, 0, 5, R0, -1), 0);
  for (double x : keep) EXPECT_EQ(x, 7.0);
  // Every allocation failing: 0, nothing leaked.
  for (long k = 1; k <= 4; ++k) {
    MMemTestFailAt(nullptr, k, 0);
    EXPECT_EQ(RSE_GAT_CalcGloableRotation_PartialImg(gat, sel.data(), rotations, 1, keep, 0, 1, R0, -1), 0);
    MMemTestFailAt(nullptr, 0, 0);
  }
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

TEST(GeometryRotation, NeighbourRepairWeightsThePredecessor) {
  Engine fx(false, kW, kH);
  // Frames 2 and 4 predict frame 3 differently; with frame 2 (the predecessor) weighted 4 or 5
  // the repaired rotation lies nearer its prediction.
  double p2[9], p4[9];
  Ry(-0.5, fx.frames[2].dRotGlobal);
  Ry(-1.05, fx.frames[4].dRotGlobal);
  Ry(-0.75, fx.frames[3].dRotGlobal);
  Ry(-0.5, p2);
  Ry(-1.0, p4);
  (void)p2, (void)p4;
  const int32_t listA[2] = {2, 4};
  GAT_ModifyMXFASTFAIL(fx.e.get(), 3, listA, 2, nullptr, 0);
  // Predictions: frame 2 gives Ry(-0.5), frame 4 Ry(-1.05) (priors are identities).
  double m2[9], m4[9];
  Ry(-0.5, m2);
  Ry(-1.05, m4);
  const double* r = fx.frames[3].dRotGlobal;
  EXPECT_LT(AngleBetween(r, m2), AngleBetween(r, m4));
  EXPECT_NEAR(Det(r), 1.0, 1e-9);
  // The weighted mean of the yaw angles: 4 x (-0.5) and 1 x (-1.05), about -0.61.
  EXPECT_NEAR(std::atan2(r[2], r[0]), -0.61, 0.02);

  // No list at all: the predecessor alone (weight 8) decides.
  Ry(-0.9, fx.frames[3].dRotGlobal);
  GAT_ModifyMXFASTFAIL(fx.e.get(), 3, nullptr, 0, nullptr, 0);
  EXPECT_LT(AngleBetween(fx.frames[3].dRotGlobal, m2), 1e-9);
  // Frame 0 without lists has nothing to predict from and stays.
  Ry(-0.2, fx.frames[0].dRotGlobal);
  double before[9];
  RSE_MTMMatrixToArray(before, fx.frames[0].dRotGlobal);
  GAT_ModifyMXFASTFAIL(fx.e.get(), 0, nullptr, 0, nullptr, 0);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(fx.frames[0].dRotGlobal[k], before[k]);
}

TEST(GeometryRotation, RotationDumpWritesOnlyWhileTheSwitchIsOn) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rotdump.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(buf.data()), 0);
  ASSERT_EQ(mkdir("d:", 0700), 0);
  ASSERT_EQ(mkdir("d:/temp", 0700), 0);
  Engine fx(false, kW, kH);
  g_bDumpImage = 0;
  EXPECT_EQ(RSE_GAT_ScanRotate2Txt(fx.e.get(), 2), 0);
  EXPECT_FALSE(std::ifstream("d:/temp/3D_Coordinate_est.txt").good());
  g_bDumpImage = 1;
  EXPECT_EQ(RSE_GAT_ScanRotate2Txt(fx.e.get(), 2), 0);
  g_bDumpImage = 0;
  std::ifstream est("d:/temp/3D_Coordinate_est.txt"), gyro("d:/temp/3D_Coordinate_gyro.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(est, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 12u);
  // Corner (-w, -h, -f) of an identity rotation, normalised.
  const double len = std::sqrt(320.0 * 320 + 240.0 * 240 + kF * kF);
  char expect[64];
  std::snprintf(expect, sizeof expect, "%f, %f, %f", -320 / len, -240 / len, -kF / len);
  EXPECT_EQ(lines[0], expect);
  int gyroLines = 0;
  for (std::string l; std::getline(gyro, l);) ++gyroLines;
  EXPECT_EQ(gyroLines, 12);
  struct stat st {};
  ASSERT_EQ(stat("d:/temp/3D_Coordinate_est.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(std::system(("rm -rf '" + std::string(buf.data()) + "'").c_str()), 0);
}

}  // namespace
