// Writes procedural faces as PGM images with their outline points and detector squares.
// Usage: fotsynth <out-prefix> [count] [seed]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "fotsynth.h"

// Draws count random faces of 320 x 240 and writes each as a binary PGM plus a text file with its
// square, yaw and 37 points. One generator runs through the whole loop, so face i depends on the
// seed and on the faces drawn before it.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <out-prefix> [count] [seed]\n", argv[0]);
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1u);
  for (int i = 0; i < count; ++i) {
    const fotsynth::Params p = fotsynth::RandomParams(rng, 320, 240, 60, 140);
    const fotsynth::Face f = fotsynth::Render(p, 320, 240);
    const std::string base = std::string(argv[1]) + std::to_string(i);
    // P5 pixel data is raw bytes after the text header, so the file is opened in binary mode.
    FILE* img = std::fopen((base + ".pgm").c_str(), "wb");
    if (!img) return 1;
    std::fprintf(img, "P5\n%d %d\n255\n", f.width, f.height);
    std::fwrite(f.grey.data(), 1, f.grey.size(), img);
    std::fclose(img);
    FILE* pts = std::fopen((base + ".txt").c_str(), "w");
    if (!pts) return 1;
    std::fprintf(pts, "square %.2f %.2f %.2f\nyaw %.2f\n", f.square[0], f.square[1], f.square[2], f.yaw);
    for (int k = 0; k < 37; ++k) std::fprintf(pts, "%d %.2f %.2f\n", k, f.pts[k][0], f.pts[k][1]);
    std::fclose(pts);
  }
  return 0;
}
