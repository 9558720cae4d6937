// Ending an earlier instance of the daemon named by the pid file. A pid is signalled only
// while it is provably another running copy of this program started by our user: the file
// is ours, the pid parses strictly, and the process's name, executable, real uid and start
// time are checked again before every signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prxmond_internal.h"

namespace {

int defaultSend(pid_t pid, int sig) { return kill(pid, sig); }
int defaultPause(int ms) { return usleep(static_cast<useconds_t>(ms) * 1000u); }

// Reads up to size - 1 bytes of a /proc file; returns the count or -1.
ssize_t readProcFile(const char* who, const char* leaf, char* buf, size_t size) {
  char path[512];
  if (std::snprintf(path, sizeof path, "%s/%s/%s", g_prx_proc.proc_root, who, leaf) >= static_cast<int>(sizeof path))
    return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t total = 0;
  while (static_cast<size_t>(total) < size - 1) {
    ssize_t n = read(fd, buf + total, size - 1 - static_cast<size_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  buf[total] = '\0';
  return total;
}

// Last path component of the program name (the first string of cmdline).
bool programName(const char* who, char* out, size_t size) {
  char buf[1024];
  ssize_t n = readProcFile(who, "cmdline", buf, sizeof buf);
  if (n <= 0 || !buf[0]) return false;
  const char* slash = std::strrchr(buf, '/');
  const char* name = slash ? slash + 1 : buf;
  if (!*name || std::strlen(name) >= size) return false;
  std::strcpy(out, name);
  return true;
}

bool exeTarget(const char* who, char* out, size_t size) {
  char path[512];
  if (std::snprintf(path, sizeof path, "%s/%s/exe", g_prx_proc.proc_root, who) >= static_cast<int>(sizeof path))
    return false;
  ssize_t n = readlink(path, out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

bool realUid(const char* who, long* uid) {
  char buf[4096];
  if (readProcFile(who, "status", buf, sizeof buf) <= 0) return false;
  const char* line = std::strstr(buf, "\nUid:");
  if (!line) return false;
  char* end = nullptr;
  long v = std::strtol(line + 5, &end, 10);
  if (end == line + 5) return false;
  *uid = v;
  return true;
}

// State letter and start time (field 22) of /proc/<pid>/stat.
bool procStat(const char* who, char* state, unsigned long long* start) {
  char buf[1024];
  if (readProcFile(who, "stat", buf, sizeof buf) <= 0) return false;
  const char* p = std::strrchr(buf, ')');  // the command name may hold blanks and brackets
  if (!p || p[1] != ' ' || !p[2]) return false;
  *state = p[2];
  p += 3;
  for (int field = 4; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
    if (!*p) return false;
  }
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return false;
  *start = v;
  return true;
}

bool stillRunning(const char* who, unsigned long long start) {
  char state = 0;
  unsigned long long now = 0;
  if (!procStat(who, &state, &now)) return false;
  // A zombie accepts signals for ever; a new start time means the pid was reused.
  return now == start && state != 'Z' && state != 'X';
}

bool identity(pid_t pid, unsigned long long* start) {
  if (pid < 2 || pid == getpid()) return false;
  char who[16];
  std::snprintf(who, sizeof who, "%d", static_cast<int>(pid));
  char state = 0;
  if (!procStat(who, &state, start) || state == 'Z' || state == 'X') return false;
  char mine[256], theirs[256];
  if (!programName("self", mine, sizeof mine) || !programName(who, theirs, sizeof theirs) ||
      std::strcmp(mine, theirs) != 0)
    return false;
  long uid = -1;
  if (!realUid(who, &uid) || uid != static_cast<long>(geteuid())) return false;
  char exeMine[1024], exeTheirs[1024];
  if (!exeTarget("self", exeMine, sizeof exeMine) || !exeTarget(who, exeTheirs, sizeof exeTheirs) ||
      std::strcmp(exeMine, exeTheirs) != 0)
    return false;
  // Still the same process after all the reads above.
  return stillRunning(who, *start);
}

}  // namespace

prx_proc_hooks g_prx_proc = {"/proc", defaultSend, defaultPause};

void prx_proc_use_default(void) {
  std::strcpy(g_prx_proc.proc_root, "/proc");
  g_prx_proc.send_signal = defaultSend;
  g_prx_proc.pause_ms = defaultPause;
}

bool prx_parse_pid_text(const char* text, size_t length, pid_t* pid) {
  size_t i = 0;
  long long v = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i] - '0');
    if (v > INT_MAX) return false;
    ++i;
  }
  if (i == 0 || i >= length || text[i] != '\n') return false;
  for (++i; i < length; ++i)
    if (text[i] != '\0') return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

bool prx_is_other_instance(pid_t pid) {
  unsigned long long start = 0;
  return identity(pid, &start);
}

void daemon_chk_dup_func(void) {
  char path[PRX_PATH_MAX];
  if (!prx_pid_file_path(path, sizeof path)) return;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open %s failed, err=%d\n", path, fd);
    return;
  }
  struct stat st;
  // A pid file someone else made (or linked) names nothing we may signal.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    std::printf("%s: %s is not our pid file, ignored\n", "daemon_chk_dup_func", path);
    return;
  }
  char buf[21];
  ssize_t n = read(fd, buf, 20);
  close(fd);
  if (n < 0) return;
  buf[n] = '\0';
  pid_t pid = 0;
  if (!prx_parse_pid_text(buf, static_cast<size_t>(n), &pid)) {
    // Only a plain "%d\n" text names a pid; anything else is reported and left alone.
    int parsed = 0;
    const int fields = std::sscanf(buf, "%d\n", &parsed);
    std::printf("%s: sscanf failed, err=%d\n", "daemon_chk_dup_func", fields == 1 ? 0 : fields);
    return;
  }
  unsigned long long start = 0;
  if (!identity(pid, &start)) return;
  char who[16];
  std::snprintf(who, sizeof who, "%d", static_cast<int>(pid));
  std::printf("kill duplicated process %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  int delivered = 0;
  for (int i = 0; i < 101; ++i) {
    if (!stillRunning(who, start) || g_prx_proc.send_signal(pid, SIGHUP) != 0) break;
    ++delivered;
    g_prx_proc.pause_ms(10);
  }
  if (delivered == 101 && stillRunning(who, start)) {
    std::printf("%s: force kill %d\n", "daemon_chk_dup_func", static_cast<int>(pid));
    g_prx_proc.send_signal(pid, SIGKILL);
  }
}
