// Model tables, loaders, binding and evaluation: the synthetic fixtures with their worked
// values, every built-in table, broken tables, failing allocations, and the Haar kinds
// against brute-force rectangle sums in all four rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "../../facedetect/fd_tables.h"
#include "face_images.h"
#include "face_tables.h"
#include "lumi_face.h"
#include "mem_checks.h"

namespace {

using namespace facetest;
using lumitest::ManagedBlock;

// Installs a table set for the duration of a test and restores the built-in one.
class TableScope {
 public:
  // Starts from the set in force, so the slots a test does not replace keep their tables.
  TableScope() { NFD_TestGetModelTables(&set_); }
  ~TableScope() { NFD_TestSetModelTables(nullptr); }
  // Only the address and size of the vector's bytes go into the slot. The vector must therefore
  // outlive the scope and must not be resized after this call; the tests declare their vectors
  // before the TableScope, so they are destroyed after it.
  void put(int slot, const std::vector<uint8_t>& t) { put(slot, t.data(), static_cast<int32_t>(t.size())); }
  void put(int slot, const uint8_t* data, int32_t size) {
    set_.table[slot] = FaceModelTable{data, size};
    // The whole set is installed again after each change, so several put calls add up and the
    // loaders see every slot replaced so far.
    NFD_TestSetModelTables(&set_);
  }

 private:
  FaceModelTableSet set_;
};

// Bytes a table's stored format consumes, walked from its counts alone.
int64_t walked_size(const uint8_t* t, int64_t limit, bool haar, bool mirrored) {
  // Reads past the limit yield 0 instead of touching memory, so a wrong count ends in a size
  // mismatch rather than a stray read. The memcpy keeps the read valid at an address that is not a
  // multiple of four.
  auto word = [&](int64_t at) -> int32_t {
    if (at + 4 > limit) return 0;
    int32_t v;
    std::memcpy(&v, t + at, 4);
    return v;
  };
  // The first stage follows a 16-byte header, whose word at offset 4 is the stage count.
  int64_t at = 16;
  const int32_t stages = word(4);
  for (int32_t s = 0; s < stages && at < limit; ++s) {
    if (haar) {
      // A Haar stage is a 52-byte head, 16 bytes per feature, 4 more per kind 4 feature, and
      // lookup tables of 48 16-bit entries, 96 bytes each. A mirrored table stores lookup tables
      // for kinds 0 and 4 alone. One kind 0 feature thus takes 52 + 16 + 96 = 164 bytes either
      // way, while a mirrored kind 1 feature takes 68.
      const int32_t n = word(at);
      const int32_t k0 = word(at + 4), k4 = word(at + 20);
      at += 52 + 16 * int64_t{n} + 4 * int64_t{k4} + 96 * int64_t{mirrored ? k0 + k4 : n};
    } else {
      const int32_t n = word(at);
      // The four counts are of features that hold one, two, three and four 32-bit granule words. A
      // plain stage with a single one-word feature takes 24 + 4 + 104 = 132 bytes; its mirror
      // takes 28, because the 104 bytes per feature come from the partner.
      const int64_t words = int64_t{word(at + 8)} + 2 * word(at + 12) + 3 * word(at + 16) + 4 * word(at + 20);
      at += 24 + 4 * words + (mirrored ? 0 : 104 * int64_t{n});
    }
  }
  return at;
}

TEST(FaceTables, EveryBuiltInTableWalksToItsSizeAndLoads) {
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  // A mirror stands directly behind its partner: slots 2, 4, 7 and 9 depend on 1, 3, 6 and 8. The
  // loop below relies on this when it passes the previously loaded cascade as the partner, so a
  // reordered set needs new flags here.
  const bool mirrored[FACE_MODEL_TABLES] = {false, false, true, false, true, false, false, true, false, true};
  ManagedBlock mem(16 << 20);  // the converted verification tables bind several MB
  LUTHaarClassifierCascade* haar[5] = {};
  LUTSparseClassifierCascade* sparse[5] = {};
  for (int i = 0; i < FACE_MODEL_TABLES; ++i) {
    const FaceModelTable& t = set.table[i];
    ASSERT_NE(t.data, nullptr);
    // The walk must end exactly on the stored size; a wrong count, a missing tail or spare bytes
    // all show up as a difference.
    EXPECT_EQ(walked_size(t.data, t.size, i < 5, mirrored[i]), t.size) << i;
    if (i < 5) {
      haar[i] = fpnf_LoadLUTHidCascade(mem, mirrored[i] ? haar[i - 1] : nullptr, t.data, 5);
      EXPECT_NE(haar[i], nullptr) << i;
    } else {
      // Sparse cascades are stored from index 0 while their slots start at 5, so the partner of
      // slot i is at i - 6. Slot 7, for example, loads into sparse[2] with sparse[1] as its
      // partner.
      sparse[i - 5] = fpnf_LoadLUTHidSparseCascade(mem, mirrored[i] ? sparse[i - 6] : nullptr, t.data, 5);
      EXPECT_NE(sparse[i - 5], nullptr) << i;
    }
  }
  EXPECT_EQ(set.table[0].data, nfFaceModelTable);
  EXPECT_EQ(set.table[5].data, nfSmallFaceSparseModelTable_P365);
  EXPECT_GE(sparse[0]->count, 4);  // the engine runs one stage fewer than the frontal scan stores
  for (int i = 0; i < 5; ++i) {
    fpnf_ReleaseLUTHidCascade(mem, haar[i]);
    fpnf_ReleaseLUTHidSparseCascade(mem, sparse[i]);
  }
  // The sparse tables exported beside them, mirrors with their partners.
  const uint8_t* plain[] = {nfSmallFaceSparseModelTable,
                            nfFaceSparseModelTable,
                            nfSmallFaceSparseModelTableyaw60,
                            nfSmallFaceSparseModelTableRoll30,
                            nfSmallFaceSparseModelTable_YAW_Roll_30,
                            nfSmallFaceSparseModelTable_YAW_Roll_n30,
                            nfSmallFaceSparseModelTable_YAW_90};
  // Each pair holds the mirror first and its partner second. The partner is loaded first because
  // the mirror's load takes it as an argument.
  const std::pair<const uint8_t*, const uint8_t*> mirrors[] = {
      {nfSmallFaceSparseModelTableyawn60, nfSmallFaceSparseModelTableyaw60},
      {nfSmallFaceSparseModelTableRolln30, nfSmallFaceSparseModelTableRoll30},
      {nfSmallFaceSparseModelTable_YAW_Roll_30_mirror, nfSmallFaceSparseModelTable_YAW_Roll_30},
      {nfSmallFaceSparseModelTable_YAW_Roll_n30_mirror, nfSmallFaceSparseModelTable_YAW_Roll_n30},
      {nfSmallFaceSparseModelTable_YAW_90_mirror, nfSmallFaceSparseModelTable_YAW_90}};
  for (const uint8_t* t : plain) {
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t, 5);
    EXPECT_NE(c, nullptr);
    fpnf_ReleaseLUTHidSparseCascade(mem, c);
  }
  for (const auto& m : mirrors) {
    LUTSparseClassifierCascade* p = fpnf_LoadLUTHidSparseCascade(mem, nullptr, m.second, 5);
    LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, p, m.first, 5);
    EXPECT_NE(c, nullptr);
    fpnf_ReleaseLUTHidSparseCascade(mem, c);
    fpnf_ReleaseLUTHidSparseCascade(mem, p);
  }
  // An address that is no known table is never walked.
  static const uint8_t stray[16] = {};
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, nullptr, stray, 5), nullptr);
  EXPECT_EQ(fpnf_LoadLUTHidSparseCascade(mem, nullptr, stray, 5), nullptr);
}

// Repeats one stage. The count matters to the loader: a table of two stages is among the refused
// cases below, while three and four stages load.
std::vector<SparseStage> sparse_fixture(int stages) { return std::vector<SparseStage>(stages, sparse_fixture_stage()); }

// Each case takes a table that would load, breaks one property, installs it and expects a null
// cascade with no block left allocated. The second half does the same for tables that are well
// formed in bytes but whose rectangles or partner do not fit.
TEST(FaceTables, BrokenTablesAreRefused) {
  using Mutate = std::function<void(std::vector<uint8_t>&)>;
  // Overwrites one 32-bit word at a byte offset. In the cases, 4 is the stage count, 8 the window
  // side, and 16 the start of the first stage. In a Haar table, 24 is that stage's kind 1 count
  // and 68 its first feature record; in a sparse table, 28 counts its two-word features and 40 is
  // its first granule word.
  auto set_word = [](std::vector<uint8_t>& t, size_t at, int32_t v) { std::memcpy(&t[at], &v, 4); };
  struct Case {
    const char* what;
    bool haar;
    std::function<std::vector<uint8_t>()> make;
    Mutate mutate;
    // Added to the size that is installed, not to the bytes. A truncated case thus still has its
    // full bytes in memory, whereas the oversized cases really grow the vector and leave this at
    // 0.
    int32_t size_delta;
  };
  const auto haar = [] { return haar_table({haar_fixture_stage()}); };
  const auto sparse = [] { return sparse_table(sparse_fixture(4)); };
  // The values are chosen just past a limit. A level 3 granule covers 8 by 8 pixels, so one
  // starting at column 13 ends at 21, one past the 20-pixel window; level 4 is one past the four
  // levels 0 to 3. A granule word holds two granules of 16 bits each, hence the shift by 16.
  const Case cases[] = {
      {"haar truncated", true, haar, nullptr, -4},
      {"haar oversized", true, haar, [](std::vector<uint8_t>& t) { t.resize(t.size() + 4); }, 0},
      {"haar no stage", true, haar, [&](std::vector<uint8_t>& t) { set_word(t, 4, 0); }, 0},
      {"haar more stages than stored", true, haar, [&](std::vector<uint8_t>& t) { set_word(t, 4, 2); }, 0},
      {"haar window 24", true, haar, [&](std::vector<uint8_t>& t) { set_word(t, 8, 24); }, 0},
      {"haar kind counts", true, haar, [&](std::vector<uint8_t>& t) { set_word(t, 16, 2); }, 0},
      {"haar negative kind", true, haar, [&](std::vector<uint8_t>& t) { set_word(t, 24, -1); }, 0},
      {"haar rect outside", true, haar, [](std::vector<uint8_t>& t) { t[68] = 3; }, 0},
      {"haar not a half", true, haar, [](std::vector<uint8_t>& t) { t[74] = 8; }, 0},
      {"sparse truncated", false, sparse, nullptr, -1},
      {"sparse oversized", false, sparse, [](std::vector<uint8_t>& t) { t.resize(t.size() + 8); }, 0},
      {"sparse too few stages", false, [] { return sparse_table(sparse_fixture(2)); }, nullptr, 0},
      {"sparse level 4", false, sparse, [&](std::vector<uint8_t>& t) { set_word(t, 40, granule(0, 0, 4)); }, 0},
      {"sparse past the window", false, sparse,
       [&](std::vector<uint8_t>& t) { set_word(t, 40, granule(13, 0, 3) | granule(0, 0, 0) << 16); }, 0},
      {"sparse kind counts", false, sparse, [&](std::vector<uint8_t>& t) { set_word(t, 28, 1); }, 0},
  };
  ManagedBlock mem(1 << 18);
  for (const Case& c : cases) {
    std::vector<uint8_t> t = c.make();
    if (c.mutate) c.mutate(t);
    // Declared after t and inside the loop, so the built-in set is back before this case's bytes
    // are freed.
    TableScope scope;
    scope.put(c.haar ? 0 : 5, t.data(), static_cast<int32_t>(t.size()) + c.size_delta);
    if (c.haar)
      EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, nullptr, t.data(), 5), nullptr) << c.what;
    else
      EXPECT_EQ(fpnf_LoadLUTHidSparseCascade(mem, nullptr, t.data(), 5), nullptr) << c.what;
    // A refusal may come after part of the cascade has been allocated, so the loader has to give
    // back whatever it had taken.
    EXPECT_EQ(MMemTestLiveBlocks(mem), 0) << c.what;
  }
  // Kinds whose rectangles cannot be bound, and mirrors that do not match their partners.
  HaarWeak k5{5, {{1, 1, 4, 4}, {8, 1, 3, 4}, {}}, 0, 0, {}};
  // Both rectangles are 4 by 4 here, while the kind 6 pairs made by random_feature have unequal
  // sides, swapped between the two. In k5 the widths are 4 and 3, although the two rectangles of a
  // kind 5 feature share one size.
  HaarWeak k6{6, {{1, 1, 4, 4}, {5, 5, 4, 4}, {}}, 0, 0, {}};
  HaarWeak k1{1, {{1, 1, 4, 4}, {1, 1, 4, 2}, {}}, 0, 0, {}};
  const std::vector<uint8_t> bad5 = haar_table({HaarStage{0, {k5}}}), bad6 = haar_table({HaarStage{0, {k6}}});
  const std::vector<uint8_t> partner = haar_table({haar_fixture_stage()});
  // A well-formed kind 1 feature, the upper half of a 4 by 4 square, so a refusal comes from
  // comparing it with the partner.
  const std::vector<uint8_t> other_mirror = haar_table({HaarStage{0, {k1}}}, true);
  // One stage more than the partner has.
  const std::vector<uint8_t> two_stages = haar_table({haar_fixture_stage(), haar_fixture_stage()}, true);
  const std::vector<uint8_t> sp = sparse_table(sparse_fixture(4));
  SparseStage two = sparse_fixture_stage();
  // Gives each stage one feature more than the partner's. The stage count stays at four, so the
  // feature count is the difference that has to be noticed.
  two.weak.push_back(two.weak[0]);
  const std::vector<uint8_t> sparse_other = sparse_table({two, two, two, two}, true);
  TableScope scope;
  scope.put(0, bad5);
  scope.put(1, bad6);
  scope.put(2, partner);
  scope.put(3, other_mirror);
  scope.put(4, two_stages);
  scope.put(5, sp);
  scope.put(6, sparse_other);
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, nullptr, bad5.data(), 5), nullptr);
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, nullptr, bad6.data(), 5), nullptr);
  LUTHaarClassifierCascade* p = fpnf_LoadLUTHidCascade(mem, nullptr, partner.data(), 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, p, other_mirror.data(), 5), nullptr);
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, p, two_stages.data(), 5), nullptr);
  // The last argument is the number of scales; zero is refused even for a table that has just
  // loaded.
  EXPECT_EQ(fpnf_LoadLUTHidCascade(mem, nullptr, partner.data(), 0), nullptr);
  LUTSparseClassifierCascade* sparse_partner = fpnf_LoadLUTHidSparseCascade(mem, nullptr, sp.data(), 5);
  ASSERT_NE(sparse_partner, nullptr);
  EXPECT_EQ(fpnf_LoadLUTHidSparseCascade(mem, sparse_partner, sparse_other.data(), 5), nullptr);
  fpnf_ReleaseLUTHidCascade(mem, p);
  fpnf_ReleaseLUTHidSparseCascade(mem, sparse_partner);
}

TEST(FaceTables, EveryAllocationFailingInTurnLeaksNothing) {
  const std::vector<uint8_t> h = haar_table({haar_fixture_stage(), haar_fixture_stage()});
  const std::vector<uint8_t> hm = haar_table({haar_fixture_stage(), haar_fixture_stage()}, true);
  const std::vector<uint8_t> s = sparse_table(sparse_fixture(4));
  const std::vector<uint8_t> sm = sparse_table(sparse_fixture(4), true);
  TableScope scope;
  scope.put(0, h);
  scope.put(1, hm);
  scope.put(5, s);
  scope.put(6, sm);
  ManagedBlock mem(1 << 20);
  LUTHaarClassifierCascade* kh[2] = {};
  LUTSparseClassifierCascade* ks[2] = {};
  // Serves both as the cleanup after a failed load and as the release after a complete one. It
  // accepts cascades that were not loaded, takes mirrors before their partners, and clears the
  // pointers so that a later attempt cannot release them twice.
  auto release = [&]() {
    for (int i = 1; i >= 0; --i) {
      fpnf_ReleaseLUTHidCascade(mem, kh[i]);
      fpnf_ReleaseLUTHidSparseCascade(mem, ks[i]);
      kh[i] = nullptr;
      ks[i] = nullptr;
    }
  };
  const int allocations = lumitest::ExpectEveryAllocationFailureClean(
      mem,
      [&]() -> int {
        // Each load runs only if the one before it succeeded, so a non-null ks[1] means that all
        // four cascades exist, and a single failing allocation leaves every later pointer null.
        kh[0] = fpnf_LoadLUTHidCascade(mem, nullptr, h.data(), 5);
        kh[1] = kh[0] ? fpnf_LoadLUTHidCascade(mem, kh[0], hm.data(), 5) : nullptr;
        ks[0] = kh[1] ? fpnf_LoadLUTHidSparseCascade(mem, nullptr, s.data(), 5) : nullptr;
        ks[1] = ks[0] ? fpnf_LoadLUTHidSparseCascade(mem, ks[0], sm.data(), 5) : nullptr;
        if (ks[1]) return 0;
        // The cascades loaded before the failure are still allocated at this point and would
        // otherwise be counted as leaked.
        release();
        return 4;
      },
      release);
  EXPECT_GT(allocations, 10);
}

// Checks the values a load derives from its table, and which arrays a mirror takes from its
// partner instead of holding its own.
TEST(FaceTables, WindowAreasAndMirroredSharing) {
  ManagedBlock mem(1 << 18);
  const std::vector<uint8_t> h = haar_table({haar_fixture_stage()});
  const std::vector<uint8_t> hm = haar_table({haar_fixture_stage()}, true);
  const std::vector<uint8_t> s = sparse_table(sparse_fixture(3));
  const std::vector<uint8_t> sm = sparse_table(sparse_fixture(3), true);
  TableScope scope;
  scope.put(0, h);
  scope.put(1, hm);
  scope.put(5, s);
  scope.put(6, sm);
  LUTHaarClassifierCascade* a = fpnf_LoadLUTHidCascade(mem, nullptr, h.data(), 5);
  LUTHaarClassifierCascade* am = fpnf_LoadLUTHidCascade(mem, a, hm.data(), 5);
  // With one scale the single area is that of the base window, 18 * 18 = 324, the value that
  // stands last when five scales are loaded.
  LUTHaarClassifierCascade* one = fpnf_LoadLUTHidCascade(mem, nullptr, h.data(), 1);
  LUTSparseClassifierCascade* b = fpnf_LoadLUTHidSparseCascade(mem, nullptr, s.data(), 5);
  LUTSparseClassifierCascade* bm = fpnf_LoadLUTHidSparseCascade(mem, b, sm.data(), 5);
  ASSERT_TRUE(a && am && one && b && bm);
  // The 18 x 18 interior at 1.2^4 ... 1.2^0, rounded per side.
  for (int j = 0; j < 5; ++j) {
    // At j = 0 the side is 18 * 2.0736 = 37.3, rounded to 37, with area 1369. The following sides
    // are 31, 26, 22 and 18.
    const int side = static_cast<int>(18 * std::pow(1.2, 4 - j) + 0.5);
    EXPECT_EQ(a->areas[j], side * side);
    EXPECT_EQ(b->areas[j], side * side);
  }
  EXPECT_EQ(a->areas[0], 1369);
  EXPECT_EQ(one->areas[0], 324);
  // The stored threshold is turned into an offset, 8192 minus the threshold. The 8192 is half of 1
  // << 14, so the shift by 14 in bin_of rounds to nearest instead of down.
  EXPECT_EQ(a->stages[0].bins[0], 8192 - 35659776);
  EXPECT_EQ(a->stages[0].bins[1], 8192);
  EXPECT_EQ(am->stages[0].otherLut, a->stages[0].otherLut);
  // The mirror's own lookup table is read in place from the table bytes, behind the 16-byte
  // header, the 52-byte stage head and one 16-byte feature record. The bytes must therefore stay
  // valid for as long as the cascade is evaluated.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(am->stages[0].ownLut), hm.data() + 16 + 52 + 16);
  EXPECT_EQ(am->stages[0].ownLut[47], 1000);
  for (int k = 0; k < 3; ++k) {
    // The pointers themselves are equal, so a mirror must not be evaluated once its partner has
    // been released.
    EXPECT_EQ(bm->stages[k].bins, b->stages[k].bins);
    EXPECT_EQ(bm->stages[k].lut, b->stages[k].lut);
    EXPECT_EQ(b->stages[k].bins[0], -805306);
  }
  fpnf_ReleaseLUTHidCascade(mem, am);
  fpnf_ReleaseLUTHidCascade(mem, a);
  fpnf_ReleaseLUTHidCascade(mem, one);
  fpnf_ReleaseLUTHidSparseCascade(mem, bm);
  fpnf_ReleaseLUTHidSparseCascade(mem, b);
}

// ---- Haar evaluation on the verification patch ----

struct Patch {
  HeaderImage px{50, 50, FPNF_DEPTH_8U};
  // One row and one column more than the pixels, as an integral image has, so that a rectangle
  // touching the right or bottom edge still finds its far corners.
  HeaderImage sum{51, 51, (uint32_t)FPNF_DEPTH_32S};
  HeaderImage sq{51, 51, (uint32_t)FPNF_DEPTH_32S};
  HeaderImage s16{512, 53, (uint32_t)FPNF_DEPTH_16S};
  void fill(uint8_t v) {
    for (int y = 0; y < 50; ++y) std::memset(px.row(y), v, 50);
  }
  // Has to follow each change of the pixels and precede the next evaluation. A cascade already
  // bound sees the new sums without another bind, because it holds the address of this patch's
  // data.
  void integrate() { fpnf_nfIntegral_smallrect(px.get(), sum.get(), sq.get()); }
  void bind(LUTHaarClassifierCascade* c) { fpnf_nfInitialCascade(c, sum.get(), sq.get(), s16.get()); }
  // Address of the integral at the window's corner. The offsets in the slots count 32-bit elements
  // from here, 51 to a row.
  const int32_t* base(int x, int y) { return reinterpret_cast<const int32_t*>(sum.row(y)) + x; }
};

// Image position of window pixel (xw, yw) of a window of side ws turned to rotation rot.
void turned(int rot, int ws, int xw, int yw, int* c, int* r) {
  // Rotation 2 is a quarter turn counterclockwise, 3 a quarter turn clockwise and 4 a half turn.
  // With a side of 20, window pixel (2, 6) goes to column 6, row 17 in rotation 2, to column 13,
  // row 2 in rotation 3, and to column 17, row 13 in rotation 4.
  switch (rot) {
    case 2:
      *c = yw, *r = ws - 1 - xw;
      break;
    case 3:
      *c = ws - 1 - yw, *r = xw;
      break;
    case 4:
      *c = ws - 1 - xw, *r = ws - 1 - yw;
      break;
    default:
      *c = xw, *r = yw;
      break;
  }
}

// Powers of 1.2 from the fourth down to the zeroth, so index 4 is the base scale. This is the
// order of the areas and of the scale index in the slots.
const double kScales[5] = {2.0736, 1.728, 1.44, 1.2, 1.0};
// The five sides are 41, 35, 29, 24 and 20. Placed at (4, 4) or (6, 6), even the largest stays
// inside the 50-pixel patch.
int window_side(int j) { return static_cast<int>(20 * kScales[j] + 0.5); }

// Draws a light half beside a dark half, turned to each rotation at each scale. The cascade must
// accept it with the light half on the left and reject it when the halves are swapped.
TEST(FaceHaarRun, FixtureAtFourRotationsAndFiveScales) {
  ManagedBlock mem(1 << 18);
  const std::vector<uint8_t> h = haar_table({haar_fixture_stage()});
  TableScope scope;
  scope.put(0, h);
  LUTHaarClassifierCascade* c = fpnf_LoadLUTHidCascade(mem, nullptr, h.data(), 5);
  ASSERT_NE(c, nullptr);
  Patch p;
  p.bind(c);
  const int x = 4, y = 4;
  for (int j = 0; j < 5; ++j) {
    const int ws = window_side(j);
    // Repeats the fixed-point rounding with ten fractional bits so the drawn edge falls where the
    // scaled rectangles meet. Base column 10 moves to 21, 17, 14, 12 and 10 for the five scales.
    const int split = (static_cast<int>(1024 * kScales[j]) * 10 + 512) >> 10;  // the scaled split column
    nfSetImagesForHaarClassifierCascade(c, 0, kScales[j]);
    for (int rot = 1; rot <= 4; ++rot) {
      for (int dark_left = 0; dark_left < 2; ++dark_left) {
        p.fill(90);
        for (int yw = 0; yw < ws; ++yw)
          for (int xw = 0; xw < ws; ++xw) {
            int cc, rr;
            turned(rot, ws, xw, yw, &cc, &rr);
            // With dark_left at 0 the left part gets 200 and the right part 50; with 1 the two
            // swap.
            const bool left = xw < split;
            p.px.row(y + rr)[x + cc] = (left != (dark_left != 0)) ? 200 : 50;
          }
        p.integrate();
        // A value the evaluation does not produce here, so the rejection case can tell that the
        // confidence was left untouched.
        int32_t conf = 777;
        const int32_t r = nfRunLUTHaarClassifierCascade(c, x, y, rot, j, &conf);
        if (!dark_left) {
          EXPECT_EQ(r, 1) << "scale " << j << " rotation " << rot;
          EXPECT_EQ(conf, 0);  // margin 1000 >> 10
        } else {
          EXPECT_EQ(r, 0) << "scale " << j << " rotation " << rot;
          EXPECT_EQ(conf, 777);  // a rejection leaves the confidence alone
        }
        // The other rotations see the pattern across the stump or reversed.
        if (!dark_left && rot == 2) {
          EXPECT_LE(nfRunLUTHaarClassifierCascade(c, x, y, 1, j, &conf), 0);
        }
      }
    }
  }
  // The worked numbers of the upright window at the base scale.
  p.fill(90);
  for (int yw = 0; yw < 20; ++yw)
    for (int xw = 0; xw < 20; ++xw) p.px.row(y + yw)[x + xw] = xw < 10 ? 200 : 50;
  p.integrate();
  nfSetImagesForHaarClassifierCascade(c, 0, 1.0);
  // Sums over the 18 by 18 interior, which has 162 pixels of 200 and 162 of 50: S = 32400 + 8100,
  // and Q = 162 * 40000 + 162 * 2500.
  const int64_t S = 40500, Q = 6885000;
  const int64_t var = Q * c->areas[4] - S * S;
  EXPECT_EQ(var, 590490000);
  // The exact root is 24300; the table-based root comes out slightly low, and the normalising
  // factor 11096 is derived from that lower value.
  EXPECT_EQ(nfISqrt32(static_cast<int32_t>(var)), 24192);
  EXPECT_EQ((1 << 28) / 24192, 11096);
  EXPECT_EQ(nfComputeStageSum(&c->stages[0], c->stages[0].slots[0][4], 11096, p.base(x, y)), 1000);
  // A uniform patch has no contrast: no face, confidence 0.
  p.fill(128);
  p.integrate();
  int32_t conf = 5;
  EXPECT_EQ(nfRunLUTHaarClassifierCascade(c, x, y, 1, 4, &conf), 0);
  EXPECT_EQ(conf, 0);
  fpnf_ReleaseLUTHidCascade(mem, c);
}

TEST(FaceHaarBind, SlotExamples) {
  ManagedBlock mem(1 << 18);
  HaarWeak w{0, {{16, 8, 4, 9}, {16, 8, 2, 9}, {}}, 0, 8192, {}};
  const std::vector<uint8_t> t = haar_table({HaarStage{0, {w}}});
  TableScope scope;
  scope.put(0, t);
  LUTHaarClassifierCascade* c = fpnf_LoadLUTHidCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  Patch p;
  p.bind(c);
  // Slots are indexed by rotation minus one, then by scale. An entry for this kind holds the base
  // offset, the width of one half in columns, and the height times the row length of 51.
  const int32_t* s1 = c->stages[0].slots[0][4];  // scale 1.0
  EXPECT_EQ(s1[0], 16 + 51 * 8);
  EXPECT_EQ(s1[1], 2);
  EXPECT_EQ(s1[2], 9 * 51);
  const int32_t* s12 = c->stages[0].slots[0][3];  // scale 1.2: columns 19-21 and 22-24 from row 10
  EXPECT_EQ(s12[0], 19 + 51 * 10);
  EXPECT_EQ(s12[1], 3);
  EXPECT_EQ(s12[2], 11 * 51);
  EXPECT_EQ(c->sum.cols, 51);
  // The bind keeps the address of the sums rather than a copy, so the patch must outlive every
  // evaluation of the cascade.
  EXPECT_EQ(c->sum.data, p.sum->data);
  fpnf_ReleaseLUTHidCascade(mem, c);
}

// The half kinds store one half and read the other beside it: at scale 1.2 the halves of
// r0 = (16, 8, 4, 9) round to columns 19-21 and 22-24, one past the 24-pixel window, so turned
// to rotations 2 and 4 the second half would start at -1. Both halves move in together; every
// read then lies inside the window's integral, and rotation 3 is unchanged.
TEST(FaceHaarBind, HalfKindsOverhangingTheWindowMoveInWhole) {
  ManagedBlock mem(1 << 18);
  HaarWeak w{0, {{16, 8, 4, 9}, {16, 8, 2, 9}, {}}, 0, 8192, {}};
  const std::vector<uint8_t> t = haar_table({HaarStage{0, {w}}});
  TableScope scope;
  scope.put(0, t);
  LUTHaarClassifierCascade* c = fpnf_LoadLUTHidCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  Patch p;
  p.bind(c);
  struct Case {
    // The base is the top-left corner for rotations 1 and 3, and the corner one past the bottom
    // right for 2 and 4, where reading goes backwards.
    int rot, bc, br, p, q;  // base corner, column and row extents
    int lowestColumn, lowestRow;
  } cases[] = {
      {1, 19, 10, 3, 11, 19, 10},  // upright: the overhang is at the right
      {2, 21, 6, 11, 3, 10, 0},    // one past the bottom-right; halves along rows [0, 6)
      {3, 3, 19, 11, 3, 3, 19},    // top-left; rows [19, 25) start inside
      {4, 6, 14, 3, 11, 0, 3},     // one past the bottom-right; halves along columns [0, 6)
  };
  for (const Case& k : cases) {
    const int32_t* s = c->stages[0].slots[k.rot - 1][3];
    EXPECT_EQ(s[0], k.bc + 51 * k.br) << "rotation " << k.rot;
    EXPECT_EQ(s[1], k.p) << "rotation " << k.rot;
    EXPECT_EQ(s[2], k.q * 51) << "rotation " << k.rot;
    // Lowest column and row read: from the base back over both halves where the base is one
    // past the end.
    const bool back = k.rot == 2 || k.rot == 4, alongColumns = k.rot == 1 || k.rot == 4;
    // In rotation 2 the halves lie one above the other: the lowest column is 21 - 11 = 10 and the
    // lowest row 6 - 2 * 3 = 0. In rotation 4 they lie side by side: column 6 - 2 * 3 = 0 and row
    // 14 - 11 = 3. A result of -1 would mean a read before the window.
    const int lc = back ? k.bc - (alongColumns ? 2 : 1) * k.p : k.bc;
    const int lr = back ? k.br - (alongColumns ? 1 : 2) * k.q : k.br;
    EXPECT_EQ(lc, k.lowestColumn) << "rotation " << k.rot;
    EXPECT_EQ(lr, k.lowestRow) << "rotation " << k.rot;
  }
  fpnf_ReleaseLUTHidCascade(mem, c);
}

// At scale 2.0736 the second of two side-by-side 10x4 rectangles rounds to columns 21-41,
// one past the 41-pixel window; turned, it would start at -1. Its start is held at 0 with its
// extent kept, and the first rectangle stays where it turns to, at every rotation.
TEST(FaceHaarBind, OverhangingRectangleClampedOnItsOwn) {
  ManagedBlock mem(1 << 18);
  HaarWeak w{5, {{0, 0, 10, 4}, {10, 0, 10, 4}, {}}, 0, 8192, {}};
  const std::vector<uint8_t> t = haar_table({HaarStage{0, {w}}});
  TableScope scope;
  scope.put(0, t);
  LUTHaarClassifierCascade* c = fpnf_LoadLUTHidCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  Patch p;
  p.bind(c);
  // Upright at scale index 0: rectangles of 21x9, columns [0, 21) and [21, 42), rows [0, 9).
  struct Case {
    int rot;
    int b0c, b0r, b1c, b1r;  // base corners of the two rectangles
    int p, q;                // column and row extents
  };
  const Case cases[] = {
      {1, 0, 0, 21, 0, 21, 9},    // top-left corners; the overhang at the right is not a start
      {2, 0, 20, 0, 0, 9, 21},    // rows [20, 41) and [-1, 20) -> [0, 21); top-left corners
      {3, 32, 0, 32, 21, 9, 21},  // columns [32, 41), rows [0, 21) and [21, 42)
      {4, 41, 41, 21, 41, 21, 9}, // columns [20, 41) and [-1, 20) -> [0, 21); bottom-right corners
  };
  // Holding the second rectangle at 0 without moving the first makes them overlap by one line: in
  // rotation 2 they cover rows [20, 41) and [0, 21) and share row 20. The half kinds are moved as
  // a pair instead, since their second half is found from the first.
  for (const Case& k : cases) {
    const int32_t* s = c->stages[0].slots[k.rot - 1][0];
    EXPECT_EQ(s[0], k.b0c + 51 * k.b0r) << "rotation " << k.rot;
    EXPECT_EQ(s[1], k.p) << "rotation " << k.rot;
    EXPECT_EQ(s[2], k.q * 51) << "rotation " << k.rot;
    // Kind 5 stores a second base but a single pair of extents, which is why its two rectangles
    // must have the same size.
    EXPECT_EQ(s[3], k.b1c + 51 * k.b1r) << "rotation " << k.rot;
  }
  fpnf_ReleaseLUTHidCascade(mem, c);
}

// A random feature of the kind whose rectangles are exact at scale 1 (halves of even sides,
// thirds of multiples of three, ...), inside the window's interior.
HaarWeak random_feature(int kind, std::mt19937& rng) {
  // Both ends are included, and hi must not be below lo. The draws come from one seeded sequence,
  // so adding or removing a pick changes all the features made after it.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  HaarWeak w{kind, {}, 0, 8192, {}};
  // Gives each of the 48 bins its own value, from -100 to 229, so a feature that lands in the
  // wrong bin changes the stage sum.
  for (int i = 0; i < 48; ++i) w.lut.push_back(static_cast<int16_t>(i * 7 - 100));
  // Makes 8192 - t equal to k << 22 for a k from 20 to 28. In bin_of, a feature value of 0 then
  // gives a = k * 256 and bin k. With the factor 3000 used by the test, one bin spans about 1398
  // units of feature value, so random windows reach bins on both sides.
  w.t = 8192 - pick(20, 28) * (1 << 22);  // x0 near the middle bins
  // Keeps the box within columns and rows 1 to 18. A width of 18 leaves 1 as the sole start, and a
  // larger one would give pick an empty range.
  auto place = [&](int ww, int hh) { return HaarRect{pick(1, 19 - ww), pick(1, 19 - hh), ww, hh}; };
  HaarRect r0;
  switch (kind) {
    case 0:
      r0 = place(2 * pick(1, 8), pick(1, 18));
      w.r[1] = {r0.x, r0.y, r0.w / 2, r0.h};
      break;
    case 1:
      r0 = place(pick(1, 18), 2 * pick(1, 8));
      w.r[1] = {r0.x, r0.y, r0.w, r0.h / 2};
      break;
    case 2:
    case 7: {
      const int t = pick(1, 6);
      r0 = place(3 * t, pick(1, 18));
      // Kind 2 takes the middle third, kind 7 one of the two outer thirds. Kinds 3 and 8 do the
      // same along the rows.
      const int at = kind == 2 ? t : (rng() % 2 ? 0 : 2 * t);
      w.r[1] = {r0.x + at, r0.y, t, r0.h};
      break;
    }
    case 3:
    case 8: {
      const int t = pick(1, 6);
      r0 = place(pick(1, 18), 3 * t);
      const int at = kind == 3 ? t : (rng() % 2 ? 0 : 2 * t);
      w.r[1] = {r0.x, r0.y + at, r0.w, t};
      break;
    }
    case 4:
      r0 = place(2 * pick(1, 8), 2 * pick(1, 8));
      // The stored quarters are the top-left and the bottom-right one; kind_value derives the
      // other two from r0.
      w.r[1] = {r0.x, r0.y, r0.w / 2, r0.h / 2};
      w.r[2] = {r0.x + r0.w / 2, r0.y + r0.h / 2, r0.w / 2, r0.h / 2};
      break;
    case 5: {
      // The height starts at 2 so that the half-height shift used by one of the layouts is at
      // least one row.
      const int ww = pick(1, 6), hh = pick(2, 6);
      switch (rng() % 5) {
        case 0:
          r0 = place(ww, 2 * hh);
          w.r[1] = {r0.x, r0.y + hh, ww, hh};
          break;
        case 1:
          r0 = place(2 * ww, hh);
          w.r[1] = {r0.x + ww, r0.y, ww, hh};
          break;
        case 2:
          // The box has to hold the second rectangle shifted down by half a height: for hh = 5 the
          // shift is 2 and the box is 7 rows high.
          r0 = place(2 * ww, hh + (hh >> 1));
          w.r[1] = {r0.x + ww, r0.y + (hh >> 1), ww, hh};
          break;
        case 3:
          r0 = place(2 * ww, 2 * hh);
          r0.x += ww;
          w.r[1] = {r0.x - ww, r0.y + hh, ww, hh};
          break;
        default:
          r0 = place(2 * ww, 2 * hh);
          w.r[1] = {r0.x + ww, r0.y + hh, ww, hh};
          break;
      }
      // Until here r0 was the box around both rectangles; now it shrinks to the first one. This
      // must come after place, or the second rectangle could leave the interior.
      r0.w = ww;
      r0.h = hh;
      break;
    }
    case 6: {
      // The two rectangles touch at a corner and swap their sides, a by e and e by a, so their
      // areas are equal. The second branch moves r0 right by e to put the other rectangle at the
      // lower left.
      const int a = pick(1, 5), e = a + pick(1, 3);
      r0 = place(a + e, e + a);
      if (rng() % 2) {
        w.r[1] = {r0.x + a, r0.y + e, e, a};
      } else {
        r0.x += e;
        w.r[1] = {r0.x - e, r0.y + e, e, a};
      }
      r0.w = a;
      r0.h = e;
      break;
    }
    case 9: {
      const int u = pick(1, 4);
      r0 = place(4 * u, pick(1, 18));
      // The narrow strip, a quarter of the width, sits at the left or the right end. Kind 10 does
      // the same with the top or bottom quarter of the height.
      w.r[1] = {r0.x + (rng() % 2 ? 0 : 3 * u), r0.y, u, r0.h};
      break;
    }
    default: {  // 10
      const int u = pick(1, 4);
      r0 = place(pick(1, 18), 4 * u);
      w.r[1] = {r0.x, r0.y + (rng() % 2 ? 0 : 3 * u), r0.w, u};
      break;
    }
  }
  w.r[0] = r0;
  return w;
}

// The kind's value from pixel sums of its rectangles, as the kinds are defined.
int32_t kind_value(const HaarWeak& w, const std::function<int32_t(int, int, int, int)>& sum) {
  const HaarRect& a = w.r[0];
  const HaarRect& b = w.r[1];
  auto S = [&](const HaarRect& r) { return sum(r.x, r.y, r.w, r.h); };
  switch (w.kind) {
    case 0:
      return S(b) - sum(a.x + a.w / 2, a.y, a.w / 2, a.h);
    case 1:
      return S(b) - sum(a.x, a.y + a.h / 2, a.w, a.h / 2);
    case 2:
    case 3:
    case 7:
    case 8:
      // Weighs one third twice against the other two, because the whole rectangle contains the
      // third once. On a uniform area the value is 0.
      return 3 * S(b) - S(a);
    case 4:
      return S(b) - sum(a.x + a.w / 2, a.y, a.w / 2, a.h / 2) - sum(a.x, a.y + a.h / 2, a.w / 2, a.h / 2) + S(w.r[2]);
    case 5:
    case 6:
      return S(b) - S(a);
    case 9: {
      const int u = a.w / 4;
      // The three remaining quarters start behind the strip if it is at the left, and at the
      // rectangle's own edge if it is at the right.
      const int start = b.x == a.x ? a.x + u : a.x;
      return 3 * S(b) - sum(start, a.y, 3 * u, a.h);
    }
    default:
      // Taking the whole from four times the strip leaves three times the strip minus the rest,
      // the same weighting as kind 9.
      return 4 * S(b) - S(a);
  }
}

// Reference for the step from feature value to lookup bin. The sums and products are unsigned so
// that overflow wraps in a defined way, and the casts back to signed come before the shifts so
// that negative values keep their sign. For x0 = 24 << 22, f = 0 and x1 = 8192, a is 6144 and the
// bin is 24. The clamp keeps the index within the 48 entries.
int32_t bin_of(int32_t f, int32_t iv, int32_t x0, int32_t x1) {
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(x0) + static_cast<uint32_t>(iv) * static_cast<uint32_t>(f)) >> 14;
  const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(x1) * static_cast<uint32_t>(a) + (1u << 20)) >> 21;
  return b < 0 ? 0 : (b > 47 ? 47 : b);
}

// Runs two stages of 44 features, four of each kind. The upright sum at the base scale is compared
// with sums taken pixel by pixel; the sums of the other rotations are compared with the upright
// one at every scale.
TEST(FaceHaarRun, EveryKindMatchesPixelSumsAndEveryRotationAgrees) {
  ManagedBlock mem(1 << 20);
  std::mt19937 rng(12);
  std::vector<HaarStage> stages(2);
  for (HaarStage& s : stages)
    for (int kind = 0; kind < 11; ++kind)
      for (int m = 0; m < 4; ++m) s.weak.push_back(random_feature(kind, rng));
  const std::vector<uint8_t> t = haar_table(stages);
  TableScope scope;
  scope.put(0, t);
  LUTHaarClassifierCascade* c = fpnf_LoadLUTHidCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  const int x = 6, y = 6;
  const int32_t iv = 3000;
  using StageSum = int32_t (*)(const LUTHaarStage*, const int32_t*, int32_t, const int32_t*);
  // One function per rotation, indexed by rotation minus one just like the slots it is given.
  const StageSum sums[4] = {nfComputeStageSum, nfComputeStageSum2, nfComputeStageSum3, nfComputeStageSum4};
  for (int round = 0; round < 3; ++round) {
    for (int j = 0; j < 5; ++j) {
      const int ws = window_side(j);
      // The window carries two extra pixels on each side that turn along with it, so a read just
      // past the edge meets the same content in every rotation. Indexes into win are therefore
      // shifted by 2.
      std::vector<uint8_t> win(static_cast<size_t>(ws + 4) * (ws + 4));
      for (auto& v : win) v = static_cast<uint8_t>(rng());
      int32_t upright[2] = {};
      for (int rot = 1; rot <= 4; ++rot) {
        Patch p;
        // The surroundings are drawn afresh for each rotation, so a read beyond the two-pixel
        // border would most likely make the rotations disagree.
        for (int yy = 0; yy < 50; ++yy)
          for (int xx = 0; xx < 50; ++xx) p.px.row(yy)[xx] = static_cast<uint8_t>(rng());
        for (int yw = -2; yw < ws + 2; ++yw)
          for (int xw = -2; xw < ws + 2; ++xw) {
            int cc, rr;
            turned(rot, ws, xw, yw, &cc, &rr);
            p.px.row(y + rr)[x + cc] = win[(yw + 2) * (ws + 4) + xw + 2];
          }
        p.integrate();
        // The patch is new in each rotation, so the cascade has to be bound again before it is
        // evaluated.
        p.bind(c);
        for (int s = 0; s < 2; ++s) {
          const int32_t got = sums[rot - 1](&c->stages[s], c->stages[s].slots[rot - 1][j], iv, p.base(x, y));
          if (rot == 1) {
            upright[s] = got;
            // Pixel sums serve as a reference at the base scale alone, where random_feature's
            // rectangles are exact; at the other scales their sides are rounded.
            if (j == 4) {
              auto pix = [&](int xx, int yy, int w, int h) {
                int32_t total = 0;
                for (int r = 0; r < h; ++r)
                  for (int q = 0; q < w; ++q) total += p.px.row(y + yy + r)[x + xx + q];
                return total;
              };
              int32_t want = 0;
              for (const HaarWeak* w : by_kind(stages[s].weak, 11))
                want += w->lut[bin_of(kind_value(*w, pix), iv, 8192 - w->t, w->x1)];
              EXPECT_EQ(got, want) << "stage " << s;
            }
          } else {
            EXPECT_EQ(got, upright[s]) << "scale " << j << " rotation " << rot << " stage " << s;
          }
        }
      }
    }
  }
  fpnf_ReleaseLUTHidCascade(mem, c);
}

// ---- sparse evaluation on a level ----

struct Level {
  static constexpr int kSide = 64;
  // One image holds four planes of 64 rows stacked on top of each other. A granule at any level
  // can then be addressed by a single offset from plane 0, at level * 64 * 64 + row * 64 + column.
  HeaderImage block{kSide, 4 * kSide, FPNF_DEPTH_8U};
  fpnfImageHeader hdr[4];
  // Points into this object's own hdr array, so a copy of a Level would still refer to the
  // original's headers.
  fpnfImageHeader* levels[4];
  HeaderImage s16{512, kSide + 3, (uint32_t)FPNF_DEPTH_16S};
  HeaderImage sq{512, kSide + 3, (uint32_t)FPNF_DEPTH_32S};
  HeaderImage patch_sum{51, 51, (uint32_t)FPNF_DEPTH_32S};
  Level() {
    for (int k = 0; k < 4; ++k) {
      // Copies the block's header and then narrows it to plane k, so all four share the block's
      // memory and row length.
      hdr[k] = *block.get();
      hdr[k].height = kSide;
      hdr[k].data = block->data + k * kSide * block->step;
      levels[k] = &hdr[k];
    }
  }
  uint8_t* row(int y) { return hdr[0].data + y * hdr[0].step; }
  void build() {
    // The integrals come first because levels 1 to 3 are computed from the 16-bit sums, not from
    // the pixels. Call this after changing row data and before evaluating.
    infIntegralImage_8u16u_32s_C1R_Sparse_32shift(hdr[0].data, hdr[0].step, reinterpret_cast<uint16_t*>(s16->data),
                                                  s16->step, reinterpret_cast<int32_t*>(sq->data), sq->step, kSide,
                                                  kSide);
    for (int k = 1; k <= 3; ++k) fpnf_ComputeimgpyramidbasedonIntegral(levels[k], s16.get(), kSide, kSide, k, 0, 0);
  }
  void bind(LUTSparseClassifierCascade* c) {
    nfInitialSparseCascade_32shift(c, patch_sum.get(), sq.get(), s16.get(), levels, 0);
  }
};

TEST(FaceSparseRun, FixtureAtFourRotations) {
  ManagedBlock mem(1 << 18);
  const std::vector<uint8_t> t = sparse_table(sparse_fixture(4));
  TableScope scope;
  scope.put(5, t);
  LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  const int x = 8, y = 11;
  for (int rot = 1; rot <= 4; ++rot) {
    Level lv;
    for (int yy = 0; yy < Level::kSide; ++yy) std::memset(lv.row(yy), 128, Level::kSide);
    for (int yw = 0; yw < 20; ++yw)
      for (int xw = 0; xw < 20; ++xw) {
        int cc, rr;
        turned(rot, 20, xw, yw, &cc, &rr);
        lv.row(y + rr)[x + cc] = xw < 10 ? 200 : 50;
      }
    lv.build();
    lv.bind(c);
    nfSetImagesForSparseClassifierCascade(c, 0, 1.0);
    // A position packs the row above nine bits of column. The flat window covers columns 36 to 55
    // and rows 40 to 59, clear of the pattern at columns 8 to 27 and rows 11 to 30.
    FDPosition e[2] = {{y << 9 | x, -1}, {40 << 9 | 36, -1}};  // the pattern, and a flat window
    fpnf_ComputeSparseInvVar_32shift(c, 4, e, 2);
    // The same halves of 200 and 50 as in the Haar test, so the factor is the same 11096; turning
    // the pattern does not change its sums.
    EXPECT_EQ(e[0].iv, 11096) << rot;
    EXPECT_EQ(e[1].iv, 0);
    int32_t conf = -9;
    EXPECT_EQ(runSparseClassifier_32shift(c, &e[0], rot, &conf, 0), 1) << rot;
    EXPECT_EQ(conf, 0);
    // Flat: the bin falls to 0 and stage 0 rejects, with the confidence written.
    conf = -9;
    EXPECT_EQ(runSparseClassifier_32shift(c, &e[1], rot, &conf, 0), 0);
    EXPECT_EQ(conf, 0);
    // The pattern seen in the wrong orientation does not pass.
    const int other = rot == 1 ? 2 : 1;
    EXPECT_LE(runSparseClassifier_32shift(c, &e[0], other, &conf, 0), 0);
    // The granule (2, 6, level 3) and its box-level value.
    int cc, rr;
    // The turn maps the granule's top-left pixel, but the slot needs the top-left of the turned 8
    // by 8 box, so 7 is taken off along each axis that runs backwards. In rotation 4, (2, 6) maps
    // to column 17, row 13, and the box starts at column 10, row 6.
    turned(rot, 20, 2, 6, &cc, &rr);
    if (rot == 2 || rot == 4) rr -= 7;
    if (rot == 3 || rot == 4) cc -= 7;
    EXPECT_EQ(static_cast<int32_t>(c->stages[0].slots[rot - 1][0]), 3 * Level::kSide * Level::kSide +
                                                                         rr * Level::kSide + cc);
    // The granule covers window columns 2 to 9, entirely in the light half, so its level 3 value
    // is 200.
    EXPECT_EQ(lv.hdr[3].data[(y + rr) * Level::kSide + x + cc], 200);
  }
  fpnf_ReleaseLUTHidSparseCascade(mem, c);
}

TEST(FaceSparseRun, StartStageRejectionAndConfidence) {
  ManagedBlock mem(1 << 18);
  std::vector<SparseStage> stages(7, sparse_fixture_stage(-3000));  // margin 4000: adds 3
  // The stage sum stays at 1000, so this stage misses its threshold while the others exceed theirs
  // by 4000.
  stages[5].threshold = 5000;
  const std::vector<uint8_t> t = sparse_table(stages);
  TableScope scope;
  scope.put(5, t);
  LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  Level lv;
  for (int yy = 0; yy < Level::kSide; ++yy)
    for (int xx = 0; xx < Level::kSide; ++xx) lv.row(yy)[xx] = xx < 10 ? 200 : 50;
  lv.build();
  lv.bind(c);
  nfSetImagesForSparseClassifierCascade(c, 0, 1.0);
  FDPosition e{0, 0};
  fpnf_ComputeSparseInvVar_32shift(c, 4, &e, 1);
  EXPECT_EQ(e.iv, 11096);
  struct Case {
    int32_t count, start, result, conf;
  };
  // A rejection returns the negated stage index, so one in stage 0 returns 0. The confidence is
  // the sum of margin >> 10 over the passed stages, divided by count minus start. From stage 3,
  // two stages pass before stage 5 rejects: (3 + 3) / 4 = 1. Starting at 6 skips the failing
  // stage, and starting at 7 runs none and accepts with 0.
  const Case cases[] = {{7, 3, -5, (3 + 3) / 4}, {7, 0, -5, 15 / 7}, {7, 7, 1, 0}, {3, 0, 1, 3}, {7, 6, 1, 3}};
  for (const Case& k : cases) {
    // Shortens the cascade in place by changing the number of stages the run looks at; the full
    // count is put back after the loop.
    c->count = k.count;
    int32_t conf = -1;
    EXPECT_EQ(runSparseClassifier_32shift(c, &e, 1, &conf, k.start), k.result) << k.start;
    EXPECT_EQ(conf, k.conf) << k.start;
  }
  c->count = 7;
  // The 16-bit form packs both granule offsets of a word; its second set gets its own.
  fpnf_InitialSparseCascade(c, lv.patch_sum.get(), lv.sq.get(), lv.s16.get(), lv.levels, lv.levels);
  const uint32_t w = c->stages[0].slots[3][0];
  // The low half is the first granule's offset in rotation 4: 12288 for plane 3, plus 6 rows of
  // 64, plus column 10, which makes 12682 and fits 16 bits.
  EXPECT_EQ(w & 0xFFFFu, (3 * 64 * 64 + (20 - 6 - 8) * 64 + 20 - 2 - 8) & 0xFFFFu);
  // Both sets are bound to the same levels here, so their packed offsets must be equal.
  EXPECT_EQ(c->stages[0].slots2[3][0], w);
  EXPECT_EQ(c->levels2[1], lv.levels[1]);
  fpnf_ReleaseLUTHidSparseCascade(mem, c);
}

TEST(FaceSparseBind, GranuleTurnedInsideTheWindow) {
  ManagedBlock mem(1 << 18);
  SparseStage s = sparse_fixture_stage();
  s.weak[0].granules = {granule(8, 4, 1), granule(0, 0, 0)};
  const std::vector<uint8_t> t = sparse_table({s, s, s});
  TableScope scope;
  scope.put(5, t);
  LUTSparseClassifierCascade* c = fpnf_LoadLUTHidSparseCascade(mem, nullptr, t.data(), 5);
  ASSERT_NE(c, nullptr);
  Level lv;
  // No pixels are built, because the test reads the offsets alone and evaluates nothing.
  lv.bind(c);
  const int32_t plane = Level::kSide * Level::kSide;
  // A level 1 granule is 2 by 2, so the half turn puts (8, 4) at column 20 - 8 - 2 = 10 and row 20
  // - 4 - 2 = 14. This binding stores one offset per slot entry, so the second granule has an
  // entry of its own.
  EXPECT_EQ(c->stages[0].slots[3][0], static_cast<uint32_t>(plane + 14 * 64 + 10));  // column 10, row 14
  EXPECT_EQ(c->stages[0].slots[0][0], static_cast<uint32_t>(plane + 4 * 64 + 8));
  EXPECT_EQ(c->stages[0].slots[1][0], static_cast<uint32_t>(plane + 10 * 64 + 4));
  EXPECT_EQ(c->stages[0].slots[2][0], static_cast<uint32_t>(plane + 8 * 64 + 14));
  EXPECT_EQ(c->stages[0].slots[3][1], static_cast<uint32_t>(19 * 64 + 19));
  EXPECT_EQ(c->levels[2], lv.levels[2]);
  fpnf_ReleaseLUTHidSparseCascade(mem, c);
}

TEST(FaceRoots, TableRootBoundsAndExactWideRoot) {
  struct Case {
    int32_t v, r;
  };
  // The 32-bit root is approximate for large values: 590490000 has the exact root 24300, and the
  // root of 2147483647 lies just above 46340. A negative input gives -1.
  const Case cases[] = {{0, 0}, {1, 1}, {255, 15}, {256, 16}, {590490000, 24192}, {2147483647, 46080}, {-1, -1}};
  for (const Case& c : cases) EXPECT_EQ(nfISqrt32(c.v), c.r) << c.v;
  EXPECT_EQ(nfSquareRootTable[127], 180);
  EXPECT_EQ(nfSquareRootTable[291], 0);
  std::mt19937 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // The first 70000 rounds test every value from 0 up, which crosses the change of bound at
    // 65536; the remaining rounds draw from the whole non-negative range.
    const int32_t v = i < 70000 ? i : static_cast<int32_t>(rng() & 0x7FFFFFFF);
    const int64_t fl = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    const int32_t r = nfISqrt32(v);
    // The root may fall short but must not exceed the true one: by at most 1 below 65536, and by
    // at most 1.6 percent from there on.
    ASSERT_LE(r, fl) << v;
    if (v < 65536) {
      ASSERT_GE(r, fl - 1) << v;
    } else {
      ASSERT_GE(r, 0.984 * std::sqrt(static_cast<double>(v))) << v;
    }
  }
  // Floor of the root from a double estimate, corrected without overflowing 64 bits.
  auto exact = [](uint64_t v) {
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    // Near the top of the range the conversion to double rounds up, so the estimate can reach 1 <<
    // 32, one more than the largest possible root. The corrections that follow compare by
    // division, since r * r or (r + 1) * (r + 1) could overflow.
    if (r > 0xFFFFFFFFull) r = 0xFFFFFFFFull;
    while (r > 0 && r > v / r) --r;
    while (r < 0xFFFFFFFFull && r + 1 <= v / (r + 1)) ++r;
    return r;
  };
  const uint64_t fixed[] = {0, 1, 2, 3, 4, 1ull << 40, (1ull << 40) - 1, 0xFFFFFFFFFFFFFFFFull, 0x7fffffffull + 1,
                            4294967296ull * 4294967295ull};
  for (uint64_t v : fixed) EXPECT_EQ(nfISqrt64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)), exact(v)) << v;
  // The low word comes first and the high word second: 256 in the high word is 1 << 40, whose root
  // is 1 << 20.
  EXPECT_EQ(nfISqrt64(0, 256), 1u << 20);
  std::mt19937_64 r64(6);
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 63 spreads the values over all bit lengths; without it, nearly all
    // would be close to 64 bits long.
    const uint64_t v = r64() >> (r64() % 64);
    ASSERT_EQ(nfISqrt64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)), exact(v)) << v;
  }
}

}  // namespace
