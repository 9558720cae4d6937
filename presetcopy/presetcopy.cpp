// One-shot copier run at boot: the preset media folders once per device (guarded by a marker
// file) and the shader folder whenever its last file is missing or too small.
//
// It runs as root over folders that apps can write, so nothing is opened through a link that
// an app could plant: targets are reached component by component with no-follow opens, files
// are written to a temporary name and renamed over the target, modes are set on descriptors,
// and source links are followed only when they stay inside the tree being copied.
#include "presetcopy.h"
#include "presetcopy_testing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_log.h"
#include "plat_sys.h"

namespace {

constexpr int kPathSize = 512;
constexpr int kChunk = 1024;
constexpr int kMaxDepth = 64;
constexpr mode_t kMediaDirMode = 0775;
constexpr mode_t kShaderDirMode = 0755;
constexpr mode_t kFileMode = 0644;

const char kMarker[] = "/data/app/copyfiles.txt";
const char* const kMediaPairs[3][2] = {
    {"/system/musics", "/mnt/sdcard/Music"},
    {"/system/video", "/mnt/sdcard/Movies"},
    {"/system/photo", "/mnt/sdcard/Photo"},
};
const int kMediaLog[3][2] = {{245, 247}, {250, 252}, {255, 257}};
const char kShaderSource[] = "/system/data/bshaders/";
const char kShaderTarget[] = "/data/bshaders/";
const char kShaderProbe[] = "vd_st21";
const char* const kShaderFiles[] = {
    "vd_convr1", "vd_convr2", "vd_convr3", "vd_gmmar1", "vd_sinkr1", "vd_st1",  "vd_st2",  "vd_st3",
    "vd_st4",    "vd_st5",    "vd_st6",    "vd_st7",    "vd_st8",    "vd_st9",  "vd_st10", "vd_st11",
    "vd_st12",   "vd_st14",   "vd_st16",   "vd_st17",   "vd_st18",   "vd_st19", "vd_st20", "vd_st21",
};
const char kErrorExt[] = ".xml.err";

// Counts every file that is about to be copied, over the whole run; it only goes to the log.
int g_fileCount = 0;

// Test controls: how long the target wait lasts, and injected read/write faults.
int g_waitRounds = 150;
unsigned g_waitMicros = 2000000;
int g_injectReadEintr = 0;
int g_injectWriteEintr = 0;
int g_injectPartialWrite = 0;

#define CPY_LOG(...) __android_log_print(PLAT_LOG_ERROR, nullptr, __VA_ARGS__)

ssize_t ReadSome(int fd, void* buf, size_t n) {
  if (g_injectReadEintr > 0) {
    --g_injectReadEintr;
    errno = EINTR;
    return -1;
  }
  return read(fd, buf, n);
}

ssize_t WriteSome(int fd, const void* buf, size_t n) {
  if (g_injectWriteEintr > 0) {
    --g_injectWriteEintr;
    errno = EINTR;
    return -1;
  }
  if (g_injectPartialWrite > 0 && n > 1) {
    --g_injectPartialWrite;
    n /= 2;
  }
  return write(fd, buf, n);
}

// "%s/%s" into a path buffer; false (logged) when it does not fit.
bool JoinPath(char* out, const char* dir, const char* name) {
  int n = std::snprintf(out, kPathSize, "%s/%s", dir, name);
  if (n < 0 || n >= kPathSize) {
    CPY_LOG("cpy(%d):path too long, skipped:%s/%s", 400, dir, name);
    return false;
  }
  return true;
}

// The folder path split into the part opened as given and its last component.
bool SplitTarget(const char* path, char* base, char* leaf) {
  char tmp[kPathSize];
  int n = std::snprintf(tmp, sizeof tmp, "%s", path);
  if (n <= 0 || n >= kPathSize) return false;
  while (n > 1 && tmp[n - 1] == '/') tmp[--n] = '\0';
  char* slash = std::strrchr(tmp, '/');
  if (!slash || slash[1] == '\0') return false;
  std::snprintf(leaf, kPathSize, "%s", slash + 1);
  if (slash == tmp) {
    std::snprintf(base, kPathSize, "/");
  } else {
    *slash = '\0';
    std::snprintf(base, kPathSize, "%s", tmp);
  }
  return true;
}

// Opens a folder entry below dirfd without following a link; -1 for anything but a folder.
int OpenDirAt(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Waits (bounded) until the target folder exists, creating it on the way. The base of the
// path is opened as given (shared storage is often a system link); the folder itself must not
// be a link. Returns its descriptor, or -1 (logged) when it cannot be had.
int OpenTargetFolder(const char* target, mode_t mode) {
  char base[kPathSize], leaf[kPathSize];
  if (!SplitTarget(target, base, leaf)) {
    CPY_LOG("cpy(%d):bad target folder:%s", 401, target);
    return -1;
  }
  for (int round = 0;; ++round) {
    int basefd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (basefd >= 0) {
      struct stat st;
      if (fstatat(basefd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        int fd = -1;
        if (S_ISDIR(st.st_mode)) fd = OpenDirAt(basefd, leaf);
        close(basefd);
        if (fd < 0) {
          CPY_LOG("cpy(%d):target is not a folder, skipped:%s", 402, target);
          return -1;
        }
        CPY_LOG("cpy(%d):copyList des_dir=%s exist", 173, target);
        return fd;
      }
    }
    if (round >= g_waitRounds) {
      if (basefd >= 0) close(basefd);
      CPY_LOG("cpy(%d):gave up waiting for des_dir=%s", 403, target);
      return -1;
    }
    CPY_LOG("cpy(%d):copyList not exist make des_dir=%s", 176, target);
    if (basefd >= 0) {
      if (mkdirat(basefd, leaf, mode) == 0) {
        int fd = OpenDirAt(basefd, leaf);
        if (fd >= 0) {
          fchmod(fd, mode);  // the creation mode went through the umask
          close(fd);
        }
      }
      close(basefd);
    }
    if (g_waitMicros) usleep(g_waitMicros);
  }
}

// Opens a subfolder of a target folder, creating it when missing; never through a link.
int OpenTargetSubfolder(int parent, const char* name, const char* path, mode_t mode) {
  int fd = OpenDirAt(parent, name);
  if (fd >= 0) {
    CPY_LOG("cpy(%d):copyList des_dir=%s exist", 173, path);
    return fd;
  }
  if (errno != ENOENT) {
    CPY_LOG("cpy(%d):target is not a folder, skipped:%s", 402, path);
    return -1;
  }
  CPY_LOG("cpy(%d):copyList not exist make des_dir=%s", 176, path);
  if (mkdirat(parent, name, mode) != 0) {
    CPY_LOG("cpy(%d):cannot make des_dir=%s", 404, path);
    return -1;
  }
  fd = OpenDirAt(parent, name);
  if (fd >= 0) {
    fchmod(fd, mode);
    CPY_LOG("cpy(%d):copyList des_dir=%s exist", 173, path);
  }
  return fd;
}

// Copies all bytes of one descriptor to another in chunks; interrupted calls are repeated
// and partial writes continue with the rest of the chunk.
bool CopyBytes(int in, int out) {
  char buf[kChunk];
  for (;;) {
    ssize_t got = ReadSome(in, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t done = 0;
    while (done < got) {
      ssize_t w = WriteSome(out, buf + done, static_cast<size_t>(got - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

struct Tree {
  char sourceRoot[PATH_MAX];  // resolved source folder of the pair: links may not leave it
  mode_t dirMode;
};

// Opens a source file for copying: a link only when it resolves inside the tree; only
// regular files (a FIFO or device would block or never end). -1 means skip the entry.
int OpenSource(int srcdir, const char* name, const char* path, const Tree& tree) {
  int fd = openat(srcdir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    char real[PATH_MAX];
    size_t rootLen = std::strlen(tree.sourceRoot);
    if (!realpath(path, real) || std::strncmp(real, tree.sourceRoot, rootLen) != 0 ||
        (real[rootLen] != '/' && real[rootLen] != '\0')) {
      CPY_LOG("cpy(%d):link leaves the source tree, skipped:%s", 405, path);
      return -1;
    }
    fd = open(real, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CPY_LOG("cpy(%d):not a regular file, skipped:%s", 406, path);
    close(fd);
    return -1;
  }
  return fd;
}

// One file: the ".xml.err" rule on the target name, then a temporary file in the target
// folder renamed over the target, so a planted link or hard link is replaced, never written
// through, and an interrupted copy never leaves a partial file under the real name.
// Returns false for an I/O failure; a skipped entry (not copyable by design) is no failure.
bool CopyFile(int srcdir, const char* name, const char* srcPath, int dstdir, const char* dstPathIn,
              const Tree& tree) {
  char dstPath[kPathSize];
  std::snprintf(dstPath, sizeof dstPath, "%s", dstPathIn);
  CPY_LOG("cpy(%d):copy_file on", 110);
  size_t len = std::strlen(dstPath);
  CPY_LOG("cpy(%d):copy_file len=%d on", 113, static_cast<int>(len));
  if (len > 8) {
    const char* ext = dstPath + len - 8;
    CPY_LOG("cpy(%d):copy_file ext =%s on", 115, ext);
    if (std::strcmp(ext, kErrorExt) == 0) {
      CPY_LOG("cpy(%d):copy_file ERROR_EXT=%s on", 117, kErrorExt);
      dstPath[len - 4] = '\0';
    }
    CPY_LOG("cpy(%d):copy_file new dst =%s on", 120, dstPath);
  }
  const char* slash = std::strrchr(dstPath, '/');
  const char* finalName = slash ? slash + 1 : dstPath;
  if (*finalName == '\0') return true;

  int in = OpenSource(srcdir, name, srcPath, tree);
  if (in < 0) return true;

  char tmpName[kPathSize];
  int out = -1;
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    int n = std::snprintf(tmpName, sizeof tmpName, ".%s.cpy%d.%d", finalName, static_cast<int>(getpid()), attempt);
    if (n < 0 || n >= static_cast<int>(NAME_MAX)) {
      std::snprintf(tmpName, sizeof tmpName, ".cpy%d.%d", static_cast<int>(getpid()), attempt);
    }
    out = openat(dstdir, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    CPY_LOG("cpy(%d):cannot write into target folder:%s", 407, dstPath);
    close(in);
    return false;
  }
  bool ok = CopyBytes(in, out) && fchmod(out, kFileMode) == 0 && fsync(out) == 0;
  close(in);
  if (close(out) != 0) ok = false;
  if (ok && renameat(dstdir, tmpName, dstdir, finalName) != 0) ok = false;
  if (!ok) {
    unlinkat(dstdir, tmpName, 0);
    CPY_LOG("cpy(%d):copy failed:%s", 408, dstPath);
  }
  return ok;
}

bool CopyTree(int srcdir, const char* src, int dstdir, const char* dst, const Tree& tree, int depth) {
  if (depth > kMaxDepth) {
    CPY_LOG("cpy(%d):folders nested too deep, skipped:%s", 409, src);
    return false;
  }
  int listfd = dup(srcdir);
  DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
  if (!dir) {
    if (listfd >= 0) close(listfd);
    CPY_LOG("cpy(%d):open dir error:%s", 184, src);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    char srcPath[kPathSize], dstPath[kPathSize];
    if (!JoinPath(srcPath, src, name) || !JoinPath(dstPath, dst, name)) {
      ok = false;
      continue;
    }
    struct stat st;
    bool isDir = fstatat(srcdir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (isDir) {
      int subsrc = OpenDirAt(srcdir, name);
      int subdst = subsrc >= 0 ? OpenTargetSubfolder(dstdir, name, dstPath, tree.dirMode) : -1;
      if (subsrc < 0) CPY_LOG("cpy(%d):open dir error:%s", 184, srcPath);
      if (subsrc >= 0 && subdst >= 0) {
        if (!CopyTree(subsrc, srcPath, subdst, dstPath, tree, depth + 1)) ok = false;
      } else {
        ok = false;
      }
      if (subsrc >= 0) close(subsrc);
      if (subdst >= 0) close(subdst);
      continue;
    }
    ++g_fileCount;
    CPY_LOG("cpy(%d):count(%d),src_path:%s", 203, g_fileCount, srcPath);
    CPY_LOG("cpy(%d):count(--),des_path:%s", 204, dstPath);
    if (!CopyFile(srcdir, name, srcPath, dstdir, dstPath, tree)) ok = false;
  }
  closedir(dir);
  return ok;
}

// Copies the tree at source into target (both real paths). The target folder is made first,
// even when the source is missing. Returns false when anything was not copied.
bool CopyList(const char* source, const char* target, mode_t dirMode, int* targetFd) {
  int srcfd = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int srcErr = errno;
  int dstfd = OpenTargetFolder(target, dirMode);
  if (srcfd < 0) {
    errno = srcErr;
    CPY_LOG("cpy(%d):open dir error:%s", 184, source);
    if (dstfd >= 0) close(dstfd);
    return false;
  }
  Tree tree;
  tree.dirMode = dirMode;
  bool ok = dstfd >= 0 && realpath(source, tree.sourceRoot) != nullptr;
  if (ok) ok = CopyTree(srcfd, source, dstfd, target, tree, 0);
  close(srcfd);
  if (targetFd && dstfd >= 0) {
    *targetFd = dstfd;
  } else if (dstfd >= 0) {
    close(dstfd);
  }
  return ok;
}

// The real path of a fixed path (the platform root may move every fixed path in tests).
bool Rooted(const char* fixed, char* out) {
  if (PlatRootPath(fixed, out, kPathSize) != 0) {
    CPY_LOG("cpy(%d):path too long, skipped:%s", 400, fixed);
    return false;
  }
  return true;
}

// Media: once per device. The marker is written only when every pair copied cleanly, so a
// failed boot copies again next time.
bool CopyMedia() {
  char marker[kPathSize];
  if (!Rooted(kMarker, marker)) return false;
  int fd = open(marker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  CPY_LOG("cpy(%d):cpcheck = %d", 236, fd);
  if (fd >= 0) {
    CPY_LOG("cpy(%d): %s alrealy exit so skip", 238, marker);
    close(fd);
    return true;
  }
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    char src[kPathSize], dst[kPathSize];
    if (!Rooted(kMediaPairs[i][0], src) || !Rooted(kMediaPairs[i][1], dst)) {
      ok = false;
      continue;
    }
    CPY_LOG("cpy(%d):main crcrcr copy on:%s", kMediaLog[i][0], src);
    if (!CopyList(src, dst, kMediaDirMode, nullptr)) ok = false;
    CPY_LOG("cpy(%d):main crcrcr copy on:%s", kMediaLog[i][1], src);
  }
  if (!ok) return false;
  fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    CPY_LOG("cpy(%d):cannot create marker:%s", 410, marker);
    return true;  // the copies themselves went through; the next start copies again
  }
  fchmod(fd, kFileMode);
  close(fd);
  return true;
}

enum ShaderJob { kShadersPresent, kShadersRepaired, kShadersFailed };

// Shaders: repaired whenever the last one is missing or holds 2 bytes or fewer. The shader
// folder must be a real folder of our own; its files end up 0644 and the folder 0755.
ShaderJob RepairShaders() {
  char target[kPathSize], source[kPathSize];
  if (!Rooted(kShaderTarget, target) || !Rooted(kShaderSource, source)) return kShadersFailed;
  // The folder itself must be a real folder of our own before anything is read or written
  // in it (the path ends in a slash, which would follow a planted link).
  char base[kPathSize], leaf[kPathSize];
  if (!SplitTarget(target, base, leaf)) return kShadersFailed;
  int basefd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (basefd >= 0) {
    struct stat st;
    if (fstatat(basefd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(basefd);
        CPY_LOG("cpy(%d):shader folder refused (link, not a folder or foreign):%s", 411, target);
        return kShadersFailed;
      }
      int dirfd = OpenDirAt(basefd, leaf);
      char probe[kPathSize + sizeof kShaderProbe];
      std::snprintf(probe, sizeof probe, "%s%s", target, kShaderProbe);
      if (dirfd >= 0 && fstatat(dirfd, kShaderProbe, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        long long size = static_cast<long long>(st.st_size);
        if (static_cast<unsigned long long>(size) > 2) {
          CPY_LOG("cpy(%d): the file:%s is exist", 284, probe);
          close(dirfd);
          close(basefd);
          return kShadersPresent;
        }
        CPY_LOG("cpy(%d): the file:%s is %d too small and copy again", 289, probe, static_cast<int>(size));
      }
      if (dirfd >= 0) close(dirfd);
    }
    close(basefd);
  }

  CPY_LOG("cpy(%d):main cam2 copy on1:%s", 312, source);
  int shaderfd = -1;
  bool ok = CopyList(source, target, kShaderDirMode, &shaderfd);
  CPY_LOG("cpy(%d):main cam2 copy on:%s", 314, target);
  if (shaderfd >= 0) {
    struct stat st;
    if (fstat(shaderfd, &st) == 0 && st.st_uid == geteuid()) {
      fchmod(shaderfd, kShaderDirMode);
      for (const char* name : kShaderFiles) {
        int fd = openat(shaderfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ELOOP) CPY_LOG("cpy(%d):shader file is a link, left:%s%s", 412, target, name);
          continue;
        }
        struct stat fst;
        if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) fchmod(fd, kFileMode);
        close(fd);
      }
    } else {
      CPY_LOG("cpy(%d):shader folder refused (link, not a folder or foreign):%s", 411, target);
      ok = false;
    }
    close(shaderfd);
  }
  return ok ? kShadersRepaired : kShadersFailed;
}

}  // namespace

extern "C" {

int presetcopy_main(void) {
  CPY_LOG("cpy(%d):main on", 232);
  bool ok = CopyMedia();
  ShaderJob shaders = RepairShaders();
  // Shaders in place end the run at once, as the program always has.
  if (shaders == kShadersPresent) return ok ? 0 : 1;
  if (shaders == kShadersFailed) ok = false;
  CPY_LOG("Merrow cpy(%d):main off", 376);
  CPY_LOG("cpy(%d):main off", 377);
  return ok ? 0 : 1;
}

void PresetcopyTestReset(void) {
  g_fileCount = 0;
  g_waitRounds = 150;
  g_waitMicros = 2000000;
  g_injectReadEintr = g_injectWriteEintr = g_injectPartialWrite = 0;
}

void PresetcopyTestSetWait(int rounds, unsigned micros) {
  g_waitRounds = rounds < 0 ? 0 : rounds;
  g_waitMicros = micros;
}

void PresetcopyTestInjectIo(int readEintr, int writeEintr, int partialWrites) {
  g_injectReadEintr = readEintr;
  g_injectWriteEintr = writeEintr;
  g_injectPartialWrite = partialWrites;
}

int PresetcopyTestFileCount(void) { return g_fileCount; }

}  // extern "C"
