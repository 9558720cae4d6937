// The proximity driver's sysfs exchanges and the daemon's result files. Every exchange opens
// its node or file, does one read or write and closes it again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat_sys.h"
#include "prxmond_internal.h"

prx_sysfs_node_paths sysfs_node_paths;

namespace {

constexpr const char* kPlatformRecv = "/sys/devices/platform/als_ps/driver/recv";
constexpr const char* kPlatformSend = "/sys/devices/platform/als_ps/driver/send";
constexpr const char* kPulseRes = "/data/misc/pulse_res";
constexpr const char* kPulseLog = "/data/misc/pulse_log";
constexpr const char* kTiltRes = "/data/misc/tilt_res";
constexpr const char* kTiltPara = "/data/misc/tilt_para";
constexpr size_t kRecordBytes = 20;

void sleepOneMs() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

// a + b into out; false (and out emptied) when it does not fit.
bool joinPath(char* out, size_t size, const char* a, const char* b) {
  int n = std::snprintf(out, size, "%s%s", a, b);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool rooted(const char* fixed, char* out, size_t size) { return PlatRootPath(fixed, out, size) == 0; }

int openNode(const char* path, int flags) {
  if (!path[0]) {
    errno = ENOENT;
    return -1;
  }
  // Sysfs folders are links by design; only the node itself must not be one.
  return PlatNodeOpen(path, flags | O_NOFOLLOW | O_CLOEXEC);
}

// One write exchange: open read-write, write all bytes in one call, close. A failed open
// prints failFormat with its result, which is returned.
int writeNodeOnce(const char* path, const void* bytes, size_t count, const char* failFormat) {
  int fd = openNode(path, O_RDWR);
  if (fd < 0) {
    std::printf(failFormat, fd);
    return fd;
  }
  PlatNodeWrite(fd, bytes, count);
  PlatNodeClose(fd);
  return 0;
}

// The driver's 5-byte register texts: at most four characters, then NULs. text is the
// content without its line feed; a text longer than four characters is refused, since
// cutting it would send another value.
bool fourCharText(const char* text, char out[5]) {
  const size_t len = std::strlen(text);
  if (len > 4) return false;
  std::memset(out, 0, 5);
  std::memcpy(out, text, len);
  if (len < 4) out[len] = '\n';
  return true;
}

bool isEventName(const char* name) {
  if (std::strncmp(name, "event", 5) != 0 || !name[5]) return false;
  for (const char* p = name + 5; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Writes a record the way every result file holds it: the text with NULs up to 20 bytes, or,
// for a longer text, the whole text and one NUL; the file is cut to what was written, so it
// always holds exactly the latest record. Closes fd.
int writeRecordFd(int fd, const char* text) {
  char rec[48] = {0};
  size_t len = std::strlen(text);
  if (len >= sizeof rec) len = sizeof rec - 1;
  std::memcpy(rec, text, len);
  size_t bytes = len < kRecordBytes ? kRecordBytes : len + 1;
  ssize_t n = pwrite(fd, rec, bytes, 0);
  if (n == static_cast<ssize_t>(bytes)) (void)ftruncate(fd, static_cast<off_t>(bytes));
  close(fd);
  return n == static_cast<ssize_t>(bytes) ? 0 : -1;
}

int writeRecordFile(const char* path, const char* text) {
  int fd = prx_open_own_file(path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    std::printf("open %s failed, err=%d\n", path, fd);
    return fd;
  }
  return writeRecordFd(fd, text);
}

#ifndef PRXMOND_COMPANION_RESULT
#define PRXMOND_COMPANION_RESULT ""
#endif
char g_companionPath[PRX_PATH_MAX] = PRXMOND_COMPANION_RESULT;

// The companion application's copy lives in the application's own folder, which the
// application controls: the file is opened below the folder without following links, with
// the folder owner's file-system ids, so we can never write what the owner could not.
int writeCompanionRecord(const char* text) {
  if (!g_companionPath[0]) return 0;
  char path[PRX_PATH_MAX], dir[PRX_PATH_MAX];
  const char* slash = nullptr;
  if (rooted(g_companionPath, path, sizeof path)) slash = std::strrchr(path, '/');
  if (!slash || !slash[1] || slash == path) {
    std::printf("open %s failed, err=%d\n", g_companionPath, -1);
    return -1;
  }
  std::memcpy(dir, path, static_cast<size_t>(slash - path));
  dir[slash - path] = '\0';
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat dst;
  if (dfd >= 0 && fstat(dfd, &dst) != 0) {
    close(dfd);
    dfd = -1;
  }
  int fd = -1;
  if (dfd >= 0) {
    const int oldGid = setfsgid(dst.st_gid);
    const int oldUid = setfsuid(dst.st_uid);
    fd = openat(dfd, slash + 1, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    setfsuid(static_cast<uid_t>(oldUid));
    setfsgid(static_cast<gid_t>(oldGid));
    close(dfd);
  }
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::printf("open %s failed, err=%d\n", path, -1);
    return -1;
  }
  return writeRecordFd(fd, text);
}

int formatRecord(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int formatRecord(char* out, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace

int prx_open_own_file(const char* path, int flags, mode_t mode) {
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  // A hard link or a file of someone else would let us write where we were not meant to.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void prx_set_companion_path(const char* fixed) {
  std::snprintf(g_companionPath, sizeof g_companionPath, "%s", fixed ? fixed : "");
}

void prx_driver_reset(void) { std::memset(&sysfs_node_paths, 0, sizeof sysfs_node_paths); }

bool prx_format_reg_number(int32_t reg, char out[5]) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reg));
  return reg >= 0 && fourCharText(text, out);
}

bool prx_format_reg_write(int32_t reg, int32_t value, char out[5]) {
  char text[32];
  std::snprintf(text, sizeof text, "%x %x", static_cast<unsigned>(reg), static_cast<unsigned>(value));
  return reg >= 0 && value >= 0 && fourCharText(text, out);
}

int driver_find_input_device(void) {
  const char* wanted = g_prx.second_sensor ? "prx_pulse" : "prx_ges";
  char dirPath[PRX_PATH_MAX];
  if (!rooted("/dev/input", dirPath, sizeof dirPath)) return -1;
  DIR* dir = opendir(dirPath);
  if (!dir) return -1;
  char entry[256] = "";
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (!isEventName(e->d_name)) continue;  // only event devices answer the name query
    char devPath[PRX_PATH_MAX];
    if (std::snprintf(devPath, sizeof devPath, "%s/%s", dirPath, e->d_name) >= static_cast<int>(sizeof devPath))
      continue;
    int fd = open(devPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    char name[79];
    int n = PlatInputDeviceName(fd, name, sizeof name);
    close(fd);
    if (n > 0 && std::strcmp(name, wanted) == 0 && std::strlen(e->d_name) < sizeof entry) {
      std::strcpy(entry, e->d_name);
      found = true;
      break;
    }
  }
  closedir(dir);
  if (!found) {
    std::printf("couldn't find '%s' input device\n", wanted);
    return -1;
  }

  char fixed[PRX_PATH_MAX], folder[PRX_PATH_MAX], path[PRX_PATH_MAX];
  std::snprintf(fixed, sizeof fixed, "/sys/class/input/%s/device/driver/", entry);
  bool haveFolder = rooted(fixed, folder, sizeof folder) && joinPath(path, sizeof path, folder, "enable");
  int fd = haveFolder ? openNode(path, O_RDWR) : -1;
  if (fd < 0) {
    std::printf("open enable fd failed, err=%d, try another path\n", fd);
    std::snprintf(fixed, sizeof fixed, "/sys/class/input/%s/device/", entry);
    haveFolder = rooted(fixed, folder, sizeof folder) && joinPath(path, sizeof path, folder, "enable");
    fd = haveFolder ? openNode(path, O_RDWR) : -1;
    if (fd < 0) {
      std::printf("open enable fd failed, err=%d\n", fd);
      if (haveFolder) std::strcpy(sysfs_node_paths.enable, path);
    }
  }
  if (fd >= 0) {
    PlatNodeClose(fd);
    std::strcpy(sysfs_node_paths.enable, path);
    if (!joinPath(sysfs_node_paths.code, PRX_PATH_MAX, folder, "code") ||
        !joinPath(sysfs_node_paths.recv, PRX_PATH_MAX, folder, "recv") ||
        !joinPath(sysfs_node_paths.send, PRX_PATH_MAX, folder, "send")) {
      sysfs_node_paths.code[0] = sysfs_node_paths.recv[0] = sysfs_node_paths.send[0] = '\0';
    }
    int rfd = openNode(sysfs_node_paths.recv, O_RDWR);
    if (rfd >= 0) {
      PlatNodeClose(rfd);
    } else if (g_prx.second_sensor) {
      std::printf("Can't find input device recv fd\n");
    } else {
      std::printf("Can't find input device recv fd, try platform device path\n");
      char recv[PRX_PATH_MAX], send[PRX_PATH_MAX];
      bool ok = rooted(kPlatformRecv, recv, sizeof recv) && rooted(kPlatformSend, send, sizeof send);
      rfd = ok ? openNode(recv, O_RDWR) : -1;
      if (rfd < 0) {
        std::printf("open %s failed, err=%d\n", ok ? recv : kPlatformRecv, rfd);
      } else {
        PlatNodeClose(rfd);
        std::strcpy(sysfs_node_paths.recv, recv);
        std::strcpy(sysfs_node_paths.send, send);
      }
    }
  }

  // A fresh pulse log for this run.
  char logPath[PRX_PATH_MAX];
  if (!rooted(kPulseLog, logPath, sizeof logPath)) return -1;
  int lfd = prx_open_own_file(logPath, O_WRONLY | O_CREAT, 0640);
  if (lfd < 0) {
    std::printf("open %s failed, err=%d\n", logPath, lfd);
    return lfd;
  }
  const char nul = 0;
  if (ftruncate(lfd, 0) != 0 || pwrite(lfd, &nul, 1, 0) != 1) {
    close(lfd);
    return -1;
  }
  close(lfd);
  return 0;
}

int driver_get_sensor_data(int32_t sample[3]) {
  int fd = openNode(sysfs_node_paths.code, O_RDONLY);
  if (fd < 0) {
    std::printf("open raw data fd(%s) failed, err=%d\n", sysfs_node_paths.code, fd);
    return fd;
  }
  char buf[21];
  ssize_t n = PlatNodeRead(fd, buf, 20);
  PlatNodeClose(fd);
  if (n < 0) return static_cast<int>(n);
  buf[n] = '\0';
  int v[3] = {sample[0], sample[1], sample[2]};
  int count = std::sscanf(buf, "%5d,%5d,%5d\n", &v[0], &v[1], &v[2]);
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) sample[i] = v[i];
  if (count != 3) std::printf("%s: sscanf failed, err=%d\n", "driver_get_sensor_data", count);
  return count;
}

int driver_set_gesture_code(int32_t code) {
  char buf[10] = {0};
  std::snprintf(buf, sizeof buf, "%x\n", static_cast<unsigned>(code));
  return writeNodeOnce(sysfs_node_paths.code, buf, sizeof buf, "open raw data fd failed, err=%d\n");
}

int driver_get_reg_value(int32_t reg) {
  char text[5];
  if (!prx_format_reg_number(reg, text)) {
    std::printf("register 0x%x does not fit the driver's text\n", static_cast<unsigned>(reg));
    return -1;
  }
  int fd = writeNodeOnce(sysfs_node_paths.recv, text, sizeof text, "open recv fd failed, err=%d\n");
  if (fd < 0) return fd;
  sleepOneMs();
  fd = openNode(sysfs_node_paths.recv, O_RDONLY);
  if (fd < 0) {
    std::printf("open recv fd failed, err=%d\n", fd);
    return fd;
  }
  char buf[11];
  ssize_t n = PlatNodeRead(fd, buf, 10);
  PlatNodeClose(fd);
  if (n < 0) {
    std::printf("read fd failed, err=%d\n", static_cast<int>(n));
    return static_cast<int>(n);
  }
  buf[n] = '\0';
  unsigned value = 0;
  if (std::sscanf(buf, "0x%04X\n", &value) != 1) return -1;
  return static_cast<int>(value & 0x7FFFFFFFu);
}

int driver_set_reg_value(int32_t reg, int32_t value) {
  char text[5];
  if (!prx_format_reg_write(reg, value, text)) {
    std::printf("driver_set_reg_value reg:0x%x value 0x%x does not fit the driver's text\n",
                static_cast<unsigned>(reg), static_cast<unsigned>(value));
    return -1;
  }
  const int r = writeNodeOnce(sysfs_node_paths.send, text, sizeof text, "open send fd failed, err=%d\n");
  if (r < 0) return r;
  sleepOneMs();
  int back = driver_get_reg_value(reg);
  if (back < 0) return back;
  if (back != value)
    std::printf("driver_set_reg_value reg:0x%x failed, w_value=0x%x, r_value=0x%x\n", static_cast<unsigned>(reg),
                static_cast<unsigned>(value), static_cast<unsigned>(back));
  return 0;
}

int driver_enable_sensor(int32_t on) {
  const char buf[2] = {on ? '1' : '0', '\0'};
  return writeNodeOnce(sysfs_node_paths.enable, buf, sizeof buf, "open enable fd failed, err=%d\n");
}

int pulse_write_result(int32_t sum, int32_t rate100, int32_t zero) {
  char text[48];
  formatRecord(text, sizeof text, "%d %d %d \n", sum, rate100, zero);
  writeCompanionRecord(text);  // its failure does not stop the daemon's own files
  char path[PRX_PATH_MAX];
  if (!rooted(kPulseRes, path, sizeof path)) return -1;
  int r = writeRecordFile(path, text);
  if (r < 0) return r;

  if (!rooted(kPulseLog, path, sizeof path)) return -1;
  // Appended only to the log this run reset: a missing log is not created again.
  int fd = prx_open_own_file(path, O_WRONLY | O_APPEND, 0640);
  if (fd < 0) {
    std::printf("open %s failed, err=%d\n", path, fd);
    return fd;
  }
  char rec[48] = {0};
  size_t len = std::strlen(text);
  std::memcpy(rec, text, len);
  size_t bytes = len < kRecordBytes ? kRecordBytes : len + 1;
  ssize_t n = write(fd, rec, bytes);
  close(fd);
  return n == static_cast<ssize_t>(bytes) ? 0 : -1;
}

int tilt_write_result(int32_t dx, int32_t dy, int32_t angle1000) {
  char text[48];
  formatRecord(text, sizeof text, "%u %u %d\n", static_cast<uint32_t>(dx), static_cast<uint32_t>(dy), angle1000);
  char path[PRX_PATH_MAX];
  if (!rooted(kTiltRes, path, sizeof path)) return -1;
  return writeRecordFile(path, text);
}

int driver_get_tilt_data(int32_t* scale) {
  char path[PRX_PATH_MAX];
  if (!rooted(kTiltPara, path, sizeof path)) return -1;
  // Another program writes this file: no link, no FIFO, nothing but a plain file.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    std::printf("open raw data fd(%s) failed, err=%d\n", path, fd);
    return fd;
  }
  char buf[16];
  ssize_t n = read(fd, buf, 15);
  close(fd);
  if (n < 0) return static_cast<int>(n);
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(buf, &end, 10);
  bool ok = end != buf && errno == 0;
  if (ok) {
    for (const char* p = end; *p; ++p)
      if (*p != '\n' && *p != '\r' && *p != ' ') ok = false;
  }
  // The scale multiplies a sample: outside this range it would overflow or flatten the angle.
  if (ok && (v < 1 || v > 100000)) ok = false;
  if (!ok) {
    std::printf("%s: sscanf failed, err=%d\n", "driver_get_tilt_data", 0);
    return 0;
  }
  *scale = static_cast<int32_t>(v);
  return 1;
}
