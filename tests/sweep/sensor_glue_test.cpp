/*
 * Drives the gyroscope and accelerometer functions against a test sensor service that queues
 * pushed events and records the calls it receives. A typical test starts a state, pushes events
 * with rising time stamps, drains them with NLS_get_sensor_data and checks the angles, time
 * stamps, still verdict or recorded calls. The first 30 events are a warm-up that adds no angle,
 * so tests of the integration spend them first. The active state hangs off the global pSensor, so
 * each test ends with a release while the fixture's state still exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "lumi_sweep.h"
#include "plat_sensor_testing.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kStepNs = 10000000;  // 10 ms between events

struct Call {
  int32_t call, type, value;
};

// Copies the recorded calls from index `from` on, so a test can note the count before an action
// and then compare only what that action added.
std::vector<Call> Calls(int from = 0) {
  std::vector<Call> out;
  for (int i = from; i < PlatSensorTestCallCount(); ++i) {
    PlatSensorCall c;
    PlatSensorTestCall(i, &c);
    out.push_back({c.call, c.sensorType, c.value});
  }
  return out;
}

// The size check comes first because it keeps got[i] in range. A failing ASSERT leaves only this
// helper, so the calling test carries on.
void ExpectCalls(const std::vector<Call>& got, const std::vector<Call>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].call, want[i].call) << "call " << i;
    EXPECT_EQ(got[i].type, want[i].type) << "call " << i;
    EXPECT_EQ(got[i].value, want[i].value) << "call " << i;
  }
}

constexpr int kGyro = ASENSOR_TYPE_GYROSCOPE, kAccel = ASENSOR_TYPE_ACCELEROMETER;

// A sensor state as the track record sets it up: 10 ms period, still statistics at -1.
class SensorGlue : public testing::Test {
 protected:
  void SetUp() override {
    // The service's records and settings outlive a test, so they are cleared here and again at
    // teardown.
    PlatSensorTestReset();
    state_.periodMs = 10;
    state_.stillStats = &stats_;
    stats_.stillState = -1;
  }
  void TearDown() override {
    NLS_release_sensor();
    EXPECT_EQ(pSensor, nullptr);
    EXPECT_EQ(PlatSensorTestLiveQueues(), 0);
    EXPECT_EQ(bInCallback, 0);
    PlatSensorTestReset();
  }
  // Needs state_.periodMs set. The queue belongs to the looper of the calling thread, so the drain
  // has to run on that same thread.
  void Start() {
    NLS_init_sensor(&state_);
    ASSERT_NE(state_.eventQueue, nullptr);
  }
  // t_ advances before the push, so afterwards it holds the time stamp of the newest event, which
  // the tests compare with gyroTime and accelTime.
  void Gyro(float x, float y, float z) { PlatSensorTestPushGyro(t_ += kStepNs, x, y, z); }
  void Accel(float x, float y, float z) { PlatSensorTestPushAccel(t_ += kStepNs, x, y, z); }
  // Rates of 1 rad/s lie well above the dead zones, so a warm-up event that was integrated by
  // mistake would show up in the angles.
  void WarmUp() {
    for (int i = 0; i < 30; ++i) Gyro(1.0f, -1.0f, 1.0f);
    NLS_get_sensor_data();
    ASSERT_EQ(state_.eventCount, 30);
  }

  SensorStillStats stats_{};
  SensorState state_{};
  // Already above 2^32 ns (about 4.29 s), so the full time stamp and its low 32 bits differ from
  // the first event on.
  int64_t t_ = 5000000000LL;
};

TEST_F(SensorGlue, StartAndReleaseCallTheServiceInOrder) {
  Start();
  EXPECT_EQ(pSensor, &state_);
  EXPECT_EQ(state_.looper, ALooper_forThread());
  EXPECT_EQ(state_.gyroOffRateMs, 400);
  EXPECT_EQ(state_.accelOffRateMs, 400);
  // The period of 10 ms reaches the queue creation as it is, but the rate calls in microseconds:
  // 10 x 1000 = 10000.
  ExpectCalls(Calls(), {{PLAT_SENSOR_CALL_CREATE, 0, 10},
                        {PLAT_SENSOR_CALL_ENABLE, kGyro, 0},
                        {PLAT_SENSOR_CALL_RATE, kGyro, 10000},
                        {PLAT_SENSOR_CALL_ENABLE, kAccel, 0},
                        {PLAT_SENSOR_CALL_RATE, kAccel, 10000}});
  PlatSensorCall create;
  PlatSensorTestCall(0, &create);
  EXPECT_EQ(create.sameThread, 1);  // the queue lives on this thread's looper

  // A second start with a queue does nothing.
  const int before = PlatSensorTestCallCount();
  NLS_init_sensor(&state_);
  EXPECT_EQ(PlatSensorTestCallCount(), before);

  NLS_release_sensor();
  // Each sensor is slowed to its off rate before it is disabled, 400 ms x 1000 = 400000, and the
  // queue goes last, once nothing feeds it.
  ExpectCalls(Calls(before), {{PLAT_SENSOR_CALL_RATE, kGyro, 400000},
                              {PLAT_SENSOR_CALL_DISABLE, kGyro, 0},
                              {PLAT_SENSOR_CALL_RATE, kAccel, 400000},
                              {PLAT_SENSOR_CALL_DISABLE, kAccel, 0},
                              {PLAT_SENSOR_CALL_DESTROY, 0, 0}});
  EXPECT_EQ(pSensor, nullptr);
  EXPECT_EQ(state_.eventQueue, nullptr);
  EXPECT_EQ(state_.gyroscope, nullptr);
  EXPECT_EQ(state_.accelerometer, nullptr);
  EXPECT_EQ(PlatSensorTestLiveQueues(), 0);
  // Releasing twice is harmless.
  const int released = PlatSensorTestCallCount();
  NLS_release_sensor();
  EXPECT_EQ(PlatSensorTestCallCount(), released);
}

TEST_F(SensorGlue, WarmUpIgnoresTheFirst30EventsOnce) {
  Start();
  // 29 gyroscope events and one accelerometer event make 30, which shows that both kinds count
  // towards the warm-up.
  for (int i = 0; i < 29; ++i) Gyro(2.0f, 2.0f, 2.0f);
  Accel(0.0f, 9.8f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestLastPollTimeout(), 10);
  EXPECT_EQ(state_.eventCount, 30);
  for (float a : state_.angle) EXPECT_EQ(a, 0.0f);
  // The last event was the accelerometer's, yet gyroTime equals its stamp. The next gyroscope
  // event therefore integrates over 10 ms, not 20.
  EXPECT_EQ(state_.gyroTime, t_);

  // 10 ms at 0.1 rad/s about x: -0.1 x 0.01 rad.
  Gyro(0.1f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_NEAR(state_.angle[0], -0.001 * 180.0 / kPi, 1e-7);
  EXPECT_EQ(state_.angle[1], 0.0f);
  EXPECT_EQ(state_.gyroPrevTime, t_ - kStepNs);

  // A restart after a release keeps the warm-up done: the next event integrates at once.
  NLS_release_sensor();
  Start();
  // The angle survives the restart, so only the difference is checked: 0.2 rad/s x 0.01 s = 0.002
  // rad, negated. The step is again 10 ms because the last time stamp is kept too.
  const float x = state_.angle[0];
  Gyro(0.2f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_NEAR(state_.angle[0] - x, -0.002 * 180.0 / kPi, 1e-6);
}

TEST_F(SensorGlue, RotationIntegratesToItsAngle) {
  Start();
  WarmUp();
  // Per frame a turn of theta about each axis, spread over k events of 10 ms.
  struct Turn {
    double x, y, z;  // radians
    int k;
  };
  const Turn turns[] = {{0.05, -0.02, 0.01, 4}, {0.12, 0.0, -0.03, 6}, {-0.08, 0.04, 0.02, 3}, {0.03, 0.03, 0.0, 2}};
  double ref[3] = {0, 0, 0};
  for (const Turn& turn : turns) {
    const double th[3] = {turn.x, turn.y, turn.z};
    float rate[3];
    for (int a = 0; a < 3; ++a) {
      // The angle grows by minus rate times time, hence the sign. For 0.05 rad over 4 events the
      // rate is -0.05 / 0.04 = -1.25 rad/s.
      rate[a] = static_cast<float>(-th[a] / (turn.k * 0.01));
      const float zone = a == 2 ? 0.03f : 0.05f;
      // The reference uses the rate already rounded to float, so that rounding does not count as
      // an error. Rates inside the dead zone add nothing, as in the code under test.
      if (rate[a] > zone || rate[a] < -zone) ref[a] += -double(rate[a]) * 0.01 * turn.k * 180.0 / kPi;
    }
    for (int i = 0; i < turn.k; ++i) Gyro(rate[0], rate[1], rate[2]);
    NLS_get_sensor_data();
    // The tolerance grows with the angle because float sums lose absolute precision as they get
    // larger.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(state_.angle[a], ref[a], 2e-5 * (1.0 + std::fabs(ref[a]))) << "axis " << a;
  }
  // Every turn above the dead zones added its angle in degrees.
  EXPECT_NEAR(ref[0], (0.05 + 0.12 - 0.08 + 0.03) * 180.0 / kPi, 1e-5);
}

TEST_F(SensorGlue, TimeStepsComeFromTheLow32Bits) {
  Start();
  // Starting 30 ms short of 7 x 2^32, the third warm-up event lands exactly on it. Its low word is
  // 0, but the full stamp is not, so it still counts among the 30.
  t_ = (int64_t(7) << 32) - 3 * kStepNs;  // the low word wraps during the stream
  WarmUp();
  for (int i = 0; i < 10; ++i) Gyro(0.5f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_NEAR(state_.angle[0], -0.5 * 0.1 * 180.0 / kPi, 1e-4);

  // An event whose low word equals the last one's only moves the time stamps on.
  const float x = state_.angle[0];
  // Adding 2^32 leaves the low word as it was, so the step is 0. A full 64-bit difference would be
  // about 4.29 s and turn the angle by almost 13 rad at 3 rad/s.
  t_ += int64_t(1) << 32;
  PlatSensorTestPushGyro(t_, 3.0f, 3.0f, 3.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(state_.angle[0], x);
  EXPECT_EQ(state_.gyroTime, t_);
  EXPECT_EQ(state_.accelTime, t_);
  // A time stamp of 0 is skipped altogether.
  PlatSensorTestPushGyro(0, 3.0f, 3.0f, 3.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(state_.angle[0], x);
  EXPECT_EQ(state_.gyroTime, t_);
}

TEST_F(SensorGlue, DeadZonesLeaveTheAngleUnchanged) {
  struct Case {
    int axis;
    float rate;
    bool moves;
  };
  // The zone limits themselves do not move the angle. 0.05f is slightly above 0.05 in double, so
  // this holds for x and y only if the limit is compared as a float. The z zone is narrower: 0.05
  // moves z but not x or y.
  const Case cases[] = {{0, 0.05f, false},  {0, -0.05f, false}, {0, 0.0501f, true}, {0, -0.0501f, true},
                        {1, 0.05f, false},  {1, 0.0501f, true}, {2, 0.03f, false},  {2, -0.03f, false},
                        {2, 0.0301f, true}, {2, 0.05f, true},   {0, 0.0f, false}};
  Start();
  WarmUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.axis << " rate " << c.rate);
    float r[3] = {0, 0, 0};
    r[c.axis] = c.rate;
    float before[3];
    // Angles add up over the cases, so each case is measured against the values just before its
    // event.
    for (int a = 0; a < 3; ++a) before[a] = state_.angle[a];
    Gyro(r[0], r[1], r[2]);
    NLS_get_sensor_data();
    for (int a = 0; a < 3; ++a) {
      if (a == c.axis && c.moves)
        EXPECT_NEAR(state_.angle[a] - before[a], -double(c.rate) * 0.01 * 180.0 / kPi, 1e-6);
      else
        EXPECT_EQ(state_.angle[a], before[a]);
    }
  }
}

TEST_F(SensorGlue, StillJudgementPerDrain) {
  struct Case {
    const char* what;
    int still, moving, accel;
    int expected;
  };
  // The verdict is 0 for still and 2 for not still, from the share of still gyroscope events in
  // one drain. The cases put the threshold above 5/9 and no higher than 3/5, so a bare majority is
  // not enough.
  const Case cases[] = {
      {"3 of 5 still", 3, 2, 0, 0},
      {"2 of 5 still", 2, 3, 0, 2},
      {"all still", 4, 0, 2, 0},
      {"6 of 10 still", 6, 4, 0, 0},
      {"5 of 9 still", 5, 4, 0, 2},
      {"accelerometer only", 0, 0, 3, 2},
      {"all moving", 0, 4, 1, 2},
  };
  Start();
  WarmUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set back to -1 so that a drain that gives no verdict cannot pass on the previous case's
    // result.
    stats_.stillState = -1;
    for (int i = 0; i < c.still; ++i) Gyro(0.049f, -0.049f, 0.5f);  // z does not count
    for (int i = 0; i < c.moving; ++i) Gyro(0.02f, 0.3f, 0.0f);
    for (int i = 0; i < c.accel; ++i) Accel(0.1f, 9.8f, 0.2f);
    NLS_get_sensor_data();
    EXPECT_EQ(stats_.stillState, c.expected);
  }
  // Exactly 0.05 (as a float, a hair above) is not still.
  stats_.stillState = -1;
  for (int i = 0; i < 3; ++i) Gyro(0.05f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(stats_.stillState, 2);
  // The accelerometer values and time stamps are kept.
  const int64_t lastAccel = state_.accelTime;
  Accel(0.25f, 9.5f, -0.5f);
  NLS_get_sensor_data();
  EXPECT_EQ(state_.accel[1], 9.5f);
  EXPECT_EQ(state_.accelTime, t_);
  EXPECT_EQ(state_.accelPrevTime, lastAccel);
  EXPECT_LT(lastAccel, t_ - kStepNs);  // gyroscope events came between
}

TEST_F(SensorGlue, CountStillEventComparesInDouble) {
  SensorStillStats s{-1};
  int32_t n = 0;
  const float still[3] = {0.0499f, -0.0499f, 1.0f};
  const float edge[3] = {0.05f, 0.0f, 0.0f};
  const float moving[3] = {0.0f, -0.2f, 0.0f};
  // The return value is 0 whether or not the event is still. The result is the counter, which only
  // the first of these three calls raises, and stillState stays untouched.
  EXPECT_EQ(NLS_CountStillEvent(&s, still, 1, &n), 0);
  EXPECT_EQ(NLS_CountStillEvent(&s, edge, 2, &n), 0);
  EXPECT_EQ(NLS_CountStillEvent(&s, moving, 3, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(s.stillState, -1);
  // With either pointer null the call returns 0 and counts nothing.
  EXPECT_EQ(NLS_CountStillEvent(nullptr, still, 1, &n), 0);
  EXPECT_EQ(NLS_CountStillEvent(&s, still, 1, nullptr), 0);
  EXPECT_EQ(n, 1);
}

TEST_F(SensorGlue, OtherEventTypesAreReadAndIgnored) {
  Start();
  WarmUp();
  ASensorEvent ev{};
  ev.type = 2;  // magnetic field
  ev.timestamp = t_ += kStepNs;
  ev.data[0] = ev.data[1] = ev.data[2] = 40.0f;
  ASSERT_EQ(PlatSensorTestPushRaw(&ev), 1);
  NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestPending(), 0);
  for (float a : state_.angle) EXPECT_EQ(a, 0.0f);
  for (float r : state_.gyroRate) EXPECT_EQ(r, 0.0f);  // the warm-up stores no rates
  EXPECT_EQ(stats_.stillState, 2);      // a drain without gyroscope events
}

TEST_F(SensorGlue, WithoutSensorServiceEveryStartTriesAgain) {
  PlatSensorTestSetManagerPresent(0);
  // A failed start leaves no queue behind, so calling it every frame is allowed, and the drain
  // then returns without polling or changing the verdict.
  for (int frame = 0; frame < 50; ++frame) {
    NLS_init_sensor(&state_);
    NLS_get_sensor_data();
  }
  EXPECT_EQ(state_.eventQueue, nullptr);
  EXPECT_EQ(PlatSensorTestCallCount(), 0);
  EXPECT_EQ(PlatSensorTestPollCount(), 0);
  EXPECT_EQ(stats_.stillState, -1);
  // The service comes back: the next start sets everything up.
  PlatSensorTestSetManagerPresent(1);
  Start();
  WarmUp();
  Gyro(0.3f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_LT(state_.angle[0], 0.0f);
}

TEST_F(SensorGlue, WithoutGyroscopeNothingIsPolled) {
  PlatSensorTestSetSensorPresent(kGyro, 0);
  Start();
  EXPECT_EQ(state_.gyroscope, nullptr);
  ExpectCalls(Calls(), {{PLAT_SENSOR_CALL_CREATE, 0, 10},
                        {PLAT_SENSOR_CALL_ENABLE, kAccel, 0},
                        {PLAT_SENSOR_CALL_RATE, kAccel, 10000}});
  // More events than the warm-up needs, so an accidental drain would show both in the pending
  // count and in the verdict.
  for (int i = 0; i < 40; ++i) Accel(0.0f, 9.8f, 0.0f);
  for (int i = 0; i < 10; ++i) NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestPollCount(), 0);
  EXPECT_EQ(PlatSensorTestPending(), 40);
  EXPECT_EQ(stats_.stillState, -1);
  const int before = PlatSensorTestCallCount();
  NLS_release_sensor();
  ExpectCalls(Calls(before), {{PLAT_SENSOR_CALL_RATE, kAccel, 400000},
                              {PLAT_SENSOR_CALL_DISABLE, kAccel, 0},
                              {PLAT_SENSOR_CALL_DESTROY, 0, 0}});
}

TEST_F(SensorGlue, WithoutAccelerometerTheGyroscopeRunsButIsNotPolled) {
  PlatSensorTestSetSensorPresent(kAccel, 0);
  Start();
  EXPECT_EQ(PlatSensorTestEnabledCount(kGyro), 1);
  EXPECT_EQ(PlatSensorTestEnabledCount(kAccel), 0);
  for (int i = 0; i < 40; ++i) Gyro(1.0f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestPollCount(), 0);
  for (float a : state_.angle) EXPECT_EQ(a, 0.0f);
}

TEST_F(SensorGlue, CallbackAndEnableWithoutActiveState) {
  // 1 tells the looper to keep the callback registered, even when no state is active.
  EXPECT_EQ(NLS_get_sensor_events(0, 1, nullptr), 1);
  EXPECT_EQ(NLS_enable_sensor(nullptr, 10), 0);
  EXPECT_EQ(NLS_disable_sensor(nullptr, 10), 0);
  NLS_get_sensor_data();
  NLS_wrap_handle_sensor();  // returns: nothing to enable
  EXPECT_EQ(NLS_init_sensor(nullptr), 2);
  EXPECT_EQ(PlatSensorTestCallCount(), 0);
  Start();
  EXPECT_EQ(NLS_enable_sensor(nullptr, 10), 0);  // no sensor named
  EXPECT_EQ(NLS_enable_sensor(state_.gyroscope, 20), 1);
  // The rate call comes after the enable call, so it is the last one recorded: 20 ms x 1000 =
  // 20000.
  EXPECT_EQ(Calls().back().value, 20000);
}

TEST_F(SensorGlue, StartingAnotherStateStopsTheFirst) {
  Start();
  SensorStillStats otherStats{-1};
  SensorState other{};
  other.periodMs = 10;
  other.stillStats = &otherStats;
  NLS_init_sensor(&other);
  EXPECT_EQ(pSensor, &other);
  EXPECT_EQ(state_.eventQueue, nullptr);
  EXPECT_NE(other.eventQueue, nullptr);
  EXPECT_EQ(PlatSensorTestLiveQueues(), 1);
  // One enabled gyroscope, not two: the first state's sensors were disabled before the second
  // state's were enabled.
  EXPECT_EQ(PlatSensorTestEnabledCount(kGyro), 1);
  NLS_release_sensor();  // before the second state goes away
  EXPECT_EQ(other.eventQueue, nullptr);
}

TEST_F(SensorGlue, SensorThreadLoopDrainsUntilReleased) {
  std::atomic<bool> started{false};
  std::thread loop([&] {
    // Must run inside the new thread, since the queue is tied to the looper of the thread that
    // starts it.
    NLS_init_sensor(&state_);
    started = true;
    NLS_wrap_handle_sensor();  // polls this thread's looper until the release
  });
  while (!started) std::this_thread::yield();
  // The 30 events at rest use up the warm-up. The next 20 turn at 0.4 rad/s for 0.2 s, so angle[1]
  // ends at -0.08 rad, about -4.58 degrees.
  for (int i = 0; i < 30; ++i) Gyro(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < 20; ++i) Gyro(0.0f, 0.4f, 0.0f);
  while (PlatSensorTestPending() > 0) std::this_thread::yield();
  NLS_release_sensor();  // from another thread: the loop sees it and ends
  // The angles are plain floats written by the loop thread, so they may be read only after the
  // join.
  loop.join();
  EXPECT_NEAR(state_.angle[1], -0.4 * 0.2 * 180.0 / kPi, 1e-4);
  // Only a lower bound, because how many events one callback drains depends on thread timing.
  EXPECT_GE(PlatSensorTestCallbackCount(), 1);
  // The loop enabled both sensors again before polling.
  int enables = 0;
  for (const Call& c : Calls()) enables += c.call == PLAT_SENSOR_CALL_ENABLE;
  // Two from the start and two from the loop.
  EXPECT_EQ(enables, 4);
}

TEST_F(SensorGlue, PollRunsTheCallbackOnlyWithPendingEvents) {
  Start();
  NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestPollCount(), 1);
  EXPECT_EQ(PlatSensorTestCallbackCount(), 0);
  // The verdict is given inside the callback, so a poll that finds no events leaves it at -1.
  EXPECT_EQ(stats_.stillState, -1);
  Gyro(0.0f, 0.0f, 0.0f);
  NLS_get_sensor_data();
  EXPECT_EQ(PlatSensorTestCallbackCount(), 1);
  EXPECT_EQ(PlatSensorTestPending(), 0);
}

}  // namespace
