/*
 * Checks the looper and sensor queue calls by pushing made-up events and polling for them. A
 * pushed event waits in the queue until ALooper_pollOnce runs on the thread whose looper carries
 * that queue; the poll calls Drain, which empties the queue into a Seen. Drain reads the queue
 * pointer from Seen, so it must be stored there before the first poll that delivers. The fixture
 * resets the shared state around each test and expects all queues to be destroyed by then.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plat_sensor.h"
#include "plat_sensor_testing.h"

namespace {

// Passed to Drain as its data pointer, so it has to outlive the last poll that can call back. keep
// is what Drain returns: 1 stays registered, 0 does not.
struct Seen {
  std::vector<int64_t> stamps;
  std::thread::id thread;
  ASensorEventQueue* queue = nullptr;
  int keep = 1;
};

int Drain(int fd, int events, void* data) {
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(events, ALOOPER_EVENT_INPUT);
  Seen* seen = static_cast<Seen*>(data);
  seen->thread = std::this_thread::get_id();
  ASensorEvent ev[2];
  ssize_t n;
  // The buffer holds two events, so three pending ones arrive as 2, then 1, and a result of 0 ends
  // the loop.
  while ((n = ASensorEventQueue_getEvents(seen->queue, ev, 2)) > 0)
    for (ssize_t i = 0; i < n; ++i) seen->stamps.push_back(ev[i].timestamp);
  return seen->keep;
}

class SensorStandIn : public testing::Test {
 protected:
  void SetUp() override { PlatSensorTestReset(); }
  void TearDown() override {
    // Read before the reset, which could otherwise hide a queue the test forgot.
    EXPECT_EQ(PlatSensorTestLiveQueues(), 0);
    PlatSensorTestReset();
  }
};

TEST_F(SensorStandIn, PollRunsTheCallbackOfEnabledSensorsInOrderWithoutWaiting) {
  ASensorManager* m = ASensorManager_getInstance();
  ASSERT_NE(m, nullptr);
  const ASensor* gyro = ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_GYROSCOPE);
  const ASensor* accel = ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_ACCELEROMETER);
  ASSERT_NE(gyro, nullptr);
  ASSERT_NE(accel, nullptr);
  EXPECT_EQ(ASensorManager_getDefaultSensor(m, 2), nullptr);
  ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
  EXPECT_EQ(ALooper_forThread(), looper);
  EXPECT_EQ(ALooper_prepare(0), looper);

  Seen seen;
  seen.queue = ASensorManager_createEventQueue(m, looper, 10, Drain, &seen);
  ASSERT_NE(seen.queue, nullptr);
  // The result tells how many queues took the event; one that no queue wants is dropped, which is
  // why stamp 1 is missing from the list below.
  EXPECT_EQ(PlatSensorTestPushGyro(1, 0, 0, 0), 0);  // nothing enabled yet
  ASSERT_EQ(ASensorEventQueue_enableSensor(seen.queue, gyro), 0);
  EXPECT_EQ(PlatSensorTestPushGyro(2, 0.5f, 0, 0), 1);
  EXPECT_EQ(PlatSensorTestPushAccel(3, 0, 9.8f, 0), 0);
  EXPECT_EQ(PlatSensorTestPushGyro(4, 0.5f, 0, 0), 1);
  EXPECT_EQ(PlatSensorTestPushGyro(5, 0.5f, 0, 0), 1);
  EXPECT_EQ(PlatSensorTestPending(), 3);

  EXPECT_EQ(ALooper_pollOnce(10000, nullptr, nullptr, nullptr), ALOOPER_POLL_CALLBACK);  // would be 10 s
  // One poll delivered all three events, so the callback count below is 1 after two polls.
  EXPECT_EQ(seen.stamps, (std::vector<int64_t>{2, 4, 5}));
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(ALooper_pollOnce(10000, nullptr, nullptr, nullptr), ALOOPER_POLL_TIMEOUT);
  EXPECT_EQ(PlatSensorTestCallbackCount(), 1);
  EXPECT_EQ(PlatSensorTestPollCount(), 2);
  EXPECT_EQ(PlatSensorTestLastPollTimeout(), 10000);

  // A callback that returns 0 is unregistered.
  seen.keep = 0;
  PlatSensorTestPushGyro(6, 0, 0, 0);
  EXPECT_EQ(ALooper_pollOnce(0, nullptr, nullptr, nullptr), ALOOPER_POLL_CALLBACK);
  PlatSensorTestPushGyro(7, 0, 0, 0);
  EXPECT_NE(ALooper_pollOnce(0, nullptr, nullptr, nullptr), ALOOPER_POLL_CALLBACK);
  // Stamps 2, 4, 5 and 6: the callback returning 0 still drained event 6, while event 7 came after
  // its removal.
  EXPECT_EQ(seen.stamps.size(), 4u);

  EXPECT_EQ(ASensorEventQueue_disableSensor(seen.queue, gyro), 0);
  EXPECT_EQ(ASensorManager_destroyEventQueue(m, seen.queue), 0);
  // A destroyed queue stays recognisable, so later calls with the old pointer report -1.
  EXPECT_EQ(ASensorManager_destroyEventQueue(m, seen.queue), -1);
  EXPECT_EQ(ASensorEventQueue_enableSensor(seen.queue, gyro), -1);
  EXPECT_EQ(ASensorEventQueue_getEvents(seen.queue, nullptr, 0), -1);
}

TEST_F(SensorStandIn, QueuesBelongToTheLooperOfTheirThread) {
  ASensorManager* m = ASensorManager_getInstance();
  const ASensor* gyro = ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_GYROSCOPE);
  Seen seen;
  // ALooper_prepare inside this thread makes a looper of its own, and the queue is tied to that
  // one.
  std::thread other([&] {
    EXPECT_EQ(ALooper_forThread(), nullptr);
    seen.queue = ASensorManager_createEventQueue(m, ALooper_prepare(0), 3, Drain, &seen);
    ASensorEventQueue_enableSensor(seen.queue, gyro);
  });
  // After the join, seen.queue can be read here without a race.
  other.join();
  ALooper_prepare(0);
  PlatSensorTestPushGyro(1, 0, 0, 0);
  // This thread's looper does not carry the queue: the event stays.
  EXPECT_EQ(ALooper_pollOnce(0, nullptr, nullptr, nullptr), ALOOPER_POLL_TIMEOUT);
  EXPECT_EQ(PlatSensorTestPending(), 1);
  EXPECT_TRUE(seen.stamps.empty());
  PlatSensorCall c;
  // The call log starts at index 0 because SetUp reset it: create, enable, then the destroy below.
  // Pushes and polls take no entry. The value 3 is the identifier given to createEventQueue.
  ASSERT_EQ(PlatSensorTestCall(0, &c), 0);
  EXPECT_EQ(c.call, PLAT_SENSOR_CALL_CREATE);
  EXPECT_EQ(c.value, 3);
  EXPECT_EQ(c.sameThread, 1);
  ASSERT_EQ(PlatSensorTestCall(1, &c), 0);
  EXPECT_EQ(c.call, PLAT_SENSOR_CALL_ENABLE);
  EXPECT_EQ(c.sensorType, ASENSOR_TYPE_GYROSCOPE);
  EXPECT_EQ(ASensorManager_destroyEventQueue(m, seen.queue), 0);
  ASSERT_EQ(PlatSensorTestCall(2, &c), 0);
  EXPECT_EQ(c.sameThread, 0);  // destroyed from a thread that is not the looper's
}

TEST_F(SensorStandIn, SwitchesTakeTheServiceAndSensorsAway) {
  PlatSensorTestSetManagerPresent(0);
  EXPECT_EQ(ASensorManager_getInstance(), nullptr);
  PlatSensorTestSetManagerPresent(1);
  ASensorManager* m = ASensorManager_getInstance();
  ASSERT_NE(m, nullptr);
  PlatSensorTestSetSensorPresent(ASENSOR_TYPE_GYROSCOPE, 0);
  EXPECT_EQ(ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_GYROSCOPE), nullptr);
  EXPECT_NE(ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_ACCELEROMETER), nullptr);
  EXPECT_EQ(ASensorManager_createEventQueue(m, nullptr, 1, Drain, nullptr), nullptr);  // no looper
  PlatSensorTestReset();
  // The manager pointer from before the reset still works, and the gyroscope is present again.
  EXPECT_NE(ASensorManager_getDefaultSensor(m, ASENSOR_TYPE_GYROSCOPE), nullptr);
  EXPECT_EQ(PlatSensorTestCallCount(), 0);
}

}  // namespace
