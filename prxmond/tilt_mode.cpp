// Tilt mode: the balance of the two channels, relative to their sum, through an arcsine and
// averaged over the last 12 samples; the second channel's scale is read for every sample.
#include <cmath>
#include <cstring>

#include "prxmond_internal.h"

tilt_state g_tilt;

namespace {

prx_saved_regs g_tiltRegs;


}  // namespace

void prx_tilt_reset(void) {
  std::memset(&g_tilt, 0, sizeof g_tilt);
  g_tilt.first = 1;
  g_tilt.b0 = g_tilt.b1 = 2000;
  g_tilt.scale = 1000;
  g_tiltRegs = prx_saved_regs{};
}

int tilt_func_init(void) {
  g_tilt.first = 1;
  return prx_regs_setup_before_enable(&g_tiltRegs, 0x34);
}

int tilt_func_init_after_enable(void) { return prx_regs_setup_after_enable(&g_tiltRegs); }

double tilt_calc_angle(int32_t dx, int32_t dy, double k) {
  // In double: the product and the sum of two channel values can leave the 32-bit range.
  double m = std::trunc(static_cast<double>(dy) * k);
  if (m > 2147483647.0) m = 2147483647.0;
  if (m < -2147483648.0) m = -2147483648.0;
  const double s = static_cast<double>(dx) + m;
  double q;
  if (dx == 0 && m == 0.0) {
    q = 0.0;  // balanced at zero: the limit of the ratio, not 0/0
  } else {
    q = m / s - dx / s;
    if (q > 1) q = 1;
    if (q < -1) q = -1;
  }
  const double v = 3.0 * std::asin(q);
  std::memmove(&g_tilt.history[0], &g_tilt.history[1], 11 * sizeof(double));
  g_tilt.history[11] = v;
  double sum = 0.0;
  for (double h : g_tilt.history) sum += h;
  return sum / 12;
}

int tilt_func_process(const int32_t sample[3]) {
  tilt_state& t = g_tilt;
  if (t.first) {
    t.b0 = sample[0] - 10;
    t.b1 = sample[1] - 10;
    t.first = 0;
  }
  const int32_t dx = static_cast<int32_t>(static_cast<int64_t>(sample[0]) - t.b0);
  const int32_t dy = static_cast<int32_t>(static_cast<int64_t>(sample[1]) - t.b1);
  driver_get_tilt_data(&t.scale);
  const double k = t.scale / 1000.0;
  const double angle = tilt_calc_angle(dx, dy, k);
  tilt_write_result(dx, dy, prx_trunc_to_i32(angle * 1000.0));
  log_tilt_line(dx, dy, angle);
  return 0;
}

int tilt_func_exit(void) {
  prx_regs_restore(&g_tiltRegs);
  tilt_write_result(0, 0, 0);
  return 0;
}
