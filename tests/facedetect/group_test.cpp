// Grouping, association and verification on hand-made candidates.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "face_scene.h"
#include "mem_checks.h"

namespace {

using namespace facetest;
using lumitest::ManagedBlock;

FDCandidate cand(int x, int y, int w, int view = 15, int conf = 5, int nb = 1) { return {conf, view, x, y, w, w, nb}; }

TEST(FaceGrouping, SimilarRectangles) {
  struct Case {
    FDCandidate a, b;
    int32_t similar;
  } cases[] = {
      {cand(0, 0, 40), cand(10, 0, 40), 1},   // centres 10 apart: 10 <= 40 >> 2
      {cand(0, 0, 40), cand(11, 0, 40), 0},
      {cand(0, 0, 40), cand(0, 10, 40), 1},
      {cand(0, 0, 40), cand(0, -11, 40), 0},
      {cand(0, 0, 20), cand(0, 0, 30), 0},    // 30 is not below (3 x 20) >> 1
      {cand(0, 0, 20), cand(0, 0, 29), 1},
      {cand(5, 5, 29), cand(0, 0, 20), 0},    // centres (19, 19) and (10, 10): 9 > 29 >> 2
      {cand(3, 3, 29), cand(0, 0, 20), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.similar, FDIsSimilarRect(&c.a, &c.b)) << c.a.x << "," << c.a.y << " " << c.a.width << " / " << c.b.x
                                                      << "," << c.b.y << " " << c.b.width;
    EXPECT_EQ(c.similar, FDIsSimilarRect(&c.b, &c.a));
  }
}

class SeqFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = fpnf_nfCreateMemStorage(0, mem_);
    ASSERT_NE(nullptr, storage_);
    for (fpnfSeq** q : {&src_, &dst_, &work_}) *q = fpnf_nfCreateSeq(0, 56, sizeof(FDCandidate), storage_, mem_);
    rec_.work = work_;
  }
  void TearDown() override {
    fpnf_nfReleaseMemStorage(&storage_, mem_);
    EXPECT_EQ(0, MMemTestLiveBlocks(mem_));
  }
  static std::vector<FDCandidate> all(fpnfSeq* q) {
    std::vector<FDCandidate> v;
    for (int i = 0; i < q->total; ++i) v.push_back(*static_cast<FDCandidate*>(fpnf_nfGetSeqElem(q, i, nullptr)));
    return v;
  }
  ManagedBlock mem_{1 << 20};
  fpnfMemStorage* storage_ = nullptr;
  fpnfSeq *src_ = nullptr, *dst_ = nullptr, *work_ = nullptr;
  FaceEngineRecord rec_{};
};

TEST_F(SeqFixture, GroupsOfTheCurrentRotationAreAveraged) {
  rec_.rotation = 1;
  const FDCandidate in[] = {
      cand(10, 40, 30, 16, 3), cand(11, 41, 30, 16, 9), cand(13, 42, 31, 17, 4),  // one group (views 16, 17)
      cand(200, 200, 40, 16, 7),                                                 // alone, small-face view
      cand(12, 40, 30, 32, 8),                                                   // rotation 2: kept aside
  };
  for (const FDCandidate& c : in) fpnf_nfSeqPush(src_, &c, mem_);
  FDGroupCandidatesByView(mem_, src_, dst_, &rec_);
  const std::vector<FDCandidate> groups = all(dst_), rest = all(src_);
  ASSERT_EQ(1u, groups.size());
  // x = (3 + 2 x 34) / 6 = 11; y = (3 + 2 x 123) / 6 = 41; w = (3 + 2 x 91) / 6 = 30.
  EXPECT_EQ(11, groups[0].x);
  EXPECT_EQ(41, groups[0].y);
  EXPECT_EQ(30, groups[0].width);
  EXPECT_EQ(30, groups[0].height);
  EXPECT_EQ(3, groups[0].neighbors);
  EXPECT_EQ(9, groups[0].confidence);
  EXPECT_EQ(15, groups[0].view);  // the small-face view became the frontal code
  ASSERT_EQ(2u, rest.size());
  EXPECT_EQ(200, rest[0].x);
  EXPECT_EQ(15, rest[0].view);
  EXPECT_EQ(1, rest[0].neighbors);
  EXPECT_EQ(32, rest[1].view);
  EXPECT_EQ(12, rest[1].x);
}

TEST_F(SeqFixture, AssociationAddsByPriorityUntilTheListIsFull) {
  const int cap = 2 + 30;
  std::vector<int32_t> state(cap), confirmed(cap), view(cap);
  std::vector<FaceRect> rects(cap);
  DetectedFaceList list{0, rects.data(), state.data(), confirmed.data(), view.data()};
  std::vector<uint8_t> skin(50 * 50, 1);
  fpnfImageHeader map{static_cast<int32_t>(sizeof(fpnfImageHeader)), 50, 50, FPNF_DEPTH_8U, 1, 52, skin.data()};
  skin.resize(52 * 50, 1);
  map.data = skin.data();
  rec_.rotation = 1;
  rec_.maxFaces = 2;
  rec_.W = rec_.H = 100;
  rec_.skinMap = &map;
  rec_.confirmGroups = 1;
  const FDCandidate in[] = {cand(10, 10, 20, 15, 5, 2), cand(60, 60, 30, 15, 9, 3), cand(60, 10, 24, 15, 7, 2)};
  for (const FDCandidate& c : in) fpnf_nfSeqPush(dst_, &c, mem_);
  EXPECT_EQ(1, FDAssociateFaceLists(&list, &rec_, dst_, work_, mem_, nullptr, nullptr, nullptr));
  ASSERT_EQ(2, list.count);
  // Highest confidence first; more than 2 neighbours confirms without verification.
  EXPECT_EQ(60, rects[0].left);
  EXPECT_EQ(89, rects[0].right);
  EXPECT_EQ(1, confirmed[0]);
  EXPECT_EQ(60, rects[1].left);
  EXPECT_EQ(10, rects[1].top);
  EXPECT_EQ(0, confirmed[1]);
  EXPECT_EQ(1, state[0]);
  // The confirmed face's skin cells are cleared: 15 columns from 30, rows 30 to 45 - 2.
  EXPECT_EQ(0, skin[30 * 52 + 30]);
  EXPECT_EQ(0, skin[43 * 52 + 44]);
  EXPECT_EQ(1, skin[44 * 52 + 44]);
  EXPECT_EQ(1, skin[29 * 52 + 30]);
  EXPECT_EQ(1, skin[30 * 52 + 45]);
  // The leftover goes back; with the list full nothing more is added.
  ASSERT_EQ(1, dst_->total);
  EXPECT_EQ(10, all(dst_)[0].x);
  const FDCandidate more = cand(10, 60, 20, 15, 50, 5);
  fpnf_nfSeqPush(dst_, &more, mem_);
  FDAssociateFaceLists(&list, &rec_, dst_, work_, mem_, nullptr, nullptr, nullptr);
  EXPECT_EQ(2, list.count);
  EXPECT_EQ(2, dst_->total);
}

// Verifying every new face, a group of more than 2 neighbours waits for the verification: it is
// listed unconfirmed and its skin cells stay.
TEST_F(SeqFixture, AssociationLeavesGroupsToTheVerificationByDefault) {
  std::vector<int32_t> state(32), confirmed(32), view(32);
  std::vector<FaceRect> rects(32);
  DetectedFaceList list{0, rects.data(), state.data(), confirmed.data(), view.data()};
  std::vector<uint8_t> skin(52 * 50, 1);
  fpnfImageHeader map{static_cast<int32_t>(sizeof(fpnfImageHeader)), 50, 50, FPNF_DEPTH_8U, 1, 52, skin.data()};
  rec_.rotation = 1;
  rec_.maxFaces = 2;
  rec_.W = rec_.H = 100;
  rec_.skinMap = &map;
  const FDCandidate in = cand(60, 60, 30, 15, 9, 5);
  fpnf_nfSeqPush(dst_, &in, mem_);
  FDAssociateFaceLists(&list, &rec_, dst_, work_, mem_, nullptr, nullptr, nullptr);
  ASSERT_EQ(1, list.count);
  EXPECT_EQ(1, state[0]);
  EXPECT_EQ(0, confirmed[0]);
  EXPECT_EQ(std::vector<uint8_t>(52 * 50, 1), skin);
}

// The exported helpers nothing in the detector calls.
TEST_F(SeqFixture, UnreferencedHelpers) {
  rec_.levelFactor = 2.0f;
  int32_t x = -1, y = -1, size = -1;
  TransformImageCoordinatestoDetectionCoordinatesFD(100, 41, 40, &rec_, &x, &y, &size);
  EXPECT_EQ(50, x);
  EXPECT_EQ(21, y);  // (512 x 41 + 512) >> 10
  EXPECT_EQ(20, size);
  // Purify: merged-away hits (height -1) go, the others get their height back.
  FDCandidate a = cand(1, 1, 30), b = cand(2, 2, 31), c = cand(3, 3, 25);
  a.height = 7;
  b.height = -1;
  for (const FDCandidate& k : {a, b, c}) fpnf_nfSeqPush(src_, &k, mem_);
  FDPurifyFaceSeqEle(mem_, src_, work_);
  std::vector<FDCandidate> left = all(src_);
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(30, left[0].height);
  EXPECT_EQ(3, left[1].x);
  // Merge and associate: the second of two similar hits merges them into one face.
  const int cap = 31;
  std::vector<int32_t> state(cap), confirmed(cap), view(cap);
  std::vector<FaceRect> rects(cap);
  DetectedFaceList list{0, rects.data(), state.data(), confirmed.data(), view.data()};
  std::vector<uint8_t> skin(52 * 50, 1);
  fpnfImageHeader map{static_cast<int32_t>(sizeof(fpnfImageHeader)), 50, 50, FPNF_DEPTH_8U, 1, 52, skin.data()};
  rec_.rotation = 1;
  rec_.maxFaces = 1;
  rec_.W = rec_.H = 100;
  rec_.skinMap = &map;
  rec_.groupCounter = 1;
  fpnf_nfClearSeq(src_);
  const FDCandidate h1 = cand(40, 40, 20, 16), h2 = cand(42, 40, 22, 16);
  fpnf_nfSeqPush(src_, &h1, mem_);
  EXPECT_EQ(0, FDGroupSeqEleandDataAssociation(mem_, src_, dst_, work_, &rec_, &list, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, all(src_)[0].height);  // first group id
  fpnf_nfSeqPush(src_, &h2, mem_);
  EXPECT_EQ(1, FDGroupSeqEleandDataAssociation(mem_, src_, dst_, work_, &rec_, &list, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, list.count);
  EXPECT_EQ(15, view[0]);  // the small-face view became the frontal code
  EXPECT_EQ(41, rects[0].left);
  EXPECT_EQ(41 + 21 - 1, rects[0].right);
  // Widened by (21 x 307) >> 11 = 3: cells from (19, 18) on, 13 columns.
  EXPECT_EQ(0, skin[18 * 52 + 19]);
  EXPECT_EQ(1, skin[18 * 52 + 18]);
  EXPECT_EQ(0, skin[18 * 52 + 31]);
  EXPECT_EQ(1, skin[18 * 52 + 32]);
}

// Verification zooms the patch into its own integral images: the level's squared integral
// that later rotation passes read stays as it was.
TEST(FaceVerification, LeavesTheLevelIntegralsAlone) {
  SyntheticTables tables;
  ManagedBlock mem(24 << 20);
  FaceEngineHandle h = nullptr;
  ASSERT_EQ(0, NFD_InitialFaceEngine(mem, &h, 3, 24, 4));
  FaceEngineRecord* e = static_cast<FaceEngine*>(h)->record;
  DetectedFaceList* list = static_cast<FaceEngine*>(h)->list;
  Scene scene(640, 480);
  const Square sq{200, 150, 100, 1};
  scene.draw(sq);
  std::vector<int32_t> rects(16), codes(4);
  FaceResult faces{rects.data(), 0, codes.data()};
  ASSERT_EQ(0, NFD_StillImageFaceDetection(mem, h, scene.get(), &faces, 0, 0, 0, 0));
  ASSERT_EQ(1, faces.nCount);
  const size_t bytes = static_cast<size_t>(e->sqIntegral->step) * e->sqIntegral->height;
  const std::vector<uint8_t> before(e->sqIntegral->data, e->sqIntegral->data + bytes);
  // Verify the found face again (in working coordinates), with a storage of its own.
  e->storage = fpnf_nfCreateMemStorage(0, mem);
  ASSERT_NE(nullptr, e->storage);
  for (int k = 0; k < 4; ++k) e->rotationCandidates[k] = fpnf_nfCreateSeq(0, 56, sizeof(FDCandidate), e->storage, mem);
  list->count = 2;
  list->state[0] = list->state[1] = 1;
  list->confirmed[0] = list->confirmed[1] = 0;
  list->view[0] = list->view[1] = 15;
  list->rects[1] = FaceRect{5, 5, 40, 40};  // noise: no merged hits
  e->rotation = 1;
  FDVerifyCandidatesHaar(mem, list, e);
  EXPECT_EQ(0, std::memcmp(before.data(), e->sqIntegral->data, bytes));
  EXPECT_EQ(1, list->state[0]);
  EXPECT_EQ(1, list->confirmed[0]);
  const double s = 0.75;  // input to working
  EXPECT_NEAR((list->rects[0].left + list->rects[0].right) / 2.0, (sq.x + sq.side / 2.0) * s, 12);
  EXPECT_EQ(0, list->state[1]);
  EXPECT_EQ(1, list->confirmed[1]);
  EXPECT_EQ(0, list->rects[1].right);
  for (int k = 0; k < 4; ++k) e->rotationCandidates[k] = nullptr;
  fpnf_nfReleaseMemStorage(&e->storage, mem);
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
}

}  // namespace
