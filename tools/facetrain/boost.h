// The scan-table trainer's core: samples taken from levels built by the library's own
// integral, box-level and variance code, real boosting of 48-bin granule features with the
// library's bin arithmetic, stage thresholds, the stored table and its mirror. No image
// library here, so the tests train with it too.
#ifndef LUMI_TOOLS_FACETRAIN_BOOST_H
#define LUMI_TOOLS_FACETRAIN_BOOST_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../../facedetect/fd_run.h"
#include "../../facedetect/fd_tables.h"
#include "lumi_face.h"
#include "mmem.h"

namespace facetrain {

constexpr int kWindow = 20;

// Every granule that fits the window, level-major, then row, then column.
struct Granules {
  std::vector<uint16_t> code;
  Granules() {
    for (int L = 0; L < 4; ++L)
      for (int y = 0; y + (1 << L) <= kWindow; ++y)
        for (int x = 0; x + (1 << L) <= kWindow; ++x) code.push_back(static_cast<uint16_t>(x | y << 5 | L << 10));
  }
  int count() const { return static_cast<int>(code.size()); }
};
inline const Granules& granules() {
  static const Granules g;
  return g;
}
constexpr int kGranules = 400 + 361 + 289 + 169;

// A window as the runner sees it: the bytes of every granule, and its inverse deviation.
struct Sample {
  uint8_t g[kGranules];
  int32_t iv;
};

// A granule feature of kind 0-3: granule indices, the first kind + 1 positive.
struct Feature {
  int kind;
  int16_t gi[8];
};

inline int32_t feature_value(const Sample& s, const Feature& f) {
  const int n = f.kind + 1;
  int32_t v = 0;
  for (int i = 0; i < n; ++i) v += s.g[f.gi[i]] - s.g[f.gi[n + i]];
  return v;
}

struct Weak {
  Feature f;
  int32_t pair[2];  // x0, x1
  int16_t lut[48];
};

struct Stage {
  int32_t threshold = 0;
  std::vector<Weak> weak;
};

inline int32_t weak_score(const Weak& w, const Sample& s) {
  return w.lut[fd_bin_of(feature_value(s, w.f), s.iv, w.pair)];
}

// Stage sum, 32-bit wrap-around as the runner forms it.
inline int32_t stage_sum(const Stage& st, const Sample& s) {
  uint32_t t = 0;
  for (const Weak& w : st.weak) t += static_cast<uint32_t>(weak_score(w, s));
  return fd_wrap(t);
}
inline bool stage_passes(const Stage& st, const Sample& s) {
  return fd_wrap(static_cast<uint32_t>(stage_sum(st, s)) - static_cast<uint32_t>(st.threshold)) >= 1;
}

// ---- stored tables ----

inline void put_word(std::vector<uint8_t>& b, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A stage that passes every window: one feature with a constant positive score.
inline Stage pass_all_stage() {
  Stage s;
  Weak w{};
  w.f.kind = 0;
  w.f.gi[0] = 0;
  w.f.gi[1] = 1;
  w.pair[0] = 0;
  w.pair[1] = 0;
  for (int i = 0; i < 48; ++i) w.lut[i] = 1024;
  s.weak.push_back(w);
  s.threshold = 0;
  return s;
}

// The weak classifiers of a stage in stored order (grouped by kind, stable).
inline std::vector<const Weak*> stored_order(const Stage& s) {
  std::vector<const Weak*> out;
  for (int k = 0; k < 4; ++k)
    for (const Weak& w : s.weak)
      if (w.f.kind == k) out.push_back(&w);
  return out;
}

// The stored table of the stages.
inline std::vector<uint8_t> table_bytes(const std::vector<Stage>& stages, uint32_t word0) {
  std::vector<uint8_t> b;
  put_word(b, static_cast<int32_t>(word0));
  put_word(b, static_cast<int32_t>(stages.size()));
  put_word(b, kWindow);
  put_word(b, kWindow);
  for (const Stage& s : stages) {
    put_word(b, static_cast<int32_t>(s.weak.size()));
    put_word(b, s.threshold);
    for (int k = 0; k < 4; ++k) {
      int32_t n = 0;
      for (const Weak& w : s.weak) n += w.f.kind == k;
      put_word(b, n);
    }
    const auto order = stored_order(s);
    for (const Weak* w : order) {
      const int n = 2 * (w->f.kind + 1);
      for (int i = 0; i < n; i += 2)
        put_word(b, static_cast<int32_t>(granules().code[w->f.gi[i]] | static_cast<uint32_t>(granules().code[w->f.gi[i + 1]]) << 16));
    }
    for (const Weak* w : order) {
      put_word(b, w->pair[0]);
      put_word(b, w->pair[1]);
    }
    for (const Weak* w : order)
      for (int i = 0; i < 48; ++i) {
        const uint16_t u = static_cast<uint16_t>(w->lut[i]);
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
      }
  }
  return b;
}

inline uint32_t table_word(const std::vector<uint8_t>& t, size_t at) {
  uint32_t v;
  std::memcpy(&v, t.data() + at, 4);
  return v;
}

// The offset of every stage record of a stored normal table (head: weak count, threshold, four
// kind counts; then the feature words, pairs and lookup tables). False when the records do not
// fill the table exactly.
inline bool stage_records(const std::vector<uint8_t>& t, std::vector<size_t>* starts) {
  starts->clear();
  if (t.size() < 16) return false;
  const uint32_t stages = table_word(t, 4);
  size_t at = 16;
  for (uint32_t s = 0; s < stages; ++s) {
    if (at + 24 > t.size()) return false;
    uint64_t W = 0;
    for (int k = 0; k < 4; ++k) W += (k + 1) * uint64_t{table_word(t, at + 8 + 4 * k)};
    starts->push_back(at);
    const uint64_t next = at + 24 + 4 * W + 104 * uint64_t{table_word(t, at)};
    if (next > t.size()) return false;
    at = static_cast<size_t>(next);
  }
  return at == t.size();
}

// Rebuilds the mirror of a stored normal table: the same header word 0 and heads, the
// granules at x' = 20 - x - size, no pairs or lookup tables. Empty for a malformed table.
inline std::vector<uint8_t> mirror_of(const std::vector<uint8_t>& t) {
  std::vector<size_t> starts;
  if (!stage_records(t, &starts)) return {};
  std::vector<uint8_t> m(t.begin(), t.begin() + 16);
  for (size_t at : starts) {
    uint32_t W = 0;
    for (int k = 0; k < 4; ++k) W += (k + 1) * table_word(t, at + 8 + 4 * k);
    m.insert(m.end(), t.begin() + at, t.begin() + at + 24);
    at += 24;
    for (uint32_t i = 0; i < W; ++i, at += 4) {
      const uint32_t v = table_word(t, at);
      uint32_t r = 0;
      for (int h = 0; h < 2; ++h) {
        const uint32_t c = (v >> (16 * h)) & 0xFFFFu;
        const uint32_t x = c & 31, L = c >> 10;
        r |= ((c & ~31u) | (kWindow - x - (1u << L))) << (16 * h);
      }
      put_word(m, static_cast<int32_t>(r));
    }
  }
  return m;
}

// Raises the thresholds of stages [first, last) of a stored normal table by delta: such a
// stage then passes only windows whose sum clears the old threshold by more than delta. The
// mirror takes its stage heads from the normal table, so it follows. False (table untouched)
// when the stage records do not fill the table exactly or a threshold would leave i32.
inline bool shift_stage_thresholds(std::vector<uint8_t>& t, int first, int last, int32_t delta) {
  std::vector<size_t> starts;
  if (!stage_records(t, &starts)) return false;
  const int lo = std::max(first, 0), hi = std::min<int>(last, static_cast<int>(starts.size()));
  for (int s = lo; s < hi; ++s) {
    const int64_t v = int64_t{static_cast<int32_t>(table_word(t, starts[s] + 4))} + delta;
    if (v > INT32_MAX || v < INT32_MIN) return false;
  }
  for (int s = lo; s < hi; ++s) {
    const int32_t v = static_cast<int32_t>(table_word(t, starts[s] + 4)) + delta;
    std::memcpy(t.data() + starts[s] + 4, &v, 4);
  }
  return true;
}

// CRC-32 of the bytes, for header word 0.
inline uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A cascade of the first headStages stages of one stored normal table followed by the stages of
// another from tailFrom on. Header word 0 is the CRC-32 of the rest. Empty when either table is
// malformed or has too few stages.
inline std::vector<uint8_t> join_tables(const std::vector<uint8_t>& head, int headStages, const std::vector<uint8_t>& tail,
                                        int tailFrom = 0) {
  std::vector<size_t> hs, ts;
  if (!stage_records(head, &hs) || !stage_records(tail, &ts) || headStages < 0 ||
      headStages > static_cast<int>(hs.size()) || tailFrom < 0 || tailFrom >= static_cast<int>(ts.size()))
    return {};
  std::vector<uint8_t> out;
  put_word(out, 0);
  put_word(out, headStages + static_cast<int32_t>(ts.size()) - tailFrom);
  put_word(out, kWindow);
  put_word(out, kWindow);
  const size_t headEnd = headStages == static_cast<int>(hs.size()) ? head.size() : hs[headStages];
  out.insert(out.end(), head.begin() + 16, head.begin() + headEnd);
  out.insert(out.end(), tail.begin() + static_cast<std::ptrdiff_t>(ts[tailFrom]), tail.end());
  const uint32_t crc = crc32(out.data() + 4, out.size() - 4);
  std::memcpy(out.data(), &crc, 4);
  return out;
}

// ---- a level built by the library, and a cascade bound to it ----

// A level image of up to 511 x kMaxRows with its integrals and box levels, as the engine
// lays them out (four planes one plane apart, integrals 512 entries wide).
class Level {
 public:
  static constexpr int kMaxRows = 512;
  Level() : block_(static_cast<size_t>(4) * kStep * kMaxRows + 64), s16_(512 * (kMaxRows + 2)), sq_(512 * (kMaxRows + 2)), sum_(51 * 51) {
    for (int k = 0; k < 4; ++k) {
      hdr_[k] = header(kStep, kMaxRows, FPNF_DEPTH_8U, kStep, block_.data() + static_cast<size_t>(k) * kStep * kMaxRows);
      levels_[k] = &hdr_[k];
    }
    s16h_ = header(512, kMaxRows + 1, static_cast<uint32_t>(FPNF_DEPTH_16S), 1024, reinterpret_cast<uint8_t*>(s16_.data()));
    sqh_ = header(512, kMaxRows + 1, static_cast<uint32_t>(FPNF_DEPTH_32S), 2048, reinterpret_cast<uint8_t*>(sq_.data()));
    sumh_ = header(51, 51, static_cast<uint32_t>(FPNF_DEPTH_32S), 204, reinterpret_cast<uint8_t*>(sum_.data()));
  }
  int width() const { return w_; }
  int height() const { return h_; }

  // Copies the grey pixels in and builds the integrals and the three box levels.
  bool build(const uint8_t* px, int stride, int w, int h) {
    if (w < kWindow || h < kWindow || w > 511 || h > kMaxRows) return false;
    w_ = w;
    h_ = h;
    for (int y = 0; y < h; ++y) std::memcpy(hdr_[0].data + static_cast<size_t>(y) * kStep, px + static_cast<size_t>(y) * stride, w);
    infIntegralImage_8u16u_32s_C1R_Sparse_32shift(hdr_[0].data, kStep, s16_.data(), 1024, sq_.data(), 2048, w, h);
    for (int k = 1; k <= 3; ++k) fpnf_ComputeimgpyramidbasedonIntegral(levels_[k], &s16h_, w, h, k, 0, 0);
    return true;
  }
  void bind(LUTSparseClassifierCascade* c) {
    nfInitialSparseCascade_32shift(c, &sumh_, &sqh_, &s16h_, levels_, 0);
    nfSetImagesForSparseClassifierCascade(c, 0, 1.0);
  }
  // The granule bytes of the window at (x, y), read where the runner reads them.
  void extract(int x, int y, int32_t iv, Sample* s) const {
    const uint8_t* base = hdr_[0].data + static_cast<size_t>(y) * kStep + x;
    const Granules& g = granules();
    for (int i = 0; i < kGranules; ++i) {
      const int c = g.code[i];
      const int gx = c & 31, gy = (c >> 5) & 31, L = c >> 10;
      s->g[i] = base[static_cast<size_t>(L) * kStep * kMaxRows + static_cast<size_t>(gy) * kStep + gx];
    }
    s->iv = iv;
  }

 private:
  static constexpr int kStep = 512;
  static fpnfImageHeader header(int w, int h, uint32_t depth, int step, uint8_t* data) {
    fpnfImageHeader r;
    r.headerSize = sizeof(fpnfImageHeader);
    r.width = w;
    r.height = h;
    r.depth = depth;
    r.channels = 1;
    r.step = step;
    r.data = data;
    return r;
  }
  std::vector<uint8_t> block_;
  std::vector<uint16_t> s16_;
  std::vector<int32_t> sq_, sum_;
  fpnfImageHeader hdr_[4], s16h_, sqh_, sumh_;
  fpnfImageHeader* levels_[4];
  int w_ = 0, h_ = 0;
};

// A cascade loaded by the library from a table (padded with pass-all stages to the loader's
// minimum), on its own managed block.
class Cascade {
 public:
  explicit Cascade(const std::vector<Stage>& stages) : block_(8u << 20) {
    std::vector<Stage> s = stages;
    while (s.size() < 3) s.push_back(pass_all_stage());
    table_ = table_bytes(s, 0);
    mem_ = MMemMgrCreate(block_.data(), block_.size());
    // The library loads only tables it knows the size of: lend it through the test seam.
    FaceModelTableSet saved, set;
    NFD_TestGetModelTables(&saved);
    const bool installed = saved.table[0].data != nfFaceModelTable || saved.table[5].data != nfSmallFaceSparseModelTable_P365;
    set = saved;
    set.table[5] = FaceModelTable{table_.data(), static_cast<int32_t>(table_.size())};
    NFD_TestSetModelTables(&set);
    c_ = fpnf_LoadLUTHidSparseCascade(mem_, nullptr, table_.data(), 5);
    NFD_TestSetModelTables(installed ? &saved : nullptr);
  }
  ~Cascade() {
    if (c_) fpnf_ReleaseLUTHidSparseCascade(mem_, c_);
    if (mem_) MMemMgrDestroy(mem_);
  }
  Cascade(const Cascade&) = delete;
  Cascade& operator=(const Cascade&) = delete;
  LUTSparseClassifierCascade* get() const { return c_; }

 private:
  std::vector<uint8_t> block_;
  std::vector<uint8_t> table_;
  MemHandle mem_ = nullptr;
  LUTSparseClassifierCascade* c_ = nullptr;
};

// Windows of a level that pass the cascade (all of them for a pass-all cascade), every
// `step` pixels; the callback gets (x, y, iv).
template <typename F>
void scan_level(Level& lv, LUTSparseClassifierCascade* c, int step, F&& take) {
  lv.bind(c);
  std::vector<FDPosition> pos;
  for (int y = 0; y + kWindow <= lv.height(); y += step)
    for (int x = 0; x + kWindow <= lv.width(); x += step) pos.push_back(FDPosition{(y << 9) | x, 0});
  if (pos.empty()) return;
  fpnf_ComputeSparseInvVar_32shift(c, 4, pos.data(), static_cast<int32_t>(pos.size()));
  for (const FDPosition& p : pos) {
    if (p.iv == 0) continue;
    int32_t conf = 0;
    if (runSparseClassifier_32shift(c, &p, 1, &conf, 0) > 0) take(p.pos & 511, p.pos >> 9, p.iv);
  }
}

// ---- boosting ----

struct Options {
  int pool = 3000;            // candidate features per round
  double hitKeep = 0.998;     // share of positives a stage keeps (early stages)
  double hitKeepLate = 0.995;
  int finalEarly = 3;         // stages whose rejections are final
  double fpEarly = 0.6, fpLate = 0.5;
  // Per-stage false-positive goals and shares of positives kept; stages past a list take the
  // early or late value.
  std::vector<double> fpGoals, hitKeeps;
  std::vector<int> caps = {2, 4, 8, 12, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 100};
  int threads = 4;
};

inline Feature random_feature(std::mt19937& rng) {
  Feature f{};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(rng);
  f.kind = r < 0.6 ? 0 : (r < 0.75 ? 1 : (r < 0.9 ? 2 : 3));
  const int n = 2 * (f.kind + 1);
  // Half the features keep every granule on one level, the rest mix levels.
  const bool one_level = u(rng) < 0.5;
  const int starts[5] = {0, 400, 761, 1050, kGranules};
  const int L = static_cast<int>(u(rng) * 4) & 3;
  for (int i = 0; i < n; ++i) {
    for (;;) {
      int g = one_level ? starts[L] + static_cast<int>(u(rng) * (starts[L + 1] - starts[L]))
                        : static_cast<int>(u(rng) * kGranules);
      if (g >= kGranules) g = kGranules - 1;
      bool dup = false;
      for (int j = 0; j < i; ++j) dup |= f.gi[j] == g;
      if (!dup) {
        f.gi[i] = static_cast<int16_t>(g);
        break;
      }
    }
  }
  return f;
}

// Bin pair from the 1st and 99th percentiles of iv * f over a subsample; false for a
// feature without spread.
inline bool fit_pair(const Feature& f, const std::vector<const Sample*>& sub, const std::vector<const Sample*>& all,
                     int32_t pair[2]) {
  std::vector<int64_t> v(sub.size());
  for (size_t i = 0; i < sub.size(); ++i) v[i] = static_cast<int64_t>(sub[i]->iv) * feature_value(*sub[i], f);
  const size_t lo_i = v.size() / 100, hi_i = v.size() - 1 - v.size() / 100;
  std::nth_element(v.begin(), v.begin() + lo_i, v.end());
  const int64_t lo = v[lo_i];
  std::nth_element(v.begin(), v.begin() + hi_i, v.end());
  const int64_t hi = v[hi_i];
  if (lo < -(int64_t(1) << 30) || lo > (int64_t(1) << 30)) return false;
  const int64_t span = (hi - lo) >> 14;
  if (span < 8) return false;
  int64_t x1 = (47 * (int64_t(1) << 21) + span / 2) / span;
  // Keep x1 * A + 2^20 inside 32 bits over every training window.
  int64_t amax = 1;
  for (const Sample* s : all) {
    const int64_t a = std::llabs((static_cast<int64_t>(s->iv) * feature_value(*s, f) - lo) >> 14) + 1;
    amax = std::max(amax, a);
  }
  const int64_t cap = ((int64_t(1) << 31) - (int64_t(1) << 21)) / amax;
  if (x1 > cap) x1 = cap;
  if (x1 < 1) return false;
  pair[0] = static_cast<int32_t>(-lo);
  pair[1] = static_cast<int32_t>(x1);
  return true;
}

struct StageReport {
  int weak = 0;
  double hit = 0, fp = 0;
};

// Trains one stage on positives and negatives; weights start balanced.
// A stage has at least minWeak weak classifiers (the previous stage's count: weak counts
// never fall from one stage to the next).
inline Stage train_stage(const std::vector<const Sample*>& pos, const std::vector<const Sample*>& neg, int index,
                         const Options& o, std::mt19937& rng, StageReport* report, int minWeak = 0) {
  const size_t P = pos.size(), N = neg.size(), T = P + N;
  std::vector<const Sample*> all(pos);
  all.insert(all.end(), neg.begin(), neg.end());
  std::vector<double> w(T);
  for (size_t i = 0; i < T; ++i) w[i] = i < P ? 0.5 / P : 0.5 / N;
  std::vector<int32_t> sum(T, 0);
  // A fixed subsample for the percentiles.
  std::vector<const Sample*> sub;
  {
    const size_t want = std::min<size_t>(T, 3000);
    for (size_t k = 0; k < want; ++k) sub.push_back(all[(k * T) / want]);
  }
  const int cap = o.caps[std::min<size_t>(index, o.caps.size() - 1)];
  const double keep = static_cast<size_t>(index) < o.hitKeeps.size() ? o.hitKeeps[index]
                      : index < o.finalEarly                          ? o.hitKeep
                                                                      : o.hitKeepLate;
  const double fpGoal = static_cast<size_t>(index) < o.fpGoals.size() ? o.fpGoals[index]
                        : index < o.finalEarly                        ? o.fpEarly
                                                                      : o.fpLate;
  Stage st;
  std::vector<uint8_t> bins(T);
  for (int round = 0; round < cap; ++round) {
    std::vector<Feature> cand(o.pool);
    for (auto& f : cand) f = random_feature(rng);
    const int nt = std::max(1, o.threads);
    std::vector<double> bestZ(nt, 1e300);
    std::vector<int> bestI(nt, -1);
    std::vector<std::array<int32_t, 2>> bestPair(nt);
    auto work = [&](int t) {
      std::vector<double> wp(48), wn(48);
      for (int i = t; i < o.pool; i += nt) {
        int32_t pair[2];
        if (!fit_pair(cand[i], sub, all, pair)) continue;
        std::fill(wp.begin(), wp.end(), 0.0);
        std::fill(wn.begin(), wn.end(), 0.0);
        for (size_t k = 0; k < T; ++k) {
          const int b = fd_bin_of(feature_value(*all[k], cand[i]), all[k]->iv, pair);
          (k < P ? wp : wn)[b] += w[k];
        }
        double z = 0;
        for (int b = 0; b < 48; ++b) z += std::sqrt(wp[b] * wn[b]);
        if (z < bestZ[t]) {
          bestZ[t] = z;
          bestI[t] = i;
          bestPair[t] = {pair[0], pair[1]};
        }
      }
    };
    std::vector<std::thread> th;
    for (int t = 1; t < nt; ++t) th.emplace_back(work, t);
    work(0);
    for (auto& x : th) x.join();
    int bt = -1;
    for (int t = 0; t < nt; ++t)
      if (bestI[t] >= 0 && (bt < 0 || bestZ[t] < bestZ[bt] || (bestZ[t] == bestZ[bt] && bestI[t] < bestI[bt]))) bt = t;
    if (bt < 0) break;
    Weak wk{};
    wk.f = cand[bestI[bt]];
    wk.pair[0] = bestPair[bt][0];
    wk.pair[1] = bestPair[bt][1];
    std::vector<double> wp(48, 0.0), wn(48, 0.0);
    double tot = 0;
    for (size_t k = 0; k < T; ++k) {
      bins[k] = static_cast<uint8_t>(fd_bin_of(feature_value(*all[k], wk.f), all[k]->iv, wk.pair));
      (k < P ? wp : wn)[bins[k]] += w[k];
      tot += w[k];
    }
    const double eps = 1e-3 * tot / 48;
    for (int b = 0; b < 48; ++b) {
      const double h = 0.5 * std::log((wp[b] + eps) / (wn[b] + eps));
      const long q = std::lround(4096.0 * h);
      wk.lut[b] = static_cast<int16_t>(std::max(-32767L, std::min(32767L, q)));
    }
    double norm = 0;
    for (size_t k = 0; k < T; ++k) {
      const int16_t s = wk.lut[bins[k]];
      sum[k] = fd_wrap(static_cast<uint32_t>(sum[k]) + static_cast<uint32_t>(s));
      w[k] *= std::exp((k < P ? -1.0 : 1.0) * s / 4096.0);
      norm += w[k];
    }
    for (double& x : w) x /= norm;
    st.weak.push_back(wk);
    // Threshold keeping the asked share of positives.
    std::vector<int32_t> ps(sum.begin(), sum.begin() + P);
    std::sort(ps.begin(), ps.end());
    const size_t q = static_cast<size_t>(std::floor((1.0 - keep) * P));
    st.threshold = fd_wrap(static_cast<uint32_t>(ps[std::min(q, P - 1)]) - 1u);
    size_t hits = 0, fps = 0;
    for (size_t k = 0; k < T; ++k)
      if (fd_wrap(static_cast<uint32_t>(sum[k]) - static_cast<uint32_t>(st.threshold)) >= 1) (k < P ? hits : fps)++;
    report->weak = static_cast<int>(st.weak.size());
    report->hit = double(hits) / P;
    report->fp = double(fps) / N;
    if (report->fp <= fpGoal && static_cast<int>(st.weak.size()) >= minWeak) break;
  }
  return st;
}

}  // namespace facetrain

#endif
