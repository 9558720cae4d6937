// The global alignment lists: capacities, the two views of a matched pair, removal of the
// newest frames restoring the lists exactly, and clean failure of every allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumi_stitch_geometry.h"
#include "log_capture.h"
#include "mem_checks.h"

namespace {

using lumitest::CountLogLines;
using lumitest::LogCapture;
using lumitest::LogHas;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Fills r row by row with nine values. Frame id gets Yaw(0.1 * id) as its global rotation, and the
// pair (p, id) gets Yaw(0.1 * (id - p)), so the relative rotations agree with the global ones.
void Yaw(double a, double* r) {
  const double c = std::cos(a), s = std::sin(a);
  const double m[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  for (int k = 0; k < 9; ++k) r[k] = m[k];
}

// Every value shows which list, pair and slot it came from: seed 2, pair 3, slot 1 gives 200 + 12
// + 1 = 213. Seeds stay apart as long as a list has at most 25 pairs. Slots past n stay zero, so
// whole structs can be compared.
GatPairList MakeList(int n, int seed) {
  GatPairList l{};
  l.nCount = n;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < 4; ++j) l.pairs[k][j] = seed * 100 + k * 4 + j;
  return l;
}

// Everything the lists hold, as plain values.
std::string Snapshot(GatHandle* gat) {
  std::string s;
  // The explicit length keeps zero bytes, which an append of a C string would stop at.
  auto put = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
  const int32_t ni = RSE_GAT_GetNumOfImageInfo(gat), np = RSE_GAT_GetNumOfMatchedPairs(gat);
  put(&ni, 4);
  put(&np, 4);
  for (int32_t k = 0; k < ni; ++k) {
    const GatImageInfo* info = RSE_GAT_GetImageInfoFromIndex(gat, k);
    // The literal sizes here must match the widths of the fields, otherwise the snapshot would
    // miss bytes or read past them.
    put(&info->nId, 4);
    put(&info->nMatched, 4);
    put(info->dRotGlobal, sizeof(info->dRotGlobal));
    for (int32_t m = 0; m < info->nMatched; ++m) {
      const GatMatchedEntry& e = info->entries[m];
      put(&e.nRole, 4);
      put(&e.nSide, 4);
      put(&e.nPartnerIndex, 4);
      put(e.dRot, sizeof(e.dRot));
      put(&e.dMatchValue, 8);
      // The lists are followed and their contents stored, not their addresses, so two snapshots
      // agree even if the lists sit in other blocks. Both pointers are read without a check, so
      // take snapshots only where each recorded pair was added with two lists, as AddFrame does.
      put(e.pListA, sizeof(GatPairList));
      put(e.pListB, sizeof(GatPairList));
    }
  }
  for (int32_t k = 0; k < np; ++k) {
    const GatPairEntry* e = RSE_GAT_GetMatchedPair(gat, k);
    put(&e->nId1, 4);
    put(&e->nId2, 4);
    put(&e->nIndex1, 4);
    put(&e->nIndex2, 4);
    put(&e->nRole, 4);
    put(e->pListA, sizeof(GatPairList));
    put(e->pListB, sizeof(GatPairList));
  }
  return s;
}

// Frame id joins the lists and is matched with its two predecessors.
void AddFrame(GatHandle* gat, int32_t id) {
  double r[9];
  Yaw(0.1 * id, r);
  // The expected count of id + 1 means frames must be added as 0, 1, 2 and so on without gaps. A
  // failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(RSE_GAT_AddImageInfo(gat, nullptr, 640, 480, 554.26, id, 2, id, r, kIdentity), id + 1);
  // Frame 2 adds the pairs (0, 2) and (1, 2) in that order, and the tests rely on this order when
  // they index pairs and entries. Frame 0 adds none and frame 1 only (0, 1).
  for (int32_t p = id - 2; p < id; ++p) {
    if (p < 0) continue;
    double rel[9];
    Yaw(0.1 * (id - p), rel);
    // The second list has id % 3 pairs, so it is empty for frames 0, 3 and 6, which brings empty
    // second lists into the snapshots.
    const GatPairList a = MakeList(5 + id, id), b = MakeList(id % 3, id + 50);
    const double value = 0.25 * id + p;
    RSE_GAT_AddMatchedFeatureList(gat, p, id, 1, rel, &value, &a, &b);
  }
}

TEST(GeometryGat, PairIsSeenFromBothFrames) {
  lumitest::HeapLeakCheck leaks;
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  ASSERT_NE(gat, nullptr);
  for (int32_t id = 0; id < 3; ++id) AddFrame(gat, id);
  // Frames 0, 1 and 2 add 0 + 1 + 2 pairs, stored as (0, 1), (0, 2), (1, 2).
  ASSERT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), 3);
  const GatPairEntry* e = RSE_GAT_GetMatchedPair(gat, 2);  // frames 1 and 2
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->nId1, 1);
  EXPECT_EQ(e->nId2, 2);
  const GatImageInfo* f1 = RSE_GAT_GetImageInfoFromId(gat, 1);
  const GatImageInfo* f2 = RSE_GAT_GetImageInfoFromId(gat, 2);
  ASSERT_EQ(f2->nMatched, 2);
  // Entry 0 of both frames is their match with frame 0, so entry 1 is where each of them holds the
  // pair (1, 2).
  const GatMatchedEntry& m1 = f1->entries[1];
  const GatMatchedEntry& m2 = f2->entries[1];
  EXPECT_EQ(m1.nSide, 1);
  EXPECT_EQ(m2.nSide, 2);
  EXPECT_EQ(m1.nPartnerIndex, 2);
  EXPECT_EQ(m2.nPartnerIndex, 1);
  EXPECT_EQ(m1.pListA, e->pListA);  // shared, not copied again
  EXPECT_EQ(m2.pListB, e->pListB);
  // AddFrame(gat, 2) built the first list with 5 + 2 = 7 pairs from seed 2.
  const GatPairList expect = MakeList(7, 2);
  EXPECT_EQ(std::memcmp(e->pListA, &expect, sizeof expect), 0);
  // The second frame holds the transpose: together they give the identity.
  double prod[9];
  RSE_MTMMatrixMultiple(prod, m1.dRot, m2.dRot);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(prod[k], kIdentity[k], 1e-15);
  // The value is 1.5, which a double holds exactly, so an exact comparison is right.
  EXPECT_EQ(m1.dMatchValue, 0.25 * 2 + 1);
  EXPECT_EQ(m2.dMatchValue, m1.dMatchValue);
  EXPECT_EQ(GAT_FindImageIndex(gat, 2), 2);
  EXPECT_EQ(GAT_FindImageIndex(gat, 7), -1);
  EXPECT_EQ(GAT_FindImageIndex(nullptr, 0), -1);
  // Release also clears the caller's handle. The two calls after it cover a handle that is already
  // null and a null pointer to the handle.
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  EXPECT_EQ(gat, nullptr);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  RSE_GAT_ReleaseGlobalAlignment(nullptr);
}

TEST(GeometryGat, CapacitiesAndRefusals) {
  lumitest::HeapLeakCheck leaks;
  LogCapture capture;
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  ASSERT_NE(gat, nullptr);
  for (int32_t id = 0; id < GAT_MAX_IMAGES; ++id)
    ASSERT_EQ(RSE_GAT_AddImageInfo(gat, nullptr, 64, 48, 50.0, 0, 2, id, kIdentity, kIdentity), id + 1);
  // The hundred frames have ids 0 to 99, so id 100 is new and is refused for lack of room alone. A
  // refusal returns 0, which cannot be mistaken for a count after a successful add.
  EXPECT_EQ(RSE_GAT_AddImageInfo(gat, nullptr, 64, 48, 50.0, 0, 2, 100, kIdentity, kIdentity), 0);
  EXPECT_TRUE(LogHas("image number: 100"));
  EXPECT_EQ(RSE_GAT_GetNumOfImageInfo(gat), 100);
  EXPECT_EQ(RSE_GAT_AddImageInfo(nullptr, nullptr, 64, 48, 50.0, 0, 2, 0, kIdentity, kIdentity), 0);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 100), nullptr);
  EXPECT_TRUE(LogHas("incorrect image index!"));
  // No pair has been added yet, so even index 0 is out of range.
  EXPECT_EQ(RSE_GAT_GetMatchedPair(gat, 0), nullptr);
  EXPECT_TRUE(LogHas("incorrect index!"));

  // Frame 0 matched eleven times: the eleventh entry is refused for frame 0 only.
  const GatPairList a = MakeList(3, 1);
  for (int32_t p = 1; p <= 11; ++p) RSE_GAT_AddMatchedFeatureList(gat, 0, p, 1, kIdentity, nullptr, &a, nullptr);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 0)->nMatched, 10);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 11)->nMatched, 1);
  EXPECT_EQ(CountLogLines("matched list index size is overflow"), 1);
  // The table keeps the pair (0, 11) although frame 0 has no entry for it, so the table and the
  // entries of a frame may differ in number.
  EXPECT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), 11);

  // A frame without image info: nothing recorded. An empty first list: the table only.
  RSE_GAT_AddMatchedFeatureList(gat, 3, 250, 1, kIdentity, nullptr, &a, nullptr);
  EXPECT_TRUE(LogHas("who's ids are 3, 250"));
  EXPECT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), 11);
  const GatPairList none = MakeList(0, 0);
  RSE_GAT_AddMatchedFeatureList(gat, 20, 21, 1, kIdentity, nullptr, &none, &a);
  EXPECT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), 12);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 20)->nMatched, 0);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 21)->nMatched, 0);

  // The pair table holds 800 pairs.
  for (int32_t k = RSE_GAT_GetNumOfMatchedPairs(gat); k < GAT_MAX_PAIRS; ++k)
    RSE_GAT_AddMatchedFeatureList(gat, 40 + k % 50, 90 + k % 10, 1, kIdentity, nullptr, &none, nullptr);
  // The loop repeats id pairs, for example k = 12 and k = 62 both give (52, 92), and each call
  // still takes a slot. The empty first list keeps these pairs off the frames, so the limit of ten
  // entries per frame plays no part.
  EXPECT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), GAT_MAX_PAIRS);
  // This pair has a first list that is not empty, so with room in the table it would also reach
  // the frames. The zero entries of frame 40 below show that a full table stops both.
  RSE_GAT_AddMatchedFeatureList(gat, 40, 41, 1, kIdentity, nullptr, &a, nullptr);
  EXPECT_TRUE(LogHas("array size is overflow"));
  EXPECT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), GAT_MAX_PAIRS);
  EXPECT_EQ(RSE_GAT_GetImageInfoFromIndex(gat, 40)->nMatched, 0);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

TEST(GeometryGat, RemovingTheNewestFramesRestoresTheListsExactly) {
  // The pool hands out memory from this block, so the block has to outlive the pool and everything
  // allocated from it.
  std::vector<uint8_t> block(4 << 20);
  MemMgrEx* pool = MMemMgrCreate_EX(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_NE(pool, nullptr);
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(pool);
  ASSERT_NE(gat, nullptr);
  for (int32_t id = 0; id < 4; ++id) AddFrame(gat, id);
  const std::string before = Snapshot(gat);
  const long live = MMemTestLiveBlocks(pool->hMemMgr);
  for (int32_t id = 4; id < 7; ++id) AddFrame(gat, id);
  // Without this check the later comparison could pass merely because the snapshot did not notice
  // the added frames.
  ASSERT_NE(Snapshot(gat), before);
  // Newest first, and each frame's pairs before its image info: the pairs store frame indices,
  // which stay valid only while no frame they refer to has been taken out.
  for (int32_t id = 6; id >= 4; --id) {
    RSE_GAT_RemoveMatchedFeatureList(gat, id);
    RSE_GAT_RemoveImageInfo(gat, id);
  }
  EXPECT_EQ(Snapshot(gat), before);
  // Equal contents do not show that the removed frames' list copies were freed; the block count
  // does.
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), live);
  // Removing what is not there changes nothing.
  RSE_GAT_RemoveMatchedFeatureList(gat, 9);
  RSE_GAT_RemoveImageInfo(gat, 9);
  RSE_GAT_RemoveImageInfo(nullptr, 0);
  GAT_RemoveMatchedEntries(gat, 17, 0);
  EXPECT_EQ(Snapshot(gat), before);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
  // The alignment must be released before the pool is destroyed, as its blocks go back to that
  // pool.
  EXPECT_EQ(MMemTestLiveBlocks(pool->hMemMgr), 0);
  EXPECT_EQ(MMemTestErrors(pool->hMemMgr), 0);
  MMemMgrDestroy_EX(pool);
}

// A frame taken out before the pairs of a later one: the pairs' stored frame indices are stale
// then, and removing the later frame's pairs must still leave no frame holding their lists.
TEST(GeometryGat, PairsRemovedAfterAnEarlierFrameLeaveNoEntryOnTheirLists) {
  lumitest::HeapLeakCheck leaks;
  LogCapture capture;
  GatHandle* gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  ASSERT_NE(gat, nullptr);
  for (int32_t id = 0; id < 4; ++id) AddFrame(gat, id);
  // The table holds (0, 1), (0, 2), (1, 2), (1, 3), (2, 3) and keeps them all here. Removing the
  // pairs of frame 2 next drops the second, third and fifth.
  RSE_GAT_RemoveImageInfo(gat, 0);
  RSE_GAT_RemoveMatchedFeatureList(gat, 2);
  // Pairs left: (0, 1), (1, 3); only the one of frames 1 and 3 is still on both frames.
  ASSERT_EQ(RSE_GAT_GetNumOfMatchedPairs(gat), 2);
  for (int32_t k = 0; k < RSE_GAT_GetNumOfImageInfo(gat); ++k) {
    const GatImageInfo* info = RSE_GAT_GetImageInfoFromIndex(gat, k);
    for (int32_t m = 0; m < info->nMatched; ++m) {
      // An entry counts as live if its first list is the very one some pair in the table owns.
      // Only addresses are compared, so a list that was already freed is not read here.
      bool live = false;
      for (int32_t p = 0; p < RSE_GAT_GetNumOfMatchedPairs(gat); ++p)
        live = live || RSE_GAT_GetMatchedPair(gat, p)->pListA == info->entries[m].pListA;
      EXPECT_TRUE(live) << "frame " << info->nId << " entry " << m;
    }
  }
  // Every frame's rotation reads only live lists (the sanitizer builds check the reads).
  for (int32_t id = 1; id < 4; ++id) {
    double r[9];
    RSE_GAT_CalcGloableRotation(gat, id, r, 0);
  }
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

TEST(GeometryGat, EveryAllocationFailingLeavesNothingBehind) {
  lumitest::HeapLeakCheck leaks;
  LogCapture capture;
  GatHandle* gat = nullptr;
  lumitest::ExpectEveryAllocationFailureClean(
      nullptr,
      [&] {
        gat = RSE_GAT_CreateGlobalAlignment(nullptr);
        // Creation reports failure by a null handle, which is turned into the status 4 here, with
        // 0 for success.
        return gat ? 0 : 4;
      },
      [&] { RSE_GAT_ReleaseGlobalAlignment(&gat); });
  EXPECT_TRUE(LogHas("out of memory!"));
  EXPECT_TRUE(LogHas("no memory ["));

  gat = RSE_GAT_CreateGlobalAlignment(nullptr);
  ASSERT_NE(gat, nullptr);
  for (int32_t id = 0; id < 3; ++id) AddFrame(gat, id);
  const std::string before = Snapshot(gat);
  lumitest::ExpectEveryAllocationFailureClean(
      nullptr,
      [&] {
        const int32_t n = RSE_GAT_GetNumOfImageInfo(gat);
        const int32_t got = RSE_GAT_AddImageInfo(gat, nullptr, 640, 480, 554.26, 3, 2, 3, kIdentity, kIdentity);
        // The frame was not added, so there is nothing to take back before reporting the failure.
        if (got != n + 1) return 4;
        const GatPairList a = MakeList(4, 3);
        const int32_t pairs = RSE_GAT_GetNumOfMatchedPairs(gat);
        RSE_GAT_AddMatchedFeatureList(gat, 2, 3, 1, kIdentity, nullptr, &a, &a);
        // The outcome of adding a pair is read from the table's count. If it did not grow, frame 3
        // is already in the lists and must go, or the next attempt would start from four frames
        // instead of three.
        if (RSE_GAT_GetNumOfMatchedPairs(gat) == pairs) {
          // Nothing of the pair is recorded; take the frame back out.
          EXPECT_EQ(RSE_GAT_GetImageInfoFromId(gat, 3)->nMatched, 0);
          RSE_GAT_RemoveImageInfo(gat, 3);
          return 4;
        }
        return 0;
      },
      [&] {
        // Undoes a successful attempt, pairs before the frame, so that each run starts from the
        // same three frames.
        RSE_GAT_RemoveMatchedFeatureList(gat, 3);
        RSE_GAT_RemoveImageInfo(gat, 3);
      });
  EXPECT_EQ(Snapshot(gat), before);
  RSE_GAT_ReleaseGlobalAlignment(&gat);
}

TEST(GeometryGat, RotationAngleOfTheOpticalAxis) {
  // The identity: -atan2(0, f) is minus zero in either direction.
  const double h = GAT_CalcRotationAngle(kIdentity, 0, 554.26), v = GAT_CalcRotationAngle(kIdentity, 1, 554.26);
  // Minus zero compares equal to 0.0, so the sign needs its own checks.
  EXPECT_EQ(h, 0.0);
  EXPECT_TRUE(std::signbit(h));
  EXPECT_TRUE(std::signbit(v));
  for (double a : {-1.2, -0.3, 0.2, 0.9}) {
    double r[9];
    Yaw(a, r);  // (0, 0, f) -> (f sin a, 0, f cos a)
    // -atan2(f sin a, f cos a) is -a, and f cancels out: a = 0.2 gives -0.2 for any positive focal
    // length.
    EXPECT_NEAR(GAT_CalcRotationAngle(r, 0, 100.0), -a, 1e-12);
    const double c = std::cos(a), s = std::sin(a);
    const double pitch[9] = {1, 0, 0, 0, c, -s, 0, s, c};  // (0, 0, f) -> (0, -f sin a, f cos a)
    // The pitch moves the axis to -f sin a in y, so the two minus signs cancel and the angle comes
    // out as +a, opposite in sign to the yaw case.
    EXPECT_NEAR(GAT_CalcRotationAngle(pitch, 1, 100.0), a, 1e-12);
  }
}

}  // namespace
