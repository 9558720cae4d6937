// The daemon's skeleton: options, start-up with the duplicate check, the run switch in a
// system property, the paced sampling loop, shutdown and the CSV console log.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lumi_prxmond.h"
#include "plat_sys.h"
#include "prxmond_internal.h"

// Runs one sampling mode from start to stop: prxmond_main resets all state, stores the options,
// installs the stop handler and calls daemon_init, then loops over reading a sample, handing it to
// the mode's process function and sleeping for what is left of the period. The loop ends on a
// signal or when the mode's property no longer reads as 1, and daemon_exit then undoes the
// start-up. g_prx carries mode, sensor choice and sample, g_loop_timer the pacing between passes.
// Options must be stored before daemon_init, because property names, the pid path and the timer
// periods are derived from them.
prx_daemon_state g_prx;
prx_loop_timer g_loop_timer;

namespace {

constexpr const char* kVersion = "1.6.0";

// Written by the handler and polled by the loop; volatile sig_atomic_t is a type the language lets
// a signal handler store to.
volatile sig_atomic_t g_stop_requested = 0;

// What start-up changed, so that a failed start can put it back.
struct StartupTrail {
  bool mode_setup;
  bool enabled;
};
StartupTrail g_trail;

void onStopSignal(int) { g_stop_requested = 1; }

int monotonicNow(struct timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
// No remainder is kept: a signal cuts the sleep short, and the loop then sees the stop request at
// once instead of finishing the wait.
int plainSleep(const struct timespec* request) { return nanosleep(request, nullptr); }

const char* modeBaseName(int32_t mode) {
  switch (mode) {
    case PRX_MODE_PULSE: return "persist.service.prx.pulse";
    case PRX_MODE_TILT: return "persist.service.prx.tilt";
    default: return "persist.service.prx.gesture";
  }
}

// Clears the flag before acting, so a second call does nothing. The "1" written here is the
// counterpart of the "0" that daemon_init wrote to the same property.
void restartGestureIfStopped() {
  if (!g_prx.gesture_stopped) return;
  g_prx.gesture_stopped = 0;
  char name[32];
  std::printf("Restart prxmond for gesture \n");
  if (prx_mode_property_name(PRX_MODE_GESTURE, name, sizeof name)) property_set(name, "1");
}

void modeRestore() {
  switch (g_prx.mode) {
    case PRX_MODE_PULSE: pulse_func_exit(); break;
    case PRX_MODE_TILT: tilt_func_exit(); break;
    default: gesture_func_exit(); break;
  }
}

// A start that fails half-way leaves neither the sensor configured nor gestures switched off.
void undoFailedStart() {
  if (g_trail.mode_setup) modeRestore();
  if (g_trail.enabled) driver_enable_sensor(0);
  restartGestureIfStopped();
  g_trail = StartupTrail{};
}

}  // namespace

prx_clock_hooks g_prx_clock = {monotonicNow, plainSleep};

void prx_clock_use_default(void) {
  g_prx_clock.now = monotonicNow;
  g_prx_clock.sleep = plainSleep;
}

// Has to run before the options are parsed, since it clears csv and second_sensor and puts the
// mode back to gesture.
void prx_reset_all(void) {
  std::memset(&g_prx, 0, sizeof g_prx);
  g_prx.mode = PRX_MODE_GESTURE;
  std::memset(&g_loop_timer, 0, sizeof g_loop_timer);
  g_loop_timer.have_last = false;
  g_trail = StartupTrail{};
  g_stop_requested = 0;
  prx_driver_reset();
  prx_gesture_reset();
  prx_pulse_reset();
  prx_tilt_reset();
}

// False when the name was cut. The longest one, persist.service.prx.gesture2, has 28 characters
// and so fits the callers' 32-byte buffers.
bool prx_mode_property_name(int32_t mode, char* out, size_t size) {
  int n = std::snprintf(out, size, "%s%s", modeBaseName(mode), g_prx.second_sensor ? "2" : "");
  return n > 0 && static_cast<size_t>(n) < size;
}

bool prx_pid_file_path(char* out, size_t size) {
  return PlatRootPath(g_prx.second_sensor ? "/data/misc/.prxmond_pid2" : "/data/misc/.prxmond_pid", out, size) == 0;
}

// Only the first character counts: "0" gives 0, any other text gives 1, and an unset or empty
// property gives -1.
int read_switch_property(const char* name) {
  char value[PLAT_PROP_VALUE_MAX];
  int n = property_get(name, value, "");
  if (n <= 0 || !value[0]) {
    std::printf("property_get failed\n");
    return -1;
  }
  return value[0] == '0' ? 0 : 1;
}

// Reads the property on every tenth call only and answers 1 in between, so switching off can take
// effect up to ten samples late. Counting from 0, calls 1 to 9 skip the read and call 10 does it.
// After 60000 the counter goes on at 30, which is again a multiple of 10.
int check_mode_property(void) {
  g_prx.poll_counter = g_prx.poll_counter > 59999 ? 30 : g_prx.poll_counter + 1;
  if (g_prx.poll_counter % 10 != 0) return 1;
  char name[32];
  if (!prx_mode_property_name(g_prx.mode, name, sizeof name)) return -1;
  return read_switch_property(name);
}

int write_pid_file(pid_t pid) {
  char path[PRX_PATH_MAX];
  if (!prx_pid_file_path(path, sizeof path)) return -1;
  // Ours alone: no link followed, a plain file we own, readable by all and writable by us.
  int fd = prx_open_own_file(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    std::printf("open %s failed, err=%d\n", path, fd);
    return fd;
  }
  char buf[10] = {0};
  std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(pid));
  // The whole zeroed buffer is written, so pid 1234 is stored as its digits, a line feed and five
  // NULs. The cut to ten bytes afterwards removes the tail of a longer earlier file.
  ssize_t n = pwrite(fd, buf, sizeof buf, 0);
  if (n == static_cast<ssize_t>(sizeof buf)) (void)ftruncate(fd, sizeof buf);
  close(fd);
  return n == static_cast<ssize_t>(sizeof buf) ? 0 : -1;
}

// The sleep target is period minus compensation: 4665123 ns for gestures and 4924554 ns for tilt.
// For pulse both values are equal, so the target is 0 and loop_timer_next asks for no sleep.
void loop_timer_init(int32_t mode) {
  switch (mode) {
    case PRX_MODE_TILT:
      g_loop_timer.period_ns = 5924554;
      g_loop_timer.compensation_ns = 1000000;
      break;
    case PRX_MODE_PULSE:
      g_loop_timer.period_ns = 11849109;
      g_loop_timer.compensation_ns = 11849109;
      break;
    default:
      g_loop_timer.period_ns = 6665123;
      g_loop_timer.compensation_ns = 2000000;
      break;
  }
  g_loop_timer.last_sec = 0;
  g_loop_timer.last_nsec = 0;
  g_loop_timer.have_last = false;
  if (mode == PRX_MODE_PULSE)
    std::printf("diff_time_us,ps,pulse,lastValue,CanPosition,,,,,,,,,,,pks,,,,,,,,,,,1st_har,2nd_har,HarTotal\n");
}

// Returns 0 with the sleep in request, or -1 when there is nothing to wait for, as on the first
// call. For gestures, 1200000 ns since the previous call leave 4665123 - 1200000 = 3465123 ns.
int loop_timer_next(struct timespec* request) {
  prx_loop_timer& t = g_loop_timer;
  // Comes before the new measurement, so the logged time is the gap found by the previous call.
  if (g_prx.csv && t.have_last && t.last_elapsed_ns != 0)
    t.time_column_us = static_cast<uint32_t>(t.last_elapsed_ns / 1000);
  const bool first = !t.have_last;
  const int64_t prevSec = t.last_sec, prevNsec = t.last_nsec;
  struct timespec now = {0, 0};
  g_prx_clock.now(&now);
  t.last_sec = static_cast<int32_t>(now.tv_sec);
  t.last_nsec = static_cast<int32_t>(now.tv_nsec);
  t.have_last = true;
  if (first) return -1;
  // Seconds are widened before multiplying, and the nanosecond part may be negative: from 10 s
  // 900000000 ns to 11 s 100000000 ns gives 1000000000 - 800000000 = 200000000.
  int64_t elapsed = (static_cast<int64_t>(t.last_sec) - prevSec) * 1000000000LL + (t.last_nsec - prevNsec);
  if (elapsed < 0) elapsed = 0;
  t.last_elapsed_ns = elapsed;
  const int64_t target = t.period_ns - t.compensation_ns;
  if (elapsed >= target) return -1;
  request->tv_sec = 0;
  request->tv_nsec = static_cast<long>(target - elapsed);
  return 0;
}

void log_pulse_line(int32_t input, double rate) {
  if (!g_prx.csv) return;
  std::printf("%06u,%6d,%8.2f,%5d\n", g_loop_timer.time_column_us, input, rate, 0);
}

// Only the single codes 1, 2, 4, 8 and 16 have a label; a combined code such as 9 leaves the last
// column empty.
void log_gesture_line(const int32_t sample[3], int32_t code, int64_t max0, int64_t max1, int32_t lag0,
                      int32_t lag1) {
  if (!g_prx.csv) return;
  const char* label = "";
  switch (code) {
    case 1: label = "AAAA"; break;
    case 2: label = "VVVV"; break;
    case 4: label = "hhhh"; break;
    case 8: label = "<<<<"; break;
    case 16: label = ">>>>"; break;
    default: break;
  }
  std::printf("%06u,%5d,%5d,%5d,%5d,%5lld,%5lld,%6d,%6d,%s\n", g_loop_timer.time_column_us, sample[0], sample[1],
              sample[2], code, static_cast<long long>(max0), static_cast<long long>(max1), lag0, lag1, label);
}

void log_tilt_line(int32_t dx, int32_t dy, double angle) {
  if (!g_prx.csv) return;
  std::printf("%06u,%6d,%6d,%8.3f\n", g_loop_timer.time_column_us, dx, dy, angle);
}

int daemon_init(void) {
  char gestureName[32];
  bool haveGestureName = prx_mode_property_name(PRX_MODE_GESTURE, gestureName, sizeof gestureName);
  if (g_prx.mode == PRX_MODE_PULSE && haveGestureName && read_switch_property(gestureName) == 1) {
    std::printf("prxmond for gesture is running, kill it\n");
    g_prx.gesture_stopped = 1;
    property_set(gestureName, "0");
  }
  // Runs before write_pid_file, so the pid file cannot yet hold this process's own pid.
  daemon_chk_dup_func();
  std::printf("Kestrion prxmond v%s\n", kVersion);
  write_pid_file(getpid());
  // Fills the node paths that the register and enable calls below open. When no device is found
  // the paths stay empty, and driver_enable_sensor then fails the start.
  driver_find_input_device();
  loop_timer_init(g_prx.mode);

  int r = 0;
  // Set before the init function runs, so that one failing half-way is still followed by the
  // mode's exit function.
  g_trail.mode_setup = true;
  if (g_prx.mode == PRX_MODE_PULSE) {
    r = pulse_func_init();
    if (r < 0) std::printf("pulse_func_init failed, ret=%d, exit\n", r);
  } else if (g_prx.mode == PRX_MODE_TILT) {
    r = tilt_func_init();
    if (r < 0) std::printf("tilt_func_init failed, ret=%d, exit\n", r);
  } else {
    gesture_func_init();
  }
  if (r < 0) {
    undoFailedStart();
    return r;
  }

  r = driver_enable_sensor(1);
  if (r < 0) {
    std::printf("driver_enable_sensor failed, ret=%d, exit\n", r);
    undoFailedStart();
    return r;
  }
  g_trail.enabled = true;

  if (g_prx.mode == PRX_MODE_PULSE) {
    r = pulse_func_init_after_enable();
    if (r < 0) std::printf("pulse_func_init_after_enable failed, ret=%d, exit\n", r);
  } else if (g_prx.mode == PRX_MODE_TILT) {
    r = tilt_func_init_after_enable();
    if (r < 0) std::printf("tilt_func_init_after_enable failed, ret=%d, exit\n", r);
  }
  if (r < 0) {
    undoFailedStart();
    return r;
  }
  return 0;
}

// For a start that succeeded; a failed one has already been undone. The gesture property is
// switched back on last, after this process has turned the sensor off.
void daemon_exit(void) {
  modeRestore();
  driver_enable_sensor(0);
  std::printf("prxmond: exit with sensor disabled\n");
  restartGestureIfStopped();
  g_trail = StartupTrail{};
}

extern "C" int prxmond_main(int argc, char** argv) {
  prx_reset_all();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (std::strcmp(a, "-clog") == 0) {
      g_prx.csv = 2;
    } else if (std::strcmp(a, "-pulse") == 0) {
      g_prx.mode = PRX_MODE_PULSE;
    } else if (std::strcmp(a, "-tilt") == 0) {
      g_prx.mode = PRX_MODE_TILT;
    } else if (std::strcmp(a, "-2ps") == 0) {
      std::printf("2nd ps configuration!\n");
      g_prx.second_sensor = 1;
    }
  }

  // A replacing instance (or the service manager) stops us with a signal: finish the
  // current sample and shut down properly. No SA_RESTART, so a blocking read returns.
  struct sigaction sa, oldHup, oldTerm, oldInt;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before daemon_init, so a signal during start-up is remembered: the loop body is then
  // skipped and daemon_exit still runs.
  sigaction(SIGHUP, &sa, &oldHup);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGINT, &sa, &oldInt);

  if (daemon_init() != 0) {
    std::printf("daemon_init failed, exit\n");
  } else {
    // A failed or partial read keeps the old channel values, so the first pass needs defined ones.
    g_prx.sample[0] = g_prx.sample[1] = g_prx.sample[2] = 0;
    while (!g_stop_requested && check_mode_property() == 1) {
      driver_get_sensor_data(g_prx.sample);
      int32_t code = 0;
      if (g_prx.mode == PRX_MODE_PULSE) pulse_func_process(g_prx.sample[0] + g_prx.sample[1]);
      else if (g_prx.mode == PRX_MODE_TILT) tilt_func_process(g_prx.sample);
      else code = gesture_func_process(g_prx.sample);
      // After a reported gesture the driver has work to do: no timestamp and no sleep.
      if (!(g_prx.mode == PRX_MODE_GESTURE && code > 0)) {
        struct timespec request;
        if (loop_timer_next(&request) != -1) g_prx_clock.sleep(&request);
      }
      // Output to a pipe or file is block-buffered, and without the flush log lines would show up
      // late and in bursts.
      std::fflush(stdout);
    }
    daemon_exit();
  }
  std::fflush(stdout);
  sigaction(SIGHUP, &oldHup, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  return 0;
}
