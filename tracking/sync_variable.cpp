// SyncVariable: the mutex wrapper behind every lock of the imaging libraries.
#include "lumi_tracking.h"

extern "C" {

LUMI_API int InitSynVariable(SyncVariable* v) { return pthread_mutex_init(&v->mutex, nullptr); }

LUMI_API int UnSynVariable(SyncVariable* v) { return pthread_mutex_destroy(&v->mutex); }

LUMI_API int LockSynVariable(SyncVariable* v) { return pthread_mutex_lock(&v->mutex); }

LUMI_API int UnLockSynVariable(SyncVariable* v) { return pthread_mutex_unlock(&v->mutex); }

}  // extern "C"
