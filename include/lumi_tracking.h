/* Motion tracking and feature geometry, and the mutex wrapper the engines share. */
#ifndef LUMI_TRACKING_H
#define LUMI_TRACKING_H

#include <pthread.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A plain mutex held by value in its owner's record (or as a global). */
typedef struct SyncVariable {
  pthread_mutex_t mutex;
} SyncVariable;

/* Each returns the platform call's result: 0, or an error number. */
LUMI_API int InitSynVariable(SyncVariable* v);
LUMI_API int UnSynVariable(SyncVariable* v);
LUMI_API int LockSynVariable(SyncVariable* v);
LUMI_API int UnLockSynVariable(SyncVariable* v);

#ifdef __cplusplus
}
#endif

#endif
