// Process-wide values of the sweep engine, read by the stitch engine too.
#include "lumi_sweep.h"

extern "C" {

LUMI_API SyncVariable synNLSVariable = {PTHREAD_MUTEX_INITIALIZER};  // lives for the process
LUMI_API uint8_t* pu8RoamshotBuffer = nullptr;
LUMI_API char g_curr_path_db[256] = {0};
LUMI_API int32_t g_bDumpImage = 0;
LUMI_API int32_t g_nparallaxThreshold = 80;
LUMI_API int32_t i32LimitMaxCount = 0;
LUMI_API int32_t gFlipType = 0;

}  // extern "C"
