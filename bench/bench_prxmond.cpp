// The proximity daemon's hot steps. Gesture: an ordinary sample (33 ring entries per channel)
// and the sample that ends a swipe and runs the 265-lag correlation (budget 1 ms, inside the
// 6.67 ms sampling period). Pulse: one spectral estimate of the 680-sample window (budget
// 2 ms, once per 85 samples). No other library has an equivalent to compare.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gesture_traces.h"
#include "pulse_traces.h"
#include "prxmond_internal.h"

namespace {

// The context just before trace sample `at`, and that sample.
ges_context ContextBefore(const prxtest::Trace& t, size_t at) {
  prx_gesture_reset();
  ges_context_init(&g_ges);
  g_ges.table_set = 1;
  for (size_t i = 0; i < at; ++i) ges_step(&g_ges, t[i].first, t[i].second, 0, 0);
  return g_ges;
}

prxtest::Trace SwipeTrace() {
  prxtest::Trace t;
  prxtest::AddQuiet(&t, 40);
  prxtest::AddSwipe(&t, true);
  prxtest::AddQuiet(&t, 40);
  return t;
}

void BM_GestureStepCorrelated(benchmark::State& state) {
  const prxtest::Trace t = SwipeTrace();
  const size_t at = 53;  // first quiet sample after the swipe
  static ges_context start;
  start = ContextBefore(t, at);
  static ges_context work;
  int32_t code = 0;
  for (auto _ : state) {
    std::memcpy(&work, &start, sizeof work);
    code = ges_step(&work, t[at].first, t[at].second, 0, 0);
    benchmark::DoNotOptimize(code);
  }
  if (code != 1) state.SkipWithError("the swipe was not recognised");
}
BENCHMARK(BM_GestureStepCorrelated)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GestureStepPlain(benchmark::State& state) {
  const prxtest::Trace t = SwipeTrace();
  static ges_context start;
  start = ContextBefore(t, 45);  // inside the swipe: rings filled with interpolation
  static ges_context work;
  for (auto _ : state) {
    std::memcpy(&work, &start, sizeof work);
    benchmark::DoNotOptimize(ges_step(&work, t[45].first, t[45].second, 0, 0));
  }
}
BENCHMARK(BM_GestureStepPlain)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PulseSpectrumEstimate(benchmark::State& state) {
  const std::vector<int32_t> x = prxtest::PulseTrace(72.0, 700);
  static double window[PULSE_WINDOW];
  for (int i = 0; i < PULSE_WINDOW; ++i) window[i] = x[static_cast<size_t>(i)];
  double bin = 0;
  for (auto _ : state) {
    bin = pulse_spectrum_estimate(window, 0.0);
    benchmark::DoNotOptimize(bin);
  }
  if (bin <= 0) state.SkipWithError("no fundamental found");
}
BENCHMARK(BM_PulseSpectrumEstimate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
