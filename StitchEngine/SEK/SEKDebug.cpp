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

// Writes debug images and small text files, gated by g_bDumpImage except for the shared file
// opener and the rectangle reader. RSE_DumpFrame takes its folder and file number from a stamp and
// a counter that RseDumpPrepare resets, so that call belongs before the first frame of a run. The
// Save functions follow one path: check the arguments, build a bounded path, open a file and
// stream packed rows through WritePlane. The marker functions first make a packed heap copy, so
// the drawing does not touch the caller's image.
#define RSE_UNIT "StitchEngine/SEK/SEKDebug"
#include "SEKLog.h"

namespace {

// Size of the path buffers including the terminator, so the longest usable path has 255
// characters.
constexpr int kPathSize = 256;
// Empty until RseDumpPrepare has run, and empty again when the local time cannot be had; it names
// the default dump folder.
char szDumpTimeStamp[kPathSize] = {0};
// Number shared by the info file and the frame file of one dump. It moves on once the info file is
// written, even when no frame file follows.
int nDumpIndex = 1;

// snprintf returns the length it wanted, so 256 or more means the text was cut and a negative
// value means it failed. A result of 255 still passes.
bool Fits(char* dst, int n) { return n >= 0 && n < kPathSize && dst[0] != '\0'; }

// A ".." component would let the folder name point anywhere the process may write.
bool HasParentComponent(const char* path) {
  // In "a/../b" the match at index 2 has a slash on both sides and is reported; in "a..b" neither
  // side fits, so the name passes.
  for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
    // Testing p == path first keeps p[-1] from reading before the string.
    const bool start = p == path || p[-1] == '/';
    const bool end = p[2] == '\0' || p[2] == '/';
    if (start && end) return true;
  }
  return false;
}

bool IsDirectory(const char* path) {
  struct stat st;
  // stat follows links, so a link that leads to a directory counts as one.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FILE* OpenPrivate(const char* path) {
  // The mode counts only when open creates the file; an existing file is emptied and keeps its
  // mode. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; after a failed
  // one it still belongs to this function.
  if (!f) close(fd);
  return f;
}

// Writes rows of `bytes` bytes at `pitch` in one piece when they are packed.
bool WritePlane(FILE* f, const uint8_t* p, int32_t bytes, int32_t rows, int32_t pitch) {
  if (pitch == bytes) return std::fwrite(p, 1, static_cast<size_t>(bytes) * rows, f) == static_cast<size_t>(bytes) * rows;
  // With padding, rows start at y * pitch but only `bytes` of them are written: at 100 bytes and
  // pitch 128, row 3 is read from offset 384. A short write ends the plane at once.
  for (int32_t y = 0; y < rows; ++y)
    if (std::fwrite(p + static_cast<size_t>(y) * pitch, 1, bytes, f) != static_cast<size_t>(bytes)) return false;
  return true;
}

}  // namespace

// OpenPrivate is local to this unit; this wrapper gives other units the same opening rules.
FILE* RseOpenPrivateFile(const char* path) { return OpenPrivate(path); }

void RseDumpPrepare() {
  const time_t now = std::time(nullptr);
  struct tm t;
  if (localtime_r(&now, &t)) {
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; tm_mon 2 prints as 03. The
    // zero padding keeps stamps of equal length, so folder names sort by time.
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
  // The precision of 255 bounds the copy from g_curr_path_db. A folder that fills the buffer is
  // refused afterwards, because "/1_info.txt" no longer fits behind it.
  if (g_curr_path_db[0] != '\0')
    n = std::snprintf(folder, sizeof(folder), "%.*s", kPathSize - 1, g_curr_path_db);
  else
    n = std::snprintf(folder, sizeof(folder), "/mnt/sdcard/panorama/%s", szDumpTimeStamp);
  const int ni = std::snprintf(info, sizeof(info), "%s/%d_info.txt", folder, nDumpIndex);
  // NV12 and NV21 frames both get the NV21 extension, and the chroma bytes are written in the
  // order they have in memory.
  const int nf = std::snprintf(frame, sizeof(frame), "%s/%d_%dx%d.NV21", folder, nDumpIndex, image->width,
                               image->height);
  // Checked before mkdir, so a refused path leaves no folder behind. Testing the folder for ".."
  // is enough, since only digits and fixed text are appended to it.
  if (!Fits(folder, n) || !Fits(info, ni) || !Fits(frame, nf) || HasParentComponent(folder)) {
    RSE_LOG_FAIL("can't open %s", folder);
    return;
  }
  // mkdir makes one level and its result is ignored; the second directory test decides, so a
  // folder that someone else created in the meantime is accepted.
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
  // Both paths were built with the old number, so the frame written below still matches its info
  // file.
  ++nDumpIndex;

  // Other formats leave just the info file, and their number is used up all the same.
  if (image->format != PIXFMT_NV12 && image->format != PIXFMT_NV21) return;
  const int32_t w = image->width, h = image->height;
  // A semi-planar chroma row holds w / 2 pairs, which is w bytes, so the chroma pitch has the same
  // lower limit as the luma pitch.
  if (w <= 0 || h <= 0 || !image->plane[1] || image->pitch[0] < w || image->pitch[1] < w) return;
  f = OpenPrivate(frame);
  if (!f) {
    RSE_LOG_FAIL("can't open %s", frame);
    return;
  }
  bool ok;
  // Packed planes go out as one row of w * h bytes; an 8 x 4 frame writes 32 luma and then 16
  // chroma bytes in two calls.
  if (image->pitch[0] == w && image->pitch[1] == w)
    ok = WritePlane(f, image->plane[0], w * h, 1, w * h) && WritePlane(f, image->plane[1], w * h / 2, 1, w * h / 2);
  else
    ok = WritePlane(f, image->plane[0], w, h, image->pitch[0]) && WritePlane(f, image->plane[1], w, h / 2, image->pitch[1]);
  std::fclose(f);
  // A failed write is not logged, and the partly written file stays in place.
  if (ok) RSE_LOG("Dump %s successfully!\n", frame);
}

}  // extern "C"

// ---- Raw writers for engine buffers ----
// Nothing in the live road calls them; they write only while the dump switch is on, into
// bounded paths, with files made 0600.

namespace {

// Ends in a slash because file names are appended to it directly.
constexpr const char* kWriterFolder = "d:/temp/";
// Returned when a path is refused or the file cannot be opened; grey images report the separate
// code below.
constexpr int32_t kCantOpen = 4104;
constexpr int32_t kCantOpenGrey = 4103;

// A file name part must not name another folder.
bool SafeName(const char* name) { return !name || (!std::strchr(name, '/') && !std::strstr(name, "..")); }

// Opens without truncating, so repeated calls with one path add to the end of the file.
FILE* OpenForAppend(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "ab");
  if (!f) close(fd);
  return f;
}

// Writes the planes of a semi-planar image with packed rows.
bool WriteSemiPlanar(FILE* f, const ImageMatrix* m) {
  // Relies on SemiPlanarUsable having passed. If the luma fails, the chroma is not attempted,
  // which keeps it from landing at the wrong offset.
  const int32_t w = m->width, h = m->height;
  return WritePlane(f, m->plane[0], w, h, m->pitch[0]) && WritePlane(f, m->plane[1], w, h / 2, m->pitch[1]);
}

bool SemiPlanarUsable(const ImageMatrix* m) {
  return m && (m->format == PIXFMT_NV12 || m->format == PIXFMT_NV21) && m->width > 0 && m->height > 0 &&
         m->plane[0] && m->plane[1] && m->pitch[0] >= m->width && m->pitch[1] >= m->width;
}

// Copies a semi-planar image into a packed heap buffer, lets `mark` draw into its luma, and
// writes it.
template <typename Mark>
void SaveMarkedCopy(const ImageMatrix* image, const char* name, int32_t index, Mark mark) {
  if (g_bDumpImage <= 0 || !SemiPlanarUsable(image) || !SafeName(name)) return;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof(path), "%s%s_%d_%dx%d.NV21", kWriterFolder, name ? name : "", index,
                              image->width, image->height);
  if (!Fits(path, n)) return;
  const int32_t w = image->width, h = image->height;
  // One block holds luma and then chroma: an 8 x 4 image takes 48 bytes, with the chroma starting
  // at offset 32.
  auto* copy = static_cast<uint8_t*>(MMemAlloc(nullptr, static_cast<size_t>(w) * h * 3 / 2));
  if (!copy) return;
  for (int32_t y = 0; y < h; ++y) MMemCpy(copy + static_cast<size_t>(y) * w, image->plane[0] + static_cast<size_t>(y) * image->pitch[0], w);
  for (int32_t y = 0; y < h / 2; ++y)
    MMemCpy(copy + static_cast<size_t>(w) * h + static_cast<size_t>(y) * w, image->plane[1] + static_cast<size_t>(y) * image->pitch[1], w);
  // The copy has no padding, so `mark` can address pixel (x, y) as y * w + x.
  mark(copy, w, h);
  if (FILE* f = OpenPrivate(path)) {
    std::fwrite(copy, 1, static_cast<size_t>(w) * h * 3 / 2, f);
    std::fclose(f);
  }
  MMemFree(nullptr, copy);
}

}  // namespace

extern "C" {

// The arguments are checked before the dump switch, so a bad image returns 2 or 3 even with
// dumping off, while a good one then returns 0 without a file.
LUMI_API int32_t SaveRawData(const ImageMatrix* image, int32_t index, const char* name) {
  if (!image || !image->plane[0] || image->width <= 0 || image->height <= 0) return 2;
  const uint32_t f = image->format;
  const int32_t w = image->width, h = image->height;
  const char* ext;
  int32_t failCode = kCantOpen;
  switch (f) {
    case PIXFMT_NV12: case PIXFMT_NV21: ext = "NV21"; break;
    case PIXFMT_YUYV: case PIXFMT_YVYU: ext = "YUYV"; break;
    case PIXFMT_I420: ext = "I420"; break;
    case PIXFMT_GRAY: ext = "grey"; failCode = kCantOpenGrey; break;
    default: return 3;
  }
  // Every plane the file takes must be there with room for its rows.
  if ((f == PIXFMT_NV12 || f == PIXFMT_NV21) && !SemiPlanarUsable(image)) return 2;
  // These formats take two bytes per pixel, so a width of 640 needs a pitch of at least 1280.
  if ((f == PIXFMT_YUYV || f == PIXFMT_YVYU) && image->pitch[0] < 2 * w) return 2;
  if (f == PIXFMT_I420 && (!image->plane[1] || !image->plane[2] || image->pitch[0] < w ||
                           image->pitch[1] < w / 2 || image->pitch[2] < w / 2))
    return 2;
  if (f == PIXFMT_GRAY && image->pitch[0] < w) return 2;
  if (g_bDumpImage <= 0) return 0;
  // A null name passes SafeName and is treated as empty; a slash or two dots in a row anywhere in
  // the name are refused.
  if (!SafeName(name)) return failCode;
  char path[kPathSize];
  // An empty name also drops its underscore: index 3 of an 8 x 4 image gives "3_8x4.NV21", with
  // name "a" it gives "a_3_8x4.NV21".
  const int n = (name && *name)
                    ? std::snprintf(path, sizeof(path), "%s%s_%d_%dx%d.%s", kWriterFolder, name, index, w, h, ext)
                    : std::snprintf(path, sizeof(path), "%s%d_%dx%d.%s", kWriterFolder, index, w, h, ext);
  if (!Fits(path, n)) return failCode;
  FILE* file = OpenPrivate(path);
  if (!file) return failCode;
  switch (f) {
    case PIXFMT_NV12: case PIXFMT_NV21: WriteSemiPlanar(file, image); break;
    // Passing the pitch as the row length writes the padding too, so a reader of this file needs
    // the pitch and not just the width in its name.
    case PIXFMT_YUYV: case PIXFMT_YVYU: WritePlane(file, image->plane[0], image->pitch[0], h, image->pitch[0]); break;
    case PIXFMT_I420:
      WritePlane(file, image->plane[0], w, h, image->pitch[0]);
      WritePlane(file, image->plane[1], w / 2, h / 2, image->pitch[1]);
      WritePlane(file, image->plane[2], w / 2, h / 2, image->pitch[2]);
      break;
    default: WritePlane(file, image->plane[0], w, h, image->pitch[0]); break;
  }
  std::fclose(file);
  return 0;
}

LUMI_API int32_t SaveNVxxPanoramaData(const ImageMatrix* image, const char* name) {
  if (!SemiPlanarUsable(image)) return 2;
  if (g_bDumpImage <= 0) return 0;
  if (!SafeName(name)) return kCantOpen;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof(path), "%s%s_%dx%d.NV21", kWriterFolder, name ? name : "", image->width,
                              image->height);
  if (!Fits(path, n)) return kCantOpen;
  // The name carries no index, so images saved under one name and size follow one another in a
  // single file.
  FILE* f = OpenForAppend(path);
  if (!f) return kCantOpen;
  WriteSemiPlanar(f, image);
  std::fclose(f);
  return 0;
}

// The buffer must be packed, width bytes per row; a and b only go into the file name.
LUMI_API int32_t SaveGreyImage(const uint8_t* buffer, int32_t width, int32_t height, int32_t a, int32_t b) {
  if (!buffer || width <= 0 || height <= 0) return 2;
  if (g_bDumpImage <= 0) return 0;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof(path), "%s%dx%d_%d_%d.grey", kWriterFolder, width, height, a, b);
  if (!Fits(path, n)) return kCantOpenGrey;
  FILE* f = OpenPrivate(path);
  if (!f) return kCantOpenGrey;
  WritePlane(f, buffer, width, height, width);
  std::fclose(f);
  return 0;
}

// The caller gives the whole path here, so it gets the length and ".." checks that other writers
// apply to folder or name. Failures are silent.
LUMI_API void SaveLum16(const char* path, const int16_t* buffer, int32_t width, int32_t height) {
  if (g_bDumpImage <= 0 || !path || !buffer || width <= 0 || height <= 0 || std::strlen(path) >= kPathSize ||
      HasParentComponent(path))
    return;
  auto* row = static_cast<uint8_t*>(MMemAlloc(nullptr, static_cast<size_t>(width)));
  if (!row) return;
  if (FILE* f = OpenPrivate(path)) {
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // Stores the low byte of the magnitude: -300 becomes 300 and is written as 44. Widening to
        // 32 bits first lets -32768 be negated.
        const int32_t v = buffer[static_cast<size_t>(y) * width + x];
        row[x] = static_cast<uint8_t>((v < 0 ? -v : v) & 0xFF);
      }
      std::fwrite(row, 1, static_cast<size_t>(width), f);
    }
    std::fclose(f);
  }
  MMemFree(nullptr, row);
}

LUMI_API void SaveMMMask(const MMMask* mask, int32_t index, const char* name) {
  if (g_bDumpImage <= 0 || !mask || !mask->bits || mask->width == 0 || mask->height == 0 || !SafeName(name)) return;
  // A stride too small for the width would read past the bits.
  if (mask->stride < ((mask->width + 7) >> 3) || mask->width > 0x7FFFFFFFu) return;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof(path), "%s%s_%d_%ux%u.grey", kWriterFolder, name ? name : "", index,
                              mask->width, mask->height);
  if (!Fits(path, n)) return;
  auto* row = static_cast<uint8_t*>(MMemAlloc(nullptr, mask->width));
  if (!row) return;
  if (FILE* f = OpenPrivate(path)) {
    for (uint32_t y = 0; y < mask->height; ++y) {
      const uint8_t* bits = mask->bits + static_cast<size_t>(y) * mask->stride;
      // Pixels are stored lowest bit first: pixel 10 is bit 2 of byte 1. Set bits become 255 and
      // the others 0.
      for (uint32_t x = 0; x < mask->width; ++x) row[x] = ((bits[x >> 3] >> (x & 7)) & 1) ? 255 : 0;
      std::fwrite(row, 1, mask->width, f);
    }
    std::fclose(f);
  }
  MMemFree(nullptr, row);
}

LUMI_API void PrintRectToFile(const ImageRect* rect, int32_t index, const char* name) {
  if (g_bDumpImage <= 0 || !rect || !SafeName(name)) return;
  char path[kPathSize];
  const int n = std::snprintf(path, sizeof(path), "%s%s_%d.txt", kWriterFolder, name ? name : "", index);
  if (!Fits(path, n)) return;
  if (FILE* f = OpenPrivate(path)) {
    // The order is left, right, top, bottom, not the usual left, top, right, bottom.
    std::fprintf(f, "RECT: %d, %d, %d, %d\n", rect->left, rect->right, rect->top, rect->bottom);
    std::fclose(f);
  }
}

LUMI_API int32_t GetRectFromFile(const char* path) {
  if (!path) return 2;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  }
  std::fclose(f);
  return 0;
}

LUMI_API void SaveRawImageWidthRectMarker(const ImageMatrix* image, int32_t left, int32_t top, int32_t right,
                                          int32_t bottom, const char* name, int32_t index) {
  SaveMarkedCopy(image, name, index, [=](uint8_t* luma, int32_t w, int32_t h) {
    // The clamped bounds limit how far the lines run, while an edge is drawn only if its own
    // coordinate is inside. With left at -5 and right at 20, the horizontal lines cover 0 to 20
    // and no left edge appears.
    const int32_t l = left < 0 ? 0 : left, t = top < 0 ? 0 : top;
    const int32_t r = right > w - 1 ? w - 1 : right, b = bottom > h - 1 ? h - 1 : bottom;
    // A rectangle wholly outside draws nothing, but SaveMarkedCopy still writes the image.
    if (l > r || t > b) return;
    for (int32_t x = l; x <= r; ++x) {
      if (top >= 0 && top < h) luma[static_cast<size_t>(top) * w + x] = 255;
      if (bottom >= 0 && bottom < h) luma[static_cast<size_t>(bottom) * w + x] = 255;
    }
    for (int32_t y = t; y <= b; ++y) {
      if (left >= 0 && left < w) luma[static_cast<size_t>(y) * w + left] = 255;
      if (right >= 0 && right < w) luma[static_cast<size_t>(y) * w + right] = 255;
    }
  });
}

LUMI_API void SaveRawImageWidthPointMarker(const ImageMatrix* image, const int32_t* points, int32_t count,
                                           const char* name, int32_t index) {
  // With a count of zero a null list is accepted and the image is saved unmarked.
  if (!points && count > 0) return;
  SaveMarkedCopy(image, name, index, [=](uint8_t* luma, int32_t w, int32_t h) {
    for (int32_t k = 0; k < count; ++k) {
      // Points are stored as x, y pairs; those outside the image are skipped.
      const int32_t x = points[2 * k], y = points[2 * k + 1];
      if (x >= 0 && x < w && y >= 0 && y < h) luma[static_cast<size_t>(y) * w + x] = 255;
    }
  });
}

LUMI_API void RSE_SaveTimeStamp(const char* label, uint32_t milliseconds) {
  if (g_bDumpImage <= 0 || !label) return;
  if (FILE* f = OpenForAppend("/storage/sdcard0/Roamshot/time.txt")) {
    // The label is cut at 200 characters, and lines from successive calls collect in the same
    // file.
    std::fprintf(f, "---------------Roamshot Engine: %.200s cost %u ms !\n", label, milliseconds);
    std::fclose(f);
  }
}

}  // extern "C"
