// Stand-in for the phone's fixed file-system root.
#include "plat_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Puts a root folder in front of fixed paths; the root comes from the environment on first use
// unless a test set it earlier.
std::mutex g_lock;
bool g_loaded = false;
char g_root[4096] = "";

}  // namespace

extern "C" {

PLATBASE_API int PlatRootPath(const char* fixed, char* out, size_t size) {
  if (!fixed || !out || size == 0) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) {
    const char* env = std::getenv("LUMI_PLAT_ROOT");
    std::snprintf(g_root, sizeof g_root, "%s", env ? env : "");
    g_loaded = true;
  }
  int n = std::snprintf(out, size, "%s%s", g_root, fixed);
  // A cut path could name another file, so out is emptied instead.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

PLATBASE_API void PlatRootTestSet(const char* root) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::snprintf(g_root, sizeof g_root, "%s", root ? root : "");
  // Keeps the first lookup from overwriting this root with the environment's.
  g_loaded = true;
}

}  // extern "C"
