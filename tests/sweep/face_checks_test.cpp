#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "../facedetect/face_scene.h"
#include "lumi_face.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"
#include "test_image.h"

using lumitest::HeapLeakCheck;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

using Face = std::array<int32_t, 4>;  // left, top, right, bottom (inclusive)

// Stands in for the face detector: fills the list with the faces it is given (at most its
// maximum of 5) and returns its code; like the real one it rounds the record's sizes to even.
struct FakeDetector {
  std::vector<Face> faces;
  int32_t code = 0;
  int calls = 0;
  int32_t seenWidth = 0, seenHeight = 0;
  static int32_t Detect(void* user, MemHandle, FaceEngineHandle engine, ImageMatrix* image, FaceResult* list) {
    auto* d = static_cast<FakeDetector*>(user);
    ++d->calls;
    EXPECT_NE(engine, nullptr);
    image->width &= ~1;
    image->height &= ~1;
    d->seenWidth = image->width;
    d->seenHeight = image->height;
    const int32_t n = d->faces.size() < 5 ? static_cast<int32_t>(d->faces.size()) : 5;
    for (int32_t k = 0; k < n; ++k) {
      for (int i = 0; i < 4; ++i) list->pRects[4 * k + i] = d->faces[k][i];
      list->pCodes[k] = 1;
    }
    list->nCount = n;
    return d->code;
  }
};

class FaceChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&record_, 0, sizeof(record_));
    record_.memHandle = record_.outlineMemHandle = block_.handle();
    record_.faceEngine = &engineToken_;
    record_.firstMarker = record_.secondMarker = -1;
    NLS_TestSetFaceDetector(&FakeDetector::Detect, &detector_);
  }
  void TearDown() override {
    NLS_TestSetFaceDetector(nullptr, nullptr);
    EXPECT_EQ(nullptr, record_.firstFaces.pRects);
    EXPECT_EQ(nullptr, record_.firstFaces.pCodes);
    EXPECT_EQ(nullptr, record_.secondFaces.pRects);
    EXPECT_EQ(0, MMemTestLiveBlocks(block_.handle()));
  }
  HeapLeakCheck leaks_;
  ManagedBlock block_{1 << 16};
  int engineToken_ = 0;
  FaceCheckParameter record_;
  FakeDetector detector_;
};

TEST_F(FaceChecks, SizeAndBorderOfEveryFaceInListOrder) {
  struct Case {
    int32_t orientation, w, h;
    std::vector<Face> faces;
    int32_t expected;
  } cases[] = {
      // 640 wide: margin 32, limit 15 x 640 / 32 = 300 (wider than it fails).
      {2, 640, 480, {{100, 50, 400, 150}}, 0},
      {2, 640, 480, {{100, 50, 401, 150}}, 0x8040},
      {2, 640, 480, {{20, 50, 200, 150}}, 0x8080},
      {2, 640, 480, {{32, 0, 608, 479}}, 0x8040},
      {2, 640, 480, {{32, 0, 300, 479}}, 0},    // edges on the margins, face height not tested
      {2, 640, 480, {{33, 0, 609, 70}}, 0x8040},
      {2, 640, 480, {{400, 0, 609, 70}}, 0x8080},
      {2, 640, 480, {{100, 50, 300, 150}, {500, 50, 620, 150}}, 0x8080},  // the second face decides
      {2, 640, 480, {{10, 50, 100, 150}, {0, 0, 639, 479}}, 0x8080},      // the first failure ends it
      // 480 high: margin 24, limit 26 x 480 / 32 = 390 (at least that fails).
      {3, 640, 480, {{100, 40, 200, 430}}, 0x8040},
      {3, 640, 480, {{100, 40, 200, 429}}, 0},
      {3, 640, 480, {{0, 24, 639, 400}}, 0},    // widths are not tested across a vertical sweep
      {3, 640, 480, {{0, 100, 639, 456}}, 0},
      {3, 640, 480, {{100, 23, 200, 100}}, 0x8080},
      {3, 640, 480, {{100, 300, 200, 457}}, 0x8080},
      {4, 640, 480, {{0, 0, 639, 479}}, 0},     // no test for another orientation
      {2, 640, 480, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orientation << " face " << (c.faces.empty() ? -1 : c.faces[0][0]) << ","
                                    << (c.faces.empty() ? -1 : c.faces[0][1]) << " n " << c.faces.size());
    TestImage frame(PIXFMT_NV21, c.w, c.h);
    detector_.faces = c.faces;
    EXPECT_EQ(c.expected, NPLS_CheckFirstFace(&record_, frame.get(), c.orientation, 0));
    EXPECT_EQ(static_cast<int32_t>(c.faces.size()), record_.firstFaces.nCount);
    EXPECT_EQ(nullptr, record_.firstFaces.pRects);
  }
}

TEST_F(FaceChecks, DetectorWorksOnACopyOfTheFrameRecord) {
  TestImage frame(PIXFMT_NV21, 641, 481);
  const ImageMatrix before = frame.matrix();
  detector_.faces = {{100, 50, 400, 150}};
  EXPECT_EQ(0, NPLS_CheckFirstFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(640, detector_.seenWidth);
  EXPECT_EQ(0, std::memcmp(&before, frame.get(), sizeof(before)));
  EXPECT_EQ(0, NPLS_CheckSecondFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(0, std::memcmp(&before, frame.get(), sizeof(before)));
  EXPECT_EQ(2, detector_.calls);
}

TEST_F(FaceChecks, FailedOrMissingDetectionMeansNoFaces) {
  TestImage frame(PIXFMT_NV21, 640, 480);
  // A border face found once, then detections that fail: the old count must not be tested
  // against the cleared rectangles (which sit on the corner).
  detector_.faces = {{0, 0, 100, 100}, {0, 0, 100, 100}};
  EXPECT_EQ(0x8080, NPLS_CheckFirstFace(&record_, frame.get(), 2, 0));
  detector_.code = 4;
  EXPECT_EQ(0, NPLS_CheckFirstFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(0, record_.firstFaces.nCount);
  // No face engine: the detector is not even asked.
  detector_.code = 0;
  const int calls = detector_.calls;
  record_.faceEngine = nullptr;
  record_.firstFaces.nCount = 2;
  EXPECT_EQ(0, NPLS_CheckFirstFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(calls, detector_.calls);
  EXPECT_EQ(0, record_.firstFaces.nCount);
  // No hook: the real detector on a real engine, whose built-in tables find nothing.
  NLS_TestSetFaceDetector(nullptr, nullptr);
  ManagedBlock engineBlock(4 << 20);
  FaceEngineHandle engine = nullptr;
  ASSERT_EQ(0, NFD_InitialFaceEngine(engineBlock.handle(), &engine, 8, 2, 5));
  record_.faceEngine = engine;
  record_.firstFaces.nCount = 2;
  EXPECT_EQ(0, NPLS_CheckFirstFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(0, record_.firstFaces.nCount);
  EXPECT_EQ(0, NPLS_CheckSecondFace(&record_, frame.get(), 2, 0));
  EXPECT_EQ(calls, detector_.calls);
  EXPECT_EQ(0, NFD_UninitialFaceEngine(engineBlock.handle(), engine));
  record_.faceEngine = &engineToken_;
}

// The checks on the real detector with the synthetic tables: drawn patterns play the faces.
class FaceChecksOnTheDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&record_, 0, sizeof(record_));
    record_.memHandle = record_.outlineMemHandle = block_.handle();
    record_.firstMarker = record_.secondMarker = -1;
  }
  void Make(int32_t maxFaces) {
    ASSERT_EQ(0, NFD_InitialFaceEngine(block_.handle(), &engine_, 8, 24, maxFaces));
    record_.faceEngine = engine_;
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(0, NFD_UninitialFaceEngine(block_.handle(), engine_));
    }
    EXPECT_EQ(nullptr, record_.firstFaces.pRects);
    EXPECT_EQ(0, MMemTestLiveBlocks(block_.handle()));
  }
  facetest::SyntheticTables tables_;
  HeapLeakCheck leaks_;
  ManagedBlock block_{24 << 20};
  FaceEngineHandle engine_ = nullptr;
  FaceCheckParameter record_;
};

TEST_F(FaceChecksOnTheDetector, PatternAtTheBorderOrInside) {
  Make(5);
  struct Case {
    facetest::Square s;
    int32_t orientation, expected;
  } cases[] = {
      {{4, 180, 100, 1}, 2, 0x8080},   // at the left edge of a horizontal sweep
      {{540, 180, 96, 1}, 2, 0x8080},  // at the right edge
      {{270, 190, 100, 1}, 2, 0},      // well inside
      {{270, 2, 100, 1}, 3, 0x8080},   // at the top of a vertical sweep
      {{270, 190, 100, 1}, 3, 0},
  };
  for (const Case& c : cases) {
    facetest::Scene scene(640, 480);
    scene.draw(c.s);
    EXPECT_EQ(c.expected, NPLS_CheckFirstFace(&record_, scene.get(), c.orientation, 0)) << c.s.x << "," << c.s.y;
    EXPECT_EQ(1, record_.firstFaces.nCount) << c.s.x << "," << c.s.y;
  }
}

// A host engine made for 8 faces sees 7 patterns; the checks' lists of 5 take the first 5.
TEST_F(FaceChecksOnTheDetector, MoreFacesThanTheListsHold) {
  Make(8);
  facetest::Scene scene(640, 480);
  for (int k = 0; k < 7; ++k) scene.draw({60 + 140 * (k % 4), 70 + 200 * (k / 4), 70, 1});
  std::vector<int32_t> rects(4 * 8), codes(8);
  FaceResult all{rects.data(), 0, codes.data()};
  ImageMatrix copy = scene.copy();
  ASSERT_EQ(0, NFD_StillImageFaceDetection(block_.handle(), engine_, &copy, &all, 0, 0, 0, 0));
  EXPECT_EQ(7, all.nCount);
  EXPECT_EQ(0, NPLS_CheckFirstFace(&record_, scene.get(), 2, 0));
  EXPECT_EQ(5, record_.firstFaces.nCount);
  EXPECT_EQ(0, NPLS_CheckSecondFace(&record_, scene.get(), 2, 0));
  EXPECT_EQ(5, record_.secondFaces.nCount);
  // Every failing allocation of a check (the lists, the wide list, the detection) leaves no
  // block behind and never more than 5 faces.
  long n = 1;
  for (; n < 100000; ++n) {
    const long live = MMemTestLiveBlocks(block_.handle());
    MMemTestResetAllocCount(block_.handle());
    MMemTestFailAt(block_.handle(), n, 0);
    const int32_t rc = NPLS_CheckFirstFace(&record_, scene.get(), 2, 0);
    const long made = MMemTestAllocCount(block_.handle());
    MMemTestFailAt(block_.handle(), 0, 0);
    EXPECT_EQ(live, MMemTestLiveBlocks(block_.handle())) << n;
    EXPECT_TRUE(rc == 0 || rc == 4) << n;
    EXPECT_LE(record_.firstFaces.nCount, 5) << n;
    if (made < n) break;
  }
  EXPECT_EQ(5, record_.firstFaces.nCount);
  EXPECT_GT(n, 4);
}

TEST_F(FaceChecks, BadArgumentsAndEveryFailedAllocation) {
  TestImage frame(PIXFMT_NV21, 640, 480);
  EXPECT_EQ(2, NPLS_CheckFirstFace(nullptr, frame.get(), 2, 0));
  EXPECT_EQ(2, NPLS_CheckFirstFace(&record_, nullptr, 2, 0));
  EXPECT_EQ(2, NPLS_CheckSecondFace(nullptr, frame.get(), 2, 0));
  EXPECT_EQ(2, NPLS_CheckSecondFace(&record_, nullptr, 2, 0));
  ImageMatrix empty;
  std::memset(&empty, 0, sizeof(empty));
  empty.format = PIXFMT_NV21;
  empty.width = 640;
  empty.height = 480;
  EXPECT_EQ(2, NPLS_CheckFirstFace(&record_, &empty, 2, 0));  // no pixels to detect on
  EXPECT_EQ(0, detector_.calls);

  detector_.faces = {{100, 50, 300, 150}};
  for (int which = 0; which < 2; ++which) {
    const int n = lumitest::ExpectEveryAllocationFailureClean(
        block_.handle(),
        [&] {
          return which == 0 ? NPLS_CheckFirstFace(&record_, frame.get(), 2, 0)
                            : NPLS_CheckSecondFace(&record_, frame.get(), 2, 0);
        },
        [] {});
    EXPECT_EQ(2, n) << which;  // the two face arrays
  }
}

TEST_F(FaceChecks, MarkersThatDifferTooMuch) {
  TestImage frame(PIXFMT_NV21, 640, 480);  // t = 24
  struct Case {
    int32_t first, second, expected;
  } cases[] = {{-1, -1, 0}, {100, 80, 0x8020}, {80, 100, 0x8020}, {100, 90, 0},
               {24, 10, 0}, {25, 10, 0x8020}, {-1, 30, 0x8020}, {200, 176, 0x8020}, {200, 175, 0x8020},
               {200, 178, 0}};
  int dummyOutline = 0;
  record_.outlineHandle = &dummyOutline;
  for (const Case& c : cases) {
    record_.firstMarker = c.first;
    record_.secondMarker = c.second;
    EXPECT_EQ(c.expected, NPLS_CheckSecondFace(&record_, frame.get(), 2, 0)) << c.first << " " << c.second;
    // The outline step measures nothing: the markers stay.
    EXPECT_EQ(c.first, record_.firstMarker);
    EXPECT_EQ(c.second, record_.secondMarker);
  }
}

TEST_F(FaceChecks, OutlineStepAllocatesForTheFacesAndFreesAgain) {
  TestImage frame(PIXFMT_NV21, 64, 48);
  FaceResult list{};
  int32_t marker = 7;
  int32_t outline[4] = {1, 2, 3, 4};
  int handle = 0;
  EXPECT_EQ(2, NLS_FaceOutLine(nullptr, outline, 2, frame.get(), &list, &marker, block_.handle()));
  EXPECT_EQ(0, NLS_FaceOutLine(&handle, outline, 2, frame.get(), &list, &marker, block_.handle()));
  list.nCount = 3;
  const int n = lumitest::ExpectEveryAllocationFailureClean(
      block_.handle(), [&] { return NLS_FaceOutLine(&handle, outline, 2, frame.get(), &list, &marker, block_.handle()); },
      [] {});
  EXPECT_EQ(2, n);
  EXPECT_EQ(7, marker);
  EXPECT_EQ(1, outline[0]);
}

class FaceChecksOfTheEngine : public sweeptest::EngineFixture {};

// The engine's own record has no face engine: the library makes none, so its checks find
// no faces whatever the detector would say.
TEST_F(FaceChecksOfTheEngine, NoFaceEngineIsMade) {
  Init(0, 0, 240, 0);  // frame count planned from the angles
  FakeDetector detector;
  detector.faces = {{0, 0, 300, 200}};
  NLS_TestSetFaceDetector(&FakeDetector::Detect, &detector);
  TestImage frame(PIXFMT_NV21, 320, 240);
  EXPECT_EQ(nullptr, h_->faceParam->faceEngine);
  EXPECT_EQ(0, NPLS_CheckFirstFace(h_->faceParam, frame.get(), 2, 0));
  EXPECT_EQ(0, NPLS_CheckSecondFace(h_->faceParam, frame.get(), 2, 0));
  EXPECT_EQ(0, detector.calls);
  NLS_TestSetFaceDetector(nullptr, nullptr);
  EXPECT_EQ(0, NLS_Uninit(&h_));
}

}  // namespace
