/*
 * Checks the small matrix helpers of the feature code: row-pointer arrays in three element types,
 * a matrix record with typed rows, and the product and inverse of 3x3 matrices. Each test draws
 * its blocks from an EnginePool, whose live count shows how many blocks a creation makes and
 * whether a release or a failed creation gives them all back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "feature_fixtures.h"
#include "log_capture.h"
#include "lumi_stitch_features.h"

using lumitest::CountLogLines;
using lumitest::EnginePool;
using lumitest::LogCapture;

namespace {

template <typename T, typename Create, typename Release>
void CheckRowArrays(Create create, Release release) {
  EnginePool pool;
  for (int rows : {1, 3, 17})
    for (int cols : {0, 1, 9}) {
      T** m = create(rows, cols, pool);
      ASSERT_NE(m, nullptr);
      for (int r = 0; r < rows; ++r) {
        ASSERT_NE(m[r], nullptr);
        for (int c = 0; c < cols; ++c) EXPECT_EQ(m[r][c], T(0));
        for (int c = 0; c < cols; ++c) m[r][c] = T(r + c);  // guards catch rows that overlap
      }
      // One block for the pointer array and one for each row, even with no columns: 17 rows make
      // 18.
      EXPECT_EQ(pool.Live(), rows + 1);
      release(m, rows, pool);
      EXPECT_EQ(pool.Live(), 0);
    }
  T** empty = create(0, 5, pool);  // no rows: the pointer array alone
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(pool.Live(), 1);
  release(empty, 0, pool);
  release(nullptr, 3, pool);
  EXPECT_EQ(create(-1, 3, pool), nullptr);
  // A failure at any row, the last one included, releases the earlier rows and the array.
  T** made = nullptr;
  const int allocations = pool.EveryAllocationFailing([&] { return (made = create(6, 4, pool)) ? 0 : -1; },
                                                      [](int code) { return code == -1; },
                                                      [&] { release(made, 6, pool); });
  // Six rows and the pointer array.
  EXPECT_EQ(allocations, 7);
}

TEST(FeatureArrays, RowPointerArraysInThreeTypes) {
  CheckRowArrays<float>(create2dMatrixF, release2dMatrixF);
  CheckRowArrays<uint8_t>(create2dMatrixUChar, release2dMatrixUChar);
  CheckRowArrays<int32_t>(create2dMatrixInt, release2dMatrixInt);
}

TEST(FeatureArrays, MatrixRecordRowsReleaseAndFailures) {
  EnginePool pool;
  // A non-null start value shows that creation overwrites the pointer; it is not dereferenced
  // before that.
  Matrix2DRecord* m = reinterpret_cast<Matrix2DRecord*>(1);
  ASSERT_EQ(CreateMatrix2D(&m, 5, 4, pool), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->elementType, 1);
  EXPECT_EQ(m->rows, 5);
  EXPECT_EQ(m->cols, 4);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<int32_t*>(m->data)[i], 0);
  // Bytes in a row of 4 columns: elements of 4, 1, 4 and 8 bytes for types 1 to 4.
  struct {
    int32_t type;
    intptr_t rowBytes;
  } types[] = {{1, 16}, {2, 4}, {3, 16}, {4, 32}};
  for (auto t : types) {
    m->elementType = t.type;
    // Only the address is compared: changing the type does not resize the data, so these row
    // pointers must not be read through.
    EXPECT_EQ(static_cast<uint8_t*>(ORBGetMatrixRow(m, 3)) - static_cast<uint8_t*>(m->data), 3 * t.rowBytes) << t.type;
  }
  m->elementType = 5;
  EXPECT_EQ(ORBGetMatrixRow(m, 3), nullptr);
  Matrix2DRecord* keep = m;
  ORBReleaseMatrix2D(&m, pool);  // unknown type: left alone
  EXPECT_EQ(m, keep);
  EXPECT_EQ(pool.Live(), 2);
  // The known type has to be put back, or the release would leave both blocks in the pool.
  m->elementType = 1;
  ORBReleaseMatrix2D(&m, pool);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(pool.Live(), 0);
  ORBReleaseMatrix2D(&m, pool);
  ORBReleaseMatrix2D(nullptr, pool);

  // Started here so that the counts below cover just the failing creations that follow.
  LogCapture log;
  Matrix2DRecord* out = nullptr;
  pool.EveryAllocationFailing([&] { return CreateMatrix2D(&out, 512, 4, pool); },
                              [&](int code) { return code == 4 && out == nullptr; },
                              [&] { ORBReleaseMatrix2D(&out, pool); });
  EXPECT_EQ(CountLogLines("RSE_: no memory [512, 4]"), 1);
  const std::string recordLine = "RSE_: no memory [" + std::to_string(sizeof(Matrix2DRecord)) + "]";
  EXPECT_EQ(CountLogLines(recordLine.c_str()), 1);
  // Two allocations can fail, the record and the data, and each failure gives two lines.
  EXPECT_EQ(CountLogLines("--- line "), 2 + 2);  // the pool's own line and ours, per failure
  EXPECT_EQ(CountLogLines("in StitchEngine/FAST/ORB"), 2);
}

void Mul(const double* a, const double* b, double* c) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

TEST(FeatureArrays, ProductAndInverseAgainstDoubleReference) {
  EnginePool pool;
  float** src = create2dMatrixF(3, 3, pool);
  float** dst = create2dMatrixF(3, 3, pool);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int trial = 0; trial < 200; ++trial) {
    float a[9], b[9], c[9];
    double ad[9], bd[9], cd[9];
    // The doubles take the values already rounded to float, so both products start from the same
    // numbers.
    for (int k = 0; k < 9; ++k) ad[k] = a[k] = u(rng), bd[k] = b[k] = u(rng);
    vecMul(a, b, c);
    Mul(ad, bd, cd);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(c[k], cd[k], 1e-5);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) src[i][j] = a[3 * i + j];
    // Row pointers: dst is the transpose of the inverse, so dst^T a = I.
    const double det = ad[0] * (ad[4] * ad[8] - ad[5] * ad[7]) - ad[1] * (ad[3] * ad[8] - ad[5] * ad[6]) +
                       ad[2] * (ad[3] * ad[7] - ad[4] * ad[6]);
    // The error of an inverse grows as the determinant shrinks, so nearly singular matrices are
    // skipped and the bound below scales with 1 / det: at 0.05 it is 2e-4 / 0.05 + 1e-5 = 0.00401.
    if (std::fabs(det) < 0.05) continue;
    ASSERT_EQ(inverseMatrix(src, dst), 0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double s = 0;
        // dst is indexed [k][i], not [i][k], because the result is stored transposed.
        for (int k = 0; k < 3; ++k) s += double(dst[k][i]) * ad[3 * k + j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 2e-4 / std::fabs(det) + 1e-5) << trial;
      }
  }
  // Determinant 1e-8: refused, dst untouched; identity inverts to itself.
  const float tiny[9] = {1e-4f, 0, 0, 0, 1e-4f, 0, 0, 0, 1.0f};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) src[i][j] = tiny[3 * i + j], dst[i][j] = 7.0f;
  // The 7s put in dst show whether a refused inversion wrote anything.
  EXPECT_EQ(inverseMatrix(src, dst), -1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(dst[i][j], 7.0f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) src[i][j] = i == j ? 1.0f : 0.0f;
  EXPECT_EQ(inverseMatrix(src, dst), 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(dst[i][j], i == j ? 1.0f : 0.0f);
  EXPECT_EQ(inverseMatrix(nullptr, dst), -1);
  release2dMatrixF(src, 3, pool);
  release2dMatrixF(dst, 3, pool);
}

}  // namespace
