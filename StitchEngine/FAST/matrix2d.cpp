// Row-pointer 2-D arrays, the dense matrix record the ORB code keeps its tables in, and two
// small single-precision 3x3 operations.
#include <cstdint>

#include "feature_memory.h"
#include "lumi_stitch_features.h"

// Allocates and frees two kinds of table and does small matrix arithmetic. The row-pointer arrays
// have one block per row plus a block of pointers, while a Matrix2DRecord keeps its elements in a
// single block addressed through ORBGetMatrixRow. Both kinds must go back to the pool they came
// from, and the row-pointer arrays also need their row count again, as it is not stored.
#define RSE_UNIT "StitchEngine/FAST/ORB"
#include "../SEK/SEKLog.h"

using lumifeat::Free;
using lumifeat::ZeroAlloc;

namespace {

// Rows are freed before the pointer block, which holds their only addresses. The count must not
// exceed the number of rows created.
template <typename T>
void Release2d(T** m, int32_t rows, MemMgrEx* pool) {
  if (!m) return;
  for (int32_t r = 0; r < rows; ++r) {
    Free(pool, m[r]);
    m[r] = nullptr;
  }
  Free(pool, m);
}

template <typename T>
T** Create2d(int32_t rows, int32_t cols, MemMgrEx* pool) {
  if (rows < 0 || cols < 0) return nullptr;
  // Zero rows still give a non-null result, so null means failure or a negative size.
  T** m = static_cast<T**>(ZeroAlloc(pool, uint64_t(rows) * sizeof(T*)));
  if (!m) return nullptr;
  for (int32_t r = 0; r < rows; ++r) {
    m[r] = static_cast<T*>(ZeroAlloc(pool, uint64_t(cols) * sizeof(T)));
    if (!m[r]) {
      // Passing r frees just the rows made so far: if row 3 fails, rows 0 to 2 and the pointer
      // block are released.
      Release2d(m, r, pool);
      return nullptr;
    }
  }
  return m;
}

// Bytes per element for a type code. Zero marks an unknown code, which callers treat as a refusal.
int32_t ElementSize(int32_t type) {
  switch (type) {
    case 1:
    case 3:
      return 4;
    case 2:
      return 1;
    case 4:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

LUMI_API float** create2dMatrixF(int32_t rows, int32_t cols, MemMgrEx* pool) { return Create2d<float>(rows, cols, pool); }
LUMI_API uint8_t** create2dMatrixUChar(int32_t rows, int32_t cols, MemMgrEx* pool) {
  return Create2d<uint8_t>(rows, cols, pool);
}
LUMI_API int32_t** create2dMatrixInt(int32_t rows, int32_t cols, MemMgrEx* pool) {
  return Create2d<int32_t>(rows, cols, pool);
}
LUMI_API void release2dMatrixF(float** m, int32_t rows, MemMgrEx* pool) { Release2d(m, rows, pool); }
LUMI_API void release2dMatrixUChar(uint8_t** m, int32_t rows, MemMgrEx* pool) { Release2d(m, rows, pool); }
LUMI_API void release2dMatrixInt(int32_t** m, int32_t rows, MemMgrEx* pool) { Release2d(m, rows, pool); }

LUMI_API int32_t CreateMatrix2D(Matrix2DRecord** out, int32_t rows, int32_t cols, MemMgrEx* pool) {
  if (!out || rows < 0 || cols < 0) return 2;
  *out = nullptr;
  auto* m = static_cast<Matrix2DRecord*>(ZeroAlloc(pool, sizeof(Matrix2DRecord)));
  if (!m) {
    RSE_LOG_FAIL("no memory [%d]", static_cast<int>(sizeof(Matrix2DRecord)));
    return 4;
  }
  // Type 1 has 4-byte elements, which must agree with the factor 4 in the allocation below.
  m->elementType = 1;
  m->rows = rows;
  m->cols = cols;
  m->data = ZeroAlloc(pool, uint64_t(rows) * uint64_t(cols) * 4u);
  if (!m->data) {
    RSE_LOG_FAIL("no memory [%d, %d]", rows, cols);
    Free(pool, m);
    return 4;
  }
  *out = m;
  return 0;
}

LUMI_API void* ORBGetMatrixRow(const Matrix2DRecord* m, int32_t row) {
  if (!m) return nullptr;
  const int32_t size = ElementSize(m->elementType);
  if (size == 0) return nullptr;
  // The row index is widened first, so the offset is computed in pointer width. With 10 columns of
  // type 1, row 2 starts at byte 2 * 10 * 4 = 80. The row is not checked against m->rows.
  return static_cast<uint8_t*>(m->data) + static_cast<intptr_t>(row) * m->cols * size;
}

LUMI_API void ORBReleaseMatrix2D(Matrix2DRecord** cell, MemMgrEx* pool) {
  // The type is checked before anything is freed; an unknown one leaves both the record and the
  // caller's pointer as they were.
  if (!cell || !*cell || ElementSize((*cell)->elementType) == 0) return;
  Free(pool, (*cell)->data);
  Free(pool, *cell);
  *cell = nullptr;
}

LUMI_API void vecMul(const float a[9], const float b[9], float c[9]) {
  float r[9];  // c may alias a or b
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  for (int k = 0; k < 9; ++k) c[k] = r[k];
}

LUMI_API int32_t inverseMatrix(float** src, float** dst) {
  if (!src || !dst || !src[0] || !src[1] || !src[2] || !dst[0] || !dst[1] || !dst[2]) return -1;
  const float* a = src[0];
  const float* b = src[1];
  const float* c = src[2];
  // All cofactors are finished in local storage before dst is written, so dst may share rows with
  // src.
  float cof[3][3];
  cof[0][0] = b[1] * c[2] - b[2] * c[1];
  cof[0][1] = -(b[0] * c[2] - b[2] * c[0]);
  cof[0][2] = b[0] * c[1] - b[1] * c[0];
  cof[1][0] = -(a[1] * c[2] - a[2] * c[1]);
  cof[1][1] = a[0] * c[2] - a[2] * c[0];
  cof[1][2] = -(a[0] * c[1] - a[1] * c[0]);
  cof[2][0] = a[1] * b[2] - a[2] * b[1];
  cof[2][1] = -(a[0] * b[2] - a[2] * b[0]);
  cof[2][2] = a[0] * b[1] - a[1] * b[0];
  // Expands along the first row, reusing its three cofactors.
  const float det = a[0] * cof[0][0] + a[1] * cof[0][1] + a[2] * cof[0][2];
  const float eps = 1.1920929e-7f;
  // A determinant within about 1.2e-7 of zero is refused before the division, and dst stays
  // untouched.
  if (det > -eps && det < eps) return -1;
  const float inv = 1.0f / det;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) dst[i][j] = cof[i][j] * inv;
  return 0;
}

}  // extern "C"
