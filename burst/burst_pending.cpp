// Steps of the tracking road, the insertion, the crop and the live preview that are still to
// come: each succeeds and changes nothing, so the engine's command flow runs end to end.
#include "burst_internal.h"

extern "C" {

int32_t NPSL_CalculateSmallImageOffset(BurstCommonR*, BurstTrackRecord*, const ImageMatrix*, float*, int32_t*,
                                       int32_t, TaskEngine*) {
  return RES_OK;
}

int32_t NPSL_AdjustTotalOffset(BurstCommonRW*, BurstCommonR*, BurstTrackRecord*, int32_t, int32_t) { return RES_OK; }

int32_t NPSL_Auto360Detection(BurstTrackRecord*, const ImageMatrix*, float*, int32_t, int32_t*, TaskEngine*) {
  return RES_OK;
}

int32_t NPSL_DetermineDirection(int32_t*, const int32_t*, int32_t, int32_t) { return RES_OK; }

int32_t NPSL_RestartTrackerWithDirection(BurstTrackRecord*, int32_t, const ImageMatrix*) { return RES_OK; }

int32_t NPSL_CheckAdjustUpDown(const int32_t*, int32_t*, int32_t, int32_t, int32_t) { return 1; }

int32_t NPSL_UpdateCommonParameter(BurstCommonRW*, BurstCommonR*, const int32_t*, const int32_t*, int32_t, int32_t,
                                   int32_t*, ImageRect*, int32_t*) {
  return RES_OK;
}

int32_t NPSL_UpdateOutputOffset(BurstCommonR*, BurstTrackRecord*, const int32_t*, int32_t*, int32_t, int32_t) {
  return RES_OK;
}

int32_t NPSL_UpdateOutputProgress(BurstCommonR*, BurstTrackRecord*, int32_t*, int32_t, int32_t, int32_t, int32_t) {
  return RES_OK;
}

int32_t NPSL_CheckTrackingStatus(BurstCommonR*, BurstTrackRecord*, int32_t, int32_t, const int32_t*, int32_t) {
  return RES_OK;
}

int32_t NPSL_AddImageToBuffer(BurstStitchRecord*, ImageMatrix*, const ImageMatrix*, const ImageRect*, int32_t,
                              ImageMatrix*, TaskEngine*) {
  return RES_OK;
}

int32_t NPSL_AddCropImageToBuffer(BurstStitchRecord*, const ImageMatrix*, int32_t, int32_t, ImageMatrix*,
                                  TaskEngine*) {
  return RES_OK;
}

int32_t NPSL_Stitch(BurstCommonRW*, BurstCommonR*, ImageMatrix*) { return RES_OK; }

int32_t NPSL_UpdateUIImage2(BurstCommonRW*, const ImageMatrix*, ImageMatrix*, ImageRect*, int32_t, int32_t) {
  return RES_OK;
}

// The flow tracker is made by the tracking road; its release is here already.
void NPSL_DestroyOpticalflow(NMCMTracker** slot, MemHandle mem) { NPSL_NMCM_DestroyTracker(slot, mem); }

}  // extern "C"
