// Geometry and shape routines of the face outline tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lumi_face_outline.h"

namespace {

TEST(FotGeometry, RotationMatrixKeepsTheFrameCentreAndRotates) {
  float m[6];
  ASSERT_EQ(get_rotamat(0.0f, 123, 77, m), 0);
  const float id[6] = {1, 0, 0, 0, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(m[i], id[i]);
  for (float a : {0.3f, -1.1f, 2.5f}) {
    get_rotamat(a, 200, 160, m);
    EXPECT_NEAR(m[0] * 100 + m[1] * 80 + m[2], 100.0f, 1e-3);
    EXPECT_NEAR(m[3] * 100 + m[4] * 80 + m[5], 80.0f, 1e-3);
    // A point right of the centre turns by the angle (y downwards).
    const float x = m[0] * 150 + m[1] * 80 + m[2] - 100, y = m[3] * 150 + m[4] * 80 + m[5] - 80;
    EXPECT_NEAR(std::atan2(y, x), a, 1e-5);
  }
  EXPECT_EQ(get_rotamat(0.1f, 1, 1, nullptr), -1);
}

TEST(FotGeometry, RollAngleFromTheTwoEyeGroups) {
  std::vector<float> s(74, 0.0f);
  struct Case { float dx, dy, angle; } cases[] = {{30, 0, 0.0f}, {0, 30, 1.5707964f}, {20, -20, -0.7853982f}};
  for (const Case& c : cases) {
    for (int i = 0; i < 8; ++i) {
      s[2 * (3 + i)] = 50.0f + i;
      s[2 * (3 + i) + 1] = 60.0f + (i % 3);
      s[2 * (11 + i)] = 50.0f + i + c.dx;
      s[2 * (11 + i) + 1] = 60.0f + (i % 3) + c.dy;
    }
    float a = 9.0f;
    ASSERT_EQ(get_rotagl(s.data(), 37, &a), 0);
    EXPECT_NEAR(a, c.angle, 1e-6);
  }
  float a = 9.0f;
  EXPECT_EQ(get_rotagl(s.data(), 30, &a), 0);
  EXPECT_EQ(a, 0.0f);
  EXPECT_EQ(get_rotagl(nullptr, 37, &a), -1);
  EXPECT_EQ(get_rotagl(s.data(), 37, nullptr), -2);
}

TEST(FotGeometry, SimilarityFitRecoversAKnownTransform) {
  // 34 integer points B; A = T(B) with scale 1.3, rotation 10 degrees, shift (12, -7).
  const double sc = 1.3, th = 10.0 * M_PI / 180.0;
  const double a = sc * std::cos(th), b = sc * std::sin(th);
  std::vector<float> A(74), B(74);
  std::vector<float> w(37, 1.0f);
  std::vector<int32_t> mask(37, 1);
  std::mt19937 rng(5);
  for (int i = 3; i < 37; ++i) {
    const int bx = 20 + static_cast<int>(rng() % 160), by = 20 + static_cast<int>(rng() % 160);
    B[2 * i] = static_cast<float>(bx);
    B[2 * i + 1] = static_cast<float>(by);
    A[2 * i] = static_cast<float>(a * bx - b * by + 12.0);
    A[2 * i + 1] = static_cast<float>(b * bx + a * by - 7.0);
  }
  float sim[4];
  GetAffine4Param_fot(A.data(), B.data(), w.data(), mask.data(), sim, 3, 36);
  // A is rounded to integers by the fit: about half a pixel of noise.
  EXPECT_NEAR(sim[0], a, 2e-3);
  EXPECT_NEAR(sim[1], b, 2e-3);
  EXPECT_NEAR(sim[2], 12.0, 0.5);
  EXPECT_NEAR(sim[3], -7.0, 0.5);
  // A equal to B: exactly the identity.
  GetAffine4Param_fot(B.data(), B.data(), w.data(), mask.data(), sim, 3, 36);
  EXPECT_EQ(sim[0], 1.0f);
  EXPECT_EQ(sim[1], 0.0f);
  EXPECT_EQ(sim[2], 0.0f);
  EXPECT_EQ(sim[3], 0.0f);
  // Degenerate: all used points of B in one place, or an empty range.
  std::vector<float> C(74, 42.0f);
  GetAffine4Param_fot(A.data(), C.data(), w.data(), mask.data(), sim, 3, 36);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sim[i], 0.0f);
  GetAffine4Param_fot(A.data(), B.data(), nullptr, nullptr, sim, 10, 9);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sim[i], 0.0f);
  // Huge coordinates stay defined (UBSan watches the 64-bit sums).
  std::vector<float> H(74, 3e9f);
  for (int i = 0; i < 37; ++i) H[2 * i] = -3e9f + i;
  GetAffine4Param_fot(H.data(), H.data(), w.data(), mask.data(), sim, 0, 36);
}

TEST(FotGeometry, FaceRectangleFromAShape) {
  std::vector<float> ref(74);
  for (int i = 0; i < 37; ++i) {
    ref[2 * i] = 40.0f + 3.0f * i;
    ref[2 * i + 1] = 50.0f + static_cast<float>((i * 7) % 100);
  }
  int32_t r[4] = {0, 0, 0, 0};
  ASSERT_EQ(get_rect(ref.data(), ref.data(), 37, 200, 200, r), 0);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(r[2], 200);
  EXPECT_EQ(r[3], 200);
  // The shape at 2.5 times the size, shifted: the frame scaled and moved with it.
  struct Case { float s, tx, ty; int32_t w; } cases[] = {{2.5f, 300, 120, 500}, {1.04f, 10, 20, 200}, {0.5f, 7, 9, 100}};
  for (const Case& c : cases) {
    std::vector<float> a(74);
    for (int i = 0; i < 74; i += 2) {
      a[i] = std::round(ref[i] * c.s + c.tx);
      a[i + 1] = std::round(ref[i + 1] * c.s + c.ty);
    }
    ASSERT_EQ(get_rect(a.data(), ref.data(), 37, 200, 200, r), 0);
    EXPECT_NEAR(r[2], c.w, 2) << c.s;
    EXPECT_EQ(r[2], r[3]);
    EXPECT_NEAR(r[0] + r[2] / 2.0, 100.0 * c.s + c.tx, 2.0);
    EXPECT_NEAR(r[1] + r[3] / 2.0, 100.0 * c.s + c.ty, 2.0);
  }
  std::vector<float> same(74, 5.0f);
  r[0] = 77;
  EXPECT_EQ(get_rect(same.data(), same.data(), 37, 200, 200, r), -1);
  EXPECT_EQ(r[0], 77);
  EXPECT_EQ(get_rect(ref.data(), ref.data(), 3, 200, 200, r), -1);
}

TEST(FotGeometry, QuarterTurnsOfShapesAndImagesAgree) {
  std::vector<float> s(74), t(74), u(74);
  for (int i = 0; i < 74; ++i) s[i] = static_cast<float>((i * 37) % 200) + 0.25f;
  rota_shape(t.data(), s.data(), 37, 200, 200, 2);
  rota_shape(u.data(), t.data(), 37, 200, 200, 3);
  for (int i = 0; i < 74; ++i) EXPECT_EQ(u[i], s[i]);
  rota_shape(t.data(), s.data(), 37, 200, 200, 4);
  rota_shape(t.data(), t.data(), 37, 200, 200, 4);
  for (int i = 0; i < 74; ++i) EXPECT_EQ(t[i], s[i]);
  EXPECT_EQ(rota_shape(nullptr, s.data(), 37, 200, 200, 2), 5);
  // An image pixel at (x, y) turned with code c lands where the shape turn (in a frame one
  // pixel smaller, for pixel centres) of the inverse code puts it.
  PlainImage* src = CreateImage(nullptr, 9, 9, 0);
  PlainImage* dst = CreateImage(nullptr, 9, 9, 0);
  static_cast<uint8_t*>(src->data)[2 * 9 + 6] = 255;  // (6, 2)
  const int inverse[5] = {0, 1, 3, 2, 4};
  for (int code : {2, 3, 4}) {
    MMemSet(dst->data, 0, 81);
    rota_img(dst, src, code);
    float p[2] = {6, 2}, q[2];
    rota_shape(q, p, 1, 8, 8, inverse[code]);
    const uint8_t* d = static_cast<uint8_t*>(dst->data);
    EXPECT_EQ(d[static_cast<int>(q[1]) * 9 + static_cast<int>(q[0])], 255) << code;
  }
  ReleaseImage(nullptr, src);
  ReleaseImage(nullptr, dst);
}

TEST(FotGeometry, SimilarityWarpAgainstFloatBilinear) {
  PlainImage* src = CreateImage(nullptr, 60, 50, 0);
  PlainImage* dst = CreateImage(nullptr, 60, 50, 0);
  uint8_t* s = static_cast<uint8_t*>(src->data);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) s[y * 60 + x] = static_cast<uint8_t>(120 + 60 * std::sin(x / 5.0) * std::cos(y / 7.0));
  float m[6];
  get_rotamat(0.0f, 60, 50, m);
  affine_image(dst, src, m);
  const uint8_t* d = static_cast<uint8_t*>(dst->data);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) EXPECT_EQ(d[y * 60 + x], (x == 59 || y == 49) ? 0 : s[y * 60 + x]);
  get_rotamat(0.2f, 60, 50, m);
  affine_image(dst, src, m);
  int checked = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) {
      const double sx = m[2] + m[0] * x + m[1] * y, sy = m[5] - m[1] * x + m[0] * y;
      const int xi = static_cast<int>(std::floor(sx)), yi = static_cast<int>(std::floor(sy));
      if (xi < 1 || yi < 1 || xi >= 58 || yi >= 48) continue;
      const double fx = sx - xi, fy = sy - yi;
      const double v = (1 - fy) * ((1 - fx) * s[yi * 60 + xi] + fx * s[yi * 60 + xi + 1]) +
                       fy * ((1 - fx) * s[(yi + 1) * 60 + xi] + fx * s[(yi + 1) * 60 + xi + 1]);
      EXPECT_NEAR(d[y * 60 + x], v, 1.01);
      ++checked;
    }
  EXPECT_GT(checked, 2000);
  ReleaseImage(nullptr, src);
  ReleaseImage(nullptr, dst);
}

TEST(FotGeometry, TemporalSmoothingWeights) {
  // 37 points: only the cheek points 0-2 are smoothed, with dx halved.
  std::vector<float> prev(74, 100.0f), cur(74, 100.0f), out(74, -1.0f);
  const float thr = 6.0f;  // t = 2, t2 = 4
  cur[0] = 100.0f;  // no motion: the previous point
  cur[2] = 103.0f;  // dx 3 -> 1 after halving: weight 1 - 0.1
  cur[4] = 110.0f;  // dx 10 -> 5: between t2 and the threshold, the mean
  cur[6] = 140.0f;  // beyond the threshold: not written
  avg2pnts(prev.data(), cur.data(), 37, out.data(), thr, 1);
  EXPECT_FLOAT_EQ(out[0], 100.0f);
  EXPECT_NEAR(out[2], 100.0f * 0.9f + 0.1f * 103.0f, 1e-4);
  EXPECT_FLOAT_EQ(out[4], 105.0f);
  EXPECT_FLOAT_EQ(out[6], -1.0f);  // point 3 lies outside the smoothed range
  std::vector<float> out2(74, -1.0f);
  cur[2] = 140.0f;
  avg2pnts(prev.data(), cur.data(), 37, out2.data(), thr, 1);
  EXPECT_FLOAT_EQ(out2[2], -1.0f);
  avg2pnts(prev.data(), cur.data(), 30, out2.data(), thr, 1);  // other counts write nothing
  EXPECT_FLOAT_EQ(out2[10], -1.0f);
}

// The one-column product (the tracker's case) at row and feature counts on both sides of the
// vector widths, odd counts leaving rows unaligned, and extreme values whose 32-bit products
// wrap; each sum against a wide reference.
TEST(FotGeometry, OneColumnProductMatchesTheWideReferenceAtEverySize) {
  std::mt19937 rng(5);
  for (int M : {1, 2, 3, 4, 5, 7, 8, 9}) {
    for (int K : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 257, 8705}) {
      for (int extreme = 0; extreme < 2; ++extreme) {
        std::vector<int16_t> A(static_cast<size_t>(M) * K);
        std::vector<int32_t> B(K);
        for (auto& v : A) v = extreme ? int16_t(rng() & 1 ? -32768 : 32767) : static_cast<int16_t>(rng());
        for (auto& v : B) v = extreme ? (rng() & 1 ? INT32_MIN : INT32_MAX) : static_cast<int32_t>(rng());
        std::vector<int64_t> C(M, 99);
        Gemm(A.data(), B.data(), C.data(), M, K, 1);
        for (int i = 0; i < M; ++i) {
          int64_t ref = 0;
          for (int k = 0; k < K; ++k)
            ref += static_cast<int32_t>(static_cast<uint32_t>((int64_t{A[static_cast<size_t>(i) * K + k]} * B[k]) & 0xffffffff));
          ASSERT_EQ(C[i], ref) << "rows " << M << " features " << K << " extreme " << extreme << " row " << i;
        }
      }
    }
  }
}

TEST(FotGeometry, RegressionProductAndScoreAgainstWideReference) {
  std::mt19937 rng(11);
  const int M = 6, K = 257, N = 3;
  std::vector<int16_t> A(M * K);
  std::vector<int32_t> B(K * N);
  for (auto& v : A) v = static_cast<int16_t>(static_cast<int32_t>(rng() % 65536) - 32768);
  for (auto& v : B) v = static_cast<int32_t>(rng());  // products wrap at 32 bits
  std::vector<int64_t> C(M * N, 99), C1(M, 99);
  Gemm(A.data(), B.data(), C.data(), M, K, N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      int64_t ref = 0;
      for (int k = 0; k < K; ++k) {
        const int64_t p = static_cast<int64_t>(A[i * K + k]) * B[k * N + j];
        ref += static_cast<int32_t>(static_cast<uint32_t>(p & 0xffffffff));
      }
      EXPECT_EQ(C[i * N + j], ref);
    }
  // One column (the tracker's case) goes its own way: the same sums.
  std::vector<int32_t> col(K);
  for (int k = 0; k < K; ++k) col[k] = B[k * N + 1];
  Gemm(A.data(), col.data(), C1.data(), M, K, 1);
  for (int i = 0; i < M; ++i) EXPECT_EQ(C1[i], C[i * N + 1]);
  Gemm(A.data(), col.data(), C1.data(), M, 0, 1);
  for (int i = 0; i < M; ++i) EXPECT_EQ(C1[i], 0);
  void* rec[6] = {A.data(), col.data(), C1.data(), reinterpret_cast<void*>(intptr_t{M}),
                  reinterpret_cast<void*>(intptr_t{K}), reinterpret_cast<void*>(intptr_t{1})};
  cal_off_parallel(rec);
  for (int i = 0; i < M; ++i) EXPECT_EQ(C1[i], C[i * N + 1]);
  // Score: eight Q20 ones against weights of 1024 sum to 2^33, a score of exactly 1; a weight
  // of 8192 wraps its 32-bit product to 0 (why trained weights stay within 2047).
  std::vector<int32_t> f(3072, 1 << 20), w(3072, 0);
  for (int i = 0; i < 8; ++i) w[100 + i] = 1024;
  float score = 0;
  ASSERT_EQ(get_socre(f.data(), w.data(), 3072, &score), 0);
  EXPECT_FLOAT_EQ(score, 1.0f);
  w[7] = 8192;
  get_socre(f.data(), w.data(), 3072, &score);
  EXPECT_FLOAT_EQ(score, 1.0f);
  EXPECT_EQ(get_socre(f.data(), w.data(), 0, &score), -1);
}

TEST(FotGeometry, ShapeChecksAndConversions) {
  std::vector<float> s(74, 0.0f);
  s[2 * 30 + 1] = 50;
  s[2 * 36 + 1] = 40;  // lower lip above the upper lip: pulled to it
  s[2 * 31 + 1] = 50;
  s[2 * 35 + 1] = 60;
  check_mouth_pnt(s.data(), 37);
  EXPECT_EQ(s[2 * 36 + 1], 50.0f);
  EXPECT_EQ(s[2 * 35 + 1], 60.0f);
  int32_t pts[6] = {-5, 3, 700, -2, 4, 500};
  EXPECT_EQ(check_pnts_in(pts, 3), 1);
  bound_output(pts, 3, 0, 0, 639, 479);
  const int32_t want[6] = {0, 3, 639, 0, 4, 479};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pts[i], want[i]);
  const int32_t zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(check_pnts_in(zeros, 2), 0);
  std::vector<float> img(74), back(74);
  for (int i = 0; i < 74; ++i) s[i] = static_cast<float>(i * 2.5);
  norm_points(s.data(), img.data(), 37, 30, -12, 0.8f);
  norm_pointsback(img.data(), back.data(), 37, 30, -12, 0.8f);
  for (int i = 0; i < 74; ++i) EXPECT_NEAR(back[i], s[i], 1e-3);
  int32_t rect[4];
  ASSERT_EQ(get_shape_bound(img.data(), 37, rect), 0);
  EXPECT_EQ(rect[0], static_cast<int32_t>(img[0]));
  EXPECT_EQ(get_shape_bound(img.data(), 2, rect), 1);
  EXPECT_EQ(predict_yaw(s.data(), 0), 0.0f);
  std::vector<float> flat(48, 3.0f);
  EXPECT_EQ(predict_yaw(flat.data(), 24), 0.0f);  // zero norm: no yaw
}

}  // namespace
