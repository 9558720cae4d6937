// Pulse mode: the sum of the two channels, while a finger lies on the sensor, fills the
// spectral estimator's window in blocks of 85 samples; until that estimator has a result a
// time-domain estimate (autocorrelation of smoothed deviations) is published.
#include <cmath>
#include <cstring>

#include "prxmond_internal.h"

pulse_state g_pulse;
pulse_td_state g_pulse_td;

namespace {

prx_saved_regs g_pulseRegs;

constexpr int32_t kPresent = 10000;   // a sample sum above this means a finger
constexpr double kBinToHz = 0.01044189453125;  // 85.54 samples/s over 8192 bins
constexpr double kTdLagToBpm = 5034.174757281553;
constexpr double kTdTaper = 177.80582524271844;
// 335 products at lags up to 177 reach back 512 samples, half of the ring.
constexpr int32_t kTdTerms = 335;


int32_t clampDelta(int32_t d) { return d < -100 ? -100 : (d > 100 ? 100 : d); }

// Shifts a six-slot history by one and puts v last; the first use fills it with v.
void pushHistory(int32_t* used, int32_t slots[6], int32_t v) {
  if (!*used) {
    for (int i = 0; i < 5; ++i) slots[i] = v;
  } else {
    for (int i = 0; i < 5; ++i) slots[i] = slots[i + 1];
  }
  slots[5] = v;
  *used = 1;
}

}  // namespace

void prx_pulse_reset(void) {
  std::memset(&g_pulse, 0, sizeof g_pulse);
  g_pulse.R = 1;
  std::memset(&g_pulse_td, 0, sizeof g_pulse_td);
  g_pulseRegs = prx_saved_regs{};
}

void pulse_td_reset(void) {
  g_pulse_td.index = 0;
  g_pulse_td.base_init = 0;
}

// fast8 holds eight times the baseline, which keeps fractions in integer arithmetic. The first
// sample seeds it, so its difference is 0 and far_count is cleared too. A near sample has weight
// 1/16: from 1000, x = 1016 gives (8128 + 120000) / 16 = 8008, a baseline of 1001.
void pulse_baseline_update(int32_t x) {
  pulse_td_state& t = g_pulse_td;
  if (!t.base_init) {
    t.fast8 = 8 * x;
    t.fast = x;
    t.base_init = 1;
  }
  const int64_t x8 = 8 * static_cast<int64_t>(x);
  const int64_t diff = static_cast<int64_t>(x) - t.fast;
  if (diff >= -100 && diff <= 100) {
    t.far_count = 0;
    t.fast8 = static_cast<int32_t>((x8 + 15 * static_cast<int64_t>(t.fast8)) / 16);
  } else {
    // A far sample has weight 1/10, so a short spike shifts the baseline little; from the fifth in
    // a row it has weight 1/2, and a new level is soon reached.
    t.far_count += 1;
    t.fast8 = t.far_count > 4 ? static_cast<int32_t>((x8 + t.fast8) / 2)
                              : static_cast<int32_t>((x8 + 9 * static_cast<int64_t>(t.fast8)) / 10);
  }
  t.fast = t.fast8 / 8;
}

void pulse_td_add_sample(int32_t x) {
  pulse_td_state& t = g_pulse_td;
  pulse_baseline_update(x);
  const int32_t d = clampDelta(static_cast<int32_t>(static_cast<int64_t>(x) - t.fast));
  pushHistory(&t.smooth_used, t.smooth, d);
  const int32_t* h = t.smooth;
  const int32_t s = (1 * h[0] + 3 * h[1] + 4 * h[2] + 5 * h[3] + 6 * h[4] + 8 * d) / 27;
  t.ring[t.index] = s;
  t.index = (t.index + 1) % PULSE_TD_RING;
}

void pulse_td_autocorr(int32_t n) {
  pulse_td_state& t = g_pulse_td;
  if (n < 1) n = 1;
  const int32_t newest = t.index - 1;
  // The double modulo wraps negative positions: with index 0 the newest sample is at -1, which
  // becomes 1023.
  auto at = [&](int32_t i) { return t.ring[((i % PULSE_TD_RING) + PULSE_TD_RING) % PULSE_TD_RING]; };
  for (int32_t k = 0; k < PULSE_TD_LAGS; ++k) {
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j) sum += static_cast<double>(at(newest - j)) * at(newest - k - j);
    t.r[k] = sum / n * ((kTdTaper - k / 3.0) / kTdTaper);
  }
}

int32_t pulse_td_find_peak(int32_t lo, int32_t hi) {
  const double* r = g_pulse_td.r;
  if (lo < 0) lo = 0;
  if (hi > PULSE_TD_LAGS - 1) hi = PULSE_TD_LAGS - 1;
  if (lo > hi || r[0] < 25.0) return -1;
  double m = r[0];
  for (int32_t k = 1; k <= hi; ++k)
    if (r[k] < m) m = r[k];
  int32_t best = lo;
  for (int32_t k = lo + 1; k <= hi; ++k)
    if (r[k] > r[best]) best = k;
  double m2 = r[0];
  for (int32_t k = 1; k <= best; ++k)
    if (r[k] < m2) m2 = r[k];
  // The peak must pass halfway from the minimum to r[0], and the curve must dip before it, or it
  // may be only the slope falling from lag 0. With r[0] = 100, m = -60 and r[best] = 60, the peak
  // must exceed 20 and the dip must lie below 0.
  if (r[best] > m + (r[0] - m) * 0.5 && m2 < m + (r[best] - m) * 0.5) return best;
  return -1;
}

double pulse_td_estimate(void) {
  pulse_td_state& t = g_pulse_td;
  pulse_td_autocorr(kTdTerms);
  const int32_t lag = pulse_td_find_peak(25, 167);
  const double bpm = kTdLagToBpm / lag;
  // A missing peak arrives as lag -1. Lag 25 gives 201.4 and is refused, so 26 is the shortest lag
  // that counts.
  if (lag <= 0 || bpm > 200.0 || bpm < 30.0) return -1.0;
  pushHistory(&t.rate_used, t.rates, prx_trunc_to_i32(bpm));
  const int32_t* h = t.rates;
  return static_cast<double>((1 * h[0] + 3 * h[1] + 5 * h[2] + 8 * h[3]) / 17);
}

int pulse_func_init(void) {
  pulse_td_reset();
  return prx_regs_setup_before_enable(&g_pulseRegs, 0x35);
}

int pulse_func_init_after_enable(void) { return prx_regs_setup_after_enable(&g_pulseRegs); }

// P is a run length: positive for samples with a finger, negative for samples without.
int pulse_func_process(int32_t x) {
  pulse_state& p = g_pulse;
  p.count = p.count > 59999 ? 0 : p.count + 1;

  if (x > kPresent) {
    if (p.P < 0) p.P = 1;
    else if (p.P <= 9999) p.P += 1;
  } else {
    p.P = p.P > 0 ? -1 : p.P - 1;
    // Five absent samples in a row ask for a fresh start; a shorter gap keeps the window, though P
    // must pass 20 again before filling goes on.
    if (p.P == -5) p.R = 1;
  }

  if (p.P > 20) {
    if (p.R) {
      p.F = 0;
      p.W = 0;
      p.B = 0;
      std::memset(p.window, 0, sizeof p.window);
      p.result = 0.0;
      p.V = 0;
    }
    p.block[p.B % PULSE_BLOCK] = x;
    p.B += 1;
    if (p.B % PULSE_BLOCK == 0) {
      if (p.W == 0) {
        std::memcpy(&p.window[p.B - PULSE_BLOCK], p.block, sizeof p.block);
      } else {
        std::memmove(&p.window[0], &p.window[PULSE_BLOCK], (PULSE_WINDOW - PULSE_BLOCK) * sizeof(double));
        std::memcpy(&p.window[PULSE_WINDOW - PULSE_BLOCK], p.block, sizeof p.block);
      }
    }
    if (p.B == PULSE_WINDOW) {
      p.W = 1;
      p.B = 0;
    }
    if (p.W == 1 && p.B % PULSE_BLOCK == 0) {
      // A negative result means nothing was found near the previous bin, and its magnitude is
      // kept. When F reaches 3 the search runs with 0, free of the previous bin; that result never
      // counts as negative, so F falls back to 2.
      p.result = pulse_spectrum_estimate(p.window, p.F == 3 ? 0.0 : std::fabs(p.result));
      p.V = 1;
      if (p.result < 0) {
        p.result = -p.result;
        p.F += 1;
      } else if (p.F > 0) {
        p.F -= 1;
      }
    }
    // Bin 115 gives 115 * 0.6265 = 72.05, so the rate is 72.
    if (p.V == 1) p.rate = std::trunc(p.result * kBinToHz * 60.0);
    p.R = 0;
  }
  if (p.P < -39) p.rate = -1.0;
  // While R is set this runs at each sample, so the time-domain baseline starts from the last
  // sample before P passes 20.
  if (p.R) pulse_td_reset();
  if (p.V == 0 && p.P > 0) {
    pulse_td_add_sample(x);
    if (p.count % 83 == 0) {
      const double v = std::trunc(pulse_td_estimate());
      if (v != 0.0 && v != -1.0) p.rate = v;
    }
  }
  if (p.count % 5 == 0) pulse_write_result(x, prx_trunc_to_i32(p.rate * 100.0), 0);
  log_pulse_line(x, p.rate);
  return 0;
}

int pulse_func_exit(void) {
  prx_regs_restore(&g_pulseRegs);
  // -100 is the rate -1 times 100, the same value a long absence publishes.
  pulse_write_result(0, -100, 0);
  return 0;
}
