// Sensor service and looper stand-in: one manager with a gyroscope and an accelerometer,
// event queues with a FIFO each, and a per-thread looper whose poll runs the callbacks of
// its queues with pending events. Nothing sleeps: tests push events and poll at once.
#include "plat_sensor.h"
#include "plat_sensor_testing.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Imitates the sensor and looper calls with one process-wide state behind one mutex. Pushed events
// are copied into the queues, a poll on the looper's thread finds which queues have some, and the
// queue's callback or the poll's caller then takes them out with getEvents. Enable, disable, rate,
// create and destroy calls that pass their checks are logged for tests to read. A thread must
// prepare its looper before it makes queues on it or polls.
struct ASensorManager {
  int unused;
};

struct ASensor {
  int32_t type;
  int32_t handle;
};

// One per thread that prepares it. ownerAlive is needed beside the id, because a thread id may be
// reused once its thread has ended.
struct ALooper {
  std::thread::id owner;
  bool ownerAlive;
  int opts;
};

// Owned by the process state from create to destroy. The enabled flags gate normal pushes, and a
// null callback means a poll reports ident and data instead.
struct ASensorEventQueue {
  int32_t serial;
  ALooper* looper;
  int ident;
  ALooper_callbackFunc callback;
  void* data;
  bool enabledAccel;
  bool enabledGyro;
  std::deque<ASensorEvent> events;
};

namespace {

constexpr int kMaxPending = 1 << 16;  // a queue that is never drained stops growing here

struct SensorWorld {
  std::mutex lock;
  ASensorManager manager{0};
  ASensor accel{ASENSOR_TYPE_ACCELEROMETER, 1};
  ASensor gyro{ASENSOR_TYPE_GYROSCOPE, 2};
  bool managerPresent = true;
  bool accelPresent = true;
  bool gyroPresent = true;
  // Only ever counts up, even across a test reset, so a serial names one queue for good.
  int32_t nextSerial = 1;
  std::vector<std::unique_ptr<ALooper>> loopers;  // kept for the process: queues may outlive threads
  std::vector<ASensorEventQueue*> queues;
  std::vector<PlatSensorCall> calls;
  int polls = 0;
  int lastTimeout = 0;
  int callbacks = 0;
};

SensorWorld& world() {
  // Never destroyed, so threads that end late can still take its lock.
  static SensorWorld* w = new SensorWorld();
  return *w;
}

// Marks the thread's looper as orphaned when the thread ends.
struct ThreadLooper {
  ALooper* looper = nullptr;
  ~ThreadLooper() {
    // A thread that never prepared a looper has nothing to mark and leaves the shared state alone.
    if (!looper) return;
    std::lock_guard<std::mutex> guard(world().lock);
    looper->ownerAlive = false;
  }
};
thread_local ThreadLooper t_looper;

// Callers hold the world's lock.
bool IsLive(SensorWorld& w, const ASensorEventQueue* q) {
  // Compares addresses only, so a pointer to a destroyed queue can be tested without reading
  // through it.
  return q && std::find(w.queues.begin(), w.queues.end(), q) != w.queues.end();
}

// Finds a queue again after the lock was released; an address could by then belong to a newer
// queue, a serial cannot.
ASensorEventQueue* BySerial(SensorWorld& w, int32_t serial) {
  for (ASensorEventQueue* q : w.queues)
    if (q->serial == serial) return q;
  return nullptr;
}

bool IsSensor(SensorWorld& w, const ASensor* s) { return s == &w.accel || s == &w.gyro; }

// Reads the serial and looper out of q, so it has to run while the queue still exists. sameThread
// is 0 once the looper's thread has ended.
void Log(SensorWorld& w, int32_t call, const ASensor* s, int32_t value, const ASensorEventQueue* q) {
  PlatSensorCall c{};
  c.call = call;
  c.sensorType = (s && IsSensor(w, s)) ? s->type : 0;
  c.value = value;
  c.queue = q ? q->serial : 0;
  c.sameThread = (q && q->looper && q->looper->ownerAlive && q->looper->owner == std::this_thread::get_id()) ? 1 : 0;
  w.calls.push_back(c);
}

// Copies the event into each matching queue and counts the copies. With onlyEnabled, types other
// than the two known ones match no queue.
int Deliver(SensorWorld& w, const ASensorEvent& ev, bool onlyEnabled) {
  int n = 0;
  for (ASensorEventQueue* q : w.queues) {
    if (onlyEnabled) {
      const bool on = (ev.type == ASENSOR_TYPE_ACCELEROMETER && q->enabledAccel) ||
                      (ev.type == ASENSOR_TYPE_GYROSCOPE && q->enabledGyro);
      if (!on) continue;
    }
    // A queue holding 65536 events drops the new one, keeps the old ones and is left out of the
    // count.
    if (static_cast<int>(q->events.size()) >= kMaxPending) continue;
    q->events.push_back(ev);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" {

PLATBASE_API ASensorManager* ASensorManager_getInstance(void) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  return w.managerPresent ? &w.manager : nullptr;
}

// Returns the address of a fixed object, so a pointer obtained earlier is still accepted by the
// queue calls after a test switches that sensor off.
PLATBASE_API const ASensor* ASensorManager_getDefaultSensor(ASensorManager* manager, int type) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (manager != &w.manager) return nullptr;
  if (type == ASENSOR_TYPE_ACCELEROMETER && w.accelPresent) return &w.accel;
  if (type == ASENSOR_TYPE_GYROSCOPE && w.gyroPresent) return &w.gyro;
  return nullptr;
}

PLATBASE_API ASensorEventQueue* ASensorManager_createEventQueue(ASensorManager* manager, ALooper* looper, int ident,
                                                                ALooper_callbackFunc callback, void* data) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (manager != &w.manager || !looper) return nullptr;
  ASensorEventQueue* q = new ASensorEventQueue();
  q->serial = w.nextSerial++;
  q->looper = looper;
  q->ident = ident;
  q->callback = callback;
  q->data = data;
  q->enabledAccel = q->enabledGyro = false;
  w.queues.push_back(q);
  Log(w, PLAT_SENSOR_CALL_CREATE, nullptr, ident, q);
  return q;
}

PLATBASE_API int ASensorManager_destroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (manager != &w.manager || !IsLive(w, queue)) return -1;
  // Logged before the delete, since the entry needs the queue's serial.
  Log(w, PLAT_SENSOR_CALL_DESTROY, nullptr, 0, queue);
  w.queues.erase(std::find(w.queues.begin(), w.queues.end(), queue));
  delete queue;
  return 0;
}

PLATBASE_API int ASensorEventQueue_enableSensor(ASensorEventQueue* queue, const ASensor* sensor) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!IsLive(w, queue) || !IsSensor(w, sensor)) return -1;
  Log(w, PLAT_SENSOR_CALL_ENABLE, sensor, 0, queue);
  (sensor->type == ASENSOR_TYPE_GYROSCOPE ? queue->enabledGyro : queue->enabledAccel) = true;
  return 0;
}

PLATBASE_API int ASensorEventQueue_disableSensor(ASensorEventQueue* queue, const ASensor* sensor) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!IsLive(w, queue) || !IsSensor(w, sensor)) return -1;
  Log(w, PLAT_SENSOR_CALL_DISABLE, sensor, 0, queue);
  (sensor->type == ASENSOR_TYPE_GYROSCOPE ? queue->enabledGyro : queue->enabledAccel) = false;
  return 0;
}

// The period is only logged; it neither delays nor thins out the events.
PLATBASE_API int ASensorEventQueue_setEventRate(ASensorEventQueue* queue, const ASensor* sensor, int32_t usec) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!IsLive(w, queue) || !IsSensor(w, sensor)) return -1;
  Log(w, PLAT_SENSOR_CALL_RATE, sensor, usec, queue);
  return 0;
}

// Moves out the oldest events first. With 3 waiting and count 2 it returns 2, then 1, then 0. A
// null buffer is accepted only with count 0.
PLATBASE_API ssize_t ASensorEventQueue_getEvents(ASensorEventQueue* queue, ASensorEvent* events, size_t count) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!IsLive(w, queue) || (!events && count > 0)) return -1;
  size_t n = 0;
  while (n < count && !queue->events.empty()) {
    events[n++] = queue->events.front();
    queue->events.pop_front();
  }
  return static_cast<ssize_t>(n);
}

PLATBASE_API ALooper* ALooper_forThread(void) { return t_looper.looper; }

PLATBASE_API ALooper* ALooper_prepare(int opts) {
  // A second call on the same thread returns the first looper and ignores the new opts.
  if (t_looper.looper) return t_looper.looper;
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  std::unique_ptr<ALooper> l(new ALooper{std::this_thread::get_id(), true, opts});
  // Taken before the move below, which empties l.
  t_looper.looper = l.get();
  w.loopers.push_back(std::move(l));
  return t_looper.looper;
}

// Works in two steps: under the lock it notes which of this thread's queues have events, then it
// runs their callbacks unlocked. It never waits, and it removes no events itself, so a queue that
// nobody reads is reported again by the next poll.
PLATBASE_API int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents, void** outData) {
  SensorWorld& w = world();
  ALooper* looper = t_looper.looper;
  std::vector<int32_t> due;
  int plainIdent = -1;
  void* plainData = nullptr;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    // Counted before the looper check, so a poll on a thread without a looper shows up too.
    ++w.polls;
    w.lastTimeout = timeoutMillis;
    if (!looper) return ALOOPER_POLL_ERROR;
    for (ASensorEventQueue* q : w.queues) {
      if (q->looper != looper || q->events.empty()) continue;
      if (q->callback) {
        // Keeps the serial, not the pointer, because a callback may destroy any queue before its
        // turn comes.
        due.push_back(q->serial);
      } else if (plainIdent < 0 && (looper->opts & ALOOPER_PREPARE_ALLOW_NON_CALLBACKS)) {
        plainIdent = q->ident;
        plainData = q->data;
      }
    }
  }
  // Callbacks run without the lock: they read their queue and may destroy it.
  bool ran = false;
  for (int32_t serial : due) {
    ALooper_callbackFunc cb = nullptr;
    void* data = nullptr;
    {
      std::lock_guard<std::mutex> guard(w.lock);
      ASensorEventQueue* q = BySerial(w, serial);
      // An earlier callback of this poll may have destroyed or drained this queue.
      if (!q || !q->callback || q->events.empty()) continue;
      cb = q->callback;
      data = q->data;
      // Raised before the call, so a callback that reads the count finds itself included.
      ++w.callbacks;
    }
    ran = true;
    if (cb(0, ALOOPER_EVENT_INPUT, data) == 0) {
      std::lock_guard<std::mutex> guard(w.lock);
      // A return of 0 unregisters the callback. The queue is looked up again, as the callback may
      // have destroyed it.
      if (ASensorEventQueue* q = BySerial(w, serial)) q->callback = nullptr;
    }
  }
  // Callbacks win over a plain queue found in the same poll; its events stay and a later poll can
  // report them.
  if (ran) return ALOOPER_POLL_CALLBACK;
  if (plainIdent >= 0) {
    if (outFd) *outFd = 0;
    if (outEvents) *outEvents = ALOOPER_EVENT_INPUT;
    if (outData) *outData = plainData;
    return plainIdent;
  }
  return ALOOPER_POLL_TIMEOUT;
}

// Test controls.

PLATBASE_API void PlatSensorTestReset(void) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  w.managerPresent = w.accelPresent = w.gyroPresent = true;
  w.calls.clear();
  w.polls = w.lastTimeout = w.callbacks = 0;
}

PLATBASE_API void PlatSensorTestSetManagerPresent(int present) {
  std::lock_guard<std::mutex> guard(world().lock);
  world().managerPresent = present != 0;
}

// Types other than the two known ones change nothing.
PLATBASE_API void PlatSensorTestSetSensorPresent(int type, int present) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (type == ASENSOR_TYPE_ACCELEROMETER) w.accelPresent = present != 0;
  if (type == ASENSOR_TYPE_GYROSCOPE) w.gyroPresent = present != 0;
}

PLATBASE_API int PlatSensorTestPush(int type, int64_t timestampNs, float x, float y, float z) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  ASensorEvent ev{};
  ev.type = type;
  // An unknown type gets handle 0 and reaches no queue, so the push returns 0.
  ev.sensor = type == ASENSOR_TYPE_GYROSCOPE ? w.gyro.handle : type == ASENSOR_TYPE_ACCELEROMETER ? w.accel.handle : 0;
  ev.timestamp = timestampNs;
  ev.data[0] = x;
  ev.data[1] = y;
  ev.data[2] = z;
  return Deliver(w, ev, true);
}

PLATBASE_API int PlatSensorTestPushGyro(int64_t timestampNs, float wx, float wy, float wz) {
  return PlatSensorTestPush(ASENSOR_TYPE_GYROSCOPE, timestampNs, wx, wy, wz);
}

PLATBASE_API int PlatSensorTestPushAccel(int64_t timestampNs, float ax, float ay, float az) {
  return PlatSensorTestPush(ASENSOR_TYPE_ACCELEROMETER, timestampNs, ax, ay, az);
}

PLATBASE_API int PlatSensorTestPushRaw(const ASensorEvent* event) {
  if (!event) return 0;
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  // Passing false skips the enabled test, so a queue can be given types it never asked for.
  return Deliver(w, *event, false);
}

PLATBASE_API int PlatSensorTestPending(void) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  int n = 0;
  for (ASensorEventQueue* q : w.queues) n += static_cast<int>(q->events.size());
  return n;
}

PLATBASE_API int PlatSensorTestLiveQueues(void) {
  std::lock_guard<std::mutex> guard(world().lock);
  return static_cast<int>(world().queues.size());
}

// Two queues with the gyroscope enabled give 2; an unknown type gives 0.
PLATBASE_API int PlatSensorTestEnabledCount(int type) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  int n = 0;
  for (ASensorEventQueue* q : w.queues)
    n += (type == ASENSOR_TYPE_GYROSCOPE && q->enabledGyro) || (type == ASENSOR_TYPE_ACCELEROMETER && q->enabledAccel);
  return n;
}

PLATBASE_API int PlatSensorTestPollCount(void) {
  std::lock_guard<std::mutex> guard(world().lock);
  return world().polls;
}

// Also 0 when nothing has polled since the reset; the poll count tells the two cases apart.
PLATBASE_API int PlatSensorTestLastPollTimeout(void) {
  std::lock_guard<std::mutex> guard(world().lock);
  return world().lastTimeout;
}

PLATBASE_API int PlatSensorTestCallbackCount(void) {
  std::lock_guard<std::mutex> guard(world().lock);
  return world().callbacks;
}

PLATBASE_API int PlatSensorTestCallCount(void) {
  std::lock_guard<std::mutex> guard(world().lock);
  return static_cast<int>(world().calls.size());
}

// Entries are in call order from 0, and out is left untouched on failure.
PLATBASE_API int PlatSensorTestCall(int i, PlatSensorCall* out) {
  SensorWorld& w = world();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!out || i < 0 || i >= static_cast<int>(w.calls.size())) return -1;
  *out = w.calls[static_cast<size_t>(i)];
  return 0;
}

}  // extern "C"
