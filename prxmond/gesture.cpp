// Gesture recognition: baseline trackers per channel pair, upsampled rings of the amounts
// above baseline, and the cross-correlation whose best lag gives the swipe's direction.
#include <cstring>

#include "prxmond_internal.h"

// Turns samples into direction codes: gesture_func_process feeds ges_step, a state machine that
// first updates two baseline trackers and then stretches the sample to 33 entries in each of four
// rings. Once the signal rises, it counts samples; when the signal falls back in time, the first
// pair of rings is correlated and the best lag becomes an angle, looked up in a direction table.
// All of this state lives in g_ges, so samples must arrive in order, and gesture_func_init must
// run first to choose the table and set the sensor register.
ges_context g_ges;

namespace {

// Both limits are inclusive and the first matching row wins, so in set 1 an angle of -512 gives 1,
// not 2. Codes combine as bits: 17 is 16 plus 1.
struct DirectionRow {
  int32_t lo, hi, code;
};

// Angles on a scale where 1024 is 180 degrees; rows not listed are zero.
const DirectionRow kDirectionTable[8][9] = {
    {{-1024, 1024, 0}},
    {{-512, 512, 1}, {-1024, -512, 2}, {512, 1024, 2}},
    {{-1024, 0, 8}, {0, 1024, 16}},
    {{-1024, -768, 2}, {-768, -256, 8}, {-256, 256, 1}, {256, 768, 16}, {768, 1024, 2}},
    {{-1024, -512, 10}, {-512, 0, 9}, {0, 512, 17}, {512, 1024, 18}},
    {{-1024, -896, 2}, {-896, -512, 10}, {-512, -128, 9}, {-128, 128, 1}, {128, 512, 17}, {512, 896, 18},
     {896, 1024, 2}},
    {{-1024, -640, 10}, {-640, -384, 8}, {-384, 0, 9}, {0, 384, 17}, {384, 640, 16}, {640, 1024, 18}},
    {{-1024, -896, 2}, {-896, -640, 10}, {-640, -384, 8}, {-384, -128, 9}, {-128, 128, 1}, {128, 384, 17},
     {384, 640, 16}, {640, 896, 18}, {896, 1024, 2}},
};

// (ratio threshold, angle) for ratios i/20 of the first octant, both scaled by 1024.
const int32_t kAtanTable[21][2] = {{0, 0},     {51, 16},   {102, 32},  {154, 49},  {205, 64},  {256, 80},
                                   {307, 95},  {358, 110}, {410, 124}, {461, 138}, {512, 151}, {563, 164},
                                   {614, 176}, {666, 188}, {717, 199}, {768, 210}, {819, 220}, {870, 230},
                                   {922, 239}, {973, 248}, {1024, 256}};

constexpr int32_t kSamplesHeld = 28;  // longest presence that still counts as a swipe
constexpr int32_t kEntries = 33;      // ring entries per sample
constexpr int32_t kRegister = 0x01;
constexpr int32_t kGestureValue = 0x31;

int32_t g_savedRegister = 0;
// Kept apart from the value, because 0 is a possible register content.
bool g_registerSaved = false;

// Takes the first threshold not below r, so ratios round up: 300 falls to the entry 307 and gives
// 95. Anything above 1024 gives 256, which is 45 degrees.
int32_t atanLookup(int32_t r) {
  for (const auto& e : kAtanTable)
    if (e[0] >= r) return e[1];
  return kAtanTable[20][1];
}

// Angle of a over b for a >= 0 and b > 0. Steep angles are mirrored so that the ratio never
// exceeds 1024: a = 3, b = 1 gives ratio 341, entry 110 and the result 512 - 110 = 402.
int32_t octant(int32_t a, int32_t b) {
  if (b > a) return atanLookup(static_cast<int32_t>(static_cast<int64_t>(a) * 1024 / b));
  return 512 - atanLookup(static_cast<int32_t>(static_cast<int64_t>(b) * 1024 / a));
}

int32_t clampAmount(int64_t v) { return v < 0 ? 0 : (v > 65535 ? 65535 : static_cast<int32_t>(v)); }

// The % operator keeps the sign of v, so -1 would index before the ring; here it becomes GES_RING
// - 1.
int32_t posMod(int32_t v) {
  int32_t m = v % GES_RING;
  return m < 0 ? m + GES_RING : m;
}

}  // namespace

void prx_gesture_reset(void) {
  std::memset(&g_ges, 0, sizeof g_ges);
  g_savedRegister = 0;
  g_registerSaved = false;
}

// S = 0 makes the next ges_step reset both trackers. A best_lag of GES_LAG0 stands for lag zero,
// since lags are stored with that offset.
void ges_context_init(ges_context* c) {
  c->S = 0;
  c->K = 0;
  c->best_lag[0] = GES_LAG0;
  c->best_lag[1] = GES_LAG0;
  c->ring_index = 0;
  c->table_set = 3;
}

void ges_tracker_reset(ges_tracker* t) {
  int32_t x = t->cur_x, y = t->cur_y;
  std::memset(t, 0, sizeof *t);
  t->cur_x = x;
  t->cur_y = y;
}

// A settled tracker (state 2) moves by 1 only after 32 non-zero differences, so a short swipe
// hardly shifts it. A settling one (state 1) follows an eighth of a rise but half of a fall: +20
// moves it by 2, -20 by -10, and always by at least 1. The deltas kept for the caller are measured
// before the move.
void ges_tracker_update_baseline(ges_tracker* t, int32_t x, int32_t y) {
  t->delta_x = x - t->base_x;
  t->delta_y = y - t->base_y;
  int32_t* base[2] = {&t->base_x, &t->base_y};
  int32_t* slow[2] = {&t->slow_x, &t->slow_y};
  const int32_t delta[2] = {t->delta_x, t->delta_y};
  for (int i = 0; i < 2; ++i) {
    const int32_t d = delta[i];
    if (d == 0) continue;
    int32_t step = 0;
    if (t->state == 2) {
      if (++*slow[i] >= 32) {
        *slow[i] = 0;
        step = d > 0 ? 1 : -1;
      }
    } else if (t->state == 1) {
      if (d > 0) {
        step = d >> 3;
        if (step < 1) step = 1;
      } else {
        step = d / 2;
        if (step > -1) step = -1;
      }
    }
    *base[i] += step;
  }
}

// State 0 adopts the first reading as baseline. State 1 needs 16 samples in a row within 12 of it
// to settle into state 2. State 2 falls back after 32 in a row with both channels more than 15
// away; one channel alone restarts the count.
int32_t ges_tracker_step(ges_tracker* t, int32_t x, int32_t y) {
  t->cur_x = x;
  t->cur_y = y;
  switch (t->state) {
    case 0:
      t->base_x = x;
      t->base_y = y;
      t->state = 1;
      t->counter = 16;
      break;
    case 1:
      ges_tracker_update_baseline(t, x, y);
      if (t->delta_x >= -12 && t->delta_x <= 12 && t->delta_y >= -12 && t->delta_y <= 12) {
        if (--t->counter == 0) {
          t->state = 2;
          t->counter = 32;
        }
      } else {
        t->counter = 16;
      }
      break;
    default:
      ges_tracker_update_baseline(t, x, y);
      if ((t->delta_x > 15 || t->delta_x < -15) && (t->delta_y > 15 || t->delta_y < -15)) {
        if (--t->counter == 0) {
          t->state = 1;
          t->counter = 16;
        }
      } else {
        t->counter = 32;
      }
      break;
  }
  return t->state;
}

// Weighted mean computed in 64 bits and truncated: from 100 to 430 over 33 steps, step 1 gives
// (430 + 32 * 100) / 33 = 110. Equal x values return y0 and avoid a division by zero.
int32_t lerp_int(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x) {
  if (y1 == y0 || x1 == x0) return y0;
  const int64_t num = static_cast<int64_t>(x - x0) * y1 + static_cast<int64_t>(x1 - x) * y0;
  return static_cast<int32_t>(num / (x1 - x0));
}

// The margins 5 and 10 match the quiet test in ges_step, so a quiet sample pushed without
// interpolation is stored as zeros. The trackers must already have seen the sample.
void ges_ring_push(ges_context* c, const int32_t w[4]) {
  const int32_t i = c->ring_index;
  c->ring[0][i] = clampAmount(static_cast<int64_t>(w[0]) - c->a.base_x - 5);
  c->ring[1][i] = clampAmount(static_cast<int64_t>(w[1]) - c->a.base_y - 5);
  c->ring[2][i] = clampAmount(static_cast<int64_t>(w[2]) - c->b.base_x - 10);
  c->ring[3][i] = clampAmount(static_cast<int64_t>(w[3]) - c->b.base_y - 10);
  c->ring_index = i + 1 >= GES_RING ? 0 : i + 1;
}

void ges_ring_push_interpolated(ges_context* c, const int32_t v[4], bool interpolate) {
  for (int32_t i = 1; i < kEntries; ++i) {
    int32_t w[4];
    for (int k = 0; k < 4; ++k) w[k] = interpolate ? lerp_int(0, kEntries, c->prev[k], v[k], i) : v[k];
    ges_ring_push(c, w);
  }
  ges_ring_push(c, v);
  std::memcpy(c->prev, v, sizeof c->prev);
}

// Expects K to be counted up already and the closing quiet sample not yet pushed. A positive lag
// pairs B with entries of A that many pushes older, meaning A saw the signal first. The work
// buffers are static, so calls must not overlap.
void ges_cross_correlate(ges_context* c, int32_t pair) {
  const int32_t* A = c->ring[2 * pair];
  const int32_t* B = c->ring[2 * pair + 1];
  const int32_t i = c->ring_index;
  const int32_t held = kEntries * c->K;
  // The rings unrolled from the ring index backwards, so that every lag is a plain dot
  // product: position n holds the slot i - n (modulo the ring).
  static int32_t linA[GES_RING + GES_LAG0 + 1], linB[GES_RING + GES_LAG0 + 1];
  for (int32_t n = 0; n <= GES_RING + GES_LAG0; ++n) {
    linA[n] = A[posMod(i - n)];
    linB[n] = B[posMod(i - n)];
  }
  int64_t* corr = c->corr[pair];
  // Below any possible value, so the first lag is always taken. Ties keep the lowest lag; with
  // empty rings the maximum is 0, which ges_direction rejects.
  c->max[pair] = -1;
  for (int32_t L = -GES_LAG0; L <= GES_LAG0; ++L) {
    const int32_t absL = L < 0 ? -L : L;
    int32_t n = L < 0 ? 792 + absL : 792 - L;
    const int32_t span = held + 67 - absL;
    if (span < n) n = span;
    int64_t value = 0;
    if (n > 0) {
      const int32_t* a = linA + (L > 0 ? L : 0);
      const int32_t* b = linB + (L < 0 ? -L : 0);
      int64_t sum = 0;
      for (int32_t k = 0; k < n; ++k) sum += static_cast<int64_t>(a[k]) * b[k];
      // The mean product times a length common to all lags, so that lags with a shorter overlap
      // are not put at a disadvantage. With K = 10 that length is 330 + 66 = 396.
      value = static_cast<int64_t>(held + 66) * (sum / n);
    }
    corr[L + GES_LAG0] = value;
    if (value > c->max[pair]) {
      c->max[pair] = value;
      c->best_lag[pair] = L + GES_LAG0;
    }
  }
}

// Folds each quadrant onto octant: (3, 1) gives 402, (-3, 1) -402, (3, -1) 622 and (-3, -1) -622.
int32_t atan2_int(int32_t y, int32_t x) {
  if (x == 0) return y > 0 ? 512 : (y < 0 ? -512 : 0);
  if (x > 0) return y >= 0 ? octant(y, x) : -octant(-y, x);
  return y >= 0 ? 1024 - octant(y, -x) : octant(-y, -x) - 1024;
}

// ges_step correlates pair 0 only, so the second lag stays centred and the angle is 0 or 1024. In
// set 1 a positive lag then gives 1, a negative one 2.
int32_t ges_direction(const ges_context* c) {
  if (c->max[0] < 1000) return 0;
  if (c->best_lag[0] == GES_LAG0 && c->best_lag[1] == GES_LAG0) return 4;
  const int32_t angle = atan2_int(c->best_lag[1] - GES_LAG0, c->best_lag[0] - GES_LAG0);
  const int32_t set = c->table_set >= 0 && c->table_set < 8 ? c->table_set : 0;
  for (const DirectionRow& row : kDirectionTable[set])
    if (row.lo <= angle && angle <= row.hi) return row.code;
  return 0;
}

// S is 0 for the first sample, 1 while idle, 2 while a signal is present and 3 while waiting for
// the baselines to settle. The result is 0 unless a gesture was recognised or that wait ended.
int32_t ges_step(ges_context* c, int32_t a, int32_t b, int32_t cc, int32_t e) {
  const int32_t v[4] = {a, 3 * b, cc, e};
  if (c->S == 0) {
    ges_tracker_reset(&c->a);
    ges_tracker_reset(&c->b);
  }
  ges_tracker_step(&c->a, v[0], v[1]);
  ges_tracker_step(&c->b, v[2], v[3]);
  const bool quiet = v[0] - c->a.base_x <= 5 && v[1] - c->a.base_y <= 5 && v[2] - c->b.base_x <= 10 &&
                     v[3] - c->b.base_y <= 10;
  const bool stable = c->a.state == 2 && c->b.state == 2;
  switch (c->S) {
    case 0:
      c->K = 0;
      c->S = 1;
      return 0;
    case 1:
      if (quiet) {
        c->K = 0;
        ges_ring_push_interpolated(c, v, false);
        return 0;
      }
      if (c->a.delta_x > 1 && c->a.delta_y > 1) c->S = 2;
      c->K = 0;
      ges_ring_push_interpolated(c, v, true);
      return 0;
    case 2: {
      const int32_t kOld = c->K;
      c->K = kOld + 1;
      // A signal quiet again after 28 or more counted samples is no swipe, and neither is one that
      // unsettles a baseline.
      if (!stable || (quiet && kOld > kSamplesHeld - 1)) {
        c->S = 3;
        c->K = 0;
        ges_ring_push_interpolated(c, v, true);
        return 0;
      }
      if (!quiet) {
        ges_ring_push_interpolated(c, v, true);
        return 0;
      }
      ges_cross_correlate(c, 0);
      const int32_t code = ges_direction(c);
      c->S = 1;
      c->K = 0;
      ges_ring_push_interpolated(c, v, true);
      return code;
    }
    default: {
      int32_t result = 0;
      if (stable) {
        // The eighth stable sample in a row ends the wait with code 4; an unstable one restarts
        // the count.
        if (++c->K > 7) {
          c->K = 0;
          c->S = 1;
          result = 4;
        }
      } else {
        c->K = 0;
      }
      ges_ring_push_interpolated(c, v, false);
      return result;
    }
  }
}

int gesture_func_init(void) {
  ges_context_init(&g_ges);
  // Must follow ges_context_init, which selects set 3.
  g_ges.table_set = 1;
  const int32_t saved = driver_get_reg_value(kRegister);
  if (saved < 0) return saved;
  g_savedRegister = saved;
  g_registerSaved = true;
  return driver_set_reg_value(kRegister, kGestureValue);
}

int32_t gesture_func_process(const int32_t sample[3]) {
  // The driver marks samples it could not measure with both channels saturated.
  if (sample[0] == 65535 && sample[1] == 65535) return 0;
  // The zeros keep the second pair quiet, so only the first two channels decide; the third is just
  // logged.
  const int32_t code = ges_step(&g_ges, sample[0], sample[1], 0, 0);
  if (code == 1 || code == 2) driver_set_gesture_code(code);
  log_gesture_line(sample, code, g_ges.max[0], g_ges.max[1], g_ges.best_lag[0], g_ges.best_lag[1]);
  return code;
}

void gesture_func_exit(void) {
  // Only a value that was read is put back: writing a register never read would change it.
  if (g_registerSaved) driver_set_reg_value(kRegister, g_savedRegister);
}
