// The daemon core in-process: pacing on a fake clock, the property poll counter, the pid
// file text, and which processes the duplicate check may signal (on a modelled /proc).
#include <sys/stat.h>

#include "prx_fixture.h"

namespace {

// ---- fake clock: the mode step costs a fixed time, a sleep advances by what it asks ----

int64_t g_nowNs = 0;
std::vector<int64_t> g_sleeps;

int FakeNow(struct timespec* ts) {
  ts->tv_sec = static_cast<time_t>(g_nowNs / 1000000000LL);
  ts->tv_nsec = static_cast<long>(g_nowNs % 1000000000LL);
  return 0;
}

int FakeSleep(const struct timespec* req) {
  const int64_t ns = static_cast<int64_t>(req->tv_sec) * 1000000000LL + req->tv_nsec;
  g_sleeps.push_back(ns);
  g_nowNs += ns;
  return 0;
}

// One loop of the daemon's pacing: step cost, then the timer, then the sleep it asks for.
// Returns the sleep of each iteration (0 for none) and the CSV time column seen by each step.
void Pace(int32_t mode, int64_t stepNs, int iterations, std::vector<int64_t>* sleeps, std::vector<uint32_t>* column) {
  prx_reset_all();
  g_prx.csv = 2;
  g_prx.mode = mode;
  g_prx_clock.now = FakeNow;
  g_prx_clock.sleep = FakeSleep;
  g_nowNs = 5000000000LL;
  {
    prxtest::StdoutCapture quiet;  // the pulse header
    loop_timer_init(mode);
  }
  for (int i = 0; i < iterations; ++i) {
    column->push_back(g_loop_timer.time_column_us);
    g_nowNs += stepNs;
    struct timespec req;
    g_sleeps.clear();
    if (loop_timer_next(&req) != -1) FakeSleep(&req);
    sleeps->push_back(g_sleeps.empty() ? 0 : g_sleeps[0]);
  }
  prx_clock_use_default();
  prx_reset_all();
}

TEST(DaemonPacing, ThePreviousSleepCountsInTheMeasuredTime) {
  struct Case {
    int32_t mode;
    int64_t period, compensation;
  };
  const Case modes[] = {{PRX_MODE_GESTURE, 6665123, 2000000},
                        {PRX_MODE_TILT, 5924554, 1000000},
                        {PRX_MODE_PULSE, 11849109, 11849109}};
  for (const Case& m : modes) {
    const int64_t target = m.period - m.compensation;
    for (int64_t step : {int64_t{0}, int64_t{1000000}, int64_t{3000000}, int64_t{7000000}}) {
      SCOPED_TRACE(std::to_string(m.mode) + " step " + std::to_string(step));
      std::vector<int64_t> sleeps;
      std::vector<uint32_t> column;
      Pace(m.mode, step, 12, &sleeps, &column);
      // First call: no sleep. Afterwards an iteration measures its own step plus the sleep
      // before it: the sleep fills one interval up to the target, the next measures the
      // target (or more) and does not sleep.
      std::vector<int64_t> expected(12, 0);
      for (int i = 1; i < 12; i += 2) expected[i] = step < target ? target - step : 0;
      EXPECT_EQ(sleeps, expected);
      // The time column shows the interval measured two calls earlier, from the fourth line.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(column[i], 0u) << i;
      for (int i = 3; i < 12; ++i) {
        const int64_t measured = step + expected[i - 3];  // what call i - 2 measured
        // A zero interval leaves the column as it was.
        const uint32_t want = measured != 0 ? static_cast<uint32_t>(measured / 1000) : column[i - 1];
        EXPECT_EQ(column[i], want) << i;
      }
    }
  }
  // Gesture mode with a blocking read of one period: 150 iterations per second.
  std::vector<int64_t> sleeps;
  std::vector<uint32_t> column;
  Pace(PRX_MODE_GESTURE, 6665123, 20, &sleeps, &column);
  for (int64_t s : sleeps) EXPECT_EQ(s, 0);
}

TEST(DaemonPacing, ABackwardClockNeverAsksForALongSleep) {
  prx_reset_all();
  g_prx_clock.now = FakeNow;
  loop_timer_init(PRX_MODE_GESTURE);
  struct timespec req;
  g_nowNs = 9000000000LL;
  EXPECT_EQ(loop_timer_next(&req), -1);
  g_nowNs -= 3000000000LL;
  ASSERT_EQ(loop_timer_next(&req), 0);
  EXPECT_EQ(req.tv_sec, 0);
  EXPECT_LE(req.tv_nsec, 6665123 - 2000000);
  prx_clock_use_default();
  prx_reset_all();
}

TEST(DaemonProperty, PollCounterReadsEveryTenthTestAndTwiceAtTheWrap) {
  prxtest::TempRoot root;  // no mode property: every read fails and stops the loop
  root.Activate();
  ::unlink(root.Prop("persist.service.prx.gesture").c_str());
  prx_reset_all();
  struct Case {
    int32_t start;
    std::vector<int> results;
  };
  const Case cases[] = {
      {0, {1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, 1}},
      {59998, {1, -1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1}},  // 59999, 60000, then 30
  };
  for (const Case& c : cases) {
    g_prx.poll_counter = c.start;
    std::vector<int> got;
    prxtest::StdoutCapture cap;
    for (size_t i = 0; i < c.results.size(); ++i) got.push_back(check_mode_property());
    EXPECT_EQ(got, c.results) << c.start;
  }
  // The switch's values.
  struct Value {
    const char* text;
    int result;
  };
  const Value values[] = {{"1", 1}, {"0", 0}, {"00", 0}, {"true", 1}, {"", -1}, {nullptr, -1}};
  for (const Value& v : values) {
    ::unlink(root.Prop("persist.service.prx.gesture").c_str());
    if (v.text) prxtest::WriteFile(root.Prop("persist.service.prx.gesture"), v.text);
    prxtest::StdoutCapture cap;
    EXPECT_EQ(read_switch_property("persist.service.prx.gesture"), v.result) << (v.text ? v.text : "(absent)");
    EXPECT_EQ(cap.Text(), v.result < 0 ? "property_get failed\n" : "");
  }
  prx_reset_all();
}

TEST(DaemonPidFile, StrictText) {
  struct Case {
    std::string text;
    bool ok;
    pid_t pid;
  };
  const Case cases[] = {
      {std::string("1234\n") + std::string(5, '\0'), true, 1234},
      {"77\n", true, 77},
      {std::string("123456789\n"), true, 123456789},
      {"1234", false, 0},
      {"12 34\n", false, 0},
      {"-5\n", false, 0},
      {"+5\n", false, 0},
      {"\n", false, 0},
      {std::string("12\n") + "x", false, 0},
      {"99999999999\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    pid_t pid = 0;
    EXPECT_EQ(prx_parse_pid_text(c.text.data(), c.text.size(), &pid), c.ok) << prxtest::Hex(c.text);
    if (c.ok) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// ---- a modelled process table ----

struct Signal {
  pid_t pid;
  int sig;
};
std::vector<Signal> g_signals;
std::string g_proc;
std::map<pid_t, int> g_diesAfter;  // the process becomes a zombie after this many SIGHUPs
std::map<pid_t, int> g_reuseAfter;  // the pid gets a new start time after this many

void WriteProc(pid_t pid, const std::string& cmdline, const std::string& exe, long uid, char state,
               unsigned long long start) {
  const std::string dir = g_proc + "/" + (pid == 0 ? std::string("self") : std::to_string(pid));
  prxtest::MakeDirs(dir);
  prxtest::WriteFile(dir + "/cmdline", cmdline);
  ::unlink((dir + "/exe").c_str());
  ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
  prxtest::WriteFile(dir + "/status", "Name:\tx\nState:\tS\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
  std::string stat = std::to_string(pid) + " (odd ) name) " + state;
  for (int f = 4; f < 22; ++f) stat += " " + std::to_string(f);
  stat += " " + std::to_string(start) + " 23 24\n";
  prxtest::WriteFile(dir + "/stat", stat);
}

int FakeSend(pid_t pid, int sig) {
  g_signals.push_back({pid, sig});
  int hups = 0;
  for (auto& s : g_signals) hups += s.pid == pid && s.sig == SIGHUP;
  const std::string dir = g_proc + "/" + std::to_string(pid);
  std::string stat = prxtest::ReadFile(dir + "/stat");
  auto dies = g_diesAfter.find(pid);
  if (dies != g_diesAfter.end() && hups >= dies->second) {
    size_t p = stat.rfind(')');
    stat[p + 2] = 'Z';
    prxtest::WriteFile(dir + "/stat", stat);
  }
  auto reuse = g_reuseAfter.find(pid);
  if (reuse != g_reuseAfter.end() && hups >= reuse->second) {
    std::string cmd = prxtest::ReadFile(dir + "/cmdline");
    WriteProc(pid, cmd, "/system/bin/prxmond", static_cast<long>(geteuid()), 'S', 999999);
  }
  return 0;
}

int NoPause(int) { return 0; }

TEST(DaemonDuplicate, OnlyAnotherLiveInstanceOfOursIsSignalled) {
  prxtest::TempRoot root;
  g_proc = root.Path() + "/proc";
  const long me = static_cast<long>(geteuid());
  const std::string prog = std::string("/system/bin/prxmond") + '\0' + "-clog" + '\0';
  WriteProc(0, prog, "/system/bin/prxmond", me, 'R', 100);  // self
  WriteProc(getpid(), prog, "/system/bin/prxmond", me, 'R', 100);
  WriteProc(500, std::string("/system/bin/other") + '\0', "/system/bin/other", me, 'S', 200);
  WriteProc(501, prog, "/system/bin/prxmond", me, 'S', 300);  // dies after 3 SIGHUPs
  WriteProc(502, prog, "/system/bin/prxmond", me, 'S', 400);  // survives them all
  WriteProc(503, prog, "/system/bin/prxmond", me, 'Z', 500);  // a zombie
  WriteProc(504, prog, "/system/bin/prxmond", me + 1000, 'S', 600);  // another user
  WriteProc(505, std::string("prxmond") + '\0', "/data/local/tmp/prxmond", me, 'S', 700);  // another file
  WriteProc(506, prog, "/system/bin/prxmond", me, 'S', 800);  // pid reused after 2 SIGHUPs
  WriteProc(507, std::string("/vendor/bin/prxmond") + '\0', "/system/bin/prxmond", me, 'S', 900);
  g_diesAfter = {{501, 3}};
  g_reuseAfter = {{506, 2}};

  struct Case {
    std::string fileText;
    int hups;
    bool killed;
  };
  const Case cases[] = {
      {std::to_string(getpid()) + "\n", 0, false},
      {"500\n", 0, false},
      {"501\n", 3, false},
      {"502\n", 101, true},
      {"503\n", 0, false},
      {"504\n", 0, false},
      {"505\n", 0, false},
      {"506\n", 2, false},
      {"507\n", 3, false},  // same last component, same executable: ours, dies after 3
      {"1\n", 0, false},
      {"0\n", 0, false},
      {"garbage", 0, false},
      {"9999\n", 0, false},  // no such process
  };
  g_diesAfter[507] = 3;
  root.Activate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileText);
    prx_reset_all();
    std::strcpy(g_prx_proc.proc_root, g_proc.c_str());
    g_prx_proc.send_signal = FakeSend;
    g_prx_proc.pause_ms = NoPause;
    g_signals.clear();
    prxtest::WriteFile(root.Misc(".prxmond_pid"), c.fileText);
    {
      prxtest::StdoutCapture cap;
      daemon_chk_dup_func();
    }
    int hups = 0, kills = 0;
    for (auto& s : g_signals) {
      hups += s.sig == SIGHUP;
      kills += s.sig == SIGKILL;
    }
    EXPECT_EQ(hups, c.hups);
    EXPECT_EQ(kills, c.killed ? 1 : 0);
    // Reset the processes that the signals changed.
    WriteProc(501, prog, "/system/bin/prxmond", me, 'S', 300);
    WriteProc(506, prog, "/system/bin/prxmond", me, 'S', 800);
    WriteProc(507, std::string("/vendor/bin/prxmond") + '\0', "/system/bin/prxmond", me, 'S', 900);
  }

  // A pid file that is not ours names nothing we may signal.
  for (const char* how : {"symlink", "foreign"}) {
    if (std::strcmp(how, "foreign") == 0 && geteuid() != 0) continue;
    SCOPED_TRACE(how);
    const std::string pidFile = root.Misc(".prxmond_pid");
    ::unlink(pidFile.c_str());
    if (std::strcmp(how, "symlink") == 0) {
      prxtest::WriteFile(root.Path() + "/elsewhere", "502\n");
      ASSERT_EQ(::symlink((root.Path() + "/elsewhere").c_str(), pidFile.c_str()), 0);
    } else {
      prxtest::WriteFile(pidFile, "502\n");
      ASSERT_EQ(::chown(pidFile.c_str(), 1234, 1234), 0);
    }
    g_signals.clear();
    prxtest::StdoutCapture cap;
    daemon_chk_dup_func();
    EXPECT_TRUE(g_signals.empty());
  }
  prx_proc_use_default();
  prx_reset_all();
}

}  // namespace
