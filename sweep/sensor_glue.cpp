// Motion-sensor glue: one event queue on the looper of the thread that starts the sensors,
// a callback that integrates gyroscope rates into angles and judges stillness, and the
// start, poll and release calls of the sweep. One sensor state is active per process.
//
// The mutex is made once for the process and never destroyed: a start without a sensor
// service is retried on every frame, and a release may race a callback on another looper,
// so no call could tell when re-making or destroying it were safe.
#include <cmath>
#include <cstdint>

#include "lumi_sweep.h"

extern "C" {

LUMI_API SensorState* pSensor = nullptr;
LUMI_API SyncVariable synVariable = {PTHREAD_MUTEX_INITIALIZER};
LUMI_API int32_t bInCallback = 0;

}  // extern "C"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kQueueIdent = 10;
constexpr int32_t kWarmUpEvents = 30;
constexpr int32_t kOffRateMs = 400;
constexpr float kDeadZoneXY = 0.05f;  // rad/s; rates inside integrate nothing
constexpr float kDeadZoneZ = 0.03f;

int32_t Microseconds(int32_t periodMs) {
  const int64_t us = static_cast<int64_t>(periodMs) * 1000;
  return us < 0 ? 0 : us > INT32_MAX ? INT32_MAX : static_cast<int32_t>(us);
}

uint32_t Low32(int64_t t) { return static_cast<uint32_t>(static_cast<uint64_t>(t)); }

// Adds one gyroscope step to an angle: the step in float radians, the conversion to
// degrees in double and back to float.
void Integrate(float* angle, float rate, float dt) {
  const float step = -rate * dt / 1.0e9f;
  *angle += static_cast<float>(static_cast<double>(step * 180.0f) / kPi);
}

// Stops both sensors and destroys the queue of the active state; the caller holds the lock.
void TearDownLocked() {
  SensorState* s = pSensor;
  if (!s) return;
  if (s->eventQueue && s->sensorManager) {
    if (s->gyroscope) NLS_disable_sensor(s->gyroscope, s->gyroOffRateMs);
    s->gyroscope = nullptr;
    if (s->accelerometer) NLS_disable_sensor(s->accelerometer, s->accelOffRateMs);
    s->accelerometer = nullptr;
    ASensorManager_destroyEventQueue(s->sensorManager, s->eventQueue);
    s->eventQueue = nullptr;
  }
  pSensor = nullptr;
}

}  // namespace

extern "C" {

LUMI_API void NLS_init_sensorEventQueue(int32_t periodMs) {
  LockSynVariable(&synVariable);
  bInCallback = 0;
  SensorState* s = pSensor;
  if (s && !s->eventQueue) {
    s->periodMs = periodMs;
    s->sensorManager = ASensorManager_getInstance();
    if (s->sensorManager) {
      s->gyroscope = ASensorManager_getDefaultSensor(s->sensorManager, ASENSOR_TYPE_GYROSCOPE);
      s->accelerometer = ASensorManager_getDefaultSensor(s->sensorManager, ASENSOR_TYPE_ACCELEROMETER);
      s->looper = ALooper_forThread();
      if (!s->looper) s->looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
      s->eventQueue = ASensorManager_createEventQueue(s->sensorManager, s->looper, kQueueIdent,
                                                      NLS_get_sensor_events, nullptr);
      s->gyroOffRateMs = kOffRateMs;
      s->accelOffRateMs = kOffRateMs;
    }
  }
  UnLockSynVariable(&synVariable);
}

LUMI_API int32_t NLS_init_sensor(SensorState* state) {
  if (!state) return RES_INVALID_ARG;
  if (state->eventQueue) return RES_OK;
  LockSynVariable(&synVariable);
  // Another state still holding a queue would be orphaned with its sensors running.
  if (pSensor && pSensor != state) TearDownLocked();
  pSensor = state;
  UnLockSynVariable(&synVariable);
  NLS_init_sensorEventQueue(state->periodMs);
  if (state->eventQueue) {
    if (state->gyroscope) NLS_enable_sensor(state->gyroscope, state->periodMs);
    if (state->accelerometer) NLS_enable_sensor(state->accelerometer, state->periodMs);
  }
  return RES_OK;
}

LUMI_API int32_t NLS_enable_sensor(const ASensor* sensor, int32_t periodMs) {
  if (!pSensor || !pSensor->eventQueue || !sensor) return 0;
  ASensorEventQueue_enableSensor(pSensor->eventQueue, sensor);
  ASensorEventQueue_setEventRate(pSensor->eventQueue, sensor, Microseconds(periodMs));
  return 1;
}

LUMI_API int32_t NLS_disable_sensor(const ASensor* sensor, int32_t periodMs) {
  if (!pSensor || !pSensor->eventQueue || !sensor) return 0;
  ASensorEventQueue_setEventRate(pSensor->eventQueue, sensor, Microseconds(periodMs));
  ASensorEventQueue_disableSensor(pSensor->eventQueue, sensor);
  return 1;
}

LUMI_API int32_t NLS_CountStillEvent(SensorStillStats* stats, const float* gyroRate, int64_t timestampNs,
                                     int32_t* counter) {
  (void)timestampNs;
  if (!stats || !gyroRate || !counter) return 0;
  if (std::fabs(static_cast<double>(gyroRate[0])) < 0.05 && std::fabs(static_cast<double>(gyroRate[1])) < 0.05)
    ++*counter;
  return 0;
}

LUMI_API int NLS_get_sensor_events(int fd, int events, void* data) {
  (void)fd;
  (void)events;
  (void)data;
  LockSynVariable(&synVariable);
  SensorState* s = pSensor;
  if (!s) {
    UnLockSynVariable(&synVariable);
    return 1;
  }
  bInCallback = 1;
  int32_t gyroEvents = 0, stillEvents = 0;
  ASensorEvent ev;
  while (pSensor && pSensor->eventQueue && ASensorEventQueue_getEvents(pSensor->eventQueue, &ev, 1) >= 1) {
    s = pSensor;
    if (s->eventCount < kWarmUpEvents) {
      s->gyroTime = s->accelTime = ev.timestamp;
      ++s->eventCount;
      continue;
    }
    if (ev.timestamp == 0) continue;
    if (Low32(ev.timestamp) == Low32(s->gyroTime)) {
      s->gyroTime = s->accelTime = ev.timestamp;
      continue;
    }
    if (ev.type == ASENSOR_TYPE_ACCELEROMETER) {
      s->accelPrevTime = s->accelTime;
      s->accelTime = ev.timestamp;
      for (int i = 0; i < 3; ++i) s->accel[i] = ev.data[i];
    } else if (ev.type == ASENSOR_TYPE_GYROSCOPE) {
      s->gyroPrevTime = s->gyroTime;
      s->gyroTime = ev.timestamp;
      for (int i = 0; i < 3; ++i) s->gyroRate[i] = ev.data[i];
      const float dt = static_cast<float>(Low32(s->gyroTime) - Low32(s->gyroPrevTime));
      const float* r = s->gyroRate;
      if (r[0] > kDeadZoneXY || r[0] < -kDeadZoneXY) Integrate(&s->angle[0], r[0], dt);
      if (r[1] > kDeadZoneXY || r[1] < -kDeadZoneXY) Integrate(&s->angle[1], r[1], dt);
      if (r[2] > kDeadZoneZ || r[2] < -kDeadZoneZ) Integrate(&s->angle[2], r[2], dt);
      if (s->stillStats) NLS_CountStillEvent(s->stillStats, s->gyroRate, ev.timestamp, &stillEvents);
      ++gyroEvents;
    }
  }
  // Still when at least six in ten gyroscope events of this drain were still.
  if (pSensor && pSensor->stillStats)
    pSensor->stillStats->stillState = (gyroEvents >= 1 && (10 * stillEvents) / gyroEvents >= 6) ? 0 : 2;
  bInCallback = 0;
  UnLockSynVariable(&synVariable);
  return 1;
}

LUMI_API void NLS_get_sensor_data(void) {
  SensorState* s = pSensor;
  if (!s || !s->eventQueue || !s->gyroscope || !s->accelerometer) return;
  int events = 0;
  ALooper_pollOnce(s->periodMs, nullptr, &events, nullptr);
}

LUMI_API void NLS_wrap_handle_sensor(void) {
  LockSynVariable(&synVariable);
  SensorState* s = pSensor;
  const bool enabled = s && NLS_enable_sensor(s->gyroscope, s->periodMs) && NLS_enable_sensor(s->accelerometer, s->periodMs);
  UnLockSynVariable(&synVariable);
  if (!enabled) return;
  // Runs until the sensors are released (from any thread).
  for (;;) {
    LockSynVariable(&synVariable);
    const bool alive = pSensor && pSensor->eventQueue;
    const int32_t period = alive ? pSensor->periodMs : 0;
    UnLockSynVariable(&synVariable);
    if (!alive) return;
    int events = 0;
    ALooper_pollOnce(period, nullptr, &events, nullptr);
  }
}

LUMI_API void NLS_release_sensor(void) {
  LockSynVariable(&synVariable);
  TearDownLocked();
  UnLockSynVariable(&synVariable);
}

}  // extern "C"
