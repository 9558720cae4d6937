// lumisweep: the sweep panorama from the command line, through the public API only.
//
//   lumisweep demo [out.jpg] [--photo PATH]
//       A hand-held sweep over a wide photo (the photo wrapped on a cylinder, 30 frames a
//       second, a little shake, gyroscope events to match) goes through NLS_Init, NLS_Process
//       for every frame, NLS_Capture when asked, the finishing call and NLS_Uninit. Writes the
//       panorama, a strip of live previews beside it, and scores the panorama against the photo.
//   lumisweep pano FRAME... -o out.jpg [options]
//       Your own frames (JPEG or PNG, one size). Stills (frames well apart) go to the stitch
//       engine directly, with the turn between neighbours measured here from matched corners;
//       video-rate frames and frames with a gyroscope trace go through the sweep engine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cylinder_fit.h"
#include "frame_motion.h"
#include "image_io.h"
#include "lumi_stitch.h"
#include "lumi_sweep.h"
#include "lumi_version.h"
#include "plat_log.h"
#include "plat_sensor_testing.h"  // where gyroscope events go in on a machine without sensors

#ifdef LUMISWEEP_HAVE_EXIF
#include <libexif/exif-data.h>
#endif

namespace {

using cli::Nv21;
using cli::Rgb;
using cylfit::CylinderMap;
using cylfit::Match;

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kFrameNs = 33333333;  // 30 frames a second
constexpr int kEventsPerFrame = 3;

const char* const kDefaultPhotos[] = {
    "/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg",
    "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg",
    "/usr/share/wallpapers/ColdRipple/contents/images/2560x1600.jpg",
};

// ---- engine log lines: kept back unless --verbose ----

bool g_verbose = false;

// Captured lines are dropped as they come, so a long run holds none of them.
void DropEngineLog() {
  if (!g_verbose) PlatLogTestClear();
}

// ---- terminal guidance ----

const char* StatusText(int32_t status) {
  switch (status) {
    case 0x7004: return "too fast: slow down";
    case 0x7001: return "wrong way: turn back";
    case 0x8001: return "drifting: tilt up";
    case 0x8002: return "drifting: tilt down";
    case 0x7007: return "jumped: move smoothly";
    case 0x7003: return "left the band: stop";
    case 0x8020: return "face moved";
    case 0x7005: return "stitch: too few matches";
    case 0x7006: return "stitch failed";
    default: return "";
  }
}

const char* DirectionText(int32_t d) {
  switch (d) {
    case 0: return "left";  // the host's side codes
    case 1: return "right";
    default: return "-";
  }
}

struct Guidance {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  int lastProgress = -1;
  void Start() {
    if (terminal) {
      std::printf("\r[%30s]   0%%", "");
      std::fflush(stdout);
    }
  }
  void Frame(int index, int32_t status, int32_t direction, int32_t progress, bool capture) {
    const char* text = StatusText(status);
    if (terminal) {
      const int width = 30, filled = std::clamp(progress, 0, 100) * width / 100;
      std::printf("\r[%.*s%*s] %3d%%  %-5s  %-26s", filled, "##############################", width - filled, "",
                  progress, DirectionText(direction), text);
      std::fflush(stdout);
    } else if (progress != lastProgress || *text || capture) {
      std::printf("frame %3d  progress %3d%%  direction %-5s%s%s%s\n", index, progress, DirectionText(direction),
                  *text ? "  " : "", text, capture ? "  capture" : "");
    }
    lastProgress = progress;
  }
  void Done() {
    if (terminal) std::printf("\n");
  }
};

// ---- one sweep through the public API ----

struct SweepFrame {
  Nv21* frame;
  // Gyroscope events due before this frame (time stamps in ns, rates in rad/s).
  std::vector<std::array<double, 4>> gyro;
};

struct SweepOutcome {
  int32_t stitchStatus = -1;
  Rgb panorama;
  std::vector<Rgb> previews;
  double seconds = 0;
  int frames = 0, warnings = 0, failures = 0, captures = 0;
  int32_t plannedLength = 0;
};

// Drives one sweep: next(i) gives frame i or null at the end (it may stop early when the
// engine reports progress 100).
bool RunSweep(int width, int height, float hfov, const std::function<SweepFrame*(int, int32_t)>& next,
              SweepOutcome* out, std::string* error) {
  float sweepAngle = 0;
  int32_t frameCount = 0, resultLength = 0, memorySize = 0;
  if (NLS_UserConfig(width, height, hfov, 0, 180.0f, 0, 0, 7, 0, &sweepAngle, &frameCount, &resultLength,
                     &memorySize) != 0) {
    *error = "the engine cannot plan a sweep of frames this size";
    return false;
  }
  out->plannedLength = resultLength;
  std::vector<uint8_t> block(static_cast<size_t>(memorySize));
  SweepInitParam p{};
  p.memoryBlock = block.data();
  p.memorySize = memorySize;
  p.mode = 1;  // one-sided: the user pans to the right
  p.viewAngleH = hfov;
  p.viewAngleV = static_cast<float>(2 * std::atan(std::tan(hfov * kPi / 360) * height / width) * 180 / kPi);
  p.frameFormat = p.previewFormat = PIXFMT_NV21;
  p.frameWidth = width;
  p.frameHeight = height;
  p.trackWidth = 320;
  p.trackHeight = (320 * height / width) & ~1;
  p.resultLength = resultLength;
  p.displaySize = p.trackHeight;
  p.switchDistance = 20;

  const auto start = std::chrono::steady_clock::now();
  NLSHandle h = nullptr;
  int32_t rc = NLS_Init(&p, &h);
  if (rc != 0) {
    *error = "NLS_Init failed with " + std::to_string(rc);
    return false;
  }
  Guidance guide;
  guide.Start();
  ImageMatrix* preview = nullptr;
  ImageMatrix* result = nullptr;
  int32_t offset[2] = {0, 0}, guidePoint[2] = {0, 0}, outline[8] = {0}, request = 0, direction = -1, progress = 0;
  Nv21* last = nullptr;
  int previewEvery = 8;
  for (int i = 0;; ++i) {
    SweepFrame* f = next(i, progress);
    if (!f) break;
    for (const auto& e : f->gyro)
      PlatSensorTestPushGyro(static_cast<int64_t>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2]),
                             static_cast<float>(e[3]));
    last = f->frame;
    rc = NLS_Process(&h, &f->frame->image, &f->frame->image, 0, &preview, nullptr, offset, guidePoint, outline,
                     &request, &result, &direction, &progress);
    DropEngineLog();
    ++out->frames;
    if (rc == 2 || rc == 3 || rc == 4) ++out->failures;
    else if (rc != 0) ++out->warnings;
    const bool capture = request == 1;
    if (capture && NLS_Capture(&h, &f->frame->image) == 0) ++out->captures;
    guide.Frame(i, rc, direction, progress, capture);
    if (preview && preview->plane[0] && i % previewEvery == previewEvery - 1 && out->previews.size() < 8) {
      Rgb shot;
      if (cli::YuvToRgb(*preview, &shot)) out->previews.push_back(std::move(shot));
    }
  }
  guide.Done();
  if (!last) {
    NLS_Uninit(&h);
    *error = "no frames";
    return false;
  }
  if (preview && preview->plane[0]) {
    Rgb shot;
    if (cli::YuvToRgb(*preview, &shot)) out->previews.push_back(std::move(shot));
  }
  out->stitchStatus = NLS_Process(&h, &last->image, nullptr, 3, &preview, nullptr, offset, guidePoint, outline,
                                  &request, &result, &direction, &progress);
  if (result && result->plane[0] && result->width > 0 && result->height > 0) cli::YuvToRgb(*result, &out->panorama);
  rc = NLS_Uninit(&h);
  DropEngineLog();
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    *error = "NLS_Uninit failed with " + std::to_string(rc);
    return false;
  }
  return true;
}

// The engine hands its live preview mirrored left to right (the way the camera screen shows
// it); the strip shows the scene the right way round.
void Unmirror(Rgb* img) {
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width / 2; ++x) std::swap_ranges(img->at(x, y), img->at(x, y) + 3, img->at(img->width - 1 - x, y));
}

// Live previews stacked into one picture, a gap between them.
Rgb PreviewStrip(std::vector<Rgb> shots) {
  for (Rgb& s : shots) Unmirror(&s);
  Rgb strip;
  for (const Rgb& s : shots) strip.width = std::max(strip.width, s.width);
  for (const Rgb& s : shots) strip.height += s.height + 4;
  strip.pixels.assign(static_cast<size_t>(strip.width) * std::max(strip.height, 1) * 3, 40);
  int y0 = 0;
  for (const Rgb& s : shots) {
    for (int y = 0; y < s.height; ++y) std::memcpy(strip.at(0, y0 + y), s.at(0, y), static_cast<size_t>(s.width) * 3);
    y0 += s.height + 4;
  }
  return strip;
}

// ---- the demo's camera: a photo on a cylinder ----

struct Camera {
  double yaw = 0, pitch = 0, roll = 0;  // radians
};

// The view of a pinhole camera (focal f) at the centre of a cylinder of radius f on which the
// photo is wrapped, its centre straight ahead at yaw 0.
void RenderView(const Rgb& photo, const Camera& cam, int w, int h, double f, Rgb* out) {
  out->width = w;
  out->height = h;
  out->pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  const double cy = std::cos(cam.yaw), sy = std::sin(cam.yaw), cp = std::cos(cam.pitch), sp = std::sin(cam.pitch);
  const double cr = std::cos(cam.roll), sr = std::sin(cam.roll);
  const double pcx = photo.width / 2.0, pcy = photo.height / 2.0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const double u = c - (w - 1) / 2.0, v = r - (h - 1) / 2.0;
      // roll about the view axis, pitch about x, yaw about the vertical axis
      const double x1 = cr * u - sr * v, y1 = sr * u + cr * v, z1 = f;
      const double y2 = cp * y1 - sp * z1, z2 = sp * y1 + cp * z1;
      const double x3 = cy * x1 + sy * z2, z3 = -sy * x1 + cy * z2;
      const double phi = std::atan2(x3, z3), hgt = y2 / std::hypot(x3, z3);
      const double px = pcx + f * phi - 0.5, py = pcy + f * hgt - 0.5;
      const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) continue;
      const double a = px - x0, b = py - y0;
      uint8_t* d = out->at(c, r);
      for (int k = 0; k < 3; ++k) {
        const double top = photo.at(x0, y0)[k] * (1 - a) + photo.at(x0 + 1, y0)[k] * a;
        const double bottom = photo.at(x0, y0 + 1)[k] * (1 - a) + photo.at(x0 + 1, y0 + 1)[k] * a;
        d[k] = static_cast<uint8_t>(top * (1 - b) + bottom * b + 0.5);
      }
    }
  }
}

// ---- scoring: where the panorama sits in the photo, and its luma PSNR there ----

std::vector<float> LumaOf(const Rgb& img, int step, int* w, int* h) {
  *w = img.width / step;
  *h = img.height / step;
  std::vector<float> out(static_cast<size_t>(*w) * *h);
  for (int y = 0; y < *h; ++y)
    for (int x = 0; x < *w; ++x) {
      double s = 0;
      for (int j = 0; j < step; ++j)
        for (int i = 0; i < step; ++i) s += cli::Luma(img.at(x * step + i, y * step + j));
      out[static_cast<size_t>(y) * *w + x] = static_cast<float>(s / (step * step));
    }
  return out;
}

struct Score {
  int dx = 0, dy = 0;
  double psnr = 0;
  double coverage = 0;
  double tilt = 0;    // degrees between the panorama's cylinder axis and the photo's
  double radius = 0;  // of the panorama's cylinder, in its pixels
  double rms = 0;     // of the local matches about the fitted cylinder, in pixels
  int patches = 0;    // local matches the registration rests on
};

double LumaAt(const Rgb& img, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= img.width || y0 + 1 >= img.height) return -1;
  const double a = x - x0, b = y - y0;
  const double top = cli::Luma(img.at(x0, y0)) * (1 - a) + cli::Luma(img.at(x0 + 1, y0)) * a;
  const double bottom = cli::Luma(img.at(x0, y0 + 1)) * (1 - a) + cli::Luma(img.at(x0 + 1, y0 + 1)) * a;
  return top * (1 - b) + bottom * b;
}

// Registers the panorama to the photo and scores the overlapping luma: a coarse search of a
// central patch at a quarter size gives the translation; local matches of patches over the
// whole panorama then fit the panorama's cylinder (its radius, where its centre lies, and the
// small tilt of its axis: a panorama is known only up to the pose of its reference frame),
// and the PSNR is taken through that map.
Score ScoreAgainst(const Rgb& pano, const Rgb& photo, double f) {
  Score best;
  constexpr int kStep = 4;
  int pw, ph, qw, qh;
  const std::vector<float> pl = LumaOf(pano, kStep, &pw, &ph), ql = LumaOf(photo, kStep, &qw, &qh);
  const int bw = std::min(pw - 2, 160), bh = std::min(ph - 2, 80);
  if (bw < 8 || bh < 8) return best;
  const int bx = (pw - bw) / 2, by = (ph - bh) / 2;
  double bestCost = 1e300;
  int cx = 0, cy = 0;
  for (int oy = 0; oy + bh <= qh; ++oy)
    for (int ox = 0; ox + bw <= qw; ++ox) {
      double cost = 0;
      for (int y = 0; y < bh && cost < bestCost; y += 2)
        for (int x = 0; x < bw; x += 2)
          cost += std::fabs(pl[static_cast<size_t>(by + y) * pw + bx + x] - ql[static_cast<size_t>(oy + y) * qw + ox + x]);
      if (cost < bestCost) {
        bestCost = cost;
        cx = (ox - bx) * kStep;
        cy = (oy - by) * kStep;
      }
    }
  best.dx = cx;
  best.dy = cy;
  // Local matches: 48x48 patches, each searched +-12 px around the coarse translation, the
  // best whole-pixel shift refined by a parabola through its neighbours.
  constexpr int kPatch = 48, kReach = 12, kSide = 2 * kReach + 1;
  std::vector<Match> matches;
  std::vector<double> sads(kSide * kSide);
  for (int py = 8; py + kPatch + 8 <= pano.height; py += kPatch)
    for (int px = 8; px + kPatch + 8 <= pano.width; px += kPatch) {
      double bestSad = 1e300;
      int mx = 0, my = 0;
      for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
          double sad = 0;
          for (int y = 0; y < kPatch; y += 2)
            for (int x = 0; x < kPatch; x += 2) {
              const int X = px + x + cx + dx, Y = py + y + cy + dy;
              sad += (X < 0 || Y < 0 || X >= photo.width || Y >= photo.height)
                         ? 255.0
                         : std::fabs(cli::Luma(pano.at(px + x, py + y)) - cli::Luma(photo.at(X, Y)));
            }
          sads[static_cast<size_t>(dy + kReach) * kSide + dx + kReach] = sad;
          if (sad < bestSad) {
            bestSad = sad;
            mx = dx;
            my = dy;
          }
        }
      // Flat patches match anywhere: keep only clear, good matches off the search border.
      const double mad = bestSad / ((kPatch / 2) * (kPatch / 2));
      if (mad > 12 || std::abs(mx) == kReach || std::abs(my) == kReach) continue;
      auto at = [&](int dx, int dy) { return sads[static_cast<size_t>(dy + kReach) * kSide + dx + kReach]; };
      const double ex = at(mx - 1, my) + at(mx + 1, my) - 2 * bestSad, ey = at(mx, my - 1) + at(mx, my + 1) - 2 * bestSad;
      if (!(ex > 0 && ey > 0)) continue;
      const double fx = 0.5 * (at(mx - 1, my) - at(mx + 1, my)) / ex, fy = 0.5 * (at(mx, my - 1) - at(mx, my + 1)) / ey;
      const double u = px + (kPatch - 1) / 2.0, v = py + (kPatch - 1) / 2.0;
      matches.push_back({u, v, u + cx + mx + fx, v + cy + my + fy});
    }
  CylinderMap m;
  m.f = f;
  m.pcx = photo.width / 2.0;
  m.pcy = photo.height / 2.0;
  m.p[0] = m.pcx - 0.5 - cx;
  m.p[1] = m.pcy - 0.5 - cy;
  m.p[2] = f;
  cylfit::FitRobust(&matches, &m, 2.5, &best.rms);
  best.patches = static_cast<int>(matches.size());
  best.radius = m.p[2];
  best.tilt = std::hypot(m.p[3], m.p[4]) * 180 / kPi;
  double sse = 0;
  long n = 0;
  for (int y = 0; y < pano.height; ++y)
    for (int x = 0; x < pano.width; ++x) {
      double X, Y;
      m.Map(x, y, &X, &Y);
      const double q = LumaAt(photo, X, Y);
      if (q < 0) continue;
      const double d = cli::Luma(pano.at(x, y)) - q;
      sse += d * d;
      ++n;
    }
  best.coverage = static_cast<double>(n) / (static_cast<double>(pano.width) * pano.height);
  best.psnr = n > 0 ? (sse > 0 ? 10 * std::log10(255.0 * 255.0 * n / sse) : 99.0) : 0.0;
  return best;
}

std::string SiblingPath(const std::string& out, const char* suffix) {
  const size_t dot = out.rfind('.');
  const size_t slash = out.rfind('/');
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? out.substr(0, dot) : out;
  return stem + suffix;
}

// ---- output files ----

enum class OutKind { kNone, kJpeg, kPng };

OutKind KindOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return OutKind::kNone;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return OutKind::kJpeg;
  if (ext == "png") return OutKind::kPng;
  return OutKind::kNone;
}

// Everything about the output that can be known before the work: its format, that it names a
// file, and that its folder takes files. Returns 0, or the exit code after the message.
int CheckOutput(const char* command, const std::string& out) {
  struct stat st;
  if (out.empty() || out.back() == '/' || (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    std::fprintf(stderr, "%s: -o %s names a folder: give a file name ending in .jpg, .jpeg or .png\n", command,
                 out.c_str());
    return 2;
  }
  if (KindOf(out) == OutKind::kNone) {
    std::fprintf(stderr, "%s: -o %s: the format follows the extension, which must be .jpg, .jpeg or .png\n",
                 command, out.c_str());
    return 2;
  }
  const size_t slash = out.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
  if (stat(folder.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: folder %s: %s\n", command, out.c_str(), folder.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: cannot write %s: %s is not a folder\n", command, out.c_str(), folder.c_str());
    return 1;
  }
  if (access(folder.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: folder %s: %s\n", command, out.c_str(), folder.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (stat(out.c_str(), &st) == 0 && access(out.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", command, out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

bool WriteImage(const std::string& out, const Rgb& image, int quality) {
  std::string error;
  const bool ok = KindOf(out) == OutKind::kPng ? cli::WritePng(out, image, &error)
                                                : cli::WriteJpeg(out, image, quality, &error);
  if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), error.c_str());
  return ok;
}

bool WriteOutputs(const SweepOutcome& o, const std::string& out, int quality, bool writePanorama = true) {
  std::string error;
  bool ok = true;
  if (!o.previews.empty()) {
    const std::string strip = SiblingPath(out, "-previews.png");
    if (cli::WritePng(strip, PreviewStrip(o.previews), &error)) {
      std::printf("live previews: %s\n", strip.c_str());
    } else {
      std::fprintf(stderr, "cannot write %s: %s\n", strip.c_str(), error.c_str());
      ok = false;
    }
  }
  std::printf("%d frames, %d warnings, %d failed calls, %d captures, stitch status 0x%04x\n", o.frames, o.warnings,
              o.failures, o.captures, static_cast<unsigned>(o.stitchStatus));
  if (o.panorama.width == 0) {
    std::fprintf(stderr, "no panorama came out of the sweep\n");
    return false;
  }
  if (!writePanorama) return ok;
  if (!WriteImage(out, o.panorama, quality)) return false;
  std::printf("panorama: %s, %dx%d, %.2f s from NLS_Init to NLS_Uninit\n", out.c_str(), o.panorama.width,
              o.panorama.height, o.seconds);
  return ok;
}

// ---- commands ----

void Usage(FILE* to);

int Demo(int argc, char** argv) {
  std::string out = "pano.jpg", photoPath;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--verbose")) {
      g_verbose = true;
    } else if (!std::strcmp(argv[i], "--photo")) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "demo: --photo needs a file (try --help)\n");
        return 2;
      }
      photoPath = argv[++i];
    } else if (argv[i][0] != '-') {
      out = argv[i];
    } else {
      std::fprintf(stderr, "demo: unknown option %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (const int rc = CheckOutput("demo", out)) return rc;
  if (!g_verbose) PlatLogTestCapture(1);
  if (photoPath.empty())
    for (const char* p : kDefaultPhotos)
      if (access(p, R_OK) == 0) {
        photoPath = p;
        break;
      }
  if (photoPath.empty()) {
    std::fprintf(stderr, "demo: no photo found (install plasma-workspace-wallpapers or pass --photo PATH)\n");
    return 1;
  }
  Rgb photo;
  std::string error;
  if (!cli::ReadImage(photoPath, &photo, &error)) {
    std::fprintf(stderr, "%s: %s\n", photoPath.c_str(), error.c_str());
    return 1;
  }
  std::printf("photo: %s (%dx%d), wrapped on a cylinder\n", photoPath.c_str(), photo.width, photo.height);

  constexpr int kW = 640, kH = 480;
  constexpr float kHfov = 60.0f;
  const double f = (kW / 2.0) / std::tan(kHfov / 2 * kPi / 180);
  // The widest sweep the photo holds, leaving half a frame at either end.
  const double reach = std::min(photo.width / (2 * f) - (kHfov / 2 + 4) * kPi / 180, 100 * kPi / 180);
  const double stepRad = 10.0 / (320 / 2.0 / std::tan(kHfov / 2 * kPi / 180));  // 10 tracking px a frame
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  Camera cam;
  cam.yaw = -std::min(reach, 60 * kPi / 180);
  const double firstYaw = cam.yaw;
  double lastYaw = cam.yaw;
  Rgb view;
  Nv21 frame;
  SweepFrame sf{&frame, {}};
  int64_t t = 1000000000;
  bool warm = false;
  auto next = [&](int i, int32_t progress) -> SweepFrame* {
    if (progress >= 100 || cam.yaw > reach || i > 400) return nullptr;
    sf.gyro.clear();
    if (!warm) {  // the sensors settle before the user starts moving
      for (int k = 0; k < 30; ++k) sf.gyro.push_back({static_cast<double>(t += 10000000), 0, 0, 0});
      warm = true;
    }
    if (i > 0) {
      const double step = stepRad * (1.0 + 0.12 * noise(rng));
      const double dPitch = 0.0008 * noise(rng) - 0.02 * cam.pitch, dRoll = 0.0006 * noise(rng) - 0.02 * cam.roll;
      cam.yaw += step;
      cam.pitch += dPitch;
      cam.roll += dRoll;
      const double dt = kFrameNs / 1e9;
      for (int k = 0; k < kEventsPerFrame; ++k)
        sf.gyro.push_back({static_cast<double>(t += kFrameNs / kEventsPerFrame), -step / dt, 0, 0});
    }
    RenderView(photo, cam, kW, kH, f, &view);
    cli::RgbToNv21(view, &frame);
    lastYaw = cam.yaw;
    return &sf;
  };
  SweepOutcome o;
  if (!RunSweep(kW, kH, kHfov, next, &o, &error)) {
    std::fprintf(stderr, "sweep failed: %s\n", error.c_str());
    return 1;
  }
  if (!WriteOutputs(o, out, 92)) return 1;
  // What a cylinder of radius f holds of the sweep: the turn from the first frame to the last
  // plus one frame's width across, and the band of rows every frame covers.
  const int expectW = static_cast<int>(std::lround(f * (lastYaw - firstYaw) + 2 * f * std::atan(kW / (2 * f))));
  const int expectH = static_cast<int>(std::lround(2 * f * (kH / 2.0) / std::hypot(kW / 2.0, f)));
  std::printf("expected about %dx%d (the sweep turned %.1f degrees), planned length %d\n", expectW, expectH,
              (lastYaw - firstYaw) * 180 / kPi, o.plannedLength);
  if (o.stitchStatus != 0) {
    // Only part of the sweep made it into the panorama: a score of it says nothing.
    const char* text = StatusText(o.stitchStatus);
    std::printf("the stitch ended with 0x%04x (%s): the panorama holds only what was stitched before; no score\n",
                static_cast<unsigned>(o.stitchStatus), *text ? text : "failed");
    return 1;
  }
  const Score s = ScoreAgainst(o.panorama, photo, f);
  std::printf("against the photo: luma PSNR %.2f dB after registration (cylinder radius %.1f, axis tilted %.2f degrees, "
              "%d patches within %.2f px rms), %.0f%% inside the photo\n",
              s.psnr, s.radius, s.tilt, s.patches, s.rms, 100 * s.coverage);
  return 0;
}

// A gyroscope trace: one event a line, "time_ns, wx, wy, wz" (commas or spaces), rates in rad/s
// about the phone's sensor axes; '#' starts a comment line, and a first line that is not
// numbers is a header.
bool ReadGyroTrace(const std::string& path, std::vector<std::array<double, 4>>* events, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream s(line);
    std::array<double, 4> e{};
    std::string rest;
    const bool parsed = static_cast<bool>(s >> e[0] >> e[1] >> e[2] >> e[3]) && !(s >> rest);
    if (!parsed) {
      if (number == 1) continue;  // a header line
      *error = "line " + std::to_string(number) + ": expected four numbers: time_ns, wx, wy, wz";
      return false;
    }
    if (!(std::isfinite(e[0]) && std::isfinite(e[1]) && std::isfinite(e[2]) && std::isfinite(e[3])) ||
        std::fabs(e[0]) > 9.2e18) {
      *error = "line " + std::to_string(number) + ": a value is not a finite number in range";
      return false;
    }
    if (!events->empty() && e[0] < events->back()[0]) {
      *error = "line " + std::to_string(number) + ": time goes backwards";
      return false;
    }
    events->push_back(e);
  }
  if (events->empty()) {
    *error = "no events";
    return false;
  }
  return true;
}

enum class Mode { kAuto, kStills, kSweep };

struct PanoOptions {
  std::vector<std::string> inputs;
  std::string out, gyroPath;
  double hfov = 0;  // 0: not given
  Mode mode = Mode::kAuto;
  bool keepPartial = false;
  uint64_t maxPixels = cli::kDefaultMaxPixels;
  int quality = 92;
};

bool ParseNumber(const char* text, double lo, double hi, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// 0 parsed, -1 help printed, else the exit code after the message.
int ParsePano(int argc, char** argv, PanoOptions* o) {
  bool onlyFiles = false;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (onlyFiles || a[0] != '-' || !a[1]) {
      o->inputs.push_back(a);
      continue;
    }
    if (!std::strcmp(a, "--")) {
      onlyFiles = true;
      continue;
    }
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      Usage(stdout);
      return -1;
    }
    if (!std::strcmp(a, "--keep-partial")) {
      o->keepPartial = true;
      continue;
    }
    if (!std::strcmp(a, "--verbose")) {
      g_verbose = true;
      continue;
    }
    const bool takesValue = !std::strcmp(a, "-o") || !std::strcmp(a, "--hfov") || !std::strcmp(a, "--gyro") ||
                            !std::strcmp(a, "--mode") || !std::strcmp(a, "--max-pixels") ||
                            !std::strcmp(a, "--quality");
    if (!takesValue) {
      std::fprintf(stderr, "pano: unknown option %s (try --help)\n", a);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "pano: %s needs a value (try --help)\n", a);
      return 2;
    }
    const char* v = argv[++i];
    double x = 0;
    if (!std::strcmp(a, "-o")) {
      o->out = v;
    } else if (!std::strcmp(a, "--gyro")) {
      o->gyroPath = v;
    } else if (!std::strcmp(a, "--hfov")) {
      if (!ParseNumber(v, 10, 170, &x) || x <= 10 || x >= 170) {
        std::fprintf(stderr, "pano: --hfov takes degrees between 10 and 170, not %s\n", v);
        return 2;
      }
      o->hfov = x;
    } else if (!std::strcmp(a, "--mode")) {
      if (!std::strcmp(v, "stills")) o->mode = Mode::kStills;
      else if (!std::strcmp(v, "sweep")) o->mode = Mode::kSweep;
      else {
        std::fprintf(stderr, "pano: --mode takes stills or sweep, not %s\n", v);
        return 2;
      }
    } else if (!std::strcmp(a, "--max-pixels")) {
      if (!ParseNumber(v, 1, 1e12, &x) || x != std::floor(x)) {
        std::fprintf(stderr, "pano: --max-pixels takes a whole number of pixels from 1 to 10^12, not %s\n", v);
        return 2;
      }
      o->maxPixels = static_cast<uint64_t>(x);
    } else {
      if (!ParseNumber(v, 1, 100, &x) || x != std::floor(x)) {
        std::fprintf(stderr, "pano: --quality takes a whole number from 1 to 100, not %s\n", v);
        return 2;
      }
      o->quality = static_cast<int>(x);
    }
  }
  if (o->out.empty()) {
    std::fprintf(stderr, "pano: -o out.jpg is required (try --help)\n");
    return 2;
  }
  if (o->inputs.size() < 2) {
    std::fprintf(stderr, "pano: too few frames (%zu): a panorama needs at least 2\n", o->inputs.size());
    return 2;
  }
  if (!o->gyroPath.empty() && o->mode == Mode::kStills) {
    std::fprintf(stderr, "pano: --gyro goes with the sweep path; it cannot be used with --mode stills\n");
    return 2;
  }
  return 0;
}

// The view angle from EXIF: the 35 mm equivalent focal length over the frame's diagonal.
double HfovFromExif(const std::string& path, int w, int h) {
#ifdef LUMISWEEP_HAVE_EXIF
  ExifData* data = exif_data_new_from_file(path.c_str());
  if (!data) return 0;
  double hfov = 0;
  ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM);
  if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
    const unsigned f35 = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (f35 > 0) hfov = 2 * std::atan(43.27 * w / std::hypot(w, h) / (2.0 * f35)) * 180 / kPi;
  }
  exif_data_unref(data);
  return hfov > 10 && hfov < 170 ? hfov : 0;
#else
  (void)path;
  (void)w;
  (void)h;
  return 0;
#endif
}

const char* FrameStateText(int32_t state) {
  switch (state) {
    case RSE_FRAME_PROJECTED: return "in";
    case RSE_FRAME_PENDING: return "out: never aligned";
    case RSE_FRAME_NO_MOTION: return "out: no turn from the frame before (offset exactly 0, 0)";
    case RSE_FRAME_TOO_FEW_MATCHES: return "out: too few feature matches with the frames before it";
    case RSE_FRAME_AFTER_UNMATCHED: return "out: follows a frame that did not match";
    case RSE_FRAME_PAST_PLAN: return "out: past the engine's frame count";
    case RSE_FRAME_OUT_OF_BAND: return "out: strays more than half a frame across the sweep";
    case RSE_FRAME_REFUSED: return "out: refused by the stitch engine";
    case RSE_FRAME_ENGINE_FAILED: return "out: the stitch engine failed";
    default: return "out";
  }
}

struct FrameFate {
  bool in = false;
  std::string why;
};

// Which run of frames to stitch: the longest run whose neighbours overlap and turn the one way.
void LongestRun(const std::vector<cli::Motion>& steps, size_t* first, size_t* count) {
  *first = 0;
  *count = 1;
  size_t start = 0;
  for (size_t i = 0; i <= steps.size(); ++i) {
    if (i == steps.size() || !steps[i].found || steps[i].dx < 0) {
      if (i + 1 - start > *count) {
        *first = start;
        *count = i + 1 - start;
      }
      start = i + 1;
    }
  }
}

struct Frames {
  std::vector<std::string> names;
  std::vector<cli::Rgb> rgb;
  int width = 0, height = 0;
};

// One stitch of frames order[first .. first + count - 1] through the stitch engine; fates of
// those frames from its frame report. Returns the frames in, or -1 when the engine cannot start.
int StitchRun(const Frames& f, double hfov, const std::vector<cli::Motion>& steps, const std::vector<size_t>& order,
              size_t first, size_t count, std::vector<FrameFate>* fates, cli::Rgb* panorama, int32_t* status,
              std::vector<int32_t>* states) {
  const int w = f.width & ~1, h = f.height & ~1;
  const float vfov = static_cast<float>(2 * std::atan(std::tan(hfov * kPi / 360) * h / w) * 180 / kPi);
  const int32_t planned = static_cast<int32_t>(std::min<size_t>(count, 29));
  RseContext* ctx = nullptr;
  int32_t rc = RSE_Init(&ctx, nullptr, 0, 0, static_cast<float>(hfov), vfov, w, h, PIXFMT_NV21, 1, planned);
  DropEngineLog();
  if (rc != 0) {
    std::fprintf(stderr, "pano: the stitch engine cannot take %dx%d frames at %.1f degrees (RSE_Init: %d)\n", w, h,
                 hfov, rc);
    RSE_Unit(&ctx);
    DropEngineLog();
    return -1;
  }
  double x = 0, y = 0;
  for (size_t k = first; k < first + count; ++k) {
    if (k > first) {
      x += steps[k - 1].dx;
      y += steps[k - 1].dy;
    }
    cli::Nv21 frame;
    cli::RgbToNv21(f.rgb[order[k]], &frame);
    // The engine takes the turn as the sweep tracker gives it: where the camera points, x along
    // the pan and y downwards, in full-frame pixels from the first frame.
    const int32_t ox = static_cast<int32_t>(std::lround(x)), oy = static_cast<int32_t>(std::lround(y));
    RSE_AddImage(ctx, &frame.image, ox, oy);  // the frame report says what became of it
    DropEngineLog();
    std::printf("frame %zu (%s): offset %d, %d\n", order[k] + 1, f.names[order[k]].c_str(), ox, oy);
  }
  ImageMatrix* result = nullptr;
  *status = RSE_Stitch(ctx, &result);
  DropEngineLog();
  std::vector<RseFrameReport> report(count);
  int32_t reported = 0;
  if (RSE_GetFrameReport(ctx, report.data(), static_cast<int32_t>(count), &reported) != 0) reported = 0;
  int in = 0;
  states->assign(count, -1);
  for (size_t k = 0; k < count; ++k) {
    FrameFate& fate = (*fates)[order[first + k]];
    const bool known = static_cast<int32_t>(k) < reported;
    if (known) (*states)[k] = report[k].nState;
    fate.in = known && report[k].nState == RSE_FRAME_PROJECTED;
    fate.why = known ? FrameStateText(report[k].nState) : "out: the stitch engine gave no report of it";
    if (known && report[k].nCode != 0 && !fate.in) fate.why += " (code " + std::to_string(report[k].nCode) + ")";
    in += fate.in ? 1 : 0;
  }
  panorama->width = 0;
  if (result && !cli::YuvToRgb(*result, panorama)) panorama->width = 0;
  RSE_Unit(&ctx);
  DropEngineLog();
  return in;
}

int StitchStills(const Frames& f, double hfov, std::vector<cli::Motion> steps, bool reversed,
                 std::vector<FrameFate>* fates, cli::Rgb* panorama, int32_t* status) {
  const size_t n = f.rgb.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = reversed ? n - 1 - i : i;
  if (reversed) {
    std::reverse(steps.begin(), steps.end());
    for (cli::Motion& m : steps) {
      m.dx = -m.dx;
      m.dy = -m.dy;
    }
  }
  size_t first = 0, count = 1;
  LongestRun(steps, &first, &count);
  for (size_t k = 0; k < n; ++k)
    if (k < first || k >= first + count)
      (*fates)[order[k]].why = "out: no overlap found with its neighbours turning the same way";
  if (count < 2) {
    std::fprintf(stderr, "pano: no two neighbouring frames overlap: nothing to stitch\n");
    return 1;
  }
  // The engine projects nothing after a frame it could not match. The frames from that frame
  // on get a stitch of their own while they could beat the best so far; the best one is kept.
  std::vector<FrameFate> best = *fates;
  int bestIn = -1;
  const size_t end = first + count;
  for (size_t start = first, attempt = 0; attempt < 4 && end - start >= 2; ++attempt) {
    if (static_cast<int>(end - start) <= bestIn) break;
    if (attempt > 0)
      std::printf("frame %zu did not match the frames before it: stitching the %zu frames from it on by themselves\n",
                  order[start] + 1, end - start);
    std::vector<FrameFate> tried = *fates;
    cli::Rgb image;
    int32_t code = -1;
    std::vector<int32_t> states;
    const int in = StitchRun(f, hfov, steps, order, start, end - start, &tried, &image, &code, &states);
    if (in < 0) return 1;
    if (in > bestIn) {
      for (size_t j = first; j < start; ++j)
        tried[order[j]] = FrameFate{false, "out: too few feature matches with the frames after it"};
      best = std::move(tried);
      bestIn = in;
      *panorama = std::move(image);
      *status = code;
    }
    size_t k = 0;
    while (k < states.size() && states[k] != RSE_FRAME_TOO_FEW_MATCHES) ++k;
    if (k == states.size() || k == 0) break;
    start += k;
  }
  *fates = std::move(best);
  return 0;
}

int Pano(int argc, char** argv) {
  PanoOptions o;
  const int parsed = ParsePano(argc, argv, &o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  if (const int rc = CheckOutput("pano", o.out)) return rc;
  if (!g_verbose) PlatLogTestCapture(1);

  std::vector<std::array<double, 4>> trace;
  std::string error;
  if (!o.gyroPath.empty() && !ReadGyroTrace(o.gyroPath, &trace, &error)) {
    std::fprintf(stderr, "%s: %s\n", o.gyroPath.c_str(), error.c_str());
    return 1;
  }
  // Every frame is read first, so a bad file fails before the engine starts.
  Frames f;
  f.names = o.inputs;
  f.rgb.resize(o.inputs.size());
  for (size_t i = 0; i < o.inputs.size(); ++i) {
    if (!cli::ReadImage(o.inputs[i], &f.rgb[i], &error, o.maxPixels)) {
      std::fprintf(stderr, "%s: %s\n", o.inputs[i].c_str(), error.c_str());
      return 1;
    }
    if (i == 0) {
      f.width = f.rgb[i].width;
      f.height = f.rgb[i].height;
    } else if (f.rgb[i].width != f.width || f.rgb[i].height != f.height) {
      std::fprintf(stderr, "%s: %dx%d, but the first frame is %dx%d: all frames must have one size\n",
                   o.inputs[i].c_str(), f.rgb[i].width, f.rgb[i].height, f.width, f.height);
      return 1;
    }
  }
  double hfov = o.hfov;
  const char* hfovSource = "--hfov";
  if (hfov == 0) {
    hfov = HfovFromExif(o.inputs[0], f.width, f.height);
    hfovSource = "EXIF 35 mm focal length";
  }
  if (hfov == 0) {
    hfov = 60;
    hfovSource = "default: no --hfov and no EXIF 35 mm focal length";
  }
  std::printf("view angle: %.1f degrees (%s)\n", hfov, hfovSource);

  // The turn between neighbours decides the path: stills are far apart, a sweep's frames close.
  const double focal = (f.width / 2.0) / std::tan(hfov * kPi / 360);
  std::vector<cli::Motion> steps;
  Mode mode = o.mode;
  if (!o.gyroPath.empty()) mode = Mode::kSweep;
  const char* why = o.mode != Mode::kAuto ? "--mode" : !o.gyroPath.empty() ? "a gyroscope trace" : "";
  bool reversed = false;
  {
    // Measured also beside a gyroscope trace: it shows a sweep panorama that left frames out.
    std::vector<cli::FrameFeatures> features;
    for (const cli::Rgb& rgb : f.rgb) features.push_back(cli::DescribeFrame(rgb, focal));
    std::vector<double> along;
    for (size_t i = 0; i + 1 < features.size(); ++i) {
      steps.push_back(cli::EstimateMotion(features[i], features[i + 1]));
      if (steps.back().found) along.push_back(steps.back().dx);
    }
    double median = 0;
    if (!along.empty()) {
      std::nth_element(along.begin(), along.begin() + static_cast<std::ptrdiff_t>(along.size() / 2), along.end());
      median = along[along.size() / 2];
    }
    reversed = median < 0;
    if (mode == Mode::kAuto) {
      const bool close = !along.empty() && std::fabs(median) < 0.1 * f.width && f.rgb.size() >= 3 &&
                         along.size() == steps.size();
      mode = close ? Mode::kSweep : Mode::kStills;
      why = close ? "frames close together, as a sweep's" : "frames far apart, as stills";
    }
  }
  std::printf("path: %s (%s)\n", mode == Mode::kSweep ? "sweep" : "stills", why);

  const size_t n = f.rgb.size();
  std::vector<FrameFate> fates(n);
  cli::Rgb panorama;
  int32_t status = -1;
  int warnings = 0;
  double seconds = 0;
  const auto start = std::chrono::steady_clock::now();
  if (mode == Mode::kStills) {
    if (reversed) std::printf("the frames turn right to left: stitched last to first\n");
    if (const int rc = StitchStills(f, hfov, steps, reversed, &fates, &panorama, &status)) return rc;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stitch status 0x%04x\n", static_cast<unsigned>(status));
  } else {
    if (n < 3) {
      std::fprintf(stderr, "pano: the sweep path needs at least 3 frames\n");
      return 1;
    }
    // The sweep runs left to right: frames given the other way go in last to first (a gyroscope
    // trace keeps the order it was recorded in).
    const bool backwards = reversed && o.gyroPath.empty();
    if (backwards) std::printf("the frames turn right to left: swept last to first\n");
    std::vector<cli::Nv21> frames(n);
    for (size_t i = 0; i < n; ++i) cli::RgbToNv21(f.rgb[backwards ? n - 1 - i : i], &frames[i]);
    PlatSensorTestSetSensorPresent(ASENSOR_TYPE_GYROSCOPE, o.gyroPath.empty() ? 0 : 1);
    SweepFrame sf{nullptr, {}};
    size_t traceAt = 0;
    const int64_t t0 = trace.empty() ? 0 : static_cast<int64_t>(trace.front()[0]);
    std::vector<size_t> pastPlan;
    auto next = [&](int i, int32_t progress) -> SweepFrame* {
      if (static_cast<size_t>(i) >= frames.size()) return nullptr;
      if (progress >= 100) pastPlan.push_back(backwards ? n - 1 - static_cast<size_t>(i) : static_cast<size_t>(i));
      sf.frame = &frames[static_cast<size_t>(i)];
      sf.gyro.clear();
      // Frames are taken as 30 a second from the trace's first time stamp.
      const double due = static_cast<double>(t0) + static_cast<double>(i) * kFrameNs;
      while (traceAt < trace.size() && trace[traceAt][0] <= due) sf.gyro.push_back(trace[traceAt++]);
      return &sf;
    };
    SweepOutcome so;
    if (!RunSweep(frames[0].image.width, frames[0].image.height, static_cast<float>(hfov), next, &so, &error)) {
      std::fprintf(stderr, "pano: sweep failed: %s\n", error.c_str());
      return 1;
    }
    for (size_t i = 0; i < n; ++i) fates[i] = FrameFate{true, "in"};
    for (size_t i : pastPlan) {
      fates[i] = FrameFate{false, "out: past the sweep's planned length"};
      std::fprintf(stderr, "warning: frame %zu (%s) came after the sweep's planned length (%d px) and was dropped\n",
                   i + 1, f.names[i].c_str(), so.plannedLength);
    }
    so.warnings += static_cast<int>(pastPlan.size());
    warnings = so.warnings;
    WriteOutputs(so, o.out, o.quality, false);
    status = so.stitchStatus;
    panorama = std::move(so.panorama);
    seconds = so.seconds;
    // The sweep engine does not say which frames it stitched; where the turn between the frames
    // is known, a panorama much narrower than that turn shows frames it left out.
    if (panorama.width > 0 && !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const cli::Motion& m) {
          return m.found;
        })) {
      // Where each frame lies along the sweep, in the order the sweep took them.
      std::vector<double> at(n, 0.0);
      for (size_t k = 1; k < n; ++k) {
        const size_t i = backwards ? n - 1 - k : k;
        at[i] = at[backwards ? i + 1 : i - 1] + std::fabs(steps[backwards ? i : i - 1].dx);
      }
      const double expected = *std::max_element(at.begin(), at.end()) + 0.9 * f.width;
      if (panorama.width < 0.6 * expected) {
        std::fprintf(stderr,
                     "pano: the sweep's panorama is %d px wide where the frames turn about %.0f px: it left frames "
                     "out (the sweep tracker follows video-rate frames; --mode stills may do better)\n",
                     panorama.width, expected);
        for (size_t i = 0; i < n; ++i)
          if (fates[i].in && at[i] + 0.5 * f.width > panorama.width)
            fates[i] = FrameFate{false, "out: beyond what the sweep's panorama holds"};
        ++warnings;
      }
    }
  }

  size_t in = 0;
  for (size_t i = 0; i < n; ++i) {
    std::printf("frame %zu (%s): %s\n", i + 1, f.names[i].c_str(), fates[i].in ? "in" : fates[i].why.c_str());
    if (fates[i].in) ++in;
  }
  std::printf("%zu of %zu frames in the panorama, %d warnings\n", in, n, warnings);
  const bool whole = in == n && status == 0 && panorama.width > 0;
  if (!whole) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
      if (!fates[i].in) out.push_back(std::to_string(i + 1) + " (" + f.names[i] + ")");
    std::string list;
    for (const std::string& s : out) list += (list.empty() ? "" : ", ") + s;
    if (!out.empty()) std::fprintf(stderr, "pano: frames left out: %s\n", list.c_str());
    if (status != 0)
      std::fprintf(stderr, "pano: the stitch ended with 0x%04x%s%s\n", static_cast<unsigned>(status),
                   *StatusText(status) ? ": " : "", StatusText(status));
    if (reversed && in < n)
      std::fprintf(stderr, "pano: the frames were given right to left; giving them left to right may help\n");
  }
  if (panorama.width == 0) {
    std::fprintf(stderr, "pano: no panorama came out\n");
    return 1;
  }
  if (!whole && !o.keepPartial) {
    std::fprintf(stderr, "pano: the partial panorama (%dx%d) is not written; --keep-partial keeps it\n",
                 panorama.width, panorama.height);
    return 1;
  }
  if (!WriteImage(o.out, panorama, o.quality)) return 1;
  std::printf("panorama: %s, %dx%d, %.2f s%s\n", o.out.c_str(), panorama.width, panorama.height, seconds,
              whole ? "" : " (partial)");
  return whole ? 0 : 1;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage:\n"
               "  lumisweep demo [out.jpg] [--photo PATH] [--verbose]\n"
               "      a simulated sweep over a wide photo, scored against it\n"
               "  lumisweep pano FRAME... -o OUT [options]\n"
               "      your own frames (JPEG or PNG, one size, in the order they were taken) as one panorama\n"
               "  lumisweep --version | --help\n"
               "\n"
               "pano options:\n"
               "  -o OUT              output file: .jpg/.jpeg (JPEG) or .png (PNG)\n"
               "  --hfov DEG          horizontal view angle of the frames (else from EXIF, else 60)\n"
               "  --mode stills|sweep force a path (default: chosen from the turn between frames)\n"
               "  --gyro TRACE        gyroscope trace (lines: time_ns, wx, wy, wz in rad/s); sweep path\n"
               "  --keep-partial      write the panorama even when frames were left out\n"
               "  --max-pixels N      refuse frames with more pixels (default 100000000)\n"
               "  --quality Q         JPEG quality 1..100 (default 92)\n"
               "  --verbose           show the engines' log lines\n"
               "\n"
               "exit codes: 0 the whole panorama, 1 failed or frames left out, 2 usage error\n"
               "(the burst panorama has its own example host, burst_run, beside this program)\n");
}

int Version() {
  VersionRecord v{};
  if (NLS_GetVersionInfo(&v) != 0) {
    std::fprintf(stderr, "lumisweep: no version record\n");
    return 1;
  }
  std::printf("lumisweep %u.%u.%u.%u (%.*s, %.*s)\n%.*s\n", v.major, v.minor, v.build, v.revision,
              static_cast<int>(sizeof v.version), v.version, static_cast<int>(sizeof v.date), v.date,
              static_cast<int>(sizeof v.notice), v.notice);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  if (command == "--version") return Version();
  if (command == "demo") return Demo(argc - 2, argv + 2);
  if (command == "pano") return Pano(argc - 2, argv + 2);
  if (command == "burst") {
    std::fprintf(stderr,
                 "the burst panorama has its own example host, burst_run, beside this program "
                 "(examples/burst_run.cpp): burst_run pano.ppm [--photo PATH | --noise]\n");
    return 2;
  }
  std::fprintf(stderr, "lumisweep: unknown command %s (try --help)\n", argv[1]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "lumisweep: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumisweep: %s\n", e.what());
  }
  return 1;
}
