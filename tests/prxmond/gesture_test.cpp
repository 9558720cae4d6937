// Gesture recognition: the traces of swipes, holds and quiet stretches through the state
// machine, the correlation's lag against a known shift, and the angle and direction rules.
#include <cmath>
#include <map>

#include "gesture_traces.h"
#include "prx_fixture.h"

namespace {

using prxtest::Trace;

struct Result {
  std::map<int, int32_t> codes;  // sample index -> non-zero code
  std::map<int, int32_t> lags;   // sample index -> best lag of the first pair at that code
  std::map<int, int64_t> maxima;
};

Result RunMachine(const Trace& trace) {
  prx_gesture_reset();
  ges_context_init(&g_ges);
  g_ges.table_set = 1;
  Result r;
  for (size_t i = 0; i < trace.size(); ++i) {
    int32_t code = ges_step(&g_ges, trace[i].first, trace[i].second, 0, 0);
    if (code) {
      r.codes[static_cast<int>(i)] = code;
      r.lags[static_cast<int>(i)] = g_ges.best_lag[0];
      r.maxima[static_cast<int>(i)] = g_ges.max[0];
    }
  }
  return r;
}

TEST(GestureMachine, TracesGiveTheirCodes) {
  struct Case {
    const char* name;
    Trace trace;
    std::map<int, int32_t> codes;
    int lagAtCode;       // best lag minus 132 at the first code 1 or 2, or 0 when none
    int64_t maxAtCode;   // -1: not checked
  };
  std::vector<Case> cases;
  {
    Case c{"swipe, first channel leads", {}, {{53, 1}}, 99, 3798432};
    prxtest::AddQuiet(&c.trace, 40);
    prxtest::AddSwipe(&c.trace, true);
    prxtest::AddQuiet(&c.trace, 40);
    cases.push_back(c);
  }
  {
    Case c{"swipe, second channel leads", {}, {{53, 2}}, -105, -1};
    prxtest::AddQuiet(&c.trace, 40);
    prxtest::AddSwipe(&c.trace, false);
    prxtest::AddQuiet(&c.trace, 40);
    cases.push_back(c);
  }
  {
    // Large amounts whose products pass 32 bits: still the lag of the small swipe.
    Case c{"large swipe on a high baseline", {}, {{53, 1}}, 99, -1};
    prxtest::AddQuiet(&c.trace, 40, 2000, 1000);
    prxtest::AddSwipe(&c.trace, true, 3000, 2000, 1000);
    prxtest::AddQuiet(&c.trace, 40, 2000, 1000);
    cases.push_back(c);
  }
  {
    // Held for 40 samples: no direction; the hold ends with code 4 once both trackers have
    // been stable for 8 samples.
    Case c{"hand held over both channels", {}, {{80 + 26, 4}}, 0, -1};
    prxtest::AddQuiet(&c.trace, 40);
    prxtest::AddPresence(&c.trace, 40);
    prxtest::AddQuiet(&c.trace, 60);
    cases.push_back(c);
  }
  {
    Case c{"quiet only", {}, {}, 0, -1};
    prxtest::AddQuiet(&c.trace, 200);
    cases.push_back(c);
  }
  {
    // Both directions in one run: the machine returns to idle between them.
    Case c{"two swipes", {}, {{53, 1}, {53 + 53, 2}}, 99, -1};
    prxtest::AddQuiet(&c.trace, 40);
    prxtest::AddSwipe(&c.trace, true);
    prxtest::AddQuiet(&c.trace, 40);
    prxtest::AddSwipe(&c.trace, false);
    prxtest::AddQuiet(&c.trace, 40);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunMachine(c.trace);
    EXPECT_EQ(r.codes, c.codes);
    if (!c.codes.empty() && c.lagAtCode != 0) {
      const int first = c.codes.begin()->first;
      EXPECT_EQ(r.lags[first] - GES_LAG0, c.lagAtCode);
      if (c.maxAtCode >= 0) {
        EXPECT_EQ(r.maxima[first], c.maxAtCode);
      }
    }
  }
}

TEST(GestureMachine, FirstStepSetsBaselinesAndQuietSamplesFillTheRings) {
  prx_gesture_reset();
  ges_context_init(&g_ges);
  g_ges.table_set = 1;
  EXPECT_EQ(ges_step(&g_ges, 200, 100, 0, 0), 0);
  EXPECT_EQ(g_ges.ring_index, 0) << "the first sample enters no ring";
  EXPECT_EQ(g_ges.a.base_x, 200);
  EXPECT_EQ(g_ges.a.base_y, 300);
  EXPECT_EQ(g_ges.a.state, 1);
  EXPECT_EQ(g_ges.S, 1);
  // A quiet sample adds 33 entries, all at zero amount above the baseline.
  EXPECT_EQ(ges_step(&g_ges, 203, 101, 0, 0), 0);
  EXPECT_EQ(g_ges.ring_index, 33);
  for (int k = 0; k < 33; ++k) EXPECT_EQ(g_ges.ring[0][k], 0);
  // 28 rings' worth later the index has wrapped (924 = 28 samples of 33 entries).
  for (int i = 0; i < 28; ++i) ges_step(&g_ges, 200, 100, 0, 0);
  EXPECT_EQ(g_ges.ring_index, 33);
}

TEST(GestureMachine, SaturatedSamplesNeitherAdvanceNorLog) {
  prxtest::TempRoot root;
  root.Activate();
  prx_reset_all();
  g_prx.csv = 1;
  ASSERT_EQ(driver_find_input_device(), 0);
  Trace t;
  prxtest::AddQuiet(&t, 40);
  prxtest::AddSwipe(&t, true);
  prxtest::AddQuiet(&t, 40);
  Trace withGaps;
  for (size_t i = 0; i < t.size(); ++i) {
    withGaps.push_back(t[i]);
    if (i % 7 == 3) withGaps.push_back({65535, 65535});
  }
  ges_context_init(&g_ges);
  g_ges.table_set = 1;
  std::vector<int32_t> codes;
  std::string out;
  {
    prxtest::StdoutCapture cap;
    for (auto& s : withGaps) {
      const int32_t sample[3] = {s.first, s.second, 0};
      int32_t code = gesture_func_process(sample);
      if (s.first == 65535) {
        EXPECT_EQ(code, 0);
      } else {
        codes.push_back(code);
      }
    }
    out = cap.Text();
  }
  std::vector<int32_t> expected(t.size(), 0);
  expected[53] = 1;
  EXPECT_EQ(codes, expected);
  int csv = 0;
  for (auto& line : prxtest::Lines(out)) csv += line.rfind("000000,", 0) == 0;
  EXPECT_EQ(csv, static_cast<int>(t.size())) << out;
  EXPECT_EQ(prxtest::CountOf(out, ",AAAA"), 1);
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "codes.log"), "31 0a 00 00 00 00 00 00 00 00\n");
  prx_reset_all();
}

// A bump in the first ring and the same bump shifted in the second: the best lag is the
// shift. Each lag's sum is averaged over its own term count, which pulls a wide bump's peak
// by a lag or two; a narrow bump keeps it within one.
TEST(GestureCorrelation, KnownShiftIsRecovered) {
  for (int shift : {-120, -37, -1, 0, 1, 45, 99, 128}) {
    SCOPED_TRACE(shift);
    prx_gesture_reset();
    ges_context_init(&g_ges);
    g_ges.K = 28;
    g_ges.ring_index = 500;
    auto bump = [](int pos) {
      const double d = (pos - 300) / 6.0;
      return static_cast<int32_t>(std::lround(1000.0 * std::exp(-d * d)));
    };
    // Walking back from the newest entry, position p of the first ring sits at slot
    // index - 1 - p; the second ring holds the same pattern p - shift entries back.
    for (int p = 0; p < GES_RING; ++p) {
      const int slot = ((g_ges.ring_index - 1 - p) % GES_RING + GES_RING) % GES_RING;
      g_ges.ring[0][slot] = bump(p);
      g_ges.ring[1][slot] = bump(p + shift);
    }
    ges_cross_correlate(&g_ges, 0);
    EXPECT_NEAR(g_ges.best_lag[0] - GES_LAG0, shift, 1);
    EXPECT_EQ(g_ges.best_lag[1], GES_LAG0) << "the second pair is not correlated";
  }
}

TEST(GestureAngles, MatchTheArctangentWithinOneTableStep) {
  // Exact at the table's own ratios.
  for (int i = 0; i <= 20; ++i) {
    const int expected = static_cast<int>(std::floor(std::atan(i / 20.0) * 1024.0 / M_PI + 0.5));
    EXPECT_EQ(atan2_int(i, 20), expected) << i;
    EXPECT_EQ(atan2_int(20, i) , 512 - expected) << i;
  }
  // Everywhere else within one step of the table (16 units), in every quadrant.
  for (int y = -132; y <= 132; y += 11) {
    for (int x = -132; x <= 132; x += 7) {
      if (x == 0 && y == 0) continue;
      const double ref = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 1024.0 / M_PI;
      double diff = atan2_int(y, x) - ref;
      if (diff > 1024) diff -= 2048;
      if (diff < -1024) diff += 2048;
      EXPECT_LE(std::fabs(diff), 16.5) << y << "," << x;
    }
  }
  EXPECT_EQ(atan2_int(5, 0), 512);
  EXPECT_EQ(atan2_int(-5, 0), -512);
}

TEST(GestureDirection, TableSetsAndThresholds) {
  struct Case {
    int32_t set;
    int64_t max0;
    int32_t lag0, lag1;  // relative to zero lag
    int32_t code;
  };
  const Case cases[] = {
      {1, 999, 50, 0, 0},      // too weak a correlation
      {1, 1000, 0, 0, 4},      // both lags zero: a hold
      {1, 1000, 99, 0, 1},     {1, 1000, -105, 0, 2},  {1, 1000, 3, 100, 1},   {1, 1000, -3, 100, 2},
      {2, 5000, 0, 40, 16},    {2, 5000, 0, -40, 8},   {3, 5000, 40, 0, 1},    {3, 5000, 0, 40, 16},
      {3, 5000, -40, 0, 2},    {3, 5000, 0, -40, 8},   {7, 5000, 40, 40, 17},  {7, 5000, -40, 40, 18},
      {7, 5000, -40, -40, 10}, {7, 5000, 40, -40, 9},  {0, 5000, 40, 40, 0},
  };
  for (const Case& c : cases) {
    ges_context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.table_set = c.set;
    ctx.max[0] = c.max0;
    ctx.best_lag[0] = GES_LAG0 + c.lag0;
    ctx.best_lag[1] = GES_LAG0 + c.lag1;
    EXPECT_EQ(ges_direction(&ctx), c.code) << "set " << c.set << " lags " << c.lag0 << "," << c.lag1;
  }
}

TEST(GestureTracker, BaselineAndStateRules) {
  // Settling: rises by an eighth (at least 1), falls by half (at least 1).
  struct Step {
    int32_t base, input, expectedBase;
  };
  const Step settling[] = {{100, 180, 110}, {100, 101, 101}, {100, 107, 101}, {100, 20, 60},
                           {100, 99, 99},   {100, 97, 99},   {100, 100, 100}};
  for (const Step& s : settling) {
    ges_tracker t;
    std::memset(&t, 0, sizeof t);
    t.state = 1;
    t.base_x = t.base_y = s.base;
    ges_tracker_update_baseline(&t, s.input, s.input);
    EXPECT_EQ(t.base_x, s.expectedBase) << s.base << " -> " << s.input;
    EXPECT_EQ(t.delta_x, s.input - s.base);
  }
  // Stable: one count per 32 samples off the baseline.
  ges_tracker t;
  std::memset(&t, 0, sizeof t);
  t.state = 2;
  t.base_x = t.base_y = 100;
  for (int i = 0; i < 31; ++i) ges_tracker_update_baseline(&t, 140, 60);
  EXPECT_EQ(t.base_x, 100);
  ges_tracker_update_baseline(&t, 140, 60);
  EXPECT_EQ(t.base_x, 101);
  EXPECT_EQ(t.base_y, 99);

  // New -> settling -> stable after 16 quiet samples -> settling after 32 far ones.
  std::memset(&t, 0, sizeof t);
  EXPECT_EQ(ges_tracker_step(&t, 500, 500), 1);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(ges_tracker_step(&t, 505, 495), 1) << i;
  EXPECT_EQ(ges_tracker_step(&t, 505, 495), 2);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(ges_tracker_step(&t, 900, 900), 2) << i;
  EXPECT_EQ(ges_tracker_step(&t, 900, 900), 1);
  // A sample far on one axis only keeps a stable tracker stable.
  std::memset(&t, 0, sizeof t);
  t.state = 2;
  t.counter = 32;
  t.base_x = t.base_y = 100;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ges_tracker_step(&t, 900, 100), 2);
}

TEST(GestureInterpolation, TruncatesTowardZero) {
  for (int y0 : {-70, -3, 0, 5, 1000}) {
    for (int y1 : {-50, 0, 7, 66, 65535}) {
      for (int x = 0; x <= 33; ++x) {
        const double ref = (static_cast<double>(x) * y1 + static_cast<double>(33 - x) * y0) / 33.0;
        const int32_t expected = y0 == y1 ? y0 : static_cast<int32_t>(std::trunc(ref));
        EXPECT_EQ(lerp_int(0, 33, y0, y1, x), expected) << y0 << " " << y1 << " " << x;
      }
    }
  }
}

}  // namespace
