// Register set-up and restore shared by the pulse and tilt modes.
#include "prxmond_internal.h"

int prx_regs_setup_before_enable(prx_saved_regs* s, int32_t value1) {
  const int32_t v = driver_get_reg_value(0x01);
  if (v < 0) return v;
  s->reg1 = v;
  s->have1 = true;
  return driver_set_reg_value(0x01, value1);
}

int prx_regs_setup_after_enable(prx_saved_regs* s) {
  const int32_t v = driver_get_reg_value(0x00);
  if (v < 0) return v;
  s->reg0 = v;
  s->have0 = true;
  return driver_set_reg_value(0x00, 0x01);
}

void prx_regs_restore(prx_saved_regs* s) {
  // Only values that were read go back; a register never read is left alone.
  if (s->have0) driver_set_reg_value(0x00, s->reg0);
  if (s->have1) driver_set_reg_value(0x01, s->reg1);
  s->have0 = s->have1 = false;
}
