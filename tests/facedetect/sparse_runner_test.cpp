// The inline sparse runner the scans use against a reference written from the tables' own
// feature words: every result and confidence of the shipped scan tables on random levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "../../facedetect/fd_run.h"
#include "../../facedetect/fd_scan_simd.h"
#include "../../facedetect/fd_scan_tables.h"
#include "face_images.h"
#include "lumi_face.h"
#include "mem_checks.h"

namespace {

using facetest::HeaderImage;
using lumitest::ManagedBlock;

constexpr int kSide = 64;

// Level 0 random; levels 1-3 random too: the runner only reads them.
struct RandomLevels {
  HeaderImage block{kSide, 4 * kSide, FPNF_DEPTH_8U};
  fpnfImageHeader hdr[4];
  fpnfImageHeader* levels[4];
  HeaderImage s16{512, kSide + 3, (uint32_t)FPNF_DEPTH_16S};
  HeaderImage sq{512, kSide + 3, (uint32_t)FPNF_DEPTH_32S};
  HeaderImage sum{51, 51, (uint32_t)FPNF_DEPTH_32S};
  explicit RandomLevels(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (int k = 0; k < 4; ++k) {
      hdr[k] = *block.get();
      hdr[k].height = kSide;
      hdr[k].data = block->data + k * kSide * block->step;
      levels[k] = &hdr[k];
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) hdr[k].data[y * hdr[k].step + x] = static_cast<uint8_t>(byte(rng));
    }
  }
  // Granule value of a 16-bit code for the window at (x0, y0) seen in rotation rot.
  int value(uint32_t code, int rot, int x0, int y0) const {
    const int x = code & 31, y = (code >> 5) & 31, level = (code >> 10) & 3, g = 1 << level, W = 20;
    int col = x, row = y;
    if (rot == 2) col = y, row = W - x - g;
    if (rot == 3) col = W - y - g, row = x;
    if (rot == 4) col = W - x - g, row = W - y - g;
    return hdr[level].data[(y0 + row) * hdr[level].step + x0 + col];
  }
};

int32_t bin(int32_t f, int32_t iv, const int32_t* pair) {
  const int64_t a64 = static_cast<int64_t>(pair[0]) + static_cast<int64_t>(iv) * f;
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(a64 & 0xFFFFFFFF)) >> 14;
  const int64_t b64 = static_cast<int64_t>(pair[1]) * a + (1 << 20);
  const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(b64 & 0xFFFFFFFF)) >> 21;
  return b < 0 ? 0 : (b > 47 ? 47 : b);
}

// Stage by stage from the feature words: kind q weighs q + 1 granules against q + 1.
int32_t reference(const LUTSparseClassifierCascade* c, const RandomLevels& lv, int x0, int y0, int32_t iv, int rot,
                  int start, int32_t* confidence) {
  const int n = c->count;
  int64_t acc = 0;
  int32_t result = 1;
  for (int k = start; k < n; ++k) {
    const LUTSparseStage& st = c->stages[k];
    const uint32_t* w = st.words;
    uint32_t total = 0;
    int weak = 0;
    for (int kind = 0; kind < 4; ++kind)
      for (int m = 0; m < st.kindCount[kind]; ++m, ++weak) {
        const int words = kind + 1;
        int32_t f = 0;
        for (int i = 0; i < 2 * words; ++i) {
          const uint32_t code = (i & 1) ? w[i / 2] >> 16 : w[i / 2] & 0xFFFF;
          f += (i < words ? 1 : -1) * lv.value(code, rot, x0, y0);
        }
        w += words;
        total += static_cast<uint32_t>(st.lut[48 * weak + bin(f, iv, st.bins + 2 * weak)]);
      }
    const int32_t margin = static_cast<int32_t>(total - static_cast<uint32_t>(st.threshold));
    if (margin < 1) {
      result = -k;
      break;
    }
    acc += margin >> 10;
  }
  *confidence = acc == 0 ? 0 : static_cast<int32_t>(acc / (n - start));
  return result;
}

TEST(FaceSparseRunner, ShippedScanTablesMatchAReferenceOnRandomLevels) {
  ManagedBlock mem(4 << 20);
  const uint8_t* tables[] = {nfSmallFaceSparseModelTable_P365, nfFaceSparseModelTableRoll30};
  std::mt19937 rng(33);
  for (const uint8_t* t : tables) {
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t, 5);
    ASSERT_NE(c, nullptr);
    const int stages = c->count;
    RandomLevels lv(rng);
    nfInitialSparseCascade_32shift(c, lv.sum.get(), lv.sq.get(), lv.s16.get(), lv.levels, 0);
    std::uniform_int_distribution<int> pos(0, kSide - 20), ivs(0, 4000);
    int passed = 0, deep = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      const int x = pos(rng), y = pos(rng), rot = 1 + trial % 4;
      // Contrast-like inverse deviations, small enough that many windows get past the first stages.
      const FDPosition e{y << 9 | x, ivs(rng)};
      const int caps[] = {2, 3, stages};
      const int cap = caps[trial % 3], start = (trial / 3) % 2 == 0 ? 0 : (cap > 3 ? 3 : 0);
      c->count = cap;
      int32_t want_conf = -7, got_conf = -9;
      const int32_t want = reference(c, lv, x, y, e.iv, rot, start, &want_conf);
      const int32_t got = runSparseClassifier_32shift(c, &e, rot, &got_conf, start);
      c->count = stages;
      ASSERT_EQ(want, got) << "x " << x << " y " << y << " rot " << rot << " cap " << cap << " start " << start;
      ASSERT_EQ(want_conf, got_conf) << "x " << x << " y " << y << " rot " << rot;
      passed += got > 0;
      deep += got <= -4;
    }
    // Both outcomes and deep rejections occur, so the later stages and every kind were run.
    EXPECT_GT(passed, 0);
    EXPECT_GT(deep, 0);
    fpnf_ReleaseLUTHidSparseCascade(mem, c);
  }
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

// The vector body of the first stages gives the plain runner's result for every one of eight
// nearby windows, and the result of the later stages it runs on (in the lanes, or in plain code
// once one window is left): the scans' step patterns (1 and 1.5 pixels, and every
// other window of them), random spreads within 16 and 32 bytes, windows on the last row of the
// levels, inverse deviations from 0 to wrapping products, every rotation and both first-pass
// stage counts. Windows spread wider are left to the runner.
void CheckVectorFirstStages() {
  ManagedBlock mem(4 << 20);
  const uint8_t* tables[] = {nfSmallFaceSparseModelTable_P365, nfFaceSparseModelTableRoll30};
  std::mt19937 rng(35);
  int ran = 0, refused = 0, passed = 0, failedLate = 0;
  for (const uint8_t* t : tables) {
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t, 5);
    ASSERT_NE(c, nullptr);
    const int stages = c->count;
    RandomLevels lv(rng);
    nfInitialSparseCascade_32shift(c, lv.sum.get(), lv.sq.get(), lv.s16.get(), lv.levels, 0);
    std::uniform_int_distribution<int> pos(0, kSide - 20), gap(1, 2), ivs(0, 4000), big(0, 1 << 30);
    for (int trial = 0; trial < 3000; ++trial) {
      const int rot = 1 + trial % 4, cap = 2 + trial % 2, pattern = (trial / 4) % 7;
      int dx[8] = {0};
      for (int k = 1; k < 8; ++k) {
        dx[k] = k;
        if (pattern == 1) dx[k] = (3 * k + 1) / 2;
        if (pattern == 2 || pattern == 3) dx[k] = dx[k - 1] + gap(rng);
        if (pattern == 4) dx[k] = 5 * k;  // wider than two loads
        if (pattern == 5) dx[k] = 3 * k;  // every other window of the 1.5-pixel grid
        if (pattern == 6) dx[k] = dx[k - 1] + gap(rng) + gap(rng);
      }
      const int x = std::uniform_int_distribution<int>(0, kSide - 20 - dx[7])(rng);
      const int y = pattern == 3 ? kSide - 20 : pos(rng);  // the last rows of every level
      FDPosition list[8];
      for (int k = 0; k < 8; ++k) {
        const int32_t iv = trial % 7 == 6 ? big(rng) : (trial % 11 == 10 ? 0 : ivs(rng));
        list[k] = FDPosition{y << 9 | (x + dx[k]), iv};
      }
      // The first pass as the scans cut it (2 or 3 stages), then up to 8 stages in the lanes.
      const int first = cap;
      int32_t got[8] = {9, 9, 9, 9, 9, 9, 9, 9}, deep[8] = {9, 9, 9, 9, 9, 9, 9, 9};
      const bool done = NFD_TestFirstStages8(c, list, rot, first, 8, got, deep) == 1;
      for (int k = 0; k < 8 && done; ++k) {
        c->count = first;
        const int32_t want = fd_RunSparse(c, &list[k], rot, nullptr, 0);
        c->count = stages;
        ASSERT_EQ(want, got[k]) << "lane " << k << " pos " << list[k].pos << " iv " << list[k].iv << " rot " << rot
                                << " first " << first;
        if (want <= 0) continue;
        ++passed;
        const int32_t later = fd_RunSparse(c, &list[k], rot, nullptr, first);
        // A failure within the lanes' stages is told; anything else is left to the runner.
        if (later <= 0 && -later < 8) {
          ASSERT_EQ(later, deep[k]) << "lane " << k << " pos " << list[k].pos << " rot " << rot;
          ++failedLate;
        } else {
          ASSERT_EQ(1, deep[k]) << "lane " << k << " pos " << list[k].pos << " rot " << rot;
        }
      }
      bool spread = false;
      for (int k = 1; k < 8; ++k) spread |= list[k].pos - list[0].pos > 31;
      if (spread) {
        EXPECT_FALSE(done);
      }
      ran += done;
      refused += !done;
    }
    fpnf_ReleaseLUTHidSparseCascade(mem, c);
  }
  if (ran == 0) GTEST_SKIP() << "no vector body on this processor";
  EXPECT_GT(ran, 4000);
  EXPECT_GT(refused, 0);
  EXPECT_GT(passed, 0);
  EXPECT_GT(failedLate, 0);
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

TEST(FaceSparseRunner, TheVectorFirstStagesMatchThePlainRunner) {
  // Both table lookups where the processor has the AVX-512 one.
  for (int body : {1, 2}) {
    SCOPED_TRACE(body == 1 ? "best vector body" : "AVX2 table lookup");
    NFD_TestScanSimd(body);
    CheckVectorFirstStages();
  }
  NFD_TestScanSimd(1);
}

// The scans skip a view whose first stage no window can pass: that claim must hold for every
// window, and must not be made for the trained tables.
TEST(FaceSparseRunner, AFirstStageThatRejectsEveryWindowIsKnownAsSuch) {
  ManagedBlock mem(4 << 20);
  std::mt19937 rng(34);
  struct Case {
    const uint8_t* table;
    int32_t raiseBy;  // added to the first stage's threshold above its largest reachable sum
    bool rejectsAll;
  } cases[] = {{nfFaceSparseModelTableyaw60, 0, true},
               {nfSmallFaceSparseModelTable_P365, 0, false},
               {nfFaceSparseModelTableRoll30, 0, false},
               {nfSmallFaceSparseModelTable_P365, 1, true},
               {nfFaceSparseModelTableRoll30, 1, true}};
  for (const Case& k : cases) {
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, k.table, 5);
    ASSERT_NE(c, nullptr);
    LUTSparseStage& st = c->stages[0];
    const int32_t saved = st.threshold;
    if (k.raiseBy) {
      int32_t hi = 0;
      const int32_t weaks = st.kindCount[0] + st.kindCount[1] + st.kindCount[2] + st.kindCount[3];
      for (int32_t m = 0; m < weaks; ++m) {
        int32_t mx = st.lut[48 * m];
        for (int b = 1; b < 48; ++b) mx = std::max<int32_t>(mx, st.lut[48 * m + b]);
        hi += mx;
      }
      st.threshold = hi + k.raiseBy - 1;  // the sum must exceed the threshold by at least 1
    }
    EXPECT_EQ(fd_stage_rejects_all(&st), k.rejectsAll);
    if (k.rejectsAll) {
      RandomLevels lv(rng);
      nfInitialSparseCascade_32shift(c, lv.sum.get(), lv.sq.get(), lv.s16.get(), lv.levels, 0);
      std::uniform_int_distribution<int> pos(0, kSide - 20), ivs(0, 4000);
      for (int trial = 0; trial < 2000; ++trial) {
        const FDPosition e{pos(rng) << 9 | pos(rng), ivs(rng)};
        int32_t conf = 0;
        ASSERT_LE(runSparseClassifier_32shift(c, &e, 1 + trial % 4, &conf, 0), 0);
      }
    }
    st.threshold = saved;
    fpnf_ReleaseLUTHidSparseCascade(mem, c);
  }
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

}  // namespace
