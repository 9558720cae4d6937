// Spectral heart-rate estimator: band-pass, Hamming window, an 8192-point spectrum of the
// 680 samples, the ten strongest peaks, and a fundamental whose second harmonic is among
// them near the previous result. Working arrays are static: a call allocates nothing.
#include <cmath>
#include <cstring>

#include "prxmond_internal.h"

// Both filters are symmetric about index 50, so they delay all frequencies alike, and the offset
// of 50 in fir_conv_same cancels that delay. Changed taps must keep this symmetry.
const double kPulseLowPass[PULSE_TAPS] = {
    0.00126293326984522,   0.000423037217563005,  0.000401474387718731,  0.000303399816742001,
    0.000121153194262665,  -0.000144425751135288, -0.000482685175848081, -0.000871316412174669,
    -0.00127787439169982,  -0.00165984962009679,  -0.00196900518353058,  -0.00215447226762461,
    -0.00216852424725367,  -0.00197188339896203,  -0.00153976327398493,  -0.000866876121379288,
    2.84504495101733e-05,  0.00110213373572992,   0.0022840277770578,    0.00348054253521709,
    0.00457978661572295,   0.00545967130614545,   0.00599791377741896,   0.00608351700115272,
    0.00562848484102841,   0.00457969599416977,   0.0029287012086135,    0.000720554918278018,
    -0.00194326452375075,  -0.00490362575331147,  -0.00795104299388053,  -0.0108339772214318,
    -0.013271772252378,    -0.0149741635134911,   -0.0156601956576552,   -0.0150838377509687,
    -0.0130463986788103,   -0.00942472194280657,  -0.00418145492156053,  0.00262644797425879,
    0.010838514143226,     0.020200177561903,     0.030367589778686,     0.0409286721516012,
    0.0514214575816189,    0.0613638390921514,    0.0702799076685885,    0.0777316229286083,
    0.0833442031114124,    0.0868319437429519,    0.0880147669912844,    0.0868319437429519,
    0.0833442031114124,    0.0777316229286083,    0.0702799076685885,    0.0613638390921514,
    0.0514214575816189,    0.0409286721516012,    0.030367589778686,     0.020200177561903,
    0.010838514143226,     0.00262644797425879,   -0.00418145492156053,  -0.00942472194280657,
    -0.0130463986788103,   -0.0150838377509687,   -0.0156601956576552,   -0.0149741635134911,
    -0.013271772252378,    -0.0108339772214318,   -0.00795104299388053,  -0.00490362575331147,
    -0.00194326452375075,  0.000720554918278018,  0.0029287012086135,    0.00457969599416977,
    0.00562848484102841,   0.00608351700115272,   0.00599791377741896,   0.00545967130614545,
    0.00457978661572295,   0.00348054253521709,   0.0022840277770578,    0.00110213373572992,
    2.84504495101733e-05,  -0.000866876121379288, -0.00153976327398493,  -0.00197188339896203,
    -0.00216852424725367,  -0.00215447226762461,  -0.00196900518353058,  -0.00165984962009679,
    -0.00127787439169982,  -0.000871316412174669, -0.000482685175848081, -0.000144425751135288,
    0.000121153194262665,  0.000303399816742001,  0.000401474387718731,  0.000423037217563005,
    0.00126293326984522,
};

const double kPulseHighPass[PULSE_TAPS] = {
    -0.00567333729859321, -0.00587732523979564, -0.00608102987904668, -0.0062842661294495,
    -0.00648684806967211, -0.00668858916687322, -0.00688930250136315, -0.00708880099268844,
    -0.00728689762682598, -0.00748340568417,    -0.00767813896799339, -0.00787091203306304,
    -0.00806154041408866, -0.00824984085368294, -0.00843563152951215, -0.00861873228031563,
    -0.00879896483047448, -0.00897615301281073, -0.00915012298930039, -0.00932070346938619,
    -0.00948772592557877, -0.00965102480603861, -0.00981043774383444, -0.00996580576257882,
    -0.0101169734781459,  -0.0102637892961819,  -0.0104061056051241,  -0.0105437789644518,
    -0.0106766702878961,  -0.0108046450213465,  -0.0109275733151963,  -0.0110453301908783,
    -0.0111577957013501,  -0.0112648550852962,  -0.0113663989148252,  -0.0114623232364463,
    -0.0115525297051216,  -0.0116369257112001,  -0.0117154245000482,  -0.0117879452842039,
    -0.0118544133478912,  -0.0119147601437425,  -0.0119689233815897,  -0.0120168471091924,
    -0.0120584817847888,  -0.0120937843413605,  -0.0121227182425206,  -0.0121452535299411,
    -0.012161366862252,   -0.0121710415453555,  0.98782573244589,     -0.0121710415453555,
    -0.012161366862252,   -0.0121452535299411,  -0.0121227182425206,  -0.0120937843413605,
    -0.0120584817847888,  -0.0120168471091924,  -0.0119689233815897,  -0.0119147601437425,
    -0.0118544133478912,  -0.0117879452842039,  -0.0117154245000482,  -0.0116369257112001,
    -0.0115525297051216,  -0.0114623232364463,  -0.0113663989148252,  -0.0112648550852962,
    -0.0111577957013501,  -0.0110453301908783,  -0.0109275733151963,  -0.0108046450213465,
    -0.0106766702878961,  -0.0105437789644518,  -0.0104061056051241,  -0.0102637892961819,
    -0.0101169734781459,  -0.00996580576257882, -0.00981043774383444, -0.00965102480603861,
    -0.00948772592557877, -0.00932070346938619, -0.00915012298930039, -0.00897615301281073,
    -0.00879896483047448, -0.00861873228031563, -0.00843563152951215, -0.00824984085368294,
    -0.00806154041408866, -0.00787091203306304, -0.00767813896799339, -0.00748340568417,
    -0.00728689762682598, -0.00708880099268844, -0.00688930250136315, -0.00668858916687322,
    -0.00648684806967211, -0.0062842661294495,  -0.00608102987904668, -0.00587732523979564,
    -0.00567333729859321,
};

namespace {

constexpr int32_t kHalf = PULSE_FFT / 2;
constexpr int32_t kQuarter = PULSE_FFT / 4;
// Bins 0 to 76 are cleared; bin 77 is 0.804 Hz, about 48 beats per minute.
constexpr int32_t kClearedBins = 77;  // below about 0.8 cycles per second

// Built once, by the first call that needs it, and constant afterwards.
struct Tables {
  bool ready;
  double hamming[PULSE_WINDOW];
  double cosine[kQuarter + 1];  // cos(2 pi k / 8192), the first quarter wave
};
Tables g_tables;

// One shared set for all calls, so two estimates must not run at the same time. The spectrum must
// outlive the peak search, since the last stage reads it again.
struct Work {
  double band[PULSE_WINDOW];
  double tmp[PULSE_WINDOW];
  double input[PULSE_FFT_IN];
  pulse_complex spectrum[PULSE_FFT];
  double magnitude[kHalf];
  double peakValue[kHalf];
  int32_t peakBin[kHalf];
  int32_t order[kHalf];
  int32_t scratch[kHalf];
};
Work g_work;

void makeTables() {
  if (g_tables.ready) return;
  // Dividing by 679, one less than the sample count, makes the window symmetric, with 0.08 at both
  // ends.
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) g_tables.hamming[i] = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / 679.0);
  // The extra entry at 2048 is cos(pi / 2), which twiddle reads as sin(0).
  for (int32_t k = 0; k <= kQuarter; ++k) g_tables.cosine[k] = std::cos(2.0 * M_PI * k / PULSE_FFT);
  g_tables.ready = true;
}

// cos and sin of 2 pi t / 8192 for t in 0..4095, by the symmetries of the quarter wave.
void twiddle(int32_t t, double* c, double* s) {
  const double* q = g_tables.cosine;
  // The sine is the cosine a quarter wave back. For t = 3072, 135 degrees, the second branch gives
  // -q[1024] and q[1024], about -0.707 and 0.707.
  if (t <= kQuarter) {
    *c = q[t];
    *s = q[kQuarter - t];
  } else {
    *c = -q[kHalf - t];
    *s = q[t - kQuarter];
  }
}

// The maximum that skips a leading NaN and takes only strictly larger later values.
double nanAwareMax(const double* v, int32_t n) {
  int32_t i = 0;
  // A NaN as the starting maximum would survive all later values, since comparisons with NaN are
  // false. With nothing but NaN the answer is NaN; n must be at least 1.
  if (std::isnan(v[0])) {
    while (i < n && std::isnan(v[i])) ++i;
    if (i == n) return v[0];
  }
  double m = v[i];
  for (++i; i < n; ++i)
    if (v[i] > m) m = v[i];
  return m;
}

double absMax(const double* v, int32_t n, double* scratch) {
  for (int32_t i = 0; i < n; ++i) scratch[i] = std::fabs(v[i]);
  return nanAwareMax(scratch, n);
}

double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// Descending, NaN first; a stable merge sort of indices into values.
bool before(double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a > b; }

// Equal values keep their index order, so of two equally strong peaks the lower bin comes first.
// Real peaks are above 0 and thus sort ahead of the zero-filled empty slots.
void stableSortDescending(const double* values, int32_t* order, int32_t* scratch, int32_t n) {
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  for (int32_t width = 1; width < n; width *= 2) {
    for (int32_t lo = 0; lo < n; lo += 2 * width) {
      const int32_t mid = lo + width < n ? lo + width : n;
      const int32_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      int32_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) scratch[o++] = before(values[order[b]], values[order[a]]) ? order[b++] : order[a++];
      while (a < mid) scratch[o++] = order[a++];
      while (b < hi) scratch[o++] = order[b++];
    }
    std::memcpy(order, scratch, static_cast<size_t>(n) * sizeof(int32_t));
  }
}

}  // namespace

double pulse_magnitude(pulse_complex c) {
  const double a = std::fabs(c.re), b = std::fabs(c.im);
  if (std::isnan(b)) return b;
  // Dividing by the larger part keeps the square below 1, so squaring large values cannot
  // overflow: for 3 and 4 this is 4 * sqrt(0.5625 + 1) = 5. Equal parts, including two zeros, fall
  // through to the last line and avoid 0 / 0.
  if (a < b) return b * std::sqrt((a / b) * (a / b) + 1.0);
  if (a > b) return a * std::sqrt((b / a) * (b / a) + 1.0);
  return a * 1.4142135623730951;
}

// Samples beyond the window count as 0, so the first and last 50 outputs use fewer taps. y must
// not overlap x, whose values are read again for later outputs.
void fir_conv_same(const double x[PULSE_WINDOW], const double h[PULSE_TAPS], double y[PULSE_WINDOW]) {
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) {
    // Terms with 0 <= i + 50 - j <= 100.
    int32_t jLo = i - 50, jHi = i + 50;
    if (jLo < 0) jLo = 0;
    if (jHi > PULSE_WINDOW - 1) jHi = PULSE_WINDOW - 1;
    double sum = 0.0;
    for (int32_t j = jLo; j <= jHi; ++j) sum += x[j] * h[i + 50 - j];
    y[i] = sum;
  }
}

void pulse_bandpass(const double in[PULSE_WINDOW], double out[PULSE_WINDOW]) {
  double* y = g_work.band;
  double* z = g_work.tmp;
  double sum = 0.0;
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) sum += in[i];
  const double mean = sum / PULSE_WINDOW;
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) y[i] = in[i] - mean;
  // out serves as scratch here and for the second maximum; its final content comes from the last
  // convolution.
  const double my = absMax(y, PULSE_WINDOW, out);
  // A flat window has my = 0, so each value becomes 0 / 0, NaN. The NaN spreads into the spectrum,
  // no bin passes the strict peak test, and the estimate ends as not found.
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) y[i] = y[i] / my;
  fir_conv_same(y, kPulseLowPass, z);
  const double mz = absMax(z, PULSE_WINDOW, out);
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) z[i] = z[i] / mz;
  fir_conv_same(z, kPulseHighPass, out);
}

// An in-place radix-2 transform: samples go to bit-reversed positions, then 13 passes combine
// blocks of doubling size. The untouched zeros extend 1024 inputs to 8192, which narrows the bin
// spacing.
void fft_8192(const double x[PULSE_FFT_IN], pulse_complex Y[PULSE_FFT]) {
  makeTables();
  std::memset(Y, 0, sizeof(pulse_complex) * PULSE_FFT);
  for (uint32_t n = 0; n < PULSE_FFT_IN; ++n) {
    uint32_t r = 0;
    // 13 bits because 8192 is 2 to the 13th; n = 1 lands at 4096 and n = 3 at 6144.
    for (int b = 0; b < 13; ++b) r |= ((n >> b) & 1u) << (12 - b);
    Y[r].re = x[n];
  }
  for (int32_t half = 1; half < PULSE_FFT; half *= 2) {
    // step maps j onto the full circle of 8192. At half = 2 it is 2048, giving t = 0 and 2048; the
    // largest t is 4095, within the range of twiddle.
    const int32_t step = PULSE_FFT / (2 * half);
    for (int32_t k = 0; k < PULSE_FFT; k += 2 * half) {
      for (int32_t j = 0; j < half; ++j) {
        double c, s;
        twiddle(j * step, &c, &s);
        pulse_complex& u = Y[k + j];
        pulse_complex& v = Y[k + j + half];
        // v times (cos - i sin).
        const double tr = v.re * c + v.im * s;
        const double ti = v.im * c - v.re * s;
        v.re = u.re - tr;
        v.im = u.im - ti;
        u.re = u.re + tr;
        u.im = u.im + ti;
      }
    }
  }
}

void find_local_peaks(const double M[PULSE_FFT / 2], double values[PULSE_FFT / 2], int32_t bins[PULSE_FFT / 2]) {
  for (int32_t i = 0; i < kHalf; ++i) {
    values[i] = 0.0;
    bins[i] = -1;
  }
  int32_t next = 0;
  for (int32_t k = 1; k < kHalf - 1; ++k) {
    // Strict on both sides: a plateau is no peak, and two peaks are never adjacent, so next cannot
    // run past the arrays.
    if (M[k - 1] < M[k] && M[k + 1] < M[k]) {
      values[next] = M[k];
      bins[next] = k;
      ++next;
    }
  }
}

// Returns the bin of the fundamental, or -prev when none is found, so the caller sees failure in
// the sign and keeps the old bin. prev is 0 or positive; 0 lifts the limits around the previous
// bin.
double pulse_spectrum_estimate(const double w[PULSE_WINDOW], double prev) {
  makeTables();
  Work& wk = g_work;
  double* y = wk.input;
  pulse_bandpass(w, y);
  for (int32_t i = 0; i < PULSE_WINDOW; ++i) y[i] = y[i] * g_tables.hamming[i];
  // The transform reads 1024 values, and pulse_bandpass sets only 680 of them.
  for (int32_t i = PULSE_WINDOW; i < PULSE_FFT_IN; ++i) y[i] = 0.0;
  pulse_complex* Y = wk.spectrum;
  fft_8192(y, Y);
  // Slow drift is cleared before the peaks are taken, so it can neither win nor raise top. Bin 77
  // may still be a peak, as its left neighbour is 0.
  for (int32_t k = 0; k < kClearedBins; ++k) Y[k].re = Y[k].im = 0.0;
  for (int32_t k = 0; k < kHalf; ++k) wk.magnitude[k] = pulse_magnitude(Y[k]);
  find_local_peaks(wk.magnitude, wk.peakValue, wk.peakBin);
  stableSortDescending(wk.peakValue, wk.order, wk.scratch, kHalf);
  const double top = wk.peakValue[wk.order[0]];

  // The ten strongest, by bin.
  int32_t s[10];
  double m[10];
  for (int32_t i = 0; i < 10; ++i) {
    s[i] = wk.peakBin[wk.order[i]];
    m[i] = wk.peakValue[wk.order[i]];
  }
  // Insertion sort by bin, moving each magnitude along with its bin. Empty slots have bin -1 and
  // come first.
  for (int32_t i = 1; i < 10; ++i) {
    const int32_t bin = s[i];
    const double val = m[i];
    int32_t j = i;
    for (; j > 0 && s[j - 1] > bin; --j) {
      s[j] = s[j - 1];
      m[j] = m[j - 1];
    }
    s[j] = bin;
    m[j] = val;
  }

  // Stage 1: a fundamental near the previous one with its second harmonic among the ten.
  // Empty slots (bin -1) are no candidates.
  double best = 0.0, bestMag = 0.0;
  for (int32_t k = 0; k <= 8; ++k) {
    const double f = s[k];
    if (s[k] < 0) continue;
    if (prev != 0.0 && !(prev - 28 < f && f < prev + 28)) continue;
    bool harmonic = false;
    // With prev = 115, f may be 88 to 142; for f = 115 a peak at 221 to 239 counts as its
    // harmonic.
    for (int32_t j = k + 1; j < 10; ++j)
      if (2 * f - 10 < s[j] && s[j] < 2 * f + 10) harmonic = true;
    if (harmonic && m[k] > bestMag && m[k] > 0.25 * top) {
      best = f;
      bestMag = m[k];
    }
  }
  if (bestMag > 0.0) return best;

  // Stage 2: a peak that could be the previous fundamental's second harmonic; the
  // fundamental is looked for around half its bin.
  bool found = false;
  bestMag = 0.0;
  for (int32_t k = 9; k >= 1; --k) {
    const double f = s[k];
    if (s[k] < 0) continue;
    if (prev != 0.0 && !(2 * prev - 24 < f && f < 2 * prev + 24)) continue;
    // f = 231 gives 115.5, rounded to 116, and bins 110 to 120 are searched.
    const int32_t c = static_cast<int32_t>(roundHalfAway(f * 0.5));
    if (c - 6 < 0 || c + 4 > PULSE_FFT - 1) continue;
    double range[11];
    for (int32_t i = 0; i < 11; ++i) range[i] = pulse_magnitude(Y[c - 6 + i]);
    const double a = nanAwareMax(range, 11);
    // The strongest bin around the half must exceed the supposed harmonic itself. The rounded half
    // c is returned, not the bin that held the maximum.
    if (a > bestMag && a > 0.25 * top && a > m[k]) {
      best = c;
      bestMag = a;
      found = true;
    }
  }
  // With prev = 0 this is -0.0, which pulse_func_process does not count as negative.
  return found ? best : -prev;
}
