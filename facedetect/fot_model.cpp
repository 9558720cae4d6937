// Built-in model tables of the face outline tracker, trained on procedural faces
// (tools/fotsynth draws them, tools/fottrain fits the tables; see tools/fottrain).
#include <stdint.h>

#include "fot_internal.h"
#include "lumi_face_outline.h"

namespace {

#include "fot_model_data.inc"

const FaceOutlineModel* g_model = nullptr;

}  // namespace

extern "C" {

const int32_t fot_smooth_kernel[3] = {1, 3, 1};

const FaceOutlineModel fot_builtin_model = {
    {kStage0, kStage1, kStage2, kStage3}, kMeanShape, kCheekWeights, kScoreWeights, kYawWeights};

LUMI_API void fot_TestSetModel(const FaceOutlineModel* model) { g_model = model; }

}  // extern "C"

const FaceOutlineModel* fot_active_model() { return g_model ? g_model : &fot_builtin_model; }
