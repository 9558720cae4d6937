// Debug dump of offered frames: an info file with the offsets and view angles, and the raw
// NV12/NV21 frame. Written only while g_bDumpImage is above 0; paths that would not fit or
// that climb out of the folder are refused, folders are private (0700), files 0600.
#include "SEKDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lumi_stitch.h"
#include "lumi_sweep.h"

#define RSE_UNIT "StitchEngine/SEK/SEKDebug"
#include "SEKLog.h"

namespace {

constexpr int kPathSize = 256;
char szDumpTimeStamp[kPathSize] = {0};
int nDumpIndex = 1;

bool Fits(char* dst, int n) { return n >= 0 && n < kPathSize && dst[0] != '\0'; }

// A ".." component would let the folder name point anywhere the process may write.
bool HasParentComponent(const char* path) {
  for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
    const bool start = p == path || p[-1] == '/';
    const bool end = p[2] == '\0' || p[2] == '/';
    if (start && end) return true;
  }
  return false;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* OpenPrivate(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

// Writes rows of `bytes` bytes at `pitch` in one piece when they are packed.
bool WritePlane(FILE* f, const uint8_t* p, int32_t bytes, int32_t rows, int32_t pitch) {
  if (pitch == bytes) return std::fwrite(p, 1, static_cast<size_t>(bytes) * rows, f) == static_cast<size_t>(bytes) * rows;
  for (int32_t y = 0; y < rows; ++y)
    if (std::fwrite(p + static_cast<size_t>(y) * pitch, 1, bytes, f) != static_cast<size_t>(bytes)) return false;
  return true;
}

}  // namespace

void RseDumpPrepare() {
  const time_t now = std::time(nullptr);
  struct tm t;
  if (localtime_r(&now, &t)) {
    std::snprintf(szDumpTimeStamp, sizeof(szDumpTimeStamp), "%d%02d%02d%02d%02d%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  } else {
    szDumpTimeStamp[0] = '\0';
  }
  nDumpIndex = 1;
}

extern "C" {

LUMI_API void RSE_DumpFrame(const ImageMatrix* image, int32_t nOffsetX, int32_t nOffsetY, float fViewAngleHorz,
                            float fViewAngleVert) {
  if (g_bDumpImage <= 0 || !image || !image->plane[0]) return;
  char folder[kPathSize], info[kPathSize], frame[kPathSize];
  int n;
  if (g_curr_path_db[0] != '\0')
    n = std::snprintf(folder, sizeof(folder), "%.*s", kPathSize - 1, g_curr_path_db);
  else
    n = std::snprintf(folder, sizeof(folder), "/mnt/sdcard/panorama/%s", szDumpTimeStamp);
  const int ni = std::snprintf(info, sizeof(info), "%s/%d_info.txt", folder, nDumpIndex);
  const int nf = std::snprintf(frame, sizeof(frame), "%s/%d_%dx%d.NV21", folder, nDumpIndex, image->width,
                               image->height);
  if (!Fits(folder, n) || !Fits(info, ni) || !Fits(frame, nf) || HasParentComponent(folder)) {
    RSE_LOG_FAIL("can't open %s", folder);
    return;
  }
  if (!IsDirectory(folder)) mkdir(folder, 0700);
  if (!IsDirectory(folder)) {
    RSE_LOG_FAIL("can't open %s", folder);
    return;
  }
  FILE* f = OpenPrivate(info);
  if (!f) {
    RSE_LOG_FAIL("can't open %s", folder);
    return;
  }
  std::fprintf(f, "OFFSETX: %d\nOFFSETY: %d\nCAMERA_ANGLE_HORZ: %f\nCAMERA_ANGLE_VERT: %f\n", nOffsetX, nOffsetY,
               static_cast<double>(fViewAngleHorz), static_cast<double>(fViewAngleVert));
  std::fclose(f);
  ++nDumpIndex;

  if (image->format != PIXFMT_NV12 && image->format != PIXFMT_NV21) return;
  const int32_t w = image->width, h = image->height;
  if (w <= 0 || h <= 0 || !image->plane[1] || image->pitch[0] < w || image->pitch[1] < w) return;
  f = OpenPrivate(frame);
  if (!f) {
    RSE_LOG_FAIL("can't open %s", frame);
    return;
  }
  bool ok;
  if (image->pitch[0] == w && image->pitch[1] == w)
    ok = WritePlane(f, image->plane[0], w * h, 1, w * h) && WritePlane(f, image->plane[1], w * h / 2, 1, w * h / 2);
  else
    ok = WritePlane(f, image->plane[0], w, h, image->pitch[0]) && WritePlane(f, image->plane[1], w, h / 2, image->pitch[1]);
  std::fclose(f);
  if (ok) RSE_LOG("Dump %s successfully!\n", frame);
}

}  // extern "C"
