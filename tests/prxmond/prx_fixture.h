// Test fixtures of the proximity daemon: a temporary platform root with a fake driver, file
// helpers, a standard-output capture, and a runner that forks the daemon against the root.
#ifndef LUMI_TESTS_PRXMOND_FIXTURE_H
#define LUMI_TESTS_PRXMOND_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumi_prxmond.h"
#include "plat_sys.h"
#include "plat_sys_testing.h"
#include "prxmond_internal.h"

namespace prxtest {

inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline void MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    ::mkdir(cur.c_str(), 0755);
  }
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Hex line of the bytes, as the fake driver logs a write.
inline std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) s += ' ';
    s += b;
  }
  return s;
}

// A fresh platform root: one proximity input device (event3), its driver folder with all
// four nodes, /data/misc, and the gesture property switched on.
class TempRoot {
 public:
  explicit TempRoot(const char* deviceName = "prx_ges") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/prxmond.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) root_ = buf.data();
    MakeDirs(root_ + "/dev/input");
    MakeDirs(root_ + "/data/misc");
    MakeDirs(root_ + "/props");
    MakeDirs(Driver());
    WriteFile(root_ + "/dev/input/event3", std::string(deviceName) + "\n");
    for (const char* node : {"code", "recv", "send", "enable"}) WriteFile(Driver() + node, "");
    WriteFile(root_ + "/props/persist.service.prx.gesture", "1");
  }
  ~TempRoot() {
    PlatRootTestSet(nullptr);
    if (!root_.empty()) {
      std::string cmd = "rm -rf '" + root_ + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root_.c_str());
    }
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return root_; }
  std::string Driver() const { return root_ + "/sys/class/input/event3/device/driver/"; }
  std::string Misc(const char* name) const { return root_ + "/data/misc/" + name; }
  std::string Prop(const char* name) const { return root_ + "/props/" + name; }

  // In-process use of the daemon's functions against this root.
  void Activate() const {
    PlatRootTestSet(root_.c_str());
    PlatNodeTestReset();
  }

 private:
  std::string root_;
};

// Captures what this process prints on standard output during its lifetime; when the test
// has failed meanwhile the text goes to standard error at the end.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char name[] = "/tmp/prxout.XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~StdoutCapture() {
    Stop();
    // What was captured holds the framework's own failure messages too: show them.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", ReadFile(path_).c_str());
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() {
    Stop();
    return ReadFile(path_);
  }

 private:
  void Stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

struct DaemonRun {
  pid_t pid = -1;
  int status = -1;  // wait status
  std::string out;  // what the daemon printed
};

// Forks the daemon with the given options against root; its standard output goes to outFile.
// offAfter >= 0 switches the run's own mode property off after that many reads.
inline pid_t StartDaemon(const TempRoot& root, const std::vector<std::string>& args, const std::string& outFile,
                         const char* offProperty = nullptr, int offAfter = -1) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::close(fd);
    }
    PlatRootTestSet(root.Path().c_str());
    PlatNodeTestReset();
    if (offProperty) PlatPropTestOffAfter(offProperty, offAfter);
    std::vector<char*> argv;
    static char name[] = "prxmond";
    argv.push_back(name);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc = prxmond_main(static_cast<int>(argv.size()) - 1, argv.data());
    std::fflush(stdout);
    ::_exit(rc);
  }
  return pid;
}

// Waits for the child, at most timeoutMs; a child still running then is killed (status shows it).
inline int WaitDaemon(pid_t pid, int timeoutMs) {
  int status = -1;
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

inline DaemonRun RunDaemon(const TempRoot& root, const std::vector<std::string>& args, int timeoutMs = 60000,
                           const char* offProperty = nullptr, int offAfter = -1) {
  DaemonRun run;
  std::string outFile = root.Path() + "/daemon.out";
  run.pid = StartDaemon(root, args, outFile, offProperty, offAfter);
  run.status = WaitDaemon(run.pid, timeoutMs);
  run.out = ReadFile(outFile);
  return run;
}

inline bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Samples "d0,d1,0" for the fake driver.
inline std::string SampleLines(const std::vector<std::pair<int, int>>& samples) {
  std::string s;
  for (auto& p : samples) s += std::to_string(p.first) + "," + std::to_string(p.second) + ",0\n";
  return s;
}

}  // namespace prxtest

#endif
