/*
 * Runs the toolchain's nm on the built library and compares the names it exports with a fixed
 * list, in both directions. DefinedExports turns the tool's text output into a set of bare names;
 * the test then looks for listed names that are absent and for exported names that are not listed.
 * If the tool cannot be run the test is skipped instead of failed. LUMI_STREAMLAP_FILE has to
 * expand to a string literal, because it is joined with neighbouring literals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The dynamic symbols libstreamlap defines, read with the toolchain's nm.
bool DefinedExports(std::set<std::string>* names) {
  // -D selects the dynamic table, which is what the loader resolves against, and --defined-only
  // drops symbols the library merely imports. The quotes keep a path with spaces as one shell
  // argument. Error text is discarded, since the exit status already reports a failure.
  const std::string command = std::string(LUMI_NM_TOOL) + " -D --defined-only \"" LUMI_STREAMLAP_FILE "\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // An nm line holds address, type letter and name, so the text after the last space is the
    // name: "00001a40 T NPSL_Stitch" yields NPSL_Stitch. The line end has to be gone by now, or it
    // would become part of the name and no lookup would match.
    const size_t space = s.find_last_of(' ');
    if (space != std::string::npos) names->insert(s.substr(space + 1));
  }
  // pclose waits for the shell and returns its exit status, so a missing tool or library shows up
  // here and not at popen, which succeeds as long as the shell starts. An empty set also counts as
  // failure; otherwise the test would report every listed name as missing.
  return pclose(pipe) == 0 && !names->empty();
}

TEST(StreamlapExports, ExactlyTheBurstApiAndTheSharedCallsUnderTheirNames) {
  std::set<std::string> names;
  if (!DefinedExports(&names)) GTEST_SKIP() << "nm could not be run on " LUMI_STREAMLAP_FILE;
  // Names are compared as nm prints them, without demangling. A function that loses its C linkage
  // appears under a mangled name beginning with an underscore: the first loop below then reports
  // the plain name as missing, while the second passes over the mangled one. Variables such as
  // pJpegBuffer stand beside functions because the type letter is not kept.
  const std::set<std::string> expected = {
      // engine level
      "NPSL_GetMemorySize", "NPSL_InitialEngine", "NPSL_SetInternalParam", "NPSL_ProcessImage", "NPSL_GetUIRect",
      "NPSL_GetUIMaskImage", "NPSL_GetProcessInfo", "NPSL_GetJPGStream", "NPSL_AddExif", "NPSL_ResetParameter",
      "NPSL_ReleaseEngine", "NPSL_GetVersionInfo", "pJpegBuffer", "hJpgBufferHandle", "i32JpgMaxBufferSize",
      // records
      "NPSL_Initial", "NPSL_InitialCommonParameterRW", "NPSL_InitialCommonParameterR", "NPSL_InitialTrackParameter",
      "NPSL_InitialStitchParameter", "NPSL_SetInternalParameter", "NPSL_ReleaseCommonParameterRW",
      "NPSL_ReleaseCommonParameterR", "NPSL_ReleaseTrackParameter", "NPSL_ReleaseStitchParameter",
      "NPSL_ReleaseStitchThread",
      // frame calls, V2 and versions
      "NPSL_SelectFrames", "NPSL_SelectFrames_V2", "NPSL_GetTrackInfo", "NPSL_AddImage", "NPSL_AddImage2",
      "NPSL_AddImage_V2", "NPSL_Stitch_V2", "NPSL_Release", "NPSL_Uninit_V2", "NPSL_Init_V2",
      "NPSL2_SetInternalParameter", "NPSL_GetJpgResult", "NPSL_CropJpgResult", "NPSL_ResetParam", "NPSL_GetVersion",
      "NPSL_GetVersion_V2", "NPSL_CreateAddImageThread", "NPSL_WaitFinishAddimageThread", "NPSL_Enhance",
      "NPSL_DeLight",
      // per-frame steps: tracking road, bookkeeping, checks, task-parallel forms
      "NPSL_CalculateSmallImageOffset", "NPSL_Opticalflow", "NPSL_AdjustAlgorithmOffsetBySensorOffset",
      "NPSL_AdjustPreviewOffset", "NPSL_LimitOffset", "NPSL_CheckAlgorithmOffsetError", "NPSL_CalculateSensorOffset",
      "NPSL_SetOpticalflowDirection", "NPSL_DestroyOpticalflow", "dbgGetNPSLTrackInfo", "NPSL_AdjustTotalOffset",
      "NPSL_DetermineDirection", "NPSL_RestartTrackerWithDirection", "NPSL_Auto360Detection",
      "NPSL_CheckAdjustUpDown", "NPSL_UpdateCommonParameter", "NPSL_UpdateOutputOffset",
      "NPSL_UpdateOutputProgress", "NPSL_CheckTrackingStatus", "NPSL_CheckSpeedError", "NPSL_CheckSpeedWarning",
      "NPSL_CheckDirectionError", "NPSL_CheckDirectionError_BackMode", "NPSL_CheckDirectionWarning",
      "NPSL_MPL_LinearBlockAdjustY", "NPSL_MPL_PyramidSearch", "NPSL_MPL_PyramidSearchTask",
      "NPSL_NMCM_TrackPointsByTasks", "NPSL_NMCM_TrackPointsByThread", "Task_CM_TrackingPoint",
      "CM_TrackingPoint_MutilThread_Kernel",
      // panorama buffer: insertion, crop, sharpening
      "NPSL_AddImageToBuffer", "NPSL_AddCropImageToBuffer", "NPSL_Stitch", "NPSL_CropResultImage", "NPSL_DoSharpness",
      // live preview
      "NPSL_UpdateUIImage2", "NPSL_UpdateUIImage", "NPSL_UpdateUIImage3", "NPSL_CalculateUIImage2",
      "NPSL_CalculateUIImage", "NPSL_CalculateUIImage3",
      // night shot
      "NLN_InitialEngine", "NLN_Initial", "NLN_ProcessImage", "NLN_Release", "NLN_ReleaseEngine",
      "NLN_GetVersionInfo", "NLN_InitialCommonParameterRW", "NLN_InitialCommonParameterR",
      "NLN_InitialTrackParameter", "NLN_InitialStitchParameter", "NLN_InitialNightShotParameter",
      "NLN_ReleaseCommonParameterRW", "NLN_ReleaseCommonParameterR", "NLN_ReleaseTrackParameter",
      "NLN_ReleaseStitchParameter", "NLN_ReleaseNightShotParameter",
      // flicker and sensor offsets
      "NPSL_FlikerDetection", "NPSL_CalculateSensorData", "NPSL_CalcOffsetByGyro",
      // task engine and resize under their own names
      "mcvParallelInit", "mcvParallelUninit", "mcvAddTask", "mcvWaitTask", "NPLS_mcvResize", "UnSynVariable",
      // image matrix
      "NPSL_MPL_InitializeMatrix", "NPSL_MPL_GetPixelBufferSize", "NPSL_MPL_CreateMatrix", "NPSL_MPL_ReleaseMatrix",
      "NPSL_MPL_ReleasePixelBuffer", "NPSL_MPL_CropMatrix", "NPSL_MPL_ResetPixelStartPointer",
      "NPSL_MPL_InitializeColor", "NPSL_MPL_ContinuousMemory", "NPSL_MPL_Sharppen", "NPSL_MPL_ScanMatrixToMatrix",
      "NPSL_MPL_ResetMatrixByRect", "NPSL_MPL_LinearBlend", "NPSL_MPL_PathBlend", "NPSL_MPL_PyramidMatch",
      "NPSL_MPL_AllocPyramid2x2", "NPSL_MPL_InitializePyramid2x2", "NPSL_MPL_ReleasePyramid",
      "NPSL_MPL_LuminanceScaleMatrix_Pow2", "NPSL_MPL_LuminanceAverageDifferenceABS_Grey",
      "NPSL_MPL_LuminanceAverageDifference_422C_1", "NPSL_MPL_LuminanceAverageDifference_422C_2",
      "NPSL_MPL_LuminanceAverageDifference_422C_3",
      // trackers
      "NPSL_BMTrack_CreateTracker", "NPSL_BMTrack_DestroyTracker", "NPSL_BMTrack_Run", "NPSL_BMTrack_Check",
      "NPSL_BMTrack_ResetTracker", "NPSL_NMCM_CreateTracker", "NPSL_NMCM_DestroyTracker", "NPSL_NMCM_GlobalMatching",
      "NPSL_NMCM_360Detection", "NPSL_NMCM_SetDirection", "NPSL_NMCM_GetTrackPointCount", "NPSL_NMCM_GetTrackPoint",
      "NPSL_NMCM_GetMatchPoint", "NPSL_NMCM_GlobalMatchingH", "NPSL_NMCM_PointTracking", "NPSL_GrayOpticalFlow",
      // events and threads
      "NPSL_MEventCreate", "NPSL_MEventSignal", "NPSL_MEventWait", "NPSL_MEventDestroy", "NPSL_MThreadCreate",
      "NPSL_MThreadDestory",
      // the host's sensor glue
      "NLS_init_sensor", "NLS_get_sensor_data", "NLS_release_sensor",
  };
  // Catches a removed or renamed export. A set holds a name at most once, so the count is 0 or 1.
  for (const std::string& n : expected) EXPECT_EQ(1u, names.count(n)) << n << " is not exported";
  for (const std::string& n : names) {
    // Toolchain symbols of the library itself (sections, init arrays) carry no API name.
    if (n.rfind("_", 0) == 0) continue;
    // Catches the opposite case, a helper that became visible. A new API function has to be
    // entered in the list above, or this line fails.
    EXPECT_EQ(1u, expected.count(n)) << n << " is exported but not part of the library's API";
  }
  // These two prefixes get a check that does not consult the list. Adding NLS_NMCM_GetTrackPoint
  // to the expected names, for example, would satisfy the loop above and still fail here.
  for (const std::string& n : names) {
    const bool shared = n.rfind("NLS_", 0) == 0 || n.rfind("RSE_", 0) == 0;
    if (shared) {
      EXPECT_TRUE(n == "NLS_init_sensor" || n == "NLS_get_sensor_data" || n == "NLS_release_sensor") << n;
    }
  }
}

}  // namespace
