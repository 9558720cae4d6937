// facetrain: trains a sparse scan table (frontal, or roll +30 with its mirror) on the LFW
// crops skimage ships, with augmentation, and negatives bootstrapped from face-free images
// through the library's own level, variance and runner code. Also writes the generated
// source of the shipped tables.
//
//   facetrain train --view frontal|roll30 --out FILE.bin [--stages N] [--seed S] [--threads T]
//             [--pool N] [--negatives N] [--noise-images N] [--pyramid-top F] [--pyramid-step F]
//             [--lfw PATH] [--neg-list FILE] [--turns 0-3] [--jitters N] [--angles A,B,..]
//             [--scales LO,HI] [--shift PX] [--gains LO,HI] [--bias B] [--context-list FILE]
//             [--hard-list FILE] [--hard-tops T,..]
//   facetrain measure [--frontal F.bin] [--roll30 R.bin] [--verify bypass|shipped] [--mode M] [--angle A]
//   facetrain calibrate --frontal F.bin --roll30 R.bin --out-frontal F2.bin --out-roll30 R2.bin
//             [--val-list FILE] [--fp-target opencv|X] [--firsts A,B,..] [--frontal-raises A,B,..]
//             [--roll-raises A,B,..] [--jobs N] [--cascade FILE.xml]
//   facetrain emit --frontal F.bin --roll30 R.bin --out-cpp FILE.cpp --out-h FILE.h
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "boost.h"

using namespace facetrain;

namespace {

const char* kLfw = "/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy";
const char* kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml";

// The 200 crops of the skimage LFW subset as 25 x 25 bytes.
bool load_lfw(const std::string& path, std::vector<cv::Mat>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  char magic[8];
  f.read(magic, 8);
  uint16_t hl = 0;
  f.read(reinterpret_cast<char*>(&hl), 2);
  std::string header(hl, '\0');
  f.read(&header[0], hl);
  if (header.find("'<f8'") == std::string::npos || header.find("(200, 25, 25)") == std::string::npos) return false;
  std::vector<double> v(200 * 625);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
  if (!f) return false;
  for (int i = 0; i < 200; ++i) {
    cv::Mat m(25, 25, CV_8U);
    for (int k = 0; k < 625; ++k) m.data[k] = cv::saturate_cast<uint8_t>(v[i * 625 + k] * 255.0 + 0.5);
    out->push_back(m);
  }
  return true;
}

std::vector<std::string> read_list(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// A window of the library built from a 20 x 20 grey patch.
bool sample_of(const cv::Mat& win, LUTSparseClassifierCascade* c, Level& lv, Sample* s) {
  if (!lv.build(win.data, static_cast<int>(win.step), kWindow, kWindow)) return false;
  lv.bind(c);
  FDPosition p{0, 0};
  fpnf_ComputeSparseInvVar_32shift(c, 4, &p, 1);
  if (p.iv == 0) return false;
  lv.extract(0, 0, p.iv, s);
  return true;
}

// Augmented positives: each face mirrored or not, at the view's angles, with random jitter
// of scale, shift, brightness, contrast, gamma, noise and blur.
// The spread of the jitter; the defaults are the trainings the shipped tables come from.
struct Variation {
  std::vector<double> angles{0, -4, 4, -8, 8};  // degrees, added to the view's angle
  double scaleLo = 0.92, scaleSpan = 0.16;      // of the window's side
  double shift = 1.0;                           // px, either way
  double gainLo = 0.7, gainSpan = 0.6, bias = 30.0;
  // Face-free pictures the crop is pasted into (feathered edges, as faces in photos and the
  // composited scenes meet their background); none: the crop reflected at its border.
  std::vector<cv::Mat> context;
};

// The window of a face crop pasted into a random part of a context picture: the crop's
// warp with a feathered mask, blended over the picture's window at a random place and scale.
cv::Mat in_context(const cv::Mat& face, const cv::Mat& M, const std::vector<cv::Mat>& context, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  cv::Mat win, alpha;
  cv::warpAffine(face, win, M, cv::Size(kWindow, kWindow), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
  cv::Mat mask(face.size(), CV_32F);
  const int feather = 2;
  for (int v = 0; v < face.rows; ++v)
    for (int q = 0; q < face.cols; ++q) {
      const int d = std::min(std::min(v, q), std::min(face.rows - 1 - v, face.cols - 1 - q));
      mask.at<float>(v, q) = static_cast<float>(std::min(1.0, (d + 0.5) / feather));
    }
  cv::warpAffine(mask, alpha, M, cv::Size(kWindow, kWindow), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat& pic = context[static_cast<size_t>(u(rng) * context.size()) % context.size()];
  // A part of 20-80 px of the picture, resampled to the window.
  const int side = std::min(std::min(pic.cols, pic.rows), 20 + static_cast<int>(u(rng) * 61));
  const int x = static_cast<int>(u(rng) * (pic.cols - side)), y = static_cast<int>(u(rng) * (pic.rows - side));
  cv::Mat back;
  cv::resize(pic(cv::Rect(x, y, side, side)), back, cv::Size(kWindow, kWindow), 0, 0, cv::INTER_AREA);
  for (int k = 0; k < kWindow * kWindow; ++k) {
    const float a = reinterpret_cast<const float*>(alpha.data)[k];
    win.data[k] = cv::saturate_cast<uint8_t>(a * win.data[k] + (1.0f - a) * back.data[k]);
  }
  return win;
}

std::vector<Sample> positives(const std::vector<cv::Mat>& faces, int first, int last, double baseAngle, int jitters,
                              uint32_t seed, const Variation& var = Variation()) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Cascade pass({});
  Level lv;
  std::vector<Sample> out;
  const std::vector<double>& angles = var.angles;
  for (int i = first; i <= last; ++i)
    for (int m = 0; m < 2; ++m) {
      cv::Mat face;
      if (m)
        cv::flip(faces[i], face, 1);
      else
        face = faces[i];
      for (double da : angles)
        for (int j = 0; j < jitters; ++j) {
          const double scale = var.scaleLo + var.scaleSpan * u(rng);
          const double dx = var.shift * (2 * u(rng) - 1), dy = var.shift * (2 * u(rng) - 1);
          // The whole 25 x 25 crop is the window; positive angles turn the face
          // counter-clockwise on screen.
          cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(12.0f, 12.0f), baseAngle + da, scale * 20.0 / 25.0);
          M.at<double>(0, 2) += 9.5 - 12.0 + dx;
          M.at<double>(1, 2) += 9.5 - 12.0 + dy;
          cv::Mat win;
          if (var.context.empty())
            cv::warpAffine(face, win, M, cv::Size(kWindow, kWindow), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
          else
            win = in_context(face, M, var.context, rng);
          const double sigma = 0.8 * u(rng);
          if (sigma > 0.3) cv::GaussianBlur(win, win, cv::Size(3, 3), sigma);
          const double gain = var.gainLo + var.gainSpan * u(rng), bias = 2 * var.bias * u(rng) - var.bias,
                       gamma = 0.8 + 0.45 * u(rng);
          const double noise = 4 * u(rng);
          std::normal_distribution<double> nz(0.0, 1.0);
          for (int k = 0; k < kWindow * kWindow; ++k) {
            double v = std::pow(win.data[k] / 255.0, gamma) * 255.0;
            v = (v - 128) * gain + 128 + bias + noise * nz(rng);
            win.data[k] = cv::saturate_cast<uint8_t>(v);
          }
          Sample s;
          if (sample_of(win, pass.get(), lv, &s)) out.push_back(s);
        }
    }
  return out;
}

struct NegImage {
  cv::Mat grey;
  double top = 0;  // its pyramid's first scale; 0: the training's
};

// Windows of every pyramid level (factor 1.2) of the images that pass the stages so far,
// at most `cap` of them, chosen deterministically.
std::vector<Sample> bootstrap(const std::vector<NegImage>& images, const std::vector<Stage>& stages, size_t cap,
                              int threads, uint32_t seed, size_t* passed, size_t* scanned, double pyrStep = 1.2,
                              double top = 1.5) {
  const int nt = std::max(1, threads);
  std::vector<std::unique_ptr<Cascade>> cs;
  for (int t = 0; t < nt; ++t) cs.emplace_back(new Cascade(stages));
  std::vector<std::vector<Sample>> keep(nt);
  std::vector<size_t> seen(nt, 0), looked(nt, 0);
  const int step = stages.empty() ? 3 : 1;
  auto work = [&](int t) {
    std::mt19937 rng(seed * 131 + t);
    std::unique_ptr<Level> lv(new Level);
    // Every image, then its mirror image, from 1.5 times its size down to the window.
    for (size_t j = t; j < 2 * images.size(); j += nt) {
      const size_t i = j % images.size();
      cv::Mat img;
      const double first = images[i].top > 0 ? images[i].top : top;
      cv::resize(images[i].grey, img, cv::Size(), first, first, cv::INTER_LINEAR);
      if (j >= images.size()) cv::flip(img, img, 1);
      for (int lvl = 0; img.cols >= kWindow && img.rows >= kWindow; ++lvl) {
        for (int ty = 0; ty + kWindow <= img.rows; ty += 480 - kWindow)
          for (int tx = 0; tx + kWindow <= img.cols; tx += 500 - kWindow) {
            const int w = std::min(500, img.cols - tx), h = std::min(480, img.rows - ty);
            if (w < kWindow || h < kWindow) continue;
            cv::Mat tile = img(cv::Rect(tx, ty, w, h)).clone();
            lv->build(tile.data, static_cast<int>(tile.step), w, h);
            looked[t] += static_cast<size_t>((w - kWindow) / step + 1) * ((h - kWindow) / step + 1);
            scan_level(*lv, cs[t]->get(), step, [&](int x, int y, int32_t iv) {
              ++seen[t];
              // Reservoir sampling per thread.
              if (keep[t].size() < cap) {
                keep[t].emplace_back();
                lv->extract(x, y, iv, &keep[t].back());
              } else {
                std::uniform_int_distribution<size_t> d(0, seen[t] - 1);
                const size_t r = d(rng);
                if (r < cap) lv->extract(x, y, iv, &keep[t][r]);
              }
            });
          }
        cv::Mat next;
        cv::resize(img, next, cv::Size(static_cast<int>(img.cols / pyrStep), static_cast<int>(img.rows / pyrStep)), 0, 0,
                   cv::INTER_AREA);
        img = next;
      }
    }
  };
  std::vector<std::thread> th;
  for (int t = 1; t < nt; ++t) th.emplace_back(work, t);
  work(0);
  for (auto& x : th) x.join();
  *passed = 0;
  *scanned = 0;
  for (int t = 0; t < nt; ++t) {
    *passed += seen[t];
    *scanned += looked[t];
  }
  // Each thread's share in proportion to what it saw.
  std::vector<Sample> out;
  for (int t = 0; t < nt; ++t) {
    const size_t want = *passed ? (cap * seen[t] + *passed - 1) / *passed : 0;
    for (size_t k = 0; k < keep[t].size() && k < want; ++k) out.push_back(keep[t][k]);
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}


std::map<std::string, std::string> parse(int argc, char** argv, int from) {
  std::map<std::string, std::string> a;
  for (int i = from; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  return a;
}

std::string get(const std::map<std::string, std::string>& a, const std::string& k, const std::string& d) {
  auto it = a.find(k);
  return it == a.end() ? d : it->second;
}

// Comma-separated numbers.
std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

std::vector<double> real_list(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atof(item.c_str()));
  return out;
}

// An optional LO,HI option strictly above min and below max (LO <= HI): false, with the
// refusal printed, when it is there but out of range; the values are left alone without it.
bool range_option(const std::map<std::string, std::string>& a, const char* name, double min, double max,
                  double* lo, double* span) {
  if (!a.count(name)) return true;
  const std::vector<double> r = real_list(a.at(name));
  if (r.size() != 2 || !(r[0] > min && r[1] >= r[0] && r[1] < max)) {
    std::fprintf(stderr, "facetrain: %s takes LO,HI between %g and %g\n", name, min, max);
    return false;
  }
  *lo = r[0];
  *span = r[1] - r[0];
  return true;
}

int train(const std::map<std::string, std::string>& a) {
  const std::string view = get(a, "--view", "frontal");
  const bool roll = view == "roll30";
  const int stages = std::atoi(get(a, "--stages", roll ? "15" : "16").c_str());
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(get(a, "--seed", "1").c_str(), nullptr, 10));
  Options o;
  o.threads = std::atoi(get(a, "--threads", "8").c_str());
  o.pool = std::atoi(get(a, "--pool", "2000").c_str());
  const size_t negCap = std::strtoul(get(a, "--negatives", "8000").c_str(), nullptr, 10);
  const int jitters = std::atoi(get(a, "--jitters", "6").c_str());
  // The negatives' pyramid: its first level's scale and the step between levels.
  const double pyrTop = std::atof(get(a, "--pyramid-top", "1.5").c_str());
  const double pyrStep = std::atof(get(a, "--pyramid-step", "1.2").c_str());
  const std::string out = get(a, "--out", "");
  // Stricter stages reject the face-like texture before the deep stages run on it.
  if (a.count("--fp-goals")) o.fpGoals = real_list(a.at("--fp-goals"));
  if (a.count("--hit-keeps")) o.hitKeeps = real_list(a.at("--hit-keeps"));
  for (double k : o.hitKeeps)
    if (!(k > 0.5 && k < 1.0)) {
      std::fprintf(stderr, "facetrain: --hit-keeps takes shares between 0.5 and 1\n");
      return 2;
    }
  if (a.count("--caps")) o.caps = int_list(a.at("--caps"));
  for (double g : o.fpGoals)
    if (!(g > 0.0 && g < 1.0)) {
      std::fprintf(stderr, "facetrain: --fp-goals takes rates between 0 and 1\n");
      return 2;
    }
  if (o.caps.empty()) {
    std::fprintf(stderr, "facetrain: --caps is empty\n");
    return 2;
  }
  for (int c : o.caps)
    if (c < 1 || c > 1000) {
      std::fprintf(stderr, "facetrain: --caps takes sizes of 1-1000 weak classifiers\n");
      return 2;
    }
  std::vector<cv::Mat> faces;
  if (out.empty() || !load_lfw(get(a, "--lfw", kLfw), &faces)) {
    std::fprintf(stderr, "facetrain: no output or no LFW subset\n");
    return 2;
  }
  Variation var;
  if (a.count("--angles")) var.angles = real_list(a.at("--angles"));
  if (!range_option(a, "--scales", 0.5, 2.0, &var.scaleLo, &var.scaleSpan) ||
      !range_option(a, "--gains", 0.1, 4.0, &var.gainLo, &var.gainSpan))
    return 2;
  if (a.count("--shift")) var.shift = std::atof(a.at("--shift").c_str());
  if (a.count("--bias")) var.bias = std::atof(a.at("--bias").c_str());
  if (var.angles.empty() || !(var.shift >= 0 && var.shift <= 4) || !(var.bias >= 0 && var.bias <= 100)) {
    std::fprintf(stderr, "facetrain: --angles is empty, or --shift is outside 0-4 px or --bias outside 0-100\n");
    return 2;
  }
  const std::string negList = get(a, "--neg-list", "tools/facetrain/negatives-train.txt");
  const std::vector<std::string> negPaths = read_list(negList);
  // Context and hard pictures come from the training negatives only.
  auto listed = [&](const std::string& p) { return std::find(negPaths.begin(), negPaths.end(), p) != negPaths.end(); };
  // A training picture in grey, its finest level at most 1280 wide (wallpapers are large);
  // empty when it cannot be read.
  auto picture = [](const std::string& p) {
    cv::Mat g = cv::imread(p, cv::IMREAD_GRAYSCALE);
    if (g.cols > 1280) cv::resize(g, g, cv::Size(1280, g.rows * 1280 / g.cols), 0, 0, cv::INTER_AREA);
    return g;
  };
  if (a.count("--context-list"))
    for (const std::string& p : read_list(a.at("--context-list"))) {
      cv::Mat g = listed(p) ? picture(p) : cv::Mat();
      if (g.empty()) {
        std::fprintf(stderr, "facetrain: context picture %s is not a readable training negative\n", p.c_str());
        return 2;
      }
      var.context.push_back(g);
    }
  const int turns = std::max(0, std::min(3, std::atoi(get(a, "--turns", "0").c_str())));
  std::vector<NegImage> negs;
  for (const std::string& p : negPaths) {
    cv::Mat g = picture(p);
    if (g.empty()) {
      std::fprintf(stderr, "facetrain: cannot read %s\n", p.c_str());
      return 2;
    }
    negs.push_back({g, 0});
    // Turned copies: the same picture gives windows of new structure, still without a face.
    static const cv::RotateFlags kTurn[3] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
    for (int t = 0; t < turns; ++t) {
      cv::Mat r;
      cv::rotate(g, r, kTurn[t]);
      negs.push_back({r, 0});
    }
  }
  // Hard pictures (textured ones) once more from other first scales of their pyramid, so
  // their texture is sampled at other sizes and grid phases too.
  if (a.count("--hard-list")) {
    const std::vector<double> tops = real_list(get(a, "--hard-tops", "1.25,1.1"));
    for (const std::string& p : read_list(a.at("--hard-list"))) {
      cv::Mat g = listed(p) ? picture(p) : cv::Mat();
      if (g.empty()) {
        std::fprintf(stderr, "facetrain: hard picture %s is not a readable training negative\n", p.c_str());
        return 2;
      }
      for (double t : tops)
        if (t > 0.2 && t < 4.0) negs.push_back({g, t});
    }
  }
  // Pixel noise, which no photograph has: uniform grey, and black or white, i.i.d. per pixel.
  const int noise = std::atoi(get(a, "--noise-images", "4").c_str());
  for (int i = 0; i < noise; ++i) {
    std::mt19937 nr(seed * 7919 + i);
    cv::Mat g(480, 640, CV_8U);
    for (int k = 0; k < g.rows * g.cols; ++k) g.data[k] = static_cast<uint8_t>(i % 2 ? (nr() & 1) * 255 : nr() & 255);
    negs.push_back({g, 0});
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Sample> pos = positives(faces, 0, 69, roll ? 30.0 : 0.0, jitters, seed, var);
  std::printf("view %s: %zu positives from faces 0-69, %zu negative images, seed %u, pool %d, threads %d\n",
              view.c_str(), pos.size(), negs.size(), seed, o.pool, o.threads);
  std::mt19937 rng(seed + 17);
  std::vector<Stage> done;
  std::vector<const Sample*> live;
  for (const Sample& s : pos) live.push_back(&s);
  for (int k = 0; k < stages; ++k) {
    size_t passed = 0, scanned = 0;
    std::vector<Sample> neg = bootstrap(negs, done, negCap, o.threads, seed + 1000 * k, &passed, &scanned, pyrStep, pyrTop);
    if (neg.size() < 100) {
      std::printf("stage %d: only %zu negatives pass; stopping\n", k, neg.size());
      break;
    }
    std::vector<const Sample*> np;
    for (const Sample& s : neg) np.push_back(&s);
    StageReport r;
    Stage st = train_stage(live, np, k, o, rng, &r, done.empty() ? 0 : static_cast<int>(done.back().weak.size()));
    done.push_back(st);
    std::vector<const Sample*> next;
    for (const Sample* s : live)
      if (stage_passes(st, *s)) next.push_back(s);
    live.swap(next);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stage %2d: %3d weak, hit %.4f, fp %.4f, positives left %zu, windows passing before %.3g of %.3g (%.2e), %.0f s\n",
                k, r.weak, r.hit, r.fp, live.size(), double(passed), double(scanned),
                scanned ? double(passed) / scanned : 0.0, secs);
    std::fflush(stdout);
  }
  // The engine drops the frontal table's last stage: append one that passes all.
  if (!roll) done.push_back(pass_all_stage());
  std::vector<uint8_t> bytes = table_bytes(done, 0);
  const uint32_t crc = crc32(bytes.data() + 4, bytes.size() - 4);
  bytes = table_bytes(done, crc);
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("wrote %s: %zu stages, %zu bytes, crc %08x\n", out.c_str(), done.size(), bytes.size(), crc);
  return f ? 0 : 1;
}

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void emit_array(std::ostream& o, const char* name, const std::vector<uint8_t>& b) {
  o << "alignas(4) const uint8_t " << name << "[" << b.size() << "] = {";
  for (size_t i = 0; i < b.size(); ++i) o << (i % 24 == 0 ? "\n    " : " ") << int(b[i]) << ",";
  o << "\n};\n\n";
}

int emit(const std::map<std::string, std::string>& a) {
  const std::vector<uint8_t> fr = read_file(get(a, "--frontal", "")), ro = read_file(get(a, "--roll30", ""));
  if (fr.size() < 16 || ro.size() < 16) return 2;
  const std::vector<uint8_t> rm = mirror_of(ro);
  if (rm.empty()) return 2;
  const std::string note = get(a, "--note", "");
  std::ofstream c(get(a, "--out-cpp", "")), h(get(a, "--out-h", ""));
  const char* head =
      "// Generated by tools/facetrain (see tools/README.md for the command, seeds and data\n"
      "// lists that regenerate it byte for byte); do not edit.\n";
  h << head << note << "#ifndef FD_SCAN_TABLES_H\n#define FD_SCAN_TABLES_H\n\n#include <stdint.h>\n\n"
    << "enum {\n  kFdFrontalScanBytes = " << fr.size() << ",\n  kFdRoll30ScanBytes = " << ro.size()
    << ",\n  kFdRolln30ScanBytes = " << rm.size() << "\n};\n\n#endif\n";
  c << head << note << "// The trained frontal and roll +30 scan tables and the roll -30 mirror.\n#include <stdint.h>\n\n"
    << "#include \"fd_scan_tables.h\"\n#include \"lumi_face.h\"\n\nextern \"C\" {\n\n";
  emit_array(c, "nfSmallFaceSparseModelTable_P365", fr);
  emit_array(c, "nfFaceSparseModelTableRoll30", ro);
  emit_array(c, "nfFaceSparseModelTableRolln30", rm);
  c << "}  // extern \"C\"\n";
  return c && h ? 0 : 1;
}

}  // namespace

// ---- measurement through the public detector ----

// A verification table that passes every window with contrast: one stage, one stump whose
// every bin scores 1000 against threshold 0.
std::vector<uint8_t> pass_all_haar() {
  std::vector<uint8_t> b;
  put_word(b, 0);
  put_word(b, 1);
  put_word(b, kWindow);
  put_word(b, kWindow);
  put_word(b, 1);
  put_word(b, 1);
  for (int k = 1; k < 11; ++k) put_word(b, 0);
  put_word(b, 0);
  const uint8_t rects[8] = {1, 1, 18, 18, 1, 1, 9, 18};
  b.insert(b.end(), rects, rects + 8);
  put_word(b, 0);
  put_word(b, 8192);
  for (int i = 0; i < 48; ++i) {
    b.push_back(1000 & 255);
    b.push_back(1000 >> 8);
  }
  return b;
}

struct Frame {
  int w, h;
  std::vector<uint8_t> y, vu;
  ImageMatrix m;
  void wrap() {
    std::memset(&m, 0, sizeof(m));
    m.format = PIXFMT_NV21;
    m.width = w;
    m.height = h;
    m.plane[0] = y.data();
    m.plane[1] = vu.data();
    m.pitch[0] = m.pitch[1] = w;
  }
};

// NV21 of a colour image (even sizes).
Frame nv21_of(const cv::Mat& bgr) {
  Frame f;
  f.w = bgr.cols & ~1;
  f.h = bgr.rows & ~1;
  cv::Mat yuv;
  cv::cvtColor(bgr(cv::Rect(0, 0, f.w, f.h)), yuv, cv::COLOR_BGR2YUV_I420);
  f.y.assign(yuv.data, yuv.data + f.w * f.h);
  f.vu.resize(static_cast<size_t>(f.w) * f.h / 2);
  const uint8_t* U = yuv.data + f.w * f.h;
  const uint8_t* V = U + f.w * f.h / 4;
  for (int i = 0; i < f.w * f.h / 4; ++i) {
    f.vu[2 * i] = V[i];
    f.vu[2 * i + 1] = U[i];
  }
  f.wrap();
  return f;
}

struct Box {
  int l, t, r, b;
};

bool matches(const Box& f, int x, int y, int side) {
  const double l = std::max<double>(f.l, x), t = std::max<double>(f.t, y);
  const double r = std::min<double>(f.r + 1, x + side), b = std::min<double>(f.b + 1, y + side);
  const double in = (r > l && b > t) ? (r - l) * (b - t) : 0.0;
  const double fa = double(f.r + 1 - f.l) * (f.b + 1 - f.t);
  if (in / (fa + double(side) * side - in) >= 0.4) return true;
  const double cx = (f.l + f.r + 1) / 2.0, cy = (f.t + f.b + 1) / 2.0, ratio = double(f.r + 1 - f.l) / side;
  return cx >= x && cx < x + side && cy >= y && cy < y + side && ratio >= 0.6 && ratio <= 1.7;
}

std::vector<Box> detect(MemHandle mem, int mode, Frame& f) {
  void* h = nullptr;
  std::vector<Box> out;
  if (NFD_InitialFaceEngine(mem, &h, mode, 24, 8) != 0) return out;
  std::vector<int32_t> rects(4 * 8), codes(8);
  FaceResult r;
  r.pRects = rects.data();
  r.pCodes = codes.data();
  r.nCount = 0;
  f.wrap();
  if (NFD_StillImageFaceDetection(mem, h, &f.m, &r, 0, 0, 0, 0) == 0)
    for (int i = 0; i < r.nCount; ++i) out.push_back({rects[4 * i], rects[4 * i + 1], rects[4 * i + 2], rects[4 * i + 3]});
  NFD_UninitialFaceEngine(mem, h);
  return out;
}

// The detector's tables for a run: the given scan tables (the built-in ones where none is
// given) and, with bypass, verification tables that pass every window.
struct Installed {
  std::vector<uint8_t> fr, ro, rm, pass = pass_all_haar();
  void install(bool bypass) {
    FaceModelTableSet set;
    NFD_TestSetModelTables(nullptr);
    NFD_TestGetModelTables(&set);
    if (!fr.empty()) set.table[5] = FaceModelTable{fr.data(), static_cast<int32_t>(fr.size())};
    if (!ro.empty()) {
      rm = mirror_of(ro);
      set.table[8] = FaceModelTable{ro.data(), static_cast<int32_t>(ro.size())};
      set.table[9] = FaceModelTable{rm.data(), static_cast<int32_t>(rm.size())};
    }
    if (bypass)
      for (int k : {0, 3, 4}) set.table[k] = FaceModelTable{pass.data(), static_cast<int32_t>(pass.size())};
    NFD_TestSetModelTables(&set);
  }
};

std::vector<cv::Mat> load_backs(const std::string& list) {
  std::vector<cv::Mat> backs;
  for (const std::string& p : read_list(list)) {
    cv::Mat c = cv::imread(p, cv::IMREAD_COLOR);
    if (c.empty()) continue;
    cv::resize(c, c, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    backs.push_back(c);
  }
  return backs;
}

// A frame to detect in: a face-free image, or one with a composited face square.
struct Scene {
  Frame f;
  int x = 0, y = 0, side = 0;  // side 0: no face
};

// The face-free images (unless asked not to), then faces [lo, hi) composited into them five
// times each (side 48-160, feathered edges, skin chroma in the face), turned counter-clockwise
// by the angles in turn.
std::vector<Scene> make_scenes(const std::vector<cv::Mat>& faces, int lo, int hi, const std::vector<cv::Mat>& backs,
                               const std::vector<double>& angles, uint32_t seed, bool bare = true) {
  std::vector<Scene> out;
  if (bare)
    for (const cv::Mat& b : backs) out.push_back(Scene{nv21_of(b)});
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = lo; i < hi; ++i)
    for (int k = 0; k < 5; ++k) {
      const int side = 48 + static_cast<int>(u(rng) * 113);
      const int x = static_cast<int>(u(rng) * (640 - side)), y = static_cast<int>(u(rng) * (480 - side));
      cv::Mat face;
      cv::resize(faces[i], face, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
      const double angle = angles[k % angles.size()];
      if (angle != 0) {
        cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(side / 2.0f, side / 2.0f), angle, 1.0);
        cv::warpAffine(face, face, M, face.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
      }
      Frame f = nv21_of(backs[(i * 5 + k) % backs.size()]);
      const int feather = std::max(2, side / 16);
      for (int v = 0; v < side; ++v)
        for (int q = 0; q < side; ++q) {
          const int d = std::min(std::min(v, q), std::min(side - 1 - v, side - 1 - q));
          const double al = std::min(1.0, (d + 0.5) / feather);
          uint8_t& py = f.y[static_cast<size_t>(y + v) * f.w + x + q];
          py = cv::saturate_cast<uint8_t>(al * face.at<uint8_t>(v, q) + (1 - al) * py);
          if (((y + v) & 1) == 0 && ((x + q) & 1) == 0) {
            uint8_t* c = &f.vu[static_cast<size_t>((y + v) / 2) * f.w + ((x + q) & ~1)];
            c[0] = 150;
            c[1] = 110;
          }
        }
      out.push_back(Scene{std::move(f), x, y, side});
    }
  return out;
}

struct Score {
  uint64_t found = 0, total = 0, extra = 0, fp = 0;
  double mp = 0, sceneMp = 0, secs = 0;
  // CPU time of the detections over every frame, the face-free ones too: what the tables cost.
  double cpu = 0;
  uint64_t frames = 0;
  // Every box that is not a face, over every pixel scanned.
  double fp_per_mp() const { return (fp + extra) / (mp + sceneMp); }
};

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Counts the boxes of detect(frame) against the scenes.
template <class Detect>
Score score_scenes(std::vector<Scene>& scenes, Detect detect_in) {
  Score sc;
  for (Scene& s : scenes) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    const std::vector<Box> got = detect_in(s.f);
    sc.cpu += thread_cpu() - c0;
    ++sc.frames;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s.side == 0) {
      sc.fp += got.size();
      sc.mp += s.f.w * s.f.h / 1e6;
      continue;
    }
    bool hit = false;
    for (const Box& g : got) {
      if (matches(g, s.x, s.y, s.side))
        hit = true;
      else
        ++sc.extra;
    }
    sc.found += hit;
    ++sc.total;
    sc.sceneMp += s.f.w * s.f.h / 1e6;
    sc.secs += secs;
  }
  return sc;
}

int measure(const std::map<std::string, std::string>& a) {
  std::vector<cv::Mat> faces;
  if (!load_lfw(get(a, "--lfw", kLfw), &faces)) return 2;
  const int mode = std::atoi(get(a, "--mode", "8").c_str());
  const bool bypass = get(a, "--verify", "bypass") == "bypass";
  Installed t;
  t.fr = read_file(get(a, "--frontal", ""));
  t.ro = read_file(get(a, "--roll30", ""));
  t.install(bypass);
  std::vector<uint8_t> block(64u << 20);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  const std::vector<cv::Mat> backs = load_backs(get(a, "--back-list", "tools/facetrain/negatives-test.txt"));
  if (backs.empty()) return 2;
  const double angle = std::atof(get(a, "--angle", "0").c_str());
  std::vector<Scene> scenes = make_scenes(faces, 70, 100, backs, {angle},
                                          static_cast<uint32_t>(std::strtoul(get(a, "--seed", "5").c_str(), nullptr, 10)));
  const Score s = score_scenes(scenes, [&](Frame& f) { return detect(mem, mode, f); });
  NFD_TestSetModelTables(nullptr);
  MMemMgrDestroy(mem);
  std::printf("mode %d, verification %s, angle %.0f: held-out faces found %llu of %llu (%.3f); other boxes in those scenes %llu;"
              " face-free images: %llu boxes over %.2f MP (%.2f per MP); mean detection %.1f ms\n",
              mode, bypass ? "bypassed" : "as shipped", angle, static_cast<unsigned long long>(s.found),
              static_cast<unsigned long long>(s.total), double(s.found) / s.total, static_cast<unsigned long long>(s.extra),
              static_cast<unsigned long long>(s.fp), s.mp, s.fp / s.mp, 1000 * s.secs / s.total);
  return 0;
}

// Picks how far to raise the thresholds of the later stages of the trained tables, on data
// kept apart from the test lists: the training faces composited into the face-free images of
// the validation list, upright and turned 30 degrees either way, scanned as the engine runs
// (built-in verification tables). The frontal and the roll table get raises of their own,
// since the roll views have no verification of their own (their tables reject every window),
// so what the roll scan lets through is what the engine reports. Of the grid of (first raised stage, frontal raise, roll raise), the point that
// finds the most faces while its boxes that are not faces stay at or under the target per
// megapixel (by default the rate of OpenCV's frontal cascade on the same frames); on a tie the
// smaller raises, then the later first stage. Grid points run in parallel child processes.
int calibrate(const std::map<std::string, std::string>& a) {
  std::vector<cv::Mat> faces;
  if (!load_lfw(get(a, "--lfw", kLfw), &faces)) return 2;
  const int mode = std::atoi(get(a, "--mode", "8").c_str());
  const std::vector<uint8_t> fr = read_file(get(a, "--frontal", "")), ro = read_file(get(a, "--roll30", ""));
  const std::string outF = get(a, "--out-frontal", ""), outR = get(a, "--out-roll30", "");
  const std::vector<int> firsts = int_list(get(a, "--firsts", "5,10,15"));
  const std::vector<int> frRaises = int_list(get(a, "--frontal-raises", "0,500,1000,1500,2000,2500,3000,3500,4000"));
  const std::vector<int> roRaises = int_list(get(a, "--roll-raises", "0,1000,2000,3000,4000,6000"));
  const int jobs = std::max(1, std::atoi(get(a, "--jobs", "8").c_str()));
  const std::vector<cv::Mat> backs = load_backs(get(a, "--val-list", "tools/facetrain/negatives-val.txt"));
  if (fr.size() < 16 || ro.size() < 16 || outF.empty() || outR.empty() || backs.empty()) return 2;
  // Upright faces, and as many turned 30 degrees either way (what the roll views are for).
  std::vector<Scene> scenes = make_scenes(faces, 0, 70, backs, {0.0}, 11);
  for (Scene& s : make_scenes(faces, 0, 70, backs, {30.0, -30.0}, 12, false)) scenes.push_back(std::move(s));
  double target = 0;
  const std::string t = get(a, "--fp-target", "opencv");
  if (t == "opencv") {
    cv::CascadeClassifier cc;
    if (!cc.load(get(a, "--cascade", kCascade))) {
      std::fprintf(stderr, "facetrain: cannot read the OpenCV cascade\n");
      return 2;
    }
    const Score o = score_scenes(scenes, [&](Frame& f) {
      std::vector<cv::Rect> r;
      cc.detectMultiScale(cv::Mat(f.h, f.w, CV_8U, f.y.data()), r, 1.2, 3, 0, cv::Size(27, 27));
      std::vector<Box> b;
      for (const cv::Rect& q : r) b.push_back({q.x, q.y, q.x + q.width - 1, q.y + q.height - 1});
      return b;
    });
    target = o.fp_per_mp();
    std::printf("OpenCV on the same frames: training faces found %llu of %llu, %llu + %llu boxes not faces (%.3f per MP)\n",
                static_cast<unsigned long long>(o.found), static_cast<unsigned long long>(o.total),
                static_cast<unsigned long long>(o.fp), static_cast<unsigned long long>(o.extra), target);
  } else {
    target = std::atof(t.c_str());
  }
  int32_t frStages, roStages;
  std::memcpy(&frStages, fr.data() + 4, 4);
  std::memcpy(&roStages, ro.data() + 4, 4);
  // The frontal table's last stage passes everything and the engine drops it.
  auto shifted = [&](int first, int32_t dF, int32_t dR, Installed* in) {
    in->fr = fr;
    in->ro = ro;
    return shift_stage_thresholds(in->fr, first, frStages - 1, dF) && shift_stage_thresholds(in->ro, first, roStages, dR);
  };
  struct Point {
    int first, dF, dR;
    Score s;
    bool ok = false;
  };
  std::vector<Point> grid;
  for (int first : firsts)
    for (int dF : frRaises)
      for (int dR : roRaises) grid.push_back(Point{first, dF, dR, {}});
  // Each point in a child of its own: the detector's table seam is process-wide.
  std::map<pid_t, std::pair<size_t, int>> running;  // pid -> point, read end
  auto reap = [&]() {
    int status = 0;
    const pid_t pid = wait(&status);
    auto it = running.find(pid);
    if (it == running.end()) return;
    Point& p = grid[it->second.first];
    p.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           read(it->second.second, &p.s, sizeof(p.s)) == static_cast<ssize_t>(sizeof(p.s));
    close(it->second.second);
    running.erase(it);
    std::printf("first %d frontal +%d roll +%d: %s training faces found %llu of %llu, %llu + %llu boxes not faces (%.3f per MP),"
                " %.1f ms CPU per frame\n",
                p.first, p.dF, p.dR, p.ok ? "" : "FAILED", static_cast<unsigned long long>(p.s.found),
                static_cast<unsigned long long>(p.s.total), static_cast<unsigned long long>(p.s.fp),
                static_cast<unsigned long long>(p.s.extra), p.s.fp_per_mp(), p.s.frames ? 1000 * p.s.cpu / p.s.frames : 0.0);
    std::fflush(stdout);
  };
  std::fflush(stdout);
  for (size_t i = 0; i < grid.size(); ++i) {
    while (running.size() >= static_cast<size_t>(jobs)) reap();
    int fd[2];
    if (pipe(fd) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(fd[0]);
      Installed in;
      if (!shifted(grid[i].first, grid[i].dF, grid[i].dR, &in)) _exit(1);
      in.install(false);
      std::vector<uint8_t> block(64u << 20);
      MemHandle mem = MMemMgrCreate(block.data(), block.size());
      const Score s = score_scenes(scenes, [&](Frame& f) { return detect(mem, mode, f); });
      const bool sent = write(fd[1], &s, sizeof(s)) == static_cast<ssize_t>(sizeof(s));
      _exit(sent ? 0 : 1);
    }
    close(fd[1]);
    running[pid] = {i, fd[0]};
  }
  while (!running.empty()) reap();
  const Point* best = nullptr;
  for (const Point& p : grid) {
    if (!p.ok) return 1;
    if (p.s.fp_per_mp() > target) continue;
    if (!best || p.s.found > best->s.found ||
        (p.s.found == best->s.found && (p.dF + p.dR < best->dF + best->dR ||
                                        (p.dF + p.dR == best->dF + best->dR && p.first > best->first))))
      best = &p;
  }
  if (!best) {
    std::fprintf(stderr, "facetrain: no grid point meets %.3f per MP\n", target);
    return 1;
  }
  Installed in;
  if (!shifted(best->first, best->dF, best->dR, &in)) return 1;
  std::printf("chosen: stages from %d raised by %d (frontal) and %d (roll); faces found %llu of %llu, %.3f per MP (target %.3f)\n",
              best->first, best->dF, best->dR, static_cast<unsigned long long>(best->s.found),
              static_cast<unsigned long long>(best->s.total), best->s.fp_per_mp(), target);
  std::ofstream f(outF, std::ios::binary), r(outR, std::ios::binary);
  f.write(reinterpret_cast<const char*>(in.fr.data()), static_cast<std::streamsize>(in.fr.size()));
  r.write(reinterpret_cast<const char*>(in.ro.data()), static_cast<std::streamsize>(in.ro.size()));
  return f && r ? 0 : 1;
}

// Puts the first stages of one trained table (say, strict early stages) in front of the stages
// of another from --tail-from on, for each view; the frontal head's pass-all stage is left out.
int join(const std::map<std::string, std::string>& a) {
  const int n = std::atoi(get(a, "--head-stages", "0").c_str());
  const int from = std::atoi(get(a, "--tail-from", "0").c_str());
  const char* views[2][4] = {{"--frontal-head", "--frontal-tail", "--out-frontal", "frontal"},
                             {"--roll30-head", "--roll30-tail", "--out-roll30", "roll30"}};
  for (const auto& v : views) {
    const std::vector<uint8_t> joined = join_tables(read_file(get(a, v[0], "")), n, read_file(get(a, v[1], "")), from);
    const std::string out = get(a, v[2], "");
    if (joined.empty() || out.empty()) {
      std::fprintf(stderr, "facetrain: cannot join the %s tables\n", v[3]);
      return 2;
    }
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(joined.data()), static_cast<std::streamsize>(joined.size()));
    if (!f) return 1;
    int32_t stages;
    std::memcpy(&stages, joined.data() + 4, 4);
    std::printf("wrote %s: %d stages, %zu bytes\n", out.c_str(), stages, joined.size());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: facetrain train|measure|calibrate|join|emit ...\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const auto a = parse(argc, argv, 2);
  if (cmd == "train") return train(a);
  if (cmd == "emit") return emit(a);
  if (cmd == "measure") return measure(a);
  if (cmd == "calibrate") return calibrate(a);
  if (cmd == "join") return join(a);
  std::fprintf(stderr, "facetrain: unknown command %s\n", cmd.c_str());
  return 2;
}
