// burst_run's option handling, driven through the program: each case runs it in an empty
// folder of its own and checks the exit code, which stream carries the message, that the
// other stream stays empty, and which files the run left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumi_burst.h"

namespace {

// The exit code stays -1 when the fork fails or the program dies from a signal, and no case
// expects that value.
struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns a sorted set so that comparisons do not depend on the order readdir gives. A folder that
// cannot be opened looks empty.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Uses lstat so that a symbolic link is removed itself and its target is left alone. Children go
// first because rmdir refuses a folder that still has entries.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& n : Entries(path)) RemoveTree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Puts a space and quotes around each argument, so an empty one stays visible in the trace as ''.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

enum Stream { kOut, kErr };

struct Case {
  std::vector<std::string> args;
  int exitCode;
  Stream stream;  // the one that carries the message; the other must stay empty
  // Searched for as a part of the stream. The text is not owned, so it must outlive the CheckCases
  // call.
  const char* message;
};

// An empty working folder for one run of the program; the captured streams live beside it.
class BurstRunCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. If it
    // fails, root_ stays empty and RemoveTree returns at its lstat.
    char tmpl[] = "/tmp/burst_run_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }
  void TearDown() override { RemoveTree(root_); }

  // Forks, moves the child into the working folder, points its streams at files beside that folder
  // and replaces it with the program. Both files are opened for writing from scratch, so each
  // run's text stands alone. A child that cannot get that far exits with 127.
  RunResult Run(const std::vector<std::string>& args) {
    const std::string outPath = root_ + "/stdout", errPath = root_ + "/stderr";
    RunResult r;
    std::fflush(nullptr);  // else the child's freopen writes out what this process buffered
    const pid_t pid = fork();
    if (pid == 0) {
      // The folder changes before execv, so a relative BURST_RUN_FILE would be looked up inside
      // the working folder.
      if (chdir(work_.c_str()) != 0 || !freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr))
        _exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(BURST_RUN_FILE));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BURST_RUN_FILE, argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stream flushing the child
      // inherited from the test process.
      _exit(127);
    }
    int status = 0;
    // Waiting also reaps the child and makes sure its output is complete before the files are
    // read.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
  }

  // Runs each case in the working folder and checks that it left only `present` there.
  void CheckCases(const std::vector<Case>& cases, const std::set<std::string>& present) {
    // The cases share one working folder that is not emptied in between, so a stray file from one
    // case also fails those after it.
    for (const Case& c : cases) {
      SCOPED_TRACE("burst_run" + Joined(c.args));
      const RunResult r = Run(c.args);
      EXPECT_EQ(r.exitCode, c.exitCode);
      const std::string& carrier = c.stream == kOut ? r.out : r.err;
      const std::string& other = c.stream == kOut ? r.err : r.out;
      EXPECT_NE(carrier.find(c.message), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err;
      EXPECT_EQ(other, "");
      EXPECT_EQ(Entries(work_), present);
    }
  }

  std::string root_, work_;
};

TEST_F(BurstRunCli, HelpAndUsageErrorsWriteNothing) {
  // In this table 0 goes with help, 2 with a command line that is refused and 1 with a well-formed
  // one whose files or folders do not fit. Help must win even when an output name comes first.
  const std::vector<Case> cases = {
      {{"--help"}, 0, kOut, "usage: burst_run [options] <panorama.pgm|panorama.ppm>"},
      {{"-h"}, 0, kOut, "--min-psnr DB"},
      {{"out.pgm", "--help"}, 0, kOut, "usage: burst_run"},
      {{}, 2, kErr, "burst_run: no output file given"},
      {{"--bogus", "out.pgm"}, 2, kErr, "unknown option --bogus"},
      {{"out.pgm", "-x"}, 2, kErr, "unknown option -x"},
      {{"--help=1"}, 2, kErr, "unknown option --help=1"},
      {{"--photo"}, 2, kErr, "--photo needs a value"},
      {{"out.pgm", "--min-psnr"}, 2, kErr, "--min-psnr needs a value"},
      {{"--min-psnr", "abc", "out.pgm"}, 2, kErr, "--min-psnr wants a number of dB >= 0, not 'abc'"},
      {{"--min-psnr", "30dB", "out.pgm"}, 2, kErr, "not '30dB'"},
      {{"--min-psnr", "", "out.pgm"}, 2, kErr, "not ''"},
      {{"--min-psnr", "-5", "out.pgm"}, 2, kErr, "not '-5'"},
      {{"--min-psnr", "inf", "out.pgm"}, 2, kErr, "not 'inf'"},
      {{"--min-psnr", "1e999", "out.pgm"}, 2, kErr, "not '1e999'"},
      {{"a.pgm", "b.pgm"}, 2, kErr, "one output file only"},
      {{"out.png"}, 2, kErr, "must end in .pgm or .ppm: out.png"},
      {{"-"}, 2, kErr, "must end in .pgm or .ppm"},
      {{"--noise", "--photo", "p.jpg", "out.pgm"}, 2, kErr, "--photo and --noise exclude each other"},
      // Checked before any work: a missing folder, a folder named as the output.
      {{"--noise", "missing/out.pgm"}, 1, kErr, "burst_run: no folder missing"},
      {{"--noise", "folder.pgm"}, 1, kErr, "burst_run: folder.pgm is a folder"},
#if BURST_RUN_PHOTO_BUILD
      {{"--photo", "missing.jpg", "out.pgm"}, 1, kErr, "burst_run: missing.jpg"},
#else
      {{"--photo", "missing.jpg", "out.pgm"}, 2, kErr, "built without JPEG support"},
#endif
  };
  // Made before the runs so that an output name with a valid ending can meet a folder. It is then
  // the one entry each case must leave behind.
  ASSERT_EQ(mkdir((work_ + "/folder.pgm").c_str(), 0755), 0);
  CheckCases(cases, {"folder.pgm"});
}

TEST_F(BurstRunCli, VersionPrintsTheLibraryRecord) {
  VersionRecord v{};
  ASSERT_EQ(NPSL_GetVersionInfo(&v), 0);
  const std::string numbers = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
                              "." + std::to_string(v.revision);
  // Each text gets its own run of the program. The strings live in the loop's vector, which keeps
  // text.c_str() valid while the case uses it.
  for (const std::string& text : std::vector<std::string>{v.version, v.date, v.notice, numbers}) {
    SCOPED_TRACE(text);
    CheckCases({{{"--version"}, 0, kOut, text.c_str()}}, {});
  }
}

// Whole runs: options after the output, and an output name that starts with a dash after "--".
TEST_F(BurstRunCli, RunsWriteTheNamedOutputOnly) {
  // One successful run: its arguments, the file it must create and the first three bytes that file
  // must start with.
  struct Written {
    std::vector<std::string> args;
    const char* file;
    const char* magic;
  };
  const std::vector<Written> runs = {
      {{"--noise", "--", "-dash.pgm"}, "-dash.pgm", "P5\n"},
      {{"pano.ppm", "--noise", "--min-psnr", "30"}, "pano.ppm", "P6\n"},
  };
  for (const Written& w : runs) {
    SCOPED_TRACE("burst_run" + Joined(w.args));
    const RunResult r = Run(w.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("written: ") + w.file), std::string::npos) << r.out;
    EXPECT_EQ(Entries(work_), std::set<std::string>{w.file});
    const std::string image = ReadFile(work_ + "/" + w.file);
    unsigned width = 0, height = 0;
    ASSERT_EQ(image.compare(0, 3, w.magic), 0);
    // Reading starts behind the three magic bytes, where the width and height follow as text.
    ASSERT_EQ(std::sscanf(image.c_str() + 3, "%u %u", &width, &height), 2);
    const size_t channels = w.magic[1] == '6' ? 3 : 1;
    // The pixels begin right after the four characters of the maximum value's line. From there the
    // size must be exact: a 10 x 4 P6 image would hold 120 bytes, a P5 one 40.
    const size_t header = image.find("255\n") + 4;
    EXPECT_EQ(image.size(), header + static_cast<size_t>(width) * height * channels);
    // Removed so that the next run again starts in an empty folder and the comparison with a
    // single name holds.
    unlink((work_ + "/" + w.file).c_str());
  }
}

}  // namespace
