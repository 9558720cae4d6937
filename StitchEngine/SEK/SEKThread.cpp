// Auto-reset events and thread start/join over POSIX threads.
#include <pthread.h>

#include "SEKThread.h"
#include "lumi_stitch.h"
#include "mmem.h"

// Builds auto-reset events from a mutex, a condition and a flag, and wraps thread start and join.
// A signal sets the flag and a wait clears it, so signals do not add up: two sent before a wait
// release only one. The assertion guards the casts between pthread_t and the integer id.
static_assert(sizeof(pthread_t) <= sizeof(RseThreadId), "thread ids must fit RseThreadId");

extern "C" {

LUMI_API AutoEvent* RSE_MEventCreate(int32_t /*unused*/) {
  auto* e = static_cast<AutoEvent*>(MMemAlloc(nullptr, sizeof(AutoEvent)));
  if (!e) return nullptr;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
    MMemFree(nullptr, e);
    return nullptr;
  }
  if (pthread_cond_init(&e->condition, nullptr) != 0) {
    pthread_mutex_destroy(&e->mutex);
    MMemFree(nullptr, e);
    return nullptr;
  }
  e->bSignaled = 0;
  return e;
}

LUMI_API int32_t RSE_MEventDestroy(AutoEvent* e) {
  if (!e) return 2;
  pthread_cond_destroy(&e->condition);
  pthread_mutex_destroy(&e->mutex);
  MMemFree(nullptr, e);
  return 0;
}

// Only a timeout of -1 blocks. Any other value clears a pending signal and returns 0 at once,
// whether or not there was one.
LUMI_API int32_t RSE_MEventWait(AutoEvent* e, int32_t timeout) {
  if (!e) return 2;
  if (pthread_mutex_lock(&e->mutex) != 0) return 1;
  int32_t rc = 0;
  if (!e->bSignaled && timeout == -1) {
    // Loop: a condition wait may return without a signal.
    while (!e->bSignaled) {
      if (pthread_cond_wait(&e->condition, &e->mutex) != 0) {
        rc = 1;
        break;
      }
    }
  }
  // A signal sent before the wait is kept by the flag and consumed here.
  e->bSignaled = 0;
  if (pthread_mutex_unlock(&e->mutex) != 0) rc = 1;
  return rc;
}

LUMI_API int32_t RSE_MEventSignal(AutoEvent* e) {
  if (!e) return 2;
  if (pthread_mutex_lock(&e->mutex) != 0) return 1;
  // Set under the mutex, so it cannot slip between a waiter's test of the flag and its sleep.
  e->bSignaled = 1;
  const int rc = pthread_cond_signal(&e->condition);
  pthread_mutex_unlock(&e->mutex);
  return rc == 0 ? 0 : 1;
}

LUMI_API RseThreadId RSE_MThreadCreate(RseThreadRoutine routine, void* arg) {
  if (!routine) return 0;
  pthread_t t;
  if (pthread_create(&t, nullptr, routine, arg) != 0) return 0;
  return static_cast<RseThreadId>(t);
}

// Waits for the routine to return and does not stop it, so tell the thread to finish first. Join
// each id once; 0, the result of a failed create, is ignored.
LUMI_API int32_t RSE_MThreadExit(RseThreadId thread) {
  if (thread) pthread_join(static_cast<pthread_t>(thread), nullptr);
  return 0;
}

LUMI_API int32_t RSE_MThreadDestory(RseThreadId thread) { return RSE_MThreadExit(thread); }

}  // extern "C"
