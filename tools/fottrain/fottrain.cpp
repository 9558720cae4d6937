// Trains the face outline tracker's tables on procedural faces by supervised descent over the
// tracker's own descriptors (linked from liblumisweep, so features are the runtime's).
//
// Usage: fottrain <output.inc> [faces] [seed]
// Writes the stage matrices, mean shape, cheek, score and yaw weights as C tables.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "fotsynth.h"
#include "lumi_face_outline.h"

namespace {

// Fits the tables by regularised least squares on rendered faces and writes them as C source. main
// renders every face in six variants, brings each to an upright frame and starts all samples at
// the mean shape. Each stage learns the step from descriptors at the current shape to the truth
// and moves Sample::cur by it, so the stages must run in order. Cheek and score weights are fitted
// after the last stage because they read the final cur, while yaw weights use the true points.
constexpr int kW = 360, kH = 300, kF = FOT_FRAME, kN = 37;
constexpr int kCols = FOT_STAGE_COLS, kRows = FOT_STAGE_ROWS;
// Leaves out the cheek points 0 to 2, every second eye point and the mouth corners 29 and 33. The
// cheek, yaw and score tables are laid out in this order, so a change here means retraining all
// three.
const int kSubset[24] = {3, 5, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 34, 35, 36};

// Runs fn(0) to fn(n - 1) on up to eight threads, which take indices from a shared counter in no
// fixed order. fn must write only to data owned by its index. Joining before the return keeps the
// captured references alive, and calls can nest because each one starts its own threads.
void parallel_for(int n, const std::function<void(int)>& fn) {
  const int threads = std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  for (auto& th : pool) th.join();
}

// One training sample: the normalised face frame and the true points in it.
struct Sample {
  std::vector<uint8_t> frame;  // 200 x 200
  float truth[2 * kN];
  // Estimate that the stages move toward truth; points 0 to 2 keep their mean position because
  // only values from index 6 on are updated.
  float cur[2 * kN];
  double iod;
  double yaw;
};

struct Frames {
  PlainImage* face = CreateImage(nullptr, kF, kF, 0);
  PlainImage* mag = CreateImage(nullptr, kF, kF, 2);
  PlainImage* ori = CreateImage(nullptr, kF, kF, 2);
  PlainImage* tmp = CreateImage(nullptr, kF, kF, 0);
  ~Frames() {
    ReleaseImage(nullptr, face);
    ReleaseImage(nullptr, mag);
    ReleaseImage(nullptr, ori);
    ReleaseImage(nullptr, tmp);
  }
  void load(const Sample& s) {
    std::copy(s.frame.begin(), s.frame.end(), static_cast<uint8_t*>(face->data));
    cal_gradient(face, mag, ori, fot_angle_table);
  }
};

// Solves (A + lambda I) X = B for symmetric positive A (n x n, row-major, overwritten), B n x m.
bool ridge_solve(std::vector<double>& A, std::vector<double>& B, int n, int m, double lambda) {
  // Lambda lifts every pivot, which keeps the factorisation possible when some features are zero
  // in all samples or depend on each other.
  for (int i = 0; i < n; ++i) A[static_cast<size_t>(i) * n + i] += lambda;
  // Cholesky, lower triangle, rows in parallel.
  for (int j = 0; j < n; ++j) {
    double* rj = &A[static_cast<size_t>(j) * n];
    double d = rj[j];
    for (int k = 0; k < j; ++k) d -= rj[k] * rj[k];
    // A pivot at or below zero means A is not positive definite; B is still unchanged here, while
    // A already holds part of the factor.
    if (d <= 0) return false;
    d = std::sqrt(d);
    rj[j] = d;
    const int rest = n - j - 1;
    // Every row below j needs only its own earlier entries and the finished row j, so blocks of 64
    // rows can run at once. With 100 rows left, (100 + 63) / 64 gives 2 blocks, of 64 and 36 rows.
    parallel_for((rest + 63) / 64, [&](int blk) {
      for (int i = j + 1 + blk * 64; i < std::min(n, j + 1 + (blk + 1) * 64); ++i) {
        double* ri = &A[static_cast<size_t>(i) * n];
        double s = ri[j];
        for (int k = 0; k < j; ++k) s -= ri[k] * rj[k];
        ri[j] = s / d;
      }
    });
  }
  // L y = b row by row, then L^T x = y column by column, every right-hand side at once.
  for (int i = 0; i < n; ++i) {
    const double* ri = &A[static_cast<size_t>(i) * n];
    double* bi = &B[static_cast<size_t>(i) * m];
    for (int k = 0; k < i; ++k) {
      const double l = ri[k];
      if (l == 0) continue;
      const double* bk = &B[static_cast<size_t>(k) * m];
      for (int c = 0; c < m; ++c) bi[c] -= l * bk[c];
    }
    for (int c = 0; c < m; ++c) bi[c] /= ri[i];
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* ri = &A[static_cast<size_t>(i) * n];
    double* bi = &B[static_cast<size_t>(i) * m];
    for (int c = 0; c < m; ++c) bi[c] /= ri[i];
    for (int k = 0; k < i; ++k) {
      const double l = ri[k];
      if (l == 0) continue;
      double* bk = &B[static_cast<size_t>(k) * m];
      for (int c = 0; c < m; ++c) bk[c] -= l * bi[c];
    }
  }
  return true;
}

// Gram matrix and right-hand side over samples: A = sum phi phi^T, B = sum phi y^T.
void accumulate(const std::vector<std::vector<float>>& phi, const std::vector<std::vector<float>>& ys, int n, int m,
                std::vector<double>& A, std::vector<double>& B) {
  A.assign(static_cast<size_t>(n) * n, 0.0);
  B.assign(static_cast<size_t>(n) * m, 0.0);
  const int S = static_cast<int>(phi.size());
  // Each block owns 32 rows of A and B and goes through all samples itself, so no locking is
  // needed.
  parallel_for((n + 31) / 32, [&](int blk) {
    for (int s = 0; s < S; ++s) {
      const float* p = phi[s].data();
      for (int i = blk * 32; i < std::min(n, (blk + 1) * 32); ++i) {
        const double pi = p[i];
        if (pi == 0) continue;
        double* row = &A[static_cast<size_t>(i) * n];
        for (int k = 0; k <= i; ++k) row[k] += pi * p[k];
        for (int c = 0; c < m; ++c) B[static_cast<size_t>(i) * m + c] += pi * ys[s][c];
      }
    }
  });
  for (int i = 0; i < n; ++i)
    for (int k = i + 1; k < n; ++k) A[static_cast<size_t>(i) * n + k] = A[static_cast<size_t>(k) * n + i];
}

// Skips points 0 to 2 by starting six floats in, so descriptor block j belongs to point 3 + j.
void features(Frames& fr, const float* shape, std::vector<int32_t>& f, std::vector<int32_t>& scratch) {
  extract_sifts(shape + 6, FOT_REGRESSED, fr.mag, fr.ori, f.data(), scratch.data());
}

double mean_error(const std::vector<Sample>& s, int first) {
  double e = 0;
  for (const Sample& x : s)
    for (int k = first; k < kN; ++k) e += std::hypot(x.cur[2 * k] - x.truth[2 * k], x.cur[2 * k + 1] - x.truth[2 * k + 1]);
  return e / (s.size() * (kN - first));
}

void print_table(FILE* o, const char* decl, const std::vector<double>& v, bool integer) {
  std::fprintf(o, "%s = {\n", decl);
  for (size_t i = 0; i < v.size(); ++i) {
    if (integer)
      std::fprintf(o, "%ld,", std::lround(v[i]));
    else
      std::fprintf(o, "%.9gf,", v[i]);
    if (i % 24 == 23) std::fprintf(o, "\n");
  }
  std::fprintf(o, "};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output.inc> [faces] [seed]\n", argv[0]);
    return 2;
  }
  const int faces = argc > 2 ? std::atoi(argv[2]) : 1500;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1u;
  // Three jitters of the upright face, then one of the face turned for each of codes 2, 3, 4.
  const int jitters = 6;
  const int total = faces * jitters;
  std::vector<Sample> samples(total);
  std::vector<uint32_t> faceSeeds(faces);
  std::mt19937 master(seed);
  // Drawing one seed per face up front makes the faces independent of which thread renders them
  // and when.
  for (auto& v : faceSeeds) v = master();
  std::fprintf(stderr, "rendering %d faces x %d jitters\n", faces, jitters);
  parallel_for(faces, [&](int i) {
    std::mt19937 rng(faceSeeds[i]);
    const fotsynth::Params p = fotsynth::RandomParams(rng, kW, kH, 70, 170);
    const fotsynth::Face upright = fotsynth::Render(p, kW, kH);
    PlainImage* frame = CreateImage(nullptr, kF, kF, 0);
    PlainImage* turnedFrame = CreateImage(nullptr, kF, kF, 0);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int j = 0; j < jitters; ++j) {
      const int code = j < 3 ? 1 : j - 1;
      const fotsynth::Face f = code == 1 ? upright : fotsynth::Turn(upright, code);
      FaceOutlineImage img = {0x801, const_cast<uint8_t*>(f.grey.data()), f.width, f.height, f.width};
      Sample& s = samples[static_cast<size_t>(i) * jitters + j];
      // The square is resized by up to 10 % and shifted by up to 8 % of its side, so training
      // covers inexact squares. A side of 100 becomes 90 to 110, with the centre moved by at most
      // 8 pixels along each axis.
      const double side = f.square[2] * (1 + 0.1 * u(rng));
      const double cx = f.square[0] + f.square[2] / 2 + 0.08 * f.square[2] * u(rng);
      const double cy = f.square[1] + f.square[3] / 2 + 0.08 * f.square[2] * u(rng);
      const int x = static_cast<int>(std::lround(cx - side / 2)), y = static_cast<int>(std::lround(cy - side / 2));
      const int w = static_cast<int>(std::lround(side));
      int32_t crop[4], valid[4];
      float scale = 0;
      norm_face(frame, &img, x, y, w, w, kF, crop, &scale, 0, code, valid);
      float q[2 * kN];
      for (int k = 0; k < kN; ++k) {
        // Maps image pixels to frame pixels with the crop origin and scale from norm_face: with
        // origin 50 and scale 1.25, x = 90 becomes 50.
        q[2 * k] = static_cast<float>((f.pts[k][0] - crop[0]) * scale);
        q[2 * k + 1] = static_cast<float>((f.pts[k][1] - crop[1]) * scale);
      }
      const PlainImage* use = frame;
      if (code != 1) {
        // The tracker turns the crop upright and its shape back with the code.
        rota_img(turnedFrame, frame, code);
        use = turnedFrame;
        // rota_shape gets the code of the opposite turn to the one given to rota_img: 5 - code
        // swaps 2 and 3, and a half turn stays 4. Pixels and points must both be turned to stay
        // aligned.
        rota_shape(q, q, kN, kF, kF, code == 4 ? 4 : 5 - code);
      }
      s.frame.assign(static_cast<const uint8_t*>(use->data), static_cast<const uint8_t*>(use->data) + kF * kF);
      for (int k = 0; k < 2 * kN; ++k) s.truth[k] = q[k];
      s.iod = std::hypot(s.truth[2 * 15] - s.truth[2 * 3], s.truth[2 * 15 + 1] - s.truth[2 * 3 + 1]);
      s.yaw = f.yaw;
    }
    ReleaseImage(nullptr, turnedFrame);
    ReleaseImage(nullptr, frame);
  });

  // Mean shape in the first-fit frame.
  std::vector<double> mean(2 * kN, 0.0);
  for (const Sample& s : samples)
    for (int i = 0; i < 2 * kN; ++i) mean[i] += s.truth[i] / total;
  // The stages are trained from the mean, so the exported mean shape has to be the starting shape
  // wherever they are used.
  for (Sample& s : samples)
    for (int i = 0; i < 2 * kN; ++i) s.cur[i] = static_cast<float>(mean[i]);
  std::fprintf(stderr, "start error %.2f px\n", mean_error(samples, 3));

  std::vector<std::vector<int16_t>> stages(FOT_STAGES, std::vector<int16_t>(static_cast<size_t>(kRows) * kCols, 0));
  const double lambdas[FOT_STAGES] = {1.0, 0.5, 0.3, 0.3};
  for (int st = 0; st < FOT_STAGES; ++st) {
    std::vector<std::vector<float>> phi(total, std::vector<float>(kCols));
    std::vector<std::vector<float>> ys(total, std::vector<float>(kRows));
    parallel_for(total, [&](int i) {
      Frames fr;
      fr.load(samples[i]);
      std::vector<int32_t> f(kCols + 128), scratch(128);
      features(fr, samples[i].cur, f, scratch);
      for (int c = 0; c < kCols; ++c) phi[i][c] = static_cast<float>(f[c] / 1048576.0);
      // The target is the error, current minus true, so the predicted value is subtracted from cur
      // below.
      for (int r = 0; r < kRows; ++r) ys[i][r] = samples[i].cur[6 + r] - samples[i].truth[6 + r];
    });
    // Each point is regressed on its own descriptor and the bias: a full-width regression
    // needs far more faces than the 4353 features to generalise.
    int clipped = 0;
    parallel_for(FOT_REGRESSED, [&](int j) {
      const int n = 129;
      std::vector<double> A(static_cast<size_t>(n) * n, 0.0), B(static_cast<size_t>(n) * 2, 0.0);
      double local[129];
      for (int i = 0; i < total; ++i) {
        for (int c = 0; c < 128; ++c) local[c] = phi[i][128 * j + c];
        local[128] = phi[i][kCols - 1];
        for (int a = 0; a < n; ++a) {
          if (local[a] == 0) continue;
          for (int b = 0; b < n; ++b) A[static_cast<size_t>(a) * n + b] += local[a] * local[b];
          B[2 * a] += local[a] * ys[i][2 * j];
          B[2 * a + 1] += local[a] * ys[i][2 * j + 1];
        }
      }
      ridge_solve(A, B, n, 2, lambdas[st]);
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < n; ++c) {
          // Weights are stored in steps of 1/128 and limited to 2047, about 16. A weight of 0.5 is
          // stored as 64.
          long q = std::lround(128.0 * B[2 * c + r]);
          if (q > 2047 || q < -2047) q = std::max(-2047L, std::min(2047L, q));
          // Columns of other points stay zero. For j = 2, c = 5 lands in column 261 of rows 4 and
          // 5, and the bias goes to the last column.
          const int col = c == 128 ? kCols - 1 : 128 * j + c;
          stages[st][static_cast<size_t>(2 * j + r) * kCols + col] = static_cast<int16_t>(q);
        }
    });
    // Apply the stored stage with the runtime's own product.
    parallel_for(total, [&](int i) {
      Frames fr;
      fr.load(samples[i]);
      std::vector<int32_t> f(kCols + 128), scratch(128);
      features(fr, samples[i].cur, f, scratch);
      std::vector<int64_t> sums(kRows);
      cal_offsets(stages[st].data(), f.data(), sums.data(), FOT_REGRESSED);
      // 2^27 is the descriptor scale 2^20 times the weight scale 2^7: stored weight 64 times
      // descriptor value 2^20 is 2^26, which gives 0.5 pixels.
      for (int r = 0; r < kRows; ++r)
        samples[i].cur[6 + r] -= static_cast<float>(static_cast<double>(sums[r]) * (1.0 / 134217728.0));
    });
    std::fprintf(stderr, "stage %d: error %.2f px, %d weights clipped\n", st, mean_error(samples, 3), clipped);
  }

  // Cheek weights: from the similarity-aligned 24 points to the three cheek points.
  std::vector<float> meanf(mean.begin(), mean.end());
  std::vector<float> ones(kN, 1.0f);
  std::vector<int32_t> mask(kN, 1);
  std::vector<std::vector<float>> cin(total, std::vector<float>(48)), cout_(total, std::vector<float>(6)),
      yin(total, std::vector<float>(48)), yout(total, std::vector<float>(1));
  for (int i = 0; i < total; ++i) {
    Sample& s = samples[i];
    float sim[4];
    GetAffine4Param_fot(meanf.data(), s.cur, ones.data(), mask.data(), sim, 3, 36);
    // Rotation with scale, and a shift, as a 2 x 3 matrix. Estimate and truth both go through it,
    // so the cheek targets lie in the same frame as the inputs.
    const float m[6] = {sim[0], -sim[1], sim[2], sim[1], sim[0], sim[3]};
    float up[2 * kN], tu[2 * kN];
    affine_shape(up, s.cur, kN, m);
    affine_shape(tu, s.truth, kN, m);
    for (int k = 0; k < 24; ++k) {
      cin[i][2 * k] = up[2 * kSubset[k]];
      cin[i][2 * k + 1] = up[2 * kSubset[k] + 1];
    }
    // The two side cheek points are aimed 4 pixels further out than the drawn ones, while the chin
    // point is left as it is.
    cout_[i] = {tu[0] - 4.0f, tu[1], tu[2], tu[3], tu[4] + 4.0f, tu[5]};
    // Yaw from the centred, norm-scaled true subset.
    GetAffine4Param_fot(meanf.data(), s.truth, ones.data(), mask.data(), sim, 3, 36);
    const float mt[6] = {sim[0], -sim[1], sim[2], sim[1], sim[0], sim[3]};
    affine_shape(tu, s.truth, kN, mt);
    double mx = 0, my = 0;
    for (int k = 0; k < 24; ++k) {
      mx += tu[2 * kSubset[k]] / 24;
      my += tu[2 * kSubset[k] + 1] / 24;
    }
    // Dividing by the norm after centring removes position and size, so the weights see only the
    // shape; the 48 squared values sum to 1.
    double nn = 0;
    for (int k = 0; k < 24; ++k) nn += std::pow(tu[2 * kSubset[k]] - mx, 2) + std::pow(tu[2 * kSubset[k] + 1] - my, 2);
    nn = std::sqrt(nn);
    for (int k = 0; k < 24; ++k) {
      yin[i][2 * k] = static_cast<float>((tu[2 * kSubset[k]] - mx) / nn);
      yin[i][2 * k + 1] = static_cast<float>((tu[2 * kSubset[k] + 1] - my) / nn);
    }
    yout[i][0] = static_cast<float>(s.yaw);
  }
  std::vector<double> A, B;
  accumulate(cin, cout_, 48, 6, A, B);
  ridge_solve(A, B, 48, 6, 1e-3);
  std::vector<double> cheek(3 * 2 * 24 * 2);
  // B has a row for each input and a column for each output; the table is transposed, with 48
  // weights in a run for each coordinate. For j = 1, blk = 0, i = 5, entry 101 comes from B[32].
  for (int j = 0; j < 3; ++j)
    for (int blk = 0; blk < 2; ++blk)
      for (int i = 0; i < 48; ++i) cheek[(j * 2 + blk) * 48 + i] = B[static_cast<size_t>(i) * 6 + 2 * j + blk];
  accumulate(yin, yout, 48, 1, A, B);
  ridge_solve(A, B, 48, 1, 1e-4);
  std::vector<double> yaw(48);
  for (int i = 0; i < 48; ++i) yaw[i] = B[i];

  // Score weights: descriptors of the 24 points at converged shapes (1) and at displaced
  // shapes (0).
  std::vector<std::vector<float>> sin_(2 * total, std::vector<float>(3072)), sout(2 * total, std::vector<float>(1));
  parallel_for(total, [&](int i) {
    Frames fr;
    fr.load(samples[i]);
    std::vector<int32_t> f(3072 + 1), scratch(128);
    // A seed from the sample index keeps the displacements the same whatever the thread order.
    std::mt19937 rng(1000 + i);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int neg = 0; neg < 2; ++neg) {
      float sub[48];
      for (int k = 0; k < 24; ++k) {
        sub[2 * k] = samples[i].cur[2 * kSubset[k]];
        sub[2 * k + 1] = samples[i].cur[2 * kSubset[k] + 1];
      }
      if (neg) {
        // The shift is 0.3 to 0.7 of the distance between the outer eye corners, so 27 to 63
        // pixels for a distance of 90. The lower bound keeps barely moved shapes from being
        // labelled 0.
        const double d = samples[i].iod * (0.3 + 0.4 * std::fabs(u(rng)));
        const double a = M_PI * u(rng), sc = 1 + 0.3 * u(rng);
        for (int k = 0; k < 48; k += 2) {
          sub[k] = static_cast<float>(100 + (sub[k] - 100) * sc + d * std::cos(a));
          sub[k + 1] = static_cast<float>(100 + (sub[k + 1] - 100) * sc + d * std::sin(a));
        }
      }
      extract_sifts(sub, 24, fr.mag, fr.ori, f.data(), scratch.data());
      for (int c = 0; c < 3072; ++c) sin_[2 * i + neg][c] = static_cast<float>(f[c] / 1048576.0);
      sout[2 * i + neg][0] = neg ? 0.0f : 1.0f;
    }
  });
  accumulate(sin_, sout, 3072, 1, A, B);
  ridge_solve(A, B, 3072, 1, 5.0);
  std::vector<double> score(3072);
  int sclip = 0;
  for (int i = 0; i < 3072; ++i) {
    // Stored in steps of 1/8192 and limited to 2047, so no weight exceeds about 0.25 in size.
    double q = std::round(8192.0 * B[i]);
    if (std::fabs(q) > 2047) {
      ++sclip;
      q = q > 0 ? 2047 : -2047;
    }
    score[i] = q;
  }
  double right = 0;
  for (int i = 0; i < 2 * total; ++i) {
    double v = 0;
    // Scores with the rounded weights on the same samples they were fitted to, so the percentage
    // does not measure unseen faces.
    for (int c = 0; c < 3072; ++c) v += sin_[i][c] * score[c] / 8192.0;
    right += ((v > 0.4) == (sout[i][0] > 0.5));
  }
  std::fprintf(stderr, "score: %.1f %% separated at 0.4, %d weights clipped\n", 100.0 * right / (2 * total), sclip);

  FILE* o = std::fopen(argv[1], "w");
  if (!o) return 1;
  std::fprintf(o, "// Generated by tools/fottrain from %d procedural faces x %d jitters, seed %u.\n", faces, jitters, seed);
  for (int st = 0; st < FOT_STAGES; ++st) {
    char decl[96];
    std::snprintf(decl, sizeof decl, "const int16_t kStage%d[FOT_STAGE_ROWS * FOT_STAGE_COLS]", st);
    print_table(o, decl, std::vector<double>(stages[st].begin(), stages[st].end()), true);
  }
  print_table(o, "const float kMeanShape[74]", mean, false);
  print_table(o, "const float kCheekWeights[3 * 2 * 24 * 2]", cheek, false);
  print_table(o, "const int32_t kScoreWeights[24 * 128]", score, true);
  print_table(o, "const float kYawWeights[48]", yaw, false);
  std::fclose(o);
  return 0;
}
