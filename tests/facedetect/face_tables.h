// Builders of small model tables in the stored format, for the cascade tests.
#ifndef LUMI_TESTS_FACEDETECT_FACE_TABLES_H
#define LUMI_TESTS_FACEDETECT_FACE_TABLES_H

#include <cstdint>
#include <vector>

namespace facetest {

// Turns stage descriptions into the byte tables that the cascade loaders read, and supplies small
// fixture stages. A test fills HaarStage or SparseStage values, and haar_table or sparse_table
// writes a four-word header and then each stage through Bytes. Records are regrouped by kind on
// the way out, so scores must follow the same regrouping to stay with their classifiers. Mirrored
// tables leave out data that the partner table holds.
struct HaarRect {
  int x, y, w, h;
};

struct HaarWeak {
  int kind;
  // Kind 4 stores all three, the other kinds just the first two.
  HaarRect r[3];
  int32_t t, x1;
  std::vector<int16_t> lut;  // 48 scores
};

struct HaarStage {
  int32_t threshold;
  std::vector<HaarWeak> weak;  // any order; written grouped by kind
};

struct SparseWeak {
  int kind;                       // 0 to 3
  std::vector<uint16_t> granules;  // 2 (kind + 1) codes, positive first
  int32_t x0, x1;
  std::vector<int16_t> lut;
};

struct SparseStage {
  int32_t threshold;
  std::vector<SparseWeak> weak;
};

// Packs x into bits 0-4, y into bits 5-9 and the level above, so x and y must stay below 32: (2,
// 6, 3) gives 2 + 192 + 3072 = 3266.
inline uint16_t granule(int x, int y, int level) { return static_cast<uint16_t>(x | y << 5 | level << 10); }

class Bytes {
 public:
  void word(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    // Low byte first whatever the host's order: -2 is stored as FE FF FF FF.
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  void rect(const HaarRect& r) {
    b_.push_back(static_cast<uint8_t>(r.x));
    b_.push_back(static_cast<uint8_t>(r.y));
    b_.push_back(static_cast<uint8_t>(r.w));
    b_.push_back(static_cast<uint8_t>(r.h));
  }
  void lut(const std::vector<int16_t>& l) {
    // A table takes 96 bytes whatever the vector's length: missing scores become 0 and those past
    // 48 are dropped.
    for (int i = 0; i < 48; ++i) {
      const uint16_t u = static_cast<uint16_t>(i < static_cast<int>(l.size()) ? l[i] : 0);
      b_.push_back(static_cast<uint8_t>(u));
      b_.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
  std::vector<uint8_t>& data() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Stage weak classifiers in stored order: grouped by kind, each kind in the given order.
template <typename W>
std::vector<const W*> by_kind(const std::vector<W>& weak, int kinds) {
  // The pointers refer to the caller's vector, which must outlive them. A kind outside the range
  // is left out.
  std::vector<const W*> out;
  for (int k = 0; k < kinds; ++k)
    for (const W& w : weak)
      if (w.kind == k) out.push_back(&w);
  return out;
}

// Lookup tables of a stage in stored order: kinds 0 and 4 first, then the others.
inline std::vector<const HaarWeak*> lut_order(const std::vector<HaarWeak>& weak) {
  std::vector<const HaarWeak*> out;
  // Differs from the record order: kinds 1, 4, 0 have records as 0, 1, 4 but scores as 0, 4, 1.
  const int order[] = {0, 4, 1, 2, 3, 5, 6, 7, 8, 9, 10};
  for (int k : order)
    for (const HaarWeak& w : weak)
      if (w.kind == k) out.push_back(&w);
  return out;
}

inline std::vector<uint8_t> haar_table(const std::vector<HaarStage>& stages, bool mirrored = false,
                                       int32_t window = 20, int32_t word0 = 0) {
  Bytes b;
  b.word(word0);
  b.word(static_cast<int32_t>(stages.size()));
  b.word(window);
  b.word(window);
  for (const HaarStage& s : stages) {
    // This total counts every classifier, so a kind outside 0 to 10 would make it exceed the
    // records written.
    b.word(static_cast<int32_t>(s.weak.size()));
    for (int k = 0; k < 11; ++k) {
      int32_t n = 0;
      for (const HaarWeak& w : s.weak) n += w.kind == k;
      b.word(n);
    }
    b.word(s.threshold);
    for (const HaarWeak* w : by_kind(s.weak, 11)) {
      for (int i = 0; i < (w->kind == 4 ? 3 : 2); ++i) b.rect(w->r[i]);
      b.word(w->t);
      b.word(w->x1);
    }
    // A mirrored table keeps scores for kinds 0 and 4 alone, which lut_order puts first.
    for (const HaarWeak* w : lut_order(s.weak))
      if (!mirrored || w->kind == 0 || w->kind == 4) b.lut(w->lut);
  }
  return b.data();
}

inline std::vector<uint8_t> sparse_table(const std::vector<SparseStage>& stages, bool mirrored = false,
                                         int32_t window = 20) {
  Bytes b;
  b.word(0);
  b.word(static_cast<int32_t>(stages.size()));
  b.word(window);
  b.word(window);
  for (const SparseStage& s : stages) {
    b.word(static_cast<int32_t>(s.weak.size()));
    b.word(s.threshold);
    for (int k = 0; k < 4; ++k) {
      int32_t n = 0;
      for (const SparseWeak& w : s.weak) n += w.kind == k;
      b.word(n);
    }
    // Granule pairs, x0 and x1, and scores are three separate runs, matched by position, so all
    // use this one order.
    const auto ordered = by_kind(s.weak, 4);
    for (const SparseWeak* w : ordered)
      for (size_t i = 0; i + 1 < w->granules.size(); i += 2) b.word(w->granules[i] | w->granules[i + 1] << 16);
    // A mirrored stage ends after its granules: the one-classifier fixture takes 44 bytes mirrored
    // and 148 in full.
    if (mirrored) continue;
    for (const SparseWeak* w : ordered) {
      b.word(w->x0);
      b.word(w->x1);
    }
    for (const SparseWeak* w : ordered) b.lut(w->lut);
  }
  return b.data();
}

// The verification fixture: one stage, one left-minus-right stump over the window interior,
// passing for z >= 0.5.
inline std::vector<int16_t> step_lut(int first_positive, int16_t low, int16_t high) {
  std::vector<int16_t> l(48);
  // With first_positive 24, bins 0-23 score low and 24-47 high; 0 makes all high, 48 all low.
  for (int i = 0; i < 48; ++i) l[i] = i < first_positive ? low : high;
  return l;
}
inline HaarStage haar_fixture_stage() {
  // The second rectangle is the left half of the first, 9 of 18 columns; the empty third is not
  // written for kind 0.
  HaarWeak w{0, {{1, 1, 18, 18}, {1, 1, 9, 18}, {0, 0, 0, 0}}, 35659776, 8192, step_lut(24, -1000, 1000)};
  return HaarStage{0, {w}};
}
// The scan fixture: bright 8 x 8 block left of a dark one.
inline SparseStage sparse_fixture_stage(int32_t threshold = 0) {
  // The blocks touch: columns 2-9 and 10-17, both on rows 6-13. Just bin 0 scores low here.
  SparseWeak w{0, {granule(2, 6, 3), granule(10, 6, 3)}, -805306, 1 << 21, step_lut(1, -1000, 1000)};
  return SparseStage{threshold, {w}};
}

}  // namespace facetest

#endif
