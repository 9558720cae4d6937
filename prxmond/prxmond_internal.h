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

// Truncation toward zero into an i32, with NaN as 0 and the ends of the range kept: a
// plain conversion of an out-of-range double is undefined.
inline int32_t prx_trunc_to_i32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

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

// Pulse mode: finger presence, the 680-sample window of the spectral estimator, and the
// time-domain estimator used until the spectral one has a result.
enum { PULSE_BLOCK = 85, PULSE_WINDOW = 680, PULSE_TD_RING = 1024, PULSE_TD_LAGS = 178 };

struct pulse_state {
  int32_t count;
  int32_t P;
  int32_t R;
  int32_t F;
  int32_t W;
  int32_t B;
  double block[PULSE_BLOCK];
  double window[PULSE_WINDOW];
  double result;
  uint8_t V;
  double rate;
};

struct pulse_td_state {
  int32_t ring[PULSE_TD_RING];
  int32_t index;
  int32_t base_init, fast8, far_count, fast;
  int32_t smooth_used, smooth[6];
  int32_t rate_used, rates[6];
  double r[PULSE_TD_LAGS];
};

extern pulse_state g_pulse;
extern pulse_td_state g_pulse_td;

int pulse_func_init(void);
int pulse_func_init_after_enable(void);
int pulse_func_process(int32_t input);
int pulse_func_exit(void);
void pulse_td_reset(void);
void pulse_baseline_update(int32_t x);
void pulse_td_add_sample(int32_t x);
void pulse_td_autocorr(int32_t n);
int32_t pulse_td_find_peak(int32_t lo, int32_t hi);
double pulse_td_estimate(void);

// Spectral estimator.
enum { PULSE_FFT = 8192, PULSE_FFT_IN = 1024, PULSE_TAPS = 101 };
struct pulse_complex {
  double re, im;
};
double pulse_spectrum_estimate(const double window[PULSE_WINDOW], double prev);
void pulse_bandpass(const double in[PULSE_WINDOW], double out[PULSE_WINDOW]);
void fir_conv_same(const double x[PULSE_WINDOW], const double h[PULSE_TAPS], double y[PULSE_WINDOW]);
void fft_8192(const double x[PULSE_FFT_IN], pulse_complex spectrum[PULSE_FFT]);
void find_local_peaks(const double magnitudes[PULSE_FFT / 2], double values[PULSE_FFT / 2],
                      int32_t bins[PULSE_FFT / 2]);
double pulse_magnitude(pulse_complex c);
extern const double kPulseLowPass[PULSE_TAPS];
extern const double kPulseHighPass[PULSE_TAPS];

// Companion application's copy of the pulse record: a build setting (empty: none). Tests
// may point it elsewhere; the path lives under the platform root.
void prx_set_companion_path(const char* fixed);

// Tilt mode.
struct tilt_state {
  int32_t first;
  int32_t b0, b1;
  int32_t scale;
  double history[12];
};
extern tilt_state g_tilt;

int tilt_func_init(void);
int tilt_func_init_after_enable(void);
int tilt_func_process(const int32_t sample[3]);
int tilt_func_exit(void);
double tilt_calc_angle(int32_t dx, int32_t dy, double k);
void prx_pulse_reset(void);
void prx_tilt_reset(void);

#endif
