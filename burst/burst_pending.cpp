// Steps of the insertion, the crop and the live preview that are still to come: each succeeds
// and changes nothing, so the engine's command flow runs end to end.
#include "burst_internal.h"

extern "C" {

int32_t NPSL_UpdateUIImage2(BurstCommonRW*, const ImageMatrix*, ImageMatrix*, ImageRect* rect, int32_t, int32_t) {
  if (rect) *rect = ImageRect{0, 0, 0, 0};  // nothing refreshed yet
  return RES_OK;
}

}  // extern "C"
