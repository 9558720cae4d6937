// facemeasure: the detector's detection rate on held-out faces and its false positives per
// megapixel on face-free images, beside OpenCV's CascadeClassifier with the frontal cascade the
// verification table is converted from, on the same frames in one run; then the speed on a
// 640x480 NV21 frame (modes 8 and 7) beside detectMultiScale on the same frame.
//
//   facemeasure [--repeat N] [--list] [--speed-only] [--confirm verify|groups|both]
//               [--frontal FRONTAL.bin --roll30 ROLL30.bin]
//
// --frontal/--roll30: scan tables of facetrain's (train or calibrate output) in place of the
// built-in ones (the roll -30 mirror is made from the roll table).
// --confirm: how the detector's association takes new faces: verify (every new face confirmed
// by the verification, the engine's default), groups (three grouped scan hits confirm a face
// without it), or both side by side (the default).
// Each source is measured in mode 8 (four rotations, as the stitch engine runs it) and in mode 7
// (upright with roll +-30, the search closest to OpenCV's upright cascade). --list prints every
// reported square that is not a face: source, frame, mode, orientation code and square.
// --speed-only: the speed alone, without the sources.
//
// Sources (Debian packages; a missing file is skipped and named):
//   lfw-grey / lfw-skin: python3-skimage's LFW subset faces 70-99 (never used for training),
//     each composited five times into 640x480 wallpapers (plasma-workspace-wallpapers), side
//     48-160 px, feathered edges; NV21 with neutral chroma, and with skin chroma in the face;
//   photos: astronaut (python3-skimage), messi5, basketball1 and 2 (opencv-doc), faces marked
//     by hand; every tenth frame of Megamind.avi (opencv-doc) with a face, marked by hand;
//   negatives: face-free images (the skimage photos and textures, the opencv-doc chessboard
//     series without left06/right06, 20 frames of vtest.avi).
// Match rule: IoU >= 0.4 with the truth square, or the reported centre inside it with a side
// ratio of 0.6-1.7; each detection matches at most one face.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "../../facedetect/fd_tables.h"
#include "../facetrain/boost.h"
#include "lumi_face.h"
#include "mmem.h"

namespace {

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kCvData = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml";
// Backgrounds of the composited faces: wallpapers none of which is among the trainer's negatives
// (tools/facetrain/negatives-train.txt).
const char* kWallpapers[] = {"Altai", "Canopee", "Cascade", "Cluster", "ColorfulCups", "Elarun", "Honeywave",
                             "IceCold", "Kay", "Kite", "Kokkini", "MilkyWay", "OneStandsOut", "Opal", "Patak"};

struct Box {
  double x, y, s;  // a square: left, top, side
};

struct Frame {
  cv::Mat bgr;    // colour where the source has it
  cv::Mat grey;   // what OpenCV sees (and our luma)
  cv::Mat skin;   // optional: 255 where the chroma is set to skin
  std::vector<Box> truth;
};

// CPU time of this thread: every detector runs on it alone, and other work on a shared
// machine then costs it nothing.
double now_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// An NV21 frame of the grey image; chroma from the colour image when there is one, neutral
// otherwise, and skin (U 110, V 150) where the skin mask is set.
std::vector<uint8_t> nv21_of(const Frame& f, int* w, int* h) {
  *w = f.grey.cols & ~1;
  *h = f.grey.rows & ~1;
  std::vector<uint8_t> out(static_cast<size_t>(*w) * *h * 3 / 2, 128);
  for (int y = 0; y < *h; ++y) memcpy(&out[static_cast<size_t>(y) * *w], f.grey.ptr(y), *w);
  cv::Mat yuv;
  if (!f.bgr.empty()) cv::cvtColor(f.bgr, yuv, cv::COLOR_BGR2YCrCb);
  uint8_t* vu = out.data() + static_cast<size_t>(*w) * *h;
  for (int y = 0; y < *h / 2; ++y)
    for (int x = 0; x < *w / 2; ++x) {
      int v = 128, u = 128;
      if (!yuv.empty()) {
        const cv::Vec3b p = yuv.at<cv::Vec3b>(2 * y, 2 * x);
        v = p[1], u = p[2];
      }
      if (!f.skin.empty() && f.skin.at<uint8_t>(2 * y, 2 * x)) v = 150, u = 110;
      vu[static_cast<size_t>(y) * *w + 2 * x] = static_cast<uint8_t>(v);
      vu[static_cast<size_t>(y) * *w + 2 * x + 1] = static_cast<uint8_t>(u);
    }
  return out;
}

class Ours {
 public:
  Ours(int mode, int32_t rule) : mode_(mode), rule_(rule), block_(24 << 20) {
    mem_ = MMemMgrCreate(block_.data(), block_.size());
    NFD_TestSetConfirmation(rule);  // read by the engine at its creation
    ok_ = NFD_InitialFaceEngine(mem_, &engine_, mode, 24, kMax) == 0;
    NFD_TestSetConfirmation(FD_CONFIRM_VERIFY);
  }
  ~Ours() {
    if (ok_) NFD_UninitialFaceEngine(mem_, engine_);
    MMemMgrDestroy(mem_);
  }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;
  bool ok() const { return ok_; }
  int mode() const { return mode_; }
  // "8" or "8g": the mode, and g when grouped hits confirm faces without verification.
  std::string label() const { return std::to_string(mode_) + (rule_ == FD_CONFIRM_GROUPS ? "g" : ""); }
  // Orientation codes of the last detection's squares.
  const std::vector<int>& codes() const { return codes_; }
  std::vector<Box> detect(std::vector<uint8_t>& nv21, int w, int h, double* ms) {
    int32_t rects[4 * kMax], codes[kMax];
    FaceResult r{rects, 0, codes};
    ImageMatrix m{};
    m.format = PIXFMT_NV21;
    m.width = w;
    m.height = h;
    m.plane[0] = nv21.data();
    m.plane[1] = nv21.data() + static_cast<size_t>(w) * h;
    m.pitch[0] = m.pitch[1] = w;
    const double t0 = now_ms();
    const int32_t rc = NFD_StillImageFaceDetection(mem_, engine_, &m, &r, 0, 0, 0, 0);
    *ms = now_ms() - t0;
    std::vector<Box> out;
    codes_.clear();
    for (int i = 0; rc == 0 && i < r.nCount; ++i) {
      const double x0 = rects[4 * i], y0 = rects[4 * i + 1], x1 = rects[4 * i + 2] + 1, y1 = rects[4 * i + 3] + 1;
      const double s = std::sqrt(std::max(0.0, (x1 - x0) * (y1 - y0)));
      out.push_back(Box{(x0 + x1 - s) / 2, (y0 + y1 - s) / 2, s});
      codes_.push_back(codes[i]);
    }
    return out;
  }

 private:
  int mode_;
  int32_t rule_;
  std::vector<int> codes_;
  static constexpr int kMax = 16;
  std::vector<uint8_t> block_;
  MemHandle mem_ = nullptr;
  void* engine_ = nullptr;
  bool ok_ = false;
};

std::vector<Box> opencv_detect(cv::CascadeClassifier& cc, const cv::Mat& grey, double* ms) {
  std::vector<cv::Rect> faces;
  const double t0 = now_ms();
  cc.detectMultiScale(grey, faces, 1.2, 3, 0, cv::Size(27, 27));
  *ms = now_ms() - t0;
  std::vector<Box> out;
  for (const cv::Rect& r : faces) out.push_back(Box{double(r.x), double(r.y), double(r.width)});
  return out;
}

bool matches(const Box& t, const Box& d) {
  const double ix = std::max(0.0, std::min(t.x + t.s, d.x + d.s) - std::max(t.x, d.x));
  const double iy = std::max(0.0, std::min(t.y + t.s, d.y + d.s) - std::max(t.y, d.y));
  const double inter = ix * iy, uni = t.s * t.s + d.s * d.s - inter;
  if (uni > 0 && inter / uni >= 0.4) return true;
  const double cx = d.x + d.s / 2, cy = d.y + d.s / 2, ratio = d.s / t.s;
  return cx >= t.x && cx <= t.x + t.s && cy >= t.y && cy <= t.y + t.s && ratio >= 0.6 && ratio <= 1.7;
}

// Faces found and detections left over; returns which detections matched a face.
std::vector<bool> score(const std::vector<Box>& truth, const std::vector<Box>& found, int* hits, int* extra) {
  std::vector<bool> used(found.size(), false);
  for (const Box& t : truth)
    for (size_t i = 0; i < found.size(); ++i)
      if (!used[i] && matches(t, found[i])) {
        used[i] = true;
        ++*hits;
        break;
      }
  for (bool u : used) *extra += !u;
  return used;
}

// Fits a frame inside 640x480 (never enlarged), truth scaled along.
void fit(Frame* f) {
  const double k = std::min({1.0, 640.0 / f->grey.cols, 480.0 / f->grey.rows});
  if (k >= 1.0) return;
  const cv::Size size(static_cast<int>(f->grey.cols * k), static_cast<int>(f->grey.rows * k));
  cv::resize(f->grey, f->grey, size, 0, 0, cv::INTER_AREA);
  if (!f->bgr.empty()) cv::resize(f->bgr, f->bgr, size, 0, 0, cv::INTER_AREA);
  for (Box& b : f->truth) b = Box{b.x * k, b.y * k, b.s * k};
}

bool load(const std::string& path, Frame* f) {
  f->bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (f->bgr.empty()) return false;
  cv::cvtColor(f->bgr, f->grey, cv::COLOR_BGR2GRAY);
  return true;
}

// The 200 crops of the LFW subset (25x25 floats in [0, 1]).
std::vector<cv::Mat> lfw() {
  std::ifstream in(kSkimage + "lfw_subset.npy", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string raw = s.str();
  std::vector<cv::Mat> out;
  if (raw.size() < 10 || raw.compare(1, 5, "NUMPY") != 0 || raw.find("(200, 25, 25)") == std::string::npos) return out;
  const size_t header = 10 + (static_cast<uint8_t>(raw[8]) | static_cast<uint8_t>(raw[9]) << 8);
  if (raw.size() < header + 200 * 625 * 8) return out;
  for (int i = 0; i < 200; ++i) {
    cv::Mat m(25, 25, CV_64F);
    memcpy(m.data, raw.data() + header + static_cast<size_t>(i) * 625 * 8, 625 * 8);
    cv::Mat u8;
    m.convertTo(u8, CV_8U, 255.0);
    out.push_back(u8);
  }
  return out;
}

// Faces 70-99 composited five times each into wallpapers.
std::vector<Frame> composites(const std::vector<cv::Mat>& crops, bool skin) {
  std::vector<cv::Mat> backs;
  for (const char* w : kWallpapers) {
    // Any picture of the wallpaper (the file names do not give the sizes), centre-cropped to
    // 4:3 and resized to 640x480.
    std::vector<cv::String> files;
    cv::glob(std::string("/usr/share/wallpapers/") + w + "/contents/images/*", files, false);
    std::sort(files.begin(), files.end());
    for (const cv::String& file : files) {
      cv::Mat b = cv::imread(file, cv::IMREAD_REDUCED_COLOR_2);
      if (b.cols < 640 || b.rows < 480) continue;
      const int cw = std::min(b.cols, b.rows * 4 / 3), ch = cw * 3 / 4;
      cv::Mat crop = b(cv::Rect((b.cols - cw) / 2, (b.rows - ch) / 2, cw, ch)), out;
      cv::resize(crop, out, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
      backs.push_back(out);
      break;
    }
  }
  std::vector<Frame> out;
  if (backs.empty() || crops.size() < 100) return out;
  std::mt19937 rng(33);
  for (int i = 70; i < 100; ++i)
    for (int k = 0; k < 5; ++k) {
      const int side = 48 + static_cast<int>(rng() % 113);
      const int x = static_cast<int>(rng() % (640 - side)), y = static_cast<int>(rng() % (480 - side));
      Frame f;
      f.bgr = backs[(i * 5 + k) % backs.size()].clone();
      cv::cvtColor(f.bgr, f.grey, cv::COLOR_BGR2GRAY);
      cv::Mat face;
      cv::resize(crops[i], face, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
      const double feather = 0.12 * side;
      if (skin) f.skin = cv::Mat::zeros(480, 640, CV_8U);
      for (int v = 0; v < side; ++v)
        for (int u = 0; u < side; ++u) {
          const double d = std::min({u + 0.5, v + 0.5, side - u - 0.5, side - v - 0.5});
          const double a = std::min(1.0, d / feather);
          uint8_t& g = f.grey.at<uint8_t>(y + v, x + u);
          g = static_cast<uint8_t>(std::lround(a * face.at<uint8_t>(v, u) + (1 - a) * g));
          if (skin && a > 0.5) f.skin.at<uint8_t>(y + v, x + u) = 255;
        }
      f.bgr = cv::Mat();  // neutral chroma unless skin
      f.truth.push_back(Box{double(x), double(y), double(side)});
      out.push_back(f);
    }
  return out;
}

std::vector<Frame> photos(std::vector<std::string>* missing) {
  struct P {
    std::string path;
    Box face;
  } list[] = {
      {kSkimage + "astronaut.png", {172, 72, 104}},
      {kCvData + "messi5.jpg", {211, 78, 39}},
      {kCvData + "basketball1.png", {64, 91, 42}},
      {kCvData + "basketball2.png", {63, 89, 42}},
  };
  std::vector<Frame> out;
  for (const P& p : list) {
    Frame f;
    if (!load(p.path, &f)) {
      missing->push_back(p.path);
      continue;
    }
    f.truth.push_back(p.face);
    fit(&f);
    out.push_back(f);
  }
  return out;
}

// Every tenth frame of Megamind.avi (opencv-doc) with a face (frame 0 is black), the face
// squares marked by hand on the 720x528 frames. Frames 10-90 also show a diner at the back,
// blurred: marked by hand in frame 10 and followed by template matching (scores 0.87-0.98).
std::vector<Frame> megamind(std::vector<std::string>* missing) {
  struct M {
    int frame;
    Box face;
  } marks[] = {
      {10, {205, 165, 170}},
      {20, {185, 155, 170}},
      {30, {189, 125, 190}},
      {40, {189, 135, 190}},
      {50, {199, 125, 190}},
      {60, {190, 144, 200}},
      {70, {219, 135, 190}},
      {80, {250, 130, 180}},
      {90, {219, 85, 190}},
      {100, {384, 94, 180}},
      {110, {359, 99, 190}},
      {120, {370, 134, 200}},
      {130, {369, 129, 190}},
      {140, {369, 129, 190}},
      {150, {385, 115, 190}},
      {160, {209, 75, 190}},
      {170, {199, 75, 190}},
      {180, {224, 90, 180}},
      {190, {220, 80, 180}},
      {200, {250, 60, 280}},
      {210, {239, 75, 290}},
      {220, {239, 75, 290}},
      {230, {250, 70, 300}},
      {240, {240, 84, 300}},
      {250, {289, 85, 270}},
      {260, {289, 85, 270}},
  };
  const M diner[] = {
      {10, {432, 189, 76}}, {20, {442, 184, 76}}, {30, {448, 176, 78}}, {40, {456, 177, 78}}, {50, {461, 172, 78}},
      {60, {463, 166, 76}}, {70, {464, 160, 74}}, {80, {468, 163, 74}}, {90, {469, 163, 74}},
  };
  std::vector<Frame> out;
  cv::VideoCapture cap(kCvData + "Megamind.avi");
  size_t next = 0;
  for (int i = 0; cap.isOpened() && next < sizeof(marks) / sizeof(marks[0]); ++i) {
    cv::Mat m;
    if (!cap.read(m)) break;
    if (i != marks[next].frame) continue;
    Frame f;
    f.bgr = m;
    cv::cvtColor(m, f.grey, cv::COLOR_BGR2GRAY);
    f.truth.push_back(marks[next++].face);
    for (const M& d : diner)
      if (d.frame == i) f.truth.push_back(d.face);
    fit(&f);
    out.push_back(f);
  }
  if (out.empty()) missing->push_back(kCvData + "Megamind.avi");
  return out;
}

std::vector<Frame> negatives(std::vector<std::string>* missing) {
  std::vector<std::string> paths;
  for (const char* n : {"brick.png", "grass.png", "gravel.png", "coffee.png", "chelsea.png", "rocket.jpg",
                        "hubble_deep_field.jpg", "motorcycle_left.png", "motorcycle_right.png", "coins.png",
                        "moon.png", "page.png", "text.png", "horse.png", "retina.jpg", "ihc.png"})
    paths.push_back(kSkimage + n);
  for (const char* side : {"left", "right"})
    for (int i = 1; i <= 14; ++i) {
      if (i == 6 || i == 10) continue;  // 06 shows the face; there is no 10
      char name[32];
      snprintf(name, sizeof(name), "%s%02d.jpg", side, i);
      paths.push_back(kCvData + name);
    }
  std::vector<Frame> out;
  for (const std::string& p : paths) {
    Frame f;
    if (!load(p, &f)) {
      missing->push_back(p);
      continue;
    }
    fit(&f);
    out.push_back(f);
  }
  cv::VideoCapture cap(kCvData + "vtest.avi");
  int taken = 0;
  for (int i = 0; cap.isOpened() && taken < 20; ++i) {
    cv::Mat m;
    if (!cap.read(m)) break;
    if (i % 40) continue;
    Frame f;
    f.bgr = m;
    cv::cvtColor(m, f.grey, cv::COLOR_BGR2GRAY);
    fit(&f);
    out.push_back(f);
    ++taken;
  }
  if (!taken) missing->push_back(kCvData + "vtest.avi");
  return out;
}

struct Count {
  int found = 0, extra = 0;
  std::vector<double> ms;
};

struct Tally {
  int faces = 0;
  double pixels = 0;
  std::vector<Count> ours;  // one per detector mode
  Count cv;
};

using Detectors = std::vector<std::unique_ptr<Ours>>;

// Runs every detector and OpenCV once on each frame; with list set, prints the squares that are
// not faces.
Tally run(const char* name, const std::vector<Frame>& frames, Detectors& ours, cv::CascadeClassifier& cc, bool list) {
  Tally t;
  t.ours.resize(ours.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    int w, h;
    const std::vector<uint8_t> nv = nv21_of(f, &w, &h);
    for (size_t m = 0; m < ours.size(); ++m) {
      std::vector<uint8_t> copy = nv;
      double ms;
      const std::vector<Box> mine = ours[m]->detect(copy, w, h, &ms);
      const std::vector<bool> used = score(f.truth, mine, &t.ours[m].found, &t.ours[m].extra);
      t.ours[m].ms.push_back(ms);
      for (size_t i = 0; list && i < mine.size(); ++i)
        if (!used[i])
          printf("  not a face: %s frame %zu mode %s code %d square %.0f,%.0f side %.0f\n", name, k, ours[m]->label().c_str(),
                 ours[m]->codes()[i], mine[i].x, mine[i].y, mine[i].s);
    }
    double ms;
    const std::vector<Box> theirs = opencv_detect(cc, f.grey, &ms);
    const std::vector<bool> used = score(f.truth, theirs, &t.cv.found, &t.cv.extra);
    t.cv.ms.push_back(ms);
    for (size_t i = 0; list && i < theirs.size(); ++i)
      if (!used[i])
        printf("  not a face: %s frame %zu OpenCV square %.0f,%.0f side %.0f\n", name, k, theirs[i].x, theirs[i].y,
               theirs[i].s);
    t.faces += static_cast<int>(f.truth.size());
    t.pixels += static_cast<double>(w) * h;
  }
  return t;
}

void report(const char* name, const Tally& t, const Detectors& ours, size_t frames) {
  const double mp = t.pixels / 1e6;
  for (size_t m = 0; m < ours.size(); ++m) {
    const Count& o = t.ours[m];
    if (t.faces)
      printf("%-10s %4zu frames %4d faces | mode %-2s %5.1f %% (%3d) %6.2f FP/MP %6.1f ms | OpenCV %5.1f %% (%3d) %6.2f FP/MP %6.1f ms\n",
             name, frames, t.faces, ours[m]->label().c_str(), 100.0 * o.found / t.faces, o.found, o.extra / mp, median(o.ms),
             100.0 * t.cv.found / t.faces, t.cv.found, t.cv.extra / mp, median(t.cv.ms));
    else
      printf("%-10s %4zu frames %6.2f MP  | mode %-2s %6.2f FP/MP (%3d) %6.1f ms            | OpenCV %6.2f FP/MP (%3d) %6.1f ms\n",
             name, frames, mp, ours[m]->label().c_str(), o.extra / mp, o.extra, median(o.ms), t.cv.extra / mp, t.cv.extra,
             median(t.cv.ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 21;
  bool list = false, speedOnly = false;
  std::vector<int32_t> rules = {FD_CONFIRM_VERIFY, FD_CONFIRM_GROUPS};
  std::string frontal, roll;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
      repeat = std::max(1, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--list")) {
      list = true;
    } else if (!strcmp(argv[i], "--speed-only")) {
      speedOnly = true;
    } else if (!strcmp(argv[i], "--confirm") && i + 1 < argc && !strcmp(argv[i + 1], "verify")) {
      rules = {FD_CONFIRM_VERIFY}, ++i;
    } else if (!strcmp(argv[i], "--confirm") && i + 1 < argc && !strcmp(argv[i + 1], "groups")) {
      rules = {FD_CONFIRM_GROUPS}, ++i;
    } else if (!strcmp(argv[i], "--confirm") && i + 1 < argc && !strcmp(argv[i + 1], "both")) {
      ++i;
    } else if (!strcmp(argv[i], "--frontal") && i + 1 < argc) {
      frontal = argv[++i];
    } else if (!strcmp(argv[i], "--roll30") && i + 1 < argc) {
      roll = argv[++i];
    } else {
      fprintf(stderr, "usage: facemeasure [--repeat N] [--list] [--speed-only] [--confirm verify|groups|both] [--frontal F --roll30 R]\n");
      return 2;
    }
  }
  cv::setNumThreads(1);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  cv::CascadeClassifier cc;
  if (!cc.load(kCascade)) {
    fprintf(stderr, "facemeasure: %s cannot be loaded (package opencv-data)\n", kCascade.c_str());
    return 1;
  }
  // Scan tables from files, lent to the engines through the test seam while they live.
  std::vector<uint8_t> fr, ro, rm;
  if (!frontal.empty() || !roll.empty()) {
    auto read = [](const std::string& path) {
      std::ifstream f(path, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    fr = read(frontal);
    ro = read(roll);
    rm = facetrain::mirror_of(ro);
    if (fr.size() < 16 || ro.size() < 16 || rm.empty()) {
      fprintf(stderr, "facemeasure: --frontal and --roll30 need two scan tables of facetrain's\n");
      return 2;
    }
    FaceModelTableSet set;
    NFD_TestGetModelTables(&set);
    set.table[5] = FaceModelTable{fr.data(), static_cast<int32_t>(fr.size())};
    set.table[8] = FaceModelTable{ro.data(), static_cast<int32_t>(ro.size())};
    set.table[9] = FaceModelTable{rm.data(), static_cast<int32_t>(rm.size())};
    NFD_TestSetModelTables(&set);
  }
  Detectors ours;
  for (int32_t rule : rules)
    for (int mode : {8, 7}) ours.push_back(std::make_unique<Ours>(mode, rule));
  for (const auto& o : ours)
    if (!o->ok()) {
      fprintf(stderr, "facemeasure: the detector's engine cannot be made\n");
      return 1;
    }
  std::vector<std::string> missing;
  const std::vector<cv::Mat> crops = lfw();
  if (crops.empty()) missing.push_back(kSkimage + "lfw_subset.npy");
  struct Source {
    const char* name;
    std::vector<Frame> frames;
  } sources[] = {{"lfw-grey", speedOnly ? std::vector<Frame>() : composites(crops, false)},
                 {"lfw-skin", composites(crops, true)},
                 {"photos", speedOnly ? std::vector<Frame>() : photos(&missing)},
                 {"megamind", speedOnly ? std::vector<Frame>() : megamind(&missing)},
                 {"negatives", speedOnly ? std::vector<Frame>() : negatives(&missing)}};
  for (const std::string& m : missing) printf("skipped (not installed): %s\n", m.c_str());
  printf("detector: modes 8 and 7 (g: grouped hits confirm faces without verification), scale 24; OpenCV: haarcascade_frontalface_alt, scale 1.2, minNeighbors 3, minSize 27;"
         " one thread; median times per frame\n");
  for (const Source& s : sources) {
    if (s.frames.empty() || speedOnly) continue;
    report(s.name, run(s.name, s.frames, ours, cc, list), ours, s.frames.size());
  }

  // Speed on one 640x480 NV21 frame with a face.
  const std::vector<Frame>& lf = sources[1].frames;
  Frame f;
  if (!lf.empty()) {
    f = lf[0];
  } else {
    f.grey = cv::Mat(480, 640, CV_8U);
    cv::randu(f.grey, 0, 255);
  }
  int w, h;
  std::vector<uint8_t> nv = nv21_of(f, &w, &h);
  // Each round runs every detector and OpenCV once, in turn, so a machine whose load drifts
  // weighs on all of them alike; the ratios are of the medians.
  Detectors timed;
  for (const auto& o : ours) timed.push_back(std::make_unique<Ours>(o->mode(), o->label().back() == 'g' ? FD_CONFIRM_GROUPS : FD_CONFIRM_VERIFY));
  std::vector<std::vector<double>> ms(timed.size());
  std::vector<double> cvms;
  for (int i = 0; i < repeat; ++i) {
    for (size_t m = 0; m < timed.size(); ++m) {
      std::vector<uint8_t> copy = nv;
      double t;
      timed[m]->detect(copy, w, h, &t);
      ms[m].push_back(t);
    }
    double t;
    opencv_detect(cc, f.grey, &t);
    cvms.push_back(t);
  }
  const double cvMedian = median(cvms);
  for (size_t m = 0; m < timed.size(); ++m)
    printf("speed 640x480 NV21: mode %s median %.2f ms (%d runs), %.2f of detectMultiScale\n", timed[m]->label().c_str(),
           median(ms[m]), repeat, median(ms[m]) / cvMedian);
  printf("speed 640x480 grey: OpenCV detectMultiScale median %.2f ms (%d runs)\n", cvMedian, repeat);
  return 0;
}
