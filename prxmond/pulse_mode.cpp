// Pulse mode: the sensor's register set-up around the heart-rate estimation.
#include "prxmond_internal.h"

namespace {
prx_saved_regs g_pulseRegs;
double g_rate = 0.0;
}  // namespace

void prx_pulse_reset(void) {
  g_pulseRegs = prx_saved_regs{};
  g_rate = 0.0;
}

int pulse_func_init(void) { return prx_regs_setup_before_enable(&g_pulseRegs, 0x35); }
int pulse_func_init_after_enable(void) { return prx_regs_setup_after_enable(&g_pulseRegs); }

void pulse_func_process(int32_t input) { log_pulse_line(input, g_rate); }

void pulse_func_exit(void) { prx_regs_restore(&g_pulseRegs); }

double pulse_current_rate(void) { return g_rate; }
