// Log stand-in for the Android log library.
#include "plat_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Formats each log call as tag, colon and message, then either keeps it in memory or prints it to
// stderr, as a capture flag that tests switch decides. Kept lines stay until they are cleared,
// even after capture ends, and one mutex covers both the flag and the list.
struct Line {
  int prio;
  std::string text;
};

struct LogState {
  std::mutex lock;
  bool capture = false;
  std::vector<Line> lines;
};

LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

}  // namespace

extern "C" {

PLATBASE_API int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  // Longer messages are cut to 1023 characters, while the return value is still the full length.
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = fmt ? std::vsnprintf(msg, sizeof msg, fmt, ap) : -1;
  va_end(ap);
  // With a null or failing format only the tag part is logged.
  if (n < 0) msg[0] = '\0';
  std::string text = std::string(tag ? tag : "") + ": " + msg;
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.capture) {
    s.lines.push_back({prio, text});
  } else {
    std::fprintf(stderr, "%d %s%s", prio, text.c_str(), (!text.empty() && text.back() == '\n') ? "" : "\n");
  }
  return n < 0 ? 0 : n;
}

PLATBASE_API void PlatLogTestCapture(int on) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().capture = on != 0;
}

PLATBASE_API int PlatLogTestLineCount(void) {
  std::lock_guard<std::mutex> guard(state().lock);
  return static_cast<int>(state().lines.size());
}

PLATBASE_API int PlatLogTestLine(int i, char* buf, int size) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto& lines = state().lines;
  if (i < 0 || i >= static_cast<int>(lines.size())) return -1;
  if (buf && size > 0) {
    // strncpy adds no terminator when the text fills the space.
    std::strncpy(buf, lines[i].text.c_str(), static_cast<size_t>(size) - 1);
    buf[size - 1] = '\0';
  }
  return lines[i].prio;
}

PLATBASE_API void PlatLogTestClear(void) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().lines.clear();
}

}  // extern "C"
