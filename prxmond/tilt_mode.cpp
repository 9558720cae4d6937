// Tilt mode: the sensor's register set-up around the tilt measurement.
#include "prxmond_internal.h"

namespace {
prx_saved_regs g_tiltRegs;
}  // namespace

void prx_tilt_reset(void) { g_tiltRegs = prx_saved_regs{}; }

int tilt_func_init(void) { return prx_regs_setup_before_enable(&g_tiltRegs, 0x34); }
int tilt_func_init_after_enable(void) { return prx_regs_setup_after_enable(&g_tiltRegs); }

void tilt_func_process(const int32_t sample[3]) { (void)sample; }

void tilt_func_exit(void) { prx_regs_restore(&g_tiltRegs); }
