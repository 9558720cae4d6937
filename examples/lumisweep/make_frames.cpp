// Test frames for lumisweep's CTests, cut from a photo, and the files its bad-input cases need.
//   make_frames crops PHOTO DIR N OVERLAP [reverse]   640x480 crops, OVERLAP (0..1) with each neighbour
//   make_frames turn PHOTO DIR N HFOV STEP [reverse]  640x480 views of a camera turning STEP degrees
//                                                     ("portrait" in place of reverse: 480x640; WxH: that size)
//                                                     (the photo as seen by one wider camera: K R K^-1)
//   make_frames huge-png FILE                         a PNG whose header claims 100000x100000
//   make_frames huge-jpeg FILE                        a 633-byte JPEG whose header claims 65000x65000
//   make_frames truncate IN OUT BYTES                 the first BYTES bytes of IN
//   make_frames exif IN OUT F35                       IN with an EXIF block giving a 35 mm focal length F35
//   make_frames gyro FILE N STEP                      the gyroscope trace of N frames at 30 a second turning
//                                                     STEP degrees a frame to the right (rad/s about x)
//   make_frames measure CMD...                        runs CMD; prints its exit code, peak memory and time
// The frame commands print "expected width W": the panorama's width on the cylinder of radius f.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image_io.h"

#ifdef LUMISWEEP_HAVE_EXIF
#include <libexif/exif-data.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
int kW = 640, kH = 480;  // frame size; "portrait" after the frame arguments turns it

void Sample(const cli::Rgb& src, double x, double y, uint8_t* out) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  if (x0 < 0 || y0 < 0 || x0 + 1 >= src.width || y0 + 1 >= src.height) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const double a = x - x0, b = y - y0;
  for (int k = 0; k < 3; ++k) {
    const double top = src.at(x0, y0)[k] * (1 - a) + src.at(x0 + 1, y0)[k] * a;
    const double bottom = src.at(x0, y0 + 1)[k] * (1 - a) + src.at(x0 + 1, y0 + 1)[k] * a;
    out[k] = static_cast<uint8_t>(top * (1 - b) + bottom * b + 0.5);
  }
}

std::string FrameName(const std::string& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%02d.jpg", i + 1);
  return dir + name;
}

bool Write(const std::string& path, const cli::Rgb& img) {
  std::string error;
  if (cli::WriteJpeg(path, img, 95, &error)) return true;
  std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  return false;
}

int Crops(const cli::Rgb& photo, const std::string& dir, int n, double overlap, bool reverse) {
  const double step = kW * (1 - overlap);
  const double span = kW + step * (n - 1);
  // The photo scaled so that the crops fit inside it with a margin.
  const double s = std::min((photo.width - 8) / span, (photo.height - 8) / static_cast<double>(kH));
  const double x0 = (photo.width - span * s) / 2, y0 = (photo.height - kH * s) / 2;
  for (int i = 0; i < n; ++i) {
    cli::Rgb f;
    f.width = kW;
    f.height = kH;
    f.pixels.resize(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) Sample(photo, x0 + (i * step + x) * s, y0 + y * s, f.at(x, y));
    if (!Write(FrameName(dir, reverse ? n - 1 - i : i), f)) return 1;
  }
  std::printf("expected width %d\n", static_cast<int>(std::lround(span)));
  return 0;
}

int Turn(const cli::Rgb& photo, const std::string& dir, int n, double hfov, double stepDeg, bool reverse) {
  const double f = (kW / 2.0) / std::tan(hfov * kPi / 360);
  const double total = stepDeg * (n - 1) * kPi / 180;
  // The wider camera that took the photo: it sees every frame's corners with a little margin.
  const double halfFrame = std::atan(kW / (2 * f)), halfSpan = total / 2 + halfFrame;
  if (halfSpan * 180 / kPi > 80) {
    std::fprintf(stderr, "turn: %.0f degrees in all is too wide for one photo\n", 2 * halfSpan * 180 / kPi);
    return 2;
  }
  const double fp = std::min((photo.width / 2.0 - 4) / std::tan(halfSpan + 1 * kPi / 180),
                             (photo.height / 2.0 - 4) * std::cos(halfSpan) / (kH / 2.0 / f) / 1.02);
  const double pcx = photo.width / 2.0, pcy = photo.height / 2.0;
  for (int i = 0; i < n; ++i) {
    const double yaw = -total / 2 + i * stepDeg * kPi / 180;
    const double c = std::cos(yaw), s = std::sin(yaw);
    cli::Rgb img;
    img.width = kW;
    img.height = kH;
    img.pixels.resize(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // The frame's ray, turned by the yaw, met by the photo camera's image plane.
        const double u = x - (kW - 1) / 2.0, v = y - (kH - 1) / 2.0;
        const double X = c * u + s * f, Z = -s * u + c * f;
        Sample(photo, pcx - 0.5 + fp * X / Z, pcy - 0.5 + fp * v / Z, img.at(x, y));
      }
    if (!Write(FrameName(dir, reverse ? n - 1 - i : i), img)) return 1;
  }
  std::printf("expected width %d\n", static_cast<int>(std::lround(f * total + 2 * f * halfFrame)));
  return 0;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

uint32_t Crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void Be32(std::vector<uint8_t>* v, uint32_t x) {
  for (int k = 3; k >= 0; --k) v->push_back(static_cast<uint8_t>(x >> (8 * k)));
}

// A valid signature and header chunk (with its CRC) and a scrap of image data.
int HugePng(const std::string& path) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr = {'I', 'H', 'D', 'R'};
  Be32(&ihdr, 100000);
  Be32(&ihdr, 100000);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Be32(&b, 13);
  b.insert(b.end(), ihdr.begin(), ihdr.end());
  Be32(&b, Crc(ihdr.data(), ihdr.size()));
  std::vector<uint8_t> idat = {'I', 'D', 'A', 'T', 0x78, 0x9C, 0x63, 0x60, 0x00, 0x00};
  Be32(&b, static_cast<uint32_t>(idat.size() - 4));
  b.insert(b.end(), idat.begin(), idat.end());
  Be32(&b, Crc(idat.data(), idat.size()));
  return WriteBytes(path, b) ? 0 : 1;
}

// A real 16x16 JPEG whose frame header then claims 65000x65000, padded with a comment to 633 bytes.
int HugeJpeg(const std::string& path) {
  cli::Rgb small;
  small.width = small.height = 16;
  small.pixels.assign(16 * 16 * 3, 128);
  const std::string tmp = path + ".tmp";
  std::string error;
  if (!cli::WriteJpeg(tmp, small, 50, &error)) return 1;
  std::vector<uint8_t> b;
  FILE* f = std::fopen(tmp.c_str(), "rb");
  if (!f) return 1;
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  std::remove(tmp.c_str());
  for (size_t i = 2; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = b[i + 7] = 65000 >> 8;
      b[i + 6] = b[i + 8] = 65000 & 0xFF;
      break;
    }
  if (b.size() + 4 > 633) return 1;
  const size_t pad = 633 - b.size();  // a COM segment of that size right after SOI
  std::vector<uint8_t> com = {0xFF, 0xFE, static_cast<uint8_t>((pad - 2) >> 8), static_cast<uint8_t>((pad - 2) & 0xFF)};
  com.resize(pad, ' ');
  b.insert(b.begin() + 2, com.begin(), com.end());
  return WriteBytes(path, b) ? 0 : 1;
}

int Truncate(const std::string& in, const std::string& out, long bytes) {
  std::vector<uint8_t> b;
  FILE* f = std::fopen(in.c_str(), "rb");
  if (!f) return 1;
  for (int c; (c = std::fgetc(f)) != EOF && static_cast<long>(b.size()) < bytes;) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return WriteBytes(out, b) ? 0 : 1;
}

// The EXIF block goes in as an APP1 segment right after the start marker.
int AddExif(const std::string& in, const std::string& out, int f35) {
#ifdef LUMISWEEP_HAVE_EXIF
  std::vector<uint8_t> b;
  FILE* f = std::fopen(in.c_str(), "rb");
  if (!f) return 1;
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  ExifData* data = exif_data_new();
  exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(data->ifd[EXIF_IFD_EXIF], e);
  exif_entry_initialize(e, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM);
  exif_set_short(e->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(f35));
  exif_entry_unref(e);
  unsigned char* bytes = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data, &bytes, &size);
  exif_data_unref(data);
  if (!bytes || size + 2 > 65535 || b.size() < 2) return 1;
  const uint8_t head[] = {0xFF, 0xE1, static_cast<uint8_t>((size + 2) >> 8), static_cast<uint8_t>((size + 2) & 0xFF)};
  std::vector<uint8_t> app1(head, head + 4);
  app1.insert(app1.end(), bytes, bytes + size);
  free(bytes);
  b.insert(b.begin() + 2, app1.begin(), app1.end());
  return WriteBytes(out, b) ? 0 : 1;
#else
  (void)in;
  (void)out;
  (void)f35;
  std::printf("SKIPPED: no libexif\n");
  return 0;
#endif
}

// Three events a frame interval, the first frame's at rest; a turn to the right is a negative
// rate about the phone's x axis (held in landscape).
int Gyro(const std::string& path, int n, double stepDeg) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 1;
  constexpr int64_t kFrameNs = 33333333;
  const double rate = -stepDeg * kPi / 180 / (kFrameNs / 1e9);
  std::fprintf(f, "time_ns,wx,wy,wz\n");
  for (int k = 0; k <= 3 * (n - 1); ++k)
    std::fprintf(f, "%lld,%.6f,0,0\n", static_cast<long long>(1000000000 + k * (kFrameNs / 3)), k == 0 ? 0.0 : rate);
  return std::fclose(f) == 0 ? 0 : 1;
}

int Measure(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("exit %d peak_kb %ld seconds %.3f\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128,
              static_cast<long>(use.ru_maxrss), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the head of make_frames.cpp\n");
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "measure") return Measure(argv + 2);
  if (cmd == "huge-png") return HugePng(argv[2]);
  if (cmd == "huge-jpeg") return HugeJpeg(argv[2]);
  if (cmd == "gyro" && argc == 5) return Gyro(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  if (cmd == "exif" && argc == 5) return AddExif(argv[2], argv[3], std::atoi(argv[4]));
  if (cmd == "truncate" && argc == 5) return Truncate(argv[2], argv[3], std::atol(argv[4]));
  if ((cmd == "crops" && argc >= 6) || (cmd == "turn" && argc >= 7)) {
    cli::Rgb photo;
    std::string error;
    if (!cli::ReadImage(argv[2], &photo, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
      return 1;
    }
    const std::string dir = argv[3];
    const int n = std::atoi(argv[4]);
    if (cmd == "crops") return Crops(photo, dir, n, std::atof(argv[5]), argc > 6 && !std::strcmp(argv[6], "reverse"));
    if (argc > 7 && !std::strcmp(argv[7], "portrait")) std::swap(kW, kH);
    if (argc > 7 && std::sscanf(argv[7], "%dx%d", &kW, &kH) == 2 && (kW < 16 || kH < 16 || kW > 8192 || kH > 8192)) return 2;
    return Turn(photo, dir, n, std::atof(argv[5]), std::atof(argv[6]), argc > 7 && !std::strcmp(argv[7], "reverse"));
  }
  std::fprintf(stderr, "make_frames: unknown command or arguments\n");
  return 2;
}
