/*
 * Counts the process's threads from its task directory and can poll until the count reaches an
 * expected value.
 */
#include "thread_count.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace lumitest {
namespace {

int CountThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // Entries starting with a dot are the directory links, not threads. If the directory cannot be
    // opened, the count is 0.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

int ThreadsOfProcess() {
  // A static initializer runs once, so later calls skip the 50 ms wait.
  static const bool warmed = [] {
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }();
  (void)warmed;
  return CountThreads();
}

int ThreadsSettleAt(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int now = ThreadsOfProcess();
  while (now != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ThreadsOfProcess();
  }
  return now;
}

}  // namespace lumitest
