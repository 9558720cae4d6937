// The system stand-ins of the programs: paths under the root, properties with the
// platform's semantics, and the test control that turns a property off.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plat_sys.h"
#include "plat_sys_testing.h"

namespace {

// Gives each test a fresh temporary directory as the root and removes it afterwards.
class SysStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The six X characters are required by mkdtemp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/platsys.XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    ASSERT_EQ(PlatRootTestSet(root_.c_str()), 0);
  }
  void TearDown() override {
    PlatRootTestSet(nullptr);
    // The quotes keep a temporary path with spaces in one piece.
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string root_;
};

TEST_F(SysStandIn, PathsLiveUnderTheRoot) {
  char out[64];
  std::string longRoot(40, 'r');
  // The path has 12 characters and the strict comparison leaves a byte for the terminator: a root
  // of 51 gives 63 and fits, one of 52 does not.
  ASSERT_EQ(PlatRootPath("/data/misc/x", out, sizeof out), root_.size() + 12 < sizeof out ? 0 : -1);
  ASSERT_EQ(PlatRootTestSet(("/" + longRoot).c_str()), 0);
  // 41 characters of root and 20 of path make 61, which fits in 64. The longer path below has 34,
  // making 75, and the failed call leaves an empty string.
  EXPECT_EQ(PlatRootPath("/data/misc/pulse_res", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "/" + longRoot + "/data/misc/pulse_res");
  EXPECT_EQ(PlatRootPath("/data/misc/pulse_res_and_more_text", out, sizeof out), -1) << "does not fit";
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(PlatRootPath("relative/path", out, sizeof out), -1);
  EXPECT_EQ(PlatRootPath(nullptr, out, sizeof out), -1);
  ASSERT_EQ(PlatRootTestSet(nullptr), 0);
  EXPECT_EQ(PlatRootPath("/proc/self", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "/proc/self") << "without a root every path is the real one";
}

TEST_F(SysStandIn, PropertiesBehaveAsOnThePhone) {
  char value[PLAT_PROP_VALUE_MAX];
  EXPECT_EQ(property_get("persist.x.y", value, "dflt"), 4) << "absent: the default";
  EXPECT_STREQ(value, "dflt");
  EXPECT_EQ(property_get("persist.x.y", value, nullptr), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(property_set("persist.x.y", "1"), 0);
  EXPECT_EQ(property_get("persist.x.y", value, "dflt"), 1);
  EXPECT_STREQ(value, "1");
  const std::string longest(91, 'v');
  EXPECT_EQ(property_set("persist.x.y", longest.c_str()), 0);
  EXPECT_EQ(property_get("persist.x.y", value, ""), 91);
  EXPECT_EQ(property_set("persist.x.y", (longest + "v").c_str()), -1) << "values hold at most 91 bytes";
  // The refused value of 92 bytes left the old one in place.
  EXPECT_EQ(property_get("persist.x.y", value, ""), 91);
  for (const char* bad : {"", "../escape", "a/b", "sp ace", ".."}) {
    EXPECT_EQ(property_set(bad, "1"), -1) << bad;
    // A bad name reads like an absent property: the default "d" is returned with its length, 1.
    EXPECT_EQ(property_get(bad, value, "d"), 1) << bad;
  }
  // Turned off after two more reads.
  EXPECT_EQ(property_set("persist.x.y", "1"), 0);
  // Each property_get uses up one of the two reads, so a read added before the loop would change
  // the expected "1100".
  PlatPropTestOffAfter("persist.x.y", 2);
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    property_get("persist.x.y", value, "");
    seen += value;
  }
  EXPECT_EQ(seen, "1100");
  PlatPropTestOffAfter("persist.x.y", -1);
  property_get("persist.x.y", value, "");
  // The stored value was never overwritten; the switch only changed what reads returned.
  EXPECT_STREQ(value, "1");
}

}  // namespace
