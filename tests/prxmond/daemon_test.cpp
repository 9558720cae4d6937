// The whole daemon, forked against the fake driver in a temporary root: gestures reported to
// the driver, the register and enable sequence, the pid file, the run switch, options, a
// failed start, and one instance replacing another.
#include "gesture_traces.h"
#include "prx_fixture.h"

namespace {

using prxtest::TempRoot;

std::string GestureRecord(char code) {
  std::string r(10, '\0');
  r[0] = code;
  r[1] = '\n';
  return prxtest::Hex(r);
}

std::string PidRecord(pid_t pid) {
  std::string r = std::to_string(pid) + "\n";
  r.resize(10, '\0');
  return r;
}

int CsvLines(const std::string& out) {
  int n = 0;
  for (auto& line : prxtest::Lines(out))
    if (line.size() > 7 && line[6] == ',' && line.find_first_not_of("0123456789") == 6) ++n;
  return n;
}

// Under user-mode emulation /proc shows the emulator for every other process, so no other
// instance can be recognised. A child of ours is such another process.
bool UnderEmulation() {
  char self[1024] = {0}, other[1024] = {0};
  ssize_t a = readlink("/proc/self/exe", self, sizeof self - 1);
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(2000000);
    ::_exit(0);
  }
  std::string p = "/proc/" + std::to_string(child) + "/exe";
  ssize_t b = readlink(p.c_str(), other, sizeof other - 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return a <= 0 || b <= 0 || std::strcmp(self, other) != 0;
}

TEST(Daemon, GesturesRegistersEnableAndPidFile) {
  TempRoot root;
  prxtest::Trace t;
  prxtest::AddQuiet(&t, 40);
  prxtest::AddSwipe(&t, true);
  prxtest::AddQuiet(&t, 40);
  prxtest::AddSwipe(&t, false);
  prxtest::AddQuiet(&t, 40);
  prxtest::AddPresence(&t, 40);
  prxtest::AddQuiet(&t, 60);
  prxtest::WriteFile(root.Driver() + "samples", prxtest::SampleLines(t));
  prxtest::WriteFile(root.Driver() + "on_end", "persist.service.prx.gesture\n");
  prxtest::MakeDirs(root.Driver() + "regs");
  prxtest::WriteFile(root.Driver() + "regs/1", "5\n");

  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-clog"});
  ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;

  // Only directions go to the driver: one swipe each way, the hold is not written.
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "codes.log"), GestureRecord('1') + "\n" + GestureRecord('2') + "\n");
  EXPECT_EQ(prxtest::CountOf(run.out, ",AAAA\n"), 1);
  EXPECT_EQ(prxtest::CountOf(run.out, ",VVVV\n"), 1);
  EXPECT_EQ(prxtest::CountOf(run.out, ",hhhh\n"), 1);
  // Every sample of the trace is logged, then the last one again until the switch is read.
  EXPECT_GE(CsvLines(run.out), static_cast<int>(t.size()));
  EXPECT_LE(CsvLines(run.out), static_cast<int>(t.size()) + 10);

  // Register 1 set for gestures, its old value (5) put back at the end.
  EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")),
            (std::vector<std::string>{"31 20 33 31 00", "31 20 35 0a 00"}));
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "regs/1"), "5\n");
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "enable.log"), "31 00\n30 00\n");

  EXPECT_EQ(prxtest::ReadFile(root.Misc(".prxmond_pid")), PidRecord(run.pid));
  EXPECT_EQ(prxtest::ModeOf(root.Misc(".prxmond_pid")), 0644u);
  EXPECT_NE(run.out.find("Kestrion prxmond v1.6.0\n"), std::string::npos);
  EXPECT_NE(run.out.find("prxmond: exit with sensor disabled\n"), std::string::npos);
}

TEST(Daemon, OptionsPickModePropertyAndPidFile) {
  struct Case {
    std::vector<std::string> args;
    const char* device;
    const char* property;  // switched off before the start
    const char* pidFile;
    const char* firstSend;  // the mode's first register write
    int csvLines;
  };
  const Case cases[] = {
      {{}, "prx_ges", "persist.service.prx.gesture", ".prxmond_pid", "31 20 33 31 00", 0},
      {{"-clog"}, "prx_ges", "persist.service.prx.gesture", ".prxmond_pid", "31 20 33 31 00", 9},
      {{"-other", "-clog", "x"}, "prx_ges", "persist.service.prx.gesture", ".prxmond_pid", "31 20 33 31 00", 9},
      {{"-pulse", "-tilt"}, "prx_ges", "persist.service.prx.tilt", ".prxmond_pid", "31 20 33 34 00", 0},
      {{"-tilt", "-pulse"}, "prx_ges", "persist.service.prx.pulse", ".prxmond_pid", "31 20 33 35 00", 0},
      {{"-2ps", "-clog"}, "prx_pulse", "persist.service.prx.gesture2", ".prxmond_pid2", "31 20 33 31 00", 9},
  };
  for (const Case& c : cases) {
    std::string name;
    for (auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    TempRoot root(c.device);
    prxtest::WriteFile(root.Prop("persist.service.prx.gesture"), "0");
    prxtest::WriteFile(root.Prop(c.property), "0");
    prxtest::DaemonRun run = prxtest::RunDaemon(root, c.args);
    ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;
    // Nine samples pass before the first read of the switch, which is the run's own.
    EXPECT_EQ(run.out.find("property_get failed"), std::string::npos) << run.out;
    EXPECT_EQ(CsvLines(run.out), c.csvLines) << run.out;
    EXPECT_EQ(prxtest::ReadFile(root.Misc(c.pidFile)), PidRecord(run.pid));
    EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")).front(), c.firstSend);
    EXPECT_EQ(run.out.find("2nd ps configuration!") != std::string::npos, !c.args.empty() && c.args.front() == "-2ps");
    EXPECT_NE(run.out.find("prxmond: exit with sensor disabled"), std::string::npos);
  }
}

TEST(Daemon, MissingSwitchStopsLikeOff) {
  TempRoot root;
  ::unlink(root.Prop("persist.service.prx.gesture").c_str());
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-clog"});
  ASSERT_TRUE(prxtest::ExitedCleanly(run.status));
  EXPECT_EQ(CsvLines(run.out), 9);
  EXPECT_NE(run.out.find("property_get failed\n"), std::string::npos);
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "enable.log"), "31 00\n30 00\n");
}

TEST(Daemon, PulseStartSwitchesGesturesOffAndBack) {
  TempRoot root;
  prxtest::WriteFile(root.Prop("persist.service.prx.pulse"), "0");
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-pulse"});
  ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;
  EXPECT_NE(run.out.find("prxmond for gesture is running, kill it\n"), std::string::npos);
  EXPECT_NE(run.out.find("Restart prxmond for gesture \n"), std::string::npos);
  EXPECT_EQ(prxtest::ReadFile(root.Prop("persist.service.prx.gesture")), "1");
  // Register 1 then 0 set up; at the end 0 then 1 restored.
  EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")),
            (std::vector<std::string>{"31 20 33 35 00", "30 20 31 0a 00", "30 20 30 0a 00", "31 20 30 0a 00"}));

  // With gestures off there is nothing to stop or restart.
  TempRoot quiet;
  prxtest::WriteFile(quiet.Prop("persist.service.prx.gesture"), "0");
  prxtest::WriteFile(quiet.Prop("persist.service.prx.pulse"), "0");
  run = prxtest::RunDaemon(quiet, {"-pulse"});
  EXPECT_EQ(run.out.find("kill it"), std::string::npos);
  EXPECT_EQ(run.out.find("Restart"), std::string::npos);
  EXPECT_EQ(prxtest::ReadFile(quiet.Prop("persist.service.prx.gesture")), "0");
}

TEST(Daemon, FailedStartPutsBackWhatItChanged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> removeNodes;
    std::vector<std::pair<std::string, std::string>> limits;  // node, opens that succeed
    const char* failure;
    std::vector<std::string> sends;
    const char* enables;
  };
  const Case cases[] = {
      // The pulse set-up cannot read its register: nothing was written, gestures come back.
      {"pulse without recv", {"-pulse"}, {"recv"}, {}, "pulse_func_init failed, ret=-1, exit\n", {}, ""},
      // The enable node fails after discovery: the register set up is restored.
      {"enable fails", {"-pulse"}, {}, {{"enable", "1"}}, "driver_enable_sensor failed, ret=-1, exit\n",
       {"31 20 33 35 00", "31 20 30 0a 00"}, ""},
      // Enabled, then the second set-up cannot read: the first register is restored and the
      // sensor switched off again.
      {"after-enable set-up fails", {"-tilt"}, {}, {{"recv", "5"}},
       "tilt_func_init_after_enable failed, ret=-1, exit\n", {"31 20 33 34 00", "31 20 30 0a 00"}, "31 00\n30 00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    for (auto& n : c.removeNodes) ::unlink((root.Driver() + n).c_str());
    for (auto& l : c.limits) prxtest::WriteFile(root.Driver() + l.first + ".max_opens", l.second);
    prxtest::DaemonRun run = prxtest::RunDaemon(root, c.args);
    ASSERT_TRUE(prxtest::ExitedCleanly(run.status)) << run.out;
    EXPECT_NE(run.out.find(c.failure), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("daemon_init failed, exit\n"), std::string::npos);
    EXPECT_EQ(prxtest::ReadFile(root.Prop("persist.service.prx.gesture")), "1");
    EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")), c.sends);
    EXPECT_EQ(prxtest::ReadFile(root.Driver() + "enable.log"), c.enables);
  }
}

TEST(Daemon, SecondInstanceReplacesTheFirst) {
  if (UnderEmulation()) GTEST_SKIP() << "under user-mode emulation /proc shows the emulator for other processes";
  TempRoot root;
  const std::string out1 = root.Path() + "/first.out", out2 = root.Path() + "/second.out";
  // No samples file: the first instance reads zeros for as long as it runs.
  pid_t first = prxtest::StartDaemon(root, {}, out1);
  bool written = false;
  for (int i = 0; i < 1000 && !written; ++i) {
    written = prxtest::ReadFile(root.Misc(".prxmond_pid")) == PidRecord(first) &&
              prxtest::CountOf(prxtest::ReadFile(root.Driver() + "enable.log"), "31 00") == 1;
    if (!written) ::usleep(5000);
  }
  ASSERT_TRUE(written) << "the first instance did not start";
  ::usleep(50000);

  pid_t second = prxtest::StartDaemon(root, {}, out2, "persist.service.prx.gesture", 5);
  int status2 = prxtest::WaitDaemon(second, 30000);
  int status1 = prxtest::WaitDaemon(first, 5000);
  const std::string o1 = prxtest::ReadFile(out1), o2 = prxtest::ReadFile(out2);
  // The first instance ended through its own shutdown, not by the force kill.
  EXPECT_TRUE(prxtest::ExitedCleanly(status1)) << o1;
  EXPECT_TRUE(prxtest::ExitedCleanly(status2)) << o2;
  EXPECT_NE(o1.find("prxmond: exit with sensor disabled\n"), std::string::npos) << o1;
  EXPECT_NE(o2.find("kill duplicated process " + std::to_string(first) + "\n"), std::string::npos) << o2;
  EXPECT_EQ(o2.find("force kill"), std::string::npos);
  // The first shut down completely before the second configured the sensor.
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "enable.log"), "31 00\n30 00\n31 00\n30 00\n");
  EXPECT_EQ(prxtest::Lines(prxtest::ReadFile(root.Driver() + "send.log")),
            (std::vector<std::string>{"31 20 33 31 00", "31 20 30 0a 00", "31 20 33 31 00", "31 20 30 0a 00"}));
  EXPECT_EQ(prxtest::ReadFile(root.Misc(".prxmond_pid")), PidRecord(second));
}

TEST(Daemon, StalePidOfAnotherProgramIsLeftAlone) {
  TempRoot root;
  std::fflush(stdout);
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(100000);
  int status = 0;
  if (::waitpid(other, &status, WNOHANG) == other) GTEST_SKIP() << "could not start /bin/sleep";
  prxtest::WriteFile(root.Misc(".prxmond_pid"), PidRecord(other));
  prxtest::WriteFile(root.Prop("persist.service.prx.gesture"), "0");
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {"-clog"});
  EXPECT_TRUE(prxtest::ExitedCleanly(run.status));
  EXPECT_EQ(run.out.find("kill duplicated"), std::string::npos) << run.out;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(prxtest::ReadFile(root.Misc(".prxmond_pid")), PidRecord(run.pid));
}

TEST(Daemon, LinksAtThePidAndLogPathsLeaveTheirTargets) {
  TempRoot root;
  const std::string victimPid = root.Path() + "/victim_pid", victimLog = root.Path() + "/victim_log";
  prxtest::WriteFile(victimPid, "precious\n", 0600);
  prxtest::WriteFile(victimLog, "history\n", 0640);
  ::chmod(victimPid.c_str(), 0600);
  ::chmod(victimLog.c_str(), 0640);
  ASSERT_EQ(::symlink(victimPid.c_str(), root.Misc(".prxmond_pid").c_str()), 0);
  ASSERT_EQ(::symlink(victimLog.c_str(), root.Misc("pulse_log").c_str()), 0);
  prxtest::WriteFile(root.Prop("persist.service.prx.gesture"), "0");
  prxtest::DaemonRun run = prxtest::RunDaemon(root, {});
  EXPECT_TRUE(prxtest::ExitedCleanly(run.status));
  EXPECT_EQ(prxtest::ReadFile(victimPid), "precious\n");
  EXPECT_EQ(prxtest::ModeOf(victimPid), 0600u);
  EXPECT_EQ(prxtest::ReadFile(victimLog), "history\n");
  EXPECT_EQ(prxtest::ModeOf(victimLog), 0640u);
  // The run itself goes on: the sensor was used and released.
  EXPECT_EQ(prxtest::ReadFile(root.Driver() + "enable.log"), "31 00\n30 00\n");
}

}  // namespace
