// Pulse mode: the spectrum against a direct transform, the filters' gains, the peak rules,
// the spectral and time-domain estimates on synthetic pulses of known rate, a saturated
// window, the companion copy of the record, and a forked "-pulse" run.
#include <cmath>
#include <complex>

#include "prx_fixture.h"
#include "pulse_traces.h"

namespace {

using prxtest::TempRoot;

constexpr double kBinBpm = 0.01044189453125 * 60.0;

TEST(PulseSpectrum, TransformMatchesADirectDft) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  static double x[PULSE_FFT_IN];
  double norm = 0;
  for (double& v : x) {
    v = u(rng);
    norm += std::fabs(v);
  }
  static pulse_complex Y[PULSE_FFT];
  fft_8192(x, Y);
  for (int k = 0; k < PULSE_FFT; k += (k < 20 || k > PULSE_FFT - 20) ? 1 : 37) {
    long double re = 0, im = 0;
    for (int n = 0; n < PULSE_FFT_IN; ++n) {
      const long double a = -2.0L * M_PI * (static_cast<long double>(k) * n) / PULSE_FFT;
      re += x[n] * std::cos(a);
      im += x[n] * std::sin(a);
    }
    EXPECT_NEAR(Y[k].re, static_cast<double>(re), 1e-10 * norm) << k;
    EXPECT_NEAR(Y[k].im, static_cast<double>(im), 1e-10 * norm) << k;
  }
}

TEST(PulseSpectrum, FiltersAndMagnitude) {
  // Gains at zero frequency as the filters are designed: 0.99789 and 0.0135.
  double lo = 0, hi = 0;
  for (int i = 0; i < PULSE_TAPS; ++i) {
    lo += kPulseLowPass[i];
    hi += kPulseHighPass[i];
    EXPECT_EQ(kPulseLowPass[i], kPulseLowPass[100 - i]);
    EXPECT_EQ(kPulseHighPass[i], kPulseHighPass[100 - i]);
  }
  EXPECT_NEAR(lo, 0.99789, 5e-5);
  EXPECT_NEAR(hi, 0.0135, 5e-4);
  // "Same" convolution: an impulse gives the taps around it, cut at the edges.
  static double in[PULSE_WINDOW], out[PULSE_WINDOW];
  for (int j0 : {0, 30, 340, 679}) {
    std::fill(in, in + PULSE_WINDOW, 0.0);
    in[j0] = 1.0;
    fir_conv_same(in, kPulseLowPass, out);
    for (int i = 0; i < PULSE_WINDOW; ++i) {
      const int tap = i + 50 - j0;
      EXPECT_EQ(out[i], tap >= 0 && tap <= 100 ? kPulseLowPass[tap] : 0.0) << j0 << " " << i;
    }
  }
  // Magnitude against hypot.
  const pulse_complex cases[] = {{3, 4}, {-4, 3}, {5, 5}, {0, 0}, {1e-300, 2e-300}, {7, 0}};
  for (const pulse_complex& c : cases)
    EXPECT_NEAR(pulse_magnitude(c), std::hypot(c.re, c.im), 1e-15 * std::hypot(c.re, c.im)) << c.re << "," << c.im;
  EXPECT_TRUE(std::isnan(pulse_magnitude({1.0, NAN})));
}

TEST(PulseSpectrum, LocalPeaks) {
  static double M[PULSE_FFT / 2], values[PULSE_FFT / 2];
  static int32_t bins[PULSE_FFT / 2];
  std::fill(M, M + PULSE_FFT / 2, 0.0);
  M[0] = 9;                  // an edge is no peak
  M[10] = 5;                 // a peak
  M[20] = M[21] = 4;         // a plateau is none
  M[30] = 3;
  M[31] = 2;                 // a peak with a slope after it
  M[PULSE_FFT / 2 - 1] = 9;  // the other edge
  find_local_peaks(M, values, bins);
  EXPECT_EQ(bins[0], 10);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(bins[1], 30);
  EXPECT_EQ(bins[2], -1);
  EXPECT_EQ(values[2], 0);
}

std::vector<double> Window(const std::vector<int32_t>& x, int from) {
  return std::vector<double>(x.begin() + from, x.begin() + from + PULSE_WINDOW);
}

TEST(PulseSpectrum, EstimatesKnownRates) {
  for (double bpm : {60.0, 72.0, 90.0, 110.0}) {
    SCOPED_TRACE(bpm);
    const std::vector<int32_t> x = prxtest::PulseTrace(bpm, 1400);
    for (int from : {0, 300, 700}) {
      const std::vector<double> w = Window(x, from);
      const double bin = pulse_spectrum_estimate(w.data(), 0.0);
      EXPECT_NEAR(std::trunc(bin * kBinBpm), bpm, 2.0) << from;
      // Near a previous result the same fundamental is kept.
      const double again = pulse_spectrum_estimate(w.data(), bin + 10);
      EXPECT_EQ(again, bin);
      // Far from it, nothing qualifies: the previous bin comes back negated.
      EXPECT_EQ(pulse_spectrum_estimate(w.data(), bin + 60), -(bin + 60));
    }
  }
}

TEST(PulseSpectrum, HalfOfAPeakWhenNoHarmonicPairFits) {
  // Tones at bins 95 and 201: 201 is no second harmonic of 95 (outside 180..200), so only
  // the search around half of 201 qualifies; 100.5 rounds away from zero to 101.
  static double w[PULSE_WINDOW];
  for (int i = 0; i < PULSE_WINDOW; ++i)
    w[i] = 1000 + 100 * std::sin(2 * M_PI * 95 * i / PULSE_FFT) + 50 * std::sin(2 * M_PI * 201 * i / PULSE_FFT + 0.3);
  EXPECT_EQ(pulse_spectrum_estimate(w, 0.0), 101.0);
  EXPECT_EQ(pulse_spectrum_estimate(w, 100.0), 101.0);
  // With a previous bin of 60 neither 95 (stage 1) nor 201 (stage 2, 96..144) is in reach.
  EXPECT_EQ(pulse_spectrum_estimate(w, 60.0), -60.0);
}

TEST(PulseSpectrum, FlatOrSaturatedWindowIsSafe) {
  for (double level : {0.0, 20000.0, 131070.0}) {
    std::vector<double> w(PULSE_WINDOW, level);
    for (double prev : {0.0, 50.0, 3.0, 4090.0}) {
      const double r = pulse_spectrum_estimate(w.data(), prev);
      EXPECT_EQ(r, -prev) << level << " " << prev;
    }
  }
}

TEST(PulseTimeDomain, LagsAndRates) {
  struct Case {
    int period;  // samples per beat
    double result;
  };
  const Case cases[] = {{25, -1.0}, {26, 193.0}, {60, 83.0}, {100, 50.0}, {167, 30.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    std::memset(&g_pulse_td, 0, sizeof g_pulse_td);
    for (int n = 0; n < PULSE_TD_RING; ++n)
      g_pulse_td.ring[n] = static_cast<int32_t>(std::lround(50 * std::cos(2 * M_PI * n / c.period)));
    // The first accepted estimate fills the history, so the weighted mean is the estimate.
    const double expected = c.result < 0 ? -1.0 : std::trunc(5034.174757281553 / c.period);
    EXPECT_EQ(expected, c.result);
    EXPECT_EQ(pulse_td_estimate(), c.result);
    if (c.result > 0) {
      // The taper of the long lags pulls the peak of a slow pulse down by a lag or two.
      EXPECT_NEAR(pulse_td_find_peak(25, 167), c.period, 2);
    }
  }
  // Too little signal: no peak.
  std::memset(&g_pulse_td, 0, sizeof g_pulse_td);
  for (int n = 0; n < PULSE_TD_RING; ++n) g_pulse_td.ring[n] = (n % 40) < 20 ? 2 : -2;
  EXPECT_EQ(pulse_td_estimate(), -1.0);
  std::memset(&g_pulse_td, 0, sizeof g_pulse_td);
}

class PulseModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Activate();
    prx_reset_all();
    ASSERT_EQ(driver_find_input_device(), 0);
  }
  void TearDown() override {
    prx_set_companion_path(nullptr);
    prx_reset_all();
  }
  TempRoot root_;
};

TEST_F(PulseModeTest, SpectralRateFromTheWindowOnAndTimeDomainBefore) {
  for (double bpm : {60.0, 72.0, 90.0, 110.0}) {
    SCOPED_TRACE(bpm);
    prx_reset_all();
    const std::vector<int32_t> x = prxtest::PulseTrace(bpm, 1300);
    int estimates = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      pulse_func_process(x[i]);
      const int count = static_cast<int>(i) + 1;
      if (g_pulse.V == 0 && count % 83 == 0) ++estimates;
      if (i < 699) {
        EXPECT_EQ(g_pulse.V, 0) << i;
        // The time-domain estimate reads a little low on a pulse made at 85.54 samples/s;
        // the first two come from a ring still partly empty.
        if (estimates >= 3) {
          EXPECT_GE(g_pulse.rate, bpm - 4) << i;
          EXPECT_LE(g_pulse.rate, bpm + 3) << i;
        }
      } else {
        EXPECT_EQ(g_pulse.V, 1) << i;
        EXPECT_NEAR(g_pulse.rate, bpm, 2.0) << i;
      }
    }
  }
}

TEST_F(PulseModeTest, AfterThreeFailuresTheSearchDropsThePreviousBin) {
  // A rate that jumps beyond the reach of the previous bin: the searches fail and keep the
  // old rate until failures outnumber successes by three; the next search, free of the
  // previous bin, finds the new rate.
  std::vector<int32_t> x = prxtest::PulseTrace(60.0, 800);
  const std::vector<int32_t> fast = prxtest::PulseTrace(110.0, 1400, 60.0, 10.0, 11);
  x.insert(x.end(), fast.begin(), fast.end());
  bool sawFree = false, switched = false;
  for (size_t i = 0; i < x.size(); ++i) {
    const int32_t fBefore = g_pulse.F;
    const double rateBefore = g_pulse.rate;
    pulse_func_process(x[i]);
    if (g_pulse.W && g_pulse.B % PULSE_BLOCK == 0 && g_pulse.P > 20) {
      // A search ran on this sample.
      if (!switched && std::fabs(g_pulse.rate - 110.0) <= 2.0) {
        switched = true;
        sawFree = fBefore == 3;
        EXPECT_NEAR(rateBefore, 60.0, 2.0) << "the old rate held until then";
      }
    }
  }
  EXPECT_TRUE(switched);
  EXPECT_TRUE(sawFree) << "the new rate came from the search without the previous bin";
  EXPECT_NEAR(g_pulse.rate, 110.0, 2.0);
}

TEST_F(PulseModeTest, NoFingerThenAbsence) {
  // No finger from the start: rate 0 until 40 samples have passed, then -1.
  for (int i = 1; i <= 45; ++i) {
    pulse_func_process(3000);
    EXPECT_EQ(g_pulse.rate, i >= 40 ? -1.0 : 0.0) << i;
  }
  std::string rec = "3000 -100 0 \n";
  rec.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_res")), rec);
  // Exactly 10000 is no finger either.
  prx_reset_all();
  for (int i = 0; i < 30; ++i) pulse_func_process(10000);
  EXPECT_LT(g_pulse.P, 0);
}

TEST_F(PulseModeTest, CompanionCopyUnderTheFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another owner";
  const std::string dir = root_.Path() + "/data/data/com.example.pulse/files";
  prxtest::MakeDirs(dir);
  ASSERT_EQ(::chown(dir.c_str(), 1234, 2345), 0);
  prx_set_companion_path("/data/data/com.example.pulse/files/pulse_res");
  ASSERT_EQ(pulse_write_result(40000, 7200, 0), 0);
  std::string rec = "40000 7200 0 \n";
  rec.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(dir + "/pulse_res"), rec);
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/pulse_res").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_res")), rec);

  // A link planted by the application: its target stays as it was, our own files go on.
  const std::string victim = root_.Path() + "/victim";
  prxtest::WriteFile(victim, "victim\n", 0600);
  ::unlink((dir + "/pulse_res").c_str());
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/pulse_res").c_str()), 0);
  EXPECT_EQ(pulse_write_result(1, 6000, 0), 0);
  EXPECT_EQ(prxtest::ReadFile(victim), "victim\n");
  rec = "1 6000 0 \n";
  rec.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_res")), rec);
  // The folder itself replaced by a link.
  const std::string elsewhere = root_.Path() + "/elsewhere";
  prxtest::MakeDirs(elsewhere);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
  EXPECT_EQ(pulse_write_result(2, 6000, 0), 0);
  EXPECT_FALSE(prxtest::Exists(elsewhere + "/pulse_res"));
}

TEST(PulseDaemon, ForkedRunPublishesRateAbsenceAndExitRecord) {
  TempRoot root;
  const std::vector<int32_t> x = prxtest::PulseTrace(72.0, 1000);
  std::string lines;
  for (int32_t v : x) lines += std::to_string(v / 2) + "," + std::to_string(v - v / 2) + ",0\n";
  for (int i = 0; i < 45; ++i) lines += "0,0,0\n";
  prxtest::WriteFile(root.Driver() + "samples", lines);
  prxtest::WriteFile(root.Driver() + "on_end", "persist.service.prx.pulse\n");
  prxtest::WriteFile(root.Prop("persist.service.prx.pulse"), "1");
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-pulse"});
  ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;

  // The log: one NUL, then a 20-byte record every fifth sample.
  const std::string log = prxtest::ReadFile(root.Misc("pulse_log"));
  ASSERT_GT(log.size(), 1u);
  const size_t records = (log.size() - 1) / 20;
  ASSERT_GE(records, (x.size() + 45) / 5);
  for (size_t r = 0; r < (x.size() + 45) / 5; ++r) {
    const std::string rec = log.substr(1 + 20 * r, 20);
    int sum = 0, rate100 = 0, zero = -1;
    ASSERT_EQ(std::sscanf(rec.c_str(), "%d %d %d", &sum, &rate100, &zero), 3) << r;
    const size_t sample = 5 * (r + 1) - 1;
    EXPECT_EQ(sum, sample < x.size() ? x[sample] : 0) << r;
    EXPECT_EQ(zero, 0);
    if (sample >= 699 && sample < x.size()) {
      EXPECT_NEAR(rate100, 7200, 200) << r;
    }
    if (sample >= x.size() + 39) {
      EXPECT_EQ(rate100, -100) << r;
    }
  }
  std::string off = "0 -100 0 \n";
  off.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root.Misc("pulse_res")), off);
  EXPECT_EQ(prxtest::ModeOf(root.Misc("pulse_res")), 0644u);
  EXPECT_EQ(prxtest::ModeOf(root.Misc("pulse_log")), 0640u);
  EXPECT_NE(run.out.find("diff_time_us,ps,pulse,lastValue,CanPosition"), std::string::npos);
}

}  // namespace
