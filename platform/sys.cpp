// System stand-ins for the programs: re-rooted fixed paths, properties as files, the fake
// proximity driver behind the node calls, and the input-device name query.
#include "plat_sys.h"
#include "plat_sys_testing.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The prefix put in front of fixed paths; loaded turns true at the first use, so the environment
// is read only once.
struct RootState {
  bool loaded = false;
  std::string root;
};

RootState& rootState() {
  static RootState* s = new RootState();
  if (!s->loaded) {
    s->loaded = true;
    // Trailing slashes go because fixed paths bring their own: "/tmp/r/" becomes "/tmp/r", and a
    // bare "/" becomes empty, which means no re-rooting.
    const char* env = std::getenv("LUMI_PLAT_ROOT");
    if (env) s->root = env;
    while (!s->root.empty() && s->root.back() == '/') s->root.pop_back();
  }
  return *s;
}

bool readWhole(const std::string& path, std::string* out) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the regular-file check below can reject
  // it instead of hanging here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Cleared only after the checks, so a refused file leaves the caller's text as it was.
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Whole-file replacement by a temporary and a rename, so readers never see half a value.
bool writeWhole(const std::string& path, const std::string& text) {
  // The temporary stays in the target's folder because rename cannot cross filesystems; the
  // process id keeps two processes from sharing one.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The close comes first in the expression so that the descriptor is released even after a short
  // write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Line and newline go out in one write on an O_APPEND descriptor, so they land together at the
// current end of the file.
bool appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Lower-case pairs with single spaces between them: the three bytes of "1 2" give "31 20 32", and
// no bytes give an empty string.
std::string hexBytes(const void* buf, size_t count) {
  std::string s;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

// Names become file names under /props, so slashes are refused, as are "." and "..", which would
// name a folder. The longest accepted name has 63 characters.
bool validPropName(const char* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return n < 64 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool propPath(const char* name, std::string* out) {
  if (!validPropName(name)) return false;
  char path[4096];
  std::string fixed = std::string("/props/") + name;
  if (PlatRootPath(fixed.c_str(), path, sizeof path) != 0) return false;
  *out = path;
  return true;
}

// Reads still answered normally before the property is forced to "0".
struct PropControl {
  int left;
};

std::map<std::string, PropControl>& propControls() {
  static auto* m = new std::map<std::string, PropControl>();
  return *m;
}

// ---- fake driver ----

enum NodeKind { kCode, kRecv, kSend, kEnable };

struct FakeNode {
  NodeKind kind;
  std::string folder;  // with the trailing slash
};

// Progress is keyed by folder, not by descriptor, so closing and reopening a node continues with
// the next sample.
struct DriverState {
  std::map<int, FakeNode> open;
  std::map<std::string, size_t> cursor;         // next line of samples, per folder
  std::map<std::string, std::string> lastLine;  // last sample given, per folder
  std::map<std::string, bool> ended;
  std::map<std::string, long> opens;  // successful opens, per node path
  // Register number last written to a recv node; one value shared by all folders.
  long selected = 0;
};

DriverState& driver() {
  static DriverState* s = new DriverState();
  return *s;
}

// A node is faked only when a root is set, the path lies below its /sys/, the last component is
// one of four names and a regular file exists there. Anything else is left to the real calls in
// PlatNodeOpen.
bool fakeNodeFor(const char* path, FakeNode* node) {
  const std::string& root = rootState().root;
  if (root.empty() || !path) return false;
  std::string sys = root + "/sys/";
  std::string p = path;
  if (p.compare(0, sys.size(), sys) != 0) return false;
  size_t slash = p.rfind('/');
  std::string base = p.substr(slash + 1);
  if (base == "code") node->kind = kCode;
  else if (base == "recv") node->kind = kRecv;
  else if (base == "send") node->kind = kSend;
  else if (base == "enable") node->kind = kEnable;
  else return false;
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  node->folder = p.substr(0, slash + 1);
  return true;
}

// The file is read again at each call, so lines added during a run are seen. Blank lines are
// dropped, and the cursor counts only the lines kept.
std::vector<std::string> sampleLines(const std::string& folder) {
  std::vector<std::string> lines;
  std::string text;
  if (!readWhole(folder + "samples", &text)) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Text longer than the buffer is cut and the rest is not kept for a later read; no terminator is
// added.
ssize_t giveText(const std::string& text, void* buf, size_t count) {
  size_t n = text.size() < count ? text.size() : count;
  std::memcpy(buf, text.data(), n);
  return static_cast<ssize_t>(n);
}

// Each read uses up one line. After the last one the final sample repeats: with "1,2,3" and
// "4,5,6", the third read gives "4,5,6" again.
ssize_t readCode(const std::string& folder, void* buf, size_t count) {
  DriverState& d = driver();
  std::vector<std::string> lines = sampleLines(folder);
  size_t& cur = d.cursor[folder];
  if (cur >= lines.size()) {
    // The flag makes the on_end action run once per folder until PlatNodeTestReset; the file names
    // the property to switch to "0".
    if (!d.ended[folder]) {
      d.ended[folder] = true;
      std::string name;
      if (readWhole(folder + "on_end", &name)) {
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        property_set(name.c_str(), "0");
      }
    }
    auto it = d.lastLine.find(folder);
    std::string last = it == d.lastLine.end() ? std::string("0,0,0") : it->second;
    return giveText(last + "\n", buf, count);
  }
  // The cursor moves before the line is examined, so "!readfail" fails a single read. Neither
  // directive reaches lastLine, so neither is repeated at the end.
  std::string line = lines[cur++];
  if (line == "!readfail") {
    errno = EIO;
    return -1;
  }
  if (line == "!short") return giveText("12,", buf, count);
  d.lastLine[folder] = line;
  return giveText(line + "\n", buf, count);
}

ssize_t readRecv(const std::string& folder, void* buf, size_t count) {
  std::string text;
  if (readWhole(folder + "recv_garbage", &text)) return giveText("garbage\n", buf, count);
  char name[32];
  // Lower-case hex without leading zeros, the same form the kSend case uses for its files:
  // register 0x1A is regs/1a in both.
  std::snprintf(name, sizeof name, "regs/%lx", static_cast<unsigned long>(driver().selected));
  unsigned long value = 0;
  if (readWhole(folder + name, &text)) value = std::strtoul(text.c_str(), nullptr, 16);
  char answer[16];
  // A register without a file answers 0x0000, and only the low 16 bits are shown: a stored 12345
  // reads back as 0x2345.
  std::snprintf(answer, sizeof answer, "0x%04lX\n", value & 0xFFFFu);
  return giveText(answer, buf, count);
}

ssize_t writeNode(const FakeNode& node, const void* buf, size_t count) {
  std::string text(static_cast<const char*>(buf), count);
  text = text.c_str();  // up to the first NUL, as the driver parses it
  switch (node.kind) {
    case kCode:
      // The log takes the raw buffer, so bytes after the first NUL show up here although parsing
      // ignores them.
      appendLine(node.folder + "codes.log", hexBytes(buf, count));
      break;
    case kRecv:
      driver().selected = std::strtol(text.c_str(), nullptr, 16);
      break;
    case kSend: {
      appendLine(node.folder + "send.log", hexBytes(buf, count));
      unsigned reg = 0, value = 0;
      // "1a ff" stores "ff" in regs/1a, where readRecv finds it once 1a is selected. Text without
      // two hex numbers is only logged.
      if (std::sscanf(text.c_str(), "%x %x", &reg, &value) == 2) {
        ::mkdir((node.folder + "regs").c_str(), 0755);
        char name[32], v[16];
        std::snprintf(name, sizeof name, "regs/%x", reg);
        std::snprintf(v, sizeof v, "%x\n", value);
        writeWhole(node.folder + name, v);
      }
      break;
    }
    case kEnable:
      appendLine(node.folder + "enable.log", hexBytes(buf, count));
      break;
  }
  return static_cast<ssize_t>(count);
}

}  // namespace

extern "C" {

// The terminator must fit too: root "/t" with "/props/a" makes 10 characters and needs a size of
// 11. A result that does not fit leaves an empty string, not a cut path.
PLATBASE_API int PlatRootPath(const char* fixed, char* out, size_t size) {
  if (!fixed || fixed[0] != '/' || !out || size == 0) return -1;
  const std::string& root = rootState().root;
  int n = std::snprintf(out, size, "%s%s", root.c_str(), fixed);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

PLATBASE_API int PlatRootTestSet(const char* root) {
  // Fetching the state first also marks the environment as read, so a later lookup cannot
  // overwrite the root set here.
  RootState& s = rootState();
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.size() > 2048) return -1;
  s.root = r;
  return 0;
}

// The value buffer must hold PLAT_PROP_VALUE_MAX bytes; the result is the length without the
// terminator. A missing or invalid name yields the default, or an empty string when that is null.
PLATBASE_API int property_get(const char* name, char* value, const char* default_value) {
  if (!value) return -1;
  std::string path, text;
  bool have = propPath(name, &path) && readWhole(path, &text);
  auto& controls = propControls();
  auto it = name ? controls.find(name) : controls.end();
  if (it != controls.end()) {
    // With left at 2, two reads pass through and the third gives "0", even if the property has no
    // file.
    if (it->second.left > 0) {
      --it->second.left;
    } else {
      have = true;
      text = "0";
    }
  }
  if (have) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() > PLAT_PROP_VALUE_MAX - 1) text.resize(PLAT_PROP_VALUE_MAX - 1);
  } else {
    text = default_value ? default_value : "";
    if (text.size() > PLAT_PROP_VALUE_MAX - 1) text.resize(PLAT_PROP_VALUE_MAX - 1);
  }
  std::memcpy(value, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

PLATBASE_API int property_set(const char* name, const char* value) {
  std::string path;
  // The same limit as in property_get, so a stored value is never cut when read back.
  if (!value || std::strlen(value) > PLAT_PROP_VALUE_MAX - 1 || !propPath(name, &path)) return -1;
  std::string folder = path.substr(0, path.rfind('/'));
  ::mkdir(folder.c_str(), 0755);
  return writeWhole(path, value) ? 0 : -1;
}

// Zero forces the property off from the next read; a negative count removes the control.
PLATBASE_API void PlatPropTestOffAfter(const char* name, int reads) {
  if (!name) return;
  if (reads < 0) propControls().erase(name);
  else propControls()[name] = PropControl{reads};
}

PLATBASE_API int PlatNodeOpen(const char* path, int flags) {
  FakeNode node;
  if (fakeNodeFor(path, &node)) {
    std::string limit;
    long& opens = driver().opens[path];
    // A "<node>.max_opens" file holding 2 lets two opens succeed and fails the third with EIO.
    // Closing a node does not lower the count.
    if (readWhole(std::string(path) + ".max_opens", &limit) && opens >= std::strtol(limit.c_str(), nullptr, 10)) {
      errno = EIO;
      return -1;
    }
    // The caller's flags are not used: the descriptor serves as the key into the open table, and
    // fake writes go to the log and register files instead.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      driver().open[fd] = node;
      ++opens;
    }
    return fd;
  }
  return ::open(path, flags, 0);
}

PLATBASE_API ssize_t PlatNodeRead(int fd, void* buf, size_t count) {
  auto& open = driver().open;
  auto it = open.find(fd);
  if (it == open.end()) return ::read(fd, buf, count);
  switch (it->second.kind) {
    case kCode: return readCode(it->second.folder, buf, count);
    case kRecv: return readRecv(it->second.folder, buf, count);
    // Send and enable nodes take writes only.
    default: errno = EINVAL; return -1;
  }
}

PLATBASE_API ssize_t PlatNodeWrite(int fd, const void* buf, size_t count) {
  auto& open = driver().open;
  auto it = open.find(fd);
  if (it == open.end()) return ::write(fd, buf, count);
  return writeNode(it->second, buf, count);
}

PLATBASE_API int PlatNodeClose(int fd) {
  // Erased before the close, because the kernel may hand the same number to another file right
  // after it.
  driver().open.erase(fd);
  return ::close(fd);
}

// The open table is kept, so descriptors already open stay fake and start again from the first
// sample.
PLATBASE_API void PlatNodeTestReset(void) {
  DriverState& d = driver();
  d.cursor.clear();
  d.lastLine.clear();
  d.ended.clear();
  d.opens.clear();
  d.selected = 0;
}

// A regular file can stand in for a device, with the name on its first line. The result is the
// name's length.
PLATBASE_API int PlatInputDeviceName(int fd, char* buf, size_t size) {
  if (!buf || size < 2) return -1;
  buf[0] = '\0';
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISCHR(st.st_mode)) {
    // The kernel does not promise a terminator: ask for one byte less and add it.
    int n = ::ioctl(fd, EVIOCGNAME(size - 1), buf);
    if (n <= 0) {
      buf[0] = '\0';
      return n;
    }
    buf[static_cast<size_t>(n) < size ? n : size - 1] = '\0';
    return static_cast<int>(std::strlen(buf));
  }
  if (!S_ISREG(st.st_mode)) return -1;
  // pread leaves the file offset alone, so repeated calls return the same name.
  ssize_t n = ::pread(fd, buf, size - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* nl = std::strchr(buf, '\n');
  if (nl) *nl = '\0';
  return static_cast<int>(std::strlen(buf));
}

}  // extern "C"
