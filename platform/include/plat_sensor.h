/* Sensor service and looper stand-in: the manager, the gyroscope and accelerometer, event
   queues bound to a thread's looper, and the looper poll that runs the queues' callbacks. */
#ifndef PLATBASE_SENSOR_H
#define PLATBASE_SENSOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "mmem.h" /* PLATBASE_API */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ASensorManager ASensorManager;
typedef struct ASensor ASensor;
typedef struct ASensorEventQueue ASensorEventQueue;
typedef struct ALooper ALooper;

/* Called from ALooper_pollOnce on the looper's thread; returning 0 unregisters it. */
typedef int (*ALooper_callbackFunc)(int fd, int events, void* data);

/* Sensor types. */
enum {
  ASENSOR_TYPE_ACCELEROMETER = 1,
  ASENSOR_TYPE_GYROSCOPE = 4
};

/* ALooper_prepare option: the looper may also be polled for queues without a callback. */
enum { ALOOPER_PREPARE_ALLOW_NON_CALLBACKS = 1 };

/* Results of ALooper_pollOnce (a non-negative result is the identifier of a queue without
   a callback that has events). */
enum {
  ALOOPER_POLL_WAKE = -1,
  ALOOPER_POLL_CALLBACK = -2,
  ALOOPER_POLL_TIMEOUT = -3,
  ALOOPER_POLL_ERROR = -4
};

/* Event bits passed to a callback. */
enum { ALOOPER_EVENT_INPUT = 1 };

/* One sensor sample. */
typedef struct ASensorEvent {
  int32_t sensor;     /* handle of the sensor that produced it */
  int32_t type;       /* ASENSOR_TYPE_* */
  int64_t timestamp;  /* nanoseconds */
  float data[8];      /* gyroscope: rad/s about x, y, z; accelerometer: m/s^2 along x, y, z */
} ASensorEvent;

/* The process's sensor manager; null when the service is not available. */
PLATBASE_API ASensorManager* ASensorManager_getInstance(void);
/* The default sensor of a type, or null when the device has none. */
PLATBASE_API const ASensor* ASensorManager_getDefaultSensor(ASensorManager* manager, int type);
/* A queue whose events wake the looper; the callback (may be null) runs inside its poll. */
PLATBASE_API ASensorEventQueue* ASensorManager_createEventQueue(ASensorManager* manager, ALooper* looper, int ident,
                                                                ALooper_callbackFunc callback, void* data);
/* 0, or a negative value when the queue is not one of the manager's. */
PLATBASE_API int ASensorManager_destroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue);

/* Each returns 0, or a negative value for an unknown queue or sensor. */
PLATBASE_API int ASensorEventQueue_enableSensor(ASensorEventQueue* queue, const ASensor* sensor);
PLATBASE_API int ASensorEventQueue_disableSensor(ASensorEventQueue* queue, const ASensor* sensor);
PLATBASE_API int ASensorEventQueue_setEventRate(ASensorEventQueue* queue, const ASensor* sensor, int32_t usec);
/* Moves up to count pending events into events; returns how many, or a negative value for
   an unknown queue. */
PLATBASE_API ssize_t ASensorEventQueue_getEvents(ASensorEventQueue* queue, ASensorEvent* events, size_t count);

/* The calling thread's looper, or null when the thread has none yet. */
PLATBASE_API ALooper* ALooper_forThread(void);
/* The calling thread's looper, made when the thread has none. */
PLATBASE_API ALooper* ALooper_prepare(int opts);
/* Runs the callback of every queue of the calling thread's looper that has pending events.
   Never sleeps: with nothing pending it returns ALOOPER_POLL_TIMEOUT at once. */
PLATBASE_API int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents, void** outData);

#ifdef __cplusplus
}
#endif

#endif
