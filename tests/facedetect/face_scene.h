// Detection scenes for the detector tests: noise backgrounds with drawn two-tone squares,
// the synthetic model tables that find them, and an engine over a managed block.
#ifndef LUMI_TESTS_FACEDETECT_FACE_SCENE_H
#define LUMI_TESTS_FACEDETECT_FACE_SCENE_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../../facedetect/fd_tables.h"
#include "face_tables.h"
#include "lumi_face.h"

namespace facetest {

// The drawn pattern turned as the detector's rotations see it: 1 upright (bright left),
// 2 a quarter turn anticlockwise (bright bottom), 3 clockwise (bright top), 4 half a turn.
struct Square {
  int x, y, side, rotation;
};

// An NV21 frame with i.i.d. noise (0 or 255, or 128 +- amplitude) and neutral chroma.
class Scene {
 public:
  Scene(int w, int h, uint32_t seed = 7, int amplitude = -1) : w_(w), h_(h), y_(static_cast<size_t>(w) * h), vu_(static_cast<size_t>(w) * (h / 2 + 1), 128) {
    std::mt19937 rng(seed);
    // Two-level noise by default: windows much larger than a pattern then have far more
    // spread than contrast and are not taken for it.
    std::uniform_int_distribution<int> d(128 - amplitude, 128 + amplitude);
    std::bernoulli_distribution coin(0.5);
    for (auto& p : y_) p = static_cast<uint8_t>(amplitude < 0 ? (coin(rng) ? 255 : 0) : d(rng));
    std::memset(&m_, 0, sizeof(m_));
    m_.format = PIXFMT_NV21;
    m_.width = w;
    m_.height = h;
    m_.plane[0] = y_.data();
    m_.plane[1] = vu_.data();
    m_.pitch[0] = m_.pitch[1] = w;
  }
  void draw(const Square& s) { paint(s.x, s.y, s.side, s.rotation, false); }
  ImageMatrix* get() { return &m_; }
  ImageMatrix copy() const { return m_; }

 private:
  void paint(int x0, int y0, int side, int rotation, bool inverse) {
    const int half = side / 2;
    for (int v = 0; v < side; ++v)
      for (int u = 0; u < side; ++u) {
        bool bright = false;
        switch (rotation) {
          case 1: bright = u < half; break;
          case 2: bright = v >= half; break;
          case 3: bright = v < half; break;
          default: bright = u >= half; break;
        }
        if (inverse) bright = !bright;
        const int x = x0 + u, y = y0 + v;
        if (x >= 0 && x < w_ && y >= 0 && y < h_) y_[static_cast<size_t>(y) * w_ + x] = bright ? 200 : 50;
      }
  }
  int w_, h_;
  std::vector<uint8_t> y_, vu_;
  ImageMatrix m_;
};

// Reject-all scan tables (three stages of one zero-scoring weak classifier) for the views a
// test does not exercise: the built-in ones are trained.
struct RejectAllScans {
  std::vector<uint8_t> scan, mirror;
  RejectAllScans() {
    const SparseStage none{0, {SparseWeak{0, {granule(0, 0, 0), granule(1, 0, 0)}, 0, 0, std::vector<int16_t>(48, 0)}}};
    scan = sparse_table(std::vector<SparseStage>(3, none));
    mirror = sparse_table(std::vector<SparseStage>(3, none), true);
  }
  // Views yaw +60, yaw -60, roll +30 and roll -30 of the set.
  void apply(FaceModelTableSet* set) const {
    for (int k : {6, 8}) set->table[k] = FaceModelTable{scan.data(), static_cast<int32_t>(scan.size())};
    for (int k : {7, 9}) set->table[k] = FaceModelTable{mirror.data(), static_cast<int32_t>(mirror.size())};
  }
};

// Engines created while in scope take the rule; the default (every new face verified) after.
class ConfirmationScope {
 public:
  explicit ConfirmationScope(int32_t rule) { NFD_TestSetConfirmation(rule); }
  ~ConfirmationScope() { NFD_TestSetConfirmation(FD_CONFIRM_VERIFY); }
  ConfirmationScope(const ConfirmationScope&) = delete;
  ConfirmationScope& operator=(const ConfirmationScope&) = delete;
};

// Installs the synthetic tables (a one-feature frontal scan cascade of 4 stages and a
// one-stump frontal verification cascade; the rest reject all) while in scope. The one-stump
// cascade confirms any bright-left square near the candidate, so the fixtures pin the
// association in which groups of three hits confirm a face (the rule is a parameter).
class SyntheticTables {
 public:
  // firstBin: the scan feature's first passing bin (1: contrast at least about one standard
  // deviation of the window; 42: about 1.8, which windows of twice the pattern's size miss).
  explicit SyntheticTables(int firstBin = 42, int16_t scanScore = 1000, int32_t rule = FD_CONFIRM_GROUPS)
      : rule_(rule) {
    NFD_TestGetModelTables(&set_);
    SparseStage st = sparse_fixture_stage();
    st.weak[0].lut = step_lut(firstBin, -1000, scanScore);
    scan_ = sparse_table(std::vector<SparseStage>(4, st));
    haar_ = haar_table({haar_fixture_stage()});
    set_.table[0] = FaceModelTable{haar_.data(), static_cast<int32_t>(haar_.size())};
    set_.table[5] = FaceModelTable{scan_.data(), static_cast<int32_t>(scan_.size())};
    others_.apply(&set_);
    NFD_TestSetModelTables(&set_);
  }
  ~SyntheticTables() { NFD_TestSetModelTables(nullptr); }

 private:
  ConfirmationScope rule_;
  FaceModelTableSet set_;
  std::vector<uint8_t> scan_, haar_;
  RejectAllScans others_;
};

struct Found {
  int32_t l, t, r, b, code;
};

// Up to `cap` faces of a result.
class Faces {
 public:
  explicit Faces(int cap = 40) : rects_(4 * cap, -7), codes_(cap, -7) {
    r_.pRects = rects_.data();
    r_.pCodes = codes_.data();
    r_.nCount = -1;
  }
  FaceResult* get() { return &r_; }
  std::vector<Found> list() const {
    std::vector<Found> out;
    for (int i = 0; i < r_.nCount; ++i)
      out.push_back({rects_[4 * i], rects_[4 * i + 1], rects_[4 * i + 2], rects_[4 * i + 3], codes_[i]});
    return out;
  }

 private:
  std::vector<int32_t> rects_, codes_;
  FaceResult r_;
};

inline double iou(const Found& f, const Square& s) {
  const double l = std::max<double>(f.l, s.x), t = std::max<double>(f.t, s.y);
  const double r = std::min<double>(f.r + 1, s.x + s.side), b = std::min<double>(f.b + 1, s.y + s.side);
  if (r <= l || b <= t) return 0.0;
  const double in = (r - l) * (b - t);
  const double a = double(f.r + 1 - f.l) * (f.b + 1 - f.t), c = double(s.side) * s.side;
  return in / (a + c - in);
}

}  // namespace facetest

#endif
