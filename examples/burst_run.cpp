// A burst panorama through the public API of libstreamlap, as a camera host would drive it:
// the block sized by NPSL_GetMemorySize, NPSL_InitialEngine, one NPSL_ProcessImage per preview
// frame (with its full frame) until the engine reports 100 percent, then the result it hands
// out, NPSL_ReleaseEngine. The frames are 1280x720 NV21 crops of a wide scene moving 40 pixels
// a frame, the previews their 640x360 halves; the scene is a wallpaper photo when one is
// installed (and the example was built with JPEG support), else value noise.
//
//   burst_run [--photo PATH | --noise] [--min-psnr DB] <panorama.pgm|panorama.ppm>
//   burst_run --help | --version
//
// Prints one line per frame (code, direction, offset, progress, kept) and the panorama's luma
// PSNR against the scene it was cut from; --min-psnr makes a lower PSNR (or an empty result)
// exit with 1. Exit codes: 0 done, 1 the run or the library failed, 2 a usage error (nothing
// is written then).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lumi_burst.h"
#include "value_noise.h"  // the texture the tests use

#ifdef BURST_RUN_PHOTO
#include "image_io.h"
#endif

namespace {

constexpr int32_t kFrameW = 1280, kFrameH = 720;
constexpr int32_t kPreviewW = 640, kPreviewH = 360;
constexpr int32_t kStep = 40;  // scene pixels per frame
constexpr int32_t kTop = 40;   // scene row of the frames' top
constexpr int32_t kSceneW = 3600, kSceneH = 800;

#ifdef BURST_RUN_PHOTO
const char* const kPhotos[] = {
    "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg",
    "/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg",
    "/usr/share/wallpapers/ColdRipple/contents/images/2560x1600.jpg",
};
#endif

// An NV21 scene wider than the sweep.
struct Scene {
  int32_t width = kSceneW, height = kSceneH;
  std::vector<uint8_t> luma, chroma;  // chroma: V, U pairs, half height
  Scene() : luma(static_cast<size_t>(kSceneW) * kSceneH), chroma(static_cast<size_t>(kSceneW) * kSceneH / 2) {}
  uint8_t Y(int32_t x, int32_t y) const { return luma[static_cast<size_t>(y) * width + x]; }
};

uint8_t Clamp8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

// Blobs of about 40 pixels with a finer texture on top (the tracker follows coarse texture),
// slowly varying colour.
void NoiseScene(Scene* s) {
  for (int32_t y = 0; y < s->height; ++y)
    for (int32_t x = 0; x < s->width; ++x)
      s->luma[static_cast<size_t>(y) * s->width + x] =
          Clamp8(128.0 + 80.0 * lumitest::Noise(x, y, 40.0, 5u) + 30.0 * lumitest::Noise(x, y, 7.0, 11u));
  for (int32_t r = 0; r < s->height / 2; ++r)
    for (int32_t x = 0; x < s->width; x += 2) {
      uint8_t* p = &s->chroma[static_cast<size_t>(r) * s->width + x];
      p[0] = Clamp8(128.0 + 50.0 * lumitest::Noise(x, 2 * r, 90.0, 3u));
      p[1] = Clamp8(128.0 + 50.0 * lumitest::Noise(x, 2 * r, 90.0, 4u));
    }
}

#ifdef BURST_RUN_PHOTO
// The photo scaled to the scene's width (bilinear), its middle band, in NV21.
bool PhotoScene(const std::string& path, Scene* s, std::string* error) {
  cli::Rgb photo;
  if (!cli::ReadImage(path, &photo, error)) return false;
  if (photo.width < 16 || photo.height < 16) {
    *error = "photo too small";
    return false;
  }
  const double k = static_cast<double>(photo.width) / s->width;
  if (photo.height / k < s->height) {
    *error = "photo too narrow for the scene band";
    return false;
  }
  const double top = (photo.height / k - s->height) / 2;
  cli::Rgb band;
  band.width = s->width;
  band.height = s->height;
  band.pixels.resize(static_cast<size_t>(band.width) * band.height * 3);
  for (int32_t y = 0; y < s->height; ++y) {
    const double sy = std::fmin((top + y + 0.5) * k - 0.5, photo.height - 1.001);
    const int y0 = static_cast<int>(std::fmax(sy, 0.0));
    const double b = std::fmax(sy, 0.0) - y0;
    for (int32_t x = 0; x < s->width; ++x) {
      const double sx = std::fmin(std::fmax((x + 0.5) * k - 0.5, 0.0), photo.width - 1.001);
      const int x0 = static_cast<int>(sx);
      const double a = sx - x0;
      for (int c = 0; c < 3; ++c) {
        const double v = (1 - b) * ((1 - a) * photo.at(x0, y0)[c] + a * photo.at(x0 + 1, y0)[c]) +
                         b * ((1 - a) * photo.at(x0, y0 + 1)[c] + a * photo.at(x0 + 1, y0 + 1)[c]);
        band.at(x, y)[c] = Clamp8(v);
      }
    }
  }
  cli::Nv21 nv;
  cli::RgbToNv21(band, &nv);
  for (int32_t y = 0; y < s->height; ++y)
    std::memcpy(&s->luma[static_cast<size_t>(y) * s->width], nv.image.plane[0] + static_cast<size_t>(y) * nv.image.pitch[0],
                static_cast<size_t>(s->width));
  for (int32_t r = 0; r < s->height / 2; ++r)
    std::memcpy(&s->chroma[static_cast<size_t>(r) * s->width],
                nv.image.plane[1] + static_cast<size_t>(r) * nv.image.pitch[1], static_cast<size_t>(s->width));
  return true;
}
#endif

// A host image of its own: NV21, tight rows.
struct HostImage {
  std::vector<uint8_t> pixels;
  ImageMatrix image{};
  HostImage(int32_t w, int32_t h) : pixels(static_cast<size_t>(w) * h * 3 / 2) {
    image.format = PIXFMT_NV21;
    image.width = w;
    image.height = h;
    image.plane[0] = pixels.data();
    image.plane[1] = pixels.data() + static_cast<size_t>(w) * h;
    image.pitch[0] = image.pitch[1] = w;
  }
};

// The frame seen from scene position (x0, y0) (both even) and its preview by 2 x 2 means.
void CutFrame(const Scene& s, int32_t x0, int32_t y0, HostImage* frame, HostImage* preview) {
  ImageMatrix& f = frame->image;
  for (int32_t y = 0; y < f.height; ++y)
    std::memcpy(f.plane[0] + static_cast<size_t>(y) * f.pitch[0], &s.luma[static_cast<size_t>(y0 + y) * s.width + x0],
                static_cast<size_t>(f.width));
  for (int32_t r = 0; r < f.height / 2; ++r)
    std::memcpy(f.plane[1] + static_cast<size_t>(r) * f.pitch[1],
                &s.chroma[static_cast<size_t>(y0 / 2 + r) * s.width + x0], static_cast<size_t>(f.width));
  ImageMatrix& p = preview->image;
  for (int32_t y = 0; y < p.height; ++y)
    for (int32_t x = 0; x < p.width; ++x) {
      const uint8_t* q = f.plane[0] + static_cast<size_t>(2 * y) * f.pitch[0] + 2 * x;
      p.plane[0][static_cast<size_t>(y) * p.pitch[0] + x] =
          static_cast<uint8_t>((q[0] + q[1] + q[f.pitch[0]] + q[f.pitch[0] + 1] + 2) / 4);
    }
  for (int32_t r = 0; r < p.height / 2; ++r)
    for (int32_t x = 0; x < p.width; x += 2)
      for (int k = 0; k < 2; ++k) {
        const uint8_t* q = f.plane[1] + static_cast<size_t>(2 * r) * f.pitch[1] + 2 * x + k;
        p.plane[1][static_cast<size_t>(r) * p.pitch[1] + x + k] =
            static_cast<uint8_t>((q[0] + q[2] + q[f.pitch[1]] + q[f.pitch[1] + 2] + 2) / 4);
      }
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The result's luma as PGM, or the whole image as PPM (full-range BT.601).
bool WriteResult(const std::string& path, const ImageMatrix& m) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool colour = EndsWith(path, ".ppm");
  std::fprintf(out, "%s\n%d %d\n255\n", colour ? "P6" : "P5", m.width, m.height);
  std::vector<uint8_t> row(static_cast<size_t>(m.width) * 3);
  for (int32_t y = 0; y < m.height; ++y) {
    const uint8_t* l = m.plane[0] + static_cast<size_t>(y) * m.pitch[0];
    if (!colour) {
      std::fwrite(l, 1, static_cast<size_t>(m.width), out);
      continue;
    }
    const uint8_t* c = m.plane[1] + static_cast<size_t>(y / 2) * m.pitch[1];
    for (int32_t x = 0; x < m.width; ++x) {
      const double v = c[x & ~1] - 128.0, u = c[(x & ~1) + 1] - 128.0, Y = l[x];
      row[3 * x] = Clamp8(Y + 1.402 * v);
      row[3 * x + 1] = Clamp8(Y - 0.344136 * u - 0.714136 * v);
      row[3 * x + 2] = Clamp8(Y + 1.772 * u);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0;
}

// Luma PSNR of the result against the scene from (x0, y0), over every fourth pixel.
double Psnr(const ImageMatrix& m, const Scene& s, int32_t x0, int32_t y0) {
  double sum = 0;
  long n = 0;
  for (int32_t y = 0; y < m.height; y += 2)
    for (int32_t x = 0; x < m.width; x += 2) {
      if (x0 + x < 0 || y0 + y < 0 || x0 + x >= s.width || y0 + y >= s.height) continue;
      const double d = m.plane[0][static_cast<size_t>(y) * m.pitch[0] + x] - s.Y(x0 + x, y0 + y);
      sum += d * d;
      ++n;
    }
  if (n == 0) return 0;
  if (sum == 0) return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 * n / sum);
}

// The panorama registered to the scene: the best whole-pixel placement near where its first
// kept frame was cut.
double RegisteredPsnr(const ImageMatrix& m, const Scene& s, int32_t x0, int32_t y0, int32_t* bx, int32_t* by) {
  double best = -1;
  for (int32_t dy = -16; dy <= 16; ++dy)
    for (int32_t dx = -16; dx <= 16; ++dx) {
      double sum = 0;
      long n = 0;
      for (int32_t y = 0; y < m.height; y += 16)
        for (int32_t x = 0; x < m.width; x += 16) {
          const int32_t sx = x0 + dx + x, sy = y0 + dy + y;
          if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height) continue;
          const double d = m.plane[0][static_cast<size_t>(y) * m.pitch[0] + x] - s.Y(sx, sy);
          sum += d * d;
          ++n;
        }
      const double score = n ? sum / n : 1e30;
      if (best < 0 || score < best) {
        best = score;
        *bx = x0 + dx;
        *by = y0 + dy;
      }
    }
  return Psnr(m, s, *bx, *by);
}

const char kUsage[] =
    "usage: burst_run [options] <panorama.pgm|panorama.ppm>\n"
    "A burst panorama through libstreamlap over a wide scene cut into moving frames; writes the\n"
    "panorama's luma (.pgm) or the whole image (.ppm) and prints its PSNR against the scene.\n"
    "\n"
    "  --photo PATH    the scene from this JPEG or PNG photo (default: an installed wallpaper)\n"
    "  --noise         the scene of value noise\n"
    "  --min-psnr DB   exit 1 when the PSNR is below DB\n"
    "  -h, --help      this text\n"
    "  --version       the library's version record\n"
    "\n"
    "Exit codes: 0 done, 1 the run failed, 2 a usage error.\n";

// A usage error: the message and a pointer to --help on stderr, exit code 2.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "burst_run: %s\nTry 'burst_run --help' for more information.\n", message.c_str());
  return 2;
}

int PrintVersion() {
  VersionRecord v{};
  const int32_t res = NPSL_GetVersionInfo(&v);
  if (res != 0) {
    std::fprintf(stderr, "burst_run: NPSL_GetVersionInfo gave %d\n", res);
    return 1;
  }
  std::printf("burst_run with libstreamlap %s\nversion %u.%u.%u.%u, %s\n%s\n", v.version, static_cast<unsigned>(v.major),
              static_cast<unsigned>(v.minor), static_cast<unsigned>(v.build), static_cast<unsigned>(v.revision), v.date,
              v.notice);
  return 0;
}

// A finite number that fills the whole argument.
bool ParseNumber(const char* text, double* value) {
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

struct Options {
  std::string out, photo;
  bool noise = false;
  double minPsnr = -1;
};

// Parses the command line; returns -1 to go on, else the exit code (help, version, usage error).
int ParseOptions(int argc, char** argv, Options* o) {
  bool help = false, version = false, optionsEnd = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnd || a == "-" || a.empty() || a[0] != '-') {
      positional.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--noise") {
      o->noise = true;
    } else if (a == "--photo" || a == "--min-psnr") {
      if (i + 1 >= argc) return UsageError(a + " needs a value");
      const char* value = argv[++i];
      if (a == "--photo") {
        if (!*value) return UsageError("--photo needs a path");
        o->photo = value;
      } else if (!ParseNumber(value, &o->minPsnr) || o->minPsnr < 0) {
        return UsageError(std::string("--min-psnr wants a number of dB >= 0, not '") + value + "'");
      }
    } else {
      return UsageError("unknown option " + a);
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) return PrintVersion();
  if (positional.empty()) return UsageError("no output file given");
  if (positional.size() > 1) return UsageError("one output file only, got also '" + positional[1] + "'");
  if (o->noise && !o->photo.empty()) return UsageError("--photo and --noise exclude each other");
#ifndef BURST_RUN_PHOTO
  if (!o->photo.empty()) return UsageError("built without JPEG support, --photo is not available");
#endif
  o->out = positional[0];
  if (!EndsWith(o->out, ".pgm") && !EndsWith(o->out, ".ppm"))
    return UsageError("the output file must end in .pgm or .ppm: " + o->out);
  return -1;
}

// The output's folder must exist and take a new file, and the output must not be a folder:
// checked before the run so that a long run is not lost at the end.
bool OutputWritable(const std::string& out, std::string* error) {
  struct stat st;
  if (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = out + " is a folder";
    return false;
  }
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : out.substr(0, slash));
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "no folder " + dir;
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = "cannot write into " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int Run(const Options& o) {
  const std::string& out = o.out;
  const std::string& photo = o.photo;
  const bool noise = o.noise;
  const double minPsnr = o.minPsnr;
  Scene scene;
  std::string sceneName = "value noise";
#ifdef BURST_RUN_PHOTO
  if (!noise) {
    std::vector<std::string> candidates;
    if (!photo.empty()) {
      candidates.push_back(photo);
    } else {
      for (const char* c : kPhotos) candidates.push_back(c);
    }
    for (const std::string& p : candidates) {
      std::string error;
      if (PhotoScene(p, &scene, &error)) {
        sceneName = p;
        break;
      }
      if (!photo.empty()) {
        std::fprintf(stderr, "burst_run: %s: %s\n", p.c_str(), error.c_str());
        return 1;
      }
    }
  }
#else
  (void)noise;  // value noise is the only scene of this build
  (void)photo;
#endif
  if (sceneName == "value noise") NoiseScene(&scene);
  std::printf("scene: %s (%dx%d), frames %dx%d NV21 moving %d px, previews %dx%d\n", sceneName.c_str(), scene.width,
              scene.height, kFrameW, kFrameH, kStep, kPreviewW, kPreviewH);

  BurstEngineInitParam p{};
  p.i32Direction = BURST_DIR_AUTO;
  p.i32PreviewWidth = kPreviewW;
  p.i32PreviewHeight = kPreviewH;
  p.u32ImageFormat = PIXFMT_NV21;
  p.i32ImageWidth = kFrameW;
  p.i32ImageHeight = kFrameH;
  p.i32ResultLength = 2 * kFrameW;
  p.u32UIFormat = PIXFMT_NV21;
  p.i32UIWidthH = 640;
  p.i32UIHeightH = 180;
  p.i32UIWidthV = 180;
  p.i32UIHeightV = 640;
  int32_t size = 0;
  const int32_t planned = NPSL_GetMemorySize(&p, &size);
  if (planned != 0 || size <= 0) {
    std::fprintf(stderr, "burst_run: NPSL_GetMemorySize refused the run (%d, size %d)\n", planned, size);
    return 1;
  }
  std::vector<uint8_t> block(static_cast<size_t>(size));
  HostImage frame(kFrameW, kFrameH), preview(kPreviewW, kPreviewH);
  p.pMem = block.data();
  BurstEngineHandle engine = nullptr;
  int32_t res = NPSL_InitialEngine(&p, &engine);
  if (res != 0) {
    std::fprintf(stderr, "burst_run: NPSL_InitialEngine gave %d\n", res);
    return 1;
  }
  std::printf("engine block: %d bytes\n", size);
  ImageMatrix* result = nullptr;
  ImageMatrix* ui = nullptr;
  ImageRect uiRect = {0, 0, 0, 0};
  int32_t progress = 0, firstKeptX = -1;
  for (int32_t i = 0; i * kStep + kFrameW <= scene.width && progress < 100; ++i) {
    const int32_t x0 = i * kStep;
    CutFrame(scene, x0, kTop, &frame, &preview);
    int32_t offset[2] = {0, 0}, direction = 0, kept = 0;
    const int32_t code = NPSL_ProcessImage(engine, &preview.image, &frame.image, nullptr, 0, &ui, &uiRect, &result,
                                           offset, &direction, &progress);
    NPSL_GetProcessInfo(engine, nullptr, &kept);
    if (kept && firstKeptX < 0) firstKeptX = x0;
    std::printf("frame %2d  code 0x%04x  direction %2d  offset (%5d, %4d)  progress %3d%%  %s\n", i,
                static_cast<unsigned>(code), direction, offset[0], offset[1], progress, kept ? "kept" : "");
  }
  if (progress < 100) {
    // The scene ran out first: a stop ends the run and stitches what was pasted.
    const int32_t code = NPSL_ProcessImage(engine, &preview.image, &frame.image, nullptr, 3, &ui, &uiRect, &result,
                                           nullptr, nullptr, &progress);
    std::printf("stop      code 0x%04x\n", static_cast<unsigned>(code));
  }
  int status = 0;
  if (!result || result->width < 1 || result->height < 1) {
    std::printf("panorama: empty\n");
    std::fprintf(stderr, "burst_run: the engine gave no panorama\n");
    status = 1;
  } else {
    int32_t bx = 0, by = 0;
    const double psnr = RegisteredPsnr(*result, scene, firstKeptX < 0 ? 0 : firstKeptX, kTop, &bx, &by);
    if (std::isinf(psnr)) {
      std::printf("panorama: %dx%d, its luma identical to the scene from (%d, %d)\n", result->width, result->height,
                  bx, by);
    } else {
      std::printf("panorama: %dx%d, luma PSNR against the scene from (%d, %d): %.2f dB\n", result->width,
                  result->height, bx, by, psnr);
    }
    if (!WriteResult(out, *result)) {
      std::fprintf(stderr, "burst_run: cannot write %s\n", out.c_str());
      status = 1;
    } else {
      std::printf("written: %s\n", out.c_str());
    }
    if (minPsnr >= 0 && psnr < minPsnr) {
      std::printf("PSNR below %.1f dB\n", minPsnr);
      std::fprintf(stderr, "burst_run: the panorama's PSNR is below %.1f dB\n", minPsnr);
      status = 1;
    }
  }
  NPSL_ReleaseEngine(&engine);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseOptions(argc, argv, &o);
  if (parsed >= 0) return parsed;
  std::string error;
  if (!OutputWritable(o.out, &error)) {
    std::fprintf(stderr, "burst_run: %s\n", error.c_str());
    return 1;
  }
  try {
    return Run(o);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "burst_run: out of memory\n");
    return 1;
  }
}
