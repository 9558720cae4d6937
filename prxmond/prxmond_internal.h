// Internal interfaces of the proximity daemon, shared by its sources and its tests.
#ifndef PRXMOND_INTERNAL_H
#define PRXMOND_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// ---- process-wide state of the daemon core ----

enum { PRX_MODE_GESTURE = 1, PRX_MODE_PULSE = 2, PRX_MODE_TILT = 3 };

struct prx_daemon_state {
  int32_t mode;
  int32_t second_sensor;
  uint8_t csv;
  int32_t gesture_stopped;
  int32_t poll_counter;
  int32_t sample[3];
};

struct prx_loop_timer {
  int64_t period_ns;
  int64_t compensation_ns;
  int32_t last_sec;
  int32_t last_nsec;
  bool have_last;  // a flag, not a zero timestamp, marks the first call
  int64_t last_elapsed_ns;
  uint32_t time_column_us;
};

extern prx_daemon_state g_prx;
extern prx_loop_timer g_loop_timer;

// Clock and sleep of the pacing; tests swap in a fake clock. The daemon uses the monotonic
// clock, so a step of the wall clock cannot stretch or skip a period.
struct prx_clock_hooks {
  int (*now)(struct timespec* ts);
  int (*sleep)(const struct timespec* request);
};
extern prx_clock_hooks g_prx_clock;
void prx_clock_use_default(void);

// Everything back to the state of a fresh process (the daemon keeps all in statics).
void prx_reset_all(void);

int daemon_init(void);
void daemon_exit(void);
int read_switch_property(const char* name);
int check_mode_property(void);
int write_pid_file(pid_t pid);
void loop_timer_init(int32_t mode);
int loop_timer_next(struct timespec* request);
void log_pulse_line(int32_t input, double rate);
void log_gesture_line(const int32_t sample[3], int32_t code, int64_t max0, int64_t max1, int32_t lag0,
                      int32_t lag1);
void log_tilt_line(int32_t dx, int32_t dy, double angle);

// Mode property name of this run ("2" appended for the second sensor); false when it cannot
// be built.
bool prx_mode_property_name(int32_t mode, char* out, size_t size);
// Fixed path of this run's pid file, under the platform root.
bool prx_pid_file_path(char* out, size_t size);

// ---- duplicate-instance handling ----

// The /proc reader and the signal sender, replaceable by tests that model a process table.
struct prx_proc_hooks {
  char proc_root[256];  // "/proc" for the daemon
  int (*send_signal)(pid_t pid, int sig);
  int (*pause_ms)(int ms);
};
extern prx_proc_hooks g_prx_proc;
void prx_proc_use_default(void);

// Parses pid file bytes strictly: decimal digits, one line feed, then NUL bytes only.
bool prx_parse_pid_text(const char* text, size_t length, pid_t* pid);
// True when pid is another running instance of this program that may be signalled.
bool prx_is_other_instance(pid_t pid);
// Reads the pid file and ends the instance it names (SIGHUP, finally SIGKILL).
void daemon_chk_dup_func(void);

// ---- driver protocol and result files ----

enum { PRX_PATH_MAX = 4096 };

struct prx_sysfs_node_paths {
  char code[PRX_PATH_MAX];
  char recv[PRX_PATH_MAX];
  char send[PRX_PATH_MAX];
  char enable[PRX_PATH_MAX];
};
extern prx_sysfs_node_paths sysfs_node_paths;

int driver_find_input_device(void);
int driver_get_sensor_data(int32_t sample[3]);
int driver_set_gesture_code(int32_t code);
int driver_get_reg_value(int32_t reg);
int driver_set_reg_value(int32_t reg, int32_t value);
int driver_enable_sensor(int32_t on);
int pulse_write_result(int32_t sum, int32_t rate100, int32_t zero);
int tilt_write_result(int32_t dx, int32_t dy, int32_t angle1000);
int driver_get_tilt_data(int32_t* scale);
void prx_driver_reset(void);

// The 5-byte register texts: false when the text does not fit (it is then not sent).
bool prx_format_reg_number(int32_t reg, char out[5]);
bool prx_format_reg_write(int32_t reg, int32_t value, char out[5]);

// Safe opens of the result and pid files: no links followed, a regular file with one link
// owned by us, the mode set on the descriptor. Return the descriptor or -1.
int prx_open_own_file(const char* path, int flags, mode_t mode);

// ---- gesture recognition ----

enum { GES_RING = 924, GES_LAGS = 265, GES_LAG0 = 132 };

struct ges_tracker {
  int32_t cur_x, cur_y;
  int32_t base_x, base_y;
  int32_t delta_x, delta_y;
  int32_t state;
  int32_t counter;
  int32_t slow_x, slow_y;
};

struct ges_context {
  ges_tracker a;
  ges_tracker b;
  int32_t ring[4][GES_RING];
  int32_t ring_index;
  // 64-bit sums and correlations: one product of two clamped amounts already exceeds 32 bits.
  int64_t corr[2][GES_LAGS];
  int64_t max[2];
  int32_t best_lag[2];
  int32_t table_set;
  int32_t S;
  int32_t K;
  int32_t prev[4];
};

extern ges_context g_ges;

int gesture_func_init(void);
int32_t gesture_func_process(const int32_t sample[3]);
void gesture_func_exit(void);
void ges_context_init(ges_context* c);
void ges_tracker_reset(ges_tracker* t);
int32_t ges_tracker_step(ges_tracker* t, int32_t x, int32_t y);
void ges_tracker_update_baseline(ges_tracker* t, int32_t x, int32_t y);
void ges_ring_push(ges_context* c, const int32_t w[4]);
void ges_ring_push_interpolated(ges_context* c, const int32_t v[4], bool interpolate);
void ges_cross_correlate(ges_context* c, int32_t pair);
int32_t ges_direction(const ges_context* c);
int32_t atan2_int(int32_t y, int32_t x);
int32_t lerp_int(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x);
int32_t ges_step(ges_context* c, int32_t a, int32_t b, int32_t cc, int32_t e);
void prx_gesture_reset(void);

// ---- pulse and tilt modes ----

// Registers the pulse and tilt modes change: 0x01 before the sensor is enabled, 0x00 after.
struct prx_saved_regs {
  int32_t reg1, reg0;
  bool have1, have0;
};
int prx_regs_setup_before_enable(prx_saved_regs* s, int32_t value1);
int prx_regs_setup_after_enable(prx_saved_regs* s);
void prx_regs_restore(prx_saved_regs* s);

int pulse_func_init(void);
int pulse_func_init_after_enable(void);
void pulse_func_process(int32_t input);
void pulse_func_exit(void);
double pulse_current_rate(void);
int tilt_func_init(void);
int tilt_func_init_after_enable(void);
void tilt_func_process(const int32_t sample[3]);
void tilt_func_exit(void);
void prx_pulse_reset(void);
void prx_tilt_reset(void);

#endif
