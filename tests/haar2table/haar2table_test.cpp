// The cascade converter: every rectangle pattern with its kind and sign, the runtime's decision
// of each converted stump against the double one, refusals, the built-in tables against a
// double evaluation of the published stumps, the mirror, and the engine's memory with them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../facedetect/fd_tables.h"
#include "face_images.h"
#include "haar_convert.h"
#include "lumi_face.h"
#include "mem_checks.h"
#include "mmem.h"
#include "mmem_testing.h"
#include "value_noise.h"

namespace {

using facetest::HeaderImage;
using haar2table::Cascade;
using lumitest::ManagedBlock;

const char kCascadeDir[] = "/usr/share/opencv4/haarcascades/";
const char kLfw[] = "/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy";

struct Rect5 {
  int x, y, w, h;
  double weight;
};

// A cascade file with one stage per entry of `stages`; each stump names its feature.
struct XmlStump {
  int feature;
  double threshold, left, right;
};
std::string cascade_xml(const std::vector<std::vector<Rect5>>& features, const std::vector<std::vector<XmlStump>>& stages,
                        const std::vector<double>& thresholds, int window = 20, const char* extra_feature = "") {
  std::ostringstream s;
  s.precision(17);
  s << "<?xml version=\"1.0\"?>\n<!-- test cascade -->\n<opencv_storage>\n<cascade type_id=\"opencv-cascade-classifier\">"
    << "<stageType>BOOST</stageType>\n<featureType>HAAR</featureType>\n<height>" << window << "</height>\n<width>"
    << window << "</width>\n<stageNum>" << stages.size() << "</stageNum>\n<stages>\n";
  for (size_t i = 0; i < stages.size(); ++i) {
    s << "<_>\n<maxWeakCount>" << stages[i].size() << "</maxWeakCount>\n<stageThreshold>" << thresholds[i]
      << "</stageThreshold>\n<weakClassifiers>\n";
    for (const XmlStump& w : stages[i])
      s << "<_>\n<internalNodes>\n 0 -1 " << w.feature << " " << w.threshold << "</internalNodes>\n<leafValues>\n "
        << w.left << " " << w.right << "</leafValues></_>\n";
    s << "</weakClassifiers></_>\n";
  }
  s << "</stages>\n<features>\n";
  for (const auto& f : features) {
    s << "<_>\n<rects>\n";
    for (const Rect5& r : f) s << "<_>\n " << r.x << " " << r.y << " " << r.w << " " << r.h << " " << r.weight << ".</_>\n";
    s << "</rects>" << extra_feature << "</_>\n";
  }
  s << "</features></cascade>\n</opencv_storage>\n";
  return s.str();
}

// 20x20 windows: value noise of several blob sizes and contrasts (always), and the LFW crops
// of python3-skimage resized to 20x20 where the package is installed.
typedef std::vector<uint8_t> Window;  // 400 pixels
std::vector<Window> noise_windows(int count, unsigned seed) {
  std::vector<Window> out;
  std::mt19937 rng(seed);
  for (int n = 0; n < count; ++n) {
    const double cell = 2.0 + (rng() % 120) / 10.0, contrast = 10 + rng() % 110, mean = 60 + rng() % 130;
    Window w(400);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const double v = mean + contrast * lumitest::Noise(x + 37.0 * n, y + 11.0 * n, cell, seed + n);
        w[y * 20 + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    out.push_back(w);
  }
  return out;
}

// The 200 crops of the LFW subset (25x25 grey in [0, 1]); empty when the file is absent.
std::vector<std::vector<double>> lfw_crops() {
  std::string raw;
  std::vector<std::vector<double>> out;
  if (!haar2table::ReadFile(kLfw, &raw) || raw.size() < 10 || raw.compare(1, 5, "NUMPY") != 0) return out;
  const size_t header = 10 + (static_cast<uint8_t>(raw[8]) | static_cast<uint8_t>(raw[9]) << 8);
  if (raw.find("'<f8'") == std::string::npos || raw.find("(200, 25, 25)") == std::string::npos ||
      raw.size() < header + 200 * 625 * 8)
    return out;
  for (int i = 0; i < 200; ++i) {
    std::vector<double> c(625);
    std::memcpy(c.data(), raw.data() + header + static_cast<size_t>(i) * 625 * 8, 625 * 8);
    out.push_back(c);
  }
  return out;
}

Window to_window(const std::vector<double>& crop) {  // 25x25 -> 20x20 by area averaging
  Window w(400);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      double acc = 0;
      for (int sy = 0; sy < 5; ++sy)
        for (int sx = 0; sx < 5; ++sx) {
          // Source pixels covering [x * 1.25, (x + 1) * 1.25) sampled at 5x5 sub-positions.
          const double u = (x + (sx + 0.5) / 5) * 1.25, v = (y + (sy + 0.5) / 5) * 1.25;
          acc += crop[static_cast<int>(v) * 25 + static_cast<int>(u)];
        }
      w[y * 20 + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, acc / 25 * 255))));
    }
  return w;
}

Window mirrored(const Window& w) {
  Window m(400);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) m[y * 20 + x] = w[y * 20 + 19 - x];
  return m;
}

// The cascade evaluated in doubles: the stage at which a window leaves (the stage count when
// it passes them all).
int64_t rect_sum(const Window& w, int x0, int y0, int rw, int rh) {
  int64_t s = 0;
  for (int y = y0; y < y0 + rh; ++y)
    for (int x = x0; x < x0 + rw; ++x) s += w[y * 20 + x];
  return s;
}
double normalised_value(const Cascade& c, int feature, const Window& w, double nf) {
  double v = 0;
  for (const auto& r : c.features[feature]) v += r.weight * static_cast<double>(rect_sum(w, r.x, r.y, r.w, r.h));
  return v / nf;
}
double norm_factor(const Window& w) {
  int64_t S = 0, Q = 0;
  for (int y = 1; y < 19; ++y)
    for (int x = 1; x < 19; ++x) S += w[y * 20 + x], Q += w[y * 20 + x] * w[y * 20 + x];
  const double var = 324.0 * static_cast<double>(Q) - static_cast<double>(S) * static_cast<double>(S);
  return var > 0 ? std::sqrt(var) : 0;
}
int double_exit(const Cascade& c, const Window& w) {
  const double nf = norm_factor(w);
  if (nf == 0) return 0;  // no contrast: the runtime rejects before any stage
  for (size_t s = 0; s < c.stages.size(); ++s) {
    double sum = 0;
    for (const auto& st : c.stages[s].stumps)
      sum += normalised_value(c, st.feature, w, nf) < st.threshold ? st.left : st.right;
    if (sum < c.stages[s].threshold - 1e-5) return static_cast<int>(s);
  }
  return static_cast<int>(c.stages.size());
}

// The runtime's cascade over one window at scale 1, upright.
class Runner {
 public:
  // `table` must stay valid; `partner` (a loaded runner) makes it a mirror table.
  Runner(MemHandle mem, const std::vector<uint8_t>& table, Runner* partner = nullptr) : mem_(mem) {
    FaceModelTableSet set;
    NFD_TestGetModelTables(&set);
    set.table[partner ? 4 : 3] = FaceModelTable{table.data(), static_cast<int32_t>(table.size())};
    if (partner) set.table[3] = FaceModelTable{partner->table_, partner->size_};
    NFD_TestSetModelTables(&set);
    table_ = table.data();
    size_ = static_cast<int32_t>(table.size());
    c_ = fpnf_LoadLUTHidCascade(mem, partner ? partner->c_ : nullptr, table.data(), 5);
    NFD_TestSetModelTables(nullptr);
    if (c_) fpnf_nfInitialCascade(c_, sum_.get(), sq_.get(), s16_.get());
  }
  Runner(MemHandle mem, const uint8_t* builtin, Runner* partner = nullptr) : mem_(mem) {
    table_ = builtin;
    c_ = fpnf_LoadLUTHidCascade(mem, partner ? partner->c_ : nullptr, builtin, 5);
    if (c_) fpnf_nfInitialCascade(c_, sum_.get(), sq_.get(), s16_.get());
  }
  ~Runner() {
    if (c_) fpnf_ReleaseLUTHidCascade(mem_, c_);
  }
  bool ok() const { return c_ != nullptr; }
  // 1 when the window passes every stage, else -(the stage it fails).
  int32_t run(const Window& w, int32_t* confidence) {
    for (int y = 0; y < 30; ++y) std::memset(px_.row(y), 0, 30);
    for (int y = 0; y < 20; ++y) std::memcpy(px_.row(4 + y) + 4, &w[y * 20], 20);
    fpnf_nfIntegral_smallrect(px_.get(), sum_.get(), sq_.get());
    nfSetImagesForHaarClassifierCascade(c_, 0, 1.0);
    return nfRunLUTHaarClassifierCascade(c_, 4, 4, 1, 4, confidence);
  }
  int exit_stage(const Window& w) {
    int32_t conf = 0;
    const int32_t r = run(w, &conf);
    return r == 1 ? c_->count : -r;
  }

 private:
  MemHandle mem_;
  const uint8_t* table_ = nullptr;
  int32_t size_ = 0;
  LUTHaarClassifierCascade* c_ = nullptr;
  HeaderImage px_{30, 30, FPNF_DEPTH_8U};
  HeaderImage sum_{31, 31, static_cast<uint32_t>(FPNF_DEPTH_32S)};
  HeaderImage sq_{31, 31, static_cast<uint32_t>(FPNF_DEPTH_32S)};
  HeaderImage s16_{512, 33, static_cast<uint32_t>(FPNF_DEPTH_16S)};
};

uint32_t rw(int x, int y, int w, int h) { return x | y << 8 | w << 16 | static_cast<uint32_t>(h) << 24; }

// ---- rectangle patterns ----

struct Pattern {
  const char* name;
  std::vector<Rect5> rects;
  int kind, sign;
  uint32_t w1, w2;  // stored parts (r0 is the whole rectangle)
};

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> p = {
      {"left half", {{2, 3, 8, 5, -1}, {2, 3, 4, 5, 2}}, 0, 1, rw(2, 3, 4, 5), 0},
      {"right half", {{2, 3, 8, 5, -1}, {6, 3, 4, 5, 2}}, 0, -1, rw(2, 3, 4, 5), 0},
      {"top half", {{1, 2, 6, 10, -1}, {1, 2, 6, 5, 2}}, 1, 1, rw(1, 2, 6, 5), 0},
      {"bottom half", {{1, 2, 6, 10, -1}, {1, 7, 6, 5, 2}}, 1, -1, rw(1, 2, 6, 5), 0},
      {"middle third across", {{3, 4, 12, 6, -1}, {7, 4, 4, 6, 3}}, 2, 1, rw(7, 4, 4, 6), 0},
      {"middle third down", {{5, 1, 7, 18, -1}, {5, 7, 7, 6, 3}}, 3, 1, rw(5, 7, 7, 6), 0},
      {"quarters TL BR", {{4, 6, 10, 8, -1}, {4, 6, 5, 4, 2}, {9, 10, 5, 4, 2}}, 4, 1, rw(4, 6, 5, 4), rw(9, 10, 5, 4)},
      {"quarters BR TL", {{4, 6, 10, 8, -1}, {9, 10, 5, 4, 2}, {4, 6, 5, 4, 2}}, 4, 1, rw(4, 6, 5, 4), rw(9, 10, 5, 4)},
      {"quarters TR BL", {{0, 0, 20, 20, -1}, {10, 0, 10, 10, 2}, {0, 10, 10, 10, 2}}, 4, -1, rw(0, 0, 10, 10),
       rw(10, 10, 10, 10)},
      {"whole listed last", {{2, 3, 4, 5, 2}, {2, 3, 8, 5, -1}}, 0, 1, rw(2, 3, 4, 5), 0},
  };
  return p;
}

std::vector<haar2table::WeightedRect> weighted(const std::vector<Rect5>& r) {
  std::vector<haar2table::WeightedRect> out;
  for (const Rect5& x : r) out.push_back({x.x, x.y, x.w, x.h, x.weight});
  return out;
}

TEST(Haar2Table, EveryRectanglePatternHasItsKindSignAndStoredParts) {
  for (const Pattern& p : patterns()) {
    SCOPED_TRACE(p.name);
    haar2table::KindForm f;
    std::string error;
    ASSERT_TRUE(haar2table::ClassifyFeature(weighted(p.rects), &f, &error)) << error;
    EXPECT_EQ(f.kind, p.kind);
    EXPECT_EQ(f.sign, p.sign);
    // Whole rectangle first.
    const Rect5& whole = p.rects[p.rects[0].weight == -1 ? 0 : 1];
    EXPECT_EQ(f.word[0], rw(whole.x, whole.y, whole.w, whole.h));
    EXPECT_EQ(f.word[1], p.w1);
    if (p.kind == 4) {
      EXPECT_EQ(f.word[2], p.w2);
    }
    EXPECT_EQ(f.rects, p.kind == 4 ? 3 : 2);
  }
}

// Each pattern as a one-stump cascade, plain and negated thresholds alike: the runtime must
// take the stump's own branch on every window not within 2 % of the threshold (the integer
// square root runs up to 1.6 % low).
TEST(Haar2Table, ConvertedStumpsDecideAsTheDoubleStumps) {
  ManagedBlock mem(4 << 20);
  const std::vector<Window> windows = noise_windows(300, 7);
  for (const Pattern& p : patterns()) {
    for (double thr : {-0.04, 0.0, 0.03}) {
      SCOPED_TRACE(std::string(p.name) + " threshold " + std::to_string(thr));
      const std::string xml = cascade_xml({p.rects}, {{{0, thr, -0.25, 0.75}}}, {0.5});
      Cascade c;
      std::string error;
      ASSERT_TRUE(haar2table::ParseCascade(xml, &c, &error)) << error;
      std::vector<uint8_t> table;
      ASSERT_TRUE(haar2table::ConvertCascade(c, haar2table::Crc32(xml), &table, &error)) << error;
      uint32_t tag;
      std::memcpy(&tag, table.data(), 4);
      EXPECT_EQ(tag, haar2table::Crc32(xml));
      Runner r(mem, table);
      ASSERT_TRUE(r.ok());
      int checked = 0, both = 0;
      for (const Window& w : windows) {
        const double nf = norm_factor(w);
        if (nf == 0) continue;
        const double z = normalised_value(c, 0, w, nf);
        if (std::fabs(z - thr) <= 0.02 * std::fabs(z) + 1e-9) continue;
        ++checked;
        const bool right = z >= thr;  // right leaf 0.75 passes the stage, left -0.25 fails
        int32_t conf = 0;
        EXPECT_EQ(r.run(w, &conf), right ? 1 : 0) << "z " << z;
        both += right;
      }
      EXPECT_GT(checked, 200);
      EXPECT_GT(both, 10);  // both branches are exercised
      EXPECT_LT(both, checked - 10);
    }
  }
}

// The stage scale: leaves are K = floor(32767 / max |leaf|) units, the stage passes exactly
// when the scaled sum reaches ceil(K (thr - 1e-5)).
TEST(Haar2Table, StageScaleAndThreshold) {
  haar2table::Stage s;
  s.threshold = 0.8226894140243530;
  s.stumps = {{0, 0.0, 0.0337941907346249, 0.8378106951713562}, {0, 0.0, -0.9, 0.1}};
  const int32_t K = haar2table::StageScale(s);
  EXPECT_EQ(K, static_cast<int32_t>(std::floor(32767 / 0.9)));
  EXPECT_LE(std::lround(K * 0.9), 32767);
  const int32_t t = haar2table::StageThreshold(s.threshold, K);
  EXPECT_EQ(t + 1, static_cast<int32_t>(std::ceil(K * (s.threshold - 1e-5))));
  // Bin thresholds: plain bins >= 24 hold iv f >= ceil(thr 2^28); negated iv f > -thr 2^28.
  EXPECT_EQ(haar2table::BinThreshold(0.25, 1), (int64_t{1} << 26) - 98557952);
  EXPECT_EQ(haar2table::BinThreshold(0.25, -1), -(int64_t{1} << 26) + 1 - 98557952);
}

TEST(Haar2Table, RefusesWhatHasNoExactForm) {
  const std::vector<Rect5> good = {{2, 3, 8, 5, -1}, {2, 3, 4, 5, 2}};
  const std::vector<std::vector<XmlStump>> one = {{{0, 0.01, -1, 1}}};
  struct Case {
    const char* name;
    std::string xml;
    const char* element;
  } cases[] = {
      {"24x24 window", cascade_xml({good}, one, {0}, 24), "width/height"},
      {"tilted", cascade_xml({good}, one, {0}, 20, "<tilted>1</tilted>"), "features/_[0]/tilted"},
      {"odd half", cascade_xml({{{2, 3, 7, 5, -1}, {2, 3, 3, 5, 2}}}, one, {0}), "features/_[0]"},
      {"half weighted 3", cascade_xml({{{2, 3, 8, 5, -1}, {2, 3, 4, 5, 3}}}, one, {0}), "features/_[0]"},
      {"off-centre third", cascade_xml({{{3, 4, 12, 6, -1}, {3, 4, 4, 6, 3}}}, one, {0}), "features/_[0]"},
      {"same-row quarters", cascade_xml({{{0, 0, 8, 8, -1}, {0, 0, 4, 4, 2}, {4, 0, 4, 4, 2}}}, one, {0}),
       "features/_[0]"},
      {"four rectangles", cascade_xml({{{0, 0, 8, 8, -1}, {0, 0, 4, 4, 2}, {4, 4, 4, 4, 2}, {0, 0, 2, 2, 1}}}, one, {0}),
       "features/_[0]"},
      {"no whole", cascade_xml({{{0, 0, 8, 8, 1}, {0, 0, 4, 8, -2}}}, one, {0}), "features/_[0]"},
      {"outside the window", cascade_xml({{{14, 3, 8, 5, -1}, {14, 3, 4, 5, 2}}}, one, {0}), "features/_[0]"},
      {"feature index", cascade_xml({good}, {{{3, 0.01, -1, 1}}}, {0}), "stages/_[0]"},
      {"threshold beyond the bins", cascade_xml({good}, {{{0, 9.0, -1, 1}}}, {0}), "stages/_[0]"},
      {"empty stage", cascade_xml({good}, {{}}, {0}), "stages/_[0]"},
      {"stage threshold beyond the LUT range", cascade_xml({good}, {{{0, 0.01, -1e-6, 1e-6}}}, {5000}), "stages/_[0]"},
      {"not closed", cascade_xml({good}, one, {0}).substr(0, 300), "xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cascade cas;
    std::string error;
    std::vector<uint8_t> table;
    const bool ok = haar2table::ParseCascade(c.xml, &cas, &error) &&
                    haar2table::ConvertCascade(cas, 0, &table, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind(c.element, 0), 0u) << error;
  }
  // A tree node and a non-Haar cascade.
  std::string tree = cascade_xml({good}, one, {0});
  const size_t at = tree.find(" 0 -1 0 ");
  tree.replace(at, 8, " 1 2 0 ");
  Cascade cas;
  std::string error;
  EXPECT_FALSE(haar2table::ParseCascade(tree, &cas, &error));
  EXPECT_NE(error.find("internalNodes"), std::string::npos) << error;
  std::string lbp = cascade_xml({good}, one, {0});
  lbp.replace(lbp.find("HAAR"), 4, "LBP");
  EXPECT_FALSE(haar2table::ParseCascade(lbp, &cas, &error));
  EXPECT_EQ(error.rfind("featureType", 0), 0u);
}

// The table a missing or unconvertible cascade gets: valid, 180 bytes, and no window passes.
TEST(Haar2Table, RejectAllTableLoadsAndRejectsEveryWindow) {
  const std::vector<uint8_t> t = haar2table::RejectAllTable();
  ASSERT_EQ(t.size(), 180u);
  EXPECT_EQ(0, std::memcmp(t.data(), nfFaceModelTableRoll30, 180));  // the roll tables are reject-all
  ManagedBlock mem(1 << 20);
  Runner a(mem, t);
  ASSERT_TRUE(a.ok());
  Runner b(mem, t, &a);  // also its own mirror
  ASSERT_TRUE(b.ok());
  for (const Window& w : noise_windows(100, 13)) {
    int32_t conf = 0;
    EXPECT_EQ(a.run(w, &conf), 0);
    EXPECT_EQ(b.run(w, &conf), 0);
  }
}

// Mirrored cascades: every pattern of every kind and sign in one cascade, two stages.
TEST(Haar2Table, MirrorTableOnMirroredWindowsEqualsTheOriginal) {
  std::vector<std::vector<Rect5>> features;
  std::vector<XmlStump> s0, s1;
  for (size_t i = 0; i < patterns().size(); ++i) {
    features.push_back(patterns()[i].rects);
    (i % 2 ? s1 : s0).push_back({static_cast<int>(i), 0.004 * (static_cast<int>(i) - 4), -0.3 - 0.01 * i, 0.4 + 0.02 * i});
  }
  const std::string xml = cascade_xml(features, {s0, s1}, {-0.2, 0.1});
  Cascade c;
  std::string error;
  ASSERT_TRUE(haar2table::ParseCascade(xml, &c, &error)) << error;
  std::vector<uint8_t> t, m;
  ASSERT_TRUE(haar2table::ConvertCascade(c, 5, &t, &error)) << error;
  ASSERT_TRUE(haar2table::ConvertMirror(c, 5, &m, &error)) << error;
  EXPECT_LT(m.size(), t.size());  // kinds 1-3 keep the partner's LUTs
  ManagedBlock mem(4 << 20);
  Runner a(mem, t);
  ASSERT_TRUE(a.ok());
  Runner b(mem, m, &a);
  ASSERT_TRUE(b.ok());
  int passed = 0;
  for (const Window& w : noise_windows(400, 11)) {
    int32_t ca = -5, cb = -6;
    const int32_t ra = a.run(w, &ca), rb = b.run(mirrored(w), &cb);
    ASSERT_EQ(ra, rb);
    if (ra == 1) {
      EXPECT_EQ(ca, cb);
    }
    passed += ra == 1;
  }
  EXPECT_GT(passed, 20);
}

// ---- the built-in tables converted from the published cascades ----

bool load_cascade(const char* file, Cascade* c) {
  std::string xml, error;
  if (!haar2table::ReadFile(std::string(kCascadeDir) + file, &xml)) return false;
  return haar2table::ParseCascade(xml, c, &error);
}

int32_t built_in_size(int slot) {
  FaceModelTableSet set;
  NFD_TestGetModelTables(&set);
  return set.table[slot].size;
}

TEST(Haar2Table, BuiltInFrontalTableLeavesAtTheDoubleCascadesStage) {
  Cascade c;
  if (!load_cascade("haarcascade_frontalface_alt.xml", &c)) GTEST_SKIP() << "opencv-data is not installed";
  if (built_in_size(0) <= 180) GTEST_SKIP() << "the library was built without opencv-data";
  ManagedBlock mem(16 << 20);
  Runner r(mem, nfFaceModelTable);
  ASSERT_TRUE(r.ok());
  std::vector<Window> faces, others = noise_windows(600, 3);
  for (const auto& crop : lfw_crops()) (faces.size() < 100 ? faces : others).push_back(to_window(crop));
  int same = 0, total = 0, face_passes = 0;
  for (int set = 0; set < 2; ++set)
    for (const Window& w : set ? others : faces) {
      const int d = double_exit(c, w), e = r.exit_stage(w);
      same += d == e;
      ++total;
      if (!set) face_passes += d == static_cast<int>(c.stages.size());
    }
  EXPECT_GE(same * 100, total * 99) << same << " of " << total;
  if (!faces.empty()) {
    EXPECT_GT(face_passes, 30);  // the faces reach the last stages
  }
  printf("frontal table: same exit stage on %d of %d windows (%zu faces)\n", same, total, faces.size());
}

TEST(Haar2Table, BuiltInYawMirrorReproducesItsPartnerAtScaleOne) {
  if (built_in_size(1) <= 180) GTEST_SKIP() << "the library was built without opencv-data";
  Cascade c;
  ManagedBlock mem(16 << 20);
  Runner yaw(mem, nfFaceModelTableyaw60);
  ASSERT_TRUE(yaw.ok());
  Runner yawn(mem, nfFaceModelTableyawn60, &yaw);
  ASSERT_TRUE(yawn.ok());
  std::vector<Window> windows = noise_windows(300, 5);
  for (const auto& crop : lfw_crops()) windows.push_back(to_window(crop));
  int deep = 0;
  for (const Window& w : windows) {
    int32_t ca = -1, cb = -2;
    const int32_t ra = yaw.run(w, &ca), rb = yawn.run(mirrored(w), &cb);
    ASSERT_EQ(ra, rb);
    if (ra == 1) {
      EXPECT_EQ(ca, cb);
    }
    deep += ra == 1 || ra < -2;
  }
  EXPECT_GT(deep, 10);  // windows that reach past the first stages
}

// The stitch engine makes its face engine (mode 8, scale 24, 8 faces) in a manager of 0x700000
// bytes: with the built-in tables at least 256 KB must stay free.
TEST(Haar2Table, EngineWithTheBuiltInTablesLeavesRoomInTheStitchEnginesMemory) {
  ManagedBlock mem(0x700000);
  void* h = nullptr;
  ASSERT_EQ(0, NFD_InitialFaceEngine(mem, &h, 8, 24, 8));
  // The largest block still free, found by halving.
  size_t lo = 0, hi = 0x700000;
  while (hi - lo > 1024) {
    const size_t mid = (lo + hi) / 2;
    void* p = MMemAlloc(mem, mid);
    if (p) {
      MMemFree(mem, p);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  EXPECT_GE(lo, size_t{256} << 10);
  printf("largest free block after init: %zu KB\n", lo >> 10);
  // A detection of a 640x480 NV21 frame runs there too.
  std::vector<uint8_t> frame(640 * 480 * 3 / 2, 128);
  for (const Window& w : noise_windows(1, 9))
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) frame[y * 640 + x] = w[(y % 20) * 20 + x % 20];
  ImageMatrix m{};
  m.format = PIXFMT_NV21;
  m.width = 640;
  m.height = 480;
  m.plane[0] = frame.data();
  m.plane[1] = frame.data() + 640 * 480;
  m.pitch[0] = m.pitch[1] = 640;
  int32_t rects[32], codes[8];
  FaceResult faces{rects, 0, codes};
  EXPECT_EQ(0, NFD_StillImageFaceDetection(mem, h, &m, &faces, 0, 0, 0, 0));
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}

}  // namespace
