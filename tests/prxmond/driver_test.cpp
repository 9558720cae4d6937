// The driver protocol against the fake driver: where discovery finds the nodes, the bytes
// each exchange puts on the wire, how answers parse, and the result files, which must never
// be written through a planted link or into someone else's file.
#include <functional>

#include "prx_fixture.h"

namespace {

using prxtest::TempRoot;

// Fixture that gives each test its own temporary root with the fake driver in it. It doesn't run
// discovery: a test that needs the node paths or the pulse log calls driver_find_input_device
// first, and MissingPulseLogIsNotCreated depends on that call being left out.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Activate();
    prx_reset_all();
  }
  void TearDown() override { prx_reset_all(); }
  // Destroyed after TearDown, so the final reset still runs while the root exists.
  TempRoot root_;
};

// Each row builds its own root, moves nodes around, runs discovery once and compares the stored
// paths, the output and the fresh pulse log.
TEST(DriverDiscovery, NodeFoldersAndFallbacks) {
  struct Case {
    const char* name;
    bool second;
    std::vector<std::string> remove;  // nodes taken out of the driver folder
    std::vector<std::string> add;     // files added under the root
    const char* folder;               // folder of code/recv/send, relative to the root ("" none)
    // Recv and send move together, while code may stay behind: with the platform fallback, code
    // keeps the driver folder and the other two go to the platform one.
    const char* recvFolder;           // folder of recv and send
    // An empty message is a check too: the row then expects no output at all.
    const char* message;              // printed on the way (or "")
    int result;
  };
  // These strings must outlive the table, because its rows keep their c_str() pointers.
  const std::string drv = "/sys/class/input/event3/device/driver/";
  const std::string dev = "/sys/class/input/event3/device/";
  const std::string plat = "/sys/devices/platform/als_ps/driver/";
  // The enable node decides the folder: in the second row code, recv and send still exist in the
  // driver folder, yet the device folder is expected. The second sensor ignores platform files
  // even when they exist. With no recv anywhere, discovery still returns 0 and keeps the driver
  // folder paths, so a missing recv only shows up at the first exchange.
  const Case cases[] = {
      {"all nodes in the driver folder", false, {}, {}, drv.c_str(), drv.c_str(), "", 0},
      {"enable only in the device folder", false, {"enable"},
       {dev + "enable", dev + "code", dev + "recv", dev + "send"}, dev.c_str(), dev.c_str(),
       "open enable fd failed, err=-1, try another path", 0},
      {"no recv: the platform paths", false, {"recv"}, {plat + "recv", plat + "send"}, drv.c_str(), plat.c_str(),
       "Can't find input device recv fd, try platform device path", 0},
      {"second sensor without recv stays in its folder", true, {"recv"}, {plat + "recv", plat + "send"},
       drv.c_str(), drv.c_str(), "Can't find input device recv fd\n", 0},
      {"no recv anywhere", false, {"recv"}, {}, drv.c_str(), drv.c_str(), "/sys/devices/platform/als_ps/driver/recv failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root(c.second ? "prx_pulse" : "prx_ges");
    root.Activate();
    prx_reset_all();
    // Set after the reset, so the reset can't overwrite it.
    g_prx.second_sensor = c.second;
    for (auto& n : c.remove) ::unlink((root.Driver() + n).c_str());
    for (auto& f : c.add) {
      // Cutting at the last slash leaves the folder: ".../als_ps/driver/recv" gives
      // ".../als_ps/driver", which must exist before the file is written.
      prxtest::MakeDirs(root.Path() + f.substr(0, f.rfind('/')));
      prxtest::WriteFile(root.Path() + f, "");
    }
    std::string out;
    int r;
    {
      // The inner scope ends the capture before the checks, so their failure text isn't swallowed
      // with the driver's output.
      prxtest::StdoutCapture cap;
      r = driver_find_input_device();
      out = cap.Text();
    }
    EXPECT_EQ(r, c.result) << out;
    if (c.message[0]) EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(sysfs_node_paths.code), root.Path() + c.folder + "code");
    EXPECT_EQ(std::string(sysfs_node_paths.recv), root.Path() + c.recvFolder + "recv");
    EXPECT_EQ(std::string(sysfs_node_paths.send), root.Path() + c.recvFolder + "send");
    // The pulse log of the run starts as one NUL byte, private to us.
    EXPECT_EQ(prxtest::ReadFile(root.Misc("pulse_log")), std::string(1, '\0'));
    EXPECT_EQ(prxtest::ModeOf(root.Misc("pulse_log")), 0640u);
  }
  prx_reset_all();
}

TEST(DriverDiscovery, DevicesThatDoNotMatch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;  // entry, file content
    bool found;
  };
  // The whole name has to match: "prx_ges2" begins with the wanted name and is still refused. The
  // mouse0 entry has the right name, so only its entry name rules it out.
  const Case cases[] = {
      {"no devices", {}, false},
      {"name differs", {{"event0", "touchscreen\n"}, {"event1", "prx_ges2\n"}}, false},
      {"empty name", {{"event2", ""}}, false},
      {"not an event device", {{"mouse0", "prx_ges\n"}}, false},
      {"one among others", {{"event0", "keys\n"}, {"event7", "prx_ges\n"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ::unlink((root.Path() + "/dev/input/event3").c_str());
    for (auto& d : c.devices) prxtest::WriteFile(root.Path() + "/dev/input/" + d.first, d.second);
    // Only the matching row needs sysfs nodes. They sit under event7, so the path check below
    // proves that the number of the matched entry is carried into the sysfs path.
    if (c.found) {
      prxtest::MakeDirs(root.Path() + "/sys/class/input/event7/device/driver");
      for (const char* n : {"code", "recv", "send", "enable"})
        prxtest::WriteFile(root.Path() + "/sys/class/input/event7/device/driver/" + n, "");
    }
    root.Activate();
    prx_reset_all();
    std::string out;
    int r;
    {
      prxtest::StdoutCapture cap;
      r = driver_find_input_device();
      out = cap.Text();
    }
    if (c.found) {
      EXPECT_EQ(r, 0) << out;
      EXPECT_NE(std::string(sysfs_node_paths.code).find("/event7/device/driver/code"), std::string::npos);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(out, "couldn't find 'prx_ges' input device\n");
      // A failed search leaves the code path empty rather than pointing at a guessed node.
      EXPECT_EQ(sysfs_node_paths.code[0], '\0');
      EXPECT_FALSE(prxtest::Exists(root.Misc("pulse_log"))) << "the log is left as it was";
    }
  }
  // No input folder at all: -1 without a message.
  TempRoot root;
  std::string cmd = "rm -rf '" + root.Path() + "/dev'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  root.Activate();
  prx_reset_all();
  prxtest::StdoutCapture cap;
  // Unlike the "no devices" row, where the folder exists and the search reports its failure, a
  // missing folder fails silently.
  EXPECT_EQ(driver_find_input_device(), -1);
  EXPECT_EQ(cap.Text(), "");
  prx_reset_all();
}

TEST_F(DriverTest, RegisterExchangesOnTheWire) {
  ASSERT_EQ(driver_find_input_device(), 0);
  struct Case {
    int32_t reg, value;
    const char* wire;  // bytes written to send, or "" when refused
  };
  // A message has room for four characters and the closing NUL. "1 5" leaves space for the line
  // feed and "1 35" doesn't. "1 123" would be cut to "1 12" and set 0x12, so it is refused before
  // anything is sent.
  const Case cases[] = {
      {1, 0x35, "31 20 33 35 00"},  // four characters and a NUL: the line feed does not fit
      {1, 0x31, "31 20 33 31 00"},
      {0, 1, "30 20 31 0a 00"},
      {1, 5, "31 20 35 0a 00"},
      {1, 0x123, ""},  // would be cut into another value
      {0x12, 0x34, ""},
      {1, -1, ""},
  };
  for (const Case& c : cases) {
    // Labels the row in decimal: register 1 with value 0x35 shows as 1053.
    SCOPED_TRACE(c.reg * 1000 + c.value);
    ::unlink((root_.Driver() + "send.log").c_str());
    std::string out;
    int r;
    {
      prxtest::StdoutCapture cap;
      r = driver_set_reg_value(c.reg, c.value);
      out = cap.Text();
    }
    if (c.wire[0]) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(prxtest::ReadFile(root_.Driver() + "send.log"), std::string(c.wire) + "\n");
      EXPECT_EQ(out, "") << "the read-back matches";
      EXPECT_EQ(driver_get_reg_value(c.reg), c.value);
    } else {
      EXPECT_LT(r, 0);
      // The log was removed at the top of the loop, so its absence proves that this row sent
      // nothing.
      EXPECT_FALSE(prxtest::Exists(root_.Driver() + "send.log"));
      EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
    }
  }
}

TEST_F(DriverTest, RegisterAnswersAndMismatch) {
  ASSERT_EQ(driver_find_input_device(), 0);
  prxtest::MakeDirs(root_.Driver() + "regs");
  // Answers are read as hexadecimal: the text "31" is 0x31, which is 49 in decimal.
  prxtest::WriteFile(root_.Driver() + "regs/1", "31\n");
  EXPECT_EQ(driver_get_reg_value(1), 0x31);
  EXPECT_EQ(driver_get_reg_value(0), 0) << "a register the driver never set reads 0";
  prxtest::WriteFile(root_.Driver() + "recv_garbage", "");
  EXPECT_EQ(driver_get_reg_value(1), -1);
  {
    // The write goes out; a read-back that does not parse is the write's failure.
    prxtest::StdoutCapture cap;
    EXPECT_EQ(driver_set_reg_value(1, 0x34), -1);
    cap.Text();
  }
  // A failed set doesn't mean an untouched register, since the bytes went out. The single line
  // also shows that the reads before it leave nothing in the send log.
  EXPECT_EQ(prxtest::ReadFile(root_.Driver() + "send.log"), "31 20 33 34 00\n");
  ::unlink((root_.Driver() + "recv_garbage").c_str());
  ::unlink((root_.Driver() + "recv").c_str());
  prxtest::StdoutCapture cap;
  // The path found by discovery is kept, so a recv node that vanishes later is an open failure
  // here, not a new search.
  EXPECT_EQ(driver_get_reg_value(1), -1);
  EXPECT_EQ(cap.Text(), "open recv fd failed, err=-1\n");
}

TEST_F(DriverTest, SamplesCodesAndEnable) {
  ASSERT_EQ(driver_find_input_device(), 0);
  // One entry is used up per read: a full line, a cut one, a failing read and another full line.
  // The last shows that reading recovers after both kinds of failure.
  prxtest::WriteFile(root_.Driver() + "samples", "200,100,7\n!short\n!readfail\n12345,65535,0\n");
  int32_t s[3] = {-1, -1, -1};
  std::string out;
  {
    prxtest::StdoutCapture cap;
    EXPECT_EQ(driver_get_sensor_data(s), 3);
    EXPECT_EQ(s[0], 200);
    EXPECT_EQ(s[1], 100);
    EXPECT_EQ(s[2], 7);
    EXPECT_EQ(driver_get_sensor_data(s), 1) << "a cut line parses one field";
    EXPECT_EQ(s[0], 12);
    EXPECT_EQ(s[1], 100) << "fields that did not parse keep their values";
    // A failed read is negative, which sets it apart from a short parse, whose result is the
    // number of fields filled.
    EXPECT_LT(driver_get_sensor_data(s), 0);
    EXPECT_EQ(s[0], 12);
    EXPECT_EQ(driver_get_sensor_data(s), 3);
    EXPECT_EQ(s[0], 12345);
    EXPECT_EQ(s[1], 65535);
    out = cap.Text();
  }
  // The err value is the count of parsed fields. The exact comparison also shows that the failed
  // read prints nothing.
  EXPECT_EQ(out, "driver_get_sensor_data: sscanf failed, err=1\n");
  EXPECT_EQ(driver_set_gesture_code(1), 0);
  // Codes are written in hexadecimal: 0x10 goes out as "10" and a line feed, padded with NULs to
  // ten bytes.
  EXPECT_EQ(driver_set_gesture_code(0x10), 0);
  EXPECT_EQ(prxtest::ReadFile(root_.Driver() + "codes.log"),
            "31 0a 00 00 00 00 00 00 00 00\n31 30 0a 00 00 00 00 00 00 00\n");
  EXPECT_EQ(driver_enable_sensor(1), 0);
  EXPECT_EQ(driver_enable_sensor(0), 0);
  EXPECT_EQ(prxtest::ReadFile(root_.Driver() + "enable.log"), "31 00\n30 00\n");
}

TEST_F(DriverTest, ResultRecordsHoldExactlyTheLatest) {
  ASSERT_EQ(driver_find_input_device(), 0);
  EXPECT_EQ(pulse_write_result(40123, 7200, 0), 0);
  EXPECT_EQ(pulse_write_result(0, -100, 0), 0);
  std::string rec = "0 -100 0 \n";
  // The text is ten characters long, so ten NULs fill the record. The longer first record, 14
  // characters, must leave no trace in the result file.
  rec.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_res")), rec);
  EXPECT_EQ(prxtest::ModeOf(root_.Misc("pulse_res")), 0644u);
  std::string first = "40123 7200 0 \n";
  first.resize(20, '\0');
  // The log appends while the result file is replaced: the initial NUL and two 20-byte records
  // make 41 bytes, oldest first.
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_log")), std::string(1, '\0') + first + rec);

  EXPECT_EQ(tilt_write_result(10, 30, 1570), 0);
  std::string tilt = "10 30 1570\n";
  tilt.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), tilt);
  // Negative differences print as 32-bit unsigned values; a record longer than 20 bytes is
  // written whole and the file cut to it.
  EXPECT_EQ(tilt_write_result(-3, 5, -2), 0);
  // -3 becomes 4294967296 - 3 = 4294967293, while the third field keeps its sign.
  tilt = "4294967293 5 -2\n";
  tilt.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), tilt);
  EXPECT_EQ(tilt_write_result(-10, -10, 0), 0);
  // 24 characters and the NUL make 25 bytes, so the next, shorter record has to shrink the file
  // back to 20.
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), std::string("4294967286 4294967286 0\n") + '\0');
  EXPECT_EQ(tilt_write_result(1, 2, 3), 0);
  tilt = "1 2 3\n";
  tilt.resize(20, '\0');
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("tilt_res")), tilt);
}

TEST_F(DriverTest, FailingPulseResultSkipsTheLog) {
  ASSERT_EQ(driver_find_input_device(), 0);
  prxtest::MakeDirs(root_.Misc("pulse_res"));  // cannot be opened as a file
  prxtest::StdoutCapture cap;
  EXPECT_LT(pulse_write_result(1, 2, 0), 0);
  // The result file comes first and the log second, so a result that can't be stored leaves no log
  // entry.
  EXPECT_EQ(prxtest::ReadFile(root_.Misc("pulse_log")), std::string(1, '\0'));
  EXPECT_NE(cap.Text().find("pulse_res failed, err=-1"), std::string::npos);
}

TEST_F(DriverTest, MissingPulseLogIsNotCreated) {
  // No discovery: the log was never reset for this run.
  std::string out;
  {
    prxtest::StdoutCapture cap;
    // Writing a result only appends to an existing log; discovery is what creates it.
    EXPECT_LT(pulse_write_result(1, 2, 0), 0);
    out = cap.Text();
  }
  EXPECT_FALSE(prxtest::Exists(root_.Misc("pulse_log")));
  EXPECT_NE(out.find("pulse_log failed, err=-1"), std::string::npos) << out;
}

TEST_F(DriverTest, TiltParameter) {
  struct Case {
    const char* text;  // nullptr: no file
    int result;
    int32_t scale;
  };
  // The result is 1 for a usable value, 0 for a file whose content is refused and -1 for no file.
  // Trailing text spoils the whole value, so "12x" isn't taken as 12, but the line feed is
  // optional.
  const Case cases[] = {
      {"2000\n", 1, 2000}, {"1500", 1, 1500}, {"abc\n", 0, 1000},   {"12x\n", 0, 1000}, {"0\n", 0, 1000},
      {"-5\n", 0, 1000},   {"100001\n", 0, 1000}, {"", 0, 1000},    {nullptr, -1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    ::unlink(root_.Misc("tilt_para").c_str());
    if (c.text) prxtest::WriteFile(root_.Misc("tilt_para"), c.text);
    // Set again for each row, so 1000 afterwards means the caller's default was left alone, not
    // that an earlier value survived.
    int32_t scale = 1000;
    prxtest::StdoutCapture cap;
    EXPECT_EQ(driver_get_tilt_data(&scale), c.result);
    EXPECT_EQ(scale, c.scale);
  }
  // A FIFO planted in its place is refused without blocking.
  ::unlink(root_.Misc("tilt_para").c_str());
  ASSERT_EQ(::mkfifo(root_.Misc("tilt_para").c_str(), 0666), 0);
  int32_t scale = 1000;
  prxtest::StdoutCapture cap;
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a regression
  // would hang the test instead of failing it.
  EXPECT_LT(driver_get_tilt_data(&scale), 0);
  EXPECT_EQ(scale, 1000);
}

// Links and foreign files planted at the daemon's paths: the victim keeps its bytes and mode.
TEST_F(DriverTest, PlantedLinksAndForeignFilesAreNotWritten) {
  ASSERT_EQ(driver_find_input_device(), 0);
  struct Target {
    const char* name;
    std::string path;
    std::function<int()> write;
  };
  // Discovery stands in as the writer of the pulse log because it resets that file; its refusal
  // must make the whole search fail even though the device matches.
  const Target targets[] = {
      {"pid file", root_.Misc(".prxmond_pid"), [] { return write_pid_file(4242); }},
      {"pulse result", root_.Misc("pulse_res"), [] { return pulse_write_result(1, 2, 0); }},
      {"tilt result", root_.Misc("tilt_res"), [] { return tilt_write_result(1, 2, 3); }},
      {"pulse log", root_.Misc("pulse_log"), [] { return driver_find_input_device(); }},
  };
  const std::string victim = root_.Path() + "/victim";
  for (const char* how : {"symlink", "hardlink", "foreign"}) {
    if (std::strcmp(how, "foreign") == 0 && geteuid() != 0) continue;  // chown needs root
    for (const Target& t : targets) {
      SCOPED_TRACE(std::string(t.name) + " as " + how);
      ::unlink(t.path.c_str());
      ::unlink(victim.c_str());
      prxtest::WriteFile(victim, "victim bytes\n", 0600);
      ::chmod(victim.c_str(), 0600);
      if (std::strcmp(how, "symlink") == 0) {
        ASSERT_EQ(::symlink(victim.c_str(), t.path.c_str()), 0);
      } else if (std::strcmp(how, "hardlink") == 0) {
        // A hard link looks like an ordinary file of our own; its link count of two is what gives
        // it away.
        ASSERT_EQ(::link(victim.c_str(), t.path.c_str()), 0);
      } else {
        ::unlink(victim.c_str());
        prxtest::WriteFile(t.path, "victim bytes\n", 0600);
        ::chmod(t.path.c_str(), 0600);
        // Root may write this file whatever its mode, so the refusal has to come from checking the
        // owner, not from a denied open.
        ASSERT_EQ(::chown(t.path.c_str(), 1234, 1234), 0);
      }
      // The foreign case has no separate victim: the file at the daemon's path is itself the one
      // to protect.
      const std::string seen = std::strcmp(how, "foreign") == 0 ? t.path : victim;
      prxtest::StdoutCapture cap;
      EXPECT_LT(t.write(), 0);
      EXPECT_EQ(prxtest::ReadFile(seen), "victim bytes\n");
      // The mode is checked as well as the bytes, because result files normally get 0644 and the
      // log 0640, and applying those through a link would change the victim.
      EXPECT_EQ(prxtest::ModeOf(seen), 0600u);
    }
  }
}

}  // namespace
