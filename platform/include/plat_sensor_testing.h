/* Test controls of the sensor and looper stand-in. */
#ifndef PLATBASE_SENSOR_TESTING_H
#define PLATBASE_SENSOR_TESTING_H

#include "plat_sensor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the call log records. */
enum {
  PLAT_SENSOR_CALL_CREATE = 1,  /* value: the queue's identifier */
  PLAT_SENSOR_CALL_DESTROY = 2,
  PLAT_SENSOR_CALL_ENABLE = 3,
  PLAT_SENSOR_CALL_DISABLE = 4,
  PLAT_SENSOR_CALL_RATE = 5     /* value: the period in microseconds */
};

typedef struct PlatSensorCall {
  int32_t call;         /* PLAT_SENSOR_CALL_* */
  int32_t sensorType;   /* type of the sensor named in the call, 0 when none or unknown */
  int32_t value;
  int32_t queue;        /* serial number of the queue, from 1 */
  int32_t sameThread;   /* 1 when made on the thread of the queue's looper */
} PlatSensorCall;

/* Back to a device with a manager and both sensors; clears the log and the counters. Queues
   still alive stay alive. */
PLATBASE_API void PlatSensorTestReset(void);
/* Switches the sensor service (0: getInstance returns null) or one sensor type off and on. */
PLATBASE_API void PlatSensorTestSetManagerPresent(int present);
PLATBASE_API void PlatSensorTestSetSensorPresent(int type, int present);

/* Delivers an event to every live queue on which a sensor of its type is enabled; returns
   how many queues received it. */
PLATBASE_API int PlatSensorTestPush(int type, int64_t timestampNs, float x, float y, float z);
PLATBASE_API int PlatSensorTestPushGyro(int64_t timestampNs, float wx, float wy, float wz);
PLATBASE_API int PlatSensorTestPushAccel(int64_t timestampNs, float ax, float ay, float az);
/* Delivers an event of any type to every live queue, enabled or not. */
PLATBASE_API int PlatSensorTestPushRaw(const ASensorEvent* event);

/* Events waiting in all live queues. */
PLATBASE_API int PlatSensorTestPending(void);
/* Queues made and not yet destroyed. */
PLATBASE_API int PlatSensorTestLiveQueues(void);
/* Sensors enabled on live queues (counting each queue). */
PLATBASE_API int PlatSensorTestEnabledCount(int type);

/* Polls since the reset, the time-out of the last one, and how many callbacks ran. */
PLATBASE_API int PlatSensorTestPollCount(void);
PLATBASE_API int PlatSensorTestLastPollTimeout(void);
PLATBASE_API int PlatSensorTestCallbackCount(void);

/* The call log since the reset. */
PLATBASE_API int PlatSensorTestCallCount(void);
/* Copies entry i; returns 0, or -1 when there is no such entry. */
PLATBASE_API int PlatSensorTestCall(int i, PlatSensorCall* out);

#ifdef __cplusplus
}
#endif

#endif
