// Detection through the public calls: drawn two-tone squares found with the synthetic
// tables at their place, size and turn; nothing on noise or with reject-all tables; no
// stale faces on any early return; creation and detection under failing allocations; the
// output stage's codes and squares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "face_scene.h"
#include "mem_checks.h"
#include "test_image.h"

namespace {

using namespace facetest;
using lumitest::ManagedBlock;
using lumitest::TestImage;

// A found face matches a drawn square when they overlap by IoU 0.4 or more, or when the
// face's centre lies inside the square with a size ratio of 0.6 to 1.7.
bool matches(const Found& f, const Square& s) {
  if (iou(f, s) >= 0.4) return true;
  const double cx = (f.l + f.r + 1) / 2.0, cy = (f.t + f.b + 1) / 2.0;
  const double ratio = double(f.r + 1 - f.l) / s.side;
  return cx >= s.x && cx < s.x + s.side && cy >= s.y && cy < s.y + s.side && ratio >= 0.6 && ratio <= 1.7;
}

class Engine {
 public:
  Engine(MemHandle mem, int mode, int scale = 24, int maxFaces = 8) : mem_(mem) {
    EXPECT_EQ(0, NFD_InitialFaceEngine(mem, &h_, mode, scale, maxFaces));
  }
  ~Engine() {
    if (h_) {
      EXPECT_EQ(0, NFD_UninitialFaceEngine(mem_, h_));
    }
  }
  FaceEngineHandle get() const { return h_; }
  FaceEngineRecord* record() const { return static_cast<FaceEngine*>(h_)->record; }
  int32_t detect(ImageMatrix* m, FaceResult* r) { return NFD_StillImageFaceDetection(mem_, h_, m, r, 0, 0, 0, 0); }

 private:
  MemHandle mem_;
  FaceEngineHandle h_ = nullptr;
};

TEST(FaceDetectScene, EachPatternFoundOnceWithItsTurn) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  struct Case {
    Square s;
    int mode, code;
  } cases[] = {
      {{200, 150, 100, 1}, 8, 1}, {{400, 300, 60, 1}, 8, 1}, {{100, 100, 160, 1}, 8, 1},
      {{300, 200, 40, 1}, 8, 1},  {{200, 150, 100, 1}, 3, 1}, {{200, 150, 100, 1}, 7, 1},
      {{200, 150, 100, 1}, 2, 1}, {{200, 150, 100, 2}, 8, 2}, {{500, 100, 60, 2}, 8, 2},
      {{200, 150, 100, 4}, 6, 4}, {{200, 150, 100, 3}, 5, 3}, {{50, 300, 60, 3}, 5, 3},
      {{200, 150, 100, 2}, 4, 2}, {{200, 150, 100, 2}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "square " << c.s.x << "," << c.s.y << " side " << c.s.side << " turn "
                                    << c.s.rotation << " mode " << c.mode);
    Engine e(mem, c.mode);
    Scene scene(640, 480);
    scene.draw(c.s);
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    const std::vector<Found> got = f.list();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.code, got[0].code);
    EXPECT_TRUE(matches(got[0], c.s)) << got[0].l << " " << got[0].t << " " << got[0].r << " " << got[0].b;
    // The square is centred on the drawn one within a fifth of its side.
    EXPECT_NEAR((got[0].l + got[0].r + 1) / 2.0, c.s.x + c.s.side / 2.0, c.s.side / 5.0 + 2);
    EXPECT_NEAR((got[0].t + got[0].b + 1) / 2.0, c.s.y + c.s.side / 2.0, c.s.side / 5.0 + 2);
  }
}

// A bright-left square on noise is no face, but the one-feature scan table groups many hits on
// it. Confirming groups of three hits reports it; verifying every new face (the built-in
// frontal verification table, or a reject-all one without opencv-data) drops it.
TEST(FaceDetectConfirmation, GroupedHitsOnAFaceFreeTextureNeedTheVerification) {
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  SparseStage st = sparse_fixture_stage();
  st.weak[0].lut = step_lut(42, -1000, 1000);
  const std::vector<uint8_t> scan = sparse_table(std::vector<SparseStage>(4, st));
  set.table[5] = FaceModelTable{scan.data(), static_cast<int32_t>(scan.size())};
  RejectAllScans others;
  others.apply(&set);
  NFD_TestSetModelTables(&set);
  ManagedBlock mem(24 << 20);
  const Square sq{200, 150, 100, 1};
  struct Case {
    int32_t rule, mode;
    size_t faces;
  } cases[] = {{FD_CONFIRM_GROUPS, 8, 1}, {FD_CONFIRM_VERIFY, 8, 0}, {FD_CONFIRM_GROUPS, 7, 1}, {FD_CONFIRM_VERIFY, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rule " << c.rule << " mode " << c.mode);
    ConfirmationScope rule(c.rule);
    Engine e(mem, c.mode);
    EXPECT_EQ(c.rule == FD_CONFIRM_GROUPS, e.record()->confirmGroups);
    Scene scene(640, 480);
    scene.draw(sq);
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    const std::vector<Found> got = f.list();
    ASSERT_EQ(c.faces, got.size());
    if (c.faces) {
      EXPECT_TRUE(matches(got[0], sq));
    }
  }
  NFD_TestSetModelTables(nullptr);
  EXPECT_EQ(FD_CONFIRM_VERIFY, NFD_TestGetConfirmation());
}

// Large decoys that the scan groups and the verification drops come at the coarse levels,
// before a small face: the dropped entries must not use up the face limit. The decoys are
// bright-top squares, which a yaw scan table made for them takes and the yaw verification
// (rejecting every window) drops; the face is the upright pattern of the synthetic tables.
// Upright searches only: a search of the four turns takes the decoys for turned faces.
TEST(FaceDetectScene, RejectedLargeDecoysLeaveTheFaceLimitToASmallFace) {
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  SparseStage st = sparse_fixture_stage();
  st.weak[0].lut = step_lut(42, -1000, 1000);
  const std::vector<uint8_t> scan = sparse_table(std::vector<SparseStage>(4, st));
  const std::vector<uint8_t> haar = haar_table({haar_fixture_stage()});
  SparseStage top = st;
  top.weak[0].granules = {granule(6, 2, 3), granule(6, 10, 3)};
  const std::vector<uint8_t> yaw = sparse_table(std::vector<SparseStage>(3, top));
  const std::vector<uint8_t> yawMirror = sparse_table(std::vector<SparseStage>(3, top), true);
  const HaarStage none{0, {HaarWeak{0, {{0, 0, 2, 2}, {0, 0, 1, 2}, {0, 0, 0, 0}}, 0, 0, std::vector<int16_t>(48, 0)}}};
  const std::vector<uint8_t> haarNone = haar_table({none}), haarNoneMirror = haar_table({none}, true);
  RejectAllScans others;
  others.apply(&set);
  set.table[0] = FaceModelTable{haar.data(), static_cast<int32_t>(haar.size())};
  set.table[1] = FaceModelTable{haarNone.data(), static_cast<int32_t>(haarNone.size())};
  set.table[2] = FaceModelTable{haarNoneMirror.data(), static_cast<int32_t>(haarNoneMirror.size())};
  set.table[5] = FaceModelTable{scan.data(), static_cast<int32_t>(scan.size())};
  set.table[6] = FaceModelTable{yaw.data(), static_cast<int32_t>(yaw.size())};
  set.table[7] = FaceModelTable{yawMirror.data(), static_cast<int32_t>(yawMirror.size())};
  NFD_TestSetModelTables(&set);
  ManagedBlock mem(24 << 20);
  const Square decoys[] = {{20, 20, 120, 3}, {240, 20, 120, 3}, {460, 20, 120, 3}, {20, 300, 120, 3}};
  const Square face{400, 360, 40, 1};
  struct Case {
    int mode, maxFaces;
    bool withDecoys;
  } cases[] = {{7, 2, false}, {7, 2, true}, {7, 1, true}, {3, 4, true}, {7, 8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " max faces " << c.maxFaces << " decoys " << c.withDecoys);
    Engine e(mem, c.mode, 24, c.maxFaces);
    Scene scene(640, 480);
    if (c.withDecoys)
      for (const Square& d : decoys) scene.draw(d);
    scene.draw(face);
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    const std::vector<Found> got = f.list();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(matches(got[0], face)) << got[0].l << " " << got[0].t << " " << got[0].r << " " << got[0].b;
  }
  NFD_TestSetModelTables(nullptr);
}

TEST(FaceDetectScene, SeveralPatternsAndTheOutputPriority) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  const Square big{80, 120, 120, 1}, small{420, 200, 60, 1}, centre{300, 220, 50, 1};
  Scene scene(640, 480);
  for (const Square& s : {big, small, centre}) scene.draw(s);
  {
    Engine e(mem, 8);
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    const std::vector<Found> got = f.list();
    ASSERT_EQ(3u, got.size());
    for (const Square& s : {big, small, centre})
      EXPECT_EQ(1, std::count_if(got.begin(), got.end(), [&](const Found& x) { return matches(x, s) && x.code == 1; }));
  }
  // One face reported: the largest with priority 2 (larger faces are also found first); among
  // equal ones found on the same level, the one nearest the centre with priority 1.
  {
    Engine e(mem, 8, 24, 1);
    EXPECT_EQ(0, NFD_SetFaceOutPriority(e.get(), 2));
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    ASSERT_EQ(1, f.get()->nCount);
    EXPECT_TRUE(matches(f.list()[0], big));
  }
  const Square a{60, 60, 60, 1}, b{290, 210, 60, 1}, c{520, 360, 60, 1};
  Scene equal(640, 480);
  for (const Square& s : {a, b, c}) equal.draw(s);
  for (int32_t priority : {1, 0}) {
    Engine e(mem, 8, 24, 1);
    EXPECT_EQ(0, NFD_SetFaceOutPriority(e.get(), priority));
    Faces f;
    ASSERT_EQ(0, e.detect(equal.get(), f.get()));
    ASSERT_EQ(1, f.get()->nCount);
    const Found got = f.list()[0];
    if (priority == 1)
      EXPECT_TRUE(matches(got, b));
    else
      EXPECT_TRUE(matches(got, a) || matches(got, b) || matches(got, c));
  }
}

TEST(FaceDetectScene, NoiseAndRejectAllTablesGiveNothing) {
  ManagedBlock mem(24 << 20);
  Scene noise(640, 480, 11);
  Scene pattern(640, 480, 3);
  pattern.draw({200, 150, 100, 1});
  Faces f;
  {
    SyntheticTables tables;
    for (int mode : {8, 3, 2}) {
      Engine e(mem, mode);
      EXPECT_EQ(0, e.detect(noise.get(), f.get()));
      EXPECT_EQ(0, f.get()->nCount) << mode;
    }
  }
  // Reject-all tables (one zero-scoring weak classifier per stage) give nothing.
  const SparseStage none{0, {SparseWeak{0, {granule(0, 0, 0), granule(1, 0, 0)}, 0, 0, std::vector<int16_t>(48, 0)}}};
  const std::vector<uint8_t> scan = sparse_table(std::vector<SparseStage>(4, none));
  const std::vector<uint8_t> mirror = sparse_table(std::vector<SparseStage>(4, none), true);
  HaarStage stop = haar_fixture_stage();
  stop.weak[0].lut.assign(48, 0);
  const std::vector<uint8_t> haar = haar_table({stop}), haarMirror = haar_table({stop}, true);
  FaceModelTableSet set;
  for (int k = 0; k < 10; ++k) {
    const bool mirrored = k == 2 || k == 4 || k == 7 || k == 9;
    const std::vector<uint8_t>& t = k < 5 ? (mirrored ? haarMirror : haar) : (mirrored ? mirror : scan);
    set.table[k] = FaceModelTable{t.data(), static_cast<int32_t>(t.size())};
  }
  NFD_TestSetModelTables(&set);
  for (int mode : {8, 3}) {
    Engine e(mem, mode);
    EXPECT_EQ(0, e.detect(pattern.get(), f.get()));
    EXPECT_EQ(0, f.get()->nCount) << mode;
  }
  NFD_TestSetModelTables(nullptr);
}

TEST(FaceDetectApi, NoEarlyReturnReportsTheFacesOfAnEarlierImage) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  Engine e(mem, 8);
  Scene scene(640, 480);
  scene.draw({200, 150, 100, 1});
  uint8_t spare[64 * 64 * 3] = {};
  struct Case {
    const char* name;
    uint32_t format;
    int32_t w, h;
    int nullPlane;  // -1 none
    int32_t code;
  } cases[] = {
      {"8 x 64: beyond 7:1", PIXFMT_NV21, 8, 64, -1, 0},
      {"64 x 8: beyond 7:1", PIXFMT_NV21, 64, 8, -1, 0},
      {"unsupported YVYU", PIXFMT_YVYU, 64, 64, -1, 2},
      {"grey is not supported", PIXFMT_GRAY, 64, 64, -1, 2},
      {"0 x 0", PIXFMT_NV21, 0, 0, -1, 0},
      {"1 x 1 rounds to 0", PIXFMT_NV21, 1, 1, -1, 0},
      {"2 x 2 I420", PIXFMT_I420, 2, 2, -1, 0},
      {"2 x 2 NV21", PIXFMT_NV21, 2, 2, -1, 0},
      {"2-wide YUYV", PIXFMT_YUYV, 2, 16, -1, 0},
      {"null luma", PIXFMT_NV21, 64, 64, 0, 2},
      {"null chroma", PIXFMT_NV21, 64, 64, 1, 2},
      {"null V plane", PIXFMT_I420, 64, 64, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faces f;
    ASSERT_EQ(0, e.detect(scene.get(), f.get()));
    ASSERT_EQ(1, f.get()->nCount);
    if (c.w < 4 || c.h < 4) {
      // Tiny images in exactly their own bytes (with guards behind them).
      TestImage img(c.format, c.w, c.h);
      img.FillRandom(5);
      EXPECT_EQ(c.code, e.detect(img.get(), f.get()));
      EXPECT_TRUE(img.GuardsIntact());
    } else {
      ImageMatrix m{};
      m.format = c.format;
      m.width = c.w;
      m.height = c.h;
      for (int k = 0; k < 3; ++k) {
        m.plane[k] = spare;
        m.pitch[k] = c.format == PIXFMT_YUYV || c.format == PIXFMT_YVYU ? 2 * c.w : c.w;
      }
      if (c.nullPlane >= 0) m.plane[c.nullPlane] = nullptr;
      EXPECT_EQ(c.code, e.detect(&m, f.get()));
    }
    EXPECT_EQ(0, f.get()->nCount);
  }
  // A luma pitch shorter than a row is refused too.
  Faces f;
  ImageMatrix shortPitch = scene.copy();
  shortPitch.pitch[0] = 100;
  EXPECT_EQ(2, e.detect(&shortPitch, f.get()));
  EXPECT_EQ(0, f.get()->nCount);
  // Null arguments.
  EXPECT_EQ(2, NFD_StillImageFaceDetection(mem, nullptr, scene.get(), f.get(), 0, 0, 0, 0));
  EXPECT_EQ(2, NFD_StillImageFaceDetection(mem, e.get(), nullptr, f.get(), 0, 0, 0, 0));
  EXPECT_EQ(2, NFD_StillImageFaceDetection(mem, e.get(), scene.get(), nullptr, 0, 0, 0, 0));
  FaceEngine empty{nullptr, nullptr, nullptr};
  EXPECT_EQ(2, NFD_StillImageFaceDetection(mem, &empty, scene.get(), f.get(), 0, 0, 0, 0));
}

// Planar 3-plane chroma is read with U's pitch for both planes: a V plane laid out with a
// shorter pitch of its own is refused before anything is read.
TEST(FaceDetectApi, AVPitchShorterThanUsIsRefused) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  Engine e(mem, 8);
  struct Case {
    uint32_t format;
    int32_t vPitch;  // -1: V in a tight block of its own (pitch below U's padded one)
    int32_t code;
  } cases[] = {
      {PIXFMT_I420, -1, 2}, {PIXFMT_I422H, -1, 2}, {PIXFMT_I420, 0, 0},
      {PIXFMT_I420, 40, 0}, {PIXFMT_I422H, 40, 0}, {PIXFMT_I420, 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << std::dec << " V pitch " << c.vPitch);
    TestImage padded(c.format, 64, 64, 8);  // U pitch 40
    TestImage tight(c.format, 64, 64);      // V pitch 32, in exactly 32-byte rows
    padded.FillRandom(3);
    tight.FillRandom(4);
    ImageMatrix m = *padded.get();
    ASSERT_EQ(m.pitch[1], 40);
    if (c.vPitch < 0) {
      m.plane[2] = tight.get()->plane[2];
      m.pitch[2] = tight.get()->pitch[2];
    } else {
      m.pitch[2] = c.vPitch;
    }
    Faces f;
    f.get()->nCount = 3;
    EXPECT_EQ(c.code, e.detect(&m, f.get()));
    EXPECT_EQ(0, f.get()->nCount);
    EXPECT_TRUE(padded.GuardsIntact());
    EXPECT_TRUE(tight.GuardsIntact());
  }
}

TEST(FaceDetectApi, OddSizesAreRoundedInTheCallersRecord) {
  ManagedBlock mem(24 << 20);
  Engine e(mem, 8);
  struct Case {
    int32_t w, h, W, H;
    float f;
  } cases[] = {{641, 481, 480, 360, 640.0f / 480.0f}, {960, 720, 480, 360, 2.0f}, {301, 199, 300, 198, 1.0f},
               {8, 64, 8, 64, 1.0f}};
  for (const Case& c : cases) {
    Scene scene(c.w, c.h);
    Faces f;
    EXPECT_EQ(0, e.detect(scene.get(), f.get()));
    EXPECT_EQ(c.w & ~1, scene.get()->width);
    EXPECT_EQ(c.h & ~1, scene.get()->height);
    if (c.w * 7 >= c.h && c.h * 7 >= c.w) {
      EXPECT_EQ(c.W, e.record()->W) << c.w;
      EXPECT_EQ(c.H, e.record()->H) << c.w;
      EXPECT_FLOAT_EQ(c.f, e.record()->inputFactor) << c.w;
    }
    EXPECT_EQ(0, f.get()->nCount);
  }
}

TEST(FaceDetectApi, CreationArgumentsModesAndVersion) {
  ManagedBlock mem(24 << 20);
  FaceEngineHandle h = reinterpret_cast<FaceEngineHandle>(0x1234);
  EXPECT_EQ(2, NFD_InitialFaceEngine(mem, &h, 8, 24, 0));
  EXPECT_EQ(2, NFD_InitialFaceEngine(mem, &h, 8, 1, 8));
  EXPECT_EQ(2, NFD_InitialFaceEngine(mem, &h, 8, 26, 8));
  EXPECT_EQ(reinterpret_cast<FaceEngineHandle>(0x1234), h);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
  for (int mode : {0, 1, 10, 2, 5, 9}) {
    Engine e(mem, mode, 2, 1);
    ASSERT_NE(e.get(), nullptr);
    EXPECT_EQ(mode < 2 || mode > 9 ? 2 : mode, e.record()->mode);
    EXPECT_EQ(1, e.record()->maxFaces);
  }
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, nullptr));
  EXPECT_EQ(2, NFD_SetFaceOutPriority(nullptr, 1));
  FaceEngine empty{nullptr, nullptr, nullptr};
  EXPECT_EQ(2, NFD_SetFaceOutPriority(&empty, 1));
  {
    Engine e(mem, 8, 2, 1);
    struct Case {
      int32_t in, stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {0x7fffffff, 0}};
    for (const Case& c : cases) {
      EXPECT_EQ(0, NFD_SetFaceOutPriority(e.get(), c.in));
      EXPECT_EQ(c.stored, e.record()->priority) << c.in;
    }
  }
  const FaceDetectorVersion* v = Norvell_Face_Detection_GetVersion();
  ASSERT_EQ(v, &pfnfFD_Version);
  EXPECT_EQ(3, v->codebase);
  EXPECT_EQ(0, v->major);
  EXPECT_EQ(0, v->minor);
  EXPECT_EQ(77, v->build);
  EXPECT_STREQ("Norvell_FaceDetection_3.0.0.77", v->version);
  EXPECT_STREQ("08/12/2014", v->date);
  EXPECT_NE(nullptr, v->notice);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

// The stitch engine makes its engine (mode 8, scale 24, 8 faces) in a private manager of
// 0x700000 bytes; it and a detection of a full frame fit there.
TEST(FaceDetectApi, TheStitchEnginesEngineFitsItsManager) {
  SyntheticTables tables;
  ManagedBlock mem(0x700000);
  Engine e(mem, 8, 24, 8);
  ASSERT_NE(nullptr, e.get());
  Scene scene(640, 480);
  scene.draw({200, 150, 100, 1});
  Faces f;
  EXPECT_EQ(0, e.detect(scene.get(), f.get()));
  EXPECT_EQ(1, f.get()->nCount);
}

TEST(FaceDetectApi, EveryFailingAllocationOfCreationLeavesNothing) {
  ManagedBlock mem(24 << 20);
  int codes[5] = {};
  for (long n = 1; n < 1000; ++n) {
    const long live = MMemTestLiveBlocks(mem);
    MMemTestResetAllocCount(mem);
    MMemTestFailAt(mem, n, 0);
    FaceEngineHandle h = nullptr;
    const int32_t rc = NFD_InitialFaceEngine(mem, &h, 8, 24, 8);
    const long made = MMemTestAllocCount(mem);
    MMemTestFailAt(mem, 0, 0);
    if (made < n) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
      break;
    }
    ASSERT_TRUE(rc == 1 || rc == 4) << n << " " << rc;
    ++codes[rc];
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(live, MMemTestLiveBlocks(mem)) << n;
  }
  EXPECT_GT(codes[1], 0);  // failures inside a table loader
  EXPECT_GT(codes[4], 0);  // record, lists, arena, handle
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
  // A table that does not walk to its size is refused with 1.
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  std::vector<uint8_t> broken(set.table[5].data, set.table[5].data + set.table[5].size);
  broken[4] = 9;  // stage count
  set.table[5].data = broken.data();
  NFD_TestSetModelTables(&set);
  FaceEngineHandle h = nullptr;
  EXPECT_EQ(1, NFD_InitialFaceEngine(mem, &h, 8, 24, 8));
  NFD_TestSetModelTables(nullptr);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

TEST(FaceDetectApi, EveryFailingAllocationOfADetectionLeaksNothing) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  Engine e(mem, 8);
  Scene scene(640, 480);
  scene.draw({200, 150, 100, 1});
  scene.draw({420, 260, 60, 2});
  Faces f;
  int failures = 0;
  for (long n = 1; n < 100000; ++n) {
    const long live = MMemTestLiveBlocks(mem);
    MMemTestResetAllocCount(mem);
    MMemTestFailAt(mem, n, 0);
    const int32_t rc = e.detect(scene.get(), f.get());
    const long made = MMemTestAllocCount(mem);
    MMemTestFailAt(mem, 0, 0);
    EXPECT_EQ(live, MMemTestLiveBlocks(mem)) << n;
    if (made < n) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(1, f.get()->nCount);
      break;
    }
    ++failures;
    ASSERT_TRUE(rc == 0 || rc == 4) << n;
    if (rc == 4) {
      EXPECT_EQ(0, f.get()->nCount) << n;
    }
    EXPECT_LE(f.get()->nCount, 2) << n;
  }
  EXPECT_GT(failures, 10);
}

// A scan table that passes every window up to a late stage carries every position from
// level to level and rotation to rotation; what does not fit the position block is dropped,
// never written past it.
TEST(FaceDetectApi, PositionsBeyondTheBlockAreDroppedNotWritten) {
  std::vector<SparseStage> stages(8, sparse_fixture_stage());
  for (int k = 0; k < 8; ++k) {
    stages[k].threshold = k < 6 ? -5000 : 0;  // stage 6 rejects: deep enough to be carried
    stages[k].weak[0].lut = step_lut(0, 0, 0);
  }
  const std::vector<uint8_t> scan = sparse_table(stages);
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  set.table[5] = FaceModelTable{scan.data(), static_cast<int32_t>(scan.size())};
  const RejectAllScans others;
  others.apply(&set);
  NFD_TestSetModelTables(&set);
  fpnf_TestSetArenaCanaries(1);
  ManagedBlock mem(24 << 20);
  {
    Engine e(mem, 8);
    fpnf_TestSetArenaCanaries(0);
    Scene scene(480, 360);
    Faces f;
    EXPECT_EQ(0, e.detect(scene.get(), f.get()));
    EXPECT_EQ(0, fpnf_TestCheckArena(e.record()->arena));
    EXPECT_GT(e.record()->positionsDropped, 0);
  }
  fpnf_TestSetArenaCanaries(0);
  NFD_TestSetModelTables(nullptr);
}

// Small scales: levels (with their frame) wider than the level images are skipped.
TEST(FaceDetectApi, LevelsLargerThanTheImagesAreSkipped) {
  SyntheticTables tables;
  fpnf_TestSetArenaCanaries(1);
  ManagedBlock mem(24 << 20);
  {
    Engine e(mem, 8, 8, 8);
    fpnf_TestSetArenaCanaries(0);
    struct Case {
      int32_t w, h;
    } cases[] = {{140, 20}, {20, 140}, {160, 22}, {40, 40}, {160, 160}};
    for (const Case& c : cases) {
      Scene scene(c.w, c.h);
      Faces f;
      EXPECT_EQ(0, e.detect(scene.get(), f.get()));
      EXPECT_EQ(0, fpnf_TestCheckArena(e.record()->arena)) << c.w << "x" << c.h;
    }
  }
  fpnf_TestSetArenaCanaries(0);
}

// The output stage on a hand-made list: upright and unknown views are squared about their
// centre without a second clamp, roll views keep their clamped rectangle.
TEST(FaceDetectOutput, CodesAndSquaresOfEveryView) {
  FaceEngineRecord rec{};
  rec.W = 200;
  rec.H = 100;
  rec.outputCap = 20;
  struct Case {
    int32_t view;
    FaceRect in;
    int32_t code;
    FaceRect out;
  } cases[] = {
      {15, {10, 10, 49, 49}, 1, {10, 10, 50, 50}},     // frontal, rotation 1; width 40: half 20
      {17, {10, 10, 49, 49}, 1, {10, 10, 50, 50}},     // yaw +60
      {18, {10, 10, 49, 49}, 1, {10, 10, 50, 50}},     // yaw -60
      {19, {10, 10, 49, 49}, 5, {10, 10, 49, 49}},     // roll +30
      {20, {-5, 10, 49, 120}, 12, {0, 10, 49, 99}},    // roll -30, clamped
      {31, {0, 0, 29, 29}, 2, {0, 0, 30, 30}},         // rotation 2
      {35, {0, 0, 29, 29}, 7, {0, 0, 29, 29}},
      {36, {0, 0, 29, 29}, 6, {0, 0, 29, 29}},
      {47, {0, 0, 29, 29}, 3, {0, 0, 30, 30}},
      {51, {0, 0, 29, 29}, 11, {0, 0, 29, 29}},
      {52, {0, 0, 29, 29}, 10, {0, 0, 29, 29}},
      {63, {0, 0, 29, 29}, 4, {0, 0, 30, 30}},
      {67, {0, 0, 29, 29}, 9, {0, 0, 29, 29}},
      {68, {0, 0, 29, 29}, 8, {0, 0, 29, 29}},
      {16, {0, 0, 29, 29}, 0, {0, 0, 30, 30}},          // an ungrouped small-face hit
      {170, {150, 60, 199, 99}, 0, {150, 55, 200, 105}},  // at the border: one past after squaring
  };
  const int n = sizeof(cases) / sizeof(cases[0]);
  std::vector<int32_t> state(n, 1), confirmed(n, 1), view(n);
  std::vector<FaceRect> rects(n);
  for (int i = 0; i < n; ++i) {
    view[i] = cases[i].view;
    rects[i] = cases[i].in;
  }
  DetectedFaceList list{n, rects.data(), state.data(), confirmed.data(), view.data()};
  std::vector<int32_t> outRects(4 * n), codes(n);
  FaceResult out{outRects.data(), 0, codes.data()};
  fpnf_nfFDExpSmooth(&out, &list, &rec);
  ASSERT_EQ(n, out.nCount);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].view);
    EXPECT_EQ(2, state[i]);
    EXPECT_EQ(cases[i].code, codes[i]);
    EXPECT_EQ(cases[i].out.left, outRects[4 * i]);
    EXPECT_EQ(cases[i].out.top, outRects[4 * i + 1]);
    EXPECT_EQ(cases[i].out.right, outRects[4 * i + 2]);
    EXPECT_EQ(cases[i].out.bottom, outRects[4 * i + 3]);
  }
  rec.outputCap = 3;
  fpnf_nfFDExpSmooth(&out, &list, &rec);
  EXPECT_EQ(3, out.nCount);
}

}  // namespace
