// Tilt mode: the angle of the channels' balance against a float reference, the scale file,
// records of negative differences, the degenerate balances, and a forked "-tilt" run.
#include <cmath>

#include "prx_fixture.h"

namespace {

using prxtest::TempRoot;

std::string Record(const std::string& text) {
  std::string r = text;
  if (r.size() < 20) r.resize(20, '\0');
  else r.push_back('\0');
  return r;
}

// Three times the arcsine of (m - dx) / (m + dx), as the angle is defined.
double Reference(int dx, int dy, double k) {
  const double m = std::trunc(dy * k);
  if (dx == 0 && m == 0) return 0.0;
  double q = (m - dx) / (m + dx);
  if (std::isinf(q) || q > 1) q = q > 0 ? 1 : -1;
  if (q < -1) q = -1;
  return 3.0 * std::asin(q);
}

class TiltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Activate();
    prx_reset_all();
  }
  void TearDown() override {
    prx_reset_all();
  }
  void Feed(int d0, int d1) {
    const int32_t s[3] = {d0, d1, 0};
    tilt_func_process(s);
  }
  TempRoot root_;
};

TEST_F(TiltTest, BalancedStartThenATiltAveragedOverTwelve) {
  for (int32_t scale : {1000, 2000, 500}) {
    SCOPED_TRACE(scale);
    prx_reset_all();
    ::unlink(root_.Misc("tilt_para").c_str());
    if (scale != 1000) prxtest::WriteFile(root_.Misc("tilt_para"), std::to_string(scale) + "\n");
    const double k = scale / 1000.0;
    std::vector<double> history(12, 0.0);
    auto expectRecord = [&](int dx, int dy) {
      history.erase(history.begin());
      history.push_back(Reference(dx, dy, k));
      double sum = 0;
      for (double h : history) sum += h;
      const int angle = static_cast<int>(std::trunc(sum / 12 * 1000.0));
      EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")),
                Record(std::to_string(dx) + " " + std::to_string(dy) + " " + std::to_string(angle) + "\n"));
    };
    Feed(1000, 1000);  // fixes the baselines 10 below: dx = dy = 10
    expectRecord(10, 10);
    for (int i = 0; i < 12; ++i) {
      Feed(1000, 1020);
      expectRecord(10, 30);
    }
    if (scale == 1000) {
      EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), Record("10 30 1570\n"));
    }
  }
}

TEST_F(TiltTest, NegativeAndDegenerateBalances) {
  Feed(1000, 1000);
  // Both channels below their baselines: the differences print as 32-bit unsigned values
  // and the longer record is written whole.
  Feed(980, 980);
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), Record("4294967286 4294967286 0\n"));
  // dx = m = 0: balanced, not 0/0.
  Feed(990, 990);
  double angle = g_tilt.history[11];
  EXPECT_EQ(angle, 0.0);
  // s = 0 with dx > 0: the ratio is clamped to -1.
  Feed(1000, 980);
  EXPECT_DOUBLE_EQ(g_tilt.history[11], -1.5 * M_PI);
  // s = 0 with dx < 0: clamped to 1.
  Feed(980, 1000);
  EXPECT_DOUBLE_EQ(g_tilt.history[11], 1.5 * M_PI);
  for (double h : g_tilt.history) EXPECT_FALSE(std::isnan(h));
  // Extreme scale and channels: no overflow in the product or the sum.
  prxtest::WriteFile(root_.Misc("tilt_para"), "100000\n");
  Feed(99999, 99999);
  EXPECT_FALSE(std::isnan(g_tilt.history[11]));
  EXPECT_EQ(g_tilt.scale, 100000);
  prxtest::WriteFile(root_.Misc("tilt_para"), "junk\n");
  Feed(99999, 99999);
  EXPECT_EQ(g_tilt.scale, 100000) << "an unreadable file keeps the last scale";
}

TEST(TiltDaemon, ForkedRunLogsTheAngleAndPublishesTheOffRecord) {
  TempRoot root;
  std::string lines = "1000,1000,0\n";
  for (int i = 0; i < 12; ++i) lines += "1000,1020,0\n";
  prxtest::WriteFile(root.Driver() + "samples", lines);
  prxtest::WriteFile(root.Driver() + "on_end", "persist.service.prx.tilt\n");
  prxtest::WriteFile(root.Prop("persist.service.prx.tilt"), "1");
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-tilt", "-clog"});
  ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;
  EXPECT_NE(run.out.find(",    10,    30,   1.571\n"), std::string::npos) << run.out;
  EXPECT_EQ(prxtest::ReadFile(root.Misc("tilt_res")), Record("0 0 0\n"));
  EXPECT_EQ(prxtest::ModeOf(root.Misc("tilt_res")), 0644u);
  EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")),
            (std::vector<std::string>{"31 20 33 34 00", "30 20 31 0a 00", "30 20 30 0a 00", "31 20 30 0a 00"}));
}

}  // namespace
