/* Sweep panorama engine: host API, planning, module calls and the process-wide values. */
#ifndef LUMI_SWEEP_H
#define LUMI_SWEEP_H

#include "lumi_tracking.h"
#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide values: one sweep engine exists per process. */
LUMI_API extern SyncVariable synNLSVariable; /* the API lock */
LUMI_API extern uint8_t* pu8RoamshotBuffer;  /* the stitch buffer inside the host's block, or null */
LUMI_API extern char g_curr_path_db[256];    /* dump folder of the stitch engine; empty: default */
LUMI_API extern int32_t g_bDumpImage;        /* above 0: the stitch engine dumps every frame */
LUMI_API extern int32_t g_nparallaxThreshold;
LUMI_API extern int32_t i32LimitMaxCount;    /* frame-count limit of the planning call */
LUMI_API extern int32_t gFlipType;           /* flip rule for offsets handed to the stitch engine */

#ifdef __cplusplus
}
#endif

#endif
