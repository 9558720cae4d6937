// Memory storages, sequences and the partition into classes, against plain models.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "lumi_face.h"
#include "mem_checks.h"

namespace {

using lumitest::ManagedBlock;

// The smallest header size that sequence creation accepts: the refusal test passes one byte less
// and gets null.
constexpr int32_t kHeader = 56;
// Most bytes one allocation can take from a default block: 8064 less the block's own header,
// rounded down to a multiple of 8 because carving works in steps of 8. An 8-byte header gives
// 8056.
const int32_t kUsable = (8064 - static_cast<int32_t>(sizeof(fpnfMemBlock))) & ~7;

TEST(FaceStorage, BlockSizeRounding) {
  ManagedBlock mem(1 << 16);
  // Pairs of requested and resulting block size. Zero and negative requests fall back to 8064;
  // others go up to the next multiple of 8, so 100 becomes 104 while 104 stays.
  const int32_t cases[][2] = {{0, 8064}, {-5, 8064}, {100, 104}, {104, 104}, {24, 24}, {4000, 4000}};
  for (const auto& c : cases) {
    fpnfMemStorage* s = fpnf_nfCreateMemStorage(c[0], mem);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->blockSize, c[1]) << c[0];
    EXPECT_EQ(s->signature, 0x42890000u);
    // Creation takes no data block. The first one arrives with the first allocation, so an unused
    // storage costs only its record.
    EXPECT_EQ(s->bottom, nullptr);
    // Release takes the address of the pointer and sets it to null, so the caller is not left with
    // a dangling handle.
    fpnf_nfReleaseMemStorage(&s, mem);
    EXPECT_EQ(s, nullptr);
  }
}

TEST(FaceStorage, CarvesUpToTheUsableSizeOfABlock) {
  ManagedBlock mem(1 << 16);
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(0, mem);
  // A request that no block could hold is refused before a block is taken, which is why bottom is
  // still null afterwards.
  EXPECT_EQ(fpnf_nfMemStorageAlloc(s, kUsable + 1, mem), nullptr);  // 8057 on a 32-bit target
  EXPECT_EQ(s->bottom, nullptr);
  uint8_t* p = static_cast<uint8_t*>(fpnf_nfMemStorageAlloc(s, kUsable, mem));
  ASSERT_NE(p, nullptr);
  std::memset(p, 7, kUsable);
  // The block is now used to the last byte, which forces the next allocation, however small, into
  // a second block.
  EXPECT_EQ(s->freeSpace, 0);
  // Records are carved back to back with 8-byte alignment; a full block moves to a new one.
  uint8_t* a = static_cast<uint8_t*>(fpnf_nfMemStorageAlloc(s, 5, mem));
  uint8_t* b = static_cast<uint8_t*>(fpnf_nfMemStorageAlloc(s, 5, mem));
  // Five bytes are rounded up to 8, so the second record starts 8 bytes after the first.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_NE(s->top, s->bottom);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 3);  // record and two blocks
  fpnf_nfClearMemStorage(s, mem);
  EXPECT_EQ(s->top, s->bottom);
  // Clearing rewinds to the first block instead of giving it up: the next record lands directly
  // behind that block's header, where the very first one lay.
  EXPECT_EQ(static_cast<uint8_t*>(fpnf_nfMemStorageAlloc(s, 8, mem)), reinterpret_cast<uint8_t*>(s->bottom) +
                                                                           sizeof(fpnfMemBlock));
  fpnf_nfReleaseMemStorage(&s, mem);
}

TEST(FaceSeq, CreationRefusals) {
  ManagedBlock mem(1 << 16);
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(0, mem);
  // Each refusal changes one argument of an otherwise valid call: no storage, a header one byte
  // too short, an element size of zero, and an element larger than a block.
  EXPECT_EQ(fpnf_nfCreateSeq(0, kHeader, 4, nullptr, mem), nullptr);
  EXPECT_EQ(fpnf_nfCreateSeq(0, kHeader - 1, 4, s, mem), nullptr);
  EXPECT_EQ(fpnf_nfCreateSeq(0, kHeader, 0, s, mem), nullptr);
  EXPECT_EQ(fpnf_nfCreateSeq(0, kHeader, kUsable + 8, s, mem), nullptr);  // not one element fits
  fpnfSeq* q = fpnf_nfCreateSeq(0x1234, kHeader, 28, s, mem);
  ASSERT_NE(q, nullptr);
  // The caller's 0x1234 fills the low half of the flags, and creation puts 0x4299 in the high
  // half.
  EXPECT_EQ(q->flags, 0x42991234u);
  EXPECT_EQ(q->deltaElems, 36);
  EXPECT_EQ(q->total, 0);
  // An empty sequence has no valid index at all. Even -1, which means the last element elsewhere,
  // gives null.
  EXPECT_EQ(fpnf_nfGetSeqElem(q, 0, nullptr), nullptr);
  EXPECT_EQ(fpnf_nfGetSeqElem(q, -1, nullptr), nullptr);
  fpnf_nfReleaseMemStorage(&s, mem);
}

// Random pushes, lookups and clears on several sequences sharing one storage, checked against
// std::vector copies of the same elements.
TEST(FaceSeq, BehavesLikeAVector) {
  ManagedBlock mem(1 << 22);
  // Small blocks make the five sequences compete for space: at most three 300-byte elements fit in
  // 1024 bytes, so block changes come often.
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(1024, mem);
  const int32_t sizes[] = {4, 12, 28, 100, 300};
  std::vector<fpnfSeq*> seqs;
  // model[k][i] holds the bytes expected in element i of seqs[k].
  std::vector<std::vector<std::vector<uint8_t>>> model;
  for (int32_t es : sizes) {
    seqs.push_back(fpnf_nfCreateSeq(0, kHeader, es, s, mem));
    ASSERT_NE(seqs.back(), nullptr);
    model.emplace_back();
  }
  std::mt19937 rng(7);
  for (int step = 0; step < 6000; ++step) {
    const size_t k = rng() % seqs.size();
    fpnfSeq* q = seqs[k];
    const int32_t es = q->elemSize;
    // Out of 100 draws, 0 to 79 push, 80 and 81 clear, and 82 to 99 look up. Clears are rare so
    // that sequences grow over many blocks before they start again.
    const unsigned op = rng() % 100;
    if (op < 80) {
      std::vector<uint8_t> e(es);
      for (auto& b : e) b = static_cast<uint8_t>(rng());
      uint8_t* p = static_cast<uint8_t*>(fpnf_nfSeqPush(q, e.data(), mem));
      ASSERT_NE(p, nullptr);
      // Every element size used here is a multiple of 4, so elements packed back to back must all
      // keep 4-byte alignment.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
      model[k].push_back(e);
    } else if (op < 82) {
      fpnf_nfClearSeq(q);
      model[k].clear();
    } else {
      const int32_t n = static_cast<int32_t>(model[k].size());
      ASSERT_EQ(q->total, n);
      // An empty sequence has no index to draw, and the modulo below would divide by zero.
      if (n == 0) continue;
      const int32_t i = static_cast<int32_t>(rng() % n);
      fpnfSeqBlock* blk = nullptr;
      const uint8_t* p = static_cast<const uint8_t*>(fpnf_nfGetSeqElem(q, i, &blk));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::memcmp(p, model[k][i].data(), es), 0);
      // The lookup also reports the block that holds the element; the pointer has to lie within
      // that block's count of elements.
      EXPECT_TRUE(p >= blk->data && p < blk->data + blk->count * es);
      // Negative indices count from the end: with n = 10 and i = 3, index -7 names the same
      // element. The valid range is -n to n - 1, so the next two checks probe the first index
      // beyond each end.
      EXPECT_EQ(fpnf_nfGetSeqElem(q, i - n, nullptr), p);
      EXPECT_EQ(fpnf_nfGetSeqElem(q, n, nullptr), nullptr);
      EXPECT_EQ(fpnf_nfGetSeqElem(q, -n - 1, nullptr), nullptr);
    }
  }
  // Random lookups only sample, so a last sweep compares every surviving element with its model.
  for (size_t k = 0; k < seqs.size(); ++k) {
    ASSERT_EQ(seqs[k]->total, static_cast<int32_t>(model[k].size()));
    for (size_t i = 0; i < model[k].size(); ++i)
      ASSERT_EQ(std::memcmp(fpnf_nfGetSeqElem(seqs[k], static_cast<int32_t>(i), nullptr), model[k][i].data(),
                            model[k][i].size()),
                0);
  }
  fpnf_nfReleaseMemStorage(&s, mem);
}

TEST(FaceSeq, ClearedSequenceReusesItsBlocks) {
  ManagedBlock mem(1 << 18);
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(0, mem);
  fpnfSeq* q = fpnf_nfCreateSeq(0, kHeader, 28, s, mem);
  uint8_t e[28] = {};
  for (int i = 0; i < 100; ++i) ASSERT_NE(fpnf_nfSeqPush(q, e, mem), nullptr);
  // A second sequence behind it keeps the first from growing in place.
  fpnfSeq* other = fpnf_nfCreateSeq(0, kHeader, 4, s, mem);
  ASSERT_NE(fpnf_nfSeqPush(other, e, mem), nullptr);
  fpnf_nfClearSeq(q);
  EXPECT_EQ(q->total, 0);
  // Snapshot taken after the clear. If the refill uses only blocks the sequence kept, the carving
  // position and the allocation count both stay as recorded here.
  const fpnfMemBlock* top = s->top;
  const int32_t free_space = s->freeSpace;
  const long allocs = MMemTestAllocCount(mem);
  for (int i = 0; i < 100; ++i) {
    // The index goes into the first byte, which can hold it because it stays below 256. The
    // read-back can then tell lost or swapped elements from correct ones.
    e[0] = static_cast<uint8_t>(i);
    ASSERT_NE(fpnf_nfSeqPush(q, e, mem), nullptr);
  }
  EXPECT_EQ(s->top, top);
  EXPECT_EQ(s->freeSpace, free_space);
  EXPECT_EQ(MMemTestAllocCount(mem), allocs);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<uint8_t*>(fpnf_nfGetSeqElem(q, i, nullptr))[0], i);
  fpnf_nfReleaseMemStorage(&s, mem);
}

TEST(FaceSeq, AppendFailsCleanlyWhenNoBlockCanBeHad) {
  ManagedBlock mem(1 << 16);
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(256, mem);
  fpnfSeq* q = fpnf_nfCreateSeq(0, kHeader, 16, s, mem);
  uint8_t e[16] = {};
  int pushed = 0;
  // Failure is armed only once storage and sequence exist. The loop then lives on space already at
  // hand and ends at the first push that needs a new block.
  MMemTestFailAt(mem, 1, 1);
  while (fpnf_nfSeqPush(q, e, mem)) ++pushed;
  MMemTestFailAt(mem, 0, 0);
  // The failed push must not be counted: total equals the number of pushes that returned an
  // element.
  EXPECT_EQ(q->total, pushed);
  // With allocation working again the same sequence accepts the push that failed before, so the
  // failure left it usable.
  EXPECT_NE(fpnf_nfSeqPush(q, e, mem), nullptr);
  EXPECT_EQ(q->total, pushed + 1);
  fpnf_nfReleaseMemStorage(&s, mem);
}

// Predicate for the partition: non-zero puts two elements in one class. The user pointer is not
// needed.
int32_t same_value(const void* a, const void* b, void*) {
  return *static_cast<const int32_t*>(a) == *static_cast<const int32_t*>(b);
}

// The user pointer gives the largest allowed distance. This relation is not transitive: with
// distance 2, 1 joins 3 and 3 joins 5 though 1 and 5 are 4 apart, so the partition has to follow
// chains.
int32_t near_value(const void* a, const void* b, void* user) {
  const int32_t d = *static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b);
  return std::abs(d) <= *static_cast<int32_t*>(user);
}

// Runs one partition in a storage of its own. The return value is one label per input value, and
// the number of classes goes out through the pointer.
std::vector<int32_t> partition(MemHandle mem, const std::vector<int32_t>& values, fpnfCmpFunc f, void* user,
                               int32_t set, int32_t* classes) {
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(0, mem);
  fpnfSeq* q = fpnf_nfCreateSeq(0, kHeader, 4, s, mem);
  for (int32_t v : values) fpnf_nfSeqPush(q, &v, mem);
  fpnfSeq* labels = nullptr;
  *classes = fpnf_nfPartitionSeq(mem, q, nullptr, &labels, f, user, set);
  std::vector<int32_t> out;
  // Labels are copied into a vector before the storage is released. The null check covers a
  // partition that delivers no label sequence.
  if (labels)
    for (int32_t i = 0; i < labels->total; ++i) out.push_back(*static_cast<int32_t*>(fpnf_nfGetSeqElem(labels, i, nullptr)));
  fpnf_nfReleaseMemStorage(&s, mem);
  return out;
}

TEST(FacePartition, SmallCases) {
  ManagedBlock mem(1 << 18);
  struct Case {
    std::vector<int32_t> values;
    // When non-zero, negative values count as free: they get label -1 and form no class. When zero
    // they are ordinary values, so two -1 make one class.
    int32_t set;
    int32_t classes;
    std::vector<int32_t> labels;
  };
  const Case cases[] = {
      {{5, 5, 5}, 0, 1, {0, 0, 0}},
      {{1, 2, 1, 2}, 0, 2, {0, 1, 0, 1}},
      {{3, -1, 3, 4}, 1, 2, {0, -1, 0, 1}},  // a free set element never joins
      {{-1, -1}, 1, 0, {-1, -1}},
      {{-1, -1}, 0, 1, {0, 0}},
      {{9}, 0, 1, {0}},
      {{}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a count that was never stored would show.
    int32_t classes = -1;
    EXPECT_EQ(partition(mem, c.values, same_value, nullptr, c.set, &classes), c.labels);
    EXPECT_EQ(classes, c.classes);
  }
  fpnfSeq* labels = nullptr;
  // A missing sequence counts as empty and gives zero classes.
  EXPECT_EQ(fpnf_nfPartitionSeq(mem, nullptr, nullptr, &labels, same_value, nullptr, 0), 0);
}

// Classes of "values within d of each other, transitively", by a breadth-first search over
// the same predicate; numbered in the order of their first members.
std::vector<int32_t> reference_classes(const std::vector<int32_t>& v, int32_t d) {
  // -1 marks values not reached yet; every value has a class number when the loops end.
  std::vector<int32_t> label(v.size(), -1);
  int32_t next = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (label[i] >= 0) continue;
    // The order in which this list is emptied does not affect the labels, because the whole
    // component gets its number before the outer loop looks for the next start.
    std::vector<size_t> todo{i};
    label[i] = next;
    while (!todo.empty()) {
      const size_t a = todo.back();
      todo.pop_back();
      for (size_t b = 0; b < v.size(); ++b)
        if (label[b] < 0 && std::abs(v[a] - v[b]) <= d) {
          // Labelling at the moment of insertion keeps a value from entering the list twice.
          label[b] = next;
          todo.push_back(b);
        }
    }
    ++next;
  }
  return label;
}

TEST(FacePartition, MatchesConnectedComponents) {
  ManagedBlock mem(1 << 20);
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    // Between 1 and 700 values. At least one is needed because the largest label is dereferenced
    // below.
    std::vector<int32_t> v(1 + rng() % 700);
    for (auto& x : v) x = static_cast<int32_t>(rng() % 4000);
    int32_t d = static_cast<int32_t>(rng() % 6);
    int32_t classes = 0;
    const std::vector<int32_t> got = partition(mem, v, near_value, &d, 0, &classes);
    const std::vector<int32_t> want = reference_classes(v, d);
    EXPECT_EQ(got, want) << round;
    // Class numbers run from 0 without gaps, so the count is the largest label plus one.
    EXPECT_EQ(classes, *std::max_element(want.begin(), want.end()) + 1);
  }
}

TEST(FacePartition, ChildBlocksReturnToTheParent) {
  ManagedBlock mem(1 << 20);
  fpnfMemStorage* s = fpnf_nfCreateMemStorage(512, mem);
  fpnfSeq* q = fpnf_nfCreateSeq(0, kHeader, 4, s, mem);
  for (int32_t i = 0; i < 300; ++i) fpnf_nfSeqPush(q, &i, mem);
  fpnfSeq* labels = nullptr;
  // The values 0 to 299 are all different, so nothing joins: 300 classes, and each label equals
  // its index.
  ASSERT_EQ(fpnf_nfPartitionSeq(mem, q, nullptr, &labels, same_value, nullptr, 0), 300);
  // The node blocks went back to the parent: a second partition takes no new platform block
  // beyond those the parent needs for its second label sequence.
  const long live = MMemTestLiveBlocks(mem);
  fpnf_nfClearSeq(labels);
  fpnfSeq* again = nullptr;
  ASSERT_EQ(fpnf_nfPartitionSeq(mem, q, s, &again, same_value, nullptr, 0), 300);
  EXPECT_LE(MMemTestLiveBlocks(mem) - live, 3);
  for (int32_t i = 0; i < 300; ++i) EXPECT_EQ(*static_cast<int32_t*>(fpnf_nfGetSeqElem(again, i, nullptr)), i);
  fpnf_nfReleaseMemStorage(&s, mem);
}

TEST(FacePartition, EveryAllocationFailingLeaksNothing) {
  ManagedBlock mem(1 << 20);
  // Carries the storage of a successful run from the first callable to the second, which releases
  // it.
  fpnfMemStorage* kept = nullptr;
  lumitest::ExpectEveryAllocationFailureClean(
      mem,
      [&]() -> int {
        fpnfMemStorage* s = fpnf_nfCreateMemStorage(256, mem);
        if (!s) return 4;
        fpnfSeq* q = fpnf_nfCreateSeq(0, kHeader, 4, s, mem);
        bool ok = q != nullptr;
        for (int32_t i = 0; ok && i < 200; ++i) {
          // Each value occurs three times, except the last: 198 and 199 both give 66. That makes
          // the values 0 to 66, hence 67 classes.
          const int32_t v = i / 3;
          ok = fpnf_nfSeqPush(q, &v, mem) != nullptr;
        }
        fpnfSeq* labels = nullptr;
        if (ok) ok = fpnf_nfPartitionSeq(mem, q, nullptr, &labels, same_value, nullptr, 0) == 67 && labels;
        if (!ok) {
          // A failed run releases its own storage before it reports 4, so the cleanup callable has
          // nothing of it to free.
          fpnf_nfReleaseMemStorage(&s, mem);
          return 4;
        }
        kept = s;
        return 0;
      },
      [&]() { fpnf_nfReleaseMemStorage(&kept, mem); });
}

}  // namespace
