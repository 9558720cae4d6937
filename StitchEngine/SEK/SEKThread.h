// The auto-reset event record; the flag is read and written only under its mutex.
#ifndef SEK_THREAD_H
#define SEK_THREAD_H

#include <pthread.h>
#include <stdint.h>

struct AutoEvent {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  int32_t bSignaled;
};

#endif
