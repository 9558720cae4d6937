// Built-in model tables of the face outline tracker.
//
// The mean shape is the face template of the procedural face generator placed by the
// first-fit crop; the cheek weights are rule-made (jaw points from the face edges and the
// lips, the chin below the lips away from the eyes); the stage matrices, the score and the
// yaw weights are zero until a trained set replaces them.
#include <stdint.h>

#include "fot_internal.h"
#include "lumi_face_outline.h"

namespace {

const float kMeanShape[74] = {
    45.833f, 117.500f, 95.833f,  157.500f, 145.833f, 117.500f, 53.674f,  63.750f,  57.702f,  60.656f,
    67.424f, 59.375f,  77.147f,  60.656f,  81.174f,  63.750f,  77.147f,  66.844f,  67.424f,  68.125f,
    57.702f, 66.844f,  110.492f, 63.750f,  114.520f, 60.656f,  124.242f, 59.375f,  133.965f, 60.656f,
    137.992f, 63.750f, 133.965f, 66.844f,  124.242f, 68.125f,  114.520f, 66.844f,  39.583f,  66.250f,
    152.083f, 66.250f, 95.833f,  71.250f,  95.833f,  82.500f,  85.833f,  95.000f,  89.583f,  100.000f,
    95.833f, 101.250f, 102.083f, 100.000f, 105.833f, 95.000f,  95.833f,  95.000f,  74.583f,  121.250f,
    85.208f, 117.500f, 95.833f,  118.125f, 106.458f, 117.500f, 117.083f, 121.250f, 106.458f, 125.625f,
    95.833f, 126.875f, 85.208f,  125.625f};

// Positions in the 24-point subset: 8 = face edge left, 9 = right, 18-20 upper lip, 21-23 lower lip.
struct CheekTable {
  float w[3 * 2 * 24 * 2];
};

constexpr CheekTable make_cheek() {
  CheekTable t{};
  auto at = [&t](int out, int block, int pos, int coord) -> float& {
    return t.w[((out * 2 + block) * 24 + pos) * 2 + coord];
  };
  // Left jaw: x between the left face edge and the upper lip's left point, y of that lip point.
  at(0, 0, 8, 0) = 0.8f;
  at(0, 0, 18, 0) = 0.2f;
  at(0, 1, 18, 1) = 1.0f;
  // Chin: x of the lip middles; y below the lips by 0.6 of the eye-to-lip distance.
  at(1, 0, 19, 0) = 0.5f;
  at(1, 0, 22, 0) = 0.5f;
  at(1, 1, 19, 1) = 0.8f;
  at(1, 1, 22, 1) = 0.8f;
  for (int i = 0; i < 8; ++i) at(1, 1, i, 1) = -0.075f;
  // Right jaw, mirrored.
  at(2, 0, 9, 0) = 0.8f;
  at(2, 0, 20, 0) = 0.2f;
  at(2, 1, 20, 1) = 1.0f;
  return t;
}

constexpr CheekTable kCheek = make_cheek();

const int16_t kZeroStage[FOT_STAGE_ROWS * FOT_STAGE_COLS] = {};
const int32_t kZeroScore[24 * 128] = {};
const float kZeroYaw[48] = {};

const FaceOutlineModel* g_model = nullptr;

}  // namespace

extern "C" {

const int32_t fot_smooth_kernel[3] = {1, 3, 1};

const FaceOutlineModel fot_builtin_model = {
    {kZeroStage, kZeroStage, kZeroStage, kZeroStage}, kMeanShape, kCheek.w, kZeroScore, kZeroYaw};

LUMI_API void fot_TestSetModel(const FaceOutlineModel* model) { g_model = model; }

}  // extern "C"

const FaceOutlineModel* fot_active_model() { return g_model ? g_model : &fot_builtin_model; }
