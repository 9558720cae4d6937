// Captures the platform log for one scope and counts the captured lines holding a text.
#ifndef LUMI_TESTS_SUPPORT_LOG_CAPTURE_H
#define LUMI_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstring>

#include "plat_log.h"

namespace lumitest {

struct LogCapture {
  LogCapture() {
    PlatLogTestCapture(1);
    PlatLogTestClear();
  }
  ~LogCapture() {
    PlatLogTestClear();
    PlatLogTestCapture(0);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

inline int CountLogLines(const char* needle) {
  int count = 0;
  char buf[512];
  for (int i = 0; i < PlatLogTestLineCount(); ++i)
    if (PlatLogTestLine(i, buf, sizeof(buf)) >= 0 && std::strstr(buf, needle)) ++count;
  return count;
}

inline bool LogHas(const char* needle) { return CountLogLines(needle) > 0; }

}  // namespace lumitest

#endif
