/*
 * Checks how task engines switch CPU cores on and give them back, using a temporary folder in
 * place of the system's switches. The folder and the processor counts are set for the whole
 * process, not per engine: NoRealSysfs sets an empty folder before the first test, and FakeCpus
 * puts its own in place for one test and then returns to the empty one. A test fills the folder
 * with Make, fires and restores engines, and reads back the files' exact bytes and the states each
 * engine saved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../colorconv/task_testing.h"
#include "lumi_tasks.h"

namespace {

// mkdtemp writes the final name into its argument, hence the writable, null-terminated copy.
// Failure gives an empty string, which the callers check.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumi_cpu_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// TearDown runs even when SetUp failed, so the path may be empty; nothing is run then.
void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  const std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Points the CPU switches of the whole test program at an empty folder before any test
// runs, so that no test ever reaches the real switches, whatever it calls.
class NoRealSysfs : public testing::Environment {
 public:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mcvTaskTestSetSysfsRoot(dir_.c_str()), 0);
  }
  void TearDown() override { RemoveTree(dir_); }
  static const std::string& Dir() { return dir_; }

 private:
  static std::string dir_;
};
std::string NoRealSysfs::dir_;
// Registered during static initialisation, before the tests are started. GoogleTest takes
// ownership and deletes the object, so it must come from new and must not be deleted here.
testing::Environment* const kNoRealSysfs = testing::AddGlobalTestEnvironment(new NoRealSysfs);

// A fake cpu folder: cpu<k>/online for each given content ("" leaves the core without a
// switch). Online cores start as "1\n", so a rewrite by the library ("1") shows.
class FakeCpus : public testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mcvTaskTestSetSysfsRoot(root_.c_str()), 0);
  }
  void TearDown() override {
    // Leave root_ before deleting it, or later tests would run with a root that no longer exists.
    mcvTaskTestSetSysfsRoot(NoRealSysfs::Dir().c_str());
    mcvTaskTestSetProcessorCounts(-1, -1);
    RemoveTree(root_);
  }
  // The index is the core number. A null entry creates no folder, while an empty string creates an
  // empty file. The counts are passed separately and need not agree with the contents.
  void Make(const std::vector<const char*>& contents, int32_t configured, int32_t online) {
    for (size_t k = 0; k < contents.size(); ++k) {
      if (!contents[k]) continue;
      const std::string d = root_ + "/cpu" + std::to_string(k);
      mkdir(d.c_str(), 0755);
      Set(static_cast<int>(k), contents[k]);
    }
    mcvTaskTestSetProcessorCounts(configured, online);
  }
  void Set(int core, const char* content) {
    std::ofstream(Path(core), std::ios::binary) << content;
  }
  // The marker tells a missing file from an empty one, which gives an empty string.
  std::string Get(int core) {
    std::ifstream f(Path(core), std::ios::binary);
    if (!f) return "<none>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> All(int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) v.push_back(Get(k));
    return v;
  }
  // The call takes no length, so n must not exceed the 16 entries of the buffer.
  static std::vector<uint32_t> Saved(TaskEngine* e, int n) {
    uint32_t s[16];
    mcvTaskTestSavedStates(e, s);
    return std::vector<uint32_t>(s, s + n);
  }
  std::string Path(int core) const { return root_ + "/cpu" + std::to_string(core) + "/online"; }

  std::string root_;
};

using Strings = std::vector<std::string>;
using States = std::vector<uint32_t>;

TEST_F(FakeCpus, EveryCoreOnlineSavesTheStatesAndWritesNothing) {
  Make({"1\n", "1\n", "1\n", "1\n"}, 4, 4);
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Saved(e, 4), States({0, 0, 0, 0}));
  mcvTryFireCpu(e);
  EXPECT_EQ(Saved(e, 4), States({1, 1, 1, 1}));
  EXPECT_EQ(mcvTaskTestCoresFired(e), 0u);
  mcvTryRestoreCpu(e);
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "1\n", "1\n"}));
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(FakeCpus, ASwitchThatCannotBeReadStopsEverything) {
  struct Case {
    const char* name;
    std::vector<const char*> contents;
  };
  const Case cases[] = {
      {"core 0 has no switch", {nullptr, "1\n", "0\n", "0\n"}},
      {"core 3 has no switch", {"1\n", "1\n", "0\n", nullptr}},
      {"core 2 is empty", {"1\n", "1\n", "", "0\n"}},
      {"core 1 is not a number", {"1\n", "x", "0\n", "0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Make skips null entries, so a switch left by the previous case would survive without this.
    // The folder returns under the same path, so the root set in SetUp still applies.
    RemoveTree(root_);
    mkdir(root_.c_str(), 0755);
    // The counts say that two cores are missing, so there would be work to do; unchanged files
    // show that the unreadable switch stopped it.
    Make(c.contents, 4, 2);
    const Strings before = All(4);
    TaskEngine* e = mcvParallelInit(nullptr, 1);
    ASSERT_NE(e, nullptr);
    mcvTryFireCpu(e);
    EXPECT_EQ(Saved(e, 4), States({0, 0, 0, 0}));  // nothing saved
    EXPECT_EQ(mcvTaskTestCoresFired(e), 0u);
    EXPECT_EQ(All(4), before);                     // nothing switched
    mcvTryRestoreCpu(e);
    EXPECT_EQ(All(4), before);
    EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
  }
}

TEST_F(FakeCpus, OfflineCoresAreSwitchedOnAndBackOff) {
  Make({"1\n", "1\n", "0\n", "0\n"}, 4, 2);
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  mcvTryFireCpu(e);
  EXPECT_EQ(Saved(e, 4), States({1, 1, 0, 0}));
  // Two cores came up but the value is 1, so it does not count cores.
  EXPECT_EQ(mcvTaskTestCoresFired(e), 1u);
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "1", "1"}));

  // Fired again: the saved states stay as first read, so the restore still parks 2 and 3.
  mcvTryFireCpu(e);
  EXPECT_EQ(Saved(e, 4), States({1, 1, 0, 0}));
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "1", "1"}));

  mcvTryRestoreCpu(e);
  EXPECT_EQ(mcvTaskTestCoresFired(e), 0u);
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "0", "0"}));  // cores 0 and 1 are not written
  Set(2, "1\n");
  mcvTryRestoreCpu(e);  // not fired any more: nothing
  EXPECT_EQ(Get(2), "1\n");
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(FakeCpus, OnlyAsManyCoresAsAreMissingAndOnlyOursGoBackOff) {
  // Three of four online by count: one core is brought up, the first offline one.
  Make({"1\n", "0\n", "1\n", "0\n"}, 4, 3);
  TaskEngine* e = mcvParallelInit(nullptr, 1);
  ASSERT_NE(e, nullptr);
  mcvTryFireCpu(e);
  EXPECT_EQ(Saved(e, 4), States({1, 0, 1, 0}));
  EXPECT_EQ(All(4), Strings({"1\n", "1", "1\n", "0\n"}));
  Set(3, "1\n");  // the system brings core 3 up for reasons of its own
  mcvTryRestoreCpu(e);
  // Core 3 was saved as 0 as well, so a restore going by the saved states alone would switch it
  // off. Only core 1, which the engine itself switched on, may go back.
  EXPECT_EQ(All(4), Strings({"1\n", "0", "1\n", "1\n"}));
  EXPECT_EQ(mcvParallelUninit(e), MCV_OK);
}

TEST_F(FakeCpus, CoresStayOnUntilTheLastEngineRestores) {
  Make({"1\n", "1\n", "0\n", "0\n"}, 4, 2);
  TaskEngine* a = mcvParallelInit(nullptr, 1);
  TaskEngine* b = mcvParallelInit(nullptr, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  mcvTryFireCpu(a);
  mcvTryFireCpu(b);
  EXPECT_EQ(Saved(a, 4), States({1, 1, 0, 0}));
  EXPECT_EQ(Saved(b, 4), States({1, 1, 1, 1}));  // b found them on
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "1", "1"}));
  mcvTryRestoreCpu(a);
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "1", "1"}));  // b still runs on them
  // b saved 1 for cores 2 and 3, so its own states do not tell that they were off. They must still
  // go off here, which takes a record that outlives a's restore.
  mcvTryRestoreCpu(b);
  EXPECT_EQ(All(4), Strings({"1\n", "1\n", "0", "0"}));
  EXPECT_EQ(mcvParallelUninit(a), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(b), MCV_OK);
}

TEST_F(FakeCpus, FireAndRestoreFromSeveralThreads) {
  Make({"1\n", "0\n", "0\n", "0\n"}, 4, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      TaskEngine* e = mcvParallelInit(nullptr, 1);
      if (!e) return;
      for (int round = 0; round < 20; ++round) {
        mcvTryFireCpu(e);
        mcvTryRestoreCpu(e);
      }
      mcvParallelUninit(e);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Get(0), "1\n");
  // Each fire is paired with a restore, so once the threads are joined no engine holds a core. The
  // missing newline proves that the switches were written: untouched files would still read "0\n".
  for (int k = 1; k < 4; ++k) EXPECT_EQ(Get(k), "0") << k;
}

TEST(CpuSwitchRoot, TooLongARootIsRefused) {
  // Only the returned code is checked, not which root stays in force.
  const std::string longRoot(300, 'a');
  EXPECT_EQ(mcvTaskTestSetSysfsRoot(longRoot.c_str()), MCV_ERR_UNSUPPORTED);
}

}  // namespace
